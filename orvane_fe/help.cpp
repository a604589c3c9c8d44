// The --help text of hemlo and ravik.
#include "help.h"

#include <cstdio>
#include <cstring>

#include "err.h"

void tolv_print_help(const char* own_name, std::span<const char* const> lines)
{
    const char* p = tolv_progname != nullptr ? tolv_progname : own_name;
    const bool renamed = std::strcmp(p, own_name) != 0;
    std::fflush(stderr);
    std::printf("%s%s%s%s: manipulate archive files\n", p, renamed ? "(" : "", renamed ? own_name : "",
                renamed ? ")" : "");
    for (const char* line : lines) {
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
}
