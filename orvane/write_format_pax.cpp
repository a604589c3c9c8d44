// The pax format writer, interchange and restricted: ustar headers preceded
// by an extended header for whatever the ustar header cannot hold.
#include <algorithm>
#include <cstring>
#include <langinfo.h>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "archive_entry_private.h"
#include "archive_error.h"
#include "archive_owning.h"
#include "tar_header.h"
#include "utf8.h"
#include "write_format_ustar.h"

namespace {

using orvane::entry_ptr;

struct pax_state {
    std::int64_t bytes_left;
    std::int64_t pad_left;
    std::string pax_header;  // body of the extended header being built
    std::string sparse_map;  // the map that leads a sparse entry's data
    // Reworked per header instead of cloning the caller's entry each time.
    entry_ptr main_entry;
    entry_ptr attr_entry;
    // Access and change times in restricted archives: they change on every
    // read of the tree and would make two archives of it differ.
    bool restricted_times = false;
};

// One name of the entry in both forms. `wcs` is absent when the locale
// form cannot be converted.
struct pax_name {
    std::optional<std::string> mbs;
    std::optional<std::wstring> wcs;
};

constexpr std::int64_t pax_ustar_id_limit = 262144;  // 8^6: first id a strict field cannot hold

} // namespace

// "times" adds access and change times (and the device, inode and link
// count) to restricted archives too.
static int archive_write_pax_options(archive_write* a, const char* key, const char* value)
{
    auto* pax = static_cast<pax_state*>(a->format_slot.state);
    if (std::strcmp(key, "times") == 0) {
        pax->restricted_times = value != nullptr;
        return ARCHIVE_OK;
    }
    return ARCHIVE_WARN;
}

// ------------------------------------------------------------------ record builders

// Wide text to UTF-8; surrogate pairs are joined first, and code points
// up to 0x7FFFFFFF take the long forms of the original encoding.
static std::string utf8_encode(const wchar_t* w)
{
    std::string out;
    for (const wchar_t* p = w; *p != L'\0'; ++p)
        orvane::utf8_append(out, orvane::wide_code_point(p), orvane::utf8_limit_6);
    return out;
}

static bool has_non_ASCII(const std::optional<std::wstring>& w)
{
    if (!w)
        return true;
    return std::any_of(w->begin(), w->end(), [](wchar_t c) { return static_cast<std::uint32_t>(c) >= 128; });
}

static void add_pax_attr(std::string& body, std::string_view key, std::string_view value)
{
    orvane::pax_record_append(body, key, value);
}

static void add_pax_attr_int(std::string& body, std::string_view key, std::int64_t n)
{
    add_pax_attr(body, key, std::to_string(n));
}

// A negative time with a fraction is written as the real number it stands
// for: seconds -2 and 250000000 ns is -1.75, as other readers take it.
static void add_pax_attr_time(std::string& body, std::string_view key, std::int64_t sec, long nsec)
{
    add_pax_attr(body, key, orvane::pax_time_text(sec, nsec));
}

static void add_pax_attr_w(std::string& body, std::string_view key, const wchar_t* w)
{
    add_pax_attr(body, key, utf8_encode(w));
}

// Raw locale bytes when there is no wide form or the header is BINARY,
// else UTF-8.
static void add_pax_name(std::string& body, std::string_view key, const pax_name& n, bool binary)
{
    if (!n.wcs || binary)
        add_pax_attr(body, key, *n.mbs);
    else
        add_pax_attr_w(body, key, n.wcs->c_str());
}

// ------------------------------------------------------------------ names

// Strips trailing '/' and "/." pairs; true when anything was stripped.
static bool pax_strip_trailing(std::string_view& s)
{
    bool stripped = false;
    for (;;) {
        if (!s.empty() && s.back() == '/') {
            s.remove_suffix(1);
        } else if (s.size() >= 2 && s.substr(s.size() - 2) == "/.") {
            s.remove_suffix(2);
        } else {
            return stripped;
        }
        stripped = true;
    }
}

