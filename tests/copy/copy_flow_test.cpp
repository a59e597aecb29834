// The copy entry points, the image copy flow and the replication event files, through the
// plug-in's entry points against two simulated appliances whose file-copy tasks copy real files.
// The plug-in mounts the LSUs itself (NFS stand-in: bind mounts of the appliances' directories).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events/AsyncTaskManager.h"
#include "events/EventSpool.h"
#include "appliance/FileCopyRest.h"
#include "copy/CopySourceName.h"
#include "appliance/CopyTaskWrites.h"
#include "appliance/FileCopyTask.h"
#include "common/CommandPaths.h"
#include "common/Common.h"
#include "copy/ImageCopy.h"
#include "copy/ImportEventStep.h"
#include "replication/ReplicationEvent.h"
#include "base/TestSeams.h"
#include "lsu/VelmoraLSU.h"
#include "copy_fixture.h"
#include "copy_flow_fixture.h"
#include "TestSupport.h"
#include "UnderFault.h"
#include "image_fixture.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

namespace {

using copy_test::CopyTest;

using namespace copy_flow_test;
using CopyFlow = CopyFlowFixture;

std::vector<std::string> DirEntries(const std::string& dir)
{
    std::vector<std::string> out;
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        std::string name = e->d_name;
        if (name != "." && name != "..") out.push_back(name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// The ERR records of `log` that say a copy task's writes stay (are not watched or removed).
std::string ErrRecordsOfWritesThatStay(const std::string& log)
{
    std::string found;
    size_t at = 0;
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos) end = log.size();
        const std::string line = log.substr(at, end - at);
        if (line.find("[ERR]") != std::string::npos && line.find("stays") != std::string::npos) found += line + "\n";
        at = end + 1;
    }
    return found;
}


TEST_F(CopyFlow, PlainImageIsCopiedWithoutEventFiles)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    std::string data = Bytes(8192, 1);
    sts_image_def_v10_t def = Backup("client1_1700000000_C1_F1", data);
    EXPECT_EQ(Copy(def), STS_EOK);
    EXPECT_EQ(rest_test::ReadFile(ImagePath("B", "client1_1700000000_C1_F1")),
              rest_test::ReadFile(ImagePath("A", "client1_1700000000_C1_F1")));
    stsp_server_handle_s* b = Open("B");
    EXPECT_EQ(ReadBack(b, def, data.size()), data);
    EXPECT_TRUE(DirEntries(FsPath("B", "OST_FS1", "/event")).empty());
    EXPECT_TRUE(DirEntries(FsPath("A", "OST_FS1", "/event")).empty());
    EXPECT_EQ(Tasks("A").size(), 1u);
}

TEST_F(CopyFlow, TargetImageDefinitionIsIgnored)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    sts_image_def_v10_t def = Backup("client1_1700000000_C1_F1", Bytes(512, 2));
    sts_image_def_v10_t other = imagetest::HostImageDef("other_name", "1800000000");
    stsp_lsu_t from = Ref(m_a);
    stsp_lsu_t to = Ref(m_b);
    EXPECT_EQ(stspi_copy_image_v11(&to, &other, &from, &def, OpName("op"), 0), STS_EOK);
    EXPECT_TRUE(rest_test::FileExists(ImagePath("B", "client1_1700000000_C1_F1")));
}

struct EventCase {
    const char* name;
    const char* marker;
};

TEST_F(CopyFlow, ImportCopiesSendTheThreeEventFilesInOrder)
{
    const EventCase cases[] = {
        {"bk_1700000000_C1_IM", "_target_complete.txt"},
        {"bk_1700000000_C1_IM_R", "_target_targetair.txt"},
    };
    ASSERT_NO_FATAL_FAILURE(Prepare());
    // The target spool's last number is 16: the copies use 17 and 18.
    event_spool::EnsureSeqFile(TargetSpool());
    {
        event_spool::SeqFileLock lock(TargetSpool());
        ASSERT_TRUE(lock.Write(16));
    }
    sts_evseqno_v11_t s = 17;
    size_t tasks = 0;
    for (const EventCase& c : cases) {
        SCOPED_TRACE(c.name);
        sts_image_def_v10_t def = Backup(c.name, Bytes(4096, 3));
        ASSERT_EQ(Copy(def), STS_EOK);
        std::string prefix = "/event/127.0.0.11_OST_FS1_" + std::to_string(s);
        Json::Value all = Tasks("A");
        ASSERT_EQ(all.size(), tasks + 4);
        EXPECT_EQ(all[Json::ArrayIndex(tasks + 1)]["remotePath"].asString(), prefix + "_target.evt");
        EXPECT_EQ(all[Json::ArrayIndex(tasks + 1)]["localPath"].asString(), "/event/" + std::to_string(s) + ".evt");
        EXPECT_EQ(all[Json::ArrayIndex(tasks + 2)]["remotePath"].asString(), prefix + "_target.pld");
        EXPECT_EQ(all[Json::ArrayIndex(tasks + 3)]["remotePath"].asString(), prefix + c.marker);
        tasks = all.size();

        std::string record = rest_test::ReadFile(FsPath("B", "OST_FS1", prefix + "_target.evt"));
        ASSERT_EQ(record.size(), sizeof(sts_event_v11_t));
        sts_event_v11_t event;
        memcpy(&event, record.data(), sizeof event);
        EXPECT_EQ(event.version, 11u);
        EXPECT_EQ(event.ev_seqno, s);
        EXPECT_EQ(event.event_type, 1u);
        EXPECT_EQ(event.payload_length, 24616u);
        EXPECT_EQ(event.word_544, 1u);
        EXPECT_EQ(event.word_548, 0u);

        std::string payload = rest_test::ReadFile(FsPath("B", "OST_FS1", prefix + "_target.pld"));
        ASSERT_EQ(payload.size(), 24616u);
        EXPECT_STREQ(payload.data(), "127.0.0.11");
        uint64_t count = 0;
        memcpy(&count, payload.data() + 512, 8);
        EXPECT_EQ(count, 1u);
        sts_image_info_v10_t image;
        memcpy(&image, payload.data() + 520, sizeof image);
        EXPECT_STREQ(image.lsu_name, "OST_FS1");
        EXPECT_STREQ(image.image_def.image_name, c.name);
        EXPECT_EQ(image.image_size, 4096u);
        EXPECT_EQ(payload.substr(520 + 12048), std::string(12048, '\0'));
        EXPECT_EQ(rest_test::ReadFile(FsPath("B", "OST_FS1", prefix + c.marker)), std::to_string(s) + "\n");

        // Nothing stays on the source side; the spool keeps only the number.
        EXPECT_TRUE(DirEntries(FsPath("A", "OST_FS1", "/event")).empty());
        EXPECT_FALSE(rest_test::FileExists(event_spool::RecordPath(TargetSpool(), s)));
        EXPECT_FALSE(rest_test::FileExists(event_spool::PayloadPath(TargetSpool(), s)));
        EXPECT_EQ(event_spool::ReadSeqNumber(TargetSpool()), s);
        ++s;
    }
}

// A duplication killed while it sends its event set leaves the set's source files behind; the
// next duplication into the same event directory removes them, as no running call owns them.
TEST_F(CopyFlow, SetOfAKilledDuplicationGoesWithTheNext)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    sts_image_def_v10_t first = Backup("bk_1700000000_C1_IM", Bytes(512, 4));
    sts_image_def_v10_t second = Backup("bk_1700000001_C1_IM", Bytes(512, 5));
    Sim().Control("POST", "/task-behaviour", R"({"mode": "stuck", "path_contains": "_target.evt", "count": 1})");
    pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        (void)Copy(first);
        _exit(0);
    }
    // The image, then the record (a sanitizer build on a loaded machine can take well over 30 s).
    for (int i = 0; i < 12000 && Tasks("A").size() < 2; ++i) usleep(10000);
    ASSERT_EQ(kill(host, SIGKILL), 0);  // the host started above
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    ASSERT_EQ(Tasks("A").size(), 2u);
    EXPECT_EQ(DirEntries(FsPath("A", "OST_FS1", "/event")).size(), 3u);
    Sim().Control("DELETE", "/task-behaviour");

    EXPECT_EQ(Copy(second, "op2"), STS_EOK);
    EXPECT_EQ(DirEntries(FsPath("A", "OST_FS1", "/event")), std::vector<std::string>());
    EXPECT_TRUE(Logged("left by a duplication that did not end"));
}

TEST_F(CopyFlow, FailedTransferOfTheFirstEventFileSendsNothingElse)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    sts_image_def_v10_t def = Backup("bk_1700000000_C1_IM", Bytes(512, 4));
    Sim().Control("POST", "/task-behaviour", R"({"mode": "fail", "path_contains": "_target.evt"})");
    EXPECT_EQ(Copy(def), -1);
    EXPECT_EQ(Tasks("A").size(), 2u);  // the image and the record
    EXPECT_EQ(DirEntries(FsPath("B", "OST_FS1", "/event")), std::vector<std::string>());
    EXPECT_TRUE(DirEntries(FsPath("A", "OST_FS1", "/event")).empty());  // deleted all the same
    EXPECT_TRUE(Logged("[Failed to CopyEventFileToRemote]"));
}

// The copy reports success only when the peer holds the record, the payload and the marker.
TEST_F(CopyFlow, EventCopyFailsUnlessEveryFileArrived)
{
    struct Case {
        const char* name;
        const char* failing;  // path part of the copy task that fails
        std::vector<std::string> onPeer;
    } cases[] = {
        {"bk_1700000000_C1_IM", "_target_complete.txt", {"_target.evt", "_target.pld"}},
        {"bk_1700000001_C1_IM_R", "_target_targetair.txt", {"_target.evt", "_target.pld"}},
        {"bk_1700000002_C1_IM", "_target.pld", {"_target.evt"}},
    };
    ASSERT_NO_FATAL_FAILURE(Prepare());
    sts_evseqno_v11_t s = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sts_image_def_v10_t def = Backup(c.name, Bytes(512, 8));
        Sim().Control("DELETE", "/task-behaviour");
        Sim().Control("POST", "/task-behaviour",
                      std::string(R"({"mode": "fail", "path_contains": ")") + c.failing + "\"}");
        EXPECT_NE(Copy(def), STS_EOK);
        std::vector<std::string> expected;
        for (const std::string& suffix : c.onPeer) {
            expected.push_back("127.0.0.11_OST_FS1_" + std::to_string(s) + suffix);
        }
        std::vector<std::string> onPeer;
        for (const std::string& name : DirEntries(FsPath("B", "OST_FS1", "/event"))) {
            if (name.find("_OST_FS1_" + std::to_string(s) + "_") != std::string::npos) onPeer.push_back(name);
        }
        EXPECT_EQ(onPeer, expected);
        EXPECT_TRUE(DirEntries(FsPath("A", "OST_FS1", "/event")).empty());
        ++s;
    }
}

// An appliance that reports the copy of an empty file as failed still carries a whole set.
TEST_F(CopyFlow, EventSetArrivesWhereEmptyFilesCannotBeCopied)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    Sim().Control("POST", "/options", R"({"appliance": "A", "empty_source_fails": true})");
    sts_image_def_v10_t def = Backup("bk_1700000000_C1_IM", Bytes(512, 9));
    EXPECT_EQ(Copy(def), STS_EOK);
    EXPECT_EQ(DirEntries(FsPath("B", "OST_FS1", "/event")),
              (std::vector<std::string>{"127.0.0.11_OST_FS1_1_target.evt", "127.0.0.11_OST_FS1_1_target.pld",
                                        "127.0.0.11_OST_FS1_1_target_complete.txt"}));
}

