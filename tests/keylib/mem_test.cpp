// Keystore memory layer: every master-key operation with its codes and notifications, durable before
// it returns and undone in memory when its write fails.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "lib_start.h"
#include "nerit_util.h"
#include "test_host.h"
#include "torv_cfg.h"
#include "torv_mem.h"
#include "torv_safe.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {

// Lists the keys in array order as "domain/id" plus a for status 1, t for 2 and i for any other
// status, separated by spaces. An example is "0/1a 7/5t". The tests compare it before and after an
// operation, or across a restart.
std::string Order() {
    std::string s;
    for (int32_t i = 0; i < MemGetMkCount(); ++i) {
        TorvMkInfo info;
        EXPECT_EQ(MemGetMkInfo(i, &info), 0u);
        s += (s.empty() ? "" : " ") + std::to_string(info.domainId) + "/" + std::to_string(info.keyId) +
             (info.status == 1 ? "a" : info.status == 2 ? "t" : "i");
    }
    return s;
}

// Reads the 4-byte value at offset 28 of a 32-byte note payload in host byte order, or returns 99
// for any other size.
uint32_t Kind(const Note &n) {
    uint32_t kind = 99;
    if (n.data.size() == 32) memcpy(&kind, n.data.data() + 28, 4);
    return kind;
}

// Byte i is seed + 3*i mod 256. For example, Key(2) starts 2, 5, 8.
Bytes Key(uint8_t seed, uint32_t len = 32) {
    Bytes k(len);
    for (uint32_t i = 0; i < len; ++i) k[i] = (uint8_t)(seed + i * 3);
    return k;
}

class KeylibMem : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test host must be installed before Start. Notes are cleared so each test sees only
        // its own.
        Install();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        AddDomains();
        H().notes.clear();
    }
    void TearDown() override { libstart::Stop(); }
    // Domains live in memory only: every start begins again from domains 0 and 1.
    void AddDomains() {
        // Domain 7 takes keys the application registers (domainKeyFrom 1). Domain 8 keeps the
        // default and has its keys generated. Both get key type 3.
        TorvDomainCfg registered = {};
        registered.domainId = 7;
        registered.domainKeyFrom = 1;
        ASSERT_EQ(MemAddDomainEx(&registered), 0u);
        TorvDomainCfg generated = {};
        generated.domainId = 8;
        ASSERT_EQ(MemAddDomainEx(&generated), 0u);
        TorvKeyTypeCfg kt = {3, 32, 180, {}};
        ASSERT_EQ(CfgAddDomainKeyTypeEx(7, &kt), 0u);
        ASSERT_EQ(CfgAddDomainKeyTypeEx(8, &kt), 0u);
    }
    // Restarts the library and checks that the files hold what memory held.
    void ExpectDurable() {
        // Order is compared after a full stop and start, which reloads the keys from the files.
        // The domains are added again first.
        std::string before = Order();
        libstart::Stop();
        ASSERT_EQ(libstart::Start(), 0u);
        AddDomains();
        EXPECT_EQ(Order(), before);
    }
    uint32_t Create(uint32_t domain) {
        uint32_t largest = 0, id = 0;
        // A domain with no keys counts as largest 0, so the first created id is 1 and the next is
        // 2.
        if (MemGetEndMkId(domain, nullptr, &largest) != 0) largest = 0;
        EXPECT_EQ(MemCreateMkEx(domain, largest, 1, &id), 0u);
        return id;
    }
};

}  // namespace

