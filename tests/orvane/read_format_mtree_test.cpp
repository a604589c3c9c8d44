// Tests for the mtree reader: the text format, defaults, the hierarchical form, the disk, malformed input.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include "archive_private.h"
#include "memory_reader.h"

#if defined(__SANITIZE_ADDRESS__) && __has_include(<sanitizer/allocator_interface.h>)
#include <sanitizer/allocator_interface.h>
// The sanitizer replaces malloc with its own allocator, so under it the heap has to be counted
// through its interface instead of mallinfo2. When neither header exists the macro stays
// undefined, and the test that needs it skips itself.
#define MTREE_TEST_HEAP_BYTES() __sanitizer_get_current_allocated_bytes()
#elif __has_include(<malloc.h>)
#include <malloc.h>
#define MTREE_TEST_HEAP_BYTES() static_cast<std::size_t>(mallinfo2().uordblks)
#endif

namespace {

// A copy of all that the tests look at in one entry. The strings are copied because the
// archive_entry belongs to the archive, which read_spec finishes before it returns.
struct item {
    // The status of the header call alone; what reading the data returned is checked inside
    // read_spec and not kept.
    int status = 0;
    std::string name, symlink, hardlink, uname, gname, data, error;
    mode_t type = 0, perm = 0;
    std::int64_t size = 0, uid = 0, gid = 0;
    time_t mtime = 0;
    long nsec = 0;
    unsigned nlink = 0;
    dev_t rdevmajor = 0, rdevminor = 0;
};

// Everything one run over a specification gave. The entries are kept in the order the reader
// returned them, and last and error describe the call that ended the loop, not any single entry.
struct result {
    std::vector<item> items;
    // Stays ARCHIVE_OK only if the loop in read_spec used up its guard, so a test that expects
    // ARCHIVE_EOF or ARCHIVE_FATAL here also catches a reader that never stops.
    int last = ARCHIVE_OK;
    std::string error;
    int format = 0;
};

// The entry getters return null for a field that is not set, and a std::string must not be built
// from null. Unset and empty therefore look the same to the tests.
std::string text_of(const char* s) { return s ? s : ""; }

// Runs a whole specification through the reader and collects each entry with its data. The text is
// handed over in pieces governed by step; the default of 7 makes nearly every line cross a piece
// boundary. With all_formats the mtree reader must also win the bid against the other formats.
// Options must be set before the archive is opened.
result read_spec(const std::string& bytes, std::size_t step = 7, bool all_formats = false,
                 const char* options = nullptr)
{
    result r;
    memtest::chunked c{bytes, step};
    archive* a = archive_read_new();
    if (all_formats)
        archive_read_support_format_all(a);
    else
        archive_read_support_format_mtree(a);
    if (options != nullptr) {
        EXPECT_EQ(archive_read_set_format_options(a, options), ARCHIVE_OK);
    }
    EXPECT_EQ(archive_read_open(a, &c, nullptr, memtest::chunked_read, nullptr), ARCHIVE_OK);
    // The bound turns a reader that returns entries without end into a failed expectation instead
    // of a hanging test.
    for (int guard = 0; guard < 10000; ++guard) {
        archive_entry* e = nullptr;
        const int s = archive_read_next_header(a, &e);
        // A failed entry is described but has no data to read.
        if (s != ARCHIVE_OK && s != ARCHIVE_WARN && s != ARCHIVE_FAILED) {
            r.last = s;
            r.error = text_of(archive_error_string(a));
            break;
        }
        item it;
        it.status = s;
        // The message is kept only for entries that did not succeed, so tests can compare it with
        // an empty string for ARCHIVE_OK. It is taken before the data is read, since that call
        // works on the same archive and may set another message.
        if (s != ARCHIVE_OK)
            it.error = text_of(archive_error_string(a));
        it.name = text_of(archive_entry_pathname(e));
        it.symlink = text_of(archive_entry_symlink(e));
        it.hardlink = text_of(archive_entry_hardlink(e));
        it.uname = text_of(archive_entry_uname(e));
        it.gname = text_of(archive_entry_gname(e));
        it.type = archive_entry_filetype(e);
        // Keeps the permission, set-id and sticky bits and drops the file type bits, which the
        // type field already holds.
        it.perm = archive_entry_mode(e) & 07777;
        it.size = archive_entry_size(e);
        it.uid = archive_entry_uid(e);
        it.gid = archive_entry_gid(e);
        it.mtime = archive_entry_mtime(e);
        it.nsec = archive_entry_mtime_nsec(e);
        it.nlink = archive_entry_nlink(e);
        it.rdevmajor = archive_entry_rdevmajor(e);
        it.rdevminor = archive_entry_rdevminor(e);
        // For a failed entry the data stays empty, which the tests on missing files rely on.
        if (s != ARCHIVE_FAILED) {
            const int d = memtest::read_data(a, it.data);
            EXPECT_EQ(d, ARCHIVE_EOF) << archive_error_string(a);
        }
        r.items.push_back(it);
    }
    // Has to come before archive_read_finish, which frees the archive.
    r.format = archive_format(a);
    archive_read_finish(a);
    return r;
}

// Keeps the reader's order, so comparing the result with a list checks names, count and order at
// once.
std::vector<std::string> names_of(const result& r)
{
    std::vector<std::string> v;
    for (const auto& i : r.items)
        v.push_back(i.name);
    return v;
}

// Every test runs in an empty scratch directory, since the reader looks
// for the described files relative to the current directory.
class MtreeReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Saved before anything can fail: gtest calls TearDown even after a fatal failure in
        // SetUp, and TearDown goes back to this path.
        old_ = std::filesystem::current_path();
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/mtree-read-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        // Leave the scratch directory before deleting it; some tests have moved into a
        // subdirectory of it by now. remove_all deletes symbolic links without following them, so
        // the link to /etc that one test creates goes away and its target is untouched.
        std::filesystem::current_path(old_);
        std::filesystem::remove_all(dir_);
    }
    static void write_file(const std::string& path, const std::string& data)
    {
        // The temporary stream is destroyed at the end of the statement, so the data is flushed
        // and the file closed before the reader looks at it.
        std::ofstream(path, std::ios::binary) << data;
    }
    std::filesystem::path old_, dir_;
};

