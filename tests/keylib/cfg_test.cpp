// Configuration: built-in domains, order, limits, removal, search and root-key settings.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "nerit_util.h"
#include "test_host.h"
#include "torv_cfg.h"

using namespace testhost;

namespace {

// Builds a zero-filled domain entry, so every field not set here stays zero. keyFrom 0 is the
// origin of built-in domain 0 ("Generate MK by TORV") and 1 that of built-in domain 1 ("Register
// MK by APP").
TorvDomainCfg Domain(uint32_t id, uint8_t keyFrom = 0, const char *desc = "d", uint8_t type = 0) {
    TorvDomainCfg d = {};
    d.domainId = id;
    d.domainKeyFrom = keyFrom;
    strncpy(d.desc, desc, sizeof(d.desc));
    d.domainType = type;
    return d;
}

// Builds a zero-filled key-type entry. The defaults 32 and 180 are the length and life that both
// built-in domains carry for key type 3.
TorvKeyTypeCfg KeyType(uint16_t type, uint32_t len = 32, uint32_t life = 180) {
    TorvKeyTypeCfg k = {};
    k.keyType = type;
    k.keyLen = len;
    k.KeyLifeDays = life;
    return k;
}

// Lists the domain ids in index order by calling CfgGetDomain from 0 up to the count. It uses
// EXPECT because gtest's ASSERT macros can only be used in functions returning void.
std::vector<uint32_t> Ids() {
    std::vector<uint32_t> ids;
    for (int32_t i = 0; i < CfgGetDomainCount(); ++i) {
        TorvDomainCfg d;
        EXPECT_EQ(CfgGetDomain(i, &d), 0u);
        ids.push_back(d.domainId);
    }
    return ids;
}

// Each test gets a fresh configuration holding only the two built-in domains, and TearDown frees
// it. The state is set to running because the key-type search refuses to work otherwise, as
// SearchNeedsARunningLibrary shows.
class KeylibCfg : public ::testing::Test {
  protected:
    void SetUp() override {
        Install();
        ASSERT_EQ(CfgDataInitEx(), 0u);
        PriTorvSysSetState(TORV_STATE_RUNNING);
    }
    void TearDown() override { CfgFreeTorvCfg(); }
};

}  // namespace

TEST_F(KeylibCfg, BuiltInDomainsAndDefaults) {
    EXPECT_EQ(CfgIsCfgValid(), 1u);
    ASSERT_EQ(CfgGetDomainCount(), 2);
    TorvDomainCfg d;
    ASSERT_EQ(CfgGetDomain(0, &d), 0u);
    EXPECT_EQ(uint32_t{d.domainId}, 0u);
    EXPECT_EQ(d.domainKeyFrom, 0);
    EXPECT_STREQ(d.desc, "Generate MK by TORV");
    ASSERT_EQ(CfgGetDomain(1, &d), 0u);
    EXPECT_EQ(uint32_t{d.domainId}, 1u);
    EXPECT_EQ(d.domainKeyFrom, 1);
    EXPECT_STREQ(d.desc, "Register MK by APP");
    for (uint32_t id : {0u, 1u}) {
        TorvDomainCfg *dom = nullptr;
        TorvKeyTypeCfg *kt = nullptr;
        // A search that finds the domain and type returns 1 and points both out pointers at
        // entries of the live configuration.
        ASSERT_EQ(CfgSearchDomainKeyTypeCfg(id, 3, &dom, &kt), 1u);
        EXPECT_EQ(dom->domainType, 0);
        EXPECT_EQ(uint32_t{kt->keyLen}, 32u);  // packed fields: compare copies
        EXPECT_EQ(uint32_t{kt->KeyLifeDays}, 180u);
    }
    TorvRkCfg rk;
    ASSERT_EQ(CfgGetRootKeyCfg(&rk), 0u);
    EXPECT_EQ(rk.validity, 3650u);
    EXPECT_EQ(rk.rmkIter, 10000u);
    EXPECT_EQ(CfgGetGraceDaysAfterKeyExpired(), 60u);
    EXPECT_EQ(GetMkCountMax(), 4096u);
    // Reading past the last index gives 151, while a negative index gives a different code, 55.
    EXPECT_EQ(CfgGetDomain(2, &d), 151u);
    EXPECT_EQ(CfgGetDomain(-1, &d), 55u);
}

