// Standard output targets of the write handle: a descriptor, a named file
// (or standard output), and a caller's memory buffer.
#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "archive_error.h"
#include "archive_private.h"
#include "retry.h"

namespace {

// Blocks bound for a regular file or a pipe are gathered into larger writes;
// a tape or other device keeps one write per block, since its records must
// keep the block size.
constexpr std::size_t gather_limit = 128 * 1024;

// A thread of the target's own that writes gathered buffers in the order
// they were handed over, so that the caller goes on producing the next one.
// The ring is bounded: a caller that runs ahead waits for a free buffer.
// The buffer at `head_` is the thread's while it writes it (without the
// lock); the caller touches only free ones, under the lock.
//
// A failed write is reported when the buffer `slots` places after it is
// handed over (by then the failed one is certainly done), or by the
// close: the call that reports it depends on the bytes alone, not on how
// fast the thread ran.
class write_ring {
public:
    // Starts the thread on `fd`. Throws std::system_error when no thread
    // can be had and std::bad_alloc when the buffers cannot.
    explicit write_ring(int fd);
    ~write_ring() { drain(); }
    write_ring(const write_ring&) = delete;
    write_ring& operator=(const write_ring&) = delete;

    // Queues the bytes of `buf`, which gets an empty buffer of the same
    // capacity in exchange. False (errno set) when a write failed.
    bool hand_over(std::vector<unsigned char>& buf);
    // Waits until every queued buffer is written and ends the thread.
    // False (errno set) when a write failed.
    bool drain();

private:
    static constexpr std::size_t slots = 8;
    static constexpr std::uint64_t none_failed = UINT64_MAX;
    void work();

    int fd_;
    std::mutex lock_;
    std::condition_variable queued_;  // a buffer was queued, or the end asked for
    std::condition_variable freed_;   // a buffer was written (or dropped)
    std::array<std::vector<unsigned char>, slots> ring_;
    std::size_t head_ = 0;             // oldest queued buffer
    std::size_t count_ = 0;            // queued buffers, the one being written included
    std::uint64_t handed_ = 0;         // buffers handed over so far
    std::uint64_t failed_at_ = none_failed;  // number of the buffer whose write failed
    int error_ = 0;                    // and why
    bool stopping_ = false;
    std::thread worker_;
};

write_ring::write_ring(int fd) : fd_(fd)
{
    for (auto& b : ring_)
        b.reserve(gather_limit);
    // Signals stay with the caller's thread, where the program handles
    // them. A write raises SIGPIPE or SIGXFSZ in the thread that made it,
    // so those stay open here and end the process as they would have; so
    // do the faults, which cannot wait.
    sigset_t mask, old;
    sigfillset(&mask);
    for (int sig : {SIGPIPE, SIGXFSZ, SIGSEGV, SIGBUS, SIGFPE, SIGILL})
        sigdelset(&mask, sig);
    pthread_sigmask(SIG_BLOCK, &mask, &old);
    try {
        worker_ = std::thread([this] { work(); });
    } catch (...) {
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        throw;
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

void write_ring::work()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        queued_.wait(hold, [this] { return count_ > 0 || stopping_; });
        if (count_ == 0)
            return;
        auto& buf = ring_[head_];
        // After a failure nothing more is written: what follows a gap
        // would only look like an archive.
        if (failed_at_ == none_failed) {
            const std::uint64_t number = handed_ - count_;
            hold.unlock();
            const bool ok = orvane::write_all_fd(fd_, buf.data(), buf.size());
            const int err = errno;
            hold.lock();
            if (!ok) {
                failed_at_ = number;
                error_ = err != 0 ? err : EIO;
            }
        }
        buf.clear();
        head_ = (head_ + 1) % slots;
        --count_;
        freed_.notify_one();
    }
}

bool write_ring::hand_over(std::vector<unsigned char>& buf)
{
    std::unique_lock<std::mutex> hold(lock_);
    // A free slot means every buffer up to `slots` before this one is done.
    freed_.wait(hold, [this] { return count_ < slots; });
    if (failed_at_ != none_failed && failed_at_ + slots <= handed_) {
        buf.clear();
        errno = error_;
        return false;
    }
    ring_[(head_ + count_) % slots].swap(buf);
    ++count_;
    ++handed_;
    queued_.notify_one();
    return true;
}

bool write_ring::drain()
{
    std::unique_lock<std::mutex> hold(lock_);
    if (worker_.joinable()) {
        freed_.wait(hold, [this] { return count_ == 0; });
        stopping_ = true;
        queued_.notify_one();
        hold.unlock();
        worker_.join();
        hold.lock();
    }
    if (failed_at_ != none_failed) {
        errno = error_;
        return false;
    }
    return true;
}

struct gathered_output {
    int fd = -1;
    bool gather = false;
    std::vector<unsigned char> pending;
    std::unique_ptr<write_ring> ring;  // set while a writer thread runs
};

struct fd_target {
    gathered_output out;
};

struct file_target {
    gathered_output out;
    std::string filename;
};

struct memory_target {
    unsigned char* buff;
    std::size_t size;
    std::size_t* used;
    std::size_t local_used;  // stands in when the caller passes no counter
};

} // namespace

