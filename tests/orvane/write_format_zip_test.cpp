// Tests for the zip writer: record layout, options, refusals, round trips, peers and the hemlo command.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "archive.h"
#include "archive_endian.h"
#include "cli_support.h"
#include "memory_reader.h"

namespace {

// There is no size field: write_zip announces data.size(). A test that wants another size sets it
// in more, which runs after the defaults.
struct entry_spec {
    std::string path;
    mode_t mode = AE_IFREG | 0644;
    std::string data = {};
    std::function<void(archive_entry*)> more = {};
    std::size_t piece = 0;  // write the data in pieces of this size; 0: at once
};

// The vectors have one element per spec, in order, whether or not the header was accepted.
struct written {
    std::string bytes;
    std::vector<int> header_results;
    std::vector<std::string> errors;
    // The entry's size as it stands after the header call, to show whether the writer changed the
    // caller's entry.
    std::vector<std::int64_t> sizes_after;
};

// Write callback that appends to the std::string behind cd; returning n reports the whole block as
// taken.
ssize_t collect(archive*, void* cd, const void* buff, std::size_t n)
{
    static_cast<std::string*>(cd)->append(static_cast<const char*>(buff), n);
    return static_cast<ssize_t>(n);
}

// In UTC this is 12:04:05. The odd second makes the two-second resolution of DOS times visible,
// and the three constants differ so that exchanged fields would be noticed.
constexpr time_t t_mtime = 1262347445;  // 2010-01-01, away from DST changes
constexpr time_t t_atime = 1262347500;
constexpr time_t t_ctime = 1262347600;

// Writes the specs into memory with fixed times and owner. A null options leaves the writer's
// default, which the first test shows to be deflate.
written write_zip(const std::vector<entry_spec>& specs, const char* options = nullptr)
{
    written w;
    archive* a = archive_write_new();
    EXPECT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
    if (options) {
        EXPECT_EQ(archive_write_set_format_options(a, options), ARCHIVE_OK);
    }
    // With 0 the output is neither collected into blocks nor padded, so the archive ends with its
    // end record, and tests can find that at size() - 22.
    archive_write_set_bytes_per_block(a, 0);
    EXPECT_EQ(archive_write_open(a, &w.bytes, nullptr, collect, nullptr), ARCHIVE_OK);
    for (const auto& s : specs) {
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, s.path.c_str());
        archive_entry_set_mode(e, s.mode);
        archive_entry_set_size(e, static_cast<std::int64_t>(s.data.size()));
        archive_entry_set_mtime(e, t_mtime, 0);
        archive_entry_set_atime(e, t_atime, 0);
        archive_entry_set_ctime(e, t_ctime, 0);
        archive_entry_set_uid(e, 1234);
        archive_entry_set_gid(e, 567);
        if (s.more)
            s.more(e);
        const int r = archive_write_header(a, e);
        w.header_results.push_back(r);
        w.errors.push_back(r == ARCHIVE_OK ? "" : archive_error_string(a));
        w.sizes_after.push_back(archive_entry_size(e));
        // The lower bound of 1 keeps the step above zero for entries without data.
        const std::size_t piece = s.piece ? s.piece : std::max<std::size_t>(s.data.size(), 1);
        for (std::size_t at = 0; at < s.data.size(); at += piece) {
            const std::size_t n = std::min(piece, s.data.size() - at);
            // A header that returned OK or WARN takes every piece in full, while data for a
            // refused entry is answered with 0.
            EXPECT_EQ(archive_write_data(a, s.data.data() + at, n), r == ARCHIVE_OK || r == ARCHIVE_WARN ? static_cast<ssize_t>(n) : 0);
        }
        archive_entry_free(e);
    }
    // The central directory and the end record are complete only after the close, so w.bytes is
    // not a readable archive before it.
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_finish(a);
    return w;
}

// Zip records are little-endian whatever the host is, so numbers are decoded from bytes.
unsigned u16(const std::string& b, std::size_t at) { return archive_le16dec(b.data() + at); }
std::uint32_t u32(const std::string& b, std::size_t at) { return archive_le32dec(b.data() + at); }

std::uint32_t crc_of(const std::string& s)
{
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

std::string inflate_raw(const std::string& in)
{
    z_stream s{};
    // Negative window bits select raw deflate data, as zip stores it, without the zlib header and
    // checksum.
    EXPECT_EQ(inflateInit2(&s, -15), Z_OK);
    // The output has to fit in 1 MiB, since inflate is called once with Z_FINISH and must reach
    // the end of the stream in that call.
    std::string out(1 << 20, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&s, Z_FINISH), Z_STREAM_END);
    out.resize(s.total_out);
    // Leftover input would mean that the body as cut out by the caller contains bytes beyond the
    // deflate stream.
    EXPECT_EQ(s.avail_in, 0u);
    inflateEnd(&s);
    return out;
}

