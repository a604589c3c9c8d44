// Tests for the EINTR retry helper, with a real interrupted system call.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>

#include "retry.h"

using namespace orvane;

TEST(RetryEintr, RetriesOnlyInterruptedCalls)
{
    struct { int fail_times; int fail_errno; int want_calls; int want_result; } cases[] = {
        {0, EINTR, 1, 7},
        {3, EINTR, 4, 7},
        {1, EIO, 1, -1},    // other errors come back at once
        {1, EAGAIN, 1, -1},
    };
    for (const auto& c : cases) {
        int calls = 0;
        const int r = retry_eintr([&] {
            if (calls++ < c.fail_times) {
                errno = c.fail_errno;
                return -1;
            }
            return 7;
        });
        EXPECT_EQ(calls, c.want_calls);
        EXPECT_EQ(r, c.want_result);
        if (r < 0) {
            EXPECT_EQ(errno, c.fail_errno);
        }
    }
}

namespace {

int alarm_pipe_write = -1;

void on_alarm(int)
{
    // The second signal ends the wait by giving the read its byte.
    static int seen = 0;
    if (++seen == 2) {
        const char b = 'x';
        (void)!write(alarm_pipe_write, &b, 1);
    }
}

} // namespace

TEST(RetryEintr, ReadSurvivesASignalWithoutRestart)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    alarm_pipe_write = fds[1];
    struct sigaction sa {}, old {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: read fails with EINTR
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval every{{0, 20000}, {0, 20000}}, off{};
    ASSERT_EQ(setitimer(ITIMER_REAL, &every, nullptr), 0);

    char b = 0;
    const ssize_t n = retry_eintr([&] { return read(fds[0], &b, 1); });

    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(n, 1);
    EXPECT_EQ(b, 'x');
}

TEST(WriteAllFd, WritesEveryByteThroughAPipeAndReportsFailures)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // More than a pipe holds, so the writer sees short writes and waits.
    std::string data(1 << 20, '\0');
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7);
    std::string got;
    std::thread reader([&] {
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            got.append(buf, static_cast<std::size_t>(n));
    });
    EXPECT_TRUE(write_all_fd(fds[1], data.data(), data.size()));
    close(fds[1]);
    reader.join();
    close(fds[0]);
    EXPECT_EQ(got, data);

    // A descriptor open for reading only takes nothing.
    ASSERT_EQ(pipe(fds), 0);
    errno = 0;
    EXPECT_FALSE(write_all_fd(fds[0], "x", 1));
    EXPECT_EQ(errno, EBADF);
    EXPECT_TRUE(write_all_fd(fds[1], "", 0));
    close(fds[0]);
    close(fds[1]);
}
