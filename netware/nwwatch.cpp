// Watches on other stations' connections: the file server sends LOGGED OUT
// when one of them logs out, whatever the reason, so a station in a
// conversation learns at once that its peer has gone even when the peer
// could not say so (killed, its host or its link gone).
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "netware/nwclient.h"

namespace nwclient {

namespace {

// After this station logs in again, a watched station not found again in
// this long is taken for gone: it did not come back to the server (killed
// while the server was away, say).
constexpr milliseconds kPeerReturnLimit{30000};
// Between two looks for watched stations not yet found again.
constexpr milliseconds kSeekSpacing{1000};

Watch *FindWatch(uint16_t connNumber) {
    auto it = std::find_if(Client().watches.begin(), Client().watches.end(),
                           [connNumber](const Watch &w) { return w.wConn == connNumber; });
    return it == Client().watches.end() ? nullptr : &*it;
}

bool SameAddress(const fsp::IpxAddressPayload &a, const fsp::IpxAddressPayload &b) {
    return std::memcmp(a.network, b.network, 4) == 0 && std::memcmp(a.node, b.node, 6) == 0;
}

// One request on the connection as it is (no login again from here: this
// runs inside one).
template <typename Reply>
NWCCODE Ask(uint8_t kind, const fsp::Bytes &payload, Reply &reply, Clock::time_point deadline) {
    fsp::Frame frame;
    NWCCODE code = Exchange(kind, payload, frame, deadline);
    return code != 0 ? code : DecodeReply(frame, reply);
}

fsp::Bytes ConnectionPayload(uint16_t connNumber) {
    fsp::ConnectionRequest request;
    request.connection = connNumber;
    return fsp::encodePayload(request);
}

// The address a station registered, whether it seals its packets (its
// address then comes only with its key) or not. ask(kind, reply) is one
// request about the connection.
template <typename AskAbout>
NWCCODE AddressOf(AskAbout ask, fsp::IpxAddressPayload &address) {
    NWCCODE code = ask(fsp::kGetInetAddr, address);
    if (code != ServerCode(fsp::kStationSeals)) {
        return code;
    }
    fsp::SealedAddressPayload sealed;
    code = ask(fsp::kGetSealedAddress, sealed);
    if (code == 0) {
        std::memcpy(address.network, sealed.network, sizeof address.network);
        std::memcpy(address.node, sealed.node, sizeof address.node);
    }
    return code;
}

// The connection the server now gives the station with that name and
// address, or 0.
uint16_t FindStation(const Watch &w, Clock::time_point deadline) {
    fsp::ConnectionNumbersRequest request;
    request.name = w.name;
    fsp::ConnectionNumbersReply numbers;
    if (Ask(fsp::kGetObjectConnectionNumbers, fsp::encodePayload(request), numbers, deadline) !=
        0) {
        return 0;
    }
    for (uint16_t number : numbers.connections) {
        fsp::IpxAddressPayload address;
        auto ask = [&](uint8_t kind, auto &reply) {
            return Ask(kind, ConnectionPayload(number), reply, deadline);
        };
        if (AddressOf(ask, address) == 0 && SameAddress(address, w.address)) {
            return number;
        }
        if (!Client().conn.fd.valid()) {
            return 0;
        }
    }
    return 0;
}

// Watches the stations not found again since the last login, those that
// are back; the rest are gone once kPeerReturnLimit has passed.
void SeekLostWatches(Clock::time_point deadline) {
    Client().nextSeek = Clock::now() + kSeekSpacing;
    bool bStillSeeking = false;
    for (Watch &w : Client().watches) {
        if (w.bGone || w.wServerConn != 0) {
            continue;
        }
        uint16_t found = w.name.empty() ? 0 : FindStation(w, deadline);
        fsp::Frame reply;
        if (found != 0 &&
            Exchange(fsp::kWatchConnection, ConnectionPayload(found), reply, deadline) == 0) {
            w.wServerConn = found;
        } else if (Clock::now() - Client().seekingSince >= kPeerReturnLimit) {
            w.bGone = true;
        } else {
            bStillSeeking = true;
        }
        if (!Client().conn.fd.valid()) {
            return;  // lost again: sought after the next login
        }
    }
    Client().bSeeking = bStillSeeking;
}

}  // namespace

void NoteLoggedOut(uint16_t connNumber) {
    for (Watch &w : Client().watches) {
        if (w.wServerConn == connNumber) {
            w.bGone = true;
        }
    }
}

// The server forgets a station's watches with its connection, and the
// numbers they name may belong to others after it logs in again: each is
// sought again, by its station's name and address, after the next login.
void LoseWatches() {
    for (Watch &w : Client().watches) {
        w.wServerConn = 0;
    }
    Client().bSeeking = !Client().watches.empty();
}

void WatchAgainAfterLogin(Clock::time_point deadline) {
    if (!Client().bSeeking) {
        return;
    }
    Client().seekingSince = Clock::now();
    SeekLostWatches(deadline);
}

bool SeekingWatches() { return Client().bSeeking; }

void SeekWatchesNow(Clock::time_point deadline) {
    if (Client().bSeeking && StillLoggedIn()) {
        SeekLostWatches(deadline);
    }
}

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
    if (code == ServerCode(fsp::kNoSuchConnection)) {
        Client().watches.push_back(Watch{connNumber, 0, true, {}, {}});
    }
    if (code != 0) {
        return code;
    }
    // What finds the station again should this one have to log in again.
    Watch w{connNumber, connNumber, false, {}, {}};
    fsp::ConnectionInfoReply info;
    auto ask = [connNumber](uint8_t kind, auto &answer) {
        return CallAboutConnection(kind, connNumber, answer);
    };
    if (CallAboutConnection(fsp::kGetConnectionInformation, connNumber, info) == 0 &&
        AddressOf(ask, w.address) == 0) {
        w.name = info.name;
    }
    Client().watches.push_back(std::move(w));
    return 0;
}

NWCCODE NWCLEARWATCHES(NWCONN_HANDLE conn) {
    if (!ValidHandle(conn)) {
        return kErrInvalidConnection;
    }
    const bool bHadWatches = !Client().watches.empty();
    Client().watches.clear();
    Client().bSeeking = false;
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
    if (Client().bSeeking && StillLoggedIn() && Clock::now() >= Client().nextSeek) {
        SeekLostWatches(DeadlineIn(kCallLimit));
    }
    const Watch *w = FindWatch(connNumber);
    return w != nullptr && w->bGone ? 1 : 0;
}
