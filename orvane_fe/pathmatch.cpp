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

static int pm_match(const char* p, const char* s, int flags);

// Returns 1 on a match, 0 on none, and -1 when a '*' already tried every
// rest of the text: no later start of an earlier '*' can do better, so the
// callers stop at once instead of retrying, which would be exponential.
static int pm(const char* p, const char* s, int flags)
{
    p = pm_skip_dot_slash(p);
    s = pm_skip_dot_slash(s);

    for (;;) {
        switch (*p) {
        case '\0':
            if (*s == '\0')
                return 1;
            if (*s == '/') {
                if (flags & MATCH_UNANCHORED_END)
                    return 1;
                return *pm_skip_slashes(s) == '\0';
            }
            return 0;
        case '?':
            if (*s == '\0')
                return 0;
            ++p;
            ++s;
            break;
        case '*':
            while (*p == '*')
                ++p;
            if (*p == '\0')
                return 1;
            // This loop already tries every position, so the rest need not
            // retry after each '/'; that would make long names quadratic.
            // A try at a "./" run is the try where the run ends, so it is
            // left to that place; the tries then start in order, which is
            // what lets a '*' that tried every rest stop its callers.
            for (const char* tail = nullptr;; ++s) {
                if (*s == '\0') {
                    if (tail != nullptr && pm_match(p, tail, flags & ~MATCH_UNANCHORED_START) == 1)
                        return 1;
                    return -1;
                }
                if (pm_dot_slash(s)) {
                    if (tail == nullptr && *pm_skip_dot_slash(s) == '\0')
                        tail = s;
                    continue;
                }
                if (const int r = pm_match(p, s, flags & ~MATCH_UNANCHORED_START); r != 0)
                    return r;
            }
        case '[': {
            const char* end = pm_class_end(p);
            if (end == nullptr) {
                if (*s != '[')
                    return 0;
                ++p;
                ++s;
                break;
            }
            if (*s == '\0' || !pm_list(p + 1, end, *s))
                return 0;
            p = end + 1;
            ++s;
            break;
        }
        case '\\':
            if (p[1] != '\0')
                ++p;
            if (*p != *s)
                return 0;
            ++p;
            ++s;
            break;
        case '/':
            if (*s != '/' && *s != '\0')
                return 0;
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
                return *s == '\0';
            }
            [[fallthrough]];
        default:
            if (*p != *s)
                return 0;
            ++p;
            ++s;
            break;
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
