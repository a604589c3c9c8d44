// The --help text of hemlo and ravik: the title line, then the command's
// own lines with every "%p" replaced by the name it was run as.
#ifndef ORVANE_FE_HELP_H
#define ORVANE_FE_HELP_H

#include <span>

// Writes the help to standard output. `own_name` is the command's name; a
// program run under another name says both.
void tolv_print_help(const char* own_name, std::span<const char* const> lines);

#endif
