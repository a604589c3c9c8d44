// Tests for the cpio reader: every header variant, resynchronisation, hard links, the trailer, malformed input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "archive_private.h"
#include "memory_reader.h"

namespace {

// ------------------------------------------------------------ building archives

struct member {
    // The tests fill this struct by position, so the field order is part of its use: {"a", "x",
    // 0100644, 7, 3, 1} means name, data, mode, ino, nlink, dev. A field inserted in the middle
    // would silently shift those values.
    std::string name;
    std::string data{};
    // The type bits 0100000 make a regular file. A symbolic link uses 0120000 and carries its
    // target in data.
    unsigned mode = 0100644;
    unsigned ino = 1;
    unsigned nlink = 1;
    unsigned dev = 0;
    unsigned uid = 1000, gid = 100;
    unsigned mtime = 1234567890;
    // The major number sits above the low eight bits and the minor in them, which is how newc
    // splits it: 0x801 is device 8, 1.
    unsigned rdev = 0;
};

// Fills the field from its last digit backwards, three bits at a time, so octal(8, 6) gives
// "000010". The width is fixed: digits that do not fit are dropped at the high end and later
// fields keep their offsets.
std::string octal(unsigned long long v, int width)
{
    std::string s(static_cast<std::size_t>(width), '0');
    for (int i = width - 1; i >= 0; --i, v >>= 3)
        s[static_cast<std::size_t>(i)] = static_cast<char>('0' + (v & 7));
    return s;
}

// Eight is a minimum width here, not a limit. A value above 0xFFFFFFFF would print more digits and
// push all later header fields out of place, so callers must pass values that fit in 32 bits.
std::string hex(unsigned long long v)
{
    char b[32];
    std::snprintf(b, sizeof b, "%08llx", v);
    return b;
}

// Builds a 76-byte header of octal text, then the name with its NUL, then the data. The name size
// counts the NUL. Nothing is padded in this variant, so the next member starts right after the
// last data byte.
std::string odc(const member& m)
{
    std::string h = "070707" + octal(m.dev, 6) + octal(m.ino, 6) + octal(m.mode, 6) + octal(m.uid, 6) +
                    octal(m.gid, 6) + octal(m.nlink, 6) + octal(m.rdev, 6) + octal(m.mtime, 11) +
                    octal(m.name.size() + 1, 6) + octal(m.data.size(), 11);
    return h + m.name + std::string(1, '\0') + m.data;
}

// The crc variant stores the sum of the data bytes; `check` replaces it.
std::string newc(const member& m, const std::string& magic = "070701", long long namesize = -1, long long check = -1)
{
    // A negative namesize means the true size with the NUL counted. Any other value is written as
    // it stands while the real name still follows, which lets a test make the header lie.
    const unsigned long long ns = namesize < 0 ? m.name.size() + 1 : static_cast<unsigned long long>(namesize);
    std::uint32_t sum = 0;
    // The sum is taken for regular files of the crc variant alone. Links, directories and the
    // trailer get 0 unless check says otherwise.
    if (magic == "070702" && (m.mode & 0170000) == 0100000)
        for (unsigned char c : m.data)
            sum += c;
    if (check >= 0)
        sum = static_cast<std::uint32_t>(check);
    // Six magic characters and thirteen eight-digit fields make 110 bytes, which is not a multiple
    // of 4. The padding after the name therefore has to count the header too.
    std::string h = magic + hex(m.ino) + hex(m.mode) + hex(m.uid) + hex(m.gid) + hex(m.nlink) + hex(m.mtime) +
                    hex(m.data.size()) + hex(m.dev >> 8) + hex(m.dev & 0xff) + hex(m.rdev >> 8) +
                    hex(m.rdev & 0xff) + hex(ns) + hex(sum);
    std::string s = h + m.name + std::string(1, '\0');
    // The outer modulo turns a pad of 4 into 0 when the length is already a multiple of 4. With
    // "abcd", 110 + 5 is 115, so one byte is added.
    s.append((4 - s.size() % 4) % 4, '\0');
    s += m.data;
    // The data starts on a multiple of 4, so its own length decides the pad: "hello\n" has 6 bytes
    // and gets 2 more.
    s.append((4 - m.data.size() % 4) % 4, '\0');
    return s;
}

// Builds the 26-byte header of thirteen 16-bit words. With override_size set, the header claims
// size_override bytes while the data that follows stays as it is in the member.
std::string bin(const member& m, bool big, std::uint32_t size_override = 0, bool override_size = false)
{
    std::string s;
    // Writes the low 16 bits of a value in the chosen byte order; higher bits are lost, so members
    // used with this variant need small field values.
    auto word = [&s, big](unsigned v) {
        const char hi = static_cast<char>((v >> 8) & 0xff), lo = static_cast<char>(v & 0xff);
        if (big) { s += hi; s += lo; } else { s += lo; s += hi; }
    };
    const std::uint32_t size = override_size ? size_override : static_cast<std::uint32_t>(m.data.size());
    word(070707);
    word(m.dev);
    word(m.ino);
    word(m.mode);
    word(m.uid);
    word(m.gid);
    word(m.nlink);
    word(m.rdev);
    // A 32-bit value goes out high word first in both byte orders; only the bytes inside each word
    // change places. The time 0x499602D2 becomes the words 0x4996 and 0x02D2.
    word(m.mtime >> 16);
    word(m.mtime & 0xffff);
    word(static_cast<unsigned>(m.name.size() + 1));
    word(size >> 16);
    word(size & 0xffff);
    s += m.name;
    s += '\0';
    // The header has an even length, so the parity of s is that of the name with its NUL. "ab"
    // takes 3 bytes and gets one pad byte, "c" takes 2 and gets none.
    if (s.size() % 2) s += '\0';
    s += m.data;
    if (m.data.size() % 2) s += '\0';
    return s;
}

// The name is what ends the archive. Mode 0 is not a regular file, so newc leaves its check at 0
// even for the crc magic.
const member trailer{"TRAILER!!!", "", 0, 0, 1};

enum class variant { odc, newc, crc, bin_le, bin_be };

std::string build(variant v, const member& m)
{
    switch (v) {
    case variant::odc: return odc(m);
    case variant::newc: return newc(m);
    case variant::crc: return newc(m, "070702");
    case variant::bin_le: return bin(m, false);
    case variant::bin_be: return bin(m, true);
    }
    // Each enumerator returns above, so this is reached only with a value outside the enumeration.
    return {};
}

// Joins the members and closes with a trailer in the same variant. No block padding follows the
// trailer, so cutting even one byte off the result damages the trailer itself.
std::string archive_of(variant v, const std::vector<member>& ms)
{
    std::string s;
    for (const auto& m : ms)
        s += build(v, m);
    return s + build(v, trailer);
}

// ------------------------------------------------------------ reading

struct item {
    // Either ARCHIVE_OK or ARCHIVE_WARN, because read_all makes no item for a header that returns
    // anything else.
    int status;
    // The error text is filled in for a header that came with a warning. A failure that ends the
    // read goes into result::error instead.
    std::string name, hardlink, symlink, data, error;
    std::int64_t size = 0;
    archive_entry* raw = nullptr;  // valid only inside the callback
};

struct result {
    std::vector<item> items;
    int last = ARCHIVE_OK;  // EOF, or the failure that ended the read
    int format = 0;
    std::string format_name, error;
};

// With `skip_data`, only header after header is asked for, so the data
// and its padding are skipped, not read.
result read_all(const std::string& bytes, std::size_t step = 1000000,
                void (*inspect)(const item&, archive_entry*) = nullptr, bool skip_data = false)
{
    result r;
    memtest::chunked c{bytes, step};
    archive* a = archive_read_new();
    archive_read_support_format_cpio(a);
    // EXPECT is needed here: the ASSERT macros return without a value, which does not compile in a
    // function that returns a result.
    EXPECT_EQ(archive_read_open(a, &c, nullptr, memtest::chunked_read, nullptr), ARCHIVE_OK);
    // The bound keeps a reader that never reports an end from hanging the test. If it runs out,
    // last is still ARCHIVE_OK, and the tests that expect EOF or FATAL then fail.
    for (int guard = 0; guard < 1000; ++guard) {
        archive_entry* e = nullptr;
        const int s = archive_read_next_header(a, &e);
        // A warning still comes with a usable entry, so it does not end the walk. Any other status
        // does, the normal EOF included.
        if (s != ARCHIVE_OK && s != ARCHIVE_WARN) {
            r.last = s;
            if (const char* m = archive_error_string(a))
                r.error = m;
            break;
        }
        item it{s, {}, {}, {}, {}, {}};
        it.name = archive_entry_pathname(e) ? archive_entry_pathname(e) : "";
        if (const char* h = archive_entry_hardlink(e)) it.hardlink = h;
        if (const char* l = archive_entry_symlink(e)) it.symlink = l;
        // Copied before the data is read, since reading may replace the message held by the
        // handle.
        if (s == ARCHIVE_WARN && archive_error_string(a)) it.error = archive_error_string(a);
        it.size = archive_entry_size(e);
        // The callback runs before the data is read and before the next header is asked for, while
        // the entry still describes this member.
        if (inspect)
            inspect(it, e);
        if (skip_data) {
            r.items.push_back(it);
            continue;
        }
        const int d = memtest::read_data(a, it.data);
        // The item is kept even when its data failed, so a truncated member still counts.
        // BinarySizesAreUnsigned needs this to look at the size of a member whose data ends early.
        r.items.push_back(it);
        if (d != ARCHIVE_EOF) {
            r.last = d;
            if (const char* m = archive_error_string(a))
                r.error = m;
            break;
        }
    }
    // The format is known once a header has been read, and it must be fetched before
    // archive_read_finish releases the handle.
    r.format = archive_format(a);
    if (archive_format_name(a)) r.format_name = archive_format_name(a);
    archive_read_finish(a);
    return r;
}

// ------------------------------------------------------------ tests

TEST(CpioReader, ReadsEveryVariantWithAnyReadSize)
{
    struct {
        variant v;
        int code;
        const char* name;
    } cases[] = {
        {variant::odc, ARCHIVE_FORMAT_CPIO_POSIX, "POSIX octet-oriented cpio"},
        {variant::newc, ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, "ASCII cpio (SVR4 with no CRC)"},
        {variant::crc, ARCHIVE_FORMAT_CPIO_SVR4_CRC, "ASCII cpio (SVR4 with CRC)"},
        {variant::bin_le, ARCHIVE_FORMAT_CPIO_BIN_LE, "cpio (little-endian binary)"},
        {variant::bin_be, ARCHIVE_FORMAT_CPIO_BIN_BE, "cpio (big-endian binary)"},
    };
    // The members give each variant something to trip on: a directory, data of even and odd
    // length, a link whose target is stored as data, and an empty file last.
    const std::vector<member> ms = {
        {"dir", "", 040755, 2},
        {"dir/a", "hello\n", 0100600, 3},
        {"odd", "abc", 0100644, 4},
        {"link", "dir/a", 0120777, 5},
        {"e", "", 0100644, 6},
    };
    for (const auto& c : cases) {
        // Step 1 makes each header and name arrive in pieces, while 100000 is larger than the
        // whole archive, so everything comes in one read.
        for (std::size_t step : {1u, 2u, 3u, 7u, 64u, 100000u}) {
            SCOPED_TRACE(std::string(c.name) + " step " + std::to_string(step));
            auto r = read_all(archive_of(c.v, ms), step);
            EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
            EXPECT_EQ(r.format, c.code);
            EXPECT_EQ(r.format_name, c.name);
            // Five members went in and five come out; the trailer is consumed and not returned as
            // an entry.
            ASSERT_EQ(r.items.size(), 5u);
            EXPECT_EQ(r.items[0].name, "dir");
            EXPECT_EQ(r.items[1].data, "hello\n");
            EXPECT_EQ(r.items[2].data, "abc");
            EXPECT_EQ(r.items[3].symlink, "dir/a");
            EXPECT_EQ(r.items[3].data, "");  // the target is not served as data
            EXPECT_EQ(r.items[4].data, "");
        }
    }
}

// Gives uid, gid, inode and device numbers distinct values, so that two fields read in swapped
// order show up. Device 8, 1 is packed as 0x801, which newc stores as two fields and the other two
// variants as one.
TEST(CpioReader, DecodesHeaderFields)
{
    member m{"dev", "", 020640, 0123, 1, 0, 4321, 765, 0x5a5a5a5a & 0x7fffffff, 0};
    m.rdev = (8u << 8) | 1u;
    for (variant v : {variant::odc, variant::newc, variant::bin_be}) {
        member mm = m;
        if (v == variant::bin_be)
            mm.mtime = 0x12345678;
        // The lambda captures nothing, because read_all takes a plain function pointer. The
        // expected numbers are therefore written out again here and must be changed together with
        // m.
        auto r = read_all(archive_of(v, {mm}), 1000000, [](const item&, archive_entry* e) {
            EXPECT_EQ(archive_entry_mode(e), 020640u);
            EXPECT_EQ(archive_entry_uid(e), 4321);
            EXPECT_EQ(archive_entry_gid(e), 765);
            EXPECT_EQ(archive_entry_ino64(e), 0123);
            EXPECT_EQ(archive_entry_rdevmajor(e), 8u);
            EXPECT_EQ(archive_entry_rdevminor(e), 1u);
        });
        ASSERT_EQ(r.items.size(), 1u);
    }
    // Hexadecimal fields accept either case.
    std::string upper = newc({"A", "xyz", 0100644, 0xABCDEF});
    auto r = read_all(upper + newc(trailer), 1000000, [](const item&, archive_entry* e) {
        EXPECT_EQ(archive_entry_ino64(e), 0xABCDEF);
    });
    ASSERT_EQ(r.items.size(), 1u);
}

TEST(CpioReader, SkipsGarbageBeforeAnOdcHeaderWithAWarning)
{
    // This variant has no padding, so exactly the ten digits lie between the end of a's data and
    // b's header, and the message must say 10.
    const std::string s = odc({"a", "1"}) + "0123456789" + odc({"b", "22"}) + odc(trailer);
    for (std::size_t step : {1u, 5u, 1000000u}) {
        auto r = read_all(s, step);
        EXPECT_EQ(r.last, ARCHIVE_EOF);
        ASSERT_EQ(r.items.size(), 2u);
        EXPECT_EQ(r.items[0].status, ARCHIVE_OK);
        EXPECT_EQ(r.items[1].status, ARCHIVE_WARN);
        EXPECT_EQ(r.items[1].error, "Skipped 10 bytes before finding valid header");
        EXPECT_EQ(r.items[1].name, "b");
        EXPECT_EQ(r.items[1].data, "22");
    }
}

// Every candidate position is looked at: garbage that ends in part of a
// magic, or holds magic digits at the sixth place, must not make the scan
// jump over the real header that follows.
TEST(CpioReader, ResynchronisationNeverStepsOverAHeader)
{
    const char* garbage[] = {
        "x", "0", "7", "07", "ab", "070", "0707", "07070", "070707", "0707070", "xx7", "x7x7",
        "1", "12", "070702x", "0000000", "7777777", "ab070", "abcd07", "zzzzzzzzzzzzzzz",
    };
    // The binary variants are left out: their magic is two bytes and not text, and these garbage
    // strings are made from the digits of the ASCII magics.
    for (variant v : {variant::odc, variant::newc}) {
        for (const char* g : garbage) {
            // Garbage that forms a magic with the header's first bytes makes a
            // header of its own; only the others are garbage.
            const std::string joined = g + build(v, {"b"});
            bool ambiguous = false;
            for (std::size_t k = 0; k < std::strlen(g); ++k) {
                // Looks at the six bytes from each position inside the garbage. "0707" before an
                // odc header gives "0707070707", which already reads as a magic at position 0 and
                // is passed over; before a newc header no such window matches, and the case is
                // tested.
                const std::string m = joined.substr(k, 6);
                ambiguous |= v == variant::odc ? m == "070707" : (m == "070701" || m == "070702");
            }
            if (ambiguous)
                continue;
            for (std::size_t step : {1u, 3u, 1000000u}) {
                SCOPED_TRACE(std::string("garbage '") + g + "' step " + std::to_string(step));
                // Each member is padded relative to its own first byte, so b stays well formed
                // even when the garbage puts it at an offset that is not a multiple of 4.
                const std::string s = build(v, {"a", "1"}) + g + build(v, {"b", "22", 0100644, 2}) +
                                      build(v, trailer);
                auto r = read_all(s, step);
                EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
                ASSERT_EQ(r.items.size(), 2u);
                EXPECT_EQ(r.items[1].name, "b");
                EXPECT_EQ(r.items[1].data, "22");
                // The exact count matters: a larger number would mean the scan had run into the
                // header, a smaller one that some garbage was taken as part of the member before
                // it.
                EXPECT_EQ(r.items[1].error,
                          "Skipped " + std::to_string(std::strlen(g)) + " bytes before finding valid header");
            }
        }
    }
}

TEST(CpioReader, NewcNamePaddingFollowsTheNameSize)
{
    // Header plus name is a multiple of 4: a 5-byte name needs 1 byte, a
    // 6-byte name none, and so on for every residue.
    for (std::size_t len = 1; len <= 9; ++len) {
        SCOPED_TRACE(len);
        const std::string name(len, 'n');
        auto r = read_all(newc({name, "data"}) + newc({"next", "x"}) + newc(trailer), 1);
        EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
        ASSERT_EQ(r.items.size(), 2u);
        EXPECT_EQ(r.items[0].name, name);
        EXPECT_EQ(r.items[0].data, "data");
        EXPECT_EQ(r.items[1].name, "next");
        EXPECT_EQ(r.items[1].status, ARCHIVE_OK);  // nothing was left over to skip
    }
    EXPECT_EQ(newc({"abcd"}).size(), 116u);  // 110 + 5 + 1 pad
    EXPECT_EQ(newc({"abcde"}).size(), 116u); // 110 + 6, no pad
}

// A group is the pair of device and inode, which is why "other" with inode 7 on device 2 stays
// apart. A link count of 3 is used up by a, b and c, so d finds no group and starts as a file of
// its own.
TEST(CpioReader, LinksLaterMembersOfAGroupToTheFirstName)
{
    const std::string s = odc({"a", "x", 0100644, 7, 3, 1}) + odc({"b", "x", 0100644, 7, 3, 1}) +
                          odc({"other", "", 0100644, 7, 2, 2}) +   // another device
                          odc({"c", "x", 0100644, 7, 3, 1}) +
                          odc({"d", "x", 0100644, 7, 3, 1}) +      // the group was dropped after c
                          odc(trailer);
    auto r = read_all(s);
    ASSERT_EQ(r.items.size(), 5u);
    EXPECT_EQ(r.items[0].hardlink, "");
    EXPECT_EQ(r.items[1].hardlink, "a");
    EXPECT_EQ(r.items[2].hardlink, "");
    EXPECT_EQ(r.items[3].hardlink, "a");
    EXPECT_EQ(r.items[4].hardlink, "");
}

TEST(CpioReader, BinaryPadsNameAndDataToEvenLengths)
{
    for (bool big : {false, true}) {
        // Both parities occur for name and data: "ab" with its NUL and "abc" are 3 bytes each and
        // get a pad byte, "c" with its NUL and "de" are 2 bytes and get none. A pad missed or
        // taken too many would shift the second header.
        const std::string s = bin({"ab", "abc"}, big) + bin({"c", "de"}, big) + bin(trailer, big);
        auto r = read_all(s, 2);
        EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
        ASSERT_EQ(r.items.size(), 2u);
        EXPECT_EQ(r.items[0].data, "abc");
        EXPECT_EQ(r.items[1].name, "c");
        EXPECT_EQ(r.items[1].data, "de");
    }
}

TEST(CpioReader, BinarySizesAreUnsigned)
{
    // 0xFFFFFFFF would be -1 as a signed number.
    for (bool big : {false, true}) {
        // The header claims 4294967295 bytes while 18 follow. The size must be reported as
        // claimed, and reading the data must then end in a fatal error.
        const std::string s = bin({"huge", "only a little data"}, big, 0xFFFFFFFFu, true);
        auto r = read_all(s);
        ASSERT_EQ(r.items.size(), 1u);
        EXPECT_EQ(r.items[0].size, 0xFFFFFFFFLL);
        EXPECT_EQ(r.last, ARCHIVE_FATAL);
    }
}

TEST(CpioReader, TheTrailerIsRecognisedByItsName)
{
    // A directory named TRAILER!!! ends the archive.
    auto r = read_all(odc({"a", "1"}) + odc({"TRAILER!!!", "", 040755, 9}) + odc({"after", "2"}));
    EXPECT_EQ(r.last, ARCHIVE_EOF);
    EXPECT_EQ(r.items.size(), 1u);
    // A symbolic link pointing at TRAILER!!! does not.
    r = read_all(odc({"l", "TRAILER!!!", 0120777, 9}) + odc({"after", "2"}) + odc(trailer));
    EXPECT_EQ(r.last, ARCHIVE_EOF);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].symlink, "TRAILER!!!");
}