// Packs a local time as a DOS date and time: year since 1980 from bit 25, month from 21, day from
// 16, hour from 11, minute from 5, and seconds halved. tm_year counts from 1900, hence the 80. A
// second of 5 is stored as 2 and reads back as 4.
std::uint32_t dos_of(time_t t)
{
    struct tm tm {};
    localtime_r(&t, &tm);
    return (static_cast<std::uint32_t>(tm.tm_year - 80) << 25) | (static_cast<std::uint32_t>(tm.tm_mon + 1) << 21) |
           (static_cast<std::uint32_t>(tm.tm_mday) << 16) | (static_cast<std::uint32_t>(tm.tm_hour) << 11) |
           (static_cast<std::uint32_t>(tm.tm_min) << 5) | static_cast<std::uint32_t>(tm.tm_sec / 2);
}

// ------------------------------------------------------------ layout

class ZipWriterPeer : public clitest::CliTest {};

TEST(ZipWriter, WritesTheRecordsOfOneDeflatedFile)
{
    const std::string data = "hello world";
    auto w = write_zip({{"greeting.txt", AE_IFREG | 0640, data}});
    const std::string& b = w.bytes;
    // The sum of the fixed parts: local header, name and extra field, descriptor, central header
    // with name and extra field, end record. The comparison is strict because the deflated body
    // adds at least one byte. Stopping here keeps the fixed offsets below inside the string.
    ASSERT_GT(b.size(), 30u + 12 + 25 + 16 + 46 + 12 + 13 + 22);
    // Local file header.
    EXPECT_EQ(u32(b, 0), 0x04034B50u);
    EXPECT_EQ(b[4], 20);
    EXPECT_EQ(b[5], 0);
    // Flag bit 3, value 8, says that CRC and sizes follow in a descriptor after the data. The 8 in
    // the next field is something else, the number of the deflate method.
    EXPECT_EQ(u16(b, 6), 8u);
    EXPECT_EQ(u16(b, 8), 8u);
    EXPECT_EQ(u32(b, 10), dos_of(t_mtime));
    // The CRC and the compressed size are unknown when the header is written and stay 0. The
    // uncompressed size was announced by the entry, so 11 can be given already.
    EXPECT_EQ(u32(b, 14), 0u);
    EXPECT_EQ(u32(b, 18), 0u);
    EXPECT_EQ(u32(b, 22), 11u);
    EXPECT_EQ(u16(b, 26), 12u);
    // Two extra blocks, each with 4 bytes of tag and length: 4 + 13 for the times and 4 + 4 for
    // uid and gid.
    EXPECT_EQ(u16(b, 28), 25u);
    EXPECT_EQ(b.substr(30, 12), "greeting.txt");
    // Local extra field: timestamps, then owner and group.
    const std::size_t x = 42;
    EXPECT_EQ(u16(b, x), 0x5455u);
    EXPECT_EQ(u16(b, x + 2), 13u);
    // One bit each for modification, access and change time. The length 13 is this byte plus three
    // 4-byte times.
    EXPECT_EQ(b[x + 4], 7);
    EXPECT_EQ(u32(b, x + 5), static_cast<std::uint32_t>(t_mtime));
    EXPECT_EQ(u32(b, x + 9), static_cast<std::uint32_t>(t_atime));
    EXPECT_EQ(u32(b, x + 13), static_cast<std::uint32_t>(t_ctime));
    EXPECT_EQ(u16(b, x + 17), 0x7855u);
    EXPECT_EQ(u16(b, x + 19), 4u);
    EXPECT_EQ(u16(b, x + 21), 1234u);
    EXPECT_EQ(u16(b, x + 23), 567u);
    // Data and descriptor.
    const std::size_t end_record = b.size() - 22;
    // The end record holds the offset of the central directory at byte 16, which makes it the
    // starting point for finding everything else.
    const std::size_t central = u32(b, end_record + 16);
    // With a single member its 16-byte descriptor stands directly in front of the central
    // directory.
    const std::size_t descriptor = central - 16;
    // The body starts after 30 bytes of header, 12 of name and 25 of extra field, which is 67.
    const std::string body = b.substr(67, descriptor - 67);
    EXPECT_EQ(inflate_raw(body), data);
    EXPECT_EQ(u32(b, descriptor), 0x08074B50u);
    EXPECT_EQ(u32(b, descriptor + 4), crc_of(data));
    // Here the compressed size that the local header left at 0 is finally given.
    EXPECT_EQ(u32(b, descriptor + 8), body.size());
    EXPECT_EQ(u32(b, descriptor + 12), 11u);
    // Central directory header.
    EXPECT_EQ(u32(b, central), 0x02014B50u);
    // The high byte 3 names Unix as the creating system, which tells readers to look for a mode in
    // the external attributes; the low byte 20 is version 2.0.
    EXPECT_EQ(u16(b, central + 4), 0x0314u);
    EXPECT_EQ(u16(b, central + 6), 20u);
    EXPECT_EQ(u16(b, central + 8), 8u);
    EXPECT_EQ(u16(b, central + 10), 8u);
    EXPECT_EQ(u32(b, central + 12), dos_of(t_mtime));
    EXPECT_EQ(u32(b, central + 16), crc_of(data));
    EXPECT_EQ(u32(b, central + 20), body.size());
    EXPECT_EQ(u32(b, central + 24), 11u);
    EXPECT_EQ(u16(b, central + 28), 12u);
    // Shorter than the local extra field: 4 + 5 bytes for one time and 4 for an owner block
    // without contents.
    EXPECT_EQ(u16(b, central + 30), 13u);
    EXPECT_EQ(u16(b, central + 32), 0u);
    // The Unix mode, type bits included, is kept in the upper 16 bits of the external attributes.
    EXPECT_EQ(u32(b, central + 38), (AE_IFREG | 0640u) << 16);
    EXPECT_EQ(u32(b, central + 42), 0u);
    EXPECT_EQ(b.substr(central + 46, 12), "greeting.txt");
    const std::size_t cx = central + 58;
    EXPECT_EQ(u16(b, cx), 0x5455u);
    // Just the modification time is stored here, though the flags byte still says 7: it describes
    // the times held in the local header.
    EXPECT_EQ(u16(b, cx + 2), 5u);
    EXPECT_EQ(b[cx + 4], 7);
    EXPECT_EQ(u32(b, cx + 5), static_cast<std::uint32_t>(t_mtime));
    EXPECT_EQ(u16(b, cx + 9), 0x7855u);
    EXPECT_EQ(u16(b, cx + 11), 0u);
    // End record.
    EXPECT_EQ(cx + 13, end_record);
    EXPECT_EQ(u32(b, end_record), 0x06054B50u);
    EXPECT_EQ(u16(b, end_record + 8), 1u);
    EXPECT_EQ(u16(b, end_record + 10), 1u);
    EXPECT_EQ(u32(b, end_record + 12), end_record - central);
    EXPECT_EQ(u16(b, end_record + 20), 0u);
}

