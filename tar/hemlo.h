// The hemlo command: its run state and the functions of every hemlo module.
#ifndef HEMLO_HEMLO_H
#define HEMLO_HEMLO_H

#include <sys/stat.h>
#include <sys/types.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "archive.h"
#include "compression_option.h"
#include "help.h"
#include "matching.h"

// Option codes above the letters, for long options that have no letter.
enum {
    OPTION_CHECK_LINKS = 1,
    OPTION_CHROOT,
    OPTION_EXCLUDE,
    OPTION_FORMAT,
    OPTION_OPTIONS,
    OPTION_HELP,
    OPTION_INCLUDE,
    OPTION_KEEP_NEWER_FILES,
    OPTION_NEWER_CTIME = OPTION_LZMA + 1,
    OPTION_NEWER_CTIME_THAN,
    OPTION_NEWER_MTIME,
    OPTION_NEWER_MTIME_THAN,
    OPTION_NODUMP,
    OPTION_NO_SAME_OWNER,
    OPTION_NO_SAME_PERMISSIONS,
    OPTION_NULL,
    OPTION_NUMERIC_OWNER,
    OPTION_ONE_FILE_SYSTEM,
    OPTION_POSIX,
    OPTION_SAME_OWNER,
    OPTION_STRIP_COMPONENTS,
    OPTION_TOTALS,
    OPTION_USE_COMPRESS_PROGRAM,
    OPTION_VERSION,
    OPTION_XATTRS,
    OPTION_NO_XATTRS,
    OPTION_ACLS,
    OPTION_NO_ACLS,
    OPTION_NO_SPARSE,
    OPTION_SORT,
    OPTION_MTIME,
    OPTION_CLAMP_MTIME,
    OPTION_NO_SOURCE_DATE_EPOCH,
    OPTION_OWNER,
    OPTION_GROUP,
    OPTION_EXCLUDE_VCS,
    OPTION_EXCLUDE_CACHES,
    OPTION_EXCLUDE_BACKUPS,
    OPTION_PROGRESS,
    OPTION_THREADS = OPTION_LZ4 + 1,
};
// The shared codes of --lzma, --zstd and --lz4 stand in the gaps.
static_assert(OPTION_KEEP_NEWER_FILES + 1 == OPTION_LZMA && OPTION_PROGRESS + 1 == OPTION_ZSTD,
              "option codes must stay apart");

// One name recorded from the archive by -u, with its modification time.
struct dir_list_node {
    std::string name;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
};

// The -s rules; defined by the name editor.
struct substitution;

