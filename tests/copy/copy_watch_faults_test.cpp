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
#include "appliance/CopyTaskWrites.h"
#include "appliance/FileCopyTask.h"
#include "copy/ImageCopy.h"
#include "copy_fixture.h"
#include "TwoAppliances.h"
#include "UnderFault.h"
#include "image_fixture.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

namespace {

using copy_test::CopyTest;

const char kDate[] = "1700000000";

sts_opname_v11_t OpName(const std::string& text)
{
    sts_opname_v11_t name;
    memset(&name, 0, sizeof name);
    memcpy(name.op_name, text.data(), text.size());
    return name;
}

// How many records of `log` at level ERR hold `text`.
int ErrRecordsHolding(const std::string& log, const std::string& text)
{
    int found = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("][ERR][") != std::string::npos && line.find(text) != std::string::npos) ++found;
    }
    return found;
}

// The failed-copy watch's quiet time and look period for this test.
void WatchTiming(int settleMs, int lookPeriodMs)
{
    GetCopyTaskWatchTiming().settleMs = settleMs;
    GetCopyTaskWatchTiming().lookPeriodMs = lookPeriodMs;
}

class CopyWatchFaults : public CopyTest {
protected:
    void SetUp() override
    {
        CopyTest::SetUp();
        if (HasFatalFailure()) return;
        SKIP_WITHOUT_DIRECT_IO(FsPath("A", "OST_FS1", ""));
        // As plug-in start makes it: the copies' operation names are registered in its ImageSet.
        if (g_taskManager == nullptr) g_taskManager = new AsyncTaskManager();
    }
    void TearDown() override
    {
        // A named copy or end of copy posts its status through its server handle after the host
        // collected its result: the worker ends (its post with it) before the handles are freed.
        delete g_taskManager;
        g_taskManager = nullptr;
        for (stsp_server_handle_s* h : m_handles) {
            if (h->server != nullptr) (void)stspi_close_server_v11(h);
            delete h;  // the plug-in keeps closed handles; the test is their host
        }
        CopyTest::TearDown();
    }

