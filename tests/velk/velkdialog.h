// Shared set-up for the dialog tests (message boxes, menus, help, the
// diagnostics and the hot keys): a desktop on the headless display, the
// scripted keyboard driven step by step, and readers of boxes and rows.
#ifndef TESTS_VELK_VELKDIALOG_H
#define TESTS_VELK_VELKDIALOG_H

#include <cstring>
#include <deque>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "velktest.h"

// The hot keys' guards, plain globals of the keyboard module.
extern int16_t bExitShown;
extern int16_t bStackShown;
extern int16_t bHeapShown;
extern int16_t bCheckShown;

// The console bytes of a key: a plain key is its character, an extended key
// its scan code behind the 0x00 prefix.
inline std::string KeyBytes(VELKKEY wKey)
{
    std::string s;
    if (wKey > 0xFF) {
        s.push_back('\0');
        s.push_back(static_cast<char>(wKey & 0xFF));
    } else {
        s.push_back(static_cast<char>(wKey));
    }
    return s;
}

inline std::string Keys(std::initializer_list<VELKKEY> keys)
{
    std::string s;
    for (VELKKEY k : keys)
        s += KeyBytes(k);
    return s;
}

inline void Type(std::initializer_list<VELKKEY> keys) { PCHeadlessQueueKeys(Keys(keys)); }
inline void TypeText(const std::string &text) { PCHeadlessQueueKeys(text); }

// A dialog test runs the dialog on the test's own thread; what the user does
// while it waits is a list of steps. Each time the keyboard runs dry the next
// step runs: it looks at the screen and types the next keys. When the steps
// run out the hook is taken away, so a dialog that still waits ends the test
// loudly instead of hanging.
class Steps {
public:
    static Steps &Get()
    {
        static Steps steps;
        return steps;
    }
    void Clear() { m_steps.clear(); }
    void Add(std::function<void()> fnStep) { m_steps.push_back(std::move(fnStep)); }
    void Install() { PCHeadlessOnIdle(&Steps::OnIdle, this); }
    void Remove() { PCHeadlessOnIdle(nullptr, nullptr); }
    std::size_t Left() const { return m_steps.size(); }

private:
    static void OnIdle(void *pContext)
    {
        auto *pSelf = static_cast<Steps *>(pContext);
        if (pSelf->m_steps.empty()) {
            pSelf->Remove();
            return;
        }
        std::function<void()> fnStep = std::move(pSelf->m_steps.front());
        pSelf->m_steps.pop_front();
        fnStep();
    }
    std::deque<std::function<void()>> m_steps;
};

// Code page 437 box pieces.
struct BoxChars {
    uint8_t uHoriz, uVert, uTopLeft, uTopRight, uBottomRight, uBottomLeft, uLeftTee, uRightTee;
};
constexpr BoxChars kSingle = {0xC4, 0xB3, 0xDA, 0xBF, 0xD9, 0xC0, 0xC3, 0xB4};
constexpr BoxChars kDouble = {0xCD, 0xBA, 0xC9, 0xBB, 0xBC, 0xC8, 0xCC, 0xB9};

class DialogTest : public VelkTest {
protected:
    void SetUp() override
    {
        VelkTest::SetUp();
        iHelpLevel = 0;
        iNumHelpSections = 1;
        lpWaitBuf = nullptr;
        bExitShown = bStackShown = bHeapShown = bCheckShown = 0;
        s_iAborts = 0;
        Steps::Get().Clear();
    }

    void TearDown() override
    {
        Steps::Get().Remove();
        Steps::Get().Clear();
    }

    static PCHeadlessConfig Colour(uint16_t wRows = 25)
    {
        PCHeadlessConfig c;
        c.wRows = wRows;
        return c;
    }
    static PCHeadlessConfig Mono(uint16_t wRows = 25)
    {
        PCHeadlessConfig c = VelkTest::Mono();
        c.wRows = wRows;
        return c;
    }

    // The application's desktop: a 3-row title bar, the name Quillor, an
    // abort procedure that only counts, and the given help table.
    void StartDesktop(const PCHeadlessConfig &config = Colour(), tagHelpSection *hHelp = nullptr)
    {
        StartScreen(config);
        VELKInitApplication(3, "Quillor", &DialogTest::CountAbort, hHelp);
        TakeOutput();
    }

