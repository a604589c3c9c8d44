// CLI tests: what backups and repeatable builds need from hemlo -c —
// attributes and ACLs, sparse files, identical archives, the usual
// exclusions — and files that change under the archiver.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_support.h"

using clitest::CliTest;

namespace {

class HemloBackup : public CliTest {
protected:
    // Attributes and ACLs of everything below `d`, as the system's own
    // tools print them (names sorted, values in one encoding).
    std::string metadata_of(const std::string& d)
    {
        auto r = run("cd " + d + " && getfattr -R -h -d -m - -e base64 . 2>/dev/null; getfacl -R -P . 2>/dev/null");
        return r.out;
    }

    // Skips the test unless the scratch file system keeps user, security
    // and ACL attributes.
    void require_metadata_support()
    {
        for (const char* p : {"getfattr", "setfattr", "getfacl", "setfacl", "tar", "python3"})
            if (!clitest::have_program(p))
                GTEST_SKIP() << p << " is not installed";
        if (geteuid() != 0)
            GTEST_SKIP() << "security attributes need root";
        if (run("touch probe && setfattr -n user.probe -v 1 probe && setfattr -n security.probe -v 1 probe && "
                "setfacl -m u:daemon:r probe").status != 0)
            GTEST_SKIP() << "the file system of " << dir() << " has no extended attributes or ACLs";
        run("rm -f probe");
    }

