// The file server's event loop: one process, one thread, non-blocking
// sockets and an epoll loop (a pass costs what the active stations cost, not
// what all the logged-in ones do). Nothing here waits on a single station:
// reads take what is there, writes queue in a bounded buffer per client.
#include "fileserver/server.h"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string_view>
#include <unordered_map>

#include "fileserver/bindery.h"
#include "fileserver/protocol.h"

namespace {

// ---------------------------------------------------------------------------
// Descriptors

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    ~UniqueFd() { reset(); }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// ---------------------------------------------------------------------------
// Module state

struct Client {
    UniqueFd fd;
    uid_t uid = static_cast<uid_t>(-1);
    pid_t pid = 0;
    fsp::Decoder decoder;
    fsp::Bytes out;
    size_t outStart = 0;
    uint16_t connection = 0;  // 0: not logged in
    size_t objectIndex = 0;
    uint64_t loginTime = 0;
    bool hasAddress = false;
    std::string addressKey;   // network + node, 10 bytes
    bool gone = false;        // dropped; removed at the end of the pass
    bool flushQueued = false; // in gToFlush
    bool writeWatched = false; // epoll reports it writable
};

constexpr uint16_t kMaxConnection = 65535;
constexpr size_t kReadBudget = 65536;  // per client and pass, for fairness

ServerOptions gOptions;
Bindery gBindery;
std::vector<std::unique_ptr<Client>> gClients;
std::vector<Client *> gToFlush;  // clients given output this pass
size_t gGoneCount = 0;
int gEpollFd = -1;
std::vector<Client *> gConnections(kMaxConnection + 1, nullptr);  // by number
std::set<uint16_t> gFreeBelowTop;  // free numbers below gTopConnection
uint16_t gTopConnection = 0;       // highest number ever in use, or 0
std::vector<std::set<uint16_t>> gObjectConnections;  // parallel to objects
std::unordered_map<std::string, uint16_t> gAddresses;  // address -> connection
bool gChosenNames = false;
uid_t gServerUid = 0;

// ---------------------------------------------------------------------------
// Log: one line each, bytes from stations escaped.

void logLine(const char *format, ...) __attribute__((format(printf, 1, 2)));

void logLine(const char *format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::fprintf(stderr, "quillor-server: %s\n", line);
}

std::string printable(std::string_view text)
{
    std::string shown;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            shown += static_cast<char>(c);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
            shown += escaped;
        }
    }
    return shown;
}

std::string describe(const Client &client)
{
    char text[128];
    if (client.connection != 0)
        std::snprintf(text, sizeof text, "connection %u (%s)", client.connection,
                      printable(gBindery.objects[client.objectIndex].name).c_str());
    else
        std::snprintf(text, sizeof text, "station pid %ld uid %ld", static_cast<long>(client.pid),
                      static_cast<long>(client.uid));
    return text;
}

const char *requestName(uint8_t kind)
{
    switch (kind) {
    case fsp::kLogin: return "LOGIN";
    case fsp::kPing: return "PING";
    case fsp::kScanUsers: return "SCAN USERS";
    case fsp::kGetObjectConnectionNumbers: return "GET OBJECT CONNECTION NUMBERS";
    case fsp::kGetConnectionNumber: return "GET CONNECTION NUMBER";
    case fsp::kGetConnectionInformation: return "GET CONNECTION INFORMATION";
    case fsp::kSendBroadcast: return "SEND BROADCAST";
    case fsp::kRegisterIpxAddress: return "REGISTER IPX ADDRESS";
    case fsp::kGetInetAddr: return "GET INET ADDR";
    }
    return "unknown request";
}

const char *codeText(uint8_t code)
{
    switch (code) {
    case fsp::kAddressInUse: return "address in use";
    case fsp::kBadName: return "not a valid name";
    case fsp::kNotAllowed: return "not allowed";
    case fsp::kAlreadyLoggedIn: return "already logged in";
    case fsp::kNotLoggedIn: return "not logged in";
    case fsp::kNoAccount: return "no usable account name";
    case fsp::kServerFull: return "no connection free";
    case fsp::kUnknownRequest: return "unknown request";
    case fsp::kNoSuchObject: return "no such object";
    case fsp::kNoSuchConnection: return "no such connection";
    case fsp::kNoAddress: return "no address registered";
    }
    return "failure";
}

