// The read handle: client stage, filter chain, format dispatch, read-ahead
// services, the entry loop, the empty format and the read option setters.
#include "archive_error.h"
#include "archive_private.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <unistd.h>

#include "checked.h"
#include "read_view.h"

using orvane::checked_add;

namespace {

// A stream that decodes into itself (a compressed quine, say) would
// otherwise stack stages until memory runs out.
constexpr int max_filter_rounds = 25;

// The bytes come back uninitialised, and exhaustion shows as a null pointer instead of an
// exception. read_filter_grow_buffer turns that null into a plain false, so the read-ahead code
// can report ENOMEM through the handle.
std::unique_ptr<char[]> read_new_buffer(std::size_t n)
{
    return std::unique_ptr<char[]>(new (std::nothrow) char[n]);
}

} // namespace

static int _archive_read_close(archive*);
static int _archive_read_finish(archive*);
static int archive_read_format_empty_bid(archive_read*);
static int archive_read_format_empty_read_header(archive_read*, archive_entry*);
static int archive_read_format_empty_read_data(archive_read*, const void**, std::size_t*, std::int64_t*);

// One static table serves every read handle. The four null slots are the write operations, so code
// that dispatches through a read handle's table may only use close and finish.
static archive_vtable* archive_read_vtable()
{
    // A reading handle writes nothing.
    static archive_vtable av{_archive_read_close, _archive_read_finish, nullptr, nullptr, nullptr, nullptr};
    return &av;
}

// Returns null when either the handle or its entry cannot be allocated; in the second case the
// smart pointer frees the half-made handle. The caller owns the result until archive_read_finish.
archive* archive_read_new(void)
{
    auto a = orvane::new_handle<archive_read>(ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, archive_read_vtable());
    if (!a)
        return nullptr;
    // This entry belongs to the handle. archive_read_next_header lends it out and reuses it for
    // each header, and _archive_read_finish frees it.
    a->entry = archive_entry_new();
    if (a->entry == nullptr)
        return nullptr;
    return a.release();
}

// ------------------------------------------------------------ client stage

static ssize_t client_read_proxy(archive_read_filter* self, const void** buff)
{
    archive_read* a = self->archive;
    // Only a positive count moves raw_position, so an end of file (0) or an error leaves it alone.
    // The sum has to stay exact, because read_seek subtracts it from the client's own offset to
    // find where the stream began.
    ssize_t r = a->client_read(a, self->data, buff);
    if (r > 0)
        a->raw_position += r;
    return r;
}

// Returns how far the client really moved, which may be less than asked. Without a skip callback
// that is 0, and __archive_read_filter_skip then reads and drops the bytes instead.
static std::int64_t client_skip_proxy(archive_read_filter* self, std::int64_t request)
{
    archive_read* a = self->archive;
    if (a->client_skip == nullptr)
        return 0;
    // Clients may keep the request in a narrower type, so ask in slices.
    constexpr std::int64_t max_step = std::int64_t{1} << 62;
    std::int64_t total = 0;
    while (request > 0) {
        // A request of 2^62 + 10 bytes goes out as one call for 2^62 and a second for 10. A short
        // answer only shrinks `request`, so the client is asked again until it moves by 0.
        std::int64_t ask = std::min(request, max_step);
        std::int64_t got = a->client_skip(a, self->data, ask);
        // An error hides the slices already skipped in this call. That does no harm to the count,
        // since raw_position has them and the caller marks the stage fatal on a negative result.
        if (got < 0)
            return got;
        if (got == 0)
            break;
        got = std::min(got, ask);  // a client that claims more did not skip it
        a->raw_position += got;
        total += got;
        request -= got;
    }
    return total;
}

static int client_close_proxy(archive_read_filter* self)
{
    archive_read* a = self->archive;
    int r = ARCHIVE_OK;
    if (a->client_close != nullptr)
        r = a->client_close(a, self->data);
    self->data = nullptr;
    return r;
}

// ------------------------------------------------------------ the chain

// Closes one stage and frees it with its copy buffer.
static int read_filter_release(archive_read_filter* f)
{
    // Ownership is taken before close runs, and the stage is destroyed when the function returns,
    // so close still sees a whole stage. The pointer must not be used after this call.
    std::unique_ptr<archive_read_filter> owned(f);  // with its copy buffer
    int r = ARCHIVE_OK;
    if (f->close != nullptr)
        r = f->close(f);
    return r;
}

// Releases from the newest decoder down to the client stage, so a decoder's close still finds its
// upstream alive. An empty chain gives ARCHIVE_OK, which makes repeated calls harmless.
static int read_release_chain(archive_read* a)
{
    int r = ARCHIVE_OK;
    while (a->filter != nullptr) {
        archive_read_filter* f = a->filter;
        // The handle lets go of the stage before it is freed, so a->filter does not point at a
        // dead stage while the close callback runs.
        a->filter = f->upstream;
        // Failure codes lie below ARCHIVE_OK, so the minimum keeps the worst status while the
        // remaining stages are still released.
        r = std::min(r, read_filter_release(f));
    }
    return r;
}

