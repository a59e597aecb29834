// How a command's run ends: its time limit holds until its exit status is in, a child it leaves
// behind neither holds the call nor is killed, its standard error goes into the log, and nothing
// it does reaches or stops on the host's terminal.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "CommandTestBed.h"
#include "common/Common.h"

using namespace commandtest;

#if defined(__SANITIZE_THREAD__)
constexpr bool kThreadSanitizerBuild = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool kThreadSanitizerBuild = true;
#else
constexpr bool kThreadSanitizerBuild = false;
#endif
#else
constexpr bool kThreadSanitizerBuild = false;
#endif

namespace {

// One command, run as `sh -c SCRIPT sh PIDFILE`: the script writes into PIDFILE the ids of the
// processes it starts, one a line.
struct RunCase {
    const char* what;
    std::string script;
    int limitMs;
    int ret;
    int exitStatus;
    std::string output;
    std::string logged;  // a text the log must hold afterwards ("": none)
    bool childrenRun;    // the processes in PIDFILE still run after the call (else they ended)
};

class CommandRun : public CommandTest {
protected:
    // Runs the case; "" when everything matched, else what did not.
    std::string Check(const RunCase& c)
    {
        const std::string pidFile = m_dir.File("pids");
        (void)unlink(pidFile.c_str());
        ost_common::CommandResult result;
        int ret = ost_common::RunCommand({"sh", "-c", c.script, "sh", pidFile}, result, nullptr, c.limitMs);
        std::string wrong;
        if (ret != c.ret || result.exitStatus != c.exitStatus || result.output != c.output) {
            wrong += " gave " + std::to_string(ret) + ", status " + std::to_string(result.exitStatus) +
                     ", output [" + result.output + "];";
        }
        if (!c.logged.empty() && LogText().find(c.logged) == std::string::npos) {
            wrong += " log lacks [" + c.logged + "];";
        }
        for (const std::string& pid : testsupport::ReadLines(pidFile)) {
            if (c.childrenRun) {
                if (ProcessEnded(pid)) {
                    wrong += " process " + pid + " was ended;";
                }
                (void)kill(std::stoi(pid), SIGKILL);  // started by this case, ended by it
            } else if (!WaitFor([&pid] { return ProcessEnded(pid); })) {
                wrong += " process " + pid + " still runs;";
            }
        }
        return wrong;
    }
};

TEST_F(CommandRun, TimeLimitHoldsUntilTheExitStatusIsIn)
{
    const RunCase cases[] = {
        {"output closed early, never ends", "exec >/dev/null 2>&1; echo $$ > \"$1\"; exec sleep 30", 300, -1, -1,
         "", "][ERR][sh did not end within 300 ms", false},
        {"output closed early, ends in time", "exec >/dev/null 2>&1; exit 4", 10000, 0, 4, "", "", false},
        {"never ends, output open", "echo $$ > \"$1\"; echo partial; exec sleep 30", 300, -1, -1, "",
         "][ERR][sh did not end within 300 ms", false},
        {"output closed, error open, never ends", "exec >&-; echo $$ > \"$1\"; echo x >&2; exec sleep 30", 500, -1,
         -1, "", "][ERR][sh did not end within 500 ms", false},
        {"never ends, nor does its child", "sleep 30 & echo $! > \"$1\"; echo $$ >> \"$1\"; wait", 300, -1, -1,
         "", "", false},
        {"child keeps the output", "sleep 30 & echo $! > \"$1\"; echo started; exit 0", 10000, 0, 0,
         "started\n", "", true},
        {"child keeps the output, no limit", "sleep 30 & echo $! > \"$1\"; echo started; exit 5", 0, 0, 5,
         "started\n", "", true},
        {"child keeps the output and error, failing", "sleep 30 & echo $! > \"$1\"; echo why >&2; exit 1", 10000,
         0, 1, "", "][WARN][sh wrote on its standard error: why", true},
    };
    for (const RunCase& c : cases) {
        EXPECT_EQ(Check(c), "") << c.what;
    }
}

TEST_F(CommandRun, StandardErrorGoesIntoTheLog)
{
    const RunCase cases[] = {
        {"error text", "echo first line >&2; echo out; echo second line >&2", 10000, 0, 0, "out\n",
         "][WARN][sh wrote on its standard error: first line", false},
        // More than a pipe holds: the command is never stuck on its error output.
        {"long error text", "head -c 100000 /dev/zero | tr '\\0' e >&2; echo done", 10000, 0, 0, "done\n",
         "][WARN][sh wrote on its standard error (first 4096 bytes of 100000): eeee", false},
        {"error text of a command that is ended", "echo $$ > \"$1\"; echo stuck >&2; exec sleep 30", 300, -1, -1,
         "", "][WARN][sh wrote on its standard error: stuck", false},
        // The text is logged as a C string: a NUL byte must not cut off what follows it.
        {"error text with a NUL byte", "printf 'before\\0after' >&2; echo out", 10000, 0, 0, "out\n",
         "][WARN][sh wrote on its standard error: before?after", false},
    };
    for (const RunCase& c : cases) {
        EXPECT_EQ(Check(c), "") << c.what;
    }
    EXPECT_NE(LogText().find("second line"), std::string::npos);
}

// Standard error is outside text: a line end in it must not start a record of its own.
TEST_F(CommandRun, ErrorTextCannotForgeALogRecord)
{
    ost_common::CommandResult result;
    ASSERT_EQ(ost_common::RunCommand({"sh", "-c", "printf 'oops\\n[2026-01-01 00:00:00.000000][ERR][FORGED]\\033[2J\\n' >&2"},
                                     result, nullptr, 5000), 0);
    std::string log = LogText();
    EXPECT_EQ(log.find("\n[2026-01-01 00:00:00.000000][ERR][FORGED]"), std::string::npos) << log;
    EXPECT_EQ(log.find('\033'), std::string::npos);
}

// Everything the program wrote before it exited is the result, even what was still in the pipe
// when its exit status came (a child keeps the output open, so no end of file comes).
TEST_F(CommandRun, OutputStillInThePipeAtExitIsKept)
{
    for (int round = 0; round < 20; ++round) {
        ost_common::CommandResult result;
        ASSERT_EQ(ost_common::RunCommand({"sh", "-c", "sleep 3 & exec dd if=/dev/zero bs=60000 count=1 status=none"},
                                         result, nullptr, 10000),
                  0);
        EXPECT_EQ(result.exitStatus, 0);
        EXPECT_EQ(result.output.size(), 60000u) << "round " << round;
    }
}

// Output far larger than a pipe holds is read whole, up to the exit status (the limit only
// bounds a hang, with room for a loaded machine).
TEST_F(CommandRun, LargeOutputIsReadWhole)
{
    ost_common::CommandResult result;
    EXPECT_EQ(ost_common::RunCommand({"sh", "-c", "head -c 50000000 /dev/zero; exit 3"}, result, nullptr, 110000), 0);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.output.size(), 50000000u);
}

