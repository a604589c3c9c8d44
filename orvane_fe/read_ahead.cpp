// Reads regular files ahead of their use on a few worker threads.
#include "read_ahead.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

unsigned tolv_read_ahead::threads_for(int requested)
{
    // Not given, or 0: one per core, up to 8; more add little but wake-ups.
    if (requested > 0)
        return static_cast<unsigned>(requested);
    return std::min(std::max(1u, std::thread::hardware_concurrency()), 8u);
}

tolv_read_ahead::tolv_read_ahead(unsigned threads, std::size_t piece, std::size_t per_file)
    : piece_(std::max<std::size_t>(piece, 1)), per_file_(std::max(per_file, piece_))
{
    workers_.reserve(threads);
    for (unsigned i = 0; i < threads; ++i)
        workers_.emplace_back([this] { work(); });
}

tolv_read_ahead::~tolv_read_ahead()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopping_ = true;
        // A worker may wait for room in the file it reads.
        for (tolv_read_job* job : running_)
            job->changed_.notify_all();
    }
    queued_.notify_all();
    for (auto& w : workers_)
        w.join();
}

std::shared_ptr<tolv_read_job> tolv_read_ahead::start(int fd, std::int64_t size)
{
    auto job = std::make_shared<tolv_read_job>();
    job->pool_ = this;
    job->fd_ = fd;
    job->size_ = size;
    {
        std::lock_guard<std::mutex> hold(lock_);
        queue_.push_back(job);
    }
    queued_.notify_one();
    return job;
}

void tolv_read_ahead::work()
{
    std::unique_lock<std::mutex> hold(lock_);
    for (;;) {
        queued_.wait(hold, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_)
            return;
        std::shared_ptr<tolv_read_job> job = std::move(queue_.front());
        queue_.pop_front();
        if (job->cancelled_) {
            job->phase_ = tolv_read_job::phase::finished;
            job->changed_.notify_all();
            continue;
        }
        job->phase_ = tolv_read_job::phase::running;
        running_.push_back(job.get());
        for (;;) {
            // A file holds back no more than its share until it is taken:
            // memory stays bounded however large the file. A full share is
            // read on once half of it was taken, not at every piece taken,
            // which would cost two wake-ups a piece.
            if (job->held_ >= per_file_)
                job->changed_.wait(hold, [&] { return stopping_ || job->cancelled_ || job->held_ <= per_file_ / 2; });
            if (stopping_ || job->cancelled_)
                break;
            // One byte more than what is left: a short read then ends the
            // file, and a full one shows that it grew.
            std::size_t want = piece_;
            if (const std::int64_t left = job->size_ - job->got_; left >= 0 && static_cast<std::uint64_t>(left) < want)
                want = static_cast<std::size_t>(left) + 1;
            tolv_read_job::buffer buffer;
            if (!spare_.empty()) {
                buffer.bytes = std::move(spare_.back());
                spare_.pop_back();
            }
            hold.unlock();
            int error = 0;
            ssize_t n;
            try {
                if (!buffer.bytes)
                    buffer.bytes = std::make_unique_for_overwrite<char[]>(piece_);
                do
                    n = read(job->fd_, buffer.bytes.get(), want);
                while (n < 0 && errno == EINTR);
                if (n < 0)
                    error = errno;
            } catch (const std::bad_alloc&) {
                n = -1;
                error = ENOMEM;
            }
            hold.lock();
            if (n <= 0) {
                if (buffer.bytes)
                    spare_.push_back(std::move(buffer.bytes));
                job->error_ = error;
                break;
            }
            buffer.size = static_cast<std::size_t>(n);
            job->got_ += n;
            job->held_ += buffer.size;
            job->pieces_.push_back(std::move(buffer));
            job->changed_.notify_all();
            if (job->got_ > job->size_ || (static_cast<std::size_t>(n) < want && job->got_ >= job->size_))
                break;
        }
        job->phase_ = tolv_read_job::phase::finished;
        running_.erase(std::find(running_.begin(), running_.end(), job.get()));
        job->changed_.notify_all();
    }
}

tolv_read_job::piece tolv_read_job::next()
{
    std::unique_lock<std::mutex> hold(pool_->lock_);
    changed_.wait(hold, [this] { return !pieces_.empty() || phase_ == phase::finished; });
    piece p;
    if (current_.bytes)
        pool_->spare_.push_back(std::move(current_.bytes));
    if (pieces_.empty()) {
        p.error = error_;
        error_ = 0;
        return p;
    }
    current_ = std::move(pieces_.front());
    pieces_.pop_front();
    held_ -= current_.size;
    changed_.notify_all();
    p.data = current_.bytes.get();
    p.size = current_.size;
    return p;
}

void tolv_read_job::cancel()
{
    std::unique_lock<std::mutex> hold(pool_->lock_);
    cancelled_ = true;
    changed_.notify_all();
    // A job still queued is dropped by the worker that takes it, without
    // touching the descriptor.
    changed_.wait(hold, [this] { return phase_ != phase::running; });
    for (auto& b : pieces_)
        pool_->spare_.push_back(std::move(b.bytes));
    pieces_.clear();
    if (current_.bytes)
        pool_->spare_.push_back(std::move(current_.bytes));
    held_ = 0;
}
