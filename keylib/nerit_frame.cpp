/*
 * Keeps one process-wide callback table and reaches the host only through it. Each group setter
 * checks its group's slots in the host's table and copies them only when they pass. NeritRegFuncEx
 * runs every group in a fixed order and sets the registered flag only after all of them pass. The
 * forwarders read the table at every call. Apart from the memory ones, each forwarder tests its
 * slot for null first and returns a fixed value when the slot is empty.
 */
#include "nerit_frame.h"

#include <stdlib.h>
#include <string.h>

#include "fenlock.h"
#include "nerit_util.h"

namespace {

// Built by an immediately run lambda, so the memory slots hold the library defaults before any
// registration and every other slot starts null.
NeritCallbackTable g_table = [] {
    NeritCallbackTable t = {};
    t.memAlloc = DefaultMalloc;
    t.memFree = DefaultFree;
    t.memCmp = DefaultMemCmp;
    return t;
}();
// Cleared at the start of each NeritRegFuncEx and set to 1 only after every group has been
// accepted.
uint32_t g_registered = 0;

/* A slot is empty when its pointer-sized value is all zero bytes, compared through the compare
 * callback in force at that moment; the memory group itself is judged with the default compare, since
 * the compare callback in force may be one that this very registration replaces. */
template <typename Fn>
bool SlotEmpty(Fn fn, int (*compare)(const void *, const void *, size_t) = nullptr) {
    // Compared against, byte for byte, to decide emptiness; the pointer's bytes are copied out
    // first so the compare callback sees plain memory.
    static const unsigned char zero[sizeof(void *)] = {0};
    unsigned char bytes[sizeof(void *)];
    // A failed copy counts as empty, so the group holding that slot is rejected rather than taken.
    if (memcpy_s(bytes, sizeof(bytes), &fn, sizeof(bytes)) != 0) return true;
    // Outside the memory group the compare in force is g_table.memCmp, which in NeritRegFuncEx is
    // the one the memory group has just installed.
    return (compare != nullptr ? compare : g_table.memCmp)(bytes, zero, sizeof(bytes)) == 0;
}

}  // namespace

void *DefaultMalloc(size_t size) { return size == 0 ? nullptr : malloc(size); }
void DefaultFree(void *block) { free(block); }
int DefaultMemCmp(const void *a, const void *b, size_t len) { return memcmp(a, b, len); }

uint32_t NeritIsRegistered(void) { return g_registered; }

uint32_t NeritSetMemCallbacks(const NeritCallbackTable *t) {
    if (t == nullptr) return TORV_E_PARAM;
    // Counts the empty memory slots, from 0 to 3; the memory group is all or nothing.
    int empty = SlotEmpty(t->memAlloc, DefaultMemCmp) + SlotEmpty(t->memFree, DefaultMemCmp) +
                SlotEmpty(t->memCmp, DefaultMemCmp);
    // With all three empty, nothing is copied, so whatever memory slots the table already holds
    // stay in force, not only the defaults.
    if (empty == 3) return TORV_OK; /* the defaults stay */
    // A partial group is rejected before any copy; for example, with only memFree empty, empty is
    // 1, the call returns TORV_E_PARAM and the table is unchanged.
    if (empty != 0) return TORV_E_PARAM;
    g_table.memAlloc = t->memAlloc;
    g_table.memFree = t->memFree;
    g_table.memCmp = t->memCmp;
    return TORV_OK;
}

uint32_t NeritSetFileCallbacks(const NeritCallbackTable *t) {
    if (t == nullptr) return TORV_E_PARAM;
    // All eleven file slots are required, and they are checked before any is copied, so a rejected
    // table leaves the earlier file slots as they were.
    if (SlotEmpty(t->fileOpen) || SlotEmpty(t->fileClose) || SlotEmpty(t->fileRead) ||
        SlotEmpty(t->fileWrite) || SlotEmpty(t->fileFlush) || SlotEmpty(t->fileRemove) ||
        SlotEmpty(t->fileTell) || SlotEmpty(t->fileSeek) || SlotEmpty(t->fileEof) ||
        SlotEmpty(t->fileErrno) || SlotEmpty(t->fileExists))
        return TORV_E_PARAM;
    g_table.fileOpen = t->fileOpen;
    g_table.fileClose = t->fileClose;
    g_table.fileRead = t->fileRead;
    g_table.fileWrite = t->fileWrite;
    g_table.fileFlush = t->fileFlush;
    g_table.fileRemove = t->fileRemove;
    g_table.fileTell = t->fileTell;
    g_table.fileSeek = t->fileSeek;
    g_table.fileEof = t->fileEof;
    g_table.fileErrno = t->fileErrno;
    g_table.fileExists = t->fileExists;
    return TORV_OK;
}

