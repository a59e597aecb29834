// Master-key records in memory: making, order, searches, filters, merges, rollback and snapshots.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "nerit_util.h"
#include "test_host.h"
#include "torv_cfg.h"
#include "torv_mk.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {

// Every field the test does not set stays zero, so a record made from this config differs from the
// others only in id, key source and type.
TorvDomainCfg Domain(uint32_t id, uint8_t keyFrom = 0, uint8_t type = 0) {
    TorvDomainCfg d = {};
    d.domainId = id;
    d.domainKeyFrom = keyFrom;
    d.domainType = type;
    return d;
}
// Defaults are key type 3, 32-byte keys and a 180-day lifetime; MakeGivenAndRandomKeys overrides
// length and lifetime to see both carried into the record.
TorvKeyTypeCfg KeyType(uint16_t type = 3, uint32_t len = 32, uint32_t life = 180) {
    TorvKeyTypeCfg k = {};
    k.keyType = type;
    k.keyLen = len;
    k.KeyLifeDays = life;
    return k;
}

// A key whose bytes are derived from its domain and id, so tests can recognise it.
Bytes KeyBytes(uint32_t domain, uint32_t id, uint32_t len = 32) {
    Bytes k(len);
    // Each byte depends on domain, id and position, truncated to eight bits; for domain 2 and id 7
    // the bytes run 112, 113, 114 and so on.
    for (uint32_t i = 0; i < len; ++i) k[i] = (uint8_t)(domain * 31 + id * 7 + i + 1);
    return k;
}

// The record is heap-allocated because AddMkToArray keeps the pointer rather than a copy of the
// struct. The status is overwritten after making it, so callers choose 0, 1 or 2, which Order
// prints as i, a and t.
MemMk *NewMk(uint32_t domain, uint32_t id, uint8_t status = 1, uint16_t type = 3, uint8_t keyFrom = 0) {
    TorvDomainCfg d = Domain(domain, keyFrom);
    TorvKeyTypeCfg kt = KeyType(type);
    Bytes key = KeyBytes(domain, id);
    NeritBuff data = {key.data(), (uint32_t)key.size()};
    MemMk *mk = static_cast<MemMk *>(NMALLOC(sizeof(MemMk)));
    EXPECT_EQ(MakeMkEx(&d, &kt, &data, id, mk, 1), 0u);
    mk->info.status = status;
    return mk;
}

// On success the record is reached only through the array, so it is not freed here. The failure
// message carries domain and id so a failed add names its record.
void Add(KsfMem &ks, uint32_t domain, uint32_t id, uint8_t status = 1, uint16_t type = 3, uint8_t keyFrom = 0) {
    MemMk *mk = NewMk(domain, id, status, type, keyFrom);
    ASSERT_EQ(AddMkToArray(&ks, mk, 0), 0u) << domain << "/" << id;
}

// Walks the array by index, so the string shows the stored order, for example "2/7i 2/3i 2/1t".
std::string Order(const NeritArr *arr) {
    std::string s;
    for (int32_t i = 0; i < NeritArrGetCount(arr); ++i) {
        const MemMk *mk = static_cast<const MemMk *>(NeritArrGetAt(arr, i));
        s += (s.empty() ? "" : " ") + std::to_string(mk->info.domainId) + "/" + std::to_string(mk->info.keyId) +
             (mk->info.status == 1 ? "a" : mk->info.status == 2 ? "t" : "i");
    }
    return s;
}

// Unmasks a copy in place, so the record in the array keeps its masked bytes.
Bytes Plain(const MemMk *mk) {
    Bytes k(mk->key, mk->key + mk->keyLen);
    EXPECT_EQ(UnprotectDataSameBuf(k.data(), (uint32_t)k.size()), 0u);
    return k;
}