// Stacks decoders on the newest stage until no bidder claims the stream.
static int build_stream(archive_read* a)
{
    // Round 0 lets the bidders look at the client's own bytes, and each later round at the output
    // of the decoder just added. Rounds 0 to 24 may each add a stage; in round 25 a further claim
    // is refused, while a stream that no bidder claims still opens.
    for (int round = 0;; ++round) {
        archive_read_filter_bidder* best = nullptr;
        int best_bid = 0;
        for (auto& bidder : a->bidders) {
            if (bidder.bid == nullptr)
                continue;
            int bid = bidder.bid(&bidder, a->filter);
            // A bid must be above 0 to claim the stream, and above the best so far to replace it.
            // With equal bids the bidder in the earlier slot wins.
            if (bid > best_bid) {
                best_bid = bid;
                best = &bidder;
            }
        }
        // The handle reports the topmost stage. For a stream without decoders that is the client
        // stage, with the name "none" and ARCHIVE_COMPRESSION_NONE.
        if (best == nullptr) {
            a->compression_name = a->filter->name;
            a->compression_code = a->filter->code;
            return ARCHIVE_OK;
        }
        if (round >= max_filter_rounds)
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Input requires too many filters for decoding");

        // The new stage is linked to its upstream before init runs, but a->filter still points at
        // the old top. If init fails, the new stage is freed without its close being called, and
        // the chain below stays with the handle until the next open or the close.
        auto filter = orvane::make_nothrow<archive_read_filter>();
        if (!filter)
            return orvane::fatal(a, ENOMEM, "Can't allocate filter");
        filter->bidder = best;
        filter->archive = a;
        filter->upstream = a->filter;
        int r = best->init(filter.get());
        if (r != ARCHIVE_OK)
            return r;
        a->filter = filter.release();

        // Asking for one byte makes the decoder produce its first block now, so a stream it cannot
        // decode fails the open and not the first header. No output at all (avail 0) is accepted.
        // The block is not consumed: the next round's bidders see it from its start.
        ssize_t avail = 0;
        __archive_read_filter_ahead(a->filter, 1, &avail);
        if (avail < 0) {
            // This releases the client stage too, so the client gets its close callback here.
            read_release_chain(a);
            return ARCHIVE_FATAL;
        }
    }
}

int archive_read_open(archive* a, void* client_data, archive_open_callback client_opener,
                      archive_read_callback client_reader, archive_close_callback client_closer)
{
    // With no skip callback, data to be passed over is read and dropped.
    return archive_read_open2(a, client_data, client_opener, client_reader, nullptr, client_closer);
}

int archive_read_open2(archive* _a, void* client_data, archive_open_callback client_opener,
                       archive_read_callback client_reader, archive_skip_callback client_skipper,
                       archive_close_callback client_closer)
{
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_open");
    auto* a = static_cast<archive_read*>(_a);
    archive_clear_error(a);

    if (client_reader == nullptr)
        __archive_errx(1, "No reader function provided to archive_read_open");

    // When the opener fails, the closer is still called, and the opener's own code is returned
    // unchanged. Nothing in the handle has been replaced at that point, so its state is still NEW.
    if (client_opener != nullptr) {
        int e = client_opener(a, client_data);
        if (e != 0) {
            if (client_closer != nullptr)
                client_closer(a, client_data);
            return e;
        }
    }

    // A chain left by an earlier failed open goes first, with its client,
    // while the callbacks are still that client's.
    read_release_chain(a);

    a->client_read = client_reader;
    a->client_skip = client_skipper;
    a->client_close = client_closer;

    auto filter = orvane::make_nothrow<archive_read_filter>();
    if (!filter) {
        // Without a stage nothing else would give the client its close.
        if (client_closer != nullptr)
            client_closer(a, client_data);
        return orvane::fatal(a, ENOMEM, "Can't allocate filter");
    }
    // `bidder` stays null on this stage, which is how archive_read_set_filter_options tells that
    // it takes no options. From the moment the stage is in the chain, the client's close comes
    // through client_close_proxy, so the code below must not call client_closer itself.
    filter->archive = a;
    filter->data = client_data;
    filter->read = client_read_proxy;
    filter->skip = client_skip_proxy;
    filter->close = client_close_proxy;
    filter->name = "none";
    filter->code = ARCHIVE_COMPRESSION_NONE;
    a->filter = filter.release();

    // Only success moves the handle to HEADER. Until then archive_read_next_header and the data
    // calls are stopped by their state check.
    int e = orvane::guard_call(a, [a] { return build_stream(a); });
    if (e == ARCHIVE_OK)
        a->state = ARCHIVE_STATE_HEADER;
    return e;
}

// ------------------------------------------------------------ format dispatch

static int choose_format(archive_read* a)
{
    // Lets each registered format bid on the start of the decoded stream and makes the highest
    // positive bid the active format. With bids of 10, 30 and 30 the second slot wins, since an
    // equal bid does not replace an earlier one. Bidders should only look ahead, because nothing
    // rewinds the stream between them.
    archive_format_descriptor* best = nullptr;
    int best_bid = -1;
    bool any = false;
    for (auto& f : a->formats) {
        if (f.bid == nullptr)
            continue;
        any = true;
        a->format = &f;  // the bidder finds its own state through the active slot
        int bid = f.bid(a);
        // A fatal bid ends the search at once, even if an earlier format had already made a good
        // offer.
        if (bid == ARCHIVE_FATAL) {
            a->format = nullptr;
            return ARCHIVE_FATAL;
        }
        // The first bid is taken whatever its value, so `best` is set as soon as one format is
        // registered. Whether the winner is good enough is decided below, where 0 and negative
        // bids are refused.
        if (best == nullptr || bid > best_bid) {
            best_bid = bid;
            best = &f;
        }
    }
    a->format = nullptr;
    if (!any)
        __archive_errx(1, "No formats were registered; you must invoke at least one "
                          "archive_read_support_format_XXX function in order to "
                          "successfully read an archive.");
    if (best_bid <= 0) {
        // A decoder that failed while the formats looked at its output
        // (a cut or malformed stream) left the reason; that is the fault.
        for (archive_read_filter* f = a->filter; f != nullptr; f = f->upstream) {
            if (f->fatal && archive_error_string(a) != nullptr && *archive_error_string(a) != '\0')
                return ARCHIVE_FATAL;
        }
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Unrecognized archive format");
    }
    // The choice holds for the rest of the archive: read_next_header only calls this function
    // while a->format is null.
    a->format = best;
    return ARCHIVE_OK;
}

