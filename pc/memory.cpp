// The PC's memory as the library reaches it: the two text segments of the
// video adapter, the BIOS data area, the heap with its guard words and the
// run time's figures for free stack and free heap.
#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <unordered_map>
#include <vector>

#include "pc/pcinternal.h"

namespace pcimpl {
namespace {

#pragma pack(push, 1)
// Segment 0040h: the video part of the BIOS data area sits at offset 49h.
struct BiosDataArea {
    uint8_t uBefore[kVideoDataOffset];
    tagVideoData Video;
    uint8_t uAfter[256 - kVideoDataOffset - sizeof(tagVideoData)];
};
#pragma pack(pop)
static_assert(sizeof(BiosDataArea) == 256, "BIOS data area is 256 bytes");

// The colour and monochrome adapters each get a whole segment, so every
// segment:offset the library can form lands inside one of them.
alignas(16) uint8_t g_colourText[kSegmentBytes];
alignas(16) uint8_t g_monoText[kSegmentBytes];
BiosDataArea g_bios;

void BlankSegment(uint8_t *p)
{
    for (std::size_t i = 0; i < kSegmentBytes; i += 2) {
        p[i] = kBlankChar;
        p[i + 1] = kBlankAttr;
    }
}

// The segment of the adapter not in use is blanked when first reached, not
// at the reset: a program that keeps to its own adapter never touches the
// other's pages, whose first touch costs more than painting a screen.
bool g_bColourStale = false;
bool g_bMonoStale = false;

// One mark a row of the active page: the rows written since the terminal
// last took the marks.
uint8_t g_rowMarks[kMostTextRows];

uint8_t *Blanked(uint8_t *pSegment, bool &bStale)
{
    if (bStale) {
        BlankSegment(pSegment);
        bStale = false;
        MarkAllTextRows();
    }
    return pSegment;
}

// A page of the BIOS's own sizes: 80 x 25 takes 4000 bytes and the pages
// start every 4096.
uint16_t PageSize(uint16_t wColumns, uint16_t wRows)
{
    const uint32_t uBytes = 2u * wColumns * wRows;
    const uint32_t uRounded = (uBytes + 0xFFu) & ~0xFFu;
    return static_cast<uint16_t>(std::min<uint32_t>(uRounded, 0xFFFF));
}

}  // namespace

tagVideoData &VideoData() { return g_bios.Video; }

void MarkTextRows(int yFirst, int yLast)
{
    yFirst = std::max(yFirst, 0);
    yLast = std::min(yLast, kMostTextRows - 1);
    if (yFirst <= yLast)
        std::memset(g_rowMarks + yFirst, 1, static_cast<std::size_t>(yLast - yFirst + 1));
}

void MarkAllTextRows() { std::memset(g_rowMarks, 1, sizeof g_rowMarks); }

const uint8_t *TextRowMarks() { return g_rowMarks; }

void ClearTextRowMarks() { std::memset(g_rowMarks, 0, sizeof g_rowMarks); }

bool IsTextMode(uint8_t uMode) { return uMode <= 3 || uMode == 7; }

void ResetAdapter(uint8_t uMode, uint16_t wColumns, uint16_t wRows, uint8_t uPage,
                  uint16_t wCRTAddress, uint8_t uCursorX, uint8_t uCursorY)
{
    wColumns = std::clamp<uint16_t>(wColumns, 1, 256);
    wRows = std::clamp<uint16_t>(wRows, 1, 256);
    // A page must fit its segment: keep the rows that do.
    while (2u * wColumns * wRows > kSegmentBytes)
        --wRows;
    const bool bMonoActive = uMode == 7;
    g_bColourStale = bMonoActive;
    g_bMonoStale = !bMonoActive;
    BlankSegment(bMonoActive ? g_monoText : g_colourText);
    std::memset(&g_bios, 0, sizeof g_bios);
    tagVideoData &v = g_bios.Video;
    v.uMode = uMode;
    v.wNumColumns = wColumns;
    v.wBufferSize = PageSize(wColumns, wRows);
    uPage &= 7;
    uint32_t uOffset = static_cast<uint32_t>(uPage) * v.wBufferSize;
    if (uOffset + 2u * wColumns * wRows > kSegmentBytes)
        uOffset = 0;  // a page past the segment's end would be unreachable
    v.wBufferOffset = static_cast<uint16_t>(uOffset);
    v.uActivePage = uPage;
    v.CursorPos[uPage] = tagCursor{uCursorX, uCursorY};
    v.wCursorMode = wCRTAddress == kMonoCRTPort ? 0x0B0C : 0x0607;
    v.wCRTAddress = wCRTAddress;
    v.uCRTModeSet = 0x29;
    v.uCRTPalette = 0x30;
    v.uNumRows = static_cast<uint8_t>(wRows - 1);
    v.wFontHeight = wCRTAddress == kMonoCRTPort ? 14 : 16;
    v.uScnFlags1 = 0x60;
    v.uScnFlags2 = 0x09;
    v.uScnFlags3 = 0x11;
    v.uDisplayCode = 0x0B;
    MarkAllTextRows();
}

void ResizeAdapter(uint16_t wColumns, uint16_t wRows)
{
    wColumns = std::clamp<uint16_t>(wColumns, 1, 256);
    wRows = std::clamp<uint16_t>(wRows, 1, 256);
    while (2u * wColumns * wRows > kSegmentBytes)
        --wRows;
    const int iOldColumns = DisplayColumns();
    const int iOldRows = DisplayRows();
    const uint8_t *pOld = ActivePage();
    std::vector<uint8_t> kept(pOld, pOld + 2 * iOldColumns * iOldRows);
    tagVideoData &v = g_bios.Video;
    v.wNumColumns = wColumns;
    v.uNumRows = static_cast<uint8_t>(wRows - 1);
    v.wBufferSize = PageSize(wColumns, wRows);
    uint32_t uOffset = static_cast<uint32_t>(v.uActivePage & 7) * v.wBufferSize;
    if (uOffset + 2u * wColumns * wRows > kSegmentBytes)
        uOffset = 0;
    v.wBufferOffset = static_cast<uint16_t>(uOffset);
    uint8_t *pNew = ActivePage();
    for (int y = 0; y < wRows; ++y) {
        for (int x = 0; x < wColumns; ++x) {
            uint8_t *pCell = pNew + 2 * (y * wColumns + x);
            const bool bKept = x < iOldColumns && y < iOldRows;
            pCell[0] =
                bKept ? kept[static_cast<std::size_t>(2 * (y * iOldColumns + x))] : kBlankChar;
            pCell[1] =
                bKept ? kept[static_cast<std::size_t>(2 * (y * iOldColumns + x) + 1)] : kBlankAttr;
        }
    }
    for (tagCursor &cursor : v.CursorPos) {
        cursor.uX = static_cast<uint8_t>(std::min<int>(cursor.uX, wColumns - 1));
        cursor.uY = static_cast<uint8_t>(std::min<int>(cursor.uY, wRows - 1));
    }
    MarkAllTextRows();
}

int DisplayColumns() { return std::max<int>(1, g_bios.Video.wNumColumns); }

int DisplayRows()
{
    const int iRows = g_bios.Video.uNumRows + 1;
    const int iFit =
        static_cast<int>(kSegmentBytes / (2u * static_cast<unsigned>(DisplayColumns())));
    return std::min(iRows, iFit);
}

uint8_t *ActivePage()
{
    uint8_t *pSegment = g_bios.Video.uMode == 7 ? Blanked(g_monoText, g_bMonoStale)
                                                : Blanked(g_colourText, g_bColourStale);
    uint32_t uOffset = g_bios.Video.wBufferOffset;
    if (uOffset + 2u * static_cast<uint32_t>(DisplayColumns() * DisplayRows()) > kSegmentBytes)
        uOffset = 0;
    return pSegment + uOffset;
}

tagCursor &ActiveCursor() { return g_bios.Video.CursorPos[g_bios.Video.uActivePage & 7]; }

// ---------------------------------------------------------------------------
// The heap. Every block is laid out as
//   [bookkeeping word][size][front guard] user bytes [back guard]
// and the allocator also keeps its own table of the blocks it handed out, so
// a check can tell damaged bookkeeping (the words in front of a block no
// longer agree with the table) from a broken guard (something wrote just
// past either end of a block).

namespace {

constexpr uint32_t kBookWord = 0x4B4C4556;  // "VELK"
constexpr uint32_t kFrontGuard = 0xFEEDFACE;
constexpr uint32_t kBackGuard = 0xDEADC0DE;
// The budget of the blocks taken, overhead included. The program proper
// needs well under 640 KiB; the user picker takes about 110 bytes for each
// user of the site's directory (the table of names, the menu's items, the
// names with their marks), and 128 MiB holds a directory of a million
// users, the most the NetWare client takes in one scan.
constexpr uint32_t kDefaultHeapLimit = 128u * 1024u * 1024u;

struct BlockHeader {
    uint32_t uBook;
    uint32_t uSize;
    uint32_t uPad;
    uint32_t uFront;
};
static_assert(sizeof(BlockHeader) == 16, "header keeps user data 16-aligned");

struct HeapState {
    std::unordered_map<BlockHeader *, uint32_t> blocks;
    // Blocks of an earlier machine (a test's): freed quietly, never checked.
    std::unordered_map<BlockHeader *, uint32_t> retired;
    bool bEverUsed = false;
    bool bBookkeepingDamaged = false;
    uint32_t uInUse = 0;  // bytes, overhead included
    uint32_t uLimit = kDefaultHeapLimit;
};

HeapState &Heap()
{
    static HeapState *pHeap = new HeapState;  // outlives every static destructor
    return *pHeap;
}

constexpr uint32_t Overhead() { return sizeof(BlockHeader) + sizeof(uint32_t); }

uint8_t *UserBytes(BlockHeader *p) { return reinterpret_cast<uint8_t *>(p + 1); }

uint32_t ReadBackGuard(BlockHeader *p, uint32_t uSize)
{
    uint32_t u;
    std::memcpy(&u, UserBytes(p) + uSize, sizeof u);
    return u;
}

}  // namespace

void ResetAllocator()
{
    HeapState &h = Heap();
    h.retired.merge(h.blocks);
    h.blocks.clear();
    h.bEverUsed = false;
    h.bBookkeepingDamaged = false;
    h.uInUse = 0;
    h.uLimit = kDefaultHeapLimit;
}

void SetHeapLimit(uint32_t uBytes) { Heap().uLimit = uBytes; }

}  // namespace pcimpl

