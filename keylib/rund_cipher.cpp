/* One-shot encryption and decryption, and the AES-GCM cores they use. */
#include <limits.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "nerit_util.h"
#include "rund_crypto.h"

namespace {

// Room beyond the input in each work buffer: enough for one 16-byte padding block or the 16-byte
// GCM tag.
constexpr uint32_t kWorkExtra = 32;
/* The largest input whose work buffer and OpenSSL lengths (int) stay in range. */
constexpr uint64_t kMaxInput = (uint64_t)INT_MAX - kWorkExtra;

bool IsGcm(uint32_t id) { return id == RUND_ALG_AES128_GCM || id == RUND_ALG_AES256_GCM; }

// Clears OpenSSL's error queue on every failure path so a later, unrelated call does not find
// these errors.
uint32_t Fail(uint32_t code) {
    ERR_clear_error();
    return code;
}

uint32_t EncryptCbcLike(uint32_t id, const uint8_t *key, const uint8_t *iv, const uint8_t *plain, uint32_t plainLen,
                        uint8_t *work, uint64_t workLen, uint32_t *produced) {
    const EVP_CIPHER *cipher = RundGetCipher(id);
    uint64_t block = RundSymmBlockSize(id);
    // Default EVP padding always adds up to a whole block: plainLen 20 with block 16 needs 32
    // bytes, and plainLen 32 needs 48. A counter mode with block size 1 needs plainLen + 1.
    uint64_t room = block * ((uint64_t)plainLen / block + 1);
    if (room > workLen) {
        NLOG(2, "The Input ciphertext buffer len is not enough on CBC after encrypt.");
        return TORV_E_BUFFER;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        NLOG(2, "CIPHER CTX creation failed on CBC");
        return Fail(TORV_E_CIPHER);
    }
    uint32_t rc = TORV_OK;
    int len1 = 0, len2 = 0;
    if (EVP_EncryptInit_ex(ctx, cipher, nullptr, key, iv) != 1) {
        NLOG(2, "Failed when the encryption ctx init on CBC");
        rc = TORV_E_CIPHER;
    } else if (EVP_EncryptUpdate(ctx, work, &len1, plain, (int)plainLen) != 1) {
        NLOG(2, "Failed when the encryption ctx Update on CBC");
        rc = TORV_E_CIPHER;
    } else if (EVP_EncryptFinal_ex(ctx, work + len1, &len2) != 1) {
        NLOG(2, "Failed when the encryption ctx Final on CBC");
        rc = TORV_E_CIPHER;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (rc != TORV_OK) return Fail(rc);
    *produced = (uint32_t)(len1 + len2);
    return TORV_OK;
}

uint32_t DecryptCbcLike(uint32_t id, const uint8_t *key, const uint8_t *iv, const uint8_t *cipherText,
                        uint32_t cipherLen, uint8_t *work, uint64_t workLen, uint32_t *produced) {
    const EVP_CIPHER *cipher = RundGetCipher(id);
    // Decryption never yields more than its input; one block of slack is kept for EVP's internal
    // buffering. With workLen = cipherLen + 32 from RundDecrypt this always holds.
    if ((uint64_t)cipherLen + RundSymmBlockSize(id) > workLen) {
        NLOG(2, "The input plaintext buffer len is not enough after decrypt.");
        return TORV_E_BUFFER;
    }
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        NLOG(2, "CIPHER CTX creation failed.");
        return Fail(TORV_E_CIPHER);
    }
    uint32_t rc = TORV_OK;
    int len1 = 0, len2 = 0;
    if (EVP_DecryptInit_ex(ctx, cipher, nullptr, key, iv) != 1) {
        NLOG(2, "Failed when the Decryption ctx init.");
        rc = TORV_E_CIPHER;
    } else if (EVP_DecryptUpdate(ctx, work, &len1, cipherText, (int)cipherLen) != 1) {
        NLOG(2, "Failed when the Decryption ctx Update.");
        rc = TORV_E_CIPHER;
    } else if (EVP_DecryptFinal_ex(ctx, work + len1, &len2) != 1) {
        NLOG(2, "Failed when the Decryption ctx Final.");
        rc = TORV_E_CIPHER;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (rc != TORV_OK) return Fail(rc);
    *produced = (uint32_t)(len1 + len2);
    return TORV_OK;
}

}  // namespace

// A tag shorter than 16 bytes is allowed and receives a truncated tag; ivLen and len are capped at
// INT_MAX because EVP takes them as int.
uint32_t RundEncryptAesGcm(uint32_t id, const uint8_t *key, uint32_t keyLen, const uint8_t *iv, uint32_t ivLen,
                           const uint8_t *plain, uint32_t len, uint8_t *out, uint32_t *outLen, uint8_t *tag,
                           uint32_t tagLen) {
    const EVP_CIPHER *cipher = IsGcm(id) ? RundGetCipher(id) : nullptr;
    if (cipher == nullptr || key == nullptr || iv == nullptr || plain == nullptr || out == nullptr ||
        outLen == nullptr || tag == nullptr || keyLen != RundSymmKeyLen(id) || ivLen == 0 || ivLen > INT_MAX ||
        len > INT_MAX || tagLen == 0 || tagLen > RUND_GCM_TAG_LEN)
        return TORV_E_CIPHER;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        NLOG(2, "CIPHER CTX creation failed on GCM");
        return Fail(TORV_E_CIPHER);
    }
    uint32_t rc = TORV_OK;
    int len1 = 0, len2 = 0;
    // The IV length must be set before the key and IV are given, so the cipher is chosen first
    // with no key, resized, and then keyed in a second init.
    if (EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) != 1) {
        NLOG(2, "Failed when the encryption ctx init on GCM");
        rc = TORV_E_CIPHER;
    } else if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, (int)ivLen, nullptr) != 1) {
        NLOG(2, "Failed when the encryption ctx ctrl on GCM");
        rc = TORV_E_CIPHER;
    } else if (EVP_EncryptInit_ex(ctx, nullptr, nullptr, key, iv) != 1) {
        NLOG(2, "Failed when the encryption ctx init on GCM");
        rc = TORV_E_CIPHER;
    } else if (EVP_EncryptUpdate(ctx, out, &len1, plain, (int)len) != 1) {
        NLOG(2, "Failed when the encryption ctx Update on GCM");
        rc = TORV_E_CIPHER;
    } else if (EVP_EncryptFinal_ex(ctx, out + len1, &len2) != 1) {
        NLOG(2, "Failed when the encryption ctx Final on GCM");
        rc = TORV_E_CIPHER;
    } else if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, (int)tagLen, tag) != 1) {
        NLOG(2, "Failed when the encryption ctx ctrl on GCM to get tag");
        rc = TORV_E_CIPHER;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (rc != TORV_OK) return Fail(rc);
    *outLen = (uint32_t)(len1 + len2);
    return TORV_OK;
}

