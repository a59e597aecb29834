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

// The host's slot order, written out here on its own so that it never drifts together with the
// table or the name list of the plug-in's header: slot number and exported name, null for a
// slot the host leaves unused.
struct SlotName {
  int slot;
  const char* name;
};
const SlotName kHostSlotOrder[] = {
    {0, nullptr},
    {1, "stspi_async_read_image_v11"},
    {2, "stspi_async_wait_v11"},
    {3, "stspi_async_write_image_v11"},
    {4, "stspi_claim_v11"},
    {5, "stspi_close_evchannel_v11"},
    {6, "stspi_close_image_v11"},
    {7, "stspi_close_image_list_v11"},
    {8, "stspi_close_lsu_list_v11"},
    {9, "stspi_close_server_v11"},
    {10, "stspi_copy_extent_v11"},
    {11, "stspi_create_image_v11"},
    {12, "stspi_delete_event_v11"},
    {13, nullptr},
    {14, "stspi_delete_image_v11"},
    {15, "stspi_get_event_v11"},
    {16, nullptr},
    {17, nullptr},
    {18, "stspi_get_image_prop_v11"},
    {19, "stspi_get_image_prop_byname_v11"},
    {20, "stspi_get_lsu_prop_byname_v11"},
    {21, "stspi_get_server_prop_v11"},
    {22, "stspi_get_server_prop_byname_v11"},
    {23, nullptr},
    {24, nullptr},
    {25, "stspi_list_image_v11"},
    {26, "stspi_list_lsu_v11"},
    {27, "stspi_open_evchannel_v11"},
    {28, "stspi_open_lsu_list_v11"},
    {29, "stspi_open_server_v11"},
    {30, "stspi_open_target_server_v11"},
    {31, "stspi_open_image_v11"},
    {32, nullptr},
    {33, "stspi_open_image_list_v11"},
    {34, "stspi_read_image_v11"},
    {35, "stspi_terminate_v11"},
    {36, "stspi_write_image_v11"},
    {37, nullptr},
    {38, "stspi_label_lsu_v11"},
    {39, "stspi_read_image_meta_v11"},
    {40, "stspi_write_image_meta_v11"},
    {41, "stspi_async_cancel_v11"},
    {42, "stspi_async_copy_image_v11"},
    {43, "stspi_copy_image_v11"},
    {44, "stspi_get_event_payload_v11"},
    {45, "stspi_named_async_cancel_v11"},
    {46, "stspi_named_async_copy_image_v11"},
    {47, "stspi_named_async_status_v11"},
    {48, "stspi_named_async_wait_v11"},
    {49, "stspi_get_server_config_v11"},
    {50, "stspi_set_server_config_v11"},
    {51, "stspi_begin_copy_image_v11"},
    {52, "stspi_end_copy_image_v11"},
    {53, "stspi_async_end_copy_image_v11"},
    {54, "stspi_named_async_end_copy_image_v11"},
    {55, "stspi_get_lsu_replication_prop_v11"},
    {56, nullptr},
};

TEST_P(Exports, TableSlotsAreTheExportedFunctions) {
  auto plugin = host_test::LoadAndInit(GetParam());
  ASSERT_TRUE(plugin);
  ASSERT_NE(plugin->table(), nullptr);
  auto slots = reinterpret_cast<void* const*>(plugin->table());
  ASSERT_EQ(sizeof(kHostSlotOrder) / sizeof(kHostSlotOrder[0]), static_cast<size_t>(STSPI_ENTRY_SLOTS));
  ASSERT_EQ(sizeof(stspi_entry_points_v11_t), sizeof(void*) * STSPI_ENTRY_SLOTS);
  for (int k = 0; k < STSPI_ENTRY_SLOTS; ++k) {
    const SlotName& expected = kHostSlotOrder[k];
    ASSERT_EQ(expected.slot, k) << "the list above must name every slot in order";
    SCOPED_TRACE("slot " + std::to_string(k));
    if (expected.name == nullptr) {
      EXPECT_EQ(slots[k], nullptr);
      continue;
    }
    // A filled slot is the exported function of its name; an entry point not built yet leaves
    // both the slot and the export empty.
    EXPECT_EQ(slots[k], plugin->Symbol(expected.name)) << expected.name;
  }
  for (const char* name : kBuiltEntryPoints) {
    EXPECT_NE(plugin->Symbol(name), nullptr) << name;
  }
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
  for (const SlotName& entry : kHostSlotOrder) {
    if (slots[entry.slot] != nullptr && entry.name != nullptr) expected.insert(entry.name);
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
