// The write handle: entry/data dispatch to the format writer, zero padding, the none
// compressor with its output blocking, and the write-side option setters.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "archive_error.h"
#include "archive_private.h"
#include "compress_block.h"

namespace {

// Blocking buffer of the none compressor; `block` is empty when the handle
// writes unblocked (bytes_per_block 0).
struct none_state {
    std::vector<unsigned char> block;
    std::size_t block_size = 0;
    // Next free byte in `block`. While blocking, `cursor` equals `block.data() + (block_size -
    // room)`, so the two fields have to move together.
    unsigned char* cursor = nullptr;
    // Free bytes from `cursor` to the end of the block. Zero is a legal resting value between
    // calls: a full block is held until more data or the finish arrives.
    std::size_t room = 0;
};

} // namespace

// Declared ahead because the table below takes their addresses.
static int archive_write_close_op(archive*);
static int archive_write_finish_op(archive*);
static int archive_write_header_op(archive*, archive_entry*);
static int archive_write_finish_entry_op(archive*);
static ssize_t archive_write_data_op(archive*, const void*, std::size_t);

static archive_vtable* archive_write_vtable()
{
    // One table shared by all write handles. It is filled by position, so the entries must follow
    // the member order of `archive_vtable`.
    static archive_vtable av = {
        archive_write_close_op,
        archive_write_finish_op,
        archive_write_header_op,
        archive_write_finish_entry_op,
        archive_write_data_op,
        nullptr,
    };
    return &av;
}

archive* archive_write_new(void)
{
    auto a = orvane::new_handle<archive_write>(ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, archive_write_vtable());
    if (!a)
        return nullptr;
    a->bytes_per_block = 10240;
    // A negative value means the caller has made no choice; the open callbacks of the output
    // targets test for it and put 0 or 1 in its place.
    a->bytes_in_last_block = -1;
    a->zero_block = a->zero_storage;  // zeroed with the handle
    a->zero_block_size = sizeof(a->zero_storage);
    // Gives a fresh handle a compressor whose `init` opens the client, so choosing one is
    // optional. It needs the NEW state the handle was just created in.
    archive_write_set_compression_none(a.get());
    return a.release();
}

// The write handle behind `a`, once the state check of `function` passed.
static archive_write* write_checked(archive* a, unsigned int states, const char* function)
{
    // The setters and getters below dereference the result without a test of their own.
    archive_check_magic(a, ARCHIVE_WRITE_MAGIC, states, function);
    return static_cast<archive_write*>(a);
}

int archive_write_set_bytes_per_block(archive* a, int bytes_per_block)
{
    // Accepted only before opening, because the none compressor reads the value once, in its init,
    // to size its buffer.
    write_checked(a, ARCHIVE_STATE_NEW, "archive_write_set_bytes_per_block")->bytes_per_block = bytes_per_block;
    return ARCHIVE_OK;
}

int archive_write_get_bytes_per_block(archive* a)
{
    return write_checked(a, ARCHIVE_STATE_ANY, "archive_write_get_bytes_per_block")->bytes_per_block;
}

int archive_write_set_bytes_in_last_block(archive* a, int bytes)
{
    // Accepted in any state because the targets' open callbacks call it, and by then
    // `archive_write_open` has already moved the handle to the header state.
    write_checked(a, ARCHIVE_STATE_ANY, "archive_write_set_bytes_in_last_block")->bytes_in_last_block = bytes;
    return ARCHIVE_OK;
}

int archive_write_get_bytes_in_last_block(archive* a)
{
    return write_checked(a, ARCHIVE_STATE_ANY, "archive_write_get_bytes_in_last_block")->bytes_in_last_block;
}

int archive_write_set_skip_file(archive* _a, dev_t d, ino_t i)
{
    auto* a = static_cast<archive_write*>(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY, "archive_write_set_skip_file");
    // Both numbers must be nonzero for the header call to compare them; a zero in either one turns
    // the check off.
    a->skip_dev = d;
    a->skip_ino = i;
    return ARCHIVE_OK;
}

int archive_write_set_write_thread(archive* a, int enable)
{
    // Read while the output target is being opened, so a later change would have no effect on it.
    write_checked(a, ARCHIVE_STATE_NEW, "archive_write_set_write_thread")->write_thread = enable != 0;
    return ARCHIVE_OK;
}

// ------------------------------------------------------------------ options

