// Private interface of the library: the handle base, the state check,
// and the slots through which read filters, read formats, write formats
// and compressors plug into the read and write handles.
#ifndef ORVANE_ARCHIVE_PRIVATE_H
#define ORVANE_ARCHIVE_PRIVATE_H

#include <cstdint>
#include <memory>
#include <new>

#include "archive.h"
#include "archive_endian.h"
#include "archive_string.h"

#define ARCHIVE_READ_MAGIC 0x00DEB0C5U
#define ARCHIVE_WRITE_MAGIC 0xB0C5C0DEU
#define ARCHIVE_READ_DISK_MAGIC 0x0BADB0C5U
#define ARCHIVE_WRITE_DISK_MAGIC 0xC001B0C5U

#define ARCHIVE_STATE_NEW 1U
#define ARCHIVE_STATE_HEADER 2U
#define ARCHIVE_STATE_DATA 4U
#define ARCHIVE_STATE_EOF 0x10U
#define ARCHIVE_STATE_CLOSED 0x20U
#define ARCHIVE_STATE_FATAL 0x8000U
#define ARCHIVE_STATE_ANY 0xFFFFU

struct archive_vtable {
    int (*archive_close)(archive*);
    int (*archive_finish)(archive*);
    int (*archive_write_header)(archive*, archive_entry*);
    int (*archive_write_finish_entry)(archive*);
    ssize_t (*archive_write_data)(archive*, const void*, std::size_t);
    ssize_t (*archive_write_data_block)(archive*, const void*, std::size_t, std::int64_t);
};

// The base of every handle kind. Handles are allocated value-initialised
// (all zero), so every field not set by a constructor starts as 0 or none.
struct archive {
    unsigned int magic;
    unsigned int state;
    archive_vtable* vtable;
    int archive_format;
    const char* archive_format_name;
    int compression_code;
    const char* compression_name;
    std::int64_t file_position;
    std::int64_t raw_position;
    int file_count;
    int archive_error_number;
    const char* error;
    archive_string error_string;
};

// Aborts the process with an "INTERNAL ERROR: Function ..." message when
// the handle is of the wrong kind or in a state outside `state_mask`.
void __archive_check_magic(archive*, unsigned int magic, unsigned int state_mask, const char* func);

#define archive_check_magic(a, expected_magic, allowed_states, function_name) \
    __archive_check_magic((a), (expected_magic), (allowed_states), (function_name))

// Writes "Fatal Internal Error in orvane: <msg>" to fd 2 and exits.
[[noreturn]] void __archive_errx(int retvalue, const char* msg);

// Finds the next option for module `mod` in `p`; see archive_util.cpp.
int __archive_parse_options(const char* p, const char* mod, int keysize, char* key, int valsize, char* val);

namespace orvane {

// Value-initialised allocation that reports exhaustion by a null pointer,
// for the places that must turn it into ENOMEM instead of an exception.
template <class T>
std::unique_ptr<T> make_nothrow()
{
    return std::unique_ptr<T>(new (std::nothrow) T{});
}

// A zeroed handle of kind `Handle` with its magic, first state and call
// table; null when memory runs out.
template <class Handle>
std::unique_ptr<Handle> new_handle(unsigned int magic, unsigned int state, archive_vtable* vtable)
{
    auto a = make_nothrow<Handle>();
    if (a) {
        a->magic = magic;
        a->state = state;
        a->vtable = vtable;
    }
    return a;
}

// A decoding filter's zeroed state with its output block of `size` bytes;
// null when memory runs out.
template <class State>
std::unique_ptr<State> make_filter_state(std::size_t out_block_size)
{
    auto state = make_nothrow<State>();
    if (state) {
        try {
            state->out_block.resize(out_block_size);
        } catch (const std::bad_alloc&) {
            state.reset();
        }
    }
    return state;
}

} // namespace orvane

// ===================================================================== read

struct archive_read;
struct archive_read_filter;
struct archive_read_filter_bidder;

struct archive_read_filter_bidder {
    void* data;
    int (*bid)(archive_read_filter_bidder*, archive_read_filter*);
    int (*init)(archive_read_filter*);
    int (*options)(archive_read_filter_bidder*, const char* key, const char* value);
    int (*free)(archive_read_filter_bidder*);
    // Module name under which the bidder takes options before the open;
    // none for bidders without options.
    const char* name;
};

