/* The frame that every public Torv call runs in: the running check, the thread locks by flag, the
 * private-domain check, and the internal pieces that several public calls share (largest and
 * smallest key id, root-key update, finalisation). */
#ifndef TORV_FRAME_H
#define TORV_FRAME_H

#include "torv.h"

/* Lock flags: C selects thread lock 1 (configuration), K thread lock 0 (keystore). */
enum : uint32_t { TORV_LOCK_NONE = 0, TORV_LOCK_C = 1, TORV_LOCK_K = 2, TORV_LOCK_KC = 3 };
enum : uint32_t { TORV_PRIVATE_DOMAIN_FIRST = 1024, TORV_PRIVATE_DOMAIN_LAST = 1056 };
enum : uint32_t { TORV_NOTIFY_RK_UPDATE = 1, TORV_NOTIFY_MK_EXPIRED = 4 };

/* 0 while the locks exist; else logs "TORV not running." and returns 155. */
uint32_t CheckTorvRunning(void);
/* Takes thread lock 0 when flag 2 is set, then thread lock 1 when flag 1 is set. */
void ThreadLockByFlags(uint32_t flags);
/* Releases them in reverse order, thread lock 1 first. Every path that reads the configuration
 * (domains, key types, root-key settings) holds thread lock 1 while it does, and one that also
 * works on the keystore takes thread lock 0 first. */
void ThreadUnlockByFlags(uint32_t flags);
/* 0, or 278 with its record for an id of the private range. */
uint32_t CheckPrivateDomain(uint32_t domainId);

/* type 1: the domain's smallest key id into *out, type 2: its largest. locked: take K around it. */
uint32_t GetEndMkIdByType(uint32_t locked, uint32_t domainId, uint32_t *out, uint32_t type);
/* Notification 1, then a new root key of the same version and the files rewritten. */
uint32_t UpdateRootKeyLockable(const uint8_t *entropy, uint32_t entropyLen, uint32_t locked);
/* Releases keystore, configuration, state record, mask and random generator when running (or when
 * forced); locked: take K+C around it. 0, or the hardware key manager's code. */
uint32_t FinalizeTorv(uint32_t locked, uint32_t forced, uint32_t removeHardRk);
/* The public finalisation under thread locks 0 and 1, which also releases the process lock there
 * when releaseProcLock is 1 (so no call that waited on thread lock 0 uses it afterwards). */
uint32_t TorvFinalizeLockable(uint32_t releaseProcLock);

#endif
