// Standard output targets of the write handle: a descriptor, a named file
// (or standard output), and a caller's memory buffer.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "archive_error.h"
#include "archive_private.h"
#include "retry.h"

namespace {

// Blocks bound for a regular file or a pipe are gathered into larger writes;
// a tape or other device keeps one write per block, since its records must
// keep the block size.
constexpr std::size_t gather_limit = 128 * 1024;

struct gathered_output {
    int fd = -1;
    bool gather = false;
    std::vector<unsigned char> pending;
};

struct fd_target {
    gathered_output out;
};

struct file_target {
    gathered_output out;
    std::string filename;
};

struct memory_target {
    unsigned char* buff;
    std::size_t size;
    std::size_t* used;
    std::size_t local_used;  // stands in when the caller passes no counter
};

} // namespace

static void gathered_output_setup(gathered_output* out, const struct stat& st)
{
    out->gather = S_ISREG(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
    if (out->gather) {
        try {
            out->pending.reserve(gather_limit);
        } catch (const std::bad_alloc&) {
            out->gather = false;  // one write per block still works
        }
    }
}

static bool gathered_output_flush(gathered_output* out)
{
    const bool ok = orvane::write_all_fd(out->fd, out->pending.data(), out->pending.size());
    out->pending.clear();
    return ok;
}

// Both descriptor-backed targets write the same way. A gathered block
// counts as written; a failure to write it is reported by the next call
// or by the close.
static ssize_t write_open_fd_write(archive* a, gathered_output* out, const void* buff, std::size_t length)
{
    if (out->gather) {
        const auto* p = static_cast<const unsigned char*>(buff);
        if (out->pending.size() + length > gather_limit && !out->pending.empty() &&
            !gathered_output_flush(out)) {
            archive_set_error(a, errno, "Write error");
            return -1;
        }
        if (length >= gather_limit) {
            if (!orvane::write_all_fd(out->fd, p, length)) {
                archive_set_error(a, errno, "Write error");
                return -1;
            }
        } else {
            out->pending.insert(out->pending.end(), p, p + length);
        }
        return static_cast<ssize_t>(length);
    }
    const ssize_t n = orvane::retry_eintr([&] { return write(out->fd, buff, length); });
    if (n <= 0) {
        archive_set_error(a, errno, "Write error");
        return -1;
    }
    return n;
}

// Writes out what is gathered; false (with the error set) when that fails.
static bool gathered_output_finish(archive* a, gathered_output* out)
{
    if (out->pending.empty() || gathered_output_flush(out))
        return true;
    archive_set_error(a, errno, "Write error");
    return false;
}

// ------------------------------------------------------------------ descriptor

static int fd_target_open(archive* a, void* client_data)
{
    auto* mine = static_cast<fd_target*>(client_data);
    struct stat st;
    if (fstat(mine->out.fd, &st) != 0)
        return orvane::fatal(a, errno, "Couldn't stat fd %d", mine->out.fd);
    gathered_output_setup(&mine->out, st);
    if (S_ISREG(st.st_mode))
        archive_write_set_skip_file(a, st.st_dev, st.st_ino);
    if (archive_write_get_bytes_in_last_block(a) < 0) {
        // Devices, pipes and standard output get whole blocks; a regular
        // file may end short.
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode) || mine->out.fd == 1)
            archive_write_set_bytes_in_last_block(a, 0);
        else
            archive_write_set_bytes_in_last_block(a, 1);
    }
    return ARCHIVE_OK;
}

static ssize_t fd_target_write(archive* a, void* client_data, const void* buff, std::size_t length)
{
    return write_open_fd_write(a, &static_cast<fd_target*>(client_data)->out, buff, length);
}

static int fd_target_close(archive* a, void* client_data)
{
    std::unique_ptr<fd_target> mine(static_cast<fd_target*>(client_data));
    // The descriptor stays the caller's.
    return gathered_output_finish(a, &mine->out) ? ARCHIVE_OK : ARCHIVE_FATAL;
}

