// The ar format reader: GNU/SVR4 and BSD library archives.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "archive_error.h"
#include "archive_private.h"
#include "byte_reader.h"
#include "checked.h"
#include "number_field.h"
#include "read_view.h"

namespace {

constexpr std::size_t ar_global_size = 8;
constexpr std::size_t ar_header_size = 60;
constexpr std::string_view ar_magic = "!<arch>\n";
// A thin archive names its members but keeps their data in other files.
constexpr std::string_view ar_thin_magic = "!<thin>\n";

// Tables and BSD names are read whole; the caps keep a hostile size field
// from asking the read-ahead for gigabytes. Real string tables of large
// libraries stay far below them.
constexpr std::uint64_t ar_strtab_max = 64 * 1048576;
constexpr std::uint64_t ar_bsd_name_max = 1048576;

struct ar_reader_state {
    std::uint64_t bytes_left = 0;
    std::uint64_t pad_left = 0;
    std::int64_t entry_offset = 0;
    bool have_strtab = false;
    bool thin = false;
    std::string strtab;  // NUL-separated once prepared
    // A damaged table is not an entry; its warning goes with the next member.
    std::string table_warning;
};

} // namespace

static ar_reader_state* ar_state(archive_read* a)
{
    return static_cast<ar_reader_state*>(a->format->data);
}

// ------------------------------------------------------------------ fields

// Leading blanks count against the width; digits follow up to the rest of
// it. No digit gives 0; a value beyond 64 bits gives nothing.
static std::optional<std::uint64_t> ar_atol(std::string_view field, unsigned base)
{
    const orvane::parsed_digits d = orvane::parse_digits(orvane::skip_blanks(field), base);
    if (d.overflow)
        return std::nullopt;
    return d.value;
}

static std::uint64_t ar_atol10(std::string_view field)
{
    return ar_atol(field, 10).value_or(UINT64_MAX);
}

static std::uint64_t ar_atol8(std::string_view field)
{
    return ar_atol(field, 8).value_or(UINT64_MAX);
}

// mtime, uid, gid, mode and size. The widths keep every value far below
// 2^63, so the casts below are exact.
static void ar_parse_common_header(ar_reader_state* ar, archive_entry* entry, std::string_view h)
{
    archive_entry_set_mtime(entry, static_cast<time_t>(ar_atol10(h.substr(16, 12))), 0);
    archive_entry_set_uid(entry, static_cast<uid_t>(ar_atol10(h.substr(28, 6))));
    archive_entry_set_gid(entry, static_cast<gid_t>(ar_atol10(h.substr(34, 6))));
    // Members are files, whatever type bits a writer left in the mode;
    // deterministic writers store bare permissions.
    const auto mode = static_cast<mode_t>(ar_atol8(h.substr(40, 8)));
    archive_entry_set_mode(entry, (mode & 07777) | AE_IFREG);
    const std::uint64_t size = ar_atol10(h.substr(48, 10));
    archive_entry_set_size(entry, static_cast<std::int64_t>(size));
    ar->bytes_left = size;
    ar->pad_left = size & 1;
    ar->entry_offset = 0;
}

// Each name ends in "/\n"; both bytes become NULs so that a name can be
// taken by its offset. The table may end in a newline or a backquote.
// A thin archive's names are paths, so there a lone '/' is part of a name.
static bool ar_parse_gnu_filename_table(std::string& table, bool paths)
{
    if (table.empty())
        return false;
    const std::size_t last = table.size() - 1;
    std::size_t i = 0;
    while (i < last) {
        if (table[i] == '/' && (table[i + 1] == '\n' || !paths)) {
            if (table[i + 1] != '\n')
                return false;
            table[i] = '\0';
            table[i + 1] = '\0';
            i += 2;
        } else {
            ++i;
        }
    }
    if (i == last && table[last] != '\n' && table[last] != '`')
        return false;
    table[last] = '\0';
    return true;
}

// ------------------------------------------------------------------ bid

