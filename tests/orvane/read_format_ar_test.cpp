// Tests for the ar reader: both variants, long names, special members, malformed input, peer archives.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "archive_private.h"
#include "memory_reader.h"

namespace {

// ------------------------------------------------------------ building archives

std::string field(const std::string& s, std::size_t width)
{
    // Text longer than the field is cut and shorter text is padded with blanks: field("100", 6)
    // gives "100" and three blanks.
    std::string f = s.substr(0, width);
    f.resize(width, ' ');
    return f;
}

// One member: header, data, and the newline after odd data.
std::string member(const std::string& name, const std::string& data, const std::string& mode = "100644",
                   std::string size = "")
{
    // An explicit size lets a test write a header that disagrees with the data, as the thin and
    // truncated cases do.
    if (size.empty())
        size = std::to_string(data.size());
    // The widths 16 + 12 + 6 + 6 + 8 + 10 and the two-byte signature make the 60-byte header.
    std::string s = field(name, 16) + field("1234567890", 12) + field("1000", 6) + field("100", 6) +
                    field(mode, 8) + field(size, 10) + "`\n" + data;
    // Padding follows the real length of the data, not the size written in the header.
    if (data.size() % 2)
        s += '\n';
    return s;
}

const std::string magic = "!<arch>\n";

// ------------------------------------------------------------ reading

struct item {
    // What archive_read_next_header returned for this entry: ARCHIVE_OK, ARCHIVE_WARN or
    // ARCHIVE_FAILED. Any other status ends the loop in read_all and goes to result::last.
    int status;
    // `data` stays empty when skipping and for ARCHIVE_FAILED entries, and `error` stays empty for
    // ARCHIVE_OK ones.
    std::string name, data, error;
    std::int64_t size;
    unsigned mode;
    std::int64_t mtime;
    int uid, gid;
};

struct result {
    std::vector<item> items;
    // The status that ended reading, whether it came from a header or from a member's data.
    int last = ARCHIVE_OK;
    int format = 0;
    std::string format_name, error;
};

// Reads every entry; `skip` leaves the data to the skip operation.
result read_all(const std::string& bytes, std::size_t step = 1000000, bool skip = false)
{
    result r;
    memtest::chunked c{bytes, step};
    archive* a = archive_read_new();
    archive_read_support_format_all(a);
    EXPECT_EQ(archive_read_open(a, &c, nullptr, memtest::chunked_read, nullptr), ARCHIVE_OK);
    // The guard stops a reader that never reaches an end. `last` then stays ARCHIVE_OK, which
    // fails the tests that expect ARCHIVE_EOF or ARCHIVE_FATAL.
    for (int guard = 0; guard < 100; ++guard) {
        archive_entry* e = nullptr;
        const int s = archive_read_next_header(a, &e);
        if (s != ARCHIVE_OK && s != ARCHIVE_WARN && s != ARCHIVE_FAILED) {
            r.last = s;
            if (const char* m = archive_error_string(a)) r.error = m;
            break;
        }
        // The fields are copied before reading goes on, and a null path becomes an empty name.
        item it{s, archive_entry_pathname(e) ? archive_entry_pathname(e) : "", {}, {},
                archive_entry_size(e), static_cast<unsigned>(archive_entry_mode(e)),
                static_cast<std::int64_t>(archive_entry_mtime(e)),
                static_cast<int>(archive_entry_uid(e)), static_cast<int>(archive_entry_gid(e))};
        if (s != ARCHIVE_OK && archive_error_string(a)) it.error = archive_error_string(a);
        // Starting from ARCHIVE_EOF makes an entry whose data is not read count as finished, so
        // the loop goes on and the next header call has to pass over the data itself.
        int d = ARCHIVE_EOF;
        if (!skip && s != ARCHIVE_FAILED)
            d = memtest::read_data(a, it.data);
        // Stored before the data status is checked, so a member whose data breaks off is still
        // listed.
        r.items.push_back(it);
        if (d != ARCHIVE_EOF) {
            r.last = d;
            if (const char* m = archive_error_string(a)) r.error = m;
            break;
        }
    }
    // Asked for only after the members are read, because the global header alone does not tell the
    // GNU and BSD variants apart.
    r.format = archive_format(a);
    if (archive_format_name(a)) r.format_name = archive_format_name(a);
    archive_read_finish(a);
    return r;
}

// ------------------------------------------------------------ tests

TEST(ArReader, ReadsBothVariantsWithAnyReadSize)
{
    // The first name takes 23 characters plus "/\n", 25 bytes, so the second starts at offset 25.
    // That is why the GNU members are called "/0" and "/25".
    const std::string strtab = "averyveryverylongname.o/\nanother_long_member.o/\n";
    const std::string gnu = magic + member("/", std::string(4, '\0'), "0") + member("//", strtab) +
                            member("hello.o/", "abcdefg") + member("/0", "long") + member("/25", "x") +
                            member("e.o/", "");
    // In the BSD variant the number after "#1/" is the length of a name stored at the front of the
    // data. "#1/23" holds 27 bytes: 23 of name, then "long".
    const std::string bsd = magic + member("__.SYMDEF", "symbols!") + member("hello.o", "abcdefg") +
                            member("#1/23", "averyveryverylongname.olong") + member("#1/5", "a b.ox") +
                            member("e.o", "");
    struct {
        std::string bytes;
        int code;
        const char* format_name;
        std::vector<std::pair<std::string, std::string>> want;
    } cases[] = {
        {gnu, ARCHIVE_FORMAT_AR_GNU, "ar (GNU/SVR4)",
         {{"hello.o", "abcdefg"},
          {"averyveryverylongname.o", "long"}, {"another_long_member.o", "x"}, {"e.o", ""}}},
        {bsd, ARCHIVE_FORMAT_AR_BSD, "ar (BSD)",
         {{"hello.o", "abcdefg"}, {"averyveryverylongname.o", "long"},
          {"a b.o", "x"}, {"e.o", ""}}},
    };
    for (const auto& c : cases) {
        // Steps below 60 split the member headers across reads, 61 runs one byte past a header's
        // length, and 100000 delivers the whole archive at once.
        for (std::size_t step : {1u, 2u, 7u, 61u, 100000u}) {
            for (bool skip : {false, true}) {
                SCOPED_TRACE(std::string(c.format_name) + " step " + std::to_string(step) +
                             (skip ? " skipping" : ""));
                auto r = read_all(c.bytes, step, skip);
                EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
                EXPECT_EQ(r.format, c.code);
                EXPECT_EQ(r.format_name, c.format_name);
                ASSERT_EQ(r.items.size(), c.want.size());
                for (std::size_t i = 0; i < c.want.size(); ++i) {
                    EXPECT_EQ(r.items[i].status, ARCHIVE_OK) << r.items[i].error;
                    EXPECT_EQ(r.items[i].name, c.want[i].first);
                    // The size must leave out an embedded BSD name: the "#1/23" member stores 27
                    // bytes but reports 4.
                    EXPECT_EQ(r.items[i].size, static_cast<std::int64_t>(c.want[i].second.size()));
                    if (!skip) {
                        EXPECT_EQ(r.items[i].data, c.want[i].second);
                    }
                }
            }
        }
    }
}

TEST(ArReader, DecodesTheCommonFields)
{
    auto r = read_all(magic + member("f.o/", "x", "100640"));
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].mtime, 1234567890);
    EXPECT_EQ(r.items[0].uid, 1000);
    EXPECT_EQ(r.items[0].gid, 100);
    // The mode field is octal, while the time and the ids are decimal.
    EXPECT_EQ(r.items[0].mode, 0100640u);
    // Bare permissions, as deterministic writers store them, make a file.
    r = read_all(magic + member("f.o/", "x", "644"));
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].mode, 0100644u);
    // Leading blanks are skipped, and a field without digits is 0.
    std::string h = magic + field("g.o/", 16) + field("  42", 12) + field("\t7", 6) + field("", 6) +
                    field("755", 8) + field(" 2", 10) + "`\nab";
    // The header is put together by hand because member() writes a fixed time and fixed ids. Its
    // size field, " 2", also starts with a blank, so the data check below depends on that being
    // skipped.
    r = read_all(h);
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].mtime, 42);
    EXPECT_EQ(r.items[0].uid, 7);
    EXPECT_EQ(r.items[0].gid, 0);
    EXPECT_EQ(r.items[0].data, "ab");
}

