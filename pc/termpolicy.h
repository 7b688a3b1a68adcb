// What the program makes of the terminal it finds: pure functions of the
// facts start-up gathers (TERM, terminfo, the locale's charset, NO_COLOR,
// the tty's output flags), and of the terminal's answer to the cursor
// query. No I/O inside; terminal.cpp gathers the facts.
#ifndef PC_TERMPOLICY_H
#define PC_TERMPOLICY_H

#include <string>
#include <string_view>

#include "pc/render.h"
#include "pc/terminfo.h"

namespace pcimpl {

struct TerminalFacts {
    bool bOutputIsTerminal = true;  // isatty(standard output)
    bool bTermSet = true;           // TERM present and not empty
    std::string sTerm;
    TerminfoCaps caps;
    bool bNoColour = false;        // NO_COLOR present and not empty
    std::string sCodeset;          // nl_langinfo(CODESET) of the user's locale
    bool bOutputProcessed = true;  // OPOST
    bool bNewlineToCrLf = true;    // ONLCR
};

struct TerminalPolicy {
    // False: the terminal is left alone and the display refused; sRefusal
    // then says why, as a phrase for the user ("TERM is \"dumb\" ...").
    bool bUsable = false;
    std::string sRefusal;
    // The monochrome adapter: when NO_COLOR asks for it, or terminfo gives
    // no colours (or the entry is unknown, where nothing says there are any).
    bool bMono = false;
    RenderOptions render;
    // Glyphs go out as UTF-8; otherwise as bytes of sCodeset, lines and
    // shades through the alternate character set where there is one.
    bool bUtf8 = true;
    std::string sCodeset;
    bool bAlternateChars = false;  // acsc, smacs and rmacs all known
    std::string sAcsPairs;
    std::string sEnterAcs;
    std::string sExitAcs;
    std::string sEnableAcs;
};

// "UTF-8", "utf8", "UTF8" alike.
bool CodesetIsUtf8(std::string_view sCodeset);

TerminalPolicy ChooseTerminalPolicy(const TerminalFacts &facts);

// Why the terminal cannot be used ("" when it can): decided from whether
// standard output is a terminal and from TERM alone, so that it may be
// known before the rest of the facts are gathered.
std::string TerminalRefusal(const TerminalFacts &facts);

// The terminal's answer to ESC [ 6 n is ESC [ row ; column R, from 1. Keys
// the user typed meanwhile may come before it, after it, or both, in the
// same reads. A modified F3 (ESC [ 1 ; 2 R) looks just like an answer; the
// first one in the input is taken as the answer.
struct CursorReply {
    enum class Status { kFound, kPartial, kNone } eStatus = Status::kNone;
    int iRow = 0;     // from 0
    int iColumn = 0;  // from 0
    // Found: the input without the answer. Partial (the input ends in what
    // may become an answer) and none: the input as it is.
    std::string sTyped;
};

CursorReply ParseCursorReply(std::string_view sInput);

}  // namespace pcimpl

#endif
