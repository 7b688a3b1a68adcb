// Calls: a user's "not now", what each user can do about a call, and the
// calls a user missed, kept in the state directory across restarts.
//
// The book of missed calls holds, for each called user, one entry a caller
// (so that no caller can push others out), at most fsp::kMaxMissedCalls of
// them and none older than a week. It is written whole, to a temporary
// file renamed over the old one, after every change: missed calls are rare
// and the file small.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sstream>

#include "fileserver/state.h"

namespace {

constexpr const char *kMissedFileName = "missed-calls";
constexpr const char *kMissedHeader = "quillor-missed-calls 1";
constexpr std::string_view kCallRequestPrefix = "Chat request from: ";

uint64_t nowSeconds() { return static_cast<uint64_t>(std::time(nullptr)); }

void ensureObjectTables(Server &server)
{
    if (server.callsOff.size() < server.bindery.objects.size())
        server.callsOff.resize(server.bindery.objects.size(), 0);
    if (server.objectConnections.size() < server.bindery.objects.size())
        server.objectConnections.resize(server.bindery.objects.size());
}

// A station in a call with the asker itself (answering the asker's call)
// does not make its user "in a call" to the asker.
uint8_t presenceOf(const Server &server, size_t index, const Client *asker = nullptr)
{
    if (index >= server.objectConnections.size() || server.objectConnections[index].empty())
        return fsp::kNotRunning;
    if (callsOffFor(server, index))
        return fsp::kNotNow;
    for (uint16_t number : server.objectConnections[index]) {
        const Client *station = server.connections[number];
        // A station watches its peer from the start of a call to its end.
        if (!station || station->watching.empty())
            continue;
        bool withAsker = asker && std::find(station->watching.begin(), station->watching.end(),
                                            asker->connection) != station->watching.end();
        if (!withAsker)
            return fsp::kInCall;
    }
    return fsp::kFree;
}

bool expired(const MissedEntry &entry, uint64_t now)
{
    return entry.lastTime + fsp::kMissedCallsKept < now;
}

void dropExpired(std::vector<MissedEntry> &entries, uint64_t now)
{
    std::erase_if(entries, [now](const MissedEntry &e) { return expired(e, now); });
}

// Writes the whole book: a temporary file beside the old one, mode 0600,
// flushed to disk, then renamed over it.
void saveMissedCalls(Server &server)
{
    MissedCallBook &book = server.missed;
    if (book.path.empty())
        return;
    std::string text = std::string(kMissedHeader) + " " + std::to_string(book.nextMark) + "\n";
    for (const auto &[callee, entries] : book.users)
        for (const MissedEntry &e : entries)
            text += callee + " " + e.caller + " " + std::to_string(e.lastTime) + " " +
                    std::to_string(e.times) + " " + std::to_string(e.mark) + "\n";
    std::string temp = book.path + ".new";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        logLine("missed calls not saved: %s: %s", temp.c_str(), std::strerror(errno));
        return;
    }
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    if (!ok || ::rename(temp.c_str(), book.path.c_str()) != 0) {
        logLine("missed calls not saved: %s: %s", book.path.c_str(), std::strerror(errno));
        ::unlink(temp.c_str());
    }
}

// Notes one missed call of caller to the user calleeIndex; false when the
// user's book is full of other callers (the call is then not kept).
bool noteMissedCall(Server &server, size_t calleeIndex, const std::string &caller)
{
    const std::string &calleeName = server.bindery.objects[calleeIndex].name;
    std::vector<MissedEntry> &entries = server.missed.users[fsp::nameKey(calleeName)];
    uint64_t now = nowSeconds();
    dropExpired(entries, now);
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const MissedEntry &e) {
        return fsp::sameName(e.caller, caller);
    });
    if (entry == entries.end()) {
        if (entries.size() >= fsp::kMaxMissedCalls) {
            logLine("missed call from %s to %s not kept: %zu callers kept already",
                    printable(caller).c_str(), printable(calleeName).c_str(), entries.size());
            return false;
        }
        entries.push_back(MissedEntry{caller, now, 0, 0});
        entry = entries.end() - 1;
    }
    entry->lastTime = now;
    entry->times =
        std::min<uint16_t>(fsp::kMaxMissedTimes, static_cast<uint16_t>(entry->times + 1));
    entry->mark = server.missed.nextMark++;
    if (server.missed.nextMark == 0)
        server.missed.nextMark = 1;
    saveMissedCalls(server);
    return true;
}

const std::string &objectName(const Server &server, const Client &client)
{
    return server.bindery.objects[client.objectIndex].name;
}

void tellOtherStations(Server &server, Client &client, uint8_t state)
{
    fsp::CallsPayload payload{state};
    fsp::Bytes bytes = fsp::encodePayload(payload);
    for (uint16_t number : server.objectConnections[client.objectIndex]) {
        Client *station = server.connections[number];
        if (station && station != &client && station->knowsCalls)
            queueFrame(server, *station, fsp::kCallsState, 0, 0, bytes);
    }
}

