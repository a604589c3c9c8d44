// Tar reader: ustar, pax, GNU (long names, sparse files), old tar and Solaris ACL headers.
#include "archive_error.h"
#include "archive_private.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "archive_entry_private.h"
#include "checked.h"
#include "read_view.h"
#include "tar_header.h"
#include "utf8.h"

using orvane::tar_field;

namespace {

// Nesting limit of special headers in front of one entry.
constexpr int tar_special_depth_max = 32;
// A sparse map has its runs in memory; this keeps a hostile map from
// asking for more than about 64 MiB.
constexpr std::size_t tar_sparse_blocks_max = std::size_t{1} << 22;
// Lines of a 1.0 sparse map, newline included.
constexpr std::size_t tar_sparse_line_max = 100;

// Special-header bodies live in the handler that read them: an inner
// header of the same kind must not replace a body still to be applied.
struct tar_reader_state {
    std::string pax_path;
    std::string sparse_name;
    std::string linkname;
    std::string pax_uname;
    std::string pax_gname;
    std::string line;
    // Reused for the NUL-terminated copy of a header field, so that names
    // cost no allocation per entry.
    std::string field;
    bool raw_names = false;
    int special_depth = 0;
    std::int64_t bytes_left = 0;
    std::int64_t pad_left = 0;
    std::int64_t real_size = -1;
    // A sparse file's full size wins over the pax size, which then counts
    // only the stored bytes.
    bool real_size_sparse = false;
    // A GNU incremental directory's body lists the names it held; it is
    // not file data and is never served.
    bool dumpdir = false;
    // Attribute names already given for this entry: the same attribute
    // may come in both the base64 and the raw form.
    std::set<std::string> xattr_names;
    // Runs are served from `sparse_head` on; served runs stay until the
    // next entry empties the list.
    std::vector<orvane::sparse_block> sparse;
    std::size_t sparse_head = 0;
    bool sparse_too_many = false;
    std::int64_t sparse_offset = -1;
    std::int64_t sparse_numbytes = -1;
    int sparse_major = 0;
    int sparse_minor = 0;
    bool sparse_pending = false;
};

// Synthetic device and inode numbers, shared by every read handle.
std::int64_t tar_dev_counter = 0;
std::int64_t tar_ino_counter = 0;

} // namespace

static int tar_read_header(archive_read*, tar_reader_state*, archive_entry*);

static tar_reader_state* tar_state(archive_read* a)
{
    return static_cast<tar_reader_state*>(a->format->data);
}

// ------------------------------------------------------------------ bid

static int tar_bid_block(orvane::tar_block_view h)
{
    if (h[0] == 0 && orvane::archive_block_is_null(h))
        return 10;
    if (!orvane::checksum(h))
        return 0;
    int bid = 48;
    const std::string_view magic(orvane::tar_field_chars(h, orvane::tar_magic).data(), 8);
    if (magic == std::string_view("ustar\0" "00", 8))
        bid += 56;
    if (magic == orvane::tar_gnu_magic)
        bid += 56;
    const unsigned char type = h[orvane::tar_typeflag.offset];
    if (!(type == 0 || (type >= '0' && type <= '9') || (type >= 'A' && type <= 'Z') ||
          (type >= 'a' && type <= 'z')))
        return 0;
    bid += 2;
    const unsigned char m = h[orvane::tar_mode.offset];
    if (!(m == 0 || m == ' ' || (m >= '0' && m <= '7') || m == 0xff))
        return 0;
    return bid;
}

static int archive_read_format_tar_bid(archive_read* a)
{
    const orvane::ahead_bytes p = orvane::read_ahead(a, orvane::tar_block_size);
    if (p.empty())
        return -1;
    return tar_bid_block(p.first<orvane::tar_block_size>());
}

// ------------------------------------------------------------------ helpers

static void tar_set_format(archive_read* a, int code, const char* name)
{
    a->archive_format = code;
    a->archive_format_name = name;
}

static int tar_size_error(archive_read* a)
{
    return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Tar entry size out of range");
}

