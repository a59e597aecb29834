/*
 * Runs the current gtest case again in a new copy of the test binary, with the fault injector
 * preloaded. The parent finds its own executable through /proc/self/exe and filters the run down
 * to this case. It passes the fault as environment variables, together with the marker variable
 * that UnderFault() looks for in the child. The injector writes a line for the call it failed into
 * a log inside a scratch folder, and the parent reads that log before the folder is removed.
 */
#include "UnderFault.h"

#include <limits.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport.h"

extern char** environ;

namespace testsupport {

namespace {
const char* const UNDER_FAULT = "VELMORA_TEST_UNDER_FAULT";

std::string CurrentTest()
{
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // This gives "Suite.Name", the form that --gtest_filter takes; for a parameterized case,
    // gtest's names already include the instance prefix and the parameter suffix.
    return std::string(info->test_suite_name()) + "." + info->name();
}
}  // namespace

const char* FaultsLibrary()
{
#ifdef VELMORA_FAULTS_LIBRARY
    return VELMORA_FAULTS_LIBRARY;
#else
    return nullptr;
#endif
}

bool UnderFault()
{
    return std::getenv(UNDER_FAULT) != nullptr;
}

int RunCurrentTestUnderFault(const OneFault& fault, std::string* hit)
{
    hit->clear();
    if (FaultsLibrary() == nullptr) {
        return -1;
    }
    TempDir scratch;
    const std::string log = scratch.File("fault.log");
    char exe[PATH_MAX] = {};
    // readlink writes no terminator, so the zeroed buffer and the sizeof - 1 limit keep one.
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (length <= 0) {
        return -1;
    }
    std::vector<std::string> args = {exe, "--gtest_filter=" + CurrentTest()};
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
    env.push_back(std::string(UNDER_FAULT) + "=1");
    env.push_back(std::string("LD_PRELOAD=") + FaultsLibrary());
    env.push_back("VELMORA_FAULT_DIRS=" + fault.dirs);
    // The match variable is left out entirely when it is empty, rather than being set to an empty
    // value.
    if (!fault.match.empty()) env.push_back("VELMORA_FAULT_MATCH=" + fault.match);
    env.push_back("VELMORA_FAULT_KIND=" + fault.kind);
    env.push_back("VELMORA_FAULT_N=" + std::to_string(fault.n));
    env.push_back("VELMORA_FAULT_ACT=" + fault.act);
    env.push_back("VELMORA_FAULT_ERRNO=" + fault.error);
    env.push_back("VELMORA_FAULT_LOG=" + log);
    std::vector<char*> argv;
    // posix_spawn takes arrays of char*, so these point into each string's own buffer; args and
    // env must not change between here and the spawn.
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(&e[0]);
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, exe, nullptr, nullptr, argv.data(), envp.data()) != 0) {
        return -1;
    }
    int status = 0;
    // The wait is retried when a signal interrupts it, so the status belongs to the child's real
    // end.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // When the injector never failed a call there is no log, and *hit stays empty; a child killed
    // by a signal gives -1.
    if (Exists(log)) *hit = ReadText(log);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
