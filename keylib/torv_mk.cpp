/*
 * Manages the master-key records (MemMk) of a KsfMem: building them, adding them to its array,
 * finding, filtering, copying and freeing them. A store's mkArr is an owning NeritArr kept in
 * CompareMkForArr order (domain, key type, status). A domain's keys therefore lie together, but
 * key ids are unordered, so every id or hash lookup scans the whole array. New keys pass through
 * MakeMkEx, which fills and hashes the record, and then AddMkToArray, which runs the key bytes
 * through ProtectDataSameBuf in place and inserts; the array takes the record over only on
 * success. Filters and AddAndSwapMkWithKsfMem build non-owning views whose records stay with the
 * source array, while the clone functions deep-copy records into owning arrays that
 * FreeKsfSnapshot releases.
 */
#include "torv_mk.h"

#include <string.h>

#include "fenlock.h"
#include "nerit_frame.h"
#include "nerit_util.h"
#include "torv_cfg.h"
#include "torv_hardrk.h"
#include "torv_rootkey.h"

namespace {

// Array slots hold MemMk pointers; every array used here is built by NewMkArray with that element
// type.
const MemMk *At(const NeritArr *arr, int32_t i) { return static_cast<const MemMk *>(NeritArrGetAt(arr, i)); }

// A missing element never matches. Only the first TORV_MK_HASH_LEN bytes are compared, so hash
// must hold at least that many.
bool HashEquals(const MemMk *mk, const uint8_t *hash) {
    return mk != nullptr && NeritMemCmp(mk->hash, hash, TORV_MK_HASH_LEN) == 0;
}

// Inserts the pointer itself, not a copy, so the view shares the record with the array it came
// from; any negative result of the ordered add becomes TORV_E_ARRAY.
uint32_t AddToView(NeritArr *view, const MemMk *mk) {
    return NeritArrAddOrderly(view, const_cast<MemMk *>(mk)) < 0 ? (uint32_t)TORV_E_ARRAY : (uint32_t)TORV_OK;
}

}  // namespace

// Sort order for every MemMk array: domainId, then keyType, then status. keyId and hash are not
// compared, so records equal on all three rank equal. Because status is part of the key, changing
// a status in place requires re-sorting, as RollbackByChangedArr does.
int CompareMkForArr(const void *a, const void *b) {
    const TorvMkInfo &x = (*static_cast<const MemMk *const *>(a))->info;
    const TorvMkInfo &y = (*static_cast<const MemMk *const *>(b))->info;
    if (x.domainId != y.domainId) return x.domainId < y.domainId ? -1 : 1;
    if (x.keyType != y.keyType) return x.keyType < y.keyType ? -1 : 1;
    if (x.status != y.status) return x.status < y.status ? -1 : 1;
    return 0;
}

// Remove callback of owning arrays: wipes the record before freeing it; a negative size wipes
// nothing.
void OnRemoveMkArr(void *element, int32_t size) { NCLEARFREE(element, size > 0 ? (size_t)size : 0); }

// A nonzero owning gives an array that wipes and frees its records through OnRemoveMkArr. Zero
// gives a view with no callback, so finalizing it leaves the records to their owner.
NeritArr *NewMkArray(int owning) {
    return NeritArrInitialize(0, (int32_t)sizeof(MemMk), 16, CompareMkForArr, owning ? OnRemoveMkArr : nullptr);
}

// Sends one notification whose payload is the TorvMkInfo bytes followed by the 4-byte kind; a null
// info or a failed copy sends nothing.
void NotifyMkChanged(const TorvMkInfo *info, uint32_t kind) {
    if (info == nullptr) return;
    uint8_t data[sizeof(TorvMkInfo) + sizeof(uint32_t)];
    if (memcpy_s(data, sizeof(data), info, sizeof(*info)) != 0 ||
        memcpy_s(data + sizeof(TorvMkInfo), sizeof(uint32_t), &kind, sizeof(kind)) != 0) {
        NLOG(1, "copy memory fail.");
        return;
    }
    NeritNotify(TORV_NOTIFY_MK_CHANGED, data, sizeof(data));
}

