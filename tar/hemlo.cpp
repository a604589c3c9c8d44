// Driver of hemlo: start-up, option effects, mode rules and dispatch.
#include "hemlo.h"

#include <unistd.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "err.h"
#include "help.h"
#include "option_values.h"
#include "getdate.h"
#include "progress.h"

// Points at the state that lives on hemlo_run's stack, so it is valid only while hemlo_run is
// active. It is set before the signal handler is installed and reset to null just before a normal
// return.
hemlo_state* _hemlo = nullptr;
// The one thing the signal handler writes. volatile sig_atomic_t is the type the language allows a
// handler to store to while ordinary code reads it.
volatile std::sig_atomic_t siginfo_occurred = 0;

static const char hemlo_version_text[] = "2.8.4";

// Short and grouped; the manual page has every option.
static const char* const hemlo_help_lines[] = {
    "Usage: %p -c|-r|-u|-t|-x [options] [operands]",
    "Modes:",
    "  -c  Create an archive of files, directories and @archives",
    "  -r  Append to an archive       -u  Append what is newer than in it",
    "  -t  List the entries           -x  Extract the entries",
    "Common options:",
    "  -f <archive>   Archive to read or write (- for standard input/output)",
    "  -C <dir>       Change to <dir> first (create: before the next operand)",
    "  -v             Verbose (twice: long listing)",
    "  -w             Ask before each entry",
    "  -T <file>      Names (create) or patterns (list, extract) from <file>",
    "  --exclude <pattern>, -X <file>, --include <pattern>  Select entries",
    "  -s <rule>      Edit names with a /pattern/replacement/ rule",
    "  --progress     Show a status line on standard error",
    "Create options:",
    "  --xattrs, --acls   Keep extended attributes and ACLs (extract: restore them)",
    "  --exclude-vcs, --exclude-backups, --exclude-caches  Leave such files out",
    "  --sort=name --mtime=<date> --owner=<name> --group=<name>  Repeatable output",
    "Extract options:",
    "  -k  Keep existing files        -m  Don't restore modification times",
    "  -O  Write data to stdout       -p  Restore modes, owner; not ACLs, xattrs",
    "  -P  Keep absolute names        --strip-components <n>  Drop <n> elements",
    "Compression (create; reading detects every one):",
    "  -z, --gzip   -j, --bzip2   -J, --xz   --lzma   -Z, --compress",
    "  --zstd   --lz4   -a, --auto-compress  (from the archive name's suffix)",
    "  --threads <n>  Compress gzip, xz, zstd on <n> threads (0: every core)",
    "  --options zstd:compression-level=<n>  1-19; 20-22 need much more memory",
    "  --options lz4:block-size=<64K|256K|1M|4M>,block-checksum,!content-checksum",
    "  --use-compress-program <command>  Filter through <command>",
    "Formats (create: --format <name>; default: restricted pax):",
    "  pax posix ustar cpio odc newc shar shardump mtree zip ar arbsd argnu arsvr4",
    "  Reading detects tar of every kind, cpio, zip, ISO9660, ar, mtree and xar.",
    "Every option: man %p",
};

static const char* const hemlo_usage_lines[] = {
    "Usage:",
    "  List:    %p -tf <archive-filename>",
    "  Extract: %p -xf <archive-filename>",
    "  Create:  %p -cf <archive-filename> [filenames...]",
    "  Help:    %p --help",
};

// One constant goes to tolv_start_command, tolv_long_help, tolv_version and tolv_usage, so name,
// version and texts agree in all of them.
const tolv_command hemlo_command = {"hemlo", hemlo_version_text, "-", hemlo_usage_lines, hemlo_help_lines};

// Does nothing but raise the flag, because printing or allocating inside a signal handler could
// interrupt the same library code halfway. The reporting is left to code that polls need_report.
void siginfo_handler(int)
{
    siginfo_occurred = 1;
}

// Hands the request over once: the flag is cleared as it is read, so a second call returns 0 until
// another signal comes. Several signals between two calls merge into one report.
int need_report()
{
    const int r = siginfo_occurred;
    siginfo_occurred = 0;
    return r;
}

