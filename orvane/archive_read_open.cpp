// Read sources (descriptor, file name or standard input, memory) and the
// helpers that copy an entry's data to a descriptor or a buffer.
#include "archive_error.h"
#include "archive_private.h"
#include "retry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Reads grow only once this many came in a row without a skip: a listing
// skips often, and a small read then copies less that is passed over.
constexpr int read_fd_source_steady_reads = 3;

// One state for the descriptor and the named source; the named source also
// keeps its name and mode, and owns the descriptor when it opened it.
struct read_fd_source {
    int fd = -1;
    std::size_t block_size = 0;
    std::size_t read_size = 0;  // size of the next read
    std::size_t max_read = 0;   // the block size, or more for files and pipes
    bool can_skip = false;
    std::int64_t offset = 0;    // where the next read starts, while skipping is on
    std::int64_t size = 0;      // the file's size when it was opened
    bool sought = false;        // a skip moved past data never read
    int reads_since_skip = 0;
    bool named = false;       // opened through the file-name source
    bool owns_fd = false;     // opened by name, so closed by us
    mode_t st_mode = 0;
    std::string filename;     // empty for standard input
    std::vector<char> buffer;
};

struct read_memory_source {
    const unsigned char* start = nullptr;
    const unsigned char* p = nullptr;
    const unsigned char* end = nullptr;
    std::size_t read_size = 0;
};

} // namespace

static void read_fd_source_error(archive* a, const read_fd_source* s, int err, const char* what)
{
    if (!s->named)
        archive_set_error(a, err, "Error %s fd %d", what, s->fd);
    else if (s->filename.empty())
        archive_set_error(a, err, "Error %s stdin", what);
    else
        archive_set_error(a, err, "Error %s '%s'", what, s->filename.c_str());
}

// Extraction must not overwrite the archive it reads. The fields are set
// here directly so that a plain reader does not pull in the extraction
// bridge and the disk writer behind it.
static void read_source_set_skip_file(archive* _a, const struct stat& st)
{
    auto* a = static_cast<archive_read*>(_a);
    a->skip_file_dev = st.st_dev;
    a->skip_file_ino = st.st_ino;
}

static ssize_t read_fd_source_read(archive* a, void* client_data, const void** buff)
{
    auto* s = static_cast<read_fd_source*>(client_data);
    *buff = s->buffer.data();
    // A file that can skip is read where the skips left it, so that a skip
    // needs no system call at all.
    const ssize_t n = orvane::retry_eintr([s] {
        return s->can_skip ? ::pread(s->fd, s->buffer.data(), s->read_size, static_cast<off_t>(s->offset))
                           : ::read(s->fd, s->buffer.data(), s->read_size);
    });
    // Reading on without skipping: the next read may be larger.
    if (++s->reads_since_skip >= read_fd_source_steady_reads)
        s->read_size = std::min(s->max_read, s->read_size * 2);
    if (n < 0) {
        read_fd_source_error(a, s, errno, "reading");
        return n;
    }
    s->offset += n;
    if (n == 0 && s->sought) {
        // A skip trusted the size seen at open; if the file has shrunk
        // since, the seek went past its end and data was lost unseen.
        struct stat st;
        if (::fstat(s->fd, &st) == 0 && st.st_size < s->offset) {
            read_fd_source_error(a, s, EIO, "reading");
            return -1;
        }
    }
    return n;
}

// A regular file is read by position, from the remembered offset and size,
// so a skip is only arithmetic and may end anywhere; a source that cannot
// seek is read instead, without complaint. After a skip longer than a
// header, reads start again small: what follows is most often one header
// whose data is skipped in its turn, and a large read there would copy data
// passed over. A shorter skip (the tail of a tiny member at the end of the
// buffer) keeps the reads as large as they were.
constexpr std::size_t read_fd_source_read_after_skip = 512;

