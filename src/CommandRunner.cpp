// ost_common::RunCommand: runs a program from an argument vector, without a shell, so that no
// name coming from NetBackup, the appliance, a file or the peer can change what runs.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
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

class SpawnSetup {
public:
    SpawnSetup()
    {
        m_actionsReady = posix_spawn_file_actions_init(&m_actions) == 0;
        m_attrReady = posix_spawnattr_init(&m_attr) == 0;
    }
    ~SpawnSetup()
    {
        if (m_actionsReady) {
            (void)posix_spawn_file_actions_destroy(&m_actions);
        }
        if (m_attrReady) {
            (void)posix_spawnattr_destroy(&m_attr);
        }
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    // Standard input from `inputFd` (or /dev/null), standard output to `outputFd`, standard
    // error inherited, every other descriptor closed; signal mask and the signals a host often
    // ignores reset, so the program starts as it would from a shell.
    int Prepare(int inputFd, int outputFd)
    {
        if (!m_actionsReady || !m_attrReady) {
            return ENOMEM;
        }
        int ret = inputFd >= 0 ? posix_spawn_file_actions_adddup2(&m_actions, inputFd, STDIN_FILENO)
                               : posix_spawn_file_actions_addopen(&m_actions, STDIN_FILENO, "/dev/null",
                                                                  O_RDONLY, 0);
        if (ret == 0) {
            ret = posix_spawn_file_actions_adddup2(&m_actions, outputFd, STDOUT_FILENO);
        }
        if (ret == 0) {
            ret = posix_spawn_file_actions_addclosefrom_np(&m_actions, STDERR_FILENO + 1);
        }
        sigset_t empty;
        sigset_t defaults;
        sigemptyset(&empty);
        sigemptyset(&defaults);
        for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2}) {
            sigaddset(&defaults, sig);
        }
        if (ret == 0) {
            ret = posix_spawnattr_setsigmask(&m_attr, &empty);
        }
        if (ret == 0) {
            ret = posix_spawnattr_setsigdefault(&m_attr, &defaults);
        }
        if (ret == 0) {
            ret = posix_spawnattr_setflags(&m_attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        }
        return ret;
    }

    posix_spawn_file_actions_t* Actions() { return &m_actions; }
    posix_spawnattr_t* Attributes() { return &m_attr; }

private:
    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attr;
    bool m_actionsReady;
    bool m_attrReady;
};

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

// Feeds `input` to the program (then closes its standard input) and collects its standard
// output until it closes it.
bool Pump(int outputFd, Fd& inputFd, const mp_string* input, mp_string& output)
{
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
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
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
                return true;
            } else if (errno != EINTR && errno != EAGAIN) {
                return false;
            }
        }
    }
}

// Waits for the child; false when it cannot be waited for.
bool Reap(pid_t pid, int& status)
{
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) {
            return true;
        }
        if (errno != EINTR) {
            return false;
        }
    }
}
}  // namespace

mp_int32 RunCommand(const std::vector<mp_string>& argv, CommandResult& result, const mp_string* input)
{
    result.exitStatus = -1;
    result.output.clear();
    if (argv.empty() || argv[0].empty()) {
        LOGGER_ERR("No program given to run.");
        return -1;
    }
    const char* program = argv[0].c_str();

    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        int err = errno;
        LOGGER_ERR("Failed to create the output pipe for %s, errno[%d]:%s.", program, err,
                   Utils::GetErrorText(err).c_str());
        return -1;
    }
    Fd outputRead;
    Fd outputWrite;
    outputRead.Set(pipeFds[0]);
    outputWrite.Set(pipeFds[1]);
    Fd inputRead;
    Fd inputWrite;
    if (input != nullptr) {
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            int err = errno;
            LOGGER_ERR("Failed to create the input pipe for %s, errno[%d]:%s.", program, err,
                       Utils::GetErrorText(err).c_str());
            return -1;
        }
        inputRead.Set(pipeFds[0]);
        inputWrite.Set(pipeFds[1]);
        (void)fcntl(inputWrite.Get(), F_SETFL, fcntl(inputWrite.Get(), F_GETFL) | O_NONBLOCK);
    }

    SpawnSetup setup;
    int ret = setup.Prepare(inputRead.Get(), outputWrite.Get());
    if (ret != 0) {
        LOGGER_ERR("Failed to prepare the start of %s, error %d.", program, ret);
        return -1;
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const mp_string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);

    pid_t pid = -1;
    // A bare name is looked up in PATH; a name with "/" is used as it is.
    if (argv[0].find('/') == std::string::npos) {
        ret = posix_spawnp(&pid, program, setup.Actions(), setup.Attributes(), args.data(), environ);
    } else {
        ret = posix_spawn(&pid, program, setup.Actions(), setup.Attributes(), args.data(), environ);
    }
    outputWrite.Close();
    inputRead.Close();
    if (ret != 0) {
        LOGGER_ERR("Failed to start %s, errno[%d]:%s.", program, ret, Utils::GetErrorText(ret).c_str());
        return -1;
    }

    bool pumped = Pump(outputRead.Get(), inputWrite, input, result.output);
    inputWrite.Close();
    outputRead.Close();
    int status = 0;
    if (!Reap(pid, status)) {
        int err = errno;
        LOGGER_ERR("Failed to wait for %s, errno[%d]:%s.", program, err, Utils::GetErrorText(err).c_str());
        return -1;
    }
    if (!pumped) {
        LOGGER_ERR("Failed to read the output of %s.", program);
        return -1;
    }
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
