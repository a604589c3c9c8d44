// The zip format reader: walks local file headers from the front, stored and deflated members.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <vector>

#include <zlib.h>

#include "archive_private.h"
#include "byte_reader.h"
#include "checked.h"

namespace {

constexpr std::size_t zip_local_header_size = 30;
constexpr std::size_t zip_descriptor_size = 16;
constexpr std::size_t zip_inflate_buffer_size = 32768;
// How far into a self-extracting archive the bid looks for the first member.
constexpr std::size_t zip_sfx_scan_limit = 124000;

struct zip_reader_state {
    // Fields of the current local file header.
    unsigned version = 0;
    unsigned system = 0;
    unsigned flags = 0;
    unsigned compression = 0;
    const char* compression_name = "";
    time_t mtime = 0, atime = 0, ctime = 0;
    mode_t mode = 0;
    std::int64_t uid = 0, gid = 0;
    std::uint32_t crc32 = 0;
    std::int64_t compressed_size = 0;
    std::int64_t uncompressed_size = 0;
    unsigned filename_length = 0;
    unsigned extra_length = 0;

    std::int64_t bytes_left = 0;  // compressed bytes not yet consumed
    std::int64_t entry_offset = 0;
    std::int64_t entry_compressed_bytes_read = 0;
    std::int64_t entry_uncompressed_bytes_read = 0;
    std::uint32_t entry_crc32 = 0;
    bool end_of_entry = false;
    // A verification warning found with the last block; reported by the
    // next call so that the block itself is still delivered.
    int end_status = ARCHIVE_OK;
    bool end_status_pending = false;
    // Stored data whose length only its data descriptor tells.
    bool scan_for_descriptor = false;
    bool decompress_init = false;

    std::vector<unsigned char> uncompressed_buffer;
    z_stream stream{};
    bool stream_valid = false;

    std::string pathname;
    std::string format_name;
};

} // namespace

static int archive_read_format_zip_bid(archive_read*);
static int archive_read_format_zip_read_header(archive_read*, archive_entry*);
static int archive_read_format_zip_read_data(archive_read*, const void**, std::size_t*, std::int64_t*);
static int archive_read_format_zip_read_data_skip(archive_read*);
static int archive_read_format_zip_cleanup(archive_read*);

static zip_reader_state* zip_state(archive_read* a)
{
    return static_cast<zip_reader_state*>(a->format->data);
}

static constexpr orvane::read_format_ops zip_format_ops{
    "zip", archive_read_format_zip_bid, nullptr, archive_read_format_zip_read_header,
    archive_read_format_zip_read_data, archive_read_format_zip_read_data_skip, archive_read_format_zip_cleanup};

int archive_read_support_format_zip(archive* a)
{
    return orvane::registered_once_is_ok(
        orvane::install_read_format<zip_reader_state>(a, zip_format_ops, "Can't allocate zip data"));
}

static int archive_read_format_zip_cleanup(archive_read* a)
{
    std::unique_ptr<zip_reader_state> zip(zip_state(a));
    a->format->data = nullptr;
    if (zip && zip->stream_valid)
        inflateEnd(&zip->stream);
    return ARCHIVE_OK;
}

static const char* zip_compression_name(unsigned method)
{
    static const char* const names[] = {
        "uncompressed", "shrinking", "reduced-1", "reduced-2", "reduced-3",
        "reduced-4", "imploded", "reserved", "deflation",
    };
    return method < std::size(names) ? names[method] : "??";
}

// ------------------------------------------------------------------ bid

static bool zip_is_signature(const unsigned char* p)
{
    if (p[0] != 'P' || p[1] != 'K')
        return false;
    return (p[2] == 1 && p[3] == 2) || (p[2] == 3 && p[3] == 4) || (p[2] == 5 && p[3] == 6) ||
           (p[2] == 7 && p[3] == 8) || (p[2] == '0' && p[3] == '0');
}