TEST(CpioReader, ShortInputIsNotCpio)
{
    // The last string is the bytes 0xC7 0x71, the little-endian form of the binary magic 070707
    // with no header behind it. A magic alone is not enough to claim the input.
    for (const char* s : {"", "0", "07070", "\xc7q"}) {
        auto r = read_all(s);
        EXPECT_EQ(r.last, ARCHIVE_FATAL);
        EXPECT_EQ(r.error, "Unrecognized archive format");
        EXPECT_TRUE(r.items.empty());
    }
}

TEST(CpioReader, EveryTruncationIsFatal)
{
    for (variant v : {variant::odc, variant::newc, variant::bin_le, variant::bin_be}) {
        const std::string full = archive_of(v, {{"dir/file", "hello world"}, {"l", "target", 0120777, 2}});
        // Without this check the loop below could pass for the wrong reason, with an archive that
        // fails even when whole.
        ASSERT_EQ(read_all(full).last, ARCHIVE_EOF);
        // The full length is left out, so each cut removes at least one byte. The last cuts for
        // newc and binary take away nothing but padding behind the trailer's name, and those must
        // be fatal too.
        for (std::size_t cut = 0; cut < full.size(); ++cut) {
            SCOPED_TRACE(cut);
            auto r = read_all(full.substr(0, cut), 3);
            EXPECT_EQ(r.last, ARCHIVE_FATAL);
            EXPECT_FALSE(r.error.empty());
        }
    }
}

