/*
 * Fills a buffer with random bytes under the lock kRngLock, taking them from NeritGetRandomNumber
 * when that reports 1 and otherwise from OpenSSL's private generator. On that fallback path,
 * OpenSSL is seeded with host entropy when the shared counter's low 23 bits are zero. Init and
 * UnInit do nothing; the counter can be read and set from outside.
 */
#include <openssl/rand.h>

#include "nerit_frame.h"
#include "nerit_util.h"
#include "rund_crypto.h"

namespace {
constexpr uint32_t kReseedMask = (1u << 23) - 1; /* fresh entropy every 2^23 calls, starting with the first */
constexpr unsigned long kEntropyLen = 64;
uint32_t g_rngCounter = 0;
constexpr int kRngLock = 2;
}  // namespace

uint32_t RundInitRng(void) { return TORV_OK; }
void RundUnInitRng(void) {}

uint32_t RundGetRngCounter(void) { return g_rngCounter; }
void RundSetRngCounter(uint32_t value) { g_rngCounter = value; }

uint32_t RundRandom(uint8_t *buffer, uint32_t len) {
    if (buffer == nullptr || len > INT32_MAX) return TORV_E_PARAM;
    NeritThreadLockById(kRngLock);
    if (NeritGetRandomNumber(buffer, len) == 1) {
        NeritThreadUnlockById(kRngLock);
        return TORV_OK;
    }
    // The counter advances only on the fallback path. Post-increment makes the first fallback draw
    // see 0 and reseed; the next reseed comes at 8388608 (0x800000 & kReseedMask == 0). Setting
    // the counter to 0 forces a reseed on the next fallback draw.
    uint32_t counter = g_rngCounter++;
    if ((counter & kReseedMask) == 0) {
        unsigned char *entropy = nullptr;
        if (!NeritGetEntropy(&entropy, kEntropyLen) || entropy == nullptr) {
            NeritThreadUnlockById(kRngLock);
            return TORV_E_CIPHER;
        }
        RAND_seed(entropy, (int)kEntropyLen);
        NeritCleanupEntropy(entropy, kEntropyLen);
    }
    int rc = RAND_priv_bytes(buffer, (int)len);
    NeritThreadUnlockById(kRngLock);
    if (rc != 1) {
        NLOG(2, "Call RundGetRandBytes failed %d", rc);
        return TORV_E_CIPHER;
    }
    return TORV_OK;
}
