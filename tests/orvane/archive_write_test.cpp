// Tests of the write handle: blocking, the standard targets, the skip
// file, format selection and option strings.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <numeric>
#include <string>
#include <system_error>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "archive.h"
#include "archive_private.h"
#include "child_limits.h"

namespace {

// Records every call the handle makes to the client.
struct recorder {
    // Holds the size offered in each call, not the size taken: with max_accept at 700 and 1024
    // bytes offered, the entry is 1024 while bytes grows by 700.
    std::vector<std::size_t> calls;
    std::string bytes;
    std::size_t max_accept = 0;  // 0: take everything offered
    // While this is set, rec_write returns before it records anything, so calls and bytes keep
    // what they held.
    bool fail = false;
    int opens = 0, closes = 0;
    // Handed back by rec_open after the open has been counted, so a refused open still raises
    // opens.
    int open_result = ARCHIVE_OK;
};

int rec_open(archive*, void* d)
{
    auto* r = static_cast<recorder*>(d);
    ++r->opens;
    return r->open_result;
}

// Stands in for the client's write. It returns the number of bytes taken, which may be less than
// n, or -1 after setting an error on the handle. The caller must offer the rest again after a
// short count.
ssize_t rec_write(archive* a, void* d, const void* buff, std::size_t n)
{
    auto* r = static_cast<recorder*>(d);
    if (r->fail) {
        // The text is set on the handle itself, so a test can tell that the client's own error
        // survives up to archive_error_string.
        archive_set_error(a, EIO, "Write error");
        return -1;
    }
    r->calls.push_back(n);
    const std::size_t take = r->max_accept ? std::min(n, r->max_accept) : n;
    r->bytes.append(static_cast<const char*>(buff), take);
    return static_cast<ssize_t>(take);
}

int rec_close(archive*, void* d)
{
    ++static_cast<recorder*>(d)->closes;
    return ARCHIVE_OK;
}

// Owns one write handle for the length of a scope. The destructor finishes it, and finishing
// closes a handle that is still open, so the client callbacks may run at the end of the scope.
// Whatever they use must be declared before the handle, since locals are destroyed in reverse
// order.
struct handle {
    archive* a = archive_write_new();
    ~handle() { archive_write_finish(a); }
    // Gives the tests the private structure behind the public pointer, so they can call the
    // compressor directly or replace function slots. The cast holds because the pointer comes from
    // archive_write_new.
    archive_write* w() const { return static_cast<archive_write*>(a); }
};

// Makes n letters that repeat with period 26, starting at the letter seed % 26. With the bytes
// sent so far as the seed, successive chunks form one unbroken run: after 5000 bytes the next
// letter is 'i', since 5000 % 26 is 8. No byte is zero, so padding can be told from data.
std::string pattern(std::size_t n, std::size_t seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>('a' + (i + seed) % 26);
    return s;
}

} // namespace

TEST(WriteHandle, NewHandleHasTheDefaults)
{
    handle h;
    // An assertion that stops the test, because the lines below reach through the pointer.
    ASSERT_NE(h.a, nullptr);
    EXPECT_EQ(archive_write_get_bytes_per_block(h.a), 10240);
    // -1 means that nobody has decided yet. Opening a target may settle it: a regular file turns
    // it into 1 and a pipe into 0, as the target tests below show.
    EXPECT_EQ(archive_write_get_bytes_in_last_block(h.a), -1);
    EXPECT_EQ(h.w()->zero_block_size, 1024u);
    EXPECT_TRUE(std::all_of(h.w()->zero_block, h.w()->zero_block + 1024, [](unsigned char c) { return c == 0; }));
}

// The none compressor's write, driven directly: what reaches the client
// for a sequence of writes and a last-block setting.
TEST(WriteHandle, BlocksOutputByTheLastBlockRule)
{
    // The last piece is rounded up to a multiple of in_last, but to no more than a block. 1000
    // bytes at 512 become 1024. 1724 bytes at a block of 1024 leave 700, which at 600 would round
    // to 1200 and is cut to 1024. For 5000 and then 20000 bytes, 5240 of the second write complete
    // the first block, another 10240 go out as the second, and 4520 stay for the close.
    struct {
        const char* what;
        int per_block, in_last;
        std::vector<std::size_t> writes;
        std::vector<std::size_t> want_calls;
    } cases[] = {
        {"short last block", 10240, 1, {3072}, {3072}},
        {"padded to a block", 10240, 0, {3072}, {10240}},
        {"undecided pads too", 10240, -1, {3072}, {10240}},
        {"granule 512", 10240, 512, {1000}, {1024}},
        {"granule capped at a block", 1024, 600, {1724}, {1024, 1024}},
        {"head fill, middle direct, tail held", 10240, 1, {5000, 20000}, {10240, 10240, 4520}},
        {"one whole block waits for close", 10240, 1, {10240}, {10240}},
        {"unblocked", 0, 0, {100, 5000}, {100, 5000}},
        {"nothing written", 10240, 0, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        recorder r;  // outlives the handle, which writes at finish
        handle h;
        archive_write_set_bytes_per_block(h.a, c.per_block);
        archive_write_set_bytes_in_last_block(h.a, c.in_last);
        // No format is selected, so closing adds no end marker and the client sees just the bytes
        // written here plus padding.
        ASSERT_EQ(archive_write_open(h.a, &r, rec_open, rec_write, rec_close), ARCHIVE_OK);
        std::string sent;
        for (std::size_t n : c.writes) {
            // The seed is the length sent so far, so a chunk that is lost, repeated or swapped
            // breaks the run of letters.
            const std::string chunk = pattern(n, sent.size());
            ASSERT_EQ(h.w()->compressor.write(h.w(), chunk.data(), chunk.size()), ARCHIVE_OK);
            sent += chunk;
        }
        ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);
        EXPECT_EQ(r.calls, c.want_calls);
        ASSERT_GE(r.bytes.size(), sent.size());
        EXPECT_EQ(r.bytes.substr(0, sent.size()), sent);
        // Whatever follows the data must be zero padding. With no padding the search starts at the
        // end of the string and also gives npos.
        EXPECT_EQ(r.bytes.find_first_not_of('\0', sent.size()), std::string::npos);
        // The uncompressed position leaves the padding out and the compressed one counts it: 3072
        // bytes padded to a block give 3072 and 10240.
        EXPECT_EQ(archive_position_uncompressed(h.a), static_cast<std::int64_t>(sent.size()));
        EXPECT_EQ(archive_position_compressed(h.a), static_cast<std::int64_t>(r.bytes.size()));
        EXPECT_EQ(r.opens, 1);
        EXPECT_EQ(r.closes, 1);
    }
}

TEST(WriteHandle, WholeBlockIsHeldUntilTheNextWrite)
{
    recorder r;  // outlives the handle, which writes at finish
    handle h;
    archive_write_set_bytes_in_last_block(h.a, 1);
    ASSERT_EQ(archive_write_open(h.a, &r, nullptr, rec_write, nullptr), ARCHIVE_OK);
    const std::string block(10240, 'x');
    ASSERT_EQ(h.w()->compressor.write(h.w(), block.data(), block.size()), ARCHIVE_OK);
    // A full block may turn out to be the last one, and only the close knows how the last one
    // ends, so nothing has gone out yet.
    EXPECT_TRUE(r.calls.empty());
    // One more byte proves that the held block was not the last and releases it. The "y" itself is
    // written when the handle is finished at the end of the scope.
    ASSERT_EQ(h.w()->compressor.write(h.w(), "y", 1), ARCHIVE_OK);
    EXPECT_EQ(r.calls, std::vector<std::size_t>{10240});
}

