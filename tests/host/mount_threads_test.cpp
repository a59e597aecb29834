// Several threads of a multi-threaded host list the LSUs of one server and back up and restore
// images of one LSU at once through libstspiVelmoraMT.so: the first image calls mount the LSU
// while the others find its mounts, and the LSU ends with exactly one mount per logic IP.
#include <stdlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "image_commands.h"
#include "records.h"
#include "velmora_testbed/appliance_simulator.h"

namespace {

using Table = stspi_entry_points_v11_t;

// A closed server's handle stays valid (the plug-in never frees it): kept reachable here.
std::vector<stsp_server_handle_s*>* g_servers = new std::vector<stsp_server_handle_s*>();

TEST(MountThreads, HostThreadsListAndMountOneLsuAtOnce) {
  host_test::PrepareProductFolders();
  velmora_testbed::ApplianceSimulator sim;
  const std::vector<std::string> ips = sim.logic_ips("A");
  host_test::WriteFile("/opt/Velmora/conf/ost.conf",
                       "PORT=" + std::to_string(sim.port()) + "\nCA_FILE=" + sim.ca_file() + "\n");
  host_test::WriteFile("/opt/Velmora/conf/file_mountIp.txt", "127.0.0.11 A OST_FS1 " + ips.at(0) + " " + ips.at(1) + "\n");
  const char* state = getenv("VELMORA_TESTBED_STATE");
  host_test::WriteFile(std::string(state != nullptr ? state : "/run/velmora-testbed") + "/netbackup.json",
                       R"({"pools": [{"name": "DP_A", "stype": "Velmora", "server": "127.0.0.11",)"
                       R"( "volumes": [{"name": "OST_FS1"}]}]})" "\n");
  host_test::Deliverable mt{};
  for (const host_test::Deliverable& d : host_test::Deliverables()) {
    if (d.multi_threaded) mt = d;
  }
  ASSERT_NE(mt.path, nullptr);
  auto plugin = host_test::LoadAndInit(mt);
  ASSERT_TRUE(plugin);
  ost_host::Session session;
  sts_cred_t cred = ost_host::MakeCredentials("nbuser", "sim-password-A");
  stsp_server_handle_s* server = nullptr;
  ASSERT_EQ(plugin->Call(&Table::open_server, session.def(), "Velmora:127.0.0.11", &cred, "", &server), 0);
  g_servers->push_back(server);

  std::string data;
  for (int i = 0; i < 3 * 65536 + 4096; ++i) data.push_back(static_cast<char>(i * 7 + 3));
  host_test::WriteFile("/opt/Velmora/original", data);

  const int kThreads = 4;
  std::vector<int> listed(kThreads, 0), backups(kThreads, -1), restores(kThreads, -1);
  std::atomic<int> waiting{kThreads};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      stsp_lsu_list_handle_s* list = nullptr;
      if (plugin->Call(&Table::open_lsu_list, server, nullptr, &list) == 0) {
        sts_lsu_name_t name;
        while (plugin->Call(&Table::list_lsu, list, &name) == 0) listed[t]++;
        plugin->Call(&Table::close_lsu_list, list);
      }
      const std::string image = "thread" + std::to_string(t) + "_C1_F1";
      const std::string date = std::to_string(1700000000 + t);
      backups[t] = ost_host::BackupImage(*plugin, server, "OST_FS1", image, date, "/opt/Velmora/original");
      restores[t] = ost_host::RestoreImage(*plugin, server, "OST_FS1", image, date,
                                           "/opt/Velmora/restored" + std::to_string(t));
    });
  }
  for (std::thread& t : threads) t.join();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(listed[t], 2) << t;  // OST_FS1 and OST_FS2
    EXPECT_EQ(backups[t], 0) << t;
    EXPECT_EQ(restores[t], 0) << t;
    EXPECT_TRUE(host_test::ReadFile("/opt/Velmora/restored" + std::to_string(t)) == data) << t;
  }
  // One mount per logic IP, none twice.
  std::string listing;
  ASSERT_EQ(host_test::Run({"/bin/sh", "-c", "mount | grep ' on /Velmora/127.0.0.11/OST_FS1/' | cut -d' ' -f1-5 | sort"},
                           &listing),
            0);
  EXPECT_EQ(listing, ips.at(0) + ":/OST_FS1 on /Velmora/127.0.0.11/OST_FS1/" + ips.at(0) + " type nfs\n" + ips.at(1) +
                         ":/OST_FS1 on /Velmora/127.0.0.11/OST_FS1/" + ips.at(1) + " type nfs\n");
  EXPECT_EQ(plugin->Call(&Table::close_server, server), 0);
  EXPECT_EQ(sim.Violations(), "[]\n");
}

}  // namespace
