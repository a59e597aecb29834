// Folder flushes (see DirectorySync.h).
#include "common/DirectorySync.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace ost_common {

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

}  // namespace ost_common
