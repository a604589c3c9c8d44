// Base64 as the formats store it: pax keeps binary extended-attribute
// values in it, xar its encoded attributes, uuencoded streams whole files.
#ifndef ORVANE_BASE64_H
#define ORVANE_BASE64_H

#include <span>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr char base64_alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of `c`, or -1 for a byte outside the alphabet.
constexpr int base64_digit(unsigned char c)
{
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// What a byte outside the alphabet means to the decoder.
enum class base64_stray {
    stop,  // it ends the data
    skip,  // line breaks and the like are passed over; '=' and '_' end it
};

// The bytes the text stands for; a last group of 2 or 3 characters gives
// 1 or 2 bytes, a lone last character none.
std::string base64_decode(std::string_view text, base64_stray stray);
// Without '=' padding.
std::string base64_encode(std::span<const unsigned char> bytes);

} // namespace orvane

#endif
