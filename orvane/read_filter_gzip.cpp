// gzip read filter: parses member headers itself and inflates the raw
// deflate data with zlib; concatenated members form one output stream.
#include "archive_private.h"

#include <zlib.h>

#include <cerrno>
#include <vector>

namespace {

constexpr std::size_t gzip_out_block_size = 65536;
constexpr std::size_t max_header_length = std::size_t{1} << 20;

struct gzip_private_data {
    z_stream stream;
    std::vector<unsigned char> out_block;
    bool in_stream;
    bool eof;
    std::int64_t total_out;
    // Checked against the trailer: a corrupt member must not pass as data.
    uLong crc;
    std::uint32_t member_size;
};

} // namespace

static int gzip_bidder_bid(archive_read_filter_bidder*, archive_read_filter*);
static int gzip_bidder_init(archive_read_filter*);
static ssize_t gzip_filter_read(archive_read_filter*, const void**);
static int gzip_filter_close(archive_read_filter*);

static constexpr orvane::read_filter_ops gzip_filter_ops{gzip_bidder_bid, gzip_bidder_init, nullptr, nullptr};

int archive_read_support_compression_gzip(archive* a)
{
    return orvane::install_read_filter(a, gzip_filter_ops);
}

// Returns the length of the gzip member header at the start of the
// upstream data, or 0 when the bytes there are not one. `*cut` tells a
// header that the input ends inside (its magic and flags were right) from
// bytes that are no header at all.
static std::size_t peek_at_header(archive_read_filter* filter, int* pbits, bool* cut = nullptr)
{
    if (cut != nullptr)
        *cut = false;
    ssize_t avail;
    auto p = static_cast<const unsigned char*>(__archive_read_filter_ahead(filter, 10, &avail));
    bool magic_seen = false;
    auto ended = [&]() -> std::size_t {
        if (cut != nullptr && magic_seen && avail >= 0)
            *cut = true;
        return 0;
    };
    if (p == nullptr) {
        // At the end of the input the read-ahead still shows what is left.
        if (avail < 2)
            return 0;
        auto q = static_cast<const unsigned char*>(
            __archive_read_filter_ahead(filter, static_cast<std::size_t>(avail), &avail));
        if (q == nullptr || q[0] != 0x1F || q[1] != 0x8B || (avail > 2 && q[2] != 8) ||
            (avail > 3 && (q[3] & 0xE0)))
            return 0;
        magic_seen = true;
        return ended();
    }
    if (avail == 0)
        return 0;
    int bits = 0;
    if (p[0] != 0x1F)
        return 0;
    bits += 8;
    if (p[1] != 0x8B)
        return 0;
    bits += 8;
    if (p[2] != 8)
        return 0;
    bits += 8;
    const int header_flags = p[3];
    if (header_flags & 0xE0)
        return 0;
    bits += 3;
    magic_seen = true;

    std::size_t len = 10;
    if (header_flags & 4) {
        p = static_cast<const unsigned char*>(__archive_read_filter_ahead(filter, 12, &avail));
        if (p == nullptr)
            return ended();
        len += 2 + (static_cast<std::size_t>(p[10]) | (static_cast<std::size_t>(p[11]) << 8));
    }
    // File name and comment are NUL-terminated; they may run past the
    // first block, so the scan reads further ahead as it goes.
    for (int flag : {8, 16}) {
        if (!(header_flags & flag))
            continue;
        for (;;) {
            // Real names and comments are short; an unterminated one must
            // not make us buffer the whole input.
            if (len > max_header_length)
                return 0;
            p = static_cast<const unsigned char*>(__archive_read_filter_ahead(filter, len + 1, &avail));
            if (p == nullptr)
                return ended();
            std::size_t end = static_cast<std::size_t>(avail);
            while (len < end && p[len] != 0)
                len++;
            if (len < end) {
                len++;  // past the NUL
                break;
            }
        }
    }
    if (header_flags & 2) {
        p = static_cast<const unsigned char*>(__archive_read_filter_ahead(filter, len + 2, &avail));
        if (p == nullptr)
            return ended();
        len += 2;
    }
    if (pbits != nullptr)
        *pbits = bits;
    return len;
}

