// Whole-file replacement through a temporary file (see FileReplace.h).
#include "base/FileReplace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/ShareAccess.h"
#include "base/TestSeams.h"
#include "common/WholeIo.h"

namespace velmora {

namespace {

// fsync, or the failure a test asks for.
int Flush(int fd, ReplaceFlush which)
{
    if (GetTestSeams().failReplaceFlush.load() == which) {
        errno = EIO;
        return -1;
    }
    return fsync(fd);
}

// Splits an absolute path into its folder and its last component: false (EINVAL) otherwise.
bool SplitFolderAndName(const std::string& path, std::string& folder, std::string& name)
{
    const size_t slash = path.rfind('/');
    if (path.empty() || path[0] != '/' || slash == path.size() - 1) {
        errno = EINVAL;
        return false;
    }
    folder = slash == 0 ? "/" : path.substr(0, slash);
    name = path.substr(slash + 1);
    if (name == "." || name == "..") {
        errno = EINVAL;
        return false;
    }
    return true;
}

// Writes `temporary` in `folder` anew, whole and flushed: false with errno (the file then
// stays for the caller to remove, unless it could not be made).
bool WriteTemporary(int folder, const std::string& temporary, const void* data, size_t size, mode_t mode, bool& made)
{
    (void)unlinkat(folder, temporary.c_str(), 0);  // one a crash left (a link goes, never followed)
    int fd = openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    made = fd >= 0;
    if (!made) {
        return false;
    }
    bool ok = (mode == 0600 || fchmod(fd, mode) == 0) && ost_common::PwriteWhole(fd, data, size, 0) &&
              Flush(fd, ReplaceFlush::TemporaryFile) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    errno = error;
    return ok;
}

}  // namespace

bool ReplaceFileWhole(const std::string& path, const void* data, size_t size, const char* temporarySuffix,
                      mode_t mode)
{
    std::string folderPath;
    std::string name;
    if (!SplitFolderAndName(path, folderPath, name)) {
        return false;
    }
    share::ScopedFd folder(share::OpenPath(folderPath, O_RDONLY | O_DIRECTORY));
    if (folder.get() < 0 || !share::RegularOrMissingAt(folder.get(), name)) {
        return false;
    }
    const std::string temporary = name + temporarySuffix;
    bool made = false;
    bool ok = WriteTemporary(folder.get(), temporary, data, size, mode, made) &&
              renameat(folder.get(), temporary.c_str(), folder.get(), name.c_str()) == 0;
    if (!ok) {
        int error = errno;
        if (made) {
            (void)unlinkat(folder.get(), temporary.c_str(), 0);
        }
        errno = error;
        return false;
    }
    // The new name survives a crash only once the folder is flushed.
    return Flush(folder.get(), ReplaceFlush::Folder) == 0;
}

}  // namespace velmora
