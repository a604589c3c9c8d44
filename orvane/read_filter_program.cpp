// External-program read filter: feeds the upstream bytes to a child
// process and hands out what it writes back.
#include "archive_error.h"
#include "archive_private.h"
#include "filter_fork.h"
#include "read_filter.h"
#include "read_view.h"
#include "retry.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

namespace {

// One registered program. It belongs to the bidder rather than to a stream stage, so a flag set
// during one bid is still seen in later rounds.
struct program_bidder {
    std::string cmd;
    std::vector<unsigned char> signature;
    // Only used when the signature is empty; a bidder with a signature may win again on the output
    // of an earlier stage.
    bool inhibit;
};

struct program_filter {
    std::string description;
    // Process id while the child still has to be waited for, 0 once it is reaped.
    pid_t child;
    int exit_status;
    int waitpid_return;
    // -1 marks an end that is closed, so each descriptor is closed once and the read loop can tell
    // which work is left.
    int child_stdin, child_stdout;
    std::vector<unsigned char> out_buf;
    bool stopped;
    int stop_result;
};

constexpr std::size_t program_out_buf_size = 65536;

} // namespace

// Without a signature the program is stacked once, on the client stage,
// before any other decoder.
static int program_bidder_bid(archive_read_filter_bidder* self, archive_read_filter* upstream)
{
    auto* state = static_cast<program_bidder*>(self->data);
    if (!state->signature.empty()) {
        if (orvane::peek_magic(upstream, state->signature.size(), state->signature).empty())
            return 0;
        // Eight per matched byte, so longer signatures outrank shorter ones: 4 bytes bid 32, 6
        // bytes bid 48.
        return static_cast<int>(state->signature.size() * 8);
    }
    if (state->inhibit)
        return 0;
    // Set by the bid itself, before any init runs. Without it the next round would bid again on
    // the program's own output and stack the command endlessly.
    state->inhibit = true;
    return INT_MAX;
}

// Closes both pipes and reaps the child once; later calls give the same
// result.
static int child_stop(archive_read_filter* self, program_filter* state)
{
    if (state->stopped)
        return state->stop_result;
    // Both pipes must be closed before the wait. A child still reading would otherwise never see
    // the end of its input, and one blocked on a full output pipe would never exit, so waitpid
    // would hang.
    if (state->child_stdin != -1) {
        close(state->child_stdin);
        state->child_stdin = -1;
    }
    if (state->child_stdout != -1) {
        close(state->child_stdout);
        state->child_stdout = -1;
    }
    if (state->child != 0) {
        state->waitpid_return =
            orvane::retry_eintr([&] { return waitpid(state->child, &state->exit_status, 0); });
        state->child = 0;
    }
    state->stopped = true;
    int r;
    if (state->waitpid_return < 0) {
        archive_set_error(self->archive, ARCHIVE_ERRNO_MISC, "Child process exited badly");
        r = ARCHIVE_WARN;
    } else if (WIFSIGNALED(state->exit_status)) {
        // SIGPIPE only means the reader stopped before the program had
        // written everything, e.g. an archive's trailing padding.
        if (WTERMSIG(state->exit_status) == SIGPIPE) {
            r = ARCHIVE_OK;
        } else {
            archive_set_error(self->archive, ARCHIVE_ERRNO_MISC, "Child process exited with signal %d",
                              WTERMSIG(state->exit_status));
            r = ARCHIVE_WARN;
        }
    } else if (WIFEXITED(state->exit_status)) {
        if (WEXITSTATUS(state->exit_status) == 0) {
            r = ARCHIVE_OK;
        } else {
            archive_set_error(self->archive, ARCHIVE_ERRNO_MISC, "Child process exited with status %d",
                              WEXITSTATUS(state->exit_status));
            r = ARCHIVE_WARN;
        }
    } else {
        r = ARCHIVE_WARN;
    }
    state->stop_result = r;
    return r;
}

// After this nothing is left to feed, so waiting inside read() for more output cannot starve the
// child. Calling it again is harmless, as the descriptor is already -1.
static void close_child_input(program_filter* state)
{
    if (state->child_stdin != -1) {
        close(state->child_stdin);
        state->child_stdin = -1;
    }
    orvane::set_nonblocking(state->child_stdout, false);
}

