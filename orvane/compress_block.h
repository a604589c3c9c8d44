// What the write compressors share: full blocks to the client and the
// padded last block, their configuration and options, and the steps of a
// library-backed compressor (open, drive the library's stream, finish).
#ifndef ORVANE_COMPRESS_BLOCK_H
#define ORVANE_COMPRESS_BLOCK_H

#include "archive_error.h"
#include "archive_private.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace orvane {

// Hands `size` bytes to the client, continuing after short counts so no
// byte is lost on pipes and tapes. ARCHIVE_FATAL when the client fails.
inline int write_all(archive_write* a, const unsigned char* buf, std::size_t size)
{
    while (size > 0) {
        ssize_t n = a->client_write(a, a->client_data, buf, size);
        if (n <= 0)
            return ARCHIVE_FATAL;
        const std::size_t done = std::min(static_cast<std::size_t>(n), size);
        a->raw_position += static_cast<std::int64_t>(done);
        buf += done;
        size -= done;
    }
    return ARCHIVE_OK;
}

// Length of the last block holding `used` bytes: a whole block unless the
// caller asked for a smaller granule, never more than one block.
inline std::size_t last_block_length(const archive_write* a, std::size_t used)
{
    const std::size_t block = a->bytes_per_block > 0 ? static_cast<std::size_t>(a->bytes_per_block) : used;
    std::size_t target;
    if (a->bytes_in_last_block <= 0) {
        target = block;
    } else {
        const std::size_t g = static_cast<std::size_t>(a->bytes_in_last_block);
        target = (used + g - 1) / g * g;
    }
    return std::max(used, std::min(target, block));
}

// Pads the final `used` bytes of `buf` (of capacity bytes_per_block) and
// hands them to the client. Nothing is written when nothing is buffered.
inline int deliver_last_block(archive_write* a, unsigned char* buf, std::size_t capacity, std::size_t used)
{
    if (used == 0)
        return ARCHIVE_OK;
    std::size_t target = std::min(last_block_length(a, used), capacity);
    if (target > used)
        std::memset(buf + used, 0, target - used);
    return write_all(a, buf, target);
}

// Bytes of zeros still needed to bring `total` to a whole number of blocks.
inline std::size_t padding_needed(const archive_write* a, std::uint64_t total)
{
    if (!a->pad_before_compress || a->bytes_per_block <= 0)
        return 0;
    const std::uint64_t block = static_cast<std::uint64_t>(a->bytes_per_block);
    const std::uint64_t r = total % block;
    return r == 0 ? 0 : static_cast<std::size_t>(block - r);
}

constexpr const char* no_write_callback =
    "No write callback is registered?  This is probably an internal programming error.";

// ARCHIVE_OK when the handle has a client to write to; else the error
// (`error_number`, `message`) and ARCHIVE_FATAL.
inline int require_client(archive_write* a, int error_number, const char* message = no_write_callback)
{
    if (a->client_write != nullptr)
        return ARCHIVE_OK;
    return fatal(a, error_number, "%s", message);
}

// The compressor's configuration, as its setter installed it.
template <class Config>
Config& config_of(archive_write* a)
{
    return *static_cast<Config*>(a->compressor.config);
}

// The configuration of a compressor that takes no options.
struct no_config {};

// Takes the compressor's configuration and state back from the slot, for
// its finish: the configuration is freed here, the state when the caller
// is done with it, whatever happens on the way.
template <class Config, class State>
std::unique_ptr<State> take_compressor(archive_write* a)
{
    std::unique_ptr<Config> config(static_cast<Config*>(a->compressor.config));
    std::unique_ptr<State> state(static_cast<State*>(a->compressor.data));
    a->compressor.config = nullptr;
    a->compressor.data = nullptr;
    return state;
}

// Installs a compressor with its configuration, which its finish releases.
template <class Config>
int install_configured_compressor(archive* a, const char* function, const write_compressor_ops& ops,
                                  std::unique_ptr<Config> config)
{
    if (!config)
        return fatal(a, ENOMEM, "Out of memory");
    const int r = install_write_compressor(a, function, ops, config.get());
    config.release();  // finish releases it
    return r;
}

