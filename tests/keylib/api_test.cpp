// The public interface: every call's frame (running check, parameter checks, state check), start,
// stop and reset as a host does them, the private domain range and the notifications with their data.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "gilp.h"
#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {

// One row of the call table: the name printed when a check fails, a thunk that makes one public
// call with fixed arguments, and the value that call must return while the library is not started.
struct Call {
    const char *name;
    std::function<int64_t()> run;
    int64_t notRunning;  // result before start: 155, or -1 / 0 for counts and date-times
};

// Copies the front of a note's payload into a zeroed TorvMkInfo; a payload shorter than the struct
// is not read at all, so such a note shows keyId 0 and status 0.
TorvMkInfo InfoOf(const Note &n) {
    TorvMkInfo info = {};
    if (n.data.size() >= sizeof(info)) memcpy(&info, n.data.data(), sizeof(info));
    return info;
}
// The master-key notifications (code 3) among everything the host received.
std::vector<Note> MkNotes() {
    // The result is a fresh copy on every call, so the tests call MkNotes() again after each
    // action; entries keep the order in which the host received them.
    std::vector<Note> out;
    for (const Note &n : H().notes)
        if (n.code == 3) out.push_back(n);
    return out;
}
// Reads the 32-bit word at offset 28 of a payload that is exactly 32 bytes long; any other size
// yields 99, which no test expects, so a wrongly sized payload fails the comparison. The tests use
// it as the change kind of code-3 notes (3, 1, 0, 2) and as the day count of code-4 notes (60).
uint32_t Tail(const Note &n) {
    uint32_t v = 99;
    if (n.data.size() == 32) memcpy(&v, n.data.data() + 28, 4);
    return v;
}

