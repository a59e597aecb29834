// What the extent copy leaves as its target: the source's data under the target's own
// definition and metadata, whatever the file held before, and after a host killed at any point
// of a copy and a retry at once; a target deleted meanwhile stays deleted, and no staging file
// outlives its target or is listed as an image. The host is a forked process of the test that
// dies by SIGKILL at the chosen point; the killed call's copy task runs on in the simulator.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/CopyTaskWrites.h"
#include "copy/ExtentCopyTarget.h"
#include "image/Image.h"
#include "image/VelmoraImage.h"
#include "base/TestSeams.h"
#include "TwoAppliances.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

namespace {

const size_t kRegion = 262144;
const size_t kDefinition = sizeof(sts_image_def_v10_t);

class ExtentCopyTarget : public replicationtest::TwoAppliances {
protected:
    void WriteMeta(stsp_image_handle_s* image, const std::string& text)
    {
        std::string bytes = text;
        sts_uint64_t written = 0;
        ASSERT_EQ(stspi_write_image_meta_v11(image, &bytes[0], bytes.size(), 0, &written), STS_EOK);
    }
    std::string ReadMeta(stsp_image_handle_s* image, size_t length)
    {
        std::string bytes(length, '\0');
        sts_uint64_t got = 0;
        EXPECT_EQ(stspi_read_image_meta_v11(image, &bytes[0], bytes.size(), 0, &got), STS_EOK);
        bytes.resize(got);
        return bytes;
    }
    std::string Definition(const std::string& name)
    {
        sts_image_def_v10_t def = imagetest::HostImageDef(name, replicationtest::kImageDate);
        return std::string(reinterpret_cast<const char*>(&def), sizeof def);
    }
    // What the target's handle reads and the target's file holds: data, definition and the
    // metadata area, checked against what it should be.
    void ExpectTarget(stsp_image_handle_s* target, const std::string& name, const std::string& data,
                      const std::string& metadata)
    {
        std::string file = rest_test::ReadFile(ImageFile("B", name));
        ASSERT_GE(file.size(), kRegion);
        EXPECT_TRUE(file.substr(0, kDefinition) == Definition(name)) << "the target's definition";
        std::string area = file.substr(kDefinition, kRegion - kDefinition);
        std::string expectedArea = metadata + std::string(area.size() - metadata.size(), '\0');
        EXPECT_TRUE(area == expectedArea) << "the target's metadata area";
        EXPECT_TRUE(file.substr(kRegion) == data) << "the source's data";

        stsp_lsu_t b = Ref("B");
        sts_image_def_v10_t def = imagetest::HostImageDef(name, replicationtest::kImageDate);
        sts_image_info_v10_t byName;
        memset(&byName, 0, sizeof byName);
        EXPECT_EQ(stspi_get_image_prop_byname_v11(&b, &def, &byName), STS_EOK);
        EXPECT_STREQ(byName.image_def.image_name, name.c_str());
        std::string readBack(data.size(), '\0');
        sts_uint64_t count = 0;
        EXPECT_EQ(stspi_read_image_v11(target, &readBack[0], readBack.size(), 0, &count), STS_EOK);
        EXPECT_TRUE(readBack == data) << "read through the target's handle";
        if (!metadata.empty()) {
            EXPECT_EQ(ReadMeta(target, metadata.size()), metadata);
        }
    }
    // Files of B's file system that no target should leave: staging files (and names the
    // appliance derives from them) and images under a source's name.
    std::vector<std::string> StrayFilesOfB()
    {
        std::vector<std::string> out;
        DIR* dir = opendir(FsPath("B", "OST_FS1", "").c_str());
        if (dir == nullptr) return out;
        while (dirent* entry = readdir(dir)) {
            std::string n = entry->d_name;
            if (n.find(".extent-copy-") != std::string::npos || n.rfind("src_", 0) == 0) out.push_back(n);
        }
        closedir(dir);
        return out;
    }
    // Waits until every copy task of A has ended.
    // Returns once every task of A ended; fails the test when one still runs after a minute.
    void WaitForTasksOfA()
    {
        for (int look = 0; look < 3000; ++look) {
            bool running = false;
            for (const Json::Value& task : Tasks("A")) running = running || task["status"].asInt() == 0;
            if (!running) return;
            usleep(20000);
        }
        ADD_FAILURE() << "a task of A still runs";
    }
};

std::string Pattern(size_t size, int seed)
{
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 31 + seed);
    return data;
}

