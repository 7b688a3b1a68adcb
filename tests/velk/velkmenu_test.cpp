// The popup menu engine on the headless display: the frame's exact cells in
// both looks, where the view is placed at opening and after a restart, the
// action keys with and without a callback, time-outs, empty lists, nesting
// and the help section.
#include <string>
#include <vector>

#include "velkdialog.h"

namespace {

// The callback script is one object shared by the tests, so it is reset with no menu before each
// test. A test that installs the callback resets it again with its own menu. Many replies capture
// locals of the test by reference, so none may be called once its test has ended.
class MenuTest : public DialogTest {
protected:
    void SetUp() override
    {
        DialogTest::SetUp();
        MenuProcScript::Get().Reset(nullptr);
    }
};

// A 30 x 20 frame on 80 x 25 below the title bar: columns 25 to 54, rows 4
// to 23, 16 item rows (7 to 22), text from column 28.
constexpr int kW = 30;
// Four rows of the height are not item rows: the two borders, the title row and the row below it,
// so 20 leaves 16. A test that changes either size must also change the literal columns and rows
// it expects.
constexpr int kH = 20;

// ---------------------------------------------------------------------------
// The frame's cells.

struct LookCase {
    // Becomes part of the generated test name.
    const char *pName;
    bool bColour;
    // Expected attributes: blank cells, the border and title while active, the border while the
    // callback runs, item text, the current item while the callback runs, and the bar.
    uint8_t uFill, uActive, uInactive, uNorm, uSel, uBar;
};

class MenuLookTest : public MenuTest, public ::testing::WithParamInterface<LookCase> {};

// Checks every cell of the title and item rows, so a change to the layout or to one colour shows
// up at its own coordinates.
TEST_P(MenuLookTest, ActiveMenuHasExactCells)
{
    const LookCase &c = GetParam();
    StartDesktop(c.bColour ? ColourDisplay() : MonoDisplay());
    // Taken before the menu exists, so the last check can show that closing puts back every
    // covered cell.
    const std::vector<PCCell> before = Screen();
    TestMenu m(TestMenu::Numbered(40), kW, kH, "Pick");
    ASSERT_EQ(m.iSX, 25);
    ASSERT_EQ(m.iSY, 4);

    // Steps are queued before Open is called, because Open does not return until a key has closed
    // the menu.
    Step([&] {
        ExpectBorder(25, 4, 54, 23, kDouble, c.uActive, true);
        // The title centred on column (54 - 25) / 2 + 25 + 1 = 40.
        std::string title(28, ' ');
        // Index 0 of the string is column 26, just inside the border. Four letters centred on
        // column 40 start at 40 - 4 / 2 = 38, so they go to index 12.
        title.replace(38 - 26, 4, "Pick");
        // The blanks beside the title have the fill colour; the letters share the colour of the
        // active border.
        for (int x = 26; x <= 53; ++x)
            EXPECT_EQ(At(x, 5), Cell(static_cast<uint8_t>(title[x - 26]),
                                     title[x - 26] == ' ' ? c.uFill : c.uActive))
                << x;
        for (int y = 7; y <= 22; ++y) {
            // Scroll marks: none above, items hidden below.
            EXPECT_EQ(At(26, y), y == 22 ? Cell(0x1F, c.uNorm) : Cell(' ', c.uFill)) << y;
            // The upright line stands on every item row, between the scroll mark column and the
            // text.
            EXPECT_EQ(At(27, y), Cell(0xB3, c.uNorm)) << y;
            char sz[8];
            std::snprintf(sz, sizeof sz, "Item %02d", y - 7);
            // "Item 00" is 7 characters long, and the padding takes it to the 26 columns from 28
            // to 53.
            const std::string text = std::string(sz) + std::string(26 - 7, ' ');
            for (int x = 28; x <= 53; ++x) {
                const auto uChar = static_cast<uint8_t>(text[x - 28]);
                // The bar covers the full text width, blanks included. On the other rows just the
                // 7 text cells, columns 28 to 34, have the text colour and the rest keep the fill.
                if (y == 7)
                    EXPECT_EQ(At(x, y), Cell(uChar, c.uBar)) << x << "," << y;
                else
                    EXPECT_EQ(At(x, y), Cell(uChar, x < 35 ? c.uNorm : c.uFill)) << x << "," << y;
            }
        }
        // Esc is typed after the checks, so the frame is still on the screen while they run.
        Type({VELK_KEY_ESC});
    });
    Run([&] { EXPECT_EQ(m.Open(), 0); });
    EXPECT_EQ(Screen(), before);
}

TEST_P(MenuLookTest, InactiveLookWhileTheCallbackHandlesEnter)
{
    const LookCase &c = GetParam();
    StartDesktop(c.bColour ? ColourDisplay() : MonoDisplay());
    // Height 9 leaves 9 - 4 = 5 item rows, so all five items are in view.
    TestMenu m(TestMenu::Numbered(5), 20, 9, "Look");
    m.menu.fnMenuProc = RecordingMenuProc;
    m.menu.iCurrent = 2;
    MenuProcScript &proc = MenuProcScript::Get();
    proc.Reset(&m);
    std::vector<PCCell> during;
    // The inactive look lasts only as long as the callback runs, so the screen has to be copied
    // from inside it.
    proc.fnReply = [&](int16_t wMsg, int16_t, void *) -> int16_t {
        if (wMsg == VELKMSG_SELECT)
            during = Screen();
        return 0;
    };

    Step([] { Type({VELK_KEY_ENTER}); });
    // This step runs once the callback has returned and the menu waits for a key again, so it can
    // compare the copy with the screen now shown.
    Step([&] {
        // The copy stays empty if no select message came, and it is indexed below.
        ASSERT_FALSE(during.empty());
        // Border and title in the normal colour, no bar, the current item in
        // the selection colour.
        EXPECT_EQ(during[static_cast<std::size_t>(m.iSY * 80 + m.iSX)], Cell(0xC9, c.uInactive));
        for (int i = 0; i < 5; ++i) {
            const int y = m.iSY + 3 + i;
            // A cell's index is row * 80 + column. The items start three rows below the top border
            // and their text three columns right of the left one; the last text column is the one
            // before the right border.
            const PCCell text = during[static_cast<std::size_t>(y * 80 + m.iSX + 3)];
            const PCCell blank = during[static_cast<std::size_t>(y * 80 + m.iDX - 1)];
            EXPECT_EQ(text.uAttr, i == 2 ? c.uSel : c.uNorm) << i;
            EXPECT_EQ(blank, Cell(' ', c.uFill)) << i;
        }
        // Drawn active again once the callback has returned 0.
        EXPECT_EQ(At(m.iSX, m.iSY), Cell(0xC9, c.uActive));
        // Item 2 is on row iSY + 3 + 2. Its last, blank column has the bar colour again, where it
        // had the plain fill during the callback.
        EXPECT_EQ(At(m.iDX - 1, m.iSY + 5).uAttr, c.uBar);
        Type({VELK_KEY_ESC});
    });
    Run([&] { EXPECT_EQ(m.Open(), 0); });
}

INSTANTIATE_TEST_SUITE_P(
    Looks, MenuLookTest,
    ::testing::Values(LookCase{"Colour", true, 0x10, 0x1E, 0x1F, 0x1F, 0x1E, 0x71},
                      LookCase{"Mono", false, 0x00, 0x0F, 0x07, 0x07, 0x0F, 0x70}),
    [](const auto &info) { return std::string(info.param.pName); });

TEST_F(MenuTest, InactiveLookWithMarkingShowsTheMarkedItemsInView)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(5), 20, 9, "Marks");
    m.menu.fFlags = VELKMENU_MARK;
    m.menu.fnMenuProc = RecordingMenuProc;
    MenuProcScript &proc = MenuProcScript::Get();
    proc.Reset(&m);
    std::vector<std::vector<uint8_t>> looks;  // text attribute of each row, per call
    // The attributes are read inside the callback, while the inactive look is on the screen.
    proc.fnReply = [&](int16_t, int16_t, void *) -> int16_t {
        std::vector<uint8_t> look;
        for (int i = 0; i < 5; ++i)
            look.push_back(At(m.iSX + 3, m.iSY + 3 + i).uAttr);
        looks.push_back(look);
        return 0;
    };
    // Nothing marked: the current item stands out. Items 1 and 3 marked,
    // current 4: only the marked ones do.
    Type({VELK_KEY_DOWN, VELK_KEY_ENTER, VELK_KEY_F5, VELK_KEY_DOWN, VELK_KEY_DOWN, VELK_KEY_F5,
          VELK_KEY_DOWN, VELK_KEY_ENTER, VELK_KEY_ESC});
    // Traced: Down and Enter call with item 1 current and nothing marked. F5 marks item 1 without
    // moving the bar, two Downs and F5 mark item 3, and a last Down makes item 4 current for the
    // second call.
    Run([&] { m.Open(); });
    ASSERT_EQ(looks.size(), 2u);
    EXPECT_EQ(looks[0], (std::vector<uint8_t>{0x1F, 0x1E, 0x1F, 0x1F, 0x1F}));
    EXPECT_EQ(looks[1], (std::vector<uint8_t>{0x1F, 0x1E, 0x1F, 0x1E, 0x1F}));
    ASSERT_EQ(proc.calls.size(), 2u);
    // Item numbers passed to the callback count from 1, so index 1 arrives as 2. With a marked
    // item in view the number is 0, and the callback has to find the marked items in the array
    // itself.
    EXPECT_EQ(proc.calls[0].wSelected, 2);
    EXPECT_EQ(proc.calls[1].wSelected, 0) << "marked items in view";
}

