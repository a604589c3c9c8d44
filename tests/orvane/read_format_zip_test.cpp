// Tests for the zip reader: stored and deflated members, descriptors, extra fields, stubs, damage, peers.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "archive_private.h"
#include "memory_reader.h"
#include "zlib_fixture.h"

namespace {

// ------------------------------------------------------------ building archives

std::string le16(unsigned v) { return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff)}; }
// Writes the low half first, then the high half, so 0x11223344 becomes the bytes 44 33 22 11. Zip
// numbers are little-endian, and these helpers give the same bytes whatever the host's own order
// is.
std::string le32(std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); }
// The first cast drops the upper half on purpose; the shift then delivers it as the second four
// bytes.
std::string le64(std::uint64_t v) { return le32(static_cast<std::uint32_t>(v)) + le32(static_cast<std::uint32_t>(v >> 32)); }

// In zlib a negative window size means raw deflate, without the zlib header and trailing checksum.
// That is the form a zip member holds.
std::string deflate_raw(const std::string& in) { return zfix::deflate_bytes(in, -15); }

// Zip states the CRC of the uncompressed bytes, so callers pass the plain data and not the
// compressed body. The starting value 0 is what zlib expects for a new checksum.
std::uint32_t crc_of(const std::string& s)
{
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

// One member as the tests describe it. Tests fill it by position, as in {name, data, method,
// descriptor}, so reordering the first fields silently changes their meaning. The later fields are
// mostly set by name.
struct zmember {
    std::string name;
    std::string data{};
    unsigned method = 8;
    // Sets flag bit 3 in the local header and puts a CRC and both sizes after the data.
    bool descriptor = false;
    unsigned version = 20;
    std::string extra{};
    bool sizes_in_header = true;  // with a descriptor: fill the local sizes too
    // A non-empty body is written as it stands while the CRC and the uncompressed size still come
    // from data. That gap is how the damage tests build members that contradict themselves.
    std::string body{};           // compressed bytes; empty means "make them"
    // DOS time packs hours, minutes and seconds into 16 bits and counts seconds in steps of two,
    // so the 15 here means 30 seconds.
    unsigned dos_time = (13u << 11) | (45u << 5) | 15u;  // 13:45:30
    // The year is counted from 1980 and takes the bits from 9 up, the month four bits and the day
    // five: this is 13 February 2009. The time test spells out the same moment in a struct tm.
    unsigned dos_date = ((2009u - 1980u) << 9) | (2u << 5) | 13u;
};

// Builds the local header, the name, the extra field, the body and, if asked for, the descriptor.
// Method 8 is deflated here; under other methods the data is stored unchanged, which lets tests
// claim a method without having a compressor for it.
std::string local(const zmember& m)
{
    std::string body = m.body;
    // Even empty data gets a body under method 8, because deflate writes a short end marker for
    // it. An empty member is therefore not a member without stored bytes unless its method is 0.
    if (body.empty())
        body = m.method == 8 ? deflate_raw(m.data) : m.data;
    const std::uint32_t crc = crc_of(m.data);
    // Without a descriptor the header must state the sizes, so sizes_in_header has an effect only
    // together with descriptor.
    const bool fill = !m.descriptor || m.sizes_in_header;
    std::string h = "PK\3\4";
    // The version field is two bytes wide: its low byte holds the number, such as 20 for 2.0, and
    // the zero that follows is the high byte.
    h += static_cast<char>(m.version);
    h += '\0';
    // The flags start at byte 6, after the signature and the version. zip_with_directory patches
    // that byte, so the layout up to here must stay as it is.
    h += le16(m.descriptor ? 8 : 0) + le16(m.method) + le16(m.dos_time) + le16(m.dos_date);
    // CRC, compressed size, uncompressed size, in that order. With a descriptor and no sizes in
    // the header, all three are zero and the reader has to learn them after the data.
    h += le32(fill ? crc : 0) + le32(fill ? static_cast<std::uint32_t>(body.size()) : 0) +
         le32(fill ? static_cast<std::uint32_t>(m.data.size()) : 0);
    h += le16(static_cast<unsigned>(m.name.size())) + le16(static_cast<unsigned>(m.extra.size()));
    h += m.name + m.extra + body;
    if (m.descriptor)
        h += "PK\7\x08" + le32(crc) + le32(static_cast<std::uint32_t>(body.size())) +
             le32(static_cast<std::uint32_t>(m.data.size()));
    return h;
}

// A central directory that only has to stop the reader.
const std::string central_end = "PK\5\6" + std::string(18, '\0');

// The directory here is one 46-byte record, zeroed after its signature, plus the end record. It
// does not describe the members, so these archives suit reading from the front; zip_with_directory
// makes a usable directory.
std::string zip_of(const std::vector<zmember>& ms)
{
    std::string s;
    for (const auto& m : ms)
        s += local(m);
    return s + "PK\1\2" + std::string(42, '\0') + central_end;
}

// ------------------------------------------------------------ reading

struct item {
    // What the header call returned. It stays apart from data_status because a member can have a
    // good header and data that fails.
    int status = 0;
    std::string header_error;
    std::string name, data, data_error, format_name, symlink;
    // Keeps its 0 when the header failed or the data was skipped, so it tells something only after
    // a read.
    int data_status = 0;
    bool size_set = false;
    std::int64_t size = 0;
    mode_t mode = 0;
    std::int64_t uid = 0, gid = 0;
    time_t mtime = 0, atime = 0, ctime = 0;
};

// The outcome of a whole run. last is the status that stopped the loop, and it stays ARCHIVE_OK if
// the loop ran out of rounds, so a test that expects ARCHIVE_EOF also catches a reader that does
// not stop.
struct result {
    std::vector<item> items;
    int last = ARCHIVE_OK;
    int format = 0;
    std::string error;
};

// With skip the data is left alone, and the next header call has to find the end of the member by
// itself.
enum class data_mode { read, skip };

// A header that fails alone (ARCHIVE_FAILED) is kept as an item with its
// status and message, and reading goes on.
result read_all(const std::string& bytes, std::size_t step = 1000000, data_mode mode = data_mode::read,
                bool all_formats = false, bool seekable = false)
{
    result r;
    // The archive is given the address of this local, so it has to be finished before the function
    // returns.
    memtest::chunked c{bytes, step};
    archive* a = archive_read_new();
    if (all_formats)
        archive_read_support_format_all(a);
    else
        archive_read_support_format_zip(a);
    // Registered before the open call, so the reader knows from the start whether it can look at
    // the end of the input. Without it the tests exercise plain streaming.
    if (seekable)
        archive_read_set_seek_callback(a, memtest::chunked_seek);
    EXPECT_EQ(archive_read_open(a, &c, nullptr, memtest::chunked_read, nullptr), ARCHIVE_OK);
    // Bounds the run at 1000 header calls, so a reader that keeps returning headers makes a test
    // fail instead of hang.
    for (int guard = 0; guard < 1000; ++guard) {
        archive_entry* e = nullptr;
        const int s = archive_read_next_header(a, &e);
        // The entry is not touched after a failed header; the item carries just the status and the
        // message, and its name stays empty.
        if (s == ARCHIVE_FAILED) {
            item it;
            it.status = s;
            it.header_error = archive_error_string(a);
            r.items.push_back(it);
            continue;
        }
        if (s != ARCHIVE_OK && s != ARCHIVE_WARN) {
            r.last = s;
            if (const char* m = archive_error_string(a))
                r.error = m;
            break;
        }
        item it;
        it.status = s;
        if (s == ARCHIVE_WARN)
            it.header_error = archive_error_string(a);
        // Building a std::string from a null pointer is undefined, hence the check before each
        // optional text.
        it.name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
        it.symlink = archive_entry_symlink(e) ? archive_entry_symlink(e) : "";
        it.size_set = archive_entry_size_is_set(e) != 0;
        it.size = archive_entry_size(e);
        it.mode = archive_entry_mode(e);
        it.uid = archive_entry_uid(e);
        it.gid = archive_entry_gid(e);
        it.mtime = archive_entry_mtime(e);
        it.atime = archive_entry_atime(e);
        it.ctime = archive_entry_ctime(e);
        it.format_name = archive_format_name(a) ? archive_format_name(a) : "";
        if (mode == data_mode::read) {
            // Data that ends well returns ARCHIVE_EOF, not ARCHIVE_OK, so the error text is taken
            // for other statuses alone. Bytes gathered before an error stay in it.data, which the
            // CRC test relies on.
            const int d = memtest::read_data(a, it.data, 32768);
            it.data_status = d;
            if (d != ARCHIVE_EOF && archive_error_string(a))
                it.data_error = archive_error_string(a);
        }
        // Stored before the fatal check below, so that a member whose data ended the run still
        // appears among the items.
        r.items.push_back(it);
        if (it.data_status == ARCHIVE_FATAL) {
            r.last = ARCHIVE_FATAL;
            r.error = it.data_error;
            break;
        }
    }
    // The format has to be asked for before archive_read_finish releases the archive.
    r.format = archive_format(a);
    archive_read_finish(a);
    return r;
}

// Repeatable filler of exactly n bytes. Pseudo-random letters resist compression while the
// repeated phrase gives deflate something to match. The generator wraps in 32 bits and has a fixed
// seed: the first x is 1103527590, whose upper half 16838 leaves 16 modulo 26, so the text always
// begins with q.
std::string big_text(std::size_t n)
{
    std::string s;
    unsigned x = 1;
    while (s.size() < n) {
        x = x * 1103515245u + 12345u;
        s += static_cast<char>('a' + (x >> 16) % 26);
        if ((x >> 8) % 7 == 0) s += "  repeated words repeated words\n";
    }
    // The last phrase may overshoot n, so the text is cut to length.
    s.resize(n);
    return s;
}

// ------------------------------------------------------------ tests

TEST(ZipReader, ReadsEveryLayoutWithAnyReadSize)
{
    // The three switches cover where the sizes can stand: in the local header, in the descriptor,
    // or in both.
    struct {
        const char* label;
        unsigned method;
        bool descriptor, sizes_in_header;
    } cases[] = {
        {"stored", 0, false, true},
        {"deflated", 8, false, true},
        {"deflated with descriptor", 8, true, false},
        {"stored with descriptor and sizes", 0, true, true},
        {"stored with descriptor only", 0, true, false},
    };
    // Larger than the 32768 passed to read_data, and far larger than the small read steps, so the
    // member cannot arrive in one piece.
    const std::string large = big_text(100000);
    for (const auto& c : cases) {
        std::vector<zmember> ms;
        // The members put a tiny file, an empty one, a directory and a large one behind each
        // other. Each one must end at the right byte for the next header to be found.
        for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
                 {"a.txt", "hello"}, {"empty", ""}, {"dir/", ""}, {"dir/large", large}}) {
            zmember m{name, data, c.method, c.descriptor};
            m.sizes_in_header = c.sizes_in_header;
            ms.push_back(m);
        }
        // With a step of 1, each signature, header and descriptor is split between reads; with
        // 1000000 the whole archive comes at once. Results must not depend on the step.
        for (std::size_t step : {1u, 2u, 3u, 17u, 5000u, 1000000u}) {
            SCOPED_TRACE(std::string(c.label) + " step " + std::to_string(step));
            auto r = read_all(zip_of(ms), step);
            EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
            EXPECT_EQ(r.format, ARCHIVE_FORMAT_ZIP);
            ASSERT_EQ(r.items.size(), 4u);
            EXPECT_EQ(r.items[0].data, "hello");
            EXPECT_EQ(r.items[0].data_status, ARCHIVE_EOF) << r.items[0].data_error;
            // Local headers carry no mode: never one that lets anyone write.
            EXPECT_EQ(r.items[0].mode, 0100644u);
            // The size counts as unknown whenever a descriptor is announced, even in the case
            // whose local header states the sizes as well.
            EXPECT_EQ(r.items[0].size_set, !c.descriptor);
            if (!c.descriptor) {
                EXPECT_EQ(r.items[0].size, 5);
            }
            EXPECT_EQ(r.items[1].data, "");
            // The trailing slash of the name is what makes this a directory, as the local header
            // has no type.
            EXPECT_EQ(r.items[2].mode, 040755u);
            EXPECT_EQ(r.items[2].data_status, ARCHIVE_EOF);
            EXPECT_EQ(r.items[3].data.size(), large.size());
            // Compared inside EXPECT_TRUE so that a mismatch does not print 100000 bytes.
            EXPECT_TRUE(r.items[3].data == large);
            EXPECT_EQ(r.items[3].data_status, ARCHIVE_EOF) << r.items[3].data_error;
        }
    }
}

