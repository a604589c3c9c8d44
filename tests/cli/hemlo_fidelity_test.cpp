// CLI tests: archives written by peer programs come out of hemlo as the peer
// itself extracts them, and hemlo's output reads back as it was written.
#include <gtest/gtest.h>

#include "cli_support.h"

#include <set>
#include <sstream>
#include <string>

namespace {

class HemloFidelity : public clitest::CliTest {
protected:
    // 0 when the trees hold the same names, types, link targets and content.
    int tree_diff(const std::string& a, const std::string& b)
    {
        return run("diff -r --no-dereference " + a + " " + b).status;
    }
};

// ------------------------------------------------------------ tar

TEST_F(HemloFidelity, GnuIncrementalArchiveExtractsAsGnuTarDoes)
{
    if (!clitest::have_program("tar")) GTEST_SKIP() << "peer tar not installed";
    write_file("src/d/a.txt", "alpha\n");
    write_file("src/d/sub/b.txt", "beta\n");
    ASSERT_EQ(run("cd src && tar -cf ../inc.tar -g ../snap d").status, 0);
    ASSERT_EQ(run("mkdir peer mine && tar -xf inc.tar -C peer").status, 0);
    auto x = run(HEMLO " -xf inc.tar -C mine");
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err, "");
    EXPECT_EQ(tree_diff("peer", "mine"), 0);
    EXPECT_EQ(tree_diff("src", "mine"), 0);
}

// ------------------------------------------------------------ ar

// A static library as binutils makes it: a symbol table, a long-name table
// and objects. hemlo lists and extracts what ar itself does.
TEST_F(HemloFidelity, StaticLibraryExtractsAsArDoes)
{
    if (!clitest::have_program("ar") || !clitest::have_program("cc")) GTEST_SKIP() << "binutils or cc not installed";
    write_file("one.c", "int one(void) { return 1; }\n");
    write_file("a_source_file_with_a_long_name.c", "int two(void) { return 2; }\n");
    ASSERT_EQ(run("cc -c one.c a_source_file_with_a_long_name.c && "
                  "ar rcs libx.a one.o a_source_file_with_a_long_name.o").status, 0);
    auto t = run(HEMLO " -tf libx.a");
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, run("ar t libx.a").out);
    ASSERT_EQ(run("mkdir peer mine && cd peer && ar x ../libx.a").status, 0);
    // Twice: the second run finds every name there already.
    auto x = run(HEMLO " -xpf libx.a -C mine && " HEMLO " -xpf libx.a -C mine");
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err, "");
    EXPECT_EQ(tree_diff("peer", "mine"), 0);
    EXPECT_EQ(run("cd mine && ls -A").out, "a_source_file_with_a_long_name.o\none.o\n");
}

// The system's own C library, when its static form is installed: the
// largest binutils archive at hand, with its symbol and name tables.
TEST_F(HemloFidelity, SystemStaticLibraryExtractsAsArDoes)
{
    const std::string lib = "/usr/lib/x86_64-linux-gnu/libc.a";
    if (!clitest::have_program("ar") || run("test -r " + lib).status != 0)
        GTEST_SKIP() << "ar or " << lib << " not there";
    auto t = run(HEMLO " -tf " + lib);
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_TRUE(t.out == run("ar t " + lib).out);
    ASSERT_EQ(run("mkdir peer mine && cd peer && ar x " + lib).status, 0);
    auto x = run(HEMLO " -xpf " + lib + " -C mine");
    EXPECT_EQ(x.status, 0) << x.err.substr(0, 2000);
    EXPECT_EQ(tree_diff("peer", "mine"), 0);
}