// ---------------------------------------------------------------------------
// Connections

uint16_t takeConnectionNumber()
{
    if (!gFreeBelowTop.empty()) {
        uint16_t number = *gFreeBelowTop.begin();
        gFreeBelowTop.erase(gFreeBelowTop.begin());
        return number;
    }
    if (gTopConnection == kMaxConnection)
        return 0;
    return ++gTopConnection;
}

void releaseConnectionNumber(uint16_t number)
{
    if (number != gTopConnection) {
        gFreeBelowTop.insert(number);
        return;
    }
    --gTopConnection;
    while (gTopConnection > 0 && gFreeBelowTop.erase(gTopConnection) == 1)
        --gTopConnection;
}

void forgetAddress(Client &client)
{
    if (client.hasAddress)
        gAddresses.erase(client.addressKey);
    client.hasAddress = false;
    client.addressKey.clear();
}

void logout(Client &client)
{
    if (client.connection == 0)
        return;
    logLine("logout %s", describe(client).c_str());
    forgetAddress(client);
    gObjectConnections[client.objectIndex].erase(client.connection);
    gConnections[client.connection] = nullptr;
    releaseConnectionNumber(client.connection);
    client.connection = 0;
}

// The station is gone from here on: logged out and its socket closed at
// once; the record itself goes at the end of the pass.
void dropClient(Client &client, const char *reason)
{
    if (client.gone)
        return;
    if (reason)
        logLine("dropped %s: %s", describe(client).c_str(), reason);
    logout(client);
    client.fd.reset();  // closing also takes it out of the epoll set
    client.gone = true;
    ++gGoneCount;
}

Client *stationOn(uint16_t number)
{
    Client *client = gConnections[number];
    return client && !client->gone ? client : nullptr;
}

// ---------------------------------------------------------------------------
// Output

bool queueFrame(Client &client, uint8_t kind, uint8_t code, uint32_t requestId,
                std::span<const uint8_t> payload)
{
    if (client.gone)
        return false;
    size_t queued = client.out.size() - client.outStart;
    if (queued + fsp::kHeaderSize + payload.size() > fsp::kMaxClientOutput) {
        dropClient(client, "output buffer full (station not reading)");
        return false;
    }
    if (client.outStart > 0 && client.outStart >= client.out.size() / 2) {
        client.out.erase(client.out.begin(),
                         client.out.begin() + static_cast<ptrdiff_t>(client.outStart));
        client.outStart = 0;
    }
    if (!client.flushQueued) {
        client.flushQueued = true;
        gToFlush.push_back(&client);
    }
    return fsp::encodeFrame(kind, code, requestId, payload, client.out, fsp::kMaxResponseFrame);
}

void reply(Client &client, const fsp::Frame &request, const fsp::Bytes &payload)
{
    queueFrame(client, request.kind | fsp::kResponseBit, fsp::kOk, request.requestId, payload);
}

void refuse(Client &client, const fsp::Frame &request, uint8_t code, const char *detail = nullptr)
{
    logLine("refused %s from %s: %s%s%s", requestName(request.kind), describe(client).c_str(),
            codeText(code), detail ? ": " : "", detail ? detail : "");
    queueFrame(client, request.kind | fsp::kResponseBit, code, request.requestId, {});
}

void watchWrites(Client &client, bool watch)
{
    if (client.gone || client.writeWatched == watch)
        return;
    epoll_event event{};
    event.events = watch ? EPOLLIN | EPOLLOUT : EPOLLIN;
    event.data.ptr = &client;
    ::epoll_ctl(gEpollFd, EPOLL_CTL_MOD, client.fd.get(), &event);
    client.writeWatched = watch;
}

