// Folder listings that tell their end from a failure (see FolderListing.h).
#include "base/FolderListing.h"

#include <errno.h>
#include <string.h>

namespace velmora {

bool VisitEntries(DIR* dir, const EntryVisitor& visit)
{
    const int folderFd = dirfd(dir);
    for (;;) {
        errno = 0;
        const struct dirent* entry = readdir(dir);
        if (entry == nullptr) {
            return errno == 0;
        }
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        if (visit(folderFd, *entry) == Listing::Stop) {
            return true;
        }
    }
}

bool VisitFolder(const std::string& path, const EntryVisitor& visit)
{
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) {
        return false;
    }
    const bool whole = VisitEntries(dir, visit);
    const int error = errno;
    closedir(dir);
    errno = whole ? 0 : error;
    return whole;
}

}  // namespace velmora
