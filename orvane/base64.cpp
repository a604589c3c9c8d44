// Base64 decoding and unpadded encoding.
#include "base64.h"

#include <cstdint>

namespace orvane {

std::string base64_decode(std::string_view text, base64_stray stray)
{
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char ch : text) {
        const int v = base64_digit(static_cast<unsigned char>(ch));
        if (v < 0) {
            if (stray == base64_stray::stop || ch == '=' || ch == '_')
                break;
            continue;
        }
        // At most 6 bits are pending when a digit arrives, so 12 is the most in use; bits already
        // turned into bytes linger above them until this mask or the 0xff below drops them.
        acc = ((acc << 6) | static_cast<std::uint32_t>(v)) & 0xffffff;
        bits += 6;
        // For "TWFu" the count reaches 6, 12, 10 and 8: the last three each yield a byte, leaving
        // 4, 2 and 0 bits pending.
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xff);
        }
    }
    return out;
}

std::string base64_encode(std::span<const unsigned char> bytes)
{
    std::string out;
    // Rounded up to whole groups of four, so an upper bound: 4 bytes reserve 8 characters and fill
    // 6.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += base64_alphabet[(v >> 18) & 63];
        out += base64_alphabet[(v >> 12) & 63];
        out += base64_alphabet[(v >> 6) & 63];
        out += base64_alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 1) {
        // The missing low bits are zeros: the single byte 0x4D becomes "TQ".
        const unsigned v = bytes[i] << 16;
        out += base64_alphabet[(v >> 18) & 63];
        out += base64_alphabet[(v >> 12) & 63];
    } else if (rest == 2) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8);
        out += base64_alphabet[(v >> 18) & 63];
        out += base64_alphabet[(v >> 12) & 63];
        out += base64_alphabet[(v >> 6) & 63];
    }
    return out;
}

} // namespace orvane
