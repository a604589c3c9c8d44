// Tests for the directory tree walker.
#include <gtest/gtest.h>

#include "tree.h"

#include "open_ahead.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Each test gets its own empty temporary directory and runs with it as the working directory.
// Trees can therefore be built and walked under short relative names such as "d", and visited
// paths compared with plain literals. Because the walker moves the working directory as it goes,
// several tests end by comparing it with dir_ to show that a finished walk came back.
class TreeWalk : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp overwrites the X characters in place, so this has to be a writable array, not a
        // pointer to a literal.
        char tmpl[] = "/tmp/orvane-tree-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        start_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_);
    }
    void TearDown() override
    {
        // The process must step out of the tree before it is deleted; a test may also have ended
        // somewhere else entirely, as the walk of "/" can.
        std::filesystem::current_path(start_);
        // A test can leave a directory with mode 0, which an ordinary user could not list, and
        // remove_all would then throw.
        std::system(("chmod -R u+rwx " + dir_).c_str());
        std::filesystem::remove_all(dir_);
    }
    static void touch(const std::string& p) { std::ofstream(p) << "x"; }

    // Walks `root`, descending into every directory; records the visits.
    static std::vector<std::string> walk(const char* root, std::vector<int>* codes = nullptr)
    {
        std::vector<std::string> seen;
        tree* t = tree_open(root);
        int r;
        while ((r = tree_next(t)) != 0) {
            // Every nonzero result is recorded here, including descents, ascents and errors, while
            // the returned list holds entries only. Zero ends the walk.
            if (codes)
                codes->push_back(r);
            if (r == TREE_VISIT_ENTRY) {
                seen.push_back(tree_current_path(t));
                // This only requests the descent; the move shows up as a result of a later
                // tree_next. It is called for plain files too, which must not add visits.
                tree_descend(t);
            }
        }
        tree_close(t);
        return seen;
    }

    std::string dir_;
    std::filesystem::path start_;
};

TEST_F(TreeWalk, EntriesOfADirectoryComeBeforeItsSubdirectories)
{
    std::filesystem::create_directories("d/sub1");
    std::filesystem::create_directories("d/sub2");
    touch("d/a");
    touch("d/sub1/x");
    touch("d/sub2/y");
    auto seen = walk("d");
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], "d");
    // An unsorted listing comes in whatever order the filesystem gives, so the three names after
    // "d" are sorted before they are compared.
    std::vector<std::string> first(seen.begin() + 1, seen.begin() + 4);
    std::sort(first.begin(), first.end());
    EXPECT_EQ(first, (std::vector<std::string>{"d/a", "d/sub1", "d/sub2"}));
    // Subdirectories are entered last-requested first.
    auto pos = [&](const std::string& s) { return std::find(seen.begin(), seen.end(), s) - seen.begin(); };
    // Either listing order is valid, so the expectation depends on the one seen: if sub1 was
    // listed before sub2, then sub2/y must be visited before sub1/x.
    if (pos("d/sub1") < pos("d/sub2"))
        EXPECT_LT(pos("d/sub2/y"), pos("d/sub1/x"));
    else
        EXPECT_LT(pos("d/sub1/x"), pos("d/sub2/y"));
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(dir_));
}

TEST_F(TreeWalk, SortedWalkIsDepthFirstInByteOrder)
{
    for (const char* d : {"d/b/z", "d/a", "d/B"})
        std::filesystem::create_directories(d);
    for (const char* f : {"d/b/z/1", "d/b/y", "d/a/x", "d/_", "d/c", "d/B/q"})
        touch(f);
    std::vector<std::string> seen;
    // The tree has five directories (d, d/B, d/a, d/b, d/b/z), so the final count check amounts to
    // five descents and six ascents.
    std::vector<int> codes;
    tree* t = tree_open("d");
    tree_set_sorted(t, true);
    int r;
    while ((r = tree_next(t)) != 0) {
        codes.push_back(r);
        if (r == TREE_VISIT_ENTRY) {
            seen.push_back(tree_current_path(t));
            // The cached status belongs to the name just handed out.
            struct stat st;
            // The access path is resolved against the directory the walk is in now, so it has to
            // be used before the next tree_next can move on.
            ASSERT_EQ(lstat(tree_current_access_path(t), &st), 0) << seen.back();
            ASSERT_NE(tree_current_lstat(t), nullptr);
            EXPECT_EQ(tree_current_lstat(t)->st_ino, st.st_ino) << seen.back();
            tree_descend(t);
        }
    }
    tree_close(t);
    // 'B' (66) sorts before '_' (95), which sorts before 'a' (97). Contents follow their directory
    // at once, so d/B/q precedes d/_.
    EXPECT_EQ(seen, (std::vector<std::string>{"d", "d/B", "d/B/q", "d/_", "d/a", "d/a/x", "d/b", "d/b/y",
                                              "d/b/z", "d/b/z/1", "d/c"}));
    // Each directory entered is left; the start's own frame is left once more.
    EXPECT_EQ(std::count(codes.begin(), codes.end(), TREE_VISIT_DESCENDED) + 1,
              std::count(codes.begin(), codes.end(), TREE_VISIT_ASCENDED));
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(dir_));
}