// The target keeps its reserved region when its header names it; a header of another image (a
// file that an older version's crash left with the source's header) gives way to the host's
// definition, and the other image's metadata goes with it.
TEST_F(ExtentCopyTarget, TargetKeepsItsDefinitionAndMetadataOnlyDataComesFromTheSource)
{
    struct Case {
        const char* name;
        bool foreignHeader;
    };
    for (const Case& c : {Case{"own_header", false}, Case{"foreign_header", true}}) {
        SCOPED_TRACE(c.name);
        const std::string src = std::string("src_") + c.name;
        const std::string dst = std::string("dst_") + c.name;
        std::string data = Pattern(3 * 4096, 5);
        stsp_image_handle_s* source = NewImage("A", src, data);
        WriteMeta(source, "SOURCE-METADATA");
        stsp_image_handle_s* target = NewImage("B", dst, Pattern(4096, 9));
        WriteMeta(target, "TARGET-METADATA");
        if (c.foreignHeader) {
            std::string file = rest_test::ReadFile(ImageFile("B", dst));
            std::string sourceFile = rest_test::ReadFile(ImageFile("A", src));
            rest_test::WriteFile(ImageFile("B", dst), sourceFile.substr(0, kRegion) + file.substr(kRegion));
        }
        sts_uint64_t copied = 0;
        ASSERT_EQ(stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied), STS_EOK);
        ExpectTarget(target, dst, data, c.foreignHeader ? "" : "TARGET-METADATA");
        EXPECT_EQ(ReadMeta(source, 15), "SOURCE-METADATA");
        EXPECT_EQ(StrayFilesOfB(), std::vector<std::string>());
    }
}

enum class KillPoint { kBeforeTask, kDuringCopy, kBeforeHeader };

void KillHost()
{
    raise(SIGKILL);
}

// Each kill point, then a retry at once: the target holds the source's data under its own name
// and reserved region, its handle reads and writes that file, and neither the killed call's
// copy task ending later nor its relations change anything. The next copy removes what the
// killed call left.
TEST_F(ExtentCopyTarget, RetryAfterAKilledCopyLeavesTheTargetWhole)
{
    struct Case {
        const char* name;
        KillPoint point;
    };
    const Case cases[] = {{"before_task", KillPoint::kBeforeTask},
                          {"during_copy", KillPoint::kDuringCopy},
                          {"before_header", KillPoint::kBeforeHeader}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string src = std::string("src_") + c.name;
        const std::string dst = std::string("dst_") + c.name;
        std::string data = Pattern(64 * 4096, 3);
        stsp_image_handle_s* source = NewImage("A", src, data);
        WriteMeta(source, "SOURCE-METADATA");
        stsp_image_handle_s* target = NewImage("B", dst, Pattern(4096, 7));
        WriteMeta(target, "TARGET-METADATA");
        if (c.point == KillPoint::kDuringCopy) {
            // The killed call's copy runs for a few seconds; the retry's at full speed.
            Sim().Control("POST", "/task-behaviour", R"({"throttle": 131072, "count": 1})");
        }

        const Json::ArrayIndex tasksBefore = Tasks("A").size();
        pid_t host = fork();
        ASSERT_GE(host, 0);
        if (host == 0) {
            if (c.point == KillPoint::kBeforeTask) GetTestSeams().beforeExtentCopyTask = KillHost;
            if (c.point == KillPoint::kBeforeHeader) GetTestSeams().afterExtentCopyTask = KillHost;
            sts_uint64_t copied = 0;
            (void)stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied);
            _exit(0);  // reached only when the kill point was passed by
        }
        if (c.point == KillPoint::kDuringCopy) {
            while (Tasks("A").size() <= tasksBefore || Tasks("A")[tasksBefore]["progress"].asInt() == 0) usleep(10000);
            ASSERT_EQ(kill(host, SIGKILL), 0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(host, &status, 0), host);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the host died at the kill point";

        sts_uint64_t copied = 0;
        EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied), STS_EOK);
        EXPECT_EQ(Relations("A"), Json::Value(Json::arrayValue)) << "the killed call's relations are gone";
        EXPECT_EQ(Relations("B"), Json::Value(Json::arrayValue));
        WaitForTasksOfA();
        ExpectTarget(target, dst, data, "TARGET-METADATA");

        std::string more(4096, 'w');
        sts_uint64_t written = 0;
        ASSERT_EQ(stspi_write_image_v11(target, nullptr, &more[0], more.size(), data.size(), &written), STS_EOK);
        EXPECT_TRUE(DataOf("B", dst) == data + more) << "the handle writes the listed file";

        // What the killed call left (its staging file) goes with the next copy.
        ASSERT_EQ(stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied), STS_EOK);
        EXPECT_EQ(StrayFilesOfB(), std::vector<std::string>());
        ExpectTarget(target, dst, data, "TARGET-METADATA");
        Sim().Control("DELETE", "/task-behaviour");
    }
}

