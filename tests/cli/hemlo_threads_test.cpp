// CLI tests: hemlo -c and ravik -o with reader threads write what they
// write without them, byte for byte, and say the same things in the same
// order.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "cli_support.h"

using clitest::CliTest;

namespace {

class HemloThreads : public CliTest {
protected:
    // Bytes that do not repeat in any short period, so a piece written
    // twice or out of place shows in the archive.
    static std::string noise(std::size_t size, std::uint32_t seed)
    {
        std::string s(size, '\0');
        std::uint32_t x = seed * 2654435761u + 1;
        for (auto& c : s) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            c = static_cast<char>(x);
        }
        return s;
    }

    // Runs `cmd` (which names its archive "out") with --threads 1, the
    // default, 2 and 8: every run says the same, ends the same and writes the
    // same archive as the first.
    void expect_same_for_every_thread_count(const std::string& cmd)
    {
        const auto serial = run(cmd + " --threads 1");
        ASSERT_EQ(run("mv out serial").status, 0) << serial.err;
        for (const std::string threads : {"", " --threads 2", " --threads 8"}) {
            SCOPED_TRACE(cmd + threads);
            const auto r = run(cmd + threads);
            EXPECT_EQ(r.status, serial.status);
            EXPECT_EQ(r.err, serial.err);
            const auto same = run("cmp serial out");
            EXPECT_EQ(same.status, 0) << same.out;
        }
    }

    // The same for a command line that places the thread option itself,
    // where it says "{T}". Returns the run with --threads 1.
    clitest::result expect_same_with_threads_at(const std::string& cmd)
    {
        auto with = [&](const std::string& threads) {
            std::string c = cmd;
            for (std::size_t at; (at = c.find("{T}")) != std::string::npos;)
                c.replace(at, 3, threads);
            return c;
        };
        const auto serial = run(with("--threads 1"));
        EXPECT_EQ(run("mv out serial").status, 0) << serial.err;
        for (const std::string threads : {"", "--threads 8"}) {
            SCOPED_TRACE(threads);
            const auto r = run(with(threads));
            EXPECT_EQ(r.status, serial.status);
            EXPECT_EQ(r.err, serial.err);
            const auto same = run("cmp serial out");
            EXPECT_EQ(same.status, 0) << same.out;
        }
        return serial;
    }
};

const int thread_counts[] = {2, 8};

// Reading a file may change its access time, which an archive can hold;
// a fixed time keeps every run's archive the same.
constexpr const char* fixed_times = " --mtime '2020-01-02 03:04:05'";

// Large files (streamed in several pieces), small and empty ones, a sparse
// one, hard links and links across directories: every format gives the
// same archive with any number of reader threads, and the default.
TEST_F(HemloThreads, ArchivesAreTheSameForEveryThreadCount)
{
    write_file("t/big", noise(5 * 1024 * 1024 + 123, 1));
    write_file("t/mid", noise(300 * 1024, 2));
    write_file("t/empty", "");
    write_file("t/one", "1");
    for (int i = 0; i < 150; ++i)
        write_file("t/many/f" + std::to_string(i), noise(static_cast<std::size_t>(i * 97), 10 + i));
    ASSERT_EQ(run("ln t/big t/many/big.link && ln t/one t/one.link && ln -s big t/sym && mkdir t/emptydir && "
                  "truncate -s 8M t/sparse && printf data | dd of=t/sparse bs=1 seek=3000000 conv=notrunc 2>/dev/null && "
                  "truncate -s 9M t/sparse")
                  .status,
              0);
    const char* formats[] = {"pax", "ustar", "newc", "odc", "zip", "shar"};
    for (const char* format : formats) {
        SCOPED_TRACE(format);
        auto make = [&](const std::string& out, const std::string& threads) {
            return run(std::string(HEMLO " -cvf ") + out + " --format " + format + fixed_times + threads + " t");
        };
        const auto serial = make("serial", " --threads 1");
        ASSERT_NE(serial.err.find("a t/big"), std::string::npos) << serial.err;
        const auto by_default = make("default", "");
        EXPECT_EQ(by_default.status, serial.status);
        EXPECT_EQ(by_default.err, serial.err);
        EXPECT_EQ(run("cmp serial default").status, 0);
        for (int n : thread_counts) {
            SCOPED_TRACE(n);
            const auto r = make("threaded", " --threads " + std::to_string(n));
            EXPECT_EQ(r.status, serial.status);
            EXPECT_EQ(r.err, serial.err);
            const auto same = run("cmp serial threaded");
            EXPECT_EQ(same.status, 0) << same.out;
        }
    }
    // ravik -o reads the same files ahead.
    for (const char* format : {"odc", "newc"}) {
        SCOPED_TRACE(std::string("ravik ") + format);
        auto make = [&](const std::string& out, const std::string& threads) {
            return run("find t | sort | " RAVIK " -ov -H " + std::string(format) + threads + " > " + out);
        };
        const auto serial = make("serial", " --threads 1");
        ASSERT_NE(serial.err.find("t/big\n"), std::string::npos) << serial.err;
        for (const std::string threads : {"", " --threads 2", " --threads 8"}) {
            SCOPED_TRACE(threads);
            const auto r = make("threaded", threads);
            EXPECT_EQ(r.status, serial.status);
            EXPECT_EQ(r.err, serial.err);
            EXPECT_EQ(run("cmp serial threaded").status, 0);
        }
    }
    // The data is the files' own, not just the same in both runs.
    if (!clitest::have_program("tar")) GTEST_SKIP() << "tar is not installed";
    ASSERT_EQ(run(HEMLO " -cf a.tar --threads 8 t && mkdir x && tar -xf a.tar -C x").status, 0);
    EXPECT_EQ(run("cmp t/big x/t/big && cmp t/sparse x/t/sparse && cmp t/many/f149 x/t/many/f149 && "
                  "cmp t/big x/t/many/big.link")
                  .status,
              0);
}