// Domains are kept sorted by id whatever the add order: adding 2, 5 and 3 lists as 0, 1, 2, 3, 5.
// Removal takes an id, not an index. Removing id 1 moves id 2 down to index 1, and removing id 1 a
// second time gives 263.
TEST_F(KeylibCfg, DomainsStayInIdOrder) {
    TorvDomainCfg d2 = Domain(2), d5 = Domain(5), d3 = Domain(3);
    EXPECT_EQ(CfgAddDomainEx(&d2, nullptr), 0u);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{0, 1, 2}));
    EXPECT_EQ(CfgAddDomainEx(&d5, nullptr), 0u);
    EXPECT_EQ(CfgAddDomainEx(&d3, nullptr), 0u);
    EXPECT_EQ(Ids(), (std::vector<uint32_t>{0, 1, 2, 3, 5}));
    EXPECT_TRUE(Logged("New Domain (ID=5 keysfrom=0 domainType=0) added."));
    EXPECT_EQ(CfgRmvDomainEx(1), 0u);
    TorvDomainCfg d;
    ASSERT_EQ(CfgGetDomain(1, &d), 0u);
    EXPECT_EQ(uint32_t{d.domainId}, 2u);
    EXPECT_EQ(CfgRmvDomainEx(1), 263u);
    EXPECT_TRUE(Logged("The domain(Id=1) not existed"));
}

TEST_F(KeylibCfg, LimitsAndDuplicates) {
    // Duplicate domain 0 gives 260. Duplicate key type 3 gives 261, both through the public call
    // and through AddDomainKeyTypeToArray on the configuration that CfgGet returns. A key type for
    // unknown domain 9 gives 263.
    TorvDomainCfg zero = Domain(0);
    EXPECT_EQ(CfgAddDomainEx(&zero, nullptr), 260u);
    EXPECT_TRUE(Logged("The Domain (ID=0) already existed."));
    TorvKeyTypeCfg three = KeyType(3);
    EXPECT_EQ(CfgAddDomainKeyTypeEx(0, &three), 261u);
    EXPECT_TRUE(Logged("The KeyType (DomainId=0, KeyType=3) already exist."));
    EXPECT_EQ(AddDomainKeyTypeToArray(CfgGet(), 0, &three), 261u);
    TorvKeyTypeCfg other = KeyType(7);
    EXPECT_EQ(CfgAddDomainKeyTypeEx(9, &other), 263u);

    for (uint16_t t = 100; t < 115; ++t) {  // 15 more types: 16 in all
        TorvKeyTypeCfg k = KeyType(t);
        ASSERT_EQ(CfgAddDomainKeyTypeEx(0, &k), 0u) << t;
    }
    // A seventeenth key type gives 266, so one domain holds at most 16.
    TorvKeyTypeCfg seventeenth = KeyType(200);
    EXPECT_EQ(CfgAddDomainKeyTypeEx(0, &seventeenth), 266u);

    // Ids 2 to 1023 together with the two built-in domains make 1024. Domain 5000 is then refused
    // with 265 and the count stays at 1024.
    for (uint32_t id = 2; id < 1024; ++id) {
        TorvDomainCfg d = Domain(id);
        ASSERT_EQ(CfgAddDomainEx(&d, nullptr), 0u) << id;
    }
    EXPECT_EQ(CfgGetDomainCount(), 1024);
    TorvDomainCfg extra = Domain(5000);
    EXPECT_EQ(CfgAddDomainEx(&extra, nullptr), 265u);
    EXPECT_EQ(CfgGetDomainCount(), 1024);
}

TEST_F(KeylibCfg, KeyTypesAddRemoveAndSearch) {
    TorvKeyTypeCfg seven = KeyType(7, 16, 30);
    EXPECT_EQ(CfgAddDomainKeyTypeEx(1, &seven), 0u);
    EXPECT_TRUE(Logged("Domain keytype (domainID=1, keytype=7) added."));
    TorvKeyTypeCfg *found = nullptr;
    EXPECT_EQ(CfgSearchDomainKeyTypeCfg(1, 7, nullptr, &found), 1u);
    EXPECT_EQ(uint32_t{found->keyLen}, 16u);
    // With a key-type out pointer given, a missing type returns 0 and clears the pointer. With no
    // out pointers at all, only the domain is looked up.
    EXPECT_EQ(CfgSearchDomainKeyTypeCfg(1, 8, nullptr, &found), 0u);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(CfgSearchDomainKeyTypeCfg(1, 8, nullptr, nullptr), 1u);  // domain alone
    EXPECT_EQ(CfgSearchDomainKeyTypeCfg(42, 3, nullptr, nullptr), 0u);
    EXPECT_EQ(CfgRmvDomainKeyTypeEx(1, 7), 0u);
    // A second removal of the same type gives 264 (type missing), while an unknown domain gives
    // 263.
    EXPECT_EQ(CfgRmvDomainKeyTypeEx(1, 7), 264u);
    EXPECT_EQ(CfgRmvDomainKeyTypeEx(42, 3), 263u);
    // type starts at 9 so the check shows that CfgGetDomainType really wrote 0.
    uint8_t type = 9;
    EXPECT_EQ(CfgGetDomainType(1, &type), 0u);
    EXPECT_EQ(type, 0);
    EXPECT_EQ(CfgGetDomainType(42, &type), 263u);
}

