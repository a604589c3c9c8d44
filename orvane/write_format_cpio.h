// What the odc and newc cpio writers share: the trailer.
#ifndef ORVANE_WRITE_FORMAT_CPIO_H
#define ORVANE_WRITE_FORMAT_CPIO_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "archive_owning.h"
#include "archive_private.h"

namespace orvane {

// The data size a header gives the entry: a file's size, 0 for any other
// type (the entry is set so); nothing, with the reason set, when it does
// not fit the format's size field of at most `max`.
inline std::optional<std::int64_t> cpio_entry_size(archive_write* a, archive_entry* entry, std::int64_t max)
{
    if (archive_entry_filetype(entry) != AE_IFREG)
        archive_entry_set_size(entry, 0);
    const std::int64_t size = archive_entry_size(entry);
    // A header that understated the data would misplace every later entry.
    if (size > max) {
        archive_set_error(a, ERANGE, "File size too large for this cpio format");
        return std::nullopt;
    }
    return size;
}

// The finish operation: ends the archive with the "TRAILER!!!" entry,
// written by the format's own header operation.
template <int (*write_header)(archive_write*, archive_entry*)>
int write_cpio_trailer(archive_write* a)
{
    if (a->compressor.write == nullptr)
        return ARCHIVE_OK;
    orvane::entry_ptr trailer(archive_entry_new());
    if (!trailer) {
        archive_set_error(a, ENOMEM, "Can't allocate cpio data");
        return ARCHIVE_FATAL;
    }
    archive_entry_set_nlink(trailer.get(), 1);
    archive_entry_set_pathname(trailer.get(), "TRAILER!!!");
    return write_header(a, trailer.get());
}

} // namespace orvane

#endif