using namespace pcimpl;

uint8_t *PCFarAddress(uint16_t uSegment, uint16_t uOffset)
{
    EnsureStarted();
    switch (uSegment) {
    // Whoever takes the address of text memory may write any of it before
    // saying so (PCTextWritten): every row counts as written.
    case kColourSegment: MarkAllTextRows(); return Blanked(g_colourText, g_bColourStale) + uOffset;
    case kMonoSegment: MarkAllTextRows(); return Blanked(g_monoText, g_bMonoStale) + uOffset;
    case kBiosSegment:
        if (uOffset < sizeof g_bios)
            return reinterpret_cast<uint8_t *>(&g_bios) + uOffset;
        return nullptr;
    default: return nullptr;
    }
}

void PCTextWritten(const uint8_t *pFirst, std::size_t uBytes)
{
    if (uBytes == 0 || !IsTextMode(g_bios.Video.uMode))
        return;
    // Compared as numbers: the bytes may lie in another page or segment,
    // which the screen does not show.
    const auto uPage = reinterpret_cast<uintptr_t>(ActivePage());
    const auto uRowBytes = 2u * static_cast<uintptr_t>(DisplayColumns());
    const uintptr_t uPageEnd = uPage + uRowBytes * static_cast<uintptr_t>(DisplayRows());
    const auto uFrom = reinterpret_cast<uintptr_t>(pFirst);
    const uintptr_t uTo = uFrom + uBytes;  // one past the last
    if (uTo <= uPage || uFrom >= uPageEnd)
        return;
    const uintptr_t uLo = std::max(uFrom, uPage) - uPage;
    const uintptr_t uHi = std::min(uTo, uPageEnd) - 1 - uPage;
    MarkTextRows(static_cast<int>(uLo / uRowBytes), static_cast<int>(uHi / uRowBytes));
}