// ------------------------------------------------------------------ the text format

TEST_F(MtreeReader, ReadsTheTextFormatWithAnyReadSize)
{
    // The defaults are what an entry shows when neither the text nor the disk says anything, so a
    // case spells out only the fields it is about.
    struct expect {
        std::string name;
        mode_t type;
        mode_t perm = 0;
        std::string uname{};
        std::string symlink{};
        std::int64_t size = 0;
        int status = ARCHIVE_OK;  // a stated size with no file on the disk fails
    };
    // None of these names exist in the scratch directory, so all values come from the text. In the
    // hierarchical case each directory without a slash in its name is entered: usr, then bin, then
    // the file ls; the two ".." lines leave bin and usr, so etc is at the top again. In the
    // escapes case \040 (octal 32) and \s are both a space, \t is a tab, and the unknown \q keeps
    // its backslash.
    struct {
        const char* what;
        std::string spec;
        std::vector<expect> want;
    } cases[] = {
        {"full entry", "#mtree\n./etc type=dir mode=0755\n", {{"./etc", AE_IFDIR, 0755}}},
        {"defaults, replaced per line",
         "#mtree\n/set type=file uname=root\na\nb uname=bin\n",
         {{"a", AE_IFREG, 0, "root"}, {"b", AE_IFREG, 0, "bin"}}},
        {"unset one and all",
         "#mtree\n/set type=file uname=root mode=600\n/unset uname\na\n/unset all\nb type=dir\n",
         {{"a", AE_IFREG, 0600}, {"b", AE_IFDIR}}},
        {"hierarchical form",
         "#mtree\nusr type=dir\nbin type=dir\nls type=file\n..\n..\netc type=dir\n",
         {{"usr", AE_IFDIR}, {"usr/bin", AE_IFDIR}, {"usr/bin/ls", AE_IFREG}, {"etc", AE_IFDIR}}},
        {"escapes", "#mtree\na\\040b\\sc\\tx\\q type=file\n", {{"a b c\tx\\q", AE_IFREG}}},
        {"continuation, comments, blanks, CR LF",
         "#mtree\n# comment\n\n   \t\n  a \\\n   type=file \\\nsize=3\r\n",
         {{"a", AE_IFREG, 0, "", "", 3, ARCHIVE_FAILED}}},
        {"merged full lines", "#mtree\n./x type=file\n./y type=dir\n./x size=9 mode=700\n",
         {{"./x", AE_IFREG, 0700, "", "", 9, ARCHIVE_FAILED}, {"./y", AE_IFDIR}}},
        {"link target is unescaped", "#mtree\nl type=link link=a\\040b\n", {{"l", AE_IFLNK, 0, "", "a b"}}},
        {"last line without newline", "#mtree\na type=file", {{"a", AE_IFREG}}},
        {"optional entry missing on the disk", "#mtree\na type=file optional\nb type=file\n", {{"b", AE_IFREG}}},
        {"no entries", "#mtree\n", {}},
    };
    for (const auto& c : cases) {
        // A step of 1 breaks every line, escape and CR LF pair between reads, while 1000 is longer
        // than any specification here and delivers it whole.
        for (std::size_t step : {1, 3, 1000}) {
            SCOPED_TRACE(std::string(c.what) + " step " + std::to_string(step));
            const result r = read_spec(c.spec, step);
            EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
            EXPECT_EQ(r.format, ARCHIVE_FORMAT_MTREE);
            // Must be an ASSERT, because the loop below indexes items by the expected count.
            ASSERT_EQ(r.items.size(), c.want.size());
            for (std::size_t i = 0; i < c.want.size(); ++i) {
                EXPECT_EQ(r.items[i].status, c.want[i].status) << r.items[i].error;
                EXPECT_EQ(r.items[i].name, c.want[i].name);
                EXPECT_EQ(r.items[i].type, c.want[i].type);
                EXPECT_EQ(r.items[i].perm, c.want[i].perm);
                EXPECT_EQ(r.items[i].uname, c.want[i].uname);
                EXPECT_EQ(r.items[i].symlink, c.want[i].symlink);
                EXPECT_EQ(r.items[i].size, c.want[i].size);
                EXPECT_EQ(r.items[i].data, "");
            }
        }
    }
}

