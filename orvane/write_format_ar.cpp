// The ar format writer: GNU/SVR4 and BSD library archives.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive_error.h"
#include "archive_private.h"
#include "checked.h"
#include "number_field.h"

namespace {

constexpr std::size_t ar_header_size = 60;

struct file_closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

struct ar_writer_state {
    std::uint64_t bytes_left = 0;
    std::uint64_t pad_left = 0;
    bool is_strtab = false;
    bool has_strtab = false;
    std::string strtab;
    // Without a table from the caller, GNU long names go into a table of
    // our own, which readers need before the members. The members are held
    // in a temporary file until the end, when the table is known.
    std::unique_ptr<std::FILE, file_closer> spool;
    std::string own_strtab;
};

} // namespace

static ar_writer_state* ar_state(archive_write* a)
{
    return static_cast<ar_writer_state*>(a->format_slot.state);
}

// ------------------------------------------------------------------ fields

// Digits left-aligned, the rest of the field spaces. A negative value
// fills the field with '0', one too wide with the largest digit; both fail.
static bool ar_format_number(std::int64_t v, char* field, std::size_t width, unsigned base)
{
    if (v < 0) {
        std::memset(field, '0', width);
        return false;
    }
    return orvane::format_digits_left(static_cast<std::uint64_t>(v), base, {field, width});
}

static bool format_decimal(std::int64_t v, char* field, std::size_t width)
{
    return ar_format_number(v, field, width, 10);
}

static bool format_octal(std::int64_t v, char* field, std::size_t width)
{
    return ar_format_number(v, field, width, 8);
}

