/* Mask code: key material in memory is XORed with the first 128 bytes of a random 256-byte mask; a
 * 128-byte check (mask[i] XOR mask[128 + i]) catches a damaged mask. A mask that was never made, or
 * was wiped, never passes the check: masking must not silently turn into the identity. */
#include "nerit_util.h"
#include "rund_crypto.h"

namespace {
constexpr uint32_t kMaskLen = 256;
constexpr uint32_t kHalf = 128;
uint8_t g_mask[kMaskLen];
uint8_t g_check[kHalf];
bool g_made = false;

bool MaskIntact() {
    if (!g_made) return false;
    uint8_t diff = 0, any = 0;
    for (uint32_t i = 0; i < kHalf; ++i) {
        diff |= (uint8_t)((g_mask[i] ^ g_mask[kHalf + i]) ^ g_check[i]);
        any |= g_mask[i];
    }
    return diff == 0 && any != 0;
}

uint32_t Apply(const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *outLen) {
    if (data == nullptr || out == nullptr || outLen == nullptr || *outLen < len) return TORV_E_PARAM;
    if (!MaskIntact()) {
        NLOG(2, "xor check failed");
        return TORV_E_LOCK_OR_MASK;
    }
    *outLen = len;
    for (uint32_t i = 0; i < len; ++i) out[i] = (uint8_t)(data[i] ^ g_mask[i % kHalf]);
    return TORV_OK;
}
}  // namespace

uint32_t InitMaskCode(void) {
    g_made = false;
    if (RundRandom(g_mask, kMaskLen) != TORV_OK) {
        NLOG(2, "Other os get random number failed");
        NeritWipe(g_mask, kMaskLen);
        return 1;
    }
    for (uint32_t i = 0; i < kHalf; ++i) g_check[i] = (uint8_t)(g_mask[i] ^ g_mask[kHalf + i]);
    g_made = true;
    if (!MaskIntact()) { /* an all-zero masking half would hide nothing */
        UninitMaskCode();
        NLOG(2, "Other os get random number failed");
        return 1;
    }
    return TORV_OK;
}

void UninitMaskCode(void) {
    g_made = false;
    NeritWipe(g_mask, kMaskLen);
    NeritWipe(g_check, kHalf);
}

uint32_t ProtectData(const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *outLen) {
    return Apply(data, len, out, outLen);
}
uint32_t UnprotectData(const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *outLen) {
    return Apply(data, len, out, outLen);
}
uint32_t ProtectDataSameBuf(uint8_t *data, uint32_t len) {
    uint32_t room = len;
    return Apply(data, len, data, &room);
}
uint32_t UnprotectDataSameBuf(uint8_t *data, uint32_t len) {
    uint32_t room = len;
    return Apply(data, len, data, &room);
}
