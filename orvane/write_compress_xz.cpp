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

struct xz_private {
    lzma_stream stream;
    lzma_filter lzmafilters[2];
    lzma_options_lzma lzma_opt;
    std::vector<unsigned char> compressed;
    std::uint64_t total_in;
};

constexpr int xz_most_threads = 256;

} // namespace

static int archive_compressor_xz_init(archive_write*);
static int archive_compressor_xz_options(archive_write*, const char*, const char*);
static int archive_compressor_xz_finish(archive_write*);
static int compress_bytes(archive_write*, xz_private*, const unsigned char*, std::size_t);

int archive_write_set_compression_xz(archive* a)
{
    return orvane::select_level_compressor(a, "archive_write_set_compression_xz", 6, archive_compressor_xz_init,
                                           archive_compressor_xz_options, archive_compressor_xz_finish,
                                           ARCHIVE_COMPRESSION_XZ, "xz");
}

int archive_write_set_compression_lzma(archive* a)
{
    int ret = archive_write_set_compression_xz(a);
    if (ret != ARCHIVE_OK)
        return ret;
    a->compression_code = ARCHIVE_COMPRESSION_LZMA;
    a->compression_name = "lzma";
    return ARCHIVE_OK;
}

// Levels above 6 take more memory than they are worth here.
static int archive_compressor_xz_options(archive_write* a, const char* key, const char* value)
{
    if (std::strcmp(key, "threads") == 0)
        return orvane::threads_option(a, value);
    return orvane::level_option(a, key, value, 0, 6);
}

static int archive_compressor_xz_init(archive_write* a)
{
    if (int ret = orvane::open_client(a); ret != ARCHIVE_OK)
        return ret;
    auto state = orvane::make_compressor_state<xz_private>(a);
    if (!state)
        return ARCHIVE_FATAL;
    state->stream = LZMA_STREAM_INIT;
    state->stream.next_out = state->compressed.data();
    state->stream.avail_out = state->compressed.size();

    const auto level = static_cast<std::uint32_t>(orvane::level_of(a));
    if (lzma_lzma_preset(&state->lzma_opt, level))
        return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Internal error initializing compression library");
    state->lzmafilters[0].id = LZMA_FILTER_LZMA2;
    state->lzmafilters[0].options = &state->lzma_opt;
    state->lzmafilters[1].id = LZMA_VLI_UNKNOWN;
    state->lzmafilters[1].options = nullptr;

    // Threads cut the xz stream into independent blocks, each of three
    // dictionaries; the lzma-alone format has no blocks and stays serial.
    const int threads = orvane::resolve_threads(
        static_cast<orvane::level_config*>(a->compressor.config)->threads, xz_most_threads);
    lzma_ret ret;
    if (a->compression_code != ARCHIVE_COMPRESSION_XZ) {
        ret = lzma_alone_encoder(&state->stream, &state->lzma_opt);
    } else if (threads > 1) {
        lzma_mt mt{};
        mt.threads = static_cast<std::uint32_t>(threads);
        mt.filters = state->lzmafilters;
        mt.check = LZMA_CHECK_CRC64;
        ret = lzma_stream_encoder_mt(&state->stream, &mt);
    } else {
        ret = lzma_stream_encoder(&state->stream, state->lzmafilters, LZMA_CHECK_CRC64);
    }
    if (ret == LZMA_OK) {
        a->compressor.data = state.release();
        a->compressor.write = orvane::compressor_write<xz_private, compress_bytes, ARCHIVE_ERRNO_PROGRAMMER>;
        return ARCHIVE_OK;
    }
    if (ret == LZMA_MEM_ERROR)
        archive_set_error(a, ENOMEM, "Internal error initializing compression library: Cannot allocate memory");
    else
        archive_set_error(a, ARCHIVE_ERRNO_MISC,
                          "Internal error initializing compression library: It's a bug in liblzma");
    return ARCHIVE_FATAL;
}

static int drive_compressor(archive_write* a, xz_private* state, bool finishing)
{
    for (;;) {
        if (orvane::refill_output(a, state->stream, state->compressed) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        if (!finishing && state->stream.avail_in == 0)
            return ARCHIVE_OK;
        lzma_ret ret = lzma_code(&state->stream, finishing ? LZMA_FINISH : LZMA_RUN);
        switch (ret) {
        case LZMA_OK:
            if (!finishing && state->stream.avail_in == 0)
                return ARCHIVE_OK;
            break;
        case LZMA_STREAM_END:
            if (finishing)
                return ARCHIVE_OK;
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "lzma compression data error");
        case LZMA_MEMLIMIT_ERROR:
            return orvane::fatal(a, ENOMEM, "lzma compression error: %ju MiB would have been needed",
                                 static_cast<std::uintmax_t>((lzma_memusage(&state->stream) + 1024 * 1024 - 1) /
                                                          (1024 * 1024)));
        default:
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "lzma compression failed: lzma_code() call returned status %d",
                                 static_cast<int>(ret));
        }
    }
}

static int compress_bytes(archive_write* a, xz_private* state, const unsigned char* p, std::size_t length)
{
    state->total_in += length;
    state->stream.next_in = p;
    state->stream.avail_in = length;
    return drive_compressor(a, state, false);
}

static int archive_compressor_xz_finish(archive_write* a)
{
    const auto state = orvane::take_compressor<orvane::level_config, xz_private>(a);
    if (!state)
        return ARCHIVE_OK;

    int ret = orvane::require_client(a, ARCHIVE_ERRNO_PROGRAMMER);
    if (ret == ARCHIVE_OK)
        ret = orvane::pad_to_block(a, state->total_in, [&](const unsigned char* p, std::size_t n) {
            return compress_bytes(a, state.get(), p, n);
        });
    if (ret == ARCHIVE_OK)
        ret = drive_compressor(a, state.get(), true);
    if (ret == ARCHIVE_OK) {
        std::size_t used = state->compressed.size() - state->stream.avail_out;
        ret = orvane::deliver_last_block(a, state->compressed.data(), state->compressed.size(), used);
    }
    lzma_end(&state->stream);
    return ret;
}
