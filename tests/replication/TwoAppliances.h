// Two appliances A and B of the simulator with their storage servers open and their OST_FS1
// LSUs mounted (the test bed's NFS mounts show the appliances' own file-system directories), for
// the tests of copies between them.
#ifndef VELMORA_TESTS_REPLICATION_TWO_APPLIANCES_H
#define VELMORA_TESTS_REPLICATION_TWO_APPLIANCES_H

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/TestSeams.h"
#include "lsu/VelmoraLSU.h"
#include "copy_fixture.h"
#include "image_fixture.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

namespace replicationtest {

const char kImageDate[] = "1700000000";

// Server handles stay with the host for good (the plug-in never frees one): kept reachable here.
inline std::vector<stsp_server_handle_s*>& KeptServerHandles()
{
    static std::vector<stsp_server_handle_s*>* handles = new std::vector<stsp_server_handle_s*>();
    return *handles;
}

class TwoAppliances : public copy_test::CopyTest {
protected:
    void SetUp() override
    {
        copy_test::CopyTest::SetUp();
        if (HasFatalFailure()) return;
        SKIP_WITHOUT_DIRECT_IO(FsPath("A", "OST_FS1", ""));
        // Plain file systems (no replication pairs, so no snapshot mounts), disk volumes of
        // NetBackup's pools, mounted over NFS through one logic IP each.
        for (const char* appliance : {"A", "B"}) {
            Sim().Control("POST", "/replication-pairs",
                          std::string(R"({"appliance": ")") + appliance + R"(", "pairs": []})");
        }
        rest_test::WriteFile("/opt/Velmora/conf/file_mountIp.txt",
                             Sim().addresses("A")[0] + " A OST_FS1 " + Sim().logic_ips("A")[0] + "\n" +
                                 Sim().addresses("B")[0] + " B OST_FS1 " + Sim().logic_ips("B")[0] + "\n");
        rest_test::WriteFile(std::string(getenv("VELMORA_TESTBED_STATE")) + "/netbackup.json",
                             R"({"pools": [{"name": "DP_A", "server": "127.0.0.11", "volumes": [{"name": "OST_FS1"}]},)"
                             R"( {"name": "DP_B", "server": "127.0.0.21", "volumes": [{"name": "OST_FS1"}]}]})");
        m_server["A"] = Open("A");
        m_server["B"] = Open("B");
        ASSERT_NO_FATAL_FAILURE(Mount("A"));
        ASSERT_NO_FATAL_FAILURE(Mount("B"));
    }
    void TearDown() override
    {
        for (auto& open : m_images) (void)stspi_close_image_v11(open, 0, 0);
        for (auto& entry : m_server) {
            if (entry.second != nullptr && entry.second->server != nullptr) (void)stspi_close_server_v11(entry.second);
        }
        copy_test::CopyTest::TearDown();
    }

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
        KeptServerHandles().push_back(handle);
        return handle;
    }
    stsp_lsu_t Ref(const std::string& appliance)
    {
        stsp_lsu_t ref;
        memset(&ref, 0, sizeof ref);
        ref.server_handle = m_server[appliance];
        strcpy(ref.lsu_name, "OST_FS1");
        return ref;
    }
    void Mount(const std::string& appliance)
    {
        LSUDefinition def;
        def.name = "OST_FS1";
        VelmoraLSU* found = dynamic_cast<VelmoraLSU*>(m_server[appliance]->server->GetLSU(&def));
        ASSERT_NE(found, nullptr) << appliance;
        ASSERT_EQ(found->MountLSU(), 0) << appliance;
    }
    // A new image on an appliance holding `bytes` (a multiple of 512), kept open for writing.
    stsp_image_handle_s* NewImage(const std::string& appliance, const std::string& name, const std::string& bytes)
    {
        sts_image_def_v10_t def = imagetest::HostImageDef(name, kImageDate);
        stsp_lsu_t ref = Ref(appliance);
        stsp_image_handle_s* image = nullptr;
        EXPECT_EQ(stspi_create_image_v11(&ref, &def, 0, &image), STS_EOK);
        if (!bytes.empty()) {
            std::string data = bytes;
            sts_uint64_t written = 0;
            EXPECT_EQ(stspi_write_image_v11(image, nullptr, &data[0], data.size(), 0, &written), STS_EOK);
        }
        m_images.push_back(image);
        return image;
    }
    std::string ImageFile(const std::string& appliance, const std::string& name)
    {
        return FsPath(appliance, "OST_FS1", "/" + name + ":" + kImageDate + ":velmora_ost_img");
    }
    // The image data behind the 262144-byte header of an image file.
    std::string DataOf(const std::string& appliance, const std::string& name)
    {
        std::string file = rest_test::ReadFile(ImageFile(appliance, name));
        return file.size() > 262144 ? file.substr(262144) : "";
    }
    // Forks a host that runs an extent copy of `length` bytes from `source` to `target`, with
    // `beforeTask` as its hook before the copy task when given, and exits; the caller kills it
    // (or the hook does) and reaps it with ReapKilledHost.
    pid_t ForkHostCopy(stsp_image_handle_s* target, stsp_image_handle_s* source, size_t length,
                       void (*beforeTask)() = nullptr)
    {
        pid_t host = fork();
        if (host == 0) {
            if (beforeTask != nullptr) GetTestSeams().beforeExtentCopyTask = beforeTask;
            sts_uint64_t copied = 0;
            (void)stspi_copy_extent_v11(target, 0, source, 0, length, 0, &copied);
            _exit(0);
        }
        EXPECT_GE(host, 0);
        return host;
    }
    void ReapKilledHost(pid_t host)
    {
        int status = 0;
        ASSERT_EQ(waitpid(host, &status, 0), host);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the host died by SIGKILL";
    }
    Json::Value Relations(const std::string& appliance) { return State()["appliances"][appliance]["relations"]; }
    // "METHOD path" of the relation deletions, in order.
    std::vector<std::string> RelationDeletions()
    {
        std::vector<std::string> out;
        for (const std::string& call : Calls()) {
            if (call.rfind("DELETE file_copy/", 0) == 0) out.push_back(call);
        }
        return out;
    }

    sts_session_def_t m_session{};
    std::map<std::string, stsp_server_handle_s*> m_server;
    std::vector<stsp_image_handle_s*> m_images;
};

}  // namespace replicationtest

#endif  // VELMORA_TESTS_REPLICATION_TWO_APPLIANCES_H