static int archive_read_format_zip_bid(archive_read* a)
{
    ssize_t avail = 0;
    const auto* p = static_cast<const unsigned char*>(__archive_read_ahead(a, 4, &avail));
    if (p == nullptr)
        return -1;
    if (zip_is_signature(p))
        return 30;
    if (p[0] != 'M' || p[1] != 'Z')
        return 0;
    // An executable stub: look for a deflated member's local header.
    std::size_t offset = 0;
    while (offset < zip_sfx_scan_limit) {
        std::size_t window = offset + 4096;
        p = static_cast<const unsigned char*>(__archive_read_ahead(a, window, &avail));
        const bool short_input = p == nullptr;
        if (short_input) {
            // A small archive ends inside the window: look at what there
            // is. At the end of the input, a request for one byte offers
            // every byte still waiting.
            if (avail < 0)
                return 0;
            p = static_cast<const unsigned char*>(__archive_read_ahead(a, 1, &avail));
            if (p == nullptr)
                return 0;
            window = static_cast<std::size_t>(avail);
        }
        for (; offset + 10 <= window; ++offset) {
            const unsigned char* q = p + offset;
            if (q[0] == 'P' && q[1] == 'K' && q[2] == 3 && q[3] == 4 && q[8] == 8 && q[9] == 0)
                return 30;
        }
        if (short_input)
            return 0;
    }
    return 0;
}

// ------------------------------------------------------------------ headers

// Consumes the stub of a self-extracting archive up to the first local
// file header.
static int zip_skip_sfx(archive_read* a)
{
    for (;;) {
        ssize_t avail = 0;
        const auto* p = static_cast<const unsigned char*>(__archive_read_ahead(a, 4, &avail));
        if (p == nullptr) {
            if (avail >= 0)
                archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Bad ZIP file: no member after the executable stub");
            return ARCHIVE_FATAL;
        }
        const auto have = static_cast<std::size_t>(avail);
        std::size_t pos = 0;
        while (pos + 4 <= have) {
            const unsigned char* q = p + pos;
            std::size_t step;
            switch (q[3]) {
            case 3: step = 1; break;
            case 'K': step = 2; break;
            case 'P': step = 3; break;
            case 4:
                if (q[0] == 'P' && q[1] == 'K' && q[2] == 3) {
                    __archive_read_consume(a, static_cast<std::int64_t>(pos));
                    return ARCHIVE_OK;
                }
                step = 4;
                break;
            default: step = 4; break;
            }
            pos += step;
        }
        // Keep the last bytes: a signature may straddle the window's end.
        __archive_read_consume(a, static_cast<std::int64_t>(std::min(pos, have - 3)));
    }
}

static time_t zip_dos_to_unix(unsigned dos_time, unsigned dos_date)
{
    struct tm ts {};
    ts.tm_year = static_cast<int>((dos_date >> 9) & 0x7f) + 80;
    ts.tm_mon = static_cast<int>((dos_date >> 5) & 0x0f) - 1;
    ts.tm_mday = static_cast<int>(dos_date & 0x1f);
    ts.tm_hour = static_cast<int>((dos_time >> 11) & 0x1f);
    ts.tm_min = static_cast<int>((dos_time >> 5) & 0x3f);
    ts.tm_sec = static_cast<int>((dos_time << 1) & 0x3e);
    ts.tm_isdst = -1;  // the system decides daylight saving
    return mktime(&ts);
}

// Sizes from the 64-bit extra field are unsigned; anything beyond the
// signed range cannot be a real member and would break the skip arithmetic.
static bool zip_size_from_64(std::uint64_t v, std::int64_t* out)
{
    if (v > static_cast<std::uint64_t>(INT64_MAX))
        return false;
    *out = static_cast<std::int64_t>(v);
    return true;
}

static bool zip_process_extra(zip_reader_state* zip, std::span<const unsigned char> extra)
{
    orvane::byte_reader fields(extra);
    while (fields.remaining() >= 4) {
        const unsigned id = fields.le16();
        const unsigned size = fields.le16();
        if (size > fields.remaining())
            break;  // a field that runs past the end stops the walk
        auto data = fields.bytes(size);
        orvane::byte_reader br(data);
        switch (id) {
        case 0x0001:  // 64-bit sizes
            if (size >= 8 && !zip_size_from_64(br.le64(), &zip->uncompressed_size))
                return false;
            if (size >= 16 && !zip_size_from_64(br.le64(), &zip->compressed_size))
                return false;
            break;
        case 0x5455: {  // extended timestamps
            if (size < 1)
                break;
            const unsigned flags = br.u8();
            time_t* slots[] = {&zip->mtime, &zip->atime, &zip->ctime};
            for (unsigned bit = 0; bit < 3; ++bit) {
                if ((flags & (1u << bit)) == 0)
                    continue;
                if (br.remaining() < 4)
                    break;
                *slots[bit] = static_cast<time_t>(br.le32());
            }
            break;
        }
        case 0x7855:  // Unix owner and group
            if (size >= 2)
                zip->uid = br.le16();
            if (size >= 4)
                zip->gid = br.le16();
            break;
        default:
            break;
        }
    }
    return true;
}

