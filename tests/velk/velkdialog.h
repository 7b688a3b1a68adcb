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

#include "tests/support/key_bytes.h"
#include "velktest.h"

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

// A colour (mode 3) or monochrome (mode 7) display of 80 columns.
inline PCHeadlessConfig ColourDisplay(uint16_t wRows = 25, uint16_t wColumns = 80)
{
    PCHeadlessConfig c;
    c.wRows = wRows;
    c.wColumns = wColumns;
    return c;
}

inline PCHeadlessConfig MonoDisplay(uint16_t wRows = 25)
{
    PCHeadlessConfig c;
    c.uMode = 7;
    c.wCRTAddress = 0x3B4;
    c.wRows = wRows;
    return c;
}

class DialogTest : public VelkTest {
protected:
    void SetUp() override
    {
        VelkTest::SetUp();
        s_iAborts = 0;
        Steps::Get().Clear();
    }

    void TearDown() override
    {
        Steps::Get().Remove();
        Steps::Get().Clear();
    }

    // The application's desktop: a 3-row title bar, the name Quillor, an
    // abort procedure that only counts, and the given help table.
    void StartDesktop(const PCHeadlessConfig &config = ColourDisplay(),
                      tagHelpSection *hHelp = nullptr)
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
        return PCHeadlessRowText(y).substr(static_cast<std::size_t>(x),
                                           static_cast<std::size_t>(n));
    }

    // Each of the n cells from (x, y) holds its character of text (blanks
    // where text runs out) in attribute uAttr.
    static void ExpectRun(int x, int y, const std::string &text, uint8_t uAttr)
    {
        for (std::size_t i = 0; i < text.size(); ++i)
            EXPECT_EQ(At(x + static_cast<int>(i), y), Cell(static_cast<uint8_t>(text[i]), uAttr))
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
            if (bTitle) {
                EXPECT_EQ(At(x, iSY + 2), Cell(b.uHoriz, uBorder)) << "divider at " << x;
            }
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
        if (iSX > 0) {
            EXPECT_NE(At(iSX - 1, iSY), Cell(b.uHoriz, uBorder));
        }
        if (iDX + 1 < iScnWidth) {
            EXPECT_NE(At(iDX + 1, iSY), Cell(b.uHoriz, uBorder));
        }
    }

    // Rows iSY + 1 .. iDY - 1 inside the border: the given lines (empty
    // string: an empty row) starting at column iTextX, everything else a
    // space; all cells in uAttr unless uTextAttr differs for text cells.
    static void ExpectInterior(int iSX, int iSY, int iDX, int iDY, int iTextX,
                               const std::vector<std::string> &rows, uint8_t uFill, uint8_t uText)
    {
        ASSERT_EQ(rows.size(), static_cast<std::size_t>(iDY - iSY - 1));
        for (int y = iSY + 1; y < iDY; ++y) {
            const std::string &line = rows[static_cast<std::size_t>(y - iSY - 1)];
            for (int x = iSX + 1; x < iDX; ++x) {
                const int i = x - iTextX;
                if (i >= 0 && i < static_cast<int>(line.size())) {
                    const auto uChar = static_cast<uint8_t>(line[static_cast<std::size_t>(i)]);
                    EXPECT_EQ(At(x, y), Cell(uChar, uText)) << "text at (" << x << ", " << y << ")";
                } else {
                    EXPECT_EQ(At(x, y), Cell(' ', uFill)) << "blank at (" << x << ", " << y << ")";
                }
            }
        }
    }

    static void CountAbort() { ++s_iAborts; }
    static inline int s_iAborts = 0;
};

// ---------------------------------------------------------------------------
// Menus

inline void TypeAll(const std::vector<VELKKEY> &keys)
{
    std::string s;
    for (VELKKEY k : keys)
        s += KeyBytes(k);
    PCHeadlessQueueKeys(s);
}

// A centred menu of the given texts. Keeps the texts and items alive for as
// long as the menu is open.
class TestMenu {
public:
    TestMenu(std::vector<std::string> texts, int iWidth, int iHeight, const char *pTitle = "Pick")
        : m_texts(std::move(texts)), m_title(pTitle)
    {
        for (const std::string &t : m_texts)
            m_items.push_back(tagMenuItem{0, t.c_str()});
        menu.iPosType = VELK_POS_CENTRED;
        menu.iSX = static_cast<VELKPOS>(iWidth);
        menu.iSY = static_cast<VELKPOS>(iHeight);
        menu.pTitle = m_title.c_str();
        menu.iNumItems = static_cast<VELKINDEX>(m_items.size());
        menu.pItems = m_items.empty() ? nullptr : m_items.data();
        iSX = static_cast<int>((iScnWidth - iWidth) / 2);
        iSY = static_cast<int>((iScnHeight - iTitleHt - iHeight) / 2 + iTitleHt);
        iDX = iSX + iWidth - 1;
        iDY = iSY + iHeight - 1;
    }

