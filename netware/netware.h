// The NetWare client and IPX calls the chat makes, with their records.
//
// There is no NetWare here: the client calls speak to quillor-server over
// its wire protocol (wire/PROTOCOL.md), and IPX packets travel whole in
// UDP datagrams, one packet a datagram. Network numbers, nodes and sockets
// are held high byte first, as they travel.
//
// The server: QUILLOR_SERVER, else the `server` of /etc/quillor/quillor.conf
// (QUILLOR_CONFIG names another file): a socket path, or
// ssh://[USER@]HOST[:PORT][/SOCKET] for a server on another host, reached
// through ssh running `quillor-server --relay` there. Without either, the
// host's shared server at /run/quillor/server.sock if one answers there (or
// is installed, then tried until it does), else this account's private one
// ($XDG_RUNTIME_DIR/quillor/server.sock, or /tmp/quillor-UID/server.sock),
// started as `quillor-server --private` from beside the program when none
// answers. Where the server lets stations choose their names, QUILLOR_LOGIN
// is the login name; else the account is.
//
// Chat packets between stations are sealed by the IPX driver (see
// ipxseal.h): the program's packets keep their layout, and a datagram that
// does not open never completes a listen.
//
// A station's IPX address: network 00000001, the one network of every
// station that shares a server (the UDP tunnel has no routers), and a node
// of the IPv4 address and UDP port it has bound, high byte first. The
// address is QUILLOR_IPX_ADDR=host[:port] or the file's ipx-address, else
// one the server's other stations can reach: the local end of the route
// toward the server's host through SSH, a LAN address of this host for a
// shared server, 127.0.0.1 for a private or a one-off one.
//
// Completion codes of the client calls: 0x89nn carries the server's own code
// nn, 0x88nn a failure on this side (no server, connection lost, no answer
// within 2 s, a bad argument).
#ifndef NETWARE_NETWARE_H
#define NETWARE_NETWARE_H

#include <cstdint>
#include <memory>

#include "pc/pc.h"

typedef uint16_t NWCONN_HANDLE;
typedef uint16_t NWCCODE;

#pragma pack(push, 1)
struct IPXAddress {
    uint8_t network[4];
    uint8_t node[6];
    uint8_t socket[2];
};
static_assert(sizeof(IPXAddress) == 12, "IPX address layout");

struct IPXHeader {
    uint16_t checkSum;
    uint16_t length;
    uint8_t transportControl;
    uint8_t packetType;
    IPXAddress destination;
    IPXAddress source;
};
static_assert(sizeof(IPXHeader) == 30, "IPX header layout");

struct ECBFragment {
    void *address;
    uint16_t size;
};

struct ECB {
    void *linkAddress;
    void (*ESRAddress)(void);
    uint8_t inUseFlag;
    uint8_t completionCode;
    uint16_t socketNumber;
    uint8_t IPXWorkspace[4];
    uint8_t driverWorkspace[12];
    uint8_t immediateAddress[6];
    uint16_t fragmentCount;
    ECBFragment fragmentDescriptor[2];
};

struct NWINET_ADDR {
    uint8_t networkAddr[4];
    uint8_t netNodeAddr[6];
    uint16_t socket;
    uint16_t connType;
};
#pragma pack(pop)

// ---------------------------------------------------------------------------
// The station: one record for what a station process keeps, the PC it runs
// on (its console and run loop), its IPX driver (the UDP socket, the IPX
// sockets, listens and sends, the keys) and its NetWare client (the server
// chosen, the connection, the watches, the scan under way). main() makes
// one, a test one for each case; the calls act on the newest alive (before
// any is made, on one the process keeps). Its end sends the parting packet
// if one is set and closes the link to the server without a word on the
// screen.
namespace nwclient {
struct ClientState;
}
namespace ipxdriver {
struct DriverState;
}
class NWStation {
public:
    NWStation();
    ~NWStation();
    NWStation(const NWStation &) = delete;
    NWStation &operator=(const NWStation &) = delete;

private:
    PCMachine m_machine;
    std::unique_ptr<ipxdriver::DriverState> m_pDriver;
    std::unique_ptr<nwclient::ClientState> m_pClient;
    ipxdriver::DriverState *m_pOuterDriver;
    nwclient::ClientState *m_pOuter;
};

