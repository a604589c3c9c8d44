// Inputs the fuzz targets turned up, kept as tests with their bytes inline:
// each must fail cleanly or decode as stated, under the sanitizers.
#include <gtest/gtest.h>

#include "archive_private.h"
#include "memory_reader.h"
#include "zlib_fixture.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct filter_result {
    bool opened = false;
    bool failed = false;
    std::string out;
};

// Decodes through every filter and drains the newest stage directly, as the
// filter fuzz target does.
filter_result drain_filters(const std::string& input, std::size_t chunk)
{
    filter_result r;
    archive* a = archive_read_new();
    archive_read_support_compression_all(a);
    archive_read_support_format_empty(a);
    auto src = memtest::fixed_chunks(input, chunk);
    if (archive_read_open(a, &src, nullptr, memtest::chunked_read, nullptr) == ARCHIVE_OK) {
        r.opened = true;
        const ssize_t avail = memtest::drain_stages(a, r.out);
        r.failed = avail < 0;
    } else {
        r.failed = true;
    }
    archive_read_finish(a);
    return r;
}

// A gzip member of `payload` with an extra field of `extra_len` bytes.
std::string gzip_with_extra(const std::string& payload, std::size_t extra_len)
{
    std::string out("\x1f\x8b\x08\x04\0\0\0\0\0\x03", 10);
    out += static_cast<char>(extra_len & 0xff);
    out += static_cast<char>(extra_len >> 8);
    for (std::size_t i = 0; i < extra_len; ++i)
        out += static_cast<char>('A' + i % 26);
    out += zfix::deflate_bytes(payload, -15, 9);
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(payload.data()), static_cast<uInt>(payload.size()));
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((crc >> (8 * i)) & 0xff);
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((payload.size() >> (8 * i)) & 0xff);
    return out;
}

// Hands out each block in a fresh allocation and frees the one before, so
// a reader that keeps a view of an old block past the next read is caught.
struct entry_data {
    std::vector<std::string> names;
    std::vector<std::string> bodies;
    int last_status = ARCHIVE_OK;
};

// Reads every entry through one format, `chunk` bytes per client block.
entry_data read_entries_chunked(const std::string& input, std::size_t chunk, int (*support)(archive*))
{
    entry_data r;
    archive* a = archive_read_new();
    archive_read_support_compression_all(a);
    support(a);
    auto src = memtest::fixed_chunks(input, chunk, true);
    r.last_status = archive_read_open(a, &src, nullptr, memtest::chunked_read, nullptr);
    if (r.last_status == ARCHIVE_OK) {
        char buf[7];
        for (int i = 0; i < 100; ++i) {
            archive_entry* entry = nullptr;
            r.last_status = archive_read_next_header(a, &entry);
            if (r.last_status == ARCHIVE_EOF || r.last_status == ARCHIVE_FATAL)
                break;
            r.names.emplace_back(archive_entry_pathname(entry));
            std::string body;
            ssize_t n;
            while ((n = archive_read_data(a, buf, sizeof buf)) > 0)
                body.append(buf, static_cast<std::size_t>(n));
            r.bodies.push_back(body);
            if (n < 0) {
                r.last_status = static_cast<int>(n);
                break;
            }
        }
    }
    archive_read_finish(a);
    return r;
}

void put_le(std::string& out, std::uint32_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// A stored zip entry with its CRC and sizes in a data descriptor after the
// body; `sizes_in_header` also puts the sizes in the local header.
std::string zip_stored_with_descriptor(const std::string& name, const std::string& body, bool sizes_in_header)
{
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    const auto size = static_cast<std::uint32_t>(body.size());
    std::string out("PK\3\4", 4);
    put_le(out, 20, 2);
    put_le(out, 8, 2);  // sizes follow the data
    put_le(out, 0, 2);  // stored
    put_le(out, 0, 4);  // time, date
    put_le(out, sizes_in_header ? crc : 0, 4);
    put_le(out, sizes_in_header ? size : 0, 4);
    put_le(out, sizes_in_header ? size : 0, 4);
    put_le(out, static_cast<std::uint32_t>(name.size()), 2);
    put_le(out, 0, 2);
    out += name;
    out += body;
    out += std::string("PK\7\10", 4);
    put_le(out, crc, 4);
    put_le(out, size, 4);
    put_le(out, size, 4);
    return out;
}

} // namespace

// The extra field must be passed over whole, however the client splits the
// stream, or its bytes are inflated as if they were deflate data.
TEST(FuzzRegressions, GzipExtraFieldIsSkippedAcrossClientBlocks)
{
    const std::string payload = "extra field test payload\n";
    for (std::size_t extra_len : {0u, 3u, 40u, 700u}) {
        const std::string z = gzip_with_extra(payload, extra_len);
        for (std::size_t chunk : {std::size_t{1}, std::size_t{5}, std::size_t{13}, z.size()}) {
            SCOPED_TRACE("extra " + std::to_string(extra_len) + " chunk " + std::to_string(chunk));
            filter_result r = drain_filters(z, chunk);
            EXPECT_TRUE(r.opened);
            EXPECT_FALSE(r.failed);
            EXPECT_EQ(r.out, payload);
        }
    }
}

// A header whose extra field runs past the input is still gzip, and the
// open fails for want of deflate data.
TEST(FuzzRegressions, GzipExtraFieldPastTheEndFailsTheOpen)
{
    const std::string z("\x1f\x8b\x08\x04\0\0\0\0\0\x03\xff\x00" "abc", 15);
    for (std::size_t chunk : {std::size_t{1}, z.size()}) {
        SCOPED_TRACE(chunk);
        filter_result r = drain_filters(z, chunk);
        EXPECT_FALSE(r.opened);
        EXPECT_TRUE(r.failed);
    }
}

// The last bytes of a stored entry were handed out as a view of the client
// block, and then the data descriptor was read ahead, which replaced that
// block before the caller copied from the view.
TEST(FuzzRegressions, ZipStoredDataOutlivesTheDescriptorRead)
{
    const std::string body = "hello, stored\n";
    for (bool sizes_in_header : {true, false}) {
        std::string z = zip_stored_with_descriptor("a.txt", body, sizes_in_header);
        z += zip_stored_with_descriptor("b.txt", "second\n", sizes_in_header);
        z += std::string("PK\5\6", 4) + std::string(18, '\0');  // an empty directory ends it
        for (std::size_t chunk = 1; chunk <= z.size(); ++chunk) {
            SCOPED_TRACE(std::string(sizes_in_header ? "sized" : "scanned") + " chunk " + std::to_string(chunk));
            entry_data r = read_entries_chunked(z, chunk, archive_read_support_format_zip);
            ASSERT_EQ(r.names, (std::vector<std::string>{"a.txt", "b.txt"}));
            EXPECT_EQ(r.bodies, (std::vector<std::string>{body, "second\n"}));
            EXPECT_EQ(r.last_status, ARCHIVE_EOF);
        }
    }
}