    // A tree with a plain attribute, a binary one, a file capability, an
    // access ACL with a named user, and a directory whose default ACL
    // must not leak onto the files restored into it.
    void make_metadata_tree()
    {
        ASSERT_EQ(run("mkdir -p src/d/inner && echo hello > src/d/f && echo cap > src/d/ping && "
                      "echo plain > src/d/inner/p && ln -s f src/d/link && "
                      "setfattr -n user.color -v blue src/d/f && "
                      "setfattr -n user.bin -v 0x00ff3d0a src/d/f && "
                      "setfacl -m u:daemon:rw,g:adm:r src/d/f && "
                      "setfacl -d -m g:adm:rx src/d/inner && chmod 750 src/d/inner")
                      .status,
                  0);
        // A capability set with the capability tool where there is one,
        // else as the raw attribute it writes (cap_net_raw=ep).
        const bool have_setcap = clitest::have_program("setcap");
        auto r = run(have_setcap ? "setcap cap_net_raw+ep src/d/ping"
                                 : "setfattr -n security.capability -v 0sAQAAAgAgAAAAAAAAAAAAAAAAAAA= src/d/ping");
        ASSERT_EQ(r.status, 0) << r.err;
    }
};

TEST_F(HemloBackup, AttributesAndAclsRoundTripWithGnuTarBothWays)
{
    require_metadata_support();
    if (IsSkipped())
        return;
    make_metadata_tree();
    const std::string want = metadata_of("src");
    ASSERT_NE(want.find("security.capability"), std::string::npos) << want;
    ASSERT_NE(want.find("default:group:adm:r-x"), std::string::npos) << want;

    // hemlo writes, GNU tar restores.
    auto r = run(HEMLO " -cf h.tar --xattrs --acls -C src d");
    ASSERT_EQ(r.status, 0) << r.err;
    r = run("mkdir g && tar --xattrs --xattrs-include='*' --acls -xpf h.tar -C g");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(metadata_of("g"), want);

    // GNU tar writes, hemlo restores (that archive holds the ACLs twice,
    // once as raw attributes).
    r = run("tar --xattrs --xattrs-include='*' --acls -cf g.tar -C src d");
    ASSERT_EQ(r.status, 0) << r.err;
    r = run("mkdir h && " HEMLO " -xpf g.tar --xattrs --acls -C h");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(metadata_of("h"), want);

    // And hemlo to hemlo.
    r = run("mkdir hh && " HEMLO " -xf h.tar --xattrs --acls -C hh");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(metadata_of("hh"), want);
}

TEST_F(HemloBackup, NothingIsStoredOrRestoredUnlessAskedFor)
{
    require_metadata_support();
    if (IsSkipped())
        return;
    make_metadata_tree();
    const std::string bare = [&] {
        EXPECT_EQ(run("mkdir plain && cp -r src/d plain/").status, 0);  // cp keeps neither
        return metadata_of("plain");
    }();

    // Without the options nothing is read: the archive carries no records.
    ASSERT_EQ(run(HEMLO " -cf none.tar -C src d").status, 0);
    auto listing = run("python3 -c \"import tarfile,sys\n"
                       "for m in tarfile.open('none.tar'):\n"
                       "  print(m.name, sorted(m.pax_headers))\"");
    EXPECT_EQ(listing.out.find("xattr"), std::string::npos) << listing.out;
    EXPECT_EQ(listing.out.find("acl"), std::string::npos) << listing.out;

    // An archive that has them restores none without the options, even
    // for root with -p: a capability from an unvetted archive stays out.
    ASSERT_EQ(run(HEMLO " -cf all.tar --xattrs --acls -C src d").status, 0);
    for (const char* opts : {"-xp", "-x", "-xp --xattrs --no-xattrs --acls --no-acls"}) {
        SCOPED_TRACE(opts);
        auto r = run("rm -rf x && mkdir x && " HEMLO " " + std::string(opts) + " -f all.tar -C x");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(metadata_of("x"), bare);
    }
    // Each option brings back only its own kind.
    auto r = run("rm -rf x && mkdir x && " HEMLO " -xf all.tar --xattrs -C x");
    ASSERT_EQ(r.status, 0) << r.err;
    std::string got = metadata_of("x");
    EXPECT_NE(got.find("security.capability"), std::string::npos) << got;
    EXPECT_EQ(got.find("user:daemon"), std::string::npos) << got;
    r = run("rm -rf x && mkdir x && " HEMLO " -xf all.tar --acls -C x");
    ASSERT_EQ(r.status, 0) << r.err;
    got = metadata_of("x");
    EXPECT_EQ(got.find("security.capability"), std::string::npos) << got;
    EXPECT_NE(got.find("user:daemon:rw-"), std::string::npos) << got;
}

TEST_F(HemloBackup, FormatsWithoutRoomSayOnceThatTheyDropThem)
{
    require_metadata_support();
    if (IsSkipped())
        return;
    make_metadata_tree();
    for (const char* format : {"ustar", "cpio", "newc"}) {
        SCOPED_TRACE(format);
        auto r = run(HEMLO " -cf o --format " + std::string(format) + " --xattrs --acls -C src d");
        EXPECT_EQ(r.status, 0) << r.err;
        std::size_t count = 0;
        for (std::size_t p = r.err.find("cannot store extended attributes or ACLs"); p != std::string::npos;
             p = r.err.find("cannot store extended attributes or ACLs", p + 1))
            ++count;
        EXPECT_EQ(count, 1u) << r.err;
    }
}

// ---------------------------------------------------------------- sparse files

TEST_F(HemloBackup, SparseFilesAreStoredWithoutTheirHoles)
{
    if (!clitest::have_program("tar"))
        GTEST_SKIP() << "GNU tar is not installed";
    // 1 GiB with data at the start, in the middle and at the very end.
    constexpr long long gib = 1LL << 30;
    ASSERT_EQ(run("truncate -s 1G big && printf AAAA | dd of=big conv=notrunc status=none && "
                  "head -c 100000 /dev/urandom | dd of=big bs=4096 seek=122070 conv=notrunc status=none && "
                  "printf ZZZZ | dd of=big bs=1 seek=1073741820 conv=notrunc status=none")
                  .status,
              0);
    struct stat st;
    ASSERT_EQ(stat(path("big").c_str(), &st), 0);
    ASSERT_EQ(st.st_size, gib);
    if (static_cast<long long>(st.st_blocks) * 512 >= gib)
        GTEST_SKIP() << "the file system of " << dir() << " does not keep holes";
    const long long data_blocks = static_cast<long long>(st.st_blocks) * 512;

    auto r = run(HEMLO " -cf s.tar big");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(stat(path("s.tar").c_str(), &st), 0);
    EXPECT_LT(st.st_size, data_blocks + 64 * 1024);

    r = run("tar -tvf s.tar");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(" 1073741824 "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" big\n"), std::string::npos) << r.out;

    // Both extract it with the holes left as holes.
    struct { const char* name; const char* command; } extractors[] = {
        {"gnu", "mkdir gnu && tar -xf s.tar -C gnu"},
        {"hemlo", "mkdir hemlo && " HEMLO " -xf s.tar -C hemlo"},
        {"hemlo from gnu", "tar -cSf g.tar --format=pax big && mkdir fromgnu && " HEMLO " -xf g.tar -C fromgnu"},
    };
    const char* dirs[] = {"gnu", "hemlo", "fromgnu"};
    for (std::size_t i = 0; i < std::size(extractors); ++i) {
        SCOPED_TRACE(extractors[i].name);
        r = run(extractors[i].command);
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string out = path(std::string(dirs[i]) + "/big");
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, gib);
        EXPECT_LT(static_cast<long long>(st.st_blocks) * 512, data_blocks + 1024 * 1024);
        EXPECT_EQ(run("cmp big " + out).status, 0);
        run("rm -f " + out);
    }
}

