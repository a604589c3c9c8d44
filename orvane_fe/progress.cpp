// The --progress status line. On a terminal it is redrawn in place at most
// five times a second; elsewhere it is a plain line every five seconds.
// Standard error (and standard output when it shares the destination) is
// routed through a stream that erases the line before any other output, so
// messages never mix with it; a message still half written holds it back.
#include "progress.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

#include "err.h"
#include "retry.h"

bool tolv_progress_requested = false;
bool tolv_progress_active = false;

namespace {

constexpr double terminal_interval = 0.2;
constexpr double plain_interval = 5.0;

struct progress_run {
    archive* handle = nullptr;
    tolv_progress_kind kind = TOLV_PROGRESS_READ;
    std::int64_t total = -1;
    double start = 0;
    double next = 0;            // no drawing before this time
    bool terminal = false;      // standard error is a terminal
    bool shown = false;         // the line is on the terminal now
    bool at_line_start = true;  // the last output to standard error's destination ended a line
    bool set_up = false;
    bool usable = false;        // standard error is open
    bool stdout_shared = false; // standard output goes where standard error goes
    int stdout_fd = 1;          // the descriptors the routed streams write to
    int stderr_fd = 2;
};

progress_run progress;

double progress_now()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

bool progress_write_all(int fd, const char* p, std::size_t n)
{
    return orvane::write_all_fd(fd, p, n);
}

void progress_erase()
{
    if (!progress.shown)
        return;
    progress.shown = false;
    static const char erase[] = "\r\033[K";
    const int saved = errno;
    progress_write_all(2, erase, sizeof erase - 1);
    errno = saved;
}

ssize_t progress_stream_write(void* cookie, const char* buffer, std::size_t size)
{
    progress_erase();
    if (!progress_write_all(*static_cast<int*>(cookie), buffer, size))
        return -1;
    if (size > 0)
        progress.at_line_start = buffer[size - 1] == '\n';
    return static_cast<ssize_t>(size);
}

FILE* progress_route(int* fd, int buffering)
{
    cookie_io_functions_t io{};
    io.write = progress_stream_write;
    FILE* f = fopencookie(fd, "w", io);
    if (f != nullptr)
        std::setvbuf(f, nullptr, buffering, BUFSIZ);
    return f;
}

void progress_at_exit()
{
    std::fflush(stdout);
    progress_erase();
}

void progress_set_up()
{
    progress.set_up = true;
    struct stat err_st {}, out_st {};
    if (fstat(2, &err_st) != 0)
        return;
    progress.usable = true;
    progress.terminal = isatty(2) != 0;
    std::fflush(stderr);
    if (FILE* f = progress_route(&progress.stderr_fd, _IONBF))
        stderr = f;
    if (fstat(1, &out_st) == 0 && out_st.st_dev == err_st.st_dev && out_st.st_ino == err_st.st_ino) {
        std::fflush(stdout);
        if (FILE* f = progress_route(&progress.stdout_fd, isatty(1) ? _IOLBF : _IOFBF)) {
            stdout = f;
            progress.stdout_shared = true;
        }
    }
    std::atexit(progress_at_exit);
}

} // namespace

