/* Cipher texts: GilpEncrypt writes one, GilpDecrypt checks and decrypts one. */
#include "fenlock.h"
#include "gilp_internal.h"
#include "nerit_util.h"

// The sum is taken in 64 bits, so a plainLen near UINT32_MAX is refused rather than wrapped. For
// plainLen 20, the rounding gives 16, and the added 32 leaves 48 bytes for cipher data.
uint32_t GilpGetCipherDataLen(uint32_t plainLen, uint32_t *out) {
    if (out == nullptr) {
        NLOG_PARAM("GilpGetCipherDataLen");
        return TORV_E_PARAM;
    }
    /* header and reserved bytes, a padding block, the longest HMAC text, 16 to spare */
    uint64_t need = (uint64_t)(plainLen & ~15u) + GILP_CIPHER_PREFIX_LEN + GILP_HMAC_TEXT_MAX + 32;
    if (need > UINT32_MAX) {
        NLOG(2, "[GILP] Plain text length %u cannot be described by a cipher text.", plainLen);
        return TORV_E_PARAM;
    }
    *out = (uint32_t)need;
    return TORV_OK;
}

uint32_t GilpEncrypt(uint32_t domain, uint32_t cipherAlgId, uint32_t hmacAlgId, const uint8_t *plain,
                     uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen) {
    if (CheckIsGcmAlgId(cipherAlgId)) return TORV_E_ALG_UNSUPPORTED;
    // Encryption never runs in place: plain and cipher must be different buffers.
    if (plain == nullptr || cipher == nullptr || cipherLen == nullptr || plain == cipher) {
        NLOG_PARAM("GilpEncryptPrepare");
        return TORV_E_PARAM;
    }
    uint32_t rc = CheckKsfV1();
    if (rc != TORV_OK) return rc;
    uint32_t need = 0;
    rc = GilpGetCipherDataLen(plainLen, &need);
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] Buffer input of plaintext is wrong .");
        return rc;
    }
    if (*cipherLen < need) {
        NLOG(2, "[GILP] Ciphertext buffer is not enough, ciphertextLen %u.", *cipherLen);
        return TORV_E_BUFFER;
    }
    // The whole worst-case area is zeroed, so reserved bytes and any room left after the finished
    // text are zero.
    memset_s(cipher, need, 0, need);
    GilpCipherHeader header = {};
    uint8_t key[GILP_WORK_KEY_ROOM];
    uint32_t keyLen = sizeof(key), ivLen = 0;
    rc = GilpFillCipherTextHeader(domain, cipherAlgId, hmacAlgId != 0 ? 1 : 0, &header, key, &keyLen, &ivLen);
    if (rc != TORV_OK) {
        NeritWipe(key, sizeof(key));
        NLOG(2, "[GILP] Fill cipher text header failed.");
        return rc;
    }
    // produced starts as the room after the prefix and comes back as the number of cipher bytes
    // written.
    uint32_t produced = need - GILP_CIPHER_PREFIX_LEN;
    rc = RundEncrypt(cipherAlgId, key, keyLen, header.iv, ivLen, plain, plainLen, cipher + GILP_CIPHER_PREFIX_LEN,
                     &produced);
    NeritWipe(key, sizeof(key));
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] RUND encrypt failed.");
        return TORV_E_ENCRYPT;
    }
    // The header can only be finished once cipherLen is known. It is converted and copied to the
    // front last.
    header.cipherLen = produced;
    uint32_t total = GILP_CIPHER_PREFIX_LEN + produced;
    if (header.hmacFlag == 1) {
        // The HMAC covers the plain text and goes right after the cipher bytes. On failure
        // *cipherLen is left unchanged.
        uint32_t hmacLen = need - total;
        rc = GilpHmac(domain, hmacAlgId, plain, plainLen, cipher + total, &hmacLen);
        if (rc != TORV_OK) {
            NLOG(2, "[GILP] Compute hmac failed.");
            return rc;
        }
        total += hmacLen;
    }
    GilpCvtGilpCipherHeaderByteOrder(&header, TORV_CVT_TO_NET_ORDER);
    memcpy_s(cipher, need, &header, GILP_CIPHER_HEADER_LEN);
    *cipherLen = total;
    return TORV_OK;
}

