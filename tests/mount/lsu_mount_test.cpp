// An LSU mounts its file system against the test bed: the appliance simulator exports its file
// systems at its logic IPs, the mount, umount and Rivelink stand-ins mount them for real (bind
// mounts) and log every argument vector, the NetBackup stand-ins answer the disk-volume gate.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <json/json.h>

#include "common/Common.h"
#include "CommandTestBed.h"
#include "lsu/ImageLsuAccess.h"
#include "lsu/PendingDeletes.h"
#include "commands/MountCommands.h"
#include "commands/MountListing.h"
#include "TestSupport.h"
#include "lsu/VelmoraLSU.h"
#include "velmora_testbed/appliance_simulator.h"

using namespace commandtest;

namespace {

const char kIpFile[] = "/opt/Velmora/conf/file_mountIp.txt";

Json::Value FileSystem(const std::string& name)
{
    Json::Value fs;
    fs["NAME"] = name;
    fs["CAPACITY"] = "2097152";
    fs["AVAILABLECAPCITY"] = "2097152";
    return fs;
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

class LsuMount : public CommandTest {
protected:
    void SetUp() override
    {
        CommandTest::SetUp();
        (void)mkdir("/opt/Velmora/conf", 0755);
        m_address = m_sim.addresses("A").at(0);
        m_ips = m_sim.logic_ips("A");
        m_home = "/Velmora/" + m_address + "/OST_FS1";
        DiskVolumes({"OST_FS1", "OST_FS10"});
        LogicIps("OST_FS1", m_ips);
    }

    void DiskVolumes(const std::vector<std::string>& names) const
    {
        std::string volumes;
        for (const std::string& name : names) {
            volumes += std::string(volumes.empty() ? "" : ", ") + "{\"name\": \"" + name + "\"}";
        }
        WriteState("netbackup.json", "{\"pools\": [{\"name\": \"DP_A\", \"stype\": \"Velmora\", \"server\": \"" +
                                         m_address + "\", \"volumes\": [" + volumes + "]}]}\n");
    }

    void LogicIps(const std::string& fs, const std::vector<std::string>& ips, bool append = false) const
    {
        std::string line = m_address + " A " + fs;
        for (const std::string& ip : ips) {
            line += " " + ip;
        }
        std::string text = append ? testsupport::ReadText(kIpFile) : "";
        testsupport::WriteText(kIpFile, text + line + "\n");
    }

    std::unique_ptr<VelmoraLSU> Lsu(const std::string& fs, int linkFlag = 0, Json::Value pairs = Json::Value()) const
    {
        ServerInfo info;
        info.serverIP = m_address;
        info.host = m_address;
        info.diskType = "Velmora";
        info.linkFlag = linkFlag;
        std::unique_ptr<VelmoraLSU> lsu(new VelmoraLSU(info));
        EXPECT_EQ(lsu->RefreshLSU(FileSystem(fs), pairs), 0);
        return lsu;
    }

    // The mounts the listing shows under `home`, mount point to source.
    static std::map<std::string, std::string> Listed(const std::string& home)
    {
        std::vector<ost_common::MountEntry> entries;
        EXPECT_TRUE(ost_common::ReadMountListing(entries));
        std::map<std::string, std::string> found;
        for (const ost_common::MountEntry& entry : entries) {
            if (entry.mountPoint.compare(0, home.size() + 1, home + "/") == 0) {
                found[entry.mountPoint] = entry.source;
            }
        }
        return found;
    }

    std::map<std::string, std::string> NfsMounts(const std::string& fs) const
    {
        std::map<std::string, std::string> expected;
        for (const std::string& ip : m_ips) {
            expected["/Velmora/" + m_address + "/" + fs + "/" + ip] = ip + ":/" + fs;
        }
        return expected;
    }

    std::vector<std::string> UmountTargets() const
    {
        std::vector<std::string> targets;
        for (const Call& call : Calls("umount")) {
            targets.push_back(call.args.empty() ? "" : call.args[0]);
        }
        return targets;
    }

    void MountRivelinkByHand(const std::string& fs) const
    {
        std::string dir = "/Velmora/" + m_address + "/" + fs + "/rivelink";
        (void)mkdir(dir.c_str(), 0700);
        std::string input = "y\n";
        ost_common::CommandResult result;
        ASSERT_EQ(ost_common::RunCommand({"/usr/bin/rivelink", "mount", "storage_object", "storage_name=" + m_address,
                                          "filesystem_name=/" + fs, "mount_dir=" + dir},
                                         result, &input),
                  0);
        ASSERT_EQ(Listed(m_home).count(dir), 1u) << result.output;
    }

    velmora_testbed::ApplianceSimulator m_sim;
    std::string m_address;
    std::vector<std::string> m_ips;
    std::string m_home;
};

TEST_F(LsuMount, FreshNfsMountPerLogicIpThenFoundAgainByAnotherObject)
{
    std::unique_ptr<VelmoraLSU> lsu = Lsu("OST_FS1");
    ASSERT_EQ(lsu->MountLSU(), 0) << LogText();
    EXPECT_EQ(Listed(m_home), NfsMounts("OST_FS1"));
    std::map<std::string, std::string> made = lsu->GetMountPointsMap();
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made.begin()->first, m_ips[0] + ":/OST_FS1");
    EXPECT_EQ(made.begin()->second, m_home + "/" + m_ips[0] + "/");  // as mounted
    EXPECT_EQ(Calls("mount").size(), 2u);

    // A new object (another process, say) finds the mounts and mounts nothing.
    ClearCalls();
    std::unique_ptr<VelmoraLSU> again = Lsu("OST_FS1");
    ASSERT_EQ(again->MountLSU(), 0);
    EXPECT_TRUE(Calls("mount").empty());
    EXPECT_TRUE(Calls("umount").empty());
    EXPECT_NE(LogText().find("Already Mounted FileSystem (OST_FS1) By NFS"), std::string::npos);
    std::map<std::string, std::string> found = again->GetMountPointsMap();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.begin()->second, m_home + "/" + m_ips[0]);  // as the listing shows it
    // Both forms lead to the same image directory.
    EXPECT_EQ(lsu->DetermineMountTarget("1700000000").substr(0, found.rbegin()->second.size()),
              again->DetermineMountTarget("1700000000").substr(0, found.rbegin()->second.size()));
}

