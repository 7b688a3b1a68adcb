// Moving in an open menu: one row, a page, the ends; the scroll marks; F5
// and F7; the type-ahead search with its cursor; and which cells each move
// may touch.
#include <string>
#include <vector>

#include "velkdialog.h"

namespace {

// Drives a real menu on the headless 80 x 25 PC and compares what is on screen with expected
// views, cursor positions and cells. A test builds a TestMenu, queues its checks and key presses
// with Step and Type, and only then calls Run, which opens the menu and plays the queue. Steps run
// in the order they were queued, so one usually checks the effect of the keys typed by the one
// before and then types the next. Lambdas capture the test's locals by reference, so those must
// live until Run returns. The last keys must close the menu with Enter or Esc, or Open would not
// return.
class NavTest : public DialogTest {};

// 40 (or 10) items in a 30 x 20 frame: 16 item rows, screen rows 7 to 22.
constexpr int kW = 30;
// Four of the 20 rows go to the top border, title, separator and bottom border, which leaves 16.
// Across, 30 columns less two borders, the mark column and its separator leave 26, screen columns
// 28 to 53. The literal coordinates in the tests below depend on both constants.
constexpr int kH = 20;

// A batch of keys and the view wanted once all of them are handled; the views in between are not
// checked.
struct Move {
    std::vector<VELKKEY> keys;
    // In order: first and last item shown, current item, upper and lower scroll mark. Item numbers
    // count from 0.
    MenuView after;
};

struct NavCase {
    const char *pName;
    int iItems;
    // 0-based item the bar is on when the menu opens, before any key.
    int iOpenAt;
    // Must not be empty, since the test reads moves.back(). The moves run in one open menu, so
    // each starts from the view the previous one left.
    std::vector<Move> moves;
};

class NavSequenceTest : public NavTest, public ::testing::WithParamInterface<NavCase> {};

std::vector<VELKKEY> Repeat(VELKKEY k, int n)
{
    return std::vector<VELKKEY>(static_cast<std::size_t>(n), k);
}

TEST_P(NavSequenceTest, KeysMoveTheBarAndTheView)
{
    const NavCase &c = GetParam();
    StartDesktop();
    TestMenu m(TestMenu::Numbered(c.iItems), kW, kH);
    // Set before Run, since the menu takes its starting item from here when it opens.
    m.menu.iCurrent = static_cast<VELKNUM>(c.iOpenAt);
    for (std::size_t i = 0; i < c.moves.size(); ++i) {
        // i is captured by value because the step runs inside Run, after this loop has ended; a
        // reference to i would dangle by then.
        Step([&, i] {
            if (i > 0) {
                EXPECT_EQ(ReadView(m), c.moves[i - 1].after) << "after move " << i - 1;
            }
            TypeAll(c.moves[i].keys);
        });
    }
    // The loop checks move i - 1 in step i, so the last move needs this extra step. Enter then
    // closes the menu on the item reached.
    Step([&] {
        EXPECT_EQ(ReadView(m), c.moves.back().after) << "after the last move";
        Type({VELK_KEY_ENTER});
    });
    // Starts at -1, which no case expects, so a result that was never assigned fails the
    // comparison.
    VELKNUM iResult = -1;
    Run([&] { iResult = m.Open(); });
    // Open answers Enter with a 1-based number: with the bar on item 39 the result is 40.
    EXPECT_EQ(iResult, c.moves.back().after.iCurrent + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, NavSequenceTest,
    ::testing::Values(
        NavCase{"DownPastTheBottom",
                40,
                15,
                {{{VELK_KEY_DOWN}, {1, 16, 16, kUp, kDown}},
                 {Repeat(VELK_KEY_DOWN, 22), {23, 38, 38, kUp, kDown}},
                 {{VELK_KEY_DOWN}, {24, 39, 39, kUp, kNone}},
                 {{VELK_KEY_DOWN}, {24, 39, 39, kUp, kNone}}}},
        NavCase{"UpPastTheTop",
                40,
                39,
                {{Repeat(VELK_KEY_UP, 15), {24, 39, 24, kUp, kNone}},
                 {{VELK_KEY_UP}, {23, 38, 23, kUp, kDown}},
                 {Repeat(VELK_KEY_UP, 22), {1, 16, 1, kUp, kDown}},
                 {{VELK_KEY_UP}, {0, 15, 0, kNone, kDown}},
                 {{VELK_KEY_UP}, {0, 15, 0, kNone, kDown}}}},
        NavCase{"PageDownThreeTimesAndBack",
                40,
                0,
                {{{VELK_KEY_PGDN}, {16, 31, 31, kUp, kDown}},
                 {{VELK_KEY_PGDN}, {24, 39, 39, kUp, kNone}},
                 {{VELK_KEY_PGDN}, {24, 39, 39, kUp, kNone}},
                 {{VELK_KEY_PGUP}, {8, 23, 8, kUp, kDown}},
                 {{VELK_KEY_PGUP}, {0, 15, 0, kNone, kDown}},
                 {{VELK_KEY_PGUP}, {0, 15, 0, kNone, kDown}}}},
        NavCase{"PageKeysWithinAPageGoToItsEnds",
                40,
                0,
                {{{VELK_KEY_DOWN, VELK_KEY_DOWN, VELK_KEY_PGUP}, {0, 15, 0, kNone, kDown}},
                 {{VELK_KEY_CTRL_PGDN, VELK_KEY_UP, VELK_KEY_UP, VELK_KEY_PGDN},
                  {24, 39, 39, kUp, kNone}}}},
        NavCase{"FirstAndLast",
                40,
                20,
                {{{VELK_KEY_CTRL_PGDN}, {24, 39, 39, kUp, kNone}},
                 {{VELK_KEY_CTRL_PGDN}, {24, 39, 39, kUp, kNone}},
                 {{VELK_KEY_CTRL_PGUP}, {0, 15, 0, kNone, kDown}},
                 {{VELK_KEY_DOWN, VELK_KEY_CTRL_PGUP}, {0, 15, 0, kNone, kDown}}}},
        // Ten items in sixteen rows: no scroll mark ever shows.
        NavCase{"ShortListNeverScrolls",
                10,
                3,
                {{{VELK_KEY_PGDN}, {0, 9, 9, kNone, kNone}},
                 {{VELK_KEY_PGUP}, {0, 9, 0, kNone, kNone}},
                 {{VELK_KEY_CTRL_PGDN}, {0, 9, 9, kNone, kNone}},
                 {{VELK_KEY_CTRL_PGUP}, {0, 9, 0, kNone, kNone}},
                 {Repeat(VELK_KEY_DOWN, 12), {0, 9, 9, kNone, kNone}},
                 {Repeat(VELK_KEY_UP, 12), {0, 9, 0, kNone, kNone}},
                 {{'I', 't', 'e', 'm', ' ', '0', '7'}, {0, 9, 7, kNone, kNone}}}},
        // The search lands outside the view: the page that holds the match.
        NavCase{"SearchShowsThePageOfTheMatch",
                40,
                0,
                {{{'I', 't', 'e', 'm', ' ', '2'}, {16, 31, 20, kUp, kDown}},
                 {{VELK_KEY_F3, 'I', 't', 'e', 'm', ' ', '3', '5'}, {24, 39, 35, kUp, kNone}},
                 {{VELK_KEY_F3, 'I', 't', 'e', 'm', ' ', '0', '9'}, {0, 15, 9, kNone, kDown}}}}),
    [](const auto &info) { return std::string(info.param.pName); });

// ---------------------------------------------------------------------------
// The type-ahead search.

struct SearchStep {
    // Typed on top of the search text left by the earlier steps, so a step that wants a fresh word
    // begins with F3.
    std::vector<VELKKEY> keys;
    // Item expected under the bar after the keys; a letter that is dropped leaves it as it was.
    int iCurrent;
    int iCursorColumn;  // past the text start; -1: the cursor is hidden
};

struct SearchCase {
    const char *pName;
    int iOpenAt;
    std::vector<SearchStep> steps;
};

class NavSearchTest : public NavTest, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(NavSearchTest, TypingFindsTheFirstItemThatBeginsWithTheText)
{
    const SearchCase &c = GetParam();
    StartDesktop();
    TestMenu m({"Apple", "apricot", "Banana", "Cherry", "[x]", "{y}",
                "\x8E"
                "bc",
                "\x84"
                "bc"},
               20, 12, "Fruit");
    m.menu.iCurrent = static_cast<VELKNUM>(c.iOpenAt);
    for (std::size_t i = 0; i <= c.steps.size(); ++i) {
        Step([&, i] {
            if (i > 0) {
                const SearchStep &s = c.steps[i - 1];
                const MenuView v = ReadView(m);
                EXPECT_EQ(v.iCurrent, s.iCurrent) << "step " << i - 1;
                const int iX = s.iCursorColumn < 0 ? 0 : m.iSX + 3 + s.iCursorColumn;
                const int iY = s.iCursorColumn < 0 ? 0 : m.RowOf(v.iFirst, v.iCurrent);
                EXPECT_EQ(BiosCursor().uX, iX) << "step " << i - 1;
                EXPECT_EQ(BiosCursor().uY, iY) << "step " << i - 1;
            }
            if (i < c.steps.size())
                TypeAll(c.steps[i].keys);
            else
                Type({VELK_KEY_ESC});
        });
    }
    Run([&] { m.Open(); });
}

INSTANTIATE_TEST_SUITE_P(
    Texts, NavSearchTest,
    ::testing::Values(
        // a selects Apple; p stays on it; r moves to apricot; x is dropped,
        // since nothing begins with aprx; Backspace shows the text was apr.
        SearchCase{"AppleApricot",
                   3,
                   {{{'a'}, 0, 0},
                    {{'p'}, 0, 1},
                    {{'r'}, 1, 2},
                    {{'x'}, 1, 2},
                    {{VELK_KEY_BACKSPACE}, 1, 1},
                    {{VELK_KEY_BACKSPACE}, 1, 0},
                    {{VELK_KEY_BACKSPACE}, 1, -1},
                    {{VELK_KEY_BACKSPACE}, 1, -1}}},
        SearchCase{"CaseOfLettersDoesNotCount",
                   0,
                   {{{'B'}, 2, 0},
                    {{VELK_KEY_F3}, 2, -1},
                    {{'b'}, 2, 0},
                    {{'A', 'P', 'R'}, 2, 1},  // bA is Banana's start, bAP nothing's
                    {{VELK_KEY_F3, 'A', 'P', 'R'}, 1, 2}}},
        // The search starts at item 0 whatever is current.
        SearchCase{"SearchAlwaysStartsAtTheFirstItem", 1, {{{'a'}, 0, 0}}},
        SearchCase{"NoMatchLeavesEverything", 2, {{{'z'}, 2, -1}, {{'q', 'Q'}, 2, -1}}},
        // Only the letters A-Z and a-z fold: [ and {, and the two accented
        // forms of A, are compared exactly.
        SearchCase{"OtherCharactersCompareExactly",
                   0,
                   {{{'{'}, 5, 0},
                    {{VELK_KEY_F3, '['}, 4, 0},
                    {{VELK_KEY_F3, 0x84}, 7, 0},
                    {{VELK_KEY_F3, 0x8E}, 6, 0}}},
        // Moving clears the search and hides the cursor; F5 and F7 without
        // marking are ignored and leave it.
        SearchCase{"MovesClearTheSearch",
                   0,
                   {{{'C'}, 3, 0},
                    {{VELK_KEY_F5, VELK_KEY_F7}, 3, 0},
                    {{VELK_KEY_UP}, 2, -1},
                    {{'C', 'h'}, 3, 1},
                    {{VELK_KEY_DOWN}, 4, -1},
                    {{'a', VELK_KEY_PGDN}, 7, -1},
                    {{'a', VELK_KEY_CTRL_PGUP}, 0, -1},
                    {{'b', VELK_KEY_CTRL_PGDN}, 7, -1},
                    {{'B', VELK_KEY_PGUP}, 0, -1}}}),
    [](const auto &info) { return std::string(info.param.pName); });

TEST_F(NavTest, UpOnTheFirstAndDownOnTheLastKeepTheSearch)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(40), kW, kH);
    // Typed before the first Step, so the menu has handled these keys by the time that step runs.
    TypeText("Item 0");
    Step([&] {
        // Six characters matched, so the cursor is on column 5 of the text. If Up counted as a
        // move here, the search would be cleared and the cursor hidden.
        EXPECT_EQ(BiosCursor().uX, 28 + 5);
        Type({VELK_KEY_UP});
    });
    Step([&] {
        EXPECT_EQ(BiosCursor().uX, 28 + 5) << "Up on the first item does nothing";
        // F3 empties the text first; without it the new word would be added to Item 0 and dropped
        // letter by letter.
        Type({VELK_KEY_F3, VELK_KEY_CTRL_PGDN});
        TypeText("Item 39");
    });
    Step([&] {
        EXPECT_EQ(ReadView(m), (MenuView{24, 39, 39, kUp, kNone}));
        EXPECT_EQ(BiosCursor().uX, 28 + 6);
        Type({VELK_KEY_DOWN});
    });
    Step([&] {
        EXPECT_EQ(BiosCursor().uX, 28 + 6) << "Down on the last item does nothing";
        // Item 39 in the view 24-39 is on the last item row, 7 + 15 = 22.
        EXPECT_EQ(BiosCursor().uY, 22);
        Type({VELK_KEY_ESC});
    });
    Run([&] { m.Open(); });
}

