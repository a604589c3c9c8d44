// CLI tests: hemlo -c, -r and -u, checked against peer tar, cpio and compressors.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli_support.h"

using clitest::CliTest;

namespace {

// Reads a whole file by descriptor.
std::string read_fd(int fd)
{
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        // A signal may interrupt the read before any byte arrives; the loop then tries again
        // instead of ending with a short result.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    return data;
}

// One line per object below a directory: type, mode, times, content, link
// target and hard-link partner. Walks by descriptor so that trees deeper
// than the path limit are read whole.
void manifest_walk(int dirfd, const std::string& prefix, std::map<std::string, std::string>& out,
                   std::map<std::pair<dev_t, ino_t>, std::string>& inodes)
{
    // fdopendir takes over the descriptor it is given and closedir closes it. Handing it a
    // duplicate keeps dirfd open for the fstatat, openat and readlinkat calls below.
    DIR* dir = fdopendir(dup(dirfd));
    ASSERT_NE(dir, nullptr);
    std::vector<std::string> names;
    // The names are collected and the stream is closed before any recursion, so a deep tree
    // doesn't hold an open stream on each level.
    while (dirent* d = readdir(dir))
        if (std::strcmp(d->d_name, ".") != 0 && std::strcmp(d->d_name, "..") != 0)
            names.push_back(d->d_name);
    closedir(dir);
    // readdir gives names in no fixed order. Sorting makes the first name met for a hard-linked
    // file the same in the source and in an extracted copy, so their "link=" texts can match.
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;
        struct stat st;
        ASSERT_EQ(fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW), 0) << rel;
        std::ostringstream line;
        // The octal mode carries the file type in its leading digits: a directory reads 40755, a
        // regular file 100644. expected_listing depends on this text coming first in the line.
        line << std::oct << st.st_mode << std::dec;
        // Times of symbolic links are left out, so two trees that differ only in those still
        // compare equal.
        if (!S_ISLNK(st.st_mode))
            line << " mtime=" << st.st_mtim.tv_sec;
        if (S_ISREG(st.st_mode)) {
            if (st.st_nlink > 1) {
                // The first name of an inode is entered in the map and described in full. Later
                // names record only that first name, so links that became separate files after
                // extraction show up as a difference.
                auto [it, fresh] = inodes.try_emplace({st.st_dev, st.st_ino}, rel);
                if (!fresh) {
                    line << " link=" << it->second;
                    out[rel] = line.str();
                    continue;
                }
            }
            int fd = openat(dirfd, name.c_str(), O_RDONLY);
            ASSERT_GE(fd, 0) << rel;
            // Content is kept as a hash plus the size, which keeps the map small. The hash is only
            // compared with others made in the same process.
            line << " data=" << std::hash<std::string>{}(read_fd(fd)) << " size=" << st.st_size;
            close(fd);
        } else if (S_ISLNK(st.st_mode)) {
            // readlinkat writes no terminating NUL and returns the length, so the buffer is cut to
            // that length before use.
            std::string target(4096, '\0');
            ssize_t n = readlinkat(dirfd, name.c_str(), target.data(), target.size());
            ASSERT_GE(n, 0);
            target.resize(static_cast<std::size_t>(n));
            line << " -> " << target;
        } else if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) {
            line << " dev=" << major(st.st_rdev) << "," << minor(st.st_rdev);
        }
        out[rel] = line.str();
        if (S_ISDIR(st.st_mode)) {
            // The child is opened relative to its parent's descriptor, so only one name element is
            // passed to the kernel at a time, however long rel has grown.
            int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_GE(sub, 0) << rel;
            manifest_walk(sub, rel, out, inodes);
            close(sub);
        }
    }
}

// The directory itself gets no entry, only what lies below it. Inode numbers stay in a map local
// to the call, and the result holds names only, so manifests of different trees can be compared
// directly. If the directory can't be opened, a failure is recorded and the map returned is empty.
std::map<std::string, std::string> manifest(const std::string& dir)
{
    std::map<std::string, std::string> out;
    std::map<std::pair<dev_t, ino_t>, std::string> inodes;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_GE(fd, 0) << dir;
    if (fd >= 0) {
        manifest_walk(fd, "", out, inodes);
        close(fd);
    }
    return out;
}

// The member names a peer listing should show for a tree under `root`.
std::string expected_listing(const std::map<std::string, std::string>& m, const std::string& root)
{
    // manifest leaves out the top directory, but an archive lists it, so it is added here.
    std::vector<std::string> names{root + "/"};
    for (const auto& [path, line] : m)
        names.push_back(root + "/" + path + (line.rfind("40", 0) == 0 ? "/" : ""));
    // The map's order no longer holds once directories gain a slash: "a" sorts before "a-b", but
    // "a/" sorts after it, because '-' is a smaller byte than '/'.
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto& n : names)
        text += n + "\n";
    return text;
}

// Sorts by byte value, independent of the locale, and keeps duplicates, so a member listed twice
// is noticed. The last line gets a newline even if the input had none; empty text stays empty.
std::string sorted_lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

