// Text memory, the BIOS video data area and the guarded heap.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "pc/pc.h"

namespace {

tagVideoData *Bios() { return reinterpret_cast<tagVideoData *>(PCFarAddress(0x0040, 0x0049)); }

TEST(PcMemoryTest, BiosRecordSitsAtItsFirmwareOffsets)
{
    PCHeadlessConfig config;
    config.wColumns = 132;
    config.wRows = 43;
    config.uPage = 2;
    config.uCursorX = 100;
    config.uCursorY = 40;
    PCHeadlessStart(config);
    const uint8_t *p = PCFarAddress(0x0040, 0);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p + 0x49, reinterpret_cast<uint8_t *>(Bios()));
    EXPECT_EQ(p[0x49], 3);                     // mode
    EXPECT_EQ(p[0x4A] | p[0x4B] << 8, 132);    // columns
    EXPECT_EQ(p[0x84], 42);                    // rows - 1
    EXPECT_EQ(p[0x62], 2);                     // active page
    EXPECT_EQ(p[0x50 + 2 * 2], 100);           // page 2 cursor column
    EXPECT_EQ(p[0x51 + 2 * 2], 40);            // page 2 cursor row
    EXPECT_EQ(p[0x63] | p[0x64] << 8, 0x3D4);  // CRT port
    const uint16_t wOffset = static_cast<uint16_t>(p[0x4E] | p[0x4F] << 8);
    EXPECT_EQ(wOffset, 2 * Bios()->wBufferSize);
    EXPECT_GE(Bios()->wBufferSize, 2 * 132 * 43);
}

TEST(PcMemoryTest, TextSegmentsAreSeparateAndStartBlank)
{
    PCHeadlessStart({});
    uint8_t *pColour = PCFarAddress(0xB800, 0);
    uint8_t *pMono = PCFarAddress(0xB000, 0);
    ASSERT_NE(pColour, nullptr);
    ASSERT_NE(pMono, nullptr);
    EXPECT_NE(pColour, pMono);
    // The 64K of a segment is one contiguous block, so offsets may be added to the base pointer.
    EXPECT_EQ(PCFarAddress(0xB800, 0xFFFF), pColour + 0xFFFF);
    EXPECT_EQ(pColour[0], 0x20);
    EXPECT_EQ(pColour[1], 0x07);
    EXPECT_EQ(pMono[0xFFFE], 0x20);
    EXPECT_EQ(pMono[0xFFFF], 0x07);
    // An unmapped segment gives null, and so does an offset past the 256 bytes of the BIOS area.
    EXPECT_EQ(PCFarAddress(0xA000, 0), nullptr);
    EXPECT_EQ(PCFarAddress(0x0040, 0x100), nullptr);
}

// Whatever the last run left in either segment, a new start shows both
// blank, in either mode (the segment not in use is blanked when first
// reached).
TEST(PcMemoryTest, EveryStartLeavesBothSegmentsBlank)
{
    for (const uint8_t uMode : {uint8_t{3}, uint8_t{7}}) {
        SCOPED_TRACE(int(uMode));
        PCHeadlessStart({});
        // Every byte of both segments is dirtied, with a different letter in each, before the
        // start under test.
        std::memset(PCFarAddress(0xB800, 0), 'C', 0x10000);
        std::memset(PCFarAddress(0xB000, 0), 'M', 0x10000);
        PCHeadlessConfig config;
        config.uMode = uMode;
        config.wCRTAddress = uMode == 7 ? 0x3B4 : 0x3D4;
        PCHeadlessStart(config);
        for (const uint16_t wSegment : {uint16_t{0xB800}, uint16_t{0xB000}}) {
            const uint8_t *p = PCFarAddress(wSegment, 0);
            for (std::size_t i = 0; i < 0x10000; i += 2)
                ASSERT_TRUE(p[i] == 0x20 && p[i + 1] == 0x07) << std::hex << wSegment << ":" << i;
        }
    }
}

TEST(PcMemoryTest, TheActivePageIsInTheSegmentOfTheMode)
{
    struct Case {
        uint8_t uMode;
        uint16_t wSegment;
    } const cases[] = {{3, 0xB800}, {0, 0xB800}, {7, 0xB000}, {0x13, 0xB800}};
    for (const Case &c : cases) {
        SCOPED_TRACE(int(c.uMode));
        PCHeadlessConfig config;
        config.uMode = c.uMode;
        // Page 1 begins at a nonzero offset, so a reader that looked at page 0 would miss the Q.
        config.uPage = 1;
        PCHeadlessStart(config);
        uint8_t *p = PCFarAddress(c.wSegment, Bios()->wBufferOffset);
        // Column 5 of row 3: 2 * (80 * 3 + 5) = 490 bytes into the page.
        p[2 * (80 * 3 + 5)] = 'Q';
        p[2 * (80 * 3 + 5) + 1] = 0x4E;
        EXPECT_EQ(PCHeadlessCell(5, 3).uChar, 'Q');
        EXPECT_EQ(PCHeadlessCell(5, 3).uAttr, 0x4E);
        EXPECT_EQ(PCHeadlessRowText(3).substr(4, 3), " Q ");
    }
}

