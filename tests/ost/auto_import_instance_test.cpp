// The one import service instance: first calls on many threads at once all get the same one.
#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "replication/AutoImportThread.h"

namespace {

TEST(AutoImportThreadThreads, FirstCallsOnManyThreadsGiveOneInstance) {
  const int kCallers = 16;
  std::vector<AutoImportThread*> got(kCallers, nullptr);
  std::atomic<int> waiting{kCallers};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      got[i] = AutoImportThread::getInstance();
    });
  }
  for (std::thread& t : callers) t.join();
  std::set<AutoImportThread*> distinct(got.begin(), got.end());
  ASSERT_EQ(distinct.size(), 1u);
  EXPECT_NE(*distinct.begin(), nullptr);
  EXPECT_EQ(AutoImportThread::getInstance(), *distinct.begin());
}

}  // namespace
