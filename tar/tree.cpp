// Directory tree walker: a stack of pending directories, a growing path
// buffer, and a working directory that follows the walk.
#include "tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "open_ahead.h"

namespace {

constexpr int isDir = 1;
constexpr int isDirLink = 2;
constexpr int needsFirstVisit = 4;
constexpr int needsDescent = 8;
constexpr int needsOpen = 16;
constexpr int needsAscent = 32;

constexpr int hasStat = 16;
constexpr int hasLstat = 32;

} // namespace

struct tree_listed {
    std::string name;
    unsigned char type = DT_UNKNOWN;
    bool operator<(const tree_listed& o) const { return name < o.name; }
};

struct tree_frame {
    int depth = 0;
    tree_frame* next = nullptr;
    tree_frame* parent = nullptr;
    std::string name;
    std::size_t saved_dir_length = 0;
    int flags = 0;
    int return_fd = -1;
    // Identity of the directory once entered, for loop detection.
    dev_t dev = 0;
    ino_t ino = 0;
    bool entered = false;
    // The directory as examined before it is entered: what is entered
    // must be that one.
    struct stat want {};
    // The directory entered, open until it is listed.
    int entered_fd = -1;

    tree_frame() = default;
    tree_frame(const tree_frame&) = delete;
    tree_frame& operator=(const tree_frame&) = delete;
    ~tree_frame()
    {
        if (entered_fd >= 0)
            close(entered_fd);
    }
    // A directory is read whole, then its names are handed out in the
    // order read, or in byte order for sorted walks, which enter each
    // subdirectory as soon as it is asked for. Unsorted walks hand out all
    // names of a directory before entering any of its subdirectories.
    bool listed = false;
    std::vector<tree_listed> names;
    std::size_t next_name = 0;
    // The serial number of names[0]: every name handed out of a listing
    // has its own, increasing in the order the directories were read.
    std::uint64_t first_serial = 0;
    // Sorted walks: the first name from next_name on that may be a
    // directory (names after it come after its contents).
    std::size_t may_descend = 0;
    // The directory, kept open while reading ahead.
    std::shared_ptr<const tolv_open_dir> dir;
};

struct tree {
    tree_frame* stack = nullptr;
    tree_frame* current = nullptr;
    // An unsorted walk's frame whose names are being handed out, before
    // anything else on the stack.
    tree_frame* listing = nullptr;
    // The frame the current name was listed in, and its serial number (0
    // for a name not from a listing).
    tree_frame* listed_in = nullptr;
    std::uint64_t serial = 0;
    std::uint64_t next_serial = 1;
    bool keep_dirs = false;
    int flags = 0;
    int visit_type = 0;
    int error_number = 0;
    std::string path_buffer;  // grows; the logical length is path_length
    std::size_t access_name = 0;  // offset of the last element in path_buffer
    std::size_t dir_length = 0;
    std::size_t path_length = 0;
    int depth = 0;
    int open_count = 0;
    int max_open_count = 0;
    struct stat link_status {};
    struct stat status {};
    bool sorted = false;
    bool listed_regular = false;  // the directory listing said the current entry is a regular file
    std::vector<char> dirents;    // what getdents64 returns, for every listing
};

static void tree_push(tree* t, const char* path)
{
    auto f = std::make_unique<tree_frame>();
    f->next = t->stack;
    f->parent = t->current;
    f->depth = f->parent ? f->parent->depth + 1 : 0;
    f->name = path;
    f->saved_dir_length = t->dir_length;
    t->stack = f.release();
}

// Sets the path to the directory part plus `name`, with trailing slashes of
// the name dropped (a lone "/" stays).
static void tree_append(tree* t, const char* name, std::size_t name_length)
{
    t->path_buffer.resize(t->dir_length);
    while (name_length > 1 && name[name_length - 1] == '/')
        name_length--;
    std::size_t needed = t->dir_length + 1 + name_length + 1;
    if (t->path_buffer.capacity() < needed) {
        std::size_t cap = t->path_buffer.capacity() < 1024 ? 1024 : t->path_buffer.capacity();
        while (cap < needed)
            cap *= 2;
        t->path_buffer.reserve(cap);
    }
    if (t->dir_length > 0 && t->path_buffer[t->dir_length - 1] != '/')
        t->path_buffer.push_back('/');
    t->access_name = t->path_buffer.size();
    t->path_buffer.append(name, name_length);
    t->path_length = t->path_buffer.size();
}

