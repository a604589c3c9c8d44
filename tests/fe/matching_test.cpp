// Tests for the inclusion and exclusion pattern lists.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "err.h"
#include "matching.h"

namespace {

// Owns one matching record for a test.
struct lists_holder {
    // Starts null; the first pattern added through &lists creates the record. The destructor frees
    // it even when a failed ASSERT leaves the test early.
    pattern_lists* lists = nullptr;
    ~lists_holder() { tolv_cleanup_exclusions(&lists); }
};

// Creates a uniquely named file with these bytes and returns its path; the caller removes it.
// mkstemp has already created the file, so its descriptor is closed and the stream reopens it by
// name.
std::string temp_file(const std::string& content)
{
    char tmpl[] = "/tmp/orvane-match-XXXXXX";
    const int fd = mkstemp(tmpl);
    close(fd);
    std::ofstream(tmpl, std::ios::binary) << content;
    return tmpl;
}

} // namespace

// A null record is what a caller holds before adding any pattern, so both queries must accept it
// and answer 0.
TEST(Matching, NoRecordExcludesNothing)
{
    EXPECT_EQ(tolv_excluded(nullptr, "a"), 0);
    EXPECT_EQ(tolv_unmatched_inclusions(nullptr), 0);
}

TEST(Matching, ExclusionsWinAndInclusionsSelect)
{
    lists_holder h;
    ASSERT_EQ(tolv_include(&h.lists, "dir/"), 0);
    ASSERT_EQ(tolv_exclude(&h.lists, "*.o"), 0);
    ASSERT_NE(h.lists, nullptr);
    EXPECT_EQ(h.lists->inclusions->text, "dir");  // one trailing slash is dropped

    // Once there is an inclusion, a path that matches none is excluded, as "dirt" and "x/dir" are:
    // inclusions match whole elements from the start of the path.
    struct { const char* path; int want; } cases[] = {
        {"dir", 0},
        {"dir/file", 0},
        {"dir/a.o", 1},   // excluded although included
        {"dirt", 1},
        {"x/dir", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(tolv_excluded(h.lists, c.path), c.want);
    }
}

TEST(Matching, OnlyExclusionsLetEverythingElseThrough)
{
    lists_holder h;
    tolv_exclude(&h.lists, "b");
    // With no inclusions, a path passes unless an exclusion matches. "b" matches a whole element
    // at any depth, hence "a/b/c" but not "ab".
    EXPECT_EQ(tolv_excluded(h.lists, "a/b/c"), 1);
    EXPECT_EQ(tolv_excluded(h.lists, "ab"), 0);
}

TEST(Matching, NeverMatchedInclusionsAreCreditedFirst)
{
    lists_holder h;
    tolv_include(&h.lists, "a");
    tolv_include(&h.lists, "a/b");
    EXPECT_EQ(h.lists->inclusion_count, 2);
    EXPECT_EQ(tolv_unmatched_inclusions(h.lists), 2);

    // Both patterns match this path, but each call credits only one. The newest is at the head of
    // the list, so "a/b" is ticked first; the next call passes over it to "a", which still has no
    // match.
    EXPECT_EQ(tolv_excluded(h.lists, "a/b/c"), 0);
    const pattern_node* newest = h.lists->inclusions;  // "a/b"
    const pattern_node* oldest = newest->next;         // "a"
    EXPECT_EQ(newest->match_count, 1);
    EXPECT_EQ(oldest->match_count, 0);

    EXPECT_EQ(tolv_excluded(h.lists, "a/b/c"), 0);
    EXPECT_EQ(oldest->match_count, 1);
    EXPECT_EQ(tolv_unmatched_inclusions(h.lists), 0);

    // Both already matched: the oldest one met in the walk gets the tick.
    EXPECT_EQ(tolv_excluded(h.lists, "a/b/c"), 0);
    EXPECT_EQ(oldest->match_count, 2);
    EXPECT_EQ(newest->match_count, 1);
}

TEST(Matching, UnmatchedInclusionsAreReportedNewestFirst)
{
    lists_holder h;
    tolv_progname = "prog";
    tolv_include(&h.lists, "one");
    tolv_include(&h.lists, "two");
    tolv_include(&h.lists, "three");
    // Called only for its side effect: it credits "two", which then drops out of the warnings.
    tolv_excluded(h.lists, "two");
    testing::internal::CaptureStderr();
    EXPECT_EQ(tolv_unmatched_inclusions_warn(h.lists, "Not found in archive"), 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
        "prog: three: Not found in archive\nprog: one: Not found in archive\n");
}

TEST(Matching, PatternsComeFromFiles)
{
    lists_holder h;
    // The blank line adds no pattern, so the exclusion count below is 2 and not 3.
    const std::string excl = temp_file("*.o\n\nsecret\n");
    // The length 9 covers "src", "docs" and both NULs; without it the string would end after
    // "src".
    const std::string incl = temp_file(std::string("src\0docs\0", 9));
    EXPECT_EQ(tolv_exclude_from_file(&h.lists, excl.c_str()), 0);
    EXPECT_EQ(tolv_include_from_file(&h.lists, incl.c_str(), 1), 0);
    EXPECT_EQ(h.lists->exclusion_count, 2);
    EXPECT_EQ(h.lists->inclusion_count, 2);
    EXPECT_EQ(tolv_excluded(h.lists, "src/a.c"), 0);
    EXPECT_EQ(tolv_excluded(h.lists, "src/a.o"), 1);
    // "docs" includes this path, but the exclusion "secret" matches its last element and wins.
    EXPECT_EQ(tolv_excluded(h.lists, "docs/secret"), 1);
    EXPECT_EQ(tolv_excluded(h.lists, "lib"), 1);
    std::remove(excl.c_str());
    std::remove(incl.c_str());
}

TEST(Matching, CleanupClearsTheCallersPointer)
{
    pattern_lists* lists = nullptr;
    tolv_exclude(&lists, "x");
    // The cleanup takes the pointer's address so that it can reset it. The second call then sees
    // null and not a record already freed.
    tolv_cleanup_exclusions(&lists);
    EXPECT_EQ(lists, nullptr);
    tolv_cleanup_exclusions(&lists);  // a second cleanup is harmless
}