// A copy task that the appliance reports failed after it wrote the whole staging file: the call
// removes its own staging file at once (the image's deletion finds none left).
TEST_F(ExtentCopyTarget, FailedCopyLeavesNoStagingFile)
{
    std::string data = Pattern(4096, 5);
    stsp_image_handle_s* source = NewImage("A", "src_failed", data);
    stsp_image_handle_s* target = NewImage("B", "dst_failed", "");
    // The status query waits for the copy's end, then reads as failed.
    Sim().Control("POST", "/task-behaviour", R"({"sequence": [2], "count": 1})");
    Sim().Control("POST", "/faults",
                  R"({"action": "patch_data", "path_contains": "showFileCopyTask", "count": 1,)"
                  R"( "data": [{"fileCopyStatus": 1, "copyProgress": "100"}]})");
    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied), -1);
    WaitForTasksOfA();
    EXPECT_EQ(StrayFilesOfB(), std::vector<std::string>());
    EXPECT_FALSE(Logged("left by an extent copy")) << "the failed call left its staging file behind";
    // The appliance reported the task's end: nothing of it can still write, so no quiet time is waited.
    EXPECT_FALSE(Logged("was not seen: the call waits"));
    Sim().Control("DELETE", "/task-behaviour");
}

// A staging file, even with a whole header and settled, is never listed as an image.
TEST_F(ExtentCopyTarget, StagingFilesAreNeverListed)
{
    NewImage("B", "dst_listed", Pattern(4096, 1));
    const std::string staging = "/.extent-copy-0123456789abcdef-0123456789abcdef";
    PutFile("B", "OST_FS1", staging, rest_test::ReadFile(ImageFile("B", "dst_listed")));
    const struct timespec old[2] = {{1600000000, 0}, {1600000000, 0}};
    for (const std::string& file : {ImageFile("B", "dst_listed"), FsPath("B", "OST_FS1", staging)}) {
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), old, 0), 0) << file;
    }
    LSUDefinition def;
    def.name = "OST_FS1";
    VelmoraLSU* lsu = dynamic_cast<VelmoraLSU*>(m_server["B"]->server->GetLSU(&def));
    ASSERT_NE(lsu, nullptr);
    std::vector<Image*>* images = lsu->GetImageList();
    std::vector<std::string> names;
    for (Image* image : *images) {
        names.push_back(image->GetInfo()->idef.basename);
        delete image;
    }
    delete images;
    EXPECT_EQ(names, std::vector<std::string>{"dst_listed"});
}

