// gzip read filter: parses member headers itself and inflates the raw
// deflate data with zlib; concatenated members form one output stream.
// By default the inflating runs on a thread of its own, fed compressed
// bytes by the reading thread through bounded queues.
#include "archive_error.h"
#include "archive_private.h"
#include "read_filter.h"
#include "read_view.h"

#include <zlib.h>

#include <pthread.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr std::size_t gzip_out_block_size = 65536;
constexpr std::size_t max_header_length = std::size_t{1} << 20;

constexpr orvane::status_text inflate_init_failures[] = {
    {Z_STREAM_ERROR, ARCHIVE_ERRNO_MISC, "Internal error initializing compression library: invalid setup parameter"},
    {Z_MEM_ERROR, ENOMEM, "Internal error initializing compression library: out of memory"},
    {Z_VERSION_ERROR, ARCHIVE_ERRNO_MISC, "Internal error initializing compression library: invalid library version"},
};

struct gzip_private_data {
    z_stream stream;
    std::vector<unsigned char> out_block;
    bool in_stream;
    bool eof;
    std::int64_t total_out;
    // Checked against the trailer: a corrupt member must not pass as data.
    uLong crc;
    std::uint32_t member_size;
};

// The bidder's settings, from the "gzip" options.
struct gzip_bidder_config {
    bool threaded = true;
};

// Bounds of the queues between the reading thread and the inflating one:
// compressed pieces (one upstream block each) and 64 KiB output blocks.
constexpr std::size_t gzip_input_queue_max = 8;
constexpr std::size_t gzip_output_queue_max = 16;
constexpr std::size_t gzip_input_piece_max = 1024 * 1024;

// One output block of the inflating thread, with the message set while it
// was made, so that the reading thread sees the same messages and statuses
// as when it inflates by itself.
struct gzip_output_block {
    std::vector<unsigned char> bytes;
    ssize_t status = 0;  // bytes in the block; 0 at the end; negative on failure
    bool has_error = false;
    int error_number = 0;
    std::string error_text;
};

struct gzip_thread_state {
    std::mutex lock;
    std::condition_variable changed;
    // Reading thread to inflating thread.
    std::deque<std::vector<unsigned char>> input;
    bool input_end = false;
    bool input_failed = false;
    bool input_error_set = false;
    int input_error_number = 0;
    std::string input_error_text;
    // Inflating thread to reading thread.
    std::deque<gzip_output_block> output;
    std::vector<std::vector<unsigned char>> spare;
    bool stop = false;
    bool worker_done = false;

    // Used by the inflating thread only: a stand-in handle that takes the
    // messages, the stage it inflates through, and the stage that hands it
    // the queued input.
    archive_read messages{};
    archive_read_filter stage{};
    archive_read_filter feed{};
    std::vector<unsigned char> feed_piece;

    // Used by the reading thread only.
    bool input_done = false;
    gzip_output_block current;
    bool finished = false;
    std::thread worker;

    ~gzip_thread_state()
    {
        __archive_string_free(&messages.error_string);  // the stages free their own copy buffers
    }
};

} // namespace

// "threads=1" keeps the inflating on the reading thread; any other count
// lets it have its own.
static int gzip_bidder_options(archive_read_filter_bidder* bidder, const char* key, const char* value)
{
    auto* config = static_cast<gzip_bidder_config*>(bidder->data);
    if (std::string_view(key) == "threads" && value != nullptr) {
        char* end = nullptr;
        errno = 0;
        const long n = std::strtol(value, &end, 10);
        if (end == value || *end != '\0' || errno != 0 || n < 0 || n > INT_MAX)
            return ARCHIVE_WARN;
        config->threaded = n != 1;
        return ARCHIVE_OK;
    }
    return ARCHIVE_WARN;
}

