// The server run inside this very process: a run owns all of its state, so
// two runs at once, and a run after another, each start clean.
#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fileserver/server.h"
#include "fileserver/server_harness.h"

namespace {

using harness::Station;

// One run of the server on a thread of the test, ended by SIGTERM sent to
// that thread alone: the run blocks the signal there and reads it from its
// signalfd, as the daemon does.
class InProcessRun {
public:
    InProcessRun(const std::string &socket, const std::string &users)
    {
        options_.socketPath = socket;
        options_.users = {users};
        options_.chosenNames = true;
        thread_ = std::thread([this] { status_ = runServer(options_); });
    }
    InProcessRun(const InProcessRun &) = delete;
    InProcessRun &operator=(const InProcessRun &) = delete;
    ~InProcessRun() { stop(); }

    // True once the run answers on its socket.
    bool answers() const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < deadline) {
            if (harness::canConnect(options_.socketPath))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Its exit status; -1 when it had ended already.
    int stop()
    {
        if (!thread_.joinable())
            return -1;
        ::pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
        return status_;
    }

private:
    ServerOptions options_;
    std::thread thread_;
    int status_ = -1;
};

std::vector<std::string> userNames(Station &station)
{
    std::vector<std::string> names;
    fsp::Frame response;
    fsp::ScanReply reply;
    if (station.request(fsp::kScanUsers, fsp::encodePayload(fsp::ScanRequest{}), response) &&
        response.code == fsp::kOk && fsp::decodePayload(response.payload, reply)) {
        for (const fsp::ObjectEntry &entry : reply.objects)
            names.push_back(entry.name);
    }
    return names;
}

bool holds(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Logs in under the name and gives the connection number (0 on failure).
uint16_t logIn(Station &station, const std::string &socket, const std::string &name)
{
    fsp::LoginReply answer;
    if (!station.connect(socket) || station.login(name, &answer) != fsp::kOk)
        return 0;
    return answer.connection;
}

TEST(ServerRun, TwoRunsAtOnceAndARunAfterThemEachOwnTheirState)
{
    struct TempDir {
        std::string path = harness::makeTempDir();
        ~TempDir() { harness::removeTree(path); }
    } temp;
    const std::string &dir = temp.path;
    ASSERT_FALSE(dir.empty());
    std::string first = dir + "/first.sock", second = dir + "/second.sock";
    {
        InProcessRun a(first, "QAlice");
        InProcessRun b(second, "QBob");
        ASSERT_TRUE(a.answers());
        ASSERT_TRUE(b.answers());

        Station atA, atB, againAtA;
        EXPECT_EQ(logIn(atA, first, "QWalker"), 1);
        EXPECT_EQ(logIn(atB, second, "QWalker"), 1);
        EXPECT_EQ(logIn(againAtA, first, "QRunner"), 2);
        std::vector<std::string> namesA = userNames(atA), namesB = userNames(atB);
        EXPECT_TRUE(holds(namesA, "QAlice") && holds(namesA, "QRunner"));
        EXPECT_FALSE(holds(namesA, "QBob"));
        EXPECT_TRUE(holds(namesB, "QBob"));
        EXPECT_FALSE(holds(namesB, "QAlice") || holds(namesB, "QRunner"));

        EXPECT_EQ(a.stop(), 0);
        EXPECT_TRUE(atA.waitClosed());
        EXPECT_EQ(atB.login("QOther"), fsp::kAlreadyLoggedIn) << "the other run goes on";
        EXPECT_EQ(b.stop(), 0);
        EXPECT_FALSE(harness::canConnect(first));
        EXPECT_FALSE(harness::canConnect(second));
    }
    {
        InProcessRun again(first, "QCarol");
        ASSERT_TRUE(again.answers());
        Station station;
        EXPECT_EQ(logIn(station, first, "QWalker"), 1);
        std::vector<std::string> names = userNames(station);
        EXPECT_TRUE(holds(names, "QCarol") && holds(names, "QWalker"));
        EXPECT_FALSE(holds(names, "QAlice") || holds(names, "QRunner"));
        EXPECT_EQ(again.stop(), 0);
    }
}

}  // namespace