// A killed call's copy task that ends after the retry, then the host deletes the target:
// nothing of the copy stays on B.
TEST_F(ExtentCopyTarget, KilledCallsStagingFileGoesWithTheTarget)
{
    std::string data(64 * 4096, 'd');
    stsp_image_handle_s* source = NewImage("A", "src", data);
    stsp_image_handle_s* target = NewImage("B", "dst", "");
    Sim().Control("POST", "/task-behaviour", R"({"throttle": 131072, "count": 1})");
    const Json::ArrayIndex tasksBefore = Tasks("A").size();
    pid_t host = ForkHostCopy(target, source, data.size());
    while (Tasks("A").size() <= tasksBefore || Tasks("A")[tasksBefore]["progress"].asInt() == 0) usleep(10000);
    ASSERT_EQ(kill(host, SIGKILL), 0);
    ASSERT_NO_FATAL_FAILURE(ReapKilledHost(host));
    sts_uint64_t copied = 0;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied), STS_EOK);
    WaitForTasksOfA();
    stsp_lsu_t b = Ref("B");
    sts_image_def_v10_t def = imagetest::HostImageDef("dst", replicationtest::kImageDate);
    EXPECT_EQ(stspi_delete_image_v11(&b, &def, 0), STS_EOK);
    EXPECT_EQ(StrayFilesOfB(), std::vector<std::string>());
    Sim().Control("DELETE", "/task-behaviour");
}

stsp_lsu_t g_b;
sts_image_def_v10_t g_def;
int g_deleted = -100;

void DeleteTarget()
{
    g_deleted = stspi_delete_image_v11(&g_b, &g_def, 0);
}

// The host deletes the target while the appliance copies: the copy fails and does not bring
// the image back.
TEST_F(ExtentCopyTarget, TargetDeletedDuringTheCopyStaysDeleted)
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
    EXPECT_NE(stat(ImageFile("B", "dst").c_str(), &st), 0) << "the deleted image is back";
    EXPECT_EQ(StrayFilesOfB(), std::vector<std::string>());
}


stsp_image_handle_s* g_recreated = nullptr;

// The host deletes the target and makes a new image of the same name while the appliance copies.
void RecreateTarget()
{
    DeleteTarget();
    if (stspi_create_image_v11(&g_b, &g_def, 0, &g_recreated) == STS_EOK) {
        std::string data(4096, 'n');
        sts_uint64_t written = 0;
        (void)stspi_write_image_v11(g_recreated, nullptr, &data[0], data.size(), 0, &written);
    }
}