// A copy whose task's end was not seen (the start's reply lost, a gateway's status after the
// start, three status queries in a row failed and the task's deletion lost) may leave that task
// writing on the peer. The call returns only once the task's writes settled. It fails, and
// nothing the task wrote stays, unless that task was an event set's marker and the set landed
// whole: the marker stands on B with the bytes of the source's marker (the copy then succeeds
// and the set stays for B). So B holds no image file no catalog knows of and no event set
// (marker or files) of a copy the host was told failed. A marker that never landed, or landed
// with other bytes, fails the copy and the set goes. The appliance's own refusal starts no
// task: the call fails at once.
TEST_F(CopyFlow, CopyWhoseTaskMayRunLeavesOnThePeerNothingButAWholeEventSet)
{
    const char* lostStart = R"({"action": "lose_reply", "method": "POST", "path_regex": "/file_copy_task$", "count": 1})";
    const char* gateway =
        R"({"action": "patch_data", "method": "POST", "path_regex": "/file_copy_task$", "status": 504, "count": 1})";
    const char* refusal = R"({"action": "reply", "method": "POST", "path_regex": "/file_copy_task$", "code": 1077949061,)"
                          R"( "description": "refused", "count": 1})";
    // Every status query fails from then on: the copy follows its task for the quiet time, then gives up.
    const char* failedQueries =
        R"({"action": "reply", "path_contains": "showFileCopyTask", "code": 1002, "description": "gone"})";
    // The task's deletion does not reach the appliance either: the task runs on.
    const char* lostDeletion = R"({"action": "drop", "method": "DELETE", "path_contains": "file_copy_task/"})";
    // Passes the first requests of a kind untouched, so that the next rule meets a later copy.
    auto skip = [](const char* match, int count) {
        return std::string(R"({"action": "delay", "seconds": 0, )") + match + R"(, "count": )" +
               std::to_string(count) + "}";
    };
    const std::string starts = R"("method": "POST", "path_regex": "/file_copy_task$")";
    const std::string queries = R"("path_contains": "showFileCopyTask")";
    // One status query for each quick copy, so that the failing queries meet the slow one.
    const std::string oneQuery = R"({"sequence": [2], "count": 1, "path_contains": ")";
    const std::vector<std::string> quickSetFiles = {oneQuery + R"(velmora_ost_img"})", oneQuery + R"(_target.evt"})",
                                                    oneQuery + R"(_target.pld"})"};
    auto with = [](std::vector<std::string> list, const std::string& more) {
        list.push_back(more);
        return list;
    };
    struct Case {
        const char* what;
        const char* name;  // an image name with _C1_IM sends an event set after the image
        std::vector<std::string> faults;
        std::vector<std::string> behaviours;
        bool taskStarted;
        bool imageFails = true;  // else the image arrived and its event set was sent
        bool setLands = false;   // the set landed whole: the copy succeeds and the set stays on B
        bool damageMarker = false;  // the marker is rewritten on B with other bytes once it lands
    } cases[] = {
        {"image: start reply lost", "client1_1700000001_C1_F1", {lostStart},
         {R"({"throttle": 131072, "chunk": 8192, "count": 1})"}, true},
        {"image: gateway status after the start", "client1_1700000002_C1_F1", {gateway},
         {R"({"throttle": 131072, "chunk": 8192, "count": 1})"}, true},
        {"image: the status queries and the deletion failed", "client1_1700000003_C1_F1",
         {failedQueries, lostDeletion},
         {R"({"throttle": 131072, "chunk": 8192, "count": 1})"}, true},
        {"image: the appliance's refusal", "client1_1700000004_C1_F1", {refusal}, {}, false},
        {"marker: start reply lost, the marker lands whole", "bk_1700000005_C1_IM", {skip(starts.c_str(), 3), lostStart},
         {oneQuery + R"(velmora_ost_img"})", R"({"throttle": 1, "chunk": 1, "path_contains": "_complete"})"}, true,
         false, true},
        {"target-import marker: the status queries and the deletion failed, the marker lands whole",
         "bk_1700000006_C1_IM_R", {skip(queries.c_str(), 3), failedQueries, lostDeletion},
         with(quickSetFiles, R"({"throttle": 1, "chunk": 1, "path_contains": "_targetair"})"), true, false, true},
        {"record: gateway status after the start", "bk_1700000007_C1_IM", {skip(starts.c_str(), 1), gateway},
         {oneQuery + R"(velmora_ost_img"})", R"({"throttle": 8192, "chunk": 1024, "path_contains": "_target.evt"})"},
         true, false},
        {"marker: the status queries and the deletion failed, the task wrote nothing", "bk_1700000008_C1_IM",
         {skip(queries.c_str(), 3), failedQueries, lostDeletion},
         with(quickSetFiles, R"({"mode": "fail", "path_contains": "_complete"})"), true, false},
        {"marker: the status queries and the deletion failed, the marker lands with other bytes",
         "bk_1700000009_C1_IM", {skip(queries.c_str(), 3), failedQueries, lostDeletion},
         with(quickSetFiles, R"({"throttle": 1, "chunk": 1, "path_contains": "_complete"})"), true, false, false,
         true},
    };
    ASSERT_NO_FATAL_FAILURE(Prepare());
    // B was reached with its credentials before: the copy target, opened without any, is served
    // that login's session and can mount B's file system to watch the task.
    StoreSessionOfB();
    WatchTiming(3000, 20);  // far above the gaps between the slow task's writes (at most 1 s)
    const std::string eventDirOfB = FsPath("B", "OST_FS1", "/event");
    auto isMarker = [](const std::string& name) {
        for (const std::string suffix : {"_target_complete.txt", "_target_targetair.txt"}) {
            if (name[0] != '.' && name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
                return true;
            }
        }
        return false;
    };
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sts_image_def_v10_t def = Backup(c.name, Bytes(64 * 4096, 4));
        for (const std::string& behaviour : c.behaviours) Sim().Control("POST", "/task-behaviour", behaviour);
        for (const std::string& fault : c.faults) Sim().Control("POST", "/faults", fault);
        // Rewrites the marker as soon as its task renamed it into place; the call's watch of
        // that task sees the change and waits on for another quiet time.
        std::atomic<bool> copied{false};
        std::thread damage([&] {
            while (c.damageMarker && !copied) {
                for (const std::string& name : DirEntries(eventDirOfB)) {
                    if (isMarker(name)) {
                        rest_test::WriteFile(eventDirOfB + "/" + name, "damaged\n");
                        return;
                    }
                }
                usleep(1000);
            }
        });
        const size_t logged = rest_test::LogText().size();
        EXPECT_EQ(Copy(def, "op" + std::to_string(++round)), c.setLands ? 0 : -1);
        copied = true;
        damage.join();
        EXPECT_EQ(rest_test::LogText().find("was not seen: the call waits", logged) != std::string::npos,
                  c.taskStarted);
        EXPECT_EQ(rest_test::LogText().find("landed whole", logged) != std::string::npos, c.setLands);
        EXPECT_EQ(rest_test::LogText().find("differs from the source's", logged) != std::string::npos,
                  c.damageMarker);
        // Every task of A ended: what stays on B now stays for good.
        for (bool running = true; running;) {
            running = false;
            for (const Json::Value& task : Tasks("A")) running = running || task["status"].asInt() == 0;
            if (running) usleep(20000);
        }
        EXPECT_EQ(rest_test::FileExists(ImagePath("B", c.name)), c.setLands) << "an image the host was told failed";
        for (const std::string& name : DirEntries(FsPath("B", "OST_FS1", ""))) {
            EXPECT_EQ(name.find(".copying-"), std::string::npos) << name;
        }
        std::vector<std::string> set = DirEntries(eventDirOfB);
        if (c.setLands) {
            // The record, the payload and the marker, which holds the event's number.
            ASSERT_EQ(set.size(), 3u);
            const std::string& marker = set[2];
            ASSERT_TRUE(isMarker(marker)) << marker;
            const std::string stem = marker.substr(0, marker.rfind("_target_"));
            EXPECT_EQ(set[0], stem + "_target.evt");
            EXPECT_EQ(set[1], stem + "_target.pld");
            EXPECT_EQ(rest_test::ReadFile(eventDirOfB + "/" + marker), stem.substr(stem.rfind('_') + 1) + "\n");
            for (const std::string& name : set) EXPECT_EQ(unlink((eventDirOfB + "/" + name).c_str()), 0) << name;
        } else {
            EXPECT_EQ(set, std::vector<std::string>());
        }
        EXPECT_EQ(DirEntries(FsPath("A", "OST_FS1", "/event")), std::vector<std::string>());
        Sim().Control("DELETE", "/task-behaviour");
        Sim().Control("DELETE", "/faults");
    }
}

// A copy whose image landed on B but whose event set failed is reported failed: the image its
// task wrote goes from B with whatever of the set was placed there, so B keeps no image that no
// event announces. An image that stood there before under another name stays.
TEST_F(CopyFlow, CopyWhoseEventSetFailedLeavesNoImageOnThePeer)
{
    const char* lostStart = R"({"action": "lose_reply", "method": "POST", "path_regex": "/file_copy_task$", "count": 1})";
    const char* passImageStart =
        R"({"action": "delay", "seconds": 0, "method": "POST", "path_regex": "/file_copy_task$", "count": 1})";
    struct Case {
        const char* what;
        const char* name;
        std::vector<std::string> faults;
        const char* behaviour;  // nullptr: none
    } cases[] = {
        {"the reply to the record's start lost", "bk_1700000041_C1_IM", {passImageStart, lostStart}, nullptr},
        {"the record's copy reported failed", "bk_1700000042_C1_IM", {}, R"({"mode": "fail", "path_contains": "_target.evt"})"},
        {"the marker's copy reported failed", "bk_1700000043_C1_IM_R", {},
         R"({"mode": "fail", "path_contains": "_target_targetair"})"},
    };
    ASSERT_NO_FATAL_FAILURE(Prepare());
    StoreSessionOfB();  // a stored session for B: the copy can mount B
    WatchTiming(1000, 20);
    const sts_image_def_v10_t other = Backup("bk_1700000040_C1_F1", Bytes(512, 1));
    ASSERT_EQ(Copy(other, "other"), STS_EOK);
    // B's event directory stands, as on an appliance that received sets before: the look before
    // each task of the set sees it.
    ASSERT_EQ(mkdir(FsPath("B", "OST_FS1", "/event").c_str(), 0755), 0);
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sts_image_def_v10_t def = Backup(c.name, Bytes(16 * 4096, 3));
        if (c.behaviour != nullptr) Sim().Control("POST", "/task-behaviour", c.behaviour);
        for (const std::string& fault : c.faults) Sim().Control("POST", "/faults", fault);
        EXPECT_EQ(Copy(def, "noevent" + std::to_string(++round)), -1);
        EXPECT_FALSE(rest_test::FileExists(ImagePath("B", c.name))) << "an image the host was told failed";
        EXPECT_EQ(DirEntries(FsPath("B", "OST_FS1", "/event")), std::vector<std::string>());
        EXPECT_EQ(DirEntries(FsPath("A", "OST_FS1", "/event")), std::vector<std::string>());
        EXPECT_TRUE(rest_test::FileExists(ImagePath("B", "bk_1700000040_C1_F1")));
        Sim().Control("DELETE", "/task-behaviour");
        Sim().Control("DELETE", "/faults");
    }
}

// The event step is handed down while the plug-in is loaded; an import copy that finds none
// fails loudly before its image is copied.
TEST_F(CopyFlow, ImportCopyWithoutTheEventStepFailsAndLeavesNoImageOnThePeer)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    StoreSessionOfB();
    const sts_image_def_v10_t def = Backup("bk_1700000050_C1_IM", Bytes(512, 6));
    const size_t logged = rest_test::LogText().size();
    const ImportEventStep step = GetImportEventStep();
    ASSERT_NE(step, nullptr);
    SetImportEventStep(nullptr);
    const int rc = Copy(def, "no event step");
    SetImportEventStep(step);
    EXPECT_EQ(rc, STS_EINTERNAL);
    EXPECT_EQ(Tasks("A").size(), 0u) << "an image copied with no event set to follow it";
    EXPECT_NE(rest_test::LogText().find("No step sends the replication event of an image copied for import", logged),
              std::string::npos);
    EXPECT_FALSE(rest_test::FileExists(ImagePath("B", "bk_1700000050_C1_IM")));
    EXPECT_EQ(Copy(def, "event step back"), STS_EOK);  // handed down again: copied with its event
    EXPECT_TRUE(rest_test::FileExists(ImagePath("B", "bk_1700000050_C1_IM")));
}

// A case run again in a child under the fault injector: only the child starts its appliances.
// Two simulators in one sandbox export the same addresses, and the mount stand-in takes the
// first export listed: the child's mounts could reach the parent's appliances instead.
class CopyFlowUnderFault : public CopyFlow {
protected:
    void SetUp() override
    {
        if (RunsTheCase()) CopyFlow::SetUp();
    }
    void TearDown() override
    {
        if (RunsTheCase()) CopyFlow::TearDown();
    }
    static bool RunsTheCase() { return testsupport::UnderFault() || testsupport::FaultsLibrary() == nullptr; }
    void CopyAfterAQueryTimeLookThatCouldNotList(const std::string& name, const std::string& logged, bool succeeds);
    void SetFileLeftByItsCopyGoesWithTheNext(const std::string& stays, bool peerHoldsTheFirstNumber);
};

// The source's event set cannot be written (EIO on the first write of its record): the copy
// fails before anything of the set is sent, and the image it copied goes from B.
TEST_F(CopyFlowUnderFault, CopyWhoseEventSetCannotBeWrittenLeavesNoImageOnThePeer)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"write", 1, "EIO", ".evt", "/Velmora"}));
    ASSERT_NO_FATAL_FAILURE(Prepare());
    StoreSessionOfB();
    sts_image_def_v10_t def = Backup("bk_1700000044_C1_IM", Bytes(16 * 4096, 3));
    EXPECT_NE(Copy(def), STS_EOK);
    EXPECT_TRUE(Logged("Failed to GenerateEvent"));
    EXPECT_TRUE(Logged("Failed to create "));
    EXPECT_FALSE(rest_test::FileExists(ImagePath("B", "bk_1700000044_C1_IM"))) << "an image the host was told failed";
    EXPECT_EQ(DirEntries(FsPath("B", "OST_FS1", "/event")), std::vector<std::string>());
    EXPECT_EQ(DirEntries(FsPath("A", "OST_FS1", "/event")), std::vector<std::string>());
}

// A file of the event set that its call cannot remove from the source (EIO on its removal) stays
// noted in the set's claim, and the next import copy into that event folder removes it: nothing
// stays on the source for good. Both places a set's files are removed: the end of the copy
// (the set sent), and the set taken back because its names wait on the peer (another media
// server's set there under number 1; the target mounted, so the peer's names can be looked at).
void CopyFlowUnderFault::SetFileLeftByItsCopyGoesWithTheNext(const std::string& stays, bool peerHoldsTheFirstNumber)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    StoreSessionOfB();
    if (peerHoldsTheFirstNumber) {
        ASSERT_EQ(mkdir(FsPath("B", "OST_FS1", "/event").c_str(), 0755), 0);
        rest_test::WriteFile(FsPath("B", "OST_FS1", "/event/127.0.0.11_OST_FS1_1_target.evt"), "another host's");
    }
    const sts_image_def_v10_t first = Backup("bk_1700000060_C1_IM", Bytes(4096, 1));
    const sts_image_def_v10_t second = Backup("bk_1700000061_C1_IM", Bytes(4096, 2));
    EXPECT_EQ(Copy(first), STS_EOK);
    EXPECT_TRUE(Logged("Cannot remove "));
    EXPECT_EQ(DirEntries(FsPath("A", "OST_FS1", "/event")), std::vector<std::string>{stays});
    EXPECT_EQ(Copy(second, "op2"), STS_EOK);
    EXPECT_EQ(DirEntries(FsPath("A", "OST_FS1", "/event")), std::vector<std::string>())
        << "a set file its copy could not remove stays for good";
    EXPECT_EQ(DirEntries(SOURCE_EVENT_SET_CLAIMS_DIR), std::vector<std::string>());
}

TEST_F(CopyFlowUnderFault, SetFileItsCopyCouldNotRemoveGoesWithTheNextCopy)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"unlink", 1, "EIO", "/event/1.evt", "/Velmora"}));
    SetFileLeftByItsCopyGoesWithTheNext("1.evt", false);
}

TEST_F(CopyFlowUnderFault, SetFileItsTakeBackCouldNotRemoveGoesWithTheNextCopy)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"unlink", 1, "EIO", "/event/1_complete.txt", "/Velmora"}));
    SetFileLeftByItsCopyGoesWithTheNext("1_complete.txt", true);
}

