// One pass of the automatic import service against the simulated appliance B and the test bed's
// NetBackup: which LSUs it mounts, which pools it imports (each once), which backups it expires
// and how a server without a stored session is passed over. B's replication targets are mounted
// through their snapshot directories, as the appliance's replication fills them.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "replication/AutoImportThread.h"
#include "lsu/VelmoraStorageServer.h"
#include "rest_fixture.h"

namespace {

const char kScenario[] = R"({
  "port": 0,
  "appliances": [
    {"name": "A", "deviceid": "SIMDEV0000000A", "addresses": ["127.0.0.11"],
     "logic_ips": ["127.0.1.11"], "users": {"nbuser": "sim-password-A"},
     "filesystems": [{"NAME": "OST_FS1", "CAPACITY": 2097152}, {"NAME": "OST_FS2", "CAPACITY": 2097152}],
     "replication_pairs": [
       {"ID": "000000010000000A", "ISPRIMARY": "true", "LOCALRESNAME": "OST_FS1",
        "REMOTEDEVICENAME": "127.0.0.21", "REMOTERESNAME": "OST_FS1"},
       {"ID": "000000010000000B", "ISPRIMARY": "true", "LOCALRESNAME": "OST_FS2",
        "REMOTEDEVICENAME": "127.0.0.21", "REMOTERESNAME": "OST_FS2"}]},
    {"name": "B", "deviceid": "SIMDEV0000000B", "addresses": ["127.0.0.21"],
     "logic_ips": ["127.0.1.21"], "users": {"nbuser": "sim-password-B"},
     "filesystems": [{"NAME": "OST_FS1", "CAPACITY": 2097152}, {"NAME": "OST_FS2", "CAPACITY": 2097152},
                     {"NAME": "OST_FS3", "CAPACITY": 2097152}],
     "replication_pairs": [
       {"ID": "000000010000000A", "ISPRIMARY": "false", "LOCALRESNAME": "OST_FS1",
        "REMOTEDEVICENAME": "127.0.0.11", "REMOTERESNAME": "OST_FS1"},
       {"ID": "000000010000000B", "ISPRIMARY": "false", "LOCALRESNAME": "OST_FS2",
        "REMOTEDEVICENAME": "127.0.0.11", "REMOTERESNAME": "OST_FS2"}]}
  ]
})";

std::string StatePath(const std::string& name)
{
    return std::string(getenv("VELMORA_TESTBED_STATE")) + "/" + name;
}

// "cmd args..." of every stand-in run, in order.
std::vector<std::string> CallLog(const std::string& cmd)
{
    std::vector<std::string> calls;
    std::ifstream in(StatePath("calls.log"));
    std::string line;
    while (std::getline(in, line)) {
        Json::Value record = rest_test::ParseJson(line);
        if (record["cmd"].asString() != cmd) continue;
        std::string text;
        for (Json::ArrayIndex i = 1; i < record["argv"].size(); ++i) {
            text += (i > 1 ? " " : "") + record["argv"][i].asString();
        }
        calls.push_back(text);
    }
    return calls;
}

size_t Count(const std::vector<std::string>& calls, const std::string& text)
{
    size_t n = 0;
    for (const std::string& c : calls) n += c == text;
    return n;
}

class AutoImportPass : public rest_test::RestTest {
protected:
    void SetUp() override
    {
        RestTest::SetUp();
        if (HasFatalFailure()) return;
        StartSimulator(kScenario);
        // The snapshots of B's two replication targets, with the source's deleted-backup list.
        for (const char* snap : {"/OST_FS1/.snapshot/rep_1_10", "/OST_FS2/.snapshot/rep_1_11"}) {
            std::string dir = Sim().root("B") + snap;
            ASSERT_EQ(system(("mkdir -p '" + dir + "/ost_event'").c_str()), 0);
        }
        rest_test::WriteFile(Sim().root("B") + "/OST_FS1/.snapshot/rep_1_10/ost_event/ost_delete",
                             "client1_1700000000\nclient2_1700000001\n");
        rest_test::WriteFile("/opt/Velmora/conf/file_mountIp.txt",
                             "127.0.0.21 B OST_FS1 127.0.1.21\n127.0.0.21 B OST_FS2 127.0.1.21\n"
                             "127.0.0.21 B OST_FS3 127.0.1.21\n");
        // NetBackup: DP_B holds both targets; OST_FS2 is also in DP_C; OST_FS3 (no target) in
        // DP_D; a second server without a stored session has DP_X.
        rest_test::WriteFile(StatePath("netbackup.json"), R"({
          "pools": [
            {"name": "DP_B", "server": "127.0.0.21", "volumes": [{"name": "OST_FS1"}, {"name": "OST_FS2"}],
             "pending_images": ["an image of DP_B"]},
            {"name": "DP_C", "server": "127.0.0.21", "volumes": [{"name": "OST_FS2"}],
             "pending_images": ["an image of DP_C"]},
            {"name": "DP_D", "server": "127.0.0.21", "volumes": [{"name": "OST_FS3"}]},
            {"name": "DP_X", "server": "127.0.0.99", "volumes": [{"name": "OST_FS1"}]}],
          "backups": ["client1_1700000000"]})");
        // A host call with NetBackup's credentials stored B's session before.
        VelmoraStorageServer withCredentials("Velmora:127.0.0.21", Sim().user("B"), Sim().password("B"));
        ASSERT_EQ(withCredentials.Init(), 0);
        ASSERT_NE(withCredentials.GetLSUList(), nullptr);
        (void)unlink(StatePath("calls.log").c_str());
    }
};

