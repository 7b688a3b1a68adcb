// Help on the headless display: the "Call Type" page, paging with its label,
// the key list on 25 and 50 rows, the no-help box, the two levels of F1 and
// sections that cannot be shown.
#include <string>
#include <vector>

#include "velkdialog.h"

namespace {

// Three lines fill the three text rows of a page seven high, so section 0 makes exactly one page.
tagHelpString g_callLines[] = {
    {"Select whether you are going to be making"},
    {"the initial call, or accepting one from"},
    {"from another user."},
};

// The paging cases pass different line counts over this one array: a count of 4 shows "one" to
// "four" and leaves "five" and "six" unused.
tagHelpString g_sixLines[] = {{"one"}, {"two"}, {"three"}, {"four"}, {"five"}, {"six"}};

// The key list as the user reads it: command word in 9 columns, key label in
// 7, the description; the empty rows stay blank.
std::vector<std::string> KeyListRows()
{
    struct Row {
        const char *pWord, *pKey, *pWhat;
    };
    const Row rows[28] = {
        {"ESCAPE", "Esc", "Go back one level"},
        {"EXIT", "AltF10", "Exit application"},
        {"CANCEL", "F7", "Cancel operation"},
        {"ACCEPT", "Return", "Accept the info"},
        {nullptr, nullptr, nullptr},
        {"INSERT", "Ins", "Insert a new item"},
        {"DELETE", "Del", "Delete an item"},
        {"MODIFY", "F3", "Modify an item"},
        {"MARK", "F5", "Toggle the item"},
        {"SELECT", "Return", "Select the item"},
        {nullptr, nullptr, nullptr},
        {"HELP", "F1", "Ask for help"},
        {"CYCLE", "TAB", "Cycle through items"},
        {"MODE", "F9", "Change modes"},
        {nullptr, nullptr, nullptr},
        {"UP", "\x18", "Move up one line"},
        {"DOWN", "\x19", "Move down one line"},
        {"LEFT", "\x1B", "Move left one place"},
        {"RIGHT", "\x1A", "Move right one place"},
        {"PAGEUP", "PgUp", "Move up one page"},
        {"PAGEDOWN", "PgDn", "Move down one page"},
        {nullptr, nullptr, nullptr},
        {"FIRST", "^PgUp", "Move to beginning"},
        {"LAST", "^PgDn", "Move to end"},
        {"START", "Home", "Move to line start"},
        {"END", "End", "Move to line end"},
        {"NEXT", "^\x1A", "Move to next field"},
        {"PREV", "^\x1B", "Move to prev field"},
    };
    std::vector<std::string> v;
    for (const Row &r : rows) {
        if (r.pWord == nullptr) {
            v.emplace_back();
            continue;
        }
        std::string s = r.pWord;
        s.resize(9, ' ');
        std::string k = r.pKey;
        k.resize(7, ' ');
        v.push_back(s + k + r.pWhat);
    }
    return v;
}

class HelpTest : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        // The fields are width, height, title, line count and lines. Borders, title and divider
        // take four rows, so height 7 leaves 3 lines a page, and height 9 below leaves 5, which
        // splits six lines over two pages.
        m_sections[0] = {45, 7, "Call Type", 3, g_callLines};
        m_sections[1] = {30, 9, "Second", 6, g_sixLines};
    }

    // Presses F1 at a bare key read, as any screen waiting for a key would.
    void PressF1(const std::function<void()> &fnAfter = nullptr)
    {
        // The steps a test scripts before this call play out inside the key read below. They must
        // therefore close whatever F1 opened, or the read does not return.
        Type({VELK_KEY_F1});
        VELKKEY wKey = 0;
        Run([&] { wKey = VELKWaitForKeyPress(); });
        EXPECT_EQ(wKey, VELK_KEY_F1) << "the key still reaches the caller";
        if (fnAfter)
            fnAfter();
    }

    // The row of a help page's title: the title from column iSX + 2, the
    // label ending at column iDX - 2.
    static std::string TitleRow(int iInside, const std::string &title, const std::string &label)
    {
        // Both replacements swap in as many characters as they take out, so the row keeps its
        // width. With 43 inside columns starting at screen column 18, the title at index 1 lands
        // on column 19, and an 11-character label at index 31 covers columns 49 to 59. Title and
        // label must fit side by side.
        std::string row(static_cast<std::size_t>(iInside), ' ');
        row.replace(1, title.size(), title);
        row.replace(row.size() - 1 - label.size(), label.size(), label);
        return row;
    }

    // Builds a whole inside row: one blank next to the border, the text, then blanks up to iWidth.
    // Comparing full rows also catches leftovers to the right of the text; an empty string stands
    // for a blank row.
    static std::string Padded(const std::string &s, int iWidth)
    {
        std::string r(1, ' ');
        r += s;
        r.resize(static_cast<std::size_t>(iWidth), ' ');
        return r;
    }

    // "No help is available" and "Press F1 again for a list of keys": a box
    // 37 x 7, columns 21 to 57 and rows 10 to 16, in the help colours.
    static void ExpectNoHelpBox(uint8_t uAttr)
    {
        ExpectBorder(21, 10, 57, 16, kSingle, uAttr);
        // The five strings stand for the five inside rows, 11 to 15, with an empty string for a
        // blank one.
        ExpectInterior(21, 10, 57, 16, 23,
                       {"", "No help is available", "Press F1 again for a list of keys", "",
                        "Press [ESC] to continue"},
                       uAttr, uAttr);
    }

    // Refilled by SetUp for each test, so a test may overwrite an entry, as long as it does so
    // before handing the array to StartDesktop.
    tagHelpSection m_sections[2];
};

