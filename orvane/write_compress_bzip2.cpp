// bzip2 write compressor: libbz2 output in blocks of bytes_per_block.
#include "archive_private.h"
#include "compress_block.h"

#include <bzlib.h>

#include <cerrno>
#include <vector>

namespace {

struct bzip2_config {
    int compression_level;
};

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
static int archive_compressor_bzip2_write(archive_write*, const void*, std::size_t);

int archive_write_set_compression_bzip2(archive* _a)
{
    auto* a = static_cast<archive_write*>(_a);
    __archive_check_magic(a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_compression_bzip2");
    if (a->compressor.finish != nullptr)
        a->compressor.finish(a);
    auto config = orvane::make_nothrow<bzip2_config>();
    if (!config) {
        archive_set_error(a, ENOMEM, "Out of memory");
        return ARCHIVE_FATAL;
    }
    config->compression_level = 9;
    a->compressor.config = config.release();
    a->compressor.data = nullptr;
    a->compressor.init = archive_compressor_bzip2_init;
    a->compressor.options = archive_compressor_bzip2_options;
    a->compressor.finish = archive_compressor_bzip2_finish;
    a->compressor.write = nullptr;
    a->compression_code = ARCHIVE_COMPRESSION_BZIP2;
    a->compression_name = "bzip2";
    return ARCHIVE_OK;
}

static int archive_compressor_bzip2_options(archive_write* a, const char* key, const char* value)
{
    auto* config = static_cast<bzip2_config*>(a->compressor.config);
    if (std::strcmp(key, "compression-level") == 0) {
        if (value == nullptr || !(value[0] >= '0' && value[0] <= '9') || value[1] != '\0')
            return ARCHIVE_WARN;
        config->compression_level = value[0] - '0';
        // The library's block size runs from 1 to 9.
        if (config->compression_level < 1)
            config->compression_level = 1;
        return ARCHIVE_OK;
    }
    return ARCHIVE_WARN;
}

static int archive_compressor_bzip2_init(archive_write* a)
{
    if (a->client_open != nullptr) {
        int ret = a->client_open(a, a->client_data);
        if (ret != ARCHIVE_OK)
            return ret;
    }
    auto state = orvane::make_nothrow<bzip2_private>();
    if (!state) {
        archive_set_error(a, ENOMEM, "Can't allocate data for compression");
        return ARCHIVE_FATAL;
    }
    try {
        state->compressed.resize(a->bytes_per_block > 0 ? static_cast<std::size_t>(a->bytes_per_block) : 10240);
    } catch (const std::bad_alloc&) {
        archive_set_error(a, ENOMEM, "Can't allocate data for compression buffer");
        return ARCHIVE_FATAL;
    }
    state->stream.next_out = reinterpret_cast<char*>(state->compressed.data());
    state->stream.avail_out = static_cast<unsigned int>(state->compressed.size());
    a->compressor.write = archive_compressor_bzip2_write;

    const int level = static_cast<bzip2_config*>(a->compressor.config)->compression_level;
    int ret = BZ2_bzCompressInit(&state->stream, level, 0, 30);
    if (ret == BZ_OK) {
        state->initialized = true;
        a->compressor.data = state.release();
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
        if (state->stream.avail_out == 0) {
            std::size_t kept;
            if (orvane::deliver_full_block(a, state->compressed.data(), state->compressed.size(), &kept) != ARCHIVE_OK)
                return ARCHIVE_FATAL;
            state->stream.next_out = reinterpret_cast<char*>(state->compressed.data() + kept);
            state->stream.avail_out = static_cast<unsigned int>(state->compressed.size() - kept);
        }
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
    while (length > 0) {
        const unsigned int n = length > 0x40000000 ? 0x40000000u : static_cast<unsigned int>(length);
        state->total_in += n;
        state->stream.next_in = reinterpret_cast<char*>(const_cast<unsigned char*>(p));
        state->stream.avail_in = n;
        int ret = drive_compressor(a, state, false);
        if (ret != ARCHIVE_OK)
            return ret;
        p += n;
        length -= n;
    }
    return ARCHIVE_OK;
}

static int archive_compressor_bzip2_write(archive_write* a, const void* buff, std::size_t length)
{
    auto* state = static_cast<bzip2_private*>(a->compressor.data);
    if (a->client_write == nullptr) {
        archive_set_error(a, EINVAL,
                          "No write callback is registered?  This is probably an internal programming error.");
        return ARCHIVE_FATAL;
    }
    int ret = compress_bytes(a, state, static_cast<const unsigned char*>(buff), length);
    if (ret != ARCHIVE_OK)
        return ret;
    a->file_position += static_cast<std::int64_t>(length);
    return ARCHIVE_OK;
}

static int archive_compressor_bzip2_finish(archive_write* a)
{
    std::unique_ptr<bzip2_config> config(static_cast<bzip2_config*>(a->compressor.config));
    std::unique_ptr<bzip2_private> state(static_cast<bzip2_private*>(a->compressor.data));
    a->compressor.config = nullptr;
    a->compressor.data = nullptr;
    if (!state)
        return ARCHIVE_OK;

    int ret = ARCHIVE_OK;
    if (a->client_write == nullptr) {
        archive_set_error(a, EINVAL,
                          "No write callback is registered?\nThis is probably an internal programming error.");
        ret = ARCHIVE_FATAL;
    }
    for (std::size_t pad; ret == ARCHIVE_OK && (pad = orvane::padding_needed(a, state->total_in)) > 0;)
        ret = compress_bytes(a, state.get(), a->zero_block, std::min(pad, a->zero_block_size));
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