// Every argument lives in a function-level static, so the capture-free lambdas point at storage
// that outlives the returned vector. The statics survive between calls, so lambdas whose arguments
// are in/out lengths reset len right before the call, and TorvAddDomainEx sets domain.domainId to
// 9 each time.
std::vector<Call> PublicCalls() {
    // key starts with byte 1 and the rest zero; buf's 128 bytes match the len of 128 set by the
    // detail lambdas, and hash's 8 bytes match the hash length 8 passed alongside it.
    static uint8_t key[32] = {1}, buf[128], hash[8];
    static uint32_t u32, len;
    static int32_t s32;
    static uint64_t u64;
    static uint8_t status;
    static TorvMkInfo info;
    static TorvDomainCfg domain;
    // Type 3, length 32 and 180 days pass every parameter check, as ParameterRowsOfTheKeyCalls
    // shows: that row reaches 261 while its variants stop at 151.
    static TorvKeyTypeCfg keyType = {3, 32, 180, {}};
    static TorvRkCfg rk = {3650, 1000, {}};
    static TorvRkAttr attr;
    // dt2 is a copy of dt, so the date-difference row compares two equal date-times.
    static NeritDateTime dt = {2026, 1, 1, 0, 0, 0, 4}, dt2 = dt;
    static TorvExportKsfCfg ex = {0, 2, 0};
    // One key reference with a null hash pointer and hash length 0, used by the export-by-keys row
    // with a count of 1.
    static TorvKeyIdHash ids[1] = {{0, 1, nullptr, 0}};
    static TorvExportKsfByKeysCfg exk = {ids, 1, 0};
    static TorvImportKsfCfg im = {0, 2, 2, 2};
    static TorvKeyTypes types = {1, {3, 0, 0}};
    // The file rows all share this path in a directory that does not exist; their expected results
    // come from the running or state check, not from any file outcome.
    const char *f = "/nonexistent/x.ksf";
    // Every result is cast to int64_t so that unsigned status codes and the signed -1 of the count
    // rows can share the notRunning column without -1 wrapping to a large unsigned value.
    return {
        {"TorvRegisterMkEx", [] { return (int64_t)TorvRegisterMkEx(1, 1, key, 32); }, 155},
        {"TorvCreateMkEx", [] { return (int64_t)TorvCreateMkEx(0, &u32); }, 155},
        {"TorvActivateMk", [] { return (int64_t)TorvActivateMk(0, 1); }, 155},
        {"TorvSetMkStatus", [] { return (int64_t)TorvSetMkStatus(0, 1, 1); }, 155},
        {"TorvGetMkStatus", [] { return (int64_t)TorvGetMkStatus(0, 1, &status); }, 155},
        {"TorvRmvMk", [] { return (int64_t)TorvRmvMk(0, 1); }, 155},
        {"TorvRmvMkByCount", [] { return (int64_t)TorvRmvMkByCount(0, 1, &s32); }, 155},
        {"TorvGetMkCount", [] { return (int64_t)TorvGetMkCount(); }, -1},
        {"TorvGetMkCountByDomain", [] { return (int64_t)TorvGetMkCountByDomain(0); }, -1},
        {"TorvGetMk", [] { return (int64_t)TorvGetMk(0, &info); }, 155},
        {"TorvGetMaxMkId", [] { return (int64_t)TorvGetMaxMkId(0, &u32); }, 155},
        {"TorvGetMinMkId", [] { return (int64_t)TorvGetMinMkId(0, &u32); }, 155},
        {"TorvGetMkDetail", [] { len = 128; return (int64_t)TorvGetMkDetail(0, 1, &info, buf, &len); }, 155},
        {"TorvGetMkDetailByHash", [] { len = 128; return (int64_t)TorvGetMkDetailByHash(hash, 8, &info, buf, &len); }, 155},
        {"TorvGetMkByIDHash", [] { len = 128; return (int64_t)TorvGetMkByIDHash(0, 1, hash, 8, buf, &len); }, 155},
        {"TorvGetMkInfoByContent", [] { return (int64_t)TorvGetMkInfoByContent(key, 32, &info); }, 155},
        {"TorvGetMkHash", [] { len = 8; return (int64_t)TorvGetMkHash(0, 1, hash, &len); }, 155},
        {"TorvPriGetActiveMk", [] { len = 128; return (int64_t)TorvPriGetActiveMk(0, types, &info, buf, &len); }, 155},
        {"TorvGetActiveMk", [] { len = 128; return (int64_t)TorvGetActiveMk(0, &info, buf, &len); }, 155},
        {"TorvGetActiveMkWithHash", [] { len = 128; return (int64_t)TorvGetActiveMkWithHash(0, buf, &len, &u32, hash, 8); }, 155},
        {"TorvSetMkMaxCount", [] { return (int64_t)TorvSetMkMaxCount(100); }, 155},
        {"TorvRefreshMkMaskEx", [] { return (int64_t)TorvRefreshMkMaskEx(); }, 155},
        {"TorvAutoCheckDomainLatestMk", [] { return (int64_t)TorvAutoCheckDomainLatestMk(0, 1, &u32, &info, &s32); }, 155},
        {"TorvAddDomainEx", [] { domain.domainId = 9; return (int64_t)TorvAddDomainEx(&domain); }, 155},
        {"TorvRmvDomainEx", [] { return (int64_t)TorvRmvDomainEx(9); }, 155},
        {"TorvAddDomainKeyTypeEx", [] { return (int64_t)TorvAddDomainKeyTypeEx(0, &keyType); }, 155},
        {"TorvRmvDomainKeyTypeEx", [] { return (int64_t)TorvRmvDomainKeyTypeEx(0, 3); }, 155},
        {"TorvGetDomainCount", [] { return (int64_t)TorvGetDomainCount(); }, -1},
        {"TorvGetDomain", [] { return (int64_t)TorvGetDomain(0, &domain); }, 155},
        {"TorvSetRootKeyCfg", [] { return (int64_t)TorvSetRootKeyCfg(&rk); }, 155},
        {"TorvGetRootKeyCfg", [] { return (int64_t)TorvGetRootKeyCfg(&rk); }, 155},
        {"TorvUpdateRootKey", [] { return (int64_t)TorvUpdateRootKey(nullptr, 0); }, 155},
        {"TorvAutoUpdateRk", [] { return (int64_t)TorvAutoUpdateRk(1); }, 155},
        {"TorvGetRootKeyInfo", [] { return (int64_t)TorvGetRootKeyInfo(&attr); }, 155},
        {"TorvGenerateKsfAll", [f] { return (int64_t)TorvGenerateKsfAll(f); }, 155},
        {"TorvGenerateKsfByDomain", [f] { return (int64_t)TorvGenerateKsfByDomain(0, f); }, 155},
        {"TorvGenerateKsfAs", [f] { return (int64_t)TorvGenerateKsfAs(2, f); }, 155},
        {"TorvReGenerateKsf", [] { return (int64_t)TorvReGenerateKsf(); }, 155},
        {"TorvExportKsf", [f] { return (int64_t)TorvExportKsf(f, &ex); }, 155},
        {"TorvExportKsfByKeys", [f] { return (int64_t)TorvExportKsfByKeys(f, &exk); }, 155},
        {"TorvImportKsf", [f] { return (int64_t)TorvImportKsf(f, &im); }, 155},
        {"TorvCheckKeyStore", [] { return (int64_t)TorvCheckKeyStore(1, &u64); }, 155},
        {"TorvSecureEraseKeystore", [] { return (int64_t)TorvSecureEraseKeystore(); }, 155},
        {"TorvGetUpdateNumFromMem", [] { return (int64_t)TorvGetUpdateNumFromMem(&u32); }, 155},
        {"TorvGetSharedMkUpdateNumFromMem", [] { return (int64_t)TorvGetSharedMkUpdateNumFromMem(&u32); }, 155},
        {"TorvGetUpdateNumFromFile", [f] { return (int64_t)TorvGetUpdateNumFromFile(f, &u32); }, 155},
        {"TorvGetSharedMkUpdateNumFromFile", [f] { return (int64_t)TorvGetSharedMkUpdateNumFromFile(f, &u32); }, 155},
        {"TorvFinalizeEx", [] { return (int64_t)TorvFinalizeEx(); }, 155},
        {"TorvResetEx", [] { return (int64_t)TorvResetEx(0, nullptr, 0); }, 155},
        {"TorvSetRoleType", [] { return (int64_t)TorvSetRoleType(1); }, 155},
        {"NeritSetRole", [] { return (int64_t)NeritSetRole(1); }, 155},
        {"NeritResetEx", [] { return (int64_t)NeritResetEx(); }, 155},
        {"TorvGetUtcDateTime", [] { return (int64_t)TorvGetUtcDateTime(&dt); }, 0},
        {"TorvDateTimeDiffDay", [] { return (int64_t)TorvDateTimeDiffDay(&dt, &dt2, &s32); }, 0},
    };
}