// Works in a fixed order: pick the format on the first call, pass over what is left of the
// previous entry, then let the format parse the header. The order matters because the format
// expects the stream to stand at the start of a header.
static int read_next_header(archive_read* a, archive_entry* entry)
{
    // Counted before the outcome is known, so a call that ends in ARCHIVE_EOF or an error is
    // counted as well.
    ++a->file_count;
    archive_entry_clear(entry);
    archive_clear_error(a);

    if (a->format == nullptr && choose_format(a) < 0) {
        a->state = ARCHIVE_STATE_FATAL;
        return ARCHIVE_FATAL;
    }

    // DATA means the last header was delivered and its data has not been skipped. Callers may
    // therefore ask for the next header without reading the data, or after reading only a part of
    // it.
    if (a->state == ARCHIVE_STATE_DATA) {
        int r = archive_read_data_skip(a);
        if (r == ARCHIVE_EOF) {
            archive_set_error(a, EIO, "Premature end-of-file.");
            a->state = ARCHIVE_STATE_FATAL;
            return ARCHIVE_FATAL;
        }
        if (r != ARCHIVE_OK) {
            // The skip leaves the handle in HEADER; after a fatal one the
            // stream position is unknown, so no further header may be read.
            if (r == ARCHIVE_FATAL)
                a->state = ARCHIVE_STATE_FATAL;
            return r;
        }
    }

    // Taken after the skip, so it is the place where this entry's header begins and not the end of
    // what the caller happened to read.
    a->header_position = a->file_position;
    // The format sets this again while it reads the header, if it can. Clearing it first keeps the
    // previous entry's length from being used for an entry whose format says nothing.
    a->data_stored = -1;
    int r = a->format->read_header(a, entry);
    // The status decides which calls are allowed next: OK and WARN open the data calls, while EOF
    // and FATAL shut out both the header and the data calls. In the default case the state stays
    // HEADER, so the caller may ask again.
    switch (r) {
    case ARCHIVE_OK:
    case ARCHIVE_WARN:
        a->state = ARCHIVE_STATE_DATA;
        break;
    case ARCHIVE_EOF:
        a->state = ARCHIVE_STATE_EOF;
        break;
    case ARCHIVE_FATAL:
        a->state = ARCHIVE_STATE_FATAL;
        break;
    default:  // RETRY, FAILED: this entry is lost, the next may be read
        break;
    }
    // archive_read_data may still hold part of the previous entry's last block. Resetting both
    // fields makes it fetch a new block and count output from offset 0.
    a->read_data_output_offset = 0;
    a->read_data_remaining = 0;
    return r;
}

// EOF and FATAL are not in the accepted states, so a caller must stop at the first ARCHIVE_EOF or
// ARCHIVE_FATAL; one more call aborts the process.
int archive_read_next_header2(archive* _a, archive_entry* entry)
{
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_read_next_header");
    auto* a = static_cast<archive_read*>(_a);
    return orvane::guard_call(a, [a, entry] { return read_next_header(a, entry); });
}

// Hands out the handle's own entry, whatever the status. The caller must not free it, and the next
// header call clears it.
int archive_read_next_header(archive* _a, archive_entry** entryp)
{
    auto* a = static_cast<archive_read*>(_a);
    int r = archive_read_next_header2(_a, a->entry);
    *entryp = a->entry;
    return r;
}

std::int64_t archive_read_header_position(archive* _a)
{
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_header_position");
    return static_cast<archive_read*>(_a)->header_position;
}

// ------------------------------------------------------------ entry data

int archive_read_data_block(archive* _a, const void** buff, std::size_t* size, std::int64_t* offset)
{
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_DATA, "archive_read_data_block");
    auto* a = static_cast<archive_read*>(_a);
    if (a->format->read_data == nullptr)
        return orvane::fatal(a, ARCHIVE_ERRNO_PROGRAMMER,
                             "Internal error: No format_read_data_block function registered");
    // Once the format has been asked for data, the stream no longer stands at the start of the
    // stored piece, so archive_read_data_in_file must refuse from here on.
    a->data_stored = -1;
    return orvane::guard_call(a, [&] { return a->format->read_data(a, buff, size, offset); });
}

// Tells a caller where the current entry's data lies in the source file, so that it can be copied
// without passing through the stream. ARCHIVE_WARN means "read it the normal way", and the three
// outputs are then untouched. The call consumes nothing: the entry's data still has to be skipped,
// which the next header call does.
int archive_read_data_in_file(archive* _a, int* fd, std::int64_t* offset, std::int64_t* length)
{
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_DATA, "archive_read_data_in_file");
    auto* a = static_cast<archive_read*>(_a);
    // Only the client stage may stand between the format and the file: a
    // decoder's output is not where the file has it.
    const archive_read_filter* f = a->filter;
    if (a->data_stored < 0 || a->source_fd < 0 || a->source_next == nullptr || f == nullptr ||
        f->upstream != nullptr)
        return ARCHIVE_WARN;
    // What the stage holds and the format has not consumed ends where the
    // next read of the file starts.
    const auto held =
        orvane::checked_add(static_cast<std::int64_t>(f->avail), static_cast<std::int64_t>(f->client_avail));
    // If the next file read starts at 10240 and 9728 bytes are still held, the data starts at
    // 10240 - 9728 = 512. With 1000 stored bytes it ends at 1512, which must not lie beyond the
    // file's size. An overflow in one step leaves the later ones empty, so testing `end` covers
    // all three.
    const auto start = held ? orvane::checked_sub(*a->source_next, *held) : std::nullopt;
    const auto end = start ? orvane::checked_add(*start, a->data_stored) : std::nullopt;
    if (!end || *start < 0 || *end > a->source_size)
        return ARCHIVE_WARN;
    *fd = a->source_fd;
    *offset = *start;
    *length = a->data_stored;
    return ARCHIVE_OK;
}

