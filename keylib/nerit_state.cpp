/*
 * Holds the library's single global state record (run state, role, hardware and backup flags, and
 * the library's own copies of up to three key store file names) behind plain getters and setters.
 * PriTorvSysInit fills it from an init parameter, copying the flags before the names because the
 * third-backup flag decides whether a third name is cloned. PriTorvSysUninit wipes the names and
 * zeroes every field. The rest of the file is pure predicates on the low 16 bits of a key store
 * file version and the domain filter compare.
 */
#include <string.h>

#include "nerit_util.h"

namespace {
struct TorvSysState {
    int32_t state;
    uint32_t role;
    uint32_t isHardware;
    uint32_t hasSoftLevelRk;
    uint32_t enableThirdBackup;
    uint32_t deleteKsfOnInitFailed;
    char *ksf[3]; /* master, backup, third backup: the library's own copies */
};
// Zero-initialised, so before any start the state is TORV_STATE_NONE, every flag is 0 and every
// name slot is null.
TorvSysState g_sys = {};

// Wipes each name before freeing it and nulls every slot, so a second call finds nothing to free;
// it runs before new names are cloned so a re-initialisation does not leak the old copies.
void FreeNames() {
    for (char *&name : g_sys.ksf) {
        if (name != nullptr) NCLEARFREE(name, strlen(name) + 2);
        name = nullptr;
    }
}
}  // namespace

void PriTorvSysSetState(int32_t state) { g_sys.state = state; }
int32_t PriTorvSysGetState(void) { return g_sys.state; }
void PriTorvSysSetRole(uint32_t role) {
    g_sys.role = role;
    NLOG(0, "NERIT role is set to the %u", role);
}
uint32_t PriTorvSysGetRole(void) { return g_sys.role; }
void PriTorvSysSetEnableThirdBackup(uint32_t v) { g_sys.enableThirdBackup = v; }
uint32_t PriTorvSysGetIsEnableThirdBackup(void) { return g_sys.enableThirdBackup; }
void PriTorvSysSetDeleteKsfOnInitFailed(uint32_t v) { g_sys.deleteKsfOnInitFailed = v; }
uint32_t PriTorvSysGetIsDeleteKsfOnInitFailed(void) { return g_sys.deleteKsfOnInitFailed; }
uint32_t PriTorvSysGetIsHardware(void) { return g_sys.isHardware; }
uint32_t PriTorvSysGetHasSoftLevelRk(void) { return g_sys.hasSoftLevelRk; }

// Only slots 0 and 1 are reachable here; the third name is read through PriTorvSysGetKsfBackupKsf.
const char *PriTorvSysGetKsf(uint32_t index) { return index < 2 ? g_sys.ksf[index] : nullptr; }
const char *PriTorvSysGetKsfBackupKsf(void) { return g_sys.ksf[2]; }

// All or nothing: if any clone fails, every slot is freed again and TORV_E_NOMEM is returned, so
// the record never holds a partial set of names.
uint32_t PriTorvSysInitKsfName(const TorvKsfName *names) {
    if (names == nullptr) return TORV_E_PARAM;
    FreeNames();
    g_sys.ksf[0] = NeritStringClone(names->master);
    g_sys.ksf[1] = NeritStringClone(names->backup);
    bool ok = g_sys.ksf[0] != nullptr && g_sys.ksf[1] != nullptr;
    // The third name is cloned only when enableThirdBackup is exactly 1, so that flag must be set
    // before this call; otherwise slot 2 stays null after FreeNames.
    if (ok && g_sys.enableThirdBackup == 1) {
        g_sys.ksf[2] = NeritStringClone(names->third);
        ok = g_sys.ksf[2] != nullptr;
    }
    if (!ok) {
        NLOG(2, "Allocate ksf memory failed.");
        FreeNames();
        return TORV_E_NOMEM;
    }
    return TORV_OK;
}

// The state and flags are stored even when the name copy then fails, and every name failure comes
// back as TORV_E_NOMEM, including a null ksfName that PriTorvSysInitKsfName reports as
// TORV_E_PARAM.
uint32_t PriTorvSysInit(int32_t state, const TorvInitParam *param) {
    if (param == nullptr) return TORV_E_PARAM;
    g_sys.state = state;
    g_sys.isHardware = param->isHardware;
    g_sys.hasSoftLevelRk = param->hasSoftLevelRk;
    PriTorvSysSetRole(param->role);
    g_sys.enableThirdBackup = param->enableThirdBackup;
    g_sys.deleteKsfOnInitFailed = param->deleteKsfOnInitFailed;
    uint32_t rc = PriTorvSysInitKsfName(param->ksfName);
    if (rc != TORV_OK) {
        NLOG(2, "Init key store file failed");
        return TORV_E_NOMEM;
    }
    return TORV_OK;
}

void PriTorvSysUninit(void) {
    FreeNames();
    // Runs after FreeNames so the wiped buffers are released before their pointers are dropped by
    // the reset.
    g_sys = TorvSysState{};
}

// Only the low half counts: 0x00020003 has low bits 3, so it is valid and passes IsKsfV3, while 0
// and 4 are both invalid.
int IsValidKsfVersion(uint32_t v) { return (v & 0xFFFF) >= 1 && (v & 0xFFFF) <= 3; }
int IsKsfV1(uint32_t v) { return (v & 0xFFFF) == 1; }
int IsKsfV2(uint32_t v) { return (v & 0xFFFF) == 2; }
int IsKsfV3(uint32_t v) { return (v & 0xFFFF) == 3; }
int IsKsfV1AndNotV2(uint32_t v) { return (v & 0xFFFF) == 1; }
int IsKsfV1OrV2(uint32_t v) { return (v & 0xFFFF) == 1 || (v & 0xFFFF) == 2; }
int IsKsfV2OrV3(uint32_t v) { return (v & 0xFFFF) == 2 || (v & 0xFFFF) == 3; }
// True for every low half except 1, so 0 and out-of-range versions also pass; callers wanting a
// real version must check IsValidKsfVersion first.
int IsSupportSyncMk(uint32_t v) { return (v & 0xFFFF) != 1; }
int CalcByNetWorkOrder(uint32_t v) { return (v & 0xFFFF) != 1; }

// The all-domains filter wins before any compare: domain 2057 with filter 2056 gives 2, with
// filter 2057 gives 0, and with filter 5 gives 1.
uint32_t TorvCompareDomain(uint32_t domain, uint32_t filter) {
    if (filter == TORV_DOMAIN_ALL) return 2;
    return domain == filter ? 0 : 1;
}
