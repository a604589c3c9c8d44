// CLI tests: ravik options and mode rules, copy-out, copy-in, listing, pass-through, hostile archives, peer cpio.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "tree_snapshot.h"

namespace {

namespace fs = std::filesystem;
using clitest::CliTest;

using clitest::tree_snapshot;

// Drives the ravik program through shell commands in a per-test scratch directory and checks its
// exit status, its text on both streams and the files it leaves. A test typically builds a tree or
// an archive, runs ravik on it, and reads the result back through ravik, a peer cpio or a tree
// snapshot. Commands start in the scratch directory, so a relative name in a command and the same
// name given to write_file() or read_file() mean one file. Within a test, later runs build on
// files left by earlier ones, so the order of steps matters.
class Ravik : public CliTest {
protected:
    // A small tree with every kind of object cpio carries.
    void make_tree(const std::string& dir, bool hard_links = true)
    {
        write_file(dir + "/d/f1", "hello\n");
        write_file(dir + "/d/exec", "#!/bin/sh\n");
        write_file(dir + "/d/empty", "");
        write_file(dir + "/d/sub/deep", std::string(5000, 'x'));
        write_file(dir + "/ro", "read only\n");
        // The modes are set after the contents are written, since a tree built without root could
        // not be written again once ro is 444. The link text d/f1 is relative, so it still
        // resolves after the tree is copied or unpacked somewhere else.
        std::string cmd = "cd " + dir + " && chmod 755 d/exec && chmod 600 d/empty && chmod 444 ro && "
                          "ln -s d/f1 lnk";
        if (hard_links)
            cmd += " && printf 'linked\\n' > hard1 && ln hard1 hard2";
        // Times are set last because creating an entry updates the time of its directory. Symbolic
        // links are left out since touch follows them and would act on the target. Everything else
        // gets the same old time, so a copy that fails to restore times differs from the source.
        cmd += " && find . ! -type l -exec touch -d @1000000000 {} +";
        ASSERT_EQ(run(cmd).status, 0);
    }
};

// ------------------------------------------------------------ options and mode rules

TEST_F(Ravik, RejectsBadCombinationsWithTheirMessages)
{
    // The whole error text is compared, so each case must stop at its first complaint with nothing
    // printed before or after it. Both -ic and -i -H newc expect the --format message, because -c
    // counts as a choice of format.
    struct {
        const char* args;
        const char* err;
    } cases[] = {
        {"", "ravik: Must specify at least one of -i, -o, or -p\n"},
        {"-ot", "ravik: Option -t requires -i\n"},
        {"-in", "ravik: Option -n requires -it\n"},
        {"-ic", "ravik: Option --format requires -o\n"},
        {"-i -H newc", "ravik: Option --format requires -o\n"},
        {"-il", "ravik: Option -l requires -p\n"},
        {"-i -o", "ravik: Cannot use both -o and -i\n"},
        {"-p -i", "ravik: Cannot use both -i and -p\n"},
        {"-o -C 0", "ravik: Invalid blocksize 0\n"},
        {"-o -C x", "ravik: Invalid blocksize x\n"},
        {"-p", "ravik: -p mode requires a target directory\n"},
        {"-oA", "ravik: Append mode not yet supported.\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Standard input is /dev/null so that a run which wrongly gets past the option checks sees
        // an empty input and ends.
        auto r = run(std::string(RAVIK " ") + c.args + " </dev/null");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Ravik, ScansOptionsLikeItsTable)
{
    const std::string usage = "Brief Usage:\n"
                              "  List:    ravik -it < archive\n"
                              "  Extract: ravik -i < archive\n"
                              "  Create:  ravik -o < filenames > archive\n"
                              "  Help:    ravik --help\n";
    // The usage text follows each message, and for -X, whose message is empty, it is all that is
    // printed. An abbreviation is refused when it fits two long options, as --pre does. The value
    // 12ab begins with digits but must be looked up whole as a user name, not cut down to uid 12.
    struct {
        const char* args;
        std::string err;
    } cases[] = {
        {"--pre", "ravik: Ambiguous option --pre (matches --preserve-owner and --preserve-modification-time)\n"},
        {"--nu", "ravik: Ambiguous option --nu (matches --numeric-uid-gid and --null)\n"},
        {"--bogus", "ravik: Option --bogus is not supported\n"},
        {"-W bogus", "ravik: Option -W bogus is not supported\n"},
        {"--owner", "ravik: Option --owner requires an argument\n"},
        {"--quiet=1", "ravik: Option --quiet does not allow an argument\n"},
        {"-H", "ravik: Option -H requires an argument\n"},
        {"-X", ""},
        {"-R 12ab -o", "ravik: Couldn't lookup user ``12ab''\n"},
        {"-R :nosuchgroupatall -o", "ravik: Couldn't lookup group ``nosuchgroupatall''\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        auto r = run(std::string(RAVIK " ") + c.args + " </dev/null");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err + usage);
    }
    auto r = run(RAVIK " --version");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "ravik 2.8.4 -- orvane 2.8.4\n");
    // The abbreviation given through -W must resolve just as it would after two dashes, so vers
    // has to give the same output as --version.
    EXPECT_EQ(run(RAVIK " -W vers").out, r.out);
    r = run(RAVIK " --help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "ravik: manipulate archive files");
    EXPECT_NE(r.out.find("Usage: ravik -o|-i|-p [options] [operands]\n"), std::string::npos);
    // The formats are matched as one complete row, order and spacing included.
    // HelpNamesEveryWritableFormat holds the same names as a set, so adding a format means
    // changing both tests.
    EXPECT_NE(r.out.find("\n  odc newc cpio ustar pax posix shar shardump mtree zip ar arbsd argnu arsvr4\n"),
              std::string::npos);
    EXPECT_TRUE(r.out.ends_with("ravik 2.8.4 -- orvane 2.8.4\n"));
}

TEST_F(Ravik, ShortGroupsLongAbbreviationsAndOperands)
{
    write_file("f", "data\n");
    // In -oHnewc the o is a flag and H takes the rest of the word as its argument. The magic
    // 070701 proves that newc was really chosen, since the default format starts with 070707.
    ASSERT_EQ(run("echo f | " RAVIK " -oHnewc --quiet > a.cpio").status, 0);
    EXPECT_EQ(read_file("a.cpio").substr(0, 6), "070701");
    // Options may follow operands; after "--" every word is an operand.
    auto r = run("echo f | " RAVIK " -o x -v > b.cpio");
    // The word x is an operand, yet -v after it still takes effect and prints the name f. The
    // names go to standard error here because standard output carries the archive. The archive
    // holds 76 + 2 + 5 bytes for f and 87 for the trailer, 170 in all, which counts as 1 block.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "f\n1 block\n");
    EXPECT_EQ(read_file("b.cpio").substr(0, 6), "070707");
    r = run("echo f | " RAVIK " -o x -- -v > b.cpio");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "1 block\n");
    // -0 reads NUL-separated names.
    write_file("g h", "spaced\n");
    // With NUL as the separator, the space in "g h" is plain data and the listing must show two
    // names.
    ASSERT_EQ(run("printf 'f\\0g h\\0' | " RAVIK " -o0 --quiet > n.cpio").status, 0);
    EXPECT_EQ(run(RAVIK " -it --quiet < n.cpio").out, "f\ng h\n");
    // These are different spellings of one request: grouped, separate, -t alone, an abbreviated
    // --ext with --list, and the long name through -W. Each must give the same names on standard
    // output and the same count on standard error.
    for (const char* list : {" -it", " -i -t", " -t", " --ext --list", " -W list"}) {
        SCOPED_TRACE(list);
        r = run(std::string(RAVIK) + list + " < a.cpio");
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "f\n");
        EXPECT_EQ(r.err, "1 block\n");
    }
}

// ------------------------------------------------------------ copy-out

TEST_F(Ravik, CopyOutFormatsBlocksAndCompression)
{
    write_file("f", "hello\n");
    // The magic is what the output must start with. A ustar archive starts with the member name,
    // hence the single f. The xz literal is split after \xfd because a hex escape takes every hex
    // digit that follows, and would swallow the 7.
    struct {
        const char* opts;
        std::string magic;
    } cases[] = {
        {"-o", "070707"},
        {"-oc", "070707"},
        {"-o -H odc", "070707"},
        {"-o --format=newc", "070701"},
        {"-o -H ustar", std::string(1, 'f')},
        {"-oz", "\x1f\x8b"},
        {"-oj", "BZh"},
        {"-oy", "BZh"},
        {"-oJ", "\xfd" "7zXZ"},
        {"-o --xz", "\xfd" "7zXZ"},
        {"-oZ", "\x1f\x9d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opts);
        auto r = run(std::string("echo f | " RAVIK " ") + c.opts + " > a.out");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file("a.out").substr(0, c.magic.size()), c.magic);
        // No format or compression option is given when reading back, so ravik has to recognise
        // both from the data itself.
        r = run(RAVIK " -it --quiet < a.out");
        EXPECT_EQ(r.out, "f\n");
        EXPECT_EQ(r.err, "");
    }
    // Output blocks: 512 bytes by default, -B 5120, -C n bytes.
    struct {
        // The sizes include 1000, which is not a multiple of 512, so the option must be taken as a
        // plain byte count. A remainder of zero would also hold for an empty file, which is why
        // the size is checked against zero as well.
        const char* opts;
        std::size_t block;
    } blocks[] = {{"", 512}, {" -B", 5120}, {" -C 10240", 10240}, {" -C 1000", 1000}};
    for (const auto& b : blocks) {
        SCOPED_TRACE(b.opts);
        ASSERT_EQ(run(std::string("echo f | " RAVIK " -o --quiet") + b.opts + " > a.out").status, 0);
        const auto size = read_file("a.out").size();
        EXPECT_EQ(size % b.block, 0u);
        EXPECT_GT(size, 0u);
        EXPECT_EQ(run(std::string(RAVIK " -it --quiet") + b.opts + " < a.out").out, "f\n");
    }
}

TEST_F(Ravik, BlockCountsAreRoundedUpWithTheRightWord)
{
    // One file "f" in odc: 76 + 2 + data, then the trailer's 87 bytes.
    struct {
        // The fixed part is 76 + 2 + 87 = 165 bytes. With 347 bytes of data the total is exactly
        // 512, one block, and one byte more makes 513, which rounds up to two. In the same way 859
        // gives 1024 and 860 gives 1025, the step from two to three.
        std::size_t data;
        std::string line;
    } cases[] = {{347, "1 block\n"}, {348, "2 blocks\n"}, {859, "2 blocks\n"}, {860, "3 blocks\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.data);
        write_file("f", std::string(c.data, 'x'));
        // A block size of 1 leaves no padding at the end, so the file size is exactly 165 plus the
        // data and the count reflects the real length.
        auto r = run("echo f | " RAVIK " -o -C 1 > a.cpio");
        EXPECT_EQ(r.err, c.line);
        EXPECT_EQ(read_file("a.cpio").size(), 165 + c.data);
        r = run(RAVIK " -it < a.cpio");
        EXPECT_EQ(r.err, c.line);
        r = run(RAVIK " -it --quiet < a.cpio");
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Ravik, OwnerOverrideAndNumericListing)
{
    write_file("f", "x");
    // Giving a file to another user needs root, and the test stops here without it. The two ids
    // differ from each other and from all the override values, so a swapped or unchanged field
    // shows up.
    ASSERT_EQ(run("chown 1234:5678 f").status, 0);
    ASSERT_EQ(run("echo f | " RAVIK " -o --quiet > plain.cpio").status, 0);
    ASSERT_EQ(run("echo f | " RAVIK " -o --quiet -R 0:0 > root.cpio").status, 0);
    ASSERT_EQ(run("echo f | " RAVIK " -o --quiet -R 77 > uid.cpio").status, 0);
    ASSERT_EQ(run("echo f | " RAVIK " -o --quiet -R :99 > gid.cpio").status, 0);
    // Reads the owner back from a verbose numeric listing, whose first four fields are mode, link
    // count, uid and gid. For -R 77 only the uid may change, giving 77:5678, and for -R :99 only
    // the gid, giving 1234:99.
    auto ids = [this](const char* archive) {
        auto r = run(std::string(RAVIK " -itvn --quiet < ") + archive);
        std::istringstream s(r.out);
        std::string mode, links, uid, gid;
        s >> mode >> links >> uid >> gid;
        return uid + ":" + gid;
    };
    EXPECT_EQ(ids("plain.cpio"), "1234:5678");
    EXPECT_EQ(ids("root.cpio"), "0:0");
    EXPECT_EQ(ids("uid.cpio"), "77:5678");
    EXPECT_EQ(ids("gid.cpio"), "1234:99");
}

TEST_F(Ravik, AFileThatCannotBeArchivedMakesTheStatusOne)
{
    write_file("f", "x");
    // The missing name stands between two good ones to show that the run carries on after it,
    // while the final status still records the failure. The name f is given twice and must be
    // stored twice.
    auto r = run("printf 'f\\nmissing\\nf\\n' | " RAVIK " -o --quiet > a.cpio");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("missing"), std::string::npos);
    EXPECT_EQ(run(RAVIK " -it --quiet < a.cpio").out, "f\nf\n");
    // A file too large for odc never reaches the archive.
    ASSERT_EQ(run("truncate -s 8589934592 big").status, 0);
    r = run("printf 'big\\nf\\n' | " RAVIK " -o --quiet > b.cpio");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("big: File size too large for this cpio format"), std::string::npos);
    EXPECT_EQ(run(RAVIK " -it --quiet < b.cpio").out, "f\n");
    std::remove(path("big").c_str());
}

// ------------------------------------------------------------ interoperability

TEST_F(Ravik, PeerCpioExtractsWhatRavikWrites)
{
    if (!clitest::have_program("cpio"))
        GTEST_SKIP() << "peer cpio not installed";
    make_tree("src");
    // The snapshot is taken once, before any archive is made, and serves as the expected result
    // for every format in the loop.
    const std::string want = tree_snapshot(path("src"));
    for (const char* fmt : {"odc", "newc"}) {
        SCOPED_TRACE(fmt);
        auto r = run(std::string("cd src && find . | " RAVIK " -o --quiet -H ") + fmt + " > ../a.cpio");
        ASSERT_EQ(r.status, 0) << r.err;
        // The target is rebuilt for each format, so a file left by the previous round cannot hide
        // one that was not extracted. The -m option is needed for the times to match the source.
        r = run("rm -rf x && mkdir x && cd x && cpio -idm --quiet < ../a.cpio");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tree_snapshot(path("x")), want);
    }
}

TEST_F(Ravik, RavikExtractsWhatPeerCpioWrites)
{
    if (!clitest::have_program("cpio"))
        GTEST_SKIP() << "peer cpio not installed";
    make_tree("src");
    const std::string want = tree_snapshot(path("src"));
    // Only the peer is told the format. Ravik gets the same command each time and has to detect
    // odc, newc, crc and bin from the archive.
    for (const char* fmt : {"odc", "newc", "crc", "bin"}) {
        SCOPED_TRACE(fmt);
        auto r = run(std::string("cd src && find . | cpio -o --quiet -H ") + fmt + " > ../a.cpio");
        ASSERT_EQ(r.status, 0) << r.err;
        r = run("rm -rf x && mkdir x && cd x && " RAVIK " -idm --quiet < ../a.cpio");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tree_snapshot(path("x")), want);
    }
}

