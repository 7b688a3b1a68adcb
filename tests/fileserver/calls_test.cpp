// The server's side of calls: a user's "not now" for every station of the
// user, what each user can do about a call, and the missed calls it keeps
// (collapsed per caller, bounded, only for the user, across restarts).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "fileserver/server_fixture.h"

using namespace harness;

namespace {

uint8_t setCalls(Station &s, uint8_t state)
{
    fsp::Frame response;
    if (!s.request(fsp::kSetCalls, fsp::encodePayload(fsp::CallsPayload{state}), response))
        return fsp::kFailure;
    EXPECT_TRUE(response.payload.empty());
    return response.code;
}

// GET CALLS; 0xFF when no answer.
uint8_t getCalls(Station &s)
{
    fsp::Frame response;
    fsp::CallsPayload answer;
    if (!s.request(fsp::kGetCalls, {}, response) || response.code != fsp::kOk ||
        !fsp::decodePayload(response.payload, answer))
        return 0xFF;
    return answer.state;
}

// USER STATE; the state, or 0xFF with the completion code in *code.
uint8_t userState(Station &s, const std::string &name, uint8_t flags = 0, bool *noted = nullptr,
                  uint8_t *code = nullptr)
{
    fsp::Frame response;
    fsp::UserStateReply answer;
    bool ok = s.request(fsp::kUserState, fsp::encodePayload(fsp::UserStateRequest{name, flags}),
                        response);
    if (code)
        *code = ok ? response.code : fsp::kFailure;
    if (!ok || response.code != fsp::kOk || !fsp::decodePayload(response.payload, answer))
        return 0xFF;
    if (noted)
        *noted = answer.noted;
    return answer.state;
}

fsp::MissedCallsReply missedCalls(Station &s)
{
    fsp::Frame response;
    fsp::MissedCallsReply answer;
    EXPECT_TRUE(s.request(fsp::kGetMissedCalls, {}, response));
    EXPECT_EQ(response.code, fsp::kOk);
    EXPECT_TRUE(fsp::decodePayload(response.payload, answer));
    return answer;
}

void clearMissed(Station &s, uint32_t mark)
{
    fsp::Frame response;
    ASSERT_TRUE(s.request(fsp::kClearMissedCalls, fsp::encodePayload(fsp::ClearMissedRequest{mark}),
                          response));
    EXPECT_EQ(response.code, fsp::kOk);
}

std::vector<std::pair<std::string, uint16_t>> callers(const fsp::MissedCallsReply &reply)
{
    std::vector<std::pair<std::string, uint16_t>> list;
    for (const fsp::MissedCall &c : reply.calls)
        list.emplace_back(c.caller, c.times);
    return list;
}

// The next frame of a kind, within timeoutMs, skipping broadcasts.
bool nextFrameOf(Station &s, uint8_t kind, fsp::Frame &frame, int timeoutMs = 2000)
{
    while (s.readFrame(frame, timeoutMs))
        if (frame.kind == kind)
            return true;
    return false;
}

}  // namespace

