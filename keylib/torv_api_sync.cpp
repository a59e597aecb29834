/* Public entries of master-to-agent synchronisation, in the library frame. */
#include "nerit_util.h"
#include "torv_frame.h"
#include "torv_mem.h"
#include "torv_mk.h"
#include "torv_sync.h"

namespace {

// Values PriTorvSysGetRole reports; each role may use only its own side's entries, and a role of
// any other value passes neither check.
enum : uint32_t { kRoleAgent = 0, kRoleMaster = 1 };

// Shared body of both agent entries. domainId picks whether one domain, taken from the message, is
// received or all are; domainOut is null for the all-domains entry.
uint32_t AgentRecvMkByDomain(uint32_t domainId, uint32_t *domainOut, NeritVoid *param, TorvSyncRecv recv) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (PriTorvSysGetRole() != kRoleAgent) {
        NLOG(2, "Operation can only be done by Agent.");
        return TORV_E_ROLE_OR_VERSION;
    }
    if (recv == nullptr) {
        NLOG_PARAM("AgentRecvMkByDomain");
        return TORV_E_PARAM;
    }
    // Both locks are held across the configuration check and the reception, since reception
    // changes the keystore.
    ThreadLockByFlags(TORV_LOCK_KC);
    rc = MemCheckKsfMemAndCfg();
    if (rc == TORV_OK) rc = MemAgentRecvMkByDomain(domainId, domainOut, param, recv); /* locks the files once received */
    ThreadUnlockByFlags(TORV_LOCK_KC);
    return rc;
}

}  // namespace

uint32_t TorvMasterSendMkByDomain(uint32_t domainId, NeritVoid *param, TorvSyncSend send) {
    uint32_t rc = CheckTorvRunning();
    if (rc != TORV_OK) return rc;
    if (PriTorvSysGetRole() != kRoleMaster) {
        NLOG(2, "Operation can only be done by Master.");
        return TORV_E_NOT_RUNNING_LOCKS;
    }
    if (send == nullptr) {
        NLOG_PARAM("TorvMasterSendMkByDomain");
        return TORV_E_PARAM;
    }
    ThreadLockByFlags(TORV_LOCK_KC);
    // An unknown domain fails here, before the keystore is checked or read.
    rc = CheckInputDomainIdAndType(domainId); /* reads the configuration: under its lock */
    if (rc != TORV_OK) NLOG(2, "invalid domain:%u, errno:%lu", domainId, (unsigned long)rc);
    if (rc == TORV_OK) rc = MemCheckKsfMemAndCfg();
    // Reloads the stored keystore under the locks, so keys that another process stored are sent
    // too.
    if (rc == TORV_OK) rc = MemReadNewest(); /* the keys another process stored go out too */
    if (rc == TORV_OK) rc = MemMasterSendMkByDomain(domainId, param, send);
    ThreadUnlockByFlags(TORV_LOCK_KC);
    return rc;
}

uint32_t TorvMasterSendAllMk(NeritVoid *param, TorvSyncSend send) {
    // TORV_DOMAIN_ALL makes the shared send path cover every domain.
    return TorvMasterSendMkByDomain(TORV_DOMAIN_ALL, param, send);
}

uint32_t TorvAgentRecvMkByDomain(uint32_t *domainOut, NeritVoid *param, TorvSyncRecv recv) {
    // The domain is taken from the received message and reported through domainOut.
    return AgentRecvMkByDomain(TORV_DOMAIN_OF_MESSAGE, domainOut, param, recv);
}

uint32_t TorvAgentRecvAllMk(NeritVoid *param, TorvSyncRecv recv) {
    return AgentRecvMkByDomain(TORV_DOMAIN_ALL, nullptr, param, recv);
}