TEST(ZipReader, SkipsDataItWasNotAskedFor)
{
    for (bool descriptor : {false, true}) {
        for (unsigned method : {0u, 8u}) {
            zmember a{"a", big_text(70000), method, descriptor}, b{"b", "x", method, descriptor};
            // This matters for the descriptor rounds alone: there the local sizes become zero, and
            // the end of 70000 unread bytes must be found from the data and the descriptor.
            // Without a descriptor, local() fills the sizes regardless.
            a.sizes_in_header = b.sizes_in_header = false;
            // The large member comes again after b, so the step over b is checked as well. The
            // read step of 7 is smaller than a header, so the skipping crosses many reads.
            auto r = read_all(zip_of({a, b, a}), 7, data_mode::skip);
            EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
            ASSERT_EQ(r.items.size(), 3u);
            EXPECT_EQ(r.items[1].name, "b");
        }
    }
}

// The version number is shown as tens and units, so 46 reads 4.6 and 63 reads 6.3. The method
// supplies the word in brackets, with question marks for an unknown one.
TEST(ZipReader, NamesTheFormatByVersionAndMethod)
{
    struct {
        unsigned version, method;
        const char* want;
    } cases[] = {
        {10, 0, "ZIP 1.0 (uncompressed)"},
        {20, 8, "ZIP 2.0 (deflation)"},
        {46, 12, "ZIP 4.6 (bzip2)"},
        {63, 14, "ZIP 6.3 (lzma)"},
        {63, 93, "ZIP 6.3 (zstd)"},
        {20, 77, "ZIP 2.0 (?" "?)"},
        {20, 6, "ZIP 2.0 (imploded)"},
    };
    for (const auto& c : cases) {
        zmember m{"a.txt", "hello", c.method};
        m.version = c.version;
        // The plain bytes stand in the body under each method, so the data may well fail to
        // decode. The name is recorded before the data is read, and it is all that is checked
        // here.
        m.body = "hello";
        auto r = read_all(zip_of({m}));
        ASSERT_FALSE(r.items.empty());
        EXPECT_EQ(r.items[0].format_name, c.want);
    }
}

