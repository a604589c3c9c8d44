// Disk writer: restores entries as files, directories, links, devices and
// FIFOs, keeps every restore inside the target tree, and applies metadata.
//
// Another process may change the target tree while we work, so no name is
// resolved twice: every name is taken relative to a descriptor of the
// extraction root, leading directories are reached by descriptor without
// following links (when links are not trusted), and each object is then
// created, changed or removed with the *at calls on its parent's
// descriptor or through a descriptor of the object itself.
#include "archive_error.h"
#include "archive_owning.h"
#include "archive_private.h"
#include "checked.h"
#include "retry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/xattr.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#ifndef RESOLVE_NO_MAGICLINKS
struct open_how {
    std::uint64_t flags;
    std::uint64_t mode;
    std::uint64_t resolve;
};
#define RESOLVE_NO_MAGICLINKS 0x02
#define RESOLVE_NO_SYMLINKS 0x04
#define RESOLVE_BENEATH 0x08
#endif
#if !defined(SYS_openat2) && defined(__linux__)
#define SYS_openat2 437
#endif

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

// Longest remainder handed to one resolving call; longer ones are walked.
constexpr std::size_t one_call_limit = 1024;
// Directories kept open at most: a name of thousands of levels must not
// use up the descriptors. Deeper ones are walked without being kept.
constexpr std::size_t max_cached_dirs = 64;

class unique_fd {
public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
    unique_fd& operator=(unique_fd&& o) noexcept
    {
        if (this != &o) {
            reset(o.fd_);
            o.fd_ = -1;
        }
        return *this;
    }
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

private:
    int fd_ = -1;
};

