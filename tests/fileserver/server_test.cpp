// The real quillor-server, on a temporary socket, driven by test stations.
// (Its start, its end and its socket are in server_start_test.cpp, stations
// that misbehave in server_faults_test.cpp.)
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fileserver/server_fixture.h"

namespace {

using harness::becomesFree;
using harness::broadcast;
using harness::connectionInfo;
using harness::connectionsOf;
using harness::pings;
using harness::scanAll;
using harness::Server;
using harness::ServerTest;
using harness::Station;
using harness::watch;

// Uses the effective uid, which is the one the kernel reports as a socket peer's credentials, so
// this is the name the server should find. Empty when the uid has no account.
std::string accountName()
{
    struct passwd *pw = ::getpwuid(::geteuid());
    return pw ? pw->pw_name : "";
}

std::vector<std::string> namesOf(const std::vector<fsp::ObjectEntry> &objects)
{
    std::vector<std::string> names;
    for (const fsp::ObjectEntry &o : objects)
        names.push_back(o.name);
    return names;
}

// Gives the last count names, or all of them when there are fewer. Tests use it to check the names
// they made without fixing what the list holds before those.
std::vector<std::string> lastNames(const std::vector<fsp::ObjectEntry> &objects, size_t count)
{
    std::vector<std::string> names = namesOf(objects);
    // With six names and a count of 4, the first 6 - 4 = 2 are erased. The size test comes first
    // because a larger count would put the end iterator before the beginning.
    if (names.size() > count)
        names.erase(names.begin(), names.end() - static_cast<ptrdiff_t>(count));
    return names;
}

// ---------------------------------------------------------------------------
// Logins

TEST_F(ServerTest, SharedServerLogsInTheAccountOfThePeerCredentials)
{
    start();
    const std::string account = accountName();
    ASSERT_FALSE(account.empty());

    auto s = station();
    fsp::Frame response;
    ASSERT_TRUE(s->request(fsp::kPing, {}, response));
    EXPECT_EQ(response.payload, fsp::Bytes{0}) << "no chosen names here";
    ASSERT_TRUE(s->request(fsp::kGetConnectionNumber, {}, response));
    EXPECT_EQ(response.code, fsp::kNotLoggedIn);

    EXPECT_EQ(s->login("somebody_else"), fsp::kNotAllowed);
    fsp::LoginReply answer;
    ASSERT_EQ(s->login("", &answer), fsp::kOk);
    EXPECT_EQ(answer.name, account);
    EXPECT_EQ(answer.connection, 1);
    EXPECT_EQ(answer.flags, 0);
    EXPECT_EQ(s->login(""), fsp::kAlreadyLoggedIn);

    // Asking for one's own account name, in any case, is no chosen name.
    auto t = station();
    std::string upper = fsp::nameKey(account);
    ASSERT_EQ(t->login(upper, &answer), fsp::kOk);
    EXPECT_EQ(answer.name, account);
    EXPECT_EQ(answer.connection, 2);

    std::vector<uint16_t> numbers;
    ASSERT_EQ(connectionsOf(*s, account, numbers), fsp::kOk);
    EXPECT_EQ(numbers, (std::vector<uint16_t>{1, 2}));
    std::string log =
        harness::serverLogOnce(server, {"refused LOGIN", "login connection 1 (" + account + ")"});
    EXPECT_NE(log.find("refused LOGIN"), std::string::npos) << log;
    EXPECT_NE(log.find("login connection 1 (" + account + ")"), std::string::npos) << log;
}

// The child process becomes the account nobody, tries two logins and sends one byte for each
// through a pipe. The parent does the checking, as a failure noted in the child would not reach
// this test's result.
TEST_F(ServerTest, PeerCredentialsOfAnotherAccountGiveThatAccount)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run a station as another account";
    struct passwd *nobody = ::getpwnam("nobody");
    if (!nobody)
        GTEST_SKIP() << "no account nobody";
    start();
    // To connect, a station needs search permission on the directory that holds the socket, and
    // the child is no longer root when it connects.
    ASSERT_EQ(::chmod(server.dir.c_str(), 0755), 0);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // The question marks remain if the switch of account fails, so the parent can tell that
        // from a login's result.
        char result[2] = {'?', '?'};
        // The group goes first: once setuid has given up root, the process may no longer change
        // its group.
        if (::setgid(nobody->pw_gid) == 0 && ::setuid(nobody->pw_uid) == 0) {
            Station s;
            fsp::LoginReply answer;
            // The completion code itself travels as the first byte, or '!' when there was no
            // connection. The same station then logs in without a name, which must work after the
            // refusal.
            result[0] = s.connect(server.socket) ? static_cast<char>(s.login("root")) : '!';
            result[1] = s.login("", &answer) == fsp::kOk && answer.name == "nobody" ? 'y' : 'n';
        }
        ssize_t written = ::write(pipeFds[1], result, 2);
        ::_exit(written == 2 ? 0 : 1);
    }
    ::close(pipeFds[1]);
    char result[2] = {};
    // Two bytes are written in one go and a pipe does not split so small a write, so one read gets
    // both. As the parent has closed its own write end, a child that died early gives 0 here and
    // not a hang.
    ASSERT_EQ(::read(pipeFds[0], result, 2), 2);
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    // char may be signed, so a code above 127 would compare as negative without the cast.
    EXPECT_EQ(static_cast<uint8_t>(result[0]), fsp::kNotAllowed) << "posing as root";
    EXPECT_EQ(result[1], 'y') << "logged in as nobody";
}

