// Skippable frames, shared by the zstd and lz4 stream formats: a magic
// number 0x184D2A50-0x184D2A5F, a 32-bit little-endian length, then that
// many bytes that the decoder passes over.
#ifndef ORVANE_SKIPPABLE_FRAME_H
#define ORVANE_SKIPPABLE_FRAME_H

#include "archive_error.h"
#include "archive_private.h"
#include "compress_block.h"
#include "read_view.h"

#include <cstddef>
#include <cstdint>
#include <initializer_list>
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
    return read_ahead(filter, 1).size();
}

// Where the first frame that is not skippable starts in the upstream data.
struct skippable_walk {
    std::size_t offset = 0;  // bytes of skippable frames before it
    bool beyond = false;     // the frames run on past what a bid may read
    // The length of the whole input when it ends within offset + 8 bytes.
    // Read-ahead reports a short end only once, so bids must use this.
    std::size_t end = SIZE_MAX;

    // Nothing but skippable frames as far as a bid may look.
    bool only_skippable() const { return beyond || (offset > 0 && end == offset); }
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
        const ahead_bytes p = read_ahead(filter, w.offset + skippable_frame_header, &avail);
        if (p.empty()) {
            if (avail >= 0)
                w.end = tail_length(filter);
            return w;
        }
        if (!is_skippable_frame(p.data() + w.offset))
            return w;
        const std::uint64_t next =
            w.offset + skippable_frame_header + std::uint64_t{archive_le32dec(p.data() + w.offset + 4)};
        if (next > skippable_bid_limit) {
            w.beyond = true;
            return w;
        }
        w.offset = static_cast<std::size_t>(next);
    }
}

// The first `n` bytes of the frame that a walk, not beyond the bid limit,
// found; empty when the input holds fewer.
inline ahead_bytes frame_head(archive_read_filter* filter, const skippable_walk& w, std::size_t n)
{
    if (w.end < w.offset + n)
        return {};
    const ahead_bytes p = read_ahead(filter, w.offset + n);
    return p.empty() ? p : p.subspan(w.offset, n);
}

// Passes over one skippable frame at the start of `upstream`. false when
// the input ends inside it (or fails).
inline bool skip_skippable_frame(archive_read_filter* upstream)
{
    const ahead_bytes p = read_ahead(upstream, skippable_frame_header);
    if (p.empty())
        return false;
    const std::int64_t length = static_cast<std::int64_t>(skippable_frame_header) + archive_le32dec(p.data() + 4);
    return __archive_read_filter_skip(upstream, length) == length;
}

// True when the bytes are all zero: the padding that blocked writers leave
// after the last frame.
inline bool all_zero(ahead_bytes b)
{
    for (const unsigned char c : b)
        if (c != 0)
            return false;
    return true;
}

// At a frame boundary of a stream of `format` frames: passes over the
// skippable ones and reads the magic number of the next frame into
// `*magic`. 1 when it is one of `magics`, 0 at the end of the stream, and
// ARCHIVE_FATAL with the error set when the stream fails, ends inside a
// skippable frame or goes on with other data.
inline int next_frame(archive_read_filter* self, const char* format, std::initializer_list<std::uint32_t> magics,
                      std::uint32_t* magic)
{
    for (;;) {
        ssize_t avail = 0;
        const ahead_bytes p = read_ahead(self->upstream, 4, &avail);
        if (p.empty()) {
            if (avail < 0)
                return ARCHIVE_FATAL;
            const ahead_bytes tail = read_ahead(self->upstream, 1);
            if (tail.empty() || all_zero(tail))
                return 0;
            return fatal(self->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Unrecognized data after %s frames", format);
        }
        if (is_skippable_frame(p.data())) {
            if (!skip_skippable_frame(self->upstream))
                return fatal(self->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated %s input", format);
            continue;
        }
        *magic = archive_le32dec(p.data());
        for (const std::uint32_t m : magics)
            if (*magic == m)
                return 1;
        // Blocked writers pad the last block with zeros.
        if (all_zero(p.first(4)))
            return 0;
        return fatal(self->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Unrecognized data after %s frames", format);
    }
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
