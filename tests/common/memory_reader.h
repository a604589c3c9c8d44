// Shared support for tests that feed a reader an archive held in memory.
#ifndef ORVANE_TESTS_MEMORY_READER_H
#define ORVANE_TESTS_MEMORY_READER_H

#include <gtest/gtest.h>

#include <sys/types.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "archive.h"
#include "archive_private.h"

namespace memtest {

// A client that hands out 1, 2, ..., step, 1, 2, ... bytes per call, so that
// no code may rely on full reads; or, when `fixed`, blocks of `step` bytes.
// With `fresh_copy` every block is a new buffer that dies at the next call,
// so a reader that keeps a pointer into an old block is caught by the
// sanitizer. The bytes must outlive the reading.
struct chunked {
    std::string_view bytes;
    std::size_t step;
    std::size_t pos = 0;
    std::size_t next = 1;
    bool fixed = false;
    bool fresh_copy = false;
    std::vector<char> block = {};
};

inline ssize_t chunked_read(archive*, void* cd, const void** buff)
{
    auto* c = static_cast<chunked*>(cd);
    const std::size_t n = std::min(c->fixed ? c->step : c->next, c->bytes.size() - c->pos);
    const char* start = c->bytes.data() + c->pos;
    if (c->fresh_copy) {
        std::vector<char> fresh(start, start + n);
        c->block.swap(fresh);
        start = c->block.data();
    }
    *buff = start;
    c->pos += n;
    c->next = c->next >= c->step ? 1 : c->next + 1;
    return static_cast<ssize_t>(n);
}

// A client of fixed blocks of `step` bytes.
inline chunked fixed_chunks(std::string_view bytes, std::size_t step, bool fresh_copy = false)
{
    chunked c{bytes, step};
    c.fixed = true;
    c.fresh_copy = fresh_copy;
    return c;
}

// A seek callback for `chunked`, for readers that move about the input.
inline std::int64_t chunked_seek(archive*, void* cd, std::int64_t offset, int whence)
{
    auto* c = static_cast<chunked*>(cd);
    const auto size = static_cast<std::int64_t>(c->bytes.size());
    const std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<std::int64_t>(c->pos) : size;
    if (offset < -base || offset > size - base)
        return ARCHIVE_FATAL;
    c->pos = static_cast<std::size_t>(base + offset);
    return base + offset;
}

// Appends the data of the current entry to `data`, checking that each block
// starts where the last one ended and is at most `max_block` long. Returns
// the status that ended the data: ARCHIVE_EOF once all of it came.
inline int read_data(archive* a, std::string& data,
                     std::size_t max_block = std::numeric_limits<std::size_t>::max())
{
    const void* buf;
    std::size_t len;
    std::int64_t off;
    int d;
    while ((d = archive_read_data_block(a, &buf, &len, &off)) == ARCHIVE_OK) {
        EXPECT_EQ(off, static_cast<std::int64_t>(data.size()));
        EXPECT_LE(len, max_block);
        data.append(static_cast<const char*>(buf), len);
    }
    return d;
}

// Takes every byte the newest stage of an opened read handle yields,
// through the read-ahead service, into `out`. Returns what the last
// read-ahead reported: negative when a stage failed, else what was left.
inline ssize_t drain_stages(archive* a, std::string& out)
{
    auto* ar = static_cast<archive_read*>(a);
    for (;;) {
        ssize_t avail = 0;
        const void* p = __archive_read_ahead(ar, 1, &avail);
        if (p == nullptr)
            return avail;
        out.append(static_cast<const char*>(p), static_cast<std::size_t>(avail));
        __archive_read_consume(ar, avail);
    }
}

// Text with enough repetition to compress and enough variety to fill
// dictionaries; the same for the same seed.
inline std::string sample_text(std::size_t n, unsigned seed = 1)
{
    std::mt19937 rng(seed);
    static const char* words[] = {"alpha ", "beta ", "gamma\n", "delta ", "archive ", "0123456789 "};
    std::string s;
    while (s.size() < n) {
        if (rng() % 7 == 0)
            s.push_back(static_cast<char>(rng() & 0xff));
        else
            s += words[rng() % 6];
    }
    s.resize(n);
    return s;
}

// Bytes that do not compress; the same for the same seed.
inline std::string random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = static_cast<char>(rng() & 0xff);
    return s;
}

} // namespace memtest

#endif