// The copy that fails as its target was replaced removes nothing: the new image of the
// target's name stays whole.
TEST_F(ExtentCopyTarget, FailedCopyKeepsANewImageOfTheTargetsName)
{
    stsp_image_handle_s* source = NewImage("A", "src", std::string(8192, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst", std::string(4096, 't'));
    g_b = Ref("B");
    g_def = imagetest::HostImageDef("dst", replicationtest::kImageDate);
    g_recreated = nullptr;
    GetTestSeams().afterExtentCopyTask = RecreateTarget;
    sts_uint64_t copied = 0;
    int rc = stspi_copy_extent_v11(target, 0, source, 0, 8192, 0, &copied);
    GetTestSeams().afterExtentCopyTask = nullptr;
    ASSERT_EQ(g_deleted, STS_EOK);
    ASSERT_NE(g_recreated, nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(DataOf("B", "dst") == std::string(4096, 'n')) << "the new image was removed or overwritten";
    EXPECT_EQ(StrayFilesOfB(), std::vector<std::string>());
    EXPECT_EQ(stspi_close_image_v11(g_recreated, 1, 0), STS_EOK);
}

std::string g_other;        // a file on B's share ...
std::string g_targetFile;   // ... that someone renames over the target's file while the copy runs

void RenameOverTarget()
{
    g_deleted = rename(g_other.c_str(), g_targetFile.c_str());
}

// Another file renamed over the target's name while the appliance copies (the image was never
// deleted through the host): the copy fails, and that file stays under the name, whole.
TEST_F(ExtentCopyTarget, FileRenamedOverTheTargetDuringTheCopyIsKept)
{
    stsp_image_handle_s* source = NewImage("A", "src", std::string(8192, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst", std::string(4096, 't'));
    g_targetFile = ImageFile("B", "dst");
    g_other = g_targetFile + ".other";
    rest_test::WriteFile(g_other, "another file of the share");
    g_deleted = -100;
    GetTestSeams().afterExtentCopyTask = RenameOverTarget;
    sts_uint64_t copied = 0;
    int rc = stspi_copy_extent_v11(target, 0, source, 0, 8192, 0, &copied);
    GetTestSeams().afterExtentCopyTask = nullptr;
    ASSERT_EQ(g_deleted, 0) << "the rename over the target failed";
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(rest_test::ReadFile(g_targetFile), "another file of the share");
    EXPECT_EQ(StrayFilesOfB(), std::vector<std::string>());
}

// Only names of the form the copy makes are taken for left-over staging files: names that merely
// share the prefix (other endings, lengths, letters) stay, through a copy and the deletion of its
// target; a real left-over goes.
TEST_F(ExtentCopyTarget, OnlyStagingNamesOfTheCopysOwnFormAreRemoved)
{
    std::string data = Pattern(4096, 9);
    stsp_image_handle_s* source = NewImage("A", "src_names", data);
    stsp_image_handle_s* target = NewImage("B", "dst_names", "");
    const std::string file = ImageFile("B", "dst_names");
    char hash[17];
    (void)snprintf(hash, sizeof hash, "%016llx",
                   static_cast<unsigned long long>(std::hash<std::string>{}(file.substr(file.rfind('/') + 1))));
    const std::string prefix = std::string("/.extent-copy-") + hash + "-";
    const std::vector<std::string> others = {
        prefix + "notes.txt",         prefix + "0123456789abcdeg", prefix + "0123456789ABCDEF",
        prefix + "0123456789abcdef0", prefix + "0123456789abcde",  prefix + "0123456789abcdef.tmp",
        prefix,
    };
    for (const std::string& name : others) {
        PutFile("B", "OST_FS1", name, "not a staging file");
    }
    PutFile("B", "OST_FS1", prefix + "fedcba9876543210", "a left-over staging file");
    sts_uint64_t copied = 0;
    ASSERT_EQ(stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied), STS_EOK);
    WaitForTasksOfA();
    struct stat st;
    EXPECT_NE(stat(FsPath("B", "OST_FS1", prefix + "fedcba9876543210").c_str(), &st), 0) << "the left-over stays";
    stsp_lsu_t b = Ref("B");
    sts_image_def_v10_t def = imagetest::HostImageDef("dst_names", replicationtest::kImageDate);
    EXPECT_EQ(stspi_delete_image_v11(&b, &def, 0), STS_EOK);
    for (const std::string& name : others) {
        EXPECT_EQ(rest_test::ReadFile(FsPath("B", "OST_FS1", name)), "not a staging file") << name << " was removed";
    }
}

// The reply to the copy task's start is lost after the appliance started the task: no second
// task is started, nothing is installed while that task may still write (the call fails and
// reports no bytes), and what the task leaves goes with the next copy to the target's name.
TEST_F(ExtentCopyTarget, LostTaskStartReplyStartsNoSecondTask)
{
    std::string data = Pattern(64 * 4096, 4);
    stsp_image_handle_s* source = NewImage("A", "src_lost", data);
    stsp_image_handle_s* target = NewImage("B", "dst_lost", Pattern(4096, 8));
    const Json::ArrayIndex tasksBefore = Tasks("A").size();
    Sim().Control("POST", "/faults", R"({"action": "lose_reply", "method": "POST", "path_regex": "/file_copy_task$", "count": 1})");
    sts_uint64_t copied = 77;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied), -1);
    EXPECT_EQ(copied, 0u);
    EXPECT_EQ(Tasks("A").size(), tasksBefore + 1) << "the start was sent again";
    EXPECT_TRUE(Logged("a task the appliance may run is not started again"));
    WaitForTasksOfA();

    stsp_image_handle_s* again = NewImage("B", "dst_lost", Pattern(4096, 8));
    ASSERT_EQ(stspi_copy_extent_v11(again, 0, source, 0, data.size(), 0, &copied), STS_EOK);
    WaitForTasksOfA();
    EXPECT_EQ(StrayFilesOfB(), std::vector<std::string>());
}


// The reply to the task's start is lost while the appliance copies slowly, and a second extent
// copy to the same name follows at once: the failed call returns only once its task no longer
// writes and took what it wrote, so when both calls have returned (and every task of A ended)
// the target holds the second task's copy, equal to the source, and nothing is beside it.
TEST_F(ExtentCopyTarget, LostTaskStartReplyLeavesNothingBesideTheTarget)
{
    std::string data = Pattern(64 * 4096, 6);
    stsp_image_handle_s* source = NewImage("A", "src_orphan", data);
    stsp_image_handle_s* target = NewImage("B", "dst_orphan", Pattern(4096, 2));
    // The lost start's task writes 8 KiB every 1/16 s for 2 s; a quiet time of 3 s is far above
    // the gaps between its writes.
    CopyTaskWatchTiming& timing = GetCopyTaskWatchTiming();
    timing.settleMs = 3000;
    timing.lookPeriodMs = 20;
    Sim().Control("POST", "/task-behaviour", R"({"throttle": 131072, "chunk": 8192, "count": 1})");
    Sim().Control("POST", "/faults", R"({"action": "lose_reply", "method": "POST", "path_regex": "/file_copy_task$", "count": 1})");
    const Json::ArrayIndex tasksBefore = Tasks("A").size();
    sts_uint64_t copied = 77;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied), -1);
    EXPECT_EQ(copied, 0u);

    stsp_image_handle_s* again = NewImage("B", "dst_orphan", Pattern(4096, 2));
    WriteMeta(again, "TARGET-METADATA");
    ASSERT_EQ(stspi_copy_extent_v11(again, 0, source, 0, data.size(), 0, &copied), STS_EOK);
    EXPECT_EQ(copied, data.size());
    WaitForTasksOfA();
    EXPECT_EQ(Tasks("A").size(), tasksBefore + 2) << "one task per call";
    ExpectTarget(again, "dst_orphan", data, "TARGET-METADATA");
    EXPECT_EQ(StrayFilesOfB(), std::vector<std::string>());
    Sim().Control("DELETE", "/task-behaviour");
}

