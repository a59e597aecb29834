// A write killed after its new file was synced leaves "<master>.new" holding a whole key store: start-up
// removes it, and a secure erase of the key store leaves none behind.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib_start.h"
#include "nerit_file_replace.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {
uint32_t UseKey(uint32_t id) { return libstart::UseNumberedKey(id); }
void KillAtSynced(uint32_t step, const char *name) {
    if (step == NERIT_REPLACE_SYNCED && libstart::Master() == name) _exit(0);
}
void RemoveStoreFiles() {
    for (const std::string &f : {libstart::Master(), libstart::Backup(), libstart::Third()}) {
        unlink(f.c_str());
        unlink((f + ".new").c_str());
    }
}
// Leaves the new file of a master write killed after its sync.
Bytes KilledWriteLeftover() {
    pid_t p = fork();
    if (p < 0) return {};
    if (p == 0) {
        if (libstart::Start() != 0 || UseKey(10) != 0) _exit(4);
        NeritSetReplaceSeam(KillAtSynced);
        (void)UseKey(11);
        _exit(5);
    }
    int status = -1;
    if (waitpid(p, &status, 0) != p || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return ReadFile(libstart::Master() + ".new");
}
}  // namespace

TEST(KeylibStoreLeftovers, StartRemovesANewFileOfAKilledWrite) {
    H().logs.clear();
    Install();
    RemoveStoreFiles();
    const std::string leftover = libstart::Master() + ".new";
    ASSERT_FALSE(KilledWriteLeftover().empty()) << "no leftover";
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_NE(access(leftover.c_str(), F_OK), 0) << "start kept the leftover";
    uint8_t st = 0;
    EXPECT_EQ(TorvGetMkStatus(1, 10, &st), 0u);
    libstart::Stop();
}

TEST(KeylibStoreLeftovers, SecureEraseLeavesNoNewFileOfAKilledWrite) {
    H().logs.clear();
    Install();
    RemoveStoreFiles();
    const std::string leftover = libstart::Master() + ".new";
    Bytes stored = KilledWriteLeftover();
    ASSERT_FALSE(stored.empty()) << "no leftover";
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    WriteFile(leftover, stored);  // a write killed after this start
    EXPECT_EQ(TorvSecureEraseKeystore(), 0u);
    EXPECT_NE(access(leftover.c_str(), F_OK), 0) << "the erased store survives in " << leftover;
    libstart::Stop();
}

#include <sys/stat.h>
// A file linked at "<master>.new" between the removal of a leftover and the open of the new file (a
// hard link to another, longer file) is never written through: the store write either succeeds with
// a master of its own or fails, and the other file keeps its bytes.
TEST(KeylibStoreLeftovers, AFileLinkedAtTheNewNameIsNotWrittenThrough) {
    H().logs.clear();
    Install();
    RemoveStoreFiles();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    const std::string planted = libstart::Master() + ".new", other = Path("other.bin");
    const Bytes otherBytes(8192, 'x');
    WriteFile(other, otherBytes);
    bool done = false;
    H().onOpen = [&](const std::string &path, unsigned) {
        if (path != planted || done) return;
        done = true;
        (void)link(other.c_str(), planted.c_str());
    };
    uint32_t rc = UseKey(10);
    H().onOpen = nullptr;
    ASSERT_TRUE(done);
    EXPECT_EQ(ReadFile(other), otherBytes) << "written through the planted link, rc " << rc;
    struct stat st = {}, os = {};
    ASSERT_EQ(stat(libstart::Master().c_str(), &st), 0);
    ASSERT_EQ(stat(other.c_str(), &os), 0);
    EXPECT_NE(st.st_ino, os.st_ino) << "the planted file became the master";
    libstart::Stop();
    unlink(planted.c_str());
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    uint8_t s = 0;
    EXPECT_EQ(TorvGetMkStatus(1, 10, &s), rc == 0 ? 0u : 268u);
    libstart::Stop();
    unlink(other.c_str());
}
