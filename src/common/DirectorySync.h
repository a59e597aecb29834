// Flushing a folder, so that the names created, renamed or removed in it survive a crash.
#ifndef VELMORA_COMMON_DIRECTORY_SYNC_H
#define VELMORA_COMMON_DIRECTORY_SYNC_H

#include <string>

namespace ost_common {

// Flushes the directory that holds `path` (its renames and new names survive a crash). False,
// with errno, when the directory cannot be opened or flushed.
bool SyncParentDirectory(const std::string& path);

}  // namespace ost_common

#endif  // VELMORA_COMMON_DIRECTORY_SYNC_H
