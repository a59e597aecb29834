// The NetBackup command wrappers against the test bed's nbdevquery, nbdevconfig and bpimport:
// the argument vectors they run (from the stand-ins' call log), the parse rules over scripted
// outputs, and what the stand-ins' state shows afterwards.
#include <json/json.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/CommandPaths.h"
#include "CommandTestBed.h"
#include "commands/NetBackupCommands.h"

using namespace commandtest;
using namespace ost_common;

namespace {

// The fixed argument texts of the two listings. In every case below, IsDiskVolume and
// GetDiskpoolByFsName begin by running nbdevquery with these, the pool listing first and the
// volume listing second.
const std::string LISTDP = "-listdp -stype Velmora";
const std::string LISTDV = "-listdv -stype Velmora";

class NetBackupCommands : public CommandTest {
protected:
    // Scripted outputs of the stand-ins: keys "listdp", "listdv", "query", "bpimport_pm".
    void WriteOutputs(const std::map<std::string, std::string>& outputs)
    {
        // The scripted texts are nested under "output", and the JSON built here holds nothing
        // else. Pools set by an earlier WriteState are therefore not part of the text written.
        Json::Value state(Json::objectValue);
        for (const auto& entry : outputs) {
            state["output"][entry.first] = entry.second;
        }
        WriteState("netbackup.json", Json::writeString(Json::StreamWriterBuilder(), state));
    }

    Json::Value ReadNetBackupState()
    {
        // The state directory comes from VELMORA_TESTBED_STATE, or /run/velmora-testbed when it is
        // unset. A missing or malformed file fails the EXPECT and prints the parser's errors, and
        // the test goes on with whatever state holds.
        const char* dir = std::getenv("VELMORA_TESTBED_STATE");
        std::ifstream in(std::string(dir != nullptr ? dir : "/run/velmora-testbed") + "/netbackup.json");
        Json::Value state;
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &state, &errors)) << errors;
        return state;
    }

    // Each stand-in run as "<command> <arguments>".
    std::vector<std::string> CallTexts()
    {
        std::vector<std::string> texts;
        for (const Call& call : Calls()) {
            // Joining the command and its arguments with blanks gives texts such as "nbdevquery
            // -listdp -stype Velmora", which are compared whole against the expected lists below.
            texts.push_back(call.cmd + " " + Join(call.args));
        }
        return texts;
    }
};

