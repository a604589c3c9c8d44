// Tests for the write compressors: output accepted by the peer programs,
// blocking and last-block rules, options, and external programs.
#include <gtest/gtest.h>

#include "archive_private.h"
#include "memory_reader.h"
#include "cli_support.h"

#include <random>
#include <span>
#include <string>
#include <vector>

namespace {

// Keeps the size of each accepted client write beside the joined bytes, so a test can check the
// blocking and the content separately.
struct capture {
    std::vector<std::size_t> writes;
    std::string bytes;
};

// The client callback that takes everything it is offered. The cd argument is the pointer given to
// archive_write_open, so the capture behind it must live until the archive is closed.
ssize_t capture_write(archive*, void* cd, const void* buf, std::size_t n)
{
    auto* c = static_cast<capture*>(cd);
    c->writes.push_back(n);
    c->bytes.append(static_cast<const char*>(buf), n);
    return static_cast<ssize_t>(n);
}

using selector = int (*)(archive*);

// What write_archive hands back: the first status that was not ARCHIVE_OK, the error text for it,
// and everything the client received.
struct written {
    int status = ARCHIVE_OK;
    std::string error;
    capture out;
};

// Writes a ustar archive holding the given files through a compressor.
written write_archive(selector select, const std::vector<std::pair<std::string, std::string>>& files,
                      int bytes_in_last_block = -1, const char* options = nullptr, const char* program = nullptr)
{
    // The select argument may be null only when a program is named, since the program takes its
    // place. A negative bytes_in_last_block leaves the library's own default.
    written w;
    archive* a = archive_write_new();
    archive_write_set_format_ustar(a);
    if (program != nullptr)
        archive_write_set_compression_program(a, program);
    else
        select(a);
    // The options come after the compressor has been chosen, since it is the compressor that has
    // to accept them.
    if (options != nullptr) {
        EXPECT_EQ(archive_write_set_compressor_options(a, options), ARCHIVE_OK) << options;
    }
    if (bytes_in_last_block >= 0)
        archive_write_set_bytes_in_last_block(a, bytes_in_last_block);
    // The archive keeps the address of w.out as client data. It is finished before w is returned,
    // so that address is not used after the result has moved to the caller.
    w.status = archive_write_open(a, &w.out, nullptr, capture_write, nullptr);
    for (const auto& f : files) {
        // Any status but ARCHIVE_OK ends the loop, a warning included. If the open failed, no
        // entry is written, but the close and finish below still run.
        if (w.status != ARCHIVE_OK)
            break;
        archive_entry* e = archive_entry_new();
        archive_entry_copy_pathname(e, f.first.c_str());
        archive_entry_set_mode(e, AE_IFREG | 0644);
        archive_entry_set_size(e, static_cast<std::int64_t>(f.second.size()));
        // A fixed time keeps the tar stream the same from run to run, which the tests that compare
        // two outputs depend on.
        archive_entry_set_mtime(e, 1000000000, 0);
        w.status = archive_write_header(a, e);
        if (w.status == ARCHIVE_OK && archive_write_data(a, f.second.data(), f.second.size()) < 0)
            w.status = ARCHIVE_FATAL;
        archive_entry_free(e);
    }
    // The close runs even after a failure, but its result counts only if all went well before, so
    // the first bad status is the one kept. Some errors can first show here, such as the exit
    // status of an external program.
    int r = archive_write_close(a);
    if (w.status == ARCHIVE_OK)
        w.status = r;
    // The text is copied into the result because the string belongs to the archive, which the next
    // call releases.
    if (w.status != ARCHIVE_OK)
        w.error = archive_error_string(a);
    archive_write_finish(a);
    return w;
}

// Adds nothing to the base fixture. It gives a suite name to the tests that need run, write_file
// and read_file; tests that look only at the captured bytes use plain TEST.
class CompressPeers : public clitest::CliTest {};

TEST_F(CompressPeers, PeersAcceptEachCompressorsOutput)
{
    // Each row has a command that checks the compressed file alone and one that lists the tar
    // inside it. xz has to be told about the lzma format, and compress is checked by decompressing
    // to /dev/null.
    struct { const char* name; selector select; const char* test_cmd; const char* list_cmd; } cases[] = {
        {"gzip", archive_write_set_compression_gzip, "gzip -t a", "gzip -dc a | tar -tvf -"},
        {"bzip2", archive_write_set_compression_bzip2, "bzip2 -t a", "bzip2 -dc a | tar -tvf -"},
        {"xz", archive_write_set_compression_xz, "xz -t a", "xz -dc a | tar -tvf -"},
        {"lzma", archive_write_set_compression_lzma, "xz --format=lzma -t a", "xz --format=lzma -dc a | tar -tvf -"},
        {"compress", archive_write_set_compression_compress, "compress -d -c a > /dev/null",
         "compress -d -c a | tar -tvf -"},
        {"zstd", archive_write_set_compression_zstd, "zstd -q -t a", "zstd -q -dc a | tar -tvf -"},
        {"lz4", archive_write_set_compression_lz4, "lz4 -q -t a", "lz4 -q -dc a | tar -tvf -"},
    };
    // A file smaller than one tar record, one that runs over many records, and one with no data at
    // all.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"small.txt", "hello\n"}, {"big.bin", memtest::sample_text(700000, 3)}, {"empty", ""}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // As for a regular file: the last block is not padded (the lzma
        // peer takes padding after the stream for corruption).
        auto w = write_archive(c.select, files, 1);
        // Stops the test here, because the commands below would only report confusing errors about
        // a broken file.
        ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
        // Every client write but the last is exactly one block.
        for (std::size_t i = 0; i + 1 < w.out.writes.size(); i++)
            EXPECT_EQ(w.out.writes[i], 10240u);
        write_file("a", w.out.bytes);
        auto t = run(c.test_cmd);
        EXPECT_EQ(t.status, 0) << t.err;
        auto l = run(c.list_cmd);
        EXPECT_EQ(l.status, 0) << l.err;
        EXPECT_NE(l.out.find("small.txt"), std::string::npos);
        // The verbose listing prints sizes, so finding 700000 shows that the header of big.bin
        // came through.
        EXPECT_NE(l.out.find("700000"), std::string::npos);
        // Turns the listing command into an extracting one by swapping the tar flags, for example
        // "gzip -dc a | tar -xOf - big.bin > big". Every list_cmd must therefore contain "-tvf";
        // without it replace would throw.
        auto x = run(std::string(c.list_cmd).replace(std::string(c.list_cmd).find("-tvf"), 4, "-xOf") + " big.bin > big");
        // Comparing inside EXPECT_TRUE keeps 700000 bytes out of the failure message.
        EXPECT_TRUE(read_file("big") == files[1].second);
    }
}

