// Registration of every format reader and every decoding filter at once.
#include "archive_private.h"

// The order is fixed, and so is the order of the bids on equal terms:
// ar, cpio, empty, iso9660, mtree, tar, xar, zip. Results are ignored.
int archive_read_support_format_all(archive* a)
{
    archive_read_support_format_ar(a);
    archive_read_support_format_cpio(a);
    archive_read_support_format_empty(a);
    archive_read_support_format_iso9660(a);
    archive_read_support_format_mtree(a);
    archive_read_support_format_tar(a);
    archive_read_support_format_xar(a);
    archive_read_support_format_zip(a);
    return ARCHIVE_OK;
}

// The order is fixed: bzip2, compress, gzip, lzma, xz, uu, rpm, zstd, lz4. The
// external-program bidder is not among them. Results are ignored.
int archive_read_support_compression_all(archive* a)
{
    archive_read_support_compression_bzip2(a);
    archive_read_support_compression_compress(a);
    archive_read_support_compression_gzip(a);
    archive_read_support_compression_lzma(a);
    archive_read_support_compression_xz(a);
    archive_read_support_compression_uu(a);
    archive_read_support_compression_rpm(a);
    archive_read_support_compression_zstd(a);
    archive_read_support_compression_lz4(a);
    archive_clear_error(a);
    return ARCHIVE_OK;
}