// A thin archive holds names only: they are listed with a message, and the
// files they name (next to the archive) are left as they are.
TEST_F(HemloFidelity, ThinArchiveIsListedAndNeverExtracted)
{
    if (!clitest::have_program("ar")) GTEST_SKIP() << "peer ar not installed";
    write_file("d/short.o", "short\n");
    write_file("d/a_member_with_a_long_name.o", "long\n");
    ASSERT_EQ(run("cd d && ar rc --thin thin.a short.o a_member_with_a_long_name.o").status, 0);
    auto t = run("cd d && " HEMLO " -tf thin.a");
    EXPECT_EQ(t.status, 1);
    EXPECT_EQ(t.out, run("cd d && ar t thin.a").out);
    EXPECT_NE(t.err.find("is not in the archive: it is a thin archive"), std::string::npos) << t.err;
    auto x = run("cd d && " HEMLO " -xf thin.a");
    EXPECT_EQ(x.status, 1);
    EXPECT_NE(x.err.find("is not in the archive"), std::string::npos) << x.err;
    EXPECT_EQ(read_file("d/short.o"), "short\n");
    EXPECT_EQ(read_file("d/a_member_with_a_long_name.o"), "long\n");
}

// ar has no links: each name of a file keeps the data. GNU long names go
// through the name table; binutils reads both back.
TEST_F(HemloFidelity, ArWriterStoresLinksAndLongNamesForThePeer)
{
    if (!clitest::have_program("ar")) GTEST_SKIP() << "peer ar not installed";
    write_file("one", "fourteen bytes");
    write_file("a_name_of_more_than_fifteen_bytes.o", "long name\n");
    ASSERT_EQ(run("ln one two").status, 0);
    for (const char* format : {"ar", "argnu", "arbsd"}) {
        SCOPED_TRACE(format);
        const std::string files = "one two a_name_of_more_than_fifteen_bytes.o";
        auto c = run(std::string(HEMLO " -cf x.a --format ") + format + " " + files);
        ASSERT_EQ(c.status, 0) << c.err;
        EXPECT_EQ(run("ar t x.a").out, "one\ntwo\na_name_of_more_than_fifteen_bytes.o\n");
        auto x = run("rm -rf o && mkdir o && cd o && ar x ../x.a");
        ASSERT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(read_file("o/one"), "fourteen bytes");
        EXPECT_EQ(read_file("o/two"), "fourteen bytes");
        EXPECT_EQ(read_file("o/a_name_of_more_than_fifteen_bytes.o"), "long name\n");
        EXPECT_EQ(run(HEMLO " -tf x.a").out, "one\ntwo\na_name_of_more_than_fifteen_bytes.o\n");
    }
}

// ------------------------------------------------------------ cpio

// GNU cpio's crc archives read clean; a damaged byte gives the same data as
// GNU cpio extracts, with its warning, and the status says so.
TEST_F(HemloFidelity, CrcCpioChecksumsAreVerifiedAsGnuCpioDoes)
{
    if (!clitest::have_program("cpio")) GTEST_SKIP() << "peer cpio not installed";
    write_file("src/f", "hello world\n");
    write_file("src/g", "second\n");
    ASSERT_EQ(run("cd src && printf 'f\\ng\\n' | cpio -o -H crc > ../a.cpio 2>/dev/null").status, 0);
    for (const char* cmd : {HEMLO " -xf ../a.cpio", RAVIK " -id < ../a.cpio"}) {
        SCOPED_TRACE(cmd);
        auto x = run(std::string("rm -rf o && mkdir o && cd o && ") + cmd);
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(read_file("o/f"), "hello world\n");
    }
    // Flip one bit of the first file's data.
    std::string bad = read_file("a.cpio");
    const auto at = bad.find("hello");
    ASSERT_NE(at, std::string::npos);
    bad[at] = static_cast<char>(bad[at] ^ 1);
    write_file("b.cpio", bad);
    auto peer = run("mkdir p && cd p && cpio -id < ../b.cpio");
    EXPECT_NE(peer.err.find("f: checksum error (0x467, should be 0x466)"), std::string::npos) << peer.err;
    for (const char* cmd : {HEMLO " -xf ../b.cpio", RAVIK " -id < ../b.cpio"}) {
        SCOPED_TRACE(cmd);
        auto x = run(std::string("rm -rf o && mkdir o && cd o && ") + cmd);
        EXPECT_EQ(x.status, 1);
        EXPECT_NE(x.err.find("f: checksum error (0x467, should be 0x466)"), std::string::npos) << x.err;
        EXPECT_EQ(read_file("o/f"), read_file("p/f"));
        EXPECT_EQ(read_file("o/g"), "second\n");
    }
}

// ------------------------------------------------------------ mtree

