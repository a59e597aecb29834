/* Public calls on master keys. Each runs the frame of torv_frame.h around one call into the keystore
 * memory layer. */
#include "fenlock.h"
#include "nerit_frame.h"
#include "nerit_util.h"
#include "torv_api.h"
#include "torv_cfg.h"
#include "torv_frame.h"
#include "torv_mem.h"

namespace {

// Size of the local buffer TorvGetMkDetail copies a key into before the locks are released; the
// buffer is wiped before that call returns.
constexpr uint32_t kKeyBufLen = 128;
// Upper bound on advanceDays for TorvAutoCheckDomainLatestMk, in days.
constexpr uint32_t kMaxAdvanceDays = 3650000;

/* Running check, then the lock and the basic state check; on a failed check the lock is released. */
uint32_t EnterBasic(uint32_t flags) {
    // Used by the read-only calls that take lock K; the running check comes first, so a stopped
    // library never reaches the lock.
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    ThreadLockByFlags(flags);
    rc = MemCheckKsfMemAndCfg();
    if (rc != TORV_OK) ThreadUnlockByFlags(flags);
    return rc;
}

// Maps a set status to the notification kind: active to 0, to-be-active to 3, anything else to 1,
// inactive.
uint32_t KindOfStatus(uint8_t status) {
    if (status == TORV_MK_ACTIVE) return TORV_MK_CHANGE_ACTIVE;
    if (status == TORV_MK_TO_BE_ACTIVE) return TORV_MK_CHANGE_TO_BE_ACTIVE;
    return TORV_MK_CHANGE_INACTIVE;
}

}  // namespace

uint32_t TorvRegisterMkEx(uint32_t domainId, uint32_t keyId, const uint8_t *key, uint32_t keyLen) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    // A private domain id is refused with 278 before any lock is taken.
    rc = CheckPrivateDomain(domainId);
    if (rc != TORV_OK) return rc;
    if (key == nullptr || keyLen < 1 || keyLen > TORV_MK_MAX_KEY_LEN) {
        NLOG_PARAM("TorvRegisterMkEx");
        return TORV_E_PARAM;
    }
    ThreadLockByFlags(TORV_LOCK_KC);
    uint32_t shared = 0;
    // The domain-aware state check, 263 for an unknown domain, also yields shared, which the write
    // then receives.
    rc = MemCheckKsfMemAndCfgDomain(domainId, &shared);
    if (rc == TORV_OK) {
        // MemWriteBegin and MemWriteEnd bracket every key change; End runs even when Begin failed,
        // and the lock release follows it.
        rc = MemWriteBegin();
        if (rc == TORV_OK) rc = MemRegisterMkEx(domainId, keyId, shared, key, keyLen);
        MemWriteEnd();
    }
    ThreadUnlockByFlags(TORV_LOCK_KC);
    if (rc == TORV_OK) NLOG(0, "TorvRegisterMkEx success domain %u id %u", domainId, keyId);
    return rc;
}

uint32_t TorvCreateMkEx(uint32_t domainId, uint32_t *keyIdOut) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (keyIdOut == nullptr) {
        NLOG_PARAM("TorvCreateMkEx");
        return TORV_E_PARAM;
    }
    ThreadLockByFlags(TORV_LOCK_KC);
    uint32_t shared = 0;
    rc = MemCheckKsfMemAndCfgDomain(domainId, &shared);
    if (rc == TORV_OK) {
        rc = MemWriteBegin();
        uint32_t largest = 0;
        // The largest key id of the domain, the lookup TorvGetMaxMkId makes with type 2, here with
        // 0 as its first argument while this call holds both locks; a failed lookup counts as 0.
        if (GetEndMkIdByType(0, domainId, &largest, 2) != TORV_OK) largest = 0;
        // The lookup above runs even when MemWriteBegin failed, but its result is only used after
        // a successful begin.
        if (rc == TORV_OK) rc = MemCreateMkEx(domainId, largest, shared, keyIdOut);
        MemWriteEnd();
    }
    ThreadUnlockByFlags(TORV_LOCK_KC);
    if (rc == TORV_OK) NLOG(0, "TorvCreateMkEx success domain %u id %u", domainId, *keyIdOut);
    return rc;
}