// The first mode letter stays. Repeating it is accepted, while a different one ends the run: -c
// followed by -x gives "Can't specify both -x and -c".
void set_mode(hemlo_state* state, char letter)
{
    if (state->mode != 0 && state->mode != letter)
        tolv_errc(1, 0, "Can't specify both -%c and -%c", letter, state->mode);
    state->mode = letter;
}

// Ends the run unless the current mode is one of the letters in `modes`. It must run after all
// options are read, since the mode letter may follow the option it restricts.
void only_mode(hemlo_state* state, const char* option_text, const char* modes)
{
    // The test for 0 has to come first: strchr also finds the terminating null of `modes`, so a
    // missing mode would otherwise count as permitted.
    if (state->mode == 0 || std::strchr(modes, state->mode) == nullptr)
        tolv_errc(1, 0, "Option %s is not permitted in mode -%c", option_text, state->mode);
}

// The option that chose a compression, as the messages show it. --lzma has
// no letter, so it is shown by its long name.
static std::string hemlo_compression_option(char code)
{
    // Letter options fall to the default and become a dash plus the letter, so 'z' gives "-z". A
    // new compression without a letter needs its own case here, or its raw code would show up in
    // messages.
    switch (code) {
    case OPTION_LZMA: return "--lzma";
    case OPTION_ZSTD: return "--zstd";
    case OPTION_LZ4: return "--lz4";
    default: return std::string("-") + code;
    }
}

// Accepts one compression option per run. Unlike set_mode it also refuses a repeat of the same
// one, because any non-zero letter already stored is a conflict.
static void hemlo_set_compression(hemlo_state* state, char code)
{
    if (state->compression_letter != 0)
        tolv_errc(1, 0, "Can't specify both %s and %s",
            hemlo_compression_option(code).c_str(),
            hemlo_compression_option(state->compression_letter).c_str());
    state->compression_letter = code;
}

// Reads `text` relative to `now` and stores whole seconds and nanoseconds separately. Both outputs
// are written only after the date was understood, which relies on tolv_errc not returning.
static void hemlo_newer_date(std::int64_t* threshold, std::int64_t* threshold_nsec, time_t now, const char* text)
{
    long nsec = 0;
    const time_t t = get_date_ns(now, text, &nsec);
    // A threshold that silently vanishes would archive or extract everything.
    if (t == static_cast<time_t>(-1))
        tolv_errc(1, 0, "Can't parse date '%s'", text);
    *threshold = t;
    *threshold_nsec = nsec;
}

// Takes the threshold from a file's change time when `ctime` is true, else from its modification
// time, keeping the nanoseconds. stat follows symbolic links, so a link gives the times of its
// target.
static void hemlo_newer_file(std::int64_t* sec, std::int64_t* nsec, const char* path, bool ctime)
{
    struct stat st;
    if (stat(path, &st) != 0)
        tolv_errc(1, 0, "Can't open file %s", path);
    const struct timespec& ts = ctime ? st.st_ctim : st.st_mtim;
    *sec = ts.tv_sec;
    *nsec = ts.tv_nsec;
}

// Marks a -C among the operands by its address, not by its text, so an operand that merely reads
// "-C" is not mistaken for the option. It is a writable array because the operand list holds char
// pointers.
char hemlo_positional_chdir[] = "-C";

// Listing and extracting enter one directory for the whole run, so a -C
// among their operands (patterns) applies like one before them.
static void hemlo_apply_positional_chdir(hemlo_state* state)
{
    // The remaining operands are collected in a separate vector, so the words being walked stay
    // intact until the loop ends, even if arg_list points into operand_words.
    std::vector<char*> kept;
    for (char** w = state->arg_list; w != nullptr && *w != nullptr; ++w) {
        // Compares pointers on purpose. The word after the marker is its directory and is consumed
        // with it; several markers are applied in the order they were given.
        if (*w == hemlo_positional_chdir && w[1] != nullptr) {
            set_chdir(state, *++w);
            continue;
        }
        kept.push_back(*w);
    }
    kept.push_back(nullptr);
    // The move must come before data() is taken, so that arg_list points into the vector the state
    // now owns.
    state->operand_words = std::move(kept);
    state->arg_list = state->operand_words.data();
    // The closing null is not counted: three operands make a vector of four and a count of 3, and
    // no operands give a count of 0 with arg_list at the null.
    state->arg_count = static_cast<int>(state->operand_words.size()) - 1;
}

