// The real terminal behind the PC.
//
// At first use it reads what it can of the terminal into the BIOS record:
// colour text mode 3 on port 0x3D4, or monochrome mode 7 on 0x3B4 when
// NO_COLOR is set or terminfo knows fewer than 8 colours; the terminal's
// size (at most 256 rows, and what fits a 64 KiB segment); the cursor where
// the terminal says it is. Text memory starts as blank cells, standing for
// the user's screen, which cannot be read.
//
// The display is up while text memory (or the cursor) differs from that
// start-up screen: the first flush that finds it so switches to the
// alternate screen, and the first flush or console write after the program
// has put the start-up screen back switches to the user's own screen again.
// While it is up, console output lands in text memory; otherwise it goes to
// the real standard output, every byte as its code page 437 glyph.
//
// When standard output is no terminal, or TERM is unset or dumb, the
// terminal is left alone entirely and the mode is 0xFF, which the library
// refuses; PCDisplayFault says why.
//
// What to use of the terminal is decided by pc/termpolicy from the facts
// gathered here; glyphs reach it in the locale's charset (pc/charset).
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "pc/charset.h"
#include "pc/frame.h"
#include "pc/keydecoder.h"
#include "pc/pcinternal.h"
#include "pc/render.h"
#include "pc/terminfo.h"
#include "pc/termpolicy.h"
#include "pc/termsignals.h"

