// Failed copies whose task never started, and the mount listing's failure records: through the
// plug-in's entry points and the LSU's mount steps against two simulated appliances.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <json/json.h>

#include "common/CommandPaths.h"
#include "commands/MountCommands.h"
#include "copy_fixture.h"
#include "events/AsyncTaskManager.h"
#include "image_fixture.h"
#include "lsu/VelmoraLSU.h"
#include "appliance/CopyTaskWrites.h"
#include "UnderFault.h"
#include <dirent.h>
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

namespace {

using copy_test::CopyTest;

const char kDate[] = "1700000000";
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

sts_opname_v11_t OpName(const std::string& text)
{
    sts_opname_v11_t name;
    memset(&name, 0, sizeof name);
    memcpy(name.op_name, text.data(), text.size());
    return name;
}

class CopyReviewMore : public CopyTest {
protected:
    void SetUp() override
    {
        CopyTest::SetUp();
        if (HasFatalFailure()) return;
        if (g_taskManager == nullptr) g_taskManager = new AsyncTaskManager();
    }
    void TearDown() override
    {
        delete g_taskManager;
        g_taskManager = nullptr;
        for (stsp_server_handle_s* h : m_handles) {
            if (h->server != nullptr) (void)stspi_close_server_v11(h);
            delete h;  // the plug-in keeps closed handles; the test is their host
        }
        CopyTest::TearDown();
    }
    // NetBackup lists A's and B's OST_FS1 as disk volumes, each reached through its appliance's
    // first logic IP; B's is no replication-pair target (its live content is mounted).
    void ListDiskVolumes()
    {
        Sim().Control("POST", "/replication-pairs", R"({"appliance": "B", "pairs": []})");
        const char* state = getenv("VELMORA_TESTBED_STATE");
        rest_test::WriteFile(std::string(state != nullptr ? state : "/run/velmora-testbed") + "/netbackup.json",
                             R"({"pools": [{"name": "DP_A", "stype": "Velmora", "server": "127.0.0.11",)"
                             R"( "volumes": [{"name": "OST_FS1"}]},)"
                             R"( {"name": "DP_B", "stype": "Velmora", "server": "127.0.0.21",)"
                             R"( "volumes": [{"name": "OST_FS1"}]}]})" "\n");
        rest_test::WriteFile("/opt/Velmora/conf/file_mountIp.txt",
                             "127.0.0.11 A OST_FS1 " + Sim().logic_ips("A")[0] + "\n127.0.0.21 B OST_FS1 " +
                                 Sim().logic_ips("B")[0] + "\n");
    }
    // Opens A with its credentials and B as its target without any (as a host opens a copy's
    // target): no session is stored for B.
    void OpenAAndItsTarget()
    {
        ListDiskVolumes();
        sts_cred_t cred;
        memset(&cred, 0, sizeof cred);
        const std::string user = Sim().user("A");
        const std::string password = Sim().password("A");
        memcpy(cred.text, user.data(), user.size());
        memcpy(cred.text + user.size() + 1, password.data(), password.size());
        const std::string name = "Velmora:" + Sim().addresses("A")[0];
        ASSERT_EQ(stspi_open_server_v11(&m_session, name.c_str(), &cred, nullptr, &m_a), STS_EOK);
        m_handles.push_back(m_a);
        ASSERT_EQ(stspi_open_target_server_v11(m_a, "Velmora:127.0.0.21", nullptr, nullptr, &m_b), STS_EOK);
        m_handles.push_back(m_b);
    }
    stsp_lsu_t Ref(stsp_server_handle_s* handle)
    {
        stsp_lsu_t ref;
        memset(&ref, 0, sizeof ref);
        ref.server_handle = handle;
        memcpy(ref.lsu_name, "OST_FS1", 7);
        return ref;
    }
    sts_image_def_v10_t Backup(const std::string& name, size_t size)
    {
        sts_image_def_v10_t def = imagetest::HostImageDef(name, kDate);
        stsp_lsu_t ref = Ref(m_a);
        stsp_image_handle_s* image = nullptr;
        EXPECT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EOK);
        std::string data(size, 'b');
        sts_uint64_t written = 0;
        EXPECT_EQ(stspi_write_image_v11(image, nullptr, &data[0], data.size(), 0, &written), STS_EOK);
        EXPECT_EQ(stspi_close_image_v11(image, 1, 0), STS_EOK);
        return def;
    }
    int Copy(const sts_image_def_v10_t& def, const std::string& op)
    {
        stsp_lsu_t from = Ref(m_a);
        stsp_lsu_t to = Ref(m_b);
        return stspi_copy_image_v11(&to, &def, &from, &def, OpName(op), 0);
    }

    // Opens B itself with its credentials: the session stored for it lets a failed copy mount B.
    void StoreSessionOfB()
    {
        sts_cred_t cred;
        memset(&cred, 0, sizeof cred);
        const std::string user = Sim().user("B");
        const std::string password = Sim().password("B");
        memcpy(cred.text, user.data(), user.size());
        memcpy(cred.text + user.size() + 1, password.data(), password.size());
        stsp_server_handle_s* b = nullptr;
        const std::string name = "Velmora:" + Sim().addresses("B")[0];
        ASSERT_EQ(stspi_open_server_v11(&m_session, name.c_str(), &cred, nullptr, &b), STS_EOK);
        m_handles.push_back(b);
        stsp_lsu_t ref = Ref(b);
        sts_lsu_info_v11_t info;
        ASSERT_EQ(stspi_get_lsu_prop_byname_v11(&ref, &info), STS_EOK);
    }

    sts_session_def_t m_session{};
    std::vector<stsp_server_handle_s*> m_handles;
    stsp_server_handle_s* m_a = nullptr;
    stsp_server_handle_s* m_b = nullptr;
};

// Runs its case in a child under the fault injector (the parent only checks that it passed).
class CopyReviewMoreUnderFault : public CopyReviewMore {
protected:
    void SetUp() override
    {
        if (RunsTheCase()) CopyReviewMore::SetUp();
    }
    void TearDown() override
    {
        if (RunsTheCase()) CopyReviewMore::TearDown();
    }
    static bool RunsTheCase() { return testsupport::UnderFault() || testsupport::FaultsLibrary() == nullptr; }
};

}  // namespace

// B is reached with a stored session. The appliance reports the task failed midway, leaving its
// temporary on B, and the removal of that temporary fails: the failed copy names it, once, and
// asks the administrator to delete it.
TEST_F(CopyReviewMoreUnderFault, TemporaryOfATaskReportedFailedThatCannotBeRemovedIsNamed)
{
    const std::string name = "client1_1700000061_C1_F1";
    RUN_CASE_UNDER_FAULT((testsupport::OneFault{"unlink", 1, "EIO", "/." + name, "/Velmora"}));
    AddCopyRelation();
    ASSERT_NO_FATAL_FAILURE(OpenAAndItsTarget());
    ASSERT_NO_FATAL_FAILURE(StoreSessionOfB());
    GetCopyTaskWatchTiming().settleMs = 500;
    GetCopyTaskWatchTiming().lookPeriodMs = 20;
    sts_image_def_v10_t def = Backup(name, 16 * 4096);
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
TEST_F(CopyReviewMore, CopyFailedBeforeItsTaskStartedAsksNothingDeletedOnTheTarget)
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
        sts_image_def_v10_t def = Backup(name, 16 * 4096);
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
TEST_F(CopyReviewMore, MountListingThatCannotBeReadIsAnErrorUnlessTheLookIsQuiet)
{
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
