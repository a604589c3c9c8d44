// gzip write compressor: one gzip member around the archive stream, raw
// deflate from zlib, output in blocks of bytes_per_block. With threads,
// the stream is cut into fixed blocks deflated on workers and joined in
// order into the same single member.
#include "archive_error.h"
#include "archive_private.h"
#include "compress_block.h"

#include <zlib.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// Fixed, so the output depends on the data and the level alone, never on
// the number of threads.
constexpr std::size_t parallel_block = 128 * 1024;
constexpr std::size_t parallel_dictionary = 32 * 1024;
constexpr int most_gzip_threads = 256;

// One block of the parallel stream.
struct gzip_job {
    std::vector<unsigned char> dictionary;  // the 32 KiB before the block
    std::vector<unsigned char> input;
    std::vector<unsigned char> output;
    bool last = false;
    bool done = false;
    int zret = Z_OK;  // Z_OK, or what zlib refused with
    uLong crc = 0;
    std::size_t length = 0;
};

// Workers that deflate jobs in any order; the writer takes the results in
// the order it queued them.
class gzip_workers {
public:
    gzip_workers(int level, int threads);
    ~gzip_workers();
    gzip_workers(const gzip_workers&) = delete;
    gzip_workers& operator=(const gzip_workers&) = delete;

    bool started() const { return started_; }
    void submit(std::unique_ptr<gzip_job> job);
    std::size_t in_flight();
    // The oldest job once done, or null when none is queued.
    std::unique_ptr<gzip_job> take_oldest();

private:
    void run();
    int level_;
    bool started_ = false;
    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::condition_variable job_done_;
    std::deque<gzip_job*> waiting_;                 // not yet taken by a worker
    std::deque<std::unique_ptr<gzip_job>> order_;  // every queued job, oldest first
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

struct gzip_private {
    z_stream stream;
    std::vector<unsigned char> compressed;
    uLong crc;
    std::uint64_t total_in;
    // The parallel stream: the block being filled, the end of the one before.
    std::unique_ptr<gzip_workers> workers;
    std::vector<unsigned char> pending;
    std::vector<unsigned char> previous_tail;
    std::size_t most_in_flight = 0;
    bool deflating = false;  // the single stream holds zlib's state

    ~gzip_private()
    {
        if (deflating)
            deflateEnd(&stream);
    }
};

gzip_workers::gzip_workers(int level, int threads) : level_(level)
{
    try {
        for (int i = 0; i < threads; i++)
            threads_.emplace_back([this] { run(); });
        started_ = true;
    } catch (const std::exception&) {
        // The threads already started are stopped by the destructor.
    }
}

gzip_workers::~gzip_workers()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    work_ready_.notify_all();
    for (auto& t : threads_)
        t.join();
}

void gzip_workers::submit(std::unique_ptr<gzip_job> job)
{
    {
        std::lock_guard lock(mutex_);
        waiting_.push_back(job.get());
        order_.push_back(std::move(job));
    }
    work_ready_.notify_one();
}

std::size_t gzip_workers::in_flight()
{
    std::lock_guard lock(mutex_);
    return order_.size();
}

std::unique_ptr<gzip_job> gzip_workers::take_oldest()
{
    std::unique_lock lock(mutex_);
    if (order_.empty())
        return nullptr;
    job_done_.wait(lock, [this] { return order_.front()->done; });
    auto job = std::move(order_.front());
    order_.pop_front();
    return job;
}

// Each block is deflated with the 32 KiB before it as dictionary and
// flushed to a byte boundary, so the blocks join into one deflate stream;
// only the last one ends it.
static void gzip_deflate_job(z_stream& z, gzip_job& job)
{
    job.length = job.input.size();
    job.crc = crc32(0L, job.input.data(), static_cast<uInt>(job.input.size()));
    if (deflateReset(&z) != Z_OK) {
        job.zret = Z_STREAM_ERROR;
        return;
    }
    if (!job.dictionary.empty() &&
        deflateSetDictionary(&z, job.dictionary.data(), static_cast<uInt>(job.dictionary.size())) != Z_OK) {
        job.zret = Z_STREAM_ERROR;
        return;
    }
    job.output.resize(deflateBound(&z, static_cast<uLong>(job.input.size())) + 16);
    z.next_in = job.input.data();
    z.avail_in = static_cast<uInt>(job.input.size());
    std::size_t produced = 0;
    for (;;) {
        z.next_out = job.output.data() + produced;
        z.avail_out = static_cast<uInt>(job.output.size() - produced);
        const int ret = deflate(&z, job.last ? Z_FINISH : Z_SYNC_FLUSH);
        produced = job.output.size() - z.avail_out;
        if (ret == Z_STREAM_END || (ret == Z_OK && !job.last && z.avail_out > 0))
            break;
        if (ret != Z_OK && ret != Z_BUF_ERROR) {
            job.zret = ret;
            return;
        }
        job.output.resize(job.output.size() * 2);
    }
    job.output.resize(produced);
    std::vector<unsigned char>().swap(job.input);
    std::vector<unsigned char>().swap(job.dictionary);
}

