// Tests for the bounded read-ahead view over a read handle's pipeline.
#include <gtest/gtest.h>

#include <string>

#include "archive_owning.h"
#include "memory_reader.h"
#include "read_view.h"

namespace {

const std::string data = "0123456789abcdefghijklmnopqrstuvwxyz";

} // namespace

TEST(ReadAheadView, ViewsHoldAtLeastTheMinimumAcrossClientBlocks)
{
    for (const std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{7}, data.size()}) {
        SCOPED_TRACE(step);
        for (const bool fresh : {false, true}) {
            orvane::read_ptr a(archive_read_new());
            memtest::chunked client = memtest::fixed_chunks(data, step, fresh);
            ASSERT_EQ(archive_read_open(a.get(), &client, nullptr, memtest::chunked_read, nullptr), ARCHIVE_OK);
            auto* ar = static_cast<archive_read*>(a.get());

            std::string seen;
            for (const std::size_t want : {std::size_t{1}, std::size_t{5}, std::size_t{12}}) {
                ssize_t avail = -99;
                const orvane::ahead_bytes v = orvane::read_ahead(ar, want, &avail);
                ASSERT_GE(v.size(), want);
                EXPECT_EQ(avail, static_cast<ssize_t>(v.size()));
                EXPECT_EQ(std::string(v.begin(), v.end()), data.substr(seen.size(), v.size()));
                seen.append(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(want));
                __archive_read_consume(ar, static_cast<std::int64_t>(want));
            }
            // 18 bytes are left: asking for more gives an empty view and the count.
            ssize_t avail = -99;
            EXPECT_TRUE(orvane::read_ahead(ar, 19, &avail).empty());
            EXPECT_EQ(avail, 18);
            const orvane::ahead_bytes rest = orvane::read_ahead(ar, 18);
            ASSERT_EQ(rest.size(), 18u);
            EXPECT_EQ(std::string(rest.begin(), rest.end()), data.substr(18));
            __archive_read_consume(ar, 18);
            EXPECT_TRUE(orvane::read_ahead(ar, 1, &avail).empty());
            EXPECT_EQ(avail, 0);
        }
    }
}

namespace {

ssize_t failing_read(archive* a, void*, const void**)
{
    archive_set_error(a, EIO, "client failed");
    return ARCHIVE_FATAL;
}

} // namespace

TEST(ReadAheadView, AnErrorGivesAnEmptyViewAndTheFatalStatus)
{
    orvane::read_ptr a(archive_read_new());
    ASSERT_EQ(archive_read_open(a.get(), nullptr, nullptr, failing_read, nullptr), ARCHIVE_OK);
    ssize_t avail = 0;
    EXPECT_TRUE(orvane::read_ahead(static_cast<archive_read*>(a.get()), 1, &avail).empty());
    EXPECT_EQ(avail, ARCHIVE_FATAL);
    EXPECT_TRUE(orvane::read_ahead(static_cast<archive_read*>(a.get())->filter, 1).empty());
}
