// compress (.Z) write compressor: LZW with block mode and 16-bit codes,
// clearing the dictionary when the compression ratio stops improving.
#include "archive_error.h"
#include "archive_private.h"
#include "compress_block.h"

#include <array>
#include <cerrno>
#include <vector>

namespace {

// Turns the archive stream into LZW codes and packs them, low bits first, into client blocks
// behind a three-byte header. Init prepares the table and header; compress_bytes extends the
// current string byte by byte and, when the longer string is unknown, sends the code it has to
// output_code, which passes whole bytes on to output_byte. The last string and the last partial
// byte stay in the state between calls, so finish must send them, in that order, before the final
// block goes out.
constexpr int HSIZE = 69001;
// A byte shifted by 8 and XORed with a 16-bit code is at most 65535, so the first index always
// lies inside the table.
constexpr int HSHIFT = 8;
constexpr std::int64_t CHECK_GAP = 10000;
constexpr int CLEAR = 256;
constexpr int FIRST = 257;

// Starts as a stream that has taken nothing: 9-bit codes, and the 3-byte
// header counted as output.
struct compress_private {
    std::int64_t total_in = 0, out_count = 3, checkpoint = CHECK_GAP;
    int code_len = 9;
    int cur_maxcode = (1 << 9) - 1;
    int max_maxcode = 0x10000;
    // Key of each slot, (byte << 16) + prefix code, or -1 when empty. Keys reach at most 0xFFFFFF,
    // so none is negative. codetab is read only where the key here matches, so clearing this table
    // is enough.
    std::array<std::int32_t, HSIZE> hashtab;
    std::array<std::uint16_t, HSIZE> codetab;
    int first_free = FIRST;
    int compress_ratio = 0;
    // cur_code stands for the longest known string ending at the last byte read and is not yet
    // written. It has no value until total_in leaves 0.
    int cur_code, cur_fcode;
    // Bit position within a group of 8 codes, which takes code_len bytes; it returns to 0 when the
    // group is full.
    int bit_offset = 0;
    unsigned char bit_buf = 0;
    std::vector<unsigned char> compressed;
    std::size_t compressed_offset;
};

} // namespace

