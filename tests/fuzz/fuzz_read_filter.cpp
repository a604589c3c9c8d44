// Fuzz target for one read filter on its own: the decoded stream is taken
// straight from the read-ahead service, with no format in the way. The
// filter is chosen at build time by FUZZ_FILTER_SUPPORT.
#include "archive.h"
#include "archive_private.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#ifndef FUZZ_FILTER_SUPPORT
#error "FUZZ_FILTER_SUPPORT must name an archive_read_support_compression_* function"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    archive* a = archive_read_new();
    if (a == nullptr)
        return 0;
    FUZZ_FILTER_SUPPORT(a);
    archive_read_support_format_empty(a);
    std::vector<unsigned char> input(data, data + size);
    // The first input byte shapes the read-ahead requests, so both the
    // direct views and the copy buffer that joins blocks get exercised.
    const std::size_t step = size > 0 ? 1 + (data[0] % 64) * 97 : 1;
    if (archive_read_open_memory(a, input.data(), input.size()) == ARCHIVE_OK) {
        auto* ar = static_cast<archive_read*>(a);
        std::int64_t total = 0;
        std::size_t want = 1;
        for (int rounds = 0; rounds < 100000; ++rounds) {
            ssize_t avail = 0;
            const void* p = __archive_read_ahead(ar, want, &avail);
            if (avail < 0)
                break;
            if (p == nullptr) {
                if (avail == 0)
                    break;
                // Fewer bytes than asked for remain: take what is there.
                want = 1;
                continue;
            }
            // Touch the first and the last byte handed out.
            volatile unsigned char sink = static_cast<const unsigned char*>(p)[0];
            sink = static_cast<const unsigned char*>(p)[avail - 1];
            (void)sink;
            const std::int64_t take = std::min<std::int64_t>(avail, static_cast<std::int64_t>(want));
            __archive_read_consume(ar, take);
            total += take;
            if (total > (std::int64_t{256} << 20))
                break;
            want = want >= 8192 ? 1 : want + step;
        }
    }
    archive_read_finish(a);
    return 0;
}
