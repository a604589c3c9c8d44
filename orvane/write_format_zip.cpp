// The zip format writer: a pure stream of local headers, data and descriptors,
// then the central directory, with 64-bit records where sizes need them.
#include <algorithm>
#include <climits>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

#include "archive_error.h"
#include "archive_owning.h"
#include "archive_private.h"

namespace {

constexpr std::size_t zip_local_header_size = 30;
constexpr std::size_t zip_local_extra_size = 25;
constexpr std::size_t zip64_local_extra_size = 20;
constexpr std::size_t zip_central_header_size = 46;
constexpr std::size_t zip_central_extra_size = 13;
constexpr std::size_t zip_end_record_size = 22;
constexpr std::size_t zip64_end_record_size = 56;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t zip_descriptor_size = 16;
constexpr std::size_t zip64_descriptor_size = 24;
constexpr std::size_t zip_buffer_size = 65536;
// A 32-bit field holding this value says "see the 64-bit field".
constexpr std::int64_t zip_field32_max = 0xFFFFFFFFLL;
constexpr std::size_t zip_field16_max = 0xFFFF;
constexpr std::size_t zip_name_max = 0xFFFF;
// Deflate may grow data that does not compress by a little; members this
// large get 64-bit fields in case it ends up above 4 GiB.
constexpr std::int64_t zip64_deflate_threshold = 0xFF000000LL;
// Zlib counts in 32 bits; larger writes go in pieces.
constexpr std::size_t zip_zlib_piece = std::size_t{1} << 30;

struct zip_file_record {
    orvane::entry_ptr entry;
    std::int64_t local_header_offset = 0;
    std::uint32_t crc32 = 0;
    std::int64_t compressed_size = 0;
    unsigned compression = 0;
    unsigned flags = 8;  // sizes in a descriptor; 0x800 for UTF-8 names
    bool zip64 = false;  // 64-bit sizes in the local header and descriptor
};

struct zip_writer_state {
    unsigned char data_descriptor[zip64_descriptor_size] = {};
    std::vector<zip_file_record> records;  // in entry order
    std::int64_t written_bytes = 0;
    std::int64_t remaining_data_bytes = 0;
    unsigned compression = 8;
    z_stream stream{};
    bool stream_valid = false;
    // Set once a header is fully written, so that the finish of a refused
    // entry writes no descriptor for it.
    bool entry_open = false;
    std::vector<unsigned char> buf;
};

} // namespace

static zip_writer_state* zip_state(archive_write* a)
{
    return static_cast<zip_writer_state*>(a->format_slot.state);
}

static int archive_write_zip_options(archive_write* a, const char* key, const char* value)
{
    auto* zip = zip_state(a);
    if (std::strcmp(key, "compression") != 0 || value == nullptr)
        return ARCHIVE_WARN;
    if (std::strcmp(value, "deflate") == 0)
        zip->compression = 8;
    else if (std::strcmp(value, "store") == 0)
        zip->compression = 0;
    else
        return ARCHIVE_WARN;
    return ARCHIVE_OK;
}

// ------------------------------------------------------------------ helpers

