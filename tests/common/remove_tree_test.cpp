// The clean-up of test and fuzz folders: what a link or a mount inside the folder leads to stays.
// Runs as root in the sandbox (it mounts a tmpfs).
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "RemoveTree.h"
#include "TestSupport.h"

using namespace testsupport;

namespace {

// Makes `dir` with a subfolder and file, a link to the folder `outside` (which holds a file),
// and a tmpfs mounted on dir/mounted holding a file.
void MakeTree(const std::string& dir, const std::string& outside)
{
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0700), 0);
    WriteText(dir + "/sub/file", "x");
    ASSERT_EQ(mkdir(outside.c_str(), 0700), 0);
    WriteText(outside + "/file", "outside");
    ASSERT_EQ(symlink(outside.c_str(), (dir + "/link").c_str()), 0);
    ASSERT_EQ(mkdir((dir + "/mounted").c_str(), 0700), 0);
    ASSERT_EQ(mount("tmpfs", (dir + "/mounted").c_str(), "tmpfs", 0, ""), 0) << strerror(errno);
    WriteText(dir + "/mounted/file", "other file system");
}

TEST(RemoveTree, LeavesWhatLinksAndMountsLeadTo)
{
    ASSERT_NE(getenv("VELMORA_SANDBOX"), nullptr) << "mounts a tmpfs: run inside testbed/sandbox";
    struct {
        const char* name;
        void (*clean)(const std::string&);
        bool folderKept;
    } rows[] = {
        {"RemoveTree", RemoveTree, false},
        {"EmptyFolder", EmptyFolder, true},
    };
    TempDir base;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string dir = base.File(std::string(row.name) + "-tree");
        const std::string outside = base.File(std::string(row.name) + "-outside");
        ASSERT_NO_FATAL_FAILURE(MakeTree(dir, outside));
        row.clean(dir);
        EXPECT_EQ(ReadText(outside + "/file"), "outside");
        EXPECT_EQ(ReadText(dir + "/mounted/file"), "other file system");
        EXPECT_FALSE(Exists(dir + "/sub"));
        EXPECT_FALSE(Exists(dir + "/link"));
        EXPECT_TRUE(Exists(dir)) << "holds the mount point";
        ASSERT_EQ(umount((dir + "/mounted").c_str()), 0) << strerror(errno);
        row.clean(dir);
        EXPECT_EQ(Exists(dir), row.folderKept);
        EXPECT_FALSE(Exists(dir + "/mounted"));
    }
}

}  // namespace