TEST(CpioReader, RefusesOversizedNamesAndLinkTargets)
{
    // A name size of 4 GiB must not turn into a read-ahead of that size.
    auto r = read_all(newc({"a"}, "070701", 0xFFFFFFFFLL) + std::string(200, '\0'));
    EXPECT_EQ(r.last, ARCHIVE_FATAL);
    EXPECT_NE(r.error.find("name too long"), std::string::npos);

    member link{"l", "", 0120777};
    std::string h = newc(link);
    // Offset 54 is the file size field: six magic characters and six eight-digit fields come
    // before it. The replacement has eight digits as well, so nothing after it moves.
    h.replace(54, 8, "f0000000");  // file size of the link
    r = read_all(h + std::string(200, 'x'));
    EXPECT_EQ(r.last, ARCHIVE_FATAL);
    EXPECT_NE(r.error.find("symlink contents too long"), std::string::npos);
}

// A crc member whose data does not add up to its check still gives its
// data, then a warning naming it; the next member reads as usual.
TEST(CpioReader, CrcChecksumsAreVerified)
{
    // The text adds up to 0x466 and each 0xFF byte adds 255, giving 766126 or 0xbb0ae. Bytes added
    // as signed characters would each count as -1, so the long tail exposes that mistake.
    const std::string data = "hello world\n" + std::string(3000, '\xff');
    struct {
        const char* what;
        long long check;  // -1: the right sum
        int data_status;
    } cases[] = {
        {"right", -1, ARCHIVE_EOF},
        {"off by one", 0x466 + 3000 * 255 + 1, ARCHIVE_WARN},
        {"zero", 0, ARCHIVE_WARN},
    };
    for (const auto& c : cases) {
        for (std::size_t step : {1u, 7u, 100000u}) {
            SCOPED_TRACE(std::string(c.what) + " step " + std::to_string(step));
            // The link has a non-empty target but a check of 0, and must be accepted without a
            // warning.
            const std::string bytes = newc({"f", data}, "070702", -1, c.check) + newc({"g", "second"}, "070702") +
                                      newc({"l", "target", 0120777}, "070702", -1, 0) + newc(trailer, "070702");
            memtest::chunked in{bytes, step};
            // The calls are made by hand because read_all stops at the first data status other
            // than EOF, and this test has to go on after the warning.
            archive* a = archive_read_new();
            archive_read_support_format_cpio(a);
            ASSERT_EQ(archive_read_open(a, &in, nullptr, memtest::chunked_read, nullptr), ARCHIVE_OK);
            archive_entry* e;
            ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
            std::string got;
            EXPECT_EQ(memtest::read_data(a, got), c.data_status);
            EXPECT_EQ(got, data);
            if (c.data_status == ARCHIVE_WARN) {
                char want[100];
                std::snprintf(want, sizeof want, "f: checksum error (0x%x, should be 0x%llx)", 0x466 + 3000 * 255,
                              c.check);
                EXPECT_STREQ(archive_error_string(a), want);
            }
            // The warning belongs to the data of f alone; the next header must come back as
            // ARCHIVE_OK.
            ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
            got.clear();
            EXPECT_EQ(memtest::read_data(a, got), ARCHIVE_EOF);
            EXPECT_EQ(got, "second");
            ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);  // links carry no sum
            EXPECT_STREQ(archive_entry_symlink(e), "target");
            EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_EOF);
            archive_read_finish(a);
        }
    }
}

