// Tests for the tar reader: dialects, special headers, sparse files, malformed input, peers.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <tuple>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <grp.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "archive_private.h"
#include "memory_reader.h"
#include "tar_header.h"

namespace fs = std::filesystem;

namespace {

// ------------------------------------------------------------ building archives

// The header checksum, computed here rather than by the library so that a
// fault in the library's own sum cannot hide in the fixtures: the unsigned
// sum of the block with the checksum field as spaces, in six octal digits,
// a NUL and a space.
template <class Block>
void set_checksum(Block& h)
{
    // The field counts as eight spaces, 0x20 each, while the sum is taken, because the tar format
    // defines the checksum that way. Any field changed after this function runs makes the header
    // invalid.
    std::fill(h.begin() + 148, h.begin() + 156, ' ');
    unsigned sum = 0;
    // Reading each byte as unsigned char makes a byte such as 0xff add 255. As a signed char it
    // would add -1, and headers with base-256 numbers or non-ASCII names would get another sum.
    for (unsigned char c : h)
        sum += c;
    // Six digits are enough for a 512-byte block: the largest possible sum, 512 * 255 = 130560, is
    // 377000 in octal. The terminating NUL lands on byte 154, inside the eight-byte field.
    std::snprintf(reinterpret_cast<char*>(h.data()) + 148, 8, "%06o", sum);
    h[155] = ' ';
}

// One header block; fields are text (octal numbers included) unless set raw.
struct hdr {
    // The tests fill this struct with designated initializers, which must follow declaration
    // order, so moving a field breaks them. The default texts are seven octal digits in eight-byte
    // fields, leaving a NUL at the end; 0001750 is 1000.
    std::string name{}, mode = "0000644", uid = "0001750", gid = "0001750";
    // A size of "0" doubles as "not given": member() replaces it with the length of the data. The
    // default mtime, octal 14230567220, is 1650650768 seconds.
    std::string size = "0", mtime = "14230567220";
    char type = '0';
    std::string linkname{}, uname = "alice", gname = "staff";
    std::string devmajor{}, devminor{}, prefix{};
    enum dialect_t { ustar, gnu, old };
    dialect_t dialect = ustar;
    // When not empty this replaces the size field, and block() copies exactly 12 bytes from it, so
    // a shorter string would be read past its end. Values that contain NUL bytes need the string
    // constructor that takes a length.
    std::string raw_size{};                        // 12 bytes put as they are
    // These go in after the named fields and before the checksum, so a patched header still
    // carries a valid sum. Nothing checks the bounds: offset plus length must stay within 512.
    std::vector<std::pair<std::size_t, std::string>> patches{};  // raw bytes at offsets
    bool bad_checksum = false;

