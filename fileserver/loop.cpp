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
#include <cstdio>
#include <cstring>

#include "fileserver/state.h"

bool queueFrame(Server &server, Client &client, uint8_t kind, uint8_t code, uint32_t requestId,
                std::span<const uint8_t> payload)
{
    if (client.gone)
        return false;
    size_t queued = client.out.size() - client.outStart;
    if (queued + fsp::kHeaderSize + payload.size() > fsp::kMaxClientOutput) {
        dropClient(server, client, "output buffer full (station not reading)");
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

void watchWrites(Server &server, Client &client, bool watch)
{
    if (client.gone || client.writeWatched == watch)
        return;
    epoll_event event{};
    event.events = watch ? EPOLLIN | EPOLLOUT : EPOLLIN;
    event.data.ptr = &client;
    ::epoll_ctl(server.epollFd, EPOLL_CTL_MOD, client.fd.get(), &event);
    client.writeWatched = watch;
}

// Sends what the socket takes now; the rest waits for it to be writable.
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
            watchWrites(server, client, true);
            return;
        } else {
            dropClient(server, client, nullptr);  // the station went away
            return;
        }
    }
    client.out.clear();
    client.outStart = 0;
    watchWrites(server, client, false);
}

void serveInput(Server &server, Client &client)
{
    uint8_t chunk[16384];
    size_t budget = kReadBudget;
    fsp::Frame &frame = server.scratchFrame;
    bool drained = false;
    while (!client.gone && budget > 0 && !drained) {
        const size_t asked = std::min(sizeof chunk, budget);
        ssize_t got = ::recv(client.fd.get(), chunk, asked, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (got <= 0) {
            dropClient(server, client, nullptr);  // closed: logged out at once
            return;
        }
        // Less than asked: the socket held no more just now. Whatever comes
        // after makes epoll (level-triggered) report it again, so no read
        // is spent on finding it empty.
        drained = static_cast<size_t>(got) < asked;
        budget -= static_cast<size_t>(got);
        fsp::decoderFeed(client.decoder, std::span<const uint8_t>(chunk, static_cast<size_t>(got)));
        for (;;) {
            fsp::DecodeStatus status = fsp::decoderNext(client.decoder, frame);
            if (status == fsp::DecodeStatus::kNeedMore)
                break;
            if (status == fsp::DecodeStatus::kError) {
                std::string why = std::string("bad frame: ") +
                                  fsp::decodeErrorText(client.decoder.error);
                dropClient(server, client, why.c_str());
                return;
            }
            if (!handleFrame(server, client, frame)) {
                char why[96];
                std::snprintf(why, sizeof why, "malformed frame (kind 0x%02x, %zu payload bytes)",
                              frame.kind, frame.payload.size());
                dropClient(server, client, why);
                return;
            }
            if (client.gone)
                return;
        }
    }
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

}  // namespace

bool watchDescriptor(Server &server, int fd, void *tag)
{
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = tag;
    return ::epoll_ctl(server.epollFd, EPOLL_CTL_ADD, fd, &event) == 0;
}

int serveUntilStopped(Server &server, int listenFd, int signalFd)
{
    using Clock = std::chrono::steady_clock;
    UniqueFd epollFd(::epoll_create1(EPOLL_CLOEXEC));
    server.epollFd = epollFd.get();
    if (!epollFd.valid() || !watchDescriptor(server, signalFd, &server.signalTag) ||
        !watchDescriptor(server, listenFd, &server.listenTag)) {
        logLine("epoll: %s", std::strerror(errno));
        return 1;
    }
    Clock::time_point idleSince = Clock::now();
    Clock::time_point listenAgainAt{};
    bool listening = true;
    epoll_event events[256];
    int awayTimeout = -1;  // until the next away station's time is up
    for (;;) {
        int timeout = -1;
        if (!listening) {
            long ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          listenAgainAt - Clock::now()).count();
            if (ms <= 0) {
                listening = watchDescriptor(server, listenFd, &server.listenTag);
                ms = 0;
            }
            timeout = static_cast<int>(ms);
        }
        if (server.options.idleExitSeconds >= 0 && server.clients.empty()) {
            auto left =
                idleSince + std::chrono::seconds(server.options.idleExitSeconds) - Clock::now();
            long ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
            if (ms <= 0) {
                logLine("no stations for %d s: ending", server.options.idleExitSeconds);
                return 0;
            }
            int idleTimeout = static_cast<int>(std::min(ms + 1, 1000000L));
            timeout = timeout < 0 ? idleTimeout : std::min(timeout, idleTimeout);
        }
        if (awayTimeout >= 0)
            timeout = timeout < 0 ? awayTimeout : std::min(timeout, awayTimeout);
        int count = ::epoll_wait(server.epollFd, events, 256, timeout);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            logLine("epoll_wait: %s", std::strerror(errno));
            return 1;
        }
        bool acceptNow = false;
        for (int i = 0; i < count; ++i) {
            void *tag = events[i].data.ptr;
            if (tag == &server.signalTag) {
                signalfd_siginfo info;
                if (::read(signalFd, &info, sizeof info) > 0) {
                    logLine("signal %u: ending", info.ssi_signo);
                    return 0;
                }
            } else if (tag == &server.listenTag) {
                acceptNow = true;
            } else {
                // Records of stations dropped earlier in this pass live on
                // until its end, marked gone.
                Client &client = *static_cast<Client *>(tag);
                if (client.gone)
                    continue;
                if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR))
                    serveInput(server, client);
                if ((events[i].events & EPOLLOUT) && !client.gone)
                    flushClient(server, client);
            }
        }
        if (acceptNow && !acceptStations(server, listenFd)) {
            ::epoll_ctl(server.epollFd, EPOLL_CTL_DEL, listenFd, nullptr);
            listening = false;
            listenAgainAt = Clock::now() + std::chrono::milliseconds(250);
        }
        // Watchers of a station whose link never came back are told in
        // this pass's flush.
        awayTimeout = expireAwayStations(server);
        for (Client *client : server.toFlush) {
            client->flushQueued = false;
            flushClient(server, *client);
        }
        server.toFlush.clear();
        bool hadClients = !server.clients.empty();
        removeGoneClients(server);
        if (hadClients && server.clients.empty())
            idleSince = Clock::now();
    }
}