// Calls that reach the keystore or the configuration: after the keystore is gone but the locks stay,
// their state check answers 270.
const char *kKeystoreCalls[] = {"TorvRegisterMkEx", "TorvCreateMkEx", "TorvActivateMk", "TorvGetMkStatus",
                                "TorvRmvMk", "TorvGetMk", "TorvGetMaxMkId", "TorvGetMkDetail", "TorvGetMkHash",
                                "TorvAddDomainEx", "TorvGetDomain", "TorvGetRootKeyInfo", "TorvGenerateKsfAll",
                                "TorvExportKsf", "TorvImportKsf", "TorvGetUpdateNumFromMem"};

// Install runs before every test and libstart::Stop after it, even when an ASSERT ends the test
// early, so each test begins not started and leaves the library stopped.
class KeylibApi : public ::testing::Test {
  protected:
    void SetUp() override { Install(); }
    void TearDown() override { libstart::Stop(); }
};

}  // namespace

// Each row must return its notRunning value. Only the rows expecting 155 must also log "TORV not
// running."; the count and date-time rows return a value with no log check.
TEST_F(KeylibApi, EveryCallBeforeStartIsRefused) {
    for (const Call &c : PublicCalls()) {
        // Clearing the logs for each row stops a message from an earlier row from satisfying this
        // row's log check.
        H().logs.clear();
        EXPECT_EQ(c.run(), c.notRunning) << c.name;
        if (c.notRunning == 155) {
            EXPECT_TRUE(Logged("TORV not running.")) << c.name;
        }
    }
    // The default root-key settings are meant for set-up: no lock, no running check.
    TorvRkCfg rk = {3650, 1000, {}};
    EXPECT_EQ(TorvSetDefaultRootKeyCfg(&rk), 0u);
}

// Finalisation is done directly rather than through libstart::Stop, so the locks made by Start
// remain and the keystore rows reach the state check instead of the running check.
TEST_F(KeylibApi, AfterFinalisationWithTheLocksKeptTheStateCheckAnswers) {
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    ASSERT_EQ(TorvFinalizeEx(), 0u);  // the keystore goes, the locks stay
    std::vector<Call> calls = PublicCalls();
    // Each listed name is matched against the table by string comparison; a listed name that is
    // not in the table runs no check at all.
    for (const char *name : kKeystoreCalls) {
        for (const Call &c : calls)
            if (std::string(c.name) == name) {
                EXPECT_EQ(c.run(), 270) << name;
            }
    }
    // The count calls still return -1 here, the same value they return before any start.
    EXPECT_EQ(TorvGetMkCount(), -1);
    EXPECT_EQ(TorvGetDomainCount(), -1);
    EXPECT_EQ(TorvFinalizeEx(), 0u);  // in any other state it does nothing
    // Unlike a repeated finalisation, a reset in this state is refused with the same 270 as the
    // keystore calls.
    EXPECT_EQ(TorvResetEx(0, nullptr, 0), 270u);
}

// The library is started first, and each bad TorvInitParam is then tried against the running
// library. The cases expect their own parameter codes, not the 254 that a valid parameter gets at
// the end, so the parameter checks run before the already-running check.
TEST_F(KeylibApi, InitialisationChecksItsParameterInOrder) {
    NeritCallbackTable t = Table();
    ASSERT_EQ(NeritRegFuncEx(&t), 0u);
    std::string m = libstart::Master(), b = libstart::Backup();
    TorvKsfName names = {m.c_str(), b.c_str(), nullptr};
    TorvKsfName noBackup = {m.c_str(), nullptr, nullptr};
    // The "third flag 2" row sets both its third-KSF flag and its delete flag to 2 but expects the
    // third-flag message, so the third-flag check comes before the delete-flag check.
    struct {
        const char *what;
        TorvInitParam param;
        uint32_t rc;
        const char *log;
    } cases[] = {
        {"no names", {1, nullptr, 0, 0, 0, 0, nullptr, 0}, 151, "TorvInitilizeExPrepare"},
        {"isHardware 2 before role 2", {2, &names, 0, 0, 2, 0, nullptr, 0}, 151, "TorvInitilizeExPrepare"},
        {"hasSoftLevelRk 2", {1, &names, 0, 0, 0, 2, nullptr, 0}, 151, "TorvInitilizeExPrepare"},
        {"role 2 before a missing name", {2, &noBackup, 0, 0, 0, 0, nullptr, 0}, 279, "Role type is wrong"},
        {"backup missing", {1, &noBackup, 0, 0, 0, 0, nullptr, 0}, 151, "The 2 KSF names must be all-provided."},
        {"third enabled without a name", {1, &names, 1, 0, 0, 0, nullptr, 0}, 151, "The thrid KSF enable flag"},
        {"third flag 2", {1, &names, 2, 2, 0, 0, nullptr, 0}, 151, "The thrid KSF enable flag"},
        {"delete flag 2", {1, &names, 0, 2, 0, 0, nullptr, 0}, 151, "Delete Ksf when startup cfg not set properly."},
    };
    // The start goes through NeritInitializeEx after the callback table is registered, so every
    // case and the final valid parameter meet a running library.
    ASSERT_EQ(NeritInitializeEx(1, &names, 0, nullptr), 0u);
    for (auto &c : cases) {
        H().logs.clear();
        // Logs are cleared per case, so each expected fragment must come from that case's own
        // call.
        EXPECT_EQ(TorvInitializeEx(&c.param, 1), c.rc) << c.what;
        EXPECT_TRUE(Logged(c.log)) << c.what << "\n" << AllLogs();
    }
    // A valid parameter while running: 254, and the running keystore and locks stay.
    int32_t before = TorvGetMkCount();
    TorvInitParam ok = {1, &names, 0, 0, 0, 0, nullptr, 0};
    EXPECT_EQ(TorvInitializeEx(&ok, 1), 254u);
    EXPECT_EQ(NeritInitializeEx(1, &names, 0, nullptr), 254u);
    EXPECT_TRUE(Logged("NERIT initialized already."));
    // A refused parameter does not take the running library's locks away either.
    EXPECT_EQ(NeritInitializeEx(5, &names, 0, nullptr), 279u);
    EXPECT_EQ(TorvGetMkCount(), before);
}