static int archive_read_format_ar_bid(archive_read* a)
{
    if (a->archive_format != 0 && (a->archive_format & ARCHIVE_FORMAT_BASE_MASK) != ARCHIVE_FORMAT_AR)
        return 0;
    const orvane::ahead_bytes p = orvane::read_ahead(a, ar_global_size);
    if (p.empty())
        return -1;
    if (std::memcmp(p.data(), ar_magic.data(), ar_global_size) == 0 ||
        std::memcmp(p.data(), ar_thin_magic.data(), ar_global_size) == 0)
        return 64;
    return -1;
}

// ------------------------------------------------------------------ headers

static void ar_set_format_name(archive_read* a)
{
    switch (a->archive_format) {
    case ARCHIVE_FORMAT_AR_GNU:
        a->archive_format_name = ar_state(a)->thin ? "ar (GNU/SVR4 thin)" : "ar (GNU/SVR4)";
        break;
    case ARCHIVE_FORMAT_AR_BSD: a->archive_format_name = "ar (BSD)"; break;
    default: a->archive_format_name = "ar"; break;
    }
}

static int ar_truncated(archive_read* a)
{
    return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Truncated ar archive");
}

// The next `n` bytes, which the archive must have.
static orvane::ahead_bytes ar_ahead(archive_read* a, std::size_t n)
{
    return orvane::read_ahead_required(a, n, ARCHIVE_ERRNO_MISC, "Truncated ar archive");
}

static int ar_read_strtab(archive_read* a, ar_reader_state* ar, archive_entry* entry, std::string_view h)
{
    ar_parse_common_header(ar, entry, h);
    archive_entry_copy_pathname(entry, "//");
    archive_entry_set_filetype(entry, AE_IFREG);
    const std::uint64_t size = ar->bytes_left;
    if (size == 0)
        return orvane::warn(a, EINVAL, "Invalid string table");
    if (ar->have_strtab) {
        // The second table is served as plain data, or skipped.
        return orvane::warn(a, EINVAL, "More than one string tables exist");
    }
    if (size > ar_strtab_max)
        return orvane::fatal(a, ENOMEM, "Can't allocate filename table buffer");
    const orvane::ahead_bytes p = ar_ahead(a, static_cast<std::size_t>(size));
    if (p.data() == nullptr)  // size may be 0
        return ARCHIVE_FATAL;
    ar->strtab.assign(reinterpret_cast<const char*>(p.data()), static_cast<std::size_t>(size));
    __archive_read_consume(a, static_cast<std::int64_t>(size));
    ar->bytes_left = 0;
    archive_entry_set_size(entry, 0);
    if (!ar_parse_gnu_filename_table(ar->strtab, ar->thin)) {
        ar->strtab.clear();
        return orvane::warn(a, EINVAL, "Invalid string table");
    }
    ar->have_strtab = true;
    return ARCHIVE_OK;
}

static int ar_read_gnu_long_name(archive_read* a, ar_reader_state* ar, archive_entry* entry,
                                 std::string_view h, std::string_view name)
{
    ar_parse_common_header(ar, entry, h);
    const std::uint64_t offset = ar_atol10(name.substr(1, 15));
    if (ar->have_strtab && offset < ar->strtab.size()) {
        std::string_view s(ar->strtab);
        s = s.substr(static_cast<std::size_t>(offset));
        s = s.substr(0, s.find('\0'));
        if (!s.empty()) {
            archive_entry_copy_pathname(entry, std::string(s).c_str());
            return ARCHIVE_OK;
        }
    }
    archive_set_error(a, EINVAL, "Can't find long filename for entry");
    archive_entry_copy_pathname(entry, std::string(name).c_str());
    return ARCHIVE_WARN;
}