// The state of one run. Value-initialised at start-up (so every field is
// zero, null or empty), then archive_fd is set to -1.
struct hemlo_state {
    const char* archive_name = nullptr;    // null: standard input or output
    const char* format_name = nullptr;     // null: tar_mode_c picks restricted pax
    std::optional<std::string> pending_dir;  // a -C not yet entered
    const char* names_file = nullptr;      // -T, -I
    std::int64_t min_ctime_sec = 0;        // 0 seconds: no threshold
    std::int64_t min_ctime_nsec = 0;
    std::int64_t min_mtime_sec = 0;
    std::int64_t min_mtime_nsec = 0;
    int block_bytes = 0;                   // 0: the default applies
    int verbosity = 0;
    int disk_flags = 0;                    // ARCHIVE_EXTRACT_* for extraction
    int strip_count = 0;
    char mode = 0;                         // c, r, t, u, x; 0 until given
    char symlink_policy = 0;               // 0, 'H' or 'L'
    char compression_letter = 0;           // 0, j, y, J, z, Z, OPTION_LZMA, _ZSTD or _LZ4
    bool auto_compress = false;            // -a: the archive name's suffix picks it
    int threads = -1;                      // --threads; -1 not given, 0 every core
    const char* compress_command = nullptr;
    bool keep_absolute_paths = false;
    bool chroot_first = false;
    bool one_file_system = false;
    bool fast_read = false;
    const char* options_text = nullptr;
    bool honor_nodump = false;
    bool interactive = false;
    bool ignore_owner = false;
    bool no_recursion = false;
    int null_names = 0;
    int numeric_ids = 0;
    bool data_to_stdout = false;
    int totals = 0;
    bool unlink_first = false;
    bool check_links = false;
    int archive_fd = -1;                   // the archive opened by -r/-u
    int arg_count = 0;                     // words not yet consumed
    char** arg_list = nullptr;             // after scanning: the first operand
    std::vector<char*> operand_words;      // the operands, in order, null-ended after scanning
    const char* opt_arg = nullptr;         // argument of the last option returned
    int owner_width = 0;                   // verbose listing columns
    int group_size_width = 0;
    int effective_uid = 0;
    int exit_status = 0;                   // 1 once a non-fatal error was reported
    bool leading_slash_warned = false;
    bool next_is_dir = false;              // the names file just said "-C"
    // Creation: what to read besides the status, and how to make the
    // archive the same from run to run.
    bool store_xattrs = false;             // --xattrs
    bool store_acls = false;               // --acls
    bool no_sparse = false;                // --no-sparse: holes are stored as zeros
    bool sort_names = false;               // --sort=name
    std::optional<std::int64_t> mtime_value;  // --mtime, or SOURCE_DATE_EPOCH
    bool clamp_mtime = false;              // only later times become mtime_value
    bool no_source_date_epoch = false;
    std::optional<std::string> owner_name;  // --owner NAME[:ID]; empty name: none
    std::optional<std::int64_t> owner_id;
    std::optional<std::string> group_name;  // --group NAME[:ID]
    std::optional<std::int64_t> group_id;
    bool exclude_vcs = false;
    bool exclude_caches = false;
    bool exclude_backups = false;
    // Live only while write_archive runs.
    archive* disk_reader = nullptr;
    archive_entry_linkresolver* link_resolver = nullptr;
    std::optional<std::vector<dir_list_node>> dir_list;  // -u only, archive order
    std::vector<char> data_buffer;
    pattern_lists* matching = nullptr;     // null until the first pattern
    substitution* substitutions = nullptr; // null until the first -s

    // The option scanner's position in the command line (first call when 0).
    int getopt_state = 0;
    const char* getopt_cursor = nullptr;
};

extern hemlo_state* _hemlo;
extern volatile std::sig_atomic_t siginfo_occurred;

// ---------------------------------------------------------------- driver
// The whole program: returns the exit status, or ends the process earlier.
int hemlo_main(int argc, char** argv);
// Start-up steps after the record is made: program name, locale, defaults,
// option scan, and the mode rules. Ends the process on every error.
void hemlo_configure(hemlo_state* state, int argc, char** argv);
void set_mode(hemlo_state* state, char letter);
void only_mode(hemlo_state* state, const char* option_text, const char* modes);
// The word that stands for a -C given after operands, which takes effect
// in its place among them.
extern char hemlo_positional_chdir[];
// Its usage, help and version texts.
extern const tolv_command hemlo_command;
void siginfo_handler(int signal);
int need_report();

// ---------------------------------------------------------------- option scanner
// The next option code (a letter or OPTION_*), '?' on an error, -1 at the
// end. Operands met on the way are collected in `operand_words`.
int hemlo_getopt(hemlo_state* state);

// ---------------------------------------------------------------- list and extract
void tar_mode_t(hemlo_state* state);
void tar_mode_x(hemlo_state* state);
void read_archive(hemlo_state* state, char mode);
void list_item_verbose(hemlo_state* state, FILE* stream, archive_entry* entry);
// Progress callback of the extraction bridge; its argument is the record
// that read.cpp hands to archive_read_extract_set_progress_callback.
void progress_func(void* extract_progress);

