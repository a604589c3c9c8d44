// lz4 read filter: the frame format through liblz4's frame decoder (with
// its block and content checksums), and the legacy format's blocks one by
// one; frames in a row, skippable ones passed over, form one stream.
#include "archive_error.h"
#include "archive_private.h"
#include "read_filter.h"
#include "read_view.h"
#include "skippable_frame.h"

#include <lz4.h>
#include <lz4frame.h>

#include <cerrno>
#include <vector>

namespace {

constexpr std::size_t lz4_out_block_size = 65536;
constexpr std::uint32_t lz4_frame_magic = 0x184D2204u;
constexpr std::uint32_t lz4_legacy_magic = 0x184C2102u;
// Every legacy block decodes to at most 8 MiB.
constexpr int lz4_legacy_block = 8 << 20;

enum class lz4_mode { boundary, frame, legacy };

struct lz4_private_data {
    LZ4F_dctx* dctx = nullptr;
    std::vector<unsigned char> out_block;
    std::vector<unsigned char> legacy_out;  // allocated at the first legacy frame
    std::size_t legacy_pos = 0;
    std::size_t legacy_len = 0;
    lz4_mode mode = lz4_mode::boundary;
    bool eof = false;

    ~lz4_private_data() { LZ4F_freeDecompressionContext(dctx); }
};

} // namespace

static int lz4_bidder_bid(archive_read_filter_bidder*, archive_read_filter* filter)
{
    const orvane::skippable_walk w = orvane::walk_skippable_frames(filter);
    // Skippable frames alone: below zstd's bid for the same bytes.
    if (w.only_skippable())
        return 8;
    const orvane::ahead_bytes magic_bytes = orvane::frame_head(filter, w, 4);
    if (magic_bytes.empty())
        return 0;
    const std::uint32_t magic = archive_le32dec(magic_bytes.data());
    if (magic == lz4_legacy_magic)
        return 32;
    const orvane::ahead_bytes head = orvane::frame_head(filter, w, 5);
    // The frame descriptor's version field must be 01.
    if (!head.empty() && magic == lz4_frame_magic && (head[4] & 0xC0) == 0x40)
        return 34;
    return 0;
}

