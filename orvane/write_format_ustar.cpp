// The ustar format writer, and the ustar header formatter it shares with
// the pax writer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "archive_error.h"
#include "tar_header.h"
#include "write_format_ustar.h"

namespace {

// Turns archive entries into 512-byte ustar headers and keeps count of the data that follows each
// one. The header operation normalizes the entry, has the shared formatter fill a block, writes
// that block, and only then sets the two counters here to the entry's data size and its padding.
// They are zeroed at the start of each header, so an entry refused on the way leaves nothing to be
// written. The formatter itself writes no output and touches no counters, which lets another
// writer call it with its own type flag and strictness.
struct ustar_state {
    std::int64_t bytes_left;
    std::int64_t pad_left;
};

} // namespace

// Looks for the first slash that leaves at most 100 bytes after it, which also gives the shortest
// prefix: for 150 bytes the search starts at index 49, and a slash there leaves bytes 50 to 149 as
// the name. If that slash lies beyond the prefix width, later ones do too, so no retry is needed.
std::optional<std::size_t> orvane::ustar_split(std::string_view path)
{
    if (path.size() <= orvane::tar_name.width)
        return std::string_view::npos;
    std::size_t slash = path.find('/', path.size() - orvane::tar_name.width - 1);
    // Only a 101-byte path can get here; splitting at its leading slash would leave an empty
    // prefix and lose the slash, so the next one is tried.
    if (slash == 0)
        slash = path.find('/', 1);
    // A slash at the very end would leave an empty name.
    if (slash == std::string_view::npos || slash == path.size() - 1 || slash > orvane::tar_prefix.width)
        return std::nullopt;
    return slash;
}

// Copies `s`, which the caller has cut to the field, into the field.
static void ustar_copy(std::span<char> field, std::string_view s)
{
    // Writes no terminator, so a text of exactly the field's width fills it; bytes past a shorter
    // text keep what the template put there.
    std::copy_n(s.begin(), std::min(s.size(), field.size()), field.begin());
}

// Puts the text `p` (nothing for none or an empty one) into field `f`,
// cut to the field with `message` when longer. ARCHIVE_OK or ARCHIVE_FAILED.
static int ustar_text_field(archive_write* a, orvane::tar_block& h, orvane::tar_field f, const char* p,
                            int error_number, const char* message)
{
    if (p == nullptr || *p == '\0')
        return ARCHIVE_OK;
    std::string_view s = p;
    int ret = ARCHIVE_OK;
    if (s.size() > f.width) {
        archive_set_error(a, error_number, "%s", message);
        ret = ARCHIVE_FAILED;
        s = s.substr(0, f.width);
    }
    ustar_copy(orvane::tar_field_chars(h, f), s);
    return ret;
}

