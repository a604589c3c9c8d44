// Tests for the odc and newc writers: header layout, inode numbers, padding, limits, round trips, peer cpio.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <sys/sysmacros.h>
#include <vector>

#include "archive.h"
#include "cli_support.h"

namespace {

using setter = int (*)(archive*);

// Filled by position. `more` runs after the defaults are set, so it can override any of them, such
// as a size that differs from the data's length.
struct entry_spec {
    std::string path;
    mode_t mode = AE_IFREG | 0644;
    std::string data = {};
    std::function<void(archive_entry*)> more = {};
};

// The vectors run parallel to the specs, one element for each entry, refused or not. An error is
// "" where the header returned ARCHIVE_OK; a warning leaves its text here too.
struct written {
    std::string bytes;
    std::vector<int> header_results;
    std::vector<std::string> errors;
    std::vector<std::int64_t> sizes_after;       // the entry's size after the header
    std::vector<ssize_t> data_results;
};

// Appends to the string passed as client data and reports the whole block as taken.
ssize_t collect(archive*, void* cd, const void* buff, std::size_t n)
{
    static_cast<std::string*>(cd)->append(static_cast<const char*>(buff), n);
    return static_cast<ssize_t>(n);
}

written write_with(setter set, const std::vector<entry_spec>& specs)
{
    written w;
    archive* a = archive_write_new();
    EXPECT_EQ(set(a), ARCHIVE_OK);
    archive_write_set_bytes_per_block(a, 0);  // unblocked: the bytes as the format wrote them
    EXPECT_EQ(archive_write_open(a, &w.bytes, nullptr, collect, nullptr), ARCHIVE_OK);
    for (const auto& s : specs) {
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, s.path.c_str());
        archive_entry_set_mode(e, s.mode);
        archive_entry_set_size(e, static_cast<std::int64_t>(s.data.size()));
        // A single link by default, so that entries count as separate files unless a test says
        // otherwise.
        archive_entry_set_nlink(e, 1);
        if (s.more)
            s.more(e);
        const int r = archive_write_header(a, e);
        w.header_results.push_back(r);
        w.errors.push_back(r == ARCHIVE_OK ? "" : archive_error_string(a));
        // Read after the header call, because the writer may change the size in the caller's entry
        // to say how much data it will take.
        w.sizes_after.push_back(archive_entry_size(e));
        // Data is offered even after a refused header, so that tests can check that none of it is
        // accepted.
        w.data_results.push_back(s.data.empty() ? 0 : archive_write_data(a, s.data.data(), s.data.size()));
        archive_entry_free(e);
    }
    // Closing must succeed even when an entry was refused. It also brings out the trailer, which
    // the size checks below count in.
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_finish(a);
    return w;
}

// Field of an odc header starting at `h`.
std::string odc_field(const std::string& b, std::size_t h, std::size_t off, std::size_t width)
{
    // The fields are octal text without separators. The offsets used below are 12 for the inode,
    // 24 uid, 30 gid, 48 mtime, 59 name size and 65 file size; the name starts at 76.
    return b.substr(h + off, width);
}

// After the 6-byte magic come 13 fields of 8 hex digits, which makes a header of 110 bytes. Index
// 0 is the inode, 2 uid, 3 gid, 5 mtime, 6 file size, 7 and 8 the device, 9 and 10 the device
// number of a special file.
std::string hex_field(const std::string& b, std::size_t h, int index)
{
    return b.substr(h + 6 + 8 * static_cast<std::size_t>(index), 8);
}

// The name size is octal, so 000013 is 11: the ten characters of the name and its zero byte. The
// explicit length keeps that zero byte in the string.
const std::string odc_trailer = std::string("070707") + "000000" + "000000" + "000000" + "000000" + "000000" +
                                "000001" + "000000" + "00000000000" + "000013" + "00000000000" +
                                std::string("TRAILER!!!\0", 11);

