/*
 * Maps the library's algorithm ids to OpenSSL EVP ciphers and digests and derives key, IV, block
 * and MAC sizes from those objects instead of fixed tables. RundAlgIdToType sorts ids into kinds;
 * the digest, HMAC and PBKDF2 lookups use the kind as a gate and then the offset from the family's
 * SHA-256 id to pick SHA-256, -384 or -512. Every size helper returns 0 when no cipher or digest
 * exists. RundCheckKeyIvLen and RundCopyOutput are the shared checks the one-shot ciphers run
 * before and after their work.
 */
#include <limits.h>
#include <openssl/evp.h>

#include "fenlock.h"
#include "nerit_util.h"
#include "rund_crypto.h"

// SM4 ids are classed symmetric even in builds without SM4; RundGetCipher then returns null, so
// the kind alone does not prove a cipher is usable.
uint32_t RundAlgIdToType(uint32_t id) {
    switch (id) {
        case RUND_ALG_AES128_CBC: case RUND_ALG_AES256_CBC: case RUND_ALG_AES128_GCM:
        case RUND_ALG_AES256_GCM: case RUND_ALG_SM4_CBC: case RUND_ALG_SM4_CTR:
            return RUND_KIND_SYMM;
        case RUND_ALG_HMAC_SHA256: case RUND_ALG_HMAC_SHA384: case RUND_ALG_HMAC_SHA512:
            return RUND_KIND_HMAC;
        case RUND_ALG_PBKDF2_SHA256: case RUND_ALG_PBKDF2_SHA384: case RUND_ALG_PBKDF2_SHA512:
            return RUND_KIND_PBKDF2;
        case RUND_ALG_SHA256: case RUND_ALG_SHA384: case RUND_ALG_SHA512:
            return RUND_KIND_DIGEST;
        default:
            return RUND_KIND_UNKNOWN;
    }
}

const EVP_CIPHER *RundGetCipher(uint32_t id) {
    switch (id) {
        case RUND_ALG_AES128_CBC: return EVP_aes_128_cbc();
        case RUND_ALG_AES256_CBC: return EVP_aes_256_cbc();
        case RUND_ALG_AES128_GCM: return EVP_aes_128_gcm();
        case RUND_ALG_AES256_GCM: return EVP_aes_256_gcm();
#ifndef OPENSSL_NO_SM4
        case RUND_ALG_SM4_CBC: return EVP_sm4_cbc();
        case RUND_ALG_SM4_CTR: return EVP_sm4_ctr();
#endif
        default: return nullptr; /* unknown, or SM4 in a build without it */
    }
}

// which is the offset within a family: 0, 1 or 2; anything else yields null.
static const EVP_MD *MdOfSha(uint32_t which) {
    switch (which) {
        case 0: return EVP_sha256();
        case 1: return EVP_sha384();
        case 2: return EVP_sha512();
        default: return nullptr;
    }
}

const EVP_MD *RundGetDigestMd(uint32_t id) {
    // The kind gate keeps the subtraction in range because each family's three ids are
    // consecutive: 1029 gives 1029 - 1028 = 1, SHA-384, while 2052 fails the gate instead of
    // wrapping.
    return RundAlgIdToType(id) == RUND_KIND_DIGEST ? MdOfSha(id - RUND_ALG_SHA256) : nullptr;
}
const EVP_MD *RundGetHmacMd(uint32_t id) {
    return RundAlgIdToType(id) == RUND_KIND_HMAC ? MdOfSha(id - RUND_ALG_HMAC_SHA256) : nullptr;
}
const EVP_MD *RundGetPbkdf2Md(uint32_t id) {
    return RundAlgIdToType(id) == RUND_KIND_PBKDF2 ? MdOfSha(id - RUND_ALG_PBKDF2_SHA256) : nullptr;
}

uint32_t RundSymmKeyLen(uint32_t id) {
    const EVP_CIPHER *c = RundGetCipher(id);
    // 0 stands for "no such cipher", so callers must look up the cipher, as RundCheckKeyIvLen
    // does, before trusting a zero length.
    return c ? (uint32_t)EVP_CIPHER_get_key_length(c) : 0;
}
uint32_t RundSymmIvLen(uint32_t id) {
    const EVP_CIPHER *c = RundGetCipher(id);
    return c ? (uint32_t)EVP_CIPHER_get_iv_length(c) : 0;
}
uint32_t RundSymmBlockSize(uint32_t id) {
    const EVP_CIPHER *c = RundGetCipher(id);
    return c ? (uint32_t)EVP_CIPHER_get_block_size(c) : 0;
}
uint32_t RundHMACSize(uint32_t id) {
    const EVP_MD *md = RundGetHmacMd(id);
    return md ? (uint32_t)EVP_MD_get_size(md) : 0;
}

// Checks run in order cipher, IV, key: AES-256-CBC needs a 16-byte IV and a 32-byte key. GCM is
// never sent here by the one-shot paths, which check only its key length.
uint32_t RundCheckKeyIvLen(uint32_t id, uint32_t keyLen, uint32_t ivLen) {
    if (RundGetCipher(id) == nullptr) return TORV_E_CIPHER;
    if (ivLen != RundSymmIvLen(id)) {
        NLOG(2, "Wrong IV len.");
        return TORV_E_CIPHER;
    }
    if (keyLen != RundSymmKeyLen(id)) {
        NLOG(2, "Wrong Keylen.");
        return TORV_E_CIPHER;
    }
    return TORV_OK;
}

// Output length is in-out: when *outLen is smaller than srcLen it returns TORV_E_BUFFER and leaves
// *outLen unchanged. A zero srcLen succeeds without touching out and sets *outLen to 0.
uint32_t RundCopyOutput(const uint8_t *src, uint32_t srcLen, uint8_t *out, uint32_t *outLen) {
    if (outLen == nullptr) return TORV_E_PARAM;
    if (*outLen < srcLen) {
        NLOG(2, "%u bytes cipher-buff needed, but only %u provided.", srcLen, *outLen);
        return TORV_E_BUFFER;
    }
    if (srcLen > 0 && (out == nullptr || src == nullptr || memcpy_s(out, *outLen, src, srcLen) != 0)) {
        NLOG(2, "copy memory fail.");
        return TORV_E_COPY;
    }
    *outLen = srcLen;
    return TORV_OK;
}
