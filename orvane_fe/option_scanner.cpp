// The command-line scanner shared by hemlo and ravik.
#include "option_scanner.h"

#include <cstring>

#include "err.h"

namespace {

enum {
    SCAN_FIRST = 0,   // nothing scanned yet
    SCAN_LETTERS,     // inside the first word of dashless letters
    SCAN_NEXT_WORD,
    SCAN_SHORT_GROUP,
    SCAN_LONG,        // a long option written "--name"
    SCAN_LONG_W,      // a long option written "-W name"
    SCAN_DONE,        // the options ended; arg_list holds the operands
};

// The description of `letter` in the short options, or null when it is none.
const char* scan_find_short(const tolv_scan_rules& rules, char letter)
{
    if (letter == '\0' || letter == ':')
        return nullptr;
    return std::strchr(rules.short_options, letter);
}

bool scan_takes_argument(const char* spec)
{
    return spec[1] == ':';
}

// Takes the next letter of the word being taken apart, with its
// description in `spec` (null for a letter that is no option); at the end
// of the word gives '\0' and moves the scan on to the next word.
char scan_next_letter(tolv_scan_fields& s, const tolv_scan_rules& rules, const char** spec)
{
    const char letter = *s.cursor;
    if (letter == '\0') {
        s.scan_state = SCAN_NEXT_WORD;
        return letter;
    }
    ++s.cursor;
    *spec = scan_find_short(rules, letter);
    return letter;
}

// Consumes the next whole word, or returns null when there is none.
const char* scan_take_word(tolv_scan_fields& s)
{
    if (s.arg_list == nullptr || *s.arg_list == nullptr)
        return nullptr;
    const char* word = *s.arg_list++;
    --s.arg_count;
    return word;
}

// Ends the scan: every word not used yet is an operand, and arg_list
// becomes the null-ended list of all operands.
int scan_finish(tolv_scan_fields& s)
{
    if (s.scan_state != SCAN_DONE) {
        while (const char* rest = scan_take_word(s))
            s.operand_words.push_back(const_cast<char*>(rest));
        s.operand_words.push_back(nullptr);
        s.arg_list = s.operand_words.data();
        s.arg_count = static_cast<int>(s.operand_words.size()) - 1;
        s.scan_state = SCAN_DONE;
    }
    return -1;
}

int scan_long_option(tolv_scan_fields& s, const tolv_scan_rules& rules, const char* prefix)
{
    s.scan_state = SCAN_NEXT_WORD;
    const char* next_word = s.arg_list != nullptr ? *s.arg_list : nullptr;
    const tolv_long_match m = tolv_match_long_option(rules.long_options, s.cursor, prefix, next_word);
    if (m.used_next_word)
        scan_take_word(s);
    s.opt_arg = m.argument;
    return m.code;
}

// True when `word` is to be set aside as an operand.
bool scan_is_operand(const tolv_scan_fields& s, const tolv_scan_rules& rules, const char* word)
{
    if (word[0] != '-' || word[1] == '\0')
        return true;
    // The command handles that word itself, as its last operand.
    return rules.last_word_operand != nullptr && !s.operand_words.empty() &&
           std::strcmp(word, rules.last_word_operand) == 0 &&
           (s.arg_list == nullptr || *s.arg_list == nullptr);
}

} // namespace

int tolv_getopt(tolv_scan_fields s, const tolv_scan_rules& rules)
{
    s.opt_arg = nullptr;

    if (s.scan_state == SCAN_FIRST) {
        scan_take_word(s);  // the program's own name
        s.scan_state = SCAN_NEXT_WORD;
        if (rules.first_word_letters) {
            if (s.arg_list == nullptr || *s.arg_list == nullptr)
                return scan_finish(s);
            if ((*s.arg_list)[0] != '-') {
                s.cursor = scan_take_word(s);
                s.scan_state = SCAN_LETTERS;
            }
        }
    }

    // A loop, not recursion, so no run of empty groups can exhaust the stack.
    for (;;) {
        switch (s.scan_state) {
        case SCAN_NEXT_WORD: {
            char* word = s.arg_list != nullptr ? *s.arg_list : nullptr;
            if (word == nullptr)
                return scan_finish(s);
            scan_take_word(s);
            // Operands are set aside, so options may follow them; "--"
            // makes every later word an operand.
            if (scan_is_operand(s, rules, word)) {
                s.operand_words.push_back(word);
                continue;
            }
            if (std::strcmp(word, "--") == 0)
                return scan_finish(s);
            if (word[1] == '-') {
                s.cursor = word + 2;
                s.scan_state = SCAN_LONG;
            } else {
                s.cursor = word + 1;
                s.scan_state = SCAN_SHORT_GROUP;
            }
            continue;
        }

        case SCAN_LETTERS:
        case SCAN_SHORT_GROUP: {
            // An argument of the first word's letters is the next word; in a
            // group it is the rest of the word, or else the next word.
            const bool first_word = s.scan_state == SCAN_LETTERS;
            const char* spec = nullptr;
            const char letter = scan_next_letter(s, rules, &spec);
            if (letter == '\0')
                continue;
            if (spec == nullptr)
                return '?';
            if (!scan_takes_argument(spec))
                return letter;
            if (first_word) {
                s.opt_arg = scan_take_word(s);
                if (s.opt_arg == nullptr) {
                    tolv_warnc(0, "Option %c requires an argument", letter);
                    return '?';
                }
                return letter;
            }
            const char* argument = s.cursor;
            if (*argument == '\0') {
                argument = scan_take_word(s);
                if (argument == nullptr) {
                    tolv_warnc(0, "Option -%c requires an argument", letter);
                    return '?';
                }
            }
            if (letter == 'W') {
                s.cursor = argument;
                s.scan_state = SCAN_LONG_W;
                continue;
            }
            s.opt_arg = argument;
            s.scan_state = SCAN_NEXT_WORD;
            return letter;
        }

        case SCAN_LONG:
            return scan_long_option(s, rules, "--");

        case SCAN_LONG_W:
            return scan_long_option(s, rules, "-W ");

        default:
            return scan_finish(s);
        }
    }
}