// Messages of the walk (a missing name, a leading slash removed) and of the
// reading (kernel attribute files claim a page and hold a line) come in
// the order of the entries, with the same exit status.
TEST_F(HemloThreads, MessagesKeepTheEntryOrder)
{
    const std::string attrs = "/sys/kernel/mm/transparent_hugepage";
    struct stat st;
    if (stat((attrs + "/enabled").c_str(), &st) != 0 || st.st_size == 0) GTEST_SKIP() << "no short attribute file";
    write_file("a", noise(2 * 1024 * 1024, 3));
    write_file("b", "b");
    write_file("c", noise(70000, 4));
    // Absolute names need no change of directory, which would write the
    // held entries first anyway.
    const std::string cmd = std::string(HEMLO " -cvf out.tar") + fixed_times + " a " + attrs + "/enabled missing b " + attrs +
        "/defrag c";
    const auto serial = run(cmd + " --threads 1");
    ASSERT_EQ(serial.status, 1);
    ASSERT_NE(serial.err.find("enabled: File shrank by "), std::string::npos) << serial.err;
    ASSERT_NE(serial.err.find("missing: Cannot stat"), std::string::npos) << serial.err;
    ASSERT_EQ(run("mv out.tar serial.tar").status, 0);
    for (int n : thread_counts) {
        SCOPED_TRACE(n);
        const auto r = run(cmd + " --threads " + std::to_string(n));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, serial.err);
        EXPECT_EQ(run("cmp serial.tar out.tar").status, 0);
    }
    const std::string names = "printf '%s\\n' a " + attrs + "/enabled missing b " + attrs + "/defrag c | " RAVIK " -ov";
    const auto ravik_serial = run(names + " --threads 1 > serial.cpio");
    ASSERT_EQ(ravik_serial.status, 1);
    ASSERT_NE(ravik_serial.err.find("missing"), std::string::npos) << ravik_serial.err;
    for (int n : thread_counts) {
        SCOPED_TRACE(n);
        const auto r = run(names + " --threads " + std::to_string(n) + " > out.cpio");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, ravik_serial.err);
        EXPECT_EQ(run("cmp serial.cpio out.cpio").status, 0);
    }
}