    // Lays the fields over a copy of the library's template header, in an order that matters: the
    // dialect's magic first, then the fields that dialect has, then the raw patches, and the
    // checksum last because it covers all of them.
    std::string block() const
    {
        auto h = orvane::template_header;
        // Clears the whole field before copying, so nothing of the template shows behind a short
        // value. A value as wide as its field gets no terminating NUL, as with a 100-byte name,
        // and a longer one is cut to the width.
        auto put = [&h](std::size_t off, const std::string& s, std::size_t width) {
            std::memset(h.data() + off, 0, width);
            std::memcpy(h.data() + off, s.data(), std::min(s.size(), width));
        };
        put(0, name, 100);
        put(100, mode, 8);
        put(108, uid, 8);
        put(116, gid, 8);
        put(124, size, 12);
        // The raw bytes win over the text written just above. This is how tests store base-256
        // sizes, or a size of zero that member() will not replace.
        if (!raw_size.empty())
            std::memcpy(h.data() + 124, raw_size.data(), 12);
        put(136, mtime, 12);
        h[156] = static_cast<unsigned char>(type);
        put(157, linkname, 100);
        // GNU headers differ from POSIX ones in these eight bytes, magic and version together:
        // "ustar", two spaces and a NUL. The old dialect has no magic, so everything from byte 257
        // to the end of the block, 255 bytes, is cleared.
        if (dialect == gnu)
            std::memcpy(h.data() + 257, "ustar  \0", 8);
        else if (dialect == old)
            std::memset(h.data() + 257, 0, 255);
        // The old dialect has no owner names, device numbers or prefix. Writing them would put
        // bytes back into the area that was just cleared.
        if (dialect != old) {
            put(265, uname, 32);
            put(297, gname, 32);
            put(329, devmajor, 8);
            put(337, devminor, 8);
            // In a GNU header bytes 345 to 499 are not a path prefix. They are cleared here so
            // that tests can patch a sparse map in at 386, its continuation flag at 482 and the
            // real size at 483.
            if (dialect == ustar)
                put(345, prefix, 155);
            else
                std::memset(h.data() + 345, 0, 155);
        }
        for (const auto& [off, bytes] : patches)
            std::memcpy(h.data() + off, bytes.data(), bytes.size());
        set_checksum(h);
        // Flipping the lowest bit of the second checksum digit leaves an octal digit, for example
        // 1 becomes 0, so the field still parses but its value is off by 4096. The header fails on
        // the comparison, not on the number's syntax.
        if (bad_checksum)
            h[149] ^= 1;
        // The explicit length keeps the NUL bytes inside the block; building the string from a
        // plain pointer would stop at the first one.
        return std::string(reinterpret_cast<const char*>(h.data()), 512);
    }
};

// Rounds up to whole 512-byte blocks with NUL bytes: 1 byte becomes 512, 512 stays 512 and 513
// becomes 1024. An empty string stays empty, so a member without data adds no block.
std::string pad(std::string s)
{
    s.resize((s.size() + 511) / 512 * 512, '\0');
    return s;
}

// Gives the shortest octal text with no leading zeros, so 26 becomes "32". Callers pass values
// that are not negative; a negative one would print as a huge unsigned number too long for a tar
// field.
std::string octal(long long v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%llo", v);
    return b;
}

// A header with its data, padded.
std::string member(hdr h, const std::string& data)
{
    // Fills in the size only where the caller left it alone. A test that wants the header to
    // disagree with the data sets size to something else or uses raw_size, since an explicit "0"
    // looks the same as the default.
    if (h.size == "0" && h.raw_size.empty())
        h.size = octal(static_cast<long long>(data.size()));
    return h.block() + pad(data);
}

// Builds a header whose body describes the member after it, such as a long name, a long link, an
// ACL or pax records. The result must be followed by a further header, and several may be chained.
std::string special(char type, const std::string& body, hdr::dialect_t dialect = hdr::ustar)
{
    hdr h;
    h.name = "././@special";
    h.type = type;
    h.dialect = dialect;
    return member(h, body);
}

// Encodes the records in the order given, which some tests depend on, for example to put a size
// before or after a sparse size. The type picks the kind of header: x for the next member, g for a
// global one, X for the Sun variant.
std::string pax(const std::vector<std::pair<std::string, std::string>>& records, char type = 'x')
{
    std::string body;
    for (const auto& [k, v] : records)
        orvane::pax_record_append(body, k, v);
    return special(type, body);
}

// Two blocks of zeros, the mark that ends a tar archive. Tests that leave it out check how the
// reader deals with input that simply stops.
const std::string end_blocks(1024, '\0');

// ------------------------------------------------------------ reading

struct entry_info {
    // A string stays empty when the library returns a null pointer for that field, so an absent
    // value and an empty one look the same to the tests.
    std::string path, hardlink, symlink, uname, gname;
    std::int64_t size = 0;
    mode_t mode = 0;
    std::int64_t uid = 0, gid = 0;
    std::int64_t mtime = 0;
    long mtime_nsec = 0;
    dev_t rdevmajor = 0, rdevminor = 0;
    std::string data;  // holes filled with zeros
    // One pair of file offset and length for each block the reader served, in the order it came.
    // The division depends on how the input was chunked, so comparisons go through runs().
    std::vector<std::pair<std::int64_t, std::size_t>> blocks;
    // The offset reported together with the end of the data. It stays at -1 when the data loop
    // stopped for any other reason, and it exceeds the end of the last block when the file
    // finishes in a hole.
    std::int64_t final_offset = -1;
    std::vector<std::pair<std::string, std::string>> xattrs;
    std::string acl;
    // Either ARCHIVE_OK or ARCHIVE_WARN, because any other status from the header call ends the
    // loop before an entry is recorded.
    int header_status = 0;
};

// What a whole pass over an archive gave. The error text, error number and format are taken once,
// after the loop, so they describe the handle's last state and not that of each entry.
struct read_result {
    std::vector<entry_info> entries;
    int status = 0;       // the status that ended the loop
    std::string error;
    int errnum = 0;
    int format = 0;
    std::string format_name;
};

// Reads an archive to its end or to the first failure and copies out everything the tests compare,
// so that no result points into the handle. The default chunk of one byte makes the reader put
// every header and data block together from the smallest pieces.
read_result read_all(const std::string& bytes, std::size_t chunk = 1, bool with_empty = false)
{
    read_result r;
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    // This format is for input with no bytes at all. Callers ask for it just in those cases, so it
    // plays no part in the other tests.
    if (with_empty)
        archive_read_support_format_empty(a);
    auto c = memtest::fixed_chunks(bytes, chunk);
    r.status = archive_read_open(a, &c, nullptr, memtest::chunked_read, nullptr);
    archive_entry* e = nullptr;
    // The guard keeps a reader that never reports an end from hanging the test. If it runs out,
    // the status is still ARCHIVE_OK, which fails the checks for ARCHIVE_EOF. A failure in the
    // data loop below also stops here, through the status it sets.
    for (int guard = 0; r.status == ARCHIVE_OK && guard < 1000; ++guard) {
        const int s = archive_read_next_header(a, &e);
        // A warning still comes with a usable entry, so it is recorded and reading goes on. The
        // normal end of the archive leaves through this branch too, which is how the final status
        // becomes ARCHIVE_EOF.
        if (s != ARCHIVE_OK && s != ARCHIVE_WARN) {
            r.status = s;
            break;
        }
        entry_info i;
        i.header_status = s;
        // The accessors may return a null pointer, and assigning that to a std::string is
        // undefined, so each text field is tested before it is copied.
        if (archive_entry_pathname(e)) i.path = archive_entry_pathname(e);
        if (archive_entry_hardlink(e)) i.hardlink = archive_entry_hardlink(e);
        if (archive_entry_symlink(e)) i.symlink = archive_entry_symlink(e);
        if (archive_entry_uname(e)) i.uname = archive_entry_uname(e);
        if (archive_entry_gname(e)) i.gname = archive_entry_gname(e);
        i.size = archive_entry_size(e);
        i.mode = archive_entry_mode(e);
        i.uid = archive_entry_uid(e);
        i.gid = archive_entry_gid(e);
        i.mtime = archive_entry_mtime(e);
        i.mtime_nsec = archive_entry_mtime_nsec(e);
        i.rdevmajor = archive_entry_rdevmajor(e);
        i.rdevminor = archive_entry_rdevminor(e);
        // The iteration keeps its position in the entry, so it is set back to the start before the
        // loop.
        archive_entry_xattr_reset(e);
        const char* xn;
        const void* xv;
        std::size_t xs;
        // The value is copied by its length and not as a C string, since attribute values may hold
        // NUL bytes.
        while (archive_entry_xattr_next(e, &xn, &xv, &xs) == ARCHIVE_OK)
            i.xattrs.emplace_back(xn, std::string(static_cast<const char*>(xv), xs));
        // Narrowing each wide character to one byte is right just for ASCII, which the ACL texts
        // in these tests are.
        if (const wchar_t* w = archive_entry_acl_text_w(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS))
            for (; *w; ++w) i.acl += static_cast<char>(*w);
        for (;;) {
            const void* p;
            std::size_t n;
            std::int64_t off;
            const int d = archive_read_data_block(a, &p, &n, &off);
            // The end of the data carries an offset of its own: the full length of the file,
            // including a hole after the last block.
            if (d == ARCHIVE_EOF) {
                i.final_offset = off;
                break;
            }
            // Any other status ends both loops, a warning included, but the entry read so far is
            // still kept. A test that has to read on after a data warning drives its own handle.
            if (d != ARCHIVE_OK) {
                r.status = d;
                break;
            }
            i.blocks.emplace_back(off, n);
            // Growing the string fills the gap with zeros, which is how holes appear in the data.
            // With 3 bytes present and a block of 2 at offset 4094, it grows to 4096 and bytes 3
            // to 4093 stay zero. It must come before the copy, which writes into that space.
            if (static_cast<std::size_t>(off) + n > i.data.size())
                i.data.resize(static_cast<std::size_t>(off) + n, '\0');
            std::memcpy(i.data.data() + off, p, n);
        }
        // Adds a hole at the end of the file, which no block covers. If the last block ends at 105
        // and the final offset is 200, 95 zeros follow. After a failed read the offset is -1 and
        // nothing is added.
        if (i.final_offset > static_cast<std::int64_t>(i.data.size()))
            i.data.resize(static_cast<std::size_t>(i.final_offset), '\0');
        r.entries.push_back(std::move(i));
    }
    // The messages belong to the handle, so they are copied before it is finished.
    if (archive_error_string(a)) r.error = archive_error_string(a);
    r.errnum = archive_errno(a);
    r.format = archive_format(a);
    if (archive_format_name(a)) r.format_name = archive_format_name(a);
    archive_read_finish(a);
    return r;
}

// Data blocks joined where they touch: the runs of real data.
std::vector<std::pair<std::int64_t, std::int64_t>> runs(const entry_info& e)
{
    // Makes the result independent of the input's chunk size. Ten one-byte blocks at offsets 0 to
    // 9 become the single run {0, 10}, and a block at 20 then starts a new run because the last
    // one ended at 10.
    std::vector<std::pair<std::int64_t, std::int64_t>> out;
    for (const auto& [off, n] : e.blocks) {
        if (!out.empty() && out.back().first + out.back().second == off)
            out.back().second += static_cast<std::int64_t>(n);
        else
            out.emplace_back(off, static_cast<std::int64_t>(n));
    }
    return out;
}

// ------------------------------------------------------------ hand-built dialects

TEST(TarReader, EmptyArchives)
{
    // The end mark alone is enough to recognise a tar archive. With no header to tell the dialect,
    // the format stays the generic one.
    auto r = read_all(end_blocks);
    EXPECT_EQ(r.status, ARCHIVE_EOF);
    EXPECT_TRUE(r.entries.empty());
    EXPECT_EQ(r.format_name, "tar");
    EXPECT_EQ(r.format, ARCHIVE_FORMAT_TAR);

    EXPECT_EQ(read_all("", 1, true).status, ARCHIVE_EOF);

    // Input that ends before a header block is a clean end too.
    r = read_all(member(hdr{.name = "f"}, "x"));
    EXPECT_EQ(r.status, ARCHIVE_EOF);
    ASSERT_EQ(r.entries.size(), 1u);

    // 300 bytes are more than nothing but less than a header block, so this counts as a cut
    // archive and not as an end, although the member before it was complete.
    r = read_all(member(hdr{.name = "f"}, "x") + std::string(300, 'a'));
    EXPECT_EQ(r.status, ARCHIVE_FATAL);
    EXPECT_EQ(r.error, "Truncated tar archive");
}

TEST(TarReader, HeaderFieldsByDialect)
{
    // Most rows make one member, and the expected format shows which dialect the reader settled
    // on. The directory row claims octal 12 bytes but has none, so the reader must drop the size
    // or it would take the end blocks for data. The volume label yields no entry, while the global
    // header changes the format but not the path.
    struct {
        const char* what;
        std::string archive;
        std::string path;
        mode_t type;
        std::int64_t size;
        std::string data;
        int format;
        std::string format_name;
    } cases[] = {
        {"ustar prefix", member(hdr{.name = "c", .prefix = "a/b"}, "hello"), "a/b/c", AE_IFREG, 5, "hello",
         ARCHIVE_FORMAT_TAR_USTAR, "POSIX ustar format"},
        {"prefix ending in slash", member(hdr{.name = "c", .prefix = "a/"}, ""), "a/c", AE_IFREG, 0, "",
         ARCHIVE_FORMAT_TAR_USTAR, "POSIX ustar format"},
        {"full 100-byte name", member(hdr{.name = std::string(100, 'n')}, "z"), std::string(100, 'n'),
         AE_IFREG, 1, "z", ARCHIVE_FORMAT_TAR_USTAR, "POSIX ustar format"},
        {"regular named dir/", member(hdr{.name = "dir/"}, ""), "dir/", AE_IFDIR, 0, "",
         ARCHIVE_FORMAT_TAR_USTAR, "POSIX ustar format"},
        {"directory drops size", hdr{.name = "d", .size = "12", .type = '5'}.block(),
         "d", AE_IFDIR, 0, "", ARCHIVE_FORMAT_TAR_USTAR, "POSIX ustar format"},
        {"contiguous file", member(hdr{.name = "c7", .type = '7'}, "abc"), "c7", AE_IFREG, 3, "abc",
         ARCHIVE_FORMAT_TAR_USTAR, "POSIX ustar format"},
        {"gnu ignores prefix area", member(hdr{.name = "g", .dialect = hdr::gnu}, "12"), "g", AE_IFREG, 2, "12",
         ARCHIVE_FORMAT_TAR_GNUTAR, "GNU tar format"},
        {"old tar", member(hdr{.name = "o", .dialect = hdr::old}, "old"), "o", AE_IFREG, 3, "old",
         ARCHIVE_FORMAT_TAR, "tar (non-POSIX)"},
        {"base-256 size", member(hdr{.name = "b", .raw_size = std::string("\x80\0\0\0\0\0\0\0\0\0\0\x03", 12)}, "xyz"),
         "b", AE_IFREG, 3, "xyz", ARCHIVE_FORMAT_TAR_USTAR, "POSIX ustar format"},
        {"GNU long name", special('L', std::string(300, 'L') + '\0', hdr::gnu) +
                              member(hdr{.name = "short", .dialect = hdr::gnu}, "d"),
         std::string(300, 'L'), AE_IFREG, 1, "d", ARCHIVE_FORMAT_TAR_GNUTAR, "GNU tar format"},
        {"volume label", member(hdr{.name = "label", .type = 'V', .dialect = hdr::gnu}, "") +
                             member(hdr{.name = "after", .dialect = hdr::gnu}, "a"),
         "after", AE_IFREG, 1, "a", ARCHIVE_FORMAT_TAR_GNUTAR, "GNU tar format"},
        {"global header not applied", pax({{"path", "global"}}, 'g') + member(hdr{.name = "mine"}, ""), "mine",
         AE_IFREG, 0, "", ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange format"},
        {"Sun extended header", pax({{"path", "sun"}}, 'X') + member(hdr{.name = "x"}, ""), "sun",
         AE_IFREG, 0, "", ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange format (Sun variant)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 13 does not divide 512, so chunk boundaries drift through the header fields from block
        // to block. 100000 exceeds every archive in the table, so there the input arrives in one
        // piece.
        for (std::size_t chunk : {1u, 13u, 100000u}) {
            auto r = read_all(c.archive + end_blocks, chunk);
            EXPECT_EQ(r.status, ARCHIVE_EOF) << r.error;
            ASSERT_EQ(r.entries.size(), 1u);
            const auto& e = r.entries[0];
            EXPECT_EQ(e.path, c.path);
            // The mode holds the file type and the permission bits together; the mask leaves the
            // type alone to be compared.
            EXPECT_EQ(e.mode & AE_IFMT, c.type);
            EXPECT_EQ(e.size, c.size);
            EXPECT_EQ(e.data, c.data);
            EXPECT_EQ(r.format, c.format);
            EXPECT_EQ(r.format_name, c.format_name);
        }
    }
}

TEST(TarReader, CommonFieldsAndLinks)
{
    hdr dev{.name = "tty", .type = '3', .devmajor = "4", .devminor = "1"};
    hdr sym{.name = "s", .type = '2', .linkname = "target/file"};
    // Eight bytes with the top bit set are a base-256 number, here -2 in two's complement. The
    // string fills the field completely, so put() adds no NUL.
    hdr neg{.name = "n", .uid = std::string("\xff\xff\xff\xff\xff\xff\xff\xfe", 8)};
    auto r = read_all(member(dev, "") + member(sym, "") + member(neg, "") + end_blocks);
    ASSERT_EQ(r.entries.size(), 3u);
    EXPECT_EQ(r.entries[0].mode, AE_IFCHR | 0644);
    EXPECT_EQ(r.entries[0].rdevmajor, 4u);
    EXPECT_EQ(r.entries[0].rdevminor, 1u);
    EXPECT_EQ(r.entries[0].uid, 01750);
    EXPECT_EQ(r.entries[0].uname, "alice");
    EXPECT_EQ(r.entries[0].gname, "staff");
    // The header's octal 14230567220 is octal 1423056722 with one more zero digit, hence the
    // factor of 8.
    EXPECT_EQ(r.entries[0].mtime, 01423056722 * 8);
    EXPECT_EQ(r.entries[1].mode & AE_IFMT, static_cast<mode_t>(AE_IFLNK));
    EXPECT_EQ(r.entries[1].symlink, "target/file");
    // The comparison is made in the width of uid_t, so a reader that keeps -2 and one that keeps
    // 4294967294 both pass.
    EXPECT_EQ(static_cast<uid_t>(r.entries[2].uid), static_cast<uid_t>(-2));
}

TEST(TarReader, HardLinkBodyDependsOnDialect)
{
    const std::string body(100, 'h');
    // Octal 144 is 100, so every link header claims 100 bytes, while member() appends none. Each
    // case below then decides whether a body follows, and the reader's choice shows in the size
    // and in the next entry.
    auto link = [&](hdr::dialect_t d) {
        return member(hdr{.name = "l", .size = "144", .type = '1', .linkname = "f", .dialect = d}, "");
    };
    // GNU: a hard link never has a body; the 100 bytes are not there.
    auto r = read_all(link(hdr::gnu) + end_blocks);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].size, 0);
    EXPECT_EQ(r.entries[0].hardlink, "f");
    EXPECT_EQ(r.entries[0].final_offset, 0);
    // pax: the body follows and is read.
    r = read_all(pax({{"uname", "u"}}) + link(hdr::ustar) + pad(body) + end_blocks);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].size, 100);
    EXPECT_EQ(r.entries[0].data, body);
    // ustar: a valid header right after means no body.
    r = read_all(link(hdr::ustar) + member(hdr{.name = "next"}, "") + end_blocks);
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].size, 0);
    EXPECT_EQ(r.entries[1].path, "next");
    r = read_all(link(hdr::ustar) + pad(body) + end_blocks);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].data, body);
}