// A client that takes less than offered still receives every byte once.
TEST(WriteHandle, ShortClientWritesLoseNothing)
{
    // 0 takes the unblocked path and 1024 the buffered one; both have to offer again what the
    // client left.
    for (int per_block : {0, 1024}) {
        SCOPED_TRACE(per_block);
        recorder r;  // outlives the handle, which writes at finish
        handle h;
        // Smaller than a block and than the whole write. Unblocked, the 5000 bytes need at least
        // eight calls, as seven take 4900.
        r.max_accept = 700;
        archive_write_set_bytes_per_block(h.a, per_block);
        archive_write_set_bytes_in_last_block(h.a, 1);
        ASSERT_EQ(archive_write_open(h.a, &r, nullptr, rec_write, nullptr), ARCHIVE_OK);
        const std::string data = pattern(5000, 3);
        ASSERT_EQ(h.w()->compressor.write(h.w(), data.data(), data.size()), ARCHIVE_OK);
        ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);
        // The contents are compared and not the calls: a retry shows up as a further call, but
        // must neither drop nor repeat a byte.
        EXPECT_EQ(r.bytes, data);
    }
}

TEST(WriteHandle, ClientWriteFailureIsFatal)
{
    for (int per_block : {0, 10240}) {
        SCOPED_TRACE(per_block);
        recorder r;  // outlives the handle, which writes at finish
        handle h;
        r.fail = true;
        archive_write_set_bytes_per_block(h.a, per_block);
        // A format is needed here because the failure is provoked through archive_write_header and
        // not through the compressor.
        ASSERT_EQ(archive_write_set_format_ustar(h.a), ARCHIVE_OK);
        ASSERT_EQ(archive_write_open(h.a, &r, nullptr, rec_write, rec_close), ARCHIVE_OK);
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, "f");
        archive_entry_set_mode(e, AE_IFREG | 0644);
        // Kept in a variable so that the entry can be freed before the two cases are told apart.
        // The ustar header is 512 bytes: it fits in a block of 10240 and stays there, but has no
        // buffer to wait in when the block size is 0.
        const int hr = archive_write_header(h.a, e);
        archive_entry_free(e);
        if (per_block == 0) {
            EXPECT_EQ(hr, ARCHIVE_FATAL);  // unblocked: the header goes out at once
        } else {
            EXPECT_EQ(hr, ARCHIVE_OK);     // blocked: the failure shows at close
        }
        // Both paths end the same way: the close is fatal, the client's message is still on the
        // handle, and the client's close has run once even though its writes failed.
        EXPECT_EQ(archive_write_close(h.a), ARCHIVE_FATAL);
        EXPECT_STREQ(archive_error_string(h.a), "Write error");
        EXPECT_EQ(r.closes, 1);
    }
}

TEST(WriteHandle, FailedClientOpenIsReturnedAndCloseStillCallsClose)
{
    recorder r;  // outlives the handle, which writes at finish
    handle h;
    // Set before the open, as rec_open reads it during that call.
    r.open_result = ARCHIVE_FATAL;
    ASSERT_EQ(archive_write_set_format_pax_restricted(h.a), ARCHIVE_OK);
    EXPECT_EQ(archive_write_open(h.a, &r, rec_open, rec_write, rec_close), ARCHIVE_FATAL);
    // Nothing can be written through a handle that did not open.
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, "f");
    archive_entry_set_mode(e, AE_IFREG | 0644);
    EXPECT_EQ(archive_write_header(h.a, e), ARCHIVE_FATAL);
    archive_entry_free(e);
    // The close succeeds because no output was owed. It does not write an end marker, which the
    // empty list of calls confirms, yet the client still gets its close and can release what its
    // open acquired.
    EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
    EXPECT_TRUE(r.calls.empty());
    EXPECT_EQ(r.closes, 1);
}

TEST(WriteHandle, ClosingAnUnopenedHandleCallsNothing)
{
    recorder r;
    // A bare pointer in place of the handle struct, because the result of archive_write_finish is
    // itself under test and the struct's destructor would finish the archive a second time.
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_pax(a), ARCHIVE_OK);
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    // The state moves to closed although there was no target to close, and the handle still has to
    // be finished to be released.
    EXPECT_EQ(a->state, ARCHIVE_STATE_CLOSED);
    EXPECT_EQ(archive_write_finish(a), ARCHIVE_OK);
}

TEST(WriteHandle, FinishAfterCloseDoesNotCloseAgain)
{
    recorder r;
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_ustar(a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open(a, &r, rec_open, rec_write, rec_close), ARCHIVE_OK);
    ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
    // A copy taken between the close and the finish. Equal lists afterwards mean that the finish
    // wrote neither a second end marker nor more padding.
    const auto calls = r.calls;
    EXPECT_EQ(archive_write_finish(a), ARCHIVE_OK);
    EXPECT_EQ(r.calls, calls);
    EXPECT_EQ(r.closes, 1);
}

TEST(WriteHandle, FinishClosesAnOpenHandle)
{
    recorder r;
    archive* a = archive_write_new();
    ASSERT_EQ(archive_write_set_format_ustar(a), ARCHIVE_OK);
    // Without this the last block would be padded to 10240 bytes, and the comparison with the bare
    // end marker below would fail.
    archive_write_set_bytes_in_last_block(a, 1);
    ASSERT_EQ(archive_write_open(a, &r, rec_open, rec_write, rec_close), ARCHIVE_OK);
    EXPECT_EQ(archive_write_finish(a), ARCHIVE_OK);
    EXPECT_EQ(r.bytes, std::string(1024, '\0'));  // the end marker
    EXPECT_EQ(r.closes, 1);
}

TEST(WriteHandle, SkipFileRefusesOnlyTheOutputItself)
{
    // An entry is refused when device and inode both match the skip file and neither is 0. A zero
    // in either place means that no skip file is known, so the last two rows pass although their
    // numbers are equal.
    struct {
        dev_t skip_dev;
        ino_t skip_ino;
        dev_t dev;
        std::int64_t ino;
        int want;
    } cases[] = {
        {5, 7, 5, 7, ARCHIVE_FAILED},
        {5, 7, 5, 8, ARCHIVE_OK},   // same device, other inode
        {5, 7, 6, 7, ARCHIVE_OK},
        {0, 7, 0, 7, ARCHIVE_OK},   // device 0 disables the check
        {5, 0, 5, 0, ARCHIVE_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.skip_dev << "/" << c.skip_ino << " vs " << c.dev << "/" << c.ino);
        recorder r;  // outlives the handle, which writes at finish
        handle h;
        archive_write_set_bytes_in_last_block(h.a, 1);
        ASSERT_EQ(archive_write_set_format_ustar(h.a), ARCHIVE_OK);
        ASSERT_EQ(archive_write_open(h.a, &r, nullptr, rec_write, nullptr), ARCHIVE_OK);
        // The comparison takes place in archive_write_header, so setting the pair after the open
        // and before the header is early enough.
        archive_write_set_skip_file(h.a, c.skip_dev, c.skip_ino);
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, "f");
        archive_entry_set_mode(e, AE_IFREG | 0644);
        archive_entry_set_dev(e, c.dev);
        archive_entry_set_ino64(e, c.ino);
        EXPECT_EQ(archive_write_header(h.a, e), c.want);
        archive_entry_free(e);
        if (c.want == ARCHIVE_FAILED) {
            // The refusal concerns this one entry and not the archive. No system call failed, so
            // the error number is 0, and the state still expects a header, so the caller can go on
            // with the next entry or close.
            EXPECT_STREQ(archive_error_string(h.a), "Can't add archive to itself");
            EXPECT_EQ(archive_errno(h.a), 0);
            EXPECT_EQ(h.a->state, ARCHIVE_STATE_HEADER);
        }
        ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);
        // An accepted entry gives a header of 512 bytes and the end marker of 1024, together 1536.
        // A refused one leaves no trace, so the end marker stands alone.
        EXPECT_EQ(r.bytes.size(), c.want == ARCHIVE_OK ? 1536u : 1024u);
    }
}

