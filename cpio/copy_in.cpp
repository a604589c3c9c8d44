// ravik -i and -t: extracts or lists an archive.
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

// The handle of -i and -t lives here, so that a fatal exit from any depth
// leaves nothing unreachable behind.
static archive* ravik_read_handle = nullptr;

static void ravik_open_archive(cpio_state* state)
{
    archive* a = archive_read_new();
    if (a == nullptr)
        tolv_errc(1, 0, "Couldn't allocate archive object");
    ravik_read_handle = a;
    archive_read_support_compression_all(a);
    archive_read_support_format_all(a);
    const std::int64_t archive_size = tolv_progress_total(state->archive_name);  // before reading starts
    // Only multi-block xz streams decode on several threads.
    if (state->threads >= 0) {
        const std::string threads = "xz:threads=" + std::to_string(state->threads);
        archive_read_set_filter_options(a, threads.c_str());
    }
    if (state->options_text != nullptr && archive_read_set_options(a, state->options_text) != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", archive_error_string(a));
    if (archive_read_open_file(a, state->archive_name, static_cast<std::size_t>(state->block_bytes)) != ARCHIVE_OK)
        tolv_errc(1, tolv_system_errno(archive_errno(a)), "%s", archive_error_string(a));
    tolv_progress_begin(a, TOLV_PROGRESS_READ, archive_size);
}

// The next entry of the archive, or null at its end. A read error ends the
// run; a name that did not convert is only a warning.
static archive_entry* ravik_next_entry(archive* a)
{
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a, &entry);
    tolv_progress_tick();
    if (r == ARCHIVE_EOF)
        return nullptr;
    if (tolv_only_name_conversion_warning(a, r))
        tolv_warnc(0, "%s", archive_error_string(a));
    else if (r != ARCHIVE_OK)
        tolv_errc(1, tolv_system_errno(archive_errno(a)), "%s", archive_error_string(a));
    return entry;
}

// Leading '/' would restore the entry wherever it points; the name is made
// relative unless --insecure asked to keep it.
static void ravik_strip_leading_slash(cpio_state* state, archive_entry* entry)
{
    if (state->keep_absolute_paths)
        return;
    bool removed = false;
    auto strip = [&removed](const char* name) -> std::string {
        std::string_view s(name);
        const std::size_t n = s.find_first_not_of('/');
        if (n == 0)
            return std::string(s);
        removed = true;
        return n == std::string_view::npos ? std::string(".") : std::string(s.substr(n));
    };
    if (const char* p = archive_entry_pathname(entry); p != nullptr && p[0] == '/')
        archive_entry_copy_pathname(entry, strip(p).c_str());
    if (const char* h = archive_entry_hardlink(entry); h != nullptr && h[0] == '/')
        archive_entry_copy_hardlink(entry, strip(h).c_str());
    if (removed && !state->leading_slash_warned) {
        tolv_warnc(0, "Removing leading '/' from member names");
        state->leading_slash_warned = true;
    }
}

// cpio keeps a file's data with its last name, as a link to the first.
// When only the first name was selected it was restored empty; the data of
// the unselected last name belongs in it.
static void ravik_fill_link_target(cpio_state* state, archive* a, archive* disk, archive_entry* entry,
                                   const std::unordered_set<std::string>& restored)
{
    if (archive_entry_hardlink(entry) == nullptr || archive_entry_size(entry) <= 0)
        return;
    ravik_strip_leading_slash(state, entry);
    const char* link = archive_entry_hardlink(entry);
    if (link == nullptr || !restored.contains(link))
        return;
    const std::string target = link;
    archive_entry_copy_pathname(entry, target.c_str());
    archive_entry_copy_hardlink(entry, nullptr);
    if (state->uid_override >= 0)
        archive_entry_set_uid(entry, static_cast<uid_t>(state->uid_override));
    if (state->gid_override >= 0)
        archive_entry_set_gid(entry, static_cast<gid_t>(state->gid_override));
    // The file is the one this run just made: replacing it is no overwrite.
    archive_write_disk_set_options(
        disk, state->disk_flags & ~(ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER));
    int r = archive_write_header(disk, entry);
    archive_write_disk_set_options(disk, state->disk_flags);
    if (r >= ARCHIVE_WARN)
        r = std::min(r, extract_data(a, disk));
    const int r2 = archive_write_finish_entry(disk);
    if (r != ARCHIVE_OK || r2 != ARCHIVE_OK) {
        ravik_print_failure(entry, disk);
        state->exit_status = 1;
        if (r == ARCHIVE_FATAL || r2 == ARCHIVE_FATAL)
            std::exit(1);
    }
}