// One stage of the read chain; the client source is the bottom stage.
struct archive_read_filter {
    archive_read_filter_bidder* bidder;
    archive_read_filter* upstream;
    archive_read* archive;
    ssize_t (*read)(archive_read_filter*, const void** buff);
    std::int64_t (*skip)(archive_read_filter*, std::int64_t request);
    int (*close)(archive_read_filter*);
    void* data;
    const char* name;
    int code;

    // The copy buffer, used only for requests that span blocks; freed with
    // the stage.
    std::unique_ptr<char[]> buffer;
    std::size_t buffer_size;
    char* next;
    std::size_t avail;
    // The block last returned by read().
    const void* client_buff;
    std::size_t client_total;
    const char* client_next;
    std::size_t client_avail;
    std::int64_t position;
    char end_of_file;
    char fatal;
};

namespace orvane {

// What a format reader puts in its format slot, as one constant table per
// reader.
struct read_format_ops {
    const char* name;
    int (*bid)(archive_read*);
    int (*options)(archive_read*, const char* key, const char* value);
    int (*read_header)(archive_read*, archive_entry*);
    int (*read_data)(archive_read*, const void**, std::size_t*, std::int64_t*);
    int (*read_data_skip)(archive_read*);
    int (*cleanup)(archive_read*);
};

} // namespace orvane

// A format slot: the reader's operations and its state.
struct archive_format_descriptor : orvane::read_format_ops {
    void* data;
};

struct archive_read : archive {
    archive_entry* entry;

    dev_t skip_file_dev;
    ino_t skip_file_ino;

    // State of archive_read_data().
    const char* read_data_block;
    std::int64_t read_data_offset;
    std::int64_t read_data_output_offset;
    std::size_t read_data_remaining;

    archive_read_callback client_read;
    archive_skip_callback client_skip;
    archive_close_callback client_close;
    archive_seek_callback client_seek;
    // The client's offset of stream position 0, found at the first seek.
    std::int64_t seek_base;
    bool seek_base_known;

    archive_read_filter_bidder bidders[16];
    archive_read_filter* filter;

    std::int64_t header_position;

    // A regular file read by position (the descriptor source sets these):
    // its descriptor, where its next read starts, and its size at open.
    int source_fd = -1;
    const std::int64_t* source_next = nullptr;
    std::int64_t source_size = 0;
    // The length of the current entry's data when the format keeps it in
    // one piece, as stored, right after what it has consumed; -1 when not,
    // and once any of it is read.
    std::int64_t data_stored = -1;

    archive_format_descriptor formats[9];
    archive_format_descriptor* format;

    // The extraction bridge's state and its clean-up hook.
    void* extract;
    int (*cleanup_archive_extract)(archive_read*);
};

int __archive_read_register_format(archive_read*, void* format_data, const char* name,
                                   int (*bid)(archive_read*),
                                   int (*options)(archive_read*, const char*, const char*),
                                   int (*read_header)(archive_read*, archive_entry*),
                                   int (*read_data)(archive_read*, const void**, std::size_t*, std::int64_t*),
                                   int (*read_data_skip)(archive_read*),
                                   int (*cleanup)(archive_read*));

archive_read_filter_bidder* __archive_read_get_bidder(archive_read*);

const void* __archive_read_ahead(archive_read*, std::size_t, ssize_t*);
const void* __archive_read_filter_ahead(archive_read_filter*, std::size_t, ssize_t*);
std::int64_t __archive_read_consume(archive_read*, std::int64_t);
std::int64_t __archive_read_filter_consume(archive_read_filter*, std::int64_t);
std::int64_t __archive_read_skip(archive_read*, std::int64_t);
std::int64_t __archive_read_skip_lenient(archive_read*, std::int64_t);
std::int64_t __archive_read_filter_skip(archive_read_filter*, std::int64_t);

