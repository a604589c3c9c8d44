// Tests for the read handle: bidding, read-ahead services, entry loop, data.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "archive_owning.h"
#include "archive_private.h"

namespace {

// ------------------------------------------------------------ client

// Serves fixed blocks, so tests decide where the block boundaries are.
struct block_client {
    block_client() = default;
    explicit block_client(std::vector<std::string> b) : blocks(std::move(b)) {}
    std::vector<std::string> blocks;
    std::size_t next = 0;
    int reads = 0;
    int closes = 0;
    bool fail = false;
    std::vector<std::int64_t> skip_requests;
};

ssize_t block_read(archive* a, void* d, const void** buf)
{
    auto* c = static_cast<block_client*>(d);
    ++c->reads;
    if (c->fail) {
        archive_set_error(a, EIO, "client failed");
        return -1;
    }
    if (c->next >= c->blocks.size())
        return 0;
    const std::string& b = c->blocks[c->next++];
    *buf = b.data();
    return static_cast<ssize_t>(b.size());
}

// Skips whole blocks only, as a seeking source would.
std::int64_t block_skip(archive*, void* d, std::int64_t request)
{
    auto* c = static_cast<block_client*>(d);
    c->skip_requests.push_back(request);
    std::int64_t done = 0;
    while (c->next < c->blocks.size() &&
           done + static_cast<std::int64_t>(c->blocks[c->next].size()) <= request)
        done += static_cast<std::int64_t>(c->blocks[c->next++].size());
    return done;
}

int block_close(archive*, void* d)
{
    ++static_cast<block_client*>(d)->closes;
    return ARCHIVE_OK;
}

// Cuts `data` into blocks of 1, 2, ... n, 1, 2 ... bytes.
std::vector<std::string> chunks(const std::string& data, std::size_t n)
{
    std::vector<std::string> out;
    std::size_t step = 1;
    for (std::size_t i = 0; i < data.size(); i += step, step = step % n + 1)
        out.push_back(data.substr(i, step));
    return out;
}

archive_read* as_read(archive* a) { return static_cast<archive_read*>(a); }

// ------------------------------------------------------------ fake filter

// Strips a leading "W:" from the stream. The bidder's data is a tag used as
// the stage name; the code tells the stage's depth in the chain.
ssize_t wrap_read(archive_read_filter* self, const void** buf);
int wrap_close(archive_read_filter* self);

struct wrap_state {
    bool started = false;
    std::string out;
};

int wrap_bid(archive_read_filter_bidder*, archive_read_filter* upstream)
{
    ssize_t avail = 0;
    auto* p = static_cast<const char*>(__archive_read_filter_ahead(upstream, 2, &avail));
    return p != nullptr && p[0] == 'W' && p[1] == ':' ? 16 : 0;
}

int always_bid(archive_read_filter_bidder*, archive_read_filter*) { return 1; }

int wrap_init(archive_read_filter* self)
{
    self->read = wrap_read;
    self->close = wrap_close;
    self->data = std::make_unique<wrap_state>().release();
    self->name = static_cast<const char*>(self->bidder->data);
    int depth = 0;
    for (auto* f = self->upstream; f != nullptr; f = f->upstream)
        ++depth;
    self->code = 100 + depth;
    return ARCHIVE_OK;
}

// Like wrap_init but for a decoder that passes the stream through as is.
int pass_init(archive_read_filter* self)
{
    int r = wrap_init(self);
    static_cast<wrap_state*>(self->data)->started = true;
    return r;
}

int failing_init(archive_read_filter*) { return ARCHIVE_WARN; }

ssize_t wrap_read(archive_read_filter* self, const void** buf)
{
    auto* s = static_cast<wrap_state*>(self->data);
    if (!s->started) {
        ssize_t avail = 0;
        if (__archive_read_filter_ahead(self->upstream, 2, &avail) == nullptr)
            return avail < 0 ? ARCHIVE_FATAL : 0;
        __archive_read_filter_consume(self->upstream, 2);
        s->started = true;
    }
    ssize_t avail = 0;
    auto* p = static_cast<const char*>(__archive_read_filter_ahead(self->upstream, 1, &avail));
    if (p == nullptr)
        return avail < 0 ? ARCHIVE_FATAL : 0;
    s->out.assign(p, static_cast<std::size_t>(avail));
    __archive_read_filter_consume(self->upstream, avail);
    *buf = s->out.data();
    return avail;
}

int wrap_close(archive_read_filter* self)
{
    std::unique_ptr<wrap_state> s(static_cast<wrap_state*>(self->data));
    self->data = nullptr;
    return ARCHIVE_OK;
}

int bidder_frees = 0;
int counting_free(archive_read_filter_bidder*)
{
    ++bidder_frees;
    return ARCHIVE_OK;
}

archive_read_filter_bidder* add_bidder(archive* a, const char* tag,
                                       int (*bid)(archive_read_filter_bidder*, archive_read_filter*) = wrap_bid,
                                       int (*init)(archive_read_filter*) = wrap_init)
{
    archive_read_filter_bidder* b = __archive_read_get_bidder(as_read(a));
    b->data = const_cast<char*>(tag);
    b->bid = bid;
    b->init = init;
    return b;
}

// ------------------------------------------------------------ stream format

// Entries are a 16-byte header "FAKE" + 12 decimal digits of size, then the
// data. Consumption is deferred to the next call, as real readers do.
struct fake_format {
    std::int64_t remaining = 0;
    std::int64_t offset = 0;
    std::size_t unconsumed = 0;
    int entries = 0;
    bool with_skip = true;
};

fake_format* fake_of(archive_read* a) { return static_cast<fake_format*>(a->format->data); }

void fake_consume(archive_read* a)
{
    auto* f = fake_of(a);
    __archive_read_consume(a, static_cast<std::int64_t>(f->unconsumed));
    f->unconsumed = 0;
}

int fake_bid(archive_read* a)
{
    auto* p = static_cast<const char*>(__archive_read_ahead(a, 4, nullptr));
    return p != nullptr && std::memcmp(p, "FAKE", 4) == 0 ? 32 : 0;
}

int fake_read_header(archive_read* a, archive_entry* e)
{
    fake_consume(a);
    auto* f = fake_of(a);
    ssize_t avail = 0;
    auto* p = static_cast<const char*>(__archive_read_ahead(a, 16, &avail));
    if (p == nullptr) {
        if (avail == 0)
            return ARCHIVE_EOF;
        archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated fake header");
        return ARCHIVE_FATAL;
    }
    std::string size(p + 4, 12);
    __archive_read_consume(a, 16);
    f->remaining = std::stoll(size);
    f->offset = 0;
    archive_entry_set_size(e, f->remaining);
    ++f->entries;
    return ARCHIVE_OK;
}

int fake_read_data(archive_read* a, const void** buf, std::size_t* size, std::int64_t* offset)
{
    fake_consume(a);
    auto* f = fake_of(a);
    if (f->remaining == 0) {
        *buf = nullptr;
        *size = 0;
        *offset = f->offset;
        return ARCHIVE_EOF;
    }
    ssize_t avail = 0;
    const void* p = __archive_read_ahead(a, 1, &avail);
    if (p == nullptr) {
        archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated fake entry");
        return ARCHIVE_FATAL;
    }
    std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(avail), static_cast<std::size_t>(f->remaining));
    *buf = p;
    *size = n;
    *offset = f->offset;
    f->unconsumed = n;
    f->remaining -= static_cast<std::int64_t>(n);
    f->offset += static_cast<std::int64_t>(n);
    return ARCHIVE_OK;
}

