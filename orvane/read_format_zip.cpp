// The zip format reader: members through the central directory when the
// input can seek, else one local header after the other.
#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <zlib.h>

#include "archive_error.h"
#include "archive_private.h"
#include "byte_reader.h"
#include "checked.h"
#include "read_view.h"

namespace {

constexpr std::size_t zip_local_header_size = 30;
constexpr std::size_t zip_central_header_size = 46;
constexpr std::size_t zip_end_record_size = 22;
constexpr std::size_t zip64_locator_size = 20;
constexpr std::size_t zip64_end_record_size = 56;
constexpr std::size_t zip_descriptor_size = 16;
// The longest descriptor: signature, CRC and two 64-bit sizes.
constexpr std::size_t zip_descriptor_max = 24;
constexpr std::size_t zip_inflate_buffer_size = 32768;
// How far into a self-extracting archive the bid looks for the first member.
constexpr std::size_t zip_sfx_scan_limit = 124000;
// No system takes a link target this long; a longer one is damage.
constexpr std::int64_t zip_symlink_max = 65536;

// Hosts whose external attributes carry a Unix mode in their upper half.
constexpr unsigned zip_host_unix = 3;
constexpr unsigned zip_host_darwin = 19;

// Where a member's owner or times came from: a later field of lower rank
// does not replace an earlier one of higher rank.
enum zip_rank { rank_none = 0, rank_low = 1, rank_mid = 2, rank_high = 3 };

// One record of the central directory, kept until its member is read.
struct zip_cd_entry {
    std::string name;
    std::string extra;
    std::int64_t local_offset = 0;
    std::int64_t compressed_size = 0;
    std::int64_t uncompressed_size = 0;
    std::uint32_t crc32 = 0;
    std::uint32_t external_attributes = 0;
    unsigned made_by = 0;
    unsigned flags = 0;
    unsigned method = 0;
    unsigned dos_time = 0, dos_date = 0;
};

// The conversion asks the system for the time zone on every call, which
// costs a file lookup each time; members mostly share their hours, so the
// start of the last hour is kept (zones change their offsets on the hour).
struct zip_hour_cache {
    unsigned dos_date = 0, hour = 0;
    time_t start = 0;
    bool valid = false;
};

enum class zip_mode { unknown, streaming, directory };

struct zip_reader_state {
    // Fields of the current local file header.
    unsigned version = 0;
    unsigned system = 0;
    unsigned flags = 0;
    unsigned compression = 0;
    const char* compression_name = "";
    time_t mtime = 0, atime = 0, ctime = 0;
    int mtime_rank = 0, atime_rank = 0, ctime_rank = 0, owner_rank = 0;
    mode_t mode = 0;
    std::int64_t uid = 0, gid = 0;
    std::uint32_t crc32 = 0;
    std::int64_t compressed_size = 0;
    std::int64_t uncompressed_size = 0;
    unsigned filename_length = 0;
    unsigned extra_length = 0;
    // The local header has a 64-bit size field, so its descriptor has too.
    bool zip64_local = false;
    bool encrypted = false;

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

    // How members are found: from the central directory when the input
    // can seek, else one local header after the other.
    zip_mode reading = zip_mode::unknown;
    std::vector<zip_cd_entry> directory;  // in the order of their local headers
    std::size_t directory_next = 0;
    // Added to every recorded offset: the bytes of a prefix the writer
    // did not count (a stub put in front afterwards).
    std::int64_t directory_delta = 0;
    std::int64_t archive_size = 0;
    // Where the data of the member before ends; no member may start earlier.
    std::int64_t min_next_offset = 0;
    // Why the directory could not be used, given with the first member.
    std::string directory_warning;
    // A streaming reader that met the central directory reads through it
    // to tell of links it could only make regular files.
    bool in_central_directory = false;

    std::vector<unsigned char> uncompressed_buffer;
    z_stream stream{};
    bool stream_valid = false;

    std::string pathname;
    std::string format_name;
    zip_hour_cache hour_cache;

    ~zip_reader_state()
    {
        if (stream_valid)
            inflateEnd(&stream);
    }
};

} // namespace

static zip_reader_state* zip_state(archive_read* a)
{
    return static_cast<zip_reader_state*>(a->format->data);
}

static const char* zip_compression_name(unsigned method)
{
    static const char* const names[] = {
        "uncompressed", "shrinking", "reduced-1", "reduced-2", "reduced-3",
        "reduced-4", "imploded", "reserved", "deflation", "deflate64",
        "PKWARE implode",
    };
    if (method < std::size(names))
        return names[method];
    // Methods other writers use, named so that an error says which it was.
    switch (method) {
    case 12: return "bzip2";
    case 14: return "lzma";
    case 18: return "IBM TERSE";
    case 19: return "IBM LZ77";
    case 20: case 93: return "zstd";
    case 94: return "mp3";
    case 95: return "xz";
    case 96: return "jpeg";
    case 97: return "WavPack";
    case 98: return "PPMd";
    case 99: return "AES encryption";
    default: return "??";
    }
}

// ------------------------------------------------------------------ bid

static bool zip_is_signature(orvane::ahead_bytes p)
{
    if (p[0] != 'P' || p[1] != 'K')
        return false;
    return (p[2] == 1 && p[3] == 2) || (p[2] == 3 && p[3] == 4) || (p[2] == 5 && p[3] == 6) ||
           (p[2] == 7 && p[3] == 8) || (p[2] == '0' && p[3] == '0');
}

static int zip_bid_prefixed(archive_read*);