// Carries on after most failures, so one call fills every field it can; the error text left behind
// is that of the last failure. Result codes get more negative with severity, which is why std::min
// keeps the worst one.
int __archive_write_format_header_ustar(archive_write* a, orvane::tar_block& h, archive_entry* entry,
                                        int tflag, int strict)
{
    int ret = ARCHIVE_OK;
    h = orvane::template_header;

    const char* pp = archive_entry_pathname(entry);
    const std::string_view path = pp ? pp : "";
    if (const auto split = orvane::ustar_split(path); !split) {
        archive_set_error(a, ENAMETOOLONG, "Pathname too long");
        ret = ARCHIVE_FAILED;
    } else if (*split == std::string_view::npos) {
        ustar_copy(orvane::tar_field_chars(h, orvane::tar_name), path);
    } else {
        ustar_copy(orvane::tar_field_chars(h, orvane::tar_prefix), path.substr(0, *split));
        ustar_copy(orvane::tar_field_chars(h, orvane::tar_name), path.substr(*split + 1));
    }

    const char* lp = archive_entry_hardlink(entry);
    // A hard link is marked here, ahead of the file type, so the switch below is skipped for it. A
    // type flag given by the caller still wins.
    if (lp != nullptr)
        tflag = tflag < 0 ? '1' : tflag;
    else
        lp = archive_entry_symlink(entry);
    ret = std::min(ret, ustar_text_field(a, h, orvane::tar_linkname, lp, ENAMETOOLONG, "Link contents too long"));
    ret = std::min(ret, ustar_text_field(a, h, orvane::tar_uname, archive_entry_uname(entry), ARCHIVE_ERRNO_MISC,
                                         "Username too long"));
    ret = std::min(ret, ustar_text_field(a, h, orvane::tar_gname, archive_entry_gname(entry), ARCHIVE_ERRNO_MISC,
                                         "Group name too long"));

    const bool st = strict != 0;
    // Ids are the platform's unsigned uid_t/gid_t; taking them as unsigned
    // keeps ids above 2^31 positive instead of writing negative numbers.
    struct numeric {
        std::int64_t value;
        orvane::tar_field field;
        int digits, maxsize;
        const char* message;
    };
    const mode_t filetype = archive_entry_filetype(entry);
    const bool is_dev = filetype == AE_IFBLK || filetype == AE_IFCHR;
    // The mask drops the file type bits, which the type flag expresses instead: 0100644 is stored
    // as 0644.
    const numeric fields[] = {
        {static_cast<std::int64_t>(archive_entry_mode(entry) & 07777), orvane::tar_mode,
         orvane::tar_mode_digits, orvane::tar_mode_max, "Numeric mode too large"},
        {static_cast<std::int64_t>(archive_entry_uid(entry)), orvane::tar_uid,
         orvane::tar_id_digits, orvane::tar_id_max, "Numeric user ID too large"},
        {static_cast<std::int64_t>(archive_entry_gid(entry)), orvane::tar_gid,
         orvane::tar_id_digits, orvane::tar_id_max, "Numeric group ID too large"},
        {archive_entry_size(entry), orvane::tar_size,
         orvane::tar_size_digits, orvane::tar_size_max, "File size out of range"},
        {static_cast<std::int64_t>(archive_entry_mtime(entry)), orvane::tar_mtime,
         orvane::tar_mtime_digits, orvane::tar_mtime_max, "File modification time too large"},
    };
    for (const auto& f : fields) {
        if (!orvane::format_number(f.value, orvane::tar_field_chars(h, f.field).data(), f.digits, f.maxsize, st)) {
            archive_set_error(a, ERANGE, "%s", f.message);
            ret = ARCHIVE_FAILED;
        }
    }
    // Other entries keep the template's device fields.
    if (is_dev) {
        if (!orvane::format_number(static_cast<std::int64_t>(archive_entry_rdevmajor(entry)),
                                   orvane::tar_field_chars(h, orvane::tar_devmajor).data(), orvane::tar_dev_digits,
                                   orvane::tar_dev_max, st)) {
            archive_set_error(a, ERANGE, "Major device number too large");
            ret = ARCHIVE_FAILED;
        }
        if (!orvane::format_number(static_cast<std::int64_t>(archive_entry_rdevminor(entry)),
                                   orvane::tar_field_chars(h, orvane::tar_devminor).data(), orvane::tar_dev_digits,
                                   orvane::tar_dev_max, st)) {
            archive_set_error(a, ERANGE, "Minor device number too large");
            ret = ARCHIVE_FAILED;
        }
    }

    if (tflag >= 0) {
        h[orvane::tar_typeflag.offset] = static_cast<unsigned char>(tflag);
    } else {
        switch (filetype) {
        case AE_IFREG: h[orvane::tar_typeflag.offset] = '0'; break;
        case AE_IFLNK: h[orvane::tar_typeflag.offset] = '2'; break;
        case AE_IFCHR: h[orvane::tar_typeflag.offset] = '3'; break;
        case AE_IFBLK: h[orvane::tar_typeflag.offset] = '4'; break;
        case AE_IFDIR: h[orvane::tar_typeflag.offset] = '5'; break;
        case AE_IFIFO: h[orvane::tar_typeflag.offset] = '6'; break;
        // Returns before the checksum is set, so the block is not a usable header; the default
        // case below still goes on to it.
        case AE_IFSOCK:
            return orvane::failed(a, ARCHIVE_ERRNO_FILE_FORMAT, "tar format cannot archive socket");
        default:
            archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "tar format cannot archive this (mode=0%lo)",
                              static_cast<unsigned long>(archive_entry_mode(entry)));
            ret = ARCHIVE_FAILED;
        }
    }

    // Must stay last: the checksum covers the whole block, so a later change to any field would
    // invalidate it.
    orvane::tar_set_checksum(h);
    return ret;
}

