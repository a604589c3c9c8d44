// zstd read filter: frames decoded with libzstd one after the other as one
// stream; skippable frames are passed over, and a frame whose window is
// above the limit is refused before the decoder commits memory to it.
#include "archive_error.h"
#include "archive_private.h"
#include "read_filter.h"
#include "read_view.h"
#include "skippable_frame.h"

#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

namespace {

constexpr std::size_t zstd_out_block_size = 65536;
constexpr std::uint64_t default_window_limit = std::uint64_t{128} << 20;
// The largest window libzstd decodes at all on 64-bit systems: 2 GiB.
constexpr int largest_window_log = 31;
constexpr std::uint64_t largest_window_limit = std::uint64_t{1} << largest_window_log;
constexpr std::uint32_t zstd_frame_magic = 0xFD2FB528u;

struct zstd_bidder_data {
    std::uint64_t window_limit = default_window_limit;
};

struct zstd_private_data {
    ZSTD_DCtx* dctx = nullptr;
    std::vector<unsigned char> out_block;
    std::uint64_t window_limit = default_window_limit;
    bool in_frame = false;
    bool eof = false;

    ~zstd_private_data() { ZSTD_freeDCtx(dctx); }
};

} // namespace

// A byte count with an optional binary K, M or G suffix.
static std::optional<std::uint64_t> parse_size(const char* text)
{
    if (text == nullptr || !(*text >= '0' && *text <= '9'))
        return std::nullopt;
    std::uint64_t v = 0;
    const char* p = text;
    for (; *p >= '0' && *p <= '9'; ++p) {
        if (v > (largest_window_limit << 10))
            return std::nullopt;
        v = v * 10 + static_cast<unsigned>(*p - '0');
    }
    int shift = 0;
    switch (*p) {
    case '\0': break;
    case 'K': case 'k': shift = 10; ++p; break;
    case 'M': case 'm': shift = 20; ++p; break;
    case 'G': case 'g': shift = 30; ++p; break;
    default: return std::nullopt;
    }
    if (*p != '\0' || v > (largest_window_limit >> shift))
        return std::nullopt;
    return v << shift;
}

static int zstd_bidder_options(archive_read_filter_bidder* bidder, const char* key, const char* value)
{
    auto* data = static_cast<zstd_bidder_data*>(bidder->data);
    if (std::strcmp(key, "max-window") == 0) {
        auto size = parse_size(value);
        if (!size || *size < 1024)
            return ARCHIVE_WARN;
        data->window_limit = *size;
        return ARCHIVE_OK;
    }
    return ARCHIVE_WARN;
}

static int zstd_bidder_bid(archive_read_filter_bidder*, archive_read_filter* filter)
{
    const orvane::skippable_walk w = orvane::walk_skippable_frames(filter);
    // Skippable frames alone are shared with lz4; zstd takes them on a tie
    // of nothing better, as its decoder reads such a stream as empty.
    if (w.only_skippable())
        return 16;
    const orvane::ahead_bytes head = orvane::frame_head(filter, w, 5);
    if (head.empty() || archive_le32dec(head.data()) != zstd_frame_magic)
        return 0;
    // The reserved bit of the frame header descriptor must be clear.
    if (head[4] & 0x08)
        return 0;
    return 33;
}