// A file that shrinks or grows after hemlo opened it and before it read it
// all: standard error is a full pipe, so the verbose name holds hemlo (and
// its data, but the share a reader thread may take ahead) until the file
// changed beyond that share.
TEST_F(HemloThreads, FileChangedWhileReadIsReportedTheSame)
{
    if (!clitest::have_program("python3") || !clitest::have_program("tar")) GTEST_SKIP() << "needs python3 and tar";
    write_file("hold.py", clitest::hold_on_stderr_py);
    // Well beyond what a reader holds ahead of the writing.
    const std::size_t size = 8 * 1024 * 1024;
    struct {
        std::string how;
        int status;
        std::string err;
    } cases[] = {
        {"shrink 300", 1,
         "a ghemlo: g: File shrank by 300 bytes; padding with zeros\n\n"
         "hemlo: Error exit delayed from previous errors.\n"},
        {"grow 300", 0, "a ghemlo: g: Truncated write; file may have grown while being archived.\n\n"},
    };
    for (const auto& c : cases) {
        for (const char* threads : {"1", "2", "8"}) {
            SCOPED_TRACE(c.how + " threads " + threads);
            write_file("g", noise(size, 5));
            const auto r = run("python3 hold.py g " + c.how + " " HEMLO " -cvf a.tar --threads " + threads + " g");
            if (r.status == 77) GTEST_SKIP() << "no system call number for this machine";
            EXPECT_EQ(r.status, c.status);
            EXPECT_EQ(r.err, c.err);
            // The member holds the size the header recorded.
            EXPECT_EQ(run("tar -xOf a.tar g | wc -c").out, std::to_string(size) + "\n");
        }
    }
    // ravik -o says the same with threads as without.
    for (const std::string how : {"shrink 300", "grow 300"}) {
        std::string serial_err;
        int serial_status = -1;
        for (const char* threads : {"1", "2", "8"}) {
            SCOPED_TRACE("ravik " + how + " threads " + threads);
            write_file("g", noise(size, 6));
            const auto r = run("echo g | python3 hold.py g " + how + " " RAVIK " -ov --threads " + threads + " > a.cpio");
            if (threads == std::string("1")) {
                serial_err = r.err;
                serial_status = r.status;
                EXPECT_NE(r.err.find(how[0] == 's' ? "g: File shrank by 300 bytes" : "Truncated write"),
                          std::string::npos)
                    << r.err;
            } else {
                EXPECT_EQ(r.status, serial_status);
                EXPECT_EQ(r.err, serial_err);
            }
        }
    }
}