TEST_F(NavTest, YesNoLettersPickTheAnswer)
{
    StartDesktop();
    TestMenu m({"No", "Yes"}, 12, 6, "End Chat");
    // A second letter that neither answer begins with is dropped.
    const std::vector<std::pair<std::vector<VELKKEY>, int>> moves = {
        {{'y'}, 1},
        {{'n'}, 1},
        {{VELK_KEY_F3, 'N'}, 0},
        {{'Y'}, 0},
        {{VELK_KEY_BACKSPACE, 'Y'}, 1}};
    for (std::size_t i = 0; i <= moves.size(); ++i) {
        Step([&, i] {
            if (i > 0) {
                EXPECT_EQ(ReadView(m).iCurrent, moves[i - 1].second) << "move " << i - 1;
            }
            if (i < moves.size())
                TypeAll(moves[i].first);
            else
                Type({VELK_KEY_ESC});
        });
    }
    Run([&] { m.Open(); });
}

// Items longer than 79 characters on a wide screen: the search text holds
// 79 characters, and further ones are dropped.
TEST_F(NavTest, SearchTextStopsAt79Characters)
{
    StartDesktop(ColourDisplay(25, 132));
    TestMenu m({std::string(100, 'b'), std::string(100, 'a')}, 110, 8);
    Step([&] { TypeText(std::string(85, 'a')); });
    Step([&] {
        EXPECT_EQ(ReadView(m).iCurrent, 1);
        EXPECT_EQ(BiosCursor().uX, m.iSX + 3 + 78);
        Type({VELK_KEY_BACKSPACE});
    });
    Step([&] {
        EXPECT_EQ(BiosCursor().uX, m.iSX + 3 + 77) << "78 characters left";
        Type({VELK_KEY_ESC});
    });
    Run([&] { m.Open(); });
}