namespace pcimpl {
namespace {

constexpr int kEscapeTimeoutMs = 30;
constexpr int kCursorQueryTimeoutMs = 300;
constexpr char kCursorQuery[] = "\x1b[6n";

constexpr char kEnterAlternate[] = "\x1b[?1049h\x1b[0m\x1b[H\x1b[2J";

// REP in a trial: a glyph and this many repeats of it.
constexpr int kRepeatTrialCount = 4;

struct Terminal {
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
};

Terminal g_term;
std::string g_sDisplayFault;

int64_t NowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Until the wall clock's next whole second begins.
int MsToNextSecond()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int>(1000 - ts.tv_nsec / 1000000) + 1;
}
bool EnvSet(const char *pName)
{
    const char *p = std::getenv(pName);
    return p != nullptr && *p != '\0';
}

// The charset of the user's locale (LC_ALL, LC_CTYPE, LANG), as the C
// library names it. The program's own character type stays as it was:
// only the name is wanted.
std::string LocaleCodesetHere()
{
    const char *pOwn = setlocale(LC_CTYPE, nullptr);
    const std::string sOwn = pOwn != nullptr ? pOwn : "C";
    // A locale that is not installed leaves C's, whose charset is ASCII.
    const bool bFound = setlocale(LC_CTYPE, "") != nullptr;
    std::string s = bFound ? nl_langinfo(CODESET) : "ANSI_X3.4-1968";
    setlocale(LC_CTYPE, sOwn.c_str());
    return s;
}

// The same, learnt in a child process: loading a locale maps its character
// tables and the converters' cache, which would stay in this long-lived
// process for a name it reads once (what a charset other than UTF-8 needs
// to convert, it loads itself later). Done here if no child can be had.
std::string LocaleCodeset()
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return LocaleCodesetHere();
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &old);
    const pid_t child = fork();
    if (child == 0) {
        // Signals stay blocked: the parent's handlers are not for this one.
        close(fds[0]);
        const std::string s = LocaleCodesetHere();
        const ssize_t n = write(fds[1], s.data(), s.size());
        _exit(n == static_cast<ssize_t>(s.size()) ? 0 : 1);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    close(fds[1]);
    if (child < 0) {
        close(fds[0]);
        return LocaleCodesetHere();
    }
    std::string s;
    char buf[64];
    for (;;) {
        const ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0 && s.size() < 256) {
            s.append(buf, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        break;
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || s.empty())
        return LocaleCodesetHere();
    return s;
}

// What decides whether the terminal can be used, and how standard output
// is processed. The locale's charset and terminfo are read later, for a
// terminal only.
TerminalFacts GatherFacts()
{
    TerminalFacts f;
    f.bOutputIsTerminal = isatty(STDOUT_FILENO) != 0;
    const char *pTerm = std::getenv("TERM");
    f.bTermSet = pTerm != nullptr && *pTerm != '\0';
    f.sTerm = f.bTermSet ? pTerm : "";
    f.bNoColour = EnvSet("NO_COLOR");
    termios out{};
    if (tcgetattr(STDOUT_FILENO, &out) == 0) {
        f.bOutputProcessed = (out.c_oflag & OPOST) != 0;
        f.bNewlineToCrLf = (out.c_oflag & ONLCR) != 0;
    }
    return f;
}

void ReadTerminalSize()
{
    winsize ws{};
    if (ioctl(g_term.fdOut, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        g_term.iTermColumns = ws.ws_col;
        g_term.iTermRows = ws.ws_row;
    }
}

void EnterRawMode()
{
    if (tcgetattr(g_term.fdIn, &g_term.saved) != 0)
        return;
    termios raw = g_term.saved;
    raw.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag |= CS8;
    // Output processing stays as the user had it: the renderer only moves
    // the cursor with sequences, and console output keeps its newlines.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    g_term.raw = raw;
    g_savedForSignals = g_term.saved;
    g_fdInForSignals = g_term.fdIn;
    g_fdOutForSignals = g_term.fdOut;
    if (tcsetattr(g_term.fdIn, TCSAFLUSH, &raw) == 0) {
        g_term.bRaw = true;
        g_bTouched = 1;
    }
}

void QueueDecoded(const std::string &keys);

void FeedInput(const uint8_t *p, std::size_t n)
{
    std::string keys;
    for (std::size_t i = 0; i < n; ++i)
        g_term.decoder.Feed(p[i], keys);
    if (g_term.decoder.Pending())
        g_term.iEscapeDeadlineMs = NowMs() + kEscapeTimeoutMs;
    // A character that cannot go into code page 437 text rings the bell:
    // the user learns it was not sent.
    if (g_term.decoder.TakeUnsendable() > 0)
        WriteAll(g_term.fdOut, "\a");
    QueueDecoded(keys);
}

// Reads the terminal's answer to a cursor-position query already sent.
// Keys typed meanwhile are kept. False when none came in time. The wait is
// the run loop's: the terminal's handler hands what it reads to the answer
// meanwhile.
bool CursorReplyDone(void *)
{
    return g_term.bReplyEnded ||
           ParseCursorReply(g_term.sReplyInput).eStatus == CursorReply::Status::kFound;
}

bool AwaitCursorReply(int iTimeoutMs, tagCursor &cursor)
{
    std::string &sInput = g_term.sReplyInput;
    sInput.clear();
    g_term.bReplyEnded = false;
    g_term.bAwaitingReply = true;
    PCRunUntil(NowMs() + iTimeoutMs, CursorReplyDone, nullptr);
    g_term.bAwaitingReply = false;
    const CursorReply r = ParseCursorReply(sInput);
    if (r.eStatus == CursorReply::Status::kFound) {
        FeedInput(reinterpret_cast<const uint8_t *>(r.sTyped.data()), r.sTyped.size());
        cursor = tagCursor{static_cast<uint8_t>(std::min(r.iColumn, 255)),
                           static_cast<uint8_t>(std::min(r.iRow, 255))};
        return true;
    }
    FeedInput(reinterpret_cast<const uint8_t *>(sInput.data()), sInput.size());
    return false;
}

bool DisplayUp()
{
    const int n = DisplayColumns() * DisplayRows();
    const uint8_t *p = ActivePage();
    for (int i = 0; i < n; ++i)
        if (p[2 * i] != kBlankChar || p[2 * i + 1] != kBlankAttr)
            return true;
    const tagCursor &c = ActiveCursor();
    return c.uX != g_term.startCursor.uX || c.uY != g_term.startCursor.uY;
}

void LeaveAlternateScreen()
{
    WriteAll(g_term.fdOut, kRestoreFromAlternate, sizeof kRestoreFromAlternate - 1);
    g_bAlternate = 0;
}

// Where the REP trial goes: the first cells of the fill pattern, which the
// first write leaves erased and the second draws over anyway, far enough
// from the last column that the cursor's place after it stays plain.
struct RepeatTrialCell {
    int x = 0;
    int y = 0;
    uint8_t uAttr = 0;
};

bool FindRepeatTrialCell(const RenderFrame &frame, const RenderFrame &first, int iTermColumns,
                         RepeatTrialCell &cell)
{
    const int iRun = kRepeatTrialCount + 1;
    const int iLastX = std::min({frame.iColumns, iTermColumns - 1, 255}) - iRun;
    for (int y = 0; y < frame.iRows && y < 256; ++y) {
        int iLength = 0;
        for (int x = 0; x <= iLastX + iRun - 1; ++x) {
            const std::size_t i = CellIndex(frame.iColumns, x, y);
            iLength = frame.cells[i] != first.cells[i] ? iLength + 1 : 0;
            if (iLength == iRun) {
                cell = RepeatTrialCell{x - iRun + 1, y, static_cast<uint8_t>(first.cells[i] >> 8)};
                return true;
            }
        }
    }
    return false;
}

// Ends the synchronized output a repaint's clear opened, if the renderer
// did not (it brackets only a flush big enough to tear).
void EndSync(bool &bOpen, std::string &out)
{
    constexpr std::string_view kSyncEnd = "\x1b[?2026l";
    if (bOpen && !std::string_view(out).ends_with(kSyncEnd))
        out += kSyncEnd;
    bOpen = false;
}

// Back from a stop: raw mode again (the terminal as the program set it,
// not as the shell left it) and, at the next flush, the alternate screen
// entered afresh and every cell sent.
void ResumeAfterStop()
{
    if (g_bStoppedRaw) {
        g_bStoppedRaw = 0;
        if (g_term.bRaw && tcsetattr(g_term.fdIn, TCSAFLUSH, &g_term.raw) == 0)
            g_bTouched = 1;
        if (g_bStoppedAlternate)
            g_bTouched = 1;  // the next flush enters the alternate screen
        g_bStoppedAlternate = 0;
    }
    g_term.decoder = KeyDecoder(g_term.saved.c_cc[VERASE]);
    g_term.bRepaintAll = true;
}

// A resize is acted on once no other has come for this long, or at the
// latest this long after the first of a drag.
constexpr int kResizeQuietMs = 60;
constexpr int kResizeLongestMs = 500;

// The terminal's size as the display can take it: at most 256 rows and
// columns, and no more rows than a page of the segment holds.
void OfferTerminalSize()
{
    const int iColumns = std::min(g_term.iTermColumns, 256);
    const int iRows =
        std::min({g_term.iTermRows, 256, static_cast<int>(kSegmentBytes) / (2 * iColumns)});
    NoteWantedSize(iColumns, iRows);
}

void SettleResize()
{
    g_term.bResizeSettling = false;
    ReadTerminalSize();
    g_term.bRepaintAll = true;
    OfferTerminalSize();
}

// A resize or a continue: the terminal's size read again and every cell
// sent at the next flush; a resize once it has settled.
void TakeSignalledWakeUps()
{
    const WakeUps w = TakeWakeUps();
    const int64_t iNow = NowMs();
    if (w.bResized) {
        if (!g_term.bResizeSettling)
            g_term.iSettleLimitMs = iNow + kResizeLongestMs;
        g_term.bResizeSettling = true;
        g_term.iSettleDeadlineMs = std::min(iNow + kResizeQuietMs, g_term.iSettleLimitMs);
    }
    if (g_term.bResizeSettling && iNow >= g_term.iSettleDeadlineMs)
        SettleResize();
    if (!w.bContinued)
        return;
    ReadTerminalSize();
    g_term.bRepaintAll = true;
    OfferTerminalSize();
    ResumeAfterStop();
}

// The notice that takes the screen's place while the window is too small:
// two lines centred, each cut to the window's width.
void MakeNotice(RenderFrame &f)
{
    f.iColumns = g_term.iTermColumns;
    f.iRows = g_term.iTermRows;
    f.cells.assign(CellCount(f.iColumns, f.iRows), MakeCell(' ', kBlankAttr));
    f.rowsChanged.clear();
    f.bCursorVisible = false;
    f.iCursorX = 0;
    f.iCursorY = 0;
    char szFirst[64];
    char szSecond[64];
    std::snprintf(szFirst, sizeof szFirst, "This window is %d x %d.", g_term.iTermColumns,
                  g_term.iTermRows);
    std::snprintf(szSecond, sizeof szSecond, "It needs to be at least %u x %u.",
                  static_cast<unsigned>(MinimumColumns()), static_cast<unsigned>(MinimumRows()));
    const char *lines[2] = {szFirst, szSecond};
    const int iTop = std::max(0, f.iRows / 2 - 1);
    for (int i = 0; i < 2 && iTop + i < f.iRows; ++i) {
        const int iLength = std::min(static_cast<int>(std::strlen(lines[i])), f.iColumns);
        const int iLeft = (f.iColumns - iLength) / 2;
        for (int x = 0; x < iLength; ++x)
            f.cells[CellIndex(f.iColumns, iLeft + x, iTop + i)] =
                MakeCell(static_cast<uint8_t>(lines[i][x]), kBlankAttr);
    }
}

// Draws the notice instead of the screen; the screen is sent whole again
// once the window is large enough.
void FlushNotice()
{
    std::string &out = g_term.sOut;
    out.clear();
    if (!g_bAlternate) {
        out += kEnterAlternate;
        out += g_term.sEnableAlternateChars;
        g_bAlternate = 1;
        g_bTouched = 1;
    }
    if (!g_term.bNoticeShown || g_term.bRepaintAll) {
        out += "\x1b[0m\x1b[2J";
        RenderForget(g_term.render, 0, 0, g_term.iTermColumns);
        g_term.bRepaintAll = false;
    }
    g_term.bNoticeShown = true;
    g_term.render.iTermColumns = g_term.iTermColumns;
    MakeNotice(g_term.notice);
    RenderDiff(g_term.notice, g_term.render, g_term.options, out);
    if (!out.empty())
        WriteAll(g_term.fdOut, out);
}

void ReadInput()
{
    uint8_t buf[4096];
    const ssize_t n = read(g_term.fdIn, buf, sizeof buf);
    if (n > 0) {
        FeedInput(buf, static_cast<std::size_t>(n));
    } else if (LineConsoleWanted() && (n == 0 || (errno != EINTR && errno != EAGAIN))) {
        // The end of a line console's input is a key of its own (Ctrl-D's
        // byte), once: the program ends as its user asks at that point.
        g_term.bInputClosed = true;
        QueueKeyBytes("\x04");
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        // The terminal is gone even if no hang-up signal came (the station
        // is not in the terminal's session, or SIGHUP was ignored when it
        // started): end exactly as on one.
        g_term.bInputClosed = true;
        OnFatalSignal(SIGHUP);
    }
}

// No byte followed a pending one within the escape time: a lone Esc is a
// key, a cut-off sequence is dropped.
void OnEscapeTimer(void *)
{
    g_term.iEscapeTimer = 0;
    if (g_term.decoder.Pending() && NowMs() >= g_term.iEscapeDeadlineMs) {
        std::string keys;
        g_term.decoder.Timeout(keys);
        QueueDecoded(keys);
    }
}

// The terminal's input, read whenever the station waits: into the key
// queue, or into the answer a query awaits.
void OnTerminalReadable(int fd, void *)
{
    if (g_term.bAwaitingReply) {
        char buf[256];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0)
            g_term.sReplyInput.append(buf, static_cast<std::size_t>(n));
        else if (n == 0 || (errno != EINTR && errno != EAGAIN))
            g_term.bReplyEnded = true;
        return;
    }
    ReadInput();
    if (g_term.bInputClosed) {
        PCUnwatchDescriptor(fd);
        return;
    }
    if (g_term.decoder.Pending()) {
        if (g_term.iEscapeTimer != 0)
            PCStopTimer(g_term.iEscapeTimer);
        g_term.iEscapeTimer = PCStartTimer(kEscapeTimeoutMs, 0, OnEscapeTimer, nullptr);
    }
}

void WatchInput()
{
    if (g_term.fdIn >= 0)
        PCWatchDescriptor(g_term.fdIn, OnTerminalReadable, nullptr);
}

// Console output to the real standard output: every byte as its glyph, so
// that nothing the program prints can act as a terminal command. Newline,
// carriage return, tab, backspace and bell keep their meaning.
void WriteGlyphs(std::string_view text)
{
    std::string s;
    s.reserve(text.size());
    bool bAlternate = false;
    for (char c : text) {
        const auto u = static_cast<uint8_t>(c);
        if (u == '\n' || u == '\r' || u == '\t' || u == '\b' || u == '\a') {
            s.push_back(c);
            continue;
        }
        AppendGlyphBytes(g_term.glyphs, u, bAlternate, s);
    }
    EndGlyphs(g_term.glyphs, bAlternate, s);
    WriteAll(g_term.fdOut, s);
}

void TerminalAtExit()
{
    if (g_backend != Backend::kTerminal)
        return;
    TerminalStop();
}

// Ctrl-C ends the program as the PC console did, by the interrupt; Ctrl-L
// repaints; both stay out of the queue.
void QueueDecoded(const std::string &keys)
{
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const auto u = static_cast<uint8_t>(keys[i]);
        if (u == 0x00 || u == 0xE0) {
            QueueKeyBytes(std::string_view(keys).substr(i, 2));
            ++i;
            continue;
        }
        if (u == 0x03 && g_backend == Backend::kTerminal) {
            raise(SIGINT);
            continue;
        }
        if (u == 0x0C && g_backend == Backend::kTerminal) {
            g_term.bRepaintAll = true;
            continue;
        }
        QueueKeyBytes(std::string_view(keys).substr(i, 1));
    }
}

}  // namespace

