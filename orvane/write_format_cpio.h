// What the odc and newc cpio writers share: the trailer.
#ifndef ORVANE_WRITE_FORMAT_CPIO_H
#define ORVANE_WRITE_FORMAT_CPIO_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive_owning.h"
#include "archive_private.h"

namespace orvane {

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
