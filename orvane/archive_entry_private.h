// Layout of the entry record and its multi-form strings, shared by the entry
// modules, with helpers for the readers and writers.
#ifndef ORVANE_ARCHIVE_ENTRY_PRIVATE_H
#define ORVANE_ARCHIVE_ENTRY_PRIVATE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <tuple>
#include <vector>

#include "archive_owning.h"
#include "archive_private.h"

#define AE_SET_HARDLINK 1
#define AE_SET_SYMLINK 2
#define AE_SET_ATIME 4
#define AE_SET_CTIME 8
#define AE_SET_MTIME 16
#define AE_SET_BIRTHTIME 32
#define AE_SET_SIZE 64

#define FORM_MBS 1
#define FORM_UTF8 2
#define FORM_WCS 4

// One text held in up to three encodings; `forms_set` says which are valid.
// The storage of a form whose bit is clear is never handed out.
struct multi_form_string {
    archive_string mbs{};
    archive_string utf8{};
    std::wstring wcs;
    int forms_set = 0;

    multi_form_string() = default;
    multi_form_string(const multi_form_string&) = delete;
    multi_form_string& operator=(const multi_form_string&) = delete;
    multi_form_string(multi_form_string&& o) noexcept;
    multi_form_string& operator=(multi_form_string&& o) noexcept;
    ~multi_form_string();
};

namespace orvane {

// The multi-form string operations; they end the process when memory for
// wide text runs out, as the string functions do for byte text.
void aes_clean(multi_form_string*);
void aes_copy(multi_form_string* dest, const multi_form_string* src);
void aes_copy_mbs(multi_form_string*, const char* mbs);
void aes_copy_wcs(multi_form_string*, const wchar_t* wcs);
void aes_copy_wcs_len(multi_form_string*, const wchar_t* wcs, std::size_t len);
int aes_update_utf8(multi_form_string*, const char* utf8);
const char* aes_get_mbs(multi_form_string*);
const char* aes_get_utf8(multi_form_string*);
const wchar_t* aes_get_wcs(multi_form_string*);

} // namespace orvane

struct acl_entry {
    int type = 0;
    int tag = 0;
    int permset = 0;
    int id = -1;
    multi_form_string name;
};

struct xattr_entry {
    std::string name;
    std::vector<unsigned char> value;
};

struct sparse_block {
    std::int64_t offset;
    std::int64_t length;
};

// Identity of an ACL entry for merging additions: type, tag, id, and for a
// named entry without an id its name (see archive_entry_acl.cpp).
using acl_key = std::tuple<int, int, int, std::string>;

// A device number as it was given: whole, or as two parts (which an
// archive may carry beyond what this platform packs into a dev_t).
struct entry_device {
    int broken_down = 0;
    std::uint64_t whole = 0, major_part = 0, minor_part = 0;
};

struct archive_entry {
    std::unique_ptr<struct stat> stat_cache;
    int stat_valid = 0;

    std::int64_t atime = 0;
    std::uint32_t atime_nsec = 0;
    std::int64_t ctime = 0;
    std::uint32_t ctime_nsec = 0;
    std::int64_t mtime = 0;
    std::uint32_t mtime_nsec = 0;
    std::int64_t birthtime = 0;
    std::uint32_t birthtime_nsec = 0;
    // Ids are kept as the platform's unsigned values: ids at or above 2^31
    // are valid and must survive a round trip through the entry.
    std::int64_t gid = 0;
    std::int64_t ino = 0;
    std::uint32_t mode = 0;
    std::uint32_t nlink = 0;
    std::int64_t size = 0;
    std::int64_t uid = 0;
    entry_device dev;
    entry_device rdev;
    int set_flags = 0;

    multi_form_string fflags_text;
    unsigned long fflags_set = 0;
    unsigned long fflags_clear = 0;
    multi_form_string gname;
    multi_form_string hardlink;
    multi_form_string pathname;
    multi_form_string symlink;
    multi_form_string uname;
    multi_form_string sourcepath;

    // ACL entries in insertion order; the cursor is an index into it and
    // `acl_state` is 0 (idle), a base tag still to report, or -1 (list).
    std::vector<acl_entry> acl_head;
    std::size_t acl_cursor = 0;
    int acl_state = 0;
    std::map<acl_key, std::size_t> acl_index;
    std::wstring acl_text_cache;

    // Attributes in the order added; the list is read newest first, so the
    // cursor counts the attributes not yet returned.
    std::vector<xattr_entry> xattr_head;
    std::size_t xattr_cursor = 0;

    std::vector<sparse_block> sparse_head;
    std::size_t sparse_cursor = 0;

    char strmode_buffer[12] = {};
};

namespace orvane {

// The UTF-8 form of a name field, for writers whose format stores UTF-8;
// none when the field has no value or no UTF-8 form. The link fields
// follow their set bits as the public queries do.
const char* entry_pathname_utf8(archive_entry*);
const char* entry_hardlink_utf8(archive_entry*);
const char* entry_symlink_utf8(archive_entry*);
const char* entry_uname_utf8(archive_entry*);
const char* entry_gname_utf8(archive_entry*);

// Copies the plain fields and the names of `src` into `dest`, reusing the
// buffers `dest` already has; ACLs, attributes and the sparse map of
// `dest` are emptied. For writers that rework a header per entry.
void entry_copy_header_fields(archive_entry* dest, archive_entry* src);

} // namespace orvane

// Parses the text form of an ACL and adds its entries; ARCHIVE_WARN at the
// first entry that does not parse.
int __archive_entry_acl_parse_w(archive_entry*, const wchar_t* text, int default_type);

#endif