TEST(ArReader, OnlyTheGlobalHeaderIsAnEmptyArchive)
{
    auto r = read_all(magic);
    EXPECT_EQ(r.last, ARCHIVE_EOF);
    EXPECT_TRUE(r.items.empty());
    // With no member to show the variant, the format stays the general one.
    EXPECT_EQ(r.format, ARCHIVE_FORMAT_AR);
    EXPECT_EQ(r.format_name, "ar");
}

TEST(ArReader, ZeroPaddingAfterTheLastMemberEndsTheArchive)
{
    // 59 zeros are one short of a header and 60 fill one exactly, so the padding has to be
    // recognised whether or not a whole header can be read.
    for (std::size_t pad : {1u, 59u, 60u, 10240u - 76u}) {
        SCOPED_TRACE(pad);
        auto r = read_all(magic + member("a.o/", "1") + std::string(pad, '\0'), 13);
        EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
        ASSERT_EQ(r.items.size(), 1u);
        EXPECT_EQ(r.items[0].data, "1");
    }
}

TEST(ArReader, OddMembersArePaddedWithOneByte)
{
    // The seven data bytes are followed by a newline that belongs to neither member. If it were
    // not passed over, the next header would be read one byte early and its signature would not
    // match.
    auto r = read_all(magic + member("seven.o/", "1234567") + member("next.o/", "ab"), 1);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].data, "1234567");
    EXPECT_EQ(r.items[1].name, "next.o");
    EXPECT_EQ(r.items[1].data, "ab");
}