// The status reply of a copy task is lost twice (one failed query), or every time, so the call
// looks at B's directory while its task may still succeed; that look's listing fails (the cases'
// faults: the first 11 listing calls on B's mount come before that look, the look before the
// task among them; the 12th opens the look's listing, the 13th reads its first entry). The
// listing failure is a DBG record holding `logged`, and nothing about B's directory is an ERR
// record: when the appliance finishes the task the copy succeeds; when every reply is lost the
// copy fails, and its watch, whose own looks list B, removes what the task wrote.
void CopyFlowUnderFault::CopyAfterAQueryTimeLookThatCouldNotList(const std::string& name, const std::string& logged,
                                                                 bool succeeds)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    StoreSessionOfB();
    const std::string bytes = Bytes(16 * 4096, 9);
    sts_image_def_v10_t def = Backup(name, bytes);
    Sim().Control("POST", "/faults",
                  succeeds ? R"({"action": "lose_reply", "path_contains": "showFileCopyTask", "count": 2})"
                           : R"({"action": "lose_reply", "path_contains": "showFileCopyTask"})");
    const size_t from = rest_test::LogText().size();
    EXPECT_EQ(Copy(def, "query-look-" + name), succeeds ? STS_EOK : -1);
    Sim().Control("DELETE", "/faults");
    const std::string log = rest_test::LogText().substr(from);
    ASSERT_NE(log.find("failed; it is tried again"), std::string::npos) << "a status reply was lost\n" << log;
    EXPECT_NE(log.find(logged), std::string::npos) << "the query-time look did not fail\n" << log;
    EXPECT_EQ(ErrRecordsHolding(log, logged), 0) << log;
    EXPECT_EQ(ErrRecordsHolding(log, "directory of"), 0) << log;
    EXPECT_EQ(ErrRecordsOfWritesThatStay(log), "") << "nothing stays";
    if (succeeds) {
        EXPECT_EQ(ReadBack(m_b, def, bytes.size()), bytes);
    } else {
        EXPECT_FALSE(rest_test::FileExists(ImagePath("B", name))) << "an image the host was told failed";
    }
}

TEST_F(CopyFlowUnderFault, QueryTimeLookWhoseDirectoryCannotBeListedWritesNoError)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"readdir", 12, "EIO", "/127.0.0.21/OST_FS1/", "/Velmora"}));
    CopyAfterAQueryTimeLookThatCouldNotList("client1_1700000081_C1_F1", "Cannot list the directory of ", true);
}

TEST_F(CopyFlowUnderFault, QueryTimeLookWhoseListingEndsEarlyWritesNoError)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"readdir", 13, "EIO", "/127.0.0.21/OST_FS1/", "/Velmora"}));
    CopyAfterAQueryTimeLookThatCouldNotList("client1_1700000082_C1_F1", "The listing of the directory of ", true);
}

// The look's opening of B's directory fails (the first three opens on B's mount come before that
// look, the two of the look before the task among them; the fourth is the look's own).
TEST_F(CopyFlowUnderFault, QueryTimeLookWhoseDirectoryCannotBeOpenedWritesNoError)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"open", 4, "EIO", "/127.0.0.21/OST_FS1/", "/Velmora"}));
    CopyAfterAQueryTimeLookThatCouldNotList("client1_1700000085_C1_F1", "cannot be opened to watch its copy task",
                                            true);
}

TEST_F(CopyFlowUnderFault, QueryTimeLookWhoseDirectoryCannotBeListedWritesNoErrorOfItWhenTheCopyFails)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"readdir", 12, "EIO", "/127.0.0.21/OST_FS1/", "/Velmora"}));
    CopyAfterAQueryTimeLookThatCouldNotList("client1_1700000083_C1_F1", "Cannot list the directory of ", false);
}

TEST_F(CopyFlowUnderFault, QueryTimeLookWhoseListingEndsEarlyWritesNoErrorOfItWhenTheCopyFails)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"readdir", 13, "EIO", "/127.0.0.21/OST_FS1/", "/Velmora"}));
    CopyAfterAQueryTimeLookThatCouldNotList("client1_1700000084_C1_F1", "The listing of the directory of ", false);
}

// A task the appliance reports failed may leave its temporary on B: the failed copy removes it,
// but not a temporary of that name that stood there before the copy.
TEST_F(CopyFlow, TemporaryOfATaskReportedFailedIsRemoved)
{
    struct Case {
        const char* name;
        bool earlierTemporary;  // a temporary of the same destination stood on B before
    } cases[] = {
        {"client1_1700000031_C1_F1", false},
        {"client1_1700000032_C1_F1", true},
    };
    ASSERT_NO_FATAL_FAILURE(Prepare());
    StoreSessionOfB();
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sts_image_def_v10_t def = Backup(c.name, Bytes(16 * 4096, 6));
        const std::string earlier = FsPath("B", "OST_FS1", "/.") + c.name + ":" + kDate + ":velmora_ost_img.copying-0";
        if (c.earlierTemporary) rest_test::WriteFile(earlier, "another task's");
        Sim().Control("POST", "/task-behaviour", R"({"fail_midway": 4096, "done_after_queries": 1, "count": 1})");
        const size_t logged = rest_test::LogText().size();
        EXPECT_EQ(Copy(def, "midway" + std::to_string(++round)), -1);
        // The appliance reported the task's end: the wait is for temporaries, and says so.
        const std::string log = rest_test::LogText().substr(logged);
        EXPECT_EQ(log.find("was not seen: the call waits"), std::string::npos);
        EXPECT_NE(log.find("ended failed and a temporary of that name appeared or changed"), std::string::npos);
        std::vector<std::string> left;
        for (const std::string& name : DirEntries(FsPath("B", "OST_FS1", ""))) {
            if (name.find(c.name) != std::string::npos) left.push_back(name);
        }
        EXPECT_EQ(left, c.earlierTemporary ? std::vector<std::string>{"." + std::string(c.name) + ":" + kDate +
                                                                      ":velmora_ost_img.copying-0"}
                                           : std::vector<std::string>());
        if (c.earlierTemporary) {
            EXPECT_EQ(unlink(earlier.c_str()), 0);
        }
        Sim().Control("DELETE", "/task-behaviour");
    }
}

// Another call's task to the same name writes its own temporary on B while this copy's task
// fails: the failed copy leaves that temporary alone while it is written, so the other task can
// install its copy.
TEST_F(CopyFlow, FailedCopyLeavesATemporaryThatIsStillWritten)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    StoreSessionOfB();
    const std::string name = "client1_1700000061_C1_F1";
    sts_image_def_v10_t def = Backup(name, Bytes(16 * 4096, 6));
    const std::string destination = ImagePath("B", name);
    const std::string other = FsPath("B", "OST_FS1", "/.") + name + ":" + kDate + ":velmora_ost_img.copying-other";
    Sim().Control("POST", "/task-behaviour", R"({"fail_midway": 4096, "done_after_queries": 1, "count": 1})");
    std::thread otherTask([&] {
        // Writes its temporary every 20 ms for a second (far longer than the failing task
        // takes), then renames it over the destination, as a task that completes does.
        int fd = open(other.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        for (int writes = 0; writes < 50; ++writes) {
            ASSERT_EQ(write(fd, "other", 5), 5);
            usleep(20000);
        }
        close(fd);
        EXPECT_EQ(rename(other.c_str(), destination.c_str()), 0) << "the other task's temporary was removed";
    });
    EXPECT_EQ(Copy(def, "concurrent"), -1);
    otherTask.join();
    const std::string landed = rest_test::FileExists(destination) ? rest_test::ReadFile(destination) : "";
    EXPECT_TRUE(!landed.empty() && landed.find_first_not_of("other") == std::string::npos) << "the other copy";
    for (const std::string& entry : DirEntries(FsPath("B", "OST_FS1", ""))) {
        EXPECT_EQ(entry.find(".copying-"), std::string::npos) << entry << ": the failed task's temporary stays";
    }
    Sim().Control("DELETE", "/task-behaviour");
}

// A copy whose start reply was lost is reported failed; the appliance may hold its task queued
// past the call's watch. Once the appliance runs it, that task must land nothing on B, whether
// B can be watched or not (a target opened without a stored session cannot be mounted).
TEST_F(CopyFlow, QueuedTaskOfACopyReportedFailedLandsNothingLater)
{
    struct Case {
        const char* name;
        bool targetSession;  // B was reached with its credentials before: the call can watch it
    } cases[] = {
        {"client1_1700000041_C1_F1", false},
        {"client1_1700000042_C1_F1", true},
    };
    ASSERT_NO_FATAL_FAILURE(Prepare());
    WatchTiming(500, 20);  // the task stays queued well past it: until released below
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.targetSession) {
            StoreSessionOfB();
        }
        sts_image_def_v10_t def = Backup(c.name, Bytes(16 * 4096, 7));
        Sim().Control("POST", "/task-behaviour", R"({"queued": true, "count": 1})");
        Sim().Control("POST", "/faults",
                      R"({"action": "lose_reply", "method": "POST", "path_regex": "/file_copy_task$", "count": 1})");
        const size_t tasksBefore = Tasks("A").size();
        EXPECT_EQ(Copy(def, "queued" + std::to_string(++round)), -1);
        ASSERT_EQ(Tasks("A").size(), tasksBefore + 1) << "the start reached the appliance";
        Sim().Control("POST", "/release-tasks", "{}");
        // The released task runs its course on A (bounded: a few seconds at most).
        bool running = true;
        for (int look = 0; running && look < 1000; ++look) {
            running = false;
            for (const Json::Value& task : Tasks("A")) running = running || task["status"].asInt() == 0;
            if (running) usleep(10000);
        }
        ASSERT_FALSE(running) << "the released task did not end";
        EXPECT_FALSE(rest_test::FileExists(ImagePath("B", c.name))) << "an image the host was told failed";
        for (const std::string& name : DirEntries(FsPath("B", "OST_FS1", ""))) {
            EXPECT_EQ(name.find(c.name), std::string::npos) << name;
        }
        for (const std::string& name : DirEntries(FsPath("A", "OST_FS1", ""))) {
            EXPECT_EQ(name.find(".copy-source-"), std::string::npos) << name;
        }
        EXPECT_TRUE(ReadBack(m_a, def, 16 * 4096) == Bytes(16 * 4096, 7)) << "the source stays whole";
        Sim().Control("DELETE", "/task-behaviour");
        Sim().Control("DELETE", "/faults");
    }
}

// Status queries whose replies are lost or refused for a while do not fail a copy whose task the
// appliance finishes: the copy follows its task on the source appliance to its end. The target
// is opened without a stored session, as a host does: B cannot be watched there, and a copy that
// succeeds says nothing of a task whose writes stay.
TEST_F(CopyFlow, StatusRepliesLostForAWhileDoNotFailACopyTheApplianceFinishes)
{
    struct Case {
        const char* name;
        const char* fault;
    } cases[] = {
        {"client1_1700000051_C1_F1",
         R"({"action": "lose_reply", "path_contains": "showFileCopyTask", "count": 6})"},
        {"client1_1700000052_C1_F1",
         R"({"action": "reply", "path_contains": "showFileCopyTask", "code": 1002, "description": "gone", "count": 4})"},
        {"client1_1700000053_C1_F1",
         R"({"action": "patch_data", "path_contains": "showFileCopyTask", "data": [], "count": 1})"},
    };
    ASSERT_NO_FATAL_FAILURE(Prepare());
    CopyTaskWatchTiming& timing = GetCopyTaskWatchTiming();
    timing.settleMs = 60000;  // the queries fail for far less: the copy must wait them out
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sts_image_def_v10_t def = Backup(c.name, Bytes(16 * 4096, 8));
        Sim().Control("POST", "/faults", c.fault);
        const size_t logged = rest_test::LogText().size();
        EXPECT_EQ(Copy(def, "lost-status" + std::to_string(++round)), 0);
        EXPECT_EQ(ErrRecordsOfWritesThatStay(rest_test::LogText().substr(logged)), "") << "the copy succeeded";
        EXPECT_TRUE(rest_test::FileExists(ImagePath("B", c.name)) &&
                    rest_test::ReadFile(ImagePath("B", c.name)) == rest_test::ReadFile(ImagePath("A", c.name)))
            << "the copy on B is the image";
        Sim().Control("DELETE", "/faults");
    }
}

// Every status reply of a copy is lost while B can be watched (its session is stored): the watch
// of what the task writes starts at the first query that fails, so the quiet time the copy waits
// once its queries gave up counts what it saw meanwhile instead of waiting it out a second time.
// What the task landed on B is removed all the same. The look period is long enough that the
// step from the last failed query to the wait (the task's deletion) is no gap even on a loaded
// machine: how much of the quiet time passed depends on when the task's last write was seen.
TEST_F(CopyFlow, WatchOfATaskWhoseQueriesFailCountsTheTimeTheyFailed)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    StoreSessionOfB();
    WatchTiming(1500, 1000);
    const std::string name = "client1_1700000061_C1_F1";
    sts_image_def_v10_t def = Backup(name, Bytes(16 * 4096, 9));
    Sim().Control("POST", "/faults", R"({"action": "lose_reply", "path_contains": "showFileCopyTask"})");
    const size_t logged = rest_test::LogText().size();
    EXPECT_EQ(Copy(def, "lost-every-status"), -1);
    Sim().Control("DELETE", "/faults");
    const std::string log = rest_test::LogText().substr(logged);
    const std::string wait = "changes for 1500 ms, of which ";
    const size_t at = log.find(wait);
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_GT(atoll(log.c_str() + at + wait.size()), 0) << "watched while the queries failed";
    EXPECT_FALSE(rest_test::FileExists(ImagePath("B", name))) << "what the task landed is removed";
}

// Every status reply is lost and the task's deletion is refused for a while; the appliance held
// the task queued, and it lands its image during those deletion attempts, after the last failed
// status query looked at B. The copy is reported failed: what the task landed goes from B.
TEST_F(CopyFlow, ImageLandedWhileTheTaskDeletionWasRefusedIsRemoved)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    StoreSessionOfB();
    WatchTiming(1500, 20);
    GetFileCopyTiming().deleteRetryPauseMs = 1500;
    const std::string name = "client1_1700000062_C1_F1";
    sts_image_def_v10_t def = Backup(name, Bytes(16 * 4096, 9));
    Sim().Control("POST", "/task-behaviour", R"({"queued": 3, "count": 1})");
    LoseEveryStatusReplyAndRefuseTheTaskDeletion();
    EXPECT_EQ(Copy(def, "landed-while-deleting"), -1);
    Sim().Control("DELETE", "/faults");
    bool running = true;
    for (int look = 0; running && look < 1000; ++look) {
        running = false;
        for (const Json::Value& task : Tasks("A")) running = running || task["status"].asInt() == 0;
        if (running) usleep(10000);
    }
    ASSERT_FALSE(running);
    EXPECT_FALSE(rest_test::FileExists(ImagePath("B", name))) << "an image the host was told failed";
    Sim().Control("DELETE", "/task-behaviour");
}

