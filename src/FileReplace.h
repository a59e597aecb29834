// Replacing a small file whole so that a crash at any point leaves either the old or the new
// contents under its name, never an empty or partly written file.
#ifndef VELMORA_FILE_REPLACE_H
#define VELMORA_FILE_REPLACE_H

#include <cstddef>
#include <string>

namespace velmora {

// Writes `size` bytes to "<path>.tmp" (a stale one is removed first; neither is followed when it
// is a link), flushes it, renames it over `path` and flushes the directory. True when the new
// contents are in place; false (errno set, the temporary file removed) otherwise, `path` then
// unchanged.
bool ReplaceFileWhole(const std::string& path, const void* data, size_t size);

// Flushes the directory that holds `path` (its renames and new names survive a crash).
bool SyncParentDirectory(const std::string& path);

}  // namespace velmora

#endif  // VELMORA_FILE_REPLACE_H
