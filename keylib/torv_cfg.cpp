/*
 * Holds the process's one configuration in g_cfg: root-key settings, grace days, and a table of
 * domains sorted by id, each carrying its own table of key types sorted by key type. CfgDataInitEx
 * builds a complete new configuration with two built-in domains before swapping it in, so a failed
 * build leaves the old one in place. AddDomainToArray and AddDomainKeyTypeToArray insert in order,
 * so lookups can binary-search with the two Compare functions. The default root-key settings and
 * the key-count maximum live outside g_cfg and outlast its release.
 */
#include "torv_cfg.h"

#include "fenlock.h"
#include "nerit_util.h"

namespace {

// Null until CfgDataInitEx succeeds and again after CfgFreeTorvCfg; most Cfg functions test it
// first.
TorvCfg *g_cfg = nullptr;
// Only validity and rmkIter are copied into each configuration that CfgDataInitEx makes later, so
// changing this does not touch a live configuration.
TorvRkCfg g_defaultRkCfg = {TORV_DEFAULT_VALIDITY, TORV_DEFAULT_RMK_ITER, {0}};
// CfgFreeTorvCfg does not reset this, so a set maximum outlasts reinitialisation.
uint32_t g_mkCountMax = TORV_MAX_MKS;

// Remove callback of each domain's key-type table, whose elements are the buffers cloned in
// AddDomainKeyTypeToArray.
void RemoveKeyType(void *element, int32_t size) { NeritArrStdRemoveElement(element, size); }

// Remove callback of the domain table, also used to drop a node that was never inserted: it
// finalises the node's key-type table, then clears and frees the node; a negative size is cleared
// as 0.
void RemoveDomain(void *element, int32_t size) {
    TorvDomainNode *node = static_cast<TorvDomainNode *>(element);
    if (node == nullptr) return;
    node->keyTypes = NeritArrFinalize(node->keyTypes);
    NCLEARFREE(node, size > 0 ? (size_t)size : 0);
}

// The stack key fills only domainId, the one field CompareDomainCfg reads; a null configuration
// yields null.
TorvDomainNode *FindDomain(const TorvCfg *cfg, uint32_t domainId) {
    if (cfg == nullptr) return nullptr;
    TorvDomainCfg key = {};
    key.domainId = domainId;
    return static_cast<TorvDomainNode *>(NeritArrBinarySearch(cfg->domains, &key));
}

// Requires both the running state and a configuration, in that order, so a stopped library reports
// TORV_E_NOT_RUNNING even when a configuration exists.
uint32_t CfgCheckCfg() {
    if (PriTorvSysGetState() != TORV_STATE_RUNNING) {
        NLOG(2, "TORV not running.");
        return TORV_E_NOT_RUNNING;
    }
    if (g_cfg == nullptr) {
        NLOG(2, "The config memory does not exist");
        return TORV_E_NO_CFG;
    }
    return TORV_OK;
}

// Adds domains 0 (keyFrom 0) and 1 (keyFrom 1), then key type 3 with 32-byte keys and a 180-day
// life to each. All domains go in first because AddDomainKeyTypeToArray needs the domain to exist.
// A failed key-type add returns without cleanup, and the caller finalises the domains.
uint32_t MakeDefaultCfg4Domain(TorvCfg *cfg) {
    static const struct {
        uint32_t id;
        uint8_t keyFrom;
        const char *desc;
    } builtIn[] = {{0, 0, "Generate MK by TORV"}, {1, 1, "Register MK by APP"}};
    for (const auto &b : builtIn) {
        TorvDomainCfg domain = {};
        domain.domainId = b.id;
        domain.domainKeyFrom = b.keyFrom;
        if (strcpy_s(domain.desc, sizeof(domain.desc), b.desc) != 0) return TORV_E_COPY;
        uint32_t rc = AddDomainToArray(cfg, &domain);
        if (rc != TORV_OK) {
            NLOG(2, "AddDomainToArray failed : %lu.", (unsigned long)rc);
            cfg->domains = NeritArrFinalize(cfg->domains);
            return rc;
        }
    }
    // AddDomainKeyTypeToArray stores a clone, so this one stack struct can serve both domains.
    TorvKeyTypeCfg keyType = {};
    keyType.keyType = 3;
    keyType.keyLen = 32;
    keyType.KeyLifeDays = 180;
    for (const auto &b : builtIn) {
        uint32_t rc = AddDomainKeyTypeToArray(cfg, b.id, &keyType);
        if (rc != TORV_OK) return rc;
    }
    return TORV_OK;
}

}  // namespace