// The symbol and name tables of every writer belong to the archive: they are
// neither listed nor extracted (an extracted "/" or "//" would be the target
// directory itself), and a mode's type bits never make a device or link.
TEST(ArReader, TablesAreNotMembersAndMembersAreFiles)
{
    // The length is needed because the literal starts with a zero byte.
    const std::string sym32 = std::string("\0\0\0\1\0\0\0\x50", 8) + "main";
    const std::string sym64 = std::string(16, '\0');
    // "__.SYMDEF SORTED" fills all 16 bytes of the name field and has a blank inside it. The
    // 20-byte "#1/20" name is "__.SYMDEF_64" and eight zero bytes, which must not keep it from
    // being recognised as a table. In the mode cases only the file type is replaced: "20644"
    // becomes 0100644, while "104755" keeps its set-user-ID bit as 0104755.
    struct {
        const char* what;
        std::string bytes;
        std::vector<std::pair<std::string, unsigned>> want;
    } cases[] = {
        {"GNU", magic + member("/", sym32, "0") + member("//", "a_member_with_a_long_name.o/\n", "0") +
                    member("/0", "long") + member("short.o/", "s"),
         {{"a_member_with_a_long_name.o", 0100644}, {"short.o", 0100644}}},
        {"64-bit index", magic + member("/SYM64/", sym64, "0") + member("x.o/", "x"), {{"x.o", 0100644}}},
        {"BSD", magic + member("__.SYMDEF SORTED", "syms") + member("__.SYMDEF", "syms") +
                    member("#1/20", std::string("__.SYMDEF_64\0\0\0\0\0\0\0\0", 20) + "syms") + member("b.o", "b"),
         {{"b.o", 0100644}}},
        {"type bits", magic + member("cdev/", "c", "20644") + member("blk/", "b", "60600") +
                          member("lnk/", "l", "120777") + member("dir/", "d", "40755") + member("fifo/", "f", "10644") +
                          member("suid/", "s", "104755"),
         {{"cdev", 0100644}, {"blk", 0100600}, {"lnk", 0100777}, {"dir", 0100755}, {"fifo", 0100644},
          {"suid", 0104755}}},
    };
    for (const auto& c : cases) {
        // Skipping must hide the tables as well, so both ways of reading have to give the same
        // list.
        for (bool skip : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (skip ? " skipping" : ""));
            auto r = read_all(c.bytes, 3, skip);
            EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
            std::vector<std::pair<std::string, unsigned>> got;
            for (const auto& it : r.items) {
                EXPECT_EQ(it.status, ARCHIVE_OK) << it.error;
                got.emplace_back(it.name, it.mode);
            }
            EXPECT_EQ(got, c.want);
        }
    }
}