// The helper ended by someone else (the OOM killer, an administrator): the call fails, and the
// program it started does not keep running without a limit.
TEST_F(CommandRun, HelperEndedFromOutsideLeavesNoProgramRunning)
{
    const std::string pidFile = m_dir.File("pid");
    std::atomic<int> ret{99};
    std::thread runner([&] {
        ost_common::CommandResult result;
        ret = ost_common::RunCommand({"sh", "-c", "echo $$ > \"$0\"; exec sleep 30", pidFile}, result, nullptr, 0);
    });
    ASSERT_TRUE(WaitFor([&] { return !testsupport::ReadText(pidFile).empty(); }));
    std::string pid = testsupport::ReadText(pidFile);
    pid = pid.substr(0, pid.find('\n'));
    std::string stat = testsupport::ReadText("/proc/" + pid + "/stat");
    int helper = 0;
    ASSERT_EQ(sscanf(stat.c_str() + stat.rfind(')') + 2, "%*c %d", &helper), 1);
    ASSERT_GT(helper, 1);
    (void)kill(helper, SIGKILL);  // the helper, started by this test's call
    runner.join();
    EXPECT_EQ(ret.load(), -1);
    bool ended = WaitFor([&] { return ProcessEnded(pid); });
    if (!ended) {
        (void)kill(std::stoi(pid), SIGKILL);  // started by this test
    }
    EXPECT_TRUE(ended) << "program " << pid << " still runs after RunCommand returned";
}

