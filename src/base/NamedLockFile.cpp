// Exclusive locks on lock files found by name (see NamedLockFile.h).
#include "base/NamedLockFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Log.h"
#include "base/TestSeams.h"

namespace velmora {

namespace {

// Lock files removed again and again while a holder waits: it gives up rather than loop for ever.
const int MAX_LOCK_ATTEMPTS = 64;

bool BearsTheName(int fd, const std::string& path)
{
    struct stat held;
    struct stat named;
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
}

}  // namespace

NamedLockFile::NamedLockFile(const std::string& path, bool wait)
{
    for (int attempt = 0; attempt < MAX_LOCK_ATTEMPTS; ++attempt) {
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            m_error = errno;
            LOGGER_ERR("Open lock file failed, %s, errno %d", path.c_str(), m_error);
            return;
        }
        RunTestSeam(GetTestSeams().afterLockFileOpen);
        int rc;
        do {
            rc = flock(fd, wait ? LOCK_EX : (LOCK_EX | LOCK_NB));
        } while (rc != 0 && errno == EINTR);
        if (rc != 0) {
            m_error = errno;
            close(fd);
            if (!wait && m_error == EWOULDBLOCK) {
                m_busy = true;
                return;
            }
            LOGGER_ERR("Lock file cannot be locked, %s, errno %d", path.c_str(), m_error);
            return;
        }
        if (BearsTheName(fd, path)) {
            m_fd = fd;
            m_error = 0;
            return;
        }
        close(fd);  // removed or replaced meanwhile: the lock on it excludes nobody
    }
    m_error = EAGAIN;
    LOGGER_ERR("Lock file %s cannot be locked: it is removed again and again", path.c_str());
}

NamedLockFile::~NamedLockFile()
{
    if (m_fd >= 0) {
        close(m_fd);  // releases the flock
    }
}

}  // namespace velmora