// The version string is read before any start, so it needs no running library.
TEST_F(KeylibApi, HostStartStopAndReset) {
    EXPECT_STREQ(NeritGetVersion(), "TORV 20.1.0");
    ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
    EXPECT_TRUE(Logged("NERIT locks initialized successful."));
    EXPECT_TRUE(Logged("NERIT initialized successful."));
    // Role 0 is accepted and role 2 is refused with 279 and a log asking for a reset.
    ASSERT_EQ(NeritSetRole(0), 0u);
    EXPECT_EQ(NeritSetRole(2), 279u);
    EXPECT_TRUE(Logged("RoleType is wrong Pls reset the role type"));
    uint32_t count = 0;
    // Recorded before the reset so the number read from the reloaded files can be compared with
    // it.
    ASSERT_EQ(TorvGetUpdateNumFromMem(&count), 0u);
    H().logs.clear();
    // The logs are cleared first, so the two reset messages checked next must come from
    // NeritResetEx.
    ASSERT_EQ(NeritResetEx(), 0u) << AllLogs();
    EXPECT_TRUE(Logged("NERIT VESK Reset."));
    EXPECT_TRUE(Logged("TorvResetEx success 0"));
    TorvDomainCfg d = {};
    d.domainId = 5;
    EXPECT_EQ(TorvAddDomainEx(&d), 0u);  // version 2 store: an agent may add a local domain
    uint32_t again = 0;
    ASSERT_EQ(TorvGetUpdateNumFromMem(&again), 0u);
    EXPECT_EQ(again, count);  // the same files, read again
    ASSERT_EQ(NeritFinalizeEx(), 0u);
    EXPECT_TRUE(Logged("NERIT finalized."));
    // After NeritFinalizeEx the count falls back to -1, as before any start.
    EXPECT_EQ(TorvGetMkCount(), -1);
    ASSERT_EQ(libstart::Start(), 0u);  // and it starts again
}

TEST_F(KeylibApi, StartBeforeRegistrationAndAFailedStart) {
    // A fresh process whose registration failed in its hardware group is not registered.
    NeritCallbackTable t = Table();
    // Replacing one hardware callback with a stub that returns 0 makes registration fail with 151.
    // The initialize that follows answers 156, not the 155 that the not-running calls give.
    t.hwInitKeyMgr = [](const void *, uint32_t) -> uint32_t { return 0; };
    EXPECT_EQ(NeritRegFuncEx(&t), 151u);
    std::string m = libstart::Master(), b = libstart::Backup();
    TorvKsfName names = {m.c_str(), b.c_str(), nullptr};
    EXPECT_EQ(NeritInitializeEx(1, &names, 0, nullptr), 156u);
    // Registered, but the store cannot be written: the start fails, its locks go, a later one works.
    t = Table();
    ASSERT_EQ(NeritRegFuncEx(&t), 0u);
    // Both KSF names point into missing-dir, so the start cannot write the store.
    std::string bad = Path("missing-dir/m.ksf"), badB = Path("missing-dir/b.ksf");
    TorvKsfName unwritable = {bad.c_str(), badB.c_str(), nullptr};
    uint32_t rc = NeritInitializeEx(1, &unwritable, 0, nullptr);
    // Only a nonzero result is required; the exact failure code is not pinned.
    EXPECT_NE(rc, 0u);
    EXPECT_TRUE(Logged("NERIT initialize failed."));
    EXPECT_TRUE(Logged("TorvInitializeEx failed"));
    // A count of -1 shows that the failed start left the library not running.
    EXPECT_EQ(TorvGetMkCount(), -1);
    EXPECT_EQ(NeritInitializeEx(1, &names, 7, nullptr), 0u);  // the third argument has no effect
}

