// Safe keeping of the key store files: start-up choices and repairs, rollback of a failed write at
// every step, several processes starting at once, check, root-key renewal and erase.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "lib_start.h"
#include "nerit_util.h"
#include "test_host.h"
#include "torv_ksf.h"
#include "torv_mem.h"
#include "torv_mk.h"
#include "torv_rootkey.h"
#include "torv_safe.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {

const char kComponent[] = "3e59f2431f72f1de447c934f1e9410b98ab9df0f11ae87531a1dd4ebc0fcb168";

std::vector<uint32_t> NoteCodes() {
    std::vector<uint32_t> codes;
    for (const Note &n : H().notes) codes.push_back(n.code);
    return codes;
}

// "domain/id" of every key in the keystore, with the key's hash, as a set.
std::set<std::string> KeySet() {
    std::set<std::string> keys;
    for (int32_t i = 0; i < MemGetMkCount(); ++i) {
        const MemMk *mk = static_cast<const MemMk *>(NeritArrGetAt(g_keystore->mkArr, i));
        keys.insert(std::to_string(mk->info.domainId) + "/" + std::to_string(mk->info.keyId) + ":" +
                    ToHex(mk->hash, 8));
    }
    return keys;
}

void Flip(const std::string &path, size_t at) {
    Bytes b = ReadFile(path);
    ASSERT_GT(b.size(), at);
    b[at] ^= 0x20;
    WriteFile(path, b);
}

class KeylibSafe : public ::testing::Test {
  protected:
    void SetUp() override { Install(); }
};

// Tests of several processes at once (the ThreadSanitizer build runs every *Threads suite).
class KeylibSafeThreads : public KeylibSafe {};

}  // namespace

TEST_F(KeylibSafe, FirstStartCreatesOneStore) {
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_EQ(NoteCodes(), (std::vector<uint32_t>{13, 3, 10}));
    EXPECT_EQ(MemGetMkCount(), 1);
    TorvMkInfo info;
    ASSERT_EQ(MemGetMkInfo(0, &info), 0u);
    EXPECT_EQ(info.domainId, 0u);
    EXPECT_EQ(info.keyId, 1u);
    EXPECT_EQ(info.status, 1);
    EXPECT_EQ(g_keystore->rk.version, 2);
    EXPECT_EQ(g_keystore->updateNum, 1u);
    Bytes master = ReadFile(libstart::Master());
    EXPECT_EQ(master.size(), 512u);
    EXPECT_EQ(master, ReadFile(libstart::Backup()));
    int status = -1;
    std::string json = RunPython("tests/keylib/tools/torv_ksf.py", {"read", libstart::Master(), kComponent}, &status);
    EXPECT_EQ(status, 0) << json;
    std::string names(H().notes[2].data.begin(), H().notes[2].data.end());
    EXPECT_EQ(names, libstart::Master() + std::string(1, '\0') + libstart::Backup() + std::string(1, '\0'));
    uint32_t n = 0;
    ASSERT_EQ(GetKsfUpdateNumberFromKeystore(libstart::Backup().c_str(), &n), 0u);
    EXPECT_EQ(n, 1u);
    ASSERT_EQ(GetSharedMkUpdateNumberFromKsf(libstart::Backup().c_str(), &n), 0u);
    EXPECT_EQ(n, 1u);
    libstart::Stop();
}

TEST_F(KeylibSafe, AnAgentCreatesNoKey) {
    libstart::Options agent;
    agent.role = 0;
    ASSERT_EQ(libstart::Start(agent), 0u);
    EXPECT_EQ(MemGetMkCount(), 0);
    EXPECT_EQ(NoteCodes(), (std::vector<uint32_t>{13, 10}));
    libstart::Stop();
}

