/* Algorithm checks and properties, the key store check, header checks and byte order of headers. */
#include <initializer_list>

#include "fenlock.h"
#include "gilp_internal.h"
#include "nerit_util.h"
#include "torv_frame.h"
#include "torv_mem.h"

// Gives 1 only when RUND classes algId as symmetric; any other kind, unknown included, is logged
// and gives 0.
uint32_t CheckIsSymAlg(uint32_t algId) {
    if (RundAlgIdToType(algId) == RUND_KIND_SYMM) return 1;
    NLOG(2, "[GILP] algType (%u) is not symmetric encrypt alg.", algId);
    return 0;
}

uint32_t CheckIsHmcAlg(uint32_t algId) {
    if (RundAlgIdToType(algId) == RUND_KIND_HMAC) return 1;
    NLOG(2, "[GILP] algType (%u) is not hmac alg.", algId);
    return 0;
}

// A hmacAlgId of 0 means no HMAC and passes. The short-circuit skips the HMAC test, and its log,
// when the cipher is not symmetric.
uint32_t CheckIsAlgValid(uint32_t cipherAlgId, uint32_t hmacAlgId) {
    return CheckIsSymAlg(cipherAlgId) && (hmacAlgId == 0 || CheckIsHmcAlg(hmacAlgId)) ? 1 : 0;
}

// Only the two AES-GCM ids match; GilpEncrypt refuses them and GilpGetMacLenForEncrypt reports a
// tag length for them.
uint32_t CheckIsGcmAlgId(uint32_t algId) {
    return algId == RUND_ALG_AES128_GCM || algId == RUND_ALG_AES256_GCM ? 1 : 0;
}

uint32_t CheckIsCbcAlgId(uint32_t algId) {
    return algId == RUND_ALG_AES128_CBC || algId == RUND_ALG_AES256_CBC || algId == RUND_ALG_SM4_CBC ? 1 : 0;
}

uint32_t CheckKsfV1(void) {
    /* The keystore may be replaced by another thread's call: read its version under thread lock 0. */
    uint32_t locked = GetLockStatus() == 1 ? (uint32_t)TORV_LOCK_K : (uint32_t)TORV_LOCK_NONE;
    // The lock is taken only when GetLockStatus() reports 1, and the unlock uses the same flags. A
    // failed read passes its own code on; versions outside 1 to 3 give TORV_E_VERSION_UNSUPPORTED.
    ThreadLockByFlags(locked);
    uint16_t version = 0;
    uint32_t rc = MemGetKsfVersion(&version);
    ThreadUnlockByFlags(locked);
    if (rc != TORV_OK) {
        NLOG(2, "get ksf version failed return %lu", (unsigned long)rc);
        return rc;
    }
    if (version < 1 || version > 3) {
        NLOG(2, "ksf version invalid(not v1) %hu", version);
        return TORV_E_VERSION_UNSUPPORTED;
    }
    return TORV_OK;
}

// Tests run in this order, and the first failure is returned: version exactly 1, hmacFlag 0 or 1,
// iterations exactly 1, a symmetric algId. The domain is not checked here.
uint32_t CheckCipherHeader(const GilpCipherHeader *header) {
    if (header->version != 1) {
        NLOG(2, "[GILP] Ciphertext version expect %u actually %u.", 1u, header->version);
        return TORV_E_TEXT_VERSION;
    }
    if (header->hmacFlag > 1) {
        NLOG(2, "[GILP] Hmac flag out of bounds.");
        return TORV_E_TEXT_FIELD;
    }
    if (header->iterations != 1) {
        NLOG(2, "[GILP] Iterator count out of bounds.");
        return TORV_E_TEXT_FIELD;
    }
    if (!CheckIsSymAlg(header->algId)) return TORV_E_TEXT_FIELD;
    return TORV_OK;
}