// Fills out in place. On any error out may be partly written, key bytes included, so callers wipe
// it, as both callers in this file do.
uint32_t MakeMkEx(const TorvDomainCfg *domainCfg, const TorvKeyTypeCfg *keyTypeCfg, const NeritBuff *keyData,
                  uint32_t keyId, MemMk *out, uint32_t active) {
    if (domainCfg == nullptr || keyTypeCfg == nullptr || out == nullptr) {
        NLOG_PARAM("MakeMkEx");
        return TORV_E_PARAM;
    }
    // Create and expire times come from the key type's lifetime in days;
    // CreateMemMkFromInfoAndPlainKey overwrites them afterwards.
    uint32_t rc = SetLifeTime(keyTypeCfg->KeyLifeDays, &out->info.createTime, &out->info.expireTime);
    if (rc != TORV_OK) {
        NLOG(2, "SetLifeTime failed %lu", (unsigned long)rc);
        return rc;
    }
    // A given key must be 1..TORV_MK_MAX_KEY_LEN bytes. Without one, a random key of the
    // configured keyLen is drawn under the same bounds. Either way the key is stored plain here;
    // AddMkToArray protects it.
    if (keyData != nullptr) {
        if (keyData->data == nullptr || keyData->len < 1 || keyData->len > TORV_MK_MAX_KEY_LEN) {
            NLOG(2, "The input key length  is too long.");
            return TORV_E_KEY_LEN;
        }
        if (memcpy_s(out->key, sizeof(out->key), keyData->data, keyData->len) != 0) {
            NLOG(2, "copy memory fail.");
            return TORV_E_COPY;
        }
        out->keyLen = keyData->len;
    } else {
        uint32_t len = keyTypeCfg->keyLen;
        if (len < 1 || len > TORV_MK_MAX_KEY_LEN) {
            NLOG(2, "The config key length is too long.");
            return TORV_E_KEY_LEN;
        }
        if (RundRandom(out->key, len) != TORV_OK) {
            NLOG(2, "RundRandom() fail.");
            return TORV_E_RANDOM;
        }
        out->keyLen = len;
    }
    out->info.domainId = domainCfg->domainId;
    out->info.keyId = keyId;
    out->info.keyType = keyTypeCfg->keyType;
    // Only the two creation states are produced; a caller needing another status sets it
    // afterwards.
    out->info.status = active ? TORV_MK_ACTIVE : TORV_MK_TO_BE_ACTIVE;
    out->info.keyFrom = domainCfg->domainKeyFrom;
    uint8_t digest[32];
    uint32_t digestLen = 0;
    // The hash is taken over the plain key before any protection, and only its first
    // TORV_MK_HASH_LEN bytes are kept; the hash lookups below compare against this value.
    if (RundDigest(RUND_ALG_SHA256, out->key, out->keyLen, digest, &digestLen) != TORV_OK) {
        NLOG(2, "RundDigest failed.");
        return TORV_E_DIGEST;
    }
    if (memcpy_s(out->hash, sizeof(out->hash), digest, TORV_MK_HASH_LEN) != 0) {
        NLOG(2, "copy memory fail.");
        return TORV_E_COPY;
    }
    NLOG(0, "Master Key (DomainId=%u, KeyId= %u, KeyType=%u) generated", out->info.domainId, keyId,
         (unsigned)out->info.keyType);
    return TORV_OK;
}

// Takes over mk only on TORV_OK; on any error the caller still owns it, with the key bytes as
// given. masked says the key bytes are already protected; otherwise they are protected in place
// before insertion.
uint32_t AddMkToArray(KsfMem *ks, MemMk *mk, uint32_t masked) {
    if (ks == nullptr || mk == nullptr) {
        NLOG_PARAM("AddMkToArray");
        return TORV_E_PARAM;
    }
    // At most TORV_MK_ARRAY_MAX records: a count of MAX-1 still admits one more, a count of MAX is
    // refused.
    if (ks->mkArr != nullptr && NeritArrGetCount(ks->mkArr) > (int32_t)TORV_MK_ARRAY_MAX - 1) {
        NLOG(2, "MkNum(%d) cannot over %u", (int)NeritArrGetCount(ks->mkArr), (unsigned)TORV_MK_ARRAY_MAX);
        return TORV_E_TOO_MANY_MKS;
    }
    if (ks->mkArr == nullptr) {
        ks->mkArr = NewMkArray(1);
        if (ks->mkArr == nullptr) {
            NLOG(2, "NeritArrInitialize() fail");
            return TORV_E_ARRAY;
        }
    }
    // The duplicate check runs before protection, so a refusal leaves the key bytes untouched;
    // (domainId, keyId) stays unique within a store.
    if (SearchMkByKeyId(ks, mk->info.domainId, mk->info.keyId) >= 0) {
        NLOG(2, "The MK(Domain=%u, KeyId=%u) exist.", mk->info.domainId, mk->info.keyId);
        return TORV_E_MK_IN_ARRAY;
    }
    // Keeps the protect call below within the key buffer.
    if (mk->keyLen > sizeof(mk->key)) return TORV_E_KEY_LEN;
    if (!masked) {
        uint32_t rc = ProtectDataSameBuf(mk->key, mk->keyLen);
        if (rc != TORV_OK) return rc;
    }
    if (NeritArrAddOrderly(ks->mkArr, mk) < 0) {
        NLOG(2, "NeritArrAddOrderly() fail.");
        if (!masked) (void)UnprotectDataSameBuf(mk->key, mk->keyLen); /* the caller gets it back as it gave it */
        return TORV_E_ARRAY;
    }
    return TORV_OK;
}

// Allocates, fills and inserts one new key. On failure the record is wiped and freed. On success
// it belongs to ks->mkArr and a change notification carries its info.
uint32_t CreateMkItemEx(KsfMem *ks, const TorvDomainCfg *domainCfg, const TorvKeyTypeCfg *keyTypeCfg,
                        const NeritBuff *keyData, uint32_t keyId, uint32_t active) {
    MemMk *mk = static_cast<MemMk *>(NMALLOC(sizeof(MemMk)));
    if (mk == nullptr) {
        NLOG(2, "Allocate Memory(size=%u) fail.", (unsigned)sizeof(MemMk));
        return TORV_E_NOMEM;
    }
    uint32_t rc = MakeMkEx(domainCfg, keyTypeCfg, keyData, keyId, mk, active);
    if (rc != TORV_OK) {
        NLOG(2, "MakeMkEx failed %lu", (unsigned long)rc);
    } else {
        rc = AddMkToArray(ks, mk, 0);
        if (rc != TORV_OK) NLOG(2, "AddMkToArray failed %lu", (unsigned long)rc);
    }
    if (rc != TORV_OK) {
        NCLEARFREE(mk, sizeof(MemMk));
        return rc;
    }
    // mk is still readable after insertion because the array holds this same pointer.
    NotifyMkChanged(&mk->info, active ? TORV_MK_CHANGE_ACTIVE : TORV_MK_CHANGE_TO_BE_ACTIVE);
    return TORV_OK;
}

