// CLI tests: how hemlo and ravik meet their users: option order, default
// archive, terminal safety, messages and statuses, skips, dates, -p links.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli_support.h"

namespace {

namespace fs = std::filesystem;
using clitest::CliTest;

// Both program paths are pasted unquoted into shell commands, many of which change directory
// first. They must therefore be absolute and free of spaces.
const std::string hemlo = HEMLO;
const std::string ravik = RAVIK;

// Fixture for all tests here. Shell commands and the file helpers share one working directory, so
// a file written by relative name is found by the next command, and what a command leaves behind
// stays for later ones in the same test.
class Conventions : public CliTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, so that the two scripts land in the place it prepares.
        CliTest::SetUp();
        // Runs a command with its standard output on a pseudo-terminal.
        write_file("on_tty.py",
                   "import os, pty, subprocess, sys\n"
                   "m, s = pty.openpty()\n"
                   "r = subprocess.run(sys.argv[1:], stdout=s)\n"
                   "sys.exit(r.returncode)\n");
        // Runs a command with its standard output on a pipe nobody reads.
        write_file("closed_pipe.py",
                   "import os, subprocess, sys\n"
                   "r, w = os.pipe()\n"
                   "os.close(r)\n"
                   "p = subprocess.run(sys.argv[1:], stdout=w)\n"
                   "print(p.returncode)\n");
    }
    // The helper scripts are written even without Python, so a test that runs them, or builds
    // input with Python, has to ask here first and skip.
    bool have_python() { return clitest::have_program("python3"); }
    // A pax archive built by the peer, from Python entries "name": "data".
    void pax_archive(const std::string& archive, const std::string& entries)
    {
        // The Python code sits inside a double-quoted shell word, so entries must use single
        // quotes. The fixed time makes the members reproducible. A failed assertion leaves only
        // this helper, not the test that called it.
        ASSERT_EQ(run("python3 -c \"import tarfile, io\n"
                      "t = tarfile.open('" + archive + "', 'w', format=tarfile.PAX_FORMAT)\n"
                      "for n, d in {" + entries + "}.items():\n"
                      "    i = tarfile.TarInfo(n); i.size = len(d); i.mtime = 1000000000\n"
                      "    t.addfile(i, io.BytesIO(d))\n"
                      "t.close()\"").status, 0);
    }
    // Looks at the name itself without following a symbolic link. A missing file gives 0, so two
    // missing files compare equal; a caller that compares two results must also show that one of
    // them exists.
    ino_t inode(const std::string& rel)
    {
        struct stat st {};
        return lstat(path(rel).c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

// ------------------------------------------------------------ ravik -p and hard links

TEST_F(Conventions, RavikPassKeepsHardLinksUnderAnyDestination)
{
    // d/one and d/two are one file with two names. The destinations cover a relative and an
    // absolute symbolic link to a directory, besides a plain absolute path.
    ASSERT_EQ(run("mkdir -p d real1 real2 && echo linked > d/one && ln d/one d/two && "
                  "ln -s real1 rel_link && ln -s " + path("real2") + " abs_link").status, 0);
    struct {
        std::string dest;     // as given to ravik
        std::string on_disk;  // where the copies land
    } dests[] = {
        {path("abs"), "abs"},
        {"rel_link", "real1"},
        {path("abs_link"), "real2"},
    };
    // -m copies the data, -l links to the source instead. The trailing space separates the options
    // from the destination appended to them.
    for (const char* options : {" -pdm ", " -pdml "}) {
        for (const auto& d : dests) {
            SCOPED_TRACE(options + d.dest);
            // Empties the real directories but leaves the symbolic links to them. Copies from the
            // round before would otherwise count as not older and be skipped.
            ASSERT_EQ(run("rm -rf abs real1/* real2/*").status, 0);
            const auto r = run("find d | " + ravik + options + d.dest);
            EXPECT_EQ(r.status, 0) << r.err;
            // Copying moves the 7 bytes of "linked\n" once for both names, which rounds up to 1
            // block. With -l no data moves at all, hence 0 blocks.
            EXPECT_EQ(r.err, std::string(options).find('l') != std::string::npos ? "0 blocks\n" : "1 block\n");
            EXPECT_EQ(read_file(d.on_disk + "/d/two"), "linked\n");
            // Rules out a missing copy, for which the next comparison would see 0 on both sides
            // and pass.
            EXPECT_NE(inode(d.on_disk + "/d/one"), 0u);
            EXPECT_EQ(inode(d.on_disk + "/d/one"), inode(d.on_disk + "/d/two"));
            if (std::string(options).find('l') != std::string::npos) {
                // With -l the destination is not merely linked within itself: it is the very file
                // of the source tree.
                EXPECT_EQ(inode(d.on_disk + "/d/one"), inode("d/one"));
            }
        }
    }
    // Absolute source names linked into a relative destination.
    const auto r = run("find " + path("d") + " | " + ravik + " -pdl out");
    EXPECT_EQ(r.status, 0) << r.err;
    // find prints full paths here, and the whole path is recreated below the target: out followed
    // by /.../d/two.
    EXPECT_EQ(inode("out" + path("d") + "/two"), inode("d/one"));
}

// ------------------------------------------------------------ messages

TEST_F(Conventions, SystemErrorTextOnlyWhenASystemCallFailed)
{
    if (!have_python()) GTEST_SKIP() << "needs python3";
    // A GNU long-name entry with nothing after it.
    ASSERT_EQ(run("python3 -c \"import tarfile\n"
                  "i = tarfile.TarInfo('././@LongLink'); i.type = b'L'; i.size = 5\n"
                  "open('damaged.tar', 'wb').write(i.tobuf(format=tarfile.USTAR_FORMAT) + b'name'.ljust(512, b'\\\\0'))\"")
                  .status, 0);
    write_file("junk", "this is no archive at all\n");
    // The first five inputs fail by their content or by a lookup, so the message must end without
    // a system reason. The last two fail in opening a file and must name it.
    struct {
        std::string cmd;
        std::string err;
    } cases[] = {
        {ravik + " -it < junk", "ravik: Unrecognized archive format\n"},
        {ravik + " -i < junk", "ravik: Unrecognized archive format\n"},
        {ravik + " -it < damaged.tar", "ravik: Damaged tar archive\n"},
        {hemlo + " -tf damaged.tar", "hemlo: Damaged tar archive\nhemlo: Error exit delayed from previous errors.\n"},
        {ravik + " -R nosuchuserhere -o", "ravik: Couldn't lookup user ``nosuchuserhere''\n"},
        // A failed system call keeps its reason.
        {ravik + " -it -F missing.cpio", "ravik: Failed to open 'missing.cpio': No such file or directory\n"},
        {hemlo + " -cf out.tar -T missing.list",
         "hemlo: Couldn't open missing.list: No such file or directory\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        const auto r = run(c.cmd);
        EXPECT_EQ(r.status, 1);
        // Only the beginning is compared, since further lines may follow the message.
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        // These are pieces of system error texts that a leftover or made-up error number would
        // add: an unassigned number, a bad argument, and an invalid character sequence.
        EXPECT_EQ(r.err.find("Unknown error"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Invalid argument"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("multibyte"), std::string::npos) << r.err;
    }
}

TEST_F(Conventions, EveryPrintedNameIsEscaped)
{
    if (!have_python()) GTEST_SKIP() << "needs python3";
    // An escape sequence that would clear the screen or set the title.
    const std::string raw = "t\\033]0;x\\007";
    write_file("ok", "fine\n");
    // The shell's printf turns \033 and \007 into real control bytes, so the file name on disk and
    // in both archives holds a raw escape and a bell.
    ASSERT_EQ(run("printf 'data' > \"$(printf '" + raw + "')\" && "
                  "printf '%s\\n' \"$(printf '" + raw + "')\" | " + ravik + " -o --quiet > e.cpio && "
                  "cp e.cpio copy.cpio && " + hemlo + " -cf e.tar \"$(printf '" + raw + "')\"").status, 0);
    // Compares both streams in full and also looks for a raw escape byte, so a failure shows at
    // once whether it is unsafe output or only different wording. For a command ending in a pipe,
    // the status is that of the last program.
    auto expect = [&](const std::string& cmd, const std::string& out, const std::string& err, int status) {
        SCOPED_TRACE(cmd);
        const auto r = run(cmd);
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(r.out, out);
        EXPECT_EQ(r.err, err);
        EXPECT_EQ(r.out.find('\033'), std::string::npos);
        EXPECT_EQ(r.err.find('\033'), std::string::npos);
    };
    // The escape byte is shown as backslash and three octal digits, the bell by its short form \a,
    // so this differs from the spelling given to printf.
    const std::string t = "t\\033]0;x\\a";  // the name as shown
    expect(hemlo + " -cf x.tar \"$(printf 'missing\\033[2J')\"", "",
           "hemlo: missing\\033[2J: Cannot stat: No such file or directory\n"
           "hemlo: Error exit delayed from previous errors.\n", 1);
    expect(ravik + " -it --quiet < e.cpio", t + "\n", "", 0);
    // sed cuts everything up to the last space, which removes the columns of the long listing.
    // This works because the name has no space in it.
    expect(ravik + " -itv --quiet < e.cpio | sed 's/.* //'", t + "\n", "", 0);
    // This run creates in/ and the file in it. The refusal checked next depends on that file being
    // there, so the two must stay in this order.
    expect("mkdir -p in && cd in && " + ravik + " -iv --quiet < ../e.cpio", t + "\n", "", 0);
    // The existing file is not older: the refusal quotes the name.
    expect("cd in && " + ravik + " -i --quiet < ../e.cpio", "", t + ": File on disk is not older; skipping.\n", 0);
    // The archive itself takes standard output, so with -o the verbose name goes to standard
    // error.
    expect("printf '%s\\n' \"$(printf '" + raw + "')\" | " + ravik + " -ov > /dev/null", "", t + "\n1 block\n", 0);
    expect(hemlo + " -tvf e.tar | sed 's/.* //'", t + "\n", "", 0);
    // The -w question.
    write_file("tty", std::string(40, '.') + "n\n");
    // 2<> opens the file for reading and writing without emptying it, so the question overwrites
    // the dots from the start. It is 29 characters long, which the 40 dots hold without touching
    // the answer behind them. As standard error is redirected, the captured one stays empty.
    expect(hemlo + " -xwf e.tar 2<>tty", "", "", 0);
    const std::string question = "extract '" + t + "' (y/N)? ";
    EXPECT_EQ(read_file("tty").substr(0, question.size()), question);
    // Warnings that quote archive bytes.
    // No size: a stated size of a file not on the disk is a failure of its own.
    ASSERT_EQ(run("printf '#mtree\\nf type=file k\\033]0;x\\007=1\\n' > m.mtree").status, 0);
    // hemlo reports the unknown keyword, still lists f and fails at the end. ravik stops at the
    // same keyword before it prints any name.
    expect(hemlo + " -tf m.mtree", "f\n",
           "hemlo: Unrecognized key k\\033]0;x\\a=1\nhemlo: Error exit delayed from previous errors.\n", 1);
    expect(ravik + " -it < m.mtree", "", "ravik: Unrecognized key k\\033]0;x\\a=1\n", 1);
}

// ------------------------------------------------------------ locale

TEST_F(Conventions, RavikUsesTheLocaleAndUnconvertibleNamesAreNoFailure)
{
    if (!have_python()) GTEST_SKIP() << "needs python3";
    // The pattern accepts both common spellings, C.UTF-8 and C.utf8, in either case.
    if (run("locale -a | grep -qix 'c.utf-\\?8'").status != 0) GTEST_SKIP() << "no C.UTF-8 locale";
    pax_archive("u.tar", "'caf\\u00e9': b'abc'");
    auto r = run("mkdir x && cd x && LC_ALL=C.UTF-8 " + ravik + " -id --quiet < ../u.tar");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file("x/caf\xc3\xa9"), "abc");
    r = run("LC_ALL=C.UTF-8 " + ravik + " -it --quiet < u.tar");
    EXPECT_EQ(r.out, "caf\xc3\xa9\n");

    // In the C locale the name keeps its bytes and is shown escaped.
    const std::string warning = "Pathname in pax header can't be converted to current locale.\n";
    // Reading, extracting and copying through @ all give the warning yet end with status 0. The
    // listings show the bytes c3 a9 as octal 303 and 251.
    struct {
        std::string cmd;
        std::string out;
        std::string err;
    } cases[] = {
        {"LC_ALL=C " + hemlo + " -tf u.tar", "caf\\303\\251\n", "hemlo: " + warning},
        {"mkdir -p h && cd h && LC_ALL=C " + hemlo + " -xf ../u.tar", "", "hemlo: " + warning},
        {"LC_ALL=C " + ravik + " -it --quiet < u.tar", "caf\\303\\251\n", "ravik: " + warning},
        {"mkdir -p r && cd r && LC_ALL=C " + ravik + " -i --quiet < ../u.tar", "", "ravik: " + warning},
        {"LC_ALL=C " + hemlo + " -cf copy.tar @u.tar", "", "hemlo: " + warning},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        r = run(c.cmd);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
    // Only the display is escaped. On disk the name has the same bytes as in the UTF-8 run.
    EXPECT_EQ(read_file("h/caf\xc3\xa9"), "abc");
    EXPECT_EQ(read_file("r/caf\xc3\xa9"), "abc");
}

// ------------------------------------------------------------ ravik -o and changing files

// Kernel attribute files claim a page but hold a line.
TEST_F(Conventions, RavikReportsAFileThatShrank)
{
    const std::string source = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat st {};
    // The test needs a file whose stated size exceeds what can be read from it. Where the
    // attribute file is missing or states 0, there is nothing to shrink.
    if (stat(source.c_str(), &st) != 0 || st.st_size == 0) GTEST_SKIP() << "no short attribute file";
    const auto r = run("echo " + source + " | " + ravik + " -o > a.cpio");
    EXPECT_EQ(r.status, 1);
    // The number of missing bytes depends on the machine, so the text before and after it is
    // checked separately.
    const std::string head = "ravik: " + source + ": File shrank by ";
    EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
    EXPECT_NE(r.err.find(" bytes; padding with zeros\n"), std::string::npos) << r.err;
    // Padding up to the size already written in the header keeps the archive well formed, so
    // another reader still finds the member.
    EXPECT_EQ(run("cpio -it < a.cpio 2>/dev/null").out, source + "\n");
}

// The file changes after ravik took its size and before it reads it: its
// standard error is a full pipe, so the verbose name, printed between the
// two, holds ravik until the file was changed.
TEST_F(Conventions, RavikReportsAFileThatChangedWhileItWasRead)
{
    if (!have_python()) GTEST_SKIP() << "needs python3";
    write_file("hold.py", clitest::hold_on_stderr_py);
    // The verbose name is printed without a line end before the data is read, so the message
    // follows it directly: "g" and "ravik: ..." appear as "gravik: ...". The newline that
    // completes the name comes later and leaves the blank line. 1000 bytes make 2 blocks in a
    // pass; the headers of an archive bring it to 3.
    struct {
        std::string how;
        std::string options;
        int status;
        std::string err;
    } cases[] = {
        {"shrink 300", " -ov > a.cpio", 1, "gravik: g: File shrank by 300 bytes; padding with zeros\n\n3 blocks\n"},
        {"grow 300", " -ov > a.cpio", 0,
         "gravik: Truncated write; file may have grown while being archived.\n\n3 blocks\n"},
        {"shrink 300", " -pdv out", 1, "out/gravik: g: File shrank by 300 bytes; padding with zeros\n\n2 blocks\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how + c.options);
        // Each run changes the file, so every case starts again from 1000 bytes.
        write_file("g", std::string(1000, 'g'));
        const auto r = run("echo g | python3 hold.py g " + c.how + " " + ravik + c.options);
        // hold.py uses status 77 to say it cannot work on this machine, which is no failure of
        // ravik.
        if (r.status == 77) GTEST_SKIP() << "no system call number for this machine";
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
    // The member holds the 1000 bytes the entry recorded.
    if (clitest::have_program("cpio")) {
        // a.cpio comes from the case where the file grew, as the pass case after it writes no
        // archive. The extra 300 bytes must not be in it.
        EXPECT_EQ(run("cpio -i --to-stdout < a.cpio 2>/dev/null | wc -c").out, "1000\n");
    }
}

// ------------------------------------------------------------ newc hard links

TEST_F(Conventions, OneNameOfANewcHardLinkGetsItsData)
{
    // The newc format stores the data of linked files with just one of the names and gives the
    // others size 0. Extracting a single name may therefore hit the one without data.
    ASSERT_EQ(run("mkdir rv && echo data > rv/a && ln rv/a rv/b").status, 0);
    // The peer's archive is tried as well when cpio is installed, so the result does not rest on
    // how ravik itself arranges the links.
    std::vector<std::string> writers = {"find rv | " + ravik + " -o -H newc --quiet > a.cpio"};
    if (clitest::have_program("cpio"))
        writers.push_back("find rv | cpio -o -H newc --quiet > a.cpio");
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer);
        ASSERT_EQ(run(writer).status, 0);
        // Whichever of the two names carries the data, the other round asks for the one that does
        // not.
        for (const char* name : {"rv/a", "rv/b"}) {
            SCOPED_TRACE(name);
            auto r = run("rm -rf h && mkdir h && cd h && " + hemlo + " -xf ../a.cpio " + name);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(std::string("h/") + name), "data\n");
            r = run("rm -rf c && mkdir c && cd c && " + ravik + " -id --quiet " + name + " < ../a.cpio");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(read_file(std::string("c/") + name), "data\n");
        }
        // Also when existing files are kept: the file was made by this run.
        auto r = run("rm -rf h && mkdir h && cd h && " + hemlo + " -xkf ../a.cpio rv/b");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file("h/rv/b"), "data\n");
        // Both names still make one file.
        ASSERT_EQ(run("rm -rf h && mkdir h && cd h && " + hemlo + " -xf ../a.cpio").status, 0);
        // Two missing files would also compare equal here; reading rv/b next shows that it exists.
        EXPECT_EQ(inode("h/rv/a"), inode("h/rv/b"));
        EXPECT_EQ(read_file("h/rv/b"), "data\n");
    }
}

// ------------------------------------------------------------ default archive

TEST_F(Conventions, WithoutAnArchiveNameStandardStreamsAreUsed)
{
    write_file("f", "x");
    // TAPE is removed from the environment, since it would name an archive and keep the standard
    // streams from being used.
    auto r = run("env -u TAPE " + hemlo + " -c f > a.tar");
    EXPECT_EQ(r.status, 0) << r.err;
    r = run("env -u TAPE " + hemlo + " -t < a.tar");
    EXPECT_EQ(r.out, "f\n");
    // The assignment holds for the first command alone, so the second has to name t.tar itself.
    r = run("TAPE=t.tar " + hemlo + " -c f && " + hemlo + " -tf t.tar");
    EXPECT_EQ(r.out, "f\n");
    if (clitest::have_program("tar")) {
        EXPECT_EQ(run("tar -tf a.tar").out, "f\n");
    }

    if (!have_python()) GTEST_SKIP() << "needs python3";
    // Naming the stream with -f - or compressing the archive does not lift the refusal. Only
    // standard output is on the terminal, so the messages still reach the captured standard error.
    struct {
        std::string cmd;
        std::string err;
    } refused[] = {
        {"env -u TAPE python3 on_tty.py " + hemlo + " -c f", "hemlo: Refusing to write archive data to a terminal\n"},
        {"python3 on_tty.py " + hemlo + " -czf - f", "hemlo: Refusing to write archive data to a terminal\n"},
        {"echo f | python3 on_tty.py " + ravik + " -o", "ravik: Refusing to write archive data to a terminal\n"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.cmd);
        r = run(c.cmd);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

// ------------------------------------------------------------ standard output

TEST_F(Conventions, LostStandardOutputIsAnError)
{
    write_file("f", "x");
    ASSERT_EQ(run(hemlo + " -cf a.tar f && echo f | " + ravik + " -o --quiet > a.cpio").status, 0);
    // Every write to /dev/full fails for lack of space. Listings report just "write error", while
    // -xO, which writes member data, names the member and the reason. In the ravik listing the
    // block count comes first, so the loss is reported at the very end.
    struct {
        std::string cmd;
        std::string err;
    } cases[] = {
        {hemlo + " -tvf a.tar > /dev/full", "hemlo: write error\n"},
        {hemlo + " -tf a.tar > /dev/full", "hemlo: write error\n"},
        {hemlo + " -xOf a.tar > /dev/full", "f: Write error: No space left on device\n"
                                            "hemlo: Error exit delayed from previous errors.\n"},
        {ravik + " -it < a.cpio > /dev/full", "1 block\nravik: write error\n"},
        {ravik + " -itv --quiet < a.cpio > /dev/full", "ravik: write error\n"},
        {hemlo + " --version > /dev/full", "hemlo: write error\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        const auto r = run(c.cmd);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
    if (!have_python()) GTEST_SKIP() << "needs python3";
    // A reader that went away ends the run by the signal, quietly.
    for (const std::string& cmd : {hemlo + " -tvf a.tar", ravik + " -it --quiet < a.cpio"}) {
        SCOPED_TRACE(cmd);
        const auto r = run("python3 closed_pipe.py " + cmd);
        // Python reports a child killed by a signal as the negative signal number, and SIGPIPE is
        // 13. Python also restores the default action of that signal in the child, without which
        // the program would see a failed write instead.
        EXPECT_EQ(r.out, "-13\n");
        EXPECT_EQ(r.err, "");
    }
}

// ------------------------------------------------------------ option order

TEST_F(Conventions, OptionsMayFollowOperands)
{
    // The file called -v serves the "--" check further down, where it must be taken as a name and
    // not as an option.
    ASSERT_EQ(run("mkdir -p dir sub && echo c > dir/a.c && echo o > dir/a.o && echo b > sub/b && "
                  "echo v > ./-v").status, 0);
    auto r = run(hemlo + " -czvf x.tgz dir --exclude '*.o'");
    EXPECT_EQ(r.status, 0) << r.err;
    // a.o is missing although --exclude comes after the directory: the options are all read before
    // the operands are walked.
    EXPECT_EQ(r.err, "a dir\na dir/a.c\n");
    EXPECT_EQ(run(hemlo + " -tf x.tgz").out, "dir/\ndir/a.c\n");
    // A -C after operands still applies to the operands after it.
    r = run(hemlo + " -cf c.tar dir/a.c -C sub b --format ustar");
    EXPECT_EQ(r.status, 0) << r.err;
    // b is found in sub and stored without that prefix, while dir/a.c before the -C is still taken
    // from the starting directory.
    EXPECT_EQ(run(hemlo + " -tf c.tar").out, "dir/a.c\nb\n");
    // Listing and extracting take options and -C after patterns.
    r = run(hemlo + " -tf c.tar b -v");
    EXPECT_EQ(r.status, 0);
    // The first 10 characters are the mode column, which shows that -v after the pattern took
    // effect. The value assumes the usual umask of 022.
    EXPECT_EQ(r.out.substr(0, 10), "-rw-r--r--");
    EXPECT_TRUE(r.out.ends_with(" b\n")) << r.out;
    r = run("mkdir -p out && " + hemlo + " -xf c.tar b -C out");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("out/b"), "b\n");
    // "--" ends the options.
    r = run(hemlo + " -cf d.tar -- -v && " + hemlo + " -tf d.tar");
    EXPECT_EQ(r.out, "-v\n");

    // ravik: options after patterns and after the -p target.
    ASSERT_EQ(run("find dir | " + ravik + " -o --quiet > a.cpio").status, 0);
    r = run(ravik + " -it 'dir/*.c' --quiet < a.cpio");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "dir/a.c\n");
    // Had --quiet been taken for a pattern, the block count would appear here.
    EXPECT_EQ(r.err, "");
    r = run("echo dir/a.c | " + ravik + " -p target -d --quiet");
    EXPECT_EQ(r.status, 0) << r.err;
    // The -d behind the target must count, because target/dir does not exist yet.
    EXPECT_EQ(read_file("target/dir/a.c"), "c\n");
    r = run(ravik + " -it --quiet -- -v < a.cpio");
    // After "--" the -v is a pattern, and no name in the archive matches it. Read as an option it
    // would have listed everything.
    EXPECT_EQ(r.out, "");
    r = run(ravik + " -it dir --bogus < a.cpio");
    EXPECT_EQ(r.status, 1);
    // 39 is the length of this line with its newline; any text after it is not compared.
    EXPECT_EQ(r.err.substr(0, 39), "ravik: Option --bogus is not supported\n");
}

// ------------------------------------------------------------ skips and failures

TEST_F(Conventions, SkipsAskedForAreWarningsAndFailuresStayFailures)
{
    // The archived file is dated 1000000000, in 2001, so a file freshly made by a case is newer
    // than it.
    ASSERT_EQ(run("mkdir src && echo archived > src/f && touch -d @1000000000 src/f && "
                  "cd src && " + hemlo + " -cf ../a.tar f && echo f | " + ravik + " -o --quiet > ../a.cpio").status,
              0);
    // setup prepares out/f and cmd then runs inside out. A skip the options imply ends with 0, but
    // -k on an existing file is a failure. Equal times count as not older, so the file dated
    // 1000000000 stays, while the one dated 900000000 is replaced. A skipped member still counts
    // as 1 block when read from an archive, but as 0 in a pass, where nothing is copied.
    struct {
        std::string setup;
        std::string cmd;
        int status;
        std::string err;
        std::string content;
    } cases[] = {
        {"echo newer > out/f", hemlo + " -xf ../a.tar --keep-newer-files", 0,
         "f: File on disk is not older; skipping.\n", "newer\n"},
        {"echo older > out/f && touch -d @900000000 out/f", hemlo + " -xf ../a.tar --keep-newer-files", 0, "",
         "archived\n"},
        {"echo newer > out/f", hemlo + " -xkf ../a.tar", 1,
         "f: Already exists\nhemlo: Error exit delayed from previous errors.\n", "newer\n"},
        {"echo newer > out/f", ravik + " -idm < ../a.cpio", 0, "f: File on disk is not older; skipping.\n1 block\n",
         "newer\n"},
        {"echo same > out/f && touch -d @1000000000 out/f", ravik + " -idm < ../a.cpio", 0,
         "f: File on disk is not older; skipping.\n1 block\n", "same\n"},
        {"echo newer > out/f", ravik + " -idmu < ../a.cpio", 0, "1 block\n", "archived\n"},
        {"echo newer > out/f", "cd ../src && echo f | " + ravik + " -pm ../out", 0,
         "ravik: f: File on disk is not older; skipping.\n0 blocks\n", "newer\n"},
        {"echo newer > out/f", "cd ../src && echo f | " + ravik + " -pmu ../out", 0, "1 block\n", "archived\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        ASSERT_EQ(run("rm -rf out && mkdir out && " + c.setup).status, 0);
        const auto r = run("cd out && " + c.cmd);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
        // The messages alone would not show whether the file was left alone or replaced; its
        // content does.
        EXPECT_EQ(read_file("out/f"), c.content);
    }
}

TEST_F(Conventions, SocketsAreSkippedWithAWarning)
{
    if (!have_python()) GTEST_SKIP() << "needs python3";
    // The socket's name stays on disk after Python exits. It is bound by a short relative path
    // because the system limits the length of such addresses.
    ASSERT_EQ(run("mkdir so && echo x > so/f && "
                  "python3 -c \"import socket; socket.socket(socket.AF_UNIX).bind('so/sock')\"").status, 0);
    for (const char* format : {"", " --format ustar", " --format pax"}) {
        SCOPED_TRACE(format);
        const auto r = run(hemlo + " -cf a.tar so/f so/sock" + format);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "hemlo: so/sock: tar format cannot archive socket\n");
        // The skipped socket must leave nothing in the archive and must not stop the file beside
        // it.
        EXPECT_EQ(run(hemlo + " -tf a.tar").out, "so/f\n");
    }
    // A format with room for it keeps it.
    const auto r = run(hemlo + " -cf a.cpio --format newc so/sock && " + hemlo + " -tvf a.cpio");
    // The first character of a long listing is the file type, s for a socket.
    EXPECT_EQ(r.out.substr(0, 1), "s");
}

TEST_F(Conventions, MalformedMemberOfAnArchiveOperandFailsTheRun)
{
    if (!have_python()) GTEST_SKIP() << "needs python3";
    // A pax header whose record has no length, before a plain member.
    ASSERT_EQ(run("python3 -c \"import tarfile\n"
                  "def h(n, t, s):\n"
                  "    i = tarfile.TarInfo(n); i.type = t; i.size = s\n"
                  "    return i.tobuf(format=tarfile.USTAR_FORMAT)\n"
                  "body = b'zz path=evil\\\\n'\n"
                  "out = h('PaxHeaders/x', b'x', len(body)) + body.ljust(512, b'\\\\0')\n"
                  "out += h('plain', b'0', 3) + b'abc'.ljust(512, b'\\\\0') + bytes(1024)\n"
                  "open('bad.tar', 'wb').write(out)\"").status, 0);
    const std::string warning = "hemlo: Ignoring malformed pax extended attributes\n";
    const std::string delayed = "hemlo: Error exit delayed from previous errors.\n";
    // A bad member read through @ has to fail the run just as it does when listed. The second
    // command also writes o.tar, which is read afterwards.
    for (const std::string& cmd : {hemlo + " -tf bad.tar", hemlo + " -cf o.tar @bad.tar"}) {
        SCOPED_TRACE(cmd);
        const auto r = run(cmd);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, warning + delayed);
    }
    // The damaged header is dropped together with the name it carried, and the member behind it is
    // copied under its own name.
    EXPECT_EQ(run(hemlo + " -tf o.tar").out, "plain\n");
}

// ------------------------------------------------------------ time selection

TEST_F(Conventions, NewerSelectsEntriesInOldDirectories)
{
    // The directories are dated last, because creating an entry in a directory renews its
    // modification time. Only the innermost file is newer than the limit of 1500000000 used below.
    ASSERT_EQ(run("mkdir -p tree/old/deeper && echo n > tree/old/deeper/new && echo o > tree/old/stale && "
                  "touch -d @2000000000 tree/old/deeper/new && touch -d @900000000 tree/old/stale && "
                  "touch -d @900000000 tree/old/deeper tree/old tree").status, 0);
    // Old directories are left out of the archive but still searched, or the new file two levels
    // down would be lost. The inode-change time cannot be set with touch and is the time of this
    // run.
    struct {
        const char* option;
        const char* want;
    } cases[] = {
        {"--newer-mtime @1500000000", "tree/old/deeper/new\n"},
        {"--newer-mtime=@1500000000", "tree/old/deeper/new\n"},
        {"--newer-mtime @1500000000 -n", ""},  // without recursion only the operand counts
        // Inode-change times are all new, so --newer takes every entry.
        {"--newer @1500000000", "tree/\ntree/old/\ntree/old/stale\ntree/old/deeper/\ntree/old/deeper/new\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        auto r = run(hemlo + " -cf inc.tar " + c.option + " tree");
        EXPECT_EQ(r.status, 0) << r.err;
        // When nothing is selected an archive is still written, and its listing is empty.
        EXPECT_EQ(run(hemlo + " -tf inc.tar").out, c.want);
    }
}

TEST_F(Conventions, NewerAgainstArchivesWithoutInodeChangeTimes)
{
    // u.tar is ustar and p.tar has the default format. The two files lie on either side of the
    // limit 1500000000, with dates in 1998 and 2033.
    ASSERT_EQ(run("echo o > old && echo n > new && touch -d @900000000 old && touch -d @2000000000 new && " + hemlo +
                  " -cf u.tar --format ustar old new && " + hemlo + " -cf p.tar old new").status, 0);
    for (const char* archive : {"u.tar", "p.tar"}) {
        SCOPED_TRACE(archive);
        // These formats carry no inode-change time: the modification time decides.
        auto r = run(hemlo + " -tf " + archive + " --newer @1500000000");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "new\n");
        r = run(hemlo + " -tf " + archive + " --newer-mtime @1500000000");
        EXPECT_EQ(r.out, "new\n");
    }
    // An archive with inode-change times uses them.
    ASSERT_EQ(run(hemlo + " -cf x.tar --format pax old new").status, 0);
    // Both files were changed on disk just now, so even the one with the old modification time is
    // selected.
    EXPECT_EQ(run(hemlo + " -tf x.tar --newer @1500000000").out, "old\nnew\n");
    // A limit in 2096 lies after both modification times, so nothing is left.
    EXPECT_EQ(run(hemlo + " -tf u.tar --newer @4000000000").out, "");
    // The selection also applies to members copied from another archive, with the same fallback to
    // the modification time.
    EXPECT_EQ(run(hemlo + " -cf c.tar --newer @1500000000 @u.tar && " + hemlo + " -tf c.tar").out, "new\n");
}

TEST_F(Conventions, DatesInEveryWrittenForm)
{
    // The files are dated in the order a, b, c, so a later limit drops names from the front. The
    // pax format is needed to keep the .75 of c.
    ASSERT_EQ(run("echo a > a && echo b > b && echo c > c && touch -d '2001-06-16 12:00 UTC' a && "
                  "touch -d '2001-06-18 12:00 UTC' b && touch -d @1000000000.75 c && " + hemlo +
                  " -cf t.tar --format pax a b c").status, 0);
    // A member must be strictly later than the date. With @1000000000.75 even c, which has exactly
    // that time, is left out; with .5 it stays.
    struct {
        std::string date;
        std::string want;
    } cases[] = {
        {"@992779200", "b\nc\n"},               // 2001-06-17 12:00 UTC
        {"@1000000000.5", "c\n"},               // the fraction counts
        {"@1000000000.75", ""},
        {"2001-06-17T12:00:00Z", "b\nc\n"},
        {"2001-06-18T14:00:00+02:00", "c\n"},   // 12:00 UTC: not strictly later
        {"2001-06-18T11:59:59Z", "b\nc\n"},
        {"Jun 17 2001", "b\nc\n"},              // a day in 2001, not 20:01 today
        {"Jun 17, 2001", "b\nc\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.date);
        // A date without a zone is read in local time, so the zone is fixed to make the day forms
        // give the same result everywhere.
        const auto r = run("TZ=UTC " + hemlo + " -tf t.tar --newer-mtime '" + c.date + "'");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.want);
    }
    // One unknown letter in the place of the zone must reject the whole date, not be dropped with
    // the rest accepted.
    const auto r = run(hemlo + " -tf t.tar --newer-mtime '2001-06-17T12:00:00Q'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hemlo: Can't parse date '2001-06-17T12:00:00Q'\n");
}

// ------------------------------------------------------------ the README

TEST_F(Conventions, ReadmeUsageRunsAsWritten)
{
    // The script from the README may call on these programs, and skipping inside the loop ends the
    // whole test.
    for (const char* peer : {"zstd", "xz", "gzip"})
        if (!clitest::have_program(peer)) GTEST_SKIP() << "needs " << peer;
    // Three steps up from this source file, past cli and tests, lead to the project's top
    // directory. The path the compiler was given must still be valid when the test runs.
    const fs::path readme = fs::path(__FILE__).parent_path().parent_path().parent_path() / "README.md";
    std::string text = clitest::slurp(readme.string());
    ASSERT_FALSE(text.empty()) << readme;
    const std::size_t usage = text.find("## Usage");
    ASSERT_NE(usage, std::string::npos);
    // Takes the first shell block after the heading. The opening mark is 6 characters long with
    // its newline, so the script starts 6 further on.
    const std::size_t start = text.find("```sh\n", usage);
    ASSERT_NE(start, std::string::npos);
    const std::size_t end = text.find("```", start + 6);
    std::string script = text.substr(start + 6, end - start - 6);
    // The search goes on behind the inserted text, so a replacement that contains the searched
    // words is not replaced again and the loop ends.
    auto replace_all = [&script](const std::string& from, const std::string& to) {
        for (std::size_t p = script.find(from); p != std::string::npos; p = script.find(from, p + to.size()))
            script.replace(p, from.size(), to);
    };
    // The longer form goes first, or its "../" would be left in front of an absolute path. The
    // placeholder protects it from the later passes: a path such as /x/build/ravik contains
    // build/ravik and would be rewritten a second time.
    replace_all("../build/ravik", "@RAVIK@");
    replace_all("build/hemlo", hemlo);
    replace_all("build/ravik", ravik);
    replace_all("@RAVIK@", ravik);
    // With set -e the first failing command ends the script, so its status covers every step and
    // not just the last.
    write_file("usage.sh", "set -e\n" + script);
    const auto r = run("sh usage.sh");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("dest/src/a.txt"), "hello\n");
    EXPECT_EQ(read_file("out/src/a.txt"), "hello\n");
    EXPECT_EQ(read_file("out2/src/a.txt"), "hello\n");
}

} // namespace