TEST_F(ServerTest, NotNowHoldsForEveryStationOfTheUserAndIsToldToTheOthers)
{
    start({"--chosen-names"});
    uint16_t n1, n2, nOld;
    auto alice1 = loggedIn("alice", &n1);
    auto alice2 = loggedIn("alice", &n2);
    auto aliceOld = loggedIn("alice", &nOld);  // never asks about calls
    auto bob = loggedIn("bob");
    EXPECT_EQ(getCalls(*alice2), fsp::kCallsOn);
    EXPECT_EQ(userState(*bob, "alice"), fsp::kFree);

    ASSERT_EQ(setCalls(*alice1, fsp::kCallsOff), fsp::kOk);
    fsp::Frame told;
    ASSERT_TRUE(nextFrameOf(*alice2, fsp::kCallsState, told));
    EXPECT_EQ(told.requestId, 0u);
    EXPECT_EQ(told.payload, fsp::Bytes{fsp::kCallsOff});
    EXPECT_EQ(getCalls(*alice2), fsp::kCallsOff);
    EXPECT_FALSE(aliceOld->readFrame(told, 300)) << "a station that never asked got a frame";
    EXPECT_TRUE(pings(*aliceOld));

    // No request reaches any station of hers; every one is refused.
    std::vector<uint8_t> results;
    ASSERT_EQ(broadcast(*bob, "Chat request from: bob", {n1, n2, nOld}, results), fsp::kOk);
    EXPECT_EQ(results, std::vector<uint8_t>(3, fsp::kNotTakingCalls));
    EXPECT_EQ(userState(*bob, "ALICE"), fsp::kNotNow);

    ASSERT_EQ(setCalls(*alice2, fsp::kCallsOn), fsp::kOk);
    ASSERT_TRUE(nextFrameOf(*alice1, fsp::kCallsState, told));
    EXPECT_EQ(told.payload, fsp::Bytes{fsp::kCallsOn});
    EXPECT_EQ(userState(*bob, "alice"), fsp::kFree);
    ASSERT_EQ(broadcast(*bob, "Chat request from: bob", {n1}, results), fsp::kOk);
    EXPECT_EQ(results, std::vector<uint8_t>{fsp::kDelivered});

    // "Not now" goes with the user's last station.
    ASSERT_EQ(setCalls(*alice1, fsp::kCallsOff), fsp::kOk);
    alice1.reset();
    alice2.reset();
    aliceOld.reset();
    ASSERT_TRUE(becomesFree(*bob, nOld));
    ASSERT_TRUE(becomesFree(*bob, n1));
    EXPECT_EQ(userState(*bob, "alice"), fsp::kNotRunning);
    auto again = loggedIn("alice");
    EXPECT_EQ(getCalls(*again), fsp::kCallsOn);
}

TEST_F(ServerTest, EachUserIsFreeInACallNotNowOrNotRunningInScanOrder)
{
    start({"--chosen-names", "--users", "alice,bob,carol,dave"});
    uint16_t na, nb;
    auto alice = loggedIn("alice", &na);
    auto bob = loggedIn("bob", &nb);
    auto carol = loggedIn("carol");
    auto erin = loggedIn("erin");
    ASSERT_EQ(setCalls(*carol, fsp::kCallsOff), fsp::kOk);
    ASSERT_EQ(watch(*bob, na), fsp::kOk);  // bob calls alice

    fsp::Frame response;
    ASSERT_TRUE(
        erin->request(fsp::kScanPresence, fsp::encodePayload(fsp::ScanRequest{}), response));
    ASSERT_EQ(response.code, fsp::kOk);
    fsp::PresenceReply presence;
    ASSERT_TRUE(fsp::decodePayload(response.payload, presence));
    fsp::ScanReply scan;
    ASSERT_TRUE(erin->request(fsp::kScanUsers, fsp::encodePayload(fsp::ScanRequest{}), response));
    ASSERT_TRUE(fsp::decodePayload(response.payload, scan));
    ASSERT_EQ(presence.users.size(), scan.objects.size());
    std::vector<std::pair<std::string, uint8_t>> states;
    for (size_t i = 0; i < scan.objects.size(); ++i) {
        EXPECT_EQ(presence.users[i].objectId, scan.objects[i].objectId);
        const std::string &name = scan.objects[i].name;
        if (name == "alice" || name == "bob" || name == "carol" || name == "dave" || name == "erin")
            states.emplace_back(name, presence.users[i].state);
    }
    EXPECT_EQ(states, (std::vector<std::pair<std::string, uint8_t>>{{"alice", fsp::kFree},
                                                                    {"bob", fsp::kInCall},
                                                                    {"carol", fsp::kNotNow},
                                                                    {"dave", fsp::kNotRunning},
                                                                    {"erin", fsp::kFree}}));

    // A page of one, then on from it; an unknown place is refused.
    ASSERT_TRUE(erin->request(fsp::kScanPresence,
                              fsp::encodePayload(fsp::ScanRequest{fsp::kScanStart, 1}), response));
    ASSERT_TRUE(fsp::decodePayload(response.payload, presence));
    ASSERT_EQ(presence.users.size(), 1u);
    EXPECT_TRUE(presence.more);
    ASSERT_TRUE(erin->request(fsp::kScanPresence,
                              fsp::encodePayload(fsp::ScanRequest{0x7FFFFFF0u, 0}), response));
    EXPECT_EQ(response.code, fsp::kNoSuchObject);

    // bob is in a call with alice herself: to her he is free, to others busy.
    EXPECT_EQ(userState(*alice, "bob"), fsp::kFree);
    EXPECT_EQ(userState(*erin, "bob"), fsp::kInCall);
    uint8_t code = 0;
    EXPECT_EQ(userState(*erin, "nobody", 0, nullptr, &code), 0xFF);
    EXPECT_EQ(code, fsp::kNoSuchObject);
}