// SetUp starts log recording so Logged can match messages. TearDown finalizes the store and frees
// the configuration that CfgAddDomainEx adds, so each test begins with an empty ks_ and config.
class KeylibMk : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(StartRecordLevel());
    }
    void TearDown() override {
        ks_.mkArr = NeritArrFinalize(ks_.mkArr);
        CfgFreeTorvCfg();
    }
    KsfMem ks_ = {};
};

}  // namespace

TEST_F(KeylibMk, MakeGivenAndRandomKeys) {
    TorvDomainCfg d = Domain(4, 1);
    TorvKeyTypeCfg kt = KeyType(3, 48, 30);
    // Lengths 1 and 112 are the accepted bounds, 113 is one past, and 0 is empty. For 0 the buffer
    // still gets one byte, so the pointer is real while the length passed is zero.
    for (uint32_t len : {1u, 112u, 113u, 0u}) {
        Bytes key(len == 0 ? 1 : len, 0x33);
        NeritBuff data = {key.data(), len};
        MemMk mk = {};
        uint32_t rc = MakeMkEx(&d, &kt, &data, 9, &mk, 0);
        // Only lengths 1 through 112 succeed; both 0 and 113 return 258.
        if (len >= 1 && len <= 112) {
            ASSERT_EQ(rc, 0u) << len;
            EXPECT_EQ(mk.keyLen, len);
            EXPECT_EQ(Bytes(mk.key, mk.key + len), key);  // still plain
            uint8_t digest[32];
            uint32_t dl = 0;
            // The record's hash is the first 8 bytes of this digest of the plain key.
            // SearchMkByKeyHash matches against it later.
            ASSERT_EQ(RundDigest(1028, key.data(), len, digest, &dl), 0u);
            EXPECT_EQ(memcmp(mk.hash, digest, 8), 0);
            EXPECT_EQ(mk.info.status, 2);  // to be active
            EXPECT_EQ(mk.info.keyFrom, 1);
            EXPECT_EQ(mk.info.keyId, 9u);
            int32_t days = 0;
            // The lifetime comes from the key-type config, so create and expire times are 30 days
            // apart.
            ASSERT_EQ(NeritDateTimeDiffDay(&mk.info.createTime, &mk.info.expireTime, &days), 1);
            EXPECT_EQ(days, 30);
        } else {
            EXPECT_EQ(rc, 258u) << len;
        }
    }
    EXPECT_TRUE(Logged("The input key length  is too long."));
    MemMk random = {};
    // With no data, a random key of the configured length (48) is made. The last argument 1 gives
    // status 1, where 0 gave status 2 above.
    ASSERT_EQ(MakeMkEx(&d, &kt, nullptr, 1, &random, 1), 0u);
    EXPECT_EQ(random.keyLen, 48u);
    EXPECT_EQ(random.info.status, 1);
    // The 112-byte limit also applies to the configured length of a random key.
    TorvKeyTypeCfg tooLong = KeyType(3, 113);
    EXPECT_EQ(MakeMkEx(&d, &tooLong, nullptr, 1, &random, 1), 258u);
    EXPECT_EQ(MakeMkEx(nullptr, &kt, nullptr, 1, &random, 1), 151u);
}

TEST_F(KeylibMk, ArrayOrderAndLimits) {
    // The result shows the order kept by AddMkToArray: domain ascending, then status 0 before 2
    // before 1, then insertion order. Domain 5 gives 5/2i, then 5/1a, then 5/3a.
    Add(ks_, 5, 1, 1);
    Add(ks_, 2, 7, 0);
    Add(ks_, 5, 2, 0);
    Add(ks_, 2, 3, 0);  // equal to 2/7 in the order: after it
    Add(ks_, 5, 3, 1);
    Add(ks_, 2, 1, 2);
    EXPECT_EQ(Order(ks_.mkArr), "2/7i 2/3i 2/1t 5/2i 5/1a 5/3a");
    // A refused record is not taken into the array, so the test frees it itself.
    MemMk *dup = NewMk(5, 2);
    EXPECT_EQ(AddMkToArray(&ks_, dup, 0), 262u);  // same domain and id, other bytes or not
    EXPECT_TRUE(Logged("The MK(Domain=5, KeyId=2) exist."));
    NCLEARFREE(dup, sizeof(MemMk));
    // keys are held masked; the array hands back the plain bytes only through the mask
    const MemMk *first = static_cast<const MemMk *>(NeritArrGetAt(ks_.mkArr, 0));
    EXPECT_NE(Bytes(first->key, first->key + 32), KeyBytes(2, 7));
    EXPECT_EQ(Plain(first), KeyBytes(2, 7));
}