// The host killed during a command, with or without a time limit: the program and what it
// started end with it, and a lock handed to the run is not free while the program still runs.
TEST_F(CommandRun, HostKilledDuringACommandEndsTheProgramAndHoldsItsLockTillThen)
{
    for (int limitMs : {2000, 0}) {
        SCOPED_TRACE("limit " + std::to_string(limitMs));
        const std::string pidFile = m_dir.File("pids-" + std::to_string(limitMs));
        const std::string lockFile = m_dir.File("lock-" + std::to_string(limitMs));
        pid_t host = fork();
        ASSERT_GE(host, 0);
        if (host == 0) {
            int lock = open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (lock < 0 || flock(lock, LOCK_EX) != 0) {
                _exit(2);
            }
            ost_common::CommandResult result;
            (void)ost_common::RunCommand(
                {"sh", "-c", "sleep 300 & echo $! > \"$0\"; echo $$ >> \"$0\"; wait", pidFile}, result, nullptr,
                limitMs, lock);
            _exit(0);
        }
        ASSERT_TRUE(WaitFor([&] { return testsupport::ReadLines(pidFile).size() == 2; }));
        const std::vector<std::string> pids = testsupport::ReadLines(pidFile);
        ASSERT_EQ(kill(host, SIGKILL), 0);  // the host started above
        int status = 0;
        ASSERT_EQ(waitpid(host, &status, 0), host);
        bool freeWhileRunning = false;
        auto allEnded = [&] {
            int probe = open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
            bool free = probe >= 0 && flock(probe, LOCK_EX | LOCK_NB) == 0;
            if (probe >= 0) {
                (void)close(probe);
            }
            bool ended = true;
            for (const std::string& pid : pids) {
                ended = ProcessEnded(pid) && ended;
            }
            // The program itself (the second line) has ended before the lock is let go; what it
            // started is ended at that moment too.
            freeWhileRunning = freeWhileRunning || (free && !ProcessEnded(pids[1]));
            return ended;
        };
        bool ended = WaitFor(allEnded);
        for (const std::string& pid : pids) {
            if (!ProcessEnded(pid)) {
                (void)kill(std::stoi(pid), SIGKILL);  // started by this test
            }
        }
        EXPECT_TRUE(ended) << "the program outlived its host";
        EXPECT_FALSE(freeWhileRunning) << "the lock was free while the program still ran";
    }
}

