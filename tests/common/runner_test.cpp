// The argument-vector runner: arguments reach the program unchanged and nothing else runs;
// exit status, output and input; clear failures; no descriptor of the process leaks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <poll.h>
#include <signal.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/mman.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/CommandHelper.h"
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
        const int wrong = testsupport::RunInChild(
            [&c] {
                if (!RefuseSystemCall(c.number, c.secondArgument)) {
                    return 100;
                }
                signal(SIGCHLD, SIG_IGN);
                ost_common::CommandResult result;
                int wrong = 0;
                wrong += ost_common::RunCommand({"sh", "-c", "cat /proc/$PPID/comm; exit 3"}, result) != 0;
                wrong += result.exitStatus != 3;
                wrong += result.output.empty() || result.output == "velmora-launch\n";
                return wrong;
            },
            60);
        EXPECT_EQ(wrong, 0) << "checks that went wrong (100: no filter; -1: it hung)";
    }
}

// Where the memory file is made but the system refuses to run it (here: /proc is not there, so
// its path cannot be executed), the command still runs, under a fork of the host.
TEST_F(RunnerTest, ALauncherThatCannotBeExecutedGivesWayToAForkOfTheHost)
{
    const int wrong = testsupport::RunInChild(
        [] {
            if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("none", "/proc", "tmpfs", 0, nullptr) != 0) {
                return 100;
            }
            ost_common::CommandResult result;
            int wrong = 0;
            wrong += ost_common::RunCommand({"sh", "-c", "echo ran; exit 3"}, result) != 0;
            wrong += result.exitStatus != 3;
            wrong += result.output != "ran\n";
            return wrong;
        },
        60);
    EXPECT_EQ(wrong, 0) << "checks that went wrong (100: no private /proc; -1: it hung)";
}

// The helper leaves the program no descriptor but its streams, wherever the status and held
// descriptors stand (the lowest one above standard error among them) and above the open-file
// limit too. Each case runs the helper in a child of the test.
TEST_F(RunnerTest, TheHelperClosesEveryOtherDescriptorWhereverItsOwnStand)
{
    struct Case {
        int statusFd;
        int heldFd;
    } cases[] = {{3, -1}, {3, 5}, {9, 3}, {3, 4}, {7, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.statusFd) + " " + std::to_string(c.heldFd));
        int output[2];
        int status[2];
        ASSERT_EQ(pipe2(output, O_CLOEXEC), 0);
        ASSERT_EQ(pipe2(status, O_CLOEXEC), 0);
        pid_t helper = fork();
        ASSERT_GE(helper, 0);
        if (helper == 0) {
            int outputEnd = fcntl(output[1], F_DUPFD_CLOEXEC, 100);
            int statusEnd = fcntl(status[1], F_DUPFD_CLOEXEC, 100);
            int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
            // A descriptor of the host above the open-file limit, without close-on-exec.
            struct rlimit limit = {64, 64};
            if (outputEnd < 0 || statusEnd < 0 || nothing < 0 || dup2(nothing, 200) != 200 ||
                dup2(statusEnd, c.statusFd) != c.statusFd ||
                (c.heldFd >= 0 && dup2(nothing, c.heldFd) != c.heldFd) || setrlimit(RLIMIT_NOFILE, &limit) != 0) {
                _exit(100);
            }
            static char sh[] = "sh";
            static char dashC[] = "-c";
            static char listing[] = "ls /proc/self/fd";
            ost_common::LaunchPlan plan;
            plan.candidates = {"/bin/sh"};
            plan.argv = {sh, dashC, listing, nullptr};
            plan.envp = environ;
            plan.inputFd = -1;
            plan.outputFd = outputEnd;
            plan.errorFd = nothing;
            plan.statusFd = c.statusFd;
            plan.heldFd = c.heldFd;
            plan.hostPid = getppid();
            sigset_t all;
            sigfillset(&all);
            sigprocmask(SIG_SETMASK, &all, nullptr);  // as the helper is always started
            ost_common::RunHelper(plan);
        }
        close(output[1]);
        close(status[1]);
        std::string listed;
        char buffer[256];
        ssize_t got = 0;
        while ((got = read(output[0], buffer, sizeof(buffer))) > 0) {
            listed.append(buffer, static_cast<size_t>(got));
        }
        int helperStatus = 0;
        ASSERT_EQ(waitpid(helper, &helperStatus, 0), helper);
        close(output[0]);
        close(status[0]);
        EXPECT_TRUE(WIFEXITED(helperStatus) && WEXITSTATUS(helperStatus) == 0) << helperStatus;
        // Standard input, output, error, and the listing's own descriptor.
        EXPECT_EQ(listed, "0\n1\n2\n3\n");
    }
}

// The host of a command, in a child of the test: holds a lock handed to the command, and on
// SIGUSR1 ends in the middle of the call, leaving behind (when asked) a fork of itself that still
// holds the read end of the helper's status pipe and stays until `release` closes.
int g_release = -1;
int g_lock = -1;
bool g_leaveAFork = false;

