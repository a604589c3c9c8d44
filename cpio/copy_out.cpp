// ravik -o: archives the files named on standard input; the entry writer
// that -p shares.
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
#include "open_ahead.h"
#include "progress.h"
#include "read_ahead.h"
#include "read_ahead_queue.h"

void ravik_open_disk_reader(cpio_state* state)
{
    state->disk_reader = archive_read_disk_new();
    if (state->disk_reader == nullptr)
        tolv_errc(1, 0, "Failed to allocate archive object");
    if (state->follow_links)
        archive_read_disk_set_symlink_logical(state->disk_reader);
    else
        archive_read_disk_set_symlink_physical(state->disk_reader);
    if (archive_read_disk_set_standard_lookup(state->disk_reader) != ARCHIVE_OK)
        tolv_errc(1, ENOMEM, "No memory");
    // cpio archives have no room for attributes; pass mode still copies them.
    if (state->mode != 'p')
        archive_read_disk_set_metadata(state->disk_reader, 0);
}

// -o with reader threads: entries made but not yet written, oldest first.
// A large regular file is opened when its entry is made and read ahead on
// a reader thread (at most ravik_jobs_max at a time); everything is
// written, and every message said, in the order of the names.
namespace {

constexpr std::size_t ravik_pending_max = 32;
constexpr std::size_t ravik_jobs_max = 8;
constexpr std::int64_t ravik_read_ahead_min = 64 * 1024;
constexpr std::size_t ravik_piece_size = 128 * 1024;

struct ravik_pending {
    orvane::entry_ptr entry;
    int fd = -1;
    int open_error = 0;
    bool read_ahead = false;
    std::shared_ptr<tolv_read_job> job;
    // Or what a worker found ahead, data and all.
    std::unique_ptr<tolv_opened> found;

    std::int64_t read_size() const { return archive_entry_size(entry.get()); }
};

// Names read and not yet archived, as many as there is room for, are
// examined, opened and read by workers meanwhile.
constexpr std::size_t ravik_names_ahead = 256;

struct ravik_ahead_state {
    tolv_held_entries<ravik_pending> held{ravik_pending_max, ravik_jobs_max};
    std::unique_ptr<tolv_open_ahead> pool;
    // The names are paths from the working directory, which -o keeps.
    std::shared_ptr<const tolv_open_dir> here;
    cpio_state* state = nullptr;
};

ravik_ahead_state& ravik_ahead()
{
    static ravik_ahead_state ahead;
    return ahead;
}

// Workers for the names ahead, as many as reader threads; none for one.
void ravik_start_ahead(cpio_state* state)
{
    auto& ahead = ravik_ahead();
    const unsigned threads = tolv_read_ahead::threads_for(state->threads);
    if (threads <= 1)
        return;
    tolv_open_ahead::limits lim;
    lim.entries = ravik_names_ahead;
    lim.examine_first = true;
    lim.stat_flags = state->follow_links ? 0 : AT_SYMLINK_NOFOLLOW;
    // As the main thread opens them: the object examined, without waiting.
    lim.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    if (!tolv_open_ahead::fit_open_files(lim))
        return;
    try {
        ahead.here = std::make_shared<const tolv_open_dir>(AT_FDCWD);
        ahead.pool = std::make_unique<tolv_open_ahead>(threads, lim);
    } catch (const std::exception&) {
        // Without workers every name is done here.
        ahead.pool.reset();
    }
}

} // namespace

static int ravik_write_entry(cpio_state* state, archive_entry* entry, int opened, int open_error,
                             tolv_read_job* job, tolv_opened* found = nullptr);
static int ravik_file_to_archive(cpio_state* state, const char* srcpath, std::unique_ptr<tolv_opened> found);

static void ravik_write_held(ravik_pending& p)
{
    ravik_write_entry(ravik_ahead().state, p.entry.get(), p.fd, p.open_error, p.job.get(), p.found.get());
}

// Before any message, and before the names the resolver still holds.
static void ravik_write_all_pending()
{
    ravik_ahead().held.write_all(ravik_write_held);
}

// The error number for a source that is no longer the file examined.
constexpr int ravik_replaced = -1;

