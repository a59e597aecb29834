// ost_common::RunCommand: runs a program from an argument vector, without a shell, so that no
// name coming from NetBackup, the appliance, a file or the peer can change what runs.
//
// The program runs under a small helper process of ours: the helper restores the default
// SIGCHLD disposition, starts the program, waits for it and reports its wait status over a pipe.
// The host may ignore SIGCHLD (its children are then reaped by the kernel, status and all) or
// reap every child from a thread of its own with waitpid(-1); neither reaches the program, which
// is the helper's child, so its exit status always comes back. The helper itself is the host's
// child; whoever reaps it, nothing of value is lost.
//
// Between the fork and the exec the children only make async-signal-safe calls: everything they
// need (candidate paths, argument vector, descriptors) is prepared before the fork.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Common.h"
#include "Log.h"
#include "Utils.h"

extern char** environ;

namespace ost_common {

namespace {
// Closes a descriptor once, on every path.
class Fd {
public:
    Fd() : m_fd(-1) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    void Set(int fd) { Close(); m_fd = fd; }
    void Close()
    {
        if (m_fd >= 0) {
            (void)close(m_fd);
            m_fd = -1;
        }
    }

private:
    int m_fd;
};

// What the helper tells the runner over the status pipe.
enum HelperReportKind { REPORT_WAIT_STATUS = 1, REPORT_NOT_STARTED = 2 };
struct HelperReport {
    int kind;
    int value;  // the program's wait status, or the error number that kept it from starting
};

// Everything the helper and the program need, made before the fork.
struct LaunchPlan {
    std::vector<std::string> candidates;  // paths to try, in order
    std::vector<char*> argv;
    char** envp = nullptr;
    int inputFd = -1;  // -1: /dev/null
    int outputFd = -1;
    int statusFd = -1;
};

// The paths execvp would try for `program`: itself when it holds a "/", else each PATH entry
// (an empty entry is the working directory) in order.
std::vector<std::string> CandidatePaths(const std::string& program)
{
    if (program.find('/') != std::string::npos) {
        return {program};
    }
    const char* pathVariable = getenv("PATH");
    std::string path = pathVariable != nullptr ? pathVariable : "/bin:/usr/bin";
    std::vector<std::string> candidates;
    std::string::size_type start = 0;
    for (;;) {
        std::string::size_type colon = path.find(':', start);
        std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
        candidates.push_back(dir.empty() ? program : dir + "/" + program);
        if (colon == std::string::npos) {
            break;
        }
        start = colon + 1;
    }
    return candidates;
}

// Moves a pipe end above standard input, output and error (a host may have closed them), so that
// putting the program's input and output in place never overwrites another of our ends.
bool KeepAboveStdio(int& fd)
{
    if (fd > STDERR_FILENO) {
        return true;
    }
    int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int err = errno;
    (void)close(fd);
    fd = moved;
    errno = err;
    return moved >= 0;
}

bool MakePipe(Fd& readEnd, Fd& writeEnd)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    bool ok = KeepAboveStdio(fds[0]);
    int err = errno;
    ok = KeepAboveStdio(fds[1]) && ok;
    if (ok) {
        err = errno;
    }
    readEnd.Set(fds[0]);
    writeEnd.Set(fds[1]);
    errno = err;
    return ok;
}

// ---- Async-signal-safe code of the helper and the program. ----

void Report(int statusFd, int kind, int value)
{
    HelperReport report = {kind, value};
    while (write(statusFd, &report, sizeof(report)) < 0 && errno == EINTR) {
    }
}

// Puts `fd` at `target`, without close-on-exec.
int MoveTo(int fd, int target)
{
    if (fd == target) {
        int flags = fcntl(fd, F_GETFD);
        return flags < 0 ? -1 : fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    return dup2(fd, target) < 0 ? -1 : 0;
}

// Closes every descriptor from `first` up, except `keep`.
void CloseFrom(unsigned int first, int keep)
{
    unsigned int kept = static_cast<unsigned int>(keep);
    if (close_range(first, kept - 1, 0) == 0 && close_range(kept + 1, ~0U, 0) == 0) {
        return;
    }
    struct rlimit limit;
    unsigned int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? static_cast<unsigned int>(limit.rlim_cur)
                            : 65536U;
    for (unsigned int fd = first; fd < last; ++fd) {
        if (fd != kept) {
            (void)close(static_cast<int>(fd));
        }
    }
}

// The program: signals as a program started from a shell has them, then each candidate path.
[[noreturn]] void ExecProgram(const LaunchPlan& plan)
{
    struct sigaction defaultAction;
    memset(&defaultAction, 0, sizeof(defaultAction));
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) {
        (void)sigaction(sig, &defaultAction, nullptr);  // refused for KILL, STOP and libc's own
    }
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
    int err = ENOENT;
    bool denied = false;
    for (const std::string& candidate : plan.candidates) {
        (void)execve(candidate.c_str(), plan.argv.data(), plan.envp);
        err = errno;
        if (err == EACCES) {
            denied = true;
        } else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) {
            break;
        }
    }
    if (denied && err != EACCES && (err == ENOENT || err == ENOTDIR)) {
        err = EACCES;
    }
    Report(plan.statusFd, REPORT_NOT_STARTED, err);
    _exit(127);
}

