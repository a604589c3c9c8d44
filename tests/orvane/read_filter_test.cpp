// Tests for the read filters: each codec against streams made by its peer
// program, corrupt and truncated streams, and external programs.
#include <gtest/gtest.h>

#include "archive_private.h"
#include "memory_reader.h"
#include "cli_support.h"

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

struct decoded {
    int open_status = ARCHIVE_OK;
    bool failed = false;
    std::string out;
    std::string error;
    int code = -1;
    std::string name;
};

// Decodes `input` through every registered filter and returns the bytes the
// newest stage produces, read through the read-ahead service.
decoded decode(const std::string& input, const char* program = nullptr, std::size_t chunk = 7919)
{
    decoded d;
    archive* a = archive_read_new();
    if (program != nullptr)
        archive_read_support_compression_program(a, program);
    else
        archive_read_support_compression_all(a);
    archive_read_support_format_empty(a);
    auto src = memtest::fixed_chunks(input, chunk);
    d.open_status = archive_read_open(a, &src, nullptr, memtest::chunked_read, nullptr);
    if (d.open_status != ARCHIVE_OK) {
        d.failed = true;
        d.error = archive_error_string(a);
        archive_read_finish(a);
        return d;
    }
    d.code = archive_compression(a);
    d.name = archive_compression_name(a) ? archive_compression_name(a) : "";
    const ssize_t avail = memtest::drain_stages(a, d.out);
    if (avail < 0) {
        d.failed = true;
        d.error = archive_error_string(a);
    }
    if (archive_read_close(a) < ARCHIVE_WARN && !d.failed) {
        d.failed = true;
        d.error = archive_error_string(a);
    }
    archive_read_finish(a);
    return d;
}

class FilterPeers : public clitest::CliTest {
protected:
    // Runs a peer compressor over `data` and returns its output.
    std::string peer(const std::string& cmd, const std::string& data) { return output_of(cmd + " < in", data); }
};

TEST_F(FilterPeers, EachCodecDecodesItsPeersOutput)
{
    struct { const char* program; const char* cmd; int code; const char* name; } cases[] = {
        {"gzip", "gzip -c", ARCHIVE_COMPRESSION_GZIP, "gzip"},
        {"gzip", "gzip -9 -n -c", ARCHIVE_COMPRESSION_GZIP, "gzip"},
        {"bzip2", "bzip2 -c", ARCHIVE_COMPRESSION_BZIP2, "bzip2"},
        {"xz", "xz -c", ARCHIVE_COMPRESSION_XZ, "xz"},
        {"xz", "xz --format=lzma -c", ARCHIVE_COMPRESSION_LZMA, "lzma"},
        {"compress", "compress -c", ARCHIVE_COMPRESSION_COMPRESS, "compress (.Z)"},
    };
    const std::string data = memtest::sample_text(300000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        if (!clitest::have_program(c.program))
            continue;
        auto d = decode(peer(c.cmd, data));
        EXPECT_FALSE(d.failed) << d.error;
        EXPECT_EQ(d.code, c.code);
        EXPECT_EQ(d.name, c.name);
        EXPECT_TRUE(d.out == data);
    }
}

TEST_F(FilterPeers, CompressDecodesEveryCodeWidth)
{
    if (!clitest::have_program("compress"))
        GTEST_SKIP() << "compress not installed";
    for (int bits = 9; bits <= 16; bits++) {
        SCOPED_TRACE(bits);
        // The peer cannot read back its own 9-bit streams once their
        // dictionary fills, so that width gets an input that does not fill it.
        const std::string data = bits == 9 ? memtest::sample_text(400, 7) : memtest::sample_text(200000, 7);
        auto d = decode(peer("compress -c -b " + std::to_string(bits), data));
        EXPECT_FALSE(d.failed) << d.error;
        EXPECT_TRUE(d.out == data);
    }
}

TEST_F(FilterPeers, ConcatenatedStreamsDecodeAsOne)
{
    const std::string a = memtest::sample_text(5000, 2), b = memtest::sample_text(7000, 3);
    for (const char* cmd : {"gzip -c", "bzip2 -c", "xz -c"}) {
        SCOPED_TRACE(cmd);
        auto d = decode(peer(cmd, a) + peer(cmd, b));
        EXPECT_FALSE(d.failed) << d.error;
        EXPECT_TRUE(d.out == a + b);
    }
}