const std::string delayed = "hemlo: Error exit delayed from previous errors.\n";

} // namespace

class HemloCreate : public CliTest {
protected:
    // A tree under src/t with every kind of file. `wide` adds names only
    // pax can store: a 150-byte element and a path beyond PATH_MAX.
    void make_tree(bool wide)
    {
        // set -e makes the script stop at the first failing command, so the status check below
        // catches a half-built tree. The pair a/f and other/f-link shares one inode across two
        // directories, and the dd line makes a file of 3000001 bytes that is nearly all hole.
        std::string script =
            "set -e; mkdir -p src/t/a/b src/t/other; cd src/t\n"
            "printf 'hello\\n' > a/f; chmod 0640 a/f\n"
            "printf '#!/bin/sh\\n' > a/b/run; chmod 0755 a/b/run\n"
            ": > empty\n"
            "ln a/f other/f-link\n"
            "ln -s ../a/f other/sym; ln -s missing dangling\n"
            "mkfifo pipe\n"
            "printf x | dd of=sparse bs=1 seek=3000000 conv=notrunc 2>/dev/null\n"
            "printf 'gr\\303\\274n\\n' > 'gr\\303\\274n-\\316\\273'\n"
            "head -c 200000 /dev/urandom > big\n"
            "touch -d '2004-03-05 10:00:00' a/f a/b/run big\n";
        if (wide) {
            // The format 'L%.0s' prints one L per argument and none of the argument itself, so 150
            // numbers give 150 letters. A ustar header has 100 bytes for the name and can move
            // only whole leading directories to its prefix field, so an element this long doesn't
            // fit.
            script +=
                "long=$(printf 'L%.0s' $(seq 150)); mkdir a/$long; echo x > a/$long/$long\n"
                ;
        }
        // Making a device node takes privilege, and even root may be refused, for instance in a
        // container. The tree then just lacks the node; the expected manifest is read from the
        // real tree, so the tests still hold.
        if (getuid() == 0)
            script += "mknod null c 1 3 2>/dev/null || true\n";
        // Creating an entry changes the time of its directory, so these times are set after
        // everything else has been made inside them. The deep tree added next touches only src/t
        // itself, which the manifest doesn't record.
        script += "touch -d '2004-03-06 00:00:00' a/b a other";
        ASSERT_EQ(run(script).status, 0);
        // 25 levels of 200 bytes and a slash make 5025 bytes, above the Linux PATH_MAX of 4096.
        if (wide)
            make_deep(path("src/t"), 25);
    }

    // Nests `levels` directories of 200-byte names, beyond what one path
    // may name, with a file at the bottom.
    static void make_deep(const std::string& top, int levels)
    {
        const std::string name(200, 'D');
        int fd = open(top.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        // Each round makes one directory relative to fd and then moves fd into it, so no call sees
        // more than one 200-byte name. The parent is closed before the check on next, so a failed
        // open leaves nothing behind.
        for (int i = 0; i < levels; ++i) {
            ASSERT_EQ(mkdirat(fd, name.c_str(), 0755), 0);
            int next = openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY);
            close(fd);
            ASSERT_GE(next, 0);
            fd = next;
        }
        int file = openat(fd, "bottom", O_WRONLY | O_CREAT, 0644);
        ASSERT_GE(file, 0);
        ASSERT_EQ(write(file, "deep\n", 5), 5);
        close(file);
        close(fd);
    }

    // Extracts `archive` with the peer and with hemlo and compares each
    // result with the source; listings must name exactly the tree.
    void expect_round_trip(const std::string& archive)
    {
        // The source is read once, before either extraction, and serves as the reference for both.
        // An empty manifest would make the later comparisons meaningless, so the helper stops
        // there.
        const auto want = manifest(path("src/t"));
        ASSERT_FALSE(want.empty());
        const std::string listing = expected_listing(want, "t");
        // Literal quoting makes the peer print the raw bytes of a name, which is what the manifest
        // holds.
        auto peer = run("tar --quoting-style=literal -tf " + archive);
        EXPECT_EQ(peer.status, 0) << peer.err.substr(0, 2000);
        // The comparison is done inside EXPECT_TRUE, and only the first 2000 bytes are printed,
        // because a failure would otherwise dump paths of several thousand bytes.
        EXPECT_TRUE(sorted_lines(peer.out) == listing) << peer.out.substr(0, 2000);
        // Both listings escape the bytes of the UTF-8 name the same way.
        auto own = run(HEMLO " -tf " + archive);
        // This comparison isn't sorted, so the two programs must agree on the order of the members
        // as well as on their names.
        EXPECT_EQ(own.status, 0) << own.err.substr(0, 2000);
        EXPECT_TRUE(own.out == run("tar -tf " + archive + " 2>/dev/null").out) << own.out.substr(0, 2000);

        // The peer cannot make directories beyond the path limit. Entries of
        // a directory come before its subdirectories' contents, so the peer
        // must set directory times last.
        auto shallow = want;
        // The manifest's keys are relative to t, so the prefix "DDD" here removes the same entries
        // as the pattern 't/DDD*' does in the peer's extraction.
        std::erase_if(shallow, [](const auto& kv) { return kv.first.rfind("DDD", 0) == 0; });
        // The pipeline's status is that of grep, which is 1 when nothing is left to print, the
        // wanted result. So the check is on the output: any message from the peer other than the
        // filtered one fails the test.
        auto x1 = run("rm -rf g && mkdir g && tar -xp --delay-directory-restore -f " + archive + " -C g --exclude 't/DDD*' 2>&1 | "
                      "grep -v 'Ignoring unknown extended header keyword'");
        EXPECT_EQ(x1.out, "");
        EXPECT_EQ(manifest(path("g/t")), shallow);
        // hemlo's own extraction is held to the full manifest, deep directories included, and not
        // to the shortened one used for the peer.
        auto x2 = run("rm -rf h && mkdir h && cd h && " HEMLO " -xpf ../" + archive);
        EXPECT_EQ(x2.status, 0) << x2.err.substr(0, 2000);
        EXPECT_TRUE(manifest(path("h/t")) == want);
    }
};

