// UTF-8 encoding and decoding of single code points.
#include "utf8.h"

namespace orvane {

std::size_t utf8_encode(std::uint32_t cp, std::span<char, utf8_max_length> out)
{
    if (cp <= 0x7F) {
        out[0] = static_cast<char>(cp);
        return 1;
    }
    if (cp <= 0x7FF) {
        out[0] = static_cast<char>(0xC0 | (cp >> 6));
        out[1] = static_cast<char>(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp <= 0xFFFF) {
        out[0] = static_cast<char>(0xE0 | (cp >> 12));
        out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (cp & 0x3F));
        return 3;
    }
    if (cp <= 0x1FFFFF) {
        out[0] = static_cast<char>(0xF0 | (cp >> 18));
        out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out[3] = static_cast<char>(0x80 | (cp & 0x3F));
        return 4;
    }
    return 0;
}

bool utf8_append(std::string& out, std::uint32_t cp)
{
    char bytes[utf8_max_length];
    const std::size_t n = utf8_encode(cp, bytes);
    out.append(bytes, n);
    return n != 0;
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