// The reply to the task's start is lost and the appliance holds the task queued past the call's
// watch: the call fails, and the task, once the appliance runs it, writes nothing beside the
// target, whose content stays as it was.
TEST_F(ExtentCopyTarget, QueuedTaskOfAFailedCallWritesNothingLater)
{
    std::string data = Pattern(16 * 4096, 9);
    stsp_image_handle_s* source = NewImage("A", "src_queued", data);
    stsp_image_handle_s* target = NewImage("B", "dst_queued", Pattern(4096, 2));
    CopyTaskWatchTiming& timing = GetCopyTaskWatchTiming();
    timing.settleMs = 500;  // the task stays queued past it: until released below
    timing.lookPeriodMs = 20;
    Sim().Control("POST", "/task-behaviour", R"({"queued": true, "count": 1})");
    Sim().Control("POST", "/faults", R"({"action": "lose_reply", "method": "POST", "path_regex": "/file_copy_task$", "count": 1})");
    const Json::ArrayIndex tasksBefore = Tasks("A").size();
    sts_uint64_t copied = 77;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied), -1);
    ASSERT_EQ(Tasks("A").size(), tasksBefore + 1) << "the start reached the appliance";
    Sim().Control("POST", "/release-tasks", "{}");
    WaitForTasksOfA();
    EXPECT_EQ(StrayFilesOfB(), std::vector<std::string>()) << "the task landed its copy after the call failed";
    Sim().Control("DELETE", "/task-behaviour");
    Sim().Control("DELETE", "/faults");
}

