// Block delivery shared by the library-backed write compressors: full
// blocks to the client, and the padded last block.
#ifndef ORVANE_COMPRESS_BLOCK_H
#define ORVANE_COMPRESS_BLOCK_H

#include "archive_private.h"

#include <algorithm>
#include <cstring>

namespace orvane {

// Hands the full buffer to the client. A short count moves the unwritten
// tail to the front; `*kept` receives its length.
inline int deliver_full_block(archive_write* a, unsigned char* buf, std::size_t size, std::size_t* kept)
{
    ssize_t n = a->client_write(a, a->client_data, buf, size);
    if (n <= 0)
        return ARCHIVE_FATAL;
    a->raw_position += n;
    std::size_t written = static_cast<std::size_t>(n) > size ? size : static_cast<std::size_t>(n);
    std::size_t rest = size - written;
    if (rest > 0)
        std::memmove(buf, buf + written, rest);
    *kept = rest;
    return ARCHIVE_OK;
}

// Length of the last block holding `used` bytes: a whole block unless the
// caller asked for a smaller granule, never more than one block.
inline std::size_t last_block_length(const archive_write* a, std::size_t used)
{
    const std::size_t block = a->bytes_per_block > 0 ? static_cast<std::size_t>(a->bytes_per_block) : used;
    std::size_t target;
    if (a->bytes_in_last_block <= 0) {
        target = block;
    } else {
        const std::size_t g = static_cast<std::size_t>(a->bytes_in_last_block);
        target = (used + g - 1) / g * g;
    }
    return std::max(used, std::min(target, block));
}

// Pads the final `used` bytes of `buf` (of capacity bytes_per_block) and
// hands them to the client. Nothing is written when nothing is buffered.
inline int deliver_last_block(archive_write* a, unsigned char* buf, std::size_t capacity, std::size_t used)
{
    if (used == 0)
        return ARCHIVE_OK;
    std::size_t target = std::min(last_block_length(a, used), capacity);
    if (target > used)
        std::memset(buf + used, 0, target - used);
    ssize_t n = a->client_write(a, a->client_data, buf, target);
    if (n <= 0)
        return ARCHIVE_FATAL;
    a->raw_position += n;
    return ARCHIVE_OK;
}

// Bytes of zeros still needed to bring `total` to a whole number of blocks.
inline std::size_t padding_needed(const archive_write* a, std::uint64_t total)
{
    if (!a->pad_before_compress || a->bytes_per_block <= 0)
        return 0;
    const std::uint64_t block = static_cast<std::uint64_t>(a->bytes_per_block);
    const std::uint64_t r = total % block;
    return r == 0 ? 0 : static_cast<std::size_t>(block - r);
}

} // namespace orvane

#endif
