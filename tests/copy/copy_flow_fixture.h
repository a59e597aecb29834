// The fixture of the copy flow tests: two simulated appliances (A and B), their file systems
// listed as NetBackup disk volumes, A opened with its credentials and B as A's copy target (with
// no session stored for B until a test stores one), the relation A:OST_FS1 -> B:OST_FS1, and the
// helpers the tests share (a backup on A, a copy, a read back, the failed-copy watch's timing).
#ifndef VELMORA_TESTS_COPY_FLOW_FIXTURE_H
#define VELMORA_TESTS_COPY_FLOW_FIXTURE_H

#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/CopyTaskWrites.h"
#include "copy_fixture.h"
#include "events/AsyncTaskManager.h"
#include "image_fixture.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

namespace copy_flow_test {

inline constexpr char kDate[] = "1700000000";

inline sts_opname_v11_t OpName(const std::string& text)
{
    sts_opname_v11_t name;
    memset(&name, 0, sizeof name);
    memcpy(name.op_name, text.data(), text.size());
    return name;
}

// How many records of `log` at level ERR hold `text`.
inline int ErrRecordsHolding(const std::string& log, const std::string& text)
{
    int found = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("][ERR][") != std::string::npos && line.find(text) != std::string::npos) ++found;
    }
    return found;
}

// The failed-copy watch's quiet time and look period for this test.
inline void WatchTiming(int settleMs, int lookPeriodMs)
{
    GetCopyTaskWatchTiming().settleMs = settleMs;
    GetCopyTaskWatchTiming().lookPeriodMs = lookPeriodMs;
}

class CopyFlowFixture : public copy_test::CopyTest {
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
        OpenAAndItsTarget();
    }
    // Opens A (mounted) and B as a target of A without credentials, as a host opens a copy's
    // target (no session stored for B), with no file-copy relation added.
    void OpenAAndItsTarget()
    {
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

inline std::string Bytes(size_t size, int seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7 + seed) & 0xff);
    return s;
}

}  // namespace copy_flow_test

#endif  // VELMORA_TESTS_COPY_FLOW_FIXTURE_H
