// Folder listings that tell their end from a failure (see FolderListing.h).
#include "base/FolderListing.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include "common/Log.h"

namespace velmora {

// readdir returns null both at the end and on an error, so errno is cleared before each call and
// tells the two apart; a visitor's Stop also counts as a whole listing.
bool VisitEntries(DIR* dir, const EntryVisitor& visit)
{
    const int folderFd = dirfd(dir);
    for (;;) {
        errno = 0;
        const struct dirent* entry = readdir(dir);
        if (entry == nullptr) {
            return errno == 0;
        }
        // The folder's own entry and its parent are never handed to the visitor.
        if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) {
            continue;
        }
        if (visit(folderFd, *entry) == Listing::Stop) {
            return true;
        }
    }
}

DIR* OpenFolderStream(int folderFd)
{
    // A new descriptor is opened on "." because fdopendir owns the one it gets and closedir closes
    // it; the caller's `folderFd` stays open.
    const int fd = openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return nullptr;
    }
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        const int error = errno;
        // Saved because close may overwrite the failure of fdopendir.
        close(fd);
        errno = error;
    }
    return dir;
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
    // On success errno is cleared, so a reader of it sees 0; on failure it keeps readdir's error
    // past closedir.
    errno = whole ? 0 : error;
    return whole;
}

}  // namespace velmora

bool ListDirectoryNames(int directory, const std::string& what, const std::function<bool(const std::string&)>& wanted,
                        std::vector<std::string>& names, bool quiet)
{
    // `quiet` lowers both failure records to DBG.
    const int failure = quiet ? LOG_LEVEL_DBG : LOG_LEVEL_ERR;
    DIR* dir = velmora::OpenFolderStream(directory);
    if (dir == nullptr) {
        VELMORA_LOG_AT(failure, "Cannot list the directory of %s, errno %d", what.c_str(), errno);
        return false;
    }
    // The visitor never stops early; `wanted` alone picks names, which arrive in readdir order.
    const bool whole = velmora::VisitEntries(dir, [&](int, const struct dirent& entry) {
        std::string name = entry.d_name;
        if (wanted(name)) {
            names.push_back(name);
        }
        return velmora::Listing::Next;
    });
    // Saved before closedir; on false, `names` may already hold the entries read so far.
    const int error = errno;
    closedir(dir);
    if (!whole) {
        VELMORA_LOG_AT(failure, "The listing of the directory of %s ended early, errno %d", what.c_str(), error);
        return false;
    }
    return true;
}
