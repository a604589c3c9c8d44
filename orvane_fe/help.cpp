// The help, usage and version texts of hemlo and ravik, and their start-up.
#include "help.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "archive.h"
#include "err.h"

// Turns the text tables of a tolv_command into output. tolv_start_command sets the global
// tolv_progname that help_name reads, so it has to run before the texts can show the name in use;
// while that is null, the command's own name stands in. Usage, version and long help end the
// process.
static const char* help_name(const char* own_name)
{
    return tolv_progname != nullptr ? tolv_progname : own_name;
}

// Written whole, so that an unbuffered standard error gets each text in one piece.
static void help_print_lines(std::FILE* out, const char* p, std::span<const char* const> lines)
{
    std::string text;
    for (const char* line : lines) {
        for (const char* c = line; *c != '\0'; ++c) {
            // Looking at c[1] stays inside the string: after a final '%' it sees the terminator,
            // and the '%' is copied as it is. With p "ravik", "%p -t" becomes "ravik -t".
            if (c[0] == '%' && c[1] == 'p') {
                text += p;
                ++c;
            } else {
                text += *c;
            }
        }
        text += '\n';
    }
    std::fputs(text.c_str(), out);
}

void tolv_print_help(const char* own_name, std::span<const char* const> lines)
{
    const char* p = help_name(own_name);
    // Run as "foo", hemlo is titled "foo(hemlo)".
    const bool renamed = std::strcmp(p, own_name) != 0;
    std::fflush(stderr);
    std::printf("%s%s%s%s: manipulate archive files\n", p, renamed ? "(" : "", renamed ? own_name : "",
                renamed ? ")" : "");
    help_print_lines(stdout, p, lines);
}

void tolv_start_command(const tolv_command& command, int argc, char** argv)
{
    tolv_progname = command.own_name;
    if (argc > 0 && argv != nullptr && argv[0] != nullptr && argv[0][0] != '\0') {
        const char* slash = std::strrchr(argv[0], '/');
        // Points into argv[0] without a copy, so that string has to outlive each use of
        // tolv_progname.
        tolv_progname = slash != nullptr ? slash + 1 : argv[0];
    }
    if (std::setlocale(LC_ALL, "") == nullptr)
        tolv_warnc(0, "Failed to set default locale");
}

void tolv_usage(const tolv_command& command)
{
    help_print_lines(stderr, help_name(command.own_name), command.usage_lines);
    std::exit(1);
}

void tolv_version(const tolv_command& command)
{
    std::printf("%s %s %s %s\n", command.own_name, command.own_version, command.version_separator,
                archive_version_string());
    std::exit(0);
}

// Doesn't return: tolv_version ends the process.
void tolv_long_help(const tolv_command& command)
{
    tolv_print_help(command.own_name, command.help_lines);
    tolv_version(command);
}
