// The C++ helper that tests use to start and steer the appliance simulator.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "velmora_testbed/appliance_simulator.h"

namespace {

// Constructing ApplianceSimulator starts the simulator. The accessors then report its port, CA
// file, the addresses and logic IPs per appliance name, the user, and each appliance's root folder
// holding its file system folders.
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
  // Control throws std::runtime_error when the simulator rejects a request, here a fault with an
  // unknown action; a valid fault reply carries its "id".
  EXPECT_THROW(sim.Control("POST", "/faults", R"({"action": "no such action"})"), std::runtime_error);
}

TEST(ApplianceSimulatorClient, ViolationsSizeLimitAndReplication) {
  velmora_testbed::ApplianceSimulator sim;
  // No violations yet means an empty JSON array followed by a line feed.
  EXPECT_EQ(sim.Violations(), "[]\n");

  // A file system that holds 64 KiB at most: a larger write comes up short, then fails.
  sim.LimitSize("A", "OST_FS2", 64 << 10);
  std::string image = sim.root("A") + "/OST_FS2/image";
  int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string block(16 << 10, 'x');
  size_t written = 0;
  ssize_t n = 0;
  while ((n = write(fd, block.data(), block.size())) > 0) written += static_cast<size_t>(n);
  // errno is saved before close, which may change it.
  int write_errno = errno;
  close(fd);
  EXPECT_EQ(n, -1);
  EXPECT_EQ(write_errno, ENOSPC);
  EXPECT_LE(written, size_t{64} << 10);

  // Replication from appliance A creates the snapshot on B's copy of the file system, which the
  // stat below finds.
  std::string reply = sim.Replicate("A", "OST_FS1");
  EXPECT_NE(reply.find("rep_1_10"), std::string::npos) << reply;
  struct stat st;
  EXPECT_EQ(stat((sim.root("B") + "/OST_FS1/.snapshot/rep_1_10").c_str(), &st), 0);
  EXPECT_THROW(sim.Replicate("B", "OST_FS1"), std::runtime_error);  // B holds the secondary side
  EXPECT_THROW(sim.LimitSize("A", "NO_SUCH_FS", 1), std::runtime_error);
  EXPECT_EQ(velmora_testbed::ApplianceSimulator::Quote("a\"b\\c\n"), "\"a\\\"b\\\\c\\u000a\"");
}

}  // namespace