TEST_F(KeylibSafe, StartUpRepairsTheDamagedFile) {
    ASSERT_EQ(libstart::Start(), 0u);
    uint32_t id = 0;
    ASSERT_EQ(MemCreateMkEx(0, 1, 1, &id), 0u);
    std::set<std::string> before = KeySet();
    libstart::Stop();
    const Bytes good = ReadFile(libstart::Master());
    for (const std::string &damaged : {libstart::Master(), libstart::Backup()}) {
        SCOPED_TRACE(damaged);
        Flip(damaged, 256 + 100);  // the first record's key area
        H().notes.clear();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        EXPECT_EQ(KeySet(), before);
        Bytes m = ReadFile(libstart::Master()), b = ReadFile(libstart::Backup());
        EXPECT_TRUE(m == good) << m.size() << " " << good.size() << " first diff " << (std::mismatch(m.begin(), m.end(), good.begin()).first - m.begin());
        EXPECT_TRUE(b == good) << b.size();
        EXPECT_TRUE(NoteCodes().empty());
        libstart::Stop();
    }
    // both intact and equal: the backup is loaded, nothing is copied
    H().ResetCounters();
    ASSERT_EQ(libstart::Start(), 0u);
    EXPECT_EQ(H().writes, 0);
    EXPECT_STREQ(g_keystore->fileName, libstart::Backup().c_str());
    libstart::Stop();
}

TEST_F(KeylibSafe, TheNewestFileWins) {
    ASSERT_EQ(libstart::Start(), 0u);
    const Bytes old = ReadFile(libstart::Master());
    uint32_t id = 0;
    ASSERT_EQ(MemCreateMkEx(0, 1, 1, &id), 0u);
    std::set<std::string> now = KeySet();
    libstart::Stop();
    const Bytes newer = ReadFile(libstart::Master());
    for (const std::string &stale : {libstart::Backup(), libstart::Master()}) {
        WriteFile(stale, old);
        ASSERT_EQ(libstart::Start(), 0u);
        EXPECT_EQ(KeySet(), now) << stale;
        EXPECT_EQ(ReadFile(stale), newer);
        libstart::Stop();
    }
}

TEST_F(KeylibSafe, AllFilesDamaged) {
    ASSERT_EQ(libstart::Start(), 0u);
    libstart::Stop();
    Flip(libstart::Master(), 40);
    Flip(libstart::Backup(), 40);
    H().notes.clear();
    EXPECT_EQ(libstart::Start(), 287u);
    EXPECT_EQ(NoteCodes(), (std::vector<uint32_t>{5}));
    EXPECT_TRUE(Logged("All KSF is corrupt"));
    EXPECT_EQ(NeritCheckStatus(libstart::Master().c_str()), 1u);  // kept: nobody asked to erase them
    libstart::Stop();
    libstart::Options erase;
    erase.deleteOnFail = 1;
    EXPECT_EQ(libstart::Start(erase), 287u);
    EXPECT_EQ(NeritCheckStatus(libstart::Master().c_str()), 0u);
    EXPECT_EQ(NeritCheckStatus(libstart::Backup().c_str()), 0u);
    libstart::Stop();
}

TEST_F(KeylibSafe, AFailedWriteLosesNoKey) {
    ASSERT_EQ(libstart::Start(), 0u);
    uint32_t id = 0;
    ASSERT_EQ(MemCreateMkEx(0, 1, 1, &id), 0u);
    libstart::Stop();
    // Fail the n-th file write of one safe write, for every n until a write gets through.
    for (int n = 1; n < 40; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(libstart::Start(), 0u);
        std::set<std::string> before = KeySet();
        uint32_t counter = g_keystore->updateNum, largest = 0;
        ASSERT_EQ(MemGetEndMkId(0, nullptr, &largest), 0u);
        H().ResetCounters();
        H().notes.clear();
        H().failWriteCall = n;
        uint32_t rc = MemCreateMkEx(0, largest, 1, &id);
        H().failWriteCall = 0;
        bool masterFailed = rc != 0;
        if (masterFailed) {
            EXPECT_EQ(rc, 13u);
            EXPECT_EQ(KeySet(), before);
            EXPECT_EQ(g_keystore->updateNum, counter);
            bool sevenSent = false;
            for (const Note &note : H().notes) sevenSent |= note.code == 7;
            EXPECT_TRUE(sevenSent);
        }
        std::set<std::string> after = KeySet();
        libstart::Stop();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        EXPECT_EQ(KeySet(), after);  // what memory held is what the files hold
        for (const std::string &k : before) EXPECT_EQ(KeySet().count(k), 1u) << k;
        libstart::Stop();
        if (!masterFailed && H().writes < n) break;  // the failure point lies past this write
    }
}

