// compress (.Z) read filter: decodes the LZW stream of the traditional
// compress program.
#include "archive_error.h"
#include "archive_private.h"
#include "read_filter.h"
#include "read_view.h"

#include <array>
#include <cerrno>
#include <vector>

namespace {

struct compress_private_data {
    // Input: the current upstream view, consumed as soon as it is taken.
    const unsigned char* next_in;
    std::size_t avail_in;
    int bit_buffer;
    int bits_avail;
    std::size_t bytes_in_section;

    std::vector<unsigned char> out_block;

    bool use_reset_code;
    bool end_of_stream;
    int maxcode;
    int maxcode_bits;
    int section_end_code;
    int bits;
    int oldcode;
    int finbyte;

    int free_ent;
    std::array<unsigned char, 65536> suffix;
    std::array<std::uint16_t, 65536> prefix;

    // A string's bytes, last byte first, waiting to be output.
    std::array<unsigned char, 65300> stack;
    std::size_t stackp;
};

constexpr std::size_t compress_out_block_size = 65536;
constexpr unsigned char compress_magic[2] = {0x1F, 0x9D};

} // namespace

static int compress_bidder_bid(archive_read_filter_bidder*, archive_read_filter* filter)
{
    return orvane::peek_magic(filter, sizeof compress_magic, compress_magic).empty() ? 0 : 16;
}

static int push(archive_read_filter* self, compress_private_data* s, unsigned char byte)
{
    if (s->stackp >= s->stack.size())
        return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC, "Invalid compressed data");
    s->stack[s->stackp++] = byte;
    return ARCHIVE_OK;
}

// Largest code of the current width; at the maximum width the dictionary
// limit, so the width never grows past it (streams with 9-bit codes start
// there).
static int section_end_for(const compress_private_data* s)
{
    if (s->bits >= s->maxcode_bits)
        return s->maxcode;
    return (1 << s->bits) - 1;
}

// Takes n bits, least significant first. -1 at the end of the input.
static int getbits(archive_read_filter* self, int n)
{
    auto* s = static_cast<compress_private_data*>(self->data);
    if (n > 16)
        n = 16;  // widths never exceed the 16 bits checked at the start
    while (s->bits_avail < n) {
        if (s->avail_in == 0) {
            ssize_t status;
            const orvane::ahead_bytes p = orvane::read_ahead(self->upstream, 1, &status);
            if (p.empty())
                return status == 0 ? -1 : ARCHIVE_FATAL;
            s->next_in = p.data();
            s->avail_in = p.size();
            __archive_read_filter_consume(self->upstream, static_cast<std::int64_t>(p.size()));
        }
        s->bit_buffer |= *s->next_in++ << s->bits_avail;
        s->avail_in--;
        s->bits_avail += 8;
        s->bytes_in_section++;
    }
    const int code = s->bit_buffer & ((1 << n) - 1);
    s->bit_buffer >>= n;
    s->bits_avail -= n;
    return code;
}

// Decodes one code, leaving its bytes on the stack. -1 at the end of input.
static int next_code(archive_read_filter* self)
{
    auto* s = static_cast<compress_private_data*>(self->data);
    for (;;) {
        int code = getbits(self, s->bits);
        if (code < 0)
            return code;

        if (code == 256 && s->use_reset_code) {
            // The writer padded the group of codes to its end with junk.
            const std::size_t width = static_cast<std::size_t>(s->bits);
            std::size_t skip_bytes = (width - s->bytes_in_section % width) % width;
            s->bits_avail = 0;
            while (skip_bytes-- > 0) {
                int r = getbits(self, 8);
                if (r < 0)
                    return r;
            }
            s->bytes_in_section = 0;
            s->bits = 9;
            s->section_end_code = section_end_for(s);
            s->free_ent = 257;
            s->oldcode = -1;
            continue;
        }

        // No string can refer to a code that is not defined yet, nor to
        // the one being defined before any string was seen.
        if (code > s->free_ent || (code == s->free_ent && s->oldcode < 0))
            return orvane::fatal(self->archive, ARCHIVE_ERRNO_MISC, "Invalid compressed data");

        const int newcode = code;
        if (code == s->free_ent) {
            if (push(self, s, static_cast<unsigned char>(s->finbyte)) != ARCHIVE_OK)
                return ARCHIVE_FATAL;
            code = s->oldcode;
        }
        while (code >= 256) {
            if (push(self, s, s->suffix[static_cast<std::size_t>(code)]) != ARCHIVE_OK)
                return ARCHIVE_FATAL;
            code = s->prefix[static_cast<std::size_t>(code)];
        }
        s->finbyte = code;
        if (push(self, s, static_cast<unsigned char>(code)) != ARCHIVE_OK)
            return ARCHIVE_FATAL;

        if (s->free_ent < s->maxcode && s->oldcode >= 0) {
            s->prefix[static_cast<std::size_t>(s->free_ent)] = static_cast<std::uint16_t>(s->oldcode);
            s->suffix[static_cast<std::size_t>(s->free_ent)] = static_cast<unsigned char>(s->finbyte);
            ++s->free_ent;
        }
        if (s->free_ent > s->section_end_code) {
            s->bits++;
            s->bytes_in_section = 0;
            s->section_end_code = section_end_for(s);
        }
        s->oldcode = newcode;
        return ARCHIVE_OK;
    }
}

