// Shared by the read fuzz targets: reads back every part of an entry the
// reader filled in, so the strings and lists built from hostile headers are
// walked and converted, and clones the entry once.
#ifndef ORVANE_FUZZ_ENTRY_WALK_H
#define ORVANE_FUZZ_ENTRY_WALK_H

#include "archive.h"

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>

// Walks an archive entry through its getters, so that text or lists damaged while parsing are
// really read under the sanitizers. fuzz_walk_entry passes each string to the matching fuzz_touch
// overload, which runs to the terminator and skips null; it then steps through the extended
// attributes and the sparse blocks and ends with a clone. LLVMFuzzerInitialize sets the locale the
// wide getters convert with.
inline void fuzz_touch(const char* s)
{
    if (s != nullptr)
        (void)std::strlen(s);
}

inline void fuzz_touch(const wchar_t* s)
{
    if (s != nullptr)
        (void)std::wcslen(s);
}

inline void fuzz_walk_entry(archive_entry* entry)
{
    fuzz_touch(archive_entry_pathname(entry));
    fuzz_touch(archive_entry_pathname_w(entry));
    fuzz_touch(archive_entry_symlink(entry));
    fuzz_touch(archive_entry_symlink_w(entry));
    fuzz_touch(archive_entry_hardlink(entry));
    fuzz_touch(archive_entry_hardlink_w(entry));
    fuzz_touch(archive_entry_uname(entry));
    fuzz_touch(archive_entry_uname_w(entry));
    fuzz_touch(archive_entry_gname(entry));
    fuzz_touch(archive_entry_gname_w(entry));
    fuzz_touch(archive_entry_strmode(entry));
    fuzz_touch(archive_entry_fflags_text(entry));
    fuzz_touch(archive_entry_acl_text_w(entry, ARCHIVE_ENTRY_ACL_TYPE_ACCESS));
    fuzz_touch(archive_entry_acl_text_w(entry, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT));
    (void)archive_entry_size(entry);
    (void)archive_entry_mtime(entry);
    (void)archive_entry_rdevmajor(entry);
    (void)archive_entry_rdevminor(entry);

    const char* name = nullptr;
    const void* value = nullptr;
    std::size_t size = 0;
    // The iteration position lives in the entry, so it is reset first; the cap ends the loop even
    // if the list never does.
    archive_entry_xattr_reset(entry);
    for (int i = 0; i < 10000 && archive_entry_xattr_next(entry, &name, &value, &size) == ARCHIVE_OK; ++i) {
        fuzz_touch(name);
        if (size > 0 && value != nullptr) {
            // Reading the byte at size - 1 shows a size larger than its buffer; volatile keeps the
            // read from being optimized away.
            volatile unsigned char last = static_cast<const unsigned char*>(value)[size - 1];
            (void)last;
        }
    }
    std::int64_t offset = 0, length = 0;
    archive_entry_sparse_reset(entry);
    for (int i = 0; i < 100000 && archive_entry_sparse_next(entry, &offset, &length) == ARCHIVE_OK; ++i)
        ;

    // The clone is owned here and freed here, while the entry itself stays with the caller.
    archive_entry* copy = archive_entry_clone(entry);
    if (copy != nullptr) {
        fuzz_touch(archive_entry_pathname_w(copy));
        archive_entry_free(copy);
    }
}

// Multibyte conversions behave as in a UTF-8 session.
extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // libFuzzer calls this once, before the first input.
    std::setlocale(LC_ALL, "C.UTF-8");
    return 0;
}

#endif