TEST_F(AutoImportPass, EachPoolImportedOnceExpiriesRunAndServersWithoutSessionPassedOver)
{
    AutoImportThread::getInstance()->RunOnce();

    std::vector<std::string> imports = CallLog("bpimport");
    EXPECT_EQ(Count(imports, "-create_db_info -stype Velmora -dp DP_B"), 1u);
    EXPECT_EQ(Count(imports, "-create_db_info -stype Velmora -dp DP_C"), 1u);
    EXPECT_EQ(Count(imports, "-create_db_info -stype Velmora -dp DP_D"), 0u);
    EXPECT_EQ(Count(imports, "-create_db_info -stype Velmora -dp DP_X"), 0u);

    // The deleted-backup list of OST_FS1 (mounted for DP_B) is expired; OST_FS2 has none.
    EXPECT_EQ(CallLog("bpimage"), (std::vector<std::string>{"-deletecopy 1 -backupid client1_1700000000",
                                                            "-deletecopy 1 -backupid client2_1700000001"}));
    std::string log = rest_test::LogText();
    EXPECT_NE(log.find("Failed to delete backup <client2_1700000001> "), std::string::npos);
    EXPECT_NE(log.find("LSU list is null for storage server: Velmora:127.0.0.99"), std::string::npos);

    // The LSU that is no replication target is never mounted.
    for (const std::string& mount : CallLog("mount")) {
        EXPECT_EQ(mount.find("OST_FS3"), std::string::npos) << mount;
    }

    // A second pass expires the same list again.
    (void)unlink(StatePath("calls.log").c_str());
    AutoImportThread::getInstance()->RunOnce();
    EXPECT_EQ(CallLog("bpimage").size(), 2u);
}

TEST_F(AutoImportPass, FileCopyModeSkipsTheExpiryButStillImports)
{
    std::ofstream("/opt/Velmora/conf/ost.conf", std::ios::app) << "FILE_COPY=TRUE\n";
    // In file-copy mode the LSUs' partners come from relations: B's OST_FS1 has a source.
    Json::Value body;
    body["appliance"] = "B";
    body["localFileSystemName"] = "OST_FS1";
    body["remoteFileSystemName"] = "OST_FS1";
    body["remoteDeviceId"] = 1;
    body["copyDirect"] = 1;
    Sim().Control("POST", "/relations", Json::writeString(Json::StreamWriterBuilder(), body));
    AutoImportThread::getInstance()->RunOnce();
    EXPECT_TRUE(CallLog("bpimage").empty());
    EXPECT_EQ(Count(CallLog("bpimport"), "-create_db_info -stype Velmora -dp DP_B"), 1u);
}

// The service imports a pool as a refresh does: not while another import of it runs (its lock
// is held), not within the hour after a failed one, and a failure of its own dates the mark.
TEST_F(AutoImportPass, PoolsBeingImportedOrRecentlyFailedAreLeftAlone)
{
    const std::string spool = "/Velmora/Velmora:127.0.0.21/events/";
    ASSERT_EQ(system(("mkdir -p '" + spool + "'").c_str()), 0);
    int lock = open((spool + "import_DP_B.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    rest_test::WriteFile(spool + "import_DP_C.failed", "");
    AutoImportThread::getInstance()->RunOnce();
    EXPECT_EQ(CallLog("bpimport"), std::vector<std::string>());
    EXPECT_NE(rest_test::LogText().find("Disk pool DP_B is not imported now: another import of it runs"),
              std::string::npos);

    close(lock);
    const time_t longAgo = time(nullptr) - 2 * 3600;
    struct timespec times[2] = {{longAgo, 0}, {longAgo, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (spool + "import_DP_C.failed").c_str(), times, 0), 0);
    AutoImportThread::getInstance()->RunOnce();
    std::vector<std::string> imports = CallLog("bpimport");
    EXPECT_EQ(Count(imports, "-create_db_info -stype Velmora -dp DP_B"), 1u);
    EXPECT_EQ(Count(imports, "-create_db_info -stype Velmora -dp DP_C"), 1u);
    struct stat mark;
    EXPECT_NE(lstat((spool + "import_DP_C.failed").c_str(), &mark), 0) << "a successful import clears the mark";

    // A failed import of the service dates the mark: the next pass leaves the pool alone.
    std::string state = rest_test::ReadFile(StatePath("netbackup.json"));
    rest_test::WriteFile(StatePath("netbackup.json"), state.substr(0, state.rfind('}')) + ", \"bpimport_exit\": 25}");
    AutoImportThread::getInstance()->RunOnce();
    EXPECT_EQ(lstat((spool + "import_DP_B.failed").c_str(), &mark), 0);
    (void)unlink(StatePath("calls.log").c_str());
    AutoImportThread::getInstance()->RunOnce();
    EXPECT_EQ(CallLog("bpimport"), std::vector<std::string>());
}

}  // namespace
