// bzip2 write compressor: libbz2 output in blocks of bytes_per_block.
#include "archive_error.h"
#include "archive_private.h"
#include "compress_block.h"

#include <bzlib.h>

#include <cerrno>
#include <vector>

namespace {

struct bzip2_private {
    bz_stream stream;
    std::vector<unsigned char> compressed;
    std::uint64_t total_in;
    bool initialized;
};

} // namespace

static int archive_compressor_bzip2_init(archive_write*);
static int archive_compressor_bzip2_options(archive_write*, const char*, const char*);
static int archive_compressor_bzip2_finish(archive_write*);
static int compress_bytes(archive_write*, bzip2_private*, const unsigned char*, std::size_t);

int archive_write_set_compression_bzip2(archive* a)
{
    return orvane::select_level_compressor(a, "archive_write_set_compression_bzip2", 9,
                                           archive_compressor_bzip2_init, archive_compressor_bzip2_options,
                                           archive_compressor_bzip2_finish, ARCHIVE_COMPRESSION_BZIP2, "bzip2");
}

// The library's block size runs from 1 to 9, so level 0 counts as 1.
static int archive_compressor_bzip2_options(archive_write* a, const char* key, const char* value)
{
    return orvane::level_option(a, key, value, 1, 9);
}

static int archive_compressor_bzip2_init(archive_write* a)
{
    if (int ret = orvane::open_client(a); ret != ARCHIVE_OK)
        return ret;
    auto state = orvane::make_compressor_state<bzip2_private>(a);
    if (!state)
        return ARCHIVE_FATAL;
    state->stream.next_out = reinterpret_cast<char*>(state->compressed.data());
    state->stream.avail_out = static_cast<unsigned int>(state->compressed.size());

    const int level = orvane::level_of(a);
    int ret = BZ2_bzCompressInit(&state->stream, level, 0, 30);
    if (ret == BZ_OK) {
        state->initialized = true;
        a->compressor.data = state.release();
        a->compressor.write = orvane::compressor_write<bzip2_private, compress_bytes, EINVAL>;
        return ARCHIVE_OK;
    }
    switch (ret) {
    case BZ_PARAM_ERROR:
        archive_set_error(a, ARCHIVE_ERRNO_MISC,
                          "Internal error initializing compression library: invalid setup parameter");
        break;
    case BZ_MEM_ERROR:
        archive_set_error(a, ENOMEM, "Internal error initializing compression library: out of memory");
        break;
    case BZ_CONFIG_ERROR:
        archive_set_error(a, ARCHIVE_ERRNO_MISC,
                          "Internal error initializing compression library: mis-compiled library");
        break;
    default:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Internal error initializing compression library");
        break;
    }
    return ARCHIVE_FATAL;
}

static int drive_compressor(archive_write* a, bzip2_private* state, bool finishing)
{
    for (;;) {
        if (orvane::refill_output(a, state->stream, state->compressed) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        if (!finishing && state->stream.avail_in == 0)
            return ARCHIVE_OK;
        int ret = BZ2_bzCompress(&state->stream, finishing ? BZ_FINISH : BZ_RUN);
        switch (ret) {
        case BZ_RUN_OK:
            if (!finishing && state->stream.avail_in == 0)
                return ARCHIVE_OK;
            break;
        case BZ_FINISH_OK:
            break;
        case BZ_STREAM_END:
            return ARCHIVE_OK;
        default:
            archive_set_error(a, EINVAL, "Bzip2 compression failed; BZ2_bzCompress() returned %d", ret);
            return ARCHIVE_FATAL;
        }
    }
}

static int compress_bytes(archive_write* a, bzip2_private* state, const unsigned char* p, std::size_t length)
{
    return orvane::feed_in_pieces(p, length, [&](const unsigned char* piece, std::size_t n) {
        state->total_in += n;
        state->stream.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(piece));
        state->stream.avail_in = static_cast<unsigned int>(n);
        return drive_compressor(a, state, false);
    });
}

static int archive_compressor_bzip2_finish(archive_write* a)
{
    const auto state = orvane::take_compressor<orvane::level_config, bzip2_private>(a);
    if (!state)
        return ARCHIVE_OK;

    int ret = orvane::require_client(a, EINVAL,
                                     "No write callback is registered?\nThis is probably an internal programming error.");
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
    if (BZ2_bzCompressEnd(&state->stream) != BZ_OK && ret == ARCHIVE_OK) {
        archive_set_error(a, EINVAL, "Failed to clean up compressor");
        ret = ARCHIVE_FATAL;
    }
    return ret;
}