// A thin archive names its members; their data lives in other files.
// Members are listed with a message and never extracted as data.
TEST(ArReader, ThinArchiveMembersSayTheirDataIsElsewhere)
{
    // The first table entry is 31 characters plus "/\n", so "b.o" starts at offset 33. The slash
    // in "dir/" shows that a name ends at a slash followed by a newline and not at the first
    // slash. The sizes 1234 and 7 have no data behind them, so the next header comes right after,
    // whereas the two tables do store their data in the archive.
    const std::string thin = "!<thin>\n" + member("/", std::string("\0\0\0\0", 4), "0") +
                             member("//", "dir/a_member_with_a_long_name.o/\nb.o/\n", "0") +
                             member("/0", "", "100644", "1234") + member("/33", "", "100644", "7");
    auto r = read_all(thin, 5);
    EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
    EXPECT_EQ(r.format, ARCHIVE_FORMAT_AR_GNU);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].name, "dir/a_member_with_a_long_name.o");
    EXPECT_EQ(r.items[1].name, "b.o");
    for (const auto& it : r.items) {
        // ARCHIVE_FAILED concerns this one member only: reading goes on to the next one and
        // reaches a normal end.
        EXPECT_EQ(it.status, ARCHIVE_FAILED);
        EXPECT_EQ(it.data, "");
    }
    EXPECT_EQ(r.items[0].size, 1234);
    EXPECT_EQ(r.items[0].error,
              "Data of member dir/a_member_with_a_long_name.o is not in the archive: it is a thin archive");
}

