// The nbrmms look at processes it may not look into, or that are ending: one whose program is
// refused to this nbrmms (it holds rights this one gave up, or it belongs to another user), one
// whose threads are told to end (a kill pending) while a wait holds them, and one whose first
// thread ended while others run. An ending one is no other nbrmms (taking it for one would end
// the Auto-Import service for good); a running one is, whatever its threads do (missing it would
// run two services).
//
// Every case runs in a child (RunInChild): it renames itself nbrmms and may give up a right.
#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "replication/AutoImportThread.h"
#include "ProcessRights.h"
#include "TestSupport.h"

namespace {


// Runs `body` in a grandchild whose parent ends at once, so that it is out of this process's
// line; its id, or -1.
pid_t StartOutOfLine(const std::function<void()>& body)
{
    int told[2];
    if (pipe2(told, O_CLOEXEC) != 0) {
        return -1;
    }
    const pid_t starter = fork();
    if (starter == 0) {
        const pid_t child = fork();
        if (child == 0) {
            (void)close(told[0]);
            body();
            _exit(0);
        }
        (void)write(told[1], &child, sizeof child);
        _exit(0);
    }
    (void)close(told[1]);
    pid_t child = -1;
    if (starter < 0 || read(told[0], &child, sizeof child) != static_cast<ssize_t>(sizeof child)) {
        child = -1;
    }
    (void)close(told[0]);
    if (starter > 0) {
        (void)waitpid(starter, nullptr, 0);
    }
    return child;
}

// Field `n` (counted from 1) of a /proc stat line, "" when unread.
std::string StatField(const std::string& path, int n)
{
    const std::string line = testsupport::ReadText(path);
    const size_t close = line.rfind(')');
    if (close == std::string::npos || n < 3) {
        return "";
    }
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    for (int i = 3; i <= n && fields >> field; ++i) {
    }
    return field;
}

// The value of a /proc status line, "" when absent.
std::string StatusLine(const std::string& path, const std::string& key)
{
    const std::string status = "\n" + testsupport::ReadText(path);
    const size_t at = status.find("\n" + key + ":\t");
    if (at == std::string::npos) {
        return "";
    }
    const size_t from = at + key.size() + 3;
    return status.substr(from, status.find('\n', from) - from);
}

// True once the thread whose /proc folder is `thread` waits in a wait no signal breaks (state D)
// with a kill pending, and is not flagged as ending.
bool HeldWithAKillPending(const std::string& thread)
{
    const bool pending = testsupport::WaitFor([&] {
        return StatusLine(thread + "/status", "State").rfind("D", 0) == 0 &&
               (std::strtoull(StatusLine(thread + "/status", "SigPnd").c_str(), nullptr, 16) &
                (1ULL << (SIGKILL - 1))) != 0;
    });
    const unsigned long flags = std::strtoul(StatField(thread + "/stat", 9).c_str(), nullptr, 10);
    return pending && (flags & 0x4) == 0;
}

bool ProgramRefused(pid_t pid)
{
    char target[PATH_MAX];
    return readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target) < 0 && errno == EACCES;
}

// The answer of one look: 0 only nbrmms, 1 another nbrmms, 2 unknown, 3 none.
int LookAnswer()
{
    bool none = true;
    bool unknown = true;
    const bool only = AutoImportThread::IsOnlyNbrmmsProcess(&none, &unknown);
    return only ? 0 : unknown ? 2 : none ? 3 : 1;
}

// An nbrmms zombie out of this process's line, left by a parent that reaps it only once `reap`
// is closed. It ended holding every right this process held when it made it.
struct NbrmmsZombie {
    pid_t zombie = -1;
    pid_t parent = -1;
    int reap = -1;
};