TEST_F(NetBackupCommands, DiskVolumeTableOverListingOutputs)
{
    const std::string volumesAB =
        "V7.5 DP_A             Velmora    OST_FS1                        100.00      90.00  10   1 0 0 0 0\n"
        "V7.5 DP_B             Velmora    OST_FS1                        100.00      90.00  10   1 0 0 0 0\n";
    const std::string poolsBA =
        "V7.5 DP_B               1     100.00      90.00  10  98  80 0 127.0.0.11\n"
        "V7.5 DP_A               1     100.00      90.00  10  98  80 0 127.0.0.11\n";
    const std::string down = "Disk Pool Name      : DP_B\nStatus              : DOWN\nFlag                : AdminDown\n";
    const std::string up = "Disk Pool Name      : DP_B\nStatus              : UP\n";
    const std::string queryB = "nbdevquery -listdv -stype Velmora -dp DP_B -dv OST_FS1 -U";
    const std::string resetB = "nbdevconfig -changestate -stype Velmora -dp DP_B -dv OST_FS1 -state RESET";
    const std::string queryA = "nbdevquery -listdv -stype Velmora -dp DP_A -dv OST_FS1 -U";
    const std::string resetA = "nbdevconfig -changestate -stype Velmora -dp DP_A -dv OST_FS1 -state RESET";
    // The warning is expected only when a listing is empty. A volume whose pool is unknown also
    // yields 0, but logs no warning.
    struct Case {
        const char* what;
        std::string listdp, listdv, query;
        mp_bool result;
        bool warned;
        std::vector<std::string> calls;  // after the two listings
    } cases[] = {
        {"empty pool list", "", volumesAB, down, 0, true, {}},
        {"empty volume list", poolsBA, "", down, 0, true, {}},
        {"volume of a pool the pool list does not show", "V7.5 DP_X 1 1.0 1.0 0 98 80 0 h\n", volumesAB, down, 0,
         false, {}},
        {"pools B, A and volumes A, B: the pool list's order decides, DOWN resets", poolsBA, volumesAB, down, 1,
         false, {queryB, resetB}},
        {"UP: no reset", poolsBA, volumesAB, up, 1, false, {queryB}},
        {"two DOWN lines: one reset", poolsBA, volumesAB, "Status : DOWN\nStatus : DOWN\n", 1, false,
         {queryB, resetB}},
        {"four-field volume line", "V7.5 DP_A 127.0.0.11\n", "V7.5 DP_A Velmora OST_FS1\n", "Status : DOWN\n", 1,
         false, {queryA, resetA}},
        {"four-field line with CR LF, no line feed at the end", "V7.5 DP_A 127.0.0.11\r\n",
         "V7.5 DP_A Velmora OST_FS1", "Status : UP\r\n", 1, false, {queryA}},
        {"short lines skipped", "V7.5\n\nV7.5 DP_A 127.0.0.11\n",
         "V7.5 DP_A\nV7.5 DP_A Velmora\nV7.5 DP_A Velmora OST_FS1\n", "", 1, false, {queryA}},
        {"a longer name is another volume", poolsBA, "V7.5 DP_A Velmora OST_FS10 1 1\n", down, 0, false, {}},
        {"tabs do not separate fields", "V7.5\tDP_A 127.0.0.11\n", "V7.5 DP_A Velmora OST_FS1\n", down, 0, false,
         {}},
        {"a pool of another server does not count, though listed first",
         "V7.5 DP_B 1 100.00 90.00 10 98 80 0 127.0.0.21\nV7.5 DP_A 1 100.00 90.00 10 98 80 0 127.0.0.11\n",
         volumesAB, down, 1, false, {queryA, resetA}},
        {"only another server's pools", "V7.5 DP_B 1 100.00 90.00 10 98 80 0 127.0.0.110\n", volumesAB, down, 0,
         false, {}},
        {"a pool line without a server", "V7.5 DP_A\n", volumesAB, down, 0, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearCalls();
        WriteOutputs({{"listdp", c.listdp}, {"listdv", c.listdv}, {"query", c.query}});
        // The log must not already hold the warning, or the check after the call could not tell
        // whether this case wrote it. The branch at the end of the loop empties the log whenever a
        // case warns.
        size_t warningsBefore = LogText().find("LSU OST_FS1 is NOT disk volume.") == std::string::npos ? 0 : 1;
        ASSERT_EQ(warningsBefore, 0u);
        EXPECT_EQ(IsDiskVolume("OST_FS1", "Velmora", "127.0.0.11"), c.result);
        // Both listings run even when the pool listing is empty; in that case IsDiskVolume still
        // reads the volume listing.
        std::vector<std::string> expected = {"nbdevquery " + LISTDP, "nbdevquery " + LISTDV};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(CallTexts(), expected);
        bool warned = LogText().find("LSU OST_FS1 is NOT disk volume.") != std::string::npos;
        EXPECT_EQ(warned, c.warned);
        if (warned) {
            // Start the next case with a log that does not hold this warning.
            testsupport::WriteText(m_dir.Path() + "//Velmora.log", "");
        }
    }
}

// Unlike IsDiskVolume, here the volume list's order decides. The first volume line naming OST_FS1
// whose pool is one of this server's gives the answer. For example, "volumes B, A" yields DP_B,
// even though DP_A comes first in the pool list. A three-field line such as "V7.5 DP_A OST_FS1" is
// skipped.
TEST_F(NetBackupCommands, DiskPoolOfAFileSystemIsTheFirstVolumeLine)
{
    // Pools of this server (127.0.0.11) and of another one with a file system of the same name.
    const std::string pools = "V7.5 DP_A 1 0 127.0.0.11\nV7.5 DP_B 1 0 127.0.0.11\nV7.5 DP_C 1 0 127.0.0.11\n"
                              "V7.5 DP_D 1 0 127.0.0.11\nV7.5 DP_O 1 0 127.0.0.21\n";
    struct Case {
        const char* what;
        std::string listdp;
        std::string listdv;
        std::string pool;
    } cases[] = {
        {"volumes A, B", pools, "V7.5 DP_A Velmora OST_FS1 1\nV7.5 DP_B Velmora OST_FS1 1\n", "DP_A"},
        {"volumes B, A", pools, "V7.5 DP_B Velmora OST_FS1 1\nV7.5 DP_A Velmora OST_FS1 1\n", "DP_B"},
        {"four fields", pools, "V7.5 DP_C Velmora OST_FS1\n", "DP_C"},
        {"short line skipped", pools, "OST_FS1\nV7.5 DP_A OST_FS1\nV7.5 DP_D Velmora OST_FS1 1\n", "DP_D"},
        {"another server's pool first", pools, "V7.5 DP_O Velmora OST_FS1 1\nV7.5 DP_B Velmora OST_FS1 1\n", "DP_B"},
        {"only another server's pool", pools, "V7.5 DP_O Velmora OST_FS1 1\n", ""},
        {"not listed", pools, "V7.5 DP_A Velmora OST_FS2 1\n", ""},
        {"empty list", pools, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClearCalls();
        WriteOutputs({{"listdv", c.listdv}, {"listdp", c.listdp}});
        EXPECT_EQ(GetDiskpoolByFsName("OST_FS1", "Velmora", "127.0.0.11"), c.pool);
        EXPECT_EQ(CallTexts(), (std::vector<std::string>{"nbdevquery " + LISTDP, "nbdevquery " + LISTDV}));
    }
    // No pool of the server: the volume list is not read.
    ClearCalls();
    WriteOutputs({{"listdv", "V7.5 DP_O Velmora OST_FS1 1\n"}, {"listdp", "V7.5 DP_O 1 0 127.0.0.21\n"}});
    EXPECT_EQ(GetDiskpoolByFsName("OST_FS1", "Velmora", "127.0.0.11"), "");
    // With no pool of the server, only the pool listing runs, and the log names the file system
    // that found no pool.
    EXPECT_EQ(CallTexts(), std::vector<std::string>{"nbdevquery " + LISTDP});
    EXPECT_NE(LogText().find("no diskpool lsuname, OST_FS1"), std::string::npos);
}

// Here the test bed answers from its pools state rather than from scripted outputs. The status
// read back from pools[1] shows that the RESET run turned DP_B's OST_FS1 from DOWN to UP.
TEST_F(NetBackupCommands, DownVolumeIsResetInNetBackup)
{
    WriteState("netbackup.json", R"({"pools": [
        {"name": "DP_A", "stype": "Velmora", "server": "127.0.0.11", "volumes": [{"name": "OST_FS2", "status": "UP"}]},
        {"name": "DP_B", "stype": "Velmora", "server": "127.0.0.11", "volumes": [{"name": "OST_FS1", "status": "DOWN"}]},
        {"name": "DP_C", "stype": "Other", "server": "127.0.0.11", "volumes": [{"name": "OST_FS3", "status": "DOWN"}]}]})");
    EXPECT_EQ(IsDiskVolume("OST_FS1", "Velmora", "127.0.0.11"), 1);
    EXPECT_EQ(ReadNetBackupState()["pools"][1]["volumes"][0]["status"].asString(), "UP");
    EXPECT_EQ(CallTexts(), (std::vector<std::string>{
                               "nbdevquery -listdp -stype Velmora", "nbdevquery -listdv -stype Velmora",
                               "nbdevquery -listdv -stype Velmora -dp DP_B -dv OST_FS1 -U",
                               "nbdevconfig -changestate -stype Velmora -dp DP_B -dv OST_FS1 -state RESET"}));
    // The storage type selects the pools.
    EXPECT_EQ(IsDiskVolume("OST_FS3", "Velmora", "127.0.0.11"), 0);
    // Under "Other", DP_C is the only pool, so its OST_FS3 is found and reset; pools[2] then reads
    // UP.
    EXPECT_EQ(IsDiskVolume("OST_FS3", "Other", "127.0.0.11"), 1);
    EXPECT_EQ(ReadNetBackupState()["pools"][2]["volumes"][0]["status"].asString(), "UP");
    // DP_A's OST_FS2 is UP, so this lookup needs only the listings to name the pool.
    EXPECT_EQ(GetDiskpoolByFsName("OST_FS2", "Velmora", "127.0.0.11"), "DP_A");
}