namespace orvane {

// What a read filter puts in its bidder slot, as one constant table per filter.
struct read_filter_ops {
    int (*bid)(archive_read_filter_bidder*, archive_read_filter*);
    int (*init)(archive_read_filter*);
    int (*options)(archive_read_filter_bidder*, const char* key, const char* value);
    int (*free)(archive_read_filter_bidder*);
    const char* name = nullptr;  // module name for options, with `options`
};

// Allocates the reader's zeroed state (`alloc_error` with ENOMEM and
// ARCHIVE_FATAL when that fails) and registers it with `ops`. Returns the
// registration's status: ARCHIVE_WARN when the reader was registered
// before, and then the new state is freed.
template <class State>
int install_read_format(archive* _a, const read_format_ops& ops, const char* alloc_error)
{
    auto state = make_nothrow<State>();
    if (!state) {
        archive_set_error(_a, ENOMEM, "%s", alloc_error);
        return ARCHIVE_FATAL;
    }
    const int r = __archive_read_register_format(static_cast<archive_read*>(_a), state.get(), ops.name, ops.bid,
                                                 ops.options, ops.read_header, ops.read_data,
                                                 ops.read_data_skip, ops.cleanup);
    if (r == ARCHIVE_OK)
        state.release();  // the slot owns it until cleanup
    return r;
}

// The cleanup of a reader whose state needs nothing but its destructor.
template <class State>
int free_read_format_state(archive_read* a)
{
    std::unique_ptr<State> state(static_cast<State*>(a->format->data));
    a->format->data = nullptr;
    return ARCHIVE_OK;
}

// For the readers whose registration reports a second registration as
// success.
constexpr int registered_once_is_ok(int r)
{
    return r == ARCHIVE_WARN ? ARCHIVE_OK : r;
}

// Takes a free bidder slot of a read handle that is not open yet (a misuse
// aborts, as every public call's state check does) and fills all of it.
int install_read_filter(archive* a, const read_filter_ops& ops, void* data = nullptr);

// True when the input can be moved at will: a seek callback is set and no
// decoding stage sits on the client's bytes.
bool read_can_seek(archive_read*);
// Moves the stream to `offset` (in file_position's terms) from the start,
// the current place or the end, dropping what was read ahead. Returns the
// new position; ARCHIVE_FAILED when the input cannot seek or the place lies
// before the start, ARCHIVE_FATAL (stage failed) when the seek failed.
std::int64_t read_seek(archive_read*, std::int64_t offset, int whence);

} // namespace orvane

// ===================================================================== write

struct archive_write;

struct archive_write : archive {
    dev_t skip_dev;
    ino_t skip_ino;

    // 1024 zero bytes for padding by formats and compressors.
    const unsigned char* zero_block;
    std::size_t zero_block_size;

    archive_open_callback client_open;
    archive_write_callback client_write;
    archive_close_callback client_close;
    void* client_data;

    int bytes_per_block;
    int bytes_in_last_block;

    // Set by the format: compressors then pad the uncompressed stream to a
    // whole number of blocks before finishing.
    int pad_before_compress;

    struct {
        void* data;
        void* config;
        int (*init)(archive_write*);
        int (*options)(archive_write*, const char* key, const char* value);
        int (*finish)(archive_write*);
        int (*write)(archive_write*, const void*, std::size_t);
    } compressor;

    struct {
        void* state;
        const char* name;
        int (*init)(archive_write*);
        int (*options)(archive_write*, const char* key, const char* value);
        int (*finish)(archive_write*);
        int (*destroy)(archive_write*);
        int (*finish_entry)(archive_write*);
        int (*header)(archive_write*, archive_entry*);
        ssize_t (*data)(archive_write*, const void* buff, std::size_t);
    } format_slot;

    // Owner of zero_block.
    unsigned char zero_storage[1024];

    // A format without room for extended attributes and ACLs says so once.
    bool metadata_loss_reported = false;

    // The descriptor and named-file targets may write on a thread of
    // their own.
    bool write_thread = false;
};

