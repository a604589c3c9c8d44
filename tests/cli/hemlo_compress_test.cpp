// CLI tests: hemlo reads archives compressed by the peer programs, whatever
// compression letter is given, and fails cleanly on damaged input.
#include <gtest/gtest.h>

#include "cli_support.h"

#include <string>

namespace {

class HemloCompress : public clitest::CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        write_file("src/a.txt", "alpha\n");
        std::string big;
        for (int i = 0; i < 40000; i++)
            big += "line " + std::to_string(i) + "\n";
        write_file("src/sub/big.txt", big);
        ASSERT_EQ(run("tar -cf plain.tar src").status, 0);
    }
    const std::string listing = "src/\nsrc/a.txt\nsrc/sub/\nsrc/sub/big.txt\n";

    std::string sorted_list(const std::string& cmd)
    {
        auto r = run(cmd + " | sort");
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }
};

TEST_F(HemloCompress, ReadsWhatEachPeerCompressed)
{
    struct { const char* program; const char* cmd; const char* letter; } cases[] = {
        {"gzip", "gzip -c plain.tar > a", "-z"},
        {"bzip2", "bzip2 -c plain.tar > a", "-j"},
        {"xz", "xz -c plain.tar > a", "-J"},
        {"xz", "xz --format=lzma -c plain.tar > a", "--lzma"},
        {"compress", "compress -c plain.tar > a", "-Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cmd);
        if (!clitest::have_program(c.program))
            continue;
        ASSERT_EQ(run(c.cmd).status, 0);
        // Detection does not depend on the letter given, or on any letter.
        EXPECT_EQ(sorted_list(std::string(HEMLO) + " -tf a"), listing);
        EXPECT_EQ(sorted_list(std::string(HEMLO) + " -tf a " + c.letter), listing);
        EXPECT_EQ(sorted_list(std::string(HEMLO) + " -tzf a"), listing);
        run("rm -rf out && mkdir out");
        auto x = run(std::string(HEMLO) + " -xf a -C out");
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(run("diff -r src out/src").status, 0);
    }
}

TEST_F(HemloCompress, MultiMemberGzipAndEveryCompressWidth)
{
    ASSERT_EQ(run("head -c 20480 plain.tar > part1 && tail -c +20481 plain.tar > part2 && "
                  "gzip -c part1 > m.gz && gzip -c part2 >> m.gz").status, 0);
    EXPECT_EQ(sorted_list(std::string(HEMLO) + " -tf m.gz"), listing);
    if (!clitest::have_program("compress"))
        return;
    // The peer cannot read back its own 9-bit streams of this size; the
    // library tests cover 9 bits on a small input.
    for (int bits = 10; bits <= 16; bits++) {
        SCOPED_TRACE(bits);
        ASSERT_EQ(run("compress -c -b " + std::to_string(bits) + " plain.tar > a.Z").status, 0);
        EXPECT_EQ(sorted_list(std::string(HEMLO) + " -tf a.Z"), listing);
    }
}

TEST_F(HemloCompress, DamagedInputFailsWithAMessage)
{
    struct { const char* name; const char* make; } cases[] = {
        {"truncated gzip", "gzip -c plain.tar | head -c 3000 > a"},
        {"gzip with bad crc", "gzip -c plain.tar > a && size=$(stat -c %s a) && flip a $((size-8))"},
        {"gzip with reserved flags", "printf '\\037\\213\\010\\340\\0\\0\\0\\0\\0\\003garbage' > a"},
        {"truncated bzip2", "bzip2 -c plain.tar | head -c 3000 > a"},
        {"truncated xz", "xz -c plain.tar | head -c 3000 > a"},
        {"xz with bad check", "xz -c plain.tar > a && size=$(stat -c %s a) && flip a $((size/2))"},
        {"compress code out of range", "printf '\\037\\235\\220\\054\\001\\377\\377' > a"},
    };
    // Complements the byte at an offset, so the damage is real whatever the
    // (time-dependent) compressed bytes happen to be.
    const std::string flip =
        R"sh(flip() { b=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' '); )sh"
        R"sh(printf "$(printf '\\%03o' $((255 - b)))" | dd of="$1" bs=1 seek="$2" conv=notrunc 2>/dev/null; }; )sh";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(run(flip + c.make).status, 0);
        auto r = run(std::string(HEMLO) + " -tf a");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("hemlo: "), std::string::npos) << r.err;
        run("rm -rf out && mkdir out");
        auto x = run(std::string(HEMLO) + " -xf a -C out");
        EXPECT_EQ(x.status, 1);
    }
}

} // namespace
