// NFS and Rivelink mounts and the Rivelink checks against the test bed: the appliance simulator
// exports its file systems, the mount and Rivelink stand-ins mount them for real (bind mounts)
// and log every argument vector they get.
#include <sys/stat.h>

#include <string>
#include <vector>

#include "common/Common.h"
#include "CommandTestBed.h"
#include "commands/MountCommands.h"
#include "commands/MountListing.h"
#include "velmora_testbed/appliance_simulator.h"

using namespace commandtest;
using namespace ost_common;

namespace {

// The daemon's program path; the service check test also passes it as a plain argument to decoy
// processes.
const std::string DAEMON = "/opt/plenwick/rivelink/bin/tarnd";

// Creates each parent in turn, starting the search at index 1 to skip the leading slash: "/a/b/"
// makes "/a", then "/a/b", then tries "/a/b/" again. Errors such as an existing folder are
// ignored.
void MakeDirs(const std::string& path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        (void)mkdir(path.substr(0, at).c_str(), 0700);
    }
    (void)mkdir(path.c_str(), 0700);
}

// Fixture using the simulator's appliance "A": its first logic IP and first address give the NFS
// source and the folders that the mount and Rivelink calls use.
class MountCommands : public CommandTest {
protected:
    void SetUp() override
    {
        // The base SetUp runs first, so the logger and the emptied call log are ready before any
        // folder is made.
        CommandTest::SetUp();
        // at(0) throws if the simulator reports no IP or address, which ends the test.
        m_ip = m_sim.logic_ips("A").at(0);
        m_storage = m_sim.addresses("A").at(0);
        m_source = m_ip + ":/OST_FS1";
        // m_home ends in a slash so that the NFS and Rivelink folders can be appended to it
        // directly.
        m_home = "/Velmora/" + m_storage + "/OST_FS1/";
        m_nfsDir = m_home + m_ip + "/";
        m_rivelinkDir = m_home + "rivelink";
        MakeDirs(m_nfsDir);
        MakeDirs(m_rivelinkDir);
    }

    std::vector<std::string> NfsArgs(const std::string& source, const std::string& dir) const
    {
        return {"-t", "nfs", "-o", NFS_MOUNT_OPTIONS, source, dir};
    }

    std::vector<std::string> RivelinkMountArgs(const std::string& fs) const
    {
        return {"mount", "storage_object", "storage_name=" + m_storage, "filesystem_name=" + fs,
                "mount_dir=" + m_rivelinkDir};
    }

    // Keeps only each call's arguments, in the order the calls were logged.
    std::vector<std::vector<std::string>> ArgsOf(const std::string& cmd) const
    {
        std::vector<std::vector<std::string>> args;
        for (const Call& call : Calls(cmd)) {
            args.push_back(call.args);
        }
        return args;
    }

    // False both when the listing cannot be read and when the source is not mounted at that
    // directory.
    bool Listed(const std::string& source, const std::string& dir) const
    {
        std::vector<MountEntry> entries;
        return ReadMountListing(entries) && IsMountedAt(entries, source, dir);
    }

    // Returns -1 when the run itself fails, otherwise the program's exit status, so the two can be
    // told apart.
    static int Run(const std::vector<std::string>& argv)
    {
        CommandResult result;
        return RunCommand(argv, result) == 0 ? result.exitStatus : -1;
    }

    velmora_testbed::ApplianceSimulator m_sim;
    std::string m_ip, m_storage, m_source, m_home, m_nfsDir, m_rivelinkDir;
};

TEST_F(MountCommands, NfsMountRunsTheExactCommandAndReachesTheAppliance)
{
    ASSERT_EQ(MountWithoutRivelink(m_source, m_nfsDir), 0);
    // Exactly one mount call, with exactly these arguments.
    EXPECT_EQ(ArgsOf("mount"), (std::vector<std::vector<std::string>>{NfsArgs(m_source, m_nfsDir)}));
    // Checks the full option list as logged, which pins the options in NFS_MOUNT_OPTIONS.
    EXPECT_NE(LogText().find("Succeeded to execute mount command: mount -t nfs -o "
                             "sync,rw,bg,soft,nointr,rsize=262144,wsize=262144,timeo=150,retrans=2,vers=3,sec=sys,"
                             "nolock,nodev,nosuid " + m_source + " " + m_nfsDir + "]"),
              std::string::npos);
    // A file written into the mounted folder must appear under the simulator's export, which
    // proves the mount is real.
    testsupport::WriteText(m_nfsDir + "image", "data");
    EXPECT_EQ(testsupport::ReadText(m_sim.root("A") + "/OST_FS1/image"), "data");

    // A replication target is mounted through its snapshot directory.
    std::string target = m_sim.logic_ips("B").at(0) + ":/OST_FS1/.snapshot/" +
                         ConstructReplicationTargetSuffix("000000010000000A");
    // The target folder lies under appliance B's address, matching B's logic IP in the source.
    std::string targetDir = "/Velmora/" + m_sim.addresses("B").at(0) + "/OST_FS1/" + m_sim.logic_ips("B").at(0);
    MakeDirs(targetDir);
    EXPECT_EQ(MountWithoutRivelink(target, targetDir), 0);
    EXPECT_TRUE(Listed(target, targetDir));
}

