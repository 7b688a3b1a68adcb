// Connection numbers: the lowest free one for each login, handed back at
// logout, and what a station leaves behind when it goes.
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <climits>
#include <cstddef>

#include "fileserver/state.h"
#include "wire/socketpaths.h"

uint16_t takeConnectionNumber(Server &server)
{
    if (!server.freeBelowTop.empty()) {
        uint16_t number = *server.freeBelowTop.begin();
        server.freeBelowTop.erase(server.freeBelowTop.begin());
        return number;
    }
    if (server.topConnection == kMaxConnection)
        return 0;
    return ++server.topConnection;
}

void releaseConnectionNumber(Server &server, uint16_t number)
{
    if (number != server.topConnection) {
        server.freeBelowTop.insert(number);
        return;
    }
    --server.topConnection;
    while (server.topConnection > 0 && server.freeBelowTop.erase(server.topConnection) == 1)
        --server.topConnection;
}

void forgetAddress(Server &server, Client &client)
{
    if (client.hasAddress)
        server.addresses.erase(client.addressKey);
    client.hasAddress = false;
    client.addressKey.clear();
    client.hasPublicKey = false;
    client.publicKey.fill(0);
}

void uncount(Server &server, uid_t uid)
{
    auto held = server.perAccount.find(uid);
    if (held != server.perAccount.end() && --held->second == 0)
        server.perAccount.erase(held);
}

void releaseReservation(Server &server,
                        std::unordered_map<std::string, AddressReservation>::iterator it)
{
    auto count = server.reservationsOf.find(it->second.uid);
    if (count != server.reservationsOf.end() && --count->second == 0)
        server.reservationsOf.erase(count);
    server.reservedAddresses.erase(it);
}

// Kept for the account's own return; an account past its few loses the
// one that runs out first, so that what it may keep from other stations
// stays small however fast it comes and goes.
void reserveAddress(Server &server, const std::string &key, uid_t uid)
{
    const auto until = SteadyClock::now() + kAddressKeptFor;
    auto existing = server.reservedAddresses.find(key);
    if (existing != server.reservedAddresses.end())
        releaseReservation(server, existing);
    size_t &count = server.reservationsOf[uid];
    if (count >= kMaxKeptAddressesPerAccount) {
        auto oldest = server.reservedAddresses.end();
        for (auto it = server.reservedAddresses.begin(); it != server.reservedAddresses.end();
             ++it) {
            if (it->second.uid == uid && (oldest == server.reservedAddresses.end() ||
                                          it->second.until < oldest->second.until))
                oldest = it;
        }
        if (oldest != server.reservedAddresses.end()) {
            --count;
            server.reservedAddresses.erase(oldest);
        }
    }
    server.reservedAddresses[key] = AddressReservation{uid, until};
    ++count;
    server.sweepDue = true;
}

namespace {

// Every station watching the connection is told, once; the watch ends
// with it, so a number handed out again is never taken for the old one.
void tellWatchers(Server &server, uint16_t number)
{
    std::vector<Client *> watchers;
    for (const std::unique_ptr<Client> &c : server.clients) {
        if (c->gone || c->connection == 0)
            continue;
        auto it = std::find(c->watching.begin(), c->watching.end(), number);
        if (it == c->watching.end())
            continue;
        c->watching.erase(it);
        watchers.push_back(c.get());
    }
    fsp::ConnectionRequest gone;
    gone.connection = number;
    const fsp::Bytes payload = fsp::encodePayload(gone);
    for (Client *watcher : watchers)
        queueFrame(server, *watcher, fsp::kLoggedOut, 0, 0, payload);
}

// Takes the station off its connection and gives the number it had. It
// watches nobody now; nobody else may take its address for a while (it
// registers the same one when it comes back, as a station held for its
// return does).
uint16_t detachStation(Server &server, Client &client)
{
    closeCallAttempts(server, client);
    client.watching.clear();
    if (client.hasAddress)
        reserveAddress(server, client.addressKey, client.uid);
    forgetAddress(server, client);
    server.objectConnections[client.objectIndex].erase(client.connection);
    if (server.objectConnections[client.objectIndex].empty())
        forgetUserCalls(server, client.objectIndex);
    server.connections[client.connection] = nullptr;
    const uint16_t number = client.connection;
    client.connection = 0;
    return number;
}

}  // namespace

