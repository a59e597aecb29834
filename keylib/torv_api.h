/* Torv public interface: start, stop and reset of the library, master keys, domains and key types,
 * the root key, key store files and their counters, and two date-time helpers.
 *
 * Every call runs one frame, in this order: the running check (155 "TORV not running." while the
 * library's locks do not exist), the parameter checks of the call, the thread locks it needs (thread
 * lock 0 "K" for the keystore before thread lock 1 "C" for the configuration, released K first), a
 * state check (270 not running, 283 no keystore, 284 no configuration, 263 no such domain, 279 the
 * role or the keystore's version forbids the change), one lower call, the release, and then the
 * notifications and the success record. Calls return a u32 code of torv.h (0 on success) unless their
 * comment says otherwise.
 *
 * Domain ids 1024 to 1056 are the library's private range: adding or removing such a domain or one of
 * its key types, or registering a key in it, is refused with 278. 2056 stands for all domains in
 * filters, exports and imports.
 *
 * Notifications (code, data): 1 before a root-key update (the 24-byte TorvRkAttr with its expiry
 * replaced by now, then a u32 0); 3 on every change of a master key (its 28-byte TorvMkInfo, then the
 * u32 kind: 0 active, 1 inactive, 2 removed, 3 to be active); 4 when TorvGetMkDetail reads a key
 * expired by at least the grace days (the info, then the u32 days since expiry). Codes 1 and 4, and 3
 * of register, create and activate, are raised while the locks are held: a notify callback must not
 * call back into the library on the same thread. */
#ifndef TORV_API_H
#define TORV_API_H

#include "torv.h"

/* ---- start, stop, reset (the host's entry: NeritRegFuncEx, then NeritInitializeEx) ---- */

/* role 0 agent, 1 master; ksfName: master and backup file names (third when enabled); the third
 * argument is not used; flags: null, or {enableThirdBackup, deleteKsfOnInitFailed}. Creates the
 * locks and initialises the keystore. 156 before a registration; 254 while already running (the
 * running library is left alone); any code of TorvInitializeEx. */
uint32_t NeritInitializeEx(uint32_t role, const TorvKsfName *ksfName, uint32_t ignored, const uint32_t *flags);
/* The same with a hardware root key (isHardware 1). */
uint32_t NeritInitializeHw(uint32_t role, const TorvKsfName *ksfName, uint32_t hasSoftLevelRk,
                           const void *hardwareParam, uint32_t hardwareParamLen, const uint32_t *flags);
/* Releases the keystore and configuration, then the locks. */
uint32_t NeritFinalizeEx(void);
/* Finalises and initialises again with the same role, file names and flags. */
uint32_t NeritResetEx(void);
uint32_t NeritResetHw(const void *hardwareParam, uint32_t hardwareParamLen);
uint32_t NeritSetRole(uint32_t role);
/* "TORV 20.1.0" */
const char *NeritGetVersion(void);

/* lock 1: takes thread locks 0 and 1 around the work (0: the caller holds them). */
uint32_t TorvInitializeEx(const TorvInitParam *param, int32_t lock);
uint32_t TorvFinalizeEx(void);
uint32_t TorvResetEx(uint32_t isHardware, const void *hardwareParam, uint32_t hardwareParamLen);
uint32_t TorvSetRoleType(uint32_t role);
/* 1 on success, 0 on any failure. */
uint32_t TorvGetUtcDateTime(NeritDateTime *out);
/* *days = to minus from, in days. 1 on success, 0 on any failure. */
uint32_t TorvDateTimeDiffDay(const NeritDateTime *from, const NeritDateTime *to, int32_t *days);

/* ---- master keys ---- */
uint32_t TorvRegisterMkEx(uint32_t domainId, uint32_t keyId, const uint8_t *key, uint32_t keyLen);
uint32_t TorvCreateMkEx(uint32_t domainId, uint32_t *keyIdOut);
uint32_t TorvActivateMk(uint32_t domainId, uint32_t keyId);
uint32_t TorvSetMkStatus(uint32_t domainId, uint32_t keyId, uint8_t status);
uint32_t TorvGetMkStatus(uint32_t domainId, uint32_t keyId, uint8_t *statusOut);
uint32_t TorvRmvMk(uint32_t domainId, uint32_t keyId);
uint32_t TorvRmvMkByCount(uint32_t domainId, int32_t count, int32_t *removedOut);
int32_t TorvGetMkCount(void);                         /* -1 on failure */
int32_t TorvGetMkCountByDomain(uint32_t domainId);    /* -1 on failure */
uint32_t TorvGetMk(int32_t index, TorvMkInfo *out);
uint32_t TorvGetMaxMkId(uint32_t domainId, uint32_t *out);
uint32_t TorvGetMinMkId(uint32_t domainId, uint32_t *out);
uint32_t TorvGetMkDetail(uint32_t domainId, uint32_t keyId, TorvMkInfo *infoOut, uint8_t *keyBuf, uint32_t *keyLen);
uint32_t TorvGetMkDetailByHash(const uint8_t *hash, uint32_t hashLen, TorvMkInfo *infoOut, uint8_t *keyBuf,
                               uint32_t *keyLen);
