// What the odc and newc cpio writers share: the data step and the trailer.
#ifndef ORVANE_WRITE_FORMAT_CPIO_H
#define ORVANE_WRITE_FORMAT_CPIO_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "archive_owning.h"
#include "archive_private.h"

namespace orvane {

// Writes what of the `s` bytes the header announced and counts it off
// `bytes_left`; more than that would misplace every later header.
inline ssize_t write_cpio_data(archive_write* a, std::int64_t& bytes_left, const void* buff, std::size_t s)
{
    if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(bytes_left))
        s = static_cast<std::size_t>(bytes_left);
    if (s == 0)
        return 0;
    const int ret = a->compressor.write(a, buff, s);
    bytes_left -= static_cast<std::int64_t>(s);
    if (ret < 0)
        return ret;
    return static_cast<ssize_t>(s);
}

// Ends the archive with the "TRAILER!!!" entry, written by the format's own
// header operation.
inline int write_cpio_trailer(archive_write* a, int (*write_header)(archive_write*, archive_entry*))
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
