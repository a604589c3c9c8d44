// Restores regular files on a few worker threads while the archive is read on.
#include "extract_pool.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>

#include <unistd.h>

namespace {

// At most this much data, and this many entries, wait in the workers'
// hands: enough to keep them busy, little enough to stay small.
constexpr std::size_t held_bytes_max = 16 * 1024 * 1024;
// Many jobs, so that the files of several directories are in hand at once.
constexpr std::size_t held_jobs_max = 4096;

// A refusal of one entry must not stop the caller's loop, so it arrives as
// a warning; a fatal status means the disk writer cannot go on and passes.
int soften(int r)
{
    return r < ARCHIVE_WARN && r != ARCHIVE_FATAL ? ARCHIVE_WARN : r;
}

void take_error(tolv_extract_job& job, archive* disk)
{
    const char* s = archive_error_string(disk);
    job.message = s != nullptr ? s : "";
}

// Reads a job's data from the archive's file into `buffer` as one block;
// null, with the job's message set, when the memory or the file fails it.
// Only a file changed since the archive was opened comes up short.
const char* read_from_archive(tolv_extract_job& job, std::vector<char>& buffer)
{
    const auto size = static_cast<std::size_t>(job.data_size);
    if (size == 0)
        return "";  // no block, as the reader gives none
    try {
        if (buffer.size() < size)
            buffer.resize(size);
        job.blocks.assign(1, tolv_extract_job::block{0, size});
    } catch (const std::bad_alloc&) {
        job.message = "No memory";
        return nullptr;
    }
    std::size_t got = 0;
    while (got < size) {
        const ssize_t n = ::pread(job.data_fd, buffer.data() + got, size - got,
                                  static_cast<off_t>(job.data_offset + static_cast<std::int64_t>(got)));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            job.message = std::string("Error reading archive: ") + std::strerror(errno);
            return nullptr;
        }
        if (n == 0) {
            job.message = "Truncated input file (needed " + std::to_string(size) + " bytes, only " +
                          std::to_string(got) + " available)";
            return nullptr;
        }
        got += static_cast<std::size_t>(n);
    }
    return buffer.data();
}

} // namespace

void tolv_extract_job::add_block(const void* buff, std::size_t size, std::int64_t offset)
{
    const auto* bytes = static_cast<const char*>(buff);
    data.insert(data.end(), bytes, bytes + size);
    blocks.push_back(block{offset, size});
}

unsigned tolv_extract_pool::threads_for(int requested)
{
    // More workers than this only wait for each other in the file system.
    if (requested > 0)
        return std::min(static_cast<unsigned>(requested), 64u);
    return std::min(std::max(1u, std::thread::hardware_concurrency()), 8u);
}

tolv_extract_pool::tolv_extract_pool(unsigned threads, int flags, dev_t skip_dev, ino_t skip_ino)
{
    for (unsigned i = 0; i < threads; ++i) {
        std::unique_ptr<archive, disk_free> disk(archive_write_disk_new());
        if (!disk)
            throw std::bad_alloc();
        archive_write_disk_set_standard_lookup(disk.get());
        archive_write_disk_set_options(disk.get(), flags);
        archive_write_disk_set_skip_file(disk.get(), skip_dev, skip_ino);
        disks_.push_back(std::move(disk));
        lanes_.push_back(std::make_unique<lane>());
    }
    try {
        for (std::size_t i = 0; i < disks_.size(); ++i)
            workers_.emplace_back([this, d = disks_[i].get(), l = lanes_[i].get()] { work(d, *l); });
    } catch (...) {
        stop_workers();
        throw;
    }
}

tolv_extract_pool::~tolv_extract_pool()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopped_ = true;
    }
    stop_workers();
}

void tolv_extract_pool::stop_workers()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
    }
    for (auto& l : lanes_)
        l->queued.notify_all();
    for (auto& w : workers_)
        w.join();
    workers_.clear();
}

void tolv_extract_pool::work(archive* disk, lane& mine)
{
    for (;;) {
        tolv_extract_job* job = nullptr;
        bool skip = false;
        bool wake = false;
        {
            std::unique_lock<std::mutex> hold(lock_);
            mine.queued.wait(hold, [&] { return stopping_ || !mine.queue.empty(); });
            if (mine.queue.empty())
                return;
            job = mine.queue.front();
            mine.queue.pop_front();
            skip = stopped_;
        }
        if (skip)
            job->skipped = true;
        else
            restore(disk, *job, mine.buffer);
        {
            std::lock_guard<std::mutex> hold(lock_);
            job->done_ = true;
            if (job->status == ARCHIVE_FATAL)
                stopped_ = true;
            --mine.pending;
            if (auto g = groups_.find(job->group); g != groups_.end() && --g->second.pending == 0)
                groups_.erase(g);
            // Only the caller waits, and only for the job it named.
            wake = awaited_ == job;
        }
        if (wake)
            finished_.notify_one();
    }
}

