/* Streaming encryption and decryption over a caller-held context. The final calls release the context
 * exactly once, whether they succeed or fail, except when a GCM final lacks room for its tag: then
 * the stream stays open so the caller can retry with a larger buffer. */
#include <limits.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "nerit_util.h"
#include "rund_crypto.h"

namespace {

// Slack added to the work buffers. It covers the up-to-one extra block an EVP update or final step
// can emit, since EVP_MAX_BLOCK_LENGTH is 32.
constexpr uint32_t kWorkExtra = 32;

// GCM differs in three ways here: the IV length is set separately, updates add no block of slack,
// and the final step deals in a tag.
bool IsGcm(uint32_t id) { return id == RUND_ALG_AES128_GCM || id == RUND_ALG_AES256_GCM; }

uint32_t Fail(uint32_t code) {
    ERR_clear_error();
    return code;
}

// The id is checked first, so an unknown algorithm yields TORV_E_CIPHER even when the pointers are
// null.
uint32_t CheckCipherParam(RundCtx **holder, uint32_t id, const uint8_t *key, const uint8_t *iv) {
    if (RundGetCipher(id) == nullptr) {
        NLOG(2, "Unknown AlgID %u.", id);
        return TORV_E_CIPHER;
    }
    if (holder == nullptr || key == nullptr || iv == nullptr) {
        NLOG(2, "Param check fail in openssl.");
        return TORV_E_PARAM;
    }
    return TORV_OK;
}

// Shared by both directions. Key and IV lengths must equal the algorithm's exact lengths. On
// success *holder owns a RundCtx holding the id and an EVP context; on any failure both are freed
// and *holder is left untouched.
uint32_t StreamInit(bool encrypt, RundCtx **holder, uint32_t id, const uint8_t *key, uint32_t keyLen,
                    const uint8_t *iv, uint32_t ivLen) {
    uint32_t rc = CheckCipherParam(holder, id, key, iv);
    if (rc != TORV_OK) {
        NLOG(2, encrypt ? "Wrong encryption check" : "Wrong decryption check.");
        return rc;
    }
    if (keyLen != RundSymmKeyLen(id) || ivLen != RundSymmIvLen(id)) {
        NLOG(2, encrypt ? "Wrong encryption IV len or Keylen." : "Wrong decryption IV len or Keylen.");
        return TORV_E_CIPHER;
    }
    RundCtx *record = static_cast<RundCtx *>(NMALLOC(sizeof(RundCtx)));
    if (record == nullptr) {
        NLOG(2, "%s allocate RundCtx memory failed.", encrypt ? "RundEncryptInit" : "RundDecryptInit");
        return TORV_E_NOMEM;
    }
    record->algId = id;
    record->evpCtx = EVP_CIPHER_CTX_new();
    const EVP_CIPHER *cipher = RundGetCipher(id);
    bool ok = false;
    if (record->evpCtx == nullptr) {
        NLOG(2, "CIPHER CTX creation failed.");
    } else if (IsGcm(id)) {
        // GCM needs three steps in this order: the cipher alone, then the IV length, then key and
        // IV. The IV length has to be fixed before the IV is supplied. The function pointer picks
        // the direction once.
        int (*init)(EVP_CIPHER_CTX *, const EVP_CIPHER *, ENGINE *, const unsigned char *, const unsigned char *) =
            encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
        if (init(record->evpCtx, cipher, nullptr, nullptr, nullptr) != 1)
            NLOG(2, encrypt ? "Failed when the encryption ctx init on GCM" : "Failed when the Decryption ctevpCtxx init on GCM");
        else if (EVP_CIPHER_CTX_ctrl(record->evpCtx, EVP_CTRL_GCM_SET_IVLEN, (int)ivLen, nullptr) != 1)
            NLOG(2, encrypt ? "Failed when the encryption ctx ctrl on GCM" : "Failed when the Decryption evpCtx ctrl on GCM");
        else if (init(record->evpCtx, nullptr, nullptr, key, iv) != 1)
            NLOG(2, encrypt ? "Failed when the encryption ctx init on GCM" : "Failed when the Decryption evpCtx init on GCM");
        else
            ok = true;
    } else {
        int rcInit = encrypt ? EVP_EncryptInit_ex(record->evpCtx, cipher, nullptr, key, iv)
                             : EVP_DecryptInit_ex(record->evpCtx, cipher, nullptr, key, iv);
        if (rcInit != 1)
            NLOG(2, encrypt ? "EVP_EncryptInit_ex failed." : "EVP_DecryptInit_ex failed.");
        else
            ok = true;
    }
    if (!ok) {
        // A null evpCtx from a failed allocation reaches here too; OpenSSL's free accepts null.
        EVP_CIPHER_CTX_free(record->evpCtx);
        NFREE(record);
        return Fail(TORV_E_CIPHER);
    }
    *holder = record;
    return TORV_OK;
}

// *outLen is the room on entry and the bytes written on return. The room must be at least inLen
// even when the direct path is not taken.
uint32_t StreamUpdate(bool encrypt, RundCtx *ctx, const uint8_t *in, uint32_t inLen, uint8_t *out,
                      uint32_t *outLen) {
    if (ctx == nullptr || ctx->evpCtx == nullptr || (in == nullptr && inLen != 0) || out == nullptr ||
        outLen == nullptr) {
        NLOG(2, encrypt ? "Param check fail in RundEncryptUpdate." : "Param check fail in RundDecryptUpdate.");
        return TORV_E_PARAM;
    }
    if (*outLen < inLen) {
        NLOG(2, encrypt ? "Cipher buff len too small" : "Plain buff len too small");
        return TORV_E_PARAM;
    }
    // Keeps inLen plus the slack within int, the length type of the EVP update calls.
    if (inLen > (uint32_t)INT_MAX - kWorkExtra) return TORV_E_PARAM;
    static const uint8_t kEmpty[1] = {0};
    const uint8_t *input = in ? in : kEmpty;
    int produced = 0;
    /* Room for whatever one step can yield (the input and one block): straight into the caller's
     * buffer. Less room: through a work buffer, so that nothing is written past the room given. */
    uint64_t mostOut = (uint64_t)inLen + (IsGcm(ctx->algId) ? 0 : RundSymmBlockSize(ctx->algId));
    // With a 16-byte block, inLen 100 and room 116 write straight into out. With room 100, the
    // data goes through a 132-byte work buffer, and the 96 bytes a fresh stream yields are copied
    // out.
    if (*outLen >= mostOut) {
        int rcEvp = encrypt ? EVP_EncryptUpdate(ctx->evpCtx, out, &produced, input, (int)inLen)
                            : EVP_DecryptUpdate(ctx->evpCtx, out, &produced, input, (int)inLen);
        if (rcEvp != 1) {
            NLOG(2, encrypt ? "EVP_EncryptUpdate failed %d." : "EVP_DecryptUpdate failed %d.", rcEvp);
            NLOG(2, encrypt ? "OpensslEncryptUpdate failed %lu" : "OpensslDecryptUpdate failed %lu",
                 (unsigned long)TORV_E_CIPHER);
            return Fail(TORV_E_CIPHER);
        }
        *outLen = (uint32_t)produced;
        return TORV_OK;
    }
    uint64_t workLen = (uint64_t)inLen + kWorkExtra;
    // The work buffer holds cipher output or plain text, so NCLEARFREE wipes it on every path
    // before freeing.
    uint8_t *work = static_cast<uint8_t *>(NMALLOC(workLen));
    if (work == nullptr) return TORV_E_NOMEM;
    int rcEvp = encrypt ? EVP_EncryptUpdate(ctx->evpCtx, work, &produced, input, (int)inLen)
                        : EVP_DecryptUpdate(ctx->evpCtx, work, &produced, input, (int)inLen);
    uint32_t rc = TORV_OK;
    if (rcEvp != 1) {
        NLOG(2, encrypt ? "EVP_EncryptUpdate failed %d." : "EVP_DecryptUpdate failed %d.", rcEvp);
        rc = Fail(TORV_E_CIPHER);
    } else {
        // Only the bytes actually produced go to RundCopyOutput, checked against the caller's room
        // in *outLen.
        rc = RundCopyOutput(work, (uint32_t)produced, out, outLen);
        if (rc != TORV_OK) NLOG(2, encrypt ? "RundEncryptUpdate copy fail" : "RundDecryptUpdate copy failed");
    }
    if (rc != TORV_OK)
        NLOG(2, encrypt ? "OpensslEncryptUpdate failed %lu" : "OpensslDecryptUpdate failed %lu", (unsigned long)rc);
    NCLEARFREE(work, workLen);
    return rc;
}

}  // namespace