// As above, but the call cannot withdraw its source link (another file took its name): the task,
// still queued after the watch settled, may yet read a source and write beside the target. The
// call says where, and what to do, once.
TEST_F(ExtentCopyTarget, QueuedTaskWhoseSourceLinkStaysIsNamedForTheAdministrator)
{
    std::string data = Pattern(16 * 4096, 9);
    stsp_image_handle_s* source = NewImage("A", "src_linked", data);
    stsp_image_handle_s* target = NewImage("B", "dst_linked", Pattern(4096, 2));
    CopyTaskWatchTiming& timing = GetCopyTaskWatchTiming();
    timing.settleMs = 500;
    timing.lookPeriodMs = 20;
    Sim().Control("POST", "/task-behaviour", R"({"queued": true, "count": 1})");
    Sim().Control("POST", "/faults", R"({"action": "lose_reply", "method": "POST", "path_regex": "/file_copy_task$", "count": 1})");
    // The folder the source image was opened in, where the call makes its source link.
    const std::string opened = dynamic_cast<VelmoraImage*>(source->image)->GetPath();
    const std::string folderOfA = opened.substr(0, opened.rfind('/'));
    std::string replaced;
    std::atomic<bool> callEnded{false};
    std::thread other([&] {
        while (!callEnded && replaced.empty()) {
            DIR* dir = opendir(folderOfA.c_str());
            for (struct dirent* entry = dir != nullptr ? readdir(dir) : nullptr; entry != nullptr; entry = readdir(dir)) {
                const std::string name = entry->d_name;
                if (name.rfind(".copy-source-", 0) != 0 || name.find(".new") != std::string::npos) continue;
                const std::string path = folderOfA + "/" + name;
                FILE* other = fopen((path + ".new").c_str(), "w");
                if (other == nullptr) continue;
                fputs("another file", other);
                fclose(other);
                if (rename((path + ".new").c_str(), path.c_str()) == 0) replaced = path;
            }
            if (dir != nullptr) closedir(dir);
            usleep(2000);
        }
    });
    const size_t logged = rest_test::LogText().size();
    sts_uint64_t copied = 77;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied), -1);
    callEnded = true;
    other.join();
    ASSERT_NE(replaced, "") << "no source link was found to replace";
    (void)unlink(replaced.c_str());  // the released task then finds no source
    Sim().Control("POST", "/release-tasks", "{}");
    WaitForTasksOfA();
    Sim().Control("DELETE", "/task-behaviour");
    Sim().Control("DELETE", "/faults");
    const std::string log = rest_test::LogText().substr(logged);
    size_t told = 0;
    for (size_t at = log.find("may still write after this extent copy is reported failed"); at != std::string::npos;
         at = log.find("may still write after this extent copy is reported failed", at + 1)) {
        ++told;
    }
    EXPECT_EQ(told, 1u) << log;
}

