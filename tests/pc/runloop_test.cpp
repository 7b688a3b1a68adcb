// The station's run loop: watched descriptors, timers and the waits that
// run them, on a fresh headless machine.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pc/pc.h"

namespace {

class Pipe {
public:
    Pipe() { EXPECT_EQ(::pipe2(m_fds, O_CLOEXEC | O_NONBLOCK), 0); }
    ~Pipe()
    {
        PCUnwatchDescriptor(m_fds[0]);
        ::close(m_fds[0]);
        ::close(m_fds[1]);
    }
    int ReadEnd() const { return m_fds[0]; }
    int WriteEnd() const { return m_fds[1]; }
    void Write(const std::string &s)
    {
        ASSERT_EQ(::write(m_fds[1], s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }

private:
    int m_fds[2] = {-1, -1};
};

// What the handlers saw, in order.
struct Log {
    std::vector<std::string> events;
};

void ReadInto(int fd, void *pContext)
{
    char buffer[64];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        static_cast<Log *>(pContext)->events.emplace_back(buffer, static_cast<std::size_t>(n));
    }
}

struct Tick {
    Log *pLog;
    const char *pName;
};

void Ticked(void *pContext)
{
    auto *p = static_cast<Tick *>(pContext);
    p->pLog->events.emplace_back(p->pName);
}

bool AtLeastThree(void *pContext) { return static_cast<Log *>(pContext)->events.size() >= 3; }
bool AnyEvent(void *pContext) { return !static_cast<Log *>(pContext)->events.empty(); }

class RunLoopTest : public ::testing::Test {
protected:
    void SetUp() override { PCHeadlessStart(PCHeadlessConfig{}); }
};

TEST_F(RunLoopTest, AWaitRunsTheHandlerOfAReadableDescriptor)
{
    Pipe pipe;
    Log log;
    PCWatchDescriptor(pipe.ReadEnd(), ReadInto, &log);
    pipe.Write("datagram");
    EXPECT_TRUE(PCRunUntil(PCMonotonicMs() + 5000, AnyEvent, &log));
    EXPECT_EQ(log.events, std::vector<std::string>{"datagram"});

    // Unwatched, it is left alone: the wait runs out.
    PCUnwatchDescriptor(pipe.ReadEnd());
    pipe.Write("later");
    log.events.clear();
    EXPECT_FALSE(PCRunUntil(PCMonotonicMs() + 50, AnyEvent, &log));
    EXPECT_TRUE(log.events.empty());
}

TEST_F(RunLoopTest, TimersFireInTheOrderTheyAreDueAndAStoppedOneNever)
{
    Log log;
    Tick late{&log, "late"}, early{&log, "early"}, stopped{&log, "stopped"};
    PCStartTimer(40, 0, Ticked, &late);
    PCStartTimer(10, 0, Ticked, &early);
    PCStopTimer(PCStartTimer(20, 0, Ticked, &stopped));
    PCRunUntil(PCMonotonicMs() + 200, nullptr, nullptr);
    EXPECT_EQ(log.events, (std::vector<std::string>{"early", "late"}));
}

TEST_F(RunLoopTest, ARepeatingTimerFiresUntilStopped)
{
    Log log;
    Tick tick{&log, "tick"};
    const int iTimer = PCStartTimer(1, 5, Ticked, &tick);
    EXPECT_TRUE(PCRunUntil(PCMonotonicMs() + 5000, AtLeastThree, &log));
    PCStopTimer(iTimer);
    const std::size_t uFired = log.events.size();
    PCRunUntil(PCMonotonicMs() + 30, nullptr, nullptr);
    EXPECT_EQ(log.events.size(), uFired);
}

// A handler that waits again (an answer that sends the next request): the
// inner wait runs the other handlers, and nothing is lost or run twice.
struct Nested {
    Pipe *pOther;
    Log *pLog;
    int iRuns = 0;
};

void WaitsAgain(int fd, void *pContext)
{
    auto *p = static_cast<Nested *>(pContext);
    char c;
    while (::read(fd, &c, 1) == 1) {}
    ++p->iRuns;
    p->pOther->Write("inner");
    PCRunUntil(PCMonotonicMs() + 5000, AnyEvent, p->pLog);
}

TEST_F(RunLoopTest, AHandlerMayWaitAgain)
{
    Pipe outer, inner;
    Log log;
    Nested nested{&inner, &log};
    PCWatchDescriptor(outer.ReadEnd(), WaitsAgain, &nested);
    PCWatchDescriptor(inner.ReadEnd(), ReadInto, &log);
    outer.Write("x");
    EXPECT_TRUE(PCRunUntil(PCMonotonicMs() + 5000, AnyEvent, &log));
    EXPECT_EQ(nested.iRuns, 1);
    EXPECT_EQ(log.events, std::vector<std::string>{"inner"});
}

TEST_F(RunLoopTest, AWaitForWritingEndsOnceThereIsRoomOrAtTheDeadline)
{
    Pipe pipe;
    EXPECT_TRUE(PCRunUntilWritable(pipe.WriteEnd(), PCMonotonicMs() + 5000, nullptr, nullptr));
    std::string block(4096, 'x');
    while (::write(pipe.WriteEnd(), block.data(), block.size()) > 0) {}
    EXPECT_FALSE(PCRunUntilWritable(pipe.WriteEnd(), PCMonotonicMs() + 50, nullptr, nullptr));
}

TEST_F(RunLoopTest, AFreshMachineHasNothingWatchedAndNoTimers)
{
    Pipe pipe;
    Log log;
    Tick tick{&log, "tick"};
    PCWatchDescriptor(pipe.ReadEnd(), ReadInto, &log);
    PCStartTimer(1, 1, Ticked, &tick);
    PCHeadlessStart(PCHeadlessConfig{});
    pipe.Write("old");
    EXPECT_FALSE(PCRunUntil(PCMonotonicMs() + 30, AnyEvent, &log));
}

TEST_F(RunLoopTest, ANewMachineHasAConsoleAndALoopOfItsOwn)
{
    Pipe pipe;
    Log log;
    PCWatchDescriptor(pipe.ReadEnd(), ReadInto, &log);
    PCHeadlessQueueKeys("a");
    {
        PCMachine fresh;
        pipe.Write("x");
        PCRunWatchers();
        EXPECT_TRUE(log.events.empty()) << "the new machine watches nothing";
        PCHeadlessQueueKeys("b");
        EXPECT_EQ(PCConsoleReadByte(), 'b');
    }
    // Back on the first: its key and its watch.
    EXPECT_EQ(PCConsoleReadByte(), 'a');
    EXPECT_TRUE(PCRunUntil(PCMonotonicMs() + 5000, AnyEvent, &log));
}

}  // namespace
