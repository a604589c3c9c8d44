// Bounded reads over bytes that came from an archive.
#ifndef ORVANE_BYTE_READER_H
#define ORVANE_BYTE_READER_H

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "archive_endian.h"

namespace orvane {

// Reading past the end yields zeros or an empty view and marks the reader
// failed, so a run of fields is checked once, at the end.
class byte_reader {
public:
    explicit byte_reader(std::span<const unsigned char> b) : rest_(b) {}
    std::span<const unsigned char> bytes(std::size_t n)
    {
        if (failed_ || n > rest_.size()) { failed_ = true; return {}; }
        auto head = rest_.first(n);
        rest_ = rest_.subspan(n);
        return head;
    }
    std::uint8_t u8() { auto b = bytes(1); return b.empty() ? 0 : b[0]; }
    std::uint16_t le16() { auto b = bytes(2); return b.empty() ? 0 : archive_le16dec(b.data()); }
    std::uint32_t le32() { auto b = bytes(4); return b.empty() ? 0 : archive_le32dec(b.data()); }
    std::uint64_t le64() { auto b = bytes(8); return b.empty() ? 0 : archive_le64dec(b.data()); }
    std::uint16_t be16() { auto b = bytes(2); return b.empty() ? 0 : archive_be16dec(b.data()); }
    std::uint32_t be32() { auto b = bytes(4); return b.empty() ? 0 : archive_be32dec(b.data()); }
    std::uint64_t be64() { auto b = bytes(8); return b.empty() ? 0 : archive_be64dec(b.data()); }
    // A fixed-width text field, cut at its first NUL.
    std::string_view text(std::size_t n)
    {
        auto b = bytes(n);
        std::string_view s(reinterpret_cast<const char*>(b.data()), b.size());
        return s.substr(0, s.find('\0'));
    }
    std::size_t remaining() const { return rest_.size(); }
    bool ok() const { return !failed_; }

private:
    std::span<const unsigned char> rest_;
    bool failed_ = false;
};

} // namespace orvane

#endif
