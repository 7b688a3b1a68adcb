// A screen that changes size: the desktop drawn across the new size, the
// boxes where their placement puts them on it, and, back at the old size,
// the screen as it was.
#include <cctype>
#include <string>
#include <vector>

#include "velkdialog.h"

namespace {

// The first cell where two screens of the current width differ, for the log.
std::string FirstDifference(const std::vector<PCCell> &a, const std::vector<PCCell> &b)
{
    if (a.size() != b.size())
        return "sizes differ";
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!(a[i] == b[i])) {
            char sz[96];
            std::snprintf(sz, sizeof sz, "(%zu, %zu): {%02X %02X} not {%02X %02X}",
                          i % static_cast<std::size_t>(iScnWidth),
                          i / static_cast<std::size_t>(iScnWidth), a[i].uChar, a[i].uAttr,
                          b[i].uChar, b[i].uAttr);
            return sz;
        }
    return "same";
}

class ResizeTest : public DialogTest {
protected:
    // The desktop with the title bar's two strings, as the application has it.
    void StartShell(uint16_t wColumns, uint16_t wRows)
    {
        StartDesktop(ColourDisplay(wRows, wColumns));
        VELKDrawTitleString(2, 1, VELK_ALIGN_LEFT, "Quillor v1.0");
        VELKDrawTitleString(static_cast<VELKPOS>(iScnWidth - 3), 1, VELK_ALIGN_RIGHT, "Banner");
        VELKSetScreenMinimum(80, 23);
    }

    // The screen of a menu of 40 items on a fresh shell of the size given,
    // the bar moved down iDown times, and F11's box over it when bStack.
    std::vector<PCCell> FreshMenu(uint16_t wColumns, uint16_t wRows, int iDown, bool bStack)
    {
        StartShell(wColumns, wRows);
        TestMenu m(TestMenu::Numbered(40), 30, 20);
        std::vector<PCCell> shown;
        std::string sKeys;
        for (int i = 0; i < iDown; ++i)
            sKeys += KeyBytes(VELK_KEY_DOWN);
        if (bStack)
            sKeys += KeyBytes(VELK_KEY_F11);
        Step([&] { TypeText(sKeys); });
        Step([&] {
            shown = Screen();
            Type({VELK_KEY_ESC});
            if (bStack)
                Type({VELK_KEY_ESC});
        });
        Run([&] { m.Open(); });
        return shown;
    }
};

// A menu on 80 x 25 made 120 x 40: the screen is the one the same menu
// gives on a fresh 120 x 40 screen (title bar across, the banner at the
// right, the menu centred), the bar keeps moving in its new place, and
// back on 80 x 25 the screen is the one the menu gives there.
TEST_F(ResizeTest, AMenuIsCentredAgainAndComesBackWhole)
{
    const std::vector<PCCell> wide = FreshMenu(120, 40, 1, false);
    const std::vector<PCCell> wideAfterDown = FreshMenu(120, 40, 2, false);
    const std::vector<PCCell> narrow = FreshMenu(80, 25, 3, false);

    StartShell(80, 25);
    TestMenu m(TestMenu::Numbered(40), 30, 20);
    Step([&] { Type({VELK_KEY_DOWN}); });
    Step([&] { PCHeadlessResize(120, 40); });
    Step([&] {
        EXPECT_EQ(iScnWidth, 120);
        EXPECT_EQ(iScnHeight, 40);
        EXPECT_TRUE(Screen() == wide) << "not the menu of a fresh 120 x 40 screen";
        EXPECT_EQ(TextAt(112, 1, 6), "Banner");
        Type({VELK_KEY_DOWN});
    });
    Step([&] {
        EXPECT_TRUE(Screen() == wideAfterDown) << "the bar did not move in the menu's new place: "
                                               << FirstDifference(Screen(), wideAfterDown);
        PCHeadlessResize(80, 25);
        Type({VELK_KEY_DOWN});
    });
    Step([&] {
        EXPECT_EQ(iScnWidth, 80);
        EXPECT_TRUE(Screen() == narrow) << "not the menu of a fresh 80 x 25 screen";
        PCHeadlessResize(100, 30);
    });
    Step([&] { Type({VELK_KEY_ESC}); });
    std::vector<PCCell> closed;
    Run([&] {
        m.Open();
        closed = Screen();
    });
    StartShell(100, 30);
    EXPECT_TRUE(closed == Screen())
        << "the menu closed at 100 x 30 leaves the desktop of 100 x 30: "
        << FirstDifference(closed, Screen());
}

