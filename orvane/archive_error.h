// How the library reports failures inside: one call that sets the handle's
// error and gives the status to return, and one guard at each public entry
// that turns anything thrown below it into a status and a fatal handle.
#ifndef ORVANE_ARCHIVE_ERROR_H
#define ORVANE_ARCHIVE_ERROR_H

#include <cerrno>
#include <new>

#include "archive_private.h"

namespace orvane {

// Set the error of `a` and give the status, so a failure reads
//     return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated tar archive");
// The status says how bad it is; nothing else about the handle changes.
[[nodiscard]] int fatal(archive* a, int error_number, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
[[nodiscard]] int failed(archive* a, int error_number, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
[[nodiscard]] int warn(archive* a, int error_number, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));

// Runs the body of a public call. What the body throws (std::bad_alloc
// from a container, anything from a client callback) stops there: the
// handle gets "Out of memory" (ENOMEM) or "Internal error", enters the
// fatal state, so no later call works on half-updated data, and the call
// returns ARCHIVE_FATAL. With a null handle (one the body may have freed)
// only the status is returned.
template <class Body>
auto guard_call(archive* a, Body&& body) noexcept -> decltype(body())
{
    try {
        return body();
    } catch (const std::bad_alloc&) {
        if (a != nullptr)
            archive_set_error(a, ENOMEM, "Out of memory");
    } catch (...) {
        if (a != nullptr)
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "Internal error");
    }
    if (a != nullptr)
        a->state = ARCHIVE_STATE_FATAL;
    return ARCHIVE_FATAL;
}

} // namespace orvane

#endif