TEST_F(ServerTest, CallsRequestsAreCheckedLikeAnyOther)
{
    start({"--chosen-names"});
    auto before = station();
    fsp::Frame response;
    ASSERT_TRUE(before->request(fsp::kGetMissedCalls, {}, response));
    EXPECT_EQ(response.code, fsp::kNotLoggedIn);
    ASSERT_TRUE(before->request(0x1A, {}, response));
    EXPECT_EQ(response.code, fsp::kUnknownRequest);

    struct Case {
        uint8_t kind;
        fsp::Bytes payload;
    };
    const Case malformed[] = {
        {fsp::kSetCalls, {2}},
        {fsp::kSetCalls, {}},
        {fsp::kGetCalls, {0}},
        {fsp::kUserState, {3, 'b', 'o', 'b', 0x02}},
        {fsp::kClearMissedCalls, {0, 0, 1}},
    };
    for (const Case &c : malformed) {
        SCOPED_TRACE(int(c.kind));
        auto s = loggedIn("alice");
        EXPECT_FALSE(s->request(c.kind, c.payload, response));
        EXPECT_TRUE(s->closed);
    }
}

TEST_F(ServerTest, MissedCallsAreCollapsedPerCallerAndOnlyTheUserReadsThem)
{
    start({"--chosen-names", "--users", "alice,bob,dave"});
    auto alice = loggedIn("alice");
    auto bob = loggedIn("bob");
    bool noted = false;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(userState(*alice, "dave", fsp::kNoteMissed, &noted), fsp::kNotRunning);
        EXPECT_TRUE(noted);
    }
    EXPECT_EQ(userState(*bob, "dave", 0, &noted), fsp::kNotRunning);
    EXPECT_FALSE(noted) << "a question alone noted a call";
    EXPECT_EQ(userState(*bob, "dave", fsp::kNoteMissed), fsp::kNotRunning);
    EXPECT_EQ(userState(*bob, "alice", fsp::kNoteMissed, &noted), fsp::kFree);
    EXPECT_FALSE(noted) << "a call to a free user noted before it was missed";

    EXPECT_TRUE(missedCalls(*alice).calls.empty());
    EXPECT_TRUE(missedCalls(*bob).calls.empty()) << "bob read someone else's list";
    auto dave = loggedIn("dave");
    fsp::MissedCallsReply seen = missedCalls(*dave);
    EXPECT_EQ(callers(seen),
              (std::vector<std::pair<std::string, uint16_t>>{{"alice", 3}, {"bob", 1}}));
    const uint64_t now = static_cast<uint64_t>(::time(nullptr));
    for (const fsp::MissedCall &c : seen.calls) {
        EXPECT_LE(c.lastTime, now);
        EXPECT_GE(c.lastTime + 60, now);
    }

    // A call noted between the reading and the clearing stays.
    ASSERT_EQ(setCalls(*dave, fsp::kCallsOff), fsp::kOk);
    EXPECT_EQ(userState(*bob, "dave", fsp::kNoteMissed, &noted), fsp::kNotNow);
    EXPECT_TRUE(noted);
    clearMissed(*dave, seen.mark);
    EXPECT_EQ(callers(missedCalls(*dave)),
              (std::vector<std::pair<std::string, uint16_t>>{{"bob", 2}}));
    clearMissed(*dave, missedCalls(*dave).mark);
    EXPECT_TRUE(missedCalls(*dave).calls.empty());
}