TEST_F(KeylibMk, ArrayRefusesKey4097) {
    // Bare records with only domain, id and a 1-byte length are enough to fill the store. The
    // 4097th add returns 267.
    for (uint32_t id = 1; id <= 4096; ++id) {
        MemMk *mk = static_cast<MemMk *>(NMALLOC(sizeof(MemMk)));
        mk->info.domainId = 7;
        mk->info.keyId = id;
        mk->keyLen = 1;
        ASSERT_EQ(AddMkToArray(&ks_, mk, 1), 0u);
    }
    MemMk *extra = NewMk(7, 5000);
    EXPECT_EQ(AddMkToArray(&ks_, extra, 0), 267u);
    EXPECT_TRUE(Logged("MkNum(4096) cannot over 4096"));
    NCLEARFREE(extra, sizeof(MemMk));
}

TEST_F(KeylibMk, SearchesWalkFromTheEnd) {
    // The stored order is 1/9, 1/5, 1/3, 4/2, because inactive keys come first within a domain.
    // The searches therefore return positions in that order, such as 1 for key 1/5.
    Add(ks_, 1, 3);
    Add(ks_, 1, 9, 0);
    Add(ks_, 1, 5, 0);
    Add(ks_, 4, 2);
    EXPECT_EQ(SearchMkByKeyId(&ks_, 1, 5), 1);
    EXPECT_EQ(SearchMkByKeyId(&ks_, 4, 5), -1);
    EXPECT_EQ(SearchMkByKeyId(nullptr, 1, 5), -1);
    uint32_t lo = 0, hi = 0;
    // The lowest and highest ids in domain 1 come back as 3 and 9, regardless of where those keys
    // sit. A domain with no keys returns 268.
    ASSERT_EQ(PriGetEndMkId(&ks_, 1, &lo, &hi), 0u);
    EXPECT_EQ(lo, 3u);
    EXPECT_EQ(hi, 9u);
    EXPECT_EQ(PriGetEndMkId(&ks_, 2, &lo, &hi), 268u);
    MemMk *mk = nullptr;
    int32_t index = -1;
    ASSERT_EQ(PriGetMemMkByDomainIdKeyId(&ks_, 4, 2, &mk, &index), 0u);
    // Key 4/2 is at index 3, after the three domain-1 keys.
    EXPECT_EQ(index, 3);
    EXPECT_EQ(PriGetMemMkByDomainIdKeyId(&ks_, 4, 3, &mk, &index), 268u);
    EXPECT_TRUE(Logged("Key (DomainId=4, KeyId=3) not found"));

    // two keys with the same bytes: the hash searches find the later one
    MemMk *twin = NewMk(1, 3);
    twin->info.domainId = 6;
    twin->info.keyId = 1;
    ASSERT_EQ(AddMkToArray(&ks_, twin, 0), 0u);
    const MemMk *k13 = static_cast<const MemMk *>(NeritArrGetAt(ks_.mkArr, SearchMkByKeyId(&ks_, 1, 3)));
    EXPECT_EQ(SearchMkByKeyHash(&ks_, k13->hash, 8), 4);
    // The hash length must be 8; a shorter length finds nothing even though its prefix matches.
    EXPECT_EQ(SearchMkByKeyHash(&ks_, k13->hash, 7), -1);
    EXPECT_EQ(SearchMkByDomainIdKeyHash(&ks_, 1, k13->hash, 8), SearchMkByKeyId(&ks_, 1, 3));
    EXPECT_EQ(SearchMkByDomainIdKeyHash(&ks_, 1, k13->hash, 4), -1);
    EXPECT_EQ(GetSearchedMk(&ks_, -1, &mk), 268u);

    // A null hash of length 0 makes the lookup use only domain and id.
    TorvKeyIdHash byId = {4, 2, nullptr, 0};
    ASSERT_EQ(GetMkByKeyIdAndHash(&ks_, &byId, &mk), 0u);
    EXPECT_EQ(mk->info.keyId, 2u);
    // The hash fallback ignores the domain, so it reaches the twin in domain 6.
    TorvKeyIdHash wrongId = {4, 77, k13->hash, 8};  // falls back to the hash
    ASSERT_EQ(GetMkByKeyIdAndHash(&ks_, &wrongId, &mk), 0u);
    EXPECT_EQ(mk->info.domainId, 6u);
    // When a hash is given, it decides the result even though key 4/2 exists.
    TorvKeyIdHash idWithOtherHash = {4, 2, k13->hash, 8};
    ASSERT_EQ(GetMkByKeyIdAndHash(&ks_, &idWithOtherHash, &mk), 0u);
    EXPECT_EQ(mk->info.domainId, 6u);

    // The second removal of the same key returns 268, and the count drops from 5 to 4.
    EXPECT_EQ(PriRmvMkByDomainIdKeyId(&ks_, 1, 9), 0u);
    EXPECT_EQ(PriRmvMkByDomainIdKeyId(&ks_, 1, 9), 268u);
    EXPECT_EQ(NeritArrGetCount(ks_.mkArr), 4);

    // The first field is the count and the rest are the types. A hit returns the slot index, for
    // example 1 for type 1.
    TorvKeyTypes types = {3, {3, 1, 2}};
    EXPECT_EQ(TypeInSpecifiedTypes(1, &types), 1);
    EXPECT_EQ(TypeInSpecifiedTypes(7, &types), -1);
    types.count = 0;
    EXPECT_EQ(TypeInSpecifiedTypes(3, &types), -1);
    types.count = 99;  // never read past the three slots
    EXPECT_EQ(TypeInSpecifiedTypes(2, &types), 2);
}

