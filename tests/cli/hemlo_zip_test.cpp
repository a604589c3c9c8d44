// CLI tests of zip archives: modes, types and owners from the central
// directory as peers write them, streams, encryption, damage, the writer's
// links, names and modes, and members over 4 GiB.
#include <gtest/gtest.h>

#include "cli_support.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

class HemloZip : public clitest::CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        write_file("t/private", "only mine\n");
        write_file("t/script", "#!/bin/sh\necho hi\n");
        write_file("t/shared/readme", "read me\n");
        write_file("t/shared/big", std::string(100000, 'z') + "end\n");
        ASSERT_EQ(run("ln -s ../private t/shared/link && ln -s dangling t/broken && "
                      "chmod 600 t/private && chmod 755 t/script && chmod 640 t/shared/readme && "
                      "chmod 750 t/shared && chmod 700 t && chown -h 1234:5678 t/private t/shared/link").status,
                  0);
    }

    bool have(const char* program)
    {
        if (clitest::have_program(program))
            return true;
        ADD_FAILURE() << "peer " << program << " not installed";
        return false;
    }

    // Type, permissions, owner and link target or content digest of every
    // path under `dir`, one line each, in name order.
    std::string tree(const std::string& dir, bool owners)
    {
        const std::string fmt = owners ? "%M %U:%G %p %l\\n" : "%M %p %l\\n";
        auto r = run("cd '" + dir + "' && find . -mindepth 1 -printf '" + fmt +
                     "' | LC_ALL=C sort && find . -type f -exec md5sum {} + | LC_ALL=C sort -k2");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

// The zips that peers make of the fixture, and what each keeps.
struct peer_zip {
    const char* label;
    const char* make;
    bool links;   // symbolic links stored as links
    bool owners;  // uid and gid stored
};

const char* const python_writer = R"(import os, stat, zipfile
with zipfile.ZipFile('a.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    for root, dirs, files in os.walk('t'):
        for name in [root] + [os.path.join(root, f) for f in files]:
            st = os.lstat(name)
            info = zipfile.ZipInfo(name + ('/' if stat.S_ISDIR(st.st_mode) else ''))
            info.external_attr = st.st_mode << 16
            if stat.S_ISLNK(st.st_mode):
                z.writestr(info, os.readlink(name))
            elif stat.S_ISDIR(st.st_mode):
                z.writestr(info, b'')
            else:
                z.writestr(info, open(name, 'rb').read())
)";

const peer_zip peer_zips[] = {
    {"zip -y", "zip -qry a.zip t", true, true},
    {"zip -y -X", "zip -qryX a.zip t", true, false},
    {"zip", "zip -qr a.zip t", false, true},
    // zip cannot store links when writing to a pipe.
    {"zip to a pipe", "zip -qr - t | cat > a.zip", false, true},
    {"python zipfile", "python3 w.py", true, false},
};

// Listed and extracted as root, every archive gives what the peer's own
// extractor gives: modes, types, link targets, owners, content.
TEST_F(HemloZip, RestoresModesTypesAndLinksAsThePeerDoes)
{
    if (!have("zip") || !have("unzip") || !have("python3"))
        return;
    if (geteuid() != 0)
        GTEST_SKIP() << "restoring owners needs root";
    write_file("w.py", python_writer);
    for (const auto& z : peer_zips) {
        SCOPED_TRACE(z.label);
        ASSERT_EQ(run(std::string("rm -rf a.zip h u && ") + z.make).status, 0);
        auto list = run(HEMLO " -tvf a.zip");
        EXPECT_EQ(list.status, 0) << list.err;
        EXPECT_NE(list.out.find("-rw------- "), std::string::npos) << list.out;
        EXPECT_NE(list.out.find("drwxr-x--- "), std::string::npos) << list.out;
        EXPECT_NE(list.out.find("-rwxr-xr-x "), std::string::npos) << list.out;
        if (z.links) {
            EXPECT_NE(list.out.find("t/shared/link -> ../private\n"), std::string::npos) << list.out;
            EXPECT_NE(list.out.find("t/broken -> dangling\n"), std::string::npos) << list.out;
        }
        if (z.owners) {
            EXPECT_NE(list.out.find(" 1234 "), std::string::npos) << list.out;
        }
        auto x = run("mkdir h && " HEMLO " -xpf a.zip -C h");
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.err, "");
        ASSERT_EQ(run(std::string("mkdir u && cd u && unzip -q") + (z.owners ? "X" : "") + " ../a.zip").status, 0);
        EXPECT_EQ(tree("h", z.owners), tree("u", z.owners));
        if (z.links) {
            EXPECT_EQ(run("readlink h/t/shared/link h/t/broken").out, "../private\ndangling\n");
        }
    }
}