// Frees the EVP context, then wipes and frees the record and nulls the holder. A null or
// already-freed holder returns TORV_E_PARAM.
uint32_t RundCipherFree(RundCtx **holder) {
    if (holder == nullptr || *holder == nullptr) return TORV_E_PARAM;
    EVP_CIPHER_CTX_free((*holder)->evpCtx);
    NCLEARFREE(*holder, sizeof(RundCtx));
    *holder = nullptr;
    return TORV_OK;
}

uint32_t RundEncryptInit(RundCtx **holder, uint32_t id, const uint8_t *key, uint32_t keyLen, const uint8_t *iv,
                         uint32_t ivLen) {
    return StreamInit(true, holder, id, key, keyLen, iv, ivLen);
}
uint32_t RundDecryptInit(RundCtx **holder, uint32_t id, const uint8_t *key, uint32_t keyLen, const uint8_t *iv,
                         uint32_t ivLen) {
    return StreamInit(false, holder, id, key, keyLen, iv, ivLen);
}
uint32_t RundEncryptUpdate(RundCtx *ctx, const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
    return StreamUpdate(true, ctx, in, inLen, out, outLen);
}
uint32_t RundDecryptUpdate(RundCtx *ctx, const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen) {
    return StreamUpdate(false, ctx, in, inLen, out, outLen);
}