TEST(ZipWriter, StoresWhenAsked)
{
    const std::string data = "stored bytes";
    auto w = write_zip({{"s", AE_IFREG | 0644, data}}, "zip:compression=store");
    const std::string& b = w.bytes;
    EXPECT_EQ(u16(b, 8), 0u);
    // Stored data has the same size before and after, so both sizes are known when the header is
    // written.
    EXPECT_EQ(u32(b, 18), data.size());
    EXPECT_EQ(u32(b, 22), data.size());
    // The data starts after the 30-byte header, a 1-byte name and 25 bytes of extra field, at
    // offset 56.
    EXPECT_EQ(b.substr(30 + 1 + 25, data.size()), data);
    const std::size_t d = 30 + 1 + 25 + data.size();
    // The descriptor is written for stored members as well, with equal sizes.
    EXPECT_EQ(u32(b, d), 0x08074B50u);
    EXPECT_EQ(u32(b, d + 4), crc_of(data));
    EXPECT_EQ(u32(b, d + 8), data.size());
    EXPECT_EQ(u32(b, d + 12), data.size());
}

TEST(ZipWriter, AcceptsOnlyItsOptions)
{
    // An unknown key, an unknown method and a key without a value each give a warning and not a
    // failure. The "zip:" prefix that addresses this format may be left out.
    struct {
        const char* options;
        int want;
    } cases[] = {
        {"compression=store", ARCHIVE_OK},
        {"zip:compression=deflate", ARCHIVE_OK},
        {"compression=bzip2", ARCHIVE_WARN},
        {"compression", ARCHIVE_WARN},
        {"level=9", ARCHIVE_WARN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        archive* a = archive_write_new();
        ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
        EXPECT_EQ(archive_write_set_format_options(a, c.options), c.want);
        archive_write_finish(a);
    }
}

TEST(ZipWriter, WritesDirectoriesWithASlash)
{
    // The size of 99 is a bait: a directory has no data, so the writer must not expect 99 bytes or
    // record them.
    auto w = write_zip({{"d", AE_IFDIR | 0755, "", [](archive_entry* e) { archive_entry_set_size(e, 99); }}});
    EXPECT_EQ(w.sizes_after[0], 0);  // the caller's entry is changed
    const std::string& b = w.bytes;
    EXPECT_EQ(u16(b, 26), 2u);
    EXPECT_EQ(b.substr(30, 2), "d/");
    // The end record is the last 22 bytes, and its field at 16 is the offset of the central
    // directory.
    const std::size_t central = u32(b, b.size() - 22 + 16);
    EXPECT_EQ(u16(b, central + 28), 2u);
    EXPECT_EQ(b.substr(central + 46, 2), "d/");
    EXPECT_EQ(u32(b, central + 38) >> 16, 040755u);
    EXPECT_EQ(u32(b, central + 24), 0u);
}

TEST(ZipWriter, RefusesWhatItCannotStoreAndGoesOn)
{
    // Size 0 is what makes this link refusable: there is no data from which a full copy could be
    // stored. Links that bring their data are accepted, as AHardLinkWithItsDataIsAFullCopy shows.
    auto hardlink = [](archive_entry* e) { archive_entry_set_hardlink(e, "first"); archive_entry_set_size(e, 0); };
    // The name length field has 16 bits, so 70000 bytes cannot be expressed and the entry is
    // refused. A uid of 70000 merely loses its upper bits, leaving 70000 - 65536 = 4464, and the
    // entry is still written with a warning.
    struct {
        entry_spec spec;
        int status;
        std::string error;
    } cases[] = {
        {{"link", AE_IFLNK | 0777}, ARCHIVE_FAILED, "Filetype not supported"},
        {{"dev", AE_IFCHR | 0600}, ARCHIVE_FAILED, "Filetype not supported"},
        {{"fifo", AE_IFIFO | 0600}, ARCHIVE_FAILED, "Filetype not supported"},
        {{"second", AE_IFREG | 0644, "", hardlink}, ARCHIVE_FAILED, "Hard links are not supported in ZIP archives"},
        {{std::string(70000, 'n'), AE_IFREG | 0644}, ARCHIVE_FAILED, "Pathname too long for ZIP archive"},
        {{"owner", AE_IFREG | 0644, "x", [](archive_entry* e) { archive_entry_set_uid(e, 70000); }}, ARCHIVE_WARN,
         "uid or gid too large for ZIP archive; only its low 16 bits stored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        // An entry on each side shows that a refusal disturbs neither the member already written
        // nor the one that follows.
        auto w = write_zip({{"before", AE_IFREG | 0644, "1"}, c.spec, {"after", AE_IFREG | 0644, "2"}});
        EXPECT_EQ(w.header_results[1], c.status);
        EXPECT_EQ(w.errors[1], c.error);
        const std::size_t end_record = w.bytes.size() - 22;
        // The member count in the end record: "before" and "after", plus the entry in the middle
        // if it was merely warned about.
        EXPECT_EQ(u16(w.bytes, end_record + 8), c.status == ARCHIVE_WARN ? 3u : 2u);
        // Nothing of the refused entry is written.
        if (c.status == ARCHIVE_FAILED) {
            // Eight bytes of the name are enough to search for, and they keep the 70000-byte name
            // from being used as a whole.
            EXPECT_EQ(w.bytes.find(c.spec.path.substr(0, 8)), std::string::npos);
        }
    }
}

// Collects at most `limit` bytes, then fails: enough to see the first
// headers of a member too large to write out in a test.
struct limited_sink {
    std::string bytes;
    std::size_t limit;
};

ssize_t collect_limited(archive* a, void* cd, const void* buff, std::size_t n)
{
    auto* s = static_cast<limited_sink*>(cd);
    // A block that would pass the limit is rejected as a whole, so bytes remains an exact
    // beginning of the archive.
    if (s->bytes.size() + n > s->limit) {
        archive_set_error(a, ENOSPC, "sink full");
        return -1;
    }
    s->bytes.append(static_cast<const char*>(buff), n);
    return static_cast<ssize_t>(n);
}

TEST(ZipWriter, GivesMembersOver4GiBSixtyFourBitFields)
{
    // 5368709120, which is above the 4294967295 that a 32-bit size field can hold.
    constexpr std::int64_t five_gib = std::int64_t{5} << 30;
    for (const char* options : {"compression=store", "compression=deflate"}) {
        SCOPED_TRACE(options);
        limited_sink sink{{}, 4096};
        archive* a = archive_write_new();
        ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
        ASSERT_EQ(archive_write_set_format_options(a, options), ARCHIVE_OK);
        archive_write_set_bytes_per_block(a, 0);
        ASSERT_EQ(archive_write_open(a, &sink, nullptr, collect_limited, nullptr), ARCHIVE_OK);
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, "big");
        archive_entry_set_mode(e, AE_IFREG | 0644);
        archive_entry_set_size(e, five_gib);
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
        archive_entry_free(e);
        const std::string& b = sink.bytes;
        // The extra field grows from 25 to 45 bytes: 4 of tag and length and two 8-byte sizes are
        // added.
        ASSERT_GE(b.size(), 30u + 3 + 45);
        EXPECT_EQ(b[4], 45);                 // version needed for 64-bit fields
        EXPECT_EQ(u32(b, 18), 0xFFFFFFFFu);  // see the 64-bit field
        EXPECT_EQ(u32(b, 22), 0xFFFFFFFFu);
        EXPECT_EQ(u16(b, 28), 45u);
        const std::size_t z = 30 + 3 + 25;
        // Tag 1 marks the 64-bit sizes. They come after the 25 bytes of times and owner, the
        // uncompressed size first.
        EXPECT_EQ(u16(b, z), 1u);
        EXPECT_EQ(u16(b, z + 2), 16u);
        EXPECT_EQ(archive_le64dec(b.data() + z + 4), static_cast<std::uint64_t>(five_gib));
        const bool stored = std::strstr(options, "store") != nullptr;
        // The compressed size can be given in advance when the data is stored; for deflate it is
        // unknown at this point and written as 0.
        EXPECT_EQ(archive_le64dec(b.data() + z + 12), stored ? static_cast<std::uint64_t>(five_gib) : 0u);
        archive_write_finish(a);  // fails in the sink; only the headers mattered
    }
}

// More members than the 16-bit count holds: the end records get their
// 64-bit form, which both this reader and a peer follow.
TEST_F(ZipWriterPeer, ManyMembersUseTheSixtyFourBitEndRecords)
{
    std::vector<entry_spec> specs;
    // One member in a thousand has data, so empty and non-empty members are mixed while the
    // archive stays small.
    for (int i = 0; i < 70000; ++i)
        specs.push_back({"m" + std::to_string(i), AE_IFREG | 0644, i % 1000 == 0 ? "x" : ""});
    auto w = write_zip(specs, "compression=store");
    const std::size_t end = w.bytes.size() - 22;
    EXPECT_EQ(u32(w.bytes, end), 0x06054B50u);
    // The count does not fit in 16 bits, so the field holds its largest value, which sends readers
    // to the 64-bit record.
    EXPECT_EQ(u16(w.bytes, end + 8), 0xFFFFu);
    // Working backwards from the end record, there is a 20-byte locator and before it the 56-byte
    // 64-bit end record, whose member count lies at offset 32.
    EXPECT_EQ(u32(w.bytes, end - 20), 0x07064B50u);
    EXPECT_EQ(u32(w.bytes, end - 20 - 56), 0x06064B50u);
    EXPECT_EQ(archive_le64dec(w.bytes.data() + end - 20 - 56 + 32), 70000u);

    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    ASSERT_EQ(archive_read_open_memory(a, w.bytes.data(), w.bytes.size()), ARCHIVE_OK);
    archive_entry* e;
    int n = 0, r;
    // Going from header to header without reading any data makes the reader skip the contents
    // itself.
    while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK)
        ++n;
    EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
    EXPECT_EQ(n, 70000);
    archive_read_finish(a);

    // The checks of the writer and the reader are done by now, so a missing peer skips nothing but
    // the rest.
    if (!clitest::have_program("python3")) GTEST_SKIP() << "python3 not installed";
    write_file("many.zip", w.bytes);
    // testzip reads every member and compares its CRC. m69000 is a multiple of 1000 and so one of
    // the members that hold an "x".
    auto p = run("python3 -c \"import zipfile; z = zipfile.ZipFile('many.zip'); assert z.testzip() is None; "
                 "print(len(z.infolist()), z.read('m69000'))\"");
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "70000 b'x'\n");
}

