// Tests of hemlo's member name editing: -s rules, component stripping and prefix removal.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "archive_owning.h"
#include "archive.h"
#include "hemlo.h"

namespace {

// A run state with the given -s rules, cleaned up afterwards.
struct Rules {
    hemlo_state state{};
    // Order matters, as the rules are tried in the order given here. A bad rule ends the process
    // inside add_substitution, so there is no error to check.
    explicit Rules(const std::vector<std::string>& rules)
    {
        for (const auto& r : rules)
            add_substitution(&state, r.c_str());
    }
    ~Rules() { cleanup_substitution(&state); }
};

using orvane::entry_ptr;

// A hard link is a regular file entry with a target, so only symlink changes the file type.
// libarchive copies the strings, so the arguments need not outlive the call.
entry_ptr make_entry(const char* path, const char* hardlink = nullptr, const char* symlink = nullptr)
{
    entry_ptr e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), path);
    archive_entry_set_mode(e.get(), (symlink ? AE_IFLNK : AE_IFREG) | 0644);
    if (hardlink)
        archive_entry_copy_hardlink(e.get(), hardlink);
    if (symlink)
        archive_entry_copy_symlink(e.get(), symlink);
    return e;
}

// A std::string cannot be built from a null pointer; with this, null results can be compared and
// printed like the rest.
std::string or_null(const char* s) { return s ? s : "(null)"; }

} // namespace

TEST(ApplySubstitution, RewritesNamesByTheRules)
{
    // A result of 1 means that a rule matched, 0 that none did, and -1 that a replacement names a
    // group its pattern lacks. With /a/A/g and then /a/B/ on aaa, the first rule writes A, the
    // second starts at the remaining aa and writes B, and the last a is copied: ABa. Without g the
    // first match ends the work, giving Aaa. An empty match counts too, so ,^,, returns 1 with the
    // name unchanged.
    struct { std::vector<std::string> rules; std::string name; int want_r; std::string want; } cases[] = {
        {{",^,x/,"}, "a/b", 1, "x/a/b"},
        {{"/a/b/"}, "aaa", 1, "baa"},
        {{"/a/b/g"}, "aaa", 1, "baa"},                     // g alone still rewrites once
        {{"/a/A/g", "/a/B/"}, "aaa", 1, "ABa"},           // second rule runs on the remainder
        {{"/a/A/", "/a/B/"}, "aaa", 1, "Aaa"},
        {{"/a/A/g", "/^a/B/"}, "aaa", 1, "ABa"},          // ^ anchors at the remainder
        {{"/z/Z/", "/a/A/"}, "abc", 1, "Abc"},            // a rule that does not match is passed by
        {{"/\\(.*\\)\\.c/\\1.o/"}, "x.c", 1, "x.o"},
        {{"/\\(a\\)\\(b\\)/\\2\\1/"}, "abc", 1, "bac"},
        {{"/b/[~]/"}, "abc", 1, "a[b]c"},
        {{"/b/\\~/"}, "abc", 1, "a~c"},
        {{"/b/\\\\/"}, "abc", 1, "a\\c"},
        {{"/b/\\x/"}, "abc", 1, "a\\xc"},                 // other escapes stay as written
        {{"/b/x\\/"}, "abc", 1, "ax\\c"},                 // a lone trailing backslash stays
        {{"/\\(a\\)\\|\\(z\\)/<\\2>/"}, "abc", 1, "<>bc"}, // a group that took no part adds nothing
        {{"/c/\\2/"}, "abc", -1, ""},
        {{"/\\(c\\)/\\9/"}, "abc", -1, ""},
        {{",x,,"}, "x", 1, ""},
        {{",^,,"}, "abc", 1, "abc"},
        {{"/q/r/"}, "abc", 0, ""},
        {{"|/|_|"}, "a/b/c", 1, "a_b/c"},                 // any delimiter
        {{"/a.b/X/"}, "a.b", 1, "X"},                     // basic syntax: . is any character
        {{"/a+/X/"}, "aa+", 1, "aX"},                     // basic syntax: + is literal
        {{"/A/x/"}, "a", 0, ""},                          // case matters
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.rules[0] + " on " + t.name);
        Rules r(t.rules);
        // The old content shows whether the call clears out, which it must do even when it returns
        // 0 or -1.
        std::string out = "junk";
        EXPECT_EQ(apply_substitution(&r.state, t.name.c_str(), &out, 0), t.want_r);
        EXPECT_EQ(out, t.want);
    }
}

