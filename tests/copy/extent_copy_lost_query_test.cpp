// Relation queries of extent copies that fail: an administrator's relation is never removed,
// and a relation an extent copy made is never forgotten while the appliance still has it.
#include <dirent.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSeams.h"
#include "TwoAppliances.h"
#include "sts_status.h"
#include "stsp_handles.h"
#include "stspi_entry_points.h"

namespace {

class ExtentCopyLostQuery : public replicationtest::TwoAppliances {};

velmora_testbed::ApplianceSimulator* g_sim = nullptr;
int g_failures = 1;

// The next `g_failures` relation queries of each appliance are answered with an error envelope.
void FailNextRelationQueries()
{
    for (const char* appliance : {"A", "B"}) {
        g_sim->Control("POST", "/faults",
                       std::string(R"({"action": "reply", "appliance": ")") + appliance +
                           R"(", "method": "GET", "path_contains": "file_copy?filter", "count": )" +
                           std::to_string(g_failures) + R"(, "code": 50331651, "description": "busy"})");
    }
}

// A query that fails once is asked again; one that keeps failing stops the copy before anything
// is made. Either way the administrator's relation stays.
TEST_F(ExtentCopyLostQuery, FailedFirstQueryKeepsTheAdministratorsRelation)
{
    const struct {
        int failures;
        int rc;
    } cases[] = {{1, STS_EOK}, {3, -1}};
    std::string admin = AddRelation("B", "OST_FS1", "OST_FS1", 1, 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failures);
        std::string name = "_" + std::to_string(c.failures);
        stsp_image_handle_s* source = NewImage("A", "src" + name, std::string(4096, 's'));
        stsp_image_handle_s* target = NewImage("B", "dst" + name, "");
        g_sim = &Sim();
        g_failures = c.failures;
        FailNextRelationQueries();
        sts_uint64_t copied = 0;
        EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), c.rc);
        Sim().Control("DELETE", "/faults");
        Json::Value left = Relations("B");
        ASSERT_EQ(left.size(), 1u) << left.toStyledString();
        EXPECT_EQ(left[0]["id"].asString(), admin);
        EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << Relations("A").toStyledString();
        for (const std::string& d : RelationDeletions()) {
            EXPECT_EQ(d.find("file_copy/" + admin), std::string::npos) << d;
        }
    }
    const std::vector<std::string> calls = Calls();
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "POST file_copy"), 1) << "only the first copy made one, on A";
}

TEST_F(ExtentCopyLostQuery, FailedQueryAtTheEndKeepsTheRelationRecorded)
{
    stsp_image_handle_s* source = NewImage("A", "src", std::string(4096, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst", "");
    g_sim = &Sim();
    g_failures = 3;  // every query of the call's end
    GetTestSeams().afterExtentCopyTask = FailNextRelationQueries;
    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
    GetTestSeams().afterExtentCopyTask = nullptr;
    // Relations the call could not remove now are removed by the next call of the pair.
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 4096, 0, &copied), STS_EOK);
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << Relations("A").toStyledString();
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
}

}  // namespace

namespace {

class ExtentCopyLeftover : public replicationtest::TwoAppliances {
protected:
    std::vector<std::string> StagingFilesOfB()
    {
        std::vector<std::string> out;
        DIR* dir = opendir(FsPath("B", "OST_FS1", "").c_str());
        if (dir == nullptr) return out;
        while (dirent* entry = readdir(dir)) {
            std::string n = entry->d_name;
            if (n.find("extent-copy-") != std::string::npos) out.push_back(n);
        }
        closedir(dir);
        return out;
    }
};

// A killed call's copy task that ends after the retry, then the host deletes the target:
// nothing of the copy stays on B.
TEST_F(ExtentCopyLeftover, KilledCallsStagingFileGoesWithTheTarget)
{
    std::string data(64 * 4096, 'd');
    stsp_image_handle_s* source = NewImage("A", "src", data);
    stsp_image_handle_s* target = NewImage("B", "dst", "");
    Sim().Control("POST", "/task-behaviour", R"({"throttle": 131072, "count": 1})");
    const Json::ArrayIndex tasksBefore = Tasks("A").size();
    pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        sts_uint64_t copied = 0;
        (void)stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied);
        _exit(0);
    }
    while (Tasks("A").size() <= tasksBefore || Tasks("A")[tasksBefore]["progress"].asInt() == 0) usleep(10000);
    ASSERT_EQ(kill(host, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied), STS_EOK);
    for (;;) {  // the killed call's task ends
        bool running = false;
        for (const Json::Value& task : Tasks("A")) running = running || task["status"].asInt() == 0;
        if (!running) break;
        usleep(20000);
    }
    stsp_lsu_t b = Ref("B");
    sts_image_def_v10_t def = imagetest::HostImageDef("dst", replicationtest::kImageDate);
    EXPECT_EQ(stspi_delete_image_v11(&b, &def, 0), STS_EOK);
    EXPECT_EQ(StagingFilesOfB(), std::vector<std::string>());
    Sim().Control("DELETE", "/task-behaviour");
}

}  // namespace