static int ar_read_bsd_long_name(archive_read* a, ar_reader_state* ar, archive_entry* entry,
                                 std::string_view h, std::string_view name)
{
    ar_parse_common_header(ar, entry, h);
    const auto parsed = ar_atol(name.substr(3, 13), 10);
    if (!parsed || *parsed > ar->bytes_left || *parsed > ar_bsd_name_max) {
        ar->bytes_left = 0;
        ar->pad_left = 0;
        return orvane::fatal(a, ARCHIVE_ERRNO_MISC, "Bad input file size");
    }
    const std::uint64_t length = *parsed;
    ar->bytes_left -= length;
    archive_entry_set_size(entry, static_cast<std::int64_t>(ar->bytes_left));
    ssize_t avail = 0;
    const orvane::ahead_bytes p = orvane::read_ahead(a, static_cast<std::size_t>(length), &avail);
    if (p.data() == nullptr) {  // length may be 0
        ar->bytes_left = 0;
        ar->pad_left = 0;
        if (avail >= 0)
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "Truncated input file");
        return ARCHIVE_FATAL;
    }
    std::string_view s(reinterpret_cast<const char*>(p.data()), static_cast<std::size_t>(length));
    s = s.substr(0, s.find('\0'));
    archive_entry_copy_pathname(entry, std::string(s).c_str());
    __archive_read_consume(a, static_cast<std::int64_t>(length));
    return ARCHIVE_OK;
}

// The archive's own tables: the symbol index and the long-name table.
static bool ar_is_table(std::string_view name)
{
    return name == "/" || name == "//" || name == "/SYM64/" || name == "__.SYMDEF" ||
           name == "__.SYMDEF SORTED" || name == "__.SYMDEF_64" || name == "__.SYMDEF_64 SORTED";
}

static int ar_read_one_header(archive_read* a, ar_reader_state* ar, archive_entry* entry, bool* table)
{
    *table = false;
    // Nothing of a refused header may be served as data.
    ar->bytes_left = 0;
    ar->pad_left = 0;
    ar->entry_offset = 0;

    ssize_t avail = 0;
    if (a->file_position == 0) {
        const orvane::ahead_bytes g = ar_ahead(a, ar_global_size);
        if (g.empty())
            return ARCHIVE_FATAL;
        ar->thin = std::memcmp(g.data(), ar_thin_magic.data(), ar_global_size) == 0;
        __archive_read_consume(a, ar_global_size);
        a->archive_format = ARCHIVE_FORMAT_AR;
        ar_set_format_name(a);
    }

    const orvane::ahead_bytes p = orvane::read_ahead(a, ar_header_size, &avail);
    if (p.empty()) {
        if (avail < 0)
            return ARCHIVE_FATAL;
        // The end, unless a header was cut short. Zeros are the padding of
        // a blocked output, not a member.
        const orvane::ahead_bytes rest = orvane::read_ahead(a, static_cast<std::size_t>(avail));
        if (rest.empty() || std::all_of(rest.begin(), rest.end(), [](unsigned char c) { return c == '\0'; }))
            return ARCHIVE_EOF;
        return ar_truncated(a);
    }
    const std::string_view h(reinterpret_cast<const char*>(p.data()), ar_header_size);
    if (std::all_of(h.begin(), h.end(), [](char c) { return c == '\0'; }))
        return ARCHIVE_EOF;
    if (h.substr(58, 2) != "`\n") {
        // The stream has lost its place; nothing after this can be trusted.
        return orvane::fatal(a, EINVAL, "Incorrect file header signature");
    }
    // The header is copied out: the view dies with the consume below.
    const std::string header(h);
    __archive_read_consume(a, ar_header_size);
    std::string_view name = std::string_view(header).substr(0, 16);

    if (a->archive_format == ARCHIVE_FORMAT_AR) {
        if (name.starts_with("#1/"))
            a->archive_format = ARCHIVE_FORMAT_AR_BSD;
        else if (name.find('/') != std::string_view::npos)
            a->archive_format = ARCHIVE_FORMAT_AR_GNU;
        else if (name.starts_with("__.SYMDEF"))
            a->archive_format = ARCHIVE_FORMAT_AR_BSD;
    }
    ar_set_format_name(a);

    while (!name.empty() && name.back() == ' ')
        name.remove_suffix(1);
    if (!name.starts_with('/') && name.ends_with('/'))
        name.remove_suffix(1);

    if (name == "//") {
        *table = true;
        return ar_read_strtab(a, ar, entry, header);
    }
    int r = ARCHIVE_OK;
    if (name.size() > 1 && name[0] == '/' && name[1] >= '0' && name[1] <= '9') {
        r = ar_read_gnu_long_name(a, ar, entry, header, name);
    } else if (name.starts_with("#1/")) {
        r = ar_read_bsd_long_name(a, ar, entry, header, name);
        if (r == ARCHIVE_FATAL)
            return r;
        const char* long_name = archive_entry_pathname(entry);
        *table = long_name != nullptr && ar_is_table(long_name);
        return r;
    } else {
        ar_parse_common_header(ar, entry, header);
        archive_entry_copy_pathname(entry, std::string(name).c_str());
        *table = ar_is_table(name);
    }
    if (ar->thin && !*table) {
        // The size is that of the file the member names; none of it is here.
        ar->bytes_left = 0;
        ar->pad_left = 0;
        const char* member = archive_entry_pathname(entry);
        return orvane::failed(a, ARCHIVE_ERRNO_FILE_FORMAT,
                              "Data of member %s is not in the archive: it is a thin archive",
                              member != nullptr ? member : "");
    }
    return r;
}

