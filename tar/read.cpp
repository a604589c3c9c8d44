// List and extract modes of hemlo: the read loop, the verbose listing line and the progress report.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <exception>
#include <unordered_set>

#include "err.h"
#include "extract_pool.h"
#include "hemlo.h"
#include "not_failures.h"
#include "progress.h"
#include "retry.h"

// What the progress report needs to know; the entry changes with every header.
struct extract_progress {
    hemlo_state* state = nullptr;
    archive* handle = nullptr;
    archive_entry* entry = nullptr;
    // Names restored so far, so a link that carries data can tell whether
    // its target is here.
    std::unordered_set<std::string> restored;

    // Regular files restored on worker threads (none with --threads 1).
    std::unique_ptr<tolv_extract_pool> pool;
    // The names of the entries in the workers' hands, as compared.
    std::unordered_set<std::string> in_flight;
    // Directories this run has made or kept, which nothing has replaced
    // since: the workers take only files in one of them.
    std::unordered_set<std::string> ready_dirs;
    // A worker's entry stopped the run (a full disk, say).
    bool stopped = false;
};

// Files up to this size are read whole and restored by a worker.
constexpr std::int64_t read_pooled_size_max = 1024 * 1024;

// The listing's idea of "now", read once per run so every line is dated alike.
static std::optional<std::time_t> read_reference_time;

static const char* read_error_text(archive* a)
{
    const char* s = archive_error_string(a);
    return s != nullptr ? s : "(no message)";
}

static bool read_write_zeros(int fd, std::int64_t n)
{
    static const std::array<char, 16384> zeros{};
    while (n > 0) {
        const auto piece = static_cast<std::size_t>(std::min<std::int64_t>(n, zeros.size()));
        if (!orvane::write_all_fd(fd, zeros.data(), piece))
            return false;
        n -= static_cast<std::int64_t>(piece);
    }
    return true;
}

// The entry's message is printed without an error number, so the reason
// (a full disk, say) goes into its text.
static int read_write_failed(archive* a)
{
    const int e = errno;
    archive_set_error(a, e, "Write error: %s", std::strerror(e));
    return ARCHIVE_FATAL;
}

// The entry's data onto `fd` as one byte stream, holes written as zeros:
// standard output may be a pipe or may already hold earlier members, so
// seeking over holes would lose or misplace bytes.
static int read_data_to_stream(extract_progress* progress, int fd)
{
    archive* a = progress->handle;
    std::int64_t written = 0;
    for (;;) {
        const void* buff = nullptr;
        std::size_t size = 0;
        std::int64_t offset = written;
        const int r = archive_read_data_block(a, &buff, &size, &offset);
        if (r != ARCHIVE_OK && r != ARCHIVE_EOF)
            return r;
        if (offset < written) {
            archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Sparse data out of order");
            return ARCHIVE_FAILED;
        }
        if (offset > written) {
            if (!read_write_zeros(fd, offset - written))
                return read_write_failed(a);
            written = offset;
        }
        if (r == ARCHIVE_EOF)
            return ARCHIVE_OK;
        if (!orvane::write_all_fd(fd, static_cast<const char*>(buff), size))
            return read_write_failed(a);
        written += static_cast<std::int64_t>(size);
        progress_func(progress);
    }
}

// Only strictly newer entries pass a threshold.
static bool read_older_than(std::int64_t sec, long nsec, std::int64_t min_sec, std::int64_t min_nsec)
{
    return sec < min_sec || (sec == min_sec && nsec <= min_nsec);
}