// The last element of a path; empty when the path ends in '/'.
static std::string_view ar_basename(std::string_view path)
{
    const auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The offset of the table record "name/\n". Only a match at the start of a
// record counts: "b.o" must not be found inside "ab.o/\n".
static std::size_t ar_find_in_strtab(const std::string& table, std::string_view name)
{
    const std::string record = std::string(name) + "/\n";
    for (std::size_t at = table.find(record); at != std::string::npos; at = table.find(record, at + 1)) {
        if (at == 0 || table[at - 1] == '\n')
            return at;
    }
    return std::string::npos;
}

// Member bytes go to the spool while there is one.
static int ar_out(archive_write* a, ar_writer_state* ar, const void* buff, std::size_t n)
{
    if (!ar->spool)
        return a->compressor.write(a, buff, n);
    if (n > 0 && std::fwrite(buff, 1, n, ar->spool.get()) != n)
        return orvane::fatal(a, errno, "Can't write the temporary file of the ar members");
    return ARCHIVE_OK;
}

// The offset of `name` in our own table, adding it when new.
static std::size_t ar_own_strtab_offset(ar_writer_state* ar, std::string_view name)
{
    const std::size_t at = ar_find_in_strtab(ar->own_strtab, name);
    if (at != std::string::npos)
        return at;
    const std::size_t end = ar->own_strtab.size();
    ar->own_strtab.append(name);
    ar->own_strtab.append("/\n");
    return end;
}

// ------------------------------------------------------------------ header

static int ar_write_header(archive_write* a, ar_writer_state* ar, archive_entry* entry)
{
    ar->is_strtab = false;
    // Nothing of a refused member reaches the archive, so a refusal is a
    // failure of that member, not a warning: callers must not report it as
    // archived.
    ar->bytes_left = 0;
    ar->pad_left = 0;
    std::int64_t size = archive_entry_size(entry);

    const char* p = archive_entry_pathname(entry);
    const std::string_view path = p ? p : "";
    if (path.empty())
        return orvane::failed(a, EINVAL, "Invalid filename");

    char h[ar_header_size];
    std::memset(h, ' ', sizeof h);
    h[58] = '`';
    h[59] = '\n';

    std::string bsd_name;  // written in front of the data
    bool pseudo = true;
    if (path == "/" || path == "__.SYMDEF") {
        std::memcpy(h, path.data(), path.size());
    } else if (path == "//") {
        if (ar->has_strtab || !ar->own_strtab.empty())
            return orvane::failed(a, EINVAL, "More than one string tables exist");
        h[0] = '/';
        h[1] = '/';
        ar->is_strtab = true;
    } else {
        pseudo = false;
        const std::string_view name = ar_basename(path);
        if (name.empty())
            return orvane::failed(a, EINVAL, "Invalid filename");
        if (a->archive_format == ARCHIVE_FORMAT_AR_GNU) {
            if (name.size() <= 15) {
                std::memcpy(h, name.data(), name.size());
                h[name.size()] = '/';
            } else {
                const std::size_t at = ar->has_strtab ? ar_find_in_strtab(ar->strtab, name)
                                                      : ar_own_strtab_offset(ar, name);
                if (at == std::string::npos)
                    return orvane::failed(a, EINVAL, "Invalid string table");
                h[0] = '/';
                if (!format_decimal(static_cast<std::int64_t>(at), h + 1, 15))
                    return orvane::failed(a, ERANGE, "string table offset too large");
            }
        } else if (a->archive_format == ARCHIVE_FORMAT_AR_BSD) {
            if (name.size() > 16 || name.find(' ') != std::string_view::npos) {
                std::memcpy(h, "#1/", 3);
                if (!format_decimal(static_cast<std::int64_t>(name.size()), h + 3, 13))
                    return orvane::failed(a, ERANGE, "File name too long");
                bsd_name.assign(name);
            } else {
                std::memcpy(h, name.data(), name.size());
            }
        }
    }

    if (!ar->is_strtab) {
        if (!format_decimal(archive_entry_mtime(entry), h + 16, 12))
            return orvane::failed(a, ERANGE, "File modification time too large");
        if (!format_decimal(archive_entry_uid(entry), h + 28, 6))
            return orvane::failed(a, ERANGE, "Numeric user ID too large");
        if (!format_decimal(archive_entry_gid(entry), h + 34, 6))
            return orvane::failed(a, ERANGE, "Numeric group ID too large");
        if (!format_octal(archive_entry_mode(entry), h + 40, 8))
            return orvane::failed(a, ERANGE, "Numeric mode too large");
        if (!pseudo && archive_entry_filetype(entry) != AE_IFREG)
            return orvane::failed(a, EINVAL, "Regular file required for non-pseudo member");
        // ar has no links; a link that brings no data would be an empty file.
        if (!pseudo && archive_entry_hardlink(entry) != nullptr && size <= 0)
            return orvane::failed(a, EINVAL, "Can't store a hard link without its data: ar has no links");
    }

    // The name goes in front of the data; a sum beyond the range is as
    // much out of range as one beyond the field.
    const auto stored = size < 0 ? std::nullopt
                                 : orvane::checked_add<std::int64_t>(size, static_cast<std::int64_t>(bsd_name.size()));
    if (!stored || !format_decimal(*stored, h + 48, 10))
        return orvane::failed(a, ERANGE, "File size out of range");

    if (a->file_position == 0 && !ar->spool) {
        if (const int r = a->compressor.write(a, "!<arch>\n", 8); r != ARCHIVE_OK)
            return r;
    }
    if (!pseudo && a->archive_format == ARCHIVE_FORMAT_AR_GNU && !ar->has_strtab && !ar->spool) {
        ar->spool.reset(std::tmpfile());
        if (!ar->spool)
            return orvane::fatal(a, errno, "Can't create a temporary file for the ar members");
    }
    if (const int r = ar_out(a, ar, h, sizeof h); r != ARCHIVE_OK)
        return r;
    ar->bytes_left = static_cast<std::uint64_t>(*stored);
    ar->pad_left = static_cast<std::uint64_t>(*stored) & 1;
    if (!bsd_name.empty()) {
        if (const int r = ar_out(a, ar, bsd_name.data(), bsd_name.size()); r != ARCHIVE_OK)
            return r;
        ar->bytes_left -= bsd_name.size();
    }
    return ARCHIVE_OK;
}

static int archive_write_ar_header(archive_write* a, archive_entry* entry)
{
    return ar_write_header(a, ar_state(a), entry);
}

// ------------------------------------------------------------------ data

static ssize_t archive_write_ar_data(archive_write* a, const void* buff, std::size_t s)
{
    auto* ar = ar_state(a);
    if (static_cast<std::uint64_t>(s) > ar->bytes_left)
        s = static_cast<std::size_t>(ar->bytes_left);
    if (s == 0)
        return 0;
    if (ar->is_strtab) {
        // The table may come in several pieces; it counts once it started.
        try {
            ar->strtab.append(static_cast<const char*>(buff), s);
        } catch (const std::bad_alloc&) {
            return orvane::fatal(a, ENOMEM, "Can't allocate strtab buffer");
        }
        ar->has_strtab = true;
    }
    const int r = ar_out(a, ar, buff, s);
    if (r != ARCHIVE_OK)
        return r;
    ar->bytes_left -= s;
    return static_cast<ssize_t>(s);
}

static int archive_write_ar_finish_entry(archive_write* a)
{
    auto* ar = ar_state(a);
    int ret = ARCHIVE_OK;
    if (ar->bytes_left != 0) {
        // The header promised these bytes; zeros keep later members in place.
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Entry remaining bytes larger than 0");
        ret = ARCHIVE_WARN;
        static const char zeros[1024] = {};
        while (ar->bytes_left > 0) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(ar->bytes_left, sizeof zeros));
            if (ar_out(a, ar, zeros, n) != ARCHIVE_OK)
                return ARCHIVE_FATAL;
            ar->bytes_left -= n;
        }
    }
    if (ar->pad_left != 0) {
        ar->pad_left = 0;
        if (ar_out(a, ar, "\n", 1) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
    }
    return ret;
}

