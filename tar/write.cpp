// Create, append and update modes of hemlo: walks file trees and copies
// other archives into one write handle.
#include "archive_owning.h"
#include "hemlo.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "err.h"
#include "line_reader.h"
#include "not_failures.h"
#include "open_ahead.h"
#include "progress.h"
#include "read_ahead.h"
#include "read_ahead_queue.h"
#include "retry.h"

void write_entry_backend_fd(hemlo_state* state, archive* a, archive_entry* entry, int fd,
                            tolv_read_job* job = nullptr, const tolv_opened* data = nullptr);

namespace {

constexpr std::size_t write_buffer_size = 65536;

using orvane::entry_ptr;

struct tree_deleter {
    void operator()(tree* t) const { tree_close(t); }
};


class fd_guard {
public:
    explicit fd_guard(int fd = -1) : fd_(fd) {}
    fd_guard(const fd_guard&) = delete;
    fd_guard& operator=(const fd_guard&) = delete;
    ~fd_guard() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            close(fd_);
        fd_ = fd;
    }
    int release() { return std::exchange(fd_, -1); }
private:
    int fd_;
};

// A file with several names, for --check-links.
struct link_tally {
    std::string name;
    unsigned int nlink = 0;
    unsigned int seen = 0;
};

// An entry the walk has made and checked whose writing waits until the
// entries before it are written: its file is open as `fd`, and `job`, when
// set, is reading its data on a reader thread meanwhile.
struct write_pending {
    entry_ptr out;
    entry_ptr spare;
    const archive_entry* own = nullptr;
    int fd = -1;
    bool read_ahead = false;  // its data goes to a reader when one is free
    std::int64_t size = 0;
    std::shared_ptr<tolv_read_job> job;
    // Or the file's data, read whole ahead of the walk.
    std::unique_ptr<tolv_opened> data;
    std::string verbose_name;

    std::int64_t read_size() const { return size; }
};

constexpr std::size_t write_pending_max = 32;
constexpr std::size_t write_jobs_max = 8;

// Run state of the writing modes that the command's record does not hold.
struct write_extras {
    // Reader threads (only when --threads asks for more than one), and the
    // entries walked but not yet written, oldest first. The walk holds at
    // most write_pending_max of them, and at most write_jobs_max files are
    // read ahead at a time, which bounds the memory.
    tolv_held_entries<write_pending> held{write_pending_max, write_jobs_max};
    // Workers that open, examine and read the regular files the walk is
    // about to reach; `ahead_next` is the serial number of the first name
    // of the current listing not yet looked at for them.
    std::unique_ptr<tolv_open_ahead> ahead;
    std::uint64_t ahead_next = 0;
    hemlo_state* state = nullptr;
    archive* handle = nullptr;
    // -u: exact archived name -> node, and a loosened form (no "./", no
    // trailing "/") -> first node, so lookups stay cheap on big archives.
    std::unordered_map<std::string, std::size_t> dir_exact;
    std::unordered_map<std::string, std::size_t> dir_loose;
    std::map<std::pair<dev_t, ino_t>, link_tally> links;
    // --exclude-caches: walked paths of directories found tagged.
    std::set<std::string> cache_dirs;
    // Entries written and cleared, for the next ones the walk makes: their
    // texts keep their storage.
    std::vector<entry_ptr> spare_entries;
};

write_extras& write_state()
{
    static write_extras extras;
    return extras;
}

std::string write_loose_name(std::string_view name)
{
    if (name.size() > 2 && name[0] == '.' && name[1] == '/')
        name.remove_prefix(2);
    if (name.size() > 1 && name.back() == '/')
        name.remove_suffix(1);
    return std::string(name);
}

bool write_later(std::int64_t sec, long nsec, std::int64_t ref_sec, std::int64_t ref_nsec)
{
    return sec > ref_sec || (sec == ref_sec && nsec > ref_nsec);
}

// The --newer thresholds.
bool write_times_pass(hemlo_state* state, const struct stat* st)
{
    if (state->min_ctime_sec > 0 &&
        !write_later(st->st_ctim.tv_sec, st->st_ctim.tv_nsec, state->min_ctime_sec, state->min_ctime_nsec))
        return false;
    if (state->min_mtime_sec > 0 &&
        !write_later(st->st_mtim.tv_sec, st->st_mtim.tv_nsec, state->min_mtime_sec, state->min_mtime_nsec))
        return false;
    return true;
}

// -u: true unless the archive already holds `name` at this time or later.
bool write_newer_than_archived(hemlo_state* state, const char* name, const struct stat* st)
{
    if (!state->dir_list || state->dir_list->empty() || name == nullptr)
        return true;
    auto& loose = write_state().dir_loose;
    auto it = loose.find(write_loose_name(name));
    if (it == loose.end())
        return true;
    const dir_list_node& node = (*state->dir_list)[it->second];
    if (pathcmp(node.name.c_str(), name) != 0)
        return true;
    // Times compare at the precision the archive kept: an archived time
    // without a fraction (ustar, or restricted pax without an extended
    // header) kept whole seconds, and against it the file's fraction does
    // not count, or every such file would be newer on every run.
    const long file_nsec = node.mtime_nsec == 0 ? 0 : st->st_mtim.tv_nsec;
    return write_later(st->st_mtim.tv_sec, file_nsec, node.mtime_sec, node.mtime_nsec);
}

ssize_t write_read_retry(int fd, void* buffer, std::size_t size)
{
    return orvane::retry_eintr([&] { return read(fd, buffer, size); });
}

int write_open_retry(int dirfd, const char* name, int flags)
{
    return orvane::retry_eintr([&] { return openat(dirfd, name, flags | O_CLOEXEC); });
}