// Turns the format's (offset, block) pairs into one continuous run of bytes, with zeros for the
// holes. For a first block of 100 bytes at offset 4096 and a request of 5000, it writes 4096 zeros
// and the 100 bytes, then fetches the next block. What does not fit stays in the read_data_ fields
// for the next call. A result of 0 for a non-zero request means the end.
ssize_t archive_read_data(archive* _a, void* buff, std::size_t s)
{
    auto* a = static_cast<archive_read*>(_a);
    auto* dest = static_cast<char*>(buff);
    std::size_t bytes_read = 0;

    while (s > 0) {
        if (a->read_data_remaining == 0) {
            const void* block = nullptr;
            std::size_t size = 0;
            // A reader that reports no offset with its end leaves no hole.
            std::int64_t offset = a->read_data_output_offset;
            int r = archive_read_data_block(a, &block, &size, &offset);
            a->read_data_block = static_cast<const char*>(block);
            a->read_data_remaining = size;
            a->read_data_offset = offset;
            if (r == ARCHIVE_EOF) {
                // The final offset is the entry's full size: a sparse file
                // may end in a hole, which is produced as zeros like any
                // other. Only then is the end reported.
                a->read_data_remaining = 0;
                // With 1000 bytes delivered and a final offset of 1500, the loop goes on to write
                // zeros. If the buffer takes only 200 of them, the next call asks the format
                // again, so a format's read_data must be able to report its end, with the same
                // offset, more than once.
                if (offset <= a->read_data_output_offset)
                    return static_cast<ssize_t>(bytes_read);
            } else if (r < 0) {
                return r;
            }
        }

        // Output already handed over cannot be taken back, so a block that starts before the
        // current output position is refused. The check also guarantees that `gap` below is not
        // negative.
        if (a->read_data_offset < a->read_data_output_offset) {
            archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Encountered out-of-order sparse blocks");
            return ARCHIVE_RETRY;
        }

        // Zeros for the hole before this block.
        std::int64_t gap = a->read_data_offset - a->read_data_output_offset;
        // The comparison is made in 64 bits before the cast, so a hole larger than size_t can hold
        // is cut to `s` and not truncated to a wrong small length.
        std::size_t len = static_cast<std::uint64_t>(gap) < s ? static_cast<std::size_t>(gap) : s;
        std::memset(dest, 0, len);
        dest += len;
        s -= len;
        bytes_read += len;
        a->read_data_output_offset += static_cast<std::int64_t>(len);

        if (s > 0 && a->read_data_remaining > 0) {
            len = std::min(a->read_data_remaining, s);
            std::memcpy(dest, a->read_data_block, len);
            dest += len;
            s -= len;
            bytes_read += len;
            a->read_data_block += len;
            a->read_data_remaining -= len;
            // Both offsets advance together, so the gap stays 0 while the rest of this block is
            // handed out over later calls.
            a->read_data_offset += static_cast<std::int64_t>(len);
            a->read_data_output_offset += static_cast<std::int64_t>(len);
        }
    }
    return static_cast<ssize_t>(bytes_read);
}

int archive_read_data_skip(archive* _a)
{
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_DATA, "archive_read_data_skip");
    auto* a = static_cast<archive_read*>(_a);
    a->data_stored = -1;
    int r;
    // A format with its own skip can jump over the data. For the others the blocks are read and
    // dropped until the status is no longer ARCHIVE_OK. The state must stay DATA during that loop,
    // because archive_read_data_block accepts no other.
    if (a->format->read_data_skip != nullptr) {
        r = orvane::guard_call(a, [a] { return a->format->read_data_skip(a); });
    } else {
        const void* buff;
        std::size_t size;
        std::int64_t offset;
        while ((r = archive_read_data_block(a, &buff, &size, &offset)) == ARCHIVE_OK)
            ;
    }
    // Reaching the end of the entry's data is the normal result of a skip, so it is reported as
    // success.
    if (r == ARCHIVE_EOF)
        r = ARCHIVE_OK;
    if (a->state != ARCHIVE_STATE_FATAL)  // only a reader that threw is fatal here
        a->state = ARCHIVE_STATE_HEADER;
    return r;
}

// ------------------------------------------------------------ close, finish

static int _archive_read_close(archive* _a)
{
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_close");
    auto* a = static_cast<archive_read*>(_a);
    archive_clear_error(a);
    // Set before any clean-up runs, so _archive_read_finish does not close a second time. The
    // formats keep their state here; only finish releases it.
    a->state = ARCHIVE_STATE_CLOSED;

    int r = ARCHIVE_OK;
    if (a->cleanup_archive_extract != nullptr) {
        // Called once: a second close must not release the bridge again.
        auto cleanup = a->cleanup_archive_extract;
        a->cleanup_archive_extract = nullptr;
        r = std::min(r, cleanup(a));
    }
    // The chain goes before the bidders, since each decoding stage points at its bidder and its
    // close may still need the bidder's data.
    r = std::min(r, read_release_chain(a));
    for (auto& bidder : a->bidders) {
        if (bidder.free != nullptr) {
            // Cleared so that closing twice cannot free the state twice.
            auto free_fn = bidder.free;
            bidder.free = nullptr;
            r = std::min(r, free_fn(&bidder));
        }
    }
    return r;
}

static int _archive_read_finish(archive* _a)
{
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_ANY, "archive_read_finish");
    // The handle is owned from here on and is deleted on return, whatever the status. The caller's
    // pointer is dead afterwards, even when an error comes back.
    std::unique_ptr<archive_read> a(static_cast<archive_read*>(_a));
    int r = ARCHIVE_OK;
    if (a->state != ARCHIVE_STATE_CLOSED)
        r = _archive_read_close(a.get());
    for (auto& f : a->formats) {
        if (f.cleanup != nullptr) {
            // A cleanup function finds its state through a->format->data, as
            // free_read_format_state does, so the slot has to be made active before the call. Its
            // status is not passed on; the result of finish is that of the close.
            a->format = &f;
            f.cleanup(a.get());
        }
    }
    a->format = nullptr;
    __archive_string_free(&a->error_string);
    a->error = nullptr;
    archive_entry_free(a->entry);
    a->entry = nullptr;
    a->magic = 0;
    return r;
}

