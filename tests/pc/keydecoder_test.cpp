// Terminal input to PC key bytes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/keydecoder.h"

namespace {

using pcimpl::KeyDecoder;

// Feeds the bytes in the given pieces, with the escape timeout between
// pieces wherever the decoder is still waiting (bTimeoutBetween), and at
// the end.
std::string Decode(const std::vector<std::string> &pieces, bool bTimeoutBetween = false,
                   uint8_t uErase = 0x7F)
{
    // A new decoder for each call, so nothing half decoded leaks from one case into the next.
    KeyDecoder d(uErase);
    std::string out;
    for (const std::string &piece : pieces) {
        for (char c : piece)
            d.Feed(static_cast<uint8_t>(c), out);
        // Pending means that bytes are held back whose meaning depends on what follows; the
        // timeout settles them as they stand.
        if (bTimeoutBetween && d.Pending())
            d.Timeout(out);
    }
    // Input ends here, so whatever is still held is settled too. Without this a final lone Esc
    // would never come out.
    if (d.Pending())
        d.Timeout(out);
    return out;
}

// Builds expected keys from numbers, because a function key starts with a zero byte that would end
// an ordinary C string.
std::string Bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int i : list)
        s.push_back(static_cast<char>(i));
    return s;
}

// Input and keys are std::string rather than char pointers, since both may contain zero bytes.
struct Case {
    const char *pName;
    std::string sInput;
    std::string sKeys;
};

