// The terminal back end's record and what its files share among themselves:
// terminal.cpp (set-up, modes, putting the terminal back, console output),
// terminput.cpp (input, the idle wait, resizes and stops), termquery.cpp
// (the cursor-position query and the REP trial) and termflush.cpp (the
// flush). Internal to pc/.
#ifndef PC_TERMINAL_H
#define PC_TERMINAL_H

#include <termios.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pc/charset.h"
#include "pc/frame.h"
#include "pc/keydecoder.h"
#include "pc/pcinternal.h"
#include "pc/render.h"

namespace pcimpl {

constexpr int kEscapeTimeoutMs = 30;
constexpr int kCursorQueryTimeoutMs = 300;
constexpr char kCursorQuery[] = "\x1b[6n";

constexpr char kEnterAlternate[] = "\x1b[?1049h\x1b[0m\x1b[H\x1b[2J";

// The terminal of one machine (MachineState owns it).
struct TerminalState {
    // Set once TerminalStart has taken the terminal (or the plain console)
    // for this machine.
    bool bStarted = false;
    int fdIn = -1;
    int fdOut = STDOUT_FILENO;
    bool bOwnIn = false;
    termios saved{};
    termios raw{};
    bool bRaw = false;
    int iTermColumns = 80;
    int iTermRows = 25;
    tagCursor startCursor{0, 0};
    KeyDecoder decoder;
    int64_t iEscapeDeadlineMs = 0;
    RenderState render;
    RenderOptions options;
    // The frame last handed to the renderer: a flush takes in only the
    // rows of text memory written since.
    FrameComposer composer;
    // The bytes of a flush, kept from flush to flush so that one allocates
    // nothing.
    std::string sOut;
    GlyphEncoding glyphs;
    std::string sEnableAlternateChars;  // terminfo enacs, sent with the alternate screen
    bool bRepaintAll = false;
    bool bAnswersCursorQuery = false;  // it answered the one at start-up
    // Terminfo's rep is a claim many terminals that call themselves xterm
    // do not keep: REP is used only once the terminal has shown, in a
    // trial, that it repeats.
    bool bRepeatClaimed = false;
    bool bRepeatTried = false;
    bool bReadInFlush = false;  // a flush read input, waiting for an answer
    bool bInputClosed = false;
    // A resize settles before it is acted on: a drag of the window's corner
    // sends a signal for every step, and only the size it ends at is drawn.
    bool bResizeSettling = false;
    int64_t iSettleDeadlineMs = 0;
    int64_t iSettleLimitMs = 0;
    // The notice that the window is too small was the last thing drawn.
    bool bNoticeShown = false;
    RenderFrame notice;
    // While a cursor-position answer is awaited, what the terminal sends
    // goes here first; bReplyEnded when the input ended meanwhile.
    bool bAwaitingReply = false;
    bool bReplyEnded = false;
    std::string sReplyInput;
    // The one-shot timer that turns a lone Esc into a key (0: none).
    int iEscapeTimer = 0;
    bool bInFlush = false;
    // Console text that went into text memory while the display was up: if
    // the program ends with the display still up, the user still sees it.
    std::string sShownOutput;
    // Why the terminal was left alone ("" when it is in use).
    std::string sDisplayFault;
};

// The terminal of the machine the calls act on.
inline TerminalState &Term() { return *Machine().pTerminal; }

int64_t NowMs();

// ---- terminal.cpp -----------------------------------------------------
void ReadTerminalSize();
// Back from a stop: raw mode again and the whole screen sent at the next
// flush.
void ResumeAfterStop();
// Console output to the real standard output, every byte as its glyph.
void WriteGlyphs(std::string_view text);

// ---- terminput.cpp ----------------------------------------------------
void FeedInput(const uint8_t *p, std::size_t n);
// Watches the terminal's input in the run loop.
void WatchInput();

// ---- termquery.cpp ----------------------------------------------------
// Waits in the run loop for the answer to a cursor-position query already
// sent; keys typed meanwhile are kept. False when none came in time.
bool AwaitCursorReply(int iTimeoutMs, tagCursor &cursor);
// A whole repaint whose fill pattern DeferFill held back: the first write,
// the query that shows when the terminal has taken it (with the REP trial
// the first time), then the pattern rendered into out.
void PaintFillDeferred(TerminalState &t, const RenderFrame &frame, bool &bSyncOpen,
                       std::string &out);

// ---- termflush.cpp ----------------------------------------------------
// Text memory (or the cursor) differs from the start-up screen.
bool DisplayUp();
void LeaveAlternateScreen();
// Ends the synchronized output a repaint's clear opened, if the renderer
// did not.
void EndSync(bool &bOpen, std::string &out);

}  // namespace pcimpl

#endif
