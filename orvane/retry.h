// Retrying system calls that a signal interrupted, and writing a whole
// buffer to a descriptor. A handler installed without SA_RESTART makes
// read, write, poll and waitpid fail with EINTR; that is no error.
#ifndef ORVANE_RETRY_H
#define ORVANE_RETRY_H

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <utility>

namespace orvane {

// Calls `call` until it returns something other than a negative value
// with errno EINTR, and returns that.
template <class Call>
auto retry_eintr(Call&& call) -> decltype(call())
{
    for (;;) {
        auto r = call();
        if (!(r < 0 && errno == EINTR))
            return r;
    }
}

// Writes all `n` bytes at `p` to `fd`, going on after short and
// interrupted writes. False when a write fails (errno says why) or takes
// nothing (errno EIO).
inline bool write_all_fd(int fd, const void* p, std::size_t n)
{
    const auto* b = static_cast<const unsigned char*>(p);
    while (n > 0) {
        const ssize_t w = retry_eintr([&] { return ::write(fd, b, n); });
        if (w <= 0) {
            if (w == 0)
                errno = EIO;
            return false;
        }
        b += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

} // namespace orvane

#endif