TEST_F(MountCommands, ExistingMountIsConfirmedOnTheFirstAttempt)
{
    ASSERT_EQ(MountWithoutRivelink(m_source, m_nfsDir), 0);
    ClearCalls();
    // The stand-in refuses a second mount on the same directory; the listing confirms it.
    EXPECT_EQ(MountWithoutRivelink(m_source, m_nfsDir), 0);
    // A single logged call shows the listing confirmed the mount without a retry.
    EXPECT_EQ(ArgsOf("mount").size(), 1u);
}

TEST_F(MountCommands, ListedButNotAccessibleFailsAfterThreeAttempts)
{
    ASSERT_EQ(MountWithoutRivelink(m_source, m_nfsDir), 0);
    ASSERT_EQ(Run({"mount", "--testbed-dead", m_nfsDir}), 0);
    // The mount must still be listed, so only its access can fail.
    ASSERT_TRUE(Listed(m_source, m_nfsDir));
    ClearCalls();
    EXPECT_EQ(MountWithoutRivelink(m_source, m_nfsDir), -1);
    // Three identical argument vectors: the same command is tried three times before giving up.
    EXPECT_EQ(ArgsOf("mount"), (std::vector<std::vector<std::string>>(3, NfsArgs(m_source, m_nfsDir))));
    EXPECT_NE(LogText().find("Failed to execute mount command: mount -t nfs"), std::string::npos);
}

TEST_F(MountCommands, MountAtAnotherDirectoryDoesNotConfirm)
{
    ASSERT_EQ(MountWithoutRivelink(m_source, m_nfsDir), 0);
    std::string other = m_home + "127.0.1.99";
    MakeDirs(other);
    // A command that mounts nothing: the source is listed, but on another directory.
    EXPECT_EQ(Mount({"true"}, m_source, other), -1);

    // The Rivelink source "/OST_FS1" is part of the NFS mount's line, and the Rivelink directory
    // exists; with the daemon down the client mounts nothing, and that is what counts.
    ClearCalls();
    EXPECT_EQ(MountWithRivelink(m_storage, "/OST_FS1", m_rivelinkDir), -1);
    // The Rivelink client is also tried three times.
    EXPECT_EQ(ArgsOf("rivelink"), (std::vector<std::vector<std::string>>(3, RivelinkMountArgs("/OST_FS1"))));
    EXPECT_FALSE(Listed("/OST_FS1", m_rivelinkDir));
}

TEST_F(MountCommands, RivelinkMountAnswersThePrompt)
{
    // Waits until the service check sees the daemon, so later results do not depend on its
    // start-up time.
    BackgroundProcess daemon({"rivelink-daemon"});
    ASSERT_TRUE(WaitFor([] { return IsRivelinkServiceRunning() == 1; }));

    // Without answers on its standard input the client cancels.
    std::vector<std::string> command = {"/usr/bin/rivelink"};
    for (const std::string& arg : RivelinkMountArgs("/OST_FS1")) {
        command.push_back(arg);
    }
    // Calling Mount directly passes nothing on standard input, so the client's prompt goes
    // unanswered.
    EXPECT_EQ(Mount(command, "/OST_FS1", m_rivelinkDir), -1);

    ClearCalls();
    ASSERT_EQ(MountWithRivelink(m_storage, "/OST_FS1", m_rivelinkDir), 0);
    EXPECT_EQ(ArgsOf("rivelink"), (std::vector<std::vector<std::string>>{RivelinkMountArgs("/OST_FS1")}));
    EXPECT_TRUE(Listed("/OST_FS1", m_rivelinkDir));
    // The Rivelink folder must hold the Rivelink source, not the NFS one.
    EXPECT_FALSE(Listed(m_source, m_rivelinkDir));
    testsupport::WriteText(m_rivelinkDir + "/image", "data");
    EXPECT_EQ(testsupport::ReadText(m_sim.root("A") + "/OST_FS1/image"), "data");
}

