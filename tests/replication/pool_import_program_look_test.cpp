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
#include <vector>

#include "replication/PoolImportLock.h"
#include "TestSupport.h"
#include "UnderFault.h"

namespace {

// A child process running `path` with `argv` (its command line), ended and collected with the
// object.
class ChildProgram {
public:
    ChildProgram(const char* path, std::vector<const char*> argv)
    {
        argv.push_back(nullptr);
        m_pid = fork();
        if (m_pid == 0) {
            execv(path, const_cast<char* const*>(argv.data()));
            _exit(127);
        }
    }
    ~ChildProgram() { End(); }
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    // True once its command line starts with `word` (the exec is done).
    bool Started(const std::string& word) const
    {
        const std::string path = "/proc/" + std::to_string(m_pid) + "/cmdline";
        return m_pid > 0 && testsupport::WaitFor([&] { return testsupport::ReadText(path).rfind(word, 0) == 0; });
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

// The disk pool of the running case, its own: the look sees every process of the host, so a
// lookalike of another case (or another test's import) running beside it must not be of its pool.
// The same in a case's body run again under a fault.
std::string CasePool()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string pool = std::string("DP_LOOK_") + info->test_suite_name() + "_" + info->name();
    for (char& c : pool) {
        if (c == '/') c = '_';
    }
    return pool;
}

// A process whose command line reads as an import of the case's pool: a shell named bpimport
// that sleeps ("; :" keeps it from handing its process to the sleep).
std::unique_ptr<ChildProgram> StartLookalikeImport()
{
    const std::string pool = CasePool();  // copied by the exec in the constructor
    return std::make_unique<ChildProgram>(
        "/bin/sh", std::vector<const char*>{"bpimport", "-c", "sleep 120; :", "-dp", pool.c_str()});
}

bool LockTaken()
{
    testsupport::TempDir spool;
    replication_event::PoolImportLock lock(spool.Path() + "/", CasePool());
    return lock.Held();
}

// The lookalike is seen as the pool's import program: the lock is not taken while it runs, and
// is once it ended (a pool with no such program).
TEST(PoolImportProgramLook, ARunningImportProgramKeepsTheLockBack)
{
    auto import = StartLookalikeImport();
    ASSERT_TRUE(import->Started("bpimport"));
    EXPECT_FALSE(LockTaken()) << "an import program of the pool runs";
    import->End();
    EXPECT_TRUE(LockTaken());
}

struct CommandLineFault {
    const char* name;
    const char* kind;
    const char* error;
};

// The fault of the case on the command line of process `pid`.
testsupport::OneFault FaultOnCommandLine(const CommandLineFault& param, pid_t pid)
{
    testsupport::OneFault fault;
    fault.kind = param.kind;
    fault.error = param.error;
    fault.dirs = "/proc";
    fault.match = "/" + std::to_string(pid) + "/cmdline";
    return fault;
}

class PoolImportProgramUnread : public ::testing::TestWithParam<CommandLineFault> {};
class PoolImportProgramEnded : public ::testing::TestWithParam<CommandLineFault> {};

// The lookalike's command line cannot be opened or read: whether it is the pool's import cannot
// be told, so the lock is not taken.
TEST_P(PoolImportProgramUnread, AProcessWhoseCommandLineCannotBeReadKeepsTheLockBack)
{
    // Started by the test's own process; the case's body then runs again in a child under the fault.
    std::unique_ptr<ChildProgram> import;
    testsupport::OneFault fault;
    if (!testsupport::UnderFault()) {
        import = StartLookalikeImport();
        ASSERT_TRUE(import->Started("bpimport"));
        fault = FaultOnCommandLine(GetParam(), import->Pid());
    }
    RUN_CASE_UNDER_FAULT(fault);
    EXPECT_FALSE(LockTaken()) << "the pool was taken for one with no import program running";
}

// A process that is no import and ends while its command line is looked at (its entry gone
// before the open, or the read refused once it ended): no failure, the lock is taken.
TEST_P(PoolImportProgramEnded, AProcessThatEndsWhileLookedAtIsNoFailure)
{
    std::unique_ptr<ChildProgram> other;
    testsupport::OneFault fault;
    if (!testsupport::UnderFault()) {
        other = std::make_unique<ChildProgram>("/bin/sleep", std::vector<const char*>{"sleep", "120"});
        ASSERT_TRUE(other->Started("sleep"));
        fault = FaultOnCommandLine(GetParam(), other->Pid());
    }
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