TEST_F(KeylibMem, RegisterAndCreateRules) {
    Bytes k = Key(1);
    struct {
        const char *what;
        uint32_t domain, id, len;
        uint32_t rc;
    } cases[] = {
        {"generated domain", 0, 5, 32, 271}, {"key of 113 bytes", 7, 5, 113, 258}, {"key of 0 bytes", 7, 5, 0, 258},
        {"no such domain", 42, 5, 32, 264},  {"registered", 7, 5, 32, 0},          {"same id again", 7, 5, 32, 259},
    };
    for (const auto &c : cases) {
        // A zero-length case still passes one real byte, so the pointer is valid while the length
        // is 0.
        Bytes key = Key(2, c.len == 0 ? 1 : c.len);
        // Domain 0 generates its keys (271). Key lengths 113 and 0 are refused (258). Unknown
        // domain 42 gives 264, and a second registration of id 5 gives 259.
        EXPECT_EQ(MemRegisterMkEx(c.domain, c.id, 1, key.data(), c.len), c.rc) << c.what;
    }
    // Only the one successful registration sends notes.
    ASSERT_EQ(H().notes.size(), 2u);  // the new key (kind 3), then the files updated
    EXPECT_EQ(H().notes[0].code, 3u);
    EXPECT_EQ(Kind(H().notes[0]), 3u);
    EXPECT_EQ(H().notes[1].code, 10u);
    uint32_t id = 0;
    // Creating a key in domain 7, where keys are registered, gives 275. A largest id of 0xFFFFFFFE
    // gives 285.
    EXPECT_EQ(MemCreateMkEx(7, 5, 1, &id), 275u);
    EXPECT_EQ(MemCreateMkEx(8, 0xFFFFFFFEu, 1, &id), 285u);
    EXPECT_EQ(Create(8), 1u);
    EXPECT_EQ(Create(8), 2u);
    // Registered and created keys start as to be active. 0/1a is the key the library start itself
    // made in domain 0.
    EXPECT_EQ(Order(), "0/1a 7/5t 8/1t 8/2t");
    uint8_t out[128];
    uint32_t len = sizeof(out);
    TorvMkInfo info;
    ASSERT_EQ(MemGetMkDetail(7, 5, &info, out, &len), 0u);
    EXPECT_EQ(Bytes(out, out + len), Key(2));
    // 31 bytes is one short of the 32-byte key, so 152 is returned.
    len = 31;
    EXPECT_EQ(MemGetMkDetail(7, 5, &info, out, &len), 152u);
    ExpectDurable();

    // With four keys already stored, a limit of 4 refuses both registration and creation with 267.
    CfgSetMkMaxCount(4);
    EXPECT_EQ(MemRegisterMkEx(7, 6, 1, k.data(), 32), 267u);
    EXPECT_EQ(MemCreateMkEx(8, 2, 1, &id), 267u);
}

TEST_F(KeylibMem, FailedWritesAreUndone) {
    Bytes k = Key(9);
    std::string before = Order();
    uint32_t counter = g_keystore->updateNum;
    // Writes to master.ksf fail from here on. Each operation must return 13 and leave the keys and
    // updateNum as before.
    H().failWritePath = "master.ksf";
    uint32_t id = 0;
    EXPECT_EQ(MemRegisterMkEx(7, 1, 1, k.data(), 32), 13u);
    EXPECT_EQ(MemCreateMkEx(8, 0, 1, &id), 13u);
    EXPECT_EQ(Order(), before);
    EXPECT_EQ(g_keystore->updateNum, counter);
    H().failWritePath.clear();
    ASSERT_EQ(MemRegisterMkEx(7, 1, 1, k.data(), 32), 0u);
    ASSERT_EQ(MemRegisterMkEx(7, 2, 1, Key(10).data(), 32), 0u);
    before = Order();
    H().failWritePath = "master.ksf";
    TorvMkInfo info;
    uint32_t changed = 0;
    EXPECT_EQ(MemRmvMk(7, 1, 1, &info), 13u);
    EXPECT_EQ(MemSetMkStatus(7, 1, 1, 1, &changed, &info), 13u);
    // changed stays 0 and the removed list stays empty, so a failed write reports no change.
    EXPECT_EQ(changed, 0u);
    NeritArr *list = NeritArrInitialize(0, sizeof(TorvMkInfo), 0, nullptr, NeritArrStdRemoveElement);
    EXPECT_EQ(MemActivateMk(7, 2, 1, list, &info), 13u);
    NeritArrFinalize(list);
    TorvMkInfo removed[2];
    TorvMkInfoList rlist = {removed, 2};
    EXPECT_EQ(MemRmvMkByCount(7, 1, &rlist), 13u);
    EXPECT_EQ(rlist.count, 0);
    EXPECT_EQ(Order(), before);
    H().failWritePath.clear();
    ExpectDurable();
}