uint32_t TorvActivateMk(uint32_t domainId, uint32_t keyId) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    ThreadLockByFlags(TORV_LOCK_KC);
    uint32_t shared = 0;
    rc = MemCheckKsfMemAndCfgDomain(domainId, &shared);
    NeritArr *changed = nullptr;
    if (rc == TORV_OK) {
        // Collects a TorvMkInfo for each key the activation touches; the array is finalised after
        // the release on every path.
        changed = NeritArrInitialize(0, (int32_t)sizeof(TorvMkInfo), 16, nullptr, NeritArrStdRemoveElement);
        if (changed == nullptr) {
            NLOG(2, "Array Initialize fail.");
            rc = TORV_E_NOMEM;
        }
    }
    TorvMkInfo before = {};
    if (rc == TORV_OK) {
        rc = MemWriteBegin();
        if (rc == TORV_OK) rc = MemActivateMk(domainId, keyId, shared, changed, &before);
        MemWriteEnd();
    }
    if (rc == TORV_OK) {
        // These notifications are raised while both locks are held; the activated key is reported
        // with kind 0, using the info MemActivateMk returned in before.
        NotifyMkChanged(&before, TORV_MK_CHANGE_ACTIVE);
        NLOG(0, "The MK (DomainId=%u, KeyId=%u) is activated, and other keys of this domain is deactivated.",
             domainId, keyId);
        // Every other key in the array is reported inactive, its status set to inactive first; the
        // activated key and null entries are skipped.
        for (int32_t i = 0; i < NeritArrGetCount(changed); ++i) {
            TorvMkInfo *info = static_cast<TorvMkInfo *>(NeritArrGetAt(changed, i));
            if (info == nullptr || info->keyId == keyId) continue;
            info->status = TORV_MK_INACTIVE;
            NotifyMkChanged(info, TORV_MK_CHANGE_INACTIVE);
        }
    }
    ThreadUnlockByFlags(TORV_LOCK_KC);
    NeritArrFinalize(changed);
    return rc;
}

uint32_t TorvSetMkStatus(uint32_t domainId, uint32_t keyId, uint8_t status) {
    // A status above TORV_MK_TO_BE_ACTIVE is refused before the running check.
    if (status > TORV_MK_TO_BE_ACTIVE) {
        NLOG_PARAM("TorvSetMkStatus");
        return TORV_E_PARAM;
    }
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    ThreadLockByFlags(TORV_LOCK_KC);
    uint32_t shared = 0, changed = 0;
    TorvMkInfo info = {};
    rc = MemCheckKsfMemAndCfgDomain(domainId, &shared);
    if (rc == TORV_OK) {
        rc = MemWriteBegin();
        if (rc == TORV_OK) rc = MemSetMkStatus(domainId, keyId, shared, status, &changed, &info);
        MemWriteEnd();
    }
    ThreadUnlockByFlags(TORV_LOCK_KC);
    // Notifies only when the memory layer reports an actual change, after the release, with the
    // kind from KindOfStatus.
    if (rc == TORV_OK && changed) {
        NotifyMkChanged(&info, KindOfStatus(status));
        NLOG(0, "The MK(DomainId=%u, KeyId=%u)'s status change to %hhu .", domainId, keyId, status);
    }
    return rc;
}

uint32_t TorvGetMkStatus(uint32_t domainId, uint32_t keyId, uint8_t *statusOut) {
    if (statusOut == nullptr) {
        NLOG_PARAM("TorvGetMkStatus");
        return TORV_E_PARAM;
    }
    // No parameter but the output pointer is checked here; the domain and key are looked up by
    // MemGetMkStatus.
    uint32_t rc = EnterBasic(TORV_LOCK_K);
    if (rc != TORV_OK) return rc;
    rc = MemGetMkStatus(domainId, keyId, statusOut);
    ThreadUnlockByFlags(TORV_LOCK_K);
    return rc;
}

uint32_t TorvRmvMk(uint32_t domainId, uint32_t keyId) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    ThreadLockByFlags(TORV_LOCK_KC);
    uint32_t shared = 0;
    TorvMkInfo info = {};
    rc = MemCheckKsfMemAndCfgDomain(domainId, &shared);
    if (rc == TORV_OK) {
        rc = MemWriteBegin();
        if (rc == TORV_OK) rc = MemRmvMk(domainId, keyId, shared, &info);
        MemWriteEnd();
    }
    // The success record is written before the release, the notification after it.
    if (rc == TORV_OK) NLOG(0, "TorvRmvMk success domain %u id %u", domainId, keyId);
    ThreadUnlockByFlags(TORV_LOCK_KC);
    if (rc == TORV_OK) {
        NotifyMkChanged(&info, TORV_MK_CHANGE_REMOVED);
        NLOG(0, "Del MK(DomainId=%u, KeyId=%u, KeyType=%u).", info.domainId, info.keyId, (unsigned)info.keyType);
    }
    return rc;
}

