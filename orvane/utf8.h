// UTF-8 encoding and decoding of single code points, for the names and
// ACL texts the formats store as UTF-8 (pax, ISO 9660 Joliet, the
// entry's wide forms). Callers decide what a bad sequence means.
#ifndef ORVANE_UTF8_H
#define ORVANE_UTF8_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

inline constexpr std::size_t utf8_max_length = 6;
// Unicode's UTF-8 ends at 4 bytes (21 bits); the first definition went on
// to 6 bytes (31 bits), which some writers still produce.
inline constexpr std::uint32_t utf8_limit_4 = 0x1FFFFF;
inline constexpr std::uint32_t utf8_limit_6 = 0x7FFFFFFF;

// Writes `cp` as 1 to 6 bytes to `out` and returns their count. A value
// above `limit` is not encoded: nothing is written and the count is 0.
std::size_t utf8_encode(std::uint32_t cp, std::span<char, utf8_max_length> out, std::uint32_t limit = utf8_limit_4);
// The same, appended to `out`; false when nothing was encoded.
bool utf8_append(std::string& out, std::uint32_t cp, std::uint32_t limit = utf8_limit_4);

// The code point at `*p` in wide text; a UTF-16 surrogate pair is joined,
// and then `p` is left on its second half.
std::uint32_t wide_code_point(const wchar_t*& p);

enum class utf8_status {
    ok,
    bad_lead,          // the first byte starts no sequence
    truncated,         // the text ends inside the sequence
    bad_continuation,  // a following byte is not 10xxxxxx
};

struct utf8_char {
    std::uint32_t value = 0;
    std::size_t length = 0;  // bytes of the sequence (ok only)
    utf8_status status = utf8_status::ok;
};

// The code point at the front of `text` (which must not be empty). Leads
// of 1 to 4 bytes are taken as they are written; the caller rejects
// values it does not want.
utf8_char utf8_next(std::string_view text);

} // namespace orvane

#endif
