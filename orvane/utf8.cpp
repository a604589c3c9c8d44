// UTF-8 encoding and decoding of single code points.
#include "utf8.h"

namespace orvane {

// Converts one code point at a time between its number and its UTF-8 bytes, and reads code points
// from wide text. Encoding picks the shortest form, fills the bytes from last to first and leaves
// the top bits for the lead. Decoding takes the length from the lead byte and reports failures as
// a status, with the length left at 0, so the caller must choose how far to advance.
std::size_t utf8_encode(std::uint32_t cp, std::span<char, utf8_max_length> out, std::uint32_t limit)
{
    if (cp > limit || cp > utf8_limit_6)
        return 0;
    if (cp <= 0x7F) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    // The lead byte has n one bits, a zero, then the top bits of the value;
    // each of the n - 1 bytes after it carries six more.
    std::size_t n = 2;
    // A sequence of n bytes carries 5n + 1 bits: 0x20AC is above 0x7FF but below 0x10000, so it
    // takes three bytes, E2 82 AC.
    while (n < utf8_max_length && cp >= (std::uint32_t{1} << (5 * n + 1)))
        ++n;
    for (std::size_t k = n - 1; k > 0; --k) {
        out[k] = static_cast<char>(0x80 | (cp & 0x3F));
        cp >>= 6;
    }
    out[0] = static_cast<char>((0xFF00u >> n) | cp);
    return n;
}

bool utf8_append(std::string& out, std::uint32_t cp, std::uint32_t limit)
{
    char bytes[utf8_max_length];
    const std::size_t n = utf8_encode(cp, bytes, limit);
    out.append(bytes, n);
    return n != 0;
}

std::uint32_t wide_code_point(const wchar_t*& p)
{
    auto c = static_cast<std::uint32_t>(*p);
    if (c >= 0xD800 && c <= 0xDBFF) {
        const auto low = static_cast<std::uint32_t>(p[1]);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            // For example, D83D DE00 gives 0xF400 + 0x200 + 0x10000 = 0x1F600. An unpaired
            // surrogate is returned as it is.
            c = ((c - 0xD800) << 10) + (low - 0xDC00) + 0x10000;
            ++p;
        }
    }
    return c;
}

utf8_char utf8_next(std::string_view text)
{
    utf8_char r;
    const auto lead = static_cast<unsigned char>(text[0]);
    std::size_t n;
    if (lead < 0x80) {
        n = 1;
        r.value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
        n = 2;
        r.value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        n = 3;
        r.value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        n = 4;
        r.value = lead & 0x07;
    } else {
        r.status = utf8_status::bad_lead;
        return r;
    }
    // Must precede the loop, which reads n bytes without checking the size.
    if (n > text.size()) {
        r.status = utf8_status::truncated;
        return r;
    }
    for (std::size_t k = 1; k < n; ++k) {
        const auto c = static_cast<unsigned char>(text[k]);
        if ((c & 0xC0) != 0x80) {
            r.status = utf8_status::bad_continuation;
            return r;
        }
        r.value = (r.value << 6) | (c & 0x3F);
    }
    r.length = n;
    return r;
}

} // namespace orvane