TEST(CompressBlocks, LastBlockFollowsTheGranule)
{
    for (selector s : {archive_write_set_compression_gzip, archive_write_set_compression_bzip2,
                       archive_write_set_compression_xz, archive_write_set_compression_compress,
                       archive_write_set_compression_zstd, archive_write_set_compression_lz4}) {
        // A granule of 1 turns padding off, so this run gives the true length of the compressed
        // stream.
        auto exact = write_archive(s, {{"f", "x"}}, 1);
        ASSERT_EQ(exact.status, ARCHIVE_OK) << exact.error;
        // The ten kilobytes of tar shrink to less than one block, so all the output goes out in a
        // single write at the close.
        ASSERT_EQ(exact.out.writes.size(), 1u);
        EXPECT_LT(exact.out.writes[0], 10240u);
        // A granule of 0 asks for the last block to be filled up to the full 10240 bytes.
        auto padded = write_archive(s, {{"f", "x"}}, 0);
        ASSERT_EQ(padded.status, ARCHIVE_OK) << padded.error;
        ASSERT_EQ(padded.out.writes.size(), 1u);
        EXPECT_EQ(padded.out.writes[0], 10240u);
        // Padding only ever adds bytes after the compressed stream.
        EXPECT_EQ(padded.out.bytes.substr(0, exact.out.bytes.size()), exact.out.bytes);
    }
}

