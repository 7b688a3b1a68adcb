// The server's log sink: repeats held back and counted on a set clock, a
// reader that never reads costing lines but never a wait, and a log file
// kept within its cap.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "fileserver/logsink.h"
#include "fileserver/server_harness.h"

namespace {

using Clock = RepeatLimiter::Clock;
using std::chrono::seconds;

TEST(RepeatKey, LinesThatDifferOnlyInTheirNumbersAreOneKind)
{
    struct Case {
        const char *a, *b;
        bool same;
    } cases[] = {
        {"cannot accept a station: Too many open files",
         "cannot accept a station: Too many open files", true},
        {"refused LOGIN from station pid 412 uid 1001: not allowed",
         "refused LOGIN from station pid 87125 uid 1001: not allowed", true},
        {"login connection 3 (alice), uid 1001 pid 5", "login connection 4 (bob), uid 1002 pid 6",
         false},
        {"dropped connection 7 (x1): bad frame", "dropped connection 8 (x22): bad frame", false},
        {"malformed frame (kind 0x07, 3 payload bytes)",
         "malformed frame (kind 0x03, 9 payload bytes)", false},
        {"station at 127.0.0.1:4000", "station at 10.1.2.3:51234", true},
        {"logout connection 1 (alice)", "login connection 1 (alice)", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(repeatKey(c.a) == repeatKey(c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(repeatKey("pid 412 uid 1001"), "pid # uid #");
    EXPECT_EQ(repeatKey("kind 0x07 (x22) 5s"), "kind #x07 (x22) #s");
}

TEST(RepeatLimiter, ShowsABurstPerWindowThenCountsAndSaysHowManyWhenTheWindowEnds)
{
    RepeatLimiter limiter;
    limiter.burst = 5;
    Clock::time_point t0{};
    std::vector<std::string> summaries;
    int shown = 0;
    for (int i = 0; i < 40; ++i) {  // four a second for 10 s
        std::string line =
            "cannot accept a station: Too many open files (" + std::to_string(i) + ")";
        shown += limiterAdmit(limiter, line, t0 + std::chrono::milliseconds(250 * i), summaries);
    }
    EXPECT_EQ(shown, 5);
    EXPECT_TRUE(summaries.empty());
    EXPECT_EQ(limiterNextExpiry(limiter), t0 + seconds(10));

    // Other lines are not held back by the flood.
    EXPECT_TRUE(limiterAdmit(limiter, "login connection 1 (alice), uid 1001 pid 5", t0 + seconds(9),
                             summaries));

    limiterExpire(limiter, t0 + seconds(9), summaries);
    EXPECT_TRUE(summaries.empty());
    limiterExpire(limiter, t0 + seconds(10), summaries);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0],
              "35 more lines like \"cannot accept a station: Too many open files (5)\" in 10 s");
    EXPECT_EQ(limiterNextExpiry(limiter), Clock::time_point::max());

    // A flood that goes on is counted window after window, not shown again.
    summaries.clear();
    EXPECT_FALSE(limiterAdmit(limiter, "cannot accept a station: Too many open files (99)",
                              t0 + seconds(11), summaries));
    limiterExpire(limiter, t0 + seconds(20), summaries);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0],
              "1 more line like \"cannot accept a station: Too many open files (99)\" in 10 s");

    // Once it has stopped for a whole window, the kind is shown again.
    summaries.clear();
    EXPECT_TRUE(limiterAdmit(limiter, "cannot accept a station: Too many open files (100)",
                             t0 + seconds(31), summaries));
    EXPECT_TRUE(summaries.empty());
}

TEST(RepeatLimiter, ALineAfterTheWindowBringsTheCountFirstAndAFloodStaysCounted)
{
    RepeatLimiter limiter;
    limiter.burst = 1;
    Clock::time_point t0{};
    std::vector<std::string> summaries;
    EXPECT_TRUE(limiterAdmit(limiter, "refused PING from station pid 1 uid 2: x", t0, summaries));
    EXPECT_FALSE(limiterAdmit(limiter, "refused PING from station pid 3 uid 2: x", t0, summaries));
    // Before the clock has closed the window: the count comes out first, and
    // the flood, still going, is not shown again.
    EXPECT_FALSE(limiterAdmit(limiter, "refused PING from station pid 4 uid 2: x", t0 + seconds(10),
                              summaries));
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0],
              "1 more line like \"refused PING from station pid 3 uid 2: x\" in 10 s");
    summaries.clear();
    limiterExpire(limiter, t0 + seconds(20), summaries);
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0],
              "1 more line like \"refused PING from station pid 4 uid 2: x\" in 10 s");
    EXPECT_TRUE(limiterAdmit(limiter, "refused PING from station pid 5 uid 2: x", t0 + seconds(30),
                             summaries));
}