TEST_F(Ravik, VerboseListingMatchesPeerCpio)
{
    if (!clitest::have_program("cpio"))
        GTEST_SKIP() << "peer cpio not installed";
    make_tree("src", false);
    // One entry from this week, so both date layouts appear.
    ASSERT_EQ(run("cd src && touch -d '-1 day' d/f1 && mknod d/null c 1 3 && mkfifo d/fifo").status, 0);
    for (const char* fmt : {"odc", "newc"}) {
        SCOPED_TRACE(fmt);
        ASSERT_EQ(run(std::string("cd src && find . | " RAVIK " -o --quiet -H ") + fmt + " > ../a.cpio").status, 0);
        // Both programs get the same time zone and locale, otherwise the dates could differ for
        // reasons unrelated to ravik.
        const std::string env = "TZ=UTC LC_ALL=C ";
        auto mine = run(env + RAVIK " -itv --quiet < a.cpio");
        auto peer = run(env + "cpio -itv --quiet < a.cpio");
        ASSERT_EQ(mine.status, 0);
        // Device sizes are written differently; every other line agrees.
        auto strip_devices = [](const std::string& s) {
            std::istringstream in(s);
            std::string line, out;
            while (std::getline(in, line))
                if (line[0] != 'c' && line[0] != 'b')
                    out += line + "\n";
            return out;
        };
        EXPECT_EQ(strip_devices(mine.out), strip_devices(peer.out));
        EXPECT_NE(mine.out.find(" -> d/f1\n"), std::string::npos);
    }
}