static void zip_truncated_header(archive_read* a)
{
    archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP file header");
}

static int zip_read_file_header(archive_read* a, archive_entry* entry, zip_reader_state* zip)
{
    ssize_t avail = 0;
    const auto* h = static_cast<const unsigned char*>(__archive_read_ahead(a, zip_local_header_size, &avail));
    if (h == nullptr) {
        if (avail >= 0)
            zip_truncated_header(a);
        return ARCHIVE_FATAL;
    }
    orvane::byte_reader br({h, zip_local_header_size});
    br.bytes(4);
    zip->version = br.u8();
    zip->system = br.u8();
    zip->flags = br.le16();
    zip->compression = br.le16();
    zip->compression_name = zip_compression_name(zip->compression);
    const unsigned dos_time = br.le16();
    const unsigned dos_date = br.le16();
    zip->crc32 = br.le32();
    zip->compressed_size = br.le32();
    zip->uncompressed_size = br.le32();
    zip->filename_length = br.le16();
    zip->extra_length = br.le16();
    __archive_read_consume(a, zip_local_header_size);

    // Both lengths are 16-bit, so the read-ahead stays below 128 KiB.
    h = static_cast<const unsigned char*>(__archive_read_ahead(a, zip->filename_length, &avail));
    if (h == nullptr) {
        if (avail >= 0)
            zip_truncated_header(a);
        return ARCHIVE_FATAL;
    }
    zip->pathname.assign(reinterpret_cast<const char*>(h), zip->filename_length);
    __archive_read_consume(a, zip->filename_length);
    archive_entry_copy_pathname(entry, zip->pathname.c_str());

    if (!zip->pathname.empty() && zip->pathname.back() == '/')
        zip->mode = AE_IFDIR | 0777;
    else
        zip->mode = AE_IFREG | 0777;
    zip->uid = 0;
    zip->gid = 0;
    zip->atime = 0;
    zip->ctime = 0;
    zip->mtime = zip_dos_to_unix(dos_time, dos_date);

    h = static_cast<const unsigned char*>(__archive_read_ahead(a, zip->extra_length, &avail));
    if (h == nullptr) {
        if (avail >= 0)
            zip_truncated_header(a);
        return ARCHIVE_FATAL;
    }
    const bool sizes_ok = zip_process_extra(zip, {h, zip->extra_length});
    __archive_read_consume(a, zip->extra_length);
    if (!sizes_ok) {
        archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Bad ZIP file: member size out of range");
        return ARCHIVE_FATAL;
    }

    archive_entry_set_mode(entry, zip->mode);
    archive_entry_set_uid(entry, static_cast<uid_t>(zip->uid));
    archive_entry_set_gid(entry, static_cast<gid_t>(zip->gid));
    archive_entry_set_mtime(entry, zip->mtime, 0);
    archive_entry_set_ctime(entry, zip->ctime, 0);
    archive_entry_set_atime(entry, zip->atime, 0);
    const bool has_descriptor = (zip->flags & 8) != 0;
    if (!has_descriptor)
        archive_entry_set_size(entry, zip->uncompressed_size);

    zip->bytes_left = zip->compressed_size;
    zip->entry_offset = 0;
    // Stored data announced with no size at all: its end is found by
    // looking for the data descriptor that matches the bytes before it.
    if (has_descriptor && zip->compression == 0 && zip->compressed_size == 0)
        zip->scan_for_descriptor = true;

    char name[64];
    std::snprintf(name, sizeof name, "ZIP %u.%u (%s)", zip->version / 10, zip->version % 10, zip->compression_name);
    zip->format_name = name;
    a->archive_format_name = zip->format_name.c_str();
    return ARCHIVE_OK;
}