void gzip_workers::run()
{
    z_stream z{};
    const bool ready = deflateInit2(&z, level_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    for (;;) {
        gzip_job* job;
        {
            std::unique_lock lock(mutex_);
            work_ready_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
            if (waiting_.empty())
                break;
            job = waiting_.front();
            waiting_.pop_front();
        }
        if (!ready) {
            job->zret = Z_MEM_ERROR;
        } else {
            try {
                gzip_deflate_job(z, *job);
            } catch (const std::bad_alloc&) {
                job->zret = Z_MEM_ERROR;
            }
        }
        {
            std::lock_guard lock(mutex_);
            job->done = true;
        }
        job_done_.notify_all();
    }
    if (ready)
        deflateEnd(&z);
}

constexpr orvane::setup_error gzip_setup_errors[] = {
    {Z_STREAM_ERROR, ARCHIVE_ERRNO_MISC, "invalid setup parameter"},
    {Z_MEM_ERROR, ENOMEM, nullptr},
    {Z_VERSION_ERROR, ARCHIVE_ERRNO_MISC, "invalid library version"},
};

} // namespace

// "!timestamp" leaves the time out of the header (it is never given a name).
static int archive_compressor_gzip_options(archive_write* a, const char* key, const char* value)
{
    if (std::strcmp(key, "timestamp") == 0) {
        orvane::config_of<orvane::level_config>(a).no_timestamp = value == nullptr;
        return ARCHIVE_OK;
    }
    return orvane::level_options<0, 9, true>(a, key, value);
}

static int gzip_step(archive_write* a, gzip_private* state, bool finishing)
{
    const int ret = deflate(&state->stream, finishing ? Z_FINISH : Z_NO_FLUSH);
    switch (ret) {
    case Z_OK:
        return ARCHIVE_OK;
    case Z_STREAM_END:
        return ARCHIVE_EOF;
    default:
        return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "GZip compression failed: deflate() call returned status %d", ret);
    }
}

// Appends finished bytes of the parallel stream to the client block,
// handing out each full one.
static int emit(archive_write* a, gzip_private* state, const unsigned char* p, std::size_t n)
{
    while (n > 0) {
        if (orvane::refill_output(a, state->stream, state->compressed) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        const std::size_t k = std::min<std::size_t>(n, state->stream.avail_out);
        std::memcpy(state->stream.next_out, p, k);
        state->stream.next_out += k;
        state->stream.avail_out -= static_cast<uInt>(k);
        p += k;
        n -= k;
    }
    return ARCHIVE_OK;
}

// Writes out the oldest job: waits for it, joins its CRC into the member's.
static int write_oldest_job(archive_write* a, gzip_private* state)
{
    auto job = state->workers->take_oldest();
    if (!job)
        return ARCHIVE_OK;
    if (job->zret != Z_OK) {
        if (job->zret == Z_MEM_ERROR)
            archive_set_error(a, ENOMEM, "GZip compression failed: out of memory");
        else
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "GZip compression failed: deflate() call returned status %d",
                              job->zret);
        return ARCHIVE_FATAL;
    }
    state->crc = crc32_combine(state->crc, job->crc, static_cast<z_off_t>(job->length));
    return emit(a, state, job->output.data(), job->output.size());
}