TEST_F(HemloBackup, SparseStorageCanBeTurnedOffAndUstarStoresZeros)
{
    ASSERT_EQ(run("truncate -s 8M holey && printf data | dd of=holey bs=1 seek=4000000 conv=notrunc status=none")
                  .status,
              0);
    struct stat st;
    ASSERT_EQ(stat(path("holey").c_str(), &st), 0);
    if (static_cast<long long>(st.st_blocks) * 512 >= st.st_size)
        GTEST_SKIP() << "the file system of " << dir() << " does not keep holes";
    struct { const char* options; bool whole; } cases[] = {
        {"", false},
        {"-S", false},
        {"--no-sparse", true},
        {"--format ustar", true},
        {"--format pax", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        auto r = run(HEMLO " -cf o.tar " + std::string(c.options) + " holey");
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(stat(path("o.tar").c_str(), &st), 0);
        EXPECT_EQ(st.st_size > 8 * 1024 * 1024, c.whole) << st.st_size;
        r = run("rm -rf x && mkdir x && " HEMLO " -xf o.tar -C x && cmp holey x/holey");
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

// ---------------------------------------------------------------- repeatable archives

TEST_F(HemloBackup, TheSameTreeGivesTheSameBytes)
{
    if (!clitest::have_program("tar"))
        GTEST_SKIP() << "GNU tar is not installed";
    // Two builds of one tree: other creation orders, other times, a file
    // touched in between, other inode numbers.
    const std::string first =
        "rm -rf t && mkdir -p t/b t/a/z && echo 1 > t/a/z/f && echo 2 > t/b/g && echo 3 > t/c && "
        "echo 4 > t/B && ln t/c t/b/hard && ln -s c t/l && mkfifo t/p";
    const std::string second =
        "rm -rf t && mkdir t && mkfifo t/p && echo 4 > t/B && ln -s c t/l && echo 3 > t/c && mkdir t/b && "
        "mkdir -p t/a/z && ln t/c t/b/hard && echo 2 > t/b/g && echo 1 > t/a/z/f && "
        "touch -d '2001-02-03' t/a t/c && chmod 644 t/c";
    struct { const char* name; const char* env; const char* options; const char* out; } cases[] = {
        {"options", "", "--sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner", "o.tar"},
        {"options, gzip", "", "-z --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner", "o.tgz"},
        {"epoch", "SOURCE_DATE_EPOCH=86400 ", "--sort=name --owner=0 --group=0 --numeric-owner", "e.tar"},
        {"epoch, gzip", "SOURCE_DATE_EPOCH=86400 ", "-z --sort=name --owner=0 --group=0 --numeric-owner", "e.tgz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string create = std::string(c.env) + HEMLO " -cf " + c.out + " " + c.options + " t";
        ASSERT_EQ(run(first + " && " + create + " && mv " + c.out + " 1-" + c.out).status, 0);
        ASSERT_EQ(run(second + " && " + create + " && mv " + c.out + " 2-" + c.out).status, 0);
        auto r = run(std::string("cmp 1-") + c.out + " 2-" + c.out);
        EXPECT_EQ(r.status, 0) << r.out;
    }
    // The gzip header holds no time and no name.
    const std::string gz = read_file("1-o.tgz");
    ASSERT_GT(gz.size(), 10u);
    EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0'));
    EXPECT_EQ(gz[3] & 0x08, 0);

    // Names sorted byte by byte, each directory followed by its contents.
    auto r = run("tar -tf 1-o.tar");
    EXPECT_EQ(r.out, "t/\nt/B\nt/a/\nt/a/z/\nt/a/z/f\nt/b/\nt/b/g\nt/b/hard\nt/c\nt/l\nt/p\n");
    // Owners and times as asked; the epoch only lowers later times.
    r = run("tar --numeric-owner --full-time -tvf 1-o.tar t/c");
    EXPECT_NE(r.out.find("0/0"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1970-01-01 00:00:00"), std::string::npos) << r.out;
    r = run("touch -d '@3600' t/c && SOURCE_DATE_EPOCH=86400 " HEMLO " -cf x.tar t/c t/a && "
            "tar --full-time -tvf x.tar");
    EXPECT_NE(r.out.find("1970-01-01 01:00:00 t/c"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("1970-01-02 00:00:00 t/a/"), std::string::npos) << r.out;
    r = run("SOURCE_DATE_EPOCH=86400 " HEMLO " -cf y.tar --no-source-date-epoch t/a && tar --full-time -tvf y.tar");
    EXPECT_NE(r.out.find("2001-02-03"), std::string::npos) << r.out;
}

TEST_F(HemloBackup, OwnerAndGroupOptions)
{
    if (!clitest::have_program("python3"))
        GTEST_SKIP() << "python3 is not installed";
    write_file("f", "x");
    struct { const char* options; const char* want; } cases[] = {
        {"--owner=builder:4321 --group=wheel:765", "builder/wheel 4321/765"},
        {"--owner=0 --group=0", "root/root 0/0"},
        {"--owner=0 --group=0 --numeric-owner", "/ 0/0"},
        {"--owner=:77 --group=:88", "/ 77/88"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        auto r = run(HEMLO " -cf o.tar " + std::string(c.options) + " f && python3 -c \"import tarfile\n"
                     "m = tarfile.open('o.tar').getmember('f')\n"
                     "print(f'{m.uname}/{m.gname} {m.uid}/{m.gid}')\"");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(c.want) + "\n");
    }
    auto r = run(HEMLO " -cf o.tar --owner=no-such-user-here f");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Invalid owner"), std::string::npos) << r.err;
    r = run("SOURCE_DATE_EPOCH=soon " HEMLO " -cf o.tar f");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("SOURCE_DATE_EPOCH"), std::string::npos) << r.err;
}

// ---------------------------------------------------------------- exclusions

TEST_F(HemloBackup, VersionControlBackupsAndCachesAreLeftOut)
{
    if (!clitest::have_program("tar"))
        GTEST_SKIP() << "GNU tar is not installed";
    ASSERT_EQ(run("mkdir -p t/.git/objects t/src/.svn t/cache/sub t/fakecache t/CVS && "
                  "echo x > t/.git/objects/o && echo i > t/.gitignore && echo s > t/src/.svn/e && "
                  "echo k > t/src/keep.c && echo b > t/src/keep.c~ && echo h > 't/src/#keep.c#' && "
                  "echo l > t/src/.#keep.c && echo c > t/CVS/Entries && "
                  "printf 'Signature: 8a477f597d28d172789f06886806bc55\\n# cache\\n' > t/cache/CACHEDIR.TAG && "
                  "echo e > t/cache/sub/e && echo f > t/cache/f && "
                  "printf 'Signature: 0000\\n' > t/fakecache/CACHEDIR.TAG && echo g > t/fakecache/g")
                  .status,
              0);
    struct { const char* options; const char* want; } cases[] = {
        {"--exclude-vcs",
         "t/\nt/cache/\nt/cache/CACHEDIR.TAG\nt/cache/f\nt/cache/sub/\nt/cache/sub/e\nt/fakecache/\n"
         "t/fakecache/CACHEDIR.TAG\nt/fakecache/g\nt/src/\nt/src/#keep.c#\nt/src/.#keep.c\nt/src/keep.c\n"
         "t/src/keep.c~\n"},
        {"--exclude-backups --exclude-caches",
         "t/\nt/.git/\nt/.git/objects/\nt/.git/objects/o\nt/.gitignore\nt/CVS/\nt/CVS/Entries\nt/cache/\n"
         "t/cache/CACHEDIR.TAG\nt/fakecache/\nt/fakecache/CACHEDIR.TAG\nt/fakecache/g\nt/src/\n"
         "t/src/.svn/\nt/src/.svn/e\nt/src/keep.c\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        auto r = run(HEMLO " -cf o.tar --sort=name " + std::string(c.options) + " t && tar -tf o.tar");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.want);
    }
}

// ---------------------------------------------------------------- changing files

// A file examined as a regular file and then replaced before its data is
// read: by a link to a file the user may not see, or by a FIFO that would
// block a plain open for ever. newc keeps the data of a multiply linked
// file for its last link, so the file is opened again at the end; an
// @archive operand read from a pipe holds the run until the swap is done.
TEST_F(HemloBackup, FileReplacedAfterItsExaminationIsSkipped)
{
    if (!clitest::have_program("timeout"))
        GTEST_SKIP() << "timeout is not installed";
    struct { const char* name; const char* swap; } cases[] = {
        {"link", "ln -s secret a.new && mv -f a.new a"},
        {"fifo", "mkfifo a.new && mv -f a.new a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string script =
            "rm -rf more a b o.cpio err secret; mkfifo more && echo SECRET > secret && echo public > a && ln a b && "
            "{ timeout 60 " HEMLO " -cvf o.cpio --format newc a @more 2>err; echo status=$? > done; } & "
            "i=0; until grep -q '^a a' err 2>/dev/null; do i=$((i+1)); [ $i -lt 3000 ] || break; sleep 0.01; done; " +
            std::string(c.swap) + " && : > more; wait; cat done err";
        auto r = run(script);
        EXPECT_NE(r.out.find("status=1"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("File was replaced while being archived"), std::string::npos) << r.out;
        EXPECT_EQ(read_file("o.cpio").find("SECRET"), std::string::npos);
    }
}

// The walk's own window between examining a name and reading its data:
// -w asks about each name in between, on the terminal of descriptor 2, so a
// pseudo-terminal holds the run there while the name is swapped. The file
// examined is the file archived: never the link's target, and no FIFO to
// block on.
TEST_F(HemloBackup, NameSwappedAfterItsExaminationKeepsTheExaminedFile)
{
    if (!clitest::have_program("python3"))
        GTEST_SKIP() << "python3 is not installed";
    write_file("drive.py",
               "import os, subprocess, sys\n"
               "m, s = os.openpty()\n"
               "p = subprocess.Popen([sys.argv[1], '-cwf', 'o.tar', 'd/f'], stdin=subprocess.DEVNULL,\n"
               "                     stdout=subprocess.DEVNULL, stderr=s)\n"
               "os.close(s)\n"
               "seen = b''\n"
               "while b'(y/N)?' not in seen:\n"
               "    try:\n"
               "        chunk = os.read(m, 1024)\n"
               "    except OSError:\n"
               "        break\n"
               "    if not chunk:\n"
               "        break\n"
               "    seen += chunk\n"
               "if sys.argv[2] == 'link':\n"
               "    os.symlink('../secret', 'd/new')\n"
               "else:\n"
               "    os.mkfifo('d/new')\n"
               "os.rename('d/new', 'd/f')\n"
               "os.write(m, b'y\\n')\n"
               "try:\n"
               "    print('status', p.wait(timeout=60))\n"
               "except subprocess.TimeoutExpired:\n"
               "    p.kill()\n"
               "    p.wait()\n"
               "    print('status hang')\n");
    for (const char* kind : {"link", "fifo"}) {
        SCOPED_TRACE(kind);
        auto r = run("rm -rf d o.tar secret && mkdir d && echo SECRET > secret && echo public > d/f && "
                     "python3 drive.py " HEMLO " " + std::string(kind));
        EXPECT_EQ(r.out, "status 0\n") << r.err;
        const std::string archive = read_file("o.tar");
        EXPECT_EQ(archive.find("SECRET"), std::string::npos);
        EXPECT_NE(archive.find("public"), std::string::npos);
    }
}

// Each file is read once when its size is known in advance (one byte more
// is asked for, so the short read ends it), and its attributes are listed
// through the open descriptor rather than by name again.
TEST_F(HemloBackup, OneReadPerSmallFileAndAttributesByDescriptor)
{
    if (!clitest::have_program("strace"))
        GTEST_SKIP() << "strace is not installed";
    write_file("d/small", std::string(1000, 's'));
    write_file("d/empty", "");
    // The sanitizers' leak check cannot run under a tracer.
    auto r = run("ASAN_OPTIONS=detect_leaks=0 strace -f -y -e trace=read,llistxattr,listxattr,flistxattr -o trace "
                 HEMLO " -cf o.tar --xattrs d; grep -c 'read([0-9]*</.*/d/small>' trace; "
                 "grep -c 'llistxattr(\"small\"' trace; grep -c 'flistxattr([0-9]*</.*/d/small>' trace");
    if (r.out.empty())
        GTEST_SKIP() << "strace cannot trace here: " << r.err;
    EXPECT_EQ(r.out, "1\n0\n1\n") << clitest::slurp(path("trace"));
}

} // namespace
