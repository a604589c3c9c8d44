// CLI tests: hemlo -t and -x against archives made by peer tools at test time.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "cli_support.h"
#include "tarfile_script.h"

using clitest::CliTest;
namespace fs = std::filesystem;

namespace {

// Closing line of standard error when a run meets an error and still carries on to the end. Tests
// append it to the expected messages. Errors that stop the run at once, such as a failed chdir,
// are expected without it.
const std::string delayed = "hemlo: Error exit delayed from previous errors.\n";

using clitest::tarfile_script;

// What expect_same_tree compares for one object. The stat record starts zeroed, and content stays
// empty for directories, devices and FIFOs, so for those the mode alone tells the kind apart.
struct node {
    struct stat st {};
    std::string content;  // file data or link target
};

// Every object under `root`, by relative path, without following links.
std::map<std::string, node> snapshot(const fs::path& root)
{
    // The root directory itself gets no entry, so its own mode and time are not compared.
    std::map<std::string, node> m;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        node n;
        const std::string p = it->path().string();
        // lstat rather than stat, so a symlink is described by its own mode and a dangling one can
        // still be examined.
        lstat(p.c_str(), &n.st);
        if (S_ISREG(n.st.st_mode))
            n.content = clitest::slurp(p);
        else if (S_ISLNK(n.st.st_mode))
            n.content = fs::read_symlink(it->path()).string();
        m[fs::relative(it->path(), root).string()] = n;
    }
    return m;
}

// The extracted tree matches the source: types, contents, link targets,
// permission bits, modification times of files and directories, and
// which names share an inode.
void expect_same_tree(const fs::path& src, const fs::path& out)
{
    // Equal sizes together with finding each source name in the output prove that both trees hold
    // the same set of names; nothing extra can hide in the output. A failing ASSERT here returns
    // from this helper only, and the calling test goes on with its next step.
    const auto a = snapshot(src), b = snapshot(out);
    ASSERT_EQ(a.size(), b.size());
    // Inode numbers differ between the two trees, so hard links are compared through names. Each
    // map holds the first name met for an inode.
    std::map<ino_t, std::string> src_first, out_first;
    for (const auto& [name, s] : a) {
        SCOPED_TRACE(name);
        auto it = b.find(name);
        ASSERT_NE(it, b.end());
        const node& o = it->second;
        // The mode word holds the file type as well as the permission, setuid, setgid and sticky
        // bits, so this one comparison covers all of them. Owners are not compared.
        EXPECT_EQ(s.st.st_mode, o.st.st_mode);
        EXPECT_EQ(s.content, o.content);
        // Whole seconds are compared, since the older tar formats store no fraction. Times of
        // symlinks are left out.
        if (!S_ISLNK(s.st.st_mode)) {
            EXPECT_EQ(s.st.st_mtim.tv_sec, o.st.st_mtim.tv_sec);
        }
        if (S_ISREG(s.st.st_mode)) {
            // emplace leaves an existing entry alone and reports whether it inserted. Suppose p
            // and q share inode 7 in the source and 9 in the output: p is inserted in both maps,
            // then q is refused in both, and both entries still say p. If q had been extracted as
            // a separate copy, its insertion would succeed on the output side and the two flags
            // would differ.
            const auto [sf, s_new] = src_first.emplace(s.st.st_ino, name);
            const auto [of, o_new] = out_first.emplace(o.st.st_ino, name);
            EXPECT_EQ(s_new, o_new);
            EXPECT_EQ(sf->second, of->second);
        }
    }
}

// Renders a time the way the listing should show it. The runs it is compared with set TZ=UTC, so
// the test does not depend on the time zone of the machine. The layouts passed in give 12
// characters, well within the buffer.
std::string utc(std::time_t t, const char* layout)
{
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[100];
    std::strftime(buf, sizeof buf, layout, &tm);
    return buf;
}

} // namespace

// Fixture for tests that generate archives with Python scripts or pack a prepared tree. A skip
// raised in SetUp keeps the test body from running, so the tests need no Python check of their
// own.
class ListExtract : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        if (!clitest::have_program("python3"))
            GTEST_SKIP() << "python3 not installed";
    }
    // Builds the archive with the script body; fails the test if Python does.
    void make_archive(const std::string& archive, const std::string& body, const std::string& format = "PAX")
    {
        // The script is rewritten and run on each call, so one test can build several archives.
        // The ASSERT below leaves just this helper: after a Python error the test is marked failed
        // but continues. The default PAX format matters to tests with fractional or huge times,
        // which a plain ustar header cannot hold.
        write_file("gen.py", tarfile_script(archive, body, format));
        const auto r = run("python3 gen.py");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // A small tree with every common kind of object and fixed times.
    void make_tree(const std::string& root)
    {
        // The tree covers a file longer than one 512-byte block, an empty file, nested
        // directories, an executable, a live and a dangling symlink, and a second name for f.
        write_file(root + "/f", "hello\n");
        write_file(root + "/d/g", std::string(70000, 'g'));
        write_file(root + "/d/e/empty", "");
        write_file(root + "/x.sh", "#!/bin/sh\n");
        const std::string p = path(root);
        // touch comes last because creating links changes the time of the directory that holds
        // them. Its -h sets the time of the symlinks themselves; without it, touching dangling
        // would create d/nowhere. The date lies far in the past, so a time that extraction failed
        // to restore shows up as a difference.
        ASSERT_EQ(run("cd '" + p + "' && ln -s f l && ln -s d/nowhere dangling && ln f hard && chmod 755 x.sh"
                      " && chmod 700 d/e && touch -h -d @1000000000 f hard l dangling x.sh d/g d/e/empty d/e d ."
                      ).status, 0);
    }
};

