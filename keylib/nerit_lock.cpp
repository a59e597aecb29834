#include <atomic>

#include "nerit_frame.h"
#include "nerit_util.h"

namespace {
/* The thread locks outlive a finalisation: a thread of a call that began before it may still wait on
 * one, so they are made once (by the host that made them, kept in g_lockMaker) and used again at the
 * next start. The process lock is made at every start (the host may tie it to the key store files)
 * and released at finalisation, when no call holds thread lock 0, under which it is taken. */
void *g_threadLocks[3] = {nullptr, nullptr, nullptr};
NeritThreadLockMaker g_lockMaker = nullptr;
void *g_procLock = nullptr;
std::atomic<uint32_t> g_lockStatus{0};

void DestroyThreadLocks(int upTo) {
    for (int i = 0; i < upTo; ++i) NeritDestroyThreadLock(&g_threadLocks[i]);
}

bool ThreadLocksKept() {
    return g_lockMaker != nullptr && g_lockMaker == NeritGetThreadLockMaker() && g_threadLocks[0] != nullptr &&
           g_threadLocks[1] != nullptr && g_threadLocks[2] != nullptr;
}
}  // namespace

uint32_t NeritInitializeLock(void) {
    if (g_lockStatus == 1) return 0;
    if (!ThreadLocksKept()) {
        /* Locks of another host's table are left alone: only their maker may release them. */
        for (void *&lock : g_threadLocks) lock = nullptr;
        g_lockMaker = nullptr;
        for (int i = 0; i < 3; ++i) {
            if (NeritCreateThreadLock(&g_threadLocks[i]) != 0) {
                g_threadLocks[i] = nullptr;
                DestroyThreadLocks(i);
                return 1;
            }
        }
        g_lockMaker = NeritGetThreadLockMaker();
    }
    NeritDestroyProcLock(&g_procLock);
    if (NeritCreateProcLock(&g_procLock) != 0) {
        g_procLock = nullptr;
        return 1; /* the thread locks stay for the next start */
    }
    g_lockStatus = 1;
    return 0;
}

void NeritFinalizeLock(void) {
    if (g_lockStatus == 0) return;
    g_lockStatus = 0;
    NeritDestroyProcLock(&g_procLock);
}

uint32_t GetLockStatus(void) { return g_lockStatus; }

void NeritThreadLockById(uint32_t id) {
    if (id < 3) NeritThreadLock(g_threadLocks[id]);
}
void NeritThreadUnlockById(uint32_t id) {
    if (id < 3) NeritThreadUnlock(g_threadLocks[id]);
}
void NeritProcLockById(uint32_t id) {
    if (id == 0) NeritProcLock(g_procLock);
}
void NeritProcUnlockById(uint32_t id) {
    if (id == 0) NeritProcUnlock(g_procLock);
}
