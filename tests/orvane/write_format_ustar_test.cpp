// Tests of the ustar writer: header fields, name splitting, limits, data
// padding, the end marker, and reading the result with peer tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "archive.h"
#include "write_format_ustar.h"
#include "cli_support.h"

namespace {

// size is separate from data so that a test can announce more than it writes, or give a link a
// size that has no data behind it.
struct entry_spec {
    std::string path;
    mode_t mode = AE_IFREG | 0644;
    std::int64_t size = 0;
    std::string data = {};
    // Runs after the other fields are set on the entry, so it can replace any of them.
    std::function<void(archive_entry*)> more = {};
};

// header_results and errors have one element per spec, in order; the error is empty where the
// header returned ARCHIVE_OK.
struct written {
    std::string bytes;
    std::vector<int> header_results;
    std::vector<std::string> errors;
};

// Writes the entries into memory, unpadded after the end marker.
written write_ustar(const std::vector<entry_spec>& specs)
{
    written w;
    // The whole archive has to fit in this 1 MiB buffer; a test with more output needs a larger
    // one.
    std::vector<char> buf(1 << 20);
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_ustar(a);
    // With 1 the last block is not filled up, so sizes can be compared exactly: one header without
    // data gives 512 + 1024 = 1536 bytes.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const auto& s : specs) {
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, s.path.c_str());
        archive_entry_set_mode(e, s.mode);
        archive_entry_set_size(e, s.size);
        if (s.more)
            s.more(e);
        const int r = archive_write_header(a, e);
        w.header_results.push_back(r);
        w.errors.push_back(r == ARCHIVE_OK ? "" : archive_error_string(a));
        if (!s.data.empty())
            archive_write_data(a, s.data.data(), s.data.size());
        archive_entry_free(e);
    }
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_finish(a);
    // Copied after the close because that is when the end marker is written and counted in used.
    w.bytes.assign(buf.data(), used);
    return w;
}

// Returns the raw bytes of a fixed-width header field, with its blanks and NULs, for checks of the
// exact layout.
std::string field(const std::string& h, std::size_t off, std::size_t len)
{
    return h.substr(off, len);
}

// Cuts the field at its first NUL. A value that fills the field has no NUL; find then returns npos
// and the whole field is kept, as with a 100-byte name.
std::string text(const std::string& h, std::size_t off, std::size_t len)
{
    std::string f = h.substr(off, len);
    return f.substr(0, f.find('\0'));
}

std::string repeat(char c, std::size_t n) { return std::string(n, c); }

} // namespace

TEST(UstarWriter, SplitsLongPathsIntoPrefixAndName)
{
    // The '/' at the split is stored in neither field, so the longest path here is 155 + 1 + 100 =
    // 256 bytes. In the case with a leading '/' and two parts, the split falls on the second slash
    // and the prefix keeps the first one.
    struct {
        std::string path;
        std::string want_prefix, want_name;  // empty name: refused
    } cases[] = {
        {repeat('a', 100), "", repeat('a', 100)},
        {repeat('p', 60) + "/" + repeat('n', 89), repeat('p', 60), repeat('n', 89)},
        {repeat('p', 155) + "/" + repeat('n', 100), repeat('p', 155), repeat('n', 100)},
        {"/" + repeat('n', 100), "", ""},                      // never splits at a leading '/'
        {"/" + repeat('p', 10) + "/" + repeat('n', 95), "/" + repeat('p', 10), repeat('n', 95)},
        {repeat('p', 20) + "/" + repeat('n', 129), "", ""},    // name part too long
        {repeat('p', 156) + "/" + repeat('n', 10), "", ""},    // prefix too long
        {repeat('p', 101) + "/", "", ""},                      // the '/' is the last byte
        {repeat('n', 101), "", ""},                            // no '/' at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto w = write_ustar({{c.path}});
        if (c.want_name.empty()) {
            EXPECT_EQ(w.header_results[0], ARCHIVE_FAILED);
            EXPECT_EQ(w.errors[0], "Pathname too long");
            EXPECT_EQ(w.bytes.size(), 1024u);  // no header, only the end marker
            continue;
        }
        ASSERT_EQ(w.header_results[0], ARCHIVE_OK);
        // One header block and the two zero blocks of the end marker: 512 + 1024.
        ASSERT_EQ(w.bytes.size(), 1536u);
        // The prefix field lies at offset 345 and is 155 bytes wide; the name field is the first
        // 100 bytes of the header.
        EXPECT_EQ(text(w.bytes, 345, 155), c.want_prefix);
        EXPECT_EQ(text(w.bytes, 0, 100), c.want_name);
    }
}