void *PCFarMalloc(std::size_t uBytes)
{
    HeapState &h = Heap();
    if (uBytes > h.uLimit || Overhead() + uBytes > h.uLimit - h.uInUse)
        return nullptr;
    const uint32_t uSize = static_cast<uint32_t>(uBytes);
    auto *p =
        static_cast<BlockHeader *>(std::malloc(sizeof(BlockHeader) + uSize + sizeof(uint32_t)));
    if (p == nullptr)
        return nullptr;
    *p = BlockHeader{kBookWord, uSize, 0, kFrontGuard};
    std::memcpy(UserBytes(p) + uSize, &kBackGuard, sizeof kBackGuard);
    h.blocks.emplace(p, uSize);
    h.bEverUsed = true;
    h.uInUse += Overhead() + uSize;
    return UserBytes(p);
}

void PCFarFree(void *pUser)
{
    if (pUser == nullptr)
        return;
    HeapState &h = Heap();
    auto *p = reinterpret_cast<BlockHeader *>(static_cast<uint8_t *>(pUser)) - 1;
    if (auto old = h.retired.find(p); old != h.retired.end()) {
        h.retired.erase(old);
        std::free(p);
        return;
    }
    auto it = h.blocks.find(p);
    if (it == h.blocks.end()) {
        // Not a block of ours, or one freed twice: touching it could do
        // anything, so it is left alone and the check will say so.
        h.bBookkeepingDamaged = true;
        return;
    }
    h.uInUse -= Overhead() + it->second;
    h.blocks.erase(it);
    std::free(p);
}

