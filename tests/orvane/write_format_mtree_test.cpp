// Tests for the mtree writer: line layout, options, checksums against peer tools, and the peer's check.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archive_owning.h"
#include "archive_private.h"

namespace {

using orvane::entry_ptr;

// The client-data pointer is the address of the caller's std::string, so that string must live
// until the archive is closed. Returning n reports the whole block as taken, and the writer has
// nothing left to send again.
ssize_t append_out(archive*, void* cd, const void* b, std::size_t n)
{
    static_cast<std::string*>(cd)->append(static_cast<const char*>(b), n);
    return static_cast<ssize_t>(n);
}

// The tables below fill this aggregate by position, so the order of the fields is part of every
// row. {"c", AE_IFCHR | 0644, "", 1, "", "root", "root", 4, 5} means no data, one link, no symlink
// target, both names and device 4,5. A field inserted in the middle would shift such rows.
struct member {
    std::string name;
    mode_t mode = AE_IFREG | 0644;
    std::string data{};
    unsigned nlink = 1;
    std::string symlink{};
    // An empty string leaves the name unset on the entry, which is how a test describes an owner
    // known only by number.
    std::string uname = "root", gname = "root";
    dev_t rdevmajor = 0, rdevminor = 0;
    // A value of 0 or more overrides the length, so a test can declare fewer bytes than it hands
    // over.
    std::int64_t size = -1;  // -1: the data's length
};

// Ids are fixed at 0 and the time at one second, which is why the expected lines can spell out
// gid=0 uid=0 time=1.0. A test that needs other ids sets them on the returned entry before writing
// the header.
entry_ptr make_entry(const member& m)
{
    entry_ptr e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), m.name.c_str());
    archive_entry_set_mode(e.get(), m.mode);
    archive_entry_set_size(e.get(), m.size >= 0 ? m.size : static_cast<std::int64_t>(m.data.size()));
    archive_entry_set_nlink(e.get(), m.nlink);
    archive_entry_set_uid(e.get(), 0);
    archive_entry_set_gid(e.get(), 0);
    // Skipping the call keeps "no name" distinct from a name set by the test; the writer is then
    // expected to leave the keyword out.
    if (!m.uname.empty()) archive_entry_copy_uname(e.get(), m.uname.c_str());
    if (!m.gname.empty()) archive_entry_copy_gname(e.get(), m.gname.c_str());
    archive_entry_set_mtime(e.get(), 1, 0);
    if (!m.symlink.empty()) archive_entry_copy_symlink(e.get(), m.symlink.c_str());
    archive_entry_set_rdevmajor(e.get(), m.rdevmajor);
    archive_entry_set_rdevminor(e.get(), m.rdevminor);
    return e;
}

// Runs a whole write, from choosing the format to closing, and returns the text. The checks are
// EXPECT and not ASSERT because ASSERT can only return from a void function, so after a failure
// the text written so far still reaches the caller's comparison.
std::string write_spec(const std::vector<member>& ms, const std::string& options = "")
{
    std::string out;
    archive* a = archive_write_new();
    EXPECT_EQ(archive_write_set_format_by_name(a, "mtree"), ARCHIVE_OK);
    if (!options.empty()) {
        // Options are addressed to the chosen format, so this comes after the format is set and
        // before the archive is opened.
        EXPECT_EQ(archive_write_set_format_options(a, options.c_str()), ARCHIVE_OK);
    }
    EXPECT_EQ(archive_write_open(a, &out, nullptr, append_out, nullptr), ARCHIVE_OK);
    for (const auto& m : ms) {
        entry_ptr e = make_entry(m);
        EXPECT_EQ(archive_write_header(a, e.get()), ARCHIVE_OK);
        if (!m.data.empty())
            archive_write_data(a, m.data.data(), m.data.size());
    }
    // The text is complete only after closing, so the string is not looked at earlier. For an
    // empty list of members no header call is made at all, and the signature line is still
    // expected.
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_finish(a);
    return out;
}

