// Backup and restore through the asynchronous entry points of the real deliverables (ost-host
// --async) against the appliance simulator: the image an asynchronous backup writes equals the
// one a synchronous backup writes, and either restore gives back the original bytes.
#include <stdlib.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "velmora_testbed/appliance_simulator.h"

namespace host_test {
namespace {

class AsyncImageE2eTest : public ::testing::TestWithParam<Deliverable> {
 protected:
  void SetUp() override {
    PrepareProductFolders();
    sim_ = std::make_unique<velmora_testbed::ApplianceSimulator>();
    WriteFile("/opt/Velmora/conf/ost.conf",
              "PORT=" + std::to_string(sim_->port()) + "\nCA_FILE=" + sim_->ca_file() + "\n");
    const char* state = getenv("VELMORA_TESTBED_STATE");
    WriteFile(std::string(state != nullptr ? state : "/run/velmora-testbed") + "/netbackup.json",
              R"({"pools": [{"name": "DP_A", "stype": "Velmora", "server": "127.0.0.11",)"
              R"( "volumes": [{"name": "OST_FS1"}]}]})" "\n");
    // OST_FS1 of appliance A is reached through its two logic IPs.
    WriteFile("/opt/Velmora/conf/file_mountIp.txt", "127.0.0.11 A OST_FS1 " + sim_->logic_ips("A").at(0) + " " +
                                                        sim_->logic_ips("A").at(1) + "\n");
    setenv("VELMORA_USER", "nbuser", 1);
    setenv("VELMORA_PASSWORD", "sim-password-A", 1);
  }
  int Host(const std::vector<std::string>& args, std::string* out, std::string* err) {
    std::vector<std::string> argv = {VELMORA_OST_HOST, "--plugin", GetParam().path};
    argv.insert(argv.end(), args.begin(), args.end());
    out->clear();
    err->clear();
    return host_test::Run(argv, out, err);
  }
  std::unique_ptr<velmora_testbed::ApplianceSimulator> sim_;
};

TEST_P(AsyncImageE2eTest, AsyncBackupAndRestoreEqualSynchronousOnes) {
  std::string original;
  for (int i = 0; i < 5 * 1048576 + 1234; ++i) original.push_back(static_cast<char>((i * 2654435761u) >> 24));
  WriteFile("/opt/Velmora/original", original);
  const std::string server = "Velmora:127.0.0.11", date = "1690000000";
  const std::string asyncImage = "client1_1690000000_C1_F1", syncImage = "client1_1690000000_C1_F2";
  std::string out, err;
  int rc = Host({"--async", "backup", server, "OST_FS1", asyncImage, date, "/opt/Velmora/original"}, &out, &err);
  ASSERT_EQ(rc, 0) << out << err;
  EXPECT_NE(out.find("backed up 5244114 bytes into " + asyncImage), std::string::npos) << out;
  ASSERT_EQ(Host({"backup", server, "OST_FS1", syncImage, date, "/opt/Velmora/original"}, &out, &err), 0) << err;

  ASSERT_EQ(Host({"--async", "restore", server, "OST_FS1", asyncImage, date, "/opt/Velmora/a1"}, &out, &err), 0)
      << err;
  EXPECT_TRUE(ReadFile("/opt/Velmora/a1") == original);
  ASSERT_EQ(Host({"restore", server, "OST_FS1", asyncImage, date, "/opt/Velmora/a2"}, &out, &err), 0) << err;
  EXPECT_TRUE(ReadFile("/opt/Velmora/a2") == original);
  ASSERT_EQ(Host({"--async", "restore", server, "OST_FS1", syncImage, date, "/opt/Velmora/s1"}, &out, &err), 0)
      << err;
  EXPECT_TRUE(ReadFile("/opt/Velmora/s1") == original);
  // The same image file either way (header, metadata, data): only the last letter of the
  // name differs.
  std::string found;
  ASSERT_EQ(host_test::Run({"/bin/sh", "-c",
                            "set -- /Velmora/*/OST_FS1/*/" + asyncImage + ":" + date + ":velmora_ost_img; a=$1; set -- /Velmora/*/OST_FS1/*/" +
                                syncImage + ":" + date + ":velmora_ost_img; cmp -l \"$a\" \"$1\" | wc -l"},
                           &found, &err),
            0);
  EXPECT_EQ(found, "1\n");
  EXPECT_EQ(Host({"--async", "images", server, "OST_FS1"}, &out, &err), 2);  // --async only for backup/restore
  EXPECT_EQ(sim_->Violations(), "[]\n");
}

INSTANTIATE_TEST_SUITE_P(Deliverables, AsyncImageE2eTest, ::testing::ValuesIn(Deliverables()),
                         [](const ::testing::TestParamInfo<Deliverable>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host_test