uint32_t RundDecryptAesGcm(uint32_t id, const uint8_t *key, uint32_t keyLen, const uint8_t *iv, uint32_t ivLen,
                           const uint8_t *cipherText, uint32_t len, const uint8_t *tag, uint32_t tagLen, uint8_t *out,
                           uint32_t *outLen) {
    // Needs at least 16 tag bytes because exactly 16 are read below; a longer tag is accepted and
    // its extra bytes are ignored.
    if (tagLen < RUND_GCM_TAG_LEN) {
        NLOG(2, "Wrong Encryption input tag Length for AES_GCM oper");
        return TORV_E_CIPHER;
    }
    const EVP_CIPHER *cipher = IsGcm(id) ? RundGetCipher(id) : nullptr;
    if (cipher == nullptr || key == nullptr || iv == nullptr || cipherText == nullptr || tag == nullptr ||
        out == nullptr || outLen == nullptr || keyLen != RundSymmKeyLen(id) || ivLen == 0 || ivLen > INT_MAX ||
        len > INT_MAX)
        return TORV_E_CIPHER;
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        NLOG(2, "CIPHER CTX creation failed on GCM");
        return Fail(TORV_E_CIPHER);
    }
    // A writable copy of the tag, since the tag parameter is const and the set-tag control takes a
    // non-const buffer.
    uint8_t expected[RUND_GCM_TAG_LEN];
    for (uint32_t i = 0; i < RUND_GCM_TAG_LEN; ++i) expected[i] = tag[i];
    uint32_t rc = TORV_OK;
    int len1 = 0, len2 = 0;
    if (EVP_DecryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) != 1) {
        NLOG(2, "Failed when the Decryption ctx init on GCM");
        rc = TORV_E_CIPHER;
    } else if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, (int)ivLen, nullptr) != 1) {
        NLOG(2, "Failed when the Decryption ctx ctrl on GCM");
        rc = TORV_E_CIPHER;
    } else if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, iv) != 1) {
        NLOG(2, "Failed when the Decryption ctx init on GCM");
        rc = TORV_E_CIPHER;
    } else if (EVP_DecryptUpdate(ctx, out, &len1, cipherText, (int)len) != 1) {
        NLOG(2, "Failed when the Decryption ctx Update on GCM");
        rc = TORV_E_CIPHER;
    } else if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, RUND_GCM_TAG_LEN, expected) != 1) {
        NLOG(2, "Failed when the Decryption ctx ctrl on GCM");
        rc = TORV_E_CIPHER;
    } else if (EVP_DecryptFinal_ex(ctx, out + len1, &len2) != 1) {
        NLOG(2, "Failed when the Decryption Final");
        rc = TORV_E_CIPHER;
    }
    EVP_CIPHER_CTX_free(ctx);
    if (rc != TORV_OK) return Fail(rc);
    *outLen = (uint32_t)(len1 + len2);
    return TORV_OK;
}

