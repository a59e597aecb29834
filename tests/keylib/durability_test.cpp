// A key reported stored is never lost: a kill at any step of a store write, a copy known to be stale
// never taken for the newest store, reads that hand the store out after another process stored keys,
// and the files of the key library never opened through a link.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "../common/ProcLocks.h"
#include "gilp.h"
#include "lib_start.h"
#include "nerit_file_replace.h"
#include "test_host.h"
#include "torv_api.h"
#include "torv_ksf.h"
#include "torv_mk.h"
#include "torv_mkf.h"
#include "torv_sync.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr uint32_t kOwnDomain = 0;  // the library issues this domain's key ids
constexpr uint32_t kAppDomain = 1;  // the application registers this domain's keys

const uint8_t kPassword[] = "export password";

std::string KeyHash(uint32_t domain, uint32_t id) {
    uint8_t hash[8] = {};
    uint32_t len = sizeof(hash);
    return TorvGetMkHash(domain, id, hash, &len) == 0 ? ToHex(hash, len) : "";
}

std::string TextFile(uint32_t domain, uint32_t id) {
    return Path("text-" + std::to_string(domain) + "-" + std::to_string(id));
}
std::string Plain(uint32_t domain, uint32_t id) {
    return "under key " + std::to_string(domain) + "/" + std::to_string(id);
}

// Writes a text under the domain's active key (the key given), for Decrypts to read back.
uint32_t WriteText(uint32_t domain, uint32_t id) {
    std::string plain = Plain(domain, id);
    uint32_t room = 0;
    uint32_t rc = GilpGetCipherDataLen((uint32_t)plain.size(), &room);
    Bytes text(room);
    if (rc == 0)
        rc = GilpEncrypt(domain, 7, 2052, reinterpret_cast<const uint8_t *>(plain.data()), (uint32_t)plain.size(),
                         text.data(), &room);
    if (rc != 0) return rc;
    text.resize(room);
    WriteFile(TextFile(domain, id), text);
    return 0;
}

bool Decrypts(uint32_t domain, uint32_t id) {
    Bytes text = ReadFile(TextFile(domain, id));
    Bytes plain(text.size());
    uint32_t len = (uint32_t)plain.size();
    if (text.empty() || GilpDecrypt(domain, text.data(), (uint32_t)text.size(), plain.data(), &len) != 0) return false;
    return std::string(plain.begin(), plain.begin() + len) == Plain(domain, id);
}

// A new key of the library's own domain, made active, with a text under it; 0 or the first code.
uint32_t CreateAndUse(uint32_t *id) {
    uint32_t rc = TorvCreateMkEx(kOwnDomain, id);
    if (rc == 0) rc = TorvActivateMk(kOwnDomain, *id);
    return rc == 0 ? WriteText(kOwnDomain, *id) : rc;
}

// An application key registered in its domain, made active, with a text under it.
uint32_t RegisterAndUse(uint32_t id) {
    uint8_t key[32];
    for (int i = 0; i < 32; ++i) key[i] = (uint8_t)(id * 7 + i);
    uint32_t rc = libstart::UseKnownKey(kAppDomain, id, key, sizeof(key));
    return rc == 0 ? WriteText(kAppDomain, id) : rc;
}

// Every key of the map is in the keystore with the same hash and its text decrypts.
void ExpectKept(const std::map<std::pair<uint32_t, uint32_t>, std::string> &stored) {
    for (const auto &entry : stored) {
        uint32_t domain = entry.first.first, id = entry.first.second;
        SCOPED_TRACE("key " + std::to_string(domain) + "/" + std::to_string(id));
        EXPECT_EQ(KeyHash(domain, id), entry.second);
        EXPECT_TRUE(Decrypts(domain, id));
    }
}

// The master cut in half, as by a writer killed half-way through it.
void DamageMaster() {
    Bytes half = ReadFile(libstart::Master());
    half.resize(half.size() / 2);
    WriteFile(libstart::Master(), half);
}

using libstart::RemoveStoreFiles;

std::string g_killName;
uint32_t g_killStep = 0;
void KillAtStep(uint32_t step, const char *name) {
    if (step == g_killStep && g_killName == name) _exit(0);
}

class KeylibDurability : public ::testing::Test {
  protected:
    void SetUp() override { Install(); }
};

}  // namespace

