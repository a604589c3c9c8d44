// Tests for the read sources and the helpers that copy entry data out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "archive_owning.h"
#include "archive_private.h"

namespace {

using handle = orvane::read_ptr;

archive_read* as_read(archive* a) { return static_cast<archive_read*>(a); }

// One entry made of fixed data blocks, whatever the stream holds.
struct scripted_format {
    std::vector<std::pair<std::int64_t, std::string>> blocks;
    std::int64_t eof_offset = -1;
    std::size_t next = 0;
};

int scripted_bid(archive_read*) { return 1; }
int scripted_read_header(archive_read*, archive_entry*) { return ARCHIVE_OK; }
int scripted_read_data(archive_read* a, const void** buf, std::size_t* size, std::int64_t* offset)
{
    auto* s = static_cast<scripted_format*>(a->format->data);
    if (s->next >= s->blocks.size()) {
        *buf = nullptr;
        *size = 0;
        if (s->eof_offset >= 0)
            *offset = s->eof_offset;
        return ARCHIVE_EOF;
    }
    const auto& b = s->blocks[s->next++];
    *buf = b.second.data();
    *size = b.second.size();
    *offset = b.first;
    return ARCHIVE_OK;
}

class ReadSourceTest : public testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/read_open_test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override
    {
        std::string cmd = "rm -rf '" + dir_ + "'";
        ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    std::string write_file(const std::string& name, const std::string& data) const
    {
        std::string p = path(name);
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(fd);
        return p;
    }
    static std::string read_fd_all(int fd)
    {
        std::string out;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fd, buf, sizeof buf)) > 0)
            out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
    // Reads everything the pipeline offers, `step` bytes at a time.
    static std::string drain(archive* a, std::size_t step)
    {
        std::string out;
        for (;;) {
            ssize_t avail = 0;
            auto* p = static_cast<const char*>(__archive_read_ahead(as_read(a), step, &avail));
            if (p == nullptr) {
                if (avail <= 0)
                    break;
                p = static_cast<const char*>(__archive_read_ahead(as_read(a), static_cast<std::size_t>(avail), &avail));
            }
            std::size_t n = std::min<std::size_t>(step, static_cast<std::size_t>(avail));
            out.append(p, n);
            __archive_read_consume(as_read(a), static_cast<std::int64_t>(n));
        }
        return out;
    }
    std::string dir_;
};

// Puts `fd` in place of standard input for the life of the object.
class stdin_swap {
public:
    explicit stdin_swap(int fd) : saved_(::dup(0)) { ::dup2(fd, 0); }
    ~stdin_swap()
    {
        ::dup2(saved_, 0);
        ::close(saved_);
    }
    stdin_swap(const stdin_swap&) = delete;
    stdin_swap& operator=(const stdin_swap&) = delete;
private:
    int saved_;
};

std::string pattern(std::size_t n)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

} // namespace

TEST_F(ReadSourceTest, FileNameAndDescriptorReadTheWholeFile)
{
    std::string data = pattern(25000);
    std::string p = write_file("f", data);
    for (bool by_name : {true, false}) {
        SCOPED_TRACE(by_name);
        handle a(archive_read_new());
        int fd = by_name ? -1 : ::open(p.c_str(), O_RDONLY);
        int r = by_name ? archive_read_open_filename(a.get(), p.c_str(), 1000)
                        : archive_read_open_fd(a.get(), fd, 1000);
        ASSERT_EQ(r, ARCHIVE_OK);
        EXPECT_EQ(drain(a.get(), 333), data);
        struct stat st;
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(as_read(a.get())->skip_file_ino, st.st_ino);
        a.reset();
        if (!by_name) {
            EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "the caller's descriptor stays open";
            ::close(fd);
        }
    }
}

