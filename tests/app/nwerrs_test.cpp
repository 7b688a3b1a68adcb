// Texts for IPX completion codes.
#include <gtest/gtest.h>

#include "app/nwerrs.h"

TEST(ErrToString, GivesTheTextOfEachCode)
{
    const struct {
        uint16_t wCode;
        const char *pText;
    } cases[] = {
        {0xFC, "Request Cancelled"},       {0xFD, "Bad Packet"},
        {0xFE, "Packet Not Deliverable"},  {0xFF, "Hardware Failure"},
        {0x12, "Unknown Error: 0x0012"},   {0xFA, "Unknown Error: 0x00FA"},
        {0x0000, "Unknown Error: 0x0000"}, {0xBEEF, "Unknown Error: 0xBEEF"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(ErrToString(c.wCode), c.pText) << std::hex << c.wCode;
}

TEST(ErrToString, AnUnknownCodeOverwritesTheLastOne)
{
    const char *pFirst = ErrToString(0x01);
    EXPECT_EQ(pFirst, szErrorString);
    // Writes into the buffer pFirst points to, replacing its text.
    ErrToString(0x02);
    EXPECT_STREQ(pFirst, "Unknown Error: 0x0002");
}