// Special headers are read whole, so their size is capped first; the cap
// also keeps the rounding below far from overflow.
static int read_body_to_string(archive_read* a, std::string& body, orvane::tar_block_view h)
{
    const std::int64_t size = orvane::tar_field_number(h, orvane::tar_size);
    if (size < 0 || size > orvane::tar_special_body_max)
        return orvane::fatal(a, EINVAL, "Special header too large");
    const auto padded = static_cast<std::size_t>((size + 511) & ~std::int64_t{511});
    const orvane::ahead_bytes p =
        orvane::read_ahead_required(a, padded, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated tar archive");
    if (p.data() == nullptr)
        return ARCHIVE_FATAL;
    try {
        body.assign(reinterpret_cast<const char*>(p.data()), static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return orvane::fatal(a, ENOMEM, "No memory");
    }
    __archive_read_consume(a, static_cast<std::int64_t>(padded));
    return ARCHIVE_OK;
}

static std::string c_text(std::string_view s)
{
    return std::string(s.substr(0, s.find('\0')));
}

static void tar_sparse_add(tar_reader_state* tar, std::int64_t offset, std::int64_t length)
{
    if (tar->sparse.size() >= tar_sparse_blocks_max) {
        tar->sparse_too_many = true;
        return;
    }
    try {
        tar->sparse.push_back({offset, length});
    } catch (const std::bad_alloc&) {
        __archive_errx(1, "Out of memory");
    }
}

static void tar_sparse_clear(tar_reader_state* tar)
{
    tar->sparse.clear();
    tar->sparse_head = 0;
    tar->sparse_too_many = false;
}

// Runs must be in order, must not overlap, and must end within the file,
// or the data would land outside the size the entry claims.
static int tar_sparse_check(archive_read* a, tar_reader_state* tar)
{
    if (tar->sparse_too_many)
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Too many sparse blocks in tar archive");
    std::int64_t end = 0;
    for (std::size_t i = tar->sparse_head; i < tar->sparse.size(); ++i) {
        const orvane::sparse_block& b = tar->sparse[i];
        const auto block_end = orvane::checked_add(b.offset, b.remaining);
        if (b.offset < 0 || b.remaining < 0 || !block_end || b.offset < end || *block_end > tar->real_size)
            return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Invalid sparse map in tar archive");
        end = *block_end;
    }
    return ARCHIVE_OK;
}

// UTF-8 to wide text for ACLs. A bad continuation byte or a value beyond
// 31 bits gives '?'; a bad lead byte or a cut sequence fails the whole text.
static bool utf8_decode(std::wstring& out, std::string_view s)
{
    out.clear();
    std::size_t i = 0;
    while (i < s.size()) {
        const orvane::utf8_char c = orvane::utf8_next(s.substr(i));
        if (c.status == orvane::utf8_status::bad_lead || c.status == orvane::utf8_status::truncated)
            return false;
        if (c.status == orvane::utf8_status::bad_continuation) {
            out += L'?';
            i += 1;
            continue;
        }
        i += c.length;
        if (c.value == 0)
            break;
        out += c.value > 0x7FFFFFFE ? L'?' : static_cast<wchar_t>(c.value);
    }
    return true;
}

// ------------------------------------------------------------------ headers

static void header_common(archive_read* a, tar_reader_state* tar, archive_entry* entry,
                          orvane::tar_block_view h, std::int64_t size)
{
    using namespace orvane;
    tar->linkname.assign(tar_field_text(h, tar_linkname));
    archive_entry_set_mode(entry, static_cast<mode_t>(tar_field_number(h, tar_mode)));
    archive_entry_set_uid(entry, static_cast<uid_t>(tar_field_number(h, tar_uid)));
    archive_entry_set_gid(entry, static_cast<gid_t>(tar_field_number(h, tar_gid)));
    archive_entry_set_mtime(entry, static_cast<time_t>(tar_field_number(h, tar_mtime)), 0);
    tar->bytes_left = size;
    tar->real_size = size;
    archive_entry_set_size(entry, size);

    bool zero_size = false;
    switch (h[tar_typeflag.offset]) {
    case '1':
        archive_entry_copy_hardlink(entry, tar->linkname.c_str());
        if (size > 0) {
            archive_entry_set_filetype(entry, AE_IFREG);
            // Writers disagree on whether a hard link carries its body;
            // GNU and old tar never do, pax always does, and for ustar
            // only a valid header right after it tells.
            if (a->archive_format == ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE) {
                zero_size = false;
            } else if (a->archive_format == ARCHIVE_FORMAT_TAR ||
                       a->archive_format == ARCHIVE_FORMAT_TAR_GNUTAR) {
                zero_size = true;
            } else {
                const ahead_bytes p = read_ahead(a, tar_block_size);
                if (!p.empty() && tar_bid_block(p.first<tar_block_size>()) > 50)
                    zero_size = true;
            }
        }
        break;
    case '2':
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_copy_symlink(entry, tar->linkname.c_str());
        zero_size = true;
        break;
    case '3':
    case '4':
    case '5':
    case '6': {
        // Devices, directories and fifos: their size field names no body.
        static constexpr unsigned int types[] = {AE_IFCHR, AE_IFBLK, AE_IFDIR, AE_IFIFO};
        archive_entry_set_filetype(entry, types[h[tar_typeflag.offset] - '3']);
        zero_size = true;
        break;
    }
    case 'D':
        archive_entry_set_filetype(entry, AE_IFDIR);
        tar->dumpdir = true;
        tar->real_size = 0;
        break;
    case 'M':
        break;
    default:
        archive_entry_set_filetype(entry, AE_IFREG);
        break;
    }
    if (zero_size) {
        // The full size goes too, or the final offset of the data would
        // grow the linked file.
        tar->bytes_left = 0;
        tar->real_size = 0;
        archive_entry_set_size(entry, 0);
    }
}

// A header text field as a C string, in the state's reused buffer.
static const char* tar_field_cstr(tar_reader_state* tar, std::string_view text)
{
    tar->field.assign(text.data(), text.size());
    return tar->field.c_str();
}

static void header_devices(archive_entry* entry, orvane::tar_block_view h)
{
    const unsigned char type = h[orvane::tar_typeflag.offset];
    if (type == '3' || type == '4') {
        archive_entry_set_rdevmajor(entry, static_cast<dev_t>(orvane::tar_field_number(h, orvane::tar_devmajor)));
        archive_entry_set_rdevminor(entry, static_cast<dev_t>(orvane::tar_field_number(h, orvane::tar_devminor)));
    }
}

static int header_ustar(archive_read* a, tar_reader_state* tar, archive_entry* entry,
                        orvane::tar_block_view h, std::int64_t size)
{
    using namespace orvane;
    std::string& path = tar->field;
    path.assign(tar_field_text(h, tar_prefix));
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += tar_field_text(h, tar_name);
    archive_entry_copy_pathname(entry, path.c_str());
    header_common(a, tar, entry, h, size);
    archive_entry_copy_uname(entry, tar_field_cstr(tar, tar_field_text(h, tar_uname)));
    archive_entry_copy_gname(entry, tar_field_cstr(tar, tar_field_text(h, tar_gname)));
    header_devices(entry, h);
    tar->pad_left = tar_block_padding(tar->bytes_left);
    return ARCHIVE_OK;
}

// The entries of an old-GNU sparse map, as many as `map` holds; the first
// with an empty offset ends them.
static void gnu_sparse_entries(tar_reader_state* tar, std::span<const unsigned char> map)
{
    for (std::size_t at = 0; at + orvane::gnu_sparse_entry_size <= map.size(); at += orvane::gnu_sparse_entry_size) {
        if (map[at] == 0)
            break;
        const auto* c = reinterpret_cast<const char*>(map.data() + at);
        tar_sparse_add(tar, orvane::tar_atol(c, orvane::gnu_sparse_numeric_width),
                       orvane::tar_atol(c + orvane::gnu_sparse_numeric_width, orvane::gnu_sparse_numeric_width));
    }
}

static int gnu_sparse_old_read(archive_read* a, tar_reader_state* tar, orvane::tar_block_view h)
{
    using namespace orvane;
    gnu_sparse_entries(tar, h.subspan(gnu_sparse_map.offset, gnu_sparse_header_entries * gnu_sparse_entry_size));
    bool extended = h[gnu_isextended.offset] != 0;
    while (extended) {
        ssize_t avail = 0;
        const ahead_bytes p = read_ahead(a, tar_block_size, &avail);
        if (p.empty()) {
            if (avail >= 0)
                archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT,
                                  "Truncated tar archive detected while reading sparse file data");
            return ARCHIVE_FATAL;
        }
        const tar_block_view ext = p.first<tar_block_size>();
        gnu_sparse_entries(tar, ext.first(gnu_sparse_ext_entries * gnu_sparse_entry_size));
        extended = ext[gnu_sparse_ext_isextended] != 0;
        __archive_read_consume(a, tar_block_size);
    }
    return ARCHIVE_OK;
}

static int header_gnutar(archive_read* a, tar_reader_state* tar, archive_entry* entry,
                         orvane::tar_block_view h, std::int64_t size)
{
    using namespace orvane;
    header_common(a, tar, entry, h, size);
    archive_entry_copy_pathname(entry, tar_field_cstr(tar, tar_field_text(h, tar_name)));
    archive_entry_copy_uname(entry, tar_field_cstr(tar, tar_field_text(h, tar_uname)));
    archive_entry_copy_gname(entry, tar_field_cstr(tar, tar_field_text(h, tar_gname)));
    const unsigned char type = h[tar_typeflag.offset];
    if (type == '3' || type == '4')
        header_devices(entry, h);
    else
        archive_entry_set_rdev(entry, 0);
    tar->pad_left = tar_block_padding(tar->bytes_left);
    archive_entry_set_atime(entry, static_cast<time_t>(tar_field_number(h, gnu_atime)), 0);
    archive_entry_set_ctime(entry, static_cast<time_t>(tar_field_number(h, gnu_ctime)), 0);
    // Old GNU writers put other data where the real size of a sparse
    // file goes, so it counts only for sparse members.
    if (type != 'S')
        return ARCHIVE_OK;
    if (h[gnu_realsize.offset] != 0) {
        const std::int64_t real = tar_field_number(h, gnu_realsize);
        if (real < 0)
            return tar_size_error(a);
        tar->real_size = real;
        tar->real_size_sparse = true;
        archive_entry_set_size(entry, real);
    }
    if (h[gnu_sparse_map.offset] != 0)
        return gnu_sparse_old_read(a, tar, h);
    return ARCHIVE_OK;
}

static int header_old_tar(archive_read* a, tar_reader_state* tar, archive_entry* entry,
                          orvane::tar_block_view h, std::int64_t size)
{
    archive_entry_copy_pathname(entry, tar_field_cstr(tar, orvane::tar_field_text(h, orvane::tar_name)));
    header_common(a, tar, entry, h, size);
    tar->pad_left = orvane::tar_block_padding(tar->bytes_left);
    return ARCHIVE_OK;
}

// ------------------------------------------------------------------ pax

static int tar_sparse_map_error(archive_read* a)
{
    return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Invalid sparse map in tar archive");
}

// Adds an attribute unless this entry already has one of that name.
static void tar_xattr_add(tar_reader_state* tar, archive_entry* entry, const std::string& name,
                          std::string_view bytes)
{
    if (name.empty() || name.find('\0') != std::string::npos)
        return;
    if (!tar->xattr_names.insert(name).second)
        return;
    archive_entry_xattr_add_entry(entry, name.c_str(), bytes.data(), bytes.size());
}

// GNU tar keeps the attribute name as it is but writes '%' and '=' as
// %25 and %3D; nothing else is encoded.
static std::string schily_xattr_name(std::string_view key)
{
    std::string out;
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (key.substr(i, 3) == "%25") {
            out += '%';
            i += 2;
        } else if (key.substr(i, 3) == "%3D") {
            out += '=';
            i += 2;
        } else {
            out += key[i];
        }
    }
    return out;
}