// Every status reply is lost and the deletion of the still queued task is refused: the appliance
// releases the task while the call watches B. The call withdrew its own name for the source
// before it watches, so the released task finds no source and writes nothing.
TEST_F(CopyFlow, TaskReleasedFromTheQueueWhileTheCallWatchesFindsNoSource)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    StoreSessionOfB();
    WatchTiming(1500, 20);
    GetFileCopyTiming().deleteRetryPauseMs = 10;
    const std::string name = "client1_1700000063_C1_F1";
    sts_image_def_v10_t def = Backup(name, Bytes(16 * 4096, 5));
    Sim().Control("POST", "/task-behaviour", R"({"queued": true, "count": 1})");
    LoseEveryStatusReplyAndRefuseTheTaskDeletion();
    const size_t logged = rest_test::LogText().size();
    std::atomic<bool> copyEnded{false};
    std::thread appliance([&] {
        while (!copyEnded && rest_test::LogText().find("the call waits", logged) == std::string::npos) {
            usleep(10000);
        }
        Sim().Control("POST", "/release-tasks", "{}");
    });
    EXPECT_EQ(Copy(def, "released-while-watched"), -1);
    copyEnded = true;
    appliance.join();
    Sim().Control("DELETE", "/faults");
    Json::Value task;
    for (int look = 0; look < 1000; ++look) {
        const Json::Value tasks = Tasks("A");
        task = tasks[tasks.size() - 1];
        if (task["status"].asInt() != 0) break;
        usleep(10000);
    }
    EXPECT_EQ(task["status"].asInt(), 1) << "the released task found its source";
    EXPECT_FALSE(rest_test::FileExists(ImagePath("B", name)));
    Sim().Control("DELETE", "/task-behaviour");
}

// A copy whose start reply was lost cannot withdraw its source link (another file took its
// name): its task, still queued after the watch of B settled, may yet read a source and land on
// B. The copy says where and what to do although the watch removed nothing.
TEST_F(CopyFlow, FailedCopyWhoseSourceLinkStaysSaysWhereItsTaskMayLand)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    StoreSessionOfB();
    WatchTiming(500, 20);
    const std::string name = "client1_1700000077_C1_F1";
    sts_image_def_v10_t def = Backup(name, Bytes(16 * 4096, 5));
    Sim().Control("POST", "/task-behaviour", R"({"queued": true, "count": 1})");
    Sim().Control("POST", "/faults",
                  R"({"action": "lose_reply", "method": "POST", "path_regex": "/file_copy_task$", "count": 1})");
    const std::string folderOfA = FsPath("A", "OST_FS1", "");
    std::string replaced;
    std::atomic<bool> copyEnded{false};
    std::thread other([&] {
        // As soon as the call made its source link (before the task starts, queued then).
        while (!copyEnded && replaced.empty()) {
            for (const std::string& entry : DirEntries(folderOfA)) {
                if (entry.rfind(".copy-source-", 0) != 0 || entry.find(".new") != std::string::npos) continue;
                const std::string path = FsPath("A", "OST_FS1", "/" + entry);
                rest_test::WriteFile(path + ".new", "another file");
                if (rename((path + ".new").c_str(), path.c_str()) == 0) replaced = path;
            }
            usleep(2000);
        }
    });
    const size_t logged = rest_test::LogText().size();
    EXPECT_EQ(Copy(def, "source-link-stays"), -1);
    copyEnded = true;
    other.join();
    ASSERT_NE(replaced, "") << "no source link was found to replace";
    (void)unlink(replaced.c_str());  // the released task then finds no source
    Sim().Control("POST", "/release-tasks", "{}");
    for (int look = 0; look < 1000; ++look) {
        bool running = false;
        for (const Json::Value& task : Tasks("A")) running = running || task["status"].asInt() == 0;
        if (!running) break;
        usleep(10000);
    }
    Sim().Control("DELETE", "/faults");
    Sim().Control("DELETE", "/task-behaviour");
    const std::string log = rest_test::LogText().substr(logged);
    const std::string destination = "/" + name + ":" + kDate + ":velmora_ost_img";
    EXPECT_EQ(ErrRecordsHolding(log, "The copy task to " + destination + " of LSU <OST_FS1> on 127.0.0.21 may still "
                                     "write after this copy is reported failed"),
              1)
        << log;
}