uint32_t TorvRmvMkByCount(uint32_t domainId, int32_t count, int32_t *removedOut) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (removedOut == nullptr) {
        NLOG_PARAM("TorvRmvMkByCount");
        return TORV_E_PARAM;
    }
    *removedOut = 0;
    // removedOut is zeroed before any state check, so every failure after the null check reports 0
    // removed.
    ThreadLockByFlags(TORV_LOCK_KC);
    uint32_t shared = 0;
    rc = MemCheckKsfMemAndCfgDomain(domainId, &shared);
    // writing records whether MemWriteBegin was tried, so MemWriteEnd is called exactly when it
    // was, even if the begin failed.
    bool writing = rc == TORV_OK;
    if (writing) rc = MemWriteBegin();
    int32_t n = rc == TORV_OK ? MemGetMkCountByDomain(domainId) : 0;
    // count must lie in 1 to n-1, so at least one key of the domain stays: with 5 keys, 4 removes
    // four and 5 is refused; an empty domain gives the no-key error before count is looked at.
    if (rc == TORV_OK && n < 1) {
        NLOG(2, "Input param invalid, mk miss in domain (%u).", domainId);
        rc = TORV_E_NO_MK;
    } else if (rc == TORV_OK && count < 1) {
        NLOG(2, "Input param invalid, rmvMkCount (%d) is too small", (int)count);
        rc = TORV_E_PARAM;
    } else if (rc == TORV_OK && count >= n) {
        NLOG(2, "Input param invalid, rmvMkCount (%d) is too big", (int)count);
        rc = TORV_E_PARAM;
    }
    TorvMkInfoList list = {nullptr, 0};
    if (rc == TORV_OK) {
        // The list has room for count infos; list.count goes in as count, and whatever the memory
        // layer leaves there is reported in *removedOut and drives the notifications.
        list.infos = static_cast<TorvMkInfo *>(NMALLOC((size_t)count * sizeof(TorvMkInfo)));
        if (list.infos == nullptr) {
            NLOG(2, "%s allocate rmvMkInfo mem failed.", "TorvRmvMkByCount");
            rc = TORV_E_NOMEM;
        }
        list.count = count;
    }
    if (rc == TORV_OK) rc = MemRmvMkByCount(domainId, shared, &list);
    if (writing) MemWriteEnd();
    ThreadUnlockByFlags(TORV_LOCK_KC);
    if (rc == TORV_OK) {
        *removedOut = list.count;
        for (int32_t i = 0; i < list.count; ++i) {
            const TorvMkInfo &info = list.infos[i];
            NotifyMkChanged(&info, TORV_MK_CHANGE_REMOVED);
            NLOG(0, "Del MK(DomainId=%u, KeyId=%u, KeyType=%u).", info.domainId, info.keyId, (unsigned)info.keyType);
        }
    }
    // The buffer is cleared before it is freed, with the size it was allocated with rather than
    // the count returned.
    if (list.infos != nullptr) NCLEARFREE(list.infos, (size_t)count * sizeof(TorvMkInfo));
    return rc;
}

int32_t TorvGetMkCount(void) {
    // -1 on any failed check; otherwise the count of keys across all domains.
    if (EnterBasic(TORV_LOCK_K) != TORV_OK) return -1;
    int32_t n = MemGetMkCount();
    ThreadUnlockByFlags(TORV_LOCK_K);
    return n;
}

int32_t TorvGetMkCountByDomain(uint32_t domainId) {
    if (EnterBasic(TORV_LOCK_K) != TORV_OK) return -1;
    int32_t n = MemGetMkCountByDomain(domainId);
    ThreadUnlockByFlags(TORV_LOCK_K);
    return n;
}

uint32_t TorvGetMk(int32_t index, TorvMkInfo *out) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    // Only a negative index is refused here; larger ones go to MemGetMkInfo as given.
    if (index < 0 || out == nullptr) {
        NLOG_PARAM("TorvGetMk");
        return TORV_E_PARAM;
    }
    ThreadLockByFlags(TORV_LOCK_K);
    rc = MemCheckKsfMemAndCfg();
    if (rc == TORV_OK) rc = MemGetMkInfo(index, out);
    ThreadUnlockByFlags(TORV_LOCK_K);
    return rc;
}

