// CLI tests: hemlo and ravik read the zip, ISO9660, ar, mtree and encoded
// archives that peer programs write, and peers read the zip, ar, shar and
// mtree output of hemlo.
#include <gtest/gtest.h>

#include "cli_support.h"

#include <cstdint>
#include <string>

namespace {

const char* const utf8_name = "t/sub/h\xc3\xa9llo.txt";

class HemloFormats : public clitest::CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        write_file("t/a.txt", "alpha\n");
        write_file("t/empty", "");
        write_file("t/sub/b.txt", "nested data\nline2\n");
        write_file(utf8_name, "utf\n");
        // Binary data, NULs included, larger than one deflate output buffer.
        std::string bin;
        std::uint32_t x = 12345;
        for (int i = 0; i < 70000; i++) {
            x = x * 1103515245u + 12345u;
            bin += static_cast<char>(x >> 24);
        }
        write_file("t/sub/bin.dat", bin);
        ASSERT_EQ(run("ln -s a.txt t/link && chmod 600 t/sub/b.txt && chmod 750 t/sub && "
                      "find t -exec touch -h -d @1500000000 {} +").status, 0);
    }

    bool need(const char* program)
    {
        if (clitest::have_program(program))
            return true;
        ADD_FAILURE() << "peer " << program << " not installed";
        return false;
    }

    std::string sorted(const std::string& cmd)
    {
        auto r = run("{ " + cmd + " ; } | LC_ALL=C sort");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    // 0 when the trees hold the same names, types, link targets and content.
    int tree_diff(const std::string& a, const std::string& b, const std::string& excludes = "")
    {
        return run("diff -r --no-dereference " + excludes + " " + a + " " + b).status;
    }

    std::string mode_of(const std::string& rel) { return run("stat -c %a '" + rel + "'").out; }
};

// LC_ALL=C order of the fixture's names as peers store them under t/.
const std::string zip_listing =
    "t/\nt/a.txt\nt/empty\nt/link\nt/sub/\nt/sub/b.txt\nt/sub/bin.dat\nt/sub/h\xc3\xa9llo.txt\n";

// Writes the fixture with zipfile, to a file (sizes in the local headers) or
// to a pipe (sizes in data descriptors). zipfile does not store symlinks.
const char* const zipfile_writer = R"(import os, sys, zipfile
method = zipfile.ZIP_DEFLATED if sys.argv[1] == 'deflate' else zipfile.ZIP_STORED
out = sys.stdout.buffer if sys.argv[2] == '-' else open(sys.argv[2], 'wb')
with zipfile.ZipFile(out, 'w', method) as z:
    for root, dirs, files in os.walk('t'):
        z.write(root)
        for f in files:
            p = os.path.join(root, f)
            if not os.path.islink(p):
                z.write(p)
)";

TEST_F(HemloFormats, ReadsZipFromPeers)
{
    if (!need("zip") || !need("python3"))
        return;
    write_file("w.py", zipfile_writer);
    std::string without_link = zip_listing;
    without_link.erase(without_link.find("t/link\n"), 7);
    struct { const char* cmd; std::string listing; bool unix_times; } cases[] = {
        // zip follows the symlink and stores a.txt's content under t/link.
        {"zip -qr a.zip t", zip_listing, true},
        {"zip -qr - t | cat > a.zip", zip_listing, true},
        {"python3 w.py deflate a.zip", without_link, false},
        {"python3 w.py deflate - | cat > a.zip", without_link, false},
        {"python3 w.py store a.zip", without_link, false},
        // Stored members of unknown size: the data ends where a matching
        // descriptor follows.
        {"python3 w.py store - | cat > a.zip", without_link, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        ASSERT_EQ(run(std::string("rm -f a.zip && ") + c.cmd).status, 0);
        EXPECT_EQ(sorted(HEMLO " -tf a.zip"), c.listing);
        EXPECT_EQ(sorted(HEMLO " -tf - < a.zip"), c.listing);
        ASSERT_EQ(run("rm -rf o && mkdir o").status, 0);
        auto x = run(HEMLO " -xf a.zip -C o");
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(x.err, "");
        EXPECT_EQ(run("diff -r -x link t o/t").status, 0);
        if (c.listing == zip_listing) {
            EXPECT_EQ(read_file("o/t/link"), "alpha\n");
        }
        if (c.unix_times) {
            EXPECT_EQ(run("stat -c %Y o/t/sub/bin.dat").out, "1500000000\n");
        }
    }
}

// Checks every member of a zip against the file of that name on disk.
const char* const zipfile_checker = R"(import os, stat, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
for i in z.infolist():
    name = i.filename if i.flag_bits & 0x800 else i.filename.encode('cp437').decode('utf-8')
    st = os.lstat(name)
    assert i.external_attr >> 16 == st.st_mode, name
    if not name.endswith('/'):
        assert z.read(i) == open(name, 'rb').read(), name
    print(name)
)";

