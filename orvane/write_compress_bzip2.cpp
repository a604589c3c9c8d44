// bzip2 write compressor: libbz2 output in blocks of bytes_per_block.
#include "archive_error.h"
#include "archive_private.h"
#include "compress_block.h"

#include <bzlib.h>

#include <cerrno>
#include <vector>

namespace {

// Holds the state of one bzip2 compression and connects libbz2 to the shared compressor helpers.
// Init points the stream at the output buffer and starts the library, writes feed input through
// bzip2_step(), and finish drains what the library still holds before releasing it. The
// `initialized` flag tells the destructor whether the library's own memory still has to be
// released.
struct bzip2_private {
    bz_stream stream;
    std::vector<unsigned char> compressed;
    std::uint64_t total_in;
    bool initialized;

    ~bzip2_private()
    {
        if (initialized)
            BZ2_bzCompressEnd(&stream);
    }
};

constexpr orvane::setup_error bzip2_setup_errors[] = {
    {BZ_PARAM_ERROR, ARCHIVE_ERRNO_MISC, "invalid setup parameter"},
    {BZ_MEM_ERROR, ENOMEM, "out of memory"},
    {BZ_CONFIG_ERROR, ARCHIVE_ERRNO_MISC, "mis-compiled library"},
};

} // namespace

static int bzip2_step(archive_write* a, bzip2_private* state, bool finishing)
{
    const int ret = BZ2_bzCompress(&state->stream, finishing ? BZ_FINISH : BZ_RUN);
    switch (ret) {
    // BZ_FINISH_OK means that output is still pending and the step must be repeated;
    // BZ_STREAM_END, reported as ARCHIVE_EOF, is what ends the finishing.
    case BZ_RUN_OK:
    case BZ_FINISH_OK:
        return ARCHIVE_OK;
    case BZ_STREAM_END:
        return ARCHIVE_EOF;
    default:
        return orvane::fatal(a, EINVAL, "Bzip2 compression failed; BZ2_bzCompress() returned %d", ret);
    }
}

static int compress_bytes(archive_write* a, bzip2_private* state, const unsigned char* p, std::size_t length)
{
    // The stream counts its input in an unsigned int, which a size_t length can exceed, so long
    // writes go in as several pieces.
    return orvane::feed_in_pieces(p, length, orvane::uint_counter_piece, [&](const unsigned char* piece, std::size_t n) {
        state->total_in += n;
        return orvane::feed_stream<bzip2_step>(a, state, piece, n);
    });
}

static int archive_compressor_bzip2_init(archive_write* a)
{
    std::unique_ptr<bzip2_private> state;
    if (int ret = orvane::open_compressor(a, state); ret != ARCHIVE_OK)
        return ret;
    orvane::point_output(state->stream, state->compressed);
    const int ret = BZ2_bzCompressInit(&state->stream, orvane::level_of(a), 0, 30);
    if (ret != BZ_OK)
        return orvane::setup_failed(a, ret, bzip2_setup_errors);
    // Set only after the library's setup succeeded, since the destructor passes the stream to
    // BZ2_bzCompressEnd() when it is set.
    state->initialized = true;
    return orvane::start_compressor<bzip2_private, compress_bytes, EINVAL>(a, std::move(state));
}

static int archive_compressor_bzip2_finish(archive_write* a)
{
    return orvane::finish_compressor<orvane::level_config, bzip2_private, compress_bytes>(
        a, EINVAL,
        [a](bzip2_private& state) {
            const int ret = orvane::end_stream<bzip2_step>(a, &state);
            // Cleared before the release below so that the destructor does not end the same stream
            // twice. The release happens even when end_stream() failed, and its outcome is passed
            // on along with `ret`.
            state.initialized = false;
            return orvane::after_release(a, BZ2_bzCompressEnd(&state.stream) == BZ_OK, EINVAL, ret);
        },
        "No write callback is registered?\nThis is probably an internal programming error.");
}

// The library's block size runs from 1 to 9, so level 0 counts as 1.
static constexpr orvane::write_compressor_ops bzip2_compressor_ops{
    archive_compressor_bzip2_init, orvane::level_options<1, 9>, archive_compressor_bzip2_finish,
    ARCHIVE_COMPRESSION_BZIP2, "bzip2"};

int archive_write_set_compression_bzip2(archive* a)
{
    return orvane::select_level_compressor(a, "archive_write_set_compression_bzip2", bzip2_compressor_ops, 9);
}
