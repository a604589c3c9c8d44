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

// Filled by the options and read once, when init opens the frame; a later change does not reach a
// frame already begun.
struct lz4_config {
    int compression_level = 1;
    LZ4F_blockSizeID_t block_size = LZ4F_max4MB;
    bool block_checksum = false;
    bool content_checksum = true;
};

// Encoder output lands in staging first and emit then copies it into compressed, because one
// encoder call may return nothing, part of a client block or several blocks.
struct lz4_private {
    LZ4F_cctx* cctx = nullptr;
    std::vector<unsigned char> staging;     // what the encoder returns
    std::vector<unsigned char> compressed;  // the block for the client
    // Bytes filled in compressed. After a successful emit it is below the block size, since a full
    // block is written at once.
    std::size_t used = 0;
    std::uint64_t total_in = 0;

    // Also runs when init gives up before the context exists; the lz4 call accepts null.
    ~lz4_private() { LZ4F_freeCompressionContext(cctx); }
};

} // namespace

// Block sizes by the frame's size code (4-7) or by their size.
static bool lz4_block_size(const char* value, LZ4F_blockSizeID_t* out)
{
    static const struct { const char* name; const char* size; LZ4F_blockSizeID_t id; } sizes[] = {
        {"4", "64K", LZ4F_max64KB}, {"5", "256K", LZ4F_max256KB}, {"6", "1M", LZ4F_max1MB}, {"7", "4M", LZ4F_max4MB},
    };
    // strcmp must not see a null value, so an option without one is refused first.
    if (value == nullptr)
        return false;
    for (const auto& s : sizes) {
        // The size is matched without regard to case, so "6", "1M" and "1m" all choose the same
        // block size.
        if (std::strcmp(value, s.name) == 0 || strcasecmp(value, s.size) == 0) {
            *out = s.id;
            return true;
        }
    }
    // The output is left alone here, so a refused value keeps the earlier block size.
    return false;
}

static int archive_compressor_lz4_options(archive_write* a, const char* key, const char* value)
{
    auto* config = &orvane::config_of<lz4_config>(a);
    // This key and block-size take values of their own, so they are handled before the on/off
    // parsing below, which would refuse a level such as 9.
    if (std::strcmp(key, "compression-level") == 0)
        return orvane::decimal_option(config->compression_level, value, 1, LZ4F_compressionLevel_max());
    if (std::strcmp(key, "block-size") == 0)
        return lz4_block_size(value, &config->block_size) ? ARCHIVE_OK : ARCHIVE_WARN;
    // "key" gives the value "1", "!key" none.
    const bool on = value != nullptr && std::strcmp(value, "1") == 0;
    // Only "1" or no value passes: "!content-checksum" turns the checksum off, while
    // "content-checksum=0" gets a warning and changes nothing.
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
        // With 10 bytes used in a 16-byte block and 20 to add, the first round copies 6 and writes
        // the block, and the second copies 14 into the emptied one.
        const std::size_t k = std::min(n, state->compressed.size() - state->used);
        std::memcpy(state->compressed.data() + state->used, p, k);
        state->used += k;
        p += k;
        n -= k;
        if (state->used == state->compressed.size()) {
            if (orvane::write_all(a, state->compressed.data(), state->compressed.size()) != ARCHIVE_OK)
                return ARCHIVE_FATAL;
            state->used = 0;
        }
    }
    return ARCHIVE_OK;
}

static int lz4_failed(archive_write* a, const char* what, std::size_t r)
{
    return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "%s: %s", what, LZ4F_getErrorName(r));
}

static int compress_bytes(archive_write* a, lz4_private* state, const unsigned char* p, std::size_t length)
{
    state->total_in += length;
    return orvane::feed_in_pieces(p, length, lz4_piece, [&](const unsigned char* piece, std::size_t n) {
        // The encoder may keep input back until it has a whole block, so a result of 0 is normal
        // and emit then does nothing. Null options promise nothing about the source staying in
        // place, so the caller may reuse its buffer after the call.
        const std::size_t r =
            LZ4F_compressUpdate(state->cctx, state->staging.data(), state->staging.size(), piece, n, nullptr);
        if (LZ4F_isError(r))
            return lz4_failed(a, "lz4 compression failed", r);
        return emit(a, state, state->staging.data(), r);
    });
}

