/* Safe keeping of the key store files: the master file, its backup and (when switched on) a third
 * copy. Every file is written as a new file renamed over its name (nerit_file_replace.h), so a kill
 * at any step leaves each file with its old or its new whole contents. The safe write writes the
 * master, then copies it over the others; when the master write fails and the master cannot be read,
 * it is rolled back from the best up-to-date copy (or, when every copy is known to be stale, from the
 * store as last written); the safe read at start-up creates a new store when no
 * file exists, or loads the newest readable file and repairs the others. Process lock 0 serialises
 * the file work across processes; the safe read holds it from counting the files through creating
 * or choosing, so processes that start at once agree on one store. */
#ifndef TORV_SAFE_H
#define TORV_SAFE_H

#include "torv_cfg.h"
#include "torv_records.h"

enum : uint32_t {
    TORV_E_COPY_DEST = 16,
    TORV_NOTIFY_KSF_DAMAGED = 5,
    TORV_NOTIFY_KSF_WRITE_FAILED = 7,
    TORV_NOTIFY_KSF_UPDATED = 10,
    TORV_NOTIFY_KSF_NOT_REPAIRED = 12,
    TORV_NOTIFY_KSF_CREATED = 13,
    TORV_NOTIFY_THIRD_UPDATED = 14,
    TORV_KSF_ERASE_MAX = 2097920,
    TORV_KSF_MAX_FILES = 3,
};

/* A change of the keystore made by several calls (read, change, write) runs between KsfWriteBegin and
 * KsfWriteEnd on one thread, which hold process lock 0 for all of it; the safe writes in between use
 * the lock already held. Another process may have written the files since this process last read or
 * wrote them: KsfReadIfWrittenElsewhere (with the lock held) then gives the newest readable store in
 * *fresh, and the change applies to that instead of overwriting the other process's keys. *fresh
 * stays null when the master still holds what this process last wrote to it or read as the store
 * (whichever keystore object the write came from: a failed change on a copy may rebuild the master
 * from the store as last written), when no readable store
 * has an update number above ks's, or when the newest is a copy this process knows to be stale (a
 * damaged master, a master rolled back to such a copy; a stale copy is known by its contents): the
 * write that follows then stores ks. 0; 51 when memory for the snapshots ran out; 297 (with an ERR
 * record) when the newest readable store has ks's update number but other contents, another process's
 * change made from the same store, or when a newer store lacks keys this process added or gives their
 * ids other bytes (KsfCheckReload, torv_reload_guard.h); 11 (with an ERR record) when a store file is
 * there but cannot be opened now (too many open files, no access: its contents are unknown, not
 * damaged), or when the erase mark is; 283 when the store was securely erased since this process
 * loaded it (torv_erase_mark.h);
 * the change must not go on with ks in any failure. The safe write refuses an erased store too, and
 * the repair (KsfCheckKeyStore mode 1) stops with 11 on a file that cannot be opened. */
void KsfWriteBegin(void);
void KsfWriteEnd(void);
uint32_t KsfReadIfWrittenElsewhere(const KsfMem *ks, KsfMem **fresh);

uint32_t WriteKsfSafetyLockable(uint32_t sharedMkChanged, const TorvKsfRk *rk, KsfMem *ks, uint32_t lockable,
                                const char *label);
uint32_t WriteKsfSafety(uint32_t sharedMkChanged, const TorvKsfRk *rk, KsfMem *ks, const char *label);
uint32_t ReadKsfSafety(uint32_t role, const TorvCfg *cfg, KsfMem **keystore);
uint32_t KsfCheckKeyStore(int32_t mode, const TorvCfg *cfg, uint64_t *repairResult, KsfMem *ks);
uint32_t KsfUpdateRootKey(const uint8_t *entropy, uint32_t entropyLen, const TorvCfg *cfg, KsfMem *ks,
                          uint16_t version);
uint32_t GenKsf(KsfMem *ks, const char *fileName, const char *label);
/* Leaves the erase mark, then overwrites and removes every store file and leftover new file. 0, or 1
 * when any could not be erased or a store file's bytes survive under another name (a hard link). */
uint32_t SecureEraseKeystore(void);
uint32_t GetUpdateNumberFromKeystore(uint32_t which, const char *fileName, uint32_t *out); /* 1 update, 0 shared */
uint32_t GetKsfUpdateNumberFromKeystore(const char *fileName, uint32_t *out);
uint32_t GetSharedMkUpdateNumberFromKsf(const char *fileName, uint32_t *out);

/* Reads every file into snaps[i] (readRc[i] its result); the best is the readable one with the highest
 * update counter, the later file winning a tie. 0, or 287 when none is readable. */
uint32_t IsAllKsfCorrupt(KsfMem **snaps, uint32_t *bestIndex, uint32_t *lastError, uint32_t readRc[]);
uint32_t RecoverFromOkFile(KsfMem **snaps, const uint32_t readRc[], uint32_t bestIndex);
uint32_t CopyFileToDestFiles(const char *source, const char *const *dests, uint32_t count);

/* When copying the master over a copy file fails, the copy is known to be stale and the safe write
 * keeps a copy of the store as last written, so that a later failed master write rebuilds the master
 * from it instead of rolling back to the stale copy. KsfLastWrittenStore returns it (null while every
 * copy is up to date; its keys are masked like the keystore's); KsfForgetLastWritten drops it (at
 * finalisation and at start-up, where the files decide). */
KsfMem *KsfLastWrittenStore(void);
void KsfForgetLastWritten(void);

uint32_t CfgCheckKeyStore(int32_t mode, uint64_t *repairResult, KsfMem *ks);
uint32_t CfgReadKsfSafety(uint32_t role, KsfMem **keystore);
uint32_t CfgUpdateRootKey(const uint8_t *entropy, uint32_t entropyLen, KsfMem *ks, uint16_t version);

#endif