// The domain is compared first, so a header from another domain gives TORV_E_TEXT_DOMAIN even when
// its other fields are also wrong.
uint32_t CheckCipherHeaderDomain(uint32_t domain, const GilpCipherHeader *header) {
    if (header->domain != domain) {
        NLOG(2, "[GILP] Cipher header invalid with unexpected domain %u.", header->domain);
        return TORV_E_TEXT_DOMAIN;
    }
    return CheckCipherHeader(header);
}

// A symmetric id gets its key and IV lengths and a MAC length of 0. An HMAC id gets its MAC size,
// an IV length of 0 and a key length of GILP_WORK_KEY_ROOM, which also replaces a symmetric key
// length of 0.
uint32_t GilpGetAlgPropertyEx(uint32_t algId, uint32_t *type, uint32_t *keyLen, uint32_t *ivLen, uint32_t *macLen) {
    uint32_t kind = RundAlgIdToType(algId);
    if (kind == RUND_KIND_UNKNOWN) {
        NLOG(2, "[GILP] RUND Get algorithm types failed.");
        return TORV_E_ALG_UNSUPPORTED;
    }
    uint32_t key = kind == RUND_KIND_SYMM ? RundSymmKeyLen(algId) : 0;
    if (key == 0) key = GILP_WORK_KEY_ROOM;
    uint32_t iv = kind == RUND_KIND_SYMM ? RundSymmIvLen(algId) : 0;
    uint32_t mac = kind == RUND_KIND_HMAC ? RundHMACSize(algId) : 0;
    // All bounds are checked before any output is written, so a failure leaves the caller's values
    // as they were.
    if (key > GILP_WORK_KEY_ROOM) {
        NLOG(2, "[GILP] Length of key exceeds the limit, Actually %u.", key);
        return TORV_E_PARAM;
    }
    if (iv > GILP_MAX_IV) {
        NLOG(2, "[GILP] Length of IV exceeds the limit, Actually %u.", iv);
        return TORV_E_PARAM;
    }
    if (mac > GILP_MAX_MAC) {
        NLOG(2, "[GILP] Length of MAC exceeds the limit %d, Actually %u.", (int)GILP_MAX_MAC, mac);
        return TORV_E_PARAM;
    }
    if (type != nullptr) *type = kind;
    if (keyLen != nullptr) *keyLen = key;
    if (ivLen != nullptr) *ivLen = iv;
    if (macLen != nullptr) *macLen = mac;
    return TORV_OK;
}

// keyLen is written inside GilpGetAlgPropertyEx before the kind and length checks, so it can
// change even when this fails; macLen changes only on success.
uint32_t CheckHmacAlgAndBuffer(uint32_t algId, uint32_t textLen, uint32_t *keyLen, uint32_t *macLen) {
    uint32_t kind = 0, mac = 0;
    uint32_t rc = GilpGetAlgPropertyEx(algId, &kind, keyLen, nullptr, &mac);
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] Get algorithm property failed.");
    } else if (kind != RUND_KIND_HMAC) {
        NLOG(2, "[GILP] alg(%u) is out of bounds.", algId);
        rc = TORV_E_TEXT_FIELD;
    } else if (textLen < GILP_HMAC_HEADER_LEN + mac) {
        NLOG(2, "[GILP] Invalid parameter. Buffer for hmac text is not enough.");
        rc = TORV_E_TEXT_BUFFER;
    }
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] CheckHmacHeader failed.");
        return rc;
    }
    if (macLen != nullptr) *macLen = mac;
    return TORV_OK;
}

// A GCM cipher reports its tag length whatever hmacAlgId is; otherwise the length is 0 without
// HMAC, or that HMAC's size.
uint32_t GilpGetMacLenForEncrypt(uint32_t cipherAlgId, uint32_t hmacAlgId, uint32_t *out) {
    if (out == nullptr) {
        NLOG_PARAM("GilpGetMacLenForEncrypt");
        return TORV_E_PARAM;
    }
    if (CheckIsGcmAlgId(cipherAlgId)) {
        *out = RUND_GCM_TAG_LEN;
        return TORV_OK;
    }
    if (!CheckIsAlgValid(cipherAlgId, hmacAlgId)) return TORV_E_ALG_UNSUPPORTED;
    *out = hmacAlgId == 0 ? 0 : RundHMACSize(hmacAlgId);
    return TORV_OK;
}

