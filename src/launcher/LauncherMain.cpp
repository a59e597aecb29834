// The command launcher: the helper of one command (common/CommandLaunch.h), started by the
// runner with its streams in place and every signal blocked. Built into the plug-in as an image
// that the runner starts from memory, so the plug-in stays one file.
#include <sys/prctl.h>
#include <unistd.h>

#include "common/CommandHelper.h"

int main(int argc, char** argv, char** envp)
{
    (void)prctl(PR_SET_NAME, ost_common::LAUNCHER_NAME);  // not the number of the descriptor it came from
    ost_common::LaunchPlan plan;
    if (!ost_common::PlanFromLauncherArguments(argc, argv, envp, plan)) {
        _exit(127);  // no report: the runner says it could not wait for the program
    }
    ost_common::RunHelper(plan);
}
