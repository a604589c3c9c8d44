// Opens, examines and reads the files a walk is about to reach, on a few
// worker threads. The caller and the workers share a ring of slots with no
// lock: a lock taken for every file costs more than the file (measured:
// with 8 workers, waking the waiters of one lock took more time than
// opening and reading 100,000 tiny files).
#include "open_ahead.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <system_error>
#include <utility>

static inline void spin_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

tolv_open_dir::~tolv_open_dir()
{
    if (fd_ >= 0)
        close(fd_);
}

tolv_opened::~tolv_opened()
{
    if (fd >= 0)
        close(fd);
}

int tolv_opened::release_fd() { return std::exchange(fd, -1); }

int tolv_open_examined(int dir, const char* name, int flags, const struct stat& want, struct stat* got)
{
    int fd;
    do
        fd = openat(dir, name, flags | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return -1;
    if (fstat(fd, got) != 0) {
        const int e = errno;
        close(fd);
        errno = e;
        return -1;
    }
    if (got->st_dev != want.st_dev || got->st_ino != want.st_ino ||
        (got->st_mode & S_IFMT) != (want.st_mode & S_IFMT)) {
        close(fd);
        errno = 0;
        return -1;
    }
    return fd;
}

bool tolv_open_ahead::fit_open_files(limits& lim)
{
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
        const rlim_t spare = files.rlim_cur > 64 ? (files.rlim_cur - 64) / 2 : 0;
        lim.entries = std::min<std::size_t>(lim.entries, static_cast<std::size_t>(spare));
    }
    return lim.entries >= 8;
}

tolv_open_ahead::tolv_open_ahead(unsigned threads, const limits& lim)
    : limits_(lim), ring_(std::max<std::size_t>(lim.entries, 1))
{
    limits_.entries = ring_.size();
    workers_.reserve(threads);
    try {
        for (unsigned i = 0; i < threads; ++i)
            workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
        // Fewer workers than asked still work; none is an error.
        if (workers_.empty())
            throw;
    }
}

tolv_open_ahead::~tolv_open_ahead()
{
    stopping_.store(true);
    bell_.fetch_add(1);
    bell_.notify_all();
    for (auto& w : workers_)
        w.join();
    // What the workers left is closed with the slots.
}

bool tolv_open_ahead::room() const
{
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    if (tail - front_ >= limits_.entries)
        return false;
    // A slot a worker still empties after it was dropped is not free yet.
    return ring_[tail % ring_.size()].state.load(std::memory_order_acquire) == empty;
}

void tolv_open_ahead::add(std::uint64_t key, std::shared_ptr<const tolv_open_dir> dir, std::string name)
{
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    slot& s = ring_[tail % ring_.size()];
    s.key = key;
    s.dir = std::move(dir);
    s.name = std::move(name);
    s.result.reset();
    s.reserved = 0;
    s.state.store(queued, std::memory_order_release);
    tail_.store(tail + 1, std::memory_order_release);
}

void tolv_open_ahead::wake()
{
    // Against a worker that counts itself idle and then looks for names:
    // one of the two sees the other.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const unsigned idle = idle_.load();
    const std::uint64_t pick = pick_.load(), tail = tail_.load();
    if (idle == 0 || pick >= tail)
        return;
    // A worker for every few names: waking them all for a few names costs
    // more than it saves.
    const std::uint64_t wanted = (tail - pick + 7) / 8;
    bell_.fetch_add(1);
    if (wanted >= idle) {
        bell_.notify_all();
    } else {
        for (std::uint64_t i = 0; i < wanted; ++i)
            bell_.notify_one();
    }
}

// Gives a slot back for reuse.
void tolv_open_ahead::finish(slot& s)
{
    s.dir.reset();
    s.result.reset();
    held_.fetch_sub(s.reserved);
    s.reserved = 0;
    s.state.store(empty, std::memory_order_release);
}

// Drops the oldest name given: undone, it is just taken back; running, its
// worker empties the slot when it ends.
void tolv_open_ahead::drop_front()
{
    slot& s = ring_[front_ % ring_.size()];
    ++front_;
    int state = queued;
    if (s.state.compare_exchange_strong(state, empty, std::memory_order_acq_rel)) {
        s.dir.reset();
        return;
    }
    if (state == running && s.state.compare_exchange_strong(state, abandoned, std::memory_order_acq_rel))
        return;
    // Done meanwhile.
    finish(s);
}

std::unique_ptr<tolv_opened> tolv_open_ahead::take(std::uint64_t key)
{
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    while (front_ < tail && ring_[front_ % ring_.size()].key < key)
        drop_front();
    if (front_ == tail)
        return nullptr;
    slot& s = ring_[front_ % ring_.size()];
    if (s.key != key)
        return nullptr;  // not given
    int state = queued;
    if (!limits_.take_back) {
        state = s.state.load(std::memory_order_acquire);
    } else if (s.state.compare_exchange_strong(state, empty, std::memory_order_acq_rel)) {
        // Waiting for a worker would be slower than doing it.
        ++front_;
        s.dir.reset();
        return nullptr;
    }
    // A file takes microseconds; waking a thread that went to sleep can
    // take far longer (a virtual processor left idle), so the wait spins
    // a while first.
    for (int spins = 0; state != done && spins < 1 << 16; ++spins) {
        spin_pause();
        state = s.state.load(std::memory_order_acquire);
    }
    while (state != done) {
        s.state.wait(state, std::memory_order_acquire);
        state = s.state.load(std::memory_order_acquire);
    }
    ++front_;
    std::unique_ptr<tolv_opened> got = std::move(s.result);
    finish(s);
    return got;
}