TEST(TarReader, PaxRecords)
{
    std::string long_path(300, 'p');
    // The member is a character device so that the device number records apply to it. 300000 and
    // the ids in the millions are larger than their octal header fields can hold (seven digits
    // reach 2097151), so these values can come from the records alone.
    auto r = read_all(pax({{"path", long_path},
                           {"linkpath", "far/away"},
                           {"uname", "\xc3\xa9t\xc3\xa9"},
                           {"gname", "grp"},
                           {"uid", "3000000"},
                           {"gid", "4000000"},
                           {"mtime", "1234567890.123456789"},
                           {"SCHILY.devmajor", "300000"},
                           {"SCHILY.devminor", "7"},
                           {"ORVANE.xattr.user.a%3Db", orvane::base64_encode({reinterpret_cast<const unsigned char*>("v\0w"), 3})},
                           {"SCHILY.acl.access", "user::rw-,group::r--,other::r--,user:bob:rwx:1001,mask::rwx"},
                           {"comment", "ignored"},
                           {"unknown.key", "ignored"}}) +
                      member(hdr{.name = "short", .type = '3'}, "") + end_blocks);
    ASSERT_EQ(r.status, ARCHIVE_EOF) << r.error;
    ASSERT_EQ(r.entries.size(), 1u);
    const auto& e = r.entries[0];
    EXPECT_EQ(e.path, long_path);
    // The linkpath record is there, but the member is a device and not a link, so it must not turn
    // into a hard link.
    EXPECT_EQ(e.hardlink, "");
    EXPECT_EQ(e.gname, "grp");
    EXPECT_EQ(e.uid, 3000000);
    EXPECT_EQ(e.gid, 4000000);
    EXPECT_EQ(e.mtime, 1234567890);
    EXPECT_EQ(e.mtime_nsec, 123456789);
    EXPECT_EQ(e.rdevmajor, 300000u);
    EXPECT_EQ(e.rdevminor, 7u);
    ASSERT_EQ(e.xattrs.size(), 1u);
    // The attribute name is percent-encoded in the record key, where a bare equals sign would end
    // the key; %3D comes back as "=". The value travels as base64, which lets its NUL byte
    // through.
    EXPECT_EQ(e.xattrs[0].first, "user.a=b");
    EXPECT_EQ(e.xattrs[0].second, std::string("v\0w", 3));
    EXPECT_NE(e.acl.find("user:bob:rwx"), std::string::npos) << e.acl;
    EXPECT_EQ(r.format_name, "POSIX pax interchange format");
}

TEST(TarReader, PaxSizeAndLinkpathOverrideHeader)
{
    const std::string data(700, 'd');
    // The file's header gives its size as raw zeros so that member() leaves it alone, and the 700
    // bytes are appended separately. A reader that trusted the header would take the first data
    // block for the next header.
    auto r = read_all(pax({{"linkpath", std::string(150, 't')}}) +
                      member(hdr{.name = "s", .type = '2', .linkname = "short"}, "") +
                      pax({{"size", "700"}}) + member(hdr{.name = "f", .raw_size = "00000000000 "}, "") +
                      pad(data) + end_blocks);
    ASSERT_EQ(r.status, ARCHIVE_EOF) << r.error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].symlink, std::string(150, 't'));
    // The header said 0 bytes; the pax size decides how many are read.
    EXPECT_EQ(r.entries[1].data, data);

    // A negative header size stands only when a pax size replaces it.
    const std::string minus_one = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff";
    // Here the header size is -1 in base-256. Without the pax record the same kind of header is
    // fatal, as the malformed cases show, so the range check must look at the size finally chosen.
    r = read_all(pax({{"size", "3"}}) + member(hdr{.name = "n", .raw_size = minus_one}, "") + pad("abc") + end_blocks);
    ASSERT_EQ(r.status, ARCHIVE_EOF) << r.error;
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].size, 3);
    EXPECT_EQ(r.entries[0].data, "abc");
}

// The entry size as the header reports it, the data left unread.
std::int64_t listed_size(std::string bytes)
{
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    archive_read_open_memory(a, bytes.data(), bytes.size());
    archive_entry* e;
    const int s = archive_read_next_header(a, &e);
    const std::int64_t size = s == ARCHIVE_OK ? archive_entry_size(e) : -1;
    archive_read_finish(a);
    return size;
}

TEST(TarReader, PaxSizeSetsEntrySizeUnlessSparse)
{
    using records = std::vector<std::pair<std::string, std::string>>;
    // 9000000000 does not fit the eleven octal digits of a header, whose limit is 8589934591. The
    // sparse rows give 10 stored bytes and a real size of 100; the real size must win in either
    // order of the records.
    struct {
        const char* what;
        records recs;
        std::int64_t want;
    } cases[] = {
        // GNU tar in posix format: ustar size 0, the size only in the pax header.
        {"over 8 GiB", {{"size", "9000000000"}}, 9000000000},
        {"smaller than the header's", {{"size", "2"}}, 2},
        {"sparse real size first", {{"GNU.sparse.realsize", "100"}, {"size", "10"}}, 100},
        {"sparse real size last", {{"size", "10"}, {"GNU.sparse.size", "100"}}, 100},
        {"SCHILY real size", {{"size", "10"}, {"SCHILY.realsize", "100"}}, 100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // No data follows: the size must come from the headers alone.
        EXPECT_EQ(listed_size(pax(c.recs) + hdr{.name = "big", .raw_size = "00000000000 "}.block()), c.want);
    }
    // The GNU header's real-size field wins over a pax size the same way.
    hdr gnu{.name = "g", .size = "12", .type = 'S', .dialect = hdr::gnu,
            .patches = {{386, std::string("0\0\0\0\0\0\0\0\0\0\0\0" "1", 13)}, {483, octal(500)}}};
    // Three sizes compete here: 1 from the pax record, 10 from the header's octal 12, and 500 from
    // the real-size field at offset 483. The patch text at 386 is split before its last digit
    // because "\0" followed directly by 1 would be read as one octal escape.
    EXPECT_EQ(listed_size(pax({{"size", "1"}}) + gnu.block()), 500);
}

TEST(TarReader, HugeSizesFailTheSkipCleanly)
{
    // In base-256 the first byte's top bit marks the form and the next bit is the sign. With 0xbf
    // in front the number is positive with every value bit set, far beyond 64 bits, so the reader
    // has to limit it.
    const std::string saturated = "\xbf\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff";
    struct { const char* what; std::string archive; } cases[] = {
        {"pax size at the limit", pax({{"size", "9223372036854775807"}}) + member(hdr{.name = "f"}, "abc")},
        {"pax size past the limit", pax({{"size", "99999999999999999999999"}}) + member(hdr{.name = "f"}, "abc")},
        {"saturated base-256 size", hdr{.name = "f", .raw_size = saturated}.block() + pad("abc")},
        {"octal size far past the data", hdr{.name = "f", .size = "77777777777"}.block() + pad("abc")},
    };
    // The first call must accept the header, since a large size alone is no error. The second has
    // to skip data that is not there, including the rounding up to whole blocks, and must fail
    // without the sum wrapping round to a small skip.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // This string is declared before the handle and outlives it, because the handle reads
        // straight from its memory.
        std::string bytes = c.archive + end_blocks;
        archive* a = archive_read_new();
        archive_read_support_format_tar(a);
        archive_read_open_memory(a, bytes.data(), bytes.size());
        archive_entry* e;
        ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
        // The data is skipped, not read.
        EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_FATAL);
        EXPECT_NE(archive_error_string(a), nullptr);
        archive_read_finish(a);
    }
}

TEST(TarReader, LongNameAndLinkPassOnInnerWarnings)
{
    // Eight octal digits, a NUL and one letter, 10 bytes in all. The length is given because the
    // text would otherwise end at the NUL.
    const std::string bad_acl("03000000\0a", 10);
    // In the first two rows a good long name or link comes before a special header that causes a
    // warning. The outer header must still set its field, and the inner warning must reach the
    // caller. An empty message stands for no warning at all.
    struct {
        const char* what;
        std::string archive;
        std::string path, symlink, message;
    } cases[] = {
        {"long name over a bad ACL", special('L', "long/name", hdr::gnu) + special('A', bad_acl) + member(hdr{.name = "f"}, ""),
         "long/name", "", "Solaris NFSv4 ACLs not supported"},
        {"long link over a bad pax record",
         special('K', "the/target", hdr::gnu) + special('x', "9 pathxa\n") +
             member(hdr{.name = "s", .type = '2', .linkname = "short"}, ""),
         "s", "the/target", "Invalid pax extended attributes"},
        {"long name, clean inner", special('L', "clean", hdr::gnu) + member(hdr{.name = "f", .dialect = hdr::gnu}, ""),
         "clean", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bytes = c.archive + end_blocks;
        archive* a = archive_read_new();
        archive_read_support_format_tar(a);
        archive_read_open_memory(a, bytes.data(), bytes.size());
        archive_entry* e;
        // The expected status follows from the message column, so a row with a text must warn and
        // a row without one must not.
        ASSERT_EQ(archive_read_next_header(a, &e), c.message.empty() ? ARCHIVE_OK : ARCHIVE_WARN);
        EXPECT_STREQ(archive_entry_pathname(e), c.path.c_str());
        if (!c.symlink.empty()) {
            EXPECT_STREQ(archive_entry_symlink(e), c.symlink.c_str());
        }
        if (!c.message.empty()) {
            EXPECT_STREQ(archive_error_string(a), c.message.c_str());
        }
        EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_EOF);
        archive_read_finish(a);
    }
}