TEST(CompressBlocks, GzipPadsTheTarStreamToAWholeBlock)
{
    // The granule of 1 matters here: with padding, the last four bytes of the output would not be
    // the gzip trailer.
    auto w = write_archive(archive_write_set_compression_gzip, {{"f", std::string(1500, 'a')}}, 1);
    ASSERT_EQ(w.status, ARCHIVE_OK);
    // The trailer's size field: 512 + 1536 + 1024 padded up to 10240.
    const auto& b = w.out.bytes;
    // gzip ends with the uncompressed length as a little-endian 32-bit number. The 1500 data bytes
    // round up to 1536, so the tar stream has 3072 bytes before its padding to 10240.
    EXPECT_EQ(archive_le32dec(b.data() + b.size() - 4), 10240u);
}

// A compressor option string and the status setting it must give.
struct option_case {
    selector select;
    const char* opts;
    int want;
};

// Each row gets a new archive, so no setting carries over from the row before. The archive is
// never opened, so only the parsing and checking of options is tested here.
void expect_option_statuses(std::span<const option_case> cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opts);
        archive* a = archive_write_new();
        c.select(a);
        EXPECT_EQ(archive_write_set_compressor_options(a, c.opts), c.want);
        archive_write_finish(a);
    }
}

TEST(CompressOptions, LevelsAreCheckedPerCompressor)
{
    // A "module:" prefix names the compressor the option is for, and a bare option goes to
    // whichever is selected. A level out of range or not a digit gives a warning, as does any
    // level for compress, which has none.
    const option_case cases[] = {
        {archive_write_set_compression_gzip, "gzip:compression-level=9", ARCHIVE_OK},
        {archive_write_set_compression_gzip, "compression-level=0", ARCHIVE_OK},
        {archive_write_set_compression_gzip, "compression-level=10", ARCHIVE_WARN},
        {archive_write_set_compression_gzip, "compression-level=a", ARCHIVE_WARN},
        {archive_write_set_compression_bzip2, "bzip2:compression-level=0", ARCHIVE_OK},
        {archive_write_set_compression_xz, "xz:compression-level=9", ARCHIVE_OK},
        {archive_write_set_compression_lzma, "lzma:compression-level=x", ARCHIVE_WARN},
        {archive_write_set_compression_compress, "compression-level=1", ARCHIVE_WARN},
    };
    expect_option_statuses(cases);
    // Options take effect: level 0 stores, level 9 compresses.
    const std::vector<std::pair<std::string, std::string>> files = {{"f", std::string(100000, 'z')}};
    // Stored data cannot be smaller than its input, so the output must exceed the 100000 bytes of
    // the file. The same file at level 9 is one long run of a single letter and nearly vanishes.
    auto stored = write_archive(archive_write_set_compression_gzip, files, 1, "compression-level=0");
    auto packed = write_archive(archive_write_set_compression_gzip, files, 1, "compression-level=9");
    EXPECT_GT(stored.out.bytes.size(), 100000u);
    EXPECT_LT(packed.out.bytes.size(), 5000u);
}

TEST(CompressBlocks, TooSmallBlocksAreRefused)
{
    // Both formats begin with a fixed header that must fit into one block. The sizes here are too
    // small for it.
    struct { selector select; int size; const char* msg; } cases[] = {
        {archive_write_set_compression_gzip, 5, "GZip compressor requires a minimum 10 byte block size"},
        {archive_write_set_compression_compress, 3, "Can't write Compress header as single block"},
    };
    for (const auto& [select, size, msg] : cases) {
        archive* a = archive_write_new();
        archive_write_set_format_ustar(a);
        select(a);
        archive_write_set_bytes_per_block(a, size);
        capture out;
        // The size itself is taken without complaint above; the refusal comes only when the
        // archive is opened and the compressor meets its block.
        EXPECT_EQ(archive_write_open(a, &out, nullptr, capture_write, nullptr), ARCHIVE_FATAL);
        EXPECT_STREQ(archive_error_string(a), msg);
        archive_write_finish(a);
    }
}