// The host and the program's parent killed together, as a kill by process name ends them: the
// program ends with its parent, with nobody left to end it.
TEST_F(CommandRun, HostAndHelperKilledTogetherEndTheProgram)
{
    const std::string pidFile = m_dir.File("pid");
    pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        ost_common::CommandResult result;
        (void)ost_common::RunCommand({"sh", "-c", "echo $$ > \"$0\"; exec sleep 300", pidFile}, result, nullptr, 0);
        _exit(0);
    }
    ASSERT_TRUE(WaitFor([&] { return !testsupport::ReadText(pidFile).empty(); }));
    std::string pid = testsupport::ReadText(pidFile);
    pid = pid.substr(0, pid.find('\n'));
    std::string stat = testsupport::ReadText("/proc/" + pid + "/stat");
    int helper = 0;
    ASSERT_EQ(sscanf(stat.c_str() + stat.rfind(')') + 2, "%*c %d", &helper), 1);
    ASSERT_GT(helper, 1);
    ASSERT_NE(helper, host);
    ASSERT_EQ(kill(helper, SIGSTOP), 0);  // the helper, started by the host above: it cannot act
    ASSERT_EQ(kill(host, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    (void)kill(helper, SIGKILL);
    bool ended = WaitFor([&] { return ProcessEnded(pid); });
    if (!ended) {
        (void)kill(std::stoi(pid), SIGKILL);  // started by this test
    }
    EXPECT_TRUE(ended) << "program " << pid << " outlived its host and its helper";
}

// Calls from several threads at once (the ThreadSanitizer build runs every *Threads suite).
class CommandRunThreads : public CommandRun {
protected:
    static int OpenFdCount()
    {
        int n = 0;
        DIR* d = opendir("/proc/self/fd");
        while (d != nullptr && readdir(d) != nullptr) {
            ++n;
        }
        if (d != nullptr) {
            (void)closedir(d);
        }
        return n;
    }
};

void OnAlarm(int) {}

// Many threads at once, with a signal interrupting every system call now and then: each call
// gets exactly its own status and output, and no descriptor stays open.
TEST_F(CommandRunThreads, ManyThreadsWithInterruptsGetTheirOwnResults)
{
    struct sigaction action = {};
    struct sigaction previous = {};
    action.sa_handler = OnAlarm;  // no SA_RESTART
    ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
    // The thread sanitizer's own handling of fork can wait for ever when a signal lands while
    // many threads fork; its build checks the threads without the signals, the others with them.
    struct itimerval every2ms = {{0, 2000}, {0, 2000}};
    if (!kThreadSanitizerBuild) {
        ASSERT_EQ(setitimer(ITIMER_REAL, &every2ms, nullptr), 0);
    }
    const int before = OpenFdCount();
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 12; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < 15; ++i) {
                int code = (t * 15 + i) % 256;
                std::string word = "w" + std::to_string(t) + "_" + std::to_string(i);
                ost_common::CommandResult result;
                std::string input(200000, 'i');
                int ret = ost_common::RunCommand(
                    {"sh", "-c", "n=$(wc -c); echo \"$0 $n\"; (sleep 1 &) ; exit " + std::to_string(code), word},
                    result, &input, 20000);
                if (ret != 0 || result.exitStatus != code || result.output != word + " 200000\n") {
                    ++wrong;
                    fprintf(stderr, "%s: ret %d status %d out [%s]\n", word.c_str(), ret, result.exitStatus,
                            result.output.c_str());
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    struct itimerval off = {};
    (void)setitimer(ITIMER_REAL, &off, nullptr);
    (void)sigaction(SIGALRM, &previous, nullptr);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(OpenFdCount(), before);
}

// A host on a terminal set to stop background writers (stty tostop): commands that write to
// standard error, or open the terminal to read or write it, are never stopped and never reach it.
// The cases run in a child that leads the session of a pseudo-terminal, as a host started from a
// shell does; it exits with the number of cases that went wrong.
class CommandRunOnTerminal : public CommandRun {
protected:
    // Runs `body` on a new pseudo-terminal with tostop set. Its exit status (128 + the signal
    // that ended it; -1: still running after a minute, then killed) and what reached the
    // terminal.
    int RunOnTerminal(const std::function<int()>& body, std::string& terminalText)
    {
        int master = -1;
        pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
        if (pid == 0) {
            struct termios mode;
            if (tcgetattr(STDIN_FILENO, &mode) != 0) {
                _exit(100);
            }
            mode.c_lflag |= TOSTOP;
            if (tcsetattr(STDIN_FILENO, TCSANOW, &mode) != 0) {
                _exit(101);
            }
            _exit(body());
        }
        if (pid < 0) {
            return -2;
        }
        // The terminal is read until the child ends (a hung-up terminal reads as an error at
        // once, so the watchdog counts clock time, not reads).
        int status = 0;
        bool ended = false;
        const time_t giveUp = time(nullptr) + 60;
        while (!ended && time(nullptr) < giveUp) {
            struct pollfd fd = {master, POLLIN, 0};
            char buffer[4096];
            ssize_t got = poll(&fd, 1, 100) > 0 ? read(master, buffer, sizeof(buffer)) : 0;
            if (got > 0) {
                terminalText.append(buffer, static_cast<size_t>(got));
            } else if (got < 0) {
                usleep(10000);
            }
            ended = waitpid(pid, &status, WNOHANG) == pid;
        }
        if (!ended) {
            (void)kill(pid, SIGKILL);
            (void)waitpid(pid, &status, 0);
        }
        (void)close(master);
        if (!ended) {
            return -1;
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
};

TEST_F(CommandRunOnTerminal, CommandsNeverTouchTheHostsTerminal)
{
    const RunCase cases[] = {
        {"writes to standard error", "echo to-error >&2; echo out", 5000, 0, 0, "out\n",
         "][WARN][sh wrote on its standard error: to-error", false},
        {"writes to standard error, no limit", "echo to-error-2 >&2; echo out", 0, 0, 0, "out\n",
         "][WARN][sh wrote on its standard error: to-error-2", false},
        {"writes to the terminal", "echo on-terminal > /dev/tty; echo out", 5000, 0, 0, "out\n", "", false},
        {"reads the terminal", "cat /dev/tty; echo out", 5000, 0, 0, "out\n", "", false},
        {"reads its input", "cat; echo out", 5000, 0, 0, "out\n", "", false},
    };
    const std::string report = m_dir.File("report");
    std::string terminalText;
    int wrong = RunOnTerminal(
        [&] {
            std::string text;
            int count = 0;
            for (const RunCase& c : cases) {
                std::string what = Check(c);
                if (!what.empty()) {
                    text += std::string(c.what) + ":" + what + "\n";
                    ++count;
                }
            }
            testsupport::WriteText(report, text);
            return count;
        },
        terminalText);
    EXPECT_EQ(wrong, 0) << testsupport::ReadText(report);
    for (const char* text : {"to-error", "on-terminal", "out"}) {
        EXPECT_EQ(terminalText.find(text), std::string::npos) << text << " in [" << terminalText << "]";
    }
}

}  // namespace