TEST_F(KeylibMk, FiltersByDomainAndType) {
    // Domain 8 is configured with type 1; domains 0 and 9 have no entry of their own.
    TorvDomainCfg local = Domain(8, 0, 1);
    ASSERT_EQ(CfgAddDomainEx(&local, nullptr), 0u);
    Add(ks_, 0, 1);
    Add(ks_, 8, 1);
    Add(ks_, 8, 2, 0);
    Add(ks_, 9, 1);  // not configured: counts as shared
    NeritArr *view = nullptr;
    // The view keeps the store's order, so 8/2i comes before 8/1a. Passing 2056 selects all four
    // keys.
    ASSERT_EQ(FilterByDomain(ks_.mkArr, 8, &view), 0u);
    EXPECT_EQ(Order(view), "8/2i 8/1a");
    view = NeritArrFinalize(view);
    ASSERT_EQ(FilterByDomain(ks_.mkArr, 2056, &view), 0u);
    EXPECT_EQ(NeritArrGetCount(view), 4);
    view = NeritArrFinalize(view);
    EXPECT_EQ(NeritArrGetCount(ks_.mkArr), 4);  // views never free the keys

    // With the first argument 0 the call fails with 292. Otherwise type 0 picks domains 0 and 9,
    // type 1 picks the configured domain 8, and type 2 picks every key.
    struct {
        uint32_t all;
        uint8_t type;
        uint32_t rc;
        const char *order;
    } cases[] = {
        {0, 0, 292, ""}, {1, 0, 0, "0/1a 9/1a"}, {1, 1, 0, "8/2i 8/1a"}, {1, 2, 0, "0/1a 8/2i 8/1a 9/1a"},
    };
    for (const auto &c : cases) {
        NeritArr *out = nullptr;
        EXPECT_EQ(FilterByDomainType(ks_.mkArr, c.all, c.type, &out), c.rc) << (int)c.type;
        if (c.rc == 0) {
            EXPECT_EQ(Order(out), c.order) << (int)c.type;
        }
        NeritArrFinalize(out);
    }
    NeritArr *byDomain = nullptr, *byType = nullptr;
    // Domain 8 fails with 292, the same code CheckDomainIsNotLocalDomain gives it. Domain 3 with
    // type 2 gives 293. For 2056, byType matches the type-0 filter.
    EXPECT_EQ(FilterMasterKeys(ks_.mkArr, 8, 0, &byDomain, &byType), 292u);
    EXPECT_EQ(FilterMasterKeys(ks_.mkArr, 3, 2, &byDomain, &byType), 293u);
    ASSERT_EQ(FilterMasterKeys(ks_.mkArr, 2056, 0, &byDomain, &byType), 0u);
    EXPECT_EQ(Order(byType), "0/1a 9/1a");
    NeritArrFinalize(byDomain);
    NeritArrFinalize(byType);

    // Unconfigured ids pass from 0 through 1023; 1024 returns 265.
    EXPECT_EQ(CheckDomainIsNotLocalDomain(8), 292u);
    EXPECT_EQ(CheckDomainIsNotLocalDomain(0), 0u);
    EXPECT_EQ(CheckDomainIsNotLocalDomain(1023), 0u);
    EXPECT_EQ(CheckDomainIsNotLocalDomain(1024), 265u);
    EXPECT_EQ(CheckInputDomainIdAndType(2056), 0u);
    uint32_t domain = 99;
    // ks_ holds domains 0, 8 and 9, so the check fails with 277. A store holding one domain writes
    // that domain to the output.
    EXPECT_EQ(CheckMkArrayContainUniqueDomain(&ks_, &domain), 277u);
    KsfMem one = {};
    // This store is local to the test, so it is finalized here rather than in TearDown.
    Add(one, 8, 4);
    EXPECT_EQ(CheckMkArrayContainUniqueDomain(&one, &domain), 0u);
    EXPECT_EQ(domain, 8u);
    NeritArrFinalize(one.mkArr);
}