// ------------------------------------------------------------ copy-in

TEST_F(Ravik, CopyInHonoursDirectoriesTimesAndNewerFiles)
{
    write_file("d/f", "archived\n");
    ASSERT_EQ(run("touch -d @1000000000 d/f && find d | " RAVIK " -o --quiet > a.cpio").status, 0);
    ASSERT_EQ(run("mkdir x").status, 0);

    // Without -d the missing directory is not created, and that is a failure.
    auto r = run("cd x && " RAVIK " -i --quiet d/f < ../a.cpio");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("d/f: "), std::string::npos);
    EXPECT_FALSE(fs::exists(path("x/d/f")));

    r = run("cd x && " RAVIK " -id --quiet < ../a.cpio");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("x/d/f"), "archived\n");
    struct stat st;
    ASSERT_EQ(stat(path("x/d/f").c_str(), &st), 0);
    EXPECT_NE(st.st_mtime, 1000000000);  // times only with -m

    // A newer file on disk stays unless -u.
    write_file("x/d/f", "newer\n");
    r = run("cd x && " RAVIK " -idm --quiet < ../a.cpio");
    EXPECT_EQ(read_file("x/d/f"), "newer\n");
    r = run("cd x && " RAVIK " -idmu --quiet < ../a.cpio");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("x/d/f"), "archived\n");
    ASSERT_EQ(stat(path("x/d/f").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
}

TEST_F(Ravik, CopyInSelectsByPatterns)
{
    for (const char* n : {"a1", "a2", "b1", "c.o"})
        write_file(std::string("t/") + n, n);
    ASSERT_EQ(run("cd t && ls | " RAVIK " -o --quiet > ../a.cpio").status, 0);
    write_file("list", "b*\nc.o\n");
    const std::string list = path("list");
    // Several -f patterns each exclude on their own, so '*.o' and b1 together leave a1 and a2.
    // Patterns read through -E select first and -f then removes from that: b* and c.o give b1 and
    // c.o, and -f b1 leaves c.o.
    struct {
        std::string opts;
        const char* out;
    } cases[] = {
        {"", "a1\na2\nb1\nc.o\n"},
        {" 'a*'", "a1\na2\n"},
        {" -f 'a*'", "b1\nc.o\n"},
        {" -f '*.o' -f b1", "a1\na2\n"},
        {" -E " + list, "b1\nc.o\n"},
        {" -E " + list + " -f b1", "c.o\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opts);
        EXPECT_EQ(run(std::string(RAVIK " -it --quiet") + c.opts + " < a.cpio").out, c.out);
        // Extraction with -v must print the same names as the listing. They are expected on
        // standard output, which is free here, unlike in copy-out where it holds the archive.
        ASSERT_EQ(run(std::string("rm -rf x && mkdir x && cd x && " RAVIK " -iv --quiet") + c.opts +
                      " < ../a.cpio").out, c.out);
    }
}

TEST_F(Ravik, ListingSurvivesOddIdsAndTimes)
{
    // uid and gid 0xffffffff must index the name caches safely.
    std::string h = "070701" + std::string("00000001") + "000081a4" + "ffffffff" + "ffffffff" + "00000001" +
                    "ffffffff" + "00000000" + std::string(8 * 4, '0') + "00000002" + "00000000";
    // The explicit length keeps the NUL after the name. Header and name make 112 bytes, already a
    // multiple of 4 as newc requires, so no padding follows.
    std::string a = h + std::string("f\0", 2);
    // The name size is 0xb, 11 bytes with its NUL. 110 + 11 = 121 is padded to 124, so the string
    // holds 14 bytes: the 10 of the name and 4 NULs.
    const std::string t = "070701" + std::string(8 * 4, '0') + "00000001" + std::string(8 * 6, '0') + "0000000b" +
                          "00000000" + std::string("TRAILER!!!\0\0\0\0", 14);
    write_file("ids.cpio", a + t);
    auto r = run("TZ=UTC LC_ALL=C " RAVIK " -itv --quiet < ids.cpio");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" 4294967295 4294967295 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Feb  7  2106 f\n"), std::string::npos) << r.out;

    // A time no calendar can show is printed as a number.
    if (!clitest::have_program("python3"))
        GTEST_SKIP() << "python3 not installed";
    // 2**62 does not fit the octal time field of a tar header. The GNU format is chosen because it
    // stores such numbers in binary, so the value reaches ravik unchanged.
    r = run("python3 -c \"import tarfile,io\n"
            "t=tarfile.open('far.tar','w',format=tarfile.GNU_FORMAT)\n"
            "i=tarfile.TarInfo('far'); i.mtime=2**62; t.addfile(i, io.BytesIO(b''))\n"
            "t.close()\"");
    ASSERT_EQ(r.status, 0) << r.err;
    r = run(RAVIK " -itv --quiet < far.tar");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" 4611686018427387904 far\n"), std::string::npos) << r.out;
}