TEST_F(KeylibMem, RemoveOneAndByCount) {
    for (uint32_t id = 1; id <= 3; ++id) ASSERT_EQ(MemRegisterMkEx(7, id, 1, Key((uint8_t)id).data(), 32), 0u);
    uint32_t changed = 0;
    TorvMkInfo info;
    // Key 1 inactive, key 2 active, key 3 inactive. The active key cannot be removed (272).
    ASSERT_EQ(MemSetMkStatus(7, 1, 1, 0, &changed, &info), 0u);
    ASSERT_EQ(MemSetMkStatus(7, 2, 1, 1, &changed, &info), 0u);
    ASSERT_EQ(MemSetMkStatus(7, 3, 1, 0, &changed, &info), 0u);
    EXPECT_EQ(MemRmvMk(7, 2, 1, &info), 272u);
    TorvMkInfo removed[2];
    TorvMkInfoList list = {removed, 2};
    ASSERT_EQ(MemRmvMkByCount(7, 1, &list), 0u);  // stops at the active key 2
    EXPECT_EQ(list.count, 1);
    EXPECT_EQ(removed[0].keyId, 1u);
    // Key 1 is removed, and the active key 2 is listed after the inactive key 3.
    EXPECT_EQ(Order(), "0/1a 7/3i 7/2a");
    ASSERT_EQ(MemRegisterMkEx(7, 4, 1, Key(4).data(), 32), 0u);
    EXPECT_EQ(MemRmvMk(7, 4, 1, &info), 0u);  // to be active may go
    EXPECT_EQ(info.keyId, 4u);
    // The second removal finds no key 4 and returns 268.
    EXPECT_EQ(MemRmvMk(7, 4, 1, &info), 268u);
    ExpectDurable();
}

TEST_F(KeylibMem, ActivateDeactivatesPeers) {
    for (uint32_t id = 3; id <= 5; ++id) ASSERT_EQ(MemRegisterMkEx(7, id, 1, Key((uint8_t)id).data(), 32), 0u);
    uint32_t changed = 0;
    TorvMkInfo info;
    ASSERT_EQ(MemSetMkStatus(7, 3, 1, 1, &changed, &info), 0u);
    ASSERT_EQ(MemSetMkStatus(7, 5, 1, 0, &changed, &info), 0u);
    changed = 0;
    // Setting the status a key already has returns 0 with changed 0.
    ASSERT_EQ(MemSetMkStatus(7, 5, 1, 0, &changed, &info), 0u);  // no change: nothing written
    EXPECT_EQ(changed, 0u);
    std::string before = Order();  // 3 active, 4 to be active, 5 inactive
    H().failWritePath = "master.ksf";
    NeritArr *list = NeritArrInitialize(0, sizeof(TorvMkInfo), 0, nullptr, NeritArrStdRemoveElement);
    EXPECT_EQ(MemActivateMk(7, 5, 1, list, &info), 13u);
    EXPECT_EQ(Order(), before);
    list = NeritArrFinalize(list);
    H().failWritePath.clear();
    list = NeritArrInitialize(0, sizeof(TorvMkInfo), 0, nullptr, NeritArrStdRemoveElement);
    ASSERT_EQ(MemActivateMk(7, 5, 1, list, &info), 0u);
    // info gives key 5's status from before activation. The list receives three entries.
    EXPECT_EQ(info.status, 0);  // as it was before
    EXPECT_EQ(NeritArrGetCount(list), 3);
    NeritArrFinalize(list);
    // Activating 5 made 3 and 4 inactive.
    EXPECT_EQ(Order(), "0/1a 7/3i 7/4i 7/5a");
    uint8_t key[64], hash[8];
    uint32_t len = sizeof(key), keyId = 0;
    // The 8-byte hash returned with the active key finds that same key again through
    // MemGetMkDetailByHash.
    ASSERT_EQ(MemGetActiveMkWithHash(7, key, &len, &keyId, hash, sizeof(hash)), 0u);
    EXPECT_EQ(keyId, 5u);
    EXPECT_EQ(Bytes(key, key + len), Key(5));
    TorvMkInfo byContent;
    ASSERT_EQ(MemGetMkInfoByContent(Key(4).data(), 32, &byContent), 0u);
    EXPECT_EQ(byContent.keyId, 4u);
    len = sizeof(key);
    ASSERT_EQ(MemGetMkDetailByHash(hash, 8, &byContent, key, &len), 0u);
    EXPECT_EQ(byContent.keyId, 5u);
    ExpectDurable();
}

