// CLI tests: hemlo -t and -x on GNU tar archives cut short, read from a file and from a pipe.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

#include "cli_support.h"

using clitest::CliTest;

namespace {

constexpr std::size_t block = 512;
constexpr std::size_t big_size = 1048576;
// The second member's header starts after the first header and 1 MiB of data.
constexpr std::size_t second_header = block + big_size;
// "small\n" fills one data block; the end blocks follow it.
constexpr std::size_t end_blocks = second_header + 2 * block;

class HemloTruncation : public CliTest {
protected:
    void SetUp() override
    {
        CliTest::SetUp();
        if (!clitest::have_program("tar")) GTEST_SKIP() << "peer tar not installed";
        std::string big(big_size, '\0');
        for (std::size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>('a' + i % 23);
        write_file("src/big", big);
        write_file("src/small", "small\n");
        ASSERT_EQ(run("cd src && tar --format=gnu -cf ../full.tar big small").status, 0);
        full_ = read_file("full.tar");
        ASSERT_GE(full_.size(), end_blocks + 2 * block);
    }
    void cut(std::size_t n) { write_file("cut.tar", full_.substr(0, n)); }

    std::string full_;
};

// Each way of reading the cut archive: a regular file, the same file as
// standard input, and a pipe that cannot seek.
const char* const list_commands[] = {
    HEMLO " -tf cut.tar",
    HEMLO " -tf - <cut.tar",
    "cat cut.tar | " HEMLO " -tf -",
};
const char* const extract_commands[] = {
    "mkdir -p out && " HEMLO " -xf cut.tar -C out",
    "mkdir -p out && cat cut.tar | " HEMLO " -xf - -C out",
};

TEST_F(HemloTruncation, CutArchivesFailListAndExtract)
{
    struct {
        const char* what;
        std::size_t at;
        std::string listed;  // names listed before the damage shows
    } cases[] = {
        {"inside the first member's data", block + big_size / 2, "big\n"},
        {"one byte into the first member's data", block + 1, "big\n"},
        {"inside the second header", second_header + 300, "big\n"},
        {"inside the second member's data", second_header + block + 3, "big\nsmall\n"},
        {"one byte before the end blocks", end_blocks - 1, "big\nsmall\n"},
        {"inside the first end block", end_blocks + 100, "big\nsmall\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        cut(c.at);
        for (const char* cmd : list_commands) {
            SCOPED_TRACE(cmd);
            const auto r = run(cmd);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, c.listed);
            EXPECT_NE(r.err.find("Truncated"), std::string::npos) << r.err;
            EXPECT_NE(r.err.find("hemlo: Error exit delayed from previous errors."), std::string::npos) << r.err;
        }
        for (const char* cmd : extract_commands) {
            SCOPED_TRACE(cmd);
            run("rm -rf out");
            const auto r = run(cmd);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("Truncated"), std::string::npos) << r.err;
        }
    }
}

// An archive that stops exactly after the last member's padding has lost
// no entry; it cannot be told from one written without end blocks, and
// GNU tar reads it without complaint too. hemlo accepts it as well.
TEST_F(HemloTruncation, EndAtAMemberBoundaryIsAccepted)
{
    for (std::size_t at : {end_blocks, end_blocks + block}) {
        SCOPED_TRACE(at);
        cut(at);
        for (const char* cmd : list_commands) {
            SCOPED_TRACE(cmd);
            const auto r = run(cmd);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.out, "big\nsmall\n");
            EXPECT_EQ(r.err, "");
        }
        run("rm -rf out");
        const auto x = run(extract_commands[0]);
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_EQ(read_file("out/big"), read_file("src/big"));
        EXPECT_EQ(read_file("out/small"), "small\n");
        EXPECT_EQ(run("tar -tf cut.tar").status, 0);
    }
}

// A cut on a block boundary that falls inside a member (after its header,
// before the end of its data) is a truncation like any other.
TEST_F(HemloTruncation, BlockBoundariesInsideAMember)
{
    for (std::size_t at : {block, 2 * block, second_header - block, second_header + block}) {
        SCOPED_TRACE(at);
        cut(at);
        for (const char* cmd : list_commands) {
            SCOPED_TRACE(cmd);
            const auto r = run(cmd);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("Truncated"), std::string::npos) << r.err;
        }
    }
}

} // namespace