static void tree_pop(tree* t)
{
    std::unique_ptr<tree_frame> f(t->stack);
    if (!f)
        return;
    t->path_buffer.resize(t->dir_length);
    t->path_length = t->dir_length;
    if (f.get() == t->current)
        t->current = f->parent;
    if (f.get() == t->listing)
        t->listing = nullptr;
    if (f.get() == t->listed_in) {
        t->listed_in = nullptr;
        t->serial = 0;
    }
    t->stack = f->next;
    t->dir_length = f->saved_dir_length;
    std::size_t a = t->dir_length;
    while (a < t->path_buffer.size() && t->path_buffer[a] == '/')
        a++;
    t->access_name = a;
}

// Leaves the directory of the top frame. Returns 0, or -2 when the way back
// failed.
static int tree_ascend(tree* t)
{
    tree_frame* f = t->stack;
    int r = 0;
    t->depth--;
    if (f->flags & isDirLink) {
        if (fchdir(f->return_fd) != 0) {
            t->error_number = errno;
            r = TREE_VISIT_FATAL;
        }
        close(f->return_fd);
        f->return_fd = -1;
        t->open_count--;
    } else if (chdir("..") != 0) {
        t->error_number = errno;
        r = TREE_VISIT_FATAL;
    } else if (f->next != nullptr && f->next->entered) {
        // The directory may have been moved meanwhile: its ".." is then
        // somewhere else, and nothing there is to be archived.
        struct stat st;
        if (stat(".", &st) != 0 || st.st_dev != f->next->dev || st.st_ino != f->next->ino) {
            t->error_number = TREE_ERROR_REPLACED;
            r = TREE_VISIT_FATAL;
        }
    }
    f->entered = false;
    return r;
}

// Enters the directory of frame `f`, which must be the object examined:
// not a link that took its place (unless links are followed), not another
// directory. Its identity is kept for loop detection and the way back.
static bool tree_enter(tree* t, tree_frame* f)
{
    const int flags = O_RDONLY | O_DIRECTORY | ((f->flags & isDirLink) ? 0 : O_NOFOLLOW);
    struct stat st;
    const int fd = tolv_open_examined(AT_FDCWD, f->name.c_str(), flags, f->want, &st);
    if (fd < 0) {
        t->error_number = errno != 0 ? errno : TREE_ERROR_REPLACED;
        return false;
    }
    if (fchdir(fd) != 0) {
        t->error_number = errno;
        close(fd);
        return false;
    }
    // Listed next, through the same descriptor.
    f->entered_fd = fd;
    f->dev = st.st_dev;
    f->ino = st.st_ino;
    return true;
}

// Reads the current directory whole; an error mid-way keeps what was read.
// False when it cannot be opened. The directory is read through the
// descriptor it was entered by, with the system call itself: the library's
// directory streams would examine it and set its flags once more.
static bool tree_list(tree* t, tree_frame* f)
{
    int fd = f->entered_fd;
    if (fd < 0)
        fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    f->entered_fd = -1;  // closed with the listing, or kept for the workers
    f->listed = true;
    std::vector<char>& buffer = t->dirents;
    if (buffer.empty())
        buffer.resize(32 * 1024);
    for (;;) {
        const ssize_t n = getdents64(fd, buffer.data(), buffer.size());
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buffer.data() + at);
            at += e->d_reclen;
            const char* name = e->d_name;
            if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
                continue;
            f->names.push_back(tree_listed{name, e->d_type});
        }
    }
    if (t->sorted)
        std::sort(f->names.begin(), f->names.end());
    if (t->keep_dirs) {
        try {
            f->dir = std::make_shared<const tolv_open_dir>(fd);
            fd = -1;
        } catch (const std::bad_alloc&) {
        }
    }
    if (fd >= 0)
        close(fd);
    f->first_serial = t->next_serial;
    t->next_serial += f->names.size();
    return true;
}

