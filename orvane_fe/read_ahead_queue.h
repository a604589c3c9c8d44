// The queue of entries that a command holds back while their files are read
// ahead: the oldest are written first, so they are the ones read first.
#ifndef ORVANE_FE_READ_AHEAD_QUEUE_H
#define ORVANE_FE_READ_AHEAD_QUEUE_H

#include <cstddef>
#include <cstdint>

#include "read_ahead.h"

// Gives the oldest entries of `pending` that wait for a reader (`read_ahead`
// set) a job of `readers`, so that at most `jobs_max` are read at a time.
// Each entry has the descriptor `fd` and the `job` reading it; `size_of`
// gives the size its file is read as.
template <class Pending, class SizeOf>
void tolv_start_read_jobs(tolv_read_ahead* readers, Pending& pending, std::size_t jobs_max, SizeOf size_of)
{
    std::size_t active = 0;
    for (auto& p : pending) {
        if (active == jobs_max)
            break;
        if (!p.read_ahead)
            continue;
        if (!p.job)
            p.job = readers->start(p.fd, static_cast<std::int64_t>(size_of(p)));
        ++active;
    }
}

#endif