void mode_in(cpio_state* state)
{
    archive* disk = archive_write_disk_new();
    if (disk == nullptr)
        tolv_errc(1, 0, "Couldn't allocate restore object");
    state->output = disk;
    if (archive_write_disk_set_options(disk, state->disk_flags) != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", archive_error_string(disk));

    ravik_open_archive(state);
    archive* a = ravik_read_handle;

    // Extracting must never overwrite the archive being read.
    struct stat st;
    const int src = state->archive_name != nullptr ? stat(state->archive_name, &st) : fstat(0, &st);
    if (src == 0)
        archive_write_disk_set_skip_file(disk, st.st_dev, st.st_ino);

    std::unordered_set<std::string> restored;  // names restored so far
    for (;;) {
        archive_entry* entry = ravik_next_entry(a);
        if (entry == nullptr)
            break;
        if (tolv_excluded(state->matching, archive_entry_pathname(entry))) {
            ravik_fill_link_target(state, a, disk, entry, restored);
            continue;
        }
        ravik_strip_leading_slash(state, entry);
        if (state->rename_interactively) {
            const char* name = cpio_rename(archive_entry_pathname(entry));
            if (name == nullptr)
                continue;
            archive_entry_copy_pathname(entry, name);
        }
        if (state->verbosity)
            ravik_print_name(archive_entry_pathname(entry));
        if (state->uid_override >= 0)
            archive_entry_set_uid(entry, static_cast<uid_t>(state->uid_override));
        if (state->gid_override >= 0)
            archive_entry_set_gid(entry, static_cast<gid_t>(state->gid_override));

        // cpio keeps a file's data with its last name, as a link to the
        // first; when that first name was not restored (not selected, say),
        // the data would be lost with the link: the entry becomes a file.
        const char* target = archive_entry_hardlink(entry);
        if (target != nullptr && archive_entry_size(entry) > 0 && !restored.contains(target))
            archive_entry_copy_hardlink(entry, nullptr);
        int r = archive_write_header(disk, entry);
        if (r >= ARCHIVE_WARN && archive_entry_pathname(entry) != nullptr)
            restored.insert(archive_entry_pathname(entry));
        if (r != ARCHIVE_OK) {
            ravik_print_failure(entry, disk);
            // The disk writer may be left in any directory: nothing more is safe.
            if (r == ARCHIVE_FATAL)
                std::exit(1);
        }
        if (r < ARCHIVE_WARN) {
            // Without -u, keeping a file that is not older is what was asked.
            if (!tolv_skipped_as_newer(disk, r, state->disk_flags))
                state->exit_status = 1;
            continue;
        }
        // A warning leaves the entry in place; its data still belongs in it.
        // A size that is not known yet (a zip member with a data descriptor)
        // is learned from the data itself.
        if (archive_entry_size(entry) > 0 || !archive_entry_size_is_set(entry)) {
            r = extract_data(a, disk);
            if (r != ARCHIVE_OK)
                state->exit_status = 1;
            if (r == ARCHIVE_FATAL)
                std::exit(1);
        }
        r = archive_write_finish_entry(disk);
        if (r != ARCHIVE_OK) {
            ravik_print_failure(entry, disk);
            if (r < ARCHIVE_WARN)
                state->exit_status = 1;
            if (r == ARCHIVE_FATAL)
                std::exit(1);
        }
    }

    tolv_progress_end();
    if (archive_read_close(a) != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", archive_error_string(a));
    if (archive_write_close(disk) != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", archive_error_string(disk));
    if (!state->quiet)
        ravik_block_line(archive_position_uncompressed(a));
    archive_read_finish(a);
    ravik_read_handle = nullptr;
    archive_write_finish(disk);
    state->output = nullptr;
    free_cache(state->uname_cache);
    free_cache(state->gname_cache);
    tolv_cleanup_exclusions(&state->matching);
    std::exit(state->exit_status);
}

int extract_data(archive* ar, archive* aw)
{
    int status = ARCHIVE_OK;
    for (;;) {
        const void* block;
        std::size_t size;
        std::int64_t offset;
        const int r = archive_read_data_block(ar, &block, &size, &offset);
        if (r == ARCHIVE_EOF)
            return status;
        if (r == ARCHIVE_WARN && size == 0) {
            // The data goes on, but something about it is wrong (a checksum
            // that does not match it).
            tolv_warnc(0, "%s", archive_error_string(ar));
            status = ARCHIVE_WARN;
            continue;
        }
        if (r != ARCHIVE_OK)
            tolv_errc(1, tolv_system_errno(archive_errno(ar)), "%s", archive_error_string(ar));
        tolv_progress_tick();
        const ssize_t w = archive_write_data_block(aw, block, size, offset);
        if (w < 0) {
            tolv_warnc(ravik_disk_errno(aw), "%s", archive_error_string(aw));
            return static_cast<int>(w);
        }
    }
}

void mode_list(cpio_state* state)
{
    ravik_open_archive(state);
    archive* a = ravik_read_handle;
    for (;;) {
        archive_entry* entry = ravik_next_entry(a);
        if (entry == nullptr)
            break;
        if (tolv_excluded(state->matching, archive_entry_pathname(entry)))
            continue;
        if (state->verbosity)
            list_item_verbose(state, entry);
        else
            ravik_print_name(archive_entry_pathname(entry));
    }
    ravik_end_archive(state, a, archive_read_close);
    archive_read_finish(a);
    ravik_read_handle = nullptr;
    free_cache(state->uname_cache);
    free_cache(state->gname_cache);
    tolv_cleanup_exclusions(&state->matching);
    std::exit(0);
}

void list_item_verbose(cpio_state* state, archive_entry* entry)
{
    static time_t now = 0;
    if (now == 0)
        now = std::time(nullptr);

    std::string uname, gname;
    if (state->numeric_ids) {
        uname = tolv_i64toa(archive_entry_uid(entry));
        gname = tolv_i64toa(archive_entry_gid(entry));
    } else {
        const char* u = archive_entry_uname(entry);
        if (u == nullptr || *u == '\0')
            u = lookup_uname(state, archive_entry_uid(entry));
        uname = u != nullptr ? u : tolv_i64toa(archive_entry_uid(entry));
        const char* g = archive_entry_gname(entry);
        if (g == nullptr || *g == '\0')
            g = lookup_gname(state, archive_entry_gid(entry));
        gname = g != nullptr ? g : tolv_i64toa(archive_entry_gid(entry));
    }

    std::string size;
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFCHR || type == AE_IFBLK) {
        size = std::to_string(static_cast<unsigned long>(archive_entry_rdevmajor(entry))) + "," +
               std::to_string(static_cast<unsigned long>(archive_entry_rdevminor(entry)));
    } else {
        size = tolv_i64toa(archive_entry_size(entry));
    }

    // Six months either way shows the year instead of the time of day.
    const time_t mtime = archive_entry_mtime(entry);
    const long long diff = static_cast<long long>(mtime) - static_cast<long long>(now);
    const char* fmt = (diff > 15724800 || diff < -15724800) ? "%b %e  %Y" : "%b %e %H:%M";
    char date[64];
    struct tm tm_buf;
    if (localtime_r(&mtime, &tm_buf) == nullptr || std::strftime(date, sizeof date, fmt, &tm_buf) == 0)
        std::snprintf(date, sizeof date, "%jd", static_cast<intmax_t>(mtime));

    const char* name = archive_entry_pathname(entry);
    tolv_escaped_printf(stdout, "%s%3d %-8s %-8s %8s %12s %s", archive_entry_strmode(entry),
                        static_cast<int>(archive_entry_nlink(entry)), uname.c_str(), gname.c_str(), size.c_str(),
                        date, name != nullptr ? name : "");
    if (const char* h = archive_entry_hardlink(entry))
        tolv_escaped_printf(stdout, " link to %s", h);
    else if (const char* l = archive_entry_symlink(entry))
        tolv_escaped_printf(stdout, " -> %s", l);
    std::printf("\n");
}