// A process is killed between two steps of a store write (each step of the master's write, then of
// the backup's copy); after a restart every key reported stored is there with its bytes, its texts
// decrypt, and no id reported stored is issued again.
TEST_F(KeylibDurability, AKillAtAnyStepOfAStoreWriteLosesNoKey) {
    struct Step {
        const char *name;
        uint32_t step;
    } steps[] = {{"opened", NERIT_REPLACE_OPENED},   {"written", NERIT_REPLACE_WRITTEN},
                 {"synced", NERIT_REPLACE_SYNCED},   {"renamed", NERIT_REPLACE_RENAMED},
                 {"done", NERIT_REPLACE_DONE}};
    for (const std::string &file : {libstart::Master(), libstart::Backup()}) {
        for (const Step &s : steps) {
            SCOPED_TRACE(file + " " + s.name);
            RemoveStoreFiles();
            int fds[2];
            ASSERT_EQ(pipe(fds), 0);
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                close(fds[0]);
                if (libstart::Start() != 0) _exit(4);
                for (int k = 0; k < 2; ++k) {
                    uint32_t id = 0;
                    if (CreateAndUse(&id) != 0) _exit(5);
                    std::string line = std::to_string(id) + " " + KeyHash(kOwnDomain, id) + "\n";
                    if (write(fds[1], line.data(), line.size()) != (ssize_t)line.size()) _exit(6);
                }
                g_killName = file;
                g_killStep = s.step;
                NeritSetReplaceSeam(KillAtStep);
                uint32_t id = 0;
                (void)TorvCreateMkEx(kOwnDomain, &id);
                _exit(7);  // the step never came
            }
            close(fds[1]);
            std::string reported;
            char buffer[256];
            for (ssize_t n; (n = read(fds[0], buffer, sizeof(buffer))) > 0;) reported.append(buffer, (size_t)n);
            close(fds[0]);
            int status = -1;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

            std::map<std::pair<uint32_t, uint32_t>, std::string> stored;
            std::set<uint32_t> ids;
            for (size_t at = 0; at < reported.size();) {
                size_t end = reported.find('\n', at);
                std::string line = reported.substr(at, end - at);
                uint32_t id = (uint32_t)std::stoul(line.substr(0, line.find(' ')));
                stored[{kOwnDomain, id}] = line.substr(line.find(' ') + 1);
                ids.insert(id);
                at = end + 1;
            }
            ASSERT_EQ(ids.size(), 2u);
            ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
            ExpectKept(stored);
            uint32_t next = 0;
            ASSERT_EQ(TorvCreateMkEx(kOwnDomain, &next), 0u);
            EXPECT_EQ(ids.count(next), 0u) << "id " << next << " issued again";
            libstart::Stop();
        }
    }
}

