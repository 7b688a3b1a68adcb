// The diagnostics: free stack and free heap as true byte counts, and the
// heap check giving each of its codes on a real heap, with a block damaged
// on purpose where the code calls for it.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velkdialog.h"

namespace {

class DebugTest : public DialogTest {
protected:
    // The one-line box of a read-out: its text, read from the screen, and
    // its colours checked. Boxes are 6 rows high, the text on row 13.
    struct ReadOut {
        std::string text;
        uint8_t uText, uFill;
    };

    static ReadOut ReadBox()
    {
        ReadOut r{};
        const std::string row = PCHeadlessRowText(13);
        std::size_t uLeft = row.find(static_cast<char>(0xB3));
        std::size_t uRight = row.rfind(static_cast<char>(0xB3));
        if (uLeft == std::string::npos || uRight <= uLeft + 3)
            return r;
        r.text = row.substr(uLeft + 2, uRight - uLeft - 3);
        while (!r.text.empty() && r.text.back() == ' ')
            r.text.pop_back();
        r.uText = At(static_cast<int>(uLeft), 13).uAttr;
        r.uFill = At(static_cast<int>(uLeft) + 1, 13).uAttr;
        // The box is as wide as the text needs, 23 columns at least.
        const std::size_t uWidth = std::max<std::size_t>(r.text.size(), 23) + 4;
        EXPECT_EQ(uRight - uLeft + 1, uWidth) << r.text;
        EXPECT_EQ(uLeft, (80 - uWidth) / 2) << r.text;
        return r;
    }

    // Presses a hot key at a bare key read; the box it opens is read and
    // closed with Esc.
    ReadOut PressAndRead(VELKKEY wKey)
    {
        ReadOut r;
        Type({wKey});
        Step([&] {
            r = ReadBox();
            Type({VELK_KEY_ESC});
        });
        VELKKEY wGot = 0;
        Run([&] { wGot = VELKWaitForKeyPress(); });
        EXPECT_EQ(wGot, wKey);
        return r;
    }