TEST(TarReader, SchilyXattrs)
{
    using records = std::vector<std::pair<std::string, std::string>>;
    using attrs = std::vector<std::pair<std::string, std::string>>;
    // Has both a NUL and a newline inside, the two bytes that would cut the value short if the
    // record were split by lines or copied as a C string. Its extent must come from the record's
    // length.
    const std::string raw("v\0\nw", 4);
    // Just %3D and %25 are decoded in these names, so %41 stays as it is and does not become A. An
    // attribute with an empty name is dropped, and one given in both record forms appears once.
    struct { const char* what; records recs; attrs want; } cases[] = {
        {"raw value", {{"SCHILY.xattr.user.comment", "hello"}}, {{"user.comment", "hello"}}},
        {"NUL and newline kept", {{"SCHILY.xattr.user.bin", raw}}, {{"user.bin", raw}}},
        {"percent and equals decoded", {{"SCHILY.xattr.user.a%3Db%25c%41", "x"}}, {{"user.a=b%c%41", "x"}}},
        {"empty value", {{"SCHILY.xattr.user.e", ""}}, {{"user.e", ""}}},
        {"no name", {{"SCHILY.xattr.", "x"}}, {}},
        {"both forms give one attribute",
         {{"ORVANE.xattr.user.k", orvane::base64_encode({reinterpret_cast<const unsigned char*>(raw.data()), raw.size()})},
          {"SCHILY.xattr.user.k", raw}},
         {{"user.k", raw}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = read_all(pax(c.recs) + member(hdr{.name = "f"}, "") + end_blocks);
        ASSERT_EQ(r.status, ARCHIVE_EOF) << r.error;
        ASSERT_EQ(r.entries.size(), 1u);
        EXPECT_EQ(r.entries[0].xattrs, c.want);
    }
}

TEST(TarReader, PaxTimesBeforeTheEpoch)
{
    // Nanoseconds are kept positive, so a negative time rounds down to the second before it: -1.5
    // is -2 s plus 500000000 ns. A whole number such as -7 needs no such step and keeps its
    // seconds.
    struct { std::string text; std::int64_t s; long ns; } cases[] = {
        {"-1.5", -2, 500000000},
        {"-0.000000001", -1, 999999999},
        {"-7", -7, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = read_all(pax({{"mtime", c.text}}) + member(hdr{.name = "f"}, "") + end_blocks);
        ASSERT_EQ(r.entries.size(), 1u);
        EXPECT_EQ(r.entries[0].mtime, c.s);
        EXPECT_EQ(r.entries[0].mtime_nsec, c.ns);
    }
}

TEST(TarReaderSparse, UnknownVersionWarnsOnceThenServesStoredBytes)
{
    std::string bytes = pax({{"GNU.sparse.major", "2"}, {"GNU.sparse.minor", "0"}}) +
                        member(hdr{.name = "x"}, "raw") + end_blocks;
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    archive_read_open_memory(a, bytes.data(), bytes.size());
    archive_entry* e;
    // The version is not questioned while the header is read; the warning comes with the first
    // block of data. read_all() stops at a data warning, so this test makes the calls itself.
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
    const void* p;
    std::size_t n;
    std::int64_t off;
    // The first call gives the warning and no bytes. The same handle then goes on as if the member
    // were a plain file, and the next header is found after its three bytes.
    EXPECT_EQ(archive_read_data_block(a, &p, &n, &off), ARCHIVE_WARN);
    EXPECT_STREQ(archive_error_string(a), "Unrecognized GNU sparse file format");
    EXPECT_EQ(n, 0u);
    ASSERT_EQ(archive_read_data_block(a, &p, &n, &off), ARCHIVE_OK);
    EXPECT_EQ(std::string(static_cast<const char*>(p), n), "raw");
    EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_EOF);
    archive_read_finish(a);
}

TEST(TarReader, BinaryNamesInEitherOrder)
{
    const std::string raw = "caf\xe9";  // not UTF-8
    // The record that declares names to be raw bytes may come after the name itself. The path can
    // therefore be converted once all records are known, not as each one is read; otherwise the
    // second order would give a warning or another name.
    for (bool charset_first : {true, false}) {
        SCOPED_TRACE(charset_first);
        std::vector<std::pair<std::string, std::string>> recs = {{"path", raw}};
        recs.insert(charset_first ? recs.begin() : recs.end(), {"hdrcharset", "BINARY"});
        auto r = read_all(pax(recs) + member(hdr{.name = "x"}, "") + end_blocks);
        ASSERT_EQ(r.entries.size(), 1u);
        EXPECT_EQ(r.entries[0].path, raw);
        EXPECT_EQ(r.entries[0].header_status, ARCHIVE_OK);
    }
}

TEST(TarReader, LongLinkAndNesting)
{
    const std::string target(200, 'k');
    // The target carries a trailing NUL, as GNU tar writes it, and the name does not. Both must
    // come out without one, and the header's own "x" and "old" must not show through.
    auto r = read_all(special('K', target + '\0', hdr::gnu) + special('L', "the/name", hdr::gnu) +
                      member(hdr{.name = "x", .type = '2', .linkname = "old", .dialect = hdr::gnu}, "") + end_blocks);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, "the/name");
    EXPECT_EQ(r.entries[0].symlink, target);

    // The earlier of two special headers that set the same field wins.
    r = read_all(special('L', "first", hdr::gnu) + special('L', "second", hdr::gnu) +
                 member(hdr{.name = "x", .dialect = hdr::gnu}, "") + end_blocks);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.entries[0].path, "first");
}

TEST(TarReader, SolarisAcl)
{
    // The 41 bytes are eight octal digits, a NUL, 31 characters of ACL text and the literal's own
    // closing NUL. The digits hold the ACL type, 1000000, and the number of entries, 3.
    auto r = read_all(special('A', std::string("01000003\0user::rwx,group::r-x,other::---", 41)) +
                      member(hdr{.name = "f"}, "") + end_blocks);
    ASSERT_EQ(r.entries.size(), 1u);
    EXPECT_EQ(r.format_name, "Solaris tar");
    EXPECT_EQ(r.entries[0].header_status, ARCHIVE_OK);

    // Each body breaks one step of the parse: a digit, the count, the type, or the NUL that must
    // end the number. In the last row the body stops after eight digits, so the search for that
    // NUL must not run past it.
    struct { std::string body; std::string message; } bad[] = {
        {std::string("0100000x\0", 9), "Malformed Solaris ACL attribute (invalid digit)"},
        {std::string("77777777\0", 9), "Malformed Solaris ACL attribute (count too large)"},
        {std::string("03000000\0a", 10), "Solaris NFSv4 ACLs not supported"},
        {std::string("02000000\0a", 10), "Malformed Solaris ACL attribute (unsupported type 2000000)"},
        {"01000003", "Malformed Solaris ACL attribute (body overflow)"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.message);
        r = read_all(special('A', c.body) + member(hdr{.name = "f"}, "") + end_blocks);
        ASSERT_EQ(r.entries.size(), 1u);
        // A bad ACL costs the member nothing but the ACL: the entry is still delivered, and the
        // archive still reads to its end.
        EXPECT_EQ(r.entries[0].header_status, ARCHIVE_WARN);
        EXPECT_EQ(r.status, ARCHIVE_EOF);
    }
    // The warning's message is checked on its own handle.
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    std::string bytes = special('A', std::string("03000000\0a", 10)) + member(hdr{.name = "f"}, "") + end_blocks;
    archive_read_open_memory(a, bytes.data(), bytes.size());
    archive_entry* e;
    EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_WARN);
    EXPECT_STREQ(archive_error_string(a), "Solaris NFSv4 ACLs not supported");
    archive_read_finish(a);
}

// ------------------------------------------------------------ sparse files

std::string gnu_sparse_entry(std::int64_t off, std::int64_t len)
{
    // An entry is 24 bytes: the offset in octal in the first 12 and the length in the next 12, the
    // rest NUL. (250, 1) gives "372" at byte 0 and "1" at byte 12.
    std::string e(24, '\0');
    const std::string o = octal(off), l = octal(len);
    std::memcpy(e.data(), o.data(), o.size());
    std::memcpy(e.data() + 12, l.data(), l.size());
    return e;
}

// The three pax layouts of a sparse map: 0.1 in one record, 0.0 in
// repeated offset/numbytes records (in either order), 1.0 in the data.
TEST(TarReaderSparse, PaxMapLayouts)
{
    using run_list = std::vector<std::pair<std::int64_t, std::int64_t>>;
    std::string pax00;
    // The keys repeat, so the reader must take them one at a time and in order. The second pair
    // has its length before its offset, and a reader that closes a run at each numbytes record
    // would join the wrong numbers.
    for (auto [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"GNU.sparse.size", "4096"}, {"GNU.sparse.numblocks", "2"},
             {"GNU.sparse.offset", "0"}, {"GNU.sparse.numbytes", "3"},
             {"GNU.sparse.numbytes", "2"}, {"GNU.sparse.offset", "4094"}})
        orvane::pax_record_append(pax00, k, v);
    // The map is decimal text, one number to a line: two runs, five bytes at 0 and five at 100. It
    // is padded to a full block because the stored data starts on the next block boundary.
    const std::string map10 = pad("2\n0\n5\n100\n5\n");
    // The stored bytes are just the runs laid end to end. In the 0.0 row "abcyz" splits into three
    // bytes at 0 and two at 4094, leaving 4091 zeros between. In the 1.0 row the runs end at 105
    // and the size is 200, so the file ends with a hole of 95.
    struct {
        const char* layout;
        std::string bytes;
        std::size_t chunk;
        std::string path;
        std::int64_t size;
        run_list runs;
        std::string data;
    } cases[] = {
        {"0.1",
         pax({{"GNU.sparse.map", "0,10,20,10"}, {"GNU.sparse.size", "30"}, {"GNU.sparse.name", "real"}}) +
             member(hdr{.name = "GNUSparseFile.0/real"}, std::string(10, 'a') + std::string(10, 'b')),
         1, "real", 30, {{0, 10}, {20, 10}},
         std::string(10, 'a') + std::string(10, '\0') + std::string(10, 'b')},
        {"0.0", special('x', pax00) + member(hdr{.name = "s"}, "abcyz"), 100000, "s", 4096, {{0, 3}, {4094, 2}},
         "abc" + std::string(4091, '\0') + "yz"},
        {"1.0",
         pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.name", "sp"},
              {"GNU.sparse.realsize", "200"}}) +
             member(hdr{.name = "x"}, map10 + "helloworld"),
         1, "sp", 200, {{0, 5}, {100, 5}}, "hello" + std::string(95, '\0') + "world" + std::string(95, '\0')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layout);
        // A member after the sparse one shows that the reader consumed exactly the stored bytes
        // and their padding. Counting the expanded size instead would put it in the wrong place.
        auto r = read_all(c.bytes + member(hdr{.name = "after"}, "!") + end_blocks, c.chunk);
        ASSERT_EQ(r.status, ARCHIVE_EOF) << r.error;
        ASSERT_EQ(r.entries.size(), 2u);
        const auto& e = r.entries[0];
        EXPECT_EQ(e.path, c.path);
        EXPECT_EQ(e.size, c.size);
        // The data alone cannot tell a hole from stored zeros; the list of runs can.
        EXPECT_EQ(runs(e), c.runs);
        EXPECT_EQ(e.final_offset, c.size);
        EXPECT_EQ(e.data, c.data);
        EXPECT_EQ(r.entries[1].data, "!");
    }
}

TEST(TarReaderSparse, Pax10MapIsSkippedWithItsEntry)
{
    const std::string map = pad("2\n0\n5\n100\n5\n");
    // Skipping the entry unread leaves the map behind with it.
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    std::string bytes = pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.realsize", "200"}}) +
                        member(hdr{.name = "x"}, map + "helloworld") + member(hdr{.name = "after"}, "!") + end_blocks;
    archive_read_open_memory(a, bytes.data(), bytes.size());
    archive_entry* ent;
    // The first member's body is 522 bytes, a 512-byte map and 10 of data. Going straight to the
    // next header must skip both, although the map has not been parsed yet.
    ASSERT_EQ(archive_read_next_header(a, &ent), ARCHIVE_OK);
    ASSERT_EQ(archive_read_next_header(a, &ent), ARCHIVE_OK);
    char buf[8];
    EXPECT_EQ(archive_read_data(a, buf, sizeof buf), 1);
    EXPECT_EQ(buf[0], '!');
    archive_read_finish(a);
}

TEST(TarReaderSparse, OldGnuWithExtensionBlocks)
{
    // 4 runs in the header, 21 + 1 in two extension blocks: 26 runs of one byte.
    hdr h{.name = "old", .size = octal(26), .type = 'S', .dialect = hdr::gnu};
    std::string in_header;
    for (int i = 0; i < 4; ++i)
        in_header += gnu_sparse_entry(i * 10, 1);
    // The 1 at offset 482 says that an extension block follows the header. The real size is
    // written with a NUL after it to end the number.
    h.patches = {{386, in_header}, {482, "\x01"}, {483, octal(300) + std::string(1, '\0')}};
    std::string ext1, ext2;
    // An extension block holds 21 entries, 21 * 24 = 504 bytes, and byte 504 is its own flag for
    // one more block. The second block leaves that byte zero through padding, which ends the
    // chain.
    for (int i = 4; i < 25; ++i)
        ext1 += gnu_sparse_entry(i * 10, 1);
    ext1 += std::string(1, '\x01');
    ext2 = gnu_sparse_entry(250, 1);
    std::string data;
    for (int i = 0; i < 26; ++i)
        data += static_cast<char>('A' + i);
    auto r = read_all(h.block() + pad(ext1) + pad(ext2) + pad(data) + end_blocks);
    ASSERT_EQ(r.status, ARCHIVE_EOF) << r.error;
    ASSERT_EQ(r.entries.size(), 1u);
    const auto& e = r.entries[0];
    EXPECT_EQ(e.size, 300);
    EXPECT_EQ(e.final_offset, 300);
    ASSERT_EQ(e.data.size(), 300u);
    // Run i holds one byte, the letter i places after A, at offset i * 10. A map entry lost or
    // doubled between blocks would shift every later letter.
    for (int i = 0; i < 26; ++i)
        EXPECT_EQ(e.data[static_cast<std::size_t>(i * 10)], 'A' + i);
    EXPECT_EQ(e.data[5], '\0');
}