TEST(ZipReader, DecodesTimesOwnersAndLargeSizes)
{
    zmember m{"f", "abc", 0};
    // Extended timestamps with flags 3: modification and access only.
    m.extra = le16(0x5455) + le16(9) + "\x03" + le32(1234567890) + le32(1300000000);
    // The second field holds two 16-bit ids, user then group, hence its length of 4.
    m.extra += le16(0x7855) + le16(4) + le16(1001) + le16(2002);
    auto r = read_all(zip_of({m}));
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].mtime, 1234567890);
    EXPECT_EQ(r.items[0].atime, 1300000000);
    // Flag bit 4 would announce the creation time. It is not set, so ctime keeps its zero.
    EXPECT_EQ(r.items[0].ctime, 0);
    EXPECT_EQ(r.items[0].uid, 1001);
    EXPECT_EQ(r.items[0].gid, 2002);

    // Without extra fields the DOS time counts, in local time.
    zmember plain{"g", "abc", 0};
    r = read_all(zip_of({plain}));
    ASSERT_EQ(r.items.size(), 1u);
    // The same moment as the default DOS fields of zmember. tm_year counts from 1900 and tm_mon
    // from 0, and tm_isdst at -1 lets mktime work out summer time, so the test holds in any time
    // zone.
    struct tm want {};
    want.tm_year = 109; want.tm_mon = 1; want.tm_mday = 13;
    want.tm_hour = 13; want.tm_min = 45; want.tm_sec = 30; want.tm_isdst = -1;
    EXPECT_EQ(r.items[0].mtime, mktime(&want));
    EXPECT_EQ(r.items[0].uid, 0);

    // A flag whose time is missing, and a field that runs past the end,
    // are ignored.
    zmember cut{"h", "abc", 0};
    // Flags 7 promise three times, but the length of 5 has room for the flag byte and one time, so
    // just the 77 is taken. The owner field claims 40 bytes and two follow, so uid stays 0.
    cut.extra = le16(0x5455) + le16(5) + "\x07" + le32(77) + le16(0x7855) + le16(40) + le16(5);
    r = read_all(zip_of({cut}));
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].mtime, 77);
    EXPECT_EQ(r.items[0].atime, 0);
    EXPECT_EQ(r.items[0].uid, 0);

    // The 64-bit sizes replace the 32-bit ones.
    zmember z64{"i", "abc", 0};
    // Field 1 carries 64-bit values, the uncompressed size before the compressed one; 16 bytes
    // hold both.
    z64.extra = le16(0x0001) + le16(16) + le64(3) + le64(3);
    r = read_all(zip_of({z64}));
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].size, 3);
    EXPECT_EQ(r.items[0].data, "abc");

    // All bits set is more than a signed 64-bit size can hold. The 32-bit fields of the header
    // still say 3, so this error can come from the 64-bit value alone.
    z64.extra = le16(0x0001) + le16(8) + le64(~0ull);
    r = read_all(zip_of({z64}));
    EXPECT_EQ(r.last, ARCHIVE_FATAL);
    EXPECT_EQ(r.error, "Bad ZIP file: member size out of range");
}

TEST(ZipReader, FindsTheEndOfStoredDataByItsDescriptor)
{
    // The data holds a descriptor signature whose fields do not fit.
    const std::string tricky = "abc" "PK\7\x08" "0123456789ab" "PK\7\x08" + le32(0) + le32(3) + le32(3) + "tail";
    // The first false signature stands at byte 3, and the characters after it read as sizes far
    // from 3. The second stands at byte 19 and claims sizes of 3, which do not fit 19 either. The
    // true descriptor follows byte 39 and states 39 twice, so it is the one that may end the data.
    zmember m{"t", tricky, 0, true};
    m.sizes_in_header = false;
    // Steps 1 and 5 are shorter than a 16-byte descriptor, so a candidate has to be judged across
    // several reads.
    for (std::size_t step : {1u, 5u, 1000u}) {
        // The member behind it shows that reading resumes directly after the true descriptor, with
        // no byte lost or read twice.
        auto r = read_all(zip_of({m, {"next", "zz", 0}}), step);
        EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
        ASSERT_EQ(r.items.size(), 2u);
        EXPECT_EQ(r.items[0].data, tricky);
        EXPECT_EQ(r.items[1].data, "zz");
    }
}

TEST(ZipReader, ReportsDamage)
{
    const std::string text = big_text(3000);
    zmember bad_crc{"a", "hello", 0};
    // The same length as hello, so the sizes agree and the CRC is the one thing that does not.
    bad_crc.body = "jello";
    zmember bad_deflate{"b", text, 8};
    // The body is made here rather than in local() so that one byte in its middle can be changed
    // afterwards.
    bad_deflate.body = deflate_raw(text);
    bad_deflate.body[bad_deflate.body.size() / 2] ^= 0x55;
    zmember wrong_size{"c", "hello", 8};
    // local() counts the body as given, so the stated compressed size includes XY, while the
    // deflate stream ends two bytes earlier.
    wrong_size.body = deflate_raw("hello") + "XY";  // stream ends before the stated size
    zmember unsupported{"d", "hello", 12};
    unsupported.version = 46;
    unsupported.body = "hello";
    zmember unsupported_descriptor = unsupported;
    unsupported_descriptor.descriptor = true;

    // Damage that leaves the archive readable warns and goes on.
    struct {
        zmember m;
        // The CRC messages name the computed value first and the stated one second. They are
        // formatted with %lx, so leading zeros are missing, as the reader's own text must have it.
        std::string error;
    } warns[] = {
        {bad_crc, "ZIP bad CRC: 0x" + [] { char b[16]; std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(crc_of("jello"))); return std::string(b); }() +
                      " should be 0x" + [] { char b[16]; std::snprintf(b, sizeof b, "%lx", static_cast<unsigned long>(crc_of("hello"))); return std::string(b); }()},
        {wrong_size, "ZIP compressed data is wrong size"},
        {unsupported, "Unsupported ZIP compression method (bzip2)"},
        // Its end is found by the descriptor's compressed size.
        {unsupported_descriptor, "Unsupported ZIP compression method (bzip2)"},
    };
    for (const auto& w : warns) {
        SCOPED_TRACE(w.error);
        for (std::size_t step : {1u, 1000u}) {
            auto r = read_all(zip_of({w.m, {"next", "ok", 0}}), step);
            // Not an exact count, because the member with the surplus tail may prevent the
            // following one from being found.
            ASSERT_GE(r.items.size(), 1u);
            // Data that cannot be decoded at all fails; damaged data warns.
            EXPECT_EQ(r.items[0].data_status, w.m.method == 12 ? ARCHIVE_FAILED : ARCHIVE_WARN);
            EXPECT_EQ(r.items[0].data_error, w.error);
            if (w.m.name != "c") {  // the misplaced tail breaks the next header
                ASSERT_EQ(r.items.size(), 2u);
                EXPECT_EQ(r.items[1].data, "ok");
                EXPECT_EQ(r.last, ARCHIVE_EOF);
            }
            // Skipped, the same member gives no warning to the next header.
            auto s = read_all(zip_of({w.m, {"next", "ok", 0}}), step, data_mode::skip);
            if (w.m.name != "c") {
                ASSERT_EQ(s.items.size(), 2u);
                EXPECT_EQ(s.items[1].status, ARCHIVE_OK);
            }
        }
    }
    // The CRC warning comes after the data, which is still delivered.
    auto r = read_all(zip_of({bad_crc}));
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].data, "jello");

    r = read_all(zip_of({bad_deflate}));
    ASSERT_EQ(r.items.size(), 1u);
    // The effect of a flipped byte depends on where it falls in the stream. It may break the
    // decoding, change the output or change its length, so each of the three messages is accepted,
    // but a clean end is not.
    EXPECT_NE(r.items[0].data_status, ARCHIVE_EOF);
    EXPECT_TRUE(r.items[0].data_error.rfind("ZIP decompression failed (", 0) == 0 ||
                r.items[0].data_error.rfind("ZIP bad CRC", 0) == 0 ||
                r.items[0].data_error.find("wrong size") != std::string::npos)
        << r.items[0].data_error;

    // The two numbers in the variant message are the bytes after PK. The last two rows begin with
    // PK00, and their errors concern the four bytes behind it, which shows that the reader steps
    // over that marker first.
    struct {
        std::string bytes;
        std::string error;
    } fatals[] = {
        {"PK\7\x08" + std::string(40, '\0'), "Bad ZIP file: Unexpected end-of-entry record"},
        {local({"a", "b", 0}) + "PK\x09\x09" + std::string(40, '\0'), "Damaged ZIP file or unsupported format variant (9,9)"},
        {local({"a", "b", 0}) + "XX" + central_end, "Bad ZIP file"},
        {"PK00PK\x09\x09" + std::string(40, '\0'), "Damaged ZIP file or unsupported format variant (9,9)"},
        {"PK00XY" + std::string(40, '\0'), "Bad ZIP file"},
    };
    for (const auto& f : fatals) {
        SCOPED_TRACE(f.error);
        auto fr = read_all(f.bytes);
        EXPECT_EQ(fr.last, ARCHIVE_FATAL);
        EXPECT_EQ(fr.error, f.error);
    }
}

