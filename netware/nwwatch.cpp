// Watches on other stations' connections: the file server sends LOGGED OUT
// when one of them logs out, whatever the reason, so a station in a
// conversation learns at once that its peer has gone even when the peer
// could not say so (killed, its host or its link gone).
#include <algorithm>
#include <vector>

#include "netware/nwclient.h"

namespace nwclient {

namespace {

ConnectionWatch *FindWatch(uint16_t connNumber) {
    auto it =
        std::find_if(Client().watches.begin(), Client().watches.end(),
                     [connNumber](const ConnectionWatch &w) { return w.wConn == connNumber; });
    return it == Client().watches.end() ? nullptr : &*it;
}

}  // namespace

void NoteLoggedOut(uint16_t connNumber) {
    if (ConnectionWatch *w = FindWatch(connNumber)) {
        w->bGone = true;
    }
}

// The server forgets a station's watches with its connection; the numbers
// they name may belong to others after a reconnect.
void ForgetWatches() { Client().watches.clear(); }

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
    if (Client().watches.size() >= fsp::kMaxWatches) {
        return kErrBadParameter;
    }
    fsp::Frame reply;
    NWCCODE code = CallAboutConnection(fsp::kWatchConnection, connNumber, reply);
    // Asked after a drop, the call logs in again, which forgets every watch:
    // the one added here is the first of the new connection.
    if (code == 0) {
        Client().watches.push_back(ConnectionWatch{connNumber, false});
    } else if (code == ServerCode(fsp::kNoSuchConnection)) {
        Client().watches.push_back(ConnectionWatch{connNumber, true});
    }
    return code;
}

NWCCODE NWCLEARWATCHES(NWCONN_HANDLE conn) {
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    const bool bHadWatches = !Client().watches.empty();
    Client().watches.clear();
    if (!bHadWatches || !Client().conn.fd.valid() || !Client().conn.bLoggedIn) {
        return 0;
    }
    fsp::ConnectionRequest request;  // connection 0: every watch
    fsp::Frame reply;
    return Exchange(fsp::kWatchConnection, fsp::encodePayload(request), reply,
                    DeadlineIn(kCallLimit));
}

int16_t NWCONNECTIONLOGGEDOUT(NWCONN_HANDLE conn, uint16_t connNumber) {
    if (!ValidHandle(conn) || Client().watches.empty()) {
        return 0;
    }
    // LOGGED OUT comes in through the console's idle wait, which watches the
    // server's socket: reading it here too would find it empty on nearly
    // every pass of a conversation.
    const ConnectionWatch *w = FindWatch(connNumber);
    return w != nullptr && w->bGone ? 1 : 0;
}