int fake_skip(archive_read* a)
{
    fake_consume(a);
    auto* f = fake_of(a);
    if (!f->with_skip) {
        const void* b;
        std::size_t s;
        std::int64_t o;
        int r;
        while ((r = fake_read_data(a, &b, &s, &o)) == ARCHIVE_OK)
            fake_consume(a);
        return r;
    }
    if (__archive_read_skip(a, f->remaining) < 0)
        return ARCHIVE_FATAL;
    f->remaining = 0;
    return ARCHIVE_OK;
}

std::string fake_entry(const std::string& data)
{
    char h[17];
    std::snprintf(h, sizeof h, "FAKE%012zu", data.size());
    return std::string(h, 16) + data;
}

int register_fake(archive* a, fake_format* f, const char* name = "fake",
                  int (*options)(archive_read*, const char*, const char*) = nullptr)
{
    return __archive_read_register_format(as_read(a), f, name, fake_bid, options, fake_read_header,
                                          fake_read_data, fake_skip, nullptr);
}

// ------------------------------------------------------------ scripted format

// Hands out a fixed list of data blocks for one entry, ignoring the stream.
struct scripted_format {
    int bid = 1;
    std::vector<std::pair<std::int64_t, std::string>> blocks;
    std::int64_t eof_offset = -1;  // offset given with the end, if any
    std::size_t next = 0;
    bool header_done = false;
    int cleanups = 0;
};

