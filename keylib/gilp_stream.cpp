/* Streaming encryption and decryption. The stream's HMAC (when it has one) runs over the plain text;
 * a GCM stream carries its 16-byte tag instead. A failing Update and every Final release the context. */
#include <openssl/crypto.h>

#include "fenlock.h"
#include "gilp_internal.h"
#include "nerit_util.h"

namespace {

// Frees the context and passes rc through, so each failure path is a single return.
uint32_t Release(GilpCipherCtx **ctx, uint32_t rc) {
    GilpFreeCipherCtx(ctx);
    return rc;
}

}  // namespace

// The HMAC part is released through GilpFreeHmacCtx, which accepts a null member for streams
// without HMAC.
void GilpFreeCipherCtx(GilpCipherCtx **ctx) {
    if (ctx == nullptr || *ctx == nullptr) return;
    if ((*ctx)->rund != nullptr) RundCipherFree(&(*ctx)->rund);
    GilpFreeHmacCtx(&(*ctx)->hmac);
    NCLEARFREE(*ctx, sizeof(GilpCipherCtx));
    *ctx = nullptr;
}

// Shared by both finals. CBC streams need an output buffer for the last block, and GCM or HMAC
// streams need a MAC buffer. macLenGiven is only a flag: encrypt passes whether macLen is
// non-null, decrypt whether macLen is nonzero.
uint32_t CheckDecryptParam(const GilpCipherHeader *header, const uint8_t *mac, uint32_t macLenGiven,
                           const uint8_t *data, const uint32_t *dataLen) {
    if (RundAlgIdToType(header->algId) != RUND_KIND_SYMM) {
        NLOG(2, "[GILP] cipherAlgId in header error.");
        return TORV_E_PARAM;
    }
    if (CheckIsCbcAlgId(header->algId) && (data == nullptr || dataLen == nullptr)) {
        NLOG(2, "[GILP] Invalid parameter, non-Null buffer pointer expected.");
        return TORV_E_PARAM;
    }
    if ((CheckIsGcmAlgId(header->algId) || header->hmacFlag == 1) && (mac == nullptr || !macLenGiven)) {
        NLOG(2, "[GILP] Invalid parameter, non-Null HMAC pointer expected.");
        return TORV_E_PARAM;
    }
    return TORV_OK;
}

// Writes the stream header that GilpDecryptInit later reads: the cipher header first, then, when
// an HMAC is used with a non-GCM cipher, its attributes at GILP_CIPHER_PREFIX_LEN.
uint32_t GilpEncryptInit(uint32_t domain, uint32_t cipherAlgId, uint32_t hmacAlgId, GilpCipherCtx **ctx,
                         uint8_t *streamHeader) {
    if (ctx == nullptr || streamHeader == nullptr) {
        NLOG_PARAM("GilpEncryptInit");
        return TORV_E_PARAM;
    }
    *ctx = nullptr;
    uint32_t rc = CheckKsfV1();
    if (rc != TORV_OK) return rc;
    GilpCipherCtx *context = static_cast<GilpCipherCtx *>(NMALLOC(sizeof(GilpCipherCtx)));
    if (context == nullptr) {
        NLOG(2, "[GILP] Memory for context allocate failed encrypt");
        return TORV_E_NOMEM;
    }
    *ctx = context;
    // The whole stream header is zeroed, so the HMAC area stays zero when no HMAC is written.
    memset_s(streamHeader, GILP_STREAM_HEADER_LEN, 0, GILP_STREAM_HEADER_LEN);
    uint8_t key[GILP_WORK_KEY_ROOM];
    uint32_t keyLen = sizeof(key), ivLen = 0;
    GilpCipherHeader &h = context->header;
    // Any nonzero hmacAlgId marks the stream as carrying an HMAC.
    rc = GilpFillCipherTextHeader(domain, cipherAlgId, hmacAlgId != 0 ? 1 : 0, &h, key, &keyLen, &ivLen);
    if (rc != TORV_OK) NLOG(2, "[GILP] Fill cipher text header failed.");
    if (rc == TORV_OK) {
        rc = RundEncryptInit(&context->rund, cipherAlgId, key, keyLen, h.iv, ivLen);
        if (rc != TORV_OK) {
            NLOG(2, "[GILP] RUND encrypt init failed %lu.", (unsigned long)rc);
            rc = TORV_E_ENCRYPT;
        }
    }
    NeritWipe(key, sizeof(key));
    if (rc == TORV_OK) {
        // The header is written with cipherLen 0, and GilpDecryptInit refuses any other value. The
        // running count in the context is never written out here.
        h.cipherLen = 0;
        GilpCipherHeader out = h;
        GilpCvtGilpCipherHeaderByteOrder(&out, TORV_CVT_TO_NET_ORDER);
        memcpy_s(streamHeader, GILP_STREAM_HEADER_LEN, &out, GILP_CIPHER_HEADER_LEN);
    }
    // A GCM stream relies on its tag, so even with hmacFlag set no separate HMAC is started.
    if (rc == TORV_OK && h.hmacFlag == 1 && !CheckIsGcmAlgId(cipherAlgId)) {
        GilpHmacAlgAttributes attr = {};
        rc = GilpGetHmacAlgAttr(domain, hmacAlgId, &attr);
        if (rc != TORV_OK) {
            NLOG(2, "GilpGetHmacAlgAttr() = %lu.", (unsigned long)rc);
        } else {
            // The attributes go into the stream header so the decrypting side can rebuild the same
            // HMAC key from the same bytes.
            memcpy_s(streamHeader + GILP_CIPHER_PREFIX_LEN, GILP_STREAM_HEADER_LEN - GILP_CIPHER_PREFIX_LEN, &attr,
                     GILP_HMAC_ATTR_LEN);
            rc = GilpHmacInit(domain, &attr, &context->hmac);
            if (rc != TORV_OK) NLOG(2, "[GILP] GILP HMAC calculation init failed.");
        }
        if (rc != TORV_OK) NLOG(2, "[GILP] DoGilpHmacInit failed %lu.", (unsigned long)rc);
    }
    if (rc != TORV_OK) return Release(ctx, rc);
    return TORV_OK;
}

