// CLI tests: zstd and lz4 archives both ways with the peer programs,
// compression chosen from the archive name, threaded compression, and
// packages whose members are zstd.
#include <gtest/gtest.h>

#include "cli_support.h"

#include <string>

namespace {

// Drives the hemlo and ravik programs through shell commands and judges them by exit status,
// output text and byte comparison with peer tools. The fixture lays down one source tree and its
// uncompressed tar, from which the tests derive their own archives. Tables hold the varying
// commands, and a trace names the row that failed. Reading commands pass no compression option,
// and names such as b or cat give no hint, so the format has to be recognised from the data. Where
// a peer is not installed, its row is passed over or the test skipped.
const std::string hemlo = HEMLO;
const std::string ravik = RAVIK;

class HemloZstdLz4 : public clitest::CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        std::string text;
        // These lines come to 318,890 bytes. A later test cuts plain.tar at 20480 bytes, cuts its
        // compressed form at 3000 and overwrites it at 2000, so a much shorter text could leave
        // the "truncated" archive whole.
        for (int i = 0; i < 30000; i++)
            text += "line " + std::to_string(i) + "\n";
        write_file("src/a.txt", text);
        write_file("src/sub/b.txt", "bee\n");
        // A fatal failure in SetUp keeps GoogleTest from running the test body, so the tests may
        // rely on plain.tar being there.
        ASSERT_EQ(run("tar -cf plain.tar src").status, 0);
    }
    // Tar names, with a slash after directories; the cpio checks spell out their own list without
    // it.
    const std::string listing = "src/\nsrc/a.txt\nsrc/sub/\nsrc/sub/b.txt\n";

    // Sorting removes the dependence on the order in which the directory walk met the names.
    // ASSERT cannot be used in a function that returns a value, hence EXPECT. The status is that
    // of sort, the last command in the pipe; a listing that breaks off shows in the text the
    // caller compares.
    std::string sorted_list(const std::string& cmd)
    {
        auto r = run(cmd + " | sort");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

struct peer_codec {
    const char* program;
    const char* flag;       // hemlo's option
    const char* compress;   // standard input to standard output
    // Also run with a file name appended, as in "zstd -q -dc a", so it must stay valid both ways.
    const char* decompress;
};

const peer_codec peers[] = {
    {"zstd", "--zstd", "zstd -q -c", "zstd -q -dc"},
    {"lz4", "--lz4", "lz4 -q -c", "lz4 -q -dc"},
};

TEST_F(HemloZstdLz4, RoundTripsBothWaysWithThePeers)
{
    // The rows run from no data at all to 114,888,897 bytes of seq output, which spans many
    // compressed blocks. Random bytes cover data that compression cannot shrink.
    struct { const char* name; const char* make; } inputs[] = {
        {"empty", ": > f"},
        {"one byte", "printf x > f"},
        {"incompressible", "head -c 1000000 /dev/urandom > f"},
        {"100 MB", "seq 1 14000000 > f"},
    };
    for (const auto& in : inputs) {
        SCOPED_TRACE(in.name);
        ASSERT_EQ(run(in.make).status, 0);
        for (const auto& p : peers) {
            SCOPED_TRACE(p.program);
            if (!clitest::have_program(p.program))
                continue;
            // hemlo writes, the peer reads.
            auto w = run(hemlo + " -cf a " + p.flag + " f");
            ASSERT_EQ(w.status, 0) << w.err;
            // cmp comes last in the pipe, so its status tells whether the extracted bytes equal f.
            auto r = run(std::string(p.decompress) + " a | tar -xOf - f | cmp - f");
            EXPECT_EQ(r.status, 0) << r.err << r.out;
            // The peer writes, hemlo reads.
            ASSERT_EQ(run("tar -cf - f | " + std::string(p.compress) + " > b").status, 0);
            r = run(hemlo + " -xOf b f | cmp - f");
            EXPECT_EQ(r.status, 0) << r.err << r.out;
            // Through a pipe, where the last block is padded.
            r = run(hemlo + " -cf - " + p.flag + " f | " + p.decompress + " | tar -xOf - f | cmp - f");
            EXPECT_EQ(r.status, 0) << r.err << r.out;
        }
    }
}

TEST_F(HemloZstdLz4, PeerStreamsInPiecesAndDamagedOnes)
{
    // head takes bytes 1 to 20480 and tail starts at 20481, so the two parts join without a gap or
    // overlap. Each is compressed alone, which makes two complete frames that must be read as one
    // tar.
    ASSERT_EQ(run("head -c 20480 plain.tar > part1 && tail -c +20481 plain.tar > part2").status, 0);
    for (const auto& p : peers) {
        SCOPED_TRACE(p.program);
        if (!clitest::have_program(p.program))
            continue;
        const std::string c = p.compress;
        // Frames in a row, and a skippable frame in front.
        ASSERT_EQ(run(c + " < part1 > cat && " + c + " < part2 >> cat").status, 0);
        EXPECT_EQ(sorted_list(hemlo + " -tf cat"), listing);
        // The octal bytes are 50 2a 4d 18, the skippable frame magic that zstd and lz4 share, then
        // the little-endian length 4 and the four bytes "skip". Changing that text means changing
        // the length too.
        ASSERT_EQ(run("{ printf '\\120\\052\\115\\030\\004\\000\\000\\000skip'; " + c + " < plain.tar; } > skip").status, 0);
        EXPECT_EQ(sorted_list(hemlo + " -tf skip"), listing);

        // conv=notrunc keeps what follows the four overwritten bytes; without it dd would cut the
        // file there and the row would only repeat the truncated case.
        struct { const char* name; std::string make; } damaged[] = {
            {"truncated", c + " < plain.tar | head -c 3000 > bad"},
            {"corrupt block", c + " < plain.tar > bad && printf 'XXXX' | dd of=bad bs=1 seek=2000 conv=notrunc 2>/dev/null"},
        };
        for (const auto& d : damaged) {
            SCOPED_TRACE(d.name);
            ASSERT_EQ(run(d.make).status, 0);
            auto r = run(hemlo + " -tf bad");
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("hemlo: "), std::string::npos) << r.err;
            r = run("rm -rf out && mkdir out && " + hemlo + " -xf bad -C out");
            EXPECT_EQ(r.status, 1);
        }
    }
}