void list_item_verbose(hemlo_state* state, FILE* stream, archive_entry* entry)
{
    if (!read_reference_time) {
        state->owner_width = 6;
        state->group_size_width = 13;
        read_reference_time = std::time(nullptr);
    }

    std::fprintf(stream, "%s %u ", archive_entry_strmode(entry), archive_entry_nlink(entry));

    std::string owner;
    const char* uname = archive_entry_uname(entry);
    if (uname != nullptr && *uname != '\0') {
        owner = uname;
    } else {
        owner = std::to_string(static_cast<unsigned long>(archive_entry_uid(entry)));
        owner += ' ';
    }
    if (owner.size() > static_cast<std::size_t>(state->owner_width))
        state->owner_width = static_cast<int>(std::min<std::size_t>(owner.size(), 1024));
    const std::size_t owner_fill = owner.size() < static_cast<std::size_t>(state->owner_width)
        ? static_cast<std::size_t>(state->owner_width) - owner.size() : 0;
    safe_fprintf(stream, "%s", owner.c_str());
    std::fprintf(stream, "%*s ", static_cast<int>(owner_fill), "");

    std::string group;
    const char* gname = archive_entry_gname(entry);
    if (gname != nullptr && *gname != '\0')
        group = gname;
    else
        group = std::to_string(static_cast<unsigned long>(archive_entry_gid(entry)));
    safe_fprintf(stream, "%s", group.c_str());
    const std::size_t w = group.size();

    std::string size_text;
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFCHR || type == AE_IFBLK)
        size_text = std::to_string(static_cast<unsigned long>(archive_entry_rdevmajor(entry))) + "," +
            std::to_string(static_cast<unsigned long>(archive_entry_rdevminor(entry)));
    else
        size_text = tolv_i64toa(archive_entry_size(entry));
    if (w + size_text.size() >= static_cast<std::size_t>(state->group_size_width))
        state->group_size_width = static_cast<int>(std::min<std::size_t>(w + size_text.size() + 1, 4096));
    const std::size_t size_field = static_cast<std::size_t>(state->group_size_width) > w
        ? static_cast<std::size_t>(state->group_size_width) - w : 0;
    std::fprintf(stream, "%*s", static_cast<int>(size_field), size_text.c_str());

    // Entries more than half a year away from now show the year instead of the time.
    constexpr std::time_t half_year = 365 * 86400 / 2;
    const std::time_t now = *read_reference_time;
    const std::time_t mtime = archive_entry_mtime(entry);
    const char* layout = (mtime < now - half_year || mtime > now + half_year) ? "%b %e  %Y" : "%b %e %H:%M";
    std::array<char, 100> date{};
    std::tm tm_buf{};
    // Times far outside the calendar have no broken-down form; show the seconds.
    if (localtime_r(&mtime, &tm_buf) == nullptr || std::strftime(date.data(), date.size(), layout, &tm_buf) == 0)
        std::snprintf(date.data(), date.size(), "%s", tolv_i64toa(mtime));
    std::fprintf(stream, " %s ", date.data());

    const char* pathname = archive_entry_pathname(entry);
    safe_fprintf(stream, "%s", pathname != nullptr ? pathname : "");
    const char* hardlink = archive_entry_hardlink(entry);
    const char* symlink = archive_entry_symlink(entry);
    if (hardlink != nullptr && *hardlink != '\0')
        safe_fprintf(stream, " link to %s", hardlink);
    else if (symlink != nullptr)
        safe_fprintf(stream, " -> %s", symlink);
}

void progress_func(void* cookie)
{
    auto* progress = static_cast<extract_progress*>(cookie);
    tolv_progress_tick();
    if (!need_report())
        return;
    if (progress->state->verbosity)
        std::fprintf(stderr, "\n");
    if (progress->handle != nullptr) {
        const auto comp = static_cast<std::uint64_t>(archive_position_compressed(progress->handle));
        const auto uncomp = static_cast<std::uint64_t>(archive_position_uncompressed(progress->handle));
        // Nothing is saved until more has come out than went in.
        int percent = 0;
        if (uncomp > 0 && comp <= uncomp)
            percent = static_cast<int>(static_cast<unsigned __int128>(uncomp - comp) * 100 / uncomp);
        std::fprintf(stderr, "In: %s bytes, compression %d%%;", tolv_i64toa(static_cast<std::int64_t>(comp)), percent);
        std::fprintf(stderr, "  Out: %d files, %s bytes\n", archive_file_count(progress->handle),
                     tolv_i64toa(static_cast<std::int64_t>(uncomp)));
    }
    if (progress->entry != nullptr) {
        const char* name = archive_entry_pathname(progress->entry);
        safe_fprintf(stderr, "Current: %s", name != nullptr ? name : "");
        std::fprintf(stderr, " (%s bytes)\n", tolv_i64toa(archive_entry_size(progress->entry)));
    }
}

// A listing on a terminal shows each line as soon as it is complete. Into a
// file or pipe it is written in large pieces, and flushed before anything
// goes to standard error, so that lines stay in order when both streams
// share one file.
static bool read_list_flush_each(FILE* out)
{
    static const bool on_terminal = ::isatty(::fileno(out)) != 0;
    return out == stderr || on_terminal;
}

