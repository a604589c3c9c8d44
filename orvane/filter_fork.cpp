// Child processes joined by two pipes, for the external-program filter and
// compressor.
#include "filter_fork.h"
#include "retry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

// Runs an external program with its standard input and output on two pipes. __archive_create_child
// splits the command, makes the pipes, spawns the program and hands back the parent's two ends,
// set non-blocking. With such ends a full or empty pipe gives an error at once, so
// __archive_check_child does the sleeping until one of them can move again. write_no_sigpipe turns
// a reader that has gone away into a plain EPIPE.
extern char** environ;

namespace orvane {

void set_nonblocking(int fd, bool on)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0)
        return;
    fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

ssize_t write_no_sigpipe(int fd, const void* buf, std::size_t len)
{
    sigset_t pipe_set, old_mask, pending;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    sigprocmask(SIG_BLOCK, &pipe_set, &old_mask);
    sigpending(&pending);
    // Standard signals do not queue, so a SIGPIPE that was pending before the write merges with
    // the new one. Taking it below would lose the earlier signal, hence this check.
    const bool was_pending = sigismember(&pending, SIGPIPE);

    const ssize_t n = retry_eintr([&] { return write(fd, buf, len); });
    const int saved = errno;

    if (n < 0 && saved == EPIPE && !was_pending) {
        // Discard the SIGPIPE this write raised, so unblocking does not
        // deliver it.
        const timespec zero{0, 0};
        retry_eintr([&] { return sigtimedwait(&pipe_set, nullptr, &zero); });
    }
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);
    // The signal calls above may change errno; the caller needs the write's own error.
    errno = saved;
    return n;
}

} // namespace orvane

pid_t __archive_create_child(const char* command, int* child_stdin, int* child_stdout)
{
    std::vector<std::string> words;
    for (const char* p = command; p != nullptr && *p != '\0';) {
        while (*p == ' ' || *p == '\t')
            p++;
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t')
            p++;
        // Trailing blanks leave an empty last word, which is dropped: "cat -u " gives "cat" and
        // "-u".
        if (p > start)
            words.emplace_back(start, p);
    }
    if (words.empty())
        return -1;
    // These pointers lead into the strings of `words`, which must stay unchanged until the spawn
    // returns.
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int stdin_pipe[2], stdout_pipe[2];
    // Close-on-exec keeps the parent's ends out of the child, which would otherwise hold its own
    // input open and never see it end.
    if (pipe2(stdin_pipe, O_CLOEXEC) == -1)
        return -1;
    if (pipe2(stdout_pipe, O_CLOEXEC) == -1) {
        close(stdin_pipe[0]);
        close(stdin_pipe[1]);
        return -1;
    }

    // The child starts with default signal handling and an empty mask,
    // whatever the parent does with SIGPIPE or SIGUSR1.
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_adddup2(&actions, stdin_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, stdout_pipe[1], 1);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    pid_t child = -1;
    int r = posix_spawnp(&child, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // The parent drops the child's ends whether or not the spawn worked. If it kept the write end
    // of stdout_pipe, its reads would never reach end of file.
    close(stdin_pipe[0]);
    close(stdout_pipe[1]);
    if (r != 0) {
        close(stdin_pipe[1]);
        close(stdout_pipe[0]);
        // posix_spawnp returns its error instead of setting errno; it is stored after the closes,
        // which could overwrite it.
        errno = r;
        return -1;
    }
    *child_stdin = stdin_pipe[1];
    orvane::set_nonblocking(*child_stdin, true);
    *child_stdout = stdout_pipe[0];
    orvane::set_nonblocking(*child_stdout, true);
    return child;
}

void __archive_check_child(int in, int out)
{
    pollfd fds[2];
    int n = 0;
    if (in != -1) {
        fds[n].fd = in;
        fds[n].events = POLLOUT;
        n++;
    }
    if (out != -1) {
        fds[n].fd = out;
        fds[n].events = POLLIN;
        n++;
    }
    // Without descriptors, a poll with no time limit would sleep until a signal.
    if (n == 0)
        return;
    orvane::retry_eintr([&] { return poll(fds, static_cast<nfds_t>(n), -1); });
}