static int archive_read_format_zip_bid(archive_read* a)
{
    ssize_t avail = 0;
    orvane::ahead_bytes p = orvane::read_ahead(a, 4, &avail);
    if (p.empty())
        return -1;
    if (zip_is_signature(p))
        return 30;
    if (p[0] != 'M' || p[1] != 'Z')
        return zip_bid_prefixed(a);
    // An executable stub: look for a deflated member's local header.
    std::size_t offset = 0;
    while (offset < zip_sfx_scan_limit) {
        std::size_t window = offset + 4096;
        p = orvane::read_ahead(a, window, &avail);
        const bool short_input = p.empty();
        if (short_input) {
            // A small archive ends inside the window: look at what there
            // is. At the end of the input, a request for one byte offers
            // every byte still waiting.
            if (avail < 0)
                return 0;
            p = orvane::read_ahead(a, 1, &avail);
            if (p.empty())
                return 0;
            window = p.size();
        }
        for (; offset + 10 <= window; ++offset) {
            const auto q = p.subspan(offset, 10);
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
        const orvane::ahead_bytes p = orvane::read_ahead_required(
            a, 4, ARCHIVE_ERRNO_FILE_FORMAT, "Bad ZIP file: no member after the executable stub");
        if (p.empty())
            return ARCHIVE_FATAL;
        const std::size_t have = p.size();
        std::size_t pos = 0;
        while (pos + 4 <= have) {
            const auto q = p.subspan(pos, 4);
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

// DOS times are local time; the start of the hour comes from the cache
// where it can.
static time_t zip_dos_to_unix(zip_hour_cache* cache, unsigned dos_time, unsigned dos_date)
{
    const unsigned hour = (dos_time >> 11) & 0x1f;
    const auto rest = static_cast<time_t>(((dos_time >> 5) & 0x3f) * 60 + ((dos_time << 1) & 0x3e));
    if (cache->valid && cache->dos_date == dos_date && cache->hour == hour)
        return cache->start + rest;
    struct tm ts {};
    ts.tm_year = static_cast<int>((dos_date >> 9) & 0x7f) + 80;
    ts.tm_mon = static_cast<int>((dos_date >> 5) & 0x0f) - 1;
    ts.tm_mday = static_cast<int>(dos_date & 0x1f);
    ts.tm_hour = static_cast<int>(hour);
    ts.tm_isdst = -1;  // the system decides daylight saving
    const time_t start = mktime(&ts);
    *cache = {dos_date, hour, start, true};
    return start + rest;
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

static void zip_put_time(time_t* slot, int* rank, time_t value, int r)
{
    if (r > *rank) {
        *slot = value;
        *rank = r;
    }
}

// A little-endian number of 1 to 8 bytes.
static std::optional<std::uint64_t> zip_le_var(std::span<const unsigned char> b)
{
    if (b.empty() || b.size() > 8)
        return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = b.size(); i-- > 0;)
        v = (v << 8) | b[i];
    return v;
}

// Takes times, owner and (in a local header) 64-bit sizes from an extra
// field. The fields of the several Unix extensions may all be present;
// the more precise one wins whichever comes first.
static bool zip_process_extra(zip_reader_state* zip, std::span<const unsigned char> extra, bool local)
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
        case 0x0001:  // 64-bit sizes; the central form is read with its record
            if (!local)
                break;
            zip->zip64_local = true;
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
            int* ranks[] = {&zip->mtime_rank, &zip->atime_rank, &zip->ctime_rank};
            for (unsigned bit = 0; bit < 3; ++bit) {
                if ((flags & (1u << bit)) == 0)
                    continue;
                if (br.remaining() < 4)
                    break;
                zip_put_time(slots[bit], ranks[bit], static_cast<time_t>(br.le32()), rank_high);
            }
            break;
        }
        case 0x5855:    // the first Unix field: access and modification times, owner
        case 0x000d: {  // the same layout, then data of its own
            if (size < 8)
                break;
            const time_t at = static_cast<time_t>(br.le32());
            const time_t mt = static_cast<time_t>(br.le32());
            zip_put_time(&zip->atime, &zip->atime_rank, at, rank_mid);
            zip_put_time(&zip->mtime, &zip->mtime_rank, mt, rank_mid);
            if (size >= 12 && rank_low > zip->owner_rank) {
                zip->uid = br.le16();
                zip->gid = br.le16();
                zip->owner_rank = rank_low;
            }
            break;
        }
        case 0x7855:  // Unix owner and group, 16 bits each
            if (size >= 2 && rank_mid > zip->owner_rank) {
                zip->uid = br.le16();
                if (size >= 4)
                    zip->gid = br.le16();
                zip->owner_rank = rank_mid;
            }
            break;
        case 0x7875: {  // Unix owner and group of any width
            if (size < 3 || br.u8() != 1)
                break;
            const auto uid = zip_le_var(br.bytes(br.u8()));
            const std::size_t gid_size = br.u8();
            const auto gid = zip_le_var(br.bytes(gid_size));
            if (br.ok() && uid && gid && *uid <= INT64_MAX && *gid <= INT64_MAX && rank_high > zip->owner_rank) {
                zip->uid = static_cast<std::int64_t>(*uid);
                zip->gid = static_cast<std::int64_t>(*gid);
                zip->owner_rank = rank_high;
            }
            break;
        }
        default:
            break;
        }
    }
    return true;
}

