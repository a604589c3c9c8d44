// The entries that a command holds back while reader threads read their
// files ahead. They are written oldest first, each as it would have been
// written at once, so the oldest are the ones read first.
#ifndef ORVANE_FE_READ_AHEAD_QUEUE_H
#define ORVANE_FE_READ_AHEAD_QUEUE_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <system_error>
#include <utility>

#include "read_ahead.h"

// Gives the oldest entries of `pending` that wait for a reader (`read_ahead`
// set) a job of `readers`, so that at most `jobs_max` are read at a time.
// Each entry has the descriptor `fd`, the `job` reading it, and
// `read_size()`, the size its file is read as.
template <class Pending>
void tolv_start_read_jobs(tolv_read_ahead* readers, std::deque<Pending>& pending, std::size_t jobs_max)
{
    std::size_t active = 0;
    for (auto& p : pending) {
        if (active == jobs_max)
            break;
        if (!p.read_ahead)
            continue;
        if (!p.job)
            p.job = readers->start(p.fd, p.read_size());
        ++active;
    }
}

template <class Pending>
class tolv_held_entries {
public:
    // At most `held_max` entries are held and `jobs_max` files read at a
    // time, which bounds the memory.
    tolv_held_entries(std::size_t held_max, std::size_t jobs_max) : held_max_(held_max), jobs_max_(jobs_max) {}

    std::unique_ptr<tolv_read_ahead> readers;  // null: nothing is held
    std::deque<Pending> pending;

    // Reader threads for a --threads value, each file holding at most
    // `per_file` bytes read `piece` at a time. None when the value asks for
    // none or they cannot start: the files are then read as written.
    void start_readers(int threads, std::size_t piece, std::size_t per_file)
    {
        if (const unsigned n = tolv_read_ahead::threads_for(threads); n > 1) {
            try {
                readers = std::make_unique<tolv_read_ahead>(n, piece, per_file);
            } catch (const std::system_error&) {
            }
        }
    }

    // Holds `p` after the entries before it; once too many are held, the
    // oldest is written with `write`.
    template <class Write>
    void hold(Pending p, Write write)
    {
        const bool reads = p.read_ahead;
        pending.push_back(std::move(p));
        if (reads)
            start_jobs();
        if (pending.size() > held_max_)
            write_oldest(write);
    }

    // Takes the oldest entry out and writes it with `write`.
    template <class Write>
    void write_oldest(Write write)
    {
        Pending p = std::move(pending.front());
        pending.pop_front();
        const bool was_writing = std::exchange(writing_, true);
        if (p.read_ahead)
            start_jobs();
        write(p);
        writing_ = was_writing;
    }

    // Writes every entry held, unless one is being written: a message said
    // while writing it must not write the later ones before it.
    template <class Write>
    void write_all(Write write)
    {
        if (writing_)
            return;
        while (!pending.empty())
            write_oldest(write);
    }

private:
    void start_jobs() { tolv_start_read_jobs(readers.get(), pending, jobs_max_); }

    std::size_t held_max_;
    std::size_t jobs_max_;
    bool writing_ = false;
};

#endif
