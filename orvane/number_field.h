// Numbers in the fixed-width text fields of archive headers (tar, cpio, ar,
// xar): digits in a base parsed with overflow checks, base-256 binary
// fields, and the zero-filled or left-aligned forms writers store. Each
// format keeps its own rules for blanks, signs and what a bad field means;
// the digit work is here once.
#ifndef ORVANE_NUMBER_FIELD_H
#define ORVANE_NUMBER_FIELD_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace orvane {

// The value of `c` as a digit of `base` (2..16, either case), or -1.
constexpr int digit_value(unsigned char c, unsigned base)
{
    int v = -1;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v >= 0 && static_cast<unsigned>(v) < base ? v : -1;
}

struct parsed_digits {
    std::uint64_t value = 0;  // UINT64_MAX after an overflow
    std::size_t length = 0;   // digits taken
    bool overflow = false;    // the digits stand for 2^64 or more
};

// The digits of `base` at the front of `text`, up to the first other byte.
// No digit gives value 0 and length 0.
parsed_digits parse_digits(std::string_view text, unsigned base);
inline parsed_digits parse_digits(std::span<const unsigned char> field, unsigned base)
{
    return parse_digits(std::string_view(reinterpret_cast<const char*>(field.data()), field.size()), base);
}

// `text` without its leading spaces and tabs.
std::string_view skip_blanks(std::string_view text);

// Blanks, an optional '-', then digits of `base`; a magnitude beyond
// INT64_MAX saturates there (so "-" and a huge number give -INT64_MAX).
std::int64_t parse_signed_field(std::string_view field, unsigned base);

// A base-256 field: big-endian two's complement in the bits below the
// marker bit 0x80 of the first byte. Saturates at the 64-bit limits.
std::int64_t parse_base256(std::string_view field);

// `v` in `base` right-aligned and zero-filled over the whole field. A value
// too large writes the largest the field holds and gives false.
bool format_digits(std::uint64_t v, unsigned base, std::span<char> field);
// `v` in `base` left-aligned, the rest spaces. A value too wide fills the
// field with the largest digit and gives false.
bool format_digits_left(std::uint64_t v, unsigned base, std::span<char> field);
// The low 8*width bits of `v`, big-endian, the sign extended through wider
// fields, with the marker bit 0x80 set in the first byte.
void format_base256(std::int64_t v, std::span<char> field);

} // namespace orvane

#endif
