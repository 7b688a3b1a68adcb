// Shared set-up for the VELK tests: a fresh headless PC and a fresh library
// for every test, and small readers of what the user would see.
#ifndef TESTS_VELK_VELKTEST_H
#define TESTS_VELK_VELKTEST_H

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "pc/pc.h"
#include "tests/support/velk_state.h"
#include "velk/velk.h"

inline bool operator==(const PCCell &a, const PCCell &b)
{
    return a.uChar == b.uChar && a.uAttr == b.uAttr;
}

inline std::ostream &operator<<(std::ostream &os, const PCCell &c)
{
    char sz[32];
    std::snprintf(sz, sizeof sz, "{0x%02X, 0x%02X}", c.uChar, c.uAttr);
    return os << sz;
}

inline PCCell Cell(uint8_t uChar, uint8_t uAttr) { return PCCell{uChar, uAttr}; }

// Every cell of the active page, row by row.
inline std::vector<PCCell> Snapshot(int iWidth, int iHeight)
{
    std::vector<PCCell> cells;
    for (int y = 0; y < iHeight; ++y)
        for (int x = 0; x < iWidth; ++x)
            cells.push_back(PCHeadlessCell(x, y));
    return cells;
}

// The screen after bad-argument reports: each moves the cursor to the
// top-left cell and its text lands there, over what was shown, as console
// output does (characters only; the cells keep their attributes).
inline std::vector<PCCell> WithReports(std::vector<PCCell> cells, int iWidth,
                                       std::initializer_list<std::string_view> reports)
{
    for (std::string_view sReport : reports) {
        std::size_t uAt = 0;
        for (char c : sReport) {
            if (c == '\n') {
                uAt = (uAt / iWidth + 1) * iWidth;
                continue;
            }
            cells[uAt++].uChar = static_cast<uint8_t>(c);
        }
    }
    return cells;
}

inline tagCursor BiosCursor() { return lpVideoData->CursorPos[iScnPage & 7]; }

class VelkTest : public ::testing::Test {
protected:
    void SetUp() override { ResetVelk(); }

    // A headless display of the given kind, taken over by VELKInitScreen;
    // console output so far is dropped.
    void StartScreen(const PCHeadlessConfig &config = {})
    {
        PCHeadlessStart(config);
        ASSERT_EQ(VELKInitScreen(), 0u);
        PCHeadlessClearConsoleOutput();
    }

    std::vector<PCCell> Screen() { return Snapshot(iScnWidth, iScnHeight); }

    // What the library wrote to standard output since the last call.
    std::string TakeOutput()
    {
        std::fflush(stdout);
        std::string s = PCHeadlessConsoleOutput();
        PCHeadlessClearConsoleOutput();
        return s;
    }

    static PCHeadlessConfig Mono()
    {
        PCHeadlessConfig c;
        c.uMode = 7;
        c.wCRTAddress = 0x3B4;
        return c;
    }
};

#endif
