// What terminfo says about the terminal.
#ifndef PC_TERMINFO_H
#define PC_TERMINFO_H

#include <string>

namespace pcimpl {

// The capabilities of $TERM the renderer cares for; bKnown false (and the
// rest as here) when terminfo could not be read. Strings are as terminfo
// gives them, padding ("$<2>") taken out; "" where the entry lacks one.
struct TerminfoCaps {
    bool bKnown = false;
    int iColours = -1;
    bool bBackColourErase = false;    // bce
    bool bEraseChars = false;         // ech
    bool bEraseLine = false;          // el
    bool bScrollRegion = false;       // csr
    bool bSaveRestoreCursor = false;  // sc and rc, as DECSC and DECRC (ESC 7, ESC 8)
    bool bRepeatChar = false;         // rep
    std::string sAcsPairs;            // acsc: VT100 name, then the terminal's byte
    std::string sEnterAcs;            // smacs
    std::string sExitAcs;             // rmacs
    std::string sEnableAcs;           // enacs
};

TerminfoCaps TerminfoRead(int fd);

// A terminfo string without its padding: "\E(B$<4>" is "\E(B".
std::string TerminfoWithoutPadding(const char *p);

}  // namespace pcimpl

#endif