// The next `n` bytes of a local file header.
static orvane::ahead_bytes zip_header_bytes(archive_read* a, std::size_t n)
{
    return orvane::read_ahead_required(a, n, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP file header");
}

// Reads the local file header that starts the input (its signature
// already seen) with its name and extra field into the state.
static int zip_read_local_header(archive_read* a, zip_reader_state* zip)
{
    orvane::ahead_bytes h = zip_header_bytes(a, zip_local_header_size);
    if (h.empty())
        return ARCHIVE_FATAL;
    orvane::byte_reader br(h.first(zip_local_header_size));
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
    h = zip_header_bytes(a, zip->filename_length);
    if (h.data() == nullptr)
        return ARCHIVE_FATAL;
    zip->pathname.assign(reinterpret_cast<const char*>(h.data()), zip->filename_length);
    __archive_read_consume(a, zip->filename_length);

    zip->uid = 0;
    zip->gid = 0;
    zip->atime = 0;
    zip->ctime = 0;
    zip->mtime = zip_dos_to_unix(&zip->hour_cache, dos_time, dos_date);
    zip->mtime_rank = zip->atime_rank = zip->ctime_rank = zip->owner_rank = rank_none;
    zip->zip64_local = false;

    h = zip_header_bytes(a, zip->extra_length);
    if (h.data() == nullptr)
        return ARCHIVE_FATAL;
    const bool sizes_ok = zip_process_extra(zip, h.first(zip->extra_length), true);
    __archive_read_consume(a, zip->extra_length);
    if (!sizes_ok)
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Bad ZIP file: member size out of range");
    zip->encrypted = (zip->flags & 1) != 0 || zip->compression == 99;
    return ARCHIVE_OK;
}

static void zip_set_format_name(archive_read* a, zip_reader_state* zip)
{
    char name[64];
    std::snprintf(name, sizeof name, "ZIP %u.%u (%s)", zip->version / 10, zip->version % 10, zip->compression_name);
    zip->format_name = name;
    a->archive_format_name = zip->format_name.c_str();
}

static void zip_fill_entry(archive_entry* entry, const zip_reader_state* zip)
{
    archive_entry_copy_pathname(entry, zip->pathname.c_str());
    archive_entry_set_mode(entry, zip->mode);
    archive_entry_set_uid(entry, static_cast<uid_t>(zip->uid));
    archive_entry_set_gid(entry, static_cast<gid_t>(zip->gid));
    archive_entry_set_mtime(entry, zip->mtime, 0);
    archive_entry_set_ctime(entry, zip->ctime, 0);
    archive_entry_set_atime(entry, zip->atime, 0);
}

static bool zip_name_is_directory(const std::string& name)
{
    return !name.empty() && name.back() == '/';
}

// A member read from its local header alone.
static int zip_read_file_header(archive_read* a, archive_entry* entry, zip_reader_state* zip)
{
    const int r = zip_read_local_header(a, zip);
    if (r != ARCHIVE_OK)
        return r;
    // Local headers carry no mode: what a careful extractor would give.
    zip->mode = zip_name_is_directory(zip->pathname) ? (AE_IFDIR | 0755) : (AE_IFREG | 0644);
    zip_fill_entry(entry, zip);
    const bool has_descriptor = (zip->flags & 8) != 0;
    if (!has_descriptor)
        archive_entry_set_size(entry, zip->uncompressed_size);

    zip->bytes_left = zip->compressed_size;
    zip->entry_offset = 0;
    // Stored data announced with no size at all: its end is found by
    // looking for the data descriptor that matches the bytes before it.
    if (has_descriptor && zip->compression == 0 && zip->compressed_size == 0 && !zip->encrypted)
        zip->scan_for_descriptor = true;
    zip_set_format_name(a, zip);
    return ARCHIVE_OK;
}

// ------------------------------------------------------------------ central directory

// The mode a central record gives: the Unix mode when the writer's host
// keeps one there, else what the DOS attributes and the name tell.
static mode_t zip_mode_of(const zip_cd_entry& c)
{
    const bool dir_name = zip_name_is_directory(c.name);
    const unsigned host = c.made_by >> 8;
    const auto unix_mode = static_cast<mode_t>(c.external_attributes >> 16);
    if ((host == zip_host_unix || host == zip_host_darwin) && unix_mode != 0) {
        const mode_t perm = unix_mode & 07777;
        const mode_t type = unix_mode & AE_IFMT;
        if (dir_name || type == AE_IFDIR)
            return AE_IFDIR | perm;
        if (type == AE_IFLNK)
            return AE_IFLNK | perm;
        // Devices and fifos (zip stores its standard input as one) have
        // nothing a zip could restore: their data becomes a file.
        return AE_IFREG | perm;
    }
    const unsigned dos = c.external_attributes & 0xff;
    if (dir_name || (dos & 0x10) != 0)
        return AE_IFDIR | 0755;
    return AE_IFREG | ((dos & 1) != 0 ? 0444 : 0644);
}

// The whole length of the central record whose fixed part starts `h`.
static std::size_t zip_central_length(orvane::ahead_bytes h)
{
    return zip_central_header_size + archive_le16dec(h.data() + 28) + archive_le16dec(h.data() + 30) +
           archive_le16dec(h.data() + 32);
}

// Parses the central record at the start of `p`; returns its whole length,
// 0 when the bytes are not a whole record.
static std::size_t zip_parse_central(orvane::ahead_bytes p, zip_cd_entry* c)
{
    if (p.size() < zip_central_header_size || std::memcmp(p.data(), "PK\1\2", 4) != 0)
        return 0;
    orvane::byte_reader br(p.first(zip_central_header_size));
    br.bytes(4);
    c->made_by = br.le16();
    br.le16();  // version needed
    c->flags = br.le16();
    c->method = br.le16();
    c->dos_time = br.le16();
    c->dos_date = br.le16();
    c->crc32 = br.le32();
    std::uint64_t csize = br.le32();
    std::uint64_t usize = br.le32();
    const std::size_t name_length = br.le16();
    const std::size_t extra_length = br.le16();
    const std::size_t comment_length = br.le16();
    const unsigned disk = br.le16();
    br.le16();  // internal attributes
    c->external_attributes = br.le32();
    std::uint64_t offset = br.le32();
    const std::size_t total = zip_central_header_size + name_length + extra_length + comment_length;
    if (p.size() < total)
        return 0;
    const auto name = p.subspan(zip_central_header_size, name_length);
    const auto extra = p.subspan(zip_central_header_size + name_length, extra_length);
    c->name.assign(reinterpret_cast<const char*>(name.data()), name.size());
    c->extra.assign(reinterpret_cast<const char*>(extra.data()), extra.size());
    // The 64-bit field holds exactly the values whose 32-bit slots are full.
    orvane::byte_reader fields({reinterpret_cast<const unsigned char*>(c->extra.data()), c->extra.size()});
    while (fields.remaining() >= 4) {
        const unsigned id = fields.le16();
        const unsigned size = fields.le16();
        if (size > fields.remaining())
            break;
        auto data = fields.bytes(size);
        if (id != 0x0001)
            continue;
        orvane::byte_reader z(data);
        if (usize == 0xFFFFFFFF)
            usize = z.le64();
        if (csize == 0xFFFFFFFF)
            csize = z.le64();
        if (offset == 0xFFFFFFFF)
            offset = z.le64();
        if (!z.ok())
            return 0;
        break;
    }
    (void)disk;
    if (usize > static_cast<std::uint64_t>(INT64_MAX) || csize > static_cast<std::uint64_t>(INT64_MAX) ||
        offset > static_cast<std::uint64_t>(INT64_MAX))
        return 0;
    c->uncompressed_size = static_cast<std::int64_t>(usize);
    c->compressed_size = static_cast<std::int64_t>(csize);
    c->local_offset = static_cast<std::int64_t>(offset);
    return total;
}

// Reads `n` bytes at position `pos` of the input; none when they are not
// all there. A failed seek is fatal and reported through `fatal`.
static orvane::ahead_bytes zip_read_at(archive_read* a, std::int64_t pos, std::size_t n, bool* fatal)
{
    const std::int64_t r = orvane::read_seek(a, pos, SEEK_SET);
    if (r != pos) {
        *fatal = r == ARCHIVE_FATAL;
        return {};
    }
    ssize_t avail = 0;
    const orvane::ahead_bytes p = orvane::read_ahead(a, n, &avail);
    if (p.empty() && avail < 0)
        *fatal = true;
    return p;
}

// What the end records say about the central directory.
struct zip_directory_location {
    std::int64_t offset = 0;     // as recorded
    std::int64_t size = 0;
    std::int64_t end = 0;        // where the first end record starts
    std::uint64_t entries = 0;
};

// Finds the end of central directory record and, when there is one, the
// zip64 record. ARCHIVE_OK with `loc` filled; ARCHIVE_WARN with the
// reason set when the records are damaged or there are none (then the
// archive is read from its local headers); ARCHIVE_FATAL.
static int zip_find_directory(archive_read* a, zip_reader_state* zip, zip_directory_location* loc)
{
    bool fatal = false;
    const std::int64_t size = zip->archive_size;
    const auto tail = static_cast<std::size_t>(
        std::min<std::int64_t>(size, zip_end_record_size + 0xFFFF + zip64_locator_size));
    const std::int64_t tail_start = size - static_cast<std::int64_t>(tail);
    const orvane::ahead_bytes p = zip_read_at(a, tail_start, tail, &fatal);
    if (p.empty())
        return fatal ? ARCHIVE_FATAL : ARCHIVE_WARN;
    // The record nearest the end whose comment ends the input; failing
    // that, the nearest whose comment fits (some writers append bytes).
    std::optional<std::size_t> found, loose;
    for (std::size_t i = tail >= zip_end_record_size ? tail - zip_end_record_size + 1 : 0; i-- > 0;) {
        if (p[i] != 'P' || p[i + 1] != 'K' || p[i + 2] != 5 || p[i + 3] != 6)
            continue;
        const std::size_t comment = archive_le16dec(p.data() + i + 20);
        if (i + zip_end_record_size + comment == tail) {
            found = i;
            break;
        }
        if (!loose && i + zip_end_record_size + comment <= tail)
            loose = i;
    }
    if (!found)
        found = loose;
    if (!found)
        return ARCHIVE_WARN;  // no directory at all: nothing to say
    const std::size_t i = *found;
    orvane::byte_reader br(p.subspan(i, zip_end_record_size));
    br.bytes(4);
    const unsigned disk = br.le16();
    const unsigned cd_disk = br.le16();
    br.le16();  // entries on this disk
    loc->entries = br.le16();
    loc->size = br.le32();
    loc->offset = br.le32();
    loc->end = tail_start + static_cast<std::int64_t>(i);
    const bool has_locator =
        i >= zip64_locator_size && std::memcmp(p.data() + i - zip64_locator_size, "PK\6\7", 4) == 0;
    if (!has_locator) {
        if (disk != 0 || cd_disk != 0) {
            archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT,
                              "Multi-volume ZIP archives are not supported; reading the members one after the other");
            return ARCHIVE_WARN;
        }
        return ARCHIVE_OK;
    }
    orvane::byte_reader lr(p.subspan(i - zip64_locator_size, zip64_locator_size));
    lr.bytes(4);
    const std::uint32_t z64_disk = lr.le32();
    const std::uint64_t z64_offset = lr.le64();
    const std::uint32_t disks = lr.le32();
    const std::int64_t locator_pos = loc->end - static_cast<std::int64_t>(zip64_locator_size);
    // The record is where the locator says or, in a prefixed archive,
    // right before the locator.
    const std::int64_t candidates[] = {
        z64_offset <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(z64_offset) : -1,
        locator_pos - static_cast<std::int64_t>(zip64_end_record_size)};
    for (const std::int64_t at : candidates) {
        if (at < 0 || at + static_cast<std::int64_t>(zip64_end_record_size) > locator_pos)
            continue;
        const orvane::ahead_bytes q = zip_read_at(a, at, zip64_end_record_size, &fatal);
        if (fatal)
            return ARCHIVE_FATAL;
        if (q.empty() || std::memcmp(q.data(), "PK\6\6", 4) != 0)
            continue;
        orvane::byte_reader zr(q.first(zip64_end_record_size));
        zr.bytes(16);  // signature, record size, versions
        const std::uint32_t z_disk = zr.le32();
        const std::uint32_t z_cd_disk = zr.le32();
        zr.le64();  // entries on this disk
        loc->entries = zr.le64();
        const std::uint64_t cd_size = zr.le64();
        const std::uint64_t cd_offset = zr.le64();
        if (z_disk != 0 || z_cd_disk != 0 || z64_disk != 0 || disks > 1) {
            archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT,
                              "Multi-volume ZIP archives are not supported; reading the members one after the other");
            return ARCHIVE_WARN;
        }
        if (cd_size > static_cast<std::uint64_t>(INT64_MAX) || cd_offset > static_cast<std::uint64_t>(INT64_MAX))
            break;
        loc->size = static_cast<std::int64_t>(cd_size);
        loc->offset = static_cast<std::int64_t>(cd_offset);
        loc->end = at;
        return ARCHIVE_OK;
    }
    archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT,
                      "Damaged ZIP64 end of central directory; reading the members one after the other");
    return ARCHIVE_WARN;
}