TEST(ZipReader, WarnsWhenStatedDataHasNoStoredBytes)
{
    // A member that states five bytes of data but stores none.
    std::string h = "PK\3\4";
    h += static_cast<char>(20);
    h += '\0';
    // Flags, method, time and date: a stored member without a descriptor. 0x21 is month 1 and day
    // 1 of year 0, the first date the DOS format can express.
    h += le16(0) + le16(0) + le16(0) + le16(0x21);
    // The CRC and the uncompressed size belong to hello, while the compressed size is 0. The 1 is
    // the length of the name z.
    h += le32(crc_of("hello")) + le32(0) + le32(5) + le16(1) + le16(0) + "z";
    const std::string bytes = h + local({"next", "ok", 0}) + "PK\1\2" + std::string(42, '\0') + central_end;
    for (std::size_t step : {1u, 1000u}) {
        auto r = read_all(bytes, step);
        ASSERT_EQ(r.items.size(), 2u);
        EXPECT_EQ(r.items[0].data, "");
        EXPECT_EQ(r.items[0].data_status, ARCHIVE_WARN);
        EXPECT_EQ(r.items[0].data_error, "ZIP uncompressed data is wrong size");
        EXPECT_EQ(r.items[1].data, "ok");
        EXPECT_EQ(r.last, ARCHIVE_EOF);
        // Skipped, the contradiction goes unnoticed, and the header after it must still be plain
        // ARCHIVE_OK.
        auto s = read_all(bytes, step, data_mode::skip);
        ASSERT_EQ(s.items.size(), 2u);
        EXPECT_EQ(s.items[1].status, ARCHIVE_OK);
    }
    // An empty member that says so is read without complaint.
    auto e = read_all(zip_of({{"empty", "", 0}, {"d/", ""}}));
    ASSERT_EQ(e.items.size(), 2u);
    EXPECT_EQ(e.items[0].data_status, ARCHIVE_EOF);
    EXPECT_EQ(e.items[1].data_status, ARCHIVE_EOF);
}

TEST(ZipReader, EveryTruncationFailsCleanly)
{
    // The members differ in how they end, so that cuts fall inside a deflate stream, an extra
    // field, stored data of known length, stored data that needs a scan, and a directory entry.
    zmember a{"a.txt", "hello hello hello", 8, true};
    a.sizes_in_header = false;
    zmember b{"b", "stored", 0};
    zmember c{"c", "scan", 0, true};
    c.sizes_in_header = false;
    b.extra = le16(0x5455) + le16(5) + "\x01" + le32(5);
    const std::string full = zip_of({a, b, c, {"d/", ""}});
    // The first directory signature marks the end of the last member, as none of the data contains
    // these bytes.
    const std::size_t central = full.find("PK\1\2");
    // A cut archive has no end record, so a seekable one is read the same way.
    for (bool seekable : {false, true}) {
        for (std::size_t len = 0; len < full.size(); ++len) {
            SCOPED_TRACE(std::to_string(len) + (seekable ? " seekable" : ""));
            // Odd lengths read the data and even ones skip it, so both paths meet cuts throughout
            // the archive. With all formats enabled, a cut too short to be recognised as zip must
            // fail too.
            auto r = read_all(full.substr(0, len), 3, len % 2 ? data_mode::read : data_mode::skip, true, seekable);
            if (len == 0) {
                EXPECT_EQ(r.last, ARCHIVE_EOF);  // the empty reader takes it
            } else if (len >= central + 4) {
                // Once the four signature bytes of the directory are there, a forward reader has
                // seen all four members, and losing the rest is no error. A cut within the
                // signature still counts as damage.
                EXPECT_EQ(r.last, ARCHIVE_EOF);
                EXPECT_EQ(r.items.size(), 4u);
            } else {
                EXPECT_EQ(r.last, ARCHIVE_FATAL);
                EXPECT_FALSE(r.error.empty());
            }
        }
    }
}

TEST(ZipReader, SkipsTheStubOfSelfExtractingArchives)
{
    const std::string body = zip_of({{"inside", "payload", 8}});
    struct {
        // A stub of 70000 bytes is searched through and one of 130000 is not, so the scan has a
        // limit somewhere between them. Changing that limit in the reader may need these numbers
        // changed.
        std::size_t stub;
        bool found;
    } cases[] = {{64, true}, {70000, true}, {130000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stub);
        // The stub holds near-signatures that must not stop the scan.
        std::string stub = "MZ" + std::string(c.stub - 2, '\x90');
        // Replaces eight bytes with eight, so the stub keeps its length. The doubled PK checks
        // that a scan which fails on the second P starts over there and does not jump past a real
        // signature.
        stub.replace(10, 8, "PKPK\3PK\3");
        auto r = read_all(stub + body, 4000, data_mode::read, true);
        if (c.found) {
            EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
            ASSERT_EQ(r.items.size(), 1u);
            EXPECT_EQ(r.items[0].data, "payload");
        } else {
            EXPECT_EQ(r.last, ARCHIVE_FATAL);
            // A stub beyond the limit leaves no reader that claims the input, so the failure is
            // the general one and not a zip message.
            EXPECT_EQ(r.error, "Unrecognized archive format");
        }
    }
}

// ------------------------------------------------------------ central directory

// A member with its central record. Empty or negative overrides repeat
// what the local header says.
struct zcentral {
    // Tests fill this by position too, down to the offset at the end, so new fields belong after
    // the last one.
    zmember m;
    // The upper 16 bits are a Unix mode when made_by says Unix, hence the shifts by 16 in the
    // tests. The low byte holds DOS attributes, such as 0x01 for read-only and 0x10 for a
    // directory.
    std::uint32_t external = 0;
    // The high byte 3 names the system and the low byte 0x14 is 20, version 2.0. A value of 0x0014
    // makes the record a DOS one.
    unsigned made_by = 0x0314;  // Unix
    std::string extra{};        // the central extra field
    unsigned flags = 0;         // added to both headers' flags
    std::string name{};         // a different name in the central record
    // Negative means unset, since 0 is a real method, and likewise a real size and a real offset
    // in the fields below.
    int method = -1;            // a different method there
    std::int64_t usize = -1;    // a different size there
    bool zip64 = false;         // sizes and offset through the 64-bit field
    std::int64_t offset = -1;   // a different local header offset
};

