// What the program makes of the terminal: the policy from the facts, and
// the cursor-position answer among typed keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "pc/terminfo.h"
#include "pc/termpolicy.h"

namespace {

using pcimpl::ChooseTerminalPolicy;
using pcimpl::CursorReply;
using pcimpl::ParseCursorReply;
using pcimpl::TerminalFacts;
using pcimpl::TerminalPolicy;
using pcimpl::TerminfoCaps;

// Entries as terminfo gives them on Debian 12.
TerminfoCaps Xterm256()
{
    TerminfoCaps c;
    // Fields not set in these builders keep the defaults of TerminfoCaps, and a plain
    // TerminfoCaps{} is what the tests below use for an entry that is not known.
    c.bKnown = true;
    c.bSaveRestoreCursor = true;
    c.iColours = 256;
    c.bBackColourErase = true;
    c.bEraseChars = true;
    c.bEraseLine = true;
    c.bScrollRegion = true;
    // The string is read in pairs: the VT100 line-drawing code, then the character to send for it.
    // Here both halves of each pair are the same, so the codes go out as they are.
    c.sAcsPairs = "``aaffggiijjkkllmmnnooppqqrrssttuuvvwwxxyyzz{{||}}~~";
    // ESC ( 0 puts the line-drawing set straight into G0 and ESC ( B brings ASCII back, so this
    // entry needs no enabling string and sEnableAcs stays unset.
    c.sEnterAcs = "\x1b(0";
    c.sExitAcs = "\x1b(B";
    return c;
}

TerminfoCaps Tmux256()
{
    TerminfoCaps c;
    c.bKnown = true;
    c.bSaveRestoreCursor = true;
    c.iColours = 256;
    // Back colour erase and erase-chars are left unset on purpose: the renderer test needs them
    // missing here to show that the policy adds them for one name and not for another.
    c.bEraseLine = true;
    c.bScrollRegion = true;
    c.sAcsPairs = "++,,--..00``aaffgghhiijjkkllmmnnooppqqrrssttuuvvwwxxyyzz{{||}}~~";
    // Shift Out and Shift In only switch between G1 and G0. They draw lines only once sEnableAcs
    // has put ASCII in G0 and the line-drawing set in G1.
    c.sEnterAcs = "\x0e";
    c.sExitAcs = "\x0f";
    c.sEnableAcs = "\x1b(B\x1b)0";
    return c;
}

TerminfoCaps Vt100()
{
    TerminfoCaps c;
    c.bKnown = true;
    c.bSaveRestoreCursor = true;
    // Terminfo answers -1 for a number the entry lacks, so this stands for "no colours given" and
    // has to come out as monochrome.
    c.iColours = -1;
    c.bEraseLine = true;
    c.bScrollRegion = true;
    c.sAcsPairs = "``aaffggjjkkllmmnnooppqqrrssttuuvvwwxxyyzz{{||}}~~";
    c.sEnterAcs = "\x0e";
    c.sExitAcs = "\x0f";
    c.sEnableAcs = "\x1b(B\x1b)0";
    return c;
}

TerminfoCaps Linux()
{
    // Starts from the tmux entry and changes what differs, so the pairs, the shift characters,
    // erase-line and the scroll region come from there. A change to Tmux256() also reaches the
    // linux rows.
    TerminfoCaps c = Tmux256();
    c.iColours = 8;
    c.bBackColourErase = true;
    c.bEraseChars = true;
    c.sEnableAcs = "\x1b)0";
    return c;
}

// Sets only the name, the capabilities and the codeset. The other facts keep their defaults, which
// the tests count on to describe a usable terminal; a test that needs another fact changes it on
// the returned copy. The UTF-8 default keeps the alternate character set out of tests that are not
// about it.
TerminalFacts Facts(const char *pTerm, TerminfoCaps caps, const char *pCodeset = "UTF-8")
{
    TerminalFacts f;
    f.sTerm = pTerm;
    f.caps = std::move(caps);
    f.sCodeset = pCodeset;
    return f;
}

TEST(TerminalPolicy, RefusesWhatCannotMoveTheCursorAndSaysWhy)
{
    struct Case {
        const char *pName;
        TerminalFacts facts;
        const char *pRefusal;
    };
    TerminalFacts notTty = Facts("xterm-256color", Xterm256());
    notTty.bOutputIsTerminal = false;
    TerminalFacts unset = Facts("", TerminfoCaps{});
    unset.bTermSet = false;
    const Case cases[] = {
        {"output is a file", notTty, "standard output is not a terminal"},
        {"TERM unset", unset,
         "TERM is not set; the screens need a terminal that can move the cursor"},
        {"TERM dumb", Facts("dumb", TerminfoCaps{}),
         "TERM is \"dumb\"; the screens need a terminal that can move the cursor"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        const TerminalPolicy p = ChooseTerminalPolicy(c.facts);
        EXPECT_FALSE(p.bUsable);
        EXPECT_EQ(p.sRefusal, c.pRefusal);
    }
    const TerminalPolicy p = ChooseTerminalPolicy(Facts("xterm-256color", Xterm256()));
    EXPECT_TRUE(p.bUsable);
    EXPECT_EQ(p.sRefusal, "");
}

TEST(TerminalPolicy, MonochromeWhereNothingSaysThereAreColours)
{
    struct Case {
        const char *pName;
        TerminalFacts facts;
        bool bMono;
        bool bEightColours;
    };
    // Only the colour count differs from the 256-colour entry. Together the rows fix the steps:
    // 256 gives full colour, 8 gives the eight-colour mode, and 2, -1 or an unknown entry give
    // monochrome.
    TerminfoCaps eight = Xterm256();
    eight.iColours = 8;
    TerminfoCaps two = Xterm256();
    two.iColours = 2;
    // With 256 colours in the entry, monochrome can only come from bNoColour, which must win over
    // terminfo.
    TerminalFacts noColour = Facts("xterm-256color", Xterm256());
    noColour.bNoColour = true;
    const Case cases[] = {
        {"xterm-256color", Facts("xterm-256color", Xterm256()), false, false},
        {"linux: 8 colours", Facts("linux", Linux()), false, true},
        {"xterm: 8 colours", Facts("xterm", eight), false, true},
        {"vt100: no colours", Facts("vt100", Vt100()), true, false},
        {"two colours", Facts("xterm-mono", two), true, false},
        {"unknown entry", Facts("no-such-terminal", TerminfoCaps{}), true, false},
        {"NO_COLOR", noColour, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        const TerminalPolicy p = ChooseTerminalPolicy(c.facts);
        // An assertion, not an expectation: the colour fields say nothing about a terminal that
        // was refused.
        ASSERT_TRUE(p.bUsable);
        EXPECT_EQ(p.bMono, c.bMono);
        // The policy holds the monochrome flag twice, for itself and in the renderer's options,
        // and the two must agree.
        EXPECT_EQ(p.render.bMono, c.bMono);
        EXPECT_EQ(p.render.bEightColours, c.bEightColours);
    }
}

TEST(TerminalPolicy, RendererOptionsFromTerminfoTermAndTheTty)
{
    struct Case {
        const char *pName;
        TerminalFacts facts;
        bool bSync, bBce, bEch, bEl, bCsr, bNewlineReturns;
    };
    TerminalFacts raw = Facts("xterm-256color", Xterm256());
    raw.bNewlineToCrLf = false;
    TerminalFacts unprocessed = Facts("xterm-256color", Xterm256());
    unprocessed.bOutputProcessed = false;
    const Case cases[] = {
        {"xterm", Facts("xterm-256color", Xterm256()), true, true, true, true, true, true},
        // tmux erases in the background although its entry says nothing.
        {"tmux", Facts("tmux-256color", Tmux256()), true, true, true, true, true, true},
        {"screen entry in tmux", Facts("screen-256color", Tmux256()), true, false, false, true,
         true, true},
        {"linux: no synchronized output", Facts("linux", Linux()), false, true, true, true, true,
         true},
        // Unknown: EL and scroll regions as on a VT100.
        {"unknown", Facts("no-such-terminal", TerminfoCaps{}), true, false, false, true, true,
         true},
        {"no ONLCR", raw, true, true, true, true, true, false},
        {"no OPOST", unprocessed, true, true, true, true, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        const TerminalPolicy p = ChooseTerminalPolicy(c.facts);
        EXPECT_EQ(p.render.bSync, c.bSync);
        EXPECT_EQ(p.render.bBackColourErase, c.bBce);
        EXPECT_EQ(p.render.bEraseChars, c.bEch);
        EXPECT_EQ(p.render.bEraseLine, c.bEl);
        EXPECT_EQ(p.render.bScrollRegions, c.bCsr);
        EXPECT_EQ(p.render.bNewlineReturns, c.bNewlineReturns);
    }
}

// The entries of the machine: sc and rc read as ESC 7 and ESC 8 where the
// entry has just those (ansi has none); rep where the entry has it (tmux's
// has none: tmux repeats only ASCII characters).
TEST(TerminalPolicy, TerminfoTellsWhereTheCursorCanBeSavedAndGlyphsRepeated)
{
    struct Case {
        const char *pTerm;
        bool bSave;
        bool bRepeat;
    } const cases[] = {{"xterm-256color", true, true},
                       {"tmux-256color", true, false},
                       {"vt100", true, false},
                       {"ansi", false, true}};
    const char *pSaved = std::getenv("TERM");
    // The value is copied because setenv may invalidate the pointer from getenv. Afterwards pSaved
    // serves only to tell an unset TERM from an empty one.
    const std::string sSaved = pSaved != nullptr ? pSaved : "";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pTerm);
        // TERM has to be set before the read, since it names the entry wanted; the 1 lets setenv
        // replace the value already there.
        setenv("TERM", c.pTerm, 1);
        const TerminfoCaps caps = pcimpl::TerminfoRead(-1);
        if (!caps.bKnown)
            GTEST_SKIP() << "no terminfo entry " << c.pTerm;
        EXPECT_EQ(caps.bSaveRestoreCursor, c.bSave);
        EXPECT_EQ(caps.bRepeatChar, c.bRepeat);
        // The value read must also pass through the policy unchanged, not just be read correctly.
        EXPECT_EQ(ChooseTerminalPolicy(Facts(c.pTerm, caps)).render.bRepeatChar, c.bRepeat);
    }
    if (pSaved != nullptr)
        setenv("TERM", sSaved.c_str(), 1);
    else
        unsetenv("TERM");
}

// ESC 7 and ESC 8 are sent only where terminfo gives them as sc and rc.
TEST(TerminalPolicy, TheCursorIsSavedOnlyWhereTerminfoSaysHow)
{
    EXPECT_TRUE(
        ChooseTerminalPolicy(Facts("xterm-256color", Xterm256())).render.bSaveRestoreCursor);
    EXPECT_TRUE(ChooseTerminalPolicy(Facts("tmux-256color", Tmux256())).render.bSaveRestoreCursor);
    EXPECT_FALSE(
        ChooseTerminalPolicy(Facts("no-such-terminal", TerminfoCaps{})).render.bSaveRestoreCursor);
    TerminfoCaps noSave = Xterm256();
    noSave.bSaveRestoreCursor = false;
    EXPECT_FALSE(ChooseTerminalPolicy(Facts("xterm-256color", noSave)).render.bSaveRestoreCursor);
}

TEST(TerminalPolicy, CharsetFromTheLocaleAndTheAlternateSetFromTerminfo)
{
    struct Case {
        const char *pName;
        TerminalFacts facts;
        bool bUtf8;
        const char *pCodeset;
        bool bAlternate;
        const char *pEnter, *pExit, *pEnable;
    };
    TerminfoCaps noAcs = Xterm256();
    noAcs.sAcsPairs.clear();
    TerminfoCaps noExit = Xterm256();
    noExit.sExitAcs.clear();
    const Case cases[] = {
        {"UTF-8", Facts("xterm-256color", Xterm256(), "UTF-8"), true, "UTF-8", false, "", "", ""},
        {"utf8 spelt so", Facts("xterm-256color", Xterm256(), "utf8"), true, "utf8", false, "", "",
         ""},
        {"C in xterm", Facts("xterm-256color", Xterm256(), "ANSI_X3.4-1968"), false,
         "ANSI_X3.4-1968", true, "\x1b(0", "\x1b(B", ""},
        {"Latin-1 in tmux", Facts("tmux-256color", Tmux256(), "ISO-8859-1"), false, "ISO-8859-1",
         true, "\x0e", "\x0f", "\x1b(B\x1b)0"},
        {"no codeset known: ASCII", Facts("xterm-256color", Xterm256(), ""), false,
         "ANSI_X3.4-1968", true, "\x1b(0", "\x1b(B", ""},
        {"no acsc", Facts("xterm-256color", noAcs, "ANSI_X3.4-1968"), false, "ANSI_X3.4-1968",
         false, "", "", ""},
        {"no rmacs", Facts("xterm-256color", noExit, "ANSI_X3.4-1968"), false, "ANSI_X3.4-1968",
         false, "", "", ""},
        {"unknown entry", Facts("no-such-terminal", TerminfoCaps{}, "ISO-8859-1"), false,
         "ISO-8859-1", false, "", "", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        const TerminalPolicy p = ChooseTerminalPolicy(c.facts);
        EXPECT_EQ(p.bUtf8, c.bUtf8);
        EXPECT_EQ(p.sCodeset, c.pCodeset);
        EXPECT_EQ(p.bAlternateChars, c.bAlternate);
        EXPECT_EQ(p.sEnterAcs, c.pEnter);
        EXPECT_EQ(p.sExitAcs, c.pExit);
        EXPECT_EQ(p.sEnableAcs, c.pEnable);
    }
}

// The answer is ESC [ row ; column R, counted from 1, while the result counts from 0: "12;40"
// gives row 11, column 39. A 0 is taken as 1, so it gives 0 and not -1.
TEST(CursorReply, FindsTheAnswerAmongTypedKeys)
{
    using Status = CursorReply::Status;
    struct Case {
        const char *pName;
        std::string sInput;
        Status eStatus;
        int iRow, iColumn;
        // What is left for the keyboard: with kFound the input minus the answer, so "ab" ESC
        // "[3;7R" leaves "ab"; with kPartial and kNone the whole input, including a begun answer,
        // so no typed byte is lost.
        std::string sTyped;
    };
    // A sequence that turns out not to be an answer, such as an arrow or F5, is passed over and
    // the search goes on behind it. Of two Escs in a row the first is a key and the second opens
    // the answer. A lone Esc at the end counts as partial, since the rest may still come.
    const Case cases[] = {
        {"answer alone", "\x1b[12;40R", Status::kFound, 11, 39, ""},
        {"top left", "\x1b[1;1R", Status::kFound, 0, 0, ""},
        {"keys before", "ab\x1b[3;7R", Status::kFound, 2, 6, "ab"},
        {"keys after", "\x1b[3;7Rxy", Status::kFound, 2, 6, "xy"},
        {"arrow after, same read", "\x1b[25;80R\x1b[A", Status::kFound, 24, 79, "\x1b[A"},
        {"arrow before", "\x1b[A\x1b[5;2R", Status::kFound, 4, 1, "\x1b[A"},
        {"F5 before", "\x1b[15~\x1b[9;9R", Status::kFound, 8, 8, "\x1b[15~"},
        {"Esc typed before", "\x1b\x1b[2;3R", Status::kFound, 1, 2, "\x1b"},
        {"big numbers", "\x1b[300;999R", Status::kFound, 299, 998, ""},
        {"zero is the first", "\x1b[0;0R", Status::kFound, 0, 0, ""},
        {"split: no column yet", "\x1b[12;", Status::kPartial, 0, 0, "\x1b[12;"},
        {"split: lone Esc", "q\x1b", Status::kPartial, 0, 0, "q\x1b"},
        {"split: after keys", "\x1b[A\x1b[1", Status::kPartial, 0, 0, "\x1b[A\x1b[1"},
        {"nothing yet", "", Status::kNone, 0, 0, ""},
        {"keys only", "hello\r", Status::kNone, 0, 0, "hello\r"},
        {"no row", "\x1b[;5R", Status::kNone, 0, 0, "\x1b[;5R"},
        {"wrong final", "\x1b[5;5~", Status::kNone, 0, 0, "\x1b[5;5~"},
        {"one number only", "\x1b[5R", Status::kNone, 0, 0, "\x1b[5R"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pName);
        const CursorReply r = ParseCursorReply(c.sInput);
        EXPECT_EQ(r.eStatus, c.eStatus);
        // Without a complete answer both positions must be 0, so eStatus has to be checked before
        // they are used: 0, 0 is also the top left corner.
        EXPECT_EQ(r.iRow, c.iRow);
        EXPECT_EQ(r.iColumn, c.iColumn);
        EXPECT_EQ(r.sTyped, c.sTyped);
    }
}

TEST(TerminalPolicy, CodesetNamesOfUtf8)
{
    // Case, hyphen and underscore make no difference to the name.
    for (const char *p : {"UTF-8", "utf-8", "UTF8", "utf_8"})
        EXPECT_TRUE(pcimpl::CodesetIsUtf8(p)) << p;
    // "UTF-16" shows that a matching start is not enough, and an empty name does not count as
    // UTF-8.
    for (const char *p : {"ISO-8859-1", "ANSI_X3.4-1968", "", "UTF-16", "KOI8-R"})
        EXPECT_FALSE(pcimpl::CodesetIsUtf8(p)) << p;
}

}  // namespace