TEST_F(KeylibCfg, SearchNeedsARunningLibrary) {
    // Once the state is no longer running, the search answers 0, the same as not found, and logs
    // both the state message and the 270 from its check.
    PriTorvSysSetState(TORV_STATE_INITIALISING);
    EXPECT_EQ(CfgSearchDomainKeyTypeCfg(0, 3, nullptr, nullptr), 0u);
    EXPECT_TRUE(Logged("TORV not running."));
    EXPECT_TRUE(Logged("CfgCheckCfg failed, ret 270"));
}

TEST_F(KeylibCfg, KeyOriginMustMatchStoredKeys) {
    // A keystore still holding keys of domain 9 (generated inside) after the domain was removed.
    NeritArr *mks = NeritArrInitialize(0, sizeof(MemMk), 0, nullptr, NeritArrStdRemoveElement);
    // Stored keys of domains 0 and 9 come from inside (keyFrom 0), and the key of domain 12 was
    // registered (keyFrom 1). All have key id 1 and are held in domain order.
    for (uint32_t dom : {0u, 9u, 12u}) {
        MemMk *mk = static_cast<MemMk *>(NMALLOC(sizeof(MemMk)));
        mk->info.domainId = dom;
        mk->info.keyId = 1;
        mk->info.keyFrom = dom == 12 ? 1 : 0;
        NeritArrAdd(mks, mk);
    }
    KsfMem ks = {};
    ks.mkArr = mks;
    TorvDomainCfg registered = Domain(9, 1);
    // Adding domain 9 as registered conflicts with its stored key that came from inside, giving
    // 276. Adding it with keyFrom 0 matches and is accepted.
    EXPECT_EQ(CfgAddDomainEx(&registered, &ks), 276u);
    EXPECT_TRUE(Logged("domainKeyFrom error (DomainId=9, KeyId=1)"));
    TorvDomainCfg generated = Domain(9, 0);
    EXPECT_EQ(CfgAddDomainEx(&generated, &ks), 0u);
    TorvDomainCfg eleven = Domain(11, 1);  // no keys of its own: the walk stops at domain 12
    EXPECT_EQ(CfgAddDomainEx(&eleven, &ks), 0u);
    NeritArrFinalize(mks);
}

TEST(KeylibCfgDefaults, DefaultRootKeySettingsReachNewConfigurations) {
    Install();
    TorvRkCfg def = {365, 5000, {1, 2, 3, 4, 5, 6, 7, 8}};
    // The default is set before any configuration exists, and the next CfgDataInitEx takes its
    // values over.
    EXPECT_EQ(CfgSetDefaultRootKeyCfg(&def), 0u);
    EXPECT_TRUE(Logged("New default rootkey config set successfully."));
    ASSERT_EQ(CfgDataInitEx(), 0u);
    TorvRkCfg live;
    ASSERT_EQ(CfgGetRootKeyCfg(&live), 0u);
    EXPECT_EQ(live.validity, 365u);
    EXPECT_EQ(live.rmkIter, 5000u);
    for (uint8_t b : live.reserved) EXPECT_EQ(b, 0);  // only validity and rmkIter are taken over
    TorvRkCfg changed = {10, 20, {}};
    EXPECT_EQ(CfgSetRootKeyCfg(&changed), 0u);
    ASSERT_EQ(CfgGetRootKeyCfg(&live), 0u);
    EXPECT_EQ(live.validity, 10u);
    // The key limit GetMkCountMax reports is 4096 in a fresh configuration and follows
    // CfgSetMkMaxCount.
    CfgSetMkMaxCount(12);
    EXPECT_EQ(GetMkCountMax(), 12u);
    EXPECT_TRUE(Logged("CfgSetMkMaxCount count 12"));
    // Once freed, the configuration reports invalid and reading the root-key settings gives 284.
    CfgFreeTorvCfg();
    EXPECT_EQ(CfgIsCfgValid(), 0u);
    EXPECT_EQ(CfgGetRootKeyCfg(&live), 284u);
}
