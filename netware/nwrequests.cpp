// Requests on the connection to the file server and its one reader. A
// request is written whole (the wait for room in the socket goes through
// the station's loop) and its answer awaited in the loop; whatever waits,
// the reader takes in the answers, the PING a new link went out with and
// the frames the server sends of its own accord (nwunsolicited.cpp) as
// they come. A frame out of step drops the connection.
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <span>

#include "netware/nwclient.h"
#include "pc/pc.h"

namespace nwclient {

namespace {

// A stream the two sides no longer agree on.
void DropOutOfStep() {
    Client().endCause = kErrBadReply;
    DropConnection();
}

// Reads what the socket holds without waiting. False when the connection
// has ended (end of stream, an error, a stream this client cannot frame).
bool ReadAvailable() {
    uint8_t buffer[16384];
    for (;;) {
        ssize_t n = ::recv(Client().conn.fd.get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) {
            fsp::decoderFeed(Client().conn.decoder,
                             std::span<const uint8_t>(buffer, static_cast<std::size_t>(n)));
            if (static_cast<std::size_t>(n) < sizeof buffer) {
                return true;
            }
            continue;
        }
        if (n == 0) {
            return false;
        }
        if (errno == EINTR) {
            continue;
        }
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

// The answer to the PING a new link went out with. False for anything else.
bool TakePingAnswer(const fsp::Frame &frame) {
    fsp::PingReply reply;
    if (frame.kind != (fsp::kPing | fsp::kResponseBit) ||
        frame.requestId != Client().conn.uPingId || frame.code != fsp::kOk ||
        !fsp::decodePayload(frame.payload, reply)) {
        return false;
    }
    NotePingAnswered(reply.flags);
    return true;
}

// A frame of the server's: the answer to a request awaited, to the PING a
// new link went out with, or one it sends of its own accord. False for
// anything else: the two sides are out of step.
bool TakeFrame(fsp::Frame &frame) {
    if (IsUnsolicited(frame.kind)) {
        return TakeUnsolicited(frame);
    }
    for (Awaited *p : Client().awaited) {
        if (!p->bAnswered && p->failure == 0) {
            if (frame.kind != (p->kind | fsp::kResponseBit) || frame.requestId != p->id) {
                return false;
            }
            *p->pReply = std::move(frame);
            p->bAnswered = true;
            return true;
        }
    }
    if (Client().conn.bAwaitingPing && !Client().conn.bPingAnswered) {
        return TakePingAnswer(frame);
    }
    return false;
}

// Takes every whole frame read in. False when the link ended meanwhile.
bool TakeFrames() {
    const uint64_t uEpoch = Client().uLinkEpoch;
    fsp::Frame frame;
    while (Client().conn.fd.valid() && uEpoch == Client().uLinkEpoch) {
        fsp::DecodeStatus status = fsp::decoderNext(Client().conn.decoder, frame);
        if (status == fsp::DecodeStatus::kNeedMore) {
            return true;
        }
        if (status == fsp::DecodeStatus::kError || !TakeFrame(frame)) {
            DropOutOfStep();
            return false;
        }
    }
    return false;
}

// The one reader of the connection: whatever waits, the answers and the
// server's own frames are taken in as they come.
void OnServerReadable(int, void *) {
    if (!Client().conn.fd.valid()) {
        return;
    }
    const uint64_t uEpoch = Client().uLinkEpoch;
    bool bOpen = ReadAvailable();
    if (TakeFrames() && !bOpen && uEpoch == Client().uLinkEpoch) {
        DropConnection();
    }
}

bool LinkGone(void *pEpoch) { return *static_cast<uint64_t *>(pEpoch) != Client().uLinkEpoch; }

bool AwaitedDone(void *pContext) {
    const auto *p = static_cast<const Awaited *>(pContext);
    return p->bAnswered || p->failure != 0;
}

}  // namespace

uint32_t TakeRequestId() {
    uint32_t id = Client().conn.uNextRequestId++;
    if (Client().conn.uNextRequestId == 0) {
        Client().conn.uNextRequestId = 1;
    }
    return id;
}

void AdoptStream(UniqueFd stream) {
    if (Client().conn.fd.valid()) {
        PCUnwatchDescriptor(Client().conn.fd.get());
    }
    Client().conn.fd = std::move(stream);
    fsp::decoderInit(Client().conn.decoder, fsp::kMaxResponseFrame);
    Client().conn.bLoggedIn = false;
    PCWatchDescriptor(Client().conn.fd.get(), OnServerReadable, nullptr);
}

bool WriteAll(const fsp::Bytes &bytes, Clock::time_point deadline) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(Client().conn.fd.get(), bytes.data() + sent, bytes.size() - sent,
                           MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            uint64_t uEpoch = Client().uLinkEpoch;
            PCConsoleFlush();
            PCRunUntilWritable(Client().conn.fd.get(), LoopDeadline(deadline), LinkGone, &uEpoch);
            if (uEpoch != Client().uLinkEpoch || MillisecondsLeft(deadline) == 0) {
                return false;
            }
            continue;
        }
        return false;
    }
    return true;
}

// One request and its response on the open connection. The wait is the
// station's loop: keys, datagrams and broadcasts are taken in meanwhile.
// Any failure but a completion code from the server drops the connection.
NWCCODE Exchange(uint8_t kind, const fsp::Bytes &payload, fsp::Frame &reply,
                 Clock::time_point deadline) {
    if (!Client().conn.fd.valid()) {
        return kErrConnectionLost;
    }
    uint32_t id = TakeRequestId();
    fsp::Bytes request;
    if (!fsp::encodeFrame(kind, 0, id, payload, request, fsp::kMaxRequestFrame)) {
        return kErrBadParameter;
    }
    if (!WriteAll(request, deadline)) {
        if (Client().conn.fd.valid()) {
            DropConnection();
        }
        return kErrConnectionLost;
    }
    Awaited awaited{kind, id, &reply};
    Client().awaited.push_back(&awaited);
    // What was drawn before the call shows while the server takes its time.
    PCConsoleFlush();
    PCRunUntil(LoopDeadline(deadline), AwaitedDone, &awaited);
    std::erase(Client().awaited, &awaited);
    if (awaited.bAnswered) {
        return reply.code == fsp::kOk ? 0 : ServerCode(reply.code);
    }
    if (awaited.failure != 0) {
        return awaited.failure;
    }
    DropConnection();
    return kErrTimeout;
}

}  // namespace nwclient
