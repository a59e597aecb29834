#include "torv_rootkey.h"

#include "fenlock.h"
#include "nerit_util.h"
#include "torv_cfg.h"
#include "torv_hardrk.h"

namespace {

uint32_t Rotl(uint32_t v, unsigned r) { return (v << r) | (v >> (32 - r)); }

/* Stores one 32-bit word of the component, least significant byte first, byte by byte through a
 * volatile pointer so that the compiler cannot merge the words back into one constant. */
void Put(uint8_t *out, unsigned word, uint32_t v) {
    volatile uint8_t *p = out + 4 * word;
    for (unsigned i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (8 * i));
}

/* The library's default component. Stores made under it stay readable as long as hosts keep the
 * default; a host that sets its own value must keep it for the life of its stores. It is never held
 * as one piece of data: it is assembled here, word by word and out of order, from values in the
 * instructions that each differ from the word they make, and lives only in the caller's buffer. */
void BuildDefaultComponent(uint8_t out[TORV_RK_COMPONENT_LEN]) {
    volatile uint32_t seed = 0x6b43a9b5u;
    uint32_t k = seed;
    Put(out, 5, 0xfa32c552u ^ Rotl(k, 16));
    Put(out, 2, 0xee47a6f1u ^ Rotl(k, 7));
    Put(out, 7, 0x05eb2c2au ^ Rotl(k, 22));
    Put(out, 0, 0x95750a54u ^ Rotl(k, 1));
    Put(out, 3, 0xb7b641b3u ^ Rotl(k, 10));
    Put(out, 6, 0xa67f4707u ^ Rotl(k, 19));
    Put(out, 1, 0x6acbe949u ^ Rotl(k, 4));
    Put(out, 4, 0x7ae914e2u ^ Rotl(k, 13));
}

/* A component the host handed over, held masked like other key material: XORed with a random pad of
 * its own (the process mask is made again at every start and reset, the setting must outlive both). */
uint8_t g_componentMasked[TORV_RK_COMPONENT_LEN];
uint8_t g_componentPad[TORV_RK_COMPONENT_LEN];
bool g_componentSet = false;

/* The component in use, in clear, into the caller's buffer (which the caller wipes). */
void ComponentInUse(uint8_t out[TORV_RK_COMPONENT_LEN]) {
    if (!g_componentSet) {
        BuildDefaultComponent(out);
        return;
    }
    for (uint32_t i = 0; i < TORV_RK_COMPONENT_LEN; ++i) out[i] = (uint8_t)(g_componentMasked[i] ^ g_componentPad[i]);
}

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
        TorvWipeRkComponent();
        return TORV_OK;
    }
    if (component == nullptr || len != TORV_RK_COMPONENT_LEN) return TORV_E_PARAM;
    TorvWipeRkComponent();
    if (RundRandom(g_componentPad, sizeof(g_componentPad)) != TORV_OK) {
        NLOG(2, "RundRandom() failed.");
        NeritWipe(g_componentPad, sizeof(g_componentPad));
        return TORV_E_RANDOM;
    }
    /* masked straight from the caller's bytes: no clear copy is made */
    for (uint32_t i = 0; i < TORV_RK_COMPONENT_LEN; ++i)
        g_componentMasked[i] = (uint8_t)(component[i] ^ g_componentPad[i]);
    g_componentSet = true;
    return TORV_OK;
}

void TorvWipeRkComponent(void) {
    NeritWipe(g_componentMasked, sizeof(g_componentMasked));
    NeritWipe(g_componentPad, sizeof(g_componentPad));
    g_componentSet = false;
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
    ComponentInUse(component);
    for (uint32_t i = 0; i < TORV_RK_COMPONENT_LEN; ++i)
        input[i] = (uint8_t)(rk->materialA[i] ^ rk->materialB[i] ^ component[i]);
    NeritWipe(component, sizeof(component));
    RundSalt salt = {rk->salt, sizeof(rk->salt), rk->rmkIter};
    uint32_t rc = RundPbkdf2(RUND_ALG_PBKDF2_SHA256, input, sizeof(input), &salt, rmk->len, rmk->data);
    NeritWipe(input, sizeof(input));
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