// ---------------------------------------------------------------------------
// Placing the view at opening.

struct PlaceCase {
    const char *pName;
    int iItems;
    // Index from 0, as put into the record before opening; it may lie outside the list.
    int iOpenAt;
    // First and last item in view, the current item, then the scroll marks above and below.
    MenuView view;
};

class MenuPlaceTest : public MenuTest, public ::testing::WithParamInterface<PlaceCase> {};

// Each case is checked twice: by the view on the screen, and by the result of Enter, which is the
// index of the current item plus 1.
TEST_P(MenuPlaceTest, OpeningItemPlacesTheView)
{
    const PlaceCase &c = GetParam();
    StartDesktop();
    TestMenu m(TestMenu::Numbered(c.iItems), kW, kH);
    m.menu.iCurrent = static_cast<VELKNUM>(c.iOpenAt);
    Step([&] {
        EXPECT_EQ(ReadView(m), c.view);
        Type({VELK_KEY_ENTER});
    });
    VELKNUM iResult = -1;
    Run([&] { iResult = m.Open(); });
    EXPECT_EQ(iResult, c.view.iCurrent + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Openings, MenuPlaceTest,
    ::testing::Values(PlaceCase{"Item5ShowsTheFirstPage", 40, 5, {0, 15, 5, kNone, kDown}},
                      PlaceCase{"Item20OnTheTopRow", 40, 20, {20, 35, 20, kUp, kDown}},
                      PlaceCase{"Item30ShowsTheLastFullPage", 40, 30, {24, 39, 30, kUp, kNone}},
                      PlaceCase{"Item50BecomesTheLast", 40, 50, {24, 39, 39, kUp, kNone}},
                      PlaceCase{
                          "Item15IsTheLastRowOfTheFirstPage", 40, 15, {0, 15, 15, kNone, kDown}},
                      PlaceCase{"Item16OnTheTopRow", 40, 16, {16, 31, 16, kUp, kDown}},
                      PlaceCase{"ShortListFromTheTop", 10, 7, {0, 9, 7, kNone, kNone}},
                      PlaceCase{"ShortListPastTheEnd", 10, 12, {0, 9, 9, kNone, kNone}},
                      // A negative opening item is the first one: the bar always stands on
                      // an item that exists.
                      PlaceCase{"NegativeOpensAtTheFirst", 40, -3, {0, 15, 0, kNone, kDown}}),
    [](const auto &info) { return std::string(info.param.pName); });

TEST_F(MenuTest, ItemRowsFollowTheFrameHeight)
{
    StartDesktop();
    // Height 6 gives 2 item rows and height 20 gives 16. With 40 items the list fills the view in
    // both cases, so the view's size equals the number of rows.
    for (int iHeight : {6, 20}) {
        TestMenu m(TestMenu::Numbered(40), kW, iHeight);
        Step([&] {
            const MenuView v = ReadView(m);
            EXPECT_EQ(v.iLast - v.iFirst + 1, iHeight - 4) << iHeight;
            Type({VELK_KEY_ESC});
        });
        Run([&] { m.Open(); });
    }
}

// ---------------------------------------------------------------------------
// Results without a callback.

struct ResultCase {
    const char *pName;
    // Index from 0, whereas the result counts from 1 so that 0 can mean Esc.
    int iOpenAt;
    std::vector<VELKKEY> keys;
    VELKNUM iResult;
};

class MenuResultTest : public MenuTest, public ::testing::WithParamInterface<ResultCase> {};

TEST_P(MenuResultTest, PlainMenuReturnsTheItemNumberOrZero)
{
    const ResultCase &c = GetParam();
    StartDesktop();
    const std::vector<PCCell> before = Screen();
    TestMenu m(TestMenu::Numbered(40), kW, kH);
    m.menu.iCurrent = static_cast<VELKNUM>(c.iOpenAt);
    TypeAll(c.keys);
    // No case expects -1, so a result that was never assigned cannot pass.
    VELKNUM iResult = -1;
    Run([&] { iResult = m.Open(); });
    EXPECT_EQ(iResult, c.iResult);
    EXPECT_EQ(Screen(), before);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, MenuResultTest,
    ::testing::Values(
        ResultCase{"EnterOnTheFirst", 0, {VELK_KEY_ENTER}, 1},
        ResultCase{"EnterAfterMoving", 0, {VELK_KEY_DOWN, VELK_KEY_DOWN, VELK_KEY_ENTER}, 3},
        ResultCase{"EnterOnTheLast", 0, {VELK_KEY_CTRL_PGDN, VELK_KEY_ENTER}, 40},
        ResultCase{"Escape", 10, {VELK_KEY_ESC}, 0},
        // Keys without a meaning in a menu are ignored.
        ResultCase{"IgnoredKeys",
                   4,
                   {0xFF47, 0xFF4F, 0x0009, 0xFF4B, 0xFF4D, 0xFF3C, 0x0001, VELK_KEY_INS,
                    VELK_KEY_DEL, VELK_KEY_F5, VELK_KEY_F7, VELK_KEY_ENTER},
                   5}),
    [](const auto &info) { return std::string(info.param.pName); });

// ---------------------------------------------------------------------------
// Callback messages.

struct CallCase {
    const char *pName;
    VELKFLAGS fFlags;
    std::vector<VELKKEY> keys;    // after the bar has been moved to item 3
    // The border attribute in each call tells whether the menu had its active or inactive look
    // when the message was sent.
    std::vector<MenuCall> calls;  // pItems 1: the item array, 0: null
};

class MenuCallbackTest : public MenuTest, public ::testing::WithParamInterface<CallCase> {};

// Border attributes on the colour display. The escape question is asked with the menu still in its
// active look, while select, insert and delete come in the inactive look.
constexpr uint8_t kActive = 0x1E;
constexpr uint8_t kInactive = 0x1F;

TEST_P(MenuCallbackTest, EachKeySendsItsMessage)
{
    const CallCase &c = GetParam();
    StartDesktop();
    const std::vector<PCCell> before = Screen();
    TestMenu m(TestMenu::Numbered(8), kW, kH);
    m.menu.fFlags = c.fFlags;
    m.menu.fnMenuProc = RecordingMenuProc;
    m.menu.tTimeOut = 5;
    MenuProcScript &proc = MenuProcScript::Get();
    proc.Reset(&m);
    // Every message gets 0 (no restart, stay open) except Esc, which closes.
    proc.fnReply = [](int16_t wMsg, int16_t, void *) -> int16_t { return wMsg == VELKMSG_ESCAPE; };

    std::vector<VELKKEY> keys{VELK_KEY_DOWN, VELK_KEY_DOWN, VELK_KEY_DOWN};
    keys.insert(keys.end(), c.keys.begin(), c.keys.end());
    keys.push_back(VELK_KEY_ESC);
    TypeAll(keys);
    VELKNUM iResult = -1;
    Run([&] { iResult = m.Open(); });

    EXPECT_EQ(iResult, 0) << "a menu with a callback returns only 0";
    EXPECT_EQ(Screen(), before);
    ASSERT_EQ(proc.calls.size(), c.calls.size());
    for (std::size_t i = 0; i < c.calls.size(); ++i) {
        EXPECT_EQ(proc.calls[i].wMsg, c.calls[i].wMsg) << i;
        EXPECT_EQ(proc.calls[i].wSelected, c.calls[i].wSelected) << i;
        EXPECT_EQ(proc.calls[i].pItems, c.calls[i].pItems != nullptr ? m.menu.pItems : nullptr)
            << i;
        EXPECT_EQ(proc.calls[i].uBorderAttr, c.calls[i].uBorderAttr) << i;
    }
}

// A marker that is compared with null and must not be dereferenced.
void *const kItems = reinterpret_cast<void *>(1);

INSTANTIATE_TEST_SUITE_P(
    Messages, MenuCallbackTest,
    ::testing::Values(
        CallCase{"EnterSelects", 0, {VELK_KEY_ENTER}, {{VELKMSG_SELECT, 4, kItems, kInactive}}},
        CallCase{"EscapeClosesAtOnceWithoutTheFlag", 0, {}, {}},
        CallCase{
            "EscapeAsksWithTheFlag", VELKMENU_ESCAPE, {}, {{VELKMSG_ESCAPE, 0, nullptr, kActive}}},
        CallCase{"InsertWithTheFlag",
                 VELKMENU_INSERT,
                 {VELK_KEY_INS},
                 {{VELKMSG_INSERT, 4, kItems, kInactive}}},
        CallCase{"InsertIgnoredWithoutTheFlag", 0, {VELK_KEY_INS}, {}},
        CallCase{"DeleteWithTheFlag",
                 VELKMENU_DELETE,
                 {VELK_KEY_DEL},
                 {{VELKMSG_DELETE, 4, kItems, kInactive}}},
        CallCase{"DeleteIgnoredWithoutTheFlag", 0, {VELK_KEY_DEL}, {}},
        CallCase{"AllTogether",
                 VELKMENU_ESCAPE | VELKMENU_INSERT | VELKMENU_DELETE,
                 {VELK_KEY_ENTER, VELK_KEY_INS, VELK_KEY_UP, VELK_KEY_DEL},
                 {{VELKMSG_SELECT, 4, kItems, kInactive},
                  {VELKMSG_INSERT, 4, kItems, kInactive},
                  {VELKMSG_DELETE, 3, kItems, kInactive},
                  {VELKMSG_ESCAPE, 0, nullptr, kActive}}}),
    [](const auto &info) { return std::string(info.param.pName); });

TEST_F(MenuTest, EscapeStaysOpenWhileTheCallbackSaysNo)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(8), kW, kH);
    m.menu.fFlags = VELKMENU_ESCAPE;
    m.menu.fnMenuProc = RecordingMenuProc;
    MenuProcScript &proc = MenuProcScript::Get();
    proc.Reset(&m);
    int iAsked = 0;
    // Gives 0 for the first two questions and 1 for the third, which lets the menu close.
    proc.fnReply = [&](int16_t, int16_t, void *) -> int16_t { return ++iAsked == 3; };
    std::vector<PCCell> shown;
    Step([&] {
        shown = Screen();
        // Both Escs are refused, and the next step compares the screen after them with this copy.
        Type({VELK_KEY_ESC, VELK_KEY_ESC});
    });
    Step([&] {
        EXPECT_EQ(Screen(), shown) << "nothing is redrawn";
        Type({VELK_KEY_ESC});
    });
    Run([&] { EXPECT_EQ(m.Open(), 0); });
    EXPECT_EQ(iAsked, 3);
}