TEST_F(HemloZstdLz4, LargeZstdWindowsNeedTheReadOption)
{
    if (!clitest::have_program("zstd"))
        GTEST_SKIP() << "zstd not installed";
    // --long=28 declares a window of 2^28 bytes, 256 MiB, twice the limit of 131072 KiB. The tar
    // itself is far smaller, so it is the declared window that gets refused, and max-window=256M
    // is just enough to admit it.
    ASSERT_EQ(run("zstd -q --long=28 -c < plain.tar > long.tzst").status, 0);
    auto r = run(hemlo + " -tf long.tzst");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("above the limit of 131072 KiB"), std::string::npos) << r.err;
    EXPECT_EQ(sorted_list(hemlo + " -tf long.tzst --options zstd:max-window=256M"), listing);
}

TEST_F(HemloZstdLz4, AutoCompressPicksByTheArchiveName)
{
    // Name, the first bytes of the output (as hex), the format hemlo reports.
    struct { const char* name; const char* magic; } cases[] = {
        {"a.tgz", "1f8b"}, {"a.tar.gz", "1f8b"},
        {"a.tbz", "425a68"}, {"a.tbz2", "425a68"}, {"a.tar.bz2", "425a68"},
        {"a.txz", "fd377a585a00"}, {"a.tar.xz", "fd377a585a00"},
        {"a.tlz", "5d00"}, {"a.tar.lzma", "5d00"},
        {"a.tar.Z", "1f9d"},
        {"a.tzst", "28b52ffd"}, {"a.tar.zst", "28b52ffd"},
        {"a.tar.lz4", "04224d18"},
        {"a.cpio", "303730373037"},            // odc cpio, uncompressed
        {"a.cpio.gz", "1f8b"},
        {"a.zip", "504b0304"},
        {"a.iso", "7372"},                        // cannot be written: plain pax, "src/"
        {"a.tar", "7372"},
        {".gz", "7372"},                          // a suffix alone is no name
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto w = run(hemlo + " -caf '" + c.name + "' src");
        ASSERT_EQ(w.status, 0) << w.err;
        // Two hex digits stand for one byte, so "1f8b" has size 4 and head reads 2 bytes. An
        // uncompressed tar begins with the member name, hence "7372" for "sr".
        auto head = run("head -c " + std::to_string(std::string(c.magic).size() / 2) + " '" + c.name +
                        "' | od -An -tx1 | tr -d ' \\n'");
        EXPECT_EQ(head.out, c.magic);
        // cpio names directories without a slash, so slashes are dropped.
        EXPECT_EQ(sorted_list(hemlo + " -tf '" + std::string(c.name) + "' | sed 's,/$,,'"),
                  "src\nsrc/a.txt\nsrc/sub\nsrc/sub/b.txt\n");
    }
    // An explicit compression wins over the name.
    ASSERT_EQ(run(hemlo + " -caf b.tar.zst -j src").status, 0);
    EXPECT_EQ(run("head -c 3 b.tar.zst").out, "BZh");
    // Without -a the name chooses nothing.
    ASSERT_EQ(run(hemlo + " -cf c.tgz src").status, 0);
    EXPECT_EQ(run("head -c 2 c.tgz | od -An -tx1 | tr -d ' \\n'").out, "7372");
}