TEST_F(MtreeReader, DecodesNumbers)
{
    // The entries cover a time with a fraction, negative numbers, values too large for 64 bits,
    // and device numbers in hexadecimal, octal and decimal. Some have a size but no file, which
    // does not matter here: a failed entry is still fully described.
    const result r = read_spec("#mtree\n"
                               "t type=file time=10.5 uid=1000 gid=-7 nlink=3 size=-4\n"
                               "big type=file time=99999999999999999999999 size=99999999999999999999\n"
                               "c type=char device=native,0x1f,010\n"
                               "b type=block device=native,8,1\n");
    ASSERT_EQ(r.items.size(), 4u);
    EXPECT_EQ(r.items[0].mtime, 10);
    // The digits after the point are read as a count of nanoseconds, not as a decimal fraction:
    // 10.5 is 10 seconds and 5 nanoseconds, not 500000000.
    EXPECT_EQ(r.items[0].nsec, 5);
    EXPECT_EQ(r.items[0].uid, 1000);
    EXPECT_EQ(r.items[0].gid, 0);  // no negative ids
    EXPECT_EQ(r.items[0].nlink, 3u);
    EXPECT_EQ(r.items[0].size, 0);  // nor negative sizes
    // Numbers that do not fit stop at the largest value and do not wrap round to something small
    // or negative.
    EXPECT_EQ(r.items[1].mtime, static_cast<time_t>(INT64_MAX));
    EXPECT_EQ(r.items[1].size, INT64_MAX);
    // 0x1f is hexadecimal, 16 + 15 = 31; the minor number 010 below has a leading zero and is
    // octal, so 8.
    EXPECT_EQ(r.items[2].rdevmajor, 31u);
    EXPECT_EQ(r.items[2].rdevminor, 8u);
    EXPECT_EQ(r.items[3].rdevmajor, 8u);
    EXPECT_EQ(r.items[3].rdevminor, 1u);
}