// Gathering, and the writer thread when the caller allows one, are only
// for outputs without records: regular files, pipes and sockets.
static void gathered_output_setup(archive* a, gathered_output* out, const struct stat& st)
{
    out->gather = S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    if (!out->gather)
        return;
    try {
        out->pending.reserve(gather_limit);
    } catch (const std::bad_alloc&) {
        out->gather = false;  // one write per block still works
        return;
    }
    if (!static_cast<archive_write*>(a)->write_thread)
        return;
    try {
        out->ring = std::make_unique<write_ring>(out->fd);
    } catch (const std::exception&) {
        // No thread or no memory for its buffers: write on this one.
        out->ring.reset();
    }
}

static bool gathered_output_flush(gathered_output* out)
{
    if (out->ring)
        return out->ring->hand_over(out->pending);
    const bool ok = orvane::write_all_fd(out->fd, out->pending.data(), out->pending.size());
    out->pending.clear();
    return ok;
}

// The caller's bytes go into whole gathered buffers for the writer
// thread; its memory is not the thread's to read later.
static ssize_t write_open_thread_write(archive* a, gathered_output* out, const void* buff, std::size_t length)
{
    const auto* p = static_cast<const unsigned char*>(buff);
    std::size_t rest = length;
    while (rest > 0) {
        const std::size_t take = std::min(rest, gather_limit - out->pending.size());
        out->pending.insert(out->pending.end(), p, p + take);
        p += take;
        rest -= take;
        if (out->pending.size() == gather_limit && !gathered_output_flush(out)) {
            archive_set_error(a, errno, "Write error");
            return -1;
        }
    }
    return static_cast<ssize_t>(length);
}

// Both descriptor-backed targets write the same way. A gathered block
// counts as written; a failure to write it is reported by the next call
// or by the close.
static ssize_t write_open_fd_write(archive* a, gathered_output* out, const void* buff, std::size_t length)
{
    if (out->ring)
        return write_open_thread_write(a, out, buff, length);
    if (out->gather) {
        const auto* p = static_cast<const unsigned char*>(buff);
        if (out->pending.size() + length > gather_limit && !out->pending.empty() &&
            !gathered_output_flush(out)) {
            archive_set_error(a, errno, "Write error");
            return -1;
        }
        if (length >= gather_limit) {
            if (!orvane::write_all_fd(out->fd, p, length)) {
                archive_set_error(a, errno, "Write error");
                return -1;
            }
        } else {
            out->pending.insert(out->pending.end(), p, p + length);
        }
        return static_cast<ssize_t>(length);
    }
    const ssize_t n = orvane::retry_eintr([&] { return write(out->fd, buff, length); });
    if (n <= 0) {
        archive_set_error(a, errno, "Write error");
        return -1;
    }
    return n;
}

// Writes out what is gathered and, with a writer thread, waits for all of
// it and ends the thread; false (with the error set) when a write failed.
static bool gathered_output_finish(archive* a, gathered_output* out)
{
    bool ok = out->pending.empty() || gathered_output_flush(out);
    if (out->ring) {
        ok = out->ring->drain() && ok;
        const int err = errno;
        out->ring.reset();
        errno = err;
    }
    if (ok)
        return true;
    archive_set_error(a, errno, "Write error");
    return false;
}

// ------------------------------------------------------------------ descriptor

static int fd_target_open(archive* a, void* client_data)
{
    auto* mine = static_cast<fd_target*>(client_data);
    struct stat st;
    if (fstat(mine->out.fd, &st) != 0)
        return orvane::fatal(a, errno, "Couldn't stat fd %d", mine->out.fd);
    gathered_output_setup(a, &mine->out, st);
    if (S_ISREG(st.st_mode))
        archive_write_set_skip_file(a, st.st_dev, st.st_ino);
    if (archive_write_get_bytes_in_last_block(a) < 0) {
        // Devices, pipes and standard output get whole blocks; a regular
        // file may end short.
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || mine->out.fd == 1)
            archive_write_set_bytes_in_last_block(a, 0);
        else
            archive_write_set_bytes_in_last_block(a, 1);
    }
    return ARCHIVE_OK;
}

