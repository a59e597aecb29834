// The management-IP lists: storageIpList.txt (read) and usefulIp.txt (read and rewritten).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "appliance/ManageIp.h"
#include "base/TestSeams.h"
#include "rest_fixture.h"

namespace {

using rest_test::FileExists;
using rest_test::kStorageIpList;
using rest_test::kUsefulIp;
using rest_test::ReadFile;
using rest_test::WriteFile;

class ManageIpTest : public ::testing::Test {
protected:
    void SetUp() override { rest_test::PrepareProductFolders(); }
};

std::vector<std::string> OtherIps(const std::string& key, int* result = nullptr)
{
    std::vector<std::string> out;
    int rc = ost_common::GetOtherManageIp(out, key);
    if (result != nullptr) *result = rc;
    return out;
}

std::string UsefulIp(const std::string& key, const std::string& start = "")
{
    std::string out = start;
    ost_common::GetUsefulManageIp(out, key);
    return out;
}

TEST_F(ManageIpTest, StorageListFieldsTable)
{
    struct Case {
        const char* list;
        std::vector<std::string> expected;
        int result;
    } cases[] = {
        {"K 127.0.0.12 127.0.0.13\n", {"127.0.0.12", "127.0.0.13"}, 0},
        // Runs of blanks, a trailing CR or comma, one-character fields, every line of the key.
        {"K  127.0.0.12\r\nX 127.0.0.99\nK 127.0.0.13, x 127.0.0.12\n",
         {"127.0.0.12", "127.0.0.13", "127.0.0.12"}, 0},
        {"K\nK \n", {}, -1},                       // the key alone adds nothing
        {"KK 127.0.0.12\nk 127.0.0.12\n", {}, -1}, // the key must match exactly
        // A field that is not an address after its last character is cut is skipped.
        {"K 127.0.0.12/x 127.0.0.1@evil.example 127.0.0.14\n", {"127.0.0.14"}, 0},
        {"", {}, -1},
    };
    for (const Case& c : cases) {
        WriteFile(kStorageIpList, c.list);
        int rc = 99;
        EXPECT_EQ(OtherIps("K", &rc), c.expected) << c.list;
        EXPECT_EQ(rc, c.result) << c.list;
    }
}

TEST_F(ManageIpTest, MissingStorageListGivesNothing)
{
    int rc = 0;
    EXPECT_TRUE(OtherIps("K", &rc).empty());
    EXPECT_EQ(rc, -1);
    // The list is optional: its absence is no error.
    EXPECT_NE(rest_test::LogText().find("][DBG][Failed to read config file /opt/Velmora/conf/storageIpList.txt]"),
              std::string::npos);
}

// Something at the list's path that cannot be read as the list is a fault, not an absent list.
TEST_F(ManageIpTest, UnreadableStorageListIsAnError)
{
    struct Case {
        const char* name;
        bool directory;  // else a link to nothing
    } cases[] = {{"a directory", true}, {"a dangling link", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.directory ? mkdir(kStorageIpList, 0755) : symlink("/nonexistent-list", kStorageIpList), 0);
        const std::string record = "][ERR][Failed to read config file /opt/Velmora/conf/storageIpList.txt]";
        const size_t before = rest_test::LogText().size();
        int rc = 0;
        EXPECT_TRUE(OtherIps("K", &rc).empty());
        EXPECT_EQ(rc, -1);
        EXPECT_NE(rest_test::LogText().find(record, before), std::string::npos) << rest_test::LogText();
        ASSERT_EQ(c.directory ? rmdir(kStorageIpList) : unlink(kStorageIpList), 0);
    }
}

TEST_F(ManageIpTest, UsefulLookupTable)
{
    struct Case {
        const char* file;
        const char* expected;  // "" = start value kept
    } cases[] = {
        {"K 127.0.0.12\n", "127.0.0.12"},
        {"K 127.0.0.12\nK 127.0.0.13\n", "127.0.0.13"},   // the last line of the key wins
        {"K 127.0.0.12\r\n", "127.0.0.12"},                 // a trailing CR is dropped
        {"K 127.0.0.12 extra\n", "127.0.0.12"},
        {"KK 127.0.0.12\nK\n", ""},
        {"K a/b\n", ""},                                    // not an address: ignored
        {"", ""},
    };
    for (const Case& c : cases) {
        WriteFile(kUsefulIp, c.file);
        EXPECT_EQ(UsefulIp("K", "start"), *c.expected ? c.expected : "start") << c.file;
    }
    unlink(kUsefulIp);
    EXPECT_EQ(UsefulIp("K", "start"), "start");
}

TEST_F(ManageIpTest, FirstLoginCreatesTheFile)
{
    ost_common::ModifyUsefulManageIp("127.0.0.12", "K");
    EXPECT_EQ(ReadFile(kUsefulIp), "K 127.0.0.12\n");
    EXPECT_FALSE(FileExists(std::string(kUsefulIp) + ".tmp"));
}

TEST_F(ManageIpTest, RewriteTable)
{
    struct Case {
        const char* before;
        const char* ip;
        const char* after;
    } cases[] = {
        {"", "127.0.0.12", "K 127.0.0.12\n"},                                  // empty file
        {"A 127.0.0.1\nK 127.0.0.12\nB 127.0.0.2\n", "127.0.0.13",
         "A 127.0.0.1\nK 127.0.0.13\nB 127.0.0.2\n"},                           // replaced in place
        {"A 127.0.0.1\nplain\n", "127.0.0.13", "A 127.0.0.1\nplain\nK 127.0.0.13\n"},  // appended
        // Two lines of the key: the first is compared and replaced, the last is looked up.
        {"K 127.0.0.1\nK 127.0.0.2\n", "127.0.0.3", "K 127.0.0.3\nK 127.0.0.2\n"},
        // A CR-ended line names the same address: nothing to change.
        {"K 127.0.0.12\r\n", "127.0.0.12", "K 127.0.0.12\r\n"},
    };
    for (const Case& c : cases) {
        WriteFile(kUsefulIp, c.before);
        ost_common::ModifyUsefulManageIp(c.ip, "K");
        EXPECT_EQ(ReadFile(kUsefulIp), c.after) << c.before;
    }
}

TEST_F(ManageIpTest, SameAddressLeavesTheFileUntouched)
{
    WriteFile(kUsefulIp, "K 127.0.0.1\nK 127.0.0.2\n");
    struct stat before;
    ASSERT_EQ(stat(kUsefulIp, &before), 0);
    ost_common::ModifyUsefulManageIp("127.0.0.1", "K");
    struct stat after;
    ASSERT_EQ(stat(kUsefulIp, &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(UsefulIp("K"), "127.0.0.2");
}

TEST_F(ManageIpTest, NothingRecordedUnderAnEmptyKeyOrRefusedText)
{
    WriteFile(kUsefulIp, "A 127.0.0.1\n");
    ost_common::ModifyUsefulManageIp("127.0.0.12", "");
    ost_common::ModifyUsefulManageIp("", "K");
    ost_common::ModifyUsefulManageIp("127.0.0.12\r", "K");
    ost_common::ModifyUsefulManageIp("127.0.0.12", "K x");
    EXPECT_EQ(ReadFile(kUsefulIp), "A 127.0.0.1\n");
}

TEST_F(ManageIpTest, ModeOfTheFileIsKept)
{
    WriteFile(kUsefulIp, "A 127.0.0.1\n");
    ASSERT_EQ(chmod(kUsefulIp, 0640), 0);
    ost_common::ModifyUsefulManageIp("127.0.0.12", "K");
    struct stat st;
    ASSERT_EQ(stat(kUsefulIp, &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

size_t Count(const std::string& text, const std::string& part)
{
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

// usefulIp.txt goes through the plug-in's one replacer: a link at its name is neither followed
// for the mode nor replaced, and the folder is flushed after the rename (a failing folder flush
// is a failed write).
TEST_F(ManageIpTest, RewriteGoesThroughTheOneReplacer)
{
    const std::string target = std::string(rest_test::kConfDir) + "/elsewhere.txt";
    WriteFile(target, "A 127.0.0.1\n");
    ASSERT_EQ(chmod(target.c_str(), 0640), 0);
    ASSERT_EQ(symlink(target.c_str(), kUsefulIp), 0);
    ost_common::ModifyUsefulManageIp("127.0.0.12", "K");
    struct stat st;
    ASSERT_EQ(lstat(kUsefulIp, &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(ReadFile(target), "A 127.0.0.1\n");
    EXPECT_EQ(Count(rest_test::LogText(), "Write file " + std::string(kUsefulIp) + " Failed!"), 1u);
    ASSERT_EQ(unlink(kUsefulIp), 0);

    GetTestSeams().failReplaceFlush = ReplaceFlush::Folder;
    ost_common::ModifyUsefulManageIp("127.0.0.13", "K");
    GetTestSeams().failReplaceFlush = ReplaceFlush::None;
    EXPECT_EQ(ReadFile(kUsefulIp), "K 127.0.0.13\n");
    EXPECT_EQ(Count(rest_test::LogText(), "Write file " + std::string(kUsefulIp) + " Failed!"), 2u);
    EXPECT_FALSE(FileExists(std::string(kUsefulIp) + ".tmp"));
}

// Processes that record different servers at the same time lose none of them.
TEST(ManageIpProcesses, ConcurrentWritersLoseNoLine)
{
    rest_test::PrepareProductFolders();
    const int kProcesses = 4;
    const int kKeys = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int k = 0; k < kKeys; ++k) {
                ost_common::ModifyUsefulManageIp("127.0.0." + std::to_string(k + 1),
                                                 "S" + std::to_string(p) + "-" + std::to_string(k));
            }
            _exit(0);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcesses; ++p) {
        for (int k = 0; k < kKeys; ++k) {
            EXPECT_EQ(UsefulIp("S" + std::to_string(p) + "-" + std::to_string(k)),
                      "127.0.0." + std::to_string(k + 1));
        }
    }
}

}  // namespace