// Two LSU objects of one file system (from two LSU queries) mounting from several threads at
// once: each logic IP is mounted once, and every call finds the file system mounted.
class LsuMountThreads : public LsuMount {};

TEST_F(LsuMountThreads, TwoObjectsOfOneFileSystemMountItOnce)
{
    std::unique_ptr<VelmoraLSU> first = Lsu("OST_FS1");
    std::unique_ptr<VelmoraLSU> second = Lsu("OST_FS1");
    std::vector<int> results(6, -2);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        VelmoraLSU* lsu = (i % 2 == 0 ? first : second).get();
        threads.emplace_back([lsu, &results, i] { results[i] = lsu->MountLSU(); });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(results, std::vector<int>(6, 0)) << LogText();
    EXPECT_EQ(Calls("mount").size(), 2u);
    EXPECT_EQ(Listed(m_home), NfsMounts("OST_FS1"));
}

TEST_F(LsuMount, NotADiskVolumeMountsAndUnmountsNothing)
{
    std::unique_ptr<VelmoraLSU> lsu = Lsu("OST_FS1");
    ASSERT_EQ(lsu->MountLSU(), 0);
    DiskVolumes({"OST_FS2"});
    ClearCalls();
    std::unique_ptr<VelmoraLSU> gated = Lsu("OST_FS1");
    EXPECT_EQ(gated->MountLSU(), -1);
    EXPECT_NE(LogText().find("FileSystemName (OST_FS1) is not DiskVolume"), std::string::npos);
    EXPECT_TRUE(Calls("mount").empty());
    EXPECT_TRUE(Calls("umount").empty());
    EXPECT_EQ(Listed(m_home), NfsMounts("OST_FS1"));  // the existing mounts are untouched
    EXPECT_TRUE(gated->GetMountPointsMap().empty());
    EXPECT_EQ(MountLsuForImages(*gated), -1);
}