TEST_F(HemloFormats, ZipWrittenHereReadsInPeers)
{
    if (!need("unzip") || !need("python3"))
        return;
    write_file("check.py", zipfile_checker);
    std::string listing = zip_listing;
    listing.erase(listing.find("t/link\n"), 7);
    struct { const char* options; const char* out; const char* method; } cases[] = {
        {"", "-f a.zip", "Defl:N"},
        {" --options zip:compression=store", "-f a.zip", "Stored"},
        // Standard output pads the last block with zeros; peers skip them.
        {"", "-f - > a.zip", "Defl:N"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.options) + c.out);
        auto r = run(std::string(HEMLO " -c --format zip") + c.options + " " + c.out + " t");
        // The format stores only files and directories; the rest of the tree goes in.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("hemlo: t/link: Filetype not supported\n"), std::string::npos) << r.err;
        auto t = run("unzip -t a.zip");
        EXPECT_EQ(t.status, 0) << t.out << t.err;
        auto l = run("unzip -v a.zip");
        EXPECT_NE(l.out.find(c.method), std::string::npos) << l.out;
        EXPECT_NE(l.out.find("  t/sub/h\xc3\xa9llo.txt\n"), std::string::npos) << l.out;
        EXPECT_EQ(sorted("python3 check.py a.zip"), listing);
        EXPECT_EQ(sorted(HEMLO " -tf a.zip"), listing);
        ASSERT_EQ(run("rm -rf o && mkdir o && unzip -q a.zip -d o").status, 0);
        EXPECT_EQ(tree_diff("t", "o/t", "-x link"), 0);
        EXPECT_EQ(mode_of("o/t/sub/b.txt"), "600\n");
        EXPECT_EQ(run("stat -c %Y o/t/sub/bin.dat").out, "1500000000\n");
    }
}