TEST_F(MountCommands, ServiceCheckFindsTheDaemonByItsProgram)
{
    EXPECT_EQ(IsRivelinkServiceRunning(), 0);
    // A process that only names the daemon's path among its arguments is not the daemon.
    BackgroundProcess decoy({"python3", "-c", "import time; time.sleep(120)", DAEMON});
    BackgroundProcess follower({"python3", "-c", "import time; time.sleep(120)", DAEMON + ".log"});
    // Gives the decoys time to start, so the next check could see them.
    usleep(200000);
    EXPECT_EQ(IsRivelinkServiceRunning(), 0);
    {
        BackgroundProcess daemon({"rivelink-daemon"});
        EXPECT_TRUE(WaitFor([] { return IsRivelinkServiceRunning() == 1; }));
    }
    EXPECT_EQ(IsRivelinkServiceRunning(), 0);
    std::string log = LogText();
    EXPECT_NE(log.find("rivelink service is running"), std::string::npos);
    EXPECT_NE(log.find("rivelink service is NOT running, will NOT use client side deduplication"), std::string::npos);
}

TEST_F(MountCommands, LinkCheckReadsTheClientsTable)
{
    BackgroundProcess daemon({"rivelink-daemon"});
    ASSERT_TRUE(WaitFor([] { return IsRivelinkServiceRunning() == 1; }));
    EXPECT_EQ(IsRivelinkLinkNormal(m_storage), 1);
    EXPECT_EQ(ArgsOf("rivelink"), (std::vector<std::vector<std::string>>{
                                      {"show", "storage_object", "storage_name=" + m_storage}}));
    EXPECT_NE(LogText().find("Rivelink hasNormalLink = 1 (true=1 false=0)"), std::string::npos);
    // Returns 0, not an error, for an unknown storage name.
    EXPECT_EQ(IsRivelinkLinkNormal("127.0.0.99"), 0);  // no such storage object

    struct Case {
        const char* what;
        std::string state;
        mp_bool normal;
    } cases[] = {
        {"link abnormal", R"({"links": {"127.0.0.11": "Abnormal"}})", 0},
        {"no header, normal row", R"({"show_output": {"127.0.0.11": "1 127.0.0.11 Normal\n"}})", 1},
        {"header holding Normal", R"({"show_output": {"127.0.0.11": "ID Status Normal\n1 x Abnormal\n"}})", 0},
        {"CR LF lines", R"({"show_output": {"127.0.0.11": "Info\r\nID  Name  Status\r\n1  x  Normal\r\n"}})", 1},
        {"nothing printed", R"({"show_output": {"127.0.0.11": ""}})", 0},
    };
    // The state texts are keyed by this address, so the cases apply only if the fixture got it.
    ASSERT_EQ(m_storage, "127.0.0.11");
    for (const Case& c : cases) {
        WriteState("rivelink.json", c.state);
        EXPECT_EQ(IsRivelinkLinkNormal(m_storage), c.normal) << c.what;
    }
    WriteState("rivelink.json", "{}");
    daemon.Stop();
    EXPECT_EQ(IsRivelinkLinkNormal(m_storage), 0);  // the client answers only with its daemon
}

TEST_F(MountCommands, HostileNamesRunNothing)
{
    BackgroundProcess daemon({"rivelink-daemon"});
    ASSERT_TRUE(WaitFor([] { return IsRivelinkServiceRunning() == 1; }));
    ClearCalls();
    for (const std::string& bad : HostileNames()) {
        SCOPED_TRACE(bad);
        std::vector<std::string> paths = {bad};
        // With "" or "/", the joined path would only name the existing home folder, so only the
        // bare value is tried.
        if (bad != "" && bad != "/") {
            paths.push_back(m_home + bad);
        }
        for (const std::string& path : paths) {
            EXPECT_EQ(MountWithoutRivelink(m_ip + ":" + path, m_nfsDir), -1);
            EXPECT_EQ(MountWithoutRivelink(m_source, path), -1);
            EXPECT_EQ(MountWithRivelink(m_storage, path, m_rivelinkDir), -1);
            EXPECT_EQ(MountWithRivelink(m_storage, "/OST_FS1", path), -1);
        }
        EXPECT_EQ(MountWithoutRivelink(bad + ":/OST_FS1", m_nfsDir), -1);
        EXPECT_EQ(MountWithoutRivelink(bad, m_nfsDir), -1);
        EXPECT_EQ(MountWithRivelink(bad, "/OST_FS1", m_rivelinkDir), -1);
        EXPECT_EQ(IsRivelinkLinkNormal(bad), 0);
    }
    EXPECT_TRUE(Calls().empty());
    // No canary file means no shell text was ever run.
    EXPECT_FALSE(testsupport::Exists(CanaryPath()));
    // The NFS folder was never mounted in this test.
    EXPECT_FALSE(Listed(m_source, m_nfsDir));
    std::string log = LogText();
    EXPECT_NE(log.find("Refused to mount NFS source"), std::string::npos);
    EXPECT_NE(log.find("Refused Rivelink storage name"), std::string::npos);
}

}  // namespace