// `raw` is the whole value; most keys use it as a terminated string.
static int pax_attribute(archive_read* a, tar_reader_state* tar, archive_entry* entry,
                         std::string_view key, std::string_view raw)
{
    using orvane::tar_atol10;
    constexpr std::string_view orvane_xattr = "ORVANE.xattr.";
    constexpr std::string_view schily_xattr = "SCHILY.xattr.";
    const std::string value = c_text(raw);
    const std::int64_t n = tar_atol10(value);
    if (key == "GNU.sparse.numblocks") {
        tar->sparse_offset = -1;
        tar->sparse_numbytes = -1;
        tar->sparse_major = 0;
        tar->sparse_minor = 0;
    } else if (key == "GNU.sparse.offset" || key == "GNU.sparse.numbytes") {
        // -1 marks the half not seen yet, so no value from the archive
        // may be negative.
        if (n < 0)
            return tar_sparse_map_error(a);
        // Each run is an offset and a length in either order; the second
        // of the pair completes it.
        (key == "GNU.sparse.offset" ? tar->sparse_offset : tar->sparse_numbytes) = n;
        if (tar->sparse_offset != -1 && tar->sparse_numbytes != -1) {
            tar_sparse_add(tar, tar->sparse_offset, tar->sparse_numbytes);
            tar->sparse_offset = -1;
            tar->sparse_numbytes = -1;
        }
    } else if (key == "GNU.sparse.size" || key == "GNU.sparse.realsize" || key == "SCHILY.realsize") {
        if (n < 0)
            return tar_size_error(a);
        tar->real_size = n;
        tar->real_size_sparse = true;
        archive_entry_set_size(entry, n);
    } else if (key == "GNU.sparse.map") {
        tar->sparse_major = 0;
        tar->sparse_minor = 1;
        std::vector<orvane::sparse_block> map;
        const bool ok = orvane::gnu_sparse_01_parse(value, map);
        for (const auto& b : map)
            tar_sparse_add(tar, b.offset, b.remaining);
        if (!ok)
            return orvane::warn(a, ARCHIVE_ERRNO_MISC, "Malformed GNU.sparse.map attribute");
    } else if (key == "GNU.sparse.major") {
        tar->sparse_major = static_cast<int>(std::clamp<std::int64_t>(n, -1, 1000));
        tar->sparse_pending = true;
    } else if (key == "GNU.sparse.minor") {
        tar->sparse_minor = static_cast<int>(std::clamp<std::int64_t>(n, -1, 1000));
        tar->sparse_pending = true;
    } else if (key == "GNU.sparse.name") {
        tar->sparse_name = value;
    } else if (key == "ORVANE.creationtime") {
        std::int64_t s;
        long ns;
        orvane::pax_time(value, s, ns);
        archive_entry_set_birthtime(entry, static_cast<time_t>(s), ns);
    } else if (key.starts_with(orvane_xattr) && key.size() > orvane_xattr.size()) {
        tar_xattr_add(tar, entry, orvane::url_decode(key.substr(orvane_xattr.size())),
                      orvane::base64_decode(value));
    } else if (key.starts_with(schily_xattr) && key.size() > schily_xattr.size()) {
        // The value is the attribute's bytes as they are, NULs included.
        tar_xattr_add(tar, entry, schily_xattr_name(key.substr(schily_xattr.size())), raw);
    } else if (key == "SCHILY.acl.access" || key == "SCHILY.acl.default") {
        std::wstring w;
        if (utf8_decode(w, value))
            __archive_entry_acl_parse_w(entry, w.c_str(),
                key == "SCHILY.acl.access" ? ARCHIVE_ENTRY_ACL_TYPE_ACCESS : ARCHIVE_ENTRY_ACL_TYPE_DEFAULT);
    } else if (key == "SCHILY.devmajor") {
        archive_entry_set_rdevmajor(entry, static_cast<dev_t>(n));
    } else if (key == "SCHILY.devminor") {
        archive_entry_set_rdevminor(entry, static_cast<dev_t>(n));
    } else if (key == "SCHILY.dev") {
        archive_entry_set_dev(entry, static_cast<dev_t>(n));
    } else if (key == "SCHILY.ino") {
        archive_entry_set_ino64(entry, n);
    } else if (key == "SCHILY.nlink") {
        archive_entry_set_nlink(entry, static_cast<unsigned int>(n));
    } else if (key == "SCHILY.fflags") {
        archive_entry_copy_fflags_text(entry, value.c_str());
    } else if (key == "atime" || key == "ctime" || key == "mtime") {
        std::int64_t s;
        long ns;
        orvane::pax_time(value, s, ns);
        if (key == "atime")
            archive_entry_set_atime(entry, static_cast<time_t>(s), ns);
        else if (key == "ctime")
            archive_entry_set_ctime(entry, static_cast<time_t>(s), ns);
        else
            archive_entry_set_mtime(entry, static_cast<time_t>(s), ns);
    } else if (key == "uid") {
        archive_entry_set_uid(entry, static_cast<uid_t>(n));
    } else if (key == "gid") {
        archive_entry_set_gid(entry, static_cast<gid_t>(n));
    } else if (key == "uname") {
        tar->pax_uname = value;
    } else if (key == "gname") {
        tar->pax_gname = value;
    } else if (key == "linkpath") {
        tar->linkname = value;
    } else if (key == "path") {
        tar->pax_path = value;
    } else if (key == "hdrcharset") {
        if (value == "BINARY")
            tar->raw_names = true;
        else if (value == "ISO-IR 10646 2000 UTF-8")
            tar->raw_names = false;
    } else if (key == "size") {
        // Sizes of 8 GiB and more are only here: the header field then
        // holds 0.
        if (n < 0)
            return tar_size_error(a);
        tar->bytes_left = n;
        if (!tar->real_size_sparse) {
            tar->real_size = n;
            archive_entry_set_size(entry, n);
        }
    }
    // charset, comment and unknown keys are ignored.
    return ARCHIVE_OK;
}

