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

static int archive_compressor_zstd_options(archive_write* a, const char* key, const char* value)
{
    if (std::strcmp(key, "compression-level") == 0)
        return orvane::decimal_option(orvane::config_of<orvane::level_config>(a).compression_level, value, 1,
                                      ZSTD_maxCLevel());
    if (std::strcmp(key, "threads") == 0)
        return orvane::threads_option(a, value);
    return ARCHIVE_WARN;
}

static int drive_compressor(archive_write* a, zstd_private* state, ZSTD_inBuffer& in, ZSTD_EndDirective mode)
{
    for (;;) {
        if (state->out.pos == state->out.size) {
            if (orvane::write_all(a, state->compressed.data(), state->compressed.size()) != ARCHIVE_OK)
                return ARCHIVE_FATAL;
            state->out.pos = 0;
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

static int archive_compressor_zstd_init(archive_write* a)
{
    std::unique_ptr<zstd_private> state;
    if (int ret = orvane::open_compressor(a, state); ret != ARCHIVE_OK)
        return ret;
    state->out = ZSTD_outBuffer{state->compressed.data(), state->compressed.size(), 0};
    state->cctx = ZSTD_createCCtx();
    if (state->cctx == nullptr)
        return orvane::setup_failed(a, ENOMEM, "Cannot allocate memory");
    const int level = orvane::level_of(a);
    std::size_t r = ZSTD_CCtx_setParameter(state->cctx, ZSTD_c_compressionLevel, level);
    if (ZSTD_isError(r))
        return orvane::setup_failed(a, ARCHIVE_ERRNO_MISC, ZSTD_getErrorName(r));
    // Readers then notice corruption that still decodes.
    r = ZSTD_CCtx_setParameter(state->cctx, ZSTD_c_checksumFlag, 1);
    if (ZSTD_isError(r))
        return orvane::setup_failed(a, ARCHIVE_ERRNO_MISC, ZSTD_getErrorName(r));
    // One thread keeps the single-threaded frame, made in this thread.
    const int threads = orvane::threads_of(a, zstd_most_workers);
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
    orvane::start_compressor<zstd_private, compress_bytes, ARCHIVE_ERRNO_PROGRAMMER>(a, std::move(state));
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

static int archive_compressor_zstd_finish(archive_write* a)
{
    return orvane::finish_compressor<orvane::level_config, zstd_private, compress_bytes>(
        a, ARCHIVE_ERRNO_PROGRAMMER, [a](zstd_private& state) {
            ZSTD_inBuffer none{nullptr, 0, 0};
            const int ret = drive_compressor(a, &state, none, ZSTD_e_end);
            if (ret != ARCHIVE_OK)
                return ret;
            return orvane::deliver_last_block_skippable(a, state.compressed.data(), state.out.pos);
        });
}

static constexpr orvane::write_compressor_ops zstd_compressor_ops{
    archive_compressor_zstd_init, archive_compressor_zstd_options, archive_compressor_zstd_finish,
    ARCHIVE_COMPRESSION_ZSTD, "zstd"};

int archive_write_set_compression_zstd(archive* a)
{
    return orvane::select_level_compressor(a, "archive_write_set_compression_zstd", zstd_compressor_ops,
                                           zstd_default_level);
}
