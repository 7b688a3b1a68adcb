// Watches on other stations' connections: the file server sends LOGGED OUT
// when one of them logs out, whatever the reason, so a station in a
// conversation learns at once that its peer has gone even when the peer
// could not say so (killed, its host or its link gone).
#include <algorithm>
#include <vector>

#include "netware/nwclient.h"

namespace nwclient {

namespace {

struct Watch {
    uint16_t wConn;
    bool bGone;
};
std::vector<Watch> g_watches;

Watch *FindWatch(uint16_t connNumber) {
    auto it = std::find_if(g_watches.begin(), g_watches.end(),
                           [connNumber](const Watch &w) { return w.wConn == connNumber; });
    return it == g_watches.end() ? nullptr : &*it;
}

}  // namespace

void NoteLoggedOut(uint16_t connNumber) {
    if (Watch *w = FindWatch(connNumber)) {
        w->bGone = true;
    }
}

// The server forgets a station's watches with its connection; the numbers
// they name may belong to others after a reconnect.
void ForgetWatches() { g_watches.clear(); }

}  // namespace nwclient

using namespace nwclient;

NWCCODE NWWATCHCONNECTION(NWCONN_HANDLE conn, uint16_t connNumber) {
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    if (connNumber == 0) {
        return kErrBadParameter;
    }
    if (FindWatch(connNumber) != nullptr) {
        return 0;
    }
    if (g_watches.size() >= fsp::kMaxWatches) {
        return kErrBadParameter;
    }
    fsp::Frame reply;
    NWCCODE code = CallAboutConnection(fsp::kWatchConnection, connNumber, reply);
    // Asked after a drop, the call logs in again, which forgets every watch:
    // the one added here is the first of the new connection.
    if (code == 0) {
        g_watches.push_back(Watch{connNumber, false});
    } else if (code == ServerCode(fsp::kNoSuchConnection)) {
        g_watches.push_back(Watch{connNumber, true});
    }
    return code;
}

NWCCODE NWCLEARWATCHES(NWCONN_HANDLE conn) {
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    const bool bHadWatches = !g_watches.empty();
    g_watches.clear();
    if (!bHadWatches || !g_conn.fd.valid() || !g_conn.bLoggedIn) {
        return 0;
    }
    fsp::ConnectionRequest request;  // connection 0: every watch
    fsp::Frame reply;
    return Exchange(fsp::kWatchConnection, fsp::encodePayload(request), reply,
                    DeadlineIn(kCallLimit));
}

int16_t NWCONNECTIONLOGGEDOUT(NWCONN_HANDLE conn, uint16_t connNumber) {
    if (!ValidHandle(conn) || g_watches.empty()) {
        return 0;
    }
    // LOGGED OUT comes in through the console's idle wait, which watches the
    // server's socket: reading it here too would find it empty on nearly
    // every pass of a conversation.
    const Watch *w = FindWatch(connNumber);
    return w != nullptr && w->bGone ? 1 : 0;
}
