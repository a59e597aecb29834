// Storage servers and LSUs through the real deliverables: open, LSU lists and properties against
// the appliance simulator (two appliances, real HTTPS), label, close; and the `ost-host` commands
// an administrator uses to check an appliance.
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>
#include <thread>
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

// Parses text as JSON for the simulator's control replies. A parse failure is recorded as a test
// failure that shows the text, but the partly filled value is still returned and the caller
// carries on.
Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

// A host keeps every server handle it was given: the plug-in never releases one.
std::vector<stsp_server_handle_s*>* g_handles = new std::vector<stsp_server_handle_s*>();

// Runs once per deliverable. SetUp prepares the product folders and loads the plug-in, and each
// test starts the simulator itself, so StartSimulator must come before Open, Requests or any call
// that reaches an appliance.
class ServerLsuTest : public ::testing::TestWithParam<Deliverable> {
 protected:
  void SetUp() override {
    PrepareProductFolders();
    plugin_ = LoadAndInit(GetParam());
    // An ASSERT in SetUp ends the test before its body, so no test runs against a plug-in that
    // failed to load or initialise.
    ASSERT_TRUE(plugin_);
  }
  // Builds a fresh simulator and writes ost.conf from its port and CA file, so the file can only
  // be written once the simulator exists. extraConf is appended as whole lines, e.g.
  // "FILE_COPY=TRUE\n".
  void StartSimulator(const std::string& extraConf = "") {
    sim_ = std::make_unique<velmora_testbed::ApplianceSimulator>();
    WriteFile("/opt/Velmora/conf/ost.conf", "PORT=" + std::to_string(sim_->port()) + "\nCA_FILE=" +
                                                sim_->ca_file() + "\n" + extraConf);
  }
  // Opens a storage server with appliance A's simulator credentials by default and returns the
  // plug-in's code. The handle is recorded even when the open fails, because a refused open still
  // hands one out.
  int Open(const std::string& name, stsp_server_handle_s** handle, const std::string& user = "nbuser",
           const std::string& password = "sim-password-A") {
    sts_cred_t cred = ost_host::MakeCredentials(user, password);
    int rc = plugin_->Call(&Table::open_server, session_.def(), name.c_str(), &cred, "", handle);
    g_handles->push_back(*handle);
    return rc;
  }
  // Requests other than logins that reached the simulator, as "METHOD path".
  std::vector<std::string> Requests() {
    std::vector<std::string> out;
    // The simulator's /requests reply is a JSON array of objects with method and path, in the
    // order they arrived.
    for (const Json::Value& r : Parse(sim_->Control("GET", "/requests"))) {
      std::string path = r["path"].asString();
      if (path != "/arrayDesk/rest//sessions") out.push_back(r["method"].asString() + " " + path);
    }
    return out;
  }
  // A null def opens the full list, and a def with a name opens a list of that one LSU. A nonzero
  // code fails the caller through ASSERT_NO_FATAL_FAILURE.
  void OpenList(stsp_server_handle_s* handle, stsp_lsu_list_handle_s** list, const sts_lsu_def_v11_t* def = nullptr) {
    ASSERT_EQ(plugin_->Call(&Table::open_lsu_list, handle, def, list), 0);
  }
  // Drains a list. The loop stops on the first nonzero code, and the extra call checks that this
  // code is STS_ENOENT and stays so when asked again.
  std::vector<std::string> Names(stsp_lsu_list_handle_s* list) {
    std::vector<std::string> names;
    sts_lsu_name_t name;
    while (plugin_->Call(&Table::list_lsu, list, &name) == 0) names.push_back(name.sln_name);
    EXPECT_EQ(plugin_->Call(&Table::list_lsu, list, &name), STS_ENOENT);
    return names;
  }

  std::unique_ptr<ost_host::Plugin> plugin_;
  // One host session for the whole test; its definition goes to every open_server.
  ost_host::Session session_;
  // Null until StartSimulator, so a test that never starts it (OpenRefusalsAndTargetServers) must
  // not call Requests.
  std::unique_ptr<velmora_testbed::ApplianceSimulator> sim_;
};

