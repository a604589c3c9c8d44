// bzip2 read filter: decodes bzip2 streams (several in a row decode as one)
// with libbz2.
#include "archive_error.h"
#include "archive_private.h"
#include "bzip2_decoder.h"
#include "read_filter.h"
#include "read_view.h"

#include <bzlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Recognises, sets up, runs and closes a bzip2 decoding stage. The bidder only peeks at upstream
// bytes; once the stage is installed, each read fills out_block from the start, opening a decoder
// where a stream begins and ending it where the stream ends. The in_stream flag ties read and
// close together: it is set only while a decoder is open, so close knows whether one is left to
// end.
struct bzip2_private_data {
    bz_stream stream;
    std::vector<char> out_block;
    bool in_stream;
    bool eof;
};

constexpr std::size_t bzip2_out_block_size = 65536;
constexpr unsigned char bzip2_magic[3] = {'B', 'Z', 'h'};

} // namespace

// Also called by bzip2_filter_read between streams, with a null bidder, so that argument must stay
// unused.
static int bzip2_reader_bid(archive_read_filter_bidder*, archive_read_filter* filter)
{
    // Fourteen bytes is the length of an empty stream, the shortest there is: 4 of header, 6 of
    // end marker, 4 of checksum.
    const orvane::ahead_bytes p = orvane::peek_magic(filter, 14, bzip2_magic);
    // The magic, then the block size in hundreds of kilobytes.
    if (p.empty() || p[3] < '1' || p[3] > '9')
        return 0;
    static const unsigned char block_magic[6] = {0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
    static const unsigned char end_magic[6] = {0x17, 0x72, 0x45, 0x38, 0x50, 0x90};
    // An empty stream has no block, so its end marker directly follows the header.
    if (std::memcmp(p.data() + 4, block_magic, 6) == 0 || std::memcmp(p.data() + 4, end_magic, 6) == 0)
        return 77;
    return 0;
}

static ssize_t bzip2_filter_read(archive_read_filter* self, const void** p)
{
    auto* state = static_cast<bzip2_private_data*>(self->data);
    if (state->eof) {
        *p = nullptr;
        return 0;
    }
    state->stream.next_out = state->out_block.data();
    state->stream.avail_out = static_cast<unsigned int>(state->out_block.size());

    // Runs on across stream boundaries: streams of 10 and 20 decoded bytes come out as one block
    // of 30.
    while (state->stream.avail_out > 0) {
        if (!state->in_stream) {
            // Bytes after the last stream that do not start another one
            // are left alone.
            if (bzip2_reader_bid(nullptr, self->upstream) == 0) {
                // Remembered because this call may still deliver a partly filled block; the next
                // one then returns 0.
                state->eof = true;
                break;
            }
            if (orvane::bzip2_decoder_init(self->archive, &state->stream) != ARCHIVE_OK)
                return ARCHIVE_FATAL;
            state->in_stream = true;
        }

        const orvane::ahead_bytes in = orvane::decoder_input(self, ARCHIVE_ERRNO_MISC, "Truncated bzip2 input");
        if (in.empty())
            return ARCHIVE_FATAL;
        const auto* in_start = reinterpret_cast<const char*>(in.data());
        state->stream.next_in = const_cast<char*>(in_start);  // the library only reads it
        // avail_in is an unsigned int, so a huge view is capped at 1 GiB; the rest stays upstream
        // for a later turn.
        state->stream.avail_in = static_cast<unsigned int>(std::min<std::size_t>(in.size(), 0x40000000));
        int ret = BZ2_bzDecompress(&state->stream);
        // Consumes just what the decoder took, leaving the bytes after a finished stream for the
        // next bid.
        __archive_read_filter_consume(self->upstream, static_cast<std::int64_t>(state->stream.next_in - in_start));
        switch (ret) {
        case BZ_STREAM_END:
            // Cleared before the decoder is ended, so that close won't end it again if that fails.
            state->in_stream = false;
            if (BZ2_bzDecompressEnd(&state->stream) != BZ_OK)
                return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC, "Failed to clean up decompressor");
            break;
        case BZ_OK:
            break;
        default:
            return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC, "bzip decompression failed");
        }
    }

    return orvane::deliver_block(p, state->out_block.data(),
                                 static_cast<std::size_t>(state->stream.next_out - state->out_block.data()));
}

static int bzip2_filter_close(archive_read_filter* self)
{
    const auto state = orvane::take_stage_state<bzip2_private_data>(self);
    int ret = ARCHIVE_OK;
    // A decoder is still open here when reading stopped mid-stream, either early or on an error.
    if (state && state->in_stream && BZ2_bzDecompressEnd(&state->stream) != BZ_OK) {
        archive_set_error(self->archive, ARCHIVE_ERRNO_MISC, "Failed to clean up decompressor");
        ret = ARCHIVE_FATAL;
    }
    return ret;
}

static constexpr orvane::read_stage_ops bzip2_stage_ops{ARCHIVE_COMPRESSION_BZIP2, "bzip2", bzip2_filter_read,
                                                        bzip2_filter_close,
                                                        "Can't allocate data for bzip2 decompression"};

static int bzip2_reader_init(archive_read_filter* self)
{
    return orvane::start_read_stage(self, bzip2_stage_ops,
                                    orvane::make_filter_state<bzip2_private_data>(bzip2_out_block_size));
}

static constexpr orvane::read_filter_ops bzip2_filter_ops{bzip2_reader_bid, bzip2_reader_init, nullptr, nullptr};

int archive_read_support_compression_bzip2(archive* a)
{
    return orvane::install_read_filter(a, bzip2_filter_ops);
}
