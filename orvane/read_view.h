// The bytes waiting at the read position of a read handle or of one stage
// of its filter chain, as a bounded view: readers index the view, never a
// pointer past what the pipeline handed out.
#ifndef ORVANE_READ_VIEW_H
#define ORVANE_READ_VIEW_H

#include <cstddef>
#include <span>

#include "archive_private.h"

namespace orvane {

using ahead_bytes = std::span<const unsigned char>;

// The view of what a read-ahead returned.
inline ahead_bytes ahead_view(const void* p, ssize_t n, ssize_t* avail)
{
    if (avail != nullptr)
        *avail = n;
    if (p == nullptr)
        return {};
    return {static_cast<const unsigned char*>(p), n > 0 ? static_cast<std::size_t>(n) : 0};
}

// Every byte ready, at least `min` of them; a view without data (null
// data(), and so empty) when fewer than `min` are there. For `min` of 1 or
// more a view with data is never empty, so empty() tells the two apart;
// a request for 0 bytes may succeed with an empty view. `avail`, when
// given, says why a request failed: the bytes left before the end (0 at
// the very end) or ARCHIVE_FATAL after an error. The view stays valid
// until the next read-ahead or consume on the same stage.
inline ahead_bytes read_ahead(archive_read_filter* f, std::size_t min, ssize_t* avail = nullptr)
{
    ssize_t n = 0;
    const void* p = __archive_read_filter_ahead(f, min, &n);
    return ahead_view(p, n, avail);
}

inline ahead_bytes read_ahead(archive_read* a, std::size_t min, ssize_t* avail = nullptr)
{
    ssize_t n = 0;
    const void* p = __archive_read_ahead(a, min, &n);
    return ahead_view(p, n, avail);
}

// read_ahead() of bytes the format requires: when the input ends before
// `min` bytes, `message` goes into the handle with `error_number`; after a
// read error the handle already tells what failed. Either way the view has
// no data (a test of data() holds for a `min` of 0 too).
inline ahead_bytes read_ahead_required(archive_read* a, std::size_t min, int error_number, const char* message)
{
    ssize_t avail = 0;
    const ahead_bytes p = read_ahead(a, min, &avail);
    if (p.data() == nullptr && avail >= 0)
        archive_set_error(a, error_number, "%s", message);
    return p;
}

} // namespace orvane

#endif