TEST(UstarWriter, NumericLimitsAreErrors)
{
    // Six octal digits reach 8^6 - 1 = 262143 and eleven reach 8^11 - 1 = 8589934591, so each
    // numeric case sits at or just past such a limit. Negative values are refused with the same
    // message as values that are too large. Text may fill its field without a terminating NUL,
    // hence 32 and 100 bytes pass while 33 and 101 do not.
    struct {
        const char* what;
        // Passed to write_ustar as the more hook, so a mode set here replaces the regular file
        // mode of the spec.
        std::function<void(archive_entry*)> set;
        const char* want_error;  // nullptr: written
    } cases[] = {
        {"uid 262143", [](archive_entry* e) { archive_entry_set_uid(e, 262143); }, nullptr},
        {"uid 262144", [](archive_entry* e) { archive_entry_set_uid(e, 262144); }, "Numeric user ID too large"},
        {"gid 262144", [](archive_entry* e) { archive_entry_set_gid(e, 262144); }, "Numeric group ID too large"},
        {"size 2^33", [](archive_entry* e) { archive_entry_set_size(e, 8589934592); }, "File size out of range"},
        {"size -1", [](archive_entry* e) { archive_entry_set_size(e, -1); }, "File size out of range"},
        {"mtime 8^11", [](archive_entry* e) { archive_entry_set_mtime(e, 8589934592, 0); },
         "File modification time too large"},
        {"mtime -1", [](archive_entry* e) { archive_entry_set_mtime(e, -1, 0); }, "File modification time too large"},
        {"major 262144",
         [](archive_entry* e) { archive_entry_set_mode(e, AE_IFCHR | 0600); archive_entry_set_rdevmajor(e, 262144); },
         "Major device number too large"},
        {"minor 262144",
         [](archive_entry* e) { archive_entry_set_mode(e, AE_IFBLK | 0600); archive_entry_set_rdevminor(e, 262144); },
         "Minor device number too large"},
        {"uname 32", [](archive_entry* e) { archive_entry_copy_uname(e, repeat('u', 32).c_str()); }, nullptr},
        {"uname 33", [](archive_entry* e) { archive_entry_copy_uname(e, repeat('u', 33).c_str()); }, "Username too long"},
        {"gname 33", [](archive_entry* e) { archive_entry_copy_gname(e, repeat('g', 33).c_str()); },
         "Group name too long"},
        {"link 100", [](archive_entry* e) { archive_entry_set_mode(e, AE_IFLNK | 0777);
                                            archive_entry_copy_symlink(e, repeat('l', 100).c_str()); }, nullptr},
        {"link 101", [](archive_entry* e) { archive_entry_set_mode(e, AE_IFLNK | 0777);
                                            archive_entry_copy_symlink(e, repeat('l', 101).c_str()); },
         "Link contents too long"},
        {"socket", [](archive_entry* e) { archive_entry_set_mode(e, AE_IFSOCK | 0644); },
         "tar format cannot archive socket"},
        {"no type", [](archive_entry* e) { archive_entry_set_mode(e, 0644); },
         "tar format cannot archive this (mode=0644)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A size that the case itself does not set is left at 0, so no data is owed.
        const auto w = write_ustar({{"f", AE_IFREG | 0644, 0, "", c.set}, {"next"}});
        if (c.want_error == nullptr) {
            EXPECT_EQ(w.header_results[0], ARCHIVE_OK);
        } else {
            EXPECT_EQ(w.header_results[0], ARCHIVE_FAILED);
            EXPECT_EQ(w.errors[0], c.want_error);
            // The refused entry leaves nothing behind; the next one is written.
            EXPECT_EQ(text(w.bytes, 0, 100), "next");
        }
        // Checked for accepted and refused cases alike: a refusal concerns one entry and leaves
        // the archive usable.
        EXPECT_EQ(w.header_results[1], ARCHIVE_OK);
    }
}

// The largest values a strict header holds, formatted without writing
// their data.
TEST(UstarWriter, StrictFieldsAtTheirLargest)
{
    // The archive is never opened. The header formatter is called directly, since going through
    // the normal writer would call for almost 8 GiB of data.
    archive* a = archive_write_new();
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, "big");
    // A device type makes the major and minor numbers count. All permission bits are set, so the
    // mode field is tested at its largest as well.
    archive_entry_set_mode(e, AE_IFCHR | 07777);
    archive_entry_set_uid(e, 262143);
    archive_entry_set_gid(e, 262143);
    archive_entry_set_size(e, 8589934591);
    archive_entry_set_mtime(e, 8589934591, 0);
    archive_entry_set_rdevmajor(e, 262143);
    archive_entry_set_rdevminor(e, 262143);
    orvane::tar_block h;
    EXPECT_EQ(__archive_write_format_header_ustar(static_cast<archive_write*>(a), h, e, -1, 1), ARCHIVE_OK);
    const std::string s(reinterpret_cast<const char*>(h.data()), h.size());
    // The type bits do not show up in the mode field. The explicit length 8 keeps the trailing
    // NUL, which a plain literal comparison would lose.
    EXPECT_EQ(field(s, 100, 8), std::string("007777 \0", 8));
    // These are the offsets of uid, gid, device major and device minor. Each holds six digits, a
    // blank and a NUL.
    for (std::size_t off : {108u, 116u, 329u, 337u})
        EXPECT_EQ(field(s, off, 8), std::string("777777 \0", 8)) << off;
    // Size and mtime use eleven digits and a blank, which leaves no room for a NUL in the 12-byte
    // field.
    EXPECT_EQ(field(s, 124, 12), "77777777777 ");
    EXPECT_EQ(field(s, 136, 12), "77777777777 ");
    archive_entry_free(e);
    archive_write_finish(a);
}

