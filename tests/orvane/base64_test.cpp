// Tests for the shared base64 codec.
#include <gtest/gtest.h>

#include <string>

#include "base64.h"

using namespace orvane;

namespace {

// Runs the codec both ways over short and malformed texts. Encoded output is compared with a
// literal before the same literal is decoded, so matching faults in the two directions can't
// cancel out. encode() passes pointer and size, which keeps zero bytes inside a string.
std::string encode(const std::string& raw)
{
    return base64_encode({reinterpret_cast<const unsigned char*>(raw.data()), raw.size()});
}

} // namespace

TEST(Base64, RoundTripsEveryTailLength)
{
    // The explicit length 3 is needed because that literal starts with a zero byte. Its bits
    // regroup as 0, 15, 62, 0, hence AP+A.
    struct { std::string raw, text; } cases[] = {
        {"", ""}, {"a", "YQ"}, {"ab", "YWI"}, {"abc", "YWJj"}, {"abcd", "YWJjZA"},
        {std::string("\0\xff\x80", 3), "AP+A"}, {"\xfb\xff", "+/8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(encode(c.raw), c.text);
        for (const auto stray : {base64_stray::stop, base64_stray::skip})
            EXPECT_EQ(base64_decode(c.text, stray), c.raw);
    }
    std::string all;
    for (int i = 0; i < 256; ++i)
        all += static_cast<char>(i);
    EXPECT_EQ(base64_decode(encode(all), base64_stray::stop), all);
}

TEST(Base64, StrayBytesStopOrAreSkipped)
{
    // Two digits carry 12 bits, so "YW" before the newline yields one whole byte and the 4 spare
    // bits are dropped.
    struct { std::string text; std::string stop, skip; } cases[] = {
        {"YW\nJj", "a", "abc"},
        {"YQ==garbage", "a", "a"},
        {"YWJj_YWJj", "abc", "abc"},
        {"YWJj YWJj", "abc", "abcabc"},
        {"Y", "", ""},         // a lone character is no byte
        {"YWJjZ", "abc", "abc"},
        {"\x80YQ", "", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(base64_decode(c.text, base64_stray::stop), c.stop);
        EXPECT_EQ(base64_decode(c.text, base64_stray::skip), c.skip);
    }
}

TEST(Base64, DigitsMatchTheAlphabet)
{
    for (int i = 0; i < 64; ++i)
        EXPECT_EQ(base64_digit(static_cast<unsigned char>(base64_alphabet[i])), i);
    int outside = 0;
    for (int c = 0; c < 256; ++c)
        outside += base64_digit(static_cast<unsigned char>(c)) < 0;
    EXPECT_EQ(outside, 256 - 64);
}
