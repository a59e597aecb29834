// The ost-host command line against the real deliverables: what it prints, operands too long
// for the host's records, the plug-in's ERR records after a failure, an incomplete image, and a
// damaged key store.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "failure_causes.h"
#include "fixture.h"
#include "plugin_log.h"
#include "velmora_testbed/appliance_simulator.h"

namespace {

using host_test::Deliverable;

class OstHostCli : public ::testing::TestWithParam<Deliverable> {
 protected:
  void SetUp() override {
    host_test::PrepareProductFolders();
    host_test::WriteFile("/opt/Velmora/conf/disk_type.txt", "Acme\n");
  }
  int Run(std::vector<std::string> args, std::string* out, std::string* err = nullptr) {
    args.insert(args.begin(), {VELMORA_OST_HOST, "--plugin", GetParam().path});
    return host_test::Run(args, out, err);
  }
};

TEST_P(OstHostCli, ServerInfoPrintsTheProperties) {
  std::string out, err;
  ASSERT_EQ(Run({"server-info", "Velmora:127.0.0.1"}, &out, &err), 0) << out << err;
  EXPECT_NE(out.find("server name:     127.0.0.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("server flags:    0x00000f5d\n"), std::string::npos) << out;
  EXPECT_NE(out.find("capabilities:    47 set: 10 20 30 40 50 60 70 80 90 100 120 130 140 150 160 170 190 200 "
                     "210 220 230 240 250 260 270 310 330 350 380 390 410 440 480 481 490 500 510 520 530 540 "
                     "550 560 570 580 590 600 610\n"),
            std::string::npos)
      << out;
}

TEST_P(OstHostCli, ErrorsShowCodeAndText) {
  std::string out, err;
  EXPECT_EQ(Run({"server-info", "Bad:127.0.0.1"}, &out, &err), 1);
  EXPECT_NE(err.find("2060022 (software error)"), std::string::npos) << err;
  EXPECT_EQ(Run({"claim", "Other:127.0.0.1"}, &out, &err), 1);
  EXPECT_NE(out.find("not claimed: Other:127.0.0.1: 2060009 (object not claimed by a plug-in)"), std::string::npos) << out;
  out.clear();
  EXPECT_EQ(Run({"claim", "Acme:127.0.0.1"}, &out), 0);
  EXPECT_NE(out.find("claimed: Acme:127.0.0.1\n"), std::string::npos) << out;
  EXPECT_EQ(Run({"frobnicate"}, &out, &err), 2);
  EXPECT_EQ(host_test::Run({VELMORA_OST_HOST, "--plugin", "/nonexistent.so", "init"}, &out, &err), 2);
}

TEST_P(OstHostCli, InitShowsTheApiRecord) {
  std::string out, err;
  ASSERT_EQ(Run({"init"}, &out, &err), 0) << out << err;
  EXPECT_NE(out.find("interface version: 11\n"), std::string::npos) << out;
  EXPECT_NE(out.find("disk type:         Velmora\n"), std::string::npos) << out;
  EXPECT_NE(out.find("label:             Velmora OST Plugin\n"), std::string::npos) << out;
  EXPECT_NE(out.find("build version:     v1.3.0 20230731\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("problem:"), std::string::npos) << out;
}

TEST_P(OstHostCli, GoesOnWhenOnlyTheKeyLibraryCannotStart) {
  ASSERT_EQ(rmdir("/opt/Velmora/torv"), 0);
  std::string out, err;
  EXPECT_EQ(Run({"init"}, &out, &err), 1);
  EXPECT_NE(err.find("stspi_init: 2060026 (invalid server name)"), std::string::npos) << err;
  EXPECT_NE(err.find("Create session file failed! /opt/Velmora/torv/token.ini in the folder /opt/Velmora/torv: "
                     "No such file or directory (errno 2)."),
            std::string::npos)
      << err;
  // The command is served, and the run still fails: the start's failure was reported.
  out.clear();
  EXPECT_EQ(Run({"server-info", "Velmora:127.0.0.1"}, &out, &err), 1) << err;
  EXPECT_NE(out.find("server flags:    0x00000f5d\n"), std::string::npos) << out;
  EXPECT_NE(err.find("ost-host: the command was served, but the plug-in's start failed (above)\n"), std::string::npos)
      << err;
}

// A failed call without ERR records says why none are shown, in each case.
TEST_P(OstHostCli, FailureWithoutRecordsSaysWhy) {
  const std::string none = "ost-host: no plug-in record to show: ";
  struct Case {
    const char* what;
    void (*prepare)();
    std::string hint;
  } cases[] = {
      {"no ost_conf.xml, an old log present",
       [] {
         host_test::WriteFile("/opt/Velmora/log/Velmora.log", "old\n");
         ASSERT_EQ(unlink("/opt/Velmora/conf/ost_conf.xml"), 0);
       },
       none + "the plug-in writes no log without /opt/Velmora/conf/ost_conf.xml (/opt/Velmora/log/Velmora.log is "
              "from an earlier run)"},
      {"no log folder", [] { ASSERT_EQ(rmdir("/opt/Velmora/log"), 0); },
       none + "the folder /opt/Velmora/log is missing, so the plug-in cannot write its log"},
      {"no configuration folder",
       [] {
         ASSERT_EQ(unlink("/opt/Velmora/conf/ost_conf.xml"), 0);
         ASSERT_EQ(unlink("/opt/Velmora/conf/disk_type.txt"), 0);
         ASSERT_EQ(rmdir("/opt/Velmora/conf"), 0);
       },
       none + "the folder /opt/Velmora/conf is missing, so the plug-in has no /opt/Velmora/conf/ost_conf.xml and "
              "writes no log"},
      {"ost_conf.xml that cannot be loaded",
       [] { host_test::WriteFile("/opt/Velmora/conf/ost_conf.xml", "<Config><System>"); },
       none + "the plug-in wrote nothing to /opt/Velmora/log/Velmora.log in this run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    c.prepare();
    std::string out, err;
    EXPECT_EQ(Run({"claim", "Other:127.0.0.1"}, &out, &err), 1) << err;
    EXPECT_NE(err.find(c.hint), std::string::npos) << err;
    // Back to the set-up's folders for the next case.
    (void)unlink("/opt/Velmora/log/Velmora.log");
    (void)mkdir("/opt/Velmora/log", 0755);
    (void)mkdir("/opt/Velmora/conf", 0755);
  }
}

// Operands longer than the record fields they go into are refused before the plug-in is loaded.
TEST_P(OstHostCli, OverlongOperandsAreRefusedWithAMessage) {
  const std::string lsu(1024, 'L'), image(1024, 'i'), date(5320, '7'), op(256, 'o');
  const std::string server = "Velmora:127.0.0.11";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"images", server, lsu}, "the LSU name is 1024 bytes long; the host's record holds at most 1023"},
      {{"label", server, lsu, "text"}, "the LSU name is 1024 bytes long"},
      {{"replication", server, lsu}, "the LSU name is 1024 bytes long"},
      {{"backup", server, "OST_FS1", image, "1690000000", "/dev/null"}, "the image name is 1024 bytes long"},
      {{"restore", server, "OST_FS1", "img", date, "-"}, "the image date is 5320 bytes long; the host's record holds at most 5319"},
      {{"--async", "restore", server, "OST_FS1", image, "1690000000", "-"}, "the image name is 1024 bytes long"},
      {{"delete", server, lsu, "img", "1690000000"}, "the LSU name is 1024 bytes long"},
      {{"copy", server, "OST_FS1", "img", "1690000000", "Velmora:127.0.0.21", lsu}, "the target LSU name is 1024 bytes long"},
      {{"copy", server, "OST_FS1", "img", "1690000000", "--targets", "--op", op}, "the operation name is 256 bytes long; the host's record holds at most 255"},
      {{"copy-extent", server, "OST_FS1", image, "1690000000", "Velmora:127.0.0.21", "OST_FS1"}, "the image name is 1024 bytes long"},
      {{"copy-extent", server, "OST_FS1", "img", "1690000000", "Velmora:127.0.0.21", lsu}, "the target LSU name is 1024 bytes long"},
  };
  setenv("VELMORA_USER", "nbuser", 1);
  setenv("VELMORA_PASSWORD", "sim-password-A", 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    std::string out, err;
    EXPECT_EQ(Run(c.args, &out, &err), 2) << err;
    EXPECT_NE(err.find("ost-host: " + c.message), std::string::npos) << err;
  }
  // User name and password share one record of 1016 bytes, each with its terminator.
  const std::string fits = "ost-host: the user name (1013 bytes) and password (2 bytes) do not fit";
  setenv("VELMORA_USER", std::string(1013, 'u').c_str(), 1);
  setenv("VELMORA_PASSWORD", "pw", 1);
  std::string out, err;
  EXPECT_EQ(Run({"lsus", server}, &out, &err), 2) << err;
  EXPECT_NE(err.find(fits + " the host's credentials record: together at most 1014 bytes"), std::string::npos) << err;
  host_test::WriteFile("/opt/Velmora/credentials", std::string(1013, 'u') + "\npw\n");
  EXPECT_EQ(Run({"--credentials", "/opt/Velmora/credentials", "lsus", server}, &out, &err), 2) << err;
  EXPECT_NE(err.find(fits), std::string::npos) << err;
  host_test::WriteFile("/opt/Velmora/credentials", std::string("nb\0user\npw\n", 11));
  EXPECT_EQ(Run({"--credentials", "/opt/Velmora/credentials", "lsus", server}, &out, &err), 2) << err;
  EXPECT_NE(err.find("ost-host: the user name or password holds a zero byte"), std::string::npos) << err;
  unsetenv("VELMORA_USER");
  unsetenv("VELMORA_PASSWORD");
}

// A credentials file whose read fails is refused as unreadable, never taken for a file of fewer
// lines: the host reads it with plain reads, which the fault injector counts and fails.
TEST_P(OstHostCli, CredentialsFileWhoseReadFailsIsRefused) {
#ifndef VELMORA_FAULTS_LIBRARY
  GTEST_SKIP() << "the fault injector is part of the normal build only";
#else
  host_test::WriteFile("/opt/Velmora/credentials", "nbuser\npw\n");
  const char* const settings[][2] = {{"VELMORA_FAULT_DIRS", "/opt/Velmora"}, {"VELMORA_FAULT_KIND", "read"},
                                     {"VELMORA_FAULT_N", "1"},           {"VELMORA_FAULT_MATCH", "credentials"},
                                     {"VELMORA_FAULT_ACT", "errno"},     {"VELMORA_FAULT_ERRNO", "EIO"},
                                     {"LD_PRELOAD", VELMORA_FAULTS_LIBRARY}};
  for (const auto& s : settings) setenv(s[0], s[1], 1);
  std::string out, err;
  int rc = Run({"--credentials", "/opt/Velmora/credentials", "lsus", "Velmora:127.0.0.11"}, &out, &err);
  for (const auto& s : settings) unsetenv(s[0]);
  EXPECT_EQ(rc, 2) << err;
  EXPECT_NE(err.find("ost-host: cannot read the credentials file /opt/Velmora/credentials\n"), std::string::npos) << err;
#endif
}

// A copy target's credentials are optional, but half of them is a mistake: refused before the
// plug-in is loaded, as target credentials for a command that has no target are.
TEST_P(OstHostCli, HalfTheTargetCredentialsAreRefused) {
  setenv("VELMORA_USER", "nbuser", 1);
  setenv("VELMORA_PASSWORD", "pw", 1);
  setenv("VELMORA_TARGET_USER", "nbuser", 1);
  const std::vector<std::string> extent = {"copy-extent", "Velmora:127.0.0.11", "OST_FS1", "img", "1690000000",
                                           "Velmora:127.0.0.21", "OST_FS1"};
  std::string out, err;
  EXPECT_EQ(Run(extent, &out, &err), 2) << err;
  EXPECT_NE(err.find("ost-host: no credentials: use --target-credentials FILE or set both VELMORA_TARGET_USER and "
                     "VELMORA_TARGET_PASSWORD"),
            std::string::npos)
      << err;
  unsetenv("VELMORA_TARGET_USER");
  EXPECT_EQ(Run({"--target-credentials", "/nonexistent", "lsus", "Velmora:127.0.0.11"}, &out, &err), 2) << err;
  EXPECT_NE(err.find("usage: ost-host"), std::string::npos) << err;
  unsetenv("VELMORA_USER");
  unsetenv("VELMORA_PASSWORD");
}

// An empty user name or password of a copy's target is refused before the plug-in is loaded,
// from the variables as from a file.
TEST_P(OstHostCli, EmptyTargetCredentialsAreRefused) {
  setenv("VELMORA_USER", "nbuser", 1);
  setenv("VELMORA_PASSWORD", "pw", 1);
  host_test::WriteFile("/opt/Velmora/credentials-B", "nbuser\n\n");
  host_test::WriteFile("/opt/Velmora/no-user-B", "\npw\n");
  const std::vector<std::string> extent = {"copy-extent", "Velmora:127.0.0.11", "OST_FS1", "img", "1690000000",
                                           "Velmora:127.0.0.21", "OST_FS1"};
  struct Case {
    const char* user_variable;  // nullptr: a file instead
    const char* password_variable;
    const char* file;
    std::string message;
  } cases[] = {
      {"nbuser", "", nullptr, "ost-host: VELMORA_TARGET_PASSWORD is empty: it needs the password"},
      {"", "pw", nullptr, "ost-host: VELMORA_TARGET_USER is empty: it needs the user name"},
      {nullptr, nullptr, "/opt/Velmora/credentials-B",
       "ost-host: the password in /opt/Velmora/credentials-B (--target-credentials) is empty"},
      {nullptr, nullptr, "/opt/Velmora/no-user-B",
       "ost-host: the user name in /opt/Velmora/no-user-B (--target-credentials) is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    std::vector<std::string> args = extent;
    if (c.file != nullptr) {
      args.insert(args.begin(), {"--target-credentials", c.file});
    } else {
      setenv("VELMORA_TARGET_USER", c.user_variable, 1);
      setenv("VELMORA_TARGET_PASSWORD", c.password_variable, 1);
    }
    std::string out, err;
    EXPECT_EQ(Run(args, &out, &err), 2) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    unsetenv("VELMORA_TARGET_USER");
    unsetenv("VELMORA_TARGET_PASSWORD");
  }
  unsetenv("VELMORA_USER");
  unsetenv("VELMORA_PASSWORD");
}

// The README's first example on a machine without /opt/Velmora: the start fails with the only
// code the host interface has for it, "invalid server name", and ost-host names the missing
// folder instead. ost-host runs in a mount namespace of its own whose /opt is empty.
TEST_P(OstHostCli, StartWithoutTheProductFolderNamesIt) {
  std::string out, err;
  EXPECT_EQ(host_test::Run({"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                            "mount -t tmpfs tmpfs /opt && exec \"$0\" \"$@\"", VELMORA_OST_HOST, "--plugin",
                            GetParam().path, "init"},
                           &out, &err),
            1)
      << out << err;
  EXPECT_NE(err.find("ost-host: stspi_init: 2060026"), std::string::npos) << err;
  EXPECT_NE(err.find("ost-host: the folder /opt/Velmora is missing: the plug-in keeps its configuration, log and key "
                     "store there"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("ost-host: no plug-in record to show: the folder /opt/Velmora is missing"), std::string::npos)
      << err;
}

INSTANTIATE_TEST_SUITE_P(Deliverables, OstHostCli, ::testing::ValuesIn(host_test::Deliverables()),
                         [](const auto& info) { return std::string(info.param.name); });

// The records ost-host shows: ERR records of its own process only, message and place apart.
TEST(PluginLogRecords, OnlyErrRecordsOfTheGivenProcess) {
  struct Case {
    const char* line;
    bool taken;
    const char* message;
    const char* location;
  } cases[] = {
      {"[2026-01-01 10:00:00.000001][ERR][Out of space!][VelmoraImage, VelmoraImage::Write():186][42][7][root]", true,
       "Out of space!", "VelmoraImage, VelmoraImage::Write():186"},
      {"[2026-01-01 10:00:00.000001][ERR][a [b] c][d][M, f():1][42][7][root]", true, "a [b] c][d", "M, f():1"},
      {"[2026-01-01 10:00:00.000001][ERR][][M, f():1][42][7][root]", true, "", "M, f():1"},
      {"[2026-01-01 10:00:00.000001][ERR][Out of space!][M, f():1][43][7][root]", false, "", ""},  // another process
      {"[2026-01-01 10:00:00.000001][WARN][Out of space!][M, f():1][42][7][root]", false, "", ""},
      {"[2026-01-01 10:00:00.000001][ERR][cut off", false, "", ""},
      {"[2026-01-01 10:00:00.000001][ERR][42][7][root]", false, "", ""},
      {"[x][ERR]", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ost_host::ErrRecord record;
    ASSERT_EQ(ost_host::ParseErrRecord(c.line, 42, &record), c.taken);
    if (!c.taken) continue;
    EXPECT_EQ(record.message, c.message);
    EXPECT_EQ(record.location, c.location);
  }
}

// The cause line read from a run's records: a refused login is paired with the appliance's
// answer to that login's own attempts, only an answer about the user name or password blames
// them, and the server is the one the login was for, whichever of its addresses answered.
TEST(FailureCauseOfRecords, NamesTheRefusalOfTheLoginThatFailed) {
  host_test::PrepareProductFolders();
  host_test::WriteFile("/opt/Velmora/conf/ost.conf", "PORT=8088\n");
  const std::string wrong = "Error code 1011, descrip The user name or password is incorrect.";
  const std::string busy = "Error code 1077949002, descrip The system is busy. Try again later.";
  const std::string refused_busy =
      "ost-host: the appliance at 127.0.0.11 refused the login (code 1077949002, \"The system is busy. Try again "
      "later.\"): the appliance says why; try again later, and if it keeps refusing, look at the appliance";
  const std::string wrong_target =
      "ost-host: the appliance at 127.0.0.21 did not accept the login (\"The user name or password is incorrect.\"): "
      "the user name or password given for the target server is wrong; give the target's user name and password "
      "with --target-credentials FILE (or VELMORA_TARGET_USER and VELMORA_TARGET_PASSWORD)";
  const std::string target_given =
      "ost-host: the plug-in found no user name or password for the target server Velmora:127.0.0.21: give the "
      "target's user name and password with --target-credentials FILE (or VELMORA_TARGET_USER and "
      "VELMORA_TARGET_PASSWORD)";
  ost_host::CommandContext source_only;
  ost_host::CommandContext copy_with_target;
  copy_with_target.target_server = "Velmora:127.0.0.21";
  copy_with_target.target_credentials_given = true;
  struct Case {
    const char* what;
    std::vector<std::string> messages;
    const ost_host::CommandContext& context;
    std::string cause;
  } cases[] = {
      {"a busy appliance is not a wrong password",
       {busy, "Json Value is Illegal!", "Failed to login storage server: 127.0.0.11",
        "Failed to login storage server: 127.0.0.11, server ip num 0"},
       source_only, refused_busy},
      {"the answer of an earlier login that went through on another address is not this login's",
       {busy, "Failed to login storage server: 127.0.0.11", wrong, "Failed to login storage server: 127.0.0.22",
        "Failed to login storage server: 127.0.0.21, server ip num 0"},
       copy_with_target, wrong_target},
      {"a login that got no answer is not blamed on an earlier one's",
       {wrong, "Failed to login storage server: 127.0.0.11", "Failed to login storage server: 127.0.0.21",
        "Failed to login storage server: 127.0.0.21, server ip num 0"},
       copy_with_target, ""},
      {"the target refused on another of its management addresses",
       {wrong, "Failed to login storage server: 127.0.0.22", "Failed to login storage server: 127.0.0.21",
        "Failed to login storage server: 127.0.0.21, server ip num 1"},
       copy_with_target, wrong_target},
      {"empty credentials of a copy whose target has credentials: the target's",
       {"server username passeord or port is empty!"}, copy_with_target, target_given},
      {"control characters of the log are shown escaped: the cause stays one line",
       {"Error code 7\x1b[2J, descrip Busy\rnow\x01\x7f.", "Failed to login storage server: 127.0.0.11\t",
        "Failed to login storage server: 127.0.0.11\t, server ip num 0"},
       source_only,
       "ost-host: the appliance at 127.0.0.11\\t refused the login (code 7\\x1B[2J, \"Busy\\rnow\\x01\\x7F.\"): the "
       "appliance says why; try again later, and if it keeps refusing, look at the appliance"},
      {"an LSU name with control characters",
       {"FileSystemName (lsu\x1b]0;x\x07) is not DiskVolume"}, source_only,
       "ost-host: NetBackup lists the LSU lsu\\x1B]0;x\\x07 in no disk pool of this server, and the plug-in uses "
       "only the disk volumes of its disk pools: add lsu\\x1B]0;x\\x07 as a disk volume of a disk pool of the "
       "server's type (in the test bed: $VELMORA_TESTBED_STATE/netbackup.json, as the README shows)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<ost_host::ErrRecord> records;
    for (const std::string& m : c.messages) records.push_back({m, "M, f():1"});
    EXPECT_EQ(ost_host::FailureCause(records, c.context), c.cause);
  }
}

// ost-host against the appliance simulator, set up as the README's example of driving it by
// hand: ost.conf, NetBackup's pool with OST_FS1 as a disk volume, its logic IPs, credentials.
class OstHostAppliance : public ::testing::TestWithParam<Deliverable> {
 protected:
  void SetUp() override {
    host_test::PrepareProductFolders();
    sim_ = std::make_unique<velmora_testbed::ApplianceSimulator>();
    WriteOstConf(std::to_string(sim_->port()), sim_->ca_file());
    WriteNetBackupPools(R"({"name": "OST_FS1"})");
    host_test::WriteFile("/opt/Velmora/conf/file_mountIp.txt", "127.0.0.11 A OST_FS1 " + sim_->logic_ips("A").at(0) + "\n");
    setenv("VELMORA_USER", "nbuser", 1);
    setenv("VELMORA_PASSWORD", "sim-password-A", 1);
  }
  void TearDown() override {
    unsetenv("VELMORA_USER");
    unsetenv("VELMORA_PASSWORD");
  }
  void WriteOstConf(const std::string& port, const std::string& ca) {
    host_test::WriteFile("/opt/Velmora/conf/ost.conf", "PORT=" + port + "\nCA_FILE=" + ca + "\n");
  }
  void WriteNetBackupPools(const std::string& volumes) {
    const char* state = getenv("VELMORA_TESTBED_STATE");
    host_test::WriteFile(std::string(state != nullptr ? state : "/run/velmora-testbed") + "/netbackup.json",
                         R"({"pools": [{"name": "DP_A", "stype": "Velmora", "server": "127.0.0.11", "volumes": [)" +
                             volumes + "]}]}\n");
  }
  int Host(const std::vector<std::string>& args, std::string* out, std::string* err) {
    std::vector<std::string> argv = {VELMORA_OST_HOST, "--plugin", GetParam().path};
    argv.insert(argv.end(), args.begin(), args.end());
    return host_test::Run(argv, out, err);
  }
  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  std::unique_ptr<velmora_testbed::ApplianceSimulator> sim_;
};

const char kErrHeading[] = "ost-host: the plug-in's ERR records of this run (/opt/Velmora/log/Velmora.log):\n";

// Each cause a newcomer meets reaches the terminal: the plug-in's ERR records of the run follow
// the status line, and records of earlier runs do not.
TEST_P(OstHostAppliance, FailedCallShowsThePluginsErrRecordsAfterItsStatus) {
  struct Case {
    const char* cause;
    std::vector<std::string> args;
    const char* status;
    std::vector<const char*> records;  // one of them shows the cause
  } cases[] = {
      // No session is cached before the first three: each logs in.
      {"CA that did not sign the appliance's certificate", {"lsus", "Velmora:127.0.0.11"},
       "ost-host: LSU list of Velmora:127.0.0.11: 2060022", {"errorCode:60", "certificate"}},
      {"port nothing listens on", {"lsus", "Velmora:127.0.0.11"}, "ost-host: LSU list of Velmora:127.0.0.11: 2060022",
       {"errorCode:7", "refused"}},
      {"wrong password", {"lsus", "Velmora:127.0.0.11"}, "ost-host: LSU list of Velmora:127.0.0.11: 2060022",
       {"The user name or password is incorrect."}},
      {"LSU that is no disk volume", {"backup", "Velmora:127.0.0.11", "OST_FS1", "c_1690000000_C1_F1", "1690000000",
                                      "/opt/Velmora/conf/ost.conf"},
       "ost-host: create image c_1690000000_C1_F1: 2060022", {"(OST_FS1) is not DiskVolume", "not a disk volume"}},
  };
  const Case* previous = nullptr;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    const std::string cause = c.cause;
    WriteOstConf(std::to_string(sim_->port()), cause.find("CA") == 0 ? sim_->other_ca_file() : sim_->ca_file());
    if (cause.find("port") == 0) WriteOstConf("1", sim_->ca_file());
    setenv("VELMORA_PASSWORD", cause == "wrong password" ? "not-the-password" : "sim-password-A", 1);
    if (cause.find("LSU") == 0) WriteNetBackupPools("");
    std::string out, err;
    EXPECT_EQ(Host(c.args, &out, &err), 1) << out << err;
    size_t status = err.find(c.status);
    size_t heading = err.find(kErrHeading);
    ASSERT_NE(status, std::string::npos) << err;
    ASSERT_NE(heading, std::string::npos) << err;
    EXPECT_LT(status, heading) << err;
    bool shown = false;
    for (const char* record : c.records) shown = shown || err.find(record, heading) != std::string::npos;
    EXPECT_TRUE(shown) << err;
    // Only this run's records: the previous case's cause is not shown again.
    EXPECT_EQ(Count(err, kErrHeading), 1u) << err;
    for (const char* record : previous != nullptr ? previous->records : std::vector<const char*>()) {
      EXPECT_EQ(err.find(record), std::string::npos) << err;
    }
    previous = &c;
  }
  std::string out, err;
  WriteNetBackupPools(R"({"name": "OST_FS1"})");
  ASSERT_EQ(Host({"lsus", "Velmora:127.0.0.11"}, &out, &err), 0) << err;
  EXPECT_EQ(err.find(kErrHeading), std::string::npos) << "nothing after a success: " << err;
}

// After the ERR records of a failure an administrator can act on, one line of ost-host names the
// cause and the remedy, for the source server as for a copy's target.
TEST_P(OstHostAppliance, FailureEndsWithItsCauseAndRemedy) {
  const char* state = getenv("VELMORA_TESTBED_STATE");
  host_test::WriteFile(std::string(state != nullptr ? state : "/run/velmora-testbed") + "/netbackup.json",
                       R"({"pools": [{"name": "DP_A", "stype": "Velmora", "server": "127.0.0.11", "volumes": [{"name": )"
                       R"("OST_FS1"}]}, {"name": "DP_B", "stype": "Velmora", "server": "127.0.0.21", "volumes": )"
                       R"([{"name": "OST_FS1"}]}]})"
                       "\n");
  host_test::WriteFile("/opt/Velmora/conf/file_mountIp.txt", "127.0.0.11 A OST_FS1 " + sim_->logic_ips("A").at(0) +
                                                              "\n127.0.0.21 B OST_FS1 " + sim_->logic_ips("B").at(0) +
                                                              "\n");
  // B's OST_FS1 is read live, as a copy's target is: no replication-pair target.
  sim_->Control("POST", "/replication-pairs", R"({"appliance": "B", "pairs": []})");
  host_test::WriteFile("/opt/Velmora/original", std::string(1 << 16, 'o'));
  const std::string image = "c_1690000000_C1_F1", date = "1690000000";
  std::string out, err;
  ASSERT_EQ(Host({"backup", "Velmora:127.0.0.11", "OST_FS1", image, date, "/opt/Velmora/original"}, &out, &err), 0)
      << err;
  host_test::WriteFile("/opt/Velmora/credentials-B", sim_->user("B") + "\n" + sim_->password("B") + "\n");
  host_test::WriteFile("/opt/Velmora/wrong-B", sim_->user("B") + "\nnot-the-password\n");
  const std::vector<std::string> extent = {"copy-extent", "Velmora:127.0.0.11", "OST_FS1", image, date,
                                           "Velmora:127.0.0.21", "OST_FS1"};
  auto with = [&](std::vector<std::string> options) {
    options.insert(options.end(), extent.begin(), extent.end());
    return options;
  };
  const std::string port = std::to_string(sim_->port());
  const std::string busy =
      R"({"action": "reply", "login": true, "code": 1077949002, "description": "The system is busy. Try again later."})";
  struct Case {
    const char* cause;
    std::vector<std::string> args;
    std::string line;  // the last line of standard error, up to the remedy
    std::string port_line = "";  // ost.conf's PORT line, when not the usual one
    std::string fault = "";      // the appliance's fault rule for the run
    const char* password = "sim-password-A";
  } cases[] = {
      {"target opened without credentials, no session stored", extent,
       "ost-host: the target server Velmora:127.0.0.21 was opened without credentials and the plug-in holds no stored "
       "session for it (one is stored at a login to it): give the target's user name and password with "
       "--target-credentials FILE"},
      {"wrong target password", with({"--target-credentials", "/opt/Velmora/wrong-B"}),
       "ost-host: the appliance at 127.0.0.21 did not accept the login (\"The user name or password is incorrect.\"): the "
       "user name or password given for the target server is wrong; give the target's user name and password with "
       "--target-credentials FILE"},
      {"wrong password", {"lsus", "Velmora:127.0.0.11"},
       "ost-host: the appliance at 127.0.0.11 did not accept the login (\"The user name or password is incorrect.\"): the "
       "user name or password given is wrong; give the appliance's user name and password with --credentials FILE",
       "", "", "not-the-password"},
      {"busy appliance (a login, not a cached session: another password)", {"lsus", "Velmora:127.0.0.11"},
       "ost-host: the appliance at 127.0.0.11 refused the login (code 1077949002, \"The system is busy. Try again "
       "later.\"): the appliance says why; try again later, and if it keeps refusing, look at the appliance",
       "", busy, "not-the-password"},
      {"PORT set with blanks around its =", extent,
       "ost-host: the target server Velmora:127.0.0.21 was opened without credentials", " PORT = " + port + " "},
      {"PORT followed by blanks only", {"lsus", "Velmora:127.0.0.11"},
       "ost-host: /opt/Velmora/conf/ost.conf sets no PORT, so the plug-in cannot reach the appliance", "PORT= \t",
       "", "not-the-password"},
      {"LSU in no disk pool", {"backup", "Velmora:127.0.0.11", "OST_FS2", image, date, "/opt/Velmora/original"},
       "ost-host: NetBackup lists the LSU OST_FS2 in no disk pool of this server, and the plug-in uses only the disk "
       "volumes of its disk pools: add OST_FS2 as a disk volume of a disk pool of the server's type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    setenv("VELMORA_PASSWORD", c.password, 1);
    host_test::WriteFile("/opt/Velmora/conf/ost.conf",
                         (c.port_line.empty() ? "PORT=" + port : c.port_line) + "\nCA_FILE=" + sim_->ca_file() + "\n");
    if (!c.fault.empty()) sim_->Control("POST", "/faults", c.fault);
    EXPECT_EQ(Host(c.args, &out, &err), 1) << out << err;
    if (!c.fault.empty()) sim_->Control("DELETE", "/faults");
    const size_t heading = err.find(kErrHeading);
    const size_t last = err.rfind('\n', err.size() - 2);
    ASSERT_NE(heading, std::string::npos) << err;
    EXPECT_EQ(err.compare(last + 1, c.line.size(), c.line), 0) << "the last line names the cause: " << err;
  }
  // With the target's credentials the extent copy works, and a copy needs no line of the kind.
  setenv("VELMORA_PASSWORD", "sim-password-A", 1);
  EXPECT_EQ(Host(with({"--target-credentials", "/opt/Velmora/credentials-B"}), &out, &err), 0) << out << err;
  EXPECT_NE(out.find("copied extent: " + image), std::string::npos) << out;
}

// A backup that ran out of space leaves an image without the size record a completed backup
// writes last: a restore reports it incomplete and writes nothing.
TEST_P(OstHostAppliance, RestoreOfAHalfWrittenImageReportsItIncomplete) {
  sim_->LimitSize("A", "OST_FS1", 2 << 20);
  std::string data(4 << 20, 'd');
  host_test::WriteFile("/opt/Velmora/original", data);
  const std::string server = "Velmora:127.0.0.11", image = "c_1690000000_C1_F1", date = "1690000000";
  std::string out, err;
  ASSERT_EQ(Host({"backup", server, "OST_FS1", image, date, "/opt/Velmora/original"}, &out, &err), 1) << out << err;
  EXPECT_NE(err.find("2060031 (out of space)"), std::string::npos) << err;
  ASSERT_EQ(Host({"image-info", server, "OST_FS1", image, date}, &out, &err), 0) << err;
  EXPECT_EQ(out.find("size:        0 bytes"), std::string::npos) << "the image holds data: " << out;
  for (bool async : {false, true}) {
    SCOPED_TRACE(async ? "asynchronous" : "synchronous");
    std::vector<std::string> args = {"restore", server, "OST_FS1", image, date, "/opt/Velmora/restored"};
    if (async) args.insert(args.begin(), "--async");
    EXPECT_EQ(Host(args, &out, &err), 1) << err;
    EXPECT_NE(err.find("ost-host: image " + image + ":" + date + " is incomplete: it has no size record"),
              std::string::npos)
        << err;
    EXPECT_FALSE(host_test::FileExists("/opt/Velmora/restored"));
  }
}

// The key store only protects the session cache: with both key store files damaged the plug-in
// does not start its key library, yet every call is served (the run ending failed, as the start
// did), each with a login of its own, and the cause is one ERR record per process. Removing the two files (the README's recovery) makes
// a new store at the next start, and sessions are cached again.
TEST_P(OstHostAppliance, DamagedKeyStoreCostsEachCallALoginNotTheCall) {
  const char* kStores[] = {"/opt/Velmora/torv_store.txt", "/opt/Velmora/torv_store_bak.txt"};
  std::string out, err;
  ASSERT_EQ(Host({"init"}, &out, &err), 0) << err;
  for (const char* store : kStores) {
    std::string bytes = host_test::ReadFile(store);
    ASSERT_GT(bytes.size(), 164u);
    for (size_t k = 100; k < 164; ++k) bytes[k] = static_cast<char>(bytes[k] ^ 0x5a);
    host_test::WriteFile(store, bytes);
  }
  const std::string notKept = "[ERR][Session of 127.0.0.11 not kept in the session cache: the key store";
  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    // Served; the run ends failed as the start did.
    ASSERT_EQ(Host({"lsus", "Velmora:127.0.0.11"}, &out, &err), 1) << out << err;
    EXPECT_NE(out.find("lsu OST_FS1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("lsu OST_FS2\n"), std::string::npos) << out;
    size_t status = err.find("ost-host: stspi_init: 2060026");
    ASSERT_NE(status, std::string::npos) << err;
    EXPECT_NE(err.find("The Keystore is damaged.", status), std::string::npos) << err;
    std::string log = host_test::LogText();
    EXPECT_EQ(Count(log, notKept), static_cast<size_t>(run)) << "once per process, not per login";
    EXPECT_EQ(log.find("Failed to update session instance"), std::string::npos);
    EXPECT_EQ(log.find("Encry Str TORV Failed!"), std::string::npos) << "the cache is off, not tried per call";
  }
  for (const char* store : kStores) ASSERT_EQ(unlink(store), 0) << store;
  ASSERT_EQ(Host({"lsus", "Velmora:127.0.0.11"}, &out, &err), 0) << err;
  EXPECT_EQ(err.find("stspi_init"), std::string::npos) << err;
  ASSERT_EQ(Host({"lsus", "Velmora:127.0.0.11"}, &out, &err), 0) << err;
  std::string log = host_test::LogText();
  EXPECT_EQ(Count(log, notKept), 2u) << log;
  EXPECT_NE(log.find("Get Session success 127.0.0.11"), std::string::npos) << "the last run reused a cached session";
}

namespace {

// Unmounts (detached) every mount of the plug-in under /Velmora whose directory names `fs`.
void UnmountFileSystem(const std::string& fs) {
  std::ifstream mounts("/proc/self/mounts");
  std::string source, target, rest;
  std::vector<std::string> targets;
  while (mounts >> source >> target && std::getline(mounts, rest)) {
    if (target.compare(0, 9, "/Velmora/") == 0 && target.find("/" + fs + "/") != std::string::npos) {
      targets.push_back(target);
    }
  }
  for (const std::string& t : targets) ASSERT_EQ(umount2(t.c_str(), MNT_DETACH), 0) << t;
}

}  // namespace

// An LSU that cannot be reached is no LSU without images: with its logic IPs or the
// management addresses down, listing the images of an LSU that holds one fails.
TEST_P(OstHostAppliance, UnreachableLsuIsAnErrorNotAnEmptyList) {
  const std::string server = "Velmora:127.0.0.11";
  host_test::WriteFile("/opt/Velmora/original", std::string(4096, 'd'));
  std::string out, err;
  ASSERT_EQ(Host({"backup", server, "OST_FS1", "u_1690000000_C1_F1", "1690000000", "/opt/Velmora/original"}, &out, &err),
            0)
      << err;
  struct Outage {
    const char* what;
    std::vector<std::string> addresses;
  } outages[] = {
      {"logic IPs down", sim_->logic_ips("A")},
      {"management addresses down", sim_->addresses("A")},
  };
  for (const Outage& o : outages) {
    SCOPED_TRACE(o.what);
    UnmountFileSystem("OST_FS1");
    for (const std::string& a : o.addresses) sim_->Control("POST", "/address", R"({"address": ")" + a + R"(", "down": true})");
    EXPECT_EQ(Host({"images", server, "OST_FS1"}, &out, &err), 1) << out << err;
    EXPECT_EQ(out.find("no settled images"), std::string::npos) << out;
    EXPECT_NE(err.find("2060022"), std::string::npos) << err;
    // The backed-up image is not known to be gone either.
    const std::vector<std::vector<std::string>> lookups = {
        {"image-info", server, "OST_FS1", "u_1690000000_C1_F1", "1690000000"},
        {"restore", server, "OST_FS1", "u_1690000000_C1_F1", "1690000000", "/opt/Velmora/restored"},
    };
    for (const std::vector<std::string>& args : lookups) {
      SCOPED_TRACE(args[0]);
      EXPECT_NE(Host(args, &out, &err), 0) << out << err;
      EXPECT_EQ(err.find("2060013"), std::string::npos) << err;
      EXPECT_EQ(out.find("2060013"), std::string::npos) << out;
    }
    for (const std::string& a : o.addresses) sim_->Control("POST", "/address", R"({"address": ")" + a + R"(", "down": false})");
  }
}

// A connection that fails names its cause beside libcurl's number: libcurl's own text, the
// address and port, the CA file in use for TLS, and a refused connection as such.
TEST_P(OstHostAppliance, ConnectionFailuresNameTheirCause) {
  const std::string other_ca = sim_->other_ca_file();
  const std::string port = std::to_string(sim_->port());
  struct Case {
    const char* cause;
    std::string port, ca;
    bool addresses_down;
    std::vector<std::string> shown;
  } cases[] = {
      {"another CA", port, other_ca, false,
       {"Request to the appliance at 127.0.0.11 port " + port + " failed: TLS failed: the appliance's certificate or "
        "name does not verify against the CA file in use: " + other_ca + " (ost.conf CA_FILE). libcurl: "}},
      {"missing CA file", port, "/opt/Velmora/conf/no-such-ca.pem", false,
       {"TLS cannot start: the CA file is missing or holds no PEM certificate; CA file in use: "
        "/opt/Velmora/conf/no-such-ca.pem (ost.conf CA_FILE). libcurl: "}},
      {"port 1", "1", sim_->ca_file(), false,
       {"Request to the appliance at 127.0.0.11 port 1 failed: connection refused: nothing accepts connections there",
        "libcurl: Failed to connect to 127.0.0.11 port 1"}},
      {"both management addresses down", port, sim_->ca_file(), true,
       {"Request to the appliance at 127.0.0.11 port " + port + " failed: connection refused",
        "Request to the appliance at 127.0.0.12 port " + port + " failed: connection refused"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cause);
    WriteOstConf(c.port, c.ca);
    if (c.addresses_down) {
      host_test::WriteFile("/opt/Velmora/conf/storageIpList.txt", "127.0.0.11 127.0.0.12\n");
      for (const char* address : {"127.0.0.11", "127.0.0.12"}) {
        sim_->Control("POST", "/address", std::string(R"({"address": ")") + address + R"(", "down": true})");
      }
    }
    std::string out, err;
    EXPECT_EQ(Host({"lsus", "Velmora:127.0.0.11"}, &out, &err), 1) << out << err;
    size_t heading = err.find(kErrHeading);
    ASSERT_NE(heading, std::string::npos) << err;
    for (const std::string& text : c.shown) EXPECT_NE(err.find(text, heading), std::string::npos) << text << "\n" << err;
  }
}

// A session cached by a login with the right password never serves another password: the call
// logs in with the credentials it was given and fails as the appliance says. The right
// credentials still find their session.
TEST_P(OstHostAppliance, WrongPasswordIsRefusedWhileASessionIsCached) {
  std::string out, err;
  ASSERT_EQ(Host({"lsus", "Velmora:127.0.0.11"}, &out, &err), 0) << err;
  setenv("VELMORA_PASSWORD", "not-the-password", 1);
  EXPECT_EQ(Host({"lsus", "Velmora:127.0.0.11"}, &out, &err), 1) << out;
  EXPECT_NE(err.find("Error code 1011, descrip The user name or password is incorrect."), std::string::npos) << err;
  EXPECT_EQ(out.find("lsu OST_FS1"), std::string::npos) << out;
  setenv("VELMORA_USER", "someone-else", 1);
  setenv("VELMORA_PASSWORD", "sim-password-A", 1);
  EXPECT_EQ(Host({"lsus", "Velmora:127.0.0.11"}, &out, &err), 1) << "another user name, same password: " << out;
  setenv("VELMORA_USER", "nbuser", 1);
  const size_t logins = Count(host_test::LogText(), "success to login storage server");
  ASSERT_EQ(Host({"lsus", "Velmora:127.0.0.11"}, &out, &err), 0) << err;
  EXPECT_EQ(Count(host_test::LogText(), "success to login storage server"), logins) << "the cached session served";
}

// A host that opens the server with an empty user name and password gets no session that a
// login with credentials cached: empty credentials are credentials, and they do not match.
TEST_P(OstHostAppliance, EmptyCredentialsAreRefusedWhileASessionIsCached) {
  std::string out, err;
  ASSERT_EQ(Host({"lsus", "Velmora:127.0.0.11"}, &out, &err), 0) << err;
  setenv("VELMORA_USER", "", 1);
  setenv("VELMORA_PASSWORD", "", 1);
  EXPECT_NE(Host({"lsus", "Velmora:127.0.0.11"}, &out, &err), 0) << out;
  EXPECT_EQ(out.find("lsu OST_FS1"), std::string::npos) << out;
}

// Without /opt/Velmora/torv the plug-in's start fails and says which folder is missing; the host
// stand-in goes on: synchronous calls are served, each with a login of its own, and the
// asynchronous ones, which need the task manager the failed start did not make, give 2060022.
// Each run ends failed, served or not.
TEST_P(OstHostAppliance, MissingSessionFolderIsNamedAndSynchronousCallsGoOn) {
  ASSERT_EQ(rmdir("/opt/Velmora/torv"), 0);
  host_test::WriteFile("/opt/Velmora/original", "data");
  const std::string server = "Velmora:127.0.0.11";
  std::string out, err;
  // Served, each run failed all the same: the start's failure was reported.
  ASSERT_EQ(Host({"lsus", server}, &out, &err), 1) << err;
  EXPECT_NE(out.find("lsu OST_FS1"), std::string::npos) << out;
  EXPECT_NE(err.find("Create session file failed! /opt/Velmora/torv/token.ini in the folder /opt/Velmora/torv: No "
                     "such file or directory (errno 2)."),
            std::string::npos)
      << err;
  ASSERT_EQ(Host({"backup", server, "OST_FS1", "c_1690000000_C1_F1", "1690000000", "/opt/Velmora/original"}, &out, &err), 1)
      << err;
  EXPECT_NE(err.find("ost-host: the command was served, but the plug-in's start failed (above)\n"), std::string::npos)
      << err;
  ASSERT_EQ(Host({"restore", server, "OST_FS1", "c_1690000000_C1_F1", "1690000000", "/opt/Velmora/restored"}, &out,
                 &err),
            1)
      << err;
  EXPECT_EQ(host_test::ReadFile("/opt/Velmora/restored"), "data");
  EXPECT_EQ(Host({"--async", "backup", server, "OST_FS1", "c_1690000001_C1_F1", "1690000001", "/opt/Velmora/original"},
                 &out, &err),
            1);
  EXPECT_NE(err.find("2060022 (software error)"), std::string::npos) << err;
  std::string log = host_test::LogText();
  EXPECT_NE(log.find("not kept in the session cache: the session file /opt/Velmora/torv/token.ini could not be "
                     "created at start (is the folder /opt/Velmora/torv there?)"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("the key store (/opt/Velmora/torv_store.txt"), std::string::npos) << "not the key store's fault";
}

// The everyday road, from a fresh install (no key store yet), writes no ERR record: LSU list,
// an empty LSU's image list, backup, list, restore and delete.
TEST_P(OstHostAppliance, NormalRoadWritesNoErrRecord) {
  const std::string server = "Velmora:127.0.0.11", image = "c_1690000000_C1_F1", date = "1690000000";
  host_test::WriteFile("/opt/Velmora/original", std::string(1 << 20, 'o'));
  std::vector<std::vector<std::string>> road = {
      {"lsus", server},
      {"images", server, "OST_FS1"},
      {"backup", server, "OST_FS1", image, date, "/opt/Velmora/original"},
      {"image-info", server, "OST_FS1", image, date},
      {"images", server, "OST_FS1"},
      {"restore", server, "OST_FS1", image, date, "/opt/Velmora/restored"},
      {"delete", server, "OST_FS1", image, date},
  };
  for (const auto& args : road) {
    SCOPED_TRACE(args[0]);
    std::string out, err;
    EXPECT_EQ(Host(args, &out, &err), 0) << out << err;
  }
  std::string log = host_test::LogText();
  EXPECT_EQ(log.find("][ERR]["), std::string::npos) << log;
  EXPECT_NE(log.find("][WARN][[torv_safe.cpp,"), std::string::npos) << "key-library records name their file";
  for (const char* folder : {"filename  ., ", "filename  .., "}) EXPECT_EQ(log.find(folder), std::string::npos) << folder;
  EXPECT_NE(log.find("file is being modified, filename  " + image + ":" + date), std::string::npos)
      << "the new image is still reported as settling";
}

// ost-host run with a pipe as its standard input, its output and errors collected once it ended.
class PipedHost {
 public:
  explicit PipedHost(const std::vector<std::string>& argv) {
    int in[2];
    if (pipe(in) != 0) return;
    out_ = Temp("out");
    err_ = Temp("err");
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      close(in[0]);
      close(in[1]);
      int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0 || err < 0) _exit(127);
      dup2(out, STDOUT_FILENO);
      dup2(err, STDERR_FILENO);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    input_ = in[1];
  }
  ~PipedHost() { (void)Wait(); }
  // Writes `bytes` into the input; false when ost-host is no longer reading.
  bool Feed(const std::string& bytes) {
    return input_ >= 0 && write(input_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  // Ends the input and waits for the exit status (-1 when it did not exit).
  int Wait() {
    if (input_ >= 0) close(input_);
    input_ = -1;
    if (pid_ > 0 && waitpid(pid_, &status_, 0) == pid_) pid_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }
  std::string Out() const { return host_test::ReadFile(out_); }
  std::string Err() const { return host_test::ReadFile(err_); }

 private:
  static std::string Temp(const char* what) { return "/opt/Velmora/piped-host." + std::string(what); }
  pid_t pid_ = -1;
  int input_ = -1;
  int status_ = 0;
  std::string out_, err_;
};

// The image file named `image` in `folder`, or "" when there is none.
std::string ImageFileIn(const std::string& folder, const std::string& image) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(folder.c_str()), closedir);
  for (dirent* entry = dir ? readdir(dir.get()) : nullptr; entry != nullptr; entry = readdir(dir.get())) {
    if (std::string(entry->d_name).find(image) != std::string::npos) return folder + "/" + entry->d_name;
  }
  return "";
}

// An image deleted, or replaced by another file, while a backup from standard input writes it:
// the plug-in's close reports it gone, and ost-host fails with that status instead of reporting
// the backup done. Its progress line, shown on the way, is a line of its own.
TEST_P(OstHostAppliance, BackupWhoseImageWentAwayFailsAtItsClose) {
  struct Case {
    const char* what;
    bool replaced;
    bool async;
  } cases[] = {{"deleted", false, false}, {"replaced", true, false}, {"deleted, --async", false, true},
               {"replaced, --async", true, true}};
  signal(SIGPIPE, SIG_IGN);  // a host that ended early fails the Feed instead
  const std::string server = "Velmora:127.0.0.11", folder = sim_->root("A") + "/OST_FS1";
  const std::string block(1 << 20, 'b');
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string date = "169000000" + std::to_string(++n), image = "c_" + date + "_C1_F1";
    std::vector<std::string> argv = {VELMORA_OST_HOST, "--plugin", GetParam().path, "backup", server, "OST_FS1",
                                     image, date, "-"};
    if (c.async) argv.insert(argv.begin() + 3, "--async");
    PipedHost host(argv);
    ASSERT_TRUE(host.Feed(block)) << host.Err();
    std::string file;
    for (int tries = 0; tries < 3000 && (file = ImageFileIn(folder, image)).empty(); ++tries) usleep(10000);
    ASSERT_FALSE(file.empty()) << host.Err();
    if (c.replaced) {
      // The written file is still linked elsewhere; its name now holds another file.
      ASSERT_EQ(rename(file.c_str(), (folder + "/moved-away").c_str()), 0);
      host_test::WriteFile(file, "another file");
    } else {
      ASSERT_EQ(unlink(file.c_str()), 0);
    }
    // Half a second after the start a synchronous backup shows its progress at the next block.
    if (!c.async) usleep(600 * 1000);
    ASSERT_TRUE(host.Feed(block)) << host.Err();
    EXPECT_EQ(host.Wait(), 1) << host.Out() << host.Err();
    EXPECT_EQ(host.Out().find("backed up"), std::string::npos) << host.Out();
    EXPECT_NE(host.Err().find("ost-host: close image " + image + ": 2060022"), std::string::npos) << host.Err();
    if (!c.async) {
      // Standard error is a file here: the progress line ends with a line feed of its own.
      EXPECT_TRUE(std::regex_search(host.Err(), std::regex("(^|\n)backed up 2\\.0 MiB \\([0-9.]+ MiB/s\\)\nost-host: close image ")))
          << host.Err();
      EXPECT_EQ(host.Err().find('\r'), std::string::npos) << host.Err();
    }
    if (c.replaced) ASSERT_EQ(unlink((folder + "/moved-away").c_str()), 0);
  }
}

std::string ReadmeText() {
  const char* source = getenv("VELMORA_SOURCE_DIR");
  return source == nullptr ? "" : host_test::ReadFile(std::string(source) + "/README.md");
}

// The README's example of driving ost-host by hand, as a script for bash run from the checkout:
// the lines after "testbed/sandbox bash" (this test already runs in the sandbox), with the build
// tree's ost-host and deliverable replaced by the ones under test. "" when it is not found.
std::string ReadmeByHandScript() {
  std::istringstream readme(ReadmeText());
  std::string line, script;
  bool found = false;
  while (std::getline(readme, line)) {
    if (!found) {
      found = line.rfind("For example, against the appliance simulator", 0) == 0;
      continue;
    }
    if (line.rfind("    ", 0) == 0) {
      script += line.substr(4) + "\n";
    } else if (!script.empty()) {
      break;
    }
  }
  if (script.rfind("testbed/sandbox bash\n", 0) != 0) return "";
  script = script.substr(std::string("testbed/sandbox bash\n").size());
  for (const auto& [word, path] : {std::pair<std::string, std::string>{"build/testbed/host/ost-host", VELMORA_OST_HOST},
                                   {"build/src/libstspiVelmora.so", VELMORA_PLUGIN_ST}}) {
    if (script.find(word) == std::string::npos) return "";
    for (size_t at = script.find(word); at != std::string::npos; at = script.find(word, at + path.size())) {
      script.replace(at, word.size(), path);
    }
  }
  return script;
}

int RunFromCheckout(const std::string& script, std::string* out, std::string* err) {
  return host_test::Run({"/bin/bash", "-c", std::string("set -o pipefail; cd \"$0\"\n") + script,
                         getenv("VELMORA_SOURCE_DIR")},
                        out, err);
}

// The README's example of driving ost-host by hand, word for word (but for the build tree it
// names and the sandbox it opens, which this test already runs in): each line must succeed.
TEST(ReadmeRecipe, OstHostByHandRunsWordForWord) {
  host_test::PrepareProductFolders();
  ASSERT_NE(getenv("VELMORA_SOURCE_DIR"), nullptr);
  const std::string script = ReadmeByHandScript();
  ASSERT_FALSE(script.empty()) << ReadmeText();
  std::string out, err;
  int rc = RunFromCheckout("set -e\n" + script, &out, &err);
  EXPECT_EQ(rc, 0) << script << "\n" << out << err;
  EXPECT_NE(out.find("copied: client1_1700000000_C1_F1 1700000000 to Velmora:127.0.0.21 OST_FS1"), std::string::npos)
      << out;
  EXPECT_NE(out.find("copied extent: client1_1700000000_C1_F1 1700000000 to Velmora:127.0.0.21 OST_FS1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("deleted: client1_1700000000_C1_F1:1700000000"), std::string::npos) << out;
  // Both copies worked: the plug-in wrote no ERR record, and the recipe's last line says so.
  EXPECT_EQ(host_test::LogText().find("][ERR]["), std::string::npos) << host_test::LogText();
  EXPECT_NE(out.find("no ERR record in the plug-in's log"), std::string::npos) << out;
}

// The README's extent copy onto B, into a new image or over the image the copy before it left
// there (a repeated duplication): it works with no ERR record, and B's image list shows the copy
// once it settled (its files' times put a minute back instead of waiting one). Each road in a
// sandbox of its own (the recipe starts the simulator).
void ReadmeExtentCopyIsListedWithoutErrRecords(bool overImage) {
  const std::string deleteOnB = "hostB delete Velmora:127.0.0.21 OST_FS1 client1_1700000000_C1_F1 1700000000\n";
  const std::string extentRestored = "cmp /etc/services /opt/Velmora/extent-B\n";
  const std::string listB =
      "find \"$SIM_B_ROOT/OST_FS1\" -maxdepth 1 -type f -exec touch -d '-2 minutes' {} +\n"
      "hostB images Velmora:127.0.0.21 OST_FS1\n";
  host_test::PrepareProductFolders();
  ASSERT_NE(getenv("VELMORA_SOURCE_DIR"), nullptr);
  std::string script = ReadmeByHandScript();
  const size_t extentCopy = script.find("copy-extent ");
  const size_t deleted = script.rfind(deleteOnB, extentCopy);
  const size_t restored = script.find(extentRestored, extentCopy);
  ASSERT_TRUE(extentCopy != std::string::npos && deleted != std::string::npos && restored != std::string::npos)
      << script;
  script.insert(restored + extentRestored.size(), listB);
  if (overImage) script.erase(deleted, deleteOnB.size());
  std::string out, err;
  EXPECT_EQ(RunFromCheckout("set -e\n" + script, &out, &err), 0) << script << "\n" << out << err;
  EXPECT_NE(out.find("copied extent: client1_1700000000_C1_F1 1700000000 to Velmora:127.0.0.21 OST_FS1"),
            std::string::npos)
      << out << err;
  EXPECT_TRUE(std::regex_search(out, std::regex("(^|\n)client1_1700000000_C1_F1 1700000000 [0-9]+ bytes\n")))
      << out << err;
  EXPECT_EQ(host_test::LogText().find("][ERR]["), std::string::npos) << host_test::LogText();
}

TEST(ReadmeRecipe, ExtentCopyIntoANewImageIsListedWithoutErrRecords) { ReadmeExtentCopyIsListedWithoutErrRecords(false); }

TEST(ReadmeRecipe, ExtentCopyOverTheImageOnTheTargetIsListedWithoutErrRecords) {
  ReadmeExtentCopyIsListedWithoutErrRecords(true);
}

// What the README says follows when the example's netbackup.json line is left out: the backup
// fails with the status it names, and the plug-in's record it quotes is shown.
TEST(ReadmeRecipe, BackupWithoutThePoolFailsAsTheReadmeSays) {
  host_test::PrepareProductFolders();
  ASSERT_NE(getenv("VELMORA_SOURCE_DIR"), nullptr);
  const std::string readme = ReadmeText();
  const std::regex claim("Leave out the\\s+`netbackup\\.json` line and `backup` fails with (\\d+), followed by the "
                         "plug-in's record\\s+\"([^\"]+)\"");
  std::smatch said;
  ASSERT_TRUE(std::regex_search(readme, said, claim)) << "the README no longer says it";
  // The example up to its backup, without the line that writes netbackup.json.
  const std::string script = ReadmeByHandScript();
  const std::string poolsLineEnd = "/netbackup.json\"\n";
  const size_t pools = script.find("echo '{\"pools\"");
  ASSERT_NE(pools, std::string::npos) << script;
  const size_t poolsEnd = script.find(poolsLineEnd, pools);
  ASSERT_NE(poolsEnd, std::string::npos) << script;
  std::string rest = script.substr(poolsEnd + poolsLineEnd.size());
  const size_t backup = rest.find("host backup ");
  ASSERT_NE(backup, std::string::npos) << script;
  const std::string withoutPools = script.substr(0, pools) + rest.substr(0, rest.find('\n', backup) + 1);
  std::string out, err;
  EXPECT_EQ(RunFromCheckout(withoutPools, &out, &err), 1) << withoutPools << "\n" << out << err;
  EXPECT_NE(err.find(": " + said[1].str() + " ("), std::string::npos) << err;
  EXPECT_NE(err.find(said[2].str()), std::string::npos) << err;
}

INSTANTIATE_TEST_SUITE_P(Deliverables, OstHostAppliance, ::testing::ValuesIn(host_test::Deliverables()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

