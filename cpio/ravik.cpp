// Driver of ravik: start-up, option effects, mode rules, the helpers the
// modes share, and the user and group name caches.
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
#include "help.h"
#include "option_values.h"
#include "progress.h"
#include "read_ahead.h"

// Turns the command line into a filled cpio_state and hands it to one of the mode functions.
// ravik_main sets the defaults, lets each option change them in the order given, and checks
// options that need a certain mode only after the scan, so their order does not matter there. The
// other functions serve the modes: output lines, closing the archive, the prompt for a new name,
// and cached id-to-name lookups. Extracting and listing do not return here, so the final clean-up
// is reached only by -o and -p.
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

// The run's state lives here, so that a fatal exit from any depth leaves
// nothing unreachable behind.
static cpio_state ravik_run_state;

static const char* const ravik_usage_lines[] = {
    "Brief Usage:",
    "  List:    %p -it < archive",
    "  Extract: %p -i < archive",
    "  Create:  %p -o < filenames > archive",
    "  Help:    %p --help",
};

const tolv_command ravik_command = {"ravik", ravik_version_text, "--", ravik_usage_lines, ravik_help_lines};

static void ravik_set_mode(cpio_state* state, char letter)
{
    // Any second mode letter is refused, even the same one given twice: -i -i fails like -i -o.
    if (state->mode != 0)
        tolv_errc(1, 0, "Cannot use both -%c and -%c", letter, state->mode);
    state->mode = letter;
}

// One name of a listing or verbose run on standard output.
void ravik_print_name(const char* name)
{
    tolv_escaped_printf(stdout, "%s", name != nullptr ? name : "");
    std::fputc('\n', stdout);
}

// An entry the disk writer did not restore as asked: its name and why.
void ravik_print_failure(archive_entry* entry, archive* disk)
{
    const char* name = archive_entry_pathname(entry);
    const char* why = archive_error_string(disk);
    tolv_escaped_printf(stderr, "%s: %s", name != nullptr ? name : "", why != nullptr ? why : "");
    std::fputc('\n', stderr);
}

void ravik_block_line(std::int64_t bytes)
{
    // Rounds up to whole 512-byte blocks: 512 bytes give 1, 513 give (513 + 511) / 512 = 2, and 0
    // stays 0.
    const auto blocks = static_cast<unsigned long>((bytes + 511) / 512);
    std::fprintf(stderr, "%lu %s\n", blocks, blocks == 1 ? "block" : "blocks");
}

void ravik_end_archive(cpio_state* state, archive* a, int (*close)(archive*))
{
    tolv_progress_end();
    // The handle is closed but not freed, because the message and the position are still read from
    // it. The position is taken after the close so that bytes written by closing are counted.
    if (close(a) != ARCHIVE_OK)
        tolv_errc(1, 0, "%s", archive_error_string(a));
    if (!state->quiet)
        ravik_block_line(archive_position_uncompressed(a));
}

