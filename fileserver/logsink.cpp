// The log's queue, its writer thread and the repeat limiter.
#include "fileserver/logsink.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>

// ---------------------------------------------------------------------------
// Repeats

namespace {

std::string heldBackText(const RepeatLimiter &limiter, const RepeatLimiter::Entry &entry)
{
    long seconds =
        static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(limiter.window).count());
    char head[64];
    std::snprintf(head, sizeof head, "%ld more line%s like \"", entry.suppressed,
                  entry.suppressed == 1 ? "" : "s");
    std::string text = head;
    text += entry.sample;
    std::snprintf(head, sizeof head, "\" in %ld s", seconds);
    text += head;
    return text;
}

// Idle kinds are forgotten first: those whose window has ended with nothing
// held back. If every kind is busy the table is cleared, counts and all,
// rather than grow without bound.
void forgetIdle(RepeatLimiter &limiter, RepeatLimiter::Clock::time_point now,
                std::vector<std::string> &summaries)
{
    limiterExpire(limiter, now, summaries);
    for (auto it = limiter.entries.begin(); it != limiter.entries.end();) {
        if (now - it->second.windowStart >= limiter.window && it->second.suppressed == 0)
            it = limiter.entries.erase(it);
        else
            ++it;
    }
    if (limiter.entries.size() >= limiter.maxEntries) {
        for (auto &[key, entry] : limiter.entries)
            if (entry.suppressed > 0)
                summaries.push_back(heldBackText(limiter, entry));
        limiter.entries.clear();
    }
}

}  // namespace

namespace {

bool isWordChar(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

// A number is a run of digits that starts a word: "pid 412", "1001:",
// "127.0.0.1". Digits inside a word stay, so "x1" and "x22", or the kinds
// 0x07 and 0x03, are told apart.
std::string repeatKey(std::string_view line)
{
    std::string key;
    key.reserve(line.size());
    bool inNumber = false;
    char before = ' ';
    for (char c : line) {
        bool digit = c >= '0' && c <= '9';
        if (digit && (inNumber || !isWordChar(before))) {
            if (!inNumber)
                key += '#';
            inNumber = true;
        } else {
            key += c;
            inNumber = false;
        }
        before = c;
    }
    return key;
}

bool limiterAdmit(RepeatLimiter &limiter, std::string_view line,
                  RepeatLimiter::Clock::time_point now, std::vector<std::string> &summaries)
{
    std::string key = repeatKey(line);
    auto it = limiter.entries.find(key);
    if (it == limiter.entries.end()) {
        if (limiter.entries.size() >= limiter.maxEntries)
            forgetIdle(limiter, now, summaries);
        it = limiter.entries.emplace(std::move(key), RepeatLimiter::Entry{}).first;
        it->second.windowStart = now;
    }
    RepeatLimiter::Entry &entry = it->second;
    if (now - entry.windowStart >= limiter.window) {
        // As when the window is closed by the clock: a flood still going is
        // counted on, a kind quiet for the window shown again.
        bool flooding = entry.suppressed > 0;
        if (flooding)
            summaries.push_back(heldBackText(limiter, entry));
        entry = RepeatLimiter::Entry{};
        entry.windowStart = now;
        entry.shown = flooding ? limiter.burst : 0;
    }
    if (entry.shown < limiter.burst) {
        ++entry.shown;
        return true;
    }
    if (entry.suppressed++ == 0)
        entry.sample = std::string(line);
    return false;
}

void limiterExpire(RepeatLimiter &limiter, RepeatLimiter::Clock::time_point now,
                   std::vector<std::string> &summaries)
{
    for (auto &[key, entry] : limiter.entries) {
        if (entry.suppressed > 0 && now - entry.windowStart >= limiter.window) {
            summaries.push_back(heldBackText(limiter, entry));
            // The window goes on from here: a flood still going is counted
            // again, and its next lines are not shown as if it were new.
            entry.suppressed = 0;
            entry.sample.clear();
            entry.windowStart = now;
            entry.shown = limiter.burst;
        }
    }
}

RepeatLimiter::Clock::time_point limiterNextExpiry(const RepeatLimiter &limiter)
{
    auto next = RepeatLimiter::Clock::time_point::max();
    for (const auto &[key, entry] : limiter.entries)
        if (entry.suppressed > 0 && entry.windowStart + limiter.window < next)
            next = entry.windowStart + limiter.window;
    return next;
}

// ---------------------------------------------------------------------------
// The sink

namespace {

// Where lines are written. The writer thread alone uses the active one; a
// change is handed over as pending and taken up between two batches, so
// every line queued before the change goes where it was meant to.
struct Destination {
    int fd = 2;
    bool owned = false;  // a file the sink opened, closed when replaced
    int regular = -1;    // 1: a regular file, which has no reader to wait for; -1: not known
    bool stamped = false;
    std::string path;  // of the file, for rotation
    size_t cap = 0;
    size_t fileSize = 0;
};

struct LogSink {
    std::mutex mutex;
    std::condition_variable wake;  // the writer: lines, or a window to close
    std::condition_variable idle;  // drainers: the writer has written all
    std::deque<std::string> queue;
    size_t queuedBytes = 0;
    long dropped = 0;
    bool writing = false;  // the writer holds lines taken off the queue
    bool started = false;
    RepeatLimiter limiter;
    bool hasPending = false;
    Destination pending;
    size_t pendingAt = 0;  // the lines queued before the change
    Destination active;    // the writer's own once started
};

LogSink &sink()
{
    // Never destroyed: the writer may still be blocked on a reader when the
    // process ends.
    static LogSink *theSink = new LogSink;
    return *theSink;
}

std::string stampedLine(const std::string &line)
{
    char stamp[32];
    std::time_t now = std::time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S ", &local);
    return stamp + line;
}

// Blocking: the writer thread alone waits here.
void writeAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        ssize_t written = ::write(fd, data, size);
        if (written > 0) {
            data += written;
            size -= static_cast<size_t>(written);
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            pollfd ready{fd, POLLOUT, 0};
            ::poll(&ready, 1, -1);
        } else {
            return;  // the reader has gone: nothing to do but lose the line
        }
    }
}

int openLogFile(const std::string &path, int flags)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | flags,
                  0600);
}