// The peer's own listing of the same archive is the expected output, so order, the leading "./"
// and the trailing slash of directories must all agree.
TEST_F(ListExtract, ListsWhatPeerTarArchived)
{
    if (!clitest::have_program("tar"))
        GTEST_SKIP() << "peer tar not installed";
    make_tree("src");
    for (const char* format : {"gnu", "posix", "ustar"}) {
        SCOPED_TRACE(format);
        ASSERT_EQ(run(std::string("tar --format=") + format + " -cf a.tar -C src .").status, 0);
        const auto peer = run("tar -tf a.tar");
        const auto r = run(HEMLO " -tf a.tar");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, peer.out);
        EXPECT_EQ(r.err, "");
    }
}

// Packs with the peer, unpacks here, then compares the result with the source object by object
// through expect_same_tree.
TEST_F(ListExtract, ExtractsWhatPeerTarArchived)
{
    if (!clitest::have_program("tar"))
        GTEST_SKIP() << "peer tar not installed";
    make_tree("src");
    for (const char* format : {"gnu", "posix"}) {
        SCOPED_TRACE(format);
        ASSERT_EQ(run(std::string("tar --format=") + format + " -cf a.tar -C src .").status, 0);
        // A fresh directory for each format; otherwise files left by the previous round could make
        // a failed extraction look complete.
        ASSERT_EQ(run("rm -rf out && mkdir out").status, 0);
        const auto r = run(HEMLO " -xf a.tar -C out");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expect_same_tree(path("src"), path("out"));
    }
}

// Same round trip as with the peer tar, with Python's tarfile as the writer and ustar among the
// formats. Adding src under the name '.' makes the members land directly in the target directory.
TEST_F(ListExtract, ExtractsWhatPythonTarfileArchived)
{
    make_tree("src");
    for (const char* format : {"PAX", "GNU", "USTAR"}) {
        SCOPED_TRACE(format);
        write_file("pack.py", std::string("import tarfile\n"
                                          "with tarfile.open('a.tar', 'w', format=tarfile.") + format +
                                  "_FORMAT) as t:\n    t.add('src', arcname='.')\n");
        ASSERT_EQ(run("python3 pack.py").status, 0);
        ASSERT_EQ(run("rm -rf out && mkdir out").status, 0);
        const auto r = run(HEMLO " -xf a.tar -C out");
        EXPECT_EQ(r.status, 0) << r.err;
        expect_same_tree(path("src"), path("out"));
        // tarfile drops the trailing '/' of directory names; so does the comparison.
        const auto names = run("python3 -c \"import tarfile; print('\\n'.join(tarfile.open('a.tar').getnames()))\"");
        EXPECT_EQ(run(HEMLO " -tf a.tar | sed 's,/$,,'").out, names.out);
    }
}

// Compares the whole listing as one string, because the column widths depend on the entries
// printed before, and a line checked alone would not show that.
TEST_F(ListExtract, VerboseLinesForEveryKindOfEntry)
{
    const std::time_t now = std::time(nullptr);
    // The listing shows a time of day for dates near now and a year for others. Ages of 100 and
    // 200 days are taken from the current clock, so each entry stays on its side of the limit
    // whenever the test runs.
    const std::time_t recent = now - 100 * 86400, old = now - 200 * 86400;
    make_archive("a.tar",
                 "reg('f', b'hello')\n"
                 "add(tarfile.DIRTYPE, 'd/')\n"
                 "add(tarfile.SYMTYPE, 'l', linkname='f', mode=0o777)\n"
                 "add(tarfile.LNKTYPE, 'h', linkname='f', mode=0o644)\n"
                 "add(tarfile.CHRTYPE, 'tty', devmajor=4, devminor=7, mode=0o620)\n"
                 "add(tarfile.BLKTYPE, 'sda', devmajor=8, devminor=0, mode=0o660)\n"
                 "add(tarfile.FIFOTYPE, 'p', mode=0o644)\n"
                 "reg('suid', b'', mode=0o4755)\n"
                 "reg('anon', b'x', uname='', gname='', uid=4242, gid=42)\n"
                 "reg('a\\nb', b'')\n"
                 "reg('recent', b'', mtime=" + std::to_string(recent) + ")\n"
                 "reg('old', b'', mtime=" + std::to_string(old) + ")\n"
                 "reg('far', b'', mtime=10**18)\n"
                 "reg('wide', b'123456', uname='averyverylongname', gname='groupofwidth')\n"
                 "reg('after', b'')\n");
    // Entries without an mtime get this date. Two blanks before the year keep the date at 12
    // characters, as wide as one with hours and minutes. Group and size share a column: "staff",
    // seven blanks and "5" make 13 characters. "groupofwidth 6" needs 14, so the following entry
    // has eight blanks between "staff" and "0". The owner column grows likewise from 6 to 17.
    // Devices show major and minor numbers in place of the size, and an entry with no owner names
    // shows its ids.
    const std::string y2001 = " Jan  1  2001 ";
    // The mode text has a blank at its end where an ACL mark would go.
    const std::vector<std::string> want = {
        "-rw-r--r--  0 alice  staff       5" + y2001 + "f",
        "drwxr-xr-x  0 alice  staff       0" + y2001 + "d/",
        "lrwxrwxrwx  0 alice  staff       0" + y2001 + "l -> f",
        "hrw-r--r--  0 alice  staff       0" + y2001 + "h link to f",
        "crw--w----  0 alice  staff     4,7" + y2001 + "tty",
        "brw-rw----  0 alice  staff     8,0" + y2001 + "sda",
        "prw-r--r--  0 alice  staff       0" + y2001 + "p",
        "-rwsr-xr-x  0 alice  staff       0" + y2001 + "suid",
        "-rw-r--r--  0 4242   42          1" + y2001 + "anon",
        "-rw-r--r--  0 alice  staff       0" + y2001 + "a\\nb",
        "-rw-r--r--  0 alice  staff       0 " + utc(recent, "%b %e %H:%M") + " recent",
        "-rw-r--r--  0 alice  staff       0 " + utc(old, "%b %e  %Y") + " old",
        "-rw-r--r--  0 alice  staff       0 1000000000000000000 far",
        // Wider owner and group widen the columns from here on.
        "-rw-r--r--  0 averyverylongname groupofwidth 6" + y2001 + "wide",
        "-rw-r--r--  0 alice             staff        0" + y2001 + "after",
    };
    std::string joined;
    for (const auto& line : want)
        joined += line + "\n";
    // TZ=UTC makes the printed times match those computed by utc().
    const auto r = run("TZ=UTC " HEMLO " -tvf a.tar");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, joined);
    EXPECT_EQ(r.err, "");

    // -O moves the listing to standard error.
    const auto o = run("TZ=UTC " HEMLO " -tvOf a.tar");
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, joined);

    // --numeric-owner shows the ids.
    const auto n = run("TZ=UTC " HEMLO " -tvf a.tar --numeric-owner f");
    EXPECT_EQ(n.out, "-rw-r--r--  0 1000   100         5" + y2001 + "f\n");
}

