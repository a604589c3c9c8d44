// Tests for the ar writer: both variants, long names, refused members, round trips, the peer tool.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "archive_owning.h"
#include "archive_private.h"

namespace {

using orvane::entry_ptr;

// Tests fill this by position, so the order of the fields matters: {"f", "", AE_IFREG | 0644, 0,
// 1000000} sets the uid. A field added in the middle would shift the values in the case tables
// below. A mode of 0 is used for the pseudo members such as "/" and "//".
struct member {
    std::string path;
    std::string data{};
    mode_t mode = AE_IFREG | 0644;
    std::int64_t mtime = 1234567890;
    std::int64_t uid = 1000, gid = 100;
    // Set on the entry only when not empty, so an ordinary member reaches the writer with no link
    // at all rather than with an empty one.
    std::string hardlink{};
};

// header_status and errors hold one element per member passed in, refused ones included, so an
// index into the member list also works here. bytes is the whole archive as the sink received it.
struct outcome {
    std::string bytes;
    std::vector<int> header_status;
    std::vector<std::string> errors;
    int close_status = ARCHIVE_OK;
};

// cd is the std::string given to archive_write_open. Returning n tells the writer that the whole
// block was taken; a smaller count would mean a partial write.
ssize_t collect(archive*, void* cd, const void* buff, std::size_t n)
{
    static_cast<std::string*>(cd)->append(static_cast<const char*>(buff), n);
    return static_cast<ssize_t>(n);
}

// Writes the members; `chunk` cuts each member's data into pieces.
outcome write_ar(int (*set_format)(archive*), const std::vector<member>& ms, std::size_t chunk = 0)
{
    outcome o;
    archive* a = archive_write_new();
    EXPECT_EQ(set_format(a), ARCHIVE_OK);
    // Unblocked output, so the expected strings hold just what the format wrote and no block
    // padding.
    archive_write_set_bytes_per_block(a, 0);
    // The writer keeps the address of o.bytes until it is finished, so o must stay in place until
    // then.
    EXPECT_EQ(archive_write_open(a, &o.bytes, nullptr, collect, nullptr), ARCHIVE_OK);
    for (const auto& m : ms) {
        entry_ptr e(archive_entry_new());
        archive_entry_copy_pathname(e.get(), m.path.c_str());
        archive_entry_set_mode(e.get(), m.mode);
        archive_entry_set_mtime(e.get(), static_cast<time_t>(m.mtime), 0);
        archive_entry_set_uid(e.get(), static_cast<uid_t>(m.uid));
        archive_entry_set_gid(e.get(), static_cast<gid_t>(m.gid));
        archive_entry_set_size(e.get(), static_cast<std::int64_t>(m.data.size()));
        if (!m.hardlink.empty())
            archive_entry_copy_hardlink(e.get(), m.hardlink.c_str());
        const int s = archive_write_header(a, e.get());
        o.header_status.push_back(s);
        // The error string may be null, and a std::string can't be built from null, hence the
        // second test.
        o.errors.push_back(s != ARCHIVE_OK && archive_error_string(a) ? archive_error_string(a) : "");
        // A refused member gets no data; the loop goes on with the next one, so a test can see
        // what a refusal leaves behind.
        if (s != ARCHIVE_OK)
            continue;
        // With chunk 0 the step is one more than the size, which gives a single piece for any data
        // and is never zero. With chunk 5, 47 bytes go out as nine pieces of 5 and one of 2, since
        // substr stops at the end.
        const std::size_t step = chunk == 0 ? m.data.size() + 1 : chunk;
        for (std::size_t at = 0; at < m.data.size(); at += step) {
            const std::string piece = m.data.substr(at, step);
            EXPECT_EQ(archive_write_data(a, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
        }
    }
    // The status has to be taken before archive_write_finish, after which the handle is gone.
    o.close_status = archive_write_close(a);
    archive_write_finish(a);
    return o;
}

// Cuts out the 60-byte member header at an offset. Where the archive is too short it gives an
// empty string, so a comparison fails instead of substr throwing on an offset past the end.
std::string header_at(const std::string& bytes, std::size_t at)
{
    return bytes.size() >= at + 60 ? bytes.substr(at, 60) : std::string();
}

// ------------------------------------------------------------ layout

TEST(ArWriter, LaysOutHeadersAsTheReaderExpects)
{
    // Only the last part of the path is stored, ended by a slash. The mode is octal and the other
    // numbers are decimal. "abc" is odd and gets a newline that its size field of 3 does not
    // count; "1234" is even and gets none.
    auto o = write_ar(archive_write_set_format_ar_svr4, {{"dir/sub/hello.o", "abc"}, {"four", "1234"}});
    ASSERT_EQ(o.close_status, ARCHIVE_OK);
    const std::string want = std::string("!<arch>\n") +
        "hello.o/        1234567890  1000  100   100644  3         `\nabc\n" +
        "four/           1234567890  1000  100   100644  4         `\n1234";
    EXPECT_EQ(o.bytes, want);
}

TEST(ArWriter, AnEmptyArchiveIsTheGlobalHeader)
{
    // With no member to trigger it, the global header still has to come out by the time the
    // archive is closed.
    for (auto set : {archive_write_set_format_ar_svr4, archive_write_set_format_ar_bsd}) {
        auto o = write_ar(set, {});
        EXPECT_EQ(o.bytes, "!<arch>\n");
    }
}

TEST(ArWriter, TheLastBlockIsNotPadded)
{
    // As if writing to a pipe, which would pad the last block with zeros.
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_ar_svr4(a);
    // The block size is left alone here, unlike in write_ar, because unblocked output would have
    // no last block to pad.
    archive_write_set_bytes_in_last_block(a, 0);
    archive_write_open(a, &out, nullptr, collect, nullptr);
    entry_ptr e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), "f");
    archive_entry_set_mode(e.get(), AE_IFREG | 0644);
    archive_entry_set_size(e.get(), 1);
    ASSERT_EQ(archive_write_header(a, e.get()), ARCHIVE_OK);
    archive_write_data(a, "x", 1);
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_finish(a);
    // The global header takes 8 bytes, the member header 60, and the one data byte with its
    // newline 2.
    EXPECT_EQ(out.size(), 8u + 60 + 2);
}

TEST(ArWriter, GnuLongNamesReferToTheStringTable)
{
    // The first record is 22 characters plus "/\n", so the second starts at offset 24. A plain
    // substring search would find the wanted name at offset 1, inside the first record.
    const std::string table = "xaverylongmembername.o/\naverylongmembername.o/\n";
    // The small chunks hand the table over in pieces, so the lookup has to work on the table as a
    // whole and not on a single write.
    for (std::size_t chunk : {0u, 1u, 5u}) {
        SCOPED_TRACE(chunk);
        auto o = write_ar(archive_write_set_format_ar_svr4,
                          {{"/", std::string(4, '\0'), 0}, {"//", table, 0}, {"lib/averylongmembername.o", "x"}},
                          chunk);
        // An assertion, because the offsets checked next mean nothing if a member was refused. The
        // message shows why the long name failed.
        ASSERT_EQ(o.header_status, (std::vector<int>{ARCHIVE_OK, ARCHIVE_OK, ARCHIVE_OK})) << o.errors[2];
        // The table member carries no attributes.
        EXPECT_EQ(header_at(o.bytes, 8 + 64), "//" + std::string(46, ' ') + "47        `\n");
        // Only a whole record matches, not the tail of "xaverylong...".
        EXPECT_EQ(header_at(o.bytes, 8 + 64 + 60 + 48).substr(0, 16), "/24             ");
    }
}

// Without a table from the caller the writer makes one, in front of the
// members, as binutils does; short names stay in their headers.
TEST(ArWriter, GnuLongNamesGetATableOfTheirOwn)
{
    // The table stands in front of members whose names come later, and the sink can only append.
    // So nothing after the "/" member can be sent until the last name is known, however the data
    // is cut up.
    for (std::size_t chunk : {0u, 3u}) {
        SCOPED_TRACE(chunk);
        auto o = write_ar(archive_write_set_format_ar_svr4,
                          {{"/", std::string(4, '\0'), 0}, {"short.o", "s"}, {"dir/a_long_member_name.o", "long"},
                           {"another_long_name.o", std::string(70000, 'z')}, {"again/a_long_member_name.o", "2"}},
                          chunk);
        ASSERT_EQ(o.close_status, ARCHIVE_OK);
        for (int s : o.header_status)
            EXPECT_EQ(s, ARCHIVE_OK);
        // Padded to an even size, the padding counted in the size field.
        const std::string table = "a_long_member_name.o/\nanother_long_name.o/\n\n";
        // Skips the global header and the "/" member, which stays in front of the table.
        std::size_t at = 8 + 60 + 4;
        EXPECT_EQ(header_at(o.bytes, at), "//" + std::string(46, ' ') + std::to_string(table.size()) + "        `\n");
        EXPECT_EQ(o.bytes.substr(at + 60, table.size()), table);
        at += 60 + table.size();
        EXPECT_EQ(header_at(o.bytes, at).substr(0, 16), "short.o/        ");
        at += 60 + 2;
        // Offsets follow the order of first use: the first long name is at 0, and its 20
        // characters plus "/\n" put the second at 22. The last member has the first one's name
        // once its directory is dropped, so it shares offset 0 and adds no record.
        EXPECT_EQ(header_at(o.bytes, at).substr(0, 16), "/0              ");
        at += 60 + 4;
        EXPECT_EQ(header_at(o.bytes, at).substr(0, 16), "/22             ");
        // 70000 is even, so no padding follows, unlike the one-byte members, which take 2.
        at += 60 + 70000;
        EXPECT_EQ(header_at(o.bytes, at).substr(0, 16), "/0              ");
        EXPECT_EQ(o.bytes.size(), at + 60 + 2);
    }
}

TEST(ArWriter, BsdLongNamesGoInFrontOfTheData)
{
    auto o = write_ar(archive_write_set_format_ar_bsd,
                      {{"a b.o", "data"}, {"a_name_longer_than_16.o", "x"}, {"sixteen_bytes_.o", "y"}});
    ASSERT_EQ(o.close_status, ARCHIVE_OK);
    std::size_t at = 8;
    // "a b.o" would fit in the 16-byte field, but its space sends it to the long form. The name's
    // 5 bytes count as data, so the size field says 5 + 4 = 9, and that odd total brings one byte
    // of padding.
    EXPECT_EQ(header_at(o.bytes, at).substr(0, 16), "#1/5            ");
    EXPECT_EQ(header_at(o.bytes, at).substr(48, 10), "9         ");
    EXPECT_EQ(o.bytes.substr(at + 60, 9), "a b.odata");
    at += 60 + 9 + 1;
    // The 23-byte name and one byte of data make 24, which is even, so the next header follows at
    // once.
    EXPECT_EQ(header_at(o.bytes, at).substr(0, 16), "#1/23           ");
    EXPECT_EQ(o.bytes.substr(at + 60, 24), "a_name_longer_than_16.ox");
    at += 60 + 24;
    // Exactly 16 bytes still fit in the field, so this name is stored in place and without a
    // terminator.
    EXPECT_EQ(header_at(o.bytes, at).substr(0, 16), "sixteen_bytes_.o");
}

TEST(ArWriter, RefusedMembersWriteNothing)
{
    const std::string table = "averylongmembername.o/\n";
    // The members in `before` must be accepted, as they set the scene for `m`, the one to be
    // refused. The numeric cases sit just past their fields: 1000000 has seven digits for a field
    // of six, and 1000000000000 has thirteen for a field of twelve.
    struct {
        const char* what;
        int (*set)(archive*);
        std::vector<member> before;
        member m;
        std::string error;
    } cases[] = {
        {"empty name", archive_write_set_format_ar_svr4, {}, {""}, "Invalid filename"},
        {"trailing slash", archive_write_set_format_ar_bsd, {}, {"dir/"}, "Invalid filename"},
        {"directory", archive_write_set_format_ar_svr4, {}, {"d", "", AE_IFDIR | 0755},
         "Regular file required for non-pseudo member"},
        {"hard link without data", archive_write_set_format_ar_bsd, {}, {"l", "", AE_IFREG | 0644, 0, 0, 0, "f"},
         "Can't store a hard link without its data: ar has no links"},
        {"not in table", archive_write_set_format_ar_svr4, {{"//", table, 0}}, {"another_long_name.o"},
         "Invalid string table"},
        {"second table", archive_write_set_format_ar_svr4, {{"//", table, 0}}, {"//", table, 0},
         "More than one string tables exist"},
        {"negative time", archive_write_set_format_ar_bsd, {}, {"f", "", AE_IFREG | 0644, -1},
         "File modification time too large"},
        {"huge time", archive_write_set_format_ar_bsd, {}, {"f", "", AE_IFREG | 0644, 1000000000000LL},
         "File modification time too large"},
        {"huge uid", archive_write_set_format_ar_bsd, {}, {"f", "", AE_IFREG | 0644, 0, 1000000},
         "Numeric user ID too large"},
        {"huge gid", archive_write_set_format_ar_bsd, {}, {"f", "", AE_IFREG | 0644, 0, 0, 1000000},
         "Numeric group ID too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto ms = c.before;
        ms.push_back(c.m);
        auto o = write_ar(c.set, ms);
        // Writing the earlier members alone gives the bytes to expect, so even a partial header or
        // a stray padding byte from the refused member would show up.
        const auto clean = write_ar(c.set, c.before);
        // ARCHIVE_FAILED concerns the one member; the archive itself can still be closed.
        EXPECT_EQ(o.header_status.back(), ARCHIVE_FAILED);
        EXPECT_EQ(o.errors.back(), c.error);
        EXPECT_EQ(o.bytes, clean.bytes);
    }
}

TEST(ArWriter, RefusesAHugeSizeInFrontOfALongBsdName)
{
    // The name's length is added to the stated size; at the top of the
    // range that sum must be refused, not wrapped.
    std::string bytes;
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_ar_bsd(a), ARCHIVE_OK);
    archive_write_set_bytes_per_block(a, 0);
    ASSERT_EQ(archive_write_open(a, &bytes, nullptr, collect, nullptr), ARCHIVE_OK);
    entry_ptr e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), "a name longer than sixteen bytes");
    archive_entry_set_mode(e.get(), AE_IFREG | 0644);
    // The name has 32 bytes, so the sum would be INT64_MAX + 32, which a signed 64-bit number
    // can't hold.
    archive_entry_set_size(e.get(), INT64_MAX);
    EXPECT_EQ(archive_write_header(a, e.get()), ARCHIVE_FAILED);
    EXPECT_STREQ(archive_error_string(a), "File size out of range");
    // The refusal must leave no open member behind, so closing succeeds and just the global header
    // comes out.
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_finish(a);
    EXPECT_EQ(bytes, "!<arch>\n");
}