// Makes the same choice as local(), so that the compressed size in the directory matches the body
// already written. Deflating the same input again gives the same bytes. A change to one of the two
// functions must go into the other.
std::string zcompressed(const zmember& m)
{
    if (!m.body.empty())
        return m.body;
    return m.method == 8 ? deflate_raw(m.data) : m.data;
}

// The members, their central directory and its end records; `prefix`
// comes first, counted in the offsets only when `prefix_counted`.
std::string zip_with_directory(const std::vector<zcentral>& cs, const std::string& prefix = "",
                               bool prefix_counted = false, bool zip64_end = false)
{
    std::string out = prefix;
    std::vector<std::int64_t> offsets;
    for (const auto& c : cs) {
        // An offset is measured from the start of the file or from the end of the prefix. Behind a
        // prefix of 3002 bytes the first member is at 3002 when counted and at 0 when not.
        offsets.push_back(static_cast<std::int64_t>(out.size() - (prefix_counted ? 0 : prefix.size())));
        std::string l = local(c.m);
        // Adds the flags to the low byte of the local flags, so values up to 255 reach both
        // headers.
        l[6] = static_cast<char>(l[6] | static_cast<char>(c.flags));
        out += l;
    }
    const std::size_t cd_start = out.size();
    for (std::size_t i = 0; i < cs.size(); ++i) {
        const auto& c = cs[i];
        const std::string body = zcompressed(c.m);
        const std::string name = c.name.empty() ? c.m.name : c.name;
        // The overrides change the directory record alone; the local header is already written,
        // and the two then disagree as the tests want.
        const auto usize = static_cast<std::uint64_t>(c.usize >= 0 ? c.usize : static_cast<std::int64_t>(c.m.data.size()));
        const auto off = static_cast<std::uint64_t>(c.offset >= 0 ? c.offset : offsets[i]);
        std::string extra = c.extra;
        // Three 64-bit values make the length of 24, and their order is fixed: uncompressed size,
        // compressed size, offset.
        if (c.zip64)
            extra = le16(1) + le16(24) + le64(usize) + le64(body.size()) + le64(off) + extra;
        std::string h = "PK\1\2" + le16(c.made_by) + le16(c.m.version) + le16((c.m.descriptor ? 8 : 0) | c.flags) +
                        le16(c.method >= 0 ? static_cast<unsigned>(c.method) : c.m.method) + le16(c.m.dos_time) +
                        le16(c.m.dos_date) + le32(crc_of(c.m.data));
        // All bits set in a 32-bit field sends the reader to the 64-bit extra field. The order
        // here is compressed before uncompressed, the reverse of that field.
        h += c.zip64 ? le32(0xFFFFFFFF) + le32(0xFFFFFFFF)
                     : le32(static_cast<std::uint32_t>(body.size())) + le32(static_cast<std::uint32_t>(usize));
        // The zeros are the comment length, the disk number and the internal attributes. The
        // offset comes last, just before the name.
        h += le16(static_cast<unsigned>(name.size())) + le16(static_cast<unsigned>(extra.size())) + le16(0) +
             le16(0) + le16(0) + le32(c.external) + le32(c.zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(off));
        out += h + name + extra;
    }
    const std::size_t cd_size = out.size() - cd_start;
    const std::size_t cd_offset = cd_start - (prefix_counted ? 0 : prefix.size());
    if (zip64_end) {
        // The locator below must point at the 64-bit end record, so its position is taken before
        // anything is appended, on the same base as the member offsets.
        const std::size_t record = out.size() - (prefix_counted ? 0 : prefix.size());
        // The 44 counts what follows the signature and the length itself: two versions, two disk
        // numbers and four 64-bit values, so 4 + 8 + 32.
        out += "PK\6\6" + le64(44) + le16(45) + le16(45) + le32(0) + le32(0) + le64(cs.size()) + le64(cs.size()) +
               le64(cd_size) + le64(cd_offset);
        out += "PK\6\7" + le32(0) + le64(record) + le32(1);
        // The ordinary end record still closes the file. Its counts, size and offset are filled
        // with ones, which sends the reader to the 64-bit record.
        return out + "PK\5\6" + le16(0) + le16(0) + le16(0xFFFF) + le16(0xFFFF) + le32(0xFFFFFFFF) +
               le32(0xFFFFFFFF) + le16(0);
    }
    return out + "PK\5\6" + le16(0) + le16(0) + le16(static_cast<unsigned>(cs.size())) +
           le16(static_cast<unsigned>(cs.size())) + le32(static_cast<std::uint32_t>(cd_size)) +
           le32(static_cast<std::uint32_t>(cd_offset)) + le16(0);
}

// Extra fields of the Unix extensions.
std::string ux_field(std::uint32_t uid, std::uint32_t gid)  // 0x7875, 4-byte ids
{
    // The 11 bytes are the version 1, then for each id a length byte of 4 and four bytes of value:
    // 1 + 5 + 5.
    return le16(0x7875) + le16(11) + "\x01\x04" + le32(uid) + "\x04" + le32(gid);
}
std::string ut_field(std::uint32_t mtime, std::uint32_t atime)
{
    // One flag byte and two times make 9; flags 3 announce modification and access time.
    return le16(0x5455) + le16(9) + "\x03" + le32(mtime) + le32(atime);
}