int scripted_bid(archive_read* a) { return static_cast<scripted_format*>(a->format->data)->bid; }
int scripted_bid2(archive_read* a) { return scripted_bid(a); }

int scripted_read_header(archive_read* a, archive_entry*)
{
    auto* s = static_cast<scripted_format*>(a->format->data);
    if (s->header_done)
        return ARCHIVE_EOF;
    s->header_done = true;
    return ARCHIVE_OK;
}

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

int scripted_cleanup(archive_read* a)
{
    ++static_cast<scripted_format*>(a->format->data)->cleanups;
    return ARCHIVE_OK;
}

int register_scripted(archive* a, scripted_format* s, int (*bid)(archive_read*) = scripted_bid)
{
    return __archive_read_register_format(as_read(a), s, "scripted", bid, nullptr, scripted_read_header,
                                          scripted_read_data, nullptr, scripted_cleanup);
}

using handle = orvane::read_ptr;

handle new_handle() { return handle(archive_read_new()); }

int open_blocks(archive* a, block_client& c, bool with_skip = false)
{
    return archive_read_open2(a, &c, nullptr, block_read, with_skip ? block_skip : nullptr, block_close);
}

} // namespace

// ------------------------------------------------------------ filter bidding

// Which stages the bidding stacks, and what the top one then yields.
TEST(ReadFilterBidding, StagesStackedByTheBids)
{
    struct {
        const char* what;
        std::vector<const char*> bidders;
        std::vector<std::string> blocks;
        const char* want_name;  // nullptr: only the code is checked
        int want_code;
        std::string want_payload;
    } cases[] = {
        {"equal bids go to the first registered", {"first", "second"}, {"W:payload"}, "first", -1, "payload"},
        {"nested layers are unwrapped, the outer one reported", {"wrap"}, chunks("W:W:inner", 3), nullptr,
         102, "inner"},  // two stages above the client
        {"without a winner the client stage is reported", {"wrap"}, {"plain"}, "none", ARCHIVE_COMPRESSION_NONE,
         "plain"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a = new_handle();
        for (const char* tag : c.bidders)
            add_bidder(a.get(), tag);
        block_client client{c.blocks};
        ASSERT_EQ(open_blocks(a.get(), client), ARCHIVE_OK);
        if (c.want_name != nullptr) {
            EXPECT_STREQ(archive_compression_name(a.get()), c.want_name);
        }
        if (c.want_code != -1) {
            EXPECT_EQ(archive_compression(a.get()), c.want_code);
        }
        ssize_t avail = 0;
        auto* p = static_cast<const char*>(__archive_read_ahead(as_read(a.get()), c.want_payload.size(), &avail));
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(std::string(p, c.want_payload.size()), c.want_payload);
    }
}

TEST(ReadFilterBidding, AStreamThatDecodesToItselfIsRefused)
{
    auto a = new_handle();
    add_bidder(a.get(), "echo", always_bid, pass_init);
    block_client c{{"data"}};
    EXPECT_EQ(open_blocks(a.get(), c), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(a.get()), "Input requires too many filters for decoding");
    a.reset();
    EXPECT_EQ(c.closes, 1);
}

TEST(ReadFilterBidding, AFailedInitIsReturnedAndTheClientClosedAtFinish)
{
    auto a = new_handle();
    add_bidder(a.get(), "bad", wrap_bid, failing_init);
    block_client c{{"W:x"}};
    EXPECT_EQ(open_blocks(a.get(), c), ARCHIVE_WARN);
    a.reset();
    EXPECT_EQ(c.closes, 1);
}

std::vector<void*> other_closed;

int other_close(archive*, void* d)
{
    other_closed.push_back(d);
    return ARCHIVE_OK;
}

TEST(ReadFilterBidding, AReopenClosesTheFailedClientWithItsOwnClose)
{
    other_closed.clear();
    auto a = new_handle();
    add_bidder(a.get(), "bad", wrap_bid, failing_init);
    block_client first{{"W:x"}};
    EXPECT_EQ(open_blocks(a.get(), first), ARCHIVE_WARN);
    block_client second{{"plain"}};
    ASSERT_EQ(archive_read_open2(a.get(), &second, nullptr, block_read, nullptr, other_close), ARCHIVE_OK);
    EXPECT_EQ(first.closes, 1);
    EXPECT_TRUE(other_closed.empty());
    a.reset();
    EXPECT_EQ(first.closes, 1);
    ASSERT_EQ(other_closed.size(), 1u);
    EXPECT_EQ(other_closed[0], &second);
}

TEST(ReadFilterBidding, AFailingFirstReadReleasesTheChain)
{
    auto a = new_handle();
    add_bidder(a.get(), "echo", always_bid, pass_init);
    block_client c{{"x"}};
    c.fail = true;
    EXPECT_EQ(open_blocks(a.get(), c), ARCHIVE_FATAL);
    EXPECT_EQ(c.closes, 1);
    EXPECT_EQ(as_read(a.get())->filter, nullptr);
}

TEST(ReadFilterBidding, BidderSlotsRunOutAfterSixteen)
{
    auto a = new_handle();
    for (int i = 0; i < 16; ++i)
        add_bidder(a.get(), "w");
    EXPECT_EXIT(add_bidder(a.get(), "w"), testing::ExitedWithCode(1),
                "Fatal Internal Error in orvane: Not enough slots for compression registration");
}

TEST(ReadFilterBidding, BidderFreeRunsOnceEvenWhenClosedTwice)
{
    bidder_frees = 0;
    auto a = new_handle();
    add_bidder(a.get(), "w")->free = counting_free;
    block_client c{{"x"}};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    EXPECT_EQ(archive_read_close(a.get()), ARCHIVE_OK);
    EXPECT_EQ(archive_read_close(a.get()), ARCHIVE_OK);
    a.reset();
    EXPECT_EQ(bidder_frees, 1);
    EXPECT_EQ(c.closes, 1);
}

TEST(ReadOpen, AMissingReadCallbackEndsTheProcess)
{
    auto a = new_handle();
    EXPECT_EXIT(archive_read_open(a.get(), nullptr, nullptr, nullptr, nullptr), testing::ExitedWithCode(1),
                "No reader function provided to archive_read_open");
}

int failing_open(archive*, void*) { return ARCHIVE_FATAL; }

TEST(ReadOpen, AFailedOpenCallbackClosesTheClientAndStaysNew)
{
    auto a = new_handle();
    block_client c;
    EXPECT_EQ(archive_read_open(a.get(), &c, failing_open, block_read, block_close), ARCHIVE_FATAL);
    EXPECT_EQ(c.closes, 1);
    EXPECT_EQ(a->state, ARCHIVE_STATE_NEW);
}

// ------------------------------------------------------------ read-ahead

TEST(ReadAhead, TheEndIsReportedOnceWithWhatIsLeft)
{
    auto a = new_handle();
    block_client c{{"abcdef"}};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    archive_read* r = as_read(a.get());
    ssize_t avail = 0;
    EXPECT_EQ(__archive_read_ahead(r, 10, &avail), nullptr);
    EXPECT_EQ(avail, 6);
    auto* p = static_cast<const char*>(__archive_read_ahead(r, 1, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(avail, 6);
    EXPECT_EQ(std::string(p, 6), "abcdef");
    EXPECT_EQ(__archive_read_ahead(r, 10, &avail), nullptr);
    EXPECT_EQ(avail, 0);
}

TEST(ReadAhead, ARequestAcrossBlocksIsCopiedThenViewsResume)
{
    auto a = new_handle();
    block_client c{{"abcd", "efghij"}};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    archive_read* r = as_read(a.get());
    ssize_t avail = 0;
    auto* p = static_cast<const char*>(__archive_read_ahead(r, 6, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_GE(avail, 6);
    EXPECT_EQ(std::string(p, 6), "abcdef");
    EXPECT_EQ(__archive_read_consume(r, 6), 6);
    p = static_cast<const char*>(__archive_read_ahead(r, 1, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, c.blocks[1].data() + 2);  // a view into the client's block
    EXPECT_EQ(avail, 4);
    EXPECT_EQ(a->file_position, 6);
}

TEST(ReadAhead, CopiedBytesRollBackIntoTheBlock)
{
    auto a = new_handle();
    block_client c{{"ab", "cdefgh"}};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    archive_read* r = as_read(a.get());
    ssize_t avail = 0;
    ASSERT_NE(__archive_read_ahead(r, 4, &avail), nullptr);  // "abcd" copied
    __archive_read_consume(r, 3);                             // "d" still waiting
    auto* p = static_cast<const char*>(__archive_read_ahead(r, 3, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p, c.blocks[1].data() + 1);
    EXPECT_EQ(std::string(p, 5), "defgh");
}

TEST(ReadAhead, EveryRequestSizeOverShortReadsSeesTheSameBytes)
{
    std::string data;
    for (int i = 0; i < 3000; ++i)
        data += static_cast<char>('a' + i % 23);
    for (std::size_t want : {1u, 7u, 512u, 2999u, 3000u}) {
        SCOPED_TRACE(want);
        auto a = new_handle();
        block_client c{chunks(data, 13)};
        ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
        archive_read* r = as_read(a.get());
        std::string got;
        for (;;) {
            ssize_t avail = 0;
            auto* p = static_cast<const char*>(__archive_read_ahead(r, want, &avail));
            if (p == nullptr) {
                ASSERT_GE(avail, 0);
                if (avail == 0)
                    break;
                p = static_cast<const char*>(__archive_read_ahead(r, static_cast<std::size_t>(avail), &avail));
                ASSERT_NE(p, nullptr);
            }
            std::size_t n = std::min<std::size_t>(want, static_cast<std::size_t>(avail));
            got.append(p, n);
            __archive_read_consume(r, static_cast<std::int64_t>(n));
        }
        EXPECT_EQ(got, data);
        EXPECT_EQ(a->file_position, 3000);
    }
}

TEST(ReadAhead, AFailedStageStaysFailed)
{
    auto a = new_handle();
    block_client c{{"abc"}};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    archive_read* r = as_read(a.get());
    ssize_t avail = 0;
    ASSERT_NE(__archive_read_ahead(r, 3, &avail), nullptr);
    __archive_read_consume(r, 3);
    c.fail = true;
    EXPECT_EQ(__archive_read_ahead(r, 1, &avail), nullptr);
    EXPECT_EQ(avail, ARCHIVE_FATAL);
    int reads = c.reads;
    EXPECT_EQ(__archive_read_ahead(r, 1, &avail), nullptr);
    EXPECT_EQ(avail, ARCHIVE_FATAL);
    EXPECT_EQ(__archive_read_filter_skip(r->filter, 1), -1);
    EXPECT_EQ(c.reads, reads);
}

// ------------------------------------------------------------ skip

TEST(ReadSkip, PastTheEndIsFatalWithTheCounts)
{
    auto a = new_handle();
    block_client c{{std::string(200, 'x')}};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    EXPECT_EQ(__archive_read_skip(as_read(a.get()), 1000), ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(a.get()), ARCHIVE_ERRNO_MISC);
    EXPECT_STREQ(archive_error_string(a.get()), "Truncated input file (needed 1000 bytes, only 200 available)");
}

TEST(ReadSkip, UsesTheClientSkipAndReadsTheRest)
{
    auto a = new_handle();
    block_client c{{"0123", "4567", "89ab", "cdef"}};
    ASSERT_EQ(open_blocks(a.get(), c, true), ARCHIVE_OK);
    archive_read* r = as_read(a.get());
    ssize_t avail = 0;
    ASSERT_NE(__archive_read_ahead(r, 1, &avail), nullptr);  // the first block is current
    __archive_read_consume(r, 1);
    EXPECT_EQ(__archive_read_skip(r, 10), 10);
    // 3 bytes come from the block at hand; the client is asked again for
    // what it left until it can skip no more.
    EXPECT_EQ(c.skip_requests, (std::vector<std::int64_t>{7, 3}));
    EXPECT_EQ(a->raw_position, 4 + 4 + 4);  // the skipped block is not read
    EXPECT_EQ(a->file_position, 11);
    auto* p = static_cast<const char*>(__archive_read_ahead(r, 1, &avail));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(*p, 'b');
}

// ------------------------------------------------------------ formats

TEST(ReadFormat, EveryEntryAndItsDataOverShortReads)
{
    std::string stream = fake_entry("hello") + fake_entry("") + fake_entry(std::string(700, 'z'));
    auto a = new_handle();
    fake_format f;
    ASSERT_EQ(register_fake(a.get(), &f), ARCHIVE_OK);
    block_client c{chunks(stream, 9)};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    std::vector<std::string> got;
    archive_entry* e = nullptr;
    int r;
    while ((r = archive_read_next_header(a.get(), &e)) == ARCHIVE_OK) {
        std::string data(static_cast<std::size_t>(archive_entry_size(e)) + 5, '?');
        ssize_t n = archive_read_data(a.get(), data.data(), data.size());
        ASSERT_GE(n, 0);
        data.resize(static_cast<std::size_t>(n));
        got.push_back(data);
    }
    EXPECT_EQ(r, ARCHIVE_EOF);
    EXPECT_EQ(got, (std::vector<std::string>{"hello", "", std::string(700, 'z')}));
    EXPECT_EQ(archive_file_count(a.get()), 4);
    EXPECT_EQ(a->state, ARCHIVE_STATE_EOF);
}

TEST(ReadFormat, UnreadDataIsSkippedAndHeaderPositionsKept)
{
    for (bool with_skip : {true, false}) {
        SCOPED_TRACE(with_skip);
        std::string stream = fake_entry("abc") + fake_entry("defgh");
        auto a = new_handle();
        fake_format f;
        f.with_skip = with_skip;
        register_fake(a.get(), &f);
        block_client c{chunks(stream, 4)};
        ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
        archive_entry* e;
        ASSERT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_OK);
        EXPECT_EQ(archive_read_header_position(a.get()), 0);
        ASSERT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_OK);
        EXPECT_EQ(archive_read_header_position(a.get()), 19);
        EXPECT_EQ(archive_entry_size(e), 5);
        ASSERT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_EOF);
    }
}

TEST(ReadFormat, CutShortDataMakesTheNextHeaderFatal)
{
    std::string stream = fake_entry("abcdef").substr(0, 19);
    auto a = new_handle();
    fake_format f;
    register_fake(a.get(), &f);
    block_client c{{stream}};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    archive_entry* e;
    ASSERT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_OK);
    EXPECT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(a.get()), "Truncated input file (needed 6 bytes, only 3 available)");
    EXPECT_EQ(a->state, ARCHIVE_STATE_FATAL);
}

TEST(ReadFormat, NoBidAboveZeroIsUnrecognizedAndFatal)
{
    auto a = new_handle();
    fake_format f;
    register_fake(a.get(), &f);
    scripted_format s;
    s.bid = 0;
    register_scripted(a.get(), &s);
    block_client c{{"not an archive"}};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    archive_entry* e;
    EXPECT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(a.get()), ARCHIVE_ERRNO_FILE_FORMAT);
    EXPECT_STREQ(archive_error_string(a.get()), "Unrecognized archive format");
    EXPECT_DEATH(archive_read_next_header(a.get(), &e),
                 "INTERNAL ERROR: Function 'archive_read_next_header' invoked with archive structure in state 'fatal'");
}

TEST(ReadFormat, EqualBidsGoToTheFirstSlot)
{
    auto a = new_handle();
    scripted_format first, second;
    first.blocks = {{0, "first"}};
    second.blocks = {{0, "second"}};
    register_scripted(a.get(), &first, scripted_bid);
    register_scripted(a.get(), &second, scripted_bid2);
    block_client c{{"x"}};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    archive_entry* e;
    ASSERT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_OK);
    char buf[16] = {};
    EXPECT_EQ(archive_read_data(a.get(), buf, sizeof buf), 5);
    EXPECT_STREQ(buf, "first");
    a.reset();
    EXPECT_EQ(first.cleanups, 1);
    EXPECT_EQ(second.cleanups, 1);
}

