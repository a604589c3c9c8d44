// External-program write compressor: pipes the archive stream through a
// child process and hands its output to the client unchanged.
#include "archive_error.h"
#include "archive_private.h"
#include "compress_block.h"
#include "filter_fork.h"
#include "retry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs a command as a child process, writes the archive stream to its input and passes what it
// prints to the client. Both pipes are served from one thread: child_write tries to write first
// and, when the child's input is full, reads and delivers output before trying again, so neither
// side waits on the other forever. Finish closes the child's input, drains the remaining output
// and collects the exit status, and that order matters because many programs finish writing only
// after end of input.
struct program_config {
    std::string cmd;
};

struct program_state {
    // The handle's compression_name points into this string while the stream is open, so it must
    // not change or be freed before finish resets the name.
    std::string description;
    pid_t child;
    // Either is -1 once closed, and each close must set that, so that no descriptor is used or
    // closed twice.
    int child_stdin, child_stdout;
    std::vector<unsigned char> child_buf;
    // Bytes at the front of child_buf that still have to reach the client, not the free room.
    std::size_t child_buf_avail;
};

} // namespace

// Hands the buffered program output to the client.
static int deliver_output(archive_write* a, program_state* state)
{
    const int ret = orvane::write_all(a, state->child_buf.data(), state->child_buf_avail);
    // A failed write keeps the count, so the bytes still count as undelivered.
    if (ret == ARCHIVE_OK)
        state->child_buf_avail = 0;
    return ret;
}

// Reads what the child has written into the free end of the buffer.
static ssize_t read_output(program_state* state)
{
    // The buffer needs free room: a read of zero bytes returns 0, which the callers take for the
    // end of the output.
    return orvane::retry_eintr([&] {
        return read(state->child_stdout, state->child_buf.data() + state->child_buf_avail,
                    state->child_buf.size() - state->child_buf_avail);
    });
}

// Feeds the child; drains its output whenever its input is full.
static ssize_t child_write(archive_write* a, const char* buf, std::size_t buf_len)
{
    auto* state = static_cast<program_state*>(a->compressor.data);
    // Returns the number of bytes taken, which may be fewer than asked; 0 or -1 means the child
    // takes no more.
    if (state->child_stdin == -1 || buf_len == 0)
        return -1;
    for (;;) {
        ssize_t ret = orvane::write_no_sigpipe(state->child_stdin, buf, buf_len);
        if (ret > 0)
            return ret;
        if (ret == 0) {
            close(state->child_stdin);
            state->child_stdin = -1;
            orvane::set_nonblocking(state->child_stdout, false);
            return 0;
        }
        // EAGAIN only means that the pipe is full; other errors end the write.
        if (errno != EAGAIN)
            return -1;

        // With the output closed there is nothing to drain, so the next write may simply block
        // until the child reads.
        if (state->child_stdout == -1) {
            orvane::set_nonblocking(state->child_stdin, false);
            __archive_check_child(state->child_stdin, state->child_stdout);
            continue;
        }
        ret = read_output(state);
        // A child may close its output and still read its input, so this is no failure and feeding
        // goes on.
        if (ret == 0 || (ret == -1 && errno == EPIPE)) {
            close(state->child_stdout);
            state->child_stdout = -1;
            orvane::set_nonblocking(state->child_stdin, false);
            continue;
        }
        // Neither pipe can move now: the input is full and no output is ready.
        if (ret == -1 && errno == EAGAIN) {
            __archive_check_child(state->child_stdin, state->child_stdout);
            continue;
        }
        if (ret == -1)
            return -1;
        state->child_buf_avail += static_cast<std::size_t>(ret);
        // Delivered at once, so the buffer is empty again before the next read. The client
        // therefore gets pieces as long as each read, not fixed blocks.
        if (deliver_output(a, state) != ARCHIVE_OK)
            return -1;
    }
}

// Hands all of `length` bytes to the child.
static int program_compress(archive_write* a, program_state*, const unsigned char* buf, std::size_t length)
{
    while (length > 0) {
        const ssize_t ret = child_write(a, reinterpret_cast<const char*>(buf), length);
        if (ret <= 0)
            return orvane::fatal(a, EIO, "Can't write to filter");
        // If the pipe takes 4096 of 65536 bytes, the next round offers the other 61440.
        buf += ret;
        length -= static_cast<std::size_t>(ret);
    }
    return ARCHIVE_OK;
}