TEST(ZipWriter, MarksUtf8NamesAndStoresModesForOtherSystems)
{
    auto w = write_zip({{"plain", AE_IFREG | 0644, "p"},
                        {"h\xc3\xa9llo", AE_IFREG | 0444, "u"},
                        {"latin\xe9", AE_IFREG | 0600, "l"},  // not UTF-8: left unmarked
                        {"d", AE_IFDIR | 0755}});
    const std::size_t central = u32(w.bytes, w.bytes.size() - 22 + 16);
    // 0x808 is the descriptor flag 8 plus 0x800, which marks the name as UTF-8; the pure ASCII
    // names go without it. The low byte of external holds DOS attributes: 0x01, read-only, for
    // mode 0444, which lacks write permission, and 0x10 for a directory.
    struct {
        unsigned flags;
        std::uint32_t external;
    } want[] = {{8, 0100644u << 16}, {0x808, (0100444u << 16) | 0x01}, {8, 0100600u << 16}, {8, (040755u << 16) | 0x10}};
    std::size_t at = 0, c = central;
    for (const auto& wnt : want) {
        // Local headers are found by their signature while the central ones are walked by their
        // lengths, and both run in the order in which the entries were written.
        at = w.bytes.find("PK\3\4", at);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(u16(w.bytes, at + 6), wnt.flags);
        EXPECT_EQ(u32(w.bytes, c), 0x02014B50u);
        EXPECT_EQ(u16(w.bytes, c + 8), wnt.flags);
        EXPECT_EQ(u32(w.bytes, c + 38), wnt.external);
        // The next central header follows 46 fixed bytes and the name, extra field and comment,
        // whose lengths are at 28, 30 and 32.
        c += 46 + u16(w.bytes, c + 28) + u16(w.bytes, c + 30) + u16(w.bytes, c + 32);
        // Moves past the signature just found; otherwise the next search would return the same
        // header.
        at += 4;
    }
}

