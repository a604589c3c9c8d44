// Shell-style path patterns with path-aware anchoring.
#include "pathmatch.h"

// Skips a run of '/' and "./" starting at a '/', and a '.' that ends the text,
// so "dir", "dir/" and "dir/." end at the same place.
static const char* pm_skip_slashes(const char* s)
{
    for (;;) {
        if (s[0] == '/')
            ++s;
        else if (s[0] == '.' && s[1] == '/')
            s += 2;
        else if (s[0] == '.' && s[1] == '\0')
            ++s;
        else
            return s;
    }
}

static bool pm_dot_slash(const char* s)
{
    return s[0] == '.' && s[1] == '/';
}

// Skips a leading "./" together with the '/' and "./" runs after it.
static const char* pm_skip_dot_slash(const char* s)
{
    if (s[0] != '.' || s[1] != '/')
        return s;
    s += 2;
    for (;;) {
        if (s[0] == '/')
            ++s;
        else if (s[0] == '.' && s[1] == '/')
            s += 2;
        else
            return s;
    }
}

// Reads one class member, honouring a '\' escape; advances `p`.
static char pm_list_member(const char*& p, const char* end)
{
    if (p[0] == '\\' && p + 1 < end) {
        const char c = p[1];
        p += 2;
        return c;
    }
    return *p++;
}

// A character class: the bytes in [start, end) between '[' and ']'.
static bool pm_list(const char* start, const char* end, char c)
{
    bool negated = false;
    if (start < end && *start == '!') {
        negated = true;
        ++start;
    }
    const char* p = start;
    while (p < end) {
        const char low = pm_list_member(p, end);
        if (p + 1 < end && *p == '-') {
            ++p;
            const char high = pm_list_member(p, end);
            const auto sc = static_cast<signed char>(c);
            if (static_cast<signed char>(low) <= sc && sc <= static_cast<signed char>(high))
                return !negated;
        } else if (low == c) {
            return !negated;
        }
    }
    return negated;
}

// The end of a class opened by the '[' at `p`: the first ']' not preceded
// by '\', or null when there is none.
static const char* pm_class_end(const char* p)
{
    for (const char* q = p + 1; *q != '\0'; ++q)
        if (*q == ']' && q[-1] != '\\')
            return q;
    return nullptr;
}

// Where the rest after a '*' begins its try at `s`: the same entry steps a
// whole pattern takes. False when that try fails at once.
static bool pm_enter_rest(const char*& p, const char*& s)
{
    if (*p == '^')
        ++p;
    if (*p == '/' && *s != '/')
        return false;
    if (*p == '*' || *p == '/') {
        while (*p == '/')
            ++p;
        while (*s == '/')
            ++s;
    }
    p = pm_skip_dot_slash(p);
    s = pm_skip_dot_slash(s);
    return true;
}

// Moves `t` to the next place a '*' tries its rest at. A try at a "./" run
// is the try where the run ends, so it is left to that place and the tries
// run in order; one whose run ends the name is made last, from `tail`.
static bool pm_next_try(const char*& t, const char*& tail)
{
    for (; *t != '\0' && pm_dot_slash(t); ++t)
        if (tail == nullptr && *pm_skip_dot_slash(t) == '\0')
            tail = t;
    if (*t != '\0')
        return true;
    if (tail == nullptr)
        return false;
    // The last try: an empty `tail` tells the caller none follows.
    t = tail;
    tail = nullptr;
    return true;
}

// A pattern character that matches one character of the name when `matches`:
// both move on past it.
static bool pm_step(const char*& p, const char*& s, bool matches)
{
    if (matches) {
        ++p;
        ++s;
    }
    return matches;
}

// Returns 1 on a match, 0 on none, and -1 when a '*' already tried every
// rest of the text. Only the last '*' met is ever retried: once a later
// '*' is reached, no later start of an earlier one can do better. Retrying
// them all would be exponential, and recursing once per '*' would let a
// pattern of many stars exhaust the stack.
static int pm(const char* p, const char* s, int flags)
{
    p = pm_skip_dot_slash(p);
    s = pm_skip_dot_slash(s);
    const char* star_p = nullptr;  // the pattern after the last '*'
    const char* star_s = nullptr;  // where that rest is being tried
    const char* star_tail = nullptr;  // a try whose "./" run ends the name
    bool star_last = false;           // the try being made is that one

    for (;;) {
        bool failed = false;
        switch (*p) {
        case '\0':
            if (*s == '\0')
                return 1;
            if (*s == '/') {
                if (flags & MATCH_UNANCHORED_END)
                    return 1;
                if (*pm_skip_slashes(s) == '\0')
                    return 1;
            }
            failed = true;
            break;
        case '?':
            failed = !pm_step(p, s, *s != '\0');
            break;
        case '*':
            while (*p == '*')
                ++p;
            if (*p == '\0')
                return 1;
            // Every position is tried here, so the rest need not retry
            // after each '/'; that would make long names quadratic.
            if (*s == '\0')
                return -1;
            star_p = p;
            star_s = s;
            star_tail = nullptr;
            if (!pm_next_try(star_s, star_tail))
                return -1;
            star_last = pm_dot_slash(star_s);
            s = star_s;
            failed = !pm_enter_rest(p, s);
            break;
        case '[': {
            const char* end = pm_class_end(p);
            if (end == nullptr) {
                failed = !pm_step(p, s, *s == '[');
                break;
            }
            if (*s == '\0' || !pm_list(p + 1, end, *s)) {
                failed = true;
                break;
            }
            p = end + 1;
            ++s;
            break;
        }
        case '\\':
            if (p[1] != '\0')
                ++p;
            failed = !pm_step(p, s, *p == *s);
            break;
        case '/':
            if (*s != '/' && *s != '\0') {
                failed = true;
                break;
            }
            p = pm_skip_slashes(p);
            if (*s == '/')
                s = pm_skip_slashes(s);
            if (*p == '\0' && (flags & MATCH_UNANCHORED_END))
                return 1;
            break;
        case '$':
            if (p[1] == '\0' && (flags & MATCH_UNANCHORED_END)) {
                if (*s == '/')
                    s = pm_skip_slashes(s);
                if (*s == '\0')
                    return 1;
                failed = true;
                break;
            }
            [[fallthrough]];
        default:
            failed = !pm_step(p, s, *p == *s);
            break;
        }

        while (failed) {
            if (star_p == nullptr)
                return 0;
            if (star_last || !pm_next_try(++star_s, star_tail))
                return -1;
            star_last = pm_dot_slash(star_s);
            p = star_p;
            s = star_s;
            failed = !pm_enter_rest(p, s);
        }
    }
}

static int pm_match(const char* p, const char* s, int flags)
{
    if (*p == '^') {
        ++p;
        flags &= ~MATCH_UNANCHORED_START;
    }
    if (*p == '/' && *s != '/')
        return 0;
    if (*p == '*' || *p == '/') {
        while (*p == '/')
            ++p;
        while (*s == '/')
            ++s;
        return pm(p, s, flags);
    }
    if (flags & MATCH_UNANCHORED_START) {
        for (const char* at = s;; ++at) {
            // A start at "./" is the start where that run ends.
            if ((at == s || at[-1] == '/') && !pm_dot_slash(at))
                if (const int r = pm(p, at, flags); r != 0)
                    return r;
            if (*at == '\0')
                return 0;
        }
    }
    return pm(p, s, flags);
}

int tolv_pathmatch(const char* p, const char* s, int flags)
{
    if (s == nullptr)
        s = "";
    if (p == nullptr || *p == '\0')
        return *s == '\0';
    return pm_match(p, s, flags) == 1;
}