// Here the cpio reader has to win against all other registered formats and filters. The handle
// reads straight from s, so s must live until archive_read_finish.
TEST(CpioReader, RegisteredAmongAllFormats)
{
    std::string s = odc({"a", "1"}) + odc(trailer);
    archive* a = archive_read_new();
    archive_read_support_format_all(a);
    archive_read_support_compression_all(a);
    ASSERT_EQ(archive_read_open_memory(a, s.data(), s.size()), ARCHIVE_OK);
    archive_entry* e;
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
    EXPECT_STREQ(archive_entry_pathname(e), "a");
    EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_EOF);
    archive_read_finish(a);
}

} // namespace

// Skipping an entry passes its data and padding at once; what comes out,
// and the message where the input ends early, is what reading the data
// through gives.
TEST(CpioReader, SkippingEndsLikeReadingThrough)
{
    for (variant v : {variant::odc, variant::newc, variant::bin_le, variant::bin_be}) {
        // Lengths 5, 3001 and 1 are odd, so newc and binary both have data padding to skip. The
        // long member spans many 5-byte reads.
        const std::string full = archive_of(v, {{"a", std::string(5, 'x')}, {"b", std::string(3001, 'y')},
                                                {"l", "target", 0120777, 2}, {"c", "z"}});
        // The full length is included, so the undamaged archive is compared as well as each
        // shorter one.
        for (std::size_t cut = 0; cut <= full.size(); ++cut) {
            SCOPED_TRACE(std::to_string(static_cast<int>(v)) + " cut " + std::to_string(cut));
            const std::string bytes = full.substr(0, cut);
            const result read = read_all(bytes, 5);
            const result skipped = read_all(bytes, 5, nullptr, true);
            EXPECT_EQ(skipped.last, read.last);
            // The two walks notice a short input in different places, one while delivering data
            // and the other while moving to the next header. The caller must not be able to tell
            // them apart by status or message.
            EXPECT_EQ(skipped.error, read.error);
            ASSERT_EQ(skipped.items.size(), read.items.size());
            // Names are compared and data is not, since the skipping walk leaves the data empty on
            // purpose.
            for (std::size_t i = 0; i < read.items.size(); ++i)
                EXPECT_EQ(skipped.items[i].name, read.items[i].name);
        }
    }
}