// The console as lines: the terminal (or pipe) left as it is, typed bytes
// as its line discipline hands them over, decoded from the locale's
// charset like keys; output every byte as its glyph in that charset.
void StartLineConsole()
{
    g_backend = Backend::kPlain;
    g_sDisplayFault = "the console is in line mode";
    ResetAdapter(0xFF, 80, 25, 0, kColourCRTPort, 0, 0);
    g_term.fdIn = STDIN_FILENO;
    WatchInput();
    InstallSignalHandlers();
    const std::string sCodeset = LocaleCodeset();
    g_term.decoder = KeyDecoder();
    const bool bUtf8 = sCodeset == "UTF-8" || sCodeset == "utf8" || sCodeset == "UTF8";
    if (!bUtf8) {
        g_term.glyphs = GlyphEncodingFor(sCodeset, "", "", "");
        InputCharset charset{};
        if (InputCharsetFor(sCodeset, charset))
            g_term.decoder.UseCharset(charset);
    }
}

void TerminalStart()
{
    RouteStdout();
    if (LineConsoleWanted()) {
        StartLineConsole();
        return;
    }
    TerminalFacts facts = GatherFacts();
    g_sDisplayFault = TerminalRefusal(facts);
    if (!g_sDisplayFault.empty()) {
        g_backend = Backend::kPlain;
        ResetAdapter(0xFF, 80, 25, 0, kColourCRTPort, 0, 0);
        g_term.fdIn = STDIN_FILENO;
        WatchInput();
        return;
    }
    g_backend = Backend::kTerminal;
    g_term.fdOut = STDOUT_FILENO;
    if (isatty(STDIN_FILENO)) {
        g_term.fdIn = STDIN_FILENO;
    } else {
        g_term.fdIn = open("/dev/tty", O_RDWR | O_CLOEXEC);
        g_term.bOwnIn = g_term.fdIn >= 0;
    }
    ReadTerminalSize();
    InstallSignalHandlers();
    std::atexit(TerminalAtExit);
    // The cursor query goes out as soon as the terminal is raw (so that
    // the answer is neither echoed nor held for a line); the locale and
    // terminfo are read while the answer is on its way.
    if (g_term.fdIn >= 0) {
        EnterRawMode();
        WriteAll(g_term.fdOut, kCursorQuery);
        WatchInput();
    }
    facts.sCodeset = LocaleCodeset();
    facts.caps = TerminfoRead(STDOUT_FILENO);
    const TerminalPolicy policy = ChooseTerminalPolicy(facts);
    const bool bMono = policy.bMono;
    g_term.options = policy.render;
    g_term.bRepeatClaimed = g_term.options.bRepeatChar;
    g_term.bRepeatTried = false;
    g_term.options.bRepeatChar = false;
    if (!policy.bUtf8) {
        g_term.glyphs =
            GlyphEncodingFor(policy.sCodeset, policy.sAcsPairs, policy.sEnterAcs, policy.sExitAcs);
        g_term.options.pGlyphs = &g_term.glyphs;
        g_term.sEnableAlternateChars = policy.sEnableAcs;
    }
    // At most 256 rows and columns (the BIOS keeps them in a byte), and no
    // more rows than a page of the 64 KiB segment holds. Text memory is
    // blanked (a first touch of its pages, which costs) before the answer
    // is read, and the cursor set from the answer after.
    const int iColumns = std::min(g_term.iTermColumns, 256);
    const int iRows =
        std::min({g_term.iTermRows, 256, static_cast<int>(kSegmentBytes) / (2 * iColumns)});
    ResetAdapter(bMono ? 7 : 3, static_cast<uint16_t>(iColumns), static_cast<uint16_t>(iRows), 0,
                 bMono ? kMonoCRTPort : kColourCRTPort, 0, 0);
    tagCursor answered{0, 0};
    if (g_term.fdIn >= 0) {
        g_term.decoder = KeyDecoder(g_term.saved.c_cc[VERASE]);
        InputCharset charset{};
        if (!policy.bUtf8 && InputCharsetFor(policy.sCodeset, charset))
            g_term.decoder.UseCharset(charset);
        g_term.bAnswersCursorQuery = AwaitCursorReply(kCursorQueryTimeoutMs, answered);
    }
    ActiveCursor() =
        tagCursor{static_cast<uint8_t>(std::min<int>(answered.uX, DisplayColumns() - 1)),
                  static_cast<uint8_t>(std::min<int>(answered.uY, DisplayRows() - 1))};
    g_term.startCursor = ActiveCursor();
    RenderForget(g_term.render, DisplayColumns(), DisplayRows(), g_term.iTermColumns);
}