void tolv_open_ahead::clear()
{
    const std::uint64_t tail = tail_.load(std::memory_order_relaxed);
    while (front_ < tail)
        drop_front();
}

void tolv_open_ahead::work()
{
    for (;;) {
        const std::uint32_t bell = bell_.load(std::memory_order_acquire);
        if (stopping_.load(std::memory_order_acquire))
            return;
        std::uint64_t pick = pick_.load(std::memory_order_acquire);
        // The next names often come soon (the walk's next directory): a
        // short spin spares the wake-up.
        for (int spins = 0; pick >= tail_.load(std::memory_order_acquire) && spins < 1 << 9; ++spins) {
            spin_pause();
            pick = pick_.load(std::memory_order_acquire);
        }
        if (pick >= tail_.load(std::memory_order_acquire)) {
            idle_.fetch_add(1);
            // A name given, or the stop, between the looks above and here
            // has rung the bell already.
            if (pick_.load() >= tail_.load() && !stopping_.load())
                bell_.wait(bell, std::memory_order_acquire);
            idle_.fetch_sub(1);
            continue;
        }
        if (!pick_.compare_exchange_weak(pick, pick + 1, std::memory_order_acq_rel))
            continue;
        slot& s = ring_[pick % ring_.size()];
        int state = queued;
        // Taken back undone meanwhile (and maybe given again: then it is
        // this slot's new name that is started, and the later pick of it
        // finds it started).
        if (!s.state.compare_exchange_strong(state, running, std::memory_order_acq_rel))
            continue;
        run(s);
        state = running;
        if (s.state.compare_exchange_strong(state, done, std::memory_order_acq_rel))
            s.state.notify_one();
        else
            finish(s);  // dropped while it ran
    }
}

// What the walk would do: open (without waiting and without following a
// final link, as the flags say) and examine the descriptor, or examine
// the name and open a regular file; then read a regular file to one byte
// past its size (a short read shows its end, a full one that it grew).
void tolv_open_ahead::run(slot& s)
{
    std::unique_ptr<tolv_opened> r;
    try {
        r = std::make_unique<tolv_opened>();
    } catch (const std::bad_alloc&) {
        return;  // no result: the walk does it itself
    }
    if (limits_.examine_first) {
        if (fstatat(s.dir->fd(), s.name.c_str(), &r->st, limits_.stat_flags) != 0) {
            s.result = std::move(r);
            return;
        }
        r->examined = true;
        // Only data is read through a descriptor. The name may lead
        // elsewhere by now: unless it is the object examined, the walk
        // opens it again itself, and says so.
        struct stat opened;
        if (!S_ISREG(r->st.st_mode) || r->st.st_size <= 0 ||
            (r->fd = tolv_open_examined(s.dir->fd(), s.name.c_str(), limits_.flags, r->st, &opened)) < 0) {
            r->fd = -1;
            s.result = std::move(r);
            return;
        }
    } else {
        do
            r->fd = openat(s.dir->fd(), s.name.c_str(), limits_.flags | O_CLOEXEC);
        while (r->fd < 0 && errno == EINTR);
        if (r->fd < 0) {
            s.result = std::move(r);
            return;
        }
        if (fstat(r->fd, &r->st) != 0) {
            close(r->release_fd());
            s.result = std::move(r);
            return;
        }
        r->examined = true;
    }
    const int fd = r->fd;
    r->opened = true;
    const struct stat& st = r->st;
    const bool whole = limits_.read && S_ISREG(st.st_mode) && st.st_size > 0 &&
        static_cast<std::uint64_t>(st.st_size) < limits_.whole &&
        static_cast<std::int64_t>(st.st_blocks) * 512 >= st.st_size;
    const std::size_t want = whole ? static_cast<std::size_t>(st.st_size) + 1 : 0;
    if (whole && held_.fetch_add(want) + want <= limits_.bytes) {
        s.reserved = want;
        try {
            r->data = std::make_unique_for_overwrite<char[]>(want);
        } catch (const std::bad_alloc&) {
            // Left open: the walk reads it its own way.
        }
    } else if (whole) {
        held_.fetch_sub(want);
    }
    if (r->data) {
        std::size_t got = 0;
        while (got < want) {
            const ssize_t n = ::read(fd, r->data.get() + got, want - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                r->read_error = errno;
                break;
            }
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
            // Short of the byte past the size: that was the end.
            if (got < want && got >= want - 1)
                break;
        }
        r->size = got;
        r->read = true;
        close(r->release_fd());
    }
    s.result = std::move(r);
}