// ------------------------------------------------------------ registration

int __archive_read_register_format(archive_read* a, void* format_data, const char* name,
                                   int (*bid)(archive_read*),
                                   int (*options)(archive_read*, const char*, const char*),
                                   int (*read_header)(archive_read*, archive_entry*),
                                   int (*read_data)(archive_read*, const void**, std::size_t*, std::int64_t*),
                                   int (*read_data_skip)(archive_read*),
                                   int (*cleanup)(archive_read*))
{
    archive_check_magic(a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "__archive_read_register_format");
    // The bid function is a format's identity. Slots fill from the front, so a duplicate is met
    // before the first free slot. On ARCHIVE_WARN nothing was stored and format_data still belongs
    // to the caller. A tenth different format finds no slot and ends the process.
    for (auto& f : a->formats) {
        if (f.bid == bid)
            return ARCHIVE_WARN;
        if (f.bid == nullptr) {
            f = {{name, bid, options, read_header, read_data, read_data_skip, cleanup}, format_data};
            return ARCHIVE_OK;
        }
    }
    __archive_errx(1, "Not enough slots for format registration");
}

// Hands out the first slot without a bid function, wiped clean. The slot counts as free until the
// caller sets `bid`, so a second call before that returns the same one. Duplicates are not looked
// for here, unlike with formats.
archive_read_filter_bidder* __archive_read_get_bidder(archive_read* a)
{
    archive_check_magic(a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "__archive_read_get_bidder");
    for (auto& bidder : a->bidders) {
        if (bidder.bid == nullptr) {
            bidder = archive_read_filter_bidder{};
            return &bidder;
        }
    }
    __archive_errx(1, "Not enough slots for compression registration");
}

int orvane::install_read_filter(archive* _a, const read_filter_ops& ops, void* data)
{
    archive_read_filter_bidder* bidder = __archive_read_get_bidder(static_cast<archive_read*>(_a));
    archive_clear_error(_a);
    bidder->data = data;
    bidder->bid = ops.bid;
    bidder->init = ops.init;
    bidder->options = ops.options;
    bidder->free = ops.free;
    bidder->name = ops.name;
    return ARCHIVE_OK;
}

// ------------------------------------------------------------ read-ahead

const void* __archive_read_ahead(archive_read* a, std::size_t min, ssize_t* avail)
{
    return __archive_read_filter_ahead(a->filter, min, avail);
}

// Grows the copy buffer to hold at least `min` bytes, keeping the waiting
// ones at its start.
static bool read_filter_grow_buffer(archive_read_filter* f, std::size_t min)
{
    // The first buffer is exactly `min` bytes; later ones double. From 4096 bytes, a need of 10000
    // goes through 8192 to 16384. The check before doubling keeps the size from wrapping around,
    // which would make the loop run on or the buffer too small.
    std::size_t s = f->buffer_size != 0 ? f->buffer_size : min;
    while (s < min) {
        if (s > std::numeric_limits<std::size_t>::max() / 2)
            return false;
        s *= 2;
    }
    auto fresh = read_new_buffer(s);
    if (!fresh)
        return false;
    // f->next points into the old buffer, so the waiting bytes must be copied before the
    // assignment below frees it.
    if (f->avail > 0)
        std::memcpy(fresh.get(), f->next, f->avail);
    f->buffer = std::move(fresh);
    f->buffer_size = s;
    f->next = f->buffer.get();
    return true;
}

static void read_filter_set_avail(ssize_t* avail, ssize_t v)
{
    if (avail != nullptr)
        *avail = v;
}

