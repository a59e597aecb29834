// Starting a program for RunCommand (CommandRunner.cpp) under a small helper process.
//
// The helper is the runner's child, the command launcher (src/launcher) started from the
// plug-in's own copy of it with posix_spawn, which neither copies the host's page tables nor
// write-protects its memory: starting a command costs the same whatever the host holds. Where
// the launcher cannot be started (no memfd, or executing it refused) the helper is a fork of the
// host running the same code. It starts a session of its own (no controlling terminal, so
// nothing it starts can read from, write to or be stopped by the host's terminal), puts the
// program's standard input, output and error in place, closes every other descriptor of the
// host, starts the program, waits for it and reports its wait status over the status pipe. The
// host may ignore SIGCHLD or reap every child itself; neither reaches the program, which is the
// helper's child, so its exit status always comes back.
//
// The program never outlives the host unbounded: when the host process ends (killed, or gone
// before the helper was set up) the helper ends the program with its whole process group. The
// helper learns it from the end of the status pipe's reader, from a parent-death signal and from
// its parent's id. A descriptor handed as `heldFd` (a lock's open file) stays open in the helper,
// never in the program, until the program has ended (the rest of its group is ended as the
// helper goes): a lock carried by it holds as long as the program can still run, even when the
// host is killed.
//
// The program ends with its helper too (a parent-death signal, and its parent's id checked):
// killed with the host, as a kill by process name kills a forked helper, it takes the program
// with it.
//
// Between the fork and the exec the children only make async-signal-safe calls: everything they
// need is in the LaunchPlan, made before the fork.
#ifndef VELMORA_COMMAND_LAUNCH_H
#define VELMORA_COMMAND_LAUNCH_H

#include <sys/types.h>

#include <string>
#include <vector>

namespace ost_common {

// What the helper tells the runner over the status pipe. Each report is written whole, with one
// write (never in parts); REPORT_NOT_STARTED, when sent, comes before the wait status.
enum HelperReportKind { REPORT_WAIT_STATUS = 1, REPORT_NOT_STARTED = 2 };
struct HelperReport {
    int kind;
    int value;  // the program's wait status, or the error number that kept it from starting
};

// Everything the helper and the program need. Descriptors are the helper's ends, all above
// standard error and close-on-exec.
struct LaunchPlan {
    std::vector<std::string> candidates;  // paths to try, in order (CandidatePaths)
    std::vector<char*> argv;              // ends with a null pointer
    char** envp = nullptr;
    int inputFd = -1;  // the program's standard input; -1: /dev/null
    int outputFd = -1;
    int errorFd = -1;
    int statusFd = -1;
    int heldFd = -1;   // kept open by the helper alone; -1: none
    pid_t hostPid = -1;  // the process that starts the helper (its parent)
};

// The paths execvp would try for `program`: itself when it holds a "/", else each PATH entry
// (an empty entry is the working directory) in order.
std::vector<std::string> CandidatePaths(const std::string& program);

// Starts the helper for `plan`, with every signal blocked in it until the program unblocks them.
// The helper's process id, which is also the id of its session and process group (the program
// and whatever it starts are in them), or -1 (errno set) when it could not be started.
pid_t StartHelper(const LaunchPlan& plan);

}  // namespace ost_common

#endif  // VELMORA_COMMAND_LAUNCH_H