// The text after "Archive Format: " is not pinned down; the test fixes that the line appears, on
// which stream it appears, and that no compression is reported.
TEST_F(ListExtract, ExtraVerbosityAddsTheFormatLine)
{
    make_archive("a.tar", "reg('f', b'hello')");
    const auto r = run(HEMLO " -tvvf a.tar");
    EXPECT_EQ(r.status, 0);
    ASSERT_NE(r.out.find(" f\n"), std::string::npos);
    EXPECT_NE(r.out.find("Archive Format: "), std::string::npos);
    EXPECT_NE(r.out.find(",  Compression: none\n"), std::string::npos);
    // With -O the data owns standard output, so the line goes to standard error.
    const auto x = run(HEMLO " -xvvvOf a.tar");
    EXPECT_EQ(x.out, "hello");
    EXPECT_NE(x.err.find("Archive Format: "), std::string::npos);
}

// Backslashes pass through two languages: 'a\\nb' here is a\nb in the Python script, which makes a
// real newline in the name. The listing must turn it back into backslash and n, or one entry would
// read as two lines. A literal backslash is doubled so that it cannot be mistaken for an escape,
// and the escape character becomes octal \033. The file on disk keeps the raw name.
TEST_F(ListExtract, NamesAreEscapedInListings)
{
    make_archive("a.tar", "reg('a\\nb'); reg('c\\\\d'); reg('e\\x1b[2Jf'); reg('g\\tz')");
    const auto r = run(HEMLO " -tf a.tar");
    EXPECT_EQ(r.out, "a\\nb\nc\\\\d\ne\\033[2Jf\ng\\tz\n");
    const auto x = run("mkdir out && " HEMLO " -xvf a.tar -C out");
    EXPECT_EQ(x.err, "x a\\nb\nx c\\\\d\nx e\\033[2Jf\nx g\\tz\n");
    EXPECT_TRUE(fs::exists(path("out/a\nb")));
}

// All cases list the same three members, so the expected output shows directly which ones a
// selection kept. A pattern that matches nothing makes the status 1, but the members that did
// match are still listed first.
TEST_F(ListExtract, PatternsSelectAndReportMisses)
{
    make_archive("a.tar", "reg('a/b', b'1'); reg('a/c', b'2'); reg('z', b'3')");
    struct { std::string args; std::string out; std::string err; int status; } cases[] = {
        {"a/b", "a/b\n", "", 0},
        {"'a/*'", "a/b\na/c\n", "", 0},
        {"a", "a/b\na/c\n", "", 0},                       // a directory prefix selects below it
        {"z nope", "z\n", "hemlo: nope: Not found in archive\n" + delayed, 1},
        {"--exclude 'a/*'", "z\n", "", 0},
        {"--exclude z a", "a/b\na/c\n", "", 0},
        {"-T list", "a/c\nz\n", "", 0},
        {"--null -T nlist", "a/b\n", "", 0},
        {"-X xlist", "a/c\n", "", 0},
        {"--include z", "z\n", "", 0},
        {"-q a/b", "a/b\n", "", 0},
        {"-q", "", "", 0},                               // nothing asked for: nothing read
        {"--strip-components 1", "a/b\na/c\nz\n", "", 0},   // listings show names as archived
    };
    write_file("list", "a/c\nz\n");
    // The length is given because a string built from the bare literal would end at the NUL, and
    // that NUL is the separator --null asks for.
    write_file("nlist", std::string("a/b\0", 4));
    write_file("xlist", "a/b\nz\n");
    for (const auto& t : cases) {
        SCOPED_TRACE(t.args);
        const auto r = run(HEMLO " -tf a.tar " + t.args);
        EXPECT_EQ(r.out, t.out);
        EXPECT_EQ(r.err, t.err);
        EXPECT_EQ(r.status, t.status);
    }
}

TEST_F(ListExtract, FastReadStopsAfterTheLastPattern)
{
    // The archive is cut off after the first member; -q never reaches the cut.
    make_archive("a.tar", "reg('a/b', b'1' * 600); reg('c', b'2' * 5000)");
    // The first 2048 bytes hold the header of a/b (512), its 600 data bytes padded to 1024, and
    // the header of c (512). All 5000 data bytes of c are gone. Without -q the reader goes on past
    // a/b and runs into the missing data, hence status 1 although a/b itself is complete.
    ASSERT_EQ(run("head -c 2048 a.tar > cut.tar").status, 0);
    const auto q = run(HEMLO " -xqf cut.tar -O a/b");
    EXPECT_EQ(q.status, 0) << q.err;
    EXPECT_EQ(q.out, std::string(600, '1'));
    const auto full = run(HEMLO " -xf cut.tar -O a/b");
    EXPECT_EQ(full.status, 1);
}

