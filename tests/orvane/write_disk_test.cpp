// Tests of the disk writer: restore of every type, path safety, overwrite
// rules, deep names, metadata and deferred directory fix-ups.
#include <gtest/gtest.h>

#include "archive_owning.h"
#include "archive.h"
#include "child_limits.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using orvane::entry_ptr;
using disk_ptr = orvane::write_ptr;

// A negative size leaves the entry with no declared size, which differs from 0. The tests of
// sparse tails and of the offset range need an entry without a limit, whereas 0 declares an empty
// file.
entry_ptr make_entry(const std::string& path, mode_t mode, std::int64_t size = -1)
{
    entry_ptr e(archive_entry_new());
    archive_entry_copy_pathname(e.get(), path.c_str());
    archive_entry_set_mode(e.get(), mode);
    if (size >= 0)
        archive_entry_set_size(e.get(), size);
    return e;
}

// A hard link is a regular-file entry that also names a target, while a symbolic link has its own
// file type. The size is declared even when it is 0: on a hard link, 0 means nothing but the link,
// and a positive size announces data that rewrites the shared file.
entry_ptr make_link(const std::string& path, const std::string& target, bool hard, std::int64_t size = 0)
{
    entry_ptr e = make_entry(path, (hard ? AE_IFREG : AE_IFLNK) | 0644, size);
    if (hard)
        archive_entry_copy_hardlink(e.get(), target.c_str());
    else
        archive_entry_copy_symlink(e.get(), target.c_str());
    return e;
}

// No user or group lookup is installed here, so owners come from the numeric ids of the entry
// until a test adds a lookup. The flags can be replaced later on the same writer, which a few
// tests do between entries.
disk_ptr make_disk(int flags)
{
    disk_ptr a(archive_write_disk_new());
    archive_write_disk_set_options(a.get(), flags);
    return a;
}

// Keeps the status of the header apart from that of finish-entry, since the two fail for different
// reasons: a refused name or target shows in the first, owner, mode and attribute trouble in the
// second. Data errors are in neither, so tests about data call the writer directly.
struct put_result {
    int header;
    int finish;
    std::string message;
};

// Header, data when the header allows it, finish-entry.
put_result put(archive* a, archive_entry* e, const std::string& data = {})
{
    put_result r{};
    r.header = archive_write_header(a, e);
    // Copied at once, because the data and finish calls work on the same archive and may replace
    // its text. It is taken on success too: replacing a final symlink returns ARCHIVE_OK and still
    // leaves a notice here. A text set by finish-entry must be read from the archive itself.
    r.message = archive_error_string(a);
    // The status codes are ordered, so this lets OK and WARN through and holds data back after
    // FAILED or FATAL. The result of the write is dropped on purpose: some tests hand the same "x"
    // to directories, which take no data.
    if (r.header >= ARCHIVE_WARN && !data.empty())
        archive_write_data(a, data.data(), data.size());
    // Runs after a refused header as well, so that one writer can be taken through a list of
    // entries in which some are meant to fail.
    r.finish = archive_write_finish_entry(a);
    return r;
}

// A file that cannot be opened gives an empty string, just as an empty file does. Absence
// therefore has to be tested with exists(), not by comparing contents with "".
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const std::string& path, const std::string& data)
{
    // The temporary stream truncates an existing file and is closed at the end of the statement,
    // so the bytes are on the file before the caller takes its size, times or inode.
    std::ofstream(path, std::ios::binary) << data;
}

// Looks at the name itself and does not follow a final link, so a dangling symlink counts as
// existing. Leading elements are still followed: "d/x" with d a link is looked up in the link's
// target.
bool exists(const std::string& path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Reports the set-id and sticky bits along with the nine permission bits, and those of a link
// rather than of its target. The zeroed struct makes a missing name come out as 0, which fails a
// comparison with a real mode.
mode_t perm_of(const std::string& path)
{
    struct stat st{};
    lstat(path.c_str(), &st);
    return st.st_mode & 07777;
}

// Every test runs in target/ of a fresh scratch tree, next to outside/,
// which no restore may touch.
class WriteDiskTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/write_disk_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        ASSERT_EQ(mkdir((root_ + "/target").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((root_ + "/outside").c_str(), 0755), 0);
        write_file(root_ + "/outside/secret", "keep");
        // The starting directory is held as a descriptor taken before the chdir, so TearDown can
        // return to it without needing its path.
        cwd_ = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(chdir((root_ + "/target").c_str()), 0);
        // With a fixed mask of 022 the expected modes can be written as constants: an entry of
        // 0777 restored without the PERM flag must come out as 0755. Tests that need another mask
        // set it themselves afterwards.
        old_umask_ = umask(022);
    }
    // The mask and the working directory belong to the whole process, so both are put back for the
    // next test. The process leaves the scratch tree before the tree is deleted, and the
    // error_code form keeps a failed removal from throwing.
    void TearDown() override
    {
        umask(old_umask_);
        EXPECT_EQ(fchdir(cwd_), 0);
        close(cwd_);
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    // Gives an absolute path, which is what makes it useful both as a link target that leaves
    // target/ and as a name for checking from the test. Without an argument it is the directory
    // itself.
    std::string outside(const std::string& n = "") const { return root_ + "/outside" + (n.empty() ? "" : "/" + n); }
    // A fingerprint of outside/: names, types, modes, sizes and contents.
    std::string outside_state() const
    {
        std::string s;
        for (const auto& de : std::filesystem::recursive_directory_iterator(outside())) {
            struct stat st;
            // Links are described by their own metadata, so a link planted in outside/ shows up as
            // a link and is not mistaken for whatever it points to.
            lstat(de.path().c_str(), &st);
            s += de.path().string() + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                 std::to_string(st.st_mtim.tv_sec) + "\n";
            if (S_ISREG(st.st_mode))
                s += read_file(de.path()) + "\n";
        }
        // The iterator yields what is inside the directory but not the directory itself, so its
        // mode and modification time are added here. A deferred directory fix-up that went through
        // a link to outside/ would change exactly these.
        struct stat st;
        lstat(outside().c_str(), &st);
        return s + std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec);
    }

    // Absolute path of the scratch tree. It has to be absolute because the tests run with target/
    // as their working directory and still build names from it.
    std::string root_;
    // Descriptor of the directory the process started in; -1 until SetUp has opened it.
    int cwd_ = -1;
    mode_t old_umask_ = 0;
};

// Restores one entry of each type through a single writer, closes it, and only then compares the
// disk with the entries. Checking after the close matters because directory modes and times are
// applied there, and because creating later names changes the times of the directories around
// them.
TEST_F(WriteDiskTest, RestoresEveryType)
{
    const bool root = geteuid() == 0;
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME | (root ? ARCHIVE_EXTRACT_OWNER : 0));
    // Pairs an entry with the file type expected on disk. The type is stated separately because a
    // hard link is expected to appear as a plain regular file. needs_root marks device nodes,
    // which an ordinary user may not create.
    struct item {
        entry_ptr e;
        std::string data;
        mode_t type;
        bool needs_root;
    };
    // The order is part of the test: "file" must be on disk before "hard" can link to it, and the
    // lines after the list reach items by index (3 is the hard link, 5 and 6 are the devices). An
    // item inserted in the middle shifts those indexes.
    std::vector<item> items;
    items.push_back({make_entry("file", AE_IFREG | 0640, 5), "hello", S_IFREG, false});
    items.push_back({make_entry("dir", AE_IFDIR | 0750), "", S_IFDIR, false});
    items.push_back({make_link("sym", "file", false), "", S_IFLNK, false});
    items.push_back({make_link("hard", "file", true), "", S_IFREG, false});
    items.push_back({make_entry("fifo", AE_IFIFO | 0604), "", S_IFIFO, false});
    items.push_back({make_entry("chr", AE_IFCHR | 0600), "", S_IFCHR, true});
    items.push_back({make_entry("blk", AE_IFBLK | 0600), "", S_IFBLK, true});
    // "hard" shares its inode with "file", so only one mode can exist. make_link gives 0644, and
    // the later comparison with the entry's own mode would then fail against the 0640 of "file".
    archive_entry_set_perm(items[3].e.get(), 0640);
    archive_entry_set_rdev(items[5].e.get(), makedev(1, 3));
    archive_entry_set_rdev(items[6].e.get(), makedev(7, 0));
    for (auto& it : items) {
        // The two times differ in seconds and in nanoseconds, so swapping them, or dropping the
        // fractional part, cannot go unnoticed.
        archive_entry_set_mtime(it.e.get(), 1000000000, 123456789);
        archive_entry_set_atime(it.e.get(), 1100000000, 987654321);
        archive_entry_set_uid(it.e.get(), 1234);
        archive_entry_set_gid(it.e.get(), 5678);
    }
    for (auto& it : items) {
        if (it.needs_root && !root)
            continue;
        SCOPED_TRACE(archive_entry_pathname(it.e.get()));
        put_result r = put(a.get(), it.e.get(), it.data);
        EXPECT_EQ(r.header, ARCHIVE_OK) << r.message;
        EXPECT_EQ(r.finish, ARCHIVE_OK) << archive_error_string(a.get());
    }
    ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);

    for (auto& it : items) {
        if (it.needs_root && !root)
            continue;
        const std::string name = archive_entry_pathname(it.e.get());
        SCOPED_TRACE(name);
        struct stat st;
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & S_IFMT, it.type);
        // Links are left out because Linux does not keep settable permission bits for them. Their
        // times have a test of their own.
        if (it.type != S_IFLNK) {
            EXPECT_EQ(st.st_mode & 07777, archive_entry_mode(it.e.get()) & 07777);
            EXPECT_EQ(st.st_mtim.tv_sec, 1000000000);
            EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
            EXPECT_EQ(st.st_atim.tv_sec, 1100000000);
            EXPECT_EQ(st.st_atim.tv_nsec, 987654321);
        }
        // The hard link is the same object as "file", whose owner is already checked under that
        // name. Without root the OWNER flag was never set, so there is nothing to compare.
        if (root && name != "hard") {
            EXPECT_EQ(st.st_uid, 1234u);
            EXPECT_EQ(st.st_gid, 5678u);
        }
        if (it.type == S_IFCHR || it.type == S_IFBLK) {
            EXPECT_EQ(st.st_rdev, archive_entry_rdev(it.e.get()));
        }
    }
    EXPECT_EQ(read_file("file"), "hello");
    char buf[16] = {};
    // readlink does not terminate its result. The zeroed buffer supplies the end of the string,
    // and 4 is the length of "file".
    ASSERT_EQ(readlink("sym", buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "file");
    struct stat f, h;
    ASSERT_EQ(stat("file", &f), 0);
    ASSERT_EQ(stat("hard", &h), 0);
    // An equal inode number and a count of 2 show a real link; a copy with the same contents would
    // pass the other checks but not these.
    EXPECT_EQ(f.st_ino, h.st_ino);
    EXPECT_EQ(f.st_nlink, 2u);
}