// A name the ustar split can always store, keeping as much of the head
// and the last element of `src` as fits; `insert` becomes a directory
// just above the last element.
static std::string build_ustar_entry_name(std::string_view src, const char* insert)
{
    const std::size_t insert_length = insert ? std::strlen(insert) + 2 : 0;
    if (insert == nullptr && src.size() < 100)
        return std::string(src);

    const bool need_slash = pax_strip_trailing(src);
    const std::size_t last_slash = src.rfind('/');
    const std::size_t filename_start = last_slash == std::string_view::npos ? 0 : last_slash + 1;
    std::string_view filename = src.substr(filename_start);

    std::size_t budget = 99 - (need_slash ? 1 : 0);
    budget = budget > insert_length ? budget - insert_length : 0;
    filename = filename.substr(0, budget);
    const std::size_t suffix_budget = budget - filename.size();

    std::size_t prefix_end = 0;  // one past the prefix's last '/'
    if (filename_start > 0) {
        const std::size_t p = src.substr(0, std::min(filename_start, std::size_t{156})).rfind('/');
        if (p != std::string_view::npos)
            prefix_end = p + 1;
    }
    std::string_view suffix = src.substr(prefix_end, std::min(suffix_budget, filename_start - prefix_end));
    const std::size_t s = suffix.rfind('/');
    suffix = s == std::string_view::npos ? std::string_view{} : suffix.substr(0, s + 1);

    std::string dest(src.substr(0, prefix_end));
    dest += suffix;
    if (insert != nullptr) {
        dest += insert;
        dest += '/';
    }
    dest += filename;
    if (need_slash)
        dest += '/';
    return dest;
}

static std::string build_pax_attribute_name(std::string_view path)
{
    if (path.empty())
        return "PaxHeader/blank";
    pax_strip_trailing(path);
    if (path.empty())
        return "/PaxHeader/rootdir";
    if (path == ".")
        return "PaxHeader/currentdir";
    return build_ustar_entry_name(path, "PaxHeader");
}

// Whether the locale's multibyte text is ASCII where its bytes are: then
// a name of ASCII bytes needs no conversion to be known as wide text.
static bool ascii_is_itself()
{
    const char* set = nl_langinfo(CODESET);
    return set != nullptr && (std::strcmp(set, "UTF-8") == 0 || std::strcmp(set, "ANSI_X3.4-1968") == 0);
}