TEST_F(ListExtract, ExtractOptions)
{
    // A setuid mode and a fixed time on f serve the -p and -m cases. The hard link under top shows
    // whether renaming and stripping also reach link targets.
    make_archive("a.tar",
                 "reg('f', b'new', mtime=1500000000, mode=0o4751)\n"
                 "reg('top/mid/leaf', b'leaf')\n"
                 "add(tarfile.LNKTYPE, 'top/mid/hard', linkname='top/mid/leaf', mode=0o644)\n");
    // setup and check run in the test directory and so name files under out/, while hemlo runs
    // inside out. Patterns select by the archived name: 'top' still matches when -s turns it into
    // T. Stripping one component leaves nothing of f, which is then skipped without an error. In
    // the LEAF case "leaf2" is the file's content, which has no newline, followed by a link count
    // of 2. With -C sub, ../a.tar is still found from out, not from out/sub.
    struct {
        std::string setup, args, check, want_check;
        int status;
    } cases[] = {
        {"", "", "cat out/f; stat -c %Y out/f", "new1500000000\n", 0},
        {"", "-m", "test $(stat -c %Y out/f) -gt 1500000000 && echo now", "now\n", 0},
        {"", "-p", "stat -c %a out/f", "4751\n", 0},
        {"echo old > out/f", "-k f", "cat out/f", "old\n", 1},
        // A skip the user asked for is no failure.
        {"echo old > out/f && touch -d @1600000000 out/f", "--keep-newer-files f", "cat out/f", "old\n", 0},
        {"echo old > out/f && touch -d @1400000000 out/f", "--keep-newer-files f", "cat out/f", "new", 0},
        {"ln -s nowhere out/f", "-U f", "test -L out/f || cat out/f", "new", 0},
        {"", "--strip-components 1", "find out | sort", "out\nout/mid\nout/mid/hard\nout/mid/leaf\n", 0},
        {"", "--strip-components 2", "find out | sort", "out\nout/hard\nout/leaf\n", 0},
        {"", "--strip-components 5", "find out | sort", "out\n", 0},
        {"", "-s ',^top,T,s' top", "find out | sort", "out\nout/T\nout/T/mid\nout/T/mid/hard\nout/T/mid/leaf\n", 0},
        // Without the s flag the link still points at the old name, which is not there.
        {"", "-s ',^top,T,' top", "find out | sort", "out\nout/T\nout/T/mid\nout/T/mid/leaf\n", 1},
        {"", "-s ',leaf,LEAF,s' top", "cat out/top/mid/LEAF; stat -c %h out/top/mid/hard",
         "leaf2\n", 0},
        {"", "-s ',^f$,,' f", "ls out", "", 0},   // edited to nothing: skipped
        {"mkdir out/sub", "-C sub f", "cat out/sub/f", "new", 0},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.args);
        ASSERT_EQ(run("rm -rf out && mkdir out").status, 0);
        if (!t.setup.empty()) {
            ASSERT_EQ(run(t.setup).status, 0);
        }
        const auto r = run("cd out && " HEMLO " -xf ../a.tar " + t.args);
        EXPECT_EQ(r.status, t.status) << r.err;
        // The output of the check command is compared, not its status, so a check such as "test -L
        // out/f || cat out/f" fails by printing nothing.
        EXPECT_EQ(run(t.check).out, t.want_check);
    }
}

// Without -v the message is a line of its own beginning with the entry name. With -v the "x f" is
// already written when the failure comes, so the reason completes that same line. In both runs the
// existing file keeps its content.
TEST_F(ListExtract, ExtractFailuresNameTheEntry)
{
    make_archive("a.tar", "reg('f', b'new')");
    write_file("out/f", "old");
    const auto quiet = run("cd out && " HEMLO " -xkf ../a.tar");
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, "f: Already exists\n" + delayed);
    const auto loud = run("cd out && " HEMLO " -xkvf ../a.tar");
    EXPECT_EQ(loud.status, 1);
    EXPECT_EQ(loud.err, "x f: Already exists\n" + delayed);
    EXPECT_EQ(read_file("out/f"), "old");
}

TEST_F(ListExtract, OwnersAsRoot)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The name and the number disagree on purpose: the name belongs to an existing account while
    // 4242 stands for the stored id, so the resulting owner tells which of the two was used.
    make_archive("a.tar", "reg('f', b'x', uname='nobody', gname='nogroup', uid=4242, gid=4343)");
    // The value keeps the newline printed by id, just as the output of stat does, so the two can
    // be compared directly.
    const auto nobody = run("id -u nobody").out;
    if (nobody.empty())
        GTEST_SKIP() << "no user nobody";
    // A user name known to the system wins over the stored id unless --numeric-owner is given.
    // With -o or --no-same-owner files stay with the running user, here root with id 0. When both
    // forms are given the later one counts.
    struct { std::string args, want; } cases[] = {
        {"", nobody},
        {"--numeric-owner", "4242\n"},
        {"-o", "0\n"},
        {"--no-same-owner", "0\n"},
        {"--no-same-owner --same-owner", nobody},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.args);
        ASSERT_EQ(run("rm -rf out && mkdir out").status, 0);
        EXPECT_EQ(run(HEMLO " -xf a.tar -C out " + t.args).status, 0);
        EXPECT_EQ(run("stat -c %u out/f").out, t.want);
    }
}

// Data of several members comes out joined with nothing between them, and the directory adds
// nothing. Names from -v go to standard error, so they cannot mix with the data. No file may be
// created on the way.
TEST_F(ListExtract, DataToStandardOutput)
{
    make_archive("a.tar", "reg('a', b'first\\n'); add(tarfile.DIRTYPE, 'd'); reg('d/b', b'second\\n')");
    const auto r = run(HEMLO " -xOf a.tar");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "first\nsecond\n");
    EXPECT_EQ(r.err, "");
    const auto v = run(HEMLO " -xvOf a.tar d/b");
    EXPECT_EQ(v.out, "second\n");
    EXPECT_EQ(v.err, "x d/b\n");
    EXPECT_FALSE(fs::exists(path("a")));
}

