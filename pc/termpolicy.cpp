// Terminal policy: the capabilities to use, from the facts alone.
#include "pc/termpolicy.h"

#include <cctype>

namespace pcimpl {

bool CodesetIsUtf8(std::string_view sCodeset)
{
    std::string s;
    for (char c : sCodeset)
        if (c != '-' && c != '_')
            s.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    return s == "utf8";
}

namespace {

bool StartsWith(std::string_view s, std::string_view sPrefix)
{
    return s.substr(0, sPrefix.size()) == sPrefix;
}

void ChooseRenderOptions(const TerminalFacts &f, bool bMono, RenderOptions &o)
{
    const TerminfoCaps &caps = f.caps;
    o.bMono = bMono;
    o.bEightColours = caps.iColours == 8;
    // The Linux console knows no synchronized output; others ignore a mode
    // they do not know.
    o.bSync = !StartsWith(f.sTerm, "linux");
    // tmux erases (ECH, EL, the row a scroll brings in) in the current
    // background, but its terminfo entries copy screen's, which lists
    // neither bce nor ech. Without terminfo, EL and scroll regions as on
    // a VT100.
    const bool bTmux = StartsWith(f.sTerm, "tmux");
    o.bBackColourErase = caps.bBackColourErase || bTmux;
    o.bEraseChars = caps.bEraseChars || bTmux;
    o.bEraseLine = caps.bEraseLine || !caps.bKnown;
    o.bScrollRegions = caps.bScrollRegion || !caps.bKnown;
    o.bSaveRestoreCursor = caps.bSaveRestoreCursor;
    // REP as xterm has it: tmux's entry has none, and tmux repeats only a
    // character of ASCII.
    o.bRepeatChar = caps.bRepeatChar;
    // Output processing stays as the user had it: with ONLCR a newline
    // alone takes the cursor to the next row's start.
    o.bNewlineReturns = f.bOutputProcessed && f.bNewlineToCrLf;
}

}  // namespace

std::string TerminalRefusal(const TerminalFacts &f)
{
    if (!f.bOutputIsTerminal)
        return "standard output is not a terminal";
    if (!f.bTermSet)
        return "TERM is not set; the screens need a terminal that can move the cursor";
    if (f.sTerm == "dumb")
        return "TERM is \"dumb\"; the screens need a terminal that can move the cursor";
    return "";
}

TerminalPolicy ChooseTerminalPolicy(const TerminalFacts &f)
{
    TerminalPolicy p;
    p.sRefusal = TerminalRefusal(f);
    p.bUsable = p.sRefusal.empty();
    if (!p.bUsable)
        return p;
    p.bMono = f.bNoColour || f.caps.iColours < 8;
    ChooseRenderOptions(f, p.bMono, p.render);
    p.sCodeset = f.sCodeset.empty() ? "ANSI_X3.4-1968" : f.sCodeset;
    p.bUtf8 = CodesetIsUtf8(p.sCodeset);
    if (!p.bUtf8) {
        p.bAlternateChars =
            !f.caps.sAcsPairs.empty() && !f.caps.sEnterAcs.empty() && !f.caps.sExitAcs.empty();
        if (p.bAlternateChars) {
            p.sAcsPairs = f.caps.sAcsPairs;
            p.sEnterAcs = f.caps.sEnterAcs;
            p.sExitAcs = f.caps.sExitAcs;
            p.sEnableAcs = f.caps.sEnableAcs;
        }
    }
    return p;
}

namespace {

// The length of an answer ESC [ digits ; digits R at the start of s; 0 when
// s starts with none; -1 when s is all a beginning of one.
int AnswerAt(std::string_view s, int *pRow, int *pColumn)
{
    std::size_t i = 0;
    if (i == s.size())
        return -1;
    if (s[i++] != '\x1b')
        return 0;
    if (i == s.size())
        return -1;
    if (s[i++] != '[')
        return 0;
    int aNumbers[2] = {0, 0};
    for (int iPart = 0; iPart < 2; ++iPart) {
        std::size_t uDigits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            if (uDigits++ < 6)
                aNumbers[iPart] = aNumbers[iPart] * 10 + (s[i] - '0');
            ++i;
        }
        if (i == s.size())
            return -1;
        if (uDigits == 0)
            return 0;
        const char cWanted = iPart == 0 ? ';' : 'R';
        if (s[i++] != cWanted)
            return 0;
    }
    *pRow = aNumbers[0];
    *pColumn = aNumbers[1];
    return static_cast<int>(i);
}

}  // namespace

CursorReply ParseCursorReply(std::string_view sInput)
{
    CursorReply r;
    r.sTyped = std::string(sInput);
    for (std::size_t i = sInput.find('\x1b'); i != std::string_view::npos;
         i = sInput.find('\x1b', i + 1)) {
        int iRow = 0, iColumn = 0;
        const int n = AnswerAt(sInput.substr(i), &iRow, &iColumn);
        if (n < 0) {
            r.eStatus = CursorReply::Status::kPartial;
            return r;
        }
        if (n == 0)
            continue;
        r.eStatus = CursorReply::Status::kFound;
        r.iRow = iRow > 0 ? iRow - 1 : 0;
        r.iColumn = iColumn > 0 ? iColumn - 1 : 0;
        r.sTyped = std::string(sInput.substr(0, i)) +
                   std::string(sInput.substr(i + static_cast<std::size_t>(n)));
        return r;
    }
    return r;
}

}  // namespace pcimpl
