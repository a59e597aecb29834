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
    unlink((libstart::Master() + ".erase-asked").c_str());
}

/* What a secure erase killed after its mark and its first rename out of use leaves: the master
 * taken out of use, the record that the erase was asked, the backup untouched. */
void LeaveEraseKilledBetweenRenames() {
    ASSERT_EQ(rename(libstart::Master().c_str(), (libstart::Master() + ".erasing").c_str()), 0);
    std::ofstream asked(libstart::Master() + ".erase-asked");
    ASSERT_TRUE(asked.good());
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

/* Folder syncs that succeed while syncsLeft lasts, then fail. */
int syncsLeft = 0;
int FolderSyncFailingLater(int fd) {
    if (syncsLeft-- > 0) return fsync(fd);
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
        if (c.backupGone) {
            ASSERT_EQ(unlink(libstart::Backup().c_str()), 0);
        }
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

// An erase that could only remove a store file's name (its bytes have a second hard link, or the
// store name is a symbolic link to them) reports failure, and so does every retry while those bytes
// still have that other name; the bytes are never written through the link.
TEST(KeylibStoreEraseOutcome, ARetryNeverCallsDoneAStoreWhoseBytesSurviveUnderAnotherName) {
    for (bool symbolic : {false, true}) {
        SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
        StartWithKey10();
        const std::string kept = Path("kept.ksf");
        unlink(kept.c_str());
        if (symbolic) {
            ASSERT_EQ(rename(libstart::Master().c_str(), kept.c_str()), 0);
            ASSERT_EQ(symlink(kept.c_str(), libstart::Master().c_str()), 0);
        } else {
            ASSERT_EQ(link(libstart::Master().c_str(), kept.c_str()), 0);
        }
        const std::string bytes = Bytes(kept);
        EXPECT_EQ(TorvSecureEraseKeystore(), 1u) << AllLogs();
        EXPECT_NE(TorvSecureEraseKeystore(), 0u) << "the retry reports the erase done while " << kept
                                                 << " holds the master";
        EXPECT_TRUE(Bytes(kept) == bytes) << "written through the other name";
        unlink(kept.c_str());
        libstart::Stop();
    }
}

// Killed after taking the master out of use and before the backup: the next start completes the
// erase of the whole store and makes a new one; the untouched backup never brings the store back.
TEST(KeylibStoreEraseOutcome, AStartAfterAnEraseKilledBetweenItsRenamesUsesNoFileOfTheErasedStore) {
    StartWithKey10();
    libstart::Stop();
    LeaveEraseKilledBetweenRenames();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_FALSE(HasKey(10)) << "the store an erase was taking out of use came back from its backup";
    EXPECT_FALSE(Exists(libstart::Master() + ".erase-asked")) << "a next start would erase the new store";
    libstart::Stop();
}

// The renames that take the store files out of use cannot be made durable (the folder sync fails):
// nothing is overwritten, for a power loss could bring a store name back over half-erased bytes;
// the erase reports failure and its retry completes it.
TEST(KeylibStoreEraseOutcome, NothingIsOverwrittenBeforeTheRenamesOutOfUseAreDurable) {
    StartWithKey10();
    const std::string master = Bytes(libstart::Master());
    syncsLeft = 2; /* the erase mark and the record that the erase was asked */
    NeritSetFolderSync(FolderSyncFailingLater);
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

// The backup's rename out of use fails (EIO), the master's succeeded: the erase reports failure
// and overwrites nothing; the next start completes it and never brings the store back from the
// untouched backup.
TEST(KeylibStoreEraseOutcome, AnEraseWhoseBackupCannotBeTakenOutOfUseIsCompletedByTheNextStart) {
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
    EXPECT_EQ(testsupport::RunCurrentTestUnderFault(
                  testsupport::OneFault{"rename", 1, "EIO", "backup.ksf.erasing", folder}, &hit),
              0);
    unsetenv("KEYLIB_TEST_DIR");
    EXPECT_EQ(hit.rfind("rename 1 /", 0), 0u) << "the fault hit: " << hit;
    EXPECT_FALSE(Exists(libstart::Master()));
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_FALSE(HasKey(10)) << "the store the erase was asked to erase came back from its backup";
    libstart::Stop();
}

// The master's bytes have a second hard link; one look (lstat) at "master.ksf.erasing" fails while
// the erase asks whether its bytes have another name. The erase reports failure and removes
// nothing; no retry then calls the erase done while the bytes survive.
TEST(KeylibStoreEraseOutcome, AFailedLookNeverLosesTheProofThatBytesSurvive) {
    if (testsupport::FaultsLibrary() == nullptr) GTEST_SKIP() << "the fault injector is part of the normal build only";
    if (testsupport::UnderFault()) {
        Install();
        const std::string kept = Path("kept.ksf");
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        EXPECT_NE(TorvSecureEraseKeystore(), 0u) << AllLogs();
        EXPECT_NE(TorvSecureEraseKeystore(), 0u) << "the retry calls the erase done while " << kept
                                                 << " holds the master's bytes";
        libstart::Stop();
        return;
    }
    StartWithKey10();
    const std::string kept = Path("kept.ksf");
    unlink(kept.c_str());
    ASSERT_EQ(link(libstart::Master().c_str(), kept.c_str()), 0);
    libstart::Stop();
    const std::string folder = libstart::Master().substr(0, libstart::Master().rfind('/'));
    ASSERT_EQ(setenv("KEYLIB_TEST_DIR", folder.c_str(), 1), 0);
    std::string hit;
    EXPECT_EQ(testsupport::RunCurrentTestUnderFault(
                  testsupport::OneFault{"stat", 5, "EIO", "master.ksf.erasing", folder}, &hit),
              0);
    unsetenv("KEYLIB_TEST_DIR");
    EXPECT_EQ(hit.rfind("stat 5 /", 0), 0u) << "the fault hit: " << hit;
    EXPECT_TRUE(Exists(kept));
    unlink(kept.c_str());
}

// A start's erase of damaged files (no secure erase asked) killed after its first rename leaves
// "master.ksf.erasing"; another process that holds the store writes it back, as that erase means
// it to. The next start only finishes the leftover and keeps the written-back store.
TEST(KeylibStoreEraseOutcome, AStoreWrittenAfterAnEraseLeftoverIsKeptByTheNextStart) {
    StartWithKey10();
    ASSERT_EQ(rename(libstart::Master().c_str(), (libstart::Master() + ".erasing").c_str()), 0);
    ASSERT_EQ(libstart::UseNumberedKey(11), 0u) << AllLogs();
    ASSERT_TRUE(Exists(libstart::Master()));
    libstart::Stop();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_TRUE(HasKey(11)) << "a start erased the store written after the leftover";
    libstart::Stop();
}

// The start's look at a "master.ksf.erasing" that is there fails (EIO). The start neither uses the
// store nor erases anything; the next start completes the erase.
TEST(KeylibStoreEraseOutcome, AFailedLookAtAnEraseLeftoverStopsTheStart) {
    if (testsupport::FaultsLibrary() == nullptr) GTEST_SKIP() << "the fault injector is part of the normal build only";
    if (testsupport::UnderFault()) {
        Install();
        uint32_t rc = libstart::Start();
        EXPECT_EQ(rc, (uint32_t)TORV_E_FILE_OPEN) << AllLogs();
        if (rc == 0) {
            EXPECT_FALSE(HasKey(10)) << "the store an erase was taking out of use came back from its backup";
            libstart::Stop();
        }
        return;
    }
    StartWithKey10();
    libstart::Stop();
    LeaveEraseKilledBetweenRenames();
    const std::string folder = libstart::Master().substr(0, libstart::Master().rfind('/'));
    ASSERT_EQ(setenv("KEYLIB_TEST_DIR", folder.c_str(), 1), 0);
    std::string hit;
    EXPECT_EQ(testsupport::RunCurrentTestUnderFault(
                  testsupport::OneFault{"stat", 1, "EIO", "master.ksf.erasing", folder}, &hit),
              0);
    unsetenv("KEYLIB_TEST_DIR");
    EXPECT_EQ(hit.rfind("stat 1 /", 0), 0u) << "the fault hit: " << hit;
    EXPECT_TRUE(Exists(libstart::Master() + ".erasing"));
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_FALSE(HasKey(10));
    libstart::Stop();
}

namespace {

struct TakeOutCase {
    const char *what;
    const char *kind;   // the call that fails with EIO
    int n;              // which of those calls on a path holding "master.ksf"
    const char *file;   // the name the injector reports (a rename's new name)
    bool duringStart;   // the start completes an erase asked earlier; else the erase itself
};

class KeylibEraseTakeOut : public ::testing::TestWithParam<TakeOutCase> {};

}  // namespace

// The look at the master (the erase's) or its rename out of use (the start's, completing an erase
// asked earlier) fails: the master is never taken for gone; the erase either takes it out of use or
// says it failed, the start never uses the store, and the next start completes the erase.
TEST_P(KeylibEraseTakeOut, AMasterThatCannotBeTakenOutOfUseIsErasedByTheNextStart) {
    const TakeOutCase &c = GetParam();
    if (testsupport::FaultsLibrary() == nullptr) GTEST_SKIP() << "the fault injector is part of the normal build only";
    if (testsupport::UnderFault()) {
        Install();
        uint32_t rc = libstart::Start();
        if (c.duringStart) {
            EXPECT_EQ(rc, (uint32_t)TORV_E_FILE_OPEN) << AllLogs();
            if (rc == 0) {
                EXPECT_FALSE(HasKey(10)) << "a store file an erase was asked for is used";
                libstart::Stop();
            }
            return;
        }
        ASSERT_EQ(rc, 0u) << AllLogs();
        if (TorvSecureEraseKeystore() == 0) {
            EXPECT_FALSE(Exists(libstart::Master())) << "an erase reported done left the master";
        }
        libstart::Stop();
        return;
    }
    StartWithKey10();
    libstart::Stop();
    if (c.duringStart) {
        std::ofstream asked(libstart::Master() + ".erase-asked"); /* killed before its first rename */
        ASSERT_TRUE(asked.good());
    }
    const std::string folder = libstart::Master().substr(0, libstart::Master().rfind('/'));
    ASSERT_EQ(setenv("KEYLIB_TEST_DIR", folder.c_str(), 1), 0);
    std::string hit;
    EXPECT_EQ(testsupport::RunCurrentTestUnderFault(testsupport::OneFault{c.kind, c.n, "EIO", "master.ksf", folder},
                                                    &hit),
              0);
    unsetenv("KEYLIB_TEST_DIR");
    EXPECT_EQ(hit.rfind(std::string(c.kind) + " " + std::to_string(c.n) + " /", 0), 0u) << "the fault hit: " << hit;
    EXPECT_EQ(hit.substr(hit.rfind('/') + 1, hit.find_last_not_of(" \n") - hit.rfind('/')), c.file) << hit;
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_FALSE(HasKey(10)) << "the store an erase was asked for came back";
    libstart::Stop();
}

INSTANTIATE_TEST_SUITE_P(Faults, KeylibEraseTakeOut,
                         ::testing::Values(TakeOutCase{"look_in_the_erase", "stat", 6, "master.ksf", false},
                                           TakeOutCase{"rename_in_the_start", "rename", 1, "master.ksf.erasing", true}),
                         [](const ::testing::TestParamInfo<TakeOutCase> &info) { return info.param.what; });