// Lists one entry and skips its data; false when reading cannot go on.
// `readable` is false for an entry whose header failed: it has no data to skip.
static bool read_list_entry(hemlo_state* state, archive* a, archive_entry* entry, bool readable = true)
{
    FILE* out = state->data_to_stdout ? stderr : stdout;
    if (state->verbosity < 2) {
        const char* name = archive_entry_pathname(entry);
        safe_fprintf(out, "%s", name != nullptr ? name : "");
    } else {
        list_item_verbose(state, out, entry);
    }
    const int r = readable ? archive_read_data_skip(a) : ARCHIVE_OK;
    if (r < ARCHIVE_OK) {
        // Whatever kept the data from being read, the entry was not read whole.
        std::fprintf(out, "\n");
        std::fflush(out);
        tolv_warnc(0, "%s", read_error_text(a));
        state->exit_status = 1;
        if (r == ARCHIVE_FATAL)
            return false;
    }
    std::fprintf(out, "\n");
    if (read_list_flush_each(out))
        std::fflush(out);
    return true;
}

// What an entry's extraction said: its message when it failed, and the end
// of its line with -v.
static void read_extract_said(hemlo_state* state, const char* name, int r, const char* message,
                              bool skipped_as_newer)
{
    if (r != ARCHIVE_OK) {
        if (!state->verbosity)
            safe_fprintf(stderr, "%s", name);
        safe_fprintf(stderr, ": %s", message);
        if (!state->verbosity)
            std::fprintf(stderr, "\n");
        // --keep-newer-files asked for this skip.
        if (state->data_to_stdout || !skipped_as_newer)
            state->exit_status = 1;
    }
    if (state->verbosity)
        std::fprintf(stderr, "\n");
}

// A name as the disk writer reaches it, for telling whether two entries
// are one file: empty and "." elements dropped. Empty for names the
// workers do not take: absolute ones, and those with ".." elements.
static std::string read_pool_key(std::string_view name)
{
    std::string key;
    if (name.empty() || name.front() == '/')
        return key;
    for (std::size_t i = 0; i <= name.size();) {
        std::size_t j = name.find('/', i);
        if (j == std::string_view::npos)
            j = name.size();
        const std::string_view part = name.substr(i, j - i);
        if (part == "..")
            return {};
        if (!part.empty() && part != ".") {
            if (!key.empty())
                key += '/';
            key += part;
        }
        i = j + 1;
    }
    return key;
}

static std::string_view read_parent_key(std::string_view key)
{
    const std::size_t slash = key.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : key.substr(0, slash);
}

// The run whose workers' reports come before any message (a warning of
// the name editing, say), so that messages keep the archive's order.
static hemlo_state* read_pool_state = nullptr;
static extract_progress* read_pool_progress = nullptr;
// The workers' reports themselves are being written.
static bool read_pool_reporting = false;

// Reports a worker's entry, in archive order.
static void read_pooled_done(hemlo_state* state, extract_progress* progress, tolv_extract_job& job)
{
    progress->in_flight.erase(job.key);
    // Entries after one that stopped the run are not reported.
    if (job.skipped || progress->stopped)
        return;
    read_pool_reporting = true;
    if (state->verbosity && !job.announced)
        safe_fprintf(stderr, "x %s", job.name.c_str());
    read_extract_said(state, job.name.c_str(), job.status, job.message.c_str(),
                      tolv_skipped_as_newer(job.message.c_str(), job.status, state->disk_flags));
    if (job.status == ARCHIVE_OK || job.status == ARCHIVE_WARN)
        progress->restored.insert(job.name);
    if (job.status == ARCHIVE_FATAL)
        progress->stopped = true;
    read_pool_reporting = false;
}

static tolv_extract_pool::done_function read_pooled_reporter(hemlo_state* state, extract_progress* progress)
{
    return [state, progress](tolv_extract_job& job) { read_pooled_done(state, progress, job); };
}

// Waits for the workers' entries and reports them: nothing else may be
// restored or said before. False when one of them stopped the run.
static bool read_settle(hemlo_state* state, extract_progress* progress)
{
    if (progress->pool && !progress->pool->empty())
        progress->pool->drain(read_pooled_reporter(state, progress));
    return !progress->stopped;
}

