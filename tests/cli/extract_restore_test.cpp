// What extraction restores, and what it refuses to: links to their own
// name, files cut short by a full disk, extended attributes only on
// request, times of links and of directories that already exist, and the
// reason for a name that cannot be created.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <string>

#include "cli_support.h"

using clitest::CliTest;

namespace {

const std::string hemlo_delayed = "hemlo: Error exit delayed from previous errors.\n";

// A pax archive made by Python's tarfile; `body` may call
// reg(name, data, **attrs), add(type, name, **attrs) and uses `out`.
std::string tarfile_script(const std::string& archive, const std::string& body)
{
    return "import tarfile, io\n"
           "out = tarfile.open('" + archive + "', 'w', format=tarfile.PAX_FORMAT)\n"
           "def fill(ti, kw):\n"
           "    ti.mtime = kw.pop('mtime', 978307200)\n"
           "    for k, v in kw.items(): setattr(ti, k, v)\n"
           "def reg(name, data=b'', **kw):\n"
           "    ti = tarfile.TarInfo(name); ti.size = len(data); ti.mode = 0o644\n"
           "    fill(ti, kw); out.addfile(ti, io.BytesIO(data))\n"
           "def add(kind, name, **kw):\n"
           "    ti = tarfile.TarInfo(name); ti.type = kind; ti.mode = 0o755\n"
           "    fill(ti, kw); out.addfile(ti)\n" +
           body + "\nout.close()\n";
}

class ExtractRestore : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        if (!clitest::have_program("python3"))
            GTEST_SKIP() << "python3 not installed";
    }
    void make_archive(const std::string& archive, const std::string& body)
    {
        write_file("gen.py", tarfile_script(archive, body));
        const auto r = run("python3 gen.py");
        ASSERT_EQ(r.status, 0) << r.err;
    }
    struct stat lstat_of(const std::string& rel) const
    {
        struct stat st{};
        EXPECT_EQ(lstat(path(rel).c_str(), &st), 0) << rel;
        return st;
    }
};

// "tar cf x.tar d d/f" stores d/f twice, the second time as a link to
// itself; an entry "a" linking to "a" may also meet an existing "a".
TEST_F(ExtractRestore, HardLinkToItsOwnNameChangesNothing)
{
    make_archive("self.tar",
                 "add(tarfile.DIRTYPE, 'd')\n"
                 "reg('d/f', b'data of f')\n"
                 "add(tarfile.LNKTYPE, 'd/f', linkname='d/f', mode=0o644)\n"
                 "add(tarfile.LNKTYPE, './a', linkname='a', mode=0o644)\n");
    ASSERT_EQ(run("mkdir out && echo existing > out/a").status, 0);
    auto r = run("cd out && " HEMLO " -xf ../self.tar");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file("out/d/f"), "data of f");
    EXPECT_EQ(read_file("out/a"), "existing\n");
    EXPECT_EQ(lstat_of("out/d/f").st_nlink, 1u);

    if (!clitest::have_program("tar"))
        GTEST_SKIP() << "GNU tar not installed";
    ASSERT_EQ(run("mkdir -p src/d && echo peer > src/d/f && tar -C src -cf peer.tar d d/f").status, 0);
    ASSERT_NE(run("tar -tvf peer.tar").out.find("link to d/f"), std::string::npos);
    r = run("mkdir peer && cd peer && " HEMLO " -xf ../peer.tar");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("peer/d/f"), "peer\n");
}

// A file size limit stands for a full disk: the reason is given, the run
// fails, and the file keeps only what was written, so that it never looks
// complete.
TEST_F(ExtractRestore, DataThatCannotBeWrittenIsReportedWithItsReason)
{
    const std::string big(200000, 'b');
    make_archive("big.tar", "reg('big', b'b' * 200000)\nreg('next', b'n')\n");
    write_file("big", big);
    ASSERT_EQ(run("echo big | " RAVIK " -o -H newc > big.cpio 2>/dev/null && rm big").status, 0);
    struct {
        const char* what;
        std::string command;
        std::string err;
    } cases[] = {
        {"hemlo", HEMLO " -xf ../big.tar", "big: Write failed: File too large\n" + hemlo_delayed},
        {"ravik", RAVIK " -i < ../big.cpio", "ravik: Write failed: File too large\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = std::string("out-") + c.what;
        ASSERT_EQ(run("mkdir " + out).status, 0);
        // Ignored, the signal leaves the limit to the write calls.
        const auto r = run("cd " + out + " && trap '' XFSZ && ulimit -f 64 && " + c.command);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, c.err);
        const struct stat st = lstat_of(out + "/big");
        EXPECT_GT(st.st_size, 0);
        EXPECT_LT(st.st_size, static_cast<off_t>(big.size()));
        EXPECT_EQ(read_file(out + "/big"), big.substr(0, static_cast<std::size_t>(st.st_size)));
    }
}

