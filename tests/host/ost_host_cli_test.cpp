// The ost-host command line against the real deliverables.
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using host_test::Deliverable;

class OstHostCli : public ::testing::TestWithParam<Deliverable> {
 protected:
  void SetUp() override {
    host_test::PrepareProductFolders();
    host_test::WriteFile("/opt/Velmora/conf/disk_type.txt", "Acme\n");
  }
  int Run(std::vector<std::string> args, std::string* out, std::string* err = nullptr) {
    args.insert(args.begin(), {VELMORA_OST_HOST, "--plugin", GetParam().path});
    return host_test::Run(args, out, err);
  }
};

TEST_P(OstHostCli, ServerInfoPrintsTheProperties) {
  std::string out, err;
  ASSERT_EQ(Run({"server-info", "Velmora:127.0.0.1"}, &out, &err), 0) << out << err;
  EXPECT_NE(out.find("server name:     127.0.0.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("server flags:    0x00000f5d\n"), std::string::npos) << out;
  EXPECT_NE(out.find("capabilities:    47 set: 10 20 30 40 50 60 70 80 90 100 120 130 140 150 160 170 190 200 "
                     "210 220 230 240 250 260 270 310 330 350 380 390 410 440 480 481 490 500 510 520 530 540 "
                     "550 560 570 580 590 600 610\n"),
            std::string::npos)
      << out;
}

TEST_P(OstHostCli, ErrorsShowCodeAndText) {
  std::string out, err;
  EXPECT_EQ(Run({"server-info", "Bad:127.0.0.1"}, &out, &err), 1);
  EXPECT_NE(err.find("2060022 (software error)"), std::string::npos) << err;
  EXPECT_EQ(Run({"claim", "Other:127.0.0.1"}, &out, &err), 1);
  EXPECT_NE(out.find("not claimed: Other:127.0.0.1: 2060009 (object not claimed by a plug-in)"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(Run({"claim", "Acme:127.0.0.1"}, &out), 0);
  EXPECT_NE(out.find("claimed: Acme:127.0.0.1\n"), std::string::npos) << out;
  EXPECT_EQ(Run({"frobnicate"}, &out, &err), 2);
  EXPECT_EQ(host_test::Run({VELMORA_OST_HOST, "--plugin", "/nonexistent.so", "init"}, &out, &err), 2);
}

TEST_P(OstHostCli, InitShowsTheApiRecord) {
  std::string out, err;
  ASSERT_EQ(Run({"init"}, &out, &err), 0) << out << err;
  EXPECT_NE(out.find("interface version: 11\n"), std::string::npos) << out;
  EXPECT_NE(out.find("disk type:         Velmora\n"), std::string::npos) << out;
  EXPECT_NE(out.find("label:             Velmora OST Plugin\n"), std::string::npos) << out;
  EXPECT_NE(out.find("build version:     v1.3.0 20230731\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("problem:"), std::string::npos) << out;
}

TEST_P(OstHostCli, GoesOnWhenOnlyTheKeyLibraryCannotStart) {
  ASSERT_EQ(rmdir("/opt/Velmora/torv"), 0);
  std::string out, err;
  EXPECT_EQ(Run({"init"}, &out, &err), 1);
  EXPECT_NE(err.find("stspi_init: 2060026 (invalid server name)"), std::string::npos) << err;
  out.clear();
  EXPECT_EQ(Run({"server-info", "Velmora:127.0.0.1"}, &out, &err), 0) << err;
  EXPECT_NE(out.find("server flags:    0x00000f5d\n"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(Deliverables, OstHostCli, ::testing::ValuesIn(host_test::Deliverables()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