// ---------------------------------------------------------------------------
// Marking.

TEST_F(NavTest, F5TogglesTheMarkAndTheBarShowsIt)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(40), kW, kH);
    // Without this flag the menu ignores F5 and F7, so the marking tests have to set it.
    m.menu.fFlags = VELKMENU_MARK;
    std::vector<PCCell> unmarked;
    // The bar leaves each row it visited recoloured across its width; the
    // comparison starts after one visit.
    Type({VELK_KEY_DOWN, VELK_KEY_UP});
    Step([&] {
        // Taken with the bar on item 0. The final comparison is valid only because the bar is
        // brought back to the same item.
        unmarked = Screen();
        TypeText("Item 0");
        // Down ends the search and puts the bar on item 1, screen row 8, which F5 then marks.
        Type({VELK_KEY_DOWN, VELK_KEY_F5});
    });
    Step([&] {
        EXPECT_EQ(m.Items()[1].bTagged, 1);
        // 28 to 53 is the full width of an item row. 0xF1 is the bar's usual 0x71 with the top bit
        // set.
        for (int x = 28; x <= 53; ++x)
            EXPECT_EQ(At(x, 8).uAttr, 0xF1) << "the marked look of the bar at " << x;
        Type({VELK_KEY_UP});
    });
    Step([&] {
        // With the bar gone, the mark shows as 0x1E where an unmarked item has 0x1F.
        EXPECT_EQ(At(28, 8), Cell('I', 0x1E)) << "a marked item in the selection colour";
        EXPECT_EQ(At(40, 8), Cell(' ', 0x1E)) << "the whole row";
        // Back to item 1 to toggle the mark off, then up again so that the bar is where it was for
        // the snapshot.
        Type({VELK_KEY_DOWN, VELK_KEY_F5, VELK_KEY_UP});
    });
    Step([&] {
        EXPECT_EQ(m.Items()[1].bTagged, 0);
        EXPECT_EQ(Screen(), unmarked) << "F5 twice leaves the item as it was";
        Type({VELK_KEY_ESC});
    });
    Run([&] { m.Open(); });
}