TEST_F(CompressPeers, ExternalProgramCompresses)
{
    // Three MiB is more than a pipe holds by default, so the data cannot be handed to the program
    // in one go.
    const std::vector<std::pair<std::string, std::string>> files = {{"big", memtest::sample_text(3 << 20, 9)}};
    // No selector is needed, because the program string, with its arguments, stands in for the
    // compressor.
    auto w = write_archive(nullptr, files, -1, nullptr, "gzip -1");
    ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
    write_file("a.tgz", w.out.bytes);
    auto r = run("gzip -dc a.tgz | tar -xOf - big > big");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file("big") == files[0].second);

    // A program that cannot be started must end in ARCHIVE_FATAL with a message, not in an empty
    // archive that looks complete.
    auto missing = write_archive(nullptr, files, -1, nullptr, "/nonexistent/zipper");
    EXPECT_EQ(missing.status, ARCHIVE_FATAL);
    EXPECT_NE(missing.error.find("Can't initialise filter"), std::string::npos);

    // A program that exits with failure: the close reports it.
    auto failing = write_archive(nullptr, {{"f", "x"}}, -1, nullptr, "false");
    EXPECT_EQ(failing.status, ARCHIVE_FATAL);
}

} // namespace

namespace {

// A client that takes at most 100 bytes per call, like a pipe under load.
ssize_t dribble_write(archive*, void* cd, const void* buf, std::size_t n)
{
    auto* c = static_cast<capture*>(cd);
    // The return value is smaller than what was offered, so the library must offer the rest again.
    // The capture records the accepted size, not the offered one.
    n = std::min<std::size_t>(n, 100);
    c->writes.push_back(n);
    c->bytes.append(static_cast<const char*>(buf), n);
    return static_cast<ssize_t>(n);
}

TEST_F(CompressPeers, ShortClientWritesLoseNothingAndUnblockedOutputIsNotPadded)
{
    const std::string data = memtest::sample_text(50000, 4);
    for (selector s : {archive_write_set_compression_gzip, archive_write_set_compression_bzip2,
                       archive_write_set_compression_xz, archive_write_set_compression_compress,
                       archive_write_set_compression_zstd, archive_write_set_compression_lz4}) {
        // A block size of 0 means unblocked output, where data goes to the client without being
        // gathered into blocks first.
        for (int block : {10240, 0}) {
            if (block == 0 && (s == archive_write_set_compression_gzip || s == archive_write_set_compression_compress))
                continue;  // these need a block to hold their header
            SCOPED_TRACE(block);
            archive* a = archive_write_new();
            archive_write_set_format_ustar(a);
            s(a);
            archive_write_set_bytes_per_block(a, block);
            capture out;
            // No last-block granule is set here, so the library's default applies.
            ASSERT_EQ(archive_write_open(a, &out, nullptr, dribble_write, nullptr), ARCHIVE_OK);
            archive_entry* e = archive_entry_new();
            archive_entry_copy_pathname(e, "f");
            archive_entry_set_mode(e, AE_IFREG | 0644);
            archive_entry_set_size(e, static_cast<std::int64_t>(data.size()));
            ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
            ASSERT_EQ(archive_write_data(a, data.data(), data.size()), static_cast<ssize_t>(data.size()));
            archive_entry_free(e);
            ASSERT_EQ(archive_write_close(a), ARCHIVE_OK) << archive_error_string(a);
            // The position must count the bytes the client took, not those offered to it, and must
            // include what the close wrote. It is therefore read after the close and before the
            // archive is released.
            EXPECT_EQ(archive_position_compressed(a), static_cast<std::int64_t>(out.bytes.size()));
            archive_write_finish(a);
            write_file("a", out.bytes);
            // The peer tar does not recognise lz4 by itself.
            const bool lz4 = s == archive_write_set_compression_lz4;
            // For gzip this runs "tar -xOf a f > f.out", leaving tar to find the compression. The
            // lz4 file goes through its own program first.
            auto r = run(std::string(lz4 ? "lz4 -q -dc a | tar -xOf - f" : "tar -xOf a f") + " > f.out");
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(read_file("f.out") == data);
        }
    }
}

// The client takes the first block, then fails every call.
ssize_t fail_after_first_write(archive*, void* cd, const void*, std::size_t n)
{
    // The client data is a bare call counter here, not a capture. The first call claims the whole
    // buffer and each later one returns -1.
    auto* calls = static_cast<int*>(cd);
    return ++*calls == 1 ? static_cast<ssize_t>(n) : -1;
}

TEST(CompressBlocks, WritingOnAfterTheClientFailedStaysWithinTheBlock)
{
    // A fixed seed gives the same data in every run. Each byte carries four random bits, so 300000
    // bytes cannot shrink much below 150000, and every compressor fills more than one 10240-byte
    // block and meets the failing second write.
    std::mt19937 rng(3);
    std::string data(300000, '\0');
    for (auto& c : data)
        c = static_cast<char>(rng() % 16);
    for (selector s : {archive_write_set_compression_none, archive_write_set_compression_gzip,
                       archive_write_set_compression_bzip2, archive_write_set_compression_xz,
                       archive_write_set_compression_compress, archive_write_set_compression_zstd,
                       archive_write_set_compression_lz4}) {
        archive* a = archive_write_new();
        archive_write_set_format_ustar(a);
        s(a);
        SCOPED_TRACE(archive_compression_name(a));
        int calls = 0;
        // Opening has to succeed for every compressor, since the client's first call is the one
        // that works.
        ASSERT_EQ(archive_write_open(a, &calls, nullptr, fail_after_first_write, nullptr), ARCHIVE_OK);
        bool failed = false;
        // The caller goes on after the failure, as a careless one would.
        for (const char* name : {"a", "b"}) {
            archive_entry* e = archive_entry_new();
            archive_entry_copy_pathname(e, name);
            archive_entry_set_mode(e, AE_IFREG | 0644);
            archive_entry_set_size(e, static_cast<std::int64_t>(data.size()));
            // Data is written only under a header that was accepted, but a refused header does not
            // end the outer loop, so the second entry is tried after the first has failed.
            const bool header_written = archive_write_header(a, e) == ARCHIVE_OK;
            // The |= form always evaluates its right side. With || the calls in the loop below
            // would stop at the first failure, and writing on after it would no longer be tested.
            failed |= !header_written;
            for (std::size_t off = 0; header_written && off < data.size(); off += 1000)
                failed |= archive_write_data(a, data.data() + off, 1000) < 0;
            archive_entry_free(e);
        }
        // Compressors hold back different amounts, so the failure may show in a header, in data or
        // only at the close. Any of them counts.
        failed |= archive_write_close(a) != ARCHIVE_OK;
        EXPECT_TRUE(failed);
        // Confirms that the failing call was really reached; with a single call the test would
        // prove nothing.
        EXPECT_GT(calls, 1);
        archive_write_finish(a);
    }
}

} // namespace