std::string fd_alias(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

struct fixup {
    mode_t mode;
    time_t atime;
    time_t mtime;
    long atime_nsec;
    long mtime_nsec;
    unsigned long fflags_set;
    int work;
    // The cleaned name, relative to the extraction root.
    std::string name;
    // The directory this record is for; at close, whatever the name then
    // reaches is changed only when it is still this object.
    dev_t dev;
    ino_t ino;
    bool has_id;
    // With DO_ACLS: attribute name and value of each ACL, set after the mode.
    std::vector<std::pair<std::string, std::string>> acls;
};

// A directory reached earlier, by its cleaned name. The cache is a chain:
// each name is a leading part of the next, so a tree restored in order
// opens each directory once.
struct cached_dir {
    std::string path;
    unique_fd fd;
    // New objects in a set-group-id directory take its group.
    bool sgid;
    gid_t gid;
};

struct archive_write_disk : archive {
    // The process umask, read once when the handle is made.
    mode_t saved_umask;
    // Records in creation order; close sorts a copy of the order.
    std::vector<std::unique_ptr<fixup>> fixup_list;
    fixup* entry_fixup;
    uid_t process_euid;
    gid_t process_egid;
    dev_t skip_dev;
    ino_t skip_ino;
    time_t start_time;
    gid_t (*group_lookup)(void*, const char*, gid_t);
    void (*group_lookup_cleanup)(void*);
    void* group_lookup_data;
    uid_t (*user_lookup)(void*, const char*, uid_t);
    void (*user_lookup_cleanup)(void*);
    void* user_lookup_data;
    struct stat disk_stat;
    bool disk_stat_valid;
    orvane::entry_ptr entry;
    // The last element of the cleaned name, inside name_buffer.
    char* name;
    // The whole cleaned name.
    std::string name_buffer;
    int pending;
    int deferred;
    int flags;
    unique_fd fd;
    std::int64_t offset;
    std::int64_t fd_offset;
    std::int64_t filesize;
    // Data that could not all be written; the file keeps what it got.
    bool data_lost;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    // Identity of the directory that this entry created or kept, for its
    // fix-up record.
    dev_t dir_dev;
    ino_t dir_ino;
    bool dir_id_valid;

    // The extraction root (the working directory at the first header
    // after creation or close) and "/" for absolute names.
    cached_dir root;
    cached_dir slash;
    std::vector<cached_dir> dirs;
    bool dirs_secure;
    bool no_openat2;
    // The directory holding the entry's object: a cached descriptor or one
    // of the two above; never closed through this field.
    int parent;
    unique_fd parent_own;  // the parent, when it was too deep to be kept
    bool parent_sgid;
    gid_t parent_gid;
    // A non-regular, non-directory object made by this entry, by a path
    // descriptor checked to be the object made.
    unique_fd object;
    // This entry made its object, so its owner is this process's.
    bool made;
};

// The platform has no way to report unsupported attributes per file, so
// the warning is given once per process.
// Several handles may restore entries at once, one per thread.
std::atomic<bool> warned_xattrs{false};

// The last element of a root itself ("." or "/").
char dot_name[] = ".";

uid_t trivial_lookup_uid(void*, const char*, uid_t uid) { return uid; }
gid_t trivial_lookup_gid(void*, const char*, gid_t gid) { return gid; }

archive_write_disk* as_disk(archive* _a, unsigned int states, const char* fn)
{
    __archive_check_magic(_a, ARCHIVE_WRITE_DISK_MAGIC, states, fn);
    return static_cast<archive_write_disk*>(_a);
}

int set_error_errno(archive_write_disk* a, int err, const char* msg)
{
    return orvane::failed(a, err, "%s", msg);
}

// "what 'name': reason", for failures the system explains.
int set_error_reason(archive_write_disk* a, int err, const char* what, const std::string& name)
{
    return orvane::failed(a, err, "%s '%s': %s", what, name.c_str(), std::strerror(err));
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
    if (a->entry_fixup == nullptr)
        a->entry_fixup = new_fixup(a, a->name_buffer, a->dir_id_valid, a->dir_dev, a->dir_ino);
    return a->entry_fixup;
}

bool secure_links(const archive_write_disk* a) { return (a->flags & ARCHIVE_EXTRACT_SECURE_SYMLINKS) != 0; }

int lazy_stat(archive_write_disk* a)
{
    if (a->disk_stat_valid)
        return ARCHIVE_OK;
    int r = a->fd.get() >= 0       ? fstat(a->fd.get(), &a->disk_stat)
            : a->object.get() >= 0 ? fstat(a->object.get(), &a->disk_stat)
                                   : fstatat(a->parent, a->name, &a->disk_stat, AT_SYMLINK_NOFOLLOW);
    if (r != 0)
        return orvane::warn(a, errno, "Couldn't stat file");
    a->disk_stat_valid = true;
    return ARCHIVE_OK;
}

// Cleans a name: single slashes, no "." elements, no trailing slash; an
// empty result is "." (or "/" for an absolute name). Returns false when
// the name has a ".." element and `nodotdot` refuses it.
bool clean_name(std::string_view in, bool nodotdot, std::string& out)
{
    // The root's slash goes in first: inserting it at the front later is
    // a move that gcc 12's -Wrestrict misreads as an overlapping copy.
    out.clear();
    if (!in.empty() && in.front() == '/')
        out += '/';
    const std::size_t root = out.size();
    std::size_t i = 0;
    while (i < in.size()) {
        while (i < in.size() && in[i] == '/')
            ++i;
        std::size_t end = in.find('/', i);
        if (end == std::string_view::npos)
            end = in.size();
        std::string_view elem = in.substr(i, end - i);
        i = end;
        if (elem.empty() || elem == ".")
            continue;
        if (elem == ".." && nodotdot)
            return false;
        if (out.size() > root)
            out += '/';
        out += elem;
    }
    if (out.empty())
        out = '.';
    return true;
}

// Splits a cleaned name into its directory ("" for the root, "/" for the
// top of an absolute name) and its last element ("." for a root itself).
void split_name(std::string_view name, std::string_view& dir, std::string_view& last)
{
    if (name == "." || name == "/") {
        dir = name == "/" ? "/" : "";
        last = ".";
        return;
    }
    const std::size_t slash = name.rfind('/');
    if (slash == std::string_view::npos) {
        dir = "";
        last = name;
    } else {
        dir = slash == 0 ? name.substr(0, 1) : name.substr(0, slash);
        last = name.substr(slash + 1);
    }
}

int cleanup_pathname(archive_write_disk* a)
{
    if (a->name_buffer.empty())
        return orvane::failed(a, ARCHIVE_ERRNO_MISC, "Invalid empty pathname");
    std::string out;
    if (!clean_name(a->name_buffer, (a->flags & ARCHIVE_EXTRACT_SECURE_NODOTDOT) != 0, out))
        return orvane::failed(a, ARCHIVE_ERRNO_MISC, "Path contains '..'");
    a->name_buffer = std::move(out);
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
    if (a->skip_dev != 0 && a->skip_ino != 0 && st.st_dev == a->skip_dev && st.st_ino == a->skip_ino)
        return orvane::failed(a, 0, "Refusing to overwrite archive");
    return ARCHIVE_OK;
}

// ---------------------------------------------------------------- names

bool leads(std::string_view head, std::string_view path)
{
    if (head.size() > path.size() || path.compare(0, head.size(), head) != 0)
        return false;
    return head.size() == path.size() || path[head.size()] == '/' || head == "/";
}

// Forgets cached directories at `path` and beneath it: something there is
// about to be removed or replaced.
void forget_dirs(archive_write_disk* a, std::string_view path)
{
    while (!a->dirs.empty() && leads(path, a->dirs.back().path))
        a->dirs.pop_back();
}

void forget_all_dirs(archive_write_disk* a)
{
    a->dirs.clear();
    a->root.fd.reset();
    a->slash.fd.reset();
}

long call_openat2(int dir, const char* path, int flags, std::uint64_t resolve)
{
    struct open_how how{};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = resolve;
    return syscall(SYS_openat2, dir, path, &how, sizeof how);
}

// One step of a walk: `elem` in `dir`, as a directory, never through a
// link when links are not trusted.
int open_elem(archive_write_disk* a, int dir, const std::string& elem)
{
    const int nofollow = secure_links(a) ? O_NOFOLLOW : 0;
    return openat(dir, elem.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | nofollow);
}

// Several elements in one call where the system can do it safely.
int open_many(archive_write_disk* a, int dir, const std::string& rest)
{
    if (!secure_links(a))
        return openat(dir, rest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (a->no_openat2) {
        errno = ENOSYS;
        return -1;
    }
    long fd = call_openat2(dir, rest.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                           RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    if (fd < 0 && errno == ENOSYS)
        a->no_openat2 = true;
    return static_cast<int>(fd);
}

struct dir_how {
    // Entry names may create missing directories and replace what stands
    // in their way; link targets and fix-ups only look.
    bool change;
    // Leave the result in the cache (a borrowed descriptor) or in `holder`.
    bool cache;
    // Set a message on failure.
    bool report;
};

// Whether a directory passes its group on to what is made in it.
void dir_group(int fd, bool& sgid, gid_t& gid)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        sgid = true;
        gid = static_cast<gid_t>(-1);  // unknown: never taken as right
        return;
    }
    sgid = (st.st_mode & S_ISGID) != 0;
    gid = st.st_gid;
}

void note_dir(cached_dir& d) { dir_group(d.fd.get(), d.sgid, d.gid); }

cached_dir& base_dir(archive_write_disk* a, bool absolute)
{
    cached_dir& b = absolute ? a->slash : a->root;
    if (b.fd.get() < 0) {
        b.fd.reset(open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (b.fd.get() >= 0)
            note_dir(b);
    }
    return b;
}

// Makes a missing leading directory `elem` in `dir`; `path` is its whole
// name. Directories made here get the umask's mode at close.
bool make_leading_dir(archive_write_disk* a, int dir, const std::string& elem, std::string_view path,
                      unique_fd& made)
{
    const mode_t final_mode = ~a->saved_umask & 0777;
    const mode_t m = (final_mode | 0700) & 0775;
    const bool created = mkdirat(dir, elem.c_str(), m) == 0;
    if (!created && errno != EEXIST)
        return false;
    made.reset(open_elem(a, dir, elem));
    if (made.get() < 0)
        return false;
    if (created && (m & ~a->saved_umask) != final_mode) {
        struct stat st{};
        const bool has_id = fstat(made.get(), &st) == 0;
        fixup* f = new_fixup(a, std::string(path), has_id, st.st_dev, st.st_ino);
        f->work |= DO_MODE_BASE;
        f->mode = S_IFDIR | final_mode;
    }
    return true;
}

// Something other than a directory stands where a leading directory
// should: a link or a file. Returns 0 when it was cleared away, else the
// status (with its message).
int clear_leading(archive_write_disk* a, int dir, const std::string& elem, std::string_view path, int err,
                  const dir_how& how)
{
    const std::string p(path);
    struct stat st;
    if (fstatat(dir, elem.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT && how.change)
            return 0;
        if (how.report)
            set_error_reason(a, err, "Can't create", a->name_buffer);
        return ARCHIVE_FAILED;
    }
    if (S_ISLNK(st.st_mode) && secure_links(a)) {
        if (!how.change || !(a->flags & ARCHIVE_EXTRACT_UNLINK)) {
            if (how.report)
                archive_set_error(a, 0, "Cannot extract through symlink %s", p.c_str());
            return ARCHIVE_FAILED;
        }
        if (unlinkat(dir, elem.c_str(), 0) != 0) {
            if (how.report)
                archive_set_error(a, 0, "Cannot remove intervening symlink %s", p.c_str());
            return ARCHIVE_FAILED;
        }
        a->disk_stat_valid = false;
        return 0;
    }
    if (S_ISDIR(st.st_mode) || !how.change || (a->flags & ARCHIVE_EXTRACT_NO_AUTODIR)) {
        // A directory now (changed under us), or nothing we may change.
        if (how.report)
            set_error_reason(a, S_ISDIR(st.st_mode) ? err : ENOTDIR, "Can't create", a->name_buffer);
        return ARCHIVE_FAILED;
    }
    if (a->flags & ARCHIVE_EXTRACT_NO_OVERWRITE)
        return orvane::failed(a, EEXIST, "Can't create directory '%s'", p.c_str());
    if (unlinkat(dir, elem.c_str(), 0) != 0)
        return orvane::failed(a, errno, "Can't create directory '%s': Conflicting file cannot be removed", p.c_str());
    a->disk_stat_valid = false;
    return 0;
}

// A descriptor of the directory `path` (a cleaned name; "" is the root),
// reached from the deepest cached directory that leads to it. Returns -1
// on failure. With how.cache the result is borrowed from the cache, else
// it may be left in `holder`.
int open_dir(archive_write_disk* a, std::string_view path, const dir_how& how, unique_fd& holder)
{
    if (a->dirs_secure != secure_links(a)) {
        a->dirs.clear();
        a->dirs_secure = secure_links(a);
    }
    const bool absolute = !path.empty() && path.front() == '/';
    int base = base_dir(a, absolute).fd.get();
    if (base < 0) {
        if (how.report)
            set_error_reason(a, errno, "Can't create", a->name_buffer);
        return -1;
    }
    std::size_t found = a->dirs.size();
    while (found > 0 && !leads(a->dirs[found - 1].path, path))
        --found;
    if (how.cache)
        a->dirs.resize(found);
    int cur = found > 0 ? a->dirs[found - 1].fd.get() : base;
    std::size_t done = found > 0 ? a->dirs[found - 1].path.size() : absolute ? 1 : 0;
    while (done < path.size() && path[done] == '/')
        ++done;
    if (done >= path.size())
        return cur;

    bool caching = how.cache;
    auto keep = [&](std::string_view p, unique_fd fd) {
        if (caching && a->dirs.size() >= max_cached_dirs)
            caching = false;
        if (caching) {
            a->dirs.push_back(cached_dir{std::string(p), std::move(fd), true, static_cast<gid_t>(-1)});
            // Only what is made in it needs to know its group rule.
            if (how.change)
                note_dir(a->dirs.back());
            return a->dirs.back().fd.get();
        }
        holder = std::move(fd);
        return holder.get();
    };

    // The whole rest at once; any failure is looked at element by element.
    const std::string rest(path.substr(done));
    if (rest.size() <= one_call_limit) {
        int fd = open_many(a, cur, rest);
        if (fd >= 0)
            return keep(path, unique_fd(fd));
    }
    while (done < path.size()) {
        std::size_t end = path.find('/', done);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string elem(path.substr(done, end - done));
        const std::string_view prefix = path.substr(0, end);
        unique_fd next(open_elem(a, cur, elem));
        for (int tries = 0; next.get() < 0 && tries < 2; ++tries) {
            const int err = errno;
            if (elem == ".." || (err != ENOENT && err != ENOTDIR && err != ELOOP)) {
                if (how.report)
                    set_error_reason(a, err, "Can't create", a->name_buffer);
                return -1;
            }
            if (err != ENOENT) {
                if (clear_leading(a, cur, elem, prefix, err, how) != 0)
                    return -1;
            } else if (!how.change || (a->flags & ARCHIVE_EXTRACT_NO_AUTODIR)) {
                if (how.report)
                    set_error_reason(a, err, "Can't create", a->name_buffer);
                return -1;
            }
            if (how.change && !(a->flags & ARCHIVE_EXTRACT_NO_AUTODIR)) {
                if (!make_leading_dir(a, cur, elem, prefix, next) && tries == 1 && how.report)
                    set_error_reason(a, errno, "Can't create", a->name_buffer);
            } else {
                next.reset(open_elem(a, cur, elem));
            }
        }
        if (next.get() < 0)
            return -1;
        cur = keep(prefix, std::move(next));
        done = end;
        while (done < path.size() && path[done] == '/')
            ++done;
    }
    return cur;
}

// Opens the parent of the entry's object into `parent`, making missing
// directories as the options allow.
int open_entry_parent(archive_write_disk* a)
{
    std::string_view dir, last;
    split_name(a->name_buffer, dir, last);
    if (a->name_buffer == "." || a->name_buffer == "/")
        a->name = dot_name;
    else
        a->name = a->name_buffer.data() + (a->name_buffer.size() - last.size());
    int fd = open_dir(a, dir, dir_how{true, true, true}, a->parent_own);
    if (fd < 0)
        return ARCHIVE_FAILED;
    a->parent = fd;
    if (fd == a->parent_own.get()) {
        dir_group(fd, a->parent_sgid, a->parent_gid);
        return ARCHIVE_OK;
    }
    const cached_dir& p = !a->dirs.empty() && a->dirs.back().fd.get() == fd ? a->dirs.back()
                          : a->slash.fd.get() == fd                         ? a->slash
                                                                            : a->root;
    a->parent_sgid = p.sgid;
    a->parent_gid = p.gid;
    return ARCHIVE_OK;
}

// The whole name of the entry's object, for messages.
const char* whole_name(archive_write_disk* a) { return a->name_buffer.c_str(); }

// A hard link makes an existing object reachable, and writable when the
// entry carries data, so its target gets the checks that names get: with
// the secure options it must not start at "/" (unless the entry's own name
// does: then the caller chose absolute names) or climb out with "..".
// Links on the way are refused when the target is reached.
int check_hardlink_target(archive_write_disk* a, const char* target)
{
    std::string_view t(target);
    const int secure = ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS;
    if ((a->flags & secure) && !t.empty() && t.front() == '/' && a->name_buffer.front() != '/')
        return orvane::failed(a, ARCHIVE_ERRNO_MISC, "Hard-link target is absolute");
    std::string cleaned;
    if (!clean_name(t, (a->flags & ARCHIVE_EXTRACT_SECURE_NODOTDOT) != 0, cleaned))
        return orvane::failed(a, ARCHIVE_ERRNO_MISC, "Path contains '..'");
    return ARCHIVE_OK;
}

// Makes the hard link of the entry; with data, opens its object for
// rewriting. The target is reached like any name and looked at by
// descriptor; the link is made from that very object, so a name swapped
// in the meantime gets no link. Returns 0 or the system error number
// (with `status` set when the message is already given).
int make_hardlink(archive_write_disk* a, const char* linkname, int& status)
{
    std::string target;
    clean_name(linkname, false, target);
    std::string_view tdir, tlast;
    split_name(target, tdir, tlast);
    const std::string tname(tlast);
    unique_fd holder;
    int tparent = open_dir(a, tdir, dir_how{false, false, true}, holder);
    if (tparent < 0) {
        status = ARCHIVE_FAILED;
        return archive_errno(a) > 0 ? archive_errno(a) : ENOENT;
    }
    unique_fd obj(openat(tparent, tname.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (obj.get() < 0 || fstat(obj.get(), &st) != 0)
        return errno;
    if (a->skip_dev != 0 && a->skip_ino != 0 && st.st_dev == a->skip_dev && st.st_ino == a->skip_ino) {
        archive_set_error(a, 0, "Refusing to overwrite archive");
        status = ARCHIVE_FAILED;
        return EINVAL;
    }
    // A FIFO or device reached this way would block or receive the data.
    if (a->filesize > 0 && !S_ISREG(st.st_mode))
        return EINVAL;
    const std::string alias = fd_alias(obj.get());
    int r = -1;
    if (!S_ISLNK(st.st_mode))
        r = linkat(AT_FDCWD, alias.c_str(), a->parent, a->name, AT_SYMLINK_FOLLOW);
    if (r != 0 && (S_ISLNK(st.st_mode) || errno == ENOENT)) {
        // No /proc, or a symbolic link, which is linked as itself.
        r = linkat(tparent, tname.c_str(), a->parent, a->name, 0);
    }
    if (r != 0 && errno == EEXIST && !(a->flags & (ARCHIVE_EXTRACT_NO_OVERWRITE | ARCHIVE_EXTRACT_NO_OVERWRITE_NEWER))) {
        // The name may already be that very object (an earlier run, or a
        // target spelt another way): removing it could remove the target.
        struct stat here;
        if (fstatat(a->parent, a->name, &here, AT_SYMLINK_NOFOLLOW) == 0 && here.st_dev == st.st_dev &&
            here.st_ino == st.st_ino)
            r = 0;
        else
            errno = EEXIST;
    }
    if (r != 0)
        return errno;
    if (a->filesize <= 0) {
        a->pending = 0;
        a->deferred = 0;
        return 0;
    }
    int fd = open(alias.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fd = openat(a->parent, a->name, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    int err = 0;
    struct stat now;
    if (fd < 0)
        err = errno;
    else if (fstat(fd, &now) != 0)
        err = errno;
    else if (now.st_dev != st.st_dev || now.st_ino != st.st_ino)
        err = EINVAL;  // replaced between the look and the open
    else if (ftruncate(fd, 0) != 0)
        err = errno;
    if (err != 0) {
        if (fd >= 0)
            ::close(fd);
        // No second name is left for an object that takes no data.
        unlinkat(a->parent, a->name, 0);
        return err;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    a->fd.reset(fd);
    a->disk_stat = now;
    a->disk_stat_valid = true;
    return 0;
}

// Keeps a path descriptor of a device or FIFO just made, checked to be of
// the type made, so that its metadata reaches it and nothing else.
int hold_object(archive_write_disk* a, mode_t type)
{
    unique_fd o(openat(a->parent, a->name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (o.get() < 0 || fstat(o.get(), &a->disk_stat) != 0)
        return errno;
    if ((a->disk_stat.st_mode & S_IFMT) != type)
        return EEXIST;
    a->disk_stat_valid = true;
    a->object = std::move(o);
    return 0;
}

// Returns 0 or the system error number; `status` is set when the message
// is already given.
int create_filesystem_object(archive_write_disk* a, int& status)
{
    const int dir = a->parent;
    const mode_t final_mode = a->mode & 07777;
    mode_t m = final_mode & 0777;
    int r = 0;
    a->made = true;

    if (const char* linkname = archive_entry_hardlink(a->entry.get())) {
        a->made = false;
        if (int e = make_hardlink(a, linkname, status))
            return e;
    } else if (const char* target = archive_entry_symlink(a->entry.get())) {
        r = symlinkat(target, dir, a->name);
    } else {
        switch (a->mode & AE_IFMT) {
        case AE_IFIFO:
        case AE_IFCHR:
        case AE_IFBLK: {
            const mode_t type = (a->mode & AE_IFMT) == AE_IFIFO   ? S_IFIFO
                                : (a->mode & AE_IFMT) == AE_IFCHR ? S_IFCHR
                                                                  : S_IFBLK;
            r = type == S_IFIFO ? mkfifoat(dir, a->name, m)
                                : mknodat(dir, a->name, m | type, archive_entry_rdev(a->entry.get()));
            if (r == 0) {
                if (int e = hold_object(a, type))
                    return e;
            }
            break;
        }
        case AE_IFDIR: {
            m = (m | 0700) & 0775;
            r = mkdirat(dir, a->name, m);
            if (r == 0) {
                // Entries beneath follow: keep the new directory at hand.
                unique_fd fd(open_elem(a, dir, a->name));
                struct stat st{};
                a->dir_id_valid = fd.get() >= 0 && fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode);
                a->dir_dev = st.st_dev;
                a->dir_ino = st.st_ino;
                if (a->dir_id_valid && (a->dirs.empty() || a->dirs.back().fd.get() == dir) &&
                    a->name_buffer != "." && a->name_buffer != "/") {
                    a->dirs.push_back(cached_dir{a->name_buffer, std::move(fd), (st.st_mode & S_ISGID) != 0,
                                                 st.st_gid});
                }
                a->deferred |= a->pending & DO_TIMES;
                a->pending &= ~DO_TIMES;
                if ((m & ~a->saved_umask) != final_mode || (a->flags & ARCHIVE_EXTRACT_PERM))
                    a->deferred |= a->pending & DO_MODE;
                a->pending &= ~DO_MODE;
            }
            break;
        }
        default: {
            int fd = openat(dir, a->name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, m);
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
    if ((m & ~a->saved_umask) == final_mode)
        a->pending &= ~DO_MODE;
    return 0;
}

// Removes the object in the way of the entry; `dir` says it is a directory.
int remove_existing(archive_write_disk* a, bool dir)
{
    forget_dirs(a, a->name_buffer);
    a->disk_stat_valid = false;
    return unlinkat(a->parent, a->name, dir ? AT_REMOVEDIR : 0);
}

int restore_entry(archive_write_disk* a)
{
    const int dir = a->parent;
    const bool is_dir = entry_is_dir(a);
    struct stat st;

    if ((a->flags & ARCHIVE_EXTRACT_UNLINK) && !is_dir) {
        if (fstatat(dir, a->name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (int r = keep_existing(a, st); r != ARCHIVE_OK)
                return r;
        }
        if (remove_existing(a, false) != 0 && errno != ENOENT) {
            if (remove_existing(a, true) != 0)
                return set_error_errno(a, errno, "Could not unlink");
        }
    }

    int status = ARCHIVE_OK;
    int e = create_filesystem_object(a, status);
    if (status != ARCHIVE_OK)
        return status;
    if (e == EISDIR && (a->flags & ARCHIVE_EXTRACT_NO_OVERWRITE))
        return set_error_errno(a, e, "Already exists");
    if (e == EISDIR) {
        if (remove_existing(a, true) != 0)
            return set_error_errno(a, errno, "Can't remove already-existing dir");
        e = create_filesystem_object(a, status);
    }
    for (int tries = 0; e == EEXIST && tries < 3; ++tries) {
        // A symbolic link to a directory counts as that directory, unless
        // links are not to be trusted: then it is replaced like a file.
        int r = -1;
        if (is_dir && !secure_links(a))
            r = fstatat(dir, a->name, &st, 0);
        if (r != 0 || !S_ISDIR(st.st_mode))
            r = fstatat(dir, a->name, &st, AT_SYMLINK_NOFOLLOW);
        if (r != 0) {
            if (errno == ENOENT) {  // gone meanwhile: make it again
                e = create_filesystem_object(a, status);
                continue;
            }
            return set_error_errno(a, errno, "Can't stat existing object");
        }
        a->disk_stat = st;
        a->disk_stat_valid = true;
        if (int k = keep_existing(a, st); k != ARCHIVE_OK)
            return k;
        if (!S_ISDIR(st.st_mode)) {
            if (remove_existing(a, false) != 0 && errno != ENOENT)
                return set_error_errno(a, errno, "Can't unlink already-existing object");
            if (S_ISLNK(st.st_mode) && secure_links(a) && archive_entry_filetype(a->entry.get()) != AE_IFLNK)
                archive_set_error(a, 0, "Removing symlink %s", whole_name(a));
            e = create_filesystem_object(a, status);
        } else if (!is_dir) {
            if (remove_existing(a, true) != 0)
                return set_error_errno(a, errno, "Can't remove already-existing dir");
            e = create_filesystem_object(a, status);
        } else if (a->flags & ARCHIVE_EXTRACT_NO_OVERWRITE) {
            // Kept as it is, its metadata included.
            e = 0;
            a->made = false;
            a->pending = 0;
        } else {
            // Kept; its time waits for the end, as later entries would
            // change it again.
            e = 0;
            a->made = false;
            a->dir_id_valid = true;
            a->dir_dev = st.st_dev;
            a->dir_ino = st.st_ino;
            a->deferred |= a->pending & DO_TIMES;
            a->pending &= ~DO_TIMES;
            if ((st.st_mode & (AE_IFMT | 07777)) != a->mode && (a->pending & DO_MODE_FORCE))
                a->deferred |= a->pending & DO_MODE;
            a->pending &= ~DO_MODE;
        }
        if (status != ARCHIVE_OK)
            return status;
    }
    if (e != 0)
        return set_error_reason(a, e, "Can't create", whole_name(a));
    if (a->fd.get() >= 0 || a->object.get() < 0)
        a->disk_stat_valid = false;
    return ARCHIVE_OK;
}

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
    a->data_lost = false;
    a->made = false;
    a->entry.reset(archive_entry_clone(entry));
    if (!a->entry)
        return orvane::fatal(a, ENOMEM, "Can't allocate entry");
    a->fd.reset();
    a->object.reset();
    a->parent = -1;
    a->parent_own.reset();
    a->name = dot_name;
    a->offset = 0;
    a->fd_offset = 0;
    a->uid = a->process_euid;
    a->mode = archive_entry_mode(a->entry.get());
    a->filesize = archive_entry_size_is_set(a->entry.get()) ? archive_entry_size(a->entry.get()) : -1;

    const char* path = archive_entry_pathname(a->entry.get());
    a->name_buffer.assign(path ? path : "");
    archive_clear_error(a);

    int ret = cleanup_pathname(a);
    if (ret != ARCHIVE_OK)
        return ret;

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

    const char* hardlink = archive_entry_hardlink(a->entry.get());
    if (hardlink != nullptr)
        ret = check_hardlink_target(a, hardlink);
    bool self_link = false;
    if (ret == ARCHIVE_OK && hardlink != nullptr) {
        // A link to its own name (as "tar cf x.tar d d/f" writes) asks for
        // nothing: the object is already there, or was never extracted.
        std::string target;
        clean_name(hardlink, false, target);
        self_link = target == a->name_buffer;
    }

    if (self_link) {
        a->pending = 0;
    } else if (ret == ARCHIVE_OK) {
        ret = open_entry_parent(a);
        if (ret == ARCHIVE_OK)
            ret = restore_entry(a);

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
    return ret;
}

ssize_t write_data_block(archive_write_disk* a, const char* buff, std::size_t size)
{
    if (size == 0)
        return 0;
    if (a->filesize == 0 || a->fd.get() < 0)
        return orvane::warn(a, 0, "Attempt to write to an empty file");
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
            if (lseek(a->fd.get(), a->offset, SEEK_SET) < 0)
                return orvane::fatal(a, errno, "Seek failed: %s", std::strerror(errno));
            a->fd_offset = a->offset;
            a->file_position = a->offset;
            a->raw_position = a->offset;
        }
        const ssize_t n = orvane::retry_eintr([&] { return ::write(a->fd.get(), buff, bytes_to_write); });
        if (n < 0) {
            const int err = errno;
            // A disk that takes no more data (full, over quota, over the
            // size limit) stops the run: what follows would fail the same.
            archive_set_error(a, err, "Write failed: %s", std::strerror(err));
            a->data_lost = true;
            return ARCHIVE_FATAL;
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
    if (declared && ftruncate(a->fd.get(), a->filesize) != 0 && a->filesize == 0)
        return orvane::failed(a, errno, "File size could not be restored: %s", std::strerror(errno));
    a->disk_stat_valid = false;
    int r = lazy_stat(a);
    if (r != ARCHIVE_OK)
        return r;
    if (a->disk_stat.st_size < size) {
        static const char nul = '\0';
        // size > st_size >= 0 here, so the last byte's offset exists.
        if (lseek(a->fd.get(), *orvane::checked_sub(size, std::int64_t{1}), SEEK_SET) < 0) {
            return orvane::fatal(a, errno, "Seek failed: %s", std::strerror(errno));
        }
        if (::write(a->fd.get(), &nul, 1) != 1)
            return orvane::fatal(a, errno, "Write to restore size failed: %s", std::strerror(errno));
        a->disk_stat_valid = false;
    }
    return ARCHIVE_OK;
}

// A path descriptor of the entry's object, for metadata: the one kept since
// it was made, or one opened now without following a link and checked to
// be of the entry's type (a directory: the very one made or kept). -1 with
// errno when there is none, ESTALE when something else stands there now.
int object_fd(archive_write_disk* a)
{
    if (a->object.get() >= 0)
        return a->object.get();
    if (a->dir_id_valid && !a->dirs.empty() && a->dirs.back().path == a->name_buffer)
        return a->dirs.back().fd.get();
    unique_fd o(openat(a->parent, a->name, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (o.get() < 0 || fstat(o.get(), &st) != 0)
        return -1;
    bool same;
    if (archive_entry_symlink(a->entry.get()) != nullptr)
        same = S_ISLNK(st.st_mode);
    else if (entry_is_dir(a))
        // Where links are trusted, one to a directory stood for it: the
        // link itself is changed, as it always was.
        same = (S_ISDIR(st.st_mode) && (!a->dir_id_valid || (st.st_dev == a->dir_dev && st.st_ino == a->dir_ino))) ||
               (S_ISLNK(st.st_mode) && !secure_links(a));
    else
        same = false;
    if (!same) {
        errno = ESTALE;
        return -1;
    }
    a->object = std::move(o);
    return a->object.get();
}

// Whether the object already has the owner to restore: one this entry
// made belongs to this process, in the group of its directory when that
// passes its group on.
bool owner_is_right(archive_write_disk* a)
{
    if (a->made) {
        const gid_t group = a->parent_sgid ? a->parent_gid : a->process_egid;
        return a->uid == a->process_euid && a->gid == group;
    }
    return a->disk_stat_valid && a->disk_stat.st_uid == a->uid && a->disk_stat.st_gid == a->gid;
}

int set_ownership(archive_write_disk* a)
{
    if (a->process_euid != 0 && a->process_euid != a->uid)
        return orvane::warn(a, errno, "Can't set UID=%d", static_cast<int>(a->uid));
    if (!owner_is_right(a)) {
        int r = -1;
        if (a->fd.get() >= 0) {
            r = fchown(a->fd.get(), a->uid, a->gid);
        } else if (int o = object_fd(a); o >= 0) {
            r = fchownat(o, "", a->uid, a->gid, AT_EMPTY_PATH);
        }
        if (r != 0)
            return orvane::warn(a, errno, "Can't set user=%d/group=%d for %s", static_cast<int>(a->uid),
                                static_cast<int>(a->gid), whole_name(a));
        a->disk_stat_valid = false;
    }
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
    int r;
    if (a->fd.get() >= 0) {
        r = fchmod(a->fd.get(), mode);
    } else if (a->object.get() >= 0) {
        r = chmod(fd_alias(a->object.get()).c_str(), mode);
        if (r != 0 && errno == ENOENT)  // no /proc
            r = fchmodat(a->parent, a->name, mode, AT_SYMLINK_NOFOLLOW);
    } else {
        r = fchmodat(a->parent, a->name, mode, AT_SYMLINK_NOFOLLOW);
    }
    if (r != 0) {
        archive_set_error(a, errno, "Can't set permissions to 0%o", static_cast<unsigned>(mode));
        ret = ARCHIVE_WARN;
    }
    a->disk_stat_valid = false;
    return ret;
}

// Attributes go to the object itself, never through a final symbolic link:
// by the open descriptor, or by a path descriptor's /proc alias, which
// names that very object.
int set_xattrs(archive_write_disk* a)
{
    archive_entry* e = a->entry.get();
    if (archive_entry_xattr_reset(e) == 0)
        return ARCHIVE_OK;
    const int obj = a->fd.get() >= 0 ? -1 : object_fd(a);
    const std::string alias = obj >= 0 ? fd_alias(obj) : std::string();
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
        int r;
        if (a->fd.get() >= 0)
            r = fsetxattr(a->fd.get(), xname, value, size, 0);
        else if (obj >= 0)
            r = setxattr(alias.c_str(), xname, value, size, 0);
        else
            r = -1;
        if (r == 0)
            continue;
        if (errno == ENOTSUP || errno == EOPNOTSUPP) {
            if (!warned_xattrs.exchange(true)) {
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
    // Without an open file, by a path descriptor of the object and its
    // /proc alias, which names that very object.
    const int obj = a->fd.get() >= 0 ? -1 : object_fd(a);
    const std::string alias = obj >= 0 ? fd_alias(obj) : std::string();
    int ret = ARCHIVE_OK;
    for (const auto& [xname, value] : acls) {
        const int r = a->fd.get() >= 0 ? fsetxattr(a->fd.get(), xname.c_str(), value.data(), value.size(), 0)
                      : obj >= 0       ? setxattr(alias.c_str(), xname.c_str(), value.data(), value.size(), 0)
                                       : -1;
        if (r != 0) {
            archive_set_error(a, errno, "Can't restore the %s ACL of %s",
                              xname == "system.posix_acl_access" ? "access" : "default", whole_name(a));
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
    struct timespec ts[2];
    ts[0].tv_sec = has_atime ? archive_entry_atime(e) : a->start_time;
    ts[0].tv_nsec = has_atime ? archive_entry_atime_nsec(e) : 0;
    ts[1].tv_sec = has_mtime ? archive_entry_mtime(e) : a->start_time;
    ts[1].tv_nsec = has_mtime ? archive_entry_mtime_nsec(e) : 0;
    int r;
    if (a->fd.get() >= 0) {
        r = futimens(a->fd.get(), ts);
    } else if (int o = object_fd(a); o >= 0) {
        // A symbolic link gets its own time, never its target's.
        r = utimensat(o, "", ts, AT_EMPTY_PATH);
        if (r != 0 && errno == EINVAL)  // a system that cannot do this by descriptor
            r = utimensat(a->parent, a->name, ts, AT_SYMLINK_NOFOLLOW);
    } else {
        r = -1;
    }
    if (r != 0)
        return orvane::warn(a, errno, "Can't update time for %s", whole_name(a));
    return ARCHIVE_OK;
}

int finish_entry(archive_write_disk* a)
{
    if (!(a->state & ARCHIVE_STATE_DATA))
        return ARCHIVE_OK;
    archive_clear_error(a);

    // A file whose data could not all be written keeps the size it got,
    // so that it never looks complete.
    int ret = a->data_lost ? ARCHIVE_OK : fix_final_size(a);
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
        if ((a->pending & DO_TIMES) && !a->data_lost)
            ret = std::min(ret, set_times(a));
    }

    a->fd.reset();
    a->object.reset();
    a->parent = -1;
    a->parent_own.reset();
    a->entry.reset();
    a->state = ARCHIVE_STATE_HEADER;
    return ret;
}

// Applies one deferred record to the directory it was made for, reached
// by name now, from the deepest directory already open on the way. The
// last element is opened without following a link, and nothing is changed
// unless it is still the recorded directory. A directory replaced since its
// restore, by a link or by anything else, keeps the replacement untouched.
// With secure symlinks no leading element may be a link either.
void apply_fixup(archive_write_disk* a, const fixup& f)
{
    if (!f.has_id)
        return;
    std::string_view dir_name, last_name;
    split_name(f.name, dir_name, last_name);
    unique_fd unused;
    const int dir = open_dir(a, dir_name, dir_how{false, true, false}, unused);
    if (dir < 0)
        return;
    const std::string last(last_name);
    constexpr int dir_flags = O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    // A directory we may not read is still ours to change: reach it through
    // a path descriptor and its /proc alias, which names that very object.
    bool by_alias = false;
    unique_fd target(openat(dir, last.c_str(), O_RDONLY | dir_flags));
    if (target.get() < 0 && errno == EACCES) {
        target.reset(openat(dir, last.c_str(), O_PATH | dir_flags));
        by_alias = true;
    }
    struct stat st;
    if (target.get() < 0 || fstat(target.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_dev != f.dev ||
        st.st_ino != f.ino)
        return;
    const std::string alias = fd_alias(target.get());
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
    // Names are reached afresh: what they lead to now is what is changed.
    forget_all_dirs(a);
    for (const auto& f : list) {
        a->disk_stat_valid = false;
        try {
            apply_fixup(a, *f);
        } catch (const std::bad_alloc&) {
            // fix-ups are best effort
        }
    }
    forget_all_dirs(a);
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
        return orvane::fatal(a, ENOMEM, "Out of memory");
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
    if (offset < 0)
        return orvane::failed(a, ARCHIVE_ERRNO_PROGRAMMER, "Invalid offset");
    a->offset = offset;
    ssize_t r = write_data_block(a, static_cast<const char*>(buff), size);
    if (r < 0)
        return r;
    if (static_cast<std::size_t>(r) < size)
        return orvane::warn(a, 0, "Write request too large");
    return ARCHIVE_OK;
}

archive_vtable* archive_write_disk_vtable()
{
    static archive_vtable av{_archive_write_disk_close,  _archive_write_disk_finish,
                             _archive_write_disk_header, _archive_write_disk_finish_entry,
                             _archive_write_disk_data,   _archive_write_disk_data_block};
    return &av;
}

} // namespace

archive* archive_write_disk_new(void)
{
    auto a = orvane::new_handle<archive_write_disk>(ARCHIVE_WRITE_DISK_MAGIC, ARCHIVE_STATE_HEADER, archive_write_disk_vtable());
    if (!a)
        return nullptr;
    a->start_time = std::time(nullptr);
    a->process_euid = geteuid();
    a->process_egid = getegid();
    // Read once: objects are made with the modes the umask allows, and
    // the rest is set afterwards where it must be.
    a->saved_umask = umask(022);
    umask(a->saved_umask);
    a->parent = -1;
    a->user_lookup = trivial_lookup_uid;
    a->group_lookup = trivial_lookup_gid;
    return a.release();
}

int archive_write_disk_set_options(archive* _a, int flags)
{
    static_cast<archive_write_disk*>(_a)->flags = flags;
    return ARCHIVE_OK;
}

int archive_write_disk_forget_dirs(archive* _a)
{
    auto* a = as_disk(_a, ARCHIVE_STATE_HEADER, "archive_write_disk_forget_dirs");
    forget_all_dirs(a);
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
