// The key library inside the real deliverables, started by ost-host: the key store files that a
// first start makes and an independent reader opens with the component from ost.conf, their
// reuse by a later start, a malformed component, and five hosts starting at the same moment.
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

using host_test::Deliverable;

const char kMaster[] = "/opt/Velmora/torv_store.txt";
const char kBackup[] = "/opt/Velmora/torv_store_bak.txt";
const char kComponent[] = "5a5b5c5d5e5f606162636465666768696a6b6c6d6e6f70717273747576777879";

// The reader's verdict on a key store file: its exit status and its JSON.
int ReadStore(const std::string& path, const std::string& component, std::string* json) {
  const char* src = getenv("VELMORA_SOURCE_DIR");
  std::string tool = std::string(src != nullptr ? src : ".") + "/tests/keylib/tools/torv_ksf.py";
  return host_test::Run({"/usr/bin/python3", tool, "read", path, component}, json);
}

class KeyStoreStart : public ::testing::TestWithParam<Deliverable> {
 protected:
  void SetUp() override {
    host_test::PrepareProductFolders();
    host_test::WriteFile("/opt/Velmora/conf/ost.conf", std::string("PORT=8088\nTORV_RK_COMPONENT=") + kComponent + "\n");
  }
  int Init(std::string* out, std::string* err) {
    return host_test::Run({VELMORA_OST_HOST, "--plugin", GetParam().path, "init"}, out, err);
  }
};

TEST_P(KeyStoreStart, FirstStartMakesTheStoreThatTheReaderOpens) {
  std::string out, err;
  ASSERT_EQ(Init(&out, &err), 0) << out << err;
  EXPECT_EQ(out.find("problem:"), std::string::npos) << out;
  for (const char* path : {kMaster, kBackup}) {
    SCOPED_TRACE(path);
    std::string json;
    EXPECT_EQ(ReadStore(path, kComponent, &json), 0) << json;
    EXPECT_NE(json.find("\"domain\": 0"), std::string::npos) << json;
    EXPECT_NE(json.find("\"mk_num\": 1"), std::string::npos) << json;
    struct stat st;
    ASSERT_EQ(stat(path, &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
  EXPECT_TRUE(host_test::FileExists("/opt/Velmora/torv/token.ini"));
  // A later start reuses both files as they are.
  std::string master = host_test::ReadFile(kMaster);
  std::string backup = host_test::ReadFile(kBackup);
  ASSERT_EQ(Init(&out, &err), 0) << out << err;
  EXPECT_EQ(host_test::ReadFile(kMaster), master);
  EXPECT_EQ(host_test::ReadFile(kBackup), backup);
}

TEST_P(KeyStoreStart, MalformedComponentFailsTheStart) {
  host_test::WriteFile("/opt/Velmora/conf/ost.conf", "TORV_RK_COMPONENT=0123\n");
  std::string out, err;
  EXPECT_EQ(Init(&out, &err), 1);
  EXPECT_NE(err.find("stspi_init: 2060026"), std::string::npos) << err;
  EXPECT_FALSE(host_test::FileExists(kMaster)) << "never a silent fall-back to the default";
  std::string log = host_test::LogText();
  EXPECT_NE(log.find("[ERR][TORV_RK_COMPONENT in ost.conf is not 64 hexadecimal digits.]"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERR][Initialze TORV failed!]"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERR][Failed to init TORV]"), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Deliverables, KeyStoreStart, ::testing::ValuesIn(host_test::Deliverables()),
                         [](const auto& info) { return std::string(info.param.name); });

// Five hosts that load the plug-in at the same moment end with one key store.
class KeyStoreStartThreads : public KeyStoreStart {};

TEST_P(KeyStoreStartThreads, FiveHostsAtOnceEndWithOneStore) {
  const int kHosts = 5;
  std::vector<int> codes(kHosts, -1);
  std::vector<std::string> outs(kHosts), errs(kHosts);
  std::vector<std::thread> hosts;
  for (int i = 0; i < kHosts; ++i) {
    hosts.emplace_back([&, i] { codes[i] = Init(&outs[i], &errs[i]); });
  }
  for (auto& h : hosts) h.join();
  for (int i = 0; i < kHosts; ++i) {
    EXPECT_EQ(codes[i], 0) << outs[i] << errs[i];
  }
  std::string master, backup;
  EXPECT_EQ(ReadStore(kMaster, kComponent, &master), 0) << master;
  EXPECT_EQ(ReadStore(kBackup, kComponent, &backup), 0) << backup;
  EXPECT_NE(master.find("\"mk_num\": 1"), std::string::npos) << master;
  EXPECT_EQ(host_test::ReadFile(kMaster), host_test::ReadFile(kBackup));
}

INSTANTIATE_TEST_SUITE_P(Deliverables, KeyStoreStartThreads, ::testing::ValuesIn(host_test::Deliverables()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