TEST(UstarWriter, FieldsOfARegularFile)
{
    // The nanoseconds 999 have no place in the header; the mtime field below holds the seconds
    // alone.
    const auto w = write_ustar({{"dir/file", AE_IFREG | 04755, 5, "hello", [](archive_entry* e) {
        archive_entry_set_uid(e, 1000);
        archive_entry_set_gid(e, 100);
        archive_entry_copy_uname(e, "alice");
        archive_entry_copy_gname(e, "users");
        archive_entry_set_mtime(e, 1700000000, 999);
    }}});
    ASSERT_EQ(w.header_results[0], ARCHIVE_OK);
    const std::string& h = w.bytes;
    EXPECT_EQ(field(h, 100, 8), std::string("004755 \0", 8));
    // 1000 is 1750 in octal, and the gid 100 in the next field is 144.
    EXPECT_EQ(field(h, 108, 8), std::string("001750 \0", 8));
    EXPECT_EQ(field(h, 116, 8), std::string("000144 \0", 8));
    EXPECT_EQ(field(h, 124, 12), "00000000005 ");
    // 1700000000 in octal takes exactly the eleven digits available.
    EXPECT_EQ(field(h, 136, 12), "14524770400 ");
    EXPECT_EQ(h[156], '0');
    // The literal is in two parts because "\000" would be read as a single octal escape, turning
    // NUL and two digits into one byte.
    EXPECT_EQ(field(h, 257, 8), std::string("ustar\0" "00", 8));
    EXPECT_EQ(text(h, 265, 32), "alice");
    EXPECT_EQ(text(h, 297, 32), "users");
    EXPECT_EQ(field(h, 329, 16), std::string("000000 \0" "000000 \0", 16));
    // Checksum: six octal digits, NUL, space, over the header with blanks in the field.
    std::string blanked = h.substr(0, 512);
    // The checksum cannot include itself, so it is computed as if its eight bytes at offset 148
    // were blanks.
    blanked.replace(148, 8, 8, ' ');
    unsigned sum = 0;
    // The bytes are summed as unsigned; where plain char is signed, bytes above 127 would lower
    // the sum.
    for (unsigned char c : blanked)
        sum += c;
    char want[9];
    // The largest possible sum, 512 * 255 = 130560, is 377000 in octal, so six digits always
    // suffice.
    std::snprintf(want, sizeof want, "%06o", sum);
    // This field ends in NUL and then a blank, the reverse of the order in the mode and id fields.
    EXPECT_EQ(field(h, 148, 8), std::string(want) + std::string("\0 ", 2));
    EXPECT_EQ(field(h, 512, 5), "hello");
    // The five data bytes take up a full 512-byte block between the header and the end marker.
    EXPECT_EQ(w.bytes.size(), 512u + 512u + 1024u);
}