// The wide names go only to the pax rows, since ustar can't store them. The row without a format
// option shows that the default format can.
TEST_F(HemloCreate, EveryTarFormatRoundTripsThroughPeerAndHemlo)
{
    if (!clitest::have_program("tar")) GTEST_SKIP() << "peer tar not installed";
    struct { const char* options; bool wide; } cases[] = {
        {"", true},                 // restricted pax
        {"--format pax", true},
        {"--posix", true},
        {"--format ustar", false},
        {"-o", false},              // ustar too
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        // make_tree expects an empty place: its ln and mkfifo commands fail on names that exist,
        // and set -e would end the script.
        ASSERT_EQ(run("rm -rf src").status, 0);
        make_tree(c.wide);
        auto r = run(HEMLO " -cf a.tar " + std::string(c.options) + " -C src t");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        expect_round_trip("a.tar");
    }
}

// A member that can't be stored costs only itself: the run goes on, ends with the delayed-error
// line and status 1, and leaves an archive the peer reads to its end.
TEST_F(HemloCreate, UstarRefusesLongNamesButWritesTheRest)
{
    if (!clitest::have_program("tar")) GTEST_SKIP() << "peer tar not installed";
    make_tree(true);
    auto r = run(HEMLO " -cf a.tar --format ustar -C src t");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("t/a/LLLL"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(delayed), std::string::npos);
    auto peer = run("tar -tf a.tar");
    EXPECT_EQ(peer.status, 0) << peer.err;
    EXPECT_NE(peer.out.find("t/a/f\n"), std::string::npos);
}

TEST_F(HemloCreate, HardLinksAreStoredOnceThenAsLinks)
{
    if (!clitest::have_program("tar")) GTEST_SKIP() << "peer tar not installed";
    ASSERT_EQ(run("mkdir -p d/x d/y && echo data > d/x/f && ln d/x/f d/y/g").status, 0);
    ASSERT_EQ(run(HEMLO " -cf a.tar d").status, 0);
    // Whichever name the walk meets first holds the data.
    auto peer = run("tar -tvf a.tar");
    EXPECT_TRUE(peer.out.find("d/y/g link to d/x/f") != std::string::npos ||
                peer.out.find("d/x/f link to d/y/g") != std::string::npos) << peer.out;
    ASSERT_EQ(run("mkdir out && tar -xf a.tar -C out").status, 0);
    struct stat x, y;
    ASSERT_EQ(stat(path("out/d/x/f").c_str(), &x), 0);
    ASSERT_EQ(stat(path("out/d/y/g").c_str(), &y), 0);
    // Equal inode numbers show that extraction made a real link and not a second copy of the data.
    EXPECT_EQ(x.st_ino, y.st_ino);
    EXPECT_EQ(read_file("out/d/x/f"), "data\n");
}

// newc stores the data with the last name, which the resolver hands back
// after the walk has left the first name's directory, or only at the end.
TEST_F(HemloCreate, LateLinkEntriesReadTheRightFile)
{
    if (!clitest::have_program("cpio")) GTEST_SKIP() << "peer cpio not installed";
    // top/y/f has the same last element as top/x/f, so opening a late "f" from the wrong directory
    // would yield "other" instead of "first". The extra link named keep lies outside the operands:
    // top/z/f has three links, but only two are ever met, so its set stays incomplete until the
    // end of the walk.
    ASSERT_EQ(run("mkdir -p top/x top/y top/z && echo first > top/x/f && ln top/x/f top/y/g && "
                  "echo other > top/y/f && echo third > top/z/f && ln top/z/f top/z/h && ln top/z/f keep")
                  .status, 0);
    auto r = run(HEMLO " -cf a.cpio --format newc -C top x y z");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run("mkdir out && cd out && cpio -id --quiet < ../a.cpio").status, 0);
    EXPECT_EQ(read_file("out/x/f"), "first\n");
    EXPECT_EQ(read_file("out/y/g"), "first\n");
    EXPECT_EQ(read_file("out/y/f"), "other\n");
    EXPECT_EQ(read_file("out/z/f"), "third\n");
    EXPECT_EQ(read_file("out/z/h"), "third\n");
}

