// Whether a storage server uses Rivelink: the daemon runs on this host and the client reports a
// normal link to the storage.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>

#include "commands/CommandOutput.h"
#include "common/CommandPaths.h"
#include "common/Common.h"
#include "common/Log.h"
#include "commands/MountCommands.h"
#include "common/NameCheck.h"

namespace ost_common {

namespace {
// Words looked for in the client's table: a row after the header that holds both "ID" and "Status"
// counts as a normal link when it contains "Normal".
const char* const LINK_NORMAL = "Normal";
const char* const HEADER_ID = "ID";
const char* const HEADER_STATUS = "Status";
const char* const DELETED_SUFFIX = " (deleted)";  // an executable replaced while it runs
// The kernel keeps at most 15 characters of a process name.
const size_t PROCESS_NAME_LENGTH = 15;

// The whole content of a small /proc file with plain reads: a process that ends while it is
// looked at reads as "" (a stream iterator would throw out of the scan instead).
mp_string ReadWhole(const mp_string& path)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return mp_string();
    }
    mp_string text;
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        // An interrupted read is retried. Any other read error throws away what was already read,
        // so the caller sees "" rather than a partial file.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            text.clear();
            break;
        }
        if (n == 0) {
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return text;
}

mp_string LinkTarget(const mp_string& path)
{
    char buffer[PATH_MAX];
    // The bytes are taken by the returned length, since readlink adds no terminator. A failed or
    // empty read gives "", which cannot equal the non-empty daemon path that matching requires.
    ssize_t length = readlink(path.c_str(), buffer, sizeof(buffer) - 1);
    return length > 0 ? mp_string(buffer, static_cast<size_t>(length)) : mp_string();
}

// The NUL-separated words of /proc/<pid>/cmdline.
std::vector<mp_string> CommandLine(const mp_string& raw)
{
    std::vector<mp_string> argv;
    size_t start = 0;
    while (start < raw.size()) {
        // Each word ends at a NUL, and a last word without one still counts. "a\0b\0" gives {"a",
        // "b"}: the trailing NUL ends the loop without adding an empty word, while "a\0\0b" keeps
        // an empty middle word.
        size_t end = raw.find('\0', start);
        if (end == mp_string::npos) {
            end = raw.size();
        }
        argv.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return argv;
}

bool IsProcessId(const char* name)
{
    // Only non-empty, all-digit names are process directories; entries such as "self" or "." are
    // skipped.
    if (*name == '\0') {
        return false;
    }
    for (; *name != '\0'; ++name) {
        if (!isdigit(static_cast<unsigned char>(*name))) {
            return false;
        }
    }
    return true;
}

bool DaemonProcessRuns(const mp_string& daemonPath)
{
    DIR* proc = opendir("/proc");
    if (proc == nullptr) {
        LOGGER_ERR("Failed to list the processes of this host.");
        return false;
    }
    bool found = false;
    // The scan stops at the first process that matches.
    while (!found) {
        struct dirent* entry = readdir(proc);
        if (entry == nullptr) {
            break;
        }
        if (!IsProcessId(entry->d_name)) {
            continue;
        }
        const mp_string dir = mp_string("/proc/") + entry->d_name + "/";
        std::vector<mp_string> argv = CommandLine(ReadWhole(dir + "cmdline"));
        if (argv.empty()) {
            continue;  // a kernel thread, or the process just ended
        }
        // The comm file ends with a newline, which is dropped before comparing.
        mp_string comm = ReadWhole(dir + "comm");
        if (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        // A process whose exe link cannot be read may still match by its command line or its
        // process name.
        found = IsRivelinkDaemonProcess(daemonPath, LinkTarget(dir + "exe"), argv, comm);
    }
    closedir(proc);
    return found;
}
}  // namespace

bool IsRivelinkDaemonProcess(const mp_string& daemonPath, const mp_string& exe, const std::vector<mp_string>& argv,
                             const mp_string& comm)
{
    // An empty daemon path matches nothing, so an unreadable exe or an empty word cannot match by
    // accident.
    if (daemonPath.empty()) {
        return false;
    }
    // An executable replaced on disk reads as its path followed by " (deleted)", which still
    // counts as the daemon.
    if (exe == daemonPath || exe == daemonPath + DELETED_SUFFIX) {
        return true;
    }
    // Otherwise, a process whose first command-line word is the full daemon path matches.
    if (!argv.empty() && argv[0] == daemonPath) {
        return true;
    }
    size_t slash = daemonPath.rfind('/');
    mp_string programName = daemonPath.substr(slash == mp_string::npos ? 0 : slash + 1);
    // Last case: the process name equals the daemon's file name cut to 15 characters, and the
    // second word is the full path. For "/opt/x/abcdefghijklmnopq", comm must be
    // "abcdefghijklmno".
    return !comm.empty() && comm == programName.substr(0, PROCESS_NAME_LENGTH) && argv.size() > 1 &&
           argv[1] == daemonPath;
}

mp_bool IsRivelinkServiceRunning()
{
    // An unreadable /proc counts as not running, the same as finding no matching process.
    if (!DaemonProcessRuns(GetCommandPaths().rivelinkDaemon)) {
        LOGGER_DBG("rivelink service is NOT running, will NOT use client side deduplication");
        return 0;
    }
    LOGGER_DBG("rivelink service is running");
    return 1;
}

mp_bool RivelinkTableShowsNormal(const std::vector<mp_string>& lines)
{
    size_t start = 0;
    // The first line naming both header words starts the rows. With no such header, every line is
    // searched from the top.
    for (size_t i = 0; i < lines.size(); ++i) {
        LOGGER_DBG("start pos : %d, line: %s", static_cast<int>(i), lines[i].c_str());
        if (lines[i].find(HEADER_ID) != mp_string::npos && lines[i].find(HEADER_STATUS) != mp_string::npos) {
            start = i + 1;
            break;
        }
    }
    for (size_t i = start; i < lines.size(); ++i) {
        if (lines[i].find(LINK_NORMAL) != mp_string::npos) {
            return 1;
        }
    }
    return 0;
}

mp_bool IsRivelinkLinkNormal(mp_string storageName)
{
    mp_bool normal = 0;
    // The storage name becomes part of the single argument "storage_name=<name>" only after
    // IsSafeAddress accepts it; a refused name reports no normal link.
    if (!IsSafeAddress(storageName)) {
        LOGGER_ERR("Refused Rivelink storage name \"%s\".", storageName.c_str());
    } else {
        CommandResult result;
        // A client that cannot run prints nothing: no normal link.
        const CommandPaths paths = GetCommandPaths();
        (void)RunCommand({paths.rivelink, "show", "storage_object", "storage_name=" + storageName}, result,
                         nullptr, paths.limits.rivelink);
        normal = RivelinkTableShowsNormal(OutputLines(result.output));
    }
    LOGGER_DBG("Rivelink hasNormalLink = %d (true=1 false=0)", normal);
    return normal;
}

}  // namespace ost_common