TEST(UstarWriter, TypesAndWhatTheyCarry)
{
    // The specs for "d", "s" and "h" announce sizes of 4096, 10 and 100 on purpose: the header
    // must still say zero, or a reader would skip the following blocks as data. "d" gains a slash
    // and "d/" does not gain a second one.
    struct {
        entry_spec spec;
        char want_type;
        std::string want_name, want_link;
    } cases[] = {
        {{"d", AE_IFDIR | 0755, 4096}, '5', "d/", ""},
        {{"d/", AE_IFDIR | 0755}, '5', "d/", ""},
        {{"s", AE_IFLNK | 0777, 10, "", [](archive_entry* e) { archive_entry_copy_symlink(e, "target"); }},
         '2', "s", "target"},
        {{"h", AE_IFREG | 0644, 100, "", [](archive_entry* e) { archive_entry_copy_hardlink(e, "f"); }},
         '1', "h", "f"},
        {{"c", AE_IFCHR | 0600, 0, "", [](archive_entry* e) {
              archive_entry_set_rdevmajor(e, 1);
              archive_entry_set_rdevminor(e, 3);
          }}, '3', "c", ""},
        {{"b", AE_IFBLK | 0600}, '4', "b", ""},
        {{"p", AE_IFIFO | 0600}, '6', "p", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec.path);
        const auto w = write_ustar({c.spec});
        ASSERT_EQ(w.header_results[0], ARCHIVE_OK);
        EXPECT_EQ(w.bytes[156], c.want_type);
        EXPECT_EQ(text(w.bytes, 0, 100), c.want_name);
        EXPECT_EQ(text(w.bytes, 157, 100), c.want_link);
        EXPECT_EQ(field(w.bytes, 124, 12), "00000000000 ");  // nothing but regular files has data
        // No data blocks follow, although some of the specs announced a size.
        EXPECT_EQ(w.bytes.size(), 1536u);
    }
    // Index 4 is the character device, so a case inserted before it means changing this number.
    const auto dev = write_ustar({cases[4].spec});
    EXPECT_EQ(field(dev.bytes, 329, 16), std::string("000001 \0" "000003 \0", 16));
}

