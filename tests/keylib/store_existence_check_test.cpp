// A store file whose existence check fails (an I/O error, no access) is not a missing one: a start
// never creates a new store over it. It reads the files it can and uses them, or fails with 11 when
// it can read none, and the keys registered before stay.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;

namespace {

bool HasKey(uint32_t id) {
    uint8_t status = 0;
    return TorvGetMkStatus(1, id, &status) == 0;
}

void ClearFaults() {
    H().failExistsPath.clear();
    H().failOpenPath.clear();
}

}  // namespace

TEST(KeylibStoreExistenceCheck, AFailingCheckNeverMakesTheStoreLookMissing) {
    struct Case {
        const char *what;
        const char *checkFails;  // the files whose existence check fails
        int error;
        bool copyGone;           // the backup file is removed before the start
        const char *openFails;   // the files that cannot be opened either
        uint32_t startRc;
    } cases[] = {
        {"an I/O error on both files", "master.ksf|backup.ksf", EIO, false, "", 0},
        {"an I/O error on the master, the copy gone", "master.ksf", EIO, true, "", 0},
        {"no access to both files", "master.ksf|backup.ksf", EACCES, false, "", 0},
        {"an I/O error on the master, the copy gone, the master unreadable", "master.ksf", EIO, true,
         "master.ksf", 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ClearFaults();
        H().logs.clear();
        Install();
        libstart::RemoveStoreFiles();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        ASSERT_EQ(libstart::UseNumberedKey(100), 0u);
        libstart::Stop();
        if (c.copyGone) {
            ASSERT_EQ(unlink(libstart::Backup().c_str()), 0);
        }

        H().logs.clear();
        H().failExistsPath = c.checkFails;
        H().failExistsErrno = c.error;
        H().failOpenPath = c.openFails;
        uint32_t rc = libstart::Start();
        EXPECT_EQ(rc, c.startRc) << AllLogs();
        EXPECT_FALSE(Logged("KSF not exist!")) << "a store not known to be missing was taken for a missing one";
        if (rc == 0) {
            EXPECT_TRUE(HasKey(100)) << "the start did not use the store that is there";
            libstart::Stop();
        }

        ClearFaults();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        EXPECT_TRUE(HasKey(100)) << "the key registered before was lost";
        libstart::Stop();
    }
}