// Old GNU writers leave other bytes where sparse members keep their map
// and full size; a member of any other type is only its stored bytes.
TEST(TarReader, GnuRealSizeCountsOnlyForSparseMembers)
{
    const std::string data = "fourteen bytes";
    // The three types are all regular files: the POSIX digit, the contiguous file and the NUL used
    // by old writers.
    for (char type : {'0', '7', '\0'}) {
        SCOPED_TRACE(static_cast<int>(type));
        hdr h{.name = "f", .type = type, .dialect = hdr::gnu};
        // The same places as in a real sparse header: a run of 2176 bytes, the flag for an
        // extension block and a full size of 4200. If the flag were obeyed, the reader would take
        // the data block for more map and lose the next member.
        h.patches = {{386, gnu_sparse_entry(0, 2176)}, {482, "\x01"}, {483, octal(4200) + std::string(1, '\0')}};
        auto r = read_all(member(h, data) + member(hdr{.name = "next"}, "x") + end_blocks);
        ASSERT_EQ(r.status, ARCHIVE_EOF) << r.error;
        ASSERT_EQ(r.entries.size(), 2u);
        EXPECT_EQ(r.entries[0].size, 14);
        EXPECT_EQ(r.entries[0].data, data);
        EXPECT_EQ(r.entries[0].final_offset, 14);
        EXPECT_EQ(r.entries[1].data, "x");
    }
}

// The body of a GNU incremental directory names what it held; it is not
// data to write into the directory.
TEST(TarReader, GnuIncrementalDirectoryBodyIsNotData)
{
    // Each name has a letter before it and a NUL after it, and one more NUL ends the list: 6 + 5 +
    // 5 + 1 = 17 bytes.
    const std::string body = std::string("Yfile\0Nold\0Dsub\0\0", 17);
    hdr d{.name = "d/", .mode = "0000755", .type = 'D', .dialect = hdr::gnu};
    auto r = read_all(member(d, body) + member(hdr{.name = "d/file", .dialect = hdr::gnu}, "content") + end_blocks);
    ASSERT_EQ(r.status, ARCHIVE_EOF) << r.error;
    ASSERT_EQ(r.entries.size(), 2u);
    EXPECT_EQ(r.entries[0].mode & AE_IFMT, static_cast<mode_t>(AE_IFDIR));
    EXPECT_EQ(r.entries[0].size, 17);  // listed as the writer sized it
    // No block is served and the data ends at offset 0, yet the 17 bytes must still be skipped, or
    // the header of the next member would not be found.
    EXPECT_TRUE(r.entries[0].blocks.empty());
    EXPECT_EQ(r.entries[0].final_offset, 0);
    EXPECT_EQ(r.entries[1].path, "d/file");
    EXPECT_EQ(r.entries[1].data, "content");
}

// ------------------------------------------------------------ malformed input

TEST(TarReaderMalformed, ClearErrorsNeverCrashes)
{
    // Every long-name header refers to the header after it, so a chain nests. 33 of them must be
    // refused, which keeps a long chain from using up the stack or running without end.
    std::string nested;
    for (int i = 0; i < 33; ++i)
        nested += special('L', "n" + std::to_string(i), hdr::gnu);
    // The two megabytes are really there, so the failure must come from the limit on special
    // headers and not from running out of input.
    std::string too_big_ext = hdr{.name = "h", .size = octal(2 * 1048576), .type = 'x'}.block() +
                              std::string(2 * 1048576, '1');
    // The member stores 20 bytes, as many as the two runs of ten in the rows below describe, so
    // the reader has the order, overlap or end of the runs to object to and not a lack of data.
    auto sparse = [](const std::string& map, const std::string& size) {
        return pax({{"GNU.sparse.map", map}, {"GNU.sparse.size", size}}) +
               member(hdr{.name = "s"}, std::string(20, 's'));
    };
    auto sparse10 = [](const std::string& map) {
        return pax({{"GNU.sparse.major", "1"}, {"GNU.sparse.minor", "0"}, {"GNU.sparse.realsize", "100"}}) +
               member(hdr{.name = "s"}, map);
    };
    std::string neg12(12, '\xff');  // base-256 -1
    // One map entry in the header and one stored byte. The rows replace either half of the 24-byte
    // entry, or the real size, with the bytes of -1.
    auto old_sparse = [](const std::string& entry, const std::string& realsize = octal(30)) {
        return hdr{.name = "o", .size = "1", .type = 'S', .dialect = hdr::gnu,
                   .patches = {{386, entry}, {483, realsize}}}.block() + pad("x");
    };
    // Describes a single run through separate offset and length records, with size 30 and five
    // stored bytes, so a row can make either number negative.
    auto pax00 = [](const std::string& offset, const std::string& length) {
        return pax({{"GNU.sparse.size", "30"}, {"GNU.sparse.numblocks", "1"},
                    {"GNU.sparse.offset", offset}, {"GNU.sparse.numbytes", length}}) +
               member(hdr{.name = "s"}, std::string(5, 's'));
    };
    constexpr int format_error = ARCHIVE_ERRNO_FILE_FORMAT;
    // An empty error text means that some message must be there but its wording is left open. The
    // sizes at 2^63 and beyond are expected to fail as truncated, so they must count as very large
    // and not wrap to a negative. A run of 20 at 90 ends at 110, past the real size of 100.
    struct {
        const char* what;
        std::string archive;
        int status;
        std::string error;
        int errnum = -1;  // -1: not checked
    } cases[] = {
        {"bad checksum", member(hdr{.name = "ok"}, "") + hdr{.name = "f", .bad_checksum = true}.block(), ARCHIVE_RETRY,
         "Damaged tar archive"},
        {"truncated data", hdr{.name = "f", .size = "1000"}.block() + std::string(100, 'x'), ARCHIVE_FATAL,
         "Truncated tar archive"},
        {"absurd octal size", hdr{.name = "f", .size = "77777777777"}.block() + std::string(512, 'x'),
         ARCHIVE_FATAL, "Truncated tar archive"},
        {"saturated base-256 size", hdr{.name = "f", .raw_size = "\xbf\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"}.block(),
         ARCHIVE_FATAL, "Truncated tar archive"},
        {"negative size", hdr{.name = "f", .raw_size = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xfe"}.block(),
         ARCHIVE_FATAL, "Tar entry size out of range"},
        {"negative pax size", pax({{"size", "-5"}}) + member(hdr{.name = "f"}, ""), ARCHIVE_FATAL,
         "Tar entry size out of range", format_error},
        {"pax size overflowing in its last digit", pax({{"size", "9223372036854775808"}}) + member(hdr{.name = "f"}, "abc"),
         ARCHIVE_FATAL, "Truncated tar archive"},
        {"negative pax sparse size", pax({{"GNU.sparse.size", "-1"}}) + member(hdr{.name = "f"}, ""), ARCHIVE_FATAL,
         "Tar entry size out of range", format_error},
        {"negative GNU real size", old_sparse(gnu_sparse_entry(0, 1), neg12), ARCHIVE_FATAL,
         "Tar entry size out of range", format_error},
        {"negative pax sparse offset", pax00("-1", "5"), ARCHIVE_FATAL, "Invalid sparse map in tar archive", format_error},
        {"negative pax sparse length", pax00("0", "-1"), ARCHIVE_FATAL, "Invalid sparse map in tar archive", format_error},
        {"negative pax sparse length -5", pax00("0", "-5"), ARCHIVE_FATAL, "Invalid sparse map in tar archive"},
        {"negative old sparse offset", old_sparse(neg12 + gnu_sparse_entry(0, 1).substr(12)), ARCHIVE_FATAL,
         "Invalid sparse map in tar archive", format_error},
        {"negative old sparse length", old_sparse(gnu_sparse_entry(0, 0).substr(0, 12) + neg12), ARCHIVE_FATAL,
         "Invalid sparse map in tar archive", format_error},
        {"volume label with saturated size",
         hdr{.name = "v", .type = 'V', .dialect = hdr::gnu, .raw_size = "\xbf\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"}.block(),
         ARCHIVE_FATAL, "Tar entry size out of range", format_error},
        {"pax record over 1 MB", special('x', "1000000 path=a\n") + member(hdr{.name = "f"}, "d") + end_blocks,
         ARCHIVE_FATAL, "Rejecting pax extended attribute > 1MB", format_error},
        {"huge extended header", too_big_ext, ARCHIVE_FATAL, "Special header too large"},
        {"truncated extended header", hdr{.name = "h", .size = "1000", .type = 'x'}.block() + "12 path=abc\n",
         ARCHIVE_FATAL, "Truncated tar archive"},
        {"too many special headers", nested + member(hdr{.name = "f", .dialect = hdr::gnu}, ""), ARCHIVE_FATAL,
         "Too many special headers", EINVAL},
        {"end after long name", special('L', "name", hdr::gnu) + end_blocks, ARCHIVE_FATAL, "Damaged tar archive"},
        {"input ends after long name", special('L', "name", hdr::gnu), ARCHIVE_FATAL, "Damaged tar archive"},
        {"sparse runs out of order", sparse("20,10,0,10", "30"), ARCHIVE_FATAL, "Invalid sparse map in tar archive"},
        {"sparse runs overlap", sparse("0,10,5,10", "30"), ARCHIVE_FATAL, "Invalid sparse map in tar archive"},
        {"sparse run beyond size", sparse("0,10,25,10", "30"), ARCHIVE_FATAL, "Invalid sparse map in tar archive"},
        {"sparse run overflows", sparse("9223372036854775807,10", "30"), ARCHIVE_FATAL,
         "Invalid sparse map in tar archive"},
        {"sparse 1.0 bad digit", sparse10(pad("1\n0\n1x\n")), ARCHIVE_FATAL, ""},
        {"sparse 1.0 line too long", sparse10(pad("1\n" + std::string(200, '0') + "\n")), ARCHIVE_FATAL,
         "Line too long"},
        {"sparse 1.0 map past data", sparse10("3\n0\n1\n"), ARCHIVE_FATAL, ""},
        {"sparse 1.0 run beyond size", sparse10(pad("1\n90\n20\n")), ARCHIVE_FATAL,
         "Invalid sparse map in tar archive"},
        {"sparse old truncated extension", hdr{.name = "o", .size = "1", .type = 'S', .dialect = hdr::gnu,
                                               .patches = {{386, gnu_sparse_entry(0, 1)}, {482, "\x01"}}}.block() +
                                               std::string(100, '\0'),
         ARCHIVE_FATAL, "Truncated tar archive detected while reading sparse file data"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // 511 is one byte less than a block, so no header lies within a single chunk. The result
        // must be the same for every way of cutting the input.
        for (std::size_t chunk : {1u, 511u, 100000u}) {
            auto r = read_all(c.archive, chunk);
            EXPECT_EQ(r.status, c.status) << r.error;
            if (c.errnum != -1) {
                EXPECT_EQ(r.errnum, c.errnum);
            }
            if (!c.error.empty()) {
                EXPECT_EQ(r.error, c.error);
            } else {
                EXPECT_FALSE(r.error.empty());
            }
        }
    }
}

TEST(TarReaderMalformed, PaxRecordErrorsWarn)
{
    // The number in front of a record counts the whole record: its own digits, the space and the
    // newline. "9 path=a" with its newline is 9 bytes, so 8 cuts it short, 99 runs past the body
    // and 0 would never move forward. The last two rows have a correct length but no equals sign
    // or an empty key.
    struct { std::string body; std::string message; } cases[] = {
        {"9x path=a\n", "Ignoring malformed pax extended attributes"},
        {"0 path=a\n", "Ignoring malformed pax extended attribute"},
        {"99 path=a\n", "Ignoring malformed pax extended attribute"},
        {"8 path=a\n", "Ignoring malformed pax extended attribute"},
        {"9 pathxa\n", "Invalid pax extended attributes"},
        {"8 =path\n", "Invalid pax extended attribute key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        // A correct record comes first, 13 bytes with its newline, so the test can tell whether
        // anything parsed before the bad record reaches the entry.
        std::string bytes = special('x', "13 uname=bob\n" + c.body) + member(hdr{.name = "f"}, "d") + end_blocks;
        archive* a = archive_read_new();
        archive_read_support_format_tar(a);
        archive_read_open_memory(a, bytes.data(), bytes.size());
        archive_entry* e;
        ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_WARN);
        EXPECT_STREQ(archive_error_string(a), c.message.c_str());
        // A malformed record stops the parse before the names are applied.
        EXPECT_STREQ(archive_entry_uname(e), "alice");
        EXPECT_STREQ(archive_entry_pathname(e), "f");
        char buf[4];
        // The warning concerns the records alone; the member's one byte of data is still served
        // and the archive ends normally.
        EXPECT_EQ(archive_read_data(a, buf, sizeof buf), 1);
        EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_EOF);
        archive_read_finish(a);
    }
}

TEST(TarReaderMalformed, EveryTruncationPoint)
{
    // Brings together a pax header, a body longer than one block, a GNU long name and a sparse
    // member, so that the cuts fall into every kind of read the reader does.
    const std::string full = pax({{"path", "long/" + std::string(120, 'p')}, {"mtime", "1.5"}}) +
                             member(hdr{.name = "a"}, std::string(600, 'a')) +
                             special('L', "gnu/long", hdr::gnu) + member(hdr{.name = "b", .dialect = hdr::gnu}, "b") +
                             pax({{"GNU.sparse.map", "0,2,8,2"}, {"GNU.sparse.size", "10"}}) +
                             member(hdr{.name = "s"}, "sspp") + end_blocks;
    const auto whole = read_all(full, 100000);
    ASSERT_EQ(whole.status, ARCHIVE_EOF) << whole.error;
    ASSERT_EQ(whole.entries.size(), 3u);
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
        SCOPED_TRACE(cut);
        // The chunk size runs from 1 to 700 along with the cut, which varies where the input is
        // split without repeating each cut for several sizes. The empty format is needed just for
        // the cut at 0.
        auto r = read_all(full.substr(0, cut), 1 + cut % 700, cut == 0);
        if (r.status == ARCHIVE_EOF) {
            // A clean end only at a block boundary or after the first end block.
            EXPECT_TRUE(cut % 512 == 0 || cut >= full.size() - 512);
            // Whatever was delivered before a clean end must be complete: a shorter list of
            // members is allowed, a member with part of its data is not.
            for (std::size_t i = 0; i < r.entries.size(); ++i)
                EXPECT_EQ(r.entries[i].data, whole.entries[i].data);
        } else {
            // Anything else must be worse than a warning and must come with a message, so that a
            // cut archive cannot pass for a whole one.
            EXPECT_LT(r.status, ARCHIVE_WARN);
            EXPECT_FALSE(r.error.empty());
        }
    }
}