TEST_F(KeylibSafeThreads, ProcessesStartingAtOnceAgreeOnOneStore) {
    const int kChildren = 5;
    int go[2], results[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(results), 0);
    std::vector<pid_t> pids;
    for (int i = 0; i < kChildren; ++i) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 1) _exit(2);
            uint32_t rc = libstart::Start();
            char line[64] = {};
            if (rc == 0) {
                const MemMk *mk = static_cast<const MemMk *>(NeritArrGetAt(g_keystore->mkArr, 0));
                snprintf(line, sizeof(line), "%s\n", ToHex(mk->hash, 8).c_str());
            } else {
                snprintf(line, sizeof(line), "rc %u\n", rc);
            }
            if (write(results[1], line, strlen(line)) < 0) _exit(3);
            libstart::Stop();
            _exit(rc == 0 ? 0 : 1);
        }
        pids.push_back(pid);
    }
    close(go[0]);
    close(results[1]);
    ASSERT_EQ(write(go[1], "ggggg", kChildren), kChildren);  // all at once
    close(go[1]);
    std::string all;
    char buf[256];
    ssize_t n;
    while ((n = read(results[0], buf, sizeof(buf))) > 0) all.append(buf, (size_t)n);
    for (pid_t pid : pids) {
        int status = 0;
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::set<std::string> hashes;
    size_t start = 0;
    for (size_t end; (end = all.find('\n', start)) != std::string::npos; start = end + 1)
        hashes.insert(all.substr(start, end - start));
    EXPECT_EQ(hashes.size(), 1u) << all;
    EXPECT_EQ(ReadFile(libstart::Master()), ReadFile(libstart::Backup()));
    ASSERT_EQ(libstart::Start(), 0u);
    EXPECT_EQ(MemGetMkCount(), 1);
    const MemMk *mk = static_cast<const MemMk *>(NeritArrGetAt(g_keystore->mkArr, 0));
    EXPECT_EQ(hashes.count(ToHex(mk->hash, 8)), 1u);
    libstart::Stop();
}

TEST_F(KeylibSafeThreads, AKeyMadeInOneProcessIsFoundInAnother) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        uint32_t id = 0;
        bool ok = libstart::Start() == 0 && MemCreateMkEx(0, 1, 1, &id) == 0 && id == 2;
        libstart::Stop();
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(libstart::Start(), 0u);
    EXPECT_EQ(MemGetMkCount(), 2);
    uint8_t st = 9;
    EXPECT_EQ(MemGetMkStatus(0, 2, &st), 0u);
    EXPECT_EQ(st, 2);
    libstart::Stop();
}

TEST_F(KeylibSafe, CheckAndRepairOnDemand) {
    libstart::Options three;
    three.third = 1;
    ASSERT_EQ(libstart::Start(three), 0u);
    EXPECT_EQ(ReadFile(libstart::Third()), ReadFile(libstart::Master()));
    const Bytes good = ReadFile(libstart::Master());
    uint64_t repaired = 99;
    EXPECT_EQ(MemCheckKeyStore(1, &repaired), 0u);
    EXPECT_EQ(repaired, 0u);
    Flip(libstart::Backup(), 100);
    H().notes.clear();
    EXPECT_EQ(MemCheckKeyStore(0, &repaired), 103u);
    ASSERT_EQ(H().notes.size(), 1u);
    EXPECT_EQ(H().notes[0].code, 12u);
    EXPECT_EQ(MemCheckKeyStore(5, &repaired), 103u);  // reports only
    EXPECT_EQ(H().notes.size(), 1u);
    EXPECT_NE(ReadFile(libstart::Backup()), good);
    EXPECT_EQ(MemCheckKeyStore(1, &repaired), 103u);  // repairs from the best file
    EXPECT_EQ(repaired, 0u);
    EXPECT_EQ(ReadFile(libstart::Backup()), good);
    // every file damaged: the store is written again from memory under a new root key
    for (const std::string &f : {libstart::Master(), libstart::Backup(), libstart::Third()}) Flip(f, 40);
    std::set<std::string> keys = KeySet();
    EXPECT_NE(MemCheckKeyStore(1, &repaired), 0u);
    EXPECT_EQ(repaired, 0u);
    libstart::Stop();
    ASSERT_EQ(libstart::Start(three), 0u);
    EXPECT_EQ(KeySet(), keys);
    libstart::Stop();
}