// Returns the length of the gzip member header at the start of the
// upstream data, or 0 when the bytes there are not one. `*cut` tells a
// header that the input ends inside (its magic and flags were right) from
// bytes that are no header at all.
static std::size_t peek_at_header(archive_read_filter* filter, int* pbits, bool* cut = nullptr)
{
    if (cut != nullptr)
        *cut = false;
    ssize_t avail;
    orvane::ahead_bytes p = orvane::read_ahead(filter, 10, &avail);
    bool magic_seen = false;
    auto ended = [&]() -> std::size_t {
        if (cut != nullptr && magic_seen && avail >= 0)
            *cut = true;
        return 0;
    };
    if (p.empty()) {
        // At the end of the input the read-ahead still shows what is left.
        if (avail < 2)
            return 0;
        const orvane::ahead_bytes q = orvane::read_ahead(filter, static_cast<std::size_t>(avail), &avail);
        if (q.empty() || q[0] != 0x1F || q[1] != 0x8B || (q.size() > 2 && q[2] != 8) ||
            (q.size() > 3 && (q[3] & 0xE0)))
            return 0;
        magic_seen = true;
        return ended();
    }
    int bits = 0;
    if (p[0] != 0x1F)
        return 0;
    bits += 8;
    if (p[1] != 0x8B)
        return 0;
    bits += 8;
    if (p[2] != 8)
        return 0;
    bits += 8;
    const int header_flags = p[3];
    if (header_flags & 0xE0)
        return 0;
    bits += 3;
    magic_seen = true;

    std::size_t len = 10;
    if (header_flags & 4) {
        p = orvane::read_ahead(filter, 12, &avail);
        if (p.empty())
            return ended();
        len += 2 + (static_cast<std::size_t>(p[10]) | (static_cast<std::size_t>(p[11]) << 8));
    }
    // File name and comment are NUL-terminated; they may run past the
    // first block, so the scan reads further ahead as it goes.
    for (int flag : {8, 16}) {
        if (!(header_flags & flag))
            continue;
        for (;;) {
            // Real names and comments are short; an unterminated one must
            // not make us buffer the whole input.
            if (len > max_header_length)
                return 0;
            p = orvane::read_ahead(filter, len + 1, &avail);
            if (p.empty())
                return ended();
            const std::size_t end = p.size();
            while (len < end && p[len] != 0)
                len++;
            if (len < end) {
                len++;  // past the NUL
                break;
            }
        }
    }
    if (header_flags & 2) {
        p = orvane::read_ahead(filter, len + 2, &avail);
        if (p.empty())
            return ended();
        len += 2;
    }
    if (pbits != nullptr)
        *pbits = bits;
    return len;
}

static int gzip_bidder_bid(archive_read_filter_bidder*, archive_read_filter* filter)
{
    int bits;
    if (peek_at_header(filter, &bits))
        return bits;
    return 0;
}

static int consume_header(archive_read_filter* self)
{
    auto* state = static_cast<gzip_private_data*>(self->data);
    bool cut = false;
    std::size_t len = peek_at_header(self->upstream, nullptr, &cut);
    if (len == 0 && cut)
        return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC, "Truncated gzip input: member header cut short");
    if (len == 0)
        return ARCHIVE_EOF;
    // An extra field is never read ahead, so the header may reach past the
    // bytes in view; a skip crosses block boundaries where a consume stops.
    if (__archive_read_filter_skip(self->upstream, static_cast<std::int64_t>(len)) < 0)
        return ARCHIVE_FATAL;

    state->crc = crc32(0L, Z_NULL, 0);
    state->member_size = 0;

    const orvane::ahead_bytes in = orvane::read_ahead(self->upstream, 1);
    Bytef* next_out = state->stream.next_out;
    uInt avail_out = state->stream.avail_out;
    state->stream = z_stream{};
    state->stream.next_out = next_out;
    state->stream.avail_out = avail_out;
    state->stream.next_in = const_cast<Bytef*>(in.data());  // zlib only reads it
    state->stream.avail_in = static_cast<uInt>(in.size());
    const int ret = inflateInit2(&state->stream, -15);
    if (ret == Z_OK) {
        state->in_stream = true;
        return ARCHIVE_OK;
    }
    if (const orvane::status_text* t = orvane::find_status_text(inflate_init_failures, ret))
        return orvane::fatal(self->archive, t->error_number, "%s", t->text);
    return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC,
                         "Internal error initializing compression library:  Zlib error %d", ret);
}

