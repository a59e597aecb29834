// The replication road through the real deliverables, in file-copy mode, against two simulated
// appliances: an image that NetBackup replicates for import ("_C1_IM") is backed up on A and
// copied to B; B's media server, asked for the LSU's properties, takes the arrived event set
// into its spool, and an event channel opened on B's server receives the event once. A
// "_C1_IM_R" copy makes B import its disk pool once (the NetBackup stand-ins' call log shows
// the argument vectors), and raises no event.
//
// Both media servers run in this one process. The source side reaches B as "Velmora:127.0.0.21",
// B's own media server knows it as "Velmora:127.0.0.22" (B's second management address), so
// each side has its own event spool, as two media servers do.
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "fixture.h"
#include "records.h"
#include "ost/sts_status.h"
#include "velmora_testbed/appliance_simulator.h"

namespace host_test {
namespace {

using Table = stspi_entry_points_v11_t;

const char kScenario[] = R"({
  "port": 0,
  "appliances": [
    {"name": "A", "deviceid": "SIMDEV0000000A", "addresses": ["127.0.0.11"], "logic_ips": ["127.0.1.11"],
     "users": {"nbuser": "sim-password-A"}, "filesystems": [{"NAME": "OST_FS1", "CAPACITY": 2097152}]},
    {"name": "B", "deviceid": "SIMDEV0000000B", "addresses": ["127.0.0.21", "127.0.0.22"],
     "logic_ips": ["127.0.1.21"], "users": {"nbuser": "sim-password-B"},
     "filesystems": [{"NAME": "OST_FS9", "CAPACITY": 2097152}]}
  ]
})";
const char kDate[] = "1700000000";

// A host keeps every server handle it was given: the plug-in never releases one.
std::vector<stsp_server_handle_s*>* g_handles = new std::vector<stsp_server_handle_s*>();

std::string StatePath(const std::string& name) {
  const char* state = getenv("VELMORA_TESTBED_STATE");
  return std::string(state != nullptr ? state : "/run/velmora-testbed") + "/" + name;
}

// "args..." of every run of one stand-in command, in order.
std::vector<std::string> CallLog(const std::string& cmd) {
  std::vector<std::string> calls;
  std::ifstream in(StatePath("calls.log"));
  std::string line;
  Json::CharReaderBuilder builder;
  while (std::getline(in, line)) {
    Json::Value record;
    std::string errors;
    std::istringstream stream(line);
    if (!Json::parseFromStream(builder, stream, &record, &errors) || record["cmd"].asString() != cmd) continue;
    std::string text;
    for (Json::ArrayIndex i = 1; i < record["argv"].size(); ++i) text += (i > 1 ? " " : "") + record["argv"][i].asString();
    calls.push_back(text);
  }
  return calls;
}

class ReplicationRoadE2e : public ::testing::TestWithParam<Deliverable> {
 protected:
  void SetUp() override {
    PrepareProductFolders();
    WriteFile("/opt/Velmora/scenario.json", kScenario);
    sim_ = std::make_unique<velmora_testbed::ApplianceSimulator>("/opt/Velmora/scenario.json");
    WriteFile("/opt/Velmora/conf/ost.conf", "PORT=" + std::to_string(sim_->port()) + "\nCA_FILE=" +
                                                sim_->ca_file() + "\nFILE_COPY=TRUE\n");
    WriteFile("/opt/Velmora/conf/file_mountIp.txt",
              "127.0.0.11 A OST_FS1 127.0.1.11\n127.0.0.21 B OST_FS9 127.0.1.21\n127.0.0.22 B OST_FS9 127.0.1.21\n");
    WriteFile(StatePath("netbackup.json"),
              R"({"pools": [{"name": "DP_A", "server": "127.0.0.11", "volumes": [{"name": "OST_FS1"}]},)"
              R"( {"name": "DP_B", "server": "127.0.0.22", "volumes": [{"name": "OST_FS9"}],)"
              R"( "pending_images": ["replicated images of DP_B"]}]})" "\n");
    // A's OST_FS1 copies to B's OST_FS9; B knows A's file system as its source.
    sim_->Control("POST", "/relations", R"({"appliance": "A", "localFileSystemName": "OST_FS1",)"
                                        R"( "remoteFileSystemName": "OST_FS9", "remoteDeviceId": 2, "copyDirect": 0})");
    sim_->Control("POST", "/relations", R"({"appliance": "B", "localFileSystemName": "OST_FS9",)"
                                        R"( "remoteFileSystemName": "OST_FS1", "remoteDeviceId": 1, "copyDirect": 1})");
    plugin_ = LoadAndInit(GetParam());
    ASSERT_TRUE(plugin_);
  }