TEST_F(FilterPeers, TrailingZerosAfterGzipAreIgnored)
{
    const std::string data = memtest::sample_text(1000);
    auto d = decode(peer("gzip -c", data) + std::string(512, '\0'));
    EXPECT_FALSE(d.failed) << d.error;
    EXPECT_TRUE(d.out == data);
}

TEST_F(FilterPeers, DoubleGzipIsUnwrappedTwice)
{
    const std::string data = memtest::sample_text(20000);
    auto once = peer("gzip -c", data);
    auto d = decode(peer("gzip -c", once));
    EXPECT_FALSE(d.failed) << d.error;
    EXPECT_TRUE(d.out == data);
    EXPECT_EQ(d.code, ARCHIVE_COMPRESSION_GZIP);
}

TEST_F(FilterPeers, CorruptOrCutStreamsFail)
{
    const std::string data = memtest::sample_text(100000, 5);
    struct { const char* cmd; } codecs[] = {{"gzip -c"}, {"bzip2 -c"}, {"xz -c"}, {"xz --format=lzma -c"}};
    for (const auto& c : codecs) {
        SCOPED_TRACE(c.cmd);
        const std::string z = peer(c.cmd, data);
        // Cut at several points, including inside the trailer.
        for (std::size_t cut : {z.size() / 3, z.size() / 2, z.size() - 5, z.size() - 1}) {
            SCOPED_TRACE(cut);
            auto d = decode(z.substr(0, cut));
            EXPECT_TRUE(d.failed) << "a cut stream passed as complete";
        }
        // A flipped byte in the middle of the data.
        std::string bad = z;
        bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 0x55);
        auto d = decode(bad);
        EXPECT_TRUE(d.failed || d.out != data);
        EXPECT_TRUE(d.failed) << "corruption went unnoticed";
    }
}

TEST_F(FilterPeers, GzipTrailerIsVerified)
{
    const std::string data = memtest::sample_text(4000);
    std::string z = peer("gzip -c", data);
    std::string bad_crc = z;
    bad_crc[bad_crc.size() - 8] ^= 1;
    auto d = decode(bad_crc);
    EXPECT_TRUE(d.failed);
    EXPECT_NE(d.error.find("CRC"), std::string::npos) << d.error;

    std::string bad_size = z;
    bad_size[bad_size.size() - 4] ^= 1;
    d = decode(bad_size);
    EXPECT_TRUE(d.failed);
    EXPECT_NE(d.error.find("size"), std::string::npos) << d.error;
}

// A complete member followed by the start of another is a cut stream, not
// a complete one with trailing garbage; gzip itself says so.
TEST_F(FilterPeers, CutSecondGzipHeaderIsTruncation)
{
    const std::string data = memtest::sample_text(3000);
    const std::string first = peer("gzip -c", data);
    write_file("a-member-with-a-long-name", "second\n");
    ASSERT_EQ(run("gzip -c a-member-with-a-long-name > second.gz").status, 0);
    const std::string second = read_file("second.gz");
    ASSERT_EQ(second[3] & 8, 8) << "gzip stored no name";
    for (std::size_t cut : {std::size_t{2}, std::size_t{3}, std::size_t{6}, std::size_t{10}, std::size_t{15}}) {
        SCOPED_TRACE(cut);
        write_file("cut.gz", first + second.substr(0, cut));
        auto p = run("gzip -dc cut.gz > /dev/null");
        EXPECT_NE(p.status, 0);
        EXPECT_NE(p.err.find("unexpected end of file"), std::string::npos) << p.err;
        auto d = decode(first + second.substr(0, cut));
        EXPECT_TRUE(d.failed) << "a cut header passed as the end";
        EXPECT_NE(d.error.find("Truncated gzip input"), std::string::npos) << d.error;
    }
    // Bytes that are no gzip header still end the stream quietly.
    for (const std::string& tail : {std::string(1, '\x1f'), std::string("\x1f\x8c"), std::string(512, '\0')}) {
        auto d = decode(first + tail);
        EXPECT_FALSE(d.failed) << d.error;
        EXPECT_TRUE(d.out == data);
    }
}