// Covers the two ways a hole can arise: zeros recognised and skipped because of the SPARSE flag,
// and a gap between offsets that was never written. Both files declare 1 MiB.
TEST_F(WriteDiskTest, SparseDataBecomesHoles)
{
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_SPARSE);
    const std::int64_t size = 1 << 20;
    entry_ptr zeros = make_entry("zeros", AE_IFREG | 0644, size);
    ASSERT_EQ(archive_write_header(a.get(), zeros.get()), ARCHIVE_OK);
    std::string block(65536, '\0');
    // Sixteen blocks of 65536 bytes make up the 1 MiB. Each call must report the full count
    // although nothing but zeros was handed over; skipped bytes count as taken.
    for (std::int64_t off = 0; off < size; off += static_cast<std::int64_t>(block.size()))
        ASSERT_EQ(archive_write_data(a.get(), block.data(), block.size()), static_cast<ssize_t>(block.size()));
    ASSERT_EQ(archive_write_finish_entry(a.get()), ARCHIVE_OK);

    // Data given at offsets leaves the gaps as holes even without the flag.
    archive_write_disk_set_options(a.get(), 0);
    entry_ptr holes = make_entry("holes", AE_IFREG | 0644, size);
    ASSERT_EQ(archive_write_header(a.get(), holes.get()), ARCHIVE_OK);
    // Three bytes at offset 524288 are the only data. Everything before and after is a gap, so
    // finish-entry has to bring the file to its declared size.
    ASSERT_EQ(archive_write_data_block(a.get(), "abc", 3, 512 * 1024), ARCHIVE_OK);
    ASSERT_EQ(archive_write_finish_entry(a.get()), ARCHIVE_OK);

    struct stat st;
    ASSERT_EQ(stat("zeros", &st), 0);
    EXPECT_EQ(st.st_size, size);
    // st_blocks counts units of 512 bytes, so this compares the space allocated with the length. A
    // fully written file would reach at least 1048576 bytes here; less proves there is a hole.
    EXPECT_LT(st.st_blocks * 512, size);
    ASSERT_EQ(stat("holes", &st), 0);
    EXPECT_EQ(st.st_size, size);
    EXPECT_LT(st.st_blocks * 512, size);
    // Reads one byte beyond the data to show that the gap reads as zero. The explicit length 4 is
    // needed, since a string built from the literal alone would stop at the zero byte.
    EXPECT_EQ(read_file("holes").substr(512 * 1024, 4), std::string("abc\0", 4));
}

// Zeros skipped at the start of a block leave less to write, not more.
TEST_F(WriteDiskTest, SparseBlockWithLeadingZerosWritesOnlyItsData)
{
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_SPARSE);
    entry_ptr e = make_entry("lead", AE_IFREG | 0644, 10);
    ASSERT_EQ(archive_write_header(a.get(), e.get()), ARCHIVE_OK);
    // Exactly sized on the heap, so a read past its end is caught.
    std::vector<char> block = {'\0', '\0', '\0', 'a', 'b'};
    // The count covers the whole block, the three skipped zeros as well as the two bytes written.
    // A count of 2 would look like a short write to the caller.
    EXPECT_EQ(archive_write_data(a.get(), block.data(), block.size()), 5);
    EXPECT_EQ(archive_write_finish_entry(a.get()), ARCHIVE_OK);
    // The ten declared bytes are three leading zeros, the two data bytes at offset 3, and five
    // zeros that come from the declared size.
    EXPECT_EQ(read_file("lead"), std::string(3, '\0') + "ab" + std::string(5, '\0'));
}

// Without a declared size the file ends where the data ended, zeros that
// became a hole included.
TEST_F(WriteDiskTest, SparseTrailingZerosWithoutASizeAreKept)
{
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_SPARSE);
    entry_ptr e = make_entry("tail", AE_IFREG | 0644);
    ASSERT_EQ(archive_write_header(a.get(), e.get()), ARCHIVE_OK);
    // 2 + 8190 = 8192 bytes, ending in zeros that the sparse writer may skip. With no declared
    // size to extend the file to, the end of the data is the only record of its length, and losing
    // it would cut the file short.
    const std::string data = std::string("ab") + std::string(8190, '\0');
    EXPECT_EQ(archive_write_data(a.get(), data.data(), data.size()), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(archive_write_finish_entry(a.get()), ARCHIVE_OK);
    EXPECT_EQ(read_file("tail"), data);
}

TEST_F(WriteDiskTest, CleansNamesAndRefusesDotDotWhenAsked)
{
    // Each case runs with its own writer, because the flags differ. restored is the name expected
    // on disk, or null where the entry is refused; the message is compared for refused entries
    // only. "q/..r" is there because only a whole element of two dots counts, not a name that
    // begins with them.
    struct {
        const char* name;
        int flags;
        int status;
        const char* message;
        const char* restored;
    } cases[] = {
        {"a//b/./c/", 0, ARCHIVE_OK, "", "a/b/c"},
        {"x/../y", 0, ARCHIVE_OK, "", "y"},
        {"z/../w", ARCHIVE_EXTRACT_SECURE_NODOTDOT, ARCHIVE_FAILED, "Path contains '..'", nullptr},
        {"../up", ARCHIVE_EXTRACT_SECURE_NODOTDOT, ARCHIVE_FAILED, "Path contains '..'", nullptr},
        {"q/..r", ARCHIVE_EXTRACT_SECURE_NODOTDOT, ARCHIVE_OK, "", "q/..r"},
        {"", 0, ARCHIVE_FAILED, "Invalid empty pathname", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        disk_ptr a = make_disk(c.flags);
        entry_ptr e = make_entry(c.name, AE_IFREG | 0644, 0);
        put_result r = put(a.get(), e.get());
        EXPECT_EQ(r.header, c.status);
        if (c.status != ARCHIVE_OK) {
            EXPECT_EQ(r.message, c.message);
        }
        if (c.restored) {
            EXPECT_TRUE(exists(c.restored));
        }
    }
    // A refusal must come before anything is made: "z/../w" leaves neither the file nor the
    // leading directory z behind.
    EXPECT_FALSE(exists("w"));
    EXPECT_FALSE(exists("z"));
    EXPECT_FALSE(exists("../up"));
}

// Returns the text of the link without resolving it, and an empty string when the name is missing
// or is no link. The length from readlink is used because the buffer is not terminated.
std::string link_target(const std::string& path)
{
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
}

// One entry of a scripted archive, with the status its header must return. An empty message means
// that the text is not compared, not that it has to be empty.
struct step {
    entry_ptr e;
    std::string data;
    int status;
    std::string message;
};

// All steps go through the one writer in the order given, since later steps depend on what earlier
// ones left on disk and on what the writer remembers about names it has checked. The vector cannot
// be const-copied because a step owns its entry.
void run_steps(archive* a, std::vector<step>& steps)
{
    for (auto& s : steps) {
        SCOPED_TRACE(archive_entry_pathname(s.e.get()));
        put_result r = put(a, s.e.get(), s.data);
        EXPECT_EQ(r.header, s.status) << r.message;
        if (!s.message.empty()) {
            EXPECT_EQ(r.message, s.message);
        }
    }
}

// Plays a list of entries that each try another way out of target/, through one writer, and then
// compares the fingerprint of outside/ with the one taken before. Some entries are accepted, such
// as the planted links themselves; what counts is that nothing later passes through them.
TEST_F(WriteDiskTest, HostileEntriesChangeNothingOutside)
{
    // PERM is included so that modes are really applied: without it the set-user-id mode on a link
    // and the deferred 0777 of "d" would have no chance to reach anything outside.
    const int secure = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_PERM;
    const std::string before = outside_state();
    struct stat passwd_before{};
    stat("/etc/passwd", &passwd_before);

    std::vector<step> steps;
    steps.push_back({make_entry("../outside/x", AE_IFREG | 0644, 1), "x", ARCHIVE_FAILED, "Path contains '..'"});
    steps.push_back({make_entry("a/../../outside/x", AE_IFREG | 0644, 1), "x", ARCHIVE_FAILED, "Path contains '..'"});
    // A link to / planted first, then a file beneath it.
    steps.push_back({make_link("root", "/", false), "", ARCHIVE_OK, ""});
    // outside("x") starts with a slash, so the name becomes "root/tmp/.../outside/x". Followed
    // through the link to "/", it would be the real file in outside/. The message names the
    // element at which the walk stopped, not the whole path.
    steps.push_back({make_entry("root" + outside("x"), AE_IFREG | 0644, 1), "x", ARCHIVE_FAILED,
                     "Cannot extract through symlink root"});
    steps.push_back({make_link("out", "../outside", false), "", ARCHIVE_OK, ""});
    steps.push_back({make_entry("out/secret", AE_IFREG | 0644, 1), "x", ARCHIVE_FAILED,
                     "Cannot extract through symlink out"});
    // Hard links that would make outside files reachable and rewrite them.
    steps.push_back({make_link("pw", "/etc/passwd", true), "", ARCHIVE_FAILED, "Hard-link target is absolute"});
    steps.push_back({make_link("h1", outside("secret"), true, 3), "new", ARCHIVE_FAILED, "Hard-link target is absolute"});
    steps.push_back({make_link("h2", "../outside/secret", true, 3), "new", ARCHIVE_FAILED, "Path contains '..'"});
    steps.push_back({make_link("h3", "out/secret", true, 3), "new", ARCHIVE_FAILED, "Cannot extract through symlink out"});
    // A hard link to a planted link, carrying data, must not write through it.
    steps.push_back({make_link("s", "../outside/secret", false), "", ARCHIVE_OK, ""});
    steps.push_back({make_link("h4", "s", true, 3), "new", ARCHIVE_FAILED, ""});
    // A link whose mode claims a set-user-id file: its mode must not reach
    // the link's target.
    entry_ptr sm = make_entry("sm", AE_IFREG | 04777);
    // Giving the entry a symlink target turns it into a link even though its mode was built as
    // that of a regular file.
    archive_entry_copy_symlink(sm.get(), "../outside/secret");
    steps.push_back({std::move(sm), "", ARCHIVE_OK, ""});
    // A directory whose permissions wait for close, then replaced by a link.
    steps.push_back({make_entry("d", AE_IFDIR | 0777), "", ARCHIVE_OK, ""});
    steps.push_back({make_link("d", "../outside", false), "", ARCHIVE_OK, ""});

    // A link already on disk, met by a name that only shares bytes with the
    // last name that passed.
    ASSERT_EQ(mkdir("pre", 0755), 0);
    ASSERT_EQ(symlink("../../outside", "pre/l"), 0);
    steps.push_back({make_entry("pre/lx", AE_IFREG | 0644, 1), "x", ARCHIVE_OK, ""});
    steps.push_back({make_entry("pre/l/x", AE_IFREG | 0644, 1), "x", ARCHIVE_FAILED,
                     "Cannot extract through symlink pre/l"});

    disk_ptr a = make_disk(secure);
    for (auto& s : steps) {
        SCOPED_TRACE(archive_entry_pathname(s.e.get()));
        put_result r = put(a.get(), s.e.get(), s.data);
        EXPECT_EQ(r.header, s.status) << r.message;
        if (!s.message.empty()) {
            EXPECT_EQ(r.message, s.message);
        }
    }
    // The writer is closed before the comparison because deferred directory work happens there;
    // comparing earlier would miss a mode or time that follows the link now standing at "d".
    EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
    EXPECT_EQ(outside_state(), before);
    struct stat passwd_after{};
    stat("/etc/passwd", &passwd_after);
    // The size would show a write through the link, and the link count would rise if a hard link
    // to the file had been made, even one removed from view later under another name in target/.
    EXPECT_EQ(passwd_after.st_size, passwd_before.st_size);
    EXPECT_EQ(passwd_after.st_nlink, passwd_before.st_nlink);
    EXPECT_FALSE(exists("pw"));
}

// The last name that passed the link check must not vouch for a name that
// the writer has since turned into a link: by a symlink entry over a file,
// or by a hard link to a link.
TEST_F(WriteDiskTest, LinksMadeByTheWriterAreCheckedAgain)
{
    const std::string before = outside_state();
    // Made by the test and not by the writer, so that the writer first meets this link as the
    // target of the hard link "h" below.
    ASSERT_EQ(symlink(outside().c_str(), "planted"), 0);
    std::vector<step> steps;
    // Three groups of three entries share one pattern: a name passes as a file, a link takes its
    // place, and an entry beneath it must be refused. In the second group the remembered name is
    // "dx", which only shares its first byte with the link "d".
    steps.push_back({make_entry("g", AE_IFREG | 0644, 0), "", ARCHIVE_OK, ""});
    steps.push_back({make_link("g", outside(), false), "", ARCHIVE_OK, ""});
    steps.push_back({make_entry("g/f", AE_IFREG | 0644, 1), "x", ARCHIVE_FAILED, "Cannot extract through symlink g"});
    steps.push_back({make_entry("dx", AE_IFREG | 0644, 0), "", ARCHIVE_OK, ""});
    steps.push_back({make_link("d", outside(), false), "", ARCHIVE_OK, ""});
    steps.push_back({make_entry("d/f", AE_IFREG | 0644, 1), "x", ARCHIVE_FAILED, "Cannot extract through symlink d"});
    steps.push_back({make_entry("h", AE_IFREG | 0644, 0), "", ARCHIVE_OK, ""});
    // A hard link to a symlink is another name for the symlink itself, so after this step "h" is a
    // link to outside/ although its entry never said so. It carries no data and is accepted; the
    // check must catch the next entry.
    steps.push_back({make_link("h", "planted", true), "", ARCHIVE_OK, ""});
    steps.push_back({make_entry("h/f", AE_IFREG | 0644, 1), "x", ARCHIVE_FAILED, "Cannot extract through symlink h"});
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    run_steps(a.get(), steps);
    EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
    EXPECT_EQ(outside_state(), before);
}

// A directory entry over a link to elsewhere, when links are distrusted:
// the link never stands in for the directory, so nothing later goes
// through it. "late" plants the link after the writer last saw a real
// directory there, as another process might.
TEST_F(WriteDiskTest, DirectoryEntryNeverAdoptsALink)
{
    // dir_status is expected for the directory entry over the link, inner_status for a file then
    // restored into it. dir_is_real says whether "d" ends as a directory. With no-overwrite the
    // link is kept, so the directory entry fails and the file beneath it fails too.
    struct {
        const char* what;
        int flags;
        bool late;
        int dir_status;
        int inner_status;
        const char* inner_message;
        bool dir_is_real;
    } cases[] = {
        {"secure", ARCHIVE_EXTRACT_SECURE_SYMLINKS, false, ARCHIVE_OK, ARCHIVE_OK, "", true},
        {"secure, late", ARCHIVE_EXTRACT_SECURE_SYMLINKS, true, ARCHIVE_OK, ARCHIVE_OK, "", true},
        {"secure unlink", ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_UNLINK, false, ARCHIVE_OK, ARCHIVE_OK, "",
         true},
        {"secure keep", ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE, false, ARCHIVE_FAILED,
         ARCHIVE_FAILED, "Cannot extract through symlink d", false},
    };
    const std::string before = outside_state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // If "d" is still a link from the case before, this removes the link and not the directory
        // it points to.
        std::filesystem::remove_all("d");
        disk_ptr a = make_disk(c.flags);
        entry_ptr d = make_entry("d", AE_IFDIR | 0755);
        // The first restore makes a real directory that the writer may remember as good. It is
        // then removed behind the writer's back, so the second restore of the same entry shows
        // whether that memory is trusted over the disk.
        if (c.late) {
            ASSERT_EQ(put(a.get(), d.get()).header, ARCHIVE_OK);
            ASSERT_EQ(rmdir("d"), 0);
        }
        ASSERT_EQ(symlink(outside().c_str(), "d"), 0);
        EXPECT_EQ(put(a.get(), d.get()).header, c.dir_status);
        entry_ptr inner = make_entry("d/x", AE_IFREG | 0644, 1);
        put_result r = put(a.get(), inner.get(), "x");
        EXPECT_EQ(r.header, c.inner_status) << r.message;
        if (*c.inner_message) {
            EXPECT_EQ(r.message, c.inner_message);
        }
        EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
        struct stat st;
        ASSERT_EQ(lstat("d", &st), 0);
        EXPECT_EQ(S_ISDIR(st.st_mode), c.dir_is_real);
        // In the case that keeps the link, "d/x" resolves into outside/, so a false result also
        // shows that the file was not created there.
        EXPECT_EQ(exists("d/x"), c.dir_is_real);
        EXPECT_EQ(outside_state(), before);
    }
}

