// Claim and the server properties by name through the entry table, with disk_type.txt cases.
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "fixture.h"
#include "records.h"
#include "ost/sts_status.h"

namespace {

using host_test::Deliverable;

// The plug-in reads this list at claim time: ClaimWithoutDiskTypeList deletes it after the plug-in
// has loaded, and Acme stops being claimed.
const char kDiskTypes[] = "/opt/Velmora/conf/disk_type.txt";

// Writes the disk type list before loading the plug-in, so each test starts with Acme, Crlf and
// Long listed.
class ServerNames : public ::testing::TestWithParam<Deliverable> {
 protected:
  void SetUp() override {
    host_test::PrepareProductFolders();
    // "Crlf" ends with a carriage return, which no prefix matches.
    host_test::WriteFile(kDiskTypes, "Acme\nCrlf\r\nLong\n");
    plugin_ = host_test::LoadAndInit(GetParam());
    ASSERT_TRUE(plugin_);
  }
  std::unique_ptr<ost_host::Plugin> plugin_;
};

// expected is the plug-in's return code for name.
struct NameCase {
  const char* name;
  int expected;
};

TEST_P(ServerNames, ClaimByPrefix) {
  // A name is claimed when it begins with a known disk type followed by a colon or the end of the
  // name. Velmora needs no list entry, "Acm" is not enough, and an empty type is refused.
  const NameCase cases[] = {
      {"Velmora:127.0.0.1", STS_EOK},
      {"Velmora", STS_EOK},  // bare disk type
      {"Velmora:", STS_EOK},
      {"Acme:127.0.0.2", STS_EOK},
      {"Acme", STS_EOK},
      {"Crlf:127.0.0.2", STS_CODE_NOT_CLAIMED},
      {"Other:127.0.0.2", STS_CODE_NOT_CLAIMED},
      {"velmora:127.0.0.1", STS_CODE_NOT_CLAIMED},  // case counts
      {"Acm:127.0.0.2", STS_CODE_NOT_CLAIMED},
      {":127.0.0.1", STS_CODE_NOT_CLAIMED},
      {"", STS_CODE_NOT_CLAIMED},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plugin_->Claim(c.name), c.expected) << '"' << c.name << '"';
  }
  // A null name is STS_EINVAL, not "not claimed".
  EXPECT_EQ(plugin_->Claim(nullptr), STS_EINVAL);
  std::string log = host_test::LogText();
  // Claims are logged: DBG for an accepted name, ERR for a refused one.
  EXPECT_NE(log.find("[DBG][stspi_claim_v11 STS_EOK: Storage server name -> Acme:127.0.0.2]"), std::string::npos) << log;
  EXPECT_NE(log.find("[ERR][stspi_claim_v11 ERROR: Storage server name -> Other:127.0.0.2]"), std::string::npos) << log;
}

TEST_P(ServerNames, ClaimWithoutDiskTypeList) {
  ASSERT_EQ(unlink(kDiskTypes), 0);
  // Without the file, Velmora is still claimed and only Acme loses its claim.
  EXPECT_EQ(plugin_->Claim("Velmora:127.0.0.1"), STS_EOK);
  EXPECT_EQ(plugin_->Claim("Acme:127.0.0.2"), STS_CODE_NOT_CLAIMED);
}

// The capability words from a record with no bits set: numbers 10, 20, ..., 610 of the
// plug-in, computed independently of the plug-in (bit n%32 of word n/32).
const sts_uint32_t kCapabilityWords[STS_SERVER_CAP_WORDS] = {
    0x40100400, 0x10040100, 0x04010040, 0x01000010, 0x00401004, 0x40000401, 0x10040100,
    0x04010040, 0x00004010, 0x00400000, 0x40000400, 0x10000000, 0x04000040, 0x01000000,
    0x00000000, 0x40100403, 0x10040100, 0x04010040, 0x01004010, 0x00000004};