// A copy task to a fixed name writes that name and temporary names the appliance makes of it;
// the files of other images, other hosts' event sets and names set aside are none of them.
TEST(CopyTaskNames, OnlyTheDestinationAndNamesDerivedFromItAreTheTasks)
{
    struct Case {
        const char* destination;
        const char* name;
        bool tasks;
    } cases[] = {
        {"img:1700000000:velmora_ost_img", "img:1700000000:velmora_ost_img", true},
        {"img:1700000000:velmora_ost_img", ".img:1700000000:velmora_ost_img.copying-7", true},
        {"img:1700000000:velmora_ost_img", "x_img:1700000000:velmora_ost_img", false},
        {"img:1700000000:velmora_ost_img", "img:1700000000:velmora_ost_img2", false},
        {"img:1700000000:velmora_ost_img", "img:1700000000:velmora_ost_img.bad", false},
        {"27.0.0.1_FS_1_target.evt", "127.0.0.1_FS_1_target.evt", false},
        {"h_FS_1_target.evt", "h_FS_11_target.evt", false},
        {"h_FS_1_target_complete.txt", ".h_FS_1_target_complete.txt.copying-3", true},
        {"lab_FS1_5_target.evt", ".vel1.lab_FS1_5_target.evt.copying-9", false},
        {"lab_FS1_5_target.evt", "x.lab_FS1_5_target.evt.copying-9", false},
        {"h_FS_1_target.evt", ".h_FS_1_target.evtx", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(NamesOfTaskWritingTo(c.destination)(c.name), c.tasks) << c.destination << " / " << c.name;
    }
}

// A directory of its own for a watch, removed name by name (no recursion).
class CopyTaskWatchDirectory {
public:
    CopyTaskWatchDirectory()
    {
        char pattern[] = "/tmp/copy-task-watch-XXXXXX";
        m_path = mkdtemp(pattern) != nullptr ? pattern : "";
        m_fd = m_path.empty() ? -1 : open(m_path.c_str(), O_RDONLY | O_DIRECTORY);
    }
    ~CopyTaskWatchDirectory()
    {
        for (const std::string& name : Names()) {
            if (unlinkat(m_fd, name.c_str(), 0) != 0) (void)unlinkat(m_fd, name.c_str(), AT_REMOVEDIR);
        }
        close(m_fd);
        (void)rmdir(m_path.c_str());
    }
    int Fd() const { return m_fd; }
    const std::string& Path() const { return m_path; }
    void Write(const std::string& name, const std::string& text) const
    {
        int fd = openat(m_fd, name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0) << name;
        ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        close(fd);
    }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        DIR* dir = opendir(m_path.c_str());
        for (struct dirent* entry = dir ? readdir(dir) : nullptr; entry != nullptr; entry = readdir(dir)) {
            std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        if (dir) closedir(dir);
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string m_path;
    int m_fd = -1;
};

class CopyTaskWatchQuick {
public:
    CopyTaskWatchQuick() : m_settle(GetCopyTaskWatchTiming().settleMs), m_look(GetCopyTaskWatchTiming().lookPeriodMs)
    {
        WatchTiming(200, 20);
    }
    ~CopyTaskWatchQuick()
    {
        GetCopyTaskWatchTiming().settleMs = m_settle;
        GetCopyTaskWatchTiming().lookPeriodMs = m_look;
    }

private:
    int m_settle;
    int m_look;
};

// The watch removes what the task wrote: names that appeared or changed since the look before
// the task started. What stood there before unchanged (an earlier file of the same name, another
// copy's temporary) is not the task's and stays.
TEST(CopyTaskWrites, OnlyWhatAppearedOrChangedSinceTheStartIsRemoved)
{
    const std::string dest = "img:1700000000:velmora_ost_img";
    struct Case {
        const char* name;
        bool before;      // stood before the task started
        bool rewritten;   // written by the task after that
        bool stays;
    } cases[] = {
        {"img:1700000000:velmora_ost_img", true, false, true},
        {".img:1700000000:velmora_ost_img.copying-1", true, false, true},
        {"img:1700000000:velmora_ost_img", true, true, false},
        {".img:1700000000:velmora_ost_img.copying-2", false, true, false},
        {"img:1700000000:velmora_ost_img", false, true, false},
    };
    CopyTaskWatchQuick quick;
    for (const Case& c : cases) {
        CopyTaskWatchDirectory directory;
        ASSERT_GE(directory.Fd(), 0);
        if (c.before) directory.Write(c.name, "an earlier file");
        const CopyTaskTraces before = LookBeforeCopyTaskTo(directory.Path() + "/" + dest);
        ASSERT_TRUE(before.whole);
        if (c.rewritten) directory.Write(c.name, "what the task wrote, longer");
        EXPECT_TRUE(RemoveCopyTaskWritesToOnceSettled(directory.Path() + "/" + dest, before));
        EXPECT_EQ(directory.Names().size(), c.stays ? 1u : 0u) << c.name << " before " << c.before;
    }
}

// A look before the task that could not see the directory (its open failed, the target was
// not reached) vouches for nothing there: what stands at the task's names after it stays, as it
// may be an earlier file of that name. A call's own fresh name needs no look.
TEST(CopyTaskWrites, WhatTheLookBeforeCouldNotSeeIsNeverRemoved)
{
    const std::string dest = "img:1700000000:velmora_ost_img";
    struct Case {
        const char* what;
        int look;  // 0 a whole look, 1 a look whose directory could not be opened, 2 no look at all, 3 own name
        bool removed;
    } cases[] = {
        {"whole look", 0, true},
        {"directory not opened at the look", 1, false},
        {"target not reached at the look", 2, false},
        {"a name that is the call's own", 3, true},
    };
    CopyTaskWatchQuick quick;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CopyTaskWatchDirectory directory;
        ASSERT_GE(directory.Fd(), 0);
        directory.Write(dest, "an image that stood here before the call");
        CopyTaskTraces before;
        if (c.look == 0) {
            ASSERT_EQ(unlinkat(directory.Fd(), dest.c_str(), 0), 0);
            before = LookBeforeCopyTaskTo(directory.Path() + "/" + dest);
            directory.Write(dest, "what the task wrote");
        } else if (c.look == 1) {
            before = LookBeforeCopyTaskTo(directory.Path() + "/missing/" + dest);
        } else if (c.look == 3) {
            before = NothingStoodBeforeTheTask();
        }
        EXPECT_EQ(RemoveCopyTaskWritesToOnceSettled(directory.Path() + "/" + dest, before), c.removed);
        EXPECT_EQ(directory.Names().size(), c.removed ? 0u : 1u);
    }
}

// A task that writes slowly, each write well within the quiet time, keeps the watch going for
// as long as it writes: every change starts the quiet time again, so the look the wait ends on
// shows the task's last write.
TEST(CopyTaskWrites, EveryChangeStartsTheQuietTimeAgain)
{
    CopyTaskWatchQuick quick;
    GetCopyTaskWatchTiming().settleMs = 1000;
    CopyTaskWatchDirectory directory;
    const std::string dest = "img:1700000000:velmora_ost_img";
    const int writes = 15;
    std::atomic<bool> done{false};
    std::thread task([&] {
        for (int n = 1; n <= writes; ++n) {
            directory.Write(dest, std::string(n * 100, 'w'));
            usleep(100000);  // a tenth of the quiet time between two writes
        }
        done = true;
    });
    const CopyTaskTraces settled = WaitUntilCopyTaskWritesSettled(directory.Fd(), dest, NamesOfTaskWritingTo(dest));
    const bool taskDone = done;
    task.join();
    EXPECT_TRUE(taskDone) << "the wait ended while the task still wrote";
    ASSERT_TRUE(settled.whole);
    ASSERT_EQ(settled.entries.count(dest), 1u);
    EXPECT_EQ(settled.entries.at(dest).st_size, writes * 100);
}

// The looks taken while the status queries failed could not list the directory (the outage that
// failed the queries), the last of them a moment ago; the directory lists again as the wait
// starts and the task's image stands there. The wait takes one more look before it gives up,
// and removes what the task landed.
TEST(CopyTaskWrites, WaitAfterLooksThatFailedLooksOnceMoreBeforeItGivesUp)
{
    CopyTaskWatchQuick quick;
    WatchTiming(300, 5000);
    CopyTaskWatchDirectory directory;
    const std::string dest = "img:1700000000:velmora_ost_img";
    ASSERT_NO_FATAL_FAILURE(directory.Write("not-a-directory", "x"));
    const int unlistable = openat(directory.Fd(), "not-a-directory", O_RDONLY);
    ASSERT_GE(unlistable, 0);
    CopyTaskLooks looks;
    TakeCopyTaskLook(unlistable, dest, NamesOfTaskWritingTo(dest), looks);
    usleep(400000);
    TakeCopyTaskLook(unlistable, dest, NamesOfTaskWritingTo(dest), looks);
    close(unlistable);
    ASSERT_FALSE(looks.last.whole);
    ASSERT_NO_FATAL_FAILURE(directory.Write(dest, "the late image"));
    (void)RemoveCopyTaskWritesOnceSettled(directory.Fd(), dest, NamesOfTaskWritingTo(dest),
                                          NothingStoodBeforeTheTask(), looks);
    EXPECT_FALSE(rest_test::FileExists(directory.Path() + "/" + dest)) << "what the task landed stays";
}

// The looks before the wait saw nothing change for nearly the quiet time; then the call did
// other work for longer than a look period (but less than the quiet time), unwatched. The wait's
// quiet time runs again from its own look: a task that lands its image just after it is watched
// and its image removed.
TEST(CopyTaskWrites, AGapBeforeTheWaitStartsTheQuietTimeAgain)
{
    CopyTaskWatchQuick quick;
    WatchTiming(2000, 100);
    CopyTaskWatchDirectory directory;
    const std::string dest = "img:1700000000:velmora_ost_img";
    CopyTaskLooks looks;
    TakeCopyTaskLook(directory.Fd(), dest, NamesOfTaskWritingTo(dest), looks);
    while (MsSince(looks.quietSince) < 1500) {
        usleep(50000);
        TakeCopyTaskLook(directory.Fd(), dest, NamesOfTaskWritingTo(dest), looks);
    }
    usleep(600000);  // the gap: more than a look period, less than the quiet time
    ASSERT_TRUE(looks.last.whole);
    std::thread task([&directory, &dest] {
        usleep(300000);
        rest_test::WriteFile(directory.Path() + "/" + dest, "the late image");
    });
    (void)RemoveCopyTaskWritesOnceSettled(directory.Fd(), dest, NamesOfTaskWritingTo(dest),
                                          NothingStoodBeforeTheTask(), looks);
    task.join();
    EXPECT_FALSE(rest_test::FileExists(directory.Path() + "/" + dest)) << "what the task landed stays";
}

// A directory that can never be listed ends the wait once it could not be listed for the quiet
// time, with its ERR record and nothing removed; the wait does not go on looking.
TEST(CopyTaskWrites, ADirectoryThatCannotBeListedEndsTheWaitAfterTheQuietTime)
{
    ASSERT_NO_FATAL_FAILURE(rest_test::PrepareProductFolders());  // the log the ERR record goes to
    CopyTaskWatchQuick quick;
    WatchTiming(200, 10);
    CopyTaskWatchDirectory directory;
    const std::string dest = "img:1700000000:velmora_ost_img";
    ASSERT_NO_FATAL_FAILURE(directory.Write("not-a-directory", "x"));
    const int unlistable = openat(directory.Fd(), "not-a-directory", O_RDONLY);
    ASSERT_GE(unlistable, 0);
    struct LookedOnAndOn {};
    int looked = 0;
    const size_t logged = rest_test::LogText().size();
    CopyTaskTraces last;
    try {
        last = WaitUntilCopyTaskWritesSettled(unlistable, dest, NamesOfTaskWritingTo(dest),
                                              [&looked](const CopyTaskTraces&) {
                                                  if (++looked > 1000) throw LookedOnAndOn();
                                              });
    } catch (const LookedOnAndOn&) {
        ADD_FAILURE() << "the wait looked on far past the quiet time";
    }
    close(unlistable);
    EXPECT_FALSE(last.whole);
    EXPECT_EQ(ErrRecordsHolding(rest_test::LogText().substr(logged), "cannot be listed to watch its copy task"), 1);
}

// A directory whose listing fails at every other look (a soft mount that fails now and then),
// with nothing of the task in it: the wait ends, either quiet or having given up; it does not
// look on and on.
TEST(CopyTaskWrites, ADirectoryThatListsOnlyNowAndThenEndsTheWait)
{
    ASSERT_NO_FATAL_FAILURE(rest_test::PrepareProductFolders());
    CopyTaskWatchQuick quick;
    GetCopyTaskWatchTiming().settleMs = 200;
    GetCopyTaskWatchTiming().lookPeriodMs = 10;
    CopyTaskWatchDirectory directory;
    const std::string dest = "img:1700000000:velmora_ost_img";
    ASSERT_NO_FATAL_FAILURE(directory.Write("not-a-directory", "x"));
    const int unlistable = openat(directory.Fd(), "not-a-directory", O_RDONLY);
    ASSERT_GE(unlistable, 0);
    const int flaky = fcntl(directory.Fd(), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(flaky, 0);
    struct LookedOnAndOn {};
    int looked = 0;
    CopyTaskTraces last;
    const auto waited = std::chrono::steady_clock::now();
    try {
        last = WaitUntilCopyTaskWritesSettled(flaky, dest, NamesOfTaskWritingTo(dest),
                                             [&](const CopyTaskTraces&) {
                                                 if (++looked > 1000) throw LookedOnAndOn();
                                                 // the next look fails when this one listed, and lists when it failed
                                                 (void)dup2(looked % 2 == 1 ? unlistable : directory.Fd(), flaky);
                                             });
    } catch (const LookedOnAndOn&) {
        ADD_FAILURE() << "the wait looked on far past the quiet time (" << looked << " looks)";
    }
    close(flaky);
    close(unlistable);
    // Every failed look broke the quiet time: the wait gives up, never having watched a whole
    // one, twice the quiet time after its first look; the whole looks in between keep it from
    // giving up earlier as unlistable.
    EXPECT_FALSE(last.whole) << "no quiet time was watched whole";
    EXPECT_GE(MsSince(waited), 400) << looked << " looks";
}

// A look taken while the call still follows its task (quiet) writes its listing failure as a
// DBG record only: the copy may still succeed. Any other look writes it as an ERR record.
TEST(CopyTaskWrites, AQuietLookWritesItsListingFailureAtDebugLevel)
{
    ASSERT_NO_FATAL_FAILURE(rest_test::PrepareProductFolders());
    CopyTaskWatchDirectory directory;
    const std::string dest = "img:1700000000:velmora_ost_img";
    ASSERT_NO_FATAL_FAILURE(directory.Write("not-a-directory", "x"));
    const int unlistable = openat(directory.Fd(), "not-a-directory", O_RDONLY);
    ASSERT_GE(unlistable, 0);
    struct Case {
        bool quiet;
        int errRecords;
    } cases[] = {{true, 0}, {false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quiet ? "quiet" : "logged");
        const size_t logged = rest_test::LogText().size();
        CopyTaskLooks looks;
        TakeCopyTaskLook(unlistable, dest, NamesOfTaskWritingTo(dest), looks, c.quiet);
        EXPECT_FALSE(looks.last.whole);
        const std::string log = rest_test::LogText().substr(logged);
        EXPECT_NE(log.find("Cannot list the directory of " + dest), std::string::npos) << log;
        EXPECT_EQ(ErrRecordsHolding(log, "Cannot list the directory of " + dest), c.errRecords) << log;
    }
    close(unlistable);
}

// A wait on a directory whose listing fails at every other look writes the listing failure once
// as an ERR record, not once per failed look: the administrator is told once per failed copy.
TEST(CopyTaskWrites, AWaitOnADirectoryThatListsOnlyNowAndThenWritesItsListingFailureOnce)
{
    ASSERT_NO_FATAL_FAILURE(rest_test::PrepareProductFolders());
    CopyTaskWatchQuick quick;
    WatchTiming(200, 10);
    CopyTaskWatchDirectory directory;
    const std::string dest = "img:1700000000:velmora_ost_img";
    ASSERT_NO_FATAL_FAILURE(directory.Write("not-a-directory", "x"));
    const int unlistable = openat(directory.Fd(), "not-a-directory", O_RDONLY);
    ASSERT_GE(unlistable, 0);
    const int flaky = fcntl(directory.Fd(), F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(flaky, 0);
    struct LookedOnAndOn {};
    int looked = 0;
    const size_t logged = rest_test::LogText().size();
    try {
        (void)WaitUntilCopyTaskWritesSettled(flaky, dest, NamesOfTaskWritingTo(dest),
                                             [&](const CopyTaskTraces&) {
                                                 if (++looked > 1000) throw LookedOnAndOn();
                                                 (void)dup2(looked % 2 == 1 ? unlistable : directory.Fd(), flaky);
                                             });
    } catch (const LookedOnAndOn&) {
        ADD_FAILURE() << "the wait looked on far past the quiet time";
    }
    close(flaky);
    close(unlistable);
    const std::string log = rest_test::LogText().substr(logged);
    EXPECT_LE(ErrRecordsHolding(log, "Cannot list the directory of " + dest), 1) << looked << " looks";
}

// The task's file was seen once; then the directory could not be listed for almost the quiet
// time (the task may have stalled with it), and lists again. Nothing watched the file meanwhile,
// as in a step of the call that took longer than a look period: the wait watches it quiet for
// the quiet time from the look that lists again before it removes it.
TEST(CopyTaskWrites, LooksThatCouldNotListDoNotCountAsWatchedQuietTime)
{
    ASSERT_NO_FATAL_FAILURE(rest_test::PrepareProductFolders());
    CopyTaskWatchQuick quick;
    WatchTiming(400, 10);
    CopyTaskWatchDirectory directory;
    const std::string dest = "img:1700000000:velmora_ost_img";
    ASSERT_NO_FATAL_FAILURE(directory.Write(dest, "part"));
    ASSERT_NO_FATAL_FAILURE(directory.Write("not-a-directory", "x"));
    const int unlistable = openat(directory.Fd(), "not-a-directory", O_RDONLY);
    ASSERT_GE(unlistable, 0);
    CopyTaskLooks looks;
    TakeCopyTaskLook(directory.Fd(), dest, NamesOfTaskWritingTo(dest), looks, /*quiet=*/true);
    ASSERT_TRUE(looks.last.whole);
    const auto outage = std::chrono::steady_clock::now();
    while (MsSince(outage) < 380) {
        usleep(5000);
        TakeCopyTaskLook(unlistable, dest, NamesOfTaskWritingTo(dest), looks, /*quiet=*/true);
    }
    close(unlistable);
    const auto waited = std::chrono::steady_clock::now();
    (void)RemoveCopyTaskWritesOnceSettled(directory.Fd(), dest, NamesOfTaskWritingTo(dest),
                                          NothingStoodBeforeTheTask(), looks);
    EXPECT_GE(MsSince(waited), 400) << "the file was removed after less than the quiet time watched";
}

// An entry of the task that cannot be removed is no success: the watch says which stayed.
TEST(CopyTaskWrites, AnEntryThatCannotBeRemovedFailsTheWatch)
{
    const std::string dest = "h_FS_1_target.evt";
    CopyTaskWatchQuick quick;
    CopyTaskWatchDirectory directory;
    ASSERT_GE(directory.Fd(), 0);
    const CopyTaskTraces before = LookBeforeCopyTaskTo(directory.Path() + "/" + dest);
    directory.Write(dest, "the task's file");
    ASSERT_EQ(mkdirat(directory.Fd(), ".h_FS_1_target.evt.copying-4", 0700), 0);  // unlinkat refuses it
    EXPECT_FALSE(RemoveCopyTaskWritesOnceSettled(directory.Fd(), dest, NamesOfTaskWritingTo(dest), before));
    EXPECT_EQ(directory.Names(), std::vector<std::string>({".h_FS_1_target.evt.copying-4"}));
}

// A caller of the wait is shown each look in order, the first and the returned one included:
// a file that stood at the first look and went before the last is seen there, though the
// settled look no longer holds it.
TEST(CopyTaskWrites, TheWaitShowsEveryLookToItsCaller)
{
    const std::string dest = "h_FS_1_target_complete.txt";
    CopyTaskWatchQuick quick;
    CopyTaskWatchDirectory directory;
    ASSERT_GE(directory.Fd(), 0);
    directory.Write(dest, "1\n");
    std::vector<size_t> entriesPerLook;
    const CopyTaskTraces settled =
        WaitUntilCopyTaskWritesSettled(directory.Fd(), dest, NamesOfTaskWritingTo(dest), [&](const CopyTaskTraces& look) {
            EXPECT_TRUE(look.whole);
            entriesPerLook.push_back(look.entries.size());
            if (entriesPerLook.size() == 1) {
                EXPECT_EQ(unlinkat(directory.Fd(), dest.c_str(), 0), 0);
            }
        });
    ASSERT_TRUE(settled.whole);
    EXPECT_TRUE(settled.entries.empty());
    ASSERT_GE(entriesPerLook.size(), 2u);
    EXPECT_EQ(entriesPerLook.front(), 1u);
    EXPECT_EQ(entriesPerLook.back(), 0u);
}

// B's OST_FS1 keeps its replication pair, so the plug-in mounts the pair's snapshot directory,
// a frozen view, not the live content the copy task writes. A copy whose start reply was lost
// cannot watch that task there: it says so in an ERR record instead of claiming to wait.
TEST_F(CopyFlow, FailedCopyToAPairTargetSaysItsTaskIsNotWatched)
{
    AddCopyRelation();
    ListDiskVolumes();
    m_a = Open("A");
    ASSERT_EQ(stspi_open_target_server_v11(m_a, "Velmora:127.0.0.21", nullptr, nullptr, &m_b), STS_EOK);
    m_handles.push_back(m_b);
    StoreSessionOfB();
    WatchTiming(3000, 20);
    const std::string name = "client1_1700000011_C1_F1";
    sts_image_def_v10_t def = Backup(name, Bytes(64 * 4096, 4));
    Sim().Control("POST", "/task-behaviour", R"({"throttle": 131072, "chunk": 8192, "count": 1})");
    Sim().Control("POST", "/faults",
                  R"({"action": "lose_reply", "method": "POST", "path_regex": "/file_copy_task$", "count": 1})");
    const size_t logged = rest_test::LogText().size();
    EXPECT_EQ(Copy(def, "op-pair"), -1);
    const std::string log = rest_test::LogText().substr(logged);
    EXPECT_EQ(log.find("was not seen: the call waits"), std::string::npos) << log;
    const std::string destination = "/" + name + ":" + kDate + ":velmora_ost_img";
    EXPECT_EQ(ErrRecordsHolding(log, "mounted through its replication pair's snapshot, where the copy task to " +
                                         destination + " does not write: what it writes stays and is not watched"),
              1)
        << log;
    EXPECT_EQ(ErrRecordsHolding(log, "The copy task to " + destination + " of LSU <OST_FS1> on 127.0.0.21 may still "
                                     "write after this copy is reported failed"),
              1)
        << log;
    for (bool running = true; running;) {
        running = false;
        for (const Json::Value& task : Tasks("A")) running = running || task["status"].asInt() == 0;
        if (running) usleep(20000);
    }
}

// A copy to a target that cannot be watched (mounted through its pair's snapshot) whose status
// replies are lost for a while and which then succeeds says nothing of a task whose writes stay.
TEST_F(CopyFlow, SucceededCopyAfterALostStatusReplyToAPairTargetLogsNoUnwatchedTask)
{
    AddCopyRelation();
    ListDiskVolumes();
    m_a = Open("A");
    ASSERT_EQ(stspi_open_target_server_v11(m_a, "Velmora:127.0.0.21", nullptr, nullptr, &m_b), STS_EOK);
    m_handles.push_back(m_b);
    StoreSessionOfB();
    const std::string name = "client1_1700000071_C1_F1";
    sts_image_def_v10_t def = Backup(name, Bytes(16 * 4096, 4));
    Sim().Control("POST", "/faults", R"({"action": "lose_reply", "path_contains": "showFileCopyTask", "count": 2})");
    const size_t logged = rest_test::LogText().size();
    EXPECT_EQ(Copy(def, "op-pair-ok"), 0);
    Sim().Control("DELETE", "/faults");
    const std::string log = rest_test::LogText().substr(logged);
    ASSERT_NE(log.find("failed; it is tried again"), std::string::npos) << "a status reply was lost\n" << log;
    EXPECT_EQ(ErrRecordsOfWritesThatStay(log), "") << "the copy succeeded";
}

// When the status queries start to fail, B's file system is for a moment not listed as a disk
// volume, so B cannot be looked up: the call looks it up again at its next looks, watches the
// task that lands its image meanwhile and removes that image.
TEST_F(CopyFlow, TargetThatCannotBeLookedUpAtTheFirstFailedQueryIsWatchedOnceItCanBe)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    const std::string volumes = DiskVolumesFile();
    const std::string listed = rest_test::ReadFile(volumes);
    StoreSessionOfB();
    WatchTiming(1500, 20);
    const std::string name = "client1_1700000064_C1_F1";
    sts_image_def_v10_t def = Backup(name, Bytes(16 * 4096, 6));
    const size_t tasksBefore = Tasks("A").size();
    Sim().Control("POST", "/task-behaviour", R"({"queued": true, "count": 1})");
    const size_t logged = rest_test::LogText().size();
    std::atomic<bool> copyEnded{false};
    std::thread appliance([&] {
        EXPECT_TRUE(testsupport::WaitFor([&] { return copyEnded || Tasks("A").size() != tasksBefore; }));
        rest_test::WriteFile(volumes, R"({"pools": []})" "\n");
        // Every reply from now on is lost (the task stays queued until B is unlisted).
        Sim().Control("POST", "/faults", R"({"action": "lose_reply", "path_contains": "showFileCopyTask"})");
        EXPECT_TRUE(testsupport::WaitFor([&] {
            return copyEnded || rest_test::LogText().find("is not DiskVolume", logged) != std::string::npos;
        }));
        rest_test::WriteFile(volumes, listed);
        Sim().Control("POST", "/release-tasks", "{}");
    });
    EXPECT_EQ(Copy(def, "target-looked-up-late"), -1);
    copyEnded = true;
    appliance.join();
    Sim().Control("DELETE", "/faults");
    rest_test::WriteFile(volumes, listed);
    EXPECT_NE(rest_test::LogText().find("is not DiskVolume", logged), std::string::npos) << "B could not be looked up";
    for (bool running = true; running;) {
        running = false;
        for (const Json::Value& task : Tasks("A")) running = running || task["status"].asInt() == 0;
        if (running) usleep(20000);
    }
    EXPECT_FALSE(rest_test::FileExists(ImagePath("B", name))) << "an image the host was told failed";
    Sim().Control("DELETE", "/task-behaviour");
}

// The look before the task could not see B (its file system was not listed as a disk volume
// then); B is listed again once the task started, every status reply is lost and the task lands
// its image. The watch cannot vouch that image is the task's, so it stays: the administrator is
// told once where it is and what to do, beside the record that says why it stays.
TEST_F(CopyFlow, FailedCopyWhoseLookBeforeCouldNotSeeTheTargetSaysOnceWhereItsTaskWrites)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    const std::string volumes = DiskVolumesFile();
    const std::string listed = rest_test::ReadFile(volumes);
    StoreSessionOfB();
    WatchTiming(1000, 20);
    const std::string name = "client1_1700000066_C1_F1";
    sts_image_def_v10_t def = Backup(name, Bytes(16 * 4096, 5));
    const size_t tasksBefore = Tasks("A").size();
    rest_test::WriteFile(volumes, R"({"pools": [{"name": "DP_A", "stype": "Velmora", "server": "127.0.0.11",)"
                                  R"( "volumes": [{"name": "OST_FS1"}, {"name": "OST_FS2"}]}]})" "\n");
    Sim().Control("POST", "/faults", R"({"action": "lose_reply", "path_contains": "showFileCopyTask"})");
    const size_t logged = rest_test::LogText().size();
    std::atomic<bool> copyEnded{false};
    std::thread appliance([&] {
        while (!copyEnded && Tasks("A").size() == tasksBefore) usleep(5000);
        rest_test::WriteFile(volumes, listed);
    });
    EXPECT_EQ(Copy(def, "look-before-blind"), -1);
    copyEnded = true;
    appliance.join();
    Sim().Control("DELETE", "/faults");
    rest_test::WriteFile(volumes, listed);
    const std::string log = rest_test::LogText().substr(logged);
    ASSERT_NE(log.find("is not DiskVolume"), std::string::npos) << "the look before could not see B";
    EXPECT_EQ(ErrRecordsHolding(log, "the look before the task could not see that directory"), 1) << log;
    EXPECT_EQ(ErrRecordsHolding(log, "The copy task to /" + name + ":" + kDate + ":velmora_ost_img of LSU <OST_FS1> on "
                                     "127.0.0.21 may still write after this copy is reported failed: once that file "
                                     "(and any hidden temporary of that name) stops changing, delete it on the "
                                     "target unless a later copy of the image succeeded"),
              1)
        << log;
    EXPECT_TRUE(rest_test::FileExists(ImagePath("B", name))) << "what the look before could not vouch for stays";
}

// B's mount is gone and B's address is down while the status replies are lost, so the quiet look
// at the first failed query cannot mount B; B comes back and the task finishes: the copy
// succeeded, and it writes no ERR record about mounting B.
TEST_F(CopyFlow, SucceededCopyWhoseTargetCouldNotBeMountedDuringLostRepliesLogsNoError)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    stsp_lsu_t b = Ref(Open("B"));
    std::string mountOfB;
    ASSERT_EQ(GetLsuMountPath(&b, mountOfB), STS_EOK);
    const std::string logicIp = Sim().logic_ips("B")[0];
    const std::string name = "client1_1700000067_C1_F1";
    sts_image_def_v10_t def = Backup(name, Bytes(16 * 4096, 7));
    const size_t tasksBefore = Tasks("A").size();
    Sim().Control("POST", "/task-behaviour", R"({"queued": true, "count": 1})");
    const size_t logged = rest_test::LogText().size();
    std::atomic<bool> copyEnded{false};
    std::thread appliance([&] {
        EXPECT_TRUE(testsupport::WaitFor([&] { return copyEnded || Tasks("A").size() != tasksBefore; }));
        Sim().Control("POST", "/address", R"({"address": ")" + logicIp + R"(", "down": true})");
        (void)system(("umount -lf " + mountOfB + " >/dev/null 2>&1").c_str());
        // The replies are lost only once B is unmounted: the task stays queued meanwhile, so
        // the first failed query always finds B gone, however slowly this thread ran.
        Sim().Control("POST", "/faults", R"({"action": "lose_reply", "path_contains": "showFileCopyTask", "count": 2})");
        EXPECT_TRUE(testsupport::WaitFor([&] {
            return copyEnded || rest_test::LogText().find("Try mount fileSystem by NFS", logged) != std::string::npos;
        }));
        EXPECT_TRUE(testsupport::WaitFor([&] {
            return copyEnded || rest_test::LogText().find("Mount FileSystem (", logged) != std::string::npos;
        }));
        Sim().Control("POST", "/address", R"({"address": ")" + logicIp + R"(", "down": false})");
        Sim().Control("POST", "/release-tasks", "{}");
    });
    EXPECT_EQ(Copy(def, "target-not-mounted-ok"), 0);
    copyEnded = true;
    appliance.join();
    Sim().Control("DELETE", "/faults");
    Sim().Control("DELETE", "/task-behaviour");
    Sim().Control("POST", "/address", R"({"address": ")" + logicIp + R"(", "down": false})");
    const std::string log = rest_test::LogText().substr(logged);
    ASSERT_NE(log.find("Try mount fileSystem by NFS"), std::string::npos) << "B was not mounted again";
    EXPECT_NE(log.find("Mount FileSystem (OST_FS1) Failed"), std::string::npos) << "B was mounted while it was down";
    std::string errors;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const bool request = line.find("[RestTransport,") != std::string::npos ||
                             line.find("[RestfulFilesystemInteract,") != std::string::npos ||
                             line.find("[FileCopyRest,") != std::string::npos;
        if (line.find("[ERR]") != std::string::npos && !request) errors += line + "\n";
    }
    EXPECT_EQ(errors, "") << "the copy succeeded";
}