TEST(ReadFormat, EmptyInputEndsAtOnceAsAnEmptyFile)
{
    auto a = new_handle();
    fake_format f;
    register_fake(a.get(), &f);
    ASSERT_EQ(archive_read_support_format_all(a.get()), ARCHIVE_OK);
    block_client c;
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    archive_entry* e;
    EXPECT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_EOF);
    EXPECT_EQ(archive_format(a.get()), ARCHIVE_FORMAT_EMPTY);
    EXPECT_STREQ(archive_format_name(a.get()), "Empty file");
}

TEST(ReadFormat, EmptyFormatDoesNotBidOnData)
{
    auto a = new_handle();
    archive_read_support_format_empty(a.get());
    block_client c{{"x"}};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    archive_entry* e;
    EXPECT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_FATAL);
    EXPECT_STREQ(archive_error_string(a.get()), "Unrecognized archive format");
}

TEST(ReadFormat, NoRegisteredFormatEndsTheProcess)
{
    auto a = new_handle();
    block_client c{{"x"}};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    archive_entry* e;
    EXPECT_EXIT(archive_read_next_header(a.get(), &e), testing::ExitedWithCode(1),
                "No formats were registered; you must invoke at least one");
}

int bid_fns_called = 0;
template <int N>
int numbered_bid(archive_read*)
{
    ++bid_fns_called;
    return 0;
}