TEST(UstarWriter, DataIsPaddedAndCutToTheAnnouncedSize)
{
    // 40 of 100 bytes: 60 zeros fill the entry, then 412 bytes of padding.
    auto w = write_ustar({{"short", AE_IFREG | 0644, 100, repeat('x', 40)}});
    ASSERT_EQ(w.bytes.size(), 512u + 512u + 1024u);
    EXPECT_EQ(w.bytes.substr(512, 40), repeat('x', 40));
    // From offset 552 to the end everything is zero: 60 + 412 = 472 bytes complete the data block
    // and 1024 form the end marker.
    EXPECT_EQ(w.bytes.substr(552), repeat('\0', 472 + 1024));

    // Data beyond the size is dropped and the count says so.
    std::vector<char> buf(8192);
    // The calls are made directly because write_ustar does not pass on what archive_write_data
    // returns.
    std::size_t used = 0;
    archive* a = archive_write_new();
    archive_write_set_format_ustar(a);
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, "f");
    archive_entry_set_mode(e, AE_IFREG | 0644);
    archive_entry_set_size(e, 3);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    // Six bytes are offered for a size of 3, so three are taken. The next call finds nothing left
    // and returns 0, which is not an error.
    EXPECT_EQ(archive_write_data(a, "abcdef", 6), 3);
    EXPECT_EQ(archive_write_data(a, "g", 1), 0);
    archive_entry_free(e);
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_finish(a);
    // Header, one data block and end marker: 512 + 512 + 1024.
    EXPECT_EQ(used, 2048u);
    // The byte after "abc" is padding, which shows that the 'd' did not get into the block.
    EXPECT_EQ(std::string(buf.data() + 512, 4), std::string("abc\0", 4));
}

using UstarFiles = clitest::CliTest;

TEST_F(UstarFiles, EndMarkerThenBlockPadding)
{
    const std::string path = this->path("a.tar");
    archive* a = archive_write_new();
    archive_write_set_format_ustar(a);
    // With 0 the last block is filled up to the full block size, in contrast to the value 1 used
    // in the tests above.
    archive_write_set_bytes_in_last_block(a, 0);
    ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, "f");
    archive_entry_set_mode(e, AE_IFREG | 0644);
    ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
    archive_entry_free(e);
    // The finish call also has to close the archive here, so its result stands for the end marker,
    // the padding and the write to the file.
    ASSERT_EQ(archive_write_finish(a), ARCHIVE_OK);
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // The header and the end marker need 1536 bytes; they are padded to one block of 20 * 512 =
    // 10240.
    EXPECT_EQ(st.st_size, 10240);
}