TEST(PcMemoryTest, APageNeverRunsPastItsSegment)
{
    PCHeadlessConfig config;
    // One page of this size would take 2 * 256 * 256 = 131072 bytes, twice a segment, so the start
    // has to cut it down. The check uses the sizes the machine reports, not those asked for.
    config.wColumns = 256;
    config.wRows = 256;
    config.uPage = 7;
    PCHeadlessStart(config);
    const uint32_t uRows = Bios()->uNumRows + 1u;
    EXPECT_LE(Bios()->wBufferOffset + 2u * Bios()->wNumColumns * uRows, 65536u);
}

TEST(PcMemoryTest, SetCursorUpdatesTheEntryOfThePage)
{
    PCHeadlessStart({});
    PCInt10SetCursor(0, 12, 34);
    // Page 5 is not the active one, yet its entry is kept apart from that of page 0.
    PCInt10SetCursor(5, 1, 2);
    EXPECT_EQ(Bios()->CursorPos[0].uX, 34);
    EXPECT_EQ(Bios()->CursorPos[0].uY, 12);
    EXPECT_EQ(Bios()->CursorPos[5].uX, 2);
    EXPECT_EQ(Bios()->CursorPos[5].uY, 1);
}

TEST(PcHeapTest, CheckTellsUnusedSoundDamagedBookkeepingAndBrokenGuards)
{
    PCHeadlessStart({});
    // The results told apart here are -1 for a heap not used yet, -2 for sound, -3 for damaged
    // bookkeeping and -4 for a broken guard.
    EXPECT_EQ(PCHeapCheck(), -1);

    auto *p = static_cast<uint8_t *>(PCFarMalloc(100));
    auto *q = static_cast<uint8_t *>(PCFarMalloc(7));
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    // Filling both blocks to their full size shows that the guards lie outside the bytes handed
    // out.
    std::memset(p, 0xAA, 100);
    std::memset(q, 0xBB, 7);
    EXPECT_EQ(PCHeapCheck(), -2);

    // Flipping one bit damages the byte whatever it holds, and flipping it again restores it, so
    // each kind of damage is seen alone.
    p[100] ^= 1;  // one byte past the end
    EXPECT_EQ(PCHeapCheck(), -4);
    p[100] ^= 1;
    EXPECT_EQ(PCHeapCheck(), -2);

    q[-1] ^= 1;  // one byte before the start
    EXPECT_EQ(PCHeapCheck(), -4);
    q[-1] ^= 1;

    q[-16] ^= 1;  // the block's bookkeeping
    EXPECT_EQ(PCHeapCheck(), -3);
    q[-16] ^= 1;

    PCFarFree(p);
    PCFarFree(q);
    EXPECT_EQ(PCHeapCheck(), -2);  // used once, empty now and sound

    // Freeing a pointer the heap never gave out is recorded as bookkeeping damage. Pointing at the
    // middle keeps the bytes just before it inside the array.
    uint8_t notOurs[64] = {};
    PCFarFree(notOurs + 32);
    EXPECT_EQ(PCHeapCheck(), -3);
}

TEST(PcHeapTest, FreeSpaceFollowsTheBlocksAndTheLimitRefuses)
{
    PCHeadlessStart({});
    PCHeadlessSetHeapLimit(10000);
    const uint32_t uFree = PCHeapFree();
    // The free figure already leaves out what a block costs beyond its own size, less than 100
    // bytes here.
    EXPECT_LT(uFree, 10000u);
    EXPECT_GT(uFree, 9900u);
    void *p = PCFarMalloc(4000);
    ASSERT_NE(p, nullptr);
    EXPECT_LE(PCHeapFree(), uFree - 4000);
    EXPECT_EQ(PCFarMalloc(uFree), nullptr);
    // The figure is the largest request that can succeed: asking for exactly that much works and
    // leaves 0.
    void *q = PCFarMalloc(PCHeapFree());
    EXPECT_NE(q, nullptr);
    EXPECT_EQ(PCHeapFree(), 0u);
    EXPECT_EQ(PCFarMalloc(1), nullptr);
    PCFarFree(p);
    PCFarFree(q);
    EXPECT_EQ(PCHeapFree(), uFree);
    PCFarFree(nullptr);
    EXPECT_EQ(PCHeapCheck(), -2);
}

TEST(PcHeapTest, BlocksOfAnEarlierMachineAreFreedQuietly)
{
    PCHeadlessStart({});
    void *p = PCFarMalloc(50);
    PCHeadlessStart({});
    // The block went with the first machine's heap, so this free must neither count as damage, as
    // a foreign pointer does, nor as use of the new heap.
    PCFarFree(p);
    EXPECT_EQ(PCHeapCheck(), -1);
}

