// The conversation screen. One polling loop takes at most one key and at
// most one packet a pass and gives IPX time on every pass.
//
// However this station leaves the conversation, the peer hears "ENDCHAT":
// from Esc and Yes as a line, and otherwise (an exit from inside the call,
// a signal that ends the program) as the link's parting word. When the
// peer's station goes without a word, the file server's watch tells, and
// the conversation ends as if it had said it.
//
// Layout for a W x H display, with T = (H - 8) / 2: the frame from row 3 to
// the bottom with the peer's name on its top border, the upper pane on rows
// 4 to 3 + T, "YOU" on the divider below it, the lower pane down to H - 4,
// "MESSAGE" on the divider on H - 3 and the input line on H - 2.
#include "app/talk.h"

#include <cstring>

#include "app/callinit.h"
#include "app/quillor.h"
#include "velk/velk.h"

int16_t iTopSY = 0;
int16_t iTopDY = 0;
int16_t iBotSY = 0;
int16_t iBotDY = 0;
int16_t iTopCurY = 0;
int16_t iBotCurY = 0;
char Buffer[CHAT_TEXT_SIZE] = {};

namespace {

constexpr VELKCOLOUR kTextColour = 15;
constexpr VELKCOLOUR kDividerColour = 14;
constexpr VELKCHAR kDividerLine = static_cast<VELKCHAR>(0xCD);
constexpr VELKCHAR kDividerLeft = static_cast<VELKCHAR>(0xCC);
constexpr VELKCHAR kDividerRight = static_cast<VELKCHAR>(0xB9);
// From this many typed characters on the cursor is parked, not shown.
constexpr int16_t kCursorFollows = 50;
// A line and its terminator must fit Buffer and the packet's 80 bytes.
constexpr int16_t kWideLineLimit = 78;

const char szEndChat[] = "End Chat";
const char szDisconnected[] = "Recipient Has Disconnected.";
const char kYouText[] = "YOU";
const char kMessageText[] = "MESSAGE";

int16_t InputRow(void) { return static_cast<int16_t>(wDispHeight - 2); }
int16_t RightColumn(void) { return static_cast<int16_t>(wDispWidth - 2); }

// The input line holds W - 2 characters; on a display wider than 81
// columns that would no longer fit Buffer, so there it holds 78.
int16_t InputCapacity(void)
{
    return wDispWidth > 81 ? kWideLineLimit : static_cast<int16_t>(wDispWidth - 2);
}

void ClearInputLine(void)
{
    VELKDrawHorizLine(1, RightColumn(), InputRow(), ' ', kTextColour);
    VELKSetCursorPos(1, InputRow());
}

// Adds a line to a pane, scrolling it up by one once it is full. Lines are
// never wrapped: one longer than the pane is wide is cut at its edge.
void AddPaneLine(int16_t iFirstRow, int16_t iLastRow, int16_t *pCurY, const char *pText)
{
    if (iFirstRow + *pCurY > iLastRow) {
        VELKScrollRectUp(1, iFirstRow, RightColumn(), iLastRow);
        --*pCurY;
    }
    char szLine[CHAT_TEXT_SIZE];
    const std::size_t uWidth = static_cast<std::size_t>(RightColumn());
    std::size_t uLength = strnlen(pText, sizeof szLine - 1);
    if (uLength > uWidth)
        uLength = uWidth;
    std::memcpy(szLine, pText, uLength);
    szLine[uLength] = '\0';
    VELKDrawString(1, static_cast<VELKPOS>(iFirstRow + *pCurY), VELK_ALIGN_LEFT, szLine,
                   kTextColour);
    ++*pCurY;
}

void DrawScreen(tagFrame *pFrame, const char *UserName)
{
    *pFrame = {};
    pFrame->iPosType = VELK_POS_ABSOLUTE;
    pFrame->iSX = 0;
    pFrame->iSY = 3;
    pFrame->iDX = static_cast<VELKPOS>(wDispWidth - 1);
    pFrame->iDY = static_cast<VELKPOS>(wDispHeight - 1);
    pFrame->fFlags = VELK_FRAME_DOUBLE;
    VELKCreateWindow(pFrame);

    const int16_t iTopWndSize = static_cast<int16_t>((wDispHeight - 8) / 2);
    iTopSY = 4;
    iTopDY = static_cast<int16_t>(3 + iTopWndSize);
    iBotSY = static_cast<int16_t>(iTopWndSize + 5);
    iBotDY = static_cast<int16_t>(wDispHeight - 4);

    const VELKPOS iMiddle = static_cast<VELKPOS>(wDispWidth / 2);
    const int16_t iYouRow = static_cast<int16_t>(4 + iTopWndSize);
    const int16_t iMessageRow = static_cast<int16_t>(wDispHeight - 3);
    DrawDivider(iYouRow);
    DrawDivider(iMessageRow);
    VELKDrawString(iMiddle, 3, VELK_ALIGN_CENTRE, UserName, kTextColour);
    VELKDrawString(iMiddle, iYouRow, VELK_ALIGN_CENTRE, kYouText, kTextColour);
    VELKDrawString(iMiddle, iMessageRow, VELK_ALIGN_CENTRE, kMessageText, kTextColour);
}

void EraseLastChar(int16_t *pCharPos)
{
    if (*pCharPos == 0)
        return;
    --*pCharPos;
    VELKSetCursorPos(static_cast<VELKPOS>(1 + *pCharPos), InputRow());
    Buffer[*pCharPos] = '\0';
    VELKPlotChar(static_cast<VELKPOS>(1 + *pCharPos), InputRow(), ' ', kTextColour);
}

void TakeChar(int16_t *pCharPos, VELKKEY wKey)
{
    if (*pCharPos >= InputCapacity())
        return;
    const VELKCHAR cChar = static_cast<VELKCHAR>(wKey);
    Buffer[*pCharPos] = cChar;
    Buffer[*pCharPos + 1] = '\0';
    VELKPlotChar(static_cast<VELKPOS>(1 + *pCharPos), InputRow(), cChar, kTextColour);
    ++*pCharPos;
    if (*pCharPos < kCursorFollows)
        VELKSetCursorPos(static_cast<VELKPOS>(1 + *pCharPos), InputRow());
    else
        VELKHideCursor();
}

void SendLine(int16_t *pCharPos)
{
    ClearInputLine();
    DrawSenderMsg(Buffer);
    SendData(Buffer);
    *pCharPos = 0;
    Buffer[0] = '\0';
}

// One key of the conversation. Gives 1 when the user has ended it.
int16_t HandleKey(VELKKEY wKey, int16_t *pCharPos)
{
    switch (wKey) {
    case VELK_KEY_BACKSPACE: EraseLastChar(pCharPos); return 0;
    case VELK_KEY_ENTER: SendLine(pCharPos); return 0;
    case VELK_KEY_ESC:
        if (VELKQueryMenu(szEndChat, 1) == 0)
            return 0;
        SendData(szEndChatWord);
        return 1;
    default:
        if (wKey >= 0x20 && wKey <= 0xFF)
            TakeChar(pCharPos, wKey);
        return 0;
    }
}

// The packet waiting, if any. Gives 1 when the peer has ended the chat.
// A peer whose station has logged out has ended it, and nothing that still
// comes from its address is its words.
int16_t HandlePacket(void)
{
    if (PeerHasLeft() != 0) {
        VELKInfoMessage(szDisconnected);
        return 1;
    }
    if (ReceivedData() == 0)
        return 0;
    ReceiveData(RecBuf);
    if (std::strcmp(RecBuf, szEndChatWord) == 0) {
        VELKInfoMessage(szDisconnected);
        return 1;
    }
    DrawRecipientMsg(RecBuf);
    return 0;
}

}  // namespace