// Returns a pointer to at least `min` contiguous bytes without consuming them, and `*avail` may
// report more than asked. Null means an error when `*avail` is negative, and otherwise that the
// stream ends before `min` bytes. The pointer is good only until the next call that reads, skips
// or seeks on this stage. Where it can, the function gives a view into the block and avoids
// copying.
const void* __archive_read_filter_ahead(archive_read_filter* f, std::size_t min, ssize_t* avail)
{
    // A failure is final for the stage: its read function is not called again, and later requests
    // get the same answer.
    if (f->fatal) {
        read_filter_set_avail(avail, ARCHIVE_FATAL);
        return nullptr;
    }
    for (;;) {
        // Enough waiting in the copy buffer.
        if (f->avail >= min && f->avail > 0) {
            read_filter_set_avail(avail, static_cast<ssize_t>(f->avail));
            return f->next;
        }
        // The copy buffer's bytes are the ones just before client_next:
        // give them back to the block and hand out a view into it.
        if (f->client_total >= f->client_avail + f->avail && f->client_avail + f->avail >= min) {
            // Say 8 bytes of an old block and 24 of a new 512-byte one were gathered, leaving 488
            // in the block. While all 32 wait, 488 + 32 is more than 512 and the old bytes belong
            // elsewhere. Once those 8 are consumed, 488 + 24 is exactly 512, so stepping back 24
            // lands on the same bytes in the block.
            f->client_avail += f->avail;
            f->client_next -= f->avail;
            f->avail = 0;
            f->next = f->buffer.get();
            read_filter_set_avail(avail, static_cast<ssize_t>(f->client_avail));
            return f->client_next;
        }
        // Make room at the end of the copy buffer.
        if (f->next > f->buffer.get() &&
            static_cast<std::size_t>(f->next - f->buffer.get()) + min > f->buffer_size) {
            // With a 100-byte buffer, 30 bytes waiting at position 70 and a request for 50, 70 +
            // 50 does not fit, so the 30 move to the front. The two ranges can overlap, hence
            // memmove.
            if (f->avail > 0)
                std::memmove(f->buffer.get(), f->next, f->avail);
            f->next = f->buffer.get();
        }
        // A new block is fetched only when the current one is used up, because read() may reuse
        // the memory of the block it returned before. Bytes still needed from that one are in the
        // copy buffer by now.
        if (f->client_avail == 0) {
            if (f->end_of_file) {
                read_filter_set_avail(avail, 0);
                return nullptr;
            }
            const void* block = nullptr;
            ssize_t n = f->read(f, &block);
            if (n < 0) {
                f->client_buff = nullptr;
                f->client_next = nullptr;
                f->client_avail = f->client_total = 0;
                f->fatal = 1;
                read_filter_set_avail(avail, ARCHIVE_FATAL);
                return nullptr;
            }
            if (n == 0) {
                // What waits in the copy buffer is less than `min` here. Its size is still
                // reported, so a caller can ask again for just that much.
                f->client_buff = nullptr;
                f->client_next = nullptr;
                f->client_avail = f->client_total = 0;
                f->end_of_file = 1;
                read_filter_set_avail(avail, static_cast<ssize_t>(f->avail));
                return nullptr;
            }
            f->position += n;
            f->client_buff = block;
            f->client_next = static_cast<const char*>(block);
            f->client_total = f->client_avail = static_cast<std::size_t>(n);
            // Going round again lets a block that is large enough by itself be handed out
            // directly; only a request that still falls short reaches the copying below.
            continue;
        }
        // The request spans blocks: gather it in the copy buffer.
        if (min > f->buffer_size) {
            if (!read_filter_grow_buffer(f, min)) {
                archive_set_error(f->archive, ENOMEM, "Unable to allocate copy buffer");
                f->fatal = 1;
                read_filter_set_avail(avail, ARCHIVE_FATAL);
                return nullptr;
            }
        }
        if (f->next == nullptr)
            f->next = f->buffer.get();
        std::size_t used = static_cast<std::size_t>(f->next - f->buffer.get()) + f->avail;
        // Copies no more than fits, is missing, or is there. For a request of 100 with 30 waiting
        // and 50 in the block, it takes 50, and the next round fetches a block for the last 20.
        // Taking only what is missing leaves the rest in the block, where it can be handed out
        // uncopied.
        std::size_t tocopy = std::min({f->buffer_size - used, min - f->avail, f->client_avail});
        std::memcpy(f->next + f->avail, f->client_next, tocopy);
        f->client_next += tocopy;
        f->client_avail -= tocopy;
        f->avail += tocopy;
    }
}

// Steps past bytes that a read-ahead has shown and returns how many that were. One call draws on
// the copy buffer or on the block, not on both: with 10 bytes waiting in the buffer and 500 in the
// block, a request for 50 consumes 10. Callers should ask for no more than the last read-ahead
// reported.
std::int64_t __archive_read_filter_consume(archive_read_filter* f, std::int64_t request)
{
    if (request <= 0)
        return 0;
    // Never step past what is there, whatever a reader asks for.
    auto n = static_cast<std::uint64_t>(request);
    if (f->avail > 0) {
        n = std::min<std::uint64_t>(n, f->avail);
        f->next += n;
        f->avail -= n;
    } else {
        n = std::min<std::uint64_t>(n, f->client_avail);
        f->client_next += n;
        f->client_avail -= n;
    }
    return static_cast<std::int64_t>(n);
}

// Only consumption at the top of the chain moves file_position, so it counts decoded bytes,
// whereas raw_position counts the client's.
std::int64_t __archive_read_consume(archive_read* a, std::int64_t request)
{
    std::int64_t r = __archive_read_filter_consume(a->filter, request);
    a->file_position += r;
    return r;
}

// Goes from the cheapest source to the dearest. For a request of 1000 with 20 bytes in the copy
// buffer, 300 in the block and a skip function that manages 512, the last 168 are read and
// dropped. A short total means the stream ended; a negative result means the stage has failed.
std::int64_t __archive_read_filter_skip(archive_read_filter* f, std::int64_t request)
{
    if (f->fatal)
        return -1;
    if (request <= 0)
        return 0;
    std::int64_t total = 0;

    // What is already at hand goes first.
    if (f->avail > 0) {
        auto n = static_cast<std::size_t>(std::min<std::uint64_t>(f->avail, static_cast<std::uint64_t>(request)));
        f->next += n;
        f->avail -= n;
        total += static_cast<std::int64_t>(n);
        request -= static_cast<std::int64_t>(n);
    }
    // The block follows the copy buffer in stream order, so it may only be touched once that
    // buffer is empty. `request` is still above 0 here only if it is.
    if (f->client_avail > 0 && request > 0) {
        auto n = static_cast<std::size_t>(
            std::min<std::uint64_t>(f->client_avail, static_cast<std::uint64_t>(request)));
        f->client_next += n;
        f->client_avail -= n;
        total += static_cast<std::int64_t>(n);
        request -= static_cast<std::int64_t>(n);
    }
    if (request == 0)
        return total;

    // Everything read ahead has been used up by now, so the stage's source stands exactly where
    // the skip has to start.
    if (f->skip != nullptr) {
        std::int64_t skipped = f->skip(f, request);
        if (skipped < 0) {
            f->client_buff = nullptr;
            f->client_next = nullptr;
            f->client_avail = f->client_total = 0;
            f->fatal = 1;
            return skipped;
        }
        skipped = std::min(skipped, request);
        total += skipped;
        request -= skipped;
        // client_total must become 0 as well: the read-ahead uses it to decide whether gathered
        // bytes can go back into the block, and the old block no longer adjoins the stream
        // position.
        f->client_next = static_cast<const char*>(f->client_buff);
        f->client_avail = f->client_total = 0;
    }

    // The rest is read and dropped.
    while (request > 0) {
        ssize_t avail = 0;
        __archive_read_filter_ahead(f, 1, &avail);
        if (avail < 0)
            return avail;
        if (avail == 0)
            return total;
        // `avail` is what one of the two buffers holds, so the consume call takes all of `n` and
        // the counts stay true.
        std::int64_t n = std::min<std::int64_t>(avail, request);
        __archive_read_filter_consume(f, n);
        total += n;
        request -= n;
    }
    return total;
}