// From a pipe only the local headers count: no file may come out open to
// everyone, and the umask applies as for any archive (root keeps modes
// unless told not to, so the test tells it).
TEST_F(HemloZip, FromAPipeFilesAre644AndDirectories755UnderTheUmask)
{
    if (!have("zip"))
        return;
    ASSERT_EQ(run("zip -qry a.zip t").status, 0);
    for (const char* mask : {"022", "027"}) {
        SCOPED_TRACE(mask);
        ASSERT_EQ(run("rm -rf p && mkdir p").status, 0);
        auto x = run(std::string("umask ") + mask + " && cat a.zip | " HEMLO " -xf - --no-same-permissions -C p");
        // Links only the directory could reveal come out as files, with a warning each.
        EXPECT_EQ(x.status, 1);
        EXPECT_NE(x.err.find("t/shared/link: symbolic link read as a regular file"), std::string::npos) << x.err;
        EXPECT_NE(x.err.find("t/broken: symbolic link read as a regular file"), std::string::npos) << x.err;
        const bool tight = std::string(mask) == "027";
        auto modes = run("cd p && find t -printf '%p %M\\n' | LC_ALL=C sort");
        const std::string f = tight ? "-rw-r-----" : "-rw-r--r--", d = tight ? "drwxr-x---" : "drwxr-xr-x";
        EXPECT_EQ(modes.out, "t " + d + "\nt/broken " + f + "\nt/private " + f + "\nt/script " + f + "\nt/shared " + d +
                                 "\nt/shared/big " + f + "\nt/shared/link " + f + "\nt/shared/readme " + f + "\n");
        EXPECT_EQ(read_file("p/t/shared/link"), "../private");
        EXPECT_EQ(read_file("p/t/shared/big"), read_file("t/shared/big"));
    }
    // The same archive from the file: the modes it holds, less the umask.
    ASSERT_EQ(run("rm -rf p && mkdir p").status, 0);
    auto f = run("umask 027 && " HEMLO " -xf a.zip --no-same-permissions -C p");
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(run("stat -c %a p/t/private p/t/script p/t/shared").out, "600\n750\n750\n");
    // Root keeps the modes as they are, from a pipe too.
    ASSERT_EQ(run("rm -rf p && mkdir p").status, 0);
    if (geteuid() == 0) {
        run("umask 077 && cat a.zip | " HEMLO " -xf - -C p");
        EXPECT_EQ(run("stat -c %a p/t/private p/t/shared").out, "644\n755\n");
    }
}

TEST_F(HemloZip, EncryptedAndUndecodableMembersFailAndLeaveNoFile)
{
    if (!have("zip"))
        return;
    write_file("words", std::string(20000, 'w'));
    ASSERT_EQ(run("zip -q -e -P secret e.zip t/private && zip -q e.zip t/script").status, 0);
    const bool bzip2 = run("zip -q -Z bzip2 b.zip words && unzip -Z b.zip | grep -q ' bx '").status == 0;
    struct {
        const char* archive;
        const char* input;
        const char* error;
        const char* lost;
        const char* kept;
    } cases[] = {
        {"e.zip", "e.zip", "t/private: Encrypted entry is not supported", "t/private", "t/script"},
        {"e.zip", "- < e.zip", "t/private: Encrypted entry is not supported", "t/private", "t/script"},
        {"e.zip", "- < /dev/stdin", "t/private: Encrypted entry is not supported", "t/private", "t/script"},
        {"b.zip", "b.zip", "words: Unsupported ZIP compression method (bzip2)", "words", nullptr},
    };
    for (const auto& c : cases) {
        if (std::string(c.archive) == "b.zip" && !bzip2)
            continue;
        SCOPED_TRACE(c.input);
        const std::string feed = std::string(c.input) == "- < /dev/stdin" ? std::string("cat ") + c.archive + " | " : "";
        const std::string from = feed.empty() ? c.input : "-";
        auto t = run(feed + HEMLO " -tf " + from);
        EXPECT_EQ(t.status, 0) << t.err;
        EXPECT_NE(t.out.find(c.lost), std::string::npos);
        ASSERT_EQ(run("rm -rf o && mkdir o").status, 0);
        auto x = run(feed + HEMLO " -xf " + from + " -C o");
        EXPECT_EQ(x.status, 1);
        EXPECT_NE(x.err.find(c.error), std::string::npos) << x.err;
        EXPECT_NE(run(std::string("test -e o/") + c.lost).status, 0) << "nothing of it is written";
        if (c.kept != nullptr) {
            EXPECT_EQ(read_file(std::string("o/") + c.kept), read_file(c.kept));
        }
    }
}