void rotate(Destination &d)
{
    std::string old = d.path + ".1";
    ::rename(d.path.c_str(), old.c_str());
    int fd = openLogFile(d.path, O_TRUNC);
    if (fd >= 0) {
        ::close(d.fd);
        d.fd = fd;
    }
    d.fileSize = 0;
}

void writeLine(Destination &d, std::string line)
{
    if (d.stamped)
        line = stampedLine(line);
    line += '\n';
    if (!d.path.empty() && d.fileSize > 0 && d.fileSize + line.size() > d.cap)
        rotate(d);
    writeAll(d.fd, line.data(), line.size());
    d.fileSize += line.size();
}

void replace(Destination &active, Destination next)
{
    if (active.owned && active.fd >= 0 && active.fd != next.fd)
        ::close(active.fd);
    active = std::move(next);
}

// A regular file takes a line at once (there is no reader to keep up with),
// so lines for it are written where they are logged, in order, when nothing
// is queued before them. Pipes, sockets and terminals always go through the
// queue.
bool writesAtOnce(LogSink &s)
{
    if (!s.queue.empty() || s.writing || s.hasPending)
        return false;
    if (s.active.regular < 0) {
        struct stat st;
        s.active.regular = ::fstat(s.active.fd, &st) == 0 && S_ISREG(st.st_mode) ? 1 : 0;
    }
    return s.active.regular == 1;
}

void enqueue(LogSink &s, std::string line)
{
    s.queuedBytes += line.size();
    s.queue.push_back(std::move(line));
}

