// Reads regular files ahead of their use on a few worker threads, so a
// command that writes them into an archive one after the other waits less
// for the disk. The caller opens and checks every file; the workers only
// read from the descriptor they are given, and the caller takes the data
// back in the order it asks for it, so what it writes does not depend on
// the number of threads.
#ifndef ORVANE_FE_READ_AHEAD_H
#define ORVANE_FE_READ_AHEAD_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class tolv_read_ahead;

// One file being read. Pieces come back in file order; a piece of size 0
// is the end, with `error` set when a read failed (what came before it is
// still good).
class tolv_read_job {
public:
    struct piece {
        const char* data = nullptr;
        std::size_t size = 0;
        int error = 0;
    };
    // Waits for the next piece; it stays valid until the next call.
    piece next();
    // Stops the reading and waits until no worker uses the descriptor any
    // more: after it the caller may close it.
    void cancel();

private:
    friend class tolv_read_ahead;
    enum class phase { queued, running, finished };
    tolv_read_ahead* pool_ = nullptr;
    int fd_ = -1;
    std::int64_t size_ = 0;
    std::int64_t got_ = 0;
    struct buffer {
        std::unique_ptr<char[]> bytes;
        std::size_t size = 0;
    };
    std::deque<buffer> pieces_;
    std::size_t held_ = 0;
    buffer current_;
    // Signalled to the one worker and the one consumer of this file only.
    std::condition_variable changed_;
    int error_ = 0;
    bool cancelled_ = false;
    phase phase_ = phase::queued;
};

class tolv_read_ahead {
public:
    // `threads` workers; each file holds at most `per_file` bytes not yet
    // taken, read `piece` bytes at a time.
    explicit tolv_read_ahead(unsigned threads, std::size_t piece = 256 * 1024, std::size_t per_file = 1024 * 1024);
    tolv_read_ahead(const tolv_read_ahead&) = delete;
    tolv_read_ahead& operator=(const tolv_read_ahead&) = delete;
    ~tolv_read_ahead();

    // Reads `fd` (not owned; it must stay open until the job ends or is
    // cancelled) from its current offset, as a file of `size` bytes: the
    // reading stops at the end of the file, at a read error, or one byte
    // past `size`, which shows that the file grew. Jobs start in the order
    // they are given.
    std::shared_ptr<tolv_read_job> start(int fd, std::int64_t size);

    // The reader threads for a `--threads` value: one per core up to 8
    // when it is not given (-1) or 0, else the number given; 1 means no
    // reader threads at all.
    static unsigned threads_for(int requested);

private:
    friend class tolv_read_job;
    void work();
    std::mutex lock_;
    std::condition_variable queued_;
    std::deque<std::shared_ptr<tolv_read_job>> queue_;
    std::vector<tolv_read_job*> running_;
    // Buffers of `piece_` bytes given back, used again: no fresh memory
    // (and no page faults) for every piece.
    std::vector<std::unique_ptr<char[]>> spare_;
    bool stopping_ = false;
    std::size_t piece_;
    std::size_t per_file_;
    std::vector<std::thread> workers_;
};

#endif