// Directories of tiny files (the workers open and read those ahead of the
// walk) mixed with what they must leave to the walk: large and sparse
// files, links, a FIFO, names left out by patterns, by time or as another
// file system, hard links within and across directories.
TEST_F(HemloThreads, TinyFileTreesAreTheSameForEveryThreadCount)
{
    for (int i = 0; i < 300; ++i)
        write_file("t/a/f" + std::to_string(i), noise(static_cast<std::size_t>(i % 7 == 0 ? 0 : i * 13), 100 + i));
    for (int i = 0; i < 40; ++i) {
        write_file("t/a/sub/g" + std::to_string(i) + ".c", noise(static_cast<std::size_t>(i * 31), 500 + i));
        write_file("t/a/sub/g" + std::to_string(i) + ".c~", "backup");
    }
    for (int i = 0; i < 20; ++i)
        write_file("t/b/.git/h" + std::to_string(i), noise(50, 700 + i));
    for (int i = 0; i < 20; ++i)
        write_file("t/cache/k" + std::to_string(i), noise(60, 800 + i));
    write_file("t/cache/CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n");
    write_file("t/a/large", noise(3 * 1024 * 1024 + 7, 9));
    ASSERT_EQ(run("truncate -s 2M t/a/holes && printf x | dd of=t/a/holes bs=1 seek=1000000 conv=notrunc 2>/dev/null && "
                  "ln t/a/f1 t/a/sub/f1.link && ln t/a/f2 t/a/f2.link && ln t/a/f3 t/b/f3.link && "
                  "ln -s f4 t/a/f4.sym && mkfifo t/a/fifo && touch -d 2001-01-01 t/a/f1* t/a/sub/g1*")
                  .status,
              0);
    // A file system of its own inside the tree, where mounting is allowed.
    const bool mounted = run("mkdir t/a/mnt && mount -t tmpfs tmpfs t/a/mnt 2>/dev/null").status == 0;
    struct unmount {
        std::string where;
        ~unmount()
        {
            if (!where.empty())
                clitest::run_in(where, "umount t/a/mnt");
        }
    } unmount_at_end{mounted ? dir() : std::string()};
    if (mounted)
        for (int i = 0; i < 30; ++i)
            write_file("t/a/mnt/m" + std::to_string(i), noise(40, 900 + i));

    const char* options[] = {
        "",
        " --format ustar",
        " --format newc",
        " --format zip",
        " --sort=name",
        " --exclude 'f1*' --exclude '*/sub/g2*'",
        " --exclude-vcs --exclude-backups --exclude-caches",
        " --newer-mtime 2010-01-01",
        " -l",
        " -h",
        " --xattrs",
        " -T names",
    };
    write_file("names", "t/a/sub\nt/b\nt/a/f5\n");
    for (const char* o : options) {
        SCOPED_TRACE(o);
        expect_same_for_every_thread_count(std::string(HEMLO " -cvf out") + fixed_times + o +
                                                      (std::string(o).find("-T") != std::string::npos ? "" : " t"));
    }
    // ravik -o has the workers examine, open and read the names it has
    // read and not yet archived.
    ASSERT_EQ(run("find t > list").status, 0);
    for (const char* o : {" -H newc", " -H odc", " -H newc -L", " -H odc -a", " -H newc -0"}) {
        SCOPED_TRACE(std::string("ravik") + o);
        const std::string list = std::string(o).find("-0") != std::string::npos ? "tr '\\n' '\\0' < list | " : "";
        expect_same_for_every_thread_count(list + RAVIK " -ov" + o + (list.empty() ? " < list" : "") + " > out");
    }
    // The data is the files' own.
    if (!clitest::have_program("tar") || !clitest::have_program("cpio")) GTEST_SKIP() << "tar or cpio is not installed";
    ASSERT_EQ(run(HEMLO " -cf a.tar t && mkdir x && tar -xf a.tar -C x").status, 0);
    EXPECT_EQ(run("diff -r t/a/sub x/t/a/sub && cmp t/a/f299 x/t/a/f299 && cmp t/a/large x/t/a/large && "
                  "cmp t/a/holes x/t/a/holes")
                  .status,
              0);
    ASSERT_EQ(run(RAVIK " -o -H newc < list > a.cpio && mkdir y && cd y && cpio -id --quiet < ../a.cpio").status, 0);
    EXPECT_EQ(run("diff -r t/a/sub y/t/a/sub && cmp t/a/f299 y/t/a/f299 && cmp t/a/large y/t/a/large").status, 0);
}

// Files the user may not read, and a directory it may not list, among
// tiny files: the same messages and status with workers as without.
TEST_F(HemloThreads, UnreadableFilesAreReportedTheSame)
{
    if (!clitest::have_program("setpriv")) GTEST_SKIP() << "setpriv is not installed";
    for (int i = 0; i < 60; ++i)
        write_file("t/f" + std::to_string(i), noise(static_cast<std::size_t>(i * 11 + 1), 40 + i));
    write_file("t/closed/x", "x");
    ASSERT_EQ(run("chmod 000 t/f3 t/f17 t/f40 t/closed && chmod -R a+rX t/f1 t/f2 && chmod a+rwx . t").status, 0);
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    const std::string cmd = as_nobody + HEMLO " -cvf out" + fixed_times + " t";
    const auto serial = run(cmd + " --threads 1");
    ASSERT_EQ(serial.status, 1) << serial.err;
    ASSERT_NE(serial.err.find("t/f17: could not open file: Permission denied"), std::string::npos) << serial.err;
    expect_same_for_every_thread_count(cmd);
    ASSERT_EQ(run("find t | sort > list").status, 0);
    const std::string ravik = as_nobody + RAVIK " -ov < list > out";
    const auto ravik_serial = run(ravik + " --threads 1");
    ASSERT_EQ(ravik_serial.status, 1) << ravik_serial.err;
    ASSERT_NE(ravik_serial.err.find("t/f17: could not open file: Permission denied"), std::string::npos)
        << ravik_serial.err;
    expect_same_for_every_thread_count(ravik);
}