// Hands out the next name listed in `f`.
static int tree_hand_out(tree* t, tree_frame* f)
{
    t->current = f;
    const std::size_t i = f->next_name++;
    tree_listed& n = f->names[i];
    t->flags &= ~(hasStat | hasLstat);
    tree_append(t, n.name.data(), n.name.size());
    t->listed_regular = n.type == DT_REG;
    t->listed_in = f;
    t->serial = f->first_serial + i;
    return t->visit_type = TREE_VISIT_ENTRY;
}

void tree_set_sorted(tree* t, bool sorted) { t->sorted = sorted; }

void tree_set_keep_dirs(tree* t, bool keep) { t->keep_dirs = keep; }

tree* tree_open(const char* path)
{
    auto t = std::make_unique<tree>();
    tree_push(t.get(), path);
    t->stack->flags = needsFirstVisit | isDirLink | needsAscent;
    // A descriptor that only names the directory: the way back must work
    // even where the directory may be searched but not read.
    t->stack->return_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    t->open_count = 1;
    t->max_open_count = 1;
    return t.release();
}

int tree_next(tree* t)
{
    if (t->visit_type == TREE_VISIT_FATAL) {
        std::fprintf(stderr, "Unable to continue traversing directory heirarchy after a fatal error.\n");
        std::abort();
    }
    t->listed_regular = false;
    t->listed_in = nullptr;
    t->serial = 0;
    while (t->stack != nullptr) {
        if (tree_frame* f = t->listing) {
            if (f->next_name < f->names.size())
                return tree_hand_out(t, f);
            // Nothing of the listing is asked for any more.
            t->listing = nullptr;
            std::vector<tree_listed>().swap(f->names);
            f->next_name = 0;
            f->dir.reset();
            t->flags &= ~(hasStat | hasLstat);
            continue;
        }
        tree_frame* f = t->stack;
        if (f->flags & needsFirstVisit) {
            t->current = f;
            tree_append(t, f->name.data(), f->name.size());
            f->flags &= ~needsFirstVisit;
            t->flags &= ~(hasStat | hasLstat);
            return t->visit_type = TREE_VISIT_ENTRY;
        }
        if (f->flags & needsDescent) {
            t->current = f;
            tree_append(t, f->name.data(), f->name.size());
            f->flags &= ~needsDescent;
            if (f->flags & isDirLink) {
                f->return_fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
                t->open_count++;
                if (t->open_count > t->max_open_count)
                    t->max_open_count = t->open_count;
            }
            t->dir_length = t->path_length;
            if (!tree_enter(t, f)) {
                if (f->return_fd >= 0) {
                    close(f->return_fd);
                    f->return_fd = -1;
                    t->open_count--;
                }
                tree_pop(t);
                t->flags &= ~(hasStat | hasLstat);
                return t->visit_type = TREE_VISIT_DIR_ERROR;
            }
            f->entered = true;
            t->depth++;
            t->flags &= ~(hasStat | hasLstat);
            return t->visit_type = TREE_VISIT_DESCENDED;
        }
        if (f->flags & needsOpen) {
            f->flags &= ~needsOpen;
            if (!tree_list(t, f)) {
                int err = errno;
                int r = tree_ascend(t);
                tree_pop(t);
                t->error_number = r == TREE_VISIT_FATAL ? t->error_number : err;
                t->flags &= ~(hasStat | hasLstat);
                return t->visit_type = (r == TREE_VISIT_FATAL ? TREE_VISIT_FATAL : TREE_VISIT_DIR_ERROR);
            }
            if (!t->sorted)
                t->listing = f;
            continue;
        }
        // A subdirectory entered meanwhile has been left: the path and
        // working directory are this frame's again.
        if (f->listed && f->next_name < f->names.size())
            return tree_hand_out(t, f);
        if (f->flags & needsAscent) {
            int r = tree_ascend(t);
            tree_pop(t);
            t->flags &= ~(hasStat | hasLstat);
            return t->visit_type = (r != 0 ? r : TREE_VISIT_ASCENDED);
        }
        tree_pop(t);
        t->flags &= ~(hasStat | hasLstat);
    }
    return t->visit_type = 0;
}