// ---------------------------------------------------------------------------
// Restarts.

TEST_F(MenuTest, RestartKeepsTheViewAndClearsTheMarks)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(40), kW, kH);
    m.menu.fFlags = VELKMENU_MARK;
    m.menu.fnMenuProc = RecordingMenuProc;
    MenuProcScript &proc = MenuProcScript::Get();
    proc.Reset(&m);
    // A non-zero reply to select asks for a restart; the menu stays open.
    proc.fnReply = [](int16_t wMsg, int16_t, void *) -> int16_t { return wMsg == VELKMSG_SELECT; };

    // View 1..16, current 16, items 15 and 16 marked.
    Type({VELK_KEY_CTRL_PGUP});
    for (int i = 0; i < 15; ++i)
        Type({VELK_KEY_DOWN});
    // Fifteen Downs reach index 15, the last row of the view 0 to 15. F5 marks it, the next Down
    // scrolls by one row to 1 to 16, and the second F5 marks index 16.
    Type({VELK_KEY_F5, VELK_KEY_DOWN, VELK_KEY_F5});
    Step([&] {
        EXPECT_EQ(ReadView(m), (MenuView{1, 16, 16, kUp, kDown}));
        EXPECT_EQ(m.Items()[15].bTagged, 1);
        EXPECT_EQ(m.Items()[16].bTagged, 1);
        Type({VELK_KEY_ENTER});
    });
    // Runs after the restart. The view 1 to 16 is not one that opening at item 16 would give,
    // which is 16 to 31, so it shows that the old view was kept.
    Step([&] {
        EXPECT_EQ(ReadView(m), (MenuView{1, 16, 16, kUp, kDown}));
        for (const tagMenuItem &item : m.Items())
            EXPECT_EQ(item.bTagged, 0);
        // With item 1 on the first row, item 15 is 14 rows further down. It is not the current
        // item, so without its mark it has the normal text colour.
        EXPECT_EQ(At(m.iSX + 3, m.iSY + 3 + 14).uAttr, 0x1F) << "drawn unmarked";
        Type({VELK_KEY_ESC});
    });
    Run([&] { m.Open(); });
    ASSERT_EQ(proc.calls.size(), 1u);
    EXPECT_EQ(proc.calls[0].wSelected, 0) << "marked items were in view";
}