namespace orvane {

// What a write format puts in the format slot, as one constant table per
// format (or per variant of one).
struct write_format_ops {
    const char* name;  // module name matched by option strings
    int (*init)(archive_write*);
    int (*options)(archive_write*, const char* key, const char* value);
    int (*header)(archive_write*, archive_entry*);
    ssize_t (*data)(archive_write*, const void* buff, std::size_t);
    int (*finish_entry)(archive_write*);
    int (*finish)(archive_write*);
    int (*destroy)(archive_write*);
    bool pad_before_compress;
    int format_code;
    const char* format_name;
};

// The same operations under another format code and name.
constexpr write_format_ops write_format_variant(write_format_ops ops, int code, const char* format_name)
{
    ops.format_code = code;
    ops.format_name = format_name;
    return ops;
}

// Checks that `a` is a write handle that has written nothing yet (a misuse
// aborts with the state check's message), releases the format chosen
// before, and fills the whole slot. `state` is owned by the slot from then
// on and adopted back by `ops.destroy`.
int install_write_format_slot(archive* a, const char* function, const write_format_ops& ops, void* state);

template <class State>
int install_write_format(archive* a, const char* function, const write_format_ops& ops,
                         std::unique_ptr<State> state)
{
    const int r = install_write_format_slot(a, function, ops, state.get());
    state.release();  // the slot owns it now
    return r;
}

// The destroy operation of a writer whose state needs nothing but its
// destructor.
template <class State>
int free_write_format_state(archive_write* a)
{
    std::unique_ptr<State> state(static_cast<State*>(a->format_slot.state));
    a->format_slot.state = nullptr;
    return ARCHIVE_OK;
}

// The same, allocating the format's zeroed state first (`alloc_error` with
// ENOMEM and ARCHIVE_FATAL when that fails).
template <class State>
int install_write_format(archive* a, const char* function, const write_format_ops& ops, const char* alloc_error)
{
    auto state = make_nothrow<State>();
    if (!state) {
        archive_set_error(a, ENOMEM, "%s", alloc_error);
        return ARCHIVE_FATAL;
    }
    return install_write_format(a, function, ops, std::move(state));
}

// What a compressor puts in the compressor slot.
struct write_compressor_ops {
    int (*init)(archive_write*);
    int (*options)(archive_write*, const char* key, const char* value);
    int (*finish)(archive_write*);
    int code;
    const char* name;
};

// The compressor's counterpart of install_write_format_slot: checks kind
// and state, lets the compressor chosen before release its configuration,
// and fills the whole slot with `config` as the new configuration.
int install_write_compressor(archive* a, const char* function, const write_compressor_ops& ops,
                             void* config = nullptr);

// ARCHIVE_WARN with a message, the first time an entry of a format that
// cannot carry extended attributes or ACLs has some; ARCHIVE_OK otherwise.
inline int report_metadata_loss(archive_write* a, archive_entry* entry, const char* format)
{
    if (a->metadata_loss_reported)
        return ARCHIVE_OK;
    if (archive_entry_xattr_count(entry) == 0 &&
        archive_entry_acl_count(entry, ARCHIVE_ENTRY_ACL_TYPE_ACCESS | ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) == 0)
        return ARCHIVE_OK;
    a->metadata_loss_reported = true;
    archive_set_error(a, ARCHIVE_ERRNO_MISC,
                      "%s format cannot store extended attributes or ACLs; they are left out of this archive", format);
    return ARCHIVE_WARN;
}

// Writes `n` zero bytes through the compressor, from the handle's zero
// block: the padding of entries and the end-of-archive blocks.
int write_nulls(archive_write*, std::int64_t n);

// The state a writer put in the format slot.
template <class State>
State* format_state(archive_write* a)
{
    return static_cast<State*>(a->format_slot.state);
}

// The data operation of a format that stores an entry's bytes as they
// come: what of them the header announced goes out and is counted off
// the state's `bytes_left`; more would misplace every later header.
template <class State>
ssize_t write_stored_data(archive_write* a, const void* buff, std::size_t s)
{
    State* state = format_state<State>(a);
    if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(state->bytes_left))
        s = static_cast<std::size_t>(state->bytes_left);
    if (s == 0)
        return 0;
    const int ret = a->compressor.write(a, buff, s);
    state->bytes_left -= static_cast<std::int64_t>(s);
    if (ret != ARCHIVE_OK)
        return ret;
    return static_cast<ssize_t>(s);
}

// The matching finish_entry: zeros for what of the data was not written,
// then the state's `pad_left` bytes of padding where the format has them.
template <class State>
int finish_stored_data(archive_write* a)
{
    State* state = format_state<State>(a);
    std::int64_t n = state->bytes_left;
    if constexpr (requires { state->pad_left; })
        n += state->pad_left;
    const int ret = write_nulls(a, n);
    state->bytes_left = 0;
    if constexpr (requires { state->pad_left; })
        state->pad_left = 0;
    return ret;
}

} // namespace orvane

#endif