// Attributes and ACLs come back only when asked for by name: an archive
// nobody vetted must not hand out file capabilities, even to root or -p.
static constexpr int hemlo_permission_flags = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_FFLAGS;
// Used for clearing only: --no-same-permissions removes all four kinds, while -p adds just the
// first two. So -p after --acls leaves the ACL flag as it was.
static constexpr int hemlo_all_permission_flags =
    hemlo_permission_flags | ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_XATTR;

// Empty text is not a number here. Callers depend on that, since std::stoll throws when it finds
// no digits.
static bool hemlo_all_digits(std::string_view s)
{
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// A signed decimal number and nothing else.
static bool hemlo_parse_seconds(const char* text, std::int64_t* out)
{
    std::string_view s(text);
    const bool negative = !s.empty() && s.front() == '-';
    if (negative || (!s.empty() && s.front() == '+'))
        s.remove_prefix(1);
    // Eighteen digits stay below the 64-bit limit of about 9.2e18, so neither stoll nor the
    // negation can overflow. One sign was removed above, so "-5" gives -5, while "-" and "--5" are
    // refused.
    if (!hemlo_all_digits(s) || s.size() > 18)
        return false;
    const std::int64_t v = std::stoll(std::string(s));
    *out = negative ? -v : v;
    return true;
}

// --mtime: "@seconds", a date expression, or the name of a file whose
// modification time is taken.
static std::int64_t hemlo_mtime_option(time_t now, const char* text)
{
    std::int64_t v;
    // Whole seconds are handled before get_date, so "@-1" is a usable time and not confused with
    // get_date's failure value of -1. Text such as "@12.5" fails this parse and goes on to
    // get_date, which returns whole seconds.
    if (text[0] == '@' && hemlo_parse_seconds(text + 1, &v))
        return v;
    // Only text starting with a slash or a dot is tried as a file, so a bare word is read as a
    // date and never depends on what lies in the current directory. "./notes" works as a file
    // name. When stat fails, the text is still tried as a date.
    if (text[0] == '/' || text[0] == '.') {
        struct stat st;
        if (stat(text, &st) == 0)
            return st.st_mtim.tv_sec;
    }
    const time_t t = get_date(now, text);
    if (t == static_cast<time_t>(-1))
        tolv_errc(1, 0, "Can't parse date '%s'", text);
    return t;
}

// --owner and --group: NAME[:ID]. A number alone is an id (its name, if
// the system has one, is stored with it); a name alone is looked up.
static void hemlo_identity_option(const char* text, bool user, std::optional<std::string>* name,
                                  std::optional<std::int64_t>* id)
{
    const std::string_view s(text);
    const std::size_t colon = s.find(':');
    // Without a colon the position is npos and substr takes the whole text, so `n` is the full
    // argument in the forms handled further down.
    const std::string n(s.substr(0, colon));
    if (colon != std::string_view::npos) {
        const std::string_view digits = s.substr(colon + 1);
        // The order of the tests matters: stoll runs only on one to ten digits, which always fit
        // its range, and the result is then held to 32 bits. "build:1000" gives that name and id
        // 1000 with no lookup, and ":5" gives an empty name.
        if (!hemlo_all_digits(digits) || digits.size() > 10 || std::stoll(std::string(digits)) > UINT32_MAX)
            tolv_errc(1, 0, "Invalid %s id in '%s'", user ? "owner" : "group", text);
        *name = n;
        *id = std::stoll(std::string(digits));
        return;
    }
    // A leading plus is dropped for the number test only: "+1000" is id 1000, while "+abc" is
    // looked up as a name with its plus. `num` views into `n`, so `n` must not change while it is
    // used.
    const std::string_view num = !n.empty() && n[0] == '+' ? std::string_view(n).substr(1) : std::string_view(n);
    if (hemlo_all_digits(num) && num.size() <= 10 && std::stoll(std::string(num)) <= UINT32_MAX) {
        *id = std::stoll(std::string(num));
        // The lookups return storage that a later lookup may overwrite, so the name is copied into
        // a string before returning. An id unknown to the system is still accepted, with an empty
        // name.
        const char* found = nullptr;
        if (user) {
            if (const passwd* pw = getpwuid(static_cast<uid_t>(**id)))
                found = pw->pw_name;
        } else if (const group* gr = getgrgid(static_cast<gid_t>(**id))) {
            found = gr->gr_name;
        }
        *name = found != nullptr ? std::string(found) : std::string();
        return;
    }
    // Here the id must come from the system, so an unknown name ends the run. A number too large
    // for 32 bits also arrives here and is treated as a name.
    if (user) {
        const passwd* pw = getpwnam(n.c_str());
        if (pw == nullptr)
            tolv_errc(1, 0, "Invalid owner: %s", text);
        *id = pw->pw_uid;
    } else {
        const group* gr = getgrnam(n.c_str());
        if (gr == nullptr)
            tolv_errc(1, 0, "Invalid group: %s", text);
        *id = gr->gr_gid;
    }
    *name = n;
}

// Options whose whole effect is a switch of the run and flags of the disk
// writer; the others are taken apart in hemlo_configure.
struct hemlo_switch_option {
    // The value hemlo_getopt returns, a letter or an OPTION_ constant. It has to be unique in the
    // table, because the search stops at the first match.
    int code;
    bool hemlo_state::*field;  // set to `value`; null: none
    bool value;
    int disk_set;              // ARCHIVE_EXTRACT_* flags added
    int disk_clear;            // and removed
};

// Both flags are on from the start of hemlo_configure and make libarchive refuse to extract
// through symbolic links or ".." elements. -P is the one row that takes them away.
constexpr int hemlo_secure_flags = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;

// Rows act in command-line order, so the later of two opposites wins: --acls then --no-acls leaves
// store_acls false and the ACL flag off. A row with a field and disk flags serves creating and
// extracting at once. Restrictions to certain modes are not kept here but checked at the end of
// hemlo_configure.
constexpr hemlo_switch_option hemlo_switch_options[] = {
    {'a', &hemlo_state::auto_compress, true, 0, 0},
    {'k', nullptr, false, ARCHIVE_EXTRACT_NO_OVERWRITE, 0},
    {OPTION_KEEP_NEWER_FILES, nullptr, false, ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER, 0},
    {'l', &hemlo_state::check_links, true, 0, 0},
    {OPTION_CHECK_LINKS, &hemlo_state::check_links, true, 0, 0},
    {'m', nullptr, false, 0, ARCHIVE_EXTRACT_TIME},
    {'n', &hemlo_state::no_recursion, true, 0, 0},
    {'O', &hemlo_state::data_to_stdout, true, 0, 0},
    {'P', &hemlo_state::keep_absolute_paths, true, 0, hemlo_secure_flags},
    {'p', nullptr, false, hemlo_permission_flags, 0},
    {OPTION_NO_SAME_PERMISSIONS, nullptr, false, 0, hemlo_all_permission_flags},
    {OPTION_XATTRS, &hemlo_state::store_xattrs, true, ARCHIVE_EXTRACT_XATTR, 0},
    {OPTION_NO_XATTRS, &hemlo_state::store_xattrs, false, 0, ARCHIVE_EXTRACT_XATTR},
    {OPTION_ACLS, &hemlo_state::store_acls, true, ARCHIVE_EXTRACT_ACL, 0},
    {OPTION_NO_ACLS, &hemlo_state::store_acls, false, 0, ARCHIVE_EXTRACT_ACL},
    {OPTION_NO_SPARSE, &hemlo_state::no_sparse, true, 0, 0},
    {OPTION_CLAMP_MTIME, &hemlo_state::clamp_mtime, true, 0, 0},
    {OPTION_NO_SOURCE_DATE_EPOCH, &hemlo_state::no_source_date_epoch, true, 0, 0},
    {OPTION_EXCLUDE_VCS, &hemlo_state::exclude_vcs, true, 0, 0},
    {OPTION_EXCLUDE_CACHES, &hemlo_state::exclude_caches, true, 0, 0},
    {OPTION_EXCLUDE_BACKUPS, &hemlo_state::exclude_backups, true, 0, 0},
    {OPTION_SAME_OWNER, nullptr, false, ARCHIVE_EXTRACT_OWNER, 0},
    {OPTION_NO_SAME_OWNER, nullptr, false, 0, ARCHIVE_EXTRACT_OWNER},
    {'q', &hemlo_state::fast_read, true, 0, 0},
    {'S', nullptr, false, ARCHIVE_EXTRACT_SPARSE, 0},
    {'U', &hemlo_state::unlink_first, true, ARCHIVE_EXTRACT_UNLINK, 0},
    {'w', &hemlo_state::interactive, true, 0, 0},
    {OPTION_CHROOT, &hemlo_state::chroot_first, true, 0, 0},
    {OPTION_NODUMP, &hemlo_state::honor_nodump, true, 0, 0},
    {OPTION_ONE_FILE_SYSTEM, &hemlo_state::one_file_system, true, 0, 0},
};

// Applies `code` when it is one of the switch options; false when not.
static bool hemlo_apply_switch(hemlo_state* state, int code)
{
    for (const hemlo_switch_option& o : hemlo_switch_options) {
        if (o.code != code)
            continue;
        // Options that concern only the disk writer have no field, and reading through a null
        // member pointer would be undefined.
        if (o.field != nullptr)
            state->*o.field = o.value;
        // Clearing comes after adding, so a flag named in both columns would end up off. Flags not
        // named by the row keep what defaults and earlier options gave them.
        state->disk_flags = (state->disk_flags | o.disk_set) & ~o.disk_clear;
        return true;
    }
    return false;
}

// Fills the state in four steps: defaults, options in command-line order, checks against the mode,
// then SOURCE_DATE_EPOCH. The checks wait for the whole command line because the mode letter can
// come last. Bad input ends the process from within, so a return means the mode is set and the
// options fit it.
void hemlo_configure(hemlo_state* state, int argc, char** argv)
{
    tolv_start_command(hemlo_command, argc, argv);
    // Read once, so that every relative date on the command line is measured from the same moment.
    const time_t now = std::time(nullptr);

    state->effective_uid = static_cast<int>(geteuid());
    // These defaults must be in place before the option loop, because the switch table edits them;
    // -m, for instance, works by removing the time flag.
    state->disk_flags = ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS
        | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    // Root restores owner, modes and file flags by default; other users get them through
    // --same-owner and -p. --no-same-owner and --no-same-permissions can still take them away, as
    // they are applied later.
    if (state->effective_uid == 0)
        state->disk_flags |= ARCHIVE_EXTRACT_OWNER | hemlo_permission_flags;

    // Without TAPE the archive is standard input or output: a default
    // device name would make a plain file of it and lose the archive.
    const char* tape = std::getenv("TAPE");
    // An empty TAPE counts as unset. A null name stands for standard input or output, and -f
    // overrides this value because options are read afterwards.
    state->archive_name = tape != nullptr && *tape != '\0' ? tape : nullptr;

    state->arg_count = argc;
    state->arg_list = argv;

    // These locals hold what the state can't tell later: -o means different things per mode, and
    // --sort=none leaves sort_names false just as if the option were absent.
    bool option_o = false;
    bool help_requested = false;
    bool sort_given = false;
    bool mtime_given = false;
    int opt;
    while ((opt = hemlo_getopt(state)) != -1) {
        const char* arg = state->opt_arg;
        switch (opt) {
        case 'B':
            break;
        case 'b': {
            const int n = tolv_atoi(arg);
            // Checked before multiplying, so the product stays small: 20 gives 10240 bytes, and
            // the upper limit of 8192 gives 4194304.
            if (n < 1 || n > 8192)
                tolv_errc(1, 0, "Argument to -b is out of range (1..8192)");
            state->block_bytes = n * 512;
            break;
        }
        case 'C':
            // After an operand, -C takes effect in its place among them.
            if (!state->operand_words.empty()) {
                // Marker and directory are pushed together, since hemlo_apply_positional_chdir
                // takes the word after the marker as the directory. Only the pointer is stored, so
                // the argument text must outlive the list.
                state->operand_words.push_back(hemlo_positional_chdir);
                state->operand_words.push_back(const_cast<char*>(arg));
            } else {
                set_chdir(state, arg);
            }
            break;
        case 'c': case 'r': case 'u': case 'x':
            set_mode(state, static_cast<char>(opt));
            break;
        case 't':
            set_mode(state, 't');
            // Listing starts one step more verbose than the other modes: -t alone gives 1 and -tv
            // gives 2.
            ++state->verbosity;
            break;
        case 'f':
            state->archive_name = std::strcmp(arg, "-") == 0 ? nullptr : arg;
            break;
        case 'H':
            state->symlink_policy = 'H';
            break;
        case 'L':
            state->symlink_policy = 'L';
            break;
        // Has two meanings, settled after the loop. With a mode it acts like -L; with none, as in
        // a lone -h, the request for help is honoured instead of the missing-mode error.
        case 'h':
            state->symlink_policy = 'L';
            help_requested = true;
            break;
        case 'I': case 'T':
            state->names_file = arg;
            break;
        case 'j': case 'y': case 'J': case 'z': case 'Z': case OPTION_LZMA: case OPTION_ZSTD: case OPTION_LZ4:
            // The code is narrowed to char, so the OPTION_ values listed in this case must fit in
            // one and differ from the letters, or hemlo_compression_option would name the wrong
            // option.
            hemlo_set_compression(state, static_cast<char>(opt));
            break;
        case OPTION_THREADS:
            state->threads = tolv_threads_argument(arg);
            break;
        case 'o':
            option_o = true;
            break;
        case OPTION_SORT:
            if (std::strcmp(arg, "name") == 0)
                state->sort_names = true;
            else if (std::strcmp(arg, "none") == 0)
                state->sort_names = false;
            else
                tolv_errc(1, 0, "Unknown sort order '%s' (use name or none)", arg);
            sort_given = true;
            break;
        case OPTION_MTIME:
            state->mtime_value = hemlo_mtime_option(now, arg);
            mtime_given = true;
            break;
        case OPTION_OWNER:
            hemlo_identity_option(arg, true, &state->owner_name, &state->owner_id);
            break;
        case OPTION_GROUP:
            hemlo_identity_option(arg, false, &state->group_name, &state->group_id);
            break;
        case 's':
            add_substitution(state, arg);
            break;
        case 'v':
            ++state->verbosity;
            break;
        case 'X':
            if (tolv_exclude_from_file(&state->matching, arg) != 0)
                tolv_errc(1, 0, "failed to process exclusions from file %s", arg);
            break;
        case OPTION_EXCLUDE:
            if (tolv_exclude(&state->matching, arg) != 0)
                tolv_errc(1, 0, "Couldn't exclude %s\n", arg);
            break;
        case OPTION_INCLUDE:
            if (tolv_include(&state->matching, arg) != 0)
                tolv_errc(1, 0, "Failed to add %s to inclusion list", arg);
            break;
        case OPTION_FORMAT:
            state->format_name = arg;
            break;
        case OPTION_POSIX:
            state->format_name = "pax";
            break;
        case OPTION_OPTIONS:
            state->options_text = arg;
            break;
        // There is no break because tolv_long_help is expected to end the process; if it returned,
        // control would run on into the version case and then into the date case.
        case OPTION_HELP:
            tolv_long_help(hemlo_command);
        case OPTION_VERSION:
            tolv_version(hemlo_command);
        case OPTION_NEWER_CTIME:
            hemlo_newer_date(&state->min_ctime_sec, &state->min_ctime_nsec, now, arg);
            break;
        case OPTION_NEWER_MTIME:
            hemlo_newer_date(&state->min_mtime_sec, &state->min_mtime_nsec, now, arg);
            break;
        // Shares its two fields with the date form of the option, so when both are given the later
        // one replaces the threshold; they are not combined.
        case OPTION_NEWER_CTIME_THAN:
            hemlo_newer_file(&state->min_ctime_sec, &state->min_ctime_nsec, arg, true);
            break;
        case OPTION_NEWER_MTIME_THAN:
            hemlo_newer_file(&state->min_mtime_sec, &state->min_mtime_nsec, arg, false);
            break;
        case OPTION_NULL:
            ++state->null_names;
            break;
        case OPTION_NUMERIC_OWNER:
            ++state->numeric_ids;
            break;
        case OPTION_STRIP_COMPONENTS:
            state->strip_count = tolv_atoi(arg);
            break;
        case OPTION_TOTALS:
            ++state->totals;
            break;
        case OPTION_USE_COMPRESS_PROGRAM:
            state->compress_command = arg;
            break;
        case OPTION_PROGRESS:
            tolv_progress_requested = true;
            break;
        default:
            // Codes without a case of their own are tried in the switch table, and only one
            // missing there as well leads to the usage text.
            if (!hemlo_apply_switch(state, opt))
                tolv_usage(hemlo_command);
        }
    }

    // Skipped for -c, -r and -u, where a -C concerns the operands after it and so must keep its
    // place among them.
    if (state->mode == 't' || state->mode == 'x')
        hemlo_apply_positional_chdir(state);

    if (state->mode == 0) {
        if (help_requested)
            tolv_long_help(hemlo_command);
        tolv_errc(1, 0, "Must specify one of -c, -r, -t, -u, -x");
    }

    // From here each option is held against the modes it makes sense in, and the first misfit ends
    // the run. With -x, for example, -n is reported as not permitted in mode -x.
    if (state->one_file_system)
        only_mode(state, "--one-file-system", "cru");
    if (state->fast_read)
        only_mode(state, "--fast-read", "xt");
    if (state->honor_nodump)
        only_mode(state, "--nodump", "cru");
    // Handled after the loop, so its effect does not depend on position: in mode c it beats a
    // --format given later, and in mode x it clears the owner flag even after --same-owner.
    if (option_o) {
        switch (state->mode) {
        case 'c':
            // Archives for old readers: -o replaces any --format.
            state->format_name = "ustar";
            break;
        case 'x':
            state->ignore_owner = true;
            state->disk_flags &= ~ARCHIVE_EXTRACT_OWNER;
            break;
        default:
            // Reached only when the mode is neither c nor x, so this call always fails; it is used
            // for its message.
            only_mode(state, "-o", "xc");
        }
    }
    if (state->no_recursion)
        only_mode(state, "-n", "cru");
    if (state->data_to_stdout)
        only_mode(state, "-O", "xt");
    if (state->unlink_first)
        only_mode(state, "-U", "x");
    if (state->check_links)
        only_mode(state, "--check-links", "cr");
    if (state->compression_letter != 0)
        only_mode(state, hemlo_compression_option(state->compression_letter).c_str(), "cxt");
    if (state->auto_compress)
        only_mode(state, "-a", "cxt");
    // 0 is a real request for every core, so being given is tested as not negative. The field must
    // therefore be negative when --threads is absent, or modes r and u would be refused.
    if (state->threads >= 0)
        only_mode(state, "--threads", "cxt");
    // --posix also sets this field and is then reported as --format. An -o in mode x never sets
    // it, so it passes here.
    if (state->format_name != nullptr)
        only_mode(state, "--format", "cru");
    if (state->symlink_policy != 0) {
        // Builds "-H" or "-L" for the message. An -h was stored as 'L', so it is reported as -L.
        const char text[] = {'-', state->symlink_policy, '\0'};
        only_mode(state, text, "cru");
    }
    if (state->strip_count != 0)
        only_mode(state, "--strip-components", "xt");
    if (sort_given)
        only_mode(state, "--sort", "cru");
    if (mtime_given)
        only_mode(state, "--mtime", "cru");
    if (state->clamp_mtime) {
        only_mode(state, "--clamp-mtime", "cru");
        // Tested before the environment is read, so SOURCE_DATE_EPOCH does not count as the
        // --mtime that is needed here.
        if (!state->mtime_value)
            tolv_errc(1, 0, "--clamp-mtime needs --mtime");
    }
    // The id is tested rather than the name because each successful path through
    // hemlo_identity_option sets it, even where the name is empty.
    if (state->owner_id)
        only_mode(state, "--owner", "cru");
    if (state->group_id)
        only_mode(state, "--group", "cru");
    if (state->no_sparse)
        only_mode(state, "--no-sparse", "cru");
    if (state->exclude_vcs)
        only_mode(state, "--exclude-vcs", "cru");
    if (state->exclude_caches)
        only_mode(state, "--exclude-caches", "cru");
    if (state->exclude_backups)
        only_mode(state, "--exclude-backups", "cru");

    // A build that sets the epoch asks for times no later than it, as an
    // explicit --mtime with --clamp-mtime would.
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    // An explicit --mtime wins over the environment, and an empty variable counts as unset. The
    // mode can't be 0 here, which matters because strchr would match it against the end of the
    // string.
    if (std::strchr("cru", state->mode) != nullptr && !state->no_source_date_epoch && !state->mtime_value &&
        epoch != nullptr && *epoch != '\0') {
        std::int64_t v;
        // Malformed text ends the run instead of being ignored, since the archive would otherwise
        // silently carry the files' own times.
        if (!hemlo_parse_seconds(epoch, &v))
            tolv_errc(1, 0, "SOURCE_DATE_EPOCH is not a number of seconds: %s", epoch);
        state->mtime_value = v;
        state->clamp_mtime = true;
    }
}

static int hemlo_run(int argc, char** argv)
{
    hemlo_state state{};
    // 0 is a valid descriptor, so "not open" needs a negative value.
    state.archive_fd = -1;
    _hemlo = &state;

    struct sigaction sa {};
    sa.sa_handler = siginfo_handler;
    sigemptyset(&sa.sa_mask);
    // Restart interrupted calls: a progress request must not make a blocked
    // read of a pipe or tape fail.
    sa.sa_flags = SA_RESTART;
    if (sigaction(SIGUSR1, &sa, nullptr) != 0)
        tolv_errc(1, errno, "sigaction(SIGUSR1) failed");

    // Runs with the handler already installed: the default action of SIGUSR1 ends the process, so
    // a request during start-up would otherwise kill the run.
    hemlo_configure(&state, argc, argv);

    // No default is needed: hemlo_configure returns only with one of these five letters set.
    switch (state.mode) {
    case 'c': tar_mode_c(&state); break;
    case 'r': tar_mode_r(&state); break;
    case 't': tar_mode_t(&state); break;
    case 'u': tar_mode_u(&state); break;
    case 'x': tar_mode_x(&state); break;
    }

    // Released only after the mode function is done, because patterns and name rules are set up
    // once for the whole run.
    tolv_cleanup_exclusions(&state.matching);
    cleanup_substitution(&state);

    // A mode can record an error in exit_status and carry on with the remaining entries; this
    // message tells the user that the failure status comes from something reported earlier.
    if (state.exit_status != 0)
        tolv_warnc(0, "Error exit delayed from previous errors.");
    _hemlo = nullptr;
    return state.exit_status;
}

// Turns running out of memory anywhere in the run, such as while a string or vector grows, into an
// ordinary error message with exit status 1. Other exceptions are not caught here.
int hemlo_main(int argc, char** argv)
{
    tolv_check_stdout_at_exit();
    try {
        return hemlo_run(argc, argv);
    } catch (const std::bad_alloc&) {
        tolv_errc(1, ENOMEM, "No memory");
    }
}
