// Callback registration and the forwarders' answers for empty slots.
#include <gtest/gtest.h>
#include <string.h>

#include "nerit_frame.h"
#include "nerit_util.h"
#include "soft_hsm.h"
#include "test_host.h"

using namespace testhost;

namespace {

// Tests set this to 0 just before an NMALLOC and expect exactly 1 afterwards, which shows that
// CountingAlloc is the allocator in use.
int g_customAllocs = 0;
void *CountingAlloc(size_t n) {
    ++g_customAllocs;
    return malloc(n);
}
void PlainFree(void *p) { free(p); }
int PlainCmp(const void *a, const void *b, size_t n) { return memcmp(a, b, n); }

// Each row starts from a complete table from Table(). The edit empties or replaces slots, and
// expected is what NeritRegFuncEx must return: 0 when the table is accepted, 151 when it is
// rejected.
struct GroupCase {
    const char *name;
    void (*edit)(NeritCallbackTable &);
    uint32_t expected;
};

}  // namespace

TEST(KeylibFrame, GroupRules) {
    // The rows set these rules. The memory slots may all be empty, but the compare slot alone may
    // not. Random may be empty only while both entropy slots are set. The entropy slots may be
    // empty while random is set. The hardware slots pass with all twelve set and fail with six.
    const GroupCase cases[] = {
        {"complete table", [](NeritCallbackTable &) {}, 0},
        {"memory slots all empty use the defaults", [](NeritCallbackTable &t) { t.memAlloc = nullptr; t.memFree = nullptr; t.memCmp = nullptr; }, 0},
        {"only the compare slot empty", [](NeritCallbackTable &t) { t.memAlloc = CountingAlloc; t.memFree = PlainFree; t.memCmp = nullptr; }, 151},
        {"a file slot empty", [](NeritCallbackTable &t) { t.fileSeek = nullptr; }, 151},
        {"log slot empty", [](NeritCallbackTable &t) { t.writeLog = nullptr; }, 151},
        {"a thread lock slot empty", [](NeritCallbackTable &t) { t.threadUnlock = nullptr; }, 151},
        {"a process lock slot empty", [](NeritCallbackTable &t) { t.procLock = nullptr; }, 151},
        {"random empty, both entropy slots set", [](NeritCallbackTable &t) { t.random = nullptr; }, 0},
        {"random empty, one entropy slot empty", [](NeritCallbackTable &t) { t.random = nullptr; t.cleanupEntropy = nullptr; }, 151},
        {"random set, entropy slots empty", [](NeritCallbackTable &t) { t.getEntropy = nullptr; t.cleanupEntropy = nullptr; }, 0},
        {"time slot empty", [](NeritCallbackTable &t) { t.utcTime = nullptr; }, 151},
        {"all twelve hardware slots", [](NeritCallbackTable &t) { softhsm::AddTo(t); }, 0},
        {"six of twelve hardware slots", [](NeritCallbackTable &t) {
             softhsm::AddTo(t);
             t.hwEncData = t.hwDecData = nullptr;
             t.hwUnloadKey = t.hwRemoveKey = nullptr;
             t.hwGetEncExtraData = t.hwGetDecExtraData = nullptr; }, 151},
    };
    Install();
    for (const auto &c : cases) {
        // A fresh table for each row keeps one row's edits from leaking into the next.
        NeritCallbackTable t = Table();
        c.edit(t);
        EXPECT_EQ(NeritRegFuncEx(&t), c.expected) << c.name;
        // The registered flag follows the latest call only. A rejected row leaves the library
        // unregistered even though an earlier row in the loop succeeded.
        EXPECT_EQ(NeritIsRegistered(), c.expected == 0 ? 1u : 0u) << c.name;
    }
    // A null table is rejected with the same code and also clears the registered state left by the
    // loop.
    EXPECT_EQ(NeritRegFuncEx(nullptr), 151u);
    EXPECT_EQ(NeritIsRegistered(), 0u);
}