TEST_F(NetBackupCommands, ImportPhases)
{
    WriteState("netbackup.json", R"({"pools": [
        {"name": "DP_A", "volumes": [{"name": "OST_FS1"}],
         "pending_images": ["host1_1700000000 img1", "host1_1700000100 img2"]},
        {"name": "DP_E", "volumes": [{"name": "OST_FS2"}]}]})");

    // An empty storage type means Velmora; phase I prints the pending images, phase II imports them.
    ImportBackupImages("DP_A", "");
    // ImportBackupImages runs -create_db_info once, then the -PM query (phase I), then the import
    // itself (phase II), in that order.
    EXPECT_EQ(CallTexts(), (std::vector<std::string>{"bpimport -create_db_info -stype Velmora -dp DP_A",
                                                     "bpimport -PM -stype Velmora -dp DP_A",
                                                     "bpimport -stype Velmora -dp DP_A"}));
    Json::Value pool = ReadNetBackupState()["pools"][0];
    EXPECT_EQ(pool["db_info_runs"].asInt(), 1);
    EXPECT_EQ(pool["imported_images"].size(), 2u);
    EXPECT_EQ(pool["pending_images"].size(), 0u);
    std::string log = LogText();
    EXPECT_NE(log.find("Phase I import PM result:host1_1700000000 img1, diskpoolDP_A]"), std::string::npos);
    EXPECT_NE(log.find("Phase I import PM result:host1_1700000100 img2, diskpoolDP_A]"), std::string::npos);
    EXPECT_NE(log.find("bpimort complete lsuname, DP_A"), std::string::npos);

    // Nothing new: phase I prints nothing and phase II does not run.
    ClearCalls();
    ExcuteImport("DP_A", "Velmora");
    EXPECT_EQ(CallTexts(), std::vector<std::string>{"bpimport -PM -stype Velmora -dp DP_A"});
    EXPECT_NE(LogText().find("Query import backup data faild, or no new import backup data. DP_A"),
              std::string::npos);

    // A phase I that prints only a line feed still counts as output.
    ClearCalls();
    WriteOutputs({{"bpimport_pm", "\n"}});
    ExcuteImport("DP_A", "Velmora");
    EXPECT_EQ(CallTexts().size(), 2u);
}

