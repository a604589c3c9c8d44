// Starting a bzip2 decoder, the same for the bzip2 read filter and for
// the members of an archive that stores them bzip2-compressed.
#ifndef ORVANE_BZIP2_DECODER_H
#define ORVANE_BZIP2_DECODER_H

#include <bzlib.h>

#include "archive_error.h"
#include "archive_private.h"

namespace orvane {

// Starts decoding on `stream` with the library's allocator, falling back
// to its small-memory decoder when the fast one cannot have its memory.
// ARCHIVE_OK, or ARCHIVE_FATAL with the library's reason set on `a`.
inline int bzip2_decoder_init(archive* a, bz_stream* stream)
{
    stream->bzalloc = nullptr;
    stream->bzfree = nullptr;
    stream->opaque = nullptr;
    int r = BZ2_bzDecompressInit(stream, 0, 0);
    if (r == BZ_MEM_ERROR)
        r = BZ2_bzDecompressInit(stream, 0, 1);
    if (r == BZ_OK)
        return ARCHIVE_OK;
    int err = ARCHIVE_ERRNO_MISC;
    const char* detail = nullptr;
    switch (r) {
    case BZ_PARAM_ERROR: detail = "invalid setup parameter"; break;
    case BZ_MEM_ERROR: err = ENOMEM; detail = "out of memory"; break;
    case BZ_CONFIG_ERROR: detail = "mis-compiled library"; break;
    }
    return fatal(a, err, "Internal error initializing decompressor%s%s", detail == nullptr ? "" : ": ",
                 detail == nullptr ? "" : detail);
}

} // namespace orvane

#endif