static int consume_trailer(archive_read_filter* self)
{
    auto* state = static_cast<gzip_private_data*>(self->data);
    state->in_stream = false;
    if (inflateEnd(&state->stream) != Z_OK)
        return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC, "Failed to clean up gzip decompressor");
    const orvane::ahead_bytes trailer = orvane::read_ahead(self->upstream, 8);
    if (trailer.empty())
        return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC, "Truncated gzip input: missing trailer");
    const std::uint32_t crc = archive_le32dec(trailer.data());
    const std::uint32_t isize = archive_le32dec(trailer.data() + 4);
    __archive_read_filter_consume(self->upstream, 8);
    if (crc != static_cast<std::uint32_t>(state->crc))
        return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC, "gzip data CRC mismatch: data is corrupt");
    if (isize != state->member_size)
        return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC, "gzip data size mismatch: data is corrupt");
    return ARCHIVE_OK;
}

static ssize_t gzip_filter_read(archive_read_filter* self, const void** p)
{
    auto* state = static_cast<gzip_private_data*>(self->data);
    state->stream.next_out = state->out_block.data();
    state->stream.avail_out = static_cast<uInt>(state->out_block.size());

    while (state->stream.avail_out > 0 && !state->eof) {
        if (!state->in_stream) {
            int ret = consume_header(self);
            if (ret == ARCHIVE_EOF) {
                state->eof = true;
                break;
            }
            if (ret < ARCHIVE_OK)
                return ARCHIVE_FATAL;
        }
        const orvane::ahead_bytes in = orvane::decoder_input(self, ARCHIVE_ERRNO_MISC, "Truncated gzip input");
        if (in.empty())
            return ARCHIVE_FATAL;
        state->stream.next_in = const_cast<Bytef*>(in.data());  // zlib only reads it
        // zlib counts in 32 bits; a larger view is simply fed in pieces.
        state->stream.avail_in = in.size() > 0x40000000 ? 0x40000000u : static_cast<uInt>(in.size());

        Bytef* out_start = state->stream.next_out;
        int ret = inflate(&state->stream, 0);
        const std::size_t produced = static_cast<std::size_t>(state->stream.next_out - out_start);
        state->crc = crc32(state->crc, out_start, static_cast<uInt>(produced));
        state->member_size += static_cast<std::uint32_t>(produced);

        const std::size_t used = static_cast<std::size_t>(state->stream.next_in - in.data());
        __archive_read_filter_consume(self->upstream, static_cast<std::int64_t>(used));

        switch (ret) {
        case Z_OK:
            break;
        case Z_STREAM_END:
            if (consume_trailer(self) < ARCHIVE_OK)
                return ARCHIVE_FATAL;
            break;
        default:
            return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC, "gzip decompression failed");
        }
    }

    const std::size_t decompressed = static_cast<std::size_t>(state->stream.next_out - state->out_block.data());
    state->total_out += static_cast<std::int64_t>(decompressed);
    return orvane::deliver_block(p, state->out_block.data(), decompressed);
}

static int gzip_filter_close(archive_read_filter* self)
{
    const auto state = orvane::take_stage_state<gzip_private_data>(self);
    int ret = ARCHIVE_OK;
    if (state && state->in_stream) {
        if (inflateEnd(&state->stream) != Z_OK) {
            archive_set_error(self->archive, ARCHIVE_ERRNO_MISC, "Failed to clean up gzip compressor");
            ret = ARCHIVE_FATAL;
        }
    }
    return ret;
}

// ------------------------------------------------------------------ threaded