TEST_F(LsuMount, DeadMountIsUnmountedAndMountedAgainInTheSameCall)
{
    std::unique_ptr<VelmoraLSU> lsu = Lsu("OST_FS1");
    ASSERT_EQ(lsu->MountLSU(), 0);
    const std::string dead = m_home + "/" + m_ips[0];
    ost_common::CommandResult result;
    ASSERT_EQ(ost_common::RunCommand({"mount", "--testbed-dead", dead}, result), 0);
    ASSERT_FALSE(Exists(dead));
    ClearCalls();

    ASSERT_EQ(lsu->MountLSU(), 0) << LogText();
    EXPECT_NE(LogText().find("Failed to access existing mount point  " + dead), std::string::npos);
    EXPECT_EQ(UmountTargets(), std::vector<std::string>{dead});
    ASSERT_EQ(Calls("mount").size(), 1u);
    EXPECT_EQ(Calls("mount")[0].args.back(), dead + "/");
    EXPECT_EQ(Listed(m_home), NfsMounts("OST_FS1"));
    EXPECT_TRUE(Exists(dead));
    EXPECT_EQ(lsu->GetMountPointsMap().size(), 2u);
}

TEST_F(LsuMount, SiblingWhoseNameTheLsuBeginsIsNeverTouched)
{
    m_sim.Control("POST", "/filesystem", R"({"appliance": "A", "NAME": "OST_FS10", "CAPACITY": 2097152})");
    LogicIps("OST_FS10", m_ips, true);
    std::unique_ptr<VelmoraLSU> longer = Lsu("OST_FS10");
    ASSERT_EQ(longer->MountLSU(), 0) << LogText();
    std::unique_ptr<VelmoraLSU> shorter = Lsu("OST_FS1");
    ASSERT_EQ(shorter->MountLSU(), 0) << LogText();
    ClearCalls();

    // Checks in both modes of the shorter name leave the longer name's mounts alone.
    std::unique_ptr<VelmoraLSU> again = Lsu("OST_FS1");
    ASSERT_EQ(again->MountLSU(), 0);
    ASSERT_EQ(again->CheckMountPointAvailability(true), -1);  // its own NFS mounts fail this check
    EXPECT_EQ(Listed("/Velmora/" + m_address + "/OST_FS10"), NfsMounts("OST_FS10"));
    for (const std::string& target : UmountTargets()) {
        EXPECT_EQ(target.find("OST_FS10"), std::string::npos) << target;
    }
    EXPECT_EQ(UmountTargets().size(), 2u);  // the shorter name's own mounts, in Rivelink mode
}

TEST_F(LsuMount, RivelinkWhenTheLinkIsUsableElseNfs)
{
    BackgroundProcess daemon({"rivelink-daemon"});
    ASSERT_TRUE(WaitFor([] {
        return ost_common::IsRivelinkServiceRunning() == 1;
    }));
    // A stray NFS mount under the home goes when the Rivelink mode finds its mount.
    std::unique_ptr<VelmoraLSU> nfs = Lsu("OST_FS1");
    ASSERT_EQ(nfs->MountLSU(), 0);
    // A list of an earlier version, under its old name.
    const std::string legacy = "/opt/Velmora/conf/delete_" + m_address + "_OST_FS1";
    testsupport::WriteText(legacy, "gone 1700000000\n");
    ClearCalls();

    std::unique_ptr<VelmoraLSU> lsu = Lsu("OST_FS1", 1);
    ASSERT_EQ(lsu->MountLSU(), 0) << LogText();
    std::map<std::string, std::string> expected{{m_home + "/rivelink", "/OST_FS1"}};
    EXPECT_EQ(Listed(m_home), expected);
    EXPECT_EQ(Calls("mount").size(), 0u);
    EXPECT_EQ(lsu->GetMountPointsMap(), (std::map<std::string, std::string>{{"/OST_FS1", m_home + "/rivelink"}}));
    EXPECT_NE(LogText().find("Mount FileSystem (OST_FS1) By Rivelink Success"), std::string::npos);
    // The Rivelink mount carries out the pending deletions too (the old list taken over).
    EXPECT_FALSE(Exists(legacy));
    EXPECT_FALSE(Exists(PendingDeleteListPath(m_address, "OST_FS1")));

    // With the link flag 0 the NFS check removes the Rivelink mount and mounts over NFS.
    ClearCalls();
    std::unique_ptr<VelmoraLSU> plain = Lsu("OST_FS1", 0);
    ASSERT_EQ(plain->MountLSU(), 0);
    EXPECT_EQ(UmountTargets(), std::vector<std::string>{m_home + "/rivelink"});
    EXPECT_EQ(Listed(m_home), NfsMounts("OST_FS1"));
}