bool MakeNbrmmsZombie(NbrmmsZombie& made, uid_t user)
{
    int reap[2];
    int told[2];
    if (pipe2(reap, O_CLOEXEC) != 0 || pipe2(told, O_CLOEXEC) != 0) {
        return false;
    }
    made.parent = StartOutOfLine([&] {
        (void)close(reap[1]);  // the reader alone: told by its end
        (void)close(told[0]);
        const pid_t zombie = fork();
        if (zombie == 0) {
            (void)prctl(PR_SET_NAME, "nbrmms");
            if (user != 0 && setresuid(user, user, user) != 0) {
                _exit(1);
            }
            _exit(0);
        }
        (void)write(told[1], &zombie, sizeof zombie);
        char byte = 0;
        (void)read(reap[0], &byte, 1);  // until told, or its reader is gone
        (void)waitpid(zombie, nullptr, 0);
        _exit(0);
    });
    (void)close(reap[0]);
    (void)close(told[1]);
    made.reap = reap[1];
    const bool read_ = made.parent > 0 &&
                       read(told[0], &made.zombie, sizeof made.zombie) == static_cast<ssize_t>(sizeof made.zombie);
    (void)close(told[0]);
    if (!read_) {
        return false;
    }
    const std::string stat = "/proc/" + std::to_string(made.zombie) + "/stat";
    return testsupport::WaitFor([&stat] { return StatField(stat, 3) == "Z"; });
}

void ReapNbrmmsZombie(NbrmmsZombie& made)
{
    if (made.reap >= 0) {
        (void)close(made.reap);  // its parent reaps it and ends
        made.reap = -1;
    }
}

}  // namespace

// A zombie nbrmms of user `user` (0: this one's, with more rights than this one, which stays
// inspectable) whose program is refused to this nbrmms, looked at while nobody reaps it. 0 when
// it is no other nbrmms.
int LookAtRefusedNbrmmsZombie(uid_t user)
{
    return testsupport::RunInChild(
        [user] {
            NbrmmsZombie made;
            if (!MakeNbrmmsZombie(made, user)) {
                return 100;
            }
            if (!testsupport::GiveUpTracing() || prctl(PR_SET_NAME, "nbrmms") != 0 ||
                (user == 0 && prctl(PR_GET_DUMPABLE) != 1)) {
                return 101;
            }
            if (!ProgramRefused(made.zombie)) {
                return 102;
            }
            const int answer = LookAnswer();
            const bool stillZombie = StatField("/proc/" + std::to_string(made.zombie) + "/stat", 3) == "Z";
            ReapNbrmmsZombie(made);
            return stillZombie ? answer : 104;
        },
        60);
}

// A zombie nbrmms with more rights than this one that nobody reaps for a while is still an
// ended process, not another nbrmms.
TEST(AutoImportRefusedProgram, ZombieNbrmmsWithMoreRightsLeftUnreapedIsNoOtherNbrmms)
{
    EXPECT_EQ(LookAtRefusedNbrmmsZombie(0), 0)
        << "1: taken for another nbrmms; 2: unknown; 3: none; 100-104: not set up";
}

// The same for a zombie nbrmms of another user, which this nbrmms may not trace either.
TEST(AutoImportRefusedProgram, ZombieNbrmmsOfAnotherUserIsNoOtherNbrmms)
{
    EXPECT_EQ(LookAtRefusedNbrmmsZombie(4321), 0)
        << "1: taken for another nbrmms; 2: unknown; 3: none; 100-104: not set up";
}