TEST_F(MtreeReader, WarnsAboutBadKeywordsAndGoesOn)
{
    // Each line has one thing wrong with it, so the message expected is the only one that can
    // apply.
    struct {
        std::string line;
        std::string error;
    } cases[] = {
        {"a", "Missing type keyword in mtree specification"},
        {"a type=file bogus", "Malformed attribute \"bogus\" (98)"},
        {"a type=sock", "Unrecognized file type \"sock\""},
        {"a type=file colour=red", "Unrecognized key colour=red"},
        {"a type=char device=native,1", "Malformed device attribute"},
        {"a type=file mode=u+rw", "Symbolic mode \"u+rw\" unsupported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The good second line shows that a warning neither stops the parser nor sticks to the
        // entry after it.
        const result r = read_spec("#mtree\n" + c.line + "\nnext type=file\n");
        EXPECT_EQ(r.last, ARCHIVE_EOF);
        ASSERT_EQ(r.items.size(), 2u);
        EXPECT_EQ(r.items[0].status, ARCHIVE_WARN);
        EXPECT_EQ(r.items[0].error, c.error);
        EXPECT_EQ(r.items[1].status, ARCHIVE_OK);
    }
}

TEST_F(MtreeReader, FailsOnMalformedSpecifications)
{
    struct {
        std::string spec;
        std::string error;
    } cases[] = {
        {"#mtree\na type=file\n/bogus x\n", "Can't parse line 3"},
        {"#mtree\n/set\n", "Can't parse line 2"},
        {"#mtree\n/unset uid=0\n", "/unset shall not contain `='"},
        {"#mtree\n" + std::string(70000, 'x') + "\n", "Line too long"},
        {"#mtree\na \\\n" + std::string(70000, 'y'), "Line too long"},  // joined lines count whole
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        const result r = read_spec(c.spec, 4096);
        EXPECT_EQ(r.last, ARCHIVE_FATAL);
        EXPECT_EQ(r.error, c.error);
        EXPECT_TRUE(r.items.empty());
    }
}

TEST_F(MtreeReader, ReadsLongLinesOfDigestsAndNames)
{
    // 128 hexadecimal digits are a full SHA-512 digest; the first 96 and 64 of them serve as
    // SHA-384 and SHA-256 values.
    const std::string digest(128, 'f');
    const std::string name(255, 'n');
    // The line is about 600 characters long and arrives in pieces of 7, so it has to be put
    // together from some 85 reads.
    const result r = read_spec("#mtree\n" + name + " type=file sha512digest=" + digest + " sha384digest=" +
                               digest.substr(0, 96) + " sha256digest=" + digest.substr(0, 64) + "\n");
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].status, ARCHIVE_OK);
    EXPECT_EQ(r.items[0].name, name);
}

TEST_F(MtreeReader, BidsOnTheSignatureOnly)
{
    EXPECT_EQ(read_spec("#mtree\na type=file\n", 1, true).format, ARCHIVE_FORMAT_MTREE);
    // One letter short of the signature, this is just a comment line with no keywords after it, so
    // no format claims it.
    const result r = read_spec("#mtre\n", 1, true);
    EXPECT_EQ(r.last, ARCHIVE_FATAL);
    EXPECT_EQ(r.error, "Unrecognized archive format");
}

// Each line is 102 bytes with its newline, so the 60 lines used below make 6120 bytes, more than
// one read of 4096.
std::string comment_lines(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
        s += "#" + std::string(100, ' ') + "\n";
    return s;
}