// Opens a file read-only by a path of any length: a path beyond the
// system's limit is followed one directory at a time.
int write_open_source(const char* path)
{
    // Never waits: a FIFO put in the file's place is refused by the caller.
    int fd = write_open_retry(AT_FDCWD, path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0 || errno != ENAMETOOLONG)
        return fd;
    std::string_view rest(path);
    fd_guard dir(write_open_retry(AT_FDCWD, rest.front() == '/' ? "/" : ".", O_RDONLY | O_DIRECTORY));
    if (dir.get() < 0)
        return -1;
    for (;;) {
        while (!rest.empty() && rest.front() == '/')
            rest.remove_prefix(1);
        std::size_t slash = rest.find('/');
        std::string part(rest.substr(0, slash));
        if (slash == std::string_view::npos || rest.find_first_not_of('/', slash) == std::string_view::npos)
            return write_open_retry(dir.get(), part.empty() ? "." : part.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
        int next = write_open_retry(dir.get(), part.c_str(), O_RDONLY | O_DIRECTORY);
        if (next < 0)
            return -1;
        dir.reset(next);
        rest.remove_prefix(slash);
    }
}

// The directory the walk starts from, or empty when it cannot be named.
std::string write_current_dir()
{
    std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
    return cwd ? std::string(cwd.get()) : std::string();
}

void write_warn_unlinked(hemlo_state* state)
{
    if (!state->check_links)
        return;
    for (const auto& [key, tally] : write_state().links)
        if (tally.seen < tally.nlink)
            tolv_warnc(0, "%s: only %u of %u links archived", tally.name.c_str(), tally.seen, tally.nlink);
}

// An entry for the walk to fill: a spare one when there is one.
entry_ptr write_new_entry()
{
    auto& spares = write_state().spare_entries;
    if (spares.empty())
        return entry_ptr(archive_entry_new());
    entry_ptr e = std::move(spares.back());
    spares.pop_back();
    return e;
}

void write_recycle(entry_ptr e)
{
    auto& spares = write_state().spare_entries;
    if (e && spares.size() < 2) {
        archive_entry_clear(e.get());
        spares.push_back(std::move(e));
    }
}

// Writes what the link resolver handed back and lets it go (kept as a
// spare, or freed). `own` is the entry just made from the walk, whose file
// is already open as `fd`; entries held back earlier open theirs again.
void write_linkified(hemlo_state* state, archive* handle, archive_entry* first, archive_entry* spare,
                     const archive_entry* own = nullptr, int fd = -1, tolv_read_job* job = nullptr,
                     const tolv_opened* data = nullptr)
{
    fd_guard file(fd);
    entry_ptr a(first), b(spare);
    for (archive_entry* e : {a.get(), b.get()}) {
        if (e == nullptr)
            continue;
        const bool mine = e == own;
        write_entry_backend_fd(state, handle, e, mine ? file.release() : -1, mine ? job : nullptr,
                               mine ? data : nullptr);
    }
    // A job whose entry was not written must not outlive the descriptor.
    if (job != nullptr)
        job->cancel();
    write_recycle(std::move(a));
    write_recycle(std::move(b));
}

constexpr std::size_t write_piece_size = 128 * 1024;
constexpr std::size_t write_held_per_file = 8 * write_piece_size;

// Smaller files are read when written: handing one to a thread costs more
// than reading it from the cache.
constexpr std::int64_t write_read_ahead_min = 64 * 1024;

// Writes an entry the walk held back, as the walk would have written it at once.
void write_held(write_pending& p)
{
    auto& extras = write_state();
    hemlo_state* state = extras.state;
    tolv_progress_tick();
    if (state->verbosity)
        safe_fprintf(stderr, "a %s", p.verbose_name.c_str());
    write_linkified(state, extras.handle, p.out.release(), p.spare.release(), p.own, p.fd, p.job.get(), p.data.get());
    if (state->verbosity)
        std::fprintf(stderr, "\n");
}

// Writes every entry held back; called before anything else is written to
// the archive or to standard error, so both keep the walk's order.
void write_all_pending()
{
    write_state().held.write_all(write_held);
}

// Entries held back may still open files by a path from the directory
// they were walked in.
void write_enter_dir(hemlo_state* state)
{
    if (state->pending_dir)
        write_all_pending();
    do_chdir(state);
}

// Names that version-control systems keep beside the files they track.
constexpr std::string_view write_vcs_names[] = {
    "CVS", ".cvsignore", "RCS", "SCCS", ".git", ".gitignore", ".gitattributes", ".gitmodules",
    ".arch-ids", "{arch}", "=RELEASE-ID", "=meta-update", "=update", ".bzr", ".bzrignore",
    ".bzrtags", ".hg", ".hgignore", ".hgtags", "_darcs", ".svn",
};

std::string_view write_base_name(std::string_view name)
{
    const std::size_t slash = name.rfind('/');
    return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

// Editor backups: name~, #name# and .#name.
bool write_is_backup(std::string_view base)
{
    if (base.size() > 1 && base.back() == '~')
        return true;
    if (base.size() > 2 && base.front() == '#' && base.back() == '#')
        return true;
    return base.size() > 2 && base.starts_with(".#");
}

constexpr std::string_view cache_tag_name = "CACHEDIR.TAG";
constexpr std::string_view cache_tag_signature = "Signature: 8a477f597d28d172789f06886806bc55";

// True when the directory `dir` (a name in the working directory) holds a
// tag file that begins with the cache signature.
bool write_is_cache_dir(const char* dir)
{
    const std::string tag = std::string(dir) + "/" + std::string(cache_tag_name);
    fd_guard fd(write_open_retry(AT_FDCWD, tag.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    char buf[cache_tag_signature.size()];
    std::size_t got = 0;
    while (got < sizeof buf) {
        const ssize_t n = write_read_retry(fd.get(), buf + got, sizeof buf - got);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return std::string_view(buf, sizeof buf) == cache_tag_signature;
}

// Names the walk leaves out by the name alone: exclusion patterns, names
// of version control and editor backups, the contents of tagged cache
// directories. Without `counting`, the inclusion that matched is not
// counted as found.
bool write_name_skipped(hemlo_state* state, const std::string& name, bool counting)
{
    if (counting ? tolv_excluded(state->matching, name.c_str()) : tolv_would_exclude(state->matching, name.c_str()))
        return true;
    const std::string_view base = write_base_name(name);
    if (state->exclude_vcs &&
        std::find(std::begin(write_vcs_names), std::end(write_vcs_names), base) != std::end(write_vcs_names))
        return true;
    if (state->exclude_backups && write_is_backup(base))
        return true;
    if (!write_state().cache_dirs.empty() && base != cache_tag_name) {
        const std::size_t slash = name.rfind('/');
        if (slash != std::string::npos && write_state().cache_dirs.count(name.substr(0, slash)) != 0)
            return true;
    }
    return false;
}

constexpr std::size_t write_ahead_batch_min = 16;

// Takes what the workers found under the walk's current name, and gives
// them the regular files listed after it that the walk will not leave out
// by name, as far as there is room.
std::unique_ptr<tolv_opened> write_take_ahead(hemlo_state* state, tree* t)
{
    auto& extras = write_state();
    const std::uint64_t serial = tree_current_serial(t);
    if (serial == 0)
        return nullptr;
    std::unique_ptr<tolv_opened> found = extras.ahead->take(serial);
    std::uint64_t next = extras.ahead_next;
    bool regular = false;
    // Names looked at earlier are of this listing only when the one before
    // `next` still is.
    if (next <= serial || (next > serial + 1 && tree_ahead(t, next - 1, &regular) == nullptr))
        next = serial + 1;
    if (extras.ahead->low()) {
        const char* path = tree_current_path(t);
        const std::string_view dir(path, static_cast<std::size_t>(tree_current_access_path(t) - path));
        const std::shared_ptr<const tolv_open_dir> listed = tree_current_dir(t);
        std::vector<std::pair<std::uint64_t, const char*>> names;
        std::string full;
        while (listed && extras.ahead->given() + names.size() < extras.ahead->capacity()) {
            const char* name = tree_ahead(t, next, &regular);
            if (name == nullptr)
                break;
            ++next;
            if (!regular)
                continue;
            full.assign(dir).append(name);
            if (!write_name_skipped(state, full, false))
                names.emplace_back(next - 1, name);
        }
        // A few files are done sooner here than handed over: waking the
        // workers costs more (measured: a tree of 8 files a directory was
        // written more slowly with them).
        if (extras.ahead->given() > 0 || names.size() >= write_ahead_batch_min) {
            for (const auto& [key, name] : names) {
                if (!extras.ahead->room())
                    break;  // the rest are done here
                extras.ahead->add(key, listed, name);
            }
            extras.ahead->wake();
        }
    }
    extras.ahead_next = next;
    return found;
}

// Opens the object the walk just examined. No final link is followed unless
// links are followed anyway, and the open never waits (a FIFO or device put
// in the file's place would block a plain open): the descriptor is kept only
// when it names the object described by `want`. -1 with errno, or with
// errno 0 when something else now stands under the name.
int write_open_examined(const char* access, bool follow, const struct stat& want, struct stat* got)
{
    int flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | (follow ? 0 : O_NOFOLLOW);
    if (S_ISDIR(want.st_mode))
        flags |= O_DIRECTORY;
    // Only regular files and directories get here, whose reads never
    // wait: the non-blocking flag can stay.
    const int fd = tolv_open_examined(AT_FDCWD, access, flags, want, got);
    // A link or a non-directory now in its place.
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR))
        errno = 0;
    return fd;
}

// The data regions of a file with fewer blocks than its size, from the
// file system's own record of its holes; false when it has none to tell.
bool write_sparse_map(int fd, const struct stat& st, archive_entry* entry)
{
    if (st.st_size <= 0 || static_cast<std::int64_t>(st.st_blocks) * 512 >= st.st_size)
        return false;
    std::vector<std::pair<std::int64_t, std::int64_t>> regions;
    off_t pos = 0;
    while (pos < st.st_size) {
        const off_t data = lseek(fd, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                break;  // only a hole remains
            return false;
        }
        if (data >= st.st_size)
            break;
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0)
            return false;
        if (hole > st.st_size)
            hole = st.st_size;
        regions.emplace_back(data, hole - data);
        pos = hole;
    }
    lseek(fd, 0, SEEK_SET);
    if (regions.size() == 1 && regions[0].first == 0 && regions[0].second == st.st_size)
        return false;
    // The map ends at the file's end, so readers know a final hole.
    if (regions.empty() || regions.back().first + regions.back().second < st.st_size)
        regions.emplace_back(st.st_size, 0);
    archive_entry_sparse_clear(entry);
    for (const auto& [off, len] : regions)
        archive_entry_sparse_add_entry(entry, off, len);
    return true;
}

bool write_format_is_pax(archive* a)
{
    const int f = archive_format(a);
    return f == ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE || f == ARCHIVE_FORMAT_TAR_PAX_RESTRICTED;
}

// --mtime, --clamp-mtime, --owner, --group and --numeric-owner.
void write_apply_overrides(hemlo_state* state, archive_entry* entry)
{
    if (state->mtime_value) {
        const std::int64_t v = *state->mtime_value;
        if (!state->clamp_mtime || archive_entry_mtime(entry) > v ||
            (archive_entry_mtime(entry) == v && archive_entry_mtime_nsec(entry) > 0))
            archive_entry_set_mtime(entry, static_cast<time_t>(v), 0);
        // Other times never go later than the one asked for either.
        if (archive_entry_atime_is_set(entry) && archive_entry_atime(entry) >= v)
            archive_entry_set_atime(entry, static_cast<time_t>(v), 0);
        if (archive_entry_ctime_is_set(entry) && archive_entry_ctime(entry) >= v)
            archive_entry_set_ctime(entry, static_cast<time_t>(v), 0);
        if (archive_entry_birthtime_is_set(entry) && archive_entry_birthtime(entry) >= v)
            archive_entry_set_birthtime(entry, static_cast<time_t>(v), 0);
    }
    if (state->owner_id) {
        archive_entry_set_uid(entry, static_cast<uid_t>(*state->owner_id));
        archive_entry_copy_uname(entry, state->owner_name->empty() ? nullptr : state->owner_name->c_str());
    }
    if (state->group_id) {
        archive_entry_set_gid(entry, static_cast<gid_t>(*state->group_id));
        archive_entry_copy_gname(entry, state->group_name->empty() ? nullptr : state->group_name->c_str());
    }
    if (state->numeric_ids) {
        archive_entry_copy_uname(entry, nullptr);
        archive_entry_copy_gname(entry, nullptr);
    }
}

// Workers for the files ahead of the walk, as many as reader threads. A
// questioned name must not be read before it is answered for.
void write_start_ahead(hemlo_state* state)
{
    const unsigned threads = tolv_read_ahead::threads_for(state->threads);
    if (threads <= 1 || state->interactive)
        return;
    tolv_open_ahead::limits lim;
    // Attributes are read through the descriptor.
    lim.read = !(state->store_xattrs || state->store_acls);
    lim.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    if (!tolv_open_ahead::fit_open_files(lim))
        return;
    try {
        write_state().ahead = std::make_unique<tolv_open_ahead>(threads, lim);
    } catch (const std::system_error&) {
        // Without workers the walk does it all itself.
    }
}

} // namespace

// ---------------------------------------------------------------- modes

// The archive is written on a thread of its own whenever files are read
// on reader threads: the same bytes, while the next files are read.
static void write_set_write_thread(hemlo_state* state, archive* a)
{
    if (tolv_read_ahead::threads_for(state->threads) > 1)
        archive_write_set_write_thread(a, 1);
}

void tar_mode_c(hemlo_state* state)
{
    if ((state->arg_list == nullptr || *state->arg_list == nullptr) && state->names_file == nullptr)
        tolv_errc(1, 0, "no files or directories specified");

    archive* a = archive_write_new();
    if (a == nullptr)
        tolv_errc(1, ENOMEM, "Cannot allocate the archive writer");
    // An explicit compression or format wins over the name's suffix.
    if (state->auto_compress && state->compress_command == nullptr) {
        const auto_compression choice = auto_compression_for(state->archive_name);
        if (state->compression_letter == 0)
            state->compression_letter = choice.compression;
        if (state->format_name == nullptr)
            state->format_name = choice.format;
    }
    int r;
    if (state->format_name == nullptr) {
        r = archive_write_set_format_pax_restricted(a);
        state->format_name = "pax restricted";
    } else {
        r = archive_write_set_format_by_name(a, state->format_name);
    }
    if (r != ARCHIVE_OK) {
        tolv_escaped_printf(stderr, "Can't use format %s: %s", state->format_name, archive_error_string(a));
        std::fputc('\n', stderr);
        tolv_usage(hemlo_command);
    }

    if (state->block_bytes > 0) {
        archive_write_set_bytes_per_block(a, state->block_bytes);
        archive_write_set_bytes_in_last_block(a, state->block_bytes);
    } else {
        archive_write_set_bytes_per_block(a, 10240);
    }

    if (state->compress_command != nullptr) {
        if (archive_write_set_compression_program(a, state->compress_command) != ARCHIVE_OK)
            tolv_errc(1, 0, "%s", archive_error_string(a));
    } else {
        r = tolv_write_set_compression(a, state->compression_letter);
        if (r < ARCHIVE_WARN)
            tolv_errc(1, 0, "Unsupported compression option -%c", state->compression_letter);
        // A fixed time for the entries asks for a fixed gzip header too.
        if (state->compression_letter == 'z' && state->mtime_value)
            archive_write_set_compressor_options(a, "gzip:!timestamp");
        tolv_write_set_threads(a, state->compression_letter, state->threads);
    }

    if (state->options_text != nullptr && archive_write_set_options(a, state->options_text) != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", archive_error_string(a));
    // Archive data on a terminal is lost and can upset it.
    if (state->archive_name == nullptr && isatty(1))
        tolv_errc(1, 0, "Refusing to write archive data to a terminal");
    write_set_write_thread(state, a);
    // A warning (a costly compression level) is said once, and the
    // archive is written all the same.
    if (const int opened = archive_write_open_file(a, state->archive_name); opened == ARCHIVE_WARN) {
        tolv_warnc(0, "%s", archive_error_string(a));
    } else if (opened != ARCHIVE_OK) {
        const int err = tolv_system_errno(archive_errno(a));
        if (state->compress_command != nullptr)
            tolv_errc(1, err, "Cannot start compression program '%s': %s", state->compress_command,
                      archive_error_string(a));
        tolv_errc(1, err, "%s", archive_error_string(a));
    }
    write_archive(a, state);
}

auto_compression auto_compression_for(const char* archive_name)
{
    auto_compression choice;
    if (archive_name == nullptr)
        return choice;
    std::string_view name(archive_name);
    auto take = [&name](std::string_view suffix) {
        // A suffix alone is no name: ".gz" is a hidden file, not a gzip.
        if (name.size() <= suffix.size() || name.substr(name.size() - suffix.size()) != suffix)
            return false;
        name.remove_suffix(suffix.size());
        return true;
    };
    static const struct { const char* suffix; char compression; } tar_short[] = {
        {".tgz", 'z'}, {".tbz", 'j'}, {".tbz2", 'j'}, {".txz", 'J'},
        {".tlz", OPTION_LZMA}, {".tzst", OPTION_ZSTD},
    };
    for (const auto& t : tar_short)
        if (take(t.suffix)) {
            choice.compression = t.compression;
            return choice;
        }
    static const struct { const char* suffix; char compression; } compressions[] = {
        {".gz", 'z'}, {".bz2", 'j'}, {".xz", 'J'}, {".lzma", OPTION_LZMA},
        {".Z", 'Z'}, {".zst", OPTION_ZSTD}, {".lz4", OPTION_LZ4},
    };
    for (const auto& c : compressions)
        if (take(c.suffix)) {
            choice.compression = c.compression;
            break;
        }
    // Formats that name themselves; the rest (.tar, and .iso and others
    // that cannot be written) keep the default.
    static const struct { const char* suffix; const char* format; } formats[] = {
        {".cpio", "cpio"}, {".shar", "shar"}, {".zip", "zip"}, {".mtree", "mtree"}, {".ar", "ar"},
    };
    for (const auto& f : formats)
        if (take(f.suffix)) {
            choice.format = f.format;
            break;
        }
    return choice;
}

void test_for_append(hemlo_state* state)
{
    if ((state->arg_list == nullptr || *state->arg_list == nullptr) && state->names_file == nullptr)
        tolv_errc(1, 0, "no files or directories specified");
    if (state->archive_name == nullptr)
        tolv_errc(1, 0, "Cannot append to stdout.");
    struct stat st;
    if (stat(state->archive_name, &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode))
        tolv_errc(1, 0, "Cannot append to %s: not a regular file.", state->archive_name);
}

// -r and -u: find where the archive ends, then write from there.
static void write_append(hemlo_state* state, bool update)
{
    test_for_append(state);
    // The old members would stay plain while the new ones went through the
    // program: no reader could take the result.
    if (state->compress_command != nullptr)
        tolv_errc(1, 0, "Option %s is not permitted in mode -%c", "--use-compress-program", state->mode);
    const char* name = state->archive_name;
    if (update)
        state->dir_list.emplace();

    int flags = O_RDWR | O_CLOEXEC | (update ? 0 : O_CREAT);
    state->archive_fd = orvane::retry_eintr([&] { return open(name, flags, 0666); });
    if (state->archive_fd < 0)
        tolv_errc(1, errno, "Cannot open %s", name);

    int format = ARCHIVE_FORMAT_TAR_PAX_RESTRICTED;
    std::int64_t end_offset = 0;
    struct stat st;
    if (fstat(state->archive_fd, &st) != 0)
        tolv_errc(1, errno, "Cannot open %s", name);
    // An empty file is a new archive; the tar reader would call it unknown.
    if (!(S_ISREG(st.st_mode) && st.st_size == 0)) {
        orvane::read_ptr reader(archive_read_new());
        if (!reader)
            tolv_errc(1, ENOMEM, "Can't read archive %s", name);
        archive_read_support_compression_all(reader.get());
        archive_read_support_format_tar(reader.get());
        archive_read_support_format_gnutar(reader.get());
        const int block = update && state->block_bytes > 0 ? state->block_bytes : 10240;
        if (archive_read_open_fd(reader.get(), state->archive_fd, static_cast<std::size_t>(block)) != ARCHIVE_OK) {
            if (update)
                tolv_errc(1, 0, "Can't open %s: %s", name, archive_error_string(reader.get()));
            tolv_errc(1, tolv_system_errno(archive_errno(reader.get())), "Can't read archive %s: %s", name,
                      archive_error_string(reader.get()));
        }
        bool first = true;
        for (;;) {
            archive_entry* entry = nullptr;
            const int r = archive_read_next_header(reader.get(), &entry);
            if (first) {
                first = false;
                if (archive_compression(reader.get()) != ARCHIVE_COMPRESSION_NONE) {
                    reader.reset();
                    close(state->archive_fd);
                    state->archive_fd = -1;
                    tolv_errc(1, 0, "Cannot append to compressed archive.");
                }
            }
            if (r == ARCHIVE_OK || r == ARCHIVE_WARN) {
                format = archive_format(reader.get());
                if (update && archive_entry_pathname(entry) != nullptr)
                    add_dir_list(state, archive_entry_pathname(entry), archive_entry_mtime(entry),
                                 archive_entry_mtime_nsec(entry));
                continue;
            }
            if (r == ARCHIVE_EOF)
                break;
            // Anything but a clean end leaves the true end unknown; writing at
            // the last header would overwrite live members.
            const char* why = archive_error_string(reader.get());
            std::string reason = why != nullptr ? why : "damaged archive";
            reader.reset();
            close(state->archive_fd);
            state->archive_fd = -1;
            tolv_errc(1, 0, "Cannot append to %s: %s", name, reason.c_str());
        }
        end_offset = archive_read_header_position(reader.get());
    }

    archive* a = archive_write_new();
    if (a == nullptr)
        tolv_errc(1, ENOMEM, "Cannot allocate the archive writer");
    archive_write_set_compression_none(a);
    if (!update && state->format_name != nullptr) {
        archive_write_set_format_by_name(a, state->format_name);
        if ((format & ARCHIVE_FORMAT_BASE_MASK) != (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK))
            tolv_errc(1, 0, "Format %s is incompatible with the archive %s.", state->format_name, name);
    } else {
        // Our writer has no GNU dialect; ustar is what GNU readers take.
        if (format == ARCHIVE_FORMAT_TAR_GNUTAR)
            format = ARCHIVE_FORMAT_TAR_USTAR;
        archive_write_set_format(a, format);
    }
    if (update) {
        if (state->block_bytes > 0) {
            archive_write_set_bytes_per_block(a, state->block_bytes);
            archive_write_set_bytes_in_last_block(a, state->block_bytes);
        } else {
            archive_write_set_bytes_per_block(a, 10240);
        }
    }
    if (lseek(state->archive_fd, end_offset, SEEK_SET) < 0)
        tolv_errc(1, errno, "Could not seek to archive end");
    if (state->options_text != nullptr && archive_write_set_options(a, state->options_text) != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", archive_error_string(a));
    write_set_write_thread(state, a);
    if (archive_write_open_fd(a, state->archive_fd) != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", archive_error_string(a));
    write_archive(a, state);
    close(state->archive_fd);
    state->archive_fd = -1;
    if (update) {
        state->dir_list.reset();
        write_state().dir_exact.clear();
        write_state().dir_loose.clear();
    }
}

void tar_mode_r(hemlo_state* state) { write_append(state, false); }

void tar_mode_u(hemlo_state* state) { write_append(state, true); }

void add_dir_list(hemlo_state* state, const char* name, std::int64_t mtime_sec, std::int64_t mtime_nsec)
{
    try {
        if (!state->dir_list)
            state->dir_list.emplace();
        auto& list = *state->dir_list;
        auto& extras = write_state();
        auto [it, added] = extras.dir_exact.try_emplace(name, list.size());
        if (!added) {
            list[it->second].mtime_sec = mtime_sec;
            list[it->second].mtime_nsec = mtime_nsec;
            return;
        }
        list.push_back(dir_list_node{name, mtime_sec, mtime_nsec});
        extras.dir_loose.try_emplace(write_loose_name(name), list.size() - 1);
    } catch (const std::bad_alloc&) {
        tolv_errc(1, ENOMEM, "Can't read archive directory");
    }
}

int new_enough(hemlo_state* state, const char* path, const struct stat* status)
{
    return write_times_pass(state, status) && write_newer_than_archived(state, path, status) ? 1 : 0;
}

// ---------------------------------------------------------------- the run

void write_archive(archive* a, hemlo_state* state)
{
    try {
        state->data_buffer.assign(write_buffer_size, 0);
    } catch (const std::bad_alloc&) {
        tolv_errc(1, ENOMEM, "cannot allocate memory");
    }
    state->link_resolver = archive_entry_linkresolver_new();
    if (state->link_resolver == nullptr)
        tolv_errc(1, ENOMEM, "cannot create link resolver");
    archive_entry_linkresolver_set_strategy(state->link_resolver, archive_format(a));
    state->disk_reader = archive_read_disk_new();
    if (state->disk_reader == nullptr)
        tolv_errc(1, ENOMEM, "Cannot create read_disk object");
    archive_read_disk_set_standard_lookup(state->disk_reader);
    archive_read_disk_set_metadata(state->disk_reader, (state->store_xattrs ? ARCHIVE_READDISK_XATTRS : 0) |
                                                       (state->store_acls ? ARCHIVE_READDISK_ACLS : 0));
    write_state().links.clear();
    write_state().cache_dirs.clear();
    tolv_progress_begin(a, TOLV_PROGRESS_WRITE, -1);
    auto& extras = write_state();
    extras.state = state;
    extras.handle = a;
    // Some 12 MiB held at most: 9 files of 1 MiB and two pieces. Only when
    // asked for: files in the cache are read faster by this thread than
    // handed over piece by piece (measured: large files took up to a fifth
    // longer with 8 readers, and more processor time). The workers that
    // open files ahead are on by default.
    extras.held.start_readers(state->threads < 0 ? 1 : state->threads, write_piece_size, write_held_per_file);
    if (extras.held.readers)
        tolv_before_message = write_all_pending;
    write_start_ahead(state);

    if (state->names_file != nullptr)
        archive_names_from_file(state, a);

    char** args = state->arg_list;
    while (args != nullptr && *args != nullptr) {
        const char* arg = *args++;
        if (std::strncmp(arg, "-C", 2) == 0) {
            const char* dir = arg + 2;
            if (*dir == '\0') {
                if (*args == nullptr) {
                    // What was written so far is still closed properly below.
                    tolv_warnc(0, "%s", "Missing argument for -C");
                    state->exit_status = 1;
                    break;
                }
                dir = *args++;
            }
            set_chdir(state, dir);
            continue;
        }
        if (arg[0] != '/' && !(arg[0] == '@' && arg[1] == '/'))
            write_enter_dir(state);
        if (arg[0] == '@') {
            write_all_pending();
            if (append_archive_filename(state, a, arg + 1) != 0)
                break;
        } else {
            write_hierarchy(state, a, arg);
        }
    }
    state->arg_list = args;
    write_all_pending();
    tolv_before_message = nullptr;
    extras.held.readers.reset();
    extras.ahead.reset();

    // Names the link resolver still holds.
    for (;;) {
        archive_entry* entry = nullptr;
        archive_entry* spare = nullptr;
        archive_entry_linkify(state->link_resolver, &entry, &spare);
        if (entry == nullptr && spare == nullptr)
            break;
        write_linkified(state, a, entry, spare);
    }
    write_warn_unlinked(state);
    tolv_progress_end();

    if (archive_write_close(a) != ARCHIVE_OK) {
        tolv_warnc(0, "%s", archive_error_string(a));
        state->exit_status = 1;
    }

    state->data_buffer.clear();
    state->data_buffer.shrink_to_fit();
    archive_entry_linkresolver_free(state->link_resolver);
    state->link_resolver = nullptr;
    archive_read_finish(state->disk_reader);
    state->disk_reader = nullptr;
    write_state().links.clear();
    if (state->totals)
        std::fprintf(stderr, "Total bytes written: %s\n", tolv_i64toa(archive_position_compressed(a)));
    archive_write_finish(a);
}

void archive_names_from_file(hemlo_state* state, archive* a)
{
    state->next_is_dir = false;
    struct tolv_line_reader* lines = tolv_line_reader(state->names_file, state->null_names);
    while (const char* line = tolv_line_reader_next(lines)) {
        if (state->next_is_dir) {
            set_chdir(state, line);
            state->next_is_dir = false;
        } else if (!state->null_names && std::strcmp(line, "-C") == 0) {
            state->next_is_dir = true;
        } else {
            if (line[0] != '/')
                write_enter_dir(state);
            // The reader's text lives only until its next call.
            const std::string name(line);
            write_hierarchy(state, a, name.c_str());
        }
    }
    tolv_line_reader_free(lines);
    if (state->next_is_dir)
        tolv_errc(1, 0, "Unexpected end of filename list; directory expected after -C");
}

void write_hierarchy(hemlo_state* state, archive* a, const char* path)
{
    char policy = state->symlink_policy;
    std::unique_ptr<tree, tree_deleter> walker(tree_open(path));
    if (!walker) {
        tolv_warnc(errno, "%s: Cannot open", path);
        state->exit_status = 1;
        return;
    }
    tree* t = walker.get();
    tree_set_sorted(t, state->sort_names);
    bool first = true;
    dev_t first_dev = 0;
    // Files the link resolver may hand back after the walk has moved on are
    // opened by a path from this directory.
    const std::string start_dir = path[0] == '/' ? std::string() : write_current_dir();
    // Workers open the regular files ahead where the walk opens them before
    // examining them (below).
    const bool ahead = write_state().ahead && (policy == 0 || policy == 'P' || policy == 'H') &&
                       state->min_ctime_sec <= 0 && state->min_mtime_sec <= 0;
    if (ahead)
        tree_set_keep_dirs(t, true);
    write_state().ahead_next = 0;

    for (;;) {
        const int visit = tree_next(t);
        if (visit == 0)
            break;
        const bool replaced = tree_errno(t) == TREE_ERROR_REPLACED;
        if (visit == TREE_VISIT_FATAL)
            tolv_errc(1, tree_errno(t), "%s: Unable to continue traversing directory tree%s", tree_current_path(t),
                      replaced ? ": a directory on the way was moved" : "");
        if (visit == TREE_VISIT_DIR_ERROR) {
            if (replaced)
                tolv_warnc(0, "%s: Directory was replaced while being archived; not archived", tree_current_path(t));
            else
                tolv_warnc(tree_errno(t), "%s: Couldn't visit directory", tree_current_path(t));
            state->exit_status = 1;
            continue;
        }
        if (visit != TREE_VISIT_ENTRY)
            continue;

        const std::string name = tree_current_path(t);
        std::unique_ptr<tolv_opened> found = ahead ? write_take_ahead(state, t) : nullptr;
        if (write_name_skipped(state, name, true))
            continue;
        // A name the listing calls a regular file is opened first, without
        // following a final link, and examined through that descriptor:
        // one system call fewer than examining the name and then opening
        // it, and nothing can take its place in between. Not when a time
        // rule may leave most files out, which would open them for nothing.
        struct stat opened;
        fd_guard file;
        // Or its data, when a worker opened it and read it whole.
        std::unique_ptr<tolv_opened> data;
        bool opened_first = false;
        if ((policy == 0 || policy == 'P') && tree_current_listed_regular(t) && state->min_ctime_sec <= 0 &&
            state->min_mtime_sec <= 0) {
            if (found) {
                // A worker opened it as below; what it found is examined
                // here all the same.
                if (found->opened) {
                    opened = found->st;
                    tree_set_current_lstat(t, opened);
                    opened_first = S_ISREG(opened.st_mode);
                }
                if (opened_first) {
                    file.reset(found->release_fd());
                    if (found->read)
                        data = std::move(found);
                }
            } else {
                file.reset(write_open_retry(AT_FDCWD, tree_current_access_path(t),
                                            O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
                if (file.get() >= 0 && fstat(file.get(), &opened) == 0) {
                    tree_set_current_lstat(t, opened);
                    opened_first = S_ISREG(opened.st_mode);
                }
            }
            if (!opened_first)
                file.reset();  // examined again by name below
        }
        const struct stat* lst = tree_current_lstat(t);
        if (lst == nullptr) {
            tolv_warnc(errno, "%s: Cannot stat", name.c_str());
            state->exit_status = 1;
            continue;
        }

        bool logical = policy == 'L';
        if (policy == 'H') {
            logical = true;
            policy = 'P';
        }
        const struct stat* st = nullptr;
        bool descend = false;
        if (logical) {
            descend = tree_current_is_dir(t) != 0;
            archive_read_disk_set_symlink_logical(state->disk_reader);
            st = tree_current_stat(t);
            if (st == nullptr)
                logical = false;  // a dangling link is stored as a link
        }
        if (!logical) {
            descend = tree_current_is_physical_dir(t) != 0;
            archive_read_disk_set_symlink_physical(state->disk_reader);
            st = lst;
        }

        if (first) {
            first = false;
            first_dev = lst->st_dev;
        } else if (descend && state->one_file_system && st->st_dev != first_dev) {
            descend = false;
        }
        if (descend && tree_current_is_ancestor(t)) {
            tolv_warnc(0, "%s: Symbolic link loop; not descending", name.c_str());
            state->exit_status = 1;
            descend = false;
        }

        // The time rule picks entries, not subtrees: an old directory may
        // hold new files.
        if (!write_times_pass(state, st)) {
            if (descend && !state->no_recursion)
                tree_descend(t);
            continue;
        }

        // Regular files (for their data) and directories (for their
        // attributes) are opened now, and everything about them is taken
        // from that descriptor: a name swapped for something else after the
        // examination above is skipped, never read.
        const bool wants_metadata = state->store_xattrs || state->store_acls;
        if (opened_first) {
            st = &opened;
        } else if (S_ISREG(st->st_mode) || (S_ISDIR(st->st_mode) && wants_metadata)) {
            file.reset(write_open_examined(tree_current_access_path(t), logical, *st, &opened));
            // Without data to read, an object that cannot be opened (no read
            // permission) is still described from its examination.
            if (file.get() < 0 && errno != 0 && (S_ISDIR(st->st_mode) || st->st_size == 0)) {
                // nothing to do: described by name below
            } else if (file.get() < 0) {
                if (errno == 0)
                    tolv_warnc(0, "%s: File was replaced while being archived; not archived", name.c_str());
                else
                    tolv_warnc(errno, "%s: could not open file", name.c_str());
                state->exit_status = 1;
                continue;
            } else {
                st = &opened;
            }
        }

        if (descend && state->exclude_caches && write_is_cache_dir(tree_current_access_path(t)))
            write_state().cache_dirs.insert(name);

        entry_ptr entry = write_new_entry();
        if (!entry)
            tolv_errc(1, ENOMEM, "Can't allocate entry");
        archive_entry_copy_pathname(entry.get(), name.c_str());
        archive_entry_copy_sourcepath(entry.get(), tree_current_access_path(t));
        const int r = archive_read_disk_entry_from_file(state->disk_reader, entry.get(), file.get(), st);
        if (r != ARCHIVE_OK)
            tolv_warnc(tolv_system_errno(archive_errno(state->disk_reader)), "%s",
                       archive_error_string(state->disk_reader));
        if (r < ARCHIVE_WARN) {
            state->exit_status = 1;
            continue;
        }
        write_apply_overrides(state, entry.get());
        if (S_ISREG(st->st_mode) && !state->no_sparse && write_format_is_pax(a))
            write_sparse_map(file.get(), *st, entry.get());
        if (!S_ISREG(st->st_mode))
            file.reset();

        // The name is edited first so that -u compares the name the archive
        // holds; the walk itself goes on below directories either way.
        bool archive_it = edit_pathname(state, entry.get()) == 0;
        if (archive_it && !write_newer_than_archived(state, archive_entry_pathname(entry.get()), st))
            archive_it = false;
        if (archive_it && state->interactive && !yes("add '%s'", name.c_str()))
            continue;
        if (descend && !state->no_recursion)
            tree_descend(t);
        if (!archive_it)
            continue;

        auto& extras = write_state();
        std::string verbose_name;
        if (!extras.held.readers) {
            tolv_progress_tick();  // before the verbose line opens
            if (state->verbosity)
                safe_fprintf(stderr, "a %s", archive_entry_pathname(entry.get()));
        } else if (state->verbosity) {
            verbose_name = archive_entry_pathname(entry.get());
        }
        if (!S_ISREG(st->st_mode))
            archive_entry_set_size(entry.get(), 0);

        if (S_ISREG(st->st_mode) && st->st_nlink > 1) {
            if (name[0] == '/') {
                archive_entry_copy_sourcepath(entry.get(), name.c_str());
            } else if (!start_dir.empty()) {
                archive_entry_copy_sourcepath(entry.get(), (start_dir + "/" + name).c_str());
            }
        }
        if (!S_ISDIR(st->st_mode) && st->st_nlink > 1) {
            auto& tally = write_state().links[{st->st_dev, st->st_ino}];
            if (tally.seen++ == 0) {
                tally.name = name;
                tally.nlink = static_cast<unsigned int>(st->st_nlink);
            }
        }

        archive_entry* const own = entry.get();
        archive_entry* out = entry.release();
        archive_entry* spare = nullptr;
        archive_entry_linkify(state->link_resolver, &out, &spare);
        if (!extras.held.readers) {
            write_linkified(state, a, out, spare, own, file.release(), nullptr, data.get());
            if (state->verbosity)
                std::fprintf(stderr, "\n");
            continue;
        }
        write_pending p;
        p.out.reset(out);
        p.spare.reset(spare);
        p.own = own;
        p.fd = file.release();
        p.data = std::move(data);
        p.verbose_name = std::move(verbose_name);
        // Only data read from start to end goes to a reader: sparse
        // regions are read at their offsets when written, and a tar link
        // member carries no data.
        const bool tar_link = (archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR &&
                              archive_entry_hardlink(own) != nullptr;
        const bool sparse = archive_entry_sparse_count(own) > 0 && write_format_is_pax(a) &&
                            archive_entry_hardlink(own) == nullptr;
        if (p.fd >= 0 && (out == own || spare == own) && archive_entry_size(own) >= write_read_ahead_min &&
            !tar_link && !sparse) {
            p.read_ahead = true;
            p.size = archive_entry_size(own);
        }
        extras.held.hold(std::move(p), write_held);
    }
    // Names of this walk not reached.
    if (ahead)
        write_state().ahead->clear();
}

static int write_job_data(hemlo_state* state, archive* a, archive_entry* entry, tolv_read_job& job);
static int write_read_data(hemlo_state* state, archive* a, archive_entry* entry, const tolv_opened& data);

void write_entry_backend(hemlo_state* state, archive* a, archive_entry* entry)
{
    write_entry_backend_fd(state, a, entry, -1);
}

// `fd`, when not -1, is the entry's file, opened and checked by the walk
// (and owned from here on). Otherwise a file with data is opened again by
// its source path and must still be the object the entry describes.
void write_entry_backend_fd(hemlo_state* state, archive* a, archive_entry* entry, int fd, tolv_read_job* job,
                            const tolv_opened* data)
{
    tolv_progress_tick();
    fd_guard file(fd);
    // Declared after the descriptor so that it ends first: no reader may
    // use a closed descriptor.
    struct job_stop {
        tolv_read_job* job;
        ~job_stop()
        {
            if (job != nullptr)
                job->cancel();
        }
    } stop{job};
    if (archive_entry_size(entry) > 0 && file.get() < 0 && data == nullptr) {
        const char* source = archive_entry_sourcepath(entry);
        file.reset(write_open_source(source != nullptr ? source : ""));
        int err = errno;
        struct stat st;
        if (file.get() >= 0 && fstat(file.get(), &st) == 0 &&
            (st.st_dev != archive_entry_dev(entry) || static_cast<std::int64_t>(st.st_ino) != archive_entry_ino64(entry) ||
             (st.st_mode & S_IFMT) != archive_entry_filetype(entry))) {
            file.reset();
            err = 0;
        }
        if (file.get() < 0) {
            if (state->verbosity)
                std::fprintf(stderr, ": %s", err != 0 ? std::strerror(err) : "File was replaced while being archived");
            else if (err == 0)
                tolv_warnc(0, "%s: File was replaced while being archived; not archived", archive_entry_pathname(entry));
            else
                tolv_warnc(err, "%s: could not open file", archive_entry_pathname(entry));
            state->exit_status = 1;
            return;
        }
    }

    const int r = archive_write_header(a, entry);
    if (r != ARCHIVE_OK) {
        if (state->verbosity)
            safe_fprintf(stderr, ": %s", archive_error_string(a));
        else
            tolv_warnc(0, "%s: %s", archive_entry_pathname(entry), archive_error_string(a));
    }
    if (r == ARCHIVE_FATAL)
        std::exit(1);
    if (r < ARCHIVE_WARN) {
        // A socket cannot be restored from an archive anyway; a format that
        // has no place for one skips it with the warning above.
        if (archive_entry_filetype(entry) != AE_IFSOCK)
            state->exit_status = 1;
        return;
    }
    if (data != nullptr && archive_entry_size(entry) > 0) {
        if (write_read_data(state, a, entry, *data) != 0)
            std::exit(1);
    } else if (file.get() >= 0 && archive_entry_size(entry) > 0 &&
               (job != nullptr ? write_job_data(state, a, entry, *job) : write_file_data(state, a, entry, file.get())) != 0) {
        std::exit(1);
    }
}

// Writes one piece of a file's data: 1 when it went out whole, 0 when the
// write was short (the member ends there), -1 when the write failed.
static int write_data_piece(hemlo_state* state, archive* a, archive_entry* entry, const void* data, std::size_t size,
                            std::int64_t& progress)
{
    if (need_report())
        report_write(state, a, entry, progress);
    tolv_progress_tick();
    const ssize_t written = archive_write_data(a, data, size);
    if (written < 0) {
        tolv_warnc(0, "%s", archive_error_string(a));
        return -1;
    }
    progress += written;
    if (written < static_cast<ssize_t>(size)) {
        tolv_warnc(0, "%s: Truncated write; file may have grown while being archived.",
                   archive_entry_pathname(entry));
        return 0;
    }
    return 1;
}

// A file that ended before its recorded size: the writer pads the member.
static void write_check_shrunk(hemlo_state* state, archive_entry* entry, std::int64_t expected, std::int64_t progress)
{
    if (progress < expected) {
        tolv_warnc(0, "%s: File shrank by %s bytes; padding with zeros", archive_entry_pathname(entry),
                   tolv_i64toa(expected - progress));
        state->exit_status = 1;
    }
}

// write_file_data with the reads done ahead by a reader thread: the same
// writes and the same messages.
static int write_job_data(hemlo_state* state, archive* a, archive_entry* entry, tolv_read_job& job)
{
    const std::int64_t expected = archive_entry_size(entry);
    std::int64_t progress = 0;
    for (;;) {
        const tolv_read_job::piece piece = job.next();
        if (piece.size == 0 && piece.error != 0) {
            tolv_warnc(piece.error, "%s: Read error", archive_entry_pathname(entry));
            state->exit_status = 1;
            return 0;
        }
        if (piece.size == 0)
            break;
        if (const int w = write_data_piece(state, a, entry, piece.data, piece.size, progress); w <= 0)
            return w;
    }
    write_check_shrunk(state, entry, expected, progress);
    return 0;
}

// write_file_data with the file read whole ahead: the same writes, piece by
// piece, and the same messages.
static int write_read_data(hemlo_state* state, archive* a, archive_entry* entry, const tolv_opened& data)
{
    const std::int64_t expected = archive_entry_size(entry);
    const std::size_t piece = state->data_buffer.size();
    std::int64_t progress = 0;
    for (std::size_t at = 0; at < data.size;) {
        const std::size_t n = std::min(piece, data.size - at);
        if (const int w = write_data_piece(state, a, entry, data.data.get() + at, n, progress); w <= 0)
            return w;
        at += n;
    }
    if (data.read_error != 0) {
        tolv_warnc(data.read_error, "%s: Read error", archive_entry_pathname(entry));
        state->exit_status = 1;
        return 0;
    }
    write_check_shrunk(state, entry, expected, progress);
    return 0;
}

// The regions of a sparse entry, as the pax writer takes them: their bytes
// back to back. A region the file no longer fills is padded by the writer.
static int write_sparse_data(hemlo_state* state, archive* a, archive_entry* entry, int fd)
{
    auto& buffer = state->data_buffer;
    std::int64_t progress = 0;
    std::int64_t off, len;
    archive_entry_sparse_reset(entry);
    while (archive_entry_sparse_next(entry, &off, &len) == ARCHIVE_OK) {
        while (len > 0) {
            const auto want = static_cast<std::size_t>(std::min<std::int64_t>(len, static_cast<std::int64_t>(buffer.size())));
            const ssize_t n =
                orvane::retry_eintr([&] { return pread(fd, buffer.data(), want, static_cast<off_t>(off)); });
            if (n < 0) {
                tolv_warnc(errno, "%s: Read error", archive_entry_pathname(entry));
                state->exit_status = 1;
                return 0;
            }
            if (n == 0) {
                tolv_warnc(0, "%s: File shrank while being archived; padding with zeros", archive_entry_pathname(entry));
                state->exit_status = 1;
                return 0;
            }
            if (need_report())
                report_write(state, a, entry, progress);
            const ssize_t written = archive_write_data(a, buffer.data(), static_cast<std::size_t>(n));
            if (written < 0) {
                tolv_warnc(0, "%s", archive_error_string(a));
                return -1;
            }
            progress += written;
            off += n;
            len -= n;
        }
    }
    return 0;
}

int write_file_data(hemlo_state* state, archive* a, archive_entry* entry, int fd)
{
    if (archive_entry_sparse_count(entry) > 0 && write_format_is_pax(a) && archive_entry_hardlink(entry) == nullptr)
        return write_sparse_data(state, a, entry, fd);
    auto& buffer = state->data_buffer;
    const std::int64_t expected = archive_entry_size(entry);
    std::int64_t progress = 0;
    for (;;) {
        // One byte more than what is left: a short read then ends the file
        // without a further read just to see its end, and a full one shows
        // that it grew.
        std::size_t want = buffer.size();
        if (const std::int64_t left = expected - progress; left >= 0 && static_cast<std::uint64_t>(left) < want)
            want = static_cast<std::size_t>(left) + 1;
        const ssize_t n = write_read_retry(fd, buffer.data(), want);
        if (n < 0) {
            // The member is padded to its recorded size; the archive stays
            // readable but the file is not in it whole.
            tolv_warnc(errno, "%s: Read error", archive_entry_pathname(entry));
            state->exit_status = 1;
            return 0;
        }
        if (n == 0)
            break;
        if (const int w = write_data_piece(state, a, entry, buffer.data(), static_cast<std::size_t>(n), progress);
            w <= 0)
            return w;
        if (static_cast<std::size_t>(n) < want && progress >= expected)
            break;
    }
    write_check_shrunk(state, entry, expected, progress);
    return 0;
}

// ---------------------------------------------------------------- @archive

int append_archive_filename(hemlo_state* state, archive* a, const char* name)
{
    orvane::read_ptr source(archive_read_new());
    if (!source)
        tolv_errc(1, ENOMEM, "Can't read archive %s", name);
    archive_read_support_compression_all(source.get());
    archive_read_support_format_all(source.get());
    if (state->keep_absolute_paths)
        archive_read_set_format_options(source.get(), "mtree:content-outside");
    const char* file = std::strcmp(name, "-") == 0 ? nullptr : name;
    // Reading the archive being written would copy its own new members
    // back into it, and go on as long as it keeps growing.
    struct stat out_st, in_st;
    const bool have_out = state->archive_fd >= 0 ? fstat(state->archive_fd, &out_st) == 0
        : state->archive_name != nullptr && stat(state->archive_name, &out_st) == 0;
    if (have_out && S_ISREG(out_st.st_mode) &&
        (file == nullptr ? fstat(0, &in_st) : stat(file, &in_st)) == 0 &&
        in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
        tolv_warnc(0, "%s: Can't add archive to itself", name);
        state->exit_status = 1;
        return 0;
    }
    if (state->threads == 1)
        archive_read_set_filter_options(source.get(), "gzip:threads=1");
    if (archive_read_open_file(source.get(), file, 10240) != ARCHIVE_OK) {
        tolv_warnc(0, "%s", archive_error_string(source.get()));
        state->exit_status = 1;
        return 0;
    }
    const int r = append_archive(state, a, source.get());
    if (r != ARCHIVE_OK) {
        tolv_warnc(0, "Error reading archive %s: %s", name, archive_error_string(source.get()));
        state->exit_status = 1;
    }
    return r;
}

// Reads the current entry's data into a temporary file and sets the
// entry's size from it; null (with a warning and status 1) on failure.
static FILE* spool_entry_data(hemlo_state* state, archive* source, archive_entry* entry)
{
    const char* name = archive_entry_pathname(entry);
    std::unique_ptr<FILE, int (*)(FILE*)> f(std::tmpfile(), std::fclose);
    if (!f) {
        tolv_warnc(errno, "%s: Can't create a temporary file", name ? name : "");
        state->exit_status = 1;
        archive_read_data_skip(source);
        return nullptr;
    }
    auto& buffer = state->data_buffer;
    std::int64_t total = 0;
    for (;;) {
        const ssize_t n = archive_read_data(source, buffer.data(), buffer.size());
        if (n < 0) {
            tolv_warnc(0, "%s: %s", name ? name : "", archive_error_string(source));
            state->exit_status = 1;
            return nullptr;
        }
        if (n == 0)
            break;
        if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), f.get()) != static_cast<std::size_t>(n)) {
            tolv_warnc(errno, "%s: Can't write a temporary file", name ? name : "");
            state->exit_status = 1;
            archive_read_data_skip(source);
            return nullptr;
        }
        total += n;
    }
    std::rewind(f.get());
    archive_entry_set_size(entry, total);
    return f.release();
}

static int copy_spooled_data(hemlo_state* state, archive* a, FILE* f, archive_entry* entry)
{
    auto& buffer = state->data_buffer;
    for (;;) {
        const std::size_t n = std::fread(buffer.data(), 1, buffer.size(), f);
        if (n == 0) {
            if (std::ferror(f)) {
                tolv_warnc(errno, "%s: Can't read a temporary file", archive_entry_pathname(entry));
                state->exit_status = 1;
            }
            return 0;
        }
        const ssize_t written = archive_write_data(a, buffer.data(), n);
        if (written < static_cast<ssize_t>(n)) {
            tolv_warnc(0, "%s", archive_error_string(a));
            return -1;
        }
    }
}

int append_archive(hemlo_state* state, archive* a, archive* source)
{
    for (;;) {
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(source, &entry);
        if (r == ARCHIVE_EOF)
            return ARCHIVE_OK;
        if (r == ARCHIVE_WARN) {
            // A warning still gives an entry; stopping here would drop the
            // rest of the archive. But the entry may be wrong (a damaged
            // header), as listing or extracting it would say too.
            tolv_warnc(0, "%s", archive_error_string(source));
            if (!tolv_only_name_conversion_warning(source, r))
                state->exit_status = 1;
        } else if (r == ARCHIVE_FAILED) {
            // That one entry cannot be had (an mtree file whose data is not
            // on the disk); the ones after it still can.
            tolv_warnc(0, "%s", archive_error_string(source));
            state->exit_status = 1;
            continue;
        } else if (r != ARCHIVE_OK) {
            return r;
        }
        const char* name = archive_entry_pathname(entry);
        if (name == nullptr)
            name = "";
        // Entries that carry no inode-change time are judged by their modification time.
        struct stat times = *archive_entry_stat(entry);
        if (!archive_entry_ctime_is_set(entry))
            times.st_ctim = times.st_mtim;
        if (!new_enough(state, name, &times) || tolv_excluded(state->matching, name) ||
            (state->interactive && !yes("copy '%s'", name)))
            continue;
        tolv_progress_tick();  // before the verbose line opens
        if (state->verbosity)
            safe_fprintf(stderr, "a %s", name);
        if (need_report())
            report_write(state, a, entry, 0);

        // cpio keeps the data with the last name of a file, as a link that
        // carries data; tar link members carry none, so such an entry is
        // written as a file of its own rather than lose its data.
        if ((archive_format(a) & ARCHIVE_FORMAT_BASE_MASK) == ARCHIVE_FORMAT_TAR &&
            archive_entry_hardlink(entry) != nullptr && archive_entry_size(entry) > 0)
            archive_entry_copy_hardlink(entry, nullptr);

        // Some sources (a zip written to a pipe) tell a member's size only
        // after its data, but the header written here needs it first: such
        // data is held in a temporary file until its size is known.
        std::unique_ptr<FILE, int (*)(FILE*)> spool(nullptr, std::fclose);
        if (archive_entry_filetype(entry) == AE_IFREG && !archive_entry_size_is_set(entry)) {
            spool.reset(spool_entry_data(state, source, entry));
            if (!spool) {
                if (state->verbosity)
                    std::fprintf(stderr, "\n");
                continue;
            }
        }

        write_apply_overrides(state, entry);
        r = archive_write_header(a, entry);
        if (r != ARCHIVE_OK) {
            if (state->verbosity)
                safe_fprintf(stderr, ": %s", archive_error_string(a));
            else
                tolv_warnc(0, "%s: %s", name, archive_error_string(a));
        }
        if (r == ARCHIVE_FATAL)
            std::exit(1);
        if (r >= ARCHIVE_WARN) {
            if (spool) {
                if (copy_spooled_data(state, a, spool.get(), entry) != 0)
                    std::exit(1);
            } else if (archive_entry_size(entry) == 0) {
                archive_read_data_skip(source);
            } else if (copy_file_data(state, a, source, entry) != 0) {
                std::exit(1);
            }
        } else {
            state->exit_status = 1;
        }
        if (state->verbosity)
            std::fprintf(stderr, "\n");
    }
}

int copy_file_data(hemlo_state* state, archive* a, archive* source, archive_entry* entry)
{
    auto& buffer = state->data_buffer;
    std::int64_t progress = 0;
    for (;;) {
        const ssize_t n = archive_read_data(source, buffer.data(), buffer.size());
        if (n < 0) {
            // A damaged member: what was copied is padded, the rest is lost.
            tolv_warnc(0, "%s: %s", archive_entry_pathname(entry), archive_error_string(source));
            state->exit_status = 1;
            return 0;
        }
        if (n == 0)
            return 0;
        if (need_report())
            report_write(state, a, entry, progress);
        tolv_progress_tick();
        const ssize_t written = archive_write_data(a, buffer.data(), static_cast<std::size_t>(n));
        if (written < n) {
            tolv_warnc(0, "%s", archive_error_string(a));
            return -1;
        }
        progress += written;
    }
}

void report_write(hemlo_state* state, archive* a, archive_entry* entry, std::int64_t progress)
{
    const std::int64_t in = archive_position_uncompressed(a);
    const std::int64_t out = archive_position_compressed(a);
    // No ratio before any input, and none below zero when the output grew.
    unsigned percent = 0;
    if (in > 0 && out < in)
        percent = static_cast<unsigned>((static_cast<std::uint64_t>(in - out) * 100u) / static_cast<std::uint64_t>(in));
    if (state->verbosity)
        std::fprintf(stderr, "\n");
    std::fprintf(stderr, "In: %d files, %s bytes;", archive_file_count(a), tolv_i64toa(in));
    std::fprintf(stderr, " Out: %s bytes, compression %u%%\n", tolv_i64toa(out), percent);
    safe_fprintf(stderr, "Current: %s (%s", archive_entry_pathname(entry), tolv_i64toa(progress));
    std::fprintf(stderr, "/%s bytes)\n", tolv_i64toa(archive_entry_size(entry)));
}