// The inflating thread's view of its input: the pieces the reading thread
// queued, in order; then the end of the input, or the upstream's failure
// with the message it set.
static ssize_t gzip_feed_read(archive_read_filter* f, const void** buff)
{
    auto* t = static_cast<gzip_thread_state*>(f->data);
    std::unique_lock<std::mutex> lk(t->lock);
    t->changed.wait(lk, [t] { return t->stop || !t->input.empty() || t->input_end || t->input_failed; });
    if (t->stop)
        return ARCHIVE_FATAL;
    if (!t->input.empty()) {
        t->feed_piece = std::move(t->input.front());
        t->input.pop_front();
        t->changed.notify_all();
        *buff = t->feed_piece.data();
        return static_cast<ssize_t>(t->feed_piece.size());
    }
    if (t->input_failed) {
        if (t->input_error_set)
            archive_set_error(&t->messages, t->input_error_number, "%s", t->input_error_text.c_str());
        return ARCHIVE_FATAL;
    }
    return 0;
}

static void gzip_worker_deliver(gzip_thread_state* t, gzip_output_block&& block)
{
    std::unique_lock<std::mutex> lk(t->lock);
    t->changed.wait(lk, [t] { return t->stop || t->output.size() < gzip_output_queue_max; });
    if (!t->stop)
        t->output.push_back(std::move(block));
    t->changed.notify_all();
}

static void gzip_worker(gzip_thread_state* t)
{
    auto* state = static_cast<gzip_private_data*>(t->stage.data);
    for (;;) {
        gzip_output_block block;
        try {
            {
                std::lock_guard<std::mutex> lk(t->lock);
                if (t->stop)
                    break;
                if (!t->spare.empty()) {
                    state->out_block = std::move(t->spare.back());
                    t->spare.pop_back();
                }
            }
            state->out_block.resize(gzip_out_block_size);
            const void* p = nullptr;
            block.status = gzip_filter_read(&t->stage, &p);
            block.bytes = std::move(state->out_block);
        } catch (const std::bad_alloc&) {
            archive_set_error(&t->messages, ENOMEM, "Can't allocate data for gzip decompression");
            block.status = ARCHIVE_FATAL;
        }
        if (t->messages.error != nullptr) {
            block.has_error = true;
            block.error_number = t->messages.archive_error_number;
            block.error_text = t->messages.error;
            archive_clear_error(&t->messages);
        }
        const bool last = block.status <= 0;
        gzip_worker_deliver(t, std::move(block));
        if (last)
            break;
    }
    std::lock_guard<std::mutex> lk(t->lock);
    t->worker_done = true;
    t->changed.notify_all();
}

// Copies the next upstream block into the input queue, or records the end
// of the upstream or its failure. The message of a failure is kept for the
// point where inflating reaches it, and the handle's message is left as it
// was until then.
static void gzip_feed_one(archive_read_filter* self, gzip_thread_state* t, std::unique_lock<std::mutex>& lk)
{
    lk.unlock();
    archive_read* a = self->archive;
    const bool had_error = a->error != nullptr;
    const int old_number = a->archive_error_number;
    std::string old_text;
    if (had_error)
        old_text = a->error;

    std::vector<unsigned char> piece;
    bool failed = false, error_set = false;
    int error_number = 0;
    std::string error_text;
    ssize_t avail = 0;
    const orvane::ahead_bytes p = orvane::read_ahead(self->upstream, 1, &avail);
    if (!p.empty()) {
        const auto n = std::min(p.size(), gzip_input_piece_max);
        piece.assign(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(n));
        __archive_read_filter_consume(self->upstream, static_cast<std::int64_t>(n));
    } else if (avail < 0) {
        failed = true;
        if (a->error != nullptr && (!had_error || old_text != a->error || old_number != a->archive_error_number)) {
            error_set = true;
            error_number = a->archive_error_number;
            error_text = a->error;
        }
        if (had_error)
            archive_set_error(a, old_number, "%s", old_text.c_str());
        else
            archive_clear_error(a);
        a->archive_error_number = old_number;
    }

    lk.lock();
    if (!piece.empty()) {
        t->input.push_back(std::move(piece));
    } else {
        t->input_done = true;
        if (failed) {
            t->input_failed = true;
            t->input_error_set = error_set;
            t->input_error_number = error_number;
            t->input_error_text = std::move(error_text);
        } else {
            t->input_end = true;
        }
    }
    t->changed.notify_all();
}

