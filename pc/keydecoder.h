// Terminal input to PC key bytes: a push parser with no I/O inside.
//
// Bytes from the terminal go in one at a time; out come the bytes a PC
// keyboard would have put in the console's queue: a character as its code
// page 437 byte, or a prefix (0x00 or 0xE0) followed by a scan code. The
// caller calls Timeout() when no byte followed a pending one within the
// escape time, which turns a lone Esc into 27 and drops a cut-off sequence.
//
// The output never holds a lone 0x00 or 0xE0: the console takes either as
// a prefix, so a typed NUL (Ctrl-Space) and a typed alpha (0xE0) are
// dropped. So are characters whose code page 437 byte is below 0x20: they
// would read as Enter, Esc or Backspace. A typed character dropped so, or
// one code page 437 has no glyph for, is counted (TakeUnsendable) so that
// the user can be told, by a bell, that it could not be sent.
//
// Characters come in UTF-8, or, after UseCharset, as the bytes of a
// single-byte charset (0x80 up through its table).
#ifndef PC_KEYDECODER_H
#define PC_KEYDECODER_H

#include <array>
#include <cstdint>
#include <string>

#include "pc/charset.h"

namespace pcimpl {

class KeyDecoder {
public:
    // The terminal's erase byte (from termios); 0x7F and 0x08 are
    // Backspace in any case.
    explicit KeyDecoder(uint8_t uEraseByte = 0x7F) : m_uErase(uEraseByte) {}

    // Appends the PC key bytes that the byte completes to out.
    void Feed(uint8_t uByte, std::string &out);
    // No byte came within the escape time.
    void Timeout(std::string &out);
    // A byte is held back waiting for the rest of a sequence.
    bool Pending() const { return m_eState != State::kGround; }
    // Typed bytes 0x80 up are single characters of this charset from now on.
    void UseCharset(const InputCharset &charset);
    // Typed characters dropped for want of a glyph since the last call.
    int TakeUnsendable();

private:
    enum class State { kGround, kEscape, kCsi, kSs3, kLinuxFunction, kUtf8 };

    void Ground(uint8_t uByte, std::string &out);
    void Escape(uint8_t uByte, std::string &out);
    void Sequence(uint8_t uByte, std::string &out);
    void Utf8(uint8_t uByte, std::string &out);
    void Character(int iCp437, std::string &out);
    void Complete(std::string &out);
    void Reset();

    uint8_t m_uErase;
    State m_eState = State::kGround;
    bool m_bAlt = false;       // ESC ESC: Meta sent as an escape prefix
    bool m_bOverlong = false;  // a sequence too long to be one of ours
    std::string m_sSeq;        // the sequence after its ESC
    uint32_t m_uCodePoint = 0;
    int m_iUtf8Left = 0;
    uint32_t m_uUtf8Min = 0;
    bool m_bByteCharset = false;
    InputCharset m_charset{};
    int m_iUnsendable = 0;
};

}  // namespace pcimpl

#endif