// Deeper frames leave less stack. The pad is used after the inner call, so
// no compiler can fold the recursion into a loop over one frame.
__attribute__((noinline)) uint32_t FreeStackBelow(int iDepth)
{
    volatile char pad[1024];
    pad[0] = 0;
    const uint32_t uFree = iDepth == 0 ? PCStackFree() : FreeStackBelow(iDepth - 1);
    // Takes the address of the pad and claims to touch memory, so each frame must really hold its
    // 1024 bytes. The element added below is zero and leaves the result unchanged.
    asm volatile("" : : "r"(pad) : "memory");
    return uFree + pad[0];
}

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// The two compiler families announce the sanitizer differently, by a feature test here and by a
// predefined macro below. The test is nested because a compiler without __has_feature could not
// parse it.
#define PC_TEST_FAKE_STACK 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define PC_TEST_FAKE_STACK 1
#endif

TEST(PcHeapTest, StackFreeShrinksAsTheStackGrows)
{
#ifdef PC_TEST_FAKE_STACK
    GTEST_SKIP() << "the address sanitizer keeps frames off the stack";
#endif
    const uint32_t uTop = PCStackFree();
    EXPECT_GT(uTop, 16u * 1024u);
    // Depth 8 means nine nested frames of at least 1024 bytes each, so more than 8 * 1024 bytes
    // must be gone.
    EXPECT_LT(FreeStackBelow(8), uTop - 8 * 1024);
}

}  // namespace

namespace {

// The resize key's two bytes, read through the console.
bool ResizeKeyNext() { return PCConsoleReadByte() == 0x00 && PCConsoleReadByte() == kPCResizeScan; }

}  // namespace

// A display that follows the terminal: the resize key once a new size comes
// (not before the program has set its least size, not below it, not for
// the size it has), then PCResizeDisplay takes it: the record's sizes and
// page, what text memory held kept at the top left, new cells blank, the
// cursor kept on the display.
TEST(PcMemoryTest, TheDisplayTakesTheTerminalsSizeWhenAsked)
{
    PCHeadlessConfig config;
    config.uCursorX = 79;
    config.uCursorY = 24;
    PCHeadlessStart(config);
    uint8_t *pPage = PCFarAddress(0xB800, 0);
    ASSERT_NE(pPage, nullptr);
    for (int y = 0; y < 25; ++y)
        for (int x = 0; x < 80; ++x) {
            pPage[2 * (y * 80 + x)] = static_cast<uint8_t>('A' + (x + y) % 26);
            pPage[2 * (y * 80 + x) + 1] = static_cast<uint8_t>(0x10 + y % 16);
        }
    PCHeadlessResize(100, 30);  // no least size set yet: no key
    PCSetDisplayMinimum(80, 23);
    ASSERT_TRUE(ResizeKeyNext()) << "the size already waiting counts once a least is set";
    PCHeadlessResize(70, 30);
    PCHeadlessResize(100, 22);
    PCHeadlessQueueKeys("k");
    EXPECT_EQ(PCConsoleReadByte(), 'k') << "no key for a size below the least";
    PCHeadlessResize(100, 30);
    EXPECT_TRUE(ResizeKeyNext());
    ASSERT_TRUE(PCResizeDisplay());
    EXPECT_EQ(Bios()->wNumColumns, 100);
    EXPECT_EQ(Bios()->uNumRows, 29);
    EXPECT_GE(Bios()->wBufferSize, 2 * 100 * 30);
    EXPECT_EQ(PCHeadlessCell(79, 24).uChar, 'A' + (79 + 24) % 26);
    EXPECT_EQ(PCHeadlessCell(79, 24).uAttr, 0x10 + 24 % 16);
    EXPECT_EQ(PCHeadlessCell(0, 0).uChar, 'A');
    EXPECT_EQ(PCHeadlessCell(80, 0).uChar, 0x20);
    EXPECT_EQ(PCHeadlessCell(80, 0).uAttr, 0x07);
    EXPECT_EQ(PCHeadlessCell(0, 25).uChar, 0x20);
    EXPECT_FALSE(PCResizeDisplay()) << "the same size again changes nothing";

    PCHeadlessResize(80, 23);
    EXPECT_TRUE(ResizeKeyNext());
    ASSERT_TRUE(PCResizeDisplay());
    EXPECT_EQ(Bios()->wNumColumns, 80);
    EXPECT_EQ(Bios()->uNumRows, 22);
    EXPECT_EQ(PCHeadlessCell(5, 22).uChar, 'A' + (5 + 22) % 26);
    EXPECT_EQ(Bios()->CursorPos[0].uX, 79);
    EXPECT_EQ(Bios()->CursorPos[0].uY, 22) << "the cursor kept on the display";
}
