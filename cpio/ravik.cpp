// Driver of ravik: start-up, option effects, mode rules, and the copy-out, copy-in and pass modes.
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

static const char ravik_version_text[] = "2.8.4";

// Short and grouped; the manual page has every option.
static const char* const ravik_help_lines[] = {
    "Usage: %p -o|-i|-p [options] [operands]",
    "Modes:",
    "  -o  Copy out: archive the files named on standard input",
    "  -i  Copy in: extract an archive (with -t: list it)",
    "  -p  Pass: copy the files named on standard input into a directory",
    "Common options:",
    "  -F <archive>   Archive to use instead of standard input or output",
    "  -v             Verbose        -0, --null   Names end with NUL",
    "  -d             Create missing directories",
    "  -m             Restore modification times",
    "                 (extended attributes and ACLs are never restored)",
    "  -u             Replace files that are newer than the entry",
    "  -f <pattern>   Skip entries that match <pattern>",
    "  --progress     Show a status line on standard error",
    "Compression (copy out; reading detects every one):",
    "  -z  gzip   -j, -y  bzip2   -J, --xz  xz   --lzma  lzma   -Z  compress",
    "  --zstd  zstd   --lz4  lz4",
    "  --threads <n>  Compress gzip, xz, zstd on <n> threads (0: every core)",
    "  --options <opts>  Compressor options, e.g. zstd:compression-level=19",
    "Formats (copy out: -H <name> or --format <name>; default and -c: odc):",
    "  odc newc cpio ustar pax posix shar shardump mtree zip ar arbsd argnu arsvr4",
    "  Reading detects cpio of every kind, tar, zip, ISO9660, ar, mtree and xar.",
    "Every option: man %p",
};

// The run's state and the handles of -i and -t live here, so that a fatal
// exit from any depth leaves nothing unreachable behind.
static cpio_state ravik_run_state;
static archive* ravik_read_handle = nullptr;

static const char* ravik_progname()
{
    return tolv_progname != nullptr ? tolv_progname : "ravik";
}

void usage()
{
    const char* p = ravik_progname();
    std::fprintf(stderr, "Brief Usage:\n");
    std::fprintf(stderr, "  List:    %s -it < archive\n", p);
    std::fprintf(stderr, "  Extract: %s -i < archive\n", p);
    std::fprintf(stderr, "  Create:  %s -o < filenames > archive\n", p);
    std::fprintf(stderr, "  Help:    %s --help\n", p);
    std::exit(1);
}

void version()
{
    std::printf("ravik %s -- %s\n", ravik_version_text, archive_version());
    std::exit(0);
}

void long_help()
{
    const char* p = ravik_progname();
    std::fflush(stderr);
    std::printf("%s%s: manipulate archive files\n", p, std::strcmp(p, "ravik") != 0 ? "(ravik)" : "");
    for (const char* line : ravik_help_lines) {
        for (const char* c = line; *c != '\0'; ++c) {
            if (c[0] == '%' && c[1] == 'p') {
                std::fputs(p, stdout);
                ++c;
            } else {
                std::putchar(*c);
            }
        }
        std::putchar('\n');
    }
    version();
}

const char* cpio_i64toa(std::int64_t value)
{
    static char buff[22];
    std::snprintf(buff, sizeof buff, "%jd", static_cast<intmax_t>(value));
    return buff;
}

