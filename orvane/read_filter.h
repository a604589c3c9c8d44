// What every read filter does the same way: fill its decoding stage once
// the state is made, take the state back at close, keep settings for its
// bidder, and hand out an output block or the next input bytes.
#ifndef ORVANE_READ_FILTER_H
#define ORVANE_READ_FILTER_H

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>

#include "archive_error.h"
#include "archive_private.h"
#include "read_view.h"

namespace orvane {

// What a decoding stage puts in its slot, as one constant table per filter.
struct read_stage_ops {
    int code;
    const char* name;
    ssize_t (*read)(archive_read_filter*, const void** buff);
    int (*close)(archive_read_filter*);
    const char* alloc_error;  // with ENOMEM, when its state cannot be made
};

// Names the stage and hands it `state` and the operations of `ops`; from
// here on the stage's close frees the state. Without a state (memory ran
// out making it) the stage gets `ops.alloc_error` and ARCHIVE_FATAL.
template <class State>
[[nodiscard]] int start_read_stage(archive_read_filter* self, const read_stage_ops& ops, std::unique_ptr<State> state)
{
    if (!state)
        return fatal(self->archive, ENOMEM, "%s", ops.alloc_error);
    self->code = ops.code;
    self->name = ops.name;
    self->data = state.release();
    self->read = ops.read;
    self->skip = nullptr;
    self->close = ops.close;
    return ARCHIVE_OK;
}

// Takes a stage's state back from its slot, in the stage's close.
template <class State>
std::unique_ptr<State> take_stage_state(archive_read_filter* self)
{
    std::unique_ptr<State> state(static_cast<State*>(self->data));
    self->data = nullptr;
    return state;
}

// The close of a stage whose state needs nothing but its destructor.
template <class State>
int free_stage_state(archive_read_filter* self)
{
    take_stage_state<State>(self);
    return ARCHIVE_OK;
}

// The free of a bidder whose settings need nothing but their destructor.
template <class Settings>
int free_bidder_settings(archive_read_filter_bidder* bidder)
{
    std::unique_ptr<Settings> settings(static_cast<Settings*>(bidder->data));
    bidder->data = nullptr;
    return ARCHIVE_OK;
}

// Installs a filter whose bidder keeps default `Settings` (changed by its
// options, freed by its free); `alloc_error` with ENOMEM and ARCHIVE_FATAL
// when they cannot be made.
template <class Settings>
int install_read_filter_with(archive* a, const read_filter_ops& ops, const char* alloc_error)
{
    auto settings = make_nothrow<Settings>();
    if (!settings)
        return fatal(a, ENOMEM, "%s", alloc_error);
    const int r = install_read_filter(a, ops, settings.get());
    if (r == ARCHIVE_OK)
        settings.release();  // the bidder owns them until its free
    return r;
}

// A read's result: the first `n` bytes of `block`, and no block at all
// when there are none.
inline ssize_t deliver_block(const void** buff, const void* block, std::size_t n)
{
    *buff = n == 0 ? nullptr : block;
    return static_cast<ssize_t>(n);
}

// What a bid looks at: the first `n` bytes of the input (at least as many
// as `magic` has) when it has that many and they begin with `magic`;
// empty otherwise. Nothing is consumed.
inline ahead_bytes peek_magic(archive_read_filter* filter, std::size_t n, std::span<const unsigned char> magic)
{
    const ahead_bytes p = read_ahead(filter, n);
    if (p.size() < magic.size() || !std::equal(magic.begin(), magic.end(), p.begin()))
        return {};
    return p;
}

// The upstream bytes a decoder takes next, at least one. Empty when there
// are none: after the upstream's failure with its message, or at the end
// of the input, which comes too early, with `truncated` and `error_number`.
inline ahead_bytes decoder_input(archive_read_filter* self, int error_number, const char* truncated)
{
    ssize_t status = 0;
    const ahead_bytes in = read_ahead(self->upstream, 1, &status);
    if (in.empty() && status >= 0)
        archive_set_error(self->archive, error_number, "%s", truncated);
    return in;
}

// What the message says for one status of a codec library.
struct status_text {
    int status;
    int error_number;
    const char* text;
};

// The row of `table` for `status`; null for a status it does not list.
inline const status_text* find_status_text(std::span<const status_text> table, int status)
{
    for (const status_text& row : table)
        if (row.status == status)
            return &row;
    return nullptr;
}

} // namespace orvane

#endif