// Writes the block out the moment it fills, so compressed_offset is below the block size on entry
// and the store needs no check.
static int output_byte(archive_write* a, compress_private* state, unsigned char c)
{
    state->compressed[state->compressed_offset++] = c;
    ++state->out_count;
    if (state->compressed_offset == state->compressed.size()) {
        // Emptied before the write: after a failed one, a caller that goes
        // on must not write past the block.
        state->compressed_offset = 0;
        if (orvane::write_all(a, state->compressed.data(), state->compressed.size()) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
}

static int output_code(archive_write* a, compress_private* state, int ocode)
{
    int bits, ret, clear_flg, bit_offset;
    const int code = ocode;

    // Write the code's bits into the pending byte, then whole bytes.
    bit_offset = state->bit_offset % 8;
    // With 9-bit codes, 65 and then 322 work out so: 65 writes 0x41 and leaves one zero bit; 322
    // at offset 1 writes 0x84 and leaves its top two bits, value 2, in bit_buf.
    state->bit_buf |= static_cast<unsigned char>((ocode << bit_offset) & 0xff);
    if ((ret = output_byte(a, state, state->bit_buf)) != ARCHIVE_OK)
        return ret;

    bits = state->code_len - (8 - bit_offset);
    ocode >>= 8 - bit_offset;
    // At most 14 bits are left here (a 15-bit code at offset 7), so one more whole byte is enough
    // and fewer than 8 bits stay pending.
    if (bits >= 8) {
        if ((ret = output_byte(a, state, static_cast<unsigned char>(ocode & 0xff))) != ARCHIVE_OK)
            return ret;
        ocode >>= 8;
        bits -= 8;
    }
    state->bit_offset += state->code_len;
    state->bit_buf = static_cast<unsigned char>(ocode & ((1 << bits) - 1));
    if (state->bit_offset == state->code_len * 8)
        state->bit_offset = 0;

    // A clear or a width change ends the group of 8 codes: pad it so the
    // reader's group arithmetic stays aligned.
    clear_flg = code == CLEAR;
    // compress_bytes adds its new entry only after this call, so the width goes from 9 to 10 on
    // the first code written with first_free already at 512. At 16 bits the limit is 65536, which
    // first_free cannot exceed, so the width stops there.
    if (clear_flg || state->first_free > state->cur_maxcode) {
        if (state->bit_offset > 0) {
            while (state->bit_offset < state->code_len * 8) {
                if ((ret = output_byte(a, state, state->bit_buf)) != ARCHIVE_OK)
                    return ret;
                state->bit_offset += 8;
                state->bit_buf = 0;
            }
        }
        state->bit_buf = 0;
        state->bit_offset = 0;
        if (clear_flg) {
            state->code_len = 9;
            state->cur_maxcode = (1 << 9) - 1;
        } else {
            state->code_len++;
            if (state->code_len == 16)
                state->cur_maxcode = state->max_maxcode;
            else
                state->cur_maxcode = (1 << state->code_len) - 1;
        }
    }
    return ARCHIVE_OK;
}

static int output_flush(archive_write* a, compress_private* state)
{
    // One lone 9-bit code leaves the offset at 9, so one bit still waits in bit_buf. At a multiple
    // of 8 nothing waits.
    if (state->bit_offset % 8) {
        state->code_len = (state->bit_offset % 8 + 7) / 8;
        return output_byte(a, state, state->bit_buf);
    }
    return ARCHIVE_OK;
}

static int compress_bytes(archive_write* a, compress_private* state, const unsigned char* bp, std::size_t length)
{
    int i, c, disp, ret;
    if (length == 0)
        return ARCHIVE_OK;

    // The first byte is its own code and has no prefix to look up, so it only starts the string.
    if (state->total_in == 0) {
        state->cur_code = *bp++;
        ++state->total_in;
        --length;
    }

    while (length--) {
        c = *bp++;
        state->total_in++;
        state->cur_fcode = (c << 16) + state->cur_code;
        i = ((c << HSHIFT) ^ state->cur_code);

        if (state->hashtab[static_cast<std::size_t>(i)] == state->cur_fcode) {
            state->cur_code = state->codetab[static_cast<std::size_t>(i)];
            continue;
        }
        if (state->hashtab[static_cast<std::size_t>(i)] >= 0) {
            // Stepping back by HSIZE - i equals stepping forward by i, modulo HSIZE: byte 1 after
            // code 2 hashes to 258, then tries 516. HSIZE is prime, so the probes can reach every
            // slot, and at most 65279 of the 69001 are filled, so an empty one ends the search.
            disp = i == 0 ? 1 : HSIZE - i;
            bool found = false;
            do {
                if ((i -= disp) < 0)
                    i += HSIZE;
                if (state->hashtab[static_cast<std::size_t>(i)] == state->cur_fcode) {
                    state->cur_code = state->codetab[static_cast<std::size_t>(i)];
                    found = true;
                    break;
                }
            } while (state->hashtab[static_cast<std::size_t>(i)] >= 0);
            if (found)
                continue;
        }

        // From here i is the empty slot where the search ended, and the new entry must go exactly
        // there.
        if ((ret = output_code(a, state, state->cur_code)) != ARCHIVE_OK)
            return ret;
        state->cur_code = c;
        // While codes remain, the continue below skips the ratio check, so only a full dictionary
        // can be cleared.
        if (state->first_free < state->max_maxcode) {
            state->codetab[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(state->first_free++);
            state->hashtab[static_cast<std::size_t>(i)] = state->cur_fcode;
            continue;
        }
        if (state->total_in < state->checkpoint)
            continue;

        state->checkpoint = state->total_in + CHECK_GAP;
        int ratio;
        // The ratio is input per output byte, times 256: 100000 in and 40000 out give 640. Larger
        // totals divide the output by 256 instead, which keeps the same scale.
        if (state->total_in <= 0x007fffff)
            ratio = static_cast<int>(state->total_in * 256 / state->out_count);
        else if ((state->out_count / 256) == 0)
            ratio = 0x7fffffff;
        else {
            std::int64_t r = state->total_in / (state->out_count / 256);
            ratio = r > 0x7fffffff ? 0x7fffffff : static_cast<int>(r);
        }
        if (ratio > state->compress_ratio) {
            state->compress_ratio = ratio;
        } else {
            // Starting again from zero lets the first check after the dictionary refills succeed,
            // so it is kept for at least one more gap.
            state->compress_ratio = 0;
            state->hashtab.fill(-1);
            state->first_free = FIRST;
            if ((ret = output_code(a, state, CLEAR)) != ARCHIVE_OK)
                return ret;
        }
    }
    return ARCHIVE_OK;
}

static int archive_compressor_compress_finish(archive_write* a)
{
    return orvane::finish_compressor<orvane::no_config, compress_private, compress_bytes>(
        a, ARCHIVE_ERRNO_PROGRAMMER, [a](compress_private& state) {
            // With no input cur_code was never set, so an empty stream is just the header.
            int ret = state.total_in != 0 ? output_code(a, &state, state.cur_code) : ARCHIVE_OK;
            if (ret == ARCHIVE_OK)
                ret = output_flush(a, &state);
            // No final write when nothing is buffered: a zero-length write
            // would be taken for a failure by most clients.
            if (ret == ARCHIVE_OK)
                ret = orvane::deliver_last_block(a, state.compressed.data(), state.compressed.size(),
                                                 state.compressed_offset);
            return ret;
        });
}

static int archive_compressor_compress_init(archive_write* a)
{
    // The header takes 3 bytes and output_byte needs a free one after it.
    if (a->bytes_per_block < 4)
        return orvane::fatal(a, EINVAL, "Can't write Compress header as single block");
    std::unique_ptr<compress_private> state;
    if (int ret = orvane::open_compressor(a, state); ret != ARCHIVE_OK)
        return ret;
    // The table below leaves finish null, so it is set here, once there is a state to finish.
    a->compressor.finish = archive_compressor_compress_finish;
    state->hashtab.fill(-1);

    state->compressed[0] = 0x1F;
    state->compressed[1] = 0x9D;
    state->compressed[2] = 0x90;  // block mode, 16-bit codes
    state->compressed_offset = 3;
    return orvane::start_compressor<compress_private, compress_bytes, ARCHIVE_ERRNO_PROGRAMMER>(a, std::move(state));
}

static constexpr orvane::write_compressor_ops compress_compressor_ops{
    archive_compressor_compress_init, nullptr, nullptr, ARCHIVE_COMPRESSION_COMPRESS, "compress"};

int archive_write_set_compression_compress(archive* a)
{
    return orvane::install_write_compressor(a, "archive_write_set_compression_compress", compress_compressor_ops);
}
