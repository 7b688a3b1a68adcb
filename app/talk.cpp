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

#include <cstdio>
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
constexpr VELKCHAR kBorderLine = static_cast<VELKCHAR>(0xCD);
constexpr VELKCOLOUR kMarkColour = 15;
constexpr VELKCOLOUR kBlankColour = 0;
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

// What a pane keeps of its lines: the newest kHistoryLines in a ring, and
// how far back from the newest the pane is showing (0 while it shows them).
// Two panes of 1,000 lines of 80 bytes: 160,000 bytes a station, whatever
// the conversation's length.
constexpr int16_t kHistoryLines = 1000;
struct tagPaneHistory {
    char szLines[kHistoryLines][CHAT_TEXT_SIZE];
    int16_t iFirst;  // ring index of the oldest line kept
    int16_t iCount;  // lines kept
    int16_t iBack;   // lines between the pane's last row and the newest line
};

// The pane's rows and the row that takes the next line, with the lines it
// keeps: the upper pane's or the lower's.
struct tagPane {
    int16_t *pFirstRow;
    int16_t *pLastRow;
    int16_t *pCurY;
    tagPaneHistory *pHistory;
};

tagPaneHistory TopHistory;
tagPaneHistory BotHistory;
const tagPane TopPane = {&iTopSY, &iTopDY, &iTopCurY, &TopHistory};
const tagPane BotPane = {&iBotSY, &iBotDY, &iBotCurY, &BotHistory};
// The peer's name on the frame, drawn again when a mark over it goes.
const char *pPeerName = "";

int16_t PaneRows(const tagPane &pane)
{
    return static_cast<int16_t>(*pane.pLastRow - *pane.pFirstRow + 1);
}

void ForgetHistory(tagPaneHistory *pHistory)
{
    pHistory->iFirst = 0;
    pHistory->iCount = 0;
    pHistory->iBack = 0;
}

void RememberLine(tagPaneHistory *pHistory, const char *pText)
{
    int16_t iSlot = 0;
    if (pHistory->iCount < kHistoryLines) {
        iSlot = static_cast<int16_t>((pHistory->iFirst + pHistory->iCount) % kHistoryLines);
        ++pHistory->iCount;
    } else {
        iSlot = pHistory->iFirst;
        pHistory->iFirst = static_cast<int16_t>((pHistory->iFirst + 1) % kHistoryLines);
    }
    char *pLine = pHistory->szLines[iSlot];
    const std::size_t uLength = strnlen(pText, CHAT_TEXT_SIZE - 1);
    std::memcpy(pLine, pText, uLength);
    pLine[uLength] = '\0';
}

// Line i of those kept, from 0 for the oldest.
const char *KeptLine(const tagPaneHistory *pHistory, int16_t i)
{
    return pHistory->szLines[(pHistory->iFirst + i) % kHistoryLines];
}

// The farthest back a pane can look: its first row showing the oldest line.
int16_t MostBack(const tagPane &pane)
{
    const int16_t iMost = static_cast<int16_t>(pane.pHistory->iCount - PaneRows(pane));
    return iMost > 0 ? iMost : 0;
}

// Into pLine (CHAT_TEXT_SIZE bytes) the text as far as a pane's row holds
// it, from column 1 to the edge.
void CutToPane(const char *pText, char *pLine)
{
    const std::size_t uWidth = static_cast<std::size_t>(RightColumn());
    std::size_t uLength = strnlen(pText, CHAT_TEXT_SIZE - 1);
    if (uLength > uWidth)
        uLength = uWidth;
    std::memcpy(pLine, pText, uLength);
    pLine[uLength] = '\0';
}

// One row of a pane: the text from column 1, cut at the pane's edge, the
// rest of the row blank as the window's inside is when it opens.
void DrawPaneRow(int16_t iY, const char *pText)
{
    VELKDrawHorizLine(1, RightColumn(), iY, ' ', kBlankColour);
    char szLine[CHAT_TEXT_SIZE];
    CutToPane(pText, szLine);
    VELKDrawString(1, iY, VELK_ALIGN_LEFT, szLine, kTextColour);
}

// The row above each pane carries its label (the peer's name on the frame's
// top border, "YOU" on the divider) and, while the pane shows history, a
// mark at its right end that says how far back.
int16_t LabelRow(const tagPane &pane) { return static_cast<int16_t>(*pane.pFirstRow - 1); }

