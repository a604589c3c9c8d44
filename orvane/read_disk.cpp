// Disk reader: turns a file on the disk into an entry (status, owner names,
// symbolic-link target, extended attributes, POSIX ACLs).
#include "archive_error.h"
#include "archive_private.h"

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace {

// A caller's lookup of the names of `Id`s with its private data, which its
// cleanup releases when the lookup is replaced and with the handle.
template <class Id>
struct name_lookup {
    const char* (*lookup)(void*, Id);
    void (*cleanup)(void*);
    void* data;

    void release()
    {
        if (cleanup != nullptr && data != nullptr)
            cleanup(data);
    }
    void replace(void* private_data, const char* (*l)(void*, Id), void (*c)(void*))
    {
        release();
        lookup = l;
        cleanup = c;
        data = private_data;
    }
    const char* find(Id id) const { return lookup == nullptr ? nullptr : lookup(data, id); }
};

struct archive_read_disk : archive {
    char link_mode;
    char follow_links;
    name_lookup<gid_t> gname;
    name_lookup<uid_t> uname;
    int metadata = ARCHIVE_READDISK_XATTRS;
};

const char* trivial_lookup_gname(void*, gid_t) { return nullptr; }
const char* trivial_lookup_uname(void*, uid_t) { return nullptr; }

int _archive_read_close(archive*) { return ARCHIVE_OK; }

int _archive_read_finish(archive* _a)
{
    auto* a = static_cast<archive_read_disk*>(_a);
    a->gname.release();
    a->uname.release();
    __archive_string_free(&a->error_string);
    a->magic = 0;
    std::unique_ptr<archive_read_disk> owner(a);
    return ARCHIVE_OK;
}

archive_vtable* archive_read_disk_vtable()
{
    // A reading handle writes nothing.
    static archive_vtable av{_archive_read_close, _archive_read_finish, nullptr, nullptr, nullptr, nullptr};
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

// The namespaces worth keeping: system.* holds the ACLs (read as ACLs) and
// other kernel-made values that cannot be set back; trusted.* is listed
// only to root anyway.
bool wanted_xattr(std::string_view name)
{
    return name.starts_with("user.") || name.starts_with("security.") || name.starts_with("trusted.");
}

constexpr std::string_view acl_access_name = "system.posix_acl_access";
constexpr std::string_view acl_default_name = "system.posix_acl_default";

// Reads attributes of the open file when there is one (no second lookup
// of the name), else of the name itself, never through a final link.
class xattr_source {
public:
    xattr_source(int fd, const char* path, bool follow) : fd_(fd), path_(path), follow_(follow) {}
    ssize_t list(char* out, std::size_t size) const
    {
        if (fd_ >= 0)
            return flistxattr(fd_, out, size);
        return follow_ ? listxattr(path_, out, size) : llistxattr(path_, out, size);
    }
    ssize_t get(const char* name, void* out, std::size_t size) const
    {
        if (fd_ >= 0)
            return fgetxattr(fd_, name, out, size);
        return follow_ ? getxattr(path_, name, out, size) : lgetxattr(path_, name, out, size);
    }
    // The value of `name`, or nothing when it is gone or unreadable. Most
    // values fit the buffer as it is, so one call does; a larger one is
    // asked for its size first (again when it grew meanwhile).
    bool value(const char* name, std::vector<char>& out) const
    {
        return fetch(out, [&](char* buf, std::size_t size) { return get(name, buf, size); });
    }
    bool names(std::vector<char>& out) const
    {
        return fetch(out, [&](char* buf, std::size_t size) { return list(buf, size); });
    }
private:
    template <class Call>
    static bool fetch(std::vector<char>& out, Call call)
    {
        out.resize(std::max<std::size_t>(out.capacity(), 1024));
        ssize_t n = call(out.data(), out.size());
        for (int tries = 0; n < 0 && errno == ERANGE && tries < 4; ++tries) {
            const ssize_t size = call(nullptr, 0);
            if (size < 0)
                return false;
            out.resize(static_cast<std::size_t>(size) + 1);
            n = call(out.data(), out.size());
        }
        if (n < 0)
            return false;
        out.resize(static_cast<std::size_t>(n));
        return true;
    }

    int fd_;
    const char* path_;
    bool follow_;
};

// Kernel layout of an ACL attribute: a 4-byte version (2), then 8-byte
// entries of tag (2), permissions (2) and id (4), little-endian.
constexpr std::uint32_t acl_xattr_version = 2;
enum : std::uint16_t {
    ACL_X_USER_OBJ = 0x01,
    ACL_X_USER = 0x02,
    ACL_X_GROUP_OBJ = 0x04,
    ACL_X_GROUP = 0x08,
    ACL_X_MASK = 0x10,
    ACL_X_OTHER = 0x20,
};

std::uint32_t le_bytes(const char* p, int n)
{
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(p[i]);
    return v;
}

// Adds the ACL of one attribute to the entry. An access ACL of only the
// three base entries says no more than the mode and is left out.
int add_acl(archive_read_disk* a, archive_entry* entry, const std::vector<char>& raw, int type)
{
    if (raw.size() < 4 || (raw.size() - 4) % 8 != 0 || le_bytes(raw.data(), 4) != acl_xattr_version)
        return orvane::warn(a, ARCHIVE_ERRNO_FILE_FORMAT, "Unrecognized ACL layout");
    const std::size_t count = (raw.size() - 4) / 8;
    if (type == ARCHIVE_ENTRY_ACL_TYPE_ACCESS && count <= 3)
        return ARCHIVE_OK;
    // The owning group's entry of an access ACL becomes the group bits of
    // the mode; it is stored as what the mask lets through, so that a
    // restore without ACLs never grants that group more than it had.
    int mask = 7;
    for (std::size_t i = 0; i < count; ++i)
        if (le_bytes(raw.data() + 4 + i * 8, 2) == ACL_X_MASK)
            mask = static_cast<int>(le_bytes(raw.data() + 4 + i * 8 + 2, 2) & 7);
    for (std::size_t i = 0; i < count; ++i) {
        const char* p = raw.data() + 4 + i * 8;
        const auto tag = static_cast<std::uint16_t>(le_bytes(p, 2));
        int perm = static_cast<int>(le_bytes(p + 2, 2) & 7);
        if (tag == ACL_X_GROUP_OBJ && type == ARCHIVE_ENTRY_ACL_TYPE_ACCESS)
            perm &= mask;
        const std::uint32_t id = le_bytes(p + 4, 4);
        int ae_tag;
        const char* name = nullptr;
        switch (tag) {
        case ACL_X_USER_OBJ: ae_tag = ARCHIVE_ENTRY_ACL_USER_OBJ; break;
        case ACL_X_GROUP_OBJ: ae_tag = ARCHIVE_ENTRY_ACL_GROUP_OBJ; break;
        case ACL_X_MASK: ae_tag = ARCHIVE_ENTRY_ACL_MASK; break;
        case ACL_X_OTHER: ae_tag = ARCHIVE_ENTRY_ACL_OTHER; break;
        case ACL_X_USER:
            ae_tag = ARCHIVE_ENTRY_ACL_USER;
            name = archive_read_disk_uname(a, static_cast<uid_t>(id));
            break;
        case ACL_X_GROUP:
            ae_tag = ARCHIVE_ENTRY_ACL_GROUP;
            name = archive_read_disk_gname(a, static_cast<gid_t>(id));
            break;
        default:
            return orvane::warn(a, ARCHIVE_ERRNO_FILE_FORMAT, "Unrecognized ACL entry tag %u", tag);
        }
        const bool named = ae_tag == ARCHIVE_ENTRY_ACL_USER || ae_tag == ARCHIVE_ENTRY_ACL_GROUP;
        archive_entry_acl_add_entry(entry, type, perm, ae_tag, named ? static_cast<int>(id) : -1, name);
    }
    return ARCHIVE_OK;
}

// Extended attributes and ACLs of the file (or of the link itself when the
// entry describes a link). Attributes that vanish between list and get are
// skipped; a file system without attributes simply has none.
int setup_metadata(archive_read_disk* a, archive_entry* entry, int fd, const char* path)
{
    if ((a->metadata & (ARCHIVE_READDISK_XATTRS | ARCHIVE_READDISK_ACLS)) == 0)
        return ARCHIVE_OK;
    const bool is_link = archive_entry_filetype(entry) == AE_IFLNK;
    const xattr_source src(is_link ? -1 : fd, path, a->follow_links && !is_link);

    std::vector<char> list;
    if (!src.names(list) || list.empty())
        return ARCHIVE_OK;

    int ret = ARCHIVE_OK;
    std::vector<char> value;
    for (std::size_t pos = 0; pos < list.size();) {
        const char* name = list.data() + pos;
        const std::size_t len = strnlen(name, list.size() - pos);
        pos += len + 1;
        const std::string_view n(name, len);
        if (n.empty())
            continue;
        if (n == acl_access_name || n == acl_default_name) {
            if ((a->metadata & ARCHIVE_READDISK_ACLS) && src.value(std::string(n).c_str(), value)) {
                const int type = n == acl_access_name ? ARCHIVE_ENTRY_ACL_TYPE_ACCESS : ARCHIVE_ENTRY_ACL_TYPE_DEFAULT;
                ret = std::min(ret, add_acl(a, entry, value, type));
            }
            continue;
        }
        if (!(a->metadata & ARCHIVE_READDISK_XATTRS) || !wanted_xattr(n))
            continue;
        const std::string key(n);
        if (!src.value(key.c_str(), value))
            continue;
        archive_entry_xattr_add_entry(entry, key.c_str(), value.data(), value.size());
    }
    return ret;
}

} // namespace

archive* archive_read_disk_new(void)
{
    auto a = orvane::new_handle<archive_read_disk>(ARCHIVE_READ_DISK_MAGIC, ARCHIVE_STATE_HEADER, archive_read_disk_vtable());
    if (!a)
        return nullptr;
    a->gname.lookup = trivial_lookup_gname;
    a->uname.lookup = trivial_lookup_uname;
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

int archive_read_disk_set_metadata(archive* _a, int what)
{
    auto* a = as_disk(_a, "archive_read_disk_set_metadata");
    a->metadata = what & (ARCHIVE_READDISK_XATTRS | ARCHIVE_READDISK_ACLS);
    return ARCHIVE_OK;
}

int archive_read_disk_set_gname_lookup(archive* _a, void* private_data,
                                       const char* (*lookup)(void*, gid_t), void (*cleanup)(void*))
{
    as_disk(_a, "archive_read_disk_set_gname_lookup")->gname.replace(private_data, lookup, cleanup);
    return ARCHIVE_OK;
}

int archive_read_disk_set_uname_lookup(archive* _a, void* private_data,
                                       const char* (*lookup)(void*, uid_t), void (*cleanup)(void*))
{
    as_disk(_a, "archive_read_disk_set_uname_lookup")->uname.replace(private_data, lookup, cleanup);
    return ARCHIVE_OK;
}

const char* archive_read_disk_gname(archive* _a, gid_t gid)
{
    return as_disk(_a, "archive_read_disk_gname")->gname.find(gid);
}

const char* archive_read_disk_uname(archive* _a, uid_t uid)
{
    return as_disk(_a, "archive_read_disk_uname")->uname.find(uid);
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
            if (fstat(fd, &s) != 0)
                return orvane::failed(a, errno, "Can't fstat");
        } else {
            int r = a->follow_links ? stat(path ? path : "", &s) : lstat(path ? path : "", &s);
            if (r != 0)
                return orvane::failed(a, errno, "Can't lstat %s", path ? path : "");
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
        if (!read_link_target(path ? path : "", target))
            return orvane::failed(a, errno, "Couldn't read link data");
        archive_entry_copy_symlink(entry, target.c_str());
    }

    // File flags are not read on this platform; extended attributes and
    // ACLs are, as asked.
    int r = ARCHIVE_OK;
    if (path != nullptr)
        r = setup_metadata(a, entry, fd, path);
    return r;
}
