// The replication road in file-copy mode, through the entry points against two simulated
// appliances: a copy of an image that NetBackup replicates for import ("_C1_IM") from A to B
// leaves its event set in B's event directory, and B's LSU properties turn it into one event of
// B's spool; a "_C1_IM_R" copy makes B import its disk pool once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <dirent.h>
#include "../common/ProcLocks.h"
#include "replication/LsuReplicatedEvents.h"
#include "events/AsyncTaskManager.h"
#include "appliance/CopyTaskWrites.h"
#include "events/EventSpool.h"
#include "entry/Velmora.h"
#include "base/TestSeams.h"
#include "replication/ReplicationEventLayout.h"
#include "replication/SourceEventSetClaim.h"
#include "TwoAppliances.h"

namespace {

const std::string B_SPOOL = "/Velmora/Velmora:127.0.0.21/events/";

sts_opname_v11_t OpName(const std::string& text)
{
    sts_opname_v11_t name;
    memset(&name, 0, sizeof name);
    memcpy(name.op_name, text.data(), text.size());
    return name;
}

std::vector<std::string> CallLog(const std::string& cmd)
{
    std::vector<std::string> calls;
    std::ifstream in(std::string(getenv("VELMORA_TESTBED_STATE")) + "/calls.log");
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

class ReplicationRoad : public replicationtest::TwoAppliances {
protected:
    void SetUp() override
    {
        TwoAppliances::SetUp();
        if (HasFatalFailure() || IsSkipped()) return;
        // As at plug-in start: the copy entry points register their operations with it.
        if (g_taskManager == nullptr) g_taskManager = new AsyncTaskManager();
        // File-copy mode; A's OST_FS1 copies to B's, which knows A's as its source.
        std::ofstream("/opt/Velmora/conf/ost.conf", std::ios::app) << "FILE_COPY=TRUE\n";
        AddRelation("A", "OST_FS1", "OST_FS1", 2, 0);
        AddRelation("B", "OST_FS1", "OST_FS1", 1, 1);
        rest_test::WriteFile(std::string(getenv("VELMORA_TESTBED_STATE")) + "/netbackup.json",
                             R"({"pools": [{"name": "DP_A", "server": "127.0.0.11",
                                 "volumes": [{"name": "OST_FS1"}]},
                                {"name": "DP_B", "server": "127.0.0.21",
                                 "volumes": [{"name": "OST_FS1"}],
                                 "pending_images": ["replicated image of DP_B"]}]})");
        // B's server again, now that its LSU list comes from its file-copy relations.
        m_server["B"] = Open("B");
        ASSERT_NO_FATAL_FAILURE(Mount("B"));
    }
    // Backs up `name` on A and copies it to B's OST_FS1.
    void BackUpAndCopy(const std::string& name)
    {
        stsp_image_handle_s* image = NewImage("A", name, std::string(4096, 'r'));
        ASSERT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
        m_images.pop_back();
        sts_image_def_v10_t def = imagetest::HostImageDef(name, replicationtest::kImageDate);
        stsp_lsu_t from = Ref("A");
        stsp_lsu_t to = Ref("B");
        ASSERT_EQ(stspi_copy_image_v11(&to, &def, &from, &def, OpName("copy " + name), 0), STS_EOK);
    }
    // NetBackup asks for B's LSU properties.
    void PropertiesOfB()
    {
        stsp_lsu_t ref = Ref("B");
        sts_lsu_info_v11_t info;
        ASSERT_EQ(stspi_get_lsu_prop_byname_v11(&ref, &info), STS_EOK);
        EXPECT_NE(info.lsu_def.lsu_flags & 0x4000u, 0u) << "B's OST_FS1 is a replication target";
    }
    // Backs up `name` on A: the definition to copy.
    sts_image_def_v10_t BackUp(const std::string& name)
    {
        stsp_image_handle_s* image = NewImage("A", name, std::string(4096, 'r'));
        EXPECT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
        m_images.pop_back();
        return imagetest::HostImageDef(name, replicationtest::kImageDate);
    }
    // The next marker's copy task reports "running" until the marker is seen on B; from then on
    // every status query's connection is dropped, so the copy never sees the task end. Then
    // `whenLanded`, if any, runs on the thread, given the log's size before the copy (for
    // AwaitTheCopySeeingItsMarker). Join the thread.
    std::thread LoseMarkerRepliesOnceItLandsOnB(std::function<void(size_t logged)> whenLanded = nullptr)
    {
        std::string running;
        for (int i = 0; i < 20000; ++i) running += i == 0 ? "0" : ", 0";
        Sim().Control("POST", "/task-behaviour",
                      R"({"appliance": "A", "path_contains": "_target_complete.txt", "count": 1, "sequence": [)" +
                          running + "]}");
        const size_t logged = rest_test::LogText().size();
        return std::thread([this, whenLanded, logged] {
            for (int i = 0; i < 60000; ++i) {
                for (const std::string& file : EventDirOfB()) {
                    if (EndsWith(file, "_target_complete.txt")) {
                        Sim().Control("POST", "/faults",
                                      R"({"action": "drop", "path_contains": "showFileCopyTask", "count": 1000000})");
                        if (whenLanded) whenLanded(logged);
                        return;
                    }
                }
                usleep(1000);
            }
        });
    }
    // B's LSU properties asked for once the copy's watch saw the marker in place.
    std::function<void(size_t)> RefreshBOnceTheCopySawIt()
    {
        return [this](size_t logged) {
            AwaitTheCopySeeingItsMarker(logged);
            PropertiesOfB();
        };
    }
    // A name on B that is no hidden temporary and ends with `tail`.
    static bool EndsWith(const std::string& n, const std::string& tail)
    {
        return n[0] != '.' && n.size() > tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
    }
    // Returns once the copy, waiting for its marker's task, saw the marker in place on B (log
    // since `logged`): a refresh of B taking it before that look is not seen by the copy. Should
    // that record not come within a second of the wait's start, returns anyway, well inside the
    // wait's quiet time.
    void AwaitTheCopySeeingItsMarker(size_t logged)
    {
        auto logs = [logged](const char* text) {
            return rest_test::LogText().find(text, logged) != std::string::npos;
        };
        for (int i = 0; i < 60000 && !logs("was not seen: the call waits"); ++i) usleep(1000);
        for (int i = 0; i < 1000 && !logs("stands in place on the peer with the source's bytes"); ++i) usleep(1000);
    }
    // The image names of the replicated events that B's spool shows, by number.
    std::vector<std::string> RaisedImagesOfB()
    {
        std::vector<std::string> names;
        for (sts_evseqno_v11_t n = 1; n <= event_spool::ReadSeqNumber(B_SPOOL); ++n) {
            std::string payload = rest_test::ReadFile(event_spool::PayloadPath(B_SPOOL, n));
            if (!rest_test::FileExists(event_spool::RecordPath(B_SPOOL, n)) || payload.size() != 24616u) continue;
            sts_image_info_v10_t info;
            memcpy(&info, payload.data() + 520, sizeof info);
            names.push_back(info.image_def.image_name);
        }
        return names;
    }
    std::vector<std::string> EventDirOfB()
    {
        std::vector<std::string> names;
        DIR* d = opendir(FsPath("B", "OST_FS1", "/event").c_str());
        if (d == nullptr) return names;
        while (dirent* e = readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        closedir(d);
        return names;
    }
};