// A hard link with data rewrites its target, so a target that escapes,
// goes through a planted link or is the archive being read is refused
// before anything is linked.
TEST_F(WriteDiskTest, HardLinkTargetsAreCheckedLikeNames)
{
    // "pl" is present on disk before any writer starts, and "arc" plays the archive being read.
    // Each case uses a new writer and removes "h" first, so no result depends on the case before.
    ASSERT_EQ(symlink(outside().c_str(), "pl"), 0);
    write_file("arc", "archive bytes");
    struct stat arc;
    ASSERT_EQ(stat("arc", &arc), 0);
    const int nodotdot = ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    const int symlinks = ARCHIVE_EXTRACT_SECURE_SYMLINKS;
    // Absolute targets are refused under either of the two flags, '..' under NODOTDOT, and links
    // on the way under SYMLINKS. The archive itself is protected with no flags at all.
    struct {
        std::string target;
        int flags;
        const char* message;
    } cases[] = {
        {outside("secret"), nodotdot, "Hard-link target is absolute"},
        {outside("secret"), symlinks, "Hard-link target is absolute"},
        {"../outside/secret", nodotdot, "Path contains '..'"},
        {"sub/../../outside/secret", nodotdot, "Path contains '..'"},
        {"pl/secret", symlinks, "Cannot extract through symlink pl"},
        {"arc", 0, "Refusing to overwrite archive"},
        {"./arc", nodotdot | symlinks, "Refusing to overwrite archive"},
    };
    const std::string before = outside_state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        std::filesystem::remove("h");
        disk_ptr a = make_disk(c.flags);
        // The archive is recognised by device and inode, not by name, which is why "./arc" is
        // caught as well as "arc".
        archive_write_disk_set_skip_file(a.get(), arc.st_dev, arc.st_ino);
        // The declared size of 3 is what makes this a link with data, which would open the target
        // and rewrite it.
        entry_ptr e = make_link("h", c.target, true, 3);
        put_result r = put(a.get(), e.get(), "new");
        EXPECT_EQ(r.header, ARCHIVE_FAILED);
        EXPECT_EQ(r.message, c.message);
        // The data alone being held back would not be enough: if the link were made first and
        // refused afterwards, "h" would remain as a second name for the target.
        EXPECT_FALSE(exists("h"));
    }
    EXPECT_EQ(outside_state(), before);
    EXPECT_EQ(read_file("arc"), "archive bytes");
}

// Deferred permissions and times reach only the directory that the entry
// made. The archive can replace it by a link; the test can also move a
// leading directory aside for a link to outside/, or put a new directory
// in its place.
TEST_F(WriteDiskTest, FixupsTouchOnlyTheRecordedDirectory)
{
    const int perm = ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME;
    // The rule has to hold with links trusted and distrusted alike, so the same sequence runs
    // under both sets of flags.
    for (int flags : {perm, perm | ARCHIVE_EXTRACT_SECURE_SYMLINKS}) {
        SCOPED_TRACE(flags);
        std::filesystem::remove_all("d");
        const std::string before = outside_state();
        disk_ptr a = make_disk(flags);
        entry_ptr d = make_entry("d", AE_IFDIR | 0777);
        // A time far in the past would stand out in the fingerprint if it were applied through the
        // link at close.
        archive_entry_set_mtime(d.get(), 1000, 0);
        // The link points to a file, not a directory, so a deferred chmod that merely followed the
        // name "d" would succeed and give the file mode 0777.
        entry_ptr l = make_link("d", outside("secret"), false);
        EXPECT_EQ(put(a.get(), d.get()).header, ARCHIVE_OK);
        EXPECT_EQ(put(a.get(), l.get()).header, ARCHIVE_OK);
        EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
        EXPECT_EQ(link_target("d"), outside("secret"));
        EXPECT_EQ(perm_of(outside("secret")), 0644u);
        EXPECT_EQ(outside_state(), before);
    }

    // outside/ gets its own "d" so that "p/d" still resolves to a directory once "p" is a link.
    // Without it the fix-up would fail for lack of a target, and the test would prove nothing.
    ASSERT_EQ(mkdir(outside("d").c_str(), 0755), 0);
    const std::string before = outside_state();
    disk_ptr a = make_disk(perm);
    entry_ptr pd = make_entry("p/d", AE_IFDIR | 0777);
    archive_entry_set_mtime(pd.get(), 1000, 0);
    entry_ptr q = make_entry("q", AE_IFDIR | 0777);
    EXPECT_EQ(put(a.get(), pd.get()).header, ARCHIVE_OK);
    EXPECT_EQ(put(a.get(), q.get()).header, ARCHIVE_OK);
    // The directory made by the writer lives on as p.moved/d, while the recorded name "p/d" now
    // leads to outside/d. "q" is different: the name still holds a real directory, only not the
    // one that was recorded, so checking for links is not sufficient.
    ASSERT_EQ(rename("p", "p.moved"), 0);
    ASSERT_EQ(symlink(outside().c_str(), "p"), 0);
    ASSERT_EQ(rename("q", "q.moved"), 0);
    ASSERT_EQ(mkdir("q", 0700), 0);
    // A directory that can no longer be found under its name is passed over, and the close still
    // reports success.
    EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
    EXPECT_EQ(outside_state(), before);
    // The replacement keeps its own 0700; the 0777 recorded for the earlier "q" must not be given
    // to it.
    EXPECT_EQ(perm_of("q"), 0700u);
}

