// Clean-up of test and fuzz folders. Tests and fuzz targets run as root: a clean-up that followed
// a symbolic link, or walked into a file system mounted below the folder, could remove files
// anywhere on the machine. These never follow links (a link is removed, not what it names) and
// never leave the folder's own file system (a mount below it is left as it is).
#ifndef VELMORA_TESTS_COMMON_REMOVE_TREE_H
#define VELMORA_TESTS_COMMON_REMOVE_TREE_H

#include <ftw.h>
#include <stdio.h>

#include <string>

namespace testsupport {
namespace remove_tree_detail {
inline int RemoveEntry(const char* path, const struct stat*, int, struct FTW*) {
    (void)remove(path);
    return 0;
}
inline int RemoveEntryBelowTop(const char* path, const struct stat*, int, struct FTW* walk) {
    if (walk->level > 0) (void)remove(path);
    return 0;
}
}  // namespace remove_tree_detail

// Removes `path` with everything below it. A missing path is no error.
inline void RemoveTree(const std::string& path) {
    (void)nftw(path.c_str(), remove_tree_detail::RemoveEntry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

// Removes everything below the folder `path` and keeps the folder.
inline void EmptyFolder(const std::string& path) {
    (void)nftw(path.c_str(), remove_tree_detail::RemoveEntryBelowTop, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

}  // namespace testsupport

#endif  // VELMORA_TESTS_COMMON_REMOVE_TREE_H
