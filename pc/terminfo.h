// What terminfo says about the terminal.
#ifndef PC_TERMINFO_H
#define PC_TERMINFO_H

namespace pcimpl {

// The capabilities of $TERM the renderer cares for; bKnown false (and the
// rest as here) when terminfo could not be read.
struct TerminfoCaps {
    bool bKnown = false;
    int iColours = -1;
    bool bBackColourErase = false;  // bce
    bool bEraseChars = false;       // ech
    bool bEraseLine = false;        // el
    bool bScrollRegion = false;     // csr
};

TerminfoCaps TerminfoRead(int fd);

}  // namespace pcimpl

#endif
