// The user directory, read from a real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/users.h"
#include "netware/netware.h"
#include "station.h"

using namespace apptest;

namespace {

std::vector<std::string> Names(int32_t iCount)
{
    std::vector<std::string> names;
    for (int32_t i = 0; i < iCount; ++i)
        names.emplace_back(GetUserName(i));
    return names;
}

// The names the server was given, in that order, at the end of the list
// (the host's own accounts come before them).
void ExpectEndsWith(const std::vector<std::string> &names, const std::vector<std::string> &tail)
{
    ASSERT_GE(names.size(), tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), names.end() - tail.size()))
        << "names: " << testing::PrintToString(names);
}

class Users : public ::testing::Test {
protected:
    // A fresh station for each case: its own console, run loop and client.
    NWStation m_station;
    void SetUp() override
    {
        StartApp(server, "alice");
        NWGETPRIMARYCONNECTIONID(&hConn);
    }
    Server server{"alice,zed,bob,carol"};
    NWCONN_HANDLE hConn = 0;
};

}  // namespace

TEST_F(Users, ScanGivesEveryUserInCreationOrder)
{
    const int32_t iCount = GetUsers(hConn);
    EXPECT_EQ(iCount, iNumUsers);
    EXPECT_EQ(GetUserCount(hConn), iCount);
    const auto names = Names(iCount);
    ExpectEndsWith(names, {"alice", "zed", "bob", "carol"});
    for (int32_t i = 1; i < iCount; ++i)
        EXPECT_LT(pUsers[i - 1].UserID, pUsers[i].UserID);
}

TEST_F(Users, EachOpeningReadsTheServerAfresh)
{
    const int32_t iFirst = GetUsers(hConn);
    FakeStation dave(server, "dave");
    const int32_t iSecond = GetUsers(hConn);
    EXPECT_EQ(iSecond, iFirst + 1);
    ExpectEndsWith(Names(iSecond), {"bob", "carol", "dave"});
}

// The table has room for what the first walk counted; a user who appears
// before the second walk is not written past its end, and only the entries
// filled are counted.
TEST_F(Users, ASecondWalkFindingMoreFillsOnlyTheTable)
{
    const int32_t iCount = GetUsers(hConn);
    FakeStation dave(server, "dave");
    EXPECT_EQ(ReadUserNames(hConn), iCount);
    EXPECT_EQ(iNumUsers, iCount);
    ExpectEndsWith(Names(iCount), {"zed", "bob", "carol"});
}

TEST_F(Users, ASecondWalkFindingNoneOffersNothing)
{
    ASSERT_GT(GetUsers(hConn), 0);
    server.Kill();
    EXPECT_EQ(ReadUserNames(hConn), 0);
    EXPECT_EQ(GetUsers(hConn), 0);
    EXPECT_EQ(pUsers, nullptr);
}
