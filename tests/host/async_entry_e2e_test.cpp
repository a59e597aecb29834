// The asynchronous entry points through the entry table of the real deliverables, where no image
// is needed: ids never handed out and names never registered are not found, argument checks
// queue nothing, and a closed server's handle still answers. (Queued reads and writes of real
// images: tests/image/async_entry_test.cpp and async_image_e2e_test.cpp.)
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "records.h"
#include "ost/sts_status.h"

namespace host_test {
namespace {

using Table = stspi_entry_points_v11_t;

class AsyncEntryE2e : public ::testing::TestWithParam<Deliverable> {};

TEST_P(AsyncEntryE2e, UnknownIdsAndNamesAndArgumentChecks) {
  PrepareProductFolders();
  auto plugin = LoadAndInit(GetParam());
  ASSERT_TRUE(plugin);
  ost_host::Session session;
  sts_cred_t cred = ost_host::MakeCredentials("nbuser", "secret");
  stsp_server_handle_s* server = nullptr;
  ASSERT_EQ(plugin->Call(&Table::open_server, session.def(), "Velmora:127.0.0.1", &cred, "", &server), 0);
  static auto* kept = new std::vector<stsp_server_handle_s*>();  // the plug-in never releases a server handle
  kept->push_back(server);

  sts_opname_v11_t name = ost_host::MakeOpName("never-queued");
  stsp_opid_t stranger = reinterpret_cast<stsp_opid_t>(&cred);  // an address the plug-in never handed out
  sts_aioresult_v11_t result;
  memset(&result, 0xee, sizeof result);
  EXPECT_EQ(plugin->Call(&Table::async_wait, session.def(), stranger, 1, &result), STS_EINVAL);
  EXPECT_EQ(plugin->Call(&Table::async_cancel, session.def(), stranger), STS_EINVAL);
  EXPECT_EQ(plugin->Call(&Table::named_async_wait, server, name, 1, &result), STS_EINVAL);
  EXPECT_EQ(plugin->Call(&Table::named_async_cancel, server, name), STS_EINVAL);
  EXPECT_EQ(plugin->Call(&Table::named_async_status, server, name), STS_EINVAL);
  EXPECT_EQ(result.aio_status, static_cast<int32_t>(0xeeeeeeee));  // untouched

  char buffer[512];
  stsp_opid_s* id = nullptr;
  EXPECT_EQ(plugin->Call(&Table::async_read_image, static_cast<stsp_image_handle_s*>(nullptr),
                         static_cast<void*>(buffer), sts_uint64_t(512), sts_uint64_t(0), &id),
            STS_EINVAL);
  EXPECT_EQ(plugin->Call(&Table::async_write_image, static_cast<stsp_image_handle_s*>(nullptr),
                         static_cast<sts_stat_t*>(nullptr), static_cast<void*>(buffer), sts_uint64_t(512),
                         sts_uint64_t(0), &id),
            STS_EINVAL);
  EXPECT_EQ(id, nullptr);
  EXPECT_EQ(plugin->Call(&Table::named_async_cancel, static_cast<stsp_server_handle_s*>(nullptr), name), STS_EINVAL);
  EXPECT_NE(LogText().find("Enter to stspi_named_async_cancel_v11"), std::string::npos);

  ASSERT_EQ(plugin->Call(&Table::close_server, server), 0);
  EXPECT_EQ(plugin->Call(&Table::named_async_status, server, name), STS_EINVAL);
  EXPECT_EQ(plugin->Call(&Table::named_async_wait, server, name, 0, &result), STS_EINVAL);
}

INSTANTIATE_TEST_SUITE_P(Deliverables, AsyncEntryE2e, ::testing::ValuesIn(Deliverables()),
                         [](const ::testing::TestParamInfo<Deliverable>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace host_test