// The private domain range is 1024 to 1056 inclusive; 1023 and 1057 sit just outside it. For
// example, 1023 is not inside, so it reaches the domain check and every call answers 263, while
// 1056 is inside and each call answers 278.
TEST_F(KeylibApi, PrivateDomainBoundaries) {
    ASSERT_EQ(libstart::Start(), 0u);
    uint8_t key[32] = {7};
    TorvKeyTypeCfg kt = {3, 32, 180, {}};
    for (uint32_t id : {1023u, 1024u, 1056u, 1057u}) {
        bool inside = id == 1024 || id == 1056;
        uint32_t outside = 263;  // reaches the domain check: no such domain
        H().logs.clear();
        EXPECT_EQ(TorvRegisterMkEx(id, 1, key, 32), inside ? 278u : outside) << id;
        if (inside) {
            EXPECT_TRUE(Logged("DomainId(" + std::to_string(id) + ") is privacy(1024 ~ 1056)"));
        }
        // The key-type and domain removal calls apply the same private-range rule and codes as
        // registration.
        EXPECT_EQ(TorvAddDomainKeyTypeEx(id, &kt), inside ? 278u : outside) << id;
        EXPECT_EQ(TorvRmvDomainKeyTypeEx(id, 3), inside ? 278u : outside) << id;
        EXPECT_EQ(TorvRmvDomainEx(id), inside ? 278u : outside) << id;
        if (inside) {
            EXPECT_TRUE(Logged("TorvRmvDomainEx domainId may not privacy domain"));
        }
        // This log came from the TorvRmvDomainKeyTypeEx call above; it is still present because
        // the logs are cleared only once per id.
        if (inside) {
            EXPECT_TRUE(Logged("TorvRmvDomainKeyTypeEx domainId may not privacy domain"));
        }
        TorvDomainCfg d = {};
        d.domainId = id;
        d.domainKeyFrom = 1;
        // With domainKeyFrom 1 the private ids must be refused with 278. The ids just outside may
        // be accepted, so for them the result only has to differ from 278.
        uint32_t added = TorvAddDomainEx(&d);
        if (inside) {
            EXPECT_EQ(added, 278u) << id;
        } else {
            EXPECT_NE(added, 278u) << id;
        }
    }
    // key lengths at the edges of 1 to 112
    EXPECT_EQ(TorvRegisterMkEx(1, 1, key, 0), 151u);
    // Lengths 0 and 113 are refused with 151 while 112 and 1 register, so the accepted key length
    // runs from 1 to 112. longKey is all zero.
    uint8_t longKey[113] = {};
    EXPECT_EQ(TorvRegisterMkEx(1, 1, longKey, 113), 151u);
    EXPECT_EQ(TorvRegisterMkEx(1, 1, longKey, 112), 0u);
    EXPECT_EQ(TorvRegisterMkEx(1, 2, key, 1), 0u);
}