static ssize_t fd_target_write(archive* a, void* client_data, const void* buff, std::size_t length)
{
    return write_open_fd_write(a, &static_cast<fd_target*>(client_data)->out, buff, length);
}

static int fd_target_close(archive* a, void* client_data)
{
    std::unique_ptr<fd_target> mine(static_cast<fd_target*>(client_data));
    // The descriptor stays the caller's.
    return gathered_output_finish(a, &mine->out) ? ARCHIVE_OK : ARCHIVE_FATAL;
}

int archive_write_open_fd(archive* a, int fd)
{
    auto mine = orvane::make_nothrow<fd_target>();
    if (!mine)
        return orvane::fatal(a, ENOMEM, "No memory");
    mine->out.fd = fd;
    // The close callback adopts the record, also when opening fails.
    return archive_write_open(a, mine.release(), fd_target_open, fd_target_write, fd_target_close);
}

// ------------------------------------------------------------------ named file

static int file_target_open(archive* a, void* client_data)
{
    auto* mine = static_cast<file_target*>(client_data);
    mine->out.fd = open(mine->filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (mine->out.fd < 0)
        return orvane::fatal(a, errno, "Failed to open '%s'", mine->filename.c_str());
    struct stat st;
    if (fstat(mine->out.fd, &st) != 0)
        return orvane::fatal(a, errno, "Couldn't stat '%s'", mine->filename.c_str());
    gathered_output_setup(a, &mine->out, st);
    if (archive_write_get_bytes_in_last_block(a) < 0) {
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode))
            archive_write_set_bytes_in_last_block(a, 0);
        else
            archive_write_set_bytes_in_last_block(a, 1);
    }
    if (S_ISREG(st.st_mode))
        archive_write_set_skip_file(a, st.st_dev, st.st_ino);
    return ARCHIVE_OK;
}

static ssize_t file_target_write(archive* a, void* client_data, const void* buff, std::size_t length)
{
    return write_open_fd_write(a, &static_cast<file_target*>(client_data)->out, buff, length);
}

static int file_target_close(archive* a, void* client_data)
{
    std::unique_ptr<file_target> mine(static_cast<file_target*>(client_data));
    if (mine->out.fd < 0)
        return ARCHIVE_OK;
    if (!gathered_output_finish(a, &mine->out)) {
        close(mine->out.fd);
        return ARCHIVE_FATAL;
    }
    if (close(mine->out.fd) != 0) {
        // Delayed write errors (full disk on NFS, say) surface here.
        return orvane::fatal(a, errno, "Write error");
    }
    return ARCHIVE_OK;
}

int archive_write_open_filename(archive* a, const char* filename)
{
    if (filename == nullptr || filename[0] == '\0')
        return archive_write_open_fd(a, 1);
    auto mine = orvane::make_nothrow<file_target>();
    if (!mine)
        return orvane::fatal(a, ENOMEM, "No memory");
    try {
        mine->filename = filename;
    } catch (const std::bad_alloc&) {
        return orvane::fatal(a, ENOMEM, "No memory");
    }
    return archive_write_open(a, mine.release(), file_target_open, file_target_write, file_target_close);
}

int archive_write_open_file(archive* a, const char* filename)
{
    return archive_write_open_filename(a, filename);
}

// ------------------------------------------------------------------ memory

static int memory_target_open(archive* a, void* client_data)
{
    auto* mine = static_cast<memory_target*>(client_data);
    *mine->used = 0;
    // A memory image is not a device: no padding beyond what is written
    // unless the caller asked for it.
    if (archive_write_get_bytes_in_last_block(a) < 0)
        archive_write_set_bytes_in_last_block(a, 1);
    return ARCHIVE_OK;
}

static ssize_t memory_target_write(archive* a, void* client_data, const void* buff, std::size_t length)
{
    auto* mine = static_cast<memory_target*>(client_data);
    if (length > mine->size - *mine->used) {
        archive_set_error(a, ENOMEM, "Buffer exhausted");
        return -1;
    }
    std::memcpy(mine->buff + *mine->used, buff, length);
    *mine->used += length;
    return static_cast<ssize_t>(length);
}

static int memory_target_close(archive*, void* client_data)
{
    std::unique_ptr<memory_target> mine(static_cast<memory_target*>(client_data));
    return ARCHIVE_OK;
}

int archive_write_open_memory(archive* a, void* buff, std::size_t buff_size, std::size_t* used)
{
    auto mine = orvane::make_nothrow<memory_target>();
    if (!mine)
        return orvane::fatal(a, ENOMEM, "No memory");
    mine->buff = static_cast<unsigned char*>(buff);
    mine->size = buff_size;
    mine->used = used ? used : &mine->local_used;
    return archive_write_open(a, mine.release(), memory_target_open, memory_target_write, memory_target_close);
}
