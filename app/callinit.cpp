// Call set-up. The calling side sends its request through the file server
// at once and every 20 seconds, and answers the called side's "CONNECT" with
// "ACK"; the called side sends "CONNECT" once and waits for "ACK". Neither
// side times out: each waits for its word or for its user's Esc. In every
// pass the key is handled before the packet, so a word that arrives with an
// Esc still starts the conversation.
#include "app/callinit.h"

#include <cstdio>
#include <cstring>

#include "app/talk.h"
#include "netware/netware.h"
#include "velk/velk.h"

char RecBuf[CHAT_TEXT_SIZE] = {};

namespace {

constexpr uint16_t kUserObject = 0x0100;
constexpr uint16_t kMaxConns = 20;
constexpr int32_t kRequestInterval = 20;

constexpr VELKDIM kWaitWidth = 31;
constexpr VELKDIM kWaitHeight = 7;
constexpr VELKCOLOUR kTextColour = 15;

const char kRequestPrefix[] = "Chat request from: ";
const char szNotLoggedIn[] = "User is not logged in.";
const char szNoConnection[] = "Could not make connection.";
const char kWaitingText[] = "Waiting For Connection...";
const char kEstablishingText[] = "Establishing Connection...";
const char kCancelText[] = "     [ESC] To Cancel";

enum { LOGIN_NAME_SIZE = 50, REQUEST_SIZE = 100 };

// The calendar clock in whole seconds. Reading it tells the console's idle
// wait to wake at the next second, so the request goes out on time.
int32_t ReadClock(void)
{
    return PCClockSeconds();
}

// The wait window: 31 x 7, centred below the title bar, its two lines of
// text from three columns in and two rows down.
void OpenWaitWindow(tagFrame *pFrame, const char *pFirstLine)
{
    *pFrame = {};
    pFrame->iPosType = VELK_POS_ABSOLUTE;
    pFrame->fFlags = 0;
    VELKCalcCentredFrame(kWaitWidth, kWaitHeight, &pFrame->iSX, &pFrame->iSY, &pFrame->iDX,
                         &pFrame->iDY);
    const VELKPOS iTextX = static_cast<VELKPOS>(pFrame->iSX + 3);
    const VELKPOS iTextY = static_cast<VELKPOS>(pFrame->iSY + 2);
    VELKCreateWindow(pFrame);
    VELKDrawString(iTextX, iTextY, VELK_ALIGN_LEFT, pFirstLine, kTextColour);
    VELKDrawString(iTextX, static_cast<VELKPOS>(iTextY + 2), VELK_ALIGN_LEFT, kCancelText,
                   kTextColour);
}

// Looks the peer up and opens the link, telling the user when either fails.
bool OpenLinkTo(const char *UserName, uint16_t *pConn)
{
    if (GetUserConnection(UserName, pConn) == 0) {
        VELKInfoMessage(szNotLoggedIn);
        return false;
    }
    if (IPXSetup(*pConn) == 0) {
        VELKInfoMessage(szNoConnection);
        return false;
    }
    return true;
}

bool EscPressed(void)
{
    return VELKIsKeyPressed() != 0 && VELKGetKeyPressed() == VELK_KEY_ESC;
}

// Takes in the waiting packet, if any, and tells whether it is exactly pWord.
// Any other text is dropped.
bool ReceivedWord(const char *pWord)
{
    if (ReceivedData() == 0)
        return false;
    ReceiveData(RecBuf);
    return std::strcmp(RecBuf, pWord) == 0;
}

}  // namespace

int16_t GetUserConnection(const char *pUser, uint16_t *pConn)
{
    NWCONN_HANDLE hConn = 0;
    NWGETPRIMARYCONNECTIONID(&hConn);
    uint16_t wCount = 0;
    uint16_t wList[kMaxConns] = {};
    if (NWGETOBJECTCONNECTIONNUMBERS(hConn, pUser, kUserObject, &wCount, wList, kMaxConns) != 0)
        return 0;
    if (wCount == 0)
        return 0;
    *pConn = wList[0];
    return 1;
}

// When this station's login name cannot be read, the request names its
// connection number instead, so the called user still learns who calls.
void SendChatRequest(uint16_t Conn)
{
    NWCONN_HANDLE hConn = 0;
    NWGETPRIMARYCONNECTIONID(&hConn);
    uint16_t wOwnConn = 0;
    const bool bHaveConn = NWGETCONNECTIONNUMBER(hConn, &wOwnConn) == 0;
    char szName[LOGIN_NAME_SIZE] = {};
    const bool bHaveName =
        bHaveConn &&
        NWGETCONNECTIONINFORMATION(hConn, wOwnConn, szName, nullptr, nullptr, nullptr) == 0;
    szName[LOGIN_NAME_SIZE - 1] = '\0';

    char szRequest[REQUEST_SIZE];
    if (bHaveName && szName[0] != '\0')
        std::snprintf(szRequest, sizeof szRequest, "%s%s", kRequestPrefix, szName);
    else if (bHaveConn)
        std::snprintf(szRequest, sizeof szRequest, "%s%u", kRequestPrefix,
                      static_cast<unsigned>(wOwnConn));
    else
        std::snprintf(szRequest, sizeof szRequest, "%s?", kRequestPrefix);

    uint8_t uResult = 0;
    NWSENDBROADCASTMESSAGE(hConn, szRequest, 1, &Conn, &uResult);
}

void MakeCall(const char *UserName)
{
    int16_t bDone = 0;
    int16_t bCancel = 1;
    uint16_t wConn = 0;
    if (!OpenLinkTo(UserName, &wConn))
        return;

    tagFrame MsgFrame;
    OpenWaitWindow(&MsgFrame, kWaitingText);
    int32_t CurrTime = ReadClock();
    int32_t MsgTime = CurrTime;
    while (bDone == 0) {
        CurrTime = ReadClock();
        if (CurrTime >= MsgTime) {
            SendChatRequest(wConn);
            MsgTime = CurrTime + kRequestInterval;
        }
        if (EscPressed()) {
            bCancel = 1;
            bDone = 1;
        }
        if (ReceivedWord(szConnectWord)) {
            SendData(szAckWord);
            bDone = 1;
            bCancel = 0;
        }
        Yield();
    }
    VELKDestroyWindow();
    if (bCancel == 0)
        Talk(UserName);
    IPXShutDown();
}

void AcceptCall(const char *UserName)
{
    int16_t bDone = 0;
    int16_t bCancel = 1;
    uint16_t wConn = 0;
    if (!OpenLinkTo(UserName, &wConn))
        return;

    SendData(szConnectWord);
    tagFrame MsgFrame;
    OpenWaitWindow(&MsgFrame, kEstablishingText);
    while (bDone == 0) {
        if (EscPressed()) {
            bCancel = 1;
            bDone = 1;
        }
        if (ReceivedWord(szAckWord)) {
            bDone = 1;
            bCancel = 0;
        }
        Yield();
    }
    VELKDestroyWindow();
    if (bCancel == 0)
        Talk(UserName);
    IPXShutDown();
}