TEST(CpioOdcWriter, WritesTheHeaderNameDataAndTrailer)
{
    auto w = write_with(archive_write_set_format_cpio, {{"hello", AE_IFREG | 0640, "abc", [](archive_entry* e) {
        archive_entry_set_uid(e, 1000);
        archive_entry_set_gid(e, 100);
        archive_entry_set_mtime(e, 1234567890, 0);
        archive_entry_set_dev(e, 0777);
        archive_entry_set_ino64(e, 987654);
    }}});
    ASSERT_EQ(w.header_results[0], ARCHIVE_OK);
    // Numbers are octal: uid 1000 is 001750 and gid 100 is 000144. Inode 987654 is replaced by 1,
    // the first number given out. The name size of 6 counts the zero byte, and neither name nor
    // data is padded, so the trailer follows "abc" directly.
    const std::string want = std::string("070707") + "000777" + "000001" + "100640" + "001750" + "000144" +
                             "000001" + "000000" + "11145401322" + "000006" + "00000000003" +
                             std::string("hello\0", 6) + "abc";
    EXPECT_EQ(w.bytes, want + odc_trailer);
}

TEST(CpioOdcWriter, RenumbersInodesAndKeepsLinkGroupsTogether)
{
    // Captures by value, because the returned function runs later, inside write_with, when i and
    // nlink are gone.
    auto ino = [](std::int64_t i, unsigned nlink) {
        return [i, nlink](archive_entry* e) { archive_entry_set_ino64(e, i); archive_entry_set_nlink(e, nlink); };
    };
    auto w = write_with(archive_write_set_format_cpio, {
        {"a", AE_IFREG | 0644, "", ino(123456, 3)},
        {"b", AE_IFREG | 0644, "", ino(123456, 3)},
        {"c", AE_IFREG | 0644, "", ino(123456, 3)},
        {"d", AE_IFREG | 0644, "", ino(5, 1)},
        {"e", AE_IFREG | 0644, "", ino(0, 1)},
        {"f", AE_IFREG | 0644, "", ino(77, 2)},
    });
    std::vector<std::string> inos;
    // Walks from header to header by the sizes they state. This works without rounding because odc
    // has no padding.
    for (std::size_t h = 0; h < w.bytes.size();) {
        inos.push_back(odc_field(w.bytes, h, 12, 6));
        const auto namesize = std::stoul(odc_field(w.bytes, h, 59, 6), nullptr, 8);
        const auto filesize = std::stoul(odc_field(w.bytes, h, 65, 11), nullptr, 8);
        h += 76 + namesize + filesize;
    }
    // The three names of one file share number 1. Inode 5 becomes 2, an inode of 0 stays 0 and
    // uses up no number, and 77 becomes 3. The seventh value belongs to the trailer.
    const std::vector<std::string> want = {"000001", "000001", "000001", "000002", "000000", "000003", "000000"};
    EXPECT_EQ(inos, want);
}

ssize_t discard(archive*, void*, const void*, std::size_t n) { return static_cast<ssize_t>(n); }

// Six octal digits hold up to 0777777, which is 262143. Numbers are given out from 1, so 262143
// files fit and the next one is refused.
TEST(CpioOdcWriter, RefusesTheFileWhoseNumberNoLongerFits)
{
    archive* a = archive_write_new();
    archive_write_set_format_cpio(a);
    // Nothing is kept, as the accepted headers come to some 20 MB: 78 bytes each, with the name.
    archive_write_open(a, nullptr, nullptr, discard, nullptr);
    archive_entry* e = archive_entry_new();
    archive_entry_set_mode(e, AE_IFREG | 0644);
    archive_entry_set_nlink(e, 1);
    archive_entry_copy_pathname(e, "f");
    int r = ARCHIVE_OK;
    int n = 0;
    // The bound ends the loop should the writer never refuse.
    while (n < 300000) {
        // A new, nonzero inode each time; a repeated or zero inode need not use up a number.
        archive_entry_set_ino64(e, n + 1);
        r = archive_write_header(a, e);
        ++n;
        if (r != ARCHIVE_OK)
            break;
    }
    // n is raised before the result is looked at, so it includes the refused file.
    EXPECT_EQ(n, 262144);
    // Fatal, unlike an oversized file, since no later file could get a number either.
    EXPECT_EQ(r, ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(a), "Too many files for this cpio format");
    EXPECT_EQ(archive_errno(a), ERANGE);
    archive_entry_free(e);
    archive_write_finish(a);
}