// d/f has two links and only one is archived, which gives a warning but leaves the status at 0.
// d/g has a single link and must not be named. Once both names of the pair are given, nothing is
// printed.
TEST_F(HemloCreate, CheckLinksWarnsAboutLinksLeftOut)
{
    ASSERT_EQ(run("mkdir d && echo x > d/f && ln d/f outside && echo y > d/g").status, 0);
    auto r = run(HEMLO " -cf a.tar --check-links d");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("d/f"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("d/g"), std::string::npos) << r.err;
    EXPECT_EQ(run(HEMLO " -cf b.tar --check-links d outside").err, "");
}

TEST_F(HemloCreate, NamesAndDirectoriesFromOperandsAndLists)
{
    if (!clitest::have_program("tar")) GTEST_SKIP() << "peer tar not installed";
    ASSERT_EQ(run("mkdir -p p/q s && echo 1 > p/x && echo 2 > p/q/y && echo 3 > s/z && echo 4 > s/-C").status, 0);
    // The wanted text is in sorted order, not archive order. In the first row the second -C is
    // taken relative to the first: y exists only as p/q/y, so the row passes only if q is looked
    // up inside p. In the third row the list itself holds a -C line, with the directory on the
    // line after it.
    struct { std::string args; std::string list; std::string want; } cases[] = {
        {"-C p x -C q y", "", "x\ny\n"},
        {"-Cp x", "", "x\n"},
        {"-T list", "-C\np\nx\nq/y\n", "q/y\nx\n"},
        {"--null -T list", std::string("s/-C\0s/z\0", 9), "s/-C\ns/z\n"},
        {"-T list s/z", "p/x\n", "p/x\ns/z\n"},
        {"-s ,^p,P, p", "", "P/\nP/q/\nP/q/y\nP/x\n"},
        {"--exclude q p", "", "p/\np/x\n"},
        {"-n p", "", "p/\n"},
        {"-X list p", "*/y\n", "p/\np/q/\np/x\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // The list is rewritten for each row, so a row that uses none starts with an empty file
        // and not with the previous row's names.
        write_file("list", c.list);
        auto r = run(HEMLO " -cf a.tar " + c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sorted_lines(run("tar -tf a.tar").out), c.want);
    }
}

// path() gives an absolute name. It is stored without its first slash, and the -P option of the
// last check keeps the slash.
TEST_F(HemloCreate, LeadingSlashIsRemovedOnceWithAWarning)
{
    write_file("f", "x");
    auto r = run(HEMLO " -cf a.tar " + path("f"));
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("Removing leading '/'"), std::string::npos) << r.err;
    EXPECT_EQ(run(HEMLO " -tf a.tar").out, path("f").substr(1) + "\n");
    EXPECT_EQ(run(HEMLO " -cPf b.tar " + path("f") + " && " HEMLO " -tf b.tar").out, path("f") + "\n");
}

// Without an option the operand dl is stored as a link. With -H it is followed because it is an
// operand, while the link dl/sl found inside stays a link. With -L or -h both are followed.
// dl/dead has no target to follow and stays a link in each of these rows.
TEST_F(HemloCreate, SymlinkPolicies)
{
    if (!clitest::have_program("tar")) GTEST_SKIP() << "peer tar not installed";
    ASSERT_EQ(run("mkdir d && echo x > d/f && ln -s f d/sl && ln -s d dl && ln -s nowhere d/dead").status, 0);
    struct { const char* option; const char* want; } cases[] = {
        {"", "l dl\n"},
        {"-H", "- dl/f\nd dl/\nl dl/dead\nl dl/sl\n"},
        {"-L", "- dl/f\n- dl/sl\nd dl/\nl dl/dead\n"},
        {"-h", "- dl/f\n- dl/sl\nd dl/\nl dl/dead\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        auto r = run(HEMLO " -cf a.tar " + std::string(c.option) + " dl");
        EXPECT_EQ(r.status, 0) << r.err;
        // Field 6 of the peer's verbose line is the name. Printing only that field drops the "->
        // target" part of links.
        auto l = run("tar -tvf a.tar | awk '{print substr($1,1,1), $6}'");
        EXPECT_EQ(sorted_lines(l.out), c.want);
    }
}

// d/e/up points back to d, an ancestor of itself, so following it would never end. It is stored as
// a directory without contents, the rest of the tree is kept, and the status is 1.
TEST_F(HemloCreate, FollowedLinkLoopIsReportedAndNotEntered)
{
    ASSERT_EQ(run("mkdir -p d/e && echo x > d/e/f && ln -s .. d/e/up").status, 0);
    auto r = run(HEMLO " -cLf a.tar d");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("d/e/up: Symbolic link loop; not descending"), std::string::npos) << r.err;
    EXPECT_EQ(sorted_lines(run(HEMLO " -tf a.tar").out), "d/\nd/e/\nd/e/f\nd/e/up/\n");
}