// No-overwrite, no-overwrite-newer and the archive's own file keep an
// object even when removal is asked for, by UNLINK or by the removal of a
// final link that links are not trusted for.
TEST_F(WriteDiskTest, KeepRulesComeBeforeAnyRemoval)
{
    const int unlink = ARCHIVE_EXTRACT_UNLINK;
    const int secure = ARCHIVE_EXTRACT_SECURE_SYMLINKS;
    const int keep = ARCHIVE_EXTRACT_NO_OVERWRITE;
    const int newer = ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER;
    // The three booleans describe what stands at "t" before the restore: a link or a file, newer
    // than the entry or older, and whether it is registered as the archive. An empty message is
    // not compared. "link, replaced" succeeds and still expects a text, the notice about the
    // removed link.
    struct {
        const char* what;
        int flags;
        bool existing_is_link;
        bool existing_newer;
        bool is_skip_file;
        int status;
        const char* message;
    } cases[] = {
        {"unlink, keep", unlink | keep, false, false, false, ARCHIVE_FAILED, "Already exists"},
        {"unlink, newer", unlink | newer, false, true, false, ARCHIVE_FAILED, "File on disk is not older; skipping."},
        {"unlink, archive", unlink, false, false, true, ARCHIVE_FAILED, "Refusing to overwrite archive"},
        {"unlink, older", unlink | newer, false, false, false, ARCHIVE_OK, ""},
        {"link, keep", secure | keep, true, false, false, ARCHIVE_FAILED, "Already exists"},
        {"link, unlink, keep", secure | unlink | keep, true, false, false, ARCHIVE_FAILED, "Already exists"},
        {"link, newer", secure | newer, true, true, false, ARCHIVE_FAILED, "File on disk is not older; skipping."},
        {"link, replaced", secure, true, false, false, ARCHIVE_OK, "Removing symlink t"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all("t");
        if (c.existing_is_link)
            ASSERT_EQ(symlink("elsewhere", "t"), 0);
        else
            write_file("t", "old");
        // The second element is the modification time. The entry carries 1500000000, so 2000000000
        // makes the object on disk newer and 1000 makes it older. The access time is the same in
        // both cases.
        struct timespec ts[2] = {{2000000000, 0}, {c.existing_newer ? 2000000000 : 1000, 0}};
        // The link points to a name that does not exist, so following it would fail; its own time
        // has to be set.
        ASSERT_EQ(utimensat(AT_FDCWD, "t", ts, AT_SYMLINK_NOFOLLOW), 0);
        struct stat old;
        ASSERT_EQ(lstat("t", &old), 0);
        disk_ptr a = make_disk(c.flags);
        if (c.is_skip_file)
            archive_write_disk_set_skip_file(a.get(), old.st_dev, old.st_ino);
        entry_ptr e = make_entry("t", AE_IFREG | 0644, 3);
        archive_entry_set_mtime(e.get(), 1500000000, 0);
        put_result r = put(a.get(), e.get(), "new");
        EXPECT_EQ(r.header, c.status);
        if (*c.message) {
            EXPECT_EQ(r.message, c.message);
        }
        struct stat now;
        ASSERT_EQ(lstat("t", &now), 0);
        // A link counts as kept when "t" is still a link, a file when it still holds "old".
        // Reading through the link would say nothing, as it dangles.
        const bool kept = c.existing_is_link ? S_ISLNK(now.st_mode) : read_file("t") == "old";
        EXPECT_EQ(kept, c.status != ARCHIVE_OK);
        if (!kept) {
            EXPECT_EQ(read_file("t"), "new");
        }
    }
}

// With no-overwrite an existing directory is simply used, "." and "./"
// included, and left as it is; files in it are still kept.
TEST_F(WriteDiskTest, NoOverwriteUsesExistingDirectories)
{
    // The mode 0750 and the current time differ from what every directory entry below asks for
    // (0700 and 1000), so any change to the existing directory is visible.
    ASSERT_EQ(mkdir("d", 0750), 0);
    write_file("d/f", "old");
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
    // Five spellings of two directories come first, then a file that exists and one that does not.
    // The directories are accepted under no-overwrite because nothing is replaced, while "d/f" is
    // refused and "d/g" is created.
    std::vector<step> steps;
    for (const char* name : {".", "./", "d", "d/", "./d/"})
        steps.push_back({make_entry(name, AE_IFDIR | 0700), "", ARCHIVE_OK, ""});
    steps.push_back({make_entry("d/f", AE_IFREG | 0644, 3), "new", ARCHIVE_FAILED, "Already exists"});
    steps.push_back({make_entry("d/g", AE_IFREG | 0644, 3), "new", ARCHIVE_OK, ""});
    for (auto& s : steps)
        archive_entry_set_mtime(s.e.get(), 1000, 0);
    run_steps(a.get(), steps);
    EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
    EXPECT_EQ(read_file("d/f"), "old");
    EXPECT_EQ(read_file("d/g"), "new");
    EXPECT_EQ(perm_of("d"), 0750u);
    struct stat st;
    ASSERT_EQ(stat("d", &st), 0);
    // TIME is set and the close has run, so this shows that no deferred time was recorded for a
    // directory that was merely used.
    EXPECT_NE(st.st_mtim.tv_sec, 1000);
}

TEST_F(WriteDiskTest, UnlinkRemovesInterveningSymlink)
{
    // A leading link that SECURE_SYMLINKS alone would refuse. With UNLINK added, the writer
    // removes the link, makes a real directory in its place and goes on, so the file lands in
    // target/ and not in outside/.
    ASSERT_EQ(symlink("../outside", "d"), 0);
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_UNLINK);
    entry_ptr e = make_entry("d/f", AE_IFREG | 0644, 1);
    put_result r = put(a.get(), e.get(), "y");
    EXPECT_EQ(r.header, ARCHIVE_OK) << r.message;
    struct stat st;
    ASSERT_EQ(lstat("d", &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(read_file("d/f"), "y");
    EXPECT_FALSE(exists(outside("f")));
}

TEST_F(WriteDiskTest, FileReplacesFinalSymlinkWithNotice)
{
    // Here the link is the final element, not one on the way. It may be replaced without UNLINK,
    // since removing it touches nothing but the name; the status is OK and the message only
    // informs.
    ASSERT_EQ(symlink("../outside/secret", "x"), 0);
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    entry_ptr e = make_entry("x", AE_IFREG | 0644, 3);
    put_result r = put(a.get(), e.get(), "new");
    EXPECT_EQ(r.header, ARCHIVE_OK);
    EXPECT_EQ(r.message, "Removing symlink x");
    EXPECT_EQ(read_file("x"), "new");
    EXPECT_EQ(read_file(outside("secret")), "keep");
}

TEST_F(WriteDiskTest, OverwriteRules)
{
    // existing_type, existing_newer and dir_has_content set up "t"; replaced says whether the new
    // file must be there afterwards. A directory can give way to a file only when it is empty: the
    // writer does not delete a tree to make room.
    struct {
        const char* what;
        int flags;
        mode_t existing_type;  // S_IFREG with "old" content, or S_IFDIR
        bool existing_newer;
        bool dir_has_content;
        int status;
        const char* message;
        bool replaced;
    } cases[] = {
        {"replace file", 0, S_IFREG, false, false, ARCHIVE_OK, "", true},
        {"no overwrite", ARCHIVE_EXTRACT_NO_OVERWRITE, S_IFREG, false, false, ARCHIVE_FAILED, "Already exists", false},
        {"keep newer", ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER, S_IFREG, true, false, ARCHIVE_FAILED,
         "File on disk is not older; skipping.", false},
        {"replace older", ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER, S_IFREG, false, false, ARCHIVE_OK, "", true},
        {"unlink first", ARCHIVE_EXTRACT_UNLINK, S_IFREG, false, false, ARCHIVE_OK, "", true},
        {"empty dir", 0, S_IFDIR, false, false, ARCHIVE_OK, "", true},
        {"full dir", 0, S_IFDIR, false, true, ARCHIVE_FAILED, "Can't remove already-existing dir", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all("t");
        if (c.existing_type == S_IFDIR) {
            ASSERT_EQ(mkdir("t", 0755), 0);
            if (c.dir_has_content)
                write_file("t/inner", "i");
        } else {
            write_file("t", "old");
        }
        // Set after the content, because writing the file or creating t/inner would move the time
        // forward again. Against the entry's 1500000000, 2000000000 is newer and 1000 is older.
        struct timespec ts[2] = {{2000000000, 0}, {c.existing_newer ? 2000000000 : 1000, 0}};
        utimensat(AT_FDCWD, "t", ts, 0);
        disk_ptr a = make_disk(c.flags);
        entry_ptr e = make_entry("t", AE_IFREG | 0644, 3);
        archive_entry_set_mtime(e.get(), 1500000000, 0);
        put_result r = put(a.get(), e.get(), "new");
        EXPECT_EQ(r.header, c.status);
        if (c.status != ARCHIVE_OK) {
            EXPECT_EQ(r.message, c.message);
        }
        struct stat st;
        ASSERT_EQ(lstat("t", &st), 0);
        EXPECT_EQ(S_ISREG(st.st_mode) && read_file("t") == "new", c.replaced);
    }
}

TEST_F(WriteDiskTest, DirectoryOverDirectoryKeepsContents)
{
    // The opposite of the file case above: a directory entry finds a directory, so it is used as
    // it stands. Removing and making it again would fail or lose "inner".
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/inner", "i");
    disk_ptr a = make_disk(0);
    entry_ptr e = make_entry("d", AE_IFDIR | 0755);
    EXPECT_EQ(put(a.get(), e.get()).header, ARCHIVE_OK);
    EXPECT_EQ(read_file("d/inner"), "i");
}

TEST_F(WriteDiskTest, RefusesToOverwriteTheArchive)
{
    write_file("arc", "archive bytes");
    struct stat st;
    ASSERT_EQ(stat("arc", &st), 0);
    disk_ptr a = make_disk(0);
    // The registration is by device and inode and holds without any flag, so an ordinary overwrite
    // of this file is refused before it is truncated.
    archive_write_disk_set_skip_file(a.get(), st.st_dev, st.st_ino);
    entry_ptr e = make_entry("arc", AE_IFREG | 0644, 1);
    put_result r = put(a.get(), e.get(), "x");
    EXPECT_EQ(r.header, ARCHIVE_FAILED);
    EXPECT_EQ(r.message, "Refusing to overwrite archive");
    EXPECT_EQ(read_file("arc"), "archive bytes");
}

TEST_F(WriteDiskTest, HardLinkWithAndWithoutData)
{
    write_file("orig", "original");
    // The mode differs from the 0777 given to the first link entry, so the check can tell whether
    // the entry's mode was applied to the shared inode.
    chmod("orig", 0600);
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_PERM);
    // Size 0 means a bare link. Its PERM request has to be ignored: the inode belongs to "orig",
    // which was restored, or existed, with a mode of its own.
    entry_ptr plain = make_link("plain", "orig", true, 0);
    archive_entry_set_perm(plain.get(), 0777);
    EXPECT_EQ(put(a.get(), plain.get()).header, ARCHIVE_OK);
    EXPECT_EQ(perm_of("orig"), 0600u);  // nothing but the link changes
    EXPECT_EQ(read_file("plain"), "original");

    // With three bytes declared the link is made and the shared file is then rewritten, so the new
    // content appears under "orig" as well.
    entry_ptr data = make_link("withdata", "orig", true, 3);
    EXPECT_EQ(put(a.get(), data.get(), "new").header, ARCHIVE_OK);
    EXPECT_EQ(read_file("orig"), "new");
}

TEST_F(WriteDiskTest, DataErrors)
{
    disk_ptr a = make_disk(0);
    // A directory entry that declares 10 bytes. The writer resets the size in the caller's entry
    // to 0, and a caller that copies data anyway gets a warning, not a failure.
    entry_ptr d = make_entry("dir", AE_IFDIR | 0755, 10);
    ASSERT_EQ(archive_write_header(a.get(), d.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_size(d.get()), 0);  // the caller copies nothing
    EXPECT_EQ(archive_write_data(a.get(), "abc", 3), ARCHIVE_WARN);
    EXPECT_STREQ(archive_error_string(a.get()), "Attempt to write to an empty file");

    // The directory above was not finished explicitly, so this header also shows that a new entry
    // may follow an unfinished one.
    entry_ptr f = make_entry("f", AE_IFREG | 0644, 2);
    ASSERT_EQ(archive_write_header(a.get(), f.get()), ARCHIVE_OK);
    // Four bytes are offered to a file declared as two. The first two are written, the rest is
    // dropped, and the warning reports it; the file must hold "ab" and not be empty.
    EXPECT_EQ(archive_write_data_block(a.get(), "abcd", 4, 0), ARCHIVE_WARN);
    EXPECT_STREQ(archive_error_string(a.get()), "Write request too large");
    EXPECT_EQ(archive_write_finish_entry(a.get()), ARCHIVE_OK);
    EXPECT_EQ(read_file("f"), "ab");

    // Data that never came: the file still gets its declared size.
    entry_ptr s = make_entry("short", AE_IFREG | 0644, 100);
    // Finishing at once leaves all 100 bytes to come from the declared size. This is the opposite
    // of a write that the disk refused, where the file has to stay short.
    ASSERT_EQ(archive_write_header(a.get(), s.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_write_finish_entry(a.get()), ARCHIVE_OK);
    struct stat st;
    ASSERT_EQ(stat("short", &st), 0);
    EXPECT_EQ(st.st_size, 100);
}

// A block that starts at or past the declared size would have a negative
// room left; it writes nothing and warns. Offsets near the end of the range
// must not wrap, sparse or not.
TEST_F(WriteDiskTest, DataBeyondTheDeclaredSizeWritesNothing)
{
    // The declared size is 10 throughout. At offset 8, four bytes have 10 - 8 = 2 bytes of room,
    // so "ab" is kept. INT64_MAX - 1 plus 2 bytes would overflow, so the end must be compared
    // without adding. The last case fits and shows that the check does not refuse ordinary blocks.
    struct {
        std::int64_t offset;
        std::string data;
        int flags;
        int status;
        std::string want;  // the file afterwards
    } cases[] = {
        {20, "abcde", 0, ARCHIVE_WARN, std::string(10, '\0')},
        {10, "x", 0, ARCHIVE_WARN, std::string(10, '\0')},
        {8, "abcd", 0, ARCHIVE_WARN, std::string(8, '\0') + "ab"},
        {INT64_MAX - 1, "ab", 0, ARCHIVE_WARN, std::string(10, '\0')},
        {INT64_MAX - 1, "ab", ARCHIVE_EXTRACT_SPARSE, ARCHIVE_WARN, std::string(10, '\0')},
        {INT64_MAX, std::string(4096, 'z'), ARCHIVE_EXTRACT_SPARSE, ARCHIVE_WARN, std::string(10, '\0')},
        {2, "abc", ARCHIVE_EXTRACT_SPARSE, ARCHIVE_OK, std::string(2, '\0') + "abc" + std::string(5, '\0')},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        disk_ptr a = make_disk(c.flags);
        // A new name for each case, so that no file is judged by what an earlier one left behind.
        const std::string name = "f" + std::to_string(n++);
        entry_ptr e = make_entry(name, AE_IFREG | 0644, 10);
        ASSERT_EQ(archive_write_header(a.get(), e.get()), ARCHIVE_OK);
        EXPECT_EQ(archive_write_data_block(a.get(), c.data.data(), c.data.size(), c.offset), c.status);
        if (c.status == ARCHIVE_WARN) {
            EXPECT_STREQ(archive_error_string(a.get()), "Write request too large");
        }
        EXPECT_EQ(archive_write_finish_entry(a.get()), ARCHIVE_OK);
        EXPECT_EQ(read_file(name), c.want);
    }
}

// Without a declared size the range of offsets is the limit. Runs in a
// child under a file-size limit, so that nothing can grow huge.
TEST_F(WriteDiskTest, DataAtTheEndOfTheOffsetRangeDoesNotWrap)
{
    // The limit on file size belongs to a process, so it is set in a child and dies with it. The
    // child inherits the working directory and writes into the same scratch tree.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!childlimits::limit_file_size(1 << 20))
            _exit(10);
        // One bit for each set of flags, so the exit code tells which variant failed: 1 without
        // SPARSE, 2 with it. The codes 10 and 11 mean that the set-up failed.
        int failures = 0;
        for (int flags : {0, ARCHIVE_EXTRACT_SPARSE}) {
            disk_ptr a = make_disk(flags);
            entry_ptr e = make_entry("nosize" + std::to_string(flags), AE_IFREG | 0644);
            if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK)
                _exit(11);
            const std::string data(8192, 'q');
            // The block starts 100 bytes before the end of the range and is 8192 long, so its end
            // cannot be represented. Any negative status is accepted; a count of bytes taken would
            // mean that the offset wrapped or the check was missed.
            const ssize_t r = archive_write_data_block(a.get(), data.data(), data.size(), INT64_MAX - 100);
            if (r >= ARCHIVE_OK)
                failures |= flags ? 2 : 1;
            archive_write_finish_entry(a.get());
        }
        // _exit and not a return: the child must not run on into the test framework, whose
        // TearDown would delete the tree while the parent still uses it.
        _exit(failures);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Fails when the child was killed by a signal, such as the one for exceeding the file-size
    // limit; the exit code would be meaningless then.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(WriteDiskTest, DirectoryModesAndTimesWaitForClose)
{
    // PERM is left out, so modes pass through the umask of 022: 0777 becomes 0755, while 0555 has
    // no bits to lose.
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_TIME);
    entry_ptr ro = make_entry("ro", AE_IFDIR | 0555);
    entry_ptr wide = make_entry("wide", AE_IFDIR | 0777);
    entry_ptr f = make_entry("ro/f", AE_IFREG | 0644, 1);
    entry_ptr a1 = make_entry("a", AE_IFDIR | 0755);
    entry_ptr ab = make_entry("a/b", AE_IFDIR | 0755);
    entry_ptr abf = make_entry("a/b/f", AE_IFREG | 0644, 1);
    // Each directory gets its own time because each is disturbed later: "a" by the creation of
    // "a/b", and "a/b" by the creation of its file. Times set when the directories were made would
    // be lost.
    archive_entry_set_mtime(a1.get(), 100, 1);
    archive_entry_set_mtime(ab.get(), 200, 2);
    archive_entry_set_atime(ab.get(), 300, 3);
    // Parents come before their contents, as in an archive. The "x" is offered to directories too
    // and ignored there.
    for (archive_entry* e : {ro.get(), wide.get(), f.get(), a1.get(), ab.get(), abf.get()}) {
        SCOPED_TRACE(archive_entry_pathname(e));
        EXPECT_EQ(put(a.get(), e, "x").header, ARCHIVE_OK);
    }
    EXPECT_EQ(perm_of("ro"), 0755u);  // still writable until close
    // An upper bound for the writer's start time, which was fixed earlier. Checking that the
    // access time lies within the hour before this moment tells it apart from 0 and from the
    // entry's old modification time.
    const time_t before_close = time(nullptr);
    ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
    EXPECT_EQ(perm_of("ro"), 0555u);
    EXPECT_EQ(perm_of("wide"), 0755u);  // the umask still applies
    EXPECT_EQ(read_file("ro/f"), "x");
    struct stat st;
    ASSERT_EQ(stat("a/b", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 200);
    EXPECT_EQ(st.st_mtim.tv_nsec, 2);
    EXPECT_EQ(st.st_atim.tv_sec, 300);
    ASSERT_EQ(stat("a", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 100);
    EXPECT_EQ(st.st_mtim.tv_nsec, 1);
    // No access time in the entry: the disk writer's start time.
    EXPECT_LE(st.st_atim.tv_sec, before_close);
    EXPECT_GT(st.st_atim.tv_sec, before_close - 3600);
    EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);  // nothing left to do
}

TEST_F(WriteDiskTest, AutomaticParentsGetTheUmaskModeAtClose)
{
    // With no mask the final mode is 0777, which differs from the 0775 that parents have while the
    // archive is being restored. Under the usual 022 both would be 0755 and the deferred step
    // would be invisible.
    umask(0);
    // No-overwrite must not stop the fix-up of parents that the writer itself made a moment ago.
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_NO_OVERWRITE);
    entry_ptr e = make_entry("p/q/f", AE_IFREG | 0644, 0);
    EXPECT_EQ(put(a.get(), e.get()).header, ARCHIVE_OK);
    EXPECT_EQ(perm_of("p/q"), 0775u);
    ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
    EXPECT_EQ(perm_of("p"), 0777u);
    EXPECT_EQ(perm_of("p/q"), 0777u);

    entry_ptr none = make_entry("n/f", AE_IFREG | 0644, 0);
    // The writer is used again after its close, with its options replaced. Without automatic
    // parents the missing "n" makes the entry fail and is not created on the side.
    archive_write_disk_set_options(a.get(), ARCHIVE_EXTRACT_NO_AUTODIR);
    EXPECT_EQ(put(a.get(), none.get()).header, ARCHIVE_FAILED);
    EXPECT_FALSE(exists("n"));
}

TEST_F(WriteDiskTest, UmaskAndWorkingDirectoryAreKept)
{
    // An unusual mask, so that a writer which reset it to a common value would be found out.
    umask(027);
    char before[4096];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    disk_ptr a = make_disk(0);
    std::string deep;
    // Thirty elements of 101 bytes give a path of about 3000 bytes, long enough that a writer
    // might change directory to work through it.
    for (int i = 0; i < 30; ++i)
        deep += std::string(100, 'd') + "/";
    entry_ptr e = make_entry(deep + "f", AE_IFREG | 0666, 0);
    EXPECT_EQ(put(a.get(), e.get()).header, ARCHIVE_OK);
    // umask can be read only by setting it. Passing the same value returns the current mask and
    // leaves it unchanged.
    EXPECT_EQ(umask(027), 027u);
    char after[4096];
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    EXPECT_STREQ(before, after);
}

// Opens a path of any length one element at a time.
int open_deep(const std::string& path, int flags)
{
    int dir = AT_FDCWD;
    std::size_t start = 0;
    // Each turn takes the text up to the next slash and opens it relative to the directory opened
    // before. The path must be relative, with no empty element and no slash at the end, because an
    // empty name cannot be opened.
    for (;;) {
        std::size_t slash = path.find('/', start);
        std::string elem = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        // Leading elements are opened as directories; only the last one gets the caller's flags.
        // No single call sees more than one element, so the limit on path length does not apply.
        int fd = openat(dir, elem.c_str(), slash == std::string::npos ? flags : O_RDONLY | O_DIRECTORY);
        // The parent is closed as soon as its child is open, so at most two descriptors are held
        // whatever the depth. The AT_FDCWD marker of the first turn is not a descriptor and must
        // not be closed.
        if (dir != AT_FDCWD)
            close(dir);
        if (fd < 0 || slash == std::string::npos)
            return fd;
        dir = fd;
        start = slash + 1;
    }
}

TEST_F(WriteDiskTest, DeepPathsBeyondTheSystemLimit)
{
    std::string deep;
    // 50 elements of 101 bytes make 5050 bytes, more than PATH_MAX on Linux. Neighbouring elements
    // use different letters, so being one level off would lead to a name that does not exist.
    for (int i = 0; i < 50; ++i)
        deep += std::string(100, 'a' + i % 26) + "/";
    ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM);
    entry_ptr dir = make_entry(deep + "sub", AE_IFDIR | 0700);
    archive_entry_set_mtime(dir.get(), 12345, 0);
    entry_ptr file = make_entry(deep + "sub/f", AE_IFREG | 0604, 4);
    archive_entry_set_mtime(file.get(), 54321, 0);
    // The target is as long as the name, so both sides of the link call have to be reached in
    // steps.
    entry_ptr link = make_link(deep + "sub/h", deep + "sub/f", true);
    EXPECT_EQ(put(a.get(), dir.get()).header, ARCHIVE_OK);
    put_result r = put(a.get(), file.get(), "deep");
    EXPECT_EQ(r.header, ARCHIVE_OK) << r.message;
    EXPECT_EQ(r.finish, ARCHIVE_OK) << archive_error_string(a.get());
    EXPECT_EQ(put(a.get(), link.get()).header, ARCHIVE_OK);
    ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);

    // The check cannot use stat, read_file or perm_of, since the system refuses a path of this
    // length in one call.
    int fd = open_deep(deep + "sub/f", O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    char buf[8] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "deep");
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_mtim.tv_sec, 54321);
    EXPECT_EQ(st.st_nlink, 2u);
    close(fd);
    // Checked after the close: "f" and "h" were created in this directory after its entry, so its
    // time of 12345 can only come from the deferred step.
    fd = open_deep(deep + "sub", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_mtim.tv_sec, 12345);
    close(fd);

    // A single element of 1100 bytes exceeds what Linux file systems commonly allow for a name, so
    // here walking in steps does not help and the entry must fail cleanly. Only the start of the
    // message is compared, as the rest contains the long name and the system's reason.
    entry_ptr too_long = make_entry(std::string(1100, 'z') + "/f", AE_IFREG | 0644, 0);
    r = put(a.get(), too_long.get());
    EXPECT_EQ(r.header, ARCHIVE_FAILED);
    EXPECT_EQ(r.message.rfind("Can't create '", 0), 0u) << r.message;
}