TEST(ZipWriter, AHardLinkWithItsDataIsAFullCopy)
{
    // The size and data set by write_zip are kept, unlike in the refused case, so the content is
    // written a second time.
    auto second = [](archive_entry* e) { archive_entry_set_hardlink(e, "first"); };
    auto w = write_zip({{"first", AE_IFREG | 0644, "shared data"}, {"second", AE_IFREG | 0644, "shared data", second}});
    EXPECT_EQ(w.header_results[1], ARCHIVE_OK) << w.errors[1];
    archive* a = archive_read_new();
    archive_read_support_format_zip(a);
    ASSERT_EQ(archive_read_open_memory(a, w.bytes.data(), w.bytes.size()), ARCHIVE_OK);
    archive_entry* e;
    std::vector<std::string> got;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
        std::string data;
        EXPECT_EQ(memtest::read_data(a, data), ARCHIVE_EOF);
        // The archive keeps no trace of the link, so both members come back as independent files.
        EXPECT_EQ(archive_entry_hardlink(e), nullptr);
        got.push_back(std::string(archive_entry_pathname(e)) + "=" + data);
    }
    archive_read_finish(a);
    EXPECT_EQ(got, (std::vector<std::string>{"first=shared data", "second=shared data"}));
}

TEST(ZipWriter, AnEmptyArchiveIsOneEndRecord)
{
    auto w = write_zip({});
    // The 4-byte signature and 18 zero bytes: no members, a directory of size 0 at offset 0, and
    // no comment.
    EXPECT_EQ(w.bytes, "PK\5\6" + std::string(18, '\0'));
}