// Any other prefix (a script that unpacks what follows it, say) is found
// only from the end: an end record whose comment ends the input, and a
// central record where it says the directory starts. The stream is put
// back where it was; only its read-ahead is lost.
static int zip_bid_prefixed(archive_read* a)
{
    if (!orvane::read_can_seek(a))
        return 0;
    const std::int64_t start = a->file_position;
    const std::int64_t size = orvane::read_seek(a, 0, SEEK_END);
    if (size < 0)
        return size == ARCHIVE_FATAL ? ARCHIVE_FATAL : 0;
    int bid = 0;
    bool fatal = false;
    const auto tail = static_cast<std::size_t>(std::min<std::int64_t>(size - start, zip_end_record_size + 0xFFFF));
    const orvane::ahead_bytes p =
        tail >= zip_end_record_size ? zip_read_at(a, size - static_cast<std::int64_t>(tail), tail, &fatal)
                                    : orvane::ahead_bytes{};
    for (std::size_t i = !p.empty() ? tail - zip_end_record_size + 1 : 0; i-- > 0;) {
        const auto record = p.subspan(i, zip_end_record_size);
        if (std::memcmp(record.data(), "PK\5\6", 4) != 0 ||
            i + zip_end_record_size + archive_le16dec(record.data() + 20) != tail)
            continue;
        const std::int64_t end = size - static_cast<std::int64_t>(tail - i);
        const std::int64_t cd_size = archive_le32dec(record.data() + 12);
        const unsigned entries = archive_le16dec(record.data() + 10);
        // A 64-bit directory: its locator is enough of a sign.
        if (entries == 0xFFFF || cd_size == 0xFFFFFFFF) {
            bid = i >= zip64_locator_size && std::memcmp(p.data() + i - zip64_locator_size, "PK\6\7", 4) == 0 ? 20
                                                                                                               : 0;
            break;
        }
        if (entries == 0 || end - cd_size < start)
            break;
        const orvane::ahead_bytes q = zip_read_at(a, end - cd_size, 4, &fatal);
        bid = !q.empty() && std::memcmp(q.data(), "PK\1\2", 4) == 0 ? 20 : 0;
        break;
    }
    if (fatal || orvane::read_seek(a, start, SEEK_SET) != start)
        return ARCHIVE_FATAL;
    return bid;
}

static int zip_damaged_directory(archive_read* a)
{
    archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT,
                      "Damaged ZIP central directory; reading the members one after the other");
    return ARCHIVE_WARN;
}