// A host record larger than the fields the plug-in knows.
struct HostServerInfo {
  sts_server_info_t info;
  // 84 bytes past the plug-in's record. They must come back unchanged, showing that nothing is
  // written past sts_server_info_t.
  unsigned char host_tail[84];
};

TEST_P(ServerNames, PropertiesByNameKeepHostBitsAndSetExactFlags) {
  ost_host::Session session;
  HostServerInfo rec;
  ost_host::FillPattern(&rec, sizeof rec, 0xEE);
  // All flag bits are set, so an exact value afterwards shows that server_flags is overwritten,
  // not ORed.
  rec.info.server_flags = 0xFFFFFFFF;
  // One host bit per word, bit 31-k of word k, shows that capability words are ORed. Word 0 of the
  // table holds numbers 10, 20 and 30 (0x400 | 0x100000 | 0x40000000 = 0x40100400), so word 0
  // becomes 0xC0100400.
  for (int k = 0; k < STS_SERVER_CAP_WORDS; ++k) rec.info.capabilities[k] = 1u << (31 - k);
  HostServerInfo before = rec;

  ASSERT_EQ(plugin_->GetServerPropByName(session.def(), "Velmora:127.0.0.1", &rec.info), STS_EOK);
  EXPECT_STREQ(rec.info.server_name, "127.0.0.1");
  EXPECT_EQ(rec.info.server_flags, 0xF5Du);
  for (int k = 0; k < STS_SERVER_CAP_WORDS; ++k) {
    EXPECT_EQ(rec.info.capabilities[k], before.info.capabilities[k] | kCapabilityWords[k]) << "word " << k;
  }
  // Host bytes outside the fields stay as they were.
  EXPECT_EQ(memcmp(rec.info.host_512, before.info.host_512, sizeof rec.info.host_512), 0);
  EXPECT_EQ(memcmp(rec.info.host_1028, before.info.host_1028, sizeof rec.info.host_1028), 0);
  EXPECT_EQ(memcmp(rec.host_tail, before.host_tail, sizeof rec.host_tail), 0);
  // The call adds no record to the session.
  EXPECT_TRUE(session.records().empty());
  EXPECT_NE(host_test::LogText().find("[DBG][STS_SRVC_ASYNC_COPY_IMAGE value: 1]"), std::string::npos);

  // From a cleared record the words are exactly the plug-in's.
  sts_server_info_t clean;
  memset(&clean, 0, sizeof clean);
  ASSERT_EQ(plugin_->GetServerPropByName(session.def(), "Velmora:127.0.0.1", &clean), STS_EOK);
  EXPECT_EQ(memcmp(clean.capabilities, kCapabilityWords, sizeof kCapabilityWords), 0);
  // From the cleared record, 47 capability numbers are set.
  EXPECT_EQ(ost_host::CapabilityNumbers(clean).size(), 47u);
}

struct PropCase {
  std::string name;
  int expected;
  std::string server_name;  // when expected is 0
};