void *writerMain(void *)
{
    LogSink &s = sink();
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        auto until = limiterNextExpiry(s.limiter);
        if (s.queue.empty() && !s.hasPending) {
            if (until == RepeatLimiter::Clock::time_point::max())
                s.wake.wait(lock);
            else
                s.wake.wait_until(lock, until);
        }
        std::vector<std::string> summaries;
        limiterExpire(s.limiter, RepeatLimiter::Clock::now(), summaries);
        for (std::string &summary : summaries)
            enqueue(s, "quillor-server: " + summary);
        std::deque<std::string> batch;
        batch.swap(s.queue);
        s.queuedBytes = 0;
        bool switching = s.hasPending;
        size_t switchAt = switching ? s.pendingAt : batch.size();
        Destination next = std::move(s.pending);
        s.pending = Destination{};
        s.hasPending = false;
        s.writing = true;
        lock.unlock();
        for (size_t i = 0; i < batch.size(); ++i) {
            if (switching && i == switchAt) {
                replace(s.active, std::move(next));
                switching = false;
            }
            writeLine(s.active, std::move(batch[i]));
        }
        if (switching)
            replace(s.active, std::move(next));
        lock.lock();
        s.writing = false;
        if (s.dropped > 0) {
            // The lines were lost after the batch just written and before
            // those queued since.
            char notice[96];
            std::snprintf(notice, sizeof notice,
                          "quillor-server: %ld log lines lost: the log was read too slowly",
                          s.dropped);
            s.dropped = 0;
            s.queuedBytes += std::strlen(notice);
            s.queue.emplace_front(notice);
            if (s.hasPending)
                ++s.pendingAt;
        }
        if (s.queue.empty() && !s.hasPending)
            s.idle.notify_all();
    }
}

// The writer takes no signal: a process-directed SIGTERM must reach the
// run's signalfd, never end the process on a thread that does not block it.
// It is a plain function on a thread of its own, not a std::thread, whose
// state object is reached through a vtable on the new thread's first step:
// that thread may first run only once the server has used every descriptor,
// and the sanitizers' check of a vtable needs a pipe. Nothing the writer
// touches is ever destroyed, so it may go on until the process ends. A
// thread that cannot be had now is tried again at the next line; the lines
// wait in the queue meanwhile.
void startWriter(LogSink &s)
{
    if (s.started)
        return;
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    pthread_attr_t attributes;
    pthread_t thread;
    if (pthread_attr_init(&attributes) == 0) {
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        s.started = pthread_create(&thread, &attributes, writerMain, nullptr) == 0;
        pthread_attr_destroy(&attributes);
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

void setDestination(Destination next)
{
    LogSink &s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.started) {
        replace(s.active, std::move(next));
        return;
    }
    if (s.hasPending && s.pending.owned && s.pending.fd >= 0)
        ::close(s.pending.fd);
    s.pending = std::move(next);
    s.pendingAt = s.queue.size();
    s.hasPending = true;
    s.wake.notify_one();
}

}  // namespace

void logSinkToStream(int fd)
{
    Destination next;
    next.fd = fd;
    setDestination(std::move(next));
}

bool logSinkToFile(const std::string &path, size_t cap, std::string &error)
{
    int fd = openLogFile(path, 0);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        error = "cannot open the log " + path + ": " +
                (fd < 0 ? std::strerror(errno) : "not a regular file");
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    Destination next;
    next.fd = fd;
    next.owned = true;
    next.stamped = true;
    next.path = path;
    next.cap = cap;
    next.fileSize = static_cast<size_t>(st.st_size);
    setDestination(std::move(next));
    return true;
}

void logSinkPut(std::string_view line)
{
    LogSink &s = sink();
    std::lock_guard<std::mutex> lock(s.mutex);
    startWriter(s);
    std::vector<std::string> summaries;
    constexpr std::string_view kPrefix = "quillor-server: ";
    std::string_view text = line.starts_with(kPrefix) ? line.substr(kPrefix.size()) : line;
    bool admitted = limiterAdmit(s.limiter, text, RepeatLimiter::Clock::now(), summaries);
    if (writesAtOnce(s)) {
        for (std::string &summary : summaries)
            writeLine(s.active, std::string(kPrefix) + summary);
        if (admitted)
            writeLine(s.active, std::string(line));
        return;
    }
    for (std::string &summary : summaries)
        enqueue(s, std::string(kPrefix) + summary);
    if (admitted) {
        if (s.queuedBytes + line.size() > kLogQueueBytes)
            ++s.dropped;
        else
            enqueue(s, std::string(line));
    }
    s.wake.notify_one();
}

bool logSinkDrain(std::chrono::milliseconds wait)
{
    LogSink &s = sink();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.started) {
        if (s.queue.empty())
            return true;
        startWriter(s);
        if (!s.started)
            return false;
    }
    s.wake.notify_one();
    return s.idle.wait_for(lock, wait,
                           [&] { return s.queue.empty() && !s.writing && !s.hasPending; });
}
