// Failed copies whose task may still write on the target, tried where the watch of the target's
// directory and the copy's own name for its source can fail: through the plug-in's entry points
// against two simulated appliances whose file-copy tasks copy real files.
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
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "events/AsyncTaskManager.h"
#include "lsu/VelmoraLSU.h"
#include "commands/MountCommands.h"
#include "common/CommandPaths.h"
#include "appliance/CopyTaskWrites.h"
#include "appliance/FileCopyTask.h"
#include "copy/ImageCopy.h"
#include "copy_fixture.h"
#include "copy_flow_fixture.h"
#include "TwoAppliances.h"
#include "TestSupport.h"
#include "UnderFault.h"
#include "image_fixture.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

namespace {

using copy_test::CopyTest;

using namespace copy_flow_test;
using CopyWatchFaults = CopyFlowFixture;

const char kListingFailed[] = "Failed to read the mount listing.";

// Records of `log` holding `text`: all of them, and those at level ERR.
struct Held {
    int all = 0;
    int errors = 0;
};
Held RecordsHolding(const std::string& log, const std::string& text)
{
    Held held;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find(text) == std::string::npos) continue;
        ++held.all;
        if (line.find("][ERR][") != std::string::npos) ++held.errors;
    }
    return held;
}

// Runs its case in a child under the fault injector (the parent only checks that it passed).
class CopyWatchFaultsUnderFault : public CopyWatchFaults {
protected:
    void SetUp() override
    {
        if (RunsTheCase()) CopyWatchFaults::SetUp();
    }
    void TearDown() override
    {
        if (RunsTheCase()) CopyWatchFaults::TearDown();
    }
    static bool RunsTheCase() { return testsupport::UnderFault() || testsupport::FaultsLibrary() == nullptr; }
};

// Waits (bounded) until no task of A runs: a released task has run its course.
bool TasksEnded(const std::function<Json::Value()>& tasks)
{
    for (int look = 0; look < 1000; ++look) {
        bool running = false;
        for (const Json::Value& task : tasks()) running = running || task["status"].asInt() == 0;
        if (!running) return true;
        usleep(10000);
    }
    return false;
}

class CopyWatchFaultsExtentUnderFault : public replicationtest::TwoAppliances {
protected:
    void SetUp() override
    {
        if (RunsTheCase()) replicationtest::TwoAppliances::SetUp();
    }
    void TearDown() override
    {
        if (RunsTheCase()) replicationtest::TwoAppliances::TearDown();
    }
    static bool RunsTheCase() { return testsupport::UnderFault() || testsupport::FaultsLibrary() == nullptr; }
    // The extent-copy names beside the targets of B (staging files and their temporaries).
    std::vector<std::string> ExtentCopyFilesOfB()
    {
        std::vector<std::string> out;
        DIR* dir = opendir(FsPath("B", "OST_FS1", "").c_str());
        if (dir == nullptr) return out;
        while (dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.find(".extent-copy-") != std::string::npos) out.push_back(name);
        }
        closedir(dir);
        return out;
    }
};

// A folder of the test's own under /tmp (the sandbox's), with a file that is no folder: a
// descriptor of that file stands for a directory whose listing fails.
class WatchFolder {
public:
    WatchFolder()
    {
        char pattern[] = "/tmp/copy-watch-faults-XXXXXX";
        m_path = mkdtemp(pattern) != nullptr ? pattern : "";
        m_fd = m_path.empty() ? -1 : open(m_path.c_str(), O_RDONLY | O_DIRECTORY);
        const int file = m_fd < 0 ? -1 : openat(m_fd, "not-a-directory", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (file >= 0) close(file);
        m_unlistable = m_fd < 0 ? -1 : openat(m_fd, "not-a-directory", O_RDONLY);
    }
    ~WatchFolder()
    {
        if (m_unlistable >= 0) close(m_unlistable);
        if (m_fd >= 0) {
            (void)unlinkat(m_fd, "not-a-directory", 0);
            close(m_fd);
        }
        if (!m_path.empty()) (void)rmdir(m_path.c_str());
    }
    int Fd() const { return m_fd; }
    int Unlistable() const { return m_unlistable; }

private:
    std::string m_path;
    int m_fd = -1;
    int m_unlistable = -1;
};

std::string Pattern(size_t size, int seed)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + seed);
    return data;
}

}  // namespace

