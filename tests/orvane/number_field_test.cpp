// Tests for the numeric header-field codecs shared by the tar, cpio, ar and
// xar readers and writers.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "number_field.h"

using namespace orvane;

// Checks the number codecs from the bottom up: single digits, digit runs, signed fields, then the
// binary form and the formatters. Parsers are driven by tables of text and expected result, while
// formatters are also read back through the matching parser. Throughout, a value that doesn't fit
// must clamp to the nearest limit and never wrap.
TEST(NumberField, ParsesDigitsOfEachBase)
{
    // On overflow the length counts just the digits taken before the one that didn't fit:
    // 18446744073709551616 has 20 digits, 19 are accepted, and the value becomes UINT64_MAX.
    struct { std::string text; unsigned base; std::uint64_t value; std::size_t length; bool overflow; } cases[] = {
        {"", 8, 0, 0, false},
        {"x", 10, 0, 0, false},
        {"0755", 8, 0755, 4, false},
        {"0789", 8, 07, 2, false},          // the first non-digit ends it
        {"12 4", 10, 12, 2, false},
        {"dEaD", 16, 0xdead, 4, false},
        {"fg", 16, 0xf, 1, false},
        {"9a", 10, 9, 1, false},
        {"18446744073709551615", 10, UINT64_MAX, 20, false},
        {"18446744073709551616", 10, UINT64_MAX, 19, true},
        {"1777777777777777777777", 8, UINT64_MAX, 22, false},
        {"2000000000000000000000", 8, UINT64_MAX, 21, true},
        {"ffffffffffffffff0", 16, UINT64_MAX, 16, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const parsed_digits d = parse_digits(std::string_view(c.text), c.base);
        EXPECT_EQ(d.value, c.value);
        EXPECT_EQ(d.length, c.length);
        EXPECT_EQ(d.overflow, c.overflow);
    }
}

TEST(NumberField, DigitValueKeepsToTheBase)
{
    EXPECT_EQ(digit_value('7', 8), 7);
    EXPECT_EQ(digit_value('8', 8), -1);
    EXPECT_EQ(digit_value('a', 10), -1);
    EXPECT_EQ(digit_value('F', 16), 15);
    EXPECT_EQ(digit_value('g', 16), -1);
    // 0x80 | '1' is 0xb1: a byte with its high bit set is no digit, even if its low seven bits
    // spell one.
    EXPECT_EQ(digit_value(0x80 | '1', 10), -1);
}

TEST(NumberField, SignedFieldsSkipBlanksAndSaturate)
{
    // Saturation is symmetric, so the lowest result is -INT64_MAX and not INT64_MIN. The octal
    // case is 8^21 = 2^63, one more than INT64_MAX.
    struct { std::string text; unsigned base; std::int64_t want; } cases[] = {
        {"  \t0644 ", 8, 0644},
        {" -42", 10, -42},
        {"-", 10, 0},
        {"   ", 8, 0},
        {"9223372036854775807", 10, INT64_MAX},
        {"9223372036854775808", 10, INT64_MAX},
        {"-99999999999999999999999", 10, -INT64_MAX},
        {"1000000000000000000000", 8, INT64_MAX},
        {"- 5", 10, 0},  // blanks come before the sign only
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_signed_field(c.text, c.base), c.want);
    }
    EXPECT_EQ(skip_blanks(" \t x "), "x ");
    EXPECT_EQ(skip_blanks("  "), "");
}

TEST(NumberField, Base256RoundTripsAndSaturates)
{
    // 077777777777 + 1 is 2^33, the first value that eleven octal digits can't hold.
    struct { std::int64_t v; std::size_t width; } cases[] = {
        {0, 8}, {1, 12}, {-1, 8}, {-1, 12}, {INT64_MAX, 12}, {INT64_MIN, 12},
        {0x123456789aLL, 8}, {-0x123456789aLL, 12}, {077777777777LL + 1, 12},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        std::string f(c.width, '\0');
        format_base256(c.v, f);
        EXPECT_TRUE(static_cast<unsigned char>(f[0]) & 0x80);
        EXPECT_EQ(parse_base256(f), c.v);
    }
    // Wider than 64 bits: the value saturates instead of wrapping.
    EXPECT_EQ(parse_base256(std::string("\x80\x01") + std::string(8, '\0')), INT64_MAX);
    // Ten bytes with the sign bit set: the leading ff fe stands for -2 above 64 zero bits, so the
    // value is -2^65, below INT64_MIN.
    EXPECT_EQ(parse_base256(std::string("\xff\xfe") + std::string(8, '\0')), INT64_MIN);
    EXPECT_EQ(parse_base256(""), 0);
    // The sign bit below the marker extends upwards.
    EXPECT_EQ(parse_base256(std::string("\xff\xff", 2)), -1);
    // In 0xbf the marker is set and the sign bit 0x40 is clear, so the remaining bits 3f ff are a
    // positive number.
    EXPECT_EQ(parse_base256(std::string("\xbf\xff", 2)), 0x3fff);
}

TEST(NumberField, FormatsZeroFilledAndLeftAligned)
{
    // A value too wide for its field fills it with the base's highest digit and returns false:
    // 01000000 needs seven octal digits, so six places become 777777.
    struct { std::uint64_t v; unsigned base; std::size_t width; bool left; std::string want; bool ok; } cases[] = {
        {0755, 8, 6, false, "000755", true},
        {0, 8, 3, false, "000", true},
        {0777777, 8, 6, false, "777777", true},
        {01000000, 8, 6, false, "777777", false},
        {0xbeef, 16, 8, false, "0000beef", true},
        {UINT64_MAX, 10, 4, false, "9999", false},
        {UINT64_MAX, 10, 20, false, "18446744073709551615", true},
        {42, 10, 6, true, "42    ", true},
        {0644, 8, 8, true, "644     ", true},
        {0, 10, 3, true, "0  ", true},
        {1000000, 10, 6, true, "999999", false},
        {010, 8, 1, true, "7", false},
        {UINT64_MAX, 2, 64, true, std::string(64, '1'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        // The filler is neither a digit nor a blank, so a position the formatter leaves unwritten
        // shows up in the comparison.
        std::string f(c.width, '#');
        EXPECT_EQ(c.left ? format_digits_left(c.v, c.base, f) : format_digits(c.v, c.base, f), c.ok);
        EXPECT_EQ(f, c.want);
        // A clamped field no longer holds the value, so only successful ones are read back.
        if (c.ok) {
            const parsed_digits d = parse_digits(std::string_view(f), c.base);
            EXPECT_EQ(d.value, c.v);
        }
    }
}
