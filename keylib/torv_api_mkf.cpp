/* Public entries of master-key files, in the library frame. */
#include "nerit_util.h"
#include "torv_frame.h"
#include "torv_mem.h"
#include "torv_mkf.h"

uint32_t TorvExportMkFileEx(uint16_t mkfVersion, const char *file, const uint8_t *password, uint32_t passwordLen,
                            uint32_t iterations) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (file == nullptr || password == nullptr || passwordLen == 0) {
        NLOG_PARAM("TorvExportMkFileEx");
        return TORV_E_PARAM;
    }
    if (mkfVersion != 1 && mkfVersion != 2) {
        NLOG(2, "Mkf version invalid, mkfVersion%hu", mkfVersion);
        return TORV_E_PARAM;
    }
    /* The keys are derived from the password before any lock is taken, as the import does: other
     * threads' and processes' key changes never wait for the derivation. */
    MkfExportKeys keys;
    rc = MkfPrepareExport(mkfVersion, password, passwordLen, iterations, &keys);
    if (rc != TORV_OK) return rc;
    ThreadLockByFlags(TORV_LOCK_KC); /* the keystore may be loaded again: both locks */
    rc = MemCheckKsfMemAndCfgEx();
    bool bracket = rc == TORV_OK;
    if (bracket) rc = MemExportBegin(file); /* the keys another process stored go out too */
    if (rc == TORV_OK) rc = MemExportMkFileEx(mkfVersion, file, &keys);
    if (bracket) MemWriteEnd();
    ThreadUnlockByFlags(TORV_LOCK_KC);
    return rc;
}

uint32_t TorvImportMkFileEx(const char *file, const uint8_t *password, uint32_t passwordLen) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (file == nullptr || password == nullptr || passwordLen == 0) {
        NLOG_PARAM("TorvImportMkFileEx");
        return TORV_E_PARAM;
    }
    return MemImportMkFileEx(file, password, passwordLen); /* takes its locks after the key derivation */
}
