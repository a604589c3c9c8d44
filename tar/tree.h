// Directory tree walker for hemlo's create modes: visits names one at a
// time, entering each directory so every system call uses a short name.
#ifndef HEMLO_TREE_H
#define HEMLO_TREE_H

#include <sys/stat.h>
#include <cstddef>
#include <cstdint>
#include <memory>

class tolv_open_dir;

struct tree;

#define TREE_VISIT_ENTRY 1
#define TREE_VISIT_DESCENDED 2
#define TREE_VISIT_ASCENDED 3
#define TREE_VISIT_DIR_ERROR (-1)
#define TREE_VISIT_FATAL (-2)

tree* tree_open(const char* path);
int tree_next(tree*);
void tree_descend(tree*);
// Hands out the names of each directory in byte order, and enters a
// subdirectory right after its own name (before its later siblings).
void tree_set_sorted(tree*, bool sorted);
const char* tree_current_path(tree*);
std::size_t tree_current_pathlen(tree*);
const char* tree_current_access_path(tree*);
int tree_current_depth(tree*);
// Reading ahead of the walk. Every name handed out of a directory listing
// has a serial number of its own (0 for the names given to tree_open),
// higher for later names of the same listing. With directories kept, the
// directory the current name was listed in stays open for those who hold
// it; tree_ahead gives the name the walk will hand out under `serial` (a
// later one of the same listing, before the walk enters any other
// directory), with whether the listing said it is a regular file; null
// when it cannot tell.
void tree_set_keep_dirs(tree*, bool keep);
std::uint64_t tree_current_serial(tree*);
std::shared_ptr<const tolv_open_dir> tree_current_dir(tree*);
const char* tree_ahead(tree*, std::uint64_t serial, bool* regular);
const struct stat* tree_current_stat(tree*);
const struct stat* tree_current_lstat(tree*);
// Whether the directory listing itself said the current entry is a regular
// file: a hint only, since the name may have changed since it was listed.
int tree_current_listed_regular(tree*);
// What an examination by other means (fstat of a descriptor opened without
// following a final link) found under the current name.
void tree_set_current_lstat(tree*, const struct stat&);
int tree_current_is_dir(tree*);
int tree_current_is_physical_dir(tree*);
int tree_current_is_physical_link(tree*);
// 1 when the current name is a directory that is already being walked
// (an ancestor on the current path), so entering it would loop.
int tree_current_is_ancestor(tree*);
int tree_errno(tree*);
// tree_errno when a directory is not the one examined any more: something
// took its place, or moved it, while it was being walked.
#define TREE_ERROR_REPLACED (-1)
void tree_close(tree*);

#endif
