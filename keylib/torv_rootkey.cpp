#include "torv_rootkey.h"

#include "fenlock.h"
#include "nerit_util.h"
#include "torv_cfg.h"
#include "torv_hardrk.h"

namespace {

/* The library's default component. Stores made under it stay readable as long as hosts keep the
 * default; a host that sets its own value must keep it for the life of its stores. */
const uint8_t kDefaultComponent[TORV_RK_COMPONENT_LEN] = {
    0x3e, 0x59, 0xf2, 0x43, 0x1f, 0x72, 0xf1, 0xde, 0x44, 0x7c, 0x93, 0x4f, 0x1e, 0x94, 0x10, 0xb9,
    0x8a, 0xb9, 0xdf, 0x0f, 0x11, 0xae, 0x87, 0x53, 0x1a, 0x1d, 0xd4, 0xeb, 0xc0, 0xfc, 0xb1, 0x68,
};
uint8_t g_component[TORV_RK_COMPONENT_LEN];
bool g_componentSet = false;

constexpr uint8_t kTagA = 0x01;
constexpr uint8_t kTagB = 0x02;
constexpr uint32_t kRandomLen = 64;

uint32_t CreateRkParameters(const NeritBuff *entropy, TorvKsfRk *rk) {
    uint8_t r[kRandomLen];
    uint32_t rc = TORV_OK;
    if (RundRandom(rk->salt, sizeof(rk->salt)) != TORV_OK || RundRandom(r, sizeof(r)) != TORV_OK) {
        NLOG(2, "RundRandom() failed.");
        rc = TORV_E_RANDOM;
    }
    const uint8_t *tags[2] = {&kTagA, &kTagB};
    uint8_t *materials[2] = {rk->materialA, rk->materialB};
    for (int i = 0; i < 2 && rc == TORV_OK; ++i) {
        NeritBuff list[3] = {{tags[i], 1}, {r, kRandomLen}, {nullptr, 0}};
        if (entropy != nullptr) list[2] = *entropy;
        NeritBuffOut out = {materials[i], 32};
        if (!NeritCreateHashCode(RUND_ALG_SHA256, list, 3, &out) || out.len != 32) {
            NLOG(2, "NeritCreateHashCode() fail.");
            rc = TORV_E_DIGEST;
        }
    }
    NeritWipe(r, sizeof(r));
    if (rc != TORV_OK) NLOG(2, "CreateRkParameters failed %lu", (unsigned long)rc);
    return rc;
}

}  // namespace

uint32_t TorvSetRkComponent(const uint8_t *component, uint32_t len) {
    int32_t state = PriTorvSysGetState();
    if (state == TORV_STATE_RUNNING || state == TORV_STATE_INITIALISING) return TORV_E_ALREADY_RUNNING;
    if (component == nullptr && len == 0) {
        NeritWipe(g_component, sizeof(g_component));
        g_componentSet = false;
        return TORV_OK;
    }
    if (component == nullptr || len != TORV_RK_COMPONENT_LEN) return TORV_E_PARAM;
    if (memcpy_s(g_component, sizeof(g_component), component, len) != 0) return TORV_E_COPY;
    g_componentSet = true;
    return TORV_OK;
}

void CvtByteOrderForKsfRk(TorvKsfRk *rk, uint32_t, uint16_t version) {
    if (rk == nullptr) return;
    rk->version = NeritSwap16(rk->version);
    rk->reserved0 = NeritSwap16(rk->reserved0);
    NeritCvtByteOrderForDateTime(&rk->createTime);
    NeritCvtByteOrderForDateTime(&rk->expireTime);
    rk->rmkIter = NeritSwap32(rk->rmkIter);
    rk->mkNum = NeritSwap32(rk->mkNum);
    if (IsKsfV2OrV3(version)) {
        rk->updateNum = NeritSwap32(rk->updateNum);
        rk->mkRecordLen = NeritSwap32(rk->mkRecordLen);
        rk->sharedMkUpdateNum = NeritSwap32(rk->sharedMkUpdateNum);
    }
}

uint32_t TorvCreateRootKey(const NeritBuff *entropy, uint16_t version, const TorvRkCfg *cfg, TorvKsfRk *rkOut,
                           KsfHardRk *hardRk) {
    if (rkOut == nullptr) {
        NLOG_PARAM("TorvCreateRootKey");
        return TORV_E_PARAM;
    }
    if (cfg == nullptr) {
        NLOG(2, "The config memory does not exist");
        return TORV_E_NO_CFG;
    }
    rkOut->version = version;
    rkOut->reserved0 = 0;
    uint32_t rc = SetLifeTime(cfg->validity, &rkOut->createTime, &rkOut->expireTime);
    if (rc != TORV_OK) {
        NLOG(2, "SetLifeTime failed %lu", (unsigned long)rc);
        return rc;
    }
    rkOut->rmkIter = cfg->rmkIter;
    rc = CreateRkParameters(entropy, rkOut);
    if (rc == TORV_OK && IsKsfV3(version)) rc = TorvHardRkNew(hardRk);
    if (rc != TORV_OK) {
        NeritWipe(rkOut, sizeof(*rkOut));
        return rc;
    }
    NLOG(0, "Root Key is generated.");
    return TORV_OK;
}

