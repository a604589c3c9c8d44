// Long-option matching shared by the option scanners of hemlo and ravik.
#include "option_match.h"

#include <string_view>

#include "err.h"

tolv_long_match tolv_match_long_option(std::span<const tolv_long_option> options,
    const char* word, const char* prefix, const char* next_word)
{
    const char* argument = nullptr;
    std::string_view name(word);
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
        argument = word + eq + 1;
        name = name.substr(0, eq);
    }

    // An exact name wins at once; an abbreviation is ambiguous when a second
    // entry also starts with it, and the warning names the last two.
    const tolv_long_option* match = nullptr;
    const tolv_long_option* previous = nullptr;
    if (!name.empty()) {
        for (const tolv_long_option& o : options) {
            const std::string_view candidate(o.long_name);
            if (!candidate.starts_with(name))
                continue;
            previous = match;
            match = &o;
            if (candidate.size() == name.size()) {
                previous = nullptr;
                break;
            }
        }
    }

    if (match == nullptr) {
        tolv_warnc(0, "Option %s%s is not supported", prefix, word);
        return {'?', nullptr, false};
    }
    if (previous != nullptr) {
        tolv_warnc(0, "Ambiguous option %s%s (matches --%s and --%s)",
            prefix, word, match->long_name, previous->long_name);
        return {'?', nullptr, false};
    }
    if (match->takes_argument) {
        if (argument == nullptr) {
            if (next_word == nullptr) {
                tolv_warnc(0, "Option %s%s requires an argument", prefix, match->long_name);
                return {'?', nullptr, false};
            }
            return {match->code, next_word, true};
        }
    } else if (argument != nullptr) {
        tolv_warnc(0, "Option %s%s does not allow an argument", prefix, match->long_name);
        return {'?', nullptr, false};
    }
    return {match->code, argument, false};
}