static int zip_write(archive_write* a, zip_writer_state* zip, const void* p, std::size_t n)
{
    if (a->compressor.write(a, p, n) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    zip->written_bytes += static_cast<std::int64_t>(n);
    return ARCHIVE_OK;
}

// Local time as DOS date (high half) and time (low half). The format
// counts years from 1980 in 7 bits, so times outside 1980-2107 are held at
// the nearest end instead of spilling into the other fields.
static std::uint32_t dos_time(time_t t)
{
    struct tm tm {};
    if (localtime_r(&t, &tm) == nullptr)
        return (1u << 21) | (1u << 16);  // 1980-01-01 00:00:00
    if (tm.tm_year < 80)
        return (1u << 21) | (1u << 16);
    if (tm.tm_year > 207)
        return (127u << 25) | (12u << 21) | (31u << 16) | (23u << 11) | (59u << 5) | 29u;
    std::uint32_t dt = static_cast<std::uint32_t>(tm.tm_year - 80) << 25;
    dt |= static_cast<std::uint32_t>(tm.tm_mon + 1) << 21;
    dt |= static_cast<std::uint32_t>(tm.tm_mday) << 16;
    dt |= static_cast<std::uint32_t>(tm.tm_hour) << 11;
    dt |= static_cast<std::uint32_t>(tm.tm_min) << 5;
    dt |= static_cast<std::uint32_t>(tm.tm_sec / 2);  // a leap second stays in range
    return dt;
}

// The extended timestamps hold unsigned 32-bit seconds; earlier or later
// times are held at the ends rather than wrapped to unrelated dates.
static std::uint32_t zip_unix_time(time_t t)
{
    return static_cast<std::uint32_t>(std::clamp<std::int64_t>(t, 0, zip_field32_max));
}

static std::string_view zip_entry_path(archive_entry* entry)
{
    const char* p = archive_entry_pathname(entry);
    return p ? p : "";
}

static bool zip_needs_slash(archive_entry* entry)
{
    const std::string_view path = zip_entry_path(entry);
    return archive_entry_filetype(entry) == AE_IFDIR && (path.empty() || path.back() != '/');
}

static std::size_t zip_name_length(archive_entry* entry)
{
    return zip_entry_path(entry).size() + (zip_needs_slash(entry) ? 1 : 0);
}

// Whether a name needs the UTF-8 flag: not plain ASCII, and valid UTF-8
// (other bytes are left for the reader's default code page).
static bool zip_name_is_utf8(std::string_view name)
{
    bool ascii = true;
    for (std::size_t i = 0; i < name.size();) {
        const auto c = static_cast<unsigned char>(name[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        ascii = false;
        std::size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 && c < 0xF0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
        if (n == 0 || i + n > name.size())
            return false;
        const std::uint32_t lead = c & (0x7Fu >> n);
        std::uint32_t cp = lead;
        for (std::size_t k = 1; k < n; ++k) {
            const auto d = static_cast<unsigned char>(name[i + k]);
            if ((d & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (d & 0x3F);
        }
        // Overlong forms, surrogates and values past the last code point.
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n;
    }
    return !ascii;
}

// DOS attributes in the low byte, as readers on other systems expect:
// directory, and read-only when the owner may not write.
static std::uint32_t zip_external_attributes(archive_entry* e)
{
    const mode_t mode = archive_entry_mode(e);
    std::uint32_t v = static_cast<std::uint32_t>(mode) << 16;
    if (archive_entry_filetype(e) == AE_IFDIR)
        v |= 0x10;
    if ((mode & 0200) == 0)
        v |= 0x01;
    return v;
}

static int write_path(archive_write* a, zip_writer_state* zip, archive_entry* entry)
{
    const std::string_view path = zip_entry_path(entry);
    if (!path.empty() && zip_write(a, zip, path.data(), path.size()) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    if (zip_needs_slash(entry) && zip_write(a, zip, "/", 1) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    return ARCHIVE_OK;
}

// Hands whatever deflate has produced to the output and restarts the buffer.
static int zip_flush_buffer(archive_write* a, zip_writer_state* zip, zip_file_record* rec)
{
    const std::size_t n = zip->buf.size() - zip->stream.avail_out;
    if (n > 0) {
        if (zip_write(a, zip, zip->buf.data(), n) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        rec->compressed_size += static_cast<std::int64_t>(n);
    }
    zip->stream.next_out = zip->buf.data();
    zip->stream.avail_out = static_cast<uInt>(zip->buf.size());
    return ARCHIVE_OK;
}

// ------------------------------------------------------------------ header

static int zip_refuse(archive_write* a, const char* message)
{
    return orvane::failed(a, ARCHIVE_ERRNO_MISC, "%s", message);
}

static int zip_write_header(archive_write* a, zip_writer_state* zip, archive_entry* entry)
{
    // Nothing of a refused entry may reach the archive.
    zip->entry_open = false;
    zip->remaining_data_bytes = 0;
    int ret = ARCHIVE_OK;

    const mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR)
        return zip_refuse(a, "Filetype not supported");
    // A second name that brings its data is stored as a file of its own;
    // one without data (a tar link) has nothing a zip member could hold.
    if (type == AE_IFREG && archive_entry_hardlink(entry) != nullptr && archive_entry_size(entry) <= 0)
        return zip_refuse(a, "Hard links are not supported in ZIP archives");
    if (type == AE_IFDIR)
        archive_entry_set_size(entry, 0);
    const std::int64_t size = archive_entry_size(entry);
    if (size < 0)
        return zip_refuse(a, "File too large for ZIP archive");
    if (zip_name_length(entry) > zip_name_max)
        return zip_refuse(a, "Pathname too long for ZIP archive");
    const std::int64_t uid = archive_entry_uid(entry), gid = archive_entry_gid(entry);
    if (uid < 0 || uid > 0xFFFF || gid < 0 || gid > 0xFFFF) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "uid or gid too large for ZIP archive; only its low 16 bits stored");
        ret = ARCHIVE_WARN;
    }

    zip_file_record rec;
    rec.entry.reset(archive_entry_clone(entry));
    if (!rec.entry)
        return orvane::fatal(a, ENOMEM, "Can't allocate zip header data");
    // The copy is a file in its own right.
    archive_entry_copy_hardlink(rec.entry.get(), nullptr);
    rec.local_header_offset = zip->written_bytes;
    rec.crc32 = static_cast<std::uint32_t>(::crc32(0, Z_NULL, 0));
    rec.compression = zip->compression;
    rec.zip64 = size >= (rec.compression == 0 ? zip_field32_max : zip64_deflate_threshold);
    if (zip_name_is_utf8(zip_entry_path(entry)))
        rec.flags |= 0x800;
    zip->records.push_back(std::move(rec));  // bad_alloc is caught by the caller
    zip_file_record& r = zip->records.back();

    const auto size32 = r.zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(size);
    const std::size_t extra_size = zip_local_extra_size + (r.zip64 ? zip64_local_extra_size : 0);
    unsigned char h[zip_local_header_size] = {};
    archive_le32enc(h, 0x04034B50);
    h[4] = r.zip64 ? 45 : 20;  // version needed
    h[5] = 0;
    archive_le16enc(h + 6, static_cast<std::uint16_t>(r.flags));
    archive_le16enc(h + 8, static_cast<std::uint16_t>(r.compression));
    archive_le32enc(h + 10, dos_time(archive_entry_mtime(entry)));
    archive_le32enc(h + 14, 0);
    archive_le32enc(h + 18, r.compression == 0 || r.zip64 ? size32 : 0);
    archive_le32enc(h + 22, size32);
    archive_le16enc(h + 26, static_cast<std::uint16_t>(zip_name_length(entry)));
    archive_le16enc(h + 28, static_cast<std::uint16_t>(extra_size));

    if (r.compression == 8) {
        if (zip->stream_valid)  // left over from an entry that failed
            deflateEnd(&zip->stream);
        zip->stream_valid = false;
        zip->stream = z_stream{};
        if (deflateInit2(&zip->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return orvane::fatal(a, ENOMEM, "Can't init deflate compressor");
        zip->stream_valid = true;
        zip->stream.next_out = zip->buf.data();
        zip->stream.avail_out = static_cast<uInt>(zip->buf.size());
    }

    unsigned char e[zip_local_extra_size + zip64_local_extra_size] = {};
    archive_le16enc(e, 0x5455);  // extended timestamps
    archive_le16enc(e + 2, 13);
    e[4] = 7;
    archive_le32enc(e + 5, zip_unix_time(archive_entry_mtime(entry)));
    archive_le32enc(e + 9, zip_unix_time(archive_entry_atime(entry)));
    archive_le32enc(e + 13, zip_unix_time(archive_entry_ctime(entry)));
    archive_le16enc(e + 17, 0x7855);  // Unix owner and group
    archive_le16enc(e + 19, 4);
    archive_le16enc(e + 21, static_cast<std::uint16_t>(uid));
    archive_le16enc(e + 23, static_cast<std::uint16_t>(gid));
    if (r.zip64) {
        // Both sizes, as the local form of the field wants; the
        // compressed one is known here only when stored.
        archive_le16enc(e + 25, 0x0001);
        archive_le16enc(e + 27, 16);
        archive_le64enc(e + 29, static_cast<std::uint64_t>(size));
        archive_le64enc(e + 37, r.compression == 0 ? static_cast<std::uint64_t>(size) : 0);
    }

    if (zip_write(a, zip, h, sizeof h) != ARCHIVE_OK || write_path(a, zip, entry) != ARCHIVE_OK ||
        zip_write(a, zip, e, extra_size) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    zip->remaining_data_bytes = size;
    zip->entry_open = true;
    return ret;
}

static int archive_write_zip_header(archive_write* a, archive_entry* entry)
{
    return zip_write_header(a, zip_state(a), entry);
}

// ------------------------------------------------------------------ data

static ssize_t zip_write_data(archive_write* a, zip_writer_state* zip, const void* buff, std::size_t s)
{
    if (!zip->entry_open)
        return 0;
    if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(zip->remaining_data_bytes))
        s = static_cast<std::size_t>(zip->remaining_data_bytes);
    if (s == 0)
        return 0;
    zip_file_record& rec = zip->records.back();
    const auto* p = static_cast<const unsigned char*>(buff);
    if (rec.compression == 0) {
        if (zip_write(a, zip, p, s) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        rec.compressed_size += static_cast<std::int64_t>(s);
    } else if (rec.compression == 8) {
        for (std::size_t done = 0; done < s;) {
            const std::size_t piece = std::min(s - done, zip_zlib_piece);
            zip->stream.next_in = const_cast<Bytef*>(p + done);
            zip->stream.avail_in = static_cast<uInt>(piece);
            while (zip->stream.avail_in > 0) {
                if (deflate(&zip->stream, Z_NO_FLUSH) == Z_STREAM_ERROR)
                    return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "ZIP compression failed");
                if (zip->stream.avail_out == 0 && zip_flush_buffer(a, zip, &rec) != ARCHIVE_OK)
                    return ARCHIVE_FATAL;
            }
            done += piece;
        }
    } else {
        return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Invalid ZIP compression type");
    }
    for (std::size_t done = 0; done < s;) {
        const std::size_t piece = std::min(s - done, zip_zlib_piece);
        rec.crc32 = static_cast<std::uint32_t>(::crc32(rec.crc32, p + done, static_cast<uInt>(piece)));
        done += piece;
    }
    zip->remaining_data_bytes -= static_cast<std::int64_t>(s);
    return static_cast<ssize_t>(s);
}

static ssize_t archive_write_zip_data(archive_write* a, const void* buff, std::size_t s)
{
    return zip_write_data(a, zip_state(a), buff, s);
}

static int archive_write_zip_finish_entry(archive_write* a)
{
    auto* zip = zip_state(a);
    if (!zip->entry_open)
        return ARCHIVE_OK;
    // Data the caller did not deliver becomes zeros, so that the archive
    // holds as many bytes as its headers say, with a CRC that matches.
    while (zip->remaining_data_bytes > 0) {
        const auto n = static_cast<std::size_t>(
            std::min<std::int64_t>(zip->remaining_data_bytes, static_cast<std::int64_t>(a->zero_block_size)));
        const ssize_t w = zip_write_data(a, zip, a->zero_block, n);
        if (w <= 0) {
            zip->entry_open = false;
            return ARCHIVE_FATAL;
        }
    }
    zip->entry_open = false;
    zip_file_record& rec = zip->records.back();
    if (rec.compression == 8) {
        int r;
        do {
            r = deflate(&zip->stream, Z_FINISH);
            if (r == Z_STREAM_ERROR)
                return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "ZIP compression failed");
            if (zip_flush_buffer(a, zip, &rec) != ARCHIVE_OK)
                return ARCHIVE_FATAL;
        } while (r != Z_STREAM_END);
        deflateEnd(&zip->stream);
        zip->stream_valid = false;
    }
    if (!rec.zip64 && rec.compressed_size >= zip_field32_max)
        return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "ZIP entry too large");
    // A member with 64-bit fields in its local header has them here too.
    const auto usize = static_cast<std::uint64_t>(archive_entry_size(rec.entry.get()));
    archive_le32enc(zip->data_descriptor + 4, rec.crc32);
    std::size_t n = zip_descriptor_size;
    if (rec.zip64) {
        archive_le64enc(zip->data_descriptor + 8, static_cast<std::uint64_t>(rec.compressed_size));
        archive_le64enc(zip->data_descriptor + 16, usize);
        n = zip64_descriptor_size;
    } else {
        archive_le32enc(zip->data_descriptor + 8, static_cast<std::uint32_t>(rec.compressed_size));
        archive_le32enc(zip->data_descriptor + 12, static_cast<std::uint32_t>(usize));
    }
    if (zip_write(a, zip, zip->data_descriptor, n) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    return ARCHIVE_OK;
}

// ------------------------------------------------------------------ archive

static int archive_write_zip_finish(archive_write* a)
{
    if (a->compressor.write == nullptr)
        return ARCHIVE_OK;
    auto* zip = zip_state(a);
    const std::int64_t central_offset = zip->written_bytes;
    for (const auto& rec : zip->records) {
        archive_entry* e = rec.entry.get();
        const auto usize = archive_entry_size(e);
        // Values that do not fit their 32-bit slot go to the 64-bit field,
        // in its fixed order; a member with 64-bit local fields keeps both
        // sizes there.
        const bool wide_usize = rec.zip64 || usize >= zip_field32_max;
        const bool wide_csize = rec.zip64 || rec.compressed_size >= zip_field32_max;
        const bool wide_offset = rec.local_header_offset >= zip_field32_max;
        unsigned char z64[4 + 24] = {};
        std::size_t z64_size = 0;
        for (const auto& [wide, value] : {std::pair{wide_usize, usize}, std::pair{wide_csize, rec.compressed_size},
                                          std::pair{wide_offset, rec.local_header_offset}}) {
            if (!wide)
                continue;
            archive_le64enc(z64 + 4 + z64_size, static_cast<std::uint64_t>(value));
            z64_size += 8;
        }
        if (z64_size > 0) {
            archive_le16enc(z64, 0x0001);
            archive_le16enc(z64 + 2, static_cast<std::uint16_t>(z64_size));
            z64_size += 4;
        }
        const bool zip64 = z64_size > 0;

        unsigned char h[zip_central_header_size] = {};
        archive_le32enc(h, 0x02014B50);
        archive_le16enc(h + 4, zip64 ? 0x032D : 0x0314);  // made by Unix, version 4.5 or 2.0
        archive_le16enc(h + 6, zip64 ? 45 : 20);
        archive_le16enc(h + 8, static_cast<std::uint16_t>(rec.flags));
        archive_le16enc(h + 10, static_cast<std::uint16_t>(rec.compression));
        archive_le32enc(h + 12, dos_time(archive_entry_mtime(e)));
        archive_le32enc(h + 16, rec.crc32);
        archive_le32enc(h + 20, wide_csize ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rec.compressed_size));
        archive_le32enc(h + 24, wide_usize ? 0xFFFFFFFFu : static_cast<std::uint32_t>(usize));
        archive_le16enc(h + 28, static_cast<std::uint16_t>(zip_name_length(e)));
        archive_le16enc(h + 30, static_cast<std::uint16_t>(zip_central_extra_size + z64_size));
        archive_le32enc(h + 38, zip_external_attributes(e));
        archive_le32enc(h + 42, wide_offset ? 0xFFFFFFFFu : static_cast<std::uint32_t>(rec.local_header_offset));

        unsigned char x[zip_central_extra_size] = {};
        archive_le16enc(x, 0x5455);
        archive_le16enc(x + 2, 5);
        x[4] = 7;
        archive_le32enc(x + 5, zip_unix_time(archive_entry_mtime(e)));
        archive_le16enc(x + 9, 0x7855);
        archive_le16enc(x + 11, 0);

        if (zip_write(a, zip, h, sizeof h) != ARCHIVE_OK || write_path(a, zip, e) != ARCHIVE_OK ||
            zip_write(a, zip, x, sizeof x) != ARCHIVE_OK || (zip64 && zip_write(a, zip, z64, z64_size) != ARCHIVE_OK))
            return ARCHIVE_FATAL;
    }
    const std::int64_t central_size = zip->written_bytes - central_offset;
    const std::uint64_t count = zip->records.size();
    const bool zip64 = count >= zip_field16_max || central_size >= zip_field32_max || central_offset >= zip_field32_max;
    if (zip64) {
        // The 64-bit end record, and the locator that leads to it.
        const std::int64_t record_offset = zip->written_bytes;
        unsigned char z[zip64_end_record_size] = {};
        archive_le32enc(z, 0x06064B50);
        archive_le64enc(z + 4, zip64_end_record_size - 12);
        archive_le16enc(z + 12, 0x032D);
        archive_le16enc(z + 14, 45);
        archive_le64enc(z + 24, count);
        archive_le64enc(z + 32, count);
        archive_le64enc(z + 40, static_cast<std::uint64_t>(central_size));
        archive_le64enc(z + 48, static_cast<std::uint64_t>(central_offset));
        unsigned char l[zip64_locator_size] = {};
        archive_le32enc(l, 0x07064B50);
        archive_le64enc(l + 8, static_cast<std::uint64_t>(record_offset));
        archive_le32enc(l + 16, 1);
        if (zip_write(a, zip, z, sizeof z) != ARCHIVE_OK || zip_write(a, zip, l, sizeof l) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
    }
    unsigned char end[zip_end_record_size] = {};
    archive_le32enc(end, 0x06054B50);
    const auto count16 = static_cast<std::uint16_t>(std::min<std::uint64_t>(count, zip_field16_max));
    archive_le16enc(end + 8, count16);
    archive_le16enc(end + 10, count16);
    archive_le32enc(end + 12, static_cast<std::uint32_t>(std::min<std::int64_t>(central_size, zip_field32_max)));
    archive_le32enc(end + 16, static_cast<std::uint32_t>(std::min<std::int64_t>(central_offset, zip_field32_max)));
    return zip_write(a, zip, end, sizeof end);
}

static int archive_write_zip_destroy(archive_write* a)
{
    std::unique_ptr<zip_writer_state> zip(zip_state(a));
    a->format_slot.state = nullptr;
    if (zip && zip->stream_valid)
        deflateEnd(&zip->stream);
    return ARCHIVE_OK;
}

static constexpr orvane::write_format_ops zip_format_ops{
    "zip", nullptr, archive_write_zip_options, archive_write_zip_header, archive_write_zip_data,
    archive_write_zip_finish_entry, archive_write_zip_finish, archive_write_zip_destroy, false,
    ARCHIVE_FORMAT_ZIP, "ZIP"};

int archive_write_set_format_zip(archive* a)
{
    auto zip = orvane::make_nothrow<zip_writer_state>();
    if (!zip)
        return orvane::fatal(a, ENOMEM, "Can't allocate zip data");
    try {
        zip->buf.resize(zip_buffer_size);
    } catch (const std::bad_alloc&) {
        return orvane::fatal(a, ENOMEM, "Can't allocate compression buffer");
    }
    archive_le32enc(zip->data_descriptor, 0x08074B50);
    return orvane::install_write_format(a, "archive_write_set_format_zip", zip_format_ops, std::move(zip));
}
