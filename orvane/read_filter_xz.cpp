// xz and lzma-alone read filters, decoded with liblzma.
#include "archive_error.h"
#include "archive_private.h"
#include "compress_block.h"
#include "read_filter.h"
#include "read_view.h"

#include <lzma.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace {

// Decodes xz streams and raw lzma data into 64 KiB blocks. The two formats have their own bids and
// liblzma decoders but share one read function, one close function and one state. A winning bid
// leads to an init that sets up the decoder and hands the state to the read stage. Each read then
// pulls upstream input through the decoder until the block is full or the stream ends, and close
// releases the decoder. The block is reused, so delivered bytes last only until the next read.
struct xz_private_data {
    lzma_stream stream;
    std::vector<unsigned char> out_block;
    bool eof;
    std::int64_t total_out;
};

constexpr std::size_t xz_out_block_size = 65536;
// 1 GiB. A stream that needs more fails while decoding with LZMA_MEMLIMIT_ERROR, which the decode
// table reports as ENOMEM.
constexpr std::uint64_t decoder_memlimit = std::uint64_t{1} << 30;

struct xz_bidder_data {
    int threads = 1;  // for decoding; 0: every core
};

constexpr orvane::status_text lzma_init_failures[] = {
    {LZMA_MEM_ERROR, ENOMEM, "Internal error initializing compression library: Cannot allocate memory"},
    {LZMA_OPTIONS_ERROR, ARCHIVE_ERRNO_MISC,
     "Internal error initializing compression library: Invalid or unsupported options"},
};

constexpr orvane::status_text lzma_decode_failures[] = {
    {LZMA_MEM_ERROR, ENOMEM, "Lzma library error: Cannot allocate memory"},
    {LZMA_MEMLIMIT_ERROR, ENOMEM, "Lzma library error: Out of memory"},
    {LZMA_FORMAT_ERROR, ARCHIVE_ERRNO_MISC, "Lzma library error: format not recognized"},
    {LZMA_OPTIONS_ERROR, ARCHIVE_ERRNO_MISC, "Lzma library error: Invalid options"},
    {LZMA_DATA_ERROR, ARCHIVE_ERRNO_MISC, "Lzma library error: Corrupted input data"},
    {LZMA_BUF_ERROR, ARCHIVE_ERRNO_MISC, "Lzma library error:  No progress is possible"},
};

} // namespace

static int xz_bidder_options(archive_read_filter_bidder* bidder, const char* key, const char* value)
{
    if (std::strcmp(key, "threads") != 0)
        return ARCHIVE_WARN;
    auto n = orvane::decimal_in(value, 0, 1024);
    if (!n)
        return ARCHIVE_WARN;
    // Reached only after both checks, so a refused key or value leaves the earlier setting in
    // place.
    static_cast<xz_bidder_data*>(bidder->data)->threads = *n;
    return ARCHIVE_OK;
}

static int xz_bidder_bid(archive_read_filter_bidder*, archive_read_filter* filter)
{
    static const unsigned char magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
    // The bid counts matched bits: 6 bytes of 8 bits make 48.
    return orvane::peek_magic(filter, sizeof magic, magic).empty() ? 0 : 48;
}

// The raw lzma header has no magic number: the properties byte, the
// dictionary size and the uncompressed size are checked for plausibility.
static int lzma_bidder_bid(archive_read_filter_bidder*, archive_read_filter* filter)
{
    // The header takes 13 bytes (1 + 4 + 8), so at least one byte of compressed data must follow
    // it.
    const orvane::ahead_bytes p = orvane::read_ahead(filter, 14);
    if (p.empty())
        return 0;
    // The byte packs three settings as (pb * 5 + lp) * 9 + lc, with maxima 4, 4 and 8, so nothing
    // above 224 is valid. The common 0x5d is 93 = (2 * 5 + 0) * 9 + 3.
    if (p[0] > (4 * 5 + 4) * 9 + 8)
        return 0;
    int bits = (p[0] == 0x5d || p[0] == 0x5e) ? 8 : 0;
    // All ones means the size is unknown and an end marker closes the data.
    if (archive_le64dec(p.data() + 5) == ~std::uint64_t{0})
        bits += 64;
    const std::uint32_t dicsize = archive_le32dec(p.data() + 1);
    bool power = false;
    // Powers of two from 4 KiB to 128 MiB count as plausible; 0x00800000 matches at shift 23.
    for (int shift = 12; shift <= 27; shift++)
        if (dicsize == (std::uint32_t{1} << shift))
            power = true;
    // A power of two is enough by itself, for a bid of 32 to 104. Other sizes must be whole MiB
    // from 3 to 63 and need both earlier matches (8 + 64 = 72). Anything else drops the bid to 0,
    // whatever was matched before.
    if (power)
        bits += 32;
    else if (dicsize >= 0x00300000 && dicsize <= 0x03F00000 && (dicsize & 0xFFFFF) == 0 && bits == 72)
        bits += 32;
    else
        return 0;
    return bits;
}

// The message of `table` for `ret`, or `other`.
static int xz_failed(archive_read_filter* self, std::span<const orvane::status_text> table, lzma_ret ret,
                     const char* other)
{
    // Codes missing from the table, such as LZMA_PROG_ERROR, get the caller's text and
    // ARCHIVE_ERRNO_MISC.
    const orvane::status_text* t = orvane::find_status_text(table, ret);
    if (t == nullptr)
        return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC, "%s", other);
    return orvane::fatal(self->archive, t->error_number, "%s", t->text);
}