// After an entry restored here rather than by a worker: anything it
// replaced may have been a directory the workers hold or count on.
static void read_restored_here(extract_progress* progress, const std::string& key, bool is_dir, int r)
{
    if (!progress->pool)
        return;
    if (!is_dir) {
        progress->pool->forget_dirs();
        progress->ready_dirs.clear();
    }
    if (r != ARCHIVE_OK || key.empty())
        return;
    if (is_dir)
        progress->ready_dirs.insert(key);
    else if (const std::string_view parent = read_parent_key(key); !parent.empty())
        progress->ready_dirs.emplace(parent);
}

// Whether a worker may restore `entry`, whose name compares as `key`: a
// plain file of known, modest size, without extended attributes, in a
// directory already made, with no other entry of the same name in the
// workers' hands.
static bool read_poolable(extract_progress* progress, archive_entry* entry, const std::string& key)
{
    if (!progress->pool || key.empty() || archive_entry_filetype(entry) != AE_IFREG ||
        archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
        !archive_entry_size_is_set(entry) || archive_entry_size(entry) > read_pooled_size_max ||
        archive_entry_sparse_count(entry) > 0)
        return false;
    if (progress->in_flight.contains(key) || progress->ready_dirs.contains(key))
        return false;
    // A file system without extended attributes is reported once, at the
    // first entry that has some: the archive's first, not a worker's.
    if (archive_entry_xattr_count(entry) > 0)
        return false;
    const std::string_view parent = read_parent_key(key);
    return parent.empty() || progress->ready_dirs.contains(std::string(parent));
}

// Reads the entry's data into a job for a worker, as the disk writer would
// take it: up to the block that passes the entry's size, which the writer
// refuses and after which it reads no more. The status is not ARCHIVE_OK
// only when not even the first block could be read: nothing is to be made.
static int read_pooled_data(extract_progress* progress, tolv_extract_job& job)
{
    archive* a = progress->handle;
    const std::int64_t size = archive_entry_size(job.entry.get());
    for (;;) {
        const void* buff = nullptr;
        std::size_t n = 0;
        std::int64_t offset = 0;
        const int r = archive_read_data_block(a, &buff, &n, &offset);
        if (r == ARCHIVE_EOF)
            return ARCHIVE_OK;
        if (r != ARCHIVE_OK) {
            if (job.blocks.empty() && r < ARCHIVE_WARN)
                return r;
            job.read_status = r;
            job.read_message = read_error_text(a);
            return ARCHIVE_OK;
        }
        job.add_block(buff, n, offset);
        progress_func(progress);
        if (n > 0 && (offset < 0 || offset > size || static_cast<std::int64_t>(n) > size - offset))
            return ARCHIVE_OK;
    }
}

// Gives the job its data, or where it lies in the archive's file for the
// worker to read there: then this thread copies none of it, and the next
// header skips it.
static int read_pooled_data_or_place(extract_progress* progress, tolv_extract_job& job)
{
    int fd = -1;
    std::int64_t offset = 0;
    std::int64_t length = 0;
    if (archive_read_data_in_file(progress->handle, &fd, &offset, &length) == ARCHIVE_OK &&
        length == archive_entry_size(job.entry.get())) {
        job.data_fd = fd;
        job.data_offset = offset;
        job.data_size = length;
        progress_func(progress);
        return ARCHIVE_OK;
    }
    return read_pooled_data(progress, job);
}

// Hands the entry to a worker; false when reading cannot go on.
static bool read_extract_pooled(hemlo_state* state, extract_progress* progress, archive_entry* entry,
                                const std::string& name, std::string key)
{
    auto job = std::make_unique<tolv_extract_job>();
    job->entry.reset(archive_entry_clone(entry));
    if (!job->entry)
        tolv_errc(1, ENOMEM, "No memory");
    // With nothing before it still to report, the name is said before the
    // data is read, as for an entry restored here: a progress report while
    // reading follows it.
    progress->pool->collect(read_pooled_reporter(state, progress));
    if (progress->stopped)
        return false;
    if (state->verbosity && progress->pool->empty()) {
        job->announced = true;
        safe_fprintf(stderr, "x %s", name.c_str());
        std::fflush(stderr);
    }
    const int r = read_pooled_data_or_place(progress, *job);
    if (r != ARCHIVE_OK) {
        // Nothing was made; the reason is said in its place.
        if (!read_settle(state, progress))
            return false;
        if (state->verbosity && !job->announced)
            safe_fprintf(stderr, "x %s", name.c_str());
        read_extract_said(state, name.c_str(), r, read_error_text(progress->handle), false);
        return r != ARCHIVE_FATAL;
    }
    const bool read_failed = job->read_status == ARCHIVE_FATAL;
    job->name = name;
    job->group = read_parent_key(key);
    job->key = key;
    progress->in_flight.insert(std::move(key));
    progress->pool->submit(std::move(job), read_pooled_reporter(state, progress));
    // Reading cannot go on after a fatal read: the entry is reported first.
    if (read_failed)
        read_settle(state, progress);
    return !read_failed && !progress->stopped;
}