TEST(ArWriter, PadsOddMembersAndFillsShortOnes)
{
    auto o = write_ar(archive_write_set_format_ar_bsd, {{"three", "abc"}, {"four", "abcd"}});
    EXPECT_EQ(o.bytes.substr(8 + 60, 4), "abc\n");
    // Both members take 64 bytes: 60 + 3 + 1 of padding, and 60 + 4.
    EXPECT_EQ(o.bytes.size(), 8u + 64 + 64);

    // Data that falls short of the header's size is made up with zeros,
    // so that the members after it stay in place.
    std::string out;
    archive* a = archive_write_new();
    archive_write_set_format_ar_bsd(a);
    archive_write_set_bytes_per_block(a, 0);
    archive_write_open(a, &out, nullptr, collect, nullptr);
    entry_ptr e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), "short");
    archive_entry_set_mode(e.get(), AE_IFREG | 0644);
    archive_entry_set_size(e.get(), 5);
    ASSERT_EQ(archive_write_header(a, e.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_write_data(a, "ab", 2), 2);
    // Five bytes were declared and two are in, so three of the eight are taken, and the return
    // value tells the caller so.
    EXPECT_EQ(archive_write_data(a, "too much", 8), 3);  // cut to the size
    EXPECT_EQ(archive_write_finish_entry(a), ARCHIVE_OK);
    // The same entry is used again with another size, which gives a second member of the same
    // name.
    archive_entry_set_size(e.get(), 3);
    ASSERT_EQ(archive_write_header(a, e.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_write_data(a, "x", 1), 1);
    // The shortfall is a warning and not a failure, because the zeros keep the archive well
    // formed.
    EXPECT_EQ(archive_write_finish_entry(a), ARCHIVE_WARN);
    EXPECT_STREQ(archive_error_string(a), "Entry remaining bytes larger than 0");
    archive_write_finish(a);
    EXPECT_EQ(out.substr(8 + 60, 6), std::string("abtoo\n"));
    // The first member takes 60 + 5 + 1 = 66 bytes, and 60 more skip the second header. The length
    // of 4 is given because the text contains zero bytes, at which a plain C string would end.
    EXPECT_EQ(out.substr(8 + 66 + 60), std::string("x\0\0\n", 4));
}

// ------------------------------------------------------------ round trips

struct read_back {
    std::vector<std::pair<std::string, std::string>> members;
    // The status that ended the loop, which tells a proper end of archive from a read error.
    int last = 0;
};

// bytes is taken by value so that the memory the reader works on lives until archive_read_finish,
// even when the caller passes a temporary.
read_back read_ar(std::string bytes)
{
    read_back r;
    archive* a = archive_read_new();
    archive_read_support_format_ar(a);
    EXPECT_EQ(archive_read_open_memory(a, bytes.data(), bytes.size()), ARCHIVE_OK);
    archive_entry* e;
    while ((r.last = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
        // The buffer has exactly the entry's stated size, so a single read has to return all of
        // the data; a short count fails the check.
        std::string data(static_cast<std::size_t>(archive_entry_size(e)), '\0');
        EXPECT_EQ(archive_read_data(a, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        r.members.emplace_back(archive_entry_pathname(e), data);
    }
    archive_read_finish(a);
    return r;
}

TEST(ArWriter, ReadsBackThroughTheReader)
{
    // Covers a short name with a space, a name over 16 bytes and a member without data. The reader
    // has to split the long names from the data again.
    const std::vector<member> bsd = {{"__.SYMDEF", "syms", 0}, {"a b.o", "odd"},
                                     {"a_name_longer_than_16.o", "even"}, {"e", ""}};
    auto r = read_ar(write_ar(archive_write_set_format_ar_bsd, bsd).bytes);
    EXPECT_EQ(r.last, ARCHIVE_EOF);
    // The symbol table is the archive's own, not a member.
    ASSERT_EQ(r.members.size(), bsd.size() - 1);
    // Starts at 1 to pass over the symbol table, so the members read back lie one index lower than
    // those written.
    for (std::size_t i = 1; i < bsd.size(); ++i) {
        EXPECT_EQ(r.members[i - 1].first, bsd[i].path);
        EXPECT_EQ(r.members[i - 1].second, bsd[i].data);
    }
}

// ------------------------------------------------------------ the peer tool

class ArPeer : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the tool the test is skipped before a directory is made, so dir_ stays empty.
        if (std::system("command -v ar >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "peer ar not installed";
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/orvane-arw-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        // TearDown also runs after a skip or a failed SetUp, when there is no directory to remove.
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    // Runs a command in the test's directory and returns its output, leaving the wait status from
    // pclose in status_. Each call has a shell of its own, so a cd inside cmd does not carry over
    // to the next.
    std::string run(const std::string& cmd)
    {
        std::string out;
        // Error output is merged in, so a warning from the tool makes an exact comparison of the
        // listing fail. The redirection applies to the last command of a && chain.
        FILE* p = popen(("cd " + dir_ + " && " + cmd + " 2>&1").c_str(), "r");
        char buf[256];
        for (std::size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        status_ = pclose(p);
        return out;
    }
    std::string slurp(const std::string& name)
    {
        std::ifstream f(dir_ + "/" + name, std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        return s.str();
    }
    std::string dir_;
    int status_ = 0;
};

TEST_F(ArPeer, ListsAndExtractsWhatWeWrite)
{
    const std::string longname = "a_rather_long_member_name.o";
    const std::vector<member> ms = {
        {"//", longname + "/\n", 0},
        {"src/short.o", "short\n"},
        {longname, std::string(1001, 'q')},
        {"empty", ""},
    };
    // In pieces of 100, the 1001 bytes arrive as ten full writes and one of a single byte. The odd
    // size also calls for padding before the next member.
    const auto o = write_ar(archive_write_set_format_ar_svr4, ms, 100);
    ASSERT_EQ(o.close_status, ARCHIVE_OK);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // ar opens it.
    std::ofstream(dir_ + "/lib.a", std::ios::binary) << o.bytes;
    // ar uses the table to resolve names and does not list it, and "src/" was dropped on writing.
    EXPECT_EQ(run("ar t lib.a"), "short.o\n" + longname + "\nempty\n");
    EXPECT_EQ(status_, 0);
    run("mkdir x && cd x && ar x ../lib.a");
    ASSERT_EQ(status_, 0);
    EXPECT_EQ(slurp("x/short.o"), "short\n");
    EXPECT_EQ(slurp("x/" + longname), std::string(1001, 'q'));
    EXPECT_EQ(slurp("x/empty"), "");
}

} // namespace
