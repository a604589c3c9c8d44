// The help, usage and version texts of hemlo and ravik, and their start-up:
// each command describes itself once in a tolv_command, and the printing
// lives here, every "%p" in a line replaced by the name it was run as.
#ifndef ORVANE_FE_HELP_H
#define ORVANE_FE_HELP_H

#include <span>

// Writes the help to standard output. `own_name` is the command's name; a
// program run under another name says both.
void tolv_print_help(const char* own_name, std::span<const char* const> lines);

struct tolv_command {
    const char* own_name;                      // "hemlo"
    const char* own_version;                   // "2.8.4"
    const char* version_separator;             // between the two versions
    std::span<const char* const> usage_lines;  // the brief usage, on error
    std::span<const char* const> help_lines;   // --help, after the title
};

// Sets tolv_progname from argv[0] (its last path element; the command's own
// name when there is none) and takes the user's locale, by which names are
// converted and printed.
void tolv_start_command(const tolv_command& command, int argc, char** argv);

// The brief usage on standard error; exit status 1.
[[noreturn]] void tolv_usage(const tolv_command& command);
// The command's and the library's versions on standard output; status 0.
[[noreturn]] void tolv_version(const tolv_command& command);
// The help, then the version.
[[noreturn]] void tolv_long_help(const tolv_command& command);

#endif
