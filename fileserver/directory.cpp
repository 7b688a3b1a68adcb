// Reading the site's accounts away from the event loop, and the list of
// the accounts that have logged in before.
#include "fileserver/directory.h"

#include <fcntl.h>
#include <grp.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "wire/protocol.h"

namespace {

// NSS through the C library. The *_r calls want a buffer big enough for
// the whole entry; a group of tens of thousands of members takes
// megabytes, so the buffer grows until it fits (or a cap is reached).
constexpr size_t kFirstBuffer = 16 * 1024;
constexpr size_t kLargestBuffer = 256u * 1024 * 1024;

template <typename Entry, typename Call>
LookupResult callGrowing(Call call, Entry &entry, std::vector<char> &buffer, Entry *&found)
{
    buffer.resize(kFirstBuffer);
    for (;;) {
        found = nullptr;
        int error = call(&entry, buffer.data(), buffer.size(), &found);
        if (error == 0)
            return found != nullptr ? LookupResult::kFound : LookupResult::kNotFound;
        if (error != ERANGE || buffer.size() >= kLargestBuffer)
            return error == ENOENT ? LookupResult::kNotFound : LookupResult::kFailed;
        buffer.resize(buffer.size() * 4);
    }
}

LookupResult systemEnumerate(void *, std::vector<DirectoryAccount> &accounts)
{
    // The database is enumerated through one position for the whole
    // process: two runs of the server at once take turns.
    static std::mutex reading;
    std::lock_guard<std::mutex> turn(reading);
    setpwent();
    while (struct passwd *pw = getpwent())
        if (pw->pw_name != nullptr)
            accounts.push_back(DirectoryAccount{pw->pw_name, pw->pw_uid});
    endpwent();
    return LookupResult::kFound;
}

LookupResult systemGroupMembers(void *, const std::string &group, std::vector<std::string> &members)
{
    struct group entry {
    }, *found = nullptr;
    std::vector<char> buffer;
    LookupResult result =
        callGrowing([&](struct group *e, char *b, size_t n,
                        struct group **f) { return ::getgrnam_r(group.c_str(), e, b, n, f); },
                    entry, buffer, found);
    if (result == LookupResult::kFound)
        for (char **member = found->gr_mem; member != nullptr && *member != nullptr; ++member)
            members.emplace_back(*member);
    return result;
}

LookupResult systemAccountByName(void *, const std::string &name, DirectoryAccount &account)
{
    struct passwd entry {
    }, *found = nullptr;
    std::vector<char> buffer;
    LookupResult result =
        callGrowing([&](struct passwd *e, char *b, size_t n,
                        struct passwd **f) { return ::getpwnam_r(name.c_str(), e, b, n, f); },
                    entry, buffer, found);
    if (result == LookupResult::kFound)
        account = DirectoryAccount{found->pw_name, found->pw_uid};
    return result;
}

LookupResult systemAccountByUid(void *, uid_t uid, std::string &name)
{
    struct passwd entry {
    }, *found = nullptr;
    std::vector<char> buffer;
    LookupResult result =
        callGrowing([&](struct passwd *e, char *b, size_t n,
                        struct passwd **f) { return ::getpwuid_r(uid, e, b, n, f); },
                    entry, buffer, found);
    if (result == LookupResult::kFound)
        name = found->pw_name;
    return result;
}

}  // namespace

const DirectorySource &systemDirectory()
{
    static const DirectorySource source{nullptr, systemEnumerate, systemGroupMembers,
                                        systemAccountByName, systemAccountByUid};
    return source;
}

DirectoryListing readDirectory(const DirectorySource &source, const DirectoryPlan &plan)
{
    DirectoryListing listing;
    std::vector<DirectoryAccount> all;
    listing.enumerated = source.enumerateAccounts(source.context, all) == LookupResult::kFound;
    std::unordered_set<std::string> listed;
    auto add = [&](DirectoryAccount account) {
        if (fsp::isValidName(account.name) && listed.insert(account.name).second)
            listing.accounts.push_back(std::move(account));
    };
    // Members are mostly found in what was enumerated, without asking the
    // database once a member (a files database is read whole each time).
    std::unordered_map<std::string, uid_t> enumerated;
    enumerated.reserve(all.size());
    for (DirectoryAccount &account : all) {
        enumerated.emplace(account.name, account.uid);
        if (account.uid >= plan.uidMin && account.uid <= plan.uidMax)
            add(std::move(account));
    }
    for (const std::string &group : plan.groups) {
        std::vector<std::string> members;
        LookupResult result = source.groupMembers(source.context, group, members);
        if (result == LookupResult::kNotFound)
            listing.missing.push_back(group);
        if (result == LookupResult::kFailed)
            listing.failed.push_back(group);
        for (std::string &member : members) {
            if (!fsp::isValidName(member) || listed.count(member) != 0)
                continue;
            auto known = enumerated.find(member);
            if (known != enumerated.end()) {
                add(DirectoryAccount{std::move(member), known->second});
                continue;
            }
            DirectoryAccount account;
            if (source.accountByName(source.context, member, account) == LookupResult::kFound)
                add(std::move(account));
        }
    }
    return listing;
}

