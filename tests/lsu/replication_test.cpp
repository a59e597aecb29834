// Replication partners: pairs, file-copy relations and the relation file that names the peer's
// storage server.
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "common/Common.h"
#include "copy/ExtentCopyRelations.h"
#include "lsu/ExtentCopyRelationSet.h"
#include "lsu/VelmoraLSU.h"
#include "lsu_fixture.h"

namespace {

const char kRelationFile[] = "/opt/Velmora/conf/ReplicationRelation.txt";

using lsutest::LogText;
using lsutest::Parse;
using lsutest::Prepare;

ServerInfo Server(const std::string& ip) {
  ServerInfo s;
  s.serverIP = ip;
  s.host = ip;
  s.diskType = "Velmora";
  return s;
}

// An LSU named fsA of the server at `ip`, with the given pairs.
std::unique_ptr<VelmoraLSU> Lsu(const std::string& pairs, const std::string& ip = "127.0.0.11") {
  auto lsu = std::make_unique<VelmoraLSU>(Server(ip));
  // An empty pairs string passes a null Json::Value instead of parsing "", so callers pass "" to
  // mean no pairs; a failed refresh is recorded but the LSU is still returned.
  EXPECT_EQ(lsu->RefreshLSU(Parse(R"({"NAME":"fsA","CAPACITY":"8","AVAILABLECAPCITY":"8"})"),
                            pairs.empty() ? Json::Value() : Parse(pairs)), 0);
  return lsu;
}

// Copies the fixed-size C fields of a partner spec into strings, so EXPECT_EQ compares text rather
// than pointers.
std::string ServerOf(const sts_lsu_spec_v11_t& spec) { return std::string(spec.ls_server); }
std::string LsuOf(const sts_lsu_spec_v11_t& spec) { return std::string(spec.ls_lsu.sln_name); }

TEST(ReplicationPairs, PartnersTable) {
  Prepare();
  // From the rows: a pair counts only if LOCALRESNAME is fsA and ISPRIMARY is present; "true" adds
  // a target, while "True" or "false" adds a source; the pair id comes from the last source pair
  // ("02" of 01 and 02), and it stays "" when there are only targets.
  struct Case {
    const char* pairs;
    uint32_t flags;
    uint32_t sources;
    uint32_t targets;
    const char* pairId;
  } cases[] = {
      {"[]", 0x41, 0, 0, ""},
      {R"([{"ISPRIMARY":"true","LOCALRESNAME":"fsB","REMOTEDEVICENAME":"127.0.0.21","REMOTERESNAME":"x"}])",
       0x41, 0, 0, ""},
      {R"([{"LOCALRESNAME":"fsA","REMOTEDEVICENAME":"127.0.0.21","REMOTERESNAME":"x"}])", 0x41, 0, 0, ""},
      {R"([{"ISPRIMARY":"true","LOCALRESNAME":"fsA","REMOTEDEVICENAME":"127.0.0.21","REMOTERESNAME":"fsT"}])",
       0xA041, 0, 1, ""},
      {R"([{"ID":"0A","ISPRIMARY":"True","LOCALRESNAME":"fsA","REMOTEDEVICENAME":"127.0.0.21","REMOTERESNAME":"fsS"}])",
       0x6041, 1, 0, "0A"},
      {R"([{"ISPRIMARY":"true","LOCALRESNAME":"fsA","REMOTEDEVICENAME":"127.0.0.21","REMOTERESNAME":"fsT"},
           {"ID":"01","ISPRIMARY":"false","LOCALRESNAME":"fsA","REMOTEDEVICENAME":"127.0.0.31","REMOTERESNAME":"fsS"},
           {"ID":"02","ISPRIMARY":"false","LOCALRESNAME":"fsA","REMOTEDEVICENAME":"127.0.0.41","REMOTERESNAME":"fsS"}])",
       0xE041, 2, 1, "02"},
      // Hostile peer names are left out; the LSU and its other partners stay.
      {R"([{"ISPRIMARY":"true","LOCALRESNAME":"fsA","REMOTEDEVICENAME":"127.0.0.21/../x","REMOTERESNAME":"fsT"},
           {"ISPRIMARY":"true","LOCALRESNAME":"fsA","REMOTEDEVICENAME":"127.0.0.21","REMOTERESNAME":"a;b"},
           {"ISPRIMARY":"true","LOCALRESNAME":"fsA","REMOTEDEVICENAME":"127.0.0.22","REMOTERESNAME":"fsT"}])",
       0xA041, 0, 1, ""},
  };
  // Each row builds a fresh LSU, so no partners carry over between rows, and a failure prints the
  // row's pairs text.
  for (const Case& c : cases) {
    auto lsu = Lsu(c.pairs);
    LSUInfo* info = lsu->RetrieveInfo();
    EXPECT_EQ(info->flags, c.flags) << c.pairs;
    EXPECT_EQ(info->sourceCount, c.sources) << c.pairs;
    EXPECT_EQ(info->targetCount, c.targets) << c.pairs;
    EXPECT_EQ(info->sources.size(), c.sources);
    EXPECT_EQ(info->targets.size(), c.targets);
    EXPECT_EQ(lsu->GetReplicationPairId(), c.pairId) << c.pairs;
  }
  auto lsu = Lsu(cases[5].pairs);
  EXPECT_EQ(ServerOf(lsu->RetrieveInfo()->targets[0]), "Velmora:127.0.0.21");
  EXPECT_EQ(LsuOf(lsu->RetrieveInfo()->targets[0]), "fsT");
  EXPECT_EQ(ServerOf(lsu->RetrieveInfo()->sources[1]), "Velmora:127.0.0.41");
}

