// Option scanner of hemlo: the first letter word, short groups and long options.
#include <cstring>

#include "err.h"
#include "hemlo.h"
#include "option_match.h"

// Hands out the command line one option per hemlo_getopt call: the result is the option's code
// with its argument in opt_arg, '?' for an unknown letter or a missing argument, and -1 once the
// options are over. Between calls the position lives in the state: getopt_state picks the mode,
// getopt_cursor points into the word being read, and arg_list and arg_count move on as words are
// taken. Words that are no options gather in operand_words, and arg_list is pointed at them when
// the scan ends, so operands are complete only after -1. In the string below, a colon marks the
// letter before it as taking an argument.
static const char short_options[] = "aBb:C:cf:HhI:JjkLlmnOoPpqrSs:T:tUuvW:wX:xyZz";

// Order matters: abbreviations report the last two matching entries.
static const tolv_long_option tar_longopts[] = {
    {"absolute-paths", 0, 'P'},
    {"acls", 0, OPTION_ACLS},
    {"append", 0, 'r'},
    {"auto-compress", 0, 'a'},
    {"block-size", 1, 'b'},
    {"bunzip2", 0, 'j'},
    {"bzip", 0, 'j'},
    {"bzip2", 0, 'j'},
    {"cd", 1, 'C'},
    {"check-links", 0, OPTION_CHECK_LINKS},
    {"chroot", 0, OPTION_CHROOT},
    {"clamp-mtime", 0, OPTION_CLAMP_MTIME},
    {"compress", 0, 'Z'},
    {"confirmation", 0, 'w'},
    {"create", 0, 'c'},
    {"dereference", 0, 'L'},
    {"directory", 1, 'C'},
    {"exclude", 1, OPTION_EXCLUDE},
    {"exclude-backups", 0, OPTION_EXCLUDE_BACKUPS},
    {"exclude-caches", 0, OPTION_EXCLUDE_CACHES},
    {"exclude-from", 1, 'X'},
    {"exclude-vcs", 0, OPTION_EXCLUDE_VCS},
    {"extract", 0, 'x'},
    {"fast-read", 0, 'q'},
    {"file", 1, 'f'},
    {"files-from", 1, 'T'},
    {"format", 1, OPTION_FORMAT},
    {"group", 1, OPTION_GROUP},
    {"options", 1, OPTION_OPTIONS},
    {"owner", 1, OPTION_OWNER},
    {"gunzip", 0, 'z'},
    {"gzip", 0, 'z'},
    {"help", 0, OPTION_HELP},
    {"include", 1, OPTION_INCLUDE},
    {"interactive", 0, 'w'},
    {"insecure", 0, 'P'},
    {"keep-newer-files", 0, OPTION_KEEP_NEWER_FILES},
    {"keep-old-files", 0, 'k'},
    {"list", 0, 't'},
    {"lz4", 0, OPTION_LZ4},
    {"lzma", 0, OPTION_LZMA},
    {"modification-time", 0, 'm'},
    {"mtime", 1, OPTION_MTIME},
    {"newer", 1, OPTION_NEWER_CTIME},
    {"newer-ctime", 1, OPTION_NEWER_CTIME},
    {"newer-ctime-than", 1, OPTION_NEWER_CTIME_THAN},
    {"newer-mtime", 1, OPTION_NEWER_MTIME},
    {"newer-mtime-than", 1, OPTION_NEWER_MTIME_THAN},
    {"newer-than", 1, OPTION_NEWER_CTIME_THAN},
    {"nodump", 0, OPTION_NODUMP},
    {"no-acls", 0, OPTION_NO_ACLS},
    {"norecurse", 0, 'n'},
    {"no-recursion", 0, 'n'},
    {"no-same-owner", 0, OPTION_NO_SAME_OWNER},
    {"no-same-permissions", 0, OPTION_NO_SAME_PERMISSIONS},
    {"no-source-date-epoch", 0, OPTION_NO_SOURCE_DATE_EPOCH},
    {"no-sparse", 0, OPTION_NO_SPARSE},
    {"no-xattrs", 0, OPTION_NO_XATTRS},
    {"null", 0, OPTION_NULL},
    {"numeric-owner", 0, OPTION_NUMERIC_OWNER},
    {"one-file-system", 0, OPTION_ONE_FILE_SYSTEM},
    {"posix", 0, OPTION_POSIX},
    {"preserve-permissions", 0, 'p'},
    {"progress", 0, OPTION_PROGRESS},
    {"read-full-blocks", 0, 'B'},
    {"same-owner", 0, OPTION_SAME_OWNER},
    {"same-permissions", 0, 'p'},
    {"sort", 1, OPTION_SORT},
    {"sparse", 0, 'S'},
    {"strip-components", 1, OPTION_STRIP_COMPONENTS},
    {"threads", 1, OPTION_THREADS},
    {"to-stdout", 0, 'O'},
    {"totals", 0, OPTION_TOTALS},
    {"uncompress", 0, 'Z'},
    {"unlink", 0, 'U'},
    {"unlink-first", 0, 'U'},
    {"update", 0, 'u'},
    {"use-compress-program", 1, OPTION_USE_COMPRESS_PROGRAM},
    {"verbose", 0, 'v'},
    {"version", 0, OPTION_VERSION},
    {"xattrs", 0, OPTION_XATTRS},
    {"xz", 0, 'J'},
    {"zstd", 0, OPTION_ZSTD},
};