// A station of the account uid logs in by its account: the completion code
// and the name the server gave, as "CODE NAME".
std::string loginAsAccount(const std::string &socket, uid_t uid, gid_t gid)
{
    int pipeFds[2];
    if (::pipe(pipeFds) != 0)
        return "no pipe";
    pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeFds[0]);
        // Sent as it is when the switch of account fails. It begins with no digit, so it cannot
        // match a "CODE NAME" that a test expects.
        std::string result = "no setuid";
        if (::setgid(gid) == 0 && ::setuid(uid) == 0) {
            Station st;
            fsp::LoginReply answer;
            // A refused login leaves answer.name empty, so the result is the code and a trailing
            // space. The tests below compare with exactly that.
            result = st.connect(socket) ? std::to_string(st.login("", &answer)) + " " + answer.name
                                        : "no connect";
        }
        ssize_t written = ::write(pipeFds[1], result.data(), result.size());
        ::_exit(written >= 0 ? 0 : 1);
    }
    ::close(pipeFds[1]);
    std::string result;
    char buffer[256];
    ssize_t got = 0;
    // Reads until the child's exit closes the last write end. That end comes only because the
    // parent closed its own copy first.
    while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0)
        result.append(buffer, static_cast<size_t>(got));
    ::close(pipeFds[0]);
    ::waitpid(child, nullptr, 0);
    return result;
}

