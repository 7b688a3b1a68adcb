// Connection numbers: the lowest free one for each login, handed back at
// logout, and what a station leaves behind when it goes.
#include <algorithm>

#include "fileserver/state.h"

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

}  // namespace

void logout(Server &server, Client &client, const char *why)
{
    if (client.connection == 0)
        return;
    logLine("logout %s: %s", describe(server, client).c_str(), why);
    client.watching.clear();
    forgetAddress(server, client);
    server.objectConnections[client.objectIndex].erase(client.connection);
    server.connections[client.connection] = nullptr;
    const uint16_t number = client.connection;
    releaseConnectionNumber(server, number);
    client.connection = 0;
    tellWatchers(server, number);
}

// The station is gone from here on: logged out and its socket closed at
// once; the record itself goes at the end of the pass.
void dropClient(Server &server, Client &client, const char *reason)
{
    if (client.gone)
        return;
    if (reason)
        logLine("dropped %s: %s", describe(server, client).c_str(), reason);
    logout(server, client, reason ? "dropped" : "connection closed");
    client.fd.reset();  // closing also takes it out of the epoll set
    client.gone = true;
    ++server.goneCount;
}

Client *stationOn(Server &server, uint16_t number)
{
    Client *client = server.connections[number];
    return client && !client->gone ? client : nullptr;
}