TEST_P(ServerNames, PropertiesByNameTable) {
  // Unlike Claim, a bare "Velmora" is refused here because no colon follows, while "Velmora:"
  // gives an empty server name. 511 characters fit, so the field holds at most 511 plus its
  // terminator.
  const std::vector<PropCase> cases = {
      {"Velmora:127.0.0.1", STS_EOK, "127.0.0.1"},
      {"Velmora:", STS_EOK, ""},
      {"Acme:127.0.0.2", STS_EOK, "127.0.0.2"},
      {"Velmora:a:b", STS_EOK, "a:b"},  // everything after the first colon
      {"Velmora:" + std::string(511, 'h'), STS_EOK, std::string(511, 'h')},
      {"Velmora:" + std::string(512, 'h'), STS_EOK, ""},  // does not fit: left empty
      {"Velmora", STS_EINTERNAL, ""},
      {"Bad:127.0.0.1", STS_EINTERNAL, ""},
      {"Crlf:127.0.0.1", STS_EINTERNAL, ""},
  };
  ost_host::Session session;
  for (const auto& c : cases) {
    // The trace is cut to 40 characters so the 512-character cases stay readable.
    SCOPED_TRACE(c.name.substr(0, 40));
    sts_server_info_t info;
    // The 0x11 fill means a failing call may change no byte.
    ost_host::FillPattern(&info, sizeof info, 0x11);
    EXPECT_EQ(plugin_->GetServerPropByName(session.def(), c.name.c_str(), &info), c.expected);
    if (c.expected == STS_EOK) {
      EXPECT_EQ(std::string(info.server_name), c.server_name);
      // The flags are the same 0xF5D whatever the name.
      EXPECT_EQ(info.server_flags, 0xF5Du);
    } else {
      EXPECT_TRUE(ost_host::ChangedBytes(&info, sizeof info, 0x11).empty());
    }
  }
  std::string log = host_test::LogText();
  EXPECT_NE(log.find("[ERR][stspi_get_server_prop_byname_v11 STS_EINTERNAL: Invalid storage server name: Velmora]"),
            std::string::npos) << log;
  EXPECT_NE(log.find("[ERR][stspi_get_server_prop_byname_v11 STS_EINTERNAL: Invalid storage server prefix: Bad]"),
            std::string::npos) << log;
}

TEST_P(ServerNames, NullArgumentsWriteNothing) {
  ost_host::Session session;
  sts_server_info_t info;
  ost_host::FillPattern(&info, sizeof info, 0x22);
  size_t logSize = host_test::LogText().size();
  EXPECT_EQ(plugin_->GetServerPropByName(nullptr, "Velmora:127.0.0.1", &info), STS_EINVAL);
  EXPECT_EQ(plugin_->GetServerPropByName(session.def(), nullptr, &info), STS_EINVAL);
  EXPECT_EQ(plugin_->GetServerPropByName(session.def(), "Velmora:127.0.0.1", nullptr), STS_EINVAL);
  EXPECT_EQ(plugin_->Claim(nullptr), STS_EINVAL);
  EXPECT_TRUE(ost_host::ChangedBytes(&info, sizeof info, 0x22).empty());
  // A null argument writes no log record at all, not even an entry record.
  EXPECT_EQ(host_test::LogText().size(), logSize) << "no record for a null argument";
  EXPECT_TRUE(session.records().empty());
}

// Calls from several host threads at once (the ThreadSanitizer build runs every *Threads suite).
class ServerNamesThreads : public ServerNames {};

TEST_P(ServerNamesThreads, ManyHostThreadsAtOnce) {
  // Hosts of the multi-threaded deliverable call from many threads; every answer stays right.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // Eight threads run 100 rounds each. Each thread has its own session and its own address
  // 127.0.0.t, so a crossed answer shows up as a wrong server name.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      ost_host::Session session;
      for (int i = 0; i < 100; ++i) {
        std::string host = "127.0.0." + std::to_string(t);
        sts_server_info_t info;
        memset(&info, 0, sizeof info);
        if (plugin_->GetServerPropByName(session.def(), ("Acme:" + host).c_str(), &info) != STS_EOK ||
            host != info.server_name || info.server_flags != 0xF5Du) {
          ++wrong;
        }
        // Odd rounds claim Velmora (STS_EOK) and even rounds Other (not claimed).
        if (plugin_->Claim(i % 2 ? "Velmora:127.0.0.1" : "Other:127.0.0.1") != (i % 2 ? STS_EOK : STS_CODE_NOT_CLAIMED)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // wrong counts mismatches from all threads, and std::atomic keeps their increments from racing.
  EXPECT_EQ(wrong.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Deliverables, ServerNames, ::testing::ValuesIn(host_test::Deliverables()),
                         [](const auto& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(Deliverables, ServerNamesThreads, ::testing::ValuesIn(host_test::Deliverables()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
