// Tests for the shared UTF-8 code point codec.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "utf8.h"

using namespace orvane;

TEST(Utf8, EncodesEachLengthAndRoundTrips)
{
    // The rows sit on both sides of each change of length. The default limit is all that four
    // bytes can carry, 0x1FFFFF, which is above Unicode's 0x10FFFF.
    struct { std::uint32_t cp; std::string bytes; } cases[] = {
        {0x24, "\x24"}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"}, {0x20AC, "\xE2\x82\xAC"}, {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"}, {0x10348, "\xF0\x90\x8D\x88"}, {0x1FFFFF, "\xF7\xBF\xBF\xBF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cp);
        // The leading character shows that the encoder appends and does not replace.
        std::string out = "x";
        EXPECT_TRUE(utf8_append(out, c.cp));
        EXPECT_EQ(out, "x" + c.bytes);
        // The bytes that follow must not be counted in the length. The joined string ends with
        // this statement, so only the numbers in the result are used afterwards.
        const utf8_char d = utf8_next(c.bytes + "rest");
        EXPECT_EQ(d.status, utf8_status::ok);
        EXPECT_EQ(d.value, c.cp);
        EXPECT_EQ(d.length, c.bytes.size());
    }
    std::string out;
    // One past the default limit is refused, and the output stays untouched.
    EXPECT_FALSE(utf8_append(out, 0x200000));
    EXPECT_EQ(out, "");
}

TEST(Utf8, TheLongFormsNeedTheWiderLimit)
{
    // Five bytes start at 0x200000 and six at 0x4000000. The wider limit does not lengthen smaller
    // values: 0x10348 still takes four.
    struct { std::uint32_t cp; std::string bytes; } cases[] = {
        {0x200000, "\xF8\x88\x80\x80\x80"}, {0x3FFFFFF, "\xFB\xBF\xBF\xBF\xBF"},
        {0x4000000, "\xFC\x84\x80\x80\x80\x80"}, {0x7FFFFFFF, "\xFD\xBF\xBF\xBF\xBF\xBF"},
        {0x10348, "\xF0\x90\x8D\x88"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cp);
        std::string out;
        EXPECT_TRUE(utf8_append(out, c.cp, utf8_limit_6));
        EXPECT_EQ(out, c.bytes);
    }
    std::string out;
    EXPECT_FALSE(utf8_append(out, 0x80000000, utf8_limit_6));
    EXPECT_FALSE(utf8_append(out, 0x800, 0x7FF));  // a caller's own limit
    EXPECT_EQ(out, "");
}

TEST(Utf8, WideCodePointsJoinSurrogatePairs)
{
    // A pair joins as 0x10000 + (high - 0xD800) * 0x400 + (low - 0xDC00), so D800 DF48 gives
    // 0x10000 + 0x348 = 0x10348.
    struct { std::wstring text; std::uint32_t first; std::size_t advanced; } cases[] = {
        {L"a", 'a', 0},
        {std::wstring{wchar_t(0xD800), wchar_t(0xDF48)}, 0x10348, 1},
        {std::wstring{wchar_t(0xDBFF), wchar_t(0xDFFF)}, 0x10FFFF, 1},
        {std::wstring{wchar_t(0xD800), L'x'}, 0xD800, 0},   // unpaired: kept as it is
        {std::wstring{wchar_t(0xDC00), wchar_t(0xD800)}, 0xDC00, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        const wchar_t* p = c.text.c_str();
        EXPECT_EQ(wide_code_point(p), c.first);
        // After a pair the pointer rests on the second unit, not past it, so a caller's usual
        // increment moves to the next character.
        EXPECT_EQ(static_cast<std::size_t>(p - c.text.c_str()), c.advanced);
    }
}

TEST(Utf8, ReportsEachKindOfBadSequence)
{
    // Input that ends too early is truncated, while a wrong byte in a continuation's place is
    // bad_continuation. 0xF8 is a bad lead here although the encoder can write it under the wider
    // limit.
    struct { std::string text; utf8_status want; } cases[] = {
        {"\x80", utf8_status::bad_lead},
        {"\xBF" "a", utf8_status::bad_lead},
        {"\xF8\x80\x80\x80\x80", utf8_status::bad_lead},
        {"\xFF", utf8_status::bad_lead},
        {"\xC3", utf8_status::truncated},
        {"\xE2\x82", utf8_status::truncated},
        {"\xF0\x90\x8D", utf8_status::truncated},
        {"\xC3" "a", utf8_status::bad_continuation},
        {"\xE2\x82" "a", utf8_status::bad_continuation},
        {std::string("\xE2\0\xAC", 3), utf8_status::bad_continuation},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(utf8_next(c.text).status, c.want);
    }
    // NUL is an ordinary one-byte character here; callers decide.
    EXPECT_EQ(utf8_next(std::string("\0", 1)).length, 1u);
}