TEST_F(MenuTest, DeletingTheCurrentLastItemMakesTheNewLastCurrent)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(40), kW, kH);
    m.menu.iCurrent = 39;
    m.menu.fFlags = VELKMENU_DELETE;
    m.menu.fnMenuProc = RecordingMenuProc;
    MenuProcScript &proc = MenuProcScript::Get();
    proc.Reset(&m);
    // The deleted item is the last one, so its number from 1 equals the count before the callback
    // lowers it. The reply 1 makes the menu restart with the shorter list.
    proc.fnReply = [&](int16_t wMsg, int16_t wSelected, void *) -> int16_t {
        if (wMsg != VELKMSG_DELETE)
            return 0;
        EXPECT_EQ(wSelected, m.menu.iNumItems);
        --m.menu.iNumItems;  // iCurrent of the record left alone
        return 1;
    };
    Step([&] {
        EXPECT_EQ(ReadView(m), (MenuView{24, 39, 39, kUp, kNone}));
        Type({VELK_KEY_DEL});
    });
    Step([&] {
        // Index 39 no longer exists among 39 items, so the bar moves to 38 and the view becomes 39
        // - 16 = 23 to 38. The page stays full instead of ending in an empty row.
        EXPECT_EQ(ReadView(m), (MenuView{23, 38, 38, kUp, kNone}));
        Type({VELK_KEY_DEL});
    });
    Step([&] {
        EXPECT_EQ(ReadView(m), (MenuView{22, 37, 37, kUp, kNone}));
        Type({VELK_KEY_ESC});
    });
    Run([&] { m.Open(); });
    EXPECT_EQ(proc.calls.size(), 2u);
}

