// Member name editing of hemlo: -s rules, --strip-components and removal of leading '/', '..' and drive prefixes.
#include <regex.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "err.h"
#include "hemlo.h"

// Rewrites the names stored in an archive entry before the entry is used. Rule strings are parsed
// into a linked list hanging off the shared hemlo_state, and that list is later walked for the
// path name, the hard-link target and the symlink target. The order is fixed: rules first, then
// component stripping, then removal of absolute prefixes, each step reading what the one before
// stored in the entry. Rules have to be added before names are edited, and the list lives until
// cleanup_substitution frees it.
struct subst_rule {
    std::unique_ptr<subst_rule> next;
    regex_t regex{};
    // True only once regcomp has succeeded, because regfree may not be called on a regex that
    // failed to compile.
    bool compiled = false;
    std::string replacement;
    unsigned global : 1 = 0;
    unsigned print : 1 = 0;
    unsigned links_too : 1 = 0;

    subst_rule() = default;
    // Copying is disabled because two owners of one regex_t would both call regfree on it.
    subst_rule(const subst_rule&) = delete;
    subst_rule& operator=(const subst_rule&) = delete;
    ~subst_rule()
    {
        if (compiled)
            regfree(&regex);
    }
};

struct substitution {
    std::unique_ptr<subst_rule> first_rule;
    // Non-owning pointer to the tail, so appending needs no walk; ownership runs from first_rule
    // through the next links.
    subst_rule* last_rule = nullptr;

    substitution() = default;
    substitution(const substitution&) = delete;
    substitution& operator=(const substitution&) = delete;
    // Unlinks the rules one by one, so a long list does not recurse deeply.
    ~substitution()
    {
        // The move assignment empties the old head's next before deleting that head, so each rule
        // is destroyed with no successor.
        while (first_rule)
            first_rule = std::move(first_rule->next);
    }
};

// Parses one rule and appends it, so rules are tried in the order they were added. The first
// character is the delimiter: "/a/b/g" gives pattern "a", replacement "b" and flag g. The error
// paths rely on tolv_errc not returning, since the code after them uses the values just checked.
void add_substitution(hemlo_state* state, const char* rule_text)
{
    try {
        if (state->substitutions == nullptr)
            state->substitutions = std::make_unique<substitution>().release();  // adopted by cleanup_substitution
        auto rule = std::make_unique<subst_rule>();

        const std::string_view text(rule_text);
        if (text.empty())
            tolv_errc(1, 0, "Empty replacement string");
        const char delimiter = text[0];
        // The first repeat of the delimiter ends the pattern, and a backslash does not protect it.
        // A pattern containing '/' therefore needs another delimiter, as in ",a/b,c,".
        const std::size_t end_pattern = text.find(delimiter, 1);
        if (end_pattern == std::string_view::npos)
            tolv_errc(1, 0, "Invalid replacement string");
        const std::string pattern(text.substr(1, end_pattern - 1));
        // Flags of 0 select POSIX basic syntax, so groups are written \( and \).
        const int r = regcomp(&rule->regex, pattern.c_str(), 0);
        if (r != 0) {
            std::array<char, 80> explanation{};
            regerror(r, &rule->regex, explanation.data(), explanation.size());
            tolv_errc(1, 0, "Invalid regular expression: %s", explanation.data());
        }
        rule->compiled = true;

        const std::size_t end_replacement = text.find(delimiter, end_pattern + 1);
        if (end_replacement == std::string_view::npos)
            tolv_errc(1, 0, "Invalid replacement string");
        rule->replacement = std::string(text.substr(end_pattern + 1, end_replacement - end_pattern - 1));

        for (char flag : text.substr(end_replacement + 1)) {
            switch (flag) {
            case 'g': case 'G': rule->global = 1; break;
            case 'p': case 'P': rule->print = 1; break;
            case 's': case 'S': rule->links_too = 1; break;
            default: tolv_errc(1, 0, "Invalid replacement flag %c", flag);
            }
        }

        substitution* list = state->substitutions;
        // Taken before the move below, which leaves rule empty.
        subst_rule* raw = rule.get();
        if (list->last_rule == nullptr)
            list->first_rule = std::move(rule);
        else
            list->last_rule->next = std::move(rule);
        list->last_rule = raw;
    } catch (const std::bad_alloc&) {
        tolv_errc(1, ENOMEM, "Out of memory");
    }
}

