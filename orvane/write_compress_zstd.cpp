// zstd write compressor: one zstd frame with a content checksum around the
// archive stream, from libzstd (on its worker threads when asked); output
// in blocks of bytes_per_block.
#include "archive_error.h"
#include "archive_private.h"
#include "compress_block.h"
#include "skippable_frame.h"

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace {

constexpr int zstd_default_level = 3;
constexpr int zstd_highest_normal_level = 19;
// Workers beyond this gain nothing and cost a job buffer each.
constexpr int zstd_most_workers = 64;
constexpr int zstd_small_job_levels = 9;
constexpr int zstd_job_budget = 24 << 20;
constexpr int zstd_min_job = 512 << 10;  // the smallest job libzstd takes
constexpr int zstd_max_job = 8 << 20;    // what it picks itself at level 3

struct zstd_private {
    ZSTD_CCtx* cctx = nullptr;
    std::vector<unsigned char> compressed;
    ZSTD_outBuffer out{};
    std::uint64_t total_in = 0;

    ~zstd_private() { ZSTD_freeCCtx(cctx); }
};

} // namespace

static int archive_compressor_zstd_init(archive_write*);
static int archive_compressor_zstd_options(archive_write*, const char*, const char*);
static int archive_compressor_zstd_finish(archive_write*);
static int compress_bytes(archive_write*, zstd_private*, const unsigned char*, std::size_t);

int archive_write_set_compression_zstd(archive* a)
{
    return orvane::select_level_compressor(a, "archive_write_set_compression_zstd", zstd_default_level,
                                           archive_compressor_zstd_init, archive_compressor_zstd_options,
                                           archive_compressor_zstd_finish, ARCHIVE_COMPRESSION_ZSTD, "zstd");
}

static int archive_compressor_zstd_options(archive_write* a, const char* key, const char* value)
{
    auto* config = static_cast<orvane::level_config*>(a->compressor.config);
    if (std::strcmp(key, "compression-level") == 0) {
        auto level = orvane::decimal_in(value, 1, ZSTD_maxCLevel());
        if (!level)
            return ARCHIVE_WARN;
        config->compression_level = *level;
        return ARCHIVE_OK;
    }
    if (std::strcmp(key, "threads") == 0)
        return orvane::threads_option(a, value);
    return ARCHIVE_WARN;
}

static int zstd_setup_failed(archive_write* a, std::size_t r)
{
    return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Internal error initializing compression library: %s",
                         ZSTD_getErrorName(r));
}

static int archive_compressor_zstd_init(archive_write* a)
{
    if (int ret = orvane::open_client(a); ret != ARCHIVE_OK)
        return ret;
    auto state = orvane::make_compressor_state<zstd_private>(a);
    if (!state)
        return ARCHIVE_FATAL;
    state->out = ZSTD_outBuffer{state->compressed.data(), state->compressed.size(), 0};
    state->cctx = ZSTD_createCCtx();
    if (state->cctx == nullptr)
        return orvane::fatal(a, ENOMEM, "Internal error initializing compression library: Cannot allocate memory");
    const auto* config = static_cast<orvane::level_config*>(a->compressor.config);
    const int level = config->compression_level;
    std::size_t r = ZSTD_CCtx_setParameter(state->cctx, ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(r))
        return zstd_setup_failed(a, r);
    // Readers then notice corruption that still decodes.
    r = ZSTD_CCtx_setParameter(state->cctx, ZSTD_c_checksumFlag, 1);
    if (ZSTD_isError(r))
        return zstd_setup_failed(a, r);
    // One thread keeps the single-threaded frame, made in this thread.
    const int threads = orvane::resolve_threads(config->threads, zstd_most_workers);
    if (threads > 1) {
        r = ZSTD_CCtx_setParameter(state->cctx, ZSTD_c_nbWorkers, threads);
        // Every worker holds about one and a half jobs; at the fast levels
        // the jobs shrink as workers grow, so the total stays near what a
        // few workers take (a little ratio for a bounded footprint).
        if (!ZSTD_isError(r) && level <= zstd_small_job_levels)
            r = ZSTD_CCtx_setParameter(state->cctx, ZSTD_c_jobSize,
                                       static_cast<int>(std::clamp(zstd_job_budget / threads, zstd_min_job, zstd_max_job)));
        if (ZSTD_isError(r))
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "zstd compression cannot use %d threads: %s", threads,
                                 ZSTD_getErrorName(r));
    }
    a->compressor.data = state.release();
    a->compressor.write = orvane::compressor_write<zstd_private, compress_bytes, ARCHIVE_ERRNO_PROGRAMMER>;
    if (level > zstd_highest_normal_level) {
        // 20 and up raise the window to 32-128 MiB, which every reader needs
        // too, and compressing takes several times that.
        return orvane::warn(a, ARCHIVE_ERRNO_MISC,
                            "zstd compression level %d needs much more memory: a window of up to %d MiB "
                            "to decompress, and several times that to compress",
                            level, 32 << (level - 20));
    }
    return ARCHIVE_OK;
}

static int drive_compressor(archive_write* a, zstd_private* state, ZSTD_inBuffer& in, ZSTD_EndDirective mode)
{
    for (;;) {
        if (state->out.pos == state->out.size) {
            std::size_t kept;
            if (orvane::deliver_full_block(a, state->compressed.data(), state->compressed.size(), &kept) != ARCHIVE_OK)
                return ARCHIVE_FATAL;
            state->out.pos = kept;
        }
        const std::size_t r = ZSTD_compressStream2(state->cctx, &state->out, &in, mode);
        if (ZSTD_isError(r))
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "zstd compression failed: %s", ZSTD_getErrorName(r));
        if (mode == ZSTD_e_continue && in.pos == in.size)
            return ARCHIVE_OK;
        if (mode == ZSTD_e_end && r == 0)
            return ARCHIVE_OK;
    }
}

static int compress_bytes(archive_write* a, zstd_private* state, const unsigned char* p, std::size_t length)
{
    state->total_in += length;
    ZSTD_inBuffer in{p, length, 0};
    return drive_compressor(a, state, in, ZSTD_e_continue);
}

static int archive_compressor_zstd_finish(archive_write* a)
{
    const auto state = orvane::take_compressor<orvane::level_config, zstd_private>(a);
    if (!state)
        return ARCHIVE_OK;

    int ret = orvane::require_client(a, ARCHIVE_ERRNO_PROGRAMMER);
    if (ret == ARCHIVE_OK)
        ret = orvane::pad_to_block(a, state->total_in, [&](const unsigned char* p, std::size_t n) {
            return compress_bytes(a, state.get(), p, n);
        });
    if (ret == ARCHIVE_OK) {
        ZSTD_inBuffer none{nullptr, 0, 0};
        ret = drive_compressor(a, state.get(), none, ZSTD_e_end);
    }
    if (ret == ARCHIVE_OK)
        ret = orvane::deliver_last_block_skippable(a, state->compressed.data(), state->out.pos);
    return ret;
}