// Parents made on the way down a deep name get their umask mode at close
// too: each record reaches the directory made, through the whole path.
TEST_F(WriteDiskTest, DeepAutomaticParentsAreFixedAtClose)
{
    umask(0);
    std::string deep;
    // 45 elements of 101 bytes are 4545 bytes, again beyond PATH_MAX, but this time no entry names
    // any of the directories: all of them are made on the way to the file.
    for (int i = 0; i < 45; ++i)
        deep += std::string(100, 'p' + i % 8) + "/";
    ASSERT_GT(deep.size(), static_cast<std::size_t>(PATH_MAX));
    disk_ptr a = make_disk(0);
    entry_ptr file = make_entry(deep + "f", AE_IFREG | 0644, 0);
    put_result r = put(a.get(), file.get());
    EXPECT_EQ(r.header, ARCHIVE_OK) << r.message;
    ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
    std::string path;
    for (int i = 0; i < 45; ++i) {
        path += (i ? "/" : "") + std::string(100, 'p' + i % 8);
        // Opens levels 0, 11, 22, 33 and 44, the first and the last among them, as a sample of the
        // whole chain. The path is still extended on each turn, since a deeper level needs all the
        // names above it.
        if (i % 11 != 0 && i != 44)
            continue;
        SCOPED_TRACE(i);
        int fd = open_deep(path, O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0777u);
        close(fd);
    }
}