// A result of 0 comes with an empty out, so a caller has to go on using the original name.
TEST(ApplySubstitution, NoRulesMeansNoMatch)
{
    hemlo_state s{};
    std::string out = "junk";
    EXPECT_EQ(apply_substitution(&s, "a", &out, 0), 0);
    EXPECT_EQ(out, "");
}

TEST(ApplySubstitution, LinksOnlyTriesRulesWithTheSFlag)
{
    // With 1 as the last argument, a rule without s is passed over as if it did not match. Flags
    // can be combined, and s may be a capital.
    struct { std::string rule; int want_r; std::string want; } cases[] = {
        {",a,b,", 0, ""}, {",a,b,s", 1, "b/t"}, {",a,b,S", 1, "b/t"}, {",a,b,gps", 1, "b/t"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.rule);
        Rules r({t.rule});
        std::string out;
        // The p in gps prints to stderr, and the capture keeps that out of the test's output. It
        // must be read back before the next one starts, as Google Test allows one at a time.
        testing::internal::CaptureStderr();
        EXPECT_EQ(apply_substitution(&r.state, "a/t", &out, 1), t.want_r);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(out, t.want);
    }
}

TEST(ApplySubstitution, PrintFlagShowsTheRewrite)
{
    struct { std::string rule; std::string want_err; } cases[] = {
        {",a,b,p", "a/t >> b/t\n"}, {",a,b,P", "a/t >> b/t\n"}, {",a,b,", ""}, {",q,b,p", ""},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.rule);
        Rules r({t.rule});
        std::string out;
        testing::internal::CaptureStderr();
        apply_substitution(&r.state, "a/t", &out, 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), t.want_err);
    }
}

// The ending of the suite name makes Google Test run it ahead of ordinary suites.
TEST(AddSubstitutionDeathTest, BadRulesAreFatal)
{
    // A rule needs its delimiter three times: /abc lacks the second and /a/b the third. Flags are
    // read from left to right, so gx gets past g and the message names x.
    struct { const char* rule; const char* message; } cases[] = {
        {"", "Empty replacement string"},
        {"/abc", "Invalid replacement string"},
        {"/a/b", "Invalid replacement string"},
        {"/\\(/x/", "Invalid regular expression: "},
        {"/a/b/q", "Invalid replacement flag q"},
        {"/a/b/gx", "Invalid replacement flag x"},
        {"/a/b/h", "Invalid replacement flag h"},   // only g, p and s exist
        {"/a/b/r", "Invalid replacement flag r"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.rule);
        // The statement runs in a child process, so the exit ends only that. The message may match
        // anywhere in stderr, which leaves the text after the colon of the regular expression
        // error open.
        EXPECT_EXIT({ hemlo_state s{}; add_substitution(&s, t.rule); }, ::testing::ExitedWithCode(1), t.message);
    }
}

TEST(StripComponents, DropsLeadingElements)
{
    // A run of slashes counts as one separator, so a//b loses a and both slashes. Null means that
    // nothing is left, as with a/ once its only element is gone.
    struct { const char* path; int count; const char* want; } cases[] = {
        {"a/b/c", 0, "a/b/c"},
        {"a/b/c", 1, "b/c"},
        {"a/b/c", 2, "c"},
        {"a/b/c", 3, nullptr},
        {"a/b/c", 9, nullptr},
        {"a//b", 1, "b"},
        {"a/", 1, nullptr},
        {"a", 1, nullptr},
        {"", 1, nullptr},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.path) + " " + std::to_string(t.count));
        EXPECT_EQ(or_null(strip_components(t.path, t.count)), or_null(t.want));
    }
}