TEST(ReplicationFileCopy, RelationsWithoutARelationFile) {
  Prepare();
  auto lsu = Lsu("");
  // copyDirect "0" lists fsB as a target and "1" lists fsC as a source; neither the non-numeric
  // nor the overlong remoteDeviceId stops the listing.
  Json::Value relations = Parse(
      R"([{"id":"1","copyDirect":"0","localFileSystemName":"fsA","remoteFileSystemName":"fsB","remoteDeviceId":"x"},
          {"id":"2","copyDirect":"1","localFileSystemName":"fsA","remoteFileSystemName":"fsC","remoteDeviceId":"99999999999"}])");
  ASSERT_EQ(lsu->FillReplicationInfo(relations), 0);
  LSUInfo* info = lsu->RetrieveInfo();
  EXPECT_EQ(info->flags, 0xE041u);
  ASSERT_EQ(info->targets.size(), 1u);
  ASSERT_EQ(info->sources.size(), 1u);
  EXPECT_EQ(ServerOf(info->targets[0]), "Velmora:" + DEFAULT_TARGET_SERVER);
  EXPECT_EQ(LsuOf(info->targets[0]), "fsB");
  EXPECT_EQ(LsuOf(info->sources[0]), "fsC");
  EXPECT_NE(LogText().find(std::string("Failed to read config file ") + kRelationFile), std::string::npos);
}

// Which relations extent copies made is read by a call the copy code hands down; without it,
// an extent copy's relation could pass for a partner, so the listing fails loudly instead.
TEST(ReplicationFileCopy, WithoutTheJournalReaderNoPartnersAreListed) {
  Prepare();
  auto lsu = Lsu("");
  Json::Value relations = Parse(
      R"([{"id":"1","copyDirect":"0","localFileSystemName":"fsA","remoteFileSystemName":"fsB","remoteDeviceId":"x"}])");
  // The reader is cleared for this one call and restored before any assertion can return early, so
  // later tests keep the real reader.
  SetExtentCopyRelationsCall(nullptr);
  const int rc = lsu->FillReplicationInfo(relations);
  SetExtentCopyRelationsCall(ExtentCopyRelationsOf);
  EXPECT_EQ(rc, -1);
  EXPECT_TRUE(lsu->RetrieveInfo()->targets.empty());
  const std::string log = LogText();
  EXPECT_NE(log.find("No reader of the extent copies' relation journals is set"), std::string::npos);
  EXPECT_NE(log.find("The extent copies' relations of <fsA> are unknown: no partners are listed"), std::string::npos);
  // The same relations succeed once the reader is back, so the earlier -1 came only from the
  // missing reader.
  ASSERT_EQ(lsu->FillReplicationInfo(relations), 0);  // handed down again: listed
  EXPECT_EQ(lsu->RetrieveInfo()->targets.size(), 1u);
}

TEST(ReplicationFileCopy, RelationFileMatching) {
  Prepare();
  std::ofstream(kRelationFile)
      << "127.0.0.11 fsA fsB 127.0.0.91\n"
      << "127.0.0.11   fsA  fsB   127.0.0.92  extra fields\n"   // also matches: the last one wins
      << "127.0.0.11\tfsA\tfsB\t127.0.0.93\n"                    // tabs only: no blank, skipped
      << "127.0.0.11 fsA fsB\n"                                  // three fields
      << "127.0.0.12 fsA fsB 127.0.0.94\n"                       // another server
      << "127.0.0.11 fsa fsB 127.0.0.95\n"                       // case differs
      << "127.0.0.11 fsA fsC 127.0.0.96\n";
  auto lsu = Lsu("");
  struct Case {
    const char* peerFs;
    std::string server;
  } cases[] = {{"fsB", "127.0.0.92"}, {"fsC", "127.0.0.96"}, {"fsD", DEFAULT_TARGET_SERVER}};
  for (const Case& c : cases) {
    std::string server = DEFAULT_TARGET_SERVER;
    lsu->QueryReplicationTargetForLSU(c.peerFs, server);
    EXPECT_EQ(server, c.server) << c.peerFs;
  }
  std::string log = LogText();
  EXPECT_NE(log.find("RepRelationRecord size 3"), std::string::npos);
  EXPECT_EQ(log.find("127.0.0.93"), std::string::npos);  // the tab line never reached the parser
}

TEST(ReplicationFileCopy, OverlongPeerServerIsLeftOut) {
  Prepare();
  // A relation file may name a server of any length; an address is at most 255 characters.
  std::string fits(249, 'a'), tooLong(256, 'b');
  std::ofstream(kRelationFile) << "127.0.0.11 fsA fsB " << fits << "\n127.0.0.11 fsA fsC " << tooLong << "\n";
  auto lsu = Lsu("");
  Json::Value ok = Parse(R"([{"copyDirect":"0","remoteFileSystemName":"fsB"}])");
  EXPECT_EQ(lsu->FillReplicationInfo(ok), 0);
  Json::Value refused = Parse(R"([{"copyDirect":"0","remoteFileSystemName":"fsC"}])");
  EXPECT_EQ(lsu->FillReplicationInfo(refused), 0);  // an address over 255 characters is refused, not listed
  // The single target left is fsB's from the first call, so the refused relation added nothing and
  // removed nothing.
  EXPECT_EQ(lsu->RetrieveInfo()->targets.size(), 1u);
}

}  // namespace