namespace {

class ExtentCopyKilledDuringCreation : public replicationtest::TwoAppliances {};

bool JournalHasUser()
{
    DIR* dir = opendir("/opt/Velmora/conf/extent_copy_relations");
    if (dir == nullptr) return false;
    bool found = false;
    while (dirent* entry = readdir(dir)) {
        std::string n = entry->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".txt") == 0) {
            found = found || rest_test::ReadFile("/opt/Velmora/conf/extent_copy_relations/" + n).find("user ") !=
                                 std::string::npos;
        }
    }
    closedir(dir);
    return found;
}

// The host is killed while the appliance makes relation 1: the next copy of the pair removes it.
TEST_F(ExtentCopyKilledDuringCreation, RelationMadeAsTheHostDiedGoesWithTheNextCopy)
{
    std::string data(4096, 'd');
    stsp_image_handle_s* source = NewImage("A", "src", data);
    stsp_image_handle_s* target = NewImage("B", "dst", "");
    Sim().Control("POST", "/faults",
                  R"({"action": "delay", "seconds": 2, "appliance": "B", "method": "POST", "path_contains": "file_copy", "count": 1})");
    pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        sts_uint64_t copied = 0;
        (void)stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied);
        _exit(0);
    }
    for (int i = 0; i < 500 && !JournalHasUser(); ++i) usleep(10000);
    usleep(700000);  // inside the appliance's delay of the creation
    ASSERT_EQ(kill(host, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    for (int i = 0; i < 500 && Relations("B").size() == 0; ++i) usleep(10000);
    ASSERT_EQ(Relations("B").size(), 1u) << "the appliance made the relation after the host died";

    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied), STS_EOK);
    EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << Relations("A").toStyledString();
    EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue)) << Relations("B").toStyledString();
}

}  // namespace

namespace {

class ExtentCopyTargetSiblings : public replicationtest::TwoAppliances {};

stsp_lsu_t g_b;
sts_image_def_v10_t g_def;
int g_deleted = -100;

void DeleteTarget()
{
    g_deleted = stspi_delete_image_v11(&g_b, &g_def, 0);
}

// The host deletes the target while the appliance copies: the copy does not bring it back.
TEST_F(ExtentCopyTargetSiblings, TargetDeletedDuringTheCopyStaysDeleted)
{
    std::string data(4096, 'd');
    stsp_image_handle_s* source = NewImage("A", "src", data);
    stsp_image_handle_s* target = NewImage("B", "dst", "");
    g_b = Ref("B");
    g_def = imagetest::HostImageDef("dst", replicationtest::kImageDate);
    GetTestSeams().afterExtentCopyTask = DeleteTarget;
    sts_uint64_t copied = 0;
    int rc = stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied);
    GetTestSeams().afterExtentCopyTask = nullptr;
    ASSERT_EQ(g_deleted, STS_EOK);
    EXPECT_EQ(rc, -1);
    struct stat st;
    EXPECT_NE(stat(ImageFile("B", "dst").c_str(), &st), 0) << "copy returned " << rc << ", the deleted image is back";
}

}  // namespace
