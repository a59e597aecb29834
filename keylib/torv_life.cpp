/* Life of the library: initialisation, finalisation and reset of the keystore, the role, and the two
 * date-time helpers. */
#include "fenlock.h"
#include "nerit_util.h"
#include "rund_crypto.h"
#include "torv_api.h"
#include "torv_cfg.h"
#include "torv_frame.h"
#include "torv_hardrk.h"
#include "torv_mem.h"
#include "torv_rootkey.h"

namespace {

// Checks run in a fixed order and the first failure is returned. Null pointers and the flags
// isHardware, hasSoftLevelRk and deleteKsfOnInitFailed must be 0 or 1. Master and backup names are
// required, and a third name is required only when enableThirdBackup is 1. The running-state test
// comes last, so a malformed parameter reports TORV_E_PARAM even while the library is running or
// initialising.
uint32_t CheckInitParam(const TorvInitParam *param) {
    if (param == nullptr || param->ksfName == nullptr || param->isHardware >= 2 || param->hasSoftLevelRk >= 2) {
        NLOG_PARAM("TorvInitilizeExPrepare");
        return TORV_E_PARAM;
    }
    if (param->role >= 2) {
        NLOG(2, "Role type is wrong, pls reset the role type");
        return TORV_E_ROLE_OR_VERSION;
    }
    if (param->ksfName->master == nullptr || param->ksfName->backup == nullptr) {
        NLOG(2, "The %d KSF names must be all-provided.", 2);
        return TORV_E_PARAM;
    }
    if (param->enableThirdBackup > 1 || (param->enableThirdBackup == 1 && param->ksfName->third == nullptr)) {
        NLOG(2, "The thrid KSF enable flag not set properly or The third KSF names must be provided when enable "
                "Third backup.");
        return TORV_E_PARAM;
    }
    if (param->deleteKsfOnInitFailed >= 2) {
        NLOG(2, "Delete Ksf when startup cfg not set properly.");
        return TORV_E_PARAM;
    }
    int32_t state = PriTorvSysGetState();
    if (state == TORV_STATE_RUNNING || state == TORV_STATE_INITIALISING) {
        NLOG(2, "TORV is running, not initialize repeatedly before finalized.");
        return TORV_E_ALREADY_RUNNING;
    }
    return TORV_OK;
}

/* Steps after the parameter checks; the first failure is returned. */
uint32_t InitializeSteps(const TorvInitParam *param) {
    // The RNG and mask failures are replaced by library codes, while later steps pass their own
    // codes through. The system state is set to initialising here, before the key count limit, the
    // hardware root key and the store are loaded.
    uint32_t rc = RundInitRng();
    if (rc != TORV_OK) {
        NLOG(2, "Rng initialize failed %lu.", (unsigned long)rc);
        return TORV_E_RNG_INIT;
    }
    rc = InitMaskCode();
    if (rc != TORV_OK) {
        NLOG(2, "Mask initialize failed %lu.", (unsigned long)rc);
        return TORV_E_MASK_INIT;
    }
    rc = PriTorvSysInit(TORV_STATE_INITIALISING, param);
    if (rc != TORV_OK) {
        NLOG(2, "PriTorvSysInit failed.");
        return rc;
    }
    CfgSetMkMaxCount(TORV_MAX_MKS);
    // The hardware root key is set up only for isHardware 1. Value 0 skips it, and CheckInitParam
    // has already refused anything above 1.
    if (param->isHardware == 1) {
        rc = TorvHardRkInit(param->hardwareParam, param->hardwareParamLen);
        if (rc != TORV_OK) {
            NLOG(2, "TorvHardRkInit failed %lu", (unsigned long)rc);
            return rc;
        }
    }
    return MemLoadDataEx(param->role);
}

// Frees every non-null entry of the three and nulls each slot, so it is harmless on a partly
// filled array or when called twice.
void FreeNames(char *names[3]) {
    for (int i = 0; i < 3; ++i) {
        if (names[i] != nullptr) NFREE(names[i]);
        names[i] = nullptr;
    }
}

}  // namespace

// lock 1 takes the TORV_LOCK_KC thread lock for the whole initialisation, and any other value
// takes none. TorvResetEx passes 0 because it already holds that lock. A parameter failure leaves
// the system state untouched. A failure in the later steps finalises what was built and marks the
// state TORV_STATE_FAILED, so a later initialisation is not refused as running.
uint32_t TorvInitializeEx(const TorvInitParam *param, int32_t lock) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    uint32_t flags = lock == 1 ? (uint32_t)TORV_LOCK_KC : (uint32_t)TORV_LOCK_NONE;
    ThreadLockByFlags(flags);
    rc = CheckInitParam(param);
    if (rc == TORV_OK) {
        rc = InitializeSteps(param);
        if (rc == TORV_OK) {
            PriTorvSysSetState(TORV_STATE_RUNNING);
        } else {
            uint32_t fin = FinalizeTorv(0, 1, 0);
            NLOG(2, "TorvInitializeEx failed %lu, Finalize ret %lu.", (unsigned long)rc, (unsigned long)fin);
            PriTorvSysSetState(TORV_STATE_FAILED);
        }
    }
    ThreadUnlockByFlags(flags);
    return rc;
}