// ---------------------------------------------------------------------------
// The help page.

struct PageLook {
    const char *pName;
    bool bColour;
    // One attribute covers the border, the title row and the text rows alike.
    uint8_t uAttr;
};

class HelpPageLookTest : public HelpTest, public ::testing::WithParamInterface<PageLook> {};

// Width 45, height 7 on 80 x 25: columns 17 to 61, rows 10 to 16; "Call
// Type" at (19, 11), "Help 1 of 1" ending at column 59, the divider on row
// 12, the lines at column 19 of rows 13 to 15.
TEST_P(HelpPageLookTest, CallTypePageHasExactCells)
{
    const PageLook &c = GetParam();
    StartDesktop(c.bColour ? ColourDisplay() : MonoDisplay(), m_sections);
    const std::vector<PCCell> before = Screen();
    // An unusual position, away from column 0 where the open page parks the cursor, so the checks
    // at the end prove that closing help puts it back.
    VELKSetCursorPos(3, 22);
    Step([&] {
        ExpectBorder(17, 10, 61, 16, kDouble, c.uAttr, true);
        ExpectRun(18, 11, TitleRow(43, "Call Type", "Help 1 of 1"), c.uAttr);
        EXPECT_EQ(TextAt(19, 11, 9), "Call Type");
        EXPECT_EQ(TextAt(49, 11, 11), "Help 1 of 1");
        for (int i = 0; i < 3; ++i)
            ExpectRun(18, 13 + i, Padded(g_callLines[i].pString, 43), c.uAttr);
        EXPECT_EQ(BiosCursor().uX, 0) << "the cursor is out of the way";
        EXPECT_EQ(iHelpLevel, 1);
        // Both keys go in together, so the next step sees the page after the pair has been read.
        Type({VELK_KEY_PGDN, VELK_KEY_PGUP});
    });
    Step([&] {
        EXPECT_EQ(TextAt(49, 11, 11), "Help 1 of 1") << "one page: PgUp and PgDn do nothing";
        Type({VELK_KEY_ESC});
    });
    PressF1();
    EXPECT_EQ(Screen(), before);
    EXPECT_EQ(BiosCursor().uX, 3);
    EXPECT_EQ(BiosCursor().uY, 22);
    EXPECT_EQ(iHelpLevel, 0);
}