// *cipherLen is the room on entry and the count written on return, and the room must be at least
// plainLen. Once ctx is valid, any failure releases the context.
uint32_t GilpEncryptUpdate(GilpCipherCtx **ctx, const uint8_t *plain, uint32_t plainLen, uint8_t *cipher,
                           uint32_t *cipherLen) {
    if (ctx == nullptr || *ctx == nullptr) {
        NLOG_PARAM("GilpEncryptUpdate");
        return TORV_E_PARAM;
    }
    if (plain == nullptr || cipher == nullptr || plainLen == 0 || cipherLen == nullptr || *cipherLen < plainLen ||
        plain == cipher) {
        NLOG_PARAM("GilpEncryptUpdate");
        return Release(ctx, TORV_E_PARAM);
    }
    GilpCipherCtx *context = *ctx;
    uint32_t rc = RundEncryptUpdate(context->rund, plain, plainLen, cipher, cipherLen);
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] RUND encrypt update failed %lu.", (unsigned long)rc);
        return Release(ctx, TORV_E_ENCRYPT);
    }
    // Adds up the cipher bytes produced across Update and Final in the host-order header.
    context->header.cipherLen += *cipherLen;
    if (context->hmac != nullptr) {
        rc = GilpHmacUpdate(&context->hmac, plain, plainLen);
        if (rc != TORV_OK) {
            NLOG(2, "[GILP] GILP HMAC calculation update failed.");
            return Release(ctx, rc);
        }
    }
    return TORV_OK;
}

// Once ctx is valid, the context is released on every path. For GCM, the tag goes to mac and
// *cipherLen is set to 0.
uint32_t GilpEncryptFinal(GilpCipherCtx **ctx, uint8_t *cipher, uint32_t *cipherLen, uint8_t *mac, uint32_t *macLen) {
    if (ctx == nullptr || *ctx == nullptr) {
        NLOG_PARAM("GilpEncryptFinal");
        return TORV_E_PARAM;
    }
    GilpCipherCtx *context = *ctx;
    if (CheckDecryptParam(&context->header, mac, macLen != nullptr, cipher, cipherLen) != TORV_OK)
        return Release(ctx, TORV_E_PARAM);
    uint32_t rc = TORV_OK;
    if (CheckIsGcmAlgId(context->header.algId)) {
        rc = RundEncryptFinal(&context->rund, mac, macLen);
        if (rc != TORV_OK) {
            NLOG(2, "[GILP] RUND encrypt final failed.");
            return Release(ctx, TORV_E_ENCRYPT);
        }
        if (cipherLen != nullptr) *cipherLen = 0;
        return Release(ctx, TORV_OK);
    }
    // When no output buffer is given (allowed for non-CBC), the last bytes go to this scratch
    // buffer and are dropped.
    uint8_t scratch[32];
    uint32_t scratchLen = sizeof(scratch);
    uint8_t *out = cipher != nullptr && cipherLen != nullptr ? cipher : scratch;
    uint32_t *outLen = cipher != nullptr && cipherLen != nullptr ? cipherLen : &scratchLen;
    rc = RundEncryptFinal(&context->rund, out, outLen);
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] RUND encrypt final failed.");
        rc = TORV_E_ENCRYPT;
    } else {
        context->header.cipherLen += *outLen;
        // *macLen is the room on entry. It is reset to 0 so a stream without HMAC reports no MAC,
        // and it is set to the MAC length only on success.
        if (macLen != nullptr) {
            uint32_t room = *macLen;
            *macLen = 0;
            if (context->hmac != nullptr) {
                // GilpHmacFinal frees the HMAC context and nulls context->hmac, so the Release
                // below does not free it twice.
                rc = GilpHmacFinal(&context->hmac, mac, &room);
                if (rc == TORV_OK) *macLen = room;
            }
        }
    }
    if (rc != TORV_OK) NLOG(2, "[GILP] DoDecryptAesCbcFinal failed.");
    return Release(ctx, rc);
}

