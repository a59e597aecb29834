// The argument-vector runner: arguments reach the program unchanged and nothing else runs;
// exit status, output and input; clear failures; no descriptor of the process leaks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/Common.h"
#include "common/ConfigXmlParser.h"
#include "common/Log.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

const char* PYTHON = "/usr/bin/python3";

class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string xml = m_dir.File("ost_conf.xml");
        WriteText(xml, LogConfigXml("0"));
        ASSERT_EQ(CConfigXmlParser::GetInstance()->Init(xml), 0);
        CLogger::GetInstance()->Init("Velmora.log", m_dir.Path());
    }

    std::string LogText() { return ReadText(m_dir.Path() + "//Velmora.log"); }

    TempDir m_dir;
};

TEST_F(RunnerTest, ShellTextInArgumentsReachesTheProgramUnchanged)
{
    std::string marker = m_dir.File("ran");
    const std::vector<std::string> hostile = {
        "a;touch " + marker, "a|touch " + marker, "$(touch " + marker + ")", "`touch " + marker + "`",
        "a&&touch " + marker, "> " + marker, "'quoted' \"double\"", "*", "~", "", "with\nnewline", "-n",
    };
    std::vector<std::string> argv = {PYTHON, "-c", "import sys; sys.stdout.write('\\0'.join(sys.argv[1:]))"};
    argv.insert(argv.end(), hostile.begin(), hostile.end());
    ost_common::CommandResult result;
    ASSERT_EQ(ost_common::RunCommand(argv, result), 0);
    EXPECT_EQ(result.exitStatus, 0);
    std::string expected;
    for (size_t i = 0; i < hostile.size(); ++i) {
        expected += (i == 0 ? "" : std::string(1, '\0')) + hostile[i];
    }
    EXPECT_EQ(result.output, expected);
    EXPECT_FALSE(Exists(marker));
}

TEST_F(RunnerTest, ExitStatusOutputAndInput)
{
    ost_common::CommandResult result;
    ASSERT_EQ(ost_common::RunCommand({"sh", "-c", "echo out; echo err >&2; exit 3"}, result), 0);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.output, "out\n");

    // Input larger than a pipe holds, echoed back while it is still being written.
    std::string input(1 << 20, 'i');
    input += "\nend\n";
    ASSERT_EQ(ost_common::RunCommand({"cat"}, result, &input), 0);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, input);

    // No input given: the program reads an empty standard input.
    ASSERT_EQ(ost_common::RunCommand({"wc", "-c"}, result), 0);
    EXPECT_EQ(result.output, "0\n");

    // A program that stops reading early does not hurt the caller.
    ASSERT_EQ(ost_common::RunCommand({"head", "-c", "3"}, result, &input), 0);
    EXPECT_EQ(result.output, "iii");
}

TEST_F(RunnerTest, MissingProgramAndSignalsAreClearFailures)
{
    ost_common::CommandResult result;
    EXPECT_EQ(ost_common::RunCommand({"no-such-program-here", "secret-argument"}, result), -1);
    EXPECT_EQ(result.exitStatus, -1);
    EXPECT_EQ(ost_common::RunCommand({m_dir.File("missing")}, result), -1);
    EXPECT_EQ(ost_common::RunCommand({}, result), -1);
    EXPECT_EQ(ost_common::RunCommand({"sh", "-c", "kill -9 $$"}, result), -1);
    std::string log = LogText();
    EXPECT_NE(log.find("][ERR][Failed to start no-such-program-here, errno[2]:No such file or directory.]"),
              std::string::npos) << log;
    EXPECT_NE(log.find("][ERR][sh was ended by signal 9.]"), std::string::npos) << log;
    // Arguments never reach the log: they may carry names or secrets.
    EXPECT_EQ(log.find("secret-argument"), std::string::npos);
}

TEST_F(RunnerTest, BareNamesAreLookedUpInPath)
{
    std::string bin = m_dir.File("bin");
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    WriteText(bin + "/velmora-probe", "#!/bin/sh\necho found \"$1\"\n");
    ASSERT_EQ(chmod((bin + "/velmora-probe").c_str(), 0755), 0);
    std::string path = bin + ":" + getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    ost_common::CommandResult result;
    ASSERT_EQ(ost_common::RunCommand({"velmora-probe", "x y"}, result), 0);
    EXPECT_EQ(result.output, "found x y\n");
}

TEST_F(RunnerTest, NoDescriptorLeaksIntoTheProgram)
{
    // A descriptor opened without close-on-exec, as a host might have.
    int leaky = open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 3);
    ost_common::CommandResult result;
    ASSERT_EQ(ost_common::RunCommand({PYTHON, "-c", "import os; print(sorted(os.listdir('/proc/self/fd')))"}, result), 0);
    close(leaky);
    // Only standard input, output, error, and the descriptor listing itself.
    EXPECT_EQ(result.output, "['0', '1', '2', '3']\n");
}

