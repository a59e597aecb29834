// Appliance file copies against the simulator on loopback (real TLS), in one run: the requests one
// copy costs, counted from the simulator's request log against the minimum (relation query, task
// start, one query per status, task deletion, logins only on a cache miss), and the wall time of
// one copy whose task ends at its first query. The 5000 ms poll period is real; only the script's
// first status decides how often it is waited.
// Run inside testbed/sandbox; it writes the product folders of the sandbox.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "common/Common.h"
#include "appliance/FileCopyRest.h"
#include "appliance/FileCopyTask.h"
#include "appliance/SessionManage.h"
#include "bench_report.h"
#include "velmora_testbed/appliance_simulator.h"

namespace {

const char kImage[] = "/bench_1700000000_C1_F1:1700000000:velmora_ost_img";

void WriteText(const std::string& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

size_t RequestCount(velmora_testbed::ApplianceSimulator& sim)
{
    std::string log = sim.Control("GET", "/requests");
    size_t count = 0;
    for (size_t at = log.find("\"seq\""); at != std::string::npos; at = log.find("\"seq\"", at + 1)) {
        ++count;
    }
    return count;
}

ServerRestInfo ServerOfA(velmora_testbed::ApplianceSimulator& sim)
{
    ServerRestInfo server;
    server.serverIP = sim.addresses("A")[0];
    server.host = server.serverIP;
    server.port = std::to_string(sim.port());
    server.user = sim.user("A");
    server.password = sim.password("A");
    return server;
}

bool CopyOnce(velmora_testbed::ApplianceSimulator& sim)
{
    ServerRestInfo server = ServerOfA(sim);
    StartFileCopyInfo task;
    task.localFileSystemName = "OST_FS1";
    task.remoteFileSystemName = "OST_FS1";
    task.localPath = kImage;
    task.remotePath = kImage;
    std::string relation;
    return CopyFileExcuteDup(task, server, relation) == 0;
}

// Requests of one copy; `ok` false when the copy failed.
size_t Requests(velmora_testbed::ApplianceSimulator& sim, bool* ok)
{
    size_t before = RequestCount(sim);
    *ok = CopyOnce(sim);
    return RequestCount(sim) - before;
}

}  // namespace

int main()
{
    if (getenv("VELMORA_SANDBOX") == nullptr) {
        fprintf(stderr, "copy_bench writes the product folders: run it inside testbed/sandbox\n");
        return 2;
    }
    setenv("VELMORA_SOURCE_DIR", VELMORA_SOURCE_DIR_DEFAULT, 0);
    for (const char* dir : {"/opt/Velmora/conf", "/opt/Velmora/log", "/opt/Velmora/torv"}) {
        mkdir(dir, 0755);
    }
    WriteText("/opt/Velmora/conf/ost_conf.xml",
              "<?xml version=\"1.0\"?>\n<Config>\n  <System>\n    <log_level value=\"1\"/>\n"
              "    <log_count value=\"5\"/>\n    <log_max_size value=\"50\"/>\n"
              "    <log_keep_time value=\"180\"/>\n  </System>\n</Config>\n");
    ost_common::InitCommonModules();
    if (SessionManage::InitTORV() != 0) {
        fprintf(stderr, "session cache did not start\n");
        return 1;
    }
    velmora_testbed::ApplianceSimulator sim;
    WriteText("/opt/Velmora/conf/ost.conf",
              "PORT=" + std::to_string(sim.port()) + "\nCA_FILE=" + sim.ca_file() + "\n");
    sim.Control("POST", "/relations",
                R"({"appliance": "A", "localFileSystemName": "OST_FS1", "remoteFileSystemName": "OST_FS1",)"
                R"( "remoteDeviceId": 2, "copyDirect": 0})");
    WriteText(sim.root("A") + "/OST_FS1" + kImage, std::string(1 << 20, 'x'));

    printf("appliance file copies (simulator on loopback, TLS verified)\n");
    bool ok = false;
    // Minimum: relation GET, task POST, one query per status, task DELETE (+1 login when no
    // session is cached).
    sim.Control("POST", "/task-behaviour", R"({"sequence": [2], "count": 1})");
    size_t cold = Requests(sim, &ok);
    bench::Row("requests per copy, no cached session (1 status)", cold / 5.0, "<=1", ok ? "5 = 1 login + 4" : "copy failed");
    sim.Control("POST", "/task-behaviour", R"({"sequence": [2], "count": 1})");
    size_t warm = Requests(sim, &ok);
    bench::Row("requests per copy, cached session (1 status)", warm / 4.0, "<=1", ok ? "minimum 4" : "copy failed");
    GetFileCopyTiming().pollPeriodMs = 1;  // the count does not depend on the period
    sim.Control("POST", "/task-behaviour", R"({"sequence": [0, 3, 0, 2], "count": 1})");
    size_t scripted = Requests(sim, &ok);
    bench::Row("requests per copy, cached session (statuses 0,3,0,2)", scripted / 7.0, "<=1",
               ok ? "minimum 7: 4 queries" : "copy failed");
    printf("requests: %zu without a cached session, %zu with one, %zu for four statuses\n", cold, warm, scripted);

    GetFileCopyTiming().pollPeriodMs = 5000;
    sim.Control("POST", "/task-behaviour", R"({"sequence": [2], "count": 1})");
    double ms = bench::Seconds([&] { CopyOnce(sim); }) * 1000.0;
    bench::Row("wall time of a 1 MiB copy done at its first query (ms)", ms, "-",
               "no 5000 ms wait: the first query follows the start at once");
    printf("requests are counted, not timed; copies with unfinished statuses wait 5000 ms per status\n");
    return 0;
}
