/* Keystore memory layer: the functions (Mem...) that read and change the process-wide keystore
 * g_keystore for the public interface. Every change is written to the key store files with
 * WriteKsfSafety while it is held in memory and undone in memory when the write fails (register,
 * create, remove one, set status, activate), or made on a snapshot that replaces g_keystore only after
 * its write succeeded (remove by count, import). Nothing here locks: callers hold thread lock 0 (and
 * 1 where the configuration is read or g_keystore may be replaced); WriteKsfSafety takes process
 * lock 0 for the file work. */
#ifndef TORV_MEM_H
#define TORV_MEM_H

#include "torv_mk.h"

/* {records, count}: capacity on entry, number removed on return. */
struct TorvMkInfoList {
    TorvMkInfo *infos;
    int32_t count;
};

KsfMem *KsmGetKeystore(void);
void KsmSetKeystore(KsfMem *ks);

uint32_t MemCheckKsfMemAndCfg(void);
uint32_t MemCheckKsfMemAndCfgEx(void);
uint32_t MemCheckKsfMemAndCfgDomain(uint32_t domainId, uint32_t *sharedOut);
uint32_t MemGetKsfVersion(uint16_t *out);

/* Brackets a change of the keystore (callers hold thread locks 0 and 1, for g_keystore may be
 * replaced; every MemWriteBegin has its MemWriteEnd, also when it failed): process lock 0 is held in
 * between, and when another process stored a newer store since this one last read or wrote the files,
 * the keystore is loaded from them again first, so that the change (and its checks: a key id now
 * taken, a key now gone) applies to what they hold. 0, or the reload's error: the change must then
 * not be made (it would write outdated memory over the newer store). */
uint32_t MemWriteBegin(void);
void MemWriteEnd(void);
/* Brings the keystore up to the newest store in the files, as MemWriteBegin does, for a read that
 * hands the store (or a whole part of it) out. Callers hold thread locks 0 and 1. 0 or the error. */
uint32_t MemReadNewest(void);
/* Brackets a write of the keystore (or a part of it) to a file the caller names, ended by MemWriteEnd
 * (also when it failed): process lock 0 is held in between, so that the writes of two processes to
 * one file never interleave (each replaces the file whole with its own bytes), and the keystore is
 * first brought up to the newest store, as in MemWriteBegin. When the store in the files diverged
 * from memory (297), the write goes on from memory with an ERR record naming the divergence: it is
 * the only way to save the keys that only this process holds, except over a store file (297 then:
 * memory would replace the other process's store). 0 or another error of the reload. */
uint32_t MemExportBegin(const char *file);

uint32_t MemLoadDataEx(uint32_t role);
uint32_t ConvertToV3IfHardware(KsfMem *ks);
void MemFreeGlobal(void);
void MemFreeGlobalAndRemoveHardRk(void);
uint32_t MemUpdateRootKey(const uint8_t *entropy, uint32_t entropyLen, uint16_t version);
uint32_t MemAddDomainEx(const TorvDomainCfg *cfg);
uint32_t MemCheckKeyStore(int32_t mode, uint64_t *result);

uint32_t MemGetRkAttr(TorvRkAttr *out);
int32_t MemGetMkCount(void);
int32_t MemGetMkCountByDomain(uint32_t domainId);
uint32_t MemGetKsfUpdateNumFromMem(uint32_t *out);
uint32_t MemGetSharedMkUpdateNumFromMem(uint32_t *out);
uint32_t MemGetEndMkId(uint32_t domainId, uint32_t *minOut, uint32_t *maxOut);
uint32_t MemGetMkInfo(int32_t index, TorvMkInfo *out);
uint32_t MemGetMkStatus(uint32_t domainId, uint32_t keyId, uint8_t *out);
uint32_t MemGetMkHash(uint32_t domainId, uint32_t keyId, uint8_t *hashOut, uint32_t *hashLen);
uint32_t MemGetMkDetail(uint32_t domainId, uint32_t keyId, TorvMkInfo *infoOut, uint8_t *keyBuf, uint32_t *keyLen);
uint32_t MemGetMkDetailByHash(const uint8_t *hash, uint32_t hashLen, TorvMkInfo *infoOut, uint8_t *keyBuf,
                              uint32_t *keyLen);
uint32_t MemGetMkByIDHash(uint32_t domainId, uint32_t keyId, const uint8_t *hash, uint32_t hashLen, uint8_t *keyBuf,
                          uint32_t *keyLen);
uint32_t MemGetMkInfoByContent(const uint8_t *key, uint32_t keyLen, TorvMkInfo *out);
uint32_t MemGetActiveMk(uint32_t domainId, const TorvKeyTypes *types, TorvMkInfo *infoOut, uint8_t *keyBuf,
                        uint32_t *keyLen);
uint32_t MemGetActiveMkWithHash(uint32_t domainId, uint8_t *keyBuf, uint32_t *keyLen, uint32_t *keyIdOut,
                                uint8_t *hashOut, uint32_t hashBufLen);

uint32_t MemRegisterMkEx(uint32_t domainId, uint32_t keyId, uint32_t shared, const uint8_t *key, uint32_t keyLen);
uint32_t MemCreateMkEx(uint32_t domainId, uint32_t largestId, uint32_t shared, uint32_t *keyIdOut);
uint32_t MemRmvMk(uint32_t domainId, uint32_t keyId, uint32_t shared, TorvMkInfo *infoOut);
uint32_t MemRmvMkByCount(uint32_t domainId, uint32_t shared, TorvMkInfoList *list);
uint32_t MemSetMkStatus(uint32_t domainId, uint32_t keyId, uint32_t shared, uint8_t status, uint32_t *changedOut,
                        TorvMkInfo *infoOut);
uint32_t MemActivateMk(uint32_t domainId, uint32_t keyId, uint32_t shared, NeritArr *changedList, TorvMkInfo *infoOut);
uint32_t MemRefreshMkMaskEx(void);

uint32_t MemGenerateKsfAll(const char *file);
uint32_t MemGenerateKsfByDomain(uint32_t domainId, const char *file);
uint32_t MemReGenerateKsf(void);
uint32_t MemGenerateV1V2Ksf(uint16_t version, const char *file);
uint32_t MemExportKsf(const char *file, const TorvExportKsfCfg *cfg);
uint32_t MemExportByKeys(const char *file, const TorvExportKsfByKeysCfg *cfg);
uint32_t MemImportKsf(const char *file, const TorvImportKsfCfg *cfg);

#endif