// Returns what the command prints on standard output. Its exit status is dropped, and a failed
// popen gives an empty string, so callers have to notice trouble from the text itself.
std::string run(const std::string& cmd)
{
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char b[4096];
        std::size_t n;
        while ((n = fread(b, 1, sizeof b, p)) > 0)
            out.append(b, n);
        pclose(p);
    }
    return out;
}

// Relies on the shell's `command -v`, which exits with 0 when the name resolves. The name goes
// into the command line unquoted, so it has to be a plain program name.
bool have_program(const std::string& name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

TEST(MtreeWriter, WritesOneLinePerEntry)
{
    // Holds the run of keywords that most rows share, in the order the writer emits them. The
    // directory row spells its line out because its mode is 755.
    const std::string fixed = " gname=root uname=root time=1.0 mode=644 gid=0 uid=0";
    // Escapes are a backslash and three octal digits per byte: a space (0x20) is \040, '#' is
    // \043, '=' is \075, the backslash itself \134, and the two bytes c3 a9 become \303\251. A
    // link count shows for a file with two links, but not for the directory with three or for a
    // count of one.
    struct {
        const char* what;
        member m;
        std::string options;
        std::string line;
    } cases[] = {
        {"regular file", {"a", AE_IFREG | 0644, "0123456789"}, "", "a" + fixed + " type=file size=10"},
        {"link count", {"a", AE_IFREG | 0644, "", 2}, "", "a nlink=2" + fixed + " type=file size=0"},
        {"directory", {"d", AE_IFDIR | 0755, "", 3}, "",
         "d gname=root uname=root time=1.0 mode=755 gid=0 uid=0 type=dir"},
        {"symbolic link", {"l", AE_IFLNK | 0644, "", 1, "a b"}, "", "l" + fixed + " type=link link=a\\040b"},
        {"character device", {"c", AE_IFCHR | 0644, "", 1, "", "root", "root", 4, 5}, "",
         "c" + fixed + " type=char device=native,4,5"},
        {"block device", {"b", AE_IFBLK | 0644, "", 1, "", "root", "root", 8, 1}, "",
         "b" + fixed + " type=block device=native,8,1"},
        {"fifo", {"p", AE_IFIFO | 0644}, "", "p" + fixed + " type=fifo"},
        {"socket", {"s", AE_IFSOCK | 0644}, "", "s" + fixed + " type=socket"},
        {"unsafe bytes", {"a b#c=d\\e\xc3\xa9\x7f", AE_IFREG | 0644}, "",
         "a\\040b\\043c\\075d\\134e\\303\\251\\177" + fixed + " type=file size=0"},
        {"no names", {"a", AE_IFREG | 0644, "", 1, "", "", ""}, "",
         "a time=1.0 mode=644 gid=0 uid=0 type=file size=0"},
        {"keywords cleared", {"a", AE_IFREG | 0644, "xy"}, "!uname,!gname,!time,!mode,!gid,!uid",
         "a type=file size=2"},
        {"cksum", {"a", AE_IFREG | 0644, "abc"}, "!all,type,cksum", "a type=file cksum=1219131554"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole text is compared, so an extra keyword, a changed order or a trailing blank
        // fails as surely as a wrong value.
        EXPECT_EQ(write_spec({c.m}, c.options), "#mtree\n" + c.line + "\n");
    }
}

TEST(MtreeWriter, EmptyArchiveIsStillASpecification)
{
    EXPECT_EQ(write_spec({}), "#mtree\n");
}

// An unknown option is a warning and not a failure: the format stays selected. The message names
// the option without the "mtree:" prefix that picked the module.
TEST(MtreeWriter, RejectsUnknownOptions)
{
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_mtree(a), ARCHIVE_OK);
    EXPECT_EQ(archive_write_set_format_options(a, "mtree:bogus"), ARCHIVE_WARN);
    EXPECT_STREQ(archive_error_string(a), "Unsupported option ``bogus''");
    EXPECT_EQ(archive_format(a), ARCHIVE_FORMAT_MTREE);
    archive_write_finish(a);
}

TEST(MtreeWriter, DigestsMatchThePeerTools)
{
    const std::string data = "The quick brown fox\n";
    // mkstemp writes the final name into this array, so it must be a modifiable buffer and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mtree-digest-XXXXXX";
    const int fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    close(fd);
    const std::string path = tmpl;

    // Twice the data is handed over; only the entry's size counts.
    member m{"f", AE_IFREG | 0644, data + data};
    // The member carries 40 bytes and declares 20, the length of the file given to the tools. A
    // digest taken over everything handed in would therefore differ from theirs.
    m.size = static_cast<std::int64_t>(data.size());
    const std::string out = write_spec({m}, "!all,cksum,md5,sha1,sha256,sha384,sha512,rmd160");
    // The leading space and the '=' make the search match a whole keyword. The value starts after
    // both of them, hence size + 2, and ends at the next space or newline. An absent keyword gives
    // an empty string, which then fails the comparison.
    auto field = [&out](const std::string& key) {
        const auto p = out.find(" " + key + "=");
        if (p == std::string::npos) return std::string();
        const auto start = p + key.size() + 2;
        return out.substr(start, out.find_first_of(" \n", start) - start);
    };
    // Most option names differ from the keywords they produce: "md5" yields md5digest, while
    // "cksum" keeps its name. The table lists the produced keywords.
    struct {
        const char* keyword;
        const char* tool;
    } tools[] = {
        {"md5digest", "md5sum"},       {"sha1digest", "sha1sum"},     {"sha256digest", "sha256sum"},
        {"sha384digest", "sha384sum"}, {"sha512digest", "sha512sum"}, {"cksum", "cksum"},
    };
    for (const auto& t : tools) {
        SCOPED_TRACE(t.keyword);
        // Each tool is optional by itself, so a system with only some of them still checks the
        // digests it can.
        if (!have_program(t.tool)) continue;
        const std::string peer = run(std::string(t.tool) + " " + path);
        // The tools print the checksum first and more fields after a space, so the part before the
        // first space is the value.
        EXPECT_EQ(field(t.keyword), peer.substr(0, peer.find(' ')));
    }
    std::remove(path.c_str());
    // RIPEMD-160 has no common command; a known value stands in.
    const std::string abc = write_spec({{"a", AE_IFREG | 0644, "abc"}}, "!all,rmd160");
    EXPECT_EQ(abc, "#mtree\na rmd160digest=8eb208f7e05d987a9b044a8e98c6b087f15a0bfc\n");
}

// The regular file's header call still has to return ARCHIVE_OK, because write_spec checks it; the
// entry is dropped silently and its four bytes of data leave no trace.
TEST(MtreeWriter, DirOnlyWritesDirectoriesAlone)
{
    EXPECT_EQ(write_spec({{"d", AE_IFDIR | 0755}, {"d/f", AE_IFREG | 0644, "data"}}, "dironly,!all,type"),
              "#mtree\nd type=dir\n");
}

// Keywords start at column 16, so "a" is followed by 15 spaces. The 18-character name does not fit
// in front of that column and gets a line of its own. The first line holds 77 columns before its
// backslash, and size=3 would bring it to 84, so it moves down.
TEST(MtreeWriter, IndentsIntoColumns)
{
    const std::string out = write_spec({{"a", AE_IFREG | 0644, "abc"}, {"a-rather-long-name", AE_IFDIR | 0755}},
                                       "indent,sha256");
    EXPECT_EQ(out, "#mtree\n"
                   "a               gname=root uname=root time=1.0 mode=644 gid=0 uid=0 type=file \\\n"
                   "                size=3 \\\n"
                   "                sha256digest=ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad\n"
                   "a-rather-long-name \\\n"
                   "                gname=root uname=root time=1.0 mode=755 gid=0 uid=0 type=dir\n");
}

// The directory comes before any /set and states everything itself. After the /set line d/a and
// d/b need only their sizes. d/c states mode=600 on its own line without changing the shared
// value, so e/x can still rely on 644.
TEST(MtreeWriter, UseSetFactorsOutSharedValues)
{
    const std::string out = write_spec({{"d", AE_IFDIR | 0755},
                                        {"d/a", AE_IFREG | 0644, "1"},
                                        {"d/b", AE_IFREG | 0644, "22"},
                                        {"d/c", AE_IFREG | 0600, "", 1, "", "", "root"},
                                        {"e/x", AE_IFREG | 0644, "", 1, "", "", "root"}},
                                       "use-set,!time");
    EXPECT_EQ(out, "#mtree\n"
                   "d gname=root uname=root mode=755 gid=0 uid=0 type=dir\n"
                   "/set type=file uname=root uid=0 gname=root gid=0 mode=644\n"
                   "d/a size=1\n"
                   "d/b size=2\n"
                   "/unset uname\n"  // d/c has no user name: root must not stand for it
                   "d/c mode=600 size=0\n"
                   "e/x size=0\n");  // a new directory, but nothing new to set
}

// What this writer says can be read back by this system's reader.
TEST(MtreeWriter, ReaderReadsWhatWasWritten)
{
    // The blank in "a b" and the backslash in the link target are escaped on writing, so getting
    // them back unchanged tests the reader's decoding together with the line continuations and
    // /set lines.
    const std::string spec = write_spec({{"a b", AE_IFREG | 0600, "abc"}, {"d", AE_IFDIR | 0750, "", 2},
                                         {"d/l", AE_IFLNK | 0777, "", 1, "t\\x"}},
                                        "all,indent,use-set");
    char tmpl[] = "/tmp/mtree-rt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // The reader resolves names against the working directory, which belongs to the whole process.
    // It is saved here and put back at the end so that later tests are not affected.
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(tmpl);
    // The file whose data the mtree file states; the mtree file's own keywords win.
    std::ofstream("a b", std::ios::binary) << "abc";
    archive* a = archive_read_new();
    archive_read_support_format_all(a);
    // The text is read from this string's own storage, so the string must outlive the archive.
    ASSERT_EQ(archive_read_open_memory(a, const_cast<char*>(spec.data()), spec.size()), ARCHIVE_OK);
    struct {
        const char* name;
        mode_t mode;
        const char* symlink;
    } want[] = {{"a b", AE_IFREG | 0600, ""}, {"d", AE_IFDIR | 0750, ""}, {"d/l", AE_IFLNK | 0777, "t\\x"}};
    for (const auto& w : want) {
        archive_entry* e = nullptr;
        ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK) << archive_error_string(a);
        EXPECT_STREQ(archive_entry_pathname(e), w.name);
        EXPECT_EQ(archive_entry_mode(e), w.mode);
        EXPECT_STREQ(archive_entry_uname(e), "root");
        EXPECT_EQ(archive_entry_mtime(e), 1);
        // EXPECT_STREQ treats a null pointer and "" as different, so the null of an entry without
        // a link is mapped to the table's empty string.
        EXPECT_STREQ(archive_entry_symlink(e) ? archive_entry_symlink(e) : "", w.symlink);
    }
    archive_entry* e = nullptr;
    EXPECT_EQ(archive_read_next_header(a, &e), ARCHIVE_EOF);
    archive_read_finish(a);
    std::filesystem::current_path(old);
    std::filesystem::remove_all(tmpl);
}