// GCM output is the cipher text followed by the 16-byte tag, and CBC-like output is padded. The
// true size check is RundCopyOutput, so *cipherLen must cover that full length.
uint32_t RundEncrypt(uint32_t id, const uint8_t *key, uint32_t keyLen, const uint8_t *iv, uint32_t ivLen,
                     const uint8_t *plain, uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen) {
    // A rough first check only: GCM with plainLen 20 and *cipherLen 20 passes here, then fails at
    // the copy with TORV_E_BUFFER because 36 bytes are needed.
    if (cipherLen == nullptr || *cipherLen < plainLen) {
        NLOG(2, "Cipher buff len too small");
        return TORV_E_PARAM;
    }
    if (plainLen > kMaxInput) return TORV_E_PARAM;
    uint64_t workLen = (uint64_t)plainLen + kWorkExtra;
    uint8_t *work = static_cast<uint8_t *>(NMALLOC(workLen));
    if (work == nullptr) {
        NLOG(2, "Allocate Memory(size=%u) fail.", (unsigned)workLen);
        return TORV_E_NOMEM;
    }
    uint32_t rc = TORV_OK;
    uint32_t produced = 0;
    // Pointers are checked after the allocation, so this path also reaches the wipe and free at
    // the end.
    if (key == nullptr || iv == nullptr || plain == nullptr || cipher == nullptr) {
        rc = TORV_E_PARAM;
    } else if (IsGcm(id)) {
        if (RundGetCipher(id) == nullptr || keyLen != RundSymmKeyLen(id)) {
            NLOG(2, "Wrong Encryption key len.");
            rc = TORV_E_CIPHER;
        } else {
            // Cipher text goes to work[0, plainLen) and the tag right after it, so the work buffer
            // already holds cipher text followed by tag; the 32 spare bytes cover the 16-byte tag.
            rc = RundEncryptAesGcm(id, key, keyLen, iv, ivLen, plain, plainLen, work, &produced, work + plainLen,
                                   RUND_GCM_TAG_LEN);
            // GCM is a stream mode, so any length other than plainLen is treated as a failure.
            if (rc == TORV_OK && produced != plainLen) rc = TORV_E_CIPHER;
            // For plainLen 20 this gives 36 bytes to copy out. It is also set on failure, but it
            // is unused then because rc is not TORV_OK.
            produced = plainLen + RUND_GCM_TAG_LEN;
        }
    } else if (RundCheckKeyIvLen(id, keyLen, ivLen) != TORV_OK) {
        NLOG(2, "Wrong algId.");
        rc = TORV_E_CIPHER;
    } else {
        rc = EncryptCbcLike(id, key, iv, plain, plainLen, work, workLen, &produced);
    }
    if (rc == TORV_OK) {
        rc = RundCopyOutput(work, produced, cipher, cipherLen);
        if (rc != TORV_OK) NLOG(2, "RundEncrypt copy failed");
    }
    if (rc != TORV_OK) NLOG(2, "Above function return %lu", (unsigned long)rc);
    // Wiped whatever the outcome, since it may hold cipher text and the tag.
    NCLEARFREE(work, workLen);
    return rc;
}

