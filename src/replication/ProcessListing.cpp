#include "replication/ProcessListing.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "common/Common.h"

namespace replication_event {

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

// Reads /proc/<pid>/<file> whole into `raw`, with plain reads (a stream cannot tell a failed
// read from the end of the file). True with `raw` empty for a process that ended meanwhile or
// one of another user that this user may not look at; false (errno set, `raw` empty) when the
// file of a process still there cannot be read otherwise.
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
}  // namespace

bool IsDecimalName(const char* name)
{
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (*name < '0' || *name > '9') {
            return false;
        }
    }
    return true;
}

bool ProcessName(const std::string& pid, std::string& name)
{
    const bool known = ReadProcessFile(pid, "comm", name);
    const int readError = errno;
    if (!name.empty() && name.back() == '\n') {
        name.pop_back();
    }
    errno = readError;
    return known;
}

long ParentPid(const std::string& pid)
{
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The parent is the field after the state, behind the name's closing parenthesis (the name
    // may itself hold blanks and parentheses).
    size_t close = stat.rfind(')');
    if (close == std::string::npos) {
        return -1;
    }
    std::vector<std::string> fields = ost_common::SplitStr(stat.substr(close + 1), " ");
    return fields.size() >= 2 ? std::strtol(fields[1].c_str(), nullptr, 10) : -1;
}

std::string Executable(const std::string& pid)
{
    char target[PATH_MAX];
    ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
}

bool CommandWords(const std::string& pid, std::vector<std::string>& words)
{
    words.clear();
    std::string raw;
    const bool known = ReadProcessFile(pid, "cmdline", raw);
    const int readError = errno;
    for (size_t start = 0; start < raw.size();) {
        size_t end = raw.find('\0', start);
        if (end == std::string::npos) {
            end = raw.size();
        }
        words.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    errno = readError;
    return known;
}

}  // namespace replication_event
