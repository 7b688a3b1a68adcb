// The user picker on the headless display, against a real server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "app/usermenu.h"
#include "app/users.h"
#include "netware/netware.h"
#include "pc/pc.h"
#include "station.h"

using namespace apptest;

namespace {

class Picker : public ::testing::Test {
protected:
    // A fresh station for each case: its own console, run loop and client.
    NWStation m_station;
    void SetUp() override
    {
        StartApp(server, "alice");
        desktop = Snapshot();
    }
    Server server{"alice,zed,bob,carol"};
    std::vector<PCCell> desktop;
};

}  // namespace

// 30 x 20, centred below the title bar: columns 25 to 54, rows 4 to 23, the
// names from column 28 of row 7 in the server's order.
TEST_F(Picker, OffersEveryNameInScanOrderAndGivesTheChoice)
{
    Script script;
    script.When([] { return ScreenShows("Select User"); },
                [] {
                    EXPECT_FALSE(ScreenShows("Please Wait"));
                    EXPECT_EQ(PCHeadlessCell(25, 4).uChar, 0xC9);
                    EXPECT_EQ(PCHeadlessCell(54, 23).uChar, 0xBC);
                    EXPECT_EQ(TextAt(35, 5, 11), "Select User");
                    EXPECT_EQ(iUserItems, iNumUsers);
                    for (int32_t i = 0; i < iUserItems && i < 16; ++i)
                        EXPECT_EQ(TextAt(28, 7 + i, std::strlen(GetUserName(i))), GetUserName(i));
                    PCHeadlessQueueKeys("zed\r");
                });
    const char *pName = UserMenu();
    ASSERT_NE(pName, nullptr);
    EXPECT_STREQ(pName, "zed");
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(SameCells(Snapshot(), desktop));
}

TEST_F(Picker, EscGivesNothingAndNoMessage)
{
    Script script;
    script.When([] { return ScreenShows("Select User"); }, kEsc);
    EXPECT_EQ(UserMenu(), nullptr);
    EXPECT_TRUE(SameCells(Snapshot(), desktop));
}

// The server gone, the first scan fails: "No Users Found" in the 27 x 6
// information box (columns 26 to 52, rows 11 to 16), with the wait box
// already down.
TEST_F(Picker, NoUsersWhenTheScanFails)
{
    server.Kill();
    Script script;
    script.When([] { return ScreenShows("No Users Found"); },
                [] {
                    EXPECT_EQ(TextAt(28, 13, 14), "No Users Found");
                    EXPECT_EQ(PCHeadlessCell(26, 11).uChar, 0xDA);
                    EXPECT_EQ(PCHeadlessCell(52, 16).uChar, 0xD9);
                    EXPECT_FALSE(ScreenShows("Please Wait"));
                    PCHeadlessQueueKeys(kEsc);
                });
    EXPECT_EQ(UserMenu(), nullptr);
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(SameCells(Snapshot(), desktop));
}

namespace {

// The picker with a list long enough that its blocks differ well in size:
// 100 users, the table of names 5 KiB and more, the menu's items over 1 KiB.
std::string HundredUsers()
{
    std::string sNames;
    for (int i = 0; i < 100; ++i)
        sNames += (i > 0 ? ",user" : "user") + std::to_string(i);
    return sNames;
}

class PickerHeap : public ::testing::Test {
protected:
    // A fresh station for each case: its own console, run loop and client.
    NWStation m_station;
    void SetUp() override
    {
        StartApp(server, "user0");
        desktop = Snapshot();
        // The table as the picker will hold it, so that the heap in use now
        // is the heap in use while the picker runs.
        NWCONN_HANDLE hConn = 0;
        NWGETPRIMARYCONNECTIONID(&hConn);
        ASSERT_GE(GetUsers(hConn), 100);
        PCHeadlessSetHeapLimit(kHeap);
        uFreeBefore = PCHeapFree();
        uInUse = kHeap - uFreeBefore - kOverhead;
        uTable = sizeof(tagUser) * static_cast<uint32_t>(iNumUsers);
        uItems = sizeof(tagMenuItem) * static_cast<uint32_t>(iNumUsers);
    }

