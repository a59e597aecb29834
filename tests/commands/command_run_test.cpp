// How a command's run ends: its time limit holds until its exit status is in, a child it leaves
// behind neither holds the call nor is killed, its standard error goes into the log, and nothing
// it does reaches or stops on the host's terminal.
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <string>
#include <vector>

#include "CommandTestBed.h"
#include "Common.h"

using namespace commandtest;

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
    };
    for (const RunCase& c : cases) {
        EXPECT_EQ(Check(c), "") << c.what;
    }
    EXPECT_NE(LogText().find("second line"), std::string::npos);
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