TEST_F(HemloFormats, ZipThroughACompressionLetterIsWrappedWhole)
{
    if (!need("unzip") || !need("gzip") || !need("bzip2"))
        return;
    struct { const char* letter; const char* decompress; } cases[] = {
        {"-z", "gzip -dc"},
        {"-j", "bzip2 -dc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.letter);
        // Compression applies to whatever the format writes, so the result
        // is a compressed zip, not a zip with compressed members.
        auto r = run(std::string(HEMLO " -c ") + c.letter + " --format zip -f a.zip.c t/a.txt t/sub");
        EXPECT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(run(std::string(c.decompress) + " a.zip.c > a.zip").status, 0);
        auto t = run("unzip -t a.zip");
        EXPECT_EQ(t.status, 0) << t.out;
        // No zeros are fed into the compressor after the end record.
        EXPECT_EQ(run("tail -c 22 a.zip | head -c 4 | od -An -tx1").out, " 50 4b 05 06\n");
        EXPECT_EQ(sorted(HEMLO " -tf a.zip.c"),
                  "t/a.txt\nt/sub/\nt/sub/b.txt\nt/sub/bin.dat\nt/sub/h\xc3\xa9llo.txt\n");
    }
}

TEST_F(HemloFormats, ReadsIsoImagesFromPeer)
{
    if (!need("genisoimage"))
        return;
    struct {
        const char* flags;
        std::string listing;  // in the order hemlo returns them
        const char* a_txt;
        const char* bin;
        const char* utf8;
        bool link;
    } cases[] = {
        // Rockridge gives names, modes and the symlink.
        {"-R -J",
         ".\nsub\na.txt\nempty\nsub/b.txt\nlink\nsub/bin.dat\nsub/h\xc3\xa9llo.txt\n",
         "a.txt", "sub/bin.dat", "sub/h\xc3\xa9llo.txt", true},
        // Joliet alone gives names only; the symlink is not in the image.
        {"-J", ".\nsub\na.txt\nempty\nsub/b.txt\nsub/bin.dat\nsub/h\xc3\xa9llo.txt\n",
         "a.txt", "sub/bin.dat", "sub/h\xc3\xa9llo.txt", false},
        // Plain names lose ";1" and a final dot; the peer maps each byte of
        // the UTF-8 name to '_'.
        {"", ".\nSUB\nA.TXT\nEMPTY\nSUB/B.TXT\nSUB/BIN.DAT\nSUB/H__LLO.TXT\n",
         "A.TXT", "SUB/BIN.DAT", "SUB/H__LLO.TXT", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.flags);
        ASSERT_EQ(run(std::string("genisoimage -quiet ") + c.flags + " -o a.iso t 2>/dev/null").status, 0);
        EXPECT_EQ(run(HEMLO " -tf a.iso").out, c.listing);
        auto v = run(HEMLO " -tvf a.iso");
        EXPECT_EQ(v.status, 0) << v.err;
        EXPECT_EQ(v.out.find("link -> a.txt\n") != std::string::npos, c.link) << v.out;
        ASSERT_EQ(run("rm -rf o && mkdir o").status, 0);
        auto x = run(HEMLO " -xf a.iso -C o");
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(read_file(std::string("o/") + c.a_txt), "alpha\n");
        EXPECT_EQ(read_file(std::string("o/") + c.bin), read_file("t/sub/bin.dat"));
        EXPECT_EQ(read_file(std::string("o/") + c.utf8), "utf\n");
        EXPECT_EQ(run(std::string("stat -c %Y o/") + c.bin).out, "1500000000\n");
        if (c.link) {
            EXPECT_EQ(tree_diff("t", "o"), 0);
            EXPECT_EQ(mode_of("o/sub/b.txt"), "600\n");
            EXPECT_EQ(mode_of("o/sub"), "750\n");
        }
    }
}

TEST_F(HemloFormats, ReadsArFromPeer)
{
    if (!need("ar"))
        return;
    ASSERT_EQ(run("cd t && ar rc ../g.a a.txt empty sub/b.txt sub/bin.dat").status, 0);
    EXPECT_EQ(run(HEMLO " -tf g.a").out, "a.txt\nempty\nb.txt\nbin.dat\n");
    auto v = run(HEMLO " -tvf g.a");
    EXPECT_EQ(v.status, 0) << v.err;
    // Deterministic members carry mode 644 and no owner or time.
    EXPECT_NE(v.out.find("-rw-r--r--  0 0      0          18 Jan  1  1970 b.txt\n"), std::string::npos) << v.out;
    ASSERT_EQ(run("mkdir o").status, 0);
    auto x = run(HEMLO " -xf g.a -C o");
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(read_file("o/b.txt"), read_file("t/sub/b.txt"));
    EXPECT_EQ(read_file("o/bin.dat"), read_file("t/sub/bin.dat"));
    EXPECT_EQ(read_file("o/empty"), "");

    // A long name goes through the string table, which is the archive's
    // own and neither listed nor extracted, as the peer does.
    write_file("averyverylongmembername.o", "long\n");
    ASSERT_EQ(run("ar rc gl.a averyverylongmembername.o t/a.txt").status, 0);
    EXPECT_EQ(run(HEMLO " -tf gl.a").out, run("ar t gl.a").out);
    EXPECT_EQ(run(HEMLO " -tf gl.a").out, "averyverylongmembername.o\na.txt\n");
    ASSERT_EQ(run("mkdir ol").status, 0);
    x = run(HEMLO " -xf gl.a -C ol");
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_EQ(x.err, "");
    EXPECT_EQ(read_file("ol/averyverylongmembername.o"), "long\n");
    EXPECT_EQ(read_file("ol/a.txt"), "alpha\n");
}

TEST_F(HemloFormats, ArWrittenHereReadsInPeer)
{
    if (!need("ar"))
        return;
    write_file("averyverylongmembername.o", "long\n");
    write_file("a b.o", "spaced\n");
    struct { const char* format; bool long_names; } cases[] = {
        {"ar", true},
        {"arbsd", true},
        {"argnu", false},
        {"arsvr4", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        std::string cmd = std::string(HEMLO " -cf x.a --format ") + c.format +
                          " t/a.txt t/empty t/sub/b.txt t/sub/bin.dat";
        std::string names = "a.txt\nempty\nb.txt\nbin.dat\n";
        if (c.long_names) {
            cmd += " averyverylongmembername.o 'a b.o'";
            names += "averyverylongmembername.o\na b.o\n";
        }
        auto r = run("rm -f x.a && " + cmd);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(run("ar t x.a").out, names);
        EXPECT_EQ(run("ar p x.a bin.dat").out, read_file("t/sub/bin.dat"));
        EXPECT_EQ(run("ar p x.a b.txt").out, "nested data\nline2\n");
        EXPECT_EQ(run("ar p x.a empty").out, "");
        EXPECT_EQ(run("ar tv x.a b.txt").out.substr(0, 10), "rw------- ");
        if (c.long_names) {
            EXPECT_EQ(run("ar p x.a averyverylongmembername.o").out, "long\n");
            EXPECT_EQ(run("ar p x.a 'a b.o'").out, "spaced\n");
        }
        EXPECT_EQ(run(HEMLO " -tf x.a").out, names);
    }

    // Without a string table of the caller's, GNU long names go into one
    // the writer makes, in front of the members.
    auto r = run(HEMLO " -cf g.a --format argnu t/a.txt averyverylongmembername.o t/sub/b.txt");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run("ar t g.a").out, "a.txt\naveryverylongmembername.o\nb.txt\n");
    EXPECT_EQ(run("ar p g.a averyverylongmembername.o").out, "long\n");
    EXPECT_EQ(run("ar p g.a b.txt").out, "nested data\nline2\n");

    // Members are regular files: a directory is left out (status 1), its
    // files go in.
    r = run(HEMLO " -cf d.a --format ar t/sub");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "hemlo: t/sub: Regular file required for non-pseudo member\n"
                     "hemlo: Error exit delayed from previous errors.\n");
    EXPECT_EQ(sorted("ar t d.a"), "b.txt\nbin.dat\nh\xc3\xa9llo.txt\n");
}