// Where a plain member's data lies in the archive's file: each place found
// holds exactly the bytes the reader would serve, whatever the headers
// before it and the reads so far; anything laid out otherwise is refused.
TEST(TarReader, DataInFileIsWhereTheMemberIs)
{
    const std::string big(70000, 'q');  // spans reads
    const std::string sparse = pax({{"GNU.sparse.map", "0,3,10,2"}, {"GNU.sparse.size", "12"},
                                    {"GNU.sparse.name", "sparse"}}) +
                               member(hdr{.name = "GNUSparseFile.0/sparse"}, "abcyz");
    // Nine members in all, with the long-name and pax headers before two of them. The directory,
    // the hard link and the sparse file are left out of the expected list, since their data does
    // not lie in the file as one plain piece.
    const std::string body = member(hdr{.name = "a"}, std::string(700, 'a')) +
                             member(hdr{.name = "dir/", .type = '5'}, "") +
                             pax({{"path", std::string(150, 'p')}}) + member(hdr{.name = "p"}, "pax data") +
                             special('L', std::string(120, 'l') + '\0', hdr::gnu) +
                             member(hdr{.name = "l", .dialect = hdr::gnu}, "long name") +
                             member(hdr{.name = "empty"}, "") + member(hdr{.name = "big"}, big) +
                             member(hdr{.name = "link", .type = '1', .linkname = "a"}, "") + sparse +
                             member(hdr{.name = "z"}, "last");
    // Every member that lies in one piece, by name, with its data.
    const std::vector<std::pair<std::string, std::string>> placed = {
        {"a", std::string(700, 'a')}, {std::string(150, 'p'), "pax data"}, {std::string(120, 'l'), "long name"},
        {"empty", ""},                {"big", big},                        {"z", "last"}};

    // mkstemp writes the generated name into this array, which is why it is not a constant. The
    // other files of the test take their names from it.
    char tmpl[] = "/tmp/data_in_file_XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    const std::string junk(1000, 'j');  // a descriptor may start inside its file
    std::string bytes = junk + body + end_blocks;
    ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));

    // The small block size makes the reader refill often, the larger one leaves several members in
    // one buffer. Neither holds the 70000-byte member whole, so the position must be worked out
    // and not taken from the buffer.
    for (const std::size_t block : {std::size_t{512}, std::size_t{10240}}) {
        for (const bool by_name : {false, true}) {
            SCOPED_TRACE(std::to_string(block) + (by_name ? " by name" : " by descriptor"));
            archive* a = archive_read_new();
            archive_read_support_format_tar(a);
            int status;
            if (by_name) {
                // The name's own descriptor starts at the junk: none of it is tar.
                std::ofstream(std::string(tmpl) + ".tar", std::ios::binary) << body << end_blocks;
                status = archive_read_open_filename(a, (std::string(tmpl) + ".tar").c_str(), block);
            } else {
                // Each pass leaves the descriptor at a different place, so it is set back to byte
                // 1000, the start of the tar data. The offsets reported must count from the start
                // of the file, as the pread below does.
                ASSERT_EQ(lseek(fd, static_cast<off_t>(junk.size()), SEEK_SET), static_cast<off_t>(junk.size()));
                status = archive_read_open_fd(a, fd, block);
            }
            ASSERT_EQ(status, ARCHIVE_OK);
            std::vector<std::pair<std::string, std::string>> found;
            archive_entry* e;
            int n = 0;
            while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
                int in_fd = -1;
                std::int64_t offset = -1, length = -1;
                // A refusal is not an error here: the member is left out of the list, and the
                // comparison after the loop shows whether the right ones were refused.
                if (archive_read_data_in_file(a, &in_fd, &offset, &length) != ARCHIVE_OK)
                    continue;
                EXPECT_EQ(length, archive_entry_size(e));
                std::string data(static_cast<std::size_t>(length), '\0');
                // pread leaves the descriptor's own position alone, so the check does not disturb
                // the reader, which goes on reading from that same descriptor.
                EXPECT_EQ(pread(in_fd, data.data(), data.size(), offset), length);
                found.emplace_back(archive_entry_pathname(e), data);
                // Once some data is read the place is gone; what is read
                // is the same bytes.
                if (++n % 2 == 0 && length > 0) {
                    char c;
                    EXPECT_EQ(archive_read_data(a, &c, 1), 1);
                    EXPECT_EQ(c, data[0]);
                    EXPECT_EQ(archive_read_data_in_file(a, &in_fd, &offset, &length), ARCHIVE_WARN);
                }
            }
            // The loop ends on the first status that is not ARCHIVE_OK, so this check tells a
            // normal end from a failure. It also shows that the refusals left no error number
            // behind.
            EXPECT_EQ(archive_errno(a), 0) << archive_error_string(a);
            EXPECT_EQ(found, placed);
            archive_read_finish(a);
        }
    }

    // Through a decoder, from memory or a pipe, nothing is placed; nor is a
    // member whose data the file does not hold whole.
    const auto none_placed = [](archive* a) {
        archive_entry* e;
        int headers = 0;
        while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
            ++headers;
            int in_fd;
            std::int64_t offset, length;
            EXPECT_EQ(archive_read_data_in_file(a, &in_fd, &offset, &length), ARCHIVE_WARN)
                << archive_entry_pathname(e);
        }
        archive_read_finish(a);
        return headers;
    };
    archive* m = archive_read_new();
    archive_read_support_format_tar(m);
    // Starts after the 1000 bytes of junk, so memory holds the same archive that the named file
    // does.
    ASSERT_EQ(archive_read_open_memory(m, bytes.data() + junk.size(), bytes.size() - junk.size()), ARCHIVE_OK);
    EXPECT_EQ(none_placed(m), 9);

    const std::string gz = std::string(tmpl) + ".tar.gz";
    // The named tar file still exists from the passes above and serves as the source here and for
    // the pipe. The gzip command has to be installed.
    ASSERT_EQ(std::system(("gzip -c '" + std::string(tmpl) + ".tar' > '" + gz + "'").c_str()), 0);
    archive* z = archive_read_new();
    archive_read_support_format_tar(z);
    archive_read_support_compression_all(z);
    ASSERT_EQ(archive_read_open_filename(z, gz.c_str(), 10240), ARCHIVE_OK);
    EXPECT_EQ(none_placed(z), 9);

    FILE* pipe = popen(("cat '" + std::string(tmpl) + ".tar'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    archive* p = archive_read_new();
    archive_read_support_format_tar(p);
    ASSERT_EQ(archive_read_open_fd(p, fileno(pipe), 10240), ARCHIVE_OK);
    EXPECT_EQ(none_placed(p), 9);
    // The handle was opened on the pipe's descriptor, so the pipe is closed after none_placed()
    // has finished the handle.
    pclose(pipe);

    const std::string cut = std::string(tmpl) + ".cut";
    // 1000 bytes are the 512 of the header and 488 of the 1000 bytes of data. The header reads
    // well, so one member is counted, but its place is refused because the file ends inside it.
    std::ofstream(cut, std::ios::binary) << member(hdr{.name = "short"}, std::string(1000, 's')).substr(0, 1000);
    archive* t = archive_read_new();
    archive_read_support_format_tar(t);
    ASSERT_EQ(archive_read_open_filename(t, cut.c_str(), 10240), ARCHIVE_OK);
    EXPECT_EQ(none_placed(t), 1);

    for (const std::string& f : {std::string(tmpl), std::string(tmpl) + ".tar", gz, cut})
        std::remove(f.c_str());
    close(fd);
}

TEST(TarReader, InodesAreDistinct)
{
    std::string bytes = member(hdr{.name = "a"}, "") + member(hdr{.name = "b"}, "") + end_blocks;
    archive* a = archive_read_new();
    archive_read_support_format_tar(a);
    archive_read_open_memory(a, bytes.data(), bytes.size());
    archive_entry* e;
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
    // Tar stores no inode numbers, so the reader makes them up, one higher for each entry. Two
    // members with the same number could be taken for links to one file.
    const auto ino = archive_entry_ino64(e);
    EXPECT_GT(archive_entry_dev(e), 0u);
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_ino64(e), ino + 1);
    archive_read_finish(a);
}

