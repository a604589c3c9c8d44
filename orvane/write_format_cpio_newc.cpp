// The newc (SVR4 ASCII, no checksum) cpio format writer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "archive_error.h"
#include "archive_private.h"
#include "number_field.h"
#include "write_format_cpio.h"

namespace {

// Writes each archive entry as a newc record: a fixed header of hexadecimal text, the path with
// its NUL, then the data, with zero bytes after name and data so that what follows starts on a
// multiple of 4. The header operation sends everything up to the data and leaves in the writer
// state how much data and padding is still due, for the stored-data operations that come after it.
// Symlink targets are the exception, as the header operation writes them itself. The closing
// trailer goes through the same header operation.
constexpr std::size_t newc_header_size = 110;
constexpr std::int64_t newc_field_max = 0xFFFFFFFFLL;

struct newc_writer_state {
    std::int64_t bytes_left = 0;
    std::int64_t pad_left = 0;
};

// Zero bytes that bring `n` up to a multiple of 4. Unsigned, so that the
// modulo of a large count can never come out negative.
std::size_t newc_pad4(std::uint64_t n)
{
    // The outer modulo turns 4 into 0 for a count that is already aligned: 112 gives 0, while 113
    // gives 3.
    return static_cast<std::size_t>((4 - n % 4) % 4);
}

} // namespace

// Eight lower-case hexadecimal digits; what does not fit, negatives
// included, becomes ffffffff.
static void format_hex(std::int64_t v, char* p)
{
    const std::uint64_t u = v < 0 ? UINT64_MAX : static_cast<std::uint64_t>(v);
    (void)orvane::format_digits(u, 16, {p, 8});
}

static int archive_write_newc_header(archive_write* a, archive_entry* entry)
{
    auto* newc = static_cast<newc_writer_state*>(a->format_slot.state);
    // Nothing of a refused entry's data may reach the archive.
    newc->bytes_left = 0;
    newc->pad_left = 0;
    int ret = ARCHIVE_OK;

    const char* p = archive_entry_pathname(entry);
    const std::string_view path = p ? p : "";
    // Counting the NUL is sound because path views a C string or the "" literal, so the byte after
    // its last character can be read.
    const std::uint64_t namesize = path.size() + 1;
    const mode_t filetype = archive_entry_filetype(entry);
    const std::optional<std::int64_t> entry_size = orvane::cpio_entry_size(a, entry, newc_field_max);
    if (!entry_size)
        return ARCHIVE_FAILED;
    const std::int64_t size = *entry_size;
    const char* l = archive_entry_symlink(entry);
    const std::string_view link = l ? l : "";

    std::int64_t ino = archive_entry_ino64(entry);
    // Only the low 32 bits are kept, so 0x100000002 is written as 2. The entry still goes out,
    // with a warning.
    if (ino > newc_field_max) {
        archive_set_error(a, ERANGE, "large inode number truncated");
        ret = ARCHIVE_WARN;
        ino &= newc_field_max;
    }

    const bool is_dev = filetype == AE_IFBLK || filetype == AE_IFCHR;
    // The loop below places each value by its index alone, so the order here is the layout of the
    // header. For a symlink the size is the length of its target.
    const std::int64_t fields[] = {
        ino,
        static_cast<std::int64_t>(archive_entry_mode(entry)),
        archive_entry_uid(entry),
        archive_entry_gid(entry),
        static_cast<std::int64_t>(archive_entry_nlink(entry)),
        static_cast<std::int64_t>(archive_entry_mtime(entry)),
        link.empty() ? size : static_cast<std::int64_t>(link.size()),
        static_cast<std::int64_t>(archive_entry_devmajor(entry)),
        static_cast<std::int64_t>(archive_entry_devminor(entry)),
        is_dev ? static_cast<std::int64_t>(archive_entry_rdevmajor(entry)) : 0,
        is_dev ? static_cast<std::int64_t>(archive_entry_rdevminor(entry)) : 0,
        static_cast<std::int64_t>(namesize),
        0,  // checksum
    };
    char h[newc_header_size];
    std::memcpy(h, "070701", 6);
    // Thirteen fields of 8 digits after the 6 bytes of magic fill the 110 bytes exactly; the mode,
    // at index 1, starts at byte 14.
    for (std::size_t i = 0; i < std::size(fields); ++i)
        format_hex(fields[i], h + 6 + 8 * i);

    if (a->compressor.write(a, h, newc_header_size) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    // The name goes out with its NUL, then pads header plus name to 4.
    if (a->compressor.write(a, path.data(), namesize) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    if (const std::size_t pad = newc_pad4(newc_header_size + namesize);
        pad != 0 && a->compressor.write(a, a->zero_block, pad) != ARCHIVE_OK)
        return ARCHIVE_FATAL;
    // Set only once header and name are out, so a failed write above leaves nothing due.
    newc->bytes_left = size;
    newc->pad_left = static_cast<std::int64_t>(newc_pad4(static_cast<std::uint64_t>(size)));
    if (!link.empty()) {
        if (a->compressor.write(a, link.data(), link.size()) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
        if (const std::size_t pad = newc_pad4(link.size());
            pad != 0 && a->compressor.write(a, a->zero_block, pad) != ARCHIVE_OK)
            return ARCHIVE_FATAL;
    }
    // Status codes fall as they get worse, so the minimum is the more serious of the two.
    return std::min(ret, orvane::report_metadata_loss(a, entry, "cpio"));
}

static constexpr orvane::write_format_ops newc_format_ops{
    "cpio", nullptr, nullptr, archive_write_newc_header, orvane::write_stored_data<newc_writer_state>,
    orvane::finish_stored_data<newc_writer_state>,
    orvane::write_cpio_trailer<archive_write_newc_header>,
    orvane::free_write_format_state<newc_writer_state>, true, ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, "SVR4 cpio nocrc"};

int archive_write_set_format_cpio_newc(archive* a)
{
    return orvane::install_write_format<newc_writer_state>(a, "archive_write_set_format_cpio_newc", newc_format_ops,
                                                           "Can't allocate cpio data");
}