// Loads the big-endian cipher header and checks its domain. Until *ctx is set, failures release
// only the local pointer, so the caller's *ctx stays null.
uint32_t GilpDecryptInit(uint32_t domain, GilpCipherCtx **ctx, const uint8_t *streamHeader) {
    if (ctx == nullptr || streamHeader == nullptr) {
        NLOG_PARAM("GilpDecryptInit");
        return TORV_E_PARAM;
    }
    *ctx = nullptr;
    uint32_t rc = CheckKsfV1();
    if (rc != TORV_OK) return rc;
    GilpCipherCtx *context = static_cast<GilpCipherCtx *>(NMALLOC(sizeof(GilpCipherCtx)));
    if (context == nullptr) {
        NLOG(2, "[GILP] Decrypt cipher context allocate failed.");
        return TORV_E_NOMEM;
    }
    GilpCipherHeader &h = context->header;
    GilpLoadCipherHeader(streamHeader, &h);
    rc = CheckCipherHeaderDomain(domain, &h);
    if (rc == TORV_OK && h.cipherLen != 0) {
        NLOG(2, "[GILP] Cipher len invalid %u.", h.cipherLen);
        rc = TORV_E_TEXT_FIELD;
    }
    if (rc != TORV_OK) return Release(&context, rc);
    *ctx = context;
    uint8_t key[GILP_WORK_KEY_ROOM];
    uint32_t keyLen = 0, ivLen = 0;
    // The key and IV lengths come from the algorithm named in the header, not from the caller.
    rc = GilpGetAlgPropertyEx(h.algId, nullptr, &keyLen, &ivLen, nullptr);
    if (rc == TORV_OK) {
        // The work key is derived again from the master key, salt and count named in the header.
        rc = GetWorkKeyByID(h.domain, h.keyId, h.iterations, h.salt, GILP_SALT_LEN, key, keyLen);
        if (rc != TORV_OK) NLOG(2, "[GILP] TORV get WK by keyId failed %lu.", (unsigned long)rc);
    }
    if (rc == TORV_OK && RundDecryptInit(&context->rund, h.algId, key, keyLen, h.iv, ivLen) != TORV_OK) {
        NLOG(2, "[GILP] RUND decrypt init failed.");
        rc = TORV_E_DECRYPT;
    }
    NeritWipe(key, sizeof(key));
    // The HMAC attributes are read from the same offset GilpEncryptInit wrote them to.
    if (rc == TORV_OK && h.hmacFlag == 1 && !CheckIsGcmAlgId(h.algId)) {
        GilpHmacAlgAttributes attr = {};
        memcpy_s(&attr, sizeof(attr), streamHeader + GILP_CIPHER_PREFIX_LEN, GILP_HMAC_ATTR_LEN);
        rc = GilpHmacInit(domain, &attr, &context->hmac);
        if (rc != TORV_OK) NLOG(2, "[GILP] Cipher text hmac verify init failed %lu.", (unsigned long)rc);
    }
    if (rc != TORV_OK) return Release(ctx, rc);
    return TORV_OK;
}