// odc members built by hand, so that the archive can say anything.
std::string odc_member(const std::string& name, const std::string& data, unsigned mode, unsigned ino = 1,
                       unsigned nlink = 1)
{
    // Writes v as w octal digits, filling from the right with leading zeros: oct(10, 6) gives
    // 000012. Digits beyond the width are dropped, so callers must pass values that fit.
    auto oct = [](unsigned long long v, int w) {
        std::string s(static_cast<std::size_t>(w), '0');
        for (int i = w - 1; i >= 0; --i, v >>= 3)
            s[static_cast<std::size_t>(i)] = static_cast<char>('0' + (v & 7));
        return s;
    };
    // The fields are, in order, device, inode, mode, uid, gid, link count, special device, time,
    // name size and data size, 76 bytes with the magic. The name size counts the NUL. odc has no
    // padding, so members can simply be joined. The device is always 1, so equal inode numbers
    // with a link count of 2 make two members hard links to each other.
    return "070707" + oct(1, 6) + oct(ino, 6) + oct(mode, 6) + oct(0, 6) + oct(0, 6) + oct(nlink, 6) +
           oct(0, 6) + oct(1000000000, 11) + oct(name.size() + 1, 6) + oct(data.size(), 11) + name +
           std::string(1, '\0') + data;
}