// What atoi would give, without its undefined behaviour on overflow.
static int ravik_atoi(const char* text)
{
    errno = 0;
    const long long v = std::strtoll(text, nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return static_cast<int>(v);
}

static void ravik_set_mode(cpio_state* state, char letter)
{
    if (state->mode != 0)
        tolv_errc(1, 0, "Cannot use both -%c and -%c", letter, state->mode);
    state->mode = letter;
}

// One name of a listing or verbose run on standard output.
static void ravik_print_name(const char* name)
{
    tolv_escaped_printf(stdout, "%s", name != nullptr ? name : "");
    std::fputc('\n', stdout);
}

// An entry the disk writer did not restore as asked: its name and why.
static void ravik_print_failure(archive_entry* entry, archive* disk)
{
    const char* name = archive_entry_pathname(entry);
    const char* why = archive_error_string(disk);
    tolv_escaped_printf(stderr, "%s: %s", name != nullptr ? name : "", why != nullptr ? why : "");
    std::fputc('\n', stderr);
}

static void ravik_block_line(std::int64_t bytes)
{
    const auto blocks = static_cast<unsigned long>((bytes + 511) / 512);
    std::fprintf(stderr, "%lu %s\n", blocks, blocks == 1 ? "block" : "blocks");
}

int ravik_main(int argc, char** argv)
{
    cpio_state* state = &ravik_run_state;
    try {
        state->data_buffer.resize(16384);
    } catch (const std::bad_alloc&) {
        tolv_errc(1, ENOMEM, "No memory");
    }
    tolv_progname = "ravik";
    if (argc > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
        const char* slash = std::strrchr(argv[0], '/');
        tolv_progname = slash != nullptr ? slash + 1 : argv[0];
    }
    // Names are converted to and from the user's locale, and printed by it.
    if (std::setlocale(LC_ALL, "") == nullptr)
        tolv_warnc(0, "Failed to set default locale");
    tolv_check_stdout_at_exit();

    state->uid_override = -1;
    state->gid_override = -1;
    state->block_bytes = 512;
    state->disk_flags = ARCHIVE_EXTRACT_NO_AUTODIR | ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER |
                        ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                        ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_FFLAGS | ARCHIVE_EXTRACT_ACL;
    if (geteuid() == 0)
        state->disk_flags |= ARCHIVE_EXTRACT_OWNER;

    state->arg_count = argc;
    state->arg_list = argv;

    int opt;
    while ((opt = cpio_getopt(state)) != -1) {
        switch (opt) {
        case '0': state->null_names = 1; break;
        case 'A': state->append = true; break;
        case 'a': state->restore_atime = true; break;
        case 'B': state->block_bytes = 5120; break;
        case 'C':
            state->block_bytes = ravik_atoi(state->opt_arg);
            if (state->block_bytes <= 0)
                tolv_errc(1, 0, "Invalid blocksize %s", state->opt_arg);
            break;
        case 'c': state->format_name = "odc"; break;
        case 'd': state->disk_flags &= ~ARCHIVE_EXTRACT_NO_AUTODIR; break;
        case 'E':
            tolv_include_from_file(&state->matching, state->opt_arg, state->null_names);
            break;
        case 'F':
        case 'I':
        case 'O':
            state->archive_name = state->opt_arg;
            break;
        case 'f': tolv_exclude(&state->matching, state->opt_arg); break;
        case 'H': state->format_name = state->opt_arg; break;
        case 'h': long_help();
        case 'i':
        case 'o':
            ravik_set_mode(state, static_cast<char>(opt));
            break;
        case 'p':
            ravik_set_mode(state, 'p');
            state->disk_flags &= ~ARCHIVE_EXTRACT_SECURE_NODOTDOT;
            break;
        case 'J':
        case 'j':
        case 'y':
        case 'Z':
        case 'z':
        case OPTION_LZMA:
        case OPTION_ZSTD:
        case OPTION_LZ4:
            state->compression_letter = static_cast<char>(opt);
            break;
        case OPTION_THREADS: {
            char* end = nullptr;
            errno = 0;
            const long n = std::strtol(state->opt_arg, &end, 10);
            if (end == state->opt_arg || *end != '\0' || errno != 0 || n < 0 || n > 1024)
                tolv_errc(1, 0, "Argument to --threads must be a number of threads from 0 (every core) to 1024");
            state->threads = static_cast<int>(n);
            break;
        }
        case OPTION_OPTIONS:
            state->options_text = state->opt_arg;
            break;
        case OPTION_INSECURE:
            state->disk_flags &= ~(ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT);
            state->keep_absolute_paths = true;
            break;
        case 'L': state->follow_links = true; break;
        case 'l': state->link_instead = true; break;
        case 'm': state->disk_flags |= ARCHIVE_EXTRACT_TIME; break;
        case 'n': state->numeric_ids = true; break;
        case OPTION_NO_PRESERVE_OWNER: state->disk_flags &= ~ARCHIVE_EXTRACT_OWNER; break;
        case OPTION_PRESERVE_OWNER: state->disk_flags |= ARCHIVE_EXTRACT_OWNER; break;
        case OPTION_QUIET: state->quiet = true; break;
        case OPTION_PROGRESS: tolv_progress_requested = true; break;
        case 'R': {
            std::int64_t uid = -1, gid = -1;
            if (const char* msg = owner_parse(state->opt_arg, &uid, &gid)) {
                tolv_warnc(-1, "%s", msg);
                usage();
            }
            if (uid != -1)
                state->uid_override = uid;
            if (gid != -1)
                state->gid_override = gid;
            break;
        }
        case 'r': state->rename_interactively = true; break;
        case 't': state->list_only = true; break;
        case 'u': state->disk_flags &= ~ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER; break;
        case 'v': state->verbosity++; break;
        case OPTION_VERSION: version();
        default: usage();
        }
    }

    if (state->list_only) {
        if (state->mode == 0)
            state->mode = 'i';
        else if (state->mode != 'i')
            tolv_errc(1, 0, "Option -t requires -i");
    }
    if (state->numeric_ids && !state->list_only)
        tolv_errc(1, 0, "Option -n requires -it");
    if (state->format_name != nullptr && state->mode != 'o')
        tolv_errc(1, 0, "Option --format requires -o");
    if (state->link_instead && state->mode != 'p')
        tolv_errc(1, 0, "Option -l requires -p");

    switch (state->mode) {
    case 'o':
        if (state->format_name == nullptr)
            state->format_name = "odc";
        mode_out(state);
        break;
    case 'i':
        while (state->arg_count > 0 && *state->arg_list != nullptr) {
            tolv_include(&state->matching, *state->arg_list);
            --state->arg_count;
            ++state->arg_list;
        }
        if (state->list_only)
            mode_list(state);
        mode_in(state);
    case 'p':
        if (state->arg_list == nullptr || *state->arg_list == nullptr || **state->arg_list == '\0')
            tolv_errc(1, 0, "-p mode requires a target directory");
        mode_pass(state, *state->arg_list);
        break;
    default:
        tolv_errc(1, 0, "Must specify at least one of -i, -o, or -p");
    }

    free_cache(state->uname_cache);
    free_cache(state->gname_cache);
    tolv_cleanup_exclusions(&state->matching);
    return state->exit_status;
}

// ------------------------------------------------------------------ copy-out and pass

static void ravik_open_disk_reader(cpio_state* state)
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

struct ravik_pending {
    orvane::entry_ptr entry;
    int fd = -1;
    int open_error = 0;
    bool read_ahead = false;
    std::shared_ptr<tolv_read_job> job;
};

struct ravik_ahead_state {
    std::unique_ptr<tolv_read_ahead> readers;
    std::deque<ravik_pending> pending;
    bool writing = false;
    cpio_state* state = nullptr;
};

ravik_ahead_state& ravik_ahead()
{
    static ravik_ahead_state ahead;
    return ahead;
}

constexpr std::size_t ravik_pending_max = 32;
constexpr std::size_t ravik_jobs_max = 8;
constexpr std::int64_t ravik_read_ahead_min = 64 * 1024;
constexpr std::size_t ravik_piece_size = 128 * 1024;

} // namespace