TEST(ZipDirectory, TakesModesTypesOwnersAndTimesFromTheDirectory)
{
    struct row {
        zcentral c;
        mode_t mode;
        std::string symlink{};
        std::int64_t uid = 0, gid = 0;
        time_t mtime = 0, atime = 0;  // 0: not checked
    };
    // The data of a link is its target. Deflated here and stored in the next one, so the target
    // must be decoded like file data.
    zmember link{"d/link", "../target/file", 8};
    zmember stored_link{"d/slink", "x", 0};
    // The wide ids 70000 and 80000 do not fit 16 bits, so they cannot be mistaken for the 5 and 6
    // of the narrow field.
    zmember owned{"owned", "o", 0};
    // Both owner fields: the wider one wins, whichever comes first.
    owned.extra = le16(0x7855) + le16(4) + le16(5) + le16(6) + ux_field(70000, 80000) + ut_field(1000000, 2000000);
    // This field holds the access time first and the modification time second, so the row below
    // expects 4000000 as mtime and 3000000 as atime.
    zmember old_unix{"old", "u", 0};
    // A Unix mode without type bits becomes a regular file, and an external value of 0 gives the
    // default 0644. In the owned row the central time field is cut after the modification time, so
    // the access time 2000000 can come from the local header alone.
    std::vector<row> rows = {
        {{{"private", "p", 8}, 0100600u << 16}, 0100600},
        {{{"d/", ""}, 040750u << 16}, 040750},
        {{link, 0120777u << 16}, 0120777, "../target/file"},
        {{stored_link, 0120755u << 16}, 0120755, "x"},
        {{{"dos-readonly", "r", 0}, 0x01, 0x0014}, 0100444},
        {{{"dos-dir", "", 0}, 0x10, 0x0014}, 040755},
        {{{"no-mode", "n", 0}, 0}, 0100644},
        {{{"bits-only", "b", 0}, 0755u << 16}, 0100755},   // what many scripts store
        {{{"fifo", "f", 0}, 010600u << 16}, 0100600},      // zip's standard input
        {{{"dir-without-slash", "", 0}, 040700u << 16}, 040700},
        {{{"setid", "s", 0}, 0106755u << 16}, 0106755},
        {{owned, 0100640u << 16, 0x0314, ut_field(1000000, 0).substr(0, 9)}, 0100640, "", 70000, 80000, 1000000, 2000000},
        // The first Unix field, in the central record only.
        {{old_unix, 0100644u << 16, 0x0314, le16(0x5855) + le16(8) + le32(3000000) + le32(4000000)}, 0100644, "", 0, 0,
         4000000, 3000000},
    };
    std::vector<zcentral> cs;
    for (const auto& r : rows)
        cs.push_back(r.c);
    const std::string z = zip_with_directory(cs);
    for (std::size_t step : {1u, 7u, 1000000u}) {
        SCOPED_TRACE(step);
        auto r = read_all(z, step, data_mode::read, false, true);
        EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
        // Members were written in the order of the rows, so their offsets rise and item i belongs
        // to row i.
        ASSERT_EQ(r.items.size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& want = rows[i];
            const auto& got = r.items[i];
            SCOPED_TRACE(want.c.m.name);
            EXPECT_EQ(got.status, ARCHIVE_OK) << got.header_error;
            EXPECT_EQ(got.name, want.c.m.name);
            EXPECT_EQ(got.mode, want.mode) << std::oct << got.mode;
            EXPECT_EQ(got.symlink, want.symlink);
            EXPECT_EQ(got.uid, want.uid);
            EXPECT_EQ(got.gid, want.gid);
            if (want.mtime != 0) {
                EXPECT_EQ(got.mtime, want.mtime);
                EXPECT_EQ(got.atime, want.atime);
            }
            // Only regular files deliver data. A link has already given its bytes as the target,
            // so like a directory it reports size 0 and no data.
            if ((want.mode & AE_IFMT) == AE_IFREG) {
                EXPECT_EQ(got.data, want.c.m.data);
                EXPECT_EQ(got.size, static_cast<std::int64_t>(want.c.m.data.size()));
                EXPECT_EQ(got.data_status, ARCHIVE_EOF) << got.data_error;
            } else {
                EXPECT_EQ(got.size, 0);
                EXPECT_EQ(got.data, "");
            }
        }
    }
    // From a stream nothing but the local headers counts: files 0644,
    // directories 0755, and links arrive as files, each told of at the end.
    auto s = read_all(z, 5);
    EXPECT_EQ(s.last, ARCHIVE_EOF) << s.error;
    ASSERT_EQ(s.items.size(), rows.size() + 2);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].c.m.name);
        // A stream has just the name to go by, so dos-dir and dir-without-slash, which are
        // directories by their records, arrive here as files of mode 0644.
        const bool dir = rows[i].c.m.name.back() == '/';
        EXPECT_EQ(s.items[i].mode, dir ? 040755u : 0100644u);
        EXPECT_EQ(s.items[i].symlink, "");
    }
    // The notices come after all the members, in member order, as failed headers. rfind with
    // position 0 tests for a prefix, so the remaining words of the message are left open.
    EXPECT_EQ(s.items[rows.size()].status, ARCHIVE_FAILED);
    EXPECT_EQ(s.items[rows.size()].header_error.rfind("d/link: symbolic link read as a regular file", 0), 0u)
        << s.items[rows.size()].header_error;
    EXPECT_EQ(s.items[rows.size() + 1].header_error.rfind("d/slink: ", 0), 0u);
}

TEST(ZipDirectory, AMemberWhoseHeadersDisagreeFailsAlone)
{
    // Each case changes one thing in the central record while the local header stays right. Offset
    // 1 lies inside the first member, which starts at 0, and 1 << 30 lies far behind the end.
    struct {
        const char* label;
        zcentral bad;
        std::string error;
    } cases[] = {
        {"name", {{"local-name", "x", 0}, 0100644u << 16, 0x0314, "", 0, "central-name"},
         "central-name: ZIP local file header and central directory disagree on the name"},
        {"method", {{"m", "x", 0}, 0100644u << 16, 0x0314, "", 0, "", 8},
         "m: ZIP local file header and central directory disagree on the method"},
        {"size", {{"s", "x", 0}, 0100644u << 16, 0x0314, "", 0, "", -1, 7},
         "s: ZIP local file header and central directory disagree on the sizes"},
        {"offset into the member before", {{"o", "x", 0}, 0100644u << 16, 0x0314, "", 0, "", -1, -1, false, 1},
         "o: ZIP member overlaps the member before it"},
        {"outside", {{"far", "x", 0}, 0100644u << 16, 0x0314, "", 0, "", -1, -1, false, 1 << 30},
         "far: ZIP member lies outside the archive"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const zcentral before{{"before", "b", 8}, 0100600u << 16};
        const zcentral after{{"after", "a", 8}, 0100600u << 16};
        for (std::size_t step : {1u, 1000000u}) {
            // The bad member stands between two good ones, so both the step onto it and the step
            // past it are checked.
            auto r = read_all(zip_with_directory({before, c.bad, after}), step, data_mode::read, false, true);
            EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
            // Members come in the order of their offsets.
            std::map<std::string, item> good;
            std::vector<std::string> errors;
            for (const auto& it : r.items) {
                if (it.status == ARCHIVE_FAILED)
                    errors.push_back(it.header_error);
                else
                    good[it.name] = it;
            }
            // Compares the whole list, so a second error would fail the test just as a missing one
            // would.
            EXPECT_EQ(errors, std::vector<std::string>{c.error});
            ASSERT_EQ(good.size(), 2u);
            EXPECT_EQ(good["before"].data, "b");
            EXPECT_EQ(good["after"].data, "a");
            // Mode 0600 is known to the directory alone; had the reader fallen back to local
            // headers, this would be 0644.
            EXPECT_EQ(good["after"].mode, 0100600u);
        }
    }
    // Two records for one member would give its data twice.
    zcentral first{{"first", "data", 0}, 0100644u << 16};
    zcentral again = first;
    // Both copies are in the file, but the two records now point at the first one.
    again.offset = 0;
    auto r = read_all(zip_with_directory({first, again}), 1000000, data_mode::read, false, true);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].data, "data");
    EXPECT_EQ(r.items[1].header_error, "first: ZIP member overlaps the member before it");
}

TEST(ZipDirectory, EncryptedMembersAreListedButNotRead)
{
    zcentral plain{{"plain", "clear", 8}, 0100644u << 16};
    // Flag bit 0 marks the member as encrypted, in the local header and in the directory alike.
    zcentral traditional{{"secret", "0123456789ab-cipher", 0}, 0100600u << 16, 0x0314, "", 1};
    // No encryption flag is set here, so method 99, which zip uses for AES, is the one sign that
    // the data is encrypted.
    zcentral aes{{"aes", "ciphertext", 99}, 0100600u << 16};
    aes.m.body = "ciphertext";
    zcentral streamed = traditional;  // sizes only in its descriptor
    streamed.m.name = "streamed";
    streamed.m.descriptor = true;
    streamed.m.sizes_in_header = false;
    streamed.m.method = 8;
    // The method says deflate but the bytes are not, so from a stream the end of this member must
    // be found without inflating it.
    streamed.m.body = "not really deflate data";
    // The readable member comes last, so getting its text shows that the three before it were
    // stepped over exactly.
    const std::string z = zip_with_directory({traditional, aes, streamed, plain});
    for (bool seekable : {true, false}) {
        for (data_mode mode : {data_mode::read, data_mode::skip}) {
            SCOPED_TRACE(std::string(seekable ? "seekable" : "stream") + (mode == data_mode::read ? " read" : " skip"));
            auto r = read_all(z, 3, mode, false, seekable);
            EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
            ASSERT_EQ(r.items.size(), 4u);
            for (std::size_t i = 0; i < 3; ++i) {
                // The header itself succeeds, so names and attributes can be listed; the refusal
                // appears when the data is read.
                EXPECT_EQ(r.items[i].status, ARCHIVE_OK);
                if (mode == data_mode::read) {
                    EXPECT_EQ(r.items[i].data_status, ARCHIVE_FAILED);
                    EXPECT_EQ(r.items[i].data_error, "Encrypted entry is not supported");
                    EXPECT_EQ(r.items[i].data, "");
                }
            }
            EXPECT_EQ(r.items[3].name, "plain");
            if (mode == data_mode::read) {
                EXPECT_EQ(r.items[3].data, "clear");
            }
        }
    }
}

