#include "common/CommandHelper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace ost_common {

namespace {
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

// Closes the descriptors from `low` to `high`, both included (none when `low` > `high`): one
// system call, or where the system has none, one close per descriptor below the open-file limit.
void CloseRange(unsigned int low, unsigned int high)
{
    if (low > high || close_range(low, high, 0) == 0) {
        return;
    }
    struct rlimit limit;
    unsigned int last = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                            ? static_cast<unsigned int>(limit.rlim_cur)
                            : 65536U;
    for (unsigned int fd = low; fd <= high && fd < last; ++fd) {
        (void)close(static_cast<int>(fd));
    }
}

// Closes every descriptor from `first` up, except `keep` and `alsoKeep` (-1: none): the gaps
// between the kept ones, in order, whichever of them is the lower and wherever they stand.
void CloseFrom(unsigned int first, int keep, int alsoKeep)
{
    int kept[2] = {keep < alsoKeep ? keep : alsoKeep, keep < alsoKeep ? alsoKeep : keep};
    unsigned int next = first;
    for (int fd : kept) {
        if (fd < 0 || static_cast<unsigned int>(fd) < next) {
            continue;  // none, or below the first to close
        }
        CloseRange(next, static_cast<unsigned int>(fd) - 1);
        next = static_cast<unsigned int>(fd) + 1;
    }
    CloseRange(next, ~0U);
}

// True when the host that started the helper is gone: the helper has another parent now, or
// nobody reads the status pipe any more (its write end reports an error).
bool HostGone(const LaunchPlan& plan)
{
    if (getppid() != plan.hostPid) {
        return true;
    }
    struct pollfd status = {plan.statusFd, 0, 0};
    return poll(&status, 1, 0) > 0 && (status.revents & (POLLERR | POLLNVAL)) != 0;
}

// Waits for the program, or for the host to go (then ends the program and collects it, then the
// rest of its group and the helper, so that what the held descriptor carries outlives them). The program's
// end (SIGCHLD) and the parent-death signal (SIGHUP) arrive on `signals`, the readers' end on the
// status pipe; every signal stays blocked in the helper. Without `signals` (-1) it looks twice a
// second.
void WaitForProgramOrHost(const LaunchPlan& plan, pid_t program, int signals)
{
    for (;;) {
        int status = 0;
        pid_t ended = waitpid(program, &status, WNOHANG);
        if (ended == program) {
            Report(plan.statusFd, REPORT_WAIT_STATUS, status);
            return;
        }
        if (ended < 0 && errno != EINTR) {
            return;  // no report: the runner says it could not wait for the program
        }
        if (HostGone(plan)) {
            // The program first, and collected: it has ended before the held descriptor goes
            // with the helper. Then the rest of the group, the helper with it.
            (void)kill(program, SIGKILL);
            while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
            }
            (void)killpg(0, SIGKILL);
            _exit(0);
        }
        struct pollfd fds[2] = {{signals, POLLIN, 0}, {plan.statusFd, 0, 0}};
        if (poll(fds, 2, signals >= 0 ? -1 : 500) > 0 && (fds[0].revents & POLLIN) != 0) {
            struct signalfd_siginfo taken;
            while (read(signals, &taken, sizeof(taken)) < 0 && errno == EINTR) {
            }
        }
    }
}

// The program: signals as a program started from a shell has them, then each candidate path.
// It ends with its helper, however the helper ends (killed together with the host, as a kill by
// process name does): a program whose helper is gone has no bound and holds no lock.
[[noreturn]] void ExecProgram(const LaunchPlan& plan, pid_t helper)
{
    (void)prctl(PR_SET_PDEATHSIG, SIGKILL);  // kept across the exec
    if (getppid() != helper) {
        _exit(127);  // the helper was gone before the line above
    }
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

// Standard input, output and error of the program in place: the given pipes, or /dev/null for
// an input that is not given. -1 (errno set) when one cannot be placed.
int PlaceStandardStreams(const LaunchPlan& plan)
{
    int input = plan.inputFd >= 0 ? plan.inputFd : open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0 || MoveTo(input, STDIN_FILENO) != 0 || MoveTo(plan.outputFd, STDOUT_FILENO) != 0 ||
        MoveTo(plan.errorFd, STDERR_FILENO) != 0) {
        return -1;
    }
    return 0;
}

}  // namespace