TEST_F(RunnerTest, IgnoredSignalsOfTheHostAreResetForTheProgram)
{
    signal(SIGPIPE, SIG_IGN);
    ost_common::CommandResult result;
    ASSERT_EQ(ost_common::RunCommand({"sh", "-c", "grep SigIgn /proc/self/status"}, result), 0);
    signal(SIGPIPE, SIG_DFL);
    ASSERT_EQ(result.output.compare(0, 8, "SigIgn:\t"), 0) << result.output;
    unsigned long long ignored = std::stoull(result.output.substr(8), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0ULL) << result.output;
}

// The host's memory is not copied for a command: the program's parent is the launcher, not a
// fork of the host, and afterwards the host writes its memory without a copy-on-write fault per
// page.
TEST_F(RunnerTest, ACommandStartsWithoutCopyingTheHost)
{
    const size_t pages = 4096;
    const size_t pageSize = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    void* mapped = mmap(nullptr, pages * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    volatile unsigned char* memory = static_cast<volatile unsigned char*>(mapped);
    (void)madvise(mapped, pages * pageSize, MADV_NOHUGEPAGE);  // one fault per page, not per huge page
    for (size_t page = 0; page < pages; ++page) {
        memory[page * pageSize] = 1;
    }

    ost_common::CommandResult result;
    ASSERT_EQ(ost_common::RunCommand({"sh", "-c", "cat /proc/$PPID/comm"}, result), 0);
    EXPECT_EQ(result.output, "velmora-launch\n");

    struct rusage before;
    struct rusage after;
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &before), 0);
    for (size_t page = 0; page < pages; ++page) {
        memory[page * pageSize] = 2;
    }
    ASSERT_EQ(getrusage(RUSAGE_THREAD, &after), 0);
    munmap(mapped, pages * pageSize);
    EXPECT_LT(after.ru_minflt - before.ru_minflt, static_cast<long>(pages / 8));
}

// The launcher runs from a memory file that is sealed before it is started: nothing can write
// into it, grow or shrink it, or take the seals off while it runs.
TEST_F(RunnerTest, TheLauncherRunsFromASealedMemoryFile)
{
    const std::string readSeals =
        "import fcntl, os\n"
        "fd = os.open('/proc/%d/exe' % os.getppid(), os.O_RDONLY)\n"
        "print(fcntl.fcntl(fd, 1034), os.readlink('/proc/%d/exe' % os.getppid()))\n";  // F_GET_SEALS
    ost_common::CommandResult result;
    ASSERT_EQ(ost_common::RunCommand({PYTHON, "-c", readSeals}, result), 0) << LogText();
    const int seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    EXPECT_EQ(result.output.rfind(std::to_string(seals) + " /memfd:velmora-launch", 0), 0u) << result.output;
}

// A seccomp filter that makes the system call `number` fail with EPERM, or only when its second
// argument is `secondArgument` (-1: always). False when it cannot be installed.
bool RefuseSystemCall(int number, long secondArgument)
{
    const unsigned int refuse = SECCOMP_RET_ERRNO | EPERM;
    std::vector<sock_filter> program = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(number), 0, static_cast<__u8>(secondArgument < 0 ? 1 : 3)),
    };
    if (secondArgument >= 0) {
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[1])));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned int>(secondArgument), 0, 1));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, refuse));
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog filter = {static_cast<unsigned short>(program.size()), program.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// Where the launcher cannot be made (no memory file, or its seals refused, so it is never run
// unsealed), the command runs under a fork of the host instead: the program's parent is not the
// launcher, and its exit status comes back even in a host that ignores SIGCHLD. Each case runs
// in a child of the test, which exits with the number of checks that went wrong.
TEST_F(RunnerTest, WithoutTheLauncherTheCommandRunsUnderAForkOfTheHost)
{
    struct Case {
        const char* what;
        int number;
        long secondArgument;
    } cases[] = {{"memfd_create refused", SYS_memfd_create, -1}, {"sealing refused", SYS_fcntl, F_ADD_SEALS}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            if (!RefuseSystemCall(c.number, c.secondArgument)) {
                _exit(100);
            }
            signal(SIGCHLD, SIG_IGN);
            ost_common::CommandResult result;
            int wrong = 0;
            wrong += ost_common::RunCommand({"sh", "-c", "cat /proc/$PPID/comm; exit 3"}, result) != 0;
            wrong += result.exitStatus != 3;
            wrong += result.output.empty() || result.output == "velmora-launch\n";
            _exit(wrong);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0) << "checks that went wrong (100: no filter)";
    }
}

}  // namespace