    // Runs fnDialog with the steps; every step must have run by its end.
    void Run(const std::function<void()> &fnDialog)
    {
        Steps::Get().Install();
        fnDialog();
        Steps::Get().Remove();
        EXPECT_EQ(Steps::Get().Left(), 0u) << "the dialog closed before every step ran";
    }
    void Step(std::function<void()> fnStep) { Steps::Get().Add(std::move(fnStep)); }

    static PCCell At(int x, int y) { return PCHeadlessCell(x, y); }

    // The characters of columns x .. x + n - 1 of row y.
    static std::string TextAt(int x, int y, int n)
    {
        return PCHeadlessRowText(y).substr(static_cast<std::size_t>(x), static_cast<std::size_t>(n));
    }

    // Each of the n cells from (x, y) holds its character of text (blanks
    // where text runs out) in attribute uAttr.
    static void ExpectRun(int x, int y, const std::string &text, uint8_t uAttr)
    {
        for (std::size_t i = 0; i < text.size(); ++i)
            EXPECT_EQ(At(x + static_cast<int>(i), y),
                      Cell(static_cast<uint8_t>(text[i]), uAttr))
                << "at (" << x + static_cast<int>(i) << ", " << y << ")";
    }

    // A filled box: border in uBorder, every other cell a space in uFill
    // except where the caller drew. Checks border, corners and, if bTitle,
    // the divider on row iSY + 2.
    static void ExpectBorder(int iSX, int iSY, int iDX, int iDY, const BoxChars &b, uint8_t uBorder,
                             bool bTitle = false)
    {
        EXPECT_EQ(At(iSX, iSY), Cell(b.uTopLeft, uBorder));
        EXPECT_EQ(At(iDX, iSY), Cell(b.uTopRight, uBorder));
        EXPECT_EQ(At(iDX, iDY), Cell(b.uBottomRight, uBorder));
        EXPECT_EQ(At(iSX, iDY), Cell(b.uBottomLeft, uBorder));
        for (int x = iSX + 1; x < iDX; ++x) {
            EXPECT_EQ(At(x, iSY), Cell(b.uHoriz, uBorder)) << "top at " << x;
            EXPECT_EQ(At(x, iDY), Cell(b.uHoriz, uBorder)) << "bottom at " << x;
            if (bTitle)
                EXPECT_EQ(At(x, iSY + 2), Cell(b.uHoriz, uBorder)) << "divider at " << x;
        }
        for (int y = iSY + 1; y < iDY; ++y) {
            if (bTitle && y == iSY + 2) {
                EXPECT_EQ(At(iSX, y), Cell(b.uLeftTee, uBorder));
                EXPECT_EQ(At(iDX, y), Cell(b.uRightTee, uBorder));
                continue;
            }
            EXPECT_EQ(At(iSX, y), Cell(b.uVert, uBorder)) << "left at " << y;
            EXPECT_EQ(At(iDX, y), Cell(b.uVert, uBorder)) << "right at " << y;
        }
        // The cells just outside the box are not the box's.
        if (iSX > 0)
            EXPECT_NE(At(iSX - 1, iSY), Cell(b.uHoriz, uBorder));
        if (iDX + 1 < iScnWidth)
            EXPECT_NE(At(iDX + 1, iSY), Cell(b.uHoriz, uBorder));
    }

    // Rows iSY + 1 .. iDY - 1 inside the border: the given lines (empty
    // string: an empty row) starting at column iTextX, everything else a
    // space; all cells in uAttr unless uTextAttr differs for text cells.
    static void ExpectInterior(int iSX, int iSY, int iDX, int iDY, int iTextX,
                               const std::vector<std::string> &rows, uint8_t uFill,
                               uint8_t uText)
    {
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(iDY - iSY - 1));
        for (int y = iSY + 1; y < iDY; ++y) {
            const std::string &line = rows[static_cast<std::size_t>(y - iSY - 1)];
            for (int x = iSX + 1; x < iDX; ++x) {
                const int i = x - iTextX;
                if (i >= 0 && i < static_cast<int>(line.size()))
                    EXPECT_EQ(At(x, y), Cell(static_cast<uint8_t>(line[static_cast<std::size_t>(i)]), uText))
                        << "text at (" << x << ", " << y << ")";
                else
                    EXPECT_EQ(At(x, y), Cell(' ', uFill)) << "blank at (" << x << ", " << y << ")";
            }
        }
    }

    static void CountAbort() { ++s_iAborts; }
    static inline int s_iAborts = 0;
};

#endif
