// The server run inside the test's own process, on a thread: with the
// options a test sets and, where it gives one, an account database of its
// own behind DirectorySource. A run owns all of its state, so two may run
// at once and a run after another starts clean.
#ifndef TESTS_FILESERVER_SERVER_THREAD_H
#define TESTS_FILESERVER_SERVER_THREAD_H

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "fileserver/directory.h"
#include "fileserver/server.h"
#include "tests/fileserver/server_harness.h"

namespace harness {

// The server's view of a stand-in account database: its four calls
// through the table.
template <typename Directory>
DirectorySource directoryTable(Directory &directory)
{
    DirectorySource table;
    table.context = &directory;
    table.enumerateAccounts = [](void *self, std::vector<DirectoryAccount> &accounts) {
        return static_cast<Directory *>(self)->enumerateAccounts(accounts);
    };
    table.groupMembers = [](void *self, const std::string &group,
                            std::vector<std::string> &members) {
        return static_cast<Directory *>(self)->groupMembers(group, members);
    };
    table.accountByName = [](void *self, const std::string &name, DirectoryAccount &account) {
        return static_cast<Directory *>(self)->accountByName(name, account);
    };
    table.accountByUid = [](void *self, uid_t uid, std::string &name) {
        return static_cast<Directory *>(self)->accountByUid(uid, name);
    };
    return table;
}

// One run of the server on a thread of the test, ended by SIGTERM sent to
// that thread alone: the run blocks the signal there and reads it from its
// signalfd, as the daemon does. The account database, when given, must
// outlive the run.
class InProcessRun {
public:
    explicit InProcessRun(ServerOptions options) : options_(std::move(options))
    {
        thread_ = std::thread([this] { status_ = runServer(options_); });
    }
    InProcessRun(ServerOptions options, DirectorySource accounts)
        : options_(std::move(options)), accounts_(std::move(accounts))
    {
        thread_ = std::thread([this] { status_ = runServer(options_, *accounts_); });
    }
    InProcessRun(const InProcessRun &) = delete;
    InProcessRun &operator=(const InProcessRun &) = delete;
    ~InProcessRun() { stop(); }

    // True once the run answers on its socket.
    bool answers() const
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        while (std::chrono::steady_clock::now() < deadline) {
            if (canConnect(options_.socketPath))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Its exit status; -1 when it had ended already.
    int stop()
    {
        if (!thread_.joinable())
            return -1;
        ::pthread_kill(thread_.native_handle(), SIGTERM);
        thread_.join();
        return status_;
    }

private:
    ServerOptions options_;
    std::optional<DirectorySource> accounts_;
    std::thread thread_;
    int status_ = -1;
};

}  // namespace harness

#endif