static std::int64_t read_fd_source_skip(archive* a, void* client_data, std::int64_t request)
{
    auto* s = static_cast<read_fd_source*>(client_data);
    if (!s->can_skip || request <= 0)
        return 0;
    // A seek past the end would succeed and hide a truncated archive, so
    // only bytes that exist are passed over.
    request = std::min<std::int64_t>(request, std::max<std::int64_t>(0, s->size - s->offset));
    if (request == 0)
        return 0;
    (void)a;
    s->offset += request;
    s->sought = true;
    if (static_cast<std::uint64_t>(request) > read_fd_source_read_after_skip) {
        s->read_size = std::min(s->block_size, read_fd_source_read_after_skip);
        s->reads_since_skip = 0;
    }
    return request;
}

// Only regular files and block devices get this callback.
static std::int64_t read_fd_source_seek(archive* a, void* client_data, std::int64_t offset, int whence)
{
    auto* s = static_cast<read_fd_source*>(client_data);
    // A file that skips keeps its own idea of where the next read starts.
    if (s->can_skip && whence == SEEK_CUR) {
        offset += s->offset;
        whence = SEEK_SET;
    }
    const off_t r = ::lseek(s->fd, static_cast<off_t>(offset), whence);
    if (r < 0) {
        read_fd_source_error(a, s, errno, "seeking in");
        return ARCHIVE_FATAL;
    }
    s->offset = r;
    s->read_size = s->block_size;
    s->reads_since_skip = 0;
    return r;
}

static int read_fd_source_close(archive* a, void* client_data)
{
    std::unique_ptr<read_fd_source> s(static_cast<read_fd_source*>(client_data));
    auto* r = static_cast<archive_read*>(a);
    r->source_fd = -1;
    r->source_next = nullptr;
    // Reading by position left the descriptor where it was; a descriptor
    // that stays open is left where plain reads would have left it.
    if (s->can_skip && !s->owns_fd && s->fd >= 0)
        ::lseek(s->fd, static_cast<off_t>(s->offset), SEEK_SET);
    if (s->named && s->fd >= 0) {
        // A writer on the other end of a pipe must not die of SIGPIPE
        // because we stopped at the end of the archive.
        if (!S_ISREG(s->st_mode) && !S_ISCHR(s->st_mode) && !S_ISBLK(s->st_mode)) {
            while (orvane::retry_eintr([&] { return ::read(s->fd, s->buffer.data(), s->max_read); }) > 0) {
            }
        }
        if (s->owns_fd)
            ::close(s->fd);
    }
    return ARCHIVE_OK;
}

// Files and pipes read on without seeking are read up to this much at a
// time (the reads grow from one block); a tape or other device is read one
// block at a time, since its records are blocks.
constexpr std::size_t read_fd_source_large_read = 128 * 1024;