TEST_F(ReplicationRoad, ImportCopyBecomesOneEventOfBAndTargetImportCopyImportsThePoolOnce)
{
    BackUpAndCopy("client1_1700000000_C1_IM");
    ASSERT_EQ(EventDirOfB().size(), 3u);
    sts_evseqno_v11_t before = event_spool::ReadSeqNumber(B_SPOOL);

    PropertiesOfB();
    EXPECT_TRUE(EventDirOfB().empty());
    sts_evseqno_v11_t n = before + 1;
    EXPECT_EQ(event_spool::ReadSeqNumber(B_SPOOL), n);
    sts_event_v11_t event;
    ASSERT_EQ(event_spool::ReadEvent(B_SPOOL, n, &event), STS_EOK);
    EXPECT_EQ(event.ev_seqno, n);
    EXPECT_EQ(event.payload_length, replication_event::PayloadLength(1));
    std::string payload = rest_test::ReadFile(event_spool::PayloadPath(B_SPOOL, n));
    ASSERT_EQ(payload.size(), 24616u);
    EXPECT_STREQ(payload.data(), "127.0.0.11");
    sts_image_info_v10_t image;
    memcpy(&image, payload.data() + 520, sizeof image);
    EXPECT_STREQ(image.image_def.image_name, "client1_1700000000_C1_IM");
    EXPECT_TRUE(CallLog("bpimport").empty());

    // Asked again: nothing new.
    PropertiesOfB();
    EXPECT_EQ(event_spool::ReadSeqNumber(B_SPOOL), n);

    BackUpAndCopy("client1_1700000001_C1_IM_R");
    PropertiesOfB();
    EXPECT_TRUE(EventDirOfB().empty());
    EXPECT_EQ(CallLog("bpimport"), (std::vector<std::string>{"-create_db_info -stype Velmora -dp DP_B",
                                                             "-PM -stype Velmora -dp DP_B",
                                                             "-stype Velmora -dp DP_B"}));
    // The target-import set raised no event of B. (Source and target run on one media server
    // here, so the source's own numbering may have advanced the spool without a record.)
    for (sts_evseqno_v11_t k = n + 1; k <= event_spool::ReadSeqNumber(B_SPOOL); ++k) {
        EXPECT_FALSE(rest_test::FileExists(event_spool::RecordPath(B_SPOOL, k))) << k;
    }
    EXPECT_EQ(Sim().Violations(), "[]\n");
}