TEST(ZipDirectory, FindsMembersBehindAPrefixAndThroughZip64Records)
{
    const std::string text = big_text(5000);
    std::vector<zcentral> cs = {{{"a", text, 8}, 0100640u << 16}, {{"b/", ""}, 040700u << 16},
                                {{"c", "stored", 0}, 0100600u << 16}};
    // The same members with the 32-bit sizes and offsets filled with ones, so the right results
    // depend on the 64-bit fields.
    std::vector<zcentral> wide = cs;
    for (auto& c : wide)
        c.zip64 = true;
    const std::string stub = "MZ" + std::string(3000, '\x90');
    // A script has no executable signature at its start, so the stub scan does not apply and the
    // zip is found from its end.
    const std::string script = "#!/bin/sh\nexec unzip \"$0\"\n" + std::string(5000, '#') + "\n";
    struct {
        const char* label;
        std::string bytes;
    } cases[] = {
        {"plain", zip_with_directory(cs)},
        {"stub not counted", zip_with_directory(cs, stub, false)},
        {"stub counted", zip_with_directory(cs, stub, true)},
        {"zip64", zip_with_directory(wide, "", false, true)},
        {"zip64 behind a stub", zip_with_directory(wide, stub, false, true)},
        {"script not counted", zip_with_directory(cs, script, false)},
        {"script counted", zip_with_directory(cs, script, true)},
        {"zip64 behind a script", zip_with_directory(wide, script, true, true)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        for (std::size_t step : {1u, 4096u}) {
            // All formats are enabled, so the zip reader also has to win against the others. The
            // modes checked below differ from the stream defaults and so prove that the directory
            // was used.
            auto r = read_all(c.bytes, step, data_mode::read, true, true);
            EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
            ASSERT_EQ(r.items.size(), 3u);
            EXPECT_TRUE(r.items[0].data == text);
            EXPECT_EQ(r.items[0].mode, 0100640u);
            EXPECT_EQ(r.items[1].mode, 040700u);
            EXPECT_EQ(r.items[2].data, "stored");
            EXPECT_EQ(r.items[2].mode, 0100600u);
        }
    }
    // Only the end tells that a script is followed by a zip.
    auto s = read_all(zip_with_directory(cs, script), 4096, data_mode::read, true, false);
    EXPECT_EQ(s.last, ARCHIVE_FATAL);
    EXPECT_EQ(s.error, "Unrecognized archive format");
}

// A directory that cannot be used is said once; the members are still read.
TEST(ZipDirectory, ADamagedDirectoryFallsBackToTheLocalHeaders)
{
    std::string z = zip_with_directory({{{"a", "one", 8}, 0100600u << 16}, {{"b", "two", 0}, 0100600u << 16}});
    const std::size_t cd = z.find("PK\1\2");
    // Searching from cd + 4 passes the first record's signature. The last byte of the second one
    // turns from 2 into 9, so the directory begins well and breaks halfway.
    z[z.find("PK\1\2", cd + 4) + 3] = 9;  // the second record's signature
    auto r = read_all(z, 3, data_mode::read, false, true);
    EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].status, ARCHIVE_WARN);
    EXPECT_EQ(r.items[0].header_error, "Damaged ZIP central directory; reading the members one after the other");
    EXPECT_EQ(r.items[0].data, "one");
    // The directory says 0600. The stream default 0644 shows that nothing from the half-read
    // directory was kept.
    EXPECT_EQ(r.items[0].mode, 0100644u);
    EXPECT_EQ(r.items[1].status, ARCHIVE_OK);
    EXPECT_EQ(r.items[1].data, "two");
}

