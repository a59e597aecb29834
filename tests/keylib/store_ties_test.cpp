// Two processes make changes from one store while process P knows its backup is stale and the master
// is damaged, so the other process Q starts from (or goes on with) that stale backup: keys reported
// stored by either must neither be written over nor dropped by a reload.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {
uint32_t UseKey(uint32_t id) { return libstart::UseNumberedKey(id); }
bool Step(int fd) { char b; return read(fd, &b, 1) == 1; }
void Go(int fd) { char b = 'g'; (void)!write(fd, &b, 1); }
std::string Hash(uint32_t domain, uint32_t id) {
    uint8_t hash[8] = {};
    uint32_t len = sizeof(hash);
    return TorvGetMkHash(domain, id, hash, &len) == 0 ? ToHex(hash, len) : "";
}
using libstart::RemoveStoreFiles;
void DamageMaster() {
    Bytes half = ReadFile(libstart::Master());
    half.resize(half.size() / 2);
    WriteFile(libstart::Master(), half);
}

// The other process Q, forked before this one starts (nothing of its state is shared): each Next()
// lets it take one step and waits for it: start, then its change; EndedWell() lets it stop.
class OtherProcess {
  public:
    explicit OtherProcess(uint32_t (*change)()) {
        if (pipe(toQ_) != 0 || pipe(fromQ_) != 0) return;
        pid_ = fork();
        if (pid_ != 0) return;
        if (!Step(toQ_[0]) || libstart::Start() != 0) _exit(4);
        Go(fromQ_[1]);
        if (!Step(toQ_[0])) _exit(5);
        uint32_t rc = change();
        Go(fromQ_[1]);
        if (!Step(toQ_[0])) _exit(6);
        libstart::Stop();
        _exit(rc == 0 ? 0 : 7);
    }
    bool Forked() const { return pid_ > 0; }
    bool Next() {
        Go(toQ_[1]);
        return Step(fromQ_[0]);
    }
    bool EndedWell() {
        Go(toQ_[1]);
        int status = -1;
        return waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

  private:
    int toQ_[2] = {-1, -1}, fromQ_[2] = {-1, -1};
    pid_t pid_ = -1;
};
}  // namespace

// Q (memory at N) stores key 30 as N+1; P (memory at N+1) then stores key 40. Key 30 was reported
// stored by Q: P must neither take Q's store for its own stale backup nor write over it.
TEST(KeylibStoreTies, EqualUpdateNumbersFromTwoProcessesLoseNoKey) {
    H().logs.clear();
    Install();
    RemoveStoreFiles();
    OtherProcess q([] { return UseKey(30); });
    ASSERT_TRUE(q.Forked());
    ASSERT_EQ(libstart::Start(), 0u);
    ASSERT_EQ(UseKey(10), 0u);
    ASSERT_TRUE(q.Next());  // Q started, memory at N
    H().failWritePath = "backup.ksf";
    ASSERT_EQ(UseKey(20), 0u);  // P at N+1, backup stale at N
    H().failWritePath.clear();
    DamageMaster();
    ASSERT_TRUE(q.Next());  // Q stored key 30 as N+1
    H().logs.clear();
    uint32_t rc40 = UseKey(40);
    if (rc40 != 0) {
        EXPECT_EQ(rc40, (uint32_t)TORV_E_KSF_DIVERGED);
        EXPECT_NE(AllLogs().find("but other contents, change refused"), std::string::npos) << AllLogs();
    }
    ASSERT_TRUE(q.EndedWell());
    libstart::Stop();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    uint8_t st = 0;
    EXPECT_EQ(TorvGetMkStatus(1, 30, &st), 0u) << "the other process's key was lost";
    EXPECT_EQ(TorvGetMkStatus(1, 10, &st), 0u);
    if (rc40 == 0) EXPECT_EQ(TorvGetMkStatus(1, 40, &st), 0u);
    libstart::Stop();
}