void EndTheHost(int)
{
    if (g_leaveAFork && fork() == 0) {
        (void)close(g_lock);
        char byte;
        while (read(g_release, &byte, 1) < 0 && errno == EINTR) {
        }
        _exit(0);
    }
    _exit(0);
}

// Waits up to `ms` for `fd` to report one of `events`; the events seen, 0 on none.
short WaitFor(int fd, short events, int ms)
{
    struct pollfd watched = {fd, events, 0};
    int ready = poll(&watched, 1, ms);
    return ready > 0 ? watched.revents : 0;
}

// When the host ends during a call, the program is ended and collected before the lock handed
// with it goes: a program that left the helper's process group and would write a line once its
// parent is gone never writes it. The host's end is seen even where a fork of the host still
// holds the helper's status pipe open. (Limits on the waits below only bound a failure.)
TEST_F(RunnerTest, WhenTheHostEndsTheProgramEndsBeforeTheLockGoes)
{
    const std::string program =
        "import ctypes, os, signal, sys\n"
        "up = os.open(sys.argv[1], os.O_WRONLY)\n"
        "def late(*_):\n"
        "    with open(sys.argv[2], 'a') as line: line.write('after the helper\\n')\n"
        "    os._exit(0)\n"
        "signal.signal(signal.SIGTERM, late)\n"
        "os.setpgid(0, 0)\n"
        "ctypes.CDLL(None).prctl(1, signal.SIGTERM)\n"  // PR_SET_PDEATHSIG
        "os.write(up, b'%d\\n' % os.getpid())\n"
        "while True: signal.pause()\n";
    for (bool leaveAFork : {false, true}) {
        SCOPED_TRACE(leaveAFork ? "a fork of the host holds the status pipe" : "the host alone");
        const std::string fifo = m_dir.File(leaveAFork ? "up-fork" : "up");
        const std::string late = m_dir.File(leaveAFork ? "late-fork" : "late");
        const std::string lockFile = m_dir.File("lock");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        int up = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        ASSERT_GE(up, 0);
        int release[2];
        ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
        pid_t host = fork();
        ASSERT_GE(host, 0);
        if (host == 0) {
            close(release[1]);
            g_release = release[0];
            g_leaveAFork = leaveAFork;
            g_lock = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (g_lock < 0 || flock(g_lock, LOCK_EX) != 0) {
                _exit(100);
            }
            signal(SIGUSR1, EndTheHost);
            ost_common::CommandResult result;
            (void)ost_common::RunCommand({PYTHON, "-c", program, fifo, late}, result, nullptr, 0, g_lock);
            _exit(101);  // the program ended on its own
        }
        close(release[0]);
        std::string pid;
        char buffer[32];
        while (pid.find('\n') == std::string::npos && (WaitFor(up, POLLIN, 60000) & POLLIN) != 0) {
            ssize_t got = read(up, buffer, sizeof(buffer));
            if (got <= 0) {
                break;
            }
            pid.append(buffer, static_cast<size_t>(got));
        }
        ASSERT_NE(pid.find('\n'), std::string::npos) << "the program did not start";
        ASSERT_EQ(kill(host, SIGUSR1), 0);
        int status = 0;
        ASSERT_EQ(waitpid(host, &status, 0), host);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

        // The program's end closes its end of the FIFO.
        bool ended = (WaitFor(up, POLLHUP, 60000) & POLLHUP) != 0;
        if (!ended) {
            (void)kill(static_cast<pid_t>(std::stol(pid)), SIGKILL);
        }
        EXPECT_TRUE(ended) << "the program outlived the host";
        int lock = open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(lock, 0);
        EXPECT_EQ(flock(lock, LOCK_EX), 0);
        close(lock);
        close(release[1]);
        close(up);
        EXPECT_FALSE(Exists(late)) << ReadText(late);
    }
}

// The helper keeps every signal blocked: it takes the program's end (SIGCHLD) and the host's
// (SIGHUP) from a signalfd, which sees only blocked signals. Seen from the program as its
// parent's mask; the time limit only bounds the call should the helper miss the program's end.
TEST_F(RunnerTest, TheHelperRunsWithEverySignalBlocked)
{
    const std::string mask = m_dir.File("mask");
    ost_common::CommandResult result;
    int rc = ost_common::RunCommand({"sh", "-c", "grep SigBlk /proc/$PPID/status > \"$1\"", "sh", mask}, result,
                                    nullptr, 60000);
    EXPECT_FALSE(result.timedOut) << "the helper missed the program's end";
    EXPECT_EQ(rc, 0);
    const std::string line = ReadText(mask);
    ASSERT_EQ(line.compare(0, 8, "SigBlk:\t"), 0) << line;
    const unsigned long long blocked = std::stoull(line.substr(8), nullptr, 16);
    for (int sig : {SIGCHLD, SIGHUP, SIGTERM, SIGINT, SIGPIPE}) {
        EXPECT_NE(blocked & (1ULL << (sig - 1)), 0ULL) << "signal " << sig << " in " << line;
    }
}

}  // namespace
