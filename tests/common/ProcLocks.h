// What the kernel's lock table says about another process, for tests that check that a process
// waits for a file lock instead of getting past it, and the second process such tests start.
#ifndef VELMORA_TESTS_COMMON_PROC_LOCKS_H
#define VELMORA_TESTS_COMMON_PROC_LOCKS_H

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <fstream>
#include <sstream>
#include <string>

namespace testsupport {

// True when /proc/locks holds a waiting request ("N: -> FLOCK ADVISORY WRITE <pid> <dev>:<inode> ...")
// for which `matches(owner pid, inode)` holds.
template <typename Matches>
bool SomeLockRequestWaits(Matches matches)
{
    std::ifstream in("/proc/locks");
    std::string line;
    while (std::getline(in, line)) {
        size_t arrow = line.find("->");
        if (arrow == std::string::npos) continue;
        std::istringstream fields(line.substr(arrow + 2));
        std::string kind, advisory, access, owner, file;
        fields >> kind >> advisory >> access >> owner >> file;
        if (matches(owner, file.substr(file.rfind(':') + 1))) return true;
    }
    return false;
}

// True when /proc/locks shows `pid` waiting for a lock.
inline bool WaitsForALock(pid_t pid)
{
    return SomeLockRequestWaits([pid](const std::string& owner, const std::string&) { return owner == std::to_string(pid); });
}

// True when /proc/locks shows a lock request waiting on the file with inode `inode`.
inline bool SomeoneWaitsOnInode(ino_t inode)
{
    return SomeLockRequestWaits([inode](const std::string&, const std::string& file) { return file == std::to_string(inode); });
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

// A forked process that runs `body` once released and exits with its result (3 when it is never
// released). The process that made it releases it at the moment under test, typically from a
// test seam while it holds a lock, and then sees whether the other process waits for the lock.
class HeldProcess {
public:
    explicit HeldProcess(const std::function<int()>& body)
    {
        int go[2];
        if (pipe(go) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            close(go[1]);
            char byte = 0;
            _exit(read(go[0], &byte, 1) == 1 ? body() : 3);
        }
        close(go[0]);
        if (m_pid < 0) {
            close(go[1]);
            return;
        }
        m_go = go[1];
    }
    HeldProcess(const HeldProcess&) = delete;
    HeldProcess& operator=(const HeldProcess&) = delete;
    ~HeldProcess() { (void)EndedWell(); }

    bool Started() const { return m_pid > 0; }
    bool Release()
    {
        char go = 'g';
        return m_go >= 0 && write(m_go, &go, 1) == 1;
    }
    // Releases the process and waits until it waits for a lock (true) or has ended (false).
    bool ReleaseAndSeeItWaitForALock()
    {
        if (!Release()) return false;
        if (WaitsForALockBeforeItEnds(m_pid, &m_status)) return true;
        m_ended = true;
        return false;
    }
    // Waits for the process's end (unreleased, it ends at once); true when it exited with 0.
    bool EndedWell()
    {
        if (m_go >= 0) {
            close(m_go);
            m_go = -1;
        }
        if (m_pid > 0 && !m_ended) {
            m_ended = waitpid(m_pid, &m_status, 0) == m_pid;
        }
        return m_ended && WIFEXITED(m_status) && WEXITSTATUS(m_status) == 0;
    }

private:
    pid_t m_pid = -1;
    int m_go = -1;
    int m_status = 0;
    bool m_ended = false;
};

}  // namespace testsupport

#endif  // VELMORA_TESTS_COMMON_PROC_LOCKS_H
