// The cpio format reader: odc, newc (with and without CRC) and old binary.
#include <algorithm>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <sys/sysmacros.h>

#include "archive_error.h"
#include "archive_private.h"
#include "byte_reader.h"
#include "checked.h"
#include "number_field.h"
#include "read_view.h"

namespace {

constexpr std::size_t odc_header_size = 76;
constexpr std::size_t newc_header_size = 110;
constexpr std::size_t bin_header_size = 26;

// Names and link targets are read whole; the caps keep a hostile size from
// asking the read-ahead for gigabytes, and keep the padding sums in range.
constexpr std::uint64_t cpio_name_max = 1048576;
constexpr std::uint64_t cpio_link_max = 1048576;

struct cpio_link_group {
    dev_t dev = 0;
    std::int64_t ino = 0;
    unsigned int links = 0;  // names still expected
    std::string name;        // under which the first member was returned
};

struct cpio_reader_state;
using cpio_decoder = int (*)(archive_read*, cpio_reader_state*, archive_entry*,
                             std::uint64_t* namelength, std::uint64_t* name_pad);

struct cpio_reader_state {
    cpio_decoder read_header = nullptr;
    std::uint64_t bytes_left = 0;
    std::uint64_t pad_left = 0;
    std::int64_t entry_offset = 0;
    std::string name;
    std::string link;
    std::list<cpio_link_group> links_head;  // newest first
    // The crc variant (070702) stores the sum of the data bytes, modulo
    // 2^32; it is checked once all of the data was read.
    bool crc_pending = false;
    std::uint32_t crc_expected = 0;
    std::uint32_t crc_sum = 0;
};

// The magic of one ASCII variant and the digits that make up its header.
struct ascii_variant {
    std::size_t size;
    std::string_view magics[2];
    bool (*digit)(unsigned char);
};

bool cpio_is_octal_digit(unsigned char c) { return c >= '0' && c <= '7'; }

bool cpio_is_hex_digit(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

const ascii_variant odc_variant = {odc_header_size, {"070707", "070707"}, cpio_is_octal_digit};
const ascii_variant newc_variant = {newc_header_size, {"070701", "070702"}, cpio_is_hex_digit};

} // namespace

static cpio_reader_state* cpio_state(archive_read* a)
{
    return static_cast<cpio_reader_state*>(a->format->data);
}

// ------------------------------------------------------------------ fields

// Digits from the left up to the width; the first non-digit ends the number.
static std::uint64_t atol8(std::span<const unsigned char> field)
{
    return orvane::parse_digits(field, 8).value;
}

static std::uint64_t atol16(std::span<const unsigned char> field)
{
    return orvane::parse_digits(field, 16).value;
}

// The next `n` bytes, which the archive must have.
static orvane::ahead_bytes cpio_ahead(archive_read* a, std::size_t n)
{
    return orvane::read_ahead_required(a, n, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated cpio archive");
}

// True when all of the header's bytes are digits of the variant and it
// starts with one of its magics.
static bool cpio_valid_ascii_header(const ascii_variant& v, orvane::ahead_bytes h)
{
    const std::string_view head(reinterpret_cast<const char*>(h.data()), 6);
    if (head != v.magics[0] && head != v.magics[1])
        return false;
    return std::all_of(h.begin() + 6, h.begin() + static_cast<std::ptrdiff_t>(v.size), v.digit);
}

// How far the scan may move past a candidate whose sixth byte is `c`: the
// smallest step to a position where `c` could still be part of a magic.
// So no position that might start a header is ever stepped over.
static std::size_t cpio_scan_step(const ascii_variant& v, unsigned char c)
{
    for (std::size_t k = 1; k < 6; ++k) {
        for (std::string_view m : v.magics) {
            if (static_cast<unsigned char>(m[5 - k]) == c)
                return k;
        }
    }
    return 6;
}

// Finds the next valid header, consuming any garbage before it, and views
// its bytes in `header`. A run of skipped bytes is reported once, with the
// header that follows it.
static int cpio_find_ascii_header(archive_read* a, const ascii_variant& v, orvane::ahead_bytes* header)
{
    std::int64_t skipped = 0;
    for (;;) {
        const orvane::ahead_bytes p = cpio_ahead(a, v.size);
        if (p.empty())
            return ARCHIVE_FATAL;
        const std::size_t have = p.size();
        std::size_t pos = 0;
        bool found = false;
        while (pos + v.size <= have) {
            if (cpio_valid_ascii_header(v, p.subspan(pos, v.size))) {
                found = true;
                break;
            }
            pos += cpio_scan_step(v, p[pos + 5]);
        }
        if (pos > 0) {
            __archive_read_consume(a, static_cast<std::int64_t>(pos));
            skipped += static_cast<std::int64_t>(pos);
        }
        if (!found)
            continue;
        const int r = skipped > 0 ? orvane::warn(a, 0, "Skipped %jd bytes before finding valid header",
                                                 static_cast<intmax_t>(skipped))
                                  : ARCHIVE_OK;
        // Consuming moved the read position: the header is viewed afresh.
        *header = orvane::read_ahead(a, v.size);
        if (header->empty())
            return ARCHIVE_FATAL;
        *header = header->first(v.size);
        return r;
    }
}

static int cpio_header_odc(archive_read* a, cpio_reader_state* cpio, archive_entry* entry,
                           std::uint64_t* namelength, std::uint64_t* name_pad)
{
    a->archive_format = ARCHIVE_FORMAT_CPIO_POSIX;
    a->archive_format_name = "POSIX octet-oriented cpio";
    orvane::ahead_bytes h;
    const int r = cpio_find_ascii_header(a, odc_variant, &h);
    if (r < ARCHIVE_WARN)
        return r;
    orvane::byte_reader br(h);
    br.bytes(6);
    archive_entry_set_dev(entry, static_cast<dev_t>(atol8(br.bytes(6))));
    archive_entry_set_ino64(entry, static_cast<std::int64_t>(atol8(br.bytes(6))));
    archive_entry_set_mode(entry, static_cast<mode_t>(atol8(br.bytes(6))));
    archive_entry_set_uid(entry, static_cast<uid_t>(atol8(br.bytes(6))));
    archive_entry_set_gid(entry, static_cast<gid_t>(atol8(br.bytes(6))));
    archive_entry_set_nlink(entry, static_cast<unsigned int>(atol8(br.bytes(6))));
    archive_entry_set_rdev(entry, static_cast<dev_t>(atol8(br.bytes(6))));
    archive_entry_set_mtime(entry, static_cast<time_t>(atol8(br.bytes(11))), 0);
    *namelength = atol8(br.bytes(6));
    *name_pad = 0;
    // At most 11 octal digits: always below 2^33, so it fits.
    cpio->bytes_left = atol8(br.bytes(11));
    cpio->pad_left = 0;
    archive_entry_set_size(entry, static_cast<std::int64_t>(cpio->bytes_left));
    __archive_read_consume(a, odc_header_size);
    return r;
}

static int cpio_header_newc(archive_read* a, cpio_reader_state* cpio, archive_entry* entry,
                            std::uint64_t* namelength, std::uint64_t* name_pad)
{
    orvane::ahead_bytes h;
    const int r = cpio_find_ascii_header(a, newc_variant, &h);
    if (r < ARCHIVE_WARN)
        return r;
    if (h[5] == '1') {
        a->archive_format = ARCHIVE_FORMAT_CPIO_SVR4_NOCRC;
        a->archive_format_name = "ASCII cpio (SVR4 with no CRC)";
    } else {
        a->archive_format = ARCHIVE_FORMAT_CPIO_SVR4_CRC;
        a->archive_format_name = "ASCII cpio (SVR4 with CRC)";
    }
    orvane::byte_reader br(h);
    br.bytes(6);
    archive_entry_set_ino64(entry, static_cast<std::int64_t>(atol16(br.bytes(8))));
    archive_entry_set_mode(entry, static_cast<mode_t>(atol16(br.bytes(8))));
    archive_entry_set_uid(entry, static_cast<uid_t>(atol16(br.bytes(8))));
    archive_entry_set_gid(entry, static_cast<gid_t>(atol16(br.bytes(8))));
    archive_entry_set_nlink(entry, static_cast<unsigned int>(atol16(br.bytes(8))));
    archive_entry_set_mtime(entry, static_cast<time_t>(atol16(br.bytes(8))), 0);
    const std::uint64_t size = atol16(br.bytes(8));
    const auto dev_major = static_cast<unsigned int>(atol16(br.bytes(8)));
    const auto dev_minor = static_cast<unsigned int>(atol16(br.bytes(8)));
    archive_entry_set_dev(entry, makedev(dev_major, dev_minor));
    const auto rdev_major = static_cast<unsigned int>(atol16(br.bytes(8)));
    const auto rdev_minor = static_cast<unsigned int>(atol16(br.bytes(8)));
    archive_entry_set_rdev(entry, makedev(rdev_major, rdev_minor));
    *namelength = atol16(br.bytes(8));
    cpio->crc_expected = static_cast<std::uint32_t>(atol16(br.bytes(8)));
    cpio->crc_pending = h[5] == '2';
    cpio->crc_sum = 0;
    // Header plus name is a multiple of 4; unsigned arithmetic keeps the
    // modulo non-negative.
    *name_pad = (4 - (newc_header_size + *namelength) % 4) % 4;
    cpio->bytes_left = size;
    cpio->pad_left = (4 - size % 4) % 4;
    archive_entry_set_size(entry, static_cast<std::int64_t>(size));
    __archive_read_consume(a, newc_header_size);
    return r;
}

// Old binary headers: 16-bit words in the writer's byte order, 32-bit
// values as two words, the more significant first. Sizes are unsigned.
template <bool big_endian>
static int cpio_header_bin(archive_read* a, cpio_reader_state* cpio, archive_entry* entry,
                           std::uint64_t* namelength, std::uint64_t* name_pad)
{
    if (big_endian) {
        a->archive_format = ARCHIVE_FORMAT_CPIO_BIN_BE;
        a->archive_format_name = "cpio (big-endian binary)";
    } else {
        a->archive_format = ARCHIVE_FORMAT_CPIO_BIN_LE;
        a->archive_format_name = "cpio (little-endian binary)";
    }
    const orvane::ahead_bytes h = cpio_ahead(a, bin_header_size);
    if (h.empty())
        return ARCHIVE_FATAL;
    orvane::byte_reader br(h.first(bin_header_size));
    auto word = [&br]() -> std::uint32_t { return big_endian ? br.be16() : br.le16(); };
    auto dword = [&word]() -> std::uint32_t {
        const std::uint32_t high = word();
        return (high << 16) | word();
    };
    word();  // magic
    archive_entry_set_dev(entry, static_cast<dev_t>(word()));
    archive_entry_set_ino64(entry, static_cast<std::int64_t>(word()));
    archive_entry_set_mode(entry, static_cast<mode_t>(word()));
    archive_entry_set_uid(entry, static_cast<uid_t>(word()));
    archive_entry_set_gid(entry, static_cast<gid_t>(word()));
    archive_entry_set_nlink(entry, word());
    archive_entry_set_rdev(entry, static_cast<dev_t>(word()));
    archive_entry_set_mtime(entry, static_cast<time_t>(dword()), 0);
    *namelength = word();
    *name_pad = *namelength & 1;
    const std::uint64_t size = dword();
    cpio->bytes_left = size;
    cpio->pad_left = size & 1;
    archive_entry_set_size(entry, static_cast<std::int64_t>(size));
    __archive_read_consume(a, bin_header_size);
    return ARCHIVE_OK;
}

// ------------------------------------------------------------------ bid

static int archive_read_format_cpio_bid(archive_read* a)
{
    auto* cpio = cpio_state(a);
    const orvane::ahead_bytes p = orvane::read_ahead(a, 6);
    if (p.empty())
        return -1;
    const std::string_view magic(reinterpret_cast<const char*>(p.data()), 6);
    if (magic == "070707") {
        cpio->read_header = cpio_header_odc;
        return 48;
    }
    if (magic == "070701" || magic == "070702") {
        cpio->read_header = cpio_header_newc;
        return 48;
    }
    if (archive_be16dec(p.data()) == 0x71C7) {
        cpio->read_header = cpio_header_bin<true>;
        return 16;
    }
    if (archive_le16dec(p.data()) == 0x71C7) {
        cpio->read_header = cpio_header_bin<false>;
        return 16;
    }
    return -20;
}

// ------------------------------------------------------------------ headers

// Reads `length` bytes plus `pad` whole and consumes them; the text is the
// bytes up to the first NUL.
static int cpio_read_text(archive_read* a, std::uint64_t length, std::uint64_t pad, std::string* out)
{
    const std::uint64_t total = length + pad;  // both capped far below overflow
    const orvane::ahead_bytes p = cpio_ahead(a, static_cast<std::size_t>(total));
    if (p.data() == nullptr)
        return ARCHIVE_FATAL;
    std::string_view s(reinterpret_cast<const char*>(p.data()), static_cast<std::size_t>(length));
    s = s.substr(0, s.find('\0'));
    out->assign(s);
    __archive_read_consume(a, static_cast<std::int64_t>(total));
    return ARCHIVE_OK;
}

static void record_hardlink(cpio_reader_state* cpio, archive_entry* entry)
{
    const dev_t dev = archive_entry_dev(entry);
    const std::int64_t ino = archive_entry_ino64(entry);
    for (auto it = cpio->links_head.begin(); it != cpio->links_head.end(); ++it) {
        if (it->dev != dev || it->ino != ino)
            continue;
        archive_entry_copy_hardlink(entry, it->name.c_str());
        if (--it->links == 0)
            cpio->links_head.erase(it);
        return;
    }
    try {
        const char* name = archive_entry_pathname(entry);
        cpio->links_head.push_front({dev, ino, archive_entry_nlink(entry) - 1, name ? name : ""});
    } catch (const std::bad_alloc&) {
        __archive_errx(1, "Out of memory adding file to list");
    }
}

static int cpio_read_header(archive_read* a, cpio_reader_state* cpio, archive_entry* entry)
{
    std::uint64_t namelength = 0, name_pad = 0;
    cpio->crc_pending = false;
    const int r = cpio->read_header(a, cpio, entry, &namelength, &name_pad);
    if (r < ARCHIVE_WARN)
        return r;
    // Nothing of a refused header may be served as data.
    const std::uint64_t size = cpio->bytes_left;
    cpio->bytes_left = 0;
    cpio->entry_offset = 0;

    if (namelength > cpio_name_max)
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Rejecting malformed cpio archive: name too long");
    if (cpio_read_text(a, namelength, name_pad, &cpio->name) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    archive_entry_copy_pathname(entry, cpio->name.c_str());

    if (archive_entry_filetype(entry) == AE_IFLNK) {
        if (size > cpio_link_max)
            return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT,
                                 "Rejecting malformed cpio archive: symlink contents too long");
        if (cpio_read_text(a, size, 0, &cpio->link) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        archive_entry_copy_symlink(entry, cpio->link.c_str());
        cpio->crc_pending = false;  // writers sum only the data of files
    } else {
        cpio->bytes_left = size;
    }

    // The trailer ends the archive whatever its type; the name decides.
    if (namelength == 11 && cpio->name == "TRAILER!!!") {
        archive_clear_error(a);
        return ARCHIVE_EOF;
    }

    if (archive_entry_nlink(entry) > 1)
        record_hardlink(cpio, entry);
    return r;
}

static int archive_read_format_cpio_read_header(archive_read* a, archive_entry* entry)
{
    return cpio_read_header(a, cpio_state(a), entry);
}

// ------------------------------------------------------------------ data

static int archive_read_format_cpio_read_data(archive_read* a, const void** buff, std::size_t* size,
                                              std::int64_t* offset)
{
    auto* cpio = cpio_state(a);
    if (cpio->bytes_left > 0) {
        const orvane::ahead_bytes p = cpio_ahead(a, 1);
        if (p.empty()) {
            *buff = nullptr;
            *size = 0;
            return ARCHIVE_FATAL;
        }
        const auto n = std::min<std::uint64_t>(p.size(), cpio->bytes_left);
        *buff = p.data();
        *size = static_cast<std::size_t>(n);
        *offset = cpio->entry_offset;
        if (cpio->crc_pending) {
            for (const unsigned char b : p.first(*size))
                cpio->crc_sum += b;
        }
        cpio->entry_offset += static_cast<std::int64_t>(n);
        cpio->bytes_left -= n;
        __archive_read_consume(a, static_cast<std::int64_t>(n));
        return ARCHIVE_OK;
    }
    if (cpio->pad_left > 0) {
        const std::int64_t pad = static_cast<std::int64_t>(cpio->pad_left);
        cpio->pad_left = 0;
        if (__archive_read_skip(a, pad) != pad) {  // the skip sets the message
            *buff = nullptr;
            *size = 0;
            return ARCHIVE_FATAL;
        }
    }
    *buff = nullptr;
    *size = 0;
    *offset = cpio->entry_offset;
    if (cpio->crc_pending) {
        // The data stays served: the caller learns it does not match.
        cpio->crc_pending = false;
        if (cpio->crc_sum != cpio->crc_expected)
            return orvane::warn(a, ARCHIVE_ERRNO_FILE_FORMAT, "%s: checksum error (0x%x, should be 0x%x)",
                                cpio->name.c_str(), cpio->crc_sum, cpio->crc_expected);
    }
    return ARCHIVE_EOF;
}

// Passes the rest of the data and its padding in one skip, so a seekable
// input seeks; the messages are those of reading the data through.
static int archive_read_format_cpio_skip(archive_read* a)
{
    auto* cpio = cpio_state(a);
    const std::uint64_t data = cpio->bytes_left;
    const std::uint64_t pad = cpio->pad_left;
    cpio->entry_offset += static_cast<std::int64_t>(data);
    cpio->bytes_left = 0;
    cpio->pad_left = 0;
    // Sizes come from at most 11 octal or 8 hexadecimal digits: no overflow.
    const auto request = static_cast<std::int64_t>(data + pad);
    if (request == 0)
        return ARCHIVE_OK;
    const std::int64_t skipped = __archive_read_skip_lenient(a, request);
    if (skipped < 0)
        return ARCHIVE_FATAL;  // the input's own error is set
    if (static_cast<std::uint64_t>(skipped) < data)
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated cpio archive");
    if (skipped < request)
        return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Truncated input file (needed %jd bytes, only %jd available)",
                             static_cast<intmax_t>(pad), static_cast<intmax_t>(skipped - static_cast<std::int64_t>(data)));
    return ARCHIVE_OK;
}

static constexpr orvane::read_format_ops cpio_format_ops{
    "cpio", archive_read_format_cpio_bid, nullptr, archive_read_format_cpio_read_header,
    archive_read_format_cpio_read_data, archive_read_format_cpio_skip,
    orvane::free_read_format_state<cpio_reader_state>};

int archive_read_support_format_cpio(archive* a)
{
    return orvane::registered_once_is_ok(
        orvane::install_read_format<cpio_reader_state>(a, cpio_format_ops, "Can't allocate cpio data"));
}