TEST(KeyDecoderTest, SequencesOfEveryTerminalGiveThePcKeys)
{
    const Case cases[] = {
        // Plain keys.
        {"letters", "aZ9 ~", "aZ9 ~"},
        {"Enter", "\r", "\r"},
        {"Tab", "\t", "\t"},
        {"Backspace DEL", "\x7f", "\b"},
        {"Backspace BS", "\x08", "\b"},
        {"Ctrl-C stays a byte", "\x03", "\x03"},
        {"Ctrl-Space dropped", std::string("a\0b", 3), "ab"},
        // UTF-8 to code page 437.
        {"e acute", "\xc3\xa9", "\x82"},
        {"box corner", "\xe2\x94\x8c", "\xda"},
        {"light shade", "\xe2\x96\x91", "\xb0"},
        {"no glyph dropped",
         "a\xe2\x82\xac"
         "b",
         "ab"},
        {"alpha dropped (a prefix)", "\xce\xb1", ""},
        {"smiley would be Ctrl-A", "\xe2\x98\xba", ""},
        {"left arrow glyph would be Esc", "\xe2\x86\x90", ""},
        {"non-breaking space", "\xc2\xa0", "\xff"},
        {"overlong slash dropped", "\xc0\xaf", ""},
        {"surrogate dropped", "\xed\xa0\x80", ""},
        {"cut-off character",
         "\xc3"
         "a",
         "a"},
        {"stray continuation",
         "\x80\xbf"
         "a",
         "a"},
        {"four-byte character",
         "\xf0\x9f\x98\x80"
         "x",
         "x"},
        // xterm and tmux.
        {"F1 SS3", "\x1bOP", Bytes({0, 0x3B})},
        {"F4 SS3", "\x1bOS", Bytes({0, 0x3E})},
        {"F5", "\x1b[15~", Bytes({0, 0x3F})},
        {"F10", "\x1b[21~", Bytes({0, 0x44})},
        {"F11", "\x1b[23~", Bytes({0, 0x85})},
        {"F12", "\x1b[24~", Bytes({0, 0x86})},
        {"Alt-F10", "\x1b[21;3~", Bytes({0, 0x71})},
        {"Meta-F10", "\x1b[21;9~", Bytes({0, 0x71})},
        {"Ctrl-F12", "\x1b[24;5~", Bytes({0, 0x8A})},
        {"Shift-F1 xterm", "\x1b[1;2P", Bytes({0, 0x54})},
        {"Ctrl-F3 old xterm", "\x1bO5R", Bytes({0, 0x60})},
        {"Up", "\x1b[A", Bytes({0xE0, 0x48})},
        {"Down app mode", "\x1bOB", Bytes({0xE0, 0x50})},
        {"Right", "\x1b[C", Bytes({0xE0, 0x4D})},
        {"Left", "\x1b[D", Bytes({0xE0, 0x4B})},
        {"Home", "\x1b[H", Bytes({0xE0, 0x47})},
        {"End", "\x1b[F", Bytes({0xE0, 0x4F})},
        {"Ctrl-Up", "\x1b[1;5A", Bytes({0xE0, 0x8D})},
        {"Shift-Up plain scan", "\x1b[1;2A", Bytes({0xE0, 0x48})},
        {"PgUp", "\x1b[5~", Bytes({0xE0, 0x49})},
        {"PgDn", "\x1b[6~", Bytes({0xE0, 0x51})},
        {"Ctrl-PgUp", "\x1b[5;5~", Bytes({0xE0, 0x84})},
        {"Ctrl-PgDn", "\x1b[6;5~", Bytes({0xE0, 0x76})},
        {"Ctrl-Alt-PgDn: Alt wins", "\x1b[6;7~", Bytes({0xE0, 0xA1})},
        {"Ins", "\x1b[2~", Bytes({0xE0, 0x52})},
        {"Del", "\x1b[3~", Bytes({0xE0, 0x53})},
        {"Shift-Tab", "\x1b[Z", Bytes({0, 0x0F})},
        // VT220 and the Linux console.
        {"Home VT220", "\x1b[1~", Bytes({0xE0, 0x47})},
        {"End VT220", "\x1b[4~", Bytes({0xE0, 0x4F})},
        {"Linux F1", "\x1b[[A", Bytes({0, 0x3B})},
        {"Linux F5", "\x1b[[E", Bytes({0, 0x3F})},
        // rxvt.
        {"rxvt F1", "\x1b[11~", Bytes({0, 0x3B})},
        {"rxvt Home", "\x1b[7~", Bytes({0xE0, 0x47})},
        {"rxvt Ctrl-PgUp", "\x1b[5^", Bytes({0xE0, 0x84})},
        {"rxvt Ctrl-F12", "\x1b[24^", Bytes({0, 0x8A})},
        {"rxvt Shift-Ins", "\x1b[2$", Bytes({0xE0, 0x52})},
        {"rxvt Shift-F12", "\x1b[24$", Bytes({0, 0x88})},
        {"rxvt Ctrl-Up", "\x1bOa", Bytes({0xE0, 0x8D})},
        {"rxvt Shift-F3", "\x1b[25~", Bytes({0, 0x56})},
        {"rxvt Meta-F10", "\x1b\x1b[21~", Bytes({0, 0x71})},
        // Keypad in application mode.
        {"keypad Enter", "\x1bOM", "\r"},
        {"keypad 7", "\x1bOw", "7"},
        // Alt with a key.
        {"Alt-x", "\x1bx", Bytes({0, 0x2D})},
        {"Alt-1",
         "\x1b"
         "1",
         Bytes({0, 0x78})},
        {"Alt-punctuation dropped", "\x1b;a", "a"},
        // Unknown and broken sequences are swallowed whole.
        {"unknown CSI", "\x1b[99~x", "x"},
        {"focus report", "\x1b[I\x1b[O", ""},
        {"DEC private reply", "\x1b[?2026;2$yq", "q"},
        {"cursor report", "\x1b[12;40Rz", "z"},
        {"SGR mouse", "\x1b[<0;3;4Mk", "k"},
        {"keypad 5", "\x1b[E", ""},
        {"too long", "\x1b[" + std::string(100, '1') + "~a", "a"},
        {"ESC interrupts a sequence", "\x1b[1;\x1b[A", Bytes({0xE0, 0x48})},
        {"control interrupts a sequence", "\x1b[1\rz", "\rz"},
        {"bad modifier", "\x1b[5;0~", ""},
        {"Esc then Enter", "\x1b\r", "\x1b\r"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        EXPECT_EQ(Decode({c.sInput}), c.sKeys);
    }
}

TEST(KeyDecoderTest, SequencesSplitAcrossReadsDecodeAlike)
{
    const std::string sAll = "\x1b[24;5~"
                             "\x1bOP"
                             "\xc3\xa9"
                             "\x1b[6;5~"
                             "q";
    const std::string sWant = Bytes({0, 0x8A, 0, 0x3B, 0x82, 0xE0, 0x76}) + "q";
    for (std::size_t uCut = 0; uCut <= sAll.size(); ++uCut) {
        SCOPED_TRACE(uCut);
        EXPECT_EQ(Decode({sAll.substr(0, uCut), sAll.substr(uCut)}), sWant);
    }
    std::vector<std::string> bytes;
    for (char c : sAll)
        bytes.emplace_back(1, c);
    EXPECT_EQ(Decode(bytes), sWant);
}

TEST(KeyDecoderTest, TheEscapeTimeoutMakesALoneEsc)
{
    // An Esc cannot be told from the start of a sequence until either more input or the timeout
    // arrives; here the timeout decides.
    EXPECT_EQ(Decode({"\x1b"}, true), "\x1b");
    EXPECT_EQ(Decode({"\x1b", "\x1b"}, true), "\x1b\x1b");
    // The second Esc might begin a Meta sequence such as the rxvt Meta-F10, yet when nothing
    // follows neither may be lost. The result is the same as with a pause between them.
    EXPECT_EQ(Decode({"\x1b\x1b"}, true), "\x1b\x1b");
    EXPECT_EQ(Decode({"\x1b\x1b\x1b"}, true), "\x1b\x1b\x1b");
    // Esc, a pause, then a key that looks like the rest of a sequence.
    EXPECT_EQ(Decode({"\x1b", "[A"}, true), "\x1b[A");
    // A sequence cut off by the timeout is dropped, not leaked.
    EXPECT_EQ(Decode({"\x1b[2", "4~"}, true), "4~");
    // The first two bytes of a three-byte character are given up at the timeout, and the x after
    // them is read afresh.
    EXPECT_EQ(Decode({"\xe2\x94", "x"}, true), "x");
}

TEST(KeyDecoderTest, TheTerminalsEraseByteIsBackspace)
{
    // The third argument names the byte that the terminal sends for erase; here it is a control
    // byte that would otherwise pass through.
    EXPECT_EQ(Decode({"\x15"}, false, 0x15), "\b");
    // Choosing another erase byte does not take DEL and BS away: both remain Backspace.
    EXPECT_EQ(Decode({"\x7f\x08"}, false, 0x15), "\b\b");
}

TEST(KeyDecoderTest, OutputNeverHoldsALonePrefix)
{
    // Every byte value on its own, then a timeout: no 0x00 or 0xE0 that is
    // not followed by its scan code.
    for (int i = 0; i < 256; ++i) {
        SCOPED_TRACE(i);
        // The two risky inputs are 0x00, which is dropped, and 0xE0, which opens a three-byte
        // UTF-8 character and must vanish at the timeout instead of coming out as a prefix.
        const std::string s = Decode({std::string(1, static_cast<char>(i))}, true);
        for (std::size_t k = 0; k < s.size(); ++k) {
            const auto u = static_cast<uint8_t>(s[k]);
            // A prefix must have a byte after it. That byte is then skipped, because a scan code
            // may have any value and must not be taken for a prefix itself.
            if (u == 0x00 || u == 0xE0) {
                ASSERT_LT(k + 1, s.size());
                ++k;
            }
        }
    }
}

}  // namespace