struct DirectoryReader::Shared {
    DirectorySource source;
    DirectoryPlan plan;
    std::chrono::milliseconds refreshEvery{60000};
    fsp::UniqueFd eventFd;

    std::mutex mutex;
    std::condition_variable work;    // the threads wait on it
    std::condition_variable posted;  // waitForListing and stop wait on it
    bool stopping = false;
    int running = 0;
    std::deque<uid_t> asked;
    std::vector<DirectoryListing> listings;
    std::vector<UidAnswer> answers;
    size_t listingsPosted = 0;
    int holders = 1;  // the run and each thread; under the mutex

    // Under the mutex.
    void wakeLoop()
    {
        uint64_t one = 1;
        ssize_t written = ::write(eventFd.get(), &one, sizeof one);
        (void)written;  // a counter already at its top wakes the loop anyway
        posted.notify_all();
    }
    // One holder lets go; the last frees the whole.
    static void release(Shared *shared)
    {
        bool last;
        {
            std::lock_guard<std::mutex> lock(shared->mutex);
            last = --shared->holders == 0;
        }
        if (last)
            delete shared;
    }
};

namespace {

// Each thread ends by letting go of what it shares with the run.
void threadDone(DirectoryReader::Shared *shared)
{
    {
        std::lock_guard<std::mutex> lock(shared->mutex);
        --shared->running;
        shared->posted.notify_all();
    }
    DirectoryReader::Shared::release(shared);
}

void *readListings(void *raw)
{
    auto *shared = static_cast<DirectoryReader::Shared *>(raw);
    std::unique_lock<std::mutex> lock(shared->mutex);
    while (!shared->stopping) {
        lock.unlock();
        DirectoryListing listing = readDirectory(shared->source, shared->plan);
        lock.lock();
        if (shared->stopping)
            break;
        shared->listings.push_back(std::move(listing));
        ++shared->listingsPosted;
        shared->wakeLoop();
        shared->work.wait_for(lock, shared->refreshEvery, [&] { return shared->stopping; });
    }
    lock.unlock();
    threadDone(shared);
    return nullptr;
}

void *answerLookUps(void *raw)
{
    auto *shared = static_cast<DirectoryReader::Shared *>(raw);
    std::unique_lock<std::mutex> lock(shared->mutex);
    for (;;) {
        shared->work.wait(lock, [&] { return shared->stopping || !shared->asked.empty(); });
        if (shared->stopping)
            break;
        UidAnswer answer;
        answer.uid = shared->asked.front();
        shared->asked.pop_front();
        lock.unlock();
        answer.result =
            shared->source.accountByUid(shared->source.context, answer.uid, answer.name);
        lock.lock();
        shared->answers.push_back(std::move(answer));
        shared->wakeLoop();
    }
    lock.unlock();
    threadDone(shared);
    return nullptr;
}

}  // namespace

bool DirectoryReader::start(const DirectorySource &source, DirectoryPlan plan,
                            std::chrono::milliseconds refreshEvery)
{
    stop();
    auto *shared = new Shared;
    shared->source = source;
    shared->plan = std::move(plan);
    shared->refreshEvery = refreshEvery;
    shared->eventFd.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    shared_ = shared;
    if (!shared->eventFd.valid())
        return false;
    // Signals are the loop's, read from its signalfd: the threads take
    // none, so they start with every signal blocked.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    bool started = true;
    for (void *(*body)(void *) : {readListings, answerLookUps}) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        pthread_t thread;
        int error = ::pthread_create(&thread, nullptr, body, shared);
        if (error != 0) {
            started = false;
            errno = error;
            break;
        }
        ::pthread_detach(thread);
        ++shared->running;
        ++shared->holders;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started)
        stop();
    return started;
}

int DirectoryReader::wakeFd() const { return shared_ != nullptr ? shared_->eventFd.get() : -1; }