TEST_F(KeylibSafe, RootKeyRenewalKeepsEveryKey) {
    ASSERT_EQ(libstart::Start(), 0u);
    uint32_t id = 0;
    ASSERT_EQ(MemCreateMkEx(0, 1, 1, &id), 0u);
    std::set<std::string> keys = KeySet();
    Bytes oldSalt(g_keystore->rk.salt, g_keystore->rk.salt + 32);
    const uint8_t entropy[] = "more entropy";
    ASSERT_EQ(MemUpdateRootKey(entropy, sizeof(entropy), 2), 0u);
    EXPECT_NE(Bytes(g_keystore->rk.salt, g_keystore->rk.salt + 32), oldSalt);
    libstart::Stop();
    Bytes file = ReadFile(libstart::Master());
    EXPECT_FALSE(std::search(file.begin(), file.end(), oldSalt.begin(), oldSalt.end()) != file.end());
    ASSERT_EQ(libstart::Start(), 0u);
    EXPECT_EQ(KeySet(), keys);
    EXPECT_EQ(SecureEraseKeystore(), 0u);
    EXPECT_EQ(NeritCheckStatus(libstart::Master().c_str()), 0u);
    EXPECT_EQ(NeritCheckStatus(libstart::Backup().c_str()), 0u);
    libstart::Stop();
    EXPECT_EQ(SecureEraseKeystore(), 270u);
}

// A key reported as stored survives a second failure. Write A reaches the master while copying it
// over some copy file fails; write B then fails on the master. The master must come back as A (from
// an up-to-date copy, or rebuilt from memory when every readable copy is stale), never as the stale
// copy, and A must still be there after a restart. Write B fails at the master's first write (the
// master keeps A) or at its third, the first record (the master is left half-written: only the
// rollback, from a copy or rebuilt from memory, brings A back).
TEST_F(KeylibSafe, TwoFailuresInSequenceLoseNoKey) {
    struct Case {
        const char *what;
        uint32_t third;
        const char *copiesFailingAtA;
        bool stillFailingAtB;
        bool maskRefreshBetween;
    } cases[] = {
        {"backup stale, writable again", 0, "backup.ksf", false, false},
        {"backup stays unwritable", 0, "backup.ksf", true, false},
        {"mask refreshed in between", 0, "backup.ksf", false, true},
        {"third backup up to date", 1, "backup.ksf", false, false},
        {"backup and third stale", 1, "backup.ksf|third.ksf", false, false},
        {"third stale, backup up to date", 1, "third.ksf", true, false},
    };
    for (int failingWrite : {1, 3}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", write B fails at the master's write " + std::to_string(failingWrite));
            for (const std::string &f : {libstart::Master(), libstart::Backup(), libstart::Third()}) unlink(f.c_str());
            libstart::Options options;
            options.third = c.third;
            ASSERT_EQ(libstart::Start(options), 0u) << AllLogs();
            uint32_t a = 0, b = 0;
            H().failWritePath = c.copiesFailingAtA;
            ASSERT_EQ(MemCreateMkEx(0, 1, 1, &a), 0u);  // reported as stored
            std::set<std::string> stored = KeySet();
            uint32_t counter = g_keystore->updateNum;
            if (c.maskRefreshBetween) ASSERT_EQ(MemRefreshMkMaskEx(), 0u);

            H().failWritePath = c.stillFailingAtB ? c.copiesFailingAtA : "";
            H().ResetCounters();
            H().failWriteCall = failingWrite;
            EXPECT_EQ(MemCreateMkEx(0, a, 1, &b), 13u);
            H().failWriteCall = 0;
            H().failWritePath.clear();
            EXPECT_EQ(KeySet(), stored);
            EXPECT_EQ(g_keystore->updateNum, counter);
            KsfMem *master = static_cast<KsfMem *>(NMALLOC(sizeof(KsfMem)));
            ASSERT_EQ(ReadKsf(libstart::Master().c_str(), "t", master), 0u) << AllLogs();
            EXPECT_EQ(master->updateNum, counter);
            EXPECT_EQ(NeritArrGetCount(master->mkArr), 2);
            FreeKsfSnapshot(master);
            libstart::Stop();

            ASSERT_EQ(libstart::Start(options), 0u) << AllLogs();
            EXPECT_EQ(KeySet(), stored);
            EXPECT_EQ(g_keystore->updateNum, counter);
            libstart::Stop();
        }
    }
}

