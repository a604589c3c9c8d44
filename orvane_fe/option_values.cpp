// Option arguments that hemlo and ravik read the same way.
#include "option_values.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "err.h"

int tolv_atoi(const char* text)
{
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 10);
    // strtoll clamps even longer numbers to the long long range, so 99999999999999999999 ends here
    // too.
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

int tolv_threads_argument(const char* text)
{
    char* end = nullptr;
    // strtol leaves errno alone on success, so an old error would make the test below refuse a
    // good count.
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || errno != 0 || n < 0 || n > 1024)
        tolv_errc(1, 0, "Argument to --threads must be a number of threads from 0 (every core) to 1024");
    return static_cast<int>(n);
}