// Extended attributes come back only with --xattrs, whatever -p and the
// superuser's defaults say: a "trusted." or "security." one from an
// archive nobody vetted could grant privileges.
TEST_F(ExtractRestore, ExtendedAttributesOnlyOnRequest)
{
    write_file("probe", "");
    if (setxattr(path("probe").c_str(), "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "file system without user attributes";
    make_archive("x.tar",
                 "ti = tarfile.TarInfo('f'); ti.size = 2\n"
                 "ti.pax_headers = {'SCHILY.xattr.user.color': 'blue', 'SCHILY.xattr.trusted.grant': 'yes'}\n"
                 "out.addfile(ti, io.BytesIO(b'hi'))\n");
    const bool root = geteuid() == 0;
    struct {
        const char* options;
        bool restored;
    } cases[] = {
        {"-xf", false},
        {"-xpf", false},
        {"--same-owner -xpf", false},
        {"--xattrs --no-xattrs -xpf", false},
        {"--xattrs -xf", true},
        {"-p --xattrs -xf", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const std::string out = "out" + std::to_string(n++);
        const auto r = run("mkdir " + out + " && cd " + out + " && " HEMLO " " + c.options + " ../x.tar");
        EXPECT_EQ(r.status, 0) << r.err;
        char buf[16] = {};
        const std::string f = path(out + "/f");
        EXPECT_EQ(getxattr(f.c_str(), "user.color", buf, sizeof buf), c.restored ? 4 : -1);
        if (root) {
            EXPECT_EQ(getxattr(f.c_str(), "trusted.grant", buf, sizeof buf), c.restored ? 3 : -1);
        }
    }
    const auto help = run(HEMLO " --help").out;
    EXPECT_NE(help.find("not ACLs, xattrs"), std::string::npos);
    EXPECT_NE(help.find("--xattrs"), std::string::npos);
    EXPECT_NE(run(RAVIK " --help").out.find("extended attributes and ACLs are never restored"), std::string::npos);
}

// Symbolic links get their own time, never their target's; directories
// that exist already, the root "./" among them, get theirs at the end, so
// that entries restored into them later do not move it.
TEST_F(ExtractRestore, TimesOfLinksAndOfExistingDirectories)
{
    make_archive("t.tar",
                 "add(tarfile.DIRTYPE, './', mtime=1000000000)\n"
                 "add(tarfile.DIRTYPE, './d', mtime=1100000000)\n"
                 "reg('./target', b'x', mtime=1300000000)\n"
                 "add(tarfile.SYMTYPE, './l', linkname='target', mtime=1200000000)\n"
                 "reg('./d/inner', b'y')\n"
                 "reg('./late', b'z')\n");
    ASSERT_EQ(run("mkdir -p out/d").status, 0);
    const auto r = run("cd out && " HEMLO " -xf ../t.tar");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lstat_of("out").st_mtim.tv_sec, 1000000000);
    EXPECT_EQ(lstat_of("out/d").st_mtim.tv_sec, 1100000000);
    EXPECT_EQ(lstat_of("out/l").st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(lstat_of("out/target").st_mtim.tv_sec, 1300000000);

    // The same through ravik, from a cpio archive with a link.
    ASSERT_EQ(run("mkdir -p src/d && cd src && ln -s nowhere d/l && touch -h -d @1200000000 d/l"
                  " && touch -d @1100000000 d && find d | " RAVIK " -o -H newc > ../t.cpio 2>/dev/null")
                  .status,
              0);
    ASSERT_EQ(run("mkdir -p cp/d && cd cp && " RAVIK " -idm < ../t.cpio 2>/dev/null").status, 0);
    EXPECT_EQ(lstat_of("cp/d/l").st_mtim.tv_sec, 1200000000);
    EXPECT_EQ(lstat_of("cp/d").st_mtim.tv_sec, 1100000000);
}

// With -P absolute names are restored where they say, through links on
// the way as the user allowed.
TEST_F(ExtractRestore, AbsoluteNamesWithP)
{
    ASSERT_EQ(run("mkdir -p real && ln -s real via").status, 0);
    make_archive("abs.tar", "reg('" + path("via/f") + "', b'absolute')\nreg('" + path("new/g") + "', b'made')\n");
    const auto r = run("mkdir out && cd out && " HEMLO " -xPf ../abs.tar");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("real/f"), "absolute");
    EXPECT_EQ(read_file("new/g"), "made");
}

// Without -d a missing directory is not made; the message says why the
// name could not be created.
TEST_F(ExtractRestore, MissingParentSaysWhy)
{
    write_file("src/a/b", "b");
    ASSERT_EQ(run("cd src && echo a/b | " RAVIK " -o -H newc > ../a.cpio 2>/dev/null").status, 0);
    ASSERT_EQ(run("mkdir out").status, 0);
    const auto r = run("cd out && " RAVIK " -i < ../a.cpio");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "a/b: Can't create 'a/b': No such file or directory\n1 block\n");

    // Pass mode says it once too.
    const auto p = run("cd src && echo a/b | " RAVIK " -p ../pass");
    EXPECT_EQ(p.status, 1);
    EXPECT_EQ(p.err, "ravik: a/b: Can't create '../pass/a/b': No such file or directory\n0 blocks\n");
}

} // namespace