// Other writers put comments first and no signature. Such text is
// recognised by its first line of keywords; other text is not mtree.
TEST_F(MtreeReader, BidsOnTextWithoutTheSignature)
{
    const std::string comments = "#\t   user: root\n#\tmachine: host\n#\t   tree: /src\n\n# .\n";
    // To be recognised, the first line that is neither blank nor a comment must carry known
    // keywords with values; a single unknown keyword, or keywords with no "=", is not enough. The
    // binary case passes its length of 13 because a string built from the pointer alone would end
    // at the NUL byte.
    struct {
        const char* what;
        std::string text;
        std::vector<std::string> names;  // empty: not recognised
    } cases[] = {
        {"hierarchical, /set first", comments + "/set type=file uid=0 gid=0 mode=0644 nlink=1 flags=none\n"
                                                ".  type=dir mode=0755\n    a  size=0\n..\n",
         {".", "a"}},
        {"full paths", ". type=dir mode=0755 flags=none \n./a type=file size=0 flags=none \n", {".", "./a"}},
        {"CR LF", "d type=dir mode=0755\r\n", {"d"}},
        {"a continued first line", "d \\\n type=dir\n", {"d"}},
        {"comments far past the first block", comment_lines(60) + "x type=dir\n", {"x"}},
        {"prose", "hello world and more words\n", {}},
        {"unknown keyword", "a type=file colour=red\n", {}},
        {"keywords without values", "a optional ignore\n", {}},
        {"only comments", comments, {}},
        {"another command", "/bin type=dir\n", {}},
        {"binary", std::string("a type=file\0\n", 13), {}},
    };
    for (const auto& c : cases) {
        // With a step of 1 the bidder has to look ahead over many reads before it can decide; the
        // answer must not depend on how the text is cut up.
        for (std::size_t step : {1u, 4096u}) {
            SCOPED_TRACE(std::string(c.what) + " step " + std::to_string(step));
            const result r = read_spec(c.text, step, true);
            if (c.names.empty()) {
                EXPECT_EQ(r.last, ARCHIVE_FATAL);
                EXPECT_EQ(r.error, "Unrecognized archive format");
                continue;
            }
            EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
            EXPECT_EQ(r.format, ARCHIVE_FORMAT_MTREE);
            EXPECT_EQ(names_of(r), c.names);
        }
    }
}

// A file that the mtree file gives a size but that is not on the disk is
// described, fails, and gives no data: never that many zeros.
TEST_F(MtreeReader, MissingFilesGiveNoInventedData)
{
    const result r = read_spec("#mtree\na type=file size=5\nb type=file size=0\nc type=file\n"
                               "d type=file content=gone size=3\ne type=file size=2 optional\nf type=dir size=9\n");
    // Six lines but five entries: e is optional and not on the disk, so it is left out altogether.
    ASSERT_EQ(r.items.size(), 5u);
    // Only a regular file with a stated size above zero fails. Size 0 or no size loses nothing, so
    // b and c succeed. For d the message names the content path, since that is the file that was
    // looked for.
    struct { const char* name; int status; std::int64_t size; const char* error; } want[] = {
        {"a", ARCHIVE_FAILED, 5, "Can't open a"},
        {"b", ARCHIVE_OK, 0, ""},
        {"c", ARCHIVE_OK, 0, ""},
        {"d", ARCHIVE_FAILED, 3, "Can't open gone"},
        {"f", ARCHIVE_OK, 9, ""},  // a directory has no data to lose
    };
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(want[i].name);
        EXPECT_EQ(r.items[i].name, want[i].name);
        EXPECT_EQ(r.items[i].status, want[i].status);
        EXPECT_EQ(r.items[i].size, want[i].size);
        EXPECT_EQ(r.items[i].error, want[i].error);
        EXPECT_EQ(r.items[i].data, "");
    }
}

