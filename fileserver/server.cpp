// One run of the server: its state, the bindery it starts with, the socket
// it serves on, and the loop until it is told to stop.
#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fileserver/socketpaths.h"
#include "fileserver/state.h"

namespace {

bool loadBindery(Server &server)
{
    uid_t uidMin, uidMax;
    readUidRange("/etc/login.defs", uidMin, uidMax);
    for (const HostAccount &account : hostAccounts(uidMin, uidMax))
        binderyAddAccount(server.bindery, account.name, account.uid);
    for (const std::string &name : server.options.users)
        binderyAdd(server.bindery, name);
    for (const std::string &path : server.options.usersFiles) {
        std::vector<std::string> names;
        std::string error;
        if (!readUsersFile(path, names, error)) {
            logLine("%s", error.c_str());
            return false;
        }
        for (const std::string &name : names)
            binderyAdd(server.bindery, name);
    }
    server.objectConnections.resize(server.bindery.objects.size());
    return true;
}

}  // namespace

int runServer(const ServerOptions &options)
{
    Server server;
    server.options = options;
    server.uid = ::geteuid();
    server.chosenNames = options.chosenNames || options.privateMode;
    if (options.privateMode && options.idleExitSeconds < 0)
        server.options.idleExitSeconds = kPrivateIdleExitSeconds;
    server.maxClients = raiseDescriptorLimit();
    // Buffers of a few hundred kilobytes come and go with bursts of output:
    // a fixed threshold keeps each in its own mapping, handed back to the
    // system when freed, where the adaptive one would let them settle in
    // the heap for good.
    ::mallopt(M_MMAP_THRESHOLD, 64 * 1024);
    UniqueFd signalFd = openSignalFd(options.privateMode);
    if (!signalFd.valid()) {
        logLine("signalfd: %s", std::strerror(errno));
        return 1;
    }
    if (!loadBindery(server))
        return 1;

    std::string path = options.socketPath;
    if (!chooseSocketDirectory(server, path))
        return 1;
    // Identity comes from the peer credentials, so the shared socket can be
    // open to every account; a private one is for its owner only.
    UniqueFd listener = openListener(server, path, options.privateMode ? 0600 : 0666);
    if (!listener.valid()) {
        removeSocket(server);
        return 1;
    }
    logLine("serving %zu users on %s%s", server.bindery.objects.size(), path.c_str(),
            server.chosenNames ? " (chosen names allowed)" : "");
    int status = serveUntilStopped(server, listener.get(), signalFd.get());
    for (const auto &client : server.clients)
        dropClient(server, *client, nullptr);
    server.toFlush.clear();
    server.clients.clear();
    listener.reset();
    removeSocket(server);
    return status;
}