void logout(Server &server, Client &client, const char *why)
{
    if (client.connection == 0)
        return;
    logLine("logout %s: %s", describe(server, client).c_str(), why);
    const uint16_t number = detachStation(server, client);
    releaseConnectionNumber(server, number);
    tellWatchers(server, number);
}

namespace {

// Logged out but for its number, which waits for the station's return.
void holdForReturn(Server &server, Client &client)
{
    logLine("link lost %s: held %d s for its return", describe(server, client).c_str(),
            kReturnSeconds);
    AwayStation away;
    away.connection = client.connection;
    away.uid = client.uid;
    away.addressKey = client.addressKey;
    away.until = std::chrono::steady_clock::now() + std::chrono::seconds(kReturnSeconds);
    // The connection's place in its account's share goes to the hold.
    away.counted = client.counted;
    client.counted = false;
    detachStation(server, client);
    server.away.push_back(std::move(away));
}

}  // namespace

// The station is gone from here on: logged out and its socket closed at
// once; the record itself goes at the end of the pass.
void dropClient(Server &server, Client &client, const char *reason)
{
    if (client.gone)
        return;
    if (reason)
        logLine("dropped %s: %s", describe(server, client).c_str(), reason);
    // Only a link that was lost is held: a station the server drops (the
    // server ending among the causes) is not coming back to it.
    if (!reason && client.throughRelay && client.connection != 0 && client.hasAddress)
        holdForReturn(server, client);
    else
        logout(server, client, reason ? "dropped" : kClosedWithoutLogout);
    if (client.counted) {
        uncount(server, client.uid);
        client.counted = false;
    }
    client.fd.reset();  // closing also takes it out of the epoll set
    client.gone = true;
    ++server.goneCount;
}

Client *stationOn(Server &server, uint16_t number)
{
    Client *client = server.connections[number];
    return client && !client->gone ? client : nullptr;
}

void takeBackAwayStation(Server &server, Client &client)
{
    auto it = std::find_if(server.away.begin(), server.away.end(), [&](const AwayStation &a) {
        return a.uid == client.uid && a.addressKey == client.addressKey;
    });
    if (it == server.away.end())
        return;
    const uint16_t old = it->connection;
    if (it->counted)
        uncount(server, it->uid);
    server.away.erase(it);
    for (const std::unique_ptr<Client> &c : server.clients) {
        auto watch = std::find(c->watching.begin(), c->watching.end(), old);
        if (watch == c->watching.end())
            continue;
        if (std::find(c->watching.begin(), c->watching.end(), client.connection) ==
            c->watching.end())
            *watch = client.connection;
        else
            c->watching.erase(watch);
    }
    releaseConnectionNumber(server, old);
    logLine("connection %u is back as %s", old, describe(server, client).c_str());
}

int expireAwayStations(Server &server)
{
    const auto now = std::chrono::steady_clock::now();
    long next = -1;
    for (auto it = server.away.begin(); it != server.away.end();) {
        if (it->until <= now) {
            const uint16_t number = it->connection;
            if (it->counted)
                uncount(server, it->uid);
            it = server.away.erase(it);
            logLine("logout connection %u: its link did not come back", number);
            releaseConnectionNumber(server, number);
            tellWatchers(server, number);
            continue;
        }
        long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(it->until - now).count() + 1;
        next = next < 0 ? ms : std::min(next, ms);
        ++it;
    }
    return static_cast<int>(std::min(next, static_cast<long>(INT_MAX)));
}