// A skip on a regular file passes over exactly what was asked without
// reading it, and the read after it is small: in a listing, what follows a
// skip is one header whose data is skipped in its turn.
TEST_F(ReadSourceTest, ASkipOnARegularFilePassesOverExactlyWithoutReading)
{
    std::string data = pattern(40000);
    std::string p = write_file("f", data);
    handle a(archive_read_new());
    ASSERT_EQ(archive_read_open_filename(a.get(), p.c_str(), 10240), ARCHIVE_OK);
    archive_read* r = as_read(a.get());
    EXPECT_EQ(__archive_read_skip(r, 25000), 25000);
    EXPECT_EQ(a->raw_position, 25000);
    ssize_t avail = 0;
    auto* q = static_cast<const char*>(__archive_read_ahead(r, 1, &avail));
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(*q, data[25000]);
    EXPECT_EQ(avail, 512);
    EXPECT_EQ(drain(a.get(), 100), data.substr(25000));
}

TEST_F(ReadSourceTest, ASkipPastTheEndOfAFileIsTruncation)
{
    std::string p = write_file("f", pattern(5000));
    handle a(archive_read_new());
    ASSERT_EQ(archive_read_open_filename(a.get(), p.c_str(), 1024), ARCHIVE_OK);
    EXPECT_EQ(__archive_read_skip(as_read(a.get()), 10000), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(a.get()), "Truncated input file (needed 10000 bytes, only 5000 available)");
}

TEST_F(ReadSourceTest, APipeIsReadThroughWhenSkipping)
{
    std::string data = pattern(30000);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fds[1]);
    handle a(archive_read_new());
    ASSERT_EQ(archive_read_open_fd(a.get(), fds[0], 10240), ARCHIVE_OK);
    EXPECT_EQ(__archive_read_skip(as_read(a.get()), 25000), 25000);
    EXPECT_EQ(a->error, nullptr);
    EXPECT_EQ(drain(a.get(), 100), data.substr(25000));
    a.reset();
    ::close(fds[0]);
}

TEST_F(ReadSourceTest, StandardInputIsReadToItsEndAndLeftOpen)
{
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        SCOPED_TRACE(name == nullptr ? "null" : "empty");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::string data = pattern(30000);
        ASSERT_EQ(::write(fds[1], data.data(), data.size()), static_cast<ssize_t>(data.size()));
        ::close(fds[1]);
        {
            stdin_swap swap(fds[0]);
            handle a(archive_read_new());
            ASSERT_EQ(archive_read_open_filename(a.get(), name, 10240), ARCHIVE_OK);
            ssize_t avail = 0;
            ASSERT_NE(__archive_read_ahead(as_read(a.get()), 10, &avail), nullptr);
            a.reset();
            EXPECT_NE(::fcntl(0, F_GETFD), -1);
            char c;
            EXPECT_EQ(::read(0, &c, 1), 0) << "the rest of the pipe was read at close";
        }
        ::close(fds[0]);
    }
}

TEST_F(ReadSourceTest, OpenFailuresAreFatalAndLeaveTheHandleNew)
{
    std::string missing = path("missing");
    handle a(archive_read_new());
    EXPECT_EQ(archive_read_open_filename(a.get(), missing.c_str(), 10240), ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(a.get()), ENOENT);
    EXPECT_EQ(std::string(archive_error_string(a.get())), "Failed to open '" + missing + "'");
    EXPECT_EQ(a->state, ARCHIVE_STATE_NEW);

    EXPECT_EQ(archive_read_open_fd(a.get(), -1, 10240), ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(a.get()), EBADF);
    EXPECT_STREQ(archive_error_string(a.get()), "Can't stat fd -1");

    std::string p = write_file("f", "x");
    EXPECT_EQ(archive_read_open_filename(a.get(), p.c_str(), 0), ARCHIVE_FATAL);
    EXPECT_EQ(a->state, ARCHIVE_STATE_NEW);
}

TEST_F(ReadSourceTest, ReadErrorsNameTheSource)
{
    std::string d = path("sub");
    ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
    int dfd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dfd, 0);
    struct {
        bool by_name;
        std::string want;
    } cases[] = {
        {true, "Error reading '" + d + "'"},
        {false, "Error reading fd " + std::to_string(dfd)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        handle a(archive_read_new());
        ASSERT_EQ(c.by_name ? archive_read_open_filename(a.get(), d.c_str(), 512)
                            : archive_read_open_fd(a.get(), dfd, 512),
                  ARCHIVE_OK);
        ssize_t avail = 0;
        EXPECT_EQ(__archive_read_ahead(as_read(a.get()), 1, &avail), nullptr);
        EXPECT_EQ(avail, ARCHIVE_FATAL);
        EXPECT_EQ(archive_errno(a.get()), EISDIR);
        EXPECT_EQ(std::string(archive_error_string(a.get())), c.want);
    }
    ::close(dfd);
}

