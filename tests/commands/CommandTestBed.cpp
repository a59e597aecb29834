/*
 * Implements the shared steps of the command tests. SetUp writes a log configuration into the
 * test's temporary folder, loads it, starts the logger there and empties the call log, so that
 * LogText and Calls see only this test's work. Calls, ClearCalls and WriteState all work in one
 * state folder, found through StatePath. BackgroundProcess spawns a program directly, without a
 * shell, and reaps it when stopped or destroyed.
 */
#include "CommandTestBed.h"

#include <json/json.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "common/ConfigXmlParser.h"
#include "common/Log.h"

extern char** environ;

namespace commandtest {

namespace {
// Uses the folder named by VELMORA_TESTBED_STATE when it is set, else the fixed default; with it
// unset, "calls.log" becomes "/run/velmora-testbed/calls.log".
std::string StatePath(const std::string& name)
{
    const char* dir = std::getenv("VELMORA_TESTBED_STATE");
    return std::string(dir != nullptr ? dir : "/run/velmora-testbed") + "/" + name;
}
}  // namespace

void CommandTest::SetUp()
{
    // Outside the sandbox the test stops here, before any configuration or log is written.
    ASSERT_NE(std::getenv("VELMORA_SANDBOX"), nullptr) << "run inside testbed/sandbox";
    std::string xml = m_dir.File("ost_conf.xml");
    testsupport::WriteText(xml, testsupport::LogConfigXml("0"));
    // The configuration is loaded before the logger starts, and a nonzero result ends SetUp.
    ASSERT_EQ(CConfigXmlParser::GetInstance()->Init(xml), 0);
    CLogger::GetInstance()->Init("Velmora.log", m_dir.Path());
    // Emptying the call log last means runs left by earlier tests are not counted.
    ClearCalls();
}

std::string CommandTest::LogText() const
{
    // A doubled slash resolves like a single one on POSIX, so this works whether or not Path ends
    // in a slash.
    return testsupport::ReadText(m_dir.Path() + "//Velmora.log");
}

std::vector<Call> CommandTest::Calls(const std::string& cmd) const
{
    std::vector<Call> calls;
    // When no call log exists the stream fails, the loop never runs and the result is empty.
    std::ifstream in(StatePath("calls.log"));
    std::string line;
    Json::CharReaderBuilder builder;
    while (std::getline(in, line)) {
        Json::Value record;
        std::string errors;
        std::istringstream stream(line);
        // A malformed line is reported as a non-fatal failure and skipped, so the lines after it
        // are still read.
        if (!Json::parseFromStream(builder, stream, &record, &errors)) {
            ADD_FAILURE() << "bad call log line: " << line;
            continue;
        }
        Call call;
        call.cmd = record["cmd"].asString();
        const Json::Value& argv = record["argv"];
        // Starts at 1 to drop argv[0]; a record with argv ["mount","-t","nfs"] gives args
        // ["-t","nfs"].
        for (Json::ArrayIndex i = 1; i < argv.size(); ++i) {
            call.args.push_back(argv[i].asString());
        }
        // An empty filter keeps every record, in file order.
        if (cmd.empty() || call.cmd == cmd) {
            calls.push_back(call);
        }
    }
    return calls;
}

void CommandTest::ClearCalls() const
{
    (void)unlink(StatePath("calls.log").c_str());
}

void CommandTest::WriteState(const std::string& name, const std::string& json) const
{
    testsupport::WriteText(StatePath(name), json);
}

std::vector<std::string> CommandTest::HostileNames() const
{
    // The first five names would run this touch and create the canary if they ever reached a
    // shell; the rest test a leading dash, blanks, the root, empty text, the parent folder and an
    // embedded line end.
    const std::string touch = "touch " + CanaryPath();
    return {"a;" + touch, "$(" + touch + ")", "`" + touch + "`", "a|" + touch, "a&&" + touch,
            "-o", "-x", " ", "a b", "/", "", "..", "a\nb"};
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const std::string& a : argv) {
        // posix_spawnp takes non-const pointers; the strings stay owned by argv for the whole
        // call.
        args.push_back(const_cast<char*>(a.c_str()));
    }
    // The argument array must end with a null pointer.
    args.push_back(nullptr);
    // Searches PATH for the program; on failure the id is set to -1, so Stop later does nothing.
    if (posix_spawnp(&m_pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        m_pid = -1;
        ADD_FAILURE() << "cannot start " << argv[0];
    }
}

void BackgroundProcess::Stop()
{
    // The guard makes a second Stop, or a Stop after a failed start, do nothing.
    if (m_pid > 0) {
        (void)kill(m_pid, SIGTERM);
        int status = 0;
        // Retries when a signal interrupts the wait, so the child is reaped and no zombie is left.
        while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
    }
}

std::string Join(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& w : words) {
        // A separator goes only between words: {"a","b"} gives "a b"; because the check looks at
        // the text, a leading "" adds nothing, so {"", "x"} gives "x".
        text += (text.empty() ? "" : " ") + w;
    }
    return text;
}

}  // namespace commandtest
