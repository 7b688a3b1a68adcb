// The PC that VELK and the chat run on.
//
// There is no PC here, so this layer stands in for the parts of one that the
// library touches: the text memory of the video adapter, the BIOS video data
// area, the set-cursor video service, the DOS console (read a byte without
// echo, test for a waiting byte, write to standard output), the clock in whole
// seconds and the run time's memory figures.
//
// Two back ends sit behind it: the real terminal (termios, an ANSI writer,
// the alternate screen) and a headless display for tests. Whichever is in
// use, the library sees the same memory and the same calls.
#ifndef PC_PC_H
#define PC_PC_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// ---------------------------------------------------------------------------
// The machine: one record holds what the PC keeps while it runs, its
// console (the key queue, the message over the bottom row), its terminal
// and its run loop. The program makes one in main(), a test one for each
// case, and the calls act on the newest one alive; before any is made, on
// one the process keeps. A new machine has no key waiting, nothing watched
// and no timer, and has not taken the terminal yet. One that took it puts
// it back as it was found when it ends, and the next call takes it afresh.
namespace pcimpl {
struct MachineState;
}
class PCMachine {
public:
    PCMachine();
    ~PCMachine();
    PCMachine(const PCMachine &) = delete;
    PCMachine &operator=(const PCMachine &) = delete;

private:
    std::unique_ptr<pcimpl::MachineState> m_pState;
    pcimpl::MachineState *m_pOuter;
};

// ---------------------------------------------------------------------------
// Memory: segment:offset addresses, as the library forms them.
//
// Segment 0xB800 (colour) and 0xB000 (monochrome) reach text memory, with the
// page offset added by the caller; 0x0040 reaches the BIOS data area (the
// video part starts at offset 0x49). Any other address gives null.
uint8_t *PCFarAddress(uint16_t uSegment, uint16_t uOffset);

// A program that writes text memory through an address it formed says
// which bytes it wrote, so that the terminal looks again only at the rows
// they lie in (the PC's adapter showed every write; a terminal is sent
// what changed). Taking the address of text memory counts as writing all
// of it. Bytes outside the active page are not shown and need no word.
void PCTextWritten(const uint8_t *pFirst, std::size_t uBytes);

#pragma pack(push, 1)
struct tagCursor {
    uint8_t uX;
    uint8_t uY;
};

// The BIOS video data area at 0040:0049, a firmware format.
struct tagVideoData {
    uint8_t uMode;           // 0  [49h]
    uint16_t wNumColumns;    // 1  [4Ah]
    uint16_t wBufferSize;    // 3  [4Ch]
    uint16_t wBufferOffset;  // 5  [4Eh]
    tagCursor CursorPos[8];  // 7  [50h]
    uint16_t wCursorMode;    // 23 [60h]
    uint8_t uActivePage;     // 25 [62h]
    uint16_t wCRTAddress;    // 26 [63h]
    uint8_t uCRTModeSet;     // 28 [65h]
    uint8_t uCRTPalette;     // 29 [66h]
    uint8_t uFiller[29];     // 30 [67h]
    uint8_t uNumRows;        // 59 [84h]
    uint16_t wFontHeight;    // 60 [85h]
    uint8_t uScnFlags1;      // 62 [87h]
    uint8_t uScnFlags2;      // 63 [88h]
    uint8_t uScnFlags3;      // 64 [89h]
    uint8_t uDisplayCode;    // 65 [8Ah]
    uint8_t lpSaveArea[4];   // 66 [8Bh]
};
#pragma pack(pop)
static_assert(sizeof(tagVideoData) == 70, "BIOS video data area layout");

// Interrupt 10h, function 02h: set the cursor of a page. Updates the page's
// BIOS cursor entry and, for the active page, the terminal's cursor.
void PCInt10SetCursor(uint8_t uPage, uint8_t uRow, uint8_t uColumn);

// ---------------------------------------------------------------------------
// DOS console.
//
// Interrupt 21h function 0Bh: 0xFF when a byte is waiting, else 0. When none
// waits it first flushes the display, then sleeps in the kernel until input
// arrives on any watched descriptor or, if the clock was read since the last
// wait, until the next whole second begins.
//
// Headless, an empty script instead runs the watched descriptors (waiting a
// few milliseconds for them) and the idle hook; with neither, nothing could
// ever bring a key, so it prints "scripted keyboard ran dry" to standard
// error and aborts rather than hang the test.
uint8_t PCConsoleInputStatus();
// Interrupt 21h function 08h: the next byte, without echo, waiting for one.
uint8_t PCConsoleReadByte();