// A name in both forms; `wide` gives the entry's wide form, converting the
// multibyte one, which most names (plain ASCII) do not need.
static pax_name pax_get_name(const char* mbs, archive_entry* e, const wchar_t* (*wide)(archive_entry*),
                             bool ascii_itself)
{
    pax_name n;
    if (mbs != nullptr) {
        n.mbs = mbs;
        if (ascii_itself && std::all_of(n.mbs->begin(), n.mbs->end(),
                                        [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
            n.wcs.emplace(n.mbs->begin(), n.mbs->end());
            return n;
        }
    }
    if (const wchar_t* wcs = wide(e))
        n.wcs = wcs;
    else if (mbs != nullptr && *mbs == '\0')
        n.wcs = std::wstring();  // an empty text converts to an empty text
    return n;
}

// ------------------------------------------------------------------ xattrs

// GNU tar's own xattr keys keep the name as it is, but for '%' and '='.
static std::string pax_schily_xattr_name(std::string_view name)
{
    std::string out;
    for (const char c : name) {
        if (c == '%')
            out += "%25";
        else if (c == '=')
            out += "%3D";
        else
            out += c;
    }
    return out;
}

static void archive_write_pax_header_xattrs(std::string& body, archive_entry* entry)
{
    archive_entry_xattr_reset(entry);
    const char* name;
    const void* value;
    std::size_t size;
    while (archive_entry_xattr_next(entry, &name, &value, &size) == ARCHIVE_OK) {
        if (name == nullptr || *name == '\0')
            continue;
        const std::span<const unsigned char> bytes(static_cast<const unsigned char*>(value),
                                                   value ? size : 0);
        add_pax_attr(body, "ORVANE.xattr." + orvane::url_encode(name), orvane::base64_encode(bytes));
        // The same attribute in the form other tar programs restore.
        add_pax_attr(body, "SCHILY.xattr." + pax_schily_xattr_name(name),
                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
}

// ------------------------------------------------------------------ header

static int archive_write_pax_header(archive_write* a, archive_entry* entry_original)
{
    auto* pax = static_cast<pax_state*>(a->format_slot.state);
    pax->bytes_left = 0;
    pax->pad_left = 0;

    if (archive_entry_hardlink(entry_original) == nullptr) {
        const mode_t type = archive_entry_filetype(entry_original);
        switch (type) {
        case AE_IFIFO:
        case AE_IFCHR:
        case AE_IFBLK:
        case AE_IFREG:
        case AE_IFLNK:
            break;
        case AE_IFDIR:
            if (!orvane::tar_directory_slash(entry_original))
                return orvane::fatal(a, ENOMEM, "Can't allocate pax data");
            break;
        // Nothing of a refused entry is written, so the refusal is a
        // failure of that entry: callers must not report it as archived.
        case AE_IFSOCK:
            return orvane::failed(a, ARCHIVE_ERRNO_FILE_FORMAT, "tar format cannot archive socket");
        default:
            return orvane::failed(a, ARCHIVE_ERRNO_FILE_FORMAT, "tar format cannot archive this (type=0%lo)",
                                  static_cast<unsigned long>(type));
        }
    }
    // A negative size cannot be announced in any form a reader accepts.
    if (archive_entry_size(entry_original) < 0)
        return orvane::failed(a, ERANGE, "File size out of range");

    if (!pax->main_entry)
        pax->main_entry.reset(archive_entry_new());
    if (!pax->attr_entry)
        pax->attr_entry.reset(archive_entry_new());
    if (!pax->main_entry || !pax->attr_entry)
        return orvane::fatal(a, ENOMEM, "Can't allocate pax data");
    archive_entry* const m = pax->main_entry.get();
    try {
        orvane::entry_copy_header_fields(m, entry_original);
    } catch (const std::bad_alloc&) {
        return orvane::fatal(a, ENOMEM, "Can't allocate pax data");
    }
    std::string& body = pax->pax_header;
    body.clear();
    int ret = ARCHIVE_OK;
    bool binary = false;

    const bool ascii_itself = ascii_is_itself();
    const pax_name path = pax_get_name(archive_entry_pathname(m), m, archive_entry_pathname_w, ascii_itself);
    const pax_name uname = pax_get_name(archive_entry_uname(m), m, archive_entry_uname_w, ascii_itself);
    const pax_name gname = pax_get_name(archive_entry_gname(m), m, archive_entry_gname_w, ascii_itself);
    const bool is_hardlink = archive_entry_hardlink(m) != nullptr;
    const pax_name linkpath = is_hardlink
        ? pax_get_name(archive_entry_hardlink(m), m, archive_entry_hardlink_w, ascii_itself)
        : pax_get_name(archive_entry_symlink(m), m, archive_entry_symlink_w, ascii_itself);

    struct {
        const pax_name& n;
        const char* message;
    } translations[] = {
        {path, "Can't translate pathname '%s' to UTF-8"},
        {uname, "Can't translate uname '%s' to UTF-8"},
        {gname, "Can't translate gname '%s' to UTF-8"},
        {linkpath, "Can't translate linkpath '%s' to UTF-8"},
    };
    for (const auto& t : translations) {
        if (t.n.mbs && !t.n.wcs) {
            archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, t.message, t.n.mbs->c_str());
            ret = ARCHIVE_WARN;
            binary = true;
        }
    }

    bool need_extension = false;
    if (binary)
        add_pax_attr(body, "hdrcharset", "BINARY");

    // A sparse file is stored as its data regions behind a map, in the
    // layout GNU tar reads as sparse (1.0): the real name and size go into
    // records, the ustar name is a placeholder in a GNUSparseFile.0 directory.
    // The caller hands over only the regions' bytes once it gave a map, so
    // a map is always honoured, whatever the name.
    const bool sparse = !is_hardlink && archive_entry_filetype(m) == AE_IFREG &&
        archive_entry_sparse_count(entry_original) > 0;
    std::int64_t sparse_data = 0;
    pax->sparse_map.clear();
    if (sparse) {
        std::string& map = pax->sparse_map;
        map = std::to_string(archive_entry_sparse_count(entry_original)) + "\n";
        archive_entry_sparse_reset(entry_original);
        std::int64_t off, len;
        while (archive_entry_sparse_next(entry_original, &off, &len) == ARCHIVE_OK) {
            map += std::to_string(off) + "\n" + std::to_string(len) + "\n";
            sparse_data += len;
        }
        map.resize((map.size() + 511) / 512 * 512, '\0');
        add_pax_attr(body, "GNU.sparse.major", "1");
        add_pax_attr(body, "GNU.sparse.minor", "0");
        std::string real;
        if (path.mbs) {
            add_pax_name(body, "GNU.sparse.name", path, binary);
            real = *path.mbs;
        } else if (path.wcs) {
            add_pax_attr_w(body, "GNU.sparse.name", path.wcs->c_str());
            real = utf8_encode(path.wcs->c_str());
        }
        add_pax_attr_int(body, "GNU.sparse.realsize", archive_entry_size(m));
        archive_entry_copy_pathname(m, build_ustar_entry_name(real, "GNUSparseFile.0").c_str());
        archive_entry_set_size(m, static_cast<std::int64_t>(map.size()) + sparse_data);
        need_extension = true;
    } else if (!path.mbs && path.wcs) {
        add_pax_attr_w(body, "path", path.wcs->c_str());
        archive_entry_copy_pathname(m, "@WidePath");
        need_extension = true;
    } else if (path.mbs && (has_non_ASCII(path.wcs) ||
                            (path.mbs->size() > 100 && !orvane::ustar_split(*path.mbs)))) {
        add_pax_name(body, "path", path, binary);
        archive_entry_copy_pathname(m, build_ustar_entry_name(*path.mbs, nullptr).c_str());
        need_extension = true;
    }

    if (linkpath.mbs && (linkpath.mbs->size() > 100 || has_non_ASCII(linkpath.wcs))) {
        add_pax_name(body, "linkpath", linkpath, binary);
        if (linkpath.mbs->size() > 100) {
            if (is_hardlink)
                archive_entry_copy_hardlink(m, "././@LongHardLink");
            else
                archive_entry_copy_symlink(m, "././@LongSymLink");
        }
        need_extension = true;
    }

    // Only regular files carry data; a size record for anything else would
    // make readers look for data that is not there.
    if (is_hardlink || archive_entry_filetype(m) != AE_IFREG)
        archive_entry_set_size(m, 0);
    if (archive_entry_size(m) >= (std::int64_t{1} << 33)) {
        add_pax_attr_int(body, "size", archive_entry_size(m));
        need_extension = true;
    }

    // Ids are the platform's unsigned 32-bit numbers and are written as such.
    const auto gid = static_cast<std::int64_t>(static_cast<std::uint32_t>(archive_entry_gid(m)));
    const auto uid = static_cast<std::int64_t>(static_cast<std::uint32_t>(archive_entry_uid(m)));
    const struct {
        std::string_view id_key;
        std::int64_t id;
        std::string_view name_key;
        const pax_name& name;
    } owners[] = {{"gid", gid, "gname", gname}, {"uid", uid, "uname", uname}};
    for (const auto& o : owners) {
        if (o.id >= pax_ustar_id_limit) {
            add_pax_attr_int(body, o.id_key, o.id);
            need_extension = true;
        }
        if (o.name.mbs && (o.name.mbs->size() > 31 || has_non_ASCII(o.name.wcs))) {
            add_pax_name(body, o.name_key, o.name, binary);
            need_extension = true;
        }
    }

    const mode_t type = archive_entry_filetype(m);
    if (type == AE_IFBLK || type == AE_IFCHR) {
        const auto major = static_cast<std::int64_t>(archive_entry_rdevmajor(m));
        const auto minor = static_cast<std::int64_t>(archive_entry_rdevminor(m));
        if (major >= pax_ustar_id_limit) {
            add_pax_attr_int(body, "SCHILY.devmajor", major);
            need_extension = true;
        }
        if (minor >= pax_ustar_id_limit) {
            add_pax_attr_int(body, "SCHILY.devminor", minor);
            need_extension = true;
        }
    }

    const std::int64_t mtime = archive_entry_mtime(m);
    const long mtime_nsec = archive_entry_mtime_nsec(m);
    const char* fflags = archive_entry_fflags_text(m);
    const bool has_fflags = fflags != nullptr && *fflags != '\0';
    if (mtime < 0 || mtime >= 0x7fffffff || has_fflags ||
        archive_entry_acl_count(entry_original, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) > 0 ||
        archive_entry_acl_count(entry_original, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) > 0 ||
        archive_entry_xattr_count(entry_original) > 0)
        need_extension = true;

    if (a->archive_format != ARCHIVE_FORMAT_TAR_PAX_RESTRICTED || need_extension) {
        if (mtime < 0 || mtime >= 0x7fffffff || mtime_nsec != 0)
            add_pax_attr_time(body, "mtime", mtime, mtime_nsec);
        const bool times = a->archive_format != ARCHIVE_FORMAT_TAR_PAX_RESTRICTED || pax->restricted_times;
        if (times && (archive_entry_ctime(m) != 0 || archive_entry_ctime_nsec(m) != 0))
            add_pax_attr_time(body, "ctime", archive_entry_ctime(m), archive_entry_ctime_nsec(m));
        if (times && (archive_entry_atime(m) != 0 || archive_entry_atime_nsec(m) != 0))
            add_pax_attr_time(body, "atime", archive_entry_atime(m), archive_entry_atime_nsec(m));
        if (archive_entry_birthtime_is_set(m) &&
            (archive_entry_birthtime(m) < mtime ||
             (archive_entry_birthtime(m) == mtime && archive_entry_birthtime_nsec(m) < mtime_nsec)))
            add_pax_attr_time(body, "ORVANE.creationtime", archive_entry_birthtime(m),
                              archive_entry_birthtime_nsec(m));
        if (has_fflags)
            add_pax_attr(body, "SCHILY.fflags", fflags);
        const int style = ARCHIVE_ENTRY_ACL_STYLE_EXTRA_ID;
        if (const wchar_t* acl = archive_entry_acl_text_w(entry_original, ARCHIVE_ENTRY_ACL_TYPE_ACCESS | style);
            acl != nullptr && *acl != L'\0')
            add_pax_attr_w(body, "SCHILY.acl.access", acl);
        if (const wchar_t* acl = archive_entry_acl_text_w(entry_original, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT | style);
            acl != nullptr && *acl != L'\0')
            add_pax_attr_w(body, "SCHILY.acl.default", acl);
        // Identity numbers differ each time a tree is made, and other tars
        // warn about them; restricted archives hold only what restores.
        if (times) {
            add_pax_attr_int(body, "SCHILY.dev", static_cast<std::int64_t>(archive_entry_dev(m)));
            add_pax_attr_int(body, "SCHILY.ino", archive_entry_ino64(m));
            add_pax_attr_int(body, "SCHILY.nlink", static_cast<std::int64_t>(archive_entry_nlink(m)));
        }
        archive_write_pax_header_xattrs(body, entry_original);
    }

    // Names and links were made to fit and numbers never overflow here; a
    // long user or group name is cut, its full text is in the body.
    orvane::tar_block ustarbuff;
    __archive_write_format_header_ustar(a, ustarbuff, m, -1, 0);

    if (!body.empty()) {
        archive_entry* const x = archive_entry_clear(pax->attr_entry.get());
        const char* mp = archive_entry_pathname(m);
        archive_entry_copy_pathname(x, build_pax_attribute_name(mp ? mp : "").c_str());
        archive_entry_set_size(x, static_cast<std::int64_t>(body.size()));
        const auto clamp_id = [](std::int64_t id) { return id >= pax_ustar_id_limit ? 262143 : id; };
        archive_entry_set_uid(x, static_cast<uid_t>(clamp_id(uid)));
        archive_entry_set_gid(x, static_cast<gid_t>(clamp_id(gid)));
        archive_entry_set_mode(x, archive_entry_mode(m) & ~static_cast<mode_t>(07000));
        // The strict header of the extended header cannot take longer names;
        // the full ones are in the body.
        const auto cut32 = [](const char* s) { return std::string(s ? s : "").substr(0, 32); };
        archive_entry_copy_uname(x, cut32(archive_entry_uname(m)).c_str());
        archive_entry_copy_gname(x, cut32(archive_entry_gname(m)).c_str());
        archive_entry_set_mtime(x, static_cast<time_t>(std::clamp<std::int64_t>(mtime, 0, 0x7fffffff)), 0);

        orvane::tar_block paxbuff;
        if (__archive_write_format_header_ustar(a, paxbuff, x, 'x', 1) < ARCHIVE_WARN)
            return ARCHIVE_FATAL;
        if (a->compressor.write(a, paxbuff.data(), paxbuff.size()) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        if (a->compressor.write(a, body.data(), body.size()) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        const auto pad = static_cast<std::int64_t>((512 - body.size() % 512) % 512);
        if (orvane::write_nulls(a, pad) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
    }

    const int r = a->compressor.write(a, ustarbuff.data(), ustarbuff.size());
    if (r != ARCHIVE_OK)
        return r;

    if (sparse) {
        // The caller keeps the real size and hands over the regions' bytes.
        if (a->compressor.write(a, pax->sparse_map.data(), pax->sparse_map.size()) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        pax->bytes_left = sparse_data;
    } else {
        archive_entry_set_size(entry_original, archive_entry_size(m));
        pax->bytes_left = archive_entry_size(m);
    }
    pax->pad_left = orvane::tar_block_padding(pax->bytes_left);
    return ret;
}

static constexpr orvane::write_format_ops pax_format_ops{
    "pax", nullptr, archive_write_pax_options, archive_write_pax_header, orvane::write_stored_data<pax_state>,
    orvane::finish_stored_data<pax_state>, orvane::write_tar_trailer, orvane::free_write_format_state<pax_state>, true,
    ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, "POSIX pax interchange"};
static constexpr orvane::write_format_ops pax_restricted_format_ops = orvane::write_format_variant(
    pax_format_ops, ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, "restricted POSIX pax interchange");

static int pax_set_format(archive* a, const char* function, const orvane::write_format_ops& ops)
{
    return orvane::install_write_format<pax_state>(a, function, ops, "Can't allocate pax data");
}

int archive_write_set_format_pax(archive* a)
{
    return pax_set_format(a, "archive_write_set_format_pax", pax_format_ops);
}

int archive_write_set_format_pax_restricted(archive* a)
{
    return pax_set_format(a, "archive_write_set_format_pax_restricted", pax_restricted_format_ops);
}