uint32_t TorvGetMkByIDHash(uint32_t domainId, uint32_t keyId, const uint8_t *hash, uint32_t hashLen,
                           uint8_t *keyBuf, uint32_t *keyLen);
uint32_t TorvGetMkInfoByContent(const uint8_t *key, uint32_t keyLen, TorvMkInfo *out);
uint32_t TorvGetMkHash(uint32_t domainId, uint32_t keyId, uint8_t *hashOut, uint32_t *hashLen);
/* An active key of the listed types (count 1 to 3), the first listed type preferred. */
uint32_t TorvPriGetActiveMk(uint32_t domainId, TorvKeyTypes types, TorvMkInfo *infoOut, uint8_t *keyBuf,
                            uint32_t *keyLen);
/* TorvPriGetActiveMk with the types 3, 1, 2. */
uint32_t TorvGetActiveMk(uint32_t domainId, TorvMkInfo *infoOut, uint8_t *keyBuf, uint32_t *keyLen);
uint32_t TorvGetActiveMkWithHash(uint32_t domainId, uint8_t *keyBuf, uint32_t *keyLen, uint32_t *keyIdOut,
                                 uint8_t *hashOut, uint32_t hashBufLen);
uint32_t TorvSetMkMaxCount(uint32_t max);
uint32_t TorvRefreshMkMaskEx(void);
uint32_t TorvAutoCheckDomainLatestMk(uint32_t domainId, int32_t advanceDays, uint32_t *needUpdate,
                                     TorvMkInfo *latestOut, int32_t *daysLeftOut);

/* ---- domains, key types, root-key settings ---- */
uint32_t TorvAddDomainEx(const TorvDomainCfg *cfg);
uint32_t TorvRmvDomainEx(uint32_t domainId);
uint32_t TorvAddDomainKeyTypeEx(uint32_t domainId, const TorvKeyTypeCfg *cfg);
uint32_t TorvRmvDomainKeyTypeEx(uint32_t domainId, uint16_t keyType);
int32_t TorvGetDomainCount(void);                     /* -1 on failure */
uint32_t TorvGetDomain(int32_t index, TorvDomainCfg *out);
/* The settings a new configuration starts with; no lock, usable before start. */
uint32_t TorvSetDefaultRootKeyCfg(const TorvRkCfg *cfg);
uint32_t TorvSetRootKeyCfg(const TorvRkCfg *cfg);
uint32_t TorvGetRootKeyCfg(TorvRkCfg *out);

/* ---- root key, key store files, counters ---- */
uint32_t TorvUpdateRootKey(const uint8_t *entropy, uint32_t entropyLen);
uint32_t TorvAutoUpdateRk(int32_t advanceDays);
uint32_t TorvGetRootKeyInfo(TorvRkAttr *out);
/* Generations and exports write the file under the key store files' lock (two of them to one file
 * never interleave) from the newest store; a process whose store diverged (297) still writes what
 * its memory holds, with an ERR record, so that its keys can be saved. */
uint32_t TorvGenerateKsfAll(const char *file);
uint32_t TorvGenerateKsfByDomain(uint32_t domainId, const char *file);
uint32_t TorvGenerateKsfAs(uint16_t version, const char *file);
uint32_t TorvReGenerateKsf(void);
uint32_t TorvExportKsf(const char *file, const TorvExportKsfCfg *cfg);
uint32_t TorvExportKsfByKeys(const char *file, const TorvExportKsfByKeysCfg *cfg);
uint32_t TorvImportKsf(const char *file, const TorvImportKsfCfg *cfg);
uint32_t TorvCheckKeyStore(int32_t mode, uint64_t *result);
/* Erases the key store files and stops the library, holding its locks to the end. Every other
 * process that loaded the store before refuses its changes from then on (283). 0, or 1 when a file
 * could not be erased or the store's bytes survive under another name (a second hard link). */
uint32_t TorvSecureEraseKeystore(void);
uint32_t TorvGetUpdateNumFromMem(uint32_t *out);
uint32_t TorvGetSharedMkUpdateNumFromMem(uint32_t *out);
uint32_t TorvGetUpdateNumFromFile(const char *file, uint32_t *out);
uint32_t TorvGetSharedMkUpdateNumFromFile(const char *file, uint32_t *out);

#endif /* TORV_API_H */