// Rebuilds a record from stored info and a plain key. MakeMkEx gets a minimal domain and key-type
// config, then status and both times are overwritten from info, so the 180 days and the active
// flag only satisfy MakeMkEx. Unlike CreateMkItemEx, no notification is sent.
uint32_t CreateMemMkFromInfoAndPlainKey(const TorvMkInfo *info, const uint8_t *key, uint32_t keyLen, KsfMem *ks) {
    if (info == nullptr || key == nullptr || ks == nullptr) return TORV_E_PARAM;
    TorvDomainCfg domain = {};
    domain.domainId = info->domainId;
    domain.domainKeyFrom = info->keyFrom;
    TorvKeyTypeCfg keyType = {};
    keyType.keyType = info->keyType;
    keyType.keyLen = keyLen;
    keyType.KeyLifeDays = 180;
    NeritBuff data = {key, keyLen};
    // The record is built on the stack and cloned to the heap; the stack copy holds the plain key,
    // hence the wipe right after cloning and on every error path.
    MemMk local = {};
    uint32_t rc = MakeMkEx(&domain, &keyType, &data, info->keyId, &local, 1);
    if (rc != TORV_OK) {
        NeritWipe(&local, sizeof(local));
        return rc;
    }
    local.info.status = info->status;
    if (!NeritDateTimeCopy(&info->createTime, &local.info.createTime) ||
        !NeritDateTimeCopy(&info->expireTime, &local.info.expireTime)) {
        NLOG(2, "NeritDateTimeCopy() fail.");
        NeritWipe(&local, sizeof(local));
        return TORV_E_COPY;
    }
    MemMk *block = static_cast<MemMk *>(NeritBuffClone(&local, sizeof(local)));
    NeritWipe(&local, sizeof(local));
    if (block == nullptr) {
        NLOG(2, "NERIT_CLONE_BUFF() fail.");
        return TORV_E_CLONE;
    }
    // On refusal, for example a key id already taken, the clone is wiped and freed here.
    rc = AddMkToArray(ks, block, 0);
    if (rc != TORV_OK) NCLEARFREE(block, sizeof(MemMk));
    return rc;
}

// Checks the store's size against GetMkCountMax, then that the domain configures key type 3. If
// GetMkCountMax() returns 1024 and 1024 keys are held, TORV_E_TOO_MANY_MKS comes before any config
// lookup. On success the outputs point to the records CfgSearchDomainKeyTypeCfg found.
uint32_t CheckMkCreatable(uint32_t domainId, TorvDomainCfg **domainCfgOut, TorvKeyTypeCfg **keyTypeCfgOut) {
    int32_t count = g_keystore != nullptr ? NeritArrGetCount(g_keystore->mkArr) : 0;
    if ((uint32_t)count >= GetMkCountMax()) {
        NLOG(2, "MK num will overflow, curr num %d.", (int)count);
        return TORV_E_TOO_MANY_MKS;
    }
    TorvDomainCfg *domain = nullptr;
    TorvKeyTypeCfg *keyType = nullptr;
    if (CfgSearchDomainKeyTypeCfg(domainId, 3, &domain, &keyType) != 1) {
        NLOG(2, "Domain keyType (DomainId=%u, KeyType=%u) miss.", domainId, 3u);
        return TORV_E_NO_KEYTYPE;
    }
    if (domain == nullptr || keyType == nullptr) {
        NLOG(2, "Found Domain keyType (DomainId=%u, KeyType=%u) is empty.", domainId, 3u);
        return TORV_E_NO_KEYTYPE;
    }
    if (domainCfgOut != nullptr) *domainCfgOut = domain;
    if (keyTypeCfgOut != nullptr) *keyTypeCfgOut = keyType;
    return TORV_OK;
}

// The array is not ordered by key id, so the lookup is a linear scan from the last position; -1
// when absent or ks is null.
int32_t SearchMkByKeyId(const KsfMem *ks, uint32_t domainId, uint32_t keyId) {
    if (ks == nullptr) return -1;
    for (int32_t i = NeritArrGetCount(ks->mkArr) - 1; i >= 0; --i) {
        const MemMk *mk = At(ks->mkArr, i);
        if (mk != nullptr && mk->info.domainId == domainId && mk->info.keyId == keyId) return i;
    }
    return -1;
}

// Returns a pointer into ks->mkArr, still owned by it, and its index. Both hold only until the
// array next changes, since an ordered insert or a re-sort can move records.
uint32_t PriGetMemMkByDomainIdKeyId(const KsfMem *ks, uint32_t domainId, uint32_t keyId, MemMk **out,
                                    int32_t *indexOut) {
    int32_t index = SearchMkByKeyId(ks, domainId, keyId);
    if (index < 0) {
        NLOG(2, "Key (DomainId=%u, KeyId=%u) not found", domainId, keyId);
        return TORV_E_NO_MK;
    }
    MemMk *mk = static_cast<MemMk *>(NeritArrGetAt(ks->mkArr, index));
    if (mk == nullptr) {
        NLOG(2, "Get mk memory from mk array failed.");
        return TORV_E_ARRAY;
    }
    if (out != nullptr) *out = mk;
    if (indexOut != nullptr) *indexOut = index;
    return TORV_OK;
}

