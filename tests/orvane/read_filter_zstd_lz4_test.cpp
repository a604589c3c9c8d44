// Tests for the zstd and lz4 read filters: streams made by the peer
// programs, frames in a row, skippable frames, damage, and the zstd
// window limit.
#include <gtest/gtest.h>

#include "archive_private.h"
#include "memory_reader.h"
#include "cli_support.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

struct decoded {
    bool failed = false;
    std::string out;
    std::string error;
    // Stays -1 when opening fails, since decode returns before it asks for the compression code.
    int code = -1;
};

// Decodes `input` through every filter and returns what the newest stage yields.
decoded decode(const std::string& input, const char* options = nullptr, std::size_t chunk = 9000)
{
    decoded d;
    archive* a = archive_read_new();
    archive_read_support_compression_all(a);
    // Only the empty format is registered: the decoded bytes are taken straight from the filter
    // stages, and no header is ever read here.
    archive_read_support_format_empty(a);
    if (options != nullptr) {
        EXPECT_EQ(archive_read_set_filter_options(a, options), ARCHIVE_OK);
    }
    // The archive is handed a pointer to this object, so it has to stay alive until
    // archive_read_finish.
    memtest::chunked src{input, chunk};
    if (archive_read_open(a, &src, nullptr, memtest::chunked_read, nullptr) != ARCHIVE_OK) {
        d.failed = true;
        d.error = archive_error_string(a);
        archive_read_finish(a);
        return d;
    }
    d.code = archive_compression(a);
    // A negative count marks a decoding failure. The message is then copied into a std::string
    // before the archive that holds it is finished.
    const ssize_t avail = memtest::drain_stages(a, d.out);
    if (avail < 0) {
        d.failed = true;
        d.error = archive_error_string(a);
    }
    archive_read_finish(a);
    return d;
}


// A skippable frame holding `n` bytes of `fill`.
std::string skippable(std::size_t n, char fill = 'S', unsigned variant = 0)
{
    std::string s;
    // There are sixteen skippable magics in a row, so variant runs from 0 to 15. The bytes go out
    // lowest first: variant 0 gives 50 2A 4D 18.
    const std::uint32_t magic = 0x184D2A50u + variant;
    for (int i = 0; i < 4; i++)
        s.push_back(static_cast<char>((magic >> (8 * i)) & 0xff));
    // The length is a 32-bit little-endian number that counts the payload without these eight
    // header bytes. For n = 200000 (0x30D40) it is 40 0D 03 00.
    for (int i = 0; i < 4; i++)
        s.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    return s + std::string(n, fill);
}

struct codec {
    const char* program;
    const char* compress;  // reads "in", writes standard output
    int code;
    bool checked;  // a checksum covers the data, so any changed byte shows
};

// The rows with `checked` false are zstd with --no-check and the lz4 legacy format (-l), which
// carries no checksums. The fourth row drops the frame checksum but stays checked, because -BX
// puts one on each block.
const codec codecs[] = {
    {"zstd", "zstd -q -c in", ARCHIVE_COMPRESSION_ZSTD, true},
    {"zstd", "zstd -q -19 --no-check -c < in", ARCHIVE_COMPRESSION_ZSTD, false},
    {"lz4", "lz4 -q -c in", ARCHIVE_COMPRESSION_LZ4, true},
    {"lz4", "lz4 -q -9 -BD -BX -B4 --no-frame-crc -c in", ARCHIVE_COMPRESSION_LZ4, true},
    {"lz4", "lz4 -q -l -c in", ARCHIVE_COMPRESSION_LZ4, false},
};

class ZstdLz4Peers : public clitest::CliTest {
protected:
    std::string peer(const std::string& cmd, const std::string& data) { return output_of(cmd, data); }
};

TEST_F(ZstdLz4Peers, DecodeWhatThePeersWrote)
{
    // 9 << 20 is 9437184 bytes, more than the 8 MiB that one lz4 legacy block can hold, so even
    // that format has to use a second block.
    struct { const char* name; std::string data; } inputs[] = {
        {"empty", ""},
        {"one byte", "x"},
        {"incompressible", memtest::random_bytes(300000, 3)},
        {"text over several blocks", memtest::sample_text(9 << 20, 4)},
    };
    for (const auto& c : codecs) {
        // A peer that is not installed drops its rows without failing the test.
        if (!clitest::have_program(c.program))
            continue;
        for (const auto& in : inputs) {
            SCOPED_TRACE(std::string(c.compress) + ": " + in.name);
            auto d = decode(peer(c.compress, in.data));
            EXPECT_FALSE(d.failed) << d.error;
            // This covers the empty input too: what a peer writes for no data must still be
            // recognised as its own codec.
            EXPECT_EQ(d.code, c.code);
            // Compared inside EXPECT_TRUE so that a mismatch prints only the decoded size and not
            // megabytes of data.
            EXPECT_TRUE(d.out == in.data) << d.out.size();
        }
    }
}