// Values of getopt_state. The state has to start as SCAN_FIRST, or the program's name would be
// scanned as a word of the command line.
enum {
    SCAN_FIRST = 0,   // nothing scanned yet
    SCAN_LETTERS,     // inside the first word of dashless letters
    SCAN_NEXT_WORD,
    // Inside a word such as "-xvf"; getopt_cursor keeps the place in it from one call to the next.
    SCAN_SHORT_GROUP,
    SCAN_LONG,        // a long option written "--name"
    SCAN_LONG_W,      // a long option written "-W name"
    SCAN_DONE,        // the options ended; arg_list holds the operands
};

// Returns the description of `letter` in short_options, or null when it is no option.
static const char* cmdline_find_short(char letter)
{
    // strchr also finds the terminating null, and the colon is in the string as a marker, so both
    // must be turned away before the search.
    if (letter == '\0' || letter == ':')
        return nullptr;
    return std::strchr(short_options, letter);
}

static bool cmdline_takes_argument(const char* spec)
{
    // `spec` points into short_options, so spec[1] can be read even for the last letter, where it
    // is the terminating null.
    return spec[1] == ':';
}

// Consumes the next whole word, or returns null when there is none.
static const char* cmdline_take_word(hemlo_state* state)
{
    // The null entry at the end is never stepped over, so asking again at the end keeps giving
    // null.
    if (state->arg_list == nullptr || *state->arg_list == nullptr)
        return nullptr;
    const char* word = *state->arg_list++;
    --state->arg_count;
    return word;
}

// Ends the scan: every word not used yet is an operand, and arg_list
// becomes the null-ended list of all operands.
static int cmdline_finish(hemlo_state* state)
{
    // A second run would take the operands out of operand_words through arg_list while appending
    // to that same vector; once done, the call only repeats -1.
    if (state->getopt_state != SCAN_DONE) {
        // Operands set aside earlier are already in the vector, so the order typed is kept: "a -v
        // -- b" ends as a, b.
        while (const char* rest = cmdline_take_word(state))
            state->operand_words.push_back(const_cast<char*>(rest));
        state->operand_words.push_back(nullptr);
        // This points into the vector's own storage, so nothing may be added to operand_words from
        // here on.
        state->arg_list = state->operand_words.data();
        // The closing null is not counted.
        state->arg_count = static_cast<int>(state->operand_words.size()) - 1;
        state->getopt_state = SCAN_DONE;
    }
    return -1;
}

static int cmdline_long_option(hemlo_state* state, const char* prefix)
{
    // Set before the match, so the scan goes on with the following word whatever code the match
    // gives.
    state->getopt_state = SCAN_NEXT_WORD;
    // Only looked at here; it is taken off the list below if the matcher reports that it served as
    // the argument.
    const char* next_word = state->arg_list != nullptr ? *state->arg_list : nullptr;
    const tolv_long_match m =
        tolv_match_long_option(tar_longopts, state->getopt_cursor, prefix, next_word);
    if (m.used_next_word)
        cmdline_take_word(state);
    state->opt_arg = m.argument;
    return m.code;
}