TEST_F(MenuTest, NewCurrentTakesEffectOnlyWhenItDiffersFromTheLastTaken)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(40), kW, kH);
    m.menu.fnMenuProc = RecordingMenuProc;
    MenuProcScript &proc = MenuProcScript::Get();
    proc.Reset(&m);
    int iCall = 0;
    // A restart compares the record's iCurrent with the value last taken, not with where the bar
    // stands. The first Enter leaves 0, as at opening, so the bar stays on index 2. The second
    // sets 20, which is new and is placed as at opening, on the top row.
    proc.fnReply = [&](int16_t wMsg, int16_t, void *) -> int16_t {
        if (wMsg != VELKMSG_SELECT)
            return 0;
        // First the value the engine took at opening, then a new one.
        m.menu.iCurrent = ++iCall == 1 ? 0 : 20;
        return 1;
    };
    Type({VELK_KEY_DOWN, VELK_KEY_DOWN, VELK_KEY_ENTER});
    Step([&] {
        EXPECT_EQ(ReadView(m), (MenuView{0, 15, 2, kNone, kDown}));
        Type({VELK_KEY_ENTER});
    });
    Step([&] {
        EXPECT_EQ(ReadView(m), (MenuView{20, 35, 20, kUp, kDown}));
        Type({VELK_KEY_ESC});
    });
    Run([&] { m.Open(); });
}

TEST_F(MenuTest, CallbackThatFillsAnEmptyListGetsTheBarOnTheFirstItem)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(12), kW, kH);
    // The array already holds 12 items and just the count is zero, so the callback can fill the
    // list by raising the count.
    m.menu.iNumItems = 0;
    m.menu.fFlags = VELKMENU_INSERT;
    m.menu.fnMenuProc = RecordingMenuProc;
    MenuProcScript &proc = MenuProcScript::Get();
    proc.Reset(&m);
    proc.fnReply = [&](int16_t wMsg, int16_t, void *) -> int16_t {
        if (wMsg != VELKMSG_INSERT)
            return 0;
        m.menu.iNumItems = 12;
        return 1;
    };
    Type({VELK_KEY_INS});
    Step([&] {
        // Twelve items fit into 16 rows, so the view ends at index 11 and no scroll mark is shown.
        EXPECT_EQ(ReadView(m), (MenuView{0, 11, 0, kNone, kNone}));
        Type({VELK_KEY_ENTER, VELK_KEY_ESC});
    });
    Run([&] { m.Open(); });
    ASSERT_EQ(proc.calls.size(), 2u);
    EXPECT_EQ(proc.calls[0].wMsg, VELKMSG_INSERT);
    EXPECT_EQ(proc.calls[0].wSelected, 0) << "Ins on an empty list";
    EXPECT_EQ(proc.calls[1].wMsg, VELKMSG_SELECT);
    EXPECT_EQ(proc.calls[1].wSelected, 1);
}

// ---------------------------------------------------------------------------
// Empty lists.