static int zip_read_header(archive_read* a, archive_entry* entry, zip_reader_state* zip)
{
    a->archive_format = ARCHIVE_FORMAT_ZIP;
    if (a->archive_format_name == nullptr)
        a->archive_format_name = "ZIP";
    zip->end_of_entry = false;
    zip->end_status = ARCHIVE_OK;
    zip->end_status_pending = false;
    zip->scan_for_descriptor = false;
    zip->decompress_init = false;
    zip->entry_compressed_bytes_read = 0;
    zip->entry_uncompressed_bytes_read = 0;
    zip->entry_crc32 = static_cast<std::uint32_t>(::crc32(0, Z_NULL, 0));
    zip->bytes_left = 0;

    ssize_t avail = 0;
    const auto* p = static_cast<const unsigned char*>(__archive_read_ahead(a, 4, &avail));
    if (p == nullptr) {
        if (avail >= 0)
            archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP file header");
        return ARCHIVE_FATAL;
    }
    if (p[0] == 'M' && p[1] == 'Z') {
        if (zip_skip_sfx(a) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        p = static_cast<const unsigned char*>(__archive_read_ahead(a, 4, &avail));
        if (p == nullptr)
            return ARCHIVE_FATAL;
    }
    if (p[0] != 'P' || p[1] != 'K') {
        archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Bad ZIP file");
        return ARCHIVE_FATAL;
    }
    if (p[2] == '0' && p[3] == '0') {
        __archive_read_consume(a, 4);
        p = static_cast<const unsigned char*>(__archive_read_ahead(a, 4, &avail));
        if (p == nullptr || p[0] != 'P' || p[1] != 'K') {
            if (p != nullptr || avail >= 0)
                archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Bad ZIP file");
            return ARCHIVE_FATAL;
        }
    }
    if ((p[2] == 1 && p[3] == 2) || (p[2] == 5 && p[3] == 6))
        return ARCHIVE_EOF;  // the central directory: no more members
    if (p[2] == 7 && p[3] == 8) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Bad ZIP file: Unexpected end-of-entry record");
        return ARCHIVE_FATAL;
    }
    if (p[2] == 3 && p[3] == 4)
        return zip_read_file_header(a, entry, zip);
    archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Damaged ZIP file or unsupported format variant (%d,%d)",
                      p[2], p[3]);
    return ARCHIVE_FATAL;
}

static int archive_read_format_zip_read_header(archive_read* a, archive_entry* entry)
{
    try {
        return zip_read_header(a, entry, zip_state(a));
    } catch (const std::bad_alloc&) {
        archive_set_error(a, ENOMEM, "Can't allocate zip data");
        return ARCHIVE_FATAL;
    }
}

// ------------------------------------------------------------------ data

// Stored data of known length.
static int zip_read_data_none(archive_read* a, zip_reader_state* zip, const void** buff, std::size_t* size)
{
    if (zip->bytes_left <= 0) {
        zip->end_of_entry = true;
        return ARCHIVE_OK;
    }
    ssize_t avail = 0;
    *buff = __archive_read_ahead(a, 1, &avail);
    if (*buff == nullptr) {
        if (avail >= 0)
            archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP file data");
        return ARCHIVE_FATAL;
    }
    const auto n = std::min<std::int64_t>(avail, zip->bytes_left);
    *size = static_cast<std::size_t>(n);
    zip->bytes_left -= n;
    zip->entry_compressed_bytes_read += n;
    __archive_read_consume(a, n);
    // The end is marked on the next call, not now: checking the entry
    // reads ahead, which may replace the block these bytes are a view of.
    return ARCHIVE_OK;
}

// Stored data whose length is not in the local header: everything up to a
// data descriptor whose sizes and CRC agree with the bytes before it.
static int zip_read_data_scan(archive_read* a, zip_reader_state* zip, const void** buff, std::size_t* size)
{
    ssize_t avail = 0;
    const auto* p = static_cast<const unsigned char*>(__archive_read_ahead(a, zip_descriptor_size, &avail));
    if (p == nullptr) {
        if (avail >= 0)
            archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP file data");
        return ARCHIVE_FATAL;
    }
    const auto have = static_cast<std::size_t>(avail);
    std::size_t i = 0;
    for (; i + zip_descriptor_size <= have; ++i) {
        const unsigned char* q = p + i;
        if (q[0] != 'P' || q[1] != 'K' || q[2] != 7 || q[3] != 8)
            continue;
        const auto length = static_cast<std::uint32_t>(zip->entry_compressed_bytes_read + static_cast<std::int64_t>(i));
        if (archive_le32dec(q + 8) != length || archive_le32dec(q + 12) != length)
            continue;
        const auto crc = static_cast<std::uint32_t>(::crc32(zip->entry_crc32, p, static_cast<uInt>(i)));
        if (archive_le32dec(q + 4) != crc)
            continue;
        // Bytes before the descriptor go out first; the end is marked when
        // it is met at the start, for the view handed out must outlive the
        // descriptor read.
        zip->end_of_entry = i == 0;
        break;
    }
    // Without a match the last bytes stay: a descriptor may start there.
    *buff = p;
    *size = i;
    zip->entry_compressed_bytes_read += static_cast<std::int64_t>(i);
    __archive_read_consume(a, static_cast<std::int64_t>(i));
    return ARCHIVE_OK;
}