TEST_F(ListExtract, SparseMembersToStandardOutputKeepTheirHoles)
{
    if (!clitest::have_program("tar"))
        GTEST_SKIP() << "peer tar not installed";
    // sp is 300 KiB long: "middle" stands at 102400 and "tail" at 307196, so its four bytes end
    // exactly at 307200. conv=notrunc keeps the later writes from cutting the file. The rest are
    // holes, which read as zeros.
    ASSERT_EQ(run("printf head > lead && dd if=/dev/zero of=sp bs=1k seek=300 count=0 2>/dev/null"
                  " && printf middle | dd of=sp bs=1k seek=100 conv=notrunc 2>/dev/null"
                  " && printf tail | dd of=sp bs=1 seek=307196 conv=notrunc 2>/dev/null").status, 0);
    // The four bytes of lead come first, so sp does not start at offset 0 of the output. Hole
    // positions must be counted from where the member begins; counted from the start of the file,
    // everything in sp would land four bytes early.
    const std::string want = read_file("lead") + read_file("sp");
    for (const char* format : {"gnu", "posix"}) {
        SCOPED_TRACE(format);
        ASSERT_EQ(run(std::string("tar --sparse --format=") + format + " -cf s.tar lead sp").status, 0);
        EXPECT_EQ(run(HEMLO " -xOf s.tar | cat").out, want);           // a pipe
        ASSERT_EQ(run("rm -f o && " HEMLO " -xOf s.tar > o").status, 0);  // a file, after another member
        EXPECT_EQ(read_file("o"), want);
        // A file opened for appending takes each write at its end wherever the offset was moved,
        // so holes cannot be made by seeking and the zeros have to be written out.
        ASSERT_EQ(run("printf pre > o && " HEMLO " -xOf s.tar >> o").status, 0);
        EXPECT_EQ(read_file("o"), "pre" + want);
        ASSERT_EQ(run("rm -rf out && mkdir out && " HEMLO " -xSf s.tar -C out").status, 0);
        EXPECT_EQ(read_file("out/sp"), read_file("sp"));
    }
}

TEST_F(ListExtract, HostileNamesStayInsideTheTarget)
{
    const std::string outside = path("outside");
    write_file("outside/secret", "keep");
    // Without -P the first name is refused for its '..', and the absolute name is placed below the
    // target. The symlink l is created, but writing through it is refused. The hard link's target
    // loses its '/' too and then names a file that does not exist inside the target, so h first
    // fails; the regular member h after it can still be created.
    make_archive("evil.tar",
                 "reg('../escape', b'bad')\n"
                 "reg('" + outside + "/abs', b'bad')\n"
                 "add(tarfile.SYMTYPE, 'l', linkname='../outside', mode=0o777)\n"
                 "reg('l/through', b'bad')\n"
                 "add(tarfile.LNKTYPE, 'h', linkname='" + outside + "/secret', mode=0o644)\n"
                 "reg('h', b'bad')\n"
                 "reg('ok', b'fine')\n");
    ASSERT_EQ(run("mkdir target").status, 0);
    const auto before = snapshot(path("outside"));
    const auto r = run("cd target && " HEMLO " -xf ../evil.tar");
    EXPECT_EQ(r.status, 1);
    // Messages follow archive order. The slash warning appears at the second member and is not
    // repeated for the link target of h.
    EXPECT_EQ(r.err,
              "../escape: Path contains '..'\n"
              "hemlo: Removing leading '/' from member names\n"
              "l/through: Cannot extract through symlink l\n"
              "h: Can't create 'h': No such file or directory\n" + delayed)
        << r.err;
    EXPECT_EQ(snapshot(path("outside")).size(), before.size());
    EXPECT_EQ(read_file("outside/secret"), "keep");
    EXPECT_FALSE(fs::exists(path("escape")));
    // substr(1) drops the leading '/' of the absolute path, giving the place below the target
    // where the member must land.
    EXPECT_EQ(read_file("target/" + outside.substr(1) + "/abs"), "bad");
    EXPECT_EQ(read_file("target/ok"), "fine");

    // -P trusts the archive: everything lands where it says.
    const auto p = run("cd target && " HEMLO " -xPf ../evil.tar");
    EXPECT_EQ(read_file("escape"), "bad");
    EXPECT_EQ(read_file("outside/abs"), "bad");
    EXPECT_EQ(read_file("outside/through"), "bad");
}

