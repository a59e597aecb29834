/*
 * Keeps the in-memory keystore g_keystore, which holds the masked master keys in a sorted array,
 * root-key attributes, a digest and update counters, and provides every query and change on it. A
 * change to g_keystore is either made in place and undone when WriteKsfSafety fails, or made on a
 * cloned snapshot that KsmSetKeystore swaps in only after the write succeeds. MemWriteBegin and
 * MemWriteEnd bracket a change, and the begin step may first replace g_keystore with a newer store
 * written by another process. Key bytes stay masked in memory: CopyKeyOut unmasks into caller
 * buffers, and MemRefreshMkMaskEx re-masks everything under a fresh mask code.
 */
#include "torv_mem.h"

#include <openssl/crypto.h>
#include <stdlib.h>
#include <string.h>

#include "fenlock.h"
#include "nerit_util.h"
#include "torv_cfg.h"
#include "torv_hardrk.h"
#include "torv_ksf.h"
#include "torv_rootkey.h"
#include "torv_reload_guard.h"
#include "torv_safe.h"
#include "torv_store_names.h"

namespace {

MemMk *MkAt(const NeritArr *arr, int32_t i) { return static_cast<MemMk *>(NeritArrGetAt(arr, i)); }
NeritArr *Keys() { return g_keystore != nullptr ? g_keystore->mkArr : nullptr; }

/* Unmasks a key into the caller's buffer after checking its room. */
uint32_t CopyKeyOut(const MemMk *mk, uint8_t *keyBuf, uint32_t *keyLen) {
    // room is the caller's capacity and is handed to UnprotectData. On success *keyLen becomes the
    // stored key length; on failure *keyLen is left as it was.
    uint32_t room = *keyLen;
    uint32_t rc = UnprotectData(mk->key, mk->keyLen, keyBuf, &room);
    if (rc == TORV_OK) *keyLen = mk->keyLen;
    return rc;
}

/* Takes a key out again after its write failed; 280 when it cannot be found. */
uint32_t UndoNewKey(uint32_t domainId, uint32_t keyId, uint32_t writeRc, const char *what) {
    // Used after a key was added to g_keystore but its store write failed. If the key is removed,
    // the write's own error is returned so the caller sees why the change failed.
    if (PriRmvMkByDomainIdKeyId(g_keystore, domainId, keyId) != TORV_OK) {
        NLOG(2, "Master Key(DomainId=%u, KeyId=%u) can not found", domainId, keyId);
        return TORV_E_ROLLBACK;
    }
    NLOG(2, "%s WriteKsfSafety %lu", what, (unsigned long)writeRc);
    return writeRc;
}

// Compares explicitly instead of subtracting, since a difference such as 0 - 0xFFFFFFFF does not
// fit an int and would give the wrong sign.
int CompareIds(const void *a, const void *b) {
    uint32_t x = *static_cast<const uint32_t *>(a), y = *static_cast<const uint32_t *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

/* The key ids of one domain in ascending order (released with NFREE); null with *count 0 when the
 * domain has none, null with *count above 0 when memory ran out. */
uint32_t *DomainIdsAscending(const NeritArr *arr, uint32_t domainId, uint32_t *count) {
    *count = 0;
    // Two passes: the first counts the domain's keys to size the buffer, the second fills it. The
    // n < *count bound keeps writes inside the allocation. Example: domain 5 holding ids 9, 3, 7
    // gives [3, 7, 9] with *count 3.
    for (int32_t i = 0; i < NeritArrGetCount(arr); ++i) {
        const MemMk *mk = MkAt(arr, i);
        if (mk != nullptr && mk->info.domainId == domainId) ++*count;
    }
    if (*count == 0) return nullptr;
    uint32_t *ids = static_cast<uint32_t *>(NMALLOC(*count * sizeof(uint32_t)));
    // *count is still above 0 here, which is how callers tell an allocation failure from an empty
    // domain.
    if (ids == nullptr) return nullptr;
    uint32_t n = 0;
    for (int32_t i = 0; i < NeritArrGetCount(arr) && n < *count; ++i) {
        const MemMk *mk = MkAt(arr, i);
        if (mk != nullptr && mk->info.domainId == domainId) ids[n++] = mk->info.keyId;
    }
    qsort(ids, n, sizeof(uint32_t), CompareIds);
    *count = n;
    return ids;
}

/* Masks or unmasks a store's keys and root-key materials in place; a null store has nothing. */
uint32_t ReMaskStore(KsfMem *ks, bool protect) {
    // Null entries are skipped. After the keys, the root-key materials are masked or unmasked too,
    // and the first failure stops the walk.
    if (ks == nullptr) return TORV_OK;
    for (int32_t i = 0; i < NeritArrGetCount(ks->mkArr); ++i) {
        MemMk *mk = MkAt(ks->mkArr, i);
        if (mk == nullptr) continue;
        uint32_t rc = protect ? ProtectDataSameBuf(mk->key, mk->keyLen) : UnprotectDataSameBuf(mk->key, mk->keyLen);
        if (rc != TORV_OK) return rc;
    }
    return protect ? TorvProtectRkMaterials(&ks->rk) : TorvUnprotectRkMaterials(&ks->rk);
}

/* Every masked thing in memory: the keystore, the store kept while a copy file is stale, the
 * hardware root key's masked data. */
uint32_t ReMask(bool protect) {
    // Order is the keystore, then the store kept for a stale copy file, then the hardware root
    // key's masked data; the first failure stops the rest.
    uint32_t rc = ReMaskStore(g_keystore, protect);
    if (rc == TORV_OK) rc = ReMaskStore(KsfLastWrittenStore(), protect);
    if (rc == TORV_OK) rc = protect ? TorvProtectDataForMaskedKey() : TorvUnprotectDataForMaskedKey();
    return rc;
}

}  // namespace

KsfMem *KsmGetKeystore(void) { return g_keystore; }
// Takes ownership of ks and frees the previous store unless it is the same pointer, so setting the
// current store again frees nothing.
void KsmSetKeystore(KsfMem *ks) {
    if (g_keystore != ks) FreeKsfSnapshot(g_keystore);
    g_keystore = ks;
}

// KsfWriteBegin runs on every path, even when there is no keystore or the read fails, so a caller
// must call MemWriteEnd whatever this returns. When another process wrote the store, the newer
// copy replaces g_keystore; on a read failure the current store stays.
uint32_t MemWriteBegin(void) {
    KsfWriteBegin();
    if (g_keystore == nullptr) return TORV_OK;
    KsfMem *fresh = nullptr;
    uint32_t rc = KsfReadIfWrittenElsewhere(g_keystore, &fresh);
    if (rc != TORV_OK) {
        NLOG(2, "Read ksf written by another process failed %lu.", (unsigned long)rc);
        return rc;
    }
    if (fresh != nullptr) KsmSetKeystore(fresh);
    return TORV_OK;
}

void MemWriteEnd(void) { KsfWriteEnd(); }

// A begin immediately followed by an end, used only to pull in the newest store without changing
// it.
uint32_t MemReadNewest(void) {
    uint32_t rc = MemWriteBegin();
    MemWriteEnd();
    return rc;
}

// Only TORV_E_KSF_DIVERGED is softened. If the target file is one of the store's own files, that
// error is returned; otherwise the export goes ahead from memory with TORV_OK. Every other result
// passes through. MemWriteBegin has run in each case, so the caller still pairs this with
// MemWriteEnd.
uint32_t MemExportBegin(const char *file) {
    uint32_t rc = MemWriteBegin();
    if (rc != TORV_E_KSF_DIVERGED) return rc;
    if (KsfNamesStoreFile(file)) {
        /* memory would replace the store another process wrote, and its keys with it */
        NLOG(2, "KSF in file diverged from memory, the keystore in memory is not exported over a KSF.");
        return rc;
    }
    NLOG(2, "KSF in file diverged from memory, export the keystore in memory so that its keys can be saved.");
    return TORV_OK;
}

// Checks, in order: the running state, that a keystore is loaded, and that the configuration is
// valid. The first failure is returned.
uint32_t MemCheckKsfMemAndCfg(void) {
    if (PriTorvSysGetState() != TORV_STATE_RUNNING) {
        NLOG(2, "TORV not running.");
        return TORV_E_NOT_RUNNING;
    }
    if (g_keystore == nullptr) {
        NLOG(2, "KeyStore memory does not exist.");
        return TORV_E_NO_KEYSTORE;
    }
    if (!CfgIsCfgValid()) {
        NLOG(2, "Config memory does not exist");
        return TORV_E_NO_CFG;
    }
    return TORV_OK;
}

uint32_t MemCheckKsfMemAndCfgEx(void) {
    uint32_t rc = MemCheckKsfMemAndCfg();
    if (rc != TORV_OK) return rc;
    uint16_t version = g_keystore->rk.version;
    // A V1 store passes only with role 1, V2 and V3 pass with either role, and any other version
    // fails.
    if ((IsKsfV1(version) && PriTorvSysGetRole() == 1) || IsKsfV2OrV3(version)) return TORV_OK;
    NLOG(2, "role type error %hu", version);
    return TORV_E_ROLE_OR_VERSION;
}

// Domain type 0 counts as shared. *sharedOut is written before the version check, so it holds a
// value even when the role check fails. V1 accepts only role 1 on a shared domain. V2 and V3
// accept any private domain and, for shared ones, role 1 only. Example: V2, shared domain, role 0
// gives TORV_E_ROLE_OR_VERSION.
uint32_t MemCheckKsfMemAndCfgDomain(uint32_t domainId, uint32_t *sharedOut) {
    uint32_t rc = MemCheckKsfMemAndCfg();
    if (rc != TORV_OK) return rc;
    uint8_t type = 0;
    rc = CfgGetDomainType(domainId, &type);
    if (rc != TORV_OK) return rc;
    uint32_t shared = type == 0 ? 1 : 0;
    if (sharedOut != nullptr) *sharedOut = shared;
    uint16_t version = g_keystore->rk.version;
    uint32_t role = PriTorvSysGetRole();
    if (IsKsfV1(version)) {
        if (role == 1 && shared) return TORV_OK;
    } else if (IsKsfV2OrV3(version)) {
        if (!shared || role == 1) return TORV_OK;
        NLOG(2, "V2/V3 role type error, agent cannot mod share domain");
        return TORV_E_ROLE_OR_VERSION;
    }
    NLOG(2, "Role type error, role type %u ksf version %hu", role, version);
    return TORV_E_ROLE_OR_VERSION;
}

uint32_t MemGetKsfVersion(uint16_t *out) {
    uint32_t rc = MemCheckKsfMemAndCfg();
    if (rc == TORV_OK && out != nullptr) *out = g_keystore->rk.version;
    return rc;
}

uint32_t MemLoadDataEx(uint32_t role) {
    uint32_t rc = CfgDataInitEx();
    if (rc != TORV_OK) return rc;
    // The store is read straight into g_keystore. A software store, or one already at V3, needs no
    // conversion.
    rc = CfgReadKsfSafety(role, &g_keystore);
    if (rc != TORV_OK) {
        NLOG(2, "[TORV] ReadKsfSafety failed %lu.", (unsigned long)rc);
        return rc;
    }
    if (PriTorvSysGetIsHardware() != 1 || IsKsfV3(g_keystore->rk.version)) return TORV_OK;
    /* The conversion is a change of the store: another process may have stored since the store was
     * read, so it applies to the newest store, under the process lock. */
    rc = MemWriteBegin();
    if (rc == TORV_OK) rc = ConvertToV3IfHardware(g_keystore);
    // MemWriteEnd also runs when MemWriteBegin failed, matching the begin step that always starts
    // the bracket.
    MemWriteEnd();
    return rc;
}

// Converts only when the library runs with a hardware root key and the store is not yet V3, by
// updating the root key to version 3 with no entropy; otherwise it does nothing and returns
// TORV_OK.
uint32_t ConvertToV3IfHardware(KsfMem *ks) {
    if (ks == nullptr) {
        NLOG(2, "Convert to V3 Hardware param check failed.");
        return TORV_E_PARAM;
    }
    if (PriTorvSysGetIsHardware() == 1 && !IsKsfV3(ks->rk.version)) {
        NLOG(1, "Convert ksf version %hu to ksf version 3", ks->rk.version);
        return CfgUpdateRootKey(nullptr, 0, ks, 3);
    }
    return TORV_OK;
}

// g_keystore is set to what FreeKsfSnapshot returns, then the configuration and the system state
// are released.
void MemFreeGlobal(void) {
    KsfForgetLastWritten();
    KsfMarkInStep(nullptr);
    g_keystore = FreeKsfSnapshot(g_keystore);
    CfgFreeTorvCfg();
    PriTorvSysUninit();
}

// The hardware root key is cloned before MemFreeGlobal frees g_keystore, and the clone is what
// gets removed and freed. If cloning fails, the globals are still freed, but the hardware key is
// left in place.
void MemFreeGlobalAndRemoveHardRk(void) {
    KsfHardRk copy = {};
    uint32_t rc = g_keystore != nullptr ? TorvHardRkCloneMember(&g_keystore->hardRk, &copy) : (uint32_t)TORV_OK;
    MemFreeGlobal();
    if (rc != TORV_OK) {
        NLOG(2, "MemFreeGlobalAndRemoveHardRk TorvHardRkCloneMember %lu, hardware key can not be removed",
             (unsigned long)rc);
        return;
    }
    TorvKsfHardRkRmvFree(&copy);
}

uint32_t MemUpdateRootKey(const uint8_t *entropy, uint32_t entropyLen, uint16_t version) {
    return CfgUpdateRootKey(entropy, entropyLen, g_keystore, version);
}
uint32_t MemAddDomainEx(const TorvDomainCfg *cfg) { return CfgAddDomainEx(cfg, g_keystore); }
uint32_t MemCheckKeyStore(int32_t mode, uint64_t *result) { return CfgCheckKeyStore(mode, result, g_keystore); }

// Copies sizeof(TorvRkAttr) bytes from the keystore's rk field; a failed copy gives TORV_E_COPY.
uint32_t MemGetRkAttr(TorvRkAttr *out) {
    if (out == nullptr || g_keystore == nullptr) return TORV_E_PARAM;
    return memcpy_s(out, sizeof(*out), &g_keystore->rk, sizeof(TorvRkAttr)) == 0 ? (uint32_t)TORV_OK : (uint32_t)TORV_E_COPY;
}
int32_t MemGetMkCount(void) { return NeritArrGetCount(Keys()); }
// Linear count over the whole key array.
int32_t MemGetMkCountByDomain(uint32_t domainId) {
    int32_t n = 0;
    for (int32_t i = 0; i < NeritArrGetCount(Keys()); ++i) {
        const MemMk *mk = MkAt(Keys(), i);
        if (mk != nullptr && mk->info.domainId == domainId) ++n;
    }
    return n;
}
uint32_t MemGetKsfUpdateNumFromMem(uint32_t *out) {
    if (out == nullptr || g_keystore == nullptr) return TORV_E_PARAM;
    *out = g_keystore->updateNum;
    return TORV_OK;
}
uint32_t MemGetSharedMkUpdateNumFromMem(uint32_t *out) {
    if (out == nullptr || g_keystore == nullptr) return TORV_E_PARAM;
    *out = g_keystore->sharedMkUpdateNum;
    return TORV_OK;
}
uint32_t MemGetEndMkId(uint32_t domainId, uint32_t *minOut, uint32_t *maxOut) {
    return PriGetEndMkId(g_keystore, domainId, minOut, maxOut);
}

// index is a position in the sorted key array, not a key id; valid positions run from 0 to
// MemGetMkCount() - 1.
uint32_t MemGetMkInfo(int32_t index, TorvMkInfo *out) {
    if (out == nullptr) return TORV_E_PARAM;
    if (index >= MemGetMkCount()) {
        NLOG(2, "MK array overflow, index %d.", (int)index);
        return TORV_E_PARAM;
    }
    const MemMk *mk = MkAt(Keys(), index);
    if (mk == nullptr) {
        NLOG(2, "MK array memory access fail.");
        return TORV_E_ARRAY;
    }
    *out = mk->info;
    return TORV_OK;
}

uint32_t MemGetMkStatus(uint32_t domainId, uint32_t keyId, uint8_t *out) {
    int32_t index = SearchMkByKeyId(g_keystore, domainId, keyId);
    if (index < 0) {
        NLOG(2, "Cannot find Key(DomainId=%u, KeyId=%u)", domainId, keyId);
        return TORV_E_NO_MK;
    }
    // out may be null to test only that the key exists.
    if (out != nullptr) *out = MkAt(Keys(), index)->info.status;
    return TORV_OK;
}

// The buffer must hold at least TORV_MK_HASH_LEN bytes, and on success *hashLen is set to exactly
// that length.
uint32_t MemGetMkHash(uint32_t domainId, uint32_t keyId, uint8_t *hashOut, uint32_t *hashLen) {
    if (hashOut == nullptr || hashLen == nullptr) return TORV_E_PARAM;
    int32_t index = SearchMkByKeyId(g_keystore, domainId, keyId);
    if (index < 0) {
        NLOG(2, "Key(DomainId=%u, KeyId=%u) not found", domainId, keyId);
        return TORV_E_NO_MK;
    }
    if (*hashLen < TORV_MK_HASH_LEN) {
        NLOG(2, "*hashLen must at least given %u, but %u", (unsigned)TORV_MK_HASH_LEN, *hashLen);
        return TORV_E_BUFFER;
    }
    memcpy_s(hashOut, *hashLen, MkAt(Keys(), index)->hash, TORV_MK_HASH_LEN);
    *hashLen = TORV_MK_HASH_LEN;
    return TORV_OK;
}

uint32_t MemGetMkDetail(uint32_t domainId, uint32_t keyId, TorvMkInfo *infoOut, uint8_t *keyBuf, uint32_t *keyLen) {
    if (keyBuf == nullptr || keyLen == nullptr) return TORV_E_PARAM;
    MemMk *mk = nullptr;
    uint32_t rc = PriGetMemMkByDomainIdKeyId(g_keystore, domainId, keyId, &mk, nullptr);
    if (rc != TORV_OK) {
        NLOG(2, "Can not find the matched key. errcode:%lu", (unsigned long)rc);
        return rc;
    }
    // The info is written before the buffer check, so a caller gets it even when the result is
    // TORV_E_BUFFER.
    if (infoOut != nullptr) *infoOut = mk->info;
    if (*keyLen < mk->keyLen) {
        NLOG(2, "Key buffer len must at least %u, but only %u", mk->keyLen, *keyLen);
        return TORV_E_BUFFER;
    }
    return CopyKeyOut(mk, keyBuf, keyLen);
}

// Linear scan returning the first key whose stored hash matches. Only the first TORV_MK_HASH_LEN
// bytes of hash are compared. The info is written only when the unmask succeeds.
uint32_t MemGetMkDetailByHash(const uint8_t *hash, uint32_t hashLen, TorvMkInfo *infoOut, uint8_t *keyBuf,
                              uint32_t *keyLen) {
    if (hash == nullptr || keyBuf == nullptr || keyLen == nullptr || hashLen < TORV_MK_HASH_LEN) return TORV_E_PARAM;
    for (int32_t i = 0; i < MemGetMkCount(); ++i) {
        const MemMk *mk = MkAt(Keys(), i);
        if (mk == nullptr || memcmp(mk->hash, hash, TORV_MK_HASH_LEN) != 0) continue;
        if (*keyLen < mk->keyLen) {
            NLOG(2, "*keyBuffLen must at least given %u, but %u.", mk->keyLen, *keyLen);
            return TORV_E_BUFFER;
        }
        uint32_t rc = CopyKeyOut(mk, keyBuf, keyLen);
        if (rc == TORV_OK && infoOut != nullptr) *infoOut = mk->info;
        return rc;
    }
    return TORV_E_NO_MK;
}

uint32_t MemGetMkByIDHash(uint32_t domainId, uint32_t keyId, const uint8_t *hash, uint32_t hashLen, uint8_t *keyBuf,
                          uint32_t *keyLen) {
    if (hash == nullptr || keyBuf == nullptr || keyLen == nullptr) return TORV_E_PARAM;
    TorvKeyIdHash entry = {domainId, keyId, hash, hashLen};
    MemMk *mk = nullptr;
    // Any lookup failure is reported as TORV_E_NO_MK, not as the lookup's own code.
    if (GetMkByKeyIdAndHash(g_keystore, &entry, &mk) != TORV_OK) return TORV_E_NO_MK;
    if (*keyLen < mk->keyLen) {
        NLOG(2, "*keyBuffLen must at least given %u, but %u.", mk->keyLen, *keyLen);
        return TORV_E_BUFFER;
    }
    return CopyKeyOut(mk, keyBuf, keyLen);
}

// Only keys whose stored length equals keyLen are unmasked into the 128-byte plain buffer and
// compared in constant time. An unmask failure stops the search and returns that error. plain is
// wiped after the loop on every path.
uint32_t MemGetMkInfoByContent(const uint8_t *key, uint32_t keyLen, TorvMkInfo *out) {
    if (key == nullptr || out == nullptr) return TORV_E_PARAM;
    uint8_t plain[128];
    uint32_t rc = TORV_E_NO_MK;
    for (int32_t i = 0; i < MemGetMkCount(); ++i) {
        const MemMk *mk = MkAt(Keys(), i);
        if (mk == nullptr || mk->keyLen != keyLen) continue;
        uint32_t room = sizeof(plain);
        uint32_t un = UnprotectData(mk->key, mk->keyLen, plain, &room);
        if (un != TORV_OK) {
            rc = un;
            break;
        }
        if (CRYPTO_memcmp(plain, key, keyLen) == 0) {
            *out = mk->info;
            rc = TORV_OK;
            break;
        }
    }
    NeritWipe(plain, sizeof(plain));
    return rc;
}

// TypeInSpecifiedTypes gives the position of a key's type in types, and position 0 returns at
// once. Other matches are copied and the scan goes on, so a later match overwrites them. *keyLen
// is reset to the caller's capacity before each copy. Example: with types [A, B] and active keys
// of type B then A, B is copied first, then A replaces it and is returned.
uint32_t MemGetActiveMk(uint32_t domainId, const TorvKeyTypes *types, TorvMkInfo *infoOut, uint8_t *keyBuf,
                        uint32_t *keyLen) {
    if (keyBuf == nullptr || keyLen == nullptr) return TORV_E_PARAM;
    uint32_t rc = TORV_E_NO_ACTIVE_MK;
    uint32_t room = *keyLen;
    for (int32_t i = 0; i < MemGetMkCount(); ++i) {
        const MemMk *mk = MkAt(Keys(), i);
        if (mk == nullptr || mk->info.domainId != domainId || mk->info.status != TORV_MK_ACTIVE) continue;
        int32_t position = TypeInSpecifiedTypes(mk->info.keyType, types);
        if (position < 0) continue;
        if (room < mk->keyLen) {
            NLOG(2, "*keyBuffLen must at least given %u, but %u", mk->keyLen, room);
            return TORV_E_BUFFER;
        }
        if (infoOut != nullptr) *infoOut = mk->info;
        *keyLen = room;
        rc = CopyKeyOut(mk, keyBuf, keyLen);
        if (position == 0) return rc;
    }
    return rc;
}

uint32_t MemGetActiveMkWithHash(uint32_t domainId, uint8_t *keyBuf, uint32_t *keyLen, uint32_t *keyIdOut,
                                uint8_t *hashOut, uint32_t hashBufLen) {
    if (keyBuf == nullptr || keyLen == nullptr || keyIdOut == nullptr || hashOut == nullptr) return TORV_E_PARAM;
    // Probe with domain, key type 3 and active status. The binary search finds the entry that the
    // array's compare function treats as equal to it.
    MemMk key = {};
    key.info.domainId = domainId;
    key.info.keyType = 3;
    key.info.status = TORV_MK_ACTIVE;
    const MemMk *mk = static_cast<const MemMk *>(NeritArrBinarySearch(Keys(), &key));
    if (mk == nullptr) {
        NLOG(2, "Cannot find active MK (DomainId=%u)", domainId);
        return TORV_E_NO_MK;
    }
    if (*keyLen < mk->keyLen) {
        NLOG(2, "The buffer-len of keyBuff is too small (%u < %u).", *keyLen, mk->keyLen);
        return TORV_E_BUFFER;
    }
    *keyIdOut = mk->info.keyId;
    uint32_t rc = CopyKeyOut(mk, keyBuf, keyLen);
    if (rc == TORV_OK && memcpy_s(hashOut, hashBufLen, mk->hash, TORV_MK_HASH_LEN) != 0) {
        NLOG(2, "copy memory fail.");
        rc = TORV_E_COPY;
    }
    return rc;
}

// Order of checks: the domain must allow key creation, keys must come from outside (domainKeyFrom
// 1), the id must be new, and the length must be 1 to TORV_MK_MAX_KEY_LEN. The stored key gets
// type 3 and the lifetime from the domain's key type configuration. If the store write fails, the
// key is taken out of memory again.
uint32_t MemRegisterMkEx(uint32_t domainId, uint32_t keyId, uint32_t shared, const uint8_t *key, uint32_t keyLen) {
    TorvDomainCfg *domain = nullptr;
    TorvKeyTypeCfg *keyType = nullptr;
    uint32_t rc = CheckMkCreatable(domainId, &domain, &keyType);
    if (rc != TORV_OK) return rc;
    if (domain->domainKeyFrom != 1) {
        NLOG(2, "The keys of domain id=%u defined as inner-generated, cannot register.", domainId);
        return TORV_E_REGISTER_REFUSED;
    }
    if (SearchMkByKeyId(g_keystore, domainId, keyId) >= 0) {
        NLOG(2, "The MasterKey(DomainId=%u, KeyId=%u) already exist.", domainId, keyId);
        return TORV_E_MK_EXISTS;
    }
    if (keyLen < 1 || keyLen > TORV_MK_MAX_KEY_LEN) {
        NLOG(2, "MK len is too long, it must not over %u.", (unsigned)TORV_MK_MAX_KEY_LEN);
        return TORV_E_KEY_LEN;
    }
    TorvKeyTypeCfg record = {};
    record.keyType = 3;
    record.keyLen = keyLen;
    record.KeyLifeDays = keyType->KeyLifeDays;
    NeritBuff data = {key, keyLen};
    rc = CreateMkItemEx(g_keystore, domain, &record, &data, keyId, 0);
    if (rc != TORV_OK) return rc;
    rc = WriteKsfSafety(shared, nullptr, g_keystore, "MemRegisterMkEx");
    return rc == TORV_OK ? rc : UndoNewKey(domainId, keyId, rc, "MemRegisterMkEx");
}

// Only domains that generate their own keys (domainKeyFrom 0). The new id is largestId + 1, so
// largestId may be at most 0xFFFFFFFD: 0xFFFFFFFD gives 0xFFFFFFFE. *keyIdOut is written only
// after the store write succeeds.
uint32_t MemCreateMkEx(uint32_t domainId, uint32_t largestId, uint32_t shared, uint32_t *keyIdOut) {
    if (keyIdOut == nullptr) return TORV_E_PARAM;
    TorvDomainCfg *domain = nullptr;
    TorvKeyTypeCfg *keyType = nullptr;
    uint32_t rc = CheckMkCreatable(domainId, &domain, &keyType);
    if (rc != TORV_OK) return rc;
    if (domain->domainKeyFrom != 0) {
        NLOG(2, "Only mk-generated-inner domain can support this oper.");
        return TORV_E_CREATE_REFUSED;
    }
    if (largestId >= 0xFFFFFFFEu) {
        NLOG(2, "Cannot CreateMK for the keyID of MK will overflow.");
        return TORV_E_KEYID_OVERFLOW;
    }
    uint32_t keyId = largestId + 1;
    rc = CreateMkItemEx(g_keystore, domain, keyType, nullptr, keyId, 0);
    if (rc != TORV_OK) return rc;
    rc = WriteKsfSafety(shared, nullptr, g_keystore, "MemCreateMkEx");
    if (rc != TORV_OK) return UndoNewKey(domainId, keyId, rc, "MemCreateMkEx");
    *keyIdOut = keyId;
    return TORV_OK;
}

uint32_t MemRmvMk(uint32_t domainId, uint32_t keyId, uint32_t shared, TorvMkInfo *infoOut) {
    // The copy is allocated before any change, so restoring the key after a failed write needs no
    // allocation.
    MemMk *copy = static_cast<MemMk *>(NMALLOC(sizeof(MemMk)));
    if (copy == nullptr) {
        NLOG(2, "Allocate Memory(size=%u) fail.", (unsigned)sizeof(MemMk));
        return TORV_E_NOMEM;
    }
    MemMk *mk = nullptr;
    int32_t index = -1;
    uint32_t rc = PriGetMemMkByDomainIdKeyId(g_keystore, domainId, keyId, &mk, &index);
    // An active key cannot be removed. That case and a failed lookup both free the unused copy.
    if (rc == TORV_OK && mk->info.status == TORV_MK_ACTIVE) {
        NLOG(2, "Cannot remove active MK(DomainId=%u, KeyId=%u)", domainId, keyId);
        rc = TORV_E_MK_IN_USE;
    }
    if (rc != TORV_OK) {
        NCLEARFREE(copy, sizeof(MemMk));
        return rc;
    }
    *copy = *mk;
    NeritArrRemoveAt(g_keystore->mkArr, index);
    rc = WriteKsfSafety(shared, nullptr, g_keystore, "MemRmvMk");
    TorvMkInfo info = copy->info;
    if (rc == TORV_OK) {
        if (infoOut != nullptr) *infoOut = info;
        NCLEARFREE(copy, sizeof(MemMk));
    } else {
        NLOG(1, "WriteKsfSafety()=%lu", (unsigned long)rc);
        if (NeritArrAddOrderly(g_keystore->mkArr, copy) < 0) {
            NCLEARFREE(copy, sizeof(MemMk));
            rc = TORV_E_ROLLBACK;
        }
    }
    NLOG(0, "Del MK(DomainId=%u, KeyId=%u, KeyType=%u).", info.domainId, info.keyId, (unsigned)info.keyType);
    return rc;
}

// On entry list->count is the capacity of list->infos; on return it is the number removed, and it
// stays 0 unless the write succeeds. The work is done on a clone that is swapped in only after
// WriteKsfSafety succeeds.
uint32_t MemRmvMkByCount(uint32_t domainId, uint32_t shared, TorvMkInfoList *list) {
    if (list == nullptr || (list->infos == nullptr && list->count > 0)) return TORV_E_PARAM;
    int32_t capacity = list->count;
    list->count = 0;
    KsfMem *snap = nullptr;
    uint32_t rc = CloneKsfMem(1, 1, g_keystore, &snap);
    if (rc != TORV_OK) {
        NLOG(2, "%s CloneKsfMem failed %lu.", "MemRmvMkByCount", (unsigned long)rc);
        return rc;
    }
    // This checks the whole store, not just the domain.
    if (NeritArrGetCount(snap->mkArr) == 0) {
        NLOG(2, "%s the number of mk is zero.", "MemRmvMkByCount");
        FreeKsfSnapshot(snap);
        return TORV_E_NO_MK_LEFT;
    }
    uint32_t lo = 0, hi = 0;
    rc = PriGetEndMkId(snap, domainId, &lo, &hi);
    if (rc != TORV_OK) {
        NLOG(2, "Get min keyId failed.");
        FreeKsfSnapshot(snap);
        return rc;
    }
    /* Walk the ids that exist, smallest first (a search per integer would never end for a store with
     * an id near 2^32); the largest is never removed. */
    uint32_t idCount = 0;
    uint32_t *ids = DomainIdsAscending(snap->mkArr, domainId, &idCount);
    if (ids == nullptr && idCount != 0) {
        FreeKsfSnapshot(snap);
        return TORV_E_NOMEM;
    }
    int32_t removed = 0;
    // Removes inactive keys in ascending id order below the domain's largest id, up to the
    // capacity. It stops at the first key that is not inactive, and what was removed before it is
    // still written. Example: ids 1, 2, 3, 4 with 1 and 2 inactive and 3 active, capacity 5: 1 and
    // 2 are removed and the walk stops at 3.
    for (uint32_t k = 0; k < idCount && ids[k] < hi && removed < capacity; ++k) {
        uint32_t id = ids[k];
        int32_t index = SearchMkByKeyId(snap, domainId, id);
        if (index < 0) continue;
        MemMk *mk = MkAt(snap->mkArr, index);
        if (mk == nullptr) {
            rc = TORV_E_ARRAY;
            break;
        }
        if (mk->info.status != TORV_MK_INACTIVE) {
            NLOG(2, "Cannot remove active MK(DomainId=%u, KeyId=%u)", domainId, id);
            break;
        }
        if (memcpy_s(&list->infos[removed], sizeof(TorvMkInfo), &mk->info, sizeof(TorvMkInfo)) != 0) {
            NLOG(2, "copy memory fail.");
            rc = TORV_E_COPY;
            break;
        }
        NeritArrRemoveAt(snap->mkArr, index);
        ++removed;
    }
    if (ids != nullptr) NFREE(ids);
    if (rc == TORV_OK) {
        rc = WriteKsfSafety(shared, nullptr, snap, "MemRmvMkByCount");
        if (rc == TORV_OK) {
            KsmSetKeystore(snap);
            snap = nullptr;
            list->count = removed;
        } else {
            NLOG(2, "WriteKsfSafety failed %lu", (unsigned long)rc);
        }
    }
    // Null after a successful swap. Otherwise this frees the unwritten clone, leaving g_keystore
    // unchanged.
    FreeKsfSnapshot(snap);
    return rc;
}

// Setting the current status again returns TORV_OK without writing, and leaves *changedOut
// untouched. The array is re-sorted after the change, and again after the status is restored on a
// failed write, because its order depends on status. mk points to the entry itself, not its slot,
// so it stays valid across the sort.
uint32_t MemSetMkStatus(uint32_t domainId, uint32_t keyId, uint32_t shared, uint8_t status, uint32_t *changedOut,
                        TorvMkInfo *infoOut) {
    int32_t index = SearchMkByKeyId(g_keystore, domainId, keyId);
    if (index < 0) {
        NLOG(2, "Cannot find Key(DomainId=%u, KeyId=%u)", domainId, keyId);
        return TORV_E_NO_MK;
    }
    MemMk *mk = MkAt(Keys(), index);
    uint8_t old = mk->info.status;
    if (old == status) return TORV_OK;
    mk->info.status = status;
    NeritArrQuickSort(Keys());
    uint32_t rc = WriteKsfSafety(shared, nullptr, g_keystore, "MemSetMkStatus");
    if (rc != TORV_OK) {
        mk->info.status = old;
        NeritArrQuickSort(Keys());
        return rc;
    }
    if (infoOut != nullptr) *infoOut = mk->info;
    if (changedOut != nullptr) *changedOut = 1;
    return TORV_OK;
}

// The target and every key of the same domain and type that is not inactive have their old info
// saved into changedList; then the target becomes active and the others inactive. Example: key 5
// active and key 6 to-be-active, activating key 7: keys 5 and 6 become inactive, key 7 active, and
// three entries are saved. infoOut gets the target's info as it was before the change.
uint32_t MemActivateMk(uint32_t domainId, uint32_t keyId, uint32_t shared, NeritArr *changedList, TorvMkInfo *infoOut) {
    MemMk *target = nullptr;
    if (PriGetMemMkByDomainIdKeyId(g_keystore, domainId, keyId, &target, nullptr) != TORV_OK) {
        NLOG(2, "MemActivateMk Cannot find MK (DomainId=%u, KeyId=%u)", domainId, keyId);
        return TORV_E_NO_MK;
    }
    if (infoOut != nullptr) *infoOut = target->info;
    uint32_t rc = TORV_OK;
    for (int32_t i = 0; i < MemGetMkCount() && rc == TORV_OK; ++i) {
        MemMk *mk = MkAt(Keys(), i);
        if (mk == nullptr) continue;
        bool isTarget = mk == target;
        if (!isTarget && (mk->info.domainId != domainId || mk->info.keyType != target->info.keyType ||
                          mk->info.status == TORV_MK_INACTIVE))
            continue;
        void *saved = NeritBuffClone(&mk->info, sizeof(TorvMkInfo));
        if (saved == nullptr) {
            NLOG(2, "Allocate Memory(size=%u) fail.", (unsigned)sizeof(TorvMkInfo));
            rc = TORV_E_NOMEM;
        } else if (NeritArrAdd(changedList, saved) < 0) {
            NLOG(2, "failed when add mkInfo to array");
            NCLEARFREE(saved, sizeof(TorvMkInfo));
            rc = TORV_E_ARRAY;
        } else {
            mk->info.status = isTarget ? TORV_MK_ACTIVE : TORV_MK_INACTIVE;
        }
    }
    if (rc == TORV_OK) {
        NeritArrQuickSort(Keys());
        rc = WriteKsfSafety(shared, nullptr, g_keystore, "DoActive");
    }
    // Any failure, whether from saving or from writing, restores from changedList. If that restore
    // fails, TORV_E_ROLLBACK replaces the original error.
    if (rc != TORV_OK) {
        uint32_t back = RollbackByChangedArr(g_keystore, changedList);
        if (back != TORV_OK) {
            NLOG(2, "RollbackByChangedArr failed %lu %lu", (unsigned long)back, (unsigned long)rc);
            return TORV_E_ROLLBACK;
        }
    }
    return rc;
}

// Keys must be unmasked with the old code before UninitMaskCode discards it, then masked again
// with the new code from InitMaskCode.
uint32_t MemRefreshMkMaskEx(void) {
    if (g_keystore == nullptr) return TORV_E_NO_KEYSTORE;
    uint32_t rc = ReMask(false);
    if (rc != TORV_OK) return rc;
    UninitMaskCode();
    rc = InitMaskCode();
    if (rc != TORV_OK) return rc;
    return ReMask(true);
}

uint32_t MemGenerateKsfAll(const char *file) {
    /* memory's digest stays the one of the master it was read from or written to: another file
     * written from it is not the master */
    uint8_t masterDigest[sizeof(g_keystore->digest)];
    if (memcpy_s(masterDigest, sizeof(masterDigest), g_keystore->digest, sizeof(masterDigest)) != 0) return TORV_E_COPY;
    uint32_t rc = GenKsf(g_keystore, file, "MemGenerateKsfAll");
    // The digest is restored even when GenKsf fails.
    if (memcpy_s(g_keystore->digest, sizeof(masterDigest), masterDigest, sizeof(masterDigest)) != 0) rc = TORV_E_COPY;
    return rc;
}

uint32_t MemGenerateKsfByDomain(uint32_t domainId, const char *file) {
    KsfMem *snap = nullptr;
    // The clone's key array is replaced by a fresh one holding pointers to g_keystore's own keys
    // of the domain. A domain without keys gives TORV_E_NO_MK, and no file is written.
    uint32_t rc = CloneKsfMem(0, 1, g_keystore, &snap);
    if (rc != TORV_OK) return rc;
    snap->mkArr = NewMkArray(0);
    if (snap->mkArr == nullptr) {
        NLOG(2, "NeritArrInitialize() fail MemGenerateKsfByDomain");
        rc = TORV_E_ARRAY;
    }
    for (int32_t i = 0; rc == TORV_OK && i < MemGetMkCount(); ++i) {
        MemMk *mk = MkAt(Keys(), i);
        if (mk == nullptr || mk->info.domainId != domainId) continue;
        if (NeritArrAddOrderly(snap->mkArr, mk) < 0) {
            NLOG(2, "NeritArrAddOrderly() fail.");
            rc = TORV_E_ARRAY;
        }
    }
    if (rc == TORV_OK && NeritArrGetCount(snap->mkArr) == 0) {
        NLOG(2, "Can not find the keys in Domain :%u .", domainId);
        rc = TORV_E_NO_MK;
    }
    if (rc == TORV_OK) rc = GenKsf(snap, file, "MemGenerateKsfByDomain");
    FreeKsfSnapshot(snap); /* a view: the keys stay in g_keystore */
    return rc;
}

// For a V3 store, the hardware root key's SRK is re-encrypted first. The store is then written
// with shared 0.
uint32_t MemReGenerateKsf(void) {
    if (g_keystore == nullptr) return TORV_E_NO_KEYSTORE;
    if (IsKsfV3(g_keystore->rk.version)) {
        uint32_t rc = TorvHardRkReEncSrk(&g_keystore->hardRk);
        if (rc != TORV_OK) {
            NLOG(2, "%s TorvHardRkReEncSrk failed %lu", "MemReGenerateKsf", (unsigned long)rc);
            return rc;
        }
    }
    return WriteKsfSafety(0, nullptr, g_keystore, "MemReGenerateKsf");
}

// Allowed only from a V3 store. The clone takes the requested version, which is not checked here.
uint32_t MemGenerateV1V2Ksf(uint16_t version, const char *file) {
    if (g_keystore == nullptr || !IsKsfV3(g_keystore->rk.version)) {
        NLOG(2, "save as can only be occured from ksf version 3 to ksf v1 or v2");
        return TORV_E_VERSION_UNSUPPORTED;
    }
    KsfMem *snap = nullptr;
    uint32_t rc = CloneKsfMem(1, 0, g_keystore, &snap);
    if (rc != TORV_OK) return rc;
    snap->rk.version = version;
    rc = GenKsf(snap, file, "MemGenerateV1V2Ksf");
    FreeKsfSnapshot(snap);
    return rc;
}

// V1 stores are refused. Keys are filtered by domain id and type, and AddAndSwapMkWithKsfMem puts
// the filtered array into the clone, returning the clone's own array in old. keepVersion 0 writes
// the file as version 2.
uint32_t MemExportKsf(const char *file, const TorvExportKsfCfg *cfg) {
    if (cfg == nullptr || g_keystore == nullptr) return TORV_E_PARAM;
    if (IsKsfV1(g_keystore->rk.version)) {
        NLOG(2, "V1 could not call MemExportKsf inner func to export mk.");
        return TORV_E_VERSION_UNSUPPORTED;
    }
    KsfMem *snap = nullptr;
    uint32_t rc = CloneKsfMem(1, 1, g_keystore, &snap);
    if (rc != TORV_OK) return rc;
    NeritArr *byDomain = nullptr, *byType = nullptr, *old = nullptr;
    if (NeritArrGetCount(snap->mkArr) == 0) {
        NLOG(2, "read mk from ksf, the number of mk is zero.");
        rc = TORV_E_NO_MK_LEFT;
    }
    if (rc == TORV_OK) {
        rc = FilterMasterKeys(snap->mkArr, cfg->domainId, cfg->domainType, &byDomain, &byType);
        if (rc != TORV_OK) NLOG(2, "MemExportKsf failed, ret=%lu", (unsigned long)rc);
    }
    if (rc == TORV_OK) rc = AddAndSwapMkWithKsfMem(snap, byType, &old);
    if (rc == TORV_OK) {
        if (cfg->keepVersion == 0) snap->rk.version = 2;
        rc = GenKsf(snap, file, "MemExportKsf");
    }
    // The clone's own array is put back before freeing, so FreeKsfSnapshot frees the clone's keys
    // and not the view of filtered keys.
    if (old != nullptr) { /* the snapshot holds a view; its own keys are in old */
        NeritArrFinalize(snap->mkArr);
        snap->mkArr = old;
    }
    NeritArrFinalize(byDomain);
    NeritArrFinalize(byType);
    FreeKsfSnapshot(snap);
    return rc;
}

// Each requested key must exist with a matching hash and must not be to-be-active; the first such
// failure stops the export. Keys already added to the snapshot are skipped. The keys are cloned
// into the snapshot, so a count of 0 writes a file with no keys.
uint32_t MemExportByKeys(const char *file, const TorvExportKsfByKeysCfg *cfg) {
    if (cfg == nullptr || g_keystore == nullptr || (cfg->keys == nullptr && cfg->count > 0)) return TORV_E_PARAM;
    if (IsKsfV1(g_keystore->rk.version)) {
        NLOG(2, "V1 could not call MemExportKsf inner func to export mk.");
        return TORV_E_VERSION_UNSUPPORTED;
    }
    KsfMem *snap = nullptr;
    uint32_t rc = CloneKsfMem(0, 1, g_keystore, &snap);
    if (rc != TORV_OK) return rc;
    rc = InitKsfMemArraySafe(snap);
    for (int32_t i = 0; rc == TORV_OK && i < cfg->count; ++i) {
        const TorvKeyIdHash &entry = cfg->keys[i];
        if (SearchMkByKeyId(snap, entry.domainId, entry.keyId) >= 0) {
            NLOG(1, "The MK(Domain=%u,KeyId=%u) already exist", entry.domainId, entry.keyId);
            continue;
        }
        MemMk *mk = nullptr;
        rc = GetMkByKeyIdAndHash(g_keystore, &entry, &mk);
        if (rc != TORV_OK) {
            NLOG(2, "Mk doesn't exist domainId %u, keyId: %u", entry.domainId, entry.keyId);
        } else if (mk->info.status == TORV_MK_TO_BE_ACTIVE) {
            NLOG(2, "The Mk status is tobeactrive, not support to export");
            rc = TORV_E_TO_BE_ACTIVE;
        } else if (NeritArrCloneAddOrderly(snap->mkArr, mk, sizeof(MemMk)) < 0) {
            NLOG(2, "NeritArrCloneAddOrderly failed when export Ksf by keyIds.");
            rc = TORV_E_ARRAY;
        }
    }
    if (rc == TORV_OK) {
        if (cfg->keepVersion == 0) snap->rk.version = 2;
        rc = GenKsf(snap, file, "MemExportByKeys");
    }
    FreeKsfSnapshot(snap);
    return rc;
}

uint32_t MemImportKsf(const char *file, const TorvImportKsfCfg *cfg) {
    if (cfg == nullptr || g_keystore == nullptr) return TORV_E_PARAM;
    // A V1 store in memory cannot import, and a file version above memory's version is refused.
    // The file's own version must also equal cfg->ksfVersion.
    if (IsKsfV1(g_keystore->rk.version) || cfg->ksfVersion > g_keystore->rk.version) {
        NLOG(2, IsKsfV1(g_keystore->rk.version) ? "v1 could not call MemImportKsf inner func to import mk from ksf."
                                                : "not support import mk from high version to low version.");
        NLOG(2, "MemImportKsf ReadKsf failed, result = %lu", (unsigned long)TORV_E_VERSION_UNSUPPORTED);
        return TORV_E_VERSION_UNSUPPORTED;
    }
    KsfMem *fromFile = static_cast<KsfMem *>(NMALLOC(sizeof(KsfMem)));
    if (fromFile == nullptr) {
        NLOG(2, "Allocate Memory(size=%u) fail.", (unsigned)sizeof(KsfMem));
        return TORV_E_NOMEM;
    }
    KsfMem *fresh = nullptr;
    NeritArr *byDomain = nullptr, *byType = nullptr;
    uint32_t rc = ReadKsf(file, "FilterMkFromKsf", fromFile);
    if (rc != TORV_OK) {
        NLOG(2, "MemImportKsf ReadKsf failed, result = %lu", (unsigned long)rc);
    } else if (fromFile->rk.version != cfg->ksfVersion) {
        NLOG(2, "ksfVersion from KSF is not equal input version, ret = %lu", (unsigned long)TORV_E_VERSION_UNSUPPORTED);
        rc = TORV_E_VERSION_UNSUPPORTED;
    } else {
        rc = FilterMasterKeys(fromFile->mkArr, cfg->domainId, cfg->domainType, &byDomain, &byType);
        if (rc != TORV_OK) NLOG(2, "MemImportKsf failed, ret=%lu", (unsigned long)rc);
    }
    bool same = false;
    // When the filtered keys match what memory already holds for the domain, nothing is written
    // and the result is TORV_OK.
    if (rc == TORV_OK && CompareMkArray(byType, g_keystore->mkArr, cfg->domainId) == 1) {
        NLOG(0, "MemImportKsf compare mk array is same with g_keystore mkArray.");
        same = true;
    }
    if (rc == TORV_OK && !same) {
        int32_t filtered = NeritArrGetCount(byType);
        if (filtered == 0) {
            NLOG(2, "CloneMkAndAddToKsfMem filter keys from mem ksf, but result is zero.");
            rc = TORV_E_NO_MK_LEFT;
        } else if ((uint32_t)(filtered + MemGetMkCount()) > GetMkCountMax()) {
            NLOG(2, "MemImportKsf mkNum(%d) exceed  max number of MK (MAX = %d)", (int)(filtered + MemGetMkCount()),
                 (int)GetMkCountMax());
            rc = TORV_E_IMPORT_TOO_MANY;
        }
    }
    if (rc == TORV_OK && !same) {
        // Type 2 clones the whole store and adds keys incrementally. Type 1 clones differently for
        // all domains and, for a single domain, clones without that domain, then replaces. Any
        // other type leaves fresh null, skips the array setup and fails with TORV_E_IMPORT_TYPE.
        if (cfg->importType == 2)
            rc = CloneKsfMem(1, 1, g_keystore, &fresh);
        else if (cfg->importType == 1 && cfg->domainId == TORV_DOMAIN_ALL)
            rc = CloneKsfMem(0, 1, g_keystore, &fresh);
        else if (cfg->importType == 1)
            rc = CloneKsfMemWithoutDomain(1, 1, g_keystore, &fresh, cfg->domainId);
        if (rc != TORV_OK) NLOG(2, "Clone keystore failed, ret=%lu.", (unsigned long)rc);
        if (rc == TORV_OK && fresh != nullptr && InitKsfMemArraySafe(fresh) != TORV_OK) {
            NLOG(2, "KsfMem array initialize failed.");
            rc = TORV_E_NOMEM;
        }
        if (rc == TORV_OK) {
            if (cfg->importType == 2) {
                rc = AddMkToKsmByIncremental(fresh, byType);
            } else if (cfg->importType == 1) {
                rc = AddMkToKsmByFullReplace(fresh, byType);
            } else {
                NLOG(2, "The import type is not support. type: %hhu .", cfg->importType);
                rc = TORV_E_IMPORT_TYPE;
            }
        }
        if (rc != TORV_OK) NLOG(2, "MemImportKsf CloneMkAndAddToKsfMem failed, ret = %lu", (unsigned long)rc);
        // A result with no keys at all is refused before anything is written.
        if (rc == TORV_OK && NeritArrGetCount(fresh->mkArr) == 0) {
            NLOG(2, "Can not find the keys in readBuff by Domain :%u .", cfg->domainId);
            rc = TORV_E_NO_MK;
        }
        if (rc == TORV_OK) {
            // The new store is written first and swapped in only on success; otherwise it is freed
            // below and g_keystore stays unchanged.
            rc = WriteKsfSafety(0, nullptr, fresh, "WriteFilterMksKsf");
            if (rc != TORV_OK) {
                NLOG(2, "WriteFilterMksKsf failed, result = %lu", (unsigned long)rc);
            } else {
                KsmSetKeystore(fresh);
                fresh = nullptr;
            }
        }
    }
    NeritArrFinalize(byDomain);
    NeritArrFinalize(byType);
    FreeKsfSnapshot(fresh);
    FreeKsfSnapshot(fromFile);
    return rc;
}