// Standard output. While the display is up, text lands in text memory at the
// cursor, as the console's teletype output does; otherwise it goes to the
// real standard output. stdout itself is routed here (unbuffered), so printf
// works too.
//
// The teletype: a character goes into the cell at the active page's cursor,
// which keeps its attribute, and the cursor moves on, to the next row after
// the last column; CR goes to column 0, LF to the start of the next row
// (the C run time sent CR LF for a newline), BS one column back, TAB to the
// next multiple of 8, BEL is ignored. Past the bottom row the page scrolls
// up, the new row blank in the attribute under the cursor.
//
// Headless, the text is always captured (PCHeadlessConsoleOutput) and also
// goes into text memory in the text modes, as on the PC.
void PCConsoleWrite(std::string_view text);

// Brings the terminal up to date with text memory at once. Called before
// any wait that can block outside the console (a call into the file
// server, a sleep), so that what was drawn before it shows while it lasts.
// Costs next to nothing when no row was written since the last flush.
void PCConsoleFlush();

// Why the display cannot be used: standard output is no terminal, TERM is
// unset or "dumb"; "" when it can (or the machine is headless).
std::string PCDisplayFault();

// The station's run loop: every wait of the station sleeps in it, so that
// while the program waits for anything (a key, the file server's answer),
// keys are read into the console's queue, the watched descriptors' handlers
// run and timers fire. Times are in milliseconds of the monotonic clock.
//
// Descriptors watched for input: the handler runs inside any wait when its
// descriptor is readable. The network stand-ins register theirs here.
using PCWatchHandler = void (*)(int fd, void *context);
void PCWatchDescriptor(int fd, PCWatchHandler fnHandler, void *context);
void PCUnwatchDescriptor(int fd);
// A timer runs its handler inside a wait iFirstMs from now, then every
// iEveryMs (0: once); the id stops it.
using PCTimerHandler = void (*)(void *context);
int PCStartTimer(int iFirstMs, int iEveryMs, PCTimerHandler fnHandler, void *context);
void PCStopTimer(int iTimer);
int64_t PCMonotonicMs();
// Runs the loop until fnDone(context) holds (asked before each sleep) or
// the deadline passes; true when it held.
using PCDonePredicate = bool (*)(void *context);
bool PCRunUntil(int64_t iDeadlineMs, PCDonePredicate fnDone, void *context);
// Runs the loop until fd can be written, the deadline passes or
// fnGiveUp(context) holds (may be null); true when it can be written.
bool PCRunUntilWritable(int fd, int64_t iDeadlineMs, PCDonePredicate fnGiveUp, void *context);
// Runs the loop for this long.
void PCSleepFor(int iMs);
// Runs the handlers of every readable watched descriptor (and the timers
// due) without sleeping.
void PCRunWatchers();
// A driver that completed an event outside the idle wait (a packet it held
// handed to a listen just posted) asks the next idle wait not to sleep,
// since no descriptor will announce what the program has yet to look at.
void PCConsoleWakeNext();

// A message shown outside the program on the bottom row, over the screen and
// not in text memory, in reverse video, until the first key typed after it
// (which is passed on as usual: no key is lost to a message) or a newer
// message. The row it covered shows again when it goes. A message rings one
// bell, but no more than one in two seconds; the same text again while it
// shows is not shown or rung again.
void PCConsoleShowMessage(std::string_view cp437Text);

// 1 when the user's terminal is closed to messages from other users (not
// writable by its group, as `mesg n` leaves it); 0 when it is open, or when
// there is no terminal to ask.
int16_t PCConsoleRefusesMessages();

// The station's own notice on the bottom row, in the same place and colours
// but with no bell and taking no key: it stays, under any message, until
// withdrawn.
void PCConsoleShowNotice(std::string_view cp437Text);
void PCConsoleWithdrawNotice();
// Work that must be done however the program ends by a signal: every hook
// runs once, in the order registered, from the handler of any signal whose
// default action ends the process (Ctrl-C, a hang-up, SIGTERM, end of input
// on the terminal ...), before the terminal is put back and the signal's
// default action taken. A hook must be async-signal-safe. At most four;
// registering one twice registers it once.
using PCEndHook = void (*)();
void PCOnEnd(PCEndHook fnHook);

// The console as lines, for a program that draws no screen: asked for before
// any other call. The terminal is left as it is (no raw mode, no alternate
// screen, its own echo and line editing); typed bytes arrive as its line
// discipline hands them over, decoded from the locale's charset into code
// page 437 as keys are; console output is every byte as its glyph in that
// charset (newline, tab, carriage return, backspace and bell keep their
// meaning, so the caller shows outside text's control bytes visibly). A
// message or the notice is a line of its own (a newline first when the
// output so far ends in the middle of one, a prompt), its control bytes
// shown as ^X. The display is refused (mode 0xFF), as for no terminal.
void PCUseLineConsole();

