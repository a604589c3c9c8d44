// Numbers in fixed-width header fields: digits, base 256, and their formats.
#include "number_field.h"

#include <cstring>
#include <limits>
#include <type_traits>

#include "checked.h"

namespace orvane {

namespace {

// Converts between 64-bit integers and the bytes of fixed-width fields. Parsing never fails
// outright: parse_digits stops at the first byte that is no digit and flags overflow, and
// parse_signed_field and parse_base256 saturate. The digit formatters report a value that does not
// fit by filling the field with the base's largest digit and returning false, while format_base256
// just keeps the low bytes. No terminating NUL is written, so a field is used to its last byte.
constexpr char digit_chars[] = "0123456789abcdef";

} // namespace

parsed_digits parse_digits(std::string_view text, unsigned base)
{
    parsed_digits r;
    for (const char ch : text) {
        const int d = digit_value(static_cast<unsigned char>(ch), base);
        if (d < 0)
            break;
        auto next = checked_mul<std::uint64_t>(r.value, base);
        if (next)
            next = checked_add<std::uint64_t>(*next, static_cast<std::uint64_t>(d));
        if (!next) {
            // The digit that overflowed is not counted in `length`, and the digits after it are
            // not looked at.
            r.value = std::numeric_limits<std::uint64_t>::max();
            r.overflow = true;
            return r;
        }
        r.value = *next;
        ++r.length;
    }
    return r;
}

std::string_view skip_blanks(std::string_view text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    return first == std::string_view::npos ? std::string_view{} : text.substr(first);
}

std::int64_t parse_signed_field(std::string_view field, unsigned base)
{
    field = skip_blanks(field);
    const bool negative = !field.empty() && field.front() == '-';
    if (negative)
        field.remove_prefix(1);
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const parsed_digits d = parse_digits(field, base);
    // Clamping before the cast keeps the magnitude at or below INT64_MAX, so negating it cannot
    // overflow. In base 8, " -17" gives -15.
    const auto magnitude = static_cast<std::int64_t>(d.value > max ? max : d.value);
    return negative ? -magnitude : magnitude;
}

std::int64_t parse_base256(std::string_view field)
{
    if (field.empty())
        return 0;
    const auto first = static_cast<unsigned char>(field[0]);
    // Bit 0x80 is the marker and 0x40 the sign, which leaves six value bits. A first byte of 0xff
    // gives 63 - 64 = -1.
    std::int64_t l = first & 0x3f;
    if (first & 0x40)
        l -= 0x40;  // the sign bit extends through all higher bits
    for (std::size_t i = 1; i < field.size(); ++i) {
        // The limit is 2^55 - 1: times 256 plus a byte of 255 it gives exactly INT64_MAX, so
        // anything larger would overflow in the step below. The negative limit, -2^55, likewise
        // leads to INT64_MIN.
        if (l > 0x7FFFFFFFFFFFFFLL)
            return std::numeric_limits<std::int64_t>::max();
        if (l < -0x80000000000000LL)
            return std::numeric_limits<std::int64_t>::min();
        l = l * 256 + static_cast<unsigned char>(field[i]);
    }
    return l;
}

// Every header field goes through here: with the base a constant, a digit
// is a shift or a multiplication rather than a division.
template <class Base>
static std::uint64_t put_digits(std::uint64_t u, Base base, std::span<char> field)
{
    // Fills from the last digit backwards, so leading places become '0'. What is returned is the
    // part that did not fit: 512 in base 8 over three places leaves 1.
    for (std::size_t i = field.size(); i-- > 0;) {
        field[i] = digit_chars[u % base];
        u /= base;
    }
    return u;
}

bool format_digits(std::uint64_t v, unsigned base, std::span<char> field)
{
    std::uint64_t u = v;
    switch (base) {
    case 8: u = put_digits(u, std::integral_constant<unsigned, 8>{}, field); break;
    case 10: u = put_digits(u, std::integral_constant<unsigned, 10>{}, field); break;
    case 16: u = put_digits(u, std::integral_constant<unsigned, 16>{}, field); break;
    default: u = put_digits(u, base, field);
    }
    if (u != 0) {
        // The digits written so far are only the low part of the value and would read as a wrong
        // number, so they are replaced: three octal places become "777".
        std::memset(field.data(), digit_chars[base - 1], field.size());
        return false;
    }
    return true;
}

bool format_digits_left(std::uint64_t v, unsigned base, std::span<char> field)
{
    char digits[64];  // 64 binary digits hold every value
    std::size_t n = 0;
    // The loop runs at least once, so 0 is stored as "0". Digits come out lowest first, 120 as
    // "021", and are reversed when copied.
    do {
        digits[n++] = digit_chars[v % base];
        v /= base;
    } while (v != 0);
    if (n > field.size()) {
        std::memset(field.data(), digit_chars[base - 1], field.size());
        return false;
    }
    std::memset(field.data(), ' ', field.size());
    for (std::size_t i = 0; i < n; ++i)
        field[i] = digits[n - 1 - i];
    return true;
}

void format_base256(std::int64_t v, std::span<char> field)
{
    if (field.empty())
        return;
    auto u = static_cast<std::uint64_t>(v);
    const bool negative = v < 0;
    for (std::size_t i = field.size(); i-- > 0;) {
        field[i] = static_cast<char>(u & 0xff);
        // Shift in copies of the sign for fields wider than 8 bytes.
        u = (u >> 8) | (negative ? 0xff00000000000000ULL : 0);
    }
    // The marker takes the top bit of the first byte, so the sign is read from 0x40. In two bytes,
    // 1 becomes 80 01 and -1 becomes ff ff.
    field[0] = static_cast<char>(static_cast<unsigned char>(field[0]) | 0x80);
}

} // namespace orvane