TEST_F(ZstdLz4Peers, FramesInARowAndSkippableFramesFormOneStream)
{
    const std::string a = memtest::sample_text(70000, 5), b = memtest::random_bytes(5000, 6);
    for (const auto& c : codecs) {
        if (!clitest::have_program(c.program))
            continue;
        SCOPED_TRACE(c.compress);
        const std::string za = peer(c.compress, a), zb = peer(c.compress, b);
        // The zero-length skippable frame uses the last variant, 0x184D2A5F, and is nothing but
        // its eight header bytes. Three zero bytes are fewer than a four-byte magic, so padding
        // has to be accepted even when no whole magic can be read. A lone skippable frame is a
        // valid stream that decodes to nothing.
        const struct { std::string in; std::string want; } streams[] = {
            {za + zb, a + b},
            {skippable(10) + za + skippable(0, 'S', 15) + zb + skippable(3), a + b},
            {skippable(200000) + za, a},              // a long one, read past in pieces
            {za + std::string(700, '\0'), a},         // a blocked writer's padding
            {za + zb + std::string(3, '\0'), a + b},
            {skippable(5), ""},
        };
        for (const auto& s : streams) {
            // With 4096 bytes per read, the 200008-byte skippable frame takes 49 reads, so it
            // cannot be passed over within a single buffer.
            auto d = decode(s.in, nullptr, 4096);
            EXPECT_FALSE(d.failed) << d.error;
            EXPECT_TRUE(d.out == s.want) << d.out.size();
        }
    }
}

TEST_F(ZstdLz4Peers, CutOrDamagedStreamsFail)
{
    const std::string data = memtest::sample_text(400000, 7);
    for (const auto& c : codecs) {
        if (!clitest::have_program(c.program))
            continue;
        SCOPED_TRACE(c.compress);
        const std::string z = peer(c.compress, data);
        // Six bytes end just after the magic, in the headers. Cutting only the last byte leaves
        // all or nearly all of the data decodable, so the failure has to come from noticing that
        // the frame never finished.
        for (std::size_t cut : {std::size_t{6}, z.size() / 3, z.size() / 2, z.size() - 1}) {
            SCOPED_TRACE(cut);
            auto d = decode(z.substr(0, cut));
            EXPECT_TRUE(d.failed) << "a cut stream passed as complete";
        }
        // A changed byte inside the compressed data.
        std::string bad = z;
        // The XOR flips two bits, so the byte is sure to differ from what it was.
        bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x41);
        auto d = decode(bad);
        if (c.checked) {
            EXPECT_TRUE(d.failed) << "corruption went unnoticed";
        } else {
            // Without a checksum, damage may still decode to something, so either an error or
            // different output is accepted. Only getting the original data back would be wrong.
            EXPECT_TRUE(d.failed || d.out != data);
        }
        // Garbage after the last frame is not mistaken for padding.
        d = decode(z + "garbage");
        // The lz4 legacy format has no end mark, so there "garb" stands where a block size would:
        // 0x62726167, far more than a legacy block can hold. The same message is wanted for it as
        // for the other rows.
        EXPECT_TRUE(d.failed);
        EXPECT_NE(d.error.find("Unrecognized data after"), std::string::npos) << d.error;
        // A skippable frame that claims more than there is.
        d = decode(z + skippable(100).substr(0, 50));
        // The 50 bytes kept are the eight-byte header and 42 of the 100 payload bytes it
        // announces.
        EXPECT_TRUE(d.failed);
    }
}