// ------------------------------------------------------------------ the writer

bool orvane::tar_directory_slash(archive_entry* entry)
{
    const char* p = archive_entry_pathname(entry);
    // A missing or empty name is left alone and counts as success; true means that memory
    // sufficed, not that a slash was added.
    if (p == nullptr || *p == '\0')
        return true;
    const std::size_t len = std::strlen(p);
    if (p[len - 1] == '/')
        return true;
    try {
        std::string s(p, len);
        s += '/';
        archive_entry_copy_pathname(entry, s.c_str());
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

static int archive_write_ustar_header(archive_write* a, archive_entry* entry)
{
    auto* ustar = static_cast<ustar_state*>(a->format_slot.state);
    // Nothing of a refused entry's data may reach the archive.
    ustar->bytes_left = 0;
    ustar->pad_left = 0;

    // Links and special files carry no data in the archive. The size is cleared on the caller's
    // entry before formatting, so that the header and the byte counter below agree on zero.
    if (archive_entry_hardlink(entry) != nullptr || archive_entry_symlink(entry) != nullptr ||
        archive_entry_filetype(entry) != AE_IFREG)
        archive_entry_set_size(entry, 0);
    // Has to precede formatting, since the added slash counts towards the length: a 100-byte
    // directory name becomes 101 bytes and then needs a split.
    if (archive_entry_filetype(entry) == AE_IFDIR && !orvane::tar_directory_slash(entry))
        return orvane::fatal(a, ENOMEM, "Can't allocate ustar data");

    orvane::tar_block buff;
    int ret = __archive_write_format_header_ustar(a, buff, entry, -1, 1);
    // Nothing has been written yet, so a refused entry leaves the archive unchanged.
    if (ret < ARCHIVE_WARN)
        return ret;
    const int ret2 = a->compressor.write(a, buff.data(), buff.size());
    if (ret2 < ARCHIVE_WARN)
        return ret2;
    ret = std::min(ret, ret2);
    // Checked only when all went well so far, so an earlier warning stays the one reported.
    if (ret == ARCHIVE_OK)
        ret = orvane::report_metadata_loss(a, entry, "ustar");
    ustar->bytes_left = archive_entry_size(entry);  // >= 0: a strict header refuses negatives
    // Data is filled up to a whole 512-byte block: 700 bytes need 324 more.
    ustar->pad_left = orvane::tar_block_padding(ustar->bytes_left);
    return ret;
}

int orvane::write_tar_trailer(archive_write* a)
{
    // Without a write function there is no output to end.
    if (a->compressor.write == nullptr)
        return ARCHIVE_OK;
    return orvane::write_nulls(a, 1024);
}

// Only the header operation is particular to ustar. The data, end-of-entry and cleanup templates
// are instantiated with the state type that the function below installs, and the header operation
// casts to it unchecked, so all of them must name the same type.
static constexpr orvane::write_format_ops ustar_format_ops{
    "ustar", nullptr, nullptr, archive_write_ustar_header, orvane::write_stored_data<ustar_state>,
    orvane::finish_stored_data<ustar_state>, orvane::write_tar_trailer, orvane::free_write_format_state<ustar_state>, true,
    ARCHIVE_FORMAT_TAR_USTAR, "POSIX ustar"};

int archive_write_set_format_ustar(archive* a)
{
    return orvane::install_write_format<ustar_state>(a, "archive_write_set_format_ustar", ustar_format_ops,
                                                     "Can't allocate ustar data");
}
