// A store file whose read fails for a moment (EIO from the disk) is not a damaged one: a start in
// that moment fails and writes nothing over it, so the keys only that file holds stay. The read
// fails for real, in a child run of the case under the test bed's fault injector.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "../common/UnderFault.h"
#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;

namespace {

std::string Bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void PutBytes(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

bool HasKey(uint32_t id) {
    uint8_t status = 0;
    return TorvGetMkStatus(1, id, &status) == 0;
}

struct ReadCase {
    const char *what;
    const char *call;  // the call that fails with EIO: "read" (of the master), or "stat" (a look)
    int n;             // which of those calls on a path holding "master.ksf"
    const char *file;  // the name it fails on
    uint32_t deleteOnFail;
    bool hostCannotOpen = false;  // the host's open of the master fails (too many open files)
};

class KeylibStoreReadFailure : public ::testing::TestWithParam<ReadCase> {};

// The master holds key 200, which the backup lacks (its last copy failed). A start whose look for
// an erase cut short ("<name>.erasing") fails neither erases the store nor uses it. A start whose read of
// the master fails (or whose look at a master the host cannot open fails) takes the master as
// not known (as when it cannot be opened): it either fails
// with 11 or starts from the readable copy without repairing the master, with or without the
// setting that erases damaged files. The master stays as it was; the next start has key 200.
TEST_P(KeylibStoreReadFailure, AStartThatCannotReadTheMasterLeavesIt) {
    const ReadCase &c = GetParam();
    if (testsupport::FaultsLibrary() == nullptr) GTEST_SKIP() << "the fault injector is part of the normal build only";
    libstart::Options options;
    options.deleteOnFail = c.deleteOnFail;
    if (testsupport::UnderFault()) {
        Install();
        if (c.hostCannotOpen) {
            H().failOpenPath = libstart::Master();  // not its erase mark, nor a new file over it
            H().failOpenWholePath = true;
        }
        uint32_t rc = libstart::Start(options);
        EXPECT_TRUE(rc == 0 || rc == (uint32_t)TORV_E_FILE_OPEN) << rc << AllLogs();
        if (std::string(c.call) == "read") {
            EXPECT_NE(AllLogs().find("A KSF read failed before the end of the file"), std::string::npos) << AllLogs();
        }
        if (rc == 0) libstart::Stop();
        return;
    }
    Install();
    libstart::RemoveStoreFiles();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_EQ(libstart::UseNumberedKey(10), 0u);
    libstart::Stop();
    const std::string olderBackup = Bytes(libstart::Backup());
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_EQ(libstart::UseNumberedKey(200), 0u);
    libstart::Stop();
    PutBytes(libstart::Backup(), olderBackup);  // the backup copy of key 200 failed
    const std::string master = Bytes(libstart::Master());

    const std::string folder = libstart::Master().substr(0, libstart::Master().rfind('/'));
    ASSERT_EQ(setenv("KEYLIB_TEST_DIR", folder.c_str(), 1), 0);
    std::string hit;
    EXPECT_EQ(testsupport::RunCurrentTestUnderFault(testsupport::OneFault{c.call, c.n, "EIO", "master.ksf", folder},
                                                    &hit),
              0);
    unsetenv("KEYLIB_TEST_DIR");
    EXPECT_EQ(hit.rfind(std::string(c.call) + " " + std::to_string(c.n) + " /", 0), 0u) << "the fault hit: " << hit;
    EXPECT_EQ(hit.substr(hit.rfind('/') + 1, hit.find_last_not_of(" \n") - hit.rfind('/')), c.file) << hit;
    EXPECT_TRUE(Bytes(libstart::Master()) == master) << "the master was written over";

    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_TRUE(HasKey(200)) << "the key only the master held was lost";
    EXPECT_TRUE(HasKey(10));
    libstart::Stop();
}

INSTANTIATE_TEST_SUITE_P(Reads, KeylibStoreReadFailure,
                         ::testing::Values(ReadCase{"first_read", "read", 1, "master.ksf", 0},
                                           ReadCase{"third_read", "read", 3, "master.ksf", 0},
                                           ReadCase{"first_read_erase_damaged_set", "read", 1, "master.ksf", 1},
                                           ReadCase{"look_after_failed_open", "stat", 6, "master.ksf", 0, true},
                                           ReadCase{"look_after_failed_open_erase_damaged_set", "stat", 6, "master.ksf",
                                                    1, true},
                                           ReadCase{"look_for_an_asked_erase", "stat", 2, "master.ksf.erase-asked", 0},
                                           ReadCase{"look_for_an_erase_cut_short", "stat", 3, "master.ksf.erasing", 0}),
                         [](const ::testing::TestParamInfo<ReadCase> &info) { return info.param.what; });

}  // namespace