// B's file system is for a moment not listed as a disk volume while the status replies are lost;
// the appliance then finishes the task and the copy succeeds: it writes no ERR record.
TEST_F(CopyFlow, SucceededCopyWhoseTargetCouldNotBeLookedUpDuringLostRepliesLogsNoError)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    const std::string volumes = DiskVolumesFile();
    const std::string listed = rest_test::ReadFile(volumes);
    stsp_lsu_t b = Ref(Open("B"));
    sts_lsu_info_v11_t info;
    ASSERT_EQ(stspi_get_lsu_prop_byname_v11(&b, &info), STS_EOK);
    const std::string name = "client1_1700000065_C1_F1";
    sts_image_def_v10_t def = Backup(name, Bytes(16 * 4096, 7));
    const size_t tasksBefore = Tasks("A").size();
    Sim().Control("POST", "/task-behaviour", R"({"queued": true, "count": 1})");
    const size_t logged = rest_test::LogText().size();
    std::atomic<bool> copyEnded{false};
    std::thread appliance([&] {
        EXPECT_TRUE(testsupport::WaitFor([&] { return copyEnded || Tasks("A").size() != tasksBefore; }));
        rest_test::WriteFile(volumes, R"({"pools": []})" "\n");
        // The replies are lost only once B is unlisted (the task stays queued meanwhile).
        Sim().Control("POST", "/faults", R"({"action": "lose_reply", "path_contains": "showFileCopyTask", "count": 2})");
        EXPECT_TRUE(testsupport::WaitFor([&] {
            return copyEnded || rest_test::LogText().find("is not DiskVolume", logged) != std::string::npos;
        }));
        rest_test::WriteFile(volumes, listed);
        Sim().Control("POST", "/release-tasks", "{}");
    });
    EXPECT_EQ(Copy(def, "target-not-looked-up-ok"), 0);
    copyEnded = true;
    appliance.join();
    Sim().Control("DELETE", "/faults");
    Sim().Control("DELETE", "/task-behaviour");
    rest_test::WriteFile(volumes, listed);
    const std::string log = rest_test::LogText().substr(logged);
    ASSERT_NE(log.find("is not DiskVolume"), std::string::npos) << "B could not be looked up";
    std::string errors;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // the lost replies themselves are ERR records of the requests; the look-up of B is none
        const bool request = line.find("[RestTransport,") != std::string::npos ||
                             line.find("[RestfulFilesystemInteract,") != std::string::npos ||
                             line.find("[FileCopyRest,") != std::string::npos;
        if (line.find("[ERR]") != std::string::npos && !request) errors += line + "\n";
    }
    EXPECT_EQ(errors, "") << "the copy succeeded";
}

// B's OST_FS1 keeps its replication pair, so the call looks B up to find whether it shows the
// pair's snapshot (it does: the task's writes cannot be watched there). While the status replies of a copy task are lost, something goes wrong in the look-up of B at the look
// the call takes (set once the task started, after the look before it, put right once that look
// ended): the look-up's step writes a DBG record only. The appliance then finishes the task and
// the copy succeeds, with no ERR record but the lost requests' own (and, where the case makes
// ost.conf unreadable or the mount command unrunnable, the configuration reader's or the command
// runner's).
TEST_F(CopyFlow, QueryTimeLookUpOfTheTargetWritesItsFailuresAtDebugLevel)
{
    AddCopyRelation();
    ListDiskVolumes();
    const std::string conf = "/opt/Velmora/conf/ost.conf";
    const std::string mountIps = "/opt/Velmora/conf/file_mountIp.txt";
    const std::string listedIps = rest_test::ReadFile(mountIps);
    m_a = Open("A");
    ASSERT_EQ(stspi_open_target_server_v11(m_a, "Velmora:127.0.0.21", nullptr, nullptr, &m_b), STS_EOK);
    m_handles.push_back(m_b);
    StoreSessionOfB();
    stsp_lsu_t b = Ref(m_b);
    std::string mountOfB;
    ASSERT_EQ(GetLsuMountPath(&b, mountOfB), STS_EOK);
    ASSERT_EQ(mountOfB, "/Velmora/127.0.0.21/OST_FS1/" + Sim().logic_ips("B")[0] + "/");
    const std::string mountPoint = mountOfB.substr(0, mountOfB.size() - 1);
    WatchTiming(5000, 20);
    ost_common::CommandResult result;
    const ost_common::CommandPaths commands = ost_common::GetCommandPaths();
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::function<void()> putRight;
        std::vector<std::string> records;  // DBG records the look writes
        const char* otherError;           // an ERR record of another part that the case causes
    } cases[] = {
        {"ost.conf cannot be read: whether B shows the pair's snapshot is not known",
         [&] {
             ASSERT_EQ(rename(conf.c_str(), (conf + ".kept").c_str()), 0);
             ASSERT_EQ(symlink("ost.conf", conf.c_str()), 0);  // a loop: ELOOP
         },
         [&] { ASSERT_EQ(rename((conf + ".kept").c_str(), conf.c_str()), 0); },
         {"FILE_COPY could not be read: whether LSU OST_FS1 is mounted through its replication pair's snapshot",
          "Whether the target LSU <OST_FS1> shows the live file system is not known"},
         "Error opening ost.conf file"},
        {"B's mount is no longer its logic IP's, its unmount fails, and a logic IP is refused",
         [&] {
             rest_test::WriteFile(mountIps, "127.0.0.11 A OST_FS1 " + Sim().logic_ips("A")[0] +
                                                "\n127.0.0.21 B OST_FS1 127.0.0.21 fe80::1\n");
             ASSERT_EQ(ost_common::RunCommand({"umount", "--testbed-fail", "stay", mountPoint}, result), 0);
         },
         [&] {
             rest_test::WriteFile(mountIps, listedIps);
             ASSERT_EQ(ost_common::RunCommand({"umount", "--testbed-fail", "off", mountPoint}, result), 0);
         },
         {"Refused logic IP fe80::1 for LSU OST_FS1", "Failed to execute umount command: umount " + mountPoint},
         nullptr},
        {"the mount command cannot be run: the mounts are not listed, B is not mounted again",
         [&] {
             ost_common::CommandPaths broken = commands;
             broken.mount = "/nonexistent/mount";
             ost_common::SetCommandPaths(broken);
         },
         [&] { ost_common::SetCommandPaths(commands); },
         {"Failed to read the mount listing.", "Failed to execute mount command: /nonexistent/mount -t nfs"},
         "Failed to start /nonexistent/mount"},
    };
    int seed = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "client1_17000000" + std::to_string(seed) + "_C1_F1";
        sts_image_def_v10_t def = Backup(name, Bytes(16 * 4096, ++seed));
        const size_t tasksBefore = Tasks("A").size();
        Sim().Control("POST", "/task-behaviour", R"({"queued": true, "count": 1})");
        const size_t logged = rest_test::LogText().size();
        std::atomic<bool> copyEnded{false};
        std::thread appliance([&] {
            EXPECT_TRUE(testsupport::WaitFor([&] { return copyEnded || Tasks("A").size() != tasksBefore; }));
            c.arrange();
            // Every reply from now on is lost (the task stays queued until the case is set).
            Sim().Control("POST", "/faults", R"({"action": "lose_reply", "path_contains": "showFileCopyTask"})");
            // The look ends before the call says it queries again.
            EXPECT_TRUE(testsupport::WaitFor([&] {
                return copyEnded || rest_test::LogText().find("failed; it is tried again", logged) != std::string::npos;
            }));
            Sim().Control("DELETE", "/faults");
            c.putRight();
            Sim().Control("POST", "/release-tasks", "{}");
        });
        EXPECT_EQ(Copy(def, std::string("query-look-up-") + name), STS_EOK);
        copyEnded = true;
        appliance.join();
        Sim().Control("DELETE", "/faults");
        Sim().Control("DELETE", "/task-behaviour");
        const std::string log = rest_test::LogText().substr(logged);
        for (const std::string& record : c.records) {
            EXPECT_NE(log.find(record), std::string::npos) << "the look did not meet: " << record << "\n" << log;
            EXPECT_EQ(ErrRecordsHolding(log, record), 0) << log;
        }
        std::string errors;
        std::istringstream lines(log);
        for (std::string line; std::getline(lines, line);) {
            const bool request = line.find("[RestTransport,") != std::string::npos ||
                                 line.find("[RestfulFilesystemInteract,") != std::string::npos ||
                                 line.find("[FileCopyRest,") != std::string::npos;
            const bool other = c.otherError != nullptr && line.find(c.otherError) != std::string::npos;
            if (line.find("][ERR][") != std::string::npos && !request && !other) errors += line + "\n";
        }
        EXPECT_EQ(errors, "") << "the copy succeeded";
        // B's mount shows the pair's snapshot: the copy is read on B's file system itself.
        EXPECT_EQ(rest_test::ReadFile(ImagePath("B", name)), rest_test::ReadFile(ImagePath("A", name)));
    }
}