// Sends what the socket takes now; the rest waits for it to be writable.
void flushClient(Client &client)
{
    while (!client.gone && client.outStart < client.out.size()) {
        ssize_t sent = ::send(client.fd.get(), client.out.data() + client.outStart,
                              client.out.size() - client.outStart, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            client.outStart += static_cast<size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            watchWrites(client, true);
            return;
        } else {
            dropClient(client, nullptr);  // the station went away
            return;
        }
    }
    client.out.clear();
    client.outStart = 0;
    watchWrites(client, false);
}

// ---------------------------------------------------------------------------
// Requests

bool accountName(uid_t uid, std::string &name)
{
    struct passwd pw, *found = nullptr;
    std::vector<char> buffer(4096);
    if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return false;
    name = found->pw_name;
    return true;
}

// False only for a malformed frame.
bool handleLogin(Client &client, const fsp::Frame &frame)
{
    fsp::LoginRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    if (client.connection != 0) {
        refuse(client, frame, fsp::kAlreadyLoggedIn);
        return true;
    }
    if (gOptions.privateMode && client.uid != gServerUid) {
        refuse(client, frame, fsp::kNotAllowed, "private server of another account");
        return true;
    }
    std::string account;
    bool hasAccount = accountName(client.uid, account) && fsp::isValidName(account);
    std::string name;
    if (request.name.empty()) {
        if (!hasAccount) {
            refuse(client, frame, fsp::kNoAccount);
            return true;
        }
        name = account;
    } else if (gChosenNames) {
        if (!fsp::isValidName(request.name)) {
            refuse(client, frame, fsp::kBadName, printable(request.name).c_str());
            return true;
        }
        name = request.name;
    } else if (hasAccount && fsp::sameName(request.name, account)) {
        name = account;
    } else {
        refuse(client, frame, fsp::kNotAllowed, ("chosen name " + printable(request.name)).c_str());
        return true;
    }
    uint16_t number = takeConnectionNumber();
    if (number == 0) {
        refuse(client, frame, fsp::kServerFull);
        return true;
    }
    client.objectIndex = binderyAdd(gBindery, name);
    if (gObjectConnections.size() < gBindery.objects.size())
        gObjectConnections.resize(gBindery.objects.size());
    client.connection = number;
    client.loginTime = static_cast<uint64_t>(std::time(nullptr));
    gConnections[number] = &client;
    gObjectConnections[client.objectIndex].insert(number);
    logLine("login %s, uid %ld pid %ld", describe(client).c_str(), static_cast<long>(client.uid),
            static_cast<long>(client.pid));

    fsp::LoginReply answer;
    answer.connection = number;
    answer.objectId = gBindery.objects[client.objectIndex].id;
    answer.name = gBindery.objects[client.objectIndex].name;
    answer.flags = gChosenNames ? fsp::kFlagChosenNames : 0;
    reply(client, frame, fsp::encodePayload(answer));
    return true;
}

bool handlePing(Client &client, const fsp::Frame &frame)
{
    if (!frame.payload.empty())
        return false;
    fsp::PingReply answer;
    answer.flags = gChosenNames ? fsp::kFlagChosenNames : 0;
    reply(client, frame, fsp::encodePayload(answer));
    return true;
}

bool handleScanUsers(Client &client, const fsp::Frame &frame)
{
    fsp::ScanRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    size_t index = 0;
    if (request.lastObjectId != fsp::kScanStart) {
        long last = binderyFindId(gBindery, request.lastObjectId);
        if (last < 0) {
            refuse(client, frame, fsp::kNoSuchObject);
            return true;
        }
        index = static_cast<size_t>(last) + 1;
    }
    size_t limit = request.maxCount == 0 ? 0xFFFF : request.maxCount;
    size_t room = fsp::kMaxResponseFrame - fsp::kHeaderSize - 3;
    fsp::ScanReply answer;
    while (index < gBindery.objects.size() && answer.objects.size() < limit) {
        const BinderyObject &object = gBindery.objects[index];
        fsp::ObjectEntry entry{object.id, object.name};
        size_t size = fsp::scanEntrySize(entry);
        if (size > room)
            break;
        room -= size;
        answer.objects.push_back(std::move(entry));
        ++index;
    }
    answer.more = index < gBindery.objects.size();
    reply(client, frame, fsp::encodePayload(answer));
    return true;
}