// There is no early room check on *plainLen; RundCopyOutput reports TORV_E_BUFFER when the
// recovered plain text does not fit.
uint32_t RundDecrypt(uint32_t id, const uint8_t *key, uint32_t keyLen, const uint8_t *iv, uint32_t ivLen,
                     const uint8_t *cipherText, uint32_t cipherLen, uint8_t *plain, uint32_t *plainLen) {
    if (cipherLen > kMaxInput) return TORV_E_PARAM;
    uint64_t workLen = (uint64_t)cipherLen + kWorkExtra;
    uint8_t *work = static_cast<uint8_t *>(NMALLOC(workLen));
    if (work == nullptr) {
        NLOG(2, "Allocate Memory(size=%u) fail.", (unsigned)workLen);
        return TORV_E_NOMEM;
    }
    uint32_t rc = TORV_OK;
    uint32_t produced = 0;
    if (key == nullptr || iv == nullptr || cipherText == nullptr || plain == nullptr || plainLen == nullptr) {
        rc = TORV_E_PARAM;
    } else if (IsGcm(id)) {
        if (RundGetCipher(id) == nullptr || keyLen != RundSymmKeyLen(id)) {
            NLOG(2, "Wrong Encryption Keylen");
            rc = TORV_E_CIPHER;
        } else if (cipherLen < RUND_GCM_TAG_LEN) {
            rc = TORV_E_PARAM;
        } else {
            // The tag is the last 16 bytes: cipherLen 36 gives 20 data bytes, with the tag
            // starting at offset 20.
            uint32_t dataLen = cipherLen - RUND_GCM_TAG_LEN;
            rc = RundDecryptAesGcm(id, key, keyLen, iv, ivLen, cipherText, dataLen, cipherText + dataLen,
                                   RUND_GCM_TAG_LEN, work, &produced);
        }
    } else if (RundCheckKeyIvLen(id, keyLen, ivLen) != TORV_OK) {
        NLOG(2, "Wrong algId.");
        rc = TORV_E_CIPHER;
    } else {
        rc = DecryptCbcLike(id, key, iv, cipherText, cipherLen, work, workLen, &produced);
    }
    if (rc == TORV_OK) {
        // Reached only after a successful decrypt; on a GCM tag mismatch nothing is copied to
        // plain.
        rc = RundCopyOutput(work, produced, plain, plainLen);
        if (rc != TORV_OK) NLOG(2, "RundDecrypt copy fail");
    } else {
        NLOG(2, "OpensslDecrypt failed %lu", (unsigned long)rc);
    }
    NCLEARFREE(work, workLen); /* it held plain text */
    return rc;
}