uint32_t NeritSetBasicRelyCallbacks(const NeritCallbackTable *t) {
    if (t == nullptr) return TORV_E_PARAM;
    // Log, notify and do-events are required together even though their forwarders tolerate empty
    // slots.
    if (SlotEmpty(t->writeLog) || SlotEmpty(t->notify) || SlotEmpty(t->doEvents)) return TORV_E_PARAM;
    g_table.writeLog = t->writeLog;
    g_table.notify = t->notify;
    g_table.doEvents = t->doEvents;
    return TORV_OK;
}

uint32_t NeritSetThreadLockCallbacks(const NeritCallbackTable *t) {
    if (t == nullptr) return TORV_E_PARAM;
    if (SlotEmpty(t->threadLockCreate) || SlotEmpty(t->threadLockDestroy) || SlotEmpty(t->threadLock) ||
        SlotEmpty(t->threadUnlock))
        return TORV_E_PARAM;
    g_table.threadLockCreate = t->threadLockCreate;
    g_table.threadLockDestroy = t->threadLockDestroy;
    g_table.threadLock = t->threadLock;
    g_table.threadUnlock = t->threadUnlock;
    return TORV_OK;
}

uint32_t NeritSetProcLockCallbacks(const NeritCallbackTable *t) {
    if (t == nullptr) return TORV_E_PARAM;
    if (SlotEmpty(t->procLockCreate) || SlotEmpty(t->procLockDestroy) || SlotEmpty(t->procLock) ||
        SlotEmpty(t->procUnlock))
        return TORV_E_PARAM;
    g_table.procLockCreate = t->procLockCreate;
    g_table.procLockDestroy = t->procLockDestroy;
    g_table.procLock = t->procLock;
    g_table.procUnlock = t->procUnlock;
    return TORV_OK;
}

uint32_t NeritSetRngCallbacks(const NeritCallbackTable *t) {
    if (t == nullptr) return TORV_E_PARAM;
    // Accepted when random is given, or when both entropy slots are given. With random empty,
    // getEntropy set and cleanupEntropy empty, the call is rejected.
    if (SlotEmpty(t->random) && (SlotEmpty(t->getEntropy) || SlotEmpty(t->cleanupEntropy)))
        return TORV_E_PARAM;
    // All three slots are copied as given, so an empty one here replaces any earlier callback with
    // null, and its forwarder then returns 0 or does nothing.
    g_table.random = t->random;
    g_table.getEntropy = t->getEntropy;
    g_table.cleanupEntropy = t->cleanupEntropy;
    return TORV_OK;
}

uint32_t NeritSetTimeCallbacks(const NeritCallbackTable *t) {
    if (t == nullptr) return TORV_E_PARAM;
    // The time group holds utcTime alone, and it is required.
    if (SlotEmpty(t->utcTime)) return TORV_E_PARAM;
    g_table.utcTime = t->utcTime;
    return TORV_OK;
}

uint32_t NeritSetHardwareCallbacks(const NeritCallbackTable *t) {
    if (t == nullptr) return TORV_E_PARAM;
    int empty = SlotEmpty(t->hwGetEncExtraData) + SlotEmpty(t->hwGetDecExtraData) +
                SlotEmpty(t->hwGetPersistentDataLen) + SlotEmpty(t->hwInitKeyMgr) +
                SlotEmpty(t->hwNewRootKey) + SlotEmpty(t->hwLoadRootKey) + SlotEmpty(t->hwGetCipherLen) +
                SlotEmpty(t->hwEncData) + SlotEmpty(t->hwDecData) + SlotEmpty(t->hwUnloadKey) +
                SlotEmpty(t->hwRemoveKey) + SlotEmpty(t->hwUninitKeyMgr);
    // Either all twelve hardware slots or none. With none, twelve nulls are stored, so every
    // hardware forwarder returns 1 from then on.
    if (empty != 0 && empty != 12) return TORV_E_PARAM;
    g_table.hwGetEncExtraData = t->hwGetEncExtraData;
    g_table.hwGetDecExtraData = t->hwGetDecExtraData;
    g_table.hwGetPersistentDataLen = t->hwGetPersistentDataLen;
    g_table.hwInitKeyMgr = t->hwInitKeyMgr;
    g_table.hwNewRootKey = t->hwNewRootKey;
    g_table.hwLoadRootKey = t->hwLoadRootKey;
    g_table.hwGetCipherLen = t->hwGetCipherLen;
    g_table.hwEncData = t->hwEncData;
    g_table.hwDecData = t->hwDecData;
    g_table.hwUnloadKey = t->hwUnloadKey;
    g_table.hwRemoveKey = t->hwRemoveKey;
    g_table.hwUninitKeyMgr = t->hwUninitKeyMgr;
    return TORV_OK;
}