// Which copy a failed master write rolls back to when the master cannot be read: the backup when it
// is readable and at least as new as the third file (ties go to the backup), else the third file.
// A master that can still be read is whole (a write goes to a new file) and is kept.
TEST_F(KeylibSafe, RollbackChoosesTheBestCopy) {
    libstart::Options three;
    three.third = 1;
    struct Case {
        const char *what;
        int backupAge, thirdAge;  // writes behind the store; -1 damaged
        const char *expected;     // the file the master is rolled back to
    } cases[] = {
        {"equal", 0, 0, "backup"},
        {"third newer", 1, 0, "third"},
        {"backup newer", 0, 1, "backup"},
        {"backup damaged", -1, 1, "third"},
        {"third damaged", 1, -1, "backup"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &f : {libstart::Master(), libstart::Backup(), libstart::Third()}) unlink(f.c_str());
        ASSERT_EQ(libstart::Start(three), 0u);
        std::vector<Bytes> generations{ReadFile(libstart::Master())};
        uint32_t id = 0;
        ASSERT_EQ(MemCreateMkEx(0, 1, 1, &id), 0u);
        generations.insert(generations.begin(), ReadFile(libstart::Master()));  // [0] newest
        auto place = [&](const std::string &file, int age) {
            if (age < 0) {
                Bytes junk = generations[0];
                junk[40] ^= 0x20;
                WriteFile(file, junk);
            } else {
                WriteFile(file, generations[(size_t)age]);
            }
        };
        place(libstart::Backup(), c.backupAge);
        place(libstart::Third(), c.thirdAge);
        Bytes source = ReadFile(std::string(c.expected) == "backup" ? libstart::Backup() : libstart::Third());
        const Bytes whole = ReadFile(libstart::Master());
        H().ResetCounters();
        H().failWriteCall = 1;  // the master's first write
        EXPECT_EQ(MemCreateMkEx(0, 2, 1, &id), 13u);
        H().failWriteCall = 0;
        EXPECT_EQ(ReadFile(libstart::Master()), whole);  // readable: kept
        place(libstart::Master(), -1);
        H().ResetCounters();
        H().failWriteCall = 1;
        EXPECT_EQ(MemCreateMkEx(0, 2, 1, &id), 13u);
        H().failWriteCall = 0;
        EXPECT_EQ(ReadFile(libstart::Master()), source);
        libstart::Stop();
    }
}