TEST(CpioWriters, SetSizeZeroForEverythingButRegularFiles)
{
    for (setter set : {archive_write_set_format_cpio, archive_write_set_format_cpio_newc}) {
        auto w = write_with(set, {
            {"dir", AE_IFDIR | 0755, "", [](archive_entry* e) { archive_entry_set_size(e, 4096); }},
            {"link", AE_IFLNK | 0777, "", [](archive_entry* e) { archive_entry_copy_symlink(e, "target"); }},
            {"more", AE_IFLNK | 0777, "extra", [](archive_entry* e) { archive_entry_copy_symlink(e, "t"); }},
        });
        // The zero is written back to the entry, so a caller that goes by archive_entry_size, as
        // put does further down, sends no data for these types.
        EXPECT_EQ(w.sizes_after, (std::vector<std::int64_t>{0, 0, 0}));
        EXPECT_EQ(w.data_results[2], 0);  // a link takes no data
        EXPECT_EQ(w.bytes.find("extra"), std::string::npos);
        const bool odc = set == archive_write_set_format_cpio;
        // The link's file size is its target's length.
        const std::size_t link_header = odc ? 76 + 4 : 110 + 4 + 2;
        if (odc) {
            EXPECT_EQ(odc_field(w.bytes, 0, 65, 11), "00000000000");
            EXPECT_EQ(odc_field(w.bytes, link_header, 65, 11), "00000000006");
            EXPECT_EQ(w.bytes.substr(link_header + 76, 11), std::string("link\0target", 11));
        } else {
            EXPECT_EQ(hex_field(w.bytes, 0, 6), "00000000");
            EXPECT_EQ(hex_field(w.bytes, link_header, 6), "00000006");
            // "link\0" after 110 bytes pads by 1; the 6-byte target by 2.
            EXPECT_EQ(w.bytes.substr(link_header + 110, 16), std::string("link\0\0target\0\0", 14) + "07");
        }
    }
}

TEST(CpioNewcWriter, PadsNamesAndDataToFourBytes)
{
    struct {
        std::string name, data;
        // Header and name are rounded up together, then the data on its own. For "abc" with five
        // bytes, 110 + 4 becomes 116, and 5 more make 121, which becomes 124.
        std::size_t total;  // header, name, padding, data, padding
    } cases[] = {
        {"abcd", "", 116},   // 110 + 5 + 1
        {"a", "", 112},      // 110 + 2
        {"abcde", "", 116},  // 110 + 6
        {"ab", "x", 120},    // 110 + 3 + 3, 1 + 3
        {"abc", "12345", 124},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = write_with(archive_write_set_format_cpio_newc, {{c.name, AE_IFREG | 0644, c.data}});
        EXPECT_EQ(w.bytes.size(), c.total + 124);  // the trailer is 110 + 11 + 3
        EXPECT_EQ(w.bytes.substr(c.total, 6), "070701");
        // Steps back from the next header over padding and data. For five bytes the padding is 4 -
        // 1 = 3, so the data starts at 124 - 3 - 5 = 116. The outer % 4 turns a padding of 4 into
        // 0 when the size is a multiple of four.
        EXPECT_EQ(w.bytes.substr(c.total - (4 - c.data.size() % 4) % 4 - c.data.size(), c.data.size()), c.data);
    }
}

