// The command-line scanner shared by hemlo and ravik. Each command keeps its
// own tables (short letters, long names) and hands them in as rules; the
// state machine is here once: bundled short options, "-farg" and "-f arg",
// "-W name", long options by unique prefix, options after operands, "--".
#ifndef ORVANE_FE_OPTION_SCANNER_H
#define ORVANE_FE_OPTION_SCANNER_H

#include <span>
#include <vector>

#include "option_match.h"

struct tolv_scan_rules {
    // One letter per short option, ':' after each that takes an argument.
    const char* short_options;
    std::span<const tolv_long_option> long_options;
    // A first word without '-' is a run of option letters whose arguments
    // are the words that follow it ("tvf a.tar").
    bool first_word_letters;
    // This word, met last and after an operand, stays an operand (null: none).
    const char* last_word_operand;
};

// The scanner's place in a command line. It refers to the fields of the
// command's own state record, so the scan leaves its results there.
struct tolv_scan_fields {
    int& arg_count;                   // words not yet consumed
    char**& arg_list;                 // the next word; after the scan the operands
    std::vector<char*>& operand_words;  // operands, null-ended after the scan
    const char*& opt_arg;             // argument of the last option returned
    int& scan_state;                  // 0 before the first call
    const char*& cursor;              // inside a word being taken apart
};

// The next option code, '?' after a warning or for an unknown letter, -1
// when the options end; then arg_list is the null-ended list of operands
// and arg_count their number. The first word is the program's name.
int tolv_getopt(tolv_scan_fields scan, const tolv_scan_rules& rules);

#endif
