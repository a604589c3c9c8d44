// What the pax writer shares with the ustar writer: the header formatter
// and the prefix/name split.
#ifndef ORVANE_WRITE_FORMAT_USTAR_H
#define ORVANE_WRITE_FORMAT_USTAR_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "archive_private.h"
#include "tar_header.h"

// Fills `buff` with the 512-byte header of the entry. `tflag` is the type
// flag to store, or -1 to derive it; `strict` refuses numbers that need more
// than the classic octal digits. ARCHIVE_OK or ARCHIVE_FAILED.
int __archive_write_format_header_ustar(archive_write*, orvane::tar_block& buff, archive_entry*, int tflag, int strict);

namespace orvane {

// The index of the '/' at which a path longer than 100 bytes is split into
// prefix and name; npos for a path that fits the name field as it is;
// nothing when the path cannot be stored in a ustar header.
std::optional<std::size_t> ustar_split(std::string_view path);

// Appends a '/' to a directory name that lacks one, as tar readers expect
// of a directory. False when out of memory.
bool tar_directory_slash(archive_entry*);

// The finish operation of the tar writers: the two zero blocks that end
// the archive.
int write_tar_trailer(archive_write*);

} // namespace orvane

#endif
