// LSU objects: capacity figures, refused records and names, the host's LSU record byte by byte,
// usage figures that do not grow, the mount choice and the label.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../common/UnderFault.h"
#include "common/Common.h"
#include "lsu_peer.h"
#include "lsu/VelmoraLSU.h"
#include "lsu/VelmoraStorageServer.h"
#include "lsu_fixture.h"
#include "ost/stsp_handles.h"

namespace {

using lsutest::LogText;
using lsutest::Parse;
using lsutest::Prepare;

// The host value shows up as the second component of the image paths the tests expect.
ServerInfo ServerA() {
  ServerInfo s;
  s.serverIP = "127.0.0.11";
  s.host = "127.0.0.11";
  s.port = "1";
  s.userName = "nbuser";
  s.password = "secret";
  s.diskType = "Velmora";
  return s;
}

// The figure counts 512-byte sectors, so 2097152 gives 1073741824 bytes, from text or from a JSON
// number. Leading spaces and a '+' are accepted and trailing letters ignored, so "  12abc" gives
// 12 sectors; negatives, fractions, null and empty give 0. 2^55 − 1 sectors make 2^64 − 512 bytes,
// the largest that fits; one sector more saturates at UINT64_MAX.
TEST(LsuCapacity, SectorCountsTable) {
  struct Case {
    const char* json;
    sts_uint64_t bytes;
  } cases[] = {
      {"\"2097152\"", 1073741824ull},
      {"2097152", 1073741824ull},       // a JSON number instead of text
      {"\"  12abc\"", 12ull * 512},
      {"\"+7\"", 7ull * 512},
      {"\"abc\"", 0},
      {"\"\"", 0},
      {"\"-5\"", 0},                    // never a negative size
      {"-5", 0},
      {"1.5", 0},
      {"null", 0},
      {"\"36028797018963967\"", 36028797018963967ull * 512},  // the largest that fits
      {"\"36028797018963968\"", UINT64_MAX},                  // beyond: saturates
      {"\"99999999999999999999999\"", UINT64_MAX},
  };
  for (const Case& c : cases) {
    // Each case is wrapped in a one-element array and taken back out, so a bare number, string or
    // null parses as one document.
    EXPECT_EQ(SectorsToBytes(Parse(std::string("[") + c.json + "]")[0]), c.bytes) << c.json;
  }
}

// Used is capacity minus available: 1073741824 − 536870912 = 536870912; more free than size gives
// 0 rather than wrapping, and an available of "-3" reads as 0, so used equals the whole 100 × 512
// = 51200.
TEST(LsuRefresh, FiguresOfAFileSystemRecord) {
  Prepare();
  struct Case {
    const char* record;
    sts_uint64_t capacity;
    sts_uint64_t used;
  } cases[] = {
      {R"({"NAME":"fsA","CAPACITY":"2097152","AVAILABLECAPCITY":"1048576"})", 1073741824ull, 536870912ull},
      {R"({"NAME":"fsA","CAPACITY":"100","AVAILABLECAPCITY":"200"})", 51200, 0},  // more free than size
      {R"({"NAME":"fsA","CAPACITY":"100","AVAILABLECAPCITY":"-3"})", 51200, 51200},
  };
  for (const Case& c : cases) {
    VelmoraLSU lsu(ServerA());
    // The second argument is an empty JSON value.
    ASSERT_EQ(lsu.RefreshLSU(Parse(c.record), Json::Value()), 0) << c.record;
    LSUInfo* info = lsu.RetrieveInfo();
    EXPECT_EQ(info->capacity, c.capacity) << c.record;
    EXPECT_EQ(info->capacityAgain, c.capacity);
    EXPECT_EQ(info->used, c.used) << c.record;
    EXPECT_EQ(info->usedAgain, c.used);
    EXPECT_EQ(info->imageCount, 0u);
    EXPECT_EQ(info->flags, 0x41u);
    EXPECT_EQ(info->maxTransferSize, 65536u);
    EXPECT_EQ(info->blockSize, 512u);
    EXPECT_EQ(lsu.GetImagePath(), "/Velmora/127.0.0.11/fsA/");
    EXPECT_EQ(lsu.GetFileSystemMountedTargetHome(), "/Velmora/127.0.0.11/fsA");
  }
}

// A record missing the name or either figure, one that is not an object, and names that are empty,
// not text, start with a dash or hold a path part, a separator or a space are each refused with
// -1, and the image path stays empty.
TEST(LsuRefresh, RecordsAndNamesRefused) {
  Prepare();
  const char* records[] = {
      R"({"NAME":"fsA","CAPACITY":"1","AVAILABLECAPACITY":"1"})",  // the appliance's spelling differs
      R"({"NAME":"fsA","AVAILABLECAPCITY":"1"})",
      R"({"CAPACITY":"1","AVAILABLECAPCITY":"1"})",
      R"(["not an object"])",
      R"({"NAME":"../etc","CAPACITY":"1","AVAILABLECAPCITY":"1"})",
      R"({"NAME":"a;reboot","CAPACITY":"1","AVAILABLECAPCITY":"1"})",
      R"({"NAME":"a b","CAPACITY":"1","AVAILABLECAPCITY":"1"})",
      R"({"NAME":"-o","CAPACITY":"1","AVAILABLECAPCITY":"1"})",
      R"({"NAME":"","CAPACITY":"1","AVAILABLECAPCITY":"1"})",
      R"({"NAME":7,"CAPACITY":"1","AVAILABLECAPCITY":"1"})",
  };
  for (const char* record : records) {
    VelmoraLSU lsu(ServerA());
    EXPECT_EQ(lsu.RefreshLSU(Parse(record), Json::Value()), -1) << record;
    EXPECT_EQ(lsu.GetImagePath(), "") << record;
  }
  EXPECT_NE(LogText().find("Json formatted file system info is illegal!"), std::string::npos);
  // Joining "../etc" under the host folder would reach this path; its absence shows the refused
  // name created nothing.
  EXPECT_FALSE(ost_common::CommAccess("/Velmora/etc", F_OK) == 0);
}

// The host's record: every byte outside the written fields is zero, whatever it held before.
TEST(LsuHostRecord, OffsetsOverAPatternFilledRecord) {
  // GetInfo is the only override with content: the host text written into the record comes from
  // it, and the others answer empty.
  struct FakeServer : StorageServer {
    StorageServerInfo info{"127.0.0.11", "Velmora"};
    StorageServerInfo* GetInfo() override { return &info; }
    std::vector<LSU*>* GetLSUList() override { return nullptr; }
    LSU* GetLSU(LSUDefinition*) override { return nullptr; }
    ServerRestInfo GetServerInfo() const override { return {}; }
    int GetConfig(char*, unsigned, unsigned*) override { return 0; }
    int SetConfig(const char*, char*, unsigned) override { return 0; }
    int SubscribeEvent(stsp_evc_handle_s*) override { return 0; }
    int UnsubscribeEvent(stsp_evc_handle_s*) override { return 0; }
    int AddEvent(sts_event_v11_t) override { return 0; }
    int AddEvent(sts_event_v11_t, void*) override { return 0; }
    int GetEvent(stsp_evc_handle_s*, sts_event_v11_t*) override { return 0; }
    int GetEventPayload(const sts_event_v11_t*, void*) override { return 0; }
    int DelEvent(sts_event_v11_t*) override { return 0; }
    std::string GetEventServerPath() const override { return ""; }
  } server;
  stsp_server_handle_s handle{&server, nullptr};

  // With flags 0x41 the source and target counts stay zero in the record; with 0xA041 they are
  // written at 4728 and 4732.
  for (bool partners : {false, true}) {
    LSUInfo info;
    info.ldef.name = "fsA";
    info.maxTransferSize = 65536;
    info.blockSize = 512;
    info.flags = partners ? 0xA041 : 0x41;
    info.sourceCount = 0;
    info.targetCount = 3;
    info.capacity = 0x1111111111111111ull;
    info.capacityAgain = 0x2222222222222222ull;
    info.used = 0x3333333333333333ull;
    info.usedAgain = 0x4444444444444444ull;
    info.imageCount = 0x5555555555555555ull;
    // The output starts as 0xAA everywhere, so any byte the builder leaves untouched differs from
    // the zero-filled expectation.
    std::vector<unsigned char> bytes(sizeof(sts_lsu_info_v11_t), 0xAA);
    auto* record = reinterpret_cast<sts_lsu_info_v11_t*>(bytes.data());
    VelmoraLSU::FillLsuInfo(&handle, &info, record);

    std::vector<unsigned char> expected(4776, 0);
    // put copies a value's raw bytes to an offset of the expected record; every other byte stays
    // zero.
    auto put = [&](size_t at, const void* value, size_t width) { std::memcpy(&expected[at], value, width); };
    uint64_t eleven = 11, one32 = 1;
    put(0, &eleven, 8);
    put(8, "127.0.0.11", 10);
    put(520, &eleven, 8);
    put(528, "fsA", 3);
    put(1552, &one32, 4);
    put(1556, &one32, 4);
    put(4632, &info.flags, 4);
    put(4640, &info.maxTransferSize, 8);
    put(4648, &info.blockSize, 8);
    if (partners) {
      put(4728, &info.sourceCount, 4);
      put(4732, &info.targetCount, 4);
    }
    put(4736, &info.capacity, 8);
    put(4744, &info.capacityAgain, 8);
    put(4752, &info.used, 8);
    put(4760, &info.usedAgain, 8);
    put(4768, &info.imageCount, 8);
    // The first differing offset stops the run and is named, with the flags case it belongs to.
    for (size_t i = 0; i < expected.size(); ++i) {
      ASSERT_EQ(bytes[i], expected[i]) << "byte " << i << (partners ? " with partners" : "");
    }
  }

  // Names that do not fit leave their field empty.
  LSUInfo info;
  // 1023 characters plus a terminator fill the 1024-byte field and are copied whole; 1024 leave no
  // room for the terminator, and the field is left empty.
  info.ldef.name = std::string(1023, 'n');
  sts_lsu_info_v11_t record;
  VelmoraLSU::FillLsuInfo(&handle, &info, &record);
  EXPECT_EQ(strnlen(record.lsu_def.lsu_name, 1024), 1023u);
  info.ldef.name = std::string(1024, 'n');
  VelmoraLSU::FillLsuInfo(&handle, &info, &record);
  EXPECT_EQ(record.lsu_def.lsu_name[0], '\0');
}

// 2048 sectors with 1024 free give used = 1024 × 512 = 524288, which stays the reported figure
// while mounted, over three calls in a row.
TEST(LsuUsage, GetInfoGivesTheSameFiguresEveryTime) {
  Prepare();
  VelmoraLSU lsu(ServerA());
  ASSERT_EQ(lsu.RefreshLSU(Parse(R"({"NAME":"fsA","CAPACITY":"2048","AVAILABLECAPCITY":"1024"})"),
                           Json::Value()), 0);
  // Unmounted: the figures stay.
  EXPECT_EQ(lsu.GetInfo()->used, 524288u);
  // The folder holds plain .img files, names with the system's image suffix, an empty one, a .part
  // copy and two folders, so each name shape is counted once.
  ASSERT_EQ(mkdir("/Velmora/mnt", 0700), 0);
  std::ofstream("/Velmora/mnt/a.img") << std::string(1000, 'x');
  std::ofstream("/Velmora/mnt/b.img") << std::string(10, 'x');
  std::ofstream("/Velmora/mnt/image:velmora_ost_img") << "y";
  std::ofstream("/Velmora/mnt/c_1_C1_F1:1:velmora_ost_img") << "zz";
  std::ofstream("/Velmora/mnt/e_2_C1_F1:2:velmora_ost_img") << "";
  std::ofstream("/Velmora/mnt/c_1_C1_F1:1:velmora_ost_img.part") << "z";
  ASSERT_EQ(mkdir("/Velmora/mnt/dir.img", 0700), 0);
  ASSERT_EQ(mkdir("/Velmora/mnt/d:1:velmora_ost_img", 0700), 0);
  // One mount makes the LSU count this folder on each GetInfo call.
  VelmoraLSUTestPeer::SetMounts(lsu, {{"127.0.1.11:/fsA", "/Velmora/mnt"}});
  for (int i = 0; i < 3; ++i) {
    LSUInfo* info = lsu.GetInfo();
    EXPECT_EQ(info->used, 524288u);
    EXPECT_EQ(info->usedAgain, 524288u);
    // The image files of this system are counted; other names holding ".img" only add to used.
    EXPECT_EQ(info->imageCount, 3u);
  }
  // used is preset to 5 and images to 0 before the direct count; a folder that does not exist
  // answers -1.
  size_t used = 5, images = 0;
  EXPECT_EQ(lsu.CountLsuUsedAndImages("/Velmora/mnt", used, images), 0);
  EXPECT_EQ(used, 1015u);
  EXPECT_EQ(images, 3u);
  EXPECT_EQ(lsu.CountLsuUsedAndImages("/Velmora/none", used, images), -1);
}

// The LSUs of a server share its one copy of the credentials, wiped when the server closes: an
// LSU that outlives its server (from a replaced list) keeps no password.
TEST(LsuCredentials, WipedWhenTheServerCloses) {
  Prepare();
  // Both LSUs of the list must carry the server's user and password in their access records.
  std::unique_ptr<VelmoraStorageServer> server(new VelmoraStorageServer("Velmora:127.0.0.11", "nbuser", "s3cret-pw"));
  ASSERT_EQ(server->Init(), 0);
  Json::Value fileSystems(Json::arrayValue);
  fileSystems.append(Parse(R"({"NAME":"fsA","CAPACITY":"2048","AVAILABLECAPCITY":"1024"})"));
  fileSystems.append(Parse(R"({"NAME":"fsB","CAPACITY":"2048","AVAILABLECAPCITY":"1024"})"));
  // The list is held by a unique_ptr, but its elements are raw pointers that the test deletes
  // itself after the last check.
  std::unique_ptr<std::vector<LSU*>> list(server->CreateLSUList(fileSystems, Json::Value()));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  for (LSU* lsu : *list) {
    ServerInfo record = VelmoraLSUTestPeer::AccessRecord(*dynamic_cast<VelmoraLSU*>(lsu));
    EXPECT_EQ(record.userName, "nbuser");
    EXPECT_EQ(record.password, "s3cret-pw");
  }
  // Destroying the server wipes the shared copy, so the same LSUs now give an empty user and
  // password.
  server.reset();
  for (LSU* lsu : *list) {
    ServerInfo record = VelmoraLSUTestPeer::AccessRecord(*dynamic_cast<VelmoraLSU*>(lsu));
    EXPECT_EQ(record.userName, "");
    EXPECT_EQ(record.password, "");
    delete lsu;
  }
}

// With no mounts the choice is empty. Otherwise the sources are taken in map order, which compares
// characters byte by byte, so a source ending ".2" sorts after one ending ".12"; the target at
// index hash(date) mod 3 is chosen.
TEST(LsuMountChoice, HashOfTheDateOverSourcesInByteOrder) {
  Prepare();
  VelmoraLSU lsu(ServerA());
  EXPECT_EQ(lsu.DetermineMountTarget("20260101"), "");
  std::map<std::string, std::string> mounts = {
      {"127.0.1.12:/fsA", "/Velmora/127.0.0.11/fsA/127.0.1.12/"},
      {"127.0.1.11:/fsA", "/Velmora/127.0.0.11/fsA/127.0.1.11/"},
      {"127.0.1.2:/fsA", "/Velmora/127.0.0.11/fsA/127.0.1.2/"},
  };
  VelmoraLSUTestPeer::SetMounts(lsu, mounts);
  // Byte order of the sources: "127.0.1.11" < "127.0.1.12" < "127.0.1.2".
  const std::vector<std::string> ordered = {"/Velmora/127.0.0.11/fsA/127.0.1.11/",
                                            "/Velmora/127.0.0.11/fsA/127.0.1.12/",
                                            "/Velmora/127.0.0.11/fsA/127.0.1.2/"};
  for (const char* date : {"", "1", "20260101", "1767225600", "Dec 13 2026"}) {
    EXPECT_EQ(lsu.DetermineMountTarget(date), ordered[std::hash<std::string>()(date) % 3]) << date;
  }
  // Pinned values of libstdc++'s string hash, so that a change of standard library shows.
  EXPECT_EQ(std::hash<std::string>()(""), 6142509188972423790ull);
}

// Four writers keep replacing the map with a one-entry map while four readers choose a target and
// copy it, 2000 times each; a copy must never hold more than one entry.
TEST(LsuMountChoiceThreads, ReadersWhileTheMapIsRebuilt) {
  Prepare();
  VelmoraLSU lsu(ServerA());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&lsu, t] {
      for (int i = 0; i < 2000; ++i) {
        if (t % 2 == 0) {
          VelmoraLSUTestPeer::SetMounts(lsu, {{"127.0.1." + std::to_string(i % 5) + ":/fsA", "/m" + std::to_string(i)}});
        } else {
          std::string target = lsu.DetermineMountTarget(std::to_string(i));
          auto copy = lsu.GetMountPointsMap();
          EXPECT_LE(copy.size(), 1u);
          (void)target;
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

// Setting a label answers 0, but the label read back is empty: it is not kept.
TEST(LsuLabel, AcceptedAndNotKept) {
  VelmoraLSU lsu(ServerA());
  EXPECT_EQ(lsu.SetLabel("any label"), 0);
  EXPECT_EQ(lsu.GetLabel(), "");
}

// Chooses which of the two configuration reads the fault hits.
enum class ConfSite { ServerOpen, LsuRefresh };

struct ConfReadCase {
  const char* what;
  ConfSite site;
};

// Gives gtest the case's name for messages instead of its raw bytes.
void PrintTo(const ConfReadCase& c, std::ostream* os) { *os << c.what; }

class ConfReadFailure : public ::testing::TestWithParam<ConfReadCase> {};

// ost.conf whose read fails gives no PORT and no FILE_COPY: the server is not opened and the
// LSU is not refreshed (whether it is there is not known), rather than go on with the default.
TEST_P(ConfReadFailure, FailsRatherThanTakeTheDefault) {
  // Without the fault library the case is skipped.
  if (testsupport::FaultsLibrary() == nullptr) {
    GTEST_SKIP() << "the fault injector is part of the normal build only";
  }
  const ConfReadCase& c = GetParam();
  // The first read of a path holding "ost.conf" fails with EIO.
  RUN_CASE_UNDER_FAULT((testsupport::OneFault{"read", 1, "EIO", "ost.conf"}));

  Prepare();
  // The file itself holds both keys, so any failure comes from the read alone.
  std::ofstream("/opt/Velmora/conf/ost.conf") << "PORT=8088\nFILE_COPY=TRUE\n";
  switch (c.site) {
    case ConfSite::ServerOpen: {
      VelmoraStorageServer server("Velmora:127.0.0.11", "nbuser", "s3cret-pw");
      EXPECT_EQ(server.Init(), -1);
      EXPECT_NE(LogText().find("PORT could not be read: storage server 127.0.0.11 is not opened"), std::string::npos);
      // The fault hit only the first read, so the second Init reads the file and opens.
      EXPECT_EQ(server.Init(), 0);  // the next read is whole
      break;
    }
    case ConfSite::LsuRefresh: {
      VelmoraLSU lsu(ServerA());
      const Json::Value record = Parse(R"({"NAME":"fsA","CAPACITY":"2048","AVAILABLECAPCITY":"1024"})");
      const int32_t unreachable = VelmoraLSU::REFRESH_UNREACHABLE;  // a copy: EXPECT_EQ takes references
      EXPECT_EQ(lsu.RefreshLSU(record, Json::Value()), unreachable);
      EXPECT_NE(LogText().find("FILE_COPY could not be read: LSU <fsA> is not refreshed"), std::string::npos);
      break;
    }
  }
  // Both sites log the failed read; 5 is EIO's value on Linux.
  EXPECT_NE(LogText().find("Failed to read /opt/Velmora/conf/ost.conf, error:5;"), std::string::npos);
}

// The lambda names each instance after its case, server_open or lsu_refresh.
INSTANTIATE_TEST_SUITE_P(Sites, ConfReadFailure,
                         ::testing::Values(ConfReadCase{"server_open", ConfSite::ServerOpen},
                                           ConfReadCase{"lsu_refresh", ConfSite::LsuRefresh}),
                         [](const ::testing::TestParamInfo<ConfReadCase>& info) { return info.param.what; });

}  // namespace
