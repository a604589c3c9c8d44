// Tests for the --help printer shared by hemlo and ravik.
#include <gtest/gtest.h>

#include <string>

#include "err.h"
#include "help.h"

// Checks how the name a command was run as gets from argv into tolv_progname, and from there into
// the help and usage lines wherever %p stands. That global outlives a test, so the tests set it
// before each call they check.
TEST(Help, TitleAndLinesWithTheNameRunAs)
{
    static const char* const lines[] = {"Usage: %p -x", "  100% sure, %p%p", ""};
    // A name other than the command's own puts the latter in parentheses in the title, and a null
    // name falls back to it. The percent sign in "100% sure" must survive, and the empty last line
    // prints as a blank one.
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

TEST(Help, StartTakesTheNameRunAs)
{
    static const char* const none[] = {""};
    const tolv_command command = {"tool", "1.0", "-", none, none};
    char path[] = "/usr/bin/other";
    char bare[] = "bare";
    char empty[] = "";
    // The last case has a usable argv[0] but argc 0, so the count must be honoured too.
    struct { char* argv0; int argc; const char* want; } cases[] = {
        {path, 1, "other"}, {bare, 1, "bare"}, {empty, 1, "tool"}, {nullptr, 1, "tool"}, {bare, 0, "tool"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        char* argv[] = {c.argv0, nullptr};
        // Cleared so that a name left by the previous case cannot pass for this one's.
        tolv_progname = nullptr;
        tolv_start_command(command, c.argc, argv);
        EXPECT_STREQ(tolv_progname, c.want);
    }
    // The name may point into this test's local arrays, which end with it.
    tolv_progname = nullptr;
}

TEST(HelpDeathTest, UsageGoesToStandardErrorWithStatusOne)
{
    static const char* const usage[] = {"Usage:", "  List: %p -t"};
    static const char* const help[] = {"x"};
    const tolv_command command = {"tool", "1.0", "-", usage, help};
    tolv_progname = "other";
    EXPECT_EXIT(tolv_usage(command), testing::ExitedWithCode(1), "^Usage:\n  List: other -t\n$");
    tolv_progname = nullptr;
}