// A process stores keys while copying the master over the backup fails, so it knows the backup is
// stale; then the master is damaged (a writer killed half-way through it) or rolled back to that
// stale backup (another process's failed write). The process's next change must write its own
// memory instead of loading the stale backup: no key is lost, no id is issued again, also after a
// restart.
TEST_F(KeylibDurability, AStaleBackupIsNeverLoadedOverNewerMemory) {
    struct Case {
        const char *what;
        void (*damage)();
    } cases[] = {
        {"master damaged", DamageMaster},
        {"master rolled back to the stale backup", [] { WriteFile(libstart::Master(), ReadFile(libstart::Backup())); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RemoveStoreFiles();
        ASSERT_EQ(libstart::Start(), 0u);
        std::map<std::pair<uint32_t, uint32_t>, std::string> stored;
        uint32_t first = 0;
        ASSERT_EQ(CreateAndUse(&first), 0u);
        stored[{kOwnDomain, first}] = KeyHash(kOwnDomain, first);

        H().failWritePath = "backup.ksf";  // the copies over the backup fail: it stays behind
        uint32_t second = 0;
        ASSERT_EQ(CreateAndUse(&second), 0u);
        stored[{kOwnDomain, second}] = KeyHash(kOwnDomain, second);
        ASSERT_EQ(RegisterAndUse(10), 0u);
        stored[{kAppDomain, 10}] = KeyHash(kAppDomain, 10);
        H().failWritePath.clear();

        c.damage();
        uint32_t next = 0;
        ASSERT_EQ(TorvCreateMkEx(kOwnDomain, &next), 0u) << AllLogs();
        EXPECT_GT(next, second) << "an id reported stored was issued again";
        uint8_t status = 0;
        EXPECT_EQ(TorvGetMkStatus(kAppDomain, 10, &status), 0u);
        ExpectKept(stored);
        libstart::Stop();

        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        ExpectKept(stored);
        EXPECT_EQ(KeyHash(kOwnDomain, next).empty(), false);
        libstart::Stop();
    }
}

// A check-and-repair run while the master is damaged and the only readable copy is a backup this
// process knows to be stale writes the files from memory instead of copying that backup over them.
TEST_F(KeylibDurability, RepairNeverCopiesAStaleBackupOverTheMaster) {
    ASSERT_EQ(libstart::Start(), 0u);
    std::map<std::pair<uint32_t, uint32_t>, std::string> stored;
    H().failWritePath = "backup.ksf";
    ASSERT_EQ(RegisterAndUse(10), 0u);
    stored[{kAppDomain, 10}] = KeyHash(kAppDomain, 10);
    H().failWritePath.clear();
    DamageMaster();
    uint64_t repair = 99;
    EXPECT_NE(TorvCheckKeyStore(1, &repair), 0u);  // the master could not be read
    EXPECT_EQ(repair, 0u) << AllLogs();
    libstart::Stop();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ExpectKept(stored);
    libstart::Stop();
}

// A process whose memory is behind (another process stored a key since it started) hands the store
// out: the export, the full generation and the master's send carry the other process's key, and
// importing the export again keeps it in the files.
TEST_F(KeylibDurability, ReadsThatHandTheStoreOutSeeKeysOfAnotherProcess) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    testsupport::HeldProcess other([&] {  // made before this process starts: nothing of its state is shared
        uint32_t id = 0;
        if (libstart::Start() != 0 || RegisterAndUse(20) != 0 || TorvCreateMkEx(kOwnDomain, &id) != 0) return 4;
        bool sent = write(fds[1], &id, sizeof(id)) == (ssize_t)sizeof(id);
        libstart::Stop();
        return sent ? 0 : 5;
    });
    ASSERT_TRUE(other.Started());
    ASSERT_EQ(libstart::Start(), 0u);
    uint32_t mine = 0;
    ASSERT_EQ(CreateAndUse(&mine), 0u);
    ASSERT_TRUE(other.Release());
    ASSERT_TRUE(other.EndedWell());
    uint32_t theirs = 0;
    ASSERT_EQ(read(fds[0], &theirs, sizeof(theirs)), (ssize_t)sizeof(theirs));
    close(fds[0]);
    close(fds[1]);

    auto holds = [](const std::string &file, uint32_t domain, uint32_t id) {
        KsfMem *ks = static_cast<KsfMem *>(calloc(1, sizeof(KsfMem)));
        bool found = ReadKsf(file.c_str(), "t", ks) == 0 && SearchMkByKeyId(ks, domain, id) >= 0;
        FreeKsfSnapshot(ks);
        return found;
    };
    ASSERT_EQ(TorvGenerateKsfAll(Path("all.ksf").c_str()), 0u);
    EXPECT_TRUE(holds(Path("all.ksf"), kAppDomain, 20));
    TorvExportKsfCfg all = {};
    all.domainId = TORV_DOMAIN_ALL;
    all.domainType = 2;
    all.keepVersion = 1;
    ASSERT_EQ(TorvExportKsf(Path("export.ksf").c_str(), &all), 0u) << AllLogs();
    EXPECT_TRUE(holds(Path("export.ksf"), kAppDomain, 20));

    Bytes message;
    ASSERT_EQ(TorvMasterSendAllMk(&message,
                                  [](NeritVoid *param, const uint8_t *data, NeritUint32 len) -> NeritUint32 {
                                      Bytes *m = static_cast<Bytes *>(param);
                                      m->insert(m->end(), data, data + len);
                                      return 1;
                                  }),
              0u);
    bool sent = false;
    for (size_t at = TORV_SYNC_HEADER_LEN; at + TORV_SYNC_RECORD_LEN <= message.size() - TORV_SYNC_DIGEST_LEN;
         at += TORV_SYNC_RECORD_LEN) {
        uint32_t domain = (uint32_t)message[at] << 24 | message[at + 1] << 16 | message[at + 2] << 8 | message[at + 3];
        uint32_t id = (uint32_t)message[at + 4] << 24 | message[at + 5] << 16 | message[at + 6] << 8 | message[at + 7];
        sent |= domain == kOwnDomain && id == theirs;
    }
    EXPECT_TRUE(sent) << "the key stored by the other process was not sent";

    ASSERT_EQ(TorvExportMkFileEx(2, Path("keys.mkf").c_str(), kPassword, sizeof(kPassword), 1000), 0u);
    ASSERT_EQ(TorvImportMkFileEx(Path("keys.mkf").c_str(), kPassword, sizeof(kPassword)), 0u) << AllLogs();
    libstart::Stop();
    ASSERT_EQ(libstart::Start(), 0u);
    uint8_t status = 0;
    EXPECT_EQ(TorvGetMkStatus(kAppDomain, 20, &status), 0u);
    EXPECT_TRUE(Decrypts(kAppDomain, 20));
    EXPECT_TRUE(Decrypts(kOwnDomain, mine));
    libstart::Stop();
}

// A process alone: its backup is stale and the master damaged when a change fails its master write,
// so the master is rebuilt from the store this process last wrote. The change may have been made on
// a copy of the keystore (remove by count) or in place (register): afterwards the process's next
// change goes through, and every key reported stored survives a restart.
TEST_F(KeylibDurability, ARebuiltMasterDoesNotWedgeTheProcessThatRebuiltIt) {
    struct Case {
        const char *what;
        uint32_t (*change)();
    } cases[] = {
        {"change on a copy of the keystore",
         [] {
             int32_t removed = 0;
             return TorvRmvMkByCount(kAppDomain, 1, &removed);
         }},
        {"change in place", [] { return RegisterAndUse(30); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        RemoveStoreFiles();
        H().logs.clear();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        ASSERT_EQ(RegisterAndUse(10), 0u);
        H().failWritePath = "backup.ksf";
        ASSERT_EQ(RegisterAndUse(20), 0u);  // the backup stays stale
        DamageMaster();
        const std::string masterNew = libstart::Master() + ".new";
        H().failWritePath = "backup.ksf|" + masterNew;  // the change's master write fails
        int opens = 0;
        H().onOpen = [&](const std::string &path, unsigned) {
            if (path == masterNew && ++opens == 2) H().failWritePath = "backup.ksf";  // the rebuild's works
        };
        EXPECT_NE(c.change(), 0u);
        H().onOpen = nullptr;
        H().failWritePath.clear();
        EXPECT_EQ(opens, 2) << AllLogs();
        H().logs.clear();
        EXPECT_EQ(RegisterAndUse(40), 0u) << AllLogs();
        libstart::Stop();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        uint8_t status = 0;
        for (uint32_t id : {10u, 20u, 40u}) EXPECT_EQ(TorvGetMkStatus(kAppDomain, id, &status), 0u) << id;
        libstart::Stop();
    }
}

// The backup goes stale while it cannot even be opened, so what it holds is not known when it is
// found stale. Once it can be read again it is still the out-of-date copy: a later failed write while
// the master is damaged rebuilds the master from memory instead of rolling back to that backup, and
// every key reported stored survives a restart.
TEST_F(KeylibDurability, AStaleCopyUnreadableWhenFoundStaleIsNeverRolledBackTo) {
    RemoveStoreFiles();
    H().logs.clear();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_EQ(RegisterAndUse(10), 0u);
    H().failOpenPath = "backup.ksf";  // neither copied over nor read back
    ASSERT_EQ(RegisterAndUse(20), 0u);
    H().failOpenPath.clear();
    DamageMaster();
    const std::string masterNew = libstart::Master() + ".new";
    H().failWritePath = masterNew;  // the change's master write fails, the repair's write works
    int opens = 0;
    H().onOpen = [&](const std::string &path, unsigned) {
        if (path == masterNew && ++opens == 2) H().failWritePath.clear();
    };
    EXPECT_NE(RegisterAndUse(30), 0u);
    H().onOpen = nullptr;
    H().failWritePath.clear();
    EXPECT_EQ(opens, 2) << AllLogs();
    libstart::Stop();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    uint8_t status = 0;
    for (uint32_t id : {10u, 20u}) EXPECT_EQ(TorvGetMkStatus(kAppDomain, id, &status), 0u) << id;
    EXPECT_TRUE(Decrypts(kAppDomain, 20));
    libstart::Stop();
}
