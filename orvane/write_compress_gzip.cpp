// gzip write compressor: one gzip member around the archive stream, raw
// deflate from zlib, output in blocks of bytes_per_block.
#include "archive_private.h"
#include "compress_block.h"

#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

namespace {

struct gzip_private {
    z_stream stream;
    std::vector<unsigned char> compressed;
    uLong crc;
    std::uint64_t total_in;
};

} // namespace

static int archive_compressor_gzip_init(archive_write*);
static int archive_compressor_gzip_options(archive_write*, const char*, const char*);
static int archive_compressor_gzip_finish(archive_write*);
static int archive_compressor_gzip_write(archive_write*, const void*, std::size_t);

int archive_write_set_compression_gzip(archive* a)
{
    return orvane::select_level_compressor(a, "archive_write_set_compression_gzip", Z_DEFAULT_COMPRESSION,
                                           archive_compressor_gzip_init, archive_compressor_gzip_options,
                                           archive_compressor_gzip_finish, ARCHIVE_COMPRESSION_GZIP, "gzip");
}

// "!timestamp" leaves the time out of the header (it is never given a name).
static int archive_compressor_gzip_options(archive_write* a, const char* key, const char* value)
{
    if (std::strcmp(key, "timestamp") == 0) {
        static_cast<orvane::level_config*>(a->compressor.config)->no_timestamp = value == nullptr;
        return ARCHIVE_OK;
    }
    return orvane::level_option(a, key, value, 0, 9);
}

