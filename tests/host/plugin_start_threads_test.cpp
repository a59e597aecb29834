// stspi_init on many threads of a multi-threaded host at once: every start succeeds, fills the
// same record, and the process ends up with one task manager.
#include <string.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "records.h"

namespace {

TEST(PluginStartThreads, ConcurrentStartsInAMultiThreadedHost) {
  host_test::PrepareProductFolders();
  host_test::Deliverable mt{};
  for (const host_test::Deliverable& d : host_test::Deliverables()) {
    if (d.multi_threaded) mt = d;
  }
  ASSERT_NE(mt.path, nullptr);
  auto plugin = host_test::Load(mt);
  ASSERT_TRUE(plugin);
  // Baseline after a first thread has come and gone, so a runtime's helper thread started with
  // it does not count.
  std::thread([] {}).join();
  const int before = host_test::ThreadCount();

  // Called straight through the export, as a host's threads would (the stand-in's own Init
  // keeps state of its own that is not meant for concurrent use).
  auto init = reinterpret_cast<decltype(&stspi_init)>(plugin->Symbol("stspi_init"));
  ASSERT_NE(init, nullptr);

  const int kStarters = 8;
  std::vector<stspi_api_t> records(kStarters);
  std::vector<int> results(kStarters, -1);
  std::atomic<int> waiting{kStarters};
  std::vector<std::thread> starters;
  for (int i = 0; i < kStarters; ++i) {
    starters.emplace_back([&, i] {
      memset(&records[i], 0, sizeof records[i]);
      // All start together, to meet in the plug-in's first-use paths.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      results[i] = init(11, "/usr/openv/lib/ost-plugins/libstspiVelmoraMT.so", &records[i]);
    });
  }
  for (std::thread& t : starters) t.join();
  for (int i = 0; i < kStarters; ++i) {
    EXPECT_EQ(results[i], 0) << i;
    EXPECT_EQ(memcmp(&records[i], &records[0], sizeof records[0]), 0) << i;
  }
  EXPECT_TRUE(ost_host::CheckApiRecord(*plugin, records[0]).empty());
  EXPECT_EQ(host_test::ThreadCount(), before + 1) << "one task manager's worker";
}

}  // namespace