TEST_P(ServerLsuTest, OpenListPropertiesLabelClose) {
  StartSimulator();
  stsp_server_handle_s* handle = nullptr;
  ASSERT_EQ(Open("Velmora:127.0.0.11", &handle), 0);
  ASSERT_NE(handle, nullptr);
  EXPECT_TRUE(Requests().empty());  // opening talks to nobody

  sts_server_info_t info;
  ASSERT_EQ(plugin_->Call(&Table::get_server_prop, handle, &info), 0);
  EXPECT_STREQ(info.server_name, "127.0.0.11");

  stsp_lsu_list_handle_s* list = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenList(handle, &list));
  const std::string dev = sim_->deviceid("A");
  // Listing makes exactly two GETs, in this order: appliance A's file systems whose names match
  // OST, then its replication pairs. In the filter, %20 is an encoded space.
  EXPECT_EQ(Requests(), (std::vector<std::string>{
                            "GET /arrayDesk/rest/" + dev + "/filesystem?range=[0-64]&filter=NAME:OST",
                            "GET /arrayDesk/rest/" + dev +
                                "/REPLICATIONPAIR?range=[0-100]&filter=LOCALRESTYPE::40%20and%20LOCALRESNAME:OST"}));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"OST_FS1", "OST_FS2"}));
  EXPECT_EQ(plugin_->Call(&Table::close_lsu_list, list), 0);

  // Properties by name use the list already there: no further request.
  size_t before = Requests().size();
  stsp_lsu_t ref = ost_host::MakeLsuRef(handle, "OST_FS1");
  sts_lsu_info_v11_t lsu;
  // The 0xAA fill makes any field the call leaves unwritten show up as a wrong value below.
  ost_host::FillPattern(&lsu, sizeof lsu, 0xAA);
  ASSERT_EQ(plugin_->Call(&Table::get_lsu_prop_byname, &ref, &lsu), 0);
  EXPECT_EQ(Requests().size(), before);
  EXPECT_EQ(lsu.version, 11u);
  EXPECT_STREQ(lsu.server_name, "127.0.0.11");
  EXPECT_STREQ(lsu.lsu_def.lsu_name, "OST_FS1");
  EXPECT_EQ(lsu.lsu_def.lsu_flags, 0xA041u);  // a replication source: it replicates to B
  EXPECT_EQ(lsu.lsu_def.rep_sources, 0u);
  EXPECT_EQ(lsu.lsu_def.sld_rep_targets, 1u);
  // 2097152 units of 512 bytes is 1073741824 bytes, the capacity ost-host prints for OST_FS1.
  EXPECT_EQ(lsu.capacity, 2097152ull * 512);
  EXPECT_EQ(lsu.capacity_again, lsu.capacity);
  EXPECT_LE(lsu.used, lsu.capacity);
  ref = ost_host::MakeLsuRef(handle, "OST_FS2");
  ASSERT_EQ(plugin_->Call(&Table::get_lsu_prop_byname, &ref, &lsu), 0);
  // OST_FS2 has no partner in either direction, so both partner counts are zero.
  EXPECT_EQ(lsu.lsu_def.lsu_flags, 0x41u);
  EXPECT_EQ(lsu.lsu_def.rep_sources, 0u);
  EXPECT_EQ(lsu.lsu_def.sld_rep_targets, 0u);
  ref = ost_host::MakeLsuRef(handle, "NO_SUCH_FS");
  // An unknown name is STS_ENOENT, unlike an unreachable appliance, which answers STS_EINTERNAL.
  EXPECT_EQ(plugin_->Call(&Table::get_lsu_prop_byname, &ref, &lsu), STS_ENOENT);

  // A named list holds that one LSU.
  sts_lsu_def_v11_t def;
  // Zeroed so the copied name is terminated and every other field of the definition is zero.
  memset(&def, 0, sizeof def);
  strcpy(def.lsu_name, "OST_FS2");
  ASSERT_NO_FATAL_FAILURE(OpenList(handle, &list, &def));
  EXPECT_EQ(Names(list), (std::vector<std::string>{"OST_FS2"}));
  EXPECT_EQ(plugin_->Call(&Table::close_lsu_list, list), 0);
  strcpy(def.lsu_name, "OST_FS9");
  // A name the appliance does not have fails the open itself rather than giving an empty list.
  EXPECT_EQ(plugin_->Call(&Table::open_lsu_list, handle, &def, &list), STS_ENOENT);

  ref = ost_host::MakeLsuRef(handle, "OST_FS1");
  char label[] = "weekly";
  EXPECT_EQ(plugin_->Call(&Table::label_lsu, &ref, label), 0);
  // A null label is accepted as well.
  EXPECT_EQ(plugin_->Call(&Table::label_lsu, &ref, static_cast<char*>(nullptr)), 0);

  // A list handle opened before the close outlives the server: it fails instead of reaching
  // the released LSUs.
  ASSERT_NO_FATAL_FAILURE(OpenList(handle, &list));
  EXPECT_EQ(plugin_->Call(&Table::close_server, handle), 0);
  // Closing a second time still answers 0.
  EXPECT_EQ(plugin_->Call(&Table::close_server, handle), 0);
  sts_lsu_name_t name;
  // After the close, the list's next entry and every LSU call on the closed server answer
  // STS_EINTERNAL, while closing the list still succeeds. Only the server's own properties answer
  // STS_ESERVER.
  EXPECT_EQ(plugin_->Call(&Table::list_lsu, list, &name), STS_EINTERNAL);
  EXPECT_EQ(plugin_->Call(&Table::close_lsu_list, list), 0);
  EXPECT_EQ(plugin_->Call(&Table::get_lsu_prop_byname, &ref, &lsu), STS_EINTERNAL);
  EXPECT_EQ(plugin_->Call(&Table::label_lsu, &ref, label), STS_EINTERNAL);
  EXPECT_EQ(plugin_->Call(&Table::open_lsu_list, handle, static_cast<const sts_lsu_def_v11_t*>(nullptr), &list),
            STS_EINTERNAL);
  EXPECT_EQ(plugin_->Call(&Table::get_server_prop, handle, &info), STS_ESERVER);

  std::string log = LogText();
  // The password given at open must never reach the plug-in's log.
  EXPECT_EQ(log.find("sim-password-A"), std::string::npos);
  // The simulator reports protocol violations as a JSON array; "[]\n" means there were none.
  EXPECT_EQ(sim_->Violations(), "[]\n");
}