// Reports the fixed upper bound, not a length for any particular algorithm.
uint32_t GilpGetHmacLen(uint32_t *out) {
    if (out == nullptr) {
        NLOG_PARAM("GilpGetHmacLen");
        return TORV_E_PARAM;
    }
    *out = GILP_HMAC_TEXT_MAX;
    return TORV_OK;
}

// direction is unused: the same swap serves both ways. Fields not listed, such as the IV and salt,
// are left as they are.
void GilpCvtGilpCipherHeaderByteOrder(GilpCipherHeader *header, uint32_t direction) {
    (void)direction;
    for (uint32_t *field : {&header->version, &header->hmacFlag, &header->domain, &header->algId, &header->keyId,
                            &header->iterations, &header->cipherLen})
        *field = NeritSwap32(*field);
}

void GilpCvtHmacTextHeaderByteOrder(HmacTextHeader *header, uint32_t direction) {
    (void)direction;
    for (uint32_t *field : {&header->version, &header->domain, &header->algId, &header->keyId, &header->iterations})
        *field = NeritSwap32(*field);
}

// The three counters are swapped here; the three date-time fields go through
// NeritCvtByteOrderForDateTime.
void GilpCvtFileHeaderByteOrder(GilpFileHeader *header, uint32_t direction) {
    (void)direction;
    header->version = NeritSwap32(header->version);
    header->plainBlock = NeritSwap32(header->plainBlock);
    header->cipherBlock = NeritSwap32(header->cipherBlock);
    NeritCvtByteOrderForDateTime(&header->encryptTime);
    NeritCvtByteOrderForDateTime(&header->first);
    NeritCvtByteOrderForDateTime(&header->second);
}

// Copies exactly GILP_CIPHER_HEADER_LEN bytes, so bytes must hold that many.
void GilpLoadCipherHeader(const uint8_t *bytes, GilpCipherHeader *header) {
    memcpy_s(header, sizeof(*header), bytes, GILP_CIPHER_HEADER_LEN);
    GilpCvtGilpCipherHeaderByteOrder(header, TORV_CVT_TO_HOST_ORDER);
}

// The struct is zeroed first, so any part past the GILP_HMAC_ATTR_LEN bytes copied stays zero.
void GilpLoadHmacAttr(const uint8_t *bytes, HmacTextHeader *header) {
    *header = HmacTextHeader{};
    memcpy_s(header, sizeof(*header), bytes, GILP_HMAC_ATTR_LEN);
    GilpCvtHmacTextHeaderByteOrder(header, TORV_CVT_TO_HOST_ORDER);
}

// Decodes and checks a local copy, so *header is written only when the header passes
// CheckCipherHeader.
uint32_t GilpGetCipherHeaderV1(const uint8_t *cipher, uint32_t len, GilpCipherHeader *header) {
    if (cipher == nullptr || header == nullptr) {
        NLOG_PARAM("GilpGetCipherHeaderV1");
        return TORV_E_PARAM;
    }
    if (len < GILP_CIPHER_HEADER_LEN) {
        NLOG(2, "[GILP] GILPV1 cipher header length should be %u, but %u.", (unsigned)GILP_CIPHER_HEADER_LEN, len);
        return TORV_E_CIPHER_HEADER;
    }
    GilpCipherHeader copy;
    GilpLoadCipherHeader(cipher, &copy);
    uint32_t rc = CheckCipherHeader(&copy);
    if (rc != TORV_OK) return rc;
    *header = copy;
    return TORV_OK;
}
