// xz and lzma-alone read filters, decoded with liblzma.
#include "archive_error.h"
#include "archive_private.h"
#include "compress_block.h"
#include "read_view.h"

#include <lzma.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct xz_private_data {
    lzma_stream stream;
    std::vector<unsigned char> out_block;
    bool eof;
    std::int64_t total_out;
};

constexpr std::size_t xz_out_block_size = 65536;
constexpr std::uint64_t decoder_memlimit = std::uint64_t{1} << 30;

} // namespace

static int xz_bidder_bid(archive_read_filter_bidder*, archive_read_filter*);
static int xz_bidder_init(archive_read_filter*);
static int lzma_bidder_bid(archive_read_filter_bidder*, archive_read_filter*);
static int lzma_bidder_init(archive_read_filter*);
static ssize_t xz_filter_read(archive_read_filter*, const void**);
static int xz_filter_close(archive_read_filter*);

namespace {
struct xz_bidder_data {
    int threads = 1;  // for decoding; 0: every core
};
} // namespace

static int xz_bidder_options(archive_read_filter_bidder* bidder, const char* key, const char* value)
{
    if (std::strcmp(key, "threads") != 0)
        return ARCHIVE_WARN;
    auto n = orvane::decimal_in(value, 0, 1024);
    if (!n)
        return ARCHIVE_WARN;
    static_cast<xz_bidder_data*>(bidder->data)->threads = *n;
    return ARCHIVE_OK;
}

static int xz_bidder_free(archive_read_filter_bidder* bidder)
{
    std::unique_ptr<xz_bidder_data> data(static_cast<xz_bidder_data*>(bidder->data));
    bidder->data = nullptr;
    return ARCHIVE_OK;
}

static constexpr orvane::read_filter_ops xz_filter_ops{xz_bidder_bid, xz_bidder_init, xz_bidder_options,
                                                       xz_bidder_free, "xz"};
static constexpr orvane::read_filter_ops lzma_filter_ops{lzma_bidder_bid, lzma_bidder_init, nullptr, nullptr};

int archive_read_support_compression_xz(archive* a)
{
    auto data = orvane::make_nothrow<xz_bidder_data>();
    if (!data)
        return orvane::fatal(a, ENOMEM, "Can't allocate data for xz decompression");
    const int r = orvane::install_read_filter(a, xz_filter_ops, data.get());
    if (r == ARCHIVE_OK)
        data.release();  // freed by xz_bidder_free
    return r;
}

int archive_read_support_compression_lzma(archive* a) { return orvane::install_read_filter(a, lzma_filter_ops); }

static int xz_bidder_bid(archive_read_filter_bidder*, archive_read_filter* filter)
{
    ssize_t avail;
    auto p = orvane::read_ahead(filter, 6, &avail).data();
    if (p == nullptr || avail < 6)
        return 0;
    static const unsigned char magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
    for (int i = 0; i < 6; i++)
        if (p[i] != magic[i])
            return 0;
    return 48;
}

// The raw lzma header has no magic number: the properties byte, the
// dictionary size and the uncompressed size are checked for plausibility.
static int lzma_bidder_bid(archive_read_filter_bidder*, archive_read_filter* filter)
{
    ssize_t avail;
    auto p = orvane::read_ahead(filter, 14, &avail).data();
    if (p == nullptr || avail < 14)
        return 0;
    if (p[0] > (4 * 5 + 4) * 9 + 8)
        return 0;
    int bits = (p[0] == 0x5d || p[0] == 0x5e) ? 8 : 0;
    if (archive_le64dec(p + 5) == ~std::uint64_t{0})
        bits += 64;
    const std::uint32_t dicsize = archive_le32dec(p + 1);
    bool power = false;
    for (int shift = 12; shift <= 27; shift++)
        if (dicsize == (std::uint32_t{1} << shift))
            power = true;
    if (power)
        bits += 32;
    else if (dicsize >= 0x00300000 && dicsize <= 0x03F00000 && (dicsize & 0xFFFFF) == 0 && bits == 72)
        bits += 32;
    else
        return 0;
    return bits;
}