bool handleObjectConnectionNumbers(Client &client, const fsp::Frame &frame)
{
    fsp::ConnectionNumbersRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    long index = fsp::isValidName(request.name) ? binderyFindName(gBindery, request.name) : -1;
    if (index < 0) {
        refuse(client, frame, fsp::kNoSuchObject, printable(request.name).c_str());
        return true;
    }
    fsp::ConnectionNumbersReply answer;
    if (static_cast<size_t>(index) < gObjectConnections.size()) {
        const std::set<uint16_t> &numbers = gObjectConnections[static_cast<size_t>(index)];
        answer.connections.assign(numbers.begin(), numbers.end());
    }
    reply(client, frame, fsp::encodePayload(answer));
    return true;
}

bool handleConnectionNumber(Client &client, const fsp::Frame &frame)
{
    if (!frame.payload.empty())
        return false;
    fsp::ConnectionNumberReply answer;
    answer.connection = client.connection;
    reply(client, frame, fsp::encodePayload(answer));
    return true;
}

bool handleConnectionInformation(Client &client, const fsp::Frame &frame)
{
    fsp::ConnectionRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    Client *station = stationOn(request.connection);
    if (!station) {
        refuse(client, frame, fsp::kNoSuchConnection);
        return true;
    }
    fsp::ConnectionInfoReply answer;
    answer.objectId = gBindery.objects[station->objectIndex].id;
    answer.name = gBindery.objects[station->objectIndex].name;
    answer.loginTime = station->loginTime;
    reply(client, frame, fsp::encodePayload(answer));
    return true;
}

bool handleSendBroadcast(Client &client, const fsp::Frame &frame)
{
    fsp::BroadcastRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    fsp::BroadcastMessage message;
    message.sender = client.connection;
    message.text = request.text;
    fsp::Bytes payload = fsp::encodePayload(message);
    fsp::BroadcastReply answer;
    for (uint16_t number : request.connections) {
        Client *station = stationOn(number);
        if (!station)
            answer.results.push_back(fsp::kNoStation);
        else if (queueFrame(*station, fsp::kBroadcast, 0, 0, payload))
            answer.results.push_back(fsp::kDelivered);
        else
            answer.results.push_back(fsp::kBufferFull);
    }
    reply(client, frame, fsp::encodePayload(answer));
    return true;
}

bool handleRegisterAddress(Client &client, const fsp::Frame &frame)
{
    fsp::IpxAddressPayload request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    std::string key(reinterpret_cast<const char *>(frame.payload.data()), frame.payload.size());
    auto holder = gAddresses.find(key);
    if (holder != gAddresses.end() && holder->second != client.connection) {
        refuse(client, frame, fsp::kAddressInUse);
        return true;
    }
    forgetAddress(client);
    client.hasAddress = true;
    client.addressKey = key;
    gAddresses[key] = client.connection;
    reply(client, frame, {});
    return true;
}

bool handleInetAddr(Client &client, const fsp::Frame &frame)
{
    fsp::ConnectionRequest request;
    if (!fsp::decodePayload(frame.payload, request))
        return false;
    Client *station = stationOn(request.connection);
    if (!station) {
        refuse(client, frame, fsp::kNoSuchConnection);
        return true;
    }
    if (!station->hasAddress) {
        refuse(client, frame, fsp::kNoAddress);
        return true;
    }
    fsp::Bytes payload(station->addressKey.begin(), station->addressKey.end());
    reply(client, frame, payload);
    return true;
}

