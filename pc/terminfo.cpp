// What terminfo says about the terminal. Kept apart because <term.h>
// defines macros named like ordinary words (columns, lines).
#include "pc/terminfo.h"

#ifdef PC_HAVE_TINFO
#include <term.h>
#endif

namespace pcimpl {

int TerminfoColours(int fd)
{
#ifdef PC_HAVE_TINFO
    int iError = 0;
    if (setupterm(nullptr, fd, &iError) != 0)
        return -1;
    return tigetnum(const_cast<char *>("colors"));
#else
    (void)fd;
    return -1;
#endif
}

}  // namespace pcimpl