static int pax_header(archive_read* a, tar_reader_state* tar, archive_entry* entry, std::string_view body)
{
    tar->raw_names = false;
    tar->pax_path.clear();
    tar->sparse_name.clear();
    tar->linkname.clear();
    tar->pax_uname.clear();
    tar->pax_gname.clear();

    int err = ARCHIVE_OK;
    for (;;) {
        orvane::pax_record rec;
        const orvane::pax_parse r = orvane::pax_next_record(body, rec);
        if (r == orvane::pax_parse::end)
            break;
        const char* message = nullptr;
        switch (r) {
        case orvane::pax_parse::bad_digits: message = "Ignoring malformed pax extended attributes"; break;
        case orvane::pax_parse::too_long: message = "Rejecting pax extended attribute > 1MB"; break;
        case orvane::pax_parse::bad_length: message = "Ignoring malformed pax extended attribute"; break;
        case orvane::pax_parse::no_equals: message = "Invalid pax extended attributes"; break;
        case orvane::pax_parse::empty_key: message = "Invalid pax extended attribute key"; break;
        default: break;
        }
        if (r == orvane::pax_parse::too_long) {
            // No body holds such a record: the header is malformed, and
            // the entry must not come out with its attributes unapplied.
            return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "%s", message);
        }
        if (message != nullptr)
            return orvane::warn(a, ARCHIVE_ERRNO_MISC, "%s", message);
        err = std::min(err, pax_attribute(a, tar, entry, rec.key, rec.value));
        if (err == ARCHIVE_FATAL)
            return err;
    }

    struct {
        const std::string& text;
        int (*update)(archive_entry*, const char*);
        void (*copy)(archive_entry*, const char*);
        const char* message;
    } names[] = {
        {tar->pax_gname, archive_entry_update_gname_utf8, archive_entry_copy_gname,
         "Gname in pax header can't be converted to current locale."},
        {tar->linkname, archive_entry_update_link_utf8, archive_entry_copy_link,
         "Linkname in pax header can't be converted to current locale."},
        {tar->sparse_name.empty() ? tar->pax_path : tar->sparse_name,
         archive_entry_update_pathname_utf8, archive_entry_copy_pathname,
         "Pathname in pax header can't be converted to current locale."},
        {tar->pax_uname, archive_entry_update_uname_utf8, archive_entry_copy_uname,
         "Uname in pax header can't be converted to current locale."},
    };
    for (const auto& n : names) {
        if (n.text.empty())
            continue;
        if (tar->raw_names) {
            n.copy(entry, n.text.c_str());
        } else if (!n.update(entry, n.text.c_str())) {
            archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "%s", n.message);
            err = std::min(err, ARCHIVE_WARN);
        }
    }
    return err;
}

