// The console on the headless machine: teletype output, standard output,
// the scripted keyboard, the idle hook, watched descriptors, the message
// over the bottom row and the clock.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pc/pc.h"
#include "support/child.h"

namespace {

// The machine is reached through free functions and no object of it is held here, so each test
// gets a clean one by starting it again with the default configuration. The two death tests
// further down do without this fixture because they start the machine inside a child process.
class PcConsoleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        PCHeadlessStart({});
        // A descriptor of -1 turns off the copy of console output, so tests compare only what the
        // machine itself collected. Tests that start the machine again repeat both calls in this
        // order.
        PCHeadlessCopyOutputTo(-1);
    }
};

// Lays the record over the BIOS data bytes from 0040:0049. The address is asked for at each use,
// so no pointer is carried across a restart.
tagVideoData *Bios() { return reinterpret_cast<tagVideoData *>(PCFarAddress(0x0040, 0x0049)); }

// Writes text memory directly, behind the console's back, so a test can plant attributes that the
// console must keep. It assumes 80 columns and the colour segment, and checks no bounds.
void SetCell(int x, int y, uint8_t uChar, uint8_t uAttr)
{
    // A cell is two bytes, character then attribute, counted from the start of the active page:
    // column 10 of row 2 lies 2 * (80 * 2 + 10) = 340 bytes in.
    uint8_t *p = PCFarAddress(0xB800, Bios()->wBufferOffset) + 2 * (80 * y + x);
    p[0] = uChar;
    p[1] = uAttr;
}

TEST_F(PcConsoleTest, TeletypeWritesAtTheCursorKeepingEachCellsAttribute)
{
    // Two different attributes, so a write that spread one attribute over both cells would show.
    SetCell(10, 2, 'x', 0x1E);
    SetCell(11, 2, 'y', 0x4F);
    // The arguments are page, row, column, the reverse of the x, y order that the cell helpers
    // take. Two characters from column 10 leave the cursor at 12.
    PCInt10SetCursor(0, 2, 10);
    PCConsoleWrite("AB");
    EXPECT_EQ(PCHeadlessCell(10, 2).uChar, 'A');
    EXPECT_EQ(PCHeadlessCell(10, 2).uAttr, 0x1E);
    EXPECT_EQ(PCHeadlessCell(11, 2).uChar, 'B');
    EXPECT_EQ(PCHeadlessCell(11, 2).uAttr, 0x4F);
    EXPECT_EQ(Bios()->CursorPos[0].uX, 12);
    EXPECT_EQ(Bios()->CursorPos[0].uY, 2);
    EXPECT_EQ(PCHeadlessConsoleOutput(), "AB");
}

TEST_F(PcConsoleTest, TeletypeControlsMoveTheCursor)
{
    struct Case {
        const char *pText;
        uint8_t uX, uY;
        const char *pRow0;  // start of row 0 afterwards
    } const cases[] = {
        {"abc\rX", 1, 0, "Xbc "}, {"abc\nX", 1, 1, "abc "},    {"abc\bX", 3, 0, "abX "},
        {"\bX", 1, 0, "X   "},    {"a\tX", 9, 0, "a       X"}, {"ab\a", 2, 0, "ab  "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pText);
        PCHeadlessStart({});
        PCHeadlessCopyOutputTo(-1);
        PCConsoleWrite(c.pText);
        EXPECT_EQ(Bios()->CursorPos[0].uX, c.uX);
        EXPECT_EQ(Bios()->CursorPos[0].uY, c.uY);
        EXPECT_EQ(PCHeadlessRowText(0).substr(0, std::strlen(c.pRow0)), c.pRow0);
    }
}