// ---------------------------------------------------------------- create, append, update
void tar_mode_c(hemlo_state* state);
void tar_mode_r(hemlo_state* state);
void tar_mode_u(hemlo_state* state);
void write_archive(archive* handle, hemlo_state* state);
void write_hierarchy(hemlo_state* state, archive* handle, const char* path);
void write_entry_backend(hemlo_state* state, archive* handle, archive_entry* entry);
int write_file_data(hemlo_state* state, archive* handle, archive_entry* entry, int fd);
void archive_names_from_file(hemlo_state* state, archive* handle);
int append_archive_filename(hemlo_state* state, archive* handle, const char* name);
int append_archive(hemlo_state* state, archive* handle, archive* source);
int copy_file_data(hemlo_state* state, archive* handle, archive* source, archive_entry* entry);
void report_write(hemlo_state* state, archive* handle, archive_entry* entry, std::int64_t progress);
int new_enough(hemlo_state* state, const char* path, const struct stat* status);
void add_dir_list(hemlo_state* state, const char* name, std::int64_t mtime_sec, std::int64_t mtime_nsec);
void test_for_append(hemlo_state* state);
// What -a takes from an archive name: a compression (a letter of
// compression_letter, or 0) and a format name (or null for the default).
struct auto_compression {
    char compression = 0;
    const char* format = nullptr;
};
auto_compression auto_compression_for(const char* archive_name);

// ---------------------------------------------------------------- directory tree walker
struct tree;
class tolv_open_dir;

enum {
    TREE_VISIT_FATAL = -2,
    TREE_VISIT_DIR_ERROR = -1,
    TREE_VISIT_ENTRY = 1,
    TREE_VISIT_DESCENDED = 2,
    TREE_VISIT_ASCENDED = 3,
};

tree* tree_open(const char* path);
int tree_next(tree* walker);
void tree_descend(tree* walker);
// Hands out the names of each directory in byte order, and enters a
// subdirectory right after its own name (before its later siblings).
void tree_set_sorted(tree* walker, bool sorted);
const char* tree_current_path(tree* walker);
std::size_t tree_current_pathlen(tree* walker);
const char* tree_current_access_path(tree* walker);
int tree_current_depth(tree* walker);
// Reading ahead: the serial number of the current name (0 when it is not
// from a listing), the directory it was listed in (kept open once asked
// for), and a later name of the same listing the walk hands out before
// entering any other directory.
void tree_set_keep_dirs(tree* walker, bool keep);
std::uint64_t tree_current_serial(tree* walker);
std::shared_ptr<const tolv_open_dir> tree_current_dir(tree* walker);
const char* tree_ahead(tree* walker, std::uint64_t serial, bool* regular);
const struct stat* tree_current_stat(tree* walker);
const struct stat* tree_current_lstat(tree* walker);
// Whether the directory listing itself said the current entry is a regular
// file: a hint only, since the name may have changed since it was listed.
int tree_current_listed_regular(tree* walker);
// What an examination by other means (fstat of a descriptor opened without
// following a final link) found under the current name.
void tree_set_current_lstat(tree* walker, const struct stat& st);
int tree_current_is_dir(tree* walker);
int tree_current_is_physical_dir(tree* walker);
int tree_current_is_physical_link(tree* walker);
// 1 when the current name is a directory already on the walked path.
int tree_current_is_ancestor(tree* walker);
int tree_errno(tree* walker);
// tree_errno when a directory is not the one examined any more.
constexpr int TREE_ERROR_REPLACED = -1;
void tree_close(tree* walker);

// ---------------------------------------------------------------- name editing
void add_substitution(hemlo_state* state, const char* rule_text);
// 1 when some rule matched (`*result` holds the new name), 0 when none did,
// -1 for a reference to a group the pattern lacks; `*result` is empty unless 1.
int apply_substitution(hemlo_state* state, const char* name, std::string* result, int links_only);
void cleanup_substitution(hemlo_state* state);
// The rest of `path` after `count` elements (a pointer into it), or null.
const char* strip_components(const char* path, int count);
// 0 to keep the entry (its names possibly edited), non-zero to skip it.
int edit_pathname(hemlo_state* state, archive_entry* entry);

// ---------------------------------------------------------------- console helpers
void safe_fprintf(FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
std::size_t hemlo_expand_char(char* buffer, std::size_t offset, char byte);
int yes(const char* format, ...) __attribute__((format(printf, 1, 2)));
void set_chdir(hemlo_state* state, const char* directory);
void do_chdir(hemlo_state* state);
int pathcmp(const char* a, const char* b);

#endif