// Two screens alike but for digits (the free stack F11 shows differs from
// run to run by a few bytes).
bool AlikeButDigits(const std::vector<PCCell> &a, const std::vector<PCCell> &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const bool bDigits = std::isdigit(a[i].uChar) != 0 && std::isdigit(b[i].uChar) != 0;
        if (!(a[i] == b[i]) && !(bDigits && a[i].uAttr == b[i].uAttr))
            return false;
    }
    return true;
}

// A box over the menu (F11's) when the size changes: both are centred on
// the new size, and once the box is closed the menu is whole there.
TEST_F(ResizeTest, BoxesOverBoxesMoveTogether)
{
    const std::vector<PCCell> wideWithBox = FreshMenu(100, 30, 1, true);
    const std::vector<PCCell> wide = FreshMenu(100, 30, 2, false);

    StartShell(80, 25);
    TestMenu m(TestMenu::Numbered(40), 30, 20);
    Step([&] { Type({VELK_KEY_DOWN, VELK_KEY_F11}); });
    Step([&] { PCHeadlessResize(100, 30); });
    Step([&] {
        EXPECT_TRUE(AlikeButDigits(Screen(), wideWithBox))
            << "the box and the menu are not where 100 x 30 puts them: "
            << FirstDifference(Screen(), wideWithBox);
        Type({VELK_KEY_ESC, VELK_KEY_DOWN});
    });
    Step([&] {
        EXPECT_TRUE(Screen() == wide)
            << "the menu is not whole after the box closed: " << FirstDifference(Screen(), wide);
        Type({VELK_KEY_ESC});
    });
    Run([&] { m.Open(); });
}

// Below the least size the application set, and at the size the screen
// has already, nothing changes and no resize key comes; the cursor and a
// box that is not centred keep their places, the box cut at a smaller
// screen's edge and put back there.
TEST_F(ResizeTest, OnlyANewSizeLargeEnoughIsTaken)
{
    StartShell(80, 25);
    const std::vector<PCCell> before = Screen();
    PCHeadlessResize(70, 20);
    PCHeadlessResize(80, 22);
    PCHeadlessResize(80, 25);
    TypeText("z");
    EXPECT_EQ(VELKGetKeyPressed(), 'z') << "no resize key before the key typed";
    EXPECT_TRUE(Screen() == before);

    tagFrame frame{VELK_POS_ABSOLUTE, 60, 20, 79, 24, VELK_FRAME_DOUBLE, nullptr, nullptr};
    VELKCreateWindow(&frame);
    VELKSetCursorPos(65, 22);
    PCHeadlessResize(90, 23);
    EXPECT_EQ(VELKGetKeyPressed(), VELK_KEY_RESIZE);
    EXPECT_EQ(iScnHeight, 23);
    EXPECT_EQ(At(60, 18).uChar, 0xC9) << "moved up as far as it must";
    EXPECT_EQ(At(79, 18).uChar, 0xBB);
    EXPECT_EQ(At(80, 18).uChar, 0xB0) << "the desktop around it";
    EXPECT_EQ(BiosCursor().uX, 65);
    EXPECT_EQ(BiosCursor().uY, 20);
    VELKDestroyWindow();
    EXPECT_EQ(TakeOutput(), "") << "no report";
    StartShell(90, 23);
    const std::vector<PCCell> fresh = Screen();
    // The same desktop as a fresh one of 90 x 23.
    PCHeadlessStart(ColourDisplay(25, 80));
    ASSERT_EQ(VELKInitScreen(), 0u);
    VELKInitApplication(3, "Quillor", &DialogTest::CountAbort, nullptr);
    VELKDrawTitleString(2, 1, VELK_ALIGN_LEFT, "Quillor v1.0");
    VELKDrawTitleString(77, 1, VELK_ALIGN_RIGHT, "Banner");
    VELKSetScreenMinimum(80, 23);
    VELKCreateWindow(&frame);
    PCHeadlessResize(90, 23);
    ASSERT_EQ(VELKGetKeyPressed(), VELK_KEY_RESIZE);
    VELKDestroyWindow();
    EXPECT_TRUE(Screen() == fresh);
}

}  // namespace
