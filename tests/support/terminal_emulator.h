// A terminal of its own, just large enough for what the renderer sends:
// CUP CUU CUD CUF CUB (CUU and CUD stopping at the margins as xterm's do),
// CR, LF (with the tty's CR before it when bOnlcr), BS, RI, DECSC and
// DECRC (place and style), REP right after a glyph, DECSTBM, ED 2,
// EL, ECH, SGR, DEC private modes (ignored), UTF-8 text with auto-wrap.
// Erased cells take the current background when bBce, else the default
// one. A relative move right after a write into the last column is a
// fault: terminals disagree on where that leaves the cursor.
//
// Faults (a sequence it does not know, a control byte sent raw, a move it
// cannot trust) are collected in faults, for a test to report or a fuzzer
// to stop on; ShowsFrame says whether the screen shows a frame.
#ifndef TESTS_SUPPORT_TERMINAL_EMULATOR_H
#define TESTS_SUPPORT_TERMINAL_EMULATOR_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pc/cp437.h"
#include "pc/render.h"

namespace termemu {

struct Style {
    int iFg = 0, iBg = 0;
    bool bBold = false, bUnderline = false, bBlink = false, bReverse = false;
    bool operator==(const Style &) const = default;
};

struct EmuCell {
    uint32_t uGlyph = ' ';
    Style style;
    bool operator==(const EmuCell &) const = default;
};

struct Emulator {
    int iCols, iRows;
    std::vector<EmuCell> cells;
    int x = 0, y = 0;
    bool bPendingWrap = false;
    int iTop = 0, iBottom;
    Style style;
    bool bBce = true;
    bool bOnlcr = false;
    struct Saved {
        int x = 0, y = 0;
        Style style;
    } saved;
    bool bSaved = false;
    uint32_t uLastGlyph = ' ';
    bool bLastWasGlyph = false;  // the last thing fed was a glyph (for REP)
    std::vector<std::string> faults;

    Emulator(int c, int r)
        : iCols(c), iRows(r), cells(static_cast<std::size_t>(c) * r), iBottom(r - 1)
    {}

    void Fault(std::string s) { faults.push_back(std::move(s)); }
    EmuCell &At(int cx, int cy) { return cells[static_cast<std::size_t>(cy) * iCols + cx]; }
    EmuCell Erased() const { return EmuCell{' ', bBce ? Style{0, style.iBg} : Style{}}; }