INSTANTIATE_TEST_SUITE_P(Looks, HelpPageLookTest,
                         ::testing::Values(PageLook{"Colour", true, 0x20},
                                           PageLook{"Mono", false, 0x70}),
                         [](const auto &info) { return std::string(info.param.pName); });

struct PagingCase {
    const char *pName;
    // The line count given to the section; it must not exceed the six entries of g_sixLines.
    int iLines;
    std::vector<VELKKEY> keys;
    std::string label;
    std::vector<std::string> shown;  // the three line rows
};

class HelpPagingTest : public HelpTest, public ::testing::WithParamInterface<PagingCase> {};

TEST_P(HelpPagingTest, PagesTurnWithoutWrapping)
{
    const PagingCase &c = GetParam();
    m_sections[0] = {45, 7, "Paged", static_cast<VELKNUM>(c.iLines), g_sixLines};
    StartDesktop(ColourDisplay(), m_sections);
    Step([&] { TypeAll(c.keys); });
    Step([&] {
        EXPECT_EQ(
            TextAt(59 - static_cast<int>(c.label.size()) + 1, 11, static_cast<int>(c.label.size())),
            c.label);
        EXPECT_EQ(At(59 - static_cast<int>(c.label.size()), 11), Cell(' ', 0x20));
        for (int i = 0; i < 3; ++i)
            ExpectRun(18, 13 + i, Padded(c.shown[static_cast<std::size_t>(i)], 43), 0x20);
        ExpectBorder(17, 10, 61, 16, kDouble, 0x20, true);
        Type({VELK_KEY_ESC});
    });
    PressF1();
}

INSTANTIATE_TEST_SUITE_P(
    Pages, HelpPagingTest,
    ::testing::Values(
        PagingCase{"FourLinesFirstPage", 4, {}, "Help 1 of 2", {"one", "two", "three"}},
        PagingCase{"FourLinesSecondPageAlone", 4, {VELK_KEY_PGDN}, "Help 2 of 2", {"four", "", ""}},
        PagingCase{"FourLinesNoWrapPastTheEnd",
                   4,
                   {VELK_KEY_PGDN, VELK_KEY_PGDN},
                   "Help 2 of 2",
                   {"four", "", ""}},
        PagingCase{"FourLinesBack",
                   4,
                   {VELK_KEY_PGDN, VELK_KEY_PGUP},
                   "Help 1 of 2",
                   {"one", "two", "three"}},
        PagingCase{"SixLinesTwoFullPages",
                   6,
                   {VELK_KEY_PGDN, VELK_KEY_PGDN},
                   "Help 2 of 2",
                   {"four", "five", "six"}},
        PagingCase{"NoWrapBeforeTheStart",
                   6,
                   {VELK_KEY_PGUP, 0xFF47, 0xFF4F},
                   "Help 1 of 2",
                   {"one", "two", "three"}}),
    [](const auto &info) { return std::string(info.param.pName); });

// ---------------------------------------------------------------------------
// The two levels.

TEST_F(HelpTest, F1F1EscEscPutsEverythingBack)
{
    StartDesktop(ColourDisplay(), m_sections);
    VELKSetCursorPos(11, 19);
    const std::vector<PCCell> before = Screen();
    // Filled by the first step and compared in the fourth, so it has to outlive the lambdas that
    // capture it.
    std::vector<PCCell> page;
    Step([&] {
        page = Screen();
        Type({VELK_KEY_F1});
    });
    Step([&] {
        EXPECT_EQ(iHelpLevel, 2);
        EXPECT_EQ(TextAt(2, 4, 24), "The key assignments are:");
        Type({VELK_KEY_F1});  // a third F1 changes nothing
    });
    Step([&] {
        EXPECT_EQ(iHelpLevel, 2);
        Type({VELK_KEY_ESC});
    });
    // The first Esc closes just the key list: the level drops from 2 to 1 and the help page below
    // comes back cell for cell.
    Step([&] {
        EXPECT_EQ(iHelpLevel, 1);
        EXPECT_EQ(Screen(), page);
        Type({VELK_KEY_ESC});
    });
    PressF1();
    EXPECT_EQ(iHelpLevel, 0);
    EXPECT_EQ(Screen(), before);
    EXPECT_EQ(BiosCursor().uX, 11);
    EXPECT_EQ(BiosCursor().uY, 19);
}

