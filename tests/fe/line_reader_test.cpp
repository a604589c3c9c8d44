// Tests for the newline- and NUL-separated line reader.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "err.h"
#include "line_reader.h"

namespace {

// Checks a reader that opens a path, returns one separated line per call and gives null at the
// end. Each test has its own temporary directory with at most one file in it: write fills that
// file, and drain opens a reader on a path, collects lines until null and frees the reader.
// read_all joins the two steps for tests that only compare contents. The readiness test steps a
// reader by hand instead, because it has to ask between lines whether another read is needed.
class LineReaderTest : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/orvane-lr-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        tolv_progname = "test";
    }
    void TearDown() override
    {
        // rmdir only removes an empty directory, so the file goes first. A test that wrote no file
        // makes this remove fail, which is ignored.
        std::remove(file().c_str());
        rmdir(dir_.c_str());
    }
    std::string file() const { return dir_ + "/list"; }
    void write(const std::string& content) const
    {
        // The temporary stream is destroyed at the end of the statement, so the bytes are flushed
        // and the file closed before a reader opens it.
        std::ofstream(file(), std::ios::binary) << content;
    }
    static std::vector<std::string> drain(const char* path, int null_separated)
    {
        std::vector<std::string> lines;
        struct tolv_line_reader* lr = tolv_line_reader(path, null_separated);
        // Only a null pointer ends the loop. An empty line is a non-null pointer to an empty
        // string, so it is kept as an element.
        while (const char* line = tolv_line_reader_next(lr))
            lines.emplace_back(line);
        tolv_line_reader_free(lr);
        return lines;
    }
    std::vector<std::string> read_all(const std::string& content, int null_separated) const
    {
        write(content);
        return drain(file().c_str(), null_separated);
    }

private:
    std::string dir_;
};

using lines = std::vector<std::string>;

} // namespace

TEST_F(LineReaderTest, SplitsOnTheChosenSeparator)
{
    // Contents with NUL bytes are built with an explicit length, since a plain literal would stop
    // at the first NUL. Empty lines vanish in newline mode but count in NUL mode: "a\0\0b" gives
    // "a", "" and "b".
    struct { std::string content; int null_separated; lines want; } cases[] = {
        {"a\nb", 0, {"a", "b"}},
        {"a\r\nb\r\n", 0, {"a", "b"}},
        {"a\n\n\nb", 0, {"a", "b"}},
        {"a\r\n\r\nb", 0, {"a", "b"}},
        {"", 0, {}},
        {"\n\n", 0, {}},
        {std::string("a\0\0b", 4), 1, {"a", "", "b"}},
        {std::string("a\0b\0", 4), 1, {"a", "b"}},
        {"a\nb", 1, {"a\nb"}},      // newlines are ordinary bytes in NUL mode
        {"", 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.content));
        EXPECT_EQ(read_all(c.content, c.null_separated), c.want);
    }
}

TEST_F(LineReaderTest, LinesLongerThanTheBufferComeBackWhole)
{
    const std::string long_line(100000, 'x');
    const std::string edge(8191, 'y');  // exactly fills the first buffer but one byte
    for (int null_separated : {0, 1}) {
        SCOPED_TRACE(null_separated);
        const char sep = null_separated ? '\0' : '\n';
        // std::string(1, sep) is needed because "a" + sep would be pointer arithmetic. The final
        // "b" has no separator, so the end of the file must complete it.
        const std::string content = "a" + std::string(1, sep) + long_line + sep + edge + sep + "b";
        EXPECT_EQ(read_all(content, null_separated), (lines{"a", long_line, edge, "b"}));
        EXPECT_EQ(read_all(long_line, null_separated), lines{long_line});
    }
}

TEST_F(LineReaderTest, LinesCrossingBufferBoundariesStayIntact)
{
    std::string content;
    lines want;
    // The names grow from 6 to 9 characters and total 28890 bytes with their newlines, so the file
    // takes several reads and some lines are split between two of them.
    for (int i = 0; i < 3000; ++i) {
        want.push_back("name-" + std::to_string(i));
        content += want.back() + "\n";
    }
    EXPECT_EQ(read_all(content, 0), want);
}

TEST_F(LineReaderTest, DashReadsStandardInputAndLeavesItOpen)
{
    write("one\ntwo\n");
    // Descriptor 0 belongs to the whole test process, so a copy is kept to put back at the end.
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    const int fd = open(file().c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // After dup2, descriptor 0 refers to the open file by itself, so fd can be closed without
    // affecting it.
    ASSERT_EQ(dup2(fd, 0), 0);
    close(fd);
    clearerr(stdin);

    EXPECT_EQ(drain("-", 0), (lines{"one", "two"}));
    // F_GETFD fails with -1 on a closed descriptor, so any other result shows that freeing the
    // reader left 0 open.
    EXPECT_NE(fcntl(0, F_GETFD), -1);  // still open

    dup2(saved, 0);
    close(saved);
    clearerr(stdin);
}

// Ready says whether the next line is in without reading more: true for
// the complete lines of the first read, false at a line the read cut (or
// only empty lines, which are skipped), true again at the end.
TEST_F(LineReaderTest, ReadyTellsWhetherTheNextLineIsIn)
{
    for (const int null_separated : {0, 1}) {
        SCOPED_TRACE(null_separated);
        const char sep = null_separated ? '\0' : '\n';
        std::string content;
        for (int i = 0; i < 1000; ++i)
            content += "name" + std::to_string(10000 + i) + sep;  // 10 bytes a line
        if (!null_separated)
            content.insert(8180, "\n\n\n\n\n");  // empty lines up to the cut
        write(content);
        struct tolv_line_reader* lr = tolv_line_reader(file().c_str(), null_separated);
        int got = 0;
        // The first line is fetched before the loop so that the first read has happened when
        // readiness is asked.
        ASSERT_NE(tolv_line_reader_next(lr), nullptr);
        ++got;
        while (tolv_line_reader_ready(lr)) {
            const char* line = tolv_line_reader_next(lr);
            ASSERT_NE(line, nullptr);
            EXPECT_EQ(std::string(line), "name" + std::to_string(10000 + got));
            ++got;
        }
        // The first read holds 8191 bytes: 819 whole lines, or 818 and the
        // empty ones.
        EXPECT_EQ(got, null_separated ? 819 : 818);
        while (const char* line = tolv_line_reader_next(lr)) {
            EXPECT_EQ(std::string(line), "name" + std::to_string(10000 + got));
            ++got;
            EXPECT_TRUE(tolv_line_reader_ready(lr));  // all read by now
        }
        EXPECT_EQ(got, 1000);
        tolv_line_reader_free(lr);
    }
}

TEST_F(LineReaderTest, MissingFileIsFatal)
{
    const std::string missing = file() + ".missing";
    // EXPECT_EXIT runs the call in a child process and searches its standard error for this text
    // as a regular expression, so whatever follows the last colon is not checked.
    EXPECT_EXIT(tolv_line_reader(missing.c_str(), 0), testing::ExitedWithCode(1),
        "test: Couldn't open " + missing + ": ");
}