// Hands each option of `s` that addresses module `mod` to `op`; the keys
// it refuses are set as the error and, when asked, collected in `refused`.
static int write_apply_options(archive_write* a, const char* s, const char* mod,
                               int (*op)(archive_write*, const char*, const char*), const char* malformed,
                               std::vector<std::string>* refused)
{
    char key[64], val[64];
    int ret = ARCHIVE_OK;
    int r;
    // A positive `r` is the length consumed and advances `s`; zero ends the loop normally and a
    // negative value means the text could not be parsed.
    while ((r = __archive_parse_options(s, mod, sizeof(key), key, sizeof(val), val)) > 0) {
        s += r;
        // An option with an empty value reaches `op` as a null pointer. Without an `op`, each
        // option counts as refused and nothing is applied.
        const int rv = op != nullptr ? op(a, key, val[0] == '\0' ? nullptr : val) : ARCHIVE_WARN;
        // A fatal result ends the loop at once; the options after it are not tried, while those
        // before it stay applied.
        if (rv == ARCHIVE_FATAL)
            return rv;
        // Result codes get more negative with severity, so this catches a warning as well as a
        // plain failure. Both are lowered to a warning and the loop goes on with the next option.
        if (rv < ARCHIVE_OK) {
            if (op != nullptr)
                archive_set_error(a, ARCHIVE_ERRNO_MISC, "Unsupported option ``%s''", key);
            if (refused != nullptr)
                refused->emplace_back(key);
            ret = ARCHIVE_WARN;
        }
    }
    // Options ahead of the malformed spot have already taken effect by now.
    if (r < 0)
        return orvane::warn(a, ARCHIVE_ERRNO_MISC, "%s", malformed);
    return ret;
}

static int write_format_options(archive_write* a, const char* s, std::vector<std::string>* refused)
{
    // Cleared before the early return, so that even a null string leaves no stale error behind.
    archive_clear_error(a);
    // A format without an option handler accepts the string silently, whereas a compressor without
    // one refuses it.
    if (s == nullptr || *s == '\0' || a->format_slot.options == nullptr)
        return ARCHIVE_OK;
    return write_apply_options(a, s, a->format_slot.name ? a->format_slot.name : "", a->format_slot.options,
                               "Malformed options string.", refused);
}

static int write_compressor_options(archive_write* a, const char* s, std::vector<std::string>* refused)
{
    archive_clear_error(a);
    if (s == nullptr || *s == '\0')
        return ARCHIVE_OK;
    const char* mod = a->compression_name ? a->compression_name : "";
    // This is the path of the none compressor, which has no option handler. The extra pass only
    // collects keys, so its result is dropped.
    if (a->compressor.options == nullptr) {
        // Every option for this compressor is refused; the message names them all.
        if (refused != nullptr)
            write_apply_options(a, s, mod, nullptr, "Illegal format options.", refused);
        return orvane::warn(a, ARCHIVE_ERRNO_MISC, "Unsupported option ``%s''", s);
    }
    return write_apply_options(a, s, mod, a->compressor.options, "Illegal format options.", refused);
}

int archive_write_set_format_options(archive* _a, const char* s)
{
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_format_options");
    return write_format_options(static_cast<archive_write*>(_a), s, nullptr);
}

int archive_write_set_compressor_options(archive* _a, const char* s)
{
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_compressor_options");
    return write_compressor_options(static_cast<archive_write*>(_a), s, nullptr);
}

int archive_write_set_options(archive* _a, const char* s)
{
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_set_format_options");
    auto* a = static_cast<archive_write*>(_a);
    std::vector<std::string> format_refused, compressor_refused;
    try {
        // Both sides parse the whole string, the format first. Anything worse than a warning there
        // returns before the compressor has seen an option.
        const int r1 = write_format_options(a, s, &format_refused);
        if (r1 < ARCHIVE_WARN)
            return r1;
        const int r2 = write_compressor_options(a, s, &compressor_refused);
        if (r2 < ARCHIVE_WARN)
            return r2;
        // An option understood by one side is not an error on the other.
        if (r1 == ARCHIVE_WARN && r2 == ARCHIVE_WARN)
            return ARCHIVE_WARN;
        // But one that names its module is seen by that side alone, and
        // its refusal must not pass for success.
        std::vector<std::string> unqualified;
        char key[64], val[64];
        // Walks the string once more, independently of both sides, to learn which keys were
        // written without a module name. A null `s` skips the loop.
        for (const char* p = s; p != nullptr;) {
            const int r = __archive_parse_options(p, "", sizeof(key), key, sizeof(val), val);
            if (r <= 0)
                break;
            unqualified.emplace_back(key);
            p += r;
        }
        auto has = [](const std::vector<std::string>& v, const std::string& k) {
            return std::find(v.begin(), v.end(), k) != v.end();
        };
        for (const auto* refused : {&format_refused, &compressor_refused}) {
            const auto& other = refused == &format_refused ? compressor_refused : format_refused;
            for (const auto& k : *refused) {
                // A refused key is forgiven only when it carried no module name and the other side
                // did not refuse it too. With the none compressor, a plain key that the format
                // accepts is refused by the compressor alone and passes, while the same key
                // addressed to `none` is missing from `unqualified` and gives the warning.
                if (!has(unqualified, k) || has(other, k))
                    return orvane::warn(a, ARCHIVE_ERRNO_MISC, "Unsupported option ``%s''", k.c_str());
            }
        }
    } catch (const std::bad_alloc&) {
        // Also covers the key lists filled inside the helpers, which may throw while growing.
        return orvane::fatal(a, ENOMEM, "No memory");
    }
    return ARCHIVE_OK;
}