// False for a malformed frame: the caller drops the station.
bool handleFrame(Client &client, const fsp::Frame &frame)
{
    if (frame.code != 0 || (frame.kind & fsp::kResponseBit) != 0)
        return false;
    if (frame.kind == fsp::kLogin)
        return handleLogin(client, frame);
    if (frame.kind == fsp::kPing)
        return handlePing(client, frame);
    bool known = frame.kind >= fsp::kScanUsers && frame.kind <= fsp::kGetInetAddr;
    if (!known) {
        refuse(client, frame, fsp::kUnknownRequest);
        return true;
    }
    if (client.connection == 0) {
        refuse(client, frame, fsp::kNotLoggedIn);
        return true;
    }
    switch (frame.kind) {
    case fsp::kScanUsers: return handleScanUsers(client, frame);
    case fsp::kGetObjectConnectionNumbers: return handleObjectConnectionNumbers(client, frame);
    case fsp::kGetConnectionNumber: return handleConnectionNumber(client, frame);
    case fsp::kGetConnectionInformation: return handleConnectionInformation(client, frame);
    case fsp::kSendBroadcast: return handleSendBroadcast(client, frame);
    case fsp::kRegisterIpxAddress: return handleRegisterAddress(client, frame);
    case fsp::kGetInetAddr: return handleInetAddr(client, frame);
    }
    return false;
}

void serveInput(Client &client)
{
    uint8_t chunk[16384];
    size_t budget = kReadBudget;
    while (!client.gone && budget > 0) {
        ssize_t got = ::recv(client.fd.get(), chunk, std::min(sizeof chunk, budget), MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0) {
            dropClient(client, nullptr);  // closed: logged out at once
            return;
        }
        budget -= static_cast<size_t>(got);
        fsp::decoderFeed(client.decoder, std::span<const uint8_t>(chunk, static_cast<size_t>(got)));
        fsp::Frame frame;
        for (;;) {
            fsp::DecodeStatus status = fsp::decoderNext(client.decoder, frame);
            if (status == fsp::DecodeStatus::kNeedMore)
                break;
            if (status == fsp::DecodeStatus::kError) {
                std::string why = std::string("bad frame: ") +
                                  fsp::decodeErrorText(client.decoder.error);
                dropClient(client, why.c_str());
                return;
            }
            if (!handleFrame(client, frame)) {
                char why[96];
                std::snprintf(why, sizeof why, "malformed frame (kind 0x%02x, %zu payload bytes)",
                              frame.kind, frame.payload.size());
                dropClient(client, why);
                return;
            }
            if (client.gone)
                return;
        }
    }
}

// ---------------------------------------------------------------------------
// The listening socket

std::string gSocketPath;
dev_t gSocketDev = 0;
ino_t gSocketIno = 0;
UniqueFd gLockFd;

bool serverAnswersAt(const std::string &path)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return fd.valid() &&
           ::connect(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
}