// Elements are TorvDomainNode, read here as TorvDomainCfg; this holds only while cfg stays the
// node's first member.
int CompareDomainCfg(const void *a, const void *b) {
    uint32_t x = (*static_cast<const TorvDomainCfg *const *>(a))->domainId;
    uint32_t y = (*static_cast<const TorvDomainCfg *const *>(b))->domainId;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// Key types are 16-bit and are compared without subtraction, so the sign of the result is always
// right.
int CompareKeyTypeCfg(const void *a, const void *b) {
    uint16_t x = (*static_cast<const TorvKeyTypeCfg *const *>(a))->keyType;
    uint16_t y = (*static_cast<const TorvKeyTypeCfg *const *>(b))->keyType;
    return x < y ? -1 : (x > y ? 1 : 0);
}

// On failure the half-built configuration is finalised and freed, and the caller gets
// TORV_E_DEFAULT_CFG.
uint32_t CfgDataInitEx(void) {
    TorvCfg *cfg = static_cast<TorvCfg *>(NMALLOC(sizeof(TorvCfg)));
    if (cfg == nullptr) {
        NLOG_PARAM("CfgDataInitEx");
        return TORV_E_PARAM;
    }
    cfg->rkCfg.validity = g_defaultRkCfg.validity;
    cfg->rkCfg.rmkIter = g_defaultRkCfg.rmkIter;
    cfg->graceDays = TORV_DEFAULT_GRACE_DAYS;
    if (MakeDefaultCfg4Domain(cfg) != TORV_OK) {
        NLOG(2, "Make DefaultCfg4Domain failed.");
        cfg->domains = NeritArrFinalize(cfg->domains);
        NCLEARFREE(cfg, sizeof(TorvCfg));
        return TORV_E_DEFAULT_CFG;
    }
    // The old configuration is freed only once the new one is complete.
    CfgFreeTorvCfg();
    g_cfg = cfg;
    return TORV_OK;
}

// Clears the struct before freeing it, then nulls g_cfg so later calls see no configuration rather
// than freed memory.
void CfgFreeTorvCfg(void) {
    if (g_cfg == nullptr) return;
    g_cfg->domains = NeritArrFinalize(g_cfg->domains);
    NCLEARFREE(g_cfg, sizeof(TorvCfg));
    g_cfg = nullptr;
}

uint32_t CfgIsCfgValid(void) { return g_cfg != nullptr ? 1 : 0; }
TorvCfg *CfgGet(void) { return g_cfg; }

// Changes only the template used by later initialisations; the live configuration keeps its
// settings.
uint32_t CfgSetDefaultRootKeyCfg(const TorvRkCfg *cfg) {
    if (cfg == nullptr) return TORV_E_PARAM;
    g_defaultRkCfg = *cfg;
    NLOG(0, "New default rootkey config set successfully.");
    return TORV_OK;
}

uint32_t CfgSetRootKeyCfg(const TorvRkCfg *cfg) {
    if (cfg == nullptr) return TORV_E_PARAM;
    if (g_cfg == nullptr) return TORV_E_NO_CFG;
    g_cfg->rkCfg = *cfg;
    return TORV_OK;
}

uint32_t CfgGetRootKeyCfg(TorvRkCfg *out) {
    if (out == nullptr) return TORV_E_PARAM;
    if (g_cfg == nullptr) return TORV_E_NO_CFG;
    *out = g_cfg->rkCfg;
    return TORV_OK;
}

// Falls back to the default of 60 days when no configuration exists.
uint32_t CfgGetGraceDaysAfterKeyExpired(void) {
    return g_cfg != nullptr ? g_cfg->graceDays : TORV_DEFAULT_GRACE_DAYS;
}
uint32_t GetMkCountMax(void) { return g_mkCountMax; }
void CfgSetMkMaxCount(uint32_t count) {
    g_mkCountMax = count;
    NLOG(0, "CfgSetMkMaxCount count %d", (int)count);
}

// The domain table is created with the first domain, so the limit of 1024 is tested only once a
// table exists. The node is built in full before the duplicate test; each failure after allocation
// releases it through RemoveDomain.
uint32_t AddDomainToArray(TorvCfg *cfg, const TorvDomainCfg *domain) {
    if (cfg == nullptr || domain == nullptr) {
        NLOG_PARAM("AddDomainToArray");
        return TORV_E_PARAM;
    }
    if (cfg->domains == nullptr) {
        cfg->domains = NeritArrInitialize(0, (int32_t)sizeof(TorvDomainNode), 16, CompareDomainCfg, RemoveDomain);
        if (cfg->domains == nullptr) {
            NLOG(2, "NeritArrInitialize() domaincfg array init failed.");
            return TORV_E_ARRAY;
        }
    } else if (NeritArrGetCount(cfg->domains) >= (int32_t)TORV_MAX_DOMAINS) {
        NLOG(2, "DomainNum (%d) cannot over %d", (int)NeritArrGetCount(cfg->domains), (int)TORV_MAX_DOMAINS);
        return TORV_E_TOO_MANY_DOMAINS;
    }
    TorvDomainNode *node = static_cast<TorvDomainNode *>(NMALLOC(sizeof(TorvDomainNode)));
    if (node == nullptr) {
        NLOG(2, "Allocate Memory(size=%u) fail.", (unsigned)sizeof(TorvDomainNode));
        return TORV_E_NOMEM;
    }
    node->keyTypes = NeritArrInitialize(0, (int32_t)sizeof(TorvKeyTypeCfg), 16, CompareKeyTypeCfg, RemoveKeyType);
    if (node->keyTypes == nullptr) {
        NLOG(2, "NeritArrInitialize() domain key type array init failed.");
        RemoveDomain(node, sizeof(TorvDomainNode));
        return TORV_E_ARRAY;
    }
    if (memcpy_s(&node->cfg, sizeof(node->cfg), domain, sizeof(*domain)) != 0) {
        RemoveDomain(node, sizeof(TorvDomainNode));
        return TORV_E_COPY;
    }
    if (FindDomain(cfg, domain->domainId) != nullptr) {
        NLOG(2, "The Domain (ID=%u) already existed.", domain->domainId);
        RemoveDomain(node, sizeof(TorvDomainNode));
        return TORV_E_DOMAIN_EXISTS;
    }
    // Inserting in sorted position keeps FindDomain's binary search valid.
    if (NeritArrAddOrderly(cfg->domains, node) < 0) {
        NLOG(2, "NeritArrAddOrderly failed.");
        RemoveDomain(node, sizeof(TorvDomainNode));
        return TORV_E_ARRAY;
    }
    return TORV_OK;
}

// Allows up to 16 key types per domain and rejects a duplicate keyType. The caller's struct is
// cloned, and the clone is cleared and freed if the ordered insert fails.
uint32_t AddDomainKeyTypeToArray(TorvCfg *cfg, uint32_t domainId, const TorvKeyTypeCfg *keyType) {
    if (cfg == nullptr || keyType == nullptr) {
        NLOG_PARAM("AddDomainKeyTypeToArray");
        return TORV_E_PARAM;
    }
    TorvDomainNode *node = FindDomain(cfg, domainId);
    if (node == nullptr) {
        NLOG(2, "The Domain(ID=%u) not exist", domainId);
        return TORV_E_NO_DOMAIN;
    }
    int32_t count = NeritArrGetCount(node->keyTypes);
    if (count >= (int32_t)TORV_MAX_KEYTYPES) {
        NLOG(2, "Each Domain's KeyType num(%d) cannot over %u", (int)count, (unsigned)TORV_MAX_KEYTYPES);
        return TORV_E_TOO_MANY_KEYTYPES;
    }
    if (NeritArrBinarySearch(node->keyTypes, keyType) != nullptr) {
        NLOG(2, "The KeyType(DomainId=%u, KeyType=%u) already existed.", domainId, (unsigned)keyType->keyType);
        return TORV_E_KEYTYPE_EXISTS;
    }
    void *copy = NeritBuffClone(keyType, sizeof(*keyType));
    if (copy == nullptr) {
        NLOG(2, "NERIT_CLONE_BUFF() failed.");
        return TORV_E_CLONE;
    }
    if (NeritArrAddOrderly(node->keyTypes, copy) < 0) {
        NCLEARFREE(copy, sizeof(*keyType));
        return TORV_E_ARRAY;
    }
    return TORV_OK;
}

// The scan stops at the first master key with a higher domainId, so it relies on mkArr being
// sorted by domainId. Existing keys of this id must share its origin: keys of domain 5 with
// keyFrom 1 make adding domain 5 with keyFrom 0 fail with TORV_E_KEY_ORIGIN.
uint32_t CfgAddDomainEx(const TorvDomainCfg *domain, const KsfMem *keystore) {
    if (domain == nullptr) return TORV_E_PARAM;
    const NeritArr *mks = keystore != nullptr ? keystore->mkArr : nullptr;
    for (int32_t i = 0; i < NeritArrGetCount(mks); ++i) {
        const MemMk *mk = static_cast<const MemMk *>(NeritArrGetAt(mks, i));
        if (mk == nullptr) {
            NLOG(2, "MK array memory access failed.");
            return TORV_E_ARRAY;
        }
        if (mk->info.domainId > domain->domainId) break;
        if (mk->info.domainId == domain->domainId && mk->info.keyFrom != domain->domainKeyFrom) {
            NLOG(2, "domainKeyFrom error (DomainId=%u, KeyId=%u)", mk->info.domainId, mk->info.keyId);
            return TORV_E_KEY_ORIGIN;
        }
    }
    // With no configuration, g_cfg is null and AddDomainToArray returns TORV_E_PARAM.
    uint32_t rc = AddDomainToArray(g_cfg, domain);
    if (rc == TORV_OK)
        NLOG(0, "New Domain (ID=%u keysfrom=%u domainType=%hhu) added.", domain->domainId,
             (unsigned)domain->domainKeyFrom, domain->domainType);
    return rc;
}

// A missing configuration is reported the same way as a missing domain; master keys of the domain
// are not examined here.
uint32_t CfgRmvDomainEx(uint32_t domainId) {
    TorvDomainCfg key = {};
    key.domainId = domainId;
    int32_t index = g_cfg != nullptr ? NeritArrBinarySearchAt(g_cfg->domains, &key) : -1;
    if (index < 0) {
        NLOG(1, "The domain(Id=%u) not existed", domainId);
        return TORV_E_NO_DOMAIN;
    }
    NeritArrRemoveAt(g_cfg->domains, index);
    NLOG(0, "Domain (ID=%u) deleted.", domainId);
    return TORV_OK;
}

// An unknown domain falls through the first search and is reported by AddDomainKeyTypeToArray as
// TORV_E_NO_DOMAIN.
uint32_t CfgAddDomainKeyTypeEx(uint32_t domainId, const TorvKeyTypeCfg *keyType) {
    if (keyType == nullptr) return TORV_E_PARAM;
    TorvKeyTypeCfg *found = nullptr;
    if (CfgSearchDomainKeyTypeCfg(domainId, keyType->keyType, nullptr, &found) == 1) {
        NLOG(2, "The KeyType (DomainId=%u, KeyType=%u) already exist.", domainId, (unsigned)keyType->keyType);
        return TORV_E_KEYTYPE_EXISTS;
    }
    uint32_t rc = AddDomainKeyTypeToArray(g_cfg, domainId, keyType);
    if (rc == TORV_OK)
        NLOG(0, "Domain keytype (domainID=%u, keytype=%u) added.", domainId, (unsigned)keyType->keyType);
    return rc;
}

uint32_t CfgRmvDomainKeyTypeEx(uint32_t domainId, uint16_t keyType) {
    TorvDomainNode *node = FindDomain(g_cfg, domainId);
    if (node == nullptr) {
        NLOG(2, "The Domain(Id=%u) not exist.", domainId);
        return TORV_E_NO_DOMAIN;
    }
    if (node->keyTypes == nullptr) {
        NLOG(2, "memory access fail.");
        return TORV_E_ARRAY;
    }
    TorvKeyTypeCfg key = {};
    key.keyType = keyType;
    int32_t index = NeritArrBinarySearchAt(node->keyTypes, &key);
    if (index < 0) {
        NLOG(2, "The KeyType(DomainId=%u, KeyType=%u) not exist.", domainId, (unsigned)keyType);
        return TORV_E_NO_KEYTYPE;
    }
    NeritArrRemoveAt(node->keyTypes, index);
    NLOG(0, "Domain keytype (domainID=%u, keytype=%u) deleted.", domainId, (unsigned)keyType);
    return TORV_OK;
}

// Points into the table and is valid only until the domain is removed or the configuration is
// freed.
const TorvDomainCfg *CfgFindDomain(uint32_t domainId) {
    const TorvDomainNode *node = FindDomain(g_cfg, domainId);
    return node != nullptr ? &node->cfg : nullptr;
}

int32_t CfgGetDomainCount(void) { return g_cfg != nullptr ? NeritArrGetCount(g_cfg->domains) : 0; }

// Copies the record out, so the result stays valid after the table changes.
uint32_t CfgGetDomain(int32_t index, TorvDomainCfg *out) {
    if (out == nullptr || g_cfg == nullptr) return TORV_E_PARAM;
    if (index >= NeritArrGetCount(g_cfg->domains)) return TORV_E_PARAM;
    const TorvDomainNode *node = static_cast<const TorvDomainNode *>(NeritArrGetAt(g_cfg->domains, index));
    if (node == nullptr) {
        NLOG(2, "memory access fail.");
        return TORV_E_ARRAY;
    }
    if (memcpy_s(out, sizeof(*out), &node->cfg, sizeof(node->cfg)) != 0) return TORV_E_COPY;
    return TORV_OK;
}

// The domain is looked up before type is checked, so an unknown domain with a null type returns
// TORV_E_NO_DOMAIN.
uint32_t CfgGetDomainType(uint32_t domainId, uint8_t *type) {
    const TorvDomainNode *node = FindDomain(g_cfg, domainId);
    if (node == nullptr) {
        NLOG(2, "Domain %u not found.", domainId);
        return TORV_E_NO_DOMAIN;
    }
    if (type == nullptr) return TORV_E_PARAM;
    *type = node->cfg.domainType;
    return TORV_OK;
}

// Returns 0 on every failure, including a stopped library, never an error code. domainOut is set
// once the domain is found even if the key type is not: with domain 0 present and key type 7
// absent, *domainOut is set, *keyTypeOut is null, and the result is 0.
uint32_t CfgSearchDomainKeyTypeCfg(uint32_t domainId, uint16_t keyType, TorvDomainCfg **domainOut,
                                   TorvKeyTypeCfg **keyTypeOut) {
    uint32_t rc = CfgCheckCfg();
    if (rc != TORV_OK) {
        NLOG(2, "CfgCheckCfg failed, ret %lu", (unsigned long)rc);
        return 0;
    }
    TorvDomainNode *node = FindDomain(g_cfg, domainId);
    if (node == nullptr) return 0;
    if (domainOut != nullptr) *domainOut = &node->cfg;
    if (keyTypeOut == nullptr) return 1;
    TorvKeyTypeCfg key = {};
    key.keyType = keyType;
    *keyTypeOut = static_cast<TorvKeyTypeCfg *>(NeritArrBinarySearch(node->keyTypes, &key));
    return *keyTypeOut != nullptr ? 1 : 0;
}