TEST(FilterBids, HeadersThatAreNotQuiteTheirs)
{
    // Reserved gzip flag bits set: not gzip, so the bytes pass through.
    std::string not_gzip("\x1f\x8b\x08\x20\0\0\0\0\0\x03", 10);
    auto d = decode(not_gzip);
    EXPECT_EQ(d.code, ARCHIVE_COMPRESSION_NONE);
    EXPECT_EQ(d.out, not_gzip);

    // An empty bzip2 stream decodes to nothing.
    std::string empty_bz("BZh9\x17\x72\x45\x38\x50\x90\0\0\0\0", 14);
    d = decode(empty_bz);
    EXPECT_EQ(d.code, ARCHIVE_COMPRESSION_BZIP2);
    EXPECT_EQ(d.out, "");

    // .Z magic alone: empty output.
    d = decode(std::string("\x1f\x9d", 2));
    EXPECT_EQ(d.code, ARCHIVE_COMPRESSION_COMPRESS);
    EXPECT_FALSE(d.failed) << d.error;
    EXPECT_EQ(d.out, "");

    // A bare gzip header without deflate data fails at open.
    std::string header_only("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10);
    d = decode(header_only);
    EXPECT_TRUE(d.failed);
}

TEST(FilterCompress, InvalidCodesAreRefused)
{
    struct { std::string name; std::string bytes; } cases[] = {
        // 9-bit code 300 as the first code: beyond the dictionary.
        {"code beyond dictionary", std::string("\x1f\x9d\x90\x2c\x01", 5)},
        // 257 as the first code in block mode: the entry being defined,
        // with no string before it.
        {"free entry first", std::string("\x1f\x9d\x90\x01\x03", 5)},
        // Maximum code width above 16 bits.
        {"17-bit codes", std::string("\x1f\x9d\x91\x41\x00", 5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto d = decode(c.bytes);
        EXPECT_TRUE(d.failed);
        EXPECT_EQ(d.error, "Invalid compressed data");
    }
    // One code, 'A' (65), in block mode: decodes to "A".
    auto d = decode(std::string("\x1f\x9d\x90\x41\x00", 5));
    EXPECT_FALSE(d.failed) << d.error;
    EXPECT_EQ(d.out, "A");
}

TEST_F(FilterPeers, ExternalProgramDecodesLargeStreams)
{
    // Larger than any pipe buffer in both directions.
    const std::string data = memtest::sample_text(3 << 20, 11);
    auto z = peer("gzip -1 -c", data);
    auto d = decode(z, "gzip -d");
    EXPECT_FALSE(d.failed) << d.error;
    EXPECT_EQ(d.code, ARCHIVE_COMPRESSION_PROGRAM);
    EXPECT_EQ(d.name, "Program: gzip -d");
    EXPECT_TRUE(d.out == data);
    if (clitest::have_program("zstd")) {
        auto d2 = decode(peer("zstd -q -c", data), "zstd -d -q");
        EXPECT_FALSE(d2.failed) << d2.error;
        EXPECT_TRUE(d2.out == data);
    }
}

TEST(FilterProgram, MissingOrFailingProgramsAreErrors)
{
    auto d = decode("some bytes", "/nonexistent/program");
    EXPECT_TRUE(d.failed);
    EXPECT_NE(d.error.find("Can't initialise filter"), std::string::npos);

    // A program that reads nothing and fails.
    d = decode("some bytes", "false");
    EXPECT_TRUE(d.failed);
    EXPECT_NE(d.error.find("Child process exited with status 1"), std::string::npos) << d.error;

    // A program that stops reading early must not kill us with SIGPIPE.
    std::string big(1 << 22, 'x');
    d = decode(big, "head -c 10");
    EXPECT_EQ(d.out, std::string(10, 'x'));
}

} // namespace

namespace {

TEST(FilterBids, UnterminatedGzipNameIsNotBufferedWhole)
{
    // A header announcing a file name that never ends: after a bounded
    // scan the bytes are not taken for gzip at all.
    std::string bytes("\x1f\x8b\x08\x08\0\0\0\0\0\x03", 10);
    bytes += std::string(3 << 20, 'n');
    auto d = decode(bytes);
    EXPECT_EQ(d.code, ARCHIVE_COMPRESSION_NONE);
    EXPECT_EQ(d.out.size(), bytes.size());
}

} // namespace