// Stated sizes that disagree with the file: the file's data as it is.
TEST_F(MtreeReader, SizesThatDisagreeGiveTheRealData)
{
    write_file("f", "0123456789");
    // The file has 10 bytes. Smaller and larger statements are both overruled: the entry reports
    // 10 and a warning, never a cut or padded file.
    struct { std::string line; int status; } cases[] = {
        {"f type=file size=10", ARCHIVE_OK},
        {"f type=file size=4", ARCHIVE_WARN},
        {"f type=file size=100000", ARCHIVE_WARN},
        {"x type=file content=f size=1", ARCHIVE_WARN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const result r = read_spec("#mtree\n" + c.line + "\n");
        ASSERT_EQ(r.items.size(), 1u);
        EXPECT_EQ(r.items[0].status, c.status) << r.items[0].error;
        EXPECT_EQ(r.items[0].size, 10);
        EXPECT_EQ(r.items[0].data, "0123456789");
    }
}

// Content outside the current directory is read only when the caller
// allows it; the entry's own name never leaves the directory.
TEST_F(MtreeReader, ContentOutsideOnlyWhenAllowed)
{
    write_file("outside", "far away\n");
    std::filesystem::create_directory("in");
    const std::string abs = (dir_ / "outside").string();
    // From here the file "outside" lies one level up, so both the absolute path and ../outside
    // lead out of the current directory.
    std::filesystem::current_path("in");
    const std::string spec = "#mtree\nx type=file content=" + abs + "\ny type=file content=../outside\n";
    result r = read_spec(spec);
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].error, "Can't read " + abs + ": it is outside the current directory");
    EXPECT_EQ(r.items[0].data, "");
    // The same text as before; only the option differs, so it alone accounts for the data now
    // being read.
    r = read_spec(spec, 7, false, "mtree:content-outside");
    ASSERT_EQ(r.items.size(), 2u);
    for (const auto& i : r.items) {
        EXPECT_EQ(i.status, ARCHIVE_OK) << i.error;
        EXPECT_EQ(i.data, "far away\n");
    }
    // The option covers the content keyword only. Here the entry's own name leads out, and it is
    // refused as before.
    r = read_spec("#mtree\n../outside type=file\n", 7, false, "mtree:content-outside");
    ASSERT_EQ(r.items.size(), 1u);
    EXPECT_EQ(r.items[0].error, "Can't read ../outside: it is outside the current directory");
}

// A hostile file: a long /set default, then many lines. The default is
// shared, so memory follows the size of the text, not lines times default.
TEST_F(MtreeReader, SetDefaultsAreSharedNotCopied)
{
#ifndef MTREE_TEST_HEAP_BYTES
    GTEST_SKIP() << "no way to count heap bytes here";
#else
    // An octal escape such as \040 spends four characters on one byte, so 4 * PATH_MAX is the
    // longest that a fully escaped path can get. It is the largest value accepted; the end of this
    // test tries one character more.
    const std::string value(4 * PATH_MAX, 'v');
    std::string spec = "#mtree\n/set type=file tags=" + value + "\n";
    constexpr int lines = 3000;
    // Every 50th line changes uid while the long tags default stays in force, which gives 60
    // different sets of defaults over 3000 entries. Copying the defaults for each entry, or whole
    // for each /set, would bring the long value along every time.
    for (int i = 0; i < lines; ++i)
        spec += i % 50 == 0 ? "/set uid=" + std::to_string(i) + "\nd\n" : "d\n";
    archive* a = archive_read_new();
    archive_read_support_format_mtree(a);
    ASSERT_EQ(archive_read_open_memory(a, spec.data(), spec.size()), ARCHIVE_OK);
    // Taken after the open and before the first header, so the difference covers the parsing of
    // the whole text.
    const std::size_t before = MTREE_TEST_HEAP_BYTES();
    archive_entry* e;
    ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);  // the whole text is in memory now
    const std::size_t grown = MTREE_TEST_HEAP_BYTES() - before;
    // Copies would take lines * 16 KiB, about 50 MB.
    EXPECT_LT(grown, 200 * spec.size()) << grown;
    // With a PATH_MAX of 4096 the text is about 23 KB, so the bound above comes to some 4.6 MB.
    // This one is a fixed ceiling that does not grow with the text.
    EXPECT_LT(grown, std::size_t{8} << 20) << grown;
    // The first entry follows "/set uid=0"; later /set lines must not reach back and change it.
    EXPECT_EQ(archive_entry_uid(e), 0u);
    // Starts at 1 because the first entry was already read above. All lines name the same "d", and
    // the count shows that names without a slash are not merged.
    int n = 1;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK)
        ++n;
    EXPECT_EQ(n, lines);
    archive_read_finish(a);

    // A value beyond any path, even escaped, is refused.
    const result r = read_spec("#mtree\n/set link=" + std::string(4 * PATH_MAX + 1, 'v') + "\nd type=dir\n", 4096);
    EXPECT_EQ(r.last, ARCHIVE_FATAL);
    EXPECT_EQ(r.error, "Keyword value too long at line 2");
#endif
}

