// Long-option matching shared by the option scanners of hemlo and ravik.
#ifndef ORVANE_FE_OPTION_MATCH_H
#define ORVANE_FE_OPTION_MATCH_H

#include <span>

struct tolv_long_option {
    const char* long_name;
    int takes_argument;
    int code;
};

struct tolv_long_match {
    int code;              // the option's code, or '?' after a warning
    const char* argument;  // its argument, or null
    bool used_next_word;   // the argument is `next_word`; the caller consumes it
};

// Matches `word` ("name" or "name=value", as written after `prefix`) against
// `options`; a unique prefix of a name selects it. `next_word` is the word
// after this one, or null, for an option whose argument stands apart.
tolv_long_match tolv_match_long_option(std::span<const tolv_long_option> options,
    const char* word, const char* prefix, const char* next_word);

#endif