TEST(CpioWriters, ClampNumbersThatDoNotFit)
{
    // In odc the gid of 01000000 is one more than six octal digits can hold. As a 32-bit number,
    // the uid of -2 is 0xfffffffe, which is too big for odc but fits newc.
    auto big = [](archive_entry* e) {
        archive_entry_set_uid(e, static_cast<uid_t>(-2));
        archive_entry_set_gid(e, 01000000);
        archive_entry_set_mtime(e, -5, 0);
    };
    auto odc = write_with(archive_write_set_format_cpio, {{"f", AE_IFREG | 0644, "", big}});
    EXPECT_EQ(odc_field(odc.bytes, 0, 24, 6), "777777");
    EXPECT_EQ(odc_field(odc.bytes, 0, 30, 6), "777777");
    // A negative time becomes the field's largest value, not zero, in both formats.
    EXPECT_EQ(odc_field(odc.bytes, 0, 48, 11), "77777777777");
    auto newc = write_with(archive_write_set_format_cpio_newc, {{"f", AE_IFREG | 0644, "", big}});
    EXPECT_EQ(hex_field(newc.bytes, 0, 2), "fffffffe");
    EXPECT_EQ(hex_field(newc.bytes, 0, 3), "00040000");
    EXPECT_EQ(hex_field(newc.bytes, 0, 5), "ffffffff");
}

TEST(CpioWriters, RefuseSizesTheHeaderCannotHold)
{
    // The first two are the smallest sizes that don't fit: 8589934592 is 8 to the power of 11, for
    // 11 octal digits, and 4294967296 is 16 to the power of 8, for 8 hex digits. INT64_MAX leaves
    // no room to round up to four bytes.
    struct {
        setter set;
        std::int64_t size;
    } cases[] = {
        {archive_write_set_format_cpio, 8589934592LL},
        {archive_write_set_format_cpio_newc, 4294967296LL},
        {archive_write_set_format_cpio_newc, INT64_MAX},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        const std::int64_t size = c.size;
        auto w = write_with(c.set, {
            {"big", AE_IFREG | 0644, "some data", [size](archive_entry* e) { archive_entry_set_size(e, size); }},
            {"next", AE_IFREG | 0644, "n"},
        });
        EXPECT_EQ(w.header_results[0], ARCHIVE_FAILED);
        EXPECT_EQ(w.errors[0], "File size too large for this cpio format");
        // Data offered after a refused header is not taken; otherwise it would land in the archive
        // with no header in front.
        EXPECT_EQ(w.data_results[0], 0);
        EXPECT_EQ(w.header_results[1], ARCHIVE_OK);
        // Nothing of the refused entry reached the archive.
        EXPECT_EQ(w.bytes.find("big"), std::string::npos);
        EXPECT_EQ(w.bytes.find("some data"), std::string::npos);
        // The archive opens with the header of "next", as though the first entry had never been
        // offered.
        EXPECT_EQ(w.bytes.substr(0, 6), c.set == archive_write_set_format_cpio ? "070707" : "070701");
    }
}

TEST(CpioNewcWriter, TruncatesLargeInodeNumbersWithAWarning)
{
    auto w = write_with(archive_write_set_format_cpio_newc, {{"f", AE_IFREG | 0644, "", [](archive_entry* e) {
        archive_entry_set_ino64(e, 0x100000007LL);
    }}});
    // The entry is still written, with the low 32 bits: 0x100000007 becomes 7. The warning matters
    // because two different files could then share a number.
    EXPECT_EQ(w.header_results[0], ARCHIVE_WARN);
    EXPECT_EQ(w.errors[0], "large inode number truncated");
    EXPECT_EQ(hex_field(w.bytes, 0, 0), "00000007");
}

