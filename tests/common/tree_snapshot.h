// A tree described as text, one line per object, for comparing two trees
// with a readable difference.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cli_support.h"

namespace clitest {

// Each object's type, mode, content or target, the first name of its
// hard-link group and, for files, its modification time; directories'
// times too with `dir_mtime`.
inline std::string tree_snapshot(const std::string& root, bool with_mtime = true, bool dir_mtime = false)
{
    namespace fs = std::filesystem;
    std::ostringstream out;
    std::map<std::pair<dev_t, ino_t>, std::string> first_name;
    std::vector<std::string> names;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
        names.push_back(fs::relative(it->path(), root).string());
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
        struct stat st;
        const std::string p = root + "/" + n;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        out << n << " " << std::oct << (st.st_mode & 07777) << std::dec;
        if (S_ISDIR(st.st_mode)) {
            out << " dir";
            if (dir_mtime)
                out << " @" << st.st_mtime;
        } else if (S_ISLNK(st.st_mode)) {
            out << " -> " << fs::read_symlink(p).string();
        } else {
            auto [it, fresh] = first_name.try_emplace({st.st_dev, st.st_ino}, n);
            const std::string data = slurp(p);
            out << " file " << data.size() << ":" << std::hash<std::string>{}(data);
            if (!fresh)
                out << " same as " << it->second;
            if (with_mtime)
                out << " @" << st.st_mtime;
        }
        out << "\n";
    }
    return out.str();
}

} // namespace clitest