// Reads the whole central directory into the state. The results are as
// for zip_find_directory.
static int zip_read_directory(archive_read* a, zip_reader_state* zip, std::int64_t start)
{
    const std::int64_t size = orvane::read_seek(a, 0, SEEK_END);
    if (size < 0)
        return size == ARCHIVE_FATAL ? ARCHIVE_FATAL : ARCHIVE_WARN;
    zip->archive_size = size;
    zip_directory_location loc;
    int r = zip_find_directory(a, zip, &loc);
    if (r != ARCHIVE_OK)
        return r;
    // An archive that says it is empty while members come before its end
    // record has a directory that stops nobody: read the members.
    if (loc.entries == 0 && loc.size == 0 && loc.end > start)
        return ARCHIVE_WARN;
    const std::int64_t actual = loc.end - loc.size;
    if (loc.size < 0 || actual < 0)
        return zip_damaged_directory(a);
    // Offsets count from the start of the zip; a stub put in front later
    // moves everything by its length.
    bool fatal = false;
    std::int64_t cd_start = loc.offset;
    orvane::ahead_bytes p;
    if (loc.offset != actual && loc.offset + static_cast<std::int64_t>(zip_central_header_size) <= loc.end) {
        p = zip_read_at(a, loc.offset, 4, &fatal);
        if (fatal)
            return ARCHIVE_FATAL;
    }
    if (!p.empty() && std::memcmp(p.data(), "PK\1\2", 4) == 0) {
        zip->directory_delta = 0;
    } else {
        zip->directory_delta = actual - loc.offset;
        cd_start = actual;
    }
    if (loc.size > 0 && orvane::read_seek(a, cd_start, SEEK_SET) != cd_start)
        return ARCHIVE_FATAL;

    std::vector<zip_cd_entry> directory;
    std::int64_t done = 0;
    while (done < loc.size) {
        ssize_t avail = 0;
        orvane::ahead_bytes h = orvane::read_ahead(a, zip_central_header_size, &avail);
        if (h.empty())
            return avail < 0 ? ARCHIVE_FATAL : zip_damaged_directory(a);
        const std::size_t total = zip_central_length(h);
        if (static_cast<std::int64_t>(total) > loc.size - done)
            return zip_damaged_directory(a);  // a record running into the end records
        h = orvane::read_ahead(a, total, &avail);
        if (h.empty())
            return avail < 0 ? ARCHIVE_FATAL : zip_damaged_directory(a);
        zip_cd_entry c;
        if (zip_parse_central(h.first(total), &c) != total)
            return zip_damaged_directory(a);
        directory.push_back(std::move(c));
        __archive_read_consume(a, static_cast<std::int64_t>(total));
        done += static_cast<std::int64_t>(total);
    }
    // Members come in the order they are stored in, which writers mostly
    // keep in the directory already.
    auto by_offset = [](const zip_cd_entry& x, const zip_cd_entry& y) { return x.local_offset < y.local_offset; };
    if (!std::is_sorted(directory.begin(), directory.end(), by_offset))
        std::stable_sort(directory.begin(), directory.end(), by_offset);
    zip->directory = std::move(directory);
    zip->directory_next = 0;
    zip->min_next_offset = 0;
    return ARCHIVE_OK;
}

// ------------------------------------------------------------------ data

static int zip_read_data_block(archive_read*, zip_reader_state*, const void**, std::size_t*, std::int64_t*);

// A symbolic link's target is its data; it is read with the header, for
// the entry must carry it.
static int zip_read_link_target(archive_read* a, zip_reader_state* zip, std::string* target)
{
    if (zip->encrypted)
        return orvane::failed(a, ARCHIVE_ERRNO_FILE_FORMAT, "Encrypted entry is not supported");
    if (zip->uncompressed_size > zip_symlink_max)
        return orvane::failed(a, ARCHIVE_ERRNO_FILE_FORMAT, "ZIP symbolic link target is too long");
    for (;;) {
        const void* buff = nullptr;
        std::size_t size = 0;
        std::int64_t offset = 0;
        const int r = zip_read_data_block(a, zip, &buff, &size, &offset);
        if (r == ARCHIVE_EOF)
            return ARCHIVE_OK;
        if (r != ARCHIVE_OK)
            return r == ARCHIVE_WARN ? ARCHIVE_FAILED : r;
        if (target->size() + size > static_cast<std::size_t>(zip_symlink_max))
            return orvane::failed(a, ARCHIVE_ERRNO_FILE_FORMAT, "ZIP symbolic link target is too long");
        target->append(static_cast<const char*>(buff), size);
    }
}

static int zip_member_error(archive_read* a, const char* what, const std::string& name)
{
    return orvane::failed(a, ARCHIVE_ERRNO_FILE_FORMAT, "%s: %s", name.c_str(), what);
}

// The next member named by the central directory.
static int zip_read_directory_header(archive_read* a, archive_entry* entry, zip_reader_state* zip)
{
    if (zip->directory_next >= zip->directory.size())
        return ARCHIVE_EOF;
    const zip_cd_entry& c = zip->directory[zip->directory_next++];
    // A member that fails here leaves nothing half read behind it.
    zip->end_of_entry = true;
    const auto at = orvane::checked_add(c.local_offset, zip->directory_delta);
    if (!at || *at < 0 || *at > zip->archive_size - static_cast<std::int64_t>(zip_local_header_size))
        return zip_member_error(a, "ZIP member lies outside the archive", c.name);
    if (*at < zip->min_next_offset)
        return zip_member_error(a, "ZIP member overlaps the member before it", c.name);
    if (orvane::read_seek(a, *at, SEEK_SET) != *at)
        return ARCHIVE_FATAL;
    ssize_t avail = 0;
    const orvane::ahead_bytes p = orvane::read_ahead(a, 4, &avail);
    if (p.empty())
        return avail < 0 ? ARCHIVE_FATAL : zip_member_error(a, "ZIP local file header is missing", c.name);
    if (std::memcmp(p.data(), "PK\3\4", 4) != 0)
        return zip_member_error(a, "ZIP local file header is missing", c.name);
    int r = zip_read_local_header(a, zip);
    if (r == ARCHIVE_FATAL && !a->filter->fatal) {
        // A header cut short or out of range spoils this member only.
        const std::string why = a->error != nullptr ? a->error : "Bad ZIP file";
        return zip_member_error(a, why.c_str(), c.name);
    }
    if (r != ARCHIVE_OK)
        return r;
    const std::int64_t data_start = *at + static_cast<std::int64_t>(zip_local_header_size) + zip->filename_length +
                                    zip->extra_length;
    // Two names for one place would give the same bytes twice, without end.
    const auto data_end = orvane::checked_add(data_start, c.compressed_size);
    if (!data_end || *data_end > zip->archive_size)
        return zip_member_error(a, "ZIP member data runs past the end of the archive", c.name);
    zip->min_next_offset = *data_end;

    // The central record says where a member lies and what it holds; a
    // local header that tells otherwise is not guessed about.
    if (zip->pathname != c.name)
        return zip_member_error(a, "ZIP local file header and central directory disagree on the name", c.name);
    if (zip->compression != c.method)
        return zip_member_error(a, "ZIP local file header and central directory disagree on the method", c.name);
    if ((zip->flags & 8) == 0 &&
        (zip->crc32 != c.crc32 || zip->compressed_size != c.compressed_size ||
         zip->uncompressed_size != c.uncompressed_size))
        return zip_member_error(a, "ZIP local file header and central directory disagree on the sizes", c.name);
    zip->end_of_entry = false;

    zip->flags |= c.flags & 1;
    zip->encrypted = zip->encrypted || (c.flags & 1) != 0;
    zip->crc32 = c.crc32;
    zip->compressed_size = c.compressed_size;
    zip->uncompressed_size = c.uncompressed_size;
    zip->bytes_left = c.compressed_size;
    zip->entry_offset = 0;
    // Local extra fields were taken first; the central ones fill the gaps.
    zip_process_extra(zip, {reinterpret_cast<const unsigned char*>(c.extra.data()), c.extra.size()}, false);
    zip->mode = zip_mode_of(c);
    zip_fill_entry(entry, zip);
    zip_set_format_name(a, zip);

    if ((zip->mode & AE_IFMT) == AE_IFLNK) {
        std::string target;
        r = zip_read_link_target(a, zip, &target);
        zip->end_of_entry = true;
        zip->end_status_pending = false;
        if (r != ARCHIVE_OK) {
            if (r == ARCHIVE_FATAL)
                return r;
            const std::string why = a->error != nullptr ? a->error : "Bad ZIP file";
            return zip_member_error(a, why.c_str(), c.name);
        }
        archive_entry_copy_symlink(entry, target.c_str());
        archive_entry_set_size(entry, 0);
        return ARCHIVE_OK;
    }
    archive_entry_set_size(entry, (zip->mode & AE_IFMT) == AE_IFDIR ? 0 : zip->uncompressed_size);
    return ARCHIVE_OK;
}

