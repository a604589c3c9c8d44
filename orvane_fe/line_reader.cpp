// Reads name lists one line at a time, newline- or NUL-separated.
#include "line_reader.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "err.h"

// Hands out lines as pointers into one growing buffer, with no copy per line. tolv_line_reader
// opens the input, and tolv_line_reader_next scans for a separator, moves an unfinished line to
// the front and refills behind it. Once the reader is set up, line_start <= scan <= buffer_end <
// buffer_length holds between calls, which leaves a byte for a terminator.
struct tolv_line_reader {
    FILE* file = nullptr;          // null once end of file was reached
    std::vector<char> buffer;
    std::size_t buffer_end = 0;    // end of the bytes read so far
    std::size_t line_start = 0;    // start of the line being assembled
    std::size_t scan = 0;          // next byte to examine
    std::string pathname;
    std::size_t buffer_length = 0; // the size of `buffer`
    // Nonzero ends lines at NUL alone; zero ends them at '\n' or '\r'.
    int null_separated = 0;
};

struct tolv_line_reader* tolv_line_reader(const char* pathname, int null_separated)
{
    std::unique_ptr<struct tolv_line_reader> lr;
    try {
        lr = std::make_unique<struct tolv_line_reader>();
        lr->pathname = pathname;
    } catch (const std::bad_alloc&) {
        tolv_errc(1, ENOMEM, "Can't open %s", pathname);
    }
    lr->null_separated = null_separated;
    if (std::strcmp(pathname, "-") == 0)
        lr->file = stdin;
    else
        lr->file = std::fopen(pathname, "r");
    if (lr->file == nullptr)
        tolv_errc(1, errno, "Couldn't open %s", pathname);
    lr->buffer_length = 8192;
    try {
        lr->buffer.resize(lr->buffer_length);
    } catch (const std::bad_alloc&) {
        tolv_errc(1, ENOMEM, "Can't read %s", pathname);
    }
    return lr.release();  // the caller owns it until tolv_line_reader_free
}

// Alternates between scanning and refilling until a line is complete. `scan` survives a refill, so
// the start of a long line isn't examined twice.
const char* tolv_line_reader_next(struct tolv_line_reader* lr)
{
    for (;;) {
        char* const b = lr->buffer.data();
        while (lr->scan < lr->buffer_end) {
            char& c = b[lr->scan++];
            if (lr->null_separated) {
                // The NUL in the data serves as the terminator. Two in a row give an empty line
                // here, unlike in newline mode.
                if (c == '\0') {
                    const char* line = b + lr->line_start;
                    lr->line_start = lr->scan;
                    return line;
                }
            } else if (c == '\n' || c == '\r') {
                c = '\0';
                const char* line = b + lr->line_start;
                // `scan` is already past the separator. In "a\r\nb" the '\r' ends "a", and the
                // '\n' right after it ends an empty line that is skipped.
                const bool empty = lr->scan - 1 == lr->line_start;
                lr->line_start = lr->scan;
                if (!empty)
                    return line;
            }
        }

        if (lr->file == nullptr) {
            if (lr->line_start < lr->buffer_end) {
                // The free byte kept by every read holds this terminator.
                b[lr->buffer_end] = '\0';
                const char* line = b + lr->line_start;
                // With both positions at the end, the next call returns null.
                lr->line_start = lr->scan = lr->buffer_end;
                return line;
            }
            return nullptr;
        }

        // With line_start 8000 and buffer_end 8191 of 8192, 191 bytes move to the front and 8000
        // more can be read, without growing the buffer.
        if (lr->line_start > 0) {
            const std::size_t kept = lr->buffer_end - lr->line_start;
            std::memmove(b, b + lr->line_start, kept);
            lr->buffer_end = kept;
            lr->scan -= lr->line_start;
            lr->line_start = 0;
        } else if (lr->buffer_end + 1 >= lr->buffer_length) {
            // One line fills the whole buffer.
            const std::size_t doubled = lr->buffer_length * 2;
            if (doubled <= lr->buffer_length)
                tolv_errc(1, ENOMEM, "Line too long in %s", lr->pathname.c_str());
            try {
                lr->buffer.resize(doubled);
            } catch (const std::bad_alloc&) {
                tolv_errc(1, ENOMEM, "Line too long in %s", lr->pathname.c_str());
            }
            lr->buffer_length = doubled;
        }

        // At least 1, after a move or a doubling if one was needed. With 0, a read of nothing
        // would not count as short, and the loop would never end.
        const std::size_t room = lr->buffer_length - lr->buffer_end - 1;
        errno = 0;
        const std::size_t got = std::fread(lr->buffer.data() + lr->buffer_end, 1, room, lr->file);
        lr->buffer_end += got;
        if (got < room) {
            if (std::ferror(lr->file)) {
                // A signal that interrupted the read is no read error.
                if (errno == EINTR) {
                    // The error flag is sticky: left set, it would make a later end of file look
                    // like a read error. Bytes that came before the signal are already counted in
                    // buffer_end.
                    std::clearerr(lr->file);
                    continue;
                }
                tolv_errc(1, errno, "Can't read %s", lr->pathname.c_str());
            }
            if (lr->file != stdin)
                std::fclose(lr->file);
            // The loop goes round again to hand out what this last read brought.
            lr->file = nullptr;
        }
    }
}

int tolv_line_reader_ready(const struct tolv_line_reader* lr)
{
    if (lr->file == nullptr)
        return 1;
    const char* const b = lr->buffer.data();
    // A local copy, since this look ahead must leave the reader's own positions alone.
    std::size_t start = lr->line_start;
    for (std::size_t i = lr->scan; i < lr->buffer_end; ++i) {
        if (lr->null_separated) {
            if (b[i] == '\0')
                return 1;
        } else if (b[i] == '\n' || b[i] == '\r') {
            // Empty lines are skipped.
            if (i != start)
                return 1;
            start = i + 1;
        }
    }
    return 0;
}

void tolv_line_reader_free(struct tolv_line_reader* lr)
{
    // Null is accepted. Standard input stays open, as the reader didn't open it.
    std::unique_ptr<struct tolv_line_reader> owned(lr);
    if (owned && owned->file != nullptr && owned->file != stdin)
        std::fclose(owned->file);
}
