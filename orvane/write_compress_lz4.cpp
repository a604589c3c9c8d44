// lz4 write compressor: one lz4 frame around the archive stream, from
// liblz4's frame encoder; output in blocks of bytes_per_block.
#include "archive_error.h"
#include "archive_private.h"
#include "compress_block.h"
#include "skippable_frame.h"

#include <lz4frame.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace {

// Input goes to the encoder in pieces of this size, so the staging buffer
// stays at one bound of it.
constexpr std::size_t lz4_piece = 65536;

struct lz4_config {
    int compression_level = 1;
    LZ4F_blockSizeID_t block_size = LZ4F_max4MB;
    bool block_checksum = false;
    bool content_checksum = true;
};

struct lz4_private {
    LZ4F_cctx* cctx = nullptr;
    std::vector<unsigned char> staging;     // what the encoder returns
    std::vector<unsigned char> compressed;  // the block for the client
    std::size_t used = 0;
    std::uint64_t total_in = 0;

    ~lz4_private() { LZ4F_freeCompressionContext(cctx); }
};

} // namespace

static int archive_compressor_lz4_init(archive_write*);
static int archive_compressor_lz4_options(archive_write*, const char*, const char*);
static int archive_compressor_lz4_finish(archive_write*);
static int compress_bytes(archive_write*, lz4_private*, const unsigned char*, std::size_t);

int archive_write_set_compression_lz4(archive* _a)
{
    auto* a = static_cast<archive_write*>(_a);
    __archive_check_magic(a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_compression_lz4");
    if (a->compressor.finish != nullptr)
        a->compressor.finish(a);
    auto config = orvane::make_nothrow<lz4_config>();
    if (!config)
        return orvane::fatal(a, ENOMEM, "Out of memory");
    *config = lz4_config{};
    a->compressor.config = config.release();
    a->compressor.data = nullptr;
    a->compressor.init = archive_compressor_lz4_init;
    a->compressor.options = archive_compressor_lz4_options;
    a->compressor.finish = archive_compressor_lz4_finish;
    a->compressor.write = nullptr;
    a->compression_code = ARCHIVE_COMPRESSION_LZ4;
    a->compression_name = "lz4";
    return ARCHIVE_OK;
}

// Block sizes by the frame's size code (4-7) or by their size.
static bool lz4_block_size(const char* value, LZ4F_blockSizeID_t* out)
{
    static const struct { const char* name; const char* size; LZ4F_blockSizeID_t id; } sizes[] = {
        {"4", "64K", LZ4F_max64KB}, {"5", "256K", LZ4F_max256KB}, {"6", "1M", LZ4F_max1MB}, {"7", "4M", LZ4F_max4MB},
    };
    if (value == nullptr)
        return false;
    for (const auto& s : sizes) {
        if (std::strcmp(value, s.name) == 0 || strcasecmp(value, s.size) == 0) {
            *out = s.id;
            return true;
        }
    }
    return false;
}

static int archive_compressor_lz4_options(archive_write* a, const char* key, const char* value)
{
    auto* config = static_cast<lz4_config*>(a->compressor.config);
    if (std::strcmp(key, "compression-level") == 0) {
        auto level = orvane::decimal_in(value, 1, LZ4F_compressionLevel_max());
        if (!level)
            return ARCHIVE_WARN;
        config->compression_level = *level;
        return ARCHIVE_OK;
    }
    if (std::strcmp(key, "block-size") == 0)
        return lz4_block_size(value, &config->block_size) ? ARCHIVE_OK : ARCHIVE_WARN;
    // "key" gives the value "1", "!key" none.
    const bool on = value != nullptr && std::strcmp(value, "1") == 0;
    if (value != nullptr && !on)
        return ARCHIVE_WARN;
    if (std::strcmp(key, "block-checksum") == 0) {
        config->block_checksum = on;
        return ARCHIVE_OK;
    }
    if (std::strcmp(key, "content-checksum") == 0) {
        config->content_checksum = on;
        return ARCHIVE_OK;
    }
    return ARCHIVE_WARN;
}

// Appends encoder output to the client block, handing out each full one.
static int emit(archive_write* a, lz4_private* state, const unsigned char* p, std::size_t n)
{
    while (n > 0) {
        const std::size_t k = std::min(n, state->compressed.size() - state->used);
        std::memcpy(state->compressed.data() + state->used, p, k);
        state->used += k;
        p += k;
        n -= k;
        if (state->used == state->compressed.size()) {
            std::size_t kept;
            if (orvane::deliver_full_block(a, state->compressed.data(), state->compressed.size(), &kept) != ARCHIVE_OK)
                return ARCHIVE_FATAL;
            state->used = kept;
        }
    }
    return ARCHIVE_OK;
}

static int lz4_failed(archive_write* a, const char* what, std::size_t r)
{
    return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "%s: %s", what, LZ4F_getErrorName(r));
}

