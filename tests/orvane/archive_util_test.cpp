// Tests for the handle base: state check, error slot, dispatch and option strings.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "archive_private.h"

namespace {

// A bare handle with a table of recording operations, so the base can be
// tested without any handle kind.
struct fake_handle : archive {
    // The base is zeroed first, and magic and state are set in the body because a derived
    // constructor cannot initialise base members by name. The vtable stays null, so a test must
    // set it before dispatching.
    fake_handle(unsigned int m, unsigned int s) : archive{}
    {
        magic = m;
        state = s;
    }
    // Releases the text that archive_set_error or archive_copy_error left in the handle. Nothing
    // else in the handle is owned.
    ~fake_handle() { __archive_string_free(&error_string); }
    // Raised by the close and finish operations only; the header and data operations record other
    // things.
    int calls = 0;
    // Starts at -1 so that a header operation that never ran differs from one that saw a count of
    // 0.
    int count_at_header = -1;
    std::size_t last_size = 0;
    std::int64_t last_offset = 0;
};

// The downcast holds because the tests pass only fake_handle objects. Close, finish, header and
// finish-entry return four different codes, so a call sent to the wrong slot shows in the result.
int fake_close(archive* a) { static_cast<fake_handle*>(a)->calls++; return ARCHIVE_WARN; }
int fake_finish(archive* a) { static_cast<fake_handle*>(a)->calls++; return ARCHIVE_OK; }
int fake_header(archive* a, archive_entry*)
{
    auto* f = static_cast<fake_handle*>(a);
    // Keeps the count as it stood during the call, which lets a test tell counting before the
    // operation from counting after it.
    f->count_at_header = f->file_count;
    return ARCHIVE_FAILED;
}
int fake_finish_entry(archive*) { return ARCHIVE_RETRY; }
ssize_t fake_data(archive* a, const void*, std::size_t n)
{
    static_cast<fake_handle*>(a)->last_size = n;
    return static_cast<ssize_t>(n);
}
ssize_t fake_data_block(archive* a, const void*, std::size_t n, std::int64_t off)
{
    static_cast<fake_handle*>(a)->last_offset = off;
    return static_cast<ssize_t>(n);
}
int throwing_close(archive*) { throw std::bad_alloc(); }

// The entries follow the member order of archive_vtable. Close, finish and finish-entry have the
// same signature, so the compiler would not notice if they were swapped.
archive_vtable full_vtable = {fake_close, fake_finish, fake_header, fake_finish_entry, fake_data, fake_data_block};
// Leaves the four writing slots null, as a handle that only reads would.
archive_vtable read_vtable = {fake_close, fake_finish, nullptr, nullptr, nullptr, nullptr};

} // namespace

// ------------------------------------------------------------------ state check

TEST(ArchiveCheckMagic, AcceptsMatchingStates)
{
    struct { unsigned int state; unsigned int mask; } cases[] = {
        {ARCHIVE_STATE_NEW, ARCHIVE_STATE_NEW},
        {ARCHIVE_STATE_DATA, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA},
        {ARCHIVE_STATE_FATAL, ARCHIVE_STATE_ANY},
        {ARCHIVE_STATE_CLOSED, ARCHIVE_STATE_ANY},
        {0, ARCHIVE_STATE_ANY},                       // ANY is a pass, not a bit test
    };
    for (const auto& c : cases) {
        fake_handle h(ARCHIVE_READ_MAGIC, c.state);
        // There is no assertion because a mismatch ends the process: returning at all is the pass.
        // In the last row 0 shares no bit with any mask, so a plain bit test would reject it.
        __archive_check_magic(&h, ARCHIVE_READ_MAGIC, c.mask, "f");
    }
}