static ssize_t xz_filter_read(archive_read_filter* self, const void** p)
{
    auto* state = static_cast<xz_private_data*>(self->data);
    state->stream.next_out = state->out_block.data();
    state->stream.avail_out = state->out_block.size();

    // Once eof is set the loop is skipped, so later reads deliver zero bytes and the decoder is
    // not called again.
    while (state->stream.avail_out > 0 && !state->eof) {
        ssize_t status = 0;
        const orvane::ahead_bytes in = orvane::read_ahead(self->upstream, 1, &status);
        if (in.empty() && status < 0)
            return ARCHIVE_FATAL;
        // At the end of the input the decoder is told to finish.
        state->stream.next_in = in.data();
        state->stream.avail_in = in.size();

        // With LZMA_CONCATENATED another stream may follow, so the xz decoders report
        // LZMA_STREAM_END only after LZMA_FINISH. On truncated input, repeated calls without
        // progress give LZMA_BUF_ERROR, which ends the loop.
        lzma_ret ret = lzma_code(&state->stream, in.empty() ? LZMA_FINISH : LZMA_RUN);
        switch (ret) {
        case LZMA_STREAM_END:
            state->eof = true;
            [[fallthrough]];
        case LZMA_OK:
            // liblzma lowers avail_in as it reads, so the difference is what it used: 10000 bytes
            // offered with 1000 left consumes 9000. Unused bytes stay upstream.
            __archive_read_filter_consume(self->upstream,
                                          static_cast<std::int64_t>(in.size() - state->stream.avail_in));
            break;
        default:
            return xz_failed(self, lzma_decode_failures, ret, "Lzma decompression failed:  Unknown error");
        }
    }

    const std::size_t decompressed = static_cast<std::size_t>(state->stream.next_out - state->out_block.data());
    state->total_out += static_cast<std::int64_t>(decompressed);
    return orvane::deliver_block(p, state->out_block.data(), decompressed);
}

static int xz_filter_close(archive_read_filter* self)
{
    const auto state = orvane::take_stage_state<xz_private_data>(self);
    // The state has no destructor that does this: lzma_end frees the decoder's own memory and any
    // worker threads, and must run before the state goes away.
    if (state)
        lzma_end(&state->stream);
    return ARCHIVE_OK;
}

// Both say "xz" when memory runs out.
static constexpr orvane::read_stage_ops xz_stage_ops{ARCHIVE_COMPRESSION_XZ, "xz", xz_filter_read, xz_filter_close,
                                                     "Can't allocate data for xz decompression"};
static constexpr orvane::read_stage_ops lzma_stage_ops{ARCHIVE_COMPRESSION_LZMA, "lzma", xz_filter_read,
                                                       xz_filter_close, xz_stage_ops.alloc_error};

static int xz_lzma_bidder_init(archive_read_filter* self, bool is_xz)
{
    const orvane::read_stage_ops& ops = is_xz ? xz_stage_ops : lzma_stage_ops;
    auto state = orvane::make_filter_state<xz_private_data>(xz_out_block_size);
    if (!state)
        return orvane::fatal(self->archive, ENOMEM, "%s", ops.alloc_error);
    // liblzma requires this before the first decoder initializer sees the stream.
    state->stream = LZMA_STREAM_INIT;
    state->stream.next_out = state->out_block.data();
    state->stream.avail_out = state->out_block.size();
    int threads = 1;
    // Only the xz filter is installed with xz_bidder_data, so is_xz must be tested before the
    // cast.
    if (is_xz && self->bidder != nullptr && self->bidder->data != nullptr)
        threads = orvane::resolve_threads(static_cast<xz_bidder_data*>(self->bidder->data)->threads, 256);
    lzma_ret ret;
    if (!is_xz) {
        ret = lzma_alone_decoder(&state->stream, decoder_memlimit);
    } else if (threads > 1) {
        // Blocks that record their sizes decode in parallel; others, and
        // a stream that would need more memory than the limit allows for
        // threads, decode on one thread.
        lzma_mt mt{};
        mt.flags = LZMA_CONCATENATED;
        mt.threads = static_cast<std::uint32_t>(threads);
        // Passing this limit only reduces the threading; passing memlimit_stop makes decoding
        // fail.
        mt.memlimit_threading = decoder_memlimit;
        mt.memlimit_stop = decoder_memlimit;
        ret = lzma_stream_decoder_mt(&state->stream, &mt);
    } else {
        ret = lzma_stream_decoder(&state->stream, decoder_memlimit, LZMA_CONCATENATED);
    }
    if (ret != LZMA_OK)
        return xz_failed(self, lzma_init_failures, ret, "Internal error initializing lzma library");
    return orvane::start_read_stage(self, ops, std::move(state));
}

static int xz_bidder_init(archive_read_filter* self) { return xz_lzma_bidder_init(self, true); }

static int lzma_bidder_init(archive_read_filter* self) { return xz_lzma_bidder_init(self, false); }

static constexpr orvane::read_filter_ops xz_filter_ops{xz_bidder_bid, xz_bidder_init, xz_bidder_options,
                                                       orvane::free_bidder_settings<xz_bidder_data>, "xz"};
// No settings are attached to this bidder, hence no option handler and nothing to free.
static constexpr orvane::read_filter_ops lzma_filter_ops{lzma_bidder_bid, lzma_bidder_init, nullptr, nullptr};

int archive_read_support_compression_xz(archive* a)
{
    return orvane::install_read_filter_with<xz_bidder_data>(a, xz_filter_ops, xz_stage_ops.alloc_error);
}

int archive_read_support_compression_lzma(archive* a) { return orvane::install_read_filter(a, lzma_filter_ops); }