// Forces a kind out of a full table while it still owes a count.
TEST(RepeatLimiter, RemembersABoundedNumberOfKindsAndLosesNoCount)
{
    RepeatLimiter limiter;
    limiter.maxEntries = 8;
    limiter.burst = 1;
    Clock::time_point t0{};
    std::vector<std::string> summaries;
    EXPECT_TRUE(limiterAdmit(limiter, "kind a", t0, summaries));
    // With a burst of 1 this second line is held back, leaving kind a with a count of 1 to report.
    EXPECT_FALSE(limiterAdmit(limiter, "kind a", t0, summaries));
    std::string name = "kind ";
    // These are 25 new kinds for a table of 8, all inside the first window, so kind a has to make
    // room before its time is up.
    for (char c = 'b'; c <= 'z'; ++c)
        EXPECT_TRUE(limiterAdmit(limiter, name + c, t0 + seconds(1), summaries)) << c;
    EXPECT_LE(limiter.entries.size(), 8u);
    // Making room brings out the count of kind a. It is the only summary, because each of the
    // other kinds came once and had nothing held back.
    ASSERT_EQ(summaries.size(), 1u);
    EXPECT_EQ(summaries[0], "1 more line like \"kind a\" in 10 s");
}

// Distinct lines, so that none is held back as a repeat.
std::string distinctLine(int i)
{
    // The number is written in letters, lowest digit first: 0 gives a, 26 gives ab and 27 gives
    // bb. Digits would not do, as repeatKey would turn them all into the same #. The tag.empty()
    // test makes 0 yield one letter instead of none.
    std::string tag;
    for (int n = i; n > 0 || tag.empty(); n /= 26)
        tag += static_cast<char>('a' + n % 26);
    return "quillor-server: line " + tag + " " + std::string(80, '.');
}

// Fills the sink while nobody reads the pipe, then reads everything and checks that each line was
// either delivered or counted as lost.
TEST(LogSink, AReaderThatNeverReadsCostsLinesNotWaitsAndTheLossIsCounted)
{
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    logSinkToStream(pipeFds[1]);
    const int total = 20000;  // 2 MB: far beyond the pipe and the queue
    for (int i = 0; i < total; ++i)
        logSinkPut(distinctLine(i));  // on a blocking sink this never ends

    // Now the reader catches up, until the writer has nothing left.
    ::fcntl(pipeFds[0], F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[65536];
    auto deadline = std::chrono::steady_clock::now() + seconds(20);
    // Being drained does not end the loop at once: the sink may have written its last bytes after
    // the read that found the pipe empty. One more read has to come back empty before the loop
    // stops.
    for (bool drained = false; std::chrono::steady_clock::now() < deadline;) {
        ssize_t got = ::read(pipeFds[0], buffer, sizeof buffer);
        if (got > 0)
            text.append(buffer, static_cast<size_t>(got));
        else if (drained)
            break;
        else
            drained = logSinkDrain(std::chrono::milliseconds(10));
    }
    std::regex lost("quillor-server: ([0-9]+) log lines lost: the log was read too slowly\n");
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, lost)) << text.size() << " bytes read";
    long written = 0;
    std::istringstream lines(text);
    // Only the test's own lines are counted; the report of lost lines starts differently and stays
    // out of the sum.
    for (std::string line; std::getline(lines, line);)
        written += line.rfind("quillor-server: line ", 0) == 0;
    long dropped = std::stol(match[1]);
    // A loss of zero would mean that the queue never filled and the test had proved nothing.
    EXPECT_GT(dropped, 0);
    EXPECT_EQ(written + dropped, total);
    // The sink goes back to standard error and is drained before the pipe is closed, so that it no
    // longer holds a descriptor this test is about to close.
    logSinkToStream(2);
    EXPECT_TRUE(logSinkDrain(std::chrono::seconds(5)));
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
}

TEST(LogSink, AFileIsStampedAndRotatedWithinItsCap)
{
    std::string dir = harness::makeTempDir();
    std::string path = dir + "/server.log";
    std::string error;
    const size_t cap = 4096;
    ASSERT_TRUE(logSinkToFile(path, cap, error)) << error;
    for (int i = 0; i < 200; ++i)  // about 21 KB
        logSinkPut(distinctLine(i));
    ASSERT_TRUE(logSinkDrain(std::chrono::seconds(5)));

    struct stat st, old;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(::stat((path + ".1").c_str(), &old), 0);
    EXPECT_LE(static_cast<size_t>(st.st_size), cap);
    EXPECT_LE(static_cast<size_t>(old.st_size), cap);
    EXPECT_GT(static_cast<size_t>(old.st_size), cap / 2);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(::access((path + ".2").c_str(), F_OK), -1);

    std::string text = harness::readFile(path);
    std::regex stamped(
        "^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} quillor-server: line ");
    std::istringstream lines(text);
    std::string line, last;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_search(line, stamped)) << line;
        last = line;
    }
    EXPECT_NE(last.find(distinctLine(199)), std::string::npos) << last;

    EXPECT_FALSE(logSinkToFile(dir + "/missing/server.log", cap, error));
    EXPECT_NE(error.find("cannot open the log"), std::string::npos) << error;
    logSinkToStream(2);
    EXPECT_TRUE(logSinkDrain(std::chrono::seconds(5)));
    harness::removeTree(dir);
}

}  // namespace