TEST(ReadFormat, RegistrationRefusesDuplicatesAndATenthFormat)
{
    auto a = new_handle();
    fake_format f;
    EXPECT_EQ(register_fake(a.get(), &f), ARCHIVE_OK);
    EXPECT_EQ(register_fake(a.get(), &f), ARCHIVE_WARN);
    int (*bids[])(archive_read*) = {numbered_bid<1>, numbered_bid<2>, numbered_bid<3>, numbered_bid<4>,
                                    numbered_bid<5>, numbered_bid<6>, numbered_bid<7>, numbered_bid<8>,
                                    numbered_bid<9>};
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(__archive_read_register_format(as_read(a.get()), nullptr, nullptr, bids[i], nullptr, nullptr,
                                                 nullptr, nullptr, nullptr),
                  ARCHIVE_OK);
    EXPECT_EXIT(__archive_read_register_format(as_read(a.get()), nullptr, nullptr, bids[8], nullptr, nullptr,
                                               nullptr, nullptr, nullptr),
                testing::ExitedWithCode(1), "Not enough slots for format registration");
}

TEST(ReadFormat, DataBlockWithoutReadDataIsAnInternalError)
{
    auto a = new_handle();
    scripted_format s;
    __archive_read_register_format(as_read(a.get()), &s, nullptr, scripted_bid, nullptr, scripted_read_header,
                                   nullptr, nullptr, nullptr);
    block_client c{{"x"}};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    archive_entry* e;
    ASSERT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_OK);
    const void* b;
    std::size_t n;
    std::int64_t o;
    EXPECT_EQ(archive_read_data_block(a.get(), &b, &n, &o), ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(a.get()), ARCHIVE_ERRNO_PROGRAMMER);
    EXPECT_STREQ(archive_error_string(a.get()), "Internal error: No format_read_data_block function registered");
}