TEST_F(KeylibApi, ParameterRowsOfTheKeyCalls) {
    ASSERT_EQ(libstart::Start(), 0u);
    // hash has 9 bytes so that lengths 7 and 9 can be passed; of the three lengths only 8 gets
    // past the length check.
    uint8_t buf[128], hash[9] = {};
    uint32_t len = 128, u = 0;
    TorvMkInfo info;
    EXPECT_EQ(TorvGetMkDetailByHash(hash, 7, &info, buf, &len), 281u);
    EXPECT_EQ(TorvGetMkDetailByHash(hash, 9, &info, buf, &len), 281u);
    EXPECT_EQ(TorvGetMkDetailByHash(hash, 8, &info, buf, &len), 270u);  // a missing key, as specified
    EXPECT_TRUE(Logged("TorvGetMkDetailByHash, TORV not running."));
    // A 113-byte content length is refused as in registration, while 16 gets past the checks and
    // answers 270.
    EXPECT_EQ(TorvGetMkInfoByContent(buf, 113, &info), 151u);
    EXPECT_EQ(TorvGetMkInfoByContent(buf, 16, &info), 270u);
    // The listed types are the same in both rows, so only the count decides; counts 0 and 4 are
    // both refused.
    for (uint32_t count : {0u, 4u}) {
        TorvKeyTypes types = {count, {3, 1, 2}};
        EXPECT_EQ(TorvPriGetActiveMk(0, types, &info, buf, &len), 151u) << count;
    }
    // Status 3 is refused; the notification test sets statuses 0 and 2.
    EXPECT_EQ(TorvSetMkStatus(0, 1, 3), 151u);
    // 0 and 4097 are refused and 4096 is accepted, so 4096 is the upper limit.
    EXPECT_EQ(TorvSetMkMaxCount(0), 151u);
    EXPECT_EQ(TorvSetMkMaxCount(4097), 151u);
    EXPECT_EQ(TorvSetMkMaxCount(4096), 0u);
    // -1 advance days is refused with a log naming the accepted bounds, 0 to 3650000.
    EXPECT_EQ(TorvAutoCheckDomainLatestMk(0, -1, &u, &info, nullptr), 151u);
    EXPECT_TRUE(Logged("Advance update days (-1) can not smaller than zero or larger than 3650000."));
    // Each refused row changes one field away from the accepted {3650, 2000}: a second field of
    // 10000001, or a first field of 1048577 or 0.
    TorvRkCfg rk = {3650, 10000001, {}};
    EXPECT_EQ(TorvSetRootKeyCfg(&rk), 151u);  // more rounds than any reader accepts
    rk = {1048577, 1000, {}};
    EXPECT_EQ(TorvSetRootKeyCfg(&rk), 151u);
    rk = {0, 1000, {}};
    EXPECT_EQ(TorvSetRootKeyCfg(&rk), 151u);
    rk = {3650, 2000, {}};
    EXPECT_EQ(TorvSetRootKeyCfg(&rk), 0u);
    EXPECT_TRUE(Logged("New Rootkey Config set."));
    // Each refused row spoils one field of {3, 32, 180}: length 113, type 2 or 0 life days. Only
    // the all-valid row gets past the checks, to 261.
    TorvKeyTypeCfg kt = {3, 113, 180, {}};
    EXPECT_EQ(TorvAddDomainKeyTypeEx(0, &kt), 151u);
    kt = {2, 32, 180, {}};
    EXPECT_EQ(TorvAddDomainKeyTypeEx(0, &kt), 151u);
    kt = {3, 32, 0, {}};
    EXPECT_EQ(TorvAddDomainKeyTypeEx(0, &kt), 151u);
    kt = {3, 32, 180, {}};
    EXPECT_EQ(TorvAddDomainKeyTypeEx(0, &kt), 261u);
    // 4097 key references, one more than the 4096 accepted by TorvSetMkMaxCount, are refused.
    TorvKeyIdHash many[4097] = {};
    TorvExportKsfByKeysCfg exk = {many, 4097, 0};
    EXPECT_EQ(TorvExportKsfByKeys(Path("e.ksf").c_str(), &exk), 151u);
    // A hash length of 16 in a key reference is refused with 151.
    TorvKeyIdHash longHash[1] = {{0, 1, hash, 16}};
    exk = {longHash, 1, 0};
    EXPECT_EQ(TorvExportKsfByKeys(Path("e.ksf").c_str(), &exk), 151u);
    // An empty path is refused; so is 3 as the first argument of TorvGenerateKsfAs, where the call
    // table uses 2.
    EXPECT_EQ(TorvGenerateKsfAll(""), 151u);
    EXPECT_EQ(TorvGenerateKsfAs(3, Path("g.ksf").c_str()), 151u);
    EXPECT_EQ(TorvAutoUpdateRk(-1), 151u);
    // The date-time calls return 1 on success and 0 for a null argument, unlike the calls that
    // return 0 on success.
    EXPECT_EQ(TorvGetUtcDateTime(nullptr), 0u);
    NeritDateTime now;
    EXPECT_EQ(TorvGetUtcDateTime(&now), 1u);
    NeritDateTime later = now;
    later.year += 1;
    int32_t days = 0;
    EXPECT_EQ(TorvDateTimeDiffDay(&now, &later, &days), 1u);
    EXPECT_EQ(days, 365);
}

