// Unit tests of the file read-ahead pool: pieces in order, the end of a
// file that shrank or grew, read errors, and cancelling.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "read_ahead.h"

namespace {

class ReadAhead : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/orvane-readahead-XXXXXX";
        fd_ = mkstemp(tmpl);
        ASSERT_GE(fd_, 0);
        unlink(tmpl);
    }
    void TearDown() override { close(fd_); }
    void fill(const std::string& data)
    {
        ASSERT_EQ(write(fd_, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
    }
    static std::string take_all(tolv_read_job& job, int* error)
    {
        std::string got;
        for (;;) {
            const auto p = job.next();
            if (p.size == 0) {
                *error = p.error;
                return got;
            }
            got.append(p.data, p.size);
        }
    }
    int fd_ = -1;
};

std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    return s;
}

// The size given against the file's real one: the reading stops at the
// end of the file, or one byte past the size when the file is longer.
TEST_F(ReadAhead, ReadsInOrderUpToOneBytePastTheSize)
{
    const std::string data = pattern(10000);
    fill(data);
    struct { std::int64_t size; std::size_t expect; } cases[] = {
        {10000, 10000}, {12000, 10000}, {9000, 9001}, {0, 1},
    };
    for (unsigned threads : {1u, 3u}) {
        // Small pieces and a small share, so a file takes many pieces and
        // the reader waits for the consumer.
        tolv_read_ahead pool(threads, 7, 20);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.size);
            ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
            auto job = pool.start(fd_, c.size);
            int error = -1;
            EXPECT_EQ(take_all(*job, &error), data.substr(0, c.expect));
            EXPECT_EQ(error, 0);
        }
    }
}

TEST_F(ReadAhead, ReadErrorEndsTheJobWithItsNumber)
{
    const int dir = open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    tolv_read_ahead pool(2);
    auto job = pool.start(dir, 100);
    int error = 0;
    EXPECT_EQ(take_all(*job, &error), "");
    EXPECT_EQ(error, EISDIR);
    close(dir);
}

// Jobs cancelled before, while and after they are read: the pool goes on
// with the next ones, and no reader touches a cancelled descriptor.
TEST_F(ReadAhead, CancelledJobsLetTheOthersGoOn)
{
    const std::string data = pattern(5000);
    fill(data);
    tolv_read_ahead pool(1, 10, 10);
    for (int round = 0; round < 50; ++round) {
        ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
        auto first = pool.start(fd_, 5000);
        auto second = pool.start(fd_, 5000);
        if (round % 2 == 0)
            (void)first->next();
        first->cancel();
        second->cancel();
    }
    ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
    auto last = pool.start(fd_, 5000);
    int error = -1;
    EXPECT_EQ(take_all(*last, &error), data);
    EXPECT_EQ(error, 0);
}

// Readers only when asked for; every core means at most 8.
// Not given or 0: one per core, at most 8; 1 turns them off.
TEST(ReadAheadThreads, CountsForTheOption)
{
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    EXPECT_EQ(tolv_read_ahead::threads_for(-1), std::min(cores, 8u));
    EXPECT_EQ(tolv_read_ahead::threads_for(0), std::min(cores, 8u));
    EXPECT_EQ(tolv_read_ahead::threads_for(1), 1u);
    EXPECT_EQ(tolv_read_ahead::threads_for(5), 5u);
    EXPECT_EQ(tolv_read_ahead::threads_for(12), 12u);
}

} // namespace
