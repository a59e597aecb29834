// Replacing a small file whole so that a crash at any point leaves either the old or the new
// contents under its name, never an empty or partly written file.
#ifndef VELMORA_FILE_REPLACE_H
#define VELMORA_FILE_REPLACE_H

#include <sys/types.h>

#include <cstddef>
#include <string>

namespace velmora {

// Replaces the file at the absolute `path` by the `size` bytes at `data`:
//  - its folder is opened as share::OpenPath opens one (ShareAccess.h): a product root may be a
//    link, no component behind it (nor any component of a path outside the product roots) is
//    followed;
//  - a link or another kind than a regular file at `path` is refused (errno ELOOP or EPERM, ERR
//    record) and left as it is;
//  - the temporary file "<path><temporarySuffix>" beside it: one that a crash left is removed
//    first (a link there is removed, never followed), then it is created exclusively with mode
//    0600, written whole and flushed;
//  - it is renamed over `path` within the folder, and the folder is flushed.
// True when the new contents are in place and flushed. False with errno otherwise, the temporary
// file removed and `path` unchanged; only when the folder's final flush fails are the new contents
// already under the name (false all the same: they may not survive a crash).
// The temporary file's name is fixed so that a leftover is found again: the caller keeps other
// writers of `path` out (a lock) while it replaces it. A relative path or one without a last
// component is refused (EINVAL).
// The new file gets the permission bits `mode`, whatever the umask.
bool ReplaceFileWhole(const std::string& path, const void* data, size_t size, const char* temporarySuffix = ".tmp",
                      mode_t mode = 0600);

}  // namespace velmora

#endif  // VELMORA_FILE_REPLACE_H