TEST_F(ReadSourceTest, MemoryIsServedInBlocksOfTheGivenSize)
{
    std::string data = pattern(1000);
    for (std::size_t read_size : {1u, 3u, 999u, 5000u}) {
        SCOPED_TRACE(read_size);
        handle a(archive_read_new());
        ASSERT_EQ(archive_read_open_memory2(a.get(), data.data(), data.size(), read_size), ARCHIVE_OK);
        EXPECT_EQ(__archive_read_skip(as_read(a.get()), 10), 10);
        EXPECT_EQ(drain(a.get(), 17), data.substr(10));
    }
}

// ------------------------------------------------------------ data copying

class DataIntoFdTest : public ReadSourceTest {
protected:
    // Opens a handle on one scripted entry and positions it at its data.
    handle open_entry(scripted_format* s)
    {
        handle a(archive_read_new());
        __archive_read_register_format(as_read(a.get()), s, nullptr, scripted_bid, nullptr, scripted_read_header,
                                       scripted_read_data, nullptr, nullptr);
        static char byte = 'x';
        EXPECT_EQ(archive_read_open_memory(a.get(), &byte, 1), ARCHIVE_OK);
        archive_entry* e;
        EXPECT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_OK);
        return a;
    }
};

TEST_F(DataIntoFdTest, HolesBecomeSeeksInAFileAndZerosInAPipe)
{
    const std::string want = std::string(10, 'a') + std::string(4086, '\0') + std::string(10, 'b') +
                             std::string(100, '\0');
    for (bool to_pipe : {false, true}) {
        SCOPED_TRACE(to_pipe);
        scripted_format s;
        s.blocks = {{0, std::string(10, 'a')}, {4096, std::string(10, 'b')}};
        s.eof_offset = 4206;  // the entry ends in a hole
        handle a = open_entry(&s);
        int fds[2] = {-1, -1};
        int out;
        std::string p = path("out");
        if (to_pipe) {
            ASSERT_EQ(::pipe(fds), 0);
            out = fds[1];
        } else {
            out = ::open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(out, 0);
        }
        EXPECT_EQ(archive_read_data_into_fd(a.get(), out), ARCHIVE_OK);
        std::string got;
        if (to_pipe) {
            ::close(fds[1]);
            got = read_fd_all(fds[0]);
            ::close(fds[0]);
        } else {
            struct stat st;
            ASSERT_EQ(::fstat(out, &st), 0);
            EXPECT_EQ(st.st_size, 4206);
            ::lseek(out, 0, SEEK_SET);
            got = read_fd_all(out);
            ::close(out);
        }
        EXPECT_EQ(got, want);
    }
}

TEST_F(DataIntoFdTest, AFailedWriteIsFatal)
{
    scripted_format s;
    s.blocks = {{0, "abc"}};
    handle a = open_entry(&s);
    int fd = ::open(write_file("ro", "").c_str(), O_RDONLY);
    EXPECT_EQ(archive_read_data_into_fd(a.get(), fd), ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(a.get()), EBADF);
    EXPECT_STREQ(archive_error_string(a.get()), "Write error");
    ::close(fd);
}

TEST_F(DataIntoFdTest, IntoBufferFillsHoles)
{
    scripted_format s;
    s.blocks = {{2, "xy"}};
    handle a = open_entry(&s);
    char buf[8];
    std::memset(buf, '?', sizeof buf);
    EXPECT_EQ(archive_read_data_into_buffer(a.get(), buf, 4), ARCHIVE_OK);
    EXPECT_EQ(std::string(buf, 5), std::string("\0\0xy?", 5));
}

namespace {

// The byte at the stream's current place, or -1 at its end.
int byte_here(archive* a)
{
    ssize_t avail = 0;
    auto* p = static_cast<const unsigned char*>(__archive_read_ahead(as_read(a), 1, &avail));
    return p == nullptr ? -1 : *p;
}

} // namespace

