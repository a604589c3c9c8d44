// Fuzz target: arbitrary bytes through every read filter and format, the
// way the commands read an archive, entry by entry with all the data.
#include "archive.h"
#include "fuzz_entry_walk.h"

#include <cstddef>
#include <cstdint>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    archive* a = archive_read_new();
    if (a == nullptr)
        return 0;
    archive_read_support_compression_all(a);
    archive_read_support_format_all(a);
    // The input is copied so that a reader writing through the view, or
    // reading past it, shows up against an allocation of exactly this size.
    std::vector<unsigned char> input(data, data + size);
    if (archive_read_open_memory(a, input.data(), input.size()) == ARCHIVE_OK) {
        std::vector<char> scratch(4096);
        for (int entries = 0; entries < 1000; ++entries) {
            archive_entry* entry = nullptr;
            int r = archive_read_next_header(a, &entry);
            if (r == ARCHIVE_EOF || r == ARCHIVE_FATAL)
                break;
            if (r == ARCHIVE_RETRY || r == ARCHIVE_FAILED)
                continue;
            fuzz_walk_entry(entry);
            // Sparse holes are produced as zeros, so a hostile size could
            // keep this loop busy for ever; cap the bytes per entry.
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