TEST_F(KeylibMem, ActiveKeyByTypePreference) {
    TorvKeyTypeCfg type1 = {1, 16, 30, {}};
    ASSERT_EQ(CfgAddDomainKeyTypeEx(7, &type1), 0u);
    ASSERT_EQ(MemRegisterMkEx(7, 1, 1, Key(1).data(), 32), 0u);
    MemMk *mk = nullptr;
    ASSERT_EQ(PriGetMemMkByDomainIdKeyId(g_keystore, 7, 1, &mk, nullptr), 0u);
    // Changed in memory only: key 1 becomes an active key of type 1 without a write, because
    // registration only makes type 3 keys.
    mk->info.keyType = 1;  // a key of type 1 (only registration of type 3 exists)
    mk->info.status = 1;
    ASSERT_EQ(MemRegisterMkEx(7, 2, 1, Key(2).data(), 32), 0u);
    uint32_t changed = 0;
    TorvMkInfo info;
    ASSERT_EQ(MemSetMkStatus(7, 2, 1, 1, &changed, &info), 0u);
    // The first number is how many types follow. With 3 first in the list, the type-3 key 2 wins,
    // even though key 1 is also active.
    TorvKeyTypes prefer = {3, {3, 1, 2}};
    uint8_t key[64];
    uint32_t len = sizeof(key);
    ASSERT_EQ(MemGetActiveMk(7, &prefer, &info, key, &len), 0u);
    EXPECT_EQ(info.keyId, 2u);
    TorvKeyTypes onlyOne = {1, {1}};
    len = sizeof(key);
    ASSERT_EQ(MemGetActiveMk(7, &onlyOne, &info, key, &len), 0u);
    EXPECT_EQ(info.keyId, 1u);
    TorvKeyTypes none = {1, {2}};
    // No active key of type 2 gives 282.
    EXPECT_EQ(MemGetActiveMk(7, &none, &info, key, &len), 282u);
}

TEST_F(KeylibMem, MaskRefreshKeepsKeys) {
    ASSERT_EQ(MemRegisterMkEx(7, 1, 1, Key(1).data(), 32), 0u);
    // Snapshot of the root key's masked material. The refresh must change it and still return the
    // same key bytes.
    Bytes maskedBefore(g_keystore->rk.materialA, g_keystore->rk.materialA + 32);
    ASSERT_EQ(MemRefreshMkMaskEx(), 0u);
    EXPECT_NE(Bytes(g_keystore->rk.materialA, g_keystore->rk.materialA + 32), maskedBefore);
    uint8_t key[64];
    uint32_t len = sizeof(key);
    ASSERT_EQ(MemGetMkDetail(7, 1, nullptr, key, &len), 0u);
    EXPECT_EQ(Bytes(key, key + len), Key(1));
    ASSERT_EQ(MemReGenerateKsf(), 0u);  // written with the new mask in place
    ExpectDurable();
}

