#include "nerit_frame.h"
#include "nerit_util.h"

namespace {
void *g_threadLocks[3] = {nullptr, nullptr, nullptr};
void *g_procLock = nullptr;
uint32_t g_lockStatus = 0;

void DestroyThreadLocks(int upTo) {
    for (int i = 0; i < upTo; ++i) NeritDestroyThreadLock(&g_threadLocks[i]);
}
}  // namespace

uint32_t NeritInitializeLock(void) {
    if (g_lockStatus == 1) return 0;
    for (int i = 0; i < 3; ++i) {
        NeritDestroyThreadLock(&g_threadLocks[i]);
        if (NeritCreateThreadLock(&g_threadLocks[i]) != 0) {
            g_threadLocks[i] = nullptr;
            DestroyThreadLocks(i);
            return 1;
        }
    }
    NeritDestroyProcLock(&g_procLock);
    if (NeritCreateProcLock(&g_procLock) != 0) {
        g_procLock = nullptr;
        DestroyThreadLocks(3);
        return 1;
    }
    g_lockStatus = 1;
    return 0;
}

void NeritFinalizeLock(void) {
    if (g_lockStatus == 0) return;
    DestroyThreadLocks(3);
    NeritDestroyProcLock(&g_procLock);
    g_lockStatus = 0;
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
