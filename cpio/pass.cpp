// ravik -p: copies the files named on standard input into a directory.
#include "archive_owning.h"
#include "ravik.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <filesystem>
#include <memory>
#include <system_error>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "err.h"
#include "line_reader.h"
#include "not_failures.h"
#include "progress.h"
#include "read_ahead.h"

// Copies files into a target directory through a disk writer, and puts back the times of files
// that were read. mode_pass resolves the target, fills the shared state with the writer, the link
// resolver and the disk reader before any name is read from standard input, and frees them once
// the archive is closed. restore_time works on one file and returns the descriptor its caller
// still has to close.
int restore_time(cpio_state* state, archive_entry* entry, const char* path, int fd)
{
    if (!state->restore_atime)
        return fd;
    // The descriptor is closed here, so the -1 returned below tells the caller that nothing is
    // left to close.
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
    // utimes follows links, so it would change the times of the target instead of the link.
    if (archive_entry_filetype(entry) == AE_IFLNK)
        return fd;
    struct timeval times[2];
    times[0].tv_sec = archive_entry_atime(entry);
    times[0].tv_usec = archive_entry_atime_nsec(entry) / 1000;
    times[1].tv_sec = archive_entry_mtime(entry);
    times[1].tv_usec = archive_entry_mtime_nsec(entry) / 1000;
    if (utimes(path, times) != 0)
        tolv_warnc(errno, "Can't update time for %s", path);
    return fd;
}

// The disk writer checks every element of a name for symbolic links. The
// target directory is the user's own choice, so a link among its elements
// (a /var/run-style path) is resolved here and only what lies below the
// target is checked.
std::string ravik_resolve_target(const std::string& directory)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    bool has_link = false;
    fs::path prefix;
    for (const auto& element : fs::path(directory)) {
        // Tests each leading part in turn: /var/run/x gives /, /var, /var/run and /var/run/x.
        prefix /= element;
        if (fs::is_symlink(fs::symlink_status(prefix, ec)))
            has_link = true;
    }
    // Without a link the name stays exactly as given, relative or not.
    if (!has_link)
        return directory;
    // The weak form accepts a tail that does not exist yet. If /var/run links to /run, /var/run/x
    // becomes /run/x.
    const fs::path resolved = fs::weakly_canonical(directory, ec);
    if (ec)
        return directory;
    return resolved.string();
}

void mode_pass(cpio_state* state, const char* directory)
{
    try {
        state->dest_dir = ravik_resolve_target(directory);
        if (state->dest_dir.empty() || state->dest_dir.back() != '/')
            state->dest_dir += '/';
    } catch (const std::bad_alloc&) {
        tolv_errc(1, ENOMEM, "Can't allocate path buffer");
    }

    state->output = archive_write_disk_new();
    if (state->output == nullptr)
        tolv_errc(1, 0, "Failed to allocate archive object");
    if (archive_write_disk_set_options(state->output, state->disk_flags) != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", archive_error_string(state->output));
    archive_write_disk_set_standard_lookup(state->output);
    state->link_resolver = archive_entry_linkresolver_new();
    if (state->link_resolver == nullptr)
        tolv_errc(1, ENOMEM, "No memory");

    ravik_open_disk_reader(state);
    tolv_progress_begin(state->output, TOLV_PROGRESS_PASS, -1);
    ravik_names_from_stdin(state);
    // Closing applies the deferred directory modes and times, so it comes after the last name and
    // before the writer is freed.
    ravik_end_archive(state, state->output, archive_write_close);
    archive_entry_linkresolver_free(state->link_resolver);
    state->link_resolver = nullptr;
    archive_write_finish(state->output);
    state->output = nullptr;
    archive_read_finish(state->disk_reader);
    state->disk_reader = nullptr;
}