TEST_F(MenuTest, EmptyListShowsAnEmptyFrameAndIgnoresAllButEscAndIns)
{
    for (bool bNullItems : {true, false}) {
        StartDesktop();
        const std::vector<PCCell> before = Screen();
        TestMenu m(TestMenu::Numbered(3), kW, kH, "Nobody");
        m.menu.iNumItems = 0;
        if (bNullItems)
            m.menu.pItems = nullptr;
        m.menu.fFlags = VELKMENU_MARK | VELKMENU_INSERT | VELKMENU_DELETE;
        m.menu.fnMenuProc = RecordingMenuProc;
        MenuProcScript &proc = MenuProcScript::Get();
        proc.Reset(&m);
        std::vector<PCCell> shown;
        Step([&] {
            shown = Screen();
            ExpectBorder(25, 4, 54, 23, kDouble, 0x1E, true);
            EXPECT_EQ(TextAt(37, 5, 6), "Nobody");
            for (int y = 7; y <= 22; ++y) {
                EXPECT_EQ(At(26, y), Cell(' ', 0x10)) << "no scroll mark on row " << y;
                EXPECT_EQ(m.ShownText(y), "");
                EXPECT_EQ(At(40, y).uAttr, 0x10) << "no bar on row " << y;
            }
            Type({VELK_KEY_ENTER, VELK_KEY_DEL, VELK_KEY_UP, VELK_KEY_DOWN, VELK_KEY_PGUP,
                  VELK_KEY_PGDN, VELK_KEY_CTRL_PGUP, VELK_KEY_CTRL_PGDN, VELK_KEY_F5, VELK_KEY_F7,
                  VELK_KEY_F3, 'a', VELK_KEY_BACKSPACE});
        });
        Step([&] {
            EXPECT_EQ(Screen(), shown);
            EXPECT_TRUE(proc.calls.empty());
            Type({VELK_KEY_INS});
        });
        Step([&] {
            ASSERT_EQ(proc.calls.size(), 1u);
            EXPECT_EQ(proc.calls[0].wMsg, VELKMSG_INSERT);
            EXPECT_EQ(proc.calls[0].wSelected, 0);
            Type({VELK_KEY_ESC});
        });
        Run([&] { EXPECT_EQ(m.Open(), 0); });
        EXPECT_EQ(Screen(), before);
    }
}

// ---------------------------------------------------------------------------
// Time-outs. The idle hook moves the clock on, so each timed wait runs out.

TEST_F(MenuTest, TimeOutWithoutCallbackChangesNothing)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(40), kW, kH);
    m.menu.fFlags = VELKMENU_TIMED;
    m.menu.tTimeOut = 3;
    m.menu.iCurrent = 4;
    std::vector<PCCell> shown;
    int32_t tNow = 1000;
    PCHeadlessSetClock(tNow);
    Step([&] { shown = Screen(); });
    // Each step moves the clock on by 5 seconds against a time-out of 3, so ten waits run out one
    // after another.
    for (int i = 0; i < 10; ++i)
        Step([&] { PCHeadlessSetClock(tNow += 5); });
    Step([&] {
        EXPECT_EQ(Screen(), shown);
        Type({VELK_KEY_ENTER});
    });
    VELKNUM iResult = -1;
    Run([&] { iResult = m.Open(); });
    // The bar is still on index 4 after the time-outs, and the result counts from 1.
    EXPECT_EQ(iResult, 5);
}

// A negative time-out still lets keys in: the wait is the rest of the second.
TEST_F(MenuTest, NegativeTimeOutStillReadsKeys)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(10), kW, kH);
    m.menu.fFlags = VELKMENU_TIMED;
    m.menu.tTimeOut = -5;
    m.menu.fnMenuProc = RecordingMenuProc;
    MenuProcScript &proc = MenuProcScript::Get();
    proc.Reset(&m);
    int32_t tNow = 700;
    PCHeadlessSetClock(tNow);
    // One second is enough to end the wait, although the time-out is below zero.
    Step([&] { PCHeadlessSetClock(tNow += 1); });
    Step([&] {
        ASSERT_EQ(proc.calls.size(), 1u) << "one wait ran out, after its second";
        Type({VELK_KEY_DOWN, VELK_KEY_ESC});
    });
    Run([&] { EXPECT_EQ(m.Open(), 0); });
    // Neither Down nor Esc adds a call: the keys were read before another wait ran out, and Esc is
    // not reported without its flag.
    EXPECT_EQ(proc.calls.size(), 1u);
}

TEST_F(MenuTest, TimeOutWithCallbackRefreshesOnlyTheItemRows)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(40), kW, kH);
    m.menu.fFlags = VELKMENU_TIMED;
    m.menu.tTimeOut = 2;
    m.menu.fnMenuProc = RecordingMenuProc;
    MenuProcScript &proc = MenuProcScript::Get();
    proc.Reset(&m);
    int32_t tNow = 5000;
    PCHeadlessSetClock(tNow);
    // The callback renames item 1 and wants no restart: the refresh shows it.
    proc.fnReply = [&](int16_t wMsg, int16_t, void *) -> int16_t {
        if (wMsg == VELKMSG_TIMEOUT)
            m.Items()[1].pItem = "Renamed";
        return 0;
    };
    Step([&] {
        // Poison the title row and a blank item cell: only the second may be
        // redrawn by the refresh.
        lpScnOrigin[2 * (5 * 80 + 27)] = 'T';
        lpScnOrigin[2 * (9 * 80 + 50)] = 'Z';
        Type({VELK_KEY_DOWN});
    });
    Step([&] {
        EXPECT_TRUE(proc.calls.empty());
        // Three seconds pass against a time-out of 2, so this wait runs out.
        PCHeadlessSetClock(tNow += 3);
    });
    Step([&] {
        ASSERT_EQ(proc.calls.size(), 1u);
        EXPECT_EQ(proc.calls[0].wMsg, VELKMSG_TIMEOUT);
        EXPECT_EQ(proc.calls[0].wSelected, 2);
        // A time-out is reported in the active look, unlike select, insert and delete.
        EXPECT_EQ(proc.calls[0].uBorderAttr, kActive);
        EXPECT_EQ(At(27, 5).uChar, 'T') << "the frame is not redrawn";
        // The refresh leaves character 0 in blank item cells, whereas the first drawing puts
        // spaces there. Comparing whole screens before and after a refresh would therefore fail.
        EXPECT_EQ(At(50, 9).uChar, 0) << "the item rows are cleared and redrawn";
        EXPECT_EQ(m.ShownText(8), "Renamed");
        EXPECT_EQ(At(m.iDX - 1, 8).uAttr, 0x71) << "the current row is lit again";
        EXPECT_EQ(At(26, 22), Cell(0x1F, 0x1F)) << "scroll marks stay";
        PCHeadlessSetClock(tNow += 3);
    });
    Step([&] {
        EXPECT_EQ(proc.calls.size(), 2u) << "one call per wait that ran out";
        Type({VELK_KEY_ESC});
    });
    Run([&] { EXPECT_EQ(m.Open(), 0); });
}