TEST_F(HemloFormats, ShellArchiveRecreatesTheTree)
{
    // Names the script must quote: blanks, quotes, shell specials, a newline.
    write_file("t/d i r/it's $x & (y) *.txt", "one\n");
    write_file("t/new\nline", "two\n");
    ASSERT_EQ(run("ln -s 'd i r' 't/sym l'").status, 0);
    struct { const char* format; bool binary_and_modes; } cases[] = {
        // The plain variant stores text through sed; binary data and modes
        // are the dump variant's business.
        {"shar", false},
        {"shardump", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        auto r = run(std::string(HEMLO " -cf x.shar --format ") + c.format + " t");
        EXPECT_EQ(r.status, 0) << r.err;
        auto s = run("rm -rf s && mkdir s && cd s && umask 022 && sh ../x.shar");
        EXPECT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(tree_diff("t", "s/t", c.binary_and_modes ? "" : "-x bin.dat"), 0);
        EXPECT_EQ(run("readlink s/t/link").out, "a.txt\n");
        EXPECT_EQ(run("readlink 's/t/sym l'").out, "d i r\n");
        EXPECT_EQ(mode_of("s/t/sub/b.txt"), c.binary_and_modes ? "600\n" : "644\n");
        EXPECT_EQ(mode_of("s/t/sub"), c.binary_and_modes ? "750\n" : "755\n");
        // The same script written to standard output is not padded.
        EXPECT_EQ(run(std::string(HEMLO " -cf - --format ") + c.format + " t | cmp - x.shar").status, 0);
    }

    // Text without a final newline gains one in the plain variant only.
    write_file("u/f", "no newline");
    for (const char* format : {"shar", "shardump"}) {
        SCOPED_TRACE(format);
        ASSERT_EQ(run(std::string(HEMLO " -cf u.shar --format ") + format + " u").status, 0);
        ASSERT_EQ(run("rm -rf s && mkdir s && cd s && sh ../u.shar >/dev/null").status, 0);
        EXPECT_EQ(read_file("s/u/f"), std::string(format) == "shar" ? "no newline\n" : "no newline");
    }
}

TEST_F(HemloFormats, MtreeSpecificationPassesPeerCheck)
{
    if (!need("mtree"))
        return;
    const std::string names =
        ".\n./a.txt\n./empty\n./link\n./sub\n./sub/b.txt\n./sub/bin.dat\n./sub/h\xc3\xa9llo.txt\n";
    for (const char* options : {"", " --options mtree:cksum,mtree:md5,mtree:sha256"}) {
        SCOPED_TRACE(options);
        auto r = run(std::string("cd t && " HEMLO " -cf ../spec --format mtree") + options + " .");
        EXPECT_EQ(r.status, 0) << r.err;
        auto m = run("cd t && mtree -f ../spec -p .");
        EXPECT_EQ(m.status, 0) << m.out << m.err;
        EXPECT_EQ(sorted(HEMLO " -tf spec"), names);
        EXPECT_NE(read_file("spec").find("./sub/h\\303\\251llo.txt "), std::string::npos);
    }
    // The check is real: same size and time, other content.
    ASSERT_EQ(run("printf 'nested data\\nline3\\n' > t/sub/b.txt && touch -d @1500000000 t/sub/b.txt").status, 0);
    auto m = run("cd t && mtree -f ../spec -p .");
    EXPECT_NE(m.status, 0);
    EXPECT_NE(m.out.find("sub/b.txt"), std::string::npos) << m.out;
}

TEST_F(HemloFormats, ReadsUuencodedAndBase64Archives)
{
    if (!need("uuencode") || !need("tar") || !need("gzip"))
        return;
    ASSERT_EQ(run("tar -cf a.tar t && gzip -c a.tar > a.tar.gz").status, 0);
    const std::string listing = sorted("tar -tf a.tar");
    const char* cases[] = {
        "uuencode a.tar a.tar > a.enc",
        "uuencode -m a.tar a.tar > a.enc",
        "uuencode a.tar.gz a.tar.gz > a.enc",
        "uuencode -m a.tar.gz a.tar.gz > a.enc",
        // Mail headers before the encoded file are passed over.
        "{ printf 'From: x\\nSubject: y\\n\\n'; uuencode a.tar.gz a.tar.gz; } > a.enc",
    };
    for (const char* c : cases) {
        SCOPED_TRACE(c);
        ASSERT_EQ(run(c).status, 0);
        EXPECT_EQ(sorted(HEMLO " -tf a.enc"), listing);
        auto x = run("rm -rf o && mkdir o && " HEMLO " -xf a.enc -C o");
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(tree_diff("t", "o/t"), 0);
    }
}

TEST_F(HemloFormats, CopiesEntriesOfOtherFormatsIntoTar)
{
    if (!need("zip") || !need("genisoimage") || !need("ar") || !need("tar"))
        return;
    struct { const char* make; const char* source; const char* check; } cases[] = {
        // zip stored the symlink's target content as a file.
        {"zip -qr in.zip t", "in.zip", "diff -r t o/t"},
        // A streamed zip tells a member's size only after its data, which
        // is held aside until the tar header can be written.
        {"zip -qr - t | cat > in.zip", "in.zip", "diff -r t o/t"},
        {"genisoimage -quiet -R -J -o in.iso t 2>/dev/null", "in.iso", "diff -r --no-dereference t o"},
        {"genisoimage -quiet -J -o in.iso t 2>/dev/null", "in.iso", "diff -r -x link t o"},
        {"cd t && ar rc ../in.a a.txt sub/b.txt sub/bin.dat", "in.a",
         "cmp o/a.txt t/a.txt && cmp o/b.txt t/sub/b.txt && cmp o/bin.dat t/sub/bin.dat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.make);
        ASSERT_EQ(run(std::string("rm -f in.* out.tar && ") + c.make).status, 0);
        auto r = run(std::string(HEMLO " -cf out.tar @") + c.source);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        auto x = run("rm -rf o && mkdir o && tar -xf out.tar -C o");
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(run(c.check).status, 0);
    }
}

TEST_F(HemloFormats, CopyingGnuLongNamesNeedsTheirTable)
{
    if (!need("ar"))
        return;
    write_file("averyverylongmembername.o", "long\n");
    ASSERT_EQ(run("ar rc gl.a averyverylongmembername.o t/a.txt").status, 0);
    // The BSD variant stores long names itself.
    auto r = run(HEMLO " -cf b.a --format ar @gl.a");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run("ar t b.a").out, "averyverylongmembername.o\na.txt\n");
    EXPECT_EQ(run("ar p b.a averyverylongmembername.o").out, "long\n");
    // The reader keeps the name table to itself; the GNU writer makes its own.
    r = run(HEMLO " -cf g.a --format argnu @gl.a");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run("ar t g.a").out, "averyverylongmembername.o\na.txt\n");
    EXPECT_EQ(run("ar p g.a averyverylongmembername.o").out, "long\n");
}