TEST(ZipWriter, FillsShortEntriesWithZeros)
{
    archive* a = archive_write_new();
    std::string out;
    ASSERT_EQ(archive_write_set_format_zip(a), ARCHIVE_OK);
    archive_write_set_bytes_per_block(a, 0);
    ASSERT_EQ(archive_write_open(a, &out, nullptr, collect, nullptr), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, "short");
    archive_entry_set_mode(e, AE_IFREG | 0644);
    archive_entry_set_size(e, 5000);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    // Three of the 5000 announced bytes are written. The rest is supplied by the writer when the
    // archive is closed, so that the size in the local header stays true.
    EXPECT_EQ(archive_write_data(a, "abc", 3), 3);
    archive_entry_free(e);
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_finish(a);
    const std::size_t central = u32(out, out.size() - 22 + 16);
    // The filling is part of the content, so the CRC has to cover the 4997 zeros too.
    EXPECT_EQ(u32(out, central + 16), crc_of("abc" + std::string(4997, '\0')));
    EXPECT_EQ(u32(out, central + 24), 5000u);
}

TEST(ZipWriter, HoldsDosTimesInsideTheirRange)
{
    auto w = write_zip({{"old", AE_IFREG | 0644, "", [](archive_entry* e) { archive_entry_set_mtime(e, 0, 0); }},
                        {"neg", AE_IFREG | 0644, "", [](archive_entry* e) { archive_entry_set_mtime(e, -5, 0); }}});
    // Time 0 is in 1970, before the earliest year a DOS date can express. Year 0, month 1 and day
    // 1 stand for the start of 1980.
    EXPECT_EQ(u32(w.bytes, 10), (1u << 21) | (1u << 16));  // 1980-01-01 00:00:00
    // Finds the second local header: from the start of the central directory it passes the first
    // record, 46 + 3 for the name "old" + 13 of extra field, and reads the offset field at 42 in
    // the next one.
    const std::size_t second = u32(w.bytes, u32(w.bytes, w.bytes.size() - 22 + 16) + 46 + 3 + 13 + 42);
    EXPECT_EQ(u32(w.bytes, second + 10), (1u << 21) | (1u << 16));
    // The extended time starts 5 bytes into the extra field, after tag, length and flags. The -5
    // is held at 0.
    EXPECT_EQ(u32(w.bytes, second + 30 + 3 + 5), 0u);  // the extended time too
}

// ------------------------------------------------------------ round trip

