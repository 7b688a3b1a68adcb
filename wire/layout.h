// The layout of each payload, said once for both directions. A payload's
// layout function names its fields in wire order on an Io: a Put writes
// them from the record, a Get reads them into it, so an encoder and its
// decoder cannot disagree. What a field's value may be is the decoder's
// business, checked on the record once it is read. Internal to wire/.
#ifndef WIRE_LAYOUT_H
#define WIRE_LAYOUT_H

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "wire/protocol.h"

namespace fsp {

// A record of type T, read-only (encoding) or not (decoding).
template <typename M, typename T>
concept RecordOf = std::same_as<std::remove_const_t<M>, T>;

struct Put {
    Writer w;

    void u8(uint8_t value) { putU8(w, value); }
    void u16(uint16_t value) { putU16(w, value); }
    void u32(uint32_t value) { putU32(w, value); }
    void u64(uint64_t value) { putU64(w, value); }
    void flag(bool value) { putU8(w, value ? 1 : 0); }
    void str(const std::string &text) { putStr(w, text); }
    template <size_t N>
    void raw(const uint8_t (&field)[N])
    {
        putRaw(w, field);
    }
    // A u16 count of entries; the entries follow, now or after other fields.
    template <typename T>
    uint16_t count(const std::vector<T> &entries)
    {
        uint16_t n = static_cast<uint16_t>(entries.size());
        putU16(w, n);
        return n;
    }
    template <typename T, typename Each>
    void entries(const std::vector<T> &list, uint16_t, Each each)
    {
        for (const T &entry : list)
            each(entry);
    }
    // A u16 count, then that many bytes.
    void countedBytes(const std::vector<uint8_t> &list)
    {
        putU16(w, static_cast<uint16_t>(list.size()));
        putRaw(w, list);
    }
};

struct Get {
    Reader r;

    void u8(uint8_t &value) { value = getU8(r); }
    void u16(uint16_t &value) { value = getU16(r); }
    void u32(uint32_t &value) { value = getU32(r); }
    void u64(uint64_t &value) { value = getU64(r); }
    // A flag byte is 0 or 1; anything else spoils the payload.
    void flag(bool &value)
    {
        uint8_t byte = getU8(r);
        value = byte != 0;
        if (byte > 1)
            r.ok = false;
    }
    void str(std::string &text) { text = getStr(r); }
    template <size_t N>
    void raw(uint8_t (&field)[N])
    {
        getRaw(r, field, N);
    }
    template <typename T>
    uint16_t count(const std::vector<T> &)
    {
        return getU16(r);
    }
    template <typename T, typename Each>
    void entries(std::vector<T> &list, uint16_t n, Each each)
    {
        list.clear();
        // Each entry takes a byte at the least: reserve no more than are there.
        if (r.ok && n <= r.bytes.size() - r.pos)
            list.reserve(n);
        for (uint16_t i = 0; i < n && r.ok; ++i) {
            T entry{};
            each(entry);
            list.push_back(std::move(entry));
        }
    }
    void countedBytes(std::vector<uint8_t> &list)
    {
        uint16_t n = getU16(r);
        list.assign(r.ok && n <= r.bytes.size() - r.pos ? n : 0, 0);
        if (list.size() != n)
            r.ok = false;
        else
            getRaw(r, list.data(), n);
    }
};

template <typename M>
Bytes encodeLayout(const M &m)
{
    Put io;
    layout(io, m);
    return io.w.bytes;
}

// True when the bytes are exactly the fields of the layout, no more.
template <typename M>
bool decodeLayout(std::span<const uint8_t> p, M &m)
{
    Get io{makeReader(p)};
    layout(io, m);
    return readerDone(io.r);
}

// A u16 count and that many connection numbers.
template <typename Io, typename M>
void connectionList(Io &io, M &connections)
{
    io.entries(connections, io.count(connections), [&](auto &c) { io.u16(c); });
}

}  // namespace fsp

#endif