uint32_t TorvCheckRk(TorvKsfRk *rk, uint16_t version) {
    if (rk == nullptr) return TORV_E_PARAM;
    if (!IsValidKsfVersion(version)) {
        NLOG(2, "KSF version %hu is not correct.", version);
        return TORV_E_KSF_VERSION;
    }
    if (rk->mkNum > TORV_MAX_MKS) {
        NLOG(2, "KSF mkNum (%u) invalid, (MAX = %u).", rk->mkNum, (unsigned)TORV_MAX_MKS);
        return TORV_E_TOO_MANY_MKS;
    }
    bool network = IsKsfV2OrV3(version);
    if (network) CvtByteOrderForKsfRk(rk, TORV_CVT_TO_BIG_ENDIAN, version);
    NeritBuff list = {reinterpret_cast<const uint8_t *>(rk), TORV_RK_HASHED_LEN};
    uint32_t rc = NeritCheckIntegrity(RUND_ALG_SHA256, &list, 1, rk->hash, sizeof(rk->hash));
    if (rc != TORV_OK) NLOG(2, "KSF header integrity error.");
    if (network) CvtByteOrderForKsfRk(rk, TORV_CVT_TO_HOST, version);
    return rc;
}

uint32_t TorvSetRkHash(TorvKsfRk *rk, uint16_t version) {
    if (rk == nullptr) return TORV_E_PARAM;
    if (!IsValidKsfVersion(version)) return TORV_E_KSF_VERSION;
    bool network = IsKsfV2OrV3(version);
    if (network) CvtByteOrderForKsfRk(rk, TORV_CVT_TO_BIG_ENDIAN, version);
    NeritBuff list = {reinterpret_cast<const uint8_t *>(rk), TORV_RK_HASHED_LEN};
    NeritBuffOut out = {rk->hash, sizeof(rk->hash)};
    uint32_t ok = NeritCreateHashCode(RUND_ALG_SHA256, &list, 1, &out);
    if (network) CvtByteOrderForKsfRk(rk, TORV_CVT_TO_HOST, version);
    return ok ? (uint32_t)TORV_OK : (uint32_t)TORV_E_DIGEST;
}

uint32_t TorvMakeRmk(const TorvKsfRk *rk, NeritBuffOut *rmk) {
    if (rk == nullptr || rmk == nullptr || rmk->data == nullptr || rmk->len == 0) {
        NLOG_PARAM("TorvMakeRmk");
        return 0;
    }
    if (rk->rmkIter > TORV_MAX_RMK_ITER) {
        NLOG(2, "rmkIter (%u) exceeds the limit %u.", rk->rmkIter, (unsigned)TORV_MAX_RMK_ITER);
        return 0;
    }
    uint8_t component[TORV_RK_COMPONENT_LEN];
    uint8_t input[TORV_RK_COMPONENT_LEN];
    const uint8_t *source = g_componentSet ? g_component : kDefaultComponent;
    if (memcpy_s(component, sizeof(component), source, TORV_RK_COMPONENT_LEN) != 0) return 0;
    for (uint32_t i = 0; i < TORV_RK_COMPONENT_LEN; ++i)
        input[i] = (uint8_t)(rk->materialA[i] ^ rk->materialB[i] ^ component[i]);
    RundSalt salt = {rk->salt, sizeof(rk->salt), rk->rmkIter};
    uint32_t rc = RundPbkdf2(RUND_ALG_PBKDF2_SHA256, input, sizeof(input), &salt, rmk->len, rmk->data);
    NeritWipe(input, sizeof(input));
    NeritWipe(component, sizeof(component));
    if (rc != TORV_OK) {
        NLOG(2, "RundPbkdf2() failed %lu", (unsigned long)rc);
        NeritWipe(rmk->data, rmk->len);
        return 0;
    }
    return 1;
}

uint32_t TorvProtectRkMaterials(TorvKsfRk *rk) {
    if (rk == nullptr) return TORV_E_PARAM;
    uint32_t rc = ProtectDataSameBuf(rk->materialA, sizeof(rk->materialA));
    return rc != TORV_OK ? rc : ProtectDataSameBuf(rk->materialB, sizeof(rk->materialB));
}

uint32_t TorvUnprotectRkMaterials(TorvKsfRk *rk) {
    if (rk == nullptr) return TORV_E_PARAM;
    uint32_t rc = UnprotectDataSameBuf(rk->materialA, sizeof(rk->materialA));
    return rc != TORV_OK ? rc : UnprotectDataSameBuf(rk->materialB, sizeof(rk->materialB));
}