// Whether a directory entry named `key` can be made here while the
// workers go on: none of them has an entry of its name or of a directory
// on its way, which it could be replacing.
static bool read_dir_beside_pool(extract_progress* progress, archive_entry* entry, const std::string& key)
{
    if (!progress->pool || key.empty() || archive_entry_filetype(entry) != AE_IFDIR ||
        archive_entry_hardlink(entry) != nullptr)
        return false;
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1))
        if (progress->in_flight.contains(key.substr(0, slash)))
            return false;
    return !progress->in_flight.contains(key);
}

// Makes a directory while the workers go on; its report waits for theirs.
static bool read_extract_dir_beside_pool(hemlo_state* state, extract_progress* progress, archive_entry* entry,
                                         const std::string& name, const std::string& key)
{
    archive* a = progress->handle;
    const int r = archive_read_extract(a, entry, state->disk_flags);
    if (r == ARCHIVE_OK || r == ARCHIVE_WARN)
        progress->restored.insert(name);
    read_restored_here(progress, key, true, r);
    auto job = std::make_unique<tolv_extract_job>();
    job->name = name;
    job->status = r;
    if (r != ARCHIVE_OK)
        job->message = read_error_text(a);
    progress->pool->submit_done(std::move(job), read_pooled_reporter(state, progress));
    if (r == ARCHIVE_FATAL) {
        read_settle(state, progress);
        return false;
    }
    return !progress->stopped;
}

// Extracts one entry (or writes its data out); false when reading cannot go on.
static bool read_extract_entry(hemlo_state* state, extract_progress* progress, archive_entry* entry)
{
    archive* a = progress->handle;
    if (edit_pathname(state, entry) != 0)
        return true;
    // A copy: extraction may replace the entry's texts.
    const char* edited = archive_entry_pathname(entry);
    const std::string name_text = edited != nullptr ? edited : "";
    const char* name = name_text.c_str();
    if (state->interactive && !yes("extract '%s'", name))
        return true;
    std::string key = progress->pool ? read_pool_key(name_text) : std::string();
    if (read_poolable(progress, entry, key))
        return read_extract_pooled(state, progress, entry, name_text, std::move(key));
    if (read_dir_beside_pool(progress, entry, key))
        return read_extract_dir_beside_pool(state, progress, entry, name_text, key);
    if (!read_settle(state, progress))
        return false;
    if (state->verbosity) {
        safe_fprintf(stderr, "x %s", name);
        std::fflush(stderr);
    }
    int r;
    if (state->data_to_stdout) {
        r = read_data_to_stream(progress, 1);
    } else {
        // cpio keeps a file's data with its last name, as a link to the
        // first; when that first name was not restored (not selected, say),
        // the data would be lost with the link: the entry becomes a file.
        const char* target = archive_entry_hardlink(entry);
        if (target != nullptr && archive_entry_size(entry) > 0 && !progress->restored.contains(target))
            archive_entry_copy_hardlink(entry, nullptr);
        const bool is_dir = archive_entry_filetype(entry) == AE_IFDIR;
        r = archive_read_extract(a, entry, state->disk_flags);
        if (r == ARCHIVE_OK || r == ARCHIVE_WARN)
            progress->restored.insert(name_text);
        read_restored_here(progress, key, is_dir, r);
    }
    read_extract_said(state, name, r, read_error_text(a),
                      !state->data_to_stdout && tolv_skipped_as_newer(a, r, state->disk_flags));
    return r != ARCHIVE_FATAL;
}

