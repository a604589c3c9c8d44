// CLI tests: hemlo -x with writer threads restores what it restores
// without them, object for object, and says the same things in the same
// order, also when entries replace each other, meet what is already on
// disk, or are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cli_support.h"
#include "tarfile_script.h"
#include "tree_snapshot.h"

using clitest::CliTest;

namespace {

// --threads values to compare with --threads 1; "" is the default.
const char* const thread_options[] = {" --threads 2", " --threads 8", ""};

class ExtractThreads : public CliTest {
protected:
    void make_archive(const std::string& archive, const std::string& body)
    {
        if (!clitest::have_program("python3"))
            GTEST_SKIP() << "python3 not installed";
        write_file("gen.py", clitest::tarfile_script(archive, body));
        const auto r = run("python3 gen.py");
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // Extracts `archive` with `options` into a fresh copy of the directory
    // `start` (empty when not given) and compares the tree, the messages
    // and the status with those of one thread.
    void expect_same_for_every_thread_count(const std::string& archive, const std::string& options,
                                            const std::string& start = "", bool dir_mtime = true)
    {
        EXPECT_EQ(run("rm -rf serial threaded*").status, 0);
        auto extract = [&](const std::string& out, const std::string& threads) {
            const std::string prepare = start.empty() ? "mkdir " + out : "cp -a " + start + " " + out;
            EXPECT_EQ(run(prepare).status, 0);
            return run("cd " + out + " && " HEMLO " " + options + " -f ../" + archive + threads);
        };
        const auto serial = extract("serial", " --threads 1");
        const std::string want = clitest::tree_snapshot(path("serial"), true, dir_mtime);
        int n = 0;
        for (const char* threads : thread_options) {
            SCOPED_TRACE(threads);
            const std::string out = "threaded" + std::to_string(n++);
            const auto r = extract(out, threads);
            EXPECT_EQ(r.status, serial.status);
            EXPECT_EQ(r.err, serial.err);
            EXPECT_EQ(clitest::tree_snapshot(path(out), true, dir_mtime), want);
        }
    }
};

std::string text(std::size_t size, std::uint32_t seed)
{
    std::string s(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (auto& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>('a' + (x >> 16) % 26);
    }
    return s;
}

// A tree of many small files in many directories, with large files (read
// in many blocks and restored in place), empty ones, links, and modes and
// times that directories get only at the end.
TEST_F(ExtractThreads, TreesAreTheSameForEveryThreadCount)
{
    for (int d = 0; d < 12; ++d)
        for (int f = 0; f < 25; ++f)
            write_file("t/d" + std::to_string(d) + "/s/f" + std::to_string(f),
                       text(static_cast<std::size_t>((d * 25 + f) * 37 % 3000), static_cast<std::uint32_t>(d * 25 + f)));
    write_file("t/big1", text(1536 * 1024 + 7, 1));
    write_file("t/d3/big2", text(1024 * 1024 + 1, 2));
    write_file("t/d4/exactly", text(1024 * 1024, 3));
    write_file("t/d5/empty", "");
    ASSERT_EQ(run("ln t/d0/s/f1 t/d7/hard && ln -s ../d0/s/f2 t/d7/sym && mkdir t/emptydir && "
                  "chmod 600 t/d1/s/f3 && chmod 755 t/d2/s/f4 && chmod 555 t/d6/s && "
                  "find t -exec touch -h -d '2021-02-03 04:05:06' {} + && touch -d '2019-01-01' t/d8/s/f9")
                  .status,
              0);
    ASSERT_EQ(run(HEMLO " -cf all.tar t && chmod -R u+w t").status, 0);
    expect_same_for_every_thread_count("all.tar", "-xpv");

    // Without directory entries: each directory is made for its first file.
    if (clitest::have_program("tar")) {
        ASSERT_EQ(run("find t ! -type d | sort | tar -cf files.tar --no-recursion -T -").status, 0);
        expect_same_for_every_thread_count("files.tar", "-xv", "", false);
    }
}

// Entries that replace earlier ones: the archive's order decides, as it
// does with one thread.
TEST_F(ExtractThreads, LaterEntriesReplaceEarlierOnesInArchiveOrder)
{
    make_archive("order.tar",
                 "add(tarfile.DIRTYPE, 'x')\n"
                 "reg('x/a', b'first')\n"
                 "reg('x/b', b'b')\n"
                 "reg('./x/a', b'second spelling')\n"
                 "reg('x//a', b'third')\n"
                 "add(tarfile.DIRTYPE, 'w')\n"
                 "reg('w', b'a file where a directory was')\n"
                 "reg('y', b'a file where a directory goes')\n"
                 "add(tarfile.DIRTYPE, 'y')\n"
                 "reg('y/z', b'z')\n"
                 "add(tarfile.LNKTYPE, 'x/h', linkname='x/a')\n"
                 "reg('x/a', b'after the link')\n"
                 "add(tarfile.SYMTYPE, 'x/b', linkname='a')\n"
                 "add(tarfile.SYMTYPE, 'l', linkname='x')\n"
                 "reg('l/q', b'through a link')\n"
                 "reg('x/c', b'c')\n"
                 "add(tarfile.DIRTYPE, 'x', mode=0o700, mtime=1000000000)\n"
                 "for i in range(200): reg('x/n%03d' % i, b'n' * i)\n"
                 "reg('x/n007', b'replaced')\n");
    expect_same_for_every_thread_count("order.tar", "-xv");
    expect_same_for_every_thread_count("order.tar", "-xkv");
}

// What is already on disk, and names that are refused: the same messages
// in the same places, the same status, the same tree.
TEST_F(ExtractThreads, ExistingObjectsAndRefusalsAreReportedInOrder)
{
    make_archive("mixed.tar",
                 "add(tarfile.DIRTYPE, 'd')\n"
                 "for i in range(100): reg('d/f%02d' % i, b'new %d' % i, mtime=1500000000)\n"
                 "reg('/abs/file', b'x')\n"
                 "reg('d/old', b'older than on disk', mtime=1000)\n"
                 "reg('../escape', b'x')\n"
                 "reg('d/../../escape2', b'x')\n"
                 "reg('d/isdir', b'a file where a full directory is')\n"
                 "reg('d/isfile/x', b'under a file')\n"
                 "for i in range(100): reg('d/g%02d' % i, b'g')\n"
                 "for i in range(120): reg('p/q%02d/f' % (i % 60), b'under what was a file')\n");
    write_file("start/d/f10", "existing");
    write_file("start/d/f50", "existing");
    write_file("start/d/old", "newer on disk");
    write_file("start/d/isdir/keep", "keep");
    write_file("start/d/isfile", "a file");
    write_file("start/p", "a file where directories go");
    ASSERT_EQ(run("touch -d '2030-01-01' start/d/old").status, 0);
    for (const char* options : {"-xv", "-xkv", "-xv --keep-newer-files", "-xUv"}) {
        SCOPED_TRACE(options);
        expect_same_for_every_thread_count("mixed.tar", options, "start", false);
    }
}

// A file that cannot be written whole (a full disk, here a file size
// limit) stops the run at that entry, with the same message and status,
// and the entries before it are restored in full.
TEST_F(ExtractThreads, AFullDiskStopsTheRunAtTheSameEntry)
{
    make_archive("full.tar",
                 "for i in range(60): reg('a/f%02d' % i, b'%d' % i * 100)\n"
                 "reg('a/big', b'b' * 200000)\n"
                 "for i in range(60): reg('a/g%02d' % i, b'g' * 100)\n");
    auto extract = [&](const std::string& out, const std::string& threads) {
        EXPECT_EQ(run("mkdir " + out).status, 0);
        return run("cd " + out + " && trap '' XFSZ && ulimit -f 64 && " HEMLO " -xvf ../full.tar" + threads);
    };
    const auto serial = extract("serial", " --threads 1");
    EXPECT_EQ(serial.status, 1);
    EXPECT_NE(serial.err.find("x a/big: Write failed: File too large\n"), std::string::npos) << serial.err;
    for (const char* threads : thread_options) {
        SCOPED_TRACE(threads);
        const std::string out = std::string("t") + (*threads != '\0' ? threads + 11 : "default");
        const auto r = extract(out, threads);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, serial.err);
        for (int i = 0; i < 60; ++i) {
            const std::string n = std::to_string(i);
            std::string want;
            for (int k = 0; k < 100; ++k)
                want += n;
            EXPECT_EQ(read_file(out + "/a/f" + (i < 10 ? "0" : "") + n), want);
        }
    }
}

} // namespace
