// The extent copy through its entry point against two simulated appliances whose file-copy
// tasks copy real files: A to B and B to A, the relations each call makes and removes (read
// from the simulator's state), relations that were there before, and failed copies. The LSUs'
// mounts are set to the appliances' own file-system directories, as an NFS mount shows them.
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy/ExtentCopy.h"
#include "appliance/FileCopyRest.h"
#include "lsu/VelmoraLSU.h"
#include "TwoAppliances.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

namespace {

// Adds nothing to TwoAppliances: each case takes its two simulated appliances, its image helpers
// and the simulator's request log from that fixture.
class ExtentCopy : public replicationtest::TwoAppliances {};

TEST_F(ExtentCopy, CopiesTheWholeImageEitherWayAndLeavesNoRelation)
{
    // Both directions run in one case against the same appliances, so the image names carry the
    // appliance letter (src_A, dst_B, then src_B, dst_A) to keep the second pass from meeting the
    // first one's files.
    for (const auto& way : std::vector<std::pair<std::string, std::string>>{{"A", "B"}, {"B", "A"}}) {
        const std::string& from = way.first;
        const std::string& to = way.second;
        std::string data(3 * 4096, '\0');
        // Seeding with from[0] makes the two passes copy different bytes; for example, byte 1 is 7
        // + 'A' on the first pass and 7 + 'B' on the second.
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 + from[0]);
        stsp_image_handle_s* source = NewImage(from, "src_" + from, data);
        stsp_image_handle_s* target = NewImage(to, "dst_" + to, "");
        // Only requests logged after this mark belong to this pass, so the earlier pass's
        // deletions are not counted.
        size_t before = Requests().size();
        // Starts away from 12288 (3 * 4096), so the check below shows that the call wrote the
        // count.
        sts_uint64_t copied = 12345;
        // Offsets and length are the host's; the whole image is copied all the same.
        EXPECT_EQ(stspi_copy_extent_v11(target, 512, source, 1024, 512, 0, &copied), STS_EOK) << from << to;
        // The count is the whole image, 12288, not the 512 that was asked for.
        EXPECT_EQ(copied, data.size());
        EXPECT_TRUE(DataOf(to, "dst_" + to) == data) << from << " to " << to;
        EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << from << to;
        EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << from << to;

        // The source's relation goes with the force parameter, the target's without.
        std::vector<std::string> deletions;
        std::vector<rest_test::LoggedRequest> log = Requests();
        for (size_t i = before; i < log.size(); ++i) {
            if (log[i].method == "DELETE" && log[i].path.find("/file_copy/") != std::string::npos) {
                // Each entry keeps the appliance address and the path from "file_copy/" on, query
                // string included, so the force parameter can be looked for below.
                deletions.push_back(log[i].address + " " + log[i].path.substr(log[i].path.find("file_copy/")));
            }
        }
        // One deletion per appliance, the source's logged first and the target's second; the
        // checks below rely on that order.
        ASSERT_EQ(deletions.size(), 2u) << from << to;
        EXPECT_EQ(deletions[0].substr(0, deletions[0].find(' ')), Sim().addresses(from)[0]);
        EXPECT_NE(deletions[0].find("?forceDeleteOnDemandCfg=1"), std::string::npos);
        EXPECT_EQ(deletions[1].substr(0, deletions[1].find(' ')), Sim().addresses(to)[0]);
        EXPECT_EQ(deletions[1].find('?'), std::string::npos);
    }
    // The simulator records protocol breaches over the whole case; "[]\n" is its empty list after
    // both passes.
    EXPECT_EQ(Sim().Violations(), "[]\n");
}

// The copied file arrives with the source's header: the target keeps its own definition, and its
// open handle works on the file that is listed.
TEST_F(ExtentCopy, TargetKeepsItsDefinitionAndItsHandleSeesTheCopy)
{
    std::string data(2 * 4096, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 + 1);
    stsp_image_handle_s* source = NewImage("A", "src", data);
    stsp_image_handle_s* target = NewImage("B", "dst", "");
    sts_uint64_t copied = 0;
    ASSERT_EQ(stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied), STS_EOK);

    // The definition the host gave for dst; the copied file's first sizeof(own) bytes must match
    // it byte for byte, rather than carry src's header.
    sts_image_def_v10_t own = imagetest::HostImageDef("dst", replicationtest::kImageDate);
    std::string header = rest_test::ReadFile(ImageFile("B", "dst")).substr(0, sizeof own);
    EXPECT_TRUE(header == std::string(reinterpret_cast<const char*>(&own), sizeof own));

    stsp_lsu_t b = Ref("B");
    sts_image_info_v10_t byName;
    memset(&byName, 0, sizeof byName);
    // A lookup by that definition on B must find the copied file under the target's name.
    ASSERT_EQ(stspi_get_image_prop_byname_v11(&b, &own, &byName), STS_EOK);
    EXPECT_STREQ(byName.image_def.image_name, "dst");

    sts_image_info_v10_t viaHandle;
    memset(&viaHandle, 0, sizeof viaHandle);
    // The handle opened before the copy reports the copied size, 8192, so it works on the new
    // file.
    ASSERT_EQ(stspi_get_image_prop_v11(target, &viaHandle), STS_EOK);
    EXPECT_EQ(viaHandle.image_size, data.size());
    EXPECT_STREQ(viaHandle.image_def.image_name, "dst");
    std::string readBack(data.size(), '\0');
    sts_uint64_t count = 0;
    ASSERT_EQ(stspi_read_image_v11(target, &readBack[0], readBack.size(), 0, &count), STS_EOK);
    EXPECT_EQ(count, data.size());
    EXPECT_TRUE(readBack == data);

    std::string more(4096, 'm');
    sts_uint64_t written = 0;
    // Writing at offset 8192 through the same handle appends 4096 'm' bytes to B's copy and leaves
    // A's source unchanged.
    ASSERT_EQ(stspi_write_image_v11(target, nullptr, &more[0], more.size(), data.size(), &written), STS_EOK);
    EXPECT_TRUE(DataOf("B", "dst") == data + more);
    EXPECT_TRUE(DataOf("A", "src") == data);
}