// Appends the replacement text of `rule` for one match; false when it names
// a group the pattern does not have.
static bool subst_expand(const subst_rule& rule, const char* subject, const std::array<regmatch_t, 10>& m,
                         std::string& out)
{
    const std::string& rep = rule.replacement;
    // Appends the text of one group; a group that took no part in the match has rm_so of -1 and
    // adds nothing.
    const auto group = [&](std::size_t g) {
        if (m[g].rm_so >= 0 && m[g].rm_eo >= m[g].rm_so)
            out.append(subject + m[g].rm_so, static_cast<std::size_t>(m[g].rm_eo - m[g].rm_so));
    };
    for (std::size_t i = 0; i < rep.size(); ++i) {
        const char c = rep[i];
        // An unescaped '~' stands for the whole match. With pattern \(a*\)b, subject "aab" and
        // replacement "x\1~", the output is "x", "aa", "aab", joined as "xaaaab".
        if (c == '~') {
            group(0);
            continue;
        }
        if (c != '\\') {
            out += c;
            continue;
        }
        // A lone backslash at the very end stays as it is.
        if (i + 1 == rep.size()) {
            out += '\\';
            break;
        }
        const char d = rep[++i];
        if (d == '~' || d == '\\') {
            out += d;
        } else if (d >= '1' && d <= '9') {
            const auto g = static_cast<std::size_t>(d - '0');
            // re_nsub is the number of groups in the compiled pattern. On false, out may already
            // hold part of the replacement, so the caller has to discard it.
            if (g > rule.regex.re_nsub)
                return false;
            group(g);
        } else {
            // Any other escape keeps its backslash; this includes \0, which is not a group
            // reference here.
            out += '\\';
            out += d;
        }
    }
    return true;
}

// Returns 1 with the new name in result, 0 when no rule matched, or -1 for a bad group reference;
// result is empty in the last two cases. A return of 1 can also come with an empty result, which
// callers must check for.
int apply_substitution(hemlo_state* state, const char* name, std::string* result, int links_only)
{
    result->clear();
    if (state->substitutions == nullptr)
        return 0;

    // Start of the text not yet consumed. Match offsets are relative to it, and everything before
    // it has already been written to out.
    const char* rest = name;
    bool matched = false;
    bool print = false;
    std::string out;
    for (const subst_rule* rule = state->substitutions->first_rule.get(); rule != nullptr; rule = rule->next.get()) {
        if (links_only && !rule->links_too)
            continue;
        std::array<regmatch_t, 10> m{};
        if (regexec(&rule->regex, rest, m.size(), m.data(), 0) != 0)
            continue;
        matched = true;
        if (rule->print)
            print = true;
        // Keeps the text between the previous match and this one. With "/a/x/g" then "/b/y/" on
        // "cabd", the first rule leaves out as "cx" and rest as "bd", the second adds "y", and the
        // tail "d" completes "cxyd".
        out.append(rest, static_cast<std::size_t>(m[0].rm_so));
        if (!subst_expand(*rule, rest, m, out))
            return -1;
        rest += m[0].rm_eo;
        // A match without the g flag ends the walk; with it, the following rules see only the text
        // after the match.
        if (!rule->global)
            break;
    }
    if (!matched)
        return 0;
    out += rest;
    if (print) {
        // Names from archives are shown escaped; the line end is ours.
        safe_fprintf(stderr, "%s >> %s", name, out.c_str());
        std::fputc('\n', stderr);
    }
    *result = std::move(out);
    return 1;
}

void cleanup_substitution(hemlo_state* state)
{
    std::unique_ptr<substitution> list(state->substitutions);
    // Cleared so that later calls see no rules and a repeated cleanup deletes nothing.
    state->substitutions = nullptr;
}

// Returns a pointer into path, not a copy, or null when nothing is left after stripping. Each '/'
// passed counts as one component, so with count 1 "a/b/c" gives "b/c", "/a/b" gives "a/b", and
// "a/" gives null.
const char* strip_components(const char* path, int count)
{
    if (count <= 0)
        return path;
    const char* p = path;
    while (count > 0) {
        if (*p == '\0')
            return nullptr;
        if (*p == '/')
            --count;
        ++p;
    }
    // Swallows the rest of a run of slashes, so "a//b" with count 1 gives "b" rather than "/b".
    while (*p == '/')
        ++p;
    return *p == '\0' ? nullptr : p;
}

static bool subst_is_separator(char c) { return c == '/' || c == '\\'; }

// What the prefix removal took away, for the one-time warning.
enum class subst_removed { nothing, separators, drive };

// Removes prefixes that make `name` absolute or climb above the target
// directory; the result is never empty.
static std::string subst_strip_prefix(std::string_view name, subst_removed* removed)
{
    std::string_view p = name;
    bool drive = false;
    bool separator = false;

    // Device namespaces: //./ and //?/, optionally followed by UNC/.
    if (p.size() >= 4 && subst_is_separator(p[0]) && subst_is_separator(p[1]) && (p[2] == '.' || p[2] == '?') &&
        subst_is_separator(p[3])) {
        const bool question = p[2] == '?';
        p.remove_prefix(4);
        drive = true;
        // UNC/ is dropped, in any letter case, only after the '?' form: "//?/UNC/srv/x" becomes
        // "srv/x".
        if (question && p.size() >= 4 && std::toupper(static_cast<unsigned char>(p[0])) == 'U' &&
            std::toupper(static_cast<unsigned char>(p[1])) == 'N' &&
            std::toupper(static_cast<unsigned char>(p[2])) == 'C' && subst_is_separator(p[3]))
            p.remove_prefix(4);
    }

    // Repeats until a pass removes nothing, because removing one prefix can expose another:
    // "/c:/x" loses "/" in the first pass and "c:/" in the second.
    for (;;) {
        const std::size_t before = p.size();
        if (p.size() >= 2 && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z')) && p[1] == ':') {
            p.remove_prefix(2);
            drive = true;
        }
        while (!p.empty() && subst_is_separator(p[0])) {
            if (p.size() >= 4 && p[1] == '.' && p[2] == '.' && subst_is_separator(p[3])) {
                // Removes only the separator and the two dots, leaving the next separator to be
                // examined in turn. "/../../x" shrinks to "/../x", then "/x", then "x".
                p.remove_prefix(3);
                drive = true;
            } else {
                p.remove_prefix(1);
                separator = true;
            }
        }
        if (p.size() == before)
            break;
    }

    *removed = drive ? subst_removed::drive : separator ? subst_removed::separators : subst_removed::nothing;
    return p.empty() ? std::string(".") : std::string(p);
}