  stsp_server_handle_s* Open(const std::string& name, const std::string& appliance) {
    sts_cred_t cred = ost_host::MakeCredentials(sim_->user(appliance), sim_->password(appliance));
    stsp_server_handle_s* handle = nullptr;
    EXPECT_EQ(plugin_->Call(&Table::open_server, session_.def(), name.c_str(), &cred, "", &handle), 0) << name;
    g_handles->push_back(handle);
    return handle;
  }
  // Backs up `name` on A's OST_FS1 and copies it to OST_FS9 of B as the source side sees B.
  int BackUpAndCopy(stsp_server_handle_s* a, stsp_server_handle_s* b, const std::string& name) {
    stsp_lsu_t from = ost_host::MakeLsuRef(a, "OST_FS1");
    stsp_lsu_t to = ost_host::MakeLsuRef(b, "OST_FS9");
    sts_image_def_v10_t def = ost_host::MakeImageDef(name, kDate);
    stsp_image_handle_s* image = nullptr;
    int rc = plugin_->Call(&Table::create_image, &from, &def, 0, &image);
    if (rc != 0) return rc;
    std::string data(8192, 'd');
    sts_uint64_t written = 0;
    EXPECT_EQ(plugin_->Call(&Table::write_image, image, static_cast<sts_stat_t*>(nullptr),
                            static_cast<void*>(&data[0]), static_cast<sts_uint64_t>(data.size()),
                            static_cast<sts_uint64_t>(0), &written), 0);
    EXPECT_EQ(plugin_->Call(&Table::close_image, image, 1, 0), 0);
    return plugin_->Call(&Table::copy_image, &to, &def, &from, &def, ost_host::MakeOpName("copy " + name), 0);
  }
  void PropertiesOfB(stsp_server_handle_s* b) {
    stsp_lsu_t ref = ost_host::MakeLsuRef(b, "OST_FS9");
    sts_lsu_info_v11_t info;
    ASSERT_EQ(plugin_->Call(&Table::get_lsu_prop_byname, &ref, &info), 0);
    EXPECT_NE(info.lsu_def.lsu_flags & 0x4000u, 0u) << "OST_FS9 is a replication target";
  }

  std::unique_ptr<velmora_testbed::ApplianceSimulator> sim_;
  std::unique_ptr<ost_host::Plugin> plugin_;
  ost_host::Session session_;
};

TEST_P(ReplicationRoadE2e, ImportCopyReachesBsEventChannelOnceAndTargetImportCopyImportsBsPoolOnce) {
  const stspi_entry_points_v11_t* table = plugin_->table();
  ASSERT_NE(table, nullptr);
  ASSERT_NE(table->open_evchannel, nullptr);
  ASSERT_NE(table->copy_image, nullptr);
  stsp_server_handle_s* a = Open("Velmora:127.0.0.11", "A");
  stsp_server_handle_s* bSeenFromA = Open("Velmora:127.0.0.21", "B");
  stsp_server_handle_s* b = Open("Velmora:127.0.0.22", "B");
  ASSERT_TRUE(a != nullptr && bSeenFromA != nullptr && b != nullptr);

  sts_cred_t credB = ost_host::MakeCredentials(sim_->user("B"), sim_->password("B"));
  stsp_evc_handle_s* channel = nullptr;
  ASSERT_EQ(plugin_->Call(&Table::open_evchannel, session_.def(), "Velmora:127.0.0.22", &credB, "",
                          static_cast<sts_evhandler_v11_t>(nullptr), static_cast<sts_event_v11_t*>(nullptr), 0,
                          static_cast<sts_evseqno_v11_t>(0), &channel),
            0);
  sts_event_v11_t event;
  EXPECT_EQ(plugin_->Call(&Table::get_event, channel, &event), STS_CODE_NO_EVENTS);

  ASSERT_EQ(BackUpAndCopy(a, bSeenFromA, "client1_1700000000_C1_IM"), 0);
  PropertiesOfB(b);
  ASSERT_EQ(plugin_->Call(&Table::get_event, channel, &event), 0);
  EXPECT_EQ(event.payload_length, 24616u);
  EXPECT_STREQ(event.server_name, "Velmora:127.0.0.22");
  std::string payload(event.payload_length, '\0');
  ASSERT_EQ(plugin_->Call(&Table::get_event_payload, b, static_cast<void*>(&payload[0]),
                          static_cast<const sts_event_v11_t*>(&event)),
            0);
  EXPECT_STREQ(payload.data(), "127.0.0.11");
  sts_image_info_v10_t image;
  memcpy(&image, payload.data() + 520, sizeof image);
  EXPECT_STREQ(image.image_def.image_name, "client1_1700000000_C1_IM");
  EXPECT_STREQ(image.lsu_name, "OST_FS9");
  // Once: asking again for the properties takes nothing more.
  PropertiesOfB(b);
  EXPECT_EQ(plugin_->Call(&Table::get_event, channel, &event), STS_CODE_NO_EVENTS);
  EXPECT_TRUE(CallLog("bpimport").empty());

  ASSERT_EQ(BackUpAndCopy(a, bSeenFromA, "client1_1700000001_C1_IM_R"), 0);
  PropertiesOfB(b);
  EXPECT_EQ(CallLog("bpimport"), (std::vector<std::string>{"-create_db_info -stype Velmora -dp DP_B",
                                                           "-PM -stype Velmora -dp DP_B", "-stype Velmora -dp DP_B"}));
  EXPECT_EQ(plugin_->Call(&Table::get_event, channel, &event), STS_CODE_NO_EVENTS);

  EXPECT_EQ(plugin_->Call(&Table::close_evchannel, channel), 0);
  EXPECT_EQ(LogText().find("sim-password-"), std::string::npos);
  EXPECT_EQ(sim_->Violations(), "[]\n");
}

INSTANTIATE_TEST_SUITE_P(Deliverables, ReplicationRoadE2e, ::testing::ValuesIn(Deliverables()),
                         [](const ::testing::TestParamInfo<Deliverable>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host_test