// Regular files (by name, by descriptor, in memory) can seek; a pipe and a
// decoded stream cannot. Positions count from where the input stood at the
// open, so a descriptor opened part way through keeps its own start.
TEST_F(ReadSourceTest, SeekingIsOfferedOnlyWhereTheInputCanMove)
{
    const std::string data = pattern(30000);
    const std::string p = write_file("f", data);
    struct {
        const char* label;
        off_t start;  // where the descriptor stands at the open
        int kind;     // 0 by name, 1 descriptor, 2 memory
    } cases[] = {{"name", 0, 0}, {"descriptor", 0, 1}, {"descriptor part way", 7000, 1}, {"memory", 0, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        handle a(archive_read_new());
        int fd = -1;
        std::string copy = data;
        if (c.kind == 0) {
            ASSERT_EQ(archive_read_open_filename(a.get(), p.c_str(), 4096), ARCHIVE_OK);
        } else if (c.kind == 1) {
            fd = ::open(p.c_str(), O_RDONLY);
            ASSERT_EQ(::lseek(fd, c.start, SEEK_SET), c.start);
            ASSERT_EQ(archive_read_open_fd(a.get(), fd, 4096), ARCHIVE_OK);
        } else {
            ASSERT_EQ(archive_read_open_memory2(a.get(), copy.data(), copy.size(), 4096), ARCHIVE_OK);
        }
        archive_read* r = as_read(a.get());
        const std::string seen = data.substr(static_cast<std::size_t>(c.start));
        const auto size = static_cast<std::int64_t>(seen.size());
        ASSERT_TRUE(orvane::read_can_seek(r));
        EXPECT_EQ(byte_here(a.get()), static_cast<unsigned char>(seen[0]));
        __archive_read_consume(r, 100);
        EXPECT_EQ(orvane::read_seek(r, -10, SEEK_END), size - 10);
        EXPECT_EQ(a->file_position, size - 10);
        EXPECT_EQ(drain(a.get(), 3), seen.substr(seen.size() - 10));
        // Back, forward within what was read ahead, and forward past it.
        for (std::int64_t to : {std::int64_t{5}, std::int64_t{50}, std::int64_t{20000}, std::int64_t{3}}) {
            EXPECT_EQ(orvane::read_seek(r, to, SEEK_SET), to);
            EXPECT_EQ(a->file_position, to);
            EXPECT_EQ(byte_here(a.get()), static_cast<unsigned char>(seen[static_cast<std::size_t>(to)]));
        }
        EXPECT_EQ(orvane::read_seek(r, 4, SEEK_CUR), 7);
        EXPECT_EQ(byte_here(a.get()), static_cast<unsigned char>(seen[7]));
        // Before the start: refused, and the stream stays where it was.
        EXPECT_EQ(orvane::read_seek(r, -1, SEEK_SET), ARCHIVE_FAILED);
        EXPECT_EQ(orvane::read_seek(r, -size - 1, SEEK_END), ARCHIVE_FAILED);
        EXPECT_EQ(a->file_position, 7);
        EXPECT_EQ(byte_here(a.get()), static_cast<unsigned char>(seen[7]));
        a.reset();
        if (fd >= 0)
            ::close(fd);
    }
}

TEST_F(ReadSourceTest, PipesAndDecodedStreamsCannotSeek)
{
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abc", 3), 3);
    ::close(fds[1]);
    handle a(archive_read_new());
    ASSERT_EQ(archive_read_open_fd(a.get(), fds[0], 1024), ARCHIVE_OK);
    EXPECT_FALSE(orvane::read_can_seek(as_read(a.get())));
    EXPECT_EQ(orvane::read_seek(as_read(a.get()), 0, SEEK_SET), ARCHIVE_FAILED);
    EXPECT_EQ(drain(a.get(), 2), "abc");
    a.reset();
    ::close(fds[0]);

    // The file could seek, but a decoder stands between it and the reader.
    const std::string gz = path("f.gz");
    write_file("f", pattern(1000));
    ASSERT_EQ(std::system(("gzip -c '" + path("f") + "' > '" + gz + "'").c_str()), 0);
    handle b(archive_read_new());
    archive_read_support_compression_all(b.get());
    ASSERT_EQ(archive_read_open_filename(b.get(), gz.c_str(), 1024), ARCHIVE_OK);
    EXPECT_NE(as_read(b.get())->client_seek, nullptr);
    EXPECT_FALSE(orvane::read_can_seek(as_read(b.get())));
    EXPECT_EQ(drain(b.get(), 100), pattern(1000));
}

// Reading on without seeking, a file or a pipe is read in ever larger
// pieces, up to 128 KiB; a device keeps to one block per read.
TEST_F(ReadSourceTest, ReadsGrowForFilesAndPipesButNotForDevices)
{
    const std::string data = pattern(1 << 20);
    std::string p = write_file("f", data);
    handle a(archive_read_new());
    ASSERT_EQ(archive_read_open_filename(a.get(), p.c_str(), 10240), ARCHIVE_OK);
    std::vector<ssize_t> blocks;
    std::string got;
    for (;;) {
        ssize_t avail = 0;
        auto* q = static_cast<const char*>(__archive_read_ahead(as_read(a.get()), 1, &avail));
        if (q == nullptr)
            break;
        blocks.push_back(avail);
        got.append(q, static_cast<std::size_t>(avail));
        __archive_read_consume(as_read(a.get()), avail);
    }
    EXPECT_EQ(got, data);
    ASSERT_GE(blocks.size(), 2u);
    EXPECT_EQ(blocks.front(), 10240);
    EXPECT_TRUE(std::is_sorted(blocks.begin(), blocks.end() - 1));
    EXPECT_EQ(*std::max_element(blocks.begin(), blocks.end()), 131072);

    handle z(archive_read_new());
    ASSERT_EQ(archive_read_open_filename(z.get(), "/dev/zero", 10240), ARCHIVE_OK);
    for (int i = 0; i < 6; ++i) {
        ssize_t avail = 0;
        ASSERT_NE(__archive_read_ahead(as_read(z.get()), 1, &avail), nullptr);
        EXPECT_EQ(avail, 10240);
        __archive_read_consume(as_read(z.get()), avail);
    }
}

// A skip seeks by the offset and size seen so far; a file that shrank
// after it was opened must not look like a clean end where data was lost.
TEST_F(ReadSourceTest, AFileThatShrankBehindASeekIsAReadError)
{
    std::string p = write_file("f", pattern(400000));
    handle a(archive_read_new());
    ASSERT_EQ(archive_read_open_filename(a.get(), p.c_str(), 10240), ARCHIVE_OK);
    ASSERT_EQ(__archive_read_skip(as_read(a.get()), 10240), 10240);
    ASSERT_EQ(::truncate(p.c_str(), 100000), 0);
    // The skip trusts the size seen at open; the read after it finds out.
    EXPECT_EQ(__archive_read_skip(as_read(a.get()), 300000), 300000);
    ssize_t avail = 0;
    EXPECT_EQ(__archive_read_ahead(as_read(a.get()), 1, &avail), nullptr);
    EXPECT_EQ(avail, ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(a.get()), EIO);
    EXPECT_EQ(std::string(archive_error_string(a.get())).rfind("Error reading '", 0), 0u)
        << archive_error_string(a.get());
}

// A regular file is read by position; a descriptor that stays open is left
// where plain reads and seeks would have left it, so whoever reads it next
// goes on from there.
TEST_F(ReadSourceTest, AnOpenDescriptorIsLeftWhereReadingStopped)
{
    std::string p = write_file("f", pattern(300000));
    const int fd = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::lseek(fd, 1000, SEEK_SET), 1000);
    std::int64_t raw = 0;
    {
        handle a(archive_read_new());
        ASSERT_EQ(archive_read_open_fd(a.get(), fd, 10240), ARCHIVE_OK);
        ssize_t avail = 0;
        auto* q = static_cast<const char*>(__archive_read_ahead(as_read(a.get()), 1, &avail));
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(*q, pattern(300000)[1000]);
        EXPECT_EQ(__archive_read_skip(as_read(a.get()), 150000), 150000);
        raw = a->raw_position;
        ASSERT_EQ(archive_read_close(a.get()), ARCHIVE_OK);
    }
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 1000 + raw);
    ::close(fd);
}