std::string odc_trailer() { return odc_member("TRAILER!!!", "", 0, 0); }

TEST_F(Ravik, HostileArchivesChangeNothingOutsideTheTarget)
{
    write_file("victim", "original\n");
    const std::string abs_victim = path("victim");
    // Absolute names are made relative, so those entries land inside.
    struct {
        const char* what;
        std::string archive;
        int status;
    } cases[] = {
        {"dot-dot", odc_member("../victim", "evil\n", 0100644), 1},
        {"absolute", odc_member(abs_victim, "evil\n", 0100644), 0},
        {"through a symlink", odc_member("l", "..", 0120777) + odc_member("l/victim", "evil\n", 0100644), 1},
        {"absolute symlink",
         odc_member("l", path(""), 0120777, 2) + odc_member("l/victim", "evil\n", 0100644, 3), 1},
        {"hard link outside",
         odc_member("../victim", "", 0100644, 9, 2) + odc_member("h", "evil\n", 0100644, 9, 2), 1},
        {"hard link absolute",
         odc_member(abs_victim, "", 0100644, 9, 2) + odc_member("h", "evil\n", 0100644, 9, 2), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_file("evil.cpio", c.archive + odc_trailer());
        // The members are dated 2001 and victim has just been written, so without -u the rule that
        // keeps newer files could protect it and the test would prove nothing. The -d option lets
        // the parents of the stripped absolute names be created.
        auto r = run("rm -rf t && mkdir t && cd t && " RAVIK " -idu --quiet < ../evil.cpio");
        EXPECT_EQ(read_file("victim"), "original\n");
        EXPECT_EQ(r.status, c.status) << r.err;
    }
    // A leading '/' is removed once, with a warning, and the entry lands inside.
    write_file("abs.cpio", odc_member("/one", "1", 0100644) + odc_member("/two", "2", 0100644) + odc_trailer());
    auto r = run("rm -rf t && mkdir t && cd t && " RAVIK " -i --quiet < ../abs.cpio");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "ravik: Removing leading '/' from member names\n");
    EXPECT_EQ(read_file("t/one"), "1");
    EXPECT_EQ(read_file("t/two"), "2");
}