TEST_F(HelpTest, F1IsOnlyAKeyWhileHelpIsOff)
{
    StartDesktop(ColourDisplay(), m_sections);
    const std::vector<PCCell> before = Screen();
    VELKAllowHelp(0);
    // No step is scripted because no box may open; the read has to hand F1 straight back.
    Type({VELK_KEY_F1});
    EXPECT_EQ(VELKWaitForKeyPress(), VELK_KEY_F1);
    EXPECT_EQ(Screen(), before);
}

TEST_F(HelpTest, MenuShowsItsOwnSectionAndTheQueryKeepsIt)
{
    tagHelpSection sections[2] = {m_sections[0], m_sections[1]};
    StartDesktop(ColourDisplay(), sections);
    // Index 1 has to count as inside the table here; with a table of one section it gives the
    // no-help box, as the PastTheTable case shows.
    VELKSetNumHelpSections(2);
    TestMenu m(TestMenu::Numbered(3), 20, 8, "Menu");
    // Picks the "Second" section while this menu is open. The section selected outside stays 0,
    // which the last check confirms.
    m.menu.iHelpID = 1;
    m.menu.fnMenuProc = RecordingMenuProc;
    MenuProcScript::Get().Reset(&m);
    // Enter in the menu calls this reply, which opens a question from within the menu procedure.
    // Returning 0 lets the menu go on, so it needs an Esc of its own after the question's.
    MenuProcScript::Get().fnReply = [&](int16_t, int16_t, void *) -> int16_t {
        VELKQueryMenu("Sure?", 0);
        return 0;
    };
    // Section 1 is 30 x 9: columns 25 to 54, rows 9 to 17; its title at
    // (27, 10), its label ending at column 52.
    auto expectSecond = [] {
        EXPECT_EQ(TextAt(27, 10, 6), "Second");
        // Six lines at five a page make two pages, hence "of 2".
        EXPECT_EQ(TextAt(42, 10, 11), "Help 1 of 2");
    };
    Step([] { Type({VELK_KEY_F1}); });
    Step([&] {
        expectSecond();
        Type({VELK_KEY_ESC});
    });
    Step([] { Type({VELK_KEY_ENTER}); });
    // F1 inside the question shows the help of the menu that asked.
    Step([] { Type({VELK_KEY_F1}); });
    Step([&] {
        expectSecond();
        Type({VELK_KEY_ESC});
    });
    Step([] { Type({VELK_KEY_ESC}); });  // the question
    Step([] { Type({VELK_KEY_ESC}); });  // the menu
    Run([&] { m.Open(); });
    EXPECT_EQ(VELKGetHelpSection(), 0);
}

// ---------------------------------------------------------------------------
// No help, and sections that cannot be shown.

TEST_F(HelpTest, NoHelpDataShowsTheNoHelpBoxAndF1InItListsTheKeys)
{
    // Passing no help data takes the place of a help page at level 1; F1 inside the box still
    // leads to the key list at level 2, and Esc returns to the box.
    for (bool bColour : {true, false}) {
        StartDesktop(bColour ? ColourDisplay() : MonoDisplay(), nullptr);
        const uint8_t uAttr = bColour ? 0x20 : 0x70;
        const std::vector<PCCell> before = Screen();
        Step([&] {
            ExpectNoHelpBox(uAttr);
            EXPECT_EQ(iHelpLevel, 1);
            Type({VELK_KEY_F1});
        });
        Step([&] {
            EXPECT_EQ(iHelpLevel, 2);
            EXPECT_EQ(TextAt(2, 4, 24), "The key assignments are:");
            Type({VELK_KEY_ESC});
        });
        Step([&] {
            ExpectNoHelpBox(uAttr);
            Type({VELK_KEY_ESC});
        });
        PressF1();
        EXPECT_EQ(Screen(), before);
    }
}