static ssize_t gzip_threaded_read(archive_read_filter* self, const void** p)
{
    auto* t = static_cast<gzip_thread_state*>(self->data);
    *p = nullptr;
    if (t->finished)
        return t->current.status;
    std::unique_lock<std::mutex> lk(t->lock);
    if (!t->current.bytes.empty() && t->spare.size() < gzip_output_queue_max)
        t->spare.push_back(std::move(t->current.bytes));
    t->current.bytes.clear();
    for (;;) {
        // Keep the inflating thread supplied, one upstream block per turn.
        if (!t->input_done && t->input.size() < gzip_input_queue_max)
            gzip_feed_one(self, t, lk);
        if (!t->output.empty()) {
            t->current = std::move(t->output.front());
            t->output.pop_front();
            t->changed.notify_all();
            break;
        }
        if (t->worker_done) {
            // Cannot happen: the thread ends only after its last block.
            t->current = gzip_output_block{};
            t->current.status = ARCHIVE_FATAL;
            break;
        }
        if (t->input_done || t->input.size() >= gzip_input_queue_max)
            t->changed.wait(lk);
    }
    lk.unlock();
    if (t->current.has_error)
        archive_set_error(self->archive, t->current.error_number, "%s", t->current.error_text.c_str());
    if (t->current.status <= 0) {
        t->finished = true;
        return t->current.status;
    }
    *p = t->current.bytes.data();
    return t->current.status;
}

static int gzip_threaded_close(archive_read_filter* self)
{
    std::unique_ptr<gzip_thread_state> t(static_cast<gzip_thread_state*>(self->data));
    {
        std::lock_guard<std::mutex> lk(t->lock);
        t->stop = true;
        t->changed.notify_all();
    }
    if (t->worker.joinable())
        t->worker.join();
    self->data = t->stage.data;
    return gzip_filter_close(self);
}

// Moves the stage onto a thread; false (the stage unchanged) when no
// thread can be had.
static bool gzip_thread_start(archive_read_filter* self)
{
    std::unique_ptr<gzip_thread_state> t;
    try {
        t = std::make_unique<gzip_thread_state>();
        t->stage.data = self->data;
        t->stage.upstream = &t->feed;
        t->stage.archive = &t->messages;
        t->stage.name = self->name;
        t->stage.code = self->code;
        t->feed.archive = &t->messages;
        t->feed.read = gzip_feed_read;
        t->feed.data = t.get();
        t->feed.name = "none";
        // Signals stay with the reading thread, where the program handles
        // them: the new thread starts with all of them blocked.
        sigset_t all, old;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &old);
        try {
            t->worker = std::thread(gzip_worker, t.get());
        } catch (...) {
            pthread_sigmask(SIG_SETMASK, &old, nullptr);
            throw;
        }
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    } catch (const std::exception&) {
        return false;
    }
    self->data = t.release();  // gzip_threaded_close joins and releases it
    self->read = gzip_threaded_read;
    self->close = gzip_threaded_close;
    return true;
}

static constexpr orvane::read_stage_ops gzip_stage_ops{ARCHIVE_COMPRESSION_GZIP, "gzip", gzip_filter_read,
                                                       gzip_filter_close, "Can't allocate data for gzip decompression"};

static int gzip_bidder_init(archive_read_filter* self)
{
    const int r = orvane::start_read_stage(self, gzip_stage_ops,
                                           orvane::make_filter_state<gzip_private_data>(gzip_out_block_size));
    if (r != ARCHIVE_OK)
        return r;
    const auto* config = self->bidder != nullptr ? static_cast<gzip_bidder_config*>(self->bidder->data) : nullptr;
    if (config == nullptr || config->threaded)
        gzip_thread_start(self);  // without a thread, inflating stays here
    return ARCHIVE_OK;
}

static constexpr orvane::read_filter_ops gzip_filter_ops{gzip_bidder_bid, gzip_bidder_init, gzip_bidder_options,
                                                         orvane::free_bidder_settings<gzip_bidder_config>, "gzip"};

int archive_read_support_compression_gzip(archive* a)
{
    return orvane::install_read_filter_with<gzip_bidder_config>(a, gzip_filter_ops, gzip_stage_ops.alloc_error);
}