std::string tolv_progress_bytes(std::int64_t n)
{
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    char text[32];
    if (n < 1024) {
        std::snprintf(text, sizeof text, "%" PRId64 " B", std::max<std::int64_t>(n, 0));
        return text;
    }
    double v = static_cast<double>(n) / 1024;
    std::size_t unit = 0;
    while (v >= 1024 && unit + 1 < std::size(units)) {
        v /= 1024;
        ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f %s", v, units[unit]);
    return text;
}

std::string tolv_progress_duration(double seconds)
{
    const auto s = static_cast<long long>(std::min(seconds, 359999.0 * 100));
    char text[32];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

std::string tolv_progress_line(tolv_progress_kind kind, int entries, std::int64_t processed,
                               std::int64_t archived, std::int64_t total, double elapsed)
{
    // A rate over the first instants would be noise.
    elapsed = std::max(elapsed, terminal_interval);
    entries = std::max(entries, 0);
    std::string line = tolv_progname != nullptr ? tolv_progname : "";
    line += ": ";
    line += std::to_string(entries);
    line += entries == 1 ? " entry, " : " entries, ";
    line += tolv_progress_bytes(processed) + " processed";
    if (kind == TOLV_PROGRESS_READ)
        line += ", " + tolv_progress_bytes(archived) + " read";
    else if (kind == TOLV_PROGRESS_WRITE)
        line += ", " + tolv_progress_bytes(archived) + " written";
    line += ", " + tolv_progress_bytes(static_cast<std::int64_t>(static_cast<double>(processed) / elapsed)) + "/s";
    if (kind == TOLV_PROGRESS_READ && total > 0) {
        // The file may grow while it is read; the share never passes 100.
        const std::int64_t done = std::clamp<std::int64_t>(archived, 0, total);
        const int percent = static_cast<int>(static_cast<double>(done) * 100 / static_cast<double>(total));
        line += ", " + std::to_string(percent) + "% done";
        if (done > 0) {
            const double left = static_cast<double>(total - done) * elapsed / static_cast<double>(done);
            line += ", " + tolv_progress_duration(left) + " left";
        }
    }
    return line;
}

namespace {

std::string progress_text(double now)
{
    archive* a = progress.handle;
    return tolv_progress_line(progress.kind, archive_file_count(a), archive_position_uncompressed(a),
                              archive_position_compressed(a), progress.total, now - progress.start);
}

// False when the line must wait for a message to end its line.
bool progress_draw(double now)
{
    if (progress.stdout_shared)
        std::fflush(stdout);
    if (!progress.shown && !progress.at_line_start)
        return false;
    std::string line = progress_text(now);
    const int saved = errno;
    if (progress.terminal) {
        // A line wider than the screen would wrap, and the carriage return
        // would then redraw only its last row.
        winsize ws{};
        std::size_t width = 80;
        if (ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1)
            width = ws.ws_col;
        if (line.size() > width - 1)
            line.resize(width - 1);
        line = "\r" + line + "\033[K";
        progress.shown = progress_write_all(2, line.data(), line.size());
    } else {
        line += '\n';
        progress_write_all(2, line.data(), line.size());
    }
    errno = saved;
    return true;
}

} // namespace

void tolv_progress_begin(archive* handle, tolv_progress_kind kind, std::int64_t total)
{
    if (!tolv_progress_requested || handle == nullptr)
        return;
    if (!progress.set_up)
        progress_set_up();
    if (!progress.usable)
        return;
    progress.handle = handle;
    progress.kind = kind;
    progress.total = total;
    progress.start = progress_now();
    progress.next = progress.start;
    tolv_progress_active = true;
}

void tolv_progress_update()
{
    const double now = progress_now();
    if (now < progress.next)
        return;
    try {
        // A line held back by a half-written message is tried again at the
        // next call, not after a whole interval.
        if (progress_draw(now))
            progress.next = now + (progress.terminal ? terminal_interval : plain_interval);
    } catch (const std::bad_alloc&) {
        // A status line is not worth ending the run for.
        progress.next = now + plain_interval;
    }
}

void tolv_progress_end()
{
    if (!tolv_progress_active)
        return;
    tolv_progress_active = false;
    progress.handle = nullptr;
    tolv_progress_clear();
}

void tolv_progress_clear()
{
    if (progress.stdout_shared)
        std::fflush(stdout);
    progress_erase();
}

std::int64_t tolv_progress_total(const char* name)
{
    struct stat st {};
    const bool standard_input = name == nullptr || *name == '\0' || std::strcmp(name, "-") == 0;
    if ((standard_input ? fstat(0, &st) : stat(name, &st)) != 0 || !S_ISREG(st.st_mode))
        return -1;
    if (standard_input) {
        // Only what follows the current offset is read.
        const off_t at = lseek(0, 0, SEEK_CUR);
        if (at > 0 && at <= st.st_size)
            return st.st_size - at;
    }
    return st.st_size;
}
