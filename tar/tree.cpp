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
#include <vector>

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
    // Sorted walks read a directory whole, then hand out its names in byte
    // order, entering each subdirectory as soon as it is asked for.
    bool listed = false;
    std::vector<std::string> names;
    std::size_t next_name = 0;
};

struct tree {
    tree_frame* stack = nullptr;
    tree_frame* current = nullptr;
    DIR* dir_handle = nullptr;
    struct dirent* dir_entry = nullptr;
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
    }
    f->entered = false;
    return r;
}

static int tree_dir_next(tree* t)
{
    for (;;) {
        errno = 0;
        t->dir_entry = readdir(t->dir_handle);
        t->flags &= ~(hasStat | hasLstat);
        if (t->dir_entry == nullptr) {
            closedir(t->dir_handle);
            t->dir_handle = nullptr;
            return 0;
        }
        const char* name = t->dir_entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        tree_append(t, name, std::char_traits<char>::length(name));
        t->listed_regular = t->dir_entry->d_type == DT_REG;
        return t->visit_type = TREE_VISIT_ENTRY;
    }
}

// Reads the whole directory at once; an error mid-way keeps what was read.
static void tree_list_sorted(tree* t, tree_frame* f)
{
    f->listed = true;
    while (struct dirent* d = readdir(t->dir_handle)) {
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0')))
            continue;
        f->names.emplace_back(name);
    }
    closedir(t->dir_handle);
    t->dir_handle = nullptr;
    std::sort(f->names.begin(), f->names.end());
}

void tree_set_sorted(tree* t, bool sorted) { t->sorted = sorted; }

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
    while (t->stack != nullptr) {
        if (t->dir_handle != nullptr) {
            if (tree_dir_next(t) > 0)
                return t->visit_type;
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
            if (chdir(f->name.c_str()) != 0) {
                t->error_number = errno;
                if (f->return_fd >= 0) {
                    close(f->return_fd);
                    f->return_fd = -1;
                    t->open_count--;
                }
                tree_pop(t);
                t->flags &= ~(hasStat | hasLstat);
                return t->visit_type = TREE_VISIT_DIR_ERROR;
            }
            struct stat st;
            if (stat(".", &st) == 0) {
                f->dev = st.st_dev;
                f->ino = st.st_ino;
            }
            f->entered = true;
            t->depth++;
            t->flags &= ~(hasStat | hasLstat);
            return t->visit_type = TREE_VISIT_DESCENDED;
        }
        if (f->flags & needsOpen) {
            f->flags &= ~needsOpen;
            t->dir_handle = opendir(".");
            if (t->dir_handle == nullptr) {
                int err = errno;
                int r = tree_ascend(t);
                tree_pop(t);
                t->error_number = r == TREE_VISIT_FATAL ? t->error_number : err;
                t->flags &= ~(hasStat | hasLstat);
                return t->visit_type = (r == TREE_VISIT_FATAL ? TREE_VISIT_FATAL : TREE_VISIT_DIR_ERROR);
            }
            t->dir_entry = nullptr;
            if (t->sorted) {
                tree_list_sorted(t, f);
                continue;
            }
            if (tree_dir_next(t) > 0)
                return t->visit_type;
            continue;
        }
        if (f->listed && f->next_name < f->names.size()) {
            // A subdirectory entered meanwhile has been left: the path and
            // working directory are this frame's again.
            t->current = f;
            std::string name = std::move(f->names[f->next_name++]);
            t->flags &= ~(hasStat | hasLstat);
            tree_append(t, name.data(), name.size());
            return t->visit_type = TREE_VISIT_ENTRY;
        }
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
    tree_push(t, tree_current_access_path(t));
    t->stack->flags = flag | needsDescent | needsOpen | needsAscent;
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

const struct stat* tree_current_stat(tree* t) { return tree_current_status(t, hasStat, &t->status, stat); }
const struct stat* tree_current_lstat(tree* t) { return tree_current_status(t, hasLstat, &t->link_status, lstat); }

int tree_current_listed_regular(tree* t) { return t->listed_regular; }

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
    if (t->dir_handle != nullptr)
        closedir(t->dir_handle);
    std::unique_ptr<tree> owner(t);
}