void DrawLabelRow(const tagPane &pane)
{
    const int16_t iY = LabelRow(pane);
    const VELKPOS iMiddle = static_cast<VELKPOS>(wDispWidth / 2);
    if (pane.pHistory == &TopHistory) {
        // The window's own border colour: white on monochrome, yellow on colour.
        VELKDrawHorizLine(1, RightColumn(), iY, kBorderLine, iScnType == 0 ? 15 : 14);
        VELKDrawString(iMiddle, iY, VELK_ALIGN_CENTRE, pPeerName, kTextColour);
    } else {
        DrawDivider(iY);
        VELKDrawString(iMiddle, iY, VELK_ALIGN_CENTRE, kYouText, kTextColour);
    }
    const int16_t iBack = pane.pHistory->iBack;
    if (iBack == 0)
        return;
    char szMark[48];
    std::snprintf(szMark, sizeof szMark, " %d line%s back, End: newest ", iBack,
                  iBack == 1 ? "" : "s");
    VELKDrawString(static_cast<VELKPOS>(wDispWidth - 3), iY, VELK_ALIGN_RIGHT, szMark, kMarkColour);
}

// The pane drawn whole from what it keeps: the newest lines from its first
// row down, or, looking back, the lines that end iBack before the newest.
void DrawPaneView(const tagPane &pane)
{
    const tagPaneHistory *pHistory = pane.pHistory;
    const int16_t iRows = PaneRows(pane);
    int16_t iShown = pHistory->iCount - pHistory->iBack < iRows
                         ? static_cast<int16_t>(pHistory->iCount - pHistory->iBack)
                         : iRows;
    if (iShown < 0)
        iShown = 0;
    const int16_t iFirstLine = static_cast<int16_t>(pHistory->iCount - pHistory->iBack - iShown);
    for (int16_t iRow = 0; iRow < iRows; ++iRow) {
        const int16_t iY = static_cast<int16_t>(*pane.pFirstRow + iRow);
        DrawPaneRow(iY, iRow < iShown ? KeptLine(pHistory, static_cast<int16_t>(iFirstLine + iRow))
                                      : "");
    }
    *pane.pCurY = iShown;
    DrawLabelRow(pane);
}

// Moves a pane's view by iLines (positive: back in time), within what it
// keeps; only a view that moved is drawn again.
void ScrollPane(const tagPane &pane, int16_t iLines)
{
    int iBack = pane.pHistory->iBack + iLines;
    if (iBack > MostBack(pane))
        iBack = MostBack(pane);
    if (iBack < 0)
        iBack = 0;
    if (iBack == pane.pHistory->iBack)
        return;
    pane.pHistory->iBack = static_cast<int16_t>(iBack);
    DrawPaneView(pane);
}

// A page is the pane's height less one row, so that one line stays in view.
int16_t PageOf(const tagPane &pane)
{
    const int16_t iRows = PaneRows(pane);
    return iRows > 1 ? static_cast<int16_t>(iRows - 1) : 1;
}

void BackToNewest(void)
{
    ScrollPane(TopPane, static_cast<int16_t>(-TopHistory.iBack));
    ScrollPane(BotPane, static_cast<int16_t>(-BotHistory.iBack));
}