// Kernel attribute files claim a page and hold a line: each one read ahead
// is reported as shrunk just as when read by the walk.
TEST_F(HemloThreads, ShrunkFilesReadAheadAreReportedTheSame)
{
    const auto dirs = run("for d in /sys/block/*/queue; do [ $(find $d -maxdepth 1 -type f | wc -l) -ge 20 ] && "
                          "echo $d && break; done");
    if (dirs.out.empty()) GTEST_SKIP() << "no directory of kernel attribute files";
    const std::string dir = dirs.out.substr(0, dirs.out.find('\n'));
    const auto serial = run(HEMLO " -cvf out --threads 1 " + dir);
    ASSERT_NE(serial.err.find(": File shrank by "), std::string::npos) << serial.err;
    expect_same_for_every_thread_count(HEMLO " -cvf out " + dir);
}

// The archive goes out on a writer thread to a named file, to standard
// output as a file and as a pipe, through the descriptor that -r appends
// by, and from ravik to each of those: the bytes are the same as without
// threads.
TEST_F(HemloThreads, EveryArchiveTargetGetsTheSameBytes)
{
    write_file("t/big", noise(3 * 1024 * 1024 + 5, 7));
    for (int i = 0; i < 40; ++i)
        write_file("t/s/f" + std::to_string(i), noise(static_cast<std::size_t>(i * 1000), 50 + i));
    write_file("u/more", noise(400 * 1024, 9));
    const std::string hemlo = std::string(HEMLO) + fixed_times;
    const std::string names = "find t u | sort | ";
    const std::string cases[] = {
        hemlo + " -cf out {T} t u",
        hemlo + " -cf - {T} t u > out",
        hemlo + " -cf - {T} t u | cat > out",
        hemlo + " -cf out --format ustar -b 2048 {T} t u",
        hemlo + " -cf - -b 1 {T} t u | cat > out",
        names + RAVIK " -o {T} > out",
        names + RAVIK " -o -H newc {T} | cat > out",
        names + RAVIK " -o {T} -O out",
    };
    for (const auto& cmd : cases) {
        SCOPED_TRACE(cmd);
        const auto serial = expect_same_with_threads_at(cmd);
        EXPECT_EQ(serial.status, 0) << serial.err;
    }
    // -r takes no --threads: its writer thread runs by default, and the
    // archive it extends is the one made at once without threads.
    ASSERT_EQ(run(hemlo + " -cf serial --threads 1 t u").status, 0);
    const auto appended = run(hemlo + " -cf out --threads 1 t && " + hemlo + " -rf out u");
    ASSERT_EQ(appended.status, 0) << appended.err;
    EXPECT_EQ(run("cmp serial out").status, 0);
}

// A write that fails (a file size limit, a reader that leaves early) ends
// the run as it does without threads: the same message, the same status,
// the same bytes on the disk; and with SIGPIPE not ignored the signal
// still ends the process.
TEST_F(HemloThreads, FailedArchiveWritesEndTheRunTheSame)
{
    write_file("t/big", noise(3 * 1024 * 1024, 11));
    for (int i = 0; i < 20; ++i)
        write_file("t/s/f" + std::to_string(i), noise(20000, 80 + i));
    const std::string limited = "trap '' XFSZ && ulimit -f 64 && ";
    struct {
        std::string cmd;
        std::string want_err;
    } cases[] = {
        {limited + HEMLO " -cf out {T} t", "hemlo: Write error\n"},
        {limited + HEMLO " -cf - {T} t > out", "hemlo: Write error\n"},
        {limited + "find t | " RAVIK " -o {T} > out", "ravik: Write error: File too large\n"},
        {limited + "find t | " RAVIK " -o {T} -O out", "ravik: Write error: File too large\n"},
        {": > out && (trap '' PIPE; " HEMLO " -cf - {T} t; echo status $? >&2) | head -c 1000 > /dev/null",
         "hemlo: Write error\nstatus 1\n"},
        {": > out && (trap '' PIPE; find t | " RAVIK " -o {T}; echo status $? >&2) | head -c 1000 > /dev/null",
         "ravik: Write error: Broken pipe\nstatus 1\n"},
        {": > out && (" HEMLO " -cf - {T} t; echo status $? >&2) | head -c 1000 > /dev/null", "status 141\n"},
        {": > out && (find t | " RAVIK " -o {T}; echo status $? >&2) | head -c 1000 > /dev/null",
         "status 141\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        const auto serial = expect_same_with_threads_at(c.cmd);
        EXPECT_EQ(serial.err, c.want_err);
    }
}

} // namespace