    // "Item 00" to "Item <n-1>".
    static std::vector<std::string> Numbered(int n)
    {
        std::vector<std::string> v;
        char sz[16];
        for (int i = 0; i < n; ++i) {
            std::snprintf(sz, sizeof sz, "Item %02d", i);
            v.emplace_back(sz);
        }
        return v;
    }

    VELKINDEX Open() { return VELKPopupMenu(&menu); }

    int RowOf(int iView, int i) const { return iSY + 3 + i - iView; }
    int Rows() const { return iDY - iSY - 3; }
    int TextWidth() const { return iDX - iSX - 3; }

    // The item text shown on screen row y, trailing blanks dropped.
    std::string ShownText(int y) const
    {
        std::string s = PCHeadlessRowText(y).substr(static_cast<std::size_t>(iSX + 3),
                                                    static_cast<std::size_t>(TextWidth()));
        while (!s.empty() && (s.back() == ' ' || s.back() == '\0'))
            s.pop_back();
        return s;
    }

    int IndexOf(const std::string &text) const
    {
        for (std::size_t i = 0; i < m_texts.size(); ++i)
            if (m_texts[i] == text)
                return static_cast<int>(i);
        return -1;
    }

    std::vector<std::string> &Texts() { return m_texts; }
    std::vector<tagMenuItem> &Items() { return m_items; }

    tagMenu menu{};
    int iSX, iSY, iDX, iDY;

private:
    std::vector<std::string> m_texts;
    std::vector<tagMenuItem> m_items;
    std::string m_title;
};

// What the user sees of a menu: the items in view, the one under the bar
// and the two scroll marks.
struct MenuView {
    int iFirst, iLast, iCurrent;
    uint8_t uTop, uBottom;
    bool operator==(const MenuView &o) const
    {
        return iFirst == o.iFirst && iLast == o.iLast && iCurrent == o.iCurrent && uTop == o.uTop &&
               uBottom == o.uBottom;
    }
};

inline std::ostream &operator<<(std::ostream &os, const MenuView &v)
{
    char sz[96];
    std::snprintf(sz, sizeof sz, "{view %d..%d, current %d, marks 0x%02X 0x%02X}", v.iFirst,
                  v.iLast, v.iCurrent, v.uTop, v.uBottom);
    return os << sz;
}

inline bool IsBarAttr(uint8_t uAttr)
{
    return uAttr == 0x71 || uAttr == 0xF1 || uAttr == 0x70 || uAttr == 0xF0;
}

// Reads the view off the screen and checks that the rows hold consecutive
// items from the first one down.
inline MenuView ReadView(const TestMenu &m)
{
    MenuView v{-1, -1, -1, PCHeadlessCell(m.iSX + 1, m.iSY + 3).uChar,
               PCHeadlessCell(m.iSX + 1, m.iDY - 1).uChar};
    for (int y = m.iSY + 3; y <= m.iDY - 1; ++y) {
        const std::string text = m.ShownText(y);
        if (text.empty())
            break;
        const int i = m.IndexOf(text);
        if (v.iFirst < 0)
            v.iFirst = i;
        EXPECT_EQ(i, v.iFirst + (y - m.iSY - 3)) << "row " << y << " shows " << text;
        v.iLast = i;
        if (IsBarAttr(PCHeadlessCell(m.iSX + 3, y).uAttr))
            v.iCurrent = i;
    }
    return v;
}

constexpr uint8_t kUp = 0x1E;
constexpr uint8_t kDown = 0x1F;
constexpr uint8_t kNone = 0x20;

// Menu callbacks are plain procedures: these record every call and answer
// from a script.
struct MenuCall {
    int16_t wMsg;
    VELKINDEX wSelected;
    void *pItems;
    uint8_t uBorderAttr;  // the menu's top-left corner while the callback ran
};

struct MenuProcScript {
    std::vector<MenuCall> calls;
    std::function<int16_t(int16_t, VELKINDEX, void *)> fnReply;
    const TestMenu *pMenu = nullptr;

    static MenuProcScript &Get()
    {
        static MenuProcScript s;
        return s;
    }
    void Reset(const TestMenu *pOpen)
    {
        calls.clear();
        fnReply = nullptr;
        pMenu = pOpen;
    }
};

inline int16_t RecordingMenuProc(int16_t wMsg, VELKINDEX wSelected, void *pItems)
{
    MenuProcScript &s = MenuProcScript::Get();
    const uint8_t uAttr = s.pMenu != nullptr ? PCHeadlessCell(s.pMenu->iSX, s.pMenu->iSY).uAttr : 0;
    s.calls.push_back(MenuCall{wMsg, wSelected, pItems, uAttr});
    return s.fnReply ? s.fnReply(wMsg, wSelected, pItems) : 0;
}

#endif
