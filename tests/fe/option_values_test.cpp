// Tests for the option arguments hemlo and ravik read alike.
#include <gtest/gtest.h>

#include <climits>

#include "option_values.h"

// Checks two readers of option arguments: a lenient one that takes leading digits and clamps to
// the int range, and a strict one that ends the process on a bad thread count.
TEST(OptionValues, AtoiSaturatesInsteadOfOverflowing)
{
    struct { const char* text; int want; } cases[] = {
        {"12", 12}, {"-7", -7}, {"  3x", 3}, {"x", 0}, {"", 0},
        {"99999999999999999999", INT_MAX}, {"-99999999999999999999", INT_MIN}, {"2147483648", INT_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(tolv_atoi(c.text), c.want);
    }
}

TEST(OptionValues, ThreadsFromZeroToTheLimit)
{
    EXPECT_EQ(tolv_threads_argument("0"), 0);
    EXPECT_EQ(tolv_threads_argument("1024"), 1024);
}

TEST(OptionValuesDeathTest, ThreadsOutOfRangeIsFatal)
{
    // Trailing text is fatal here, unlike in tolv_atoi, which reads "  3x" as 3.
    for (const char* text : {"", "-1", "1025", "4x", "99999999999999999999"}) {
        SCOPED_TRACE(text);
        EXPECT_EXIT(tolv_threads_argument(text), testing::ExitedWithCode(1),
                    "Argument to --threads must be a number of threads from 0 \\(every core\\) to 1024");
    }
}
