/* The host's entry into the library's life: the locks are made here, around the keystore's own
 * initialisation, and destroyed again after a failed start or at finalisation. */
#include "nerit_frame.h"
#include "nerit_util.h"
#include "torv_api.h"
#include "torv_frame.h"

namespace {

uint32_t NeritInitializeInner(const TorvInitParam *param) {
    if (NeritIsRegistered() != 1) return TORV_E_NOT_REGISTERED;
    NeritCheckCpuEndianMode();
    /* A call that finds the library started (254, or a refused parameter) leaves its locks alone. */
    bool madeLocks = GetLockStatus() != 1;
    uint32_t rc = NeritInitializeLock();
    if (rc != TORV_OK) {
        NLOG(2, "NeritInitializeLock failed with %lu.", (unsigned long)rc);
        return rc;
    }
    NLOG(0, "NERIT locks initialized successful.");
    rc = TorvInitializeEx(param, 1);
    if (rc == TORV_OK) {
        NLOG(0, "NERIT initialized successful.");
    } else if (rc == TORV_E_ALREADY_RUNNING) {
        NLOG(1, "NERIT initialized already.");
    } else {
        NLOG(2, "NERIT initialize failed.");
        if (madeLocks) NeritFinalizeLock();
    }
    return rc;
}

TorvInitParam MakeParam(uint32_t role, const TorvKsfName *ksfName, const uint32_t *flags) {
    TorvInitParam param = {};
    param.role = role;
    param.ksfName = ksfName;
    if (flags != nullptr) {
        param.enableThirdBackup = flags[0];
        param.deleteKsfOnInitFailed = flags[1];
    }
    return param;
}

}  // namespace

uint32_t NeritInitializeEx(uint32_t role, const TorvKsfName *ksfName, uint32_t ignored, const uint32_t *flags) {
    (void)ignored;
    TorvInitParam param = MakeParam(role, ksfName, flags);
    return NeritInitializeInner(&param);
}

uint32_t NeritInitializeHw(uint32_t role, const TorvKsfName *ksfName, uint32_t hasSoftLevelRk,
                           const void *hardwareParam, uint32_t hardwareParamLen, const uint32_t *flags) {
    TorvInitParam param = MakeParam(role, ksfName, flags);
    param.isHardware = 1;
    param.hasSoftLevelRk = hasSoftLevelRk;
    param.hardwareParam = hardwareParam;
    param.hardwareParamLen = hardwareParamLen;
    return NeritInitializeInner(&param);
}

uint32_t NeritFinalizeEx(void) {
    uint32_t rc = TorvFinalizeLockable(1);
    NLOG(0, "NERIT finalized.");
    return rc;
}

uint32_t NeritResetEx(void) {
    NLOG(0, "NERIT VESK Reset.");
    return TorvResetEx(0, nullptr, 0);
}

uint32_t NeritResetHw(const void *hardwareParam, uint32_t hardwareParamLen) {
    return TorvResetEx(1, hardwareParam, hardwareParamLen);
}

uint32_t NeritSetRole(uint32_t role) { return TorvSetRoleType(role); }

const char *NeritGetVersion(void) { return "TORV 20.1.0"; }
