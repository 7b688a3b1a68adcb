// Call set-up. The calling side sends its request through the file server
// at once and every 20 seconds, and answers the called side's "CONNECT" with
// "ACK"; the called side sends "CONNECT" once and waits for "ACK". Neither
// side times out: each waits for its word or for its user's Esc. In every
// pass the key is handled before the packet, so a word that arrives with an
// Esc still starts the conversation.
//
// A user may be logged in on several stations: the request goes to every
// one of them, "CONNECT" to every station of the caller, and the first of
// them to answer is the peer. Each side asks the file server to watch the
// other's connections, so that a word from the address of a station that
// has since logged out (its port taken by another process) starts nothing,
// and the conversation ends when the peer's station goes without a word.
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
// On this account's own server only its own stations log in.
const char szNotLoggedInHere[] = "User is not logged in.\r"
                                 "\r"
                                 "This is your account's own server:\r"
                                 "no shared server runs on this host,\r"
                                 "so other accounts cannot reach you.";
const char szNoConnection[] = "Could not make connection.";
const char kWaitingText[] = "Waiting For Connection...";
const char kEstablishingText[] = "Establishing Connection...";
const char kCancelText[] = "     [ESC] To Cancel";
// Between the two lines of the caller's wait window while the called user
// is in another call; blanks take it away.
const char kInCallText[] = "In another call now.";
const char kNoInCallText[] = "                    ";
const char szWillSee[] = "User is not logged in.\rThey will see that you called.";
const char kNotNowFormat[] = "%s is not taking calls now.";

enum { LOGIN_NAME_SIZE = 50, REQUEST_SIZE = 100, USER_TEXT_SIZE = 100 };

// The calendar clock in whole seconds. Reading it tells the console's idle
// wait to wake at the next second, so the request goes out on time.
int32_t ReadClock(void) { return PCClockSeconds(); }

// The wait window: 31 x 7, centred below the title bar, its two lines of
// text from three columns in and two rows down.
tagFrame MsgFrame;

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

bool EscPressed(void) { return VELKIsKeyPressed() != 0 && VELKGetKeyPressed() == VELK_KEY_ESC; }

void ScreenOpenWait(const char *pText) { OpenWaitWindow(&MsgFrame, pText); }
void ScreenCloseWait(void) { VELKDestroyWindow(); }
int16_t ScreenCancelled(void) { return EscPressed() ? 1 : 0; }
void ScreenTellUser(const char *pText) { VELKInfoMessage(pText); }

const tagCallFront ScreenFront = {ScreenOpenWait, ScreenCloseWait, ScreenCancelled, ScreenTellUser,
                                  Talk};

NWCONN_HANDLE PrimaryConnection(void)
{
    NWCONN_HANDLE hConn = 0;
    NWGETPRIMARYCONNECTIONID(&hConn);
    return hConn;
}

// Every station of the other user is watched from the start of the call.
void WatchPeerStations(void)
{
    const NWCONN_HANDLE hConn = PrimaryConnection();
    NWCLEARWATCHES(hConn);
    for (uint16_t i = 0; i < PeerStations(); ++i)
        NWWATCHCONNECTION(hConn, PeerConnection(i));
}

void CloseLink(void)
{
    NWCLEARWATCHES(PrimaryConnection());
    IPXShutDown();
}

// The station a word came from is still the one its connection names: the
// connection has not logged out, and the server still gives it the address
// the word came from.
bool SenderStillThere(void)
{
    const NWCONN_HANDLE hConn = PrimaryConnection();
    const uint16_t wConn = PeerConnection(SenderStation());
    if (NWCONNECTIONLOGGEDOUT(hConn, wConn) != 0)
        return false;
    NWINET_ADDR Addr = {};
    if (NWGETINETADDR(hConn, wConn, &Addr) != 0)
        return false;
    return std::memcmp(Addr.networkAddr, RecvHeader.source.network, sizeof Addr.networkAddr) == 0 &&
           std::memcmp(Addr.netNodeAddr, RecvHeader.source.node, sizeof Addr.netNodeAddr) == 0;
}

