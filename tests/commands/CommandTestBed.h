// What the command tests share: a logger writing DBG records into a temporary folder, the call
// log of the test bed's stand-ins, their state files, and a canary file that a hostile name
// would create if it ever reached a shell.
#ifndef VELMORA_TESTS_COMMANDS_COMMAND_TEST_BED_H
#define VELMORA_TESTS_COMMANDS_COMMAND_TEST_BED_H

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "TestSupport.h"

namespace commandtest {

// One run of a stand-in: its name ("mount", "rivelink", "nbdevquery", ...) and its arguments
// after the program.
struct Call {
    std::string cmd;
    std::vector<std::string> args;
};

class CommandTest : public ::testing::Test {
protected:
    void SetUp() override;

    std::string LogText() const;
    // The stand-in runs since the last ClearCalls, optionally only those of one command.
    std::vector<Call> Calls(const std::string& cmd = "") const;
    void ClearCalls() const;
    // Writes a stand-in state file (netbackup.json, rivelink.json) of the test-bed state folder.
    void WriteState(const std::string& name, const std::string& json) const;

    // The file that the hostile names below would create.
    std::string CanaryPath() const { return m_dir.File("canary"); }
    // Values that must never reach a command: shell text that would create the canary, a
    // leading "-", blanks, "/", empty.
    std::vector<std::string> HostileNames() const;

    testsupport::TempDir m_dir;
};

// Starts a program in the background (no shell); Stop ends it by its id.
class BackgroundProcess {
public:
    explicit BackgroundProcess(const std::vector<std::string>& argv);
    ~BackgroundProcess() { Stop(); }
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;
    void Stop();
    pid_t Pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

using testsupport::ProcessEnded;
using testsupport::WaitFor;

std::string Join(const std::vector<std::string>& words);

}  // namespace commandtest

#endif  // VELMORA_TESTS_COMMANDS_COMMAND_TEST_BED_H