// "Not now" holds for calls already waiting: each is noted as missed, and
// its caller, who asks after the user while it waits, learns it at once.
void refuseWaitingCalls(Server &server, size_t calleeIndex)
{
    for (const auto &c : server.clients) {
        if (c->gone || c->connection == 0)
            continue;
        for (CallAttempt &attempt : c->calling) {
            if (attempt.callee != calleeIndex || attempt.answered || attempt.noted)
                continue;
            attempt.noted = true;
            noteMissedCall(server, calleeIndex, objectName(server, *c));
        }
    }
}

bool handleSetCalls(Server &server, Client &client, const fsp::Frame &frame)
{
    fsp::CallsPayload request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    ensureObjectTables(server);
    uint8_t &off = server.callsOff[client.objectIndex];
    uint8_t wanted = request.state == fsp::kCallsOff ? 1 : 0;
    reply(server, client, frame, {});
    if (off == wanted)
        return true;
    off = wanted;
    logLine("%s takes %s", describe(server, client).c_str(), off ? "no calls now" : "calls again");
    tellOtherStations(server, client, request.state);
    if (off)
        refuseWaitingCalls(server, client.objectIndex);
    return true;
}

bool handleGetCalls(Server &server, Client &client, const fsp::Frame &frame)
{
    if (!frame.payload.empty())
        return false;
    fsp::CallsPayload answer;
    answer.state = callsOffFor(server, client.objectIndex) ? fsp::kCallsOff : fsp::kCallsOn;
    reply(server, client, frame, fsp::encodePayload(answer));
    return true;
}

bool handleScanPresence(Server &server, Client &client, const fsp::Frame &frame)
{
    fsp::ScanRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    size_t index = 0;
    if (!scanStartIndex(server, client, frame, request.lastObjectId, index))
        return true;
    fsp::PresenceReply answer;
    answer.more = fillScanPage(server, index, request.maxCount, answer.users, [&](size_t i) {
        return fsp::PresenceEntry{server.bindery.objects[i].id, presenceOf(server, i)};
    });
    reply(server, client, frame, fsp::encodePayload(answer));
    return true;
}

bool handleUserState(Server &server, Client &client, const fsp::Frame &frame)
{
    fsp::UserStateRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    size_t index = 0;
    if (!objectNamed(server, client, frame, request.name, index))
        return true;
    fsp::UserStateReply answer;
    answer.state = presenceOf(server, index, &client);
    bool cannotTake = answer.state == fsp::kNotRunning || answer.state == fsp::kNotNow;
    if ((request.flags & fsp::kNoteMissed) != 0 && cannotTake)
        answer.noted = noteMissedCall(server, index, objectName(server, client));
    reply(server, client, frame, fsp::encodePayload(answer));
    return true;
}

// Only the user's own list, oldest call first.
bool handleGetMissedCalls(Server &server, Client &client, const fsp::Frame &frame)
{
    if (!frame.payload.empty())
        return false;
    fsp::MissedCallsReply answer;
    auto found = server.missed.users.find(fsp::nameKey(objectName(server, client)));
    if (found != server.missed.users.end()) {
        std::vector<MissedEntry> entries = found->second;
        dropExpired(entries, nowSeconds());
        std::stable_sort(
            entries.begin(), entries.end(),
            [](const MissedEntry &a, const MissedEntry &b) { return a.lastTime < b.lastTime; });
        for (const MissedEntry &e : entries) {
            answer.calls.push_back({e.caller, e.lastTime, e.times});
            answer.mark = std::max(answer.mark, e.mark);
        }
    }
    reply(server, client, frame, fsp::encodePayload(answer));
    return true;
}

// Clears what a GET MISSED CALLS gave: a call noted since stays.
bool handleClearMissedCalls(Server &server, Client &client, const fsp::Frame &frame)
{
    fsp::ClearMissedRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    auto found = server.missed.users.find(fsp::nameKey(objectName(server, client)));
    if (found != server.missed.users.end()) {
        size_t before = found->second.size();
        std::erase_if(found->second, [&](const MissedEntry &e) { return e.mark <= request.mark; });
        bool changed = found->second.size() != before;
        if (found->second.empty())
            server.missed.users.erase(found);
        if (changed)
            saveMissedCalls(server);
    }
    reply(server, client, frame, {});
    return true;
}

bool parseMissedLine(const std::string &line, std::string &callee, MissedEntry &entry)
{
    std::istringstream in(line);
    std::string caller;
    uint64_t times = 0;
    uint64_t mark = 0;
    if (!(in >> callee >> caller >> entry.lastTime >> times >> mark))
        return false;
    std::string rest;
    if (in >> rest)
        return false;
    if (!fsp::isValidName(callee) || !fsp::isValidName(caller) || times < 1 ||
        times > fsp::kMaxMissedTimes || mark > 0xFFFFFFFFu)
        return false;
    callee = fsp::nameKey(callee);
    entry.caller = caller;
    entry.times = static_cast<uint16_t>(times);
    entry.mark = static_cast<uint32_t>(mark);
    return true;
}

bool readWholeFile(int fd, std::string &text)
{
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > kMaxMissedFile)
            return false;
    }
}

}  // namespace

