// stspi_init through the host stand-in: the API record byte for byte, the disk type from the
// plug-in's path, start-up twice, a key library that cannot start, and a null record.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "fixture.h"
#include "records.h"
#include "ost/sts_status.h"

namespace {

using host_test::Deliverable;

class PluginStart : public ::testing::TestWithParam<Deliverable> {
 protected:
  void SetUp() override { host_test::PrepareProductFolders(); }
};

// A record larger than the fields the plug-in knows, as the host's is.
struct HostApiRecord {
  stspi_api_t api;
  unsigned char host_tail[432];
};
static_assert(sizeof(HostApiRecord) == 1024, "host record");

const uint8_t kFill = 0xAB;

// Checks every byte the plug-in may write, and that every other byte still holds the fill.
void ExpectApiRecord(const ost_host::Plugin& plugin, const HostApiRecord& rec, const std::string& disk_type) {
  const stspi_api_t& api = rec.api;
  EXPECT_EQ(api.version, 11u);
  EXPECT_EQ(api.entry_points, plugin.Symbol("PluginEntryPoints_v11"));
  EXPECT_NE(api.entry_points, nullptr);
  ASSERT_NE(memchr(api.disk_type, 0, sizeof api.disk_type), nullptr);
  EXPECT_EQ(std::string(api.disk_type), disk_type);
  EXPECT_STREQ(api.label, "Velmora OST Plugin");
  EXPECT_EQ(api.host_word_528, 1u);
  EXPECT_EQ(api.host_word_532, 1u);
  EXPECT_EQ(api.host_word_536, 11u);
  EXPECT_EQ(api.host_word_544, 1u);
  EXPECT_EQ(api.host_word_552, 11u);
  // The build version is copied whole: the text, then zeros to the end of the 32 bytes.
  char build[32] = "v1.3.0 20230731";
  EXPECT_EQ(memcmp(api.build_version, build, sizeof build), 0);
  // Disk type and label: the text and its terminator are written; their other bytes are the
  // plug-in's to leave or clear. Bytes outside the listed fields are the host's.
  auto written = [&](size_t off) {
    if (off < 16) return true;
    if (off < 48) return off - 16 <= disk_type.size();
    if (off < 80) return off - 48 <= strlen("Velmora OST Plugin");
    return off >= 528 && off < 592;
  };
  auto bytes = reinterpret_cast<const unsigned char*>(&rec);
  for (size_t off = 0; off < sizeof rec; ++off) {
    if (off >= 16 && off < 80 && !written(off)) continue;  // inside a text field, behind its NUL
    if (!written(off)) {
      EXPECT_EQ(bytes[off], kFill) << "host byte " << off << " was changed";
    }
  }
}

struct PathCase {
  const char* path;  // null: no path given
  std::string disk_type;
};

TEST_P(PluginStart, ApiRecordByteForByteAndDiskTypeFromPath) {
  const std::string dir = "/usr/openv/lib/ost-plugins/libstspi";
  const std::string longType(32, 'T');
  const std::string fitType(31, 'F');
  const std::vector<PathCase> cases = {
      {"/usr/openv/lib/ost-plugins/libstspiVelmora.so", "Velmora"},
      {"/usr/openv/lib/ost-plugins/libstspiVelmoraMT.so", "Velmora"},
      {"/usr/openv/lib/ost-plugins/libstspi.so", "Velmora"},  // empty type: the product's
      {"/tmp/x.so", "Velmora"},
      {nullptr, "Velmora"},
      {"/usr/openv/lib/ost-plugins/libstspiAcme.so", "Acme"},
      {"/usr/openv/lib/ost-plugins/libstspiAcmeMT.so", "Acme"},
      {"/usr/openv/lib/ost-plugins/libstspiAcme", "Acme"},  // no ".so": to the end
      // The directory anywhere in the path: the type still starts right behind it.
      {"/chroot/usr/openv/lib/ost-plugins/libstspiAcme.so", "Acme"},
  };
  auto plugin = host_test::Load(GetParam());
  ASSERT_TRUE(plugin);
  auto run = [&](const char* path, const std::string& expected) {
    SCOPED_TRACE(path != nullptr ? path : "(no path)");
    HostApiRecord rec;
    ost_host::FillPattern(&rec, sizeof rec, kFill);
    ASSERT_EQ(plugin->Init(11, path, &rec.api), 0);
    ExpectApiRecord(*plugin, rec, expected);
    EXPECT_NE(host_test::LogText().find("DiskType type:" + (expected.empty() ? std::string() : expected) + "]"),
              std::string::npos);
  };
  for (const auto& c : cases) run(c.path, c.disk_type);
  // A type that does not fit the 32-byte field leaves it empty; 31 characters still fit.
  std::string longPath = dir + longType + ".so";
  std::string fitPath = dir + fitType + ".so";
  {
    HostApiRecord rec;
    ost_host::FillPattern(&rec, sizeof rec, kFill);
    ASSERT_EQ(plugin->Init(11, longPath.c_str(), &rec.api), 0);
    EXPECT_EQ(rec.api.disk_type[0], '\0');
    EXPECT_NE(host_test::LogText().find("DiskType type:" + longType + "]"), std::string::npos);
  }
  run(fitPath.c_str(), fitType);
  std::string log = host_test::LogText();
  EXPECT_NE(log.find("[DBG][GetDiskType startPos:35, endPos:42, length:7]"), std::string::npos) << log;
  EXPECT_NE(log.find("[DBG][GetDiskType startPos:35, endPos:-1, length:-1]"), std::string::npos) << log;
}

// Start-ups that count the plug-in's threads (the ThreadSanitizer build runs every *Threads suite).
class PluginStartThreads : public PluginStart {};

TEST_P(PluginStartThreads, TwiceGivesTheSameRecordAndOneTaskManager) {
  auto plugin = host_test::Load(GetParam());
  ASSERT_TRUE(plugin);
  const char* path = "/usr/openv/lib/ost-plugins/libstspiVelmora.so";
  int before = host_test::ThreadCount();
  HostApiRecord first, second;
  ost_host::FillPattern(&first, sizeof first, kFill);
  ost_host::FillPattern(&second, sizeof second, kFill);
  ASSERT_EQ(plugin->Init(11, path, &first.api), 0);
  int afterFirst = host_test::ThreadCount();
  ASSERT_EQ(plugin->Init(11, path, &second.api), 0);
  EXPECT_EQ(memcmp(&first, &second, sizeof first), 0);
  EXPECT_EQ(afterFirst, before + 1) << "the task manager's worker";
  EXPECT_EQ(host_test::ThreadCount(), afterFirst) << "a second start makes no second manager";
  EXPECT_TRUE(ost_host::CheckApiRecord(*plugin, second.api).empty());
  EXPECT_TRUE(host_test::FileExists("/opt/Velmora/torv/token.ini"));
  std::string log = host_test::LogText();
  EXPECT_NE(log.find("[INFO][stspi_init: /usr/openv/lib/ost-plugins/libstspiVelmora.so]"), std::string::npos) << log;
  EXPECT_NE(log.find("[DBG][stspi_init STS_EOK]"), std::string::npos) << log;
}

TEST_P(PluginStartThreads, KeyLibraryFailureFillsTheRecordAndStartsNoWorker) {
  // Without its directory the session file cannot be created.
  ASSERT_EQ(rmdir("/opt/Velmora/torv"), 0);
  auto plugin = host_test::Load(GetParam());
  ASSERT_TRUE(plugin);
  int before = host_test::ThreadCount();
  HostApiRecord rec;
  ost_host::FillPattern(&rec, sizeof rec, kFill);
  EXPECT_EQ(plugin->Init(11, "/usr/openv/lib/ost-plugins/libstspiVelmora.so", &rec.api), STS_ESERVER);
  ExpectApiRecord(*plugin, rec, "Velmora");
  EXPECT_EQ(host_test::ThreadCount(), before);
  std::string log = host_test::LogText();
  EXPECT_NE(log.find("[ERR][Failed to init TORV]"), std::string::npos) << log;
  EXPECT_EQ(log.find("stspi_init STS_EOK"), std::string::npos);
  // Once the folder is there, a new start succeeds and makes the manager.
  ASSERT_EQ(mkdir("/opt/Velmora/torv", 0755), 0);
  EXPECT_EQ(plugin->Init(11, "/usr/openv/lib/ost-plugins/libstspiVelmora.so", &rec.api), 0);
  EXPECT_EQ(host_test::ThreadCount(), before + 1);
}

TEST_P(PluginStartThreads, NullRecordDoesNothing) {
  auto plugin = host_test::Load(GetParam());
  ASSERT_TRUE(plugin);
  int before = host_test::ThreadCount();
  EXPECT_EQ(plugin->Init(11, "/usr/openv/lib/ost-plugins/libstspiVelmora.so", nullptr), STS_EINVAL);
  EXPECT_FALSE(host_test::FileExists(host_test::kLogFile)) << host_test::LogText();
  EXPECT_FALSE(host_test::FileExists("/opt/Velmora/torv/token.ini"));
  EXPECT_EQ(host_test::ThreadCount(), before);
}

TEST_P(PluginStartThreads, TerminateChangesNothing) {
  auto plugin = host_test::LoadAndInit(GetParam());
  ASSERT_TRUE(plugin);
  int threads = host_test::ThreadCount();
  EXPECT_EQ(plugin->Terminate(), 0);
  EXPECT_EQ(plugin->Terminate(), 0);
  EXPECT_EQ(host_test::ThreadCount(), threads);
  EXPECT_EQ(plugin->Claim("Velmora:127.0.0.1"), 0);
  EXPECT_NE(host_test::LogText().find("[DBG][stspi_terminate_v11 STS_EOK]"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Deliverables, PluginStart, ::testing::ValuesIn(host_test::Deliverables()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Deliverables, PluginStartThreads, ::testing::ValuesIn(host_test::Deliverables()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
