#include "appliance/SessionFile.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/FileReplace.h"
#include "common/Log.h"

namespace {

// The file holds one short line per management address; anything larger is not ours.
const off_t kMaxSessionFileSize = 16 * 1024 * 1024;

}  // namespace

bool SessionFileNeverReadable(const struct stat& st)
{
    return !S_ISREG(st.st_mode) || st.st_size > kMaxSessionFileSize;
}

SessionFileLock::SessionFileLock(const mp_string& sessionFile, bool exclusive) : m_fd(-1)
{
    mp_string lockPath = sessionFile + ".lock";
    // O_NONBLOCK: a FIFO put at the lock file's name never holds the open (flock still waits).
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) {
        LOGGER_ERR("Open lock file %s failed, errno %d.", lockPath.c_str(), errno);
        return;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        LOGGER_ERR("Lock file %s is no regular file.", lockPath.c_str());
        (void)close(fd);
        return;
    }
    while (flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            LOGGER_ERR("Lock file %s failed, errno %d.", lockPath.c_str(), errno);
            (void)close(fd);
            return;
        }
    }
    m_fd = fd;
}

SessionFileLock::~SessionFileLock()
{
    if (m_fd >= 0) {
        (void)close(m_fd);  // releases the lock
    }
}

mp_int32 CreateSessionFile(const mp_string& path)
{
    // Never through a link, and a FIFO at the name neither blocks the open nor counts as made.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        return MP_FAILED;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        (void)close(fd);
        errno = EPERM;
        return MP_FAILED;
    }
    return close(fd) == 0 ? MP_SUCCESS : MP_FAILED;
}

mp_int32 ReadSessionFile(const mp_string& path, std::vector<mp_string>& lines)
{
    lines.clear();
    // O_NONBLOCK: a FIFO at the name would hold the open (and every lookup) until a writer
    // came; it is refused below as any other kind than a regular file.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return errno == ENOENT ? MP_SUCCESS : MP_FAILED;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxSessionFileSize) {
        (void)close(fd);
        return MP_FAILED;
    }
    mp_string text;
    char buffer[4096];
    for (;;) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0 || text.size() + static_cast<size_t>(got) > static_cast<size_t>(kMaxSessionFileSize)) {
            (void)close(fd);
            return MP_FAILED;
        }
        if (got == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(got));
    }
    (void)close(fd);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == mp_string::npos) {
            lines.push_back(text.substr(start));  // a last line without its line feed
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return MP_SUCCESS;
}

mp_int32 WriteSessionFile(const mp_string& path, const std::vector<mp_string>& lines)
{
    mp_string text;
    for (const mp_string& line : lines) {
        text.append(line).append(1, '\n');
    }
    return velmora::ReplaceFileWhole(path, text.data(), text.size()) ? MP_SUCCESS : MP_FAILED;
}