TEST_F(KeylibMem, ExportAndImport) {
    ASSERT_EQ(MemRegisterMkEx(7, 1, 1, Key(1).data(), 32), 0u);
    uint32_t changed = 0;
    TorvMkInfo info;
    ASSERT_EQ(MemSetMkStatus(7, 1, 1, 1, &changed, &info), 0u);
    ASSERT_EQ(MemRegisterMkEx(7, 2, 1, Key(2).data(), 32), 0u);
    ASSERT_EQ(MemSetMkStatus(7, 2, 1, 0, &changed, &info), 0u);
    std::string exported = Path("export.ksf");
    TorvExportKsfCfg all7 = {7, 2, 0};
    ASSERT_EQ(MemExportKsf(exported.c_str(), &all7), 0u);
    // Two keys in the export: 256 + 2*256 = 768.
    EXPECT_EQ(ReadFile(exported).size(), 256u + 2 * 256u);
    ASSERT_EQ(MemGenerateKsfByDomain(7, Path("by7.ksf").c_str()), 0u);
    EXPECT_EQ(MemGenerateKsfByDomain(55, Path("by55.ksf").c_str()), 268u);
    // Asking for version 1 gives 289.
    EXPECT_EQ(MemGenerateV1V2Ksf(1, Path("v1.ksf").c_str()), 289u);
    TorvKeyIdHash pick[1] = {{7, 2, nullptr, 0}};
    TorvExportKsfByKeysCfg byKeys = {pick, 1, 0};
    ASSERT_EQ(MemExportByKeys(Path("one.ksf").c_str(), &byKeys), 0u);
    EXPECT_EQ(ReadFile(Path("one.ksf")).size(), 512u);

    // the same set again: nothing to do, nothing written
    uint32_t counter = g_keystore->updateNum;
    TorvImportKsfCfg same = {7, 2, 2, 2};
    ASSERT_EQ(MemImportKsf(exported.c_str(), &same), 0u);
    EXPECT_EQ(g_keystore->updateNum, counter);
    EXPECT_TRUE(Logged("MemImportKsf compare mk array is same with g_keystore mkArray."));

    // full replace of domain 7 by a file that holds only key 2
    ASSERT_EQ(MemRegisterMkEx(7, 3, 1, Key(3).data(), 32), 0u);
    // The last field picks the mode. 1 replaces the domain's keys, 2 adds to them, and 3 is
    // refused with 295.
    TorvImportKsfCfg replace = {7, 2, 2, 1};
    ASSERT_EQ(MemImportKsf(Path("one.ksf").c_str(), &replace), 0u);
    // Keys 1 and 3 are gone, and key 2 keeps the inactive status it was exported with.
    EXPECT_EQ(Order(), "0/1a 7/2i");
    ExpectDurable();

    // incremental: key 2 is present (skipped), key 1 comes back as a new inactive key 3
    TorvImportKsfCfg add = {7, 2, 2, 2};
    ASSERT_EQ(MemImportKsf(exported.c_str(), &add), 0u);
    // Key 1's bytes come back under id 3, one past the largest, and inactive, although key 1 was
    // active when exported.
    EXPECT_EQ(Order(), "0/1a 7/2i 7/3i");
    uint8_t key[64];
    uint32_t len = sizeof(key);
    ASSERT_EQ(MemGetMkDetail(7, 3, nullptr, key, &len), 0u);
    EXPECT_EQ(Bytes(key, key + len), Key(1));
    TorvImportKsfCfg badType = {7, 2, 2, 3};
    ASSERT_EQ(MemRegisterMkEx(7, 9, 1, Key(9).data(), 32), 0u);
    EXPECT_EQ(MemImportKsf(Path("by7.ksf").c_str(), &badType), 295u);
    TorvImportKsfCfg wrongVersion = {7, 1, 2, 2};
    // A second field of 1 instead of the store's version 2 gives 289. A missing file gives 11.
    EXPECT_EQ(MemImportKsf(exported.c_str(), &wrongVersion), 289u);
    EXPECT_EQ(MemImportKsf(Path("missing.ksf").c_str(), &add), 11u);
    ExpectDurable();
}

