// Code page 437 glyphs in the user's charset, and the user's typed bytes
// back to code page 437.
//
// Under UTF-8 every glyph goes out as its character. Under any other
// charset each cell still takes one byte and one column: the charset's own
// byte where it has the character; else, for lines, frames, shades and
// arrows, the terminal's alternate character set (terminfo acsc) or an
// ASCII look-alike; else a visible stand-in, '?'.
#ifndef PC_CHARSET_H
#define PC_CHARSET_H

#include <cstdint>
#include <string>
#include <string_view>

namespace pcimpl {

// The byte of one character in the charset, or -1 when it has none in a
// single byte. A seam: iconv behind it in the program, a table in tests.
using CharsetByteOf = int (*)(uint32_t uCodePoint, void *pContext);
// The character of one byte of the charset (0x80 up), or -1 when it stands
// for none on its own.
using CharsetCharOf = int32_t (*)(uint8_t uByte, void *pContext);

struct GlyphEncoding {
    bool bUtf8 = true;
    // Otherwise: the byte each code page 437 byte goes out as, and whether
    // it goes out in the alternate character set.
    uint8_t aByte[256] = {};
    bool aAlternate[256] = {};
    std::string sEnterAlternate;
    std::string sExitAlternate;
};

// How glyphs reach a charset that is not UTF-8. sAcsPairs is terminfo's
// acsc (empty when the terminal has no alternate set to use).
GlyphEncoding MakeGlyphEncoding(CharsetByteOf fnByteOf, void *pContext, std::string_view sAcsPairs,
                                std::string_view sEnterAcs, std::string_view sExitAcs);

// The same from iconv for the named charset; UTF-8 as it is.
GlyphEncoding GlyphEncodingFor(std::string_view sCodeset, std::string_view sAcsPairs,
                               std::string_view sEnterAcs, std::string_view sExitAcs);

// Appends the bytes of one glyph. bAlternate is whether the terminal is in
// the alternate set, switched as needed; EndGlyphs leaves it.
void AppendGlyphBytes(const GlyphEncoding &e, uint8_t uChar, bool &bAlternate, std::string &out);
void EndGlyphs(const GlyphEncoding &e, bool &bAlternate, std::string &out);

// Typed bytes 0x80 up of a single-byte charset as code page 437 bytes:
// -1 where the byte is no character or has no glyph.
struct InputCharset {
    int16_t aCp437[128];
};
InputCharset MakeInputCharset(CharsetCharOf fnCharOf, void *pContext);
// From iconv; false for UTF-8 (the key decoder's own) or a charset iconv
// does not know.
bool InputCharsetFor(std::string_view sCodeset, InputCharset &out);

}  // namespace pcimpl

#endif