// cpio keeps a file's data with its last name, as a link to the first.
// When only the first name was selected it was restored empty; the data of
// the unselected last name belongs in it.
static void read_fill_link_target(hemlo_state* state, extract_progress* progress, archive_entry* entry)
{
    if (archive_entry_hardlink(entry) == nullptr || archive_entry_size(entry) <= 0)
        return;
    if (edit_pathname(state, entry) != 0)
        return;
    const char* link = archive_entry_hardlink(entry);
    if (link == nullptr || !progress->restored.contains(link))
        return;
    const std::string target = link;
    archive_entry_copy_pathname(entry, target.c_str());
    archive_entry_copy_hardlink(entry, nullptr);
    // The file is the one this run just made: replacing it is no overwrite.
    const int flags = state->disk_flags & ~(ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER);
    if (!read_settle(state, progress))
        return;
    const int r = archive_read_extract(progress->handle, entry, flags);
    read_restored_here(progress, read_pool_key(target), false, r);
    if (r != ARCHIVE_OK) {
        safe_fprintf(stderr, "%s: %s", target.c_str(), read_error_text(progress->handle));
        std::fprintf(stderr, "\n");
        state->exit_status = 1;
    }
}

static void read_settle_before_message()
{
    if (read_pool_progress != nullptr && !read_pool_reporting)
        read_settle(read_pool_state, read_pool_progress);
}

// Worker threads for the regular files, unless one thread is asked for,
// or entries are confirmed one by one, or links on the way to an entry
// may be followed: then two names can be one file, and only the archive's
// order says which entry wins.
static void read_start_pool(hemlo_state* state, extract_progress* progress)
{
    const int secure = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    if (state->data_to_stdout || state->interactive || (state->disk_flags & secure) != secure)
        return;
    const unsigned threads = tolv_extract_pool::threads_for(state->threads);
    if (threads < 2)
        return;
    dev_t skip_dev = 0;
    ino_t skip_ino = 0;
    archive_read_extract_get_skip_file(progress->handle, &skip_dev, &skip_ino);
    try {
        progress->pool = std::make_unique<tolv_extract_pool>(threads, state->disk_flags, skip_dev, skip_ino);
    } catch (const std::exception&) {
        // No threads to be had, or no writers for them: everything is
        // restored here.
        return;
    }
    read_pool_state = state;
    read_pool_progress = progress;
    tolv_before_message = read_settle_before_message;
}

static void read_close_pool(hemlo_state* state, extract_progress* progress)
{
    if (!progress->pool)
        return;
    std::string message;
    const int r = progress->pool->close(read_pooled_reporter(state, progress), message);
    tolv_before_message = nullptr;
    read_pool_progress = nullptr;
    progress->pool.reset();
    if (r != ARCHIVE_OK) {
        tolv_warnc(0, "%s", message.c_str());
        if (r <= ARCHIVE_WARN)
            state->exit_status = 1;
    }
}