uint32_t NeritRegFuncEx(const NeritCallbackTable *table) {
    // Cleared before the null check, so any failed attempt, even one with a null table, leaves the
    // library reported as unregistered.
    g_registered = 0;
    if (table == nullptr) return TORV_E_PARAM;
    // Memory comes first so that the emptiness checks of every later group use the memory compare
    // callback being registered.
    uint32_t (*const groups[])(const NeritCallbackTable *) = {
        NeritSetMemCallbacks,        NeritSetFileCallbacks,     NeritSetBasicRelyCallbacks,
        NeritSetThreadLockCallbacks, NeritSetProcLockCallbacks, NeritSetRngCallbacks,
        NeritSetTimeCallbacks,       NeritSetHardwareCallbacks,
    };
    for (auto group : groups) {
        uint32_t rc = group(table);
        // The first failing group stops the loop. The groups before it stay installed and the ones
        // after it keep their old slots, but the library stays unregistered.
        if (rc != TORV_OK) return rc;
    }
    g_registered = 1;
    NLOG(0, "NeritRegFuncEx success");
    return TORV_OK;
}

// Reports only the random slot. A table that supplies just the entropy pair passes registration
// yet reads as 0 here.
uint32_t NeritIsRngSupplied(void) { return g_table.random != nullptr ? 1 : 0; }

/* ---- forwarders ---- */

void *NeritMalloc(size_t size) { return g_table.memAlloc(size); }
void NeritFree(void *block) {
    // NeritMalloc and NeritMemCmp call without a null test because the memory slots are never left
    // empty, but a null block is filtered here before the free callback sees it.
    if (block != nullptr) g_table.memFree(block);
}
int NeritMemCmp(const void *a, const void *b, size_t len) { return g_table.memCmp(a, b, len); }

void *NeritFopen(const char *path, unsigned mode) {
    return g_table.fileOpen ? g_table.fileOpen(path, mode) : nullptr;
}
int NeritFclose(void *h) { return g_table.fileClose ? g_table.fileClose(h) : -1; }
int NeritFread(void *b, unsigned long len, void *h) { return g_table.fileRead ? g_table.fileRead(b, len, h) : 0; }
int NeritFwrite(const void *d, unsigned long len, void *h) {
    return g_table.fileWrite ? g_table.fileWrite(d, len, h) : 0;
}
int NeritFflush(void *h) {
    // A null handle returns success before the slot is even looked at.
    if (h == nullptr) return 0;
    return g_table.fileFlush ? g_table.fileFlush(h) : -1;
}
int NeritFremove(const char *path) { return g_table.fileRemove ? g_table.fileRemove(path) : -1; }
int64_t NeritFtell(void *h) { return g_table.fileTell ? g_table.fileTell(h) : -1; }
int64_t NeritFseek(void *h, int64_t offset, unsigned origin) {
    // The 64-bit offset is narrowed to long for the callback.
    return g_table.fileSeek ? g_table.fileSeek(h, (long)offset, origin) : -1;
}
int NeritFeof(void *h, int *atEnd) {
    if (atEnd == nullptr || g_table.fileEof == nullptr) return -1;
    return g_table.fileEof(h, atEnd);
}
int NeritFerrno(void *h) { return g_table.fileErrno ? g_table.fileErrno(h) : -1; }
int NeritFileCheck(const char *path, int *exists) {
    // On any failure *exists is left untouched, so callers must check the return value before
    // reading it.
    if (g_table.fileExists == nullptr || exists == nullptr) return 1;
    // A negative answer means the check itself failed; zero or any positive value is stored as the
    // flag.
    int answer = g_table.fileExists(path);
    if (answer < 0) return 1; /* the check failed: neither there nor absent */
    *exists = answer;
    return 0;
}

