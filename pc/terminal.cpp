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
//
// This file: the start (line console, plain, terminal), raw mode and its
// return after a stop, putting the terminal back, and where console output
// goes. The terminal's record is the machine's (terminal.h); its input and
// idle wait, its cursor-position query and its flush have files of their
// own.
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
#include <cstdlib>
#include <ctime>
#include <string>

#include "pc/charset.h"
#include "pc/keydecoder.h"
#include "pc/pcinternal.h"
#include "pc/render.h"
#include "pc/terminal.h"
#include "pc/terminfo.h"
#include "pc/termpolicy.h"
#include "pc/termsignals.h"

namespace pcimpl {
namespace {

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

void EnterRawMode()
{
    TerminalState &t = Term();
    if (tcgetattr(t.fdIn, &t.saved) != 0)
        return;
    termios raw = t.saved;
    raw.c_iflag &=
        ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    raw.c_cflag |= CS8;
    // Output processing stays as the user had it: the renderer only moves
    // the cursor with sequences, and console output keeps its newlines.
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    t.raw = raw;
    g_savedForSignals = t.saved;
    g_fdInForSignals = t.fdIn;
    g_fdOutForSignals = t.fdOut;
    if (tcsetattr(t.fdIn, TCSAFLUSH, &raw) == 0) {
        t.bRaw = true;
        g_bTouched = 1;
    }
}

void TerminalAtExit()
{
    if (g_backend != Backend::kTerminal)
        return;
    TerminalStop();
}

// The console as lines: the terminal (or pipe) left as it is, typed bytes
// as its line discipline hands them over, decoded from the locale's
// charset like keys; output every byte as its glyph in that charset.
void StartLineConsole()
{
    TerminalState &t = Term();
    g_backend = Backend::kPlain;
    t.sDisplayFault = "the console is in line mode";
    ResetAdapter(0xFF, 80, 25, 0, kColourCRTPort, 0, 0);
    t.fdIn = STDIN_FILENO;
    WatchInput();
    InstallSignalHandlers();
    const std::string sCodeset = LocaleCodeset();
    t.decoder = KeyDecoder();
    const bool bUtf8 = sCodeset == "UTF-8" || sCodeset == "utf8" || sCodeset == "UTF8";
    if (!bUtf8) {
        t.glyphs = GlyphEncodingFor(sCodeset, "", "", "");
        InputCharset charset{};
        if (InputCharsetFor(sCodeset, charset))
            t.decoder.UseCharset(charset);
    }
}

// A terminal the program may not use: the mode is 0xFF, which the library
// refuses; the input is still watched.
void StartPlain()
{
    TerminalState &t = Term();
    g_backend = Backend::kPlain;
    ResetAdapter(0xFF, 80, 25, 0, kColourCRTPort, 0, 0);
    t.fdIn = STDIN_FILENO;
    WatchInput();
}

// What the policy chose, taken for rendering. REP waits for its trial.
void TakePolicy(const TerminalPolicy &policy)
{
    TerminalState &t = Term();
    t.options = policy.render;
    t.bRepeatClaimed = t.options.bRepeatChar;
    t.bRepeatTried = false;
    t.options.bRepeatChar = false;
    if (!policy.bUtf8) {
        t.glyphs =
            GlyphEncodingFor(policy.sCodeset, policy.sAcsPairs, policy.sEnterAcs, policy.sExitAcs);
        t.options.pGlyphs = &t.glyphs;
        t.sEnableAlternateChars = policy.sEnableAcs;
    }
}

// At most 256 rows and columns (the BIOS keeps them in a byte), and no
// more rows than a page of the 64 KiB segment holds. Text memory is
// blanked (a first touch of its pages, which costs) before the answer
// is read, and the cursor set from the answer after.
void ResetAdapterToTerminal(bool bMono)
{
    TerminalState &t = Term();
    const int iColumns = std::min(t.iTermColumns, 256);
    const int iRows =
        std::min({t.iTermRows, 256, static_cast<int>(kSegmentBytes) / (2 * iColumns)});
    ResetAdapter(bMono ? 7 : 3, static_cast<uint16_t>(iColumns), static_cast<uint16_t>(iRows), 0,
                 bMono ? kMonoCRTPort : kColourCRTPort, 0, 0);
}

// The keys' decoder for the terminal's erase key and charset, then the
// answer to the start-up query: where the cursor stands.
tagCursor ReadStartCursor(const TerminalPolicy &policy)
{
    TerminalState &t = Term();
    tagCursor answered{0, 0};
    if (t.fdIn >= 0) {
        t.decoder = KeyDecoder(t.saved.c_cc[VERASE]);
        InputCharset charset{};
        if (!policy.bUtf8 && InputCharsetFor(policy.sCodeset, charset))
            t.decoder.UseCharset(charset);
        t.bAnswersCursorQuery = AwaitCursorReply(kCursorQueryTimeoutMs, answered);
    }
    return answered;
}

}  // namespace

void ReadTerminalSize()
{
    TerminalState &t = Term();
    winsize ws{};
    if (ioctl(t.fdOut, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0 && ws.ws_row > 0) {
        t.iTermColumns = ws.ws_col;
        t.iTermRows = ws.ws_row;
    }
}

// Back from a stop: raw mode again (the terminal as the program set it,
// not as the shell left it) and, at the next flush, the alternate screen
// entered afresh and every cell sent.
void ResumeAfterStop()
{
    TerminalState &t = Term();
    if (g_bStoppedRaw) {
        g_bStoppedRaw = 0;
        if (t.bRaw && tcsetattr(t.fdIn, TCSAFLUSH, &t.raw) == 0)
            g_bTouched = 1;
        if (g_bStoppedAlternate)
            g_bTouched = 1;  // the next flush enters the alternate screen
        g_bStoppedAlternate = 0;
    }
    t.decoder = KeyDecoder(t.saved.c_cc[VERASE]);
    t.bRepaintAll = true;
}

// Console output to the real standard output: every byte as its glyph, so
// that nothing the program prints can act as a terminal command. Newline,
// carriage return, tab, backspace and bell keep their meaning.
void WriteGlyphs(std::string_view text)
{
    const TerminalState &t = Term();
    std::string s;
    s.reserve(text.size());
    bool bAlternate = false;
    for (char c : text) {
        const auto u = static_cast<uint8_t>(c);
        if (u == '\n' || u == '\r' || u == '\t' || u == '\b' || u == '\a') {
            s.push_back(c);
            continue;
        }
        AppendGlyphBytes(t.glyphs, u, bAlternate, s);
    }
    EndGlyphs(t.glyphs, bAlternate, s);
    WriteAll(t.fdOut, s);
}

void TerminalStart()
{
    TerminalState &t = Term();
    RouteStdout();
    t.bStarted = true;
    if (LineConsoleWanted()) {
        StartLineConsole();
        return;
    }
    TerminalFacts facts = GatherFacts();
    t.sDisplayFault = TerminalRefusal(facts);
    if (!t.sDisplayFault.empty()) {
        StartPlain();
        return;
    }
    g_backend = Backend::kTerminal;
    t.fdOut = STDOUT_FILENO;
    if (isatty(STDIN_FILENO)) {
        t.fdIn = STDIN_FILENO;
    } else {
        t.fdIn = open("/dev/tty", O_RDWR | O_CLOEXEC);
        t.bOwnIn = t.fdIn >= 0;
    }
    ReadTerminalSize();
    InstallSignalHandlers();
    std::atexit(TerminalAtExit);
    // The cursor query goes out as soon as the terminal is raw (so that
    // the answer is neither echoed nor held for a line); the locale and
    // terminfo are read while the answer is on its way.
    if (t.fdIn >= 0) {
        EnterRawMode();
        WriteAll(t.fdOut, kCursorQuery);
        WatchInput();
    }
    facts.sCodeset = LocaleCodeset();
    facts.caps = TerminfoRead(STDOUT_FILENO);
    const TerminalPolicy policy = ChooseTerminalPolicy(facts);
    TakePolicy(policy);
    ResetAdapterToTerminal(policy.bMono);
    const tagCursor answered = ReadStartCursor(policy);
    ActiveCursor() =
        tagCursor{static_cast<uint8_t>(std::min<int>(answered.uX, DisplayColumns() - 1)),
                  static_cast<uint8_t>(std::min<int>(answered.uY, DisplayRows() - 1))};
    t.startCursor = ActiveCursor();
    RenderForget(t.render, DisplayColumns(), DisplayRows(), t.iTermColumns);
}

void TerminalStop()
{
    if (g_backend != Backend::kTerminal)
        return;
    TerminalState &t = Term();
    const bool bWasUp = g_bAlternate;
    if (g_bAlternate)
        LeaveAlternateScreen();
    if (t.bRaw) {
        tcsetattr(t.fdIn, TCSAFLUSH, &t.saved);
        t.bRaw = false;
    }
    g_bTouched = 0;
    if (bWasUp && !t.sShownOutput.empty())
        WriteGlyphs(t.sShownOutput);
    t.sShownOutput.clear();
    if (t.fdIn >= 0)
        PCUnwatchDescriptor(t.fdIn);
    if (t.iEscapeTimer != 0)
        PCStopTimer(t.iEscapeTimer);
    t.iEscapeTimer = 0;
    if (t.bOwnIn)
        close(t.fdIn);
    t.fdIn = -1;
    t.bOwnIn = false;
}

void TerminalGiveBack()
{
    TerminalState &t = Term();
    if (!t.bStarted || (g_backend != Backend::kTerminal && g_backend != Backend::kPlain))
        return;
    TerminalStop();
    if (t.fdIn >= 0)
        PCUnwatchDescriptor(t.fdIn);
    t.fdIn = -1;
    t.bStarted = false;
    g_backend = Backend::kNone;
}

void TerminalWrite(std::string_view text)
{
    TerminalState &t = Term();
    if (g_backend == Backend::kPlain) {
        if (LineConsoleWanted())
            WriteGlyphs(text);
        else
            WriteAll(STDOUT_FILENO, text);
        return;
    }
    if (DisplayUp()) {
        TeletypeWrite(text);
        t.sShownOutput.append(text);
        if (t.sShownOutput.size() > 4096)
            t.sShownOutput.erase(0, t.sShownOutput.size() - 4096);
        return;
    }
    if (g_bAlternate)
        TerminalFlush();  // back to the user's screen first
    WriteGlyphs(text);
}

const std::string &TerminalDisplayFault() { return Term().sDisplayFault; }

// As write and talk judge it: the group-write bit of the terminal device.
bool TerminalRefusesMessages()
{
    struct stat st {};
    const int fd = Term().fdIn >= 0 ? Term().fdIn : STDIN_FILENO;
    if (!isatty(fd) || fstat(fd, &st) != 0)
        return false;
    return (st.st_mode & S_IWGRP) == 0;
}

int32_t TerminalClock() { return static_cast<int32_t>(std::time(nullptr)); }

}  // namespace pcimpl