// The peer's "mtree -c" and "mtree -C" output has no signature line; hemlo
// takes it as mtree and archives the tree it describes.
TEST_F(HemloFidelity, PeerMtreeSpecificationsAreRecognised)
{
    if (!clitest::have_program("mtree")) GTEST_SKIP() << "peer mtree not installed";
    write_file("src/a.txt", "alpha\n");
    write_file("src/sub/b.txt", "beta\n");
    ASSERT_EQ(run("ln -s a.txt src/lnk && cd src && mtree -c -p . > ../spec.c && mtree -C -f ../spec.c > ../spec.C")
                  .status, 0);
    ASSERT_NE(read_file("spec.c").substr(0, 6), "#mtree");
    for (const char* spec : {"spec.c", "spec.C"}) {
        SCOPED_TRACE(spec);
        auto t = run(std::string("cd src && " HEMLO " -tf ../") + spec);
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_NE(t.out.find("sub/b.txt\n"), std::string::npos) << t.out;
        auto c = run(std::string("cd src && " HEMLO " -cf ../o.tar @../") + spec);
        EXPECT_EQ(c.status, 0) << c.err;
        ASSERT_EQ(run("rm -rf o && mkdir o && tar -xf o.tar -C o").status, 0);
        EXPECT_EQ(tree_diff("src", "o"), 0);
    }
}

// A described file that is not on the disk is reported, and nothing is
// made up for it; the rest is extracted and archived.
TEST_F(HemloFidelity, MtreeFilesMissingOnTheDiskAreReported)
{
    write_file("d/here", "present\n");
    write_file("spec", "#mtree\nhere type=file size=8\ngone type=file size=5\nlast type=dir\n");
    auto t = run("cd d && " HEMLO " -tvf ../spec");
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.out.find(" 5 "), std::string::npos) << t.out;  // still listed, as described
    EXPECT_NE(t.err.find("Can't open gone"), std::string::npos) << t.err;
    auto c = run("cd d && " HEMLO " -cf ../o.tar @../spec");
    EXPECT_EQ(c.status, 1);
    EXPECT_NE(c.err.find("Can't open gone"), std::string::npos) << c.err;
    EXPECT_EQ(run(HEMLO " -tf o.tar").out, "here\nlast/\n");
    // The described files are read relative to the directory the mtree file is read in.
    auto x = run("cd d && " HEMLO " -xf ../spec");
    EXPECT_EQ(x.status, 1);
    EXPECT_NE(x.err.find("Can't open gone"), std::string::npos) << x.err;
    EXPECT_EQ(read_file("d/here"), "present\n");
    EXPECT_NE(run("test -e d/gone").status, 0);
}

// content= may name a file anywhere only when -P allows absolute paths.
TEST_F(HemloFidelity, MtreeAbsoluteContentNeedsAbsolutePaths)
{
    write_file("data/payload", "payload\n");
    write_file("spec", "#mtree\nfile type=file mode=0644 content=" + path("data/payload") + "\n");
    ASSERT_EQ(run("mkdir w").status, 0);
    auto refused = run("cd w && " HEMLO " -cf ../o.tar @../spec");
    EXPECT_NE(refused.err.find("outside the current directory"), std::string::npos) << refused.err;
    auto c = run("cd w && " HEMLO " -cf ../o.tar -P @../spec");
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(run("tar -xOf o.tar file").out, "payload\n");
}

// ------------------------------------------------------------ ISO9660

// genisoimage stores a device's major and minor numbers, xorriso the
// halves of the device number; both come back as the source was.
TEST_F(HemloFidelity, IsoDeviceNumbersOfBothWriters)
{
    if (run("mkdir src && mknod src/cdev c 1 3 && mknod src/blockdev b 7 200 && mknod src/big b 300 70000").status != 0)
        GTEST_SKIP() << "cannot make device nodes";
    write_file("src/f", "file\n");
    const std::string want = run("cd src && stat -c '%n %F %t,%T' big blockdev cdev").out;
    struct { const char* peer; const char* cmd; } peers[] = {
        {"genisoimage", "genisoimage -quiet -R -o a.iso src"},
        {"xorriso", "xorriso -as mkisofs -quiet -R -o a.iso src"},
    };
    for (const auto& p : peers) {
        SCOPED_TRACE(p.peer);
        if (!clitest::have_program(p.peer)) {
            ADD_FAILURE() << "peer " << p.peer << " not installed";
            continue;
        }
        ASSERT_EQ(run(std::string("rm -f a.iso && ") + p.cmd + " 2>/dev/null").status, 0);
        auto t = run(HEMLO " -tvf a.iso");
        EXPECT_NE(t.out.find(" 7,200 "), std::string::npos) << t.out;
        EXPECT_NE(t.out.find(" 1,3 "), std::string::npos) << t.out;
        auto x = run("rm -rf o && mkdir o && " HEMLO " -xpf a.iso -C o");
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(run("cd o && stat -c '%n %F %t,%T' big blockdev cdev").out, want);
    }
}

