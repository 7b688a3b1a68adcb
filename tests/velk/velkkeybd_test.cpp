// Key reading on the scripted keyboard and the set clock, and the switches.
#include <string>
#include <vector>

#include "velktest.h"

namespace {

// The switches as a fresh program has them, taken before any test runs.
const int16_t kStartAllowExit = bAllowExit;
// The fixture below turns both switches off and other tests change them, so a test could not read
// the starting values later.
const int16_t kStartAllowHelp = bAllowHelp;
const int16_t kStartHelpSection = iHelpSection;

// The scripted keyboard's idle hook: each time the script runs dry the clock
// moves on a second, and at tKeyAt the script gets sKeys.
struct IdleScript {
    // The clock only moves forward from 1000, so a tKeyAt of -1 never matches and no key arrives.
    int32_t tNow = 1000;
    int iIdleCalls = 0;
    int32_t tKeyAt = -1;
    std::string sKeys;
};

// The match is on equality, so tKeyAt must be set later than tNow; a time already reached never
// fires. The keys are queued only after the clock has moved, so the reader sees the key and its
// arrival time together.
void OnIdle(void *pContext)
{
    auto &s = *static_cast<IdleScript *>(pContext);
    ++s.iIdleCalls;
    ++s.tNow;
    PCHeadlessSetClock(s.tNow);
    if (s.tNow == s.tKeyAt)
        PCHeadlessQueueKeys(s.sKeys);
}

class VelkKeybdTest : public VelkTest {
protected:
    // The screen is started before the clock and the hook are set. The switches come last, so that
    // they are off when the test body begins.
    void SetUp() override
    {
        VelkTest::SetUp();
        StartScreen();
        PCHeadlessSetClock(m_idle.tNow);
        PCHeadlessOnIdle(OnIdle, &m_idle);
        // The hot keys' actions are not what these tests are about.
        bAllowHelp = 0;
        bAllowExit = 0;
    }
    // The hook holds the address of m_idle, which dies with the fixture, so it has to be taken off
    // before then.
    void TearDown() override { PCHeadlessOnIdle(nullptr, nullptr); }

    // Drops whatever a case left in the script, below the key reader.
    void DrainKeys()
    {
        while (PCConsoleInputStatus() != 0)
            (void)PCConsoleReadByte();
    }