static int xz_lzma_bidder_init(archive_read_filter* self, bool is_xz)
{
    auto state = orvane::make_filter_state<xz_private_data>(xz_out_block_size);
    if (!state)
        return orvane::fatal(self->archive, ENOMEM, "Can't allocate data for xz decompression");
    state->stream = LZMA_STREAM_INIT;
    state->stream.next_out = state->out_block.data();
    state->stream.avail_out = state->out_block.size();
    int threads = 1;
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
        mt.memlimit_threading = decoder_memlimit;
        mt.memlimit_stop = decoder_memlimit;
        ret = lzma_stream_decoder_mt(&state->stream, &mt);
    } else {
        ret = lzma_stream_decoder(&state->stream, decoder_memlimit, LZMA_CONCATENATED);
    }
    if (ret != LZMA_OK) {
        switch (ret) {
        case LZMA_MEM_ERROR:
            archive_set_error(self->archive, ENOMEM,
                              "Internal error initializing compression library: Cannot allocate memory");
            break;
        case LZMA_OPTIONS_ERROR:
            archive_set_error(self->archive, ARCHIVE_ERRNO_MISC,
                              "Internal error initializing compression library: Invalid or unsupported options");
            break;
        default:
            archive_set_error(self->archive, ARCHIVE_ERRNO_MISC, "Internal error initializing lzma library");
            break;
        }
        return ARCHIVE_FATAL;
    }
    self->data = state.release();
    self->read = xz_filter_read;
    self->skip = nullptr;
    self->close = xz_filter_close;
    return ARCHIVE_OK;
}

static int xz_bidder_init(archive_read_filter* self)
{
    self->code = ARCHIVE_COMPRESSION_XZ;
    self->name = "xz";
    return xz_lzma_bidder_init(self, true);
}

static int lzma_bidder_init(archive_read_filter* self)
{
    self->code = ARCHIVE_COMPRESSION_LZMA;
    self->name = "lzma";
    return xz_lzma_bidder_init(self, false);
}

static ssize_t xz_filter_read(archive_read_filter* self, const void** p)
{
    auto* state = static_cast<xz_private_data*>(self->data);
    state->stream.next_out = state->out_block.data();
    state->stream.avail_out = state->out_block.size();

    while (state->stream.avail_out > 0 && !state->eof) {
        ssize_t avail_in;
        const void* in = __archive_read_filter_ahead(self->upstream, 1, &avail_in);
        if (in == nullptr && avail_in < 0)
            return ARCHIVE_FATAL;
        if (in == nullptr)
            avail_in = 0;
        state->stream.next_in = static_cast<const std::uint8_t*>(in);
        state->stream.avail_in = static_cast<std::size_t>(avail_in);

        lzma_ret ret = lzma_code(&state->stream, avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
        switch (ret) {
        case LZMA_STREAM_END:
            state->eof = true;
            [[fallthrough]];
        case LZMA_OK:
            __archive_read_filter_consume(self->upstream,
                static_cast<std::int64_t>(static_cast<std::size_t>(avail_in) - state->stream.avail_in));
            break;
        case LZMA_MEM_ERROR:
            return orvane::fatal(self->archive, ENOMEM, "Lzma library error: Cannot allocate memory");
        case LZMA_MEMLIMIT_ERROR:
            return orvane::fatal(self->archive, ENOMEM, "Lzma library error: Out of memory");
        case LZMA_FORMAT_ERROR:
            return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC, "Lzma library error: format not recognized");
        case LZMA_OPTIONS_ERROR:
            return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC, "Lzma library error: Invalid options");
        case LZMA_DATA_ERROR:
            return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC, "Lzma library error: Corrupted input data");
        case LZMA_BUF_ERROR:
            return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC, "Lzma library error:  No progress is possible");
        default:
            return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC, "Lzma decompression failed:  Unknown error");
        }
    }

    const std::size_t decompressed = static_cast<std::size_t>(state->stream.next_out - state->out_block.data());
    state->total_out += static_cast<std::int64_t>(decompressed);
    *p = decompressed == 0 ? nullptr : state->out_block.data();
    return static_cast<ssize_t>(decompressed);
}

static int xz_filter_close(archive_read_filter* self)
{
    std::unique_ptr<xz_private_data> state(static_cast<xz_private_data*>(self->data));
    self->data = nullptr;
    if (state)
        lzma_end(&state->stream);
    return ARCHIVE_OK;
}
