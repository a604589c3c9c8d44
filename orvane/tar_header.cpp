// Tar header layout helpers: numeric codecs, checksum, pax records, sparse lists.
#include "tar_header.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "checked.h"
#include "number_field.h"

namespace orvane {

namespace {

// Translates between the raw bytes of tar metadata and plain values, in both directions. Numbers
// go through the shared digit and base-256 codecs, and the functions here add the tar rules for
// choosing a form and a width. The header checksum depends on the other bytes of the block, so a
// writer fills in every other field before storing it. Pax bodies are built by appending records
// and read by taking records off the front of a view. Times, escaped names and sparse lists are
// text codecs that keep no state between calls.
constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) { return digit_value(static_cast<unsigned char>(c), 16); }

} // namespace

// The result is a view into the block, not a copy, so it is valid only while the block's bytes
// stay in place and unchanged. With no NUL, find() gives npos and substr() keeps the full width.
std::string_view tar_field_text(tar_block_view h, tar_field f)
{
    const std::string_view s = tar_field_chars(h, f);
    return s.substr(0, s.find('\0'));
}

std::int64_t tar_atol8(const char* p, std::size_t width)
{
    return parse_signed_field({p, width}, 8);
}

std::int64_t tar_atol10(const char* p, std::size_t width)
{
    return parse_signed_field({p, width}, 10);
}

std::int64_t tar_atol256(const char* p, std::size_t width)
{
    return parse_base256({p, width});
}

std::int64_t tar_atol(const char* p, std::size_t width)
{
    // The width test comes first so that an empty field is never dereferenced.
    if (width > 0 && (static_cast<unsigned char>(p[0]) & 0x80))
        return tar_atol256(p, width);
    return tar_atol8(p, width);
}

// Writes digits and nothing after them, so a space or NUL that the caller has already placed
// behind the field survives.
bool format_octal(std::int64_t v, char* p, int digits)
{
    const std::span<char> field(p, static_cast<std::size_t>(digits));
    if (v < 0) {
        std::fill(field.begin(), field.end(), '0');
        return false;
    }
    return format_digits(static_cast<std::uint64_t>(v), 8, field);
}

void format_256(std::int64_t v, char* p, int width)
{
    format_base256(v, {p, static_cast<std::size_t>(width)});
}

bool format_number(std::int64_t v, char* p, int digits, int maxsize, bool strict)
{
    if (strict)
        return format_octal(v, p, digits);
    if (v >= 0) {
        // Widening uses up the terminator bytes before giving up on octal. With digits 6 and
        // maxsize 8, 262144 (8^6) takes 7 digits, and 16777216 (8^8) no longer fits 8 digits and
        // goes to base-256. The test for 21 digits also keeps the shift count below 64.
        for (int d = digits; d <= maxsize; ++d) {
            // 8^d needs 3d bits; 21 digits already hold every int64.
            if (d >= 21 || (static_cast<std::uint64_t>(v) >> (3 * d)) == 0) {
                format_octal(v, p, d);
                return true;
            }
        }
    }
    format_256(v, p, maxsize);
    return true;
}

// The unsigned sum of the block's bytes: straight sums without a test per
// byte, in 16-bit lanes over halves of the block (at most 256 * 255 each),
// so the compiler vectorises them.
static std::int64_t block_sum(tar_block_view h)
{
    std::int64_t usum = 0;
    for (std::size_t half = 0; half < tar_block_size; half += tar_block_size / 2) {
        // The lane restarts for each half: 256 * 255 is 65280, which fits 16 bits, while a sum
        // over the whole block could wrap.
        std::uint16_t part = 0;
        for (std::size_t i = 0; i < tar_block_size / 2; ++i)
            part = static_cast<std::uint16_t>(part + h[half + i]);
        usum += part;
    }
    return usum;
}

