// Tests for the shell-style path matcher and its anchoring flags.
#include <gtest/gtest.h>

#include <string>

#include "pathmatch.h"

namespace {

constexpr int EXCL = MATCH_UNANCHORED_START | MATCH_UNANCHORED_END;
constexpr int INCL = MATCH_UNANCHORED_END;

struct match_case {
    const char* pattern;
    const char* path;
    int flags;
    int want;
};

void check(const match_case* begin, const match_case* end)
{
    for (const match_case* c = begin; c != end; ++c) {
        SCOPED_TRACE(std::string("pattern '") + c->pattern + "' path '" + c->path
            + "' flags " + std::to_string(c->flags));
        EXPECT_EQ(tolv_pathmatch(c->pattern, c->path, c->flags), c->want);
    }
}

} // namespace

TEST(PathMatch, ExclusionsMatchAnyElementAndWhatFollows)
{
    const match_case cases[] = {
        {"*.o", "a.o", EXCL, 1},
        {"*.o", "dir/a.o", EXCL, 1},
        {"*.o", "dir/x.o/y", EXCL, 1},
        {"*.o", "a.c", EXCL, 0},
        {"b", "a/b/c", EXCL, 1},
        {"b", "b", EXCL, 1},
        {"b", "ab", EXCL, 0},
        {"b", "a/bc", EXCL, 0},
        {"^x", "x/y", EXCL, 1},
        {"^x", "a/x", EXCL, 0},
        {"x", "a/x", EXCL, 1},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(PathMatch, InclusionsAreAnchoredAtTheStart)
{
    const match_case cases[] = {
        {"dir", "dir", INCL, 1},
        {"dir", "dir/", INCL, 1},
        {"dir", "dir/file", INCL, 1},
        {"dir", "dir/sub/x", INCL, 1},
        {"dir", "x/dir", INCL, 0},
        {"dir", "dirt", INCL, 0},
        {"^x", "x/y", INCL, 1},
        {"x", "x/y", INCL, 1},
        {"^x", "a/x", INCL, 0},
        {"./a", "a", INCL, 1},
        {"./a", "./a", INCL, 1},
        {"a", "./a", INCL, 1},
        {".//./a", "a/b", INCL, 1},
        {"/a", "/a", INCL, 1},
        {"/a", "/a/b", INCL, 1},
        {"/a", "a", INCL, 0},
        {"//a", "/a", INCL, 1},
        {"a/b", "a//./b", INCL, 1},
        {"a/", "a", INCL, 1},
        {"a/b", "a", INCL, 0},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(PathMatch, AnchoredEndSkipsOnlyTrailingSlashesAndDots)
{
    const match_case cases[] = {
        {"dir", "dir", 0, 1},
        {"dir", "dir/", 0, 1},
        {"dir", "dir/.", 0, 1},
        {"dir", "dir//./", 0, 1},
        {"dir", "dir/file", 0, 0},
        {"dir", "dir/.x", 0, 0},
        {"a$", "a/b", INCL, 0},
        {"a$", "a", INCL, 1},
        {"a$", "a/", INCL, 1},
        {"a$", "a$", 0, 1},       // '$' is plain unless it ends an unanchored-end pattern
        {"a$b", "a$b", INCL, 1},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(PathMatch, WildcardsAndEscapes)
{
    const match_case cases[] = {
        {"a?c", "abc", 0, 1},
        {"a?", "a", 0, 0},
        {"*", "a/b/c", 0, 1},
        {"a*c", "a/b/c", 0, 1},
        {"a**c", "abc", 0, 1},
        {"a*c", "ab", 0, 0},
        {"a*", "a", 0, 1},
        {"*/b", "a/b", 0, 1},
        {"\\*", "*", 0, 1},
        {"\\*", "a", 0, 0},
        {"a\\", "a\\", 0, 1},
        {"", "", 0, 1},
        {"", "a", 0, 0},
    };
    check(std::begin(cases), std::end(cases));
    EXPECT_EQ(tolv_pathmatch(nullptr, nullptr, 0), 1);
    EXPECT_EQ(tolv_pathmatch(nullptr, "a", 0), 0);
}

TEST(PathMatch, CharacterClasses)
{
    const match_case cases[] = {
        {"[a-c]x", "bx", 0, 1},
        {"[a-c]x", "dx", 0, 0},
        {"[!a-c]x", "dx", 0, 1},
        {"[!a-c]x", "bx", 0, 0},
        {"[!a-c]x", "x", 0, 0},   // a class never matches the end
        {"[a-]", "-", 0, 1},
        {"[-a]", "-", 0, 1},
        {"[a-c-e]", "-", 0, 1},   // '-' after a range is a member
        {"[a-c-e]", "d", 0, 0},
        {"x[]", "x", 0, 0},
        {"x[]", "x]", 0, 0},
        {"[!]", "q", 0, 1},
        {"[!]", "", 0, 0},
        {"[^a]", "^", 0, 1},      // only '!' negates
        {"[\\a-\\d]", "c", 0, 1},
        {"[a\\-d]", "-", 0, 1},
        {"[a\\-d]", "b", 0, 0},
        {"[\\]]", "]", 0, 1},
        {"[ab", "[ab", 0, 1},     // no closing bracket: an ordinary '['
        {"[ab", "a", 0, 0},
    };
    check(std::begin(cases), std::end(cases));
}

TEST(PathMatch, LongAndHostileTextsAreHandled)
{
    const std::string long_path(100000, 'a');
    EXPECT_EQ(tolv_pathmatch("*b", long_path.c_str(), EXCL), 0);
    EXPECT_EQ(tolv_pathmatch("a*", long_path.c_str(), 0), 1);
    const std::string many_classes(4000, '[');
    EXPECT_EQ(tolv_pathmatch(many_classes.c_str(), many_classes.c_str(), EXCL), 1);
    EXPECT_EQ(tolv_pathmatch("\xff[\x80-\xff]", "\xff\x90", 0), 1);  // signed byte order
}

TEST(PathMatch, ManyStarsOnAHostileNameStayFast)
{
    // Each failed '*' used to make every earlier '*' retry all its
    // positions, so this took time exponential in the number of stars.
    const std::string name(200, 'a');
    EXPECT_EQ(tolv_pathmatch("*a*a*a*a*a*a*a*a*a*a*a*a*b", name.c_str(), 0), 0);
    EXPECT_EQ(tolv_pathmatch("*a*a*a*a*a*a*a*a*a*a*a*a*a", name.c_str(), 0), 1);
    // An unanchored start retried a failed '*' after every '/'.
    std::string components;
    for (int i = 0; i < 50000; ++i)
        components += "a/";
    EXPECT_EQ(tolv_pathmatch("a*b", components.c_str(), EXCL), 0);
    EXPECT_EQ(tolv_pathmatch("a*a/", components.c_str(), EXCL), 1);
}

TEST(PathMatch, StarsOverDotSlashRunsStayFastAndExact)
{
    // A try inside a "./" run lands past the tries after it, so stopping
    // at the first '*' that tried every rest lost real matches there.
    EXPECT_EQ(tolv_pathmatch("?**?*a", "/./a", 0), 1);
    EXPECT_EQ(tolv_pathmatch("?*?*b", "/.//./././b", 0), 1);
    EXPECT_EQ(tolv_pathmatch("??*?*b", "b/./b", EXCL), 1);
    EXPECT_EQ(tolv_pathmatch("?*?**??", ".././.", EXCL), 1);
    // And long runs of them are no way around the early stop.
    std::string name = "x";
    for (int i = 0; i < 300; ++i)
        name += "/./.";
    EXPECT_EQ(tolv_pathmatch("*?*?*?*?*?*?*b", name.c_str(), 0), 0);
    EXPECT_EQ(tolv_pathmatch("*?*?*?*?*?*?*b", name.c_str(), EXCL), 0);
    EXPECT_EQ(tolv_pathmatch("*?*?*?*?*?*?*.", name.c_str(), 0), 1);
}

TEST(PathMatch, PatternOfManyStarsDoesNotExhaustTheStack)
{
    // Each '*' used to cost a level of recursion.
    std::string pattern;
    for (int i = 0; i < 200000; ++i)
        pattern += "*a";
    const std::string name(300000, 'a');
    EXPECT_EQ(tolv_pathmatch(pattern.c_str(), name.c_str(), 0), 1);
    EXPECT_EQ(tolv_pathmatch((pattern + "b").c_str(), name.c_str(), EXCL), 0);
}
