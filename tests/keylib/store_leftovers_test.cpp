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
uint32_t UseKey(uint32_t id) {
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = (uint8_t)(id * 7 + i);
    return libstart::UseKnownKey(1, id, key, sizeof(key));
}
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