static int zip_read_data_deflate(archive_read* a, zip_reader_state* zip, const void** buff, std::size_t* size)
{
    if (zip->uncompressed_buffer.empty()) {
        try {
            zip->uncompressed_buffer.resize(zip_inflate_buffer_size);
        } catch (const std::bad_alloc&) {
            archive_set_error(a, ENOMEM, "No memory for ZIP decompression");
            return ARCHIVE_FATAL;
        }
    }
    if (!zip->decompress_init) {
        const int r = zip->stream_valid ? inflateReset(&zip->stream) : inflateInit2(&zip->stream, -15);
        if (r != Z_OK) {
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "Can't initialize ZIP decompression.");
            return ARCHIVE_FATAL;
        }
        zip->stream_valid = true;
        zip->decompress_init = true;
    }
    ssize_t avail = 0;
    const void* in = __archive_read_ahead(a, 1, &avail);
    if (in == nullptr) {
        if (avail >= 0)
            archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP file body");
        return ARCHIVE_FATAL;
    }
    const auto offered = static_cast<uInt>(std::min<std::size_t>(static_cast<std::size_t>(avail), UINT_MAX));
    zip->stream.next_in = static_cast<Bytef*>(const_cast<void*>(in));
    zip->stream.avail_in = offered;
    zip->stream.next_out = zip->uncompressed_buffer.data();
    zip->stream.avail_out = static_cast<uInt>(zip->uncompressed_buffer.size());
    const int r = inflate(&zip->stream, Z_NO_FLUSH);
    switch (r) {
    case Z_OK:
        break;
    case Z_STREAM_END:
        zip->end_of_entry = true;
        break;
    case Z_MEM_ERROR:
        archive_set_error(a, ENOMEM, "Out of memory for ZIP decompression");
        return ARCHIVE_FATAL;
    default:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "ZIP decompression failed (%d)", r);
        return ARCHIVE_FATAL;
    }
    const std::int64_t used = offered - zip->stream.avail_in;
    __archive_read_consume(a, used);
    zip->bytes_left -= used;
    zip->entry_compressed_bytes_read += used;
    *buff = zip->uncompressed_buffer.data();
    *size = zip->uncompressed_buffer.size() - zip->stream.avail_out;
    return ARCHIVE_OK;
}

// Reads the data descriptor if there is one, then checks sizes and CRC.
static int zip_verify_entry(archive_read* a, zip_reader_state* zip)
{
    if (zip->flags & 8) {
        ssize_t avail = 0;
        const auto* p = static_cast<const unsigned char*>(__archive_read_ahead(a, zip_descriptor_size, &avail));
        if (p == nullptr) {
            if (avail >= 0)
                archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP end-of-file record");
            return ARCHIVE_FATAL;
        }
        orvane::byte_reader br({p, zip_descriptor_size});
        br.bytes(4);
        zip->crc32 = br.le32();
        zip->compressed_size = br.le32();
        zip->uncompressed_size = br.le32();
        __archive_read_consume(a, zip_descriptor_size);
    }
    if (zip->compressed_size != zip->entry_compressed_bytes_read) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "ZIP compressed data is wrong size");
        return ARCHIVE_WARN;
    }
    if (static_cast<std::uint32_t>(zip->uncompressed_size) !=
        static_cast<std::uint32_t>(zip->entry_uncompressed_bytes_read)) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "ZIP uncompressed data is wrong size");
        return ARCHIVE_WARN;
    }
    if (zip->entry_crc32 != zip->crc32) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "ZIP bad CRC: 0x%lx should be 0x%lx",
                          static_cast<unsigned long>(zip->entry_crc32), static_cast<unsigned long>(zip->crc32));
        return ARCHIVE_WARN;
    }
    return ARCHIVE_OK;
}

