/*
 * Test fixture helpers for the copy tests, layered on the REST test set-up and its simulator.
 * SetUp shortens every file-copy pause and the failed-copy watch before the simulator starts. The
 * other helpers build access data and relations for an appliance, write files under its
 * file-system root, and read back its tasks, the logged requests and the log text.
 */
#include "copy_fixture.h"

#include <sys/stat.h>

#include <fstream>

#include "appliance/FileCopyRest.h"
#include "appliance/CopyTaskWrites.h"

namespace copy_test {

void CopyTest::SetUp()
{
    rest_test::RestTest::SetUp();
    FileCopyTiming& timing = GetFileCopyTiming();
    // At 1 ms the polls and retries cost the tests almost no wall time.
    timing.pollPeriodMs = 1;
    timing.deleteRetryPauseMs = 1;
    timing.queryRetryPauseMs = 1;
    timing.journalRetryPauseMs = 1;
    // A failed copy watches its staging names this long before it returns.
    CopyTaskWatchTiming& watch = GetCopyTaskWatchTiming();
    watch.settleMs = 200;
    watch.lookPeriodMs = 10;
    StartSimulator();
}

ServerRestInfo CopyTest::RestInfoOf(const std::string& appliance)
{
    ServerRestInfo info;
    info.serverIP = Sim().addresses(appliance).at(0);
    info.host = info.serverIP;
    info.port = Port();
    info.user = Sim().user(appliance);
    info.password = Sim().password(appliance);
    return info;
}

std::string CopyTest::AddRelation(const std::string& appliance, const std::string& localFs,
                                  const std::string& remoteFs, int remoteDeviceId, int copyDirect)
{
    Json::Value body(Json::objectValue);
    body["appliance"] = appliance;
    body["localFileSystemName"] = localFs;
    body["remoteFileSystemName"] = remoteFs;
    body["remoteDeviceId"] = remoteDeviceId;
    body["copyDirect"] = copyDirect;
    Json::StreamWriterBuilder builder;
    // With no indentation the body is written on a single line.
    builder["indentation"] = "";
    Json::Value reply = rest_test::ParseJson(Sim().Control("POST", "/relations", Json::writeString(builder, body)));
    return reply["id"].asString();
}

std::string CopyTest::FsPath(const std::string& appliance, const std::string& fs, const std::string& path)
{
    return Sim().root(appliance) + "/" + fs + path;
}

void CopyTest::PutFile(const std::string& appliance, const std::string& fs, const std::string& path,
                       const std::string& bytes)
{
    std::string full = FsPath(appliance, fs, path);
    // Only the last directory level is made, and a failed mkdir (for example, one that already
    // exists) is ignored.
    std::string dir = full.substr(0, full.rfind('/'));
    mkdir(dir.c_str(), 0755);
    rest_test::WriteFile(full, bytes);
}

Json::Value CopyTest::Tasks(const std::string& appliance)
{
    return State()["appliances"][appliance]["tasks"];
}

std::vector<std::string> CopyTest::Calls()
{
    std::vector<std::string> out;
    for (const rest_test::LoggedRequest& r : Requests()) {
        // The request path is cut after the first '/' at or past index 16; with no such '/', find
        // gives npos, npos + 1 is 0, and the whole path is kept.
        out.push_back(r.isLogin() ? "LOGIN" : r.method + " " + r.path.substr(r.path.find('/', 16) + 1));
    }
    return out;
}

bool CopyTest::Logged(const std::string& text)
{
    return rest_test::LogText().find(text) != std::string::npos;
}

int CopyTest::LoggedCount(const std::string& text)
{
    std::string log = rest_test::LogText();
    int n = 0;
    // The search resumes one character after each hit, so overlapping hits count: "aa" in "aaa"
    // gives 2.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
        ++n;
    }
    return n;
}

}  // namespace copy_test
