// Shell-style path patterns with path-aware anchoring.
#ifndef ORVANE_FE_PATHMATCH_H
#define ORVANE_FE_PATHMATCH_H

// The pattern may match beginning at any path element.
inline constexpr int MATCH_UNANCHORED_START = 1;
// The pattern may match a leading part of the path that ends at a '/'.
inline constexpr int MATCH_UNANCHORED_END = 2;

// 1 when `pattern` matches `path`, else 0.
int tolv_pathmatch(const char* pattern, const char* path, int flags);

#endif