// What a stream writer leaves: descriptors with 64-bit sizes after a
// zip64 local header, and descriptors without their signature.
TEST(ZipReader, ReadsEveryFormOfDataDescriptor)
{
    const std::string text = big_text(40000);
    struct {
        const char* label;
        unsigned method;
        bool signature, wide;
    } cases[] = {
        {"deflated, 64-bit", 8, true, true},     {"deflated, no signature", 8, false, false},
        {"deflated, bare 64-bit", 8, false, true}, {"stored, no signature", 0, false, false},
        {"stored, 64-bit", 0, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto member = [&](const std::string& name, const std::string& data) {
            zmember m{name, data, c.method, true};
            m.sizes_in_header = false;
            // The zip64 field in the local header announces that the descriptor has 8-byte sizes.
            // Its zeros mean that they are still to come.
            if (c.wide)
                m.extra = le16(1) + le16(16) + le64(0) + le64(0);
            std::string l = local(m);
            // local() ends with a 16-byte descriptor, the signature and three 32-bit values, which
            // is cut off here.
            l.resize(l.size() - 16);  // the descriptor is replaced
            const std::string body = zcompressed(m);
            std::string d = c.signature ? "PK\7\x08" : "";
            d += le32(crc_of(data));
            // The CRC keeps its four bytes in each form. The descriptor is thus 12 bytes bare, 20
            // bare with wide sizes and 24 with signature and wide sizes, and the reader has to
            // tell them apart to find the next header.
            d += c.wide ? le64(body.size()) + le64(data.size())
                        : le32(static_cast<std::uint32_t>(body.size())) + le32(static_cast<std::uint32_t>(data.size()));
            return l + d;
        };
        const std::string z = member("one", text) + member("two", "second") + central_end;
        // With one byte at a time the descriptor is never there as a whole, so the form cannot be
        // chosen from the first bytes that arrive.
        for (std::size_t step : {1u, 13u, 1000000u}) {
            SCOPED_TRACE(step);
            for (data_mode mode : {data_mode::read, data_mode::skip}) {
                auto r = read_all(z, step, mode);
                EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
                ASSERT_EQ(r.items.size(), 2u);
                EXPECT_EQ(r.items[1].name, "two");
                if (mode == data_mode::read) {
                    EXPECT_TRUE(r.items[0].data == text);
                    EXPECT_EQ(r.items[0].data_status, ARCHIVE_EOF) << r.items[0].data_error;
                    EXPECT_EQ(r.items[1].data, "second");
                    EXPECT_EQ(r.items[1].data_status, ARCHIVE_EOF) << r.items[1].data_error;
                }
            }
        }
    }
}

// Whatever byte is damaged, reading ends cleanly: no crash, no hang.
TEST(ZipDirectory, ADamagedByteAnywhereIsHandled)
{
    zmember owned{"o", "owner", 0};
    owned.extra = ux_field(1, 2);
    // Kept small, because the loops below read the archive several times for each of its bytes. A
    // file, a link and a member with owner and time fields bring the different record parts into
    // reach.
    const std::string z = zip_with_directory({{{"a", big_text(300), 8}, 0100644u << 16},
                                              {{"l", "t", 0}, 0120777u << 16},
                                              {owned, 0100600u << 16, 0x0314, ut_field(5, 6)}});
    for (std::size_t i = 0; i < z.size(); ++i) {
        // Flips the lowest bit, the highest bit and then all eight, for small changes as well as
        // large jumps in lengths and offsets.
        for (unsigned char x : {0x01u, 0x80u, 0xFFu}) {
            std::string bad = z;
            bad[i] = static_cast<char>(bad[i] ^ x);
            auto r = read_all(bad, 97, i % 2 ? data_mode::read : data_mode::skip, true, true);
            // Three members, plus the one notice for the link when the reader falls back to local
            // headers.
            EXPECT_LE(r.items.size(), 4u) << i;
        }
    }
    // No result is compared here; the loop asks that each cut length can be opened and that
    // reading returns.
    for (std::size_t len = 0; len < z.size(); ++len)
        read_all(z.substr(0, len), 5, data_mode::read, true, true);
}

// ------------------------------------------------------------ peers

class ZipPeerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X characters, so this must be a writable array
        // and not a pointer to a literal.
        char tmpl[] = "/tmp/orvane-zipread-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    // Runs in the temporary directory and returns what std::system gives, with 0 for success. If
    // the cd fails, the command is not run.
    int sh(const std::string& cmd) { return std::system(("cd '" + dir_ + "' && " + cmd).c_str()); }
    void put(const std::string& rel, const std::string& content)
    {
        auto p = std::filesystem::path(dir_) / rel;
        std::filesystem::create_directories(p.parent_path());
        // The stream is a temporary that closes at the end of the statement, so the content is on
        // disk before the next shell command looks for it.
        std::ofstream(p, std::ios::binary) << content;
    }
    // A missing file gives an empty string, which the callers notice through missing items.
    std::string get(const std::string& rel)
    {
        std::ifstream f(std::filesystem::path(dir_) / rel, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    static bool have(const std::string& prog)
    {
        return std::system(("command -v " + prog + " >/dev/null 2>&1").c_str()) == 0;
    }
    std::string dir_;
};

TEST_F(ZipPeerTest, ReadsWhatInfoZipWrites)
{
    if (!have("zip")) GTEST_SKIP() << "zip not installed";
    const std::string large = big_text(200000);
    put("src/small.txt", "small file\n");
    put("src/sub/large.txt", large);
    put("src/empty", "");
    // The seconds are even, so the time can also be expressed exactly in the two-second steps of
    // DOS time.
    ASSERT_EQ(sh("chmod 640 src/small.txt && touch -d '2011-05-06 07:08:10' src/small.txt"), 0);
    struct {
        const char* label;
        const char* cmd;
    } cases[] = {
        {"file", "zip -qr a.zip src"},
        {"stored", "zip -qr0 a.zip src"},
        {"pipe", "zip -qr - src | cat > a.zip"},     // streamed: data descriptors
        {"pipe stored", "zip -qr0 - src | cat > a.zip"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // zip adds to an archive that already exists, so a leftover from the previous case would
        // mix its members with the new ones.
        sh("rm -f a.zip");
        ASSERT_EQ(sh(c.cmd), 0);
        for (std::size_t step : {1u, 4096u}) {
            auto r = read_all(get("a.zip"), step);
            EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
            // The order in which zip walks a directory depends on the file system, so members are
            // looked up by name.
            std::map<std::string, item> by_name;
            for (const auto& it : r.items) {
                EXPECT_EQ(it.data_status, ARCHIVE_EOF) << it.name << ": " << it.data_error;
                by_name[it.name] = it;
            }
            ASSERT_EQ(by_name.count("src/small.txt"), 1u);
            EXPECT_EQ(by_name["src/small.txt"].data, "small file\n");
            EXPECT_EQ(by_name["src/small.txt"].uid, static_cast<std::int64_t>(getuid() & 0xffff));
            struct stat st {};
            ASSERT_EQ(stat((dir_ + "/src/small.txt").c_str(), &st), 0);
            // Compared with what stat reports, not with a constant, because touch interpreted the
            // date in the local time zone.
            EXPECT_EQ(by_name["src/small.txt"].mtime, st.st_mtime);
            EXPECT_TRUE(by_name["src/sub/large.txt"].data == large);
            EXPECT_EQ(by_name["src/empty"].data, "");
            EXPECT_EQ(by_name["src/sub/"].mode & AE_IFMT, static_cast<mode_t>(AE_IFDIR));
        }
    }
}

TEST_F(ZipPeerTest, ReadsWhatPythonWrites)
{
    if (!have("python3")) GTEST_SKIP() << "python3 not installed";
    // Written once to a file and once to a pipe, which makes the writer
    // use data descriptors, for stored members too.
    const std::string script =
        "import sys, zipfile\n"
        "def fill(z):\n"
        "    z.writestr('d/', '')\n"
        "    z.writestr(zipfile.ZipInfo('d/s.txt', (2020, 1, 2, 3, 4, 6)), 'stored data', zipfile.ZIP_STORED)\n"
        "    z.writestr('d/big.txt', ''.join('line %d\\n' % i for i in range(20000)), zipfile.ZIP_DEFLATED)\n"
        "    z.writestr('empty', b'', zipfile.ZIP_DEFLATED)\n"
        "with zipfile.ZipFile('f.zip', 'w') as z: fill(z)\n"
        "class Pipe:\n"
        "    def __init__(s, f): s.f = f\n"
        "    def write(s, b): return s.f.write(b)\n"
        "    def flush(s): s.f.flush()\n"
        "with open('p.zip', 'wb') as f:\n"
        "    with zipfile.ZipFile(Pipe(f), 'w') as z: fill(z)\n";
    // The Pipe class offers write and flush but neither tell nor seek, so zipfile cannot go back
    // to fill in a header and writes descriptors instead.
    put("make.py", script);
    ASSERT_EQ(sh("python3 make.py"), 0);
    // Rebuilds the text the script joins for d/big.txt, line for line; the two loops must keep the
    // same count.
    std::string big;
    for (int i = 0; i < 20000; ++i)
        big += "line " + std::to_string(i) + "\n";
    for (const char* name : {"f.zip", "p.zip"}) {
        SCOPED_TRACE(name);
        auto r = read_all(get(name), 3);
        EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
        // The script writes its members one after the other, so here they can be checked by
        // position.
        ASSERT_EQ(r.items.size(), 4u);
        EXPECT_EQ(r.items[0].mode & AE_IFMT, static_cast<mode_t>(AE_IFDIR));
        EXPECT_EQ(r.items[1].data, "stored data");
        EXPECT_EQ(r.items[1].data_status, ARCHIVE_EOF) << r.items[1].data_error;
        // The same date as the ZipInfo in the script, read as local time: year 120 after 1900,
        // month 0 for January.
        struct tm want {};
        want.tm_year = 120; want.tm_mon = 0; want.tm_mday = 2;
        want.tm_hour = 3; want.tm_min = 4; want.tm_sec = 6; want.tm_isdst = -1;
        EXPECT_EQ(r.items[1].mtime, mktime(&want));
        EXPECT_TRUE(r.items[2].data == big);
        EXPECT_EQ(r.items[3].data, "");
        EXPECT_EQ(r.items[3].data_status, ARCHIVE_EOF) << r.items[3].data_error;
    }
}

} // namespace
