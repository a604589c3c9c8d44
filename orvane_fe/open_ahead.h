// Opens, examines and reads the files a walk is about to reach, on a few
// worker threads, so that a command archiving many small files does not
// wait for the kernel one file at a time. The walk names each file by a
// directory descriptor it holds and a name in it; the workers do what the
// walk would have done itself (open, fstat, read the whole file, close) and
// the walk takes the results back one by one, in the order it gave the
// names, and examines them as if it had opened the files itself. A result
// it does not want is dropped; one that no worker has started yet is taken
// back undone, and the walk then does that file itself.
#ifndef ORVANE_FE_OPEN_AHEAD_H
#define ORVANE_FE_OPEN_AHEAD_H

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A directory descriptor, closed once nobody holds it any more: the walk
// may leave the directory while workers still open names in it.
class tolv_open_dir {
public:
    explicit tolv_open_dir(int fd) : fd_(fd) {}
    tolv_open_dir(const tolv_open_dir&) = delete;
    tolv_open_dir& operator=(const tolv_open_dir&) = delete;
    ~tolv_open_dir();
    int fd() const { return fd_; }

private:
    int fd_;
};

// What a worker found under one name.
struct tolv_opened {
    tolv_opened() = default;
    tolv_opened(const tolv_opened&) = delete;
    tolv_opened& operator=(const tolv_opened&) = delete;
    ~tolv_opened();

    // Whether `st` holds what the name was found to be (by fstat of the
    // descriptor, or by fstatat of the name when examined first), and
    // whether the name was opened. What failed is left for the caller to
    // do its own way, with its own messages.
    bool examined = false;
    bool opened = false;
    struct stat st {};
    // Still open (owned here until released), or -1 once the file was
    // read whole and closed.
    int fd = -1;
    // The file's bytes when it was read whole: at most its size and one
    // byte more (that byte shows that it grew); `read_error` is the error
    // of a read that failed after `size` good bytes.
    bool read = false;
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    int read_error = 0;

    int release_fd();
};

// Opens `name` (relative to `dir`) with `flags` (O_CLOEXEC is added) and
// checks that it is the object `want` describes: the same device, inode
// and type. Its status goes to `got`. Returns the descriptor, or -1 with
// errno set, or with errno 0 when something else stands there now.
int tolv_open_examined(int dir, const char* name, int flags, const struct stat& want, struct stat* got);

class tolv_open_ahead {
public:
    struct limits {
        // Names given and not yet taken back.
        std::size_t entries = 256;
        // Bytes read and not yet taken back: beyond them, files are left
        // open instead of read.
        std::size_t bytes = 8 * 1024 * 1024;
        // Larger regular files, and ones with holes (fewer blocks than
        // their size), are left open, unread.
        std::size_t whole = 512 * 1024;
        // False: no file is read, every one is left open.
        bool read = true;
        // For openat(2); O_CLOEXEC is added.
        int flags = 0;
        // True: the name is examined first, with these flags for
        // fstatat(2), and opened only when it is a regular file with data.
        bool examine_first = false;
        int stat_flags = 0;
        // False: take() waits for a worker to do a name not yet started,
        // rather than give it back undone.
        bool take_back = true;
    };

    // Lowers `lim.entries` so that the files left open with their
    // descriptors take at most half of what the process may still open
    // beyond a margin; false when too few would be left to be worth it.
    static bool fit_open_files(limits& lim);

    // `threads` workers. Throws std::system_error when none can start.
    tolv_open_ahead(unsigned threads, const limits& lim);
    tolv_open_ahead(const tolv_open_ahead&) = delete;
    tolv_open_ahead& operator=(const tolv_open_ahead&) = delete;
    ~tolv_open_ahead();

    // Whether another name may be given now, and whether few enough are
    // left that more should be: names given in batches wake the workers
    // once a batch, not once a name.
    bool room() const;
    std::size_t given() const { return static_cast<std::size_t>(tail_.load(std::memory_order_relaxed) - front_); }
    std::size_t capacity() const { return limits_.entries; }
    bool low() const { return tail_.load(std::memory_order_relaxed) - front_ <= limits_.entries / 2; }

    // Gives `name` in `dir` to be opened ahead, under `key`: keys increase
    // from one name given to the next, and are never 0. Only when room().
    // The workers start on the names given at the next call of wake().
    void add(std::uint64_t key, std::shared_ptr<const tolv_open_dir> dir, std::string name);
    void wake();

    // The result for `key`: the names given before it are dropped. Null
    // when it was not given, or was not started yet (the caller then does
    // it itself).
    std::unique_ptr<tolv_opened> take(std::uint64_t key);

    // Drops every name given.
    void clear();

private:
    // A slot of the ring goes empty -> queued (the caller gives a name),
    // queued -> running (a worker starts it) or queued -> empty (the caller
    // takes it back undone), running -> done (the worker) or running ->
    // abandoned (the caller drops it; the worker then empties it), and
    // done -> empty (the caller takes or drops the result).
    enum : int { empty, queued, running, done, abandoned };
    // Each on a cache line of its own: workers on neighbouring slots do not
    // slow each other down.
    struct alignas(64) slot {
        std::atomic<int> state{empty};
        std::uint64_t key = 0;
        std::shared_ptr<const tolv_open_dir> dir;
        std::string name;
        std::unique_ptr<tolv_opened> result;
        std::size_t reserved = 0;
    };

    void work();
    void run(slot& s);
    void drop_front();
    void finish(slot& s);

    limits limits_;
    std::vector<slot> ring_;
    // Positions in the ring, counted without wrapping: the caller takes at
    // front_ and gives at tail_; workers start at pick_.
    std::uint64_t front_ = 0;
    alignas(64) std::atomic<std::uint64_t> tail_{0};
    alignas(64) std::atomic<std::uint64_t> pick_{0};
    // Bumped when names are given or the workers must stop; idle workers
    // wait for it to change.
    alignas(64) std::atomic<std::uint32_t> bell_{0};
    std::atomic<unsigned> idle_{0};
    std::atomic<bool> stopping_{false};
    alignas(64) std::atomic<std::size_t> held_{0};
    std::vector<std::thread> workers_;
};

#endif