std::string varied(std::size_t n)
{
    std::string s;
    // A fixed seed makes equal lengths give equal bytes, which the peer test needs when it
    // generates the same content twice. The unsigned arithmetic wraps in a defined way.
    unsigned x = 7;
    while (s.size() < n) {
        x = x * 1664525u + 1013904223u;
        s += static_cast<char>(x >> 24);
        // The repeated phrase gives deflate something to shorten among bytes that otherwise hardly
        // compress.
        if (x % 5 == 0) s += "zip zip zip ";
    }
    // The phrase may have run past n, so the surplus is cut off.
    s.resize(n);
    return s;
}

TEST(ZipWriter, ReadsBackThroughTheReader)
{
    const std::string large = varied(300000);  // more than one output buffer
    for (const char* options : {"compression=deflate", "compression=store"}) {
        auto w = write_zip({{"dir", AE_IFDIR | 0750},
                            {"dir/large", AE_IFREG | 0600, large, {}, 7000},
                            {"empty", AE_IFREG | 0644},
                            {"dir/small", AE_IFREG | 0644, "small"}},
                           options);
        // Steps of 1 and 3 bytes split the headers, descriptors and compressed data across reads;
        // with 1000000 the whole archive arrives at once.
        for (std::size_t step : {1u, 3u, 4096u, 1000000u}) {
            SCOPED_TRACE(std::string(options) + " step " + std::to_string(step));
            memtest::chunked c{w.bytes, step};
            archive* a = archive_read_new();
            archive_read_support_format_all(a);
            ASSERT_EQ(archive_read_open(a, &c, nullptr, memtest::chunked_read, nullptr), ARCHIVE_OK);
            std::vector<std::pair<std::string, std::string>> got;
            archive_entry* e;
            int r;
            while ((r = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
                EXPECT_EQ(archive_entry_mtime(e), t_mtime);
                // Access and change time, like the owner below, are stored in the local extra
                // field and not in the central one, so the reader must have evaluated the local
                // header.
                EXPECT_EQ(archive_entry_atime(e), t_atime);
                EXPECT_EQ(archive_entry_ctime(e), t_ctime);
                EXPECT_EQ(archive_entry_uid(e), 1234);
                EXPECT_EQ(archive_entry_gid(e), 567);
                std::string data;
                const void* buf;
                std::size_t len;
                std::int64_t off;
                int d;
                while ((d = archive_read_data_block(a, &buf, &len, &off)) == ARCHIVE_OK)
                    data.append(static_cast<const char*>(buf), len);
                // The loop ends on errors as well as at the end of the data, so the last status
                // has to tell them apart.
                EXPECT_EQ(d, ARCHIVE_EOF) << archive_error_string(a);
                got.emplace_back(archive_entry_pathname(e), data);
            }
            EXPECT_EQ(r, ARCHIVE_EOF) << archive_error_string(a);
            EXPECT_EQ(archive_format(a), ARCHIVE_FORMAT_ZIP);
            archive_read_finish(a);
            ASSERT_EQ(got.size(), 4u);
            // The entry was written as "dir"; the slash added by the writer is part of the stored
            // name.
            EXPECT_EQ(got[0].first, "dir/");
            // A plain truth check, so that a mismatch does not print 300000 bytes twice.
            EXPECT_TRUE(got[1].second == large);
            EXPECT_EQ(got[2].second, "");
            EXPECT_EQ(got[3].second, "small");
        }
    }
}

// ------------------------------------------------------------ peers


TEST_F(ZipWriterPeer, PeersAgreeOnEveryField)
{
    if (!clitest::have_program("python3")) GTEST_SKIP() << "python3 not installed";
    for (const char* options : {"compression=deflate", "compression=store"}) {
        SCOPED_TRACE(options);
        auto w = write_zip({{"d", AE_IFDIR | 0755},
                            {"d/file.txt", AE_IFREG | 0640, varied(100000), {}, 999},
                            {"short", AE_IFREG | 0600, "abc"},
                            {"empty", AE_IFREG | 0644}},
                           options);
        write_file("a.zip", w.bytes);
        const bool stored = std::strstr(options, "store") != nullptr;
        struct tm tm {};
        time_t t = t_mtime;
        localtime_r(&t, &tm);
        char when[64];
        // Reduces the seconds to an even number, as a DOS time can hold no other: 5 is expected
        // back as 4. Local time is used since zip dates carry no zone.
        std::snprintf(when, sizeof when, "(%d, %d, %d, %d, %d, %d)", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                      tm.tm_hour, tm.tm_min, tm.tm_sec / 2 * 2);
        // The script compares each member with zipfile's view of the central directory, then reads
        // the raw bytes at header_offset, because zipfile does not expose the local extra field. A
        // failed assertion ends it with a non-zero status and a message in r.err.
        const std::string script =
            std::string("import zipfile, zlib, struct\n") +
            "z = zipfile.ZipFile('a.zip')\n"
            "assert z.testzip() is None\n"
            "want = [('d/', 0o40755, b''), ('d/file.txt', 0o100640, open('file.txt', 'rb').read()),"
            " ('short', 0o100600, b'abc'), ('empty', 0o100644, b'')]\n"
            "infos = z.infolist()\n"
            "assert [i.filename for i in infos] == [w[0] for w in want], [i.filename for i in infos]\n"
            "raw = open('a.zip', 'rb').read()\n"
            "for i, (name, mode, data) in zip(infos, want):\n"
            "    assert z.read(i) == data, name\n"
            "    assert i.file_size == len(data), name\n"
            "    assert i.CRC == zlib.crc32(data), name\n"
            "    assert i.compress_type == " + (stored ? "0" : "8") + ", name\n"
            "    assert i.date_time == " + when + ", (name, i.date_time)\n"
            "    assert i.external_attr >> 16 == mode, (name, oct(i.external_attr))\n"
            "    assert i.create_system == 3 and i.create_version == 20 and i.extract_version == 20, name\n"
            "    assert i.flag_bits == 8, name\n"
            "    assert i.extra == struct.pack('<HHBI', 0x5455, 5, 7, " + std::to_string(t_mtime) + ") + struct.pack('<HH', 0x7855, 0), name\n"
            "    h = i.header_offset\n"
            "    assert raw[h:h+4] == b'PK\\x03\\x04', name\n"
            "    n, m = struct.unpack('<HH', raw[h+26:h+30])\n"
            "    assert raw[h+30:h+30+n].decode() == name\n"
            "    assert raw[h+30+n:h+30+n+m] == struct.pack('<HHBIII', 0x5455, 13, 7, " +
            std::to_string(t_mtime) + ", " + std::to_string(t_atime) + ", " + std::to_string(t_ctime) +
            ") + struct.pack('<HHHH', 0x7855, 4, 1234, 567), name\n"
            "    if i.compress_type == 0:\n"
            "        assert i.compress_size == len(data)\n"
            "print('ok')\n";
        write_file("check.py", script);
        // The script opens this file for the expected content, so it has to exist before the run
        // and match the varied(100000) given to the writer.
        write_file("file.txt", varied(100000));
        auto r = run("python3 check.py");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "ok\n");
        if (clitest::have_program("unzip")) {
            auto u = run("unzip -t a.zip");
            EXPECT_EQ(u.status, 0) << u.out << u.err;
            EXPECT_NE(u.out.find("No errors detected"), std::string::npos) << u.out;
        }
    }
}