TEST_F(LsuMount, RivelinkMountFailureFallsBackToNfs)
{
    BackgroundProcess daemon({"rivelink-daemon"});
    ASSERT_TRUE(WaitFor([] {
        return ost_common::IsRivelinkServiceRunning() == 1;
    }));
    WriteState("rivelink.json", "{\"fail_mount\": [\"" + m_address + "\"]}\n");
    std::unique_ptr<VelmoraLSU> lsu = Lsu("OST_FS1", 1);
    ASSERT_EQ(lsu->MountLSU(), 0) << LogText();
    EXPECT_NE(LogText().find("Mount fileSystem (OST_FS1) by rivelink failed"), std::string::npos);
    EXPECT_EQ(Listed(m_home), NfsMounts("OST_FS1"));
}

TEST_F(LsuMount, WithoutLogicIpsNfsCannotMountButAcceptsAnyMountUnderTheHome)
{
    unlink(kIpFile);
    std::unique_ptr<VelmoraLSU> lsu = Lsu("OST_FS1");
    EXPECT_EQ(lsu->MountLSU(), -1);
    EXPECT_NE(LogText().find("Read Logic IP from config file faild"), std::string::npos);
    EXPECT_TRUE(Calls("mount").empty());

    BackgroundProcess daemon({"rivelink-daemon"});
    ASSERT_TRUE(WaitFor([] {
        return ost_common::IsRivelinkServiceRunning() == 1;
    }));
    MountRivelinkByHand("OST_FS1");
    ASSERT_EQ(lsu->MountLSU(), 0);
    EXPECT_EQ(lsu->GetMountPointsMap(), (std::map<std::string, std::string>{{"/OST_FS1", m_home + "/rivelink"}}));
}

TEST_F(LsuMount, OneLogicIpDownStillMountsTheOthers)
{
    m_sim.Control("POST", "/address", "{\"address\": \"" + m_ips[1] + "\", \"down\": true}");
    LogicIps("OST_FS1", {m_ips[0], m_ips[1], m_ips[0]});  // one listed twice
    std::unique_ptr<VelmoraLSU> lsu = Lsu("OST_FS1");
    ASSERT_EQ(lsu->MountLSU(), 0) << LogText();
    EXPECT_EQ(lsu->GetMountPointsMap().size(), 1u);
    EXPECT_NE(LogText().find("(OST_FS1) already mounted by (" + m_ips[0] + ")"), std::string::npos);
}

TEST_F(LsuMount, UmountDecidedByWhetherTheMountIsGone)
{
    std::unique_ptr<VelmoraLSU> lsu = Lsu("OST_FS1");
    ASSERT_EQ(lsu->MountLSU(), 0);
    const std::string first = m_home + "/" + m_ips[0];
    const std::string second = m_home + "/" + m_ips[1];
    ost_common::CommandResult result;
    // Busy with a message on standard error only: still mounted, so not a success.
    ASSERT_EQ(ost_common::RunCommand({"umount", "--testbed-fail", "stay", first}, result), 0);
    ClearCalls();
    EXPECT_EQ(lsu->UmountLSU(first), -1);
    EXPECT_EQ(UmountTargets().size(), 3u);
    EXPECT_NE(LogText().find("Failed to execute umount command: umount " + first + " -lf"), std::string::npos);
    EXPECT_EQ(Listed(m_home).count(first), 1u);
    // Busy twice, then it goes: the third try counts.
    ASSERT_EQ(ost_common::RunCommand({"umount", "--testbed-fail", "print", second, "2"}, result), 0);
    EXPECT_EQ(lsu->UmountLSU(second), 0);
    EXPECT_EQ(Listed(m_home).count(second), 0u);
    // Nothing outside the LSU's own home is ever unmounted.
    ClearCalls();
    EXPECT_EQ(lsu->UmountLSU("/Velmora/" + m_address + "/OST_FS10/" + m_ips[0]), -1);
    EXPECT_EQ(lsu->UmountLSU("/opt/Velmora"), -1);
    EXPECT_EQ(lsu->UmountLSU(m_home), -1);
    EXPECT_TRUE(Calls("umount").empty());
}