TEST_F(UstarFiles, PeerToolsReadWhatWasWritten)
{
    if (!clitest::have_program("tar") || !clitest::have_program("python3"))
        GTEST_SKIP() << "peer tar or python3 not installed";
    // The longest path the split allows, to confirm that the peers join prefix and name with a '/'
    // again.
    const std::string p155 = repeat('p', 155) + "/" + repeat('n', 100);
    // Gives the entries the same owner and time. The hooks below call it first and then add their
    // own fields.
    auto own = [](archive_entry* e) {
        archive_entry_set_uid(e, 1234);
        archive_entry_set_gid(e, 567);
        archive_entry_copy_uname(e, "u1");
        archive_entry_copy_gname(e, "g1");
        archive_entry_set_mtime(e, 1234567890, 0);
    };
    const auto w = write_ustar({
        {"f.txt", AE_IFREG | 0640, 6, "hello\n", own},
        {"d", AE_IFDIR | 0750, 0, "", own},
        {p155, AE_IFREG | 0600, 3, "abc", own},
        {"sym", AE_IFLNK | 0777, 0, "", [&](archive_entry* e) { own(e); archive_entry_copy_symlink(e, "f.txt"); }},
        {"hard", AE_IFREG | 0640, 6, "", [&](archive_entry* e) { own(e); archive_entry_copy_hardlink(e, "f.txt"); }},
        {"chr", AE_IFCHR | 0600, 0, "", [&](archive_entry* e) {
             own(e); archive_entry_set_rdevmajor(e, 1); archive_entry_set_rdevminor(e, 3); }},
        {"blk", AE_IFBLK | 0600, 0, "", [&](archive_entry* e) {
             own(e); archive_entry_set_rdevmajor(e, 7); archive_entry_set_rdevminor(e, 200); }},
        {"fifo", AE_IFIFO | 0644, 0, "", own},
    });
    // Checked before the peers run, as a refused entry would otherwise show up merely as a missing
    // line in their output.
    for (int r : w.header_results)
        ASSERT_EQ(r, ARCHIVE_OK);
    write_file("a.tar", w.bytes);

    // TZ=UTC fixes the printed time: 1234567890 is 2009-02-13 23:31:30 there. With --numeric-owner
    // the ids are listed instead of the names u1 and g1, which the Python check covers.
    auto listing = run("TZ=UTC tar --numeric-owner -tvf a.tar");
    ASSERT_EQ(listing.status, 0) << listing.err;
    // tar can print a warning and still exit with 0, so the error output has to be empty as well.
    EXPECT_EQ(listing.err, "");
    // Column widths follow the widest entry; compare with single blanks.
    listing.out.erase(std::unique(listing.out.begin(), listing.out.end(),
                                  [](char x, char y) { return x == ' ' && y == ' '; }),
                      listing.out.end());
    // The hard link announced 6 bytes and is listed with 0, because its data belongs to f.txt.
    EXPECT_EQ(listing.out,
              "-rw-r----- 1234/567 6 2009-02-13 23:31 f.txt\n"
              "drwxr-x--- 1234/567 0 2009-02-13 23:31 d/\n"
              "-rw------- 1234/567 3 2009-02-13 23:31 " + p155 + "\n"
              "lrwxrwxrwx 1234/567 0 2009-02-13 23:31 sym -> f.txt\n"
              "hrw-r----- 1234/567 0 2009-02-13 23:31 hard link to f.txt\n"
              "crw------- 1234/567 1,3 2009-02-13 23:31 chr\n"
              "brw------- 1234/567 7,200 2009-02-13 23:31 blk\n"
              "prw-r--r-- 1234/567 0 2009-02-13 23:31 fifo\n");

    // Prints one line per member with the fields separated by '|'. Data is read for regular files
    // alone, since extractfile returns None for directories and devices.
    const char* script = R"(
import sys, tarfile
with tarfile.open(sys.argv[1]) as t:
    for m in t.getmembers():
        data = t.extractfile(m).read().decode() if m.isreg() else ''
        print(m.name, m.type.decode(), oct(m.mode), m.uid, m.gid, m.uname, m.gname, m.size,
              m.mtime, m.linkname or '-', m.devmajor, m.devminor, repr(data), sep='|')
)";
    write_file("read.py", script);
    const auto py = run("python3 read.py a.tar");
    ASSERT_EQ(py.status, 0) << py.err;
    // tarfile removes the trailing slash from directory names, so the entry tar lists as "d/" is
    // plain "d" here.
    EXPECT_EQ(py.out,
              "f.txt|0|0o640|1234|567|u1|g1|6|1234567890|-|0|0|'hello\\n'\n"
              "d|5|0o750|1234|567|u1|g1|0|1234567890|-|0|0|''\n"
              + p155 + "|0|0o600|1234|567|u1|g1|3|1234567890|-|0|0|'abc'\n"
              "sym|2|0o777|1234|567|u1|g1|0|1234567890|f.txt|0|0|''\n"
              "hard|1|0o640|1234|567|u1|g1|0|1234567890|f.txt|0|0|''\n"
              "chr|3|0o600|1234|567|u1|g1|0|1234567890|-|1|3|''\n"
              "blk|4|0o600|1234|567|u1|g1|0|1234567890|-|7|200|''\n"
              "fifo|6|0o644|1234|567|u1|g1|0|1234567890|-|0|0|''\n");
}