TEST_F(TreeWalk, TrailingSlashesAreDropped)
{
    std::filesystem::create_directories("d");
    touch("d/f");
    auto seen = walk("d//");
    EXPECT_EQ(seen, (std::vector<std::string>{"d", "d/f"}));
}

TEST_F(TreeWalk, RootKeepsItsSlash)
{
    // Stepped by hand and closed early, since the walk() helper would visit the whole filesystem.
    tree* t = tree_open("/");
    ASSERT_EQ(tree_next(t), TREE_VISIT_ENTRY);
    EXPECT_STREQ(tree_current_path(t), "/");
    tree_descend(t);
    ASSERT_EQ(tree_next(t), TREE_VISIT_DESCENDED);
    ASSERT_EQ(tree_next(t), TREE_VISIT_ENTRY);
    std::string p = tree_current_path(t);
    EXPECT_EQ(p[0], '/');
    EXPECT_NE(p[1], '/');
    tree_close(t);
    // Closing mid-walk leaves the caller where the walk was.
    std::filesystem::current_path(dir_);
}

TEST_F(TreeWalk, UnreadableDirectoryIsReportedAndSkipped)
{
    std::filesystem::create_directories("d/locked");
    std::filesystem::create_directories("d/open");
    touch("d/open/f");
    touch("d/locked/g");
    // mkdtemp creates the directory with mode 0700, which would keep the unprivileged child out of
    // the whole tree rather than just d/locked.
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
    ASSERT_EQ(chmod("d/locked", 0), 0);
    // Root may enter anything, so the walk runs as an unprivileged user.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Giving up root cannot be undone, so it happens in the child only. Exit code 10 tells a
        // failed setuid apart from a failed check, which gives 1.
        if (getuid() == 0 && setuid(65534) != 0)
            _exit(10);
        std::vector<int> codes;
        auto seen = walk("d", &codes);
        bool error_seen = std::find(codes.begin(), codes.end(), TREE_VISIT_DIR_ERROR) != codes.end();
        bool went_on = std::find(seen.begin(), seen.end(), "d/open/f") != seen.end();
        bool skipped = std::find(seen.begin(), seen.end(), "d/locked/g") == seen.end();
        _exit(error_seen && went_on && skipped ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(TreeWalk, TreesDeeperThanThePathLimitAreWalked)
{
    const std::string elem(200, 'n');
    for (int i = 0; i < 30; i++) {  // about 6000 bytes of path
        // Built one level at a time, because a single path this long would exceed the system's
        // limit.
        ASSERT_EQ(mkdir(elem.c_str(), 0755), 0);
        ASSERT_EQ(chdir(elem.c_str()), 0);
    }
    touch("leaf");
    std::filesystem::current_path(dir_);
    auto seen = walk(elem.c_str());
    // Thirty directories plus the leaf. The last path has 30 * 200 name bytes, 29 slashes between
    // them and "/leaf", 6034 bytes in all.
    ASSERT_EQ(seen.size(), 31u);
    EXPECT_GT(seen.back().size(), 4096u);
    EXPECT_EQ(seen.back().substr(seen.back().size() - 5), "/leaf");
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(dir_));
}

TEST_F(TreeWalk, WorkingDirectoryIsRestoredAfterSymlinkedStart)
{
    std::filesystem::create_directories("real/a/b");
    touch("real/a/b/f");
    // From inside link/b, ".." leads to real/a and then real, not back here, so climbing by ".."
    // alone would miss the starting directory.
    ASSERT_EQ(symlink("real/a", "link"), 0);
    auto seen = walk("link/b");
    EXPECT_EQ(seen, (std::vector<std::string>{"link/b", "link/b/f"}));
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(dir_));
}