TEST_F(HemloZstdLz4, ThreadsGiveOneOutputAndThePeersReadIt)
{
    ASSERT_EQ(run("seq 1 2000000 > src/big.txt").status, 0);
    // Without the gzip time stamp, which says when.
    ASSERT_EQ(run(hemlo + " -czf t2.tgz --threads 2 --options gzip:!timestamp src").status, 0);
    // The time stamp is left out because two runs in different seconds would differ there; what
    // remains must not depend on the number of threads.
    ASSERT_EQ(run(hemlo + " -czf t8.tgz --threads=8 --options gzip:!timestamp src").status, 0);
    EXPECT_EQ(run("cmp t2.tgz t8.tgz").status, 0);
    // In the totals line of xz --robot, the third field is the block count. More than one block
    // shows that the input was split, which a threaded decoder needs in order to work in parallel.
    struct { const char* program; const char* create; const char* test; } cases[] = {
        {"gzip", "-czf t.tgz --threads 0", "gzip -t t.tgz && gzip -dc t.tgz | tar -xOf - src/big.txt | cmp - src/big.txt"},
        {"xz", "-cJf t.txz --threads 4 --options xz:compression-level=0",
         "xz -t t.txz && test $(xz -l --robot t.txz | awk '/^totals/ {print $3}') -gt 1"},
        {"zstd", "-cf t.tzst --zstd --threads 4", "zstd -q -t t.tzst"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.create);
        if (!clitest::have_program(c.program))
            continue;
        auto w = run(hemlo + " " + c.create + " src");
        ASSERT_EQ(w.status, 0) << w.err;
        auto t = run(c.test);
        EXPECT_EQ(t.status, 0) << t.err;
    }
    // The threaded xz decoder reads the multi-block stream back.
    if (clitest::have_program("xz")) {
        // Uses the t.txz left by the xz row above, which runs under the same check for xz, so that
        // row must stay ahead of this.
        auto x = run("mkdir -p out && " + hemlo + " -xf t.txz --threads 4 -C out && cmp out/src/big.txt src/big.txt");
        EXPECT_EQ(x.status, 0) << x.err;
    }

    struct { const char* args; const char* message; } refused[] = {
        {"-czf t.tgz --threads -1 src", "Argument to --threads"},
        {"-czf t.tgz --threads two src", "Argument to --threads"},
        {"-czf t.tgz --threads 5000 src", "Argument to --threads"},
        {"-rf plain.tar --threads 2 src", "Option --threads is not permitted in mode -r"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.args);
        auto r = run(hemlo + " " + c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

TEST_F(HemloZstdLz4, UltraLevelsWarnAndStillWrite)
{
    if (!clitest::have_program("zstd"))
        GTEST_SKIP() << "zstd not installed";
    // 20 is the first of zstd's ultra levels and 22 the last, so 20 must succeed with a warning
    // while 23 must fail.
    auto r = run(hemlo + " -cf u.tzst --zstd --options zstd:compression-level=20 src");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("level 20 needs much more memory"), std::string::npos) << r.err;
    EXPECT_EQ(run("zstd -q -t u.tzst").status, 0);
    // Beyond the last level is refused, not quietly replaced by the default.
    r = run(hemlo + " -cf v.tzst --zstd --options zstd:compression-level=23 src");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Unsupported option ``compression-level''"), std::string::npos) << r.err;
}

TEST_F(HemloZstdLz4, DebRepackedWithZstdExtractsLikeThePackageTool)
{
    if (!clitest::have_program("dpkg-deb") || !clitest::have_program("zstd"))
        GTEST_SKIP() << "dpkg-deb or zstd not installed";
    write_file("pkg/DEBIAN/control",
               "Package: tiny\nVersion: 1.0\nArchitecture: all\nMaintainer: Some One <one@example.org>\n"
               "Description: a tiny package\n");
    write_file("pkg/usr/share/doc/tiny/README", "read me\n");
    write_file("pkg/usr/bin/tiny", "#!/bin/sh\necho tiny\n");
    ASSERT_EQ(run("chmod 755 pkg/usr/bin/tiny").status, 0);
    auto b = run("dpkg-deb -Zzstd --root-owner-group -b pkg tiny.deb");
    ASSERT_EQ(b.status, 0) << b.err;

    // The package is an ar archive whose members are zstd tar archives.
    EXPECT_EQ(run(hemlo + " -tf tiny.deb").out, "debian-binary\ncontrol.tar.zst\ndata.tar.zst\n");
    ASSERT_EQ(run("mkdir members && " + hemlo + " -xf tiny.deb -C members").status, 0);
    auto listed = run(hemlo + " -tf members/data.tar.zst");
    auto peer = run("dpkg-deb --fsys-tarfile tiny.deb | tar -tf -");
    EXPECT_EQ(listed.status, 0) << listed.err;
    // Compared unsorted, since both sides list the same stored archive and must give its member
    // order.
    EXPECT_EQ(listed.out, peer.out);

    ASSERT_EQ(run("mkdir ours theirs").status, 0);
    auto x = run(hemlo + " -xf members/data.tar.zst -C ours");
    EXPECT_EQ(x.status, 0) << x.err;
    ASSERT_EQ(run("dpkg-deb -x tiny.deb theirs").status, 0);
    // diff -r compares names and contents but not modes, so the execute bit set by chmod is tested
    // separately.
    auto diff = run("diff -r ours theirs && test -x ours/usr/bin/tiny");
    EXPECT_EQ(diff.status, 0) << diff.out << diff.err;
    // The member has to be asked for as "./control", the way dpkg-deb stores it.
    EXPECT_EQ(run(hemlo + " -xOf members/control.tar.zst ./control").out, read_file("pkg/DEBIAN/control"));
}

TEST_F(HemloZstdLz4, RavikWritesAndReadsThem)
{
    for (const auto& p : peers) {
        SCOPED_TRACE(p.program);
        if (!clitest::have_program(p.program) || !clitest::have_program("cpio"))
            continue;
        // ravik takes the names to archive from standard input, so sorting them fixes the member
        // order and lets the listings be compared exactly.
        auto w = run("find src | sort | " + ravik + " -o " + p.flag + " --threads 2 > a.cpio");
        ASSERT_EQ(w.status, 0) << w.err;
        auto peer = run(std::string(p.decompress) + " a.cpio | cpio -it --quiet");
        EXPECT_EQ(peer.status, 0) << peer.err;
        EXPECT_EQ(peer.out, "src\nsrc/a.txt\nsrc/sub\nsrc/sub/b.txt\n");
        ASSERT_EQ(run("find src | sort | cpio -o -H newc --quiet | " + std::string(p.compress) + " > b.cpio").status, 0);
        auto r = run(ravik + " -it < b.cpio");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "src\nsrc/a.txt\nsrc/sub\nsrc/sub/b.txt\n");
    }
}

} // namespace