TEST_F(PcConsoleTest, TeletypeWrapsAtTheRowEndAndScrollsAtTheBottom)
{
    SetCell(0, 0, 'T', 0x07);
    SetCell(3, 24, 'z', 0x5A);
    // The 2 fills column 79, which wraps and scrolls at once without waiting for a third
    // character. Both digits are therefore found on row 23, with the cursor at the start of an
    // empty row 24.
    PCInt10SetCursor(0, 24, 78);
    PCConsoleWrite("12");
    EXPECT_EQ(PCHeadlessCell(78, 23).uChar, '1');
    EXPECT_EQ(PCHeadlessCell(79, 23).uChar, '2');
    // The scroll carries whole cells: the z planted on row 24 moves up with its attribute.
    EXPECT_EQ(PCHeadlessCell(3, 23).uChar, 'z');
    EXPECT_EQ(PCHeadlessCell(3, 23).uAttr, 0x5A);
    EXPECT_EQ(Bios()->CursorPos[0].uX, 0);
    EXPECT_EQ(Bios()->CursorPos[0].uY, 24);
    EXPECT_EQ(PCHeadlessRowText(24), std::string(80, ' '));
    EXPECT_NE(PCHeadlessCell(0, 0).uChar, 'T');  // the top row scrolled away
}

TEST_F(PcConsoleTest, PrintfGoesThroughTheConsole)
{
    PCInt10SetCursor(0, 0, 0);
    std::printf("VELKPlotChar(): %s.", "Attempt");
    // The text has no newline and may still sit in the stdio buffer; the flush pushes it out to
    // the console before the checks.
    std::fflush(stdout);
    EXPECT_EQ(PCHeadlessConsoleOutput(), "VELKPlotChar(): Attempt.");
    // The text is 24 characters long, so the 25th compared is the blank cell after it.
    EXPECT_EQ(PCHeadlessRowText(0).substr(0, 25), "VELKPlotChar(): Attempt. ");
    PCHeadlessClearConsoleOutput();
    EXPECT_EQ(PCHeadlessConsoleOutput(), "");
}

TEST_F(PcConsoleTest, RefusedModesKeepTextMemoryOutOfIt)
{
    PCHeadlessConfig config;
    // In this mode output is still collected, but no cell of text memory may change.
    config.uMode = 0x13;
    PCHeadlessStart(config);
    PCHeadlessCopyOutputTo(-1);
    PCConsoleWrite("Unsupported");
    EXPECT_EQ(PCHeadlessConsoleOutput(), "Unsupported");
    EXPECT_EQ(PCHeadlessRowText(0), std::string(80, ' '));
}

TEST_F(PcConsoleTest, OutputIsCopiedToTheChosenDescriptor)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    PCHeadlessCopyOutputTo(fds[1]);
    PCConsoleWrite("copy me");
    // The copy is turned off before the descriptor is closed, so the machine is not left holding a
    // closed number.
    PCHeadlessCopyOutputTo(-1);
    close(fds[1]);
    // Zeroed, so the seven bytes read are already a terminated string for the comparison below.
    char buf[32] = {};
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 7);
    EXPECT_STREQ(buf, "copy me");
    close(fds[0]);
}

TEST_F(PcConsoleTest, ScriptedKeysComeOutInOrder)
{
    // The length is given because the string holds a zero byte; without it the script would end
    // after the a.
    PCHeadlessQueueKeys(std::string("a\0\x3B\xE0\x48", 5));
    EXPECT_EQ(PCConsoleInputStatus(), 0xFF);
    EXPECT_EQ(PCConsoleInputStatus(), 0xFF);  // testing takes nothing
    const uint8_t want[] = {'a', 0x00, 0x3B, 0xE0, 0x48};
    for (uint8_t u : want)
        EXPECT_EQ(PCConsoleReadByte(), u);
}

// State for the idle hook, handed over as a void pointer. The test sets the machine's clock from
// tClock first, so that both start at 1000.
struct IdleScript {
    int iCalls = 0;
    int32_t tClock = 1000;
};

// Each idle call moves the clock on by one second, and the third types a key, which is what lets a
// blocked read return.
void AdvanceClockThenType(void *p)
{
    auto *s = static_cast<IdleScript *>(p);
    ++s->iCalls;
    PCHeadlessSetClock(++s->tClock);
    if (s->iCalls == 3)
        PCHeadlessQueueKeys("k");
}

