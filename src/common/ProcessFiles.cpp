#include "common/ProcessFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ost_common {

namespace {
// Whether a failed look at /proc/<pid> says the process ended meanwhile (its entry is gone),
// rather than that it could not be looked at.
bool EndedMeanwhile(int error)
{
    return error == ENOENT || error == ESRCH;
}

// Whether a look refused with `error` was at a process of another user (a /proc mounted with
// hidepid refuses those to a user without the right): no program this user started. Keeps errno.
bool AnotherUsersProcess(const std::string& pid, int error)
{
    struct stat entry;
    const bool other = (error == EPERM || error == EACCES) && stat(("/proc/" + pid).c_str(), &entry) == 0 &&
                       entry.st_uid != geteuid();
    errno = error;
    return other;
}
}  // namespace

bool ReadProcessFile(const std::string& pid, const char* file, std::string& raw)
{
    raw.clear();
    int fd = open(("/proc/" + pid + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return EndedMeanwhile(errno) || AnotherUsersProcess(pid, errno);
    }
    bool known = true;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            known = EndedMeanwhile(errno) || AnotherUsersProcess(pid, errno);
            raw.clear();
            break;
        }
        if (n == 0) {
            break;
        }
        raw.append(buffer, static_cast<size_t>(n));
    }
    const int readError = errno;
    (void)close(fd);
    errno = readError;
    return known;
}

}  // namespace ost_common
