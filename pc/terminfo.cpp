// What terminfo says about the terminal. Kept apart because <term.h>
// defines macros named like ordinary words (columns, lines).
#include "pc/terminfo.h"

#include <cstring>

#ifdef PC_HAVE_TINFO
#include <term.h>
#endif

namespace pcimpl {

#ifdef PC_HAVE_TINFO
namespace {

// tigetstr gives a null pointer for a string the entry lacks and -1 cast
// to a pointer for a name that is no string capability.
const char *StringCap(const char *pName)
{
    const char *p = tigetstr(const_cast<char *>(pName));
    return p == reinterpret_cast<char *>(-1) ? nullptr : p;
}

bool HasString(const char *pName)
{
    const char *p = StringCap(pName);
    return p != nullptr && *p != '\0';
}

bool StringIs(const char *pName, const char *pWanted)
{
    const char *p = StringCap(pName);
    return p != nullptr && std::strcmp(p, pWanted) == 0;
}

}  // namespace
#endif

std::string TerminfoWithoutPadding(const char *p)
{
    std::string s;
    if (p == nullptr)
        return s;
    while (*p != '\0') {
        if (p[0] == '$' && p[1] == '<') {
            const char *pEnd = std::strchr(p, '>');
            if (pEnd != nullptr) {
                p = pEnd + 1;
                continue;
            }
        }
        s.push_back(*p++);
    }
    return s;
}

TerminfoCaps TerminfoRead(int fd)
{
    TerminfoCaps caps;
#ifdef PC_HAVE_TINFO
    int iError = 0;
    if (setupterm(nullptr, fd, &iError) != 0)
        return caps;
    caps.bKnown = true;
    caps.iColours = tigetnum(const_cast<char *>("colors"));
    caps.bBackColourErase = tigetflag(const_cast<char *>("bce")) > 0;
    caps.bEraseChars = HasString("ech");
    caps.bEraseLine = HasString("el");
    caps.bScrollRegion = HasString("csr");
    caps.bSaveRestoreCursor = StringIs("sc", "\x1b"
                                             "7") &&
                              StringIs("rc", "\x1b"
                                             "8");
    caps.bRepeatChar = HasString("rep");
    caps.sAcsPairs = TerminfoWithoutPadding(StringCap("acsc"));
    caps.sEnterAcs = TerminfoWithoutPadding(StringCap("smacs"));
    caps.sExitAcs = TerminfoWithoutPadding(StringCap("rmacs"));
    caps.sEnableAcs = TerminfoWithoutPadding(StringCap("enacs"));
    // Everything wanted is copied out: the entry goes, so that reading it
    // again (a test does, for several entries) leaves nothing behind.
    del_curterm(cur_term);
#else
    (void)fd;
#endif
    return caps;
}

}  // namespace pcimpl