// Patterns are given as the names stand in the archive, slashes included, and the names are
// shortened afterwards. From '/../../x3' the whole leading '/../..' goes, so the file lands at
// out/x3.
TEST_F(ListExtract, LeadingSlashWarningComesOnce)
{
    make_archive("a.tar",
                 "reg('/x1', b'1'); reg('//x2', b'2'); reg('/../../x3', b'3'); reg('/', b'')\n"
                 "add(tarfile.LNKTYPE, 'hl', linkname='/x1', mode=0o644)");
    const auto r = run("mkdir out && " HEMLO " -xf a.tar -C out '/x1' '//x2' '/../../x3' hl");
    EXPECT_EQ(r.err, "hemlo: Removing leading '/' from member names\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(read_file("out/x1") + read_file("out/x2") + read_file("out/x3"), "123");
    // The hard-link target loses its '/' too, so the link is made inside the target.
    struct stat a {}, b {};
    ASSERT_EQ(lstat(path("out/x1").c_str(), &a), 0);
    ASSERT_EQ(lstat(path("out/hl").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    const auto t = run(HEMLO " -tf a.tar");
    EXPECT_EQ(t.out, "/x1\n//x2\n/../../x3\n/\nhl\n");   // listings are not edited
}

TEST_F(ListExtract, SubstitutionMessages)
{
    // The substitution matches abc but not xyz, so each run shows the effect on one member beside
    // one that must pass unchanged.
    make_archive("a.tar", "reg('abc', b'1'); reg('xyz', b'2')");
    const auto bad = run("mkdir out && " HEMLO " -xf a.tar -C out -s '/c/\\2/'");
    EXPECT_EQ(bad.status, 0);  // a bad group skips only the entry
    EXPECT_EQ(bad.err, "hemlo: Invalid substitution, skipping entry\n");
    EXPECT_EQ(run("ls out").out, "xyz\n");
    // The ~ stands for the matched text: b becomes [b], so abc turns into a[b]c. The p flag
    // reports the change on standard error.
    const auto p = run(HEMLO " -xf a.tar -C out -s '/b/[~]/p'");
    EXPECT_EQ(p.err, "abc >> a[b]c\n");
    EXPECT_EQ(read_file("out/a[b]c"), "1");
    // A malformed rule stops the run with a single message, unlike the bad group reference above,
    // which is found when the rule is applied to a name.
    struct { const char* rule; std::string err; } fatal[] = {
        {"''", "hemlo: Empty replacement string\n"},
        {"/a", "hemlo: Invalid replacement string\n"},
        {"/a/b", "hemlo: Invalid replacement string\n"},
        {"/a/b/z", "hemlo: Invalid replacement flag z\n"},
    };
    for (const auto& t : fatal) {
        SCOPED_TRACE(t.rule);
        const auto r = run(std::string(HEMLO " -xf a.tar -s ") + t.rule);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, t.err);
    }
    const auto re = run(HEMLO " -xf a.tar -s '/\\(/x/'");
    EXPECT_EQ(re.status, 1);
    // rfind with position 0 succeeds just when the string begins with the given text. The
    // remainder of the message describes the fault in the expression and is not fixed by the test.
    EXPECT_EQ(re.err.rfind("hemlo: Invalid regular expression: ", 0), 0u) << re.err;
}

// In each case nothing may reach standard output. Unsetting TAPE keeps the caller's environment
// from replacing standard input as the source of the archive.
TEST_F(ListExtract, FatalMessages)
{
    make_archive("a.tar", "reg('f', b'x')");
    struct { std::string cmd; std::string err; } cases[] = {
        {HEMLO " -tf missing.tar", "hemlo: Error opening archive: Failed to open 'missing.tar': No such file or directory\n"},
        {HEMLO " -xf a.tar -C nodir", "hemlo: could not chdir to 'nodir'\n\n"},
        // Without -f and TAPE the archive is standard input.
        {"echo junk | env -u TAPE " HEMLO " -t", "hemlo: Unrecognized archive format\nhemlo: Error exit delayed from previous errors.\n"},
        {"TAPE=missing2.tar " HEMLO " -x", "hemlo: Error opening archive: Failed to open 'missing2.tar': No such file or directory\n"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.cmd);
        const auto r = run(t.cmd);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, t.err);
        EXPECT_EQ(r.out, "");
    }
}

TEST_F(ListExtract, ChrootFailureIsFatal)
{
    if (geteuid() != 0 || !clitest::have_program("setpriv"))
        GTEST_SKIP() << "needs root and setpriv to drop privileges";
    make_archive("a.tar", "reg('f', b'x')");
    // After setpriv the process is an ordinary user, who needs to enter the directory and read the
    // archive; otherwise the run would fail before it reaches the chroot.
    ASSERT_EQ(run("chmod 755 . && chmod 644 a.tar").status, 0);
    const auto r = run("setpriv --reuid=65534 --regid=65534 --clear-groups " HEMLO " -xf a.tar --chroot");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hemlo: Can't chroot to \".\": Operation not permitted\n");
    // As root the change of root works, and names land inside it.
    make_archive("b.tar", "reg('/inside', b'y')");
    // The leak checker cannot work without /proc, which the new root lacks.
    const auto j = run("mkdir jail && ASAN_OPTIONS=detect_leaks=0 " HEMLO " -xPf b.tar -C jail --chroot");
    // b.tar lies outside the jail, so it must be opened before the root changes. With -P the name
    // keeps its '/', and '/inside' then means jail/inside.
    EXPECT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(read_file("jail/inside"), "y");
}

// The same one-member archive is reached by many routes and must list as "f" on each. Where a
// command is a pipeline, hemlo stands last so that the status tested is its own.
TEST_F(ListExtract, ArchiveSources)
{
    for (const char* peer : {"gzip", "bzip2", "xz", "compress"})
        if (!clitest::have_program(peer))
            GTEST_SKIP() << peer << " not installed";
    make_archive("a.tar", "reg('f', b'x')");
    struct { std::string cmd; } cases[] = {
        {HEMLO " -tf - < a.tar"},
        {HEMLO " -t < a.tar -f -"},
        {"TAPE=a.tar " HEMLO " -t"},
        {"cat a.tar | " HEMLO " -tf -"},
        {"gzip -c a.tar > a.tgz && " HEMLO " -tzf a.tgz"},
        {"gzip -c a.tar > a.tgz && " HEMLO " -tjf a.tgz"},     // the input says what it is
        {"bzip2 -c a.tar > a.tbz && " HEMLO " -tjf a.tbz"},
        {"xz -c a.tar > a.txz && " HEMLO " -tJf a.txz"},
        {"xz -c a.tar > a.txz && " HEMLO " -tZf a.txz"},
        {"xz --format=lzma -c a.tar > a.tlz && " HEMLO " --lzma -tf a.tlz"},
        {"gzip -c a.tar | " HEMLO " -tzf -"},
        {"compress -c a.tar > a.tZ && " HEMLO " -tZf a.tZ"},
        {"gzip -c a.tar > a.tgz && mkdir xz && " HEMLO " -xzf a.tgz -C xz && ls xz"},
        {HEMLO " -tf a.tar -b 1"},
        // The program is run with -d to decompress.
        {"gzip -c a.tar > a.tgz && " HEMLO " -tf a.tgz --use-compress-program gzip"},
        {"bzip2 -c a.tar > a.tbz && " HEMLO " -tf a.tbz --use-compress-program 'bzip2 -q'"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.cmd);
        const auto r = run(t.cmd);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "f\n");
    }
}

TEST_F(ListExtract, NewerThresholdsPassOnlyStrictlyNewer)
{
    make_archive("a.tar",
                 "reg('older', b'', mtime=1000)\n"
                 "reg('same', b'', mtime=2000)\n"
                 "reg('newer', b'', mtime=3000)\n");
    ASSERT_EQ(run("touch -d @2000 ref").status, 0);
    const auto r = run(HEMLO " -tf a.tar --newer-mtime-than ref");
    EXPECT_EQ(r.out, "newer\n");
    // To the nanosecond.
    make_archive("n.tar", "reg('eq', mtime=2000.5); reg('after', mtime=2000.75); reg('before', mtime=2000.25)");
    ASSERT_EQ(run("touch -d @2000.5 refn").status, 0);
    EXPECT_EQ(run(HEMLO " -tf n.tar --newer-mtime-than refn").out, "after\n");
    // 00:25 is 1500 seconds after the epoch, so 1000 is dropped while 2000 and 3000 pass. With the
    // reference file at 2000, the member of equal time is dropped as well.
    const auto d = run(HEMLO " -tf a.tar --newer-mtime '1970-01-01 00:25 UTC'");
    EXPECT_EQ(d.status, 0);
    EXPECT_EQ(d.out, "same\nnewer\n");
}