// Writes out the oldest jobs until no more than `kept` are queued.
static int write_jobs_until(archive_write* a, gzip_private* state, std::size_t kept)
{
    while (state->workers->in_flight() > kept)
        if (write_oldest_job(a, state) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
    return ARCHIVE_OK;
}

// Queues the filled block with the end of the block before as dictionary.
static int submit_pending(archive_write* a, gzip_private* state, bool last)
{
    auto job = std::make_unique<gzip_job>();
    job->last = last;
    job->dictionary = state->previous_tail;
    const std::size_t tail = std::min(parallel_dictionary, state->pending.size());
    state->previous_tail.assign(state->pending.end() - static_cast<std::ptrdiff_t>(tail), state->pending.end());
    job->input.swap(state->pending);
    state->pending.clear();
    state->pending.reserve(parallel_block);
    state->workers->submit(std::move(job));
    return write_jobs_until(a, state, state->most_in_flight - 1);
}

static int compress_parallel(archive_write* a, gzip_private* state, const unsigned char* p, std::size_t length)
{
    state->total_in += length;
    try {
        while (length > 0) {
            const std::size_t k = std::min(length, parallel_block - state->pending.size());
            state->pending.insert(state->pending.end(), p, p + k);
            p += k;
            length -= k;
            if (state->pending.size() == parallel_block && submit_pending(a, state, false) != ARCHIVE_OK)
                return ARCHIVE_FATAL;
        }
    } catch (const std::bad_alloc&) {
        return orvane::fatal(a, ENOMEM, "Can't allocate data for compression");
    }
    return ARCHIVE_OK;
}

// Ends the parallel stream: the last block, then every job in order.
static int finish_parallel(archive_write* a, gzip_private* state)
{
    try {
        if (submit_pending(a, state, true) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
    } catch (const std::bad_alloc&) {
        return orvane::fatal(a, ENOMEM, "Can't allocate data for compression");
    }
    return write_jobs_until(a, state, 0);
}

static int compress_bytes(archive_write* a, gzip_private* state, const unsigned char* p, std::size_t length)
{
    if (state->workers)
        return compress_parallel(a, state, p, length);
    return orvane::feed_in_pieces(p, length, orvane::uint_counter_piece, [&](const unsigned char* piece, std::size_t n) {
        state->crc = crc32(state->crc, piece, static_cast<uInt>(n));
        state->total_in += n;
        return orvane::feed_stream<gzip_step>(a, state, piece, n);
    });
}

static int archive_compressor_gzip_init(archive_write* a)
{
    std::unique_ptr<gzip_private> state;
    if (int ret = orvane::open_compressor(a, state); ret != ARCHIVE_OK)
        return ret;
    if (a->bytes_per_block < 10)
        return orvane::fatal(a, EINVAL, "GZip compressor requires a minimum 10 byte block size");
    state->crc = crc32(0L, Z_NULL, 0);

    unsigned char* h = state->compressed.data();
    const bool no_time = orvane::config_of<orvane::level_config>(a).no_timestamp;
    const std::uint32_t t = no_time ? 0 : static_cast<std::uint32_t>(std::time(nullptr));
    h[0] = 0x1F;
    h[1] = 0x8B;
    h[2] = 8;
    h[3] = 0;
    archive_le32enc(h + 4, t);
    h[8] = 0;
    h[9] = 3;
    state->stream = z_stream{};
    orvane::point_output(state->stream, state->compressed);
    state->stream.next_out += 10;  // past the header
    state->stream.avail_out -= 10;

    const int level = orvane::level_of(a);
    const int threads = orvane::threads_of(a, most_gzip_threads);
    if (threads > 1) {
        try {
            state->workers = std::make_unique<gzip_workers>(level, threads);
            state->pending.reserve(parallel_block);
        } catch (const std::bad_alloc&) {
            return orvane::fatal(a, ENOMEM, "Can't allocate data for compression");
        }
        if (!state->workers->started())
            return orvane::fatal(a, EAGAIN, "Can't start compression threads");
        // Enough queued blocks to keep every worker busy while the oldest
        // is written or a worker is held up, and no more, so memory stays
        // bounded (about 300 KiB a block).
        state->most_in_flight = 4 * static_cast<std::size_t>(threads);
    } else {
        const int ret = deflateInit2(&state->stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
        if (ret != Z_OK)
            return orvane::setup_failed(a, ret, gzip_setup_errors);
        state->deflating = true;
    }
    return orvane::start_compressor<gzip_private, compress_bytes, ARCHIVE_ERRNO_PROGRAMMER>(a, std::move(state));
}

// Ends the member: the rest of the deflate stream, then the CRC and the
// length of the input.
static int end_member(archive_write* a, gzip_private* state)
{
    int ret = state->workers ? finish_parallel(a, state) : orvane::drive_stream<gzip_step>(a, state, true);
    if (ret != ARCHIVE_OK)
        return ret;
    unsigned char trailer[8];
    archive_le32enc(trailer, static_cast<std::uint32_t>(state->crc));
    archive_le32enc(trailer + 4, static_cast<std::uint32_t>(state->total_in & 0xFFFFFFFFu));
    if (emit(a, state, trailer, sizeof trailer) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    const auto used = static_cast<std::size_t>(state->stream.next_out - state->compressed.data());
    return orvane::deliver_last_block(a, state->compressed.data(), state->compressed.size(), used);
}

static int archive_compressor_gzip_finish(archive_write* a)
{
    return orvane::finish_compressor<orvane::level_config, gzip_private, compress_bytes>(
        a, ARCHIVE_ERRNO_PROGRAMMER, [a](gzip_private& state) {
            const int ret = end_member(a, &state);
            if (state.workers)
                return ret;  // the workers are joined with the state
            state.deflating = false;
            return orvane::after_release(a, deflateEnd(&state.stream) == Z_OK, ARCHIVE_ERRNO_MISC, ret);
        });
}

static constexpr orvane::write_compressor_ops gzip_compressor_ops{
    archive_compressor_gzip_init, archive_compressor_gzip_options, archive_compressor_gzip_finish,
    ARCHIVE_COMPRESSION_GZIP, "gzip"};

int archive_write_set_compression_gzip(archive* a)
{
    return orvane::select_level_compressor(a, "archive_write_set_compression_gzip", gzip_compressor_ops,
                                           Z_DEFAULT_COMPRESSION);
}

