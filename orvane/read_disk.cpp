// Disk reader: turns a file on the disk into an entry (status, owner names,
// symbolic-link target, extended attributes).
#include "archive_private.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace {

struct archive_read_disk : archive {
    char link_mode;
    char follow_links;
    const char* (*gname_lookup)(void*, gid_t);
    void (*gname_cleanup)(void*);
    void* gname_data;
    const char* (*uname_lookup)(void*, uid_t);
    void (*uname_cleanup)(void*);
    void* uname_data;
};

const char* trivial_lookup_gname(void*, gid_t) { return nullptr; }
const char* trivial_lookup_uname(void*, uid_t) { return nullptr; }

int _archive_read_close(archive*) { return ARCHIVE_OK; }

int _archive_read_finish(archive* _a)
{
    auto* a = static_cast<archive_read_disk*>(_a);
    if (a->gname_cleanup != nullptr && a->gname_data != nullptr)
        a->gname_cleanup(a->gname_data);
    if (a->uname_cleanup != nullptr && a->uname_data != nullptr)
        a->uname_cleanup(a->uname_data);
    __archive_string_free(&a->error_string);
    a->magic = 0;
    std::unique_ptr<archive_read_disk> owner(a);
    return ARCHIVE_OK;
}

archive_vtable* archive_read_disk_vtable()
{
    static archive_vtable av = [] {
        archive_vtable v{};
        v.archive_close = _archive_read_close;
        v.archive_finish = _archive_read_finish;
        return v;
    }();
    return &av;
}

archive_read_disk* as_disk(archive* _a, const char* fn)
{
    __archive_check_magic(_a, ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_ANY, fn);
    return static_cast<archive_read_disk*>(_a);
}

// Reads the whole target: link targets may be as long as the system allows,
// and a cut target would silently point somewhere else.
bool read_link_target(const char* path, std::string& out)
{
    std::vector<char> buf(1024);
    for (;;) {
        ssize_t n = readlink(path, buf.data(), buf.size());
        if (n < 0)
            return false;
        if (static_cast<std::size_t>(n) < buf.size()) {
            out.assign(buf.data(), static_cast<std::size_t>(n));
            return true;
        }
        if (buf.size() >= (std::size_t{1} << 20)) {
            errno = ENAMETOOLONG;
            return false;
        }
        buf.resize(buf.size() * 2);
    }
}

// Extended attributes of the file (or of the link itself when the entry
// describes a link). Attributes that vanish between list and get are skipped.
int setup_xattrs(archive_read_disk* a, archive_entry* entry, int fd, const char* path)
{
    const bool is_link = archive_entry_filetype(entry) == AE_IFLNK;
    auto do_list = [&](char* list, std::size_t size) -> ssize_t {
        if (fd >= 0 && !is_link)
            return flistxattr(fd, list, size);
        return is_link || !a->follow_links ? llistxattr(path, list, size) : listxattr(path, list, size);
    };
    auto do_get = [&](const char* name, void* value, std::size_t size) -> ssize_t {
        if (fd >= 0 && !is_link)
            return fgetxattr(fd, name, value, size);
        return is_link || !a->follow_links ? lgetxattr(path, name, value, size) : getxattr(path, name, value, size);
    };

    ssize_t list_size = do_list(nullptr, 0);
    if (list_size <= 0)
        return ARCHIVE_OK;  // none, or not supported here
    std::vector<char> list(static_cast<std::size_t>(list_size));
    list_size = do_list(list.data(), list.size());
    if (list_size <= 0)
        return ARCHIVE_OK;
    list.resize(static_cast<std::size_t>(list_size));

    std::vector<char> value;
    for (std::size_t pos = 0; pos < list.size();) {
        const char* name = list.data() + pos;
        std::size_t len = strnlen(name, list.size() - pos);
        pos += len + 1;
        if (len == 0)
            continue;
        ssize_t vsize = do_get(name, nullptr, 0);
        if (vsize < 0)
            continue;
        value.resize(static_cast<std::size_t>(vsize));
        if (vsize > 0) {
            vsize = do_get(name, value.data(), value.size());
            if (vsize < 0)
                continue;
        }
        archive_entry_xattr_add_entry(entry, std::string(name, len).c_str(), value.data(),
                                      static_cast<std::size_t>(vsize));
    }
    return ARCHIVE_OK;
}

} // namespace

