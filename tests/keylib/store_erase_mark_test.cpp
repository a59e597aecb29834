// The erase mark beside the master ("<master>.erased") is not always one an erase wrote whole: an
// empty or cut file, a file of other bytes, a link or a FIFO may stand at its name. A process that
// starts with such a thing there loaded the store after it, so it keeps its changes, and a new
// start finds them; a later erase still stops it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;

namespace {

std::string Mark() { return libstart::Master() + ".erased"; }

void RemoveStoreFiles() {
    libstart::RemoveStoreFiles();
    struct stat st = {};
    if (lstat(Mark().c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) rmdir(Mark().c_str());
        else unlink(Mark().c_str());
    }
}

}  // namespace

TEST(KeylibStoreEraseMark, AStartWithAForeignThingAtTheMarkKeepsItsChanges) {
    struct Case {
        const char *what;
        int (*plant)(const std::string &at);
    } cases[] = {
        {"empty file", [](const std::string &at) { WriteFile(at, {}); return 0; }},
        {"cut file", [](const std::string &at) { WriteFile(at, std::vector<uint8_t>(5, 7)); return 0; }},
        {"longer file", [](const std::string &at) { WriteFile(at, std::vector<uint8_t>(40, 9)); return 0; }},
        {"fifo", [](const std::string &at) { return mkfifo(at.c_str(), 0600); }},
        {"dangling link", [](const std::string &at) { return symlink("/nonexistent", at.c_str()); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        H().logs.clear();
        Install();
        RemoveStoreFiles();
        ASSERT_EQ(c.plant(Mark()), 0);
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        EXPECT_EQ(libstart::UseNumberedKey(10), 0u) << AllLogs();
        libstart::Stop();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        uint8_t status = 0;
        EXPECT_EQ(TorvGetMkStatus(1, 10, &status), 0u) << "the key stored beside the foreign mark was lost";
        EXPECT_EQ(libstart::UseNumberedKey(11), 0u) << AllLogs();
        libstart::Stop();
        RemoveStoreFiles();
    }
}

// The mark cannot be read for a moment (too many open files) as a process starts after an erase: the
// start stops with 11 (it could not tell a later erase from what it loads) instead of starting with a
// store that then refuses every change, and the next start works.
TEST(KeylibStoreEraseMark, AMarkUnreadableForAMomentStopsTheStartNotEveryLaterChange) {
    for (bool newStore : {false, true}) {
        SCOPED_TRACE(newStore ? "a new store after the erase" : "no store after the erase");
        H().logs.clear();
        Install();
        RemoveStoreFiles();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        ASSERT_EQ(libstart::UseNumberedKey(10), 0u);
        ASSERT_EQ(TorvSecureEraseKeystore(), 0u) << AllLogs();
        libstart::Stop();
        if (newStore) {
            ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
            libstart::Stop();
        }
        H().failOpenPath = ".erased";
        EXPECT_EQ(libstart::Start(), 11u) << AllLogs();
        libstart::Stop();
        H().failOpenPath = "";
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        EXPECT_EQ(libstart::UseNumberedKey(11), 0u) << AllLogs();
        libstart::Stop();
        RemoveStoreFiles();
    }
}