    void ApplySgr(const std::vector<int> &params)
    {
        Style &s = style;
        for (int p : params) {
            if (p == 0)
                s = Style{};
            else if (p == 1)
                s.bBold = true;
            else if (p == 4)
                s.bUnderline = true;
            else if (p == 5)
                s.bBlink = true;
            else if (p == 7)
                s.bReverse = true;
            else if (p == 22)
                s.bBold = false;
            else if (p == 24)
                s.bUnderline = false;
            else if (p == 25)
                s.bBlink = false;
            else if (p == 27)
                s.bReverse = false;
            else if (p == 39)
                s.iFg = 0;
            else if (p == 49)
                s.iBg = 0;
            else if ((p >= 30 && p <= 37) || (p >= 90 && p <= 97))
                s.iFg = p;
            else if (p >= 40 && p <= 47)
                s.iBg = p;
            else
                Fault("SGR " + std::to_string(p));
        }
    }
    void ScrollUp()
    {
        for (int r = iTop; r < iBottom; ++r)
            for (int c = 0; c < iCols; ++c)
                At(c, r) = At(c, r + 1);
        for (int c = 0; c < iCols; ++c)
            At(c, iBottom) = Erased();
    }
    void ScrollDown()
    {
        for (int r = iBottom; r > iTop; --r)
            for (int c = 0; c < iCols; ++c)
                At(c, r) = At(c, r - 1);
        for (int c = 0; c < iCols; ++c)
            At(c, iTop) = Erased();
    }
    void LineFeed()
    {
        if (y == iBottom)
            ScrollUp();
        else if (y < iRows - 1)
            ++y;
    }
    void Put(uint32_t u)
    {
        if (bPendingWrap) {
            x = 0;
            LineFeed();
            bPendingWrap = false;
        }
        At(x, y) = EmuCell{u, style};
        if (x == iCols - 1)
            bPendingWrap = true;
        else
            ++x;
    }
    void RelativeMove(const char *pWhat)
    {
        if (bPendingWrap)
            Fault(std::string(pWhat) + " right after a write into the last column");
        bPendingWrap = false;
    }
    void Csi(const std::string &sParams, char cFinal)
    {
        const bool bAfterGlyph = bLastWasGlyph;
        bLastWasGlyph = false;
        std::vector<int> p;
        const bool bPrivate = !sParams.empty() && sParams[0] == '?';
        std::string s = bPrivate ? sParams.substr(1) : sParams;
        std::size_t i = 0;
        while (i <= s.size()) {
            const std::size_t j = s.find(';', i);
            const std::string part =
                s.substr(i, j == std::string::npos ? std::string::npos : j - i);
            p.push_back(part.empty() ? -1 : std::atoi(part.c_str()));
            if (j == std::string::npos)
                break;
            i = j + 1;
        }
        auto arg = [&](std::size_t k, int def) { return k < p.size() && p[k] > 0 ? p[k] : def; };
        if (bPrivate)
            return;  // modes: cursor, synchronized output
        if (cFinal == 'A' || cFinal == 'B' || cFinal == 'C' || cFinal == 'D')
            RelativeMove("CSI A/B/C/D");
        bPendingWrap = false;
        switch (cFinal) {
        case 'H':
            y = std::min(arg(0, 1), iRows) - 1;
            x = std::min(arg(1, 1), iCols) - 1;
            break;
        case 'A': y = std::max(y < iTop ? 0 : iTop, y - arg(0, 1)); break;
        case 'B': y = std::min(y > iBottom ? iRows - 1 : iBottom, y + arg(0, 1)); break;
        case 'C': x = std::min(iCols - 1, x + arg(0, 1)); break;
        case 'D': x = std::max(0, x - arg(0, 1)); break;
        case 'J':
            for (EmuCell &c : cells)
                c = Erased();
            break;
        case 'K':
            for (int c = x; c < iCols; ++c)
                At(c, y) = Erased();
            break;
        case 'X':
            for (int c = x; c < std::min(iCols, x + arg(0, 1)); ++c)
                At(c, y) = Erased();
            break;
        case 'r':
            iTop = arg(0, 1) - 1;
            iBottom = arg(1, iRows) - 1;
            x = y = 0;
            break;
        case 'b':
            // REP: only right after a glyph, and never into the last column.
            if (!bAfterGlyph)
                Fault("REP after no glyph");
            for (int k = 0; k < arg(0, 1); ++k) {
                if (x == iCols - 1)
                    Fault("REP into the last column");
                Put(uLastGlyph);
            }
            break;
        case 'm': {
            std::vector<int> q;
            for (int v : p)
                q.push_back(v < 0 ? 0 : v);
            ApplySgr(q);
            break;
        }
        default: Fault(std::string("CSI final ") + cFinal);
        }
    }
    // An escape sequence at s[i]; the index after it, or s.size() after a
    // fault that leaves the rest unreadable.
    std::size_t Escape(const std::string &s, std::size_t i)
    {
        if (i + 1 >= s.size()) {
            Fault("an escape at the end");
            return s.size();
        }
        if (s[i + 1] != '[')
            bLastWasGlyph = false;
        if (s[i + 1] == '7') {
            // DECSC: the place and the style.
            if (bPendingWrap)
                Fault("a save in the pending wrap");
            saved = {x, y, style};
            bSaved = true;
            return i + 2;
        }
        if (s[i + 1] == '8') {
            if (!bSaved)
                Fault("a restore with nothing saved");
            x = saved.x;
            y = saved.y;
            style = saved.style;
            bPendingWrap = false;
            return i + 2;
        }
        if (s[i + 1] == 'M') {
            RelativeMove("RI");
            if (y == iTop)
                ScrollDown();
            else if (y > 0)
                --y;
            return i + 2;
        }
        if (s[i + 1] != '[') {
            Fault(std::string("ESC ") + s[i + 1]);
            return s.size();
        }
        std::size_t j = i + 2;
        while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E))
            ++j;
        if (j >= s.size()) {
            Fault("a sequence cut short");
            return s.size();
        }
        Csi(s.substr(i + 2, j - i - 2), s[j]);
        return j + 1;
    }
    void Feed(const std::string &s)
    {
        for (std::size_t i = 0; i < s.size();) {
            const auto u = static_cast<uint8_t>(s[i]);
            if (u != 0x1B && u < 0x20)
                bLastWasGlyph = false;
            if (u == 0x1B) {
                i = Escape(s, i);
            } else if (u == '\r') {
                RelativeMove("CR");
                x = 0;
                ++i;
            } else if (u == '\n') {
                RelativeMove("LF");
                if (bOnlcr)
                    x = 0;
                LineFeed();
                ++i;
            } else if (u == '\b') {
                RelativeMove("BS");
                x = std::max(0, x - 1);
                ++i;
            } else if (u < 0x20 || u == 0x7F) {
                Fault("raw control byte " + std::to_string(u));
                ++i;
            } else {
                // UTF-8
                uint32_t c = u;
                int n = 0;
                if (u >= 0xE0) {
                    c = u & 0x0F;
                    n = 2;
                } else if (u >= 0xC0) {
                    c = u & 0x1F;
                    n = 1;
                }
                if (i + static_cast<std::size_t>(n) >= s.size()) {
                    Fault("a character cut short");
                    return;
                }
                for (int k = 1; k <= n; ++k)
                    c = (c << 6) | (static_cast<uint8_t>(s[i + k]) & 0x3F);
                Put(c);
                uLastGlyph = c;
                bLastWasGlyph = true;
                i += 1 + n;
            }
        }
    }
};