void TerminalStop()
{
    if (g_backend != Backend::kTerminal)
        return;
    const bool bWasUp = g_bAlternate;
    if (g_bAlternate)
        LeaveAlternateScreen();
    if (g_term.bRaw) {
        tcsetattr(g_term.fdIn, TCSAFLUSH, &g_term.saved);
        g_term.bRaw = false;
    }
    g_bTouched = 0;
    if (bWasUp && !g_term.sShownOutput.empty())
        WriteGlyphs(g_term.sShownOutput);
    g_term.sShownOutput.clear();
    if (g_term.fdIn >= 0)
        PCUnwatchDescriptor(g_term.fdIn);
    if (g_term.iEscapeTimer != 0)
        PCStopTimer(g_term.iEscapeTimer);
    g_term.iEscapeTimer = 0;
    if (g_term.bOwnIn)
        close(g_term.fdIn);
    g_term.fdIn = -1;
    g_term.bOwnIn = false;
}

void TerminalFlush()
{
    if (g_backend != Backend::kTerminal)
        return;
    // A handler run while this flush awaits the terminal's answer may ask
    // for a flush again: the next one shows what it changed.
    if (g_term.bInFlush)
        return;
    g_term.bInFlush = true;
    struct FlushDone {
        ~FlushDone() { g_term.bInFlush = false; }
    } done;
    const bool bUp = DisplayUp();
    if (!bUp) {
        if (g_bAlternate) {
            LeaveAlternateScreen();
            g_term.sShownOutput.clear();
        }
        return;
    }
    // Half way through a drag nothing is drawn: the size it ends at is.
    if (g_term.bResizeSettling)
        return;
    if (BelowMinimum()) {
        FlushNotice();
        return;
    }
    if (std::exchange(g_term.bNoticeShown, false))
        g_term.bRepaintAll = true;
    std::string &out = g_term.sOut;
    out.clear();
    // A clear goes inside the repaint's synchronized output (which the
    // renderer gives every flush that big), so the blank screen never shows.
    const char *pSyncStart = g_term.options.bSync ? "\x1b[?2026h" : "";
    const bool bCleared = !g_bAlternate || g_term.bRepaintAll;
    if (!g_bAlternate) {
        out += pSyncStart;
        out += kEnterAlternate;
        out += g_term.sEnableAlternateChars;
        g_bAlternate = 1;
        g_bTouched = 1;
        g_term.bRepaintAll = false;
        RenderForget(g_term.render, 0, 0, g_term.iTermColumns);
    }
    if (g_term.bRepaintAll) {
        // The renderer resets the scroll region, homing the cursor.
        out += pSyncStart;
        out += "\x1b[0m\x1b[2J";
        g_term.bRepaintAll = false;
        RenderForget(g_term.render, 0, 0, g_term.iTermColumns);
    }
    g_term.render.iTermColumns = g_term.iTermColumns;
    RenderFrame &frame = ComposeFrame(g_term.composer, g_term.iTermColumns, g_term.iTermRows);
    bool bSyncOpen = bCleared && g_term.options.bSync;
    RenderFrame &first = g_term.composer.firstPass;
    if (bCleared && DeferFill(frame, first)) {
        RenderDiff(first, g_term.render, g_term.options, out);
        EndSync(bSyncOpen, out);
        // The pattern waits for the terminal's answer to a query that
        // follows the first write: a terminal answers only once it has
        // taken all that came before, so the first write shows on its own
        // rather than read and drawn together with the pattern. The
        // pattern's bytes are made while the answer is on its way.
        const bool bAwait = g_term.bAnswersCursorQuery;
        // The first such write also tries REP, where terminfo claims it:
        // the answer to its query shows where the trial left the cursor,
        // and the pattern is made once that is known.
        RepeatTrialCell trial;
        const bool bTrial = bAwait && g_term.bRepeatClaimed && !g_term.bRepeatTried &&
                            g_term.options.pGlyphs == nullptr &&
                            g_term.options.bSaveRestoreCursor &&
                            FindRepeatTrialCell(frame, first, g_term.iTermColumns, trial);
        if (bTrial)
            RenderRepeatTrial(g_term.render, trial.x, trial.y, kRepeatTrialCount, trial.uAttr,
                              g_term.options, out);
        if (bAwait)
            out += kCursorQuery;
        WriteAll(g_term.fdOut, out);
        out.clear();
        tagCursor answered{};
        if (bTrial) {
            g_term.bAnswersCursorQuery = AwaitCursorReply(kCursorQueryTimeoutMs, answered);
            g_term.bRepeatTried = true;
            g_term.options.bRepeatChar = g_term.bAnswersCursorQuery && answered.uY == trial.y &&
                                         answered.uX == trial.x + 1 + kRepeatTrialCount;
            g_term.bReadInFlush = true;
        }
        RenderDiff(frame, g_term.render, g_term.options, out);
        if (bAwait && !bTrial) {
            g_term.bAnswersCursorQuery = AwaitCursorReply(kCursorQueryTimeoutMs, answered);
            g_term.bReadInFlush = true;
        }
    } else {
        RenderDiff(frame, g_term.render, g_term.options, out);
    }
    EndSync(bSyncOpen, out);
    if (TakeMessageBell())
        out += "\a";
    if (!out.empty())
        WriteAll(g_term.fdOut, out);
}