TEST_F(KeylibMk, IncrementalMergeGivesNewIds) {
    // ks_ already holds ids 2 and 4. New ids continue after the highest, so the two new keys
    // become 5 and 6 and both are stored inactive, even though incoming 3/1 was active.
    Add(ks_, 3, 4, 1);
    Add(ks_, 3, 2, 0);
    KsfMem incoming = {};
    Add(incoming, 3, 1, 1);     // the same bytes as nothing in ks_: new
    Add(incoming, 3, 9, 0);     // new
    Add(incoming, 3, 2, 1);     // same bytes as ks_'s 3/2: skipped
    ASSERT_EQ(AddMkToKsmByIncremental(&ks_, incoming.mkArr), 0u);
    EXPECT_EQ(Order(ks_.mkArr), "3/2i 3/5i 3/6i 3/4a");
    EXPECT_TRUE(Logged("The mk already exsit in domainId:3, keyId:2"));
    MemMk *mk = nullptr;
    ASSERT_EQ(PriGetMemMkByDomainIdKeyId(&ks_, 3, 5, &mk, nullptr), 0u);
    EXPECT_EQ(Plain(mk), KeyBytes(3, 9));  // incoming order: 3/9 (inactive) sorts before 3/1 (active)

    KsfMem pending = {};
    // A key with status 2 makes the incremental merge fail with 296.
    Add(pending, 11, 1, 2);
    EXPECT_EQ(AddMkToKsmByIncremental(&ks_, pending.mkArr), 296u);
    KsfMem fresh = {};
    // Into an empty store, all three incoming keys are taken, including 3/2, and they become 1, 2
    // and 3 in incoming order.
    ASSERT_EQ(AddMkToKsmByIncremental(&fresh, incoming.mkArr), 0u);  // a domain without keys starts at 1
    EXPECT_EQ(Order(fresh.mkArr), "3/1i 3/2i 3/3i");
    // A full replace keeps the incoming id and status, so 11/1 arrives as 11/1t, and domain 3 keys
    // stay.
    ASSERT_EQ(AddMkToKsmByFullReplace(&fresh, pending.mkArr), 0u);
    EXPECT_EQ(Order(fresh.mkArr), "3/1i 3/2i 3/3i 11/1t");
    NeritArrFinalize(incoming.mkArr);
    NeritArrFinalize(pending.mkArr);
    NeritArrFinalize(fresh.mkArr);
}

