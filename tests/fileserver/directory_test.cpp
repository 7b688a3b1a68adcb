// The list of users from the account database: the groups' members, the
// accounts seen before, a database that is slow or down, and the settings
// file. The server runs in this process with an account database of the
// test's own behind the server's DirectorySource.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fileserver/directory.h"
#include "fileserver/server.h"
#include "fileserver/server_harness.h"
#include "fileserver/server_thread.h"

namespace {

using harness::InProcessRun;
using harness::Station;
using harness::TempDir;
using harness::userNames;

// An account database that can be made slow (every call waits until it is
// let go) or down (every call fails).
class TestDirectory {
public:
    std::vector<DirectoryAccount> enumerated;
    std::map<std::string, std::vector<std::string>> groups;
    std::map<std::string, uid_t> named;  // found by name and uid, not enumerated

    void hold()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = true;
    }
    void letGo()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        held_ = false;
        moved_.notify_all();
    }
    void setDown(bool down)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        down_ = down;
    }
    void addMember(const std::string &group, const std::string &name, uid_t uid)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        groups[group].push_back(name);
        named[name] = uid;
    }
    int uidLookUps()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return uidLookUps_;
    }

    LookupResult enumerateAccounts(std::vector<DirectoryAccount> &accounts)
    {
        std::unique_lock<std::mutex> lock = wait();
        if (down_)
            return LookupResult::kFailed;
        accounts = enumerated;
        return LookupResult::kFound;
    }
    LookupResult groupMembers(const std::string &group, std::vector<std::string> &members)
    {
        std::unique_lock<std::mutex> lock = wait();
        if (down_)
            return LookupResult::kFailed;
        auto it = groups.find(group);
        if (it == groups.end())
            return LookupResult::kNotFound;
        members = it->second;
        return LookupResult::kFound;
    }
    LookupResult accountByName(const std::string &name, DirectoryAccount &account)
    {
        std::unique_lock<std::mutex> lock = wait();
        if (down_)
            return LookupResult::kFailed;
        auto it = named.find(name);
        if (it == named.end())
            return LookupResult::kNotFound;
        account = DirectoryAccount{it->first, it->second};
        return LookupResult::kFound;
    }
    LookupResult accountByUid(uid_t uid, std::string &name)
    {
        std::unique_lock<std::mutex> lock = wait();
        ++uidLookUps_;
        if (down_)
            return LookupResult::kFailed;
        for (const DirectoryAccount &account : enumerated)
            if (account.uid == uid) {
                name = account.name;
                return LookupResult::kFound;
            }
        for (const auto &[accountName, accountUid] : named)
            if (accountUid == uid) {
                name = accountName;
                return LookupResult::kFound;
            }
        return LookupResult::kNotFound;
    }

    // The server's view of it.
    DirectorySource source() { return harness::directoryTable(*this); }

private:
    std::unique_lock<std::mutex> wait()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        moved_.wait(lock, [&] { return !held_; });
        return lock;
    }
    std::mutex mutex_;
    std::condition_variable moved_;
    bool held_ = false;
    bool down_ = false;
    int uidLookUps_ = 0;
};

