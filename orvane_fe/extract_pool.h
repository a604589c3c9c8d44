// Restores regular files on a few worker threads while the archive is read
// on. Each worker has a disk writer of its own, made with the same options
// as the caller's; the caller reads an entry's data into a job, and takes
// the jobs back finished in the order it gave them, so that its messages
// come in the order of the archive whatever the number of threads.
//
// The caller decides what may go to a worker: a job must not depend on an
// entry still in the workers' hands (the same name, a link to it, a
// directory it needs that is not made yet), and before anything else is
// restored or said the caller waits for every job (drain).
#ifndef ORVANE_FE_EXTRACT_POOL_H
#define ORVANE_FE_EXTRACT_POOL_H

#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "archive.h"

struct tolv_extract_job {
    struct entry_free {
        void operator()(archive_entry* e) const { archive_entry_free(e); }
    };
    // What to restore: a copy of the entry, and its data blocks as read.
    std::unique_ptr<archive_entry, entry_free> entry;
    struct block {
        std::int64_t offset = 0;
        std::size_t size = 0;
    };
    std::vector<char> data;
    std::vector<block> blocks;
    // Or the data is in the archive's file, `data_size` bytes at
    // `data_offset` of `data_fd`, and the worker reads it there.
    int data_fd = -1;
    std::int64_t data_offset = 0;
    std::int64_t data_size = 0;
    // Not ARCHIVE_OK when reading the data stopped after `blocks`, with the
    // reader's message.
    int read_status = ARCHIVE_OK;
    std::string read_message;
    // The caller's names for the entry: what it prints, and what it
    // compares.
    std::string name;
    std::string key;
    // Jobs of one group (the files of one directory) go to one worker at a
    // time: workers making files in one directory wait for each other.
    std::string group;
    // The caller has already said the entry's name.
    bool announced = false;

    // What restoring it gave, as the read handle's extraction would have
    // said it: the status, and when not ARCHIVE_OK the message.
    int status = ARCHIVE_OK;
    std::string message;
    // Not tried: a job before it stopped the run.
    bool skipped = false;

    // Adds a block of data read at `offset`.
    void add_block(const void* buff, std::size_t size, std::int64_t offset);

private:
    friend class tolv_extract_pool;
    bool done_ = false;
    std::size_t held_ = 0;
};

class tolv_extract_pool {
public:
    using done_function = std::function<void(tolv_extract_job&)>;

    // The worker threads for a `--threads` value: one per core up to 8 when
    // it is not given (-1) or 0, else the number given, up to 64; 1 means
    // none.
    static unsigned threads_for(int requested);

    // `threads` workers whose disk writers have `flags` (ARCHIVE_EXTRACT_*),
    // the standard name lookups, and the skip file `skip_dev`/`skip_ino`.
    // Throws std::system_error when a thread cannot start, std::bad_alloc
    // when a writer cannot be made. The writers are made here, before any
    // worker runs: making one reads the process's umask by setting it.
    tolv_extract_pool(unsigned threads, int flags, dev_t skip_dev, ino_t skip_ino);
    tolv_extract_pool(const tolv_extract_pool&) = delete;
    tolv_extract_pool& operator=(const tolv_extract_pool&) = delete;
    ~tolv_extract_pool();

    // Hands `job` to the workers. The finished jobs at the front go to
    // `done`, oldest first; when too much is held it waits for the oldest.
    void submit(std::unique_ptr<tolv_extract_job> job, const done_function& done);
    // Takes `job`, already restored by the caller, so that it is reported
    // in its place among the others.
    void submit_done(std::unique_ptr<tolv_extract_job> job, const done_function& done);
    // Gives the finished jobs at the front to `done`, without waiting.
    void collect(const done_function& done);
    // Waits for every job and gives each to `done`, oldest first.
    void drain(const done_function& done);
    bool empty() const { return jobs_.empty(); }

    // Makes every worker's writer forget the directories it keeps open, as
    // something else restored may have replaced one. Only after drain().
    void forget_dirs();

    // Drains, stops the workers and closes their writers (which applies
    // what they deferred); the worst status, with its message.
    int close(const done_function& done, std::string& message);

private:
    struct lane {
        std::deque<tolv_extract_job*> queue;
        std::condition_variable queued;
        std::size_t pending = 0;  // queued or being restored
        std::vector<char> buffer;  // the data of a job read from the archive's file
    };
    struct group {
        unsigned lane = 0;
        std::size_t pending = 0;
    };
    void work(archive* disk, lane& mine);
    void restore(archive* disk, tolv_extract_job& job, std::vector<char>& buffer);
    void stop_workers();
    // Gives the finished jobs at the front to `done`, waiting first until
    // no more than `keep` jobs are left unfinished behind them.
    void give_finished(const done_function& done, std::size_t keep);

    struct disk_free {
        void operator()(archive* a) const { archive_write_finish(a); }
    };
    std::vector<std::unique_ptr<archive, disk_free>> disks_;
    std::vector<std::thread> workers_;

    std::mutex lock_;
    std::condition_variable finished_;
    // Every job not yet given back, oldest first.
    std::deque<std::unique_ptr<tolv_extract_job>> jobs_;
    // One per worker, and the groups with jobs in them.
    std::vector<std::unique_ptr<lane>> lanes_;
    std::unordered_map<std::string, group> groups_;
    std::size_t held_bytes_ = 0;
    bool stopping_ = false;
    tolv_extract_job* awaited_ = nullptr;  // the caller waits for it
    // A job failed so that the run stops: the later ones are not tried.
    bool stopped_ = false;
};

#endif
