/* Library frame: the process-wide copy of the host's callback table and the forwarders through which
 * the rest of the library reaches it. A forwarder whose slot is empty never fails loudly: it returns
 * the value given in its comment and the caller treats that as the operation's failure. */
#ifndef NERIT_FRAME_H
#define NERIT_FRAME_H

#include "torv.h"

/* 1 after a successful NeritRegFuncEx, else 0. */
uint32_t NeritIsRegistered(void);

/* Group setters; each takes its group's slots from a table and returns 0 or 151. */
uint32_t NeritSetMemCallbacks(const NeritCallbackTable *t);
uint32_t NeritSetFileCallbacks(const NeritCallbackTable *t);
uint32_t NeritSetBasicRelyCallbacks(const NeritCallbackTable *t);
uint32_t NeritSetThreadLockCallbacks(const NeritCallbackTable *t);
/* The registered thread-lock maker (null when none): locks it made are kept while it stays. */
typedef int (*NeritThreadLockMaker)(void **lock);
NeritThreadLockMaker NeritGetThreadLockMaker(void);
uint32_t NeritSetProcLockCallbacks(const NeritCallbackTable *t);
uint32_t NeritSetRngCallbacks(const NeritCallbackTable *t);
uint32_t NeritSetTimeCallbacks(const NeritCallbackTable *t);
uint32_t NeritSetHardwareCallbacks(const NeritCallbackTable *t);

/* Library defaults of the memory slots. */
void *DefaultMalloc(size_t size);     /* null for size 0 */
void DefaultFree(void *block);
int DefaultMemCmp(const void *a, const void *b, size_t len);

/* memory: never empty (defaults) */
void *NeritMalloc(size_t size);
void NeritFree(void *block);                          /* nothing for null */
int NeritMemCmp(const void *a, const void *b, size_t len);
/* file */
void *NeritFopen(const char *path, unsigned mode);    /* null */
constexpr unsigned NERIT_OPEN_NEW = 3;               /* NeritFopen: a new file only, nothing followed */
int NeritFclose(void *handle);                        /* -1 */
int NeritFread(void *buffer, unsigned long len, void *handle);      /* 0 */
int NeritFwrite(const void *data, unsigned long len, void *handle); /* 0 */
int NeritFflush(void *handle);                        /* -1; a null handle gives 0 without a call */
int NeritFremove(const char *path);                   /* -1 */
int64_t NeritFtell(void *handle);                     /* -1 */
int64_t NeritFseek(void *handle, int64_t offset, unsigned origin); /* -1 */
int NeritFeof(void *handle, int *atEnd);              /* -1; -1 for a null flag pointer */
int NeritFerrno(void *handle);                        /* -1 */
int NeritFileCheck(const char *path, int *exists);    /* 1 (also when not known), flag untouched; else 0 with the flag set */
/* locks: create returns 0 on success, 1 on failure (empty slot, null pointer, callback gave 0) */
uint32_t NeritCreateThreadLock(void **lock);
void NeritDestroyThreadLock(void **lock);             /* sets *lock to null */
void NeritThreadLock(void *lock);
void NeritThreadUnlock(void *lock);
uint32_t NeritCreateProcLock(void **lock);
void NeritDestroyProcLock(void **lock);
void NeritProcLock(void *lock);
void NeritProcUnlock(void *lock);
/* log, notify, do-events: nothing when empty */
void NeritWriteLog(int level, const char *module, const char *file, int line, const char *text);
void NeritNotify(uint32_t code, const void *data, size_t len);
void NeritDoEvents(void);
/* random, entropy, time: 0 when empty */
int NeritGetRandomNumber(unsigned char *buffer, unsigned len);
int NeritGetEntropy(unsigned char **buffer, unsigned long len);
void NeritCleanupEntropy(unsigned char *buffer, unsigned long len);
int NeritGmTime(const time_t *seconds, struct tm *out);
/* hardware: 1 when empty */
uint32_t NeritHwGetEncExtraData(void **extra, uint32_t *extraLen);
uint32_t NeritHwGetDecExtraData(void **extra, uint32_t *extraLen);
uint32_t NeritHwGetPersistentDataLen(uint32_t *len); /* 1, else 0 with *len set */
uint32_t NeritHwInitKeyMgr(const void *param, uint32_t len);
uint32_t NeritHwNewRootKey(uint8_t *persistent, uint32_t *len, void **keyHandle);
uint32_t NeritHwLoadRootkey(const uint8_t *persistent, uint32_t len, void **keyHandle);
uint32_t NeritHwGetCipherLen(uint32_t plainLen, uint32_t *cipherLen);
uint32_t NeritHwEncData(void *keyHandle, void *extra, uint32_t extraLen, NeritHwData *data);
uint32_t NeritHwDecData(void *keyHandle, void *extra, uint32_t extraLen, NeritHwData *data);
uint32_t NeritHwUnloadKey(void *keyHandle);
uint32_t NeritHwRemoveKey(void *keyHandle);
uint32_t NeritHwUninitKeyMgr(void);

#endif
