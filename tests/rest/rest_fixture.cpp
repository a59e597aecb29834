/*
 * Provides the product paths, file and log helpers, and the RestTest fixture shared by the REST
 * tests. PrepareProductFolders runs first in every fixture: it creates the sandbox folders, writes
 * an ost_conf.xml and calls InitCommonModules. RestTest::SetUp adds the session file and shorter
 * time limits. StartSimulator must run before any member that uses m_sim, because Port, ServerOfA,
 * Requests, State and Fault all dereference it. The request readers turn the simulator's JSON
 * request log into LoggedRequest values.
 */
#include "rest_fixture.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/Common.h"
#include "appliance/RestTiming.h"
#include "appliance/SessionManage.h"

namespace rest_test {

const char kConfDir[] = "/opt/Velmora/conf";
const char kLogFile[] = "/opt/Velmora/log/Velmora.log";
const char kStorageIpList[] = "/opt/Velmora/conf/storageIpList.txt";
const char kUsefulIp[] = "/opt/Velmora/conf/usefulIp.txt";

void PrepareProductFolders()
{
    // An ASSERT in this void helper returns only from the helper, so a sandbox or folder failure
    // stops the rest of the preparation.
    ASSERT_NE(getenv("VELMORA_SANDBOX"), nullptr) << "run the REST tests in testbed/sandbox";
    for (const char* dir : {"/opt/Velmora/conf", "/opt/Velmora/log", "/opt/Velmora/torv"}) {
        // EEXIST is accepted because the folders stay in place from one test to the next.
        ASSERT_TRUE(mkdir(dir, 0755) == 0 || errno == EEXIST) << dir << ": " << strerror(errno);
    }
    WriteFile("/opt/Velmora/conf/ost_conf.xml",
              "<?xml version=\"1.0\"?>\n<Config>\n  <System>\n    <log_level value=\"0\"/>\n"
              "    <log_count value=\"5\"/>\n    <log_max_size value=\"50\"/>\n"
              "    <log_keep_time value=\"180\"/>\n  </System>\n</Config>\n");
    ASSERT_EQ(ost_common::InitCommonModules(), 0);
}

void WriteFile(const std::string& path, const std::string& text)
{
    // trunc drops the earlier content, and binary mode keeps "\r\n" bytes exactly as given, which
    // the CR cases rely on.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::string ReadFile(const std::string& path)
{
    // A missing or unreadable file yields an empty string rather than an error.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool FileExists(const std::string& path)
{
    struct stat st;
    // stat follows links, so a dangling link counts as absent.
    return stat(path.c_str(), &st) == 0;
}

std::string LogText()
{
    return ReadFile(kLogFile);
}

void WriteOstConf(const std::string& port, const std::string& caFile, const std::string& sslVerify)
{
    // PORT is always written; the other two keys appear only when they are non-empty.
    std::string text = "PORT=" + port + "\n";
    if (!caFile.empty()) {
        text += "CA_FILE=" + caFile + "\n";
    }
    if (!sslVerify.empty()) {
        text += "SSL_VERIFY=" + sslVerify + "\n";
    }
    WriteFile("/opt/Velmora/conf/ost.conf", text);
}

Json::Value ParseJson(const std::string& text)
{
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    // A parse failure is a non-fatal test failure, and the null value is still returned.
    if (!reader->parse(text.data(), text.data() + text.size(), &value, &errors)) {
        ADD_FAILURE() << "not JSON: " << text;
    }
    return value;
}

void RestTest::SetUp()
{
    PrepareProductFolders();
    // As at plug-in start: the session file and the key library behind it.
    ASSERT_EQ(SessionManage::InitTORV(), 0);
    RestTiming& timing = GetRestTiming();
    timing.getTimeoutMs = 5000;
    timing.postTimeoutMs = 5000;
    timing.reloginPauseMs = 1;
}

void RestTest::TearDown()
{
    // The check runs only when a simulator was started and AllowViolations was not called.
    if (m_sim && m_checkViolations) {
        // Every request the plug-in sent is one the appliance serves exactly as sent.
        EXPECT_EQ(m_sim->Violations(), "[]\n");
    }
    m_sim.reset();
}

void RestTest::StartSimulator(const std::string& scenarioJson)
{
    std::string scenario;
    if (!scenarioJson.empty()) {
        // With an empty scenarioJson the path stays empty, which gives the simulator its default
        // scenario.
        scenario = "/opt/Velmora/scenario.json";
        WriteFile(scenario, scenarioJson);
    }
    m_sim = std::make_unique<velmora_testbed::ApplianceSimulator>(scenario);
    // Each start rewrites ost.conf with no SSL_VERIFY line.
    WriteOstConf(Port(), m_sim->ca_file());
}

ServerInfo RestTest::ServerOfA(const std::string& address) const
{
    ServerInfo server;
    server.serverIP = address;
    server.host = address;
    server.port = Port();
    server.userName = m_sim->user("A");
    server.password = m_sim->password("A");
    server.diskType = "Velmora";
    return server;
}

std::string RestTest::BaseUrl(const std::string& address) const
{
    return "https://" + address + ":" + Port() + "/arrayDesk/rest/";
}

std::vector<LoggedRequest> RestTest::Requests() const
{
    Json::Value log = ParseJson(m_sim->Control("GET", "/requests"));
    std::vector<LoggedRequest> out;
    for (const Json::Value& e : log) {
        LoggedRequest r;
        r.address = e["address"].asString();
        r.method = e["method"].asString();
        r.path = e["path"].asString();
        r.body = e["body"].asString();
        // The status may be null, a string such as "stalled", or an integer such as 200, which
        // becomes "200"; null becomes "".
        r.status = e["status"].isNull() ? "" : (e["status"].isString() ? e["status"].asString()
                                                                     : std::to_string(e["status"].asInt()));
        for (const Json::Value& h : e["headers"]) {
            // Each header is a two-element array of name then value, and the received order is
            // kept.
            r.headers.emplace_back(h[0].asString(), h[1].asString());
        }
        out.push_back(r);
    }
    return out;
}

std::vector<LoggedRequest> RestTest::Logins() const
{
    std::vector<LoggedRequest> out;
    for (const LoggedRequest& r : Requests()) {
        // A request counts as a login by its path alone, whatever its method.
        if (r.isLogin()) out.push_back(r);
    }
    return out;
}

std::vector<LoggedRequest> RestTest::NonLogins() const
{
    std::vector<LoggedRequest> out;
    for (const LoggedRequest& r : Requests()) {
        if (!r.isLogin()) out.push_back(r);
    }
    return out;
}

Json::Value RestTest::State() const
{
    return ParseJson(m_sim->Control("GET", "/state"));
}

void RestTest::Fault(const std::string& ruleJson)
{
    m_sim->Control("POST", "/faults", ruleJson);
}

void RestTest::ClearFaults()
{
    m_sim->Control("DELETE", "/faults");
}

}  // namespace rest_test