inline Style StyleOf(uint8_t uAttr, const pcimpl::RenderOptions &o)
{
    Emulator e(1, 1);
    e.Feed(pcimpl::RenderStyleChange(false, 0, uAttr, o));
    return e.style;
}

// What of a style shows on a blank: neither its foreground nor boldness.
inline Style BlankPart(Style s)
{
    s.iFg = 0;
    s.bBold = false;
    return s;
}

// "" when the emulator shows the frame: every cell's glyph and look (of a
// blank, the part that shows), and the cursor where the frame has it if it
// shows one; else where it first does not.
inline std::string ShowsFrame(Emulator &e, const pcimpl::RenderFrame &f,
                              const pcimpl::RenderOptions &o)
{
    for (int y = 0; y < f.iRows; ++y)
        for (int x = 0; x < f.iColumns; ++x) {
            const pcimpl::RenderCell c = f.cells[static_cast<std::size_t>(y) * f.iColumns + x];
            const auto uChar = static_cast<uint8_t>(c & 0xFF);
            const auto uAttr = static_cast<uint8_t>(c >> 8);
            const bool bHidden = o.bMono && (uAttr & 0x77) == 0;
            const uint32_t uGlyph = bHidden ? ' ' : pcimpl::Cp437Glyph(uChar);
            const std::string sAt = std::to_string(x) + "," + std::to_string(y);
            if (e.At(x, y).uGlyph != uGlyph)
                return "cell " + sAt + ": glyph " + std::to_string(e.At(x, y).uGlyph) + ", want " +
                       std::to_string(uGlyph);
            if (uGlyph == ' ' && !(BlankPart(e.At(x, y).style) == BlankPart(StyleOf(uAttr, o))))
                return "blank " + sAt + ": another look";
            if (uGlyph != ' ' && !(e.At(x, y).style == StyleOf(uAttr, o)))
                return "cell " + sAt + ": another style";
        }
    if (f.bCursorVisible && (e.x != f.iCursorX || e.y != f.iCursorY))
        return "cursor at " + std::to_string(e.x) + "," + std::to_string(e.y) + ", want " +
               std::to_string(f.iCursorX) + "," + std::to_string(f.iCursorY);
    return "";
}

}  // namespace termemu

#endif
