// A read client for the fuzz targets that hands out its input in blocks of
// `chunk` bytes, each a fresh copy, so a reader that keeps a view of an old
// block past the next read is caught by the address sanitizer.
#ifndef ORVANE_FUZZ_CHUNK_CLIENT_H
#define ORVANE_FUZZ_CHUNK_CLIENT_H

#include "archive.h"

#include <algorithm>
#include <cstddef>
#include <vector>

struct fuzz_chunk_client {
    std::vector<unsigned char> data;
    std::size_t pos = 0;
    std::size_t chunk = 1;
    std::vector<unsigned char> block;  // the block handed out last
};

inline ssize_t fuzz_chunk_read(archive*, void* cd, const void** buf)
{
    auto* c = static_cast<fuzz_chunk_client*>(cd);
    const std::size_t n = std::min(c->chunk, c->data.size() - c->pos);
    c->block.assign(c->data.begin() + static_cast<std::ptrdiff_t>(c->pos),
                    c->data.begin() + static_cast<std::ptrdiff_t>(c->pos + n));
    c->block.shrink_to_fit();
    c->pos += n;
    *buf = c->block.data();
    return static_cast<ssize_t>(n);
}

#endif
