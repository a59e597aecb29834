/* Public calls on the root key, the key store files and their counters. */
#include "nerit_util.h"
#include "torv_api.h"
#include "torv_frame.h"
#include "torv_mem.h"
#include "torv_rootkey.h"
#include "torv_safe.h"

namespace {

// Most entries a TorvExportKsfByKeys list may hold: its count must lie in 1 to 4096.
constexpr int32_t kMaxKeyList = 4096;

// File names for the generate calls must be non-null and non-empty; the export and import calls
// only refuse null.
bool Empty(const char *text) { return text == nullptr || text[0] == '\0'; }
// Accepts ordinary domains below 1024 and 2056, the all-domains value; e.g. 1030, in the private
// range, and 2000 are both refused.
bool OrdinaryOrAll(uint32_t domainId) { return domainId < 1024 || domainId == TORV_DOMAIN_ALL; }

/* Lock, then the state check; on failure the lock is released. */
uint32_t LockAndCheck(uint32_t flags, bool version) {
    // version selects MemCheckKsfMemAndCfgEx, the check with the keystore-version rule, used by
    // the generate, regenerate, check and erase calls; export, import, the root-key calls and the
    // memory counters use the basic check.
    ThreadLockByFlags(flags);
    uint32_t rc = version ? MemCheckKsfMemAndCfgEx() : MemCheckKsfMemAndCfg();
    if (rc != TORV_OK) ThreadUnlockByFlags(flags);
    return rc;
}

}  // namespace

uint32_t TorvUpdateRootKey(const uint8_t *entropy, uint32_t entropyLen) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    // Takes no lock here and passes 1 as the last argument, where TorvAutoUpdateRk, already
    // holding both locks, passes 0.
    return UpdateRootKeyLockable(entropy, entropyLen, 1);
}

uint32_t TorvAutoUpdateRk(int32_t advanceDays) {
    // A negative advanceDays is refused before the running check.
    if (advanceDays < 0) {
        NLOG_PARAM("TorvAutoUpdateRk");
        return TORV_E_PARAM;
    }
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    rc = LockAndCheck(TORV_LOCK_KC, false);
    if (rc != TORV_OK) return rc;
    TorvRkAttr attr = {};
    NeritDateTime now = {};
    int32_t days = 0;
    rc = MemGetRkAttr(&attr);
    if (rc == TORV_OK && !NeritGetUtcDateTime(&now)) {
        NLOG(2, "Get current UTC failed.");
        rc = TORV_E_TIME;
    }
    // Updates when the days from now to the root key's expiry are at most advanceDays: with expiry
    // 10 days ahead, advanceDays 14 updates and 7 does not; a key already expired gives a negative
    // count, so any advanceDays updates it.
    if (rc == TORV_OK && !NeritDateTimeDiffDay(&now, &attr.expireTime, &days)) {
        NLOG(2, "Date diff failed.");
        rc = TORV_E_DATE_DIFF;
    }
    // No entropy is passed; a failure anywhere above skips the update but still reaches the
    // release.
    if (rc == TORV_OK && advanceDays >= days) rc = UpdateRootKeyLockable(nullptr, 0, 0);
    ThreadUnlockByFlags(TORV_LOCK_KC);
    return rc;
}

uint32_t TorvGetRootKeyInfo(TorvRkAttr *out) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (out == nullptr) {
        NLOG_PARAM("TorvGetRootKeyInfo");
        return TORV_E_PARAM;
    }
    rc = LockAndCheck(TORV_LOCK_K, false);
    if (rc != TORV_OK) return rc;
    rc = MemGetRkAttr(out);
    ThreadUnlockByFlags(TORV_LOCK_K);
    return rc;
}

uint32_t TorvGenerateKsfAll(const char *file) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (Empty(file)) {
        NLOG(2, "TorvGenerateKsfAll input a null string");
        return TORV_E_PARAM;
    }
    rc = LockAndCheck(TORV_LOCK_KC, true);
    if (rc != TORV_OK) return rc;
    // MemExportBegin starts the write for the named file and MemWriteEnd closes it whether or not
    // the begin succeeded, before the thread locks are released.
    rc = MemExportBegin(file);
    if (rc == TORV_OK) rc = MemGenerateKsfAll(file);
    MemWriteEnd();
    ThreadUnlockByFlags(TORV_LOCK_KC);
    return rc;
}