TEST(KeylibFrame, FailedHardwareGroupKeepsEarlierGroupsInstalled) {
    Install();
    NeritCallbackTable t = Table();
    t.memAlloc = CountingAlloc;
    t.memFree = PlainFree;
    t.memCmp = PlainCmp;
    softhsm::AddTo(t);
    // One empty hardware slot is enough to make the whole call return 151. The memory group before
    // it, which is valid, is still expected to take effect.
    t.hwRemoveKey = nullptr;
    EXPECT_EQ(NeritRegFuncEx(&t), 151u);
    EXPECT_EQ(NeritIsRegistered(), 0u);
    g_customAllocs = 0;
    void *p = NMALLOC(10);
    EXPECT_EQ(g_customAllocs, 1);  // the memory group stayed installed
    NFREE(p);
    uint32_t len = 0;
    // With no hardware group in place, the forwarder answers 1, which is failure.
    EXPECT_EQ(NeritHwGetPersistentDataLen(&len), 1u);  // the hardware group did not
}

TEST(KeylibFrame, TableMayBeDiscardedAfterRegistration) {
    Install();
    {
        NeritCallbackTable t = Table();
        ASSERT_EQ(NeritRegFuncEx(&t), 0u);
        // Wiping the table and letting it go out of scope must not break the forwarders. The log
        // call below still has to reach the host.
        memset(&t, 0, sizeof(t));
    }
    H().logs.clear();
    NLOG(1, "still %s", "here");
    ASSERT_EQ(H().logs.size(), 1u);
    // The module tag is checked as it stands, so a host can tell these log lines apart.
    EXPECT_EQ(H().logs[0].module, "NERIT_VESK");
}

TEST(KeylibFrame, EmptySlotsAnswerFailureQuietly) {
    // Registration never happened in this process: every slot but the memory defaults is empty.
    EXPECT_EQ(NeritFopen("/x", 0), nullptr);
    // Without a callback, the file forwarders answer -1 for status calls and 0 for the read and
    // write counts.
    EXPECT_EQ(NeritFclose(nullptr), -1);
    EXPECT_EQ(NeritFread(nullptr, 1, nullptr), 0);
    EXPECT_EQ(NeritFwrite(nullptr, 1, nullptr), 0);
    EXPECT_EQ(NeritFflush(reinterpret_cast<void *>(1)), -1);
    // A null handle makes flush answer 0, unlike the -1 for a non-null handle.
    EXPECT_EQ(NeritFflush(nullptr), 0);
    EXPECT_EQ(NeritFremove("/x"), -1);
    EXPECT_EQ(NeritFtell(nullptr), -1);
    EXPECT_EQ(NeritFseek(nullptr, 0, 0), -1);
    int flag = 7;
    EXPECT_EQ(NeritFeof(nullptr, &flag), -1);
    EXPECT_EQ(NeritFerrno(nullptr), -1);
    // The answer 1 means the check could not be made. The flag is left untouched rather than
    // guessed.
    EXPECT_EQ(NeritFileCheck("/", &flag), 1);
    EXPECT_EQ(flag, 7);  // left as it was
    void *lock = nullptr;
    EXPECT_EQ(NeritCreateThreadLock(&lock), 1u);
    EXPECT_EQ(NeritCreateProcLock(&lock), 1u);
    NeritThreadLock(nullptr);
    NeritDestroyThreadLock(&lock);
    EXPECT_EQ(NeritGetRandomNumber(nullptr, 0), 0);
    unsigned char *e = nullptr;
    EXPECT_EQ(NeritGetEntropy(&e, 8), 0);
    time_t now = 0;
    struct tm parts;
    EXPECT_EQ(NeritGmTime(&now, &parts), 0);
    uint32_t len = 5;
    EXPECT_EQ(NeritHwGetPersistentDataLen(&len), 1u);
    EXPECT_EQ(len, 5u);
    EXPECT_EQ(NeritHwInitKeyMgr(nullptr, 0), 1u);
    EXPECT_EQ(NeritHwUninitKeyMgr(), 1u);
    EXPECT_EQ(NeritIsRngSupplied(), 0u);
    void *p = NeritMalloc(16);  // the default allocator
    EXPECT_NE(p, nullptr);
    NeritFree(p);
    NeritFree(nullptr);
    // The default allocator gives no pointer for a zero-byte request.
    EXPECT_EQ(DefaultMalloc(0), nullptr);
}