TEST_F(Ravik, InsecureKeepsAbsoluteNames)
{
    // The target lies beside t, not in it, so finding the file there shows that the absolute name
    // was used as given. The empty error output shows that no warning about a removed '/' was
    // printed.
    const std::string target = path("outside");
    write_file("abs.cpio", odc_member(target, "kept\n", 0100644) + odc_trailer());
    auto r = run("mkdir t && cd t && " RAVIK " -i --insecure --quiet < ../abs.cpio");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file("outside"), "kept\n");
}

TEST_F(Ravik, CopyInNeverOverwritesTheArchiveItReads)
{
    write_file("a.cpio", "");
    // The first member has the name of the archive file itself, and extraction runs in the
    // directory that holds it. The member after it shows that only the clashing one is refused and
    // the run goes on.
    write_file("self.cpio", odc_member("a.cpio", "clobbered", 0100644) + odc_member("other", "o", 0100644) +
                                odc_trailer());
    ASSERT_EQ(run("cp self.cpio a.cpio").status, 0);
    const std::string before = read_file("a.cpio");
    auto r = run(RAVIK " -iu --quiet -I a.cpio");
    EXPECT_EQ(read_file("a.cpio"), before);
    EXPECT_EQ(read_file("other"), "o");
    EXPECT_EQ(r.status, 1);
    // Here the archive arrives on standard input and its name appears nowhere in ravik's
    // arguments, so the protection cannot depend on comparing names.
    r = run(RAVIK " -iu --quiet < a.cpio");
    EXPECT_EQ(read_file("a.cpio"), before);
}