namespace {

// A program of its own (not a copy of this process) started out of this process's line under the
// name nbrmms, with every right this process holds when it starts it; killed with the object.
class OtherNbrmmsProgram {
public:
    bool Start()
    {
        if (mkdtemp(m_folder) == nullptr) {
            return false;
        }
        m_link = std::string(m_folder) + "/nbrmms";
        if (symlink("/bin/sleep", m_link.c_str()) != 0) {
            return false;
        }
        const std::string link = m_link;
        m_pid = StartOutOfLine([&link] {
            char* argv[] = {const_cast<char*>("nbrmms"), const_cast<char*>("600"), nullptr};
            execv(link.c_str(), argv);
            _exit(127);
        });
        const std::string comm = "/proc/" + std::to_string(m_pid) + "/comm";
        return m_pid > 0 && testsupport::WaitFor([&comm] { return testsupport::ReadText(comm) == "nbrmms\n"; });
    }
    void Kill()
    {
        if (m_pid > 0) {
            (void)kill(m_pid, SIGKILL);  // reaped by whoever took it over
            m_pid = -1;
        }
    }
    pid_t Pid() const { return m_pid; }
    ~OtherNbrmmsProgram()
    {
        Kill();
        if (!m_link.empty()) {
            (void)unlink(m_link.c_str());
        }
        (void)rmdir(m_folder);
    }

private:
    char m_folder[32] = "/tmp/refused-nbrmms.XXXXXX";
    std::string m_link;
    pid_t m_pid = -1;
};

// This process named nbrmms, without the right to trace others, still inspectable, and the
// program of `other` refused to it.
bool NbrmmsRefusedTheProgramOf(const OtherNbrmmsProgram& other)
{
    return prctl(PR_SET_NAME, "nbrmms") == 0 && testsupport::GiveUpTracing() && prctl(PR_GET_DUMPABLE) == 1 &&
           ProgramRefused(other.Pid());
}

// True once thread `tid` of this process sleeps (the look waits to look again).
bool Sleeps(pid_t tid)
{
    const std::string call = testsupport::ReadText("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return call.rfind(std::to_string(SYS_clock_nanosleep) + " ", 0) == 0
#ifdef SYS_nanosleep
           || call.rfind(std::to_string(SYS_nanosleep) + " ", 0) == 0
#endif
        ;
}

}  // namespace

// A running nbrmms of this user with more rights than this one (its program stays refused)
// while this one may be inspected cannot be a copy of this one: another nbrmms, not unknown.
TEST(AutoImportRefusedProgram, RunningNbrmmsWithMoreRightsIsAnotherNbrmms)
{
    const int status = testsupport::RunInChild(
        [] {
            OtherNbrmmsProgram other;
            if (!other.Start() || !NbrmmsRefusedTheProgramOf(other)) {
                return 101;
            }
            const int answer = LookAnswer();
            return answer == 1 ? 0 : answer == 0 ? 1 : answer;
        },
        60);
    EXPECT_EQ(status, 0) << "1: not seen; 2: unknown; 3: none; 101: not set up";
}

// The kernel refuses the program of a process with more rights also while it starts a program
// or ends: such a process is looked at again before it counts. One killed while the look waits
// to look again is no other nbrmms.
TEST(AutoImportRefusedProgram, NbrmmsWithMoreRightsEndingWhileLookedAtIsNoOtherNbrmms)
{
    const int status = testsupport::RunInChild(
        [] {
            OtherNbrmmsProgram other;
            if (!other.Start() || !NbrmmsRefusedTheProgramOf(other)) {
                return 101;
            }
            std::atomic<pid_t> lookThread{0};
            std::atomic<int> answer{-1};
            std::thread look([&] {
                lookThread = static_cast<pid_t>(syscall(SYS_gettid));
                answer = LookAnswer();
            });
            // The look pauses only between two looks at a process it could not settle: here the
            // other program, the sole other nbrmms.
            const bool waits = testsupport::WaitFor([&] { return answer != -1 || (lookThread != 0 && Sleeps(lookThread)); });
            const bool answeredAtOnce = answer != -1;
            other.Kill();
            look.join();
            if (!waits) {
                return 103;
            }
            return answeredAtOnce && answer == 0 ? 104 : answer.load();
        },
        60);
    EXPECT_EQ(status, 0) << "1: taken for another nbrmms; 2: unknown; 3: none; 101-104: not set up";
}

// An nbrmms whose first thread has ended and whose last thread is held in a wait that no signal
// breaks (a request to a file system that does not answer) is being killed: that thread has the
// kill pending but is not flagged as ending yet. It is an ending nbrmms, not another one.
namespace {

// A file system mounted on a folder of its own whose requests this process reads and never
// answers; closing its descriptor ends every waiting request.
class SilentFileSystem {
public:
    bool Mount()
    {
        m_device = open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (m_device < 0 || mkdtemp(m_folder) == nullptr) {
            return false;
        }
        m_made = true;
        const std::string options = "fd=" + std::to_string(m_device) + ",rootmode=40000,user_id=0,group_id=0";
        if (mount("velmora-silent", m_folder, "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            return false;
        }
        m_mounted = true;
        // The start request is answered; nothing after it.
        std::vector<char> request;
        if (!Read(request) || Header(request).opcode != FUSE_INIT) {
            return false;
        }
        const fuse_init_in* in = reinterpret_cast<const fuse_init_in*>(request.data() + sizeof(fuse_in_header));
        struct {
            fuse_out_header header;
            fuse_init_out init;
        } reply = {};
        reply.header.len = sizeof reply;
        reply.header.unique = Header(request).unique;
        reply.init.major = FUSE_KERNEL_VERSION;
        reply.init.minor = FUSE_KERNEL_MINOR_VERSION;
        reply.init.max_readahead = in->max_readahead;
        reply.init.max_write = 4096;
        return write(m_device, &reply, sizeof reply) == static_cast<ssize_t>(sizeof reply);
    }

    // The next request, left unanswered (its caller waits); false when none came.
    bool Read(std::vector<char>& request)
    {
        request.assign(1 << 21, 0);
        struct pollfd ready = {m_device, POLLIN, 0};
        if (poll(&ready, 1, 30000) != 1) {
            return false;
        }
        const ssize_t n = read(m_device, request.data(), request.size());
        if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) {
            return false;
        }
        request.resize(static_cast<size_t>(n));
        return true;
    }

