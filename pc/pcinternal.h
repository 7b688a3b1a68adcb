// What the modules of the PC layer share among themselves. Nothing outside
// pc/ (and its tests) includes this.
#ifndef PC_PCINTERNAL_H
#define PC_PCINTERNAL_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pc/pc.h"

namespace pcimpl {

// Which machine is behind the calls. The first call of any kind settles it:
// PCHeadlessStart makes a headless one, anything else the real terminal (or,
// when standard output is no terminal, a plain one whose display VELK
// refuses).
enum class Backend { kNone, kHeadless, kTerminal, kPlain };
extern Backend g_backend;

// Starts the terminal (or plain) machine if nothing has been started yet.
void EnsureStarted();

// ---- machine.cpp: the record of one PC ---------------------------------

// The console's: the key queue, the message over the bottom row, the size
// followed and the line console.
struct ConsoleState {
    std::deque<uint8_t> keys;
    bool bClockRead = false;
    bool bMessageUp = false;
    // Key bytes already waiting when the message went up: they were typed
    // before it and do not count as having seen it; the first key after
    // them takes it down.
    std::size_t uKeysBeforeMessage = 0;
    bool bMessageBell = false;
    std::string sMessage;
    // The station's own word on the bottom row (its server is away): under
    // any message, taking no key, until withdrawn.
    std::string sNotice;
    int64_t iLastBellMs = 0;
    bool bRungBell = false;
    uint32_t uBells = 0;
    // The size the terminal has, and the least the program can be drawn in
    // (0: no least).
    int iWantedColumns = 0;
    int iWantedRows = 0;
    uint16_t wMinColumns = 0;
    uint16_t wMinRows = 0;
    // The resize key's two bytes still to be read. They come before any key
    // waiting, and, being no key the user typed, take no message down.
    int iResizeBytesLeft = 0;
    // The program follows the terminal's size once it has said how small it
    // can go; until then the display keeps the size it started with.
    bool bFollowsSize = false;
    bool bLineConsole = false;
    // The line console's output ends with a newline (or there is none yet):
    // a message after a prompt starts a line of its own.
    bool bAtLineStart = true;
};

// runloop.cpp's: what the loop watches and when its timers are due.
struct LoopWatch {
    int fd;
    PCWatchHandler fnHandler;
    void *pContext;
};
struct LoopTimer {
    int iId;
    int64_t iDueMs;
    int iEveryMs;  // 0: once
    PCTimerHandler fnHandler;
    void *pContext;
};
struct LoopEntry {
    int fd;
    uint32_t uEvents;
};
struct RunLoop {
    int fdEpoll = -1;
    std::vector<LoopWatch> watches;
    std::vector<LoopTimer> timers;
    int iNextTimerId = 1;
    // What the epoll set holds, and with which events.
    std::vector<LoopEntry> inSet;
    // Watched descriptors epoll refuses (a plain file): always ready.
    std::vector<int> alwaysReady;
    // Bumped by every wait: an outer wait sees that a handler waited again.
    uint64_t uWaits = 0;
    bool bWakeNext = false;

    RunLoop() = default;
    RunLoop(const RunLoop &) = delete;
    RunLoop &operator=(const RunLoop &) = delete;
    ~RunLoop();
    // Nothing watched, no timers, the set closed.
    void Close();
};

// headless.cpp's: the test's display, its clock and its idle hook.
struct HeadlessState {
    static constexpr int32_t kDefaultClock = 946684800;  // 2000-01-01 00:00:00 UTC
    std::string sOutput;
    int32_t tClock = kDefaultClock;
    PCIdleHook fnIdle = nullptr;
    void *pIdleContext = nullptr;
    int iCopyFd = 1;               // standard output
    bool bRefuseMessages = false;  // the terminal a test stands in for refuses messages
};

// terminal.h's: the real terminal behind the machine.
struct TerminalState;

struct MachineState {
    ConsoleState console;
    RunLoop loop;
    HeadlessState headless;
    std::unique_ptr<TerminalState> pTerminal;