// For each name from HostileNames, passed in every argument position in turn, each wrapper must
// return its empty answer (0 or "") and run no command at all.
TEST_F(NetBackupCommands, HostileNamesRunNothing)
{
    WriteState("netbackup.json", R"({"pools": [{"name": "DP_A", "volumes": [{"name": "OST_FS1", "status": "DOWN"}],
        "pending_images": ["x"]}]})");
    for (const std::string& bad : HostileNames()) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(IsDiskVolume(bad, "Velmora", "127.0.0.11"), 0);
        EXPECT_EQ(IsDiskVolume("OST_FS1", bad, "127.0.0.11"), 0);
        EXPECT_EQ(GetDiskpoolByFsName(bad, "Velmora", "127.0.0.11"), "");
        EXPECT_EQ(GetDiskpoolByFsName("OST_FS1", bad, "127.0.0.11"), "");
        ResetDiskVolum(bad, "OST_FS1", "Velmora");
        ResetDiskVolum("DP_A", bad, "Velmora");
        ResetDiskVolum("DP_A", "OST_FS1", bad);
        ImportBackupImages(bad, "Velmora");
        if (!bad.empty()) {  // an empty storage type is Velmora here
            ImportBackupImages("DP_A", bad);
        }
        ExcuteImport(bad, "Velmora");
        ExcuteImport("DP_A", bad);
        // The call log is checked after each name, so a single run caused by any wrapper fails
        // under that name's trace.
        EXPECT_TRUE(Calls().empty());
    }
    EXPECT_FALSE(testsupport::Exists(CanaryPath()));
    EXPECT_NE(LogText().find("Refused NetBackup command argument"), std::string::npos);
}

TEST_F(NetBackupCommands, HostilePoolNameInNetBackupOutputRunsNothing)
{
    // The pool name here arrives inside nbdevquery's own listings, not as an argument. Both
    // wrappers stop after their two listings, with no -U query and no RESET, which gives four
    // calls in all. The absent canary file shows that the text after ';' was never run.
    const std::string pool = "DP;touch${IFS}" + CanaryPath();
    WriteOutputs({{"listdp", "V7.5 " + pool + " 1 127.0.0.11\n"}, {"listdv", "V7.5 " + pool + " Velmora OST_FS1 1\n"},
                  {"query", "Status : DOWN\n"}});
    EXPECT_EQ(IsDiskVolume("OST_FS1", "Velmora", "127.0.0.11"), 0);
    EXPECT_EQ(GetDiskpoolByFsName("OST_FS1", "Velmora", "127.0.0.11"), "");
    EXPECT_EQ(CallTexts(), (std::vector<std::string>{"nbdevquery " + LISTDP, "nbdevquery " + LISTDV,
                                                     "nbdevquery " + LISTDP, "nbdevquery " + LISTDV}));
    EXPECT_FALSE(testsupport::Exists(CanaryPath()));
}