// Each step runs only while rc is TORV_OK, so every failure falls through to the same wipe and
// free at the end.
uint32_t GilpDecrypt(uint32_t domain, const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain, uint32_t *plainLen) {
    uint32_t rc = CheckKsfV1();
    if (rc != TORV_OK) return rc;
    if (cipher == nullptr || cipherLen < GILP_CIPHER_PREFIX_LEN || plain == nullptr || plainLen == nullptr ||
        cipher == plain) {
        NLOG_PARAM("GilpDecrypt");
        return TORV_E_PARAM;
    }
    GilpCipherHeader *header = static_cast<GilpCipherHeader *>(NMALLOC(sizeof(GilpCipherHeader)));
    if (header == nullptr) {
        NLOG(2, "[GILP] Memory for cipher head allocation failed.");
        return TORV_E_NOMEM;
    }
    GilpLoadCipherHeader(cipher, header);
    uint8_t key[GILP_WORK_KEY_ROOM];
    uint32_t kind = 0, keyLen = 0, ivLen = 0;
    rc = CheckCipherHeaderDomain(domain, header);
    /* Bounded against the bytes given, without a sum that could wrap. A stream mode encrypts an
     * empty text to no cipher byte; a block mode always writes at least its padding block. */
    bool empty = header->cipherLen == 0 && header->algId != RUND_ALG_SM4_CTR;
    if (rc == TORV_OK && (empty || header->cipherLen > cipherLen - GILP_CIPHER_PREFIX_LEN)) {
        NLOG(2, "[GILP] Cipher data length is invalid %u %u", header->cipherLen, cipherLen);
        rc = TORV_E_TEXT_FIELD;
    }
    if (rc == TORV_OK) rc = GilpGetAlgPropertyEx(header->algId, &kind, &keyLen, &ivLen, nullptr);
    if (rc == TORV_OK && kind != RUND_KIND_SYMM) {
        NLOG(2, "[GILP] algType(%u) is out of bounds.", kind);
        rc = TORV_E_TEXT_FIELD;
    }
    if (rc == TORV_OK) {
        rc = GetWorkKeyByID(header->domain, header->keyId, header->iterations, header->salt, GILP_SALT_LEN, key, keyLen);
        if (rc != TORV_OK) NLOG(2, "[GILP] Get WK by key id failed.");
    }
    if (rc == TORV_OK && *plainLen < header->cipherLen) {
        NLOG(2, "Plain-Buff size(%u) at least is %u", *plainLen, header->cipherLen);
        rc = TORV_E_BUFFER;
    }
    // room is kept apart from produced so that a failed HMAC check wipes the whole buffer, not
    // only the bytes decrypted.
    uint32_t room = *plainLen;
    uint32_t produced = room;
    if (rc == TORV_OK) {
        rc = RundDecrypt(header->algId, key, keyLen, header->iv, ivLen, cipher + GILP_CIPHER_PREFIX_LEN,
                         header->cipherLen, plain, &produced);
        if (rc != TORV_OK) {
            NLOG(2, "[GILP] RUND decrypt failed.");
            rc = TORV_E_DECRYPT;
        }
    }
    if (rc == TORV_OK && header->hmacFlag == 1) {
        uint32_t offset = GILP_CIPHER_PREFIX_LEN + header->cipherLen;
        // The MAC region is every byte after the cipher data; offset stays within cipherLen
        // because of the bound checked above.
        rc = GilpVerifyHmac(domain, plain, produced, cipher + offset, cipherLen - offset);
        if (rc != TORV_OK) {
            NLOG(2, "[GILP] Cipher text hmac verify failed.");
            /* Plain text that failed its check never reaches the caller. */
            NeritWipe(plain, room);
        }
    }
    if (rc == TORV_OK) *plainLen = produced;
    NeritWipe(key, sizeof(key));
    NFREE(header);
    return rc;
}