TEST(EditPathname, RemovesUnsafePrefixesAndWarnsOnce)
{
    // Prefixes are taken off until none is left: C:/a:/x loses C:, a slash, a: and another slash.
    // A name that is all prefix becomes a dot, not an empty path. Leading .. elements go only when
    // a slash comes before them.
    struct { const char* name; std::string want; const char* warning; } cases[] = {
        {"/etc/x", "etc/x", "Removing leading '/' from member names"},
        {"///etc/x", "etc/x", "Removing leading '/' from member names"},
        {"\\x", "x", "Removing leading '\\' from member names"},
        {"/../../x", "x", "Removing leading drive letter from member names"},
        {"c:\\x", "x", "Removing leading drive letter from member names"},
        {"C:/a:/x", "x", "Removing leading drive letter from member names"},
        {"c:d:x", "x", "Removing leading drive letter from member names"},
        {"//./c:/x", "x", "Removing leading drive letter from member names"},
        {"\\\\?\\UNC\\srv\\x", "srv\\x", "Removing leading drive letter from member names"},
        {"//?/unc/srv/x", "srv/x", "Removing leading drive letter from member names"},
        {"/", ".", "Removing leading '/' from member names"},
        {"rel/x", "rel/x", nullptr},
        {"../x", "../x", nullptr},        // the disk writer refuses '..' itself
        {"/..x", "..x", "Removing leading '/' from member names"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.name);
        // The state remembers that a warning was given, so each row needs a new one.
        hemlo_state s{};
        auto e = make_entry(t.name);
        testing::internal::CaptureStderr();
        EXPECT_EQ(edit_pathname(&s, e.get()), 0);
        // A second name with a prefix in the same run does not warn again.
        auto e2 = make_entry("/again");
        EXPECT_EQ(edit_pathname(&s, e2.get()), 0);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(archive_entry_pathname(e.get()), t.want);
        EXPECT_STREQ(archive_entry_pathname(e2.get()), "again");
        if (t.warning) {
            // Comparing the whole text also proves that /again added no second warning.
            EXPECT_EQ(err, std::string(": ") + t.warning + "\n");
        } else {
            EXPECT_EQ(err, ": Removing leading '/' from member names\n");
        }
    }
}