// The comparison is memberwise, so a difference in any field makes two lists unequal. Modes and
// times are left out; only names and ownership are held here.
struct read_back_entry {
    std::string name, uname, gname;
    std::int64_t uid, gid;
    bool operator==(const read_back_entry&) const = default;
};

// Lets a failed comparison print an entry readably, for example as "d/x root:root 0:0".
std::ostream& operator<<(std::ostream& o, const read_back_entry& e)
{
    return o << e.name << " " << e.uname << ":" << e.gname << " " << e.uid << ":" << e.gid;
}

// Reads an mtree file back with this system's reader, in an empty
// directory, so that only the text speaks.
std::vector<read_back_entry> read_back(const std::string& spec)
{
    char tmpl[] = "/tmp/mtree-back-XXXXXX";
    EXPECT_NE(mkdtemp(tmpl), nullptr);
    const auto old = std::filesystem::current_path();
    // Entering the new directory keeps files from the caller's directory from supplying attributes
    // to entries of the same name.
    std::filesystem::current_path(tmpl);
    std::vector<read_back_entry> got;
    archive* a = archive_read_new();
    archive_read_support_format_mtree(a);
    EXPECT_EQ(archive_read_open_memory(a, const_cast<char*>(spec.data()), spec.size()), ARCHIVE_OK);
    archive_entry* e;
    // The described files are not on the disk: entries with sizes fail,
    // and are still described.
    for (int r; (r = archive_read_next_header(a, &e)) != ARCHIVE_EOF && r != ARCHIVE_FATAL;) {
        // A null name becomes an empty string, the form in which the expected list describes an
        // entry without one.
        auto text = [](const char* s) { return std::string(s ? s : ""); };
        got.push_back({text(archive_entry_pathname(e)), text(archive_entry_uname(e)), text(archive_entry_gname(e)),
                       static_cast<std::int64_t>(archive_entry_uid(e)), static_cast<std::int64_t>(archive_entry_gid(e))});
    }
    archive_read_finish(a);
    std::filesystem::current_path(old);
    std::filesystem::remove_all(tmpl);
    return got;
}