// Removes the record at its index; a pointer to it obtained earlier, as from
// PriGetMemMkByDomainIdKeyId, no longer refers to a stored record afterwards.
uint32_t PriRmvMkByDomainIdKeyId(KsfMem *ks, uint32_t domainId, uint32_t keyId) {
    int32_t index = SearchMkByKeyId(ks, domainId, keyId);
    if (index < 0) {
        NLOG(2, "Key (DomainId=%u, KeyId=%u) not found", domainId, keyId);
        return TORV_E_NO_MK;
    }
    NeritArrRemoveAt(ks->mkArr, index);
    return TORV_OK;
}

// Finds a domain's smallest and largest key id in one ascending pass that skips to the domain's
// first record and stops after its run. Example: domain 2 holding ids 5, 1, 9 gives min 1, max 9.
// No key in the domain gives TORV_E_NO_MK with the outputs untouched.
uint32_t PriGetEndMkId(const KsfMem *ks, uint32_t domainId, uint32_t *minOut, uint32_t *maxOut) {
    int32_t count = ks != nullptr ? NeritArrGetCount(ks->mkArr) : 0;
    bool seen = false;
    uint32_t lo = 0, hi = 0;
    for (int32_t i = 0; i < count; ++i) {
        const MemMk *mk = At(ks->mkArr, i);
        if (mk == nullptr) {
            NLOG(2, "Mk Array memory access fail.");
            return TORV_E_NO_MK;
        }
        if (mk->info.domainId != domainId) {
            if (seen) break; /* the domain's keys are contiguous */
            continue;
        }
        if (!seen || mk->info.keyId < lo) lo = mk->info.keyId;
        if (!seen || mk->info.keyId > hi) hi = mk->info.keyId;
        seen = true;
    }
    if (!seen) return TORV_E_NO_MK;
    if (minOut != nullptr) *minOut = lo;
    if (maxOut != nullptr) *maxOut = hi;
    return TORV_OK;
}

// Returns the first match from the end, over all domains. A hash shorter than TORV_MK_HASH_LEN
// never matches; a longer one is compared on its first TORV_MK_HASH_LEN bytes.
int32_t SearchMkArrayByHash(const NeritArr *arr, const uint8_t *hash, uint32_t hashLen) {
    if (hash == nullptr || hashLen < TORV_MK_HASH_LEN) return -1;
    for (int32_t i = NeritArrGetCount(arr) - 1; i >= 0; --i)
        if (HashEquals(At(arr, i), hash)) return i;
    return -1;
}

int32_t SearchMkByKeyHash(const KsfMem *ks, const uint8_t *hash, uint32_t hashLen) {
    if (ks == nullptr) return -1;
    return SearchMkArrayByHash(ks->mkArr, hash, hashLen);
}

// Like SearchMkByKeyHash but limited to one domain; the same key bytes can sit in several domains,
// so this is the check for a copy within the domain.
int32_t SearchMkByDomainIdKeyHash(const KsfMem *ks, uint32_t domainId, const uint8_t *hash, uint32_t hashLen) {
    if (ks == nullptr || hash == nullptr || hashLen < TORV_MK_HASH_LEN) {
        NLOG(2, "Invalid parameters, keystore or hashdata is null or hashlen(%u) too short", hashLen);
        return -1;
    }
    for (int32_t i = NeritArrGetCount(ks->mkArr) - 1; i >= 0; --i) {
        const MemMk *mk = At(ks->mkArr, i);
        if (mk != nullptr && mk->info.domainId == domainId && HashEquals(mk, hash)) return i;
    }
    return -1;
}

// Turns a search index into a record pointer: a negative index gives TORV_E_NO_MK, a missing
// element TORV_E_ARRAY.
uint32_t GetSearchedMk(const KsfMem *ks, int32_t index, MemMk **out) {
    if (index < 0) return TORV_E_NO_MK;
    MemMk *mk = ks != nullptr ? static_cast<MemMk *>(NeritArrGetAt(ks->mkArr, index)) : nullptr;
    if (mk == nullptr) {
        NLOG(2, "memory access fail.");
        return TORV_E_ARRAY;
    }
    if (out != nullptr) *out = mk;
    return TORV_OK;
}

// A hash given at full length wins over the id: if the id is unknown or its key has another hash,
// the key is looked up by hash in any domain. Example: entry (domain 1, id 7, h), where id 7 holds
// another key and domain 2 id 3 holds h, returns domain 2 id 3. *out is set only on TORV_OK.
uint32_t GetMkByKeyIdAndHash(const KsfMem *ks, const TorvKeyIdHash *entry, MemMk **out) {
    if (ks == nullptr || entry == nullptr || out == nullptr) return TORV_E_PARAM;
    MemMk *mk = nullptr;
    uint32_t rc = GetSearchedMk(ks, SearchMkByKeyId(ks, entry->domainId, entry->keyId), &mk);
    bool hashGiven = entry->hash != nullptr && entry->hashLen >= TORV_MK_HASH_LEN;
    if (hashGiven && (rc != TORV_OK || !HashEquals(mk, entry->hash)))
        rc = GetSearchedMk(ks, SearchMkByKeyHash(ks, entry->hash, entry->hashLen), &mk);
    if (rc == TORV_OK) *out = mk;
    return rc;
}

