// The request handlers: one a request kind, each answering on the output
// queue of the station that asked.

#include <algorithm>
#include <cstring>
#include <ctime>

#include "fileserver/state.h"

namespace {

// The logged-in station a request names; nullptr when there is none, the
// request refused then with no such connection.
Client *stationNamed(Server &server, Client &client, const fsp::Frame &frame, uint16_t connection)
{
    Client *station = stationOn(server, connection);
    if (!station)
        refuse(server, client, frame, fsp::kNoSuchConnection);
    return station;
}

// The login of a station once its account's name is settled (kNamed or
// kUnnamed: then the uid's number).
void completeLogin(Server &server, Client &client, const fsp::Frame &frame,
                   const std::string &requested, AccountAnswer answer, const std::string &account)
{
    std::string name;
    bool asAccount = true;  // the account's own object, not a chosen name
    if (requested.empty()) {
        name = account;
    } else if (server.chosenNames) {
        if (!fsp::isValidName(requested)) {
            refuse(server, client, frame, fsp::kBadName, printable(requested).c_str());
            return;
        }
        name = requested;
        asAccount = false;
    } else if (answer == AccountAnswer::kNamed && fsp::sameName(requested, account)) {
        name = account;
    } else {
        std::string detail = "chosen name " + printable(requested);
        refuse(server, client, frame, fsp::kNotAllowed, detail.c_str());
        return;
    }
    uint16_t number = takeConnectionNumber(server);
    if (number == 0) {
        refuse(server, client, frame, fsp::kServerFull);
        return;
    }
    client.objectIndex = asAccount ? binderyAddAccount(server.bindery, name, client.uid)
                                   : binderyAdd(server.bindery, name);
    if (server.objectConnections.size() < server.bindery.objects.size())
        server.objectConnections.resize(server.bindery.objects.size());
    client.connection = number;
    client.loginTime = static_cast<uint64_t>(std::time(nullptr));
    server.connections[number] = &client;
    server.objectConnections[client.objectIndex].insert(number);
    logLine("login %s, uid %ld pid %ld%s", describe(server, client).c_str(),
            static_cast<long>(client.uid), static_cast<long>(client.pid),
            asAccount && answer == AccountAnswer::kUnnamed ? " (no name for the uid)" : "");
    if (asAccount && answer == AccountAnswer::kNamed)
        noteLogin(server, name, client.uid);

    fsp::LoginReply reply_;
    reply_.connection = number;
    reply_.objectId = server.bindery.objects[client.objectIndex].id;
    reply_.name = server.bindery.objects[client.objectIndex].name;
    reply_.flags = server.chosenNames ? fsp::kFlagChosenNames : 0;
    reply(server, client, frame, fsp::encodePayload(reply_));
}

// False only for a malformed frame.
bool handleLogin(Server &server, Client &client, const fsp::Frame &frame)
{
    fsp::LoginRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    if (client.connection != 0) {
        refuse(server, client, frame, fsp::kAlreadyLoggedIn);
        return true;
    }
    if (server.options.privateMode && client.uid != server.uid) {
        refuse(server, client, frame, fsp::kNotAllowed, "private server of another account");
        return true;
    }
    std::string account;
    AccountAnswer answer = AccountAnswer::kUnnamed;
    bool needsAccount = request.name.empty() || !server.chosenNames;
    if (needsAccount)
        answer = accountNow(server, client.uid, account);
    if (answer == AccountAnswer::kAsked) {
        // Answered when the database has named the uid, or at the end of
        // the wait with what is known; the station's further requests
        // wait behind it, and every other station is served meanwhile.
        client.loginWaiting = true;
        client.loginRequest = frame;
        client.loginWaitUntil =
            SteadyClock::now() + std::chrono::milliseconds(server.options.lookupWaitMs);
        server.sweepDue = true;
        return true;
    }
    completeLogin(server, client, frame, request.name, answer, account);
    return true;
}

bool handlePing(Server &server, Client &client, const fsp::Frame &frame)
{
    if (!frame.payload.empty())
        return false;
    // Needs no login, so a station can learn whether names may be chosen before it picks one.
    fsp::PingReply answer;
    answer.flags = server.chosenNames ? fsp::kFlagChosenNames : 0;
    reply(server, client, frame, fsp::encodePayload(answer));
    return true;
}

bool handleScanUsers(Server &server, Client &client, const fsp::Frame &frame)
{
    fsp::ScanRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    size_t index = 0;
    if (!scanStartIndex(server, client, frame, request.lastObjectId, index))
        return true;
    fsp::ScanReply answer;
    answer.more = fillScanPage(server, index, request.maxCount, answer.objects, [&](size_t i) {
        const BinderyObject &object = server.bindery.objects[i];
        return fsp::ObjectEntry{object.id, object.name};
    });
    reply(server, client, frame, fsp::encodePayload(answer));
    return true;
}

bool handleObjectConnectionNumbers(Server &server, Client &client, const fsp::Frame &frame)
{
    fsp::ConnectionNumbersRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    size_t index = 0;
    if (!objectNamed(server, client, frame, request.name, index))
        return true;
    fsp::ConnectionNumbersReply answer;
    if (index < server.objectConnections.size()) {
        const std::set<uint16_t> &numbers = server.objectConnections[index];
        answer.connections.assign(numbers.begin(), numbers.end());
    }
    reply(server, client, frame, fsp::encodePayload(answer));
    return true;
}

bool handleConnectionNumber(Server &server, Client &client, const fsp::Frame &frame)
{
    if (!frame.payload.empty())
        return false;
    fsp::ConnectionNumberReply answer;
    // handleFrame lets only logged-in stations get here, so the number is never 0.
    answer.connection = client.connection;
    reply(server, client, frame, fsp::encodePayload(answer));
    return true;
}

bool handleConnectionInformation(Server &server, Client &client, const fsp::Frame &frame)
{
    fsp::ConnectionRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    Client *station = stationNamed(server, client, frame, request.connection);
    if (!station)
        return true;
    fsp::ConnectionInfoReply answer;
    // stationOn yields only stations in the connections table, and those have had objectIndex set
    // by their login.
    answer.objectId = server.bindery.objects[station->objectIndex].id;
    answer.name = server.bindery.objects[station->objectIndex].name;
    answer.loginTime = station->loginTime;
    reply(server, client, frame, fsp::encodePayload(answer));
    return true;
}

// Whether one more message from that account may go to that station now;
// takes it from the station's bucket for that account if so.
bool takeBroadcastToken(const Server &server, Client &station, uid_t sender,
                        SteadyClock::time_point now)
{
    int burst = server.options.broadcastBurst;
    if (burst <= 0)
        return true;
    auto [entry, fresh] = station.incoming.try_emplace(sender);
    BroadcastBucket &bucket = entry->second;
    if (fresh) {
        bucket.tokens = burst;
    } else {
        double seconds = std::chrono::duration<double>(now - bucket.filledAt).count();
        bucket.tokens =
            std::min<double>(burst, bucket.tokens + seconds / server.options.broadcastSeconds);
    }
    bucket.filledAt = now;
    if (bucket.tokens < 1)
        return false;
    bucket.tokens -= 1;
    return true;
}

bool handleSendBroadcast(Server &server, Client &client, const fsp::Frame &frame)
{
    fsp::BroadcastRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    fsp::BroadcastMessage message;
    message.sender = client.connection;
    message.text = request.text;
    message.senderName = server.bindery.objects[client.objectIndex].name;
    fsp::Bytes payload = fsp::encodePayload(message);
    fsp::BroadcastReply answer;
    SteadyClock::time_point now = SteadyClock::now();
    size_t heldBack = 0;
    bool callRequest = isCallRequest(server, client, request.text);
    for (uint16_t number : request.connections) {
        Client *station = stationOn(server, number);
        uint8_t result = fsp::kDelivered;
        if (!station)
            result = fsp::kNoStation;
        else if (callsOffFor(server, station->objectIndex))
            result = fsp::kNotTakingCalls;
        else if (station->out.size() - station->outStart >= fsp::kOutputHighWater)
            result = fsp::kBufferFull;
        else if (!takeBroadcastToken(server, *station, client.uid, now))
            result = fsp::kHeldBack;
        else if (!queueFrame(server, *station, fsp::kBroadcast, 0, 0, payload))
            result = fsp::kBufferFull;
        heldBack += result == fsp::kHeldBack ? 1 : 0;
        if (station && callRequest)
            openCallAttempt(server, client, station->objectIndex, result == fsp::kNotTakingCalls);
        answer.results.push_back(result);
    }
    if (heldBack > 0)
        logLine("held back %zu of %zu broadcasts from %s: over the limit for one account", heldBack,
                request.connections.size(), describe(server, client).c_str());
    reply(server, client, frame, fsp::encodePayload(answer));
    return true;
}

// The address is the payload's first 10 bytes; pPublicKey, when given, the
// key the station seals with.
void registerAddress(Server &server, Client &client, const fsp::Frame &frame,
                     const uint8_t *pPublicKey)
{
    std::string key(reinterpret_cast<const char *>(frame.payload.data()), 10);
    auto holder = server.addresses.find(key);
    if (holder != server.addresses.end() && holder->second != client.connection) {
        refuse(server, client, frame, fsp::kAddressInUse);
        return;
    }
    auto reserved = server.reservedAddresses.find(key);
    if (reserved != server.reservedAddresses.end()) {
        if (reserved->second.until > SteadyClock::now() && reserved->second.uid != client.uid) {
            refuse(server, client, frame, fsp::kAddressInUse, "kept for the account that held it");
            return;
        }
        releaseReservation(server, reserved);
    }
    forgetAddress(server, client);
    client.hasAddress = true;
    client.addressKey = key;
    server.addresses[key] = client.connection;
    client.hasPublicKey = pPublicKey != nullptr;
    if (pPublicKey != nullptr)
        std::memcpy(client.publicKey.data(), pPublicKey, client.publicKey.size());
    reply(server, client, frame, {});
    takeBackAwayStation(server, client);
}

bool handleRegisterAddress(Server &server, Client &client, const fsp::Frame &frame)
{
    fsp::IpxAddressPayload request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    registerAddress(server, client, frame, nullptr);
    return true;
}

bool handleRegisterSealedAddress(Server &server, Client &client, const fsp::Frame &frame)
{
    fsp::SealedAddressPayload request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    registerAddress(server, client, frame, request.publicKey);
    return true;
}

// The station a GET INET ADDR or GET SEALED ADDRESS names, when it has
// registered an address of the form asked for (sealed: with its public key);
// nullptr when not, the request refused then.
const Client *stationWithAddress(Server &server, Client &client, const fsp::Frame &frame,
                                 uint16_t connection, bool sealed)
{
    const Client *station = stationNamed(server, client, frame, connection);
    if (!station)
        return nullptr;
    if (!station->hasAddress) {
        refuse(server, client, frame, fsp::kNoAddress);
        return nullptr;
    }
    // A station that seals takes no datagram in the plain form: one that
    // would send it so is told now, not left waiting for an answer.
    if (station->hasPublicKey != sealed) {
        refuse(server, client, frame, sealed ? fsp::kNotSealed : fsp::kStationSeals);
        return nullptr;
    }
    return station;
}

bool handleInetAddr(Server &server, Client &client, const fsp::Frame &frame)
{
    fsp::ConnectionRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    const Client *station = stationWithAddress(server, client, frame, request.connection, false);
    if (station) {
        fsp::Bytes payload(station->addressKey.begin(), station->addressKey.end());
        reply(server, client, frame, payload);
    }
    return true;
}

bool handleSealedAddress(Server &server, Client &client, const fsp::Frame &frame)
{
    fsp::ConnectionRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    const Client *station = stationWithAddress(server, client, frame, request.connection, true);
    if (station) {
        fsp::SealedAddressPayload answer;
        std::memcpy(answer.network, station->addressKey.data(), 4);
        std::memcpy(answer.node, station->addressKey.data() + 4, 6);
        std::memcpy(answer.publicKey, station->publicKey.data(), sizeof answer.publicKey);
        reply(server, client, frame, fsp::encodePayload(answer));
    }
    return true;
}

// Connection 0 ends every watch of the station; any other is watched until
// it logs out (once, however often it is asked for).
bool handleWatchConnection(Server &server, Client &client, const fsp::Frame &frame)
{
    fsp::ConnectionRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    if (request.connection == 0) {
        client.watching.clear();
        closeCallAttempts(server, client);
        reply(server, client, frame, {});
        return true;
    }
    Client *watched = stationNamed(server, client, frame, request.connection);
    if (!watched)
        return true;
    answerCallAttempt(server, client, *watched);
    auto &watching = client.watching;
    if (std::find(watching.begin(), watching.end(), request.connection) == watching.end()) {
        if (watching.size() >= fsp::kMaxWatches) {
            refuse(server, client, frame, fsp::kFailure, "too many watches");
            return true;
        }
        watching.push_back(request.connection);
    }
    reply(server, client, frame, {});
    return true;
}

// Any local account may ask, logged in or not: it shows who is on, which
// the user list and GET CONNECTION INFORMATION show already. Root also gets
// each station's account id and process.
bool handleStatus(Server &server, Client &client, const fsp::Frame &frame)
{
    fsp::StatusRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    fsp::StatusReply answer;
    answer.startTime = server.startTime;
    answer.flags = client.uid == 0 ? fsp::kStatusDetail : 0;
    bool detail = answer.flags != 0;
    size_t loggedIn = 0;
    // Dropped stations stay in clients until the end of the pass, so they are left out here and,
    // through goneCount, below.
    for (const auto &c : server.clients)
        loggedIn += !c->gone && c->connection != 0;
    // Connections not logged in, but for the one asking.
    size_t open = server.clients.size() - server.goneCount;
    // With 10 records, 1 of them gone, 6 logged in and the asker not logged in, this gives 10 - 1
    // - 6 - 1 = 2.
    size_t waiting = open - loggedIn - (client.connection == 0 ? 1 : 0);
    // Clamped, as the reply's field has 16 bits and a plain cast would wrap a larger count.
    answer.connecting = static_cast<uint16_t>(std::min<size_t>(waiting, 0xFFFF));
    size_t room = fsp::kMaxResponseFrame - fsp::kHeaderSize - 14;
    // Wider than a connection number, so that the increment can't wrap to 0 and loop forever if
    // the top is 0xFFFF. A request for 0 starts at 1, the first number given out.
    uint32_t number = std::max<uint32_t>(request.firstConnection, 1);
    for (; number <= server.topConnection; ++number) {
        const Client *station = stationOn(server, static_cast<uint16_t>(number));
        if (!station)
            continue;
        fsp::StationStatus entry;
        entry.connection = station->connection;
        entry.name = server.bindery.objects[station->objectIndex].name;
        entry.loginTime = station->loginTime;
        entry.hasAddress = station->hasAddress;
        // A registered address is split into 4 bytes of network and 6 of node. With another length
        // the entry keeps its initial values.
        if (station->hasAddress && station->addressKey.size() == 10) {
            std::memcpy(entry.network, station->addressKey.data(), 4);
            std::memcpy(entry.node, station->addressKey.data() + 4, 6);
        }
        // A station watches its peer's connections from the start of a call
        // to its end.
        entry.call = station->watching.empty() ? fsp::kCallNone : fsp::kCallActive;
        // With several watches the lowest number stands for the peer, so the answer does not
        // depend on the order in which they were set.
        if (!station->watching.empty())
            entry.peer = *std::min_element(station->watching.begin(), station->watching.end());
        // For anyone but root the account id and process are sent as 0.
        entry.uid = detail ? static_cast<uint32_t>(station->uid) : 0;
        entry.pid = detail ? static_cast<uint32_t>(station->pid) : 0;
        size_t size = fsp::statusEntrySize(entry, detail);
        // number stays at the station that did not fit, which is where the search for more begins.
        if (size > room)
            break;
        room -= size;
        answer.stations.push_back(std::move(entry));
    }
    // Looks for a station still in use, not just a higher number: if only free numbers remain,
    // more stays false and the client is spared an empty page.
    for (; number <= server.topConnection && !answer.more; ++number)
        answer.more = stationOn(server, static_cast<uint16_t>(number)) != nullptr;
    reply(server, client, frame, fsp::encodePayload(answer));
    return true;
}

// The relay asks this first, on behalf of the station behind it: its
// connection is held for a while after the link drops. Any process may
// ask; all it gets is that its own going is told late, and the held
// connection still counts against its account's share.
bool handleHoldOnDrop(Server &server, Client &client, const fsp::Frame &frame)
{
    if (!frame.payload.empty())
        return false;
    client.throughRelay = true;
    reply(server, client, frame, {});
    return true;
}

// The station leaves on purpose: logged out now, and so never held.
bool handleLogout(Server &server, Client &client, const fsp::Frame &frame)
{
    if (!frame.payload.empty())
        return false;
    logout(server, client, "logged out");
    reply(server, client, frame, {});
    return true;
}

}  // namespace