TEST_F(Ravik, CopyInStopsAtABrokenArchive)
{
    std::string good = odc_member("a", "1", 0100644) + odc_member("b", "22222", 0100644);
    // Removes the last 2 of the 5 data bytes of b, and there is no trailer either, so the archive
    // ends in the middle of a file.
    write_file("cut.cpio", good.substr(0, good.size() - 2));
    auto r = run("mkdir x && cd x && " RAVIK " -i --quiet < ../cut.cpio");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(r.err.empty());
    // Even a warning about the header stops the run.
    write_file("gap.cpio", odc_member("a", "1", 0100644) + "junk" + odc_member("b", "2", 0100644) + odc_trailer());
    // The directory x is left from the run above and may already hold a newer a, so -u allows it
    // to be written again.
    r = run("cd x && " RAVIK " -iu --quiet < ../gap.cpio");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "ravik: Skipped 4 bytes before finding valid header\n");
    // Listing reports it the same way.
    r = run(RAVIK " -it --quiet < gap.cpio");
    EXPECT_EQ(r.status, 1);
    // Only a is listed: although b follows the junk with a valid header, the run ends at the
    // warning.
    EXPECT_EQ(r.out, "a\n");
}

TEST_F(Ravik, RenameAnswersComeFromTheTerminal)
{
    if (!clitest::have_program("python3"))
        GTEST_SKIP() << "python3 not installed";
    for (const char* n : {"keep", "skip", "move"})
        write_file(std::string("src/") + n, n);
    // printf fixes the order of the members, which must match the order of the answers in the
    // script below.
    ASSERT_EQ(run("cd src && printf 'keep\\nskip\\nmove\\n' | " RAVIK " -o --quiet > ../a.cpio").status, 0);
    // The answers go to a pseudo-terminal that becomes ravik's /dev/tty.
    const std::string script =
        "import os, pty, sys\n"
        "answers = [b'.\\n', b'  \\n', b'  moved\\n']\n"
        "pid, fd = pty.fork()\n"
        "if pid == 0:\n"
        "    os.chdir('x')\n"
        "    os.execv('" RAVIK "', ['ravik', '-ir', '--quiet', '-I', '../a.cpio'])\n"
        "seen = b''\n"
        "while True:\n"
        "    try:\n"
        "        chunk = os.read(fd, 1024)\n"
        "    except OSError:\n"
        "        break\n"
        "    if not chunk:\n"
        "        break\n"
        "    seen += chunk\n"
        "    while answers and seen.count(b'? ') > 3 - len(answers):\n"
        "        os.write(fd, answers.pop(0))\n"
        "_, status = os.waitpid(pid, 0)\n"
        "sys.stdout.write(seen.decode())\n"
        "sys.exit(os.WEXITSTATUS(status))\n";
    write_file("answer_prompts.py", script);
    auto r = run("mkdir x && python3 answer_prompts.py");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("keep (Enter/./(new name))? "), std::string::npos) << r.out;
    EXPECT_EQ(read_file("x/keep"), "keep");
    EXPECT_FALSE(fs::exists(path("x/skip")));
    EXPECT_FALSE(fs::exists(path("x/move")));
    EXPECT_EQ(read_file("x/moved"), "move");
}

// ------------------------------------------------------------ pass-through