// Whatever the order and the options, every entry reads back with its own
// name and owner: a top-level name after a top-level directory stays at
// the top, and /set never lends an entry a name it does not have.
TEST(MtreeWriter, EntriesReadBackAsTheyWere)
{
    // The ids sit beside the member because make_entry sets both to 0; the loop overwrites them
    // before the header is written.
    struct owned {
        member m;
        std::int64_t uid, gid;
    };
    // The order of the rows matters. The nameless d/nobody stands between entries owned by root
    // and by bob, so a shared name must be withdrawn and later stated again. "f" follows "d/x" to
    // show that leaving a directory returns to the top.
    const std::vector<owned> tree = {
        {{"d", AE_IFDIR | 0755}, 0, 0},
        {{"d/x", AE_IFREG | 0644, "x"}, 0, 0},
        {{"f", AE_IFREG | 0644, "f"}, 0, 0},
        {{"d/nobody", AE_IFREG | 0644, "", 1, "", "", ""}, 1234, 2345},
        {{"d/other", AE_IFREG | 0644, "", 1, "", "bob", "staff"}, 0, 0},  // same ids, other names
        {{"e", AE_IFDIR | 0755}, 0, 0},
        {{"e/sub", AE_IFDIR | 0755}, 0, 0},
        {{"g", AE_IFREG | 0600, "", 1, "", "", ""}, 1234, 2345},
        {{"h", AE_IFDIR | 0700, "", 1, "", "", ""}, 7, 8},
        {{"i", AE_IFREG | 0644, "i"}, 0, 0},
    };
    std::vector<read_back_entry> want;
    for (const auto& t : tree)
        want.push_back({t.m.name, t.m.uname, t.m.gname, t.uid, t.gid});
    for (const char* options : {"", "use-set", "use-set,indent", "all,use-set", "!uname,!gname,use-set"}) {
        SCOPED_TRACE(options);
        std::string out;
        archive* a = archive_write_new();
        ASSERT_EQ(archive_write_set_format_mtree(a), ARCHIVE_OK);
        ASSERT_EQ(archive_write_set_format_options(a, options), ARCHIVE_OK);
        ASSERT_EQ(archive_write_open(a, &out, nullptr, append_out, nullptr), ARCHIVE_OK);
        for (const auto& t : tree) {
            entry_ptr e = make_entry(t.m);
            archive_entry_set_uid(e.get(), static_cast<uid_t>(t.uid));
            archive_entry_set_gid(e.get(), static_cast<gid_t>(t.gid));
            ASSERT_EQ(archive_write_header(a, e.get()), ARCHIVE_OK);
            archive_write_data(a, t.m.data.data(), t.m.data.size());
        }
        ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
        archive_write_finish(a);
        auto expected = want;
        // The options that clear both names leave none to read back, so both are blanked in the
        // expected list. The ids stay, since their keywords are still written.
        if (std::string_view(options).find("!uname") != std::string_view::npos)
            for (auto& w : expected)
                w.uname = w.gname = "";
        EXPECT_EQ(read_back(out), expected) << out;
    }
}

