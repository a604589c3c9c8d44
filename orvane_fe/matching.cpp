// Inclusion and exclusion pattern lists that select members and files.
#include "matching.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <new>

#include "err.h"
#include "line_reader.h"
#include "pathmatch.h"

// Keeps two linked lists of patterns and decides by them whether a path is skipped. Adding a
// pattern creates the lists if needed and puts it at the head of its own list. tolv_excluded also
// records which inclusions have matched, and the unmatched functions report from those counts. A
// null list pointer means no patterns, so nothing is skipped.
static pattern_lists* matching_lists(pattern_lists** lists)
{
    if (*lists == nullptr) {
        try {
            *lists = std::make_unique<pattern_lists>().release();  // freed by tolv_cleanup_exclusions
        } catch (const std::bad_alloc&) {
            tolv_errc(1, ENOMEM, "No memory");
        }
    }
    return *lists;
}

// `lists` owns the node and `head` only links it. The vector may move its unique_ptrs as it grows,
// but the nodes stay where they are, so the raw pointers remain valid.
static pattern_node* matching_add(pattern_lists* lists, pattern_node** head, const char* pattern)
{
    try {
        auto node = std::make_unique<pattern_node>();
        node->text = pattern;
        // "dir/" and "dir" are the same pattern.
        if (!node->text.empty() && node->text.back() == '/')
            node->text.pop_back();
        // Has to come before the move below, which leaves `node` null.
        node->next = *head;
        lists->nodes.push_back(std::move(node));
    } catch (const std::bad_alloc&) {
        tolv_errc(1, ENOMEM, "Out of memory");
    }
    *head = lists->nodes.back().get();
    return *head;
}

int tolv_exclude(pattern_lists** lists, const char* pattern)
{
    pattern_lists* l = matching_lists(lists);
    matching_add(l, &l->exclusions, pattern);
    ++l->exclusion_count;
    return 0;
}

// Adds every line of the file at `path` with `add`; -1 when any was refused.
static int matching_add_from_file(pattern_lists** lists, const char* path, int null_separated,
                                  int (*add)(pattern_lists**, const char*))
{
    struct tolv_line_reader* lr = tolv_line_reader(path, null_separated);
    int ret = 0;
    // The reader reuses its buffer on the next call; the text has been copied into a node by then.
    while (const char* line = tolv_line_reader_next(lr))
        if (add(lists, line) != 0)
            ret = -1;
    tolv_line_reader_free(lr);
    return ret;
}

int tolv_exclude_from_file(pattern_lists** lists, const char* path)
{
    return matching_add_from_file(lists, path, 0, tolv_exclude);
}

int tolv_include(pattern_lists** lists, const char* pattern)
{
    pattern_lists* l = matching_lists(lists);
    matching_add(l, &l->inclusions, pattern);
    ++l->inclusion_count;
    // Stays counted until tolv_excluded first credits this pattern.
    ++l->unmatched_count;
    return 0;
}

int tolv_include_from_file(pattern_lists** lists, const char* path, int null_separated)
{
    return matching_add_from_file(lists, path, null_separated, tolv_include);
}

int tolv_excluded(pattern_lists* lists, const char* path)
{
    if (lists == nullptr)
        return 0;

    // Exclusions win over inclusions.
    for (pattern_node* n = lists->exclusions; n != nullptr; n = n->next)
        if (tolv_pathmatch(n->text.c_str(), path, MATCH_UNANCHORED_START | MATCH_UNANCHORED_END))
            return 1;

    // A pattern never matched before is credited first, so that each one
    // that can match is reported as found.
    pattern_node* matched = nullptr;
    for (pattern_node* n = lists->inclusions; n != nullptr; n = n->next) {
        if (!tolv_pathmatch(n->text.c_str(), path, MATCH_UNANCHORED_END))
            continue;
        // Say A was added before B and both match three paths. The first path credits B, the
        // second finds B counted and credits A, and unmatched_count falls from 2 to 0. The third
        // raises a count that is no longer zero.
        if (n->match_count == 0) {
            n->match_count = 1;
            --lists->unmatched_count;
            return 0;
        }
        // The walk goes on in search of an uncredited pattern, so this ends as the oldest match: A
        // in the example, whose count becomes 2.
        matched = n;
    }
    if (matched != nullptr) {
        if (matched->match_count < INT_MAX)
            ++matched->match_count;
        return 0;
    }
    // No inclusion matched: if there are some, the path lies outside the selection; if there are
    // none, whatever isn't excluded is selected.
    return lists->inclusion_count > 0 ? 1 : 0;
}

int tolv_would_exclude(const pattern_lists* lists, const char* path)
{
    if (lists == nullptr)
        return 0;
    for (const pattern_node* n = lists->exclusions; n != nullptr; n = n->next)
        if (tolv_pathmatch(n->text.c_str(), path, MATCH_UNANCHORED_START | MATCH_UNANCHORED_END))
            return 1;
    // The first match settles it, as no credit has to be shared out.
    for (const pattern_node* n = lists->inclusions; n != nullptr; n = n->next)
        if (tolv_pathmatch(n->text.c_str(), path, MATCH_UNANCHORED_END))
            return 0;
    return lists->inclusion_count > 0 ? 1 : 0;
}

int tolv_unmatched_inclusions(const pattern_lists* lists)
{
    return lists == nullptr ? 0 : lists->unmatched_count;
}

int tolv_unmatched_inclusions_warn(const pattern_lists* lists, const char* message)
{
    if (lists == nullptr)
        return 0;
    for (const pattern_node* n = lists->inclusions; n != nullptr; n = n->next)
        if (n->match_count == 0)
            tolv_warnc(0, "%s: %s", n->text.c_str(), message);
    // Equals the number of warnings just given, since a node's first match lowers this count
    // exactly once.
    return lists->unmatched_count;
}

void tolv_cleanup_exclusions(pattern_lists** lists)
{
    // Frees the lists on return; null is accepted. The vector destroys the nodes, not the `next`
    // links, so a long list causes no deep recursion.
    std::unique_ptr<pattern_lists> owned(*lists);
    *lists = nullptr;
}