static int ravik_write_entry(cpio_state* state, archive_entry* entry, int opened, int open_error,
                             tolv_read_job* job);

static void ravik_start_jobs()
{
    auto& ahead = ravik_ahead();
    std::size_t active = 0;
    for (auto& p : ahead.pending) {
        if (active == ravik_jobs_max)
            break;
        if (!p.read_ahead)
            continue;
        if (!p.job)
            p.job = ahead.readers->start(p.fd, archive_entry_size(p.entry.get()));
        ++active;
    }
}

static void ravik_write_one_pending()
{
    auto& ahead = ravik_ahead();
    ravik_pending p = std::move(ahead.pending.front());
    ahead.pending.pop_front();
    const bool was_writing = std::exchange(ahead.writing, true);
    if (p.read_ahead)
        ravik_start_jobs();
    ravik_write_entry(ahead.state, p.entry.get(), p.fd, p.open_error, p.job.get());
    ahead.writing = was_writing;
}

// Before any message, and before the names the resolver still holds.
static void ravik_write_all_pending()
{
    auto& ahead = ravik_ahead();
    if (ahead.writing)
        return;
    while (!ahead.pending.empty())
        ravik_write_one_pending();
}

// Takes `entry` (owned from here on) to be written after those before it.
static void ravik_hold_entry(archive_entry* entry)
{
    auto& ahead = ravik_ahead();
    ravik_pending p;
    p.entry.reset(entry);
    p.fd = -2;  // opened when written
    if (archive_entry_filetype(entry) == AE_IFREG && archive_entry_size(entry) >= ravik_read_ahead_min) {
        const char* s = archive_entry_sourcepath(entry);
        const char* name = s != nullptr ? s : archive_entry_pathname(entry);
        p.fd = open(name != nullptr ? name : "", O_RDONLY | O_CLOEXEC);
        p.open_error = p.fd < 0 ? errno : 0;
        p.read_ahead = p.fd >= 0;
    }
    const bool reads = p.read_ahead;
    ahead.pending.push_back(std::move(p));
    if (reads)
        ravik_start_jobs();
    if (ahead.pending.size() > ravik_pending_max)
        ravik_write_one_pending();
}

