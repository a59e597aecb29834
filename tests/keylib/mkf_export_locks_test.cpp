// A master-key file export derives its keys from the password before it takes the library's
// locks, as the import does: other threads' and processes' key changes never wait for the
// derivation, whatever its count.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"
#include "torv_mkf.h"

using namespace testhost;

TEST(KeylibMkfExportLocks, TheSaltsAndKeysAreMadeBeforeTheProcessLockIsTaken) {
    H().logs.clear();
    Install();
    libstart::RemoveStoreFiles();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_EQ(libstart::UseNumberedKey(10), 0u);
    const std::string file = Path("export.mkf");
    unlink(file.c_str());
    const uint8_t password[] = "export password";
    const int before = H().randomCalls;
    int randomAtFirstTake = -1;
    H().onProcLockTake = [&] {
        if (randomAtFirstTake < 0) randomAtFirstTake = H().randomCalls;
    };
    EXPECT_EQ(TorvExportMkFileEx(2, file.c_str(), password, sizeof(password) - 1, 1000), 0u) << AllLogs();
    H().onProcLockTake = nullptr;
    ASSERT_GE(randomAtFirstTake, 0) << "the export took no process lock";
    EXPECT_GT(randomAtFirstTake, before) << "the export's salts, and the keys derived from them, came under the lock";
    EXPECT_EQ(TorvImportMkFileEx(file.c_str(), password, sizeof(password) - 1), 0u) << AllLogs();
    libstart::Stop();
    unlink(file.c_str());
}
