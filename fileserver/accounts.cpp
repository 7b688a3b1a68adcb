// The accounts stations run as, and the users the server lists. The account
// database may be a directory that answers slowly or not at all, so the
// loop never calls it: the directory threads (directory.h) read it, and
// what they found is kept here. A name is asked again once /etc/passwd has
// changed (an account added, renamed or removed) and at least every
// minute, since the database may live elsewhere too; while it does not
// answer, the name it gave last serves.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "fileserver/state.h"

namespace {

constexpr std::chrono::seconds kLongestKept{60};

AccountFileStamp stampOf(const char *path)
{
    struct stat st {};
    AccountFileStamp stamp;
    if (::stat(path, &st) == 0) {
        stamp.exists = true;
        stamp.device = st.st_dev;
        stamp.inode = st.st_ino;
        stamp.size = st.st_size;
        stamp.modifiedSeconds = st.st_mtim.tv_sec;
        stamp.modifiedNanoseconds = st.st_mtim.tv_nsec;
    }
    return stamp;
}

// Entries read before the file changed are kept, but as old news.
void noticeAccountFile(AccountCache &cache)
{
    const AccountFileStamp stamp = stampOf(kAccountFile);
    if (stamp == cache.stamp)
        return;
    cache.stamp = stamp;
    for (auto &entry : cache.entries)
        entry.second.read = {};
}

AccountAnswer answerOf(const AccountEntry &entry, uid_t uid, std::string &name)
{
    if (entry.found && fsp::isValidName(entry.name)) {
        name = entry.name;
        return AccountAnswer::kNamed;
    }
    name = std::to_string(static_cast<unsigned long>(uid));
    return AccountAnswer::kUnnamed;
}

void remember(Server &server, uid_t uid, bool found, const std::string &name,
              SteadyClock::time_point read)
{
    AccountEntry &entry = server.accounts.entries[uid];
    entry.found = found;
    entry.name = found ? name : std::string();
    entry.read = read;
}

void addListed(Server &server, const DirectoryAccount &account, SteadyClock::time_point read)
{
    binderyAddAccount(server.bindery, account.name, account.uid);
    remember(server, account.uid, true, account.name, read);
}

void logGroupTrouble(Server &server, const DirectoryListing &listing)
{
    std::vector<std::string> trouble;
    for (const std::string &group : listing.missing)
        trouble.push_back("users-group " + printable(group) + ": no such group");
    for (const std::string &group : listing.failed)
        trouble.push_back("users-group " + printable(group) +
                          ": the account database did not answer; its members as last read");
    if (!listing.enumerated)
        trouble.push_back("the account database could not be enumerated");
    if (trouble == server.groupTrouble)
        return;
    for (const std::string &line : trouble)
        logLine("%s", line.c_str());
    if (trouble.empty())
        logLine("the account database answers again");
    server.groupTrouble = std::move(trouble);
}

void mergeListing(Server &server, const DirectoryListing &listing)
{
    const size_t before = server.bindery.objects.size();
    noticeAccountFile(server.accounts);
    const auto now = SteadyClock::now();
    for (const DirectoryAccount &account : listing.accounts)
        addListed(server, account, now);
    server.objectConnections.resize(server.bindery.objects.size());
    logGroupTrouble(server, listing);
    if (server.listingsTaken++ > 0 && server.bindery.objects.size() > before)
        logLine("%zu new users listed", server.bindery.objects.size() - before);
}

void takeAnswer(Server &server, const UidAnswer &answer)
{
    server.accounts.asked.erase(answer.uid);
    // A failed look-up leaves what was known: it is used while the
    // database does not answer, and the next login asks again.
    if (answer.result != LookupResult::kFailed)
        remember(server, answer.uid, answer.result == LookupResult::kFound, answer.name,
                 SteadyClock::now());
    for (const std::unique_ptr<Client> &client : server.clients)
        if (!client->gone && client->loginWaiting && client->uid == answer.uid)
            finishWaitingLogin(server, *client);
}

}  // namespace

AccountAnswer accountNow(Server &server, uid_t uid, std::string &name, bool ask)
{
    AccountCache &cache = server.accounts;
    noticeAccountFile(cache);
    auto it = cache.entries.find(uid);
    if (it != cache.entries.end() && it->second.read != SteadyClock::time_point{} &&
        SteadyClock::now() - it->second.read <= kLongestKept)
        return answerOf(it->second, uid, name);
    if (ask && cache.asked.insert(uid).second)
        server.directory.lookUp(uid);
    return AccountAnswer::kAsked;
}

AccountAnswer accountAsLastKnown(Server &server, uid_t uid, std::string &name)
{
    auto it = server.accounts.entries.find(uid);
    if (it != server.accounts.entries.end())
        return answerOf(it->second, uid, name);
    name = std::to_string(static_cast<unsigned long>(uid));
    return AccountAnswer::kUnnamed;
}

void takeDirectoryNews(Server &server)
{
    std::vector<DirectoryListing> listings;
    std::vector<UidAnswer> answers;
    server.directory.take(listings, answers);
    for (const DirectoryListing &listing : listings)
        mergeListing(server, listing);
    for (const UidAnswer &answer : answers)
        takeAnswer(server, answer);
}

void noteLogin(Server &server, const std::string &account, uid_t uid)
{
    const long now = static_cast<long>(std::time(nullptr));
    if (!noteSeenUser(server.seenUsers, DirectoryAccount{account, uid}, now) ||
        server.seenUsersPath.empty())
        return;
    std::string error;
    if (!writeSeenUsers(server.seenUsersPath, server.seenUsers, error))
        logLine("not keeping the users seen: %s", error.c_str());
}

bool loadSeenUsers(Server &server)
{
    const std::string &dir = server.options.stateDir;
    if (dir.empty())
        return true;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        logLine("state directory %s: %s", printable(dir).c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        logLine("state directory %s: not a directory", printable(dir).c_str());
        return false;
    }
    std::string path = dir + "/" + kSeenUsersFile;
    std::string error;
    if (!readSeenUsers(path, server.seenUsers, error)) {
        // Writing it would lose what it holds: the run keeps its own list.
        logLine("%s; the users seen in this run are not kept", error.c_str());
        return true;
    }
    server.seenUsersPath = std::move(path);
    for (const SeenUser &seen : server.seenUsers) {
        binderyAddAccount(server.bindery, seen.account.name, seen.account.uid);
        // Old news: asked again at its login, but good while the database
        // does not answer.
        if (server.accounts.entries.count(seen.account.uid) == 0)
            remember(server, seen.account.uid, true, seen.account.name, {});
    }
    server.objectConnections.resize(server.bindery.objects.size());
    return true;
}