TEST(ArReader, ReportsBrokenLongNamesAndTables)
{
    // The table "ab.o/\n" is six bytes long, so its offsets are 0 to 5 and "/6" is the first one
    // outside. A name that cannot be looked up is reported as it stands in the header. The other
    // cases break the table itself: no bytes, a slash that no newline follows, a last byte that
    // ends no name, or a second table.
    struct {
        const char* what;
        std::string bytes;
        std::string name, error;
    } cases[] = {
        {"no table", magic + member("/5", "x"), "/5", "Can't find long filename for entry"},
        {"offset past the table", magic + member("//", "ab.o/\n") + member("/6", "x"), "/6",
         "Can't find long filename for entry"},
        {"offset far past the table", magic + member("//", "ab.o/\n") + member("/999999999999999", "x"),
         "/999999999999999", "Can't find long filename for entry"},
        // A table is never an entry: its fault is told with the next member.
        {"empty table", magic + member("//", "") + member("x.o/", "1"), "x.o", "Invalid string table"},
        {"slash without newline", magic + member("//", "ab.o/x\n") + member("x.o/", "1"), "x.o",
         "Invalid string table"},
        {"bad last byte", magic + member("//", "ab.o/\nc") + member("x.o/", "1"), "x.o", "Invalid string table"},
        {"second table", magic + member("//", "ab.o/\n") + member("//", "cd.o/\n") + member("x.o/", "1"), "x.o",
         "More than one string tables exist"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = read_all(c.bytes, 3);
        EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
        ASSERT_FALSE(r.items.empty());
        // A warning does not end reading: the member is still returned, and the archive runs to
        // ARCHIVE_EOF.
        EXPECT_EQ(r.items.back().status, ARCHIVE_WARN);
        EXPECT_EQ(r.items.back().name, c.name);
        EXPECT_EQ(r.items.back().error, c.error);
    }
}

TEST(ArReader, MalformedMembersAreFatal)
{
    // Offset 58 is where the two signature bytes sit in the member header. The BSD cases claim
    // names of 9 and 9999999999999 bytes in a three-byte member. The truncated ones announce 100
    // and 1000 bytes but hold 3 and 6. The last one announces 9999999999 bytes of table, and has
    // to fail on that size before it is found to be short.
    struct {
        const char* what;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"bad signature", magic + member("a.o/", "1").replace(58, 2, "xx"), "Incorrect file header signature"},
        {"BSD name longer than the member", magic + member("#1/9", "abc"), "Bad input file size"},
        {"BSD name length overflows", magic + member("#1/9999999999999", "abc"), "Bad input file size"},
        {"data cut short", magic + member("a.o/", "abc", "100644", "100"), "Truncated ar archive"},
        {"table cut short", magic + member("//", "ab.o/\n", "0", "1000").substr(0, 80), "Truncated ar archive"},
        {"huge table", magic + member("//", "ab.o/\n", "0", "9999999999"), "Can't allocate filename table buffer"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = read_all(c.bytes, 5);
        // Cut data is noticed while the member is read and the other faults at a header call;
        // read_all puts both in `last`.
        EXPECT_EQ(r.last, ARCHIVE_FATAL);
        EXPECT_EQ(r.error, c.error);
    }
}

TEST(ArReader, EveryTruncationIsReported)
{
    const std::string full = magic + member("//", "averyveryverylongname.o/\n") + member("/0", "abc") +
                             member("#1/4", "namedata");
    const auto clean = read_all(full);
    ASSERT_EQ(clean.last, ARCHIVE_EOF);
    ASSERT_EQ(clean.items.size(), 2u);  // the string table is not an entry
    // Cutting at a member boundary is a shorter archive; anywhere else fails.
    std::vector<std::size_t> boundaries = {0, magic.size()};  // no input at all is an empty archive
    for (std::size_t pos = magic.size(), i = 0; i < 3; ++i) {
        // Each member is a 60-byte header plus its padded data: 25 bytes of table become 26, "abc"
        // becomes 4, and "namedata" is 8 already.
        const std::size_t len = (i == 0 ? 60 + 26 : i == 1 ? 60 + 4 : 60 + 8);
        pos += len;
        boundaries.push_back(pos);
    }
    for (std::size_t cut = 0; cut < full.size(); ++cut) {
        SCOPED_TRACE(cut);
        auto r = read_all(full.substr(0, cut), 4);
        // The padding newline counts as part of its member, so a cut at 93 or 157, where only that
        // byte is lost, must fail as well.
        const bool at_boundary = std::find(boundaries.begin(), boundaries.end(), cut) != boundaries.end();
        if (at_boundary)
            EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
        else
            EXPECT_EQ(r.last, ARCHIVE_FATAL);
    }
}

TEST(ArReader, DoesNotBidOnOtherInput)
{
    // The global header has to match in full: seven of its eight bytes, a wrong last byte or
    // capital letters are not enough.
    for (const char* s : {"", "!<arch>", "!<arch>x", "!<ARCH>\n"}) {
        SCOPED_TRACE(s);
        auto r = read_all(s);
        EXPECT_TRUE(r.items.empty());
        // Empty input is left out because it is read as an empty archive and ends with
        // ARCHIVE_EOF.
        if (*s != '\0') {
            EXPECT_EQ(r.last, ARCHIVE_FATAL);
            EXPECT_EQ(r.error, "Unrecognized archive format");
        }
    }
}

// ------------------------------------------------------------ peer archives

std::string slurp(const std::string& path)
{
    // A file that cannot be opened gives an empty string, which then fails the comparison of the
    // members.
    std::ifstream f(path, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

TEST(ArReader, ReadsArchivesOfThePeerTool)
{
    if (std::system("command -v ar >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "peer ar not installed";
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array.
    char tmpl[] = "/tmp/orvane-ar-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    // The two long names do not fit the 16-byte name field and so need the string table. "odd"
    // needs a padding byte, and the empty file gives a header with no data.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"short.o", "short member\n"},
        {"a_rather_long_member_name.o", "odd"},
        {"another_quite_long_name.txt", std::string(3000, 'z')},
        {"empty", ""},
    };
    std::string names;
    for (const auto& [n, d] : files) {
        // The temporary stream is closed at the end of the statement, so the file is complete
        // before ar runs.
        std::ofstream(dir + "/" + n, std::ios::binary) << d;
        names += " " + n;
    }
    ASSERT_EQ(std::system(("cd " + dir + " && ar rc lib.a" + names + " 2>/dev/null").c_str()), 0);
    // The archive is fully in memory by now, so the directory can be removed before the checks.
    // Reads of 97 bytes split the 3000-byte member many times.
    const auto r = read_all(slurp(dir + "/lib.a"), 97);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
    EXPECT_EQ(r.format, ARCHIVE_FORMAT_AR_GNU);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& it : r.items) {
        EXPECT_EQ(it.status, ARCHIVE_OK) << it.error;
        if (it.name != "//" && it.name != "/")
            got.emplace_back(it.name, it.data);
    }
    // The order counts too: ar adds new members in the order they are named on its command line.
    EXPECT_EQ(got, files);
}

} // namespace