// A streaming reader at the central directory: its records are read
// through for links, which the local headers could not reveal.
static int zip_read_central_streaming(archive_read* a, zip_reader_state* zip)
{
    zip->in_central_directory = true;
    for (;;) {
        orvane::ahead_bytes h = orvane::read_ahead(a, zip_central_header_size);
        if (h.empty() || std::memcmp(h.data(), "PK\1\2", 4) != 0)
            return ARCHIVE_EOF;
        const std::size_t total = zip_central_length(h);
        h = orvane::read_ahead(a, total);
        if (h.empty())
            return ARCHIVE_EOF;
        zip_cd_entry c;
        const bool whole = zip_parse_central(h.first(total), &c) == total;
        __archive_read_consume(a, static_cast<std::int64_t>(total));
        if (whole && (zip_mode_of(c) & AE_IFMT) == AE_IFLNK)
            return orvane::failed(a, ARCHIVE_ERRNO_FILE_FORMAT,
                                  "%s: symbolic link read as a regular file (its type is only in the central "
                                  "directory, which a stream cannot reach in time)",
                                  c.name.c_str());
    }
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
    zip->encrypted = false;
    zip->entry_compressed_bytes_read = 0;
    zip->entry_uncompressed_bytes_read = 0;
    zip->entry_crc32 = static_cast<std::uint32_t>(::crc32(0, Z_NULL, 0));
    zip->bytes_left = 0;

    if (zip->reading == zip_mode::unknown) {
        zip->reading = zip_mode::streaming;
        if (orvane::read_can_seek(a)) {
            const std::int64_t start = a->file_position;
            archive_clear_error(a);
            const int r = zip_read_directory(a, zip, start);
            if (r == ARCHIVE_FATAL)
                return r;
            if (r == ARCHIVE_OK) {
                zip->reading = zip_mode::directory;
            } else {
                if (const char* why = a->error)
                    zip->directory_warning = why;
                zip->directory.clear();
                if (orvane::read_seek(a, start, SEEK_SET) != start)
                    return ARCHIVE_FATAL;
            }
        }
    }
    archive_clear_error(a);
    if (zip->reading == zip_mode::directory)
        return zip_read_directory_header(a, entry, zip);
    if (zip->in_central_directory)
        return zip_read_central_streaming(a, zip);

    orvane::ahead_bytes p = zip_header_bytes(a, 4);
    if (p.empty())
        return ARCHIVE_FATAL;
    if (p[0] == 'M' && p[1] == 'Z') {
        if (zip_skip_sfx(a) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        p = orvane::read_ahead(a, 4);
        if (p.empty())
            return ARCHIVE_FATAL;
    }
    if (p[0] != 'P' || p[1] != 'K')
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Bad ZIP file");
    if (p[2] == '0' && p[3] == '0') {
        __archive_read_consume(a, 4);
        ssize_t avail = 0;
        p = orvane::read_ahead(a, 4, &avail);
        if (p.empty() || p[0] != 'P' || p[1] != 'K') {
            if (!p.empty() || avail >= 0)
                archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Bad ZIP file");
            return ARCHIVE_FATAL;
        }
    }
    if (p[2] == 1 && p[3] == 2)
        return zip_read_central_streaming(a, zip);
    if (p[2] == 5 && p[3] == 6)
        return ARCHIVE_EOF;  // the end of the central directory: no more members
    if (p[2] == 7 && p[3] == 8)
        return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Bad ZIP file: Unexpected end-of-entry record");
    if (p[2] == 3 && p[3] == 4) {
        int r = zip_read_file_header(a, entry, zip);
        // A directory that could not be used is told of once, with the
        // first member read without it.
        if (r == ARCHIVE_OK && !zip->directory_warning.empty()) {
            archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "%s", zip->directory_warning.c_str());
            zip->directory_warning.clear();
            r = ARCHIVE_WARN;
        }
        return r;
    }
    return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Damaged ZIP file or unsupported format variant (%d,%d)",
                         p[2], p[3]);
}

static int archive_read_format_zip_read_header(archive_read* a, archive_entry* entry)
{
    return zip_read_header(a, entry, zip_state(a));
}

// ------------------------------------------------------------------ data

// Stored data of known length.
static int zip_read_data_none(archive_read* a, zip_reader_state* zip, const void** buff, std::size_t* size)
{
    if (zip->bytes_left <= 0) {
        zip->end_of_entry = true;
        return ARCHIVE_OK;
    }
    const orvane::ahead_bytes p =
        orvane::read_ahead_required(a, 1, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP file data");
    if (p.empty())
        return ARCHIVE_FATAL;
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(p.size()), zip->bytes_left);
    *buff = p.data();
    *size = static_cast<std::size_t>(n);
    zip->bytes_left -= n;
    zip->entry_compressed_bytes_read += n;
    __archive_read_consume(a, n);
    // The end is marked on the next call, not now: checking the entry
    // reads ahead, which may replace the block these bytes are a view of.
    return ARCHIVE_OK;
}

