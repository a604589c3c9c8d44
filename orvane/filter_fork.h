// Child processes for the external-program filter and compressor.
#ifndef ORVANE_FILTER_FORK_H
#define ORVANE_FILTER_FORK_H

#include <sys/types.h>
#include <cstddef>

struct archive_read_filter;

// Starts `command` (split on blanks into a program name, searched on the
// executable path, and its arguments; no shell is involved) with its
// standard input and output joined to two pipes. The parent's ends are
// returned non-blocking. Returns the process id, or -1.
pid_t __archive_create_child(const char* command, int* child_stdin, int* child_stdout);

// Waits, without a time limit, until `in` (may be -1) is writable or `out`
// (may be -1) is readable.
void __archive_check_child(int in, int out);

// Turns a read stage into one that decodes through `command`.
int __archive_read_program(archive_read_filter* self, const char* command);

namespace orvane {

// write(2) that reports a closed pipe as EPIPE instead of letting SIGPIPE
// end the process; retries on EINTR.
ssize_t write_no_sigpipe(int fd, const void* buf, std::size_t len);

void set_nonblocking(int fd, bool on);

} // namespace orvane

#endif
