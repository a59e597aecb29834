// The helper's side of a command's launch (CommandLaunch.h says what the helper does and
// guarantees). The same code runs in the command launcher, a small executable that the runner
// starts without copying the host's memory, and in a fork of the host where the launcher cannot
// be started.
#ifndef VELMORA_COMMAND_HELPER_H
#define VELMORA_COMMAND_HELPER_H

#include <string>
#include <vector>

#include "common/CommandLaunch.h"

namespace ost_common {

// The process name the launcher takes.
constexpr const char* LAUNCHER_NAME = "velmora-launch";

// Sets up the helper, starts the program of `plan`, waits for it and reports how it ended; or
// ends the program with the host. Only async-signal-safe calls. Never returns.
[[noreturn]] void RunHelper(const LaunchPlan& plan);

// The launcher's arguments for `plan`: its name, the host's id, the status and held descriptors,
// the number of candidate paths, the candidates, then the program's arguments. The strings
// point into `plan`; the vector ends with a null pointer. The launcher's environment is the
// program's.
std::vector<char*> LauncherArguments(const LaunchPlan& plan, std::vector<std::string>& numbers);

// The plan the launcher was started with (`argv` as LauncherArguments made it; the streams at
// standard input, output and error; `envp` its environment). False when the arguments do not
// hold one.
bool PlanFromLauncherArguments(int argc, char** argv, char** envp, LaunchPlan& plan);

}  // namespace ost_common

#endif  // VELMORA_COMMAND_HELPER_H
