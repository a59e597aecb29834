// The C++ helper that tests use to start and steer the appliance simulator.
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmora_testbed/appliance_simulator.h"

namespace {

TEST(ApplianceSimulatorClient, StartsAndReportsHowToReachIt) {
  velmora_testbed::ApplianceSimulator sim;
  EXPECT_GT(sim.port(), 0);
  struct stat st;
  EXPECT_EQ(stat(sim.ca_file().c_str(), &st), 0) << sim.ca_file();
  EXPECT_EQ(sim.addresses("A"), (std::vector<std::string>{"127.0.0.11", "127.0.0.12"}));
  EXPECT_EQ(sim.logic_ips("B"), (std::vector<std::string>{"127.0.1.21", "127.0.1.22"}));
  EXPECT_EQ(sim.user("A"), "nbuser");
  EXPECT_EQ(stat((sim.root("A") + "/OST_FS1").c_str(), &st), 0);

  std::string info = sim.Control("GET", "/info");
  EXPECT_NE(info.find(sim.deviceid("B")), std::string::npos) << info;
  EXPECT_NE(sim.Control("POST", "/faults", R"({"action": "drop", "count": 1})").find("\"id\""),
            std::string::npos);
  EXPECT_THROW(sim.Control("POST", "/faults", R"({"action": "no such action"})"), std::runtime_error);
}

}  // namespace
