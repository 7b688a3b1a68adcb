// Connection numbers: the lowest free one for each login, handed back at
// logout, and what a station leaves behind when it goes.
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

void logout(Server &server, Client &client)
{
    if (client.connection == 0)
        return;
    logLine("logout %s", describe(server, client).c_str());
    forgetAddress(server, client);
    server.objectConnections[client.objectIndex].erase(client.connection);
    server.connections[client.connection] = nullptr;
    releaseConnectionNumber(server, client.connection);
    client.connection = 0;
}

// The station is gone from here on: logged out and its socket closed at
// once; the record itself goes at the end of the pass.
void dropClient(Server &server, Client &client, const char *reason)
{
    if (client.gone)
        return;
    if (reason)
        logLine("dropped %s: %s", describe(server, client).c_str(), reason);
    logout(server, client);
    client.fd.reset();  // closing also takes it out of the epoll set
    client.gone = true;
    ++server.goneCount;
}

Client *stationOn(Server &server, uint16_t number)
{
    Client *client = server.connections[number];
    return client && !client->gone ? client : nullptr;
}

