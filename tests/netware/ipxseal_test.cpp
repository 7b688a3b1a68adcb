// Sealing one chat packet: what opens, what does not, and the counters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "netware/ipxseal.h"

namespace {

using ipxseal::Verdict;

// Two stations, each with the session with the other.
struct Pair {
    ipxseal::StationKeys alice, bob;
    ipxseal::Session aliceToBob, bobToAlice;
    Pair() {
        EXPECT_TRUE(ipxseal::MakeStationKeys(alice));
        EXPECT_TRUE(ipxseal::MakeStationKeys(bob));
        EXPECT_TRUE(ipxseal::DeriveSession(alice, bob.publicKey, aliceToBob));
        EXPECT_TRUE(ipxseal::DeriveSession(bob, alice.publicKey, bobToAlice));
    }
};

// A chat packet as the driver hands it over: a 30-byte header and 80 bytes.
std::vector<uint8_t> Plain(const std::string &text) {
    std::vector<uint8_t> packet(110, 0);
    packet[0] = packet[1] = 0xFF;
    packet[3] = 110;
    const uint8_t addresses[24] = {0, 0, 0, 1, 127, 0, 0, 1, 0x9C, 0x40, 0x53, 0x4B,
                                   0, 0, 0, 1, 127, 0, 0, 1, 0x9C, 0x41, 0x53, 0x4B};
    std::memcpy(&packet[6], addresses, sizeof addresses);
    std::memcpy(&packet[30], text.data(), std::min<std::size_t>(text.size(), 80));
    return packet;
}

std::vector<uint8_t> Sealed(ipxseal::Session &session, const std::string &text) {
    std::vector<uint8_t> packet = Plain(text);
    packet.resize(packet.size() + ipxseal::kOverhead);
    const std::size_t size = ipxseal::Seal(session, packet, 110);
    EXPECT_EQ(size, 134u);
    packet.resize(size);
    return packet;
}

Verdict OpenCopy(ipxseal::Session &session, std::vector<uint8_t> datagram,
                 std::vector<uint8_t> *pOpened = nullptr) {
    std::size_t size = 0;
    const Verdict verdict = ipxseal::Open(session, datagram, &size);
    if (verdict == Verdict::kOpened && pOpened != nullptr) {
        datagram.resize(size);
        *pOpened = datagram;
    }
    return verdict;
}

TEST(Sealing, APacketOpensWholeAtThePeerAndShowsNothingOfItsText) {
    Pair pair;
    const std::vector<uint8_t> sealed = Sealed(pair.aliceToBob, "meet at noon");
    ASSERT_EQ(sealed.size(), 110u + 24u);
    // The header stays readable, its length that of the datagram.
    EXPECT_EQ(sealed[2], 0);
    EXPECT_EQ(sealed[3], 134);
    EXPECT_EQ(std::memcmp(&sealed[4], &Plain("")[4], 26), 0);
    // The counter, high byte first, then the enciphered data and the tag.
    const uint8_t first[8] = {0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(std::memcmp(&sealed[30], first, 8), 0);
    const std::string text = "meet at noon";
    EXPECT_EQ(std::search(sealed.begin(), sealed.end(), text.begin(), text.end()), sealed.end());

    std::vector<uint8_t> opened;
    ASSERT_EQ(OpenCopy(pair.bobToAlice, sealed, &opened), Verdict::kOpened);
    EXPECT_EQ(opened, Plain("meet at noon"));
}

TEST(Sealing, WhatDoesNotComeFromThePeerUnchangedDoesNotOpen) {
    Pair pair;
    ipxseal::StationKeys carol;
    ASSERT_TRUE(ipxseal::MakeStationKeys(carol));
    ipxseal::Session carolToBob;
    ASSERT_TRUE(ipxseal::DeriveSession(carol, pair.bob.publicKey, carolToBob));

    std::vector<uint8_t> changedHeader = Sealed(pair.aliceToBob, "hello");
    changedHeader[22] ^= 0x01;  // another source node
    std::vector<uint8_t> changedLength = Sealed(pair.aliceToBob, "hello");
    changedLength.push_back(0);
    std::vector<uint8_t> cut = Sealed(pair.aliceToBob, "hello");
    cut.pop_back();
    std::vector<uint8_t> plain = Plain("hello");  // as stations sent before they sealed
    std::vector<uint8_t> plainPadded = Plain("hello");
    plainPadded.resize(134, 0);

    struct Case {
        const char *name;
        std::vector<uint8_t> datagram;
        ipxseal::Session *pOpener;
        Verdict expected;
    };
    const Case cases[] = {
        {"sealed by another station", Sealed(carolToBob, "hello"), &pair.bobToAlice,
         Verdict::kForged},
        {"sent back to its sender", Sealed(pair.aliceToBob, "hello"), &pair.aliceToBob,
         Verdict::kForged},
        {"header changed", changedHeader, &pair.bobToAlice, Verdict::kForged},
        {"a byte added", changedLength, &pair.bobToAlice, Verdict::kForged},
        {"a byte cut", cut, &pair.bobToAlice, Verdict::kForged},
        {"the plain form", plain, &pair.bobToAlice, Verdict::kForged},
        {"the plain form, padded", plainPadded, &pair.bobToAlice, Verdict::kForged},
        {"only a header", std::vector<uint8_t>(plain.begin(), plain.begin() + 30), &pair.bobToAlice,
         Verdict::kTooShort},
        {"a header, a counter, no tag",
         std::vector<uint8_t>(changedHeader.begin(), changedHeader.begin() + 38), &pair.bobToAlice,
         Verdict::kTooShort},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(OpenCopy(*c.pOpener, c.datagram), c.expected) << c.name;
    }
    // None of those counted: the real packet under the same counters opens.
    for (uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(OpenCopy(pair.bobToAlice, Sealed(pair.aliceToBob, "real")), Verdict::kOpened);
    }
}

TEST(Sealing, EveryByteFlippedMakesItDrop) {
    Pair pair;
    const std::vector<uint8_t> sealed = Sealed(pair.aliceToBob, "every byte counts");
    for (std::size_t i = 0; i < sealed.size(); ++i) {
        for (uint8_t bit : {0x01, 0x80}) {
            std::vector<uint8_t> changed = sealed;
            changed[i] ^= bit;
            EXPECT_NE(OpenCopy(pair.bobToAlice, changed), Verdict::kOpened)
                << "byte " << i << " bit " << int(bit);
        }
    }
    EXPECT_EQ(OpenCopy(pair.bobToAlice, sealed), Verdict::kOpened);
}

TEST(Sealing, ACounterIsNeverSealedUnderTwice) {
    Pair pair;
    std::vector<uint8_t> packet = Plain("x");
    packet.resize(134);
    EXPECT_EQ(ipxseal::SealAt(pair.aliceToBob, 5, packet, 110), 134u);
    for (uint64_t used : {0, 1, 4, 5}) {
        std::vector<uint8_t> again = Plain("y");
        again.resize(134);
        EXPECT_EQ(ipxseal::SealAt(pair.aliceToBob, used, again, 110), 0u) << used;
        EXPECT_EQ(again, [] {
            std::vector<uint8_t> untouched = Plain("y");
            untouched.resize(134);
            return untouched;
        }()) << "a refused seal changed the packet";
    }
    std::vector<uint8_t> next = Plain("z");
    next.resize(134);
    EXPECT_EQ(ipxseal::Seal(pair.aliceToBob, next, 110), 134u);
    EXPECT_EQ(next[37], 6) << "the next counter";

    // The last counter there is: nothing is sealed after it.
    std::vector<uint8_t> last = Plain("z");
    last.resize(134);
    EXPECT_EQ(ipxseal::SealAt(pair.aliceToBob, UINT64_MAX, last, 110), 134u);
    std::vector<uint8_t> past = Plain("z");
    past.resize(134);
    EXPECT_EQ(ipxseal::Seal(pair.aliceToBob, past, 110), 0u);
}

TEST(Sealing, PacketsTooLongOrWithoutRoomAreNotSealed) {
    Pair pair;
    std::vector<uint8_t> longest(576, 0);
    EXPECT_EQ(ipxseal::Seal(pair.aliceToBob, longest, 576 - 24), 576u);
    std::vector<uint8_t> tooLong(600, 0);
    EXPECT_EQ(ipxseal::Seal(pair.aliceToBob, tooLong, 576 - 23), 0u);
    std::vector<uint8_t> noRoom = Plain("x");
    EXPECT_EQ(ipxseal::Seal(pair.aliceToBob, noRoom, 110), 0u);
    std::vector<uint8_t> noHeader(50, 0);
    EXPECT_EQ(ipxseal::Seal(pair.aliceToBob, noHeader, 20), 0u);
}

TEST(Sealing, APacketOpensOnceAndNoneFromBeforeTheWindow) {
    Pair pair;
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 1; i <= 100; ++i) {
        sent.push_back(Sealed(pair.aliceToBob, "line " + std::to_string(i)));
    }
    auto open = [&](int counter) { return OpenCopy(pair.bobToAlice, sent[counter - 1]); };
    EXPECT_EQ(open(1), Verdict::kOpened);
    EXPECT_EQ(open(1), Verdict::kRepeated);
    EXPECT_EQ(open(100), Verdict::kOpened);
    EXPECT_EQ(open(100), Verdict::kRepeated);
    // Late ones within the window open, once each.
    EXPECT_EQ(open(36), Verdict::kOpened);  // 64 behind
    EXPECT_EQ(open(36), Verdict::kRepeated);
    EXPECT_EQ(open(99), Verdict::kOpened);
    EXPECT_EQ(open(99), Verdict::kRepeated);
    EXPECT_EQ(open(35), Verdict::kTooOld);  // 65 behind
    EXPECT_EQ(open(2), Verdict::kTooOld);
    EXPECT_EQ(open(1), Verdict::kTooOld);
}

TEST(Sealing, TheWindowKeepsTrackAcrossJumps) {
    struct Step {
        uint64_t counter;
        Verdict expected;
    };
    const Step steps[] = {
        {0, Verdict::kTooOld},      {3, Verdict::kOpened},    {1, Verdict::kOpened},
        {1, Verdict::kRepeated},    {2, Verdict::kOpened},    {3, Verdict::kRepeated},
        {67, Verdict::kOpened},     {3, Verdict::kRepeated},  {2, Verdict::kTooOld},
        {68, Verdict::kOpened},     {67, Verdict::kRepeated}, {4, Verdict::kOpened},
        {1000, Verdict::kOpened},   {68, Verdict::kTooOld},   {999, Verdict::kOpened},
        {936, Verdict::kOpened},    {935, Verdict::kTooOld},  {1064, Verdict::kOpened},
        {1000, Verdict::kRepeated}, {999, Verdict::kTooOld},
    };
    ipxseal::ReplayWindow window;
    for (const Step &step : steps) {
        const Verdict verdict = ipxseal::CheckCounter(window, step.counter);
        EXPECT_EQ(verdict, step.expected) << step.counter;
        if (verdict == Verdict::kOpened) {
            ipxseal::TakeCounter(window, step.counter);
        }
    }
}

TEST(Sealing, NoSessionWithItselfOrWithAKeyThatIsNone) {
    ipxseal::StationKeys own;
    ASSERT_TRUE(ipxseal::MakeStationKeys(own));
    ipxseal::Session session;
    EXPECT_FALSE(ipxseal::DeriveSession(own, own.publicKey, session));
    EXPECT_FALSE(ipxseal::DeriveSession(own, ipxseal::PublicKey{}, session));
    EXPECT_FALSE(session.keys.valid());

    // Without keys nothing seals and nothing opens.
    std::vector<uint8_t> packet = Plain("x");
    packet.resize(134);
    EXPECT_EQ(ipxseal::Seal(session, packet, 110), 0u);
    std::size_t size = 0;
    EXPECT_EQ(ipxseal::Open(session, packet, &size), Verdict::kForged);
}

TEST(Sealing, EachStartMakesAKeyPairOfItsOwn) {
    ipxseal::StationKeys first, second;
    ASSERT_TRUE(ipxseal::MakeStationKeys(first));
    ASSERT_TRUE(ipxseal::MakeStationKeys(second));
    EXPECT_NE(first.publicKey, second.publicKey);
    EXPECT_NE(first.publicKey, ipxseal::PublicKey{});
    EXPECT_TRUE(first.secretKey.valid());
    EXPECT_EQ(first.secretKey.size(), ipxseal::kSecretKeySize);
}

}  // namespace