// ------------------------------------------------------------------ padding

int orvane::write_nulls(archive_write* a, std::int64_t n)
{
    // Zero or a negative `n` writes nothing. With a zero block of 1024 bytes, for instance, n =
    // 2500 goes out as 1024, 1024 and 452.
    while (n > 0) {
        // The minimum is taken in 64 bits before narrowing, so a count too large for `size_t` is
        // not truncated.
        const auto chunk = static_cast<std::size_t>(
            std::min<std::int64_t>(n, static_cast<std::int64_t>(a->zero_block_size)));
        // Goes through the compressor, so padding is blocked and counted like any other data. The
        // slot is null until the compressor's init has run, so the handle must be open.
        const int ret = a->compressor.write(a, a->zero_block, chunk);
        if (ret != ARCHIVE_OK)
            return ret;
        n -= static_cast<std::int64_t>(chunk);
    }
    return ARCHIVE_OK;
}

// ------------------------------------------------------------------ none compressor

int orvane::install_write_compressor(archive* _a, const char* function, const write_compressor_ops& ops,
                                     void* config)
{
    __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, function);
    auto* a = static_cast<archive_write*>(_a);
    // A compressor chosen earlier may hold a configuration; its finish
    // releases that while nothing is open, and must not later run on our state.
    if (a->compressor.finish != nullptr)
        a->compressor.finish(a);
    // The old state pointer must not reach the new compressor's functions.
    a->compressor.data = nullptr;
    a->compressor.config = config;
    a->compressor.init = ops.init;
    a->compressor.options = ops.options;
    a->compressor.finish = ops.finish;
    // Stays null until init succeeds; `archive_write_output_ready` relies on that to recognise a
    // handle that cannot write.
    a->compressor.write = nullptr;
    a->compression_code = ops.code;
    a->compression_name = ops.name;
    return ARCHIVE_OK;
}