TEST_F(NavTest, F5KeepsTheSearch)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(40), kW, kH);
    m.menu.fFlags = VELKMENU_MARK;
    TypeText("Item 1");
    // F5 marks item 10 and F7 clears it again; neither may end the search, although F7 redraws the
    // item area.
    Type({VELK_KEY_F5, VELK_KEY_F7});
    Step([&] {
        EXPECT_EQ(BiosCursor().uX, 28 + 5);
        // Item 1 first matches Item 10, which is on row 17 while the view starts at item 0.
        EXPECT_EQ(BiosCursor().uY, 7 + 10);
        // Tells a kept search from a lost one: added to Item 1 it finds Item 15, while a lone 5
        // begins no item and the bar would stay on 10.
        TypeText("5");
    });
    Step([&] {
        EXPECT_EQ(ReadView(m).iCurrent, 15) << "the search went on from Item 1";
        Type({VELK_KEY_ESC});
    });
    Run([&] { m.Open(); });
}

TEST_F(NavTest, F7UnmarksItemsOutOfViewToo)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(40), kW, kH);
    m.menu.fFlags = VELKMENU_MARK;
    // Marks items 0 and 1, pages to the view 16-31 and marks 31, so two marked items are out of
    // view when F7 comes.
    Type({VELK_KEY_F5, VELK_KEY_DOWN, VELK_KEY_F5, VELK_KEY_PGDN, VELK_KEY_F5});
    Step([&] {
        EXPECT_EQ(m.Items()[0].bTagged, 1);
        EXPECT_EQ(m.Items()[31].bTagged, 1);
        Type({VELK_KEY_F7});
    });
    Step([&] {
        for (const tagMenuItem &item : m.Items())
            EXPECT_EQ(item.bTagged, 0);
        // F7 keeps both the view and the bar in place.
        EXPECT_EQ(ReadView(m), (MenuView{16, 31, 31, kUp, kDown}));
        EXPECT_EQ(At(28, 22).uAttr, 0x71) << "the bar, unmarked";
        Type({VELK_KEY_CTRL_PGUP});
    });
    Step([&] {
        // Item 1 is looked at rather than item 0, because after the jump to the top the bar covers
        // item 0 and hides its normal colour.
        EXPECT_EQ(At(28, 8), Cell('I', 0x1F)) << "item 1 drawn unmarked";
        Type({VELK_KEY_ESC});
    });
    Run([&] { m.Open(); });
}

