// Fuzz target for one archive format on its own, behind every read filter,
// fed in short blocks so that header reads span blocks. The format is
// chosen at build time by FUZZ_FORMAT_SUPPORT, for example
//   clang++ ... -DFUZZ_FORMAT_SUPPORT=archive_read_support_format_zip
// The first input byte chooses the block size, the second whether skipping
// and seeking are offered and how much data is read per entry; the rest is
// the archive.
#include "archive.h"
#include "fuzz_chunk_client.h"
#include "fuzz_entry_walk.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#ifndef FUZZ_FORMAT_SUPPORT
#error "FUZZ_FORMAT_SUPPORT must name an archive_read_support_format_* function"
#endif

namespace {

std::int64_t format_skip(archive*, void* cd, std::int64_t request)
{
    auto* c = static_cast<fuzz_chunk_client*>(cd);
    const std::int64_t left = static_cast<std::int64_t>(c->data.size() - c->pos);
    const std::int64_t n = std::min(request, left);
    c->pos += static_cast<std::size_t>(n);
    return n;
}

// Offered with the skip callback, so that readers that move about the
// input (zip through its central directory) are fuzzed that way too.
std::int64_t format_seek(archive*, void* cd, std::int64_t offset, int whence)
{
    auto* c = static_cast<fuzz_chunk_client*>(cd);
    const auto size = static_cast<std::int64_t>(c->data.size());
    const std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<std::int64_t>(c->pos) : size;
    if (offset < -base || offset > size - base)
        return ARCHIVE_FATAL;
    c->pos = static_cast<std::size_t>(base + offset);
    return base + offset;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    fuzz_chunk_client client;
    // Mostly short blocks; a few large ones keep the direct-view path busy.
    client.chunk = data[0] < 240 ? 1 + data[0] % 64 : std::size_t{1} << (data[0] - 230);
    const bool can_skip = data[1] & 1;
    const bool read_data = (data[1] & 6) != 0;
    const std::size_t scratch_size = 1 + (data[1] >> 3) * 131;
    client.data.assign(data + 2, data + size);

    archive* a = archive_read_new();
    if (a == nullptr)
        return 0;
    archive_read_support_compression_all(a);
    FUZZ_FORMAT_SUPPORT(a);
    if (can_skip)
        archive_read_set_seek_callback(a, format_seek);
    if (archive_read_open2(a, &client, nullptr, fuzz_chunk_read, can_skip ? format_skip : nullptr, nullptr) ==
        ARCHIVE_OK) {
        std::vector<char> scratch(scratch_size);
        for (int entries = 0; entries < 1000; ++entries) {
            archive_entry* entry = nullptr;
            int r = archive_read_next_header(a, &entry);
            if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL)
                break;
            if (r == ARCHIVE_RETRY || r == ARCHIVE_FAILED)
                continue;
            fuzz_walk_entry(entry);
            if (!read_data)
                continue;
            // Some formats produce data the archive does not hold (holes,
            // inflated streams); cap the bytes per entry.
            std::int64_t total = 0;
            ssize_t n;
            while ((n = archive_read_data(a, scratch.data(), scratch.size())) > 0) {
                total += n;
                if (total > (std::int64_t{64} << 20))
                    break;
            }
            if (n == ARCHIVE_FATAL)
                break;
        }
    }
    archive_read_finish(a);
    return 0;
}
