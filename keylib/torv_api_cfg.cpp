/* Public calls on domains, key types and root-key settings. */
#include "nerit_util.h"
#include "torv_api.h"
#include "torv_cfg.h"
#include "torv_frame.h"
#include "torv_mem.h"
#include "torv_mk.h"
#include "torv_rootkey.h"

namespace {

constexpr uint32_t kMaxValidityDays = 1048576;
constexpr uint32_t kMaxKeyLifeDays = 1048576;

/* Lock, then the version check; on failure the lock is released. */
uint32_t LockAndCheckVersion(uint32_t flags) {
    // On success the caller holds the locks named by flags and must release them with the same
    // flags after its one lower call.
    ThreadLockByFlags(flags);
    uint32_t rc = MemCheckKsfMemAndCfgEx();
    if (rc != TORV_OK) ThreadUnlockByFlags(flags);
    return rc;
}

// Refuses a null config and a zero validity or rmkIter; the upper bounds of both are checked by
// the callers, after this.
uint32_t CheckRkCfgValues(const TorvRkCfg *cfg) {
    if (cfg == nullptr) {
        NLOG_PARAM("TorvCheckRkCfg");
        return TORV_E_PARAM;
    }
    if (cfg->validity == 0 || cfg->rmkIter == 0) {
        NLOG(2, "'validity' or 'rmkIter' invalid");
        return TORV_E_PARAM;
    }
    return TORV_OK;
}

uint32_t CheckValidity(const TorvRkCfg *cfg) {
    if (cfg->validity > kMaxValidityDays) {
        NLOG(2, "'validity'(%d) is not correct.", (int)cfg->validity);
        return TORV_E_PARAM;
    }
    return TORV_OK;
}

}  // namespace

// Takes both thread locks, K then C, for the memory-layer add, while the removals and the key-type
// add below take only C; domainKeyFrom may only be 0 or 1.
uint32_t TorvAddDomainEx(const TorvDomainCfg *cfg) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (cfg == nullptr) {
        NLOG_PARAM("TorvAddDomainEx");
        return TORV_E_PARAM;
    }
    rc = CheckPrivateDomain(cfg->domainId);
    if (rc != TORV_OK) return rc;
    if (cfg->domainKeyFrom >= 2) {
        NLOG(2, "'domainKeyFrom' invalid.");
        return TORV_E_PARAM;
    }
    rc = LockAndCheckVersion(TORV_LOCK_KC);
    if (rc != TORV_OK) return rc;
    rc = MemAddDomainEx(cfg);
    ThreadUnlockByFlags(TORV_LOCK_KC);
    return rc;
}

uint32_t TorvRmvDomainEx(uint32_t domainId) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    rc = CheckPrivateDomain(domainId);
    if (rc != TORV_OK) {
        NLOG(2, "TorvRmvDomainEx domainId may not privacy domain");
        return rc;
    }
    rc = LockAndCheckVersion(TORV_LOCK_C);
    if (rc != TORV_OK) return rc;
    rc = CfgRmvDomainEx(domainId);
    ThreadUnlockByFlags(TORV_LOCK_C);
    return rc;
}

uint32_t TorvAddDomainKeyTypeEx(uint32_t domainId, const TorvKeyTypeCfg *cfg) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    rc = CheckPrivateDomain(domainId);
    if (rc != TORV_OK) return rc;
    if (cfg == nullptr) {
        NLOG_PARAM("TorvAddDomainKeyTypeEx");
        return TORV_E_PARAM;
    }
    // Only key type 3 can be added to a domain; any other value is refused before any lock is
    // taken.
    if (cfg->keyType != 3) {
        NLOG(2, "Input keyTypeCfg->keyType(%u) invalid.", (unsigned)cfg->keyType);
        return TORV_E_PARAM;
    }
    // keyLen must lie in 1 to TORV_MK_MAX_KEY_LEN and KeyLifeDays in 1 to 1048576, so 0 and
    // 1048577 days are both refused.
    if (cfg->keyLen < 1 || cfg->keyLen > TORV_MK_MAX_KEY_LEN) {
        NLOG(2, "Input keyTypeCfg->keyLen invalid. it must not over %u", (unsigned)TORV_MK_MAX_KEY_LEN);
        return TORV_E_PARAM;
    }
    if (cfg->KeyLifeDays < 1 || cfg->KeyLifeDays > kMaxKeyLifeDays) {
        NLOG(2, "'KeyLifeDays'(%d) is not proper.", (int)cfg->KeyLifeDays);
        return TORV_E_PARAM;
    }
    rc = LockAndCheckVersion(TORV_LOCK_C);
    if (rc != TORV_OK) return rc;
    rc = CfgAddDomainKeyTypeEx(domainId, cfg);
    ThreadUnlockByFlags(TORV_LOCK_C);
    return rc;
}

