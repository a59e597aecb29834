// What is planted at the staging name of an extent copy is looked at before it is opened: a
// FIFO (or a device) there is never opened, since opening one acts (wakes a reader, arms a
// device).
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/TestSeams.h"
#include "TwoAppliances.h"
#include "ost/sts_status.h"
#include "ost/stspi_entry_points.h"

namespace {

std::string g_shareDir;
int g_reader = -1;

std::string StagingName()
{
    std::string found;
    DIR* dir = opendir(g_shareDir.c_str());
    if (dir == nullptr) return found;
    while (dirent* entry = readdir(dir)) {
        std::string n = entry->d_name;
        if (n.rfind(".extent-copy-", 0) == 0) found = g_shareDir + "/" + n;
    }
    closedir(dir);
    return found;
}

// Someone on the share puts a FIFO with a reader at the finished staging name.
void PlantFifoWithReader()
{
    std::string staging = StagingName();
    ASSERT_FALSE(staging.empty());
    ASSERT_EQ(unlink(staging.c_str()), 0);
    ASSERT_EQ(mkfifo(staging.c_str(), 0600), 0);
    g_reader = open(staging.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(g_reader, 0);
}

class ExtentCopyDevice : public replicationtest::TwoAppliances {
protected:
    void SetUp() override
    {
        replicationtest::TwoAppliances::SetUp();
        g_shareDir = FsPath("B", "OST_FS1", "");
    }
    void TearDown() override
    {
        GetTestSeams().afterExtentCopyTask = nullptr;
        if (g_reader >= 0) close(g_reader);
        g_reader = -1;
        replicationtest::TwoAppliances::TearDown();
    }
};

TEST_F(ExtentCopyDevice, FifoAtTheStagingNameIsNotOpened)
{
    stsp_image_handle_s* source = NewImage("A", "src", std::string(8192, 's'));
    stsp_image_handle_s* target = NewImage("B", "dst", std::string(4096, 't'));
    GetTestSeams().afterExtentCopyTask = PlantFifoWithReader;
    sts_uint64_t copied = 77;
    EXPECT_EQ(stspi_copy_extent_v11(target, 0, source, 0, 8192, 0, &copied), -1);
    GetTestSeams().afterExtentCopyTask = nullptr;
    EXPECT_EQ(copied, 0u);
    ASSERT_GE(g_reader, 0);
    // A FIFO's reader sees a hang-up only once a writer opened it and went away.
    pollfd reader{g_reader, POLLIN, 0};
    ASSERT_GE(poll(&reader, 1, 0), 0);
    EXPECT_EQ(reader.revents & POLLHUP, 0) << "the copy opened the FIFO at its staging name for writing";
}

}  // namespace
