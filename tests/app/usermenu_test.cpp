// The user picker on the headless display, against a real server.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app/usermenu.h"
#include "app/users.h"
#include "station.h"

using namespace apptest;

namespace {

class Picker : public ::testing::Test {
protected:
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
                    for (int16_t i = 0; i < iUserItems && i < 16; ++i)
                        EXPECT_EQ(TextAt(28, 7 + i, std::strlen(GetUserName(i))),
                                  GetUserName(i));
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