uint32_t TorvRmvDomainKeyTypeEx(uint32_t domainId, uint16_t keyType) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    rc = CheckPrivateDomain(domainId);
    if (rc != TORV_OK) {
        NLOG(2, "TorvRmvDomainKeyTypeEx domainId may not privacy domain");
        return rc;
    }
    rc = LockAndCheckVersion(TORV_LOCK_C);
    if (rc != TORV_OK) return rc;
    rc = CfgRmvDomainKeyTypeEx(domainId, keyType);
    ThreadUnlockByFlags(TORV_LOCK_C);
    return rc;
}

// Returns the count, or -1 both when the library is not running and when the state check fails, so
// a caller cannot tell them apart; the reads use the state check without the version check that
// the changes make.
int32_t TorvGetDomainCount(void) {
    if (CheckTorvRunning() != TORV_OK) return -1;
    ThreadLockByFlags(TORV_LOCK_C);
    int32_t n = MemCheckKsfMemAndCfg() == TORV_OK ? CfgGetDomainCount() : -1;
    ThreadUnlockByFlags(TORV_LOCK_C);
    return n;
}

uint32_t TorvGetDomain(int32_t index, TorvDomainCfg *out) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    // Only a negative index is refused here; larger ones go to CfgGetDomain as given.
    if (index < 0 || out == nullptr) {
        NLOG_PARAM("TorvGetDomain");
        return TORV_E_PARAM;
    }
    ThreadLockByFlags(TORV_LOCK_C);
    rc = MemCheckKsfMemAndCfg();
    if (rc == TORV_OK) rc = CfgGetDomain(index, out);
    ThreadUnlockByFlags(TORV_LOCK_C);
    return rc;
}

// Runs the same value checks as TorvSetRootKeyCfg, but with no running check and no lock,
// gathering every failure into one return; e.g. validity 1048577 or rmkIter above
// TORV_MAX_RMK_ITER gives the parameter error and leaves the default untouched.
uint32_t TorvSetDefaultRootKeyCfg(const TorvRkCfg *cfg) {
    uint32_t rc = CheckRkCfgValues(cfg);
    if (rc == TORV_OK) rc = CheckValidity(cfg);
    if (rc == TORV_OK && cfg->rmkIter > TORV_MAX_RMK_ITER) {
        NLOG(2, "'rmkIter'(%u) is over the limit %u.", cfg->rmkIter, (unsigned)TORV_MAX_RMK_ITER);
        rc = TORV_E_PARAM;
    }
    if (rc != TORV_OK) return rc;
    return CfgSetDefaultRootKeyCfg(cfg);
}

uint32_t TorvSetRootKeyCfg(const TorvRkCfg *cfg) {
    uint32_t rc = CheckRkCfgValues(cfg);
    if (rc != TORV_OK) return rc;
    // The value checks above come before the running check, so a null or zero config is reported
    // as a parameter error even while the library is stopped.
    rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    rc = CheckValidity(cfg);
    if (rc != TORV_OK) return rc;
    /* A store written with more rounds could never be read back: the reader caps them. */
    if (cfg->rmkIter > TORV_MAX_RMK_ITER) {
        NLOG(2, "'rmkIter'(%u) is over the limit %u.", cfg->rmkIter, (unsigned)TORV_MAX_RMK_ITER);
        return TORV_E_PARAM;
    }
    rc = LockAndCheckVersion(TORV_LOCK_C);
    if (rc != TORV_OK) return rc;
    rc = CfgSetRootKeyCfg(cfg);
    ThreadUnlockByFlags(TORV_LOCK_C);
    // The success record is written after the release and only when the configuration call
    // succeeded.
    if (rc == TORV_OK) NLOG(0, "New Rootkey Config set.");
    return rc;
}

uint32_t TorvGetRootKeyCfg(TorvRkCfg *out) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (out == nullptr) {
        NLOG_PARAM("TorvGetRootKeyCfg");
        return TORV_E_PARAM;
    }
    ThreadLockByFlags(TORV_LOCK_C);
    rc = MemCheckKsfMemAndCfg();
    if (rc == TORV_OK) rc = CfgGetRootKeyCfg(out);
    ThreadUnlockByFlags(TORV_LOCK_C);
    return rc;
}
