// Code page 437 glyphs to and from the user's charset.
#include "pc/charset.h"

#include <iconv.h>

#include <cstring>

#include "pc/cp437.h"
#include "pc/termpolicy.h"

namespace pcimpl {
namespace {

constexpr uint8_t kStandIn = '?';

// A glyph drawn with the VT100 line-drawing set (by its acsc name) where
// the terminal has it, else with an ASCII look-alike. Double lines share
// the single lines of the alternate set.
struct Substitute {
    uint8_t uCp437;
    char cAcs;  // 0: none in the alternate set
    char cAscii;
};

constexpr Substitute kSubstitutes[] = {
    // Lines.
    {0xC4, 'q', '-'},
    {0xCD, 'q', '='},
    {0xB3, 'x', '|'},
    {0xBA, 'x', '|'},
    // Corners.
    {0xDA, 'l', '+'},
    {0xC9, 'l', '+'},
    {0xD5, 'l', '+'},
    {0xD6, 'l', '+'},
    {0xBF, 'k', '+'},
    {0xBB, 'k', '+'},
    {0xB8, 'k', '+'},
    {0xB7, 'k', '+'},
    {0xC0, 'm', '+'},
    {0xC8, 'm', '+'},
    {0xD4, 'm', '+'},
    {0xD3, 'm', '+'},
    {0xD9, 'j', '+'},
    {0xBC, 'j', '+'},
    {0xBE, 'j', '+'},
    {0xBD, 'j', '+'},
    // Tees and crosses.
    {0xC3, 't', '+'},
    {0xCC, 't', '+'},
    {0xC6, 't', '+'},
    {0xC7, 't', '+'},
    {0xB4, 'u', '+'},
    {0xB9, 'u', '+'},
    {0xB5, 'u', '+'},
    {0xB6, 'u', '+'},
    {0xC2, 'w', '+'},
    {0xCB, 'w', '+'},
    {0xD1, 'w', '+'},
    {0xD2, 'w', '+'},
    {0xC1, 'v', '+'},
    {0xCA, 'v', '+'},
    {0xCF, 'v', '+'},
    {0xD0, 'v', '+'},
    {0xC5, 'n', '+'},
    {0xCE, 'n', '+'},
    {0xD8, 'n', '+'},
    {0xD7, 'n', '+'},
    // Shades and blocks.
    {0xB0, 'a', ':'},
    {0xB1, 'a', '%'},
    {0xB2, 'a', '#'},
    {0xDB, '0', '#'},
    {0xDC, 0, '_'},
    {0xDF, 0, '"'},
    {0xDD, 0, '#'},
    {0xDE, 0, '#'},
    {0xFE, 0, '#'},
    // Arrows and pointers.
    {0x18, '-', '^'},
    {0x19, '.', 'v'},
    {0x1A, '+', '>'},
    {0x1B, ',', '<'},
    {0x1E, '-', '^'},
    {0x1F, '.', 'v'},
    {0x10, '+', '>'},
    {0x11, ',', '<'},
    {0x12, 0, '|'},
    {0x1D, 0, '-'},
    // Symbols the alternate set has.
    {0x04, '`', '*'},
    {0xF8, 'f', 'o'},
    {0xF1, 'g', '?'},
    {0xF3, 'y', '<'},
    {0xF2, 'z', '>'},
    {0xE3, '{', '?'},
    {0x9C, '}', '?'},
    {0xFA, '~', '.'},
    {0xF9, '~', '.'},
    {0x07, '~', '*'},
    {0x09, 0, 'o'},
    {0xF0, 0, '='},
    {0x7F, 0, '^'},
};

// The terminal's byte for a VT100 line-drawing name, from acsc; 0 if none.
char AcsByte(std::string_view sPairs, char cName)
{
    for (std::size_t i = 0; i + 1 < sPairs.size(); i += 2)
        if (sPairs[i] == cName)
            return sPairs[i + 1];
    return 0;
}

// Bytes 0x20..0x7E are ASCII in every charset a terminal speaks here.
bool Printable(int iByte) { return iByte >= 0x20 && iByte < 0x7F; }

void EncodeOne(GlyphEncoding &e, int iChar, CharsetByteOf fnByteOf, void *pContext,
               std::string_view sAcsPairs, bool bAlternateSet)
{
    const auto u = static_cast<uint8_t>(iChar);
    const uint32_t uCodePoint = Cp437Glyph(u);
    e.aAlternate[u] = false;
    if (uCodePoint < 0x7F && Printable(static_cast<int>(uCodePoint))) {
        e.aByte[u] = static_cast<uint8_t>(uCodePoint);
        return;
    }
    const int iByte = fnByteOf(uCodePoint, pContext);
    // A control byte would act, not show.
    if (iByte >= 0xA0 || Printable(iByte)) {
        e.aByte[u] = static_cast<uint8_t>(iByte);
        return;
    }
    e.aByte[u] = kStandIn;
    for (const Substitute &s : kSubstitutes) {
        if (s.uCp437 != u)
            continue;
        const char cAcs = s.cAcs != 0 && bAlternateSet ? AcsByte(sAcsPairs, s.cAcs) : 0;
        if (cAcs != 0 && Printable(static_cast<uint8_t>(cAcs))) {
            e.aByte[u] = static_cast<uint8_t>(cAcs);
            e.aAlternate[u] = true;
        } else {
            e.aByte[u] = static_cast<uint8_t>(s.cAscii);
        }
        break;
    }
}

// iconv for one character at a time, in a charset of one byte a character.
struct Converter {
    iconv_t cd = reinterpret_cast<iconv_t>(-1);
    Converter(const char *pTo, const char *pFrom) : cd(iconv_open(pTo, pFrom)) {}
    ~Converter()
    {
        if (Ok())
            iconv_close(cd);
    }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;
    bool Ok() const { return cd != reinterpret_cast<iconv_t>(-1); }
    // in -> out; the bytes written, or -1 when the text has no conversion.
    int Convert(const char *pIn, std::size_t uIn, char *pOut, std::size_t uOut) const
    {
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
        char *pInPtr = const_cast<char *>(pIn);
        char *pOutPtr = pOut;
        std::size_t uOutLeft = uOut;
        if (iconv(cd, &pInPtr, &uIn, &pOutPtr, &uOutLeft) == static_cast<std::size_t>(-1) ||
            uIn != 0)
            return -1;
        // Flush any shift state, which a single-byte charset has none of.
        if (iconv(cd, nullptr, nullptr, &pOutPtr, &uOutLeft) == static_cast<std::size_t>(-1))
            return -1;
        return static_cast<int>(uOut - uOutLeft);
    }
};

int IconvByteOf(uint32_t uCodePoint, void *pContext)
{
    const auto &c = *static_cast<const Converter *>(pContext);
    char aIn[4];
    std::memcpy(aIn, &uCodePoint, 4);
    char aOut[8];
    const int n = c.Convert(aIn, 4, aOut, sizeof aOut);
    return n == 1 ? static_cast<uint8_t>(aOut[0]) : -1;
}

int32_t IconvCharOf(uint8_t uByte, void *pContext)
{
    const auto &c = *static_cast<const Converter *>(pContext);
    const char cIn = static_cast<char>(uByte);
    uint32_t uCodePoint = 0;
    char aOut[4];
    if (c.Convert(&cIn, 1, aOut, sizeof aOut) != 4)
        return -1;
    std::memcpy(&uCodePoint, aOut, 4);
    return static_cast<int32_t>(uCodePoint);
}

// UTF-32 in the machine's own byte order, so that memcpy of a code point
// is the text.
const char *NativeUtf32()
{
    const uint16_t w = 1;
    uint8_t u = 0;
    std::memcpy(&u, &w, 1);
    return u == 1 ? "UTF-32LE" : "UTF-32BE";
}

}  // namespace

GlyphEncoding MakeGlyphEncoding(CharsetByteOf fnByteOf, void *pContext, std::string_view sAcsPairs,
                                std::string_view sEnterAcs, std::string_view sExitAcs)
{
    GlyphEncoding e;
    e.bUtf8 = false;
    const bool bAlternateSet = !sAcsPairs.empty() && !sEnterAcs.empty() && !sExitAcs.empty();
    if (bAlternateSet) {
        e.sEnterAlternate = std::string(sEnterAcs);
        e.sExitAlternate = std::string(sExitAcs);
    }
    for (int i = 0; i < 256; ++i)
        EncodeOne(e, i, fnByteOf, pContext, sAcsPairs, bAlternateSet);
    return e;
}

GlyphEncoding GlyphEncodingFor(std::string_view sCodeset, std::string_view sAcsPairs,
                               std::string_view sEnterAcs, std::string_view sExitAcs)
{
    if (CodesetIsUtf8(sCodeset))
        return GlyphEncoding{};
    const Converter c(std::string(sCodeset).c_str(), NativeUtf32());
    if (!c.Ok()) {
        // A charset iconv does not know: ASCII and the alternate set only.
        return MakeGlyphEncoding([](uint32_t, void *) { return -1; }, nullptr, sAcsPairs, sEnterAcs,
                                 sExitAcs);
    }
    return MakeGlyphEncoding(IconvByteOf, const_cast<Converter *>(&c), sAcsPairs, sEnterAcs,
                             sExitAcs);
}

void AppendGlyphBytes(const GlyphEncoding &e, uint8_t uChar, bool &bAlternate, std::string &out)
{
    if (e.bUtf8) {
        char sz[3];
        out.append(sz, Cp437ToUtf8(uChar, sz));
        return;
    }
    if (e.aAlternate[uChar] != bAlternate) {
        out += e.aAlternate[uChar] ? e.sEnterAlternate : e.sExitAlternate;
        bAlternate = e.aAlternate[uChar];
    }
    out.push_back(static_cast<char>(e.aByte[uChar]));
}

void EndGlyphs(const GlyphEncoding &e, bool &bAlternate, std::string &out)
{
    if (bAlternate)
        out += e.sExitAlternate;
    bAlternate = false;
}

InputCharset MakeInputCharset(CharsetCharOf fnCharOf, void *pContext)
{
    InputCharset in{};
    for (int i = 0; i < 128; ++i) {
        const int32_t iChar = fnCharOf(static_cast<uint8_t>(0x80 + i), pContext);
        in.aCp437[i] =
            static_cast<int16_t>(iChar < 0 ? -1 : Cp437FromCodePoint(static_cast<uint32_t>(iChar)));
    }
    return in;
}

bool InputCharsetFor(std::string_view sCodeset, InputCharset &out)
{
    if (CodesetIsUtf8(sCodeset))
        return false;
    const Converter c(NativeUtf32(), std::string(sCodeset).c_str());
    if (!c.Ok())
        return false;
    out = MakeInputCharset(IconvCharOf, const_cast<Converter *>(&c));
    return true;
}

}  // namespace pcimpl