// The copy's own link to its source cannot be made (the link call fails): the task reads the
// image under its own name. Its start reply is lost and the appliance queues it past the watch
// of B, which settles on nothing: the copy is reported failed. Released later, the task finds
// its source and may land a whole image on B. Either nothing lands, or the failed copy said
// once where its task may still write and what to do.
TEST_F(CopyWatchFaultsUnderFault, FailedCopyWhoseSourceCannotBeLinkedLandsNothingUntold)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"link", 1, "EIO", ".copy-source-", "/Velmora"}));
    ASSERT_NO_FATAL_FAILURE(Prepare());
    StoreSessionOfB();
    WatchTiming(500, 20);
    const std::string name = "client1_1700000091_C1_F1";
    sts_image_def_v10_t def = Backup(name, Bytes(16 * 4096, 9));
    Sim().Control("POST", "/task-behaviour", R"({"queued": true, "count": 1})");
    Sim().Control("POST", "/faults",
                  R"({"action": "lose_reply", "method": "POST", "path_regex": "/file_copy_task$", "count": 1})");
    const size_t logged = rest_test::LogText().size();
    EXPECT_EQ(Copy(def, "source-not-linked"), -1);
    Sim().Control("POST", "/release-tasks", "{}");
    EXPECT_TRUE(TasksEnded([this] { return Tasks("A"); })) << "the released task did not end";
    Sim().Control("DELETE", "/faults");
    Sim().Control("DELETE", "/task-behaviour");
    const std::string log = rest_test::LogText().substr(logged);
    ASSERT_NE(log.find("under its own name"), std::string::npos) << "the source was linked after all";
    const bool landed = rest_test::FileExists(ImagePath("B", name));
    const std::string destination = "/" + name + ":" + kDate + ":velmora_ost_img";
    const int told = ErrRecordsHolding(log, "The copy task to " + destination + " of LSU <OST_FS1> on 127.0.0.21 "
                                            "may still write after this copy is reported failed");
    EXPECT_TRUE(!landed || told == 1) << "image landed on B after the failure: " << landed
                                      << "; where-and-what records: " << told << "\n" << log;
}

// As above for an extent copy: its source cannot be linked, its start reply is lost and the
// appliance queues the task past the watch beside the target. Released later, the task may write
// a full-size staging file beside B's target. Either nothing lands there, or the failed call said
// where its task may still write and what to do.
TEST_F(CopyWatchFaultsExtentUnderFault, FailedExtentCopyWhoseSourceCannotBeLinkedLandsNothingUntold)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"link", 1, "EIO", ".copy-source-", "/Velmora"}));
    std::string data = Pattern(16 * 4096, 9);
    stsp_image_handle_s* source = NewImage("A", "src_unlinked", data);
    stsp_image_handle_s* target = NewImage("B", "dst_unlinked", Pattern(4096, 2));
    WatchTiming(500, 20);
    Sim().Control("POST", "/task-behaviour", R"({"queued": true, "count": 1})");
    Sim().Control("POST", "/faults",
                  R"({"action": "lose_reply", "method": "POST", "path_regex": "/file_copy_task$", "count": 1})");
    const size_t logged = rest_test::LogText().size();
    sts_uint64_t copied = 77;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied), -1);
    Sim().Control("POST", "/release-tasks", "{}");
    EXPECT_TRUE(TasksEnded([this] { return Tasks("A"); })) << "the released task did not end";
    Sim().Control("DELETE", "/task-behaviour");
    Sim().Control("DELETE", "/faults");
    const std::string log = rest_test::LogText().substr(logged);
    ASSERT_NE(log.find("under its own name"), std::string::npos) << "the source was linked after all";
    const std::vector<std::string> landed = ExtentCopyFilesOfB();
    const int told = ErrRecordsHolding(log, "may still write after this extent copy is reported failed");
    EXPECT_TRUE(landed.empty() || told == 1) << "files beside B's target after the failure: " << landed.size()
                                             << "; where-and-what records: " << told << "\n" << log;
}