void TerminalWrite(std::string_view text)
{
    if (g_backend == Backend::kPlain) {
        if (LineConsoleWanted())
            WriteGlyphs(text);
        else
            WriteAll(STDOUT_FILENO, text);
        return;
    }
    if (DisplayUp()) {
        TeletypeWrite(text);
        g_term.sShownOutput.append(text);
        if (g_term.sShownOutput.size() > 4096)
            g_term.sShownOutput.erase(0, g_term.sShownOutput.size() - 4096);
        return;
    }
    if (g_bAlternate)
        TerminalFlush();  // back to the user's screen first
    WriteGlyphs(text);
}

void TerminalIdleWait()
{
    TerminalFlush();
    // A repaint that waited for the terminal's answer read what was typed
    // meanwhile: the keys (or a Ctrl-L) are not kept waiting for the next.
    if (std::exchange(g_term.bReadInFlush, false))
        return;
    int iTimeout = -1;
    if (TakeClockReadFlag())
        iTimeout = MsToNextSecond();
    if (g_term.decoder.Pending()) {
        const int iEscape =
            static_cast<int>(std::max<int64_t>(0, g_term.iEscapeDeadlineMs - NowMs()));
        iTimeout = iTimeout < 0 ? iEscape : std::min(iTimeout, iEscape);
    }
    if (g_term.bResizeSettling) {
        const int iSettle =
            static_cast<int>(std::max<int64_t>(0, g_term.iSettleDeadlineMs - NowMs()));
        iTimeout = iTimeout < 0 ? iSettle : std::min(iTimeout, iSettle);
    }
    // A wake-up taken in an earlier wait that slept no further (a handler's
    // own, or one with no time to wait) is seen at once, as is what a
    // driver completed outside a wait.
    if (WakeUpsPending() || TakeWakeNext())
        iTimeout = 0;
    bool bIgnored = false;
    LoopRunOnce(iTimeout, -1, &bIgnored);
    // What the handlers completed, the program sees as soon as this wait
    // returns: the next wait need not be cut short for it.
    TakeWakeNext();
    TakeSignalledWakeUps();
    if (g_term.decoder.Pending() && NowMs() >= g_term.iEscapeDeadlineMs) {
        std::string keys;
        g_term.decoder.Timeout(keys);
        QueueDecoded(keys);
    }
}

const std::string &TerminalDisplayFault() { return g_sDisplayFault; }

// As write and talk judge it: the group-write bit of the terminal device.
bool TerminalRefusesMessages()
{
    struct stat st {};
    const int fd = g_term.fdIn >= 0 ? g_term.fdIn : STDIN_FILENO;
    if (!isatty(fd) || fstat(fd, &st) != 0)
        return false;
    return (st.st_mode & S_IWGRP) == 0;
}

int32_t TerminalClock() { return static_cast<int32_t>(std::time(nullptr)); }

}  // namespace pcimpl