    static const fuse_in_header& Header(const std::vector<char>& request)
    {
        return *reinterpret_cast<const fuse_in_header*>(request.data());
    }

    int Device() const { return m_device; }

    std::string Path(const std::string& name) const { return std::string(m_folder) + "/" + name; }

    ~SilentFileSystem()
    {
        if (m_device >= 0) {
            (void)close(m_device);  // the last descriptor: every waiting request ends
        }
        if (m_mounted) {
            (void)umount2(m_folder, MNT_DETACH);
        }
        if (m_made) {
            (void)rmdir(m_folder);
        }
    }

private:
    int m_device = -1;
    char m_folder[32] = "/tmp/silent-fs.XXXXXX";
    bool m_made = false;
    bool m_mounted = false;
};

}  // namespace

TEST(AutoImportKillPending, LeaderlessNbrmmsWhoseLastThreadIsHeldWithAKillPendingIsNoOtherNbrmms)
{
    const int status = testsupport::RunInChild(
        [] {
            SilentFileSystem silent;
            if (!silent.Mount()) {
                return 200;  // no such file system here
            }
            const std::string path = silent.Path("x");
            int told[2];
            if (pipe2(told, O_CLOEXEC) != 0) {
                return 100;
            }
            const pid_t other = StartOutOfLine([&] {
                // Only this process answers: the file system ends with its descriptor.
                (void)close(silent.Device());
                (void)prctl(PR_SET_NAME, "nbrmms");
                std::thread([&] {
                    const pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
                    (void)write(told[1], &tid, sizeof tid);
                    struct stat st;
                    (void)stat(path.c_str(), &st);
                    _exit(0);
                }).detach();
                (void)syscall(SYS_exit, 0);  // the first thread alone
            });
            (void)close(told[1]);
            pid_t held = -1;
            const bool told_ = other > 0 && read(told[0], &held, sizeof held) == static_cast<ssize_t>(sizeof held);
            (void)close(told[0]);
            std::vector<char> request;
            if (!told_ || !silent.Read(request)) {
                (void)kill(other, SIGKILL);
                return 101;
            }
            const std::string task = "/proc/" + std::to_string(other) + "/task/" + std::to_string(held);
            // The first thread gone, the other one waiting for the answer.
            const bool leaderless = testsupport::WaitFor(
                [&] { return StatField("/proc/" + std::to_string(other) + "/stat", 3) == "Z"; });
            if (!leaderless || kill(other, SIGKILL) != 0) {
                (void)kill(other, SIGKILL);
                return 102;
            }
            // Killed: the request is with the file system, so the thread waits on, the kill
            // pending, not flagged as ending.
            if (!HeldWithAKillPending(task) || prctl(PR_SET_NAME, "nbrmms") != 0) {
                return 103;
            }
            const int answer = LookAnswer();
            const bool stillHeld = StatusLine(task + "/status", "State").rfind("D", 0) == 0;
            return stillHeld ? answer : 104;
        },
        60);
    if (status == 200) {
        GTEST_SKIP() << "no user file system can be mounted here";
    }
    EXPECT_EQ(status, 0) << "1: taken for another nbrmms; 2: unknown; 3: none; 100-104: not set up";
}

namespace {

// A running nbrmms of user `user` out of this process's line whose first thread ended while
// another one runs on (it waits for a signal); `stop` also stops it (state T). Its id, or -1.
pid_t StartLeaderlessNbrmms(uid_t user, bool stop)
{
    const pid_t other = StartOutOfLine([user] {
        (void)prctl(PR_SET_NAME, "nbrmms");
        if (user != 0 && setresuid(user, user, user) != 0) {
            _exit(1);
        }
        std::thread([] {
            for (;;) {
                (void)pause();
            }
        }).detach();
        (void)syscall(SYS_exit, 0);  // the first thread alone
    });
    if (other <= 0) {
        return -1;
    }
    const std::string stat = "/proc/" + std::to_string(other) + "/stat";
    if (!testsupport::WaitFor([&stat] { return StatField(stat, 3) == "Z" && StatField(stat, 20) == "2"; })) {
        (void)kill(other, SIGKILL);
        return -1;
    }
    if (stop) {
        (void)kill(other, SIGSTOP);
        const std::string task = "/proc/" + std::to_string(other) + "/task";
        if (!testsupport::WaitFor([&] {
                const std::string status = testsupport::ReadText("/proc/" + std::to_string(other) + "/status");
                return status.find("\nState:\tT") != std::string::npos ||
                       status.find("\nState:\tZ") != std::string::npos;
            })) {
            (void)kill(other, SIGKILL);
            return -1;
        }
    }
    return other;
}

int LookAtLeaderlessNbrmmsOfAnotherUser(bool stop)
{
    const pid_t other = StartLeaderlessNbrmms(4321, stop);
    if (other <= 0) {
        return 100;
    }
    if (!testsupport::GiveUpTracing() || prctl(PR_SET_NAME, "nbrmms") != 0 || !ProgramRefused(other)) {
        (void)kill(other, SIGKILL);
        return 101;
    }
    const int answer = LookAnswer();
    const bool stillRuns = StatField("/proc/" + std::to_string(other) + "/stat", 20) == "2";
    (void)kill(other, SIGKILL);
    if (!stillRuns) {
        return 104;
    }
    return answer == 1 ? 0 : answer == 0 ? 1 : answer;
}

}  // namespace

// A running nbrmms of another user whose first thread ended (its program is refused to this one,
// and its first thread is a zombie) still runs: after the look waited, it is another nbrmms.
TEST(AutoImportRefusedProgram, RunningLeaderlessNbrmmsOfAnotherUserIsAnotherNbrmms)
{
    const int status = testsupport::RunInChild([] { return LookAtLeaderlessNbrmmsOfAnotherUser(false); }, 60);
    EXPECT_EQ(status, 0) << "1: not seen; 2: unknown; 3: none; 100-104: not set up";
}

// The same, stopped: a stopped process still is one.
TEST(AutoImportRefusedProgram, StoppedLeaderlessNbrmmsOfAnotherUserIsAnotherNbrmms)
{
    const int status = testsupport::RunInChild([] { return LookAtLeaderlessNbrmmsOfAnotherUser(true); }, 60);
    EXPECT_EQ(status, 0) << "1: not seen; 2: unknown; 3: none; 100-104: not set up";
}

// A single-threaded nbrmms killed while its only thread is held in a wait that no signal breaks:
// the kill pending, its first thread not yet flagged as ending, its program and memory still
// there. It is an ending nbrmms, as a leaderless one whose last thread is so held; whether this
// one may look into it (`refused`: it holds more rights than this one) or not.
int LookAtNbrmmsWhoseOnlyThreadIsHeldWithAKillPending(bool refused)
{
    return testsupport::RunInChild(
        [refused] {
            SilentFileSystem silent;
            if (!silent.Mount()) {
                return 200;
            }
            const std::string path = silent.Path("x");
            const pid_t other = StartOutOfLine([&] {
                (void)close(silent.Device());
                (void)prctl(PR_SET_NAME, "nbrmms");
                struct stat st;
                (void)stat(path.c_str(), &st);
                _exit(0);
            });
            std::vector<char> request;
            if (other <= 0 || !silent.Read(request)) {
                (void)kill(other, SIGKILL);
                return 101;
            }
            const std::string proc = "/proc/" + std::to_string(other);
            if (kill(other, SIGKILL) != 0) {
                return 102;
            }
            if (!HeldWithAKillPending(proc) || prctl(PR_SET_NAME, "nbrmms") != 0 ||
                (refused && (!testsupport::GiveUpTracing() || prctl(PR_GET_DUMPABLE) != 1)) ||
                ProgramRefused(other) != refused) {
                return 103;
            }
            const int answer = LookAnswer();
            const bool stillHeld = StatusLine(proc + "/status", "State").rfind("D", 0) == 0;
            return stillHeld ? answer : 104;
        },
        60);
}

TEST(AutoImportKillPending, NbrmmsWhoseOnlyThreadIsHeldWithAKillPendingIsNoOtherNbrmms)
{
    const int status = LookAtNbrmmsWhoseOnlyThreadIsHeldWithAKillPending(false);
    if (status == 200) {
        GTEST_SKIP() << "no user file system can be mounted here";
    }
    EXPECT_EQ(status, 0) << "1: taken for another nbrmms; 2: unknown; 3: none; 100-104: not set up";
}

TEST(AutoImportKillPending, NbrmmsWithMoreRightsWhoseOnlyThreadIsHeldWithAKillPendingIsNoOtherNbrmms)
{
    const int status = LookAtNbrmmsWhoseOnlyThreadIsHeldWithAKillPending(true);
    if (status == 200) {
        GTEST_SKIP() << "no user file system can be mounted here";
    }
    EXPECT_EQ(status, 0) << "1: taken for another nbrmms; 2: unknown; 3: none; 100-104: not set up";
}

namespace {
// Each thread starts the one after it and ends: at any moment the process runs on.
void Relay()
{
    (void)usleep(500);
    std::thread(Relay).detach();
}
}  // namespace

// A running nbrmms out of this process's line (of user `user`: 0 keeps this user, and this
// process keeps its right to trace it) whose first thread ended and whose work passes from
// thread to thread. Ten looks: 0 when each found another nbrmms.
int LookTenTimesAtARelayNbrmms(uid_t user)
{
    const pid_t other = StartOutOfLine([user] {
        (void)prctl(PR_SET_NAME, "nbrmms");
        if (user != 0 && setresuid(user, user, user) != 0) {
            _exit(1);
        }
        std::thread(Relay).detach();
        (void)syscall(SYS_exit, 0);
    });
    const std::string stat = "/proc/" + std::to_string(other) + "/stat";
    if (other <= 0 || !testsupport::WaitFor([&stat] { return StatField(stat, 3) == "Z"; })) {
        return 100;
    }
    if (prctl(PR_SET_NAME, "nbrmms") != 0 || (user != 0 && (!testsupport::GiveUpTracing() || !ProgramRefused(other)))) {
        (void)kill(other, SIGKILL);
        return 101;
    }
    int answers[4] = {};
    for (int i = 0; i < 10; ++i) {
        ++answers[LookAnswer()];
    }
    const bool stillRuns = StatField(stat, 3) == "Z";
    (void)kill(other, SIGKILL);
    fprintf(stderr, "answers: only %d other %d unknown %d none %d\n", answers[0], answers[1], answers[2], answers[3]);
    return stillRuns ? (answers[1] == 10 ? 0 : 3) : 104;
}

// A running nbrmms of another user (its program refused to this one) whose first thread ended
// and whose work passes from thread to thread is another nbrmms at every look.
TEST(AutoImportRefusedProgram, RelayLeaderlessNbrmmsOfAnotherUserIsAnotherNbrmms)
{
    EXPECT_EQ(testsupport::RunInChild([] { return LookTenTimesAtARelayNbrmms(4321); }, 120), 0)
        << "3: taken for none at a look; 100-104: not set up";
}

// The same nbrmms of this user, whose program this one may read.
TEST(AutoImportRefusedProgram, RelayLeaderlessNbrmmsOfThisUserIsAnotherNbrmms)
{
    EXPECT_EQ(testsupport::RunInChild([] { return LookTenTimesAtARelayNbrmms(0); }, 120), 0)
        << "3: taken for none at a look; 100-104: not set up";
}
