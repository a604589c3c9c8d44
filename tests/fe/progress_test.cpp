// The text of the --progress line: sizes, durations, share done and time left.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "err.h"
#include "progress.h"

TEST(ProgressText, SizesCarryTheirUnit)
{
    struct { std::int64_t bytes; std::string want; } cases[] = {
        {-5, "0 B"},
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KiB"},
        {1536, "1.5 KiB"},
        {1048575, "1024.0 KiB"},
        {1048576, "1.0 MiB"},
        {INT64_C(5) << 30, "5.0 GiB"},
        {INT64_MAX, "8.0 EiB"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(tolv_progress_bytes(c.bytes), c.want);
    }
}

TEST(ProgressText, DurationsInMinutesOrHours)
{
    struct { double seconds; std::string want; } cases[] = {
        {0, "0:00"}, {59.9, "0:59"}, {61, "1:01"}, {3599, "59:59"}, {3600, "1:00:00"}, {86399, "23:59:59"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        EXPECT_EQ(tolv_progress_duration(c.seconds), c.want);
    }
}

TEST(ProgressText, LineByKind)
{
    tolv_progname = "hemlo";
    struct {
        tolv_progress_kind kind;
        int entries;
        std::int64_t processed, archived, total;
        double elapsed;
        std::string want;
    } cases[] = {
        // A quarter of the archive in 10 s leaves 30 s.
        {TOLV_PROGRESS_READ, 12, 4 << 20, 1 << 20, 4 << 20, 10,
         "hemlo: 12 entries, 4.0 MiB processed, 1.0 MiB read, 409.6 KiB/s, 25% done, 0:30 left"},
        // No total: no share, no time left.
        {TOLV_PROGRESS_READ, 1, 512, 300, -1, 1, "hemlo: 1 entry, 512 B processed, 300 B read, 512 B/s"},
        // Nothing read yet: a share but no estimate.
        {TOLV_PROGRESS_READ, 0, 0, 0, 1000, 1, "hemlo: 0 entries, 0 B processed, 0 B read, 0 B/s, 0% done"},
        // A file that grew past its first size stops at 100%.
        {TOLV_PROGRESS_READ, 3, 3000, 2000, 1000, 2,
         "hemlo: 3 entries, 2.9 KiB processed, 2.0 KiB read, 1.5 KiB/s, 100% done, 0:00 left"},
        // Writing knows no total, whatever it is given.
        {TOLV_PROGRESS_WRITE, 2, 2048, 1024, 4096, 2, "hemlo: 2 entries, 2.0 KiB processed, 1.0 KiB written, 1.0 KiB/s"},
        {TOLV_PROGRESS_PASS, 2, 2048, 0, -1, 2, "hemlo: 2 entries, 2.0 KiB processed, 1.0 KiB/s"},
        // The rate over the first instant is taken over a fifth of a second.
        {TOLV_PROGRESS_WRITE, 1, 1024, 0, -1, 0, "hemlo: 1 entry, 1.0 KiB processed, 0 B written, 5.0 KiB/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.want);
        EXPECT_EQ(tolv_progress_line(c.kind, c.entries, c.processed, c.archived, c.total, c.elapsed), c.want);
    }
}