TEST(ArchiveCheckMagicDeathTest, WrongKindAborts)
{
    // The mask accepts any state, so only the wrong magic can cause the abort. The pattern is
    // anchored at both ends and so covers the whole message.
    fake_handle h(ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW);
    EXPECT_DEATH(__archive_check_magic(&h, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_open"),
                 "^INTERNAL ERROR: Function archive_read_open invoked with invalid struct archive structure\\.\n$");
    // A magic of 0 stands for a handle already released. Its state matches the mask, so the kind
    // check must reject it by itself.
    fake_handle freed(0, ARCHIVE_STATE_NEW);
    EXPECT_DEATH(__archive_check_magic(&freed, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "g"),
                 "Function g invoked with invalid struct archive structure");
    // The expected message proves that null is tested before the magic is read. A crash on the
    // null pointer would also end the child process, but without this text.
    EXPECT_DEATH(__archive_check_magic(nullptr, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "h"),
                 "Function h invoked with invalid struct archive structure");
}

TEST(ArchiveCheckMagicDeathTest, WrongStateAbortsNamingBothSets)
{
    // The magic is right in all rows, so only the state can fail. A mask prints one name per set
    // bit, joined by slashes, and a bit without a name prints as two question marks, which are
    // escaped here because the text becomes a regular expression.
    struct { unsigned int state; unsigned int mask; const char* states; const char* allowed; } cases[] = {
        {ARCHIVE_STATE_EOF, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA, "eof", "header/data"},
        {0x8, ARCHIVE_STATE_NEW, "\\?\\?", "new"},
        {ARCHIVE_STATE_FATAL, ARCHIVE_STATE_DATA, "fatal", "data"},
        {ARCHIVE_STATE_CLOSED, ARCHIVE_STATE_NEW | 0x8 | ARCHIVE_STATE_EOF, "closed", "new/\\?\\?/eof"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.states);
        fake_handle h(ARCHIVE_WRITE_MAGIC, c.state);
        const std::string want = std::string("^INTERNAL ERROR: Function 'archive_write_data' invoked with archive "
                                             "structure in state '") +
                                 c.states + "', should be in state '" + c.allowed + "'\n$";
        EXPECT_DEATH(__archive_check_magic(&h, ARCHIVE_WRITE_MAGIC, c.mask, "archive_write_data"), want);
    }
}

TEST(ArchiveErrxDeathTest, WritesTheReasonAndExits)
{
    // This path exits with the code it was given instead of aborting, so the test checks the exit
    // code as well as the text.
    EXPECT_EXIT(__archive_errx(1, "Too many formats"), testing::ExitedWithCode(1),
                "^Fatal Internal Error in orvane: Too many formats\n$");
}

// ------------------------------------------------------------------ error slot

TEST(ArchiveError, LaterMessageReplacesEarlier)
{
    fake_handle h(ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW);
    // A handle without an error gives a fixed text and not null, so callers can print the result
    // without a check.
    EXPECT_STREQ(archive_error_string(&h), "(Empty error message)");
    archive_set_error(&h, EIO, "first %d", 1);
    // Variadic arguments are not converted, so the casts below are needed to match %jd. The new
    // text must replace \"first 1\", not follow it, although the formatter itself appends.
    archive_set_error(&h, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated input file (needed %jd bytes, only %jd available)",
                      static_cast<intmax_t>(512), static_cast<intmax_t>(3));
    EXPECT_STREQ(archive_error_string(&h), "Truncated input file (needed 512 bytes, only 3 available)");
    EXPECT_EQ(archive_errno(&h), ARCHIVE_ERRNO_FILE_FORMAT);
}

TEST(ArchiveError, NoFormatAndClearLeaveTheEmptyMessage)
{
    fake_handle h(ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW);
    archive_set_error(&h, EIO, "something");
    // A null format still stores the number but drops the old text. Otherwise ENOMEM would be
    // paired with the message of the earlier error.
    archive_set_error(&h, ENOMEM, nullptr);
    EXPECT_STREQ(archive_error_string(&h), "(Empty error message)");
    EXPECT_EQ(archive_errno(&h), ENOMEM);

    archive_set_error(&h, EIO, "again");
    archive_clear_error(&h);
    EXPECT_STREQ(archive_error_string(&h), "(Empty error message)");
    // Because the number outlives a clear, it cannot be used to tell whether an error is pending.
    EXPECT_EQ(archive_errno(&h), EIO);  // clearing keeps the number
    EXPECT_EQ(h.error_string.length, 0U);

    archive_set_error(&h, EIO, "%s", "");  // an empty text reads as no message
    EXPECT_STREQ(archive_error_string(&h), "(Empty error message)");
}

TEST(ArchiveError, CopyGivesTheDestinationItsOwnText)
{
    fake_handle src(ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW);
    fake_handle dest(ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_HEADER);
    archive_set_error(&src, EACCES, "Can't create '%s'", "x");
    archive_copy_error(&dest, &src);
    // Changing the source after the copy would show through if the two handles shared a buffer.
    // Sharing would also free it twice, since both destructors release their text.
    archive_set_error(&src, EIO, "changed");
    EXPECT_STREQ(archive_error_string(&dest), "Can't create 'x'");
    EXPECT_EQ(archive_errno(&dest), EACCES);

    // Copying a cleared slot empties the destination; copying onto itself is harmless.
    archive_clear_error(&src);
    archive_copy_error(&dest, &src);
    EXPECT_STREQ(archive_error_string(&dest), "(Empty error message)");
    // The number is copied even without a text: EIO is what the cleared source still holds from
    // its last error.
    EXPECT_EQ(archive_errno(&dest), EIO);
    archive_set_error(&dest, EPERM, "self");
    // Source and destination are the same slot, so emptying the destination before reading the
    // source would lose \"self\".
    archive_copy_error(&dest, &dest);
    EXPECT_STREQ(archive_error_string(&dest), "self");
}

// ------------------------------------------------------------------ queries and versions

TEST(ArchiveBase, QueriesReadTheFields)
{
    fake_handle h(ARCHIVE_READ_MAGIC, ARCHIVE_STATE_HEADER);
    h.archive_format = ARCHIVE_FORMAT_TAR_USTAR;
    h.archive_format_name = "POSIX ustar format";
    h.compression_code = ARCHIVE_COMPRESSION_GZIP;
    h.compression_name = "gzip";
    // The two positions get different values so that swapped queries would fail. The raw one
    // counts compressed bytes, the file one the bytes after decompression.
    h.raw_position = 100;
    h.file_position = 10240;
    h.file_count = 3;
    // The literal number, in place of the constant, pins the value that callers have compiled in.
    // The compression code below is pinned in the same way.
    EXPECT_EQ(archive_format(&h), 0x30001);
    EXPECT_STREQ(archive_format_name(&h), "POSIX ustar format");
    EXPECT_EQ(archive_compression(&h), 1);
    EXPECT_STREQ(archive_compression_name(&h), "gzip");
    EXPECT_EQ(archive_position_compressed(&h), 100);
    EXPECT_EQ(archive_position_uncompressed(&h), 10240);
    EXPECT_EQ(archive_file_count(&h), 3);
}

TEST(ArchiveBase, Versions)
{
    // The number packs the version as major * 1000000 + minor * 1000 + revision, so 2.8.4 gives
    // 2008004. The strings and the API numbers below have to change together with it.
    EXPECT_EQ(archive_version_number(), 2008004);
    EXPECT_EQ(archive_version_stamp(), 2008004);
    EXPECT_STREQ(archive_version_string(), "orvane 2.8.4");
    EXPECT_STREQ(archive_version(), "orvane 2.8.4");
    EXPECT_EQ(archive_api_version(), 2);
    EXPECT_EQ(archive_api_feature(), 8);
}

// ------------------------------------------------------------------ dispatch

TEST(ArchiveDispatch, CallsTheSlotsAndReturnsTheirResults)
{
    fake_handle h(ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_HEADER);
    h.vtable = &full_vtable;
    // The null entry is passed straight through, and the fake operation ignores it.
    EXPECT_EQ(archive_write_header(&h, nullptr), ARCHIVE_FAILED);
    EXPECT_EQ(h.count_at_header, 1);   // counted before the call
    EXPECT_EQ(archive_write_header(&h, nullptr), ARCHIVE_FAILED);
    EXPECT_EQ(archive_file_count(&h), 2);  // counted whatever the result
    EXPECT_EQ(archive_write_data(&h, "abc", 3), 3);
    EXPECT_EQ(h.last_size, 3U);
    EXPECT_EQ(archive_write_data_block(&h, "abcd", 4, 4096), 4);
    EXPECT_EQ(h.last_offset, 4096);
    EXPECT_EQ(archive_write_finish_entry(&h), ARCHIVE_RETRY);
    EXPECT_EQ(archive_write_close(&h), ARCHIVE_WARN);
    // Read and write close share one slot, and so do read and write finish. The call goes through
    // although the magic is that of a disk writer.
    EXPECT_EQ(archive_read_close(&h), ARCHIVE_WARN);
    EXPECT_EQ(archive_write_finish(&h), ARCHIVE_OK);
    EXPECT_EQ(archive_read_finish(&h), ARCHIVE_OK);
    // Two closes and two finishes make 4.
    EXPECT_EQ(h.calls, 4);
}

TEST(ArchiveDispatch, EmptySlotIsRefusedNotCalled)
{
    fake_handle h(ARCHIVE_READ_MAGIC, ARCHIVE_STATE_DATA);
    h.vtable = &read_vtable;
    // A null slot must be caught before the call. The handle gets a programmer error, and the
    // caller gets ARCHIVE_FATAL instead of a byte count.
    EXPECT_EQ(archive_write_data_block(&h, "x", 1, 0), ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(&h), ARCHIVE_ERRNO_PROGRAMMER);
    EXPECT_EQ(archive_write_data(&h, "x", 1), ARCHIVE_FATAL);
}

TEST(ArchiveDispatch, ExceptionInASlotBecomesFatal)
{
    // Works on a copy, because changing the shared table would make close throw in other tests
    // too.
    archive_vtable v = read_vtable;
    v.archive_close = throwing_close;
    fake_handle h(ARCHIVE_READ_MAGIC, ARCHIVE_STATE_HEADER);
    h.vtable = &v;
    // The exception must stop inside the dispatcher, since callers of this C-style interface
    // expect a return code. An allocation failure is reported as ENOMEM, and the handle is left in
    // the fatal state.
    EXPECT_EQ(archive_read_close(&h), ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(&h), ENOMEM);
    EXPECT_EQ(h.state, ARCHIVE_STATE_FATAL);
}

// ------------------------------------------------------------------ option strings

namespace {

struct parsed {
    // Holds what the parser returned: the number of characters used when an option was found, 0 at
    // the end, -1 when malformed. Key and value are filled only in the first case.
    int result;
    std::string key;
    std::string value;
};

// Runs the parser over the whole string the way the setters do, collecting
// every option for `mod`; a malformed string ends with result -1.
std::vector<parsed> parse_all(const char* opts, const char* mod, int size = 64)
{
    std::vector<parsed> out;
    std::vector<char> key(static_cast<std::size_t>(size)), val(static_cast<std::size_t>(size));
    const char* p = opts;
    for (;;) {
        const int r = __archive_parse_options(p, mod, size, key.data(), size, val.data());
        // The final 0 or -1 is stored as a last element, so a test can tell a clean end from a
        // malformed string. The result is therefore never empty, and front() may be used on it.
        if (r <= 0) {
            out.push_back({r, "", ""});
            return out;
        }
        out.push_back({r, key.data(), val.data()});
        // Each result counts from p and includes a separating comma. For \"a,b\" the first call
        // returns 2, the second 1, and the third sees the terminator and returns 0.
        p += r;
    }
}

} // namespace

TEST(ArchiveParseOptions, Grammar)
{
    struct expect { int result; const char* key; const char* value; };
    // An option for another module is skipped within the same call and its length counted. For
    // tar, \"zip:compression=deflate,\" is 24 characters and foo is 3, hence 27. For zip the same
    // string gives 24 and then 3. A bare name gets the value 1, and a leading ! gives an empty
    // value.
    struct { const char* opts; const char* mod; std::vector<expect> want; } cases[] = {
        {"compression-level=9", "gzip", {{19, "compression-level", "9"}, {0, "", ""}}},
        {"!toc", "xar", {{4, "toc", ""}, {0, "", ""}}},
        {"zip:compression=deflate,foo", "tar", {{27, "foo", "1"}, {0, "", ""}}},
        {"zip:compression=deflate,foo", "zip", {{24, "compression", "deflate"}, {3, "foo", "1"}, {0, "", ""}}},
        {"a,b", "m", {{2, "a", "1"}, {1, "b", "1"}, {0, "", ""}}},
        {"x = 1", "m", {{5, "x", "1"}, {0, "", ""}}},
        {" m : k = v a l ", "m", {{15, "k", "val"}, {0, "", ""}}},   // blanks inside values are dropped
        {"k=a:b!=c", "m", {{8, "k", "a:b!=c"}, {0, "", ""}}},
        {"zip:foo", "tar", {{0, "", ""}}},
        {"", "m", {{0, "", ""}}},
        {"a-9", "m", {{3, "a-9", "1"}, {0, "", ""}}},
        // malformed
        {"9x=1", "m", {{-1, "", ""}}},
        {"-x", "m", {{-1, "", ""}}},
        {"a,,b", "m", {{2, "a", "1"}, {-1, "", ""}}},
        {"key=", "m", {{-1, "", ""}}},
        {"key=,b", "m", {{-1, "", ""}}},
        {"a:b:c=1", "a", {{-1, "", ""}}},
        {"x\t=1", "m", {{-1, "", ""}}},
        {"Key=1", "m", {{-1, "", ""}}},
        {"a!b", "m", {{-1, "", ""}}},
        {"!a=1", "m", {{-1, "", ""}}},
        {"!a:b", "a", {{-1, "", ""}}},
        {":b", "m", {{-1, "", ""}}},
        {"zip:k=", "tar", {{-1, "", ""}}},   // malformed even when it does not apply
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.opts) + " for " + c.mod);
        const auto got = parse_all(c.opts, c.mod);
        // Must be an ASSERT: with fewer expected entries than results, the loop below would index
        // past the end of want.
        ASSERT_EQ(got.size(), c.want.size());
        for (std::size_t i = 0; i < got.size(); i++) {
            EXPECT_EQ(got[i].result, c.want[i].result) << i;
            if (got[i].result > 0) {
                EXPECT_EQ(got[i].key, c.want[i].key) << i;
                EXPECT_EQ(got[i].value, c.want[i].value) << i;
            }
        }
    }
}

// The buffers hold 64 characters including the terminator, so 63 is the longest name or value. One
// more is reported as malformed, not cut short.
TEST(ArchiveParseOptions, NamesAndValuesMustFitTheBuffers)
{
    const std::string name63(63, 'k');
    const std::string name64(64, 'k');
    EXPECT_EQ(parse_all(name63.c_str(), "m").front().key, name63);
    EXPECT_EQ(parse_all(name64.c_str(), "m").front().result, -1);
    EXPECT_EQ(parse_all(("k=" + std::string(63, 'v')).c_str(), "m").front().value, std::string(63, 'v'));
    EXPECT_EQ(parse_all(("k=" + std::string(64, 'v')).c_str(), "m").front().result, -1);
    // A module prefix counts against the buffer on its own.
    EXPECT_EQ(parse_all((name63 + ":a").c_str(), name63.c_str()).front().key, "a");
}