int one_bid(archive_read*) { return 1; }
int throwing_read_header(archive_read*, archive_entry*) { throw std::bad_alloc(); }

TEST(ReadFormat, AReaderThatThrowsMakesTheHandleFatal)
{
    auto a = new_handle();
    __archive_read_register_format(as_read(a.get()), nullptr, nullptr, one_bid, nullptr,
                                   throwing_read_header, nullptr, nullptr, nullptr);
    block_client c{{"x"}};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    archive_entry* e;
    EXPECT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_FATAL);
    EXPECT_EQ(archive_errno(a.get()), ENOMEM);
    EXPECT_EQ(a->state, ARCHIVE_STATE_FATAL);
}

// ------------------------------------------------------------ archive_read_data

// Reads the whole entry with the given buffer size.
static std::string read_all(archive* a, std::size_t bufsize, ssize_t* last)
{
    std::string out;
    std::vector<char> buf(bufsize);
    ssize_t n;
    while ((n = archive_read_data(a, buf.data(), buf.size())) > 0)
        out.append(buf.data(), static_cast<std::size_t>(n));
    *last = n;
    return out;
}

TEST(ReadData, HolesBetweenBlocksBecomeZeros)
{
    std::string want = std::string(100, 'a') + std::string(900, '\0') + std::string(50, 'b');
    for (std::size_t bufsize : {1u, 7u, 100u, 950u, 4096u}) {
        SCOPED_TRACE(bufsize);
        auto a = new_handle();
        scripted_format s;
        s.blocks = {{0, std::string(100, 'a')}, {1000, std::string(50, 'b')}};
        register_scripted(a.get(), &s);
        block_client c{{"x"}};
        ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
        archive_entry* e;
        ASSERT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_OK);
        ssize_t last = 0;
        EXPECT_EQ(read_all(a.get(), bufsize, &last), want);
        EXPECT_EQ(last, 0);
    }
}