// file_position moves by what was really skipped, and a short count is left for the caller to
// judge. Use this one where an early end is acceptable, as read_seek does.
std::int64_t __archive_read_skip_lenient(archive_read* a, std::int64_t request)
{
    std::int64_t skipped = __archive_read_filter_skip(a->filter, request);
    if (skipped > 0)
        a->file_position += skipped;
    return skipped;
}

// The strict form: fewer bytes than requested means a cut archive and is fatal. The result is thus
// either the full request or an error, and callers need not compare counts.
std::int64_t __archive_read_skip(archive_read* a, std::int64_t request)
{
    std::int64_t skipped = __archive_read_skip_lenient(a, request);
    if (skipped == request)
        return skipped;
    if (skipped < 0)
        skipped = 0;
    return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Truncated input file (needed %jd bytes, only %jd available)",
                         static_cast<intmax_t>(request), static_cast<intmax_t>(skipped));
}

// ------------------------------------------------------------ seeking

int archive_read_set_seek_callback(archive* _a, archive_seek_callback seeker)
{
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_set_seek_callback");
    auto* a = static_cast<archive_read*>(_a);
    a->client_seek = seeker;
    a->seek_base_known = false;
    return ARCHIVE_OK;
}

// Forgets every byte read ahead: after a seek they belong elsewhere.
static void read_filter_drop_buffers(archive_read_filter* f)
{
    // The copy buffer's memory is kept for reuse; only its contents are forgotten. Clearing
    // end_of_file lets reading go on after a seek back from the end.
    f->avail = 0;
    f->next = f->buffer.get();
    f->client_buff = nullptr;
    f->client_next = nullptr;
    f->client_avail = f->client_total = 0;
    f->end_of_file = 0;
}

// A client that failed to move leaves the stream at an unknown place.
static std::int64_t read_seek_fatal(archive_read_filter* f)
{
    read_filter_drop_buffers(f);
    f->fatal = 1;
    return ARCHIVE_FATAL;
}

bool orvane::read_can_seek(archive_read* a)
{
    return a->client_seek != nullptr && a->filter != nullptr && a->filter->upstream == nullptr && !a->filter->fatal;
}

std::int64_t orvane::read_seek(archive_read* a, std::int64_t offset, int whence)
{
    if (!read_can_seek(a))
        return ARCHIVE_FAILED;
    archive_read_filter* f = a->filter;
    void* client = f->data;
    if (!a->seek_base_known) {
        // Every byte the client gave or skipped since the open counts in
        // raw_position, so this finds where stream position 0 lies.
        const std::int64_t cur = a->client_seek(a, client, 0, SEEK_CUR);
        if (cur < 0)
            return read_seek_fatal(f);
        // If the client opened its file at offset 512 and has handed over 10240 bytes since, it
        // now stands at 10752, and the base is 10752 - 10240 = 512. Stream position 100 is then
        // client offset 612.
        a->seek_base = cur - a->raw_position;
        a->seek_base_known = true;
    }
    const std::int64_t here = a->file_position;
    bool moved = false;
    std::optional<std::int64_t> target;
    switch (whence) {
    case SEEK_SET:
        target = offset;
        break;
    case SEEK_CUR:
        target = checked_add(here, offset);
        break;
    case SEEK_END: {
        // Asking for the end really moves the client. From here on `moved` rules out the shortcut
        // through the buffers, and even a refused target needs a SEEK_SET to bring the client
        // back.
        const std::int64_t end = a->client_seek(a, client, 0, SEEK_END);
        if (end < 0)
            return read_seek_fatal(f);
        moved = true;
        target = checked_add(end - a->seek_base, offset);
        break;
    }
    default:
        return ARCHIVE_FAILED;
    }
    bool refused = false;
    if (!target || *target < 0) {
        // Nothing was moved or dropped, so the caller can go on reading from the old place after
        // this ARCHIVE_FAILED.
        if (!moved)
            return ARCHIVE_FAILED;
        target = here;  // put the client back where the stream was
        refused = true;
    }
    // A short step forward stays within what was read ahead.
    if (!moved && *target >= here &&
        static_cast<std::uint64_t>(*target - here) <= static_cast<std::uint64_t>(f->avail) + f->client_avail) {
        // At position 1000 with 500 bytes held, targets from 1000 up to and including 1500 are
        // served this way. The skip then ends within the buffers and does not reach the client.
        __archive_read_skip_lenient(a, *target - here);
        return *target;
    }
    const auto absolute = checked_add(a->seek_base, *target);
    if (!absolute)
        return ARCHIVE_FAILED;
    const std::int64_t r = a->client_seek(a, client, *absolute, SEEK_SET);
    if (r < 0)
        return read_seek_fatal(f);
    read_filter_drop_buffers(f);
    // The client's answer sets the position, not the requested target. With nothing read ahead any
    // more, the raw and the decoded position are the same, which holds because seeking is allowed
    // only without decoders.
    a->raw_position = a->file_position = r - a->seek_base;
    return refused ? ARCHIVE_FAILED : a->file_position;
}

// ------------------------------------------------------------ empty format

int archive_read_support_format_empty(archive* _a)
{
    // The format has no state, options, skip or cleanup. Its null name also makes
    // archive_read_set_format_options pass over it. A second registration returns ARCHIVE_WARN.
    auto* a = static_cast<archive_read*>(_a);
    return __archive_read_register_format(a, nullptr, nullptr, archive_read_format_empty_bid, nullptr,
                                          archive_read_format_empty_read_header,
                                          archive_read_format_empty_read_data, nullptr, nullptr);
}