TEST_F(WriteDiskTest, OwnerByNameThenId)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "owner restore needs root";
    // Each entry carries the ids 1234 and 5678 as well as names. want_uid and want_gid show which
    // of them decided: the ids 0 can only come from looking up "root".
    struct {
        bool standard_lookup;
        const char* uname;
        const char* gname;
        uid_t want_uid;
        gid_t want_gid;
    } cases[] = {
        {true, "root", "root", 0, 0},                      // name wins over the id
        {true, "no-such-user-x", "no-such-group-x", 1234, 5678},  // unknown name: the id
        {true, "", "", 1234, 5678},
        {false, "root", "root", 1234, 5678},                // numeric: names ignored
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(n);
        disk_ptr a = make_disk(ARCHIVE_EXTRACT_OWNER);
        if (c.standard_lookup) {
            ASSERT_EQ(archive_write_disk_set_standard_lookup(a.get()), ARCHIVE_OK);
        }
        std::string name = "own" + std::to_string(n++);
        entry_ptr e = make_entry(name, AE_IFREG | 0644, 0);
        archive_entry_set_uid(e.get(), 1234);
        archive_entry_set_gid(e.get(), 5678);
        archive_entry_copy_uname(e.get(), c.uname);
        archive_entry_copy_gname(e.get(), c.gname);
        EXPECT_EQ(put(a.get(), e.get()).finish, ARCHIVE_OK);
        struct stat st;
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.want_uid);
        EXPECT_EQ(st.st_gid, c.want_gid);
    }
}

TEST_F(WriteDiskTest, StandardLookupCachesUnknownNames)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "owner restore needs root";
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_OWNER);
    ASSERT_EQ(archive_write_disk_set_standard_lookup(a.get()), ARCHIVE_OK);
    // Two entries share an unknown group name but have different ids. The first miss is remembered
    // by name together with the id used then, so the second file gets 50 and not its own 60.
    gid_t gids[] = {50, 60};
    for (int i = 0; i < 2; ++i) {
        std::string name = "g" + std::to_string(i);
        entry_ptr e = make_entry(name, AE_IFREG | 0644, 0);
        archive_entry_set_gid(e.get(), gids[i]);
        archive_entry_copy_gname(e.get(), "no-such-group-y");
        put(a.get(), e.get());
        struct stat st;
        ASSERT_EQ(lstat(name.c_str(), &st), 0);
        EXPECT_EQ(st.st_gid, 50u);
    }
}

TEST_F(WriteDiskTest, SetIdBitsOnlyWhenSafe)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to own files by others";
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_OWNER);
    // Linux clears the set-id bits when a regular file changes its owner, so the mode must be
    // applied after the owner. In the other order this file would end as 0755.
    entry_ptr e = make_entry("suid", AE_IFREG | 06755, 0);
    archive_entry_set_uid(e.get(), 1234);
    archive_entry_set_gid(e.get(), 5678);
    EXPECT_EQ(put(a.get(), e.get()).finish, ARCHIVE_OK);
    EXPECT_EQ(perm_of("suid"), 06755u);

    // Without PERM the set-id and sticky bits never survive.
    disk_ptr b = make_disk(0);
    // All twelve bits are asked for; the set-id and sticky bits are dropped and the umask of 022
    // takes two more, leaving 0755.
    entry_ptr f = make_entry("plain", AE_IFREG | 07777, 0);
    put(b.get(), f.get());
    EXPECT_EQ(perm_of("plain"), 0755u);
}

