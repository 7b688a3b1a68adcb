// One run of the server: its state, the bindery it starts with, the socket
// it serves on, and the loop until it is told to stop.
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
    for (const std::string &name : hostAccountNames(uidMin, uidMax))
        binderyAdd(server.bindery, name);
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
    raiseDescriptorLimit();
    UniqueFd signalFd = openSignalFd(options.privateMode);
    if (!signalFd.valid()) {
        logLine("signalfd: %s", std::strerror(errno));
        return 1;
    }
    if (!loadBindery(server))
        return 1;

    std::string path = options.socketPath;
    if (path.empty()) {
        path = options.privateMode ? fsp::privateSocketPath() : fsp::kSharedSocketPath;
        std::string dir = fsp::parentDirectory(path);
        bool ready = options.privateMode ? preparePrivateDirectory(server, dir)
                                         : prepareSharedDirectory(dir);
        if (!ready)
            return 1;
    }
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
