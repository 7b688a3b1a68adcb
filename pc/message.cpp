// The message over the bottom row and the station's notice. A message goes
// down with the first key typed after it; the key itself is passed on and
// does its job, so that no key is ever lost to a message. The row it
// covered shows again at the next flush, as the message was never in text
// memory. A message rings the bell, at most once in two seconds however
// many come. The notice (the station's own word, such as its server being
// away) stays under any message, takes no key, and goes only when
// withdrawn. On the line console both are lines of their own.
#include <time.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "pc/pcinternal.h"

namespace pcimpl {
namespace {

// A flood of messages must not become a flood of bells: at most one bell in
// this long, however many messages come.
constexpr int64_t kBellGapMs = 2000;

ConsoleState &Con() { return Machine().console; }

// Milliseconds of the clock the backend runs on: the set clock headless.
int64_t MessageClockMs()
{
    if (g_backend == Backend::kHeadless)
        return static_cast<int64_t>(HeadlessClock()) * 1000;
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A message or notice on the line console: a line of its own, each byte
// its glyph (no control byte acts on the terminal).
void WriteLineOfText(std::string_view cp437Text)
{
    std::string s;
    for (char c : cp437Text) {
        const auto u = static_cast<uint8_t>(c);
        if (u < 0x20 || u == 0x7F) {
            s.push_back('^');
            s.push_back(static_cast<char>(u ^ 0x40));
        } else {
            s.push_back(c);
        }
    }
    s.push_back('\n');
    if (!Con().bAtLineStart)
        s.insert(s.begin(), '\n');
    Con().bAtLineStart = true;
    TerminalWrite(s);
}

void RingBellOnce()
{
    const int64_t iNow = MessageClockMs();
    if (!Con().bRungBell || iNow - Con().iLastBellMs >= kBellGapMs) {
        Con().bRungBell = true;
        Con().iLastBellMs = iNow;
        Con().bMessageBell = true;
        ++Con().uBells;
    }
}

}  // namespace

void DismissMessageOnNewKey()
{
    if (!Con().bMessageUp || Con().keys.size() <= Con().uKeysBeforeMessage)
        return;
    Con().bMessageUp = false;
    Con().uKeysBeforeMessage = 0;
}

bool MessageShowing() { return Con().bMessageUp; }
const std::string &MessageText() { return Con().sMessage; }
const std::string &NoticeText() { return Con().sNotice; }

bool TakeMessageBell()
{
    const bool b = Con().bMessageBell;
    Con().bMessageBell = false;
    return b;
}

uint32_t BellsRung() { return Con().uBells; }

}  // namespace pcimpl

using namespace pcimpl;

void PCConsoleShowMessage(std::string_view cp437Text)
{
    EnsureStarted();
    // The same text again while it shows (a caller's repeated request, a
    // flood) changes nothing on the screen and rings nothing.
    if (Con().bMessageUp && Con().sMessage == cp437Text)
        return;
    if (Con().bLineConsole) {
        WriteLineOfText(cp437Text);
        return;
    }
    Con().sMessage.assign(cp437Text);
    if (!Con().bMessageUp)
        Con().uKeysBeforeMessage = Con().keys.size();
    Con().bMessageUp = true;
    RingBellOnce();
    if (g_backend == Backend::kTerminal)
        TerminalFlush();
}

// A notice may come before the screen is up (the server is away at
// start-up): it waits, unshown, for the terminal.
void PCConsoleShowNotice(std::string_view cp437Text)
{
    if (Con().sNotice == cp437Text)
        return;
    Con().sNotice.assign(cp437Text);
    if (Con().bLineConsole) {
        EnsureStarted();
        WriteLineOfText(cp437Text);
        return;
    }
    if (g_backend == Backend::kTerminal)
        TerminalFlush();
}

void PCConsoleWithdrawNotice()
{
    if (Con().sNotice.empty())
        return;
    Con().sNotice.clear();
    if (g_backend == Backend::kTerminal)
        TerminalFlush();
}