TEST_F(NavTest, WithoutMarkingF5AndF7AreIgnored)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(10), kW, kH);
    std::vector<PCCell> shown;
    Step([&] {
        // Taken with the menu already open, so the comparison covers the frame, the items and the
        // desktop around them.
        shown = Screen();
        Type({VELK_KEY_F5, VELK_KEY_F7});
    });
    Step([&] {
        EXPECT_EQ(Screen(), shown);
        for (const tagMenuItem &item : m.Items())
            EXPECT_EQ(item.bTagged, 0);
        Type({VELK_KEY_ESC});
    });
    Run([&] { m.Open(); });
}

// ---------------------------------------------------------------------------
// Which cells a move may touch. Every character of the menu is overwritten
// with a marker first: a row that is drawn again loses its markers.

void PoisonCharacters(const TestMenu &m)
{
    // A cell is two bytes, character then colour, and only the character is overwritten. Each row
    // gets its own letter, a to t in a 20-row box, so a row that was moved can be told from one
    // left in place. The factor 80 ties this to an 80-column screen.
    for (int y = m.iSY; y <= m.iDY; ++y)
        for (int x = m.iSX; x <= m.iDX; ++x)
            lpScnOrigin[2 * (y * 80 + x)] = static_cast<uint8_t>('a' + (y - m.iSY));
}

