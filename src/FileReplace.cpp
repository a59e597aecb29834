// Whole-file replacement through a temporary file (see FileReplace.h).
#include "FileReplace.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include "WholeIo.h"

namespace velmora {

bool SyncParentDirectory(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    bool ok = fsync(fd) == 0;
    int error = errno;
    close(fd);
    errno = error;
    return ok;
}

bool ReplaceFileWhole(const std::string& path, const void* data, size_t size)
{
    const std::string temporary = path + ".tmp";
    (void)unlink(temporary.c_str());  // one a crash left behind (a link is removed, never followed)
    int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    bool ok = ost_common::PwriteWhole(fd, data, size, 0) && fsync(fd) == 0;
    int error = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(temporary.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        (void)unlink(temporary.c_str());
        errno = error;
        return false;
    }
    (void)SyncParentDirectory(path);  // the new name is in place; a failed flush only risks the old contents
    return true;
}

}  // namespace velmora
