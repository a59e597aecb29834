/* Configuration: root-key settings, grace days after a master key expired, the maximum number of
 * master keys, and the table of domains with their key types. One configuration per process, made at
 * initialisation (CfgDataInitEx) and released at finalisation (CfgFreeTorvCfg). Nothing here locks:
 * the public layer holds thread lock 1 (and 0 when it hands in the keystore). */
#ifndef TORV_CFG_H
#define TORV_CFG_H

#include "torv.h"
#include "torv_records.h"

enum : uint32_t {
    TORV_MAX_DOMAINS = 1024,
    TORV_MAX_KEYTYPES = 16,
    TORV_MAX_MKS = 4096,
    TORV_DEFAULT_VALIDITY = 3650,
    TORV_DEFAULT_RMK_ITER = 10000,
    TORV_DEFAULT_GRACE_DAYS = 60,
};

/* A domain as the configuration holds it: the 141 public bytes, then its key-type table. */
struct TorvDomainNode {
    TorvDomainCfg cfg;
    NeritArr *keyTypes; /* of TorvKeyTypeCfg, sorted by keyType */
};

struct TorvCfg {
    TorvRkCfg rkCfg;
    uint32_t graceDays;
    NeritArr *domains; /* of TorvDomainNode, sorted by domainId */
};

uint32_t CfgDataInitEx(void);
void CfgFreeTorvCfg(void);
uint32_t CfgIsCfgValid(void);
TorvCfg *CfgGet(void); /* the live configuration, or null */

uint32_t CfgSetDefaultRootKeyCfg(const TorvRkCfg *cfg);
uint32_t CfgSetRootKeyCfg(const TorvRkCfg *cfg);
uint32_t CfgGetRootKeyCfg(TorvRkCfg *out);
uint32_t CfgGetGraceDaysAfterKeyExpired(void);
uint32_t GetMkCountMax(void);
void CfgSetMkMaxCount(uint32_t count);

uint32_t AddDomainToArray(TorvCfg *cfg, const TorvDomainCfg *domain);
uint32_t AddDomainKeyTypeToArray(TorvCfg *cfg, uint32_t domainId, const TorvKeyTypeCfg *keyType);
uint32_t CfgAddDomainEx(const TorvDomainCfg *domain, const KsfMem *keystore);
uint32_t CfgRmvDomainEx(uint32_t domainId);
uint32_t CfgAddDomainKeyTypeEx(uint32_t domainId, const TorvKeyTypeCfg *keyType);
uint32_t CfgRmvDomainKeyTypeEx(uint32_t domainId, uint16_t keyType);

/* The domain's public record, or null (no log). */
const TorvDomainCfg *CfgFindDomain(uint32_t domainId);
int32_t CfgGetDomainCount(void);
uint32_t CfgGetDomain(int32_t index, TorvDomainCfg *out);
uint32_t CfgGetDomainType(uint32_t domainId, uint8_t *type);
/* 1 when found (the domain, and the key type when asked for); either output may be null. The outputs
 * point into the configuration. */
uint32_t CfgSearchDomainKeyTypeCfg(uint32_t domainId, uint16_t keyType, TorvDomainCfg **domainOut,
                                   TorvKeyTypeCfg **keyTypeOut);

int CompareDomainCfg(const void *a, const void *b);
int CompareKeyTypeCfg(const void *a, const void *b);

#endif
