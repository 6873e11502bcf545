#pragma once
// The names in a directory, for tests that check a command wrote no file.
#include <dirent.h>

#include <set>
#include <string>

namespace orva::test {

// Every entry's name ("." and ".." too); empty when the directory cannot be read.
inline std::set<std::string> filesIn(const std::string& dir) {
    std::set<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

}  // namespace orva::test