bool isCallsRequest(uint8_t kind)
{
    return kind >= fsp::kSetCalls && kind <= fsp::kClearMissedCalls;
}

bool handleCallsRequest(Server &server, Client &client, const fsp::Frame &frame)
{
    client.knowsCalls = true;
    switch (frame.kind) {
    case fsp::kSetCalls: return handleSetCalls(server, client, frame);
    case fsp::kGetCalls: return handleGetCalls(server, client, frame);
    case fsp::kScanPresence: return handleScanPresence(server, client, frame);
    case fsp::kUserState: return handleUserState(server, client, frame);
    case fsp::kGetMissedCalls: return handleGetMissedCalls(server, client, frame);
    case fsp::kClearMissedCalls: return handleClearMissedCalls(server, client, frame);
    }
    return false;
}

bool callsOffFor(const Server &server, size_t objectIndex)
{
    return objectIndex < server.callsOff.size() && server.callsOff[objectIndex] != 0;
}

bool isCallRequest(const Server &server, const Client &sender, std::string_view text)
{
    return text.starts_with(kCallRequestPrefix) &&
           fsp::sameName(text.substr(kCallRequestPrefix.size()), objectName(server, sender));
}

void openCallAttempt(Server &server, Client &caller, size_t calleeIndex, bool refused)
{
    auto open = std::find_if(caller.calling.begin(), caller.calling.end(),
                             [&](const CallAttempt &a) { return a.callee == calleeIndex; });
    if (open == caller.calling.end()) {
        // A station places one call at a time; a few more are kept only
        // for a station that sends its requests to many.
        if (caller.calling.size() >= fsp::kMaxWatches)
            return;
        caller.calling.push_back(CallAttempt{calleeIndex, false, false});
        open = caller.calling.end() - 1;
    }
    if (refused && !open->answered && !open->noted) {
        open->noted = true;
        noteMissedCall(server, calleeIndex, objectName(server, caller));
    }
}

void answerCallAttempt(Server &, Client &watcher, Client &caller)
{
    for (CallAttempt &attempt : caller.calling)
        if (attempt.callee == watcher.objectIndex)
            attempt.answered = true;
}

void closeCallAttempts(Server &server, Client &caller)
{
    std::vector<CallAttempt> attempts = std::move(caller.calling);
    caller.calling.clear();
    if (caller.connection == 0)
        return;
    for (const CallAttempt &attempt : attempts)
        if (!attempt.answered && !attempt.noted)
            noteMissedCall(server, attempt.callee, objectName(server, caller));
}

void forgetUserCalls(Server &server, size_t objectIndex)
{
    if (objectIndex < server.callsOff.size())
        server.callsOff[objectIndex] = 0;
}

bool loadMissedCalls(Server &server)
{
    MissedCallBook &book = server.missed;
    const std::string &dir = server.options.stateDir;
    if (dir.empty())
        return true;
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        logLine("state directory %s: %s; missed calls kept in memory only", dir.c_str(),
                std::strerror(errno));
        return false;
    }
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        logLine("state directory %s: not a directory; missed calls kept in memory only",
                dir.c_str());
        return false;
    }
    book.path = dir + "/" + kMissedFileName;
    int fd = ::open(book.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno != ENOENT)
            logLine("missed calls: %s: %s; starting with none", book.path.c_str(),
                    std::strerror(errno));
        return true;
    }
    std::string text;
    bool read = readWholeFile(fd, text);
    ::close(fd);
    if (!read) {
        logLine("missed calls: %s cannot be read whole; starting with none", book.path.c_str());
        return true;
    }
    std::istringstream in(text);
    std::string line;
    if (!std::getline(in, line) || !line.starts_with(kMissedHeader)) {
        logLine("missed calls: %s is not a file of missed calls; starting with none",
                book.path.c_str());
        return true;
    }
    unsigned long long next = std::strtoull(line.c_str() + std::strlen(kMissedHeader), nullptr, 10);
    book.nextMark = next == 0 || next > 0xFFFFFFFFull ? 1 : static_cast<uint32_t>(next);
    uint64_t now = nowSeconds();
    size_t kept = 0;
    size_t bad = 0;
    while (std::getline(in, line)) {
        std::string callee;
        MissedEntry entry;
        if (!parseMissedLine(line, callee, entry)) {
            ++bad;
            continue;
        }
        std::vector<MissedEntry> &entries = book.users[callee];
        bool duplicate = std::any_of(entries.begin(), entries.end(), [&](const MissedEntry &e) {
            return fsp::sameName(e.caller, entry.caller);
        });
        if (expired(entry, now) || duplicate || entries.size() >= fsp::kMaxMissedCalls)
            continue;
        book.nextMark = std::max(book.nextMark, entry.mark + 1);
        entries.push_back(std::move(entry));
        ++kept;
    }
    std::erase_if(book.users, [](const auto &user) { return user.second.empty(); });
    logLine("missed calls: %zu kept from %s%s", kept, book.path.c_str(),
            bad ? " (unreadable lines left out)" : "");
    return true;
}
