// Tests for the bounded read-ahead view over a read handle's pipeline.
#include <gtest/gtest.h>

#include <string>

#include "archive_owning.h"
#include "memory_reader.h"
#include "read_filter.h"
#include "read_view.h"

namespace {

// The 36 characters are all different, so a view taken from the wrong offset can't match by
// chance. The counts below depend on this length: consuming 1 + 5 + 12 bytes leaves 18.
const std::string data = "0123456789abcdefghijklmnopqrstuvwxyz";

} // namespace

TEST(ReadAheadView, ViewsHoldAtLeastTheMinimumAcrossClientBlocks)
{
    // The small steps make the 5- and 12-byte requests span several client blocks, while
    // data.size() delivers everything in one block.
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, data.size()}) {
        SCOPED_TRACE(step);
        for (const bool fresh : {false, true}) {
            orvane::read_ptr a(archive_read_new());
            memtest::chunked client = memtest::fixed_chunks(data, step, fresh);
            ASSERT_EQ(archive_read_open(a.get(), &client, nullptr, memtest::chunked_read, nullptr), ARCHIVE_OK);
            auto* ar = static_cast<archive_read*>(a.get());

            std::string seen;
            for (const std::size_t want : {std::size_t{1}, std::size_t{5}, std::size_t{12}}) {
                // Starting from -99, a value that is neither a byte count nor a libarchive status,
                // shows that the call really wrote avail.
                ssize_t avail = -99;
                const orvane::ahead_bytes v = orvane::read_ahead(ar, want, &avail);
                ASSERT_GE(v.size(), want);
                EXPECT_EQ(avail, static_cast<ssize_t>(v.size()));
                // A view may hold more than was asked for, so all of it is compared. seen.size()
                // equals the bytes consumed so far: 0, then 1, then 6.
                EXPECT_EQ(std::string(v.begin(), v.end()), data.substr(seen.size(), v.size()));
                seen.append(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(want));
                // Only the requested bytes are consumed, even when the view is longer. They are
                // copied into seen first, because a view shouldn't be relied on once the position
                // moves.
                __archive_read_consume(ar, static_cast<std::int64_t>(want));
            }
            // 18 bytes are left: asking for more gives an empty view and the count.
            ssize_t avail = -99;
            EXPECT_TRUE(orvane::read_ahead(ar, 19, &avail).empty());
            EXPECT_EQ(avail, 18);
            // The refused request for 19 must not have used anything up: the same 18 bytes still
            // have to be there.
            const orvane::ahead_bytes rest = orvane::read_ahead(ar, 18);
            ASSERT_EQ(rest.size(), 18u);
            EXPECT_EQ(std::string(rest.begin(), rest.end()), data.substr(18));
            __archive_read_consume(ar, 18);
            // At the end of the input the count is 0, which sets it apart from the negative status
            // a failed read gives.
            EXPECT_TRUE(orvane::read_ahead(ar, 1, &avail).empty());
            EXPECT_EQ(avail, 0);
        }
    }
}

namespace {

// Records an errno and message on the handle before returning the fatal status, so tests can check
// that both survive. The block pointer is left unset.
ssize_t failing_read(archive* a, void*, const void**)
{
    archive_set_error(a, EIO, "client failed");
    return ARCHIVE_FATAL;
}

} // namespace

TEST(ReadAheadView, AnErrorGivesAnEmptyViewAndTheFatalStatus)
{
    orvane::read_ptr a(archive_read_new());
    // Open is expected to succeed here, so the client's failure has to surface at the read-ahead.
    ASSERT_EQ(archive_read_open(a.get(), nullptr, nullptr, failing_read, nullptr), ARCHIVE_OK);
    ssize_t avail = 0;
    EXPECT_TRUE(orvane::read_ahead(static_cast<archive_read*>(a.get()), 1, &avail).empty());
    EXPECT_EQ(avail, ARCHIVE_FATAL);
    EXPECT_TRUE(orvane::read_ahead(static_cast<archive_read*>(a.get())->filter, 1).empty());
}