TEST_F(ListExtract, InteractiveAsksOnDescriptorTwo)
{
    make_archive("a.tar", "reg('a', b'1'); reg('b', b'2')");
    // Descriptor 2 is a file opened for reading and writing: each question
    // is written over the filler in front of its answer, and each reply is
    // read to its line end, however long, so its rest answers nothing.
    const std::string qa = "extract 'a' (y/N)? ", qb = "extract 'b' (y/N)? ";
    // The first question is 19 characters, so 19 dots stand where it will be written. The reply is
    // 305 bytes with its newline, and the second question therefore starts at offset 324. Reading
    // past the newline would move the shared offset and put question b in the wrong place. The
    // trailing "yyy" belongs to the first line and must not count as an answer for b. Blanks
    // before the y of the second reply are ignored.
    std::string answers = std::string(qa.size(), '.') + "n" + std::string(300, ' ') + "yyy\n" +
                          std::string(qb.size(), '.') + "  y" + std::string(28, ' ') + "\n";
    write_file("tty", answers);
    const auto r = run("mkdir out && " HEMLO " -xwf a.tar -C out 2<>tty");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(path("out/a")));
    EXPECT_EQ(read_file("out/b"), "2");
    EXPECT_EQ(read_file("tty").substr(0, qa.size()), qa);
}

TEST_F(ListExtract, DamagedArchivesWarnAndFail)
{
    make_archive("a.tar", "reg('f', b'x' * 3000); reg('g', b'y')");
    // The cut leaves the header of f and 1488 of its 3000 data bytes. The name can therefore be
    // listed before the damage is met, and extraction can blame the entry by name.
    ASSERT_EQ(run("head -c 2000 a.tar > cut.tar").status, 0);
    const auto t = run(HEMLO " -tf cut.tar");
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out.rfind("f\n", 0), 0u);
    EXPECT_EQ(t.err.rfind("hemlo: ", 0), 0u);
    EXPECT_EQ(t.err.substr(t.err.size() - delayed.size()), delayed);
    const auto x = run("mkdir out && " HEMLO " -xf cut.tar -C out");
    EXPECT_EQ(x.status, 1);
    EXPECT_EQ(x.err.rfind("f: ", 0), 0u) << x.err;
    EXPECT_EQ(x.err.substr(x.err.size() - delayed.size()), delayed);

    // A broken header after a good member: the reader skips ahead block by
    // block, each lost step is reported, and the run must not end as a success.
    ASSERT_EQ(run("python3 -c \"d=bytearray(open('a.tar','rb').read()); d[512*7+150]^=1;"
                  " open('bad.tar','wb').write(d)\"").status, 0);
    for (const char* mode : {"-t", "-x"}) {
        SCOPED_TRACE(mode);
        const auto b = run(std::string(HEMLO " ") + mode + "f bad.tar -C out");
        EXPECT_EQ(b.status, 1);
        EXPECT_EQ(b.out, mode[1] == 't' ? "f\n" : "");
        EXPECT_EQ(b.err.rfind("hemlo: Damaged tar archive\nhemlo: Retrying...\n", 0), 0u) << b.err;
        EXPECT_EQ(b.err.substr(b.err.size() - delayed.size()), delayed);
    }
}

TEST_F(ListExtract, ProgressReportOnSignal)
{
    // The archive comes through a pipe, held open in the middle of the
    // member's data until hemlo has named the member; then the signal is
    // sent and the rest follows.
    make_archive("a.tar", "reg('big', b'z' * 200000)");
    // The driver sends 100000 bytes, less than the member's data, so extraction cannot finish
    // before the signal. It waits for "x big" without a newline, because that line stays open
    // until the member is done. SIGUSR1 ends a process that does not handle it, and the exit code
    // passed on would then make the status nonzero.
    write_file("drive.py",
               "import subprocess, signal, os, sys\n"
               "data = open('a.tar','rb').read()\n"
               "err = open('err', 'wb')\n"
               "p = subprocess.Popen([sys.argv[1], '-xvf', '-', '-C', 'out'], stdin=subprocess.PIPE, stderr=err)\n"
               "p.stdin.write(data[:100000]); p.stdin.flush()\n"
               "while b'x big' not in open('err','rb').read(): os.sched_yield()\n"
               "p.send_signal(signal.SIGUSR1)\n"
               "p.stdin.write(data[100000:]); p.stdin.close()\n"
               "sys.exit(p.wait())\n");
    const auto r = run("mkdir out && python3 drive.py " HEMLO);
    EXPECT_EQ(r.status, 0) << read_file("err");
    const std::string err = read_file("err");
    // The report must end the unfinished "x big" line first, hence the newline before "In:". The
    // text is read from the file err because the driver sends hemlo's standard error there.
    EXPECT_EQ(err.rfind("x big\nIn: ", 0), 0u) << err;
    EXPECT_NE(err.find(" bytes, compression 0%;  Out: "), std::string::npos) << err;
    EXPECT_NE(err.find("Current: big (200000 bytes)\n"), std::string::npos) << err;
    EXPECT_EQ(read_file("out/big"), std::string(200000, 'z'));
}

