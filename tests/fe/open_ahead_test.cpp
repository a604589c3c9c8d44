// Unit tests of the pool that opens files ahead of a walk: what it finds
// under each kind of name, results in the order given, names dropped and
// taken back, the limits, and no descriptor left behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "open_ahead.h"

namespace {

class OpenAhead : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/orvane-openahead-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        const int fd = open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        dirfd_ = std::make_shared<const tolv_open_dir>(fd);
    }
    void TearDown() override
    {
        dirfd_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    void put(const std::string& name, const std::string& data)
    {
        std::ofstream f(dir_ + "/" + name, std::ios::binary);
        f << data;
    }
    static tolv_open_ahead::limits plain()
    {
        tolv_open_ahead::limits lim;
        lim.flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
        // Every name is waited for, so that each test sees what the
        // workers found.
        lim.take_back = false;
        return lim;
    }
    // Open descriptors of this process.
    static int open_count()
    {
        int n = 0;
        if (DIR* d = opendir("/proc/self/fd")) {
            while (readdir(d) != nullptr)
                ++n;
            closedir(d);
        }
        return n;
    }
    std::string dir_;
    std::shared_ptr<const tolv_open_dir> dirfd_;
};

std::string pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 7 + seed + i / 251) & 0xff);
    return s;
}

// Each kind of name: a small file comes back read whole and closed; a
// large one, one with holes and a directory come back open and unread;
// what the flags refuse (a link) or what is missing comes back unopened.
TEST_F(OpenAhead, FindsWhatTheWalkWouldFind)
{
    put("small", pattern(5000, 1));
    put("empty", "");
    put("large", pattern(700 * 1024, 2));
    put("holes", "");
    ASSERT_EQ(truncate((dir_ + "/holes").c_str(), 4 * 1024 * 1024), 0);
    ASSERT_EQ(mkdir((dir_ + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(symlink("small", (dir_ + "/link").c_str()), 0);
    struct {
        const char* name;
        bool opened;
        bool read;
        std::string data;
    } cases[] = {
        {"small", true, true, pattern(5000, 1)},
        {"empty", true, false, ""},
        {"large", true, false, ""},
        {"holes", true, false, ""},
        {"sub", true, false, ""},
        {"link", false, false, ""},
        {"missing", false, false, ""},
    };
    const int before = open_count();
    {
        tolv_open_ahead pool(3, plain());
        std::uint64_t key = 0;
        for (const auto& c : cases)
            pool.add(++key, dirfd_, c.name);
        pool.wake();
        key = 0;
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const auto r = pool.take(++key);
            ASSERT_TRUE(r);
            EXPECT_EQ(r->opened, c.opened);
            EXPECT_EQ(r->read, c.read);
            if (!c.opened)
                continue;
            struct stat st;
            ASSERT_EQ(fstatat(dirfd_->fd(), c.name, &st, AT_SYMLINK_NOFOLLOW), 0);
            EXPECT_EQ(r->st.st_ino, st.st_ino);
            if (c.read) {
                EXPECT_EQ(r->fd, -1);
                EXPECT_EQ(std::string(r->data.get(), r->size), c.data);
                EXPECT_EQ(r->read_error, 0);
            } else {
                // Left at its start for the walk to read.
                ASSERT_GE(r->fd, 0);
                EXPECT_EQ(lseek(r->fd, 0, SEEK_CUR), 0);
            }
        }
    }
    EXPECT_EQ(open_count(), before);
}

// Results come back for the keys given; a key not given gives nothing and
// keeps the later ones; taking a later key drops the ones before it, and
// whatever is left when the pool ends is closed.
TEST_F(OpenAhead, TakesInOrderAndDropsWhatIsPassed)
{
    for (int i = 0; i < 40; ++i)
        put("f" + std::to_string(i), pattern(static_cast<std::size_t>(100 + i), static_cast<unsigned>(i)));
    const int before = open_count();
    {
        tolv_open_ahead pool(4, plain());
        for (int i = 0; i < 40; i += 2)
            pool.add(static_cast<std::uint64_t>(10 + i), dirfd_, "f" + std::to_string(i));
        pool.wake();
        EXPECT_EQ(pool.given(), 20u);
        // Not given: nothing, and nothing dropped.
        EXPECT_FALSE(pool.take(5));
        EXPECT_FALSE(pool.take(11));
        EXPECT_EQ(pool.given(), 19u);  // 10 was passed
        auto r = pool.take(12);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->read);
        EXPECT_EQ(std::string(r->data.get(), r->size), pattern(102, 2));
        // Skipping ahead drops 14 to 28.
        r = pool.take(30);
        ASSERT_TRUE(r);
        ASSERT_TRUE(r->read);
        EXPECT_EQ(std::string(r->data.get(), r->size), pattern(120, 20));
        EXPECT_EQ(pool.given(), 9u);
        pool.clear();
        EXPECT_EQ(pool.given(), 0u);
        EXPECT_FALSE(pool.take(32));
        // Given again after a clear, and left when the pool ends.
        for (int i = 0; i < 10; ++i)
            pool.add(static_cast<std::uint64_t>(100 + i), dirfd_, "f" + std::to_string(i));
        pool.wake();
    }
    EXPECT_EQ(open_count(), before);
}

// At most `entries` names are given; beyond the bytes allowed, files are
// left open instead of read; without reading, every file is left open.
TEST_F(OpenAhead, KeepsToItsLimits)
{
    for (int i = 0; i < 8; ++i)
        put("f" + std::to_string(i), pattern(1000, static_cast<unsigned>(i)));
    struct {
        std::size_t bytes;
        bool read;
        bool read_whole;
    } cases[] = {
        {1024 * 1024, true, true},
        {1, true, false},
        {1024 * 1024, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        auto lim = plain();
        lim.entries = 8;
        lim.bytes = c.bytes;
        lim.read = c.read;
        tolv_open_ahead pool(2, lim);
        for (int i = 0; i < 8; ++i) {
            ASSERT_TRUE(pool.room());
            pool.add(static_cast<std::uint64_t>(i + 1), dirfd_, "f" + std::to_string(i));
        }
        EXPECT_FALSE(pool.room());
        pool.wake();
        for (int i = 0; i < 8; ++i) {
            const auto r = pool.take(static_cast<std::uint64_t>(i + 1));
            ASSERT_TRUE(r);
            ASSERT_TRUE(r->opened);
            EXPECT_EQ(r->read, c.read_whole);
            if (r->read)
                EXPECT_EQ(std::string(r->data.get(), r->size), pattern(1000, static_cast<unsigned>(i)));
            else
                EXPECT_GE(r->fd, 0);
        }
        EXPECT_TRUE(pool.room());
    }
}

} // namespace
