// Start-up and shut-down: the shell on the screen, every failure with its
// exact text and exit code, and the screen put back at the end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/quillor.h"
#include "netware/netware.h"
#include "pc/pc.h"
#include "station.h"
#include "velk/velk.h"

using namespace apptest;

namespace {

// What a dying start-up leaves behind, written to stderr for the death-test
// matcher: everything it printed, each row that differs from the user's
// screen found at the start, and where the cursor is.
std::vector<std::string> g_before;

tagVideoData *VideoData() { return reinterpret_cast<tagVideoData *>(PCFarAddress(0x0040, 0x0049)); }

std::string TrimmedRow(int y)
{
    std::string sRow = Row(y);
    while (!sRow.empty() && (sRow.back() == ' ' || sRow.back() == '\0'))
        sRow.pop_back();
    return sRow;
}

void ReportAtExit()
{
    std::fflush(stdout);
    std::string sReport = "OUT[" + PCHeadlessConsoleOutput() + "]END";
    for (int y = 0; y < static_cast<int>(g_before.size()); ++y)
        if (TrimmedRow(y) != g_before[static_cast<std::size_t>(y)])
            sReport += " ROW " + std::to_string(y) + "[" + TrimmedRow(y) + "]";
    const tagVideoData *pVideo = VideoData();
    const tagCursor cursor = pVideo->CursorPos[pVideo->uActivePage & 7];
    std::fprintf(stderr, "%s CURSOR %d,%d\n", sReport.c_str(), cursor.uX, cursor.uY);
}

// A user's screen with something on it, the cursor on row 2, and the report
// armed.
void PrepareUserScreen(const PCHeadlessConfig &config)
{
    PCHeadlessStart(config);
    uint8_t *pCells = PCFarAddress(config.uMode == 7 ? 0xB000 : 0xB800, 0);
    const char kText[] = "user's own text";
    for (std::size_t i = 0; pCells != nullptr && i + 1 < sizeof kText; ++i) {
        pCells[2 * i] = static_cast<uint8_t>(kText[i]);
        pCells[2 * i + 1] = 0x07;
    }
    g_before.clear();
    for (int y = 0; y < config.wRows; ++y)
        g_before.push_back(TrimmedRow(y));
    std::atexit(ReportAtExit);
}

PCHeadlessConfig UserDisplay(uint8_t uMode = 3, uint16_t wColumns = 80, uint16_t wRows = 25)
{
    PCHeadlessConfig config;
    config.uMode = uMode;
    config.wColumns = wColumns;
    config.wRows = wRows;
    config.wCRTAddress = uMode == 7 ? 0x3B4 : 0x3D4;
    config.uCursorX = 0;
    config.uCursorY = 2;
    return config;
}

void StartWith(const Server &server, const PCHeadlessConfig &config)
{
    ::setenv("QUILLOR_SERVER", server.SocketPath().c_str(), 1);
    ::setenv("QUILLOR_LOGIN", "alice", 1);
    PrepareUserScreen(config);
    Initialise();
}

class QuillorDeathTest : public ::testing::Test {
protected:
    // A fresh station for each case: its own console, run loop and client.
    NWStation m_station;
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

}  // namespace

TEST(Quillor, HelpTableHoldsTheCallTypeSection)
{
    EXPECT_EQ(hHelpText[0].iWidth, 45);
    EXPECT_EQ(hHelpText[0].iHeight, 7);
    EXPECT_STREQ(hHelpText[0].pTitle, "Call Type");
    ASSERT_EQ(hHelpText[0].iNumLines, 3);
    EXPECT_EQ(hHelpText[0].pText, hCall);
    EXPECT_STREQ(hCall[0].pString, "Select whether you are going to be making");
    EXPECT_STREQ(hCall[1].pString, "the initial call, or accepting one from");
    EXPECT_STREQ(hCall[2].pString, "from another user.");
}

// The title bar over rows 0 to 2 with the title from column 2 and the
// banner ending in column W - 3, the desktop below, on both kinds of display.
TEST(Quillor, PaintsTheShell)
{
    struct Case {
        uint8_t uMode;
        uint16_t wColumns, wRows;
        uint8_t uBarText, uDesktop;
    };
    const Case cases[] = {
        {3, 80, 25, 0x31, 0x13},
        {7, 80, 25, 0x70, 0x07},
        {3, 80, 50, 0x31, 0x13},
        {3, 132, 43, 0x31, 0x13},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.wColumns << "x" << c.wRows << " mode " << +c.uMode);
        Server server;
        StartApp(server, "alice", UserDisplay(c.uMode, c.wColumns, c.wRows));
        EXPECT_EQ(wDispWidth, c.wColumns);
        EXPECT_EQ(wDispHeight, c.wRows);
        EXPECT_EQ(PCHeadlessCell(0, 0).uChar, 0xDA);
        EXPECT_EQ(PCHeadlessCell(0, 2).uChar, 0xC0);
        EXPECT_EQ(PCHeadlessCell(c.wColumns - 1, 2).uChar, 0xD9);
        EXPECT_EQ(TextAt(2, 1, 12), "Quillor v1.0");
        EXPECT_EQ(PCHeadlessCell(2, 1).uAttr, c.uBarText);
        const std::string kBanner = "Terminal chat over IPX";
        EXPECT_EQ(TextAt(c.wColumns - 3 - 21, 1, kBanner.size()), kBanner);
        EXPECT_EQ(PCHeadlessCell(c.wColumns - 3, 1).uChar, 'X');
        EXPECT_EQ(PCHeadlessCell(c.wColumns - 2, 1).uChar, ' ');
        for (int y = 3; y < c.wRows; y += c.wRows - 4) {
            EXPECT_EQ(PCHeadlessCell(0, y).uChar, 0xB0);
            EXPECT_EQ(PCHeadlessCell(c.wColumns - 1, y).uAttr, c.uDesktop);
        }
    }
}