static int archive_compressor_program_finish(archive_write* a)
{
    // There is no state when the stream never opened, and then no child to wait for.
    const auto state = orvane::take_compressor<program_config, program_state>(a);
    if (!state)
        return ARCHIVE_OK;

    // A failure here skips the draining but not the rest: the pipes must still be closed and the
    // child reaped.
    int ret = orvane::require_client(a, EINVAL);
    // Closing the input is what tells the child that the data has ended; a child still waiting for
    // more would never close its output.
    if (state->child_stdin != -1) {
        close(state->child_stdin);
        state->child_stdin = -1;
    }
    // Nothing is left to write, so reads can block rather than return EAGAIN, which the loop below
    // would treat as an error.
    if (state->child_stdout != -1)
        orvane::set_nonblocking(state->child_stdout, false);
    while (ret == ARCHIVE_OK && state->child_stdout != -1) {
        const ssize_t n = read_output(state.get());
        if (n == 0 || (n == -1 && errno == EPIPE))
            break;
        if (n < 0) {
            archive_set_error(a, errno, "Read from filter failed unexpectedly.");
            ret = ARCHIVE_FATAL;
            break;
        }
        state->child_buf_avail += static_cast<std::size_t>(n);
        if (deliver_output(a, state.get()) != ARCHIVE_OK)
            ret = ARCHIVE_FATAL;
    }

    if (state->child_stdin != -1)
        close(state->child_stdin);
    // Must come before the wait: after an abandoned drain, a child blocked on a full pipe would
    // never exit, but with the reader gone its write fails.
    if (state->child_stdout != -1)
        close(state->child_stdout);
    int status = 0;
    const pid_t w = orvane::retry_eintr([&] { return waitpid(state->child, &status, 0); });
    // Any nonzero status counts, whether an exit code or a signal, and fails the archive even if
    // all output was delivered.
    if (w == -1 || status != 0) {
        archive_set_error(a, EIO, "Filter exited with failure.");
        ret = ARCHIVE_FATAL;
    }
    // The handle's name pointed into the state released here.
    a->compression_name = "program";
    return ret;
}

static int archive_compressor_program_init(archive_write* a)
{
    const auto& config = orvane::config_of<program_config>(a);
    if (int ret = orvane::open_client(a); ret != ARCHIVE_OK)
        return ret;
    auto state = orvane::make_nothrow<program_state>();
    if (!state)
        return orvane::fatal(a, ENOMEM, "Can't allocate data for compression");
    try {
        state->description = "Program: " + config.cmd;
        // This size only limits one read; a block size of 0 falls back to 64 KiB, since the buffer
        // cannot be empty.
        state->child_buf.resize(a->bytes_per_block > 0 ? static_cast<std::size_t>(a->bytes_per_block) : 65536);
    } catch (const std::bad_alloc&) {
        return orvane::fatal(a, ENOMEM, "Can't allocate data for compression buffer");
    }
    state->child_stdin = state->child_stdout = -1;
    state->child = __archive_create_child(config.cmd.c_str(), &state->child_stdin, &state->child_stdout);
    if (state->child == -1) {
        // errno may be 0 after a failed start, and the error needs a nonzero code.
        int err = errno != 0 ? errno : EINVAL;
        return orvane::fatal(a, err, "Can't initialise filter");
    }
    a->compression_name = state->description.c_str();  // finish puts the fixed name back
    return orvane::start_compressor<program_state, program_compress, EINVAL>(a, std::move(state));
}

// finish releases the configuration even when the stream never opens.
static constexpr orvane::write_compressor_ops program_compressor_ops{
    archive_compressor_program_init, nullptr, archive_compressor_program_finish, ARCHIVE_COMPRESSION_PROGRAM,
    "program"};

int archive_write_set_compression_program(archive* a, const char* cmd)
{
    auto config = orvane::make_nothrow<program_config>();
    try {
        // Copying the command may throw, hence the try. A null command is stored as an empty
        // string.
        if (config)
            config->cmd = cmd != nullptr ? cmd : "";
    } catch (const std::bad_alloc&) {
        return orvane::fatal(a, ENOMEM, "Out of memory");
    }
    return orvane::install_configured_compressor(a, "archive_write_set_compression_program", program_compressor_ops,
                                                 std::move(config));
}