// ------------------------------------------------------------------ targets

namespace {

// A temporary directory of its own for one test, removed with its contents when the scope ends.
// Tests declare it before the handle, so the handle has finished its output before the directory
// goes.
struct scratch {
    std::string dir;
    scratch()
    {
        // A writable array and not a pointer to a literal, because mkdtemp replaces the X
        // characters in place.
        char t[] = "/tmp/orvane-write-XXXXXX";
        dir = mkdtemp(t);
    }
    ~scratch() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string path(const std::string& n) const { return dir + "/" + n; }
};

// Compares a whole file with the wanted bytes. A file that cannot be opened reads as empty. The
// result is a bare bool, so a mismatch between archives of several megabytes does not print them
// both.
bool slurp_equal(const std::string& p, const std::string& want)
{
    std::ifstream f(p, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str() == want;
}

// Gives -1 when the file cannot be examined, a size no expectation here asks for.
off_t file_size(const std::string& p)
{
    struct stat st;
    return stat(p.c_str(), &st) == 0 ? st.st_size : -1;
}

// An empty tar archive: just the end marker.
int write_empty_tar(archive* a)
{
    // Just selects the format. The end marker, 1024 zero bytes, is written by the close, so the
    // caller must still open a target and close it.
    if (archive_write_set_format_ustar(a) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    return ARCHIVE_OK;
}

} // namespace

TEST(WriteTargets, RegularFileEndsShortUnlessAsked)
{
    scratch s;
    // -1 leaves the choice to the target and 0 asks for a full last block.
    for (int in_last : {-1, 0}) {
        SCOPED_TRACE(in_last);
        handle h;
        write_empty_tar(h.a);
        archive_write_set_bytes_in_last_block(h.a, in_last);
        ASSERT_EQ(archive_write_open_filename(h.a, s.path("a.tar").c_str()), ARCHIVE_OK);
        // The open turns the undecided value into 1 for a regular file, so the 1024 bytes of the
        // end marker go out unpadded. An explicit 0 is respected and gives 10240.
        if (in_last < 0) {
            EXPECT_EQ(archive_write_get_bytes_in_last_block(h.a), 1);
        }
        ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);
        EXPECT_EQ(file_size(s.path("a.tar")), in_last < 0 ? 1024 : 10240);
    }
}

TEST(WriteTargets, TheOutputFileIsTheSkipFile)
{
    scratch s;
    handle h;
    write_empty_tar(h.a);
    ASSERT_EQ(archive_write_open_filename(h.a, s.path("a.tar").c_str()), ARCHIVE_OK);
    struct stat st;
    // Examined after the open, because it is the open that creates the file.
    ASSERT_EQ(stat(s.path("a.tar").c_str(), &st), 0);
    EXPECT_EQ(h.w()->skip_dev, st.st_dev);
    EXPECT_EQ(h.w()->skip_ino, st.st_ino);
    archive_entry* e = archive_entry_new();
    // Brings device and inode into the entry, the two numbers that the check compares. The name
    // set on the next line plays no part in the refusal.
    archive_entry_copy_stat(e, &st);
    archive_entry_copy_pathname(e, "a.tar");
    EXPECT_EQ(archive_write_header(h.a, e), ARCHIVE_FAILED);
    archive_entry_free(e);
}

TEST(WriteTargets, PipeAndStandardOutputGetWholeBlocks)
{
    // A pipe through a descriptor.
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        handle h;
        write_empty_tar(h.a);
        // A pipe settles the undecided setting as 0, so its last block is padded to the full size.
        ASSERT_EQ(archive_write_open_fd(h.a, fds[1]), ARCHIVE_OK);
        EXPECT_EQ(archive_write_get_bytes_in_last_block(h.a), 0);
        // The single block of 10240 bytes fits in the pipe's own buffer, so the close can complete
        // before anything is read.
        ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);
        // The handle leaves the descriptor open, so the test has to close it. Otherwise the read
        // loop would never see the end of the pipe.
        close(fds[1]);
        std::size_t total = 0;
        char buf[4096];
        ssize_t n;
        while ((n = read(fds[0], buf, sizeof buf)) > 0)
            total += static_cast<std::size_t>(n);
        close(fds[0]);
        EXPECT_EQ(total, 10240u);
    }
    // Standard output, by an absent name, even when it is a regular file.
    scratch s;
    // The cast gives both elements the same type, which the list in the loop needs. A null name
    // and an empty one must both mean standard output.
    for (const char* name : {static_cast<const char*>(nullptr), ""}) {
        // Empties the stdio buffer first, or earlier test output could land in the file that is
        // about to take the place of descriptor 1.
        std::fflush(stdout);
        const int saved = dup(1);
        const int fd = open(s.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        dup2(fd, 1);
        close(fd);
        int in_last;
        {
            handle h;
            write_empty_tar(h.a);
            // These checks continue after a failure on purpose: an ASSERT would return from the
            // test with descriptor 1 still pointing at the file.
            EXPECT_EQ(archive_write_open_filename(h.a, name), ARCHIVE_OK);
            in_last = archive_write_get_bytes_in_last_block(h.a);
            EXPECT_EQ(archive_write_close(h.a), ARCHIVE_OK);
        }
        dup2(saved, 1);
        close(saved);
        // Checked after the real standard output is back, so a failure message reaches it.
        EXPECT_EQ(in_last, 0);
        // A regular file opened by name would end at 1024 bytes. As standard output it is padded
        // like a pipe.
        EXPECT_EQ(file_size(s.path("out")), 10240);
    }
}

TEST(WriteTargets, DescriptorStaysOpenAfterClose)
{
    scratch s;
    const int fd = open(s.path("a.tar").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    {
        handle h;
        write_empty_tar(h.a);
        ASSERT_EQ(archive_write_open_fd(h.a, fd), ARCHIVE_OK);
        EXPECT_EQ(archive_write_get_bytes_in_last_block(h.a), 1);
        ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);
    }
    // The write succeeds only if neither the close nor the finish closed the caller's descriptor.
    // It lands right after the archive, hence 1024 + 1 bytes below.
    EXPECT_EQ(write(fd, "z", 1), 1);
    close(fd);
    EXPECT_EQ(file_size(s.path("a.tar")), 1025);
}