// An appliance that cannot be asked is neither "no such LSU" nor "end of list": the LSU list,
// the properties by name and the label answer 2060022 (each on a server handle of its own, so
// nothing of an earlier query is at hand).
TEST_P(ServerLsuTest, UnreachableApplianceIsNoMissingLsu) {
  // One way the appliance can fail. conf is the whole ost.conf for the case, fault breaks the
  // simulator, heal undoes the break, and password is used only for the failing opens.
  struct Case {
    const char* what;
    std::string conf;
    std::function<void()> fault;
    std::function<void()> heal;
    std::string password;
  };
  StartSimulator();
  const std::string port = std::to_string(sim_->port());
  const std::string base = "PORT=" + port + "\nCA_FILE=" + sim_->ca_file() + "\n";
  // Returns an action that posts one fault rule to the simulator; clear removes all rules at once.
  auto fault = [this](const std::string& rule) { return [this, rule] { sim_->Control("POST", "/faults", rule); }; };
  auto clear = [this] { sim_->Control("DELETE", "/faults"); };
  // Returns an action that marks every management address of appliance A down, or up again.
  auto addresses = [this](bool down) {
    return [this, down] {
      for (const std::string& a : sim_->addresses("A"))
        sim_->Control("POST", "/address", "{\"address\": \"" + a + "\", \"down\": " + (down ? "true" : "false") + "}");
    };
  };
  // The wrong-password case needs no fault and no heal, because the healing open below uses the
  // right password.
  std::vector<Case> cases = {
      {"every GET 500", base, fault(R"({"action": "reply", "status": 500, "method": "GET"})"), clear, "sim-password-A"},
      {"a wrong password", base, [] {}, [] {}, "wrong-password"},
      {"management addresses down", base, addresses(true), addresses(false), "sim-password-A"},
      {"only the replication-pair query", base,
       fault(R"({"action": "reply", "status": 500, "path_contains": "REPLICATIONPAIR"})"), clear, "sim-password-A"},
      {"only the file-copy relation query", base + "FILE_COPY=TRUE\n",
       fault(R"({"action": "reply", "status": 500, "path_contains": "file_copy?filter"})"), clear, "sim-password-A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // ost.conf is rewritten for each case, so FILE_COPY=TRUE applies to the file-copy case only.
    WriteFile("/opt/Velmora/conf/ost.conf", c.conf);
    c.fault();
    for (int call = 0; call < 3; ++call) {
      stsp_server_handle_s* handle = nullptr;
      // Open answers 0 even with a wrong password or a broken appliance, so the failure shows only
      // at the first call that asks the appliance.
      ASSERT_EQ(Open("Velmora:127.0.0.11", &handle, "nbuser", c.password), 0);
      stsp_lsu_t ref = ost_host::MakeLsuRef(handle, "OST_FS1");
      // call chooses one operation per fresh handle: 0 the LSU list, 1 the properties by name, 2
      // the label.
      if (call == 0) {
        stsp_lsu_list_handle_s* list = nullptr;
        EXPECT_EQ(plugin_->Call(&Table::open_lsu_list, handle, static_cast<const sts_lsu_def_v11_t*>(nullptr), &list),
                  STS_EINTERNAL);
      } else if (call == 1) {
        sts_lsu_info_v11_t lsu;
        EXPECT_EQ(plugin_->Call(&Table::get_lsu_prop_byname, &ref, &lsu), STS_EINTERNAL);
      } else {
        char label[] = "weekly";
        EXPECT_EQ(plugin_->Call(&Table::label_lsu, &ref, label), STS_EINTERNAL);
      }
      EXPECT_EQ(plugin_->Call(&Table::close_server, handle), 0);
    }
    c.heal();
    // Once the appliance answers again, the same calls find the LSU.
    stsp_server_handle_s* handle = nullptr;
    // Uses the default password, which is right for every case.
    ASSERT_EQ(Open("Velmora:127.0.0.11", &handle), 0);
    stsp_lsu_t ref = ost_host::MakeLsuRef(handle, "OST_FS1");
    sts_lsu_info_v11_t lsu;
    EXPECT_EQ(plugin_->Call(&Table::get_lsu_prop_byname, &ref, &lsu), 0);
    EXPECT_EQ(plugin_->Call(&Table::close_server, handle), 0);
  }
}

TEST_P(ServerLsuTest, FileSystemWithAHostileNameIsLeftOut) {
  StartSimulator();
  // Adds two file systems to appliance A: one whose name holds a semicolon and one whose name
  // holds dots.
  sim_->Control("POST", "/filesystem", R"({"appliance": "A", "NAME": "OST_x;reboot", "CAPACITY": 2048})");
  sim_->Control("POST", "/filesystem", R"({"appliance": "A", "NAME": "OST_..", "CAPACITY": 2048})");
  stsp_server_handle_s* handle = nullptr;
  ASSERT_EQ(Open("Velmora:127.0.0.11", &handle), 0);
  stsp_lsu_list_handle_s* list = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenList(handle, &list));
  // Only the semicolon name is left out. OST_.. is listed, after the two file systems already
  // there.
  EXPECT_EQ(Names(list), (std::vector<std::string>{"OST_FS1", "OST_FS2", "OST_.."}));
  EXPECT_EQ(plugin_->Call(&Table::close_lsu_list, list), 0);
  EXPECT_NE(LogText().find("File system name refused: OST_x;reboot"), std::string::npos);
  EXPECT_EQ(plugin_->Call(&Table::close_server, handle), 0);
}

