// A start in hardware mode converts a version 2 store to version 3 as a change of the store: a key
// another process stored after the start read the files (and before the conversion wrote them) is
// kept, not written over by the converted store.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "../common/ProcLocks.h"
#include "lib_start.h"
#include "soft_hsm.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;

namespace {

using libstart::RemoveStoreFiles;

uint32_t StartHardware() {
    TorvRkCfg quick = {3650, 1000, {}};
    TorvSetDefaultRootKeyCfg(&quick);
    std::string m = libstart::Master(), b = libstart::Backup(), t = libstart::Third();
    TorvKsfName names = {m.c_str(), b.c_str(), t.c_str()};
    uint32_t flags[2] = {0, 0};
    const uint8_t param[3] = {7, 8, 9};
    return NeritInitializeHw(1, &names, 0, param, sizeof(param), flags);
}

bool HasKey(uint32_t id) {
    uint8_t status = 0;
    return TorvGetMkStatus(1, id, &status) == 0;
}

}  // namespace

TEST(KeylibHardwareStart, TheConversionToVersion3KeepsAKeyAnotherProcessStoredAfterTheStartReadTheStore) {
    H().logs.clear();
    Install();
    RemoveStoreFiles();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();  // a version 2 store
    ASSERT_EQ(libstart::UseNumberedKey(10), 0u);
    libstart::Stop();
    testsupport::HeldProcess other([] {
        if (libstart::Start() != 0) return 4;
        uint32_t rc = libstart::UseNumberedKey(20);
        libstart::Stop();
        return rc == 0 ? 0 : 5;
    });
    ASSERT_TRUE(other.Started());

    softhsm::Reset();
    NeritCallbackTable table = Table();
    softhsm::AddTo(table);
    ASSERT_EQ(NeritRegFuncEx(&table), 0u);
    H().ResetCounters();
    bool ran = false, stored = false;
    // the other process stores its key once the start let the process lock go after reading the files
    H().onProcLockTake = [&] {
        if (ran || H().procUnlocks < 1) return;
        ran = true;
        stored = other.Release() && other.EndedWell();
    };
    ASSERT_EQ(StartHardware(), 0u) << AllLogs();
    H().onProcLockTake = nullptr;
    ASSERT_TRUE(ran) << "the start took the process lock only once";
    ASSERT_TRUE(stored) << "the other process did not store its key";
    TorvRkAttr attr = {};
    ASSERT_EQ(TorvGetRootKeyInfo(&attr), 0u);
    EXPECT_EQ(attr.ksfVersion, 3);
    EXPECT_TRUE(HasKey(10));
    EXPECT_TRUE(HasKey(20)) << "the conversion wrote over the other process's key";
    libstart::Stop();

    ASSERT_EQ(StartHardware(), 0u) << AllLogs();  // what the files hold
    EXPECT_TRUE(HasKey(10));
    EXPECT_TRUE(HasKey(20)) << "the converted files lack the other process's key";
    libstart::Stop();
}
