// The compressions that hemlo and ravik choose by option. A letter option
// is its own code; the options without a letter have these codes in both
// commands, whose own codes keep clear of them.
#ifndef ORVANE_FE_COMPRESSION_OPTION_H
#define ORVANE_FE_COMPRESSION_OPTION_H

#include "archive.h"

constexpr int OPTION_LZMA = 9;
constexpr int OPTION_ZSTD = 41;
constexpr int OPTION_LZ4 = 42;

// Makes `a` write with the compression that the option `code` chose (0:
// none): j or y bzip2, J xz, z gzip, Z compress, or a code above. Returns
// the library's status, ARCHIVE_FATAL for a code that is no compression.
int tolv_write_set_compression(archive* a, int code);

// --threads for the compression that `code` chose: `threads` (0: every
// core) when it was given (not -1) and the compressor can use threads; the
// others stay serial. A compressor that refuses is a fatal error.
void tolv_write_set_threads(archive* a, int code, int threads);

#endif