int archive_write_open_fd(archive* a, int fd)
{
    auto mine = orvane::make_nothrow<fd_target>();
    if (!mine)
        return orvane::fatal(a, ENOMEM, "No memory");
    mine->out.fd = fd;
    // The close callback adopts the record, also when opening fails.
    return archive_write_open(a, mine.release(), fd_target_open, fd_target_write, fd_target_close);
}

// ------------------------------------------------------------------ named file

static int file_target_open(archive* a, void* client_data)
{
    auto* mine = static_cast<file_target*>(client_data);
    mine->out.fd = open(mine->filename.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (mine->out.fd < 0)
        return orvane::fatal(a, errno, "Failed to open '%s'", mine->filename.c_str());
    struct stat st;
    if (fstat(mine->out.fd, &st) != 0)
        return orvane::fatal(a, errno, "Couldn't stat '%s'", mine->filename.c_str());
    gathered_output_setup(&mine->out, st);
    if (archive_write_get_bytes_in_last_block(a) < 0) {
        if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode) || S_ISFIFO(st.st_mode))
            archive_write_set_bytes_in_last_block(a, 0);
        else
            archive_write_set_bytes_in_last_block(a, 1);
    }
    if (S_ISREG(st.st_mode))
        archive_write_set_skip_file(a, st.st_dev, st.st_ino);
    return ARCHIVE_OK;
}

static ssize_t file_target_write(archive* a, void* client_data, const void* buff, std::size_t length)
{
    return write_open_fd_write(a, &static_cast<file_target*>(client_data)->out, buff, length);
}

static int file_target_close(archive* a, void* client_data)
{
    std::unique_ptr<file_target> mine(static_cast<file_target*>(client_data));
    if (mine->out.fd < 0)
        return ARCHIVE_OK;
    if (!gathered_output_finish(a, &mine->out)) {
        close(mine->out.fd);
        return ARCHIVE_FATAL;
    }
    if (close(mine->out.fd) != 0) {
        // Delayed write errors (full disk on NFS, say) surface here.
        return orvane::fatal(a, errno, "Write error");
    }
    return ARCHIVE_OK;
}

int archive_write_open_filename(archive* a, const char* filename)
{
    if (filename == nullptr || filename[0] == '\0')
        return archive_write_open_fd(a, 1);
    auto mine = orvane::make_nothrow<file_target>();
    if (!mine)
        return orvane::fatal(a, ENOMEM, "No memory");
    try {
        mine->filename = filename;
    } catch (const std::bad_alloc&) {
        return orvane::fatal(a, ENOMEM, "No memory");
    }
    return archive_write_open(a, mine.release(), file_target_open, file_target_write, file_target_close);
}

int archive_write_open_file(archive* a, const char* filename)
{
    return archive_write_open_filename(a, filename);
}

// ------------------------------------------------------------------ memory

static int memory_target_open(archive* a, void* client_data)
{
    auto* mine = static_cast<memory_target*>(client_data);
    *mine->used = 0;
    // A memory image is not a device: no padding beyond what is written
    // unless the caller asked for it.
    if (archive_write_get_bytes_in_last_block(a) < 0)
        archive_write_set_bytes_in_last_block(a, 1);
    return ARCHIVE_OK;
}

static ssize_t memory_target_write(archive* a, void* client_data, const void* buff, std::size_t length)
{
    auto* mine = static_cast<memory_target*>(client_data);
    if (length > mine->size - *mine->used) {
        archive_set_error(a, ENOMEM, "Buffer exhausted");
        return -1;
    }
    std::memcpy(mine->buff + *mine->used, buff, length);
    *mine->used += length;
    return static_cast<ssize_t>(length);
}

static int memory_target_close(archive*, void* client_data)
{
    std::unique_ptr<memory_target> mine(static_cast<memory_target*>(client_data));
    return ARCHIVE_OK;
}

int archive_write_open_memory(archive* a, void* buff, std::size_t buff_size, std::size_t* used)
{
    auto mine = orvane::make_nothrow<memory_target>();
    if (!mine)
        return orvane::fatal(a, ENOMEM, "No memory");
    mine->buff = static_cast<unsigned char*>(buff);
    mine->size = buff_size;
    mine->used = used ? used : &mine->local_used;
    return archive_write_open(a, mine.release(), memory_target_open, memory_target_write, memory_target_close);
}