TEST_F(ZipWriterPeer, HemloCreatesListsAndExtractsZip)
{
    write_file("tree/a.txt", "alpha\n");
    write_file("tree/sub/b.bin", varied(50000));
    // A mode that differs from the usual 644, so that its return from the peer further down is no
    // coincidence.
    ASSERT_EQ(run("chmod 640 tree/a.txt").status, 0);
    auto c = run(HEMLO " -cf a.zip --format zip tree");
    ASSERT_EQ(c.status, 0) << c.err;
    // Sorted because the order in which a directory tree is read is not fixed.
    auto t = run(HEMLO " -tf a.zip | sort");
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, "tree/\ntree/a.txt\ntree/sub/\ntree/sub/b.bin\n");
    // The commands share one shell, so the cd holds for those after it, and && passes on the first
    // failure as the status.
    auto x = run("mkdir out && cd out && " HEMLO " -xf ../a.zip && cmp tree/a.txt ../tree/a.txt && cmp tree/sub/b.bin ../tree/sub/b.bin");
    EXPECT_EQ(x.status, 0) << x.err;
    if (clitest::have_program("unzip")) {
        auto u = run("unzip -t a.zip");
        EXPECT_EQ(u.status, 0) << u.out << u.err;
        auto z = run("unzip -Z1 a.zip | sort");
        EXPECT_EQ(z.out, "tree/\ntree/a.txt\ntree/sub/\ntree/sub/b.bin\n");
        // stat prints the mode of the unpacked file, which shows that the peer found the 640 in
        // the external attributes.
        auto p = run("mkdir peer && cd peer && unzip -q ../a.zip && stat -c %a tree/a.txt && cmp tree/sub/b.bin ../tree/sub/b.bin");
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.out, "640\n");
    }
    // A peer's archive lists here the same way.
    if (clitest::have_program("zip")) {
        ASSERT_EQ(run("zip -qr b.zip tree").status, 0);
        EXPECT_EQ(run(HEMLO " -tf b.zip | sort").out, "tree/\ntree/a.txt\ntree/sub/\ntree/sub/b.bin\n");
    }
}

} // namespace