TEST_F(HemloFormats, RavikReadsEveryFormatAndWritesOthers)
{
    if (!need("zip") || !need("genisoimage") || !need("ar") || !need("unzip") || !need("cpio") || !need("gzip"))
        return;
    ASSERT_EQ(run("zip -qr - t | cat > a.zip && genisoimage -quiet -R -o a.iso t 2>/dev/null && "
                  "cd t && ar rc ../a.a a.txt sub/b.txt").status, 0);
    struct { const char* input; const char* listing; } cases[] = {
        {"a.zip", "t/\nt/a.txt\nt/empty\nt/link\nt/sub/\nt/sub/b.txt\nt/sub/bin.dat\nt/sub/h\xc3\xa9llo.txt\n"},
        {"a.iso", ".\na.txt\nempty\nlink\nsub\nsub/b.txt\nsub/bin.dat\nsub/h\xc3\xa9llo.txt\n"},
        {"a.a", "a.txt\nb.txt\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(sorted(std::string(RAVIK " -it < ") + c.input), c.listing);
    }
    // Members of a streamed zip learn their size from their data.
    auto x = run("mkdir o && cd o && " RAVIK " -id < ../a.zip");
    EXPECT_EQ(x.status, 0) << x.err;
    auto d = run("diff -r t o/t");
    EXPECT_EQ(d.status, 0) << d.out << d.err;

    // A package wrapper: lead, signature header, padding, main header, then
    // a gzip-compressed newc payload.
    ASSERT_EQ(run("cd t && find . | cpio -o -H newc --quiet | gzip -c > ../payload").status, 0);
    std::string rpm = std::string("\xed\xab\xee\xdb\x03\x00\x00\x00", 8) + std::string(88, '\0');
    auto header = [](int entries, const std::string& data) {
        std::string h("\x8e\xad\xe8\x01\0\0\0\0", 8);
        for (std::uint32_t v : {static_cast<std::uint32_t>(entries), static_cast<std::uint32_t>(data.size())})
            for (int shift = 24; shift >= 0; shift -= 8)
                h += static_cast<char>((v >> shift) & 0xff);
        return h + std::string(16 * entries, '\x11') + data;
    };
    rpm += header(1, "sigs!");
    rpm += std::string((8 - rpm.size() % 8) % 8, '\0');
    rpm += header(2, std::string(20, '\x33'));
    write_file("p.rpm", rpm + read_file("payload"));
    EXPECT_EQ(sorted(RAVIK " -it < p.rpm"), ".\na.txt\nempty\nlink\nsub\nsub/b.txt\nsub/bin.dat\nsub/h\xc3\xa9llo.txt\n");

    auto o = run("find t/sub -type f | " RAVIK " -o -H zip > r.zip");
    EXPECT_EQ(o.status, 0) << o.err;
    auto t = run("unzip -t r.zip");
    EXPECT_EQ(t.status, 0) << t.out;
    EXPECT_EQ(run("unzip -p r.zip t/sub/bin.dat").out, read_file("t/sub/bin.dat"));
}

} // namespace