// The script starts a background sleep, writes its PID and its own PID to files, then waits
// forever. The limit of 300 appears in the expected log as milliseconds. Both wrappers give their
// empty answers. Afterwards both PIDs must end, so the background child is ended together with the
// script.
TEST_F(NetBackupCommands, CommandThatNeverEndsIsEndedWithItsProcessGroup)
{
    // nbdevquery hangs, and so does a child it started.
    const std::string script = m_dir.File("hanging-nbdevquery");
    testsupport::WriteText(script, "#!/bin/sh\nsleep 1000 &\necho $! > " + m_dir.File("child") + "\necho $$ > " +
                                       m_dir.File("parent") + "\nwait\n");
    ASSERT_EQ(chmod(script.c_str(), 0700), 0);
    CommandPaths paths = GetCommandPaths();
    paths.nbdevquery = script;
    paths.limits.nbdevquery = 300;
    SetCommandPaths(paths);
    EXPECT_EQ(IsDiskVolume("OST_FS1", "Velmora", "127.0.0.11"), 0);
    EXPECT_EQ(GetDiskpoolByFsName("OST_FS1", "Velmora", "127.0.0.11"), "");
    // The default paths are restored before the ASSERTs below. If an ASSERT returns early, the
    // hanging script is no longer configured.
    SetCommandPaths(DefaultCommandPaths());

    EXPECT_NE(LogText().find("[ERR][" + script + " did not end within 300 ms"), std::string::npos) << LogText();
    for (const char* name : {"parent", "child"}) {
        std::string pid = testsupport::ReadText(m_dir.File(name));
        // Only the first line of each PID file is used, so a trailing line feed does not become
        // part of the PID.
        pid = pid.substr(0, pid.find('\n'));
        ASSERT_FALSE(pid.empty()) << name;
        // WaitFor keeps polling ProcessEnded, because the kill need not have taken effect at the
        // moment the wrapper returned.
        EXPECT_TRUE(WaitFor([&pid] { return ProcessEnded(pid); })) << name;
    }
}

// With both executables missing, each wrapper behaves as if the command had printed nothing.
// IsDiskVolume warns as it does for an empty pool list, GetDiskpoolByFsName logs that there is no
// pool, and the import logs that the query failed. Since no test bed command ran, the call log
// stays empty.
TEST_F(NetBackupCommands, CommandThatCannotRunReadsAsEmptyOutput)
{
    CommandPaths paths = GetCommandPaths();
    paths.nbdevquery = m_dir.File("no-such-nbdevquery");
    paths.bpimport = m_dir.File("no-such-bpimport");
    SetCommandPaths(paths);
    EXPECT_EQ(IsDiskVolume("OST_FS1", "Velmora", "127.0.0.11"), 0);
    EXPECT_EQ(GetDiskpoolByFsName("OST_FS1", "Velmora", "127.0.0.11"), "");
    ImportBackupImages("DP_A", "Velmora");
    std::string log = LogText();
    EXPECT_NE(log.find("LSU OST_FS1 is NOT disk volume."), std::string::npos);
    EXPECT_NE(log.find("no diskpool lsuname, OST_FS1"), std::string::npos);
    EXPECT_NE(log.find("Query import backup data faild, or no new import backup data. DP_A"), std::string::npos);
    EXPECT_TRUE(Calls().empty());
    SetCommandPaths(DefaultCommandPaths());
}

}  // namespace

namespace {

// The wrappers keep no state: threads that query at the same time each get their own answer.
class NetBackupCommandsThreads : public CommandTest {};

TEST_F(NetBackupCommandsThreads, ConcurrentQueriesEachGetTheirAnswer)
{
    WriteState("netbackup.json", R"({"pools": [
        {"name": "DP_A", "server": "127.0.0.11", "volumes": [{"name": "OST_FS1"}]},
        {"name": "DP_B", "server": "127.0.0.11", "volumes": [{"name": "OST_FS2"}]}]})");
    std::vector<std::thread> threads;
    // Four threads may increment this counter at once, so it is atomic. It counts rounds in which
    // any of the three answers was wrong.
    std::atomic<int> wrong(0);
    for (int t = 0; t < 4; ++t) {
        // Threads 0 and 2 ask about OST_FS1/DP_A, and threads 1 and 3 about OST_FS2/DP_B. Each
        // does two rounds, so answers crossing between threads would show up as a wrong pool.
        threads.emplace_back([t, &wrong] {
            const std::string fs = t % 2 == 0 ? "OST_FS1" : "OST_FS2";
            const std::string pool = t % 2 == 0 ? "DP_A" : "DP_B";
            for (int i = 0; i < 2; ++i) {
                if (IsDiskVolume(fs, "Velmora", "127.0.0.11") != 1 || GetDiskpoolByFsName(fs, "Velmora", "127.0.0.11") != pool ||
                    IsDiskVolume("OST_FS9", "Velmora", "127.0.0.11") != 0) {
                    ++wrong;
                }
                // Setting the same paths again between rounds makes path updates run while other
                // threads are querying.
                CommandPaths paths = GetCommandPaths();
                SetCommandPaths(paths);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