// The counters and the notifications of a safe write: a shared change raises both counters, a
// non-shared one only the update counter, a failed one neither; 10 and, with the third backup, 14
// announce a write, 7 with the 8-byte code a failed one.
TEST_F(KeylibSafe, CountersAndNotificationsOfASafeWrite) {
    libstart::Options three;
    three.third = 1;
    ASSERT_EQ(libstart::Start(three), 0u);
    struct Case {
        const char *what;
        uint32_t shared;
        bool fail;
        uint32_t updateRise, sharedRise;
        std::vector<uint32_t> notes;
    } cases[] = {
        {"shared", 1, false, 1, 1, {10, 14}},
        {"not shared", 0, false, 1, 0, {10, 14}},
        {"failed shared", 1, true, 0, 0, {7}},
        {"failed not shared", 0, true, 0, 0, {7}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t update = g_keystore->updateNum, shared = g_keystore->sharedMkUpdateNum;
        H().notes.clear();
        H().ResetCounters();
        H().failWriteCall = c.fail ? 1 : 0;  // the master's first write
        uint32_t rc = WriteKsfSafety(c.shared, nullptr, g_keystore, "t");
        H().failWriteCall = 0;
        EXPECT_EQ(rc, c.fail ? 13u : 0u);
        EXPECT_EQ(g_keystore->updateNum, update + c.updateRise);
        EXPECT_EQ(g_keystore->sharedMkUpdateNum, shared + c.sharedRise);
        uint32_t inFile = 0;
        ASSERT_EQ(GetSharedMkUpdateNumberFromKsf(libstart::Master().c_str(), &inFile), 0u);
        EXPECT_EQ(inFile, shared + c.sharedRise);
        ASSERT_EQ(GetKsfUpdateNumberFromKeystore(libstart::Third().c_str(), &inFile), 0u);
        EXPECT_EQ(inFile, update + c.updateRise);
        EXPECT_EQ(NoteCodes(), c.notes);
        for (const Note &n : H().notes) {
            if (n.code == 14) EXPECT_EQ(std::string(n.data.begin(), n.data.end()), libstart::Third() + '\0');
            if (n.code == 7) {
                ASSERT_EQ(n.data.size(), 8u);
                uint64_t code = 0;
                memcpy(&code, n.data.data(), 8);
                EXPECT_EQ(code, 13u);
            }
        }
    }
    libstart::Stop();
}

// A store that shrinks leaves nothing of the removed keys behind its new end: the master and its
// copies are replaced whole, and a file whose block claims the old count reads no record.
TEST_F(KeylibSafe, RemovedKeysLeaveNoTail) {
    ASSERT_EQ(libstart::Start(), 0u);
    uint32_t id = 0;
    ASSERT_EQ(MemCreateMkEx(0, 1, 1, &id), 0u);
    ASSERT_EQ(MemCreateMkEx(0, 2, 1, &id), 0u);
    const size_t longLen = ReadFile(libstart::Master()).size();
    ASSERT_EQ(longLen, 256u + 3 * 256u);
    TorvMkInfo info;
    ASSERT_EQ(MemRmvMk(0, 2, 1, &info), 0u);
    ASSERT_EQ(MemRmvMk(0, 3, 1, &info), 0u);
    std::set<std::string> kept = KeySet();
    libstart::Stop();
    for (const std::string &f : {libstart::Master(), libstart::Backup()}) {
        SCOPED_TRACE(f);
        Bytes file = ReadFile(f);
        ASSERT_EQ(file.size(), 512u);
        int status = -1;
        std::string json = RunPython("tests/keylib/tools/torv_ksf.py", {"read", f, kComponent}, &status);
        EXPECT_EQ(status, 0) << json;
        // claim three records again (block hash made anew): the tail yields no key
        TorvKsfRk block;
        memcpy(&block, file.data() + 32, sizeof(block));
        CvtByteOrderForKsfRk(&block, TORV_CVT_TO_HOST, 2);
        block.mkNum = 3;
        ASSERT_EQ(TorvSetRkHash(&block, 2), 0u);
        CvtByteOrderForKsfRk(&block, TORV_CVT_TO_BIG_ENDIAN, 2);
        memcpy(file.data() + 32, &block, sizeof(block));
        WriteFile(Path("claim.ksf"), file);
        ASSERT_EQ(libstart::Start(), 0u);
        KsfMem *read = static_cast<KsfMem *>(NMALLOC(sizeof(KsfMem)));
        EXPECT_NE(ReadKsf(Path("claim.ksf").c_str(), "t", read), 0u);
        FreeKsfSnapshot(read);
        EXPECT_EQ(KeySet(), kept);
        libstart::Stop();
    }
}