// Takes in the waiting packet, if any, and tells whether it is exactly pWord
// from a station that is still there; that station is then the peer. Any
// other text is dropped.
bool ReceivedWord(const char *pWord)
{
    if (ReceivedData() == 0)
        return false;
    const uint16_t wFrom = SenderStation();
    ReceiveData(RecBuf);
    if (std::strcmp(RecBuf, pWord) != 0 || !SenderStillThere())
        return false;
    KeepOnlyPeer(wFrom);
    return true;
}

// Looks the peer's stations up and opens the link to them, telling the user
// when either fails.
bool OpenLinkToAll(const char *UserName)
{
    uint16_t wConns[MAX_PEER_STATIONS] = {};
    const uint16_t wCount = GetUserConnections(UserName, wConns, MAX_PEER_STATIONS);
    if (wCount == 0) {
        pCallFront->fnTellUser(NWOnPrivateServer() != 0 ? szNotLoggedInHere : szNotLoggedIn);
        return false;
    }
    if (IPXSetupAny(wConns, wCount) == 0) {
        pCallFront->fnTellUser(szNoConnection);
        return false;
    }
    WatchPeerStations();
    return true;
}

// The called user's state as the file server sees it; NW_USER_UNKNOWN from
// a server that keeps none.
uint8_t CalleeState(const char *UserName, uint8_t uFlags, uint8_t *pNoted)
{
    uint8_t uState = NW_USER_UNKNOWN;
    if (NWGETUSERSTATE(PrimaryConnection(), UserName, uFlags, &uState, pNoted) != 0)
        return NW_USER_UNKNOWN;
    return uState;
}

void ShowNotTakingCalls(const char *UserName)
{
    char szText[USER_TEXT_SIZE];
    std::snprintf(szText, sizeof szText, kNotNowFormat, UserName);
    pCallFront->fnTellUser(szText);
}

// Whether the call may go ahead: a user who takes no calls now, or who is
// not running Quillor, is not called (the server notes the call as missed
// for them) and the caller is told why at once.
bool CalleeMayBeCalled(const char *UserName, uint8_t *pState)
{
    uint8_t uNoted = 0;
    *pState = CalleeState(UserName, NW_NOTE_MISSED, &uNoted);
    if (*pState == NW_USER_NOT_NOW) {
        ShowNotTakingCalls(UserName);
        return false;
    }
    if (*pState == NW_USER_NOT_RUNNING) {
        // On an account's own server nobody of another account ever logs
        // in: that, not a missed call, is what the caller must learn.
        if (NWOnPrivateServer() != 0)
            pCallFront->fnTellUser(szNotLoggedInHere);
        else
            pCallFront->fnTellUser(uNoted != 0 ? szWillSee : szNotLoggedIn);
        return false;
    }
    return true;
}

void DrawInCallLine(const tagFrame &Frame, bool bInCall)
{
    // Line by line there is no box to write into: the news is a line.
    if (pCallFront != &ScreenFront) {
        if (bInCall)
            pCallFront->fnTellUser(kInCallText);
        return;
    }
    VELKDrawString(static_cast<VELKPOS>(Frame.iSX + 3), static_cast<VELKPOS>(Frame.iSY + 3),
                   VELK_ALIGN_LEFT, bInCall ? kInCallText : kNoInCallText, kTextColour);
}

}  // namespace

const tagCallFront *pCallFront = &ScreenFront;

uint16_t GetUserConnections(const char *pUser, uint16_t *pConns, uint16_t wMax)
{
    uint16_t wCount = 0;
    uint16_t wList[kMaxConns] = {};
    if (NWGETOBJECTCONNECTIONNUMBERS(PrimaryConnection(), pUser, kUserObject, &wCount, wList,
                                     kMaxConns) != 0)
        return 0;
    if (wCount > kMaxConns)
        wCount = kMaxConns;
    if (wCount > wMax)
        wCount = wMax;
    for (uint16_t i = 0; i < wCount; ++i)
        pConns[i] = wList[i];
    return wCount;
}

int16_t PeerHasLeft(void) { return NWCONNECTIONLOGGEDOUT(PrimaryConnection(), PeerConnection(0)); }

// The user's first connection.
int16_t GetUserConnection(const char *pUser, uint16_t *pConn)
{
    return GetUserConnections(pUser, pConn, 1) != 0 ? 1 : 0;
}

// When this station's login name cannot be read, the request names its
// connection number instead, so the called user still learns who calls.
void SendChatRequest(uint16_t Conn) { SendChatRequestTo(&Conn, 1); }