// A wait whose directory cannot be listed writes that as an ERR record once: whether every look
// fails, every other one, or the looks before the wait (quiet, while the call still followed its
// task) failed as well.
TEST(CopyWatchFaultsLooks, AWaitWhoseDirectoryCannotBeListedWritesThatAsAnErrorOnce)
{
    ASSERT_NO_FATAL_FAILURE(rest_test::PrepareProductFolders());
    const int settle = GetCopyTaskWatchTiming().settleMs;
    const int period = GetCopyTaskWatchTiming().lookPeriodMs;
    WatchTiming(200, 10);
    WatchFolder folder;
    ASSERT_GE(folder.Unlistable(), 0);
    const std::string dest = "img:1700000000:velmora_ost_img";
    struct Case {
        const char* name;
        int failEvery;         // the wait's look n fails when n % failEvery == 0
        int quietLooksBefore;  // failed quiet looks taken before the wait (whose looks then all fail)
    } cases[] = {
        {"every look fails", 1, 0},
        {"every other look fails", 2, 0},
        {"quiet looks failed before, then every look of the wait", 1, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int flaky = fcntl(folder.Fd(), F_DUPFD_CLOEXEC, 0);
        ASSERT_GE(flaky, 0);
        const size_t logged = rest_test::LogText().size();
        CopyTaskLooks looks;
        for (int n = 0; n < c.quietLooksBefore; ++n) {
            TakeCopyTaskLook(folder.Unlistable(), dest, NamesOfTaskWritingTo(dest), looks, /*quiet=*/true);
        }
        // The wait's first look is of `flaky` as it stands; each later one as the last look left it.
        int looked = 0;
        (void)dup2(c.failEvery == 1 ? folder.Unlistable() : folder.Fd(), flaky);
        if (c.quietLooksBefore == 0) {
            (void)WaitUntilCopyTaskWritesSettled(flaky, dest, NamesOfTaskWritingTo(dest), [&](const CopyTaskTraces&) {
                ++looked;
                (void)dup2(looked % c.failEvery == 0 ? folder.Unlistable() : folder.Fd(), flaky);
            });
        } else {
            (void)dup2(folder.Unlistable(), flaky);
            EXPECT_FALSE(RemoveCopyTaskWritesOnceSettled(flaky, dest, NamesOfTaskWritingTo(dest),
                                                         NothingStoodBeforeTheTask(), looks));
        }
        close(flaky);
        const std::string log = rest_test::LogText().substr(logged);
        EXPECT_EQ(ErrRecordsHolding(log, "Cannot list the directory of " + dest), 1) << log;
    }
    WatchTiming(settle, period);
}

// While the status replies are lost, the logic IP file lists for B's file system an address the
// plug-in refuses; the appliance then finishes the task and the copy succeeds. The looks at B
// taken meanwhile are quiet: the refused address is no ERR record of a copy that succeeded.
TEST_F(CopyWatchFaults, SucceededCopyWhoseTargetListedARefusedLogicIpDuringLostRepliesLogsNoError)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    StoreSessionOfB();
    const std::string ipFile = "/opt/Velmora/conf/file_mountIp.txt";
    const std::string listed = rest_test::ReadFile(ipFile);
    const std::string a = Sim().logic_ips("A")[0];
    const std::string b = Sim().logic_ips("B")[0];
    const std::string refusing = "127.0.0.11 A OST_FS1 " + a + "\n127.0.0.11 A OST_FS2 " + a + "\n127.0.0.21 B OST_FS1 " +
                                 b + " 1:2:3:4\n";
    const std::string name = "client1_1700000093_C1_F1";
    sts_image_def_v10_t def = Backup(name, Bytes(16 * 4096, 7));
    const size_t tasksBefore = Tasks("A").size();
    Sim().Control("POST", "/task-behaviour", R"({"queued": true, "count": 1})");
    const size_t logged = rest_test::LogText().size();
    std::atomic<bool> copyEnded{false};
    std::thread appliance([&] {
        EXPECT_TRUE(testsupport::WaitFor([&] { return copyEnded || Tasks("A").size() != tasksBefore; }));
        rest_test::WriteFile(ipFile, refusing);
        // The replies are lost only once the file refuses (the task stays queued meanwhile), so
        // the first failed query's look always reads it.
        Sim().Control("POST", "/faults", R"({"action": "lose_reply", "path_contains": "showFileCopyTask", "count": 2})");
        EXPECT_TRUE(testsupport::WaitFor([&] {
            return copyEnded || rest_test::LogText().find("Refused logic IP 1:2:3:4", logged) != std::string::npos;
        }));
        rest_test::WriteFile(ipFile, listed);
        Sim().Control("POST", "/release-tasks", "{}");
    });
    EXPECT_EQ(Copy(def, "refused-logic-ip-ok"), 0);
    copyEnded = true;
    appliance.join();
    Sim().Control("DELETE", "/faults");
    Sim().Control("DELETE", "/task-behaviour");
    rest_test::WriteFile(ipFile, listed);
    const std::string log = rest_test::LogText().substr(logged);
    ASSERT_NE(log.find("Refused logic IP 1:2:3:4"), std::string::npos) << "no look read the refused address";
    EXPECT_EQ(ErrRecordsHolding(log, "Refused logic IP"), 0) << "the copy succeeded";
}

