// Sealed chat packets: key pairs, the two keys of a session, and sealing and
// opening one datagram. See ipxseal.h.
#include "netware/ipxseal.h"

#include <sodium.h>

#include <cstring>
#include <utility>

namespace ipxseal {
namespace {

static_assert(crypto_kx_PUBLICKEYBYTES == kPublicKeySize);
static_assert(crypto_kx_SECRETKEYBYTES == kSecretKeySize);
static_assert(crypto_kx_SESSIONKEYBYTES == crypto_aead_xchacha20poly1305_ietf_KEYBYTES);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == kTagSize);

constexpr std::size_t kSessionKeySize = crypto_kx_SESSIONKEYBYTES;
constexpr std::size_t kOffCounter = ipxwire::kHeaderSize;
constexpr std::size_t kOffData = kOffCounter + kCounterSize;

using Nonce = std::array<uint8_t, crypto_aead_xchacha20poly1305_ietf_NPUBBYTES>;

Nonce NonceOf(uint64_t counter) {
    Nonce nonce{};
    for (std::size_t i = 0; i < kCounterSize; ++i) {
        nonce[i] = static_cast<uint8_t>(counter >> (8 * (kCounterSize - 1 - i)));
    }
    return nonce;
}

uint64_t ReadCounter(const uint8_t *p) {
    uint64_t counter = 0;
    for (std::size_t i = 0; i < kCounterSize; ++i) {
        counter = (counter << 8) | p[i];
    }
    return counter;
}

void WriteLength(std::span<uint8_t> packet, std::size_t size) {
    packet[ipxwire::kOffLength] = static_cast<uint8_t>(size >> 8);
    packet[ipxwire::kOffLength + 1] = static_cast<uint8_t>(size & 0xFF);
}

const uint8_t *ReceiveKey(const Session &session) { return session.keys.data(); }
const uint8_t *SendKey(const Session &session) { return session.keys.data() + kSessionKeySize; }

}  // namespace

bool Ready() {
    static const bool bReady = ::sodium_init() >= 0;
    return bReady;
}

SecretBytes::SecretBytes(std::size_t size) {
    if (Ready()) {
        m_p = static_cast<uint8_t *>(::sodium_malloc(size));
        m_size = m_p != nullptr ? size : 0;
    }
}

SecretBytes::~SecretBytes() { reset(); }

SecretBytes::SecretBytes(SecretBytes &&other) noexcept
    : m_p(std::exchange(other.m_p, nullptr)), m_size(std::exchange(other.m_size, 0)) {}