// ---------------------------------------------------------------------------
// The display's size. A terminal that changes size (and the headless display
// a test resizes) asks the display to follow: once the new size is settled
// (a drag of the window's corner counts once, when it stops) the console
// delivers the resize key, 0x00 then kPCResizeScan, once, and the program
// takes the new size with PCResizeDisplay when it is ready to draw at it.
// Keys typed meanwhile wait behind it in order.
//
// Only a program that has set the least size it can be drawn at follows the
// terminal: any other keeps the display's size from the start, shown at the
// top left of a larger terminal and cut by a smaller one, and gets no key.
//
// Below the minimum the program sets, the terminal shows a notice that names
// the size needed instead of the screen; the display keeps its size and the
// program goes on (keys included) until the terminal is large enough again,
// when the screen shows whole, or at its new size after the resize key.
constexpr uint8_t kPCResizeScan = 0xF0;
void PCSetDisplayMinimum(uint16_t wColumns, uint16_t wRows);
// The display takes the size the terminal has now, when that is at least
// the minimum: the BIOS record's columns and rows change, what text memory
// held stays at the top left (cut at the new edges), new cells are blank
// (0x20 on 0x07) and the cursor is kept within. False when the size stays.
bool PCResizeDisplay();

// ---------------------------------------------------------------------------
// Clock: calendar time in whole seconds.
int32_t PCClockSeconds();

// ---------------------------------------------------------------------------
// Memory: the allocator the library and the application use for their heap
// blocks. Each block carries guard words that PCHeapCheck walks.
void *PCFarMalloc(std::size_t uBytes);
void PCFarFree(void *p);
// -1 no blocks held yet, -2 all sound, -3 bookkeeping damaged, -4 a block's
// guard broken.
int16_t PCHeapCheck();
// Bytes between the stack pointer and this thread's stack limit.
uint32_t PCStackFree();
// Bytes the allocator could still hand out, from its own figures.
uint32_t PCHeapFree();

// ---------------------------------------------------------------------------
// Headless display, for tests: no terminal, the same memory and calls. These
// live in the library pc_headless, which only tests and benchmarks link.
struct PCHeadlessConfig {
    uint8_t uMode = 3;  // 3 colour text, 7 monochrome, others refused
    uint16_t wColumns = 80;
    uint16_t wRows = 25;
    uint8_t uPage = 0;
    uint16_t wCRTAddress = 0x3D4;  // 0x3B4 on monochrome
    uint8_t uCursorX = 0;
    uint8_t uCursorY = 0;
    bool bRefuseMessages = false;  // PCConsoleRefusesMessages' answer
};
// Resets the whole PC to a fresh headless machine.
void PCHeadlessStart(const PCHeadlessConfig &config);
// The headless display's terminal changes size (as a settled resize of a
// real one does).
void PCHeadlessResize(uint16_t wColumns, uint16_t wRows);
// The scripted keyboard: bytes the console will deliver, in order.
void PCHeadlessQueueKeys(std::string_view bytes);
// Called when a read finds the script empty (so a test can advance the clock
// or queue more keys); without one, an empty script ends the test loudly.
using PCIdleHook = void (*)(void *context);
void PCHeadlessOnIdle(PCIdleHook fnHook, void *context);
// The clock the test sets.
void PCHeadlessSetClock(int32_t tSeconds);
// Console output written while headless, as text.
std::string PCHeadlessConsoleOutput();
void PCHeadlessClearConsoleOutput();
// Besides the captured text, headless console output is written into text
// memory at the cursor (text modes only, as the PC's teletype does) and
// copied to a descriptor: standard output by default, none for -1.
void PCHeadlessCopyOutputTo(int fd);
// The newest message shown with PCConsoleShowMessage ("" if none yet),
// whether it is still up (the next key takes it down), and the bells rung
// for messages so far (the bell's two seconds run on the set clock).
std::string PCHeadlessLastMessage();
bool PCHeadlessMessageShowing();
// The notice up on the bottom row, "" when none.
std::string PCHeadlessNotice();
uint32_t PCHeadlessBellCount();
// The bytes PCFarMalloc may hand out in all, overhead included
// (128 MiB on a fresh machine), so a test can run the heap dry.
void PCHeadlessSetHeapLimit(uint32_t uBytes);
// One cell of the active page, straight from text memory.
struct PCCell {
    uint8_t uChar;
    uint8_t uAttr;
};
PCCell PCHeadlessCell(int x, int y);
// A row of the active page as text (characters only).
std::string PCHeadlessRowText(int y);
// Which rows of the active page were marked as written (by the console, a
// reset or PCTextWritten) since the last call: the rows the terminal's
// next flush would look at. One flag a row of the display; clears them.
std::vector<bool> PCHeadlessTakeRowsWritten();

#endif
