// quillor-server --status: a small client of the running server that asks
// STATUS and prints the stations logged in now, one a line.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "fileserver/state.h"
#include "fileserver/status.h"
#include "wire/socketpaths.h"

namespace {

// Asks a running server over its Unix socket for the logged-in stations and turns the answer into
// a text table. printServerStatus picks the socket path, askServerStatus gathers the pages into
// one StatusReply, and formatServerStatus lays that reply out. Connection carries the traffic:
// open must succeed before ask, because it checks who is at the other end and prepares the decoder
// that ask reads through. Failures travel back as false with a text in error, which becomes one
// line on stderr and exit code 1.
constexpr int kStatusTimeoutSeconds = 5;

std::string localTime(uint64_t seconds)
{
    std::time_t t = static_cast<std::time_t>(seconds);
    struct tm local;
    char text[32];
    if (!localtime_r(&t, &local) ||
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0)
        return "?";
    return text;
}

// Network as 8 hex digits, a colon, then the node as 12: network 0,0,0,1 and node
// 127,0,0,1,0x12,0x34 give "00000001:7F0000011234", 21 characters.
std::string ipxAddress(const fsp::StationStatus &s)
{
    if (!s.hasAddress)
        return "-";
    char text[32];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X:%02X%02X%02X%02X%02X%02X", s.network[0],
                  s.network[1], s.network[2], s.network[3], s.node[0], s.node[1], s.node[2],
                  s.node[3], s.node[4], s.node[5]);
    return text;
}

// The peer's name is looked up in the same reply, so status must already hold the stations of
// every page; a peer not listed is shown by its number alone.
std::string callText(const fsp::StatusReply &status, const fsp::StationStatus &s)
{
    switch (s.call) {
    case fsp::kCallNone: return "-";
    case fsp::kCallActive:
        for (const fsp::StationStatus &peer : status.stations)
            if (peer.connection == s.peer)
                return "with " + printable(peer.name) + " (" + std::to_string(s.peer) + ")";
        return "with connection " + std::to_string(s.peer);
    }
    return "not known";
}

// Text already at or beyond width comes back whole, never cut, so an overlong value shifts the
// rest of its line.
std::string padded(std::string text, size_t width)
{
    if (text.size() < width)
        text.append(width - text.size(), ' ');
    return text;
}

class Connection {
public:
    // The directory and the server behind the socket are judged as a
    // station judges them (trustedServer), and the socket is reached
    // through the directory that was judged.
    bool open(const std::string &path, bool privateServer, std::string &error)
    {
        sockaddr_un address{};
        if (path.size() >= sizeof address.sun_path) {
            error = "socket path too long";
            return false;
        }
        fsp::SocketDir dir;
        if (!fsp::openSocketDir(fsp::parentDirectory(path), dir, error))
            return false;
        if (privateServer && (dir.owner != ::geteuid() || (dir.mode & 0077) != 0)) {
            error =
                "refusing the server: " + dir.path + " is not a directory of this account alone";
            return false;
        }
        std::string why = fsp::openToOthers(dir);
        if (!why.empty()) {
            error = "refusing the server: " + why;
            return false;
        }
        std::string inside = fsp::pathInside(dir, fsp::nameIn(path));
        if (inside.size() >= sizeof address.sun_path) {
            error = "socket path too long";
            return false;
        }
        fd_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, inside.c_str(), inside.size() + 1);
        timeval timeout{kStatusTimeoutSeconds, 0};
        if (!fd_.valid() ||
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
            ::setsockopt(fd_.get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) != 0 ||
            ::connect(fd_.get(), reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            error = std::strerror(errno);
            return false;
        }
        struct ucred cred {};
        socklen_t size = sizeof cred;
        if (::getsockopt(fd_.get(), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) {
            error = "refusing the server: no credentials on its socket";
            return false;
        }
        if (!fsp::trustedServer(cred.uid, dir, privateServer)) {
            error = "refusing the server: it runs as another account (uid " +
                    std::to_string(static_cast<unsigned long>(cred.uid)) + ")";
            return false;
        }
        fsp::decoderInit(decoder_, fsp::kMaxResponseFrame);
        return true;
    }

    // The response to one request; broadcasts cannot come (never logged in).
    bool ask(uint8_t kind, const fsp::Bytes &payload, fsp::Frame &response, std::string &error)
    {
        fsp::Bytes out;
        uint32_t id = ++lastId_;
        fsp::encodeFrame(kind, 0, id, payload, out, fsp::kMaxRequestFrame);
        for (size_t sent = 0; sent < out.size();) {
            // One send may take only part of the frame, so the loop goes on from sent.
            // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that
            // would end the program.
            ssize_t n = ::send(fd_.get(), out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = std::strerror(errno);
                return false;
            }
            sent += static_cast<size_t>(n);
        }
        for (;;) {
            // Frames already buffered are used up before recv is called; otherwise a response that
            // has already arrived could be left waiting behind a read that times out.
            fsp::DecodeStatus got = fsp::decoderNext(decoder_, response);
            if (got == fsp::DecodeStatus::kError) {
                error = fsp::decodeErrorText(decoder_.error);
                return false;
            }
            if (got == fsp::DecodeStatus::kFrame) {
                // A frame with another id or kind is dropped and the search goes on. The response
                // code is not looked at here; that is the caller's part.
                if (response.requestId == id && response.kind == (kind | fsp::kResponseBit))
                    return true;
                continue;
            }
            uint8_t chunk[16384];
            ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = n == 0 ? "the server closed the connection" : std::strerror(errno);
                return false;
            }
            fsp::decoderFeed(decoder_, std::span<const uint8_t>(chunk, static_cast<size_t>(n)));
        }
    }

private:
    UniqueFd fd_;
    // Lives as long as the connection, so bytes received beyond one response stay available to the
    // next ask.
    fsp::Decoder decoder_;
    uint32_t lastId_ = 0;
};

}  // namespace

