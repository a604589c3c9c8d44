// The compressions that hemlo and ravik choose by option.
#include "compression_option.h"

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

bool tolv_compression_has_threads(int code)
{
    return code == 'z' || code == 'J' || code == OPTION_ZSTD;
}
