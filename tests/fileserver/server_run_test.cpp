// The server run inside this very process: a run owns all of its state, so
// two runs at once, and a run after another, each start clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fileserver/server.h"
#include "fileserver/server_harness.h"
#include "fileserver/server_thread.h"

namespace {

using harness::InProcessRun;
using harness::Station;
using harness::userNames;

ServerOptions optionsFor(const std::string &socket, const std::string &users)
{
    ServerOptions options;
    options.socketPath = socket;
    options.users = {users};
    options.chosenNames = true;
    return options;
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
    harness::TempDir temp;
    const std::string &dir = temp.path;
    ASSERT_FALSE(dir.empty());
    std::string first = dir + "/first.sock", second = dir + "/second.sock";
    {
        InProcessRun a(optionsFor(first, "QAlice"));
        InProcessRun b(optionsFor(second, "QBob"));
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
        InProcessRun again(optionsFor(first, "QCarol"));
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
