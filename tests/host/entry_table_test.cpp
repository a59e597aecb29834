// The entry table as the host receives it from stspi_init: every slot of an entry point that the
// plug-in has holds that entry point, and the test names every slot that is still empty.
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using host_test::Deliverable;

// Entry points still on their way; each leaves this list when it lands in the table. Empty:
// every entry point the host names is in its slot.
const std::vector<std::string> kNotYetInTheTable = {};

class EntryTable : public ::testing::TestWithParam<Deliverable> {
 protected:
  void SetUp() override { host_test::PrepareProductFolders(); }
};

TEST_P(EntryTable, EverySlotOfAnEntryPointIsFilled) {
  auto plugin = host_test::LoadAndInit(GetParam());
  ASSERT_TRUE(plugin);
  ASSERT_NE(plugin->table(), nullptr);
  const std::set<std::string> pending(kNotYetInTheTable.begin(), kNotYetInTheTable.end());
  auto slots = reinterpret_cast<void* const*>(plugin->table());
  const char* const* names = StspiSlotNames();
  std::string empty;
  std::string landed;
  for (int k = 0; k < STSPI_ENTRY_SLOTS; ++k) {
    if (names[k] == nullptr) {
      EXPECT_EQ(slots[k], nullptr) << "slot " << k << " is unused by the host";
      continue;
    }
    if (slots[k] == nullptr) {
      empty += " " + std::to_string(k) + ":" + names[k];
      EXPECT_TRUE(pending.count(names[k]) == 1) << "slot " << k << " (" << names[k] << ") is empty";
      continue;
    }
    EXPECT_EQ(slots[k], plugin->Symbol(names[k])) << "slot " << k << " is not " << names[k];
    if (pending.count(names[k]) == 1) landed += std::string(" ") + names[k];
  }
  std::cout << "empty slots:" << (empty.empty() ? " none" : empty) << "\n";
  if (!landed.empty()) {
    std::cout << "now in the table, to leave kNotYetInTheTable:" << landed << "\n";
  }
}

INSTANTIATE_TEST_SUITE_P(Deliverables, EntryTable, ::testing::ValuesIn(host_test::Deliverables()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