// A call that did not see its task end may leave a running task: a start answered with anything
// but the appliance's own refusal (a gateway's 504 after the appliance started the task, a reply
// without a usable task id) or status queries that keep failing. It fails only once that task's
// writes settled, and nothing is left beside the target. The appliance's own refusal (its error
// code under a success status, no task started) fails the call at once.
TEST_F(ExtentCopyTarget, FailedCallWaitsOnlyWhileItsTaskMayRun)
{
    struct Case {
        const char* what;
        const char* fault;
        bool taskStarted;
    } cases[] = {
        {"gateway status after the start",
         R"({"action": "patch_data", "method": "POST", "path_regex": "/file_copy_task$", "status": 504, "count": 1})",
         true},
        {"the appliance's refusal",
         R"({"action": "reply", "method": "POST", "path_regex": "/file_copy_task$", "code": 1077949061,)"
         R"( "description": "refused", "count": 1})",
         false},
        {"a started task without a usable id",
         R"({"action": "patch_data", "method": "POST", "path_regex": "/file_copy_task$", "delete_data": true, "count": 1})",
         true},
        {"every status query failed for the quiet time",
         R"({"action": "reply", "path_contains": "showFileCopyTask", "code": 1002, "description": "gone"})",
         true},
    };
    CopyTaskWatchTiming& timing = GetCopyTaskWatchTiming();
    timing.settleMs = 3000;
    timing.lookPeriodMs = 20;
    int round = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string suffix = std::to_string(++round);
        std::string data = Pattern(64 * 4096, 6);
        stsp_image_handle_s* source = NewImage("A", "src_errstart" + suffix, data);
        stsp_image_handle_s* target = NewImage("B", "dst_errstart" + suffix, Pattern(4096, 2));
        Sim().Control("POST", "/task-behaviour", R"({"throttle": 131072, "chunk": 8192, "count": 1})");
        Sim().Control("POST", "/faults", c.fault);
        const Json::ArrayIndex tasksBefore = Tasks("A").size();
        const size_t logged = rest_test::LogText().size();
        sts_uint64_t copied = 77;
        EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied), -1);
        EXPECT_EQ(Tasks("A").size(), tasksBefore + (c.taskStarted ? 1 : 0));
        EXPECT_EQ(rest_test::LogText().find("was not seen: the call waits", logged) != std::string::npos, c.taskStarted);
        WaitForTasksOfA();
        EXPECT_EQ(StrayFilesOfB(), std::vector<std::string>()) << "the task landed its copy after the call returned";
        Sim().Control("DELETE", "/task-behaviour");
        Sim().Control("DELETE", "/faults");
    }
}

std::string g_changing;  // a staging file of another call that its task still writes

void WriteToTheChangingFile()
{
    int fd = open(g_changing.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd >= 0) {
        (void)!write(fd, "more", 4);
        close(fd);
    }
}

// Staging files of other calls to the same target: one that changes while this call copies
// (its task still writes) stays, one that does not goes; neither touches this call's target.
TEST_F(ExtentCopyTarget, StagingFileOfAnotherCallThatStillChangesIsKept)
{
    std::string data = Pattern(4096, 3);
    stsp_image_handle_s* source = NewImage("A", "src_changing", data);
    stsp_image_handle_s* target = NewImage("B", "dst_changing", "");
    const std::string file = ImageFile("B", "dst_changing");
    char hash[17];
    (void)snprintf(hash, sizeof hash, "%016llx",
                   static_cast<unsigned long long>(std::hash<std::string>{}(file.substr(file.rfind('/') + 1))));
    const std::string prefix = std::string("/.extent-copy-") + hash + "-";
    PutFile("B", "OST_FS1", prefix + "00000000000000aa", "written on");
    PutFile("B", "OST_FS1", prefix + "00000000000000bb", "left over");
    g_changing = FsPath("B", "OST_FS1", prefix + "00000000000000aa");
    GetTestSeams().afterExtentCopyTask = WriteToTheChangingFile;
    sts_uint64_t copied = 0;
    int rc = stspi_copy_extent_v11(target, 0, source, 0, data.size(), 0, &copied);
    GetTestSeams().afterExtentCopyTask = nullptr;
    EXPECT_EQ(rc, STS_EOK);
    EXPECT_EQ(rest_test::ReadFile(g_changing), "written onmore") << "a file still written was removed";
    struct stat st;
    EXPECT_NE(stat(FsPath("B", "OST_FS1", prefix + "00000000000000bb").c_str(), &st), 0) << "the left-over stays";
    EXPECT_TRUE(DataOf("B", "dst_changing") == data);
}

}  // namespace
