// What the kernel's lock table says about another process, for tests that check that a process
// waits for a file lock instead of getting past it.
#ifndef VELMORA_TESTS_COMMON_PROC_LOCKS_H
#define VELMORA_TESTS_COMMON_PROC_LOCKS_H

#include <sys/types.h>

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

}  // namespace testsupport

#endif  // VELMORA_TESTS_COMMON_PROC_LOCKS_H
