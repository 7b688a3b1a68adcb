// What terminfo says about the terminal.
#ifndef PC_TERMINFO_H
#define PC_TERMINFO_H

namespace pcimpl {

// The number of colours of $TERM, or -1 when terminfo does not know.
int TerminfoColours(int fd);

}  // namespace pcimpl

#endif
