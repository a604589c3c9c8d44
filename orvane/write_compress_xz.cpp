// xz and lzma-alone write compressors, encoded with liblzma; output in
// blocks of bytes_per_block.
#include "archive_error.h"
#include "archive_private.h"
#include "compress_block.h"

#include <lzma.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Compresses archive output into .xz or legacy .lzma streams through liblzma. Init builds the
// encoder inside one heap-held state, compress_bytes feeds input to it through xz_step, and finish
// drives the same step in finishing mode. Both formats share one set of callbacks, and the
// handle's compression_code, read at init, decides which encoder is made.
struct xz_private {
    lzma_stream stream;
    lzma_filter lzmafilters[2];
    // lzmafilters[0].options points here, so the state must stay at one address while the encoder
    // is set up.
    lzma_options_lzma lzma_opt;
    std::vector<unsigned char> compressed;
    std::uint64_t total_in;

    ~xz_private() { lzma_end(&stream); }
};

constexpr int xz_most_threads = 256;

constexpr orvane::setup_error xz_setup_errors[] = {
    {LZMA_MEM_ERROR, ENOMEM, "Cannot allocate memory"},
};

} // namespace

// Runs lzma_code once and maps its result: ARCHIVE_OK means the stream is still open, ARCHIVE_EOF
// that the trailer is out, anything else is fatal.
static int xz_step(archive_write* a, xz_private* state, bool finishing)
{
    const lzma_ret ret = lzma_code(&state->stream, finishing ? LZMA_FINISH : LZMA_RUN);
    switch (ret) {
    case LZMA_OK:
        return ARCHIVE_OK;
    case LZMA_STREAM_END:
        // liblzma ends a stream only after LZMA_FINISH, so an end during LZMA_RUN is an error.
        if (finishing)
            return ARCHIVE_EOF;
        return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "lzma compression data error");
    case LZMA_MEMLIMIT_ERROR:
        // Rounds up to whole MiB: 1048577 bytes are reported as 2, not 1.
        return orvane::fatal(a, ENOMEM, "lzma compression error: %ju MiB would have been needed",
                             static_cast<std::uintmax_t>((lzma_memusage(&state->stream) + 1024 * 1024 - 1) /
                                                      (1024 * 1024)));
    default:
        return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "lzma compression failed: lzma_code() call returned status %d",
                             static_cast<int>(ret));
    }
}

static int compress_bytes(archive_write* a, xz_private* state, const unsigned char* p, std::size_t length)
{
    state->total_in += length;
    return orvane::feed_stream<xz_step>(a, state, p, length);
}

static int archive_compressor_xz_init(archive_write* a)
{
    std::unique_ptr<xz_private> state;
    if (int ret = orvane::open_compressor(a, state); ret != ARCHIVE_OK)
        return ret;
    // Must come before point_output, because this assignment overwrites the whole struct, output
    // pointer and space included.
    state->stream = LZMA_STREAM_INIT;
    orvane::point_output(state->stream, state->compressed);

    const auto level = static_cast<std::uint32_t>(orvane::level_of(a));
    // Returns true on failure, unlike the lzma_ret calls below.
    if (lzma_lzma_preset(&state->lzma_opt, level))
        return orvane::setup_failed(a, ARCHIVE_ERRNO_MISC);
    state->lzmafilters[0].id = LZMA_FILTER_LZMA2;
    state->lzmafilters[0].options = &state->lzma_opt;
    // LZMA_VLI_UNKNOWN ends the filter chain; without it liblzma would read past the array.
    state->lzmafilters[1].id = LZMA_VLI_UNKNOWN;
    state->lzmafilters[1].options = nullptr;

    // Threads cut the xz stream into independent blocks, each of three
    // dictionaries; the lzma-alone format has no blocks and stays serial.
    const int threads = orvane::threads_of(a, xz_most_threads);
    lzma_ret ret;
    if (a->compression_code != ARCHIVE_COMPRESSION_XZ) {
        ret = lzma_alone_encoder(&state->stream, &state->lzma_opt);
    } else if (threads > 1) {
        // Zeroed fields keep liblzma's defaults; block_size 0 gives 24 MiB blocks at level 6,
        // whose dictionary is 8 MiB.
        lzma_mt mt{};
        mt.threads = static_cast<std::uint32_t>(threads);
        mt.filters = state->lzmafilters;
        mt.check = LZMA_CHECK_CRC64;
        ret = lzma_stream_encoder_mt(&state->stream, &mt);
    } else {
        ret = lzma_stream_encoder(&state->stream, state->lzmafilters, LZMA_CHECK_CRC64);
    }
    if (ret != LZMA_OK)
        return orvane::setup_failed(a, ret, xz_setup_errors, "It's a bug in liblzma");
    return orvane::start_compressor<xz_private, compress_bytes, ARCHIVE_ERRNO_PROGRAMMER>(a, std::move(state));
}

static int archive_compressor_xz_finish(archive_write* a)
{
    return orvane::finish_compressor<orvane::level_config, xz_private, compress_bytes>(
        a, ARCHIVE_ERRNO_PROGRAMMER, [a](xz_private& state) { return orvane::end_stream<xz_step>(a, &state); });
}

// Levels above 6 take more memory than they are worth here.
static constexpr orvane::write_compressor_ops xz_compressor_ops{
    archive_compressor_xz_init, orvane::level_options<0, 6, true>, archive_compressor_xz_finish,
    ARCHIVE_COMPRESSION_XZ, "xz"};

int archive_write_set_compression_xz(archive* a)
{
    return orvane::select_level_compressor(a, "archive_write_set_compression_xz", xz_compressor_ops, 6);
}

int archive_write_set_compression_lzma(archive* a)
{
    // Selects xz first, then relabels the handle; the override has to follow, as the shared ops
    // carry the xz code and name.
    int ret = archive_write_set_compression_xz(a);
    if (ret != ARCHIVE_OK)
        return ret;
    a->compression_code = ARCHIVE_COMPRESSION_LZMA;
    a->compression_name = "lzma";
    return ARCHIVE_OK;
}