int16_t PCHeapCheck()
{
    const HeapState &h = Heap();
    if (!h.bEverUsed)
        return -1;
    if (h.bBookkeepingDamaged)
        return -3;
    bool bGuardBroken = false;
    for (const auto &[p, uSize] : h.blocks) {
        if (p->uBook != kBookWord || p->uSize != uSize)
            return -3;
        if (p->uFront != kFrontGuard || ReadBackGuard(p, uSize) != kBackGuard)
            bGuardBroken = true;
    }
    return bGuardBroken ? -4 : -2;
}

uint32_t PCStackFree()
{
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0)
        return 0;
    void *pLow = nullptr;
    std::size_t uSize = 0;
    const int iError = pthread_attr_getstack(&attr, &pLow, &uSize);
    pthread_attr_destroy(&attr);
    if (iError != 0)
        return 0;
    // The frame address, not a local's: a sanitizer may keep locals
    // elsewhere.
    const auto uHere = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    const auto uLow = reinterpret_cast<uintptr_t>(pLow);
    if (uHere <= uLow || uHere - uLow > uSize)
        return 0;
    return static_cast<uint32_t>(std::min<uintptr_t>(uHere - uLow, 0xFFFFFFFFu));
}

uint32_t PCHeapFree()
{
    const HeapState &h = Heap();
    const uint32_t uLeft = h.uLimit > h.uInUse ? h.uLimit - h.uInUse : 0;
    return uLeft > Overhead() ? uLeft - Overhead() : 0;
}