static int archive_compressor_lz4_init(archive_write* a)
{
    if (int ret = orvane::open_client(a); ret != ARCHIVE_OK)
        return ret;
    const auto* config = static_cast<lz4_config*>(a->compressor.config);
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockSizeID = config->block_size;
    prefs.frameInfo.blockMode = LZ4F_blockLinked;
    prefs.frameInfo.contentChecksumFlag = config->content_checksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
    prefs.frameInfo.blockChecksumFlag = config->block_checksum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
    prefs.compressionLevel = config->compression_level;

    auto state = orvane::make_compressor_state<lz4_private>(a);
    if (!state)
        return ARCHIVE_FATAL;
    try {
        state->staging.resize(std::max<std::size_t>(LZ4F_compressBound(lz4_piece, &prefs), LZ4F_HEADER_SIZE_MAX));
    } catch (const std::bad_alloc&) {
        return orvane::fatal(a, ENOMEM, "Can't allocate data for compression buffer");
    }
    if (LZ4F_isError(LZ4F_createCompressionContext(&state->cctx, LZ4F_VERSION)))
        return orvane::fatal(a, ENOMEM, "Internal error initializing compression library: Cannot allocate memory");
    const std::size_t r = LZ4F_compressBegin(state->cctx, state->staging.data(), state->staging.size(), &prefs);
    if (LZ4F_isError(r))
        return lz4_failed(a, "Internal error initializing compression library", r);
    if (emit(a, state.get(), state->staging.data(), r) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    a->compressor.data = state.release();
    a->compressor.write = orvane::compressor_write<lz4_private, compress_bytes, ARCHIVE_ERRNO_PROGRAMMER>;
    return ARCHIVE_OK;
}

static int compress_bytes(archive_write* a, lz4_private* state, const unsigned char* p, std::size_t length)
{
    state->total_in += length;
    while (length > 0) {
        const std::size_t n = std::min(length, lz4_piece);
        const std::size_t r =
            LZ4F_compressUpdate(state->cctx, state->staging.data(), state->staging.size(), p, n, nullptr);
        if (LZ4F_isError(r))
            return lz4_failed(a, "lz4 compression failed", r);
        if (emit(a, state, state->staging.data(), r) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        p += n;
        length -= n;
    }
    return ARCHIVE_OK;
}

static int archive_compressor_lz4_finish(archive_write* a)
{
    const auto state = orvane::take_compressor<lz4_config, lz4_private>(a);
    if (!state)
        return ARCHIVE_OK;

    int ret = orvane::require_client(a, ARCHIVE_ERRNO_PROGRAMMER);
    if (ret == ARCHIVE_OK)
        ret = orvane::pad_to_block(a, state->total_in, [&](const unsigned char* p, std::size_t n) {
            return compress_bytes(a, state.get(), p, n);
        });
    if (ret == ARCHIVE_OK) {
        const std::size_t r = LZ4F_compressEnd(state->cctx, state->staging.data(), state->staging.size(), nullptr);
        if (LZ4F_isError(r))
            ret = lz4_failed(a, "lz4 compression failed", r);
        else
            ret = emit(a, state.get(), state->staging.data(), r);
    }
    if (ret == ARCHIVE_OK)
        ret = orvane::deliver_last_block_skippable(a, state->compressed.data(), state->used);
    return ret;
}
