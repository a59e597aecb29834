// A secure erase of the key store stays done: a change that waited for it in another thread finds the
// library stopped, another process that still holds the erased store in memory stops its change (a
// change, a repair or an export) instead of writing the store back or out, and an erase whose store
// bytes survive under a second hard link reports failure.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;

namespace {

void RemoveStoreFiles() {
    libstart::RemoveStoreFiles();
    unlink((libstart::Master() + ".erased").c_str());
}

bool AnyStoreFile() {
    return access(libstart::Master().c_str(), F_OK) == 0 || access(libstart::Backup().c_str(), F_OK) == 0;
}

// After a new start on the files as they are: the key registered before the erase is not there.
bool ErasedKeyCameBack() {
    if (libstart::Start() != 0) return true;
    uint8_t status = 0;
    bool back = TorvGetMkStatus(1, 10, &status) != 268;
    libstart::Stop();
    return back;
}

}  // namespace

TEST(KeylibStoreEraseThreads, AChangeThatWaitedForTheEraseFindsTheLibraryStopped) {
    H().logs.clear();
    Install();
    RemoveStoreFiles();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_EQ(libstart::UseNumberedKey(10), 0u);
    const std::thread::id eraser = std::this_thread::get_id();
    bool ran = false;
    uint32_t changeRc = 0;
    // The change runs at the erase's first release of thread lock 0, as a waiting thread would.
    H().onThreadUnlock = [&](size_t made) {
        if (std::this_thread::get_id() != eraser || made != 0 || ran) return;
        ran = true;
        std::thread change([&] { changeRc = libstart::UseNumberedKey(11); });
        change.join();
    };
    uint32_t erase = TorvSecureEraseKeystore();
    H().onThreadUnlock = nullptr;
    ASSERT_TRUE(ran);
    EXPECT_EQ(erase, 0u) << AllLogs();
    EXPECT_NE(changeRc, 0u) << "a change after the erase reported stored";
    EXPECT_FALSE(AnyStoreFile()) << "the erased store was written back";
    libstart::Stop();
    EXPECT_FALSE(ErasedKeyCameBack());
}

TEST(KeylibStoreErase, AnotherProcessHoldingTheErasedStoreStopsItsChange) {
    struct Road {
        const char *what;
        std::function<uint32_t()> change;
    } roads[] = {
        {"register and activate", [] { return libstart::UseNumberedKey(11); }},
        {"repair", [] {
             uint64_t repair = 0;
             (void)TorvCheckKeyStore(1, &repair);
             return (uint32_t)repair;
         }},
        // the erased keys must not leave in a new file either
        {"export", [] {
             TorvExportKsfCfg cfg = {2056, 2, 0};
             return TorvExportKsf(Path("saved.out").c_str(), &cfg);
         }},
    };
    for (const Road &road : roads) {
        SCOPED_TRACE(road.what);
        H().logs.clear();
        Install();
        RemoveStoreFiles();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        ASSERT_EQ(libstart::UseNumberedKey(10), 0u);
        libstart::Stop();
        int ready[2], go[2], result[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(go), 0);
        ASSERT_EQ(pipe(result), 0);
        pid_t other = fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            char byte = libstart::Start() == 0 ? 'r' : 'x';
            if (write(ready[1], &byte, 1) != 1 || byte != 'r' || read(go[0], &byte, 1) != 1) _exit(3);
            uint32_t rc = road.change();
            if (write(result[1], &rc, sizeof(rc)) != (ssize_t)sizeof(rc)) _exit(4);
            libstart::Stop();
            _exit(0);
        }
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1);
        ASSERT_EQ(byte, 'r');
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        EXPECT_EQ(TorvSecureEraseKeystore(), 0u) << AllLogs();
        libstart::Stop();
        ASSERT_EQ(write(go[1], "g", 1), 1);
        uint32_t rc = 0;
        ASSERT_EQ(read(result[0], &rc, sizeof(rc)), (ssize_t)sizeof(rc));
        int status = -1;
        ASSERT_EQ(waitpid(other, &status, 0), other);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (int fd : {ready[0], ready[1], go[0], go[1], result[0], result[1]}) close(fd);
        EXPECT_NE(rc, 0u) << "the other process reported its change done on the erased store";
        EXPECT_FALSE(AnyStoreFile()) << "the other process wrote the erased store back";
        EXPECT_NE(access(Path("saved.out").c_str(), F_OK), 0) << "the other process exported the erased keys";
        EXPECT_FALSE(ErasedKeyCameBack());
    }
}

TEST(KeylibStoreErase, AnEraseWhoseStoreBytesSurviveUnderASecondHardLinkReportsFailure) {
    H().logs.clear();
    Install();
    RemoveStoreFiles();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_EQ(libstart::UseNumberedKey(10), 0u);
    const std::string kept = Path("kept.ksf");
    unlink(kept.c_str());
    ASSERT_EQ(link(libstart::Master().c_str(), kept.c_str()), 0);
    EXPECT_EQ(TorvSecureEraseKeystore(), 1u) << AllLogs();
    EXPECT_NE(access(libstart::Master().c_str(), F_OK), 0) << "the master's name stayed";
    libstart::Stop();
    unlink(kept.c_str());
}