// The helper: default SIGCHLD, a session of its own, the program's streams in place, nothing
// else of the host kept open; starts the program, waits for it and reports how it ended.
void RunHelper(const LaunchPlan& plan)
{
    struct sigaction defaultAction;
    memset(&defaultAction, 0, sizeof(defaultAction));
    defaultAction.sa_handler = SIG_DFL;
    sigemptyset(&defaultAction.sa_mask);
    (void)sigaction(SIGCHLD, &defaultAction, nullptr);
    // A new session leaves the host's terminal behind: a program that opens /dev/tty gets ENXIO
    // instead of reading the administrator's keys or being stopped (SIGTTIN, SIGTTOU). The
    // session's process group holds the program and its children, so a time limit ends them all.
    (void)setsid();
    // The host's end is signalled (SIGHUP, blocked, taken from `signals`); a host that was gone
    // before this line is seen by its parent id.
    (void)prctl(PR_SET_PDEATHSIG, SIGHUP);
    // The helper's, never the program's (the launcher gets them without close-on-exec).
    (void)fcntl(plan.statusFd, F_SETFD, FD_CLOEXEC);
    if (plan.heldFd >= 0) {
        (void)fcntl(plan.heldFd, F_SETFD, FD_CLOEXEC);
    }

    if (PlaceStandardStreams(plan) != 0) {
        Report(plan.statusFd, REPORT_NOT_STARTED, errno);
        _exit(0);
    }
    CloseFrom(STDERR_FILENO + 1, plan.statusFd, plan.heldFd);
    sigset_t watched;
    sigemptyset(&watched);
    sigaddset(&watched, SIGCHLD);
    sigaddset(&watched, SIGHUP);
    int signals = signalfd(-1, &watched, SFD_CLOEXEC | SFD_NONBLOCK);

    const pid_t self = getpid();
    pid_t program = fork();
    if (program < 0) {
        Report(plan.statusFd, REPORT_NOT_STARTED, errno);
        _exit(0);
    }
    if (program == 0) {
        ExecProgram(plan, self);
    }
    // Only the program holds its streams now, so the runner sees them close with it.
    (void)close(STDIN_FILENO);
    (void)close(STDOUT_FILENO);
    (void)close(STDERR_FILENO);
    WaitForProgramOrHost(plan, program, signals);
    _exit(0);
}

}  // namespace ost_common

namespace ost_common {

std::vector<char*> LauncherArguments(const LaunchPlan& plan, std::vector<std::string>& numbers)
{
    numbers = {std::to_string(plan.hostPid), std::to_string(plan.statusFd), std::to_string(plan.heldFd),
               std::to_string(plan.candidates.size())};
    std::vector<char*> arguments = {const_cast<char*>(LAUNCHER_NAME)};
    for (std::string& number : numbers) {
        arguments.push_back(&number[0]);
    }
    for (const std::string& candidate : plan.candidates) {
        arguments.push_back(const_cast<char*>(candidate.c_str()));
    }
    arguments.insert(arguments.end(), plan.argv.begin(), plan.argv.end());  // with its null pointer
    return arguments;
}

namespace {
bool ParseNumber(const char* text, long long low, long long high, long long& value)
{
    char* end = nullptr;
    errno = 0;
    value = strtoll(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && value >= low && value <= high;
}
}  // namespace

bool PlanFromLauncherArguments(int argc, char** argv, char** envp, LaunchPlan& plan)
{
    const int fixed = 5;
    long long hostPid = 0;
    long long statusFd = 0;
    long long heldFd = 0;
    long long count = 0;
    if (argc < fixed || !ParseNumber(argv[1], 1, INT32_MAX, hostPid) ||
        !ParseNumber(argv[2], STDERR_FILENO + 1, INT32_MAX, statusFd) ||
        !ParseNumber(argv[3], -1, INT32_MAX, heldFd) || !ParseNumber(argv[4], 1, argc - fixed, count) ||
        (heldFd >= 0 && heldFd <= STDERR_FILENO) || heldFd == statusFd || argc - fixed - count < 1) {
        return false;
    }
    plan.hostPid = static_cast<pid_t>(hostPid);
    plan.statusFd = static_cast<int>(statusFd);
    plan.heldFd = static_cast<int>(heldFd);
    plan.candidates.assign(argv + fixed, argv + fixed + count);
    plan.argv.assign(argv + fixed + count, argv + argc);
    plan.argv.push_back(nullptr);
    plan.envp = envp;
    plan.inputFd = STDIN_FILENO;
    plan.outputFd = STDOUT_FILENO;
    plan.errorFd = STDERR_FILENO;
    return true;
}

}  // namespace ost_common
