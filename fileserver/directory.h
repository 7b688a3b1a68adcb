// The site's accounts as the server lists them: the host's enumerated
// accounts, the members of the groups the administrator names, and the
// accounts that have logged in here before. The account database may be a
// directory that answers slowly or not at all, so it is read on threads of
// its own; the event loop only ever takes what they have found.
#ifndef FILESERVER_DIRECTORY_H
#define FILESERVER_DIRECTORY_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "wire/uniquefd.h"

struct DirectoryAccount {
    std::string name;
    uid_t uid = 0;
    bool operator==(const DirectoryAccount &) const = default;
};

enum class LookupResult { kFound, kNotFound, kFailed };

// Where the accounts come from: NSS on a real host (systemDirectory), a
// stand-in in the tests. Every call may block for as long as the database
// takes; the server calls them on its directory threads only, so the
// source must outlive them (a thread stuck in a call outlives the run).
// A table of plain functions rather than virtual ones: a server at its
// descriptor limit has no pipe left for the sanitizers' check of a vtable.
struct DirectorySource {
    void *context = nullptr;
    // Every account the database enumerates, whatever its uid.
    LookupResult (*enumerateAccounts)(void *context, std::vector<DirectoryAccount> &accounts);
    // The member names of a group, read by its name: no enumeration.
    LookupResult (*groupMembers)(void *context, const std::string &group,
                                 std::vector<std::string> &members);
    LookupResult (*accountByName)(void *context, const std::string &name,
                                  DirectoryAccount &account);
    LookupResult (*accountByUid)(void *context, uid_t uid, std::string &name);
};

const DirectorySource &systemDirectory();

// What one read of the directory lists, in order: the enumerated accounts
// within the uid range, then each group's members in the group's order.
struct DirectoryListing {
    std::vector<DirectoryAccount> accounts;
    bool enumerated = false;           // the enumeration answered
    std::vector<std::string> failed;   // groups that could not be read
    std::vector<std::string> missing;  // groups the database does not have
};

struct DirectoryPlan {
    uid_t uidMin = 1000;
    uid_t uidMax = 60000;
    std::vector<std::string> groups;
};

// One read, on the calling thread. Names that can't be object names are
// left out, and so are members the database has no account for.
DirectoryListing readDirectory(const DirectorySource &source, const DirectoryPlan &plan);

struct UidAnswer {
    uid_t uid = 0;
    LookupResult result = LookupResult::kFailed;
    std::string name;
};

// The threads that read the directory for one run of the server: one reads
// the whole list now and then, one answers look-ups of a uid. Each posts
// what it found and wakes the loop through an eventfd. A thread stuck in a
// call that never returns is left behind when the run ends; it holds only
// what it shares with the run, never the run's own state.
class DirectoryReader {
public:
    DirectoryReader() = default;
    DirectoryReader(const DirectoryReader &) = delete;
    DirectoryReader &operator=(const DirectoryReader &) = delete;
    ~DirectoryReader() { stop(); }

    // Starts both threads; the first read begins at once. False, with
    // errno set, when the eventfd or a thread can't be had.
    bool start(const DirectorySource &source, DirectoryPlan plan,
               std::chrono::milliseconds refreshEvery);
    // The descriptor that becomes readable when something was posted.
    int wakeFd() const;
    // Asks for the uid's account; the answer comes back through take.
    void lookUp(uid_t uid);
    // What the threads have posted since the last call; clears the wake-up.
    void take(std::vector<DirectoryListing> &listings, std::vector<UidAnswer> &answers);
    // Waits (at most that long) for the first listing to be posted.
    bool waitForListing(std::chrono::milliseconds most);
    // Ends the threads: waits a moment for them to end, and leaves behind
    // one still in a call to the database.
    void stop();

    // What the threads share with the run (and keep while they live).
    struct Shared;

private:
    Shared *shared_ = nullptr;  // counted: the last of the run and its threads frees it
};

// The accounts that have logged in to this server, kept in its state
// directory (file seen-users, one "NAME UID LAST-LOGIN" a line, LAST-LOGIN
// in seconds since 1970) so that they stay listed across restarts.
constexpr const char *kSeenUsersFile = "seen-users";
constexpr size_t kMaxSeenUsers = 20000;
// A login's time is written again only once it is this old.
constexpr long kSeenRewriteSeconds = 24 * 3600;

struct SeenUser {
    DirectoryAccount account;
    long lastLogin = 0;
};

// The list in first-login order. A missing file is an empty list; a line
// that does not read is skipped (the file is the server's own). False with
// a message on a file that exists and cannot be read.
bool readSeenUsers(const std::string &path, std::vector<SeenUser> &users, std::string &error);
// Atomically: a temporary file of mode 0600 beside it, then a rename.
bool writeSeenUsers(const std::string &path, const std::vector<SeenUser> &users,
                    std::string &error);
// Records a login: a new account at the end (the one that logged in
// longest ago leaves when the list is full), a known one's time renewed.
// True when the file should be written again.
bool noteSeenUser(std::vector<SeenUser> &users, const DirectoryAccount &account, long now);

#endif