TEST_F(KeylibApi, NotificationsCarryTheKeyAndItsChange) {
    ASSERT_EQ(libstart::Start(), 0u);
    uint8_t key[32] = {9};
    // Clearing the notes first means MkNotes() sees only notes caused by this test's calls.
    H().notes.clear();
    // Key 11 is registered from key+1 with 31 bytes, so its content differs from key 10.
    ASSERT_EQ(TorvRegisterMkEx(1, 10, key, 32), 0u);
    ASSERT_EQ(TorvRegisterMkEx(1, 11, key + 1, 31), 0u);
    // Each registration sends one code-3 note; the first is for key 10, with status 2 and change
    // kind 3.
    ASSERT_EQ(MkNotes().size(), 2u);
    EXPECT_EQ(MkNotes()[0].code, 3u);
    EXPECT_EQ(InfoOf(MkNotes()[0]).keyId, 10u);
    EXPECT_EQ(InfoOf(MkNotes()[0]).status, 2);
    EXPECT_EQ(Tail(MkNotes()[0]), 3u);  // to be active
    H().notes.clear();
    // Activation sends two notes: one for key 10, still showing status 2, and one for key 11 with
    // kind 1.
    ASSERT_EQ(TorvActivateMk(1, 10), 0u);  // 11, to be active, becomes inactive
    ASSERT_EQ(MkNotes().size(), 2u);
    EXPECT_EQ(InfoOf(MkNotes()[0]).status, 2);
    EXPECT_EQ(InfoOf(MkNotes()[1]).keyId, 11u);
    EXPECT_EQ(Tail(MkNotes()[1]), 1u);
    H().notes.clear();
    ASSERT_EQ(TorvActivateMk(1, 11), 0u);
    // kind 0 for the key (with its status from before), kind 1 for the other active key of the domain
    ASSERT_EQ(MkNotes().size(), 2u);
    EXPECT_EQ(InfoOf(MkNotes()[0]).keyId, 11u);
    EXPECT_EQ(InfoOf(MkNotes()[0]).status, 0);
    EXPECT_EQ(Tail(MkNotes()[0]), 0u);
    EXPECT_EQ(InfoOf(MkNotes()[1]).keyId, 10u);
    EXPECT_EQ(InfoOf(MkNotes()[1]).status, 0);
    EXPECT_EQ(Tail(MkNotes()[1]), 1u);
    H().notes.clear();
    ASSERT_EQ(TorvSetMkStatus(1, 10, 0), 0u);  // already inactive: nothing
    EXPECT_TRUE(MkNotes().empty());
    // Moving key 10 to status 2 sends a single note with kind 3, the same kind as a new
    // registration, and logs the change.
    ASSERT_EQ(TorvSetMkStatus(1, 10, 2), 0u);
    ASSERT_EQ(MkNotes().size(), 1u);
    EXPECT_EQ(Tail(MkNotes()[0]), 3u);
    EXPECT_TRUE(Logged("The MK(DomainId=1, KeyId=10)'s status change to 2 ."));
    // Key 10 is put back to status 0 so the removal below is allowed.
    ASSERT_EQ(TorvSetMkStatus(1, 10, 0), 0u);
    H().notes.clear();
    ASSERT_EQ(TorvRmvMk(1, 10), 0u);
    ASSERT_EQ(MkNotes().size(), 1u);
    EXPECT_EQ(InfoOf(MkNotes()[0]).keyId, 10u);
    // A removal sends kind 2 for the removed key.
    EXPECT_EQ(Tail(MkNotes()[0]), 2u);
    EXPECT_TRUE(Logged("TorvRmvMk success domain 1 id 10"));
    EXPECT_EQ(TorvRmvMk(1, 11), 272u);  // the active key stays
    // removal by count: count n is refused, count 1 takes the smallest id
    for (uint32_t id : {20u, 21u}) ASSERT_EQ(TorvRegisterMkEx(1, id, key, 32), 0u);
    // Key 20 is made inactive; key 21 keeps the status it was registered with.
    ASSERT_EQ(TorvSetMkStatus(1, 20, 0), 0u);
    // removed starts at 7 so the checks show that the call writes 0 itself.
    int32_t removed = 7;
    // After key 10 is removed, domain 1 holds keys 11, 20 and 21, so a count of 3 equals the
    // number of keys and is refused.
    EXPECT_EQ(TorvRmvMkByCount(1, 3, &removed), 151u);
    EXPECT_EQ(removed, 0);
    H().notes.clear();
    EXPECT_EQ(TorvRmvMkByCount(1, 1, &removed), 0u);
    EXPECT_EQ(removed, 0);  // the smallest id, 11, is active: it stops there
    uint32_t first = 0, id = 0;
    ASSERT_EQ(TorvGetMinMkId(1, &first), 0u);
    // Key 11 is still the smallest id, which confirms the removal by count took nothing.
    EXPECT_EQ(first, 11u);
    // creation in a generated domain continues after the largest id
    ASSERT_EQ(TorvGetMaxMkId(0, &first), 0u);
    // In domain 0 a created key takes the id after the largest, read just before.
    ASSERT_EQ(TorvCreateMkEx(0, &id), 0u);
    EXPECT_EQ(id, first + 1);
    EXPECT_TRUE(Logged("TorvCreateMkEx success domain 0 id " + std::to_string(id)));
}

TEST_F(KeylibApi, ExpiredKeyNoticeAfterTheGraceDays) {
    // 180 days after 2026-01-01 is 2026-06-30: January to May add up to 151 days, so June 1 is day
    // 151 and June 30 is day 180.
    SetClock(2026, 1, 1);
    ASSERT_EQ(libstart::Start(), 0u);
    uint8_t key[32] = {3};
    ASSERT_EQ(TorvRegisterMkEx(1, 5, key, 32), 0u);  // 180 days of life: expires 2026-06-30
    TorvMkInfo info = {};
    uint8_t buf[128];
    uint32_t len = sizeof(buf);
    // The detail call writes the key into buf and sets len to 32, and the stored key matches the
    // one registered.
    ASSERT_EQ(TorvGetMkDetail(1, 5, &info, buf, &len), 0u);
    ASSERT_EQ(len, 32u);
    EXPECT_EQ(memcmp(buf, key, 32), 0);
    NeritDateTime e = info.expireTime;
    // timegm normalises an overflowing tm_mday into later months; with expiry on 2026-06-30, day
    // 60 becomes 2026-08-29 and day 59 becomes 2026-08-28. Writing H().now moves the host clock
    // directly.
    for (int days : {59, 60}) {
        struct tm t = {};
        t.tm_year = e.year - 1900;
        t.tm_mon = e.month - 1;
        t.tm_mday = e.day + days;
        time_t secs = timegm(&t);
        gmtime_r(&secs, &H().now);
        H().notes.clear();
        len = sizeof(buf);
        // A null info pointer is accepted; the key is still returned.
        ASSERT_EQ(TorvGetMkDetail(1, 5, nullptr, buf, &len), 0u);
        // At 59 days past expiry no note is sent; at 60 exactly one code-4 note for key 5 carries
        // 60 in its tail.
        if (days == 59) {
            EXPECT_TRUE(H().notes.empty());
        } else {
            ASSERT_EQ(H().notes.size(), 1u);
            EXPECT_EQ(H().notes[0].code, 4u);
            EXPECT_EQ(InfoOf(H().notes[0]).keyId, 5u);
            EXPECT_EQ(Tail(H().notes[0]), 60u);
        }
    }
    // A buffer length of 31, one short of the 32-byte key, is refused with 152 and a log naming
    // both lengths.
    len = 31;
    EXPECT_EQ(TorvGetMkDetail(1, 5, nullptr, buf, &len), 152u);
    EXPECT_TRUE(Logged("Key buffer len must at least given 32, but 31"));
}