// Returns the position (0..2) of keyType among the first min(count, 3) listed types, else -1; a
// count of 5 still checks three.
int32_t TypeInSpecifiedTypes(uint16_t keyType, const TorvKeyTypes *types) {
    if (types == nullptr || types->count < 1) return -1;
    uint32_t n = types->count < 3 ? types->count : 3; /* the record holds three types */
    for (uint32_t i = 0; i < n; ++i)
        if (types->types[i] == keyType) return (int32_t)i;
    return -1;
}

// A configured domain of type 1 is refused. Otherwise the id must be below TORV_MAX_DOMAINS or be
// TORV_DOMAIN_ALL, so an unconfigured id below the limit passes.
uint32_t CheckDomainIsNotLocalDomain(uint32_t domainId) {
    const TorvDomainCfg *found = CfgFindDomain(domainId);
    if (found != nullptr && found->domainType == 1) return TORV_E_DOMAIN_TYPE;
    return domainId < TORV_MAX_DOMAINS || domainId == TORV_DOMAIN_ALL ? (uint32_t)TORV_OK
                                                                      : (uint32_t)TORV_E_TOO_MANY_DOMAINS;
}

// TORV_DOMAIN_ALL passes without a config lookup.
uint32_t CheckInputDomainIdAndType(uint32_t domainId) {
    return domainId == TORV_DOMAIN_ALL ? (uint32_t)TORV_OK : CheckDomainIsNotLocalDomain(domainId);
}

// An empty store returns TORV_OK with domainOut untouched. Otherwise domainOut gets the first
// record's domain before the scan, so it is set even when a later record differs and
// TORV_E_SYNC_DOMAINS is returned.
uint32_t CheckMkArrayContainUniqueDomain(const KsfMem *ks, uint32_t *domainOut) {
    NLOG(0, "start check the received domain id validation.");
    int32_t count = ks != nullptr ? NeritArrGetCount(ks->mkArr) : 0;
    if (count == 0) return TORV_OK;
    const MemMk *first = At(ks->mkArr, 0);
    if (first == nullptr) {
        NLOG(2, "unexpected error when get mk from mem ksf, key index:0");
        return TORV_E_ARRAY;
    }
    if (domainOut != nullptr) *domainOut = first->info.domainId;
    for (int32_t i = 1; i < count; ++i) {
        const MemMk *mk = At(ks->mkArr, i);
        if (mk == nullptr) {
            NLOG(2, "unexpected error when get mk from mem ksf, key index :%d", (int)i);
            return TORV_E_ARRAY;
        }
        if (mk->info.domainId != first->info.domainId) {
            NLOG(2, "unexpected domain id, first domainID:%u,current:%u", first->info.domainId, mk->info.domainId);
            return TORV_E_SYNC_DOMAINS;
        }
    }
    return TORV_OK;
}

// Builds a non-owning view of the records for which TorvCompareDomain(record domain, domainId) is
// not 1. The caller finalizes the view, which leaves the records with arr; on error *out is
// untouched.
uint32_t FilterByDomain(const NeritArr *arr, uint32_t domainId, NeritArr **out) {
    if (out == nullptr) return TORV_E_PARAM;
    NeritArr *view = NewMkArray(0);
    if (view == nullptr) {
        NLOG(2, "filter by domain, allocate memory failed.");
        return TORV_E_NOMEM;
    }
    for (int32_t i = 0; i < NeritArrGetCount(arr); ++i) {
        const MemMk *mk = At(arr, i);
        if (mk == nullptr || TorvCompareDomain(mk->info.domainId, domainId) == 1) continue;
        if (AddToView(view, mk) != TORV_OK) {
            NLOG(2, "NeritArrAddOrderly() fail.");
            NeritArrFinalize(view);
            return TORV_E_ARRAY;
        }
    }
    *out = view;
    return TORV_OK;
}

// domainType 2 accepts any type. A mismatching record is skipped when allDomains is set and fails
// the whole filter otherwise. Asking for type 0 in one domain configured as type 1 gives
// TORV_E_DOMAIN_TYPE, while over all domains it just leaves that domain out. An unconfigured
// domain is skipped when type 1 is asked for.
uint32_t FilterByDomainType(const NeritArr *arr, uint32_t allDomains, uint8_t domainType, NeritArr **out) {
    if (out == nullptr) return TORV_E_PARAM;
    NeritArr *view = NewMkArray(0);
    if (view == nullptr) {
        NLOG(2, "filter by domain type, allocate memory failed.");
        return TORV_E_NOMEM;
    }
    for (int32_t i = 0; i < NeritArrGetCount(arr); ++i) {
        const MemMk *mk = At(arr, i);
        if (mk == nullptr) continue;
        const TorvDomainCfg *domain = CfgFindDomain(mk->info.domainId);
        uint8_t type = domain != nullptr ? domain->domainType : 0; /* an unconfigured domain counts as shared */
        if (domain == nullptr && domainType == 1) {
            NLOG(1, "The target domain is not exsist");
            continue;
        }
        if (domainType != 2 && domainType != type) {
            if (allDomains) {
                NLOG(1, "isAllDomain and input domainType not match with type.");
                continue;
            }
            NLOG(2, "type not match with input domainType, and input domainType is not ignore.");
            NeritArrFinalize(view);
            return TORV_E_DOMAIN_TYPE;
        }
        if (AddToView(view, mk) != TORV_OK) {
            NLOG(2, "filter by domain type NeritArrAddOrderly() fail.");
            NeritArrFinalize(view);
            return TORV_E_ARRAY;
        }
    }
    *out = view;
    return TORV_OK;
}

