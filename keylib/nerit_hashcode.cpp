/*
 * Computes one digest over a list of buffers through the Rund digest wrappers, and compares such a
 * digest with an expected value in constant time.
 */
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "nerit_util.h"
#include "rund_crypto.h"

uint32_t NeritCreateHashCode(uint32_t id, const NeritBuff *list, uint32_t count, NeritBuffOut *out) {
    // Returns 1 on success and 0 on any failure. A null list is allowed only with count 0, which
    // yields the digest of empty input.
    if (out == nullptr || out->data == nullptr || (list == nullptr && count != 0)) return 0;
    const EVP_MD *md = RundGetDigestMd(id);
    // The room check happens only when the id maps to a known digest here.
    if (md != nullptr && out->len < (uint32_t)EVP_MD_get_size(md)) return 0; /* no room for the digest */
    EVP_MD_CTX *ctx = nullptr;
    uint32_t rc = RundDigestInit(&ctx, id);
    if (rc != TORV_OK) {
        NLOG(2, "RundDigestInit failed %lu", (unsigned long)rc);
        return 0;
    }
    for (uint32_t i = 0; i < count; ++i) {
        // Null or zero-length entries are skipped, so they do not change the digest.
        if (list[i].data == nullptr || list[i].len == 0) continue;
        if (RundDigestUpdate(ctx, list[i].data, list[i].len) != TORV_OK) {
            RundDigestReleaseCtx(&ctx);
            return 0;
        }
    }
    uint32_t len = 0;
    if (RundDigestFinal(&ctx, out->data, &len) != TORV_OK) return 0;
    out->len = len;
    return 1;
}

uint32_t NeritCheckIntegrity(uint32_t id, const NeritBuff *list, uint32_t count, const uint8_t *expected,
                             uint32_t expectedLen) {
    // The work buffer is at least EVP_MAX_MD_SIZE so any digest fits; for example, an expectedLen
    // of 20 still allocates EVP_MAX_MD_SIZE bytes.
    uint64_t workLen = expectedLen < EVP_MAX_MD_SIZE ? EVP_MAX_MD_SIZE : expectedLen;
    uint8_t *work = static_cast<uint8_t *>(NMALLOC(workLen));
    if (work == nullptr) {
        NLOG(2, "Allocate memory(len=%u) fail.", expectedLen);
        return TORV_E_NOMEM;
    }
    NeritBuffOut out = {work, (uint32_t)workLen};
    uint32_t rc = TORV_OK;
    if (!NeritCreateHashCode(id, list, count, &out)) {
        NLOG(2, "Generate hash fail.");
        rc = TORV_E_DIGEST;
    } else if (expected == nullptr || out.len != expectedLen || CRYPTO_memcmp(work, expected, expectedLen) != 0) {
        rc = TORV_E_KSF_DIGEST;
    }
    NCLEARFREE(work, workLen);
    return rc;
}