// A call request that goes unanswered (the caller gives up, or the called
// user turns calls off while it waits) is missed; one answered is not.
TEST_F(ServerTest, AWaitingCallIsMissedUnlessAnswered)
{
    start({"--chosen-names"});
    uint16_t na, nb;
    auto alice = loggedIn("alice", &na);
    auto bob = loggedIn("bob", &nb);
    std::vector<uint8_t> results;
    const std::string request = "Chat request from: alice";

    ASSERT_EQ(watch(*alice, nb), fsp::kOk);
    ASSERT_EQ(broadcast(*alice, request, {nb}, results), fsp::kOk);
    ASSERT_EQ(broadcast(*alice, request, {nb}, results), fsp::kOk);  // repeated: one call
    ASSERT_EQ(watch(*alice, 0), fsp::kOk);
    EXPECT_EQ(callers(missedCalls(*bob)),
              (std::vector<std::pair<std::string, uint16_t>>{{"alice", 1}}));

    ASSERT_EQ(watch(*alice, nb), fsp::kOk);
    ASSERT_EQ(broadcast(*alice, request, {nb}, results), fsp::kOk);
    ASSERT_EQ(watch(*bob, na), fsp::kOk);  // bob accepts
    ASSERT_EQ(watch(*alice, 0), fsp::kOk);
    ASSERT_EQ(watch(*bob, 0), fsp::kOk);
    EXPECT_EQ(callers(missedCalls(*bob)),
              (std::vector<std::pair<std::string, uint16_t>>{{"alice", 1}}));

    // Any other text is no call.
    ASSERT_EQ(broadcast(*alice, "Chat request from: carol", {nb}, results), fsp::kOk);
    ASSERT_EQ(watch(*alice, 0), fsp::kOk);
    EXPECT_EQ(callers(missedCalls(*bob)),
              (std::vector<std::pair<std::string, uint16_t>>{{"alice", 1}}));

    ASSERT_EQ(broadcast(*alice, request, {nb}, results), fsp::kOk);
    EXPECT_EQ(userState(*alice, "bob"), fsp::kFree);
    ASSERT_EQ(setCalls(*bob, fsp::kCallsOff), fsp::kOk);
    EXPECT_EQ(userState(*alice, "bob"), fsp::kNotNow);
    EXPECT_EQ(callers(missedCalls(*bob)),
              (std::vector<std::pair<std::string, uint16_t>>{{"alice", 2}}));
    alice.reset();  // and its logout does not count it again
    ASSERT_TRUE(becomesFree(*bob, na));
    EXPECT_EQ(callers(missedCalls(*bob)),
              (std::vector<std::pair<std::string, uint16_t>>{{"alice", 2}}));
}