void DirectoryReader::lookUp(uid_t uid)
{
    if (!shared_)
        return;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    shared_->asked.push_back(uid);
    shared_->work.notify_all();
}

void DirectoryReader::take(std::vector<DirectoryListing> &listings, std::vector<UidAnswer> &answers)
{
    if (!shared_)
        return;
    std::lock_guard<std::mutex> lock(shared_->mutex);
    uint64_t count;
    while (::read(shared_->eventFd.get(), &count, sizeof count) > 0) {}
    for (DirectoryListing &listing : shared_->listings)
        listings.push_back(std::move(listing));
    shared_->listings.clear();
    for (UidAnswer &answer : shared_->answers)
        answers.push_back(std::move(answer));
    shared_->answers.clear();
}

bool DirectoryReader::waitForListing(std::chrono::milliseconds most)
{
    if (!shared_)
        return false;
    std::unique_lock<std::mutex> lock(shared_->mutex);
    return shared_->posted.wait_for(lock, most, [&] { return shared_->listingsPosted > 0; });
}

void DirectoryReader::stop()
{
    if (!shared_)
        return;
    {
        // Threads in a call to the database finish it first; one that has
        // not within this time is left to finish (or not) on its own, with
        // nothing of the run's but what it shares.
        std::unique_lock<std::mutex> lock(shared_->mutex);
        shared_->stopping = true;
        shared_->work.notify_all();
        shared_->posted.wait_for(lock, std::chrono::milliseconds(500),
                                 [&] { return shared_->running == 0; });
    }
    Shared::release(shared_);
    shared_ = nullptr;
}

// The seen-users file.

bool readSeenUsers(const std::string &path, std::vector<SeenUser> &users, std::string &error)
{
    std::FILE *file = std::fopen(path.c_str(), "re");
    if (file == nullptr) {
        if (errno == ENOENT)
            return true;
        error = path + ": " + std::strerror(errno);
        return false;
    }
    std::unordered_set<std::string> names;
    char *line = nullptr;
    size_t capacity = 0;
    while (::getline(&line, &capacity, file) >= 0) {
        char name[64];
        unsigned long uid = 0;
        long lastLogin = 0;
        if (std::sscanf(line, "%63s %lu %ld", name, &uid, &lastLogin) != 3 ||
            !fsp::isValidName(name) || uid > 0xFFFFFFFEul || !names.insert(name).second)
            continue;
        users.push_back(SeenUser{DirectoryAccount{name, static_cast<uid_t>(uid)}, lastLogin});
        if (users.size() == kMaxSeenUsers)
            break;
    }
    bool failed = std::ferror(file) != 0;
    std::free(line);
    std::fclose(file);
    if (failed) {
        error = path + ": read error";
        return false;
    }
    return true;
}

bool writeSeenUsers(const std::string &path, const std::vector<SeenUser> &users, std::string &error)
{
    std::string temporary = path + ".new";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = temporary + ": " + std::strerror(errno);
        return false;
    }
    std::string text;
    text.reserve(users.size() * 32);
    for (const SeenUser &user : users) {
        char line[128];
        std::snprintf(line, sizeof line, "%s %lu %ld\n", user.account.name.c_str(),
                      static_cast<unsigned long>(user.account.uid), user.lastLogin);
        text += line;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    for (size_t at = 0; ok && at < text.size();) {
        ssize_t written = ::write(fd, text.data() + at, text.size() - at);
        if (written < 0 && errno == EINTR)
            continue;
        ok = written > 0;
        if (ok)
            at += static_cast<size_t>(written);
    }
    ok = ok && ::fsync(fd) == 0;
    int saved = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0)
        return true;
    error = path + ": " + std::strerror(ok ? errno : saved);
    ::unlink(temporary.c_str());
    return false;
}

bool noteSeenUser(std::vector<SeenUser> &users, const DirectoryAccount &account, long now)
{
    auto known = std::find_if(users.begin(), users.end(), [&](const SeenUser &user) {
        return user.account.name == account.name;
    });
    if (known != users.end()) {
        if (known->account.uid == account.uid && now - known->lastLogin < kSeenRewriteSeconds)
            return false;
        known->account.uid = account.uid;
        known->lastLogin = now;
        return true;
    }
    if (users.size() >= kMaxSeenUsers) {
        auto oldest =
            std::min_element(users.begin(), users.end(), [](const SeenUser &a, const SeenUser &b) {
                return a.lastLogin < b.lastLogin;
            });
        users.erase(oldest);
    }
    users.push_back(SeenUser{account, now});
    return true;
}