// The layouts a data descriptor comes in: with or without its optional
// signature, with 32- or 64-bit sizes.
struct zip_descriptor_form {
    bool signature;
    bool wide;
    std::size_t length() const { return (signature ? 4 : 0) + 4 + (wide ? 16 : 8); }
};

// Whether `q` starts with a descriptor of form `f` whose sizes are
// `csize` and `usize`; the CRC is asked for only then, since computing it
// may be costly.
template <class Crc>
static bool zip_descriptor_matches(orvane::ahead_bytes q, zip_descriptor_form f, std::int64_t csize,
                                   std::int64_t usize, Crc&& crc)
{
    if (q.size() < f.length())
        return false;
    if (f.signature && std::memcmp(q.data(), "PK\7\x08", 4) != 0)
        return false;
    const unsigned char* c = q.data() + (f.signature ? 4 : 0);
    if (f.wide) {
        if (archive_le64dec(c + 4) != static_cast<std::uint64_t>(csize) ||
            archive_le64dec(c + 12) != static_cast<std::uint64_t>(usize))
            return false;
    } else if (archive_le32dec(c + 4) != static_cast<std::uint32_t>(csize) ||
               archive_le32dec(c + 8) != static_cast<std::uint32_t>(usize)) {
        return false;
    }
    return archive_le32dec(c) == crc();
}

// Forms in the order they are tried: a signature first, for without one
// the CRC could look like one; the width the local header suggests first.
static std::array<zip_descriptor_form, 4> zip_descriptor_forms(bool wide_first)
{
    return {{{true, wide_first}, {true, !wide_first}, {false, wide_first}, {false, !wide_first}}};
}

// Read-ahead of up to `want` bytes: fewer only at the end of the input;
// nothing after a read error.
static std::optional<orvane::ahead_bytes> zip_ahead_up_to(archive_read* a, std::size_t want)
{
    ssize_t avail = 0;
    orvane::ahead_bytes p = orvane::read_ahead(a, want, &avail);
    if (p.empty() && avail >= 0) {
        // At the end of the input a request for one byte offers every
        // byte still waiting (a second short request reports none).
        p = orvane::read_ahead(a, 1, &avail);
    }
    if (p.empty() && avail < 0)
        return std::nullopt;
    return p;
}

// Stored data whose length is not in the local header: everything up to a
// data descriptor whose sizes and CRC agree with the bytes before it.
static int zip_read_data_scan(archive_read* a, zip_reader_state* zip, const void** buff, std::size_t* size)
{
    const auto ahead = zip_ahead_up_to(a, zip_descriptor_max + 1);
    if (!ahead)
        return ARCHIVE_FATAL;
    const orvane::ahead_bytes p = *ahead;
    const std::size_t have = p.size();
    if (have < 12)
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP file data");
    const auto forms = zip_descriptor_forms(zip->zip64_local);
    std::size_t i = 0;
    bool found = false;
    // The last bytes stay unless the input ends: a descriptor may start there.
    const std::size_t stop = have > zip_descriptor_max ? have - zip_descriptor_max : 0;
    const std::size_t limit = have <= zip_descriptor_max ? have : stop + 1;
    for (; i < limit && !found; ++i) {
        const std::int64_t length = zip->entry_compressed_bytes_read + static_cast<std::int64_t>(i);
        auto crc = [&] {
            return static_cast<std::uint32_t>(::crc32(zip->entry_crc32, p.data(), static_cast<uInt>(i)));
        };
        for (const auto& f : forms) {
            if (zip_descriptor_matches(p.subspan(i), f, length, length, crc)) {
                found = true;
                break;
            }
        }
    }
    if (found)
        --i;
    else if (have <= zip_descriptor_max) {
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP file data");
    }
    // Bytes before the descriptor go out first; the end is marked when it
    // is met at the start, for the view handed out must outlive the
    // descriptor read.
    zip->end_of_entry = found && i == 0;
    *buff = p.data();
    *size = i;
    zip->entry_compressed_bytes_read += static_cast<std::int64_t>(i);
    __archive_read_consume(a, static_cast<std::int64_t>(i));
    return ARCHIVE_OK;
}

static int zip_read_data_deflate(archive_read* a, zip_reader_state* zip, const void** buff, std::size_t* size)
{
    // With the central directory the compressed size is known for sure,
    // and inflate may not read past it into the next member.
    const bool bounded = zip->reading == zip_mode::directory;
    const int damage = bounded ? ARCHIVE_FAILED : ARCHIVE_FATAL;
    if (zip->uncompressed_buffer.empty()) {
        try {
            zip->uncompressed_buffer.resize(zip_inflate_buffer_size);
        } catch (const std::bad_alloc&) {
            return orvane::fatal(a, ENOMEM, "No memory for ZIP decompression");
        }
    }
    if (!zip->decompress_init) {
        const int r = zip->stream_valid ? inflateReset(&zip->stream) : inflateInit2(&zip->stream, -15);
        if (r != Z_OK)
            return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Can't initialize ZIP decompression.");
        zip->stream_valid = true;
        zip->decompress_init = true;
    }
    if (bounded && zip->bytes_left <= 0) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "ZIP compressed data is wrong size");
        return damage;
    }
    const orvane::ahead_bytes in =
        orvane::read_ahead_required(a, 1, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP file body");
    if (in.empty())
        return ARCHIVE_FATAL;
    std::size_t offer = in.size();
    if (bounded)
        offer = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(offer), zip->bytes_left));
    const auto offered = static_cast<uInt>(std::min<std::size_t>(offer, UINT_MAX));
    zip->stream.next_in = const_cast<Bytef*>(in.data());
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
        return orvane::fatal(a, ENOMEM, "Out of memory for ZIP decompression");
    case Z_BUF_ERROR:
        if (bounded) {  // all input taken, no end of stream
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "ZIP compressed data is wrong size");
            return damage;
        }
        [[fallthrough]];
    default:
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "ZIP decompression failed (%d)", r);
        return damage;
    }
    const std::int64_t used = offered - zip->stream.avail_in;
    __archive_read_consume(a, used);
    zip->bytes_left -= used;
    zip->entry_compressed_bytes_read += used;
    *buff = zip->uncompressed_buffer.data();
    *size = zip->uncompressed_buffer.size() - zip->stream.avail_out;
    return ARCHIVE_OK;
}