int ravik_main(int argc, char** argv)
{
    cpio_state* state = &ravik_run_state;
    try {
        state->data_buffer.resize(16384);
    } catch (const std::bad_alloc&) {
        tolv_errc(1, ENOMEM, "No memory");
    }
    tolv_start_command(ravik_command, argc, argv);
    tolv_check_stdout_at_exit();

    state->uid_override = -1;
    state->gid_override = -1;
    state->block_bytes = 512;
    // NO_AUTODIR and NO_OVERWRITE_NEWER are on by default; -d and -u work by clearing them.
    // Options act on what earlier ones left, so of OPTION_PRESERVE_OWNER and
    // OPTION_NO_PRESERVE_OWNER the last one wins.
    state->disk_flags = ARCHIVE_EXTRACT_NO_AUTODIR | ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER |
                        ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                        ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_FFLAGS | ARCHIVE_EXTRACT_ACL;
    // Giving a file to another user normally needs root, so owners are restored by default only
    // then.
    if (geteuid() == 0)
        state->disk_flags |= ARCHIVE_EXTRACT_OWNER;

    // These are input for the scanner; once it returns -1 they describe the operands.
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
            state->block_bytes = tolv_atoi(state->opt_arg);
            if (state->block_bytes <= 0)
                tolv_errc(1, 0, "Invalid blocksize %s", state->opt_arg);
            break;
        case 'c': state->format_name = "odc"; break;
        case 'd': state->disk_flags &= ~ARCHIVE_EXTRACT_NO_AUTODIR; break;
        case 'E':
            // null_names is used as it stands now, so -0 affects this file only when it comes
            // before -E.
            tolv_include_from_file(&state->matching, state->opt_arg, state->null_names);
            break;
        case 'F':
        case 'I':
        case 'O':
            state->archive_name = state->opt_arg;
            break;
        case 'f': tolv_exclude(&state->matching, state->opt_arg); break;
        case 'H': state->format_name = state->opt_arg; break;
        case 'h': tolv_long_help(ravik_command);
        case 'i':
        case 'o':
            ravik_set_mode(state, static_cast<char>(opt));
            break;
        case 'p':
            ravik_set_mode(state, 'p');
            // Pass mode accepts names with ".." elements; the symbolic link flag is left as it
            // was.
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
        case OPTION_THREADS:
            state->threads = tolv_threads_argument(state->opt_arg);
            break;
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
            // owner_parse returns null on success. A part left at -1 was not named, so an override
            // from an earlier -R stays.
            if (const char* msg = owner_parse(state->opt_arg, &uid, &gid)) {
                tolv_warnc(-1, "%s", msg);
                tolv_usage(ravik_command);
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
        case OPTION_VERSION: tolv_version(ravik_command);
        default: tolv_usage(ravik_command);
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
        // The default is filled in only now: set before the --format check above, it would make -i
        // and -p fail as if the user had chosen a format.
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
        // Neither mode_list nor mode_in returns, so a listing does not go on to extract and this
        // case does not run into the next.
        if (state->list_only)
            mode_list(state);
        mode_in(state);
    case 'p':
        // mode_pass adds a slash to the name, so an empty operand would turn into the root
        // directory.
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
    // Each id has one possible slot, its remainder modulo 101: 1000 and 1101 both use slot 91 and
    // push each other out. The returned text is therefore valid only until another id takes the
    // slot or the cache is freed.
    name_cache::slot& slot = cache->cache[uid % name_cache::size];
    // A fresh slot holds id 0, so without the used flag it would match root and give an empty
    // name.
    if (slot.used && slot.id == uid) {
        cache->hits++;
        return slot.name.c_str();
    }
    // If the lookup below fails, the slot stays empty and the next request for this id tries
    // again.
    slot.used = false;

    // getpwuid and getgrgid return null both for an unknown id and for an error; errno, cleared
    // first, tells them apart.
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
        // An id with no name, or an empty one, is cached as its decimal number, so an unknown 1234
        // gives "1234" without another lookup while it keeps the slot.
        slot.name = name != nullptr && *name != '\0' ? std::string(name) : std::to_string(uid);
    } catch (const std::bad_alloc&) {
        tolv_errc(1, ENOMEM, "No more memory");
    }
    slot.id = uid;
    slot.used = true;
    return slot.name.c_str();
}

// Null means that the lookup itself failed; an unknown id gives its number.
const char* lookup_uname(cpio_state* state, std::int64_t uid)
{
    return lookup_name(state->uname_cache, true, uid);
}

// Groups have their own cache because one number can stand for a user and a group with different
// names.
const char* lookup_gname(cpio_state* state, std::int64_t gid)
{
    return lookup_name(state->gname_cache, false, gid);
}

// Names handed out from this cache become invalid here.
void free_cache(std::unique_ptr<name_cache>& cache)
{
    cache.reset();
}

// Asks on /dev/tty, because standard input may be the archive. End of input or a blank answer
// gives null, and "." gives back the caller's own pointer, as does a missing terminal.
const char* cpio_rename(const char* name)
{
    // Static, so that a new name outlives the call; the next new name overwrites it.
    static std::string buff;
    FILE* t = std::fopen("/dev/tty", "r+");
    if (t == nullptr)
        return name;
    tolv_progress_clear();
    tolv_escaped_printf(t, "%s", name);
    std::fprintf(t, " (Enter/./(new name))? ");
    // A stream opened for update must be flushed between writing and reading.
    std::fflush(t);

    std::string line;
    bool got_any = false;
    int c;
    while ((c = std::fgetc(t)) != EOF) {
        got_any = true;
        if (c == '\n')
            break;
        // Longer answers are cut at 1023 characters, but the rest of the line is still read.
        if (line.size() < 1023)
            line += static_cast<char>(c);
    }
    std::fclose(t);
    if (!got_any)
        return nullptr;
    // Leading blanks are dropped and trailing ones kept: "  new" becomes "new".
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos)
        return nullptr;
    if (line.compare(start, std::string::npos, ".") == 0)
        return name;
    buff = line.substr(start);
    return buff.c_str();
}
