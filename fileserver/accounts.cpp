// The login names of the accounts stations run as. Reading the account
// database costs several system calls (and with files behind it, the whole
// of /etc/passwd), so what a login found is kept: until /etc/passwd changes
// (an account added, renamed or removed), and at most a minute, since the
// database may live elsewhere too (NSS).
#include <pwd.h>
#include <sys/stat.h>

#include <vector>

#include "fileserver/state.h"

namespace {

constexpr std::chrono::seconds kLongestKept{60};

AccountFileStamp stampOf(const char *path)
{
    struct stat st{};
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

bool lookUp(uid_t uid, std::string &name)
{
    struct passwd pw, *found = nullptr;
    std::vector<char> buffer(4096);
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    name = found->pw_name;
    return true;
}

}  // namespace

bool accountName(Server &server, uid_t uid, std::string &name)
{
    AccountCache &cache = server.accounts;
    const AccountFileStamp stamp = stampOf(kAccountFile);
    if (!(stamp == cache.stamp)) {
        cache.entries.clear();
        cache.stamp = stamp;
    }
    const auto now = std::chrono::steady_clock::now();
    auto it = cache.entries.find(uid);
    if (it == cache.entries.end() || now - it->second.read > kLongestKept) {
        AccountEntry entry;
        entry.found = lookUp(uid, entry.name);
        entry.read = now;
        it = cache.entries.insert_or_assign(uid, std::move(entry)).first;
    }
    if (!it->second.found)
        return false;
    name = it->second.name;
    return true;
}