TEST(WriteTargets, OpenFailuresNameTheTarget)
{
    {
        handle h;
        write_empty_tar(h.a);
        EXPECT_EQ(archive_write_open_filename(h.a, "/nonexistent-dir/a.tar"), ARCHIVE_FATAL);
        EXPECT_STREQ(archive_error_string(h.a), "Failed to open '/nonexistent-dir/a.tar'");
        EXPECT_EQ(archive_errno(h.a), ENOENT);
    }
    {
        handle h;
        write_empty_tar(h.a);
        // A number that is not open in the process. The target examines the descriptor during the
        // open, so the mistake is reported there and not at the first write.
        EXPECT_EQ(archive_write_open_fd(h.a, 987), ARCHIVE_FATAL);
        EXPECT_STREQ(archive_error_string(h.a), "Couldn't stat fd 987");
        EXPECT_EQ(archive_errno(h.a), EBADF);
    }
}

TEST(WriteTargets, MemoryTargetCountsAndRefusesOverflow)
{
    // The filler makes untouched bytes visible: after an archive of 1024 zeros, the next byte must
    // still be 0xAA.
    std::vector<unsigned char> buf(4096, 0xAA);
    // Starts with a value that no correct result has, so a count that was never stored would be
    // noticed.
    std::size_t used = 99;
    {
        handle h;
        write_empty_tar(h.a);
        ASSERT_EQ(archive_write_open_memory(h.a, buf.data(), buf.size(), &used), ARCHIVE_OK);
        ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);
    }
    // The memory target does not pad when the setting is left undecided, so the count is that of
    // the end marker alone.
    EXPECT_EQ(used, 1024u);
    EXPECT_TRUE(std::all_of(buf.begin(), buf.begin() + 1024, [](unsigned char c) { return c == 0; }));
    EXPECT_EQ(buf[1024], 0xAA);

    handle h;
    write_empty_tar(h.a);
    archive_write_set_bytes_in_last_block(h.a, 0);  // a whole block does not fit
    ASSERT_EQ(archive_write_open_memory(h.a, buf.data(), buf.size(), &used), ARCHIVE_OK);
    // The padded block of 10240 bytes is offered at the close and exceeds the 4096 available. It
    // is refused as a whole.
    EXPECT_EQ(archive_write_close(h.a), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(h.a), "Buffer exhausted");
    // The variable held 1024 from the first archive, so 0 shows that the count starts over and
    // that a refused block adds nothing to it.
    EXPECT_EQ(used, 0u);
}

// ------------------------------------------------------------------ formats