// Returns the raw slot so nerit_lock can tell whether the locks it kept were made by the creator
// now registered.
NeritThreadLockMaker NeritGetThreadLockMaker(void) { return g_table.threadLockCreate; }
uint32_t NeritCreateThreadLock(void **lock) {
    if (lock == nullptr || g_table.threadLockCreate == nullptr) return 1;
    // The callback reports success as nonzero, which is turned into this layer's 0; for example, a
    // callback return of 1 gives 0 and a return of 0 gives 1.
    return g_table.threadLockCreate(lock) != 0 ? 0 : 1;
}
void NeritDestroyThreadLock(void **lock) {
    if (lock == nullptr || *lock == nullptr || g_table.threadLockDestroy == nullptr) return;
    // The caller's pointer is set to null afterwards, so a second destroy of the same lock is a
    // no-op.
    g_table.threadLockDestroy(*lock);
    *lock = nullptr;
}
void NeritThreadLock(void *lock) {
    if (lock != nullptr && g_table.threadLock != nullptr) g_table.threadLock(lock);
}
void NeritThreadUnlock(void *lock) {
    if (lock != nullptr && g_table.threadUnlock != nullptr) g_table.threadUnlock(lock);
}
uint32_t NeritCreateProcLock(void **lock) {
    if (lock == nullptr || g_table.procLockCreate == nullptr) return 1;
    // Same inversion as the thread lock: a nonzero result from the callback yields 0.
    return g_table.procLockCreate(lock) != 0 ? 0 : 1;
}
void NeritDestroyProcLock(void **lock) {
    if (lock == nullptr || *lock == nullptr || g_table.procLockDestroy == nullptr) return;
    g_table.procLockDestroy(*lock);
    *lock = nullptr;
}
void NeritProcLock(void *lock) {
    if (lock != nullptr && g_table.procLock != nullptr) g_table.procLock(lock);
}
void NeritProcUnlock(void *lock) {
    if (lock != nullptr && g_table.procUnlock != nullptr) g_table.procUnlock(lock);
}

void NeritWriteLog(int level, const char *module, const char *file, int line, const char *text) {
    if (g_table.writeLog) g_table.writeLog(level, module, file, line, text);
}
void NeritNotify(uint32_t code, const void *data, size_t len) {
    if (g_table.notify) g_table.notify(code, data, len);
}
void NeritDoEvents(void) {
    if (g_table.doEvents) g_table.doEvents();
}

int NeritGetRandomNumber(unsigned char *buffer, unsigned len) {
    return g_table.random ? g_table.random(buffer, len) : 0;
}
int NeritGetEntropy(unsigned char **buffer, unsigned long len) {
    return g_table.getEntropy ? g_table.getEntropy(buffer, len) : 0;
}
void NeritCleanupEntropy(unsigned char *buffer, unsigned long len) {
    if (g_table.cleanupEntropy) g_table.cleanupEntropy(buffer, len);
}
int NeritGmTime(const time_t *seconds, struct tm *out) {
    return g_table.utcTime ? g_table.utcTime(seconds, out) : 0;
}

uint32_t NeritHwGetEncExtraData(void **extra, uint32_t *extraLen) {
    return g_table.hwGetEncExtraData ? g_table.hwGetEncExtraData(extra, extraLen) : 1;
}
uint32_t NeritHwGetDecExtraData(void **extra, uint32_t *extraLen) {
    return g_table.hwGetDecExtraData ? g_table.hwGetDecExtraData(extra, extraLen) : 1;
}
uint32_t NeritHwGetPersistentDataLen(uint32_t *len) {
    if (g_table.hwGetPersistentDataLen == nullptr || len == nullptr) return 1;
    *len = g_table.hwGetPersistentDataLen();
    return 0;
}
uint32_t NeritHwInitKeyMgr(const void *param, uint32_t len) {
    return g_table.hwInitKeyMgr ? g_table.hwInitKeyMgr(param, len) : 1;
}
uint32_t NeritHwNewRootKey(uint8_t *persistent, uint32_t *len, void **keyHandle) {
    return g_table.hwNewRootKey ? g_table.hwNewRootKey(persistent, len, keyHandle) : 1;
}
uint32_t NeritHwLoadRootkey(const uint8_t *persistent, uint32_t len, void **keyHandle) {
    return g_table.hwLoadRootKey ? g_table.hwLoadRootKey(persistent, len, keyHandle) : 1;
}
uint32_t NeritHwGetCipherLen(uint32_t plainLen, uint32_t *cipherLen) {
    return g_table.hwGetCipherLen ? g_table.hwGetCipherLen(plainLen, cipherLen) : 1;
}
uint32_t NeritHwEncData(void *keyHandle, void *extra, uint32_t extraLen, NeritHwData *data) {
    return g_table.hwEncData ? g_table.hwEncData(keyHandle, extra, extraLen, data) : 1;
}
uint32_t NeritHwDecData(void *keyHandle, void *extra, uint32_t extraLen, NeritHwData *data) {
    return g_table.hwDecData ? g_table.hwDecData(keyHandle, extra, extraLen, data) : 1;
}
uint32_t NeritHwUnloadKey(void *keyHandle) { return g_table.hwUnloadKey ? g_table.hwUnloadKey(keyHandle) : 1; }
uint32_t NeritHwRemoveKey(void *keyHandle) { return g_table.hwRemoveKey ? g_table.hwRemoveKey(keyHandle) : 1; }
uint32_t NeritHwUninitKeyMgr(void) { return g_table.hwUninitKeyMgr ? g_table.hwUninitKeyMgr() : 1; }
