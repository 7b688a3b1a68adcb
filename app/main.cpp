// quillor: the chat's entry point. It takes no operands; --help and
// --version are answered before anything starts, --lines runs the chat
// line by line.
#include "app/lines.h"
#include "app/quillor.h"

int main(int argc, char **argv)
{
    const int iExit = ReadCommandLine(argc, argv);
    if (iExit >= 0)
        return iExit;
    if (iExit == RUN_LINES)
        LinesMain();
    else
        QuillorMain();
    return 0;
}