int hemlo_getopt(hemlo_state* state)
{
    // Cleared first, so an option without an argument does not show the one of the option before
    // it.
    state->opt_arg = nullptr;

    if (state->getopt_state == SCAN_FIRST) {
        // The program's own name.
        cmdline_take_word(state);
        if (state->arg_list == nullptr || *state->arg_list == nullptr)
            return cmdline_finish(state);
        // A first word with a dash stays in the list and is read like the later ones. Without a
        // dash it is taken now as a run of option letters, as in "xf".
        if ((*state->arg_list)[0] == '-') {
            state->getopt_state = SCAN_NEXT_WORD;
        } else {
            state->getopt_cursor = cmdline_take_word(state);
            state->getopt_state = SCAN_LETTERS;
        }
    }

    // A loop, not recursion, so no run of empty groups can exhaust the stack.
    for (;;) {
        switch (state->getopt_state) {
        case SCAN_LETTERS: {
            const char letter = *state->getopt_cursor;
            if (letter == '\0') {
                state->getopt_state = SCAN_NEXT_WORD;
                continue;
            }
            // Moved on before the lookup, so after '?' the next call continues with the letter
            // behind the unknown one.
            ++state->getopt_cursor;
            const char* spec = cmdline_find_short(letter);
            if (spec == nullptr)
                return '?';
            if (cmdline_takes_argument(spec)) {
                // Arguments of dashless letters are the words that follow, in the order of the
                // letters: "xfC a.tar dir" gives f "a.tar" and C "dir". The scan stays inside the
                // letter word meanwhile.
                state->opt_arg = cmdline_take_word(state);
                if (state->opt_arg == nullptr) {
                    tolv_warnc(0, "Option %c requires an argument", letter);
                    return '?';
                }
            }
            return letter;
        }

        case SCAN_NEXT_WORD: {
            char* word = state->arg_list != nullptr ? *state->arg_list : nullptr;
            if (word == nullptr)
                return cmdline_finish(state);
            cmdline_take_word(state);
            // Operands are set aside, so options may follow them; "--"
            // makes every later word an operand. A last "-C" after operands
            // is left to the create modes, which report it and still finish
            // the archive.
            const bool last_chdir = !state->operand_words.empty() && std::strcmp(word, "-C") == 0 &&
                                    (state->arg_list == nullptr || *state->arg_list == nullptr);
            // A lone "-" is an operand, not an empty group of options.
            if (word[0] != '-' || word[1] == '\0' || last_chdir) {
                state->operand_words.push_back(word);
                continue;
            }
            // The "--" has been taken already, so it does not end up among the operands.
            if (std::strcmp(word, "--") == 0)
                return cmdline_finish(state);
            if (word[1] == '-') {
                state->getopt_cursor = word + 2;
                state->getopt_state = SCAN_LONG;
            } else {
                state->getopt_cursor = word + 1;
                state->getopt_state = SCAN_SHORT_GROUP;
            }
            continue;
        }

        case SCAN_SHORT_GROUP: {
            const char letter = *state->getopt_cursor;
            if (letter == '\0') {
                state->getopt_state = SCAN_NEXT_WORD;
                continue;
            }
            ++state->getopt_cursor;
            const char* spec = cmdline_find_short(letter);
            if (spec == nullptr)
                return '?';
            if (!cmdline_takes_argument(spec))
                return letter;
            // What is left of the group is the argument, and the next word is used only when
            // nothing is left: "-fa.tar" and "-f a.tar" mean the same, and in "-fv" the v is a
            // file name.
            const char* argument = state->getopt_cursor;
            if (*argument == '\0') {
                argument = cmdline_take_word(state);
                if (argument == nullptr) {
                    tolv_warnc(0, "Option -%c requires an argument", letter);
                    return '?';
                }
            }
            // The argument of -W is itself a long option's name, so nothing is returned yet; the
            // loop goes round once more to match it.
            if (letter == 'W') {
                state->getopt_cursor = argument;
                state->getopt_state = SCAN_LONG_W;
                continue;
            }
            state->opt_arg = argument;
            // The argument used up the rest of the word, so the cursor must not be read again.
            state->getopt_state = SCAN_NEXT_WORD;
            return letter;
        }

        case SCAN_LONG:
            return cmdline_long_option(state, "--");

        case SCAN_LONG_W:
            return cmdline_long_option(state, "-W ");

        // Only SCAN_DONE gets here, since SCAN_FIRST is left before the loop; calls after the end
        // get -1 again.
        default:
            return cmdline_finish(state);
        }
    }
}