// An extent copy whose start reply is lost: its task runs and writes the staging file beside B's
// target, the call watches it settle, and its removal fails. The failed call says where and what
// to do, once.
TEST_F(CopyWatchFaultsExtentUnderFault, FailedExtentCopyWhoseStagingFileCannotBeRemovedSaysWhere)
{
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"unlink", 1, "EIO", ".extent-copy-", "/Velmora"}));
    std::string data = Pattern(16 * 4096, 4);
    stsp_image_handle_s* source = NewImage("A", "src_stays", data);
    stsp_image_handle_s* target = NewImage("B", "dst_stays", Pattern(4096, 2));
    WatchTiming(500, 20);
    Sim().Control("POST", "/faults",
                  R"({"action": "lose_reply", "method": "POST", "path_regex": "/file_copy_task$", "count": 1})");
    const size_t logged = rest_test::LogText().size();
    sts_uint64_t copied = 77;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied), -1);
    EXPECT_TRUE(TasksEnded([this] { return Tasks("A"); })) << "the task did not end";
    Sim().Control("DELETE", "/faults");
    const std::string log = rest_test::LogText().substr(logged);
    ASSERT_NE(log.find("Cannot remove .extent-copy-"), std::string::npos) << "the removal did not fail\n" << log;
    EXPECT_EQ(ErrRecordsHolding(log, "may still write after this extent copy is reported failed"), 1) << log;
}

// B is reached without a stored session, as a host opens a copy's target. The appliance reports
// the task failed midway, and its temporary stays on B. Either the failed copy removes that
// temporary, or it says where it stays and what to do (an ERR record naming it that asks to
// delete it).
TEST_F(CopyWatchFaults, TemporaryOfATaskReportedFailedOnATargetWithoutSessionIsRemovedOrNamed)
{
    ASSERT_NO_FATAL_FAILURE(Prepare());
    const std::string name = "client1_1700000095_C1_F1";
    sts_image_def_v10_t def = Backup(name, Bytes(16 * 4096, 6));
    Sim().Control("POST", "/task-behaviour", R"({"fail_midway": 4096, "done_after_queries": 1, "count": 1})");
    const size_t logged = rest_test::LogText().size();
    EXPECT_EQ(Copy(def, "midway-unwatched"), -1);
    Sim().Control("DELETE", "/task-behaviour");
    const std::string log = rest_test::LogText().substr(logged);
    std::vector<std::string> left;
    DIR* dir = opendir(FsPath("B", "OST_FS1", "").c_str());
    for (dirent* entry = dir != nullptr ? readdir(dir) : nullptr; entry != nullptr; entry = readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName.find(name) != std::string::npos) left.push_back(entryName);
    }
    if (dir != nullptr) closedir(dir);
    int told = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("][ERR][") != std::string::npos && line.find(name) != std::string::npos &&
            line.find("delete") != std::string::npos) {
            ++told;
        }
    }
    EXPECT_TRUE(left.empty() || told == 1) << left.size() << " entries of the task stay on B ("
                                           << (left.empty() ? "" : left[0]) << "); where-and-what records: " << told
                                           << "\n" << log;
}

// B is reached with a stored session. The appliance reports the task failed midway, leaving its
// temporary on B, and the removal of that temporary fails: the failed copy names it, once, and
// asks the administrator to delete it.
TEST_F(CopyWatchFaultsUnderFault, TemporaryOfATaskReportedFailedThatCannotBeRemovedIsNamed)
{
    const std::string name = "client1_1700000061_C1_F1";
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"unlink", 1, "EIO", "/." + name, "/Velmora"}));
    ASSERT_NO_FATAL_FAILURE(Prepare());
    ASSERT_NO_FATAL_FAILURE(StoreSessionOfB());
    WatchTiming(500, 20);
    sts_image_def_v10_t def = Backup(name, Bytes(16 * 4096, 7));
    Sim().Control("POST", "/task-behaviour", R"({"fail_midway": 4096, "done_after_queries": 1, "count": 1})");
    const size_t logged = rest_test::LogText().size();
    EXPECT_EQ(Copy(def, "midway-unremovable"), -1);
    Sim().Control("DELETE", "/task-behaviour");
    const std::string log = rest_test::LogText().substr(logged);
    std::vector<std::string> left;
    DIR* dir = opendir(FsPath("B", "OST_FS1", "").c_str());
    for (dirent* entry = dir != nullptr ? readdir(dir) : nullptr; entry != nullptr; entry = readdir(dir)) {
        const std::string entryName = entry->d_name;
        if (entryName.find(name) != std::string::npos) left.push_back(entryName);
    }
    if (dir != nullptr) closedir(dir);
    ASSERT_FALSE(left.empty()) << "the temporary was removed after all\n" << log;
    const Held told = RecordsHolding(log, "The failed copy task to /" + name);
    EXPECT_EQ(told.errors, 1) << left[0] << " stays on B\n" << log;
}