// releaseProcLock 1 also releases the process lock. A FinalizeTorv failure is only logged: the
// root-key component is still wiped and the locks are still released, and the failure code is
// returned.
uint32_t TorvFinalizeLockable(uint32_t releaseProcLock) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    ThreadLockByFlags(TORV_LOCK_KC);
    rc = FinalizeTorv(0, 0, 0);
    if (rc != TORV_OK) NLOG(2, "FinalizeTorv fail %lu", (unsigned long)rc);
    /* The host's root-key component goes with the library; a reset keeps it (it reads the same store). */
    TorvWipeRkComponent();
    /* Under thread lock 0: a call that waited on it finds the library stopped before it could take
     * the process lock, which is released here. */
    if (releaseProcLock == 1) NeritFinalizeLock();
    ThreadUnlockByFlags(TORV_LOCK_KC);
    return rc;
}

// Never releases the process lock.
uint32_t TorvFinalizeEx(void) { return TorvFinalizeLockable(0); }

// Rebuilds the initialisation parameters from the running system state, replacing only the
// hardware fields with the arguments, then finalises and initialises again under one TORV_LOCK_KC
// hold. If finalisation fails, no re-initialisation is attempted and its code is returned.
uint32_t TorvResetEx(uint32_t isHardware, const void *hardwareParam, uint32_t hardwareParamLen) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    ThreadLockByFlags(TORV_LOCK_KC);
    if (PriTorvSysGetState() != TORV_STATE_RUNNING) {
        NLOG(2, "TORV not running.");
        ThreadUnlockByFlags(TORV_LOCK_KC);
        return TORV_E_NOT_RUNNING;
    }
    // The names are cloned so they outlive the finalisation that runs before the new
    // initialisation reads them. names[2] stays null unless the third backup is enabled.
    char *names[3] = {NeritStringClone(PriTorvSysGetKsf(0)), NeritStringClone(PriTorvSysGetKsf(1)), nullptr};
    uint32_t third = PriTorvSysGetIsEnableThirdBackup();
    if (third == 1) names[2] = NeritStringClone(PriTorvSysGetKsfBackupKsf());
    if (names[0] == nullptr || names[1] == nullptr || (third == 1 && names[2] == nullptr)) {
        FreeNames(names);
        NLOG(2, "Allocate ksf memory failed.");
        ThreadUnlockByFlags(TORV_LOCK_KC);
        return TORV_E_NOMEM;
    }
    TorvKsfName ksfName = {names[0], names[1], names[2]};
    TorvInitParam param = {PriTorvSysGetRole(), &ksfName, third, PriTorvSysGetIsDeleteKsfOnInitFailed(),
                           isHardware, PriTorvSysGetHasSoftLevelRk(), hardwareParam, hardwareParamLen};
    rc = FinalizeTorv(0, 0, 0);
    if (rc != TORV_OK) {
        NLOG(2, "TORV Finalize ret %lu", (unsigned long)rc);
    } else {
        // Lock argument 0 because TORV_LOCK_KC is already held here.
        rc = TorvInitializeEx(&param, 0);
        if (rc == TORV_OK) NLOG(0, "TorvResetEx success %d", (int)isHardware);
    }
    ThreadUnlockByFlags(TORV_LOCK_KC);
    // Freed only after initialisation has finished with the parameter that points to them.
    FreeNames(names);
    return rc;
}

// Only roles 0 and 1 are accepted. No thread lock is taken, and the new role applies to later
// checks such as MemCheckKsfMemAndCfgDomain.
uint32_t TorvSetRoleType(uint32_t role) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (role > 1) {
        NLOG(2, "RoleType is wrong Pls reset the role type");
        return TORV_E_ROLE_OR_VERSION;
    }
    PriTorvSysSetRole(role);
    return TORV_OK;
}

// Unlike the other entry points, this returns 1 on success and 0 on any failure, including a null
// output or a library that is not running.
uint32_t TorvGetUtcDateTime(NeritDateTime *out) {
    if (out == nullptr) {
        NLOG_PARAM("TorvGetUtcDateTime");
        return 0;
    }
    if (CheckTorvRunning() != TORV_OK) return 0;
    ThreadLockByFlags(TORV_LOCK_K);
    uint32_t ok = NeritGetUtcDateTime(out) ? 1 : 0;
    ThreadUnlockByFlags(TORV_LOCK_K);
    return ok;
}

// Returns 1 on success and 0 on a null argument, a library that is not running or a failed
// difference. *days is written only through NeritDateTimeDiffDay.
uint32_t TorvDateTimeDiffDay(const NeritDateTime *from, const NeritDateTime *to, int32_t *days) {
    if (from == nullptr || to == nullptr || days == nullptr) {
        NLOG_PARAM("TorvDateTimeDiffDay");
        return 0;
    }
    if (CheckTorvRunning() != TORV_OK) return 0;
    ThreadLockByFlags(TORV_LOCK_K);
    uint32_t ok = NeritDateTimeDiffDay(from, to, days) ? 1 : 0;
    ThreadUnlockByFlags(TORV_LOCK_K);
    return ok;
}