bool objectNamed(Server &server, Client &client, const fsp::Frame &frame, const std::string &name,
                 size_t &index)
{
    long found = fsp::isValidName(name) ? binderyFindName(server.bindery, name) : -1;
    if (found < 0) {
        refuse(server, client, frame, fsp::kNoSuchObject, printable(name).c_str());
        return false;
    }
    index = static_cast<size_t>(found);
    return true;
}

bool scanStartIndex(Server &server, Client &client, const fsp::Frame &frame, uint32_t lastObjectId,
                    size_t &index)
{
    index = 0;
    if (lastObjectId == fsp::kScanStart)
        return true;
    long last = binderyFindId(server.bindery, lastObjectId);
    if (last < 0) {
        refuse(server, client, frame, fsp::kNoSuchObject);
        return false;
    }
    index = static_cast<size_t>(last) + 1;
    return true;
}

void finishWaitingLogin(Server &server, Client &client)
{
    if (!client.loginWaiting)
        return;
    client.loginWaiting = false;
    fsp::LoginRequest request;
    fsp::decodePayload(client.loginRequest.payload, request);  // it decoded before
    std::string account;
    AccountAnswer answer = accountNow(server, client.uid, account, false);
    if (answer == AccountAnswer::kAsked) {
        answer = accountAsLastKnown(server, client.uid, account);
        logLine("the account database did not name uid %ld in time: %s as %s",
                static_cast<long>(client.uid), describe(server, client).c_str(),
                printable(account).c_str());
    }
    completeLogin(server, client, client.loginRequest, request.name, answer, account);
    client.loginRequest = fsp::Frame();
    resumeAfterLogin(server, client);
}

