// Where the server's log lines go, without ever holding up serving: a line
// is put on a bounded queue in memory and a writer thread of its own writes
// it out, so a stalled journal, a pipe nobody reads or a slow disk costs
// lines (counted, and the count logged once the reader catches up), never
// an answer to a station. Lines that repeat but for their numbers are shown
// a few times per window and then counted, not written.
#ifndef FILESERVER_LOGSINK_H
#define FILESERVER_LOGSINK_H

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// ---------------------------------------------------------------------------
// Repeats: a pure record of what has been shown, driven by the caller's clock.

struct RepeatLimiter {
    using Clock = std::chrono::steady_clock;
    struct Entry {
        Clock::time_point windowStart;
        int shown = 0;
        long suppressed = 0;
        std::string sample;  // the first line not shown in this window
    };
    Clock::duration window = std::chrono::seconds(10);
    int burst = 20;            // lines of one kind shown per window
    size_t maxEntries = 4096;  // kinds remembered; the oldest idle ones go first
    std::unordered_map<std::string, Entry> entries;  // by repeatKey
};

// Two lines are repeats of one another when they differ only in their
// numbers: "cannot accept a station" every 250 ms, or one account's
// connections refused one after the other.
std::string repeatKey(std::string_view line);

// True when the line is to be written. Appends to summaries, first, the
// count of the lines of its kind held back in a window that has ended.
bool limiterAdmit(RepeatLimiter &limiter, std::string_view line,
                  RepeatLimiter::Clock::time_point now, std::vector<std::string> &summaries);

// The counts of every window that has ended by now with lines held back.
void limiterExpire(RepeatLimiter &limiter, RepeatLimiter::Clock::time_point now,
                   std::vector<std::string> &summaries);

// When the next window with lines held back ends; max() when none.
RepeatLimiter::Clock::time_point limiterNextExpiry(const RepeatLimiter &limiter);

// ---------------------------------------------------------------------------
// The sink: process-wide, as standard error is. Safe to use from any thread.

constexpr size_t kLogQueueBytes = 256 * 1024;  // lines waiting for the writer
constexpr size_t kLogFileCap = 256 * 1024;     // a log file beyond this is rotated

// To a descriptor (standard error, the journal under systemd), lines as
// given. The default until one of these is called.
void logSinkToStream(int fd);

// To a file of this account: lines stamped with the local time, the file
// renamed to PATH.1 (replacing the one before) once it would pass cap
// bytes, so at most twice cap stays on disk. False, with the cause in
// error, when the file cannot be opened; the sink is then unchanged.
bool logSinkToFile(const std::string &path, size_t cap, std::string &error);

// Queues one line (no newline). Never waits on the writer: when the queue is
// full the line is dropped and counted. To a regular file, with nothing
// queued, the line is written at once.
void logSinkPut(std::string_view line);

// Lets the writer empty the queue, waiting at most wait; true when it has.
bool logSinkDrain(std::chrono::milliseconds wait);

#endif