TEST_F(ServerTest, AUsersListHoldsFiftyCallersAndNoneIsPushedOut)
{
    start({"--chosen-names", "--users", "dave"});
    for (int i = 0; i < 60; ++i) {
        auto caller = loggedIn("caller" + std::to_string(i));
        bool noted = false;
        userState(*caller, "dave", fsp::kNoteMissed, &noted);
        EXPECT_EQ(noted, i < 50) << i;
    }
    auto first = loggedIn("caller0");
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(userState(*first, "dave", fsp::kNoteMissed), fsp::kNotRunning);
    auto dave = loggedIn("dave");
    fsp::MissedCallsReply list = missedCalls(*dave);
    ASSERT_EQ(list.calls.size(), fsp::kMaxMissedCalls);
    size_t found = 0;
    for (const fsp::MissedCall &c : list.calls) {
        if (c.caller == "caller0")
            EXPECT_EQ(c.times, 101);
        else
            EXPECT_EQ(c.times, 1) << c.caller;
        found += c.caller.starts_with("caller") && std::stoi(c.caller.substr(6)) < 50;
    }
    EXPECT_EQ(found, fsp::kMaxMissedCalls);
}

TEST_F(ServerTest, MissedCallsOutliveARestartInTheStateDirectory)
{
    const std::string stateDir = makeTempDir() + "/state";
    ASSERT_EQ(::mkdir(stateDir.c_str(), 0700), 0);
    start({"--chosen-names", "--users", "dave", "--state-dir", stateDir});
    {
        auto alice = loggedIn("alice");
        userState(*alice, "dave", fsp::kNoteMissed);
        userState(*alice, "dave", fsp::kNoteMissed);
    }
    struct stat st {};
    ASSERT_EQ(::stat((stateDir + "/missed-calls").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(stateDir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    stopServer(server);

    // Lines that cannot be read, and a week-old call, are left out.
    {
        std::ofstream file(stateDir + "/missed-calls", std::ios::app);
        file << "DAVE bob 1 3 99\n"
             << "DAVE not a line\n"
             << "DAVE carol " << ::time(nullptr) << " 0 100\n";
    }
    start({"--chosen-names", "--users", "dave", "--state-dir", stateDir});
    auto dave = loggedIn("dave");
    fsp::MissedCallsReply list = missedCalls(*dave);
    EXPECT_EQ(callers(list), (std::vector<std::pair<std::string, uint16_t>>{{"alice", 2}}));
    clearMissed(*dave, list.mark);
    stopServer(server);
    start({"--chosen-names", "--users", "dave", "--state-dir", stateDir});
    auto daveAgain = loggedIn("dave");
    EXPECT_TRUE(missedCalls(*daveAgain).calls.empty()) << "a cleared list came back";
    removeTree(stateDir.substr(0, stateDir.size() - 6));
}

TEST(Protocol, CallsPayloadsRoundTripAndLimitsHold)
{
    fsp::MissedCallsReply reply;
    reply.mark = 7;
    reply.calls = {{"bob", 1798913314, 3}, {"carol", 5, 1}};
    fsp::MissedCallsReply back;
    ASSERT_TRUE(fsp::decodePayload(fsp::encodePayload(reply), back));
    EXPECT_EQ(back.mark, 7u);
    EXPECT_EQ(callers(back),
              (std::vector<std::pair<std::string, uint16_t>>{{"bob", 3}, {"carol", 1}}));
    EXPECT_EQ(back.calls[0].lastTime, 1798913314u);

    fsp::MissedCallsReply tooMany;
    tooMany.calls.assign(fsp::kMaxMissedCalls + 1, {"bob", 1, 1});
    EXPECT_FALSE(fsp::decodePayload(fsp::encodePayload(tooMany), back));
    fsp::MissedCallsReply noTimes;
    noTimes.calls = {{"bob", 1, 0}};
    EXPECT_FALSE(fsp::decodePayload(fsp::encodePayload(noTimes), back));

    fsp::PresenceReply presence;
    presence.users = {{0x00010001, fsp::kNotNow}};
    fsp::PresenceReply presenceBack;
    ASSERT_TRUE(fsp::decodePayload(fsp::encodePayload(presence), presenceBack));
    EXPECT_EQ(presenceBack.users[0].state, fsp::kNotNow);
    presence.users[0].state = 4;
    EXPECT_FALSE(fsp::decodePayload(fsp::encodePayload(presence), presenceBack));
}