// ---------------------------------------------------------------------------
// NetWare client library. Each call gives a completion code, 0 for success.

NWCCODE NWCALLSINIT(void *reserved1, void *reserved2);
NWCCODE NWGETPRIMARYCONNECTIONID(NWCONN_HANDLE *pConnHandle);
NWCCODE NWSCANOBJECT(NWCONN_HANDLE conn, const char *searchName, uint16_t objType, uint32_t *objID,
                     char *objName, uint16_t *rObjType, uint8_t *hasPropertiesFlag,
                     uint8_t *objFlags, uint8_t *objSecurity);
NWCCODE NWGETOBJECTCONNECTIONNUMBERS(NWCONN_HANDLE conn, const char *objName, uint16_t objType,
                                     uint16_t *numConns, uint16_t *connList, uint16_t maxConns);
NWCCODE NWGETCONNECTIONNUMBER(NWCONN_HANDLE conn, uint16_t *connNumber);
NWCCODE NWGETCONNECTIONINFORMATION(NWCONN_HANDLE conn, uint16_t connNumber, char *objName,
                                   uint16_t *objType, uint32_t *objID, uint8_t *loginTime);
NWCCODE NWSENDBROADCASTMESSAGE(NWCONN_HANDLE conn, const char *message, uint16_t connCount,
                               const uint16_t *connList, uint8_t *resultList);
// The station's address, and (to the IPX driver, not to the caller) the key
// its chat packets are sealed with: from then on packets to that node are
// sealed for it and only its own are taken from it. 0x89E0 for a station of
// a version that does not seal.
NWCCODE NWGETINETADDR(NWCONN_HANDLE conn, uint16_t connNumber, NWINET_ADDR *inetAddr);
uint16_t NWWORDSWAP(uint16_t value);
// Not Novell's: why the last NWCALLSINIT or IPXInitialize that failed did
// so, for a line on standard error (the server tried and the system's
// error text; the IPX address and why it could not be bound).
const char *NWFailureCause(void);
// Also not Novell's: what the last NWCALLSINIT had to say that did not stop
// it (a place passed over, an unknown key in the configuration), one line
// each, for standard error before the screen comes up. The text is as the
// layers found it: the program shows its control bytes visibly.
const char *NWStartUpNotes(void);
// Not Novell's: 1 when the station is logged in to this account's own
// private server (no shared server answered at start-up), which the
// stations of other accounts cannot reach; else 0.
int16_t NWOnPrivateServer(void);

// Watches: the file server tells this station when a connection it watches
// logs out, whatever the reason (the station ended, was killed, lost its
// host or its link). NWWATCHCONNECTION adds one (a connection that is not
// logged in counts as gone at once, and its code is the server's); at most
// 32 at a time. NWCLEARWATCHES ends them all. NWCONNECTIONLOGGEDOUT gives 1
// once the watched connection has logged out, else 0 (also for one never
// watched); it reads nothing itself: the server's LOGGED OUT is taken in
// while the station waits (for a key or for an answer). Watches do not
// outlive the connection to the server: after a reconnect none is set, and
// none counts as gone.
NWCCODE NWWATCHCONNECTION(NWCONN_HANDLE conn, uint16_t connNumber);
NWCCODE NWCLEARWATCHES(NWCONN_HANDLE conn);
int16_t NWCONNECTIONLOGGEDOUT(NWCONN_HANDLE conn, uint16_t connNumber);