int quietly(const std::string &command)
{
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// The server keeps what the account database said, but an account added,
// renamed or removed while it runs is what the next login finds.
TEST_F(ServerTest, AccountsThatChangeWhileItRunsAreSeenAtTheNextLogin)
{
    if (::geteuid() != 0 || quietly("command -v useradd usermod userdel") != 0)
        GTEST_SKIP() << "needs root and useradd to make accounts";
    const std::string first = "qperfacct", renamed = "qperfrenamed";
    struct Cleanup {
        std::string a, b;
        ~Cleanup()
        {
            quietly("userdel " + a);
            quietly("userdel " + b);
        }
    } cleanup{first, renamed};
    quietly("userdel " + first);
    quietly("userdel " + renamed);
    // A uid no account has yet, so the server is asked before the account
    // exists.
    const uid_t uid = 64123;
    ASSERT_EQ(::getpwuid(uid), nullptr) << "uid " << uid << " is taken";
    start();
    ASSERT_EQ(::chmod(server.dir.c_str(), 0755), 0);

    // A uid the account database has no name for logs in under its number.
    EXPECT_EQ(loginAsAccount(server.socket, uid, 65534), "0 " + std::to_string(uid))
        << "no account yet";
    ASSERT_EQ(quietly("useradd -M -N -s /usr/sbin/nologin -u " + std::to_string(uid) + " " + first),
              0);
    EXPECT_EQ(loginAsAccount(server.socket, uid, 65534), "0 " + first);
    EXPECT_EQ(loginAsAccount(server.socket, uid, 65534), "0 " + first) << "again, as kept";
    ASSERT_EQ(quietly("usermod -l " + renamed + " " + first), 0);
    EXPECT_EQ(loginAsAccount(server.socket, uid, 65534), "0 " + renamed);
    ASSERT_EQ(quietly("userdel " + renamed), 0);
    EXPECT_EQ(loginAsAccount(server.socket, uid, 65534), "0 " + std::to_string(uid));
}

TEST_F(ServerTest, ChosenNamesWhereAllowedOneObjectWhateverTheCase)
{
    start({"--chosen-names", "--users", "Alice"});
    auto s = station();
    fsp::Frame response;
    ASSERT_TRUE(s->request(fsp::kPing, {}, response));
    EXPECT_EQ(response.payload, fsp::Bytes{fsp::kFlagChosenNames});

    const char *badNames[] = {"two words", "a*", "bell\x07",
                              "x234567890123456789012345678901234567890123456789"};
    for (const char *bad : badNames)
        EXPECT_EQ(s->login(bad), fsp::kBadName) << bad;

    fsp::LoginReply first, second;
    ASSERT_EQ(s->login("alice", &first), fsp::kOk);
    EXPECT_EQ(first.name, "Alice") << "the object keeps its own spelling";
    auto t = station();
    ASSERT_EQ(t->login("ALICE", &second), fsp::kOk);
    EXPECT_EQ(second.objectId, first.objectId);
    EXPECT_EQ(second.connection, 2);

    auto u = loggedIn("");  // no name: still the account
    fsp::ConnectionInfoReply info;
    ASSERT_EQ(connectionInfo(*u, 3, &info), fsp::kOk);
    EXPECT_EQ(info.name, accountName());

    std::vector<uint16_t> numbers;
    ASSERT_EQ(connectionsOf(*u, "aLiCe", numbers), fsp::kOk);
    EXPECT_EQ(numbers, (std::vector<uint16_t>{1, 2}));
}

// ---------------------------------------------------------------------------
// Bindery

TEST_F(ServerTest, ScanGivesUsersInCreationOrderWithStableIds)
{
    start({"--chosen-names", "--users", "zed,amy", "--users", "Mike,amy"});
    auto s = loggedIn("bob");
    auto t = loggedIn("ZED");  // exists already: no new object

    std::vector<fsp::ObjectEntry> objects;
    ASSERT_EQ(scanAll(*s, objects), fsp::kOk);
    EXPECT_EQ(lastNames(objects, 4), (std::vector<std::string>{"zed", "amy", "Mike", "bob"}));
    for (size_t i = 1; i < objects.size(); ++i)
        EXPECT_GT(objects[i].objectId, objects[i - 1].objectId);

    // Page by page, continuing after the last id, gives the same list.
    std::vector<fsp::ObjectEntry> paged;
    int trips = 0;
    ASSERT_EQ(scanAll(*t, paged, 2, &trips), fsp::kOk);
    EXPECT_EQ(namesOf(paged), namesOf(objects));
    EXPECT_EQ(trips, static_cast<int>((objects.size() + 1) / 2));
    for (size_t i = 0; i < paged.size(); ++i)
        EXPECT_EQ(paged[i].objectId, objects[i].objectId);

    // The login id matches the scan's.
    fsp::ConnectionInfoReply info;
    ASSERT_EQ(connectionInfo(*s, 1, &info), fsp::kOk);
    EXPECT_EQ(info.objectId, objects.back().objectId);
    EXPECT_LE(info.loginTime, static_cast<uint64_t>(::time(nullptr)));
    EXPECT_GE(info.loginTime + 60, static_cast<uint64_t>(::time(nullptr)));

    fsp::Frame response;
    ASSERT_TRUE(s->request(fsp::kScanUsers,
                           fsp::encodePayload(fsp::ScanRequest{objects.back().objectId, 0}),
                           response));
    EXPECT_EQ(response.code, fsp::kOk);
    EXPECT_EQ(response.payload, (fsp::Bytes{0, 0, 0})) << "past the last: none, no more";
    ASSERT_TRUE(
        s->request(fsp::kScanUsers, fsp::encodePayload(fsp::ScanRequest{0x7777, 0}), response));
    EXPECT_EQ(response.code, fsp::kNoSuchObject);

    std::vector<uint16_t> numbers;
    EXPECT_EQ(connectionsOf(*s, "amy", numbers), fsp::kOk);
    EXPECT_TRUE(numbers.empty()) << "a user who is not logged in";
    EXPECT_EQ(connectionsOf(*s, "nobody_here", numbers), fsp::kNoSuchObject);
}

TEST_F(ServerTest, UsersFileAddsOneNameALine)
{
    Server &srv = server;
    // The directory is set up here and not by start(), because the users file must exist before
    // the server is launched.
    srv.dir = harness::makeTempDir();
    std::string file = srv.dir + "/users";
    {
        std::ofstream out(file);
        // A blank line, spaces around a name and a carriage return before the newline: none of
        // them may become part of a name or a user of its own.
        out << "carol\n\n  dave  \r\nerin\n";
    }
    ASSERT_TRUE(harness::startServerAt(
        srv, {"--socket", srv.dir + "/server.sock", "--users", "bob", "--users-file", file},
        srv.dir + "/server.sock"))
        << harness::serverLog(srv);
    auto s = loggedIn("");
    std::vector<fsp::ObjectEntry> objects;
    ASSERT_EQ(scanAll(*s, objects), fsp::kOk);
    std::vector<std::string> names = namesOf(objects);
    auto bob = std::find(names.begin(), names.end(), "bob");
    // This has to be an ASSERT: the range below starts at bob, and counting on from end() would be
    // undefined.
    ASSERT_NE(bob, names.end());
    // The names given by --users come first, then the file's in the order of its lines.
    EXPECT_EQ(std::vector<std::string>(bob, bob + 4),
              (std::vector<std::string>{"bob", "carol", "dave", "erin"}));
}

// ---------------------------------------------------------------------------
// Connections

TEST_F(ServerTest, ConnectionNumbersStartAtOneAndTheLowestFreeIsReused)
{
    start({"--chosen-names"});
    uint16_t n1, n2, n3, n4;
    auto a = loggedIn("a", &n1);
    auto b = loggedIn("b", &n2);
    auto c = loggedIn("c", &n3);
    EXPECT_EQ(n1, 1);
    EXPECT_EQ(n2, 2);
    EXPECT_EQ(n3, 3);

    fsp::Frame response;
    ASSERT_TRUE(b->request(fsp::kGetConnectionNumber, {}, response));
    // The number is sent as two bytes, the high one first.
    EXPECT_EQ(response.payload, (fsp::Bytes{0, 2}));

    b->disconnect();
    // The server learns of a closed socket in its own time, so the test waits until the number is
    // free. Without that, the logins below could come too early and get other numbers.
    ASSERT_TRUE(becomesFree(*a, 2));
    a->disconnect();
    ASSERT_TRUE(becomesFree(*c, 1));
    // Number 2 was freed before 1, yet 1 is handed out first: the lowest counts, not the one free
    // longest. Then comes 2, and then 4, because c still holds 3. The stations stay in variables,
    // as one that is destroyed would give its number back.
    auto d = loggedIn("d", &n4);
    EXPECT_EQ(n4, 1);
    auto e = loggedIn("e", &n4);
    EXPECT_EQ(n4, 2);
    auto f = loggedIn("f", &n4);
    EXPECT_EQ(n4, 4);
}

TEST_F(ServerTest, AStationThatGoesAwayIsLoggedOutAtOnce)
{
    start({"--chosen-names"});
    auto observer = loggedIn("observer");
    // A station in another process, killed while logged in.
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // A separate process is used because SIGKILL gives it no chance to log out or run a
    // destructor. The kernel closes its socket, and that is all the server gets to see.
    pid_t child = ::fork();
    if (child == 0) {
        Station s;
        fsp::LoginReply answer;
        // Stays 0 if the login fails, which the parent's check for 2 then catches.
        char number = 0;
        if (s.connect(server.socket) && s.login("doomed", &answer) == fsp::kOk)
            number = static_cast<char>(answer.connection);
        if (::write(pipeFds[1], &number, 1) != 1)
            ::_exit(1);
        ::pause();
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    char number = 0;
    // Blocks until the child has logged in, so the lookup below cannot run ahead of it.
    ASSERT_EQ(::read(pipeFds[0], &number, 1), 1);
    ::close(pipeFds[0]);
    // The observer holds 1, so the child must have 2.
    ASSERT_EQ(number, 2);
    std::vector<uint16_t> numbers;
    ASSERT_EQ(connectionsOf(*observer, "doomed", numbers), fsp::kOk);
    EXPECT_EQ(numbers, std::vector<uint16_t>{2});

    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(becomesFree(*observer, 2));
    ASSERT_EQ(connectionsOf(*observer, "doomed", numbers), fsp::kOk);
    EXPECT_TRUE(numbers.empty());
    const std::string log = harness::serverLogOnce(server, {"logout connection 2 (doomed)"});
    EXPECT_NE(log.find("logout connection 2 (doomed)"), std::string::npos) << log;

    // The object stays in the bindery.
    std::vector<fsp::ObjectEntry> objects;
    // The logout ends the connection only; the object made by the login can still be scanned.
    ASSERT_EQ(scanAll(*observer, objects), fsp::kOk);
    EXPECT_EQ(lastNames(objects, 1), std::vector<std::string>{"doomed"});
}

TEST_F(ServerTest, IpxAddressesAreRegisteredAndLookedUpByConnection)
{
    start({"--chosen-names"});
    uint16_t na, nb;
    auto a = loggedIn("a", &na);
    auto b = loggedIn("b", &nb);
    fsp::IpxAddressPayload address{{0, 0, 0, 1}, {127, 0, 0, 1, 0xC3, 0x50}};
    fsp::Frame response;

    ASSERT_TRUE(
        b->request(fsp::kGetInetAddr, fsp::encodePayload(fsp::ConnectionRequest{na}), response));
    EXPECT_EQ(response.code, fsp::kNoAddress);
    ASSERT_TRUE(a->request(fsp::kRegisterIpxAddress, fsp::encodePayload(address), response));
    EXPECT_EQ(response.code, fsp::kOk);
    ASSERT_TRUE(
        b->request(fsp::kGetInetAddr, fsp::encodePayload(fsp::ConnectionRequest{na}), response));
    EXPECT_EQ(response.code, fsp::kOk);
    EXPECT_EQ(response.payload, fsp::encodePayload(address));
    ASSERT_TRUE(
        b->request(fsp::kGetInetAddr, fsp::encodePayload(fsp::ConnectionRequest{99}), response));
    EXPECT_EQ(response.code, fsp::kNoSuchConnection);

    // Nobody else may claim that address while a holds it...
    ASSERT_TRUE(b->request(fsp::kRegisterIpxAddress, fsp::encodePayload(address), response));
    EXPECT_EQ(response.code, fsp::kAddressInUse);
    // ...but it is free again once a has gone.
    a->disconnect();
    ASSERT_TRUE(becomesFree(*b, na));
    ASSERT_TRUE(b->request(fsp::kRegisterIpxAddress, fsp::encodePayload(address), response));
    EXPECT_EQ(response.code, fsp::kOk);
}

// A station that seals registers its key with its address and is found with
// it; a station of either kind asking for the other kind is refused, so an
// old station never sends its plain packets to one that drops them.
TEST_F(ServerTest, SealedAddressesCarryTheStationsKey)
{
    start({"--chosen-names"});
    uint16_t na, nb, nc;
    auto a = loggedIn("a", &na);
    auto b = loggedIn("b", &nb);
    auto c = loggedIn("c", &nc);
    fsp::SealedAddressPayload sealed{{0, 0, 0, 1}, {127, 0, 0, 1, 0xC3, 0x51}, {}};
    std::memset(sealed.publicKey, 0x5A, sizeof sealed.publicKey);
    fsp::IpxAddressPayload plain{{0, 0, 0, 1}, {127, 0, 0, 1, 0xC3, 0x52}};
    fsp::Frame response;
    auto ask = [&](uint8_t kind, uint16_t conn) {
        EXPECT_TRUE(c->request(kind, fsp::encodePayload(fsp::ConnectionRequest{conn}), response));
        return response.code;
    };

    EXPECT_EQ(ask(fsp::kGetSealedAddress, na), fsp::kNoAddress);
    ASSERT_TRUE(a->request(fsp::kRegisterSealedAddress, fsp::encodePayload(sealed), response));
    EXPECT_EQ(response.code, fsp::kOk);
    ASSERT_TRUE(b->request(fsp::kRegisterIpxAddress, fsp::encodePayload(plain), response));
    EXPECT_EQ(response.code, fsp::kOk);

    ASSERT_EQ(ask(fsp::kGetSealedAddress, na), fsp::kOk);
    EXPECT_EQ(response.payload, fsp::encodePayload(sealed));
    EXPECT_EQ(ask(fsp::kGetInetAddr, na), fsp::kStationSeals);
    EXPECT_EQ(ask(fsp::kGetSealedAddress, nb), fsp::kNotSealed);
    ASSERT_EQ(ask(fsp::kGetInetAddr, nb), fsp::kOk);
    EXPECT_EQ(response.payload, fsp::encodePayload(plain));
    EXPECT_EQ(ask(fsp::kGetSealedAddress, 99), fsp::kNoSuchConnection);

    // The sealed address is held like any other...
    fsp::SealedAddressPayload taken = sealed;
    std::memset(taken.publicKey, 0x11, sizeof taken.publicKey);
    ASSERT_TRUE(c->request(fsp::kRegisterSealedAddress, fsp::encodePayload(taken), response));
    EXPECT_EQ(response.code, fsp::kAddressInUse);
    ASSERT_TRUE(c->request(fsp::kRegisterIpxAddress, fsp::encodePayload(plain), response));
    EXPECT_EQ(response.code, fsp::kAddressInUse);
    // ...and a station registering again in the plain form has no key.
    ASSERT_TRUE(a->request(
        fsp::kRegisterIpxAddress,
        fsp::encodePayload(fsp::IpxAddressPayload{{0, 0, 0, 1}, {127, 0, 0, 1, 0xC3, 0x51}}),
        response));
    EXPECT_EQ(response.code, fsp::kOk);
    EXPECT_EQ(ask(fsp::kGetSealedAddress, na), fsp::kNotSealed);

    // A payload that is not exactly an address and a key drops the station.
    EXPECT_FALSE(b->request(fsp::kRegisterSealedAddress, fsp::encodePayload(plain), response));
}

// ---------------------------------------------------------------------------
// Broadcasts

TEST_F(ServerTest, BroadcastsReachEachListedStationWithAResultByteEach)
{
    start({"--chosen-names"});
    uint16_t na, nb;
    auto a = loggedIn("alice", &na);
    auto b = loggedIn("bob", &nb);
    // The control character and the bytes above 127 must arrive unchanged.
    const std::string text = "Chat request from: alice \x07\xB0\xFF";
    std::vector<uint8_t> results;
    // The list names bob twice, a number nobody holds, and the sender itself. There is one result
    // for each entry, in the order of the list, so bob gets two copies and the unknown number does
    // not stop those after it.
    ASSERT_EQ(broadcast(*a, text, {nb, 999, na, nb}, results), fsp::kOk);
    EXPECT_EQ(results, (std::vector<uint8_t>{fsp::kDelivered, fsp::kNoStation, fsp::kDelivered,
                                             fsp::kDelivered}));
    for (int i = 0; i < 2; ++i) {
        fsp::BroadcastMessage message;
        ASSERT_TRUE(b->waitBroadcast(message));
        EXPECT_EQ(message.sender, na);
        EXPECT_EQ(message.text, text);
    }
    fsp::BroadcastMessage own;
    ASSERT_TRUE(a->waitBroadcast(own));
    EXPECT_EQ(own.text, text);

    // 255 bytes of text must arrive whole, not cut short.
    const std::string longest(255, '\xDB');
    ASSERT_EQ(broadcast(*b, longest, {na}, results), fsp::kOk);
    EXPECT_EQ(results, std::vector<uint8_t>{fsp::kDelivered});
    fsp::BroadcastMessage message;
    ASSERT_TRUE(a->waitBroadcast(message));
    EXPECT_EQ(message.text, longest);
    EXPECT_EQ(message.sender, nb);

    // An empty list is no error: it succeeds with no result bytes.
    ASSERT_EQ(broadcast(*b, "", {}, results), fsp::kOk);
    EXPECT_TRUE(results.empty());
}

// ---------------------------------------------------------------------------
// Watches

// The next LOGGED OUT frame within timeoutMs: the connection it names, or 0.
uint16_t loggedOutFrame(Station &s, int timeoutMs)
{
    fsp::Frame frame;
    fsp::ConnectionRequest gone;
    // The timeout starts afresh for each frame, so broadcasts that arrive meanwhile can make the
    // whole wait longer than timeoutMs.
    while (s.readFrame(frame, timeoutMs)) {
        if (frame.kind == fsp::kBroadcast)
            continue;
        EXPECT_EQ(frame.kind, fsp::kLoggedOut);
        // The frame answers no request of the station, so it carries request id 0.
        EXPECT_EQ(frame.requestId, 0u);
        if (frame.kind == fsp::kLoggedOut && fsp::decodePayload(frame.payload, gone))
            return gone.connection;
        return 0;
    }
    // Nothing came in time. Connection numbers start at 1, so 0 cannot be mistaken for one.
    return 0;
}

TEST_F(ServerTest, AWatchedConnectionsLogoutIsToldToEachWatcherOnce)
{
    start({"--chosen-names"});
    uint16_t na, nb, nc;
    auto a = loggedIn("alice", &na);
    auto b = loggedIn("bob", &nb);
    auto c = loggedIn("carol", &nc);
    EXPECT_EQ(watch(*a, nb), fsp::kOk);
    EXPECT_EQ(watch(*a, nb), fsp::kOk);  // twice is once
    EXPECT_EQ(watch(*c, nb), fsp::kOk);
    // Alice watches carol too, so the silence checked further down also shows that bob's going is
    // not reported for a station still present.
    EXPECT_EQ(watch(*a, nc), fsp::kOk);
    b->disconnect();  // killed: the socket just closes
    EXPECT_EQ(loggedOutFrame(*a, 3000), nb);
    EXPECT_EQ(loggedOutFrame(*c, 3000), nb);
    EXPECT_EQ(loggedOutFrame(*a, 200), 0);  // once only, and carol is still here

    // The number handed out again is a new station: the old watch is over.
    uint16_t nb2;
    auto b2 = loggedIn("bob", &nb2);
    // Number 2 is the lowest free one, so the new bob gets it. Without this the next check would
    // prove nothing about the old watch.
    EXPECT_EQ(nb2, nb);
    b2->disconnect();
    // A wait for silence takes its full time, so these are much shorter than the three seconds
    // allowed for a frame that must come.
    EXPECT_EQ(loggedOutFrame(*a, 300), 0);

    // A watch on a connection nobody holds is refused; the watcher knows
    // at once that it is gone.
    EXPECT_EQ(watch(*a, nb), fsp::kNoSuchConnection);
    EXPECT_EQ(watch(*a, 999), fsp::kNoSuchConnection);
}

TEST_F(ServerTest, WatchesEndWithConnectionZeroAndWithTheWatcher)
{
    start({"--chosen-names"});
    uint16_t na, nb, nc;
    auto a = loggedIn("alice", &na);
    auto b = loggedIn("bob", &nb);
    auto c = loggedIn("carol", &nc);
    EXPECT_EQ(watch(*a, nb), fsp::kOk);
    EXPECT_EQ(watch(*a, nc), fsp::kOk);
    // Zero is no connection's number; as the target of a watch it clears the whole list, here both
    // bob and carol.
    EXPECT_EQ(watch(*a, 0), fsp::kOk);  // every watch ends
    // Bob becomes a watcher just before he leaves, so carol's later logout meets a watch whose
    // owner is gone.
    EXPECT_EQ(watch(*b, nc), fsp::kOk);
    b->disconnect();
    EXPECT_EQ(loggedOutFrame(*a, 300), 0);
    // bob's own watch went with him: carol's going tells nobody, and the
    // server goes on serving.
    c->disconnect();
    EXPECT_EQ(loggedOutFrame(*a, 300), 0);
    // A round trip on the same station shows that the server came through both logouts.
    EXPECT_TRUE(pings(*a));
    const std::string log = harness::serverLogOnce(server, {"logout connection"});
    EXPECT_NE(log.find("logout connection"), std::string::npos) << log;
}

TEST_F(ServerTest, AStationWatchesAtMost32Connections)
{
    start({"--chosen-names"});
    uint16_t na;
    auto a = loggedIn("alice", &na);
    // Keeps the stations alive: one that was destroyed would log out and free its number for the
    // next.
    std::vector<std::unique_ptr<Station>> others;
    std::vector<uint16_t> numbers;
    for (int i = 0; i < 33; ++i) {
        uint16_t n;
        others.push_back(loggedIn("w" + std::to_string(i), &n));
        numbers.push_back(n);
    }
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(watch(*a, numbers[static_cast<size_t>(i)]), fsp::kOk);
    // The first 32 watches filled the list, so the 33rd is refused although its connection exists.
    EXPECT_EQ(watch(*a, numbers[32]), fsp::kFailure);
    // Repeating a watch takes no new place, so it succeeds even with the list full.
    EXPECT_EQ(watch(*a, numbers[0]), fsp::kOk);  // already watched
}

TEST_F(ServerTest, AWatchBeforeLoginIsRefused)
{
    start({"--chosen-names"});
    auto s = station();
    // Nobody holds connection 1 either, yet the answer is about the missing login: that is checked
    // before the number is looked up.
    EXPECT_EQ(watch(*s, 1), fsp::kNotLoggedIn);
}

}  // namespace