// The copy's source link goes when the call stops following its task, and only while it is the
// link the call made: a file put at that name since is another's and stays; a link gone already
// is no failure. A source that cannot be linked is read under its own name and never removed.
TEST(CopySourceName, WithdrawRemovesOnlyTheLinkTheCallMade)
{
    const std::string image = "img:1700000000:velmora_ost_img";
    enum class Since { Nothing, Replaced, Removed };
    struct Case {
        const char* what;
        Since since;
        bool withdrawn;
        std::vector<std::string> left;  // besides the image
    } cases[] = {
        {"the link as the call made it", Since::Nothing, true, {}},
        {"another file put at the link's name", Since::Replaced, false, {"another file"}},
        {"the link gone already", Since::Removed, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CopyTaskWatchDirectory directory;
        ASSERT_GE(directory.Fd(), 0);
        ASSERT_NO_FATAL_FAILURE(directory.Write(image, "the backup"));
        CopySourceName name(directory.Path(), image);
        ASSERT_TRUE(name.Linked());
        ASSERT_EQ(name.Name().rfind(".copy-source-", 0), 0u) << name.Name();
        ASSERT_EQ(rest_test::ReadFile(directory.Path() + "/" + name.Name()), "the backup");
        if (c.since != Since::Nothing) {
            ASSERT_EQ(unlinkat(directory.Fd(), name.Name().c_str(), 0), 0);
        }
        if (c.since == Since::Replaced) {
            ASSERT_NO_FATAL_FAILURE(directory.Write(name.Name(), "another file"));
        }
        EXPECT_EQ(name.Withdraw(), c.withdrawn);
        std::vector<std::string> left;
        for (const std::string& entry : directory.Names()) {
            if (entry != image) left.push_back(rest_test::ReadFile(directory.Path() + "/" + entry));
        }
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(rest_test::ReadFile(directory.Path() + "/" + image), "the backup");
    }
    CopyTaskWatchDirectory directory;
    ASSERT_EQ(mkdirat(directory.Fd(), image.c_str(), 0700), 0);
    CopySourceName name(directory.Path(), image);
    EXPECT_FALSE(name.Linked());
    EXPECT_EQ(name.Name(), image);
    EXPECT_TRUE(name.Withdraw());
    EXPECT_EQ(directory.Names(), std::vector<std::string>{image});
}

// The event set is made before the image is copied: a failed image copy sends none and leaves
// none on the source (its number stays taken, as numbers of sets that were never sent do).
TEST_F(CopyFlow, FailedImageCopySendsNoEventAndRemovesItsSet)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    sts_image_def_v10_t def = Backup("bk_1700000000_C1_IM", Bytes(512, 5));
    Sim().Control("POST", "/task-behaviour", R"({"mode": "fail", "path_contains": "velmora_ost_img"})");
    EXPECT_EQ(Copy(def), -1);
    EXPECT_EQ(Tasks("A").size(), 1u);
    EXPECT_EQ(DirEntries(FsPath("A", "OST_FS1", "/event")), std::vector<std::string>());
    EXPECT_FALSE(rest_test::FileExists(FsPath("B", "OST_FS1", "/event")));
    EXPECT_EQ(DirEntries(SOURCE_EVENT_SET_CLAIMS_DIR), std::vector<std::string>()) << "the set's claim stays";
}

// A set that cannot be made fails the copy before the image is copied: nothing lands on the
// target, which a host with no stored session for it could not look at to take an image back.
TEST_F(CopyFlow, FailedSpoolAddStopsBeforeAnyTransfer)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    sts_image_def_v10_t def = Backup("bk_1700000000_C1_IM", Bytes(512, 6));
    GetTestSeams().failSeqWrites = true;
    EXPECT_EQ(Copy(def), STS_EINTERNAL);
    GetTestSeams().failSeqWrites = false;
    EXPECT_EQ(Tasks("A").size(), 0u);
    EXPECT_FALSE(rest_test::FileExists(ImagePath("B", "bk_1700000000_C1_IM")));
    EXPECT_TRUE(DirEntries(FsPath("A", "OST_FS1", "/event")).empty());
    EXPECT_TRUE(Logged("[Failed to GenerateEvent]"));
}

// Other copies (of other media servers, or to other targets, numbering from spools of their own)
// hold the names of their sets in the source's event folder for as long as their images are
// copied: a copy passes over every number held there, and leaves their sets alone.
TEST_F(CopyFlow, CopyPassesOverTheNumbersOtherCopiesHold)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    const std::string folder = FsPath("A", "OST_FS1", "/event");
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    std::vector<std::string> held;
    for (int n = 1; n <= 40; ++n) {
        held.push_back(std::to_string(n) + "_complete.txt");
        rest_test::WriteFile(folder + "/" + held.back(), std::to_string(n) + "\n");
    }
    std::sort(held.begin(), held.end());
    sts_image_def_v10_t def = Backup("bk_1700000000_C1_IM", Bytes(512, 8));
    EXPECT_EQ(Copy(def), STS_EOK);
    EXPECT_TRUE(rest_test::FileExists(FsPath("B", "OST_FS1", "/event/127.0.0.11_OST_FS1_41_target_complete.txt")));
    std::vector<std::string> left = DirEntries(folder);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, held);
}

TEST_F(CopyFlow, EmptyOperationNameIsRefusedAndRegistersNothing)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    sts_image_def_v10_t def = Backup("client1_1700000000_C1_F1", Bytes(512, 7));
    EXPECT_EQ(Copy(def, ""), STS_EINVAL);
    EXPECT_EQ(Copy(def, "next"), STS_EOK);
}

TEST_F(CopyFlow, SourceThatCannotBeOpenedReleasesTheName)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    sts_image_def_v10_t missing = imagetest::HostImageDef("not_there", kDate);
    EXPECT_EQ(Copy(missing, "op"), STS_ENOENT);
    sts_image_def_v10_t def = Backup("client1_1700000000_C1_F1", Bytes(512, 8));
    EXPECT_EQ(Copy(def, "op"), STS_EOK);
}

// The event's way out starts at the source LSU's mount: an LSU the server does not have is "no
// entry"; one whose file system cannot be mounted is a software error, as for the image steps.
TEST_F(CopyFlow, SourceLsuThatCannotBeMountedIsASoftwareError)
{
    const std::string logicIp = Sim().logic_ips("A")[0];
    Sim().Control("POST", "/address", R"({"address": ")" + logicIp + R"(", "down": true})");
    ASSERT_NO_FATAL_FAILURE(Prepare());
    std::string path;
    stsp_lsu_t missing = Ref(m_a, "OST_FS9");
    EXPECT_EQ(GetLsuMountPath(&missing, path), STS_ENOENT);
    stsp_lsu_t source = Ref(m_a);
    EXPECT_EQ(GetLsuMountPath(&source, path), STS_EINTERNAL);
    EXPECT_TRUE(path.empty());
    EXPECT_TRUE(Logged("GetLsuMountPath STS_EINTERNAL: Failed to mount LSU OST_FS1"));

    Sim().Control("POST", "/address", R"({"address": ")" + logicIp + R"(", "down": false})");
    EXPECT_EQ(GetLsuMountPath(&source, path), STS_EOK);
    EXPECT_EQ(path.compare(0, 9, "/Velmora/"), 0) << path;
}

TEST_F(CopyFlow, BeginAndEndCopy)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    sts_image_def_v10_t def = Backup("client1_1700000000_C1_F1", Bytes(1024, 9));
    stsp_lsu_t from = Ref(m_a);
    stsp_lsu_t to = Ref(m_b);
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(stspi_open_image_v11(&from, &def, 1, &image), STS_EOK);
    EXPECT_EQ(stspi_end_copy_image_v11(image), STS_EINVAL);  // nothing recorded yet
    EXPECT_EQ(stspi_begin_copy_image_v11(&to, &def, image, OpName(""), 0), STS_EINVAL);
    EXPECT_EQ(stspi_begin_copy_image_v11(&to, nullptr, image, OpName("op"), 0), STS_EINVAL);
    ASSERT_EQ(stspi_begin_copy_image_v11(&to, &def, image, OpName("op"), 0), STS_EOK);
    EXPECT_TRUE(Tasks("A").empty());  // nothing copied at the begin
    EXPECT_EQ(stspi_end_copy_image_v11(image), STS_EOK);
    EXPECT_EQ(stspi_end_copy_image_v11(image), STS_EOK);  // the record stays: copies again
    EXPECT_EQ(Tasks("A").size(), 2u);
    EXPECT_EQ(stspi_close_image_v11(image, 0, 0), STS_EOK);
    EXPECT_TRUE(rest_test::FileExists(ImagePath("B", "client1_1700000000_C1_F1")));
}

TEST_F(CopyFlow, CopyToEveryReplicationTarget)
{
    // A's OST_FS1 replicates to B's OST_FS1 (the default scenario's pair).
    ASSERT_NO_FATAL_FAILURE(Prepare());
    sts_image_def_v10_t def = Backup("client1_1700000000_C1_F1", Bytes(512, 10));
    stsp_lsu_t from = Ref(m_a);
    EXPECT_EQ(stspi_copy_image_v11(nullptr, &def, &from, &def, OpName("all"), 0), STS_EOK);
    EXPECT_TRUE(rest_test::FileExists(ImagePath("B", "client1_1700000000_C1_F1")));

    // begin without a target LSU: end copies to each target.
    std::remove(ImagePath("B", "client1_1700000000_C1_F1").c_str());
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(stspi_open_image_v11(&from, &def, 1, &image), STS_EOK);
    ASSERT_EQ(stspi_begin_copy_image_v11(nullptr, &def, image, OpName("all"), 0), STS_EOK);
    EXPECT_EQ(stspi_end_copy_image_v11(image), STS_EOK);
    EXPECT_EQ(stspi_close_image_v11(image, 0, 0), STS_EOK);
    EXPECT_TRUE(rest_test::FileExists(ImagePath("B", "client1_1700000000_C1_F1")));
}

TEST_F(CopyFlow, TargetWhoseServerNameIsRefusedIsNeverCopiedTo)
{
    // Two pairs: B, and a peer name that could change a path or a command, which the LSU refuses
    // where it enters: the copy goes to B alone.
    Sim().Control("POST", "/replication-pairs",
                  R"({"appliance": "A", "pairs": [
                      {"ID": "1", "ISPRIMARY": "true", "LOCALRESNAME": "OST_FS1",
                       "REMOTEDEVICENAME": "127.0.0.23;x", "REMOTERESNAME": "OST_FS1"},
                      {"ID": "2", "ISPRIMARY": "true", "LOCALRESNAME": "OST_FS1",
                       "REMOTEDEVICENAME": "127.0.0.21", "REMOTERESNAME": "OST_FS1"}]})");
    ASSERT_NO_FATAL_FAILURE(Prepare());
    sts_image_def_v10_t def = Backup("client1_1700000000_C1_F1", Bytes(512, 11));
    stsp_lsu_t from = Ref(m_a);
    sts_lsu_info_v11_t info;
    ASSERT_EQ(stspi_get_lsu_prop_byname_v11(&from, &info), STS_EOK);
    EXPECT_EQ(info.lsu_def.sld_rep_targets, 1u);
    EXPECT_EQ(stspi_copy_image_v11(nullptr, &def, &from, &def, OpName("all"), 0), STS_EOK);
    EXPECT_TRUE(rest_test::FileExists(ImagePath("B", "client1_1700000000_C1_F1")));
    EXPECT_EQ(Tasks("A").size(), 1u);
    EXPECT_FALSE(rest_test::FileExists("/Velmora/Velmora:127.0.0.23;x"));
}

TEST_F(CopyFlow, LsuWithoutTargetsCopiesNothing)
{
    Sim().Control("POST", "/replication-pairs", R"({"appliance": "A", "pairs": []})");
    ASSERT_NO_FATAL_FAILURE(Prepare());
    sts_image_def_v10_t def = Backup("client1_1700000000_C1_F1", Bytes(512, 12));
    stsp_lsu_t from = Ref(m_a);
    EXPECT_EQ(stspi_copy_image_v11(nullptr, &def, &from, &def, OpName("all"), 0), STS_EOK);
    EXPECT_TRUE(Tasks("A").empty());
    EXPECT_TRUE(Logged("[lsuinfo.lsu_def.sld_rep_targets is 0]"));
}