TEST(CpioWriters, DevicesCarryTheirNumbers)
{
    // Different values for the two devices, so that swapped fields would be noticed.
    auto dev = [](archive_entry* e) {
        archive_entry_set_rdev(e, makedev(8, 3));
        archive_entry_set_dev(e, makedev(1, 2));
    };
    auto w = write_with(archive_write_set_format_cpio_newc, {
        {"blk", AE_IFBLK | 0600, "", dev},
        {"reg", AE_IFREG | 0600, "", dev},
    });
    EXPECT_EQ(hex_field(w.bytes, 0, 7), "00000001");
    EXPECT_EQ(hex_field(w.bytes, 0, 8), "00000002");
    EXPECT_EQ(hex_field(w.bytes, 0, 9), "00000008");
    EXPECT_EQ(hex_field(w.bytes, 0, 10), "00000003");
    // The second header starts at 110 + 4, rounded up to 116. A regular file has no device number
    // of its own, so the one set on the entry is written as zero.
    EXPECT_EQ(hex_field(w.bytes, 116, 9), "00000000");
    EXPECT_EQ(hex_field(w.bytes, 116, 10), "00000000");
}

TEST(CpioWriters, SelectedByNameAndCode)
{
    struct {
        const char* name;
        int code;
        const char* format_name;
    } cases[] = {
        {"odc", ARCHIVE_FORMAT_CPIO_POSIX, "POSIX cpio"},
        {"cpio", ARCHIVE_FORMAT_CPIO_POSIX, "POSIX cpio"},
        {"newc", ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, "SVR4 cpio nocrc"},
    };
    for (const auto& c : cases) {
        archive* a = archive_write_new();
        // The format is known as soon as it is selected; the archive need not be opened to ask for
        // it.
        ASSERT_EQ(archive_write_set_format_by_name(a, c.name), ARCHIVE_OK);
        EXPECT_EQ(archive_format(a), c.code);
        EXPECT_STREQ(archive_format_name(a), c.format_name);
        archive_write_finish(a);
    }
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format(a, ARCHIVE_FORMAT_CPIO_SVR4_NOCRC), ARCHIVE_OK);
    EXPECT_EQ(archive_format(a), ARCHIVE_FORMAT_CPIO_SVR4_NOCRC);
    archive_write_finish(a);
}

// Writes a hard-link group through the resolver, the way the commands do,
// and reads the archive back.
struct read_back {
    // hardlink is "" for an entry that the reader does not report as a link.
    std::string name, hardlink, data;
};

std::vector<read_back> round_trip(setter set)
{
    std::string bytes;
    archive* a = archive_write_new();
    set(a);
    archive_write_set_bytes_per_block(a, 0);
    archive_write_open(a, &bytes, nullptr, collect, nullptr);
    archive_entry_linkresolver* res = archive_entry_linkresolver_new();
    // The strategy depends on the format's code, so the format must have been set on the archive
    // before this.
    archive_entry_linkresolver_set_strategy(res, archive_format(a));
    // Takes over the entry and frees it. The size decides whether data follows, so a link whose
    // data is stored elsewhere must arrive here with size zero.
    auto put = [a](archive_entry* e) {
        EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK);
        if (archive_entry_size(e) > 0)
            archive_write_data(a, "shared", 6);
        archive_entry_free(e);
    };
    for (const char* name : {"a", "b", "c", "single"}) {
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, name);
        archive_entry_set_mode(e, AE_IFREG | 0644);
        const bool single = std::strcmp(name, "single") == 0;
        // The resolver matches names by device and inode and uses the link count to tell when a
        // group is complete, so the count must agree with the three names.
        archive_entry_set_nlink(e, single ? 1 : 3);
        archive_entry_set_ino64(e, single ? 900 : 42);
        archive_entry_set_dev(e, 3);
        archive_entry_set_size(e, 6);
        archive_entry* spare = nullptr;
        // The resolver may keep the entry and set e to null, hand back an earlier one in its
        // place, or return a second one in spare. That is why both are checked, and why e is not
        // freed here.
        archive_entry_linkify(res, &e, &spare);
        if (e) put(e);
        if (spare) put(spare);
    }
    // Passing a null entry asks for those still held back, one at a time, until none is left. This
    // has to come before the resolver is freed and the archive closed.
    for (;;) {
        archive_entry* e = nullptr;
        archive_entry* spare = nullptr;
        archive_entry_linkify(res, &e, &spare);
        if (!e) break;
        put(e);
    }
    archive_entry_linkresolver_free(res);
    archive_write_close(a);
    // The archive must be finished before reading starts, since the trailer is written at the end.
    archive_write_finish(a);

    std::vector<read_back> out;
    archive* r = archive_read_new();
    archive_read_support_format_cpio(r);
    archive_read_open_memory(r, bytes.data(), bytes.size());
    archive_entry* e;
    while (archive_read_next_header(r, &e) == ARCHIVE_OK) {
        // The link name may be null, which a std::string can't be built from. Both names are
        // copied, as e is used again for the next header.
        read_back rb{archive_entry_pathname(e), archive_entry_hardlink(e) ? archive_entry_hardlink(e) : "", {}};
        char buf[64];
        ssize_t n;
        while ((n = archive_read_data(r, buf, sizeof buf)) > 0)
            rb.data.append(buf, static_cast<std::size_t>(n));
        out.push_back(rb);
    }
    archive_read_finish(r);
    return out;
}