TEST_F(KeylibMem, ChecksOfStateRoleAndVersion) {
    uint32_t shared = 9;
    EXPECT_EQ(MemCheckKsfMemAndCfgDomain(7, &shared), 0u);
    // shared starts at 9 and is set to 1 for domain 7. Unknown domain 99 gives 263.
    EXPECT_EQ(shared, 1u);
    EXPECT_EQ(MemCheckKsfMemAndCfgDomain(99, &shared), 263u);
    PriTorvSysSetRole(0);
    EXPECT_EQ(MemCheckKsfMemAndCfgDomain(7, &shared), 279u);  // an agent may not change a shared domain
    EXPECT_EQ(MemCheckKsfMemAndCfgEx(), 0u);
    PriTorvSysSetRole(1);
    uint16_t version = 0;
    EXPECT_EQ(MemGetKsfVersion(&version), 0u);
    EXPECT_EQ(version, 2);
    TorvRkAttr attr;
    ASSERT_EQ(MemGetRkAttr(&attr), 0u);
    EXPECT_EQ(attr.ksfVersion, 2);
    // 1000 comes from the quick root-key configuration libstart::Start sets.
    EXPECT_EQ(attr.rmkIter, 1000u);
    PriTorvSysSetState(TORV_STATE_FAILED);
    // In the FAILED state the check returns 270.
    EXPECT_EQ(MemCheckKsfMemAndCfg(), 270u);
    PriTorvSysSetState(TORV_STATE_RUNNING);
    // Index 5 is past the only key, so 151 is returned whether info is null or not.
    EXPECT_EQ(MemGetMkInfo(5, nullptr), 151u);
    TorvMkInfo info;
    EXPECT_EQ(MemGetMkInfo(5, &info), 151u);
    EXPECT_EQ(MemGetMkCountByDomain(0), 1);
    uint8_t hash[8];
    uint32_t hashLen = 7;
    // The hash needs 8 bytes, so a length of 7 gives 152.
    EXPECT_EQ(MemGetMkHash(0, 1, hash, &hashLen), 152u);
    hashLen = 8;
    EXPECT_EQ(MemGetMkHash(0, 1, hash, &hashLen), 0u);
    uint8_t key[64];
    uint32_t len = sizeof(key);
    // Key id 99 does not exist, yet the key comes back, because it is found by its hash.
    ASSERT_EQ(MemGetMkByIDHash(0, 99, hash, 8, key, &len), 0u);  // found by its hash
    EXPECT_EQ(len, 32u);
}

// Removal by count walks the ids that exist, smallest first, and never removes the largest; a store
// with an id near 2^32 answers at once.
TEST_F(KeylibMem, RemovalByCountWalksExistingIds) {
    struct Case {
        const char *what;
        std::vector<uint32_t> ids;  // all inactive
        int32_t capacity;
        std::string left;
    } cases[] = {
        {"all but the largest", {1, 2, 3}, 10, "0/1a 7/3i"},
        {"capacity first", {1, 2, 3}, 1, "0/1a 7/2i 7/3i"},
        {"gaps and ids near 2^32", {5, 4000000000u, 4294967295u}, 10, "0/1a 7/4294967295i"},
        {"one key only", {4294967295u}, 10, "0/1a 7/4294967295i"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t id : c.ids) {
            ASSERT_EQ(MemRegisterMkEx(7, id, 1, Key((uint8_t)id).data(), 32), 0u);
            uint32_t changed = 0;
            TorvMkInfo info;
            ASSERT_EQ(MemSetMkStatus(7, id, 1, 0, &changed, &info), 0u);
        }
        std::vector<TorvMkInfo> removed((size_t)c.capacity);
        TorvMkInfoList list = {removed.data(), c.capacity};
        ASSERT_EQ(MemRmvMkByCount(7, 1, &list), 0u);
        // Expects min(keys - 1, capacity). For example, ids {1,2,3} with capacity 1 remove only id
        // 1.
        EXPECT_EQ(list.count, (int32_t)(c.ids.size() - 1) < c.capacity ? (int32_t)(c.ids.size() - 1) : c.capacity);
        // Removed keys come in ascending id order, matching each case's ids.
        for (int32_t i = 0; i < list.count; ++i) EXPECT_EQ(removed[(size_t)i].keyId, c.ids[(size_t)i]);
        EXPECT_EQ(Order(), c.left);
        ExpectDurable();
        // empty domain 7 again for the next case
        for (int32_t i = MemGetMkCount() - 1; i >= 0; --i) {
            TorvMkInfo info;
            ASSERT_EQ(MemGetMkInfo(i, &info), 0u);
            if (info.domainId == 7) ASSERT_EQ(MemRmvMk(7, info.keyId, 1, &info), 0u);
        }
    }
}