    MachineState();
    MachineState(const MachineState &) = delete;
    MachineState &operator=(const MachineState &) = delete;
    ~MachineState();
};

// The machine the calls act on: the newest PCMachine alive, else one that
// lives as long as the process.
MachineState &Machine();

// ---- memory.cpp: text memory and the BIOS data area ----------------------
constexpr uint16_t kColourSegment = 0xB800;
constexpr uint16_t kMonoSegment = 0xB000;
constexpr uint16_t kBiosSegment = 0x0040;
constexpr uint16_t kVideoDataOffset = 0x0049;
constexpr std::size_t kSegmentBytes = 65536;
constexpr uint8_t kBlankChar = 0x20;
constexpr uint8_t kBlankAttr = 0x07;
constexpr uint16_t kMonoCRTPort = 0x3B4;
constexpr uint16_t kColourCRTPort = 0x3D4;

tagVideoData &VideoData();
// Puts the adapter into the given state: BIOS record filled in, both text
// segments blank (0x20 on 0x07), the cursor of the active page set.
void ResetAdapter(uint8_t uMode, uint16_t wColumns, uint16_t wRows, uint8_t uPage,
                  uint16_t wCRTAddress, uint8_t uCursorX, uint8_t uCursorY);
// A display of another size in the same mode: the BIOS record's columns,
// rows and page size set, what text memory held kept at the top left (cut
// where the display is now smaller), new cells blank, the cursors within.
void ResizeAdapter(uint16_t wColumns, uint16_t wRows);
// Columns and rows the BIOS record gives (at least 1 each, within the segment).
int DisplayColumns();
int DisplayRows();
bool IsTextMode(uint8_t uMode);
// The first cell of the active page in the segment the mode shows.
uint8_t *ActivePage();
tagCursor &ActiveCursor();
// Which rows of the active page were written since the marks were last
// cleared: text memory's own writers (the reset, the teletype) and
// PCTextWritten mark them, so that a flush looks at those rows only.
constexpr int kMostTextRows = 256;
void MarkTextRows(int yFirst, int yLast);
void MarkAllTextRows();
const uint8_t *TextRowMarks();  // kMostTextRows flags
void ClearTextRowMarks();
// Back to the allocator's fresh state (no blocks held, default limit).
void ResetAllocator();
void SetHeapLimit(uint32_t uBytes);

// ---- console.cpp: the console's front ------------------------------------
// A fresh console (keys, message, notice, size); the line console kept.
void ResetConsole();
// Points the C standard output stream at PCConsoleWrite, unbuffered.
void RouteStdout();
// The program asked for the console as lines (PCUseLineConsole).
bool LineConsoleWanted();

// ---- keyqueue.cpp: the key queue ------------------------------------------
void QueueKeyBytes(std::string_view bytes);
bool KeyWaiting();

// ---- idlewait.cpp: the wait for a key and the clock ------------------------
// True once the clock has been read since the last idle wait; cleared by it.
bool TakeClockReadFlag();
void NoteClockRead();

// ---- teletype.cpp ----------------------------------------------------------
// Teletype output into text memory at the active page's cursor.
void TeletypeWrite(std::string_view text);

// ---- message.cpp: the message and notice over the bottom row ---------------
// The message goes down once a key typed after it is waiting.
void DismissMessageOnNewKey();
// The message drawn over the bottom row, if one is up.
bool MessageShowing();
const std::string &MessageText();
// The station's notice, "" when none: drawn where no message is up.
const std::string &NoticeText();
bool TakeMessageBell();
// Bells given to messages since the machine started (at most one a message,
// and none within two seconds of the last).
uint32_t BellsRung();

// ---- displaysize.cpp: the display's size following the terminal's ---------
// The size the terminal (or the headless display) has now: the display
// follows it once the program asks (PCResizeDisplay), and is asked with the
// resize key, queued once, when the size is new and at least the minimum.
void NoteWantedSize(int iColumns, int iRows);
// The terminal is smaller than the minimum the program set: it shows the
// notice instead of the screen.
bool BelowMinimum();
uint16_t MinimumColumns();
uint16_t MinimumRows();
// The resize key's bytes, 0x00 then kPCResizeScan, read before any key.
bool ResizeKeyWaiting();
uint8_t TakeResizeKeyByte();

// ---- runloop.cpp: the one loop every wait goes through -------------------
// One wait of up to iTimeoutMs (0 does not sleep, negative: until
// something comes), then the handlers of what became ready and the timers
// due. With fdWritable >= 0 the wait also ends when that descriptor can be
// written, *pWritable then set. The wake-up signals (termsignals.h) are let
// through only while it sleeps; one cuts the wait short.
void LoopRunOnce(int iTimeoutMs, int fdWritable, bool *pWritable);
bool AnyWatchedDescriptor();
// A driver asked that the next idle wait not sleep (PCConsoleWakeNext).
bool TakeWakeNext();
// The loop as a fresh machine has it: nothing watched, no timers.
void ResetLoop();

// ---- headless.cpp (library pc_headless, which only tests link) ------------
// PCHeadlessStart hands the machine the headless display's calls; they are
// made only while the backend is kHeadless.
struct HeadlessCalls {
    void (*fnWrite)(std::string_view text);
    bool (*fnIdle)();  // false when nothing could ever bring a key
    int32_t (*fnClock)();
    bool (*fnRefusesMessages)();  // PCConsoleRefusesMessages' answer
};
extern HeadlessCalls g_headless;  // video.cpp
inline void HeadlessWrite(std::string_view text) { g_headless.fnWrite(text); }
inline bool HeadlessIdle() { return g_headless.fnIdle(); }
inline int32_t HeadlessClock() { return g_headless.fnClock(); }
inline bool HeadlessRefusesMessages() { return g_headless.fnRefusesMessages(); }

// ---- the terminal back end (terminal.h has its files) ---------------------
// Takes the terminal (or the plain console) for the current machine.
void TerminalStart();
// Gives the terminal back as it was found (a test switching to headless).
void TerminalStop();
// The machine ends: the terminal it took is given back, and the next call
// takes it afresh.
void TerminalGiveBack();
void TerminalWrite(std::string_view text);
// Flushes, then sleeps until input, a watched descriptor or (when the clock
// was read) the next whole second.
void TerminalIdleWait();
// Brings the screen up to date with text memory.
void TerminalFlush();
int32_t TerminalClock();
// Why the terminal was left alone ("" when it is in use).
const std::string &TerminalDisplayFault();
bool TerminalRefusesMessages();

}  // namespace pcimpl

#endif