    // A heap of a known size, so that the room left can be set exactly.
    static constexpr uint32_t kHeap = 640u * 1024u;
    static constexpr uint32_t kOverhead = 20;  // a block's bookkeeping and guards
    // Room for the wait box's cells and, once they are back, a message box.
    static constexpr uint32_t kRoom = 1000;
    Server server{HundredUsers()};
    std::vector<PCCell> desktop;
    uint32_t uFreeBefore = 0, uInUse = 0, uTable = 0, uItems = 0;
};

}  // namespace

// The names read, but no room for the menu's items: "Malloc failure!" in
// the error box, the wait box already down, and every block given back.
TEST_F(PickerHeap, NoRoomForTheItemsShowsMallocFailure)
{
    ASSERT_GT(uItems + kOverhead, kRoom);
    PCHeadlessSetHeapLimit(uInUse + kRoom);
    Script script;
    script.When([] { return ScreenShows("Malloc failure!"); },
                [] {
                    EXPECT_FALSE(ScreenShows("Please Wait"));
                    EXPECT_FALSE(ScreenShows("Select User"));
                    PCHeadlessQueueKeys(kEsc);
                });
    EXPECT_EQ(UserMenu(), nullptr);
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(SameCells(Snapshot(), desktop));
    EXPECT_EQ(PCHeapCheck(), -2);
    PCHeadlessSetHeapLimit(kHeap);
    EXPECT_EQ(PCHeapFree(), uFreeBefore) << "only the table is held, as before";
}

// No room for the table of names itself: the picker finds no users.
TEST_F(PickerHeap, NoRoomForTheTableFindsNoUsers)
{
    ASSERT_GT(uTable + kOverhead, kRoom);
    PCHeadlessSetHeapLimit(uInUse - uTable - kOverhead + kRoom);
    Script script;
    script.When([] { return ScreenShows("No Users Found"); },
                [] {
                    EXPECT_FALSE(ScreenShows("Please Wait"));
                    PCHeadlessQueueKeys(kEsc);
                });
    EXPECT_EQ(UserMenu(), nullptr);
    EXPECT_TRUE(script.Finished());
    EXPECT_TRUE(SameCells(Snapshot(), desktop));
    EXPECT_EQ(PCHeapCheck(), -2);
    EXPECT_EQ(pUsers, nullptr);
}

// Enough heap, and the picker's blocks are the allocator's: while it is up
// the check walks them, and afterwards only the table is still held.
TEST_F(PickerHeap, ItsBlocksComeFromThePCHeap)
{
    Script script;
    uint32_t uFreeWhileOpen = 0;
    script.When([] { return ScreenShows("Select User"); },
                [&] {
                    uFreeWhileOpen = PCHeapFree();
                    EXPECT_EQ(PCHeapCheck(), -2);
                    PCHeadlessQueueKeys(kEsc);
                });
    EXPECT_EQ(UserMenu(), nullptr);
    EXPECT_TRUE(script.Finished());
    EXPECT_LE(uFreeWhileOpen + uItems + kOverhead, uFreeBefore);
    EXPECT_EQ(PCHeapFree(), uFreeBefore);
}

