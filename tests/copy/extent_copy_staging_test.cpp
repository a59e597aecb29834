// The staging file of an extent copy lies on the target appliance's share, where others write
// too: whatever is at its name once the appliance reports the copy done (a hard link to another
// image, a file cut short, a pipe) is checked before anything is written through it; the copy
// then fails, touches no other file, reports no bytes copied and does not hang.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/TestSeams.h"
#include "TwoAppliances.h"
#include "ost/sts_status.h"
#include "ost/stspi_entry_points.h"

namespace {

const size_t kRegion = 262144;

std::string g_dir;     // B's file-system folder
std::string g_victim;  // another image file of B
enum class Swap { kHardLink, kFifo, kTruncate };
Swap g_swap;

std::string StagingFile()
{
    std::string found;
    DIR* dir = opendir(g_dir.c_str());
    if (dir == nullptr) return found;
    while (dirent* entry = readdir(dir)) {
        std::string n = entry->d_name;
        if (n.rfind(".extent-copy-", 0) == 0) found = g_dir + "/" + n;
    }
    closedir(dir);
    return found;
}

// Someone on the share replaces the finished staging file before the header goes in.
void SwapStaging()
{
    std::string staging = StagingFile();
    ASSERT_FALSE(staging.empty());
    if (g_swap == Swap::kTruncate) {
        ASSERT_EQ(truncate(staging.c_str(), kRegion + 512), 0);
        return;
    }
    ASSERT_EQ(unlink(staging.c_str()), 0);
    if (g_swap == Swap::kHardLink) {
        ASSERT_EQ(link(g_victim.c_str(), staging.c_str()), 0);
    } else {
        ASSERT_EQ(mkfifo(staging.c_str(), 0600), 0);
    }
}

class ExtentCopyStaging : public replicationtest::TwoAppliances {
protected:
    void SetUp() override
    {
        replicationtest::TwoAppliances::SetUp();
        g_dir = FsPath("B", "OST_FS1", "");
    }
    void TearDown() override
    {
        GetTestSeams().afterExtentCopyTask = nullptr;
        replicationtest::TwoAppliances::TearDown();
    }
    // Runs an extent copy of 8192 source bytes to a new target `dst` with `swap` done on its
    // staging file: the call's result, with what it reported as copied in `copied`.
    int CopyWithSwap(Swap swap, sts_uint64_t& copied)
    {
        stsp_image_handle_s* source = NewImage("A", "src", std::string(8192, 's'));
        stsp_image_handle_s* target = NewImage("B", "dst", std::string(4096, 't'));
        g_swap = swap;
        GetTestSeams().afterExtentCopyTask = SwapStaging;
        copied = 77;
        int rc = stspi_copy_extent_v11(target, 0, source, 0, 8192, 0, &copied);
        GetTestSeams().afterExtentCopyTask = nullptr;
        return rc;
    }
};

// A hard link to another image planted at the staging name: the other image keeps its header
// and its name, and the target does not become a second name of it.
TEST_F(ExtentCopyStaging, HardLinkAtTheStagingNameTouchesNoOtherImage)
{
    NewImage("B", "victim", std::string(4096, 'v'));
    g_victim = ImageFile("B", "victim");
    const std::string victimBefore = rest_test::ReadFile(g_victim);
    sts_uint64_t copied = 0;
    EXPECT_EQ(CopyWithSwap(Swap::kHardLink, copied), -1);
    EXPECT_EQ(copied, 0u) << "a failed copy reports bytes copied";
    struct stat victim;
    ASSERT_EQ(stat(g_victim.c_str(), &victim), 0);
    EXPECT_TRUE(rest_test::ReadFile(g_victim) == victimBefore) << "the other image's header was overwritten";
    EXPECT_EQ(victim.st_nlink, 1u) << "the other image has a second name";
    EXPECT_EQ(StagingFile(), "");
    EXPECT_TRUE(Logged("it is discarded"));
}

// A staging file cut short after the appliance reported the copy done is no success.
TEST_F(ExtentCopyStaging, ShortStagingFileIsNoSuccess)
{
    sts_uint64_t copied = 0;
    EXPECT_EQ(CopyWithSwap(Swap::kTruncate, copied), -1);
    EXPECT_EQ(copied, 0u) << "a failed copy reports bytes copied";
    EXPECT_EQ(StagingFile(), "");
    EXPECT_TRUE(Logged("it is discarded"));
}

// A FIFO at the staging name does not hold the call: it fails (in a forked host, so that a
// hang ends with the host's alarm instead of the test).
TEST_F(ExtentCopyStaging, FifoAtTheStagingNameDoesNotHang)
{
    pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        alarm(60);
        sts_uint64_t copied = 0;
        int rc = CopyWithSwap(Swap::kFifo, copied);
        _exit(rc == -1 && StagingFile().empty() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    ASSERT_TRUE(WIFEXITED(status)) << "the copy hung on the FIFO (ended by signal "
                                   << (WIFSIGNALED(status) ? WTERMSIG(status) : 0) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the copy did not fail, or left the FIFO";
}

// A hard link to another image as long as the source's copy: its length matches, yet it has
// another name and is no file of this copy.
TEST_F(ExtentCopyStaging, HardLinkOfTheCopysLengthTouchesNoOtherImage)
{
    NewImage("B", "victim", std::string(8192, 'v'));
    g_victim = ImageFile("B", "victim");
    const std::string victimBefore = rest_test::ReadFile(g_victim);
    sts_uint64_t copied = 0;
    EXPECT_EQ(CopyWithSwap(Swap::kHardLink, copied), -1);
    EXPECT_EQ(copied, 0u);
    struct stat victim;
    ASSERT_EQ(stat(g_victim.c_str(), &victim), 0);
    EXPECT_TRUE(rest_test::ReadFile(g_victim) == victimBefore) << "the other image's header was overwritten";
    EXPECT_EQ(victim.st_nlink, 1u) << "the other image has a second name";
}


}  // namespace