static ssize_t zstd_truncated(archive_read_filter* self)
{
    return orvane::fatal(self->archive, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated zstd input");
}

// The window a frame asks for, from its header; nullopt when the header is
// cut short. The frame's checks beyond the window are the library's.
static std::optional<std::uint64_t> frame_window(archive_read_filter* upstream)
{
    const orvane::ahead_bytes descriptor = orvane::read_ahead(upstream, 5);
    if (descriptor.empty())
        return std::nullopt;
    const unsigned fhd = descriptor[4];
    const bool single_segment = (fhd & 0x20) != 0;
    static const std::size_t did_sizes[4] = {0, 1, 2, 4};
    static const std::size_t fcs_sizes[4] = {0, 2, 4, 8};
    const std::size_t did = did_sizes[fhd & 3];
    std::size_t fcs = fcs_sizes[fhd >> 6];
    if (single_segment && fcs == 0)
        fcs = 1;
    const std::size_t length = 5 + (single_segment ? 0 : 1) + did + fcs;
    const orvane::ahead_bytes p = orvane::read_ahead(upstream, length);
    if (p.empty())
        return std::nullopt;
    if (!single_segment) {
        const unsigned wd = p[5];
        const std::uint64_t base = std::uint64_t{1} << (10 + (wd >> 3));
        return base + (base / 8) * (wd & 7);
    }
    // A single segment needs a window as large as the whole content.
    const unsigned char* f = p.data() + 5 + did;
    switch (fcs) {
    case 1: return f[0];
    case 2: return std::uint64_t{archive_le16dec(f)} + 256;
    case 4: return archive_le32dec(f);
    default: return archive_le64dec(f);
    }
}

// At a frame boundary: passes over skippable frames and checks the header
// of the next frame. 1 when a frame begins, 0 at the end of the stream.
static int zstd_start_frame(archive_read_filter* self)
{
    auto* state = static_cast<zstd_private_data*>(self->data);
    std::uint32_t magic = 0;
    const int r = orvane::next_frame(self, "zstd", {zstd_frame_magic}, &magic);
    if (r <= 0)
        return r;
    const auto window = frame_window(self->upstream);
    if (!window)
        return static_cast<int>(zstd_truncated(self));
    if (*window > state->window_limit)
        return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC,
                             "zstd frame needs a window of %ju KiB, above the limit of %ju KiB "
                             "(the read option zstd:max-window raises it)",
                             static_cast<std::uintmax_t>((*window + 1023) >> 10),
                             static_cast<std::uintmax_t>(state->window_limit >> 10));
    ZSTD_DCtx_reset(state->dctx, ZSTD_reset_session_only);
    state->in_frame = true;
    return 1;
}

static ssize_t zstd_filter_read(archive_read_filter* self, const void** p)
{
    auto* state = static_cast<zstd_private_data*>(self->data);
    ZSTD_outBuffer out{state->out_block.data(), state->out_block.size(), 0};

    while (out.pos < out.size && !state->eof) {
        if (!state->in_frame) {
            const int r = zstd_start_frame(self);
            if (r < 0)
                return ARCHIVE_FATAL;
            if (r == 0)
                state->eof = true;
            continue;
        }
        const orvane::ahead_bytes in =
            orvane::decoder_input(self, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated zstd input");
        if (in.empty())
            return ARCHIVE_FATAL;
        ZSTD_inBuffer input{in.data(), in.size(), 0};
        const std::size_t ret = ZSTD_decompressStream(state->dctx, &out, &input);
        __archive_read_filter_consume(self->upstream, static_cast<std::int64_t>(input.pos));
        if (ZSTD_isError(ret))
            return orvane::fatal(self->archive, ARCHIVE_ERRNO_FILE_FORMAT, "zstd decompression failed: %s",
                                 ZSTD_getErrorName(ret));
        if (ret == 0)
            state->in_frame = false;  // decoded and flushed; the next byte starts a frame
    }
    return orvane::deliver_block(p, state->out_block.data(), out.pos);
}

static constexpr orvane::read_stage_ops zstd_stage_ops{ARCHIVE_COMPRESSION_ZSTD, "zstd", zstd_filter_read,
                                                       orvane::free_stage_state<zstd_private_data>,
                                                       "Can't allocate data for zstd decompression"};

static int zstd_bidder_init(archive_read_filter* self)
{
    auto state = orvane::make_filter_state<zstd_private_data>(zstd_out_block_size);
    if (state)
        state->dctx = ZSTD_createDCtx();
    if (!state || state->dctx == nullptr)
        return orvane::fatal(self->archive, ENOMEM, "%s", zstd_stage_ops.alloc_error);
    if (self->bidder != nullptr && self->bidder->data != nullptr)
        state->window_limit = static_cast<zstd_bidder_data*>(self->bidder->data)->window_limit;
    // Our own check below is exact; the library's bound by powers of two
    // backs it up.
    int log = 10;
    while (log < largest_window_log && (std::uint64_t{1} << log) < state->window_limit)
        ++log;
    const std::size_t r = ZSTD_DCtx_setParameter(state->dctx, ZSTD_d_windowLogMax, log);
    if (ZSTD_isError(r))
        return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC,
                             "Internal error initializing zstd decompressor: %s", ZSTD_getErrorName(r));
    return orvane::start_read_stage(self, zstd_stage_ops, std::move(state));
}

static constexpr orvane::read_filter_ops zstd_filter_ops{zstd_bidder_bid, zstd_bidder_init, zstd_bidder_options,
                                                         orvane::free_bidder_settings<zstd_bidder_data>, "zstd"};

int archive_read_support_compression_zstd(archive* a)
{
    return orvane::install_read_filter_with<zstd_bidder_data>(a, zstd_filter_ops, zstd_stage_ops.alloc_error);
}