// ------------------------------------------------------------------ Solaris ACL

static int header_Solaris_ACL(archive_read* a, archive_entry* entry, std::string_view body)
{
    std::size_t i = 0;
    std::int64_t type = 0;
    for (; i < body.size() && body[i] != '\0'; ++i) {
        if (body[i] < '0' || body[i] > '7')
            return orvane::warn(a, ARCHIVE_ERRNO_MISC, "Malformed Solaris ACL attribute (invalid digit)");
        type = type * 8 + (body[i] - '0');
        if (type > 0xFFFFFF)
            return orvane::warn(a, ARCHIVE_ERRNO_MISC, "Malformed Solaris ACL attribute (count too large)");
    }
    switch (type & 0xFFFC0000) {
    case 0x40000:
        break;
    case 0xC0000:
        return orvane::warn(a, ARCHIVE_ERRNO_MISC, "Solaris NFSv4 ACLs not supported");
    default:
        return orvane::warn(a, ARCHIVE_ERRNO_MISC, "Malformed Solaris ACL attribute (unsupported type %llo)",
                            static_cast<unsigned long long>(type));
    }
    // The text follows the NUL that ends the number.
    if (i + 1 >= body.size())
        return orvane::warn(a, ARCHIVE_ERRNO_MISC, "Malformed Solaris ACL attribute (body overflow)");
    std::string_view text = body.substr(i + 1);
    text = text.substr(0, text.find('\0'));
    std::wstring w;
    if (!utf8_decode(w, text) ||
        __archive_entry_acl_parse_w(entry, w.c_str(), ARCHIVE_ENTRY_ACL_TYPE_ACCESS) != ARCHIVE_OK)
        return orvane::warn(a, ARCHIVE_ERRNO_MISC, "Malformed Solaris ACL attribute (unparsable)");
    return ARCHIVE_OK;
}