TEST_F(PcConsoleTest, AnEmptyScriptRunsTheIdleHook)
{
    IdleScript script;
    PCHeadlessSetClock(script.tClock);
    PCHeadlessOnIdle(AdvanceClockThenType, &script);
    EXPECT_EQ(PCClockSeconds(), 1000);
    // A status query on an empty script runs the hook once and reports 0, taking the clock from
    // 1000 to 1001. The read then runs it twice more, until the third call queues the k, which
    // gives 3 calls and 1003.
    EXPECT_EQ(PCConsoleInputStatus(), 0);
    EXPECT_EQ(PCClockSeconds(), 1001);
    EXPECT_EQ(PCConsoleReadByte(), 'k');
    EXPECT_EQ(script.iCalls, 3);
    EXPECT_EQ(PCClockSeconds(), 1003);
}

TEST(PcConsoleDeathTest, AnEmptyScriptWithNothingToWaitForEndsLoudly)
{
    // The read ends the whole process by abort, so it runs in a child. With no keys, no idle hook
    // and no watched descriptor, nothing could ever end the wait.
    const ChildResult r = RunInChild([] {
        PCHeadlessStart({});
        (void)PCConsoleReadByte();
    });
    EXPECT_FALSE(r.bExited);
    EXPECT_EQ(r.iSignal, SIGABRT);
    EXPECT_NE(r.sError.find("scripted keyboard ran dry"), std::string::npos);
}

TEST(PcConsoleDeathTest, OutputBeforeExitReachesTheParent)
{
    const ChildResult r = RunInChild([] {
        PCHeadlessStart({});
        // There is no flush here and the copy is left at its default, so the line has to reach the
        // parent through the ordinary exit.
        std::printf("VELKPlotChar(): Screen uninitialised.\n");
        std::exit(1);
    });
    EXPECT_TRUE(r.bExited);
    EXPECT_EQ(r.iExitStatus, 1);
    EXPECT_EQ(r.sOutput, "VELKPlotChar(): Screen uninitialised.\n");
}

struct Received {
    int iCalls = 0;
    std::string sData;
};

// Takes up to 64 bytes a call and gathers them across calls. Enter is queued once the gathered
// text is exactly "ping", which ends a keyboard read that is waiting on this socket.
void ReadSocket(int fd, void *p)
{
    auto *r = static_cast<Received *>(p);
    ++r->iCalls;
    char buf[64];
    const ssize_t n = read(fd, buf, sizeof buf);
    // End of stream (0) and failure (-1) add nothing, though the call is still counted.
    if (n > 0)
        r->sData.append(buf, static_cast<std::size_t>(n));
    if (r->sData == "ping")
        PCHeadlessQueueKeys("\r");
}

TEST_F(PcConsoleTest, WatchedDescriptorsRunWhileTheScriptIsEmpty)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    Received r;
    PCWatchDescriptor(sv[0], ReadSocket, &r);
    // With nothing to read, a run of the watchers returns without calling the handler.
    PCRunWatchers();
    EXPECT_EQ(r.iCalls, 0);
    ASSERT_EQ(write(sv[1], "ping", 4), 4);
    // The script is empty, so this read waits on the watched socket; the handler takes the ping
    // and queues the very key returned here.
    EXPECT_EQ(PCConsoleReadByte(), '\r');
    EXPECT_EQ(r.sData, "ping");
    EXPECT_EQ(r.iCalls, 1);

    PCUnwatchDescriptor(sv[0]);
    // These bytes stay unread in the socket: once unwatched, the handler is not called and the
    // count stays at 1.
    ASSERT_EQ(write(sv[1], "more", 4), 4);
    PCRunWatchers();
    EXPECT_EQ(r.iCalls, 1);
    close(sv[0]);
    close(sv[1]);
}