// Shared by the max and min getters: type 2 gives the largest id and 1 the smallest; the first
// argument is 1 here, where TorvCreateMkEx, holding the locks, passes 0, and this function takes
// no lock.
static uint32_t GetEndMkIdPublic(const char *name, uint32_t domainId, uint32_t *out, uint32_t type) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (out == nullptr) {
        NLOG_PARAM(name);
        return TORV_E_PARAM;
    }
    return GetEndMkIdByType(1, domainId, out, type);
}
uint32_t TorvGetMaxMkId(uint32_t domainId, uint32_t *out) { return GetEndMkIdPublic("TorvGetMaxMkId", domainId, out, 2); }
uint32_t TorvGetMinMkId(uint32_t domainId, uint32_t *out) { return GetEndMkIdPublic("TorvGetMinMkId", domainId, out, 1); }

uint32_t TorvGetMkDetail(uint32_t domainId, uint32_t keyId, TorvMkInfo *infoOut, uint8_t *keyBuf, uint32_t *keyLen) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (keyBuf == nullptr || keyLen == nullptr) {
        NLOG_PARAM("TorvGetMkDetail");
        return TORV_E_PARAM;
    }
    // Both locks are taken, as the expiry check below reads the grace days from the configuration.
    ThreadLockByFlags(TORV_LOCK_KC);
    rc = MemCheckKsfMemAndCfg();
    if (rc != TORV_OK) {
        ThreadUnlockByFlags(TORV_LOCK_KC);
        return rc;
    }
    uint8_t key[kKeyBufLen];
    uint32_t len = sizeof(key);
    TorvMkInfo info = {};
    // The key is read into the local buffer first; the caller's buffer is filled only after the
    // release.
    rc = MemGetMkDetail(domainId, keyId, &info, key, &len);
    NeritDateTime now = {};
    int32_t days = 0;
    if (!NeritGetUtcDateTime(&now)) {
        NLOG(2, "Get UTC fail.");
    } else if (!NeritDateTimeDiffDay(&info.expireTime, &now, &days)) {
        NLOG(2, "Date Dif fail.");
    } else if (days >= 0 && (uint32_t)days >= CfgGetGraceDaysAfterKeyExpired()) {
        uint8_t data[sizeof(TorvMkInfo) + sizeof(uint32_t)];
        uint32_t d = (uint32_t)days;
        if (memcpy_s(data, sizeof(data), &info, sizeof(info)) == 0 &&
            memcpy_s(data + sizeof(info), sizeof(uint32_t), &d, sizeof(d)) == 0)
            NeritNotify(TORV_NOTIFY_MK_EXPIRED, data, sizeof(data));
    }
    ThreadUnlockByFlags(TORV_LOCK_KC);
    if (rc == TORV_OK) {
        // keyLen is the caller's capacity on entry and the key length on success; a short buffer
        // fails with keyLen unchanged, and infoOut is optional.
        if (*keyLen < len) {
            NLOG(2, "Key buffer len must at least given %u, but %u", len, *keyLen);
            rc = TORV_E_BUFFER;
        } else if (memcpy_s(keyBuf, *keyLen, key, len) != 0) {
            NLOG(2, "copy memory fail.");
            rc = TORV_E_COPY;
        } else {
            *keyLen = len;
            if (infoOut != nullptr) *infoOut = info;
        }
    }
    // The local copy of the key is wiped on success and failure alike.
    NeritWipe(key, sizeof(key));
    return rc;
}

uint32_t TorvGetMkDetailByHash(const uint8_t *hash, uint32_t hashLen, TorvMkInfo *infoOut, uint8_t *keyBuf,
                               uint32_t *keyLen) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (hash == nullptr || keyBuf == nullptr || keyLen == nullptr) {
        NLOG_PARAM("TorvGetMkDetailByHash");
        return TORV_E_PARAM;
    }
    // hashLen must be exactly TORV_MK_HASH_LEN here, where TorvGetMkByIDHash accepts any length of
    // at least that.
    if (hashLen != TORV_MK_HASH_LEN) {
        NLOG(2, "hashLen must be given %u, but %u, so input-buff insufficient.", (unsigned)TORV_MK_HASH_LEN, hashLen);
        return TORV_E_HASH_LEN;
    }
    ThreadLockByFlags(TORV_LOCK_K);
    rc = MemCheckKsfMemAndCfg();
    if (rc == TORV_OK) rc = MemGetMkDetailByHash(hash, hashLen, infoOut, keyBuf, keyLen);
    ThreadUnlockByFlags(TORV_LOCK_K);
    if (rc != TORV_OK) {
        NLOG(2, "TorvGetMkDetailByHash, TORV not running.");
        return TORV_E_NOT_RUNNING;
    }
    return rc;
}

