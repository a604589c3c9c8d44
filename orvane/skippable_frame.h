// Skippable frames, shared by the zstd and lz4 stream formats: a magic
// number 0x184D2A50-0x184D2A5F, a 32-bit little-endian length, then that
// many bytes that the decoder passes over.
#ifndef ORVANE_SKIPPABLE_FRAME_H
#define ORVANE_SKIPPABLE_FRAME_H

#include "archive_private.h"
#include "compress_block.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace orvane {

constexpr std::size_t skippable_frame_header = 8;

inline bool is_skippable_frame(const unsigned char* p)
{
    return (archive_le32dec(p) & 0xFFFFFFF0u) == 0x184D2A50u;
}

// After a read-ahead came up short: how many bytes are left. A short end
// is reported only once, so this asks again for what is surely there.
inline std::size_t tail_length(archive_read_filter* filter)
{
    ssize_t avail = 0;
    return __archive_read_filter_ahead(filter, 1, &avail) != nullptr ? static_cast<std::size_t>(avail) : 0;
}

// Where the first frame that is not skippable starts in the upstream data.
struct skippable_walk {
    std::size_t offset = 0;  // bytes of skippable frames before it
    bool beyond = false;     // the frames run on past what a bid may read
    // The length of the whole input when it ends within offset + 8 bytes.
    // Read-ahead reports a short end only once, so bids must use this.
    std::size_t end = SIZE_MAX;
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
        if (p == nullptr) {
            if (avail >= 0)
                w.end = tail_length(filter);
            return w;
        }
        if (!is_skippable_frame(p + w.offset))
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

// The last block of a zstd or lz4 stream: padding by the last-block rule
// is one skippable frame, not zeros, so the peer decoders accept it. A gap
// too small for the frame's header grows by one more granule (or block),
// so every write but the last is still one whole block.
inline int deliver_last_block_skippable(archive_write* a, const unsigned char* buf, std::size_t used)
{
    if (used == 0)
        return ARCHIVE_OK;
    const std::size_t target = last_block_length(a, used);
    std::size_t gap = target - used;
    if (gap == 0)
        return write_all(a, buf, used);
    const std::size_t granule = a->bytes_in_last_block > 0 ? static_cast<std::size_t>(a->bytes_in_last_block)
                                                            : static_cast<std::size_t>(a->bytes_per_block);
    while (gap < skippable_frame_header)
        gap += granule;
    std::vector<unsigned char> out;
    try {
        out.assign(buf, buf + used);
        out.resize(used + gap, 0);
    } catch (const std::bad_alloc&) {
        archive_set_error(a, ENOMEM, "Can't allocate data for compression buffer");
        return ARCHIVE_FATAL;
    }
    archive_le32enc(out.data() + used, 0x184D2A50u);
    archive_le32enc(out.data() + used + 4, static_cast<std::uint32_t>(gap - skippable_frame_header));
    const std::size_t block = a->bytes_per_block > 0 ? static_cast<std::size_t>(a->bytes_per_block) : out.size();
    for (std::size_t pos = 0; pos < out.size(); pos += block)
        if (write_all(a, out.data() + pos, std::min(block, out.size() - pos)) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
    return ARCHIVE_OK;
}

} // namespace orvane

#endif