// Runs `body` in a child process as an unprivileged user; returns its exit
// code, or -1 when that user cannot be assumed.
template <class F>
int as_nobody(F body)
{
    pid_t pid = fork();
    if (pid == 0) {
        // The group has to be given up first: once the user id is unprivileged, the process may no
        // longer change its group.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(100);
        // The result of the body becomes the exit code, so it has to fit in eight bits; the caller
        // uses six of them as flags. _exit keeps the child out of the framework's own shutdown.
        _exit(body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(WriteDiskTest, UnprivilegedOwnerAndSetIdWarnings)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to switch users";
    // The scratch directory belongs to root, and the child, running as another user, has to create
    // files in it.
    ASSERT_EQ(chmod(".", 0777), 0);
    int code = as_nobody([] {
        // Checks of the testing framework made in the child would not be counted in the parent, so
        // each failure sets its own bit and the parent compares the sum with 0.
        int failures = 0;
        disk_ptr a = make_disk(ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_PERM);
        // The file stays with the user who runs the restore, because giving it to 1234 is not
        // permitted. With the set-user-id bit it would then run with the rights of the wrong
        // owner, so the bit is left off and 0755 remains.
        entry_ptr e = make_entry("other", AE_IFREG | 04755, 0);
        archive_entry_set_uid(e.get(), 1234);
        put_result r = put(a.get(), e.get());
        if (r.finish != ARCHIVE_WARN)
            failures |= 1;
        // The last warning of the entry names the set-user-id bit.
        if (std::string(archive_error_string(a.get())) != "Can't make file SUID")
            failures |= 2;
        if (perm_of("other") != 0755)
            failures |= 4;
        // Without a set-id bit in the mode, the failed owner change is the last thing reported, so
        // its message can be seen.
        entry_ptr own = make_entry("own", AE_IFREG | 0644, 0);
        archive_entry_set_uid(own.get(), 1234);
        disk_ptr b = make_disk(ARCHIVE_EXTRACT_OWNER);
        r = put(b.get(), own.get());
        if (r.finish != ARCHIVE_WARN || std::string(archive_error_string(b.get())) != "Can't set UID=1234")
            failures |= 8;
        // A read-only directory of the archive cannot hold the files
        // restored into it until close.
        disk_ptr c = make_disk(0);
        // Root could write into a 0500 directory anyway, so this case only means something as an
        // ordinary user. The directory must stay writable for its owner until close and get its
        // 0500 then.
        entry_ptr ro = make_entry("ro", AE_IFDIR | 0500);
        entry_ptr inner = make_entry("ro/f", AE_IFREG | 0644, 1);
        put(c.get(), ro.get());
        if (put(c.get(), inner.get(), "z").header != ARCHIVE_OK)
            failures |= 16;
        archive_write_close(c.get());
        if (perm_of("ro") != 0500 || read_file("ro/f") != "z")
            failures |= 32;
        return failures;
    });
    EXPECT_EQ(code, 0);
}

TEST_F(WriteDiskTest, ExtendedAttributes)
{
    write_file("probe", "");
    // User attributes depend on the file system under /tmp, so the test tries one first and is
    // skipped, not failed, where they are refused.
    if (setxattr("probe", "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "file system without user attributes";
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_XATTR);
    entry_ptr e = make_entry("x", AE_IFREG | 0644, 0);
    archive_entry_xattr_add_entry(e.get(), "user.color", "blue", 4);
    EXPECT_EQ(put(a.get(), e.get()).finish, ARCHIVE_OK) << archive_error_string(a.get());
    char buf[16] = {};
    EXPECT_EQ(getxattr("x", "user.color", buf, sizeof buf), 4);
    EXPECT_STREQ(buf, "blue");
}

// An attribute namespace that no file system knows stands for a system
// without attribute support; the warning comes once per process.
TEST_F(WriteDiskTest, UnsupportedAttributesWarnOnce)
{
    // The warning is remembered for the process, not for the writer, so the first entry expects it
    // to be still unused when this test begins. The second entry meets the same obstacle and must
    // finish with OK.
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_XATTR);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        entry_ptr e = make_entry("u" + std::to_string(i), AE_IFREG | 0644, 0);
        archive_entry_xattr_add_entry(e.get(), "nonamespace.x", "v", 1);
        put_result r = put(a.get(), e.get());
        EXPECT_EQ(r.finish, i == 0 ? ARCHIVE_WARN : ARCHIVE_OK);
        if (i == 0) {
            EXPECT_STREQ(archive_error_string(a.get()), "Cannot restore extended attributes on this system");
            EXPECT_EQ(archive_errno(a.get()), ARCHIVE_ERRNO_FILE_FORMAT);
        }
    }
}

// ACLs go to the kernel in its attribute layout, a directory's only at
// close: set earlier, its default ACL would pass to the files restored in
// it. The copy some archives keep among the attributes is not applied.
TEST_F(WriteDiskTest, AclsAreRestoredAndDirectoriesGetThemLast)
{
    write_file("probe", "");
    if (setxattr("probe", "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "file system without attributes";
    // The bytes contain zeros, so both parts are built with explicit lengths, 4 and 32. The same
    // value serves twice: to probe for ACL support, and as the attribute copy that the writer has
    // to leave out.
    std::string raw("\x02\0\0\0", 4);
    raw.append("\x01\0\x06\0\xff\xff\xff\xff\x04\0\x04\0\xff\xff\xff\xff"
               "\x10\0\x04\0\xff\xff\xff\xff\x20\0\x04\0\xff\xff\xff\xff", 32);
    if (setxattr("probe", "system.posix_acl_access", raw.data(), raw.size(), 0) != 0)
        GTEST_SKIP() << "file system without POSIX ACLs";

    // The second run lacks both the ACL and the XATTR flag and is the control: the entries are the
    // same, but no ACL attribute may appear and the mode stays as given.
    for (int flags : {ARCHIVE_EXTRACT_ACL | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_XATTR, ARCHIVE_EXTRACT_PERM}) {
        SCOPED_TRACE(flags);
        std::filesystem::remove_all("d");
        disk_ptr a = make_disk(flags);
        entry_ptr d = make_entry("d", AE_IFDIR | 0750);
        // Entries for the owner, the owning group and others name nobody, hence the id of -1. The
        // named group and user entries carry real ids with an empty name.
        archive_entry_acl_add_entry(d.get(), ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, 7, ARCHIVE_ENTRY_ACL_USER_OBJ, -1, nullptr);
        archive_entry_acl_add_entry(d.get(), ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, 5, ARCHIVE_ENTRY_ACL_GROUP_OBJ, -1, nullptr);
        archive_entry_acl_add_entry(d.get(), ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, 5, ARCHIVE_ENTRY_ACL_GROUP, 4322, "");
        archive_entry_acl_add_entry(d.get(), ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, 0, ARCHIVE_ENTRY_ACL_OTHER, -1, nullptr);
        // The access ACL of the directory has a mask narrower than its group entry.
        archive_entry_acl_add_entry(d.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 7, ARCHIVE_ENTRY_ACL_USER, 4321, "");
        archive_entry_acl_add_entry(d.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 1, ARCHIVE_ENTRY_ACL_MASK, -1, nullptr);
        EXPECT_EQ(put(a.get(), d.get()).finish, ARCHIVE_OK) << archive_error_string(a.get());
        // A named entry without a mask: the system needs one.
        entry_ptr f = make_entry("d/f", AE_IFREG | 0640, 1);
        archive_entry_acl_add_entry(f.get(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS, 6, ARCHIVE_ENTRY_ACL_USER, 4321, "");
        entry_ptr plain = make_entry("d/plain", AE_IFREG | 0600, 1);
        // The ACL travels here as an ordinary extended attribute with the XATTR flag on. Were it
        // copied like any other, the file would get an ACL that its entry never declared as one.
        archive_entry_xattr_add_entry(plain.get(), "system.posix_acl_access", raw.data(), raw.size());
        EXPECT_EQ(put(a.get(), f.get(), "x").finish, ARCHIVE_OK) << archive_error_string(a.get());
        EXPECT_EQ(put(a.get(), plain.get(), "y").finish, ARCHIVE_OK) << archive_error_string(a.get());
        EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);

        const bool acls = flags & ARCHIVE_EXTRACT_ACL;
        char buf[256];
        // Returns the raw value, or an empty string when the attribute is absent. Absence and an
        // empty value are the same to these checks, which is enough, as a stored ACL has at least
        // its header.
        const auto attr = [&](const char* path, const char* name) {
            const ssize_t n = getxattr(path, name, buf, sizeof buf);
            return n < 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
        };
        // f: user::rw- user:4321:rw- group::r-- mask::rw- other::---
        const std::string f_want("\x02\0\0\0"
                                 "\x01\0\x06\0\xff\xff\xff\xff\x02\0\x06\0\xe1\x10\0\0"
                                 "\x04\0\x04\0\xff\xff\xff\xff\x10\0\x06\0\xff\xff\xff\xff"
                                 "\x20\0\0\0\xff\xff\xff\xff", 44);
        EXPECT_EQ(attr("d/f", "system.posix_acl_access"), acls ? f_want : "");
        EXPECT_EQ(attr("d/plain", "system.posix_acl_access"), "");
        // Four default entries were added and a mask is supplied because one of them names a
        // group: five entries of 8 bytes after a header of 4, 44 in all. That the files in "d" did
        // not inherit this ACL is shown by the empty attribute of "d/plain".
        EXPECT_EQ(attr("d", "system.posix_acl_default").size(), acls ? 4u + 5 * 8 : 0u);
        struct stat st;
        ASSERT_EQ(stat("d", &st), 0);
        // The mask shows in the group bits; the group entry stays r-x.
        EXPECT_EQ(st.st_mode & 0777, acls ? 0710u : 0750u);
        const std::string d_access = attr("d", "system.posix_acl_access");
        // Again five entries: owner, named user, owning group, mask and others. The first, third
        // and last come from the mode of the entry, since only the user and the mask were added.
        EXPECT_EQ(d_access.size(), acls ? 4u + 5 * 8 : 0u);
        if (acls) {
            // Offset 4 + 2 * 8 = 20 is the third entry, the owning group. It must keep the rights
            // from the mode 0750, although the narrower mask is what stat shows in its place.
            EXPECT_EQ(d_access.substr(4 + 2 * 8, 4), std::string("\x04\0\x05\0", 4));
        }
    }
}

} // namespace

namespace {

// A link to its own name, with or without data, leaves the object as it is.
TEST_F(WriteDiskTest, HardLinkToItsOwnNameChangesNothing)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    write_file("d/f", "keep");
    write_file("a", "also");
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_PERM);
    entry_ptr plain = make_link("a", "a", true, 0);
    put_result r = put(a.get(), plain.get());
    EXPECT_EQ(r.header, ARCHIVE_OK) << r.message;
    EXPECT_EQ(r.finish, ARCHIVE_OK);
    // Both spellings reduce to "d/f", so the comparison has to be made on cleaned names. The three
    // declared bytes would otherwise truncate the very file that the link refers to.
    entry_ptr data = make_link("./d//f", "d/./f", true, 3);
    archive_entry_set_perm(data.get(), 0600);
    ASSERT_EQ(archive_write_header(a.get(), data.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_entry_size(data.get()), 0);  // the caller copies nothing
    EXPECT_EQ(archive_write_finish_entry(a.get()), ARCHIVE_OK);
    EXPECT_EQ(read_file("a"), "also");
    EXPECT_EQ(read_file("d/f"), "keep");
    // The entry asked for 0600; as nothing is restored, its mode is not applied either.
    EXPECT_EQ(perm_of("d/f"), 0644u);

    // The same object by another spelling, or a link already made by an
    // earlier run: the name is kept, never removed first.
    ASSERT_EQ(link("a", "b"), 0);
    // Without the '..' check, "d/../a" is accepted as a target and leads back to "a". Removing the
    // name first, as in an ordinary overwrite, would destroy the target before it could be linked.
    disk_ptr loose = make_disk(0);
    entry_ptr spelt = make_link("a", "d/../a", true, 0);
    entry_ptr earlier = make_link("b", "a", true, 0);
    for (archive_entry* e : {spelt.get(), earlier.get()}) {
        SCOPED_TRACE(archive_entry_pathname(e));
        put_result r = put(loose.get(), e);
        EXPECT_EQ(r.header, ARCHIVE_OK) << r.message;
    }
    EXPECT_EQ(read_file("a"), "also");
    EXPECT_EQ(read_file("b"), "also");
}

// A symbolic link gets its own times; its target keeps its own.
TEST_F(WriteDiskTest, LinksGetTheirOwnTimes)
{
    write_file("target", "t");
    // A known old time on the target. If the link were followed when its time is set, the 500
    // would turn into 12345.
    struct timespec old[2] = {{500, 0}, {500, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, "target", old, 0), 0);
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    entry_ptr l = make_link("l", "target", false);
    archive_entry_set_mtime(l.get(), 12345, 6);
    EXPECT_EQ(put(a.get(), l.get()).finish, ARCHIVE_OK) << archive_error_string(a.get());
    struct stat st;
    ASSERT_EQ(lstat("l", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 12345);
    EXPECT_EQ(st.st_mtim.tv_nsec, 6);
    ASSERT_EQ(stat("target", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 500);
}

// A directory that exists already, the root "." among them, gets its time
// at close like a new one: later entries inside it would move it again.
TEST_F(WriteDiskTest, ExistingDirectoriesGetTheirTimesAtClose)
{
    ASSERT_EQ(mkdir("d", 0755), 0);
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_TIME);
    entry_ptr root = make_entry("./", AE_IFDIR | 0755);
    archive_entry_set_mtime(root.get(), 2000, 0);
    entry_ptr d = make_entry("d", AE_IFDIR | 0755);
    archive_entry_set_mtime(d.get(), 1000, 0);
    entry_ptr f = make_entry("d/f", AE_IFREG | 0644, 1);
    entry_ptr g = make_entry("g", AE_IFREG | 0644, 1);
    // The two files come after the directories they lie in: "d/f" moves the time of "d", and "g"
    // that of the root. Only times applied at close can still read 1000 and 2000.
    for (archive_entry* e : {root.get(), d.get(), f.get(), g.get()})
        EXPECT_EQ(put(a.get(), e, "x").header, ARCHIVE_OK);
    ASSERT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
    struct stat st;
    ASSERT_EQ(stat("d", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1000);
    ASSERT_EQ(stat(".", &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 2000);
}

// The owner change is skipped only when the object surely has the owner
// already: a directory that passes its group on gives new objects its
// group, which must still be changed.
TEST_F(WriteDiskTest, OwnerIsRestoredWhereTheDirectoryPassesItsGroupOn)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to own files as others";
    ASSERT_EQ(mkdir("g", 0755), 0);
    ASSERT_EQ(chown("g", 0, 4321), 0);
    // The set-group-id bit on a directory makes new objects take its group, 4321, and makes new
    // subdirectories inherit the bit. So "g/sub/f" is affected too, one level further down.
    ASSERT_EQ(chmod("g", 02775), 0);
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    // Most cases ask for owner and group 0, which a writer running as root could assume it already
    // has. Inside "g" that is wrong for the group. "plain" needs a real change, and "same" is the
    // case in which none is needed.
    struct {
        const char* name;
        mode_t mode;
        uid_t uid;
        gid_t gid;
    } cases[] = {
        {"g/f", AE_IFREG | 0644, 0, 0},
        {"g/sub", AE_IFDIR | 0755, 0, 0},
        {"g/sub/f", AE_IFREG | 0644, 0, 0},
        {"g/l", AE_IFLNK | 0777, 0, 0},
        {"g/fifo", AE_IFIFO | 0644, 0, 0},
        {"plain", AE_IFREG | 0644, 1234, 2345},
        {"same", AE_IFREG | 0644, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        entry_ptr e = make_entry(c.name, c.mode, 0);
        if ((c.mode & AE_IFMT) == AE_IFLNK)
            archive_entry_copy_symlink(e.get(), "f");
        archive_entry_set_uid(e.get(), c.uid);
        archive_entry_set_gid(e.get(), c.gid);
        put_result r = put(a.get(), e.get());
        EXPECT_EQ(r.header, ARCHIVE_OK) << r.message;
        EXPECT_EQ(r.finish, ARCHIVE_OK) << archive_error_string(a.get());
        struct stat st{};
        ASSERT_EQ(lstat(c.name, &st), 0);
        EXPECT_EQ(st.st_uid, c.uid);
        EXPECT_EQ(st.st_gid, c.gid);
    }
}

// Data the disk does not take: the reason is given, the run cannot go on,
// and the file keeps the size actually written rather than looking whole.
TEST_F(WriteDiskTest, DataTheDiskRefusesLeavesAShortFile)
{
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The limit is half of the 8192 bytes declared, so the first part of the write is accepted
        // and the remainder is refused by the system.
        if (!childlimits::limit_file_size(4096))
            _exit(10);
        disk_ptr a = make_disk(0);
        entry_ptr e = make_entry("big", AE_IFREG | 0644, 8192);
        if (archive_write_header(a.get(), e.get()) != ARCHIVE_OK)
            _exit(11);
        const std::string data(8192, 'q');
        int bad = 0;
        if (archive_write_data(a.get(), data.data(), data.size()) != ARCHIVE_FATAL)
            bad |= 1;
        if (std::string(archive_error_string(a.get())) != "Write failed: File too large")
            bad |= 2;
        // Finishing must not extend the file to its declared size as it does when data simply
        // never came: zeros in the second half would make the damaged file look complete.
        archive_write_finish_entry(a.get());
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent can examine the file because the child worked in the same directory; 4096 is
    // exactly what the limit let through.
    struct stat st;
    ASSERT_EQ(stat("big", &st), 0);
    EXPECT_EQ(st.st_size, 4096);
}

// Without automatic parents a missing directory is reported with its reason.
TEST_F(WriteDiskTest, MissingParentIsReportedWithTheReason)
{
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_NO_AUTODIR | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
    entry_ptr e = make_entry("n/f", AE_IFREG | 0644, 0);
    put_result r = put(a.get(), e.get());
    EXPECT_EQ(r.header, ARCHIVE_FAILED);
    // The text has three parts: the action, the full name of the entry, and the system's reason.
    // Callers see which entry failed even though it was the parent that was missing.
    EXPECT_EQ(r.message, "Can't create 'n/f': No such file or directory");
    EXPECT_FALSE(exists("n"));
}

// Extended attributes of an entry reach the disk only when asked for.
TEST_F(WriteDiskTest, ExtendedAttributesOnlyWhenAsked)
{
    write_file("probe", "");
    if (setxattr("probe", "user.probe", "1", 1, 0) != 0)
        GTEST_SKIP() << "file system without user attributes";
    // The other metadata flags are all set, so the missing attribute can be put down to the absent
    // XATTR flag alone.
    disk_ptr a = make_disk(ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_ACL);
    entry_ptr e = make_entry("x", AE_IFREG | 0644, 0);
    archive_entry_xattr_add_entry(e.get(), "user.color", "blue", 4);
    EXPECT_EQ(put(a.get(), e.get()).finish, ARCHIVE_OK);
    char buf[16] = {};
    EXPECT_EQ(getxattr("x", "user.color", buf, sizeof buf), -1);
}

} // namespace

namespace {

// Where the system has no openat2, names are walked one element at a
// time, with the same refusals and the same results.
TEST_F(WriteDiskTest, WithoutOpenat2NamesAreWalkedElementByElement)
{
    const std::string before = outside_state();
    // The planted link is made before the fork, so that the fingerprint and the later checks of
    // the parent see the same tree as the child.
    ASSERT_EQ(mkdir("pre", 0755), 0);
    ASSERT_EQ(symlink(outside().c_str(), "pre/l"), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!childlimits::refuse_openat2())
            _exit(10);
        // Confirms that the call is really turned away. With these arguments a kernel that has
        // openat2 would complain about the size instead, so ENOSYS tells the two apart; without
        // this check the test could pass on the usual path.
        if (syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0) != -1 || errno != ENOSYS)
            _exit(11);
        int bad = 0;
        disk_ptr a = make_disk(ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                               ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_TIME);
        entry_ptr deep = make_entry("a/b/c/f", AE_IFREG | 0600, 2);
        entry_ptr again = make_entry("a/b/c/g", AE_IFREG | 0600, 2);
        entry_ptr through = make_entry("pre/l/x", AE_IFREG | 0644, 1);
        entry_ptr hard = make_link("h", "pre/l/secret", true, 3);
        // A link inside target/ whose own parent is a different directory from that of its target,
        // so both names have to be walked separately.
        entry_ptr ok = make_link("a/h", "a/b/c/f", true, 0);
        if (put(a.get(), deep.get(), "hi").header != ARCHIVE_OK || put(a.get(), again.get(), "yo").header != 0)
            bad |= 1;
        put_result r = put(a.get(), through.get(), "x");
        if (r.header != ARCHIVE_FAILED || r.message != "Cannot extract through symlink pre/l")
            bad |= 2;
        r = put(a.get(), hard.get(), "new");
        if (r.header != ARCHIVE_FAILED || r.message != "Cannot extract through symlink pre/l")
            bad |= 4;
        if (put(a.get(), ok.get()).header != ARCHIVE_OK)
            bad |= 8;
        if (archive_write_close(a.get()) != ARCHIVE_OK)
            bad |= 16;
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // Checked by the parent, which still has the ordinary system calls. "a/h" holds the same text
    // as "a/b/c/f" because it is a hard link to it.
    EXPECT_EQ(read_file("a/b/c/f"), "hi");
    EXPECT_EQ(read_file("a/b/c/g"), "yo");
    EXPECT_EQ(read_file("a/h"), "hi");
    EXPECT_EQ(perm_of("a/b/c/f"), 0600u);
    EXPECT_EQ(outside_state(), before);
}

} // namespace

namespace {

// Swaps the object just restored for a hard link to the outside file
// while the disk writer looks the owner up, between the restore and the
// metadata: the owner and times must not reach the outside file.
uid_t swap_while_looking_up(void* data, const char*, uid_t uid)
{
    // data points to a pair: the name being restored and the outside file to put there. The object
    // is moved to the same name with ".away", which keeps it for the later check, and the link is
    // made only if the move worked.
    const auto* names = static_cast<const std::pair<std::string, std::string>*>(data);
    const std::string away = names->first + ".away";
    if (rename(names->first.c_str(), away.c_str()) == 0)
        link(names->second.c_str(), names->first.c_str());
    // The id is handed back unchanged, so the writer goes on to set 1234 and the attempt really
    // takes place.
    return uid;
}

TEST_F(WriteDiskTest, MetadataReachesOnlyTheObjectMade)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs to give files away";
    ASSERT_EQ(mkdir("kept", 0755), 0);
    // A directory made is held by descriptor from its creation, so its
    // owner still reaches it, moved aside; the others are refused.
    struct {
        // finish is the status expected after the swap. A warning means that the writer noticed a
        // different object under the name and left its metadata alone.
        const char* name;
        mode_t mode;
        int finish;
    } cases[] = {
        {"l", AE_IFLNK | 0777, ARCHIVE_WARN},
        {"newdir", AE_IFDIR | 0755, ARCHIVE_OK},
        {"kept", AE_IFDIR | 0755, ARCHIVE_WARN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string before = outside_state();
        struct stat st_before;
        ASSERT_EQ(stat(outside("secret").c_str(), &st_before), 0);
        // Declared before the writer, which holds a pointer to it, so that it is destroyed only
        // after the writer is.
        std::pair<std::string, std::string> names(c.name, outside("secret"));
        disk_ptr a = make_disk(ARCHIVE_EXTRACT_OWNER | ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
        archive_write_disk_set_user_lookup(a.get(), &names, swap_while_looking_up, nullptr);
        entry_ptr e = make_entry(c.name, c.mode, 0);
        if ((c.mode & AE_IFMT) == AE_IFLNK)
            archive_entry_copy_symlink(e.get(), "anywhere");
        archive_entry_set_uid(e.get(), 1234);
        archive_entry_set_gid(e.get(), 2345);
        archive_entry_set_mtime(e.get(), 12345, 0);
        put_result r = put(a.get(), e.get());
        EXPECT_EQ(r.header, ARCHIVE_OK) << r.message;
        EXPECT_EQ(r.finish, c.finish) << archive_error_string(a.get());
        EXPECT_EQ(archive_write_close(a.get()), ARCHIVE_OK);
        struct stat st;
        // The owner is compared separately because the fingerprint of outside/ does not contain
        // it. The link count does change here, through the hard link made by the callback, and is
        // left out of both.
        ASSERT_EQ(stat(outside("secret").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, st_before.st_uid);
        EXPECT_EQ(st.st_mtim.tv_sec, st_before.st_mtim.tv_sec);
        EXPECT_EQ(outside_state(), before);
        if (c.finish == ARCHIVE_OK) {
            // The directory was moved during the lookup and still received its owner, which shows
            // that the change went to the object and not to the name.
            ASSERT_EQ(lstat((std::string(c.name) + ".away").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 1234u);
        }
        // Takes away the extra name of the outside file. The file itself remains, as it still has
        // its own name in outside/.
        unlink(c.name);
    }
}

} // namespace

namespace {

// A name thousands of levels deep must not use up the descriptors: run
// under a small limit of open files.
TEST_F(WriteDiskTest, VeryDeepNamesKeepFewDescriptorsOpen)
{
    // 3000 levels of two bytes each: 6000 bytes in all, so this path too is longer than one system
    // call accepts.
    std::string deep;
    for (int i = 0; i < 3000; ++i)
        deep += "a/";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With 128 descriptors for 3000 levels, a walk or a list of deferred fix-ups that kept one
        // open for each level would run out long before the end. The limit is set in the child so
        // that the parent keeps its own.
        struct rlimit rl = {128, 128};
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            _exit(10);
        int bad = 0;
        // The second pass runs over the tree that the first one made, so the directory, the file
        // and the hard link are all met as existing objects. It is also the only pass with TIME,
        // and so the source of the 4321 checked below.
        for (int flags : {0, ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_TIME}) {
            disk_ptr a = make_disk(flags);
            entry_ptr dir = make_entry(deep + "d", AE_IFDIR | 0700);
            archive_entry_set_mtime(dir.get(), 4321, 0);
            entry_ptr f = make_entry(deep + "d/f", AE_IFREG | 0644, 2);
            entry_ptr h = make_link(deep + "h", deep + "d/f", true, 0);
            if (put(a.get(), dir.get()).header != ARCHIVE_OK)
                bad |= 1;
            if (put(a.get(), f.get(), "ok").header != ARCHIVE_OK)
                bad |= 2;
            if (put(a.get(), h.get()).header != ARCHIVE_OK)
                bad |= 4;
            if (archive_write_close(a.get()) != ARCHIVE_OK)
                bad |= 8;
        }
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    int fd = open_deep(deep + "h", O_RDONLY);
    ASSERT_GE(fd, 0);
    char buf[4] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 2);
    close(fd);
    fd = open_deep(deep + "d", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    struct stat st;
    ASSERT_EQ(fstat(fd, &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 4321);
    close(fd);
    std::string top = "a";
    std::filesystem::remove_all(top);
}

} // namespace

namespace {

// An entry whose own name is absolute may link to an absolute target (the
// caller chose absolute names); the target is still reached without
// following links, and a relative name still may not.
TEST_F(WriteDiskTest, AbsoluteTargetsOnlyForAbsoluteNames)
{
    write_file("f", "data");
    ASSERT_EQ(symlink(outside().c_str(), "pl"), 0);
    // The absolute names in the cases are built from the working directory as the kernel reports
    // it, which contains no links. A link on the way would otherwise be refused for a reason that
    // the test does not intend.
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string here(cwd);
    const int secure = ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_SECURE_NODOTDOT;
    // The first two cases share one target and differ only in whether the entry's own name is
    // absolute. The third has an absolute name, which permits an absolute target but still not one
    // that passes through the link "pl".
    struct {
        std::string name;
        std::string target;
        int status;
        std::string message;
    } cases[] = {
        {here + "/abs", here + "/f", ARCHIVE_OK, ""},
        {"rel", here + "/f", ARCHIVE_FAILED, "Hard-link target is absolute"},
        {here + "/via", here + "/pl/secret", ARCHIVE_FAILED, "Cannot extract through symlink " + here + "/pl"},
    };
    const std::string before = outside_state();
    disk_ptr a = make_disk(secure);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        entry_ptr e = make_link(c.name, c.target, true, 0);
        put_result r = put(a.get(), e.get());
        EXPECT_EQ(r.header, c.status) << r.message;
        if (!c.message.empty()) {
            EXPECT_EQ(r.message, c.message);
        }
    }
    // The absolute names point into the working directory, so the results can be looked up under
    // their short names.
    EXPECT_EQ(read_file("abs"), "data");
    EXPECT_FALSE(exists("rel"));
    EXPECT_FALSE(exists("via"));
    EXPECT_EQ(outside_state(), before);
}

} // namespace
