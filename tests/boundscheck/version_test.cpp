/*
 * Checks that the version call returns the same text whether or not it is given a number to fill,
 * and fills the number when one is passed.
 */
#include <gtest/gtest.h>

#include "fenlock.h"

TEST(FenlockVersion, ReportsNumberAndText)
{
    unsigned short version = 0;
    EXPECT_STREQ(GetQdFenlockVersion(&version), "Quendrel Fenlock V100R001C01SPC010B002");
    EXPECT_EQ(version, 0x050A);
    EXPECT_STREQ(GetQdFenlockVersion(nullptr), "Quendrel Fenlock V100R001C01SPC010B002");
}
