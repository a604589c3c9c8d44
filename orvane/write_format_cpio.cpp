// The odc (portable ASCII) cpio format writer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_map>

#include "archive_error.h"
#include "archive_private.h"
#include "number_field.h"
#include "write_format_cpio.h"

namespace {

constexpr std::size_t odc_header_size = 76;
// The largest value of the 11-digit size field.
constexpr std::int64_t odc_size_max = 077777777777LL;
// Replacement inode numbers must fit the 6-digit field.
constexpr std::int64_t odc_ino_limit = 01000000;

struct cpio_writer_state {
    std::int64_t bytes_left = 0;
    std::int64_t ino_next = 0;  // the last replacement handed out
    // Inode of a multiply linked entry to its replacement.
    std::unordered_map<std::int64_t, std::int64_t> ino_list;
};

} // namespace

// Right-aligned octal with leading zeros; what does not fit, negatives
// included, becomes the largest value of the field.
static void format_octal(std::int64_t v, char* p, int digits)
{
    const std::uint64_t u = v < 0 ? UINT64_MAX : static_cast<std::uint64_t>(v);
    (void)orvane::format_digits(u, 8, {p, static_cast<std::size_t>(digits)});
}

// A small number per file, so that inode numbers fit and the names of one
// file share one number. -1 when the table cannot grow.
static std::int64_t synthesize_ino_value(cpio_writer_state* cpio, archive_entry* entry)
{
    const std::int64_t ino = archive_entry_ino64(entry);
    if (ino == 0)
        return 0;
    if (archive_entry_nlink(entry) < 2)
        return ++cpio->ino_next;
    try {
        auto [it, inserted] = cpio->ino_list.try_emplace(ino, cpio->ino_next + 1);
        if (inserted)
            ++cpio->ino_next;
        return it->second;
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

static int archive_write_cpio_header(archive_write* a, archive_entry* entry)
{
    auto* cpio = static_cast<cpio_writer_state*>(a->format_slot.state);
    // Nothing of a refused entry's data may reach the archive.
    cpio->bytes_left = 0;

    const char* p = archive_entry_pathname(entry);
    const std::string_view path = p ? p : "";
    const std::int64_t namesize = static_cast<std::int64_t>(path.size()) + 1;
    const mode_t filetype = archive_entry_filetype(entry);
    const std::optional<std::int64_t> entry_size = orvane::cpio_entry_size(a, entry, odc_size_max);
    if (!entry_size)
        return ARCHIVE_FAILED;
    const std::int64_t size = *entry_size;
    const char* l = archive_entry_symlink(entry);
    const std::string_view link = l ? l : "";

    const std::int64_t ino = synthesize_ino_value(cpio, entry);
    if (ino < 0)
        return orvane::fatal(a, ENOMEM, "No memory for ino translation table");
    if (ino >= odc_ino_limit)
        return orvane::fatal(a, ERANGE, "Too many files for this cpio format");

    char h[odc_header_size];
    std::memcpy(h, "070707", 6);
    format_octal(static_cast<std::int64_t>(archive_entry_dev(entry)), h + 6, 6);
    format_octal(ino, h + 12, 6);
    format_octal(static_cast<std::int64_t>(archive_entry_mode(entry)), h + 18, 6);
    format_octal(archive_entry_uid(entry), h + 24, 6);
    format_octal(archive_entry_gid(entry), h + 30, 6);
    format_octal(static_cast<std::int64_t>(archive_entry_nlink(entry)), h + 36, 6);
    const bool is_dev = filetype == AE_IFBLK || filetype == AE_IFCHR;
    format_octal(is_dev ? static_cast<std::int64_t>(archive_entry_rdev(entry)) : 0, h + 42, 6);
    format_octal(static_cast<std::int64_t>(archive_entry_mtime(entry)), h + 48, 11);
    format_octal(namesize, h + 59, 6);
    format_octal(link.empty() ? size : static_cast<std::int64_t>(link.size()), h + 65, 11);

    if (a->compressor.write(a, h, odc_header_size) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    // The name goes out with its NUL.
    if (a->compressor.write(a, path.data(), static_cast<std::size_t>(namesize)) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    cpio->bytes_left = size;
    if (!link.empty() && a->compressor.write(a, link.data(), link.size()) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    return orvane::report_metadata_loss(a, entry, "cpio");
}

static constexpr orvane::write_format_ops cpio_format_ops{
    "cpio", nullptr, nullptr, archive_write_cpio_header, orvane::write_stored_data<cpio_writer_state>,
    orvane::finish_stored_data<cpio_writer_state>,
    orvane::write_cpio_trailer<archive_write_cpio_header>,
    orvane::free_write_format_state<cpio_writer_state>, true, ARCHIVE_FORMAT_CPIO_POSIX, "POSIX cpio"};

int archive_write_set_format_cpio(archive* a)
{
    return orvane::install_write_format<cpio_writer_state>(a, "archive_write_set_format_cpio", cpio_format_ops,
                                                           "Can't allocate cpio data");
}