SecretBytes &SecretBytes::operator=(SecretBytes &&other) noexcept {
    if (this != &other) {
        reset();
        m_p = std::exchange(other.m_p, nullptr);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

void SecretBytes::wipe() const {
    if (m_p != nullptr) {
        ::sodium_memzero(m_p, m_size);
    }
}

void SecretBytes::reset() {
    if (m_p != nullptr) {
        ::sodium_free(m_p);  // zeroes them first
    }
    m_p = nullptr;
    m_size = 0;
}

bool MakeStationKeys(StationKeys &keys) {
    SecretBytes secret(kSecretKeySize);
    if (!secret.valid() || ::crypto_kx_keypair(keys.publicKey.data(), secret.data()) != 0) {
        return false;
    }
    keys.secretKey = std::move(secret);
    return true;
}

bool DeriveSession(const StationKeys &own, const PublicKey &peer, Session &session) {
    if (!own.secretKey.valid() ||
        ::sodium_memcmp(own.publicKey.data(), peer.data(), kPublicKeySize) == 0) {
        return false;
    }
    SecretBytes keys(2 * kSessionKeySize);
    if (!keys.valid()) {
        return false;
    }
    uint8_t *rx = keys.data();
    uint8_t *tx = keys.data() + kSessionKeySize;
    // Both ends must agree on who is which: the lower public key is the client.
    const bool bClient = std::memcmp(own.publicKey.data(), peer.data(), kPublicKeySize) < 0;
    const int result = bClient ? ::crypto_kx_client_session_keys(rx, tx, own.publicKey.data(),
                                                                 own.secretKey.data(), peer.data())
                               : ::crypto_kx_server_session_keys(rx, tx, own.publicKey.data(),
                                                                 own.secretKey.data(), peer.data());
    if (result != 0) {
        return false;
    }
    session.keys = std::move(keys);
    session.lastSent = 0;
    session.window = ReplayWindow{};
    return true;
}

std::size_t SealAt(Session &session, uint64_t counter, std::span<uint8_t> packet,
                   std::size_t plainSize) {
    if (!session.keys.valid() || plainSize < ipxwire::kHeaderSize ||
        plainSize - ipxwire::kHeaderSize > kMaxData || packet.size() < plainSize + kOverhead ||
        counter <= session.lastSent) {
        return 0;
    }
    const std::size_t dataSize = plainSize - ipxwire::kHeaderSize;
    const std::size_t sealedSize = plainSize + kOverhead;
    std::memmove(packet.data() + kOffData, packet.data() + kOffCounter, dataSize);
    const Nonce nonce = NonceOf(counter);
    std::memcpy(packet.data() + kOffCounter, nonce.data(), kCounterSize);
    WriteLength(packet, sealedSize);
    unsigned long long tagSize = 0;
    ::crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        packet.data() + kOffData, packet.data() + kOffData + dataSize, &tagSize,
        packet.data() + kOffData, dataSize, packet.data(), ipxwire::kHeaderSize, nullptr,
        nonce.data(), SendKey(session));
    session.lastSent = counter;
    return sealedSize;
}

std::size_t Seal(Session &session, std::span<uint8_t> packet, std::size_t plainSize) {
    if (session.lastSent == UINT64_MAX) {
        return 0;
    }
    return SealAt(session, session.lastSent + 1, packet, plainSize);
}

Verdict CheckCounter(const ReplayWindow &window, uint64_t counter) {
    if (counter == 0) {
        return Verdict::kTooOld;  // never sealed: counters start at 1
    }
    if (counter > window.top) {
        return Verdict::kOpened;
    }
    if (counter == window.top) {
        return Verdict::kRepeated;
    }
    const uint64_t behind = window.top - counter;
    if (behind > kWindow) {
        return Verdict::kTooOld;
    }
    return (window.below >> (behind - 1)) & 1 ? Verdict::kRepeated : Verdict::kOpened;
}

void TakeCounter(ReplayWindow &window, uint64_t counter) {
    if (counter > window.top) {
        const uint64_t shift = counter - window.top;
        const uint64_t kept = shift >= 64 ? 0 : window.below << shift;
        const uint64_t oldTop = window.top != 0 && shift <= 64 ? uint64_t{1} << (shift - 1) : 0;
        window.below = kept | oldTop;
        window.top = counter;
    } else if (counter < window.top && window.top - counter <= kWindow) {
        window.below |= uint64_t{1} << (window.top - counter - 1);
    }
}

Verdict Open(Session &session, std::span<uint8_t> packet, std::size_t *pPlainSize) {
    if (packet.size() < ipxwire::kHeaderSize + kOverhead) {
        return Verdict::kTooShort;
    }
    if (!session.keys.valid()) {
        return Verdict::kForged;
    }
    const uint64_t counter = ReadCounter(packet.data() + kOffCounter);
    const Verdict verdict = CheckCounter(session.window, counter);
    if (verdict != Verdict::kOpened) {
        return verdict;
    }
    const std::size_t dataSize = packet.size() - ipxwire::kHeaderSize - kOverhead;
    const Nonce nonce = NonceOf(counter);
    if (::crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            packet.data() + kOffData, nullptr, packet.data() + kOffData, dataSize,
            packet.data() + kOffData + dataSize, packet.data(), ipxwire::kHeaderSize, nonce.data(),
            ReceiveKey(session)) != 0) {
        return Verdict::kForged;
    }
    TakeCounter(session.window, counter);
    std::memmove(packet.data() + kOffCounter, packet.data() + kOffData, dataSize);
    const std::size_t plainSize = ipxwire::kHeaderSize + dataSize;
    WriteLength(packet, plainSize);
    *pPlainSize = plainSize;
    return Verdict::kOpened;
}

}  // namespace ipxseal