// What the read handle's extraction does with an entry whose data it has
// read: the header, each block, then the end of the entry, with the same
// statuses and the same message for each outcome.
void tolv_extract_pool::restore(archive* disk, tolv_extract_job& job, std::vector<char>& buffer)
{
    const char* data = job.data.data();
    if (job.data_fd >= 0) {
        data = read_from_archive(job, buffer);
        if (data == nullptr) {
            job.status = ARCHIVE_FATAL;
            return;
        }
    }
    int r = soften(archive_write_header(disk, job.entry.get()));
    if (r != ARCHIVE_OK) {
        take_error(job, disk);
    } else {
        std::size_t at = 0;
        for (const auto& b : job.blocks) {
            r = soften(static_cast<int>(archive_write_data_block(disk, data + at, b.size, b.offset)));
            at += b.size;
            if (r != ARCHIVE_OK) {
                take_error(job, disk);
                break;
            }
        }
        if (r == ARCHIVE_OK && job.read_status != ARCHIVE_OK) {
            r = job.read_status;
            job.message = job.read_message;
        }
    }
    const int r2 = soften(archive_write_finish_entry(disk));
    if (r2 != ARCHIVE_OK && r == ARCHIVE_OK)
        take_error(job, disk);
    job.status = std::min(r, r2);
    // The data is written: give its memory back while the job waits.
    std::vector<char>().swap(job.data);
}

void tolv_extract_pool::give_finished(const done_function& done, std::size_t keep)
{
    for (;;) {
        std::unique_ptr<tolv_extract_job> job;
        {
            std::unique_lock<std::mutex> hold(lock_);
            if (jobs_.empty())
                return;
            if (!jobs_.front()->done_) {
                if (jobs_.size() <= keep)
                    return;
                // Wait for the newest unfinished job of those to give back:
                // a worker takes its jobs in order, so when it is done, so
                // are the ones before it of that worker. One wait per
                // worker at most, not one per job.
                std::size_t i = jobs_.size() - keep;
                while (jobs_[i - 1]->done_)
                    --i;
                awaited_ = jobs_[i - 1].get();
                finished_.wait(hold, [this] { return awaited_->done_; });
                awaited_ = nullptr;
                continue;
            }
            job = std::move(jobs_.front());
            jobs_.pop_front();
            held_bytes_ -= job->held_;
        }
        done(*job);
    }
}

void tolv_extract_pool::collect(const done_function& done) { give_finished(done, SIZE_MAX); }

void tolv_extract_pool::drain(const done_function& done) { give_finished(done, 0); }

void tolv_extract_pool::submit(std::unique_ptr<tolv_extract_job> job, const done_function& done)
{
    job->held_ = job->data.size() + sizeof(tolv_extract_job);
    lane* to = nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // A group in hand stays with its worker; a new one goes to the
        // worker with the least to do.
        auto [g, fresh] = groups_.try_emplace(job->group);
        if (fresh) {
            unsigned best = 0;
            for (unsigned i = 1; i < lanes_.size(); ++i)
                if (lanes_[i]->pending < lanes_[best]->pending)
                    best = i;
            g->second.lane = best;
        }
        ++g->second.pending;
        to = lanes_[g->second.lane].get();
        ++to->pending;
        to->queue.push_back(job.get());
        held_bytes_ += job->held_;
        jobs_.push_back(std::move(job));
    }
    to->queued.notify_one();
    give_finished(done, SIZE_MAX);
    if (jobs_.size() <= held_jobs_max && held_bytes_ <= held_bytes_max)
        return;
    // Too much in hand: give back a quarter at once, so that the waits are
    // few and the workers keep enough to do meanwhile.
    std::size_t keep = held_jobs_max / 4 * 3;
    std::size_t bytes = 0;
    for (std::size_t n = 0; n < jobs_.size() && n < keep; ++n) {
        bytes += jobs_[jobs_.size() - 1 - n]->held_;
        if (bytes > held_bytes_max / 4 * 3)
            keep = n;
    }
    give_finished(done, keep);
}

void tolv_extract_pool::submit_done(std::unique_ptr<tolv_extract_job> job, const done_function& done)
{
    job->held_ = sizeof(tolv_extract_job);
    job->done_ = true;
    {
        std::lock_guard<std::mutex> hold(lock_);
        held_bytes_ += job->held_;
        jobs_.push_back(std::move(job));
    }
    give_finished(done, SIZE_MAX);
}

void tolv_extract_pool::forget_dirs()
{
    for (auto& disk : disks_)
        archive_write_disk_forget_dirs(disk.get());
}

int tolv_extract_pool::close(const done_function& done, std::string& message)
{
    drain(done);
    stop_workers();
    int worst = ARCHIVE_OK;
    for (auto& disk : disks_) {
        const int r = archive_write_close(disk.get());
        if (r < worst) {
            worst = r;
            const char* s = archive_error_string(disk.get());
            message = s != nullptr ? s : "";
        }
    }
    return worst;
}