TEST_F(KeylibApi, LatestKeyOfADomain) {
    SetClock(2026, 1, 1);
    ASSERT_EQ(libstart::Start(), 0u);
    // A 30-day life for the first key; the type is removed and added again with 170 days before
    // the second registration, so the two keys expire at different times.
    TorvKeyTypeCfg kt = {3, 32, 30, {}};
    TorvDomainCfg d = {};
    d.domainId = 40;
    d.domainKeyFrom = 1;
    ASSERT_EQ(TorvAddDomainEx(&d), 0u);
    ASSERT_EQ(TorvAddDomainKeyTypeEx(40, &kt), 0u);
    uint8_t key[32] = {4};
    ASSERT_EQ(TorvRegisterMkEx(40, 1, key, 32), 0u);  // expires in 30 days
    ASSERT_EQ(TorvRmvDomainKeyTypeEx(40, 3), 0u);
    kt.KeyLifeDays = 170;
    ASSERT_EQ(TorvAddDomainKeyTypeEx(40, &kt), 0u);
    ASSERT_EQ(TorvRegisterMkEx(40, 2, key, 32), 0u);  // expires in 170 days
    // need starts at 7 so the check shows that the call writes 1 or 0 itself.
    uint32_t need = 7;
    int32_t left = 0;
    TorvMkInfo latest = {};
    // Key 2, with 170 days left, is returned as latest. With 170 advance days, need becomes 1;
    // with 169, which is below the 170 days left, need becomes 0. left may be null, as in the
    // second call.
    ASSERT_EQ(TorvAutoCheckDomainLatestMk(40, 170, &need, &latest, &left), 0u);
    EXPECT_EQ(latest.keyId, 2u);
    EXPECT_EQ(left, 170);
    EXPECT_EQ(need, 1u);
    ASSERT_EQ(TorvAutoCheckDomainLatestMk(40, 169, &need, &latest, nullptr), 0u);
    EXPECT_EQ(need, 0u);
}

TEST_F(KeylibApi, RootKeyUpdateNotifiesItsAttributes) {
    SetClock(2026, 5, 6);
    ASSERT_EQ(libstart::Start(), 0u);
    TorvRkAttr before = {};
    ASSERT_EQ(TorvGetRootKeyInfo(&before), 0u);
    H().notes.clear();
    // The update takes a null pointer and a length of 0.
    ASSERT_EQ(TorvUpdateRootKey(nullptr, 0), 0u);
    // The first note must be code 1 with a 28-byte payload holding a TorvRkAttr.
    ASSERT_EQ(H().notes.size() >= 1, true);
    const Note &n = H().notes[0];
    ASSERT_EQ(n.code, 1u);
    ASSERT_EQ(n.data.size(), 28u);
    TorvRkAttr sent;
    memcpy(&sent, n.data.data(), sizeof(sent));
    // The KSF version stays the same, and the expire date in the note equals the clock date set
    // for the test, 2026-05-06.
    EXPECT_EQ(sent.ksfVersion, before.ksfVersion);
    EXPECT_EQ(sent.expireTime.year, 2026);
    EXPECT_EQ(sent.expireTime.month, 5);
    EXPECT_EQ(sent.expireTime.day, 6);
    // zero starts at 1, so reading 0 shows that the payload's last four bytes really are zero.
    uint32_t zero = 1;
    memcpy(&zero, n.data.data() + 24, 4);
    EXPECT_EQ(zero, 0u);
    // the new root key still opens the store
    libstart::Stop();
    ASSERT_EQ(libstart::Start(), 0u);
}

TEST_F(KeylibApi, TheHostsRootKeyComponentLastsUntilFinalisation) {
    uint8_t component[32];
    // The component bytes run from 0x40 to 0x5F and are set before the first start, so the store
    // is made under this component.
    for (int i = 0; i < 32; ++i) component[i] = (uint8_t)(0x40 + i);
    ASSERT_EQ(TorvSetRkComponent(component, 32), 0u);
    ASSERT_EQ(libstart::Start(), 0u);
    ASSERT_EQ(NeritResetEx(), 0u) << AllLogs();  // the reset reads the same store under the same component
    libstart::Stop();
    EXPECT_NE(libstart::Start(), 0u);  // the finalisation wiped it: the default cannot read this store
    // Setting the same component again lets the next start read the store.
    ASSERT_EQ(TorvSetRkComponent(component, 32), 0u);
    EXPECT_EQ(libstart::Start(), 0u) << AllLogs();
}