// Opens the file `entry` was made from, for its data. The name may lead
// elsewhere now (a directory on the way swapped for a link, say): only the
// object examined is read, else the error is ravik_replaced. Without
// waiting, in case a FIFO now stands there.
static int ravik_open_examined(const std::string& path, archive_entry* entry, int* error)
{
    struct stat got;
    const int fd = tolv_open_examined(AT_FDCWD, path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY,
                                      *archive_entry_stat(entry), &got);
    *error = fd >= 0 ? 0 : errno != 0 ? errno : ravik_replaced;
    return fd;
}

// Takes `entry` (owned from here on) to be written after those before it,
// with what a worker found for it, if anything.
static void ravik_hold_entry(archive_entry* entry, std::unique_ptr<tolv_opened> found)
{
    ravik_pending p;
    p.entry.reset(entry);
    p.fd = -2;  // opened when written
    if (found && found->opened && !found->read && archive_entry_size(entry) >= ravik_read_ahead_min) {
        p.fd = found->release_fd();
        p.read_ahead = true;
    } else if (found) {
        p.found = std::move(found);
    } else if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size(entry) >= ravik_read_ahead_min) {
        const char* s = archive_entry_sourcepath(entry);
        const char* name = s != nullptr ? s : archive_entry_pathname(entry);
        p.fd = ravik_open_examined(name != nullptr ? name : "", entry, &p.open_error);
        p.read_ahead = p.fd >= 0;
    }
    ravik_ahead().held.hold(std::move(p), ravik_write_held);
}

void ravik_names_from_stdin(cpio_state* state)
{
    auto& ahead = ravik_ahead();
    ahead.state = state;
    // Interactive renaming asks between entries; links made in place of
    // copies need no data.
    if (state->mode == 'o' && !state->rename_interactively && !state->link_instead)
        ahead.held.start_readers(state->threads < 0 ? 1 : state->threads, ravik_piece_size, 8 * ravik_piece_size);
    if (ahead.held.readers)
        tolv_before_message = ravik_write_all_pending;
    if (state->mode == 'o' && !state->rename_interactively && !state->link_instead)
        ravik_start_ahead(state);
    struct tolv_line_reader* lr = tolv_line_reader("-", state->null_names);
    if (!ahead.pool) {
        while (const char* p = tolv_line_reader_next(lr))
            file_to_archive(state, p);
    } else {
        // Names are read ahead only as far as they are already in: waiting
        // for more would hold back the ones before them.
        std::deque<std::string> names;
        std::uint64_t front_key = 1;  // that of names.front()
        bool end = false;
        for (;;) {
            if (names.empty() || ahead.pool->low()) {
                bool added = false;
                while (!end && names.size() < ravik_names_ahead && (names.empty() || tolv_line_reader_ready(lr))) {
                    const char* p = tolv_line_reader_next(lr);
                    if (p == nullptr) {
                        end = true;
                        break;
                    }
                    names.emplace_back(p);
                    // The name archived next is done here: a worker would
                    // only make it wait.
                    if (names.size() > 1 && ahead.pool->room()) {
                        ahead.pool->add(front_key + names.size() - 1, ahead.here, names.back());
                        added = true;
                    }
                }
                if (added)
                    ahead.pool->wake();
            }
            if (names.empty())
                break;
            std::unique_ptr<tolv_opened> found = ahead.pool->take(front_key++);
            const std::string name = std::move(names.front());
            names.pop_front();
            ravik_file_to_archive(state, name.c_str(), std::move(found));
        }
    }
    tolv_line_reader_free(lr);
    ravik_write_all_pending();
    tolv_before_message = nullptr;
    ahead.held.readers.reset();
    ahead.pool.reset();
    ahead.here.reset();
}