namespace {

// The flags of the mapping that holds p, from /proc/self/smaps ("" if none).
std::string MappingFlags(const void *p) {
    std::FILE *pFile = std::fopen("/proc/self/smaps", "r");
    if (pFile == nullptr) {
        return "";
    }
    const auto address = reinterpret_cast<uintptr_t>(p);
    char line[512];
    bool bInside = false;
    std::string flags;
    while (std::fgets(line, sizeof line, pFile) != nullptr) {
        unsigned long start = 0, end = 0;
        if (std::sscanf(line, "%lx-%lx ", &start, &end) == 2 && std::strchr(line, '-') != nullptr &&
            std::strncmp(line, "VmFlags", 7) != 0) {
            bInside = address >= start && address < end;
        } else if (bInside && std::strncmp(line, "VmFlags:", 8) == 0) {
            flags = line + 8;
            break;
        }
    }
    std::fclose(pFile);
    return flags;
}

// Secret keys lie where a core dump does not reach.
TEST(Sealing, SecretKeysAreLeftOutOfCoreDumps) {
    ipxseal::StationKeys keys;
    ASSERT_TRUE(ipxseal::MakeStationKeys(keys));
    const std::string flags = MappingFlags(keys.secretKey.data());
    ASSERT_FALSE(flags.empty()) << "no mapping found for the key";
    EXPECT_NE(flags.find(" dd"), std::string::npos) << "VmFlags:" << flags;

    Pair pair;
    const std::string sessionFlags = MappingFlags(pair.aliceToBob.keys.data());
    EXPECT_NE(sessionFlags.find(" dd"), std::string::npos) << "VmFlags:" << sessionFlags;
}

}  // namespace