static void ravik_names_from_stdin(cpio_state* state)
{
    auto& ahead = ravik_ahead();
    ahead.state = state;
    // Interactive renaming asks between entries; links made in place of
    // copies need no data.
    if (state->mode == 'o' && !state->rename_interactively && !state->link_instead) {
        if (const unsigned readers = tolv_read_ahead::threads_for(state->threads); readers > 1) {
            try {
                ahead.readers = std::make_unique<tolv_read_ahead>(readers, ravik_piece_size, 8 * ravik_piece_size);
            } catch (const std::system_error&) {
                // Without threads each file is read as it is written.
            }
        }
    }
    if (ahead.readers)
        tolv_before_message = ravik_write_all_pending;
    struct tolv_line_reader* lr = tolv_line_reader("-", state->null_names);
    while (const char* p = tolv_line_reader_next(lr))
        file_to_archive(state, p);
    tolv_line_reader_free(lr);
    ravik_write_all_pending();
    tolv_before_message = nullptr;
    ahead.readers.reset();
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
    int r;
    switch (state->compression_letter) {
    case 'J': r = archive_write_set_compression_xz(out); break;
    case OPTION_LZMA: r = archive_write_set_compression_lzma(out); break;
    case 'j':
    case 'y': r = archive_write_set_compression_bzip2(out); break;
    case 'z': r = archive_write_set_compression_gzip(out); break;
    case 'Z': r = archive_write_set_compression_compress(out); break;
    case OPTION_ZSTD: r = archive_write_set_compression_zstd(out); break;
    case OPTION_LZ4: r = archive_write_set_compression_lz4(out); break;
    default: r = archive_write_set_compression_none(out); break;
    }
    if (r < ARCHIVE_WARN)
        tolv_errc(1, 0, "Requested compression not available");
    if (archive_write_set_format_by_name(out, state->format_name) != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", archive_error_string(out));
    // Only these compressors have threads; the others stay serial.
    const char c = state->compression_letter;
    if (state->threads >= 0 && (c == 'z' || c == 'J' || c == OPTION_ZSTD)) {
        const std::string threads = "threads=" + std::to_string(state->threads);
        if (archive_write_set_compressor_options(out, threads.c_str()) != ARCHIVE_OK)
            tolv_errc(1, 0, "%s", archive_error_string(out));
    }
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
    tolv_progress_end();

    if (archive_write_close(out) != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", archive_error_string(out));
    if (!state->quiet)
        ravik_block_line(archive_position_uncompressed(out));
    archive_write_finish(out);
    state->output = nullptr;
    archive_entry_linkresolver_free(state->link_resolver);
    state->link_resolver = nullptr;
    archive_read_finish(state->disk_reader);
    state->disk_reader = nullptr;
}

int file_to_archive(cpio_state* state, const char* srcpath)
{
    orvane::entry_ptr entry(archive_entry_new());
    if (!entry)
        tolv_errc(1, 0, "Couldn't allocate entry");
    archive_entry_copy_sourcepath(entry.get(), srcpath);
    const int r = archive_read_disk_entry_from_file(state->disk_reader, entry.get(), -1, nullptr);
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

    archive_entry* first = entry.release();
    archive_entry* spare = nullptr;
    if (archive_entry_filetype(first) != AE_IFDIR)
        archive_entry_linkify(state->link_resolver, &first, &spare);
    if (ravik_ahead().readers) {
        if (first != nullptr)
            ravik_hold_entry(first);
        if (spare != nullptr)
            ravik_hold_entry(spare);
        return 0;
    }
    int ret = 0;
    if (first != nullptr) {
        ret = entry_to_archive(state, first);
        archive_entry_free(first);
    }
    if (spare != nullptr) {
        if (ret == 0)
            ret = entry_to_archive(state, spare);
        archive_entry_free(spare);
    }
    return ret;
}

static std::string ravik_resolve_target(const std::string& directory);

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
static int ravik_disk_errno(archive* disk)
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
// `job`, when set, reads it ahead.
static int ravik_write_entry(cpio_state* state, archive_entry* entry, int opened, int open_error,
                             tolv_read_job* job)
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
    if (archive_entry_filetype(entry) == AE_IFREG) {
        if (archive_entry_size(entry) > 0) {
            if (opened == -2) {
                fd = open(srcpath.c_str(), O_RDONLY | O_CLOEXEC);
                open_error = errno;
            } else {
                fd = opened;
            }
            if (fd < 0) {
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

    if (r >= ARCHIVE_WARN && fd >= 0) {
        const std::int64_t expected = archive_entry_size(entry);
        std::int64_t copied = 0;
        ssize_t n;
        int read_error = 0;
        for (;;) {
            const char* data = state->data_buffer.data();
            if (job != nullptr) {
                const tolv_read_job::piece piece = job->next();
                data = piece.data;
                n = piece.size > 0 ? static_cast<ssize_t>(piece.size) : piece.error != 0 ? -1 : 0;
                read_error = piece.error;
            } else {
                n = read(fd, state->data_buffer.data(), state->data_buffer.size());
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
        }
        if (n < 0) {
            tolv_warnc(read_error, "%s", srcpath.c_str());
            state->exit_status = 1;
        } else if (copied < expected) {
            // The member, or the copy, is padded to the recorded size.
            tolv_warnc(0, "%s: File shrank by %s bytes; padding with zeros", srcpath.c_str(),
                       cpio_i64toa(expected - copied));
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

int restore_time(cpio_state* state, archive_entry* entry, const char* path, int fd)
{
    if (!state->restore_atime)
        return fd;
    if (fd >= 0) {
        close(fd);
        fd = -1;
    }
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
static std::string ravik_resolve_target(const std::string& directory)
{
    namespace fs = std::filesystem;
    std::error_code ec;
    bool has_link = false;
    fs::path prefix;
    for (const auto& element : fs::path(directory)) {
        prefix /= element;
        if (fs::is_symlink(fs::symlink_status(prefix, ec)))
            has_link = true;
    }
    if (!has_link)
        return directory;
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
    tolv_progress_end();

    archive_entry_linkresolver_free(state->link_resolver);
    state->link_resolver = nullptr;
    if (archive_write_close(state->output) != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", archive_error_string(state->output));
    if (!state->quiet)
        ravik_block_line(archive_position_uncompressed(state->output));
    archive_write_finish(state->output);
    state->output = nullptr;
    archive_read_finish(state->disk_reader);
    state->disk_reader = nullptr;
}

// ------------------------------------------------------------------ copy-in and list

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
        archive_entry* entry = nullptr;
        int r = archive_read_next_header(a, &entry);
        tolv_progress_tick();
        if (r == ARCHIVE_EOF)
            break;
        if (tolv_only_name_conversion_warning(a, r))
            tolv_warnc(0, "%s", archive_error_string(a));
        else if (r != ARCHIVE_OK)
            tolv_errc(1, tolv_system_errno(archive_errno(a)), "%s", archive_error_string(a));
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
        r = archive_write_header(disk, entry);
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
        archive_entry* entry = nullptr;
        const int r = archive_read_next_header(a, &entry);
        tolv_progress_tick();
        if (r == ARCHIVE_EOF)
            break;
        if (tolv_only_name_conversion_warning(a, r))
            tolv_warnc(0, "%s", archive_error_string(a));
        else if (r != ARCHIVE_OK)
            tolv_errc(1, tolv_system_errno(archive_errno(a)), "%s", archive_error_string(a));
        if (tolv_excluded(state->matching, archive_entry_pathname(entry)))
            continue;
        if (state->verbosity)
            list_item_verbose(state, entry);
        else
            ravik_print_name(archive_entry_pathname(entry));
    }
    tolv_progress_end();
    if (archive_read_close(a) != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", archive_error_string(a));
    if (!state->quiet)
        ravik_block_line(archive_position_uncompressed(a));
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
        uname = cpio_i64toa(archive_entry_uid(entry));
        gname = cpio_i64toa(archive_entry_gid(entry));
    } else {
        const char* u = archive_entry_uname(entry);
        if (u == nullptr || *u == '\0')
            u = lookup_uname(state, archive_entry_uid(entry));
        uname = u != nullptr ? u : cpio_i64toa(archive_entry_uid(entry));
        const char* g = archive_entry_gname(entry);
        if (g == nullptr || *g == '\0')
            g = lookup_gname(state, archive_entry_gid(entry));
        gname = g != nullptr ? g : cpio_i64toa(archive_entry_gid(entry));
    }

    std::string size;
    const mode_t type = archive_entry_filetype(entry);
    if (type == AE_IFCHR || type == AE_IFBLK) {
        size = std::to_string(static_cast<unsigned long>(archive_entry_rdevmajor(entry))) + "," +
               std::to_string(static_cast<unsigned long>(archive_entry_rdevminor(entry)));
    } else {
        size = cpio_i64toa(archive_entry_size(entry));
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

// ------------------------------------------------------------------ names

// Ids index the cache as unsigned numbers, so no id lands outside it.
static const char* lookup_name(std::unique_ptr<name_cache>& cache, bool user, std::int64_t id)
{
    if (!cache) {
        try {
            cache = std::make_unique<name_cache>();
        } catch (const std::bad_alloc&) {
            tolv_errc(1, ENOMEM, "No more memory");
        }
    }
    cache->probes++;
    const auto uid = static_cast<std::uint64_t>(id);
    name_cache::slot& slot = cache->cache[uid % name_cache::size];
    if (slot.used && slot.id == uid) {
        cache->hits++;
        return slot.name.c_str();
    }
    slot.used = false;

    errno = 0;
    const char* name = nullptr;
    if (user) {
        const passwd* pw = getpwuid(static_cast<uid_t>(id));
        if (pw != nullptr)
            name = pw->pw_name;
        else if (errno != 0 && errno != ENOENT) {
            tolv_warnc(errno, "getpwuid(%jd) failed", static_cast<intmax_t>(id));
            return nullptr;
        }
    } else {
        const struct group* gr = getgrgid(static_cast<gid_t>(id));
        if (gr != nullptr)
            name = gr->gr_name;
        else if (errno != 0) {
            tolv_warnc(errno, "getgrgid(%jd) failed", static_cast<intmax_t>(id));
            return nullptr;
        }
    }
    try {
        slot.name = name != nullptr && *name != '\0' ? std::string(name) : std::to_string(uid);
    } catch (const std::bad_alloc&) {
        tolv_errc(1, ENOMEM, "No more memory");
    }
    slot.id = uid;
    slot.used = true;
    return slot.name.c_str();
}

const char* lookup_uname(cpio_state* state, std::int64_t uid)
{
    return lookup_name(state->uname_cache, true, uid);
}

const char* lookup_gname(cpio_state* state, std::int64_t gid)
{
    return lookup_name(state->gname_cache, false, gid);
}

void free_cache(std::unique_ptr<name_cache>& cache)
{
    cache.reset();
}

const char* cpio_rename(const char* name)
{
    static std::string buff;
    FILE* t = std::fopen("/dev/tty", "r+");
    if (t == nullptr)
        return name;
    tolv_progress_clear();
    tolv_escaped_printf(t, "%s", name);
    std::fprintf(t, " (Enter/./(new name))? ");
    std::fflush(t);

    std::string line;
    bool got_any = false;
    int c;
    while ((c = std::fgetc(t)) != EOF) {
        got_any = true;
        if (c == '\n')
            break;
        if (line.size() < 1023)
            line += static_cast<char>(c);
    }
    std::fclose(t);
    if (!got_any)
        return nullptr;
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
        return nullptr;
    if (line.compare(start, std::string::npos, ".") == 0)
        return name;
    buff = line.substr(start);
    return buff.c_str();
}