void mode_out(cpio_state* state)
{
    if (state->append)
        tolv_errc(1, 0, "Append mode not yet supported.");
    ravik_open_disk_reader(state);

    archive* out = archive_write_new();
    if (out == nullptr)
        tolv_errc(1, 0, "Failed to allocate archive object");
    state->output = out;
    if (tolv_write_set_compression(out, state->compression_letter) < ARCHIVE_WARN)
        tolv_errc(1, 0, "Requested compression not available");
    if (archive_write_set_format_by_name(out, state->format_name) != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", archive_error_string(out));
    tolv_write_set_threads(out, state->compression_letter, state->threads);
    if (state->options_text != nullptr && archive_write_set_options(out, state->options_text) != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", archive_error_string(out));
    archive_write_set_bytes_per_block(out, state->block_bytes);

    state->link_resolver = archive_entry_linkresolver_new();
    if (state->link_resolver == nullptr)
        tolv_errc(1, ENOMEM, "No memory");
    archive_entry_linkresolver_set_strategy(state->link_resolver, archive_format(out));

    // Archive data on a terminal is lost and can upset it.
    if (state->archive_name == nullptr && isatty(1))
        tolv_errc(1, 0, "Refusing to write archive data to a terminal");
    // A warning (a costly compression level) is said once, and the
    // archive is written all the same.
    // The archive is written on a thread of its own whenever files are
    // read on reader threads: the same bytes, while the next files are read.
    if (tolv_read_ahead::threads_for(state->threads) > 1)
        archive_write_set_write_thread(out, 1);
    if (const int opened = archive_write_open_file(out, state->archive_name); opened == ARCHIVE_WARN)
        tolv_warnc(0, "%s", archive_error_string(out));
    else if (opened != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", archive_error_string(out));
    tolv_progress_begin(out, TOLV_PROGRESS_WRITE, -1);

    ravik_names_from_stdin(state);

    // Entries the resolver still holds go out now.
    for (;;) {
        archive_entry* entry = nullptr;
        archive_entry* spare = nullptr;
        archive_entry_linkify(state->link_resolver, &entry, &spare);
        if (entry == nullptr)
            break;
        entry_to_archive(state, entry);
        archive_entry_free(entry);
    }
    ravik_end_archive(state, out, archive_write_close);
    archive_write_finish(out);
    state->output = nullptr;
    archive_entry_linkresolver_free(state->link_resolver);
    state->link_resolver = nullptr;
    archive_read_finish(state->disk_reader);
    state->disk_reader = nullptr;
}

int file_to_archive(cpio_state* state, const char* srcpath)
{
    return ravik_file_to_archive(state, srcpath, nullptr);
}

// `found`, when set, is what a worker found examining and opening the name
// ahead, used as if done here.
static int ravik_file_to_archive(cpio_state* state, const char* srcpath, std::unique_ptr<tolv_opened> found)
{
    orvane::entry_ptr entry(archive_entry_new());
    if (!entry)
        tolv_errc(1, 0, "Couldn't allocate entry");
    archive_entry_copy_sourcepath(entry.get(), srcpath);
    const struct stat* examined = found && found->examined ? &found->st : nullptr;
    const int r = archive_read_disk_entry_from_file(state->disk_reader, entry.get(), -1, examined);
    if (r < ARCHIVE_FAILED)
        tolv_errc(1, 0, "%s", archive_error_string(state->disk_reader));
    if (r < ARCHIVE_OK)
        tolv_warnc(0, "%s", archive_error_string(state->disk_reader));
    if (r <= ARCHIVE_FAILED) {
        state->exit_status = 1;
        return r;
    }

    if (state->uid_override >= 0)
        archive_entry_set_uid(entry.get(), static_cast<uid_t>(state->uid_override));
    if (state->gid_override >= 0)
        archive_entry_set_gid(entry.get(), static_cast<gid_t>(state->gid_override));

    const char* destpath = srcpath;
    if (state->mode == 'p') {
        const char* rel = srcpath;
        while (*rel == '/')
            ++rel;
        try {
            state->dest_path = state->dest_dir + rel;
        } catch (const std::bad_alloc&) {
            tolv_errc(1, ENOMEM, "Can't allocate path buffer");
        }
        destpath = state->dest_path.c_str();
    }
    if (state->rename_interactively) {
        destpath = cpio_rename(destpath);
        if (destpath == nullptr)
            return 0;
    }
    archive_entry_copy_pathname(entry.get(), destpath);

    archive_entry* const own = entry.get();
    archive_entry* first = entry.release();
    archive_entry* spare = nullptr;
    if (archive_entry_filetype(first) != AE_IFDIR)
        archive_entry_linkify(state->link_resolver, &first, &spare);
    // What was found belongs to this name's own entry only; an entry the
    // resolver holds back is opened again when it comes out.
    auto found_for = [&](archive_entry* e) { return e == own ? std::move(found) : nullptr; };
    if (ravik_ahead().held.readers) {
        if (first != nullptr)
            ravik_hold_entry(first, found_for(first));
        if (spare != nullptr)
            ravik_hold_entry(spare, found_for(spare));
        return 0;
    }
    int ret = 0;
    if (first != nullptr) {
        ret = ravik_write_entry(state, first, -2, 0, nullptr, found_for(first).get());
        archive_entry_free(first);
    }
    if (spare != nullptr) {
        if (ret == 0)
            ret = ravik_write_entry(state, spare, -2, 0, nullptr, found_for(spare).get());
        archive_entry_free(spare);
    }
    return ret;
}

// In -p every hard-link target is a name ravik made itself: an earlier
// destination (below the resolved target directory) or, with -l, the
// source. The disk writer keeps its checks on (another process may change
// the target tree meanwhile); it takes an absolute target for an absolute
// name, so a source reached through links or by an absolute name is given
// as its real absolute path, with the destination made absolute to match.
static int ravik_write_header(cpio_state* state, archive_entry* entry)
{
    const char* link = archive_entry_hardlink(entry);
    if (state->mode != 'p' || !state->link_instead || link == nullptr)
        return archive_write_header(state->output, entry);
    namespace fs = std::filesystem;
    const std::string source = ravik_resolve_target(link);
    const char* name = archive_entry_pathname(entry);
    if (source.empty() || source.front() != '/' || name == nullptr || name[0] == '/')
        return archive_write_header(state->output, entry);
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    if (ec)
        return archive_write_header(state->output, entry);
    orvane::entry_ptr t(archive_entry_clone(entry));
    if (!t)
        tolv_errc(1, ENOMEM, "Can't create link");
    archive_entry_copy_hardlink(t.get(), source.c_str());
    archive_entry_copy_pathname(t.get(), (here / name).c_str());
    return archive_write_header(state->output, t.get());
}

// The error number to print after a disk writer's message: none when the
// message already ends with its text.
int ravik_disk_errno(archive* disk)
{
    const int err = archive_errno(disk);
    const char* msg = archive_error_string(disk);
    if (err <= 0 || msg == nullptr)
        return tolv_system_errno(err);
    const std::string_view m(msg), reason(std::strerror(err));
    return m.ends_with(reason) ? 0 : tolv_system_errno(err);
}

int entry_to_archive(cpio_state* state, archive_entry* entry)
{
    return ravik_write_entry(state, entry, -2, 0, nullptr);
}

// `opened` is the file's descriptor (owned from here on) or -1 with
// `open_error` when it was opened ahead, or -2 when it is opened here;
// `job`, when set, reads it ahead. With -2, `found` may hold what a worker
// found: the file open, or its data read whole.
static int ravik_write_entry(cpio_state* state, archive_entry* entry, int opened, int open_error,
                             tolv_read_job* job, tolv_opened* found)
{
    const char* s = archive_entry_sourcepath(entry);
    const std::string srcpath = s != nullptr ? s : (archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "");
    const char* destpath = archive_entry_pathname(entry);
    auto end_entry = [state]() {
        if (state->verbosity)
            std::fprintf(stderr, "\n");
    };

    tolv_progress_tick();  // before the verbose line opens
    if (state->verbosity)
        tolv_escaped_printf(stderr, "%s", destpath != nullptr ? destpath : "");

    if (state->link_instead && archive_entry_filetype(entry) == AE_IFREG) {
        orvane::entry_ptr t(archive_entry_clone(entry));
        if (!t)
            tolv_errc(1, ENOMEM, "Can't create link");
        archive_entry_copy_hardlink(t.get(), srcpath.c_str());
        archive_entry_set_size(t.get(), 0);
        const int r = ravik_write_header(state, t.get());
        if (r != ARCHIVE_OK)
            tolv_warnc(ravik_disk_errno(state->output), "%s", archive_error_string(state->output));
        if (r == ARCHIVE_FATAL)
            std::exit(1);
        if (r != ARCHIVE_OK && archive_errno(state->output) == EXDEV) {
            tolv_warnc(0, "Copying file instead");
        } else {
            if (r < ARCHIVE_WARN && !(state->mode == 'p' && tolv_skipped_as_newer(state->output, r, state->disk_flags)))
                state->exit_status = 1;
            end_entry();
            return 0;
        }
    }

    int fd = -1;
    const tolv_opened* in_memory = found != nullptr && found->read ? found : nullptr;
    if (archive_entry_filetype(entry) == AE_IFREG) {
        if (archive_entry_size(entry) > 0 && in_memory == nullptr) {
            if (opened == -2 && found != nullptr && found->opened) {
                fd = found->release_fd();
            } else if (opened == -2) {
                fd = ravik_open_examined(srcpath, entry, &open_error);
            } else {
                fd = opened;
            }
            if (fd < 0) {
                if (open_error == ravik_replaced)
                    tolv_warnc(0, "%s: File was replaced while being archived; not archived", srcpath.c_str());
                else
                    tolv_warnc(open_error, "%s: could not open file", srcpath.c_str());
                state->exit_status = 1;
                end_entry();
                return 0;
            }
        }
    } else {
        archive_entry_set_size(entry, 0);
    }

    const int r = ravik_write_header(state, entry);
    if (r != ARCHIVE_OK)
        tolv_warnc(ravik_disk_errno(state->output), "%s: %s", srcpath.c_str(),
                   archive_error_string(state->output));
    if (r == ARCHIVE_FATAL)
        std::exit(1);
    // Without -u, keeping a file that is not older is what was asked.
    if (r < ARCHIVE_WARN && !(state->mode == 'p' && tolv_skipped_as_newer(state->output, r, state->disk_flags)))
        state->exit_status = 1;

    if (r >= ARCHIVE_WARN && (fd >= 0 || (in_memory != nullptr && archive_entry_size(entry) > 0))) {
        const std::int64_t expected = archive_entry_size(entry);
        std::int64_t copied = 0;
        ssize_t n;
        int read_error = 0;
        std::size_t want = 0;  // asked of the last read here
        std::size_t at = 0;  // in the data read ahead
        for (;;) {
            const char* data = state->data_buffer.data();
            if (in_memory != nullptr) {
                // The same pieces as read here.
                const std::size_t piece = std::min(state->data_buffer.size(), in_memory->size - at);
                data = in_memory->data.get() + at;
                at += piece;
                read_error = in_memory->read_error;
                n = piece > 0 ? static_cast<ssize_t>(piece) : read_error != 0 ? -1 : 0;
            } else if (job != nullptr) {
                const tolv_read_job::piece piece = job->next();
                data = piece.data;
                n = piece.size > 0 ? static_cast<ssize_t>(piece.size) : piece.error != 0 ? -1 : 0;
                read_error = piece.error;
            } else {
                // One byte more than what is left: a short read then ends
                // the file without a further read just to see its end.
                want = state->data_buffer.size();
                if (const std::int64_t left = expected - copied; left >= 0 && static_cast<std::uint64_t>(left) < want)
                    want = static_cast<std::size_t>(left) + 1;
                n = read(fd, state->data_buffer.data(), want);
                read_error = errno;
                if (n < 0 && errno == EINTR)
                    continue;
            }
            if (n <= 0)
                break;
            tolv_progress_tick();
            const ssize_t w = archive_write_data(state->output, data, static_cast<std::size_t>(n));
            if (w < 0)
                tolv_errc(1, ravik_disk_errno(state->output), "%s",
                          archive_error_string(state->output));
            copied += w;
            if (w < n) {
                // The entry holds the size the file had; the rest is not stored.
                tolv_warnc(0, "Truncated write; file may have grown while being archived.");
                break;
            }
            if (want != 0 && static_cast<std::size_t>(n) < want && copied >= expected)
                break;
        }
        if (n < 0) {
            tolv_warnc(read_error, "%s", srcpath.c_str());
            state->exit_status = 1;
        } else if (copied < expected) {
            // The member, or the copy, is padded to the recorded size.
            tolv_warnc(0, "%s: File shrank by %s bytes; padding with zeros", srcpath.c_str(),
                       tolv_i64toa(expected - copied));
            state->exit_status = 1;
        }
    }

    // No reader may use the descriptor once it is closed.
    if (job != nullptr)
        job->cancel();
    fd = restore_time(state, entry, srcpath.c_str(), fd);
    end_entry();
    if (fd >= 0)
        close(fd);
    return 0;
}