namespace {

// A tree with files of sizes around the block and read sizes.
void write_sized_tree(CliTest& t, const std::function<void(const std::string&, const std::string&)>& write)
{
    (void)t;
    // k picks the directory (d0 to d2), names the file and shifts its letters, so files differ in
    // content as well as length.
    std::size_t k = 0;
    for (std::size_t n : {0u, 1u, 511u, 513u, 10240u, 20000u, 131073u, 400000u, 3u}) {
        std::string body(n, '\0');
        // The pattern repeats after 26 bytes, which does not divide 512. A block that was lost,
        // repeated or put in the wrong place would therefore change the content and not pass
        // unnoticed.
        for (std::size_t i = 0; i < n; ++i)
            body[i] = static_cast<char>('a' + (i * 7 + k) % 26);
        write("t/d" + std::to_string(k % 3) + "/f" + std::to_string(k), body);
        ++k;
    }
}

} // namespace

// Written to a file, to standard output or into a pipe, at any block size,
// an archive comes out the same, and lists the same from a file, from
// standard input or a pipe, compressed or not, inflated on a thread or not.
TEST_F(CliTest, ArchivesAndListingsAreTheSameWhateverTheTargetAndSource)
{
    write_sized_tree(*this, [this](const std::string& n, const std::string& b) { write_file(n, b); });
    ASSERT_EQ(run("touch -d @1700000000 t t/* t/*/*").status, 0);
    for (const char* b : {"", "-b 1", "-b 20", "-b 256"}) {
        SCOPED_TRACE(b);
        const std::string opt = b;
        ASSERT_EQ(run(HEMLO " -cf a.tar " + opt + " t").status, 0);
        ASSERT_EQ(run(HEMLO " -cf - " + opt + " t > b.tar").status, 0);
        ASSERT_EQ(run(HEMLO " -cf - " + opt + " t | cat > c.tar").status, 0);
        const std::string a = read_file("a.tar"), s = read_file("b.tar"), c = read_file("c.tar");
        // Standard output and pipes pad the last block; the rest is the same.
        ASSERT_GE(s.size(), a.size());
        // The archive written to a file must be an exact prefix, with nothing but zeros after it.
        // If both have the same length the search starts at the end and finds nothing, which also
        // passes.
        EXPECT_EQ(s.substr(0, a.size()), a);
        EXPECT_EQ(s.find_first_not_of('\0', a.size()), std::string::npos);
        EXPECT_EQ(c, s);

        ASSERT_EQ(run(HEMLO " -czf a.tgz " + opt + " t").status, 0);
        // The listing read directly from the plain file is the reference for all the other routes
        // at this block size.
        const auto want = run(HEMLO " -tvf a.tar " + opt);
        ASSERT_EQ(want.status, 0) << want.err;
        for (const std::string& list : {HEMLO " -tvf - " + opt + " < a.tar", "cat a.tar | " HEMLO " -tvf - " + opt,
                                        std::string(HEMLO " -tvzf a.tgz ") + opt,
                                        std::string(HEMLO " -tvzf a.tgz --threads 1 ") + opt,
                                        "cat a.tgz | " HEMLO " -tvzf - " + opt}) {
            SCOPED_TRACE(list);
            const auto r = run(list);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, want.out);
        }
        if (clitest::have_program("tar")) {
            EXPECT_EQ(run(HEMLO " -tf a.tar").out, run("tar -tf a.tar").out);
        }
    }
}

TEST_F(CliTest, ExtractedTreesAreTheSameWithAndWithoutTheInflatingThread)
{
    write_sized_tree(*this, [this](const std::string& n, const std::string& b) { write_file(n, b); });
    ASSERT_EQ(run(HEMLO " -czf a.tgz t").status, 0);
    ASSERT_EQ(run("mkdir x1 x2").status, 0);
    ASSERT_EQ(run(HEMLO " -xzf a.tgz -C x1").status, 0);
    ASSERT_EQ(run(HEMLO " -xzf a.tgz --threads 1 -C x2").status, 0);
    // The first diff ties the result to the source and the second ties both ways of inflating to
    // each other, so an error common to both would still be noticed.
    EXPECT_EQ(run("diff -r t x1/t && diff -r x1 x2").status, 0);
    // A cut stream fails the same way on both.
    ASSERT_EQ(run("head -c $(( $(wc -c < a.tgz) / 2 )) a.tgz > cut.tgz").status, 0);
    // Half of the compressed file is kept. Both runs must report the same text and leave the same
    // partial files, so data inflated before the cut must not be lost when a thread does the work.
    const auto threaded = run("mkdir y1 && " HEMLO " -xzf cut.tgz -C y1");
    const auto in_place = run("mkdir y2 && " HEMLO " -xzf cut.tgz --threads 1 -C y2");
    EXPECT_EQ(threaded.status, 1);
    EXPECT_EQ(threaded.status, in_place.status);
    EXPECT_EQ(threaded.err, in_place.err);
    EXPECT_EQ(run("diff -r y1 y2").status, 0);
}

// A listing into a file is written in large pieces, yet a warning sent to
// the same file still comes after the lines listed before it.
TEST_F(CliTest, ListingAndWarningsStayInOrderInOneFile)
{
    write_file("f1", "one");
    write_file("f2", "two");
    write_file("f3", "three");
    ASSERT_EQ(run(HEMLO " -cf a.tar --format ustar f1 f2 f3").status, 0);
    // Break the checksum of the second header (after f1's header and data).
    std::string a = read_file("a.tar");
    // One header block and one data block for f1 put the second header at 1024; the ustar format
    // adds no extended headers that would shift it. Offset 100 is in the mode field, so the stored
    // checksum no longer matches the header.
    a[1024 + 100] = 'X';
    write_file("a.tar", a);
    // Both streams share one open file, so the text stands in the order it was written. If the
    // pending "f1" were not written out before the warning, it would appear after it.
    const auto r = run(HEMLO " -tf a.tar > out 2>&1");
    EXPECT_EQ(r.status, 1);
    // The broken header and then f2's data block are each refused.
    const std::string refused = "hemlo: Damaged tar archive\nhemlo: Retrying...\n";
    // The header of f2 at 1024 and its data block at 1536 account for the two refusals. The header
    // of f3 at 2048 is intact, so listing resumes there, while the status stays 1.
    EXPECT_EQ(read_file("out"), "f1\n" + refused + refused + "f3\n" + delayed);
}
