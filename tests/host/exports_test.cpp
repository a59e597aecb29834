// What each deliverable exports: the entry table against the exported functions, the
// multi-threaded marker, and the dynamic symbol table as `nm -D` shows it.
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using host_test::Deliverable;

class Exports : public ::testing::TestWithParam<Deliverable> {
 protected:
  void SetUp() override { host_test::PrepareProductFolders(); }
};

// Entry points built so far; each later one joins this list when it lands.
const char* const kBuiltEntryPoints[] = {"stspi_claim_v11", "stspi_get_server_prop_byname_v11",
                                         "stspi_terminate_v11"};

TEST_P(Exports, TableSlotsAreTheExportedFunctions) {
  auto plugin = host_test::LoadAndInit(GetParam());
  ASSERT_TRUE(plugin);
  ASSERT_NE(plugin->table(), nullptr);
  auto slots = reinterpret_cast<void* const*>(plugin->table());
  const char* const* names = StspiSlotNames();
  for (int k = 0; k < STSPI_ENTRY_SLOTS; ++k) {
    SCOPED_TRACE("slot " + std::to_string(k));
    if (names[k] == nullptr) {
      EXPECT_EQ(slots[k], nullptr);
      continue;
    }
    // A filled slot is the exported function of its name; an empty one has no export.
    EXPECT_EQ(slots[k], plugin->Symbol(names[k])) << names[k];
  }
  for (const char* name : kBuiltEntryPoints) {
    EXPECT_NE(plugin->Symbol(name), nullptr) << name;
  }
  // The slots for the null entries of the host's order stay null: 0, 13, 16, 17, 23, 24, 32, 37, 56.
  for (int k : {0, 13, 16, 17, 23, 24, 32, 37, 56}) EXPECT_EQ(names[k], nullptr) << k;
}

TEST_P(Exports, MultiThreadedMarkerOnlyInTheMtDeliverable) {
  auto plugin = host_test::Load(GetParam());
  ASSERT_TRUE(plugin);
  auto marker = static_cast<const int*>(plugin->Symbol("stspi_ismt"));
  if (GetParam().multi_threaded) {
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(*marker, 0);
  } else {
    EXPECT_EQ(marker, nullptr);
  }
}

TEST_P(Exports, DynamicSymbolsAreExactlyTheIntendedOnes) {
  auto plugin = host_test::LoadAndInit(GetParam());
  ASSERT_TRUE(plugin);
  std::set<std::string> expected = {"stspi_init",  "PluginEntryPoints_v11", "evc_srvs",
                                    "g_ost",       "GetDiskType",           "set_server_capable"};
  if (GetParam().multi_threaded) expected.insert("stspi_ismt");
  auto slots = reinterpret_cast<void* const*>(plugin->table());
  const char* const* names = StspiSlotNames();
  for (int k = 0; k < STSPI_ENTRY_SLOTS; ++k) {
    if (slots[k] != nullptr) expected.insert(names[k]);
  }

  std::string out, err;
  ASSERT_EQ(host_test::Run({"/usr/bin/nm", "-D", "--defined-only", GetParam().path}, &out, &err), 0) << err;
  std::set<std::string> defined;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string value, type, name;
    if (fields >> value >> type >> name) defined.insert(name);
  }
  EXPECT_EQ(defined, expected) << out;
}

INSTANTIATE_TEST_SUITE_P(Deliverables, Exports, ::testing::ValuesIn(host_test::Deliverables()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