// The replies to the status queries of the marker's copy are lost once the marker is on B: the
// copy cannot see its task end and waits until that task's writes settled. The marker stands
// there with the source's bytes: the set landed whole, the copy succeeds and the set stays for
// B, whose refresh raises one event. The host running the copy again (as after an outcome it
// never received) sends a second set for the same image, which raises no second event.
TEST_F(ReplicationRoad, CopyWhoseMarkerLandedWholeWhileItsRepliesWereLostSucceedsWithOneEvent)
{
    const std::string name = "client1_1700000002_C1_IM";
    const sts_image_def_v10_t def = BackUp(name);
    const size_t logged = rest_test::LogText().size();
    std::thread watcher = LoseMarkerRepliesOnceItLandsOnB();
    stsp_lsu_t from = Ref("A");
    stsp_lsu_t to = Ref("B");
    EXPECT_EQ(stspi_copy_image_v11(&to, &def, &from, &def, OpName("copy " + name), 0), STS_EOK);
    watcher.join();
    Sim().Control("DELETE", "/faults");
    EXPECT_NE(rest_test::LogText().find("landed whole (its marker stands with the source's bytes)", logged),
              std::string::npos);
    EXPECT_EQ(EventDirOfB().size(), 3u) << "the set of a copy that succeeded is on B";
    PropertiesOfB();
    EXPECT_TRUE(EventDirOfB().empty());
    EXPECT_EQ(RaisedImagesOfB(), std::vector<std::string>{name});

    ASSERT_EQ(stspi_copy_image_v11(&to, &def, &from, &def, OpName("copy again " + name), 0), STS_EOK);
    EXPECT_EQ(EventDirOfB().size(), 3u);
    PropertiesOfB();
    EXPECT_TRUE(EventDirOfB().empty());
    EXPECT_EQ(RaisedImagesOfB(), std::vector<std::string>{name});
}

// As above, but B's LSU properties are asked for while the copy still waits for the marker's
// task to settle (another media server's refresh, or this one's on another thread), after a look
// of that wait saw the marker in place: B takes the whole set and raises its event before the
// wait ends. The marker seen and then gone, the set landed whole: the copy succeeds,
// so that B holds no event of a copy the host was told failed; a copy run again raises none.
TEST_F(ReplicationRoad, SetTakenByBWhileTheCopyWaitsForItsMarkersTaskIsOneEventOfACopyThatSucceeded)
{
    const std::string name = "client1_1700000012_C1_IM";
    const sts_image_def_v10_t def = BackUp(name);
    GetCopyTaskWatchTiming().settleMs = 3000;  // far above the refresh
    const size_t logged = rest_test::LogText().size();
    std::thread watcher = LoseMarkerRepliesOnceItLandsOnB(RefreshBOnceTheCopySawIt());
    stsp_lsu_t from = Ref("A");
    stsp_lsu_t to = Ref("B");
    EXPECT_EQ(stspi_copy_image_v11(&to, &def, &from, &def, OpName("copy " + name), 0), STS_EOK)
        << "B raised an event of a copy the host was told failed";
    watcher.join();
    Sim().Control("DELETE", "/faults");
    EXPECT_NE(rest_test::LogText().find("landed whole (the peer has taken it)", logged), std::string::npos);
    EXPECT_TRUE(EventDirOfB().empty());
    EXPECT_EQ(RaisedImagesOfB(), std::vector<std::string>{name});

    ASSERT_EQ(stspi_copy_image_v11(&to, &def, &from, &def, OpName("copy again " + name), 0), STS_EOK);
    PropertiesOfB();
    EXPECT_EQ(RaisedImagesOfB(), std::vector<std::string>{name});
}

