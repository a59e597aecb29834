// What a secure erase of the key store reports is what it did: an erase that cannot leave its
// mark erases nothing (the store stays whole and in use), a store file already gone counts as
// erased, a retry after an erase cut short completes it, and a store half overwritten by an erase
// that failed midway is never used: the next start finishes the erase.
#include <errno.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "../common/UnderFault.h"
#include "lib_start.h"
#include "nerit_file_replace.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;

namespace {

void RemoveStoreFiles() {
    libstart::RemoveStoreFiles();
    for (const std::string &f : {libstart::Master(), libstart::Backup()}) {
        unlink((f + ".erasing").c_str());
        unlink((f + ".erase-kept").c_str());
    }
    unlink((libstart::Master() + ".erased").c_str());
}

bool Exists(const std::string &path) { return access(path.c_str(), F_OK) == 0; }

std::string Bytes(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool HasKey(uint32_t id) {
    uint8_t status = 0;
    return TorvGetMkStatus(1, id, &status) == 0;
}

int FailingFolderSync(int) {
    errno = EIO;
    return -1;
}

void StartWithKey10() {
    H().logs.clear();
    Install();
    RemoveStoreFiles();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_EQ(libstart::UseNumberedKey(10), 0u);
}

}  // namespace

// The mark's new file cannot be opened (no descriptor left) or written (a full disk, EIO): the
// erase fails and every store file stays as it was; the library goes on with the store.
TEST(KeylibStoreEraseOutcome, AnEraseThatCannotLeaveItsMarkErasesNothing) {
    struct Case {
        const char *what;
        std::function<void(const std::string &)> fail;
    } cases[] = {
        {"mark not opened", [](const std::string &text) { H().failOpenPath = text; }},
        {"mark not written", [](const std::string &text) { H().failWritePath = text; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StartWithKey10();
        const std::string master = Bytes(libstart::Master());
        const std::string backup = Bytes(libstart::Backup());
        c.fail(".erased");
        EXPECT_NE(TorvSecureEraseKeystore(), 0u);
        c.fail("");
        EXPECT_TRUE(Bytes(libstart::Master()) == master) << "the master was erased";
        EXPECT_TRUE(Bytes(libstart::Backup()) == backup) << "the backup was erased";
        EXPECT_FALSE(Exists(libstart::Master() + ".erased"));
        EXPECT_EQ(libstart::UseNumberedKey(11), 0u) << AllLogs();
        libstart::Stop();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        EXPECT_TRUE(HasKey(10));
        EXPECT_TRUE(HasKey(11));
        libstart::Stop();
    }
}

// A store file gone before the erase (a failed backup copy) counts as erased; an erase cut short
// (the master's bytes kept under a second name) reports failure, and its retry completes it.
TEST(KeylibStoreEraseOutcome, AFileAlreadyGoneIsErasedAndARetryCompletes) {
    struct Case {
        const char *what;
        bool backupGone;
        bool cutShort;
    } cases[] = {
        {"backup already gone", true, false},
        {"retry after an erase cut short", false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        StartWithKey10();
        const std::string kept = Path("kept.ksf");
        unlink(kept.c_str());
        if (c.backupGone) ASSERT_EQ(unlink(libstart::Backup().c_str()), 0);
        if (c.cutShort) {
            ASSERT_EQ(link(libstart::Master().c_str(), kept.c_str()), 0);
            EXPECT_EQ(TorvSecureEraseKeystore(), 1u) << AllLogs();
            ASSERT_EQ(unlink(kept.c_str()), 0);
        }
        EXPECT_EQ(TorvSecureEraseKeystore(), 0u) << AllLogs();
        EXPECT_FALSE(Exists(libstart::Master()));
        EXPECT_FALSE(Exists(libstart::Backup()));
        libstart::Stop();
        // The library was finalised by the erase: a new start makes a new store without key 10.
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        EXPECT_FALSE(HasKey(10));
        libstart::Stop();
    }
}

// The master's overwrite fails midway (EIO from the disk, for real: the case runs again in a child
// under the test bed's fault injector). The erase reports failure; the next start takes no
// half-erased store but finishes the erase and makes a new store, without the erased key.
TEST(KeylibStoreEraseOutcome, AStoreHalfOverwrittenByAFailedEraseIsFinishedNotUsed) {
    if (testsupport::FaultsLibrary() == nullptr) GTEST_SKIP() << "the fault injector is part of the normal build only";
    if (testsupport::UnderFault()) {
        Install();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        EXPECT_NE(TorvSecureEraseKeystore(), 0u) << AllLogs();
        libstart::Stop();
        return;
    }
    StartWithKey10();
    libstart::Stop();
    const std::string folder = libstart::Master().substr(0, libstart::Master().rfind('/'));
    ASSERT_EQ(setenv("KEYLIB_TEST_DIR", folder.c_str(), 1), 0);
    std::string hit;
    EXPECT_EQ(testsupport::RunCurrentTestUnderFault(testsupport::OneFault{"write", 1, "EIO", "master.ksf.erasing", folder},
                                                    &hit),
              0);
    unsetenv("KEYLIB_TEST_DIR");
    EXPECT_EQ(hit.rfind("write 1 /", 0), 0u) << "the fault hit: " << hit;

    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_FALSE(HasKey(10)) << "a half-erased store was used";
    libstart::Stop();
    EXPECT_FALSE(Exists(libstart::Master() + ".erasing"));
    EXPECT_FALSE(Exists(libstart::Backup() + ".erasing"));
}

// An erase that could only remove a store file's name (its bytes have a second hard link) reports
// failure, and so does every retry while those bytes still have that other name.
TEST(KeylibStoreEraseOutcome, ARetryNeverCallsDoneAStoreWhoseBytesSurviveUnderAnotherName) {
    StartWithKey10();
    const std::string kept = Path("kept.ksf");
    unlink(kept.c_str());
    ASSERT_EQ(link(libstart::Master().c_str(), kept.c_str()), 0);
    EXPECT_EQ(TorvSecureEraseKeystore(), 1u) << AllLogs();
    EXPECT_NE(TorvSecureEraseKeystore(), 0u) << "the retry reports the erase done while " << kept << " holds the master";
    EXPECT_TRUE(Exists(kept));
    unlink(kept.c_str());
    libstart::Stop();
}

// Killed after taking the master out of use and before the backup: the next start completes the
// erase of the whole store and makes a new one; the untouched backup never brings the store back.
TEST(KeylibStoreEraseOutcome, AStartAfterAnEraseKilledBetweenItsRenamesUsesNoFileOfTheErasedStore) {
    StartWithKey10();
    libstart::Stop();
    ASSERT_EQ(rename(libstart::Master().c_str(), (libstart::Master() + ".erasing").c_str()), 0);
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_FALSE(HasKey(10)) << "the store an erase was taking out of use came back from its backup";
    libstart::Stop();
}

// The renames that take the store files out of use cannot be made durable (the folder sync fails):
// nothing is overwritten, for a power loss could bring a store name back over half-erased bytes;
// the erase reports failure and its retry completes it.
TEST(KeylibStoreEraseOutcome, NothingIsOverwrittenBeforeTheRenamesOutOfUseAreDurable) {
    StartWithKey10();
    const std::string master = Bytes(libstart::Master());
    NeritSetFolderSync(FailingFolderSync);
    EXPECT_EQ(TorvSecureEraseKeystore(), 1u) << AllLogs();
    NeritSetFolderSync(nullptr);
    EXPECT_FALSE(Exists(libstart::Master()));
    EXPECT_TRUE(Bytes(libstart::Master() + ".erasing") == master) << "overwritten before its rename was durable";
    EXPECT_EQ(TorvSecureEraseKeystore(), 0u) << AllLogs();
    EXPECT_FALSE(Exists(libstart::Master() + ".erasing"));
    EXPECT_FALSE(Exists(libstart::Backup() + ".erasing"));
    libstart::Stop();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_FALSE(HasKey(10));
    libstart::Stop();
}

// The store file whose bytes survive an erase under another name stays as the erase's proof; it
// never makes a later start erase the new store made after the erase.
TEST(KeylibStoreEraseOutcome, BytesThatSurvivedAnEraseNeverEraseTheNextStore) {
    StartWithKey10();
    const std::string kept = Path("kept.ksf");
    unlink(kept.c_str());
    ASSERT_EQ(link(libstart::Master().c_str(), kept.c_str()), 0);
    EXPECT_EQ(TorvSecureEraseKeystore(), 1u) << AllLogs();
    libstart::Stop();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_FALSE(HasKey(10));
    ASSERT_EQ(libstart::UseNumberedKey(11), 0u) << AllLogs();
    libstart::Stop();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_TRUE(HasKey(11)) << "the store made after the erase was erased by a start";
    libstart::Stop();
    unlink(kept.c_str());
}