TEST(ReadData, AHoleAtTheEndIsFilledUpToTheFinalOffset)
{
    auto a = new_handle();
    scripted_format s;
    s.blocks = {{10, "xy"}};
    s.eof_offset = 20;
    register_scripted(a.get(), &s);
    block_client c{{"x"}};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    archive_entry* e;
    ASSERT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_OK);
    ssize_t last = 0;
    EXPECT_EQ(read_all(a.get(), 3, &last), std::string(10, '\0') + "xy" + std::string(8, '\0'));
    EXPECT_EQ(last, 0);
}

TEST(ReadData, OutOfOrderBlocksAreRefused)
{
    auto a = new_handle();
    scripted_format s;
    s.blocks = {{0, "abcd"}, {2, "zz"}};
    register_scripted(a.get(), &s);
    block_client c{{"x"}};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    archive_entry* e;
    ASSERT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_OK);
    char buf[16];
    EXPECT_EQ(archive_read_data(a.get(), buf, 4), 4);
    EXPECT_EQ(archive_read_data(a.get(), buf, sizeof buf), ARCHIVE_RETRY);
    EXPECT_EQ(archive_errno(a.get()), ARCHIVE_ERRNO_FILE_FORMAT);
    EXPECT_STREQ(archive_error_string(a.get()), "Encountered out-of-order sparse blocks");
}