TEST_F(Ravik, PassModeCopiesLikePeerCpio)
{
    make_tree("src");
    auto r = run("find src | " RAVIK " -pdm --quiet mine");
    EXPECT_EQ(r.status, 0) << r.err;
    if (clitest::have_program("cpio")) {
        ASSERT_EQ(run("find src | cpio -pdm --quiet peer").status, 0);
        EXPECT_EQ(tree_snapshot(path("mine")), tree_snapshot(path("peer")));
    }
    // The names fed in start with src/, so the copy appears below mine/src. This check needs no
    // peer and therefore runs everywhere.
    EXPECT_EQ(tree_snapshot(path("mine/src")), tree_snapshot(path("src")));
    // -l links the files instead of copying them.
    r = run("find src | " RAVIK " -pdl --quiet linked");
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat a, b;
    ASSERT_EQ(stat(path("src/d/f1").c_str(), &a), 0);
    ASSERT_EQ(stat(path("linked/src/d/f1").c_str(), &b), 0);
    // Equal inode numbers show that both names refer to one file, which a copy with the same
    // contents would not give.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(tree_snapshot(path("linked/src"), false), tree_snapshot(path("src"), false));
}

TEST_F(Ravik, PassModeTakesAbsoluteNamesBelowTheTarget)
{
    write_file("etc/x", "config\n");
    auto r = run("echo " + path("etc/x") + " | " RAVIK " -pd --quiet target");
    EXPECT_EQ(r.status, 0) << r.err;
    // The whole absolute path is appended to the target, so the file ends up in target/tmp/...
    // with all its parents created by -d.
    EXPECT_EQ(read_file("target" + path("etc/x")), "config\n");
}

TEST_F(Ravik, PassModeIntoATargetReachedThroughASymlink)
{
    write_file("src/f", "through\n");
    // link points straight at a target directory, while var_run/sub has a symbolic link in the
    // middle and a last part that does not exist yet. Both are part of the target the user named,
    // so following them is expected.
    ASSERT_EQ(run("mkdir real && ln -s real link && mkdir -p real/run && ln -s real/run var_run").status, 0);
    auto r = run("find src | " RAVIK " -pd --quiet link");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("real/src/f"), "through\n");
    r = run("find src | " RAVIK " -pd --quiet var_run/sub");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("real/run/sub/src/f"), "through\n");
    // Links below the target are still refused.
    ASSERT_EQ(run("rm -rf real/src && ln -s .. real/src").status, 0);
    r = run("echo src/f | " RAVIK " -pd --quiet link");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(path("f")));
}

TEST_F(Ravik, PassModeLinksAcrossFileSystemsByCopying)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting needs root";
    write_file("src/f", "copied\n");
    ASSERT_EQ(run("mkdir mnt").status, 0);
    if (run("mount -t tmpfs none mnt").status != 0)
        GTEST_SKIP() << "tmpfs cannot be mounted here";
    // A hard link cannot cross file systems, so with a separate tmpfs as target -l has to fall
    // back to copying and say so.
    auto r = run("find src | " RAVIK " -pdl --quiet mnt");
    // The result is copied out and the mount removed before any check, so a failing check cannot
    // leave it mounted when the scratch directory is deleted. The semicolon makes umount run even
    // if cp fails.
    run("cp -a mnt copy; umount mnt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ravik: Copying file instead\n"), std::string::npos) << r.err;
    EXPECT_EQ(read_file("copy/src/f"), "copied\n");
}

} // namespace

TEST_F(Ravik, HelpNamesEveryWritableFormat)
{
    const std::string help = run(RAVIK " --help").out;
    const auto at = help.find("\nFormats (");
    ASSERT_NE(at, std::string::npos);
    // The match starts at the newline before the heading, so the search resumes one character
    // later to find the end of the heading. The names are the single row after it.
    const auto begin = help.find('\n', at + 1) + 1;
    std::istringstream line(help.substr(begin, help.find('\n', begin) - begin));
    std::set<std::string> formats;
    for (std::string w; line >> w;)
        formats.insert(w);
    EXPECT_EQ(formats, (std::set<std::string>{"ar", "arbsd", "argnu", "arsvr4", "cpio", "mtree", "newc", "odc",
                                              "pax", "posix", "shar", "shardump", "ustar", "zip"}));
    write_file("f", "x\n");
    // The loop uses the names taken from the help text, so each format that the help offers is
    // also tried for writing.
    for (const auto& name : formats) {
        SCOPED_TRACE(name);
        const auto r = run("echo f | " RAVIK " -o --quiet -H " + name + " > out");
        EXPECT_EQ(r.status, 0) << r.err;
    }
}
