// Code page 437 glyphs, for the terminal back end and its tests.
#ifndef PC_CP437_H
#define PC_CP437_H

#include <cstddef>
#include <cstdint>

namespace pcimpl {

// The Unicode character a byte shows as (0x00 shows as a blank).
uint16_t Cp437Glyph(uint8_t uByte);
// The glyph of a byte in UTF-8 into pOut (room for 3 bytes); its length.
std::size_t Cp437ToUtf8(uint8_t uByte, char *pOut);
// The byte whose glyph is the character, or -1 when none shows it.
// Never 0x00: the blank is 0x20.
int Cp437FromCodePoint(uint32_t uCodePoint);

}  // namespace pcimpl

#endif