    // Opens the storage server of an appliance (its first address) with its credentials.
    stsp_server_handle_s* Open(const std::string& appliance)
    {
        sts_cred_t cred;
        memset(&cred, 0, sizeof cred);
        std::string user = Sim().user(appliance);
        std::string password = Sim().password(appliance);
        memcpy(cred.text, user.data(), user.size());
        memcpy(cred.text + user.size() + 1, password.data(), password.size());
        stsp_server_handle_s* handle = nullptr;
        std::string name = "Velmora:" + Sim().addresses(appliance)[0];
        EXPECT_EQ(stspi_open_server_v11(&m_session, name.c_str(), &cred, nullptr, &handle), STS_EOK);
        m_handles.push_back(handle);
        return handle;
    }
    stsp_lsu_t Ref(stsp_server_handle_s* handle, const std::string& lsu = "OST_FS1")
    {
        stsp_lsu_t ref;
        memset(&ref, 0, sizeof ref);
        ref.server_handle = handle;
        memcpy(ref.lsu_name, lsu.data(), lsu.size());
        return ref;
    }
    // The test bed's file where NetBackup lists its disk pools and their volumes.
    static std::string DiskVolumesFile()
    {
        const char* state = getenv("VELMORA_TESTBED_STATE");
        return std::string(state != nullptr ? state : "/run/velmora-testbed") + "/netbackup.json";
    }
    // NetBackup lists the file systems of A and B as disk volumes: the plug-in mounts them itself
    // (NFS stand-in: bind mounts of the appliances' directories).
    void ListDiskVolumes()
    {
        rest_test::WriteFile(DiskVolumesFile(),
                             R"({"pools": [{"name": "DP_A", "stype": "Velmora", "server": "127.0.0.11",)"
                             R"( "volumes": [{"name": "OST_FS1"}, {"name": "OST_FS2"}]},)"
                             R"( {"name": "DP_B", "stype": "Velmora", "server": "127.0.0.21",)"
                             R"( "volumes": [{"name": "OST_FS1"}]}]})" "\n");
        // Each file system reached through the appliance's first logic IP.
        std::string a = Sim().logic_ips("A")[0];
        std::string b = Sim().logic_ips("B")[0];
        rest_test::WriteFile("/opt/Velmora/conf/file_mountIp.txt",
                             "127.0.0.11 A OST_FS1 " + a + "\n127.0.0.11 A OST_FS2 " + a + "\n127.0.0.21 B OST_FS1 " + b + "\n");
    }
    // Backs up `bytes` (a multiple of 512) as image `name` on A's OST_FS1.
    sts_image_def_v10_t Backup(const std::string& name, const std::string& bytes)
    {
        sts_image_def_v10_t def = imagetest::HostImageDef(name, kDate);
        stsp_lsu_t ref = Ref(m_a);
        stsp_image_handle_s* image = nullptr;
        EXPECT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EOK);
        std::string data = bytes;
        sts_uint64_t written = 0;
        EXPECT_EQ(stspi_write_image_v11(image, nullptr, &data[0], data.size(), 0, &written), STS_EOK);
        EXPECT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
        return def;
    }
    std::string ReadBack(stsp_server_handle_s* handle, const sts_image_def_v10_t& def, size_t size)
    {
        stsp_lsu_t ref = Ref(handle);
        stsp_image_handle_s* image = nullptr;
        if (stspi_open_image_v11(&ref, &def, 1, &image) != STS_EOK) return "<cannot open>";
        std::string out(size, '\0');
        sts_uint64_t count = 0;
        EXPECT_EQ(stspi_read_image_v11(image, &out[0], size, 0, &count), STS_EOK);
        EXPECT_EQ(stspi_close_image_v11(image, 0, 0), STS_EOK);
        out.resize(count);
        return out;
    }
    // Opens A (mounted), B as a target of A, and the relation A:OST_FS1 -> B:OST_FS1.
    void Prepare()
    {
        AddCopyRelation();
        // B's OST_FS1 is no replication-pair target here: the plug-in mounts its live content
        // (a pair target is mounted through its snapshot directory), where the copies land.
        Sim().Control("POST", "/replication-pairs", R"({"appliance": "B", "pairs": []})");
        ListDiskVolumes();
        m_a = Open("A");
        ASSERT_EQ(stspi_open_target_server_v11(m_a, "Velmora:127.0.0.21", nullptr, nullptr, &m_b), STS_EOK);
        m_handles.push_back(m_b);
    }
    // Opens B itself with its credentials: the session stored for it lets a copy mount B and watch
    // what a task writes there.
    void StoreSessionOfB()
    {
        stsp_lsu_t b = Ref(Open("B"));
        sts_lsu_info_v11_t info;
        ASSERT_EQ(stspi_get_lsu_prop_byname_v11(&b, &info), STS_EOK);
    }
    // Every status reply of a copy task is lost, and its first three deletions are refused (busy).
    void LoseEveryStatusReplyAndRefuseTheTaskDeletion()
    {
        Sim().Control("POST", "/faults", R"({"action": "lose_reply", "path_contains": "showFileCopyTask"})");
        Sim().Control("POST", "/faults",
                      R"({"action": "reply", "method": "DELETE", "path_contains": "file_copy_task/", "code": 1077949061, "description": "busy", "count": 3})");
    }
    int Copy(const sts_image_def_v10_t& def, const std::string& op = "op1")
    {
        stsp_lsu_t from = Ref(m_a);
        stsp_lsu_t to = Ref(m_b);
        return stspi_copy_image_v11(&to, &def, &from, &def, OpName(op), 0);
    }
    std::string ImagePath(const std::string& appliance, const std::string& name)
    {
        return FsPath(appliance, "OST_FS1", "/" + name + ":" + kDate + ":velmora_ost_img");
    }
    std::string TargetSpool() { return "/Velmora/Velmora:127.0.0.21/events/"; }

    sts_session_def_t m_session{};
    std::vector<stsp_server_handle_s*> m_handles;
    stsp_server_handle_s* m_a = nullptr;
    stsp_server_handle_s* m_b = nullptr;
};

std::string Bytes(size_t size, int seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return s;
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
    Sim().Control("POST", "/faults", R"({"action": "lose_reply", "path_contains": "showFileCopyTask", "count": 2})");
    const size_t logged = rest_test::LogText().size();
    std::atomic<bool> copyEnded{false};
    std::thread appliance([&] {
        while (!copyEnded && Tasks("A").size() == tasksBefore) usleep(5000);
        rest_test::WriteFile(ipFile, refusing);
        // Bounded: the task is released even when no look read the refused address.
        for (int wait = 0; wait < 2000 && !copyEnded; ++wait) {
            if (rest_test::LogText().find("Refused logic IP 1:2:3:4", logged) != std::string::npos) break;
            usleep(10000);
        }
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