TEST_F(HemloCreate, NewerThresholdsPickChangedFiles)
{
    // The dates are set after the files exist, because creating a file updates its directory.
    // new/b and new are one second past 12:00, so the first row takes them and the second, at
    // 12:00:02, takes nothing and still succeeds with an empty archive.
    ASSERT_EQ(run("mkdir -p new old && echo 1 > new/a && echo 2 > new/b && echo 3 > old/c && "
                  "touch -d '2004-02-01 00:00' new/a old/c old && "
                  "touch -d '2004-03-01 12:00:01' new/b new && touch -d '2004-01-01' ref")
                  .status, 0);
    struct { std::string options; std::string want; } cases[] = {
        {"--newer-mtime '2004-03-01 12:00'", "new/\nnew/b\n"},
        {"--newer-mtime '2004-03-01 12:00:02'", ""},
        {"--newer-mtime-than ref", "new/\nnew/a\nnew/b\nold/\nold/c\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        auto r = run(HEMLO " -cf a.tar " + c.options + " new old");
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sorted_lines(run(HEMLO " -tf a.tar").out), c.want);
    }
    // A relative date: only what was touched now, below an old directory
    // that is skipped with everything in it.
    ASSERT_EQ(run("touch new/a new").status, 0);
    auto r = run(HEMLO " -cf a.tar --newer-mtime '1 day ago' new old");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sorted_lines(run(HEMLO " -tf a.tar").out), "new/\nnew/a\n");
}

TEST_F(HemloCreate, VerboseTotalsAndBlocking)
{
    write_file("f", "abc");
    auto r = run(HEMLO " -cvf a.tar --totals -b 1 f");
    EXPECT_EQ(r.status, 0);
    // 2048 bytes are one 512-byte header, one 512-byte block holding the three bytes of data, and
    // the two zero blocks that end a tar archive. With -b 1 no further padding follows.
    EXPECT_EQ(r.err, "a f\nTotal bytes written: 2048\n");
    struct stat st;
    ASSERT_EQ(stat(path("a.tar").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 2048);
    // Written to standard output with default blocking, the same small archive is padded to one
    // full record of 20 blocks, 20 * 512 = 10240 bytes.
    r = run(HEMLO " -cf - f | wc -c");
    EXPECT_EQ(r.out.find("10240"), 0u) << r.out;
}

// The output file is created inside the directory being walked, so the walk meets it. It is left
// out with an error, and the other members are kept.
TEST_F(HemloCreate, ArchiveIsNotAddedToItself)
{
    write_file("d/f", "x");
    auto r = run(HEMLO " -cf d/a.tar d");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("d/a.tar: Can't add archive to itself"), std::string::npos) << r.err;
    EXPECT_EQ(sorted_lines(run(HEMLO " -tf d/a.tar").out), "d/\nd/f\n");
}

TEST_F(HemloCreate, UnreadableFilesWarnAndKeepTheArchiveValid)
{
    if (!clitest::have_program("setpriv") || !clitest::have_program("tar")) GTEST_SKIP();
    // The commands below run as another user, who needs to pass through the test directory itself,
    // hence the mode 755 on "." and d.
    ASSERT_EQ(run("mkdir -p d/locked && echo ok > d/a && echo no > d/secret && echo z > d/locked/z && "
                  "chmod 000 d/secret d/locked && chmod 755 . d").status, 0);
    // Mode bits don't stop root, so hemlo runs under an unprivileged id. The archive goes through
    // a redirection opened by the calling shell, so that id needs no right to create files here.
    auto r = run("setpriv --reuid=65534 --regid=65534 --clear-groups " HEMLO " -cf - d > a.tar");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("d/secret: could not open file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Couldn't visit directory"), std::string::npos) << r.err;
    auto peer = run("tar -tf a.tar");
    EXPECT_EQ(peer.status, 0) << peer.err;
    // The locked directory still gets its own entry, since only its contents are unreadable;
    // d/secret leaves no entry at all.
    EXPECT_EQ(sorted_lines(peer.out), "d/\nd/a\nd/locked/\n");
}

// Kernel attribute files claim a page but hold a line: the member is
// padded, and that is reported.
TEST_F(HemloCreate, FileShorterThanItsSizeIsReported)
{
    const std::string source = "/sys/kernel/mm/transparent_hugepage/enabled";
    struct stat st;
    if (stat(source.c_str(), &st) != 0 || st.st_size == 0) GTEST_SKIP() << "no short attribute file";
    auto r = run(HEMLO " -cf a.tar -C /sys/kernel/mm transparent_hugepage/enabled");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("shrank"), std::string::npos) << r.err;
    // The peer finds the end of the archive only if the member fills the size its header promised;
    // otherwise it would look for the next header at the wrong place.
    EXPECT_EQ(run("tar -tf a.tar").status, 0);
}

