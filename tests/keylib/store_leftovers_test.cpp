// A write killed after its new file was synced leaves "<master>.new" holding a whole key store: start-up
// removes it, a secure erase of the key store leaves none behind, and a running process's next write
// removes it too.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib_start.h"
#include "nerit_file_replace.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {
uint32_t UseKey(uint32_t id) { return libstart::UseNumberedKey(id); }
void KillAtSynced(uint32_t step, const char *name) {
    if (step == NERIT_REPLACE_SYNCED && libstart::Master() == name) _exit(0);
}
using libstart::RemoveStoreFiles;
// Leaves the new file of a master write killed after its sync.
Bytes KilledWriteLeftover() {
    pid_t p = fork();
    if (p < 0) return {};
    if (p == 0) {
        if (libstart::Start() != 0 || UseKey(10) != 0) _exit(4);
        NeritSetReplaceSeam(KillAtSynced);
        (void)UseKey(11);
        _exit(5);
    }
    int status = -1;
    if (waitpid(p, &status, 0) != p || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
    return ReadFile(libstart::Master() + ".new");
}
}  // namespace

TEST(KeylibStoreLeftovers, StartRemovesANewFileOfAKilledWrite) {
    H().logs.clear();
    Install();
    RemoveStoreFiles();
    const std::string leftover = libstart::Master() + ".new";
    ASSERT_FALSE(KilledWriteLeftover().empty()) << "no leftover";
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_NE(access(leftover.c_str(), F_OK), 0) << "start kept the leftover";
    uint8_t st = 0;
    EXPECT_EQ(TorvGetMkStatus(1, 10, &st), 0u);
    libstart::Stop();
}

TEST(KeylibStoreLeftovers, SecureEraseLeavesNoNewFileOfAKilledWrite) {
    H().logs.clear();
    Install();
    RemoveStoreFiles();
    const std::string leftover = libstart::Master() + ".new";
    Bytes stored = KilledWriteLeftover();
    ASSERT_FALSE(stored.empty()) << "no leftover";
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    WriteFile(leftover, stored);  // a write killed after this start
    EXPECT_EQ(TorvSecureEraseKeystore(), 0u);
    EXPECT_NE(access(leftover.c_str(), F_OK), 0) << "the erased store survives in " << leftover;
    libstart::Stop();
}

// A file linked at "<master>.new" between the removal of a leftover and the open of the new file (a
// hard link to another, longer file) is never written through: the store write either succeeds with
// a master of its own or fails, and the other file keeps its bytes.
TEST(KeylibStoreLeftovers, AFileLinkedAtTheNewNameIsNotWrittenThrough) {
    H().logs.clear();
    Install();
    RemoveStoreFiles();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    const std::string planted = libstart::Master() + ".new", other = Path("other.bin");
    const Bytes otherBytes(8192, 'x');
    WriteFile(other, otherBytes);
    bool done = false;
    H().onOpen = [&](const std::string &path, unsigned) {
        if (path != planted || done) return;
        done = true;
        (void)link(other.c_str(), planted.c_str());
    };
    uint32_t rc = UseKey(10);
    H().onOpen = nullptr;
    ASSERT_TRUE(done);
    EXPECT_EQ(ReadFile(other), otherBytes) << "written through the planted link, rc " << rc;
    struct stat st = {}, os = {};
    ASSERT_EQ(stat(libstart::Master().c_str(), &st), 0);
    ASSERT_EQ(stat(other.c_str(), &os), 0);
    EXPECT_NE(st.st_ino, os.st_ino) << "the planted file became the master";
    libstart::Stop();
    unlink(planted.c_str());
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    uint8_t s = 0;
    EXPECT_EQ(TorvGetMkStatus(1, 10, &s), rc == 0 ? 0u : 268u);
    libstart::Stop();
    unlink(other.c_str());
}