static int archive_read_format_ar_skip(archive_read* a)
{
    auto* ar = ar_state(a);
    // bytes_left comes from ten digits at most, so the sum stays in range.
    const auto n = static_cast<std::int64_t>(ar->bytes_left + ar->pad_left);
    ar->bytes_left = 0;
    ar->pad_left = 0;
    if (n > 0 && __archive_read_skip(a, n) != n)  // the skip sets the message
        return ARCHIVE_FATAL;
    return ARCHIVE_OK;
}

// Tables are read (the long-name table is kept) but never handed out, so
// that listing and extracting give the members alone.
static int ar_read_header(archive_read* a, ar_reader_state* ar, archive_entry* entry)
{
    for (;;) {
        bool table = false;
        int r = ar_read_one_header(a, ar, entry, &table);
        if (r == ARCHIVE_FATAL || r == ARCHIVE_EOF)
            return r;
        if (!table) {
            if (!ar->table_warning.empty()) {
                if (r == ARCHIVE_OK)
                    archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "%s", ar->table_warning.c_str());
                r = std::min(r, ARCHIVE_WARN);
                ar->table_warning.clear();
            }
            return r;
        }
        if (r != ARCHIVE_OK)
            ar->table_warning = archive_error_string(a) ? archive_error_string(a) : "Invalid string table";
        if (archive_read_format_ar_skip(a) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        archive_entry_clear(entry);
    }
}

static int archive_read_format_ar_read_header(archive_read* a, archive_entry* entry)
{
    return ar_read_header(a, ar_state(a), entry);
}

// ------------------------------------------------------------------ data

static int archive_read_format_ar_read_data(archive_read* a, const void** buff, std::size_t* size,
                                            std::int64_t* offset)
{
    auto* ar = ar_state(a);
    *buff = nullptr;
    *size = 0;
    *offset = ar->entry_offset;
    if (ar->bytes_left > 0) {
        const orvane::ahead_bytes p = ar_ahead(a, 1);
        if (p.empty())
            return ARCHIVE_FATAL;
        const auto n = std::min<std::uint64_t>(p.size(), ar->bytes_left);
        *buff = p.data();
        *size = static_cast<std::size_t>(n);
        ar->entry_offset += static_cast<std::int64_t>(n);
        ar->bytes_left -= n;
        __archive_read_consume(a, static_cast<std::int64_t>(n));
        return ARCHIVE_OK;
    }
    if (ar->pad_left > 0) {
        if (ar_ahead(a, 1).empty())
            return ARCHIVE_FATAL;
        __archive_read_consume(a, 1);
        ar->pad_left = 0;
    }
    return ARCHIVE_EOF;
}

static constexpr orvane::read_format_ops ar_format_ops{
    "ar", archive_read_format_ar_bid, nullptr, archive_read_format_ar_read_header, archive_read_format_ar_read_data,
    archive_read_format_ar_skip, orvane::free_read_format_state<ar_reader_state>};

int archive_read_support_format_ar(archive* a)
{
    return orvane::install_read_format<ar_reader_state>(a, ar_format_ops, "Can't allocate ar data");
}
