// A folder sync that fails after a new file was renamed over its name: readers already see the new
// contents, so the change stands and is reported done; what a call reports and what a new start (or
// an import of the written file) finds agree.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "lib_start.h"
#include "nerit_file_replace.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;

namespace {

int FailingFolderSync(int) {
    errno = EIO;
    return -1;
}

using libstart::RemoveStoreFiles;

}  // namespace

TEST(KeylibFolderSync, AChangeWhoseFolderSyncFailsAfterItsRenameIsReportedAsTheFilesHoldIt) {
    Install();
    const std::string exported = Path("all.ksf");
    struct Road {
        const char *what;
        std::function<uint32_t()> change;
        std::function<bool()> heldAfterRestart;
    } roads[] = {
        {"register and activate", [] { return libstart::UseNumberedKey(10); },
         [] {
             uint8_t status = 0;
             return TorvGetMkStatus(1, 10, &status) == 0 && status == 1;
         }},
        {"generate the whole store", [&] { return TorvGenerateKsfAll(exported.c_str()); },
         [&] {
             TorvImportKsfCfg cfg = {2056, 2, 2, 2};
             return access(exported.c_str(), F_OK) == 0 && TorvImportKsf(exported.c_str(), &cfg) == 0;
         }},
    };
    for (const Road &road : roads) {
        SCOPED_TRACE(road.what);
        H().logs.clear();
        Install();
        RemoveStoreFiles();
        unlink(exported.c_str());
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        NeritSetFolderSync(FailingFolderSync);
        uint32_t rc = road.change();
        NeritSetFolderSync(nullptr);
        libstart::Stop();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        bool held = road.heldAfterRestart();
        EXPECT_TRUE(held) << "the renamed file was lost";
        EXPECT_EQ(rc, 0u) << "reported failed although the files hold the change";
        EXPECT_TRUE(Logged("Sync folder of a replaced file failed")) << AllLogs();
        libstart::Stop();
    }
}
