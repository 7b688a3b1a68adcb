// The key tables of xterm, VT220, rxvt and the Linux console, and the push
// parser that reads them.
#include "pc/keydecoder.h"

#include <cstdio>

#include "pc/cp437.h"

namespace pcimpl {
namespace {

constexpr uint8_t kEsc = 0x1B;

// Modifier bits of the xterm modifier digit: m = 1 + Shift 1 | Alt 2 |
// Ctrl 4 | Meta 8.
enum : unsigned { kShift = 1, kAlt = 2, kCtrl = 4, kMeta = 8 };

// A key as the PC keyboard delivers it: the prefix, and the scan code with
// no modifier, with Shift, with Ctrl and with Alt. Alt wins over Ctrl, and
// Ctrl over Shift, as in the BIOS.
struct PcKey {
    uint8_t uPrefix;
    uint8_t uPlain, uShift, uCtrl, uAlt;
};

enum KeyName {
    kF1,
    kF2,
    kF3,
    kF4,
    kF5,
    kF6,
    kF7,
    kF8,
    kF9,
    kF10,
    kF11,
    kF12,
    kUp,
    kDown,
    kLeft,
    kRight,
    kHome,
    kEnd,
    kPgUp,
    kPgDn,
    kIns,
    kDel,
    kBackTab,
    kKeyCount
};

constexpr PcKey kPcKeys[kKeyCount] = {
    {0x00, 0x3B, 0x54, 0x5E, 0x68}, {0x00, 0x3C, 0x55, 0x5F, 0x69},  // F1 F2
    {0x00, 0x3D, 0x56, 0x60, 0x6A}, {0x00, 0x3E, 0x57, 0x61, 0x6B},  // F3 F4
    {0x00, 0x3F, 0x58, 0x62, 0x6C}, {0x00, 0x40, 0x59, 0x63, 0x6D},  // F5 F6
    {0x00, 0x41, 0x5A, 0x64, 0x6E}, {0x00, 0x42, 0x5B, 0x65, 0x6F},  // F7 F8
    {0x00, 0x43, 0x5C, 0x66, 0x70}, {0x00, 0x44, 0x5D, 0x67, 0x71},  // F9 F10
    {0x00, 0x85, 0x87, 0x89, 0x8B}, {0x00, 0x86, 0x88, 0x8A, 0x8C},  // F11 F12
    {0xE0, 0x48, 0x48, 0x8D, 0x98}, {0xE0, 0x50, 0x50, 0x91, 0xA0},  // Up Down
    {0xE0, 0x4B, 0x4B, 0x73, 0x9B}, {0xE0, 0x4D, 0x4D, 0x74, 0x9D},  // Left Right
    {0xE0, 0x47, 0x47, 0x77, 0x97}, {0xE0, 0x4F, 0x4F, 0x75, 0x9F},  // Home End
    {0xE0, 0x49, 0x49, 0x84, 0x99}, {0xE0, 0x51, 0x51, 0x76, 0xA1},  // PgUp PgDn
    {0xE0, 0x52, 0x52, 0x92, 0xA2}, {0xE0, 0x53, 0x53, 0x93, 0xA3},  // Ins Del
    {0x00, 0x0F, 0x0F, 0x0F, 0x0F},                                  // Shift-Tab
};

// One terminal sequence, written without its ESC. '#' stands for the
// modifier digit(s); uMods are modifiers the sequence itself implies (rxvt
// marks them with its final byte). uChar, when set, is an ordinary
// character the sequence gives instead of a key (the keypad in
// application mode).
struct SequenceRow {
    const char *pTemplate;
    int iKey;
    unsigned uMods;
    uint8_t uChar;
};

constexpr SequenceRow kSequences[] = {
    // xterm and VT220 cursor keys, normal and application mode.
    {"[A", kUp, 0, 0},
    {"[B", kDown, 0, 0},
    {"[C", kRight, 0, 0},
    {"[D", kLeft, 0, 0},
    {"[H", kHome, 0, 0},
    {"[F", kEnd, 0, 0},
    {"[1;#A", kUp, 0, 0},
    {"[1;#B", kDown, 0, 0},
    {"[1;#C", kRight, 0, 0},
    {"[1;#D", kLeft, 0, 0},
    {"[1;#H", kHome, 0, 0},
    {"[1;#F", kEnd, 0, 0},
    {"OA", kUp, 0, 0},
    {"OB", kDown, 0, 0},
    {"OC", kRight, 0, 0},
    {"OD", kLeft, 0, 0},
    {"OH", kHome, 0, 0},
    {"OF", kEnd, 0, 0},
    // xterm F1-F4, and with modifiers (old xterm put the digit after O).
    {"OP", kF1, 0, 0},
    {"OQ", kF2, 0, 0},
    {"OR", kF3, 0, 0},
    {"OS", kF4, 0, 0},
    {"[1;#P", kF1, 0, 0},
    {"[1;#Q", kF2, 0, 0},
    {"[1;#R", kF3, 0, 0},
    {"[1;#S", kF4, 0, 0},
    {"O#P", kF1, 0, 0},
    {"O#Q", kF2, 0, 0},
    {"O#R", kF3, 0, 0},
    {"O#S", kF4, 0, 0},
    {"[Z", kBackTab, 0, 0},
    // rxvt: shifted cursor keys as lower-case finals, Ctrl ones after O.
    {"[a", kUp, kShift, 0},
    {"[b", kDown, kShift, 0},
    {"[c", kRight, kShift, 0},
    {"[d", kLeft, kShift, 0},
    {"Oa", kUp, kCtrl, 0},
    {"Ob", kDown, kCtrl, 0},
    {"Oc", kRight, kCtrl, 0},
    {"Od", kLeft, kCtrl, 0},
    // Linux console F1-F5.
    {"[[A", kF1, 0, 0},
    {"[[B", kF2, 0, 0},
    {"[[C", kF3, 0, 0},
    {"[[D", kF4, 0, 0},
    {"[[E", kF5, 0, 0},
    // The keypad in application mode.
    {"OM", -1, 0, '\r'},
    {"Oj", -1, 0, '*'},
    {"Ok", -1, 0, '+'},
    {"Ol", -1, 0, ','},
    {"Om", -1, 0, '-'},
    {"On", -1, 0, '.'},
    {"Oo", -1, 0, '/'},
    {"OX", -1, 0, '='},
    {"Op", -1, 0, '0'},
    {"Oq", -1, 0, '1'},
    {"Or", -1, 0, '2'},
    {"Os", -1, 0, '3'},
    {"Ot", -1, 0, '4'},
    {"Ou", -1, 0, '5'},
    {"Ov", -1, 0, '6'},
    {"Ow", -1, 0, '7'},
    {"Ox", -1, 0, '8'},
    {"Oy", -1, 0, '9'},
};

// The CSI number ~ keys of VT220, xterm, rxvt and the Linux console, each in
// the forms of the next table.
struct TildeRow {
    int iNumber;
    int iKey;
    unsigned uMods;
};

constexpr TildeRow kTildeKeys[] = {
    {1, kHome, 0},
    {2, kIns, 0},
    {3, kDel, 0},
    {4, kEnd, 0},
    {5, kPgUp, 0},
    {6, kPgDn, 0},
    {7, kHome, 0},
    {8, kEnd, 0},  // rxvt
    {11, kF1, 0},
    {12, kF2, 0},
    {13, kF3, 0},
    {14, kF4, 0},
    {15, kF5, 0},
    {17, kF6, 0},
    {18, kF7, 0},
    {19, kF8, 0},
    {20, kF9, 0},
    {21, kF10, 0},
    {23, kF11, 0},
    {24, kF12, 0},
    // rxvt's and VT220's F13-F20 stand for Shift-F3 to Shift-F10.
    {25, kF3, kShift},
    {26, kF4, kShift},
    {28, kF5, kShift},
    {29, kF6, kShift},
    {31, kF7, kShift},
    {32, kF8, kShift},
    {33, kF9, kShift},
    {34, kF10, kShift},
};

// "[n~", xterm's "[n;m~", and rxvt's modified finals.
struct TildeForm {
    const char *pSuffix;
    unsigned uMods;
};

constexpr TildeForm kTildeForms[] = {
    {"~", 0}, {";#~", 0}, {"^", kCtrl}, {"$", kShift}, {"@", kCtrl | kShift},
};

// Alt with a letter or digit gives 0x00 and the key's scan code.
uint8_t AltScanCode(uint8_t c)
{
    static const uint8_t kLetters[26] = {
        0x1E, 0x30, 0x2E, 0x20, 0x12, 0x21, 0x22, 0x23, 0x17, 0x24, 0x25, 0x26, 0x32,
        0x31, 0x18, 0x19, 0x10, 0x13, 0x1F, 0x14, 0x16, 0x2F, 0x11, 0x2D, 0x15, 0x2C,
    };
    if (c >= 'a' && c <= 'z')
        return kLetters[c - 'a'];
    if (c >= 'A' && c <= 'Z')
        return kLetters[c - 'A'];
    if (c >= '1' && c <= '9')
        return static_cast<uint8_t>(0x78 + (c - '1'));
    if (c == '0')
        return 0x81;
    if (c == '-')
        return 0x82;
    if (c == '=')
        return 0x83;
    return 0;
}

// Matches the sequence against a template, reading the modifier digit(s)
// where the template has '#'; the digit's modifier bits go to uMods.
bool Matches(const char *pTemplate, const std::string &sSeq, unsigned &uMods)
{
    std::size_t i = 0;
    for (const char *t = pTemplate; *t != '\0'; ++t) {
        if (*t != '#') {
            if (i >= sSeq.size() || sSeq[i] != *t)
                return false;
            ++i;
            continue;
        }
        unsigned m = 0;
        const std::size_t uStart = i;
        while (i < sSeq.size() && sSeq[i] >= '0' && sSeq[i] <= '9' && i - uStart < 3)
            m = m * 10 + static_cast<unsigned>(sSeq[i++] - '0');
        if (i == uStart || m < 1)
            return false;
        uMods |= m - 1;
    }
    return i == sSeq.size();
}

bool MatchesTilde(const std::string &sSeq, const TildeRow &row, const TildeForm &form,
                  unsigned &uMods)
{
    char szTemplate[16];
    std::snprintf(szTemplate, sizeof szTemplate, "[%d%s", row.iNumber, form.pSuffix);
    return Matches(szTemplate, sSeq, uMods);
}

void EmitKey(int iKey, unsigned uMods, std::string &out)
{
    const PcKey &k = kPcKeys[iKey];
    uint8_t uScan = k.uPlain;
    if (uMods & (kAlt | kMeta))
        uScan = k.uAlt;
    else if (uMods & kCtrl)
        uScan = k.uCtrl;
    else if (uMods & kShift)
        uScan = k.uShift;
    out.push_back(static_cast<char>(k.uPrefix));
    out.push_back(static_cast<char>(uScan));
}

// The PC key bytes of a whole sequence, or nothing for one we do not know:
// it is swallowed, never passed on as characters.
void Translate(const std::string &sSeq, bool bAlt, std::string &out)
{
    const unsigned uAlt = bAlt ? static_cast<unsigned>(kAlt) : 0u;
    for (const SequenceRow &row : kSequences) {
        unsigned uMods = row.uMods | uAlt;
        if (!Matches(row.pTemplate, sSeq, uMods))
            continue;
        if (row.iKey < 0)
            out.push_back(static_cast<char>(row.uChar));
        else
            EmitKey(row.iKey, uMods, out);
        return;
    }
    for (const TildeRow &row : kTildeKeys) {
        for (const TildeForm &form : kTildeForms) {
            unsigned uMods = row.uMods | form.uMods | uAlt;
            if (MatchesTilde(sSeq, row, form, uMods)) {
                EmitKey(row.iKey, uMods, out);
                return;
            }
        }
    }
}

bool IsCsiFinal(uint8_t u) { return u >= 0x40 && u <= 0x7E; }
bool IsCsiParameter(uint8_t u) { return u >= 0x30 && u <= 0x3F; }
bool IsCsiIntermediate(uint8_t u) { return u >= 0x20 && u <= 0x2F; }

constexpr std::size_t kLongestSequence = 32;

}  // namespace

void KeyDecoder::Reset()
{
    m_eState = State::kGround;
    m_bAlt = false;
    m_bOverlong = false;
    m_sSeq.clear();
    m_iUtf8Left = 0;
}

void KeyDecoder::Feed(uint8_t uByte, std::string &out)
{
    switch (m_eState) {
    case State::kGround: Ground(uByte, out); break;
    case State::kEscape: Escape(uByte, out); break;
    case State::kCsi:
    case State::kSs3:
    case State::kLinuxFunction: Sequence(uByte, out); break;
    case State::kUtf8: Utf8(uByte, out); break;
    }
}

void KeyDecoder::Timeout(std::string &out)
{
    if (m_eState == State::kEscape) {
        // A lone Esc; after ESC ESC, two of them.
        if (m_bAlt)
            out.push_back(static_cast<char>(kEsc));
        out.push_back(static_cast<char>(kEsc));
    }
    Reset();
}

void KeyDecoder::Ground(uint8_t uByte, std::string &out)
{
    if (uByte == kEsc) {
        m_eState = State::kEscape;
        return;
    }
    if (uByte >= 0x80 && m_bByteCharset) {
        Character(m_charset.aCp437[uByte - 0x80], out);
        return;
    }
    if (uByte >= 0x80) {
        m_eState = State::kUtf8;
        Utf8(uByte, out);
        return;
    }
    if (uByte == 0x7F || uByte == 0x08 || uByte == m_uErase) {
        out.push_back('\b');
        return;
    }
    if (uByte == 0x00)
        return;  // Ctrl-Space: a lone 0x00 would be read as a prefix
    out.push_back(static_cast<char>(uByte));
}

void KeyDecoder::Escape(uint8_t uByte, std::string &out)
{
    switch (uByte) {
    case '[':
        m_eState = State::kCsi;
        m_sSeq = "[";
        return;
    case 'O':
        m_eState = State::kSs3;
        m_sSeq = "O";
        return;
    case kEsc:
        if (m_bAlt)
            out.push_back(static_cast<char>(kEsc));  // three in a row: the first was Esc
        m_bAlt = true;
        return;
    default: break;
    }
    const bool bAlt = m_bAlt;
    Reset();
    if (uByte >= 0x20 && uByte < 0x7F && !bAlt) {
        // Alt with a key: the PC's Alt scan code where it has one.
        if (const uint8_t uScan = AltScanCode(uByte)) {
            out.push_back('\0');
            out.push_back(static_cast<char>(uScan));
        }
        return;
    }
    // Esc, then something no sequence starts with: both keys as typed.
    out.push_back(static_cast<char>(kEsc));
    if (bAlt)
        out.push_back(static_cast<char>(kEsc));
    Ground(uByte, out);
}

void KeyDecoder::Sequence(uint8_t uByte, std::string &out)
{
    if (uByte < 0x20 || uByte >= 0x7F) {
        // Not part of any sequence: the one so far is dropped and the byte
        // starts afresh (an ESC starts the next sequence).
        Reset();
        Ground(uByte, out);
        return;
    }
    if (m_sSeq.size() < kLongestSequence)
        m_sSeq.push_back(static_cast<char>(uByte));
    else
        m_bOverlong = true;

    if (m_eState == State::kLinuxFunction) {
        Complete(out);
        return;
    }
    if (m_eState == State::kSs3) {
        // SS3 takes digits (an old xterm's modifier), then one final byte.
        if (!(uByte >= '0' && uByte <= '9'))
            Complete(out);
        return;
    }
    // CSI: parameters, intermediates, then a final byte.
    if (m_sSeq == "[[") {
        m_eState = State::kLinuxFunction;
        return;
    }
    // rxvt ends a Shift-modified key with '$', which is an intermediate byte
    // elsewhere; after plain digits it is that final (a DEC private reply,
    // "[?...$y", keeps its '$' as an intermediate).
    const bool bRxvtShift = uByte == '$' && m_sSeq.size() > 2 &&
                            m_sSeq.find_first_not_of("0123456789", 1) == m_sSeq.size() - 1;
    if (IsCsiFinal(uByte) || bRxvtShift)
        Complete(out);
    else if (!IsCsiParameter(uByte) && !IsCsiIntermediate(uByte))
        Reset();
}

void KeyDecoder::Complete(std::string &out)
{
    if (!m_bOverlong)
        Translate(m_sSeq, m_bAlt, out);
    Reset();
}

void KeyDecoder::Utf8(uint8_t uByte, std::string &out)
{
    if (m_iUtf8Left == 0) {
        // The lead byte.
        if (uByte >= 0xC2 && uByte <= 0xDF) {
            m_uCodePoint = uByte & 0x1Fu;
            m_iUtf8Left = 1;
            m_uUtf8Min = 0x80;
        } else if (uByte >= 0xE0 && uByte <= 0xEF) {
            m_uCodePoint = uByte & 0x0Fu;
            m_iUtf8Left = 2;
            m_uUtf8Min = 0x800;
        } else if (uByte >= 0xF0 && uByte <= 0xF4) {
            m_uCodePoint = uByte & 0x07u;
            m_iUtf8Left = 3;
            m_uUtf8Min = 0x10000;
        } else {
            Reset();  // not a lead byte: dropped
        }
        return;
    }
    if ((uByte & 0xC0) != 0x80) {
        // Cut short: the partial character is dropped, the byte is new.
        Reset();
        Ground(uByte, out);
        return;
    }
    m_uCodePoint = (m_uCodePoint << 6) | (uByte & 0x3Fu);
    if (--m_iUtf8Left > 0)
        return;
    const uint32_t c = m_uCodePoint;
    const uint32_t uMin = m_uUtf8Min;
    Reset();
    if (c < uMin || (c >= 0xD800 && c <= 0xDFFF))
        return;  // overlong or a surrogate
    Character(Cp437FromCodePoint(c), out);
}

void KeyDecoder::Character(int iCp437, std::string &out)
{
    if (iCp437 < 0x20 || iCp437 == 0xE0) {
        ++m_iUnsendable;  // no glyph, or a byte the console would misread
        return;
    }
    out.push_back(static_cast<char>(iCp437));
}

void KeyDecoder::UseCharset(const InputCharset &charset)
{
    m_charset = charset;
    m_bByteCharset = true;
}

int KeyDecoder::TakeUnsendable()
{
    const int n = m_iUnsendable;
    m_iUnsendable = 0;
    return n;
}

}  // namespace pcimpl
