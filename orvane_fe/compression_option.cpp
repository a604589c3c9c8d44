// The compressions that hemlo and ravik choose by option.
#include "compression_option.h"

#include <string>

#include "err.h"

// Turns an option code into the archive library's matching compressor call, then hands that
// compressor a thread count as option text. Choose the compression first, since the options go to
// the compressor already set on the handle.
int tolv_write_set_compression(archive* a, int code)
{
    switch (code) {
    case 0: return archive_write_set_compression_none(a);
    case 'j':
    case 'y': return archive_write_set_compression_bzip2(a);
    case 'J': return archive_write_set_compression_xz(a);
    case OPTION_LZMA: return archive_write_set_compression_lzma(a);
    case 'z': return archive_write_set_compression_gzip(a);
    case 'Z': return archive_write_set_compression_compress(a);
    case OPTION_ZSTD: return archive_write_set_compression_zstd(a);
    case OPTION_LZ4: return archive_write_set_compression_lz4(a);
    default: return ARCHIVE_FATAL;
    }
}

void tolv_write_set_threads(archive* a, int code, int threads)
{
    // Zero passes and is sent as "threads=0"; code 'j' with 4 threads returns here, leaving the
    // handle untouched.
    if (threads < 0 || (code != 'z' && code != 'J' && code != OPTION_ZSTD))
        return;
    const std::string text = "threads=" + std::to_string(threads);
    // Error number 0 adds no system text to the library's message; the process exits with status
    // 1.
    if (archive_write_set_compressor_options(a, text.c_str()) != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", archive_error_string(a));
}