TEST_F(CopyFlow, GetImageListAppendsOneDefinitionPerCall)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    sts_image_def_v10_t def = Backup("client1_1700000000_C1_F1", Bytes(512, 18));
    stsp_lsu_t from = Ref(m_a);
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(stspi_open_image_v11(&from, &def, 1, &image), STS_EOK);
    std::vector<sts_image_def_v10_t> list;
    sts_event_v11_t event;
    int result = -2;
    GetImageList(event, OpName("op"), image, list, result);
    EXPECT_EQ(result, STS_EOK);
    GetImageList(event, OpName("op"), image, list, result);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(memcmp(&list[1], &def, sizeof def), 0);
    EXPECT_EQ(stspi_close_image_v11(image, 0, 0), STS_EOK);
}

struct PropCase {
    const char* name;
    const char* lsuName;
    bool withSources;
    unsigned nsource;
    bool withTargets;
    unsigned ntarget;
    int rc;
    int sourcesFilled;
    int targetsFilled;
};

TEST_F(CopyFlow, ReplicationPropertyCountsTable)
{
    // OST_FS1 replicates to three peers; OST_FS2 has one source.
    Sim().Control("POST", "/replication-pairs",
                  R"({"appliance": "A", "pairs": [
                      {"ID": "1", "ISPRIMARY": "true", "LOCALRESNAME": "OST_FS1", "REMOTEDEVICENAME": "127.0.0.21", "REMOTERESNAME": "OST_FS1"},
                      {"ID": "2", "ISPRIMARY": "true", "LOCALRESNAME": "OST_FS1", "REMOTEDEVICENAME": "127.0.0.22", "REMOTERESNAME": "FS_X"},
                      {"ID": "3", "ISPRIMARY": "true", "LOCALRESNAME": "OST_FS1", "REMOTEDEVICENAME": "127.0.0.23", "REMOTERESNAME": "FS_Y"},
                      {"ID": "4", "ISPRIMARY": "false", "LOCALRESNAME": "OST_FS2", "REMOTEDEVICENAME": "127.0.0.21", "REMOTERESNAME": "OST_FS1"}]})");
    stsp_server_handle_s* a = Open("A");
    const PropCase cases[] = {
        {"both arrays null", "OST_FS1", false, 0, false, 0, STS_EOK, 0, 0},
        {"all three targets", "OST_FS1", false, 0, true, 3, STS_EOK, 0, 3},
        {"two of three targets", "OST_FS1", false, 0, true, 2, STS_EINVAL, 0, 0},
        {"four of three targets", "OST_FS1", false, 0, true, 4, STS_EINVAL, 0, 0},
        {"sources of an LSU that has none", "OST_FS1", true, 5, false, 0, STS_EOK, 0, 0},
        {"targets of an LSU that is no source", "OST_FS2", false, 0, true, 7, STS_EOK, 0, 0},
        {"its one source", "OST_FS2", true, 1, false, 0, STS_EOK, 1, 0},
        {"unknown LSU", "NO_SUCH", false, 0, false, 0, STS_EINVAL, 0, 0},
    };
    for (const PropCase& c : cases) {
        SCOPED_TRACE(c.name);
        stsp_lsu_t ref = Ref(a, c.lsuName);
        std::vector<sts_lsu_spec_v11_t> sources(8), targets(8);
        memset(sources.data(), 0x5a, sizeof(sts_lsu_spec_v11_t) * 8);
        memset(targets.data(), 0x5a, sizeof(sts_lsu_spec_v11_t) * 8);
        EXPECT_EQ(stspi_get_lsu_replication_prop_v11(&ref, c.nsource, c.withSources ? sources.data() : nullptr,
                                                     c.ntarget, c.withTargets ? targets.data() : nullptr),
                  c.rc);
        for (int i = 0; i < 8; ++i) {
            EXPECT_EQ(sources[i].ls_server[0] != 0x5a, i < c.sourcesFilled) << i;
            EXPECT_EQ(targets[i].ls_server[0] != 0x5a, i < c.targetsFilled) << i;
        }
        if (c.targetsFilled == 3) {
            EXPECT_STREQ(targets[0].ls_server, "Velmora:127.0.0.21");
            EXPECT_STREQ(targets[1].ls_lsu.sln_name, "FS_X");
            EXPECT_STREQ(targets[2].ls_server, "Velmora:127.0.0.23");
        }
    }
    EXPECT_EQ(stspi_get_lsu_replication_prop_v11(nullptr, 0, nullptr, 0, nullptr), STS_EINVAL);
}

// Two copies under different names run at the same time; a copy under a running name is busy.
class CopyFlowThreads : public CopyFlow {};

struct BusyCase {
    const char* name;
    const char* op;
    int rc;
};

TEST_F(CopyFlowThreads, BusyOperationNamesTable)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    sts_image_def_v10_t held = Backup("held_1700000000_C1_F1", Bytes(512, 13));
    sts_image_def_v10_t other = Backup("other_1700000000_C1_F1", Bytes(512, 14));
    Sim().Control("POST", "/task-behaviour", R"({"mode": "stuck", "path_contains": "held_", "count": 1})");
    std::atomic<int> first{-2};
    std::thread running([&] { first = Copy(held, "op-busy"); });
    // Wait until the held copy's task runs on the appliance.
    for (int i = 0; i < 500 && Tasks("A").size() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(Tasks("A").size(), 1u);
    const BusyCase cases[] = {
        {"same name", "op-busy", STS_CODE_BUSY},
        {"another name", "op-other", STS_EOK},
        {"a name that extends it", "op-busy-2", STS_EOK},
    };
    for (const BusyCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Copy(other, c.op), c.rc);
    }
    stsp_lsu_t from = Ref(m_a);
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(stspi_open_image_v11(&from, &other, 1, &image), STS_EOK);
    stsp_lsu_t to = Ref(m_b);
    ASSERT_EQ(stspi_begin_copy_image_v11(&to, &other, image, OpName("op-busy"), 0), STS_EOK);
    EXPECT_EQ(stspi_end_copy_image_v11(image), STS_CODE_BUSY);
    // The held task's queries now fail for the quiet time: the copy ends and frees its name.
    Fault(R"({"action": "reply", "path_contains": "showFileCopyTask", "code": 1002, "description": "gone"})");
    running.join();
    EXPECT_EQ(first.load(), -1);
    Sim().Control("DELETE", "/faults");
    EXPECT_EQ(stspi_end_copy_image_v11(image), STS_EOK);
    EXPECT_EQ(stspi_close_image_v11(image, 0, 0), STS_EOK);
}

// Two copies of import images to one target at once get two numbers and two complete sets.
TEST_F(CopyFlowThreads, TwoEventCopiesToOneTargetGetTwoNumbers)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    sts_image_def_v10_t one = Backup("one_1700000000_C1_IM", Bytes(512, 15));
    sts_image_def_v10_t two = Backup("two_1700000000_C1_IM", Bytes(512, 16));
    int r1 = -2, r2 = -2;
    std::thread t1([&] { r1 = Copy(one, "op1"); });
    std::thread t2([&] { r2 = Copy(two, "op2"); });
    t1.join();
    t2.join();
    EXPECT_EQ(r1, STS_EOK);
    EXPECT_EQ(r2, STS_EOK);
    std::vector<std::string> expected;
    for (int s : {1, 2}) {
        std::string p = "127.0.0.11_OST_FS1_" + std::to_string(s);
        expected.push_back(p + "_target.evt");
        expected.push_back(p + "_target.pld");
        expected.push_back(p + "_target_complete.txt");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(DirEntries(FsPath("B", "OST_FS1", "/event")), expected);
}

// Copies queued on the task manager run on its worker; the host collects them by id or by name.
class AsyncCopyThreads : public CopyFlow {};

TEST_F(AsyncCopyThreads, NamedCopyIsCollectedByNameAndReadBackOnB)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    std::string data = Bytes(4096, 21);
    sts_image_def_v10_t def = Backup("client1_1700000000_C1_F1", data);
    stsp_lsu_t from = Ref(m_a);
    stsp_lsu_t to = Ref(m_b);
    ASSERT_EQ(stspi_named_async_copy_image_v11(&to, &def, &from, &def, OpName("job-1"), OpName("op-1"), 0), STS_EOK);
    // A second task under the same name is refused while the first is listed.
    EXPECT_EQ(stspi_named_async_copy_image_v11(&to, &def, &from, &def, OpName("job-1"), OpName("op-2"), 0), STS_EINVAL);
    sts_aioresult_v11_t result;
    memset(&result, 0, sizeof result);
    ASSERT_EQ(stspi_named_async_wait_v11(m_a, OpName("job-1"), 1, &result), STS_EOK);
    EXPECT_EQ(result.aio_status, STS_EOK);
    EXPECT_EQ(result.aio_bytes_transferred, data.size());
    stsp_server_handle_s* b = Open("B");
    EXPECT_EQ(ReadBack(b, def, data.size()), data);
    EXPECT_EQ(Tasks("A").size(), 1u);
}

TEST_F(AsyncCopyThreads, CopyAndEndOfCopyByIdReportTheCopysResult)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    sts_image_def_v10_t def = Backup("client1_1700000000_C1_F1", Bytes(1024, 22));
    stsp_lsu_t from = Ref(m_a);
    stsp_lsu_t to = Ref(m_b);
    sts_session_def_t session{};
    stsp_opid_s* id = nullptr;
    ASSERT_EQ(stspi_async_copy_image_v11(&to, &def, &from, &def, &id, OpName("op-a"), 0), STS_EOK);
    EXPECT_EQ(stspi_async_copy_image_v11(&to, &def, &from, &def, &id, OpName(""), 0), STS_EINVAL);
    sts_aioresult_v11_t result;
    memset(&result, 0, sizeof result);
    ASSERT_EQ(stspi_async_wait_v11(&session, id, 1, &result), STS_EOK);
    EXPECT_EQ(result.aio_status, STS_EOK);
    EXPECT_EQ(result.aio_bytes_transferred, 1024u);

    // An end of copy that fails on the appliance reports -1.
    Sim().Control("POST", "/task-behaviour", R"({"mode": "fail", "count": 1})");
    stsp_image_handle_s* image = nullptr;
    ASSERT_EQ(stspi_open_image_v11(&from, &def, 1, &image), STS_EOK);
    ASSERT_EQ(stspi_begin_copy_image_v11(&to, &def, image, OpName("op-b"), 0), STS_EOK);
    ASSERT_EQ(stspi_async_end_copy_image_v11(image, &id), STS_EOK);
    memset(&result, 0, sizeof result);
    ASSERT_EQ(stspi_async_wait_v11(&session, id, 1, &result), STS_EOK);
    EXPECT_EQ(result.aio_status, -1);
    ASSERT_EQ(stspi_named_async_end_copy_image_v11(image, OpName("end-job")), STS_EOK);
    memset(&result, 0, sizeof result);
    ASSERT_EQ(stspi_named_async_wait_v11(m_a, OpName("end-job"), 1, &result), STS_EOK);
    EXPECT_EQ(result.aio_status, STS_EOK);
    EXPECT_EQ(stspi_close_image_v11(image, 0, 0), STS_EOK);
}

}  // namespace

// A host killed while its copy runs leaves its source link on A; the deletion of the image
// removes that link too, so no bytes of the deleted backup stay behind it.
TEST_F(CopyFlow, DeletingAnImageRemovesTheSourceLinkOfAKilledCopy)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    const char* name = "client1_1700000073_C1_F1";
    sts_image_def_v10_t first = Backup(name, Bytes(16 * 4096, 3));
    sts_image_def_v10_t second = Backup("client1_1700000074_C1_F1", Bytes(512, 5));
    Sim().Control("POST", "/task-behaviour", R"({"mode": "stuck", "path_contains": "1700000073", "count": 1})");
    pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        (void)Copy(first, "killed");
        _exit(0);
    }
    for (int i = 0; i < 12000 && Tasks("A").size() < 1; ++i) usleep(10000);
    ASSERT_EQ(kill(host, SIGKILL), 0);  // the host started above
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    Sim().Control("DELETE", "/task-behaviour");
    stsp_lsu_t a = Ref(m_a);
    ASSERT_EQ(stspi_delete_image_v11(&a, &first, 0), STS_EOK);
    EXPECT_EQ(Copy(second, "next"), STS_EOK);
    EXPECT_FALSE(rest_test::FileExists(ImagePath("A", name)));
    for (const std::string& entry : DirEntries(FsPath("A", "OST_FS1", ""))) {
        struct stat st;
        std::string path = FsPath("A", "OST_FS1", "/" + entry);
        if (entry.find(".copy-source-") != std::string::npos && lstat(path.c_str(), &st) == 0) {
            ADD_FAILURE() << entry << " stays with " << st.st_size << " bytes of the deleted image";
        }
    }
}

// B already holds the image (an earlier copy landed it). A second copy to B loses its start
// reply and watches B; meanwhile another call copies B's image onward, reading it through its
// own source link, made and removed during the watch. The image stood on B before the failed
// copy and its task wrote nothing: it stays.
TEST_F(CopyFlow, ImageThatStoodOnTheTargetSurvivesAnotherCopyReadingIt)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    StoreSessionOfB();
    const char* name = "client1_1700000075_C1_F1";
    sts_image_def_v10_t def = Backup(name, Bytes(16 * 4096, 5));
    ASSERT_EQ(Copy(def, "first"), 0);
    ASSERT_TRUE(rest_test::FileExists(ImagePath("B", name)));
    WatchTiming(1500, 20);
    Sim().Control("POST", "/task-behaviour", R"({"mode": "fail", "count": 1})");
    Sim().Control("POST", "/faults",
                  R"({"action": "lose_reply", "method": "POST", "path_regex": "/file_copy_task$", "count": 1})");
    const size_t tasksBefore = Tasks("A").size();
    std::thread onward([&] {
        // Once the second copy's start reached A (its watch of B then runs for the quiet time).
        for (int i = 0; i < 3000 && Tasks("A").size() <= tasksBefore; ++i) usleep(10000);
        // Another call's copy from B's image, as it reads its source.
        CopySourceName reading(FsPath("B", "OST_FS1", ""), std::string(name) + ":" + kDate + ":velmora_ost_img");
        EXPECT_TRUE(reading.Linked());
        usleep(200000);
    });
    EXPECT_EQ(Copy(def, "second"), -1);
    onward.join();
    EXPECT_TRUE(rest_test::FileExists(ImagePath("B", name))) << "the image that stood on B was removed";
    Sim().Control("DELETE", "/task-behaviour");
    Sim().Control("DELETE", "/faults");
}