// Reads up to buf_len decoded bytes, feeding the child as it asks for more.
static ssize_t child_read(archive_read_filter* self, unsigned char* buf, std::size_t buf_len)
{
    // Output is tried before input on every turn. Draining first keeps the child from blocking on
    // a full output pipe while this side waits to write to it.
    auto* state = static_cast<program_filter*>(self->data);
    for (;;) {
        const ssize_t ret = orvane::retry_eintr([&] { return read(state->child_stdout, buf, buf_len); });
        if (ret > 0)
            return ret;
        // The output has ended, so the exit status now decides between a normal end (0) and an
        // error (-1).
        if (ret == 0 || (ret < 0 && errno == EPIPE)) {
            int r = child_stop(self, state);
            // A program that fails has not decoded everything.
            return r == ARCHIVE_OK ? 0 : -1;
        }
        if (ret < 0 && errno != EAGAIN)
            return -1;

        if (state->child_stdin == -1) {
            __archive_check_child(-1, state->child_stdout);
            continue;
        }

        ssize_t status;
        // One byte is the minimum asked for; the write below offers whatever larger view comes
        // back.
        const orvane::ahead_bytes p = orvane::read_ahead(self->upstream, 1, &status);
        if (p.empty()) {
            // End of the input: keep draining the program's output.
            close_child_input(state);
            if (status < 0)
                return status;
            continue;
        }

        ssize_t written = orvane::write_no_sigpipe(state->child_stdin, p.data(), p.size());
        if (written > 0) {
            // Only what the pipe accepted is consumed. If 65536 bytes are offered and 4096 are
            // taken, the other 61440 come back in the next view.
            __archive_read_filter_consume(self->upstream, written);
        } else if (written < 0 && errno == EAGAIN) {
            // The output had nothing to read and the input pipe is full, so both descriptors are
            // passed on before the loop tries again.
            __archive_check_child(state->child_stdin, state->child_stdout);
        } else if (written == 0 || errno == EPIPE) {
            // The program wants no more input, which is not an error in itself: it may still have
            // output to drain, and its exit status is judged later.
            close_child_input(state);
        } else {
            close_child_input(state);
            return -1;
        }
    }
}

static ssize_t program_filter_read(archive_read_filter* self, const void** buff)
{
    auto* state = static_cast<program_filter*>(self->data);
    std::size_t total = 0;
    // Short reads are gathered until the block is full or the output ends. If 100 bytes arrive
    // before the end, this call returns 100; child_stop has set child_stdout to -1, so the next
    // call skips the loop and returns 0.
    while (state->child_stdout != -1 && total < state->out_buf.size()) {
        ssize_t bytes = child_read(self, state->out_buf.data() + total, state->out_buf.size() - total);
        if (bytes < 0)
            return ARCHIVE_FATAL;
        if (bytes == 0)
            break;
        total += static_cast<std::size_t>(bytes);
    }
    *buff = state->out_buf.data();
    return static_cast<ssize_t>(total);
}

static int program_filter_close(archive_read_filter* self)
{
    const auto state = orvane::take_stage_state<program_filter>(self);
    if (!state)
        return ARCHIVE_OK;
    // Closing early is normal: a child still writing then gets SIGPIPE, which child_stop accepts.
    // If the output was already read to its end, the stored result is returned. The state is freed
    // after this call, when the local owner goes out of scope.
    return child_stop(self, state.get());
}

static constexpr orvane::read_stage_ops program_stage_ops{ARCHIVE_COMPRESSION_PROGRAM, "Program", program_filter_read,
                                                          program_filter_close, "Can't allocate input data"};

int __archive_read_program(archive_read_filter* self, const char* cmd)
{
    auto state = orvane::make_nothrow<program_filter>();
    if (state) {
        try {
            state->description = std::string("Program: ") + cmd;
            state->out_buf.resize(program_out_buf_size);
        } catch (const std::bad_alloc&) {
            state.reset();
        }
    }
    if (!state)
        return orvane::fatal(self->archive, ENOMEM, "%s", program_stage_ops.alloc_error);
    // Zero is a valid descriptor number, so zeroed fields would not read as closed.
    state->child_stdin = state->child_stdout = -1;
    state->child = __archive_create_child(cmd, &state->child_stdin, &state->child_stdout);
    if (state->child == -1) {
        // The system's reason (a missing program, say) is the useful part.
        int err = errno != 0 ? errno : EINVAL;
        return orvane::fatal(self->archive, err, "Can't initialise filter");
    }
    // Taken before the move, which empties the local pointer. The object itself stays at its
    // address, so the characters remain valid as long as the stage state lives.
    const char* description = state->description.c_str();
    const int r = orvane::start_read_stage(self, program_stage_ops, std::move(state));
    self->name = description;  // the command, not the table's general name
    return r;
}

static int program_bidder_init(archive_read_filter* self)
{
    auto* bidder_state = static_cast<program_bidder*>(self->bidder->data);
    return __archive_read_program(self, bidder_state->cmd.c_str());
}

static constexpr orvane::read_filter_ops program_filter_ops{program_bidder_bid, program_bidder_init, nullptr,
                                                            orvane::free_bidder_settings<program_bidder>};

int archive_read_support_compression_program(archive* a, const char* cmd)
{
    return archive_read_support_compression_program_signature(a, cmd, nullptr, 0);
}

int archive_read_support_compression_program_signature(archive* a, const char* cmd, const void* signature,
                                                       std::size_t signature_len)
{
    auto state = orvane::make_nothrow<program_bidder>();
    if (!state)
        return ARCHIVE_FATAL;
    try {
        state->cmd = cmd != nullptr ? cmd : "";
        // A null pointer or a zero length leaves the signature empty, which selects the bid that
        // wins once without looking at the data.
        if (signature != nullptr && signature_len > 0) {
            auto p = static_cast<const unsigned char*>(signature);
            state->signature.assign(p, p + signature_len);
        }
    } catch (const std::bad_alloc&) {
        return ARCHIVE_FATAL;
    }
    const int r = orvane::install_read_filter(a, program_filter_ops, state.get());
    state.release();  // the bidder owns it until its free
    return r;
}
