// quillor: the chat's entry point. It takes no operands; --help and
// --version are answered before anything starts, --lines runs the chat
// line by line.
#include "app/lines.h"
#include "app/quillor.h"
#include "netware/netware.h"

int main(int argc, char **argv)
{
    const int iExit = ReadCommandLine(argc, argv);
    if (iExit >= 0)
        return iExit;
    // The station: its terminal's console, its run loop and its client.
    NWStation station;
    if (iExit == RUN_LINES)
        LinesMain();
    else
        QuillorMain();
    return 0;
}