#include "skippable_frame.h"

#include <thread>

namespace {

TEST(CompressBlocks, SetupFailuresSayWhatTheLibrarySaid)
{
    // Each entry maps a library's return code to an errno value and a text. The codes are made up
    // for the test, and an entry may have no text.
    constexpr orvane::setup_error known[] = {{7, ENOMEM, "out of memory"}, {8, ARCHIVE_ERRNO_MISC, nullptr}};
    // The otherwise text is used only for a code that is not in the table. Code 8 is known but has
    // no text, so the plain message appears and "unused" does not.
    struct { int code; const char* otherwise; int error_number; const char* message; } cases[] = {
        {7, nullptr, ENOMEM, "Internal error initializing compression library: out of memory"},
        {8, "unused", ARCHIVE_ERRNO_MISC, "Internal error initializing compression library"},
        {9, nullptr, ARCHIVE_ERRNO_MISC, "Internal error initializing compression library"},
        {9, "a bug", ARCHIVE_ERRNO_MISC, "Internal error initializing compression library: a bug"},
    };
    for (const auto& c : cases) {
        archive* a = archive_write_new();
        // The helper sets both the number and the text on the archive and returns ARCHIVE_FATAL,
        // so a caller can return its result directly. The cast holds because the handle came from
        // archive_write_new.
        EXPECT_EQ(orvane::setup_failed(static_cast<archive_write*>(a), c.code, known, c.otherwise), ARCHIVE_FATAL);
        EXPECT_EQ(archive_errno(a), c.error_number);
        EXPECT_STREQ(archive_error_string(a), c.message);
        archive_write_finish(a);
    }
}

TEST_F(CompressPeers, ThreadedGzipIsOneMemberWhateverTheThreadCount)
{
    if (!clitest::have_program("gzip"))
        GTEST_SKIP() << "gzip not installed";
    // Several 128 KiB blocks, one of them not full, and tar padding.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"text", memtest::sample_text(1 << 20, 11)}, {"noise", memtest::sample_text(300001, 12)}, {"tiny", "x"}};
    // Without a time stamp, so runs in different seconds compare too.
    auto one = write_archive(archive_write_set_compression_gzip, files, 1, "threads=1,!timestamp");
    auto two = write_archive(archive_write_set_compression_gzip, files, 1, "gzip:threads=2,!timestamp");
    // This run states level 6 and the two-thread run states none, so their equality also fixes 6
    // as the default level.
    auto eight = write_archive(archive_write_set_compression_gzip, files, 1, "threads=8,compression-level=6,!timestamp");
    auto every = write_archive(archive_write_set_compression_gzip, files, 1, "threads=0,!timestamp");
    for (const auto* w : {&one, &two, &eight, &every})
        ASSERT_EQ(w->status, ARCHIVE_OK) << w->error;
    // Blocks must come out in input order with the same cuts, however many threads compress them.
    EXPECT_TRUE(two.out.bytes == eight.out.bytes);
    // 0 means every core, which is the serial stream on a single core.
    if (std::thread::hardware_concurrency() > 1) {
        EXPECT_TRUE(two.out.bytes == every.out.bytes);
    }
    // Threads must not change the blocking rule: all client writes but the last are whole blocks.
    for (std::size_t i = 0; i + 1 < two.out.writes.size(); i++)
        EXPECT_EQ(two.out.writes[i], 10240u);
    // The eight-thread output equals that of two threads, so decoding one of them is enough beside
    // the serial one.
    for (const auto* w : {&one, &two}) {
        write_file("a.gz", w->out.bytes);
        // A failing integrity check ends the command with its own status. If it passes, the status
        // is that of tail, the last program in the pipe.
        auto t = run("gzip -t a.gz && gzip -l a.gz | tail -1");
        EXPECT_EQ(t.status, 0) << t.err;
        // tar writes the members one after another in archive order, so the result must equal the
        // three contents joined in the order they were added.
        auto x = run("gzip -dc a.gz | tar -xOf - text noise tiny > all");
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_TRUE(read_file("all") == files[0].second + files[1].second + files[2].second);
    }
    // Dictionaries carry over the block boundaries: barely larger than serial.
    EXPECT_LT(two.out.bytes.size(), one.out.bytes.size() + one.out.bytes.size() / 50);
}

TEST_F(CompressPeers, ThreadedXzAndZstdDecodeWithTheirCommands)
{
    const std::vector<std::pair<std::string, std::string>> files = {{"big", memtest::sample_text(5 << 20, 13)}};
    // For xz the test also reads the third field of the totals line, the number of blocks. A
    // single block would mean that the input was never split for the threads.
    struct { const char* program; selector select; const char* opts; const char* test; const char* extract; } cases[] = {
        // Level 0 cuts blocks of 768 KiB, so the stream has several.
        {"xz", archive_write_set_compression_xz, "xz:threads=4,compression-level=0", "xz -t a && test $(xz -l --robot a | awk '/^totals/ {print $3}') -gt 1",
         "xz -dc a | tar -xOf - big > big"},
        {"zstd", archive_write_set_compression_zstd, "zstd:threads=4", "zstd -q -t a", "zstd -q -dc a | tar -xOf - big > big"},
        {"zstd", archive_write_set_compression_zstd, "threads=0,compression-level=19", "zstd -q -t a",
         "zstd -q -dc a | tar -xOf - big > big"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opts);
        // Passes over this row alone; GTEST_SKIP would end the test and leave out the rows for the
        // other program.
        if (!clitest::have_program(c.program))
            continue;
        auto w = write_archive(c.select, files, 1, c.opts);
        ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
        write_file("a", w.out.bytes);
        auto t = run(c.test);
        EXPECT_EQ(t.status, 0) << t.err;
        auto x = run(c.extract);
        EXPECT_EQ(x.status, 0) << x.err;
        EXPECT_TRUE(read_file("big") == files[0].second);
    }
}

TEST(CompressOptions, ZstdAndLz4Settings)
{
    // zstd takes levels 1 to 22 here and lz4 up to 12. The lz4 block size may be given as a size
    // (64K) or as the format's code (7), and code 3 does not exist. Switches are set by name and
    // cleared with '!', so "block-checksum=2" is refused. bzip2 and lz4 have no threads option.
    const option_case cases[] = {
        {archive_write_set_compression_zstd, "zstd:compression-level=1", ARCHIVE_OK},
        {archive_write_set_compression_zstd, "compression-level=19", ARCHIVE_OK},
        {archive_write_set_compression_zstd, "compression-level=22", ARCHIVE_OK},
        {archive_write_set_compression_zstd, "compression-level=0", ARCHIVE_WARN},
        {archive_write_set_compression_zstd, "compression-level=23", ARCHIVE_WARN},
        {archive_write_set_compression_zstd, "compression-level=-1", ARCHIVE_WARN},
        {archive_write_set_compression_zstd, "threads=12", ARCHIVE_OK},
        {archive_write_set_compression_zstd, "threads=many", ARCHIVE_WARN},
        {archive_write_set_compression_gzip, "threads=0", ARCHIVE_OK},
        {archive_write_set_compression_gzip, "threads=99999", ARCHIVE_WARN},
        {archive_write_set_compression_xz, "xz:threads=3", ARCHIVE_OK},
        {archive_write_set_compression_bzip2, "threads=3", ARCHIVE_WARN},
        {archive_write_set_compression_lz4, "lz4:compression-level=12", ARCHIVE_OK},
        {archive_write_set_compression_lz4, "compression-level=13", ARCHIVE_WARN},
        {archive_write_set_compression_lz4, "block-size=64K", ARCHIVE_OK},
        {archive_write_set_compression_lz4, "block-size=7", ARCHIVE_OK},
        {archive_write_set_compression_lz4, "block-size=3", ARCHIVE_WARN},
        {archive_write_set_compression_lz4, "block-checksum,!content-checksum", ARCHIVE_OK},
        {archive_write_set_compression_lz4, "block-checksum=2", ARCHIVE_WARN},
        {archive_write_set_compression_lz4, "threads=2", ARCHIVE_WARN},
    };
    expect_option_statuses(cases);
}

TEST_F(CompressPeers, Lz4SettingsReachTheFrame)
{
    if (!clitest::have_program("lz4"))
        GTEST_SKIP() << "lz4 not installed";
    const std::vector<std::pair<std::string, std::string>> files = {{"f", memtest::sample_text(600000, 14)}};
    // All settings differ from one another in where they show: two in the flag byte, the block
    // size in the byte after it.
    auto w = write_archive(archive_write_set_compression_lz4, files, 1,
                           "block-size=64K,block-checksum,!content-checksum,compression-level=9");
    ASSERT_EQ(w.status, ARCHIVE_OK) << w.error;
    // The frame descriptor: version 01, linked blocks, block checksums, no
    // content checksum; then block size code 4 (64 KiB).
    ASSERT_GT(w.out.bytes.size(), 6u);
    // 0x50 is 0x40 for the version plus 0x10 for block checksums. The bits for independent blocks,
    // 0x20, and for a content checksum, 0x04, are clear.
    EXPECT_EQ(static_cast<unsigned char>(w.out.bytes[4]), 0x50);
    // The size code sits in the upper half of the byte, so code 4 gives 4 << 4 = 0x40.
    EXPECT_EQ(static_cast<unsigned char>(w.out.bytes[5]), 0x40);
    write_file("a", w.out.bytes);
    auto x = run("lz4 -q -dc a | tar -xOf - f > f");
    EXPECT_EQ(x.status, 0) << x.err;
    EXPECT_TRUE(read_file("f") == files[0].second);
    // A changed byte fails its block's checksum.
    std::string bad = w.out.bytes;
    // The content checksum is off, so damage that still decodes can be noticed only through the
    // block checksum. The middle of the file lies well past the frame header.
    bad[bad.size() / 2] ^= 0x10;
    write_file("b", bad);
    EXPECT_NE(run("lz4 -q -t b").status, 0);
}

TEST(CompressOptions, UltraZstdLevelsWarnAtOpen)
{
    archive* a = archive_write_new();
    archive_write_set_format_ustar(a);
    archive_write_set_compression_zstd(a);
    // Level 22 is a valid setting and passes here; the warning about its memory needs waits until
    // the open.
    ASSERT_EQ(archive_write_set_compressor_options(a, "compression-level=22"), ARCHIVE_OK);
    capture out;
    // This test drives the handle itself because write_archive stops at any status other than
    // ARCHIVE_OK and would write no entries after a warning.
    EXPECT_EQ(archive_write_open(a, &out, nullptr, capture_write, nullptr), ARCHIVE_WARN);
    EXPECT_NE(std::string(archive_error_string(a)).find("level 22 needs much more memory"), std::string::npos);
    // The archive is written all the same.
    EXPECT_EQ(archive_write_close(a), ARCHIVE_OK);
    archive_write_finish(a);
    EXPECT_FALSE(out.bytes.empty());
}

TEST(CompressBlocks, SkippablePaddingFillsWholeBlocks)
{
    // used, granule -> client writes, and where the padding frame starts.
    struct { std::size_t used; int granule; std::vector<std::size_t> writes; } cases[] = {
        {100, 0, {10240}},
        {10237, 0, {10240, 10240}},   // 3 bytes cannot hold the frame's header
        {10232, 0, {10240}},          // exactly a header's worth
        {1000, 512, {1024}},
        {1020, 512, {1536}},          // 4 bytes to the granule: one more
        {10238, 512, {10240, 512}},
        {777, 1, {777}},              // no padding at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.used);
        archive* h = archive_write_new();
        // The fields are set directly, without opening the archive, so the helper is tested apart
        // from any format or compressor.
        auto* a = static_cast<archive_write*>(h);
        capture out;
        a->client_write = capture_write;
        a->client_data = &out;
        a->bytes_in_last_block = c.granule;
        const std::string data(c.used, 'D');
        ASSERT_EQ(orvane::deliver_last_block_skippable(a, reinterpret_cast<const unsigned char*>(data.data()), c.used),
                  ARCHIVE_OK);
        // Checks the cuts as well as the total: 10238 bytes with a granule of 512 end at 10752,
        // sent as one full block and one granule.
        EXPECT_EQ(out.writes, c.writes);
        EXPECT_EQ(out.bytes.substr(0, c.used), data);
        if (out.bytes.size() > c.used) {
            const auto* pad = reinterpret_cast<const unsigned char*>(out.bytes.data()) + c.used;
            // A zstd or lz4 decoder skips a frame that starts with this magic number, which is why
            // padding in this form does no harm after the stream.
            EXPECT_EQ(archive_le32dec(pad), 0x184D2A50u);
            // The size field counts only the bytes after the 8-byte frame header. For 10232 used
            // bytes it is 0.
            EXPECT_EQ(archive_le32dec(pad + 4), out.bytes.size() - c.used - 8);
        }
        // The archive was never opened, so the client is taken away before it is released and
        // nothing more can reach capture_write.
        a->client_write = nullptr;
        archive_write_finish(h);
    }
}

} // namespace

