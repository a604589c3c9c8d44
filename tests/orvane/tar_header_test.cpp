// Tests for the shared tar layout: numeric codecs, checksum, pax records, sparse lists.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "tar_header.h"

using namespace orvane;

namespace {

// The explicit count keeps bytes after an embedded NUL, which building a std::string from the bare
// literal would drop. It must not exceed the literal's own bytes plus its terminator.
std::string field(const char* p, std::size_t n) { return std::string(p, n); }

} // namespace

// Every row is decoded over its full stored size, so the string's length plays the part of the
// field width.
TEST(TarNumericField, DecodesTheFormsWritersUse)
{
    // Rows whose first byte has the top bit set are base-256, and the next bit, 0x40, is the sign.
    // In the 2^60 row the byte 0x10 has seven bytes after it, giving 16 * 2^56. The 0xbf and 0xc0
    // rows hold numbers too wide for 64 bits, so they end at INT64_MAX and INT64_MIN.
    struct { std::string field; std::int64_t want; } cases[] = {
        {"00000000012 ", 10},
        {field("   644 \0", 8), 0644},                     // leading blanks
        {"\t 17", 017},
        {"        ", 0},                                  // spaces only
        {std::string(8, '\0'), 0},                        // no digit at all
        {"-17", -017},
        {"0000008", 0},                                   // stops at a non-octal digit
        {"777777777777777777777", INT64_MAX},              // 21 digits: exactly 2^63-1
        {"77777777777777777777777", INT64_MAX},            // saturates, never wraps
        {"-77777777777777777777777", -INT64_MAX},
        {field("\x80\0\0\0\0\0\0\x01", 8), 1},            // base-256
        {field("\xff\xff\xff\xff\xff\xff\xff\xff", 8), -1},
        {field("\xff\xff\xff\xff\xff\xff\xff\xfe", 8), -2},
        {field("\x80\0\0\0\0\0\0\0\0\0\0\0", 12), 0},
        {field("\x80\0\0\0\x10\0\0\0\0\0\0\0", 12), std::int64_t{1} << 60},
        {field("\xbf\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12), INT64_MAX},
        {field("\xc0\0\0\0\0\0\0\0\0\0\0\0", 12), INT64_MIN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        EXPECT_EQ(tar_atol(c.field.data(), c.field.size()), c.want);
    }
}

TEST(TarNumericField, NeverReadsPastTheWidth)
{
    // The digits go on beyond each width passed below, so a decoder that stopped only at a
    // non-digit or the terminator would give a different number, such as 01234 instead of 012.
    const char digits[] = "1234";
    EXPECT_EQ(tar_atol(digits, 2), 012);
    EXPECT_EQ(tar_atol10(digits, 3), 123);
    // A zero width holds no digits and decodes to 0.
    EXPECT_EQ(tar_atol(digits, 0), 0);
}

TEST(TarNumericField, DecimalSaturates)
{
    // The largest value that fits, 2^63-1, must come out exact. The next row is one more and gives
    // the same result by saturating.
    EXPECT_EQ(tar_atol10(std::string_view("9223372036854775807")), INT64_MAX);
    EXPECT_EQ(tar_atol10(std::string_view("9223372036854775808")), INT64_MAX);
    EXPECT_EQ(tar_atol10(std::string_view("99999999999999999999999")), INT64_MAX);
    EXPECT_EQ(tar_atol10(std::string_view("-42")), -42);
    EXPECT_EQ(tar_atol10(std::string_view("12x4")), 12);
    // Negative overflow ends at -INT64_MAX, one above INT64_MIN, as if the magnitude were clamped
    // first and then negated.
    EXPECT_EQ(tar_atol10(std::string_view("-9223372036854775809")), -INT64_MAX);
    // The same for octal, overflowing in the last digit: 2^63.
    const std::string two63 = "1000000000000000000000";
    // After 21 digits the value is 8^20 = 2^60, which still fits. The last digit multiplies it by
    // 8, so the overflow check has to cover the multiplication itself.
    EXPECT_EQ(tar_atol8(two63.data(), two63.size()), INT64_MAX);
}

TEST(TarNumericField, FormatsStrictAndNonStrict)
{
    // Here digits is the normal octal width and max the widest the number may grow to when not
    // strict. With 6 and 8, 262143 (octal 777777) fits, 262144 needs a seventh digit and takes
    // over the space, and 16777216 = 8^8 would need nine, so it turns into base-256. In strict
    // mode a misfit returns false and leaves all sevens, or all zeros for a negative value.
    struct {
        std::int64_t v;
        int digits, max;
        bool strict;
        bool ok;
        std::string want;  // bytes written over a template field
    } cases[] = {
        {0644, 6, 8, true, true, field("000644 \0", 8)},
        {262143, 6, 8, true, true, field("777777 \0", 8)},
        {262144, 6, 8, true, false, field("777777 \0", 8)},
        {-1, 6, 8, true, false, field("000000 \0", 8)},
        {262144, 6, 8, false, true, field("1000000\0", 8)},
        {16777216, 6, 8, false, true, field("\x80\0\0\0\x01\0\0\0", 8)},
        {-1, 6, 8, false, true, field("\xff\xff\xff\xff\xff\xff\xff\xff", 8)},
        {8589934591, 11, 12, true, true, "77777777777 "},
        {8589934592, 11, 12, false, true, "100000000000"},
        {68719476736, 11, 12, false, true, field("\x80\0\0\0\0\0\0\x10\0\0\0\0", 12)},
        {-2, 11, 11, false, true, field("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe ", 12)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.v);
        // The field starts as the template's bytes, so the comparison also shows which terminators
        // were left alone. The width is taken from the expected string: 8 bytes for the short
        // fields and 12 for the long ones.
        std::string f = c.want.size() == 8 ? field("000000 \0", 8) : std::string("00000000000 ");
        EXPECT_EQ(format_number(c.v, f.data(), c.digits, c.max, c.strict), c.ok);
        EXPECT_EQ(f, c.want);
        // Only a successful format has to read back. The width is max rather than the whole field:
        // in the -2 row base-256 fills 11 bytes, and taking in the space behind them would shift
        // the number by another byte.
        if (c.ok) {
            EXPECT_EQ(tar_atol(f.data(), static_cast<std::size_t>(c.max)), c.v);
        }
    }
}

TEST(TarTemplate, HoldsTheDefaultFields)
{
    const auto& t = template_header;
    // A mode field is six digits, a space and a NUL. The formatter writes digits over this pattern
    // and relies on the terminators being there already.
    EXPECT_EQ(field(tar_field_chars(t, tar_mode).data(), 8), field("000000 \0", 8));
    EXPECT_EQ(field(tar_field_chars(t, tar_size).data(), 12), "00000000000 ");
    // The checksum field is blank because a tar checksum counts its own eight bytes as spaces.
    EXPECT_EQ(field(tar_field_chars(t, tar_checksum).data(), 8), "        ");
    // Offset 156 is the type flag, and '0' stands for a regular file.
    EXPECT_EQ(t[156], '0');
    // The literal is split after \0 because "\000" would be read as a single octal escape. The
    // eight bytes cover the magic and the version behind it.
    EXPECT_EQ(field(tar_field_chars(t, tar_magic).data(), 8), field("ustar\0" "00", 8));
    EXPECT_EQ(t[tar_name.offset], 0);
}

TEST(TarChecksum, AcceptsUnsignedAndSignedSums)
{
    auto h = template_header;
    // Writes the sum into the header itself, so any later change to another byte makes it stale
    // until it is computed again.
    tar_set_checksum(h);
    EXPECT_TRUE(checksum(h));
    // The stored form is six octal digits at 148 to 153, then a NUL, then a space.
    EXPECT_EQ(h[154], 0);
    EXPECT_EQ(h[155], ' ');

    // Some old writers summed signed bytes; a name above 0x7F shows it.
    h[0] = 0xe9;
    h[1] = 0xf0;
    // The two name bytes were 0 when the sum was stored. They add 233 + 240 = 473 to the unsigned
    // sum and -23 - 16 = -39 to the signed one, so the old value matches neither.
    EXPECT_FALSE(checksum(h));
    std::int64_t ssum = 0;
    // The checksum field counts as eight spaces here too, whatever it holds at the moment. Every
    // other byte is added as a signed char.
    for (std::size_t i = 0; i < 512; ++i)
        ssum += (i >= 148 && i < 156) ? ' ' : static_cast<signed char>(h[i]);
    // Only the six digits are replaced; the NUL and space left by tar_set_checksum stay behind
    // them.
    format_octal(ssum, reinterpret_cast<char*>(h.data() + 148), 6);
    EXPECT_TRUE(checksum(h));

    // Flipping the lowest bit moves both sums by one, so neither way of counting can accept the
    // block.
    h[300] ^= 1;
    EXPECT_FALSE(checksum(h));
}

TEST(TarChecksum, NullBlock)
{
    std::array<unsigned char, 512> z{};
    EXPECT_TRUE(archive_block_is_null(z));
    // The last byte is the one set, so a scan that ends early would still call the block null.
    z[511] = 1;
    EXPECT_FALSE(archive_block_is_null(z));
}

TEST(PaxRecord, LengthCountsItsOwnDigits)
{
    // A record is its length, a space, the key, '=', the value and a newline. Here 4 + 1 + 3 = 8
    // bytes come without the length, and one digit makes 9.
    EXPECT_EQ(pax_record_length(4, 1), 9u);     // "9 path=a\n"
    EXPECT_EQ(pax_record_length(3, 3), 11u);    // L = 9, one digit would make 10
    EXPECT_EQ(pax_record_length(4, 92), 102u);  // L = 99: 101 needs a third digit
    std::string body;
    pax_record_append(body, "path", "a");
    EXPECT_EQ(body, "9 path=a\n");
    // The lengths run across the steps from one to two, two to three and three to four digits,
    // where adding a digit can itself call for another. The number at the front must equal the
    // record's real size each time.
    for (std::size_t n = 0; n < 2000; ++n) {
        std::string b;
        pax_record_append(b, "k", std::string(n, 'v'));
        ASSERT_EQ(b.size(), tar_atol10(b.substr(0, b.find(' '))));
    }
}

TEST(PaxRecord, ParsesAndRejects)
{
    // The declared length decides where a record ends, so a value may hold NULs and newlines. The
    // last byte inside that length has to be a newline: "8 path=a\n" ends on 'a' and is a bad
    // length, while "3 \n\n" is well framed but has no '='.
    struct { std::string body; pax_parse want; std::string key, value; } cases[] = {
        {"9 path=a\n", pax_parse::ok, "path", "a"},
        {"12 path=a=b\n", pax_parse::ok, "path", "a=b"},
        {std::string("11 k=a\0b\nc\n", 11), pax_parse::ok, "k", std::string("a\0b\nc", 5)},
        {"", pax_parse::end, "", ""},
        {std::string("\0\0\0", 3), pax_parse::end, "", ""},
        {"9x path=a\n", pax_parse::bad_digits, "", ""},
        {"1000000 k=v\n", pax_parse::too_long, "", ""},
        {"99999999999999999999999 k=v\n", pax_parse::too_long, "", ""},
        {"0 k=v\n", pax_parse::bad_length, "", ""},
        {" k=v\n", pax_parse::bad_length, "", ""},
        {"11 path=a\n", pax_parse::bad_length, "", ""},
        {"8 path=a\n", pax_parse::bad_length, "", ""},
        {"9 path=ab", pax_parse::bad_length, "", ""},
        {"2 \n", pax_parse::bad_length, "", ""},
        {"12", pax_parse::bad_length, "", ""},
        {"3 \n\n", pax_parse::no_equals, "", ""},
        {"9 pathab\n", pax_parse::no_equals, "", ""},
        {"7 =abc\n", pax_parse::empty_key, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // The parser takes this view by reference and moves it past the record it read, so each
        // row needs its own view.
        std::string_view body = c.body;
        pax_record r;
        ASSERT_EQ(pax_next_record(body, r), c.want);
        if (c.want == pax_parse::ok) {
            EXPECT_EQ(r.key, c.key);
            EXPECT_EQ(r.value, c.value);
            // Each ok row holds exactly one record, so nothing may be left over.
            EXPECT_TRUE(body.empty());
        }
    }
}

TEST(PaxTime, ReadsAndWrites)
{
    // The result is whole seconds rounded down plus nanoseconds that are never negative, so -0.25
    // becomes -1 s and 750000000 ns. Digits past the ninth are cut off, not rounded.
    struct { std::string text; std::int64_t s; long ns; } reads[] = {
        {"7", 7, 0},
        {"1.5", 1, 500000000},
        {"1.123456789999", 1, 123456789},
        {"0.000000001", 0, 1},
        // A negative value is one real number: -1.5 is half a second before -1.
        {"-1.5", -2, 500000000},
        {"-0.25", -1, 750000000},
        {"-3", -3, 0},
        {"-3.000", -3, 0},
        {"99999999999999999999", INT64_MAX, 0},
        {"-99999999999999999999.5", INT64_MIN, 500000000},  // saturates, never wraps
        {"", 0, 0},
    };
    for (const auto& c : reads) {
        SCOPED_TRACE(c.text);
        // The outputs start at a value that no row expects, so a call that leaves one of them
        // unset is noticed even where the answer is 0.
        std::int64_t s = 42;
        long ns = 42;
        pax_time(c.text, s, ns);
        EXPECT_EQ(s, c.s);
        EXPECT_EQ(ns, c.ns);
    }
    EXPECT_EQ(pax_time_text(0, 500000000), "0.5");
    EXPECT_EQ(pax_time_text(1, 120000000), "1.12");
    EXPECT_EQ(pax_time_text(7, 0), "7");
    // -3 s plus 1 ns is -2.999999999, so for a negative time with a fraction the printed whole
    // part is one nearer zero than the stored seconds.
    EXPECT_EQ(pax_time_text(-3, 1), "-2.999999999");
    EXPECT_EQ(pax_time_text(-2, 500000000), "-1.5");
    // The sign has to be written separately, since the whole part here is 0 and carries none.
    EXPECT_EQ(pax_time_text(-1, 500000000), "-0.5");
    EXPECT_EQ(pax_time_text(-1, 0), "-1");
    // Moving one second toward zero also brings the magnitude of INT64_MIN into range.
    EXPECT_EQ(pax_time_text(INT64_MIN, 500000000), "-9223372036854775807.5");
    // Writing and then reading must give back the same pair, including a fraction with leading
    // zeros (-1 s and 1 ns).
    for (const auto& [s, ns] : {std::pair<std::int64_t, long>{-2, 250000000}, {-1, 1}, {5, 999999999}}) {
        std::int64_t rs;
        long rns;
        pax_time(pax_time_text(s, ns), rs, rns);
        EXPECT_EQ(rs, s);
        EXPECT_EQ(rns, ns);
    }
}

TEST(XattrCoding, UrlEncodingRoundTrips)
{
    // '%' and '=' are escaped along with the space and the bytes outside printable ASCII. The
    // encoder writes upper-case hex, and the decoder below takes lower case as well.
    EXPECT_EQ(url_encode("user.a b%=\x01\xff"), "user.a%20b%25%3D%01%FF");
    EXPECT_EQ(url_decode("user.a%20b%25%3d%01%FF"), "user.a b%=\x01\xff");
    EXPECT_EQ(url_decode("a%2"), "a%2");    // not two hex digits: kept
    EXPECT_EQ(url_decode("a%zz"), "a%zz");
    EXPECT_EQ(url_decode("%"), "%");
}

TEST(XattrCoding, Base64)
{
    // The output has no '=' padding: one byte gives two characters, two give three and three give
    // four. The last row has a NUL and bytes above 0x7F.
    struct { std::string raw, text; } cases[] = {
        {"", ""}, {"a", "YQ"}, {"ab", "YWI"}, {"abc", "YWJj"},
        {std::string("\0\xff\x10\x80", 4), "AP8QgA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_encode({reinterpret_cast<const unsigned char*>(c.raw.data()), c.raw.size()}), c.text);
        EXPECT_EQ(base64_decode(c.text), c.raw);
    }
    EXPECT_EQ(base64_decode("YW\nJj"), "abc");  // stray bytes are skipped
    // '=' ends the data. The letters after it belong to the alphabet and would otherwise decode to
    // more bytes.
    EXPECT_EQ(base64_decode("YQ==garbage"), "a");
    // '_' ends the data as well, unlike the newline above, which is passed over.
    EXPECT_EQ(base64_decode("YWJj_YWJj"), "abc");
    EXPECT_EQ(base64_decode("Y"), "");            // a lone character is no byte
}

TEST(GnuSparse01, ParsesPairs)
{
    // The list alternates offset and size. An empty number counts as 0, and an offset without a
    // size is dropped without an error. A bad number or a negative size fails the parse but keeps
    // the pairs before it, so the map is checked in the failing rows too.
    struct { std::string list; bool ok; std::vector<std::pair<std::int64_t, std::int64_t>> want; } cases[] = {
        {"0,10,20,10", true, {{0, 10}, {20, 10}}},
        {"0,10,20", true, {{0, 10}}},
        {",5", true, {{0, 5}}},
        {"", true, {}},
        {"0,10,2x,10", false, {{0, 10}}},
        {"0,-1", false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list);
        std::vector<sparse_block> map;
        EXPECT_EQ(gnu_sparse_01_parse(c.list, map), c.ok);
        // This has to stop the test on a mismatch, because the loop indexes both lists by the
        // map's size.
        ASSERT_EQ(map.size(), c.want.size());
        for (std::size_t i = 0; i < map.size(); ++i) {
            EXPECT_EQ(map[i].offset, c.want[i].first);
            EXPECT_EQ(map[i].remaining, c.want[i].second);
        }
    }
}