// ------------------------------------------------------------ peers

class TarPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fresh directory for each test. mkdtemp fills in the name in place, so this must be a
        // writable array.
        char tmpl[] = "/tmp/tar_reader_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs a command inside the test's directory and returns the status from system(): 0 for
    // success. Many tests use another value to skip themselves when a tool is missing.
    int sh(const std::string& cmd)
    {
        return std::system(("cd '" + dir_.string() + "' && " + cmd + " >/dev/null 2>&1").c_str());
    }
    void write(const std::string& name, const std::string& data)
    {
        fs::create_directories((dir_ / name).parent_path());
        std::ofstream(dir_ / name, std::ios::binary) << data;
    }
    std::string slurp(const std::string& name)
    {
        // A file that cannot be opened gives an empty string, so a missing archive shows up in the
        // checks that follow and not here.
        std::ifstream f(dir_ / name, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    // The source tree every peer archives.
    void make_tree()
    {
        // The tree yields seven entries: src, the file, a directory, the file in it, a symbolic
        // link, a hard link and a fifo. The deep path is 4 + 120 + 1 + 80 = 205 bytes, beyond the
        // 100 of the name field.
        write("src/file.txt", "hello world\n");
        write("src/" + std::string(120, 'n') + "/" + std::string(80, 'm'), "deep");
        // The fraction of a second is there to tell formats that keep nanoseconds from those that
        // do not. An ASSERT here leaves this function alone, so the calling test would still go
        // on.
        ASSERT_EQ(sh("ln -s file.txt src/sym && ln src/file.txt src/hard && mkfifo src/fifo && "
                     "chmod 0751 src/file.txt && touch -d '2021-03-04 05:06:07.123456789' src/file.txt"), 0);
    }
    // Every entry matches the file on disk it was made from.
    void check_against_disk(const read_result& r, bool has_ns, std::size_t count)
    {
        ASSERT_EQ(r.status, ARCHIVE_EOF) << r.error;
        ASSERT_EQ(r.entries.size(), count);
        for (const auto& e : r.entries) {
            SCOPED_TRACE(e.path);
            struct stat st;
            std::string p = e.path;
            // Directories are listed with a slash at the end, which is taken off before the path
            // is looked up.
            if (!p.empty() && p.back() == '/') p.pop_back();
            // lstat looks at a symbolic link itself; stat would follow it and compare the entry
            // with its target.
            ASSERT_EQ(lstat((dir_ / p).c_str(), &st), 0);
            EXPECT_EQ(e.mode & 07777, st.st_mode & 07777);
            EXPECT_EQ(e.uid, st.st_uid);
            EXPECT_EQ(e.gid, st.st_gid);
            // An id with no name on this system gives a null result, and then there is nothing to
            // compare. The same goes for the group.
            if (passwd* pw = getpwuid(st.st_uid)) { EXPECT_EQ(e.uname, pw->pw_name); }
            if (group* gr = getgrgid(st.st_gid)) { EXPECT_EQ(e.gname, gr->gr_name); }
            EXPECT_EQ(e.mtime, st.st_mtim.tv_sec);
            if (has_ns) { EXPECT_EQ(e.mtime_nsec, st.st_mtim.tv_nsec); }
            // A hard link shares mode, owner and time with the first name, so those were checked
            // above. Its data was stored with that first name, so it has none here and the type
            // and content checks are left out.
            if (!e.hardlink.empty()) {
                EXPECT_EQ(e.size, 0);
                continue;
            }
            EXPECT_EQ(e.mode & AE_IFMT, st.st_mode & S_IFMT);
            if (S_ISREG(st.st_mode)) {
                EXPECT_EQ(e.size, st.st_size);
                EXPECT_EQ(e.data, slurp(p));
            }
            if (S_ISLNK(st.st_mode)) { EXPECT_EQ(e.symlink, fs::read_symlink(dir_ / p).string()); }
        }
    }
    read_result read_file(const std::string& name, std::size_t chunk = 4096) { return read_all(slurp(name), chunk); }

    fs::path dir_;
};

TEST_F(TarPeer, GnuTarFormats)
{
    if (sh("tar --version") != 0) GTEST_SKIP() << "GNU tar not installed";
    make_tree();
    struct { const char* format; int code; bool ns; } formats[] = {
        {"gnu", ARCHIVE_FORMAT_TAR_GNUTAR, false},
        {"oldgnu", ARCHIVE_FORMAT_TAR_GNUTAR, false},
        {"posix", ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, true},
    };
    // Both GNU formats are reported under one code. The posix format alone keeps the nanoseconds,
    // in its pax records.
    for (const auto& f : formats) {
        SCOPED_TRACE(f.format);
        ASSERT_EQ(sh(std::string("tar --format=") + f.format + " -cf a.tar src"), 0);
        auto r = read_file("a.tar");
        check_against_disk(r, f.ns, 7);
        EXPECT_EQ(r.format, f.code);
    }
    // ustar and v7 cannot hold the long path; archive the rest.
    for (const char* format : {"ustar", "v7"}) {
        SCOPED_TRACE(format);
        // Naming the files on the command line fixes their order, which the indexes below rely on.
        // The hard link comes after its file, so tar stores it as a link. The v7 format has no
        // type for a fifo, so that one is left out.
        ASSERT_EQ(sh(std::string("tar --format=") + format + " -cf b.tar src/file.txt src/sym src/hard" +
                     (std::string(format) == "ustar" ? " src/fifo" : "")), 0);
        auto r = read_file("b.tar");
        ASSERT_EQ(r.status, ARCHIVE_EOF) << r.error;
        ASSERT_GE(r.entries.size(), 3u);
        EXPECT_EQ(r.entries[0].data, "hello world\n");
        EXPECT_EQ(r.entries[0].mode, AE_IFREG | 0751);
        EXPECT_EQ(r.entries[1].symlink, "file.txt");
        EXPECT_EQ(r.entries[2].hardlink, "src/file.txt");
        EXPECT_EQ(r.format, std::string(format) == "v7" ? ARCHIVE_FORMAT_TAR : ARCHIVE_FORMAT_TAR_USTAR);
    }
}

TEST_F(TarPeer, GnuTarSparseFiles)
{
    if (sh("tar --version") != 0) GTEST_SKIP() << "GNU tar not installed";
    // Data at 0, at 1 MiB and 3 MiB, and a hole at the end.
    std::string expect(4 * 1048576 + 1000, '\0');
    {
        std::ofstream f(dir_ / "sparse", std::ios::binary);
        for (std::size_t off : {std::size_t{0}, std::size_t{1048576}, std::size_t{3 * 1048576}}) {
            // The letter differs by region, a at 0, e at 1 MiB and f at 3 MiB, so a run put in the
            // wrong place shows up in the comparison.
            const std::string chunk(5000, static_cast<char>('a' + off % 7));
            f.seekp(static_cast<std::streamoff>(off));
            f << chunk;
            expect.replace(off, chunk.size(), chunk);
        }
    }
    // The last data ends long before the file does. Extending the file with truncate makes the
    // hole at the end, which no block covers.
    ASSERT_EQ(truncate((dir_ / "sparse").c_str(), static_cast<off_t>(expect.size())), 0);
    struct { const char* args; } runs[] = {
        {"--format=gnu -S"}, {"--format=oldgnu -S"},
        {"--format=posix -S --sparse-version=0.0"}, {"--format=posix -S --sparse-version=0.1"},
        {"--format=posix -S --sparse-version=1.0"},
    };
    for (const auto& run : runs) {
        SCOPED_TRACE(run.args);
        ASSERT_EQ(sh(std::string("tar ") + run.args + " -cf s.tar sparse"), 0);
        auto r = read_file("s.tar", 10000);
        ASSERT_EQ(r.status, ARCHIVE_EOF) << r.error;
        ASSERT_EQ(r.entries.size(), 1u);
        EXPECT_EQ(r.entries[0].path, "sparse");
        EXPECT_EQ(r.entries[0].size, static_cast<std::int64_t>(expect.size()));
        EXPECT_EQ(r.entries[0].final_offset, static_cast<std::int64_t>(expect.size()));
        // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of four
        // megabytes.
        EXPECT_TRUE(r.entries[0].data == expect);
        // Holes come out as gaps between blocks, not as stored zeros.
        std::size_t served = 0;
        for (const auto& b : r.entries[0].blocks) served += b.second;
        // About 15000 bytes are real data in a file of 4195304. The limit of a quarter leaves room
        // for file systems that report data in larger units than were written.
        EXPECT_LT(served, expect.size() / 4);
    }
}

TEST_F(TarPeer, PythonTarfileFormats)
{
    if (sh("python3 -c 'import tarfile'") != 0) GTEST_SKIP() << "python3 not installed";
    make_tree();
    // Python writes the archives here, so another implementation than GNU tar is read. The pax
    // archive gets one more member, whose id, owner name, accented path and fractional time do not
    // fit the plain header fields.
    const std::string script = R"(
import tarfile, sys, base64
fmt = {'ustar': tarfile.USTAR_FORMAT, 'gnu': tarfile.GNU_FORMAT, 'pax': tarfile.PAX_FORMAT}[sys.argv[1]]
with tarfile.open('p.tar', 'w', format=fmt) as t:
    names = ['src/file.txt', 'src/sym', 'src/hard', 'src/fifo']
    if fmt != tarfile.USTAR_FORMAT:
        names.append('src/' + 'n' * 120)
        names.append('src/' + 'n' * 120 + '/' + 'm' * 80)
    for n in names:
        t.add(n, recursive=False)
    if fmt == tarfile.PAX_FORMAT:
        i = tarfile.TarInfo('x/\u00e9t\u00e9')
        i.size = 3
        i.uid = 70000000; i.uname = 'u' * 40; i.mtime = 1.25
        i.pax_headers = {'ORVANE.xattr.user.k': base64.b64encode(b'val').decode().rstrip('=')}
        import io
        t.addfile(i, io.BytesIO(b'abc'))
)";
    write("mk.py", script);
    for (const char* fmt : {"ustar", "gnu", "pax"}) {
        SCOPED_TRACE(fmt);
        ASSERT_EQ(sh(std::string("python3 mk.py ") + fmt), 0);
        auto r = read_file("p.tar", 777);
        ASSERT_EQ(r.status, ARCHIVE_EOF) << r.error;
        const bool is_pax = std::string(fmt) == "pax";
        // The checks against the disk work on a copy, because the extra member of the pax archive
        // exists nowhere in the tree and has to be removed first.
        read_result disk = r;
        if (is_pax) disk.entries.pop_back();
        // ustar holds the four short names, the others add the long directory and its file.
        // Nanoseconds are not compared, since Python keeps the time as a floating-point number
        // that cannot hold all nine digits.
        check_against_disk(disk, false, std::string(fmt) == "ustar" ? 4 : 6);
        EXPECT_EQ(r.entries[0].data, "hello world\n");
        if (is_pax) {
            const auto& x = r.entries.back();
            EXPECT_EQ(x.path, "x/\xc3\xa9t\xc3\xa9");
            EXPECT_EQ(x.uid, 70000000);
            EXPECT_EQ(x.uname, std::string(40, 'u'));
            EXPECT_EQ(x.mtime, 1);
            // 1.25 was chosen because a binary fraction holds it exactly, so the nanoseconds can
            // be compared without a tolerance.
            EXPECT_EQ(x.mtime_nsec, 250000000);
            EXPECT_EQ(x.data, "abc");
            ASSERT_EQ(x.xattrs.size(), 1u);
            EXPECT_EQ(x.xattrs[0].first, "user.k");
            EXPECT_EQ(x.xattrs[0].second, "val");
        }
    }
}