namespace {

TEST(CompressOptions, AnOptionRefusedByTheModuleItNamesIsNotSuccess)
{
    // A warning must survive a later success: in the fourth row threads=x is refused and the level
    // after it is fine, yet the call still warns. An option for a module that is not in use is
    // passed over without a warning, even when its value is out of range.
    struct { const char* opts; int want; const char* error; } cases[] = {
        {"zstd:compression-level=23", ARCHIVE_WARN, "Unsupported option ``compression-level''"},
        {"zstd:compression-level=19", ARCHIVE_OK, nullptr},
        {"compression-level=19", ARCHIVE_OK, nullptr},   // the format refuses it, zstd takes it
        {"zstd:threads=x,compression-level=5", ARCHIVE_WARN, "Unsupported option ``threads''"},
        {"gzip:compression-level=99", ARCHIVE_OK, nullptr},  // for a module not in use
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opts);
        archive* a = archive_write_new();
        archive_write_set_format_pax(a);
        archive_write_set_compression_zstd(a);
        // Unlike archive_write_set_compressor_options, this call offers the options to the format
        // as well as the compressor, so one refusing a bare option is no error while the other
        // takes it.
        EXPECT_EQ(archive_write_set_options(a, c.opts), c.want);
        // Rows that succeed have no expected text, and whatever the archive holds as its message
        // is not checked for them.
        if (c.error != nullptr) {
            EXPECT_STREQ(archive_error_string(a), c.error);
        }
        archive_write_finish(a);
    }
}

} // namespace