// A relation creation whose reply is lost is sent again and makes a second relation of the same
// two file systems: the call removes both.
TEST_F(ExtentCopy, RelationsOfARepeatedCreationAreAllRemoved)
{
    // One pass per appliance, so the lost reply hits the relation creation on each side in turn.
    for (const char* appliance : {"A", "B"}) {
        SCOPED_TRACE(appliance);
        stsp_image_handle_s* source = NewImage("A", std::string("src_") + appliance, std::string(4096, 's'));
        stsp_image_handle_s* target = NewImage("B", std::string("dst_") + appliance, "");
        // With count 1, only the first POST to /file_copy on that appliance loses its reply; the
        // retry that follows makes the second relation.
        Fault(std::string(R"({"action": "lose_reply", "method": "POST", "path_regex": "/file_copy$", "count": 1,)") +
              R"( "appliance": ")" + appliance + R"("})");
        sts_uint64_t copied = 0;
        EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
        EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue));
        EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue));
        // Clears the fault so the next pass runs under its own fault only.
        Sim().Control("DELETE", "/faults");
    }
}

TEST_F(ExtentCopy, RelationsThatWereThereStay)
{
    // A relation that exists on A before the call; its id is kept to show below that the call
    // leaves it in place.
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
    // The relation on A stays, so only B's relation made by the call is deleted, and that deletion
    // carries no query string.
    ASSERT_EQ(deletions.size(), 1u);
    EXPECT_EQ(deletions[0].find('?'), std::string::npos);
    EXPECT_EQ(Sim().Violations(), "[]\n");
}

TEST_F(ExtentCopy, FailedCopyRemovesRelationsAndTheTargetImage)
{
    stsp_image_handle_s* source = NewImage("A", "src", std::string(8192, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst", std::string(512, 't'));
    // With count 1, only the next file-copy task fails; relation creation goes through as usual.
    Sim().Control("POST", "/task-behaviour", R"({"mode": "fail", "count": 1})");
    sts_uint64_t copied = 77;
    // The failure comes back as -1, not as one of the STS status codes.
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 512, 0, &copied), -1);
    EXPECT_EQ(copied, 0u) << "a failed copy reports bytes copied";
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue));
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue));
    EXPECT_EQ(RelationDeletions().size(), 2u);
    struct stat st;
    // stat fails because the target's image file is removed after the failed copy.
    EXPECT_NE(stat(ImageFile("B", "dst").c_str(), &st), 0);
    EXPECT_TRUE(Logged("Failed to CopyFileExcuteDup!"));
    EXPECT_EQ(Sim().Violations(), "[]\n");
}

TEST_F(ExtentCopy, FailedRelationOnTheSourceUndoesTheTargetOne)
{
    stsp_image_handle_s* source = NewImage("A", "src", std::string(4096, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst", "");
    // A's relation creation is refused with code 1003; the relation already made on B must then be
    // removed.
    Fault(R"({"action": "reply", "code": 1003, "description": "refused", "appliance": "A", "method": "POST", "path_regex": "/file_copy$", "count": 1})");
    sts_uint64_t copied = 77;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), -1);
    EXPECT_EQ(copied, 0u) << "a failed copy reports bytes copied";
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue));
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue));
    EXPECT_TRUE(Logged("Failed to CreateFileCopyDouble!"));
    struct stat st;
    EXPECT_NE(stat(ImageFile("B", "dst").c_str(), &st), 0);
    // No file_copy_task POST appears anywhere in the log, so the copy never started after the
    // refusal.
    for (const rest_test::LoggedRequest& r : Requests()) {
        EXPECT_FALSE(r.method == "POST" && r.path.find("file_copy_task") != std::string::npos) << "no copy starts";
    }
}

TEST_F(ExtentCopy, NullArguments)
{
    stsp_image_handle_s* source = NewImage("A", "src", std::string(512, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst", "");
    sts_uint64_t copied = 77;
    // A null target or source returns STS_EINVAL and leaves the count at 77.
    EXPECT_EQ(stspi_copy_extent_v11(nullptr, 0, source, 0, 512, 0, &copied), STS_EINVAL);
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, nullptr, 0, 512, 0, &copied), STS_EINVAL);
    EXPECT_EQ(copied, 77u);
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 512, 0, nullptr), STS_EINVAL);
    // None of the rejected calls made a relation on either appliance.
    EXPECT_TRUE(Relations("A").empty());
    EXPECT_TRUE(Relations("B").empty());
}

}  // namespace