// Scans until the name is listed (at most the time given).
bool listedWithin(Station &station, const std::string &name, std::chrono::seconds most)
{
    auto deadline = std::chrono::steady_clock::now() + most;
    do {
        std::vector<std::string> names = userNames(station);
        if (std::find(names.begin(), names.end(), name) != names.end())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

const uid_t kMe = ::geteuid();

ServerOptions optionsAt(const std::string &dir)
{
    ServerOptions options;
    options.socketPath = dir + "/server.sock";
    return options;
}

// Any station logged in on the server, so that it may scan.
uint8_t logInAsMe(Station &station, const std::string &socket, fsp::LoginReply *reply = nullptr)
{
    if (!station.connect(socket))
        return fsp::kFailure;
    return station.login("", reply);
}

TEST(DirectoryList, HostAccountsThenEachGroupsMembersThenTheNamesGivenNoNameTwice)
{
    TempDir temp;
    auto accounts = std::make_shared<TestDirectory>();
    accounts->enumerated = {{"daemon", 1}, {"ann", 1901}, {"Bob", 1902}, {"svc", 70001}};
    accounts->named = {{"carol", 200000}, {"bob", 200001}, {"dan", 200002}, {"me", kMe}};
    if (kMe == 1 || kMe == 1901 || kMe == 1902 || kMe == 70001)
        GTEST_SKIP() << "the test's accounts take this process's uid";
    accounts->groups["chat"] = {"carol", "ann", "bob", "ghost", "bad name", "svc"};
    accounts->groups["staff"] = {"dan", "carol"};
    ServerOptions options = optionsAt(temp.path);
    options.usersGroups = {"chat", "nosuchgroup", "staff"};
    options.users = {"Zed", "ANN"};
    InProcessRun run(options, accounts->source());
    ASSERT_TRUE(run.answers());
    Station station;
    ASSERT_EQ(logInAsMe(station, options.socketPath), fsp::kOk);
    // svc is out of the uid range but a member; bob is Bob's case twin.
    const std::vector<std::string> expected{"ann", "Bob", "carol", "bob#200001",
                                            "svc", "dan", "Zed",   "me"};
    EXPECT_EQ(userNames(station), expected);
}

TEST(DirectoryList, AMemberAddedIsListedAtTheNextReadAndAReadThatFailsKeepsTheList)
{
    TempDir temp;
    auto accounts = std::make_shared<TestDirectory>();
    accounts->named = {{"me", kMe}};
    accounts->addMember("chat", "ann", 200000);
    ServerOptions options = optionsAt(temp.path);
    options.usersGroups = {"chat"};
    options.usersRefreshSeconds = 1;
    InProcessRun run(options, accounts->source());
    ASSERT_TRUE(run.answers());
    Station station;
    ASSERT_EQ(logInAsMe(station, options.socketPath), fsp::kOk);
    accounts->addMember("chat", "bea", 200001);
    EXPECT_TRUE(listedWithin(station, "bea", std::chrono::seconds(10)));
    accounts->setDown(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // two reads that fail
    const std::vector<std::string> expected{"ann", "me", "bea"};
    EXPECT_EQ(userNames(station), expected);
}

TEST(DirectoryList, ADatabaseThatHangsLeavesTheServerServingAndTheLoginUnderTheUidsNumber)
{
    TempDir temp;
    auto accounts = std::make_shared<TestDirectory>();
    accounts->named = {{"me", kMe}};
    accounts->addMember("chat", "ann", 200000);
    accounts->hold();
    ServerOptions options = optionsAt(temp.path);
    options.usersGroups = {"chat"};
    options.lookupWaitMs = 1500;
    InProcessRun run(options, accounts->source());
    ASSERT_TRUE(run.answers()) << "listens though the first read has not come";

    // The login waits for the database; another station is served meanwhile.
    Station waiting, other;
    ASSERT_TRUE(waiting.connect(options.socketPath));
    fsp::Bytes login;
    fsp::encodeFrame(fsp::kLogin, 0, 7, fsp::encodePayload(fsp::LoginRequest{""}), login, SIZE_MAX);
    ASSERT_TRUE(waiting.sendRaw(login));
    ASSERT_TRUE(other.connect(options.socketPath));
    fsp::Frame response;
    ASSERT_TRUE(other.request(fsp::kPing, {}, response));
    EXPECT_EQ(response.code, fsp::kOk);
    EXPECT_FALSE(waiting.readFrame(response, 0)) << "answered while the login still waits";
    ASSERT_TRUE(waiting.readFrame(response, 5000))
        << "the login is answered at the end of the wait";
    EXPECT_EQ(response.code, fsp::kOk);
    fsp::LoginReply granted;
    ASSERT_TRUE(fsp::decodePayload(response.payload, granted));
    EXPECT_EQ(granted.name, std::to_string(kMe));
    EXPECT_EQ(userNames(waiting), std::vector<std::string>{std::to_string(kMe)});

    // Once the database answers, its list comes and the uid has its name.
    accounts->letGo();
    EXPECT_TRUE(listedWithin(waiting, "ann", std::chrono::seconds(10)));
    fsp::LoginReply named;
    Station later;
    ASSERT_EQ(logInAsMe(later, options.socketPath, &named), fsp::kOk);
    EXPECT_EQ(named.name, "me");
}

// Connections not logged in, as STATUS counts them (the one asking aside).
int connecting(Station &asking)
{
    fsp::Frame response;
    fsp::StatusReply reply;
    if (!asking.request(fsp::kStatus, fsp::encodePayload(fsp::StatusRequest{}), response) ||
        response.code != fsp::kOk || !fsp::decodePayload(response.payload, reply))
        return -1;
    return reply.connecting;
}

TEST(DirectoryList, AStationThatHangsUpWhileItsLoginWaitsIsGoneAtOnce)
{
    TempDir temp;
    auto accounts = std::make_shared<TestDirectory>();
    ServerOptions options = optionsAt(temp.path);
    options.lookupWaitMs = 60000;
    options.loginTimeoutSeconds = 120;
    InProcessRun run(options, accounts->source());
    ASSERT_TRUE(run.answers());
    accounts->hold();  // from here on the database does not answer
    Station asking;
    ASSERT_TRUE(asking.connect(options.socketPath));
    {
        Station leaving;
        ASSERT_TRUE(leaving.connect(options.socketPath));
        fsp::Bytes login;
        fsp::encodeFrame(fsp::kLogin, 0, 1, fsp::encodePayload(fsp::LoginRequest{""}), login,
                         SIZE_MAX);
        ASSERT_TRUE(leaving.sendRaw(login));
        for (int i = 0; i < 100 && connecting(asking) != 1; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(connecting(asking), 1) << "its login waits";
    }  // closed: hung up
    int left = -1;
    for (int i = 0; i < 300 && (left = connecting(asking)) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(left, 0) << "still held though nobody is left to answer";
    accounts->letGo();
}

TEST(DirectoryList, AnAccountThatLoggedInIsListedAfterARestartAndLogsInWithTheDatabaseDown)
{
    TempDir temp;
    const std::string stateDir = temp.path + "/state";
    ASSERT_EQ(::mkdir(stateDir.c_str(), 0700), 0);
    auto accounts = std::make_shared<TestDirectory>();
    accounts->named = {{"outsider", kMe}};
    accounts->addMember("chat", "ann", 200000);
    ServerOptions options = optionsAt(temp.path);
    options.usersGroups = {"chat"};
    options.stateDir = stateDir;
    {
        InProcessRun run(options, accounts->source());
        ASSERT_TRUE(run.answers());
        Station station;
        fsp::LoginReply granted;
        ASSERT_EQ(logInAsMe(station, options.socketPath, &granted), fsp::kOk);
        EXPECT_EQ(granted.name, "outsider");
        EXPECT_EQ(run.stop(), 0);
    }
    struct stat st {};
    const std::string file = stateDir + "/seen-users";
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(harness::readFile(file).rfind("outsider " + std::to_string(kMe) + " ", 0), 0u);

    // Listed from the start of the next run, and logs in under its name
    // while the database gives nothing.
    accounts->setDown(true);
    options.lookupWaitMs = 300;
    InProcessRun again(options, accounts->source());
    ASSERT_TRUE(again.answers());
    Station station;
    fsp::LoginReply granted;
    ASSERT_EQ(logInAsMe(station, options.socketPath, &granted), fsp::kOk);
    EXPECT_EQ(granted.name, "outsider");
    EXPECT_EQ(userNames(station), std::vector<std::string>{"outsider"});
    EXPECT_GE(accounts->uidLookUps(), 1) << "the name was asked for, not just taken";
}

TEST(DirectoryList, AReadGivesEachMemberOnceWithItsUidAndTellsTheGroupsThatFailed)
{
    TestDirectory accounts;
    accounts.enumerated = {{"ann", 1001}, {"far", 90000}};
    accounts.named = {{"carol", 200000}};
    accounts.groups["chat"] = {"far", "carol", "ann", "carol"};
    DirectoryPlan plan;
    plan.groups = {"chat", "gone"};
    DirectoryListing listing = readDirectory(accounts.source(), plan);
    const std::vector<DirectoryAccount> expected{{"ann", 1001}, {"far", 90000}, {"carol", 200000}};
    EXPECT_EQ(listing.accounts, expected);
    EXPECT_TRUE(listing.enumerated);
    EXPECT_EQ(listing.missing, std::vector<std::string>{"gone"});
    EXPECT_TRUE(listing.failed.empty());
    accounts.setDown(true);
    listing = readDirectory(accounts.source(), plan);
    EXPECT_TRUE(listing.accounts.empty());
    EXPECT_FALSE(listing.enumerated);
    EXPECT_EQ(listing.failed, (std::vector<std::string>{"chat", "gone"}));
}

TEST(SeenUsers, KeptInOrderRenewedOncePerDayAndBounded)
{
    std::vector<SeenUser> users;
    EXPECT_TRUE(noteSeenUser(users, {"ann", 1001}, 1000));
    EXPECT_TRUE(noteSeenUser(users, {"bob", 1002}, 1001));
    EXPECT_FALSE(noteSeenUser(users, {"ann", 1001}, 2000)) << "seen lately: nothing to write";
    EXPECT_TRUE(noteSeenUser(users, {"ann", 1001}, 1000 + kSeenRewriteSeconds));
    EXPECT_TRUE(noteSeenUser(users, {"bob", 1003}, 1002)) << "the name's account changed";
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0].account, (DirectoryAccount{"ann", 1001}));
    EXPECT_EQ(users[1].account, (DirectoryAccount{"bob", 1003}));

    users.clear();
    for (size_t i = 0; i < kMaxSeenUsers; ++i)
        users.push_back({{"u" + std::to_string(i), static_cast<uid_t>(10000 + i)},
                         static_cast<long>(i == 1 ? 50 : 100 + i)});
    EXPECT_TRUE(noteSeenUser(users, {"newest", 1}, 100000));
    ASSERT_EQ(users.size(), kMaxSeenUsers);
    EXPECT_EQ(users[1].account.name, "u2") << "the one seen longest ago left";
    EXPECT_EQ(users.back().account.name, "newest");
}

TEST(SeenUsers, TheFileIsWrittenWholeAndReadBackSkippingWhatDoesNotRead)
{
    TempDir temp;
    const std::string path = temp.path + "/seen-users";
    std::vector<SeenUser> users{{{"ann", 1001}, 5}, {{"bob", 4000000000u}, 6}};
    std::string error;
    ASSERT_TRUE(writeSeenUsers(path, users, error)) << error;
    EXPECT_EQ(harness::readFile(path), "ann 1001 5\nbob 4000000000 6\n");
    EXPECT_NE(::access((path + ".new").c_str(), F_OK), 0);
    {
        std::ofstream out(path, std::ios::app);
        out << "bad name 1 2\nann 1005 7\nshort\ncarol 1003 8\n";
    }
    std::vector<SeenUser> read;
    ASSERT_TRUE(readSeenUsers(path, read, error)) << error;
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[2].account, (DirectoryAccount{"carol", 1003}));
    EXPECT_EQ(read[2].lastLogin, 8);

    std::vector<SeenUser> none;
    EXPECT_TRUE(readSeenUsers(temp.path + "/missing", none, error));
    EXPECT_TRUE(none.empty());
    EXPECT_FALSE(writeSeenUsers(temp.path + "/no/such/dir/seen-users", users, error));
    EXPECT_NE(error.find("No such file"), std::string::npos) << error;
}

// The settings file and the command line over it.
class ServerSettings : public ::testing::Test {
protected:
    TempDir temp;
    std::string file = temp.path + "/quillor-server.conf";

    void write(const std::string &text) { std::ofstream(file) << text; }
    bool parse(std::vector<std::string> args, ServerOptions &options, std::string &error)
    {
        args.insert(args.begin(), "quillor-server");
        std::vector<char *> argv;
        for (std::string &arg : args)
            argv.push_back(arg.data());
        return parseServerOptions(static_cast<int>(argv.size()), argv.data(), options, error);
    }
    void TearDown() override { ::unsetenv("STATE_DIRECTORY"); }
};

TEST_F(ServerSettings, TheFileSetsAndTheCommandLineOverrides)
{
    write("# the site's settings\n\nusers-group = chat, staff\n  users-refresh = 30  \n"
          "state-dir = /var/lib/quillor\nusers = Ann,Bob\nmax-per-account = 8\n");
    ServerOptions options;
    std::string error;
    ASSERT_TRUE(parse({"--config", file}, options, error)) << error;
    EXPECT_EQ(options.usersGroups, (std::vector<std::string>{"chat", "staff"}));
    EXPECT_EQ(options.usersRefreshSeconds, 30);
    EXPECT_EQ(options.stateDir, "/var/lib/quillor");
    EXPECT_EQ(options.users, (std::vector<std::string>{"Ann", "Bob"}));
    EXPECT_EQ(options.maxPerAccount, 8);

    ServerOptions over;
    ASSERT_TRUE(parse({"--config=" + file, "--users-group", "ops", "--users-group=dev",
                       "--max-per-account", "3", "--state-dir", "/srv/q"},
                      over, error))
        << error;
    EXPECT_EQ(over.usersGroups, (std::vector<std::string>{"ops", "dev"})) << "a list replaced";
    EXPECT_EQ(over.users, (std::vector<std::string>{"Ann", "Bob"})) << "not given: the file's";
    EXPECT_EQ(over.maxPerAccount, 3);
    EXPECT_EQ(over.stateDir, "/srv/q");
}

TEST_F(ServerSettings, ABadFileIsAClearError)
{
    struct Case {
        const char *text;
        const char *error;
    } cases[] = {
        {"users-group = chat\nnonsense\n", ":2: not a \"key = value\" line"},
        {"colour = blue\n", ":1: unknown setting \"colour\""},
        {"chosen-names = yes\n", ":1: unknown setting \"chosen-names\""},
        {"\nusers-refresh = soon\n", ":2: --users-refresh needs a number of seconds"},
        {"users-group = chat,,staff\n", ":1: not a valid group name: \"\""},
        {"users = two words\n", ":1: not a valid user name: \"two words\""},
    };
    for (const Case &c : cases) {
        write(c.text);
        ServerOptions options;
        std::string error;
        EXPECT_FALSE(parse({"--config", file}, options, error)) << c.text;
        EXPECT_EQ(error.find(file + c.error), 0u) << c.text << " gave " << error;
    }
    ServerOptions options;
    std::string error;
    EXPECT_FALSE(parse({"--config", temp.path + "/missing.conf"}, options, error));
    EXPECT_EQ(error, temp.path + "/missing.conf: No such file or directory");
}

TEST_F(ServerSettings, TheStateDirectoryOfSystemdUnlessOneIsGivenAndNoneForAPrivateServer)
{
    write("");
    ::setenv("STATE_DIRECTORY", "/var/lib/quillor:/var/lib/other", 1);
    ServerOptions options;
    std::string error;
    ASSERT_TRUE(parse({"--config", file}, options, error)) << error;
    EXPECT_EQ(options.stateDir, "/var/lib/quillor");
    ServerOptions given;
    ASSERT_TRUE(parse({"--config", file, "--state-dir", "/srv/q"}, given, error)) << error;
    EXPECT_EQ(given.stateDir, "/srv/q");
    ServerOptions privateRun;
    ASSERT_TRUE(parse({"--private"}, privateRun, error)) << error;
    EXPECT_EQ(privateRun.stateDir, "");
    ServerOptions empty;
    EXPECT_FALSE(parse({"--state-dir="}, empty, error));
    EXPECT_EQ(error, "--state-dir needs a directory");
}

}  // namespace
