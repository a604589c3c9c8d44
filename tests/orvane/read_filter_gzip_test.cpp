// Tests of the gzip reader's inflating thread: it must give exactly the
// bytes, statuses and messages of inflating on the reading thread.
#include <gtest/gtest.h>

#include <dirent.h>
#include <zlib.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "archive_private.h"
#include "memory_reader.h"
#include "zlib_fixture.h"

namespace {


// One gzip member of `data`, made with zlib.
std::string gzip_member(const std::string& data) { return zfix::deflate_bytes(data, 15 + 16, 6); }

// Hands out `chunk` bytes per call; fails with its own message once
// `fail_at` bytes have been handed out.
struct client {
    const std::string* data;
    std::size_t chunk;
    std::size_t fail_at;
    std::size_t pos = 0;
};

ssize_t client_read(archive* a, void* cd, const void** buf)
{
    auto* c = static_cast<client*>(cd);
    if (c->pos >= c->fail_at) {
        archive_set_error(a, EIO, "client gave up at %zu", c->pos);
        return -1;
    }
    const std::size_t n = std::min({c->chunk, c->data->size() - c->pos, c->fail_at - c->pos});
    *buf = c->data->data() + c->pos;
    c->pos += n;
    return static_cast<ssize_t>(n);
}

int task_count()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

// A joined thread can stay listed for a moment after it has ended, so the
// count is read again until it is the one expected or a generous while has
// passed; the last count read is returned.
int task_count_once_settled(int want)
{
    int n = task_count();
    for (int i = 0; i < 10000 && n != want; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        n = task_count();
    }
    return n;
}

struct outcome {
    int open_status = 0;
    std::string out;
    ssize_t end = 0;  // 0 at a clean end, else the failure
    int error_number = 0;
    std::string error;
    bool operator==(const outcome& o) const
    {
        return open_status == o.open_status && out == o.out && end == o.end && error_number == o.error_number &&
               error == o.error;
    }
};

std::ostream& operator<<(std::ostream& os, const outcome& o)
{
    return os << "open " << o.open_status << ", " << o.out.size() << " bytes, end " << o.end << ", error "
              << o.error_number << " '" << o.error << "'";
}

outcome decode(const std::string& input, bool threaded, std::size_t chunk, std::size_t fail_at)
{
    outcome r;
    archive* a = archive_read_new();
    archive_read_support_compression_gzip(a);
    archive_read_support_format_empty(a);
    if (!threaded) {
        EXPECT_EQ(archive_read_set_filter_options(a, "gzip:threads=1"), ARCHIVE_OK);
    }
    client c{&input, chunk, fail_at};
    r.open_status = archive_read_open(a, &c, nullptr, client_read, nullptr);
    if (r.open_status == ARCHIVE_OK) {
        const ssize_t avail = memtest::drain_stages(a, r.out);
        r.end = avail;
    }
    r.error_number = archive_errno(a);
    if (const char* m = archive_error_string(a))
        r.error = m;
    archive_read_finish(a);
    return r;
}

} // namespace

TEST(GzipThread, GivesTheBytesAndErrorsOfInflatingInPlace)
{
    const std::string data = memtest::sample_text(700000, 1);
    const std::string one = gzip_member(data);
    const std::string first = gzip_member(data.substr(0, 1000));
    const std::string two = first + gzip_member(data.substr(1000));
    std::string bad_crc = one;
    bad_crc[bad_crc.size() - 8] ^= 1;
    std::string bad_size = one;
    bad_size[bad_size.size() - 2] ^= 1;
    std::string flipped = one;
    flipped[flipped.size() / 2] ^= 0x55;
    const std::size_t never = std::string::npos;
    struct {
        const char* what;
        std::string input;
        std::size_t fail_at;
        int want;  // 1: gives `data` with a clean end; -1: fails; 0: only the same as in place
    } cases[] = {
        {"one member", one, never, 1},
        {"two members", two, never, 1},
        {"trailing zeros", one + std::string(512, '\0'), never, 1},
        {"cut in a second header", one + std::string("\x1f\x8b\x08\x00\x00", 5), never, -1},
        {"cut in the data", one.substr(0, one.size() / 2), never, -1},
        {"cut in the trailer", one.substr(0, one.size() - 3), never, -1},
        {"cut after the header", one.substr(0, 10), never, -1},
        {"trailer crc wrong", bad_crc, never, -1},
        {"trailer size wrong", bad_size, never, -1},
        {"data corrupt", flipped, never, -1},
        {"input fails in the data", one, one.size() / 3, -1},
        {"input fails before the second member", two, first.size(), 0},
    };
    for (const auto& c : cases) {
        for (std::size_t chunk : {509u, 100000u}) {
            SCOPED_TRACE(std::string(c.what) + ", chunk " + std::to_string(chunk));
            const outcome in_place = decode(c.input, false, chunk, c.fail_at);
            const outcome threaded = decode(c.input, true, chunk, c.fail_at);
            EXPECT_EQ(threaded, in_place);
            if (c.want > 0) {
                EXPECT_EQ(in_place.out, data);
                EXPECT_EQ(in_place.end, 0);
            } else if (c.want < 0) {
                EXPECT_TRUE(in_place.open_status != ARCHIVE_OK || in_place.end < 0) << in_place;
            }
        }
    }
}

// With more output than the queue holds, the inflating thread is still
// there after the first block; with "threads=1" there is none.
TEST(GzipThread, InflatesOnAThreadUnlessToldNot)
{
    const std::string input = gzip_member(memtest::sample_text(8 << 20, 2));
    for (bool threaded : {true, false}) {
        SCOPED_TRACE(threaded);
        const int before = task_count_once_settled(1);
        archive* a = archive_read_new();
        archive_read_support_compression_gzip(a);
        archive_read_support_format_empty(a);
        if (!threaded) {
            ASSERT_EQ(archive_read_set_options(a, "gzip:threads=1"), ARCHIVE_OK);
        }
        client c{&input, 65536, std::string::npos};
        ASSERT_EQ(archive_read_open(a, &c, nullptr, client_read, nullptr), ARCHIVE_OK);
        EXPECT_EQ(task_count(), before + (threaded ? 1 : 0));
        archive_read_finish(a);
        EXPECT_EQ(task_count_once_settled(before), before);
    }
}

TEST(GzipThread, UnknownOrMalformedOptionsAreRefused)
{
    archive* a = archive_read_new();
    archive_read_support_compression_gzip(a);
    auto* ar = static_cast<archive_read*>(a);
    archive_read_filter_bidder& b = ar->bidders[0];
    ASSERT_NE(b.options, nullptr);
    EXPECT_EQ(b.options(&b, "threads", "1"), ARCHIVE_OK);
    EXPECT_EQ(b.options(&b, "threads", "4"), ARCHIVE_OK);
    EXPECT_EQ(b.options(&b, "threads", "x"), ARCHIVE_WARN);
    EXPECT_EQ(b.options(&b, "threads", "-2"), ARCHIVE_WARN);
    EXPECT_EQ(b.options(&b, "threads", nullptr), ARCHIVE_WARN);
    EXPECT_EQ(b.options(&b, "level", "3"), ARCHIVE_WARN);
    archive_read_finish(a);
}