TEST_F(MtreeReader, EveryTruncationEndsCleanly)
{
    // Has defaults, a directory level, an escape, a continued line and a link, so that the cuts
    // below fall inside each of them.
    const std::string spec = "#mtree\n/set type=file uname=root\nusr type=dir\nb\\040c size=3 \\\n time=1.2\n..\n"
                             "./x type=link link=y\n/unset all\n";
    // Goes from the empty input up to and including the whole text.
    for (std::size_t n = 0; n <= spec.size(); ++n) {
        SCOPED_TRACE(n);
        const result r = read_spec(spec.substr(0, n), 2, true);
        // Both endings are fine: a short piece may not be recognised or may break off in a bad
        // place. ARCHIVE_OK would mean that the reader never came to an end.
        EXPECT_TRUE(r.last == ARCHIVE_EOF || r.last == ARCHIVE_FATAL);
    }
}

// ------------------------------------------------------------------ the disk

TEST_F(MtreeReader, TakesMissingAttributesAndDataFromTheDisk)
{
    std::filesystem::create_directory("etc");
    write_file("etc/f", "0123456789");
    // The mode is set explicitly because the one a new file gets depends on the umask.
    ASSERT_EQ(chmod("etc/f", 0640), 0);
    struct stat st;
    // Read after the write and the chmod, so that these are the values the reader will find too.
    ASSERT_EQ(stat("etc/f", &st), 0);

    const result r = read_spec("#mtree\n./etc type=dir mode=0700\n./etc/f type=file\n./etc/g type=file\n"
                               "short type=file content=etc/f size=4\n");
    ASSERT_EQ(r.items.size(), 4u);
    EXPECT_EQ(r.items[0].perm, 0700u);           // given
    EXPECT_EQ(r.items[0].data, "");              // a directory has no data
    EXPECT_EQ(r.items[1].perm, 0640u);           // from the disk
    EXPECT_EQ(r.items[1].uid, static_cast<std::int64_t>(st.st_uid));
    EXPECT_EQ(r.items[1].mtime, st.st_mtim.tv_sec);
    EXPECT_EQ(r.items[1].nsec, st.st_mtim.tv_nsec);
    EXPECT_EQ(r.items[1].size, 10);
    EXPECT_EQ(r.items[1].data, "0123456789");
    EXPECT_EQ(r.items[2].status, ARCHIVE_OK);    // missing, returned as described
    EXPECT_EQ(r.items[2].size, 0);
    // A size that disagrees with the file: the file's data, and a warning.
    EXPECT_EQ(r.items[3].status, ARCHIVE_WARN);
    EXPECT_EQ(r.items[3].error, "etc/f has 10 bytes, not the 4 that the mtree specification states");
    EXPECT_EQ(r.items[3].size, 10);
    EXPECT_EQ(r.items[3].data, "0123456789");
}

TEST_F(MtreeReader, DiskTypeMustMatch)
{
    std::filesystem::create_directory("d");
    // Both names contain a slash, so they are full paths and the same entry. As the merged entry
    // is optional, the wrong type on the disk drops it without a warning.
    const result r = read_spec("#mtree\n./d type=file\n./d type=file optional\n");
    // The second line is merged into the first, which makes it optional.
    EXPECT_TRUE(r.items.empty());
    // The same mismatch without the optional keyword: the entry is kept and carries a warning.
    const result w = read_spec("#mtree\nd type=file\n");
    ASSERT_EQ(w.items.size(), 1u);
    EXPECT_EQ(w.items[0].status, ARCHIVE_WARN);
    EXPECT_EQ(w.items[0].error, "mtree specification has different type for d");
}

TEST_F(MtreeReader, PairsHardLinksOnTheDisk)
{
    write_file("a", "data");
    // Both names now share one inode, which is how the reader can tell that they are the same
    // file.
    ASSERT_EQ(link("a", "b"), 0);
    const result r = read_spec("#mtree\na type=file\nb type=file\n");
    ASSERT_EQ(r.items.size(), 2u);
    // The first name met is the real file; later ones point back to it and still report the size.
    EXPECT_EQ(r.items[0].hardlink, "");
    EXPECT_EQ(r.items[1].hardlink, "a");
    EXPECT_EQ(r.items[1].size, 4);
}