void tree_descend(tree* t)
{
    if (t->visit_type != TREE_VISIT_ENTRY)
        return;
    int flag;
    if (tree_current_is_physical_dir(t))
        flag = isDir;
    else if (tree_current_is_dir(t))
        flag = isDirLink;
    else
        return;
    // Examined already, to tell what kind of directory it is.
    const struct stat* st = flag == isDir ? tree_current_lstat(t) : tree_current_stat(t);
    tree_push(t, tree_current_access_path(t));
    t->stack->flags = flag | needsDescent | needsOpen | needsAscent;
    if (st != nullptr)
        t->stack->want = *st;
}

const char* tree_current_path(tree* t) { return t->path_buffer.c_str(); }
std::size_t tree_current_pathlen(tree* t) { return t->path_length; }
const char* tree_current_access_path(tree* t) { return t->path_buffer.c_str() + t->access_name; }
int tree_current_depth(tree* t) { return t->depth; }

// The status of the current name by `call` (stat or lstat): asked for once
// per name and kept in `kept`, with `flag` set once it is there.
static const struct stat* tree_current_status(tree* t, int flag, struct stat* kept,
                                              int (*call)(const char*, struct stat*))
{
    if (!(t->flags & flag)) {
        if (call(tree_current_access_path(t), kept) != 0)
            return nullptr;
        t->flags |= flag;
    }
    return kept;
}

const struct stat* tree_current_stat(tree* t)
{
    // What is not a link has the status it was found with.
    if (!(t->flags & hasStat) && (t->flags & hasLstat) && !S_ISLNK(t->link_status.st_mode)) {
        t->status = t->link_status;
        t->flags |= hasStat;
    }
    return tree_current_status(t, hasStat, &t->status, stat);
}
const struct stat* tree_current_lstat(tree* t) { return tree_current_status(t, hasLstat, &t->link_status, lstat); }

int tree_current_listed_regular(tree* t) { return t->listed_regular; }

std::uint64_t tree_current_serial(tree* t) { return t->serial; }

std::shared_ptr<const tolv_open_dir> tree_current_dir(tree* t)
{
    return t->listed_in != nullptr ? t->listed_in->dir : nullptr;
}

const char* tree_ahead(tree* t, std::uint64_t serial, bool* regular)
{
    tree_frame* f = t->listed_in;
    if (f == nullptr || serial <= t->serial || serial - f->first_serial >= f->names.size())
        return nullptr;
    const std::size_t i = static_cast<std::size_t>(serial - f->first_serial);
    if (t->sorted) {
        // Names after a subdirectory come after its contents.
        if (f->may_descend < f->next_name) {
            f->may_descend = f->next_name;
            while (f->may_descend < f->names.size() && f->names[f->may_descend].type == DT_REG)
                ++f->may_descend;
        }
        if (i > f->may_descend)
            return nullptr;
    }
    *regular = f->names[i].type == DT_REG;
    return f->names[i].name.c_str();
}

void tree_set_current_lstat(tree* t, const struct stat& st)
{
    t->link_status = st;
    t->flags |= hasLstat;
}

int tree_current_is_dir(tree* t)
{
    if (t->flags & hasLstat) {
        if (S_ISDIR(t->link_status.st_mode))
            return 1;
        if (!S_ISLNK(t->link_status.st_mode))
            return 0;
    }
    const struct stat* st = tree_current_stat(t);
    return st != nullptr && S_ISDIR(st->st_mode);
}

int tree_current_is_physical_dir(tree* t)
{
    if ((t->flags & hasStat) && !S_ISDIR(t->status.st_mode))
        return 0;
    const struct stat* st = tree_current_lstat(t);
    return st != nullptr && S_ISDIR(st->st_mode);
}

int tree_current_is_physical_link(tree* t)
{
    const struct stat* st = tree_current_lstat(t);
    return st != nullptr && S_ISLNK(st->st_mode);
}

int tree_current_is_ancestor(tree* t)
{
    const struct stat* st = tree_current_stat(t);
    if (st == nullptr || !S_ISDIR(st->st_mode))
        return 0;
    for (tree_frame* f = t->stack; f != nullptr; f = f->next)
        if (f->entered && f->dev == st->st_dev && f->ino == st->st_ino)
            return 1;
    return 0;
}

int tree_errno(tree* t) { return t->error_number; }

void tree_close(tree* t)
{
    if (t == nullptr)
        return;
    while (t->stack != nullptr)
        tree_pop(t);
    std::unique_ptr<tree> owner(t);
}