TEST(CpioWriters, HardLinksRoundTrip)
{
    // odc repeats the data with every name.
    auto odc = round_trip(archive_write_set_format_cpio);
    // Four entries; the indexes below depend on that, hence an assertion.
    ASSERT_EQ(odc.size(), 4u);
    for (const auto& rb : odc)
        EXPECT_EQ(rb.data, "shared") << rb.name;
    // The later names come back as links to the first, even though each carries the data.
    EXPECT_EQ(odc[1].hardlink, "a");
    // newc writes every name but the data once, with the last name.
    auto newc = round_trip(archive_write_set_format_cpio_newc);
    ASSERT_EQ(newc.size(), 4u);
    EXPECT_EQ(newc[0].name, "a");
    EXPECT_EQ(newc[0].data, "");
    EXPECT_EQ(newc[1].name, "b");
    EXPECT_EQ(newc[1].hardlink, "a");
    EXPECT_EQ(newc[1].data, "");
    EXPECT_EQ(newc[2].name, "c");
    EXPECT_EQ(newc[2].hardlink, "a");
    // The resolver holds back an entry of the group so that the data can go out with the last
    // name, which is why "a" and "b" come out empty.
    EXPECT_EQ(newc[2].data, "shared");
    EXPECT_EQ(newc[3].name, "single");
    EXPECT_EQ(newc[3].data, "shared");
}

TEST(CpioWriters, PeerCpioListsAndExtracts)
{
    if (!clitest::have_program("cpio"))
        GTEST_SKIP() << "peer cpio not installed";
    for (setter set : {archive_write_set_format_cpio, archive_write_set_format_cpio_newc}) {
        // The directory comes before the files inside it, and the link's target is relative, as
        // readlink has to return it unchanged.
        auto w = write_with(set, {
            {"d", AE_IFDIR | 0755},
            {"d/file", AE_IFREG | 0644, "content\n"},
            {"d/sym", AE_IFLNK | 0777, "", [](archive_entry* e) { archive_entry_copy_symlink(e, "file"); }},
        });
        // A new directory for each format, so files from the first round can't make the second
        // pass.
        char tmpl[] = "/tmp/cpio-writer-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string dir = tmpl;
        std::ofstream(dir + "/a.cpio", std::ios::binary) << w.bytes;
        auto r = clitest::run_in(dir, "cpio -it --quiet < a.cpio");
        EXPECT_EQ(r.status, 0) << r.err;
        // The trailer marks the end and is not listed as a file.
        EXPECT_EQ(r.out, "d\nd/file\nd/sym\n");
        // The commands are chained with &&, so a failure anywhere shows in the status. The output
        // joins the file's contents and the link's target.
        r = clitest::run_in(dir, "mkdir x && cd x && cpio -id --quiet < ../a.cpio && cat d/file && readlink d/sym");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "content\nfile\n");
        std::system(("rm -rf '" + dir + "'").c_str());
    }
}

} // namespace
