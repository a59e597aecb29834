// The extent copy through its entry point against two simulated appliances whose file-copy
// tasks copy real files: A to B and B to A, the relations each call makes and removes (read
// from the simulator's state), relations that were there before, and failed copies. The LSUs'
// mounts are set to the appliances' own file-system directories, as an NFS mount shows them.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ExtentCopy.h"
#include "FileCopyRest.h"
#include "VelmoraLSU.h"
#include "copy_fixture.h"
#include "image_fixture.h"
#include "lsu_peer.h"
#include "sts_status.h"
#include "stsp_handles.h"
#include "stspi_entry_points.h"

namespace {

using copy_test::CopyTest;

const char kDate[] = "1700000000";

class ExtentCopy : public CopyTest {
protected:
    void SetUp() override
    {
        CopyTest::SetUp();
        if (HasFatalFailure()) return;
        SKIP_WITHOUT_DIRECT_IO(FsPath("A", "OST_FS1", ""));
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
        CopyTest::TearDown();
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
        VelmoraLSUTestPeer::SetMounts(*found, {{Sim().logic_ips(appliance)[0] + ":/OST_FS1", FsPath(appliance, "OST_FS1", "")}});
    }
    // A new image on an appliance holding `bytes` (a multiple of 512), kept open for writing.
    stsp_image_handle_s* NewImage(const std::string& appliance, const std::string& name, const std::string& bytes)
    {
        sts_image_def_v10_t def = imagetest::HostImageDef(name, kDate);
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
        return FsPath(appliance, "OST_FS1", "/" + name + ":" + kDate + ":velmora_ost_img");
    }
    // The image data behind the 262144-byte header of an image file.
    std::string DataOf(const std::string& appliance, const std::string& name)
    {
        std::string file = rest_test::ReadFile(ImageFile(appliance, name));
        return file.size() > 262144 ? file.substr(262144) : "";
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

TEST_F(ExtentCopy, CopiesTheWholeImageEitherWayAndLeavesNoRelation)
{
    for (const auto& way : std::vector<std::pair<std::string, std::string>>{{"A", "B"}, {"B", "A"}}) {
        const std::string& from = way.first;
        const std::string& to = way.second;
        std::string data(3 * 4096, '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + from[0]);
        stsp_image_handle_s* source = NewImage(from, "src_" + from, data);
        stsp_image_handle_s* target = NewImage(to, "dst_" + to, "");
        size_t before = Requests().size();
        sts_uint64_t copied = 12345;
        // Offsets and length are the host's; the whole image is copied all the same.
        EXPECT_EQ(stspi_copy_extent_v11(target, 512, source, 1024, 512, 0, &copied), STS_EOK) << from << to;
        EXPECT_EQ(copied, data.size());
        EXPECT_TRUE(DataOf(to, "dst_" + to) == data) << from << " to " << to;
        EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << from << to;
        EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << from << to;

        // The source's relation goes with the force parameter, the target's without.
        std::vector<std::string> deletions;
        std::vector<rest_test::LoggedRequest> log = Requests();
        for (size_t i = before; i < log.size(); ++i) {
            if (log[i].method == "DELETE" && log[i].path.find("/file_copy/") != std::string::npos) {
                deletions.push_back(log[i].address + " " + log[i].path.substr(log[i].path.find("file_copy/")));
            }
        }
        ASSERT_EQ(deletions.size(), 2u) << from << to;
        EXPECT_EQ(deletions[0].substr(0, deletions[0].find(' ')), Sim().addresses(from)[0]);
        EXPECT_NE(deletions[0].find("?forceDeleteOnDemandCfg=1"), std::string::npos);
        EXPECT_EQ(deletions[1].substr(0, deletions[1].find(' ')), Sim().addresses(to)[0]);
        EXPECT_EQ(deletions[1].find('?'), std::string::npos);
    }
    EXPECT_EQ(Sim().Violations(), "[]\n");
}

TEST_F(ExtentCopy, RelationsThatWereThereStay)
{
    std::string onSource = AddRelation("A", "OST_FS1", "OST_FS1", 2, 0);
    stsp_image_handle_s* source = NewImage("A", "src", std::string(4096, 'x'));
    stsp_image_handle_s* target = NewImage("B", "dst", "");
    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
    EXPECT_TRUE(DataOf("B", "dst") == std::string(4096, 'x'));
    Json::Value relations = Relations("A");
    ASSERT_EQ(relations.size(), 1u);
    EXPECT_EQ(relations[0]["id"].asString(), onSource);
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue));  // the one it made is gone
    std::vector<std::string> deletions = RelationDeletions();
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0].find('?'), std::string::npos);
    EXPECT_EQ(Sim().Violations(), "[]\n");
}

TEST_F(ExtentCopy, FailedCopyRemovesRelationsAndTheTargetImage)
{
    stsp_image_handle_s* source = NewImage("A", "src", std::string(8192, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst", std::string(512, 't'));
    Sim().Control("POST", "/task-behaviour", R"({"mode": "fail", "count": 1})");
    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 512, 0, &copied), -1);
    EXPECT_EQ(copied, 8192u);  // set before the copy, kept after its failure
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue));
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue));
    EXPECT_EQ(RelationDeletions().size(), 2u);
    struct stat st;
    EXPECT_NE(stat(ImageFile("B", "dst").c_str(), &st), 0);
    EXPECT_TRUE(Logged("Failed to CopyFileExcuteDup!"));
    EXPECT_EQ(Sim().Violations(), "[]\n");
}

TEST_F(ExtentCopy, FailedRelationOnTheSourceUndoesTheTargetOne)
{
    stsp_image_handle_s* source = NewImage("A", "src", std::string(4096, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst", "");
    Fault(R"({"action": "reply", "code": 1003, "description": "refused", "appliance": "A", "method": "POST", "path_regex": "/file_copy$", "count": 1})");
    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), -1);
    EXPECT_EQ(copied, 4096u);
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue));
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue));
    EXPECT_TRUE(Logged("Failed to CreateFileCopyDouble!"));
    struct stat st;
    EXPECT_NE(stat(ImageFile("B", "dst").c_str(), &st), 0);
    for (const rest_test::LoggedRequest& r : Requests()) {
        EXPECT_FALSE(r.method == "POST" && r.path.find("file_copy_task") != std::string::npos) << "no copy starts";
    }
}

TEST_F(ExtentCopy, NullArguments)
{
    stsp_image_handle_s* source = NewImage("A", "src", std::string(512, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst", "");
    sts_uint64_t copied = 77;
    EXPECT_EQ(stspi_copy_extent_v11(nullptr, 0, source, 0, 512, 0, &copied), STS_EINVAL);
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, nullptr, 0, 512, 0, &copied), STS_EINVAL);
    EXPECT_EQ(copied, 77u);
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 512, 0, nullptr), STS_EINVAL);
    EXPECT_TRUE(Relations("A").empty());
    EXPECT_TRUE(Relations("B").empty());
}

}  // namespace