// Our own long-name table, then the members held back for it.
static int ar_write_spool(archive_write* a, ar_writer_state* ar)
{
    std::unique_ptr<std::FILE, file_closer> spool = std::move(ar->spool);
    if (!ar->own_strtab.empty()) {
        std::string table = ar->own_strtab;
        if (table.size() % 2 != 0)
            table += '\n';
        char h[ar_header_size];
        std::memset(h, ' ', sizeof h);
        h[0] = '/';
        h[1] = '/';
        h[58] = '`';
        h[59] = '\n';
        if (!format_decimal(static_cast<std::int64_t>(table.size()), h + 48, 10))
            return orvane::fatal(a, ERANGE, "string table too large");
        if (a->compressor.write(a, h, sizeof h) != ARCHIVE_OK ||
            a->compressor.write(a, table.data(), table.size()) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
    }
    if (std::fflush(spool.get()) != 0 || std::fseek(spool.get(), 0, SEEK_SET) != 0)
        return orvane::fatal(a, errno, "Can't read back the temporary file of the ar members");
    std::vector<char> buff(65536);
    for (;;) {
        const std::size_t n = std::fread(buff.data(), 1, buff.size(), spool.get());
        if (n > 0 && a->compressor.write(a, buff.data(), n) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        if (n < buff.size())
            break;
    }
    if (std::ferror(spool.get()))
        return orvane::fatal(a, EIO, "Can't read back the temporary file of the ar members");
    return ARCHIVE_OK;
}

static int archive_write_ar_finish(archive_write* a)
{
    if (a->compressor.write == nullptr)
        return ARCHIVE_OK;
    // Peer tools reject an archive that ends in padding zeros, which a
    // pipe or device would otherwise get in its last block.
    a->bytes_in_last_block = 1;
    if (a->file_position == 0)
        return a->compressor.write(a, "!<arch>\n", 8);
    auto* ar = ar_state(a);
    if (ar != nullptr && ar->spool) {
        try {
            return ar_write_spool(a, ar);
        } catch (const std::bad_alloc&) {
            return orvane::fatal(a, ENOMEM, "Can't allocate ar data");
        }
    }
    return ARCHIVE_OK;
}

static constexpr orvane::write_format_ops ar_bsd_format_ops{
    "ar", nullptr, nullptr, archive_write_ar_header, archive_write_ar_data,
    archive_write_ar_finish_entry, archive_write_ar_finish, orvane::free_write_format_state<ar_writer_state>, false,
    ARCHIVE_FORMAT_AR_BSD, "ar (BSD)"};
static constexpr orvane::write_format_ops ar_svr4_format_ops =
    orvane::write_format_variant(ar_bsd_format_ops, ARCHIVE_FORMAT_AR_GNU, "ar (GNU/SVR4)");

// Shared by both variants; the variant is chosen by the format code.
static int ar_set_format(archive* a, const char* function, const orvane::write_format_ops& ops)
{
    return orvane::install_write_format<ar_writer_state>(a, function, ops, "Can't allocate ar data");
}

int archive_write_set_format_ar_svr4(archive* a)
{
    return ar_set_format(a, "archive_write_set_format_ar_svr4", ar_svr4_format_ops);
}

int archive_write_set_format_ar_bsd(archive* a)
{
    return ar_set_format(a, "archive_write_set_format_ar_bsd", ar_bsd_format_ops);
}