std::string parentDirectory(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// The private directory must be this user's alone: anyone else who could
// enter it could put their own socket in place of ours.
bool preparePrivateDirectory(const std::string &dir)
{
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        logLine("cannot create %s: %s", dir.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0) {
        logLine("cannot examine %s: %s", dir.c_str(), std::strerror(errno));
        return false;
    }
    if (!S_ISDIR(st.st_mode) || st.st_uid != gServerUid || (st.st_mode & 0077) != 0) {
        logLine("refusing %s: not a directory of this account alone (mode 0700)", dir.c_str());
        return false;
    }
    return true;
}

bool prepareSharedDirectory(const std::string &dir)
{
    if (::mkdir(dir.c_str(), 0755) == 0) {
        ::chmod(dir.c_str(), 0755);  // past the umask: every account must enter
        return true;
    }
    if (errno != EEXIST) {
        logLine("cannot create %s: %s", dir.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        logLine("refusing %s: not a directory", dir.c_str());
        return false;
    }
    if ((st.st_mode & S_IWOTH) && !(st.st_mode & S_ISVTX)) {
        logLine("refusing %s: anyone may replace the socket there", dir.c_str());
        return false;
    }
    return true;
}

// One server per socket path: a lock beside the socket, held for the
// server's life, settles two servers starting at the same moment.
bool claimSocketPath(const std::string &path)
{
    std::string lockPath = path + ".lock";
    gLockFd.reset(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!gLockFd.valid()) {
        logLine("cannot open %s: %s", lockPath.c_str(), std::strerror(errno));
        return false;
    }
    if (::flock(gLockFd.get(), LOCK_EX | LOCK_NB) != 0) {
        logLine("a server is already running on %s", path.c_str());
        return false;
    }
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0)
        return true;
    if (!S_ISSOCK(st.st_mode)) {
        logLine("refusing %s: exists and is not a socket", path.c_str());
        return false;
    }
    if (serverAnswersAt(path)) {
        logLine("a server is already running on %s", path.c_str());
        return false;
    }
    ::unlink(path.c_str());  // stale: left by a server that died
    return true;
}

UniqueFd openListener(const std::string &path, mode_t mode)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path) {
        logLine("socket path too long: %s", path.c_str());
        return {};
    }
    if (!claimSocketPath(path))
        return {};
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
        logLine("socket: %s", std::strerror(errno));
        return {};
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        logLine("cannot bind %s: %s", path.c_str(), std::strerror(errno));
        return {};
    }
    gSocketPath = path;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
        gSocketDev = st.st_dev;
        gSocketIno = st.st_ino;
    }
    if (::chmod(path.c_str(), mode) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
        logLine("cannot listen on %s: %s", path.c_str(), std::strerror(errno));
        return {};
    }
    return fd;
}

// Only our own socket: another server may have taken the path since.
void removeSocket()
{
    struct stat st;
    if (!gSocketPath.empty() && ::lstat(gSocketPath.c_str(), &st) == 0 &&
        st.st_dev == gSocketDev && st.st_ino == gSocketIno)
        ::unlink(gSocketPath.c_str());
    gSocketPath.clear();
}

// False when out of descriptors: the caller stops listening for a while
// rather than spin on a socket that stays readable.
bool acceptStations(int listenFd)
{
    for (int i = 0; i < 256; ++i) {
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
                return true;
            logLine("cannot accept a station: %s", std::strerror(errno));
            return false;
        }
        auto client = std::make_unique<Client>();
        client->fd.reset(fd);
        struct ucred cred{};
        socklen_t size = sizeof cred;
        if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
            logLine("no peer credentials: %s", std::strerror(errno));
            continue;  // unique_ptr closes it
        }
        client->uid = cred.uid;
        client->pid = cred.pid;
        fsp::decoderInit(client->decoder, fsp::kMaxRequestFrame);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.ptr = client.get();
        if (::epoll_ctl(gEpollFd, EPOLL_CTL_ADD, fd, &event) != 0) {
            logLine("epoll_ctl: %s", std::strerror(errno));
            continue;
        }
        gClients.push_back(std::move(client));
    }
    return true;
}

void removeGoneClients()
{
    if (gGoneCount == 0)
        return;
    gGoneCount = 0;
    gClients.erase(std::remove_if(gClients.begin(), gClients.end(),
                                  [](const std::unique_ptr<Client> &c) { return c->gone; }),
                   gClients.end());
}

// SIGTERM and SIGINT end the server cleanly, and so does SIGHUP for the
// shared one run from a terminal. A private server is started in the
// background by a station and serves other stations too: the terminal of
// the one that started it closing must not end it.
UniqueFd openSignalFd(bool privateMode)
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (privateMode)
        ::signal(SIGHUP, SIG_IGN);
    else
        sigaddset(&set, SIGHUP);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    ::signal(SIGPIPE, SIG_IGN);
    return UniqueFd(::signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC));
}