TEST(EditPathname, AbsolutePathsOptionKeepsPrefixes)
{
    // Leading slashes shrink to one, while doubled slashes further in stay: ///a//b becomes /a//b.
    struct { const char* name; const char* want; } cases[] = {
        {"//x", "/x"}, {"/x", "/x"}, {"../x", "../x"}, {"c:/x", "c:/x"}, {"///a//b", "/a//b"},
    };
    for (const auto& t : cases) {
        hemlo_state s{};
        s.keep_absolute_paths = true;
        auto e = make_entry(t.name, "/abs/target");
        testing::internal::CaptureStderr();
        EXPECT_EQ(edit_pathname(&s, e.get()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        EXPECT_STREQ(archive_entry_pathname(e.get()), t.want);
        EXPECT_STREQ(archive_entry_hardlink(e.get()), "/abs/target");
    }
}

// A hard-link target names another member of the archive, so it must be cut just as that member's
// name is, or the link would no longer find it.
TEST(EditPathname, HardLinkTargetsLoseTheSamePrefixes)
{
    struct { const char* target; const char* want; } cases[] = {
        {"/etc/passwd", "etc/passwd"}, {"/../../x", "x"}, {"c:\\x", "x"}, {"plain", "plain"},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.target);
        hemlo_state s{};
        auto e = make_entry("link", t.target);
        testing::internal::CaptureStderr();
        EXPECT_EQ(edit_pathname(&s, e.get()), 0);
        testing::internal::GetCapturedStderr();
        EXPECT_STREQ(archive_entry_hardlink(e.get()), t.want);
    }
    // Symbolic-link targets are data for the link and stay as they are.
    hemlo_state s{};
    auto e = make_entry("l", nullptr, "/abs/t");
    EXPECT_EQ(edit_pathname(&s, e.get()), 0);
    EXPECT_STREQ(archive_entry_symlink(e.get()), "/abs/t");
}

TEST(EditPathname, AppliesRulesThenStripping)
{
    // Stripping runs after the rules and before prefixes are removed. In /a/b the empty element
    // before the slash is the one stripped, leaving a/b; had the slash gone first, the result
    // would be b. A hard-link target is stripped as well, and one that is too short, such as a/d
    // with a count of 2, drops the entry even though its path has enough elements.
    struct {
        std::vector<std::string> rules;
        int strip;
        const char* path;
        // Null here and in symlink means that the entry has no link of that kind.
        const char* hardlink;
        const char* symlink;
        // 0 keeps the entry, 1 skips it, and -1 reports a name or hard-link target edited down to
        // nothing.
        int want_r;
        const char* want_path;
        const char* want_hardlink;
        const char* want_symlink;
    } cases[] = {
        {{",x,,"}, 0, "x", nullptr, nullptr, -1, nullptr, nullptr, nullptr},      // edits to nothing
        {{",^,,"}, 0, "abc", nullptr, nullptr, 0, "abc", nullptr, nullptr},
        {{",a,b,"}, 0, "l", nullptr, "a/t", 0, "l", nullptr, "a/t"},
        {{",a,b,s"}, 0, "l", nullptr, "a/t", 0, "l", nullptr, "b/t"},
        {{",a,b,s"}, 0, "a", "a/t", nullptr, 0, "b", "b/t", nullptr},
        {{",a,b,"}, 0, "a", "a/t", nullptr, 0, "b", "a/t", nullptr},
        {{"/c/\\2/"}, 0, "abc", nullptr, nullptr, 1, nullptr, nullptr, nullptr},
        {{"/t/\\2/s"}, 0, "l", "a/t", nullptr, 1, nullptr, nullptr, nullptr},
        {{",t,,s"}, 0, "h", "t", nullptr, -1, nullptr, nullptr, nullptr},         // link to nothing
        {{}, 2, "a/b", nullptr, nullptr, 1, nullptr, nullptr, nullptr},
        {{}, 2, "a/b/c", "a/b/d", nullptr, 0, "c", "d", nullptr},
        {{}, 2, "a/b/c", "a/d", nullptr, 1, nullptr, nullptr, nullptr},
        {{}, 1, "a/l", nullptr, "x/y", 0, "l", nullptr, "x/y"},                   // symlinks are not stripped
        {{",^,top/,"}, 1, "a", nullptr, nullptr, 0, "a", nullptr, nullptr},       // rules come first
        {{}, 1, "/a/b", nullptr, nullptr, 0, "a/b", nullptr, nullptr},
        {{}, 1, "x//etc/p", nullptr, nullptr, 0, "etc/p", nullptr, nullptr},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(std::string(t.path) + " strip " + std::to_string(t.strip));
        Rules r(t.rules);
        r.state.strip_count = t.strip;
        auto e = make_entry(t.path, t.hardlink, t.symlink);
        testing::internal::CaptureStderr();
        const int got = edit_pathname(&r.state, e.get());
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(got, t.want_r);
        // Both an invalid group reference and too few elements return 1. In this table only the
        // first kind has rules, so only those rows are checked for the message.
        if (t.want_r == 1 && !t.rules.empty()) {
            EXPECT_EQ(err, ": Invalid substitution, skipping entry\n");
        }
        if (t.want_r != 0)
            continue;
        EXPECT_EQ(or_null(archive_entry_pathname(e.get())), or_null(t.want_path));
        EXPECT_EQ(or_null(archive_entry_hardlink(e.get())), or_null(t.want_hardlink));
        EXPECT_EQ(or_null(archive_entry_symlink(e.get())), or_null(t.want_symlink));
    }
}
