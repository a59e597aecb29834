// Images through the real deliverables against the appliance simulator and real bind mounts:
// ost-host backs up a file, lists, shows, restores and deletes it; the plug-in mounts the LSU
// over NFS once per logic IP, so the images are spread over two mounts.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "velmora_testbed/appliance_simulator.h"

namespace host_test {
namespace {

class ImageE2eTest : public ::testing::TestWithParam<Deliverable> {
 protected:
  // Each test gets fresh product folders and its own simulator, whose port and CA file go into
  // ost.conf before any ost-host run reads it.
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
    // Set in this process so every ost-host child started by Run inherits the credentials.
    setenv("VELMORA_USER", "nbuser", 1);
    setenv("VELMORA_PASSWORD", "sim-password-A", 1);
  }
  // Prefixes the ost-host binary and the parameter's deliverable to `args`.
  int Host(const std::vector<std::string>& args, std::string* out, std::string* err) {
    std::vector<std::string> argv = {VELMORA_OST_HOST, "--plugin", GetParam().path};
    argv.insert(argv.end(), args.begin(), args.end());
    return host_test::Run(argv, out, err);
  }
  std::unique_ptr<velmora_testbed::ApplianceSimulator> sim_;
};

TEST_P(ImageE2eTest, BackupListRestoreDelete) {
  std::string original;
  // Unsigned arithmetic wraps, so the top byte of each product varies from byte to byte and a
  // misplaced block fails the final comparison; size 3*1048576+777 = 3146505 bytes.
  for (int i = 0; i < 3 * 1048576 + 777; ++i) original.push_back(static_cast<char>((i * 2654435761u) >> 24));
  WriteFile("/opt/Velmora/original", original);
  const std::string server = "Velmora:127.0.0.11", image = "client1_1690000000_C1_HDR", date = "1690000000";
  std::string out, err;
  int rc = Host({"backup", server, "OST_FS1", image, date, "/opt/Velmora/original"}, &out, &err);
  ASSERT_EQ(rc, 0) << out << err;
  EXPECT_NE(out.find("backed up 3146505 bytes into " + image + ":" + date + " on OST_FS1"), std::string::npos);

  ASSERT_EQ(Host({"image-info", server, "OST_FS1", image, date}, &out, &err), 0) << err;
  // 3146505 bytes round up to 6146 blocks of 512, i.e. 3146752.
  EXPECT_NE(out.find("size:        3146752 bytes\n"), std::string::npos) << out;  // padded to 512
  EXPECT_NE(out.find("version:     11\n"), std::string::npos) << out;

  ASSERT_EQ(Host({"images", server, "OST_FS1"}, &out, &err), 0) << err;
  EXPECT_EQ(out, "no settled images on OST_FS1\n");
  // Images are listed only once settled; backdating every copy of the image file under all mounts
  // by two minutes stands in for waiting.
  ASSERT_EQ(host_test::Run({"/bin/sh", "-c", "touch -d '-2 minutes' /Velmora/*/OST_FS1/*/" + image + ":" + date +
                                      ":velmora_ost_img"},
                &out, &err),
            0)
      << err;
  ASSERT_EQ(Host({"images", server, "OST_FS1"}, &out, &err), 0) << err;
  EXPECT_EQ(out, image + " " + date + " 3146752 bytes\n");

  ASSERT_EQ(Host({"restore", server, "OST_FS1", image, date, "/opt/Velmora/restored"}, &out, &err), 0) << err;
  EXPECT_TRUE(ReadFile("/opt/Velmora/restored") == original);

  ASSERT_EQ(Host({"delete", server, "OST_FS1", image, date}, &out, &err), 0) << err;
  EXPECT_NE(Host({"image-info", server, "OST_FS1", image, date}, &out, &err), 0);
  // The password must never reach the plug-in's log.
  EXPECT_EQ(LogText().find("sim-password-A"), std::string::npos);
  // An empty JSON list means the simulator saw no protocol violation during the test.
  EXPECT_EQ(sim_->Violations(), "[]\n");
}

// The deliverable's name ("ST" or "MT") becomes the test-name suffix.
INSTANTIATE_TEST_SUITE_P(Deliverables, ImageE2eTest, ::testing::ValuesIn(Deliverables()),
                         [](const ::testing::TestParamInfo<Deliverable>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host_test
