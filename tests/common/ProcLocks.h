// What the kernel's lock table says about another process, for tests that check that a process
// waits for a file lock instead of getting past it.
#ifndef VELMORA_TESTS_COMMON_PROC_LOCKS_H
#define VELMORA_TESTS_COMMON_PROC_LOCKS_H

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// True when /proc/locks shows `pid` waiting for a lock ("N: -> FLOCK ADVISORY WRITE <pid> ...").
inline bool WaitsForALock(pid_t pid)
{
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        size_t arrow = line.find("->");
        if (arrow == std::string::npos) continue;
        std::istringstream fields(line.substr(arrow + 2));
        std::string kind, advisory, access, owner;
        fields >> kind >> advisory >> access >> owner;
        if (owner == std::to_string(pid)) return true;
    }
    return false;
}

// Waits until child `pid` either waits for a lock (true) or ends (false, its status in *status).
inline bool WaitsForALockBeforeItEnds(pid_t pid, int* status)
{
    for (;;) {
        if (waitpid(pid, status, WNOHANG) == pid) return false;
        if (WaitsForALock(pid)) return true;
        usleep(1000);
    }
}

}  // namespace testsupport

#endif  // VELMORA_TESTS_COMMON_PROC_LOCKS_H