// A FIFO at the master's name (an open for reading would wait for a writer for good, with the key
// store files' lock held): the start refuses it with an ERR record, loads the store from the backup
// and puts a regular master back. The start runs in a child that an alarm ends should it wait.
TEST(KeylibStoreLeftovers, AFifoAtTheMasterNameDoesNotHangTheStart) {
    H().logs.clear();
    Install();
    RemoveStoreFiles();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_EQ(UseKey(10), 0u);
    libstart::Stop();
    ASSERT_EQ(unlink(libstart::Master().c_str()), 0);
    ASSERT_EQ(mkfifo(libstart::Master().c_str(), 0600), 0);
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
        alarm(10);
        H().logs.clear();
        if (libstart::Start() != 0) _exit(3);
        uint8_t st = 0;
        if (TorvGetMkStatus(1, 10, &st) != 0) _exit(4);
        bool recorded = false;
        for (const LogLine &l : H().logs)
            recorded |= l.level == 2 && l.text.find("KSF file exists but can not be opened as a regular file.") !=
                                            std::string::npos;
        libstart::Stop();
        _exit(recorded ? 0 : 5);
    }
    int status = -1;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    EXPECT_FALSE(WIFSIGNALED(status)) << "the start waited on the FIFO";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "exit " << WEXITSTATUS(status);
    struct stat st = {};
    ASSERT_EQ(lstat(libstart::Master().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the master was not put back";
}

// Every store file there but none readable (here FIFOs; a disk error is alike): the start fails
// and creates no new store over them, which would lose every key they may hold.
TEST(KeylibStoreLeftovers, StoreFilesThatCannotBeReadAreNeverReplacedByANewStore) {
    H().logs.clear();
    Install();
    RemoveStoreFiles();
    for (const std::string &f : {libstart::Master(), libstart::Backup(), libstart::Third()}) {
        ASSERT_EQ(mkfifo(f.c_str(), 0600), 0) << f;
    }
    pid_t p = fork();
    ASSERT_GE(p, 0);
    if (p == 0) {
        alarm(10);
        uint32_t rc = libstart::Start();
        if (rc == 0) libstart::Stop();
        _exit(rc == 0 ? 3 : 0);
    }
    int status = -1;
    ASSERT_EQ(waitpid(p, &status, 0), p);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the start made a new store (or hung)";
    for (const std::string &f : {libstart::Master(), libstart::Backup(), libstart::Third()}) {
        struct stat st = {};
        ASSERT_EQ(lstat(f.c_str(), &st), 0) << f;
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << f << " was written over";
    }
    RemoveStoreFiles();
}

// Something other than a store's own file at "<master>.new" when the key store is erased: another
// file hard-linked there keeps its bytes, a symbolic link's target keeps its bytes, and neither
// makes the erase fail; the name is gone afterwards.
TEST(KeylibStoreLeftovers, SecureEraseDoesNotOverwriteAFileHardLinkedAtTheNewName) {
    struct Case {
        const char *what;
        int (*plant)(const char *other, const char *at);
    } cases[] = {
        {"hard link", [](const char *other, const char *at) { return link(other, at); }},
        {"symbolic link", [](const char *other, const char *at) { return symlink(other, at); }},
        {"dangling symbolic link", [](const char *, const char *at) { return symlink("/nonexistent", at); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        H().logs.clear();
        Install();
        RemoveStoreFiles();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        const std::string other = Path("other.txt"), planted = libstart::Master() + ".new";
        const Bytes otherBytes(300, 'x');
        WriteFile(other, otherBytes);
        ASSERT_EQ(c.plant(other.c_str(), planted.c_str()), 0);
        EXPECT_EQ(TorvSecureEraseKeystore(), 0u) << AllLogs();
        EXPECT_EQ(ReadFile(other), otherBytes) << "the other file was overwritten through the link";
        struct stat st = {};
        EXPECT_NE(lstat(planted.c_str(), &st), 0) << "the name at the new file's place stayed";
        EXPECT_NE(lstat(libstart::Master().c_str(), &st), 0) << "the master stayed";
        libstart::Stop();
        unlink(other.c_str());
    }
}

// Another process that uses the same store dies in the middle of a write (its new file open, written
// or synced, of the master or of a copy) and leaves "<name>.new" behind. This process, still running
// and never restarted, keeps storing keys, and a new start finds every one of them.
TEST(KeylibStoreLeftovers, AProcessKeepsStoringKeysWhileAnotherDiesMidWrite) {
    H().logs.clear();
    Install();
    RemoveStoreFiles();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_EQ(UseKey(10), 0u);
    static uint32_t s_killStep = 0;
    static std::string s_killName;
    struct Kill {
        uint32_t step;
        std::string name;
    } kills[] = {
        {NERIT_REPLACE_OPENED, libstart::Master()},
        {NERIT_REPLACE_WRITTEN, libstart::Master()},
        {NERIT_REPLACE_SYNCED, libstart::Master()},
        {NERIT_REPLACE_SYNCED, libstart::Backup()},
    };
    uint32_t id = 20;
    for (const Kill &kill : kills) {
        SCOPED_TRACE(kill.name + " step " + std::to_string(kill.step));
        pid_t other = fork();
        ASSERT_GE(other, 0);
        if (other == 0) {
            libstart::Stop();  // the library this process inherited: it starts its own
            if (libstart::Start() != 0) _exit(4);
            s_killStep = kill.step;
            s_killName = kill.name;
            NeritSetReplaceSeam([](uint32_t step, const char *name) {
                if (step == s_killStep && s_killName == name) _exit(0);
            });
            (void)UseKey(90);
            _exit(5);
        }
        int status = -1;
        ASSERT_EQ(waitpid(other, &status, 0), other);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other process was not killed mid-write";
        ASSERT_EQ(access((kill.name + ".new").c_str(), F_OK), 0) << "no leftover";
        EXPECT_EQ(UseKey(id), 0u) << AllLogs();
        ++id;
    }
    libstart::Stop();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    for (uint32_t stored = 20; stored < id; ++stored) {
        uint8_t status = 0;
        EXPECT_EQ(TorvGetMkStatus(1, stored, &status), 0u) << "key " << stored;
    }
    libstart::Stop();
}