static int archive_compressor_lz4_init(archive_write* a)
{
    std::unique_ptr<lz4_private> state;
    if (int ret = orvane::open_compressor(a, state); ret != ARCHIVE_OK)
        return ret;
    const auto& config = orvane::config_of<lz4_config>(a);
    // Zeroed fields are lz4's defaults: the content size is left out of the header, as it is not
    // known yet, and automatic flushing is off.
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockSizeID = config.block_size;
    // Linked blocks may refer back to data of earlier blocks, which helps small block sizes but
    // means a reader must decode them in order.
    prefs.frameInfo.blockMode = LZ4F_blockLinked;
    prefs.frameInfo.contentChecksumFlag = config.content_checksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
    prefs.frameInfo.blockChecksumFlag = config.block_checksum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
    prefs.compressionLevel = config.compression_level;
    try {
        // The bound covers one piece plus whatever the encoder still holds from earlier ones, so
        // no update can overrun staging. It depends on the preferences, so they must be complete
        // by now. The header maximum is there for LZ4F_compressBegin, which writes into the same
        // buffer.
        state->staging.resize(std::max<std::size_t>(LZ4F_compressBound(lz4_piece, &prefs), LZ4F_HEADER_SIZE_MAX));
    } catch (const std::bad_alloc&) {
        return orvane::fatal(a, ENOMEM, "Can't allocate data for compression buffer");
    }
    if (LZ4F_isError(LZ4F_createCompressionContext(&state->cctx, LZ4F_VERSION)))
        return orvane::setup_failed(a, ENOMEM, "Cannot allocate memory");
    const std::size_t r = LZ4F_compressBegin(state->cctx, state->staging.data(), state->staging.size(), &prefs);
    if (LZ4F_isError(r))
        return orvane::setup_failed(a, ARCHIVE_ERRNO_MISC, LZ4F_getErrorName(r));
    // The frame header goes through emit like any other output, so it may span blocks: 7 bytes
    // with blocks of 4 write one block and leave 3 bytes.
    if (emit(a, state.get(), state->staging.data(), r) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    return orvane::start_compressor<lz4_private, compress_bytes, ARCHIVE_ERRNO_PROGRAMMER>(a, std::move(state));
}

static int archive_compressor_lz4_finish(archive_write* a)
{
    return orvane::finish_compressor<lz4_config, lz4_private, compress_bytes>(
        a, ARCHIVE_ERRNO_PROGRAMMER, [a](lz4_private& state) {
            // Flushes the input the encoder still holds, then adds the end mark and, if enabled,
            // the content checksum. Without it the frame would be incomplete.
            const std::size_t r = LZ4F_compressEnd(state.cctx, state.staging.data(), state.staging.size(), nullptr);
            if (LZ4F_isError(r))
                return lz4_failed(a, "lz4 compression failed", r);
            if (const int ret = emit(a, &state, state.staging.data(), r); ret != ARCHIVE_OK)
                return ret;
            // Full blocks have already gone out through emit, so only a partial block, possibly
            // empty, is left.
            return orvane::deliver_last_block_skippable(a, state.compressed.data(), state.used);
        });
}

static constexpr orvane::write_compressor_ops lz4_compressor_ops{
    archive_compressor_lz4_init, archive_compressor_lz4_options, archive_compressor_lz4_finish,
    ARCHIVE_COMPRESSION_LZ4, "lz4"};

int archive_write_set_compression_lz4(archive* a)
{
    return orvane::install_configured_compressor(a, "archive_write_set_compression_lz4", lz4_compressor_ops,
                                                 orvane::make_nothrow<lz4_config>());
}