// ------------------------------------------------------------------ header dispatch

// Reads the body of a special header, then the header it applies to.
static int tar_special(archive_read* a, tar_reader_state* tar, archive_entry* entry,
                       orvane::tar_block_view h, std::string& body)
{
    int err = read_body_to_string(a, body, h);
    if (err != ARCHIVE_OK)
        return err;
    return tar_read_header(a, tar, entry);
}

static int tar_dispatch(archive_read* a, tar_reader_state* tar, archive_entry* entry, orvane::tar_block_view h)
{
    using namespace orvane;
    const unsigned char type = h[tar_typeflag.offset];
    const std::string_view magic(tar_field_chars(h, tar_magic).data(), 8);
    switch (type) {
    case 'x': case 'g':
        tar_set_format(a, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange format");
        break;
    case 'X':
        tar_set_format(a, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange format (Sun variant)");
        break;
    case 'A':
        tar_set_format(a, ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, "Solaris tar");
        break;
    default:
        if (magic == tar_gnu_magic)
            tar_set_format(a, ARCHIVE_FORMAT_TAR_GNUTAR, "GNU tar format");
        else if (magic.substr(0, 5) == "ustar") {
            if (a->archive_format != ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE)
                tar_set_format(a, ARCHIVE_FORMAT_TAR_USTAR, "POSIX ustar format");
        } else
            tar_set_format(a, ARCHIVE_FORMAT_TAR, "tar (non-POSIX)");
        break;
    }

    int err;
    std::string body;
    switch (type) {
    case 'A':
        err = tar_special(a, tar, entry, h, body);
        if (err == ARCHIVE_OK || err == ARCHIVE_WARN)
            err = std::min(err, header_Solaris_ACL(a, entry, body));
        return err;
    case 'K':
        err = tar_special(a, tar, entry, h, body);
        if (err == ARCHIVE_OK || err == ARCHIVE_WARN)
            archive_entry_copy_link(entry, c_text(body).c_str());
        return err;
    case 'L':
        err = tar_special(a, tar, entry, h, body);
        if (err == ARCHIVE_OK || err == ARCHIVE_WARN)
            archive_entry_copy_pathname(entry, c_text(body).c_str());
        return err;
    case 'V': {
        // A volume label names no file; its body, if any, is skipped.
        const std::int64_t size = tar_field_number(h, tar_size);
        if (size < 0)
            return tar_size_error(a);
        const auto padded = checked_add(size, tar_block_padding(size));
        if (!padded)
            return tar_size_error(a);
        if (__archive_read_skip(a, *padded) < 0)
            return ARCHIVE_FATAL;
        return tar_read_header(a, tar, entry);
    }
    case 'g':
        // Global attributes are read past and not applied.
        return tar_special(a, tar, entry, h, body);
    case 'x': case 'X':
        err = tar_special(a, tar, entry, h, body);
        if (err == ARCHIVE_OK || err == ARCHIVE_WARN) {
            err = std::min(err, pax_header(a, tar, entry, body));
            tar->pad_left = tar_block_padding(tar->bytes_left);
        }
        return err;
    default:
        break;
    }

    // A negative size may still be replaced by a pax size; it is checked
    // once every header of the entry has been applied.
    const std::int64_t size = tar_field_number(h, tar_size);
    if (magic == tar_gnu_magic)
        return header_gnutar(a, tar, entry, h, size);
    if (magic.substr(0, 5) != "ustar")
        return header_old_tar(a, tar, entry, h, size);
    return header_ustar(a, tar, entry, h, size);
}

static int tar_read_header(archive_read* a, tar_reader_state* tar, archive_entry* entry)
{
    using namespace orvane;
    ssize_t avail = 0;
    const ahead_bytes p = read_ahead(a, tar_block_size, &avail);
    if (avail < 0)
        return ARCHIVE_FATAL;
    if (p.empty()) {
        if (avail == 0)
            return ARCHIVE_EOF;
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated tar archive");
    }
    // The header outlives the read-ahead view: special handlers read
    // their bodies and the next header while it is still needed.
    tar_block h;
    std::copy_n(p.begin(), tar_block_size, h.begin());
    __archive_read_consume(a, tar_block_size);

    if (h[0] == 0 && archive_block_is_null(h)) {
        if (!read_ahead(a, tar_block_size).empty())
            __archive_read_consume(a, tar_block_size);
        archive_clear_error(a);
        if (a->archive_format_name == nullptr)
            tar_set_format(a, ARCHIVE_FORMAT_TAR, "tar");
        return ARCHIVE_EOF;
    }
    if (!checksum(h)) {
        archive_set_error(a, EINVAL, "Damaged tar archive");
        return ARCHIVE_RETRY;
    }
    if (tar->special_depth >= tar_special_depth_max) {
        // Fatal, not a warning: the entry would come out without its own
        // header, and the stream would go on inside a special body.
        return orvane::fatal(a, EINVAL, "Too many special headers");
    }
    ++tar->special_depth;
    int err = tar_dispatch(a, tar, entry, h);
    --tar->special_depth;
    if (err == ARCHIVE_OK || err == ARCHIVE_WARN)
        return err;
    if (err == ARCHIVE_EOF)
        return orvane::fatal(a, EINVAL, "Damaged tar archive");
    return ARCHIVE_FATAL;
}

static int tar_read_header_op(archive_read* a, archive_entry* entry)
{
    tar_reader_state* tar = tar_state(a);

    archive_entry_set_dev(entry, static_cast<dev_t>(1 + tar_dev_counter));
    archive_entry_set_ino64(entry, ++tar_ino_counter);
    if (tar_ino_counter >= 65535) {
        tar_ino_counter = 0;
        ++tar_dev_counter;
    }

    tar_sparse_clear(tar);
    tar->real_size = -1;
    tar->real_size_sparse = false;
    tar->dumpdir = false;
    tar->xattr_names.clear();
    // A sparse map left over from an entry whose data was skipped must
    // not apply to the next one.
    tar->sparse_pending = false;
    tar->sparse_major = 0;
    tar->sparse_minor = 0;
    tar->sparse_offset = -1;
    tar->sparse_numbytes = -1;
    tar->special_depth = 0;

    int err = tar_read_header(a, tar, entry);
    if (err != ARCHIVE_OK && err != ARCHIVE_WARN)
        return err;

    if (tar->bytes_left < 0 || tar->real_size < 0)
        return tar_size_error(a);
    if (tar->dumpdir) {
        tar_sparse_clear(tar);  // the body is skipped with the padding
        tar->real_size = 0;
    }
    else if (tar->sparse.empty())
        tar_sparse_add(tar, 0, tar->bytes_left);
    else if (tar_sparse_check(a, tar) != ARCHIVE_OK)
        return ARCHIVE_FATAL;

    if (archive_entry_filetype(entry) == AE_IFREG) {
        const char* path = archive_entry_pathname(entry);
        if (path != nullptr && path[0] != '\0' && path[std::strlen(path) - 1] == '/')
            archive_entry_set_filetype(entry, AE_IFDIR);
    }
    // A plain file's data follows its header as it is.
    if (archive_entry_filetype(entry) == AE_IFREG && !tar->dumpdir && !tar->sparse_pending &&
        tar->sparse.size() == 1 && tar->sparse[0].offset == 0 && tar->sparse[0].remaining == tar->bytes_left &&
        tar->real_size == tar->bytes_left)
        a->data_stored = tar->bytes_left;
    return err;
}

static int archive_read_format_tar_read_header(archive_read* a, archive_entry* entry)
{
    return tar_read_header_op(a, entry);
}

// ------------------------------------------------------------------ data

// Passes over what is left of the entry's data and its padding.
static int tar_skip_rest(archive_read* a, tar_reader_state* tar)
{
    const auto rest = orvane::checked_add(tar->bytes_left, tar->pad_left);
    if (!rest)
        return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Truncated tar archive");
    if (*rest > 0 && __archive_read_skip(a, *rest) < 0)
        return ARCHIVE_FATAL;
    tar->bytes_left = 0;
    tar->pad_left = 0;
    return ARCHIVE_OK;
}

// One line of a 1.0 sparse map, newline included, at most `limit` bytes.
static int readline(archive_read* a, tar_reader_state* tar, std::size_t limit)
{
    tar->line.clear();
    for (;;) {
        const orvane::ahead_bytes p = orvane::read_ahead_required(a, 1, ARCHIVE_ERRNO_MISC, "Truncated tar archive");
        if (p.empty())
            return ARCHIVE_FATAL;
        const auto* s = reinterpret_cast<const char*>(p.data());
        const std::size_t n = std::min(p.size(), limit - tar->line.size());
        const auto* nl = static_cast<const char*>(std::memchr(s, '\n', n));
        const std::size_t take = nl ? static_cast<std::size_t>(nl - s) + 1 : n;
        try {
            tar->line.append(s, take);
        } catch (const std::bad_alloc&) {
            return orvane::fatal(a, ENOMEM, "Can't allocate working buffer");
        }
        __archive_read_consume(a, static_cast<std::int64_t>(take));
        if (nl != nullptr)
            return ARCHIVE_OK;
        if (tar->line.size() >= limit)
            return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Line too long");
    }
}

// One decimal number of a 1.0 map; comment lines are skipped. Negative
// when the map is bad.
static std::int64_t gnu_sparse_10_atol(archive_read* a, tar_reader_state* tar, std::int64_t& budget)
{
    do {
        const auto limit = static_cast<std::size_t>(std::min<std::int64_t>(budget, tar_sparse_line_max));
        if (limit == 0 || readline(a, tar, limit) != ARCHIVE_OK)
            return -1;
        budget -= static_cast<std::int64_t>(tar->line.size());
    } while (tar->line[0] == '#');
    const std::string_view digits(tar->line.data(), tar->line.size() - 1);
    for (const char c : digits)
        if (c < '0' || c > '9')
            return -1;
    return orvane::tar_atol10(digits);
}

static int gnu_sparse_10_read(archive_read* a, tar_reader_state* tar)
{
    tar_sparse_clear(tar);
    std::int64_t budget = tar->bytes_left;
    const std::int64_t entries = gnu_sparse_10_atol(a, tar, budget);
    if (entries < 0)
        return ARCHIVE_FATAL;
    for (std::int64_t i = 0; i < entries && !tar->sparse_too_many; ++i) {
        const std::int64_t offset = gnu_sparse_10_atol(a, tar, budget);
        if (offset < 0)
            return ARCHIVE_FATAL;
        const std::int64_t length = gnu_sparse_10_atol(a, tar, budget);
        if (length < 0)
            return ARCHIVE_FATAL;
        tar_sparse_add(tar, offset, length);
    }
    const std::int64_t used = tar->bytes_left - budget;
    const std::int64_t pad = orvane::tar_block_padding(used);
    if (pad > budget)
        return orvane::fatal(a, ARCHIVE_ERRNO_FILE_FORMAT, "Truncated tar archive");
    if (__archive_read_skip(a, pad) < 0)
        return ARCHIVE_FATAL;
    tar->bytes_left -= used + pad;
    return tar_sparse_check(a, tar);
}

static int tar_read_data(archive_read* a, const void** buff, std::size_t* size, std::int64_t* offset)
{
    tar_reader_state* tar = tar_state(a);
    *buff = nullptr;
    *size = 0;
    *offset = 0;

    if (tar->sparse_pending) {
        tar->sparse_pending = false;
        if (tar->sparse_major == 1 && tar->sparse_minor == 0) {
            if (gnu_sparse_10_read(a, tar) != ARCHIVE_OK)
                return ARCHIVE_FATAL;
        } else {
            // Reported once; the stored bytes then come out as they are.
            return orvane::warn(a, ARCHIVE_ERRNO_MISC, "Unrecognized GNU sparse file format");
        }
    }

    while (tar->sparse_head < tar->sparse.size() && tar->sparse[tar->sparse_head].remaining <= 0)
        ++tar->sparse_head;

    if (tar->sparse_head < tar->sparse.size() && tar->bytes_left > 0) {
        const orvane::ahead_bytes p = orvane::read_ahead_required(a, 1, ARCHIVE_ERRNO_MISC, "Truncated tar archive");
        if (p.empty())
            return ARCHIVE_FATAL;
        orvane::sparse_block& b = tar->sparse[tar->sparse_head];
        const std::int64_t n = std::min({static_cast<std::int64_t>(p.size()), tar->bytes_left, b.remaining});
        *buff = p.data();
        *size = static_cast<std::size_t>(n);
        *offset = b.offset;
        b.offset += n;
        b.remaining -= n;
        tar->bytes_left -= n;
        __archive_read_consume(a, n);
        return ARCHIVE_OK;
    }

    // Stored bytes that no run claims are skipped with the padding, so the
    // next header is found where it is.
    if (tar_skip_rest(a, tar) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    *offset = std::max<std::int64_t>(tar->real_size, 0);
    return ARCHIVE_EOF;
}

static int archive_read_format_tar_read_data(archive_read* a, const void** buff, std::size_t* size,
                                             std::int64_t* offset)
{
    return tar_read_data(a, buff, size, offset);
}

static int archive_read_format_tar_skip(archive_read* a)
{
    tar_reader_state* tar = tar_state(a);
    if (tar_skip_rest(a, tar) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    tar->sparse_pending = false;
    tar_sparse_clear(tar);
    return ARCHIVE_OK;
}

static constexpr orvane::read_format_ops tar_format_ops{
    "tar", archive_read_format_tar_bid, nullptr, archive_read_format_tar_read_header, archive_read_format_tar_read_data,
    archive_read_format_tar_skip, orvane::free_read_format_state<tar_reader_state>};

static int tar_register(archive* a, const char* name)
{
    auto ops = tar_format_ops;
    ops.name = name;
    return orvane::registered_once_is_ok(
        orvane::install_read_format<tar_reader_state>(a, ops, "Can't allocate tar data"));
}

int archive_read_support_format_tar(archive* a)
{
    return tar_register(a, "tar");
}

int archive_read_support_format_gnutar(archive* a)
{
    return tar_register(a, "gnutar");
}