// The helper: default SIGCHLD, the program's input and output in place, nothing else of the
// host kept open; starts the program, waits for it and reports how it ended. Runs with every
// signal blocked (the program unblocks them).
[[noreturn]] void RunHelper(const LaunchPlan& plan)
{
    struct sigaction defaultAction;
    memset(&defaultAction, 0, sizeof(defaultAction));
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    (void)sigaction(SIGCHLD, &defaultAction, nullptr);
    // The helper leads a process group that the program and its children join, so a time limit
    // ends them all (the runner sets it too, whichever runs first).
    (void)setpgid(0, 0);

    int input = plan.inputFd >= 0 ? plan.inputFd : open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0 || MoveTo(input, STDIN_FILENO) != 0 || MoveTo(plan.outputFd, STDOUT_FILENO) != 0) {
        Report(plan.statusFd, REPORT_NOT_STARTED, errno);
        _exit(0);
    }
    CloseFrom(STDERR_FILENO + 1, plan.statusFd);

    pid_t program = fork();
    if (program < 0) {
        Report(plan.statusFd, REPORT_NOT_STARTED, errno);
        _exit(0);
    }
    if (program == 0) {
        ExecProgram(plan);
    }
    // Only the program holds its input and output now, so the runner sees them close with it.
    (void)close(STDIN_FILENO);
    (void)close(STDOUT_FILENO);
    int status = 0;
    while (waitpid(program, &status, 0) < 0) {
        if (errno != EINTR) {
            _exit(0);  // no report: the runner says it could not wait for the program
        }
    }
    Report(plan.statusFd, REPORT_WAIT_STATUS, status);
    _exit(0);
}

// ---- The runner's side. ----