TEST(ReadData, IntoBufferReportsAFailure)
{
    auto a = new_handle();
    fake_format f;
    register_fake(a.get(), &f);
    block_client c{{fake_entry("abcdef").substr(0, 16)}};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    archive_entry* e;
    ASSERT_EQ(archive_read_next_header(a.get(), &e), ARCHIVE_OK);
    char buf[8];
    EXPECT_EQ(archive_read_data_into_buffer(a.get(), buf, sizeof buf), ARCHIVE_FATAL);
}

// ------------------------------------------------------------ options

struct seen_options {
    std::vector<std::string> got;
};
seen_options* options_log = nullptr;

int record_option(archive_read* a, const char* key, const char* value)
{
    options_log->got.push_back(std::string(a->format->name) + ":" + key + "=" + (value ? value : "(none)"));
    return ARCHIVE_OK;
}

TEST(ReadOptions, EachFormatGetsItsOwnOptionsWhateverTheirOrder)
{
    struct {
        const char* opts;
        int want;
        std::vector<std::string> got;
    } cases[] = {
        {"beta:x=1,alpha:y", ARCHIVE_OK, {"alpha:y=1", "beta:x=1"}},
        {"alpha:!neg", ARCHIVE_OK, {"alpha:neg=(none)"}},
        {"shared", ARCHIVE_OK, {"alpha:shared=1", "beta:shared=1"}},
        {"gamma:z", ARCHIVE_OK, {}},
        {"", ARCHIVE_OK, {}},
        {"=bad", ARCHIVE_WARN, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opts);
        seen_options log;
        options_log = &log;
        auto a = new_handle();
        fake_format f;
        scripted_format s;
        register_fake(a.get(), &f, "alpha", record_option);
        __archive_read_register_format(as_read(a.get()), &s, "beta", scripted_bid, record_option,
                                       scripted_read_header, scripted_read_data, nullptr, nullptr);
        EXPECT_EQ(archive_read_set_options(a.get(), c.opts), c.want);
        EXPECT_EQ(log.got, c.got);
        if (c.want == ARCHIVE_WARN) {
            EXPECT_STREQ(archive_error_string(a.get()), "Illegal format options.");
        }
        EXPECT_EQ(as_read(a.get())->format, nullptr);
    }
    options_log = nullptr;
}

TEST(ReadOptions, FilterOptionsBeforeOpenFindNoStage)
{
    auto a = new_handle();
    EXPECT_EQ(archive_read_set_filter_options(a.get(), "gzip:level=9"), ARCHIVE_OK);
    block_client c{{"x"}};
    ASSERT_EQ(open_blocks(a.get(), c), ARCHIVE_OK);
    EXPECT_DEATH(archive_read_set_options(a.get(), "x"), "should be in state 'new'");
}