// False for a malformed frame: the caller drops the station.
bool handleFrame(Server &server, Client &client, const fsp::Frame &frame)
{
    if (frame.code != 0 || (frame.kind & fsp::kResponseBit) != 0)
        return false;
    if (frame.kind == fsp::kLogin)
        return handleLogin(server, client, frame);
    if (frame.kind == fsp::kPing)
        return handlePing(server, client, frame);
    if (frame.kind == fsp::kStatus)
        return handleStatus(server, client, frame);
    if (frame.kind == fsp::kHoldOnDrop)
        return handleHoldOnDrop(server, client, frame);
    bool known = (frame.kind >= fsp::kScanUsers && frame.kind <= fsp::kGetInetAddr) ||
                 frame.kind == fsp::kWatchConnection || frame.kind == fsp::kLogout ||
                 frame.kind == fsp::kRegisterSealedAddress ||
                 frame.kind == fsp::kGetSealedAddress || isCallsRequest(frame.kind);
    if (!known) {
        refuse(server, client, frame, fsp::kUnknownRequest);
        return true;
    }
    if (client.connection == 0) {
        refuse(server, client, frame, fsp::kNotLoggedIn);
        return true;
    }
    switch (frame.kind) {
    case fsp::kScanUsers: return handleScanUsers(server, client, frame);
    case fsp::kGetObjectConnectionNumbers:
        return handleObjectConnectionNumbers(server, client, frame);
    case fsp::kGetConnectionNumber: return handleConnectionNumber(server, client, frame);
    case fsp::kGetConnectionInformation: return handleConnectionInformation(server, client, frame);
    case fsp::kSendBroadcast: return handleSendBroadcast(server, client, frame);
    case fsp::kRegisterIpxAddress: return handleRegisterAddress(server, client, frame);
    case fsp::kGetInetAddr: return handleInetAddr(server, client, frame);
    case fsp::kWatchConnection: return handleWatchConnection(server, client, frame);
    case fsp::kLogout: return handleLogout(server, client, frame);
    case fsp::kRegisterSealedAddress: return handleRegisterSealedAddress(server, client, frame);
    case fsp::kGetSealedAddress: return handleSealedAddress(server, client, frame);
    }
    if (isCallsRequest(frame.kind))
        return handleCallsRequest(server, client, frame);
    return false;
}