TEST_F(MenuTest, TimeOutClearsTheSearchAndMayRestart)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(40), kW, kH);
    m.menu.fFlags = VELKMENU_TIMED;
    m.menu.tTimeOut = 1;
    m.menu.fnMenuProc = RecordingMenuProc;
    MenuProcScript &proc = MenuProcScript::Get();
    proc.Reset(&m);
    proc.fnReply = [&](int16_t wMsg, int16_t, void *) -> int16_t {
        if (wMsg != VELKMSG_TIMEOUT)
            return 0;
        // Differs from the value taken at opening, so the restart asked for below moves the bar.
        m.menu.iCurrent = 30;
        return 1;
    };
    int32_t tNow = 100;
    PCHeadlessSetClock(tNow);
    TypeText("Item 1");
    Step([&] {
        // "Item 1" is the start of "Item 10" and of no earlier text, since the numbers have two
        // digits. The bar goes to index 10, which is on the first page.
        EXPECT_EQ(ReadView(m), (MenuView{0, 15, 10, kNone, kDown}));
        // The text starts at column 28 and six characters are typed, so the cursor stands on the
        // last of them, column 33.
        EXPECT_EQ(BiosCursor().uX, 28 + 5);
        PCHeadlessSetClock(tNow += 2);
    });
    Step([&] {
        // Placed as at opening: item 30 is too near the end for the top row, so the last full
        // page, 24 to 39, is shown.
        EXPECT_EQ(ReadView(m), (MenuView{24, 39, 30, kUp, kNone}));
        EXPECT_EQ(BiosCursor().uX, 0) << "the search was cleared";
        EXPECT_EQ(BiosCursor().uY, 0);
        Type({VELK_KEY_ESC});
    });
    Run([&] { m.Open(); });
}

// ---------------------------------------------------------------------------
// Marks and the marked-in-view test.

TEST_F(MenuTest, MarkedItemsOutOfViewDoNotCount)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(40), kW, kH);
    m.menu.fFlags = VELKMENU_MARK | VELKMENU_DELETE;
    m.menu.fnMenuProc = RecordingMenuProc;
    MenuProcScript &proc = MenuProcScript::Get();
    proc.Reset(&m);
    // F5 marks item 0, and PgDn takes the bar to index 31 and item 0 out of view, so Enter and Del
    // report 32. Ctrl+PgUp and Down bring item 0 back into view with item 1 current, and both keys
    // then report 0.
    Type({VELK_KEY_F5, VELK_KEY_PGDN, VELK_KEY_ENTER, VELK_KEY_DEL, VELK_KEY_CTRL_PGUP,
          VELK_KEY_DOWN, VELK_KEY_ENTER, VELK_KEY_DEL, VELK_KEY_ESC});
    Run([&] { m.Open(); });
    ASSERT_EQ(proc.calls.size(), 4u);
    EXPECT_EQ(proc.calls[0].wSelected, 32) << "item 0 is marked but scrolled away";
    EXPECT_EQ(proc.calls[1].wSelected, 32);
    EXPECT_EQ(proc.calls[2].wSelected, 0) << "item 0 is marked and in view";
    EXPECT_EQ(proc.calls[3].wSelected, 0);
}

TEST_F(MenuTest, PlainMenuLeavesTheMarksInTheItems)
{
    StartDesktop();
    TestMenu m(TestMenu::Numbered(10), kW, kH);
    m.menu.fFlags = VELKMENU_MARK;
    Type({VELK_KEY_DOWN, VELK_KEY_F5, VELK_KEY_DOWN, VELK_KEY_DOWN, VELK_KEY_F5, VELK_KEY_ENTER});
    VELKNUM iResult = -1;
    Run([&] { iResult = m.Open(); });
    // Without a callback Enter returns the current item, index 3 plus 1, whatever is marked. The
    // caller reads the marks from the items after the menu has closed.
    EXPECT_EQ(iResult, 4);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(m.Items()[static_cast<std::size_t>(i)].bTagged, i == 1 || i == 3 ? 1 : 0) << i;
}

// ---------------------------------------------------------------------------
// Help section, cursor, nesting and reports.