    static unsigned long NumberAfter(const std::string &text, const std::string &prefix)
    {
        EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << text;
        const std::string digits = text.substr(prefix.size());
        EXPECT_FALSE(digits.empty());
        EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << text;
        return std::strtoul(digits.c_str(), nullptr, 10);
    }
};

constexpr uint8_t kInfoText = 0x5F, kInfoFill = 0x50;
constexpr uint8_t kErrorText = 0x4E, kErrorFill = 0x40;

TEST_F(DebugTest, F11ShowsTheFreeStackInFull)
{
    StartDesktop();
    const std::vector<PCCell> before = Screen();
    const uint32_t uHere = PCStackFree();
    const ReadOut r = PressAndRead(VELK_KEY_F11);
    EXPECT_EQ(r.uText, kInfoText);
    EXPECT_EQ(r.uFill, kInfoFill);
    const unsigned long ulShown = NumberAfter(r.text, "Free Stack Space: ");
    // A little deeper in the stack than this test; nothing cut to 16 bits.
    EXPECT_LE(ulShown, uHere);
    EXPECT_GT(ulShown + 256u * 1024u, uHere);
    EXPECT_GT(ulShown, 65535u) << "the thread's stack is larger than 64 KiB";
    EXPECT_EQ(Screen(), before);
}

TEST_F(DebugTest, F12ShowsTheFreeHeapInFull)
{
    StartDesktop();
    const uint32_t uFree = PCHeapFree();
    ASSERT_GT(uFree, 65535u);
    const ReadOut r = PressAndRead(VELK_KEY_F12);
    EXPECT_EQ(r.uText, kInfoText);
    EXPECT_EQ(NumberAfter(r.text, "Free Heap Space: "), uFree)
        << "the figure is taken before the box takes its own blocks";

    // On a heap of a known size, what is in use now and 1000 bytes besides.
    constexpr uint32_t kHeap = 640u * 1024u;
    PCHeadlessSetHeapLimit(kHeap);
    PCHeadlessSetHeapLimit(kHeap - PCHeapFree() + 1000);
    const ReadOut small = PressAndRead(VELK_KEY_F12);
    EXPECT_EQ(small.text, "Free Heap Space: 1000");
}

// The heap check on the real allocator. -2: all sound. -4: one byte written
// past the end of a block. -3: the allocator's word in front of a block
// overwritten.
struct CheckCase {
    const char *pName;
    int iDamageOffset;  // from the block's first byte; 0: no damage
    const char *pText;
    bool bError;
};

class HeapCheckTest : public DebugTest, public ::testing::WithParamInterface<CheckCase> {};

TEST_P(HeapCheckTest, CheckNamesTheDamage)
{
    const CheckCase &c = GetParam();
    StartDesktop();
    constexpr int kBlock = 32;
    auto *p = static_cast<uint8_t *>(PCFarMalloc(kBlock));
    ASSERT_NE(p, nullptr);
    std::memset(p, 0x55, kBlock);
    uint8_t *pDamage = c.iDamageOffset != 0 ? p + c.iDamageOffset : nullptr;
    const uint8_t uKept = pDamage != nullptr ? *pDamage : 0;
    if (pDamage != nullptr) {
        *pDamage = static_cast<uint8_t>(~uKept);
    }

    const ReadOut r = PressAndRead(VELK_KEY_CTRL_F12);
    EXPECT_EQ(r.text, c.pText);
    EXPECT_EQ(r.uText, c.bError ? kErrorText : kInfoText);
    EXPECT_EQ(r.uFill, c.bError ? kErrorFill : kInfoFill);

    if (pDamage != nullptr) {
        *pDamage = uKept;
    }
    EXPECT_EQ(PCHeapCheck(), -2) << "the check only reads";
    PCFarFree(p);
}

INSTANTIATE_TEST_SUITE_P(Damage, HeapCheckTest,
                         ::testing::Values(CheckCase{"Sound", 0, "Heap appears ok", false},
                                           CheckCase{"GuardPastTheEnd", 32, "Damaged heap", true},
                                           CheckCase{"GuardBeforeTheStart", -1, "Damaged heap",
                                                     true},
                                           CheckCase{"Bookkeeping", -16, "Bad heap header", true}),
                         [](const auto &info) { return std::string(info.param.pName); });

// Before the library has taken any block: here the screen is set up on a
// heap with no room even for the copy of the user's screen, so nothing has
// ever been allocated when the check runs.
TEST_F(DebugTest, CheckBeforeAnyBlockSaysUninitialised)
{
    PCHeadlessStart(ColourDisplay());
    PCHeadlessSetHeapLimit(0);
    ASSERT_EQ(VELKInitScreen(), 0xFFFF);
    PCHeadlessSetHeapLimit(640u * 1024u);
    VELKInitApplication(3, "Quillor", nullptr, nullptr);
    ASSERT_EQ(PCHeapCheck(), -1);
    const ReadOut r = PressAndRead(VELK_KEY_CTRL_F12);
    EXPECT_EQ(r.text, "Uninitialised heap");
    EXPECT_EQ(r.uText, kErrorText);
    EXPECT_EQ(r.uFill, kErrorFill);
}

TEST_F(DebugTest, ReadOutsCalledDirectlyShowTheSameBoxes)
{
    StartDesktop();
    for (void (*fnShow)() : {VELKShowStackSpace, VELKShowHeapSpace, VELKCheckHeap}) {
        Step([] {
            EXPECT_EQ(bAllowExit, 0) << "a read-out refuses exit like every message box";
            Type({VELK_KEY_ESC});
        });
        Run(fnShow);
        EXPECT_EQ(bAllowExit, 1);
    }
}

// ---------------------------------------------------------------------------
// Read-outs over read-outs.

TEST_F(DebugTest, SameKeyInsideItsBoxIsAnOrdinaryKeyOthersOpenOver)
{
    StartDesktop();
    const std::vector<PCCell> before = Screen();
    std::vector<PCCell> stack, heap;
    Step([&] {
        stack = Screen();
        EXPECT_EQ(bStackShown, 1);
        Type({VELK_KEY_F11});
    });
    Step([&] {
        EXPECT_EQ(Screen(), stack) << "F11 inside the F11 box opens nothing";
        Type({VELK_KEY_F12});
    });
    Step([&] {
        heap = Screen();
        EXPECT_NE(heap, stack);
        // The F12 box lies inside the wider F11 box's rows.
        EXPECT_NE(PCHeadlessRowText(13).find("Free Heap Space: "), std::string::npos);
        Type({VELK_KEY_F12, VELK_KEY_F11});
    });
    Step([&] {
        EXPECT_EQ(Screen(), heap) << "F11 and F12 are both guarded now";
        Type({VELK_KEY_CTRL_F12});
    });
    Step([&] {
        EXPECT_NE(PCHeadlessRowText(13).find("Heap appears ok"), std::string::npos);
        Type({VELK_KEY_ESC});
    });
    Step([&] {
        EXPECT_EQ(Screen(), heap);
        Type({VELK_KEY_ESC});
    });
    Step([&] {
        EXPECT_EQ(Screen(), stack);
        EXPECT_EQ(bHeapShown, 0);
        Type({VELK_KEY_ESC});
    });
    Type({VELK_KEY_F11});
    Run([] { EXPECT_EQ(VELKWaitForKeyPress(), VELK_KEY_F11); });
    EXPECT_EQ(bStackShown, 0);
    EXPECT_EQ(Screen(), before);
}

}  // namespace