// Allocates the source state with its read buffer; null when memory is out.
// A regular file starts skipping from its offset and size at open.
static std::unique_ptr<read_fd_source> read_fd_source_new(int fd, std::size_t block_size, const struct stat& st)
{
    try {
        auto s = std::make_unique<read_fd_source>();
        s->fd = fd;
        s->block_size = block_size;
        s->read_size = block_size;
        s->max_read = block_size;
        if (S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))
            s->max_read = std::max(block_size, read_fd_source_large_read);
        s->buffer.resize(s->max_read);
        if (S_ISREG(st.st_mode)) {
            const off_t here = ::lseek(fd, 0, SEEK_CUR);
            if (here >= 0) {
                s->can_skip = true;
                s->offset = here;
                s->size = st.st_size;
            }
        }
        return s;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Opens the handle on a descriptor's source: a regular file is kept out of
// its own archive, and a regular file or block device can seek.
static int read_fd_source_open(archive* a, std::unique_ptr<read_fd_source> s, const struct stat& st)
{
    if (S_ISREG(st.st_mode))
        read_source_set_skip_file(a, st);
    archive_read_set_seek_callback(a, S_ISREG(st.st_mode) || S_ISBLK(st.st_mode) ? read_fd_source_seek : nullptr);
    if (s->can_skip) {
        // Where entries' data lies in the file, for archive_read_data_in_file.
        auto* r = static_cast<archive_read*>(a);
        r->source_fd = s->fd;
        r->source_next = &s->offset;
        r->source_size = s->size;
    }
    // The client stage owns the state from here; its close releases it.
    return archive_read_open2(a, s.release(), nullptr, read_fd_source_read, read_fd_source_skip,
                              read_fd_source_close);
}

int archive_read_open_fd(archive* a, int fd, std::size_t block_size)
{
    archive_clear_error(a);
    struct stat st;
    if (::fstat(fd, &st) != 0)
        return orvane::fatal(a, errno, "Can't stat fd %d", fd);
    if (block_size == 0 || block_size > static_cast<std::size_t>(SSIZE_MAX))
        return orvane::fatal(a, EINVAL, "Invalid block size %zu", block_size);
    auto s = read_fd_source_new(fd, block_size, st);
    if (!s)
        return orvane::fatal(a, ENOMEM, "No memory");
    return read_fd_source_open(a, std::move(s), st);
}

int archive_read_open_filename(archive* a, const char* filename, std::size_t block_size)
{
    archive_clear_error(a);
    const bool use_stdin = filename == nullptr || *filename == '\0';
    if (block_size == 0 || block_size > static_cast<std::size_t>(SSIZE_MAX))
        return orvane::fatal(a, EINVAL, "Invalid block size %zu", block_size);
    int fd = 0;
    if (!use_stdin) {
        fd = ::open(filename, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return orvane::fatal(a, errno, "Failed to open '%s'", filename);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        archive_set_error(a, errno, "Can't stat '%s'", use_stdin ? "" : filename);
        if (!use_stdin)
            ::close(fd);
        return ARCHIVE_FATAL;
    }
    std::unique_ptr<read_fd_source> s = read_fd_source_new(fd, block_size, st);
    if (s) {
        try {
            if (!use_stdin)
                s->filename = filename;
        } catch (const std::bad_alloc&) {
            s.reset();
        }
    }
    if (!s) {
        archive_set_error(a, ENOMEM, "No memory");
        if (!use_stdin)
            ::close(fd);
        return ARCHIVE_FATAL;
    }
    s->named = true;
    s->owns_fd = !use_stdin;
    s->st_mode = st.st_mode;
    return read_fd_source_open(a, std::move(s), st);
}

int archive_read_open_file(archive* a, const char* filename, std::size_t block_size)
{
    return archive_read_open_filename(a, filename, block_size);
}

// ------------------------------------------------------------ memory

static ssize_t read_memory_source_read(archive*, void* client_data, const void** buff)
{
    auto* m = static_cast<read_memory_source*>(client_data);
    *buff = m->p;
    auto n = std::min(static_cast<std::size_t>(m->end - m->p), m->read_size);
    m->p += n;
    return static_cast<ssize_t>(n);
}

static std::int64_t read_memory_source_skip(archive*, void* client_data, std::int64_t request)
{
    auto* m = static_cast<read_memory_source*>(client_data);
    if (request <= 0)
        return 0;
    auto n = std::min<std::uint64_t>(static_cast<std::uint64_t>(m->end - m->p),
                                     static_cast<std::uint64_t>(request));
    m->p += n;
    return static_cast<std::int64_t>(n);
}

static std::int64_t read_memory_source_seek(archive* a, void* client_data, std::int64_t offset, int whence)
{
    auto* m = static_cast<read_memory_source*>(client_data);
    const auto size = static_cast<std::int64_t>(m->end - m->start);
    const std::int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? m->p - m->start : size;
    // Memory has no room past its end, nor before its start.
    if ((whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END) || offset < -base || offset > size - base)
        return orvane::fatal(a, EINVAL, "Seek outside the archive in memory");
    m->p = m->start + (base + offset);
    return base + offset;
}

static int read_memory_source_close(archive*, void* client_data)
{
    std::unique_ptr<read_memory_source> m(static_cast<read_memory_source*>(client_data));
    return ARCHIVE_OK;
}

int archive_read_open_memory(archive* a, void* buff, std::size_t size)
{
    return archive_read_open_memory2(a, buff, size, size);
}

// `read_size` bounds each block handed to the pipeline, so callers can
// exercise readers on short reads.
int archive_read_open_memory2(archive* a, void* buff, std::size_t size, std::size_t read_size)
{
    auto m = orvane::make_nothrow<read_memory_source>();
    if (!m)
        return orvane::fatal(a, ENOMEM, "No memory");
    m->start = static_cast<const unsigned char*>(buff);
    m->p = m->start;
    m->end = m->start + size;
    m->read_size = std::max<std::size_t>(1, std::min<std::size_t>(read_size, SSIZE_MAX));
    archive_read_set_seek_callback(a, read_memory_source_seek);
    return archive_read_open2(a, m.release(), nullptr, read_memory_source_read, read_memory_source_skip,
                              read_memory_source_close);
}

// ------------------------------------------------------------ data copying

// Writes `n` zero bytes; used where a hole cannot be seeked over.
static bool read_write_zeros(int fd, std::int64_t n)
{
    static const char zeros[65536] = {};
    while (n > 0) {
        auto piece = static_cast<std::size_t>(std::min<std::int64_t>(n, sizeof zeros));
        const ssize_t w = orvane::retry_eintr([&] { return ::write(fd, zeros, piece); });
        if (w <= 0)
            return false;
        n -= w;
    }
    return true;
}

// Leaves a hole of `n` bytes in the output: a seek where the descriptor
// can, zeros where it cannot (a pipe, say). At the end of the entry the
// last byte is written so that the file gets its full size.
static int read_data_hole(archive_read* a, int fd, std::int64_t n, bool at_end)
{
    std::int64_t seek = at_end ? n - 1 : n;
    if (seek > 0 && ::lseek(fd, static_cast<off_t>(seek), SEEK_CUR) < 0) {
        if (errno != ESPIPE)
            return orvane::fatal(a, errno, "Seek error");
        if (!read_write_zeros(fd, n))
            return orvane::fatal(a, errno, "Write error");
        return ARCHIVE_OK;
    }
    if (at_end && !read_write_zeros(fd, 1))
        return orvane::fatal(a, errno, "Write error");
    return ARCHIVE_OK;
}

int archive_read_data_into_fd(archive* _a, int fd)
{
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_DATA, "archive_read_data_into_fd");
    auto* a = static_cast<archive_read*>(_a);
    constexpr std::size_t max_write = 1048576;
    std::int64_t output_offset = 0;
    int r;
    for (;;) {
        const void* buff = nullptr;
        std::size_t size = 0;
        std::int64_t offset = output_offset;  // a reader that sets none leaves no hole
        r = archive_read_data_block(a, &buff, &size, &offset);
        if (r != ARCHIVE_OK && r != ARCHIVE_EOF)
            return r;
        if (offset > output_offset) {
            // The offset that comes with the end is the entry's full size.
            int e = read_data_hole(a, fd, offset - output_offset, r == ARCHIVE_EOF);
            if (e != ARCHIVE_OK)
                return e;
            output_offset = offset;
        }
        if (r == ARCHIVE_EOF)
            return ARCHIVE_OK;
        const char* p = static_cast<const char*>(buff);
        while (size > 0) {
            const ssize_t w = orvane::retry_eintr([&] { return ::write(fd, p, std::min(size, max_write)); });
            if (w <= 0)
                return orvane::fatal(a, w < 0 ? errno : EIO, "Write error");
            p += w;
            size -= static_cast<std::size_t>(w);
            output_offset += w;
        }
    }
}

int archive_read_data_into_buffer(archive* a, void* buffer, ssize_t len)
{
    if (len < 0)
        len = 0;
    ssize_t r = archive_read_data(a, buffer, static_cast<std::size_t>(len));
    // A failure must not look like a filled buffer.
    if (r < 0)
        return static_cast<int>(r);
    return ARCHIVE_OK;
}
