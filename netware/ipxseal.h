// Sealed chat packets: what two stations send each other is readable by the
// two alone, and nobody else can put a packet in front of either of them.
//
// Each station makes a key pair when it starts (crypto_kx) and gives the
// public half to the file server with its IPX address; a station learns its
// peer's public key from the server with the peer's address. The two derive
// one key for each direction (crypto_kx_client/server_session_keys: the
// station with the lower public key takes the client's part), and every
// packet's data is sealed with XChaCha20-Poly1305 (the IETF construction),
// the 30-byte IPX header as additional data:
//
//   header (30, as IPX has it; its length counts the whole datagram)
//   counter (8, high byte first: the nonce, zero-padded to 24 bytes)
//   the data, enciphered (as long as it was)
//   tag (16)
//
// so a sealed packet is 24 bytes longer than the plain one. Each direction's
// counter only grows (a sender never seals twice under one counter); the
// receiver takes a counter once, and none older than the 64 before the
// highest it has opened.
//
// Pure functions and records only: the driver (ipxkeys.cpp), the tests and
// the fuzz target use the same ones. Secret keys live in memory from
// sodium_malloc: locked, kept out of core dumps, zeroed when freed.
#ifndef NETWARE_IPXSEAL_H
#define NETWARE_IPXSEAL_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "netware/ipxwire.h"

namespace ipxseal {

inline constexpr std::size_t kPublicKeySize = 32;
inline constexpr std::size_t kSecretKeySize = 32;
inline constexpr std::size_t kCounterSize = 8;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kOverhead = kCounterSize + kTagSize;
// The largest data a sealed packet may carry and still be an IPX packet.
inline constexpr std::size_t kMaxData = ipxwire::kMaxPacket - ipxwire::kHeaderSize - kOverhead;
// Counters up to this many below the highest opened may still come late.
inline constexpr uint64_t kWindow = 64;

using PublicKey = std::array<uint8_t, kPublicKeySize>;

// Whether libsodium could start (sodium_init); false means nothing seals.
bool Ready();

// Bytes from sodium_malloc: locked in memory, out of core dumps, between
// guard pages, zeroed and freed with the owner.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size);
    ~SecretBytes();
    SecretBytes(SecretBytes &&other) noexcept;
    SecretBytes &operator=(SecretBytes &&other) noexcept;
    SecretBytes(const SecretBytes &) = delete;
    SecretBytes &operator=(const SecretBytes &) = delete;

    bool valid() const { return m_p != nullptr; }
    uint8_t *data() const { return m_p; }
    std::size_t size() const { return m_size; }
    // Zeroes the bytes but keeps them; safe in a signal handler.
    void wipe() const;
    void reset();

private:
    uint8_t *m_p = nullptr;
    std::size_t m_size = 0;
};

struct StationKeys {
    PublicKey publicKey{};
    SecretBytes secretKey;
};

// A fresh key pair; false when libsodium cannot give one.
bool MakeStationKeys(StationKeys &keys);

// Which counters have been opened: the highest, and a bit for each of the
// kWindow - 1 below it (bit i: top - 1 - i).
struct ReplayWindow {
    uint64_t top = 0;  // 0: none yet (counters start at 1)
    uint64_t below = 0;
};

enum class Verdict : uint8_t {
    kOpened,
    kTooShort,  // no room for a header, a counter and a tag
    kForged,    // does not open: another key, a changed byte, the plain form
    kRepeated,  // opened before
    kTooOld,    // from before the window
};

struct Session {
    SecretBytes keys;       // receive key, then send key
    uint64_t lastSent = 0;  // the counter of the last packet sealed
    ReplayWindow window;
};

// The session of this station with the peer whose public key is given;
// false when that key is this station's own or no usable key.
bool DeriveSession(const StationKeys &own, const PublicKey &peer, Session &session);

// Seals a packet in place: packet holds the header and plainSize bytes of
// data after it, and has room for kOverhead more. The header's length is
// set to the sealed size before it is taken as additional data. Gives the
// sealed size, or 0 when the data is too long, the room too small, or the
// counter not above the last one sealed (a nonce is never used twice).
std::size_t SealAt(Session &session, uint64_t counter, std::span<uint8_t> packet,
                   std::size_t plainSize);
// The same under the next counter.
std::size_t Seal(Session &session, std::span<uint8_t> packet, std::size_t plainSize);

// Opens a sealed datagram in place: on kOpened the data follows the header
// and *pPlainSize is the size of the plain packet (header and data), which
// the header's length then says too. The counter counts as taken only then.
// On anything else the packet may have been changed.
Verdict Open(Session &session, std::span<uint8_t> packet, std::size_t *pPlainSize);

// Whether a counter would be taken, without taking it.
Verdict CheckCounter(const ReplayWindow &window, uint64_t counter);
void TakeCounter(ReplayWindow &window, uint64_t counter);

}  // namespace ipxseal

#endif