// B's refresh takes the set while the copy waits for its marker's task, but it is killed after
// it raised the event and removed the marker, before it removed the record and the payload
// (they stay until B drops them a day later). B raised the event: the copy must not report a
// failure (the host would run it again for an image B already announced). The refresh comes
// once the copy's watch saw the marker in place: a marker taken between two looks is not seen,
// and the copy then fails.
TEST_F(ReplicationRoad, ReviewRefreshKilledAfterTakingTheMarkerStillCountsTheSetAsSent)
{
    const std::string name = "client1_1700000013_C1_IM";
    const sts_image_def_v10_t def = BackUp(name);
    GetCopyTaskWatchTiming().settleMs = 3000;  // far above the refresh and the restore below
    const std::string dir = FsPath("B", "OST_FS1", "/event") + "/";
    std::thread watcher = LoseMarkerRepliesOnceItLandsOnB([&](size_t logged) {
        std::vector<std::pair<std::string, std::string>> kept;
        for (const std::string& other : EventDirOfB()) {
            if (EndsWith(other, "_target.evt") || EndsWith(other, "_target.pld")) {
                kept.emplace_back(other, rest_test::ReadFile(dir + other));
            }
        }
        RefreshBOnceTheCopySawIt()(logged);
        // What a refresh killed between removing the marker and removing the record leaves.
        for (const auto& file : kept) rest_test::WriteFile(dir + file.first, file.second);
    });
    stsp_lsu_t from = Ref("A");
    stsp_lsu_t to = Ref("B");
    const int rc = stspi_copy_image_v11(&to, &def, &from, &def, OpName("copy " + name), 0);
    watcher.join();
    Sim().Control("DELETE", "/faults");
    ASSERT_EQ(RaisedImagesOfB(), std::vector<std::string>{name}) << "B raised the event of the set";
    EXPECT_EQ(rc, STS_EOK) << "B raised an event of a copy the host was told failed";
}

// As above, but B's refresh finds the set malformed (its payload cut on B) and sets it aside
// instead of raising its event: the marker the copy saw is gone, yet no event stands for it, so
// the copy is no success.
TEST_F(ReplicationRoad, ReviewSetSetAsideByBAfterTheCopySawItsMarkerIsNoSuccess)
{
    const std::string name = "client1_1700000014_C1_IM";
    const sts_image_def_v10_t def = BackUp(name);
    GetCopyTaskWatchTiming().settleMs = 3000;  // far above the refresh below
    const std::string dir = FsPath("B", "OST_FS1", "/event") + "/";
    std::thread watcher = LoseMarkerRepliesOnceItLandsOnB([&](size_t logged) {
        for (const std::string& other : EventDirOfB()) {
            if (EndsWith(other, "_target.pld")) rest_test::WriteFile(dir + other, "cut");
        }
        RefreshBOnceTheCopySawIt()(logged);
    });
    stsp_lsu_t from = Ref("A");
    stsp_lsu_t to = Ref("B");
    const int rc = stspi_copy_image_v11(&to, &def, &from, &def, OpName("copy " + name), 0);
    watcher.join();
    Sim().Control("DELETE", "/faults");
    ASSERT_EQ(RaisedImagesOfB(), std::vector<std::string>()) << "B set the malformed set aside";
    EXPECT_NE(rc, STS_EOK) << "a copy whose set B set aside, raising no event, was reported done";
}

