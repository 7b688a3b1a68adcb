// The fields payloads are made of (big-endian integers, raw bytes, counted
// strings) and the object names they carry: 1 to 47 printable bytes,
// compared without regard to ASCII case.
#include "wire/protocol.h"

#include <cstring>

namespace fsp {

void putU8(Writer &w, uint8_t value) { w.bytes.push_back(value); }

void putU16(Writer &w, uint16_t value)
{
    uint8_t b[2];
    writeU16(b, value);
    w.bytes.insert(w.bytes.end(), b, b + 2);
}

void putU32(Writer &w, uint32_t value)
{
    uint8_t b[4];
    writeU32(b, value);
    w.bytes.insert(w.bytes.end(), b, b + 4);
}

void putU64(Writer &w, uint64_t value)
{
    putU32(w, static_cast<uint32_t>(value >> 32));
    putU32(w, static_cast<uint32_t>(value));
}

void putRaw(Writer &w, std::span<const uint8_t> bytes)
{
    w.bytes.insert(w.bytes.end(), bytes.begin(), bytes.end());
}

bool putStr(Writer &w, std::string_view text)
{
    if (text.size() > 255 || text.find('\0') != std::string_view::npos)
        return false;
    putU8(w, static_cast<uint8_t>(text.size()));
    w.bytes.insert(w.bytes.end(), text.begin(), text.end());
    return true;
}

Reader makeReader(std::span<const uint8_t> bytes)
{
    Reader r;
    r.bytes = bytes;
    return r;
}

static const uint8_t *take(Reader &r, size_t count)
{
    if (!r.ok || r.bytes.size() - r.pos < count) {
        r.ok = false;
        return nullptr;
    }
    const uint8_t *p = r.bytes.data() + r.pos;
    r.pos += count;
    return p;
}

uint8_t getU8(Reader &r)
{
    const uint8_t *p = take(r, 1);
    return p ? p[0] : 0;
}

uint16_t getU16(Reader &r)
{
    const uint8_t *p = take(r, 2);
    return p ? readU16(p) : 0;
}

uint32_t getU32(Reader &r)
{
    const uint8_t *p = take(r, 4);
    return p ? readU32(p) : 0;
}

uint64_t getU64(Reader &r)
{
    uint64_t high = getU32(r);
    return (high << 32) | getU32(r);
}

void getRaw(Reader &r, uint8_t *out, size_t count)
{
    const uint8_t *p = take(r, count);
    if (count == 0)  // out may then be an empty vector's null data()
        return;
    if (p)
        std::memcpy(out, p, count);
    else
        std::memset(out, 0, count);
}

std::string getStr(Reader &r)
{
    size_t count = getU8(r);
    const uint8_t *p = take(r, count);
    if (!p)
        return {};
    std::string text(reinterpret_cast<const char *>(p), count);
    if (text.find('\0') != std::string::npos) {
        r.ok = false;
        return {};
    }
    return text;
}

bool readerDone(const Reader &r) { return r.ok && r.pos == r.bytes.size(); }

static bool isNameByte(unsigned char c)
{
    if (c < 0x21 || c > 0x7E)
        return false;
    return std::strchr("/\\:;,*?", c) == nullptr;
}

bool isValidName(std::string_view name)
{
    if (name.empty() || name.size() > kMaxNameLength)
        return false;
    for (char c : name)
        if (!isNameByte(static_cast<unsigned char>(c)))
            return false;
    return true;
}

std::string nameKey(std::string_view name)
{
    std::string key(name);
    for (char &c : key)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return key;
}

bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && nameKey(a) == nameKey(b);
}

}  // namespace fsp