TEST_F(NavTest, MovingWithinTheViewOnlyRecoloursTheTwoRows)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(40), kW, kH);
    std::vector<PCCell> before;
    Step([&] {
        PoisonCharacters(m);
        before = Screen();
        Type({VELK_KEY_DOWN});
    });
    Step([&] {
        const std::vector<PCCell> after = Screen();
        for (int y = 0; y < 25; ++y) {
            for (int x = 0; x < 80; ++x) {
                const std::size_t i = static_cast<std::size_t>(y * 80 + x);
                const bool bBar = x >= 28 && x <= 53 && (y == 7 || y == 8);
                if (!bBar) {
                    EXPECT_EQ(after[i], before[i]) << x << "," << y;
                    continue;
                }
                EXPECT_EQ(after[i].uChar, before[i].uChar)
                    << "characters stay at " << x << "," << y;
                EXPECT_EQ(after[i].uAttr, y == 8 ? 0x71 : 0x1F) << x << "," << y;
            }
        }
        Type({VELK_KEY_ESC});
    });
    Run([&] { m.Open(); });
}

TEST_F(NavTest, ScrollingMovesTheRowsAndDrawsOnlyTheNewOne)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(40), kW, kH);
    m.menu.iCurrent = 15;
    std::vector<PCCell> before;
    Step([&] {
        PoisonCharacters(m);
        before = Screen();
        Type({VELK_KEY_DOWN});
    });
    Step([&] {
        const std::vector<PCCell> after = Screen();
        auto cell = [](const std::vector<PCCell> &v, int x, int y) {
            return v[static_cast<std::size_t>(y * 80 + x)];
        };
        for (int y = 0; y < 25; ++y) {
            for (int x = 0; x < 80; ++x) {
                const bool bArea = x >= 28 && x <= 53 && y >= 7 && y <= 22;
                if (x == 26 && y == 7)
                    continue;  // the top mark, now shown
                if (!bArea) {
                    EXPECT_EQ(cell(after, x, y), cell(before, x, y)) << x << "," << y;
                } else if (y < 21) {
                    EXPECT_EQ(cell(after, x, y), cell(before, x, y + 1))
                        << "moved up at " << x << "," << y;
                } else if (y == 21) {
                    // The old bar row moved up, unlit first.
                    EXPECT_EQ(cell(after, x, y).uChar, cell(before, x, y + 1).uChar);
                    EXPECT_EQ(cell(after, x, y).uAttr, 0x1F) << x;
                }
            }
        }
        EXPECT_EQ(m.ShownText(22), "Item 16");
        EXPECT_EQ(At(53, 22), Cell(0, 0x71)) << "the new row, lit; the rest stays blank";
        EXPECT_EQ(At(26, 7), Cell(0x1E, 0x1F));
        Type({VELK_KEY_ESC});
    });
    Run([&] { m.Open(); });
}

// Paging, the jumps to either end, F7 and a search landing outside the view
// clear and redraw the item area; none of them draws the frame again.
struct AreaCase {
    const char *pName;
    int iOpenAt;
    VELKFLAGS fFlags;
    std::vector<VELKKEY> keys;
    // View start and bar wanted after the keys. The last item shown is not stored: with 40 items
    // the 16 rows are always full, so it is iFirst + 15.
    int iFirst, iCurrent;
};

class NavAreaTest : public NavTest, public ::testing::WithParamInterface<AreaCase> {};