namespace {

// The span borrows the characters, so they must outlive it. Going through string_view drops a
// literal's terminator: "0123" gives 4 bytes, not 5.
std::span<const unsigned char> as_bytes(std::string_view s)
{
    return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

} // namespace

// A bid's look at a magic number: found across client blocks, refused when
// any byte differs or fewer than the asked-for bytes are there, and never
// consuming.
TEST(ReadAheadView, MagicIsSeenWholeAcrossBlocksWithoutConsuming)
{
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, data.size()}) {
        SCOPED_TRACE(step);
        orvane::read_ptr a(archive_read_new());
        memtest::chunked client = memtest::fixed_chunks(data, step, true);
        ASSERT_EQ(archive_read_open(a.get(), &client, nullptr, memtest::chunked_read, nullptr), ARCHIVE_OK);
        archive_read_filter* f = static_cast<archive_read*>(a.get())->filter;

        // The minimum of 6 is longer than the 4-byte magic, so the view must cover both. With a
        // step of 3 it spans two blocks.
        const orvane::ahead_bytes v = orvane::peek_magic(f, 6, as_bytes("0123"));
        ASSERT_GE(v.size(), 6u);
        EXPECT_EQ(std::string(v.begin(), v.begin() + 6), "012345");
        EXPECT_TRUE(orvane::peek_magic(f, 6, as_bytes("0124")).empty());
        // The magic itself matches, but 37 bytes are asked for and only 36 exist.
        EXPECT_TRUE(orvane::peek_magic(f, data.size() + 1, as_bytes("0")).empty());
        EXPECT_FALSE(orvane::peek_magic(f, data.size(), as_bytes(data)).empty());
        // After four peeks, matching and refused, the first byte must still be '0'.
        const orvane::ahead_bytes first = orvane::read_ahead(f, 1);
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first[0], '0');
    }
}

// A decoder's next input: the bytes while there are any, then an empty view
// with the decoder's message for a cut input, or with the upstream's own
// message left alone when the upstream failed.
TEST(ReadAheadView, DecoderInputTellsACutInputFromAFailedOne)
{
    orvane::read_ptr a(archive_read_new());
    memtest::chunked client = memtest::fixed_chunks(data, 7);
    ASSERT_EQ(archive_read_open(a.get(), &client, nullptr, memtest::chunked_read, nullptr), ARCHIVE_OK);
    auto* ar = static_cast<archive_read*>(a.get());
    // A hand-built stage that is never linked into the handle's pipeline. Only the archive, where
    // errors are recorded, and the upstream, where input comes from, are set.
    archive_read_filter stage{};
    stage.archive = ar;
    stage.upstream = ar->filter;
    std::string seen;
    for (;;) {
        const orvane::ahead_bytes in = orvane::decoder_input(&stage, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated test input");
        if (in.empty())
            break;
        seen.append(in.begin(), in.end());
        // Consuming the whole view moves the loop on; without it the same bytes would come back
        // and the loop would not end.
        __archive_read_filter_consume(stage.upstream, static_cast<std::int64_t>(in.size()));
    }
    EXPECT_EQ(seen, data);
    EXPECT_STREQ(archive_error_string(ar), "Truncated test input");
    EXPECT_EQ(archive_errno(ar), ARCHIVE_ERRNO_FILE_FORMAT);

    orvane::read_ptr b(archive_read_new());
    ASSERT_EQ(archive_read_open(b.get(), nullptr, nullptr, failing_read, nullptr), ARCHIVE_OK);
    auto* br = static_cast<archive_read*>(b.get());
    // Both pointers move to the second handle together, so the input and the error are checked on
    // the same archive.
    stage.archive = br;
    stage.upstream = br->filter;
    EXPECT_TRUE(orvane::decoder_input(&stage, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated test input").empty());
    EXPECT_STREQ(archive_error_string(br), "client failed");
    EXPECT_EQ(archive_errno(br), EIO);
}