void SendChatRequestTo(const uint16_t *pConns, uint16_t wCount)
{
    NWCONN_HANDLE hConn = 0;
    NWGETPRIMARYCONNECTIONID(&hConn);
    uint16_t wOwnConn = 0;
    const bool bHaveConn = NWGETCONNECTIONNUMBER(hConn, &wOwnConn) == 0;
    char szName[LOGIN_NAME_SIZE] = {};
    const bool bHaveName = bHaveConn && NWGETCONNECTIONINFORMATION(hConn, wOwnConn, szName, nullptr,
                                                                   nullptr, nullptr) == 0;
    szName[LOGIN_NAME_SIZE - 1] = '\0';

    char szRequest[REQUEST_SIZE];
    if (bHaveName && szName[0] != '\0')
        std::snprintf(szRequest, sizeof szRequest, "%s%s", kRequestPrefix, szName);
    else if (bHaveConn)
        std::snprintf(szRequest, sizeof szRequest, "%s%u", kRequestPrefix,
                      static_cast<unsigned>(wOwnConn));
    else
        std::snprintf(szRequest, sizeof szRequest, "%s?", kRequestPrefix);

    uint8_t uResults[MAX_PEER_STATIONS] = {};
    if (wCount > MAX_PEER_STATIONS)
        wCount = MAX_PEER_STATIONS;
    NWSENDBROADCASTMESSAGE(hConn, szRequest, wCount, pConns, uResults);
}

void MakeCall(const char *UserName)
{
    int16_t bDone = 0;
    int16_t bCancel = 1;
    int16_t bRefused = 0;
    uint8_t uState = NW_USER_UNKNOWN;
    if (!CalleeMayBeCalled(UserName, &uState))
        return;
    if (!OpenLinkToAll(UserName))
        return;
    uint16_t wConns[MAX_PEER_STATIONS] = {};
    const uint16_t wCount = PeerStations();
    for (uint16_t i = 0; i < wCount; ++i)
        wConns[i] = PeerConnection(i);

    pCallFront->fnOpenWait(kWaitingText);
    if (uState == NW_USER_IN_CALL)
        DrawInCallLine(MsgFrame, true);
    int32_t CurrTime = ReadClock();
    int32_t MsgTime = CurrTime;
    int32_t StateTime = CurrTime + 1;
    while (bDone == 0) {
        CurrTime = ReadClock();
        // Once a second the called user's state: "not now" ends the wait.
        if (CurrTime >= StateTime && uState != NW_USER_UNKNOWN) {
            const uint8_t uNow = CalleeState(UserName, 0, nullptr);
            if (uNow == NW_USER_NOT_NOW) {
                bRefused = 1;
                bDone = 1;
            } else if ((uNow == NW_USER_IN_CALL) != (uState == NW_USER_IN_CALL)) {
                DrawInCallLine(MsgFrame, uNow == NW_USER_IN_CALL);
            }
            if (uNow != NW_USER_UNKNOWN)
                uState = uNow;
            StateTime = CurrTime + 1;
        }
        if (bDone == 0 && CurrTime >= MsgTime) {
            SendChatRequestTo(wConns, wCount);
            MsgTime = CurrTime + kRequestInterval;
        }
        if (pCallFront->fnCancelled() != 0) {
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
    pCallFront->fnCloseWait();
    if (bCancel == 0)
        pCallFront->fnTalk(UserName);
    CloseLink();
    if (bRefused != 0 && bCancel != 0)
        ShowNotTakingCalls(UserName);
}

void AcceptCall(const char *UserName)
{
    int16_t bDone = 0;
    int16_t bCancel = 1;
    if (!OpenLinkToAll(UserName))
        return;

    SendToAllStations(szConnectWord);
    pCallFront->fnOpenWait(kEstablishingText);
    while (bDone == 0) {
        if (pCallFront->fnCancelled() != 0) {
            bCancel = 1;
            bDone = 1;
        }
        if (ReceivedWord(szAckWord)) {
            bDone = 1;
            bCancel = 0;
        }
        Yield();
    }
    pCallFront->fnCloseWait();
    if (bCancel == 0)
        pCallFront->fnTalk(UserName);
    CloseLink();
}