// One section that is the whole table, and the index to select in it. Either the section or the
// index is what makes help impossible to show.
struct BadSectionCase {
    const char *pName;
    tagHelpSection section;
    VELKNUM iSection;
};

class HelpBadSectionTest : public HelpTest, public ::testing::WithParamInterface<BadSectionCase> {};

TEST_P(HelpBadSectionTest, UnshowableSectionGivesTheNoHelpBox)
{
    tagHelpSection sections[1] = {GetParam().section};
    StartDesktop(ColourDisplay(), sections);
    // Set after StartDesktop, so that the chosen index is the one in force when F1 is pressed.
    VELKSetHelpSection(GetParam().iSection);
    const std::vector<PCCell> before = Screen();
    Step([&] {
        ExpectNoHelpBox(0x20);
        Type({VELK_KEY_ESC});
    });
    PressF1();
    EXPECT_EQ(Screen(), before);
    // An unshowable section is reported by the box alone; nothing may be written to the output.
    EXPECT_EQ(TakeOutput(), "");
}

// Covers a line count of zero or below, a missing line array, a height with no room for text, and
// an index on either side of the table. Height 4 is the boundary: two borders, the title and the
// divider use it up, leaving 4 - 4 = 0 text rows.
INSTANTIATE_TEST_SUITE_P(
    Sections, HelpBadSectionTest,
    ::testing::Values(BadSectionCase{"NoLines", {45, 7, "Empty", 0, g_callLines}, 0},
                      BadSectionCase{"NegativeLines", {45, 7, "Empty", -2, g_callLines}, 0},
                      BadSectionCase{"NoLineArray", {45, 7, "Empty", 3, nullptr}, 0},
                      BadSectionCase{"HeightFour", {45, 4, "Low", 3, g_callLines}, 0},
                      BadSectionCase{"HeightZero", {45, 0, "Low", 3, g_callLines}, 0},
                      BadSectionCase{"PastTheTable", {45, 7, "Call Type", 3, g_callLines}, 1},
                      BadSectionCase{"Negative", {45, 7, "Call Type", 3, g_callLines}, -1}),
    [](const auto &info) { return std::string(info.param.pName); });

// ---------------------------------------------------------------------------
// The key list.

struct KeyListCase {
    const char *pName;
    PCHeadlessConfig config;
    uint8_t uAttr;
    // Typed once the key list is open; an empty list checks the page as it first appears.
    std::vector<VELKKEY> keys;
    int iFirst;  // the first key row on the page
    int iRows;   // rows a page
};

class KeyListTest : public HelpTest, public ::testing::WithParamInterface<KeyListCase> {};

