// Shared set-up of the REST tests: the product folders of the sandbox with a log at DBG level,
// ost.conf pointing at the simulator's port and CA, shortened time limits, and readers of the
// simulator's request log and of the plug-in's log.
#ifndef VELMORA_TESTS_REST_FIXTURE_H
#define VELMORA_TESTS_REST_FIXTURE_H

#include <json/json.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/ServerInfo.h"
#include "velmora_testbed/appliance_simulator.h"

namespace rest_test {

extern const char kConfDir[];
extern const char kLogFile[];
extern const char kStorageIpList[];
extern const char kUsefulIp[];

// Creates /opt/Velmora/{conf,log,torv}, an ost_conf.xml with log level 0 and starts the log.
// Fails the test outside the sandbox.
void PrepareProductFolders();

void WriteFile(const std::string& path, const std::string& text);
std::string ReadFile(const std::string& path);
bool FileExists(const std::string& path);
std::string LogText();

// Writes ost.conf: PORT, and CA_FILE / SSL_VERIFY when not empty.
void WriteOstConf(const std::string& port, const std::string& caFile,
                  const std::string& sslVerify = "");

// One entry of the simulator's request log.
struct LoggedRequest {
    std::string address;
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in the order received
    std::string body;
    std::string status;  // HTTP status, or "stalled" / "dropped"
    bool isLogin() const { return path == "/arrayDesk/rest//sessions"; }
};

class RestTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the simulator (default scenario, or the given scenario text) and writes ost.conf
    // with its port and CA.
    void StartSimulator(const std::string& scenarioJson = "");
    velmora_testbed::ApplianceSimulator& Sim() { return *m_sim; }

    // A ServerInfo of appliance A reached at `address` (also the host key).
    ServerInfo ServerOfA(const std::string& address) const;
    std::string Port() const { return std::to_string(m_sim->port()); }
    std::string BaseUrl(const std::string& address) const;

    std::vector<LoggedRequest> Requests() const;
    std::vector<LoggedRequest> Logins() const;
    std::vector<LoggedRequest> NonLogins() const;
    Json::Value State() const;
    void Fault(const std::string& ruleJson);
    void ClearFaults();
    // For a test that sends what the appliance does not serve on purpose.
    void AllowViolations() { m_checkViolations = false; }

private:
    bool m_checkViolations = true;
    std::unique_ptr<velmora_testbed::ApplianceSimulator> m_sim;
    std::string m_scenarioFile;
};

Json::Value ParseJson(const std::string& text);

}  // namespace rest_test

#endif  // VELMORA_TESTS_REST_FIXTURE_H
