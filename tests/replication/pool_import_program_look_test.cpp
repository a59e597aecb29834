// A pool's import lock also looks for an import program of the pool that outlived the lock (its
// host killed together with its command helper). A process whose command line cannot be read
// may be such a program: the lock is then not taken, rather than a second import started beside it.
// A process that ended while it was looked at is no such failure.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "replication/PoolImportLock.h"
#include "TestSupport.h"
#include "UnderFault.h"

namespace {

// A process whose command line reads as an import of disk pool DP_A: a shell named bpimport
// that sleeps ("; :" keeps it from handing its process to the sleep).
class LookalikeImport {
public:
    LookalikeImport()
    {
        m_pid = fork();
        if (m_pid == 0) {
            execl("/bin/sh", "bpimport", "-c", "sleep 120; :", "-dp", "DP_A", static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~LookalikeImport() { End(); }
    LookalikeImport(const LookalikeImport&) = delete;
    LookalikeImport& operator=(const LookalikeImport&) = delete;

    // True once its command line is the import's (the exec is done).
    bool Started() const
    {
        const std::string path = "/proc/" + std::to_string(m_pid) + "/cmdline";
        return m_pid > 0 && testsupport::WaitFor([&] { return testsupport::ReadText(path).rfind("bpimport", 0) == 0; });
    }
    pid_t Pid() const { return m_pid; }
    void End()
    {
        if (m_pid > 0) {
            (void)kill(m_pid, SIGKILL);  // started above
            (void)waitpid(m_pid, nullptr, 0);
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
};

bool LockTaken()
{
    testsupport::TempDir spool;
    replication_event::PoolImportLock lock(spool.Path() + "/", "DP_A");
    return lock.Held();
}

// The lookalike is seen as the pool's import program: the lock is not taken while it runs, and
// is once it ended (a pool with no such program).
TEST(PoolImportProgramLook, ARunningImportProgramKeepsTheLockBack)
{
    auto import = std::make_unique<LookalikeImport>();
    ASSERT_TRUE(import->Started());
    EXPECT_FALSE(LockTaken()) << "an import program of the pool runs";
    import->End();
    EXPECT_TRUE(LockTaken());
}

struct CommandLineFault {
    const char* name;
    const char* kind;
    const char* error;
};

class PoolImportProgramUnread : public ::testing::TestWithParam<CommandLineFault> {};
class PoolImportProgramEnded : public ::testing::TestWithParam<CommandLineFault> {};

// The lookalike's command line cannot be opened or read: whether it is the pool's import cannot
// be told, so the lock is not taken.
TEST_P(PoolImportProgramUnread, AProcessWhoseCommandLineCannotBeReadKeepsTheLockBack)
{
    // Started by the test's own process; the case's body then runs again in a child under the fault.
    std::unique_ptr<LookalikeImport> import;
    testsupport::OneFault fault;
    if (!testsupport::UnderFault()) {
        import = std::make_unique<LookalikeImport>();
        ASSERT_TRUE(import->Started());
        fault.kind = GetParam().kind;
        fault.error = GetParam().error;
        fault.dirs = "/proc";
        fault.match = "/" + std::to_string(import->Pid()) + "/cmdline";
    }
    RUN_CASE_UNDER_FAULT(fault);
    EXPECT_FALSE(LockTaken()) << "the pool was taken for one with no import program running";
}

// A process that is no import and ends while its command line is looked at (its entry gone
// before the open, or the read refused once it ended): no failure, the lock is taken.
TEST_P(PoolImportProgramEnded, AProcessThatEndsWhileLookedAtIsNoFailure)
{
    pid_t other = -1;
    testsupport::OneFault fault;
    if (!testsupport::UnderFault()) {
        other = fork();
        if (other == 0) {
            execl("/bin/sleep", "sleep", "120", static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_TRUE(testsupport::WaitFor([&] {
            return testsupport::ReadText("/proc/" + std::to_string(other) + "/cmdline").rfind("sleep", 0) == 0;
        }));
        fault.kind = GetParam().kind;
        fault.error = GetParam().error;
        fault.dirs = "/proc";
        fault.match = "/" + std::to_string(other) + "/cmdline";
    }
    struct Reap {
        pid_t& pid;
        ~Reap()
        {
            if (pid > 0) {
                (void)kill(pid, SIGKILL);  // started above
                (void)waitpid(pid, nullptr, 0);
            }
        }
    } reap{other};
    RUN_CASE_UNDER_FAULT(fault);
    EXPECT_TRUE(LockTaken()) << "a process that ended meanwhile kept the lock back";
}

INSTANTIATE_TEST_SUITE_P(Faults, PoolImportProgramUnread,
                         ::testing::Values(CommandLineFault{"open", "open", "EMFILE"},
                                           CommandLineFault{"read", "read", "EIO"}),
                         [](const ::testing::TestParamInfo<CommandLineFault>& info) { return info.param.name; });
// ESRCH by its number: the injector knows it by none of its names.
INSTANTIATE_TEST_SUITE_P(Faults, PoolImportProgramEnded,
                         ::testing::Values(CommandLineFault{"open", "open", "ENOENT"},
                                           CommandLineFault{"read", "read", "3"}),
                         [](const ::testing::TestParamInfo<CommandLineFault>& info) { return info.param.name; });

}  // namespace