namespace {

// A site's directory: 50,000 user objects after the host's own accounts.
constexpr int kSiteUsers = 50000;

std::string SiteName(int i)
{
    char sz[16];
    std::snprintf(sz, sizeof sz, "u%07d", i);
    return sz;
}

std::string SiteUsers()
{
    std::string sNames;
    for (int i = 0; i < kSiteUsers; ++i)
        sNames += (i > 0 ? "," : "") + SiteName(i);
    return sNames;
}

class PickerOfASite : public ::testing::Test {
protected:
    // A fresh station for each case: its own console, run loop and client.
    NWStation m_station;
    void SetUp() override
    {
        StartApp(server, SiteName(0));
        desktop = Snapshot();
    }
    Server server{SiteUsers()};
    std::vector<PCCell> desktop;
};

// One item row of the 30 x 20 picker: the frame's sides, the scroll mark
// column, the rule, and the name in 21 columns, a blank and the mark in 4,
// white on blue or, under the bar, blue on light grey.
void ExpectItemRow(int y, const std::string &sName, const char *pMark, uint8_t uScrollMark,
                   bool bBar)
{
    char szText[27];
    std::snprintf(szText, sizeof szText, "%-21.21s %-4s", sName.c_str(), pMark);
    EXPECT_EQ(PCHeadlessCell(25, y).uChar, 0xBA) << "row " << y;
    EXPECT_EQ(PCHeadlessCell(26, y).uChar, uScrollMark) << "row " << y;
    EXPECT_EQ(PCHeadlessCell(27, y).uChar, 0xB3) << "row " << y;
    for (int x = 28; x <= 53; ++x) {
        const PCCell cell = PCHeadlessCell(x, y);
        EXPECT_EQ(cell.uChar, static_cast<uint8_t>(szText[x - 28])) << "row " << y << " col " << x;
        EXPECT_EQ(cell.uAttr, bBar ? 0x71 : 0x1F) << "row " << y << " col " << x;
    }
    EXPECT_EQ(PCHeadlessCell(54, y).uChar, 0xBA) << "row " << y;
}

const char *MarkOfSiteUser(const std::string &sName)
{
    return sName == SiteName(0) ? "free" : "away";  // the station's own user runs Quillor
}

}  // namespace

// The whole directory in the menu: the first screenful as the server lists
// it (the host's accounts, then the site's users), Ctrl-PgDn to the last
// screenful, Enter on its last name.
TEST_F(PickerOfASite, ShowsTheFirstAndTheLastScreenfulOfFiftyThousand)
{
    Script script;
    int iHostAccounts = -1;
    script
        .When([] { return ScreenShows("Select User"); },
              [&] {
                  ASSERT_EQ(iUserItems, iNumUsers);
                  iHostAccounts = iNumUsers - kSiteUsers;
                  ASSERT_GE(iHostAccounts, 0);
                  for (int k : {0, 1, kSiteUsers / 2, kSiteUsers - 1})
                      EXPECT_EQ(GetUserName(iHostAccounts + k), SiteName(k));
                  EXPECT_EQ(PCHeadlessCell(25, 4).uChar, 0xC9);
                  EXPECT_EQ(PCHeadlessCell(25, 4).uAttr, 0x1E) << "the active border";
                  EXPECT_EQ(TextAt(35, 5, 11), "Select User");
                  for (int i = 0; i < 16; ++i) {
                      const std::string sName = GetUserName(i);
                      const uint8_t uMark = i == 15 ? 0x1F : ' ';
                      ExpectItemRow(7 + i, sName, MarkOfSiteUser(sName), uMark, i == 0);
                  }
                  EXPECT_EQ(PCHeapCheck(), -2);
                  PCHeadlessQueueKeys(Key(0xE0, 0x76));  // Ctrl-PgDn: the last item
              })
        .When([] { return PCHeadlessCell(26, 7).uChar == 0x1E; },
              [&] {
                  for (int i = 0; i < 16; ++i) {
                      const std::string sName = SiteName(kSiteUsers - 16 + i);
                      const uint8_t uMark = i == 0 ? 0x1E : ' ';
                      ExpectItemRow(7 + i, sName, "away", uMark, i == 15);
                  }
                  PCHeadlessQueueKeys(kEnter);
              });
    const char *pName = UserMenu();
    ASSERT_TRUE(script.Finished());
    ASSERT_NE(pName, nullptr);
    EXPECT_STREQ(pName, SiteName(kSiteUsers - 1).c_str());
    EXPECT_TRUE(SameCells(Snapshot(), desktop));
}
