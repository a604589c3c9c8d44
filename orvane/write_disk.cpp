// Disk writer: restores entries as files, directories, links, devices and
// FIFOs, keeps every restore inside the target tree, and applies metadata.
#include "archive_private.h"
#include "checked.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace {

// Work bits; the first five share the values of the option flags.
constexpr int DO_OWNER = ARCHIVE_EXTRACT_OWNER;
constexpr int DO_TIMES = ARCHIVE_EXTRACT_TIME;
constexpr int DO_ACLS = ARCHIVE_EXTRACT_ACL;
constexpr int DO_FFLAGS = ARCHIVE_EXTRACT_FFLAGS;
constexpr int DO_XATTRS = ARCHIVE_EXTRACT_XATTR;
constexpr int DO_MODE_FORCE = 0x40000000;
constexpr int DO_MODE_BASE = 0x20000000;
constexpr int DO_SUID = 0x10000000;
constexpr int DO_SUID_CHECK = 0x08000000;
constexpr int DO_SGID = 0x04000000;
constexpr int DO_SGID_CHECK = 0x02000000;
constexpr int DO_MODE = DO_MODE_BASE | DO_SUID | DO_SGID;

// Names longer than this are reached through descriptors of their leading
// directories, in steps of at most deep_path_step bytes.
constexpr std::size_t deep_path_limit = 1024;
constexpr std::size_t deep_path_step = 1016;

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(const unique_fd&) = delete;
    unique_fd& operator=(const unique_fd&) = delete;
    ~unique_fd() { reset(); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    int get() const { return fd_; }
    int dir() const { return fd_ >= 0 ? fd_ : AT_FDCWD; }

private:
    int fd_ = -1;
};

struct entry_deleter {
    void operator()(archive_entry* e) const { archive_entry_free(e); }
};

struct fixup {
    mode_t mode;
    time_t atime;
    time_t mtime;
    long atime_nsec;
    long mtime_nsec;
    unsigned long fflags_set;
    int work;
    std::string name;
    // The directory this record is for; at close, whatever the name then
    // reaches is changed only when it is still this object.
    dev_t dev;
    ino_t ino;
    bool has_id;
    // With DO_ACLS: attribute name and value of each ACL, set after the mode.
    std::vector<std::pair<std::string, std::string>> acls;
};

struct archive_write_disk : archive {
    mode_t saved_umask;
    // Records in creation order; close sorts a copy of the order.
    std::vector<std::unique_ptr<fixup>> fixup_list;
    fixup* entry_fixup;
    uid_t process_euid;
    dev_t skip_dev;
    ino_t skip_ino;
    time_t start_time;
    gid_t (*group_lookup)(void*, const char*, gid_t);
    void (*group_lookup_cleanup)(void*);
    void* group_lookup_data;
    uid_t (*user_lookup)(void*, const char*, uid_t);
    void (*user_lookup_cleanup)(void*);
    void* user_lookup_data;
    std::string safe_path;
    struct stat disk_stat;
    bool disk_stat_valid;
    std::unique_ptr<archive_entry, entry_deleter> entry;
    char* name;
    std::string name_buffer;
    int pending;
    int deferred;
    int flags;
    unique_fd fd;
    std::int64_t offset;
    std::int64_t fd_offset;
    std::int64_t filesize;
    // Directory that `name` is relative to, when a deep name was shortened;
    // kept until finish-entry so that the metadata reaches the same object.
    unique_fd name_dir;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    // Identity of the directory that this entry created or kept, for its
    // fix-up record.
    dev_t dir_dev;
    ino_t dir_ino;
    bool dir_id_valid;
};

// The platform has no way to report unsupported attributes per file, so
// the warning is given once per process.
bool warned_xattrs = false;

uid_t trivial_lookup_uid(void*, const char*, uid_t uid) { return uid; }
gid_t trivial_lookup_gid(void*, const char*, gid_t gid) { return gid; }

archive_write_disk* as_disk(archive* _a, unsigned int states, const char* fn)
{
    __archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, states, fn);
    return static_cast<archive_write_disk*>(_a);
}

int set_error_errno(archive_write_disk* a, int err, const char* msg)
{
    archive_set_error(a, err, "%s", msg);
    return ARCHIVE_FAILED;
}

fixup* new_fixup(archive_write_disk* a, std::string name, bool has_id, dev_t dev, ino_t ino)
{
    auto f = std::make_unique<fixup>();
    f->name = std::move(name);
    f->has_id = has_id;
    f->dev = dev;
    f->ino = ino;
    a->fixup_list.push_back(std::move(f));
    return a->fixup_list.back().get();
}

fixup* current_fixup(archive_write_disk* a)
{
    if (a->entry_fixup == nullptr) {
        const char* p = archive_entry_pathname(a->entry.get());
        a->entry_fixup = new_fixup(a, p ? p : "", a->dir_id_valid, a->dir_dev, a->dir_ino);
    }
    return a->entry_fixup;
}

int lazy_stat(archive_write_disk* a)
{
    if (a->disk_stat_valid)
        return ARCHIVE_OK;
    int r = a->fd.get() >= 0 ? fstat(a->fd.get(), &a->disk_stat)
                             : fstatat(a->name_dir.dir(), a->name, &a->disk_stat, AT_SYMLINK_NOFOLLOW);
    if (r != 0) {
        archive_set_error(a, errno, "Couldn't stat file");
        return ARCHIVE_WARN;
    }
    a->disk_stat_valid = true;
    return ARCHIVE_OK;
}