// Adds a line to a pane, scrolling it up by one once it is full. Lines are
// never wrapped: one longer than the pane is wide is cut at its edge. A
// pane showing history is left as it is, only its mark counting one more.
void AddPaneLine(const tagPane &pane, const char *pText)
{
    RememberLine(pane.pHistory, pText);
    if (pane.pHistory->iBack > 0) {
        // The same lines stay in view, one more back; at the oldest kept,
        // with the oldest just dropped, the view moves on by the line.
        if (pane.pHistory->iBack < MostBack(pane)) {
            ++pane.pHistory->iBack;
            DrawLabelRow(pane);
        } else {
            DrawPaneView(pane);
        }
        return;
    }
    const int16_t iFirstRow = *pane.pFirstRow;
    const int16_t iLastRow = *pane.pLastRow;
    int16_t *pCurY = pane.pCurY;
    if (iFirstRow + *pCurY > iLastRow) {
        VELKScrollRectUp(1, iFirstRow, RightColumn(), iLastRow);
        --*pCurY;
    }
    char szLine[CHAT_TEXT_SIZE];
    CutToPane(pText, szLine);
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

// The input line as typed so far, with the cursor after it (or parked).
void DrawInputLine(int16_t iCharPos)
{
    ClearInputLine();
    for (int16_t i = 0; i < iCharPos; ++i)
        VELKPlotChar(static_cast<VELKPOS>(1 + i), InputRow(), Buffer[i], kTextColour);
    if (iCharPos < kCursorFollows)
        VELKSetCursorPos(static_cast<VELKPOS>(1 + iCharPos), InputRow());
    else
        VELKHideCursor();
}

// The screen has a new size: the frame made again to fill it, the panes
// drawn from what they keep (a pane looking back stays as far back as its
// new height allows), the typed line as it was.
void FollowScreenSize(tagFrame *pFrame, int16_t iCharPos)
{
    VELKDestroyWindow();
    wDispWidth = VELKGetScreenMetric(VELK_METRIC_WIDTH);
    wDispHeight = VELKGetScreenMetric(VELK_METRIC_HEIGHT);
    DrawScreen(pFrame, pPeerName);
    for (const tagPane *pPane : {&TopPane, &BotPane}) {
        if (pPane->pHistory->iBack > MostBack(*pPane))
            pPane->pHistory->iBack = MostBack(*pPane);
        DrawPaneView(*pPane);
    }
    DrawInputLine(iCharPos);
}

// The library's own record of the screen's size, read every pass.
bool ScreenSizeChanged(void) { return iScnWidth != wDispWidth || iScnHeight != wDispHeight; }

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
    case VELK_KEY_PGUP: ScrollPane(TopPane, PageOf(TopPane)); return 0;
    case VELK_KEY_PGDN: ScrollPane(TopPane, static_cast<int16_t>(-PageOf(TopPane))); return 0;
    case VELK_KEY_UP: ScrollPane(TopPane, 1); return 0;
    case VELK_KEY_DOWN: ScrollPane(TopPane, -1); return 0;
    // Some terminals keep Ctrl-PgUp and Ctrl-PgDn for their tabs; Ctrl-Up
    // and Ctrl-Down move one's own pane by a line there.
    case VELK_KEY_CTRL_UP: ScrollPane(BotPane, 1); return 0;
    case VELK_KEY_CTRL_DOWN: ScrollPane(BotPane, -1); return 0;
    case VELK_KEY_CTRL_PGUP: ScrollPane(BotPane, PageOf(BotPane)); return 0;
    case VELK_KEY_CTRL_PGDN: ScrollPane(BotPane, static_cast<int16_t>(-PageOf(BotPane))); return 0;
    case VELK_KEY_END: BackToNewest(); return 0;
    case VELK_KEY_BACKSPACE:
        BackToNewest();
        EraseLastChar(pCharPos);
        return 0;
    case VELK_KEY_ENTER:
        BackToNewest();
        SendLine(pCharPos);
        return 0;
    case VELK_KEY_ESC:
        if (VELKQueryMenu(szEndChat, 1) == 0)
            return 0;
        SendData(szEndChatWord);
        return 1;
    default:
        if (wKey >= 0x20 && wKey <= 0xFF) {
            BackToNewest();
            TakeChar(pCharPos, wKey);
        }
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

void DrawRecipientMsg(const char *pBuffer) { AddPaneLine(TopPane, pBuffer); }

void DrawSenderMsg(const char *pBuffer) { AddPaneLine(BotPane, pBuffer); }

void Talk(const char *UserName)
{
    tagFrame TalkFrame;
    pPeerName = UserName;
    DrawScreen(&TalkFrame, UserName);
    ClearInputLine();

    Buffer[0] = '\0';
    int16_t iCharPos = 0;
    iTopCurY = 0;
    iBotCurY = 0;
    ForgetHistory(&TopHistory);
    ForgetHistory(&BotHistory);
    pPeerName = UserName;
    int16_t bDone = 0;
    SetPartingWord(szEndChatWord);
    while (bDone == 0) {
        if (VELKIsKeyPressed() != 0)
            bDone = HandleKey(VELKGetKeyPressed(), &iCharPos);
        // Looked at every pass, not only on the resize key: a box over the
        // conversation (the End Chat question) may have read that.
        if (bDone == 0 && ScreenSizeChanged())
            FollowScreenSize(&TalkFrame, iCharPos);
        if (HandlePacket() != 0)
            bDone = 1;
        Yield();
    }
    ClearPartingWord();
    VELKHideCursor();
    VELKDestroyWindow();
}