std::string formatServerStatus(const std::string &path, const fsp::StatusReply &status)
{
    bool detail = (status.flags & fsp::kStatusDetail) != 0;
    size_t count = status.stations.size();
    std::string text = "quillor-server on " + path + ", up since " + localTime(status.startTime) +
                       ": " + std::to_string(count) + (count == 1 ? " station" : " stations") +
                       " logged in, " + std::to_string(status.connecting) + " connecting\n";
    if (count == 0)
        return text;
    size_t nameWidth = 5;
    for (const fsp::StationStatus &s : status.stations)
        nameWidth = std::max(nameWidth, printable(s.name).size());
    std::string head = "CONN  " + padded("LOGIN", nameWidth + 2);
    if (detail)
        head += "UID     PID      ";
    head += "SINCE                ADDRESS                CALL\n";
    text += head;
    for (const fsp::StationStatus &s : status.stations) {
        char number[16];
        std::snprintf(number, sizeof number, "%4u  ", s.connection);
        std::string line = number + padded(printable(s.name), nameWidth + 2);
        if (detail)
            line += padded(std::to_string(s.uid), 8) + padded(std::to_string(s.pid), 9);
        line +=
            padded(localTime(s.loginTime), 21) + padded(ipxAddress(s), 23) + callText(status, s);
        text += line + "\n";
    }
    return text;
}

bool askServerStatus(const std::string &path, bool privateServer, fsp::StatusReply &status,
                     std::string &error)
{
    Connection connection;
    if (!connection.open(path, privateServer, error))
        return false;
    // Pages are appended below, so the reply starts empty. After a failure on a later page it
    // still holds the earlier ones.
    status = fsp::StatusReply{};
    fsp::StatusRequest request;
    for (;;) {
        fsp::Frame response;
        if (!connection.ask(fsp::kStatus, fsp::encodePayload(request), response, error))
            return false;
        fsp::StatusReply part;
        if (response.code == fsp::kUnknownRequest) {
            error = "this server does not answer STATUS (an older quillor-server)";
            return false;
        }
        if (response.code != fsp::kOk || !fsp::decodePayload(response.payload, part)) {
            error = "the server's answer makes no sense";
            return false;
        }
        // The values that describe the server as a whole are taken from the page that starts at
        // connection 1; later pages add only stations.
        if (request.firstConnection == 1) {
            status.startTime = part.startTime;
            status.connecting = part.connecting;
            status.flags = part.flags;
        }
        for (fsp::StationStatus &s : part.stations)
            status.stations.push_back(std::move(s));
        // An empty page ends the loop even if more is set, since it gives no number to go on from.
        // Moving the stations out leaves the size of part.stations unchanged, so the test still
        // works. Stopping at 0xFFFF keeps the next number from wrapping to 0.
        if (!part.more || part.stations.empty() || status.stations.back().connection == 0xFFFF)
            return true;
        // If the last station gathered is connection 40, the next page is asked from 41.
        request.firstConnection = static_cast<uint16_t>(status.stations.back().connection + 1);
    }
}

int printServerStatus(const ServerOptions &options)
{
    std::string path = options.socketPath;
    if (path.empty())
        path = options.privateMode ? fsp::privateSocketPath() : fsp::kSharedSocketPath;
    fsp::StatusReply status;
    std::string error;
    if (!askServerStatus(path, options.privateMode, status, error)) {
        std::fprintf(stderr, "quillor-server: no status from %s: %s\n", printable(path).c_str(),
                     printable(error).c_str());
        return 1;
    }
    std::fputs(formatServerStatus(path, status).c_str(), stdout);
    return 0;
}