void read_archive(hemlo_state* state, char mode)
{
    if (state->arg_list != nullptr)
        for (; *state->arg_list != nullptr; ++state->arg_list, --state->arg_count)
            tolv_include(&state->matching, *state->arg_list);
    if (state->names_file != nullptr)
        tolv_include_from_file(&state->matching, state->names_file, state->null_names);

    archive* a = archive_read_new();
    if (a == nullptr)
        tolv_errc(1, ENOMEM, "No memory");
    // Compression programs decompress when given -d, as every common one
    // does; run bare, they would compress the archive again.
    if (state->compress_command != nullptr)
        archive_read_support_compression_program(a, (std::string(state->compress_command) + " -d").c_str());
    else
        archive_read_support_compression_all(a);
    archive_read_support_format_all(a);
    // With absolute paths allowed, an mtree file may name content anywhere.
    if (state->keep_absolute_paths)
        archive_read_set_format_options(a, "mtree:content-outside");

    // Only multi-block xz streams decode on several threads; gzip inflates
    // on a thread of its own unless one thread is all that is allowed.
    if (state->threads >= 0) {
        const std::string n = std::to_string(state->threads);
        const std::string threads = "xz:threads=" + n + ",gzip:threads=" + n;
        archive_read_set_filter_options(a, threads.c_str());
    }
    if (state->options_text != nullptr && archive_read_set_options(a, state->options_text) != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", read_error_text(a));
    const std::size_t block = state->block_bytes > 0 ? static_cast<std::size_t>(state->block_bytes) : 10240;
    const std::int64_t archive_size = tolv_progress_total(state->archive_name);  // before reading starts
    if (archive_read_open_file(a, state->archive_name, block) != ARCHIVE_OK)
        // The system's reason (a missing file or program) says what to fix.
        tolv_errc(1, tolv_system_errno(archive_errno(a)), "Error opening archive: %s", read_error_text(a));

    tolv_progress_begin(a, TOLV_PROGRESS_READ, archive_size);
    do_chdir(state);

    extract_progress progress;
    progress.state = state;
    progress.handle = a;
    if (mode == 'x') {
        archive_read_extract_set_progress_callback(a, progress_func, &progress);
        if (state->chroot_first && ::chroot(".") != 0)
            tolv_errc(1, errno, "Can't chroot to \".\"");
    }
    if (mode == 'x')
        read_start_pool(state, &progress);

    for (;;) {
        // With -q, stop once every pattern has been seen.
        if (state->fast_read && tolv_unmatched_inclusions(state->matching) == 0)
            break;

        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        progress.entry = r == ARCHIVE_FATAL ? nullptr : entry;
        tolv_progress_tick();
        if (r == ARCHIVE_EOF)
            break;
        if (r < ARCHIVE_OK) {
            // Whatever went wrong, some entry or part of one is lost; only
            // a name kept as its bytes loses nothing.
            read_settle(state, &progress);
            std::fflush(stdout);
            tolv_warnc(0, "%s", read_error_text(a));
            if (!tolv_only_name_conversion_warning(a, r))
                state->exit_status = 1;
        }
        if (r == ARCHIVE_RETRY) {
            read_settle(state, &progress);
            std::fflush(stdout);
            tolv_warnc(0, "Retrying...");
            continue;
        }
        if (r == ARCHIVE_FATAL || entry == nullptr)
            break;
        const bool failed = r == ARCHIVE_FAILED;
        if (failed) {
            // The entry can never be extracted; a listing still shows one
            // whose name was read (a member of a thin ar archive).
            const char* name = archive_entry_pathname(entry);
            if (mode != 't' || name == nullptr || *name == '\0')
                continue;
        }

        if (state->numeric_ids) {
            archive_entry_set_uname(entry, nullptr);
            archive_entry_set_gname(entry, nullptr);
        }

        // Entries that carry no inode-change time are judged by their modification time.
        const bool has_ctime = archive_entry_ctime_is_set(entry) != 0;
        if (state->min_ctime_sec > 0 &&
            read_older_than(has_ctime ? archive_entry_ctime(entry) : archive_entry_mtime(entry),
                            has_ctime ? archive_entry_ctime_nsec(entry) : archive_entry_mtime_nsec(entry),
                            state->min_ctime_sec, state->min_ctime_nsec))
            continue;
        if (state->min_mtime_sec > 0 &&
            read_older_than(archive_entry_mtime(entry), archive_entry_mtime_nsec(entry), state->min_mtime_sec,
                            state->min_mtime_nsec))
            continue;

        const char* pathname = archive_entry_pathname(entry);
        if (tolv_excluded(state->matching, pathname != nullptr ? pathname : "")) {
            if (mode == 'x' && !state->data_to_stdout)
                read_fill_link_target(state, &progress, entry);
            continue;
        }

        const bool go_on =
            mode == 't' ? read_list_entry(state, a, entry, !failed) : read_extract_entry(state, &progress, entry);
        if (!go_on)
            break;
    }
    read_close_pool(state, &progress);
    progress.entry = nullptr;
    tolv_progress_end();

    std::fflush(stdout);
    const int r = archive_read_close(a);
    if (r != ARCHIVE_OK)
        tolv_warnc(0, "%s", read_error_text(a));
    if (r <= ARCHIVE_WARN)
        state->exit_status = 1;

    if (state->verbosity > 2) {
        // With -O standard output carries the data, so the summary goes with the listing.
        const char* format = archive_format_name(a);
        const char* compression = archive_compression_name(a);
        std::fprintf(state->data_to_stdout ? stderr : stdout, "Archive Format: %s,  Compression: %s\n",
                     format != nullptr ? format : "none", compression != nullptr ? compression : "none");
    }

    archive_read_finish(a);
    std::fflush(stdout);
}

static void read_mode(hemlo_state* state, char mode)
{
    read_archive(state, mode);
    if (tolv_unmatched_inclusions_warn(state->matching, "Not found in archive") != 0)
        state->exit_status = 1;
}

void tar_mode_t(hemlo_state* state) { read_mode(state, 't'); }

void tar_mode_x(hemlo_state* state) { read_mode(state, 'x'); }