TEST_F(ZstdLz4Peers, ZstdWindowsAboveTheLimitNeedTheOption)
{
    if (!clitest::have_program("zstd"))
        GTEST_SKIP() << "zstd not installed";
    // A 256 MiB window: --long=28 keeps it when the input size is unknown.
    const std::string data = memtest::sample_text(300000, 8);
    const std::string z = peer("zstd -q --long=28 -c < in", data);
    auto d = decode(z);
    EXPECT_TRUE(d.failed);
    // 262144 KiB is the 256 MiB window (2^28 bytes), twice the default limit of 128 MiB.
    EXPECT_NE(d.error.find("window of 262144 KiB, above the limit of 131072 KiB"), std::string::npos) << d.error;
    EXPECT_NE(d.error.find("zstd:max-window"), std::string::npos);

    // The option works with and without the "zstd:" prefix, and with a suffix or in plain bytes.
    // 256M and 268435456 equal the window exactly, so the limit is inclusive.
    for (const char* opts : {"zstd:max-window=256M", "max-window=1G", "zstd:max-window=268435456"}) {
        SCOPED_TRACE(opts);
        d = decode(z, opts);
        EXPECT_FALSE(d.failed) << d.error;
        EXPECT_TRUE(d.out == data);
    }
    // A lower limit refuses even the default frames.
    d = decode(peer("zstd -q -c < in", data), "zstd:max-window=64K");
    EXPECT_TRUE(d.failed);

    // Values that are not sizes are not taken.
    for (const char* opts : {"zstd:max-window=big", "zstd:max-window=12T", "zstd:max-window=3G", "zstd:max-window=1"}) {
        SCOPED_TRACE(opts);
        archive* a = archive_read_new();
        archive_read_support_compression_zstd(a);
        EXPECT_EQ(archive_read_set_filter_options(a, opts), ARCHIVE_OK);  // results of options are not reported
        // Because the call above returns ARCHIVE_OK either way, the bidder's own option handler is
        // called to see the refusal. Slot 0 is the zstd bidder, the only one registered on this
        // archive, and strchr(...) + 1 points at the value after the equals sign.
        EXPECT_EQ(static_cast<archive_read*>(a)->bidders[0].options(&static_cast<archive_read*>(a)->bidders[0],
                                                                    "max-window", std::strchr(opts, '=') + 1),
                  ARCHIVE_WARN);
        archive_read_finish(a);
    }
}

TEST(ZstdLz4Bids, FrameMagicsAndSkippableFrames)
{
    // The lengths are passed because some of these literals contain zero bytes, where the plain
    // constructor would stop.
    const std::string zstd_frame = std::string("\x28\xB5\x2F\xFD\x20\x00", 6);
    const std::string lz4_frame = std::string("\x04\x22\x4D\x18\x64\x40", 6);
    const std::string lz4_legacy = std::string("\x02\x21\x4C\x18\x00\x00", 6);
    // When only a skippable frame can be seen, both codecs bid, but zstd bids higher, so the tie
    // is settled. The 3 << 20 case has an lz4 frame behind it, yet gets the same undecided bids
    // because the frame lies beyond the look-ahead.
    struct { std::string in; int zstd; int lz4; } cases[] = {
        {zstd_frame, 33, 0},
        {std::string("\x28\xB5\x2F\xFD\x28\x00", 6), 0, 0},  // reserved bit set
        {lz4_frame, 0, 34},
        {std::string("\x04\x22\x4D\x18\xA4\x40", 6), 0, 0},  // lz4 frame version 2
        {lz4_legacy, 0, 32},
        {skippable(20) + zstd_frame, 33, 0},
        {skippable(20) + lz4_frame, 0, 34},
        {skippable(4), 16, 8},                                 // nothing but a skippable frame
        {skippable(3 << 20) + lz4_frame, 16, 8},               // too far to look
        {std::string("\x28\xB5\x2F", 3), 0, 0},
        {std::string(64, '\0'), 0, 0},
    };
    for (const auto& c : cases) {
        // Only the first 12 bytes are shown, as one case is over 3 MiB long.
        SCOPED_TRACE(testing::PrintToString(c.in.substr(0, 12)));
        using support_fn = int (*)(archive*);
        for (auto [support, want] : {std::pair<support_fn, int>{archive_read_support_compression_zstd, c.zstd},
                                     std::pair<support_fn, int>{archive_read_support_compression_lz4, c.lz4}}) {
            // Two archives are used: `reg` exists to hold the bidder, while `a` has no filters
            // registered, so its filter is the raw source and the bidder sees the undecoded bytes.
            archive* reg = archive_read_new();
            support(reg);
            auto& bidder = static_cast<archive_read*>(reg)->bidders[0];
            archive* a = archive_read_new();
            archive_read_support_format_empty(a);
            memtest::chunked src{c.in, 100};
            archive_read_open(a, &src, nullptr, memtest::chunked_read, nullptr);
            EXPECT_EQ(bidder.bid(&bidder, static_cast<archive_read*>(a)->filter), want);
            archive_read_finish(a);
            archive_read_finish(reg);
        }
    }
}

} // namespace