TEST_F(MenuTest, MenuMakesItsHelpSectionCurrentWhileOpen)
{
    StartDesktop();
    // A section other than the menu's own, so the last check shows that the caller's section is
    // put back and not just cleared.
    VELKSetHelpSection(3);
    TestMenu m(TestMenu::Numbered(5), kW, kH);
    m.menu.iHelpID = 7;
    Step([] {
        EXPECT_EQ(VELKGetHelpSection(), 7);
        Type({VELK_KEY_ESC});
    });
    Run([&] { m.Open(); });
    EXPECT_EQ(VELKGetHelpSection(), 3);
}

TEST_F(MenuTest, CursorIsLeftAloneUnlessASearchWasUnderWay)
{
    StartDesktop();
    for (bool bSearch : {false, true}) {
        // Set again in each pass, so the position left by one pass cannot affect the next.
        VELKSetCursorPos(5, 24);
        TestMenu m(TestMenu::Numbered(5), kW, kH);
        Type({VELK_KEY_DOWN});
        if (bSearch)
            Type({'I'});
        Type({VELK_KEY_ESC});
        Run([&] { m.Open(); });
        // Ending a search moves the cursor to column 0 of row 0 and does not bring back the old
        // position. Without a search, moving the bar and closing leave the cursor alone.
        EXPECT_EQ(BiosCursor().uX, bSearch ? 0 : 5);
        EXPECT_EQ(BiosCursor().uY, bSearch ? 0 : 24);
    }
}

TEST_F(MenuTest, CallbackOpensNestedMenusAndBoxes)
{
    StartDesktop();
    const std::vector<PCCell> before = Screen();
    TestMenu outer(TestMenu::Numbered(40), kW, kH, "Outer");
    TestMenu inner(TestMenu::Numbered(6), 16, 10, "Inner");
    outer.menu.fnMenuProc = RecordingMenuProc;
    outer.menu.iHelpID = 1;
    inner.menu.iHelpID = 2;
    MenuProcScript &proc = MenuProcScript::Get();
    // The script belongs to the outer menu. The inner one has no callback, so its Open returns the
    // chosen number.
    proc.Reset(&outer);
    std::vector<PCCell> outerShown;
    VELKNUM iInner = -1;
    proc.fnReply = [&](int16_t wMsg, int16_t, void *) -> int16_t {
        if (wMsg != VELKMSG_SELECT)
            return 0;
        // Copied inside the callback, so it holds the outer menu in its inactive look, which the
        // inner menu and the box must both put back.
        outerShown = Screen();
        // Queued from inside the callback, before the call that blocks, so the inner menu is the
        // one that reads these keys.
        Step([&] {
            EXPECT_EQ(VELKGetHelpSection(), 2);
            Type({VELK_KEY_DOWN, VELK_KEY_DOWN, VELK_KEY_ENTER});
        });
        iInner = inner.Open();
        EXPECT_EQ(VELKGetHelpSection(), 1);
        EXPECT_EQ(Screen(), outerShown) << "the inner menu put back what it covered";
        // The message box waits for a key too, so its Esc has to be queued before it opens.
        Step([] { Type({VELK_KEY_ESC}); });
        VELKInfoMessage("Chosen");
        EXPECT_EQ(Screen(), outerShown);
        Type({VELK_KEY_ESC});  // for the outer menu, once it is active again
        return 0;
    };
    Type({VELK_KEY_DOWN, VELK_KEY_ENTER});
    Run([&] { outer.Open(); });
    // Two Downs reach index 2 of the inner menu, which returns 3.
    EXPECT_EQ(iInner, 3);
    EXPECT_EQ(Screen(), before);
    EXPECT_EQ(VELKGetHelpSection(), 0);
}

TEST_F(MenuTest, MissingRecordOrItemsIsReported)
{
    StartDesktop();
    VELKSetHelpSection(4);
    TestMenu m(TestMenu::Numbered(3), kW, kH);
    // The count is still 3, so a null array is an error here, unlike a null array with a count of
    // 0.
    m.menu.pItems = nullptr;
    m.menu.iHelpID = 9;
    for (tagMenu *p : {static_cast<tagMenu *>(nullptr), &m.menu}) {
        // Taken again for each pointer, because the first report has already changed the top row.
        const std::vector<PCCell> before = Screen();
        EXPECT_EQ(VELKPopupMenu(p), 0);
        EXPECT_EQ(TakeOutput(), "VELKPopupMenu(): NULL menu/items pointer.");
        // The section stays 4 and does not become the record's 9, so a refused call leaves the
        // help section as it was.
        EXPECT_EQ(VELKGetHelpSection(), 4);
        // Only the report's own cells at the top left changed.
        const std::vector<PCCell> after = Screen();
        // Starts at cell 80, the first cell of the second row, which leaves out the row that holds
        // the report.
        for (std::size_t i = 80; i < after.size(); ++i)
            EXPECT_EQ(after[i], before[i]) << i;
    }
}

TEST_F(MenuTest, LongItemTextIsCutAtTheBorder)
{
    StartDesktop();
    // Width 20 leaves 16 text columns, from iSX + 3 to iDX - 1, so 24 of the 40 letters have to be
    // cut off.
    TestMenu m({"Short", std::string(40, 'L')}, 20, 8);
    Step([&] {
        EXPECT_EQ(m.ShownText(m.iSY + 4), std::string(16, 'L'));
        EXPECT_EQ(At(m.iDX, m.iSY + 4), Cell(0xBA, 0x1E)) << "the border stays";
        Type({VELK_KEY_ESC});
    });
    Run([&] { m.Open(); });
    // Cutting a long text is not an error, so nothing is reported.
    EXPECT_EQ(TakeOutput(), "");
}

}  // namespace
