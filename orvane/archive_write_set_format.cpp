// Selection of a format writer by format code or by name.
#include <cstring>

#include "archive_error.h"
#include "archive_private.h"

namespace {

using format_setter = int (*)(archive*);

// A null setter marks a format whose writer is not part of this build yet;
// it is listed so that the name or code is reported as known.
struct format_by_code {
    int code;
    format_setter setter;
};

struct format_by_name {
    const char* name;
    format_setter setter;
};

// Searched in this order.
constexpr format_by_code codes[] = {
    {ARCHIVE_FORMAT_CPIO, archive_write_set_format_cpio},
    {ARCHIVE_FORMAT_CPIO_SVR4_NOCRC, archive_write_set_format_cpio_newc},
    {ARCHIVE_FORMAT_CPIO_POSIX, archive_write_set_format_cpio},
    {ARCHIVE_FORMAT_MTREE, archive_write_set_format_mtree},
    {ARCHIVE_FORMAT_SHAR, archive_write_set_format_shar},
    {ARCHIVE_FORMAT_SHAR_BASE, archive_write_set_format_shar},
    {ARCHIVE_FORMAT_SHAR_DUMP, archive_write_set_format_shar_dump},
    {ARCHIVE_FORMAT_TAR, archive_write_set_format_pax_restricted},
    {ARCHIVE_FORMAT_TAR_PAX_INTERCHANGE, archive_write_set_format_pax},
    {ARCHIVE_FORMAT_TAR_PAX_RESTRICTED, archive_write_set_format_pax_restricted},
    {ARCHIVE_FORMAT_TAR_USTAR, archive_write_set_format_ustar},
    {ARCHIVE_FORMAT_ZIP, archive_write_set_format_zip},
};

constexpr format_by_name names[] = {
    {"ar", archive_write_set_format_ar_bsd},
    {"arbsd", archive_write_set_format_ar_bsd},
    {"argnu", archive_write_set_format_ar_svr4},
    {"arsvr4", archive_write_set_format_ar_svr4},
    {"cpio", archive_write_set_format_cpio},
    {"mtree", archive_write_set_format_mtree},
    {"newc", archive_write_set_format_cpio_newc},
    {"odc", archive_write_set_format_cpio},
    {"pax", archive_write_set_format_pax},
    {"posix", archive_write_set_format_pax},
    {"shar", archive_write_set_format_shar},
    {"shardump", archive_write_set_format_shar_dump},
    {"ustar", archive_write_set_format_ustar},
    {"zip", archive_write_set_format_zip},
};

} // namespace

int archive_write_set_format(archive* a, int code)
{
    for (const auto& c : codes) {
        if (c.code != code)
            continue;
        if (c.setter == nullptr)
            return orvane::fatal(a, ARCHIVE_ERRNO_PROGRAMMER, "Writing format 0x%x is not supported", code);
        return c.setter(a);
    }
    return orvane::fatal(a, ARCHIVE_ERRNO_PROGRAMMER, "No such format");
}

int archive_write_set_format_by_name(archive* a, const char* name)
{
    if (name != nullptr) {
        for (const auto& n : names) {
            if (std::strcmp(n.name, name) != 0)
                continue;
            if (n.setter == nullptr)
                return orvane::fatal(a, ARCHIVE_ERRNO_PROGRAMMER, "Writing format '%s' is not supported", name);
            return n.setter(a);
        }
    }
    return orvane::fatal(a, ARCHIVE_ERRNO_PROGRAMMER, "No such format '%s'", name ? name : "(null)");
}

int orvane::install_write_format_slot(archive* _a, const char* function, const write_format_ops& ops, void* state)
{
    // A format chosen once data is flowing would lose what the old one holds
    // back, so only a handle that has written nothing may change it.
    __archive_check_magic(_a, ARCHIVE_WRITE_MAGIC, ARCHIVE_STATE_NEW, function);
    auto* a = static_cast<archive_write*>(_a);
    if (a->format_slot.destroy != nullptr)
        a->format_slot.destroy(a);
    a->format_slot.state = state;
    a->format_slot.name = ops.name;
    a->format_slot.init = ops.init;
    a->format_slot.options = ops.options;
    a->format_slot.header = ops.header;
    a->format_slot.data = ops.data;
    a->format_slot.finish_entry = ops.finish_entry;
    a->format_slot.finish = ops.finish;
    a->format_slot.destroy = ops.destroy;
    a->pad_before_compress = ops.pad_before_compress ? 1 : 0;
    a->archive_format = ops.format_code;
    a->archive_format_name = ops.format_name;
    return ARCHIVE_OK;
}
