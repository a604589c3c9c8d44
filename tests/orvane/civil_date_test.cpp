// Tests for the day count of Gregorian dates.
#include <gtest/gtest.h>

#include "civil_date.h"

// Compares day counts relative to 1970-01-01 with known values, including negative years and dates
// before the epoch.
TEST(CivilDate, DaysAcrossLeapYearsErasAndTheEpoch)
{
    // Day 0 is accepted and means the day before the first: 1970-03-00 is 28 February, 31 + 27 =
    // 58.
    struct { std::int64_t y, m, d, want; } cases[] = {
        {1970, 1, 1, 0},        {1969, 12, 31, -1},     {2000, 2, 29, 11016},  {2000, 3, 1, 11017},
        {1900, 3, 1, -25508},   {1600, 2, 29, -135081}, {1, 1, 1, -719162},    {0, 3, 1, -719468},
        {2038, 1, 19, 24855},   {2100, 3, 1, 47541},    {1970, 3, 0, 58},      {-1, 12, 31, -719529},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
        EXPECT_EQ(orvane::days_from_civil(c.y, c.m, c.d), c.want);
    }
}