// The configuration of the compressors set by a level and, for some, a
// number of threads (1: the single-threaded stream; 0: every core).
struct level_config {
    int compression_level;
    int threads = 1;
    // gzip: a zero time in the member header, for archives that must be
    // the same from run to run.
    bool no_timestamp = false;
};

// A decimal level within [lowest, highest] (more than one digit allowed);
// nullopt for anything else.
inline std::optional<int> decimal_in(const char* value, int lowest, int highest)
{
    if (value == nullptr || *value == '\0')
        return std::nullopt;
    int n = 0;
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || n > highest)
            return std::nullopt;
        n = n * 10 + (*p - '0');
    }
    if (n < lowest || n > highest)
        return std::nullopt;
    return n;
}

// An option's decimal value within [lowest, highest] into `field`;
// ARCHIVE_WARN, leaving the field, for anything else.
inline int decimal_option(int& field, const char* value, int lowest, int highest)
{
    const auto n = decimal_in(value, lowest, highest);
    if (!n)
        return ARCHIVE_WARN;
    field = *n;
    return ARCHIVE_OK;
}

// "threads" with a decimal count; 0 stands for every core.
inline int threads_option(archive_write* a, const char* value)
{
    return decimal_option(config_of<level_config>(a).threads, value, 0, 1024);
}

// The number of threads a configuration asks for, with 0 resolved to the
// cores the process may use, and never more than `most`.
inline int resolve_threads(int threads, int most)
{
    if (threads == 0) {
        cpu_set_t set;
        CPU_ZERO(&set);
        threads = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    }
    return std::clamp(threads, 1, most);
}

// The threads a level-configured compressor is to use, at most `most`.
inline int threads_of(archive_write* a, int most)
{
    return resolve_threads(config_of<level_config>(a).threads, most);
}

// Installs a level-configured compressor, starting at `default_level`.
inline int select_level_compressor(archive* a, const char* function, const write_compressor_ops& ops,
                                   int default_level)
{
    auto config = make_nothrow<level_config>();
    if (config)
        config->compression_level = default_level;
    return install_configured_compressor(a, function, ops, std::move(config));
}

// "compression-level" with exactly one decimal digit, clamped to
// [lowest, highest]; anything else is not understood.
inline int level_option(archive_write* a, const char* key, const char* value, int lowest, int highest)
{
    if (std::strcmp(key, "compression-level") != 0)
        return ARCHIVE_WARN;
    if (value == nullptr || !(value[0] >= '0' && value[0] <= '9') || value[1] != '\0')
        return ARCHIVE_WARN;
    config_of<level_config>(a).compression_level = std::clamp(value[0] - '0', lowest, highest);
    return ARCHIVE_OK;
}

inline int level_of(archive_write* a)
{
    return config_of<level_config>(a).compression_level;
}

// The options operation of a compressor set by a one-digit level clamped
// to [Lowest, Highest], and by a number of threads when Threads.
template <int Lowest, int Highest, bool Threads = false>
int level_options(archive_write* a, const char* key, const char* value)
{
    if (Threads && std::strcmp(key, "threads") == 0)
        return threads_option(a, value);
    return level_option(a, key, value, Lowest, Highest);
}

inline int open_client(archive_write* a)
{
    return a->client_open != nullptr ? a->client_open(a, a->client_data) : ARCHIVE_OK;
}

// The compressor's zeroed state with `compressed`, its output block, sized
// to the handle's blocks; null, with the error set, when memory runs out.
template <class State>
std::unique_ptr<State> make_compressor_state(archive_write* a)
{
    auto state = make_nothrow<State>();
    if (!state) {
        archive_set_error(a, ENOMEM, "Can't allocate data for compression");
        return nullptr;
    }
    try {
        state->compressed.resize(a->bytes_per_block > 0 ? static_cast<std::size_t>(a->bytes_per_block) : 10240);
    } catch (const std::bad_alloc&) {
        archive_set_error(a, ENOMEM, "Can't allocate data for compression buffer");
        return nullptr;
    }
    return state;
}