TEST_P(NavAreaTest, RedrawsTheItemAreaButNotTheFrame)
{
    const AreaCase &c = GetParam();
    StartDesktop();
    TestMenu m(TestMenu::Numbered(40), kW, kH);
    m.menu.iCurrent = static_cast<VELKNUM>(c.iOpenAt);
    m.menu.fFlags = c.fFlags;
    std::vector<PCCell> before;
    Step([&] {
        PoisonCharacters(m);
        before = Screen();
        TypeAll(c.keys);
    });
    Step([&] {
        const std::vector<PCCell> after = Screen();
        for (int y = m.iSY; y <= m.iDY; ++y) {
            for (int x = m.iSX; x <= m.iDX; ++x) {
                const std::size_t i = static_cast<std::size_t>(y * 80 + x);
                const bool bArea = x >= 28 && x <= 53 && y >= 7 && y <= 22;
                // The two mark cells are left out because a changed view may switch either mark on
                // or off.
                const bool bMark = x == 26 && (y == 7 || y == 22);
                if (!bArea && !bMark) {
                    EXPECT_EQ(after[i], before[i]) << "frame at " << x << "," << y;
                }
            }
        }
        const MenuView v = ReadView(m);
        EXPECT_EQ(v.iFirst, c.iFirst);
        EXPECT_EQ(v.iLast, c.iFirst + 15);
        EXPECT_EQ(v.iCurrent, c.iCurrent);
        Type({VELK_KEY_ESC});
    });
    Run([&] { m.Open(); });
}

// Opened at item 30 the view is 24-39, so Page Up starts at 24 - 16 = 8. Opened at 20 it starts at
// 20, and F7 leaves it there. The search for Item 3 finds item 30 and shows its whole page, 16-31.
INSTANTIATE_TEST_SUITE_P(
    Keys, NavAreaTest,
    ::testing::Values(AreaCase{"PageDown", 0, 0, {VELK_KEY_PGDN}, 16, 31},
                      AreaCase{"PageUp", 30, 0, {VELK_KEY_PGUP}, 8, 8},
                      AreaCase{"First", 30, 0, {VELK_KEY_CTRL_PGUP}, 0, 0},
                      AreaCase{"Last", 0, 0, {VELK_KEY_CTRL_PGDN}, 24, 39},
                      AreaCase{"ClearMarks", 20, VELKMENU_MARK, {VELK_KEY_F5, VELK_KEY_F7}, 20, 20},
                      AreaCase{"SearchElsewhere", 0, 0, {'I', 't', 'e', 'm', ' ', '3'}, 16, 30}),
    [](const auto &info) { return std::string(info.param.pName); });

// A site's directory is one menu: 70,000 items, past what 16 bits count
// either way. The last page, a page back, a search deep in the list, and
// Enter give the items' own numbers, to the caller and to a callback.
TEST_F(NavTest, AListPastSixteenBitsIsWalkedSearchedAndChosen)
{
    StartDesktop();
    constexpr int kItems = 70000;
    TestMenu m(TestMenu::Numbered(kItems), kW, kH);
    ASSERT_EQ(m.menu.iNumItems, kItems);
    const std::string sSearch = "Item 69000";
    Step([&] {
        EXPECT_EQ(ReadView(m), (MenuView{0, 15, 0, kNone, kDown}));
        Type({VELK_KEY_CTRL_PGDN});
    });
    Step([&] {
        EXPECT_EQ(ReadView(m), (MenuView{69984, 69999, 69999, kUp, kNone}));
        Type({VELK_KEY_PGUP});
    });
    Step([&] {
        EXPECT_EQ(ReadView(m), (MenuView{69968, 69983, 69968, kUp, kDown}));
        TypeAll(std::vector<VELKKEY>(sSearch.begin(), sSearch.end()));
    });
    Step([&] {
        // The page of 16 that holds item 69000 starts at 68992.
        EXPECT_EQ(ReadView(m), (MenuView{68992, 69007, 69000, kUp, kDown}));
        Type({VELK_KEY_ENTER});
    });
    VELKINDEX iResult = -1;
    Run([&] { iResult = m.Open(); });
    EXPECT_EQ(iResult, 69001);

    m.menu.fnMenuProc = RecordingMenuProc;
    m.menu.iCurrent = 40000;
    MenuProcScript &proc = MenuProcScript::Get();
    proc.Reset(&m);
    Step([] { Type({VELK_KEY_DOWN, VELK_KEY_ENTER}); });
    Step([] { Type({VELK_KEY_ESC}); });
    Run([&] { m.Open(); });
    ASSERT_EQ(proc.calls.size(), 1u);
    EXPECT_EQ(proc.calls[0].wMsg, VELKMSG_SELECT);
    EXPECT_EQ(proc.calls[0].wSelected, 40002);
}

}  // namespace