TEST_F(KeylibMk, SameSetsAndSwap) {
    // Both stores hold 2/2 inactive and 2/1 active, which is why CompareMkArray reports 1 for
    // domain 2.
    Add(ks_, 2, 1, 1);
    Add(ks_, 2, 2, 0);
    Add(ks_, 5, 1, 1);
    KsfMem file = {};
    Add(file, 2, 1, 1);
    Add(file, 2, 2, 0);
    NeritArr *fileDomain2 = nullptr;
    ASSERT_EQ(FilterByDomain(file.mkArr, 2, &fileDomain2), 0u);
    EXPECT_EQ(CompareMkArray(fileDomain2, ks_.mkArr, 2), 1u);
    EXPECT_EQ(CompareMkArray(fileDomain2, ks_.mkArr, 2056), 0u);  // 5/1 is not in the set
    Add(file, 2, 3, 0);
    NeritArr *bigger = nullptr;
    ASSERT_EQ(FilterByDomain(file.mkArr, 2, &bigger), 0u);
    EXPECT_EQ(CompareMkArray(bigger, ks_.mkArr, 2), 0u);  // one key more in the set
    // Index 0 is 2/2 because inactive keys sort first. Changing only its status makes the
    // comparison fail, so status is part of what is compared.
    static_cast<MemMk *>(NeritArrGetAt(ks_.mkArr, 0))->info.status = 1;  // 2/2 now active
    EXPECT_EQ(CompareMkArray(fileDomain2, ks_.mkArr, 2), 0u);
    NeritArrFinalize(fileDomain2);
    NeritArrFinalize(bigger);

    NeritArr *old = nullptr;
    // A null new array returns 293. On success ks_ takes file's three keys, and old gets the three
    // previous ones.
    EXPECT_EQ(AddAndSwapMkWithKsfMem(&ks_, nullptr, &old), 293u);
    ASSERT_EQ(AddAndSwapMkWithKsfMem(&ks_, file.mkArr, &old), 0u);
    EXPECT_EQ(NeritArrGetCount(ks_.mkArr), 3);
    EXPECT_EQ(NeritArrGetCount(old), 3);
    NeritArrFinalize(ks_.mkArr);  // a view: the keys stay in file's array
    // The previous array goes back into ks_ so TearDown releases those records.
    ks_.mkArr = old;
    NeritArrFinalize(file.mkArr);
}

TEST_F(KeylibMk, RollbackRestoresStatuses) {
    Add(ks_, 1, 1, 1);
    Add(ks_, 1, 2, 0);
    // Copies of each record's info are kept before XOR 1 flips the statuses between 0 and 1.
    // Rollback matches the copies by domain and id and puts the saved status back.
    NeritArr *saved = NeritArrInitialize(0, sizeof(TorvMkInfo), 0, nullptr, NeritArrStdRemoveElement);
    for (int32_t i = 0; i < 2; ++i)
        NeritArrAdd(saved, NeritBuffClone(&static_cast<MemMk *>(NeritArrGetAt(ks_.mkArr, i))->info, sizeof(TorvMkInfo)));
    for (int32_t i = 0; i < 2; ++i) static_cast<MemMk *>(NeritArrGetAt(ks_.mkArr, i))->info.status ^= 1;
    ASSERT_EQ(RollbackByChangedArr(&ks_, saved), 0u);
    EXPECT_EQ(Order(ks_.mkArr), "1/2i 1/1a");
    TorvMkInfo ghost = {};
    ghost.domainId = 1;
    ghost.keyId = 42;
    NeritArrAdd(saved, NeritBuffClone(&ghost, sizeof(ghost)));
    // A saved entry with no matching key, here 1/42, makes rollback return 280.
    EXPECT_EQ(RollbackByChangedArr(&ks_, saved), 280u);
    EXPECT_TRUE(Logged("Cannot find key(DomainId=1, KeyId=42)"));
    NeritArrFinalize(saved);
}