// For GCM, out receives the tag and *outLen becomes RUND_GCM_TAG_LEN. For other ciphers, out
// receives the last padded block, up to one block.
uint32_t RundEncryptFinal(RundCtx **holder, uint8_t *out, uint32_t *outLen) {
    if (holder == nullptr || *holder == nullptr || (*holder)->evpCtx == nullptr) return TORV_E_PARAM;
    RundCtx *ctx = *holder;
    if (out == nullptr || outLen == nullptr) {
        RundCipherFree(holder);
        return TORV_E_PARAM;
    }
    uint32_t rc = TORV_OK;
    if (IsGcm(ctx->algId)) {
        // Checked before any EVP call, so a retry with a larger buffer finds the stream exactly as
        // it was.
        if (*outLen < RUND_GCM_TAG_LEN) {
            NLOG(2, "The Input ciphertext buffer len is not enough for AES_GCM.");
            return TORV_E_BUFFER; /* the stream stays open */
        }
        // GCM's final step yields no bytes here, but EVP still needs somewhere to write them.
        uint8_t none[EVP_MAX_BLOCK_LENGTH];
        int produced = 0;
        if (EVP_EncryptFinal_ex(ctx->evpCtx, none, &produced) != 1 ||
            EVP_CIPHER_CTX_ctrl(ctx->evpCtx, EVP_CTRL_GCM_GET_TAG, RUND_GCM_TAG_LEN, out) != 1) {
            NLOG(2, "EVP_EncryptFinal_ex failed %d.", 0);
            rc = Fail(TORV_E_CIPHER);
        } else {
            *outLen = RUND_GCM_TAG_LEN;
        }
    } else {
        uint8_t work[EVP_MAX_BLOCK_LENGTH + kWorkExtra]; /* a final step yields at most one block */
        int produced = 0;
        int rcEvp = EVP_EncryptFinal_ex(ctx->evpCtx, work, &produced);
        if (rcEvp != 1) {
            NLOG(2, "EVP_EncryptFinal_ex failed %d.", rcEvp);
            rc = Fail(TORV_E_CIPHER);
        } else {
            rc = RundCopyOutput(work, (uint32_t)produced, out, outLen);
            if (rc != TORV_OK) NLOG(2, "RundEncryptFinal copy fail");
        }
        NeritWipe(work, sizeof(work));
    }
    if (rc != TORV_OK) NLOG(2, "OpensslEncryptFinal failed %lu", (unsigned long)rc);
    RundCipherFree(holder);
    return rc;
}

// For GCM, out is read rather than written: it must carry the expected tag, which is set before
// the final step because EVP checks it there. A mismatch returns TORV_E_CIPHER, and success sets
// *outLen to 0 because no plain text comes out.
uint32_t RundDecryptFinal(RundCtx **holder, uint8_t *out, uint32_t *outLen) {
    if (holder == nullptr || *holder == nullptr || (*holder)->evpCtx == nullptr) return TORV_E_PARAM;
    RundCtx *ctx = *holder;
    if (out == nullptr || outLen == nullptr) {
        RundCipherFree(holder);
        return TORV_E_PARAM;
    }
    uint32_t rc = TORV_OK;
    if (IsGcm(ctx->algId)) {
        if (*outLen < RUND_GCM_TAG_LEN) {
            NLOG(2, "The Input plaintext buffer len is not enough for AES_GCM.");
            return TORV_E_BUFFER; /* the stream stays open */
        }
        uint8_t none[EVP_MAX_BLOCK_LENGTH];
        int produced = 0;
        if (EVP_CIPHER_CTX_ctrl(ctx->evpCtx, EVP_CTRL_GCM_SET_TAG, RUND_GCM_TAG_LEN, out) != 1) {
            NLOG(2, "Failed when the Decryption ctx ctrl on GCM");
            rc = Fail(TORV_E_CIPHER);
        } else if (EVP_DecryptFinal_ex(ctx->evpCtx, none, &produced) != 1) {
            NLOG(2, "Failed when the Decryption Final");
            rc = Fail(TORV_E_CIPHER);
        } else {
            *outLen = 0;
        }
    } else {
        uint8_t work[EVP_MAX_BLOCK_LENGTH + kWorkExtra];
        int produced = 0;
        // For padded ciphers this step removes and checks the padding; bad padding surfaces as
        // TORV_E_CIPHER.
        int rcEvp = EVP_DecryptFinal_ex(ctx->evpCtx, work, &produced);
        if (rcEvp != 1) {
            NLOG(2, "EVP_DecryptFinal_ex failed %d.", rcEvp);
            rc = Fail(TORV_E_CIPHER);
        } else {
            rc = RundCopyOutput(work, (uint32_t)produced, out, outLen);
            if (rc != TORV_OK) NLOG(2, "RundDecryptFinal copy failed");
        }
        NeritWipe(work, sizeof(work)); /* it held plain text */
    }
    if (rc != TORV_OK) NLOG(2, "OpensslDecryptFinal failed %lu", (unsigned long)rc);
    // Reached on success and on every failure after the room check, so the stream is closed once.
    RundCipherFree(holder);
    return rc;
}
