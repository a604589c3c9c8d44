// The ravik command: its run state and the functions of its modules.
#ifndef RAVIK_RAVIK_H
#define RAVIK_RAVIK_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "archive.h"
#include "compression_option.h"
#include "help.h"
#include "matching.h"

// Option codes above the letters, for long options that have no letter.
enum {
    OPTION_INSECURE = 1,
    OPTION_NO_PRESERVE_OWNER,
    OPTION_PRESERVE_OWNER,
    OPTION_QUIET,
    OPTION_VERSION,
    OPTION_PROGRESS,
    OPTION_THREADS,
    OPTION_OPTIONS,
};
// Below the shared codes of --lzma, --zstd and --lz4.
static_assert(OPTION_OPTIONS < OPTION_LZMA, "option codes must stay apart");

// Ids to names for the listing; a slot holding another id is refilled.
struct name_cache {
    static constexpr std::size_t size = 101;
    int probes = 0;
    int hits = 0;
    struct slot {
        std::uint64_t id = 0;
        bool used = false;
        std::string name;
    } cache[size];
};

// The state of one run. Value-initialised at start-up, so every field is
// zero, null or empty until main sets its defaults.
struct cpio_state {
    const char* opt_arg = nullptr;        // argument of the last option returned
    const char* archive_name = nullptr;   // null: standard input or output
    char mode = 0;                        // i, o, p, or 0 until given
    char compression_letter = 0;          // 0, J, j, y, z, Z, OPTION_LZMA, _ZSTD or _LZ4
    int threads = -1;                     // --threads; -1 not given, 0 every core
    const char* options_text = nullptr;   // --options for the compressor or the filters
    const char* format_name = nullptr;
    int block_bytes = 0;
    int verbosity = 0;
    bool quiet = false;
    int disk_flags = 0;
    bool append = false;
    bool restore_atime = false;
    bool follow_links = false;
    bool link_instead = false;
    bool list_only = false;
    int null_names = 0;
    bool numeric_ids = false;
    bool rename_interactively = false;
    bool keep_absolute_paths = false;     // --insecure: -i keeps a leading '/'
    bool leading_slash_warned = false;
    std::string dest_dir;                 // -p target, ending in '/'
    std::string dest_path;                // where destination names are built
    std::int64_t uid_override = -1;       // -R; -1 keeps the file's own
    std::int64_t gid_override = -1;
    archive* output = nullptr;            // write handle (-o) or disk writer (-p)
    archive* disk_reader = nullptr;
    int arg_count = 0;                    // words not yet consumed
    char** arg_list = nullptr;            // after scanning: the first operand
    std::vector<char*> operand_words;     // the operands, in order, null-ended after scanning
    int exit_status = 0;                  // 1 once a file was not handled as asked
    archive_entry_linkresolver* link_resolver = nullptr;
    std::unique_ptr<name_cache> uname_cache;
    std::unique_ptr<name_cache> gname_cache;
    pattern_lists* matching = nullptr;
    std::vector<char> data_buffer;

    // The option scanner's position in the command line (first call when 0).
    int getopt_state = 0;
    const char* getopt_cursor = nullptr;
};

// ---------------------------------------------------------------- driver
// The whole program: returns the exit status, or ends the process earlier.
int ravik_main(int argc, char** argv);
// Its usage, help and version texts.
extern const tolv_command ravik_command;

// ---------------------------------------------------------------- option scanner
// The next option code, '?' on an error, -1 when the options end.
// Operands met on the way are collected in `operand_words`.
int cpio_getopt(cpio_state* state);
// Null on success, else the message. Both outputs are -1 unless set.
const char* owner_parse(const char* spec, std::int64_t* uid, std::int64_t* gid);

// ---------------------------------------------------------------- modes
void mode_out(cpio_state* state);
[[noreturn]] void mode_in(cpio_state* state);
[[noreturn]] void mode_list(cpio_state* state);
void mode_pass(cpio_state* state, const char* directory);
int file_to_archive(cpio_state* state, const char* path);
int entry_to_archive(cpio_state* state, archive_entry* entry);
int restore_time(cpio_state* state, archive_entry* entry, const char* path, int fd);
int extract_data(archive* read_handle, archive* disk_writer);
void list_item_verbose(cpio_state* state, archive_entry* entry);
// The answer of the terminal: null to skip the entry, else the name to use.
const char* cpio_rename(const char* name);
const char* lookup_uname(cpio_state* state, std::int64_t uid);
const char* lookup_gname(cpio_state* state, std::int64_t gid);
void free_cache(std::unique_ptr<name_cache>& cache);

// ---------------------------------------------------------------- shared by the modes
// One name of a listing or verbose run on standard output.
void ravik_print_name(const char* name);
// An entry the disk writer did not restore as asked: its name and why.
void ravik_print_failure(archive_entry* entry, archive* disk);
// The "N blocks" line on standard error at the end of a run.
void ravik_block_line(std::int64_t bytes);
// The end of the run's archive: the progress line goes, `close` (a read or a
// write close) closes it, and unless --quiet its size in blocks is said.
void ravik_end_archive(cpio_state* state, archive* a, int (*close)(archive*));
// The disk reader of -o and -p, and the names they take from standard input.
void ravik_open_disk_reader(cpio_state* state);
void ravik_names_from_stdin(cpio_state* state);
// The -p target directory with the links among its elements resolved.
std::string ravik_resolve_target(const std::string& directory);
// The error number to print after a disk writer's message, or 0.
int ravik_disk_errno(archive* disk);

#endif