// Import limits: the keystore's maximum (294), a to-be-active key in an incremental import (296), and
// a domain whose largest id is 4294967295, where the next id would wrap to 0 (285). None writes.
TEST_F(KeylibMem, ImportLimits) {
    ASSERT_EQ(MemRegisterMkEx(7, 1, 1, Key(1).data(), 32), 0u);
    uint32_t changed = 0;
    TorvMkInfo info;
    ASSERT_EQ(MemSetMkStatus(7, 1, 1, 0, &changed, &info), 0u);
    // Key 1 ends inactive and key 2 stays to be active. Both are exported, key 1 alone is exported
    // too, and then both are removed so domain 7 is empty.
    ASSERT_EQ(MemRegisterMkEx(7, 2, 1, Key(2).data(), 32), 0u);  // to be active
    std::string withPending = Path("pending.ksf"), inactive = Path("inactive.ksf");
    TorvExportKsfCfg all7 = {7, 2, 0};
    ASSERT_EQ(MemExportKsf(withPending.c_str(), &all7), 0u);
    TorvKeyIdHash one[1] = {{7, 1, nullptr, 0}};
    TorvExportKsfByKeysCfg byKeys = {one, 1, 0};
    ASSERT_EQ(MemExportByKeys(inactive.c_str(), &byKeys), 0u);
    TorvMkInfo removed;
    ASSERT_EQ(MemRmvMk(7, 1, 1, &removed), 0u);
    ASSERT_EQ(MemRmvMk(7, 2, 1, &removed), 0u);

    struct Case {
        const char *what;
        std::string file;
        uint32_t max;
        bool largestIdPresent;
        uint32_t rc;
    } cases[] = {
        {"over the maximum", inactive, 1, false, 294},
        {"to be active", withPending, 4096, false, 296},
        {"id would wrap", inactive, 4096, true, 285},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Registered only for the last case, where id 4294967295 makes the next import id wrap.
        if (c.largestIdPresent) ASSERT_EQ(MemRegisterMkEx(7, 4294967295u, 1, Key(9).data(), 32), 0u);
        // A maximum of 1 is already reached by domain 0's key, so one import gives 294.
        CfgSetMkMaxCount(c.max);
        std::string before = Order();
        uint32_t counter = g_keystore->updateNum;
        TorvImportKsfCfg add = {7, 2, 2, 2};
        EXPECT_EQ(MemImportKsf(c.file.c_str(), &add), c.rc);
        // Every refusal leaves the keys and updateNum as before, so nothing was written.
        EXPECT_EQ(Order(), before);
        EXPECT_EQ(g_keystore->updateNum, counter);
    }
    // Put back to the maximum the other cases ran with before the durability check.
    CfgSetMkMaxCount(4096);
    ExpectDurable();
}

// Version 1 stores: only a master changes keys, and only of shared domains; versions 2 and 3 let an
// agent change its local domains.
TEST_F(KeylibMem, VersionOneRoleRules) {
    TorvDomainCfg local = {};
    local.domainId = 9;
    // Domain 9 gets domainType 1, which the version 2 and 3 rows treat as local to an agent.
    local.domainType = 1;
    ASSERT_EQ(MemAddDomainEx(&local), 0u);
    struct Case {
        uint16_t version;
        uint32_t role, domain;
        uint32_t domainCheck, storeCheck;
    } cases[] = {
        {1, 1, 7, 0, 0},   {1, 1, 9, 279, 0},   {1, 0, 7, 279, 279}, {1, 0, 9, 279, 279},
        {2, 1, 7, 0, 0},   {2, 0, 7, 279, 0},   {2, 0, 9, 0, 0},     {3, 0, 9, 0, 0},
    };
    uint16_t saved = g_keystore->rk.version;
    for (const Case &c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + " role " + std::to_string(c.role) + " domain " +
                     std::to_string(c.domain));
        g_keystore->rk.version = c.version;  // the check reads the version from memory only
        PriTorvSysSetRole(c.role);
        EXPECT_EQ(MemCheckKsfMemAndCfgDomain(c.domain, nullptr), c.domainCheck);
        EXPECT_EQ(MemCheckKsfMemAndCfgEx(), c.storeCheck);
    }
    // The version and role are restored so the rest of the test sees the store as it is.
    g_keystore->rk.version = saved;
    PriTorvSysSetRole(1);
}