// A copy to a target reached without a stored session fails before any task of it started: no
// relation leads from A's file system to B's, or the appliance refuses the start with its own
// error reply. Nothing of the call can be on B, so no record asks the administrator to delete
// a temporary or a late image there (records that would train him to ignore the true ones).
TEST_F(CopyWatchFaults, CopyFailedBeforeItsTaskStartedAsksNothingDeletedOnTheTarget)
{
    struct Case {
        const char* what;
        bool relation;
        bool refuseStart;
    } cases[] = {
        {"no relation", false, false},
        {"the start refused by the appliance", true, true},
    };
    int seed = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.relation) {
            AddCopyRelation();
        }
        if (m_a == nullptr) {
            ASSERT_NO_FATAL_FAILURE(OpenAAndItsTarget());
        }
        const std::string name = "client1_17000000" + std::to_string(++seed) + "_C1_F1";
        sts_image_def_v10_t def = Backup(name, Bytes(16 * 4096, seed));
        if (c.refuseStart) {
            Sim().Control("POST", "/faults",
                          R"({"action": "reply", "method": "POST", "path_regex": "/file_copy_task$", "code": 1077949061, "description": "busy", "count": 1})");
        }
        const size_t tasksBefore = Tasks("A").size();
        const size_t logged = rest_test::LogText().size();
        EXPECT_NE(Copy(def, "never-started-" + name), STS_EOK);
        Sim().Control("DELETE", "/faults");
        const std::string log = rest_test::LogText().substr(logged);
        EXPECT_EQ(Tasks("A").size(), tasksBefore) << "a task was started after all";
        EXPECT_EQ(RecordsHolding(log, "may have left its temporary").all, 0) << log;
        EXPECT_EQ(RecordsHolding(log, "may still write after this copy is reported failed").all, 0) << log;
    }
}

// A mount listing that cannot be read is an ERR record wherever the step is not a quiet look (the
// mount command's check, the LSU's look for its mount, the check after a failed unmount), and a
// DBG record only where it is.
TEST_F(CopyWatchFaults, MountListingThatCannotBeReadIsAnErrorUnlessTheLookIsQuiet)
{
    Sim().Control("POST", "/replication-pairs", R"({"appliance": "B", "pairs": []})");
    ListDiskVolumes();
    ServerInfo info;
    info.serverIP = "127.0.0.21";
    info.host = "127.0.0.21";
    info.diskType = "Velmora";
    std::unique_ptr<VelmoraLSU> lsu(new VelmoraLSU(info));
    Json::Value fs;
    fs["NAME"] = "OST_FS1";
    fs["CAPACITY"] = "2097152";
    fs["AVAILABLECAPCITY"] = "2097152";
    ASSERT_EQ(lsu->RefreshLSU(fs, Json::Value()), 0);
    const std::string mountPoint = "/Velmora/127.0.0.21/OST_FS1/" + Sim().logic_ips("B")[0];
    struct Case {
        const char* what;
        std::function<void(bool quiet)> run;
    } cases[] = {
        {"the mount command's check",
         [&](bool quiet) { (void)ost_common::Mount({"/bin/true"}, "127.0.0.1:/OST_FS1", mountPoint, nullptr, 5000, quiet); }},
        {"the LSU's mount", [&](bool quiet) { (void)lsu->MountLSU(quiet); }},
        {"the check after a failed unmount", [&](bool quiet) { (void)lsu->UmountLSU(mountPoint, quiet); }},
    };
    const ost_common::CommandPaths kept = ost_common::GetCommandPaths();
    ost_common::CommandPaths broken = kept;
    broken.mount = "/nonexistent/mount";
    broken.umount = "/nonexistent/umount";
    for (const Case& c : cases) {
        for (const bool quiet : {false, true}) {
            SCOPED_TRACE(std::string(c.what) + (quiet ? ", quiet" : ""));
            const size_t logged = rest_test::LogText().size();
            ost_common::SetCommandPaths(broken);
            c.run(quiet);
            ost_common::SetCommandPaths(kept);
            const Held held = RecordsHolding(rest_test::LogText().substr(logged), kListingFailed);
            ASSERT_GT(held.all, 0) << "the listing was not read";
            EXPECT_EQ(held.errors, quiet ? 0 : held.all) << rest_test::LogText().substr(logged);
        }
    }
}