// The start of a compressor's init: opens the client, then makes `state`
// as make_compressor_state does. What the open returned, or ARCHIVE_FATAL
// when memory runs out.
template <class State>
int open_compressor(archive_write* a, std::unique_ptr<State>& state)
{
    if (int ret = open_client(a); ret != ARCHIVE_OK)
        return ret;
    state = make_compressor_state<State>(a);
    return state ? ARCHIVE_OK : ARCHIVE_FATAL;
}

// ARCHIVE_FATAL for a compression library that would not start, with what
// it said when there is something to say.
inline int setup_failed(archive_write* a, int error_number, const char* detail = nullptr)
{
    constexpr const char* failure = "Internal error initializing compression library";
    if (detail == nullptr)
        return fatal(a, error_number, "%s", failure);
    return fatal(a, error_number, "%s: %s", failure, detail);
}

// What a library's setup code means, for the message of a failed init.
struct setup_error {
    int code;
    int error_number;
    const char* detail;  // null: nothing to add
};

// setup_failed with what `known` says of the library's `code`, or with
// `otherwise` for a code it does not list.
inline int setup_failed(archive_write* a, int code, std::span<const setup_error> known,
                        const char* otherwise = nullptr)
{
    for (const auto& e : known)
        if (e.code == code)
            return setup_failed(a, e.error_number, e.detail);
    return setup_failed(a, ARCHIVE_ERRNO_MISC, otherwise);
}

// Feeds zeros until `total` (the uncompressed count, which `feed` advances)
// is a whole number of blocks, when the format asked for it.
template <class Count, class Feed>
int pad_to_block(archive_write* a, const Count& total, Feed feed)
{
    int ret = ARCHIVE_OK;
    for (std::size_t pad; ret == ARCHIVE_OK && (pad = padding_needed(a, static_cast<std::uint64_t>(total))) > 0;)
        ret = feed(a->zero_block, std::min(pad, a->zero_block_size));
    return ret;
}

// Points `stream` at the whole of the emptied output block `out`.
template <class Stream>
void point_output(Stream& stream, std::vector<unsigned char>& out)
{
    stream.next_out = reinterpret_cast<decltype(stream.next_out)>(out.data());
    stream.avail_out = static_cast<decltype(stream.avail_out)>(out.size());
}