// The wait keeps its descriptors from wait to wait; a descriptor number that
// comes back for a new socket (the old one closed, unwatched first or not)
// is the new socket's, and a handler that watches another descriptor from
// inside the wait has it watched by the next.
TEST_F(PcConsoleTest, AWatchedNumberThatComesBackIsTheNewDescriptors)
{
    for (const bool bUnwatchFirst : {true, false}) {
        SCOPED_TRACE(bUnwatchFirst ? "unwatched, then closed" : "closed while watched");
        int old[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, old), 0);
        Received r;
        PCWatchDescriptor(old[0], ReadSocket, &r);
        // One wait while the old socket is open, so that the wait has already taken it up when the
        // number changes hands.
        PCRunWatchers();
        if (bUnwatchFirst)
            PCUnwatchDescriptor(old[0]);
        close(old[0]);
        close(old[1]);

        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        // A precondition of the test: if the number did not come back, the checks below would say
        // nothing about reuse.
        ASSERT_EQ(sv[0], old[0]);  // the lowest free number comes back
        PCWatchDescriptor(sv[0], ReadSocket, &r);
        ASSERT_EQ(write(sv[1], "ping", 4), 4);
        PCRunWatchers();
        EXPECT_EQ(r.sData, "ping");
        // The old and the new watch share one handler and one record, so a leftover old entry that
        // also ran would make this 2.
        EXPECT_EQ(r.iCalls, 1);
        PCUnwatchDescriptor(sv[0]);
        close(sv[0]);
        close(sv[1]);
    }
}

// Carries the second descriptor and its record into the first one's handler; it must outlive both
// watches.
struct Chain {
    int fdSecond;
    Received second;
};

void WatchTheSecond(int fd, void *p)
{
    // The byte has to be taken off the socket, or the first descriptor would still be readable at
    // the next wait. Its value does not matter, and the negation quiets the warning about an
    // ignored result.
    char c;
    (void)!read(fd, &c, 1);
    auto *chain = static_cast<Chain *>(p);
    PCWatchDescriptor(chain->fdSecond, ReadSocket, &chain->second);
}

TEST_F(PcConsoleTest, ADescriptorWatchedFromAHandlerIsWatchedByTheNextWait)
{
    int first[2], second[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, first), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, second), 0);
    Chain chain{second[0], {}};
    PCWatchDescriptor(first[0], WatchTheSecond, &chain);
    ASSERT_EQ(write(first[1], "x", 1), 1);
    // This run only delivers the x, whose handler adds the second watch. The ping is written
    // afterwards and is left to the next run.
    PCRunWatchers();
    ASSERT_EQ(write(second[1], "ping", 4), 4);
    PCRunWatchers();
    EXPECT_EQ(chain.second.sData, "ping");
    // Unwatched from outside, it is no longer read.
    PCUnwatchDescriptor(second[0]);
    ASSERT_EQ(write(second[1], "more", 4), 4);
    PCRunWatchers();
    EXPECT_EQ(chain.second.sData, "ping");
    PCUnwatchDescriptor(first[0]);
    for (int fd : {first[0], first[1], second[0], second[1]})
        close(fd);
}

TEST_F(PcConsoleTest, TheKeyAfterAMessageTakesItDownAndIsStillPassedOn)
{
    PCHeadlessQueueKeys("a");  // typed before the message went up
    PCConsoleShowMessage("Chat request from: ALICE");
    EXPECT_TRUE(PCHeadlessMessageShowing());
    EXPECT_EQ(PCHeadlessLastMessage(), "Chat request from: ALICE");
    EXPECT_EQ(PCConsoleReadByte(), 'a');
    EXPECT_TRUE(PCHeadlessMessageShowing());  // 'a' came before it
    PCHeadlessQueueKeys(std::string("\0\x3B"
                                    "b",
                                    3));
    EXPECT_EQ(PCConsoleReadByte(), 0x00);  // F1 takes it down and is read whole
    EXPECT_FALSE(PCHeadlessMessageShowing());
    EXPECT_EQ(PCConsoleReadByte(), 0x3B);
    EXPECT_EQ(PCConsoleReadByte(), 'b');
    EXPECT_EQ(PCHeadlessLastMessage(), "Chat request from: ALICE");
    // Text memory is not touched by a message.
    EXPECT_EQ(PCHeadlessRowText(24), std::string(80, ' '));
}

TEST_F(PcConsoleTest, ANewerMessageReplacesTheOldOneAndOneKeyTakesItDown)
{
    PCConsoleShowMessage("first");
    PCConsoleShowMessage("second");
    EXPECT_EQ(PCHeadlessLastMessage(), "second");
    // Messages do not stack: x takes down the second and the first does not come back, so y is
    // read with nothing showing.
    PCHeadlessQueueKeys("xy");
    EXPECT_EQ(PCConsoleReadByte(), 'x');
    EXPECT_FALSE(PCHeadlessMessageShowing());
    EXPECT_EQ(PCConsoleReadByte(), 'y');
}

