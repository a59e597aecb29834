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
    int read;  // the read of the master that fails
    uint32_t deleteOnFail;
};

class KeylibStoreReadFailure : public ::testing::TestWithParam<ReadCase> {};

// The master holds key 200, which the backup lacks (its last copy failed). A start whose read of
// the master fails takes the master as not known (as when it cannot be opened): it either fails
// with 11 or starts from the readable copy without repairing the master, with or without the
// setting that erases damaged files. The master stays as it was; the next start has key 200.
TEST_P(KeylibStoreReadFailure, AStartThatCannotReadTheMasterLeavesIt) {
    const ReadCase &c = GetParam();
    if (testsupport::FaultsLibrary() == nullptr) GTEST_SKIP() << "the fault injector is part of the normal build only";
    libstart::Options options;
    options.deleteOnFail = c.deleteOnFail;
    if (testsupport::UnderFault()) {
        Install();
        uint32_t rc = libstart::Start(options);
        EXPECT_TRUE(rc == 0 || rc == (uint32_t)TORV_E_FILE_OPEN) << rc << AllLogs();
        EXPECT_NE(AllLogs().find("A KSF read failed before the end of the file"), std::string::npos) << AllLogs();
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
    EXPECT_EQ(testsupport::RunCurrentTestUnderFault(testsupport::OneFault{"read", c.read, "EIO", "master.ksf", folder},
                                                    &hit),
              0);
    unsetenv("KEYLIB_TEST_DIR");
    EXPECT_EQ(hit.rfind("read " + std::to_string(c.read) + " /", 0), 0u) << "the fault hit: " << hit;
    EXPECT_NE(hit.find("master.ksf"), std::string::npos) << hit;
    EXPECT_TRUE(Bytes(libstart::Master()) == master) << "the master was written over";

    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_TRUE(HasKey(200)) << "the key only the master held was lost";
    EXPECT_TRUE(HasKey(10));
    libstart::Stop();
}

INSTANTIATE_TEST_SUITE_P(Reads, KeylibStoreReadFailure,
                         ::testing::Values(ReadCase{"first_read", 1, 0}, ReadCase{"third_read", 3, 0},
                                           ReadCase{"first_read_erase_damaged_set", 1, 1}),
                         [](const ::testing::TestParamInfo<ReadCase> &info) { return info.param.what; });

}  // namespace
