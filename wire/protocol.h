// The quillor-server wire protocol: frames, their payloads, and the limits
// both sides keep. Everything here is pure: bytes in, records out, no I/O,
// so the server, the NetWare client stand-in, the tests and the fuzzer all
// run the very same decoder. The byte layout is described in PROTOCOL.md.
#ifndef WIRE_PROTOCOL_H
#define WIRE_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wire/bigendian.h"

namespace fsp {

typedef std::vector<uint8_t> Bytes;

constexpr uint8_t kVersion = 1;
constexpr size_t kHeaderSize = 12;
constexpr size_t kMaxRequestFrame = 4096;      // client -> server
constexpr size_t kMaxResponseFrame = 262144;   // server -> client
constexpr size_t kMaxClientOutput = 1u << 20;  // queued for one client
// Past this much unread output a client's further requests wait in its
// socket and broadcasts to it are not delivered.
constexpr size_t kOutputHighWater = 64u * 1024;
constexpr size_t kMaxNameLength = 47;
constexpr size_t kMaxBroadcastText = 255;
constexpr size_t kMaxBroadcastTargets = 1024;
constexpr size_t kMaxWatches = 32;  // per station
constexpr uint32_t kScanStart = 0xFFFFFFFFu;
constexpr uint16_t kUserObjectType = 0x0100;  // type 1, high byte first
constexpr uint8_t kFlagChosenNames = 0x01;

// Frame kinds. A response is its request's kind | kResponseBit.
constexpr uint8_t kLogin = 0x01;
constexpr uint8_t kPing = 0x02;
constexpr uint8_t kScanUsers = 0x03;
constexpr uint8_t kGetObjectConnectionNumbers = 0x04;
constexpr uint8_t kGetConnectionNumber = 0x05;
constexpr uint8_t kGetConnectionInformation = 0x06;
constexpr uint8_t kSendBroadcast = 0x07;
constexpr uint8_t kRegisterIpxAddress = 0x08;
constexpr uint8_t kGetInetAddr = 0x09;
constexpr uint8_t kWatchConnection = 0x0A;
constexpr uint8_t kStatus = 0x0B;
// The relay asks for its connection to be held after a lost link (see
// PROTOCOL.md); a station that leaves on purpose says so before it closes.
constexpr uint8_t kHoldOnDrop = 0x0C;
constexpr uint8_t kLogout = 0x0D;
// A station that seals its chat packets registers its public key with its
// address, and is found with it.
constexpr uint8_t kRegisterSealedAddress = 0x10;
constexpr uint8_t kGetSealedAddress = 0x11;
constexpr uint8_t kResponseBit = 0x80;
constexpr uint8_t kBroadcast = 0xC0;  // unsolicited, server -> client
constexpr uint8_t kLoggedOut = 0xC1;  // unsolicited: a watched connection logged out

// Completion codes of responses.
constexpr uint8_t kOk = 0x00;
constexpr uint8_t kNotSealed = 0xE0;     // that station registered no key: it does not seal
constexpr uint8_t kStationSeals = 0xE1;  // asked without a key for a station that seals
constexpr uint8_t kAddressInUse = 0xEE;
constexpr uint8_t kBadName = 0xEF;
constexpr uint8_t kNotAllowed = 0xF0;
constexpr uint8_t kAlreadyLoggedIn = 0xF2;
constexpr uint8_t kNotLoggedIn = 0xF3;
constexpr uint8_t kNoAccount = 0xF4;
constexpr uint8_t kServerFull = 0xF5;
constexpr uint8_t kUnknownRequest = 0xFB;
constexpr uint8_t kNoSuchObject = 0xFC;
constexpr uint8_t kNoSuchConnection = 0xFD;
constexpr uint8_t kNoAddress = 0xFE;
constexpr uint8_t kFailure = 0xFF;

// Result bytes of SEND BROADCAST, one per listed connection.
constexpr uint8_t kDelivered = 0x00;
constexpr uint8_t kBufferFull = 0xFC;
constexpr uint8_t kNoStation = 0xFD;
constexpr uint8_t kHeldBack = 0xFE;  // this account has sent that station too many just now

struct Frame {
    uint8_t kind = 0;
    uint8_t code = 0;
    uint32_t requestId = 0;
    Bytes payload;
};

// Appends one whole frame to out. False (out untouched) when header and
// payload together would pass maxFrame.
bool encodeFrame(uint8_t kind, uint8_t code, uint32_t requestId, std::span<const uint8_t> payload,
                 Bytes &out, size_t maxFrame = kMaxResponseFrame);
Bytes encodeFrame(const Frame &frame);

// ---------------------------------------------------------------------------
// Push decoder: feed it the bytes as they arrive, in any pieces, and take
// frames out. It checks the header as soon as it has one, so an oversized
// frame is refused after its first 4 bytes, never buffered. An error is
// final: the stream can't be resynchronised, the connection must go.

enum class DecodeError : uint8_t {
    kNone,
    kTooShort,  // length below the header size
    kTooLong,   // length above the decoder's limit
    kBadVersion,
    kBadReserved,
};

enum class DecodeStatus : uint8_t { kFrame, kNeedMore, kError };

struct Decoder {
    size_t maxFrame = kMaxRequestFrame;
    Bytes buffer;
    size_t start = 0;  // first byte not yet taken out of buffer
    DecodeError error = DecodeError::kNone;
};

void decoderInit(Decoder &decoder, size_t maxFrame);
void decoderFeed(Decoder &decoder, std::span<const uint8_t> bytes);
DecodeStatus decoderNext(Decoder &decoder, Frame &frame);
size_t decoderPending(const Decoder &decoder);  // bytes fed, not yet framed
const char *decodeErrorText(DecodeError error);

// ---------------------------------------------------------------------------
// Payload fields. The reader goes sticky-bad on the first field that runs
// past the end; check readerDone() once at the end for "all read, exactly".

struct Writer {
    Bytes bytes;
};

void putU8(Writer &w, uint8_t value);
void putU16(Writer &w, uint16_t value);
void putU32(Writer &w, uint32_t value);
void putU64(Writer &w, uint64_t value);
void putRaw(Writer &w, std::span<const uint8_t> bytes);
// A str field; false (nothing written) past 255 bytes or with a 0 byte.
bool putStr(Writer &w, std::string_view text);

struct Reader {
    std::span<const uint8_t> bytes;
    size_t pos = 0;
    bool ok = true;
};

Reader makeReader(std::span<const uint8_t> bytes);
uint8_t getU8(Reader &r);
uint16_t getU16(Reader &r);
uint32_t getU32(Reader &r);
uint64_t getU64(Reader &r);
void getRaw(Reader &r, uint8_t *out, size_t count);
std::string getStr(Reader &r);  // bad on a 0 byte in it
bool readerDone(const Reader &r);

// ---------------------------------------------------------------------------
// Object names: 1..47 printable ASCII bytes, no blank and none of / \ : ; , * ?
// Compared without regard to ASCII case.

bool isValidName(std::string_view name);
std::string nameKey(std::string_view name);  // upper-cased, for comparing
bool sameName(std::string_view a, std::string_view b);

// ---------------------------------------------------------------------------
// Typed payloads. encodePayload gives the payload bytes of a message;
// decodePayload is false when the bytes are not exactly that message
// (which makes the frame malformed).

struct LoginRequest {
    std::string name;  // empty: the account name
};
struct LoginReply {
    uint16_t connection = 0;
    uint32_t objectId = 0;
    std::string name;
    uint8_t flags = 0;
};
struct PingReply {
    uint8_t flags = 0;
};
struct ScanRequest {
    uint32_t lastObjectId = kScanStart;
    uint16_t maxCount = 0;  // 0: as many as fit
};
struct ObjectEntry {
    uint32_t objectId = 0;
    std::string name;
};
struct ScanReply {
    std::vector<ObjectEntry> objects;
    bool more = false;
};
struct ConnectionNumbersRequest {
    std::string name;
};
struct ConnectionNumbersReply {
    std::vector<uint16_t> connections;
};
struct ConnectionNumberReply {
    uint16_t connection = 0;
};
// GET CONNECTION INFORMATION, GET INET ADDR, WATCH CONNECTION (0: end every
// watch) and the LOGGED OUT frame.
struct ConnectionRequest {
    uint16_t connection = 0;
};
struct ConnectionInfoReply {
    uint32_t objectId = 0;
    std::string name;
    uint64_t loginTime = 0;  // seconds since 1970 UTC
};
struct BroadcastRequest {
    std::string text;
    std::vector<uint16_t> connections;
};
struct BroadcastReply {
    std::vector<uint8_t> results;
};
struct IpxAddressPayload {  // REGISTER IPX ADDRESS request, GET INET ADDR reply
    uint8_t network[4] = {};
    uint8_t node[6] = {};
};
constexpr size_t kPublicKeySize = 32;
// REGISTER SEALED ADDRESS request, GET SEALED ADDRESS reply.
struct SealedAddressPayload {
    uint8_t network[4] = {};
    uint8_t node[6] = {};
    uint8_t publicKey[kPublicKeySize] = {};
};
struct BroadcastMessage {
    uint16_t sender = 0;
    std::string text;
    std::string senderName;  // the sender's login name, as the server knows it
};

Bytes encodePayload(const LoginRequest &m);
Bytes encodePayload(const LoginReply &m);
Bytes encodePayload(const PingReply &m);
Bytes encodePayload(const ScanRequest &m);
Bytes encodePayload(const ScanReply &m);
Bytes encodePayload(const ConnectionNumbersRequest &m);
Bytes encodePayload(const ConnectionNumbersReply &m);
Bytes encodePayload(const ConnectionNumberReply &m);
Bytes encodePayload(const ConnectionRequest &m);
Bytes encodePayload(const ConnectionInfoReply &m);
Bytes encodePayload(const BroadcastRequest &m);
Bytes encodePayload(const BroadcastReply &m);
Bytes encodePayload(const IpxAddressPayload &m);
Bytes encodePayload(const BroadcastMessage &m);
Bytes encodePayload(const SealedAddressPayload &m);

bool decodePayload(std::span<const uint8_t> p, LoginRequest &m);
bool decodePayload(std::span<const uint8_t> p, LoginReply &m);
bool decodePayload(std::span<const uint8_t> p, PingReply &m);
bool decodePayload(std::span<const uint8_t> p, ScanRequest &m);
bool decodePayload(std::span<const uint8_t> p, ScanReply &m);
bool decodePayload(std::span<const uint8_t> p, ConnectionNumbersRequest &m);
bool decodePayload(std::span<const uint8_t> p, ConnectionNumbersReply &m);
bool decodePayload(std::span<const uint8_t> p, ConnectionNumberReply &m);
bool decodePayload(std::span<const uint8_t> p, ConnectionRequest &m);
bool decodePayload(std::span<const uint8_t> p, ConnectionInfoReply &m);
bool decodePayload(std::span<const uint8_t> p, BroadcastRequest &m);
bool decodePayload(std::span<const uint8_t> p, BroadcastReply &m);
bool decodePayload(std::span<const uint8_t> p, IpxAddressPayload &m);
bool decodePayload(std::span<const uint8_t> p, BroadcastMessage &m);
bool decodePayload(std::span<const uint8_t> p, SealedAddressPayload &m);

// STATUS: the stations logged in now, for an administrator. The call a
// station is in is known to the server from the connections it watches.
constexpr uint8_t kCallNotKnown = 0;  // the server keeps no record of calls
constexpr uint8_t kCallNone = 1;
constexpr uint8_t kCallActive = 2;       // peer: the lowest connection it watches
constexpr uint8_t kStatusDetail = 0x01;  // reply flags: uid and pid given (root asked)

struct StatusRequest {
    uint16_t firstConnection = 1;  // list from this connection number on
};
struct StationStatus {
    uint16_t connection = 0;
    std::string name;
    uint64_t loginTime = 0;  // seconds since 1970 UTC
    bool hasAddress = false;
    uint8_t network[4] = {};  // 0 without an address
    uint8_t node[6] = {};
    uint8_t call = kCallNotKnown;
    uint16_t peer = 0;
    uint32_t uid = 0;  // with kStatusDetail only
    uint32_t pid = 0;
};
struct StatusReply {
    uint64_t startTime = 0;   // when the server started, seconds since 1970 UTC
    uint16_t connecting = 0;  // connections not logged in (yet)
    uint8_t flags = 0;
    bool more = false;  // stations follow the last one: ask from after it
    std::vector<StationStatus> stations;
};

Bytes encodePayload(const StatusRequest &m);
Bytes encodePayload(const StatusReply &m);
bool decodePayload(std::span<const uint8_t> p, StatusRequest &m);
bool decodePayload(std::span<const uint8_t> p, StatusReply &m);
// The wire size of one STATUS entry, so the server can fill a frame.
size_t statusEntrySize(const StationStatus &entry, bool detail);

// The wire size of one SCAN USERS entry, so the server can fill a frame.
size_t scanEntrySize(const ObjectEntry &entry);

// ---------------------------------------------------------------------------
// Calls: whether a user takes calls now, who can take one, and the calls a
// user missed.

constexpr uint8_t kSetCalls = 0x14;
constexpr uint8_t kGetCalls = 0x15;
constexpr uint8_t kScanPresence = 0x16;
constexpr uint8_t kUserState = 0x17;
constexpr uint8_t kGetMissedCalls = 0x18;
constexpr uint8_t kClearMissedCalls = 0x19;
constexpr uint8_t kCallsState = 0xC2;  // unsolicited: the user's calls were turned on or off

constexpr uint8_t kNotTakingCalls = 0xE8;  // SEND BROADCAST result: the user said "not now"

// SET CALLS, GET CALLS and the CALLS STATE frame.
constexpr uint8_t kCallsOn = 0;
constexpr uint8_t kCallsOff = 1;
// What a user can do about a call now.
constexpr uint8_t kNotRunning = 0;  // no station logged in
constexpr uint8_t kFree = 1;
constexpr uint8_t kInCall = 2;  // a station of the user is in a call
constexpr uint8_t kNotNow = 3;  // the user takes no calls now
// USER STATE flags: note a missed call when the user cannot take it.
constexpr uint8_t kNoteMissed = 0x01;
constexpr size_t kMaxMissedCalls = 50;                // entries per user, one per caller
constexpr uint64_t kMissedCallsKept = 7 * 24 * 3600;  // seconds
constexpr uint16_t kMaxMissedTimes = 9999;            // a caller's count stops there

struct CallsPayload {
    uint8_t state = kCallsOn;
};
struct PresenceEntry {
    uint32_t objectId = 0;
    uint8_t state = kNotRunning;
};
struct PresenceReply {
    std::vector<PresenceEntry> users;
    bool more = false;
};
struct UserStateRequest {
    std::string name;
    uint8_t flags = 0;
};
struct UserStateReply {
    uint8_t state = kNotRunning;
    bool noted = false;  // a missed call was noted for the user
};
struct MissedCall {
    std::string caller;
    uint64_t lastTime = 0;  // seconds since 1970 UTC
    uint16_t times = 0;
};
struct MissedCallsReply {
    uint32_t mark = 0;  // CLEAR MISSED CALLS with it clears what this reply holds
    std::vector<MissedCall> calls;
};
struct ClearMissedRequest {
    uint32_t mark = 0;
};

Bytes encodePayload(const CallsPayload &m);
Bytes encodePayload(const PresenceReply &m);
Bytes encodePayload(const UserStateRequest &m);
Bytes encodePayload(const UserStateReply &m);
Bytes encodePayload(const MissedCallsReply &m);
Bytes encodePayload(const ClearMissedRequest &m);
bool decodePayload(std::span<const uint8_t> p, CallsPayload &m);
bool decodePayload(std::span<const uint8_t> p, PresenceReply &m);
bool decodePayload(std::span<const uint8_t> p, UserStateRequest &m);
bool decodePayload(std::span<const uint8_t> p, UserStateReply &m);
bool decodePayload(std::span<const uint8_t> p, MissedCallsReply &m);
bool decodePayload(std::span<const uint8_t> p, ClearMissedRequest &m);
constexpr size_t kPresenceEntrySize = 5;

}  // namespace fsp

#endif
