/* Master-key records in memory: making an MK, adding it to a keystore's ordered array, searching by
 * id, hash and domain, filtering by domain and domain type, snapshots of a keystore, swapping and
 * merging sets of MKs, status rollback and the two keys of a master-key file.
 *
 * Array order (CompareMkForArr): domainId, then keyType, then status, ascending; the key id takes no
 * part. Ordered insertion is stable; a re-sort (after a status change) is not. Searches walk from the
 * last element to the first. Owning arrays wipe and release their elements; views (no remove
 * callback) borrow elements from an owning array that outlives them. Nothing here locks: callers
 * hold thread lock 0. */
#ifndef TORV_MK_H
#define TORV_MK_H

#include "rund_crypto.h"
#include "torv_records.h"

enum : uint32_t {
    TORV_MK_MAX_KEY_LEN = 112,
    TORV_MK_HASH_LEN = 8,
    TORV_MK_ARRAY_MAX = 4096,
};
enum : uint8_t { TORV_MK_INACTIVE = 0, TORV_MK_ACTIVE = 1, TORV_MK_TO_BE_ACTIVE = 2 };
/* The change kind of notification 3. */
enum : uint32_t { TORV_MK_CHANGE_ACTIVE = 0, TORV_MK_CHANGE_INACTIVE = 1, TORV_MK_CHANGE_REMOVED = 2,
                  TORV_MK_CHANGE_TO_BE_ACTIVE = 3 };
enum : uint32_t { TORV_NOTIFY_MK_CHANGED = 3 };

/* The process-wide keystore (owned by the keystore memory layer); null while nothing is loaded. */
extern KsfMem *g_keystore;

int CompareMkForArr(const void *a, const void *b);
void OnRemoveMkArr(void *element, int32_t size);
NeritArr *NewMkArray(int owning); /* an empty MK array: owning, or a view */

/* Notification 3: the 28-byte info, then the u32 change kind. */
void NotifyMkChanged(const TorvMkInfo *info, uint32_t kind);

uint32_t MakeMkEx(const TorvDomainCfg *domainCfg, const TorvKeyTypeCfg *keyTypeCfg, const NeritBuff *keyData,
                  uint32_t keyId, MemMk *out, uint32_t active);
uint32_t AddMkToArray(KsfMem *ks, MemMk *mk, uint32_t masked);
uint32_t CreateMkItemEx(KsfMem *ks, const TorvDomainCfg *domainCfg, const TorvKeyTypeCfg *keyTypeCfg,
                        const NeritBuff *keyData, uint32_t keyId, uint32_t active);
uint32_t CreateMemMkFromInfoAndPlainKey(const TorvMkInfo *info, const uint8_t *key, uint32_t keyLen, KsfMem *ks);
uint32_t CheckMkCreatable(uint32_t domainId, TorvDomainCfg **domainCfgOut, TorvKeyTypeCfg **keyTypeCfgOut);

int32_t SearchMkByKeyId(const KsfMem *ks, uint32_t domainId, uint32_t keyId);
uint32_t PriGetMemMkByDomainIdKeyId(const KsfMem *ks, uint32_t domainId, uint32_t keyId, MemMk **out,
                                    int32_t *indexOut);
uint32_t PriRmvMkByDomainIdKeyId(KsfMem *ks, uint32_t domainId, uint32_t keyId);
uint32_t PriGetEndMkId(const KsfMem *ks, uint32_t domainId, uint32_t *minOut, uint32_t *maxOut);
int32_t SearchMkArrayByHash(const NeritArr *arr, const uint8_t *hash, uint32_t hashLen);
int32_t SearchMkByKeyHash(const KsfMem *ks, const uint8_t *hash, uint32_t hashLen);
int32_t SearchMkByDomainIdKeyHash(const KsfMem *ks, uint32_t domainId, const uint8_t *hash, uint32_t hashLen);
uint32_t GetSearchedMk(const KsfMem *ks, int32_t index, MemMk **out);
uint32_t GetMkByKeyIdAndHash(const KsfMem *ks, const TorvKeyIdHash *entry, MemMk **out);
int32_t TypeInSpecifiedTypes(uint16_t keyType, const TorvKeyTypes *types);

uint32_t CheckDomainIsNotLocalDomain(uint32_t domainId);
uint32_t CheckInputDomainIdAndType(uint32_t domainId);
uint32_t CheckMkArrayContainUniqueDomain(const KsfMem *ks, uint32_t *domainOut);

uint32_t FilterByDomain(const NeritArr *arr, uint32_t domainId, NeritArr **out);
uint32_t FilterByDomainType(const NeritArr *arr, uint32_t allDomains, uint8_t domainType, NeritArr **out);
uint32_t FilterMasterKeys(const NeritArr *arr, uint32_t domainId, uint8_t domainType, NeritArr **byDomainOut,
                          NeritArr **byTypeOut);
uint32_t AddAndSwapMkWithKsfMem(KsfMem *ks, const NeritArr *set, NeritArr **oldOut);
uint32_t AddMkToKsmByIncremental(KsfMem *ks, const NeritArr *set);
uint32_t AddMkToKsmByFullReplace(KsfMem *ks, const NeritArr *set);
uint32_t CompareMkArray(const NeritArr *set, const NeritArr *arr, uint32_t domainId); /* 1 same, 0 not */
uint32_t RollbackByChangedArr(KsfMem *ks, const NeritArr *savedInfos); /* elements: TorvMkInfo */
uint32_t InitKsfMemArraySafe(KsfMem *ks);

uint32_t CloneKsfMemWithoutDomain(uint32_t withMks, uint32_t withHardware, const KsfMem *src, KsfMem **out,
                                  uint32_t excludedDomain);
uint32_t CloneKsfMem(uint32_t withMks, uint32_t withHardware, const KsfMem *src, KsfMem **out);
KsfMem *FreeKsfSnapshot(KsfMem *ks); /* returns null */
void FreeKsfMemArraySnapshot(KsfMem **list, uint32_t count);
uint32_t AllocMultiBlock(void **list, size_t size, uint32_t count); /* 1 or 0 */

/* Encryption and HMAC keys of a master-key file from its header (read in host order). */
uint32_t DeriveKey(const uint8_t *header, const uint8_t *password, uint32_t passwordLen, uint8_t *encKeyOut,
                   uint32_t encKeyLen, uint8_t *macKeyOut, uint32_t macKeyLen);

#endif
