// Glyphs in the user's charset and typed bytes back: one byte a cell in
// every charset, the alternate set for lines, look-alikes and a stand-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "pc/charset.h"
#include "pc/keydecoder.h"
#include "pc/render.h"

namespace {

using namespace pcimpl;

const char kXtermAcsc[] = "``aaffggiijjkkllmmnnooppqqrrssttuuvvwwxxyyzz{{||}}~~";
const char kTmuxAcsc[] = "++,,--..00``aaffgghhiijjkkllmmnnooppqqrrssttuuvvwwxxyyzz{{||}}~~";

// The bytes of a run of code page 437 bytes, the set left ordinary at the end.
std::string Encode(const GlyphEncoding &e, std::string_view cp437)
{
    std::string out;
    bool bAlternate = false;
    for (char c : cp437)
        AppendGlyphBytes(e, static_cast<uint8_t>(c), bAlternate, out);
    EndGlyphs(e, bAlternate, out);
    return out;
}

TEST(GlyphEncoding, EachCharsetShowsEveryGlyphInOneByte)
{
    struct Case {
        const char *pName;
        const char *pCodeset;
        const char *pAcsc;
        std::string sCp437;
        std::string sBytes;
    };
    const std::string kFrame = "\xc9\xcd\xbb\xba\xc8\xbc\xda\xc4\xbf\xb3\xc0\xd9\xc3\xb4";
    const Case cases[] = {
        {"UTF-8 as now", "UTF-8", kXtermAcsc, "A\xc9\xcd\x82", "A\xe2\x95\x94\xe2\x95\x90\xc3\xa9"},
        // C: ASCII as it is, lines in the alternate set, letters a stand-in.
        {"C, double frame", "ANSI_X3.4-1968", kXtermAcsc, kFrame, "\x1b(0lqkxmjlqkxmjtu\x1b(B"},
        {"C, text and lines mixed", "ANSI_X3.4-1968", kXtermAcsc,
         "ab\xc4\xc4"
         "c\x82",
         "ab\x1b(0qq\x1b(B"
         "c?"},
        {"C, shades", "ANSI_X3.4-1968", kXtermAcsc, "\xb0\xb1\xb2", "\x1b(0aaa\x1b(B"},
        {"C, arrows where acsc has them", "ANSI_X3.4-1968", kTmuxAcsc, "\x18\x19\x1a\x1b\xdb",
         "\x1b(0-.+,0\x1b(B"},
        {"C, arrows where it has not", "ANSI_X3.4-1968", kXtermAcsc, "\x18\x19\x1a\x1b\xdb",
         "^v><#"},
        {"C, no alternate set", "ANSI_X3.4-1968", "", kFrame,
         "+=+|++"
         "+-+|+++"
         "+"},
        {"C, blank and NUL", "ANSI_X3.4-1968", kXtermAcsc, std::string(" \0", 2), "  "},
        // Latin-1 has the letters and some symbols, not the lines.
        {"Latin-1 letters", "ISO-8859-1", kXtermAcsc, "\x82\x81\xe1\xa5\xf8\xfd",
         "\xe9\xfc\xdf\xd1\xb0\xb2"},
        {"Latin-1, no glyph: stand-in", "ISO-8859-1", kXtermAcsc, "\xe0\x01", "??"},
        {"Latin-1 frame", "ISO-8859-1", kXtermAcsc, "\xc9\xcd\xbb", "\x1b(0lqk\x1b(B"},
        // A charset iconv does not know: ASCII and the alternate set.
        {"unknown charset", "NO-SUCH-CHARSET", kXtermAcsc, "a\x82\xc4", "a?\x1b(0q\x1b(B"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        const GlyphEncoding e = GlyphEncodingFor(c.pCodeset, c.pAcsc, "\x1b(0", "\x1b(B");
        EXPECT_EQ(Encode(e, c.sCp437), c.sBytes);
    }
}

TEST(GlyphEncoding, NoByteAboveAsciiOutsideTheAlternateSetUnderC)
{
    for (const char *pAcsc : {kXtermAcsc, kTmuxAcsc, ""}) {
        const GlyphEncoding e = GlyphEncodingFor("ANSI_X3.4-1968", pAcsc, "\x0e", "\x0f");
        for (int i = 0; i < 256; ++i) {
            SCOPED_TRACE(testing::Message() << "acsc " << pAcsc << " byte " << i);
            const uint8_t u = e.aByte[i];
            EXPECT_TRUE(u >= 0x20 && u < 0x7F);
            if (*pAcsc == '\0') {
                EXPECT_FALSE(e.aAlternate[i]);
            }
        }
    }
}

// The seam without iconv: a charset that has only the letter e acute, at
// 0xE9, and a terminal whose alternate set has only a corner and a line,
// drawn with its own bytes; the other corner is a look-alike.
TEST(GlyphEncoding, ConverterSeamAndTheTerminalsOwnAlternateBytes)
{
    const GlyphEncoding e = MakeGlyphEncoding(
        [](uint32_t u, void *) { return u == 0xE9 ? 0xE9 : (u == 0x85 ? 0x85 : -1); }, nullptr,
        "lLqQ", "<", ">");
    // 0x85 a C1 control: never sent, a stand-in instead (a grave).
    EXPECT_EQ(Encode(e, "\x82\xda\xc4\xbf"), "\xe9<LQ>+");
    EXPECT_EQ(Encode(e, "\x85"), "?");
}

TEST(InputCharset, TypedBytesOfTheLocaleToCodePage437)
{
    InputCharset latin1{};
    ASSERT_TRUE(InputCharsetFor("ISO-8859-1", latin1));
    EXPECT_EQ(latin1.aCp437[0xE9 - 0x80], 0x82);  // e acute
    EXPECT_EQ(latin1.aCp437[0xDF - 0x80], 0xE1);  // sharp s
    EXPECT_EQ(latin1.aCp437[0xA9 - 0x80], -1);    // copyright: no glyph
    EXPECT_EQ(latin1.aCp437[0x80 - 0x80], -1);    // a C1 control
    InputCharset utf8{};
    EXPECT_FALSE(InputCharsetFor("UTF-8", utf8));
    InputCharset ascii{};
    ASSERT_TRUE(InputCharsetFor("ANSI_X3.4-1968", ascii));
    for (int i = 0; i < 128; ++i)
        EXPECT_EQ(ascii.aCp437[i], -1) << i;
}

// What the decoder gives for typed characters, and how many it could not
// send (each rings the bell).
TEST(KeyDecoderCharset, CharactersWithoutAGlyphAreCountedNotSilent)
{
    struct Case {
        const char *pName;
        bool bLatin1;
        std::string sInput;
        std::string sKeys;
        int iUnsendable;
    };
    const Case cases[] = {
        {"UTF-8 e acute", false, "\xc3\xa9", "\x82", 0},
        {"UTF-8 euro", false,
         "a\xe2\x82\xac"
         "b",
         "ab", 1},
        {"UTF-8 en dash", false, "\xe2\x80\x93", "", 1},
        {"UTF-8 copyright", false, "\xc2\xa9", "", 1},
        {"UTF-8 o slash", false, "\xc3\xb8", "", 1},
        {"UTF-8 CJK", false, "\xe4\xb8\xad\xe6\x96\x87", "", 2},
        {"UTF-8 smiley, a control byte", false, "\xe2\x98\xba", "", 1},
        {"UTF-8 alpha, a prefix byte", false, "\xce\xb1", "", 1},
        {"UTF-8 malformed is no character", false, "\xc0\xaf\x80", "", 0},
        {"Latin-1 e acute", true, "\xe9", "\x82", 0},
        {"Latin-1 copyright", true, "x\xa9y", "xy", 1},
        {"Latin-1 after an escape key", true, "\x1b[A\xfc", "\xe0\x48\x81", 0},
    };
    InputCharset latin1{};
    ASSERT_TRUE(InputCharsetFor("ISO-8859-1", latin1));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        KeyDecoder d;
        if (c.bLatin1)
            d.UseCharset(latin1);
        std::string out;
        for (char ch : c.sInput)
            d.Feed(static_cast<uint8_t>(ch), out);
        if (d.Pending())
            d.Timeout(out);
        EXPECT_EQ(out, c.sKeys);
        EXPECT_EQ(d.TakeUnsendable(), c.iUnsendable);
        EXPECT_EQ(d.TakeUnsendable(), 0);
    }
}

// The renderer's output goes through the encoding and leaves every flush
// in the ordinary set.
TEST(RenderCharset, AFlushUnderCDrawsLinesInTheAlternateSetAndLeavesIt)
{
    const GlyphEncoding e = GlyphEncodingFor("ANSI_X3.4-1968", kXtermAcsc, "\x1b(0", "\x1b(B");
    RenderOptions o;
    o.bMono = true;
    o.pGlyphs = &e;
    RenderFrame f;
    f.iColumns = 4;
    f.iRows = 1;
    f.cells = {MakeCell(0xC9, 0x07), MakeCell(0xCD, 0x07), MakeCell('A', 0x07),
               MakeCell(0x82, 0x07)};
    f.bCursorVisible = false;
    RenderState st;
    RenderForget(st, 4, 1, 4);
    std::string out;
    RenderDiff(f, st, o, out);
    EXPECT_NE(out.find("\x1b(0lq\x1b(BA?"), std::string::npos) << out;
    EXPECT_EQ(out.rfind("\x1b(0"), out.find("\x1b(0"));
    EXPECT_GT(out.rfind("\x1b(B"), out.rfind("\x1b(0"));
    for (char c : out)
        EXPECT_LT(static_cast<uint8_t>(c), 0x80);
}

// Just enough of a VT100 to read back what the renderer sent: the byte and
// the character set of each cell. Knows the moves, erases and modes the
// renderer uses; SGR and private modes are skipped.
struct ScreenOfBytes {
    int iColumns, iRows;
    std::vector<std::pair<char, bool>> cells;  // byte, in the alternate set
    int x = 0, y = 0;
    bool bG0Alternate = false;
    ScreenOfBytes(int iC, int iR)
        : iColumns(iC), iRows(iR), cells(static_cast<std::size_t>(iC * iR), {' ', false})
    {}
    std::pair<char, bool> &At(int cx, int cy)
    {
        return cells[static_cast<std::size_t>(cy * iColumns + cx)];
    }
    void Feed(const std::string &s)
    {
        for (std::size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            if (c == '\x1b' && i + 2 < s.size() && s[i + 1] == '(') {
                bG0Alternate = s[i + 2] == '0';
                i += 2;
            } else if (c == '\x1b' && i + 1 < s.size() && s[i + 1] == '[') {
                std::size_t j = i + 2;
                while (j < s.size() && !(s[j] >= 0x40 && s[j] <= 0x7E))
                    ++j;
                Csi(s.substr(i + 2, j - i - 2), s[j]);
                i = j;
            } else if (c == '\r') {
                x = 0;
            } else if (c == '\n') {
                y = std::min(y + 1, iRows - 1);
            } else if (static_cast<uint8_t>(c) >= 0x20) {
                if (x < iColumns)
                    At(x, y) = {c, bG0Alternate};
                x = std::min(x + 1, iColumns - 1);
            }
        }
    }
    void Csi(const std::string &sParams, char cFinal)
    {
        if (!sParams.empty() && sParams[0] == '?')
            return;
        int a[2] = {0, 0};
        std::sscanf(sParams.c_str(), "%d;%d", &a[0], &a[1]);
        const int n = std::max(a[0], 1);
        switch (cFinal) {
        case 'H':
            y = std::max(a[0], 1) - 1;
            x = std::max(a[1], 1) - 1;
            break;
        case 'C': x = std::min(x + n, iColumns - 1); break;
        case 'D': x = std::max(x - n, 0); break;
        case 'A': y = std::max(y - n, 0); break;
        case 'B': y = std::min(y + n, iRows - 1); break;
        case 'X':
            for (int i = 0; i < n && x + i < iColumns; ++i)
                At(x + i, y) = {' ', false};
            break;
        case 'K':
            for (int i = x; i < iColumns; ++i)
                At(i, y) = {' ', false};
            break;
        case 'r':
            x = 0;
            y = 0;
            break;
        default: break;
        }
    }
};

// Whatever way the renderer finds to paint a screen (moves, erases, runs
// weighed against each other), every cell shows its glyph in the right set.
TEST(RenderCharset, EveryCellInItsOwnSetWhateverThePathTaken)
{
    const GlyphEncoding e = GlyphEncodingFor("ANSI_X3.4-1968", kXtermAcsc, "\x1b(0", "\x1b(B");
    RenderOptions o;
    o.pGlyphs = &e;
    o.bBackColourErase = true;
    o.bEraseChars = true;
    const int W = 80, H = 6;
    RenderFrame f;
    f.iColumns = W;
    f.iRows = H;
    f.bCursorVisible = false;
    auto put = [&](int x, int y, uint8_t c, uint8_t a) {
        f.cells[static_cast<std::size_t>(y * W + x)] = MakeCell(c, a);
    };
    f.cells.assign(static_cast<std::size_t>(W * H), MakeCell(0xB0, 0x13));
    // The title bar: a frame, its text, blanks between.
    for (int x = 0; x < W; ++x) {
        put(x, 0, 0xC4, 0x31);
        put(x, 1, ' ', 0x31);
        put(x, 2, 0xC4, 0x31);
    }
    put(0, 0, 0xDA, 0x31), put(W - 1, 0, 0xBF, 0x31), put(0, 2, 0xC0, 0x31),
        put(W - 1, 2, 0xD9, 0x31);
    put(0, 1, 0xB3, 0x31), put(W - 1, 1, 0xB3, 0x31);
    const std::string sTitle = "Quillor v1.0", sBanner = "Terminal chat over IPX\x82";
    for (std::size_t i = 0; i < sTitle.size(); ++i)
        put(2 + static_cast<int>(i), 1, static_cast<uint8_t>(sTitle[i]), 0x3F);
    for (std::size_t i = 0; i < sBanner.size(); ++i)
        put(W - 3 - static_cast<int>(sBanner.size()) + 1 + static_cast<int>(i), 1,
            static_cast<uint8_t>(sBanner[i]), 0x30);
    // A box over the desktop, text beside a line.
    for (int x = 30; x < 46; ++x)
        put(x, 4, 0xCD, 0x1F);
    put(31, 4, 'A', 0x1F), put(33, 4, 0xBA, 0x1F), put(34, 4, 'b', 0x1E);
    RenderState st;
    RenderForget(st, W, H, W);
    std::string out;
    RenderDiff(f, st, o, out);
    ScreenOfBytes screen(W, H);
    screen.Feed(out);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const uint8_t c =
                static_cast<uint8_t>(f.cells[static_cast<std::size_t>(y * W + x)] & 0xFF);
            SCOPED_TRACE(testing::Message() << "cell " << x << "," << y);
            EXPECT_EQ(screen.At(x, y).first, static_cast<char>(e.aByte[c]));
            EXPECT_EQ(screen.At(x, y).second, e.aAlternate[c]);
        }
    EXPECT_FALSE(screen.bG0Alternate) << "the flush left the alternate set on";
}

}  // namespace