// Runs two views in sequence: by domain, then by type, with allDomains set for TORV_DOMAIN_ALL.
// Both are returned only when both are non-empty, and both point at arr's records, so the caller
// finalizes each and neither outlives arr. An empty stage gives TORV_E_NO_MK_LEFT and frees what
// was built.
uint32_t FilterMasterKeys(const NeritArr *arr, uint32_t domainId, uint8_t domainType, NeritArr **byDomainOut,
                          NeritArr **byTypeOut) {
    if (byDomainOut == nullptr || byTypeOut == nullptr) return TORV_E_PARAM;
    NeritArr *byDomain = nullptr, *byType = nullptr;
    uint32_t rc = FilterByDomain(arr, domainId, &byDomain);
    if (rc != TORV_OK) {
        NLOG(2, "filter master keys by domainId from mkArray failed.");
        return rc;
    }
    if (NeritArrGetCount(byDomain) == 0) {
        NLOG(2, "filter keys ksf by domain, but count result is zero.");
        NeritArrFinalize(byDomain);
        return TORV_E_NO_MK_LEFT;
    }
    rc = FilterByDomainType(byDomain, domainId == TORV_DOMAIN_ALL ? 1 : 0, domainType, &byType);
    if (rc != TORV_OK) {
        NLOG(2, "filter master keys by domainType from mkArray failed.");
        NeritArrFinalize(byDomain);
        return rc;
    }
    if (NeritArrGetCount(byType) == 0) {
        NLOG(2, "filter keys ksf by domain type, but count result is zero.");
        NeritArrFinalize(byDomain);
        NeritArrFinalize(byType);
        return TORV_E_NO_MK_LEFT;
    }
    *byDomainOut = byDomain;
    *byTypeOut = byType;
    return TORV_OK;
}

// Installs a fresh view of set as ks->mkArr and hands back the previous array in *oldOut, which
// the caller then holds. The installed array owns nothing, so its records belong to whoever owns
// set's records. An empty set or a failed insert leaves ks unchanged.
uint32_t AddAndSwapMkWithKsfMem(KsfMem *ks, const NeritArr *set, NeritArr **oldOut) {
    if (ks == nullptr || oldOut == nullptr) return TORV_E_PARAM;
    if (NeritArrGetCount(set) == 0) {
        NLOG(2, "filter keys from mem ksf, but count result is zero.");
        return TORV_E_NO_MK_LEFT;
    }
    NeritArr *view = NewMkArray(0);
    if (view == nullptr) {
        NLOG(2, "NeritArrInitialize() fail AddAndSwapMkWithKsfMem");
        return TORV_E_ARRAY;
    }
    for (int32_t i = 0; i < NeritArrGetCount(set); ++i) {
        if (AddToView(view, At(set, i)) != TORV_OK) {
            NLOG(2, "AddAndSwapMkWithKsfMem NeritArrAddOrderly() fail.");
            NeritArrFinalize(view);
            return TORV_E_ARRAY;
        }
    }
    *oldOut = ks->mkArr;
    ks->mkArr = view;
    return TORV_OK;
}

// Adds set's keys to ks as new inactive keys with fresh ids. A key whose hash already exists in
// its domain is skipped. A to-be-active key or an id overflow stops the loop with an error and
// leaves the keys added before it in ks.
uint32_t AddMkToKsmByIncremental(KsfMem *ks, const NeritArr *set) {
    if (ks == nullptr) return TORV_E_PARAM;
    for (int32_t i = 0; i < NeritArrGetCount(set); ++i) {
        const MemMk *mk = At(set, i);
        if (mk == nullptr) continue;
        if (mk->info.status == TORV_MK_TO_BE_ACTIVE) {
            NLOG(2, "Not support the MK with TOBEACTIVE status.");
            return TORV_E_TO_BE_ACTIVE;
        }
        if (SearchMkByDomainIdKeyHash(ks, mk->info.domainId, mk->hash, TORV_MK_HASH_LEN) >= 0) {
            NLOG(1, "The mk already exsit in domainId:%u, keyId:%u", mk->info.domainId, mk->info.keyId);
            continue;
        }
        uint32_t largest = 0;
        bool any = PriGetEndMkId(ks, mk->info.domainId, nullptr, &largest) == TORV_OK;
        if (any && largest == 0xFFFFFFFFu) { /* the next id would wrap to 0 and clash */
            NLOG(2, "Cannot import MK to domain %u for the keyID of MK will overflow.", mk->info.domainId);
            return TORV_E_KEYID_OVERFLOW;
        }
        if (ks->mkArr == nullptr && InitKsfMemArraySafe(ks) != TORV_OK) return TORV_E_NOMEM;
        MemMk *copy = static_cast<MemMk *>(NeritBuffClone(mk, sizeof(MemMk)));
        if (copy == nullptr) {
            NLOG(2, "Clone mk failed");
            return TORV_E_ARRAY;
        }
        // Imported keys never arrive active, whatever status they had in set.
        copy->info.status = TORV_MK_INACTIVE;
        // Ids continue after the domain's largest, which includes copies added earlier in this
        // loop: a domain holding ids 2 and 7 gets 8, then 9; an empty domain starts at 1.
        copy->info.keyId = any ? largest + 1 : 1;
        if (NeritArrAddOrderly(ks->mkArr, copy) < 0) {
            NLOG(2, "AddMkToKsmByIncremental NeritArrAddOrderly failed.");
            NCLEARFREE(copy, sizeof(MemMk));
            return TORV_E_ARRAY;
        }
    }
    return TORV_OK;
}

