// The program's start and its only way out.
//
// The NetWare client and IPX come up before the screen is touched, so their
// failure messages land on the user's own, unchanged screen.
#include "app/quillor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "app/callmenu.h"
#include "app/presence.h"
#include "netware/netware.h"
#include "velk/velk.h"

int16_t wDispWidth = 0;
int16_t wDispHeight = 0;

tagHelpString hCall[3] = {
    {"Select whether you are going to be making"},
    {"the initial call, or accepting one from"},
    {"from another user."},
};

tagHelpString hPick[6] = {
    {"Pick the user to call, or your caller."},
    {"free  runs Quillor and is free to talk"},
    {"busy  in a conversation now"},
    {"off   takes no calls now"},
    {"away  is not running Quillor"},
    {"F2 turns your own calls on or off."},
};

tagHelpSection hHelpText[2] = {
    {45, 7, "Call Type", 3, hCall},
    {45, 10, "Select User", 6, hPick},
};

namespace {

const char kTitle[] = "Quillor v1.0";
const char kVersion[] = "1.0";
const char kAppName[] = "Quillor";
const char kBanner[] = "Terminal chat over IPX";
// Without a shared server no other account's station can be called.
const char kPrivateBanner[] = "Private server: this account only";

constexpr int16_t kTitleBarRows = 3;
constexpr int16_t kMinColumns = 80;
// The title bar and, centred below it, the user picker, the tallest box
// (20 rows); the conversation needs 10.
constexpr int16_t kPickerRows = 20;
constexpr int16_t kMinRows = kTitleBarRows + kPickerRows;

constexpr uint16_t kScreenNoMemory = 0xFFFF;
constexpr uint16_t kScreenBadMode = 0xFFFE;

[[noreturn]] void FailStartUp(void)
{
    std::fflush(stdout);
    std::exit(1);
}

// Text from outside (a path, a configuration line, what a server said)
// reaches the user's terminal with its control bytes, and any byte past
// ASCII, written out: "\x1b", never the byte itself.
void PrintLine(const char *pText, size_t uLength)
{
    std::fputs("quillor: ", stderr);
    for (size_t i = 0; i < uLength; ++i) {
        const unsigned char c = static_cast<unsigned char>(pText[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\')
            std::fputc(c, stderr);
        else
            std::fprintf(stderr, "\\x%02x", c);
    }
    std::fputc('\n', stderr);
}

// Below a start-up row on standard output, the cause on standard error.
void PrintCause(const char *pCause)
{
    std::fflush(stdout);
    if (*pCause != '\0')
        PrintLine(pCause, std::strlen(pCause));
}

// One line each, said before anything else.
void PrintNotes(const char *pNotes)
{
    while (*pNotes != '\0') {
        const char *pEnd = std::strchr(pNotes, '\n');
        const size_t uLength = pEnd ? static_cast<size_t>(pEnd - pNotes) : std::strlen(pNotes);
        PrintLine(pNotes, uLength);
        pNotes += uLength + (pEnd ? 1 : 0);
    }
}

void StartNetWare(void)
{
    const NWCCODE r = NWCALLSINIT(nullptr, nullptr);
    PrintNotes(NWStartUpNotes());
    if (r != 0) {
        std::printf("Error (%x): Can't initialise NetWare library.\n", static_cast<unsigned>(r));
        PrintCause(NWFailureCause());
        FailStartUp();
    }
}

// Only the low byte of IPX's answer counts.
void StartIPX(void)
{
    const uint8_t uResult = static_cast<uint8_t>(IPXInitialize());
    if (uResult != 0) {
        std::printf("Error (%x): Can't initialise IPX.\n", static_cast<unsigned>(uResult));
        PrintCause(NWFailureCause());
        FailStartUp();
    }
}

void StartScreen(void)
{
    const uint16_t wResult = VELKInitScreen();
    if (wResult == kScreenBadMode) {
        std::printf("Error: Unsupported video mode:-\n80 column text modes only.\n");
        PrintCause(VELKGetScreenFault());
        FailStartUp();
    }
    if (wResult == kScreenNoMemory) {
        std::printf("Error: Memory allocation failure.\n");
        FailStartUp();
    }
}

// A 40-column mode passes the video-mode test; it is refused here, after
// the user's screen has been put back, so the message lands on it.
void CheckDisplaySize(void)
{
    wDispWidth = VELKGetScreenMetric(VELK_METRIC_WIDTH);
    wDispHeight = VELKGetScreenMetric(VELK_METRIC_HEIGHT);
    if (wDispWidth < kMinColumns) {
        VELKCleanUp();
        std::printf("Error: 80 column text mode required.\n");
        std::fflush(stdout);
        std::fprintf(stderr, "quillor: only %d columns; %d needed\n", wDispWidth, kMinColumns);
        FailStartUp();
    }
    // Fewer rows and the picker would run off the screen.
    if (wDispHeight < kMinRows) {
        VELKCleanUp();
        std::printf("Error: %d row text mode required.\n", kMinRows);
        std::fflush(stdout);
        std::fprintf(stderr, "quillor: only %d rows; %d needed\n", wDispHeight, kMinRows);
        FailStartUp();
    }
}

void PaintShell(void)
{
    VELKDrawInitString(0, 0, VELK_ALIGN_LEFT, kTitle);
    const char *pBanner = NWOnPrivateServer() != 0 ? kPrivateBanner : kBanner;
    VELKDrawInitString(0, 1, VELK_ALIGN_LEFT, pBanner);
    VELKInitApplication(kTitleBarRows, kAppName, Terminate, hHelpText);
    VELKSetNumHelpSections(2);
    VELKDrawTitleString(2, 1, VELK_ALIGN_LEFT, kTitle);
    VELKDrawTitleString(static_cast<VELKPOS>(wDispWidth - 3), 1, VELK_ALIGN_RIGHT, pBanner);
    // A window made smaller than this later shows a notice instead.
    VELKSetScreenMinimum(kMinColumns, kMinRows);
}

}  // namespace

void StartNetwork(void)
{
    StartNetWare();
    StartIPX();
}

void Initialise(void)
{
    StartNetwork();
    StartScreen();
    CheckDisplaySize();
    PaintShell();
}

void Terminate(void)
{
    VELKCleanUp();
    std::fflush(stdout);
    std::exit(0);
}

namespace {

const char kUsage[] = "usage: quillor [--lines | --help | --version]\n"
                      "A full-screen chat with another user of the file server; with --lines\n"
                      "the same chat line by line, for screen readers, editors and pipes. It\n"
                      "takes no operands; the file server and the station's IPX address come\n"
                      "from the configuration file /etc/quillor/quillor.conf or the environment:\n"
                      "  QUILLOR_SERVER    the file server: a socket path or\n"
                      "                    ssh://[USER@]HOST[:PORT][/SOCKET]\n"
                      "  QUILLOR_LOGIN     the name to log in under, on a server that lets\n"
                      "                    stations choose it (this account's own server)\n"
                      "  QUILLOR_CONFIG    another configuration file\n"
                      "  QUILLOR_IPX_ADDR  HOST[:PORT] for the station's UDP socket\n"
                      "  NO_COLOR          when set, the monochrome look on a colour terminal\n"
                      "See quillor(1).\n";

}  // namespace

int ReadCommandLine(int argc, char **argv)
{
    if (argc <= 1)
        return RUN_SCREEN;
    const std::string_view sArg = argv[1];
    if (argc == 2 && (sArg == "--help" || sArg == "-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (argc == 2 && sArg == "--version") {
        std::printf("quillor %s\n", kVersion);
        return 0;
    }
    if (argc == 2 && sArg == "--lines")
        return RUN_LINES;
    // The first argument that cannot stand: an option alone is fine.
    const bool bKnown =
        sArg == "--help" || sArg == "-h" || sArg == "--version" || sArg == "--lines";
    const char *pBad = bKnown ? argv[2] : argv[1];
    if (pBad[0] == '-')
        std::fprintf(stderr, "quillor: unknown option %s\n", pBad);
    else
        std::fprintf(stderr, "quillor: takes no operands (%s)\n", pBad);
    std::fputs(kUsage, stderr);
    return 2;
}

void QuillorMain(void)
{
    Initialise();
    StartCalls();
    CallMenu();
    Terminate();
}