uint32_t TorvGenerateKsfByDomain(uint32_t domainId, const char *file) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (Empty(file)) {
        NLOG(2, "TorvGenerateKsfByDomain input a null string");
        return TORV_E_PARAM;
    }
    rc = LockAndCheck(TORV_LOCK_KC, true);
    if (rc != TORV_OK) return rc;
    rc = MemExportBegin(file);
    if (rc == TORV_OK) rc = MemGenerateKsfByDomain(domainId, file);
    MemWriteEnd();
    ThreadUnlockByFlags(TORV_LOCK_KC);
    return rc;
}

uint32_t TorvGenerateKsfAs(uint16_t version, const char *file) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (Empty(file)) {
        NLOG(2, "TorvGenerateKsfAs input a null string");
        return TORV_E_PARAM;
    }
    // Only versions 1 and 2 are accepted; e.g. 3 is refused before any lock is taken.
    if (version != 1 && version != 2) {
        NLOG(2, "TorvGenerateKsfAs version %hu", version);
        return TORV_E_PARAM;
    }
    rc = LockAndCheck(TORV_LOCK_KC, true);
    if (rc != TORV_OK) return rc;
    rc = MemExportBegin(file);
    if (rc == TORV_OK) rc = MemGenerateV1V2Ksf(version, file);
    MemWriteEnd();
    ThreadUnlockByFlags(TORV_LOCK_KC);
    return rc;
}

uint32_t TorvReGenerateKsf(void) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    rc = LockAndCheck(TORV_LOCK_KC, true); /* the keystore may be loaded again: both locks */
    if (rc != TORV_OK) return rc;
    // Begins with MemWriteBegin, as the key changes and the import do, rather than MemExportBegin,
    // since no target file is named.
    rc = MemWriteBegin();
    if (rc == TORV_OK) rc = MemReGenerateKsf();
    MemWriteEnd();
    ThreadUnlockByFlags(TORV_LOCK_KC);
    return rc;
}

uint32_t TorvExportKsf(const char *file, const TorvExportKsfCfg *cfg) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (file == nullptr || cfg == nullptr) {
        NLOG(2, "TorvExportKsf export param is NULL.");
        return TORV_E_PARAM;
    }
    // cfg->domainId must be ordinary or 2056; a private id such as 1024 is refused.
    if (!OrdinaryOrAll(cfg->domainId)) {
        NLOG(2, "TorvExportKsf keystore domainId arg invalid.");
        return TORV_E_PARAM;
    }
    rc = LockAndCheck(TORV_LOCK_KC, false);
    if (rc != TORV_OK) return rc;
    rc = MemExportBegin(file);
    if (rc == TORV_OK) rc = MemExportKsf(file, cfg);
    MemWriteEnd();
    ThreadUnlockByFlags(TORV_LOCK_KC);
    return rc;
}

uint32_t TorvExportKsfByKeys(const char *file, const TorvExportKsfByKeysCfg *cfg) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    // A zero count is refused together with the nulls; a negative count or one above 4096 is
    // refused just after.
    if (file == nullptr || cfg == nullptr || cfg->keys == nullptr || cfg->count == 0) {
        NLOG(2, "TorvExportKsfByKeyIds export param is invalid.");
        return TORV_E_PARAM;
    }
    if (cfg->count < 0 || cfg->count > kMaxKeyList) {
        NLOG(2, "TorvExportKsfByKeyIds export keyIds exceed max limit,paircout=%d", (int)cfg->count);
        return TORV_E_PARAM;
    }
    for (int32_t i = 0; i < cfg->count; ++i) {
        const TorvKeyIdHash &entry = cfg->keys[i];
        if (!OrdinaryOrAll(entry.domainId)) {
            NLOG(2, "TorvExportKsfByKeyIds keystore domainId arg invalid.");
            return TORV_E_PARAM;
        }
        // Each entry's hash is optional: with no hash any hashLen passes, with one it must be 8
        // bytes; e.g. {5, hash, 16} is refused and {5, null, 16} accepted.
        if (entry.hash != nullptr && entry.hashLen != 8) {
            NLOG(2, "TorvExportKsfByKeyIds hashLen=%u or hashdata not matching", entry.hashLen);
            return TORV_E_PARAM;
        }
    }
    rc = LockAndCheck(TORV_LOCK_KC, false);
    if (rc != TORV_OK) return rc;
    rc = MemExportBegin(file);
    if (rc == TORV_OK) rc = MemExportByKeys(file, cfg);
    MemWriteEnd();
    ThreadUnlockByFlags(TORV_LOCK_KC);
    return rc;
}