static int archive_read_format_empty_bid(archive_read* a)
{
    ssize_t avail = 0;
    // Both tests are needed: a failed read also yields no bytes, but its `avail` is negative, and
    // a broken input must not pass for an empty one. The bid of 1 is the lowest that choose_format
    // accepts, so a format that offers more goes first.
    if (orvane::read_ahead(a, 1, &avail).empty() && avail == 0)
        return 1;
    return -1;
}

static int archive_read_format_empty_read_header(archive_read* a, archive_entry*)
{
    // The format is recorded even though there is no entry, so a caller that gets ARCHIVE_EOF at
    // once can still see what was recognised.
    a->archive_format = ARCHIVE_FORMAT_EMPTY;
    a->archive_format_name = "Empty file";
    return ARCHIVE_EOF;
}

static int archive_read_format_empty_read_data(archive_read*, const void** buff, std::size_t* size,
                                               std::int64_t*)
{
    *buff = nullptr;
    *size = 0;
    return ARCHIVE_EOF;
}

// ------------------------------------------------------------ options

// Every module scans the whole string for its own entries, so an option is
// applied whatever its place among the entries for other modules.
// The chain is only built at open, so options given before it go to the
// registered bidders, which hand them to the stages they make. `len` is
// the option parser's last result; below 0 the string was malformed.
// Hands every entry of `s` for module `name` to `apply` (the value null
// for a bare key) until one is fatal. `*len` is left at the parser's last
// result.
template <class Apply>
static int read_module_options(const char* s, const char* name, int* len, Apply&& apply)
{
    // `key` and `val` live only in this call and are overwritten for the next entry, so an option
    // handler that wants to keep a value must copy it.
    char key[64], val[64];
    const char* p = s;
    while ((*len = __archive_parse_options(p, name, sizeof key, key, sizeof val, val)) > 0) {
        p += *len;
        // Only ARCHIVE_FATAL stops the scan. Any other status from a handler is dropped, and the
        // entries after it are still applied.
        if (apply(key, val[0] == '\0' ? nullptr : val) == ARCHIVE_FATAL)
            return ARCHIVE_FATAL;
    }
    return ARCHIVE_OK;
}

static int read_bidder_options(archive_read* a, const char* s, int len)
{
    for (auto& bidder : a->bidders) {
        // A malformed string found by an earlier scan, here or in the calling function, ends the
        // loop and becomes the warning below. Entries applied before that point stay in force.
        if (len < 0)
            break;
        if (bidder.bid == nullptr || bidder.options == nullptr || bidder.name == nullptr)
            continue;
        if (read_module_options(s, bidder.name, &len, [&](const char* key, const char* val) {
                return orvane::guard_call(a, [&] { return bidder.options(&bidder, key, val); });
            }) == ARCHIVE_FATAL)
            return ARCHIVE_FATAL;
    }
    if (len < 0)
        return orvane::warn(a, ARCHIVE_ERRNO_MISC, "Illegal format options.");
    return ARCHIVE_OK;
}

// The handle an options call works on; none when `s` holds no options.
static archive_read* read_options_target(archive* _a, const char* s, const char* function)
{
    // Options are accepted only before a successful open; a later call aborts in this check. An
    // absent or empty string then counts as success.
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, function);
    if (s == nullptr || *s == '\0')
        return nullptr;
    return static_cast<archive_read*>(_a);
}

int archive_read_set_format_options(archive* _a, const char* s)
{
    archive_read* a = read_options_target(_a, s, "archive_read_set_format_options");
    if (a == nullptr)
        return ARCHIVE_OK;
    int len = 0;
    for (auto& f : a->formats) {
        if (f.options == nullptr || f.name == nullptr)
            continue;
        if (read_module_options(s, f.name, &len, [&](const char* key, const char* val) {
                // The handler reaches its state through the active slot. The slot must be null
                // again afterwards, because read_next_header takes a format that is set as already
                // chosen and would not let the formats bid.
                a->format = &f;
                const int r = orvane::guard_call(a, [&] { return f.options(a, key, val); });
                a->format = nullptr;
                return r;
            }) == ARCHIVE_FATAL)
            return ARCHIVE_FATAL;
    }
    return read_bidder_options(a, s, len);
}

int archive_read_set_filter_options(archive* _a, const char* s)
{
    archive_read* a = read_options_target(_a, s, "archive_read_set_filter_options");
    if (a == nullptr)
        return ARCHIVE_OK;
    int len = 0;
    // Before the open there is normally no chain, and the work falls to read_bidder_options. The
    // client stage has no bidder and is passed over.
    for (archive_read_filter* f = a->filter; f != nullptr; f = f->upstream) {
        archive_read_filter_bidder* bidder = f->bidder;
        if (bidder == nullptr || bidder->options == nullptr || f->name == nullptr)
            continue;
        if (read_module_options(s, f->name, &len, [&](const char* key, const char* val) {
                return orvane::guard_call(a, [&] { return bidder->options(bidder, key, val); });
            }) == ARCHIVE_FATAL)
            return ARCHIVE_FATAL;
    }
    return read_bidder_options(a, s, len);
}

int archive_read_set_options(archive* _a, const char* s)
{
    archive_check_magic(_a, ARCHIVE_READ_MAGIC, ARCHIVE_STATE_NEW, "archive_read_set_options");
    archive_clear_error(_a);
    // The string goes to the formats first and then to the filters, and the first status other
    // than ARCHIVE_OK ends the call. Both functions finish with read_bidder_options, so when both
    // run a bidder gets its entries twice and its handler must accept the repeat.
    int r = archive_read_set_format_options(_a, s);
    if (r != ARCHIVE_OK)
        return r;
    r = archive_read_set_filter_options(_a, s);
    if (r != ARCHIVE_OK)
        return r;
    return ARCHIVE_OK;
}