TEST_F(HemloCreate, ErrorRows)
{
    write_file("f", "x");
    ASSERT_EQ(run(HEMLO " -cf t.tar f").status, 0);
    ASSERT_EQ(run("gzip -c t.tar > t.tgz && printf 'not an archive at all\\n' > junk").status, 0);
    // Append and update differ on a missing file: -r would create it, while -u needs an archive to
    // compare with and fails. The new.tar row shows that an unsuitable format is refused even when
    // there is no archive yet.
    struct { std::string args; std::string message; } cases[] = {
        {"-cf a.tar", "no files or directories specified"},
        {"-rf - f", "Cannot append to stdout."},
        {"-rf /dev/null f", "Cannot append to /dev/null: not a regular file."},
        {"-rf . f", "Cannot append to .: not a regular file."},
        {"-r --format cpio -f t.tar f", "Format cpio is incompatible with the archive t.tar."},
        {"-r --format cpio -f new.tar f", "Format cpio is incompatible with the archive new.tar."},
        {"-rf t.tgz f", "Cannot append to compressed archive."},
        {"-rf junk f", "Cannot append to junk: "},
        {"-uf missing.tar f", "Cannot open missing.tar"},
        {"-r --use-compress-program gzip -f t.tar f", "--use-compress-program"},
        {"-u --use-compress-program gzip -f t.tar f", "--use-compress-program"},
        {"-cf a.tar --format nosuch f", "Can't use format nosuch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // The two existing files are compared before and after each row: a refused append must not
        // have written a byte to them.
        const std::string before = read_file("t.tar") + read_file("junk");
        auto r = run(HEMLO " " + c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(read_file("t.tar") + read_file("junk"), before);
    }
}

// The faulty -C comes after f has been added. The error gives status 1, but the archive must still
// be finished so that it lists f.
TEST_F(HemloCreate, MissingDirectoryAfterDashCStillClosesTheArchive)
{
    write_file("f", "x");
    auto r = run(HEMLO " -cf a.tar f -C");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Missing argument for -C"), std::string::npos);
    EXPECT_EQ(run(HEMLO " -tf a.tar").out, "f\n");
}

// A reader stops at the zero blocks that end an archive, so the peer sees two and three only if
// each append starts over the old end marker and not after it. The listing is unsorted to check
// the order too.
TEST_F(HemloCreate, AppendedMembersAreReadByPeer)
{
    if (!clitest::have_program("tar")) GTEST_SKIP() << "peer tar not installed";
    write_file("one", "1");
    write_file("two", "22");
    write_file("three", "333");
    ASSERT_EQ(run(HEMLO " -cf a.tar one").status, 0);
    ASSERT_EQ(run(HEMLO " -rf a.tar two && " HEMLO " -rf a.tar three").status, 0);
    EXPECT_EQ(run("tar -tf a.tar").out, "one\ntwo\nthree\n");
    EXPECT_EQ(run("tar -xOf a.tar three").out, "333");

    // A missing file becomes a new archive.
    ASSERT_EQ(run(HEMLO " -rf new.tar one").status, 0);
    EXPECT_EQ(run("tar -tf new.tar").out, "one\n");
    // pax is in the family of a ustar archive.
    ASSERT_EQ(run(HEMLO " -cf u.tar --format ustar one && " HEMLO " -r --format pax -f u.tar two").status, 0);
    EXPECT_EQ(run("tar -tf u.tar").out, "one\ntwo\n");
}

TEST_F(HemloCreate, AppendingToGnuArchiveContinuesInUstar)
{
    if (!clitest::have_program("tar")) GTEST_SKIP() << "peer tar not installed";
    write_file("old", "o");
    write_file("new", "n");
    ASSERT_EQ(run("tar --format=gnu -cf g.tar old").status, 0);
    ASSERT_EQ(run(HEMLO " -rf g.tar new").status, 0);
    EXPECT_EQ(run("tar -tf g.tar").out, "old\nnew\n");
    const std::string bytes = read_file("g.tar");
    ASSERT_GE(bytes.size(), 1024u);
    EXPECT_EQ(bytes.substr(257, 8), std::string("ustar  \0", 8));   // GNU's own
    // The second header starts at 1024: 512 bytes for the first header and one 512-byte block for
    // the single byte of "old".
    EXPECT_EQ(bytes.substr(1024, 3), "new");
    // The literal is split because "\0" directly followed by "00" would be read as the one octal
    // escape \000. The length 8 is passed since the text contains a NUL.
    EXPECT_EQ(bytes.substr(1024 + 257, 8), std::string("ustar\0" "00", 8));
}

TEST_F(HemloCreate, AppendRefusesToOverwriteADamagedArchive)
{
    if (!clitest::have_program("tar")) GTEST_SKIP() << "peer tar not installed";
    write_file("a", "a");
    write_file("b", "b");
    write_file("c", "c");
    ASSERT_EQ(run("tar --format=ustar -cf t.tar a b c").status, 0);
    // Break the checksum of the second member's header.
    ASSERT_EQ(run("printf 'X' | dd of=t.tar bs=1 seek=$((1024+148)) conv=notrunc 2>/dev/null").status, 0);
    const std::string before = read_file("t.tar");
    auto r = run(HEMLO " -rf t.tar a");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Cannot append to t.tar"), std::string::npos) << r.err;
    EXPECT_EQ(read_file("t.tar"), before);
    // An empty file is a new archive.
    write_file("empty.tar", "");
    EXPECT_EQ(run(HEMLO " -rf empty.tar a").status, 0);
    EXPECT_EQ(run("tar -tf empty.tar").out, "a\n");
}

TEST_F(HemloCreate, UpdateAppendsOnlyChangedFiles)
{
    if (!clitest::have_program("tar")) GTEST_SKIP() << "peer tar not installed";
    // Files are dated before their directories, and everything gets the same old date, so whatever
    // the test changes later is clearly newer.
    ASSERT_EQ(run("mkdir -p d/s && echo 1 > d/x && echo 2 > d/s/y && echo 3 > abs && "
                  "touch -d '2004-01-01' d/x d/s/y abs d/s d").status, 0);
    ASSERT_EQ(run(HEMLO " -cf a.tar d " + path("abs")).status, 0);
    const auto size0 = read_file("a.tar").size();

    // Nothing changed: nothing appended, also for the absolute name.
    auto r = run(HEMLO " -uvf a.tar d " + path("abs"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file("a.tar").size(), size0);

    // A changed file inside an unchanged directory.
    ASSERT_EQ(run("echo 22 > d/s/y && touch -d '2004-01-01' d/s").status, 0);
    r = run(HEMLO " -uvf a.tar d " + path("abs"));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("a d/s/y\n"), 0u) << r.err;
    EXPECT_EQ(r.err.find("a d/x"), std::string::npos);
    EXPECT_EQ(r.err.find("a d/s\n"), std::string::npos);
    auto names = run("tar -tf a.tar").out;
    // An update doesn't replace the old copy: d/s/y appears twice, and the later one, read below
    // as the second occurrence, holds the new content.
    EXPECT_EQ(names, "d/\nd/x\nd/s/\nd/s/y\n" + path("abs").substr(1) + "\nd/s/y\n");
    EXPECT_EQ(run("tar -xOf a.tar --occurrence=2 d/s/y").out, "22\n");

    // Times compare at the precision the archive kept: whole seconds here,
    // so a fraction more is not newer, and a second more is.
    ASSERT_EQ(run("touch -d '2004-01-01 00:00:00.5' d/x").status, 0);
    // a.tar holds d/x with the time 00:00:00, so 00:00:00.5 counts as equal. After the next touch
    // to 00:00:01 it is appended.
    r = run(HEMLO " -uvf a.tar d/x");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(run("touch -d '2004-01-01 00:00:01' d/x").status, 0);
    r = run(HEMLO " -uvf a.tar d/x");
    EXPECT_EQ(r.err, "a d/x\n");
    // An archive that keeps nanoseconds: one nanosecond newer is newer.
    ASSERT_EQ(run("touch -d '2004-01-01 00:00:00.5' d/x && " HEMLO " -cf p.tar --format pax d/x").status, 0);
    r = run(HEMLO " -uvf p.tar d/x");
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(run("touch -d '2004-01-01 00:00:00.500000001' d/x").status, 0);
    r = run(HEMLO " -uvf p.tar d/x");
    EXPECT_EQ(r.err, "a d/x\n");
}

TEST_F(HemloCreate, ArchiveOperandsCopyEveryEntry)
{
    if (!clitest::have_program("tar") || !clitest::have_program("cpio")) GTEST_SKIP();
    ASSERT_EQ(run("mkdir -p in/d && echo a > in/d/a && ln -s a in/d/l && ln in/d/a in/d/h && "
                  "touch -d '2004-01-01' in/d/a in/d && "
                  "(cd in && tar --format=gnu -cf ../g.tar d && find d | cpio -o -H newc --quiet > ../c.cpio)")
                  .status, 0);
    write_file("extra", "e");
    auto r = run(HEMLO " -cf out.tar @g.tar extra @c.cpio");
    ASSERT_EQ(r.status, 0) << r.err;
    auto peer_in = run("tar -tvf g.tar").out;
    auto peer_out = run("tar -tvf out.tar").out;
    // This guards the substr below: the output must hold the members of g.tar and more.
    ASSERT_GT(peer_out.size(), peer_in.size());
    // The first part of the verbose listing must match g.tar's exactly, so modes, owners, sizes,
    // times and link targets survive the copy, not just the names.
    EXPECT_EQ(peer_out.substr(0, peer_in.size()), peer_in);
    // Members must appear in operand order. The sed command adds the slash that cpio doesn't print
    // after the directory d, to match the tar listing.
    EXPECT_EQ(run("tar -tf out.tar").out, run("tar -tf g.tar; echo extra; cpio -it --quiet < c.cpio | sed s,^d\\$,d/,").out);

    ASSERT_EQ(run("mkdir x && tar -xf g.tar -C x && mkdir y && " HEMLO " -cf g2.tar @g.tar && tar -xf g2.tar -C y")
                  .status, 0);
    EXPECT_EQ(manifest(path("y/d")), manifest(path("x/d")));
    // cpio keeps the data with the last name: it must reach the tar archive.
    ASSERT_EQ(run("mkdir z && " HEMLO " -cf c.tar @c.cpio && tar -xf c.tar -C z").status, 0);
    // The two names are joined before the search, so the check doesn't depend on which of them
    // held the data; it fails if neither does.
    EXPECT_NE((read_file("z/d/a") + read_file("z/d/h")).find("a\n"), std::string::npos);

    // From standard input, and a missing archive goes on to the next operand.
    r = run(HEMLO " -cf s.tar @nosuch.tar @- < g.tar");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(run("tar -tf s.tar").out, run("tar -tf g.tar").out);
}

TEST_F(HemloCreate, CompressionOptionsWriteWhatPeersDecode)
{
    // The 300000 random bytes hardly compress, so the filters have to pass a large amount of data
    // through, and the cmp below compares it byte by byte.
    ASSERT_EQ(run("mkdir -p d && echo x > d/f && head -c 300000 /dev/urandom > d/big").status, 0);
    struct { const char* option; const char* test; const char* decode; } cases[] = {
        {"-z", "gzip -t", "gzip -dc"},
        {"-j", "bzip2 -t", "bzip2 -dc"},
        {"-y", "bzip2 -t", "bzip2 -dc"},
        {"-J", "xz -t", "xz -dc"},
        {"--lzma", "xz --format=lzma -t", "xz --format=lzma -dc"},
        {"-Z", "true", "compress -d -c"},
        {"-z --options gzip:compression-level=1", "gzip -t", "gzip -dc"},
        {"--use-compress-program gzip", "gzip -t", "gzip -dc"},
        {"--use-compress-program 'zstd -q -3'", "zstd -q -t", "zstd -q -dc"},
        {"--use-compress-program 'bzip2 -9'", "bzip2 -t", "bzip2 -dc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        // The first word of the decode command is the program to look for: "gzip -dc" gives
        // "gzip". A row whose tool isn't installed is skipped without failing the test.
        const std::string tool = std::string(c.decode).substr(0, std::string(c.decode).find(' '));
        if (!clitest::have_program(tool)) continue;
        auto r = run(HEMLO " -cf a.out " + std::string(c.option) + " d");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(run(std::string(c.test) + " < a.out").status, 0);
        auto l = run(std::string(c.decode) + " < a.out | tar -tf -");
        EXPECT_EQ(l.status, 0) << l.err;
        EXPECT_EQ(sorted_lines(l.out), "d/\nd/big\nd/f\n");
        auto data = run(std::string(c.decode) + " < a.out | tar -xOf - d/big | cmp - d/big");
        EXPECT_EQ(data.status, 0) << data.out << data.err;
        // hemlo reads its own output back in the rows without zstd; a zstd row is checked by the
        // peer programs alone.
        if (std::string(c.option).find("zstd") == std::string::npos) {
            EXPECT_EQ(sorted_lines(run(HEMLO " -tf a.out").out), "d/\nd/big\nd/f\n");
        }
    }
}

TEST_F(HemloCreate, FailingCompressionProgramFails)
{
    write_file("f", "x");
    // The first program can't be started at all, and the message quotes the whole command with its
    // argument. The second starts but exits with a failure without reading its input, so only
    // hemlo's prefix is expected.
    struct { const char* program; const char* message; } cases[] = {
        {"no-such-compressor-here -9", "Cannot start compression program 'no-such-compressor-here -9'"},
        {"false", "hemlo: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        auto r = run(HEMLO " -cf a.out --use-compress-program '" + std::string(c.program) + "' f");
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Reading the archive being appended to would copy its own new members
// again and again, without end.
TEST_F(HemloCreate, ArchiveOperandNamingTheOutputIsRefused)
{
    write_file("x", std::string(100000, 'x'));
    ASSERT_EQ(run(HEMLO " -cf a.tar x").status, 0);
    // The file size limit and the timeout stop the run if the archive does begin to feed on
    // itself, so a failure here can't fill the disk or hang the tests.
    auto r = run("ulimit -f 20000; timeout 20 " HEMLO " -rf a.tar @a.tar");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("a.tar: Can't add archive to itself"), std::string::npos) << r.err;
    EXPECT_EQ(run(HEMLO " -tf a.tar").out, "x\n");
    // Through standard input there is no file name to compare, yet the same file must still be
    // refused and left unchanged.
    r = run("timeout 20 " HEMLO " -rf a.tar @- < a.tar");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(run(HEMLO " -tf a.tar").out, "x\n");
}

// A working directory that may be searched but not listed still lets the
// walk come back to it.
TEST_F(HemloCreate, UnlistableWorkingDirectoryIsNoObstacle)
{
    if (!clitest::have_program("setpriv")) GTEST_SKIP();
    // Mode 711 lets the other user enter w and open names in it, but not read the directory. out
    // is writable for all because hemlo creates the archive under that user's id.
    ASSERT_EQ(run("mkdir -p w/sub out && echo f > w/f && echo s > w/sub/s && "
                  "chmod 755 . w/sub && chmod 711 w && chmod 777 out").status, 0);
    auto r = run("cd w && setpriv --reuid=65534 --regid=65534 --clear-groups " HEMLO " -cf ../out/a.tar f sub");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sorted_lines(run(HEMLO " -tf out/a.tar").out), "f\nsub/\nsub/s\n");
}
