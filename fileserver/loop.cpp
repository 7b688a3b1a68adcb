// The event loop: one process, one thread, non-blocking sockets and an
// epoll loop (a pass costs what the active stations cost, not what all the
// logged-in ones do). Nothing here waits on a single station: reads take
// what is there, writes queue in a bounded buffer per client.
#include <sys/epoll.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>

#include "fileserver/state.h"

bool queueFrame(Server &server, Client &client, uint8_t kind, uint8_t code, uint32_t requestId,
                std::span<const uint8_t> payload)
{
    if (client.gone)
        return false;
    size_t queued = client.out.size() - client.outStart;
    // Broadcasts wait for room; a station's own answers always have it,
    // since its requests wait while its buffer is past the high-water mark.
    if (kind == fsp::kBroadcast && queued >= fsp::kOutputHighWater)
        return false;
    if (queued + fsp::kHeaderSize + payload.size() > fsp::kMaxClientOutput) {
        dropClient(server, client, "output buffer past 1 MiB");
        return false;
    }
    if (client.outStart > 0 && client.outStart >= client.out.size() / 2) {
        client.out.erase(client.out.begin(),
                         client.out.begin() + static_cast<ptrdiff_t>(client.outStart));
        client.outStart = 0;
    }
    if (!client.flushQueued) {
        client.flushQueued = true;
        server.toFlush.push_back(&client);
    }
    return fsp::encodeFrame(kind, code, requestId, payload, client.out, fsp::kMaxResponseFrame);
}

void reply(Server &server, Client &client, const fsp::Frame &request, const fsp::Bytes &payload)
{
    queueFrame(server, client, request.kind | fsp::kResponseBit, fsp::kOk, request.requestId,
               payload);
}

void refuse(Server &server, Client &client, const fsp::Frame &request, uint8_t code,
            const char *detail)
{
    logLine("refused %s from %s: %s%s%s", requestName(request.kind),
            describe(server, client).c_str(), codeText(code), detail ? ": " : "",
            detail ? detail : "");
    queueFrame(server, client, request.kind | fsp::kResponseBit, code, request.requestId, {});
}