void DrawDivider(int16_t iY)
{
    VELKDrawHorizLine(1, RightColumn(), iY, kDividerLine, kDividerColour);
    VELKPlotChar(0, iY, kDividerLeft, kDividerColour);
    VELKPlotChar(static_cast<VELKPOS>(wDispWidth - 1), iY, kDividerRight, kDividerColour);
}

void DrawRecipientMsg(const char *pBuffer)
{
    AddPaneLine(iTopSY, iTopDY, &iTopCurY, pBuffer);
}

void DrawSenderMsg(const char *pBuffer)
{
    AddPaneLine(iBotSY, iBotDY, &iBotCurY, pBuffer);
}

void Talk(const char *UserName)
{
    tagFrame TalkFrame;
    DrawScreen(&TalkFrame, UserName);
    ClearInputLine();

    Buffer[0] = '\0';
    int16_t iCharPos = 0;
    iTopCurY = 0;
    iBotCurY = 0;
    int16_t bDone = 0;
    SetPartingWord(szEndChatWord);
    while (bDone == 0) {
        if (VELKIsKeyPressed() != 0)
            bDone = HandleKey(VELKGetKeyPressed(), &iCharPos);
        if (HandlePacket() != 0)
            bDone = 1;
        Yield();
    }
    ClearPartingWord();
    VELKHideCursor();
    VELKDestroyWindow();
}