TEST_P(KeyListTest, KeyListPagesExactlyAsTabled)
{
    const KeyListCase &c = GetParam();
    StartDesktop(c.config, m_sections);
    const std::vector<std::string> rows = KeyListRows();
    // These two asserts check the expected table itself before it is used: ESCAPE padded to 9, Esc
    // to 7, then the text. Row 18 is 9 + 7 + 20 = 36 characters, which holds only if the arrow
    // counts as one.
    ASSERT_EQ(rows[0], "ESCAPE   Esc    Go back one level");
    ASSERT_EQ(rows[18].size(), 36u);
    std::vector<PCCell> page;
    Step([&] {
        page = Screen();
        Type({VELK_KEY_F1});
    });
    Step([&] { TypeAll(c.keys); });
    Step([&] {
        // The bottom border sits on the last screen row: 24 on 25 rows, 49 on 50.
        const int iBottom = iScnHeight - 1;
        ExpectBorder(0, 3, 79, iBottom, kDouble, c.uAttr);
        // The heading and the blank row under it take screen rows 4 and 5, so the first key row is
        // screen row 6.
        std::vector<std::string> inside{"The key assignments are:", ""};
        // The second page starts at row 18 and runs to 35, but the table ends at 27: ten rows hold
        // keys and the remaining eight must be blank.
        for (int k = c.iFirst; k < c.iFirst + c.iRows; ++k)
            inside.push_back(k < 28 ? rows[static_cast<std::size_t>(k)] : "");
        // Pads the expectation to the full inside height. On 25 rows that is 24 - 4 = 20, already
        // reached by 2 + 18; on 50 rows it is 45, so 15 blank rows follow the 30 filled ones.
        inside.resize(static_cast<std::size_t>(iBottom - 4), "");
        for (std::size_t i = 0; i < inside.size(); ++i)
            ExpectRun(1, 4 + static_cast<int>(i), Padded(inside[i], 78), c.uAttr);
        Type({VELK_KEY_ESC});
    });
    Step([&] {
        EXPECT_EQ(Screen(), page);
        Type({VELK_KEY_ESC});
    });
    PressF1();
}

INSTANTIATE_TEST_SUITE_P(
    Screens, KeyListTest,
    ::testing::Values(
        // 80 x 25 below a 3-row title bar: 18 rows a page, at screen rows 6 to 23.
        KeyListCase{"FirstPage", ColourDisplay(), 0x20, {}, 0, 18},
        KeyListCase{"SecondPage", ColourDisplay(), 0x20, {VELK_KEY_PGDN}, 18, 18},
        KeyListCase{
            "NoPageAfterTheLast", ColourDisplay(), 0x20, {VELK_KEY_PGDN, VELK_KEY_PGDN}, 18, 18},
        KeyListCase{"BackToTheFirst",
                    ColourDisplay(),
                    0x20,
                    {VELK_KEY_PGDN, VELK_KEY_PGDN, VELK_KEY_PGUP},
                    0,
                    18},
        KeyListCase{"MonoSecondPage", MonoDisplay(), 0x70, {VELK_KEY_PGDN}, 18, 18},
        // 50 rows: all 28 rows on one page.
        KeyListCase{"FiftyRowsOnePage", ColourDisplay(50), 0x20, {VELK_KEY_PGDN}, 0, 28},
        KeyListCase{"FiftyRowsMono", MonoDisplay(50), 0x70, {}, 0, 28}),
    [](const auto &info) { return std::string(info.param.pName); });

TEST_F(HelpTest, KeyListPageTurnRedrawsOnlyTheRowsUnderTheHeading)
{
    StartDesktop(ColourDisplay(), m_sections);
    Step([] { Type({VELK_KEY_F1}); });
    Step([] {
        // Marks on the border and the heading: a page turn must leave them.
        lpScnOrigin[2 * (3 * 80 + 40)] = '#';
        // A screen cell is two bytes with the character first, hence 2 * (row * 80 + column).
        // Column 60 lies right of the heading and of the key rows, so a mark there disappears only
        // when the row is filled anew.
        lpScnOrigin[2 * (4 * 80 + 60)] = '#';
        // Row 5 is the blank row under the heading and belongs to the area a page turn fills, so
        // unlike the other two this mark must be gone afterwards.
        lpScnOrigin[2 * (5 * 80 + 60)] = '#';
        Type({VELK_KEY_PGDN});
    });
    Step([] {
        EXPECT_EQ(At(40, 3).uChar, '#');
        EXPECT_EQ(At(60, 4).uChar, '#');
        EXPECT_EQ(At(60, 5).uChar, ' ') << "the rows from the heading's next row down are filled";
        EXPECT_EQ(TextAt(2, 6, 5), "RIGHT") << "row 18 heads the second page";
        Type({VELK_KEY_ESC});
    });
    // The key list was closed by the step before; this Esc closes the help page under it and lets
    // the key read return.
    Step([] { Type({VELK_KEY_ESC}); });
    PressF1();
}

}  // namespace
