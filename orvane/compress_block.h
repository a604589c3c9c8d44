// Block delivery shared by the library-backed write compressors: full
// blocks to the client, and the padded last block.
#ifndef ORVANE_COMPRESS_BLOCK_H
#define ORVANE_COMPRESS_BLOCK_H

#include "archive_error.h"
#include "archive_private.h"

#include <sched.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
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
        a->raw_position += n;
        const std::size_t done = static_cast<std::size_t>(n) > size ? size : static_cast<std::size_t>(n);
        buf += done;
        size -= done;
    }
    return ARCHIVE_OK;
}

// Hands the full buffer to the client; `*kept` is left at 0 because every
// byte is delivered.
inline int deliver_full_block(archive_write* a, unsigned char* buf, std::size_t size, std::size_t* kept)
{
    *kept = 0;
    return write_all(a, buf, size);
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

// The configuration of the compressors set by a level and, for some, a
// number of threads (1: the single-threaded stream; 0: every core).
struct level_config {
    int compression_level;
    int threads = 1;
    // gzip: a zero time in the member header, for archives that must be
    // the same from run to run.
    bool no_timestamp = false;
};

// "threads" with a decimal count; 0 stands for every core.
inline int threads_option(archive_write* a, const char* value)
{
    auto* config = static_cast<level_config*>(a->compressor.config);
    if (value == nullptr || *value == '\0')
        return ARCHIVE_WARN;
    int n = 0;
    for (const char* p = value; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9' || n > 1024)
            return ARCHIVE_WARN;
        n = n * 10 + (*p - '0');
    }
    if (n > 1024)
        return ARCHIVE_WARN;
    config->threads = n;
    return ARCHIVE_OK;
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

// Installs a level-configured compressor: releases the previous one,
// then sets its operations, code and name.
inline int select_level_compressor(archive* _a, const char* function_name, int default_level,
                                   int (*init)(archive_write*),
                                   int (*options)(archive_write*, const char*, const char*),
                                   int (*finish)(archive_write*), int code, const char* name)
{
    auto config = make_nothrow<level_config>();
    if (!config)
        return orvane::fatal(_a, ENOMEM, "Out of memory");
    config->compression_level = default_level;
    const int r = install_write_compressor(_a, function_name, {init, options, finish, code, name}, config.get());
    config.release();  // finish releases it
    return r;
}

// "compression-level" with exactly one decimal digit, clamped to
// [lowest, highest]; anything else is not understood.
inline int level_option(archive_write* a, const char* key, const char* value, int lowest, int highest)
{
    auto* config = static_cast<level_config*>(a->compressor.config);
    if (std::strcmp(key, "compression-level") != 0)
        return ARCHIVE_WARN;
    if (value == nullptr || !(value[0] >= '0' && value[0] <= '9') || value[1] != '\0')
        return ARCHIVE_WARN;
    config->compression_level = std::clamp(value[0] - '0', lowest, highest);
    return ARCHIVE_OK;
}

inline int level_of(archive_write* a)
{
    return static_cast<level_config*>(a->compressor.config)->compression_level;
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

// Feeds zeros until `total` (the uncompressed count, which `feed` advances)
// is a whole number of blocks, when the format asked for it.
template <class Feed>
int pad_to_block(archive_write* a, const std::uint64_t& total, Feed feed)
{
    int ret = ARCHIVE_OK;
    for (std::size_t pad; ret == ARCHIVE_OK && (pad = padding_needed(a, total)) > 0;)
        ret = feed(a->zero_block, std::min(pad, a->zero_block_size));
    return ret;
}

// Once the library has filled the output buffer, hands it to the client and
// points `stream` at the emptied buffer again. ARCHIVE_FATAL when the
// client fails.
template <class Stream>
int refill_output(archive_write* a, Stream& stream, std::vector<unsigned char>& out)
{
    if (stream.avail_out != 0)
        return ARCHIVE_OK;
    std::size_t kept;
    if (deliver_full_block(a, out.data(), out.size(), &kept) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    stream.next_out = reinterpret_cast<decltype(stream.next_out)>(out.data() + kept);
    stream.avail_out = static_cast<decltype(stream.avail_out)>(out.size() - kept);
    return ARCHIVE_OK;
}

// Hands `length` bytes to `feed` in pieces of at most 1 GiB, for libraries
// whose input counters are 32 bits wide.
template <class Feed>
int feed_in_pieces(const unsigned char* p, std::size_t length, Feed feed)
{
    while (length > 0) {
        const std::size_t n = std::min<std::size_t>(length, 0x40000000);
        if (int ret = feed(p, n); ret != ARCHIVE_OK)
            return ret;
        p += n;
        length -= n;
    }
    return ARCHIVE_OK;
}

// The write operation of a library-backed compressor: refuses to run
// without a client (reporting `no_callback_errno`), hands the bytes to
// `compress`, and counts them once all were taken.
template <class Compress>
int write_compressed(archive_write* a, int no_callback_errno, const void* buff, std::size_t length,
                     Compress compress)
{
    if (a->client_write == nullptr)
        return orvane::fatal(a, no_callback_errno, "%s", no_write_callback);
    int ret = compress(static_cast<const unsigned char*>(buff), length);
    if (ret != ARCHIVE_OK)
        return ret;
    a->file_position += static_cast<std::int64_t>(length);
    return ARCHIVE_OK;
}

// The write operation of a library-backed compressor whose `compress`
// takes the bytes as they come: write_compressed around it.
template <class State, int (*Compress)(archive_write*, State*, const unsigned char*, std::size_t), int NoCallbackErrno>
int compressor_write(archive_write* a, const void* buff, std::size_t length)
{
    auto* state = static_cast<State*>(a->compressor.data);
    return write_compressed(a, NoCallbackErrno, buff, length,
                            [&](const unsigned char* p, std::size_t n) { return Compress(a, state, p, n); });
}

} // namespace orvane

#endif