// The marker's task starts but its start's reply is lost, and it writes nothing; meanwhile the
// record and the payload are removed from B by something other than B's refresh. No set stands
// on B and B raised no event: the copy must not report a success.
TEST_F(ReplicationRoad, ReviewSetRemovedByAnotherHandWhileTheMarkersTaskMayRunIsNoSuccess)
{
    const std::string name = "client1_1700000014_C1_IM";
    const sts_image_def_v10_t def = BackUp(name);
    GetCopyTaskWatchTiming().settleMs = 3000;  // far above the removal below
    Sim().Control("POST", "/task-behaviour",
                  R"({"appliance": "A", "mode": "fail", "path_contains": "_target_complete.txt", "count": 1})");
    Sim().Control("POST", "/faults",
                  R"({"action": "delay", "seconds": 0, "method": "POST", "path_regex": "/file_copy_task$", "count": 3})");
    Sim().Control("POST", "/faults",
                  R"({"action": "lose_reply", "method": "POST", "path_regex": "/file_copy_task$", "count": 1})");
    const std::string dir = FsPath("B", "OST_FS1", "/event") + "/";
    std::thread remover([&] {
        auto endsWith = [](const std::string& n, const std::string& tail) {
            return n[0] != '.' && n.size() > tail.size() && n.compare(n.size() - tail.size(), tail.size(), tail) == 0;
        };
        for (int i = 0; i < 60000; ++i) {
            std::vector<std::string> set;
            for (const std::string& file : EventDirOfB()) {
                if (endsWith(file, "_target.evt") || endsWith(file, "_target.pld")) set.push_back(file);
            }
            if (set.size() == 2) {
                for (const std::string& file : set) EXPECT_EQ(unlink((dir + file).c_str()), 0) << file;
                return;
            }
            usleep(1000);
        }
    });
    stsp_lsu_t from = Ref("A");
    stsp_lsu_t to = Ref("B");
    const int rc = stspi_copy_image_v11(&to, &def, &from, &def, OpName("copy " + name), 0);
    remover.join();
    Sim().Control("DELETE", "/faults");
    PropertiesOfB();
    ASSERT_EQ(RaisedImagesOfB(), std::vector<std::string>()) << "B raised no event";
    EXPECT_NE(rc, STS_EOK) << "a copy whose set B never took reported a success";
}

// Another media server copying from A at the same time holds set n in A's event directory (its
// own spool gave it the number this media server's spool gives next). The copy writes over none
// of its files and removes none of them: it takes another number, and B hears of its image.
TEST_F(ReplicationRoad, CopyLeavesAnotherMediaServersSetInTheSourceEventDirectoryAlone)
{
    const std::string dir = FsPath("A", "OST_FS1", "/event") + "/";
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    const std::string n = std::to_string(event_spool::ReadSeqNumber(B_SPOOL) + 1);
    const std::map<std::string, std::string> theirs = {
        {n + ".evt", std::string(12608, 'e')}, {n + ".pld", std::string(24616, 'p')}, {n + "_complete.txt", n + "\n"}};
    for (const auto& file : theirs) rest_test::WriteFile(dir + file.first, file.second);

    const std::string name = "client1_1700000020_C1_IM";
    BackUpAndCopy(name);
    for (const auto& file : theirs) {
        EXPECT_EQ(rest_test::FileExists(dir + file.first) ? rest_test::ReadFile(dir + file.first) : "(removed)",
                  file.second)
            << file.first;
    }
    PropertiesOfB();
    EXPECT_EQ(RaisedImagesOfB(), std::vector<std::string>{name});
}

// A set that another media server sent under the number this media server's spool gives next
// waits on B for B's refresh (that media server's copy has ended: its set is gone from A). The
// copy sends nothing under those names: B hears of both images.
TEST_F(ReplicationRoad, CopyLeavesAnotherMediaServersSetWaitingOnBAlone)
{
    const std::string first = "client1_1700000022_C1_IM";
    BackUpAndCopy(first);
    const std::string dir = FsPath("B", "OST_FS1", "/event") + "/";
    const sts_evseqno_v11_t n = event_spool::ReadSeqNumber(B_SPOOL);
    const std::string from = "127.0.0.11_OST_FS1_" + std::to_string(n);
    const std::string to = "127.0.0.11_OST_FS1_" + std::to_string(n + 1);
    for (const char* suffix : {"_target.evt", "_target.pld", "_target_complete.txt"}) {
        ASSERT_EQ(rename((dir + from + suffix).c_str(), (dir + to + suffix).c_str()), 0) << suffix;
    }

    const std::string second = "client1_1700000023_C1_IM";
    BackUpAndCopy(second);
    PropertiesOfB();
    std::vector<std::string> raised = RaisedImagesOfB();
    std::sort(raised.begin(), raised.end());
    EXPECT_EQ(raised, (std::vector<std::string>{first, second}));
}