bool checksum(tar_block_view h)
{
    const std::int64_t stored = tar_field_number(h, tar_checksum);
    // The checksum field counts as spaces.
    std::int64_t usum = block_sum(h);
    std::int64_t field = 0;
    for (std::size_t i = tar_checksum.offset; i < tar_checksum.offset + tar_checksum.width; ++i)
        field += h[i];
    // Swaps the stored field's bytes for eight spaces arithmetically, since the view is read-only
    // and the sum already includes them.
    usum += ' ' * static_cast<std::int64_t>(tar_checksum.width) - field;
    if (stored == usum)
        return true;
    // Some old writers summed signed bytes: each byte of 128 or more
    // then counts 256 less.
    std::int64_t high = 0;
    for (std::size_t i = 0; i < tar_block_size; ++i) {
        // The field is left out because it counts as spaces here too, whatever bytes it really
        // holds.
        const bool in_field = i >= tar_checksum.offset && i < tar_checksum.offset + tar_checksum.width;
        high += (!in_field && h[i] >= 0x80) ? 1 : 0;
    }
    return stored == usum - 256 * high;
}

void tar_set_checksum(tar_block& h)
{
    // The spaces must be in place before block_sum() runs, as checksum() counts them that way. The
    // sum is at most 512 * 255 = 130560, below 8^6, so six digits always hold it.
    std::memset(h.data() + tar_checksum.offset, ' ', tar_checksum.width);
    format_octal(block_sum(h), tar_field_chars(h, tar_checksum).data(), 6);
    h[tar_checksum.offset + 6] = '\0';
    h[tar_checksum.offset + 7] = ' ';
}

bool archive_block_is_null(tar_block_view h)
{
    return std::all_of(h.begin(), h.end(), [](unsigned char c) { return c == 0; });
}

std::size_t pax_record_length(std::size_t key_len, std::size_t value_len)
{
    // The 3 stands for the space, the '=' and the newline. LEN counts its own digits, which can
    // push the total over a power of ten: a 4-byte key and 2-byte value give l = 9 and d = 1, but
    // 9 + 1 reaches 10, so d becomes 2 and the length is 11.
    const std::size_t l = key_len + value_len + 3;
    std::size_t d = 1, power = 10;
    for (std::size_t t = l; t >= 10; t /= 10) {
        ++d;
        power *= 10;
    }
    if (l + d >= power)
        ++d;
    return l + d;
}

void pax_record_append(std::string& body, std::string_view key, std::string_view value)
{
    body += std::to_string(pax_record_length(key.size(), value.size()));
    body += ' ';
    body += key;
    body += '=';
    body += value;
    body += '\n';
}

// On success the key and value are views into the caller's buffer, which must outlive them. On any
// other result `body` and `out` are left untouched, so calling again would meet the same bytes.
pax_parse pax_next_record(std::string_view& body, pax_record& out)
{
    // Some writers pad the body with NULs; those end it.
    if (body.empty() || body[0] == '\0')
        return pax_parse::end;
    std::size_t i = 0;
    std::int64_t len = 0;
    while (i < body.size() && body[i] != ' ') {
        if (!is_digit(body[i]))
            return pax_parse::bad_digits;
        len = len * 10 + (body[i] - '0');
        // Checking after each digit keeps len small enough that the next multiplication by ten
        // cannot overflow.
        if (len > pax_record_max)
            return pax_parse::too_long;
        ++i;
    }
    const std::size_t space = i;
    const auto n = static_cast<std::size_t>(len);
    // The last test needs the closing newline to lie after the space, which keeps the subtraction
    // below from wrapping. It also catches a body without a space, where `space` equals the body's
    // size.
    if (n == 0 || n > body.size() || body[n - 1] != '\n' || n - 1 <= space)
        return pax_parse::bad_length;
    const std::string_view content = body.substr(space + 1, n - 1 - (space + 1));
    // The first '=' splits the record, so a value may contain more of them but a key cannot.
    const std::size_t eq = content.find('=');
    if (eq == std::string_view::npos)
        return pax_parse::no_equals;
    if (eq == 0)
        return pax_parse::empty_key;
    out.key = content.substr(0, eq);
    out.value = content.substr(eq + 1);
    body.remove_prefix(n);
    return pax_parse::ok;
}

