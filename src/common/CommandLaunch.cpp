#include "common/CommandLaunch.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/CommandHelper.h"
#include "common/LauncherImage.h"
#include "common/WholeIo.h"

namespace ost_common {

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

namespace {
// The launcher's image in a sealed memory file of its own for one launch (the host keeps no
// descriptor of it between commands), or -1 when it cannot be made (no memfd).
int MakeLauncherFile()
{
    int fd = memfd_create(LAUNCHER_NAME, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        return -1;
    }
    const int seals = F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    if (!PwriteWhole(fd, LauncherImage(), LauncherImageSize(), 0) || fcntl(fd, F_ADD_SEALS, seals) != 0) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

// Starts the launcher for `plan` from its memory file: posix_spawn shares the host's memory
// until the exec instead of copying its page tables. Its streams in place, the status and held
// descriptors kept under their numbers (a dup2 onto itself clears close-on-exec), every signal
// at its default and blocked. The launcher's id, or -1 (errno set).
pid_t SpawnLauncher(const LaunchPlan& plan, int launcherFd)
{
    std::vector<std::string> numbers;
    std::vector<char*> arguments = LauncherArguments(plan, numbers);
    const std::string path = "/proc/self/fd/" + std::to_string(launcherFd);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    int err = posix_spawn_file_actions_init(&actions);
    if (err != 0) {
        errno = err;
        return -1;
    }
    err = posix_spawnattr_init(&attributes);
    if (err != 0) {
        (void)posix_spawn_file_actions_destroy(&actions);
        errno = err;
        return -1;
    }
    sigset_t all;
    sigfillset(&all);
    if (plan.inputFd >= 0) {
        err = posix_spawn_file_actions_adddup2(&actions, plan.inputFd, STDIN_FILENO);
    } else {
        err = posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (err == 0) {
        err = posix_spawn_file_actions_adddup2(&actions, plan.outputFd, STDOUT_FILENO);
    }
    if (err == 0) {
        err = posix_spawn_file_actions_adddup2(&actions, plan.errorFd, STDERR_FILENO);
    }
    if (err == 0) {
        err = posix_spawn_file_actions_adddup2(&actions, plan.statusFd, plan.statusFd);
    }
    if (err == 0 && plan.heldFd >= 0) {
        err = posix_spawn_file_actions_adddup2(&actions, plan.heldFd, plan.heldFd);
    }
    if (err == 0) {
        err = posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (err == 0) {
        err = posix_spawnattr_setsigmask(&attributes, &all);
    }
    if (err == 0) {
        err = posix_spawnattr_setsigdefault(&attributes, &all);
    }
    pid_t launcher = -1;
    if (err == 0) {
        err = posix_spawn(&launcher, path.c_str(), &actions, &attributes, arguments.data(), plan.envp);
    }
    (void)posix_spawnattr_destroy(&attributes);
    (void)posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        errno = err;
        return -1;
    }
    return launcher;
}

// The helper as a fork of the host, with every signal blocked in it until the program unblocks
// them: the host's page tables are copied, so this is only where the launcher cannot run.
pid_t ForkHelper(const LaunchPlan& plan)
{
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
    errno = forkErr;
    return helper;
}
}  // namespace

pid_t StartHelper(const LaunchPlan& plan)
{
    int launcherFd = MakeLauncherFile();
    if (launcherFd >= 0) {
        pid_t launcher = SpawnLauncher(plan, launcherFd);
        (void)close(launcherFd);
        if (launcher >= 0) {
            return launcher;
        }
    }
    return ForkHelper(plan);  // the system refuses to run the launcher from memory
}

}  // namespace ost_common