static int gzip_bidder_bid(archive_read_filter_bidder*, archive_read_filter* filter)
{
    int bits;
    if (peek_at_header(filter, &bits))
        return bits;
    return 0;
}

static int gzip_bidder_init(archive_read_filter* self)
{
    self->code = ARCHIVE_COMPRESSION_GZIP;
    self->name = "gzip";
    auto state = orvane::make_nothrow<gzip_private_data>();
    if (state) {
        try {
            state->out_block.resize(gzip_out_block_size);
        } catch (const std::bad_alloc&) {
            state.reset();
        }
    }
    if (!state) {
        archive_set_error(self->archive, ENOMEM, "Can't allocate data for gzip decompression");
        return ARCHIVE_FATAL;
    }
    self->data = state.release();
    self->read = gzip_filter_read;
    self->skip = nullptr;
    self->close = gzip_filter_close;
    return ARCHIVE_OK;
}

static int consume_header(archive_read_filter* self)
{
    auto* state = static_cast<gzip_private_data*>(self->data);
    bool cut = false;
    std::size_t len = peek_at_header(self->upstream, nullptr, &cut);
    if (len == 0 && cut) {
        archive_set_error(self->archive, ARCHIVE_ERRNO_MISC, "Truncated gzip input: member header cut short");
        return ARCHIVE_FATAL;
    }
    if (len == 0)
        return ARCHIVE_EOF;
    // An extra field is never read ahead, so the header may reach past the
    // bytes in view; a skip crosses block boundaries where a consume stops.
    if (__archive_read_filter_skip(self->upstream, static_cast<std::int64_t>(len)) < 0)
        return ARCHIVE_FATAL;

    state->crc = crc32(0L, Z_NULL, 0);
    state->member_size = 0;

    ssize_t avail = 0;
    const void* p = __archive_read_filter_ahead(self->upstream, 1, &avail);
    Bytef* next_out = state->stream.next_out;
    uInt avail_out = state->stream.avail_out;
    state->stream = z_stream{};
    state->stream.next_out = next_out;
    state->stream.avail_out = avail_out;
    state->stream.next_in = static_cast<Bytef*>(const_cast<void*>(p));
    state->stream.avail_in = p != nullptr && avail > 0 ? static_cast<uInt>(avail) : 0;
    int ret = inflateInit2(&state->stream, -15);
    switch (ret) {
    case Z_OK:
        state->in_stream = true;
        return ARCHIVE_OK;
    case Z_STREAM_ERROR:
        archive_set_error(self->archive, ARCHIVE_ERRNO_MISC,
                          "Internal error initializing compression library: invalid setup parameter");
        break;
    case Z_MEM_ERROR:
        archive_set_error(self->archive, ENOMEM,
                          "Internal error initializing compression library: out of memory");
        break;
    case Z_VERSION_ERROR:
        archive_set_error(self->archive, ARCHIVE_ERRNO_MISC,
                          "Internal error initializing compression library: invalid library version");
        break;
    default:
        archive_set_error(self->archive, ARCHIVE_ERRNO_MISC,
                          "Internal error initializing compression library:  Zlib error %d", ret);
        break;
    }
    return ARCHIVE_FATAL;
}