// Opens the directory holding the tail of `path` when the whole text is too
// long for one system call. Returns the directory to use (AT_FDCWD or a
// descriptor kept in `holder`) and leaves the relative tail in `rest`;
// -1 with errno when a leading directory cannot be opened.
int open_long_parent(std::string_view path, unique_fd& holder, std::string& rest)
{
    int dir = AT_FDCWD;
    while (path.size() > deep_path_limit) {
        std::size_t cut = path.rfind('/', deep_path_step);
        if (cut == std::string_view::npos || cut == 0) {
            errno = ENAMETOOLONG;
            return -1;
        }
        std::string head(path.substr(0, cut));
        int nfd = openat(dir, head.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (nfd < 0)
            return -1;
        holder.reset(nfd);
        dir = nfd;
        path = path.substr(cut);
        while (!path.empty() && path.front() == '/')
            path.remove_prefix(1);
    }
    rest.assign(path);
    return dir;
}

int lstat_path(std::string_view path, struct stat* st)
{
    unique_fd holder;
    std::string rest;
    int dir = open_long_parent(path, holder, rest);
    if (dir == -1)
        return -1;
    return fstatat(dir, rest.c_str(), st, AT_SYMLINK_NOFOLLOW);
}

int unlink_path(std::string_view path)
{
    unique_fd holder;
    std::string rest;
    int dir = open_long_parent(path, holder, rest);
    if (dir == -1)
        return -1;
    return unlinkat(dir, rest.c_str(), 0);
}

// Cleans `name_buffer` in place: single slashes, no "." elements, no
// trailing slash; ".." is refused when asked.
int cleanup_pathname(archive_write_disk* a)
{
    const std::string& in = a->name_buffer;
    if (in.empty()) {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Invalid empty pathname");
        return ARCHIVE_FAILED;
    }
    const bool absolute = in.front() == '/';
    std::string out;
    std::size_t i = 0;
    while (i < in.size()) {
        while (i < in.size() && in[i] == '/')
            ++i;
        std::size_t end = in.find('/', i);
        if (end == std::string::npos)
            end = in.size();
        std::string_view elem(in.data() + i, end - i);
        i = end;
        if (elem.empty() || elem == ".")
            continue;
        if (elem == ".." && (a->flags & ARCHIVE_EXTRACT_SECURE_NODOTDOT)) {
            archive_set_error(a, ARCHIVE_ERRNO_MISC, "Path contains '..'");
            return ARCHIVE_FAILED;
        }
        if (!out.empty())
            out += '/';
        out += elem;
    }
    if (absolute)
        out.insert(0, 1, '/');
    else if (out.empty())
        out = ".";
    a->name_buffer = std::move(out);
    a->name = a->name_buffer.data();
    return ARCHIVE_OK;
}

bool older(const struct stat& st, archive_entry* entry)
{
    const time_t sec = archive_entry_mtime(entry);
    if (st.st_mtim.tv_sec != sec)
        return st.st_mtim.tv_sec < sec;
    return st.st_mtim.tv_nsec < archive_entry_mtime_nsec(entry);
}

bool entry_is_dir(archive_write_disk* a)
{
    return (a->mode & AE_IFMT) == AE_IFDIR && archive_entry_hardlink(a->entry.get()) == nullptr;
}

// The rules that keep an existing object `st` in place. They run before
// anything removes that object, whichever step would remove it. An
// existing directory for a directory entry is kept without complaint.
int keep_existing(archive_write_disk* a, const struct stat& st, int err = EEXIST)
{
    const bool both_dirs = S_ISDIR(st.st_mode) && entry_is_dir(a);
    if ((a->flags & ARCHIVE_EXTRACT_NO_OVERWRITE) && !both_dirs)
        return set_error_errno(a, err, "Already exists");
    if ((a->flags & ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER) && !S_ISDIR(st.st_mode) && !older(st, a->entry.get())) {
        archive_set_error(a, 0, "File on disk is not older; skipping.");
        return ARCHIVE_FAILED;
    }
    if (a->skip_dev != 0 && a->skip_ino != 0 && st.st_dev == a->skip_dev && st.st_ino == a->skip_ino) {
        archive_set_error(a, 0, "Refusing to overwrite archive");
        return ARCHIVE_FAILED;
    }
    return ARCHIVE_OK;
}

// Refuses to restore through a symbolic link. Only the part of the name
// that differs from the last name that passed is examined again.
int check_symlinks(archive_write_disk* a)
{
    std::string_view name(a->name);
    std::string_view safe(a->safe_path);
    std::size_t pos = 0;
    while (pos < name.size() && pos < safe.size() && name[pos] == safe[pos])
        ++pos;
    // Only whole elements are skipped: "a/b" is not checked by "a/bc".
    const bool name_ends = pos == name.size() || name[pos] == '/';
    const bool safe_ends = pos == safe.size() || safe[pos] == '/';
    if (!(name_ends && safe_ends)) {
        std::size_t slash = name.rfind('/', pos == 0 ? 0 : pos - 1);
        pos = slash == std::string_view::npos ? 0 : slash;
    }
    while (pos < name.size()) {
        while (pos < name.size() && name[pos] == '/')
            ++pos;
        if (pos >= name.size())
            break;
        std::size_t end = name.find('/', pos);
        if (end == std::string_view::npos)
            end = name.size();
        pos = end;
        std::string_view prefix = name.substr(0, end);
        struct stat st;
        if (lstat_path(prefix, &st) != 0) {
            if (errno == ENOENT)
                break;
            continue;
        }
        if (!S_ISLNK(st.st_mode))
            continue;
        std::string p(prefix);
        if (end == name.size()) {
            if (int r = keep_existing(a, st); r != ARCHIVE_OK)
                return r;
            a->safe_path.clear();
            if (unlink_path(p) != 0) {
                archive_set_error(a, errno, "Could not remove symlink %s", p.c_str());
                return ARCHIVE_FAILED;
            }
            a->disk_stat_valid = false;
            if (archive_entry_filetype(a->entry.get()) != AE_IFLNK)
                archive_set_error(a, 0, "Removing symlink %s", p.c_str());
            return ARCHIVE_OK;
        }
        if (!(a->flags & ARCHIVE_EXTRACT_UNLINK)) {
            archive_set_error(a, 0, "Cannot extract through symlink %s", p.c_str());
            return ARCHIVE_FAILED;
        }
        a->safe_path.clear();
        if (unlink_path(p) != 0) {
            archive_set_error(a, 0, "Cannot remove intervening symlink %s", p.c_str());
            return ARCHIVE_FAILED;
        }
        a->disk_stat_valid = false;
    }
    a->safe_path.assign(name);
    return ARCHIVE_OK;
}

// A hard link makes an existing object reachable, and writable when the
// entry carries data, so its target gets the checks that names get: with
// the secure options it must not start at "/", climb out with "..", or
// pass through a symbolic link. The archive being read is never a target.
int check_hardlink_target(archive_write_disk* a, const char* target)
{
    std::string_view t(target);
    const int secure = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;
    if ((a->flags & secure) && !t.empty() && t.front() == '/') {
        archive_set_error(a, ARCHIVE_ERRNO_MISC, "Hard-link target is absolute");
        return ARCHIVE_FAILED;
    }
    if (a->flags & ARCHIVE_EXTRACT_SECURE_NODOTDOT) {
        for (std::size_t i = 0; i <= t.size();) {
            std::size_t end = t.find('/', i);
            if (end == std::string_view::npos)
                end = t.size();
            if (t.substr(i, end - i) == "..") {
                archive_set_error(a, ARCHIVE_ERRNO_MISC, "Path contains '..'");
                return ARCHIVE_FAILED;
            }
            i = end + 1;
        }
    }
    if (a->flags & ARCHIVE_EXTRACT_SECURE_SYMLINKS) {
        // The last element may itself be a link: link() does not follow it,
        // and writing data refuses it.
        for (std::size_t end = t.find('/', 1); end != std::string_view::npos; end = t.find('/', end + 1)) {
            struct stat st;
            std::string_view prefix = t.substr(0, end);
            if (lstat_path(prefix, &st) == 0 && S_ISLNK(st.st_mode)) {
                archive_set_error(a, 0, "Cannot extract through symlink %s", std::string(prefix).c_str());
                return ARCHIVE_FAILED;
            }
        }
    }
    struct stat st;
    if (a->skip_dev != 0 && a->skip_ino != 0 && lstat_path(t, &st) == 0 && st.st_dev == a->skip_dev &&
        st.st_ino == a->skip_ino) {
        archive_set_error(a, 0, "Refusing to overwrite archive");
        return ARCHIVE_FAILED;
    }
    return ARCHIVE_OK;
}

// Full name of `path` (relative to name_dir) as seen from the working
// directory, for fix-up records.
std::string full_name(archive_write_disk* a, std::string_view path)
{
    std::string s(a->name_buffer.data(), static_cast<std::size_t>(a->name - a->name_buffer.data()));
    s += path;
    return s;
}

int create_dir(archive_write_disk* a, std::string_view path)
{
    const int dir = a->name_dir.dir();
    const std::size_t slash = path.rfind('/');
    std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (last.empty() || last == "." || last == "..") {
        if (slash == std::string_view::npos)
            return ARCHIVE_OK;
        return create_dir(a, path.substr(0, slash));
    }
    const std::string p(path);
    struct stat st{};
    if (fstatat(dir, p.c_str(), &st, 0) == 0) {
        if (S_ISDIR(st.st_mode))
            return ARCHIVE_OK;
        if (a->flags & ARCHIVE_EXTRACT_NO_OVERWRITE) {
            archive_set_error(a, EEXIST, "Can't create directory '%s'", p.c_str());
            return ARCHIVE_FAILED;
        }
        a->safe_path.clear();
        if (unlinkat(dir, p.c_str(), 0) != 0) {
            archive_set_error(a, errno, "Can't create directory '%s': Conflicting file cannot be removed",
                              p.c_str());
            return ARCHIVE_FAILED;
        }
    } else if (errno != ENOENT && errno != ENOTDIR) {
        archive_set_error(a, errno, "Can't test directory '%s'", p.c_str());
        return ARCHIVE_FAILED;
    } else if (slash != std::string_view::npos) {
        int r = create_dir(a, path.substr(0, slash));
        if (r != ARCHIVE_OK)
            return r;
    }
    const mode_t final_mode = ~a->saved_umask & 0777;
    const mode_t m = (final_mode | 0700) & 0775;
    if (mkdirat(dir, p.c_str(), m) == 0) {
        if (m != final_mode) {
            const bool has_id = fstatat(dir, p.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            fixup* f = new_fixup(a, full_name(a, p), has_id, st.st_dev, st.st_ino);
            f->work |= DO_MODE_BASE;
            f->mode = S_IFDIR | final_mode;
        }
        return ARCHIVE_OK;
    }
    const int err = errno;
    if (fstatat(dir, p.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode))
        return ARCHIVE_OK;
    archive_set_error(a, err, "Failed to create dir '%s'", p.c_str());
    return ARCHIVE_FAILED;
}

void create_parent_dir(archive_write_disk* a)
{
    std::string_view name(a->name);
    std::size_t slash = name.rfind('/');
    if (slash != std::string_view::npos)
        create_dir(a, name.substr(0, slash));
}

// Walks into the leading directories of a name too long for the system,
// creating them, so that `name` becomes short and relative to name_dir.
void edit_deep_directories(archive_write_disk* a)
{
    a->name_dir.reset();
    while (std::strlen(a->name) > deep_path_limit) {
        std::string_view rest(a->name);
        std::size_t cut = rest.rfind('/', deep_path_step);
        if (cut == std::string_view::npos || cut == 0)
            return;  // one element too long: creation will say so
        std::string head(rest.substr(0, cut));
        if (create_dir(a, head) != ARCHIVE_OK)
            return;
        int nfd = openat(a->name_dir.dir(), head.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (nfd < 0)
            return;
        a->name_dir.reset(nfd);
        a->name += cut + 1;
    }
}

// Opens a hard link's data target for rewriting. The target must be a
// regular file reached without following a final symbolic link; a FIFO or
// device reached this way would block or receive the data.
int open_link_for_data(archive_write_disk* a)
{
    // Looked at before opening: opening a device can act on it.
    struct stat before;
    if (fstatat(a->name_dir.dir(), a->name, &before, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISREG(before.st_mode))
        return EINVAL;
    if (a->skip_dev != 0 && a->skip_ino != 0 && before.st_dev == a->skip_dev && before.st_ino == a->skip_ino)
        return EINVAL;
    int fd = openat(a->name_dir.dir(), a->name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (st.st_dev != before.st_dev || st.st_ino != before.st_ino)
        err = EINVAL;  // replaced between the look and the open
    else if (ftruncate(fd, 0) != 0)
        err = errno;
    if (err != 0) {
        ::close(fd);
        return err;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    a->fd.reset(fd);
    return 0;
}

// Returns 0 or the system error number.
int create_filesystem_object(archive_write_disk* a)
{
    const int dir = a->name_dir.dir();
    const mode_t final_mode = a->mode & 07777;
    mode_t m = final_mode & 0777;
    int r = 0;

    if (const char* linkname = archive_entry_hardlink(a->entry.get())) {
        unique_fd holder;
        std::string rest;
        int tdir = open_long_parent(linkname, holder, rest);
        if (tdir == -1)
            return errno;
        if (linkat(tdir, rest.c_str(), dir, a->name, 0) != 0)
            return errno;
        a->safe_path.clear();  // the target may be a symbolic link
        if (a->filesize <= 0) {
            a->pending = 0;
            a->deferred = 0;
            return 0;
        }
        if (int e = open_link_for_data(a)) {
            // No second name is left for an object that takes no data.
            unlinkat(dir, a->name, 0);
            return e;
        }
    } else if (const char* target = archive_entry_symlink(a->entry.get())) {
        a->safe_path.clear();
        r = symlinkat(target, dir, a->name);
    } else {
        switch (a->mode & AE_IFMT) {
        case AE_IFIFO:
            r = mkfifoat(dir, a->name, m);
            break;
        case AE_IFCHR:
            r = mknodat(dir, a->name, m | S_IFCHR, archive_entry_rdev(a->entry.get()));
            break;
        case AE_IFBLK:
            r = mknodat(dir, a->name, m | S_IFBLK, archive_entry_rdev(a->entry.get()));
            break;
        case AE_IFDIR:
            m = (m | 0700) & 0775;
            r = mkdirat(dir, a->name, m);
            if (r == 0) {
                struct stat st{};
                a->dir_id_valid = fstatat(dir, a->name, &st, AT_SYMLINK_NOFOLLOW) == 0;
                a->dir_dev = st.st_dev;
                a->dir_ino = st.st_ino;
                a->deferred |= a->pending & DO_TIMES;
                a->pending &= ~DO_TIMES;
                if (m != final_mode || (a->flags & ARCHIVE_EXTRACT_PERM))
                    a->deferred |= a->pending & DO_MODE;
                a->pending &= ~DO_MODE;
            }
            break;
        default: {
            int fd = openat(dir, a->name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, m);
            if (fd < 0)
                r = -1;
            else
                a->fd.reset(fd);
            break;
        }
        }
    }
    if (r != 0)
        return errno;
    if (m == final_mode)
        a->pending &= ~DO_MODE;
    return 0;
}

int restore_entry(archive_write_disk* a)
{
    const int dir = a->name_dir.dir();
    const bool is_dir = entry_is_dir(a);
    struct stat st;

    if ((a->flags & ARCHIVE_EXTRACT_UNLINK) && !is_dir) {
        if (fstatat(dir, a->name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (int r = keep_existing(a, st); r != ARCHIVE_OK)
                return r;
            if (S_ISLNK(st.st_mode))
                a->safe_path.clear();
        }
        if (unlinkat(dir, a->name, 0) == 0) {
            a->disk_stat_valid = false;
        } else if (errno != ENOENT) {
            if (unlinkat(dir, a->name, AT_REMOVEDIR) == 0)
                a->disk_stat_valid = false;
            else
                return set_error_errno(a, errno, "Could not unlink");
        }
    }

    int e = create_filesystem_object(a);
    if ((e == ENOTDIR || e == ENOENT) && !(a->flags & ARCHIVE_EXTRACT_NO_AUTODIR)) {
        create_parent_dir(a);
        e = create_filesystem_object(a);
    }
    if (e == EISDIR && (a->flags & ARCHIVE_EXTRACT_NO_OVERWRITE))
        return set_error_errno(a, e, "Already exists");
    if (e == EISDIR) {
        if (unlinkat(dir, a->name, AT_REMOVEDIR) != 0)
            return set_error_errno(a, errno, "Can't remove already-existing dir");
        a->disk_stat_valid = false;
        e = create_filesystem_object(a);
    }
    if (e == EEXIST) {
        // A symbolic link to a directory counts as that directory, unless
        // links are not to be trusted: then it is replaced like a file.
        int r = -1;
        if (is_dir && !(a->flags & ARCHIVE_EXTRACT_SECURE_SYMLINKS))
            r = fstatat(dir, a->name, &st, 0);
        if (r != 0 || !S_ISDIR(st.st_mode))
            r = fstatat(dir, a->name, &st, AT_SYMLINK_NOFOLLOW);
        if (r != 0)
            return set_error_errno(a, errno, "Can't stat existing object");
        a->disk_stat = st;
        a->disk_stat_valid = true;
        if (int k = keep_existing(a, st); k != ARCHIVE_OK)
            return k;
        if (!S_ISDIR(st.st_mode)) {
            if (S_ISLNK(st.st_mode))
                a->safe_path.clear();
            if (unlinkat(dir, a->name, 0) != 0)
                return set_error_errno(a, errno, "Can't unlink already-existing object");
            a->disk_stat_valid = false;
            e = create_filesystem_object(a);
        } else if (!is_dir) {
            if (unlinkat(dir, a->name, AT_REMOVEDIR) != 0)
                return set_error_errno(a, errno, "Can't remove already-existing dir");
            a->disk_stat_valid = false;
            e = create_filesystem_object(a);
        } else if (a->flags & ARCHIVE_EXTRACT_NO_OVERWRITE) {
            // Kept as it is, its metadata included.
            e = 0;
            a->pending = 0;
        } else {
            e = 0;
            a->dir_id_valid = true;
            a->dir_dev = st.st_dev;
            a->dir_ino = st.st_ino;
            if ((st.st_mode & (AE_IFMT | 07777)) != a->mode && (a->pending & DO_MODE_FORCE))
                a->deferred |= a->pending & DO_MODE;
        }
    }
    if (e != 0) {
        archive_set_error(a, e, "Can't create '%s'", a->name);
        return ARCHIVE_FAILED;
    }
    a->disk_stat_valid = false;
    return ARCHIVE_OK;
}

class umask_guard {
public:
    explicit umask_guard(mode_t& saved) : saved_(saved) { saved_ = umask(0); }
    ~umask_guard() { umask(saved_); }
    umask_guard(const umask_guard&) = delete;
    umask_guard& operator=(const umask_guard&) = delete;

private:
    mode_t& saved_;
};

int finish_entry(archive_write_disk* a);

int write_disk_header(archive_write_disk* a, archive_entry* entry)
{
    if (a->state & ARCHIVE_STATE_DATA) {
        if (finish_entry(a) == ARCHIVE_FATAL)
            return ARCHIVE_FATAL;
    }

    a->disk_stat_valid = false;
    a->entry_fixup = nullptr;
    a->deferred = 0;
    a->dir_id_valid = false;
    a->entry.reset(archive_entry_clone(entry));
    if (!a->entry) {
        archive_set_error(a, ENOMEM, "Can't allocate entry");
        return ARCHIVE_FATAL;
    }
    a->fd.reset();
    a->name_dir.reset();
    a->offset = 0;
    a->fd_offset = 0;
    a->uid = a->process_euid;
    a->mode = archive_entry_mode(a->entry.get());
    a->filesize = archive_entry_size_is_set(a->entry.get()) ? archive_entry_size(a->entry.get()) : -1;

    const char* path = archive_entry_pathname(a->entry.get());
    a->name_buffer.assign(path ? path : "");
    a->name = a->name_buffer.data();
    archive_clear_error(a);

    int ret = cleanup_pathname(a);
    if (ret != ARCHIVE_OK)
        return ret;

    {
        umask_guard guard(a->saved_umask);

        a->pending = DO_MODE_BASE;
        if (a->flags & ARCHIVE_EXTRACT_PERM) {
            a->pending |= DO_MODE_FORCE;
            if (a->mode & S_ISGID)
                a->pending |= DO_SGID | DO_SGID_CHECK;
            if (a->mode & S_ISUID)
                a->pending |= DO_SUID | DO_SUID_CHECK;
        } else {
            a->mode &= ~(S_ISUID | S_ISGID | S_ISVTX);
            a->mode &= ~a->saved_umask;
        }
        a->pending |= a->flags & (DO_OWNER | DO_TIMES | DO_ACLS | DO_XATTRS | DO_FFLAGS);

        if (a->flags & ARCHIVE_EXTRACT_SECURE_SYMLINKS)
            ret = check_symlinks(a);
        const char* hardlink = archive_entry_hardlink(a->entry.get());
        if (ret == ARCHIVE_OK && hardlink != nullptr)
            ret = check_hardlink_target(a, hardlink);

        if (ret == ARCHIVE_OK) {
            edit_deep_directories(a);
            ret = restore_entry(a);
            // A link may now stand where a directory of the last checked
            // name was, so the next name is checked from the start.
            if (hardlink != nullptr || archive_entry_symlink(a->entry.get()) != nullptr)
                a->safe_path.clear();

            if (a->deferred & DO_MODE) {
                fixup* f = current_fixup(a);
                f->work |= DO_MODE_BASE;
                f->mode = a->mode;
            }
            archive_entry* e = a->entry.get();
            if ((a->deferred & DO_TIMES) && (archive_entry_atime_is_set(e) || archive_entry_mtime_is_set(e))) {
                fixup* f = current_fixup(a);
                f->work |= DO_TIMES;
                if (archive_entry_atime_is_set(e)) {
                    f->atime = archive_entry_atime(e);
                    f->atime_nsec = archive_entry_atime_nsec(e);
                } else {
                    f->atime = a->start_time;
                    f->atime_nsec = 0;
                }
                if (archive_entry_mtime_is_set(e)) {
                    f->mtime = archive_entry_mtime(e);
                    f->mtime_nsec = archive_entry_mtime_nsec(e);
                } else {
                    f->mtime = a->start_time;
                    f->mtime_nsec = 0;
                }
            }
            if (a->deferred & DO_FFLAGS)
                current_fixup(a)->work |= DO_FFLAGS;
        }

        if (ret >= ARCHIVE_WARN)
            a->state = ARCHIVE_STATE_DATA;
        if (a->fd.get() < 0) {
            archive_entry_set_size(entry, 0);
            a->filesize = 0;
        }
    }
    return ret;
}

ssize_t write_data_block(archive_write_disk* a, const char* buff, std::size_t size)
{
    if (size == 0)
        return 0;
    if (a->filesize == 0 || a->fd.get() < 0) {
        archive_set_error(a, 0, "Attempt to write to an empty file");
        return ARCHIVE_WARN;
    }
    std::int64_t block_size = 0;
    if (a->flags & ARCHIVE_EXTRACT_SPARSE) {
        int r = lazy_stat(a);
        if (r != ARCHIVE_OK)
            return r;
        block_size = a->disk_stat.st_blksize > 0 ? a->disk_stat.st_blksize : 512;
    }
    // Data ends at the declared size, or where offsets end. A block that
    // starts at or beyond that point writes nothing; the caller warns.
    const std::int64_t limit = a->filesize >= 0 ? a->filesize : INT64_MAX;
    const std::int64_t room = a->offset < limit ? orvane::checked_sub(limit, a->offset).value_or(0) : 0;
    if (static_cast<std::uint64_t>(room) < size)
        size = static_cast<std::size_t>(room);
    const std::size_t consumed = size;

    while (size > 0) {
        if (block_size > 0) {
            while (size > 0 && *buff == '\0') {
                ++buff;
                --size;
                ++a->offset;
            }
            if (size == 0)
                break;
        }
        std::size_t bytes_to_write = size;
        if (block_size > 0) {
            const std::int64_t block_end =
                orvane::checked_mul(a->offset / block_size + 1, block_size).value_or(limit);
            const std::int64_t to_end = orvane::checked_sub(block_end, a->offset).value_or(0);
            if (to_end > 0 && static_cast<std::uint64_t>(to_end) < bytes_to_write)
                bytes_to_write = static_cast<std::size_t>(to_end);
        }
        if (a->offset != a->fd_offset) {
            if (lseek(a->fd.get(), a->offset, SEEK_SET) < 0) {
                archive_set_error(a, errno, "Seek failed");
                return ARCHIVE_FATAL;
            }
            a->fd_offset = a->offset;
            a->file_position = a->offset;
            a->raw_position = a->offset;
        }
        ssize_t n = ::write(a->fd.get(), buff, bytes_to_write);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            archive_set_error(a, errno, "Write failed");
            return ARCHIVE_WARN;
        }
        buff += n;
        size -= static_cast<std::size_t>(n);
        a->offset += n;
        a->fd_offset = a->offset;
        a->file_position += n;
        a->raw_position += n;
    }
    return static_cast<ssize_t>(consumed);
}

// Sets the final size: a trailing hole, or data that never came.
// Without a declared size the data's last offset is the size, and the file
// only grows to it: a trailing hole left by skipped zeros.
int fix_final_size(archive_write_disk* a)
{
    const bool declared = a->filesize >= 0;
    const std::int64_t size = declared ? a->filesize : a->offset;
    if (a->fd.get() < 0 || a->fd_offset == size || (!declared && size < a->fd_offset))
        return ARCHIVE_OK;
    if (declared && ftruncate(a->fd.get(), a->filesize) != 0 && a->filesize == 0) {
        archive_set_error(a, errno, "File size could not be restored");
        return ARCHIVE_FAILED;
    }
    a->disk_stat_valid = false;
    int r = lazy_stat(a);
    if (r != ARCHIVE_OK)
        return r;
    if (a->disk_stat.st_size < size) {
        static const char nul = '\0';
        // size > st_size >= 0 here, so the last byte's offset exists.
        if (lseek(a->fd.get(), *orvane::checked_sub(size, std::int64_t{1}), SEEK_SET) < 0) {
            archive_set_error(a, errno, "Seek failed");
            return ARCHIVE_FATAL;
        }
        if (::write(a->fd.get(), &nul, 1) != 1) {
            archive_set_error(a, errno, "Write to restore size failed");
            return ARCHIVE_FATAL;
        }
        a->disk_stat_valid = false;
    }
    return ARCHIVE_OK;
}

int set_ownership(archive_write_disk* a)
{
    if (a->process_euid != 0 && a->process_euid != a->uid) {
        archive_set_error(a, errno, "Can't set UID=%d", static_cast<int>(a->uid));
        return ARCHIVE_WARN;
    }
    bool done = a->fd.get() >= 0 && fchown(a->fd.get(), a->uid, a->gid) == 0;
    if (!done && fchownat(a->name_dir.dir(), a->name, a->uid, a->gid, AT_SYMLINK_NOFOLLOW) != 0) {
        archive_set_error(a, errno, "Can't set user=%d/group=%d for %s", static_cast<int>(a->uid),
                          static_cast<int>(a->gid), a->name);
        return ARCHIVE_WARN;
    }
    a->disk_stat_valid = false;
    a->pending &= ~(DO_OWNER | DO_SUID_CHECK | DO_SGID_CHECK);
    return ARCHIVE_OK;
}

int set_mode(archive_write_disk* a, mode_t mode)
{
    int ret = ARCHIVE_OK;
    mode &= 07777;
    if (a->pending & DO_SGID_CHECK) {
        int r = lazy_stat(a);
        if (r != ARCHIVE_OK)
            return r;
        if (a->disk_stat.st_gid != a->gid) {
            mode &= ~S_ISGID;
            if (a->flags & ARCHIVE_EXTRACT_OWNER) {
                archive_set_error(a, ARCHIVE_ERRNO_MISC, "Can't restore SGID bit");
                ret = ARCHIVE_WARN;
            }
        }
        if (a->disk_stat.st_uid != a->uid && (a->pending & DO_SUID)) {
            mode &= ~S_ISUID;
            if (a->flags & ARCHIVE_EXTRACT_OWNER) {
                archive_set_error(a, ARCHIVE_ERRNO_MISC, "Can't restore SUID bit");
                ret = ARCHIVE_WARN;
            }
        }
        a->pending &= ~(DO_SGID_CHECK | DO_SUID_CHECK);
    } else if (a->pending & DO_SUID_CHECK) {
        if (a->process_euid != a->uid) {
            mode &= ~S_ISUID;
            if (a->flags & ARCHIVE_EXTRACT_OWNER) {
                archive_set_error(a, ARCHIVE_ERRNO_MISC, "Can't make file SUID");
                ret = ARCHIVE_WARN;
            }
        }
        a->pending &= ~DO_SUID_CHECK;
    }

    // An entry with a link target made a link whatever its mode says, and
    // a change by name would reach the object the link points at.
    const mode_t type = archive_entry_filetype(a->entry.get());
    if (type == AE_IFLNK || type == AE_IFDIR || archive_entry_symlink(a->entry.get()) != nullptr)
        return ret;
    int r = a->fd.get() >= 0 ? fchmod(a->fd.get(), mode) : fchmodat(a->name_dir.dir(), a->name, mode, 0);
    if (r != 0) {
        archive_set_error(a, errno, "Can't set permissions to 0%o", static_cast<unsigned>(mode));
        ret = ARCHIVE_WARN;
    }
    a->disk_stat_valid = false;
    return ret;
}

// Attributes go to the object itself, never through a final symbolic link.
// A shortened deep name is reached through the descriptor's /proc alias.
int set_xattrs(archive_write_disk* a)
{
    archive_entry* e = a->entry.get();
    if (archive_entry_xattr_reset(e) == 0)
        return ARCHIVE_OK;
    std::string path = a->name;
    if (a->name_dir.get() >= 0)
        path = "/proc/self/fd/" + std::to_string(a->name_dir.get()) + "/" + path;
    int ret = ARCHIVE_OK;
    const char* xname;
    const void* value;
    std::size_t size;
    while (archive_entry_xattr_next(e, &xname, &value, &size) == ARCHIVE_OK) {
        if (xname == nullptr || *xname == '\0')
            continue;
        // ACLs come from the ACL records, only when asked for and at the
        // right time (a directory's after its contents); some tars store
        // them a second time as attributes.
        if (std::strncmp(xname, "system.posix_acl_", 17) == 0)
            continue;
        int r = a->fd.get() >= 0 ? fsetxattr(a->fd.get(), xname, value, size, 0)
                                 : lsetxattr(path.c_str(), xname, value, size, 0);
        if (r == 0)
            continue;
        if (errno == ENOTSUP || errno == EOPNOTSUPP) {
            if (!warned_xattrs) {
                warned_xattrs = true;
                archive_set_error(a, ARCHIVE_ERRNO_FILE_FORMAT, "Cannot restore extended attributes on this system");
                ret = ARCHIVE_WARN;
            }
            break;
        }
        archive_set_error(a, errno, "Cannot restore extended attribute: %s", xname);
        ret = ARCHIVE_WARN;
    }
    return ret;
}

// An ACL of the entry in the kernel's attribute layout: version 2, then
// (tag, permissions, id) in 2, 2 and 4 little-endian bytes, sorted by tag
// and id. Named entries take their ids through the lookups, as owners do;
// a missing mask is made from the group class, as the system requires one
// beside named entries. `mask` gets the mask's permissions, or -1.
std::string acl_attribute(archive_write_disk* a, archive_entry* e, int type, int* mask)
{
    struct item {
        std::uint16_t tag;
        std::uint32_t id;
        std::uint16_t perm;
    };
    std::vector<item> items;
    archive_entry_acl_reset(e, type);
    int etype, perm, tag, id;
    const char* name;
    bool named = false;
    bool has_mask = false;
    std::uint16_t group_class = 0;
    while (archive_entry_acl_next(e, type, &etype, &perm, &tag, &id, &name) == ARCHIVE_OK) {
        item it{0, 0xFFFFFFFFu, static_cast<std::uint16_t>(perm & 7)};
        switch (tag) {
        case ARCHIVE_ENTRY_ACL_USER_OBJ: it.tag = 0x01; break;
        case ARCHIVE_ENTRY_ACL_USER:
            it.tag = 0x02;
            it.id = static_cast<std::uint32_t>(a->user_lookup(a->user_lookup_data, name, static_cast<uid_t>(id)));
            break;
        case ARCHIVE_ENTRY_ACL_GROUP_OBJ: it.tag = 0x04; break;
        case ARCHIVE_ENTRY_ACL_GROUP:
            it.tag = 0x08;
            it.id = static_cast<std::uint32_t>(a->group_lookup(a->group_lookup_data, name, static_cast<gid_t>(id)));
            break;
        case ARCHIVE_ENTRY_ACL_MASK: it.tag = 0x10; has_mask = true; break;
        case ARCHIVE_ENTRY_ACL_OTHER: it.tag = 0x20; break;
        default: continue;
        }
        if (it.tag == 0x02 || it.tag == 0x08)
            named = true;
        if (it.tag == 0x02 || it.tag == 0x04 || it.tag == 0x08)
            group_class |= it.perm;
        items.push_back(it);
    }
    if (named && !has_mask)
        items.push_back({0x10, 0xFFFFFFFFu, group_class});
    std::stable_sort(items.begin(), items.end(),
                     [](const item& x, const item& y) { return x.tag != y.tag ? x.tag < y.tag : x.id < y.id; });
    *mask = -1;
    std::string out("\x02\0\0\0", 4);
    for (std::size_t i = 0; i < items.size(); ++i) {
        // The same entry twice: the later one holds.
        if (i + 1 < items.size() && items[i + 1].tag == items[i].tag && items[i + 1].id == items[i].id)
            continue;
        const item& it = items[i];
        if (it.tag == 0x10)
            *mask = it.perm;
        const unsigned char b[8] = {
            static_cast<unsigned char>(it.tag), static_cast<unsigned char>(it.tag >> 8),
            static_cast<unsigned char>(it.perm), static_cast<unsigned char>(it.perm >> 8),
            static_cast<unsigned char>(it.id), static_cast<unsigned char>(it.id >> 8),
            static_cast<unsigned char>(it.id >> 16), static_cast<unsigned char>(it.id >> 24),
        };
        out.append(reinterpret_cast<const char*>(b), 8);
    }
    return out;
}

// Access and default ACLs, after the permissions (a mode change resets
// the mask). A directory's go with its deferred mode at close: set now, its
// default ACL would be inherited by everything restored into it.
int set_acls(archive_write_disk* a)
{
    archive_entry* e = a->entry.get();
    // Links have no ACLs of their own.
    if (archive_entry_filetype(e) == AE_IFLNK)
        return ARCHIVE_OK;
    const bool is_dir = archive_entry_filetype(e) == AE_IFDIR;
    const bool access = archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS) > 0;
    const bool dflt = is_dir && archive_entry_acl_count(e, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT) > 0;
    if (!access && !dflt)
        return ARCHIVE_OK;
    std::vector<std::pair<std::string, std::string>> acls;
    int mask;
    if (access)
        acls.emplace_back("system.posix_acl_access", acl_attribute(a, e, ARCHIVE_ENTRY_ACL_TYPE_ACCESS, &mask));
    if (dflt)
        acls.emplace_back("system.posix_acl_default", acl_attribute(a, e, ARCHIVE_ENTRY_ACL_TYPE_DEFAULT, &mask));
    if (is_dir && a->dir_id_valid) {
        fixup* f = current_fixup(a);
        f->work |= DO_ACLS;
        f->acls = std::move(acls);
        return ARCHIVE_OK;
    }
    std::string path = a->name;
    if (a->name_dir.get() >= 0)
        path = "/proc/self/fd/" + std::to_string(a->name_dir.get()) + "/" + path;
    int ret = ARCHIVE_OK;
    for (const auto& [xname, value] : acls) {
        const int r = a->fd.get() >= 0 ? fsetxattr(a->fd.get(), xname.c_str(), value.data(), value.size(), 0)
                                       : lsetxattr(path.c_str(), xname.c_str(), value.data(), value.size(), 0);
        if (r != 0) {
            archive_set_error(a, errno, "Can't restore the %s ACL of %s",
                              xname == "system.posix_acl_access" ? "access" : "default", a->name);
            ret = ARCHIVE_WARN;
        }
    }
    a->disk_stat_valid = false;
    return ret;
}

int set_times(archive_write_disk* a)
{
    archive_entry* e = a->entry.get();
    const bool has_atime = archive_entry_atime_is_set(e) != 0;
    const bool has_mtime = archive_entry_mtime_is_set(e) != 0;
    if (!has_atime && !has_mtime)
        return ARCHIVE_OK;
    if (archive_entry_filetype(e) == AE_IFLNK)
        return ARCHIVE_OK;
    struct timespec ts[2];
    ts[0].tv_sec = has_atime ? archive_entry_atime(e) : a->start_time;
    ts[0].tv_nsec = has_atime ? archive_entry_atime_nsec(e) : 0;
    ts[1].tv_sec = has_mtime ? archive_entry_mtime(e) : a->start_time;
    ts[1].tv_nsec = has_mtime ? archive_entry_mtime_nsec(e) : 0;
    int r = a->fd.get() >= 0 ? futimens(a->fd.get(), ts)
                             : utimensat(a->name_dir.dir(), a->name, ts, AT_SYMLINK_NOFOLLOW);
    if (r != 0) {
        archive_set_error(a, errno, "Can't update time for %s", a->name);
        return ARCHIVE_WARN;
    }
    return ARCHIVE_OK;
}

int finish_entry(archive_write_disk* a)
{
    if (!(a->state & ARCHIVE_STATE_DATA))
        return ARCHIVE_OK;
    archive_clear_error(a);

    int ret = fix_final_size(a);
    if (ret == ARCHIVE_OK) {
        archive_entry* e = a->entry.get();
        if (a->pending & (DO_OWNER | DO_SUID | DO_SGID)) {
            a->uid = a->user_lookup(a->user_lookup_data, archive_entry_uname(e), archive_entry_uid(e));
            a->gid = a->group_lookup(a->group_lookup_data, archive_entry_gname(e), archive_entry_gid(e));
        }
        if (a->pending & DO_OWNER)
            ret = set_ownership(a);
        if (a->pending & DO_MODE)
            ret = std::min(ret, set_mode(a, a->mode));
        if (a->pending & DO_ACLS)
            ret = std::min(ret, set_acls(a));
        // File flags have no platform layer here: nothing to restore, and no
        // flag needs to wait for close.
        if (a->pending & DO_XATTRS)
            ret = std::min(ret, set_xattrs(a));
        if (a->pending & DO_TIMES)
            ret = std::min(ret, set_times(a));
    }

    a->fd.reset();
    a->name_dir.reset();
    a->entry.reset();
    a->state = ARCHIVE_STATE_HEADER;
    return ret;
}

// Applies one deferred record to the directory it was made for. The path
// is walked one directory at a time, so that names of any length work; the
// last element is opened without following a link, and nothing is changed
// unless it is still the recorded directory. A directory replaced since its
// restore, by a link or by anything else, keeps the replacement untouched.
// With secure symlinks no leading element may be a link either.
void apply_fixup(const fixup& f, bool secure)
{
    if (!f.has_id)
        return;
    std::vector<std::string_view> elems;
    std::string_view path(f.name);
    for (std::size_t i = 0; i < path.size();) {
        std::size_t end = path.find('/', i);
        if (end == std::string_view::npos)
            end = path.size();
        if (end > i)
            elems.push_back(path.substr(i, end - i));
        i = end + 1;
    }
    unique_fd dir;
    if (!path.empty() && path.front() == '/') {
        dir.reset(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0)
            return;
    }
    std::string last = elems.empty() ? std::string(".") : std::string(elems.back());
    for (std::size_t i = 0; i + 1 < elems.size(); ++i) {
        if (elems[i] == ".")
            continue;
        std::string e(elems[i]);
        int nfd = openat(dir.dir(), e.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | (secure ? O_NOFOLLOW : 0));
        if (nfd < 0)
            return;
        dir.reset(nfd);
    }
    constexpr int dir_flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // A directory we may not read is still ours to change: reach it through
    // a path descriptor and its /proc alias, which names that very object.
    bool by_alias = false;
    unique_fd target(openat(dir.dir(), last.c_str(), O_RDONLY | dir_flags));
    if (target.get() < 0 && errno == EACCES) {
        target.reset(openat(dir.dir(), last.c_str(), O_PATH | dir_flags));
        by_alias = true;
    }
    struct stat st;
    if (target.get() < 0 || fstat(target.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != f.dev ||
        st.st_ino != f.ino)
        return;
    const std::string alias = "/proc/self/fd/" + std::to_string(target.get());
    if (f.work & DO_TIMES) {
        struct timespec ts[2];
        ts[0].tv_sec = f.atime;
        ts[0].tv_nsec = f.atime_nsec;
        ts[1].tv_sec = f.mtime;
        ts[1].tv_nsec = f.mtime_nsec;
        if (by_alias)
            utimensat(AT_FDCWD, alias.c_str(), ts, 0);
        else
            futimens(target.get(), ts);
    }
    if (f.work & DO_MODE_BASE) {
        if (by_alias)
            chmod(alias.c_str(), f.mode & 07777);
        else
            fchmod(target.get(), f.mode & 07777);
    }
    if (f.work & DO_ACLS) {
        for (const auto& [xname, value] : f.acls) {
            if (by_alias)
                setxattr(alias.c_str(), xname.c_str(), value.data(), value.size(), 0);
            else
                fsetxattr(target.get(), xname.c_str(), value.data(), value.size(), 0);
        }
    }
}

int _archive_write_disk_close(archive* _a)
{
    auto* a = as_disk(_a, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA, "archive_write_disk_close");
    int ret;
    try {
        ret = finish_entry(a);
    } catch (const std::bad_alloc&) {
        archive_set_error(a, ENOMEM, "Out of memory");
        ret = ARCHIVE_FATAL;
    }
    // Deepest first: everything beneath a directory is fixed before the
    // directory, whose times would otherwise move again. For equal names
    // the older record is applied first, so the newest one wins.
    std::vector<std::unique_ptr<fixup>> list;
    list.swap(a->fixup_list);
    std::stable_sort(list.begin(), list.end(),
                     [](const std::unique_ptr<fixup>& x, const std::unique_ptr<fixup>& y) { return x->name > y->name; });
    const bool secure = (a->flags & ARCHIVE_EXTRACT_SECURE_SYMLINKS) != 0;
    for (const auto& f : list) {
        a->disk_stat_valid = false;
        try {
            apply_fixup(*f, secure);
        } catch (const std::bad_alloc&) {
            // fix-ups are best effort
        }
    }
    a->entry_fixup = nullptr;
    return ret;
}

int _archive_write_disk_finish(archive* _a)
{
    auto* a = as_disk(_a, ARCHIVE_STATE_ANY, "archive_write_finish");
    std::unique_ptr<archive_write_disk> owner(a);
    int ret = _archive_write_disk_close(a);
    if (a->group_lookup_cleanup != nullptr && a->group_lookup_data != nullptr)
        a->group_lookup_cleanup(a->group_lookup_data);
    if (a->user_lookup_cleanup != nullptr && a->user_lookup_data != nullptr)
        a->user_lookup_cleanup(a->user_lookup_data);
    __archive_string_free(&a->error_string);
    a->magic = 0;
    return ret;
}

int _archive_write_disk_header(archive* _a, archive_entry* entry)
{
    auto* a = as_disk(_a, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA, "archive_write_disk_header");
    archive_clear_error(a);
    try {
        return write_disk_header(a, entry);
    } catch (const std::bad_alloc&) {
        archive_set_error(a, ENOMEM, "Out of memory");
        return ARCHIVE_FATAL;
    }
}

int _archive_write_disk_finish_entry(archive* _a)
{
    auto* a = as_disk(_a, ARCHIVE_STATE_HEADER | ARCHIVE_STATE_DATA, "archive_write_finish_entry");
    try {
        return finish_entry(a);
    } catch (const std::bad_alloc&) {
        archive_set_error(a, ENOMEM, "Out of memory");
        a->fd.reset();
        a->state = ARCHIVE_STATE_HEADER;
        return ARCHIVE_FATAL;
    }
}

ssize_t _archive_write_disk_data(archive* _a, const void* buff, std::size_t size)
{
    auto* a = as_disk(_a, ARCHIVE_STATE_DATA, "archive_write_data");
    archive_clear_error(a);
    return write_data_block(a, static_cast<const char*>(buff), size);
}

ssize_t _archive_write_disk_data_block(archive* _a, const void* buff, std::size_t size, std::int64_t offset)
{
    auto* a = as_disk(_a, ARCHIVE_STATE_DATA, "archive_write_disk_block");
    if (offset < 0) {
        archive_set_error(a, ARCHIVE_ERRNO_PROGRAMMER, "Invalid offset");
        return ARCHIVE_FAILED;
    }
    a->offset = offset;
    ssize_t r = write_data_block(a, static_cast<const char*>(buff), size);
    if (r < 0)
        return r;
    if (static_cast<std::size_t>(r) < size) {
        archive_set_error(a, 0, "Write request too large");
        return ARCHIVE_WARN;
    }
    return ARCHIVE_OK;
}

archive_vtable* archive_write_disk_vtable()
{
    static archive_vtable av = [] {
        archive_vtable v{};
        v.archive_close = _archive_write_disk_close;
        v.archive_finish = _archive_write_disk_finish;
        v.archive_write_header = _archive_write_disk_header;
        v.archive_write_finish_entry = _archive_write_disk_finish_entry;
        v.archive_write_data = _archive_write_disk_data;
        v.archive_write_data_block = _archive_write_disk_data_block;
        return v;
    }();
    return &av;
}

} // namespace

archive* archive_write_disk_new(void)
{
    auto a = orvane::make_nothrow<archive_write_disk>();
    if (!a)
        return nullptr;
    a->magic = ARCHIVE_WRITE_DISK_MAGIC;
    a->state = ARCHIVE_STATE_HEADER;
    a->vtable = archive_write_disk_vtable();
    a->start_time = std::time(nullptr);
    a->process_euid = geteuid();
    a->user_lookup = trivial_lookup_uid;
    a->group_lookup = trivial_lookup_gid;
    try {
        a->safe_path.reserve(512);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return a.release();
}

int archive_write_disk_set_options(archive* _a, int flags)
{
    static_cast<archive_write_disk*>(_a)->flags = flags;
    return ARCHIVE_OK;
}

int archive_write_disk_set_skip_file(archive* _a, dev_t d, ino_t i)
{
    auto* a = as_disk(_a, ARCHIVE_STATE_ANY, "archive_write_disk_set_skip_file");
    a->skip_dev = d;
    a->skip_ino = i;
    return ARCHIVE_OK;
}

int archive_write_disk_set_group_lookup(archive* _a, void* private_data,
                                        gid_t (*lookup)(void*, const char*, gid_t), void (*cleanup)(void*))
{
    auto* a = as_disk(_a, ARCHIVE_STATE_ANY, "archive_write_disk_set_group_lookup");
    a->group_lookup = lookup != nullptr ? lookup : trivial_lookup_gid;
    a->group_lookup_cleanup = cleanup;
    a->group_lookup_data = private_data;
    return ARCHIVE_OK;
}

int archive_write_disk_set_user_lookup(archive* _a, void* private_data,
                                       uid_t (*lookup)(void*, const char*, uid_t), void (*cleanup)(void*))
{
    auto* a = as_disk(_a, ARCHIVE_STATE_ANY, "archive_write_disk_set_user_lookup");
    a->user_lookup = lookup != nullptr ? lookup : trivial_lookup_uid;
    a->user_lookup_cleanup = cleanup;
    a->user_lookup_data = private_data;
    return ARCHIVE_OK;
}
