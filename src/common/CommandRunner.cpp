// ost_common::RunCommand: runs a program from an argument vector, without a shell, so that no
// name coming from NetBackup, the appliance, a file or the peer can change what runs. The
// program runs under a helper process (CommandLaunch.h); this side feeds its input, reads its
// output and error and the helper's reports, and holds the time limit until the program's exit
// status is in.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/CommandLaunch.h"
#include "common/Common.h"
#include "common/Log.h"
#include "common/Utils.h"

extern char** environ;

namespace ost_common {

namespace {
// How much of a program's standard error reaches the log; the rest is read and dropped.
const size_t ERROR_TEXT_LIMIT = 4096;

// Closes a descriptor once, on every path.
class Fd {
public:
    Fd() : m_fd(-1) {}
    ~Fd() { Close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int Get() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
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

// Moves a pipe end above standard input, output and error (a host may have closed them), so that
// putting the program's streams in place never overwrites another of our ends.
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

// What a program wrote to one stream: its first `limit` bytes, and how many more were dropped.
struct Collected {
    explicit Collected(mp_string& into, size_t keep = static_cast<size_t>(-1)) : text(into), limit(keep) {}
    void Add(const char* data, size_t size)
    {
        size_t room = text.size() < limit ? limit - text.size() : 0;
        size_t taken = size < room ? size : room;
        text.append(data, taken);
        dropped += size - taken;
    }
    mp_string& text;
    size_t limit;
    unsigned long long dropped = 0;
    bool failed = false;  // a read failed: what came before it is all there is
};

// One read from a stream that poll found ready; the end closes it.
void ReadReady(Fd& stream, Collected& into)
{
    char buffer[4096];
    ssize_t got = read(stream.Get(), buffer, sizeof(buffer));
    if (got > 0) {
        into.Add(buffer, static_cast<size_t>(got));
    } else if (got == 0) {
        stream.Close();
    } else if (errno != EINTR && errno != EAGAIN) {
        into.failed = true;
        stream.Close();
    }
}

// Takes what the stream holds now, without waiting for more (a child the program left may keep
// it open for ever), and closes it.
void TakeBuffered(Fd& stream, Collected& into)
{
    int left = 0;
    if (stream.IsOpen() && ioctl(stream.Get(), FIONREAD, &left) == 0) {
        char buffer[4096];
        while (left > 0) {
            ssize_t got = read(stream.Get(), buffer, static_cast<size_t>(left) < sizeof(buffer)
                                                          ? static_cast<size_t>(left)
                                                          : sizeof(buffer));
            if (got <= 0) {
                if (got < 0 && errno == EINTR) {
                    continue;
                }
                break;
            }
            into.Add(buffer, static_cast<size_t>(got));
            left -= static_cast<int>(got);
        }
    }
    stream.Close();
}

// Feeds the rest of `input` to the program's standard input as far as the pipe takes it; closes
// the pipe once all is given or the program stopped reading (it then sees the end of its input).
void FeedInput(Fd& inputPipe, const mp_string& input, size_t& done)
{
    ssize_t written = WriteNoSigpipe(inputPipe.Get(), input.data() + done, input.size() - done);
    if (written > 0) {
        done += static_cast<size_t>(written);
    }
    if (done == input.size() || (written < 0 && errno != EAGAIN && errno != EINTR)) {
        inputPipe.Close();
    }
}

// What the helper reported.
struct HelperOutcome {
    bool waited = false;  // the program's wait status came
    int waitStatus = 0;
    int notStartedErr = 0;  // non-zero: the program could not be started
};

// Reads one report that poll found ready; false once the helper is gone (its end closed).
bool ReadReport(Fd& statusPipe, HelperOutcome& outcome)
{
    HelperReport report;
    ssize_t got = read(statusPipe.Get(), &report, sizeof(report));
    if (got < 0 && errno == EINTR) {
        return true;
    }
    if (got != static_cast<ssize_t>(sizeof(report))) {
        statusPipe.Close();
        return false;
    }
    if (report.kind == REPORT_NOT_STARTED) {
        outcome.notStartedErr = report.value != 0 ? report.value : EINVAL;
    } else if (report.kind == REPORT_WAIT_STATUS) {
        outcome.waited = true;
        outcome.waitStatus = report.value;
    }
    return true;
}

// True when the helper's wait status is in the status pipe now (read into `outcome`), without
// waiting for it.
bool ReportReadyNow(Fd& statusPipe, HelperOutcome& outcome)
{
    while (!outcome.waited && statusPipe.IsOpen()) {
        struct pollfd fd = {statusPipe.Get(), POLLIN, 0};
        int ready = poll(&fd, 1, 0);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0 || (fd.revents & (POLLIN | POLLHUP)) == 0) {
            break;
        }
        (void)ReadReport(statusPipe, outcome);  // a report, or the end (closes the pipe)
    }
    return outcome.waited;
}

// The runner's ends of the program's streams and of the helper's status pipe.
struct RunnerEnds {
    Fd output;
    Fd error;
    Fd input;
    Fd status;
};

enum class RunEnd { Reported, TimedOut, Failed };

// Watches the program until the helper has reported its wait status or is gone, or until
// `timeLimitMs` (> 0) after `start`. The program's output and error are read meanwhile (they may
// close before it ends or stay open after it, held by a child it left); once its status is in,
// what they hold then is taken and they are closed.
RunEnd Supervise(RunnerEnds& ends, const mp_string* input, Collected& output, Collected& error,
                 HelperOutcome& outcome, long long start, int timeLimitMs)
{
    size_t inputDone = 0;
    for (;;) {
        struct pollfd fds[4] = {
            {ends.status.Get(), POLLIN, 0},
            {ends.output.Get(), POLLIN, 0},  // poll skips the negative ones of closed streams
            {ends.error.Get(), POLLIN, 0},
            {ends.input.Get(), POLLOUT, 0},
        };
        int wait = -1;
        if (timeLimitMs > 0) {
            long long left = start + timeLimitMs - MonotonicMs();
            if (left <= 0) {
                // A status that came in just now still counts: look once more without waiting.
                if (!ReportReadyNow(ends.status, outcome)) {
                    return RunEnd::TimedOut;
                }
                TakeBuffered(ends.output, output);
                TakeBuffered(ends.error, error);
                return RunEnd::Reported;
            }
            wait = static_cast<int>(left);
        }
        int ready = poll(fds, 4, wait);
        if (ready < 0 && errno != EINTR) {
            return RunEnd::Failed;
        }
        if (ready <= 0) {
            continue;  // the limit is checked above
        }
        for (const struct pollfd& fd : fds) {
            if ((fd.revents & POLLNVAL) != 0) {
                return RunEnd::Failed;  // one of our ends is not open: poll would report it for ever
            }
        }
        if ((fds[3].revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
            FeedInput(ends.input, *input, inputDone);
        }
        if ((fds[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ReadReady(ends.output, output);
        }
        if ((fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            ReadReady(ends.error, error);
        }
        if ((fds[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            bool helperThere = ReadReport(ends.status, outcome);
            if (outcome.waited || !helperThere) {
                // Everything the program wrote before it ended is in the pipes by now.
                TakeBuffered(ends.output, output);
                TakeBuffered(ends.error, error);
                return RunEnd::Reported;
            }
        }
    }
}

// Ends the helper, the program and whatever it started. The helper first: it cannot start the
// program any more, whether or not it has made its session yet; then the session's group.
void EndHelperGroup(pid_t helper)
{
    (void)kill(helper, SIGKILL);
    (void)killpg(helper, SIGKILL);
}

// The program's standard error, into the log (the text is outside text, passed as an argument).
void LogErrorText(const char* program, Collected& error)
{
    if (error.text.empty()) {
        return;
    }
    // The text goes into the record as a C string: a NUL byte in it must not cut off the rest.
    std::replace(error.text.begin(), error.text.end(), '\0', '?');
    if (error.dropped == 0) {
        LOGGER_WARN("%s wrote on its standard error: %s", program, error.text.c_str());
    } else {
        LOGGER_WARN("%s wrote on its standard error (first %llu bytes of %llu): %s", program,
                    static_cast<unsigned long long>(error.text.size()),
                    static_cast<unsigned long long>(error.text.size()) + error.dropped, error.text.c_str());
    }
}
}  // namespace

mp_int32 RunCommand(const std::vector<mp_string>& argv, CommandResult& result, const mp_string* input,
                    int timeLimitMs, int heldFd)
{
    result.exitStatus = -1;
    result.output.clear();
    result.timedOut = false;
    if (argv.empty() || argv[0].empty()) {
        LOGGER_ERR("No program given to run.");
        return -1;
    }
    const char* program = argv[0].c_str();
    const long long start = MonotonicMs();

    RunnerEnds ends;
    Fd outputWrite;
    Fd errorWrite;
    Fd inputRead;
    Fd statusWrite;
    const bool withInput = input != nullptr && !input->empty();
    if (!MakePipe(ends.output, outputWrite) || !MakePipe(ends.error, errorWrite) ||
        (withInput && !MakePipe(inputRead, ends.input)) || !MakePipe(ends.status, statusWrite)) {
        int err = errno;
        LOGGER_ERR("Failed to create the pipes for %s, errno[%d]:%s.", program, err,
                   Utils::GetErrorText(err).c_str());
        return -1;
    }
    // The helper's own copy of the held descriptor (above standard error, where putting the
    // program's streams in place cannot replace it); the lock it carries is the same.
    Fd held;
    if (heldFd >= 0) {
        held.Set(fcntl(heldFd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
        if (!held.IsOpen()) {
            int err = errno;
            LOGGER_ERR("Failed to hand the held descriptor to %s, errno[%d]:%s.", program, err,
                       Utils::GetErrorText(err).c_str());
            return -1;
        }
    }
    if (ends.input.IsOpen()) {
        (void)fcntl(ends.input.Get(), F_SETFL, fcntl(ends.input.Get(), F_GETFL) | O_NONBLOCK);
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
    plan.errorFd = errorWrite.Get();
    plan.statusFd = statusWrite.Get();
    plan.heldFd = held.Get();
    plan.hostPid = getpid();

    pid_t helper = StartHelper(plan);
    int forkErr = errno;
    outputWrite.Close();
    errorWrite.Close();
    inputRead.Close();
    statusWrite.Close();
    held.Close();
    if (helper < 0) {
        LOGGER_ERR("Failed to start %s, errno[%d]:%s.", program, forkErr, Utils::GetErrorText(forkErr).c_str());
        return -1;
    }

    mp_string errorText;
    Collected output(result.output);
    Collected error(errorText, ERROR_TEXT_LIMIT);
    HelperOutcome outcome;
    RunEnd end = Supervise(ends, input, output, error, outcome, start, timeLimitMs);
    if (end != RunEnd::Reported || !outcome.waited) {
        // Timed out, or the helper is gone without a status (ended from outside): the program
        // must not keep running with no limit.
        EndHelperGroup(helper);
    }
    ends.input.Close();
    ends.output.Close();
    ends.error.Close();
    ends.status.Close();
    // Collect the helper unless the host already did (it ignores SIGCHLD or reaps every child):
    // then waitpid fails with ECHILD, which is fine. It has reported or been killed: no wait.
    int helperStatus = 0;
    while (waitpid(helper, &helperStatus, 0) < 0 && errno == EINTR) {
    }
    LogErrorText(program, error);

    if (end == RunEnd::TimedOut) {
        result.timedOut = true;
        LOGGER_ERR("%s did not end within %d ms; it was ended with its process group.", program, timeLimitMs);
        result.output.clear();
        return -1;
    }
    if (end == RunEnd::Failed) {
        LOGGER_ERR("Failed to watch %s; it was ended with its process group.", program);
        result.output.clear();
        return -1;
    }
    if (outcome.notStartedErr != 0) {
        int err = outcome.notStartedErr;
        LOGGER_ERR("Failed to start %s, errno[%d]:%s.", program, err, Utils::GetErrorText(err).c_str());
        return -1;
    }
    if (!outcome.waited) {
        LOGGER_ERR("Failed to wait for %s.", program);
        return -1;
    }
    if (output.failed) {
        LOGGER_ERR("Failed to read the output of %s.", program);
        return -1;
    }
    int status = outcome.waitStatus;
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