namespace {

// What epoll reports for a client: its requests unless they wait (paused
// behind its output, or its side closed), and room to write while output
// is pending.
void watchClient(Server &server, Client &client, bool writes)
{
    if (client.gone)
        return;
    bool reads = !client.inputPaused && !client.inputEnded && !client.loginWaiting;
    epoll_event event{};
    event.events = (reads ? EPOLLIN : 0u) | (writes ? EPOLLOUT : 0u);
    event.data.ptr = &client;
    ::epoll_ctl(server.epollFd, EPOLL_CTL_MOD, client.fd.get(), &event);
    client.writeWatched = writes;
}

void releaseDrained(Client &client)
{
    client.out.clear();
    client.outStart = 0;
    if (client.out.capacity() > kKeptBufferBytes)
        fsp::Bytes().swap(client.out);
    if (fsp::decoderPending(client.decoder) == 0 &&
        client.decoder.buffer.capacity() > kKeptBufferBytes) {
        fsp::Bytes().swap(client.decoder.buffer);
        client.decoder.start = 0;
    }
}

// Sends what the socket takes now; the rest waits for it to be writable.
// A client whose output falls below the high-water mark has its waiting
// requests taken again; one that has half-closed is closed once drained.
void flushClient(Server &server, Client &client)
{
    while (!client.gone && client.outStart < client.out.size()) {
        ssize_t sent = ::send(client.fd.get(), client.out.data() + client.outStart,
                              client.out.size() - client.outStart, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (sent > 0) {
            client.outStart += static_cast<size_t>(sent);
        } else if (sent < 0 && errno == EINTR) {
            continue;
        } else if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            dropClient(server, client, nullptr);  // the station went away
            return;
        }
    }
    if (client.gone)
        return;
    size_t queued = client.out.size() - client.outStart;
    if (queued == 0) {
        releaseDrained(client);
        if (client.inputEnded) {
            dropClient(server, client, nullptr);  // answered: now closed
            return;
        }
    }
    if (client.inputPaused && queued < fsp::kOutputHighWater && !client.resumeQueued) {
        client.resumeQueued = true;
        server.toResume.push_back(&client);
    }
    bool writes = queued > 0;
    if (writes != client.writeWatched)
        watchClient(server, client, writes);
}

// The end of a client's stream: it is logged out at once, but what it
// asked before is still answered before the socket closes.
void endInput(Server &server, Client &client)
{
    // Through SSH, the end of the stream is the link gone: the station's
    // place is held for its return (see dropClient), nobody is left to read.
    if (client.throughRelay) {
        dropClient(server, client, nullptr);
        return;
    }
    logout(server, client, kClosedWithoutLogout);
    if (client.out.size() == client.outStart) {
        dropClient(server, client, nullptr);
        return;
    }
    client.inputEnded = true;
    client.closeBy = SteadyClock::now() + kHalfClosedLinger;
    server.sweepDue = true;
    watchClient(server, client, true);
}

void serveInput(Server &server, Client &client)
{
    uint8_t chunk[16384];
    size_t budget = kReadBudget;
    if (!takeRequests(server, client))
        return;
    bool drained = false;
    while (!client.gone && !client.inputPaused && !client.inputEnded && !client.loginWaiting &&
           budget > 0 && !drained) {
        const size_t asked = std::min(sizeof chunk, budget);
        ssize_t got = ::recv(client.fd.get(), chunk, asked, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got == 0) {
            endInput(server, client);
            return;
        }
        if (got < 0) {
            dropClient(server, client, nullptr);  // the connection failed
            return;
        }
        // Less than asked: the socket held no more just now. Whatever comes
        // after makes epoll (level-triggered) report it again, so no read
        // is spent on finding it empty.
        drained = static_cast<size_t>(got) < asked;
        budget -= static_cast<size_t>(got);
        fsp::decoderFeed(client.decoder, std::span<const uint8_t>(chunk, static_cast<size_t>(got)));
        if (!takeRequests(server, client))
            return;
    }
}

// Lets the clients whose output has gone below the high-water mark take
// their waiting requests, and sends what that gives them. A few rounds at
// most in one pass; the rest come next pass.
void resumeClients(Server &server)
{
    for (int round = 0; round < 4 && !server.toResume.empty(); ++round) {
        std::vector<Client *> resuming;
        resuming.swap(server.toResume);
        for (Client *client : resuming) {
            client->resumeQueued = false;
            if (client->gone || !client->inputPaused)
                continue;
            client->inputPaused = false;
            if (takeRequests(server, *client) && !client->inputPaused && !client->inputEnded)
                watchClient(server, *client, client->out.size() > client->outStart);
        }
        std::vector<Client *> flushing;
        flushing.swap(server.toFlush);
        for (Client *client : flushing) {
            client->flushQueued = false;
            flushClient(server, *client);
        }
    }
    // Whatever is left waits for the next pass; gone clients are not kept,
    // since their records go at the end of this one.
    std::erase_if(server.toResume, [](Client *client) {
        if (client->gone)
            client->resumeQueued = false;
        return client->gone;
    });
}

void removeGoneClients(Server &server)
{
    if (server.goneCount == 0)
        return;
    server.goneCount = 0;
    server.clients.erase(std::remove_if(server.clients.begin(), server.clients.end(),
                                        [](const std::unique_ptr<Client> &c) { return c->gone; }),
                         server.clients.end());
}

// What one pass's events ask of the loop besides the stations' own work.
struct PassEvents {
    bool stop = false;       // a signal to end
    bool acceptNow = false;  // stations wait on the listening socket
};

// Serves the stations whose descriptors are ready and the directory's news;
// a signal and the listening socket are left to the loop.
PassEvents takeEvents(Server &server, const epoll_event *events, int count, int signalFd)
{
    PassEvents pass;
    for (int i = 0; i < count; ++i) {
        void *tag = events[i].data.ptr;
        if (tag == &server.signalTag) {
            signalfd_siginfo info;
            if (::read(signalFd, &info, sizeof info) > 0) {
                logLine("signal %u: ending", info.ssi_signo);
                pass.stop = true;
                return pass;
            }
        } else if (tag == &server.listenTag) {
            pass.acceptNow = true;
        } else if (tag == &server.directoryTag) {
            takeDirectoryNews(server);
        } else {
            // Records of stations dropped earlier in this pass live on
            // until its end, marked gone.
            Client &client = *static_cast<Client *>(tag);
            if (client.gone)
                continue;
            // Hung up while its login waits: nobody is left to answer,
            // and the hang-up would be reported on every pass.
            if (client.loginWaiting && (events[i].events & (EPOLLHUP | EPOLLERR))) {
                dropClient(server, client, nullptr);
                continue;
            }
            if ((events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !client.inputEnded &&
                !client.inputPaused)
                serveInput(server, client);
            else if (events[i].events & (EPOLLHUP | EPOLLERR))
                flushClient(server, client);  // finds the station gone
            if ((events[i].events & EPOLLOUT) && !client.gone)
                flushClient(server, client);
        }
    }
    return pass;
}

// The end of a pass: away stations whose time is up, the flushes queued,
// the stations paused for want of room, the sweep, the records of stations
// gone. Returns the milliseconds until the next away station's time is up
// (-1: none); idleSince is set when the last station has gone.
int finishPass(Server &server, std::chrono::steady_clock::time_point &idleSince)
{
    using Clock = std::chrono::steady_clock;
    // Watchers of a station whose link never came back are told in this
    // pass's flush.
    int awayTimeout = expireAwayStations(server);
    std::vector<Client *> flushing;
    flushing.swap(server.toFlush);
    for (Client *client : flushing) {
        client->flushQueued = false;
        flushClient(server, *client);
    }
    resumeClients(server);
    if (server.sweepDue && Clock::now() >= server.nextSweep)
        sweepClients(server, Clock::now());
    bool hadClients = !server.clients.empty();
    removeGoneClients(server);
    if (hadClients && server.clients.empty())
        idleSince = Clock::now();
    return awayTimeout;
}

}  // namespace

bool takeRequests(Server &server, Client &client)
{
    fsp::Frame &frame = server.scratchFrame;  // its payload buffer kept from pass to pass
    while (!client.gone) {
        if (client.loginWaiting) {
            // What comes after the login waits for its answer, in the
            // decoder and the socket.
            watchClient(server, client, client.out.size() > client.outStart);
            return true;
        }
        if (client.out.size() - client.outStart >= fsp::kOutputHighWater) {
            // The rest wait, in the decoder and the socket, until the
            // station has read: it gets every answer, at its own pace.
            if (!client.inputPaused) {
                client.inputPaused = true;
                watchClient(server, client, true);
            }
            return true;
        }
        fsp::DecodeStatus status = fsp::decoderNext(client.decoder, frame);
        if (status == fsp::DecodeStatus::kNeedMore)
            return true;
        if (status == fsp::DecodeStatus::kError) {
            std::string why =
                std::string("bad frame: ") + fsp::decodeErrorText(client.decoder.error);
            dropClient(server, client, why.c_str());
            return false;
        }
        if (!handleFrame(server, client, frame)) {
            char why[96];
            std::snprintf(why, sizeof why, "malformed frame (kind 0x%02x, %zu payload bytes)",
                          frame.kind, frame.payload.size());
            dropClient(server, client, why);
            return false;
        }
    }
    return false;
}

void resumeAfterLogin(Server &server, Client &client)
{
    if (client.gone || client.inputPaused || client.inputEnded)
        return;
    if (takeRequests(server, client) && !client.inputPaused && !client.inputEnded)
        watchClient(server, client, client.out.size() > client.outStart);
}

void sweepClients(Server &server, SteadyClock::time_point now)
{
    bool due = false;
    auto loginTime = std::chrono::seconds(server.options.loginTimeoutSeconds);
    for (const auto &client : server.clients) {
        if (client->gone)
            continue;
        if (client->inputEnded) {
            if (now >= client->closeBy)
                dropClient(server, *client, "closed its side and read no answer for 5 s");
            else
                due = true;
        } else if (client->connection == 0) {
            if (client->loginWaiting && now >= client->loginWaitUntil)
                finishWaitingLogin(server, *client);
            if (client->connection != 0 || client->gone)
                continue;
            if (now - client->acceptedAt >= loginTime) {
                char why[64];
                std::snprintf(why, sizeof why, "no login within the login time (%d s)",
                              server.options.loginTimeoutSeconds);
                dropClient(server, *client, why);
            } else {
                due = true;
            }
        }
    }
    for (auto it = server.reservedAddresses.begin(); it != server.reservedAddresses.end();) {
        auto next = std::next(it);
        if (it->second.until <= now)
            releaseReservation(server, it);
        it = next;
    }
    server.sweepDue = due || !server.reservedAddresses.empty();
    server.nextSweep = now + std::chrono::milliseconds(250);
}

bool watchDescriptor(Server &server, int fd, void *tag)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = tag;
    return ::epoll_ctl(server.epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

namespace {

// A pass's wait: until the soonest of the deadlines it has (none: until
// something comes), as an epoll timeout.
class PassTimeout {
public:
    void until(SteadyClock::time_point due)
    {
        if (!m_bAny || due < m_due)
            m_due = due;
        m_bAny = true;
    }
    int milliseconds() const
    {
        if (!m_bAny)
            return -1;
        auto left =
            std::chrono::ceil<std::chrono::milliseconds>(m_due - SteadyClock::now()).count();
        return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
    }

private:
    bool m_bAny = false;
    SteadyClock::time_point m_due{};
};

}  // namespace

int serveUntilStopped(Server &server, int listenFd, int signalFd)
{
    using Clock = std::chrono::steady_clock;
    if (!watchDescriptor(server, signalFd, &server.signalTag) ||
        !watchDescriptor(server, listenFd, &server.listenTag) ||
        !watchDescriptor(server, server.directory.wakeFd(), &server.directoryTag)) {
        logLine("epoll: %s", std::strerror(errno));
        return 1;
    }
    Clock::time_point idleSince = Clock::now();
    Clock::time_point listenAgainAt{};
    bool listening = true;
    epoll_event events[256];
    int awayTimeout = -1;  // until the next away station's time is up
    for (;;) {
        PassTimeout wait;
        if (!listening) {
            if (Clock::now() >= listenAgainAt) {
                listening = watchDescriptor(server, listenFd, &server.listenTag);
                wait.until(Clock::now());
            } else {
                wait.until(listenAgainAt);
            }
        }
        if (server.options.idleExitSeconds >= 0 && server.clients.empty()) {
            Clock::time_point due =
                idleSince + std::chrono::seconds(server.options.idleExitSeconds);
            if (Clock::now() >= due) {
                logLine("no stations for %d s: ending", server.options.idleExitSeconds);
                return 0;
            }
            wait.until(due + std::chrono::milliseconds(1));
        }
        if (!server.toResume.empty())
            wait.until(Clock::now());
        else if (server.sweepDue)
            wait.until(server.nextSweep);
        if (awayTimeout >= 0)
            wait.until(Clock::now() + std::chrono::milliseconds(awayTimeout));
        int timeout = wait.milliseconds();
        int count = ::epoll_wait(server.epollFd, events, 256, timeout);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            logLine("epoll_wait: %s", std::strerror(errno));
            return 1;
        }
        PassEvents pass = takeEvents(server, events, count, signalFd);
        if (pass.stop)
            return 0;
        if (pass.acceptNow && !acceptStations(server, listenFd)) {
            ::epoll_ctl(server.epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
            listening = false;
            listenAgainAt = Clock::now() + std::chrono::milliseconds(250);
        }
        awayTimeout = finishPass(server, idleSince);
    }
}
