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

Peer *FindPeer(const ipxwire::Node &node) {
    DriverState &driver = Driver();
    auto it = std::find_if(driver.peers.begin(), driver.peers.end(),
                           [&node](const Peer &p) { return p.node == node; });
    return it == driver.peers.end() ? nullptr : &*it;
}

Mark *FindMark(const ipxseal::PublicKey &key) {
    DriverState &driver = Driver();
    auto it = std::find_if(driver.marks.begin(), driver.marks.end(),
                           [&key](const Mark &m) { return m.key == key; });
    return it == driver.marks.end() ? nullptr : &*it;
}

void KeepMark(const Peer &peer) {
    if (!peer.bSession) {
        return;
    }
    Mark *pMark = FindMark(peer.key);
    if (pMark == nullptr) {
        if (Driver().marks.size() >= kMaxMarks) {
            return;  // the session was refused from the start
        }
        pMark = &Driver().marks.emplace_back();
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
        if (pMark == nullptr && Driver().marks.size() >= kMaxMarks) {
            return nullptr;
        }
        if (!ipxseal::DeriveSession(Driver().keys, pPeer->key, pPeer->session)) {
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

// However the program ends: the keys of the station in use are zeroed
// where they lie.
void WipeKeys() {
    const DriverState *pDriver = DriverIfAny();
    if (pDriver == nullptr) {
        return;
    }
    pDriver->keys.secretKey.wipe();
    for (const Peer &peer : pDriver->peers) {
        peer.session.keys.wipe();
    }
}

}  // namespace

bool MakeStationKeys() {
    DriverState &driver = Driver();
    if (driver.keys.secretKey.valid()) {
        return true;
    }
    if (!ipxseal::MakeStationKeys(driver.keys)) {
        return false;
    }
    // Room for every peer up front: the hook below walks the list from a
    // signal handler, so it must never move.
    driver.peers.reserve(kMaxPeers);
    PCOnEnd(WipeKeys);
    return true;
}

std::size_t SealFor(const ipxwire::Node &node, std::span<uint8_t> packet, std::size_t plainSize,
                    uint64_t *pCounter) {
    ipxseal::Session *pSession = SessionWith(node);
    if (pSession == nullptr) {
        ++Driver().drops.noKey;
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
    DriverState &driver = Driver();
    ipxseal::Session *pSession = SessionWith(node);
    if (pSession == nullptr) {
        ++driver.drops.noKey;
        return 0;
    }
    std::size_t plainSize = 0;
    switch (ipxseal::Open(*pSession, packet, &plainSize)) {
    case ipxseal::Verdict::kOpened: return plainSize;
    case ipxseal::Verdict::kTooShort:
    case ipxseal::Verdict::kForged: ++driver.drops.forged; break;
    case ipxseal::Verdict::kRepeated: ++driver.drops.repeated; break;
    case ipxseal::Verdict::kTooOld: ++driver.drops.tooOld; break;
    }
    return 0;
}

void EndSessions() {
    for (Peer &peer : Driver().peers) {
        EndSession(peer);
    }
    Driver().peers.clear();
}

}  // namespace ipxdriver

using namespace ipxdriver;

bool IPXStationPublicKey(ipxseal::PublicKey &key) {
    if (!MakeStationKeys()) {
        return false;
    }
    key = Driver().keys.publicKey;
    return true;
}

void IPXLearnPeerKey(const ipxwire::Node &node, const ipxseal::PublicKey &key) {
    DriverState &driver = Driver();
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
    if (driver.peers.size() >= kMaxPeers) {
        EndSession(driver.peers.front());
        driver.peers.erase(driver.peers.begin());
    }
    Peer &peer = driver.peers.emplace_back();
    peer.node = node;
    peer.key = key;
}

SealDrops IPXSealDrops() { return Driver().drops; }