static ssize_t compress_filter_read(archive_read_filter* self, const void** pblock)
{
    auto* s = static_cast<compress_private_data*>(self->data);
    if (s->end_of_stream && s->stackp == 0) {
        *pblock = nullptr;
        return 0;
    }
    unsigned char* p = s->out_block.data();
    unsigned char* const start = p;
    unsigned char* const end = start + s->out_block.size();
    while (p < end) {
        if (s->stackp > 0) {
            *p++ = s->stack[--s->stackp];
            continue;
        }
        if (s->end_of_stream)
            break;
        int ret = next_code(self);
        if (ret == -1)
            s->end_of_stream = true;
        else if (ret != ARCHIVE_OK)
            return ARCHIVE_FATAL;
    }
    *pblock = start;
    return p - start;
}

static constexpr orvane::read_stage_ops compress_stage_ops{ARCHIVE_COMPRESSION_COMPRESS, "compress (.Z)",
                                                           compress_filter_read,
                                                           orvane::free_stage_state<compress_private_data>,
                                                           "Can't allocate data for compress (.Z) decompression"};

static int compress_bidder_init(archive_read_filter* self)
{
    auto state = orvane::make_filter_state<compress_private_data>(compress_out_block_size);
    compress_private_data* s = state.get();
    if (orvane::start_read_stage(self, compress_stage_ops, std::move(state)) != ARCHIVE_OK)
        return ARCHIVE_FATAL;

    (void)getbits(self, 8);  // the two magic bytes
    (void)getbits(self, 8);
    int code = getbits(self, 8);
    if (code < 0)
        code = 0;
    s->maxcode_bits = code & 0x1f;
    s->use_reset_code = (code & 0x80) != 0;
    // The tables and masks hold 16-bit codes; a wider stream cannot be ours.
    if (s->maxcode_bits > 16) {
        archive_set_error(self->archive, ARCHIVE_ERRNO_MISC, "Invalid compressed data");
        // A stage whose init fails is discarded without its close.
        compress_stage_ops.close(self);
        return ARCHIVE_FATAL;
    }
    s->maxcode = 1 << s->maxcode_bits;

    s->free_ent = 256;
    s->stackp = 0;
    if (s->use_reset_code)
        s->free_ent++;
    s->bits = 9;
    s->section_end_code = section_end_for(s);
    s->oldcode = -1;
    for (int c = 255; c >= 0; c--) {
        s->prefix[c] = 0;
        s->suffix[c] = static_cast<unsigned char>(c);
    }
    int r = next_code(self);
    if (r == -1) {
        s->end_of_stream = true;
        return ARCHIVE_OK;
    }
    if (r < 0) {
        compress_stage_ops.close(self);
        return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
}

static constexpr orvane::read_filter_ops compress_filter_ops{compress_bidder_bid, compress_bidder_init, nullptr,
                                                             nullptr};

int archive_read_support_compression_compress(archive* a)
{
    return orvane::install_read_filter(a, compress_filter_ops);
}