uint32_t TorvGetMkByIDHash(uint32_t domainId, uint32_t keyId, const uint8_t *hash, uint32_t hashLen, uint8_t *keyBuf,
                           uint32_t *keyLen) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    // A hashLen below TORV_MK_HASH_LEN is refused; a longer one is passed on as given.
    if (hash == nullptr || keyBuf == nullptr || keyLen == nullptr || hashLen < TORV_MK_HASH_LEN) {
        NLOG_PARAM("TorvGetMkByIDHash");
        return TORV_E_PARAM;
    }
    ThreadLockByFlags(TORV_LOCK_K);
    rc = MemCheckKsfMemAndCfg();
    if (rc == TORV_OK) rc = MemGetMkByIDHash(domainId, keyId, hash, hashLen, keyBuf, keyLen);
    ThreadUnlockByFlags(TORV_LOCK_K);
    return rc;
}

uint32_t TorvGetMkInfoByContent(const uint8_t *key, uint32_t keyLen, TorvMkInfo *out) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    // A keyLen above TORV_MK_MAX_KEY_LEN is refused before the lock is taken.
    if (key == nullptr || out == nullptr || keyLen > TORV_MK_MAX_KEY_LEN) {
        NLOG_PARAM("TorvGetMkInfoByContent");
        return TORV_E_PARAM;
    }
    ThreadLockByFlags(TORV_LOCK_K);
    rc = MemCheckKsfMemAndCfg();
    if (rc == TORV_OK) rc = MemGetMkInfoByContent(key, keyLen, out);
    ThreadUnlockByFlags(TORV_LOCK_K);
    if (rc != TORV_OK) {
        NLOG(2, "TorvGetMkInfoByContent, TORV not running.");
        return TORV_E_NOT_RUNNING;
    }
    return rc;
}

uint32_t TorvGetMkHash(uint32_t domainId, uint32_t keyId, uint8_t *hashOut, uint32_t *hashLen) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (hashOut == nullptr || hashLen == nullptr) {
        NLOG_PARAM("TorvGetMkHash");
        return TORV_E_PARAM;
    }
    ThreadLockByFlags(TORV_LOCK_K);
    rc = MemCheckKsfMemAndCfg();
    if (rc == TORV_OK) rc = MemGetMkHash(domainId, keyId, hashOut, hashLen);
    ThreadUnlockByFlags(TORV_LOCK_K);
    return rc;
}

uint32_t TorvPriGetActiveMk(uint32_t domainId, TorvKeyTypes types, TorvMkInfo *infoOut, uint8_t *keyBuf,
                            uint32_t *keyLen) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    /* The record holds three types: a count outside 1 to 3 would read past them. */
    if (keyBuf == nullptr || keyLen == nullptr || types.count < 1 || types.count > 3) {
        NLOG_PARAM("TorvPriGetActiveMk");
        return TORV_E_PARAM;
    }
    ThreadLockByFlags(TORV_LOCK_K);
    rc = MemCheckKsfMemAndCfg();
    if (rc == TORV_OK) rc = MemGetActiveMk(domainId, &types, infoOut, keyBuf, keyLen);
    ThreadUnlockByFlags(TORV_LOCK_K);
    if (rc != TORV_OK) {
        NLOG(2, "TorvGetActiveMk, TORV not running.");
        return TORV_E_NOT_RUNNING;
    }
    return rc;
}

uint32_t TorvGetActiveMk(uint32_t domainId, TorvMkInfo *infoOut, uint8_t *keyBuf, uint32_t *keyLen) {
    TorvKeyTypes types = {3, {3, 1, 2}};
    return TorvPriGetActiveMk(domainId, types, infoOut, keyBuf, keyLen);
}