TEST(KeylibFrame, ForwardersReachTheHost) {
    Install();
    EXPECT_EQ(NeritIsRngSupplied(), 1u);
    int flag = 7;
    EXPECT_EQ(NeritFileCheck(H().dir.c_str(), &flag), 0);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(NeritFileCheck(Path("missing").c_str(), &flag), 0);
    EXPECT_EQ(flag, 0);
    // Making the host's existence check fail must give 1 with the flag left at 7. That is distinct
    // from the answer 0 with flag 0 for a missing path.
    H().failExistsPath = "unsure";  // the host's check fails: neither there nor absent
    flag = 7;
    EXPECT_EQ(NeritFileCheck(Path("unsure").c_str(), &flag), 1);
    EXPECT_EQ(flag, 7);
    H().failExistsPath.clear();
    void *lock = nullptr;
    EXPECT_EQ(NeritCreateThreadLock(&lock), 0u);  // 0 on success, the inverse of the callback
    ASSERT_NE(lock, nullptr);
    NeritThreadLock(lock);
    NeritThreadUnlock(lock);
    NeritDestroyThreadLock(&lock);
    EXPECT_EQ(lock, nullptr);
    EXPECT_EQ(H().threadLockDestroys, 1);

    void *f = NeritFopen(Path("a").c_str(), 2);
    ASSERT_NE(f, nullptr);
    // Fwrite and Fread answer 1 when the whole block moved, not a byte count.
    EXPECT_EQ(NeritFwrite("abcdef", 6, f), 1);
    EXPECT_EQ(NeritFtell(f), 6);
    // Seek answers the new position. After writing six bytes, seeking to 2 and reading four bytes
    // gives "cdef" and leaves the file at its end, so Feof sets the flag to 1.
    EXPECT_EQ(NeritFseek(f, 2, 0), 2);
    char buf[4] = {};
    EXPECT_EQ(NeritFread(buf, 4, f), 1);
    EXPECT_EQ(std::string(buf, 4), "cdef");
    int atEnd = 0;
    EXPECT_EQ(NeritFeof(f, &atEnd), 0);
    EXPECT_EQ(atEnd, 1);
    // Feof needs a place for its flag. A null one is answered with -1.
    EXPECT_EQ(NeritFeof(f, nullptr), -1);
    EXPECT_EQ(NeritFflush(f), 0);
    EXPECT_EQ(NeritFclose(f), 0);
    EXPECT_EQ(NeritFremove(Path("a").c_str()), 0);
}

namespace {
// A non-zero count after the second registration shows that the groups after the memory group were
// judged with the installed compare.
int g_installedCompares = 0;
// A compare callback that says "different" for everything: judging empty slots with it would take
// null pointers for callbacks.
int NeverEqual(const void *, const void *, size_t) {
    ++g_installedCompares;
    return 1;
}
}  // namespace

// A second registration whose memory slots are empty judges them with the default compare, not with
// the compare callback the first registration installed; the later groups use the installed one.
TEST(KeylibFrame, SecondRegistrationJudgesTheMemoryGroupWithTheDefaultCompare) {
    Install();
    NeritCallbackTable first = Table();
    first.memAlloc = CountingAlloc;
    first.memFree = PlainFree;
    first.memCmp = NeverEqual;
    ASSERT_EQ(NeritRegFuncEx(&first), 0u);
    NeritCallbackTable second = Table();
    second.memAlloc = nullptr;
    second.memFree = nullptr;
    // If NeverEqual judged these null slots, they would look set. Null pointers would then replace
    // the first allocator, and the NMALLOC below would crash or miss CountingAlloc.
    second.memCmp = nullptr;
    g_installedCompares = 0;
    EXPECT_EQ(NeritRegFuncEx(&second), 0u);
    EXPECT_GT(g_installedCompares, 0);  // the groups after the memory group
    g_customAllocs = 0;
    void *p = NMALLOC(10);  // the first registration's allocator is still in place
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(g_customAllocs, 1);
    NFREE(p);
}