// An mtree file written from a tree on the disk passes the peer's check
// of that tree, digests and all.
TEST(MtreeWriter, PeerVerifiesTheTree)
{
    if (!have_program("mtree"))
        GTEST_SKIP() << "peer mtree not installed";
    char tmpl[] = "/tmp/mtree-peer-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::filesystem::path root = tmpl;
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(root);
    std::filesystem::create_directories("tree/sub dir");
    std::ofstream("tree/a") << "hello\n";
    // The blank, '#' and '=' in the name need escaping, and 100000 bytes make the digests run over
    // far more than one hash block.
    std::ofstream("tree/sub dir/b#=") << std::string(100000, 'z');
    std::filesystem::create_symlink("a", "tree/l");
    std::filesystem::current_path("tree");

    std::string out;
    archive* disk = archive_read_disk_new();
    // Without the lookup the entries would carry only numeric ids; with it the user and group
    // names are filled in too.
    archive_read_disk_set_standard_lookup(disk);
    archive* w = archive_write_new();
    ASSERT_EQ(archive_write_set_format_mtree(w), ARCHIVE_OK);
    // The words apply from left to right: everything is switched on, then file flags are taken
    // out.
    ASSERT_EQ(archive_write_set_format_options(w, "all,!flags,use-set,indent"), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open(w, &out, nullptr, append_out, nullptr), ARCHIVE_OK);
    for (const char* name : {".", "./a", "./l", "./sub dir", "./sub dir/b#="}) {
        SCOPED_TRACE(name);
        entry_ptr e(archive_entry_new());
        archive_entry_copy_pathname(e.get(), name);
        // With a descriptor of -1 and no stat result, the call finds the file by the entry's path,
        // which is why the test has moved into the tree.
        ASSERT_EQ(archive_read_disk_entry_from_file(disk, e.get(), -1, nullptr), ARCHIVE_OK);
        ASSERT_EQ(archive_write_header(w, e.get()), ARCHIVE_OK);
        // The digests are computed from the data handed over, so regular files must be sent in
        // full; the directories and the link have none.
        if (archive_entry_filetype(e.get()) == AE_IFREG) {
            std::ifstream in(name, std::ios::binary);
            const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            archive_write_data(w, data.data(), data.size());
        }
    }
    EXPECT_EQ(archive_write_close(w), ARCHIVE_OK);
    archive_write_finish(w);
    archive_read_finish(disk);
    std::filesystem::current_path(root);
    // The specification is placed beside the tree and not in it, or the peer would find a file
    // that no line describes.
    std::ofstream("spec") << out;

    EXPECT_EQ(std::system("mtree -f spec -p tree >peer.out 2>&1"), 0) << run("cat peer.out") << out;
    // A changed file is found out.
    std::ofstream("tree/a") << "HELLO\n";
    // Both texts are six bytes long, so the size cannot give the change away; it has to be noticed
    // by other keywords such as the digests.
    EXPECT_NE(std::system("mtree -f spec -p tree >/dev/null 2>&1"), 0);

    std::filesystem::current_path(old);
    std::filesystem::remove_all(root);
}

} // namespace