TEST_F(HemloZip, AMemberWhoseLocalNameDisagreesFailsAlone)
{
    if (!have("zip") || !have("python3"))
        return;
    ASSERT_EQ(run("zip -qr a.zip t").status, 0);
    // Renames t/script to t/scrapt in its local header only.
    write_file("patch.py", "d = bytearray(open('a.zip', 'rb').read())\n"
                           "i = d.index(b'PK\\x03\\x04' + bytes(22)[:0])\n"
                           "i = d.index(b't/script', 0)\n"
                           "d[i:i+8] = b't/scrapt'\n"
                           "open('a.zip', 'wb').write(d)\n");
    ASSERT_EQ(run("python3 patch.py").status, 0);
    for (const char* input : {"a.zip"}) {
        SCOPED_TRACE(input);
        auto x = run(std::string("mkdir -p o && " HEMLO " -xf ") + input + " -C o");
        EXPECT_EQ(x.status, 1);
        EXPECT_NE(x.err.find("t/script: ZIP local file header and central directory disagree on the name"),
                  std::string::npos)
            << x.err;
        EXPECT_NE(run("test -e o/t/script || test -e o/t/scrapt").status, 0);
        EXPECT_EQ(read_file("o/t/private"), read_file("t/private"));
        EXPECT_EQ(read_file("o/t/shared/big"), read_file("t/shared/big"));
    }
}

// A zip behind a script, with offsets counted from the zip (as cat leaves
// them) or from the file (after zip -A): found from its end.
TEST_F(HemloZip, AZipBehindAScriptIsReadThroughItsDirectory)
{
    if (!have("zip") || !have("unzip"))
        return;
    write_file("s.sh", "#!/bin/sh\nexec unzip -o \"$0\"\n");
    ASSERT_EQ(run("zip -qry a.zip t && cat s.sh a.zip > sfx && cp sfx sfx2 && zip -qA sfx2").status, 0);
    for (const char* archive : {"sfx", "sfx2"}) {
        SCOPED_TRACE(archive);
        auto list = run(std::string(HEMLO " -tf ") + archive + " | LC_ALL=C sort");
        EXPECT_EQ(list.out, run(std::string("unzip -Z1 ") + archive + " | LC_ALL=C sort").out) << list.err;
        ASSERT_EQ(run("rm -rf h && mkdir h").status, 0);
        auto x = run(std::string(HEMLO " -xpf ") + archive + " -C h");
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(run("readlink h/t/shared/link").out, "../private\n");
        EXPECT_EQ(run("stat -c %a h/t/private h/t/shared").out, "600\n750\n");
    }
}

// A block device seeks like a file: a zip on one is read through its
// directory. The archive's comment fills it to whole sectors, so that its
// end record ends the device.
TEST_F(HemloZip, AZipOnABlockDeviceIsReadThroughItsDirectory)
{
    if (geteuid() != 0 || !clitest::have_program("losetup"))
        GTEST_SKIP() << "needs root and losetup for a loop device";
    if (!have("zip") || !have("python3"))
        return;
    ASSERT_EQ(run("zip -qry a.zip t && python3 -c \"import os, zipfile\n"
                  "n = os.path.getsize('a.zip')\n"
                  "z = zipfile.ZipFile('a.zip', 'a'); z.comment = b'#' * (-n % 4096); z.close()\"").status,
              0);
    ASSERT_EQ(std::stoll(run("stat -c %s a.zip").out) % 512, 0);
    auto dev = run("losetup --find --show a.zip");
    if (dev.status != 0)
        GTEST_SKIP() << "no loop device: " << dev.err;
    const std::string device = dev.out.substr(0, dev.out.find('\n'));
    auto list = run(HEMLO " -tvf " + device);
    auto x = run("mkdir h && " HEMLO " -xpf " + device + " -C h && readlink h/t/shared/link && stat -c %a h/t/private");
    run("losetup -d " + device);
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("t/shared/link -> ../private\n"), std::string::npos) << list.out;
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.out, "../private\n600\n");
}

// zip writes its standard input as a 64-bit member, to a file with the
// sizes filled in afterwards, to a pipe with a 64-bit descriptor.
TEST_F(HemloZip, ReadsStreamedSixtyFourBitMembers)
{
    if (!have("zip") || !have("unzip"))
        return;
    ASSERT_EQ(run("cat t/shared/big | zip -q - - > f.zip && cat t/shared/big | zip -q - - | cat > p.zip && "
                  "unzip -tq f.zip && unzip -tq p.zip").status,
              0);
    for (const char* cmd : {HEMLO " -xOf f.zip", HEMLO " -xOf p.zip", "cat p.zip | " HEMLO " -xOf -",
                            "cat f.zip | " HEMLO " -xOf -"}) {
        SCOPED_TRACE(cmd);
        auto x = run(cmd);
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_TRUE(x.out == read_file("t/shared/big"));
    }
    auto l = run(HEMLO " -tvf p.zip");
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find(" 100004 "), std::string::npos) << l.out;
}

