// Fuzz target: the whole reader fed by a client that returns short blocks
// and may skip, so requests that span blocks go through the copy buffer.
// The first two input bytes choose the block size and whether skipping is
// offered; the rest is the archive.
#include "archive.h"
#include "fuzz_chunk_client.h"
#include "fuzz_entry_walk.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace {

std::int64_t chunk_skip(archive*, void* cd, std::int64_t request)
{
    auto* c = static_cast<fuzz_chunk_client*>(cd);
    // Whole blocks only, as a seeking client would.
    std::int64_t left = static_cast<std::int64_t>(c->data.size() - c->pos);
    std::int64_t n = std::min(request, left);
    n -= n % static_cast<std::int64_t>(c->chunk);
    c->pos += static_cast<std::size_t>(n);
    return n;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 2)
        return 0;
    fuzz_chunk_client client;
    client.chunk = 1 + data[0] * (data[0] > 200 ? 97 : 1);
    const bool can_skip = data[1] & 1;
    client.data.assign(data + 2, data + size);

    archive* a = archive_read_new();
    if (a == nullptr)
        return 0;
    archive_read_support_compression_all(a);
    archive_read_support_format_all(a);
    if (archive_read_open2(a, &client, nullptr, fuzz_chunk_read, can_skip ? chunk_skip : nullptr, nullptr) ==
        ARCHIVE_OK) {
        std::vector<char> scratch(1000);
        for (int entries = 0; entries < 1000; ++entries) {
            archive_entry* entry = nullptr;
            int r = archive_read_next_header(a, &entry);
            if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL)
                break;
            if (r == ARCHIVE_RETRY || r == ARCHIVE_FAILED)
                continue;
            fuzz_walk_entry(entry);
            // Odd entries are left for the next header to skip.
            if (entries % 2 == 1)
                continue;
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