TEST_F(TreeWalk, AncestorDetectionSeesSymlinkLoops)
{
    std::filesystem::create_directories("d/sub");
    // The target is relative to d/sub, so the link resolves to d, a directory the walk is already
    // inside.
    ASSERT_EQ(symlink("..", "d/sub/up"), 0);
    tree* t = tree_open("d");
    int loops = 0, r;
    while ((r = tree_next(t)) != 0) {
        if (r != TREE_VISIT_ENTRY)
            continue;
        // Tested before tree_descend, so a loop is counted but not entered. Exactly one is
        // expected: d and d/sub must not count as their own ancestors.
        if (tree_current_is_ancestor(t)) {
            loops++;
            continue;
        }
        tree_descend(t);
    }
    tree_close(t);
    EXPECT_EQ(loops, 1);
}

// Reading ahead: every name tree_ahead promises under a serial number is
// the one the walk hands out under it later, with the listing's word on
// whether it is a regular file; no name beyond a subdirectory is promised
// in a sorted walk (its contents come first); the directory kept for the
// current name is the one the name is in.
TEST_F(TreeWalk, NamesAheadAreTheOnesTheWalkHandsOut)
{
    std::filesystem::create_directories("d/s1/s2");
    std::filesystem::create_directories("d/s3");
    for (int i = 0; i < 12; ++i) {
        touch("d/f" + std::to_string(i));
        touch("d/s1/g" + std::to_string(i));
    }
    touch("d/s1/s2/h");
    symlink("f1", "d/link");
    for (const bool sorted : {false, true}) {
        SCOPED_TRACE(sorted ? "sorted" : "unsorted");
        tree* t = tree_open("d");
        tree_set_sorted(t, sorted);
        tree_set_keep_dirs(t, true);
        // Maps a serial to the promised name and its regular-file flag. Promises made at earlier
        // entries stay here until the walk reaches that number.
        std::map<std::uint64_t, std::pair<std::string, bool>> promised;
        std::vector<std::uint64_t> serials;
        int r;
        while ((r = tree_next(t)) != 0) {
            if (r != TREE_VISIT_ENTRY)
                continue;
            const std::uint64_t serial = tree_current_serial(t);
            const std::string name = tree_current_access_path(t);
            struct stat st;
            ASSERT_EQ(lstat(name.c_str(), &st), 0) << name;
            if (serial == 0) {
                EXPECT_EQ(name, "d");
            } else {
                serials.push_back(serial);
                // A name need not have been promised; only a promise that was made has to hold.
                if (auto it = promised.find(serial); it != promised.end()) {
                    EXPECT_EQ(it->second.first, name);
                    EXPECT_EQ(it->second.second, S_ISREG(st.st_mode)) << name;
                }
                const auto dir = tree_current_dir(t);
                ASSERT_TRUE(dir);
                struct stat in_dir;
                // Without AT_SYMLINK_NOFOLLOW, d/link would yield the inode of f1 and not match
                // the lstat result.
                ASSERT_EQ(fstatat(dir->fd(), name.c_str(), &in_dir, AT_SYMLINK_NOFOLLOW), 0);
                EXPECT_EQ(in_dir.st_ino, st.st_ino) << name;
                bool regular = false;
                for (std::uint64_t k = serial + 1;; ++k) {
                    const char* ahead = tree_ahead(t, k, &regular);
                    if (ahead == nullptr)
                        break;
                    promised[k] = {ahead, regular};
                    // Any name that is not regular ends the promises here, so d/link does as well
                    // as a subdirectory. The promise is stored first because this extra call is
                    // handed the same flag.
                    if (sorted && !regular) {
                        EXPECT_EQ(tree_ahead(t, k + 1, &regular), nullptr) << ahead;
                    }
                }
                EXPECT_EQ(tree_ahead(t, serial, &regular), nullptr);
            }
            tree_descend(t);
        }
        tree_close(t);
        // Every name has its own number, higher for later names of a
        // listing.
        auto sorted_serials = serials;
        // Sorting brings equal serials together, so adjacent_find finds any duplicate.
        std::sort(sorted_serials.begin(), sorted_serials.end());
        EXPECT_EQ(std::adjacent_find(sorted_serials.begin(), sorted_serials.end()), sorted_serials.end());
        // Below d there are three directories, twelve f files, twelve g files, h and the link; d
        // itself has serial 0 and is not counted.
        EXPECT_EQ(serials.size(), 29u);
        // Keeps the test from passing when nothing is promised. In the sorted walk, d/f0 alone can
        // be followed by eleven f names and the link.
        EXPECT_GE(promised.size(), 12u);
    }
}

} // namespace