TEST_F(HemloZip, WrittenZipKeepsLinksNamesAndModesForPeers)
{
    if (!have("unzip") || !have("python3"))
        return;
    write_file("w/h\xc3\xa9llo", "utf-8 name\n");
    write_file("w/one", "linked data\n");
    ASSERT_EQ(run("ln w/one w/two && chmod 600 w/one && mkdir -m 750 w/d").status, 0);
    auto c = run(HEMLO " -cf a.zip --format zip w");
    EXPECT_EQ(c.status, 0) << c.err;
    EXPECT_EQ(c.err, "");
    auto t = run("unzip -tq a.zip");
    EXPECT_EQ(t.status, 0) << t.out << t.err;
    // Both names of the hard link hold the data.
    auto u = run("mkdir u && cd u && unzip -q ../a.zip && cat w/one w/two && stat -c '%a %n' w/one w/two w/d");
    EXPECT_EQ(u.status, 0) << u.err;
    EXPECT_EQ(u.out, "linked data\nlinked data\n600 w/one\n600 w/two\n750 w/d\n");
    EXPECT_EQ(read_file("u/w/h\xc3\xa9llo"), "utf-8 name\n");
    if (clitest::have_program("zipinfo")) {
        auto z = run("zipinfo a.zip | grep ' w/' | awk '{print $1, $2, $3, $NF}' | LC_ALL=C sort -k4");
        EXPECT_EQ(z.out, "drwxr-xr-x 2.0 unx w/\ndrwxr-x--- 2.0 unx w/d/\n-rw-r--r-- 2.0 unx w/h\xc3\xa9llo\n"
                         "-rw------- 2.0 unx w/one\n-rw------- 2.0 unx w/two\n");
    }
    auto p = run("python3 -c \"import zipfile; print(sorted((i.filename, bool(i.flag_bits & 0x800)) "
                 "for i in zipfile.ZipFile('a.zip').infolist() if not i.is_dir()))\"");
    EXPECT_EQ(p.out, "[('w/h\xc3\xa9llo', True), ('w/one', False), ('w/two', False)]\n") << p.err;
    // And back through this reader, modes included.
    auto x = run("mkdir h && " HEMLO " -xpf a.zip -C h && stat -c '%a %n' h/w/one h/w/two h/w/d && cat h/w/two");
    EXPECT_EQ(x.out, "600 h/w/one\n600 h/w/two\n750 h/w/d\nlinked data\n") << x.err;
}

// A 5 GiB member of a sparse file: the archive passes 4 GiB, so sizes,
// the offset of the member after it and the directory need 64-bit fields.
TEST_F(HemloZip, AFiveGiBMemberRoundTripsThroughPeers)
{
    constexpr unsigned long long need = 16ull << 30;
    struct statvfs vfs {};
    ASSERT_EQ(statvfs(dir().c_str(), &vfs), 0);
    const unsigned long long free_bytes = static_cast<unsigned long long>(vfs.f_bavail) * vfs.f_frsize;
    if (free_bytes < need)
        GTEST_SKIP() << "needs " << (need >> 30) << " GiB free for a 5 GiB archive, only " << (free_bytes >> 30)
                     << " GiB free";
    if (!have("unzip") || !have("python3"))
        return;
    ASSERT_EQ(run("mkdir b && truncate -s 5G b/huge && printf 'the end\\n' >> b/huge && echo small > b/small").status, 0);
    auto c = run(HEMLO " -cf big.zip --format zip --options zip:compression=store b/huge b/small");
    ASSERT_EQ(c.status, 0) << c.err;
    auto t = run("unzip -t big.zip");
    EXPECT_EQ(t.status, 0) << t.out << t.err;
    EXPECT_NE(t.out.find("No errors detected"), std::string::npos) << t.out;
    auto p = run("python3 -c \"import zipfile; z = zipfile.ZipFile('big.zip'); "
                 "i = z.getinfo('b/huge'); s = z.getinfo('b/small'); "
                 "print(i.file_size, i.compress_size, s.header_offset > 1 << 32, z.read('b/small'))\"");
    EXPECT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(p.out, "5368709128 5368709128 True b'small\\n'\n");
    auto l = run(HEMLO " -tvf big.zip");
    EXPECT_EQ(l.status, 0) << l.err;
    EXPECT_NE(l.out.find(" 5368709128 "), std::string::npos) << l.out;
    // unzip -t checked the CRC of all 5 GiB; the member after it is found.
    EXPECT_EQ(run(HEMLO " -xOf big.zip b/small").out, "small\n");
    run("rm -f big.zip");
}

} // namespace
