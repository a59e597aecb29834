// Rights a test process gives up to see how the nbrmms look treats processes it may not look into.
#ifndef VELMORA_TESTS_PROCESS_RIGHTS_H
#define VELMORA_TESTS_PROCESS_RIGHTS_H

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>

namespace testsupport {

// This process gives up its right to trace others (CAP_SYS_PTRACE): a process that kept it then
// holds more rights than this one, and its program is refused to this one. False when it cannot.
inline bool GiveUpTracing()
{
    struct {
        uint32_t version;
        int pid;
    } header = {0x20080522, 0};  // _LINUX_CAPABILITY_VERSION_3
    struct {
        uint32_t effective, permitted, inheritable;
    } caps[2] = {};
    if (syscall(SYS_capget, &header, caps) != 0) {
        return false;
    }
    const int ptraceBit = 19;  // CAP_SYS_PTRACE
    caps[0].effective &= ~(1u << ptraceBit);
    caps[0].permitted &= ~(1u << ptraceBit);
    return syscall(SYS_capset, &header, caps) == 0;
}

}  // namespace testsupport

#endif  // VELMORA_TESTS_PROCESS_RIGHTS_H