archive* archive_read_disk_new(void)
{
    auto a = orvane::make_nothrow<archive_read_disk>();
    if (!a)
        return nullptr;
    a->magic = ARCHIVE_READ_DISK_MAGIC;
    a->state = ARCHIVE_STATE_HEADER;
    a->vtable = archive_read_disk_vtable();
    a->gname_lookup = trivial_lookup_gname;
    a->uname_lookup = trivial_lookup_uname;
    return a.release();
}

int archive_read_disk_set_symlink_physical(archive* _a)
{
    auto* a = as_disk(_a, "archive_read_disk_set_symlink_physical");
    a->link_mode = 'P';
    a->follow_links = 0;
    return ARCHIVE_OK;
}

int archive_read_disk_set_symlink_logical(archive* _a)
{
    auto* a = as_disk(_a, "archive_read_disk_set_symlink_logical");
    a->link_mode = 'L';
    a->follow_links = 1;
    return ARCHIVE_OK;
}

int archive_read_disk_set_symlink_hybrid(archive* _a)
{
    auto* a = as_disk(_a, "archive_read_disk_set_symlink_hybrid");
    a->link_mode = 'H';
    a->follow_links = 1;
    return ARCHIVE_OK;
}

int archive_read_disk_set_gname_lookup(archive* _a, void* private_data,
                                       const char* (*lookup)(void*, gid_t), void (*cleanup)(void*))
{
    auto* a = as_disk(_a, "archive_read_disk_set_gname_lookup");
    if (a->gname_cleanup != nullptr && a->gname_data != nullptr)
        a->gname_cleanup(a->gname_data);
    a->gname_lookup = lookup;
    a->gname_cleanup = cleanup;
    a->gname_data = private_data;
    return ARCHIVE_OK;
}

int archive_read_disk_set_uname_lookup(archive* _a, void* private_data,
                                       const char* (*lookup)(void*, uid_t), void (*cleanup)(void*))
{
    auto* a = as_disk(_a, "archive_read_disk_set_uname_lookup");
    if (a->uname_cleanup != nullptr && a->uname_data != nullptr)
        a->uname_cleanup(a->uname_data);
    a->uname_lookup = lookup;
    a->uname_cleanup = cleanup;
    a->uname_data = private_data;
    return ARCHIVE_OK;
}

const char* archive_read_disk_gname(archive* _a, gid_t gid)
{
    auto* a = as_disk(_a, "archive_read_disk_gname");
    if (a->gname_lookup == nullptr)
        return nullptr;
    return a->gname_lookup(a->gname_data, gid);
}

const char* archive_read_disk_uname(archive* _a, uid_t uid)
{
    auto* a = as_disk(_a, "archive_read_disk_uname");
    if (a->uname_lookup == nullptr)
        return nullptr;
    return a->uname_lookup(a->uname_data, uid);
}

int archive_read_disk_entry_from_file(archive* _a, archive_entry* entry, int fd, const struct stat* st)
{
    auto* a = as_disk(_a, "archive_read_disk_entry_from_file");
    archive_clear_error(a);
    const char* path = archive_entry_sourcepath(entry);
    if (path == nullptr)
        path = archive_entry_pathname(entry);

    struct stat s;
    if (st == nullptr) {
        if (fd >= 0) {
            if (fstat(fd, &s) != 0) {
                archive_set_error(a, errno, "Can't fstat");
                return ARCHIVE_FAILED;
            }
        } else {
            int r = a->follow_links ? stat(path ? path : "", &s) : lstat(path ? path : "", &s);
            if (r != 0) {
                archive_set_error(a, errno, "Can't lstat %s", path ? path : "");
                return ARCHIVE_FAILED;
            }
        }
        st = &s;
    }
    archive_entry_copy_stat(entry, st);

    if (const char* name = archive_read_disk_uname(a, archive_entry_uid(entry)))
        archive_entry_copy_uname(entry, name);
    if (const char* name = archive_read_disk_gname(a, archive_entry_gid(entry)))
        archive_entry_copy_gname(entry, name);

    if (S_ISLNK(st->st_mode)) {
        std::string target;
        if (!read_link_target(path ? path : "", target)) {
            archive_set_error(a, errno, "Couldn't read link data");
            return ARCHIVE_FAILED;
        }
        archive_entry_copy_symlink(entry, target.c_str());
    }

    // ACLs and file flags are not read on this platform; extended
    // attributes are.
    int r = ARCHIVE_OK;
    if (path != nullptr)
        r = setup_xattrs(a, entry, fd, path);
    return r;
}