// Clones every record of set into ks unchanged (ids, statuses, bytes), with no duplicate id or
// hash check and without removing what ks already holds. The first failed insert stops it, leaving
// the earlier clones in ks.
uint32_t AddMkToKsmByFullReplace(KsfMem *ks, const NeritArr *set) {
    if (ks == nullptr) return TORV_E_PARAM;
    for (int32_t i = 0; i < NeritArrGetCount(set); ++i) {
        const MemMk *mk = At(set, i);
        if (mk == nullptr) continue;
        if (ks->mkArr == nullptr && InitKsfMemArraySafe(ks) != TORV_OK) return TORV_E_NOMEM;
        if (NeritArrCloneAddOrderly(ks->mkArr, mk, sizeof(MemMk)) < 0) {
            NLOG(2, "AddMkToKsmByFullReplace NeritArrAddOrderly failed.");
            return TORV_E_ARRAY;
        }
    }
    return TORV_OK;
}

// Returns 1 when arr's keys in domainId are exactly set. Each must have a partner in set with
// equal domain, id, type, hash and status, and every entry of set must be used; n counts entries
// not yet matched. Example: with 3 keys in set, arr holding those 3 gives n = 0 and 1, arr holding
// 2 leaves n = 1 and gives 0, and a differing status returns 0 at once.
uint32_t CompareMkArray(const NeritArr *set, const NeritArr *arr, uint32_t domainId) {
    int32_t n = NeritArrGetCount(set);
    for (int32_t i = 0; i < NeritArrGetCount(arr); ++i) {
        const MemMk *mk = At(arr, i);
        if (mk == nullptr || TorvCompareDomain(mk->info.domainId, domainId) == 1) continue;
        /* The same key: the same id, domain and type with the same bytes (equal bytes under another
         * id would leave the texts made under that id unreadable here). */
        const MemMk *match = nullptr;
        for (int32_t j = 0; j < NeritArrGetCount(set) && match == nullptr; ++j) {
            const MemMk *other = At(set, j);
            if (other != nullptr && other->info.domainId == mk->info.domainId && other->info.keyId == mk->info.keyId &&
                other->info.keyType == mk->info.keyType && memcmp(other->hash, mk->hash, TORV_MK_HASH_LEN) == 0)
                match = other;
        }
        if (match == nullptr) {
            NLOG(0, "CompareMkArray prepare to clear g_keystore domainId=%u", domainId);
            return 0;
        }
        --n;
        if (match->info.status != mk->info.status) {
            NLOG(0, "CompareMkArray is not same with g_keystore domainId=%u", domainId);
            return 0;
        }
    }
    return n == 0 ? 1 : 0;
}

// savedInfos holds TorvMkInfo records; each saved status is written back to the key with the same
// domain and id. A missing key stops the loop with TORV_E_ROLLBACK, keeping the statuses already
// restored.
uint32_t RollbackByChangedArr(KsfMem *ks, const NeritArr *savedInfos) {
    if (ks == nullptr) return TORV_E_PARAM;
    uint32_t rc = TORV_OK;
    for (int32_t i = 0; i < NeritArrGetCount(savedInfos); ++i) {
        const TorvMkInfo *saved = static_cast<const TorvMkInfo *>(NeritArrGetAt(savedInfos, i));
        if (saved == nullptr) continue;
        int32_t index = SearchMkByKeyId(ks, saved->domainId, saved->keyId);
        if (index < 0) {
            NLOG(2, "Cannot find key(DomainId=%u, KeyId=%u)", saved->domainId, saved->keyId);
            rc = TORV_E_ROLLBACK;
            break;
        }
        static_cast<MemMk *>(NeritArrGetAt(ks->mkArr, index))->info.status = saved->status;
    }
    // Runs even after a failure, because status is part of the sort key. In-place status writes
    // leave the array out of order for ordered inserts and for PriGetEndMkId's contiguous-domain
    // scan.
    NeritArrQuickSort(ks->mkArr);
    return rc;
}

// Calling it again is harmless: an existing array, owning or not, is kept.
uint32_t InitKsfMemArraySafe(KsfMem *ks) {
    if (ks == nullptr) return TORV_E_PARAM;
    if (ks->mkArr != nullptr) return TORV_OK;
    ks->mkArr = NewMkArray(1);
    if (ks->mkArr == nullptr) {
        NLOG(2, "KsfMem array initialize failed.");
        return TORV_E_NOMEM;
    }
    return TORV_OK;
}