uint32_t TorvImportKsf(const char *file, const TorvImportKsfCfg *cfg) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (file == nullptr || cfg == nullptr) {
        NLOG(2, "TorvImportKsf importKsfCfg param is NULL.");
        return TORV_E_PARAM;
    }
    // domainType may be 0, 1 or 2 and importType 1 or 2; these checks run before any lock, so a
    // bad value costs no locking.
    if (cfg->domainType > 2) {
        NLOG(2, "TorvImportKsf invalid domainType, domainType:%hhu", cfg->domainType);
        return TORV_E_PARAM;
    }
    if (cfg->importType != 1 && cfg->importType != 2) {
        NLOG(2, "TorvImportKsf invalid import mk action type, type:%hhu.", cfg->importType);
        return TORV_E_PARAM;
    }
    if (!OrdinaryOrAll(cfg->domainId)) {
        NLOG(2, "TorvImportKsf keystore domainId arg invalid.");
        return TORV_E_PARAM;
    }
    rc = LockAndCheck(TORV_LOCK_KC, false);
    if (rc != TORV_OK) return rc;
    // Import changes the store, so it begins with MemWriteBegin like the key changes, not with the
    // export begin.
    rc = MemWriteBegin();
    if (rc == TORV_OK) rc = MemImportKsf(file, cfg);
    MemWriteEnd();
    ThreadUnlockByFlags(TORV_LOCK_KC);
    return rc;
}

uint32_t TorvCheckKeyStore(int32_t mode, uint64_t *result) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    // result is required and zeroed only in mode 1; other modes may pass null, and it is passed on
    // as given.
    if (mode == 1) {
        if (result == nullptr) {
            NLOG_PARAM("TorvCheckKeyStore");
            return TORV_E_PARAM;
        }
        *result = 0;
    }
    rc = LockAndCheck(TORV_LOCK_KC, true);
    if (rc != TORV_OK) return rc;
    rc = MemCheckKeyStore(mode, result);
    ThreadUnlockByFlags(TORV_LOCK_KC);
    return rc;
}

uint32_t TorvSecureEraseKeystore(void) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    /* Both thread locks are held from the erase through the finalisation: a change waiting on them
     * finds the library stopped, never the files gone with the store still in memory to write back. */
    rc = LockAndCheck(TORV_LOCK_KC, true);
    if (rc != TORV_OK) return rc;
    // The finalisation and the root-key component wipe run only after a successful erase; when the
    // erase fails nothing is finalised.
    rc = SecureEraseKeystore();
    if (rc == TORV_OK) {
        NLOG(0, "Erase keystore.");
        rc = FinalizeTorv(0, 0, 1);
        TorvWipeRkComponent();
    }
    ThreadUnlockByFlags(TORV_LOCK_KC);
    return rc;
}

// shared picks the shared-key counter over the store's update counter; both are read from memory
// under lock K alone, after the basic state check.
static uint32_t CounterFromMem(const char *name, uint32_t *out, bool shared) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (out == nullptr) {
        NLOG_PARAM(name);
        return TORV_E_PARAM;
    }
    rc = LockAndCheck(TORV_LOCK_K, false);
    if (rc != TORV_OK) return rc;
    rc = shared ? MemGetSharedMkUpdateNumFromMem(out) : MemGetKsfUpdateNumFromMem(out);
    ThreadUnlockByFlags(TORV_LOCK_K);
    return rc;
}
uint32_t TorvGetUpdateNumFromMem(uint32_t *out) { return CounterFromMem("TorvGetUpdateNumFromMem", out, false); }
uint32_t TorvGetSharedMkUpdateNumFromMem(uint32_t *out) {
    return CounterFromMem("TorvGetSharedMkUpdateNumFromMem", out, true);
}

// Reads the counter from the named file instead of memory, so it runs no state check: only the
// running check, the null checks and lock K.
static uint32_t CounterFromFile(const char *name, const char *file, uint32_t *out, bool shared) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (file == nullptr || out == nullptr) {
        NLOG_PARAM(name);
        return TORV_E_PARAM;
    }
    ThreadLockByFlags(TORV_LOCK_K);
    rc = shared ? GetSharedMkUpdateNumberFromKsf(file, out) : GetKsfUpdateNumberFromKeystore(file, out);
    ThreadUnlockByFlags(TORV_LOCK_K);
    return rc;
}
uint32_t TorvGetUpdateNumFromFile(const char *file, uint32_t *out) {
    return CounterFromFile("TorvGetUpdateNumFromFile", file, out, false);
}
uint32_t TorvGetSharedMkUpdateNumFromFile(const char *file, uint32_t *out) {
    return CounterFromFile("TorvGetSharedMkUpdateNumFromFile", file, out, true);
}
