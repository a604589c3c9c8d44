// Tests for the program-name message printers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "err.h"

TEST(Messages, WarningCarriesProgramNameAndOptionalErrorText)
{
    tolv_progname = "prog";
    struct { int error_number; const char* message; std::string want; } cases[] = {
        {0, "x", "prog: x\n"},
        {2, "x", std::string("prog: x: ") + std::strerror(2) + "\n"},
        {0, "ends in newline\n", "prog: ends in newline\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        testing::internal::CaptureStderr();
        tolv_warnc(c.error_number, "%s", c.message);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
    }
}

TEST(Messages, LongMessagesArePrintedWhole)
{
    tolv_progname = "prog";
    const std::string big(100000, 'm');
    testing::internal::CaptureStderr();
    tolv_warnc(0, "%s", big.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: " + big + "\n");
}

TEST(MessagesDeathTest, FatalErrorEndsWithTheGivenStatus)
{
    tolv_progname = "prog";
    EXPECT_EXIT(tolv_errc(3, 0, "bad %d", 7), testing::ExitedWithCode(3), "^prog: bad 7\n$");
    EXPECT_EXIT(tolv_errc(1, 2, "gone"), testing::ExitedWithCode(1), "prog: gone: ");
}
