// The real terminal behind the PC (first cut: plain output only).
#include <poll.h>
#include <unistd.h>

#include <ctime>

#include "pc/pcinternal.h"

namespace pcimpl {

void TerminalStart()
{
    g_backend = Backend::kPlain;
    ResetAdapter(0xFF, 80, 25, 0, kColourCRTPort, 0, 0);
    RouteStdout();
}

void TerminalStop() {}

void TerminalWrite(std::string_view text)
{
    while (!text.empty()) {
        const ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
        if (n <= 0)
            return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

void TerminalIdleWait()
{
    const int iTimeout = TakeClockReadFlag() ? 1000 : -1;
    WaitOnDescriptors(iTimeout, nullptr, 0);
}

void TerminalFlush() {}
void TerminalCursorMoved() {}
int32_t TerminalClock() { return static_cast<int32_t>(std::time(nullptr)); }

}  // namespace pcimpl