// A thousand stations need more descriptors than the usual soft limit.
void raiseDescriptorLimit()
{
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

bool loadBindery()
{
    uid_t uidMin, uidMax;
    readUidRange("/etc/login.defs", uidMin, uidMax);
    for (const std::string &name : hostAccountNames(uidMin, uidMax))
        binderyAdd(gBindery, name);
    for (const std::string &name : gOptions.users)
        binderyAdd(gBindery, name);
    for (const std::string &path : gOptions.usersFiles) {
        std::vector<std::string> names;
        std::string error;
        if (!readUsersFile(path, names, error)) {
            logLine("%s", error.c_str());
            return false;
        }
        for (const std::string &name : names)
            binderyAdd(gBindery, name);
    }
    gObjectConnections.resize(gBindery.objects.size());
    return true;
}

// Tags of the two descriptors that are not stations.
char gSignalTag, gListenTag;

bool watchDescriptor(int fd, void *tag)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = tag;
    return ::epoll_ctl(gEpollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

int serveUntilStopped(int listenFd, int signalFd)
{
    using Clock = std::chrono::steady_clock;
    UniqueFd epollFd(::epoll_create1(EPOLL_CLOEXEC));
    gEpollFd = epollFd.get();
    if (!epollFd.valid() || !watchDescriptor(signalFd, &gSignalTag) ||
        !watchDescriptor(listenFd, &gListenTag)) {
        logLine("epoll: %s", std::strerror(errno));
        return 1;
    }
    Clock::time_point idleSince = Clock::now();
    Clock::time_point listenAgainAt{};
    bool listening = true;
    epoll_event events[256];
    for (;;) {
        int timeout = -1;
        if (!listening) {
            long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          listenAgainAt - Clock::now()).count();
            if (ms <= 0) {
                listening = watchDescriptor(listenFd, &gListenTag);
                ms = 0;
            }
            timeout = static_cast<int>(ms);
        }
        if (gOptions.idleExitSeconds >= 0 && gClients.empty()) {
            auto left = idleSince + std::chrono::seconds(gOptions.idleExitSeconds) - Clock::now();
            long ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
            if (ms <= 0) {
                logLine("no stations for %d s: ending", gOptions.idleExitSeconds);
                return 0;
            }
            int idleTimeout = static_cast<int>(std::min(ms + 1, 1000000L));
            timeout = timeout < 0 ? idleTimeout : std::min(timeout, idleTimeout);
        }
        int count = ::epoll_wait(gEpollFd, events, 256, timeout);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            logLine("epoll_wait: %s", std::strerror(errno));
            return 1;
        }
        bool acceptNow = false;
        for (int i = 0; i < count; ++i) {
            void *tag = events[i].data.ptr;
            if (tag == &gSignalTag) {
                signalfd_siginfo info;
                if (::read(signalFd, &info, sizeof info) > 0) {
                    logLine("signal %u: ending", info.ssi_signo);
                    return 0;
                }
            } else if (tag == &gListenTag) {
                acceptNow = true;
            } else {
                // Records of stations dropped earlier in this pass live on
                // until its end, marked gone.
                Client &client = *static_cast<Client *>(tag);
                if (client.gone)
                    continue;
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    serveInput(client);
                if ((events[i].events & EPOLLOUT) && !client.gone)
                    flushClient(client);
            }
        }
        if (acceptNow && !acceptStations(listenFd)) {
            ::epoll_ctl(gEpollFd, EPOLL_CTL_DEL, listenFd, nullptr);
            listening = false;
            listenAgainAt = Clock::now() + std::chrono::milliseconds(250);
        }
        for (Client *client : gToFlush) {
            client->flushQueued = false;
            flushClient(*client);
        }
        gToFlush.clear();
        bool hadClients = !gClients.empty();
        removeGoneClients();
        if (hadClients && gClients.empty())
            idleSince = Clock::now();
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Options

const char *serverUsage()
{
    return "usage: quillor-server [--socket PATH] [--users NAME[,NAME...]] [--users-file FILE]\n"
           "                      [--chosen-names] [--private] [--idle-exit SECONDS]\n"
           "  --socket PATH        listen on PATH (default /run/quillor/server.sock, or the\n"
           "                       private socket with --private)\n"
           "  --users NAMES        user objects to create, comma-separated\n"
           "  --users-file FILE    user objects to create, one name a line\n"
           "  --chosen-names       stations may log in under a name of their choice\n"
           "                       (tests and demos only, never on a shared host)\n"
           "  --private            this account's own server: private socket, chosen\n"
           "                       names, ends a minute after its last station has gone\n"
           "  --idle-exit SECONDS  end SECONDS after the last station has gone\n";
}

bool parseServerOptions(int argc, char **argv, ServerOptions &options, std::string &error)
{
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        std::string_view value;
        bool hasValue = false;
        size_t equals = arg.find('=');
        if (arg.starts_with("--") && equals != std::string_view::npos) {
            value = arg.substr(equals + 1);
            arg = arg.substr(0, equals);
            hasValue = true;
        }
        auto takeValue = [&]() -> bool {
            if (hasValue)
                return true;
            if (i + 1 >= argc) {
                error = std::string(arg) + " needs a value";
                return false;
            }
            value = argv[++i];
            return true;
        };
        bool takesValue = arg == "--socket" || arg == "--users" || arg == "--users-file" ||
                          arg == "--idle-exit";
        if (hasValue && !takesValue) {
            error = std::string(arg) + " takes no value";
            return false;
        }
        if (takesValue && !takeValue())
            return false;
        if (arg == "--socket") {
            if (value.empty()) {
                error = "--socket needs a path";
                return false;
            }
            options.socketPath = std::string(value);
        } else if (arg == "--users") {
            if (!splitUserList(value, options.users, error)) {
                error = "not a valid user name: \"" + printable(error) + "\"";
                return false;
            }
        } else if (arg == "--users-file") {
            options.usersFiles.emplace_back(value);
        } else if (arg == "--idle-exit") {
            char *end = nullptr;
            std::string text(value);
            long seconds = std::strtol(text.c_str(), &end, 10);
            if (text.empty() || *end != '\0' || seconds < 0 || seconds > 86400 * 365) {
                error = "--idle-exit needs a number of seconds";
                return false;
            }
            options.idleExitSeconds = static_cast<int>(seconds);
        } else if (arg == "--chosen-names") {
            options.chosenNames = true;
        } else if (arg == "--private") {
            options.privateMode = true;
        } else if (arg == "--help" || arg == "-h") {
            options.help = true;
        } else {
            error = "unknown option: " + printable(arg);
            return false;
        }
    }
    return true;
}

std::string privateSocketPath()
{
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return std::string(runtime) + "/quillor/server.sock";
    return "/tmp/quillor-" + std::to_string(static_cast<unsigned long>(::geteuid())) +
           "/server.sock";
}

int runServer(const ServerOptions &options)
{
    gOptions = options;
    gServerUid = ::geteuid();
    gChosenNames = options.chosenNames || options.privateMode;
    if (options.privateMode && options.idleExitSeconds < 0)
        gOptions.idleExitSeconds = kPrivateIdleExitSeconds;
    raiseDescriptorLimit();
    UniqueFd signalFd = openSignalFd(options.privateMode);
    if (!signalFd.valid()) {
        logLine("signalfd: %s", std::strerror(errno));
        return 1;
    }
    if (!loadBindery())
        return 1;

    std::string path = options.socketPath;
    if (path.empty()) {
        path = options.privateMode ? privateSocketPath() : kSharedSocketPath;
        std::string dir = parentDirectory(path);
        bool ready = options.privateMode ? preparePrivateDirectory(dir) : prepareSharedDirectory(dir);
        if (!ready)
            return 1;
    }
    // Identity comes from the peer credentials, so the shared socket can be
    // open to every account; a private one is for its owner only.
    UniqueFd listener = openListener(path, options.privateMode ? 0600 : 0666);
    if (!listener.valid()) {
        removeSocket();
        return 1;
    }
    logLine("serving %zu users on %s%s", gBindery.objects.size(), path.c_str(),
            gChosenNames ? " (chosen names allowed)" : "");
    int status = serveUntilStopped(listener.get(), signalFd.get());
    for (const auto &client : gClients)
        dropClient(*client, nullptr);
    gToFlush.clear();
    gClients.clear();
    listener.reset();
    removeSocket();
    return status;
}