static int archive_compressor_gzip_init(archive_write* a)
{
    if (int ret = orvane::open_client(a); ret != ARCHIVE_OK)
        return ret;
    if (a->bytes_per_block < 10) {
        archive_set_error(a, EINVAL, "GZip compressor requires a minimum 10 byte block size");
        return ARCHIVE_FATAL;
    }
    auto state = orvane::make_nothrow<gzip_private>();
    if (!state) {
        archive_set_error(a, ENOMEM, "Can't allocate data for compression");
        return ARCHIVE_FATAL;
    }
    try {
        state->compressed.resize(static_cast<std::size_t>(a->bytes_per_block));
    } catch (const std::bad_alloc&) {
        archive_set_error(a, ENOMEM, "Can't allocate data for compression buffer");
        return ARCHIVE_FATAL;
    }
    state->crc = crc32(0L, Z_NULL, 0);

    unsigned char* h = state->compressed.data();
    const bool no_time = static_cast<orvane::level_config*>(a->compressor.config)->no_timestamp;
    const std::uint32_t t = no_time ? 0 : static_cast<std::uint32_t>(std::time(nullptr));
    h[0] = 0x1F;
    h[1] = 0x8B;
    h[2] = 8;
    h[3] = 0;
    archive_le32enc(h + 4, t);
    h[8] = 0;
    h[9] = 3;
    state->stream = z_stream{};
    state->stream.next_out = h + 10;
    state->stream.avail_out = static_cast<uInt>(state->compressed.size() - 10);

    const int level = orvane::level_of(a);
    int ret = deflateInit2(&state->stream, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    if (ret == Z_OK) {
        a->compressor.data = state.release();
        a->compressor.write = archive_compressor_gzip_write;
        return ARCHIVE_OK;
    }
    switch (ret) {
    case Z_STREAM_ERROR:
        archive_set_error(a, ARCHIVE_ERRNO_MISC,
                          "Internal error initializing compression library: invalid setup parameter");
        break;
    case Z_MEM_ERROR:
        archive_set_error(a, ENOMEM, "Internal error initializing compression library");
        break;
    case Z_VERSION_ERROR:
        archive_set_error(a, ARCHIVE_ERRNO_MISC,
                          "Internal error initializing compression library: invalid library version");
        break;
    default:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Internal error initializing compression library");
        break;
    }
    return ARCHIVE_FATAL;
}

static int drive_compressor(archive_write* a, gzip_private* state, bool finishing)
{
    for (;;) {
        if (orvane::refill_output(a, state->stream, state->compressed) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        if (!finishing && state->stream.avail_in == 0)
            return ARCHIVE_OK;
        int ret = deflate(&state->stream, finishing ? Z_FINISH : Z_NO_FLUSH);
        switch (ret) {
        case Z_OK:
            if (!finishing && state->stream.avail_in == 0)
                return ARCHIVE_OK;
            break;
        case Z_STREAM_END:
            return ARCHIVE_OK;
        default:
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "GZip compression failed: deflate() call returned status %d", ret);
            return ARCHIVE_FATAL;
        }
    }
}

static int compress_bytes(archive_write* a, gzip_private* state, const unsigned char* p, std::size_t length)
{
    return orvane::feed_in_pieces(p, length, [&](const unsigned char* piece, std::size_t n) {
        state->crc = crc32(state->crc, piece, static_cast<uInt>(n));
        state->total_in += n;
        state->stream.next_in = const_cast<Bytef*>(piece);
        state->stream.avail_in = static_cast<uInt>(n);
        return drive_compressor(a, state, false);
    });
}

static int archive_compressor_gzip_write(archive_write* a, const void* buff, std::size_t length)
{
    auto* state = static_cast<gzip_private*>(a->compressor.data);
    return orvane::write_compressed(a, ARCHIVE_ERRNO_PROGRAMMER, buff, length, [&](const unsigned char* p, std::size_t n) {
        return compress_bytes(a, state, p, n);
    });
}

static int archive_compressor_gzip_finish(archive_write* a)
{
    std::unique_ptr<orvane::level_config> config(static_cast<orvane::level_config*>(a->compressor.config));
    std::unique_ptr<gzip_private> state(static_cast<gzip_private*>(a->compressor.data));
    a->compressor.config = nullptr;
    a->compressor.data = nullptr;
    if (!state)
        return ARCHIVE_OK;

    int ret = ARCHIVE_OK;
    if (a->client_write == nullptr) {
        archive_set_error(a, ARCHIVE_ERRNO_PROGRAMMER, "%s", orvane::no_write_callback);
        ret = ARCHIVE_FATAL;
    }
    if (ret == ARCHIVE_OK)
        ret = orvane::pad_to_block(a, state->total_in, [&](const unsigned char* p, std::size_t n) {
            return compress_bytes(a, state.get(), p, n);
        });
    if (ret == ARCHIVE_OK)
        ret = drive_compressor(a, state.get(), true);
    if (ret == ARCHIVE_OK) {
        unsigned char trailer[8];
        archive_le32enc(trailer, static_cast<std::uint32_t>(state->crc));
        archive_le32enc(trailer + 4, static_cast<std::uint32_t>(state->total_in & 0xFFFFFFFFu));
        std::size_t tocopy = std::min<std::size_t>(8, state->stream.avail_out);
        std::memcpy(state->stream.next_out, trailer, tocopy);
        state->stream.next_out += tocopy;
        state->stream.avail_out -= static_cast<uInt>(tocopy);
        std::size_t used = static_cast<std::size_t>(state->stream.next_out - state->compressed.data());
        if (tocopy < 8) {
            std::size_t kept;
            ret = orvane::deliver_full_block(a, state->compressed.data(), state->compressed.size(), &kept);
            if (ret == ARCHIVE_OK) {
                std::memcpy(state->compressed.data() + kept, trailer + tocopy, 8 - tocopy);
                used = kept + 8 - tocopy;
            }
        }
        if (ret == ARCHIVE_OK)
            ret = orvane::deliver_last_block(a, state->compressed.data(), state->compressed.size(), used);
    }
    if (deflateEnd(&state->stream) != Z_OK && ret == ARCHIVE_OK) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Failed to clean up compressor");
        ret = ARCHIVE_FATAL;
    }
    return ret;
}