TEST_F(KeylibMk, SnapshotsCopyOrLeaveOutKeys) {
    Add(ks_, 0, 1);
    Add(ks_, 2, 1);
    Add(ks_, 2, 2, 0);
    ks_.updateNum = 17;
    ks_.rk.rmkIter = 1234;
    KsfMem *full = nullptr, *without = nullptr, *bare = nullptr;
    // A first argument of 1 copies the records, giving new pointers, plus updateNum and
    // rk.rmkIter. A first argument of 0 gives a snapshot with no array.
    ASSERT_EQ(CloneKsfMem(1, 0, &ks_, &full), 0u);
    EXPECT_EQ(Order(full->mkArr), Order(ks_.mkArr));
    EXPECT_NE(NeritArrGetAt(full->mkArr, 0), NeritArrGetAt(ks_.mkArr, 0));  // own copies
    EXPECT_EQ(full->updateNum, 17u);
    EXPECT_EQ(full->rk.rmkIter, 1234u);
    // Leaving out domain 2 drops 2/1 and 2/2, so only 0/1 is left.
    ASSERT_EQ(CloneKsfMemWithoutDomain(1, 0, &ks_, &without, 2), 0u);
    EXPECT_EQ(Order(without->mkArr), "0/1a");
    ASSERT_EQ(CloneKsfMem(0, 0, &ks_, &bare), 0u);
    EXPECT_EQ(bare->mkArr, nullptr);
    KsfMem *list[3] = {full, without, bare};
    // Frees each snapshot and nulls its slot. The store they were cloned from keeps its three
    // keys.
    FreeKsfMemArraySnapshot(list, 3);
    EXPECT_EQ(list[0], nullptr);
    EXPECT_EQ(FreeKsfSnapshot(nullptr), nullptr);
    EXPECT_EQ(NeritArrGetCount(ks_.mkArr), 3);

    void *blocks[4] = {};
    // Here success is 1, not 0. The four blocks are separate allocations and are freed one by one.
    ASSERT_EQ(AllocMultiBlock(blocks, 352, 4), 1u);
    for (void *b : blocks) NFREE(b);
}

TEST_F(KeylibMk, RestoredKeyKeepsItsRecord) {
    // The record is stored exactly as given, including status 0 and a past expiry. The 17-byte key
    // is held masked.
    TorvMkInfo info = {};
    info.domainId = 12;
    info.keyId = 40;
    info.keyType = 3;
    info.status = 0;
    info.keyFrom = 1;
    info.createTime = {2020, 1, 2, 3, 4, 5, 4};
    info.expireTime = {2020, 6, 30, 3, 4, 5, 2};  // in the past: kept as stored
    Bytes key = KeyBytes(12, 40, 17);
    ASSERT_EQ(CreateMemMkFromInfoAndPlainKey(&info, key.data(), 17, &ks_), 0u);
    MemMk *mk = nullptr;
    ASSERT_EQ(PriGetMemMkByDomainIdKeyId(&ks_, 12, 40, &mk, nullptr), 0u);
    EXPECT_EQ(memcmp(&mk->info, &info, sizeof(info)), 0);
    EXPECT_EQ(Plain(mk), key);
    // A second add with the same domain and id returns 262, and a 113-byte key returns 258: the
    // same limits as MakeMkEx.
    EXPECT_EQ(CreateMemMkFromInfoAndPlainKey(&info, key.data(), 17, &ks_), 262u);
    EXPECT_EQ(CreateMemMkFromInfoAndPlainKey(&info, key.data(), 113, &ks_), 258u);
}