// The host is killed while its copy puts the event set in place (at the one moment where the
// source side used to show the event in its own spool for the target server). Whatever the
// moment, B's spool shows no record but those B raises: after the host ran the copy again and B
// refreshed, a channel from 1 gets one event for the image.
std::atomic<int> g_killAtAddStep(0);
void KillHostAtAddStep(int step)
{
    if (step == g_killAtAddStep.load()) kill(getpid(), SIGKILL);
}

TEST_F(ReplicationRoad, SourceSideNeverShowsTheEventInItsOwnSpool)
{
    const std::string name = "client1_1700000021_C1_IM";
    const sts_image_def_v10_t def = BackUp(name);
    stsp_lsu_t from = Ref("A");
    stsp_lsu_t to = Ref("B");
    pid_t host = fork();
    if (host == 0) {
        g_killAtAddStep = static_cast<int>(event_spool::AddStep::NumberStored);
        GetTestSeams().atEventAddStep = KillHostAtAddStep;
        (void)stspi_copy_image_v11(&to, &def, &from, &def, OpName("copy " + name), 0);
        _exit(0);
    }
    ASSERT_GE(host, 0);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the host was not killed once its number was stored";
    for (sts_evseqno_v11_t k = 1; k <= event_spool::ReadSeqNumber(B_SPOOL); ++k) {
        EXPECT_FALSE(rest_test::FileExists(event_spool::RecordPath(B_SPOOL, k))) << "record " << k << " shows";
    }
    ASSERT_EQ(stspi_copy_image_v11(&to, &def, &from, &def, OpName("copy again " + name), 0), STS_EOK);
    PropertiesOfB();
    EXPECT_EQ(RaisedImagesOfB(), std::vector<std::string>{name});
}

// The host is killed once its copy has claimed set n of A's event directory, before it made
// any file of it. Another media server (its own spool) then puts its own set n there. The next
// copy on this media server removes the sets of dead calls: it must not take that set for the
// dead call's, which never made one.
void KillOnceAClaimIsMade()
{
    DIR* dir = opendir(SOURCE_EVENT_SET_CLAIMS_DIR);
    if (dir == nullptr) return;
    for (struct dirent* entry = readdir(dir); entry != nullptr; entry = readdir(dir)) {
        if (entry->d_name[0] != '.') kill(getpid(), SIGKILL);
    }
    closedir(dir);
}

TEST_F(ReplicationRoad, ADeadCallsClaimRemovesNoSetOfAnotherMediaServer)
{
    const std::string name = "client1_1700000024_C1_IM";
    const sts_image_def_v10_t def = BackUp(name);
    stsp_lsu_t from = Ref("A");
    stsp_lsu_t to = Ref("B");
    pid_t host = fork();
    if (host == 0) {
        GetTestSeams().afterLockFileOpen = KillOnceAClaimIsMade;
        (void)stspi_copy_image_v11(&to, &def, &from, &def, OpName("copy " + name), 0);
        _exit(0);
    }
    ASSERT_GE(host, 0);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the host was not killed at its claim";
    const std::string dir = FsPath("A", "OST_FS1", "/event") + "/";
    const std::string n = std::to_string(event_spool::ReadSeqNumber(B_SPOOL));
    const std::map<std::string, std::string> theirs = {
        {n + ".evt", "their record"}, {n + ".pld", "their payload"}, {n + "_complete.txt", n + "\n"}};
    for (const auto& file : theirs) ASSERT_FALSE(rest_test::FileExists(dir + file.first)) << file.first;
    for (const auto& file : theirs) rest_test::WriteFile(dir + file.first, file.second);

    BackUpAndCopy("client1_1700000025_C1_IM");
    for (const auto& file : theirs) {
        EXPECT_EQ(rest_test::FileExists(dir + file.first) ? rest_test::ReadFile(dir + file.first) : "(removed)",
                  file.second)
            << file.first;
    }
}