// Q starts from P's stale backup and makes two changes, so its store is numbered above P's memory.
// Loading it would drop key 20, which P reported stored, and would make the id P created name Q's
// key: P's change is refused instead, P keeps both in memory, and Q's keys stay in the files. (P's
// keys that only its memory holds do not outlive P: the library's README says so.)
TEST(KeylibStoreTies, ADivergedStoreNumberedHigherIsNotLoadedOverAKeyReportedStored) {
    H().logs.clear();
    Install();
    RemoveStoreFiles();
    OtherProcess q([] {
        uint32_t id = 0;
        uint32_t rc = UseKey(30);
        if (rc == 0) rc = TorvCreateMkEx(0, &id);
        return rc == 0 ? UseKey(31) : rc;
    });
    ASSERT_TRUE(q.Forked());
    ASSERT_EQ(libstart::Start(), 0u);
    ASSERT_EQ(UseKey(10), 0u);
    ASSERT_TRUE(q.Next());  // Q started
    H().failWritePath = "backup.ksf";
    ASSERT_EQ(UseKey(20), 0u);  // reported stored; the backup stays stale
    uint32_t mine = 0;
    ASSERT_EQ(TorvCreateMkEx(0, &mine), 0u);
    const std::string mineHash = Hash(0, mine);
    H().failWritePath.clear();
    DamageMaster();
    ASSERT_TRUE(q.Next());  // Q: started from the stale backup, made its changes
    H().logs.clear();
    EXPECT_EQ(UseKey(40), (uint32_t)TORV_E_KSF_DIVERGED) << AllLogs();
    EXPECT_TRUE(Logged("lacks key (domain 1, id 20) stored by this process")) << AllLogs();
    EXPECT_TRUE(Logged("holds other bytes for key (domain 0, id " + std::to_string(mine) + ")")) << AllLogs();
    uint8_t st = 0;
    EXPECT_EQ(TorvGetMkStatus(1, 20, &st), 0u) << "key 20, reported stored, is gone";
    EXPECT_EQ(Hash(0, mine), mineHash) << "id " << mine << " now names another key";
    ASSERT_TRUE(q.EndedWell());
    libstart::Stop();
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_EQ(TorvGetMkStatus(1, 30, &st), 0u) << "the other process's key";
    EXPECT_EQ(TorvGetMkStatus(1, 31, &st), 0u) << "the other process's key";
    libstart::Stop();
}

namespace {
uint32_t RemoveNewestAndCreate() {
    uint32_t newest = 0, id = 0;
    uint32_t rc = TorvGetMaxMkId(0, &newest);
    if (rc == 0) rc = TorvRmvMk(0, newest);
    if (rc == 0) rc = TorvCreateMkEx(0, &id);
    return rc;
}

uint32_t RegisterKey11Again() {
    uint8_t other[32];
    for (uint32_t i = 0; i < sizeof(other); ++i) other[i] = (uint8_t)(0xA0 + i);
    uint32_t rc = TorvRmvMk(1, 11);
    if (rc == 0) rc = TorvRegisterMkEx(1, 11, other, sizeof(other));
    return rc;
}

uint32_t RemoveKey11() { return TorvRmvMk(1, 11); }
}  // namespace

// Two processes take turns on one store, every file written each time (nothing stale, nothing
// damaged): whatever the other process does with keys this one had stored in every file (remove
// one, give its id to a new key, register other bytes under it), this process's next change goes on.
TEST(KeylibStoreTies, ChangesByTheOtherProcessToKeysInEveryFileBlockNothing) {
    struct Case {
        const char *what;
        uint32_t (*change)();
    } cases[] = {
        {"newest key removed and its id given to a new key", RemoveNewestAndCreate},
        {"key removed and registered again with other bytes", RegisterKey11Again},
        {"key removed", RemoveKey11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        H().logs.clear();
        Install();
        RemoveStoreFiles();
        OtherProcess q(c.change);
        ASSERT_TRUE(q.Forked());
        ASSERT_EQ(libstart::Start(), 0u);
        uint32_t a = 0, b = 0;
        ASSERT_EQ(TorvCreateMkEx(0, &a), 0u);
        ASSERT_EQ(TorvCreateMkEx(0, &b), 0u);
        uint8_t mine[32] = {1, 2, 3};
        ASSERT_EQ(TorvRegisterMkEx(1, 11, mine, sizeof(mine)), 0u);
        ASSERT_TRUE(q.Next());  // Q started: it sees every key
        ASSERT_TRUE(q.Next());  // Q made its change
        H().logs.clear();
        EXPECT_EQ(UseKey(40), 0u) << AllLogs();
        EXPECT_TRUE(q.EndedWell());
        libstart::Stop();
    }
}