void pax_time(std::string_view s, std::int64_t& seconds, long& nanoseconds)
{
    std::size_t i = 0;
    // The sign is kept apart from the number because "-0.5" has zero whole seconds and would lose
    // it; it becomes seconds -1 and 500000000 ns.
    bool negative = false;
    if (i < s.size() && s[i] == '-') {
        negative = true;
        ++i;
    }
    std::int64_t secs = 0;
    for (; i < s.size() && is_digit(s[i]); ++i) {
        auto next = checked_mul<std::int64_t>(secs, 10);
        if (next)
            next = checked_add<std::int64_t>(*next, s[i] - '0');
        // Once a digit overflows, secs sticks at the maximum while the remaining digits are still
        // consumed, so a fraction after them is still found.
        secs = next ? *next : int64_max;
    }
    long ns = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        // The weight falls to zero after nine digits, so further ones are read but add nothing:
        // the fraction is cut, not rounded.
        long digit_value = 100000000;
        for (; i < s.size() && is_digit(s[i]); ++i) {
            ns += (s[i] - '0') * digit_value;
            digit_value /= 10;
        }
    }
    // The text is one real number: -1.5 lies half a second before -1, so
    // it is seconds -2 and 500000000 ns. secs is at most INT64_MAX, so
    // -secs - 1 is still in range.
    if (!negative) {
        seconds = secs;
        nanoseconds = ns;
    } else if (ns == 0) {
        seconds = -secs;
        nanoseconds = 0;
    } else {
        seconds = -secs - 1;
        nanoseconds = 1000000000L - ns;
    }
}

std::string pax_time_text(std::int64_t seconds, long nanoseconds)
{
    std::string s;
    if (seconds < 0 && nanoseconds > 0) {
        // Seconds -2 and 250000000 ns are the real number -1.75; the
        // magnitude -(seconds + 1) cannot overflow.
        s = '-';
        s += std::to_string(-(seconds + 1));
        nanoseconds = 1000000000L - nanoseconds;
    } else {
        s = std::to_string(seconds);
    }
    if (nanoseconds != 0) {
        // Leading zeros are restored before trailing ones are dropped: 50000000 ns becomes
        // "050000000", then "05", so the text ends in ".05".
        std::string frac = std::to_string(nanoseconds);
        if (frac.size() < 9)
            frac.insert(0, 9 - frac.size(), '0');
        while (!frac.empty() && frac.back() == '0')
            frac.pop_back();
        s += '.';
        s += frac;
    }
    return s;
}

std::string url_encode(std::string_view name)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        // The gaps in these ranges are '%', which starts an escape, and '=', which would end the
        // key early in pax_next_record(). Controls, space and bytes from 0x7F up are escaped as
        // well, so "a=b" becomes "a%3Db".
        if ((c >= 0x21 && c <= 0x24) || (c >= 0x26 && c <= 0x3C) || (c >= 0x3E && c <= 0x7E)) {
            out += ch;
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xf];
        }
    }
    return out;
}

std::string url_decode(std::string_view key)
{
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        // A '%' without two hex digits after it is copied as it stands, so "%4" and "%zz" come
        // through unchanged.
        if (key[i] == '%' && i + 2 < key.size() && hex_value(key[i + 1]) >= 0 && hex_value(key[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(key[i + 1]) * 16 + hex_value(key[i + 2]));
            i += 2;
        } else {
            out += key[i];
        }
    }
    return out;
}

bool gnu_sparse_01_parse(std::string_view list, std::vector<sparse_block>& map)
{
    // -1 means that an offset is expected next. Parsed fields hold digits only and so are never
    // negative, which keeps the marker distinct. "0,512,1024,100" gives the runs {0, 512} and
    // {1024, 100}.
    std::int64_t offset = -1;
    for (;;) {
        const std::size_t comma = list.find(',');
        const std::string_view field = list.substr(0, comma);
        for (const char c : field)
            if (!is_digit(c))
                return false;
        const std::int64_t value = tar_atol10(field);
        if (offset < 0) {
            offset = value;
        } else {
            map.push_back({offset, value});
            offset = -1;
        }
        if (comma == std::string_view::npos)
            return true;
        list.remove_prefix(comma + 1);
    }
}

} // namespace orvane