static int consume_trailer(archive_read_filter* self)
{
    auto* state = static_cast<gzip_private_data*>(self->data);
    state->in_stream = false;
    if (inflateEnd(&state->stream) != Z_OK) {
        archive_set_error(self->archive, ARCHIVE_ERRNO_MISC, "Failed to clean up gzip decompressor");
        return ARCHIVE_FATAL;
    }
    ssize_t avail;
    auto p = static_cast<const unsigned char*>(__archive_read_filter_ahead(self->upstream, 8, &avail));
    if (p == nullptr || avail == 0) {
        archive_set_error(self->archive, ARCHIVE_ERRNO_MISC, "Truncated gzip input: missing trailer");
        return ARCHIVE_FATAL;
    }
    const std::uint32_t crc = archive_le32dec(p);
    const std::uint32_t isize = archive_le32dec(p + 4);
    __archive_read_filter_consume(self->upstream, 8);
    if (crc != static_cast<std::uint32_t>(state->crc)) {
        archive_set_error(self->archive, ARCHIVE_ERRNO_MISC, "gzip data CRC mismatch: data is corrupt");
        return ARCHIVE_FATAL;
    }
    if (isize != state->member_size) {
        archive_set_error(self->archive, ARCHIVE_ERRNO_MISC, "gzip data size mismatch: data is corrupt");
        return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
}

static ssize_t gzip_filter_read(archive_read_filter* self, const void** p)
{
    auto* state = static_cast<gzip_private_data*>(self->data);
    state->stream.next_out = state->out_block.data();
    state->stream.avail_out = static_cast<uInt>(state->out_block.size());

    while (state->stream.avail_out > 0 && !state->eof) {
        if (!state->in_stream) {
            int ret = consume_header(self);
            if (ret == ARCHIVE_EOF) {
                state->eof = true;
                break;
            }
            if (ret < ARCHIVE_OK)
                return ARCHIVE_FATAL;
        }
        ssize_t avail_in;
        const void* in = __archive_read_filter_ahead(self->upstream, 1, &avail_in);
        if (in == nullptr) {
            if (avail_in >= 0)
                archive_set_error(self->archive, ARCHIVE_ERRNO_MISC, "Truncated gzip input");
            return ARCHIVE_FATAL;
        }
        state->stream.next_in = static_cast<Bytef*>(const_cast<void*>(in));
        // zlib counts in 32 bits; a larger view is simply fed in pieces.
        state->stream.avail_in = avail_in > 0x40000000 ? 0x40000000u : static_cast<uInt>(avail_in);

        Bytef* out_start = state->stream.next_out;
        int ret = inflate(&state->stream, 0);
        const std::size_t produced = static_cast<std::size_t>(state->stream.next_out - out_start);
        state->crc = crc32(state->crc, out_start, static_cast<uInt>(produced));
        state->member_size += static_cast<std::uint32_t>(produced);

        const std::size_t used = static_cast<std::size_t>(
            static_cast<const unsigned char*>(static_cast<const void*>(state->stream.next_in)) -
            static_cast<const unsigned char*>(in));
        __archive_read_filter_consume(self->upstream, static_cast<std::int64_t>(used));

        switch (ret) {
        case Z_OK:
            break;
        case Z_STREAM_END:
            if (consume_trailer(self) < ARCHIVE_OK)
                return ARCHIVE_FATAL;
            break;
        default:
            archive_set_error(self->archive, ARCHIVE_ERRNO_MISC, "gzip decompression failed");
            return ARCHIVE_FATAL;
        }
    }

    const std::size_t decompressed = static_cast<std::size_t>(state->stream.next_out - state->out_block.data());
    state->total_out += static_cast<std::int64_t>(decompressed);
    *p = decompressed == 0 ? nullptr : state->out_block.data();
    return static_cast<ssize_t>(decompressed);
}

static int gzip_filter_close(archive_read_filter* self)
{
    std::unique_ptr<gzip_private_data> state(static_cast<gzip_private_data*>(self->data));
    self->data = nullptr;
    int ret = ARCHIVE_OK;
    if (state && state->in_stream) {
        if (inflateEnd(&state->stream) != Z_OK) {
            archive_set_error(self->archive, ARCHIVE_ERRNO_MISC, "Failed to clean up gzip compressor");
            ret = ARCHIVE_FATAL;
        }
    }
    return ret;
}