TEST_F(MtreeReader, ReadsNothingOutsideTheCurrentDirectory)
{
    // The file and the fifo lie in the scratch directory, and the test then works from inner below
    // it. The two links inside inner lead out again, so that each way of escaping is covered:
    // absolute paths, "..", and symbolic links.
    std::filesystem::create_directory("inner");
    write_file("secret", "secret");
    std::filesystem::create_directory_symlink("/etc", "inner/etc");
    std::filesystem::create_symlink("../secret", "inner/s");
    ASSERT_EQ(mkfifo("fifo", 0600), 0);
    std::filesystem::current_path("inner");

    // A path that passes through a link counts as missing, which for an entry without a size is no
    // error. When the last part is itself a link, as with ./s, it is the link that is examined,
    // and its type is not that of a file.
    struct {
        std::string line;
        std::string error;  // empty: no warning
    } cases[] = {
        {"x type=file content=/etc/passwd", "Can't read /etc/passwd: it is outside the current directory"},
        {"./../secret type=file", "Can't read ./../secret: it is outside the current directory"},
        {"x type=file content=../secret", "Can't read ../secret: it is outside the current directory"},
        {"./etc/passwd type=file", ""},                   // through a link: not found
        {"./s type=file", "mtree specification has different type for ./s"},
        {"../fifo type=file", "Can't read ../fifo: it is outside the current directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const result r = read_spec("#mtree\n" + c.line + "\n");
        ASSERT_EQ(r.items.size(), 1u);
        EXPECT_EQ(r.items[0].data, "");
        EXPECT_EQ(r.items[0].error, c.error);
    }
}

TEST_F(MtreeReader, NeverOpensAFifo)
{
    // Opening a fifo for reading blocks until someone writes to it, so a reader that opened this
    // one would hang the test.
    ASSERT_EQ(mkfifo("p", 0600), 0);
    // Described as a file: the type differs, and nothing blocks.
    const result r = read_spec("#mtree\np type=file\nq type=fifo content=p\n");
    ASSERT_EQ(r.items.size(), 2u);
    EXPECT_EQ(r.items[0].status, ARCHIVE_WARN);
    EXPECT_EQ(r.items[1].type, static_cast<mode_t>(AE_IFIFO));
    // The permissions come from p on the disk, which shows that attributes are taken from a fifo
    // without opening it.
    EXPECT_EQ(r.items[1].perm, 0600u);
}

TEST_F(MtreeReader, ReadsWhatThePeerWrites)
{
    if (std::system("command -v mtree >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "peer mtree not installed";
    std::filesystem::create_directories("t/sub");
    write_file("t/a", "hello\n");
    write_file("t/sp ace", "x\n");
    std::filesystem::create_symlink("a", "t/l");
    // The output goes next to t and not into it, so the list does not contain itself.
    ASSERT_EQ(std::system("mtree -c -K sha256digest -p t > peer.spec 2>/dev/null"), 0);
    std::ifstream in("peer.spec");
    // The extra parentheses keep the compiler from taking this line for a function declaration.
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The peer writes no signature; it names files relative to t.
    std::filesystem::current_path("t");
    // The signature is added in front, so this tests the reading of the peer's lines and not the
    // bidding.
    const result r = read_spec("#mtree\n" + body, 5);
    EXPECT_EQ(r.last, ARCHIVE_EOF) << r.error;
    EXPECT_EQ(names_of(r), (std::vector<std::string>{".", "a", "l", "sp ace", "sub"}));
    for (const auto& i : r.items)
        EXPECT_EQ(i.status, ARCHIVE_OK) << i.name << ": " << i.error;
    ASSERT_EQ(r.items.size(), 5u);
    // The data shows that the names, including the one with a space, lead back to the right files
    // on the disk.
    EXPECT_EQ(r.items[1].data, "hello\n");
    EXPECT_EQ(r.items[2].symlink, "a");
    EXPECT_EQ(r.items[3].data, "x\n");
    EXPECT_EQ(r.items[4].type, static_cast<mode_t>(AE_IFDIR));
}

} // namespace