// A flood of messages: one bell for the first, none for the same text while
// it shows, none within two seconds of the last bell, one again after.
TEST_F(PcConsoleTest, MessagesRingOneBellEachAtMostAndNoneWithinTwoSeconds)
{
    // One step of a single running story: uBells is the total since the start, not the bells of
    // this step.
    struct Step {
        int32_t iSecond;
        const char *pText;
        bool bKeyFirst;  // a key took the message down before this one
        uint32_t uBells;
    };
    // Bells ring at seconds 0, 2 and 4. At second 2 exactly two seconds have passed, which is
    // enough; at second 3 only one has, so the message shows silently.
    const Step steps[] = {
        {0, "Chat request from: ALICE", false, 1},
        {0, "Chat request from: ALICE", false, 1},  // the same, still up
        {0, "Chat request from: ALICE", true, 1},   // again after a key: too soon
        {1, "Chat request from: BOB", false, 1},    // another text: too soon
        {2, "Chat request from: BOB", false, 1},    // the same, still up
        {2, "Chat request from: ALICE", false, 2},  // two seconds on
        {3, "Chat request from: ALICE", true, 2},
        {4, "Chat request from: ALICE", true, 3},
    };
    const int32_t tStart = 1000000;
    // The machine is not restarted between steps, since each one depends on the message and the
    // last bell before it.
    for (const Step &step : steps) {
        PCHeadlessSetClock(tStart + step.iSecond);
        if (step.bKeyFirst) {
            // The key is queued while the message is up, so reading it takes the message down and
            // the same text counts as new.
            PCHeadlessQueueKeys("k");
            EXPECT_EQ(PCConsoleReadByte(), 'k');
        }
        PCConsoleShowMessage(step.pText);
        EXPECT_TRUE(PCHeadlessMessageShowing());
        EXPECT_EQ(PCHeadlessLastMessage(), step.pText);
        EXPECT_EQ(PCHeadlessBellCount(), step.uBells) << step.iSecond << " " << step.pText;
    }
}

TEST_F(PcConsoleTest, ANoticeTakesNoKeyOutlastsAMessageAndGoesOnlyWhenWithdrawn)
{
    PCConsoleShowNotice("File server not answering; still trying.");
    EXPECT_EQ(PCHeadlessNotice(), "File server not answering; still trying.");
    // A notice is kept apart from messages and does not count as one, so the key below has nothing
    // to take down.
    EXPECT_FALSE(PCHeadlessMessageShowing());
    PCHeadlessQueueKeys("a");
    EXPECT_EQ(PCConsoleReadByte(), 'a');
    PCConsoleShowMessage("Chat request from: ALICE");
    PCHeadlessQueueKeys("x");
    EXPECT_EQ(PCConsoleReadByte(), 'x');  // the message goes with it
    EXPECT_FALSE(PCHeadlessMessageShowing());
    EXPECT_EQ(PCHeadlessNotice(), "File server not answering; still trying.");
    EXPECT_EQ(PCHeadlessRowText(24), std::string(80, ' '));
    PCConsoleWithdrawNotice();
    EXPECT_EQ(PCHeadlessNotice(), "");
}

// The console is its machine's: one made while another follows the
// terminal's size follows none until its own program asks, and the first
// still follows once it is the newest again.
TEST_F(PcConsoleTest, ANewMachineFollowsNoSizeUntilItsProgramAsks)
{
    PCSetDisplayMinimum(80, 25);
    {
        PCMachine fresh;
        PCHeadlessResize(100, 30);
        PCHeadlessQueueKeys("b");
        EXPECT_EQ(PCConsoleReadByte(), 'b') << "no resize key before it";
    }
    PCHeadlessResize(100, 30);
    EXPECT_EQ(PCConsoleReadByte(), 0x00);
    EXPECT_EQ(PCConsoleReadByte(), kPCResizeScan);
}

}  // namespace
