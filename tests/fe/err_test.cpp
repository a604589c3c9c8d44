// Tests for the program-name message printers.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "err.h"

// The printer tests set the global tolv_progname, capture standard error around one call and
// compare the text byte for byte, so a stray or lost newline fails. The fatal printer ends its
// process, so it runs in a death test's child. The escaping, error-number and integer helpers
// print nothing and are checked by what they return.
TEST(Messages, WarningCarriesProgramNameAndOptionalErrorText)
{
    tolv_progname = "prog";
    // The printer adds its own newline even after one in the message, so the third case ends in
    // two. Error number 0 adds no text.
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
    // Error number 0 lets the pattern pin the whole line; with 2 it stops before the system's
    // wording, which varies between platforms.
    EXPECT_EXIT(tolv_errc(3, 0, "bad %d", 7), testing::ExitedWithCode(3), "^prog: bad 7\n$");
    EXPECT_EXIT(tolv_errc(1, 2, "gone"), testing::ExitedWithCode(1), "prog: gone: ");
}

TEST(Messages, ControlCharactersAreEscapedAndOnlySystemErrorsAddText)
{
    tolv_progname = "prog";
    struct { int error_number; std::string text; std::string want; } cases[] = {
        {0, "name\033[2J", "prog: name\\033[2J\n"},
        {0, "tab\there", "prog: tab\\there\n"},
        {0, "back\\slash", "prog: back\\slash\n"},          // messages keep their backslashes
        {0, "a\nb\n", "prog: a\\nb\n\n"},                    // only the final line end stays
        {-1, "misc", "prog: misc\n"},                        // no "Unknown error -1"
        {2, "gone\a", std::string("prog: gone\\a: ") + std::strerror(2) + "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        testing::internal::CaptureStderr();
        tolv_warnc(c.error_number, "%s", c.text.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.want);
    }
}

TEST(Messages, EscapingForNamesAndSystemErrorNumbers)
{
    EXPECT_EQ(tolv_escape("plain"), "plain");
    EXPECT_EQ(tolv_escape("a\\b\x7f"), "a\\\\b\\177");
    EXPECT_EQ(tolv_escape("a\\b", false), "a\\b");
    // The length 5 keeps the embedded NUL and the x; without it the string would end at "nul".
    EXPECT_EQ(tolv_escape(std::string("nul\0x", 5)), "nul\\000x");
    // EILSEQ and EINVAL become 0 just as -1 does, although both are real errno values.
    struct { int in; int want; } numbers[] = {
        {0, 0}, {-1, 0}, {EILSEQ, 0}, {EINVAL, 0}, {ENOENT, ENOENT}, {ENOSPC, ENOSPC},
    };
    for (const auto& n : numbers)
        EXPECT_EQ(tolv_system_errno(n.in), n.want) << n.in;
}

TEST(I64toa, FormatsSignedValues)
{
    // INT64_MIN has no positive counterpart in 64 bits, so a formatter that simply negated its
    // argument would overflow here.
    struct { std::int64_t v; const char* want; } cases[] = {
        {0, "0"}, {-42, "-42"}, {7, "7"}, {1234567890123LL, "1234567890123"},
        {INT64_MAX, "9223372036854775807"}, {INT64_MIN, "-9223372036854775808"},
    };
    for (const auto& t : cases)
        EXPECT_STREQ(tolv_i64toa(t.v), t.want);
}