// Writes to a pipe whose reader may be gone without raising SIGPIPE in the host: the signal is
// blocked on this thread for the write, and one it raised is taken back before unblocking.
ssize_t WriteNoSigpipe(int fd, const char* data, size_t size)
{
    sigset_t pipeSet;
    sigset_t oldMask;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    (void)sigpending(&pending);
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    (void)pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
    ssize_t written = write(fd, data, size);
    int err = errno;
    if (written < 0 && err == EPIPE && !wasPending) {
        struct timespec zero = {0, 0};
        while (sigtimedwait(&pipeSet, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    (void)pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    errno = err;
    return written;
}

long long MonotonicMs()
{
    struct timespec now;
    (void)clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

enum class PumpEnd { Closed, Failed, TimedOut };

// Feeds `input` to the program (then closes its standard input) and collects its standard
// output until it closes it, or until `timeLimitMs` (> 0) has passed.
PumpEnd Pump(int outputFd, Fd& inputFd, const mp_string* input, mp_string& output, int timeLimitMs)
{
    const long long start = MonotonicMs();
    size_t inputDone = 0;
    if (inputFd.Get() >= 0 && (input == nullptr || input->empty())) {
        inputFd.Close();
    }
    char buffer[4096];
    for (;;) {
        struct pollfd fds[2];
        fds[0].fd = outputFd;
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        fds[1].fd = inputFd.Get();  // ignored by poll while negative
        fds[1].events = POLLOUT;
        fds[1].revents = 0;
        int wait = -1;
        if (timeLimitMs > 0) {
            long long elapsed = MonotonicMs() - start;
            if (elapsed >= timeLimitMs) {
                return PumpEnd::TimedOut;
            }
            wait = timeLimitMs - static_cast<int>(elapsed);
        }
        int ready = poll(fds, 2, wait);
        if (ready < 0) {
            if (errno == EINTR) {
                continue;
            }
            return PumpEnd::Failed;
        }
        if (ready == 0) {
            continue;  // the limit is checked above
        }
        if (inputFd.Get() >= 0 && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            ssize_t written = WriteNoSigpipe(inputFd.Get(), input->data() + inputDone,
                                             input->size() - inputDone);
            if (written > 0) {
                inputDone += static_cast<size_t>(written);
            }
            // All given, or the program stopped reading: it sees the end of its input.
            if (inputDone == input->size() || (written < 0 && errno != EAGAIN && errno != EINTR)) {
                inputFd.Close();
            }
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ssize_t got = read(outputFd, buffer, sizeof(buffer));
            if (got > 0) {
                output.append(buffer, static_cast<size_t>(got));
            } else if (got == 0) {
                return PumpEnd::Closed;
            } else if (errno != EINTR && errno != EAGAIN) {
                return PumpEnd::Failed;
            }
        }
    }
}

// Reads the helper's reports until it exits (its end of the pipe closes). False when it sent
// no report at all.
bool ReadReports(int statusFd, HelperReport& notStarted, HelperReport& waited)
{
    notStarted = HelperReport{0, 0};
    waited = HelperReport{0, 0};
    bool any = false;
    for (;;) {
        HelperReport report;
        ssize_t got = read(statusFd, &report, sizeof(report));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got != static_cast<ssize_t>(sizeof(report))) {
            return any;  // end of the pipe (a report is written whole, never in parts)
        }
        any = true;
        if (report.kind == REPORT_NOT_STARTED) {
            notStarted = report;
        } else if (report.kind == REPORT_WAIT_STATUS) {
            waited = report;
        }
    }
}
}  // namespace

mp_int32 RunCommand(const std::vector<mp_string>& argv, CommandResult& result, const mp_string* input,
                    int timeLimitMs)
{
    result.exitStatus = -1;
    result.output.clear();
    if (argv.empty() || argv[0].empty()) {
        LOGGER_ERR("No program given to run.");
        return -1;
    }
    const char* program = argv[0].c_str();

    Fd outputRead;
    Fd outputWrite;
    Fd inputRead;
    Fd inputWrite;
    Fd statusRead;
    Fd statusWrite;
    if (!MakePipe(outputRead, outputWrite) || (input != nullptr && !MakePipe(inputRead, inputWrite)) ||
        !MakePipe(statusRead, statusWrite)) {
        int err = errno;
        LOGGER_ERR("Failed to create the pipes for %s, errno[%d]:%s.", program, err,
                   Utils::GetErrorText(err).c_str());
        return -1;
    }
    if (inputWrite.Get() >= 0) {
        (void)fcntl(inputWrite.Get(), F_SETFL, fcntl(inputWrite.Get(), F_GETFL) | O_NONBLOCK);
    }

    LaunchPlan plan;
    plan.candidates = CandidatePaths(argv[0]);
    plan.argv.reserve(argv.size() + 1);
    for (const mp_string& arg : argv) {
        plan.argv.push_back(const_cast<char*>(arg.c_str()));
    }
    plan.argv.push_back(nullptr);
    plan.envp = environ;
    plan.inputFd = inputRead.Get();
    plan.outputFd = outputWrite.Get();
    plan.statusFd = statusWrite.Get();

    // No signal handler of the host may run in the helper before it has set itself up.
    sigset_t all;
    sigset_t oldMask;
    sigfillset(&all);
    (void)pthread_sigmask(SIG_SETMASK, &all, &oldMask);
    pid_t helper = fork();
    if (helper == 0) {
        RunHelper(plan);
    }
    int forkErr = errno;
    (void)pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    outputWrite.Close();
    inputRead.Close();
    statusWrite.Close();
    if (helper < 0) {
        LOGGER_ERR("Failed to start %s, errno[%d]:%s.", program, forkErr, Utils::GetErrorText(forkErr).c_str());
        return -1;
    }
    // The helper does the same itself; whichever comes second fails harmlessly.
    (void)setpgid(helper, helper);

    PumpEnd pumpEnd = Pump(outputRead.Get(), inputWrite, input, result.output, timeLimitMs);
    inputWrite.Close();
    outputRead.Close();
    if (pumpEnd == PumpEnd::TimedOut) {
        // The helper's group holds the program and whatever it started; the helper is not reaped
        // yet, so the group id still names them.
        (void)killpg(helper, SIGKILL);
    }
    HelperReport notStarted;
    HelperReport waited;
    bool reported = ReadReports(statusRead.Get(), notStarted, waited);
    // Collect the helper unless the host already did (it ignores SIGCHLD or reaps every child):
    // then waitpid fails with ECHILD, which is fine.
    int helperStatus = 0;
    while (waitpid(helper, &helperStatus, 0) < 0 && errno == EINTR) {
    }

    if (pumpEnd == PumpEnd::TimedOut) {
        LOGGER_ERR("%s did not end within %d ms; it was ended with its process group.", program, timeLimitMs);
        result.output.clear();
        return -1;
    }
    if (notStarted.kind == REPORT_NOT_STARTED) {
        int err = notStarted.value;
        LOGGER_ERR("Failed to start %s, errno[%d]:%s.", program, err, Utils::GetErrorText(err).c_str());
        return -1;
    }
    if (!reported || waited.kind != REPORT_WAIT_STATUS) {
        LOGGER_ERR("Failed to wait for %s.", program);
        return -1;
    }
    if (pumpEnd != PumpEnd::Closed) {
        LOGGER_ERR("Failed to read the output of %s.", program);
        return -1;
    }
    int status = waited.value;
    if (WIFSIGNALED(status)) {
        LOGGER_ERR("%s was ended by signal %d.", program, WTERMSIG(status));
        return -1;
    }
    if (!WIFEXITED(status)) {
        return -1;
    }
    result.exitStatus = WEXITSTATUS(status);
    return 0;
}

}  // namespace ost_common
