/*
 * Shared steps of the public calls: a running check that accepts only lock status 1, and thread
 * locks 0 and 1 taken by flag in a fixed order and released in reverse. It also refuses the
 * private domain range. Three shared operations wrap memory-layer calls in those locks, and each
 * takes no lock itself when its locked argument is 0.
 */
#include "torv_frame.h"

#include "fenlock.h"
#include "nerit_frame.h"
#include "nerit_util.h"
#include "rund_crypto.h"
#include "torv_hardrk.h"
#include "torv_mem.h"

uint32_t CheckTorvRunning(void) {
    if (GetLockStatus() == 1) return TORV_OK;
    NLOG(2, "TORV not running.");
    return TORV_E_NOT_RUNNING_LOCKS;
}

// Lock 0 is taken before lock 1 here and released after it, so every caller that takes both
// through these functions uses one order.
void ThreadLockByFlags(uint32_t flags) {
    if ((flags & TORV_LOCK_K) != 0) NeritThreadLockById(0);
    if ((flags & TORV_LOCK_C) != 0) NeritThreadLockById(1);
}

void ThreadUnlockByFlags(uint32_t flags) {
    if ((flags & TORV_LOCK_C) != 0) NeritThreadUnlockById(1);
    if ((flags & TORV_LOCK_K) != 0) NeritThreadUnlockById(0);
}

// Both bounds are inclusive: 1024 and 1056 are refused, while 1023 and 1057 pass.
uint32_t CheckPrivateDomain(uint32_t domainId) {
    if (domainId < TORV_PRIVATE_DOMAIN_FIRST || domainId > TORV_PRIVATE_DOMAIN_LAST) return TORV_OK;
    NLOG(2, "DomainId(%u) is privacy(%d ~ %d)", domainId, (int)TORV_PRIVATE_DOMAIN_FIRST,
         (int)TORV_PRIVATE_DOMAIN_LAST);
    return TORV_E_PRIVATE_DOMAIN;
}

// *out changes only on success, and only when out is set and type is 1 or 2. Any other type still
// returns the check's code and leaves *out as it was.
uint32_t GetEndMkIdByType(uint32_t locked, uint32_t domainId, uint32_t *out, uint32_t type) {
    uint32_t flags = locked ? (uint32_t)TORV_LOCK_K : (uint32_t)TORV_LOCK_NONE;
    ThreadLockByFlags(flags);
    uint32_t rc = MemCheckKsfMemAndCfg();
    uint32_t smallest = 0, largest = 0;
    if (rc == TORV_OK) rc = MemGetEndMkId(domainId, &smallest, &largest);
    ThreadUnlockByFlags(flags);
    if (rc == TORV_OK && out != nullptr) {
        if (type == 1) *out = smallest;
        if (type == 2) *out = largest;
    }
    return rc;
}

// The expiry time read back is replaced by the current UTC time, and that copy goes out with
// notification 1 before anything is written. If the copy into the zeroed buffer fails, the notice
// is skipped but the update goes on. MemWriteEnd runs even when MemWriteBegin failed.
uint32_t UpdateRootKeyLockable(const uint8_t *entropy, uint32_t entropyLen, uint32_t locked) {
    /* the new root key follows the configuration's root-key settings */
    uint32_t flags = locked ? (uint32_t)TORV_LOCK_KC : (uint32_t)TORV_LOCK_NONE;
    ThreadLockByFlags(flags);
    uint32_t rc = MemCheckKsfMemAndCfgEx();
    TorvRkAttr attr = {};
    if (rc == TORV_OK) rc = MemGetRkAttr(&attr);
    if (rc == TORV_OK && !NeritGetUtcDateTime(&attr.expireTime)) {
        NLOG(2, "Get current UTC failed.");
        rc = TORV_E_TIME;
    }
    if (rc == TORV_OK) {
        uint8_t data[sizeof(TorvRkAttr) + sizeof(uint32_t)] = {};
        if (memcpy_s(data, sizeof(data), &attr, sizeof(attr)) == 0) NeritNotify(TORV_NOTIFY_RK_UPDATE, data, sizeof(data));
        rc = MemWriteBegin();
        if (rc == TORV_OK) rc = MemUpdateRootKey(entropy, entropyLen, attr.ksfVersion);
        MemWriteEnd();
    }
    ThreadUnlockByFlags(flags);
    return rc;
}

// The hardware flag is read before memory is released. Outside the running state, and with forced
// not 1, nothing happens and 0 is returned. Otherwise only the hardware key manager's release can
// make the result non-zero.
uint32_t FinalizeTorv(uint32_t locked, uint32_t forced, uint32_t removeHardRk) {
    uint32_t flags = locked ? (uint32_t)TORV_LOCK_KC : (uint32_t)TORV_LOCK_NONE;
    ThreadLockByFlags(flags);
    uint32_t isHardware = PriTorvSysGetIsHardware();
    uint32_t rc = TORV_OK;
    if (PriTorvSysGetState() == TORV_STATE_RUNNING || forced == 1) {
        if (removeHardRk == 1)
            MemFreeGlobalAndRemoveHardRk();
        else
            MemFreeGlobal();
        if (isHardware == 1) {
            rc = TorvHardRkUninit();
            if (rc != TORV_OK) NLOG(2, "TorvHardRkUninit fail %lu", (unsigned long)rc);
        }
        UninitMaskCode();
        RundUnInitRng();
    }
    ThreadUnlockByFlags(flags);
    return rc;
}