TEST_P(ServerLsuTest, PartnersFromFileCopyRelations) {
  StartSimulator("FILE_COPY=TRUE\n");
  // The relation file is written before the server is opened, alongside the relations the
  // simulator holds for appliance A.
  WriteFile("/opt/Velmora/conf/ReplicationRelation.txt", "127.0.0.11 OST_FS1 OST_FS1 127.0.0.21\n");
  // OST_FS1 gets a relation with copyDirect 0 and OST_FS2 one with copyDirect 1, both to remote
  // device 2.
  sim_->Control("POST", "/relations", R"({"appliance": "A", "localFileSystemName": "OST_FS1",
      "remoteFileSystemName": "OST_FS1", "remoteDeviceId": 2, "copyDirect": 0})");
  sim_->Control("POST", "/relations", R"({"appliance": "A", "localFileSystemName": "OST_FS2",
      "remoteFileSystemName": "OST_FS9", "remoteDeviceId": 2, "copyDirect": 1})");
  stsp_server_handle_s* handle = nullptr;
  ASSERT_EQ(Open("Velmora:127.0.0.11", &handle), 0);
  stsp_lsu_list_handle_s* list = nullptr;
  ASSERT_NO_FATAL_FAILURE(OpenList(handle, &list));
  EXPECT_EQ(plugin_->Call(&Table::close_lsu_list, list), 0);
  // With FILE_COPY=TRUE, the replication-pair query is never made.
  for (const std::string& r : Requests()) EXPECT_EQ(r.find("REPLICATIONPAIR"), std::string::npos) << r;
  sts_lsu_info_v11_t lsu;
  stsp_lsu_t ref = ost_host::MakeLsuRef(handle, "OST_FS1");
  ASSERT_EQ(plugin_->Call(&Table::get_lsu_prop_byname, &ref, &lsu), 0);
  // OST_FS1 gets the same flags and single target as it does from replication pairs in
  // OpenListPropertiesLabelClose.
  EXPECT_EQ(lsu.lsu_def.lsu_flags, 0xA041u);
  EXPECT_EQ(lsu.lsu_def.sld_rep_targets, 1u);
  ref = ost_host::MakeLsuRef(handle, "OST_FS2");
  ASSERT_EQ(plugin_->Call(&Table::get_lsu_prop_byname, &ref, &lsu), 0);
  // OST_FS2, whose relation has copyDirect 1, is reported with one source and different flags.
  EXPECT_EQ(lsu.lsu_def.lsu_flags, 0x6041u);
  EXPECT_EQ(lsu.lsu_def.rep_sources, 1u);
  EXPECT_EQ(plugin_->Call(&Table::close_server, handle), 0);
}

