// Skippable frames, shared by the zstd and lz4 stream formats: a magic
// number 0x184D2A50-0x184D2A5F, a 32-bit little-endian length, then that
// many bytes that the decoder passes over.
#ifndef ORVANE_SKIPPABLE_FRAME_H
#define ORVANE_SKIPPABLE_FRAME_H

#include "archive_private.h"

#include <cstddef>
#include <cstdint>

namespace orvane {

constexpr std::size_t skippable_frame_header = 8;

inline bool is_skippable_frame(const unsigned char* p)
{
    return (archive_le32dec(p) & 0xFFFFFFF0u) == 0x184D2A50u;
}

// Where the first frame that is not skippable starts in the upstream data.
struct skippable_walk {
    std::size_t offset = 0;  // bytes of skippable frames before it
    bool beyond = false;     // the frames run on past what a bid may read
};

// Bids look past skippable frames only this far, so that a huge one
// cannot make a bid buffer the input.
constexpr std::size_t skippable_bid_limit = std::size_t{1} << 20;

// Peeks past the skippable frames at the start of `filter`, consuming nothing.
inline skippable_walk walk_skippable_frames(archive_read_filter* filter)
{
    skippable_walk w;
    for (;;) {
        ssize_t avail = 0;
        auto p = static_cast<const unsigned char*>(
            __archive_read_filter_ahead(filter, w.offset + skippable_frame_header, &avail));
        if (p == nullptr || !is_skippable_frame(p + w.offset))
            return w;
        const std::uint64_t next = w.offset + skippable_frame_header + std::uint64_t{archive_le32dec(p + w.offset + 4)};
        if (next > skippable_bid_limit) {
            w.beyond = true;
            return w;
        }
        w.offset = static_cast<std::size_t>(next);
    }
}

// Passes over one skippable frame at the start of `upstream`. false when
// the input ends inside it (or fails).
inline bool skip_skippable_frame(archive_read_filter* upstream)
{
    ssize_t avail = 0;
    auto p = static_cast<const unsigned char*>(
        __archive_read_filter_ahead(upstream, skippable_frame_header, &avail));
    if (p == nullptr)
        return false;
    const std::int64_t length = static_cast<std::int64_t>(skippable_frame_header) + archive_le32dec(p + 4);
    return __archive_read_filter_skip(upstream, length) == length;
}

// True when the `n` bytes at `p` are all zero: the padding that blocked
// writers leave after the last frame.
inline bool all_zero(const unsigned char* p, std::size_t n)
{
    for (std::size_t i = 0; i < n; i++)
        if (p[i] != 0)
            return false;
    return true;
}

} // namespace orvane

#endif