// The byte copy is cut loose from src, with hardRk wiped and mkArr cleared before anything can
// fail, so FreeKsfSnapshot on the copy never releases src's parts. withHardware clones the
// hardware root key member. withMks deep-copies the records into an owning array, leaving out
// excludedDomain (TORV_DOMAIN_ALL excludes none). *out stays null on every error.
uint32_t CloneKsfMemWithoutDomain(uint32_t withMks, uint32_t withHardware, const KsfMem *src, KsfMem **out,
                                  uint32_t excludedDomain) {
    if (src == nullptr || out == nullptr) return TORV_E_PARAM;
    *out = nullptr;
    KsfMem *copy = static_cast<KsfMem *>(NMALLOC(sizeof(KsfMem)));
    if (copy == nullptr) return TORV_E_NOMEM;
    if (memcpy_s(copy, sizeof(KsfMem), src, sizeof(KsfMem)) != 0) {
        NCLEARFREE(copy, sizeof(KsfMem));
        return TORV_E_COPY;
    }
    NeritWipe(&copy->hardRk, sizeof(copy->hardRk));
    copy->mkArr = nullptr;
    if (withHardware) {
        uint32_t rc = TorvHardRkCloneMember(&src->hardRk, &copy->hardRk);
        if (rc != TORV_OK) {
            FreeKsfSnapshot(copy);
            return rc;
        }
    }
    if (withMks) {
        copy->mkArr = NewMkArray(1);
        if (copy->mkArr == nullptr) {
            NLOG(2, "NeritArrInitialize() fail CloneKsfMem");
            FreeKsfSnapshot(copy);
            return TORV_E_ARRAY;
        }
        for (int32_t i = 0; i < NeritArrGetCount(src->mkArr); ++i) {
            const MemMk *mk = At(src->mkArr, i);
            if (mk == nullptr) continue;
            if (excludedDomain != TORV_DOMAIN_ALL && TorvCompareDomain(mk->info.domainId, excludedDomain) == 0)
                continue;
            if (NeritArrCloneAddOrderly(copy->mkArr, mk, sizeof(MemMk)) < 0) {
                NLOG(2, "NeritArrCloneAddOrderly() fail.");
                FreeKsfSnapshot(copy);
                return TORV_E_ARRAY;
            }
        }
    }
    *out = copy;
    return TORV_OK;
}

uint32_t CloneKsfMem(uint32_t withMks, uint32_t withHardware, const KsfMem *src, KsfMem **out) {
    return CloneKsfMemWithoutDomain(withMks, withHardware, src, out, TORV_DOMAIN_ALL);
}

// Finalizes the array (an owning one frees its records, a view leaves them), unloads the hardware
// root key, then wipes and frees the record. Returns nullptr so callers can clear their pointer in
// the same statement.
KsfMem *FreeKsfSnapshot(KsfMem *ks) {
    if (ks == nullptr) return nullptr;
    ks->mkArr = NeritArrFinalize(ks->mkArr);
    (void)TorvKsfHardRkUnloadFree(&ks->hardRk);
    NCLEARFREE(ks, sizeof(KsfMem));
    return nullptr;
}

// Frees each snapshot and nulls its slot; the list itself is not freed.
void FreeKsfMemArraySnapshot(KsfMem **list, uint32_t count) {
    if (list == nullptr) return;
    for (uint32_t i = 0; i < count; ++i) list[i] = FreeKsfSnapshot(list[i]);
}

// All or nothing: returns 1 with count blocks of size bytes, or 0 with every block allocated so
// far freed and its slot nulled. A count of 0 returns 1; a null list returns 0.
uint32_t AllocMultiBlock(void **list, size_t size, uint32_t count) {
    if (list == nullptr) return 0;
    for (uint32_t i = 0; i < count; ++i) {
        list[i] = NMALLOC(size);
        if (list[i] == nullptr) {
            NLOG(2, "Allocate Memory(size=%u) fail.", (unsigned)size);
            for (uint32_t j = 0; j < i; ++j) {
                NCLEARFREE(list[j], size);
                list[j] = nullptr;
            }
            return 0;
        }
    }
    return 1;
}

// Derives an encryption key and a MAC key from one password with PBKDF2-SHA256, each with its own
// 4-byte iteration count and 16-byte salt from header. Encryption uses the count at offset 8 and
// salt at 12..27; MAC uses the count at 64 and salt at 68..83. header must hold at least 84 bytes.
uint32_t DeriveKey(const uint8_t *header, const uint8_t *password, uint32_t passwordLen, uint8_t *encKeyOut,
                   uint32_t encKeyLen, uint8_t *macKeyOut, uint32_t macKeyLen) {
    if (header == nullptr) return TORV_E_PARAM;
    uint32_t encIter, macIter;
    // The counts are copied in host byte order.
    if (memcpy_s(&encIter, sizeof(encIter), header + 8, 4) != 0 || memcpy_s(&macIter, sizeof(macIter), header + 64, 4) != 0)
        return TORV_E_COPY;
    if (encIter > TORV_MAX_RMK_ITER || macIter > TORV_MAX_RMK_ITER) { /* counts read from a file */
        NLOG(2, "RundPbkdf2() fail.");
        return TORV_E_KDF;
    }
    RundSalt encSalt = {header + 12, 16, encIter};
    RundSalt macSalt = {header + 68, 16, macIter};
    if (RundPbkdf2(RUND_ALG_PBKDF2_SHA256, password, passwordLen, &encSalt, encKeyLen, encKeyOut) != TORV_OK ||
        RundPbkdf2(RUND_ALG_PBKDF2_SHA256, password, passwordLen, &macSalt, macKeyLen, macKeyOut) != TORV_OK) {
        NLOG(2, "RundPbkdf2() fail.");
        // On failure the encryption key output is wiped.
        NeritWipe(encKeyOut, encKeyOut != nullptr ? encKeyLen : 0);
        return TORV_E_KDF;
    }
    return TORV_OK;
}