// Serves one block, or nothing when the data ends; a verification
// problem found at the end is kept for the call after the last block.
static int zip_read_data_block(archive_read* a, zip_reader_state* zip, const void** buff, std::size_t* size,
                               std::int64_t* offset)
{
    *buff = nullptr;
    *size = 0;
    *offset = zip->entry_uncompressed_bytes_read;
    if (zip->end_of_entry) {
        if (zip->end_status_pending) {
            zip->end_status_pending = false;
            return zip->end_status;
        }
        return ARCHIVE_EOF;
    }
    int r;
    if (!(zip->flags & 8) && zip->compressed_size == 0) {
        // Nothing is stored: the data ends at once, and the stated size and
        // CRC are still checked, so that a member whose bytes are missing
        // is not taken for an empty one.
        zip->end_of_entry = true;
        r = ARCHIVE_OK;
    } else if (zip->compression == 0)
        r = zip->scan_for_descriptor ? zip_read_data_scan(a, zip, buff, size) : zip_read_data_none(a, zip, buff, size);
    else if (zip->compression == 8)
        r = zip_read_data_deflate(a, zip, buff, size);
    else {
        archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Unsupported ZIP compression method (%s)",
                          zip->compression_name);
        if (zip->flags & 8)
            return ARCHIVE_FATAL;  // its end cannot be found
        // Pass over the data at once, so that a caller who keeps asking
        // gets the end of the entry instead of the same warning forever.
        const std::int64_t left = zip->bytes_left;
        zip->bytes_left = 0;
        zip->end_of_entry = true;
        if (__archive_read_skip(a, left) != left)
            return ARCHIVE_FATAL;
        return ARCHIVE_WARN;
    }
    if (r != ARCHIVE_OK) {
        *buff = nullptr;
        *size = 0;
        return r;
    }
    // zlib's CRC of a null buffer is 0, not the running value.
    if (*size > 0)
        zip->entry_crc32 = static_cast<std::uint32_t>(
            ::crc32(zip->entry_crc32, static_cast<const Bytef*>(*buff), static_cast<uInt>(*size)));
    zip->entry_uncompressed_bytes_read += static_cast<std::int64_t>(*size);
    if (zip->end_of_entry) {
        const int v = zip_verify_entry(a, zip);
        if (v == ARCHIVE_FATAL) {
            *buff = nullptr;
            *size = 0;
            return v;
        }
        if (*size == 0)
            return v == ARCHIVE_OK ? ARCHIVE_EOF : v;
        zip->end_status = v;
        zip->end_status_pending = v != ARCHIVE_OK;
    }
    return ARCHIVE_OK;
}

static int archive_read_format_zip_read_data(archive_read* a, const void** buff, std::size_t* size,
                                             std::int64_t* offset)
{
    auto* zip = zip_state(a);
    if (AE_IFREG == (zip->mode & AE_IFMT))
        return zip_read_data_block(a, zip, buff, size, offset);
    // A directory has no data to serve; whatever is stored for it is read
    // to its end, so that the next header is found where it starts.
    for (;;) {
        const int r = zip_read_data_block(a, zip, buff, size, offset);
        if (r != ARCHIVE_OK)
            return r;
        if (zip->end_of_entry && !zip->end_status_pending) {
            *buff = nullptr;
            *size = 0;
            return ARCHIVE_EOF;
        }
    }
}

static int archive_read_format_zip_read_data_skip(archive_read* a)
{
    auto* zip = zip_state(a);
    if (zip->end_of_entry)
        return ARCHIVE_OK;
    if ((zip->flags & 8) || zip->scan_for_descriptor) {
        // The end is known only by reading to it. A size or CRC warning
        // about data nobody asked for is not passed on: the caller would
        // take it for the status of the next header.
        const void* buff;
        std::size_t size;
        std::int64_t offset;
        int r;
        while ((r = zip_read_data_block(a, zip, &buff, &size, &offset)) == ARCHIVE_OK)
            ;
        return r == ARCHIVE_FATAL ? r : ARCHIVE_OK;
    }
    // Inflate is not bounded by the stored size, so it may have read past it.
    const std::int64_t left = std::max<std::int64_t>(zip->bytes_left, 0);
    zip->bytes_left = 0;
    zip->end_of_entry = true;
    if (left > 0 && __archive_read_skip(a, left) != left)
        return ARCHIVE_FATAL;
    return ARCHIVE_OK;
}