// Once the library has filled the output buffer, hands it to the client and
// points `stream` at the emptied buffer again. ARCHIVE_FATAL when the
// client fails.
template <class Stream>
int refill_output(archive_write* a, Stream& stream, std::vector<unsigned char>& out)
{
    if (stream.avail_out != 0)
        return ARCHIVE_OK;
    if (write_all(a, out.data(), out.size()) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    point_output(stream, out);
    return ARCHIVE_OK;
}

// The drive loop of the libraries whose streams point at their input and
// output (zlib, libbz2, liblzma), for a state holding the `stream` and
// `compressed`, its output block: hands out each filled block and calls
// `Step(a, state, finishing)`, one call into the library that returns
// ARCHIVE_OK to go on, ARCHIVE_EOF once the stream has ended, or
// ARCHIVE_FATAL with the error set. Stops once the input is taken or, when
// finishing, at the end of the stream.
template <auto Step, class State>
int drive_stream(archive_write* a, State* state, bool finishing)
{
    auto& stream = state->stream;
    for (;;) {
        if (refill_output(a, stream, state->compressed) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        if (!finishing && stream.avail_in == 0)
            return ARCHIVE_OK;
        if (const int ret = Step(a, state, finishing); ret != ARCHIVE_OK)
            return ret == ARCHIVE_EOF ? ARCHIVE_OK : ret;
        // Taken: a block just filled waits for the next call.
        if (!finishing && stream.avail_in == 0)
            return ARCHIVE_OK;
    }
}

// Points the stream at `n` bytes of input and drives it until they are taken.
template <auto Step, class State>
int feed_stream(archive_write* a, State* state, const unsigned char* p, std::size_t n)
{
    auto& stream = state->stream;
    stream.next_in = reinterpret_cast<decltype(stream.next_in)>(const_cast<unsigned char*>(p));
    stream.avail_in = static_cast<decltype(stream.avail_in)>(n);
    return drive_stream<Step>(a, state, false);
}

// Ends a stream that drive_stream drives and hands out its last block.
template <auto Step, class State>
int end_stream(archive_write* a, State* state)
{
    int ret = drive_stream<Step>(a, state, true);
    if (ret == ARCHIVE_OK)
        ret = deliver_last_block(a, state->compressed.data(), state->compressed.size(),
                                 state->compressed.size() - state->stream.avail_out);
    return ret;
}

// `ret` after the library released a finished stream: a release that
// failed (`released` false) turns a success into ARCHIVE_FATAL.
inline int after_release(archive_write* a, bool released, int error_number, int ret)
{
    if (!released && ret == ARCHIVE_OK)
        return fatal(a, error_number, "Failed to clean up compressor");
    return ret;
}

// Pieces for libraries whose input counters are 32 bits wide.
constexpr std::size_t uint_counter_piece = 0x40000000;

// Hands `length` bytes to `feed` in pieces of at most `most` bytes.
template <class Feed>
int feed_in_pieces(const unsigned char* p, std::size_t length, std::size_t most, Feed feed)
{
    while (length > 0) {
        const std::size_t n = std::min(length, most);
        if (int ret = feed(p, n); ret != ARCHIVE_OK)
            return ret;
        p += n;
        length -= n;
    }
    return ARCHIVE_OK;
}

// The write operation of a compressor: refuses to run without a client
// (reporting `NoCallbackErrno`), hands the bytes to `Compress`, and counts
// them once all were taken.
template <class State, int (*Compress)(archive_write*, State*, const unsigned char*, std::size_t), int NoCallbackErrno>
int compressor_write(archive_write* a, const void* buff, std::size_t length)
{
    if (a->client_write == nullptr)
        return fatal(a, NoCallbackErrno, "%s", no_write_callback);
    auto* state = static_cast<State*>(a->compressor.data);
    if (int ret = Compress(a, state, static_cast<const unsigned char*>(buff), length); ret != ARCHIVE_OK)
        return ret;
    a->file_position += static_cast<std::int64_t>(length);
    return ARCHIVE_OK;
}

// The end of a compressor's init: the opened stream's state goes into the
// slot with the write operation that feeds it.
template <class State, int (*Compress)(archive_write*, State*, const unsigned char*, std::size_t), int NoCallbackErrno>
int start_compressor(archive_write* a, std::unique_ptr<State> state)
{
    a->compressor.data = state.release();  // finish takes it back
    a->compressor.write = compressor_write<State, Compress, NoCallbackErrno>;
    return ARCHIVE_OK;
}

// The finish operation of a library-backed compressor: takes the state
// back (nothing to do when the stream never opened), pads the input to
// whole blocks once the client is there, then `end(state)` ends the stream
// and hands out the last block. The state's destructor releases what the
// library still holds, whatever happened on the way.
template <class Config, class State, int (*Compress)(archive_write*, State*, const unsigned char*, std::size_t),
          class End>
int finish_compressor(archive_write* a, int no_callback_errno, End end, const char* message = no_write_callback)
{
    const auto state = take_compressor<Config, State>(a);
    if (!state)
        return ARCHIVE_OK;
    int ret = require_client(a, no_callback_errno, message);
    if (ret == ARCHIVE_OK)
        ret = pad_to_block(a, state->total_in,
                           [&](const unsigned char* p, std::size_t n) { return Compress(a, state.get(), p, n); });
    return ret == ARCHIVE_OK ? end(*state) : ret;
}

} // namespace orvane

#endif