TEST_F(LsuMount, LogicIpFileRules)
{
    testsupport::WriteText(kIpFile, m_address + "  x  OST_FS1  127.0.1.31\r 127.0.1.32, 7 127.0.1.33a\n" +
                                        m_address + " x OST_FS10 127.0.1.40\n" +  // another file system
                                        "127.0.0.99 x OST_FS1 127.0.1.41\n" +      // another server
                                        m_address + " x OST_FS1\n" +               // no IP
                                        "no-blank-line\n" +
                                        m_address + " x OST_FS1 127.0.1.31 fe80::1 127.0.1.5;x 1.2.3.4$(touch)\n");
    std::unique_ptr<VelmoraLSU> lsu = Lsu("OST_FS1");
    ASSERT_EQ(lsu->QueryLogicIPsForLSU(), 0);
    EXPECT_EQ(lsu->GetLogicIPs(),
              (std::vector<std::string>{"127.0.1.31", "127.0.1.32", "127.0.1.33", "127.0.1.31"}));
    EXPECT_NE(LogText().find("Refused logic IP fe80::1 for LSU OST_FS1"), std::string::npos);
    // The list is read anew each time.
    testsupport::WriteText(kIpFile, "");
    EXPECT_EQ(lsu->QueryLogicIPsForLSU(), -1);
    EXPECT_TRUE(lsu->GetLogicIPs().empty());
}