// The prefix editing of one name; returns true when the name changed.
static bool subst_edit_prefix(hemlo_state* state, const char* name, std::string* edited)
{
    if (state->keep_absolute_paths) {
        // Only a run of leading '/' collapses to one.
        std::size_t n = 0;
        // For example, "///a" has n of 3 and becomes "/a", while "/a" is left unchanged.
        while (name[n] == '/')
            ++n;
        if (n < 2)
            return false;
        *edited = name + (n - 1);
        return true;
    }
    subst_removed removed = subst_removed::nothing;
    *edited = subst_strip_prefix(name, &removed);
    if (removed == subst_removed::nothing)
        return false;
    if (!state->leading_slash_warned) {
        // With only separators removed, the first one removed was name[0], so the message shows
        // the character actually used.
        if (removed == subst_removed::separators)
            tolv_warnc(0, "Removing leading '%c' from member names", name[0]);
        else
            tolv_warnc(0, "Removing leading drive letter from member names");
        state->leading_slash_warned = true;
    }
    return true;
}

// Applies the -s rules to one name of `entry` and stores the result with
// `store`: 1 to skip the entry, -1 when the name became empty and must not
// be, 0 to go on.
static int subst_edit_name(hemlo_state* state, archive_entry* entry, const char* name, int links_only,
                           bool may_become_empty, void (*store)(archive_entry*, const char*))
{
    std::string edited;
    const int r = apply_substitution(state, name, &edited, links_only);
    if (r == -1) {
        tolv_warnc(0, "Invalid substitution, skipping entry");
        return 1;
    }
    if (r == 1) {
        if (edited.empty() && !may_become_empty)
            return -1;
        store(entry, edited.c_str());
    }
    return 0;
}

// Returns 0 to go on, 1 to skip the entry, or -1 when a rule emptied the path name or hard-link
// target. Symlink targets pass through the rules only, and may become empty.
int edit_pathname(hemlo_state* state, archive_entry* entry)
{
    std::string edited;
    const char* pathname = archive_entry_pathname(entry);
    int r = subst_edit_name(state, entry, pathname != nullptr ? pathname : "", 0, false, archive_entry_copy_pathname);
    if (r != 0)
        return r;
    // A link to nothing cannot be made, and must not turn into an empty file.
    const char* hardlink = archive_entry_hardlink(entry);
    if (hardlink != nullptr && (r = subst_edit_name(state, entry, hardlink, 1, false, archive_entry_copy_hardlink)) != 0)
        return r;
    const char* symlink = archive_entry_symlink(entry);
    if (symlink != nullptr && (r = subst_edit_name(state, entry, symlink, 1, true, archive_entry_copy_symlink)) != 0)
        return r;

    if (state->strip_count > 0) {
        pathname = archive_entry_pathname(entry);
        const char* rest = strip_components(pathname != nullptr ? pathname : "", state->strip_count);
        if (rest == nullptr)
            return 1;
        // rest points into the entry's own string, so it is copied before that string is replaced.
        archive_entry_copy_pathname(entry, std::string(rest).c_str());
        hardlink = archive_entry_hardlink(entry);
        if (hardlink != nullptr) {
            rest = strip_components(hardlink, state->strip_count);
            if (rest == nullptr)
                return 1;
            archive_entry_copy_hardlink(entry, std::string(rest).c_str());
        }
    }

    // Read again because the steps above may have replaced the name. Prefix removal comes last
    // since they can create a new prefix: stripping one component from "a/c:/x" leaves "c:/x".
    pathname = archive_entry_pathname(entry);
    if (subst_edit_prefix(state, pathname != nullptr ? pathname : "", &edited))
        archive_entry_copy_pathname(entry, edited.c_str());
    // A hard-link target names a file inside the target directory just as
    // the path name does, so it loses the same prefixes.
    hardlink = archive_entry_hardlink(entry);
    if (hardlink != nullptr && !state->keep_absolute_paths && subst_edit_prefix(state, hardlink, &edited))
        archive_entry_copy_hardlink(entry, edited.c_str());
    return 0;
}