// Both appliances have an OST_FS1; NetBackup has a pool for A's only. B's LSU finds no pool of
// its own: it is not mounted, A's volume is not touched, and nothing of A's pool is imported.
TEST_F(ReplicationRoad, EachLsuFindsOnlyItsOwnServersPool)
{
    const std::string state = std::string(getenv("VELMORA_TESTBED_STATE")) + "/netbackup.json";
    rest_test::WriteFile(state, R"({"pools": [{"name": "DP_A", "server": "127.0.0.11",
                                    "volumes": [{"name": "OST_FS1", "status": "DOWN"}],
                                    "pending_images": ["an image of DP_A"]}]})");
    LSUDefinition def;
    def.name = "OST_FS1";
    VelmoraLSU* b = dynamic_cast<VelmoraLSU*>(m_server["B"]->server->GetLSU(&def));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->MountLSU(), -1);
    EXPECT_EQ(replication_event::RefreshEvent(*b), -1);
    EXPECT_EQ(rest_test::ParseJson(rest_test::ReadFile(state))["pools"][0]["volumes"][0]["status"].asString(), "DOWN");
    EXPECT_TRUE(CallLog("nbdevconfig").empty());
    EXPECT_TRUE(CallLog("bpimport").empty());

    VelmoraLSU* a = dynamic_cast<VelmoraLSU*>(m_server["A"]->server->GetLSU(&def));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->MountLSU(), 0);
    EXPECT_EQ(rest_test::ParseJson(rest_test::ReadFile(state))["pools"][0]["volumes"][0]["status"].asString(), "UP");
}

}  // namespace

namespace {
std::vector<std::string> RaisedImages(sts_evseqno_v11_t from)
{
    std::vector<std::string> raised;
    for (sts_evseqno_v11_t n = from; n <= event_spool::ReadSeqNumber(B_SPOOL); ++n) {
        std::string payload = rest_test::ReadFile(event_spool::PayloadPath(B_SPOOL, n));
        if (!rest_test::FileExists(event_spool::RecordPath(B_SPOOL, n)) || payload.size() != 24616u) continue;
        sts_image_info_v10_t info;
        memcpy(&info, payload.data() + 520, sizeof info);
        raised.push_back(info.image_def.image_name);
    }
    return raised;
}
}  // namespace

// B's copy of an image is deleted (expired on B) and the image is copied to B again on the same
// day: B holds a new copy that NetBackup must learn of.
TEST_F(ReplicationRoad, CopyAgainAfterTheTargetsCopyWasDeletedRaisesItsEvent)
{
    const std::string name = "client1_1700000003_C1_IM";
    sts_evseqno_v11_t before = event_spool::ReadSeqNumber(B_SPOOL);
    BackUpAndCopy(name);
    PropertiesOfB();
    EXPECT_EQ(RaisedImages(before + 1), std::vector<std::string>{name});

    sts_image_def_v10_t def = imagetest::HostImageDef(name, replicationtest::kImageDate);
    stsp_lsu_t from = Ref("A");
    stsp_lsu_t to = Ref("B");
    ASSERT_EQ(stspi_delete_image_v11(&to, &def, 0), STS_EOK);
    ASSERT_EQ(stspi_copy_image_v11(&to, &def, &from, &def, OpName("second copy " + name), 0), STS_EOK);
    EXPECT_EQ(EventDirOfB().size(), 3u);
    PropertiesOfB();
    EXPECT_EQ(RaisedImages(before + 1), (std::vector<std::string>{name, name}))
        << "B holds the second copy but NetBackup is never told";
}

// A refresh of B's server holds the spool's refresh lock for as long as its reads of an event
// directory on the appliance take (a dead mount: for ever). Deleting an image of B meanwhile
// must not wait for it.
TEST_F(ReplicationRoad, ImageDeletionWaitsForNoRefresh)
{
    const std::string name = "client1_1700000004_C1_IM";
    BackUpAndCopy(name);
    PropertiesOfB();  // raises the event: the ledger exists from now on
    ASSERT_TRUE(rest_test::FileExists(B_SPOOL + "replicated_sets.txt"));
    int refreshing = open(B_SPOOL.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(refreshing, 0);
    ASSERT_EQ(flock(refreshing, LOCK_EX), 0);
    sts_image_def_v10_t def = imagetest::HostImageDef(name, replicationtest::kImageDate);
    stsp_lsu_t to = Ref("B");
    std::atomic<bool> done(false);
    int rc = -1;
    std::thread deleter([&] {
        rc = stspi_delete_image_v11(&to, &def, 0);
        done = true;
    });
    while (!done.load() && !testsupport::WaitsForALock(getpid())) std::this_thread::yield();
    EXPECT_TRUE(done.load()) << "deleting an image of B waits for the spool's refresh lock";
    close(refreshing);
    deleter.join();
    EXPECT_EQ(rc, STS_EOK);
}