uint32_t TorvGetActiveMkWithHash(uint32_t domainId, uint8_t *keyBuf, uint32_t *keyLen, uint32_t *keyIdOut,
                                 uint8_t *hashOut, uint32_t hashBufLen) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (keyBuf == nullptr || keyLen == nullptr || keyIdOut == nullptr || hashOut == nullptr) {
        NLOG_PARAM("TorvGetActiveMkWithHash");
        return TORV_E_PARAM;
    }
    ThreadLockByFlags(TORV_LOCK_K);
    rc = MemCheckKsfMemAndCfg();
    if (rc == TORV_OK) rc = MemGetActiveMkWithHash(domainId, keyBuf, keyLen, keyIdOut, hashOut, hashBufLen);
    ThreadUnlockByFlags(TORV_LOCK_K);
    return rc;
}

uint32_t TorvSetMkMaxCount(uint32_t max) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    // max must lie in 1 to TORV_MAX_MKS; the change takes both locks and the version check, like
    // the other configuration changes.
    if (max < 1 || max > TORV_MAX_MKS) {
        NLOG_PARAM("TorvSetMkMaxCount");
        return TORV_E_PARAM;
    }
    ThreadLockByFlags(TORV_LOCK_KC);
    rc = MemCheckKsfMemAndCfgEx();
    if (rc == TORV_OK) CfgSetMkMaxCount(max);
    ThreadUnlockByFlags(TORV_LOCK_KC);
    return rc;
}

uint32_t TorvRefreshMkMaskEx(void) {
    // Runs under lock K alone, after the basic state check of EnterBasic.
    uint32_t rc = EnterBasic(TORV_LOCK_K);
    if (rc != TORV_OK) return rc;
    rc = MemRefreshMkMaskEx();
    ThreadUnlockByFlags(TORV_LOCK_K);
    return rc;
}

uint32_t TorvAutoCheckDomainLatestMk(uint32_t domainId, int32_t advanceDays, uint32_t *needUpdate,
                                     TorvMkInfo *latestOut, int32_t *daysLeftOut) {
    // daysLeftOut is optional; the two other outputs are required.
    if (latestOut == nullptr || needUpdate == nullptr) {
        NLOG_PARAM("TorvAutoCheckDomainLatestMk");
        return TORV_E_PARAM;
    }
    // The unsigned cast also catches negative values: -1 becomes 4294967295, above 3650000, and is
    // refused.
    if ((uint32_t)advanceDays > kMaxAdvanceDays) {
        NLOG(2, "Advance update days (%d) can not smaller than zero or larger than 3650000.", (int)advanceDays);
        return TORV_E_PARAM;
    }
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    ThreadLockByFlags(TORV_LOCK_KC);
    // No shared flag is wanted here, only the domain check; needUpdate is cleared after it, so any
    // failure from here on leaves 0.
    rc = MemCheckKsfMemAndCfgDomain(domainId, nullptr);
    *needUpdate = 0;
    NeritDateTime now = {};
    if (rc == TORV_OK && !NeritGetUtcDateTime(&now)) {
        NLOG(2, "Get current UTC failed.");
        rc = TORV_E_TIME;
    }
    // An empty store gives the no-key error at once; a store with keys but none in this domain
    // gives it after the scan.
    if (rc == TORV_OK && MemGetMkCount() == 0) rc = TORV_E_NO_MK;
    bool found = false;
    int32_t keptDays = 0;
    TorvMkInfo kept = {};
    // Keeps the key of the domain with the most days left to expiry, ties keeping the earlier key;
    // a failed read or date diff sets rc and ends the loop.
    for (int32_t i = 0; rc == TORV_OK && i < MemGetMkCount(); ++i) {
        TorvMkInfo info = {};
        rc = MemGetMkInfo(i, &info);
        if (rc != TORV_OK || info.domainId != domainId) continue;
        int32_t days = 0;
        if (!NeritDateTimeDiffDay(&now, &info.expireTime, &days)) {
            NLOG(2, "cannot get the diff days");
            rc = TORV_E_DATE_DIFF;
        } else if (!found || days > keptDays) {
            found = true;
            keptDays = days;
            kept = info;
        }
    }
    if (rc == TORV_OK && !found) rc = TORV_E_NO_MK;
    // needUpdate is 1 when the latest key has advanceDays or fewer days left: with 20 days left,
    // advanceDays 30 gives 1 and 10 gives 0.
    if (rc == TORV_OK) {
        *latestOut = kept;
        if (daysLeftOut != nullptr) *daysLeftOut = keptDays;
        *needUpdate = advanceDays >= keptDays ? 1 : 0;
    }
    ThreadUnlockByFlags(TORV_LOCK_KC);
    return rc;
}
