// A small program on the real terminal back end, for the end-to-end tests
// and the idle-wait benchmark. It draws a box of code page 437 line
// characters with "READY" in it, then:
//
//   pc_keys_probe keys LOG        writes each key to LOG as hex bytes, one
//                                 key a line, until 'q'
//   pc_keys_probe message TEXT    shows TEXT over the bottom row, then
//                                 behaves as "keys /dev/null"
//   pc_keys_probe idle SECONDS clock|noclock LOG
//                                 waits for keys for SECONDS (reading the
//                                 clock on every pass, or never) and writes
//                                 the CPU time and context switches to LOG
//   pc_keys_probe fatal TEXT      after one key, prints TEXT at the top-left
//                                 corner and ends with exit(1), the display
//                                 still up
//   pc_keys_probe wake            as "keys /dev/null", and 'w' sends the
//                                 probe a SIGWINCH just before it waits
//                                 again; 'b' shows BUSY and keeps the probe
//                                 busy for a second away from the wait
//
// Before it ends it puts the start-up screen back, as the library's
// clean-up does, and prints "probe done".
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "pc/pc.h"

namespace {

tagVideoData *Bios() { return reinterpret_cast<tagVideoData *>(PCFarAddress(0x0040, 0x0049)); }

uint8_t *Page()
{
    return PCFarAddress(Bios()->uMode == 7 ? 0xB000 : 0xB800, Bios()->wBufferOffset);
}

int Columns() { return Bios()->wNumColumns; }
int Rows() { return Bios()->uNumRows + 1; }

void Put(int x, int y, uint8_t uChar, uint8_t uAttr)
{
    uint8_t *p = Page() + 2 * (y * Columns() + x);
    p[0] = uChar;
    p[1] = uAttr;
}

void PutText(int x, int y, const char *psz, uint8_t uAttr)
{
    for (; *psz != '\0'; ++psz, ++x)
        Put(x, y, static_cast<uint8_t>(*psz), uAttr);
}

void DrawBox()
{
    const uint8_t uAttr = 0x1F;
    for (int y = 1; y <= 5; ++y)
        for (int x = 2; x <= 30; ++x)
            Put(x, y, ' ', uAttr);
    for (int x = 3; x < 30; ++x) {
        Put(x, 1, 0xC4, uAttr);
        Put(x, 5, 0xCD, uAttr);
    }
    for (int y = 2; y < 5; ++y) {
        Put(2, y, 0xB3, uAttr);
        Put(30, y, 0xBA, uAttr);
    }
    Put(2, 1, 0xDA, uAttr);
    Put(30, 1, 0xBF, uAttr);
    Put(2, 5, 0xC0, uAttr);
    Put(30, 5, 0xD9, uAttr);
    PutText(4, 2, "READY", 0x1E);
    // Shade, triangles, arrows, and bytes that must never reach the
    // terminal raw.
    const uint8_t glyphs[] = {0xB0, 0xB1, 0xB2, 0x1E, 0x1F, 0x18, 0x19,
                              0x1A, 0x1B, 0x82, 0xE1, 0x1B, 0x07, 0x00};
    for (std::size_t i = 0; i < sizeof glyphs; ++i)
        Put(4 + static_cast<int>(i), 3, glyphs[i], 0x1E);
    PCInt10SetCursor(0, 4, 4);
}

struct StartScreen {
    std::vector<uint8_t> cells;
    tagCursor cursor;
};

StartScreen SaveStart()
{
    StartScreen s;
    s.cells.assign(Page(), Page() + 2 * Columns() * Rows());
    s.cursor = Bios()->CursorPos[Bios()->uActivePage & 7];
    return s;
}

void RestoreStart(const StartScreen &s)
{
    std::memcpy(Page(), s.cells.data(), s.cells.size());
    PCInt10SetCursor(Bios()->uActivePage, s.cursor.uY, s.cursor.uX);
}

// A second of work that never waits: a signal that comes meanwhile must be
// taken by the wait that follows.
void StayBusy()
{
    PutText(4, 4, "BUSY      ", 0x1F);
    PCConsoleFlush();
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    do {
        clock_gettime(CLOCK_MONOTONIC, &now);
    } while ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) <
             1000000000L);
}

