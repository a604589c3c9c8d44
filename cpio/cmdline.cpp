// Option scanner of ravik, and the parser of -R owner specifications.
#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "err.h"
#include "option_match.h"
#include "ravik.h"

static const char short_options[] = "0AaBC:cdE:F:f:H:hI:iJjLlmnO:opR:rtuvW:yZz";

// Order matters: abbreviations report the last two matching entries.
static const tolv_long_option cpio_longopts[] = {
    {"create", 0, 'o'},
    {"extract", 0, 'i'},
    {"file", 1, 'F'},
    {"format", 1, 'H'},
    {"help", 0, 'h'},
    {"insecure", 0, OPTION_INSECURE},
    {"link", 0, 'l'},
    {"list", 0, 't'},
    {"lz4", 0, OPTION_LZ4},
    {"lzma", 0, OPTION_LZMA},
    {"make-directories", 0, 'd'},
    {"no-preserve-owner", 0, OPTION_NO_PRESERVE_OWNER},
    {"null", 0, '0'},
    {"numeric-uid-gid", 0, 'n'},
    {"options", 1, OPTION_OPTIONS},
    {"owner", 1, 'R'},
    {"pass-through", 0, 'p'},
    {"preserve-modification-time", 0, 'm'},
    {"preserve-owner", 0, OPTION_PRESERVE_OWNER},
    {"progress", 0, OPTION_PROGRESS},
    {"quiet", 0, OPTION_QUIET},
    {"threads", 1, OPTION_THREADS},
    {"unconditional", 0, 'u'},
    {"verbose", 0, 'v'},
    {"version", 0, OPTION_VERSION},
    {"xz", 0, 'J'},
    {"zstd", 0, OPTION_ZSTD},
};

enum {
    SCAN_FIRST = 0,   // nothing scanned yet
    SCAN_NEXT_WORD,
    SCAN_SHORT_GROUP,
    SCAN_LONG,        // a long option written "--name"
    SCAN_LONG_W,      // a long option written "-W name"
    SCAN_DONE,        // the options ended; arg_list holds the operands
};

// Returns the description of `letter` in short_options, or null when it is no option.
static const char* cmdline_find_short(char letter)
{
    if (letter == '\0' || letter == ':')
        return nullptr;
    return std::strchr(short_options, letter);
}

// Consumes the next whole word, or returns null when there is none.
static const char* cmdline_take_word(cpio_state* state)
{
    if (state->arg_list == nullptr || *state->arg_list == nullptr)
        return nullptr;
    const char* word = *state->arg_list++;
    --state->arg_count;
    return word;
}

// Ends the scan: every word not used yet is an operand, and arg_list
// becomes the null-ended list of all operands.
static int cmdline_finish(cpio_state* state)
{
    if (state->getopt_state != SCAN_DONE) {
        while (const char* rest = cmdline_take_word(state))
            state->operand_words.push_back(const_cast<char*>(rest));
        state->operand_words.push_back(nullptr);
        state->arg_list = state->operand_words.data();
        state->arg_count = static_cast<int>(state->operand_words.size()) - 1;
        state->getopt_state = SCAN_DONE;
    }
    return -1;
}

static int cmdline_long_option(cpio_state* state, const char* prefix)
{
    state->getopt_state = SCAN_NEXT_WORD;
    const char* next_word = state->arg_list != nullptr ? *state->arg_list : nullptr;
    const tolv_long_match m =
        tolv_match_long_option(cpio_longopts, state->getopt_cursor, prefix, next_word);
    if (m.used_next_word)
        cmdline_take_word(state);
    state->opt_arg = m.argument;
    return m.code;
}

int cpio_getopt(cpio_state* state)
{
    state->opt_arg = nullptr;

    if (state->getopt_state == SCAN_FIRST) {
        cmdline_take_word(state);  // the program's own name
        state->getopt_state = SCAN_NEXT_WORD;
    }

    // A loop, not recursion, so no run of empty groups can exhaust the stack.
    for (;;) {
        switch (state->getopt_state) {
        case SCAN_NEXT_WORD: {
            char* word = state->arg_list != nullptr ? *state->arg_list : nullptr;
            if (word == nullptr)
                return cmdline_finish(state);
            cmdline_take_word(state);
            // Operands are set aside, so options may follow them; "--"
            // makes every later word an operand.
            if (word[0] != '-' || word[1] == '\0') {
                state->operand_words.push_back(word);
                continue;
            }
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
            if (spec[1] != ':')
                return letter;
            const char* argument = state->getopt_cursor;
            if (*argument == '\0') {
                argument = cmdline_take_word(state);
                if (argument == nullptr) {
                    tolv_warnc(0, "Option -%c requires an argument", letter);
                    return '?';
                }
            }
            if (letter == 'W') {
                state->getopt_cursor = argument;
                state->getopt_state = SCAN_LONG_W;
                continue;
            }
            state->opt_arg = argument;
            state->getopt_state = SCAN_NEXT_WORD;
            return letter;
        }

        case SCAN_LONG:
            return cmdline_long_option(state, "--");

        case SCAN_LONG_W:
            return cmdline_long_option(state, "-W ");

        default:
            return cmdline_finish(state);
        }
    }
}

// A whole decimal number that fits an id, or -1.
static std::int64_t owner_number(const std::string& text)
{
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFULL)
        return -1;
    return static_cast<std::int64_t>(v);
}

const char* owner_parse(const char* spec, std::int64_t* uid, std::int64_t* gid)
{
    // Sized to the message each time, so no user text can overrun it.
    static std::string errbuff;
    *uid = -1;
    *gid = -1;
    try {
        const std::string_view s(spec != nullptr ? spec : "");
        if (s.empty())
            return "Invalid empty user/group spec";

        std::string user, group;
        bool separator = false;
        if (s.front() == ':' || s.front() == '.') {
            group = s.substr(1);
        } else {
            const std::size_t sep = s.find_first_of(":.");
            user = s.substr(0, sep);
            if (sep != std::string_view::npos) {
                separator = true;
                group = s.substr(sep + 1);
            }
        }

        if (!user.empty()) {
            if (const passwd* pw = getpwnam(user.c_str())) {
                *uid = static_cast<std::int64_t>(pw->pw_uid);
                if (separator)
                    *gid = static_cast<std::int64_t>(pw->pw_gid);
            } else {
                const std::int64_t n = owner_number(user);
                if (n < 0) {
                    errbuff = "Couldn't lookup user ``" + user + "''";
                    return errbuff.c_str();
                }
                *uid = n;
            }
        }
        if (!group.empty()) {
            if (const struct group* gr = getgrnam(group.c_str())) {
                *gid = static_cast<std::int64_t>(gr->gr_gid);
            } else {
                const std::int64_t n = owner_number(group);
                if (n < 0) {
                    errbuff = "Couldn't lookup group ``" + group + "''";
                    return errbuff.c_str();
                }
                *gid = n;
            }
        }
        return nullptr;
    } catch (const std::bad_alloc&) {
        return "Couldn't allocate memory";
    }
}
