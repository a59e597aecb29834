// Image copies from appliance A to appliance B through the real deliverables and ost-host
// against the simulator and real bind mounts: a backed-up image is copied at once, deferred
// (begin and end), asynchronously by name and to every replication target, read back on B and
// compared with the original; the replication partners are listed; the requests of one copy are
// the minimum. Each copy task answers its first status query only once its copy has ended, so no
// copy waits for the deliverable's 5-second poll period.
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <json/json.h>

#include "fixture.h"
#include "velmora_testbed/appliance_simulator.h"

namespace host_test {
namespace {

Json::Value Parse(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

class CopyE2eTest : public ::testing::TestWithParam<Deliverable> {
 protected:
  void SetUp() override {
    PrepareProductFolders();
    sim_ = std::make_unique<velmora_testbed::ApplianceSimulator>();
    WriteFile("/opt/Velmora/conf/ost.conf",
              "PORT=" + std::to_string(sim_->port()) + "\nCA_FILE=" + sim_->ca_file() + "\n");
    const char* state = getenv("VELMORA_TESTBED_STATE");
    WriteFile(std::string(state != nullptr ? state : "/run/velmora-testbed") + "/netbackup.json",
              R"({"pools": [{"name": "DP_A", "stype": "Velmora", "server": "127.0.0.11",)"
              R"( "volumes": [{"name": "OST_FS1"}]},)"
              R"( {"name": "DP_B", "stype": "Velmora", "server": "127.0.0.21",)"
              R"( "volumes": [{"name": "OST_FS1"}]}]})" "\n");
    // B's OST_FS1 is no replication-pair target here: the plug-in mounts its live content (a
    // pair target is mounted through its snapshot directory), where the copies land.
    sim_->Control("POST", "/replication-pairs", R"({"appliance": "B", "pairs": []})");
    WriteFile("/opt/Velmora/conf/file_mountIp.txt",
              "127.0.0.11 A OST_FS1 " + sim_->logic_ips("A")[0] + "\n127.0.0.21 B OST_FS1 " +
                  sim_->logic_ips("B")[0] + "\n");
    WriteFile("/opt/Velmora/credentials-A", "nbuser\nsim-password-A\n");
    WriteFile("/opt/Velmora/credentials-B", "nbuser\nsim-password-B\n");
    sim_->Control("POST", "/relations",
                  R"({"appliance": "A", "localFileSystemName": "OST_FS1", "remoteFileSystemName": "OST_FS1",)"
                  R"( "remoteDeviceId": 2, "copyDirect": 0})");
  }
  int Host(const std::string& appliance, const std::vector<std::string>& args, std::string* out,
           std::string* err) {
    std::vector<std::string> argv = {VELMORA_OST_HOST, "--plugin", GetParam().path, "--credentials",
                                     "/opt/Velmora/credentials-" + appliance};
    argv.insert(argv.end(), args.begin(), args.end());
    return host_test::Run(argv, out, err);
  }
  // Backs up `original` as the image on A.
  void Backup(const std::string& original) {
    WriteFile("/opt/Velmora/original", original);
    std::string out, err;
    ASSERT_EQ(Host("A", {"backup", "Velmora:127.0.0.11", "OST_FS1", kImage, kDate, "/opt/Velmora/original"}, &out, &err),
              0)
        << out << err;
  }
  std::string RestoreOnB() {
    std::string out, err;  // Run appends to them
    std::remove("/opt/Velmora/restored");
    EXPECT_EQ(Host("B", {"restore", "Velmora:127.0.0.21", "OST_FS1", kImage, kDate, "/opt/Velmora/restored"}, &out,
                   &err),
              0)
        << out << err;
    return ReadFile("/opt/Velmora/restored");
  }
  void RemoveOnB() {
    std::string out, err;
    EXPECT_EQ(Host("B", {"delete", "Velmora:127.0.0.21", "OST_FS1", kImage, kDate}, &out, &err), 0) << err;
  }

  static constexpr const char* kImage = "client1_1700000000_C1_F1";
  static constexpr const char* kDate = "1700000000";
  std::unique_ptr<velmora_testbed::ApplianceSimulator> sim_;
};

TEST_P(CopyE2eTest, CopiesReadBackOnBEqualTheOriginal) {
  std::string original;
  for (int i = 0; i < 1048576 + 333; ++i) original.push_back(static_cast<char>((i * 2654435761u) >> 24));
  ASSERT_NO_FATAL_FAILURE(Backup(original));
  std::string out, err;

  struct Case {
    const char* name;
    bool async;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"at once", false, {"Velmora:127.0.0.21", "OST_FS1"}},
      {"deferred", false, {"Velmora:127.0.0.21", "OST_FS1", "--deferred", "--op", "deferred-copy"}},
      {"to every replication target", false, {"--targets"}},
      {"asynchronous by name", true, {"Velmora:127.0.0.21", "OST_FS1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out.clear();
    std::vector<std::string> args = {"copy", "Velmora:127.0.0.11", "OST_FS1", kImage, kDate};
    if (c.async) args.insert(args.begin(), "--async");
    sim_->Control("POST", "/task-behaviour", R"({"sequence": [2], "count": 1})");
    args.insert(args.end(), c.args.begin(), c.args.end());
    ASSERT_EQ(Host("A", args, &out, &err), 0) << out << err;
    EXPECT_NE(out.find("copied: "), std::string::npos) << out;
    if (c.async) {
      // The image's size: the data padded to whole 512-byte blocks.
      EXPECT_NE(out.find("asynchronous copy ost-host-copy-task: " + std::to_string((original.size() + 511) / 512 * 512) +
                         " bytes, status 0"),
                std::string::npos)
          << out;
    }
    EXPECT_TRUE(RestoreOnB() == original);
    RemoveOnB();
  }
  EXPECT_EQ(LogText().find("sim-password-"), std::string::npos);
  EXPECT_EQ(sim_->Violations(), "[]\n");
}

TEST_P(CopyE2eTest, RequestsOfOneCopyAreTheMinimum) {
  ASSERT_NO_FATAL_FAILURE(Backup(std::string(4096, 'x')));
  // One status query (more statuses cost the deliverable's real 5-second period each; their
  // counts are tested with the period shortened in copy_rest_tests).
  sim_->Control("POST", "/task-behaviour", R"({"sequence": [2]})");
  Json::Value before = Parse(sim_->Control("GET", "/requests"));
  long long last = before.empty() ? 0 : before[before.size() - 1]["seq"].asInt64();
  std::string out, err;
  ASSERT_EQ(Host("A", {"copy", "Velmora:127.0.0.11", "OST_FS1", kImage, kDate, "Velmora:127.0.0.21", "OST_FS1"}, &out,
                 &err),
            0)
      << err;
  std::vector<std::string> copyRequests;
  for (const Json::Value& r : Parse(sim_->Control("GET", "/requests?since=" + std::to_string(last)))) {
    std::string path = r["path"].asString();
    if (path.find("file_copy") != std::string::npos) {
      copyRequests.push_back(r["method"].asString() + " " + path.substr(path.find("file_copy")));
    }
  }
  Json::Value task = Parse(sim_->Control("GET", "/state"))["appliances"]["A"]["tasks"][0];
  EXPECT_EQ(copyRequests, (std::vector<std::string>{"GET file_copy?filter=localFileSystemName::OST_FS1",
                                                    "POST file_copy_task", "POST file_copy_task/showFileCopyTask",
                                                    "DELETE file_copy_task/" + task["id"].asString()}));
}

// The start reply of a copy task that runs is lost, and B was opened without credentials with no
// session stored for it: the appliance lists no tasks, so the task can be neither found nor
// followed, and B cannot be watched. The image it writes lands after the copy was reported
// failed; the host's output says where, what to do about it and how to let such a copy watch B.
TEST_P(CopyE2eTest, CopyWhoseRunningTaskCannotBeFollowedSaysWhereItsImageMayLand) {
  ASSERT_NO_FATAL_FAILURE(Backup(std::string(64 * 4096, 'r')));
  sim_->Control("POST", "/task-behaviour", R"({"throttle": 262144, "chunk": 16384, "count": 1})");
  sim_->Control("POST", "/faults",
                R"({"action": "lose_reply", "method": "POST", "path_regex": "/file_copy_task$", "count": 1})");
  std::string out, err;
  EXPECT_NE(Host("A", {"copy", "Velmora:127.0.0.11", "OST_FS1", kImage, kDate, "Velmora:127.0.0.21", "OST_FS1"}, &out,
                 &err),
            0);
  const std::string image = std::string("/") + kImage + ":" + kDate + ":velmora_ost_img";
  const std::string shown = out + err;
  EXPECT_NE(shown.find("copy " + std::string(kImage) + ": -1 (failure)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("The copy task to " + image + " of LSU <OST_FS1> on 127.0.0.21 may still write after this "
                       "copy is reported failed: once that file (and any hidden temporary of that name) stops "
                       "changing, delete it on the target unless a later copy of the image succeeded: it is a whole "
                       "copy of the image, which the host was told failed and no replication event announces"),
            std::string::npos)
      << shown;
  EXPECT_NE(shown.find("127.0.0.21 was opened without credentials: a session stored for it"), std::string::npos)
      << shown;
  int told = 0;
  for (size_t at = shown.find("may still write after this copy is reported failed"); at != std::string::npos;
       at = shown.find("may still write after this copy is reported failed", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1) << "once per failed copy\n" << shown;
  // The task ran on: its image is on B, as the output said it may be.
  Json::Value tasks;
  for (int look = 0; look < 1000; ++look) {
    tasks = Parse(sim_->Control("GET", "/state"))["appliances"]["A"]["tasks"];
    if (tasks.size() == 1 && tasks[0]["status"].asInt() != 0) break;
    usleep(10000);
  }
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0]["status"].asInt(), 2) << "the task whose start reply was lost ran to its end";
}

TEST_P(CopyE2eTest, ReplicationListsThePartnersOfAnLsu) {
  std::string out, err;
  int rc = Host("A", {"replication", "Velmora:127.0.0.11", "OST_FS1"}, &out, &err);
  ASSERT_EQ(rc, 0) << out << err;
  EXPECT_EQ(out, "lsu OST_FS1: 0 source(s), 1 target(s)\n  target Velmora:127.0.0.21 OST_FS1\n");
  out.clear();
  ASSERT_EQ(Host("B", {"replication", "Velmora:127.0.0.21", "OST_FS1"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "lsu OST_FS1: 0 source(s), 0 target(s)\n");  // B's pairs were cleared
}

INSTANTIATE_TEST_SUITE_P(Deliverables, CopyE2eTest, ::testing::ValuesIn(Deliverables()),
                         [](const ::testing::TestParamInfo<Deliverable>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host_test