// A second xorriso session adds a directory; its whole tree is listed and
// its files come out as xorriso extracts them.
TEST_F(HemloFidelity, IsoSecondSessionTreeIsReadWhole)
{
    if (!clitest::have_program("xorriso")) GTEST_SKIP() << "peer xorriso not installed";
    write_file("s1/one", "one\n");
    write_file("s2/newdir/two", "two\n");
    write_file("s2/newdir/deeper/three", "three\n");
    ASSERT_EQ(run("xorriso -outdev img.iso -map s1 / -commit && "
                  "xorriso -dev img.iso -map s2/newdir /newdir -commit").status, 0);
    auto peer = run("xorriso -indev img.iso -find / 2>/dev/null | tr -d \"'\" | sed -e 's,^/,,' -e '/^$/d' | LC_ALL=C sort");
    auto t = run("{ " HEMLO " -tf img.iso; } | LC_ALL=C sort");
    EXPECT_EQ(t.out, ".\n" + peer.out);
    EXPECT_NE(t.out.find("newdir/deeper/three\n"), std::string::npos) << t.out;
    // The first session's file lies before the new tree; asking for the
    // new directory alone says nothing of it.
    auto x = run("mkdir o && " HEMLO " -xf img.iso -C o newdir");
    EXPECT_EQ(x.err.find("newdir"), std::string::npos) << x.err;
    ASSERT_EQ(run("mkdir p && xorriso -osirrox on -indev img.iso -extract /newdir p/newdir").status, 0);
    EXPECT_EQ(tree_diff("p/newdir", "o/newdir"), 0);
}

// The first session's files lie before the tree of the second. From a file
// hemlo goes back for them, and every file of both sessions (plain, zisofs,
// hard-linked) comes out as xorriso extracts it; a pipe cannot go back and
// says so of those files alone.
TEST_F(HemloFidelity, IsoFilesOfEverySessionExtractFromAFile)
{
    if (!clitest::have_program("xorriso") || !clitest::have_program("gzip"))
        GTEST_SKIP() << "peer xorriso or gzip not installed";
    std::string big;
    for (int i = 0; i < 100000; ++i)
        big += static_cast<char>('A' + (i * 7 + i / 251) % 57);
    std::string text;
    while (text.size() < 200000)
        text += "a line that zisofs squeezes well\n";
    write_file("s1/one", "one\n");
    write_file("s1/big", big);
    write_file("s1/z", text);
    write_file("s1/sub/three", "three\n");
    ASSERT_EQ(run("ln s1/one s1/hard").status, 0);
    write_file("s2/newdir/two", "two\n");
    write_file("s2/newdir/big2", big + big);
    ASSERT_EQ(run("xorriso -outdev img.iso -hardlinks on -map s1 / -set_filter_r --zisofs /z -- -commit "
                  ">/dev/null 2>&1 && "
                  "xorriso -dev img.iso -map s2/newdir /newdir -commit >/dev/null 2>&1").status, 0);
    // The peer keeps z compressed in the image, so the zisofs path is taken.
    ASSERT_NE(run("xorriso -indev img.iso -show_stream /z -- 2>/dev/null").out.find("zisofs"), std::string::npos);
    ASSERT_EQ(run("mkdir p && xorriso -osirrox on -indev img.iso -extract / p >/dev/null 2>&1").status, 0);

    auto x = run("mkdir o && " HEMLO " -xf img.iso -C o");
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err, "");
    EXPECT_EQ(tree_diff("p", "o"), 0);
    EXPECT_EQ(run("cmp o/big s1/big && cmp o/z s1/z && cmp o/hard s1/one").status, 0);

    // Neither a pipe nor a decoded image can go back.
    ASSERT_EQ(run("gzip -c img.iso > img.iso.gz").status, 0);
    for (const char* cmd : {"cat img.iso | " HEMLO " -xf - -C q", HEMLO " -xf img.iso.gz -C q"}) {
        SCOPED_TRACE(cmd);
        auto stream = run(std::string("rm -rf q && mkdir q && ") + cmd);
        EXPECT_EQ(stream.status, 1);
        EXPECT_NE(stream.err.find("Ignoring out-of-order file @"), std::string::npos) << stream.err;
        for (const char* old : {"(one)", "(big)", "(z)", "(sub/three)"})
            EXPECT_NE(stream.err.find(old), std::string::npos) << old << "\n" << stream.err;
        EXPECT_EQ(stream.err.find("newdir"), std::string::npos) << stream.err;
        EXPECT_EQ(tree_diff("p/newdir", "q/newdir"), 0);
    }
}

