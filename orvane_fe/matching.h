// Inclusion and exclusion pattern lists that select members and files.
#ifndef ORVANE_FE_MATCHING_H
#define ORVANE_FE_MATCHING_H

#include <memory>
#include <string>
#include <vector>

struct pattern_node {
    pattern_node* next = nullptr;  // the node added before this one
    int match_count = 0;
    std::string text;              // one trailing '/' removed
};

// Created on the first pattern; callers hold a pointer that is null before.
struct pattern_lists {
    pattern_node* exclusions = nullptr;  // newest first
    int exclusion_count = 0;
    pattern_node* inclusions = nullptr;  // newest first
    int inclusion_count = 0;
    int unmatched_count = 0;             // inclusions never matched yet
    // Owns the nodes of both lists; the lists themselves are linked by `next`.
    std::vector<std::unique_ptr<pattern_node>> nodes;
};

int tolv_exclude(pattern_lists** lists, const char* pattern);
int tolv_exclude_from_file(pattern_lists** lists, const char* path);
int tolv_include(pattern_lists** lists, const char* pattern);
int tolv_include_from_file(pattern_lists** lists, const char* path, int null_separated);
// 1 when `path` is to be skipped, else 0; counts the inclusion that matched.
int tolv_excluded(pattern_lists* lists, const char* path);
// The answer tolv_excluded would give, counting nothing.
int tolv_would_exclude(const pattern_lists* lists, const char* path);
int tolv_unmatched_inclusions(const pattern_lists* lists);
int tolv_unmatched_inclusions_warn(const pattern_lists* lists, const char* message);
void tolv_cleanup_exclusions(pattern_lists** lists);

#endif