static ssize_t lz4_truncated(archive_read_filter* self)
{
    return orvane::fatal(self->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated lz4 input");
}

// At a frame boundary: passes over skippable frames and enters the next
// frame. 1 when one begins, 0 at the end of the stream.
static int lz4_start_frame(archive_read_filter* self)
{
    auto* state = static_cast<lz4_private_data*>(self->data);
    std::uint32_t magic = 0;
    const int r = orvane::next_frame(self, "lz4", {lz4_frame_magic, lz4_legacy_magic}, &magic);
    if (r <= 0)
        return r;
    if (magic == lz4_frame_magic) {
        state->mode = lz4_mode::frame;
        return 1;
    }
    if (state->legacy_out.empty()) {
        try {
            state->legacy_out.resize(lz4_legacy_block);
        } catch (const std::bad_alloc&) {
            return orvane::fatal(self->archive, ENOMEM, "Can't allocate data for lz4 decompression");
        }
    }
    __archive_read_filter_consume(self->upstream, 4);
    state->mode = lz4_mode::legacy;
    return 1;
}

// Decodes the next legacy block into legacy_out; 0 when the legacy frame
// has ended (the next bytes, if any, begin another frame).
static ssize_t lz4_legacy_block_read(archive_read_filter* self)
{
    auto* state = static_cast<lz4_private_data*>(self->data);
    ssize_t avail = 0;
    orvane::ahead_bytes p = orvane::read_ahead(self->upstream, 4, &avail);
    if (p.empty())
        return avail < 0 ? ARCHIVE_FATAL : 0;
    const std::uint32_t size = archive_le32dec(p.data());
    // No legacy block is that large: the word is the magic of a new frame.
    if (size == 0 || size > static_cast<std::uint32_t>(LZ4_compressBound(lz4_legacy_block)))
        return 0;
    p = orvane::read_ahead(self->upstream, 4 + std::size_t{size}, &avail);
    if (p.empty())
        return avail < 0 ? ARCHIVE_FATAL : lz4_truncated(self);
    const int n = LZ4_decompress_safe(reinterpret_cast<const char*>(p.data() + 4),
                                      reinterpret_cast<char*>(state->legacy_out.data()), static_cast<int>(size),
                                      lz4_legacy_block);
    if (n < 0)
        return orvane::fatal(self->archive, ARCHIVE_ERRNO_FILE_FORMAT, "lz4 decompression failed: corrupt legacy block");
    __archive_read_filter_consume(self->upstream, 4 + std::int64_t{size});
    state->legacy_pos = 0;
    state->legacy_len = static_cast<std::size_t>(n);
    return n;
}

static ssize_t lz4_filter_read(archive_read_filter* self, const void** p)
{
    auto* state = static_cast<lz4_private_data*>(self->data);
    *p = nullptr;
    std::size_t produced = 0;
    while (!state->eof) {
        switch (state->mode) {
        case lz4_mode::boundary: {
            const int r = lz4_start_frame(self);
            if (r < 0)
                return ARCHIVE_FATAL;
            if (r == 0)
                state->eof = true;
            break;
        }
        case lz4_mode::legacy: {
            if (state->legacy_pos < state->legacy_len) {
                *p = state->legacy_out.data() + state->legacy_pos;
                const std::size_t n = state->legacy_len - state->legacy_pos;
                state->legacy_pos = state->legacy_len;
                return static_cast<ssize_t>(n);
            }
            const ssize_t n = lz4_legacy_block_read(self);
            if (n < 0)
                return ARCHIVE_FATAL;
            if (n == 0) {
                state->legacy_pos = state->legacy_len = 0;
                state->mode = lz4_mode::boundary;
            }
            break;
        }
        case lz4_mode::frame: {
            if (produced == state->out_block.size())
                return orvane::deliver_block(p, state->out_block.data(), produced);
            const orvane::ahead_bytes in =
                orvane::decoder_input(self, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated lz4 input");
            if (in.empty())
                return ARCHIVE_FATAL;
            std::size_t in_size = in.size();
            std::size_t out_size = state->out_block.size() - produced;
            const std::size_t ret = LZ4F_decompress(state->dctx, state->out_block.data() + produced, &out_size,
                                                    in.data(), &in_size, nullptr);
            __archive_read_filter_consume(self->upstream, static_cast<std::int64_t>(in_size));
            if (LZ4F_isError(ret))
                return orvane::fatal(self->archive, ARCHIVE_ERRNO_FILE_FORMAT, "lz4 decompression failed: %s",
                                     LZ4F_getErrorName(ret));
            produced += out_size;
            if (ret == 0) {
                state->mode = lz4_mode::boundary;  // the frame is complete
                if (produced > 0)
                    return orvane::deliver_block(p, state->out_block.data(), produced);
            }
            break;
        }
        }
    }
    return orvane::deliver_block(p, state->out_block.data(), produced);
}

static constexpr orvane::read_stage_ops lz4_stage_ops{ARCHIVE_COMPRESSION_LZ4, "lz4", lz4_filter_read,
                                                      orvane::free_stage_state<lz4_private_data>,
                                                      "Can't allocate data for lz4 decompression"};

static int lz4_bidder_init(archive_read_filter* self)
{
    auto state = orvane::make_filter_state<lz4_private_data>(lz4_out_block_size);
    if (state && LZ4F_isError(LZ4F_createDecompressionContext(&state->dctx, LZ4F_VERSION)))
        state.reset();  // reported as memory running out, like the state itself
    return orvane::start_read_stage(self, lz4_stage_ops, std::move(state));
}

static constexpr orvane::read_filter_ops lz4_filter_ops{lz4_bidder_bid, lz4_bidder_init, nullptr, nullptr};

int archive_read_support_compression_lz4(archive* a) { return orvane::install_read_filter(a, lz4_filter_ops); }