// A UDF volume without an ISO9660 one is not an empty archive.
TEST_F(HemloFidelity, UdfOnlyImagesAreNotSupported)
{
    if (!clitest::have_program("mkudffs")) GTEST_SKIP() << "mkudffs not installed";
    for (const char* block : {"512", "2048", "4096"}) {
        SCOPED_TRACE(block);
        ASSERT_EQ(run(std::string("rm -f u.img && dd if=/dev/zero of=u.img bs=1M count=4 2>/dev/null && "
                                  "mkudffs --media-type=hd -b ") + block + " u.img >/dev/null 2>&1").status, 0);
        for (const char* cmd : {HEMLO " -tf u.img", HEMLO " -xf u.img -C ."}) {
            auto r = run(cmd);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_NE(r.err.find("UDF images are not supported"), std::string::npos) << r.err;
        }
    }
    // An image with both volumes is read as ISO9660.
    if (!clitest::have_program("genisoimage")) GTEST_SKIP() << "peer genisoimage not installed";
    write_file("src/f", "f\n");
    ASSERT_EQ(run("genisoimage -quiet -udf -R -o both.iso src 2>/dev/null").status, 0);
    auto t = run(HEMLO " -tf both.iso");
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(t.out, ".\nf\n");
}

// Directories deeper than ISO9660 allows are relocated; hundreds of them,
// some relocated again inside relocated ones, all come back in place.
TEST_F(HemloFidelity, IsoManyRelocatedDirectoriesComeBackInPlace)
{
    if (!clitest::have_program("genisoimage")) GTEST_SKIP() << "peer genisoimage not installed";
    std::string script = "set -e; for n in $(seq 100 399); do p=src/a/1/2/3/4/5/6/7/d$n; mkdir -p $p; "
                         "echo $n > $p/f; case $n in *0) mkdir -p $p/e/1/2/3/4/5/6/7/g; echo $n > "
                         "$p/e/1/2/3/4/5/6/7/g/h;; esac; done";
    ASSERT_EQ(run(script).status, 0);
    ASSERT_EQ(run("genisoimage -quiet -R -o rr.iso src 2>/dev/null").status, 0);
    auto t = run(HEMLO " -tf rr.iso");
    EXPECT_EQ(t.status, 0) << t.err;
    EXPECT_EQ(run("{ " HEMLO " -tf rr.iso; } | LC_ALL=C sort").out,
              run("cd src && find . | sed 's,^\\./,,' | LC_ALL=C sort").out);
    // Every directory is listed before what it holds.
    std::istringstream lines(t.out);
    std::set<std::string> seen;
    for (std::string line; std::getline(lines, line);) {
        const auto slash = line.rfind('/');
        if (slash != std::string::npos) {
            EXPECT_TRUE(seen.count(line.substr(0, slash))) << line;
        }
        seen.insert(line);
    }
    EXPECT_EQ(run("mkdir o && " HEMLO " -xf rr.iso -C o").status, 0);
    EXPECT_EQ(tree_diff("src", "o"), 0);
}

} // namespace