static int archive_compressor_none_write(archive_write* a, const void* buff, std::size_t length)
{
    auto* state = static_cast<none_state*>(a->compressor.data);
    if (orvane::require_client(a, ARCHIVE_ERRNO_PROGRAMMER) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    auto p = static_cast<const unsigned char*>(buff);
    std::size_t remaining = length;

    if (state->block_size == 0) {
        if (orvane::write_all(a, p, remaining) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
    } else {
        // Fill up a partly used block first.
        if (state->room < state->block_size && remaining > 0) {
            // With a block size of 10240, room 240 and 1000 bytes given, 240 complete the block,
            // which is written, and 760 remain for the steps below. If room was already 0, nothing
            // is copied and the held block goes out now.
            const std::size_t to_copy = std::min(state->room, remaining);
            std::memcpy(state->cursor, p, to_copy);
            state->cursor += to_copy;
            state->room -= to_copy;
            p += to_copy;
            remaining -= to_copy;
            if (state->room == 0) {
                if (orvane::write_all(a, state->block.data(), state->block_size) != ARCHIVE_OK)
                    return ARCHIVE_FATAL;
                state->cursor = state->block.data();
                state->room = state->block_size;
            }
        }
        // Whole blocks in the middle go out straight from the caller's memory;
        // a short count from the client is followed by the rest, so a block is
        // never silently cut.
        while (remaining > state->block_size) {
            // The comparison is strict so that an exact last block is kept back. With an empty
            // 10240-byte buffer, 25000 bytes send two blocks and leave 4520; 20480 bytes send one
            // and keep the other.
            if (orvane::write_all(a, p, state->block_size) != ARCHIVE_OK)
                return ARCHIVE_FATAL;
            p += state->block_size;
            remaining -= state->block_size;
        }
        // The tail, possibly one whole block, waits for more data or finish.
        if (remaining > 0) {
            // Always fits: bytes can be left here only if the buffer was empty on entry or has
            // just been written out, so `cursor` is at its start and `remaining` is at most one
            // block.
            std::memcpy(state->cursor, p, remaining);
            state->cursor += remaining;
            state->room -= remaining;
        }
    }
    // Counts bytes accepted, including those still buffered, and moves only when the whole call
    // succeeded.
    a->file_position += static_cast<std::int64_t>(length);
    return ARCHIVE_OK;
}

static int archive_compressor_none_finish(archive_write* a)
{
    // Takes ownership first, so the state is freed on every return below.
    std::unique_ptr<none_state> state(static_cast<none_state*>(a->compressor.data));
    a->compressor.data = nullptr;
    if (orvane::require_client(a, ARCHIVE_ERRNO_PROGRAMMER) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    if (!state || state->block_size == 0)
        return ARCHIVE_OK;
    // The last argument is the number of bytes waiting: block size 10240 with room 5720 gives
    // 4520.
    return orvane::deliver_last_block(a, state->block.data(), state->block_size, state->block_size - state->room);
}

static int archive_compressor_none_init(archive_write* a)
{
    // The client is opened before anything is allocated. If a later step fails, its close callback
    // is still set on the handle and runs from the close.
    if (int ret = orvane::open_client(a); ret != ARCHIVE_OK)
        return ret;
    auto state = orvane::make_nothrow<none_state>();
    if (!state)
        return orvane::fatal(a, ENOMEM, "Can't allocate data for output buffering");
    // A negative block size would be a huge allocation; treat it as no blocking.
    state->block_size = a->bytes_per_block > 0 ? static_cast<std::size_t>(a->bytes_per_block) : 0;
    try {
        state->block.resize(state->block_size);
    } catch (const std::bad_alloc&) {
        return orvane::fatal(a, ENOMEM, "Can't allocate output buffer");
    }
    // Taken after the resize; the vector is not resized again, so the pointer stays valid for the
    // life of the state.
    state->cursor = state->block.data();
    state->room = state->block_size;
    a->compressor.data = state.release();  // adopted back in finish
    // The slots are filled only once nothing can fail any more, so a failed init leaves `write`
    // null.
    a->compressor.write = archive_compressor_none_write;
    a->compressor.finish = archive_compressor_none_finish;
    return ARCHIVE_OK;
}

// The null finish means there is no configuration to release before opening; init installs the
// real one.
static constexpr orvane::write_compressor_ops none_compressor_ops{
    archive_compressor_none_init, nullptr, nullptr, ARCHIVE_COMPRESSION_NONE, "none"};

int archive_write_set_compression_none(archive* a)
{
    return orvane::install_write_compressor(a, "archive_write_set_compression_none", none_compressor_ops);
}

// ------------------------------------------------------------------ handle operations

int archive_write_open(archive* _a, void* client_data, archive_open_callback opener,
                       archive_write_callback writer, archive_close_callback closer)
{
    auto* a = static_cast<archive_write*>(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, "archive_write_open");
    archive_clear_error(_a);
    // Set before the init calls, so a failed open cannot be retried on the same handle: this
    // function demands the NEW state.
    a->state = ARCHIVE_STATE_HEADER;
    a->client_data = client_data;
    a->client_open = opener;
    a->client_write = writer;
    a->client_close = closer;
    // The compressor comes first because it opens the client and installs the write slot that
    // format output goes through. The format's init is skipped if that fails.
    int ret = a->compressor.init ? a->compressor.init(a) : ARCHIVE_OK;
    if (ret == ARCHIVE_OK && a->format_slot.init != nullptr)
        ret = a->format_slot.init(a);
    return ret;
}

static int archive_write_finish_entry_op(archive* _a)
{
    auto* a = static_cast<archive_write*>(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_write_finish_entry");
    int ret = ARCHIVE_OK;
    // Between entries there is nothing to finish, so a call in the header state simply succeeds.
    if ((a->state & ARCHIVE_STATE_DATA) && a->format_slot.finish_entry != nullptr)
        ret = a->format_slot.finish_entry(a);
    // Changed even when the format reported an error, so the same entry is not finished twice.
    a->state = ARCHIVE_STATE_HEADER;
    return ret;
}

// A failed open leaves the handle in the header state with nothing to write
// through; stop the format writers there instead of calling a missing slot.
static bool archive_write_output_ready(archive_write* a)
{
    if (a->compressor.write != nullptr)
        return true;
    archive_set_error(a, ARCHIVE_ERRNO_PROGRAMMER, "%s", orvane::no_write_callback);
    return false;
}

static int archive_write_header_op(archive* _a, archive_entry* entry)
{
    auto* a = static_cast<archive_write*>(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA,
                        "archive_write_header");
    archive_clear_error(_a);
    // Ends the previous entry if one is still open. A warning from it does not stop the new header
    // but is merged into the result at the end.
    const int r1 = archive_write_finish_entry_op(a);
    if (r1 < ARCHIVE_OK && r1 != ARCHIVE_WARN)
        return r1;
    // Keeps the output file out of its own archive by comparing device and inode. The handle stays
    // in the header state, so the caller can go on with the next entry.
    if (a->skip_dev != 0 && archive_entry_dev(entry) == a->skip_dev && a->skip_ino != 0 &&
        archive_entry_ino64(entry) == static_cast<std::int64_t>(a->skip_ino))
        return orvane::failed(a, 0, "Can't add archive to itself");
    if (!archive_write_output_ready(a) || a->format_slot.header == nullptr) {
        if (a->format_slot.header == nullptr)
            archive_set_error(a, ARCHIVE_ERRNO_PROGRAMMER, "No format selected");
        return ARCHIVE_FATAL;
    }
    int r2;
    try {
        r2 = a->format_slot.header(a, entry);
    } catch (const std::bad_alloc&) {
        archive_set_error(a, ENOMEM, "Out of memory");
        r2 = ARCHIVE_FATAL;
    }
    // Entered whatever the header returned, so the next header call or the close will run the
    // format's `finish_entry` for this entry.
    a->state = ARCHIVE_STATE_DATA;
    // The smaller code is the more severe one, so a warning from the previous entry survives a
    // successful header.
    return std::min(r1, r2);
}

static ssize_t archive_write_data_op(archive* _a, const void* buff, std::size_t s)
{
    auto* a = static_cast<archive_write*>(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_DATA, "archive_write_data");
    archive_clear_error(_a);
    if (!archive_write_output_ready(a))
        return ARCHIVE_FATAL;
    // A format without a data function consumes nothing, which the caller sees as 0 bytes.
    return a->format_slot.data ? a->format_slot.data(a, buff, s) : 0;
}

static int archive_write_close_op(archive* _a)
{
    auto* a = static_cast<archive_write*>(_a);
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY, "archive_write_close");
    int ret = ARCHIVE_OK;
    try {
        // The order below matters: the open entry ends, the format writes its closing data, the
        // compressor flushes its last block, and only then is the client closed. Each step may
        // still write through the ones after it.
        if ((a->state & ARCHIVE_STATE_DATA) && a->format_slot.finish_entry != nullptr)
            ret = std::min(ret, a->format_slot.finish_entry(a));
        if (a->format_slot.finish != nullptr)
            ret = std::min(ret, a->format_slot.finish(a));
    } catch (const std::bad_alloc&) {
        // Running out of memory skips only the rest of the format's output; the release steps and
        // the client's close below still run.
        archive_set_error(a, ENOMEM, "Out of memory");
        ret = ARCHIVE_FATAL;
    }
    if (a->format_slot.destroy != nullptr)
        ret = std::min(ret, a->format_slot.destroy(a));
    a->format_slot.destroy = nullptr;  // released; the next close must not run it again
    // Runs after a failure as well, since it also frees the compressor's state. The worst result
    // so far is kept by `min`.
    if (a->compressor.finish != nullptr)
        ret = std::min(ret, a->compressor.finish(a));
    a->compressor.finish = nullptr;
    a->compressor.write = nullptr;
    if (a->client_close != nullptr)
        ret = std::min(ret, a->client_close(a, a->client_data));
    // The targets' close callbacks delete their own record, so a second call with the same
    // `client_data` would free it twice.
    a->client_close = nullptr;
    a->state = ARCHIVE_STATE_CLOSED;
    return ret;
}

static int archive_write_finish_op(archive* _a)
{
    archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_ANY, "archive_write_finish");
    // Owns the handle from here, so it is freed on return whatever the close reports.
    std::unique_ptr<archive_write> a(static_cast<archive_write*>(_a));
    int ret = ARCHIVE_OK;
    if (a->state != ARCHIVE_STATE_CLOSED)
        ret = archive_write_close_op(a.get());
    // Freed after the close, which may still set an error. The text goes with the handle, so a
    // caller who wants it must close first, read it, and then finish.
    __archive_string_free(&a->error_string);
    a->error = nullptr;
    a->magic = 0;
    return ret;
}