// Calls, not Novell's: the file server keeps for each user whether the user
// takes calls now ("not now" holds for every station of the user, on any
// host), tells what each user can do about a call, and keeps the calls a
// user missed. A server that predates them answers 0x89FB.
enum : uint8_t { NW_CALLS_ON = 0, NW_CALLS_OFF = 1 };
enum : uint8_t {
    NW_USER_NOT_RUNNING = 0,  // no station of the user is logged in
    NW_USER_FREE = 1,
    NW_USER_IN_CALL = 2,     // a station of the user is in a call
    NW_USER_NOT_NOW = 3,     // the user takes no calls now
    NW_USER_UNKNOWN = 0xFF,  // the server did not say
};
enum : uint8_t { NW_NOTE_MISSED = 0x01 };
enum { NW_MAX_MISSED_CALLS = 50 };
// SEND BROADCAST's result for a station whose user takes no calls now.
enum : uint8_t { NW_NOT_TAKING_CALLS = 0xE8 };

struct NWMISSED_CALL {
    char callerName[48];
    int64_t lastTime;  // seconds since 1970 UTC
    uint16_t times;
};

// The user's calls on or off. The client keeps the state it last set and
// sets it again each time it logs in afresh (a server restarted knows none);
// a state that could not reach the server (0x88nn) is kept too, and set at
// the next login.
NWCCODE NWSETCALLS(NWCONN_HANDLE conn, uint8_t state);
// The user's state as the server holds it (another station may have set it).
NWCCODE NWGETCALLS(NWCONN_HANDLE conn, uint8_t *state);
// Called, from inside the key wait, when another station of the user turns
// its calls on or off; null for none.
typedef void (*NWCALLSHANDLER)(uint8_t state);
// 1 when the station's settings say it starts taking no calls (`calls =
// off` in the configuration file NWCALLSINIT read), else 0.
int16_t NWCALLSOFFSETTING(void);
void NWSETCALLSHANDLER(NWCALLSHANDLER fnHandler);
// What each of count users (by object ID) can do about a call, into
// states; NW_USER_UNKNOWN for an ID the server did not list.
NWCCODE NWGETUSERPRESENCE(NWCONN_HANDLE conn, const uint32_t *objIDs, uint32_t count,
                          uint8_t *states);
// What the user named can do about a call now; with NW_NOTE_MISSED the
// server notes a missed call from this station's user when it cannot take
// one (not running, not now), and *noted says whether it did.
NWCCODE NWGETUSERSTATE(NWCONN_HANDLE conn, const char *userName, uint8_t flags, uint8_t *state,
                       uint8_t *noted);
// This station's user's missed calls (only the user's own), oldest first,
// at most max, and the mark that clears exactly these.
NWCCODE NWGETMISSEDCALLS(NWCONN_HANDLE conn, NWMISSED_CALL *calls, uint16_t max, uint16_t *count,
                         uint32_t *mark);
NWCCODE NWCLEARMISSEDCALLS(NWCONN_HANDLE conn, uint32_t mark);

// ---------------------------------------------------------------------------
// IPX. Byte-wide results, 0 for success.

int16_t IPXInitialize(void);
uint8_t IPXOpenSocket(uint16_t *socketNumber, uint8_t socketType);
void IPXCloseSocket(uint16_t socketNumber);
uint8_t IPXGetLocalTarget(const uint8_t *destination, uint8_t *immediateAddress,
                          uint16_t *transportTime);
uint8_t IPXListenForPacket(ECB *ecb);
uint8_t IPXSendPacket(ECB *ecb);
void IPXDisconnectFromTarget(const uint8_t *networkAddress);
// A packet the driver sends by itself, once, if the program ends while it is
// set: at exit and from the handler of any signal that ends the program, so
// that a peer hears of the end however it comes. The block is read as
// IPXSendPacket reads it, at the call (later changes to it do not count);
// a new call replaces the packet; IPXClearPartingPacket, or closing the
// block's socket, withdraws it. 0, or the code IPXSendPacket would complete
// the block with.
uint8_t IPXSetPartingPacket(ECB *ecb);
void IPXClearPartingPacket(void);
void IPXRelinquishControl(void);

#endif