// Once ctx is valid, any failure releases the context. The HMAC takes only the plain bytes this
// call produced.
uint32_t GilpDecryptUpdate(GilpCipherCtx **ctx, const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                           uint32_t *plainLen) {
    if (ctx == nullptr || *ctx == nullptr) {
        NLOG_PARAM("GilpDecryptUpdate");
        return TORV_E_PARAM;
    }
    if (cipher == nullptr || plain == nullptr || plainLen == nullptr || cipherLen == 0 ||
        static_cast<const void *>(cipher) == static_cast<const void *>(plain)) {
        NLOG_PARAM("GilpDecryptUpdate");
        return Release(ctx, TORV_E_PARAM);
    }
    GilpCipherCtx *context = *ctx;
    uint32_t rc = RundDecryptUpdate(context->rund, cipher, cipherLen, plain, plainLen);
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] RUND decrypt update failed.");
        return Release(ctx, TORV_E_DECRYPT);
    }
    if (context->hmac != nullptr && *plainLen > 0) {
        rc = GilpHmacUpdate(&context->hmac, plain, *plainLen);
        if (rc != TORV_OK) {
            NLOG(2, "[GILP] Cipher text hmac verify update failed.");
            return Release(ctx, rc);
        }
    }
    return TORV_OK;
}

// For GCM, mac must be exactly RUND_GCM_TAG_LEN bytes: a shorter one gives TORV_E_PARAM and a
// longer one TORV_E_COPY. The context is released on every path once ctx is valid.
uint32_t GilpDecryptFinal(GilpCipherCtx **ctx, const uint8_t *mac, uint32_t macLen, uint8_t *plain,
                          uint32_t *plainLen) {
    if (ctx == nullptr || *ctx == nullptr) {
        NLOG_PARAM("GilpDecryptFinal");
        return TORV_E_PARAM;
    }
    GilpCipherCtx *context = *ctx;
    if (CheckDecryptParam(&context->header, mac, macLen != 0, plain, plainLen) != TORV_OK)
        return Release(ctx, TORV_E_PARAM);
    uint32_t rc = TORV_OK;
    if (CheckIsGcmAlgId(context->header.algId)) {
        if (macLen < RUND_GCM_TAG_LEN) {
            NLOG(2, "[GILP] GilpDecryptFinal tag buffer expect %u but %u.", (unsigned)RUND_GCM_TAG_LEN, macLen);
            return Release(ctx, TORV_E_PARAM);
        }
        if (macLen > RUND_GCM_TAG_LEN) {
            NLOG(2, "copy memory fail.");
            return Release(ctx, TORV_E_COPY);
        }
        uint8_t tag[RUND_GCM_TAG_LEN];
        uint32_t tagLen = sizeof(tag);
        // The tag is copied into a local buffer because RundDecryptFinal takes a writable pointer.
        memcpy_s(tag, sizeof(tag), mac, RUND_GCM_TAG_LEN);
        rc = RundDecryptFinal(&context->rund, tag, &tagLen);
        if (rc != TORV_OK) {
            NLOG(2, "[GILP] RUND decrypt final failed %lu.", (unsigned long)rc);
            return Release(ctx, TORV_E_DECRYPT);
        }
        if (plainLen != nullptr) *plainLen = 0;
        return Release(ctx, TORV_OK);
    }
    uint8_t scratch[32];
    uint32_t scratchLen = sizeof(scratch);
    uint8_t *out = plain != nullptr && plainLen != nullptr ? plain : scratch;
    uint32_t *outLen = plain != nullptr && plainLen != nullptr ? plainLen : &scratchLen;
    // Without a plain buffer, the final bytes go to scratch. They are still fed to the HMAC below,
    // so it covers every plain byte.
    rc = RundDecryptFinal(&context->rund, out, outLen);
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] RUND decrypt final failed %lu.", (unsigned long)rc);
        rc = TORV_E_DECRYPT;
    }
    if (rc == TORV_OK && context->hmac != nullptr) {
        if (*outLen > 0) {
            rc = GilpHmacUpdate(&context->hmac, out, *outLen);
            if (rc != TORV_OK) NLOG(2, "[GILP] Cipher text hmac verify update failed.");
        }
        uint8_t computed[GILP_MAX_MAC];
        uint32_t computedLen = sizeof(computed);
        if (rc == TORV_OK) {
            rc = GilpHmacFinal(&context->hmac, computed, &computedLen);
            if (rc != TORV_OK) NLOG(2, "[GILP] Cipher text hmac verify final failed %lu.", (unsigned long)rc);
        }
        // The stored MAC must have exactly the computed length before the bytes are compared in
        // constant time.
        if (rc == TORV_OK && (macLen != computedLen || CRYPTO_memcmp(computed, mac, computedLen) != 0)) {
            NLOG(2, "Verify hmac failed for HMAC is not same, calc len %u in len %u.", computedLen, macLen);
            rc = TORV_E_HMAC_MISMATCH;
        }
    }
    // scratch may hold dropped plain text, so it is wiped before return.
    NeritWipe(scratch, sizeof(scratch));
    if (rc != TORV_OK) NLOG(2, "[GILP] DoDecryptAesCbcFinal failed.");
    return Release(ctx, rc);
}