int KeysLoop(const char *pLog, bool bWakeKeys = false)
{
    std::FILE *f = std::fopen(pLog, "w");
    if (f == nullptr)
        return 2;
    for (;;) {
        const uint8_t u = PCConsoleReadByte();
        char sz[16];
        if (u == 0x00 || u == 0xE0)
            std::snprintf(sz, sizeof sz, "%02X %02X", u, PCConsoleReadByte());
        else
            std::snprintf(sz, sizeof sz, "%02X", u);
        std::fprintf(f, "%s\n", sz);
        std::fflush(f);
        if (bWakeKeys && u == 'b')
            StayBusy();
        PutText(4, 4, "LAST      ", 0x1F);
        PutText(9, 4, sz, 0x1F);
        if (bWakeKeys && u == 'w')
            kill(getpid(), SIGWINCH);
        if (u == 'q')
            break;
    }
    std::fclose(f);
    return 0;
}

volatile sig_atomic_t g_bAlarm = 0;
void OnAlarm(int) { g_bAlarm = 1; }

// CPU time in nanoseconds and the context switches so far.
struct Usage {
    long long llCpuNs = 0;
    long long llVoluntary = 0;
    long long llInvoluntary = 0;
};

Usage ReadUsage()
{
    Usage u;
    std::ifstream sched("/proc/self/schedstat");
    sched >> u.llCpuNs;
    std::ifstream status("/proc/self/status");
    std::string sLine;
    while (std::getline(status, sLine)) {
        if (sLine.rfind("voluntary_ctxt_switches:", 0) == 0)
            u.llVoluntary = std::atoll(sLine.c_str() + 24);
        else if (sLine.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            u.llInvoluntary = std::atoll(sLine.c_str() + 27);
    }
    return u;
}

int IdleLoop(int iSeconds, bool bClock, const char *pLog)
{
    struct sigaction sa {};
    sa.sa_handler = OnAlarm;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);  // no SA_RESTART: the wait must end
    // The first paint, outside the figures: a wait that has read the clock
    // lasts at most to the next second.
    (void)PCClockSeconds();
    (void)PCConsoleInputStatus();
    const Usage before = ReadUsage();
    alarm(static_cast<unsigned>(iSeconds));
    long lPasses = 0;
    while (!g_bAlarm) {
        if (bClock)
            (void)PCClockSeconds();
        if (PCConsoleInputStatus() != 0)
            (void)PCConsoleReadByte();
        ++lPasses;
    }
    const Usage after = ReadUsage();
    std::FILE *f = std::fopen(pLog, "w");
    if (f == nullptr)
        return 2;
    std::fprintf(f, "seconds %d clock %s cpu_ms %.3f voluntary %lld involuntary %lld passes %ld\n",
                 iSeconds, bClock ? "yes" : "no", (after.llCpuNs - before.llCpuNs) / 1e6,
                 after.llVoluntary - before.llVoluntary, after.llInvoluntary - before.llInvoluntary,
                 lPasses);
    std::fclose(f);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 3 && !(argc == 2 && std::strcmp(argv[1], "wake") == 0)) {
        std::fprintf(stderr, "usage: pc_keys_probe keys LOG | message TEXT | wake | fatal TEXT | "
                             "idle SECONDS clock|noclock LOG\n");
        return 2;
    }
    const StartScreen start = SaveStart();
    DrawBox();
    int iResult = 2;
    const std::string sMode = argv[1];
    if (sMode == "keys") {
        iResult = KeysLoop(argv[2]);
    } else if (sMode == "message") {
        PCConsoleShowMessage(argv[2]);
        iResult = KeysLoop("/dev/null");
    } else if (sMode == "wake") {
        iResult = KeysLoop("/dev/null", true);
    } else if (sMode == "fatal") {
        (void)PCConsoleReadByte();
        PCInt10SetCursor(0, 0, 0);
        std::printf("%s", argv[2]);
        std::exit(1);
    } else if (sMode == "idle" && argc >= 5) {
        iResult = IdleLoop(std::atoi(argv[2]), std::strcmp(argv[3], "clock") == 0, argv[4]);
    }
    RestoreStart(start);
    std::printf("probe done\n");
    return iResult;
}