TEST_P(ServerLsuTest, OpenRefusalsAndTargetServers) {
  stsp_server_handle_s* handle = nullptr;
  // Names refused before anything is made: a handle with null fields is still handed out.
  // No spool folder, no seq.dat and no monitor thread is made for any of them.
  int threads = ThreadCount();
  for (const char* name : {"Velmora127.0.0.11", "Other:127.0.0.11", "Velmora:127.0.0.1/../x", "Velmora:-x",
                           "Velmora:a b", "Bogus:1.2.3.4", "Velmora:..", "Velmora:*", "Velmora:'q'"}) {
    handle = nullptr;
    // Each name fails with STS_ESERVER but still gets a handle, and asking that handle for
    // properties fails the same way.
    EXPECT_EQ(Open(name, &handle), STS_ESERVER) << name;
    ASSERT_NE(handle, nullptr) << name;
    sts_server_info_t info;
    EXPECT_EQ(plugin_->Call(&Table::get_server_prop, handle, &info), STS_ESERVER) << name;
    EXPECT_FALSE(FileExists(std::string("/Velmora/") + name)) << name;
  }
  EXPECT_EQ(ThreadCount(), threads);
  EXPECT_FALSE(FileExists("/Velmora/Velmora:127.0.0.1"));
  sts_cred_t cred = ost_host::MakeCredentials("nbuser", "pw");
  EXPECT_EQ(plugin_->Call(&Table::open_server, static_cast<const sts_session_def_t*>(nullptr), "Velmora:127.0.0.11",
                          &cred, "", &handle),
            STS_EINVAL);
  EXPECT_EQ(plugin_->Call(&Table::open_server, session_.def(), "Velmora:127.0.0.11",
                          static_cast<const sts_cred_t*>(nullptr), "", &handle),
            STS_EINVAL);

  // An empty user with a password still opens.
  ASSERT_EQ(Open("Velmora:127.0.0.11", &handle, "", "only-a-password"), 0);
  char buffer[16] = "untouched";
  sts_uint32_t used = 77;
  // Getting the config answers 0 but writes neither the buffer nor the used count;
  // set_server_config likewise answers 0.
  EXPECT_EQ(plugin_->Call(&Table::get_server_config, handle, buffer, sts_uint32_t(sizeof buffer), &used), 0);
  EXPECT_STREQ(buffer, "untouched");
  EXPECT_EQ(used, 77u);
  char message[16];
  EXPECT_EQ(plugin_->Call(&Table::set_server_config, handle, "x=y", message, sts_uint32_t(sizeof message)), 0);

  // A target server opens without credentials.
  stsp_server_handle_s* target = nullptr;
  // Opened through the source handle without credentials. The target handle is recorded so that,
  // like the others, it is never released.
  EXPECT_EQ(plugin_->Call(&Table::open_target_server, handle, "Velmora:127.0.0.21",
                          static_cast<const sts_cred_t*>(nullptr), "", &target),
            0);
  ASSERT_NE(target, nullptr);
  g_handles->push_back(target);
  EXPECT_EQ(plugin_->Call(&Table::close_server, target), 0);
  EXPECT_EQ(plugin_->Call(&Table::close_server, handle), 0);
  // After close_server, get_server_config on that handle is STS_EINVAL, as is closing a null
  // handle.
  EXPECT_EQ(plugin_->Call(&Table::get_server_config, handle, buffer, sts_uint32_t(sizeof buffer), &used), STS_EINVAL);
  EXPECT_EQ(plugin_->Call(&Table::close_server, static_cast<stsp_server_handle_s*>(nullptr)), STS_EINVAL);
  EXPECT_EQ(LogText().find("only-a-password"), std::string::npos);
}