TEST(WriteFormatSelection, ByCode)
{
    // The general tar code selects the restricted pax writer. Codes that are defined but cannot be
    // selected for writing, such as the GNU tar one, fail in the same way as a number that means
    // nothing. The format column is not looked at in the failing rows.
    struct {
        int code;
        int want_result;
        int want_format;
    } cases[] = {
        {ARCHIVE_FORMAT_TAR, ARCHIVE_OK, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED},
        {ARCHIVE_FORMAT_TAR_USTAR, ARCHIVE_OK, ARCHIVE_FORMAT_TAR_USTAR},
        {ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, ARCHIVE_OK, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE},
        {ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, ARCHIVE_OK, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED},
        {ARCHIVE_FORMAT_TAR_GNUTAR, ARCHIVE_FATAL, 0},
        {ARCHIVE_FORMAT_AR_GNU, ARCHIVE_FATAL, 0},
        {ARCHIVE_FORMAT_ISO9660, ARCHIVE_FATAL, 0},
        {ARCHIVE_FORMAT_EMPTY, ARCHIVE_FATAL, 0},
        {12345, ARCHIVE_FATAL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        handle h;
        EXPECT_EQ(archive_write_set_format(h.a, c.code), c.want_result);
        if (c.want_result == ARCHIVE_OK) {
            EXPECT_EQ(archive_format(h.a), c.want_format);
        } else {
            EXPECT_STREQ(archive_error_string(h.a), "No such format");
            EXPECT_EQ(archive_errno(h.a), ARCHIVE_ERRNO_PROGRAMMER);
        }
    }
}

TEST(WriteFormatSelection, ByName)
{
    // A null format name marks the rows that must fail. Note that "pax" and "posix" select the
    // full interchange format and not the restricted one.
    struct {
        const char* name;
        int want_format;
        const char* want_format_name;
    } cases[] = {
        {"ustar", ARCHIVE_FORMAT_TAR_USTAR, "POSIX ustar"},
        {"pax", ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange"},
        {"posix", ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange"},
        {"USTAR", 0, nullptr},  // names are case-sensitive
        {"tar", 0, nullptr},
        {"", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        handle h;
        const int r = archive_write_set_format_by_name(h.a, c.name);
        if (c.want_format_name != nullptr) {
            EXPECT_EQ(r, ARCHIVE_OK);
            EXPECT_EQ(archive_format(h.a), c.want_format);
            EXPECT_STREQ(archive_format_name(h.a), c.want_format_name);
        } else {
            EXPECT_EQ(r, ARCHIVE_FATAL);
            // The message repeats the name that was asked for, also when it is empty. Comparing
            // with a std::string compares the characters and not the pointers.
            EXPECT_EQ(archive_error_string(h.a), "No such format '" + std::string(c.name) + "'");
        }
    }
    // The restricted variant has no row in the table, so its display name is checked through its
    // own setter.
    handle h;
    ASSERT_EQ(archive_write_set_format_pax_restricted(h.a), ARCHIVE_OK);
    EXPECT_STREQ(archive_format_name(h.a), "restricted POSIX pax interchange");
}

// The sanitizer's leak check proves that each selection released the one before.
TEST(WriteFormatSelection, ASecondFormatReplacesTheFirst)
{
    recorder r;  // outlives the handle, which writes at finish
    handle h;
    archive_write_set_bytes_in_last_block(h.a, 1);
    ASSERT_EQ(archive_write_set_format_pax(h.a), ARCHIVE_OK);
    ASSERT_EQ(archive_write_set_format_ustar(h.a), ARCHIVE_OK);
    // Selects the format already in place, so a replacement by itself is covered as well as a
    // replacement by another format.
    ASSERT_EQ(archive_write_set_format(h.a, ARCHIVE_FORMAT_TAR_USTAR), ARCHIVE_OK);
    ASSERT_EQ(archive_write_open(h.a, &r, nullptr, rec_write, nullptr), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_copy_pathname(e, "f");
    archive_entry_set_mode(e, AE_IFREG | 0644);
    ASSERT_EQ(archive_write_header(h.a, e), ARCHIVE_OK);
    archive_entry_free(e);
    ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);
    EXPECT_EQ(r.bytes.size(), 512u + 1024u);  // ustar: no extended header
}

namespace {

// Pairs a setter with its name, because the misuse messages quote the function's name and a
// pointer cannot supply it.
struct named_setter {
    const char* name;
    int (*set)(archive*);
};

// Read by both the misuse test and the test of all pairs. The list is kept by hand: a setter
// missing here is covered by neither.
constexpr named_setter every_format_setter[] = {
    {"archive_write_set_format_ar_bsd", archive_write_set_format_ar_bsd},
    {"archive_write_set_format_ar_svr4", archive_write_set_format_ar_svr4},
    {"archive_write_set_format_cpio", archive_write_set_format_cpio},
    {"archive_write_set_format_cpio_newc", archive_write_set_format_cpio_newc},
    {"archive_write_set_format_mtree", archive_write_set_format_mtree},
    {"archive_write_set_format_pax", archive_write_set_format_pax},
    {"archive_write_set_format_pax_restricted", archive_write_set_format_pax_restricted},
    {"archive_write_set_format_shar", archive_write_set_format_shar},
    {"archive_write_set_format_shar_dump", archive_write_set_format_shar_dump},
    {"archive_write_set_format_ustar", archive_write_set_format_ustar},
    {"archive_write_set_format_zip", archive_write_set_format_zip},
};

} // namespace

// A setter on the wrong kind of handle used to write into its memory, and
// one after a header made the entry's data vanish: both are misuse, and
// misuse stops the process as every other call's state check does.
TEST(WriteFormatSelectionDeathTest, EverySetterChecksKindAndState)
{
    // Makes googletest run each death statement in a freshly started copy of the test program
    // rather than in a plain fork, which matters in a program that also starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& s : every_format_setter) {
        SCOPED_TRACE(s.name);
        EXPECT_DEATH(
            {
                archive* r = archive_read_new();
                s.set(r);
            },
            std::string("INTERNAL ERROR: Function ") + s.name + " invoked with invalid struct archive structure");
        // The header announces 3 bytes of data, which moves the handle from 'new' through 'header'
        // to 'data'. The setter is then called while those bytes are still owed.
        EXPECT_DEATH(
            {
                recorder rec;
                handle h;
                archive_write_set_format_ustar(h.a);
                archive_write_open(h.a, &rec, nullptr, rec_write, nullptr);
                archive_entry* e = archive_entry_new();
                archive_entry_copy_pathname(e, "f");
                archive_entry_set_mode(e, AE_IFREG | 0644);
                archive_entry_set_size(e, 3);
                archive_write_header(h.a, e);
                s.set(h.a);
            },
            std::string("INTERNAL ERROR: Function '") + s.name +
                "' invoked with archive structure in state 'data', should be in state 'new'");
    }
}

// Each setter fills the whole slot: a handle set twice in turn to every
// format still names the last one and writes with it.
TEST(WriteFormatSelection, EverySetterFillsTheSlot)
{
    // Goes through the eleven setters against themselves, 121 pairs, including each one followed
    // by itself.
    for (const auto& first : every_format_setter) {
        for (const auto& second : every_format_setter) {
            handle h;
            ASSERT_EQ(first.set(h.a), ARCHIVE_OK);
            ASSERT_EQ(second.set(h.a), ARCHIVE_OK);
            // The reference: a handle that has known only the second format. Any difference from
            // it must be a remnant of the first.
            handle fresh;
            ASSERT_EQ(second.set(fresh.a), ARCHIVE_OK);
            EXPECT_EQ(archive_format(h.a), archive_format(fresh.a)) << first.name << " then " << second.name;
            EXPECT_STREQ(archive_format_name(h.a), archive_format_name(fresh.a));
            // This flag lies on the handle and not in the slot, so replacing the slot does not
            // reset it; the setter has to assign it.
            EXPECT_EQ(h.w()->pad_before_compress, fresh.w()->pad_before_compress);
            EXPECT_EQ(h.w()->format_slot.data, fresh.w()->format_slot.data);
            EXPECT_EQ(h.w()->format_slot.options, fresh.w()->format_slot.options);
        }
    }
}

// ------------------------------------------------------------------ options

namespace {

// Shared by the option tests, since a plain function pointer has nowhere else to keep its record.
// Clear it before each call under test, or entries from an earlier case remain.
std::vector<std::string> seen_options;

// Stands in for a module's option function and records each pair it is given. A null value, which
// "!flag" produces, is stored as "(none)". The key decides the result: "good" and "flag" are
// accepted, "fatal" is fatal, and other keys give a warning.
int fake_options(archive_write*, const char* key, const char* value)
{
    seen_options.push_back(std::string(key) + "=" + (value ? value : "(none)"));
    if (std::strcmp(key, "fatal") == 0)
        return ARCHIVE_FATAL;
    return std::strcmp(key, "good") == 0 || std::strcmp(key, "flag") == 0 ? ARCHIVE_OK : ARCHIVE_WARN;
}

} // namespace

TEST(WriteOptions, FormatOptionsReachTheFormat)
{
    // A bare key arrives with the value "1". A prefix that names another module makes the option
    // pass by unseen, without a warning. After a refused key the parsing goes on and the warning
    // is remembered, so "bad=1,good=4" delivers both; after a fatal result it stops, so "good"
    // never arrives in "fatal,good".
    struct {
        const char* opts;
        int want;
        std::vector<std::string> want_seen;
        const char* want_error;
    } cases[] = {
        {"good=1", ARCHIVE_OK, {"good=1"}, nullptr},
        {"ustar:good=2,flag", ARCHIVE_OK, {"good=2", "flag=1"}, nullptr},
        {"!flag", ARCHIVE_OK, {"flag=(none)"}, nullptr},
        {"pax:good=3", ARCHIVE_OK, {}, nullptr},  // for another module
        {"bad=1,good=4", ARCHIVE_WARN, {"bad=1", "good=4"}, "Unsupported option ``bad''"},
        {"fatal,good", ARCHIVE_FATAL, {"fatal=1"}, nullptr},
        {"=x", ARCHIVE_WARN, {}, "Malformed options string."},
        {"", ARCHIVE_OK, {}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opts);
        handle h;
        ASSERT_EQ(archive_write_set_format_ustar(h.a), ARCHIVE_OK);
        // Must come after the format is selected, because the setter fills the slot and would
        // overwrite this pointer.
        h.w()->format_slot.options = fake_options;
        seen_options.clear();
        EXPECT_EQ(archive_write_set_format_options(h.a, c.opts), c.want);
        EXPECT_EQ(seen_options, c.want_seen);
        if (c.want_error) {
            EXPECT_STREQ(archive_error_string(h.a), c.want_error);
            EXPECT_EQ(archive_errno(h.a), ARCHIVE_ERRNO_MISC);
        }
    }
}

TEST(WriteOptions, FormatWithoutOptionsIgnoresThem)
{
    handle h;
    ASSERT_EQ(archive_write_set_format_ustar(h.a), ARCHIVE_OK);
    // A format with no option function accepts whatever it is given. A compressor without one
    // warns instead, as the next test shows, and archive_write_set_options has to combine the two
    // answers.
    EXPECT_EQ(archive_write_set_format_options(h.a, "anything=1"), ARCHIVE_OK);
}

TEST(WriteOptions, CompressorOptions)
{
    {
        handle h;  // the none compressor takes no options
        EXPECT_EQ(archive_write_set_compressor_options(h.a, "level=3"), ARCHIVE_WARN);
        // With no option function the string is not taken apart, so the message quotes all of it
        // and not just the key.
        EXPECT_STREQ(archive_error_string(h.a), "Unsupported option ``level=3''");
        EXPECT_EQ(archive_write_set_compressor_options(h.a, nullptr), ARCHIVE_OK);
    }
    handle h;
    h.w()->compressor.options = fake_options;
    // The name is what a prefix is compared with: "fake:" now addresses this compressor, while
    // "other:" is passed over and does not spoil the result.
    h.w()->compression_name = "fake";
    seen_options.clear();
    EXPECT_EQ(archive_write_set_compressor_options(h.a, "fake:good=9,other:good=1"), ARCHIVE_OK);
    EXPECT_EQ(seen_options, std::vector<std::string>{"good=9"});
    // An equals sign with nothing behind it is an error of its own, different from a key that the
    // module refuses.
    EXPECT_EQ(archive_write_set_compressor_options(h.a, "good=,"), ARCHIVE_WARN);
    EXPECT_STREQ(archive_error_string(h.a), "Illegal format options.");
    h.w()->compressor.options = nullptr;
}

TEST(WriteOptions, SetOptionsWarnsOnlyWhenBothSidesRefuse)
{
    // The handle keeps the none compressor, which refuses these options, so each row turns on the
    // format's answer. One acceptance is enough for success, two refusals give a warning, and a
    // fatal result is not softened by the other side.
    struct {
        const char* opts;
        bool format_takes;
        int want;
    } cases[] = {
        {"good=1", true, ARCHIVE_OK},    // the format takes it, the compressor does not
        {"good=1", false, ARCHIVE_OK},   // a format without options takes all silently
        {"bad=1", true, ARCHIVE_WARN},   // both refuse
        {"fatal", true, ARCHIVE_FATAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opts);
        handle h;
        ASSERT_EQ(archive_write_set_format_ustar(h.a), ARCHIVE_OK);
        if (c.format_takes)
            h.w()->format_slot.options = fake_options;
        EXPECT_EQ(archive_write_set_options(h.a, c.opts), c.want);
    }
}

// ------------------------------------------------------------------ gathered writes

namespace {

// Writes a few pax entries of assorted sizes through `open`, which opens
// the handle on some target. Returns the close status.
// With `large`, a member of 3 MiB follows, more than a writer thread
// holds queued.
template <class Open>
int write_sample_archive(int per_block, Open open, bool large = false)
{
    // The format and block size are set before `open` runs, so `open` can still adjust other
    // settings, such as the last-block rule or the writer thread, before it opens the target.
    handle h;
    archive_write_set_format_pax_restricted(h.a);
    archive_write_set_bytes_per_block(h.a, per_block);
    if (open(h.a) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    // Sizes around the 512-byte tar record, one equal to the default block, and 300000, which
    // exceeds the largest block size used here, 262144. The empty and tiny members put headers and
    // padding close together.
    std::vector<std::size_t> sizes = {0, 1, 511, 512, 10240, 70000, 300000, 3};
    if (large)
        sizes.insert(sizes.end(), {3 * 1024 * 1024 + 17, 5});
    std::size_t k = 0;
    for (std::size_t n : sizes) {
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, ("member" + std::to_string(k++)).c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<std::int64_t>(n));
        // A fixed time, because separate runs are compared byte for byte and must not differ by
        // when they were made.
        archive_entry_set_mtime(e, 1700000000, 0);
        EXPECT_EQ(archive_write_header(h.a, e), ARCHIVE_OK);
        archive_entry_free(e);
        const std::string body = pattern(n, k);
        EXPECT_EQ(archive_write_data(h.a, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    }
    return archive_write_close(h.a);
}

// Reads until the end or an error and does not tell the two apart. On a pipe it waits until each
// copy of the write end is closed.
std::string read_all_fd(int fd)
{
    std::string out;
    char buf[65536];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

// Writes the sample archive through a pipe read by `drain` (with the
// writer thread or not): what comes out is `bytes`, padded with zeros to
// whole blocks.
void expect_piped_sample(int per_block, bool thread, std::string (*drain)(int), bool large,
                         const std::string& bytes)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string piped;
    // The reader must run while the archive is written: the members alone exceed 380000 bytes,
    // more than a pipe holds by default, so the writer would otherwise block for good.
    std::thread reader([&] { piped = drain(fds[0]); });
    // The thread is requested inside the open callback, ahead of the open itself, which is the
    // call that starts it.
    const int st = write_sample_archive(per_block, [&](archive* a) {
        if (thread)
            archive_write_set_write_thread(a, 1);
        return archive_write_open_fd(a, fds[1]);
    }, large);
    // Closed before the join, because the reader returns only when it sees the end of the pipe.
    close(fds[1]);
    reader.join();
    close(fds[0]);
    // The checks that leave the function wait until the reader is joined. Destroying a std::thread
    // that is still joinable ends the process.
    ASSERT_EQ(st, ARCHIVE_OK);
    ASSERT_GE(piped.size(), bytes.size());
    EXPECT_TRUE(piped.compare(0, bytes.size(), bytes) == 0);
    EXPECT_EQ(piped.find_first_not_of('\0', bytes.size()), std::string::npos);
    // Unblocked output has no block size to divide by, and a remainder by 0 is undefined.
    if (per_block > 0) {
        EXPECT_EQ(piped.size() % static_cast<std::size_t>(per_block), 0u);
    }
}

} // namespace

// Files and pipes get larger writes than one block; the bytes must be
// exactly those a client that sees every block gets, at every block size,
// and a client still gets one call per block.
TEST(WriteTargets, GatheredWritesGiveTheBytesOfOneWritePerBlock)
{
    scratch s;
    for (int per_block : {512, 10240, 65536, 262144, 0}) {
        SCOPED_TRACE(per_block);
        // This client's bytes are the reference for the other targets. Its last-block setting of 1
        // matches what a regular file chooses by itself.
        recorder r;
        ASSERT_EQ(write_sample_archive(per_block, [&](archive* a) {
            archive_write_set_bytes_in_last_block(a, 1);
            return archive_write_open(a, &r, nullptr, rec_write, nullptr);
        }), ARCHIVE_OK);
        // The last call may be shorter and is left out. Writing the bound as i + 1 also keeps an
        // empty list from wrapping around below zero.
        for (std::size_t i = 0; per_block > 0 && i + 1 < r.calls.size(); ++i)
            ASSERT_EQ(r.calls[i], static_cast<std::size_t>(per_block)) << "call " << i;

        ASSERT_EQ(write_sample_archive(per_block, [&](archive* a) {
            return archive_write_open_filename(a, s.path("named.tar").c_str());
        }), ARCHIVE_OK);
        EXPECT_TRUE(slurp_equal(s.path("named.tar"), r.bytes));

        const int fd = open(s.path("fd.tar").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write_sample_archive(per_block, [&](archive* a) { return archive_write_open_fd(a, fd); }),
                  ARCHIVE_OK);
        close(fd);
        EXPECT_TRUE(slurp_equal(s.path("fd.tar"), r.bytes));

        // A pipe pads the last block; the rest is the same.
        expect_piped_sample(per_block, false, read_all_fd, false, r.bytes);
    }
}

// A block held back for a larger write must not be lost silently: when it
// cannot be written, closing fails.
TEST(WriteTargets, AGatheredBlockThatCannotBeWrittenFailsTheClose)
{
    struct sigaction ignore{}, old{};
    // With the default action the failing write would end the whole test program in place of
    // returning EPIPE. The old action is put back at the end.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // nobody reads: every write fails with EPIPE
    handle h;
    write_empty_tar(h.a);
    ASSERT_EQ(archive_write_open_fd(h.a, fds[1]), ARCHIVE_OK);
    // The end marker is padded to one block and held, so the first write to the pipe happens
    // inside the close, which is the last call able to report it.
    EXPECT_EQ(archive_write_close(h.a), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(h.a), "Write error");
    EXPECT_EQ(archive_errno(h.a), EPIPE);
    close(fds[1]);
    sigaction(SIGPIPE, &old, nullptr);
}

// ------------------------------------------------------------------ writer thread

namespace {

// The threads of this process by id, with the signals each blocks.
std::map<long, std::uint64_t> thread_masks()
{
    std::map<long, std::uint64_t> masks;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(task.path() / "status");
        std::string line;
        while (std::getline(f, line)) {
            // SigBlk is a hexadecimal mask. The 7 skips the label, and stoull skips the white
            // space after it. A thread that ends before its status is opened yields no line and is
            // simply absent from the result.
            if (line.rfind("SigBlk:", 0) == 0)
                masks[std::stol(task.path().filename().string())] = std::stoull(line.substr(7), nullptr, 16);
        }
    }
    return masks;
}

// Compares with an earlier snapshot, so threads that already existed, such as a test runtime's
// own, are not counted.
std::map<long, std::uint64_t> threads_not_in(const std::map<long, std::uint64_t>& before)
{
    std::map<long, std::uint64_t> added;
    for (const auto& [tid, mask] : thread_masks()) {
        if (before.count(tid) == 0)
            added[tid] = mask;
    }
    return added;
}

// Signal n is bit n - 1 of the mask: SIGPIPE, 13 on Linux, is bit 12, which is the value 0x1000.
bool blocks(std::uint64_t mask, int sig) { return (mask >> (sig - 1)) & 1; }

// Reads a pipe to its end in small, slow reads, so that the writer runs
// ahead and waits for room.
std::string read_slowly(int fd)
{
    std::string out;
    char buf[4096];
    ssize_t n;
    // The pause of a millisecond comes after each 64 reads, so at most 256 KiB pass between two
    // pauses.
    for (int i = 1; (n = read(fd, buf, sizeof buf)) > 0; ++i) {
        out.append(buf, static_cast<std::size_t>(n));
        if (i % 64 == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return out;
}

} // namespace

// A thread only where writes are gathered, only when asked for; it takes
// no signal but those its writes raise, and it is gone after the close.
TEST(WriterThread, RunsOnlyForFilesPipesAndSocketsWhenEnabled)
{
    scratch s;
    int pipe_fds[2], socket_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, socket_fds), 0);
    const int file_fd = open(s.path("fd.tar").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(file_fd, 0);
    std::vector<unsigned char> memory(65536);
    std::size_t used = 0;
    const std::string named = s.path("named.tar");
    // std::function lets lambdas with different captures share one column. The device and memory
    // rows ask for the thread and must not get one.
    struct {
        const char* what;
        bool enable;
        std::function<int(archive*)> open;
        bool want_thread;
    } cases[] = {
        {"named file", true, [&](archive* a) { return archive_write_open_filename(a, named.c_str()); }, true},
        {"named file, not enabled", false,
         [&](archive* a) { return archive_write_open_filename(a, named.c_str()); }, false},
        {"descriptor of a file", true, [&](archive* a) { return archive_write_open_fd(a, file_fd); }, true},
        {"pipe", true, [&](archive* a) { return archive_write_open_fd(a, pipe_fds[1]); }, true},
        {"socket", true, [&](archive* a) { return archive_write_open_fd(a, socket_fds[0]); }, true},
        {"device", true, [&](archive* a) { return archive_write_open_filename(a, "/dev/null"); }, false},
        {"memory", true,
         [&](archive* a) { return archive_write_open_memory(a, memory.data(), memory.size(), &used); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Taken before the handle exists, so whatever appears later belongs to this case.
        const auto before = thread_masks();
        {
            handle h;
            write_empty_tar(h.a);
            // The request succeeds for each kind of target; whether a thread starts is decided by
            // the open.
            ASSERT_EQ(archive_write_set_write_thread(h.a, c.enable ? 1 : 0), ARCHIVE_OK);
            ASSERT_EQ(c.open(h.a), ARCHIVE_OK);
            auto added = threads_not_in(before);
            ASSERT_EQ(added.size(), c.want_thread ? 1u : 0u);
            // A thread may start with every signal blocked (sanitizers do
            // that) and set its own mask a moment later.
            for (int i = 0; i < 2000 && !added.empty() && blocks(added.begin()->second, SIGPIPE); ++i) {
                // At 5 ms a step, 2000 steps allow about ten seconds. The masks are read afresh
                // each time, and the loop ends as soon as SIGPIPE is unblocked.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                added = threads_not_in(before);
            }
            for (const auto& [tid, mask] : added) {
                for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGALRM, SIGCHLD, SIGQUIT})
                    EXPECT_TRUE(blocks(mask, sig)) << "signal " << sig;
                // A failing write raises these two signals in the thread that made it. Were they
                // blocked there, the signal's default action would not end the process as it does
                // for a write on the caller's thread.
                EXPECT_FALSE(blocks(mask, SIGPIPE));
                EXPECT_FALSE(blocks(mask, SIGXFSZ));
            }
            // The pipe and the socket have no reader, but their buffers hold the one block that an
            // empty archive makes, so the close does not wait.
            ASSERT_EQ(archive_write_close(h.a), ARCHIVE_OK);
            // Looked at once after the close, without waiting: the thread must have ended before
            // the close returns, not some time later.
            EXPECT_TRUE(threads_not_in(before).empty());
        }
    }
    for (int fd : {pipe_fds[0], pipe_fds[1], socket_fds[0], socket_fds[1], file_fd})
        close(fd);
}

// The bytes are those of a client that sees every block, for every
// target and block size, also when the ring of buffers fills up.
TEST(WriterThread, WritesTheBytesOfOneWritePerBlock)
{
    scratch s;
    for (int per_block : {512, 10240, 262144, 0}) {
        SCOPED_TRACE(per_block);
        // Filled on the caller's thread through a client, then compared with the threaded targets.
        recorder r;
        ASSERT_EQ(write_sample_archive(per_block, [&](archive* a) {
            archive_write_set_bytes_in_last_block(a, 1);
            return archive_write_open(a, &r, nullptr, rec_write, nullptr);
        }, true), ARCHIVE_OK);

        ASSERT_EQ(write_sample_archive(per_block, [&](archive* a) {
            archive_write_set_write_thread(a, 1);
            return archive_write_open_filename(a, s.path("named.tar").c_str());
        }, true), ARCHIVE_OK);
        EXPECT_TRUE(slurp_equal(s.path("named.tar"), r.bytes));

        const int fd = open(s.path("fd.tar").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write_sample_archive(per_block, [&](archive* a) {
            archive_write_set_write_thread(a, 1);
            return archive_write_open_fd(a, fd);
        }, true), ARCHIVE_OK);
        // The descriptor is the caller's, and every byte is written before
        // the close returns.
        EXPECT_EQ(write(fd, "z", 1), 1);
        close(fd);
        EXPECT_TRUE(slurp_equal(s.path("fd.tar"), r.bytes + "z"));

        // The slow reader and the member of more than 3 MiB together make the writer fall behind,
        // so the caller has to wait for a free buffer.
        expect_piped_sample(per_block, true, read_slowly, true, r.bytes);
    }
}

namespace {

// How a run of write_sample_archive ended, packed into a child's exit
// status: 0 when a call failed with "Write error" and `want_errno`, and
// the close failed too; 1 when everything succeeded; 2 otherwise.
template <class Open>
int sample_archive_failure(Open open, int want_errno)
{
    // Meant for a child process, where an exit status is all that can be passed back.
    handle h;
    archive_write_set_format_pax_restricted(h.a);
    archive_write_set_write_thread(h.a, 1);
    if (open(h.a) != ARCHIVE_OK)
        return 2;
    bool failed = false, right = true;
    // Judges just the first failure, since later calls may replace the error on the handle. Byte
    // counts and ARCHIVE_OK are not negative and pass.
    auto note = [&](long r) {
        if (r >= 0 || failed)
            return;
        failed = true;
        right = archive_error_string(h.a) != nullptr && std::strcmp(archive_error_string(h.a), "Write error") == 0 &&
                archive_errno(h.a) == want_errno;
    };
    // Three members of 4 MiB are more than the writer can hold queued, so a failed write can
    // surface in a later call and need not wait for the close.
    const std::string body = pattern(4 * 1024 * 1024, 3);
    for (int k = 0; k < 3 && !failed; ++k) {
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, ("member" + std::to_string(k)).c_str());
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<std::int64_t>(body.size()));
        note(archive_write_header(h.a, e));
        archive_entry_free(e);
        // Writes in pieces of 10000 bytes, which do not line up with the blocks: 419 full pieces
        // and a last one of 4304. The loop ends at the first failure.
        for (std::size_t at = 0; at < body.size() && !failed; at += 10000)
            note(archive_write_data(h.a, body.data() + at, std::min<std::size_t>(10000, body.size() - at)));
    }
    // Called even after a failure. A close that reported success then would hide an incomplete
    // archive, so the verdict also requires ARCHIVE_FATAL here.
    const int closed = archive_write_close(h.a);
    note(closed);
    if (!failed)
        return 1;
    return right && closed == ARCHIVE_FATAL ? 0 : 2;
}

// Waits for the child and folds both kinds of ending into one number: the exit status, or 128 plus
// the signal, which makes 141 for SIGPIPE on Linux. -1 means that the wait itself failed.
int child_status(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace

// A file that may not grow past a limit: the failed write is reported by
// a later call or by the close with its own error number, and what was
// written is exactly what fits, as without the thread.
TEST(WriterThread, AWriteBeyondTheFileSizeLimitFailsTheRun)
{
    scratch s;
    const std::string named = s.path("named.tar"), by_fd = s.path("fd.tar");
    struct {
        const char* what;
        std::function<int(archive*)> open;
        std::string file;
    } cases[] = {
        {"named file", [&](archive* a) { return archive_write_open_filename(a, named.c_str()); }, named},
        {"descriptor", [&](archive* a) {
             // Runs in the child, after the fork, so the descriptor belongs to the child and goes
             // away with it.
             const int fd = open(by_fd.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
             return fd < 0 ? ARCHIVE_FATAL : archive_write_open_fd(a, fd);
         }, by_fd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The size limit applies to a whole process, so it is set in a child and leaves the tests
        // that follow unaffected.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Status 3 is one that sample_archive_failure does not return, so a limit that could
            // not be set is told apart from a wrong result.
            if (!childlimits::limit_file_size(300000))
                _exit(3);
            // _exit skips destructors and exit handlers, so the child does not remove the scratch
            // directory that the parent still examines.
            _exit(sample_archive_failure(c.open, EFBIG));
        }
        EXPECT_EQ(child_status(pid), 0);
        // 300000 is not a whole number of blocks: 29 of them make 296960. The remaining 3040 bytes
        // must be in the file too, so the write that crosses the limit still stores the part that
        // fits.
        EXPECT_EQ(file_size(c.file), 300000);
    }
}

// A pipe whose reader goes away: with SIGPIPE ignored the run fails with
// EPIPE; by default the signal ends the process, as a write of its own
// thread would.
TEST(WriterThread, APipeClosedByItsReaderFailsTheRun)
{
    for (bool ignore : {true, false}) {
        SCOPED_TRACE(ignore ? "SIGPIPE ignored" : "SIGPIPE by default");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Set explicitly in both cases, because a child inherits whatever action the parent
            // had.
            std::signal(SIGPIPE, ignore ? SIG_IGN : SIG_DFL);
            // The child's own copy of the read end would count as a reader and keep its writes
            // from failing.
            close(fds[0]);
            _exit(sample_archive_failure([&](archive* a) { return archive_write_open_fd(a, fds[1]); }, EPIPE));
        }
        // Without this the parent would hold a write end itself, and its read would never end if
        // the child stopped early.
        close(fds[1]);
        // Some of the archive is read, then the reader leaves.
        char buf[65536];
        std::size_t got = 0;
        ssize_t n;
        // The count is tested first, so no further read is made once 500000 bytes are in. The
        // child has some 12 MiB to write and is still busy then.
        while (got < 500000 && (n = read(fds[0], buf, sizeof buf)) > 0)
            got += static_cast<std::size_t>(n);
        close(fds[0]);
        // Signal 13 ending the child gives 141 here, against 0 for a run that failed with EPIPE as
        // wanted.
        EXPECT_EQ(child_status(pid), ignore ? 0 : 128 + SIGPIPE);
    }
}

// Where no thread can be had, the target writes on the caller's thread
// and the archive is the same.
TEST(WriterThread, WithoutAThreadTheCallerWrites)
{
    recorder r;
    ASSERT_EQ(write_sample_archive(10240, [&](archive* a) {
        // 0 pads the last block as a pipe does, so the two outputs can be compared for full
        // equality.
        archive_write_set_bytes_in_last_block(a, 0);
        return archive_write_open(a, &r, nullptr, rec_write, nullptr);
    }, true), ARCHIVE_OK);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        // An unprivileged user may start no process or thread at all.
        const struct rlimit none = {0, 0};
        // The group is changed first, because after giving up the user id the process may no
        // longer change it. A run without the needed privilege fails here and ends with 77.
        if (setgid(65534) != 0 || setuid(65534) != 0 || setrlimit(RLIMIT_NPROC, &none) != 0)
            _exit(77);
        try {
            // Tries whether the limit really holds, since otherwise the test would pass with a
            // thread running and show nothing. Success means 77; the exception means that the
            // archive can be written under the wanted condition.
            std::thread([] {}).join();
            _exit(77);  // threads can still be had here
        } catch (const std::system_error&) {
        }
        _exit(write_sample_archive(10240, [&](archive* a) {
            archive_write_set_write_thread(a, 1);
            return archive_write_open_fd(a, fds[1]);
        }, true) == ARCHIVE_OK ? 0 : 1);
    }
    close(fds[1]);
    // Read before waiting for the child: the archive is larger than the pipe's buffer, so waiting
    // first would leave both processes stuck.
    const std::string piped = read_all_fd(fds[0]);
    close(fds[0]);
    const int status = child_status(pid);
    // Comes after the child is collected and the pipe closed, so a skipped run leaves neither
    // behind.
    if (status == 77) GTEST_SKIP() << "threads cannot be refused here";
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(piped == r.bytes);
}