// Reads the data descriptor that follows a streamed member: any of its
// forms, preferring the one that agrees with what was read.
static int zip_read_descriptor(archive_read* a, zip_reader_state* zip)
{
    const auto ahead = zip_ahead_up_to(a, zip_descriptor_max);
    if (!ahead)
        return ARCHIVE_FATAL;
    const orvane::ahead_bytes p = *ahead;
    const std::size_t have = p.size();
    const auto forms = zip_descriptor_forms(zip->zip64_local);
    auto crc = [zip] { return zip->entry_crc32; };
    std::optional<zip_descriptor_form> form;
    for (const auto& f : forms) {
        if (zip_descriptor_matches(p, f, zip->entry_compressed_bytes_read, zip->entry_uncompressed_bytes_read, crc)) {
            form = f;
            break;
        }
    }
    // Nothing agrees: read the form it most likely is, and let the
    // checks say what is wrong.
    if (!form)
        form = zip_descriptor_form{have >= 4 && std::memcmp(p.data(), "PK\7\x08", 4) == 0, zip->zip64_local};
    if (have < form->length())
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP end-of-file record");
    orvane::byte_reader br(p.first(form->length()));
    if (form->signature)
        br.bytes(4);
    zip->crc32 = br.le32();
    std::uint64_t csize = form->wide ? br.le64() : br.le32();
    std::uint64_t usize = form->wide ? br.le64() : br.le32();
    zip->compressed_size = static_cast<std::int64_t>(std::min<std::uint64_t>(csize, INT64_MAX));
    zip->uncompressed_size = static_cast<std::int64_t>(std::min<std::uint64_t>(usize, INT64_MAX));
    __archive_read_consume(a, static_cast<std::int64_t>(form->length()));
    return ARCHIVE_OK;
}

// Reads the data descriptor if there is one, then checks sizes and CRC.
static int zip_verify_entry(archive_read* a, zip_reader_state* zip)
{
    // With the central directory its sizes count; the next member is
    // found by its offset, so the descriptor need not be read.
    if ((zip->flags & 8) && zip->reading != zip_mode::directory) {
        const int r = zip_read_descriptor(a, zip);
        if (r != ARCHIVE_OK)
            return r;
    }
    if (zip->compressed_size != zip->entry_compressed_bytes_read)
        return orvane::warn(a, ARCHIVE_ERRNO_MISC, "ZIP compressed data is wrong size");
    const bool wide = zip->reading == zip_mode::directory || zip->zip64_local;
    if (wide ? zip->uncompressed_size != zip->entry_uncompressed_bytes_read
             : static_cast<std::uint32_t>(zip->uncompressed_size) !=
                   static_cast<std::uint32_t>(zip->entry_uncompressed_bytes_read))
        return orvane::warn(a, ARCHIVE_ERRNO_MISC, "ZIP uncompressed data is wrong size");
    if (zip->entry_crc32 != zip->crc32)
        return orvane::warn(a, ARCHIVE_ERRNO_MISC, "ZIP bad CRC: 0x%lx should be 0x%lx",
                            static_cast<unsigned long>(zip->entry_crc32), static_cast<unsigned long>(zip->crc32));
    return ARCHIVE_OK;
}

// Data this reader cannot produce: the reason, for each call.
static int zip_refuse_data(archive_read* a, zip_reader_state* zip)
{
    if (zip->encrypted)
        archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Encrypted entry is not supported");
    else
        archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Unsupported ZIP compression method (%s)",
                          zip->compression_name);
    return ARCHIVE_FAILED;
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
    if (zip->encrypted || (zip->compression != 0 && zip->compression != 8))
        return zip_refuse_data(a, zip);
    if (!(zip->flags & 8) && zip->compressed_size == 0) {
        // Nothing is stored: the data ends at once, and the stated size and
        // CRC are still checked, so that a member whose bytes are missing
        // is not taken for an empty one.
        zip->end_of_entry = true;
        r = ARCHIVE_OK;
    } else if (zip->compression == 0) {
        r = zip->scan_for_descriptor ? zip_read_data_scan(a, zip, buff, size) : zip_read_data_none(a, zip, buff, size);
    } else {
        r = zip_read_data_deflate(a, zip, buff, size);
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
    *buff = nullptr;
    *size = 0;
    *offset = 0;
    if (zip->reading == zip_mode::directory || zip->end_of_entry) {
        zip->end_of_entry = true;
        return ARCHIVE_EOF;
    }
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

// Passes over data that cannot be decoded and whose length only its
// descriptor tells: up to a signed descriptor whose compressed size is
// the distance to it.
static int zip_skip_to_descriptor(archive_read* a, zip_reader_state* zip)
{
    std::int64_t length = zip->entry_compressed_bytes_read;
    for (;;) {
        const auto ahead = zip_ahead_up_to(a, zip_descriptor_max + 4096);
        if (!ahead)
            return ARCHIVE_FATAL;
        const orvane::ahead_bytes p = *ahead;
        const std::size_t have = p.size();
        if (have < zip_descriptor_size)
            return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated ZIP file data");
        const std::size_t limit = have - zip_descriptor_size + 1;
        for (std::size_t i = 0; i < limit; ++i) {
            const auto q = p.subspan(i);
            if (q[0] != 'P' || q[1] != 'K' || q[2] != 7 || q[3] != 8)
                continue;
            const std::int64_t at = length + static_cast<std::int64_t>(i);
            const bool narrow = archive_le32dec(q.data() + 8) == static_cast<std::uint32_t>(at);
            const bool wide =
                q.size() >= zip_descriptor_max && archive_le64dec(q.data() + 8) == static_cast<std::uint64_t>(at);
            if (!narrow && !wide)
                continue;
            const std::size_t n = i + ((wide && (zip->zip64_local || !narrow)) ? zip_descriptor_max : zip_descriptor_size);
            __archive_read_consume(a, static_cast<std::int64_t>(n));
            return ARCHIVE_OK;
        }
        __archive_read_consume(a, static_cast<std::int64_t>(limit));
        length += static_cast<std::int64_t>(limit);
    }
}

static int archive_read_format_zip_read_data_skip(archive_read* a)
{
    auto* zip = zip_state(a);
    if (zip->end_of_entry)
        return ARCHIVE_OK;
    // The next member is found through the directory.
    if (zip->reading == zip_mode::directory) {
        zip->end_of_entry = true;
        return ARCHIVE_OK;
    }
    const bool undecodable = zip->encrypted || (zip->compression != 0 && zip->compression != 8);
    if ((zip->flags & 8) && undecodable) {
        zip->end_of_entry = true;
        return zip_skip_to_descriptor(a, zip);
    }
    if (((zip->flags & 8) || zip->scan_for_descriptor) && !undecodable) {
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

static constexpr orvane::read_format_ops zip_format_ops{
    "zip", archive_read_format_zip_bid, nullptr, archive_read_format_zip_read_header,
    archive_read_format_zip_read_data, archive_read_format_zip_read_data_skip,
    orvane::free_read_format_state<zip_reader_state>};

int archive_read_support_format_zip(archive* a)
{
    return orvane::registered_once_is_ok(
        orvane::install_read_format<zip_reader_state>(a, zip_format_ops, "Can't allocate zip data"));
}
