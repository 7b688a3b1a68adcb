// A bare client of the file server's wire protocol, played from inside a
// test or benchmark: one connection, requests numbered in order, broadcasts
// that come before an answer kept aside. The server harness, the NetWare
// fixture's other station and the app's fake stations all stand on it.
#ifndef TESTS_SUPPORT_WIRE_CLIENT_H
#define TESTS_SUPPORT_WIRE_CLIENT_H

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "wire/protocol.h"

namespace wireclient {

struct Client {
    int fd = -1;
    fsp::Decoder decoder;
    uint32_t nextId = 1;
    std::deque<fsp::Frame> broadcasts;
    std::deque<fsp::Frame> unsolicited;  // other frames the server sent unasked
    bool closed = false;                 // the server closed the connection

    Client() { fsp::decoderInit(decoder, fsp::kMaxResponseFrame); }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;
    ~Client() { disconnect(); }

    bool connect(const std::string &path)
    {
        disconnect();
        fsp::decoderInit(decoder, fsp::kMaxResponseFrame);
        closed = false;
        fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        return fd >= 0 &&
               ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    }

    void disconnect()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }

    bool sendRaw(const fsp::Bytes &bytes)
    {
        size_t at = 0;
        while (at < bytes.size()) {
            ssize_t sent = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            at += static_cast<size_t>(sent);
        }
        return true;
    }

    // One read of what the server sent, within timeoutMs (0: only what has
    // arrived), into the decoder; false when nothing came or the server has
    // closed the connection (closed is then set).
    bool receive(int timeoutMs)
    {
        if (fd < 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return false;
        uint8_t chunk[65536];
        ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
            closed = true;
            return false;
        }
        fsp::decoderFeed(decoder, std::span<const uint8_t>(chunk, static_cast<size_t>(got)));
        return true;
    }

    // The next frame from the server, within timeoutMs; false on a timeout,
    // a stream that does not decode, or when the server has closed the
    // connection (closed is then set).
    bool readFrame(fsp::Frame &frame, int timeoutMs = 3000)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            if (fd < 0)
                return false;
            fsp::DecodeStatus status = fsp::decoderNext(decoder, frame);
            if (status == fsp::DecodeStatus::kFrame)
                return true;
            if (status == fsp::DecodeStatus::kError)
                return false;
            long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - std::chrono::steady_clock::now())
                            .count();
            if (left <= 0)
                return false;
            if (!receive(static_cast<int>(left)) && closed)
                return false;
        }
    }

    // Sends a request under the next id; that id, or 0 when it could not go.
    uint32_t send(uint8_t kind, const fsp::Bytes &payload)
    {
        uint32_t id = nextId++;
        fsp::Bytes frame;
        fsp::encodeFrame(kind, 0, id, payload, frame, SIZE_MAX);
        return sendRaw(frame) ? id : 0;
    }

    // The first answer to come, into response (frames the server sends
    // unasked before it are kept in broadcasts and unsolicited); whether it
    // answers request id of that kind.
    bool awaitAnswer(uint32_t id, uint8_t kind, fsp::Frame &response, int timeoutMs = 3000)
    {
        while (readFrame(response, timeoutMs)) {
            if (response.kind == fsp::kBroadcast) {
                broadcasts.push_back(response);
                continue;
            }
            // answers carry the request's kind with the response bit; other
            // kinds from 0xC0 on are the server's own
            if (response.kind >= fsp::kBroadcast && response.kind != (kind | fsp::kResponseBit)) {
                unsolicited.push_back(response);
                continue;
            }
            return response.requestId == id && response.kind == (kind | fsp::kResponseBit);
        }
        return false;
    }

    // Sends a request and waits for its response.
    bool request(uint8_t kind, const fsp::Bytes &payload, fsp::Frame &response,
                 int timeoutMs = 3000)
    {
        uint32_t id = send(kind, payload);
        return id != 0 && awaitAnswer(id, kind, response, timeoutMs);
    }

    // The oldest broadcast not taken yet, waiting timeoutMs for one.
    bool waitBroadcast(fsp::BroadcastMessage &message, int timeoutMs = 3000)
    {
        fsp::Frame frame;
        while (broadcasts.empty()) {
            if (!readFrame(frame, timeoutMs))
                return false;
            if (frame.kind == fsp::kBroadcast)
                broadcasts.push_back(frame);
        }
        frame = broadcasts.front();
        broadcasts.pop_front();
        return fsp::decodePayload(frame.payload, message);
    }

    // True when the server closes the connection within timeoutMs.
    bool waitClosed(int timeoutMs = 3000)
    {
        fsp::Frame frame;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!closed && std::chrono::steady_clock::now() < deadline) {
            if (!readFrame(frame, 100) && decoder.error != fsp::DecodeError::kNone)
                return false;
        }
        return closed;
    }

    // LOGIN; the completion code (kFailure when no answer came).
    uint8_t login(const std::string &name, fsp::LoginReply *answer = nullptr)
    {
        fsp::Frame response;
        if (!request(fsp::kLogin, fsp::encodePayload(fsp::LoginRequest{name}), response))
            return fsp::kFailure;
        if (response.code == fsp::kOk && answer && !fsp::decodePayload(response.payload, *answer))
            return fsp::kFailure;
        return response.code;
    }

    // The connections the name is logged in on (none when the request fails).
    std::vector<uint16_t> connectionsOf(const std::string &name)
    {
        fsp::Frame response;
        fsp::ConnectionNumbersReply reply;
        if (request(fsp::kGetObjectConnectionNumbers,
                    fsp::encodePayload(fsp::ConnectionNumbersRequest{name}), response) &&
            response.code == fsp::kOk)
            fsp::decodePayload(response.payload, reply);
        return reply.connections;
    }
};

}  // namespace wireclient

#endif