// The ost-host commands, with the multi-threaded deliverable only: one is enough for them.
class OstHostTest : public ServerLsuTest {};

// Keeps only the deliverables flagged multi_threaded; if there are none, OstHostTest has no
// instances.
std::vector<Deliverable> MultiThreadedDeliverable() {
  std::vector<Deliverable> chosen;
  for (const Deliverable& d : Deliverables()) {
    if (d.multi_threaded) chosen.push_back(d);
  }
  return chosen;
}

TEST_P(OstHostTest, ListsAndLabelsWithCredentialsFromAFileOrTheEnvironment) {
  StartSimulator();
  // The credentials file has the user on the first line and the password on the second.
  WriteFile("/opt/Velmora/cred", "nbuser\nsim-password-A\n");
  std::string out, err;
  // Run starts ost-host with this deliverable's plug-in and returns its exit code, stdout and
  // stderr.
  int rc = host_test::Run({VELMORA_OST_HOST, "--plugin", GetParam().path, "--credentials", "/opt/Velmora/cred", "lsus",
                "Velmora:127.0.0.11"},
               &out, &err);
  ASSERT_EQ(rc, 0) << out << err;
  EXPECT_NE(out.find("lsu OST_FS1\n"), std::string::npos) << out;
  // 1073741824 is 2097152 × 512, the same capacity as in OpenListPropertiesLabelClose.
  EXPECT_NE(out.find("  capacity:      1073741824 bytes\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  partners:      0 source(s), 1 target(s)\n"), std::string::npos) << out;
  EXPECT_NE(out.find("lsu OST_FS2\n"), std::string::npos) << out;
  // The environment serves as well as a file.
  setenv("VELMORA_USER", "nbuser", 1);
  // These variables stay set for the rest of the process.
  setenv("VELMORA_PASSWORD", "sim-password-A", 1);
  std::string labelOut, labelErr;
  // No --credentials is given here, so the label command takes them from VELMORA_USER and
  // VELMORA_PASSWORD.
  rc = host_test::Run({VELMORA_OST_HOST, "--plugin", GetParam().path, "label", "Velmora:127.0.0.11", "OST_FS1",
                       "weekly"},
                      &labelOut, &labelErr);
  EXPECT_EQ(rc, 0) << labelOut << labelErr;
  EXPECT_EQ(labelOut, "labelled: OST_FS1\n");
  EXPECT_EQ(LogText().find("sim-password-A"), std::string::npos);
}

TEST(OstHostCredentials, NeverFromTheCommandLine) {
  std::string out, err;
  // Without a file and without the environment variables the command refuses to run.
  unsetenv("VELMORA_USER");
  unsetenv("VELMORA_PASSWORD");
  // The refusal is exit code 2 with "no credentials" on stderr.
  EXPECT_EQ(host_test::Run({VELMORA_OST_HOST, "lsus", "Velmora:127.0.0.11"}, &out, &err), 2);
  EXPECT_NE(err.find("no credentials"), std::string::npos) << err;
  // A user and password given as arguments are not taken, so the exit code is still 2.
  EXPECT_EQ(host_test::Run({VELMORA_OST_HOST, "lsus", "Velmora:127.0.0.11", "nbuser", "secret"}, &out, &err), 2);
}

// Each instance is named after its deliverable.
INSTANTIATE_TEST_SUITE_P(Deliverables, ServerLsuTest, ::testing::ValuesIn(Deliverables()),
                         [](const ::testing::TestParamInfo<Deliverable>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Deliverables, OstHostTest, ::testing::ValuesIn(MultiThreadedDeliverable()),
                         [](const ::testing::TestParamInfo<Deliverable>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host_test