    IdleScript m_idle;
};

struct KeyCase {
    const char *pName;
    // A std::string and not a C string, because a prefix of 0x00 would end a C string at once.
    std::string sBytes;
    VELKKEY wKey;
};

std::vector<KeyCase> PrefixedKeys()
{
    const struct {
        const char *pName;
        uint8_t uScan;
        VELKKEY wKey;
    } keys[] = {
        {"F1", 0x3B, VELK_KEY_F1},
        {"F3", 0x3D, VELK_KEY_F3},
        {"F5", 0x3F, VELK_KEY_F5},
        {"F7", 0x41, VELK_KEY_F7},
        {"Up", 0x48, VELK_KEY_UP},
        {"PgUp", 0x49, VELK_KEY_PGUP},
        {"Down", 0x50, VELK_KEY_DOWN},
        {"PgDn", 0x51, VELK_KEY_PGDN},
        {"Ins", 0x52, VELK_KEY_INS},
        {"Del", 0x53, VELK_KEY_DEL},
        {"Alt-F10", 0x71, VELK_KEY_ALT_F10},
        {"Ctrl-PgDn", 0x76, VELK_KEY_CTRL_PGDN},
        {"Ctrl-PgUp", 0x84, VELK_KEY_CTRL_PGUP},
        {"F11", 0x85, VELK_KEY_F11},
        {"F12", 0x86, VELK_KEY_F12},
        {"Ctrl-F12", 0x8A, VELK_KEY_CTRL_F12},
        {"Left", 0x4B, 0xFF4B},
        {"Home", 0x47, 0xFF47},
        {"scan 0x00", 0x00, 0xFF00},
        {"scan 0xE0", 0xE0, 0xFFE0},
        {"scan 0xFF", 0xFF, 0xFFFF},
    };
    std::vector<KeyCase> cases;
    for (const auto &k : keys) {
        // Each scan code is paired with both prefixes, and both must read as 0xFF in the high byte
        // with the scan code in the low one: 0x00 0x4B and 0xE0 0x4B both give 0xFF4B.
        for (char cPrefix : {'\x00', '\xE0'}) {
            std::string sBytes(1, cPrefix);
            sBytes += static_cast<char>(k.uScan);
            cases.push_back({k.pName, sBytes, k.wKey});
        }
    }
    return cases;
}

TEST_F(VelkKeybdTest, PrefixedKeysReadAsTheirScanCodeWhicheverThePrefix)
{
    for (const KeyCase &c : PrefixedKeys()) {
        SCOPED_TRACE(testing::Message() << c.pName << " prefix " << int(uint8_t(c.sBytes[0])));
        // An Esc behind each key closes whatever a hot key's action opens.
        PCHeadlessQueueKeys(c.sBytes + "\x1B");
        EXPECT_EQ(VELKGetKeyPressed(), c.wKey);
        // Bytes the hot key's action did not use, such as the Esc, would otherwise be read as the
        // next case's key.
        DrainKeys();
    }
}

TEST_F(VelkKeybdTest, OrdinaryKeysReadAsTheirCharacter)
{
    // The codes from 0x80 up must not be sign-extended: 0x82 has to read as 0x0082, not 0xFF82,
    // which would look like a prefixed key. 0xDF and 0xE1 are the neighbours of the prefix 0xE0.
    const KeyCase cases[] = {
        {"a", "a", 'a'},
        {"Enter", "\r", VELK_KEY_ENTER},
        {"Esc", "\x1B", VELK_KEY_ESC},
        {"Backspace", "\b", VELK_KEY_BACKSPACE},
        {"Ctrl-A", "\x01", 0x0001},
        {"space", " ", 0x0020},
        {"cp437 e acute", "\x82", 0x0082},
        {"0xDF", "\xDF", 0x00DF},
        {"0xE1", "\xE1", 0x00E1},
        {"0xFF", "\xFF", 0x00FF},
    };
    for (const KeyCase &c : cases) {
        SCOPED_TRACE(c.pName);
        PCHeadlessQueueKeys(c.sBytes);
        EXPECT_EQ(VELKGetKeyPressed(), c.wKey);
        EXPECT_EQ(PCConsoleInputStatus(), 0);
    }
}

TEST_F(VelkKeybdTest, AByteE0IsNeverACharacter)
{
    PCHeadlessQueueKeys(std::string("\xE0"
                                    "a"
                                    "\xE0\xE0"
                                    "b",
                                    5));
    EXPECT_EQ(VELKGetKeyPressed(), 0xFF61);
    EXPECT_EQ(VELKGetKeyPressed(), 0xFFE0);
    EXPECT_EQ(VELKGetKeyPressed(), 'b');
}

TEST_F(VelkKeybdTest, TheSecondByteOfAKeyIsWaitedFor)
{
    PCHeadlessQueueKeys("\xE0");
    // The prefix is already there and the scan code comes a second later, so the reader must idle
    // exactly once and not return half a key.
    m_idle.tKeyAt = m_idle.tNow + 1;
    m_idle.sKeys = "\x50";
    EXPECT_EQ(VELKGetKeyPressed(), VELK_KEY_DOWN);
    EXPECT_EQ(m_idle.iIdleCalls, 1);
}

TEST_F(VelkKeybdTest, TestingForAKeyLeavesItWaiting)
{
    EXPECT_EQ(VELKIsKeyPressed(), 0);
    PCHeadlessQueueKeys(std::string("\x00\x3B"
                                    "x",
                                    3));
    EXPECT_EQ(VELKIsKeyPressed(), 255);
    EXPECT_EQ(VELKIsKeyPressed(), 255);
    EXPECT_EQ(VELKGetKeyPressed(), VELK_KEY_F1);
    EXPECT_EQ(VELKIsKeyPressed(), 255);
    EXPECT_EQ(VELKGetKeyPressed(), 'x');
    EXPECT_EQ(VELKIsKeyPressed(), 0);
}

TEST_F(VelkKeybdTest, WaitingForAKeyReturnsItOnceItArrives)
{
    // The clock passes 1001 and 1002 with no key and reaches 1003 on the third idle call.
    m_idle.tKeyAt = m_idle.tNow + 3;
    m_idle.sKeys = std::string("\x00\x49", 2);
    EXPECT_EQ(VELKWaitForKeyPress(), VELK_KEY_PGUP);
    EXPECT_EQ(m_idle.iIdleCalls, 3);
}

TEST_F(VelkKeybdTest, TheTimedWaitLastsMoreThanItsPauseAndAtMostASecondMore)
{
    for (VELKTIME tPause : {0, 1, 2, 5, 30}) {
        SCOPED_TRACE(tPause);
        const int32_t tStart = m_idle.tNow;
        EXPECT_EQ(VELKTimedWaitForKeyPress(tPause), VELK_KEY_NONE);
        const int32_t tWaited = m_idle.tNow - tStart;
        // The clock moves in whole seconds, so the two bounds leave one result: a pause of 2 waits
        // 3 seconds, and a pause of 0 waits 1.
        EXPECT_GT(tWaited, tPause);
        EXPECT_LE(tWaited, tPause + 1);
    }
}

TEST_F(VelkKeybdTest, AKeyInTimeEndsTheTimedWaitAtOnce)
{
    // {5, 5} has the key arrive in the very second the pause is reached, where it still counts.
    // {0, 0} has it waiting beforehand, so even a zero pause looks at the keyboard once.
    struct {
        VELKTIME tPause;
        int iArrivesAfter;  // seconds
    } cases[] = {{5, 1}, {5, 5}, {2, 2}, {0, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.tPause << " " << c.iArrivesAfter);
        const int32_t tStart = m_idle.tNow;
        if (c.iArrivesAfter == 0) {
            PCHeadlessQueueKeys("k");
        } else {
            m_idle.tKeyAt = tStart + c.iArrivesAfter;
            m_idle.sKeys = "k";
        }
        EXPECT_EQ(VELKTimedWaitForKeyPress(c.tPause), 'k');
        EXPECT_EQ(m_idle.tNow - tStart, c.iArrivesAfter);
        EXPECT_EQ(PCConsoleInputStatus(), 0);
    }
}

TEST_F(VelkKeybdTest, ANegativePauseGivesUpAtOnceWithoutLookingAtTheKeyboard)
{
    // These run from just below zero to the lowest 16-bit value, where subtracting from the pause
    // in 16 bits would wrap to a positive number.
    for (VELKTIME tPause : {-1, -2, -32768}) {
        SCOPED_TRACE(tPause);
        EXPECT_EQ(VELKTimedWaitForKeyPress(tPause), VELK_KEY_NONE);
        EXPECT_EQ(m_idle.iIdleCalls, 0);  // the empty script was never polled
        PCHeadlessQueueKeys("q");
        EXPECT_EQ(VELKTimedWaitForKeyPress(tPause), VELK_KEY_NONE);
        // This read also empties the script, so the next pause starts without a key. As 'q' is
        // already there, it does not idle, and the count stays 0.
        EXPECT_EQ(VELKGetKeyPressed(), 'q');  // still waiting
    }
}

// A plain TEST is used because the fixture would start the screen.
TEST(VelkKeybdBeforeSetUpTest, KeysAreReadBeforeTheScreenIsSetUp)
{
    ResetVelk();
    PCHeadlessStart({});
    PCHeadlessQueueKeys(std::string("z\xE0\x4D", 3));
    EXPECT_EQ(VELKIsKeyPressed(), 255);
    EXPECT_EQ(VELKGetKeyPressed(), 'z');
    EXPECT_EQ(VELKWaitForKeyPress(), 0xFF4D);
}

// ---------------------------------------------------------------------------
// The switches

TEST(VelkSwitchTest, SwitchesStartLiveAndTheHelpSectionAtZero)
{
    EXPECT_EQ(kStartAllowExit, 1);
    EXPECT_EQ(kStartAllowHelp, 1);
    EXPECT_EQ(kStartHelpSection, 0);
}

TEST(VelkSwitchTest, TheLastCallWinsAndNothingNests)
{
    struct {
        std::vector<VELKBOOL> calls;
        int16_t iWant;
    } cases[] = {
        {{0, 0, 1}, 1},     {{1, 0}, 0}, {{0}, 0}, {{7}, 7},  // stored unchanged
        {{-1, 1, 1, 0}, 0},
    };
    for (const auto &c : cases) {
        bAllowExit = 1;
        bAllowHelp = 1;
        for (VELKBOOL b : c.calls) {
            VELKAllowExit(b);
            VELKAllowHelp(b);
        }
        EXPECT_EQ(bAllowExit, c.iWant);
        EXPECT_EQ(bAllowHelp, c.iWant);
    }
    bAllowExit = 1;
    bAllowHelp = 1;
}

TEST(VelkSwitchTest, AnyHelpSectionIsStoredUnchanged)
{
    // The list takes in both ends of the 16-bit range, so clamping or rejecting negative sections
    // would show.
    for (VELKNUM i : {5, 0, -1, 32767, -32768, 1}) {
        VELKSetHelpSection(i);
        EXPECT_EQ(VELKGetHelpSection(), i);
        EXPECT_EQ(iHelpSection, i);
    }
    VELKSetHelpSection(0);
}

}  // namespace
