// Retrying system calls that a signal interrupted. A handler installed
// without SA_RESTART (hemlo's SIGINFO report, a program filter's SIGCHLD)
// makes read, write, poll and waitpid fail with EINTR; that is no error.
#ifndef ORVANE_RETRY_H
#define ORVANE_RETRY_H

#include <cerrno>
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

} // namespace orvane

#endif
