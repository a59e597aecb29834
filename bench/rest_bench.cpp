// Appliance access against the simulator on loopback (real TLS), in one run:
//  - one GetRestInfo on a cached session against a bare libcurl GET of the same resource with
//    the same TLS settings (goal: at most 2x), and how it grows with 1, 10 and 50 sessions in
//    token.ini;
//  - a full login;
//  - requests per operation, counted from the simulator's request log.
// Run inside testbed/sandbox; it writes the product folders of the sandbox.
#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "common/Common.h"
#include "appliance/RestfulFilesystemInteract.h"
#include "appliance/SessionManage.h"
#include "velmora_testbed/appliance_simulator.h"

namespace {

// The query string sent both by GetRestInfo and by the bare GET, so both fetch the same resource
// from the simulator.
const char kResource[] = "filesystem?range=[0-64]&filter=NAME:OST";
// Samples per figure. Each GetRestInfo sample is paired with a bare GET, and the login figure uses
// half as many rounds (20).
const int kRounds = 40;

void WriteText(const std::string& path, const std::string& text)
{
    // The file is truncated, so each call replaces the whole file rather than appending to it.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Returns the upper middle sample of a sorted copy. With 40 samples this is index 20, the 21st
// smallest, not the mean of the two middle values. An empty vector gives 0.
double MedianMs(std::vector<double> samples)
{
    std::sort(samples.begin(), samples.end());
    return samples.empty() ? 0.0 : samples[samples.size() / 2];
}

double TimeMs(const std::function<void()>& work)
{
    // A steady clock is used so that wall-clock changes during the run cannot bend the samples.
    auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One figure in the row format that scripts/bench collects (bench_report.h):
// BENCH|figure|ratio|goal|spread|detail; these figures are medians of paired samples, no rounds.
void Row(const std::string& figure, double ratio, const std::string& goal, const std::string& detail)
{
    // The spread column is always "-" because these figures carry no per-round spread. The flush
    // lets a collecting script see each row while the run is still going.
    printf("BENCH|%s|%.3f|%s|-|%s\n", figure.c_str(), ratio, goal.c_str(), detail.c_str());
    fflush(stdout);
}

// The body is thrown away but reported as fully consumed. Returning less would make libcurl abort
// the transfer with a write error.
size_t Discard(void*, size_t size, size_t count, void*)
{
    return size * count;
}

// The raw limit: one GET on a new handle with the plug-in's TLS settings and headers.
bool BareGet(const std::string& url, const std::string& caFile, const SessionInfo& session)
{
    // A new handle per call means every sample pays for connection and TLS setup, with no
    // connection reuse between rounds.
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return false;
    curl_slist* headers = nullptr;
    // These are the token and cookie of the session read from the cache (or from a direct login),
    // so the simulator accepts the request without a login.
    headers = curl_slist_append(headers, ("iTalloToken: " + session.token).c_str());
    headers = curl_slist_append(headers, ("Cookie: " + session.cookie).c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Discard);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 30000L);
    // Only https is allowed, and with peer and host verification on, the simulator's CA file must
    // match its certificate or the call fails.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // Counts as success only when the transfer completed and the HTTP status was 200. Any other
    // status counts as a failure in the caller.
    return rc == CURLE_OK && status == 200;
}

size_t RequestCount(velmora_testbed::ApplianceSimulator& sim)
{
    // The simulator's request log is fetched and each occurrence of the "seq" key is counted as
    // one logged request, without parsing the JSON.
    std::string log = sim.Control("GET", "/requests");
    size_t count = 0;
    for (size_t at = log.find("\"seq\""); at != std::string::npos; at = log.find("\"seq\"", at + 1)) {
        ++count;
    }
    return count;
}

size_t CountRequests(velmora_testbed::ApplianceSimulator& sim, const std::function<void()>& work)
{
    size_t before = RequestCount(sim);
    work();
    // The difference of two log counts taken around the work. It assumes the log only grows during
    // the work.
    return RequestCount(sim) - before;
}

ServerInfo ServerOf(velmora_testbed::ApplianceSimulator& sim, const std::string& address)
{
    ServerInfo server;
    server.serverIP = address;
    server.host = address;
    // The port is kept as text because ServerInfo holds it as a string.
    server.port = std::to_string(sim.port());
    server.userName = sim.user("A");
    server.password = sim.password("A");
    return server;
}

// A fresh session file holding `lines` sessions, the appliance's own written last (the lookup
// reads every line before it). False when the session cache keeps nothing.
bool FillSessionFile(velmora_testbed::ApplianceSimulator& sim, int lines)
{
    // The old session file is removed first, so the file ends up holding exactly the sessions
    // written below.
    unlink(SessionManage::sessionFilePath.c_str());
    if (SessionManage::InitTORV() != 0) return false;
    for (int i = 1; i < lines; ++i) {
        SessionInfo other;
        other.key = "127.0.9." + std::to_string(i);
        other.deviceId = "SIMDEV00000099";
        other.token = "0123456789abcdef0123456789abcdef";
        other.cookie = "session=0123456789abcdef0123456789abcdef";
        if (SessionManage::getInstance()->UpdateSession(other) != 0) return false;
    }
    RestfulFilesystemInteract client(sim.user("A"), sim.password("A"));
    std::string address = "127.0.0.11";
    // The login writes the appliance's own session last. A failed login makes the function return
    // false, which the caller reads as a cache that keeps nothing.
    return client.Login(address, std::to_string(sim.port()), "127.0.0.11") == 0;
}

}  // namespace

int main()
{
    // Exits with status 2, distinct from the usual 1 for a failure, so a script can tell a run
    // outside the sandbox apart.
    if (getenv("VELMORA_SANDBOX") == nullptr) {
        fprintf(stderr, "rest_bench writes the product folders: run it inside testbed/sandbox\n");
        return 2;
    }
    // The final argument 0 keeps any value already set in the environment; the built-in default
    // applies only when none is set.
    setenv("VELMORA_SOURCE_DIR", VELMORA_SOURCE_DIR_DEFAULT, 0);
    for (const char* dir : {"/opt/Velmora/conf", "/opt/Velmora/log", "/opt/Velmora/torv"}) {
        // The result is ignored, so directories that already exist are not an error.
        mkdir(dir, 0755);
    }
    WriteText("/opt/Velmora/conf/ost_conf.xml",
              "<?xml version=\"1.0\"?>\n<Config>\n  <System>\n    <log_level value=\"1\"/>\n"
              "    <log_count value=\"5\"/>\n    <log_max_size value=\"50\"/>\n"
              "    <log_keep_time value=\"180\"/>\n  </System>\n</Config>\n");
    ost_common::InitCommonModules();
    if (SessionManage::InitTORV() != 0) {
        fprintf(stderr, "session cache did not start\n");
    }
    velmora_testbed::ApplianceSimulator sim;
    std::string port = std::to_string(sim.port());
    // Written only after the simulator is created, because its port and CA file are known only
    // then.
    WriteText("/opt/Velmora/conf/ost.conf", "PORT=" + port + "\nCA_FILE=" + sim.ca_file() + "\n");

    printf("appliance access benchmark (simulator on loopback, TLS verified, %d rounds, medians)\n",
           kRounds);

    // With one line, the file holds just the session written by a real login.
    bool cacheKeeps = FillSessionFile(sim, 1);
    SessionInfo session;
    // When the cache holds nothing, this logs in directly and takes the client's session, so the
    // bare GET still has a token and cookie.
    if (!cacheKeeps || SessionManage::getInstance()->GetSessionInfo("127.0.0.11", session) != 0) {
        RestfulFilesystemInteract client(sim.user("A"), sim.password("A"));
        std::string address = "127.0.0.11";
        client.Login(address, port, "127.0.0.11");
        session = client.GetSessionInfo();
        printf("note: the session cache keeps no sessions in this build; every GetRestInfo logs in\n");
    }
    // The device id comes from the login reply. The bare GET uses it to address the same REST path
    // that GetRestInfo reads.
    std::string url = "https://127.0.0.11:" + port + "/arrayDesk/rest/" + session.deviceId + "/" + kResource;

    // Cached call against the raw limit, interleaved so that drift hits both alike.
    double bareGetMs = 0;
    for (int lines : {1, 10, 50}) {
        // When preparing the file fails, that size is skipped and the loop goes on with the next
        // size.
        if (cacheKeeps && !FillSessionFile(sim, lines)) {
            printf("token.ini with %d lines: could not be prepared\n", lines);
            continue;
        }
        // Refilling the file logged in again, so the token and cookie are read anew for the bare
        // GET.
        if (cacheKeeps) SessionManage::getInstance()->GetSessionInfo("127.0.0.11", session);
        std::vector<double> bare;
        std::vector<double> plugin;
        int failures = 0;
        for (int i = 0; i < kRounds; ++i) {
            // Failures from both kinds of call go into one counter, so the detail text cannot show
            // which side failed.
            bare.push_back(TimeMs([&] { failures += BareGet(url, sim.ca_file(), session) ? 0 : 1; }));
            plugin.push_back(TimeMs([&] {
                Json::Value data;
                failures += GetRestInfo(ServerOf(sim, "127.0.0.11"), kResource, data) == 0 ? 0 : 1;
            }));
        }
        double b = MedianMs(bare);
        double p = MedianMs(plugin);
        // Overwritten on every size, so the login ratio below divides by the bare GET median of
        // the last size that ran (50 lines when all sizes succeed).
        bareGetMs = b;
        char detail[160];
        snprintf(detail, sizeof detail, "%.2f ms against %.2f ms%s", p, b,
                 failures ? "; SOME CALLS FAILED" : "");
        // When the bare median is 0, the ratio is reported as 0 to avoid a division by zero.
        Row("cached GetRestInfo / bare libcurl GET, token.ini " + std::to_string(lines) + " lines",
            b > 0 ? p / b : 0.0, "<=2.0", detail);
    }

    std::vector<double> logins;
    // kRounds / 2 gives 20 full logins. Each uses a new client, so the client itself holds no
    // session between rounds.
    for (int i = 0; i < kRounds / 2; ++i) {
        logins.push_back(TimeMs([&] {
            RestfulFilesystemInteract client(sim.user("A"), sim.password("A"));
            std::string address = "127.0.0.11";
            client.Login(address, port, "127.0.0.11");
        }));
    }
    char detail[120];
    snprintf(detail, sizeof detail, "%.2f ms (POST, session stored, working address recorded)",
             MedianMs(logins));
    Row("full login / bare libcurl GET", bareGetMs > 0 ? MedianMs(logins) / bareGetMs : 0.0, "-", detail);

    // Requests each operation costs, from the simulator's log.
    Json::Value data;
    // The request count goes into Row's ratio column as a number, so 2 requests print as 2.000.
    Row("requests: GetRestInfo, cached session", CountRequests(sim, [&] {
            GetRestInfo(ServerOf(sim, "127.0.0.11"), kResource, data);
        }), "-", "requests the simulator received");
    Row("requests: GetRestInfo, no cached session", CountRequests(sim, [&] {
            GetRestInfo(ServerOf(sim, "127.0.0.12"), kResource, data);
        }), "-", "login, GET");
    // Makes the simulator answer the next single request whose path contains "filesystem" with
    // code -401. This forces the cached session to be refused once.
    sim.Control("POST", "/faults", R"({"action": "reply", "path_contains": "filesystem", "code": -401, "count": 1})");
    Row("requests: GetRestInfo, session refused once", CountRequests(sim, [&] {
            GetRestInfo(ServerOf(sim, "127.0.0.11"), kResource, data);
        }), "-", "GET, login, GET");
    sim.Control("POST", "/address", R"({"address": "127.0.0.11", "down": true})");
    WriteText("/opt/Velmora/conf/storageIpList.txt", "127.0.0.11 127.0.0.12\n");
    Row("requests: GetRestInfo, working address down", CountRequests(sim, [&] {
            GetRestInfo(ServerOf(sim, "127.0.0.11"), kResource, data);
        }), "-", "reaching a listener: login and GET at the listed address");
    return 0;
}
