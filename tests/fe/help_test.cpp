// Tests for the --help printer shared by hemlo and ravik.
#include <gtest/gtest.h>

#include <string>

#include "err.h"
#include "help.h"

TEST(Help, TitleAndLinesWithTheNameRunAs)
{
    static const char* const lines[] = {"Usage: %p -x", "  100% sure, %p%p", ""};
    struct { const char* progname; std::string want; } cases[] = {
        {"tool", "tool: manipulate archive files\nUsage: tool -x\n  100% sure, tooltool\n\n"},
        {"other", "other(tool): manipulate archive files\nUsage: other -x\n  100% sure, otherother\n\n"},
        {nullptr, "tool: manipulate archive files\nUsage: tool -x\n  100% sure, tooltool\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.progname != nullptr ? c.progname : "(none)");
        tolv_progname = c.progname;
        testing::internal::CaptureStdout();
        tolv_print_help("tool", lines);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.want);
    }
}