TEST_F(QuillorDeathTest, NetWareWithoutServerFailsOnTheUntouchedScreen)
{
    ::setenv("QUILLOR_SERVER", "/nonexistent/quillor/server.sock", 1);
    EXPECT_EXIT(
        {
            PrepareUserScreen(UserDisplay());
            Initialise();
        },
        testing::ExitedWithCode(1),
        "OUT\\[Error \\(([1-9a-f][0-9a-f]*)\\): Can't initialise NetWare library\\.\n\\]END "
        "ROW 2\\[Error \\([1-9a-f][0-9a-f]*\\): Can't initialise NetWare library\\.\\] CURSOR 0,3");
}

// Only IPX's message, with the low byte of its code: the NetWare client
// came up.
TEST_F(QuillorDeathTest, IPXOnAnAddressInUseFails)
{
    Server server;
    const int iHolder = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t uLength = sizeof addr;
    ASSERT_EQ(::bind(iHolder, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    ASSERT_EQ(::getsockname(iHolder, reinterpret_cast<sockaddr *>(&addr), &uLength), 0);
    const std::string sAddress = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
    EXPECT_EXIT(
        {
            ::setenv("QUILLOR_IPX_ADDR", sAddress.c_str(), 1);
            StartWith(server, UserDisplay());
        },
        testing::ExitedWithCode(1),
        "OUT\\[Error \\(([1-9a-f][0-9a-f]?)\\): Can't initialise IPX\\.\n\\]END "
        "ROW 2\\[Error \\([1-9a-f][0-9a-f]*\\): Can't initialise IPX\\.\\] CURSOR 0,3");
    ::close(iHolder);
}

// A graphics mode has no text memory to print into: the user's screen and
// cursor stay exactly as they were.
TEST_F(QuillorDeathTest, UnsupportedVideoModeFails)
{
    Server server;
    EXPECT_EXIT(StartWith(server, UserDisplay(4)), testing::ExitedWithCode(1),
                "OUT\\[Error: Unsupported video mode:-\n80 column text modes only\\.\n\\]END "
                "CURSOR 0,2");
}

// No heap for the cells under the screen: the message on the user's own
// screen, where the cursor was.
TEST_F(QuillorDeathTest, NoMemoryForTheScreenFails)
{
    Server server;
    EXPECT_EXIT(
        {
            ::setenv("QUILLOR_SERVER", server.SocketPath().c_str(), 1);
            ::setenv("QUILLOR_LOGIN", "alice", 1);
            PrepareUserScreen(UserDisplay());
            PCHeadlessSetHeapLimit(0);
            Initialise();
        },
        testing::ExitedWithCode(1),
        "OUT\\[Error: Memory allocation failure\\.\n\\]END "
        "ROW 2\\[Error: Memory allocation failure\\.\\] CURSOR 0,3");
}

// A 40-column mode passes the mode test and fails the width test, with the
// user's screen and cursor back before the message.
TEST_F(QuillorDeathTest, NarrowDisplayFailsAfterRestoringTheScreen)
{
    Server server;
    EXPECT_EXIT(StartWith(server, UserDisplay(1, 40, 25)), testing::ExitedWithCode(1),
                "OUT\\[Error: 80 column text mode required\\.\n\\]END "
                "ROW 2\\[Error: 80 column text mode required\\.\\] CURSOR 0,3");
}

TEST_F(QuillorDeathTest, TerminateRestoresTheScreenAndEndsWithZero)
{
    Server server;
    EXPECT_EXIT(
        {
            StartWith(server, UserDisplay());
            if (TextAt(2, 1, 12) == "Quillor v1.0")
                Terminate();
        },
        testing::ExitedWithCode(0), "OUT\\[\\]END CURSOR 0,2");
}
