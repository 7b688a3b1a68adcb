// The chat line by line. Nothing is drawn, moved or coloured: the menus are
// numbered lists with a prompt, the picker takes a name (a unique start of
// one will do) or a number, call requests and messages come as lines of
// their own, and the conversation is a transcript, the peer's lines as
// "NAME: text" and one's own as typed. The call set-up is the full
// screen's own (MakeCall, AcceptCall) with this module's front: waits,
// answers and the conversation as lines.
//
// Where the terminal echoes what is typed, one's own lines are its echo;
// where input is no terminal (a script's pipe) nothing echoes it, so each
// line is written as typed, and the output reads the same either way.
// Nothing from the peer or the server reaches the terminal as a control
// byte: those are shown as ^X.
#include "app/lines.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app/callinit.h"
#include "app/ipxcode.h"
#include "app/quillor.h"
#include "app/users.h"
#include "netware/netware.h"
#include "pc/pc.h"

namespace {

const char kTitle[] = "Quillor v1.0";
const char kCallTitle[] = "Call Type";
const char kMakeStr[] = "Make Call";
const char kAcceptStr[] = "Accept Call";
const char kSelectTitle[] = "Select User";
const char kNoUsers[] = "No Users Found";
const char kEndChat[] = "End Chat";
const char kDisconnected[] = "Recipient Has Disconnected.";
const char kExitQuestion[] = "Exit Quillor";

constexpr uint8_t kEndOfInput = 0x04;
constexpr uint8_t kEscByte = 0x1B;
// A typed line as the full screen's input line takes it: 78 characters.
constexpr std::size_t kLineCapacity = 78;

// The line being typed, and whether input has ended.
char szLine[kLineCapacity + 1] = {};
std::size_t uLineLength = 0;
bool bLineDone = false;
bool bLastWasReturn = false;
bool bInputEnded = false;
bool bEchoOwnLines = false;
const char *pPeer = "";

// Text from outside (the peer, the server's names) with its control bytes
// made visible.
std::string Visible(const char *pText)
{
    std::string s;
    for (const char *p = pText; *p != '\0'; ++p) {
        const auto u = static_cast<uint8_t>(*p);
        if (u < 0x20 || u == 0x7F) {
            s.push_back('^');
            s.push_back(static_cast<char>(u ^ 0x40));
        } else {
            s.push_back(*p);
        }
    }
    return s;
}

void Say(const std::string &s)
{
    std::fputs(s.c_str(), stdout);
    std::fflush(stdout);
}

void SayLine(const std::string &s) { Say(s + "\n"); }

// Takes one typed byte into the line; an extended key (cursor keys,
// function keys) is no part of a line.
void TakeByte(void)
{
    const uint8_t u = PCConsoleReadByte();
    if (u == 0x00 || u == 0xE0) {
        PCConsoleReadByte();
        return;
    }
    const bool bAfterReturn = bLastWasReturn;
    bLastWasReturn = u == '\r';
    if (u == '\n' && bAfterReturn)
        return;  // CR LF ends one line, not two
    if (u == '\r' || u == '\n') {
        bLineDone = true;
        return;
    }
    if (u == kEndOfInput) {
        bInputEnded = true;
        bLineDone = true;
        return;
    }
    if (u == '\b') {
        if (uLineLength > 0)
            szLine[--uLineLength] = '\0';
        return;
    }
    if ((u < 0x20 && u != kEscByte) || uLineLength >= kLineCapacity)
        return;
    szLine[uLineLength++] = static_cast<char>(u);
    szLine[uLineLength] = '\0';
}

// Where nothing echoes what is typed, a line taken is written as typed.
void EchoLine(void)
{
    if (bEchoOwnLines && !(bInputEnded && uLineLength == 0))
        SayLine(Visible(szLine));
}

void StartLine(void)
{
    uLineLength = 0;
    szLine[0] = '\0';
    bLineDone = false;
}

// Takes what is typed, waiting, until a line is complete; its text in
// szLine. False once input has ended.
bool ReadLine(void)
{
    StartLine();
    if (bInputEnded)
        return false;
    while (!bLineDone)
        if (PCConsoleInputStatus() != 0)
            TakeByte();
    EchoLine();
    return !(bInputEnded && uLineLength == 0);
}

// A Yes/No question, Yes taken for an empty answer as the full screen
// preselects it; the end of input is No.
bool AskYes(const char *pQuestion)
{
    Say(std::string(pQuestion) + " (Y/n)? ");
    if (!ReadLine()) {
        SayLine("");
        return false;
    }
    return uLineLength == 0 || szLine[0] == 'y' || szLine[0] == 'Y';
}

bool SameLetters(const char *a, const char *b, std::size_t uLength)
{
    for (std::size_t i = 0; i < uLength; ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The user a typed answer names: a number of the list, a whole name (case
// aside) or the start of exactly one. -1 for none, with the reason told.
int32_t PickedUser(int32_t iUsers)
{
    char *pEnd = nullptr;
    const long lNumber = std::strtol(szLine, &pEnd, 10);
    if (pEnd != szLine && *pEnd == '\0') {
        if (lNumber >= 1 && lNumber <= iUsers)
            return static_cast<int32_t>(lNumber - 1);
        SayLine("There is no user " + std::string(szLine) + " in the list.");
        return -1;
    }
    int32_t iFound = -1;
    int32_t iMatches = 0;
    std::string sMatches;
    for (int32_t i = 0; i < iUsers; ++i) {
        const char *pName = GetUserName(i);
        if (std::strlen(pName) == uLineLength && SameLetters(pName, szLine, uLineLength))
            return i;
        if (std::strlen(pName) > uLineLength && SameLetters(pName, szLine, uLineLength)) {
            iFound = i;
            ++iMatches;
            sMatches += (iMatches > 1 ? ", " : "") + Visible(pName);
        }
    }
    if (iMatches == 1)
        return iFound;
    if (iMatches == 0)
        SayLine("No user's name begins with " + Visible(szLine) + ".");
    else
        SayLine(Visible(szLine) + " begins " + std::to_string(iMatches) + " names: " + sMatches +
                ".");
    return -1;
}

// The picker: the file server's users as a numbered list, until one is
// chosen (its name) or the answer is empty (null).
const char *PickUser(void)
{
    NWCONN_HANDLE hConn = 0;
    NWGETPRIMARYCONNECTIONID(&hConn);
    const int32_t iUsers = GetUsers(hConn);
    if (iUsers == 0) {
        SayLine(kNoUsers);
        return nullptr;
    }
    SayLine(kSelectTitle);
    for (int32_t i = 0; i < iUsers; ++i)
        SayLine("  " + std::to_string(i + 1) + " " + Visible(GetUserName(i)));
    for (;;) {
        Say(std::string(kSelectTitle) + " (name or number, empty to go back): ");
        if (!ReadLine()) {
            SayLine("");
            return nullptr;
        }
        if (uLineLength == 0)
            return nullptr;
        const int32_t iUser = PickedUser(iUsers);
        if (iUser >= 0)
            return GetUserName(iUser);
    }
}

// ---------------------------------------------------------------------------
// The call set-up's front: its waits and answers as lines.

void LinesOpenWait(const char *pText)
{
    SayLine(pText);
    SayLine("     [ENTER] To Cancel");
    StartLine();
}

void LinesCloseWait(void) {}

// A line typed (or the end of input) cancels the wait. The test of the
// console is the set-up loop's wait, as the full screen's key test is.
int16_t LinesCancelled(void)
{
    if (bInputEnded)
        return 1;
    if (PCConsoleInputStatus() != 0)
        TakeByte();
    if (bLineDone)
        EchoLine();
    return bLineDone ? 1 : 0;
}

// A message box's text breaks its lines with CR; here each is a line.
void LinesTellUser(const char *pText)
{
    std::string s(pText);
    std::replace(s.begin(), s.end(), '\r', '\n');
    SayLine(s);
}

// One typed line of the conversation: 1 when it ended the chat.
int16_t TakeOwnLine(void)
{
    EchoLine();
    const bool bEnd = std::strcmp(szLine, "/end") == 0 || std::strcmp(szLine, "\x1b") == 0;
    if (bInputEnded || (bEnd && AskYes(kEndChat))) {
        SendData(szEndChatWord);
        return 1;
    }
    if (!bEnd)
        SendData(szLine);
    return 0;
}

// The packet waiting, if any: 1 when the peer has ended the chat.
int16_t TakePeerLine(void)
{
    if (PeerHasLeft() != 0) {
        SayLine(kDisconnected);
        return 1;
    }
    if (ReceivedData() == 0)
        return 0;
    ReceiveData(RecBuf);
    if (std::strcmp(RecBuf, szEndChatWord) == 0) {
        SayLine(kDisconnected);
        return 1;
    }
    SayLine(Visible(pPeer) + ": " + Visible(RecBuf));
    return 0;
}

// The conversation as a transcript; one typed byte and one packet a pass,
// as on the full screen.
void LinesTalk(const char *UserName)
{
    pPeer = UserName;
    SayLine("Talking to " + Visible(UserName) + "; /end (or Esc, Enter) ends the chat.");
    StartLine();
    SetPartingWord(szEndChatWord);
    int16_t bDone = 0;
    while (bDone == 0) {
        if (PCConsoleInputStatus() != 0) {
            TakeByte();
            if (bLineDone) {
                bDone = TakeOwnLine();
                StartLine();
            }
        }
        if (TakePeerLine() != 0)
            bDone = 1;
        Yield();
    }
    ClearPartingWord();
}

const tagCallFront LinesFront = {LinesOpenWait, LinesCloseWait, LinesCancelled, LinesTellUser,
                                 LinesTalk};

// The call-type menu as a numbered list. False once the user has left it.
bool CallTypeOnce(void)
{
    SayLine(kCallTitle);
    SayLine(std::string("  1 ") + kMakeStr);
    SayLine(std::string("  2 ") + kAcceptStr);
    SayLine("  0 Exit");
    Say(std::string(kCallTitle) + " (1, 2 or 0): ");
    if (!ReadLine()) {
        SayLine("");
        return false;
    }
    const std::string sAnswer(szLine, uLineLength);
    if (sAnswer == "0" || sAnswer == "\x1b")
        return !AskYes(kExitQuestion);
    const bool bMake = sAnswer == "1" || SameLetters(szLine, kMakeStr, uLineLength + 1);
    const bool bAccept = sAnswer == "2" || SameLetters(szLine, kAcceptStr, uLineLength + 1);
    if (!bMake && !bAccept)
        return true;
    const char *pName = PickUser();
    if (pName == nullptr)
        return !bInputEnded;
    if (bMake)
        MakeCall(pName);
    else
        AcceptCall(pName);
    return !bInputEnded;
}

}  // namespace

void LinesMain(void)
{
    PCUseLineConsole();
    bEchoOwnLines = isatty(STDIN_FILENO) == 0;
    StartNetwork();
    pCallFront = &LinesFront;
    SayLine(std::string(kTitle) + ", line by line");
    while (CallTypeOnce()) {}
    std::fflush(stdout);
    std::exit(0);
}