TEST_F(LsuMount, HostileLogicIpsNeverReachACommand)
{
    std::vector<std::string> hostile;
    for (const std::string& name : HostileNames()) {
        if (name != "..") {  // "..9" is a plain name
            hostile.push_back(name + "9");  // a last character that is not a digit would be cut
        }
    }
    LogicIps("OST_FS1", hostile);
    std::unique_ptr<VelmoraLSU> lsu = Lsu("OST_FS1");
    (void)lsu->MountLSU();
    // Only the plain words that the blanks split off (like "b9" of "a b9") may be tried.
    for (const Call& call : Calls("mount")) {
        ASSERT_EQ(call.args.size(), 6u);
        const std::string& source = call.args[4];
        EXPECT_EQ(source.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789."), source.find(":/OST_FS1"))
            << source;
    }
    EXPECT_FALSE(Exists(CanaryPath()));
    // A pending-delete line that would leave the mount is skipped.
    LogicIps("OST_FS1", m_ips);
    const std::string outside = "/Velmora/" + m_address + "/victim:1700000000:velmora_ost_img";
    testsupport::WriteText(outside, "keep");
    testsupport::WriteText(PendingDeleteListPath(m_address, "OST_FS1"), "../../victim 1700000000\n");
    ASSERT_EQ(lsu->MountLSU(), 0);
    EXPECT_TRUE(Exists(outside));
    EXPECT_NE(LogText().find("Skipped pending-delete line"), std::string::npos);
}

TEST_F(LsuMount, PendingDeletionsWorkedOffByTheNextNfsMount)
{
    std::unique_ptr<VelmoraLSU> lsu = Lsu("OST_FS1");
    ASSERT_EQ(lsu->MountLSU(), 0);
    ImageDefinition a, b;
    a.basename = "client_1_C1_F1";
    a.date = "1700000000";
    b.basename = "client_2_C1_F1";
    b.date = "1700000003";
    const std::string pathA = lsu->ConstructImagePath(a), pathB = lsu->ConstructImagePath(b);
    testsupport::WriteText(pathA, "a");
    testsupport::WriteText(pathB, "b");
    // The second image cannot be removed while a file is bind-mounted on it.
    const std::string blocker = m_dir.File("blocker");
    testsupport::WriteText(blocker, "x");
    ASSERT_EQ(mount(blocker.c_str(), pathB.c_str(), nullptr, MS_BIND, nullptr), 0);
    const std::string list = PendingDeleteListPath(m_address, "OST_FS1");
    const std::string lines = a.basename + " " + a.date + "\n" + b.basename + " " + b.date + "\n";
    testsupport::WriteText(list, lines);

    ASSERT_EQ(lsu->MountLSU(), 0);
    EXPECT_FALSE(Exists(pathA));
    EXPECT_TRUE(Exists(pathB));
    // What was carried out leaves the list; what could not be done stays.
    EXPECT_EQ(testsupport::ReadText(list), b.basename + " " + b.date + "\n");
    EXPECT_NE(LogText().find("Failed to delete file " + b.basename), std::string::npos);

    ASSERT_EQ(umount2(pathB.c_str(), MNT_DETACH), 0);
    ASSERT_EQ(lsu->MountLSU(), 0);
    EXPECT_FALSE(Exists(pathB));
    EXPECT_FALSE(Exists(list));
    // An empty list goes as well.
    testsupport::WriteText(list, "");
    ASSERT_EQ(lsu->MountLSU(), 0);
    EXPECT_FALSE(Exists(list));
}

TEST_F(LsuMount, ReplicationTargetMountsItsSnapshotUnlessFileCopy)
{
    Json::Value pairs(Json::arrayValue);
    Json::Value pair;
    pair["ID"] = "000000010000000A";
    pair["ISPRIMARY"] = "false";
    pair["LOCALRESNAME"] = "OST_FS1";
    pair["REMOTEDEVICENAME"] = "127.0.0.21";
    pair["REMOTERESNAME"] = "OST_FS1";
    pairs.append(pair);
    std::unique_ptr<VelmoraLSU> lsu = Lsu("OST_FS1", 0, pairs);
    ASSERT_TRUE(lsu->IsReplicationTarget());
    bool shows = false;
    ASSERT_TRUE(lsu->MountsShowPairSnapshot(shows));
    EXPECT_TRUE(shows);
    EXPECT_EQ(lsu->ConstructMountSourcePathUsingNFS("127.0.1.11", shows), "127.0.1.11:/OST_FS1/.snapshot/rep_1_10");
    testsupport::WriteText("/opt/Velmora/conf/ost.conf", "FILE_COPY=TRUE\n");
    ASSERT_TRUE(lsu->MountsShowPairSnapshot(shows));
    EXPECT_FALSE(shows);
    EXPECT_EQ(lsu->ConstructMountSourcePathUsingNFS("127.0.1.11", shows), "127.0.1.11:/OST_FS1");
    unlink("/opt/Velmora/conf/ost.conf");

    // The snapshot directory of the pair, as the appliance's replication leaves it.
    const std::string snapshot = m_sim.root("A") + "/OST_FS1/.snapshot";
    ASSERT_EQ(mkdir(snapshot.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((snapshot + "/rep_1_10").c_str(), 0755), 0);
    ASSERT_EQ(lsu->MountLSU(), 0) << LogText();
    EXPECT_EQ(lsu->GetMountPointsMap().begin()->first, m_ips[0] + ":/OST_FS1/.snapshot/rep_1_10");
}

// ost.conf cannot be read (a folder stands at its name: its read fails), so whether a replication
// target is mounted through its pair's snapshot or live (FILE_COPY) is not known: the mount fails
// and mounts nothing, and a live mount made before is kept, never taken for another's and undone.
TEST_F(LsuMount, ReplicationTargetWhoseFileCopySettingCannotBeReadMountsNothingAndKeepsItsMount)
{
    Json::Value pairs(Json::arrayValue);
    Json::Value pair;
    pair["ID"] = "000000010000000A";
    pair["ISPRIMARY"] = "false";
    pair["LOCALRESNAME"] = "OST_FS1";
    pair["REMOTEDEVICENAME"] = "127.0.0.21";
    pair["REMOTERESNAME"] = "OST_FS1";
    pairs.append(pair);
    const std::string snapshot = m_sim.root("A") + "/OST_FS1/.snapshot";
    ASSERT_EQ(mkdir(snapshot.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((snapshot + "/rep_1_10").c_str(), 0755), 0);
    const std::string conf = "/opt/Velmora/conf/ost.conf";

    std::unique_ptr<VelmoraLSU> lsu = Lsu("OST_FS1", 0, pairs);
    ASSERT_TRUE(lsu->IsReplicationTarget());
    ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
    bool shows = true;
    EXPECT_FALSE(lsu->MountsShowPairSnapshot(shows));
    EXPECT_NE(lsu->MountLSU(), 0) << LogText();
    EXPECT_TRUE(Listed(m_home).empty()) << "mounted from a setting that was not read";
    ASSERT_EQ(rmdir(conf.c_str()), 0);

    testsupport::WriteText(conf, "FILE_COPY=TRUE\n");
    ASSERT_EQ(lsu->MountLSU(), 0) << LogText();
    const std::map<std::string, std::string> mounted = Listed(m_home);
    ASSERT_EQ(mounted, NfsMounts("OST_FS1"));
    ASSERT_EQ(unlink(conf.c_str()), 0);
    ASSERT_EQ(mkdir(conf.c_str(), 0755), 0);
    (void)lsu->MountLSU();
    EXPECT_EQ(Listed(m_home), mounted) << LogText();
    EXPECT_TRUE(UmountTargets().empty());
    ASSERT_EQ(rmdir(conf.c_str()), 0);
}

}  // namespace