TEST_F(TarPeer, GnuTarXattrs)
{
    if (sh("tar --version") != 0) GTEST_SKIP() << "GNU tar not installed";
    if (sh("python3 -c 'import os'") != 0) GTEST_SKIP() << "python3 not installed";
    write("x.txt", "with attributes\n");
    // Ten bytes with a NUL, a newline and the two characters that have a meaning in the record's
    // key. The second attribute's name has those two as well, so both sides of the record are
    // tested.
    const std::string value("bin\0ary\n=%", 10);
    write("setx.py", "import os\n"
                     "os.setxattr('x.txt', 'user.note', b'hello')\n"
                     "os.setxattr('x.txt', 'user.odd=%name', b'bin\\0ary\\n=%')\n");
    // Not every file system takes user attributes, so a refusal skips the test and does not fail
    // it.
    if (sh("python3 setx.py") != 0) GTEST_SKIP() << "file system refuses user attributes";
    ASSERT_EQ(sh("tar --xattrs --format=posix -cf x.tar x.txt"), 0);
    auto r = read_file("x.tar");
    ASSERT_EQ(r.status, ARCHIVE_EOF) << r.error;
    ASSERT_EQ(r.entries.size(), 1u);
    auto got = r.entries[0].xattrs;
    // The order in which the attributes were stored is up to the file system and tar, so they are
    // sorted before the comparison.
    std::sort(got.begin(), got.end());
    using attrs = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(got, (attrs{{"user.note", "hello"}, {"user.odd=%name", value}}));
    EXPECT_EQ(r.entries[0].data, "with attributes\n");
}

TEST_F(TarPeer, PythonTarfileTimesBeforeTheEpoch)
{
    if (sh("python3 -c 'import tarfile'") != 0) GTEST_SKIP() << "python3 not installed";
    write("mk.py", "import tarfile, io\n"
                   "with tarfile.open('t.tar', 'w', format=tarfile.PAX_FORMAT) as t:\n"
                   "    for name, m in (('a', -1.5), ('b', -0.25), ('c', -100)):\n"
                   "        i = tarfile.TarInfo(name); i.mtime = m\n"
                   "        t.addfile(i, io.BytesIO(b''))\n");
    ASSERT_EQ(sh("python3 mk.py"), 0);
    auto r = read_file("t.tar");
    ASSERT_EQ(r.status, ARCHIVE_EOF) << r.error;
    // The seconds round down and the nanoseconds count up from there: -0.25 is -1 s plus 750000000
    // ns. The whole -100 has no fraction to carry.
    struct { std::int64_t s; long ns; } want[] = {{-2, 500000000}, {-1, 750000000}, {-100, 0}};
    ASSERT_EQ(r.entries.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        SCOPED_TRACE(r.entries[i].path);
        EXPECT_EQ(r.entries[i].mtime, want[i].s);
        EXPECT_EQ(r.entries[i].mtime_nsec, want[i].ns);
    }
}

} // namespace

// ------------------------------------------------------------ sources and size

namespace {

// Lists an archive through one of the standard sources, walking every data
// block without keeping it: names, sizes, final offsets, bytes served.
struct listing {
    int status = 0;
    std::string error;
    // Each row holds the name, the size from the header, the offset where the data ends, and a
    // value made from the bytes served. Rows can be compared directly between sources.
    std::vector<std::tuple<std::string, std::int64_t, std::int64_t, std::uint64_t>> rows;
};

// Leaves the handle open for the caller to finish. Nothing is stored from the data, so it can walk
// a file of many gigabytes that read_all() would have to hold in memory.
listing list_archive(archive* a)
{
    listing l;
    archive_entry* e;
    // A header that comes with a warning also ends the listing, and the status then keeps that
    // warning for the caller to see.
    while ((l.status = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        const void* buf;
        std::size_t size;
        std::int64_t offset = 0, end = 0;
        std::uint64_t served = 0, sum = 0;
        int r;
        while ((r = archive_read_data_block(a, &buf, &size, &offset)) == ARCHIVE_OK) {
            served += size;
            // A running hash over the bytes alone, without the block boundaries: "ab" gives 97 *
            // 31 + 98 = 3105 whether it comes in one block or two. Sources that cut the data
            // differently therefore still agree. Unsigned overflow simply wraps.
            for (std::size_t i = 0; i < size; i++)
                sum = sum * 31 + static_cast<const unsigned char*>(buf)[i];
            end = offset + static_cast<std::int64_t>(size);
        }
        // A file that ends in a hole reports a final offset beyond its last block, and that offset
        // is the true end.
        if (r == ARCHIVE_EOF && offset > end)
            end = offset;
        l.rows.emplace_back(archive_entry_pathname(e), archive_entry_size(e), end, served ^ sum);
    }
    if (l.status != ARCHIVE_EOF)
        l.error = archive_error_string(a);
    return l;
}

// Accepts every compression and format the library offers, so the input must also be told apart
// from the other formats. The caller finishes the handle.
archive* reader()
{
    archive* a = archive_read_new();
    archive_read_support_compression_all(a);
    archive_read_support_format_all(a);
    return a;
}

} // namespace

TEST_F(TarPeer, FileDescriptorAndPipeGiveTheSameEntries)
{
    if (sh("tar --version") != 0) GTEST_SKIP() << "GNU tar not installed";
    make_tree();
    ASSERT_EQ(sh("tar --format=posix -cf a.tar src"), 0);
    const std::string path = (dir_ / "a.tar").string();

    archive* a = reader();
    ASSERT_EQ(archive_read_open_filename(a, path.c_str(), 10240), ARCHIVE_OK);
    // The listing from the named file is the reference for the two sources below. It is checked
    // for its seven entries first, so that three equally empty lists cannot pass.
    const listing from_file = list_archive(a);
    archive_read_finish(a);
    ASSERT_EQ(from_file.status, ARCHIVE_EOF) << from_file.error;
    EXPECT_EQ(from_file.rows.size(), 7u);

    int fd = open(path.c_str(), O_RDONLY);
    a = reader();
    ASSERT_EQ(archive_read_open_fd(a, fd, 10240), ARCHIVE_OK);
    EXPECT_EQ(list_archive(a).rows, from_file.rows);
    // The handle is finished before the descriptor is closed, since it reads through that
    // descriptor.
    archive_read_finish(a);
    close(fd);

    FILE* pipe = popen(("cat '" + path + "'").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    a = reader();
    // A pipe cannot seek, and its reads may return less than was asked for. The block size is 512
    // here and 10240 above, so the entries must not depend on it either.
    ASSERT_EQ(archive_read_open_fd(a, fileno(pipe), 512), ARCHIVE_OK);
    EXPECT_EQ(list_archive(a).rows, from_file.rows);
    archive_read_finish(a);
    pclose(pipe);
}

TEST_F(TarPeer, SparseMemberBeyondEightGiB)
{
    if (sh("tar --version") != 0) GTEST_SKIP() << "GNU tar not installed";
    // 9 GiB with two small data regions: cheap on disk and in the archive.
    const std::int64_t size = 9LL << 30;
    {
        int fd = open((dir_ / "huge").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
        // Writing the last four bytes at their offset gives the file its full length and leaves
        // everything between the two regions as a hole.
        ASSERT_EQ(pwrite(fd, "tail", 4, size - 4), 4);
        close(fd);
    }
    for (const char* args : {"--format=gnu -S", "--format=posix -S", "--format=posix -S --sparse-version=1.0"}) {
        SCOPED_TRACE(args);
        ASSERT_EQ(sh(std::string("tar ") + args + " -cf h.tar huge"), 0);
        // If tar had not seen the holes the archive would be gigabytes long, so this stops the
        // test before it reads one.
        ASSERT_LT(fs::file_size(dir_ / "h.tar"), 1u << 20);
        archive* a = reader();
        ASSERT_EQ(archive_read_open_filename(a, (dir_ / "h.tar").c_str(), 10240), ARCHIVE_OK);
        listing l = list_archive(a);
        archive_read_finish(a);
        ASSERT_EQ(l.status, ARCHIVE_EOF) << l.error;
        ASSERT_EQ(l.rows.size(), 1u);
        // The size from the header and the end of the data are reached on separate ways, one
        // through the size records and one through the sparse map, and both must give the full
        // length.
        EXPECT_EQ(std::get<1>(l.rows[0]), size);
        EXPECT_EQ(std::get<2>(l.rows[0]), size);
    }
}

TEST_F(TarPeer, GlobalHeadersAndTrailingGarbage)
{
    if (sh("python3 -c 'import tarfile'") != 0) GTEST_SKIP() << "python3 not installed";
    // The comment record goes into a global header at the front of the archive. It must not show
    // up as a member, so just a and b are expected, with three bytes each.
    write("mk.py",
          "import tarfile, io\n"
          "t = tarfile.open('g.tar', 'w', format=tarfile.PAX_FORMAT, pax_headers={'comment': 'global'})\n"
          "for n in ('a', 'b'):\n"
          "    i = tarfile.TarInfo(n); d = n.encode() * 3; i.size = len(d); t.addfile(i, io.BytesIO(d))\n"
          "t.close()\n");
    ASSERT_EQ(sh("python3 mk.py"), 0);
    // Garbage after the end marker is not read as members.
    ASSERT_EQ(sh("cat g.tar > gg.tar && head -c 3000 /dev/urandom >> gg.tar"), 0);
    for (const char* name : {"g.tar", "gg.tar"}) {
        SCOPED_TRACE(name);
        auto r = read_file(name);
        ASSERT_EQ(r.status, ARCHIVE_EOF) << r.error;
        ASSERT_EQ(r.entries.size(), 2u);
        EXPECT_EQ(r.entries[0].path, "a");
        EXPECT_EQ(r.entries[0].data, "aaa");
        EXPECT_EQ(r.entries[1].data, "bbb");
    }
}

TEST_F(TarPeer, DevicesFromGnuTar)
{
    if (sh("tar --version") != 0) GTEST_SKIP() << "GNU tar not installed";
    // Making device nodes usually needs root, so most ordinary runs skip here. The minor number
    // 200 is larger than 7 bits can hold.
    if (sh("mknod cdev c 1 3 && mknod bdev b 7 200") != 0) GTEST_SKIP() << "cannot make device nodes";
    for (const char* format : {"gnu", "posix", "ustar"}) {
        SCOPED_TRACE(format);
        ASSERT_EQ(sh(std::string("tar --format=") + format + " -cf d.tar cdev bdev"), 0);
        auto r = read_file("d.tar");
        ASSERT_EQ(r.status, ARCHIVE_EOF) << r.error;
        ASSERT_EQ(r.entries.size(), 2u);
        EXPECT_EQ(r.entries[0].mode & AE_IFMT, static_cast<unsigned>(AE_IFCHR));
        EXPECT_EQ(r.entries[1].mode & AE_IFMT, static_cast<unsigned>(AE_IFBLK));
    }
    archive* a = reader();
    // The file still holds the archive from the last pass of the loop, the ustar one. The device
    // numbers are therefore checked in that format, where they come from octal header fields.
    ASSERT_EQ(archive_read_open_filename(a, (dir_ / "d.tar").c_str(), 10240), ARCHIVE_OK);
    archive_entry* e;
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_rdevmajor(e), 1u);
    EXPECT_EQ(archive_entry_rdevminor(e), 3u);
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_rdevmajor(e), 7u);
    EXPECT_EQ(archive_entry_rdevminor(e), 200u);
    archive_read_finish(a);
}
