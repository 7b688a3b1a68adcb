// The IPX driver's keys: the station's key pair, the public keys the file
// server gave for the stations this one speaks with, and the session with
// each of them while a call lasts. Every packet leaves sealed and every
// datagram must open, or it is dropped and counted (see ipxseal.h).
//
// Session keys go when the last IPX socket closes (a call's end) and all
// keys when the program ends. What a later call with the same station needs
// is kept apart from the keys and holds nothing secret: the last counter
// each side used, so that this station never seals under a counter it has
// used before and never opens one it has already seen.
#include <algorithm>
#include <cstring>
#include <vector>

#include "netware/ipxdriver.h"
#include "netware/ipxseal.h"
#include "netware/nwinternal.h"
#include "pc/pc.h"

namespace ipxdriver {
namespace {

// The stations one call may speak with: every station of the other user.
constexpr std::size_t kMaxPeers = 64;
// Stations met in earlier calls of this run. A station met past this many
// can no longer be told from before: a session with it is refused.
constexpr std::size_t kMaxMarks = 4096;

struct Peer {
    ipxwire::Node node{};
    ipxseal::PublicKey key{};
    ipxseal::Session session;
    bool bSession = false;
};

// Where the last call with a station (by its public key) left off.
struct Mark {
    ipxseal::PublicKey key{};
    uint64_t lastSent = 0;
    uint64_t lastOpened = 0;
};

ipxseal::StationKeys g_station;
std::vector<Peer> g_peers;
std::vector<Mark> g_marks;
SealDrops g_drops;

Peer *FindPeer(const ipxwire::Node &node) {
    auto it = std::find_if(g_peers.begin(), g_peers.end(),
                           [&node](const Peer &p) { return p.node == node; });
    return it == g_peers.end() ? nullptr : &*it;
}

Mark *FindMark(const ipxseal::PublicKey &key) {
    auto it = std::find_if(g_marks.begin(), g_marks.end(),
                           [&key](const Mark &m) { return m.key == key; });
    return it == g_marks.end() ? nullptr : &*it;
}

void KeepMark(const Peer &peer) {
    if (!peer.bSession) {
        return;
    }
    Mark *pMark = FindMark(peer.key);
    if (pMark == nullptr) {
        if (g_marks.size() >= kMaxMarks) {
            return;  // the session was refused from the start
        }
        pMark = &g_marks.emplace_back();
        pMark->key = peer.key;
    }
    pMark->lastSent = std::max(pMark->lastSent, peer.session.lastSent);
    pMark->lastOpened = std::max(pMark->lastOpened, peer.session.window.top);
}

// The session with the station at node, made when first needed.
ipxseal::Session *SessionWith(const ipxwire::Node &node) {
    Peer *pPeer = FindPeer(node);
    if (pPeer == nullptr) {
        return nullptr;
    }
    if (!pPeer->bSession) {
        const Mark *pMark = FindMark(pPeer->key);
        if (pMark == nullptr && g_marks.size() >= kMaxMarks) {
            return nullptr;
        }
        if (!ipxseal::DeriveSession(g_station, pPeer->key, pPeer->session)) {
            return nullptr;
        }
        if (pMark != nullptr) {
            // Everything up to where the last call ended counts as seen.
            pPeer->session.lastSent = pMark->lastSent;
            pPeer->session.window.top = pMark->lastOpened;
            pPeer->session.window.below = ~uint64_t{0};
        }
        pPeer->bSession = true;
    }
    return &pPeer->session;
}

void EndSession(Peer &peer) {
    KeepMark(peer);
    peer.session = ipxseal::Session{};  // its keys zeroed and freed
    peer.bSession = false;
}

// However the program ends: the keys are zeroed where they lie.
void WipeKeys() {
    g_station.secretKey.wipe();
    for (const Peer &peer : g_peers) {
        peer.session.keys.wipe();
    }
}

}  // namespace

bool MakeStationKeys() {
    if (g_station.secretKey.valid()) {
        return true;
    }
    if (!ipxseal::MakeStationKeys(g_station)) {
        return false;
    }
    // Room for every peer up front: the hook below walks the list from a
    // signal handler, so it must never move.
    g_peers.reserve(kMaxPeers);
    PCOnEnd(WipeKeys);
    return true;
}

std::size_t SealFor(const ipxwire::Node &node, std::span<uint8_t> packet, std::size_t plainSize,
                    uint64_t *pCounter) {
    ipxseal::Session *pSession = SessionWith(node);
    if (pSession == nullptr) {
        ++g_drops.noKey;
        return 0;
    }
    const std::size_t sealed = ipxseal::Seal(*pSession, packet, plainSize);
    if (pCounter != nullptr) {
        *pCounter = pSession->lastSent;
    }
    return sealed;
}

uint64_t LastSealedFor(const ipxwire::Node &node) {
    const Peer *pPeer = FindPeer(node);
    return pPeer != nullptr && pPeer->bSession ? pPeer->session.lastSent : 0;
}

std::size_t OpenFrom(const ipxwire::Node &node, std::span<uint8_t> packet) {
    ipxseal::Session *pSession = SessionWith(node);
    if (pSession == nullptr) {
        ++g_drops.noKey;
        return 0;
    }
    std::size_t plainSize = 0;
    switch (ipxseal::Open(*pSession, packet, &plainSize)) {
    case ipxseal::Verdict::kOpened: return plainSize;
    case ipxseal::Verdict::kTooShort:
    case ipxseal::Verdict::kForged: ++g_drops.forged; break;
    case ipxseal::Verdict::kRepeated: ++g_drops.repeated; break;
    case ipxseal::Verdict::kTooOld: ++g_drops.tooOld; break;
    }
    return 0;
}

void EndSessions() {
    for (Peer &peer : g_peers) {
        EndSession(peer);
    }
    g_peers.clear();
}

}  // namespace ipxdriver

using namespace ipxdriver;

bool IPXStationPublicKey(ipxseal::PublicKey &key) {
    if (!MakeStationKeys()) {
        return false;
    }
    key = g_station.publicKey;
    return true;
}

void IPXLearnPeerKey(const ipxwire::Node &node, const ipxseal::PublicKey &key) {
    if (Peer *pPeer = FindPeer(node)) {
        if (pPeer->key == key) {
            return;
        }
        // Another station holds that address now: what the old one's session
        // would open must no longer count.
        EndSession(*pPeer);
        pPeer->key = key;
        return;
    }
    if (g_peers.size() >= kMaxPeers) {
        EndSession(g_peers.front());
        g_peers.erase(g_peers.begin());
    }
    Peer &peer = g_peers.emplace_back();
    peer.node = node;
    peer.key = key;
}

SealDrops IPXSealDrops() { return g_drops; }
