// A host process may define a function of the same name as one the plug-in exports. The
// plug-in's own calls must still reach its own function (the deliverables link with -Bsymbolic).
#include <string.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "records.h"
#include "ost/sts_status.h"

// The host's own function of the same name, exported from this executable. Were the plug-in's
// call bound to it, no capability bit would be set.
extern "C" __attribute__((visibility("default"), used)) void set_server_capable(sts_server_info_v8_t*) {}

namespace {

class SymbolicBinding : public ::testing::TestWithParam<host_test::Deliverable> {};

TEST_P(SymbolicBinding, PluginCallsItsOwnFunctions) {
  host_test::PrepareProductFolders();
  auto plugin = host_test::LoadAndInit(GetParam());
  ASSERT_TRUE(plugin);
  ost_host::Session session;
  sts_server_info_t info;
  memset(&info, 0, sizeof info);
  ASSERT_EQ(plugin->GetServerPropByName(session.def(), "Velmora:127.0.0.1", &info), STS_EOK);
  EXPECT_EQ(ost_host::CapabilityNumbers(info).size(), 47u);
}

INSTANTIATE_TEST_SUITE_P(Deliverables, SymbolicBinding, ::testing::ValuesIn(host_test::Deliverables()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