TEST_F(KeylibMk, CreatedKeyIsAnnounced) {
    TorvDomainCfg *d = nullptr;
    TorvKeyTypeCfg *kt = nullptr;
    // For domain 0 this fills the domain and key-type pointers from the configuration.
    ASSERT_EQ(CheckMkCreatable(0, &d, &kt), 0u);
    g_keystore = nullptr;
    // One key creation posts exactly one note, code 3, with a 32-byte payload. The 4-byte field at
    // offset 28 is 0 for these arguments and 3 for id 2 with flag 0.
    ASSERT_EQ(CreateMkItemEx(&ks_, d, kt, nullptr, 1, 1), 0u);
    ASSERT_EQ(H().notes.size(), 1u);
    EXPECT_EQ(H().notes[0].code, 3u);
    ASSERT_EQ(H().notes[0].data.size(), 32u);
    uint32_t kind;
    memcpy(&kind, H().notes[0].data.data() + 28, 4);
    EXPECT_EQ(kind, 0u);
    ASSERT_EQ(CreateMkItemEx(&ks_, d, kt, nullptr, 2, 0), 0u);
    memcpy(&kind, H().notes[1].data.data() + 28, 4);
    EXPECT_EQ(kind, 3u);
    // The duplicate id returns 262 and posts no note.
    EXPECT_EQ(CreateMkItemEx(&ks_, d, kt, nullptr, 2, 0), 262u);
    EXPECT_EQ(H().notes.size(), 2u);
    EXPECT_EQ(CheckMkCreatable(77, &d, &kt), 264u);
    // With a maximum of 2 and g_keystore pointing at ks_, which holds two keys, creation is
    // refused with 267. The global is then cleared so it does not point at this fixture's store
    // after the test.
    CfgSetMkMaxCount(2);
    g_keystore = &ks_;
    EXPECT_EQ(CheckMkCreatable(0, &d, &kt), 267u);
    g_keystore = nullptr;
}

TEST_F(KeylibMk, MasterKeyFileKeys) {
    // In the 96-byte header, the encryption iteration count is at offset 8 with a 16-byte salt at
    // 12. The HMAC count is at 64 with its salt at 68.
    uint8_t header[96] = {};
    uint32_t encIter = 1000, macIter = 2000;
    memcpy(header + 8, &encIter, 4);
    for (int i = 0; i < 16; ++i) header[12 + i] = (uint8_t)(0x10 + i);
    memcpy(header + 64, &macIter, 4);
    for (int i = 0; i < 16; ++i) header[68 + i] = (uint8_t)(0x80 + i);
    const uint8_t password[] = "secret";
    uint8_t enc[32], mac[32];
    // The password length is 6, so the string's terminating zero is not hashed.
    ASSERT_EQ(DeriveKey(header, password, 6, enc, 32, mac, 32), 0u);
    // known answers from the openssl command line:
    //   openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt pass:secret
    //     -kdfopt hexsalt:101112131415161718191a1b1c1d1e1f -kdfopt iter:1000 PBKDF2
    //   (and hexsalt:808182838485868788898a8b8c8d8e8f iter:2000 for the HMAC key)
    EXPECT_EQ(ToHex(enc, 32), "4249ba6539652530853281bf6301ea66f2d29462d8302025a94015caa0ca2cbc");
    EXPECT_EQ(ToHex(mac, 32), "11e6e8f2640f26c695bedfa5ce6335650270a84fcc2ced62648e6cbcde7dd3a1");
    uint32_t huge = 0x7FFFFFFF;  // an iteration count from a damaged or crafted file
    memcpy(header + 8, &huge, 4);
    // An oversized iteration count is refused with 108.
    EXPECT_EQ(DeriveKey(header, password, 6, enc, 32, mac, 32), 108u);
}
