/* Crypto adapter: the only module of the library that performs cryptography. Maps the library's
 * algorithm ids to OpenSSL's EVP ciphers, digests and MACs, and offers random bytes, digests, HMACs,
 * PBKDF2, one-shot and streaming encryption and decryption. Also the digest over a list of buffers
 * (hash code, integrity check) and the per-process mask with which key material sits in memory.
 *
 * Output lengths are in-out (room on entry, bytes written on return) except for digests and MACs,
 * whose output buffer must hold the whole digest (32, 48 or 64 bytes). Every length is checked before
 * anything is allocated or copied; lengths above what OpenSSL takes (INT_MAX) are refused with 151. */
#ifndef RUND_CRYPTO_H
#define RUND_CRYPTO_H

#include <openssl/evp.h>

#include "torv.h"

enum : uint32_t {
    RUND_ALG_AES128_CBC = 5,
    RUND_ALG_AES256_CBC = 7,
    RUND_ALG_AES128_GCM = 8,
    RUND_ALG_AES256_GCM = 9,
    RUND_ALG_SM4_CBC = 10,
    RUND_ALG_SM4_CTR = 11,
    RUND_ALG_SHA256 = 1028,
    RUND_ALG_SHA384 = 1029,
    RUND_ALG_SHA512 = 1030,
    RUND_ALG_HMAC_SHA256 = 2052,
    RUND_ALG_HMAC_SHA384 = 2053,
    RUND_ALG_HMAC_SHA512 = 2054,
    RUND_ALG_PBKDF2_SHA256 = 3076,
    RUND_ALG_PBKDF2_SHA384 = 3077,
    RUND_ALG_PBKDF2_SHA512 = 3078,
};
enum : uint32_t { RUND_KIND_UNKNOWN = 0, RUND_KIND_SYMM = 1, RUND_KIND_HMAC = 2, RUND_KIND_DIGEST = 3, RUND_KIND_PBKDF2 = 4 };
enum : uint32_t { RUND_GCM_TAG_LEN = 16 };

/* Stream context; the caller keeps a holder (RundCtx*) that init fills and final empties. */
struct RundCtx {
    EVP_CIPHER_CTX *evpCtx;
    uint32_t algId;
};
/* PBKDF2 salt record. */
struct RundSalt {
    const uint8_t *salt;
    uint32_t saltLen;
    uint32_t iter;
};
/* One input of the digest over buffers; the output's len is its room on entry, the digest's length on return. */
struct NeritBuff {
    const uint8_t *data;
    uint32_t len;
};
struct NeritBuffOut {
    uint8_t *data;
    uint32_t len;
};

/* ---- algorithms ---- */
uint32_t RundAlgIdToType(uint32_t id);
const EVP_CIPHER *RundGetCipher(uint32_t id);
const EVP_MD *RundGetDigestMd(uint32_t id);
const EVP_MD *RundGetHmacMd(uint32_t id);
const EVP_MD *RundGetPbkdf2Md(uint32_t id);
uint32_t RundSymmKeyLen(uint32_t id);
uint32_t RundSymmIvLen(uint32_t id);
uint32_t RundSymmBlockSize(uint32_t id);
uint32_t RundHMACSize(uint32_t id);
uint32_t RundCheckKeyIvLen(uint32_t id, uint32_t keyLen, uint32_t ivLen);
uint32_t RundCopyOutput(const uint8_t *src, uint32_t srcLen, uint8_t *out, uint32_t *outLen);

/* ---- random ---- */
uint32_t RundInitRng(void);
void RundUnInitRng(void);
uint32_t RundRandom(uint8_t *buffer, uint32_t len);
uint32_t RundGetRngCounter(void);        /* internal state, for tests */
void RundSetRngCounter(uint32_t value);

/* ---- digests and HMACs ---- */
uint32_t RundDigest(uint32_t id, const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *outLen);
uint32_t RundDigestInit(EVP_MD_CTX **holder, uint32_t id);
uint32_t RundDigestUpdate(EVP_MD_CTX *ctx, const uint8_t *data, uint32_t len);
uint32_t RundDigestFinal(EVP_MD_CTX **holder, uint8_t *out, uint32_t *outLen);
void RundDigestReleaseCtx(EVP_MD_CTX **holder);
uint32_t RundHmac(uint32_t id, const uint8_t *key, uint32_t keyLen, const uint8_t *data, uint32_t len,
                  uint8_t *out, uint32_t *outLen);
uint32_t RundHmacInit(EVP_MAC_CTX **holder, uint32_t id, const uint8_t *key, uint32_t keyLen);
uint32_t RundHmacUpdate(EVP_MAC_CTX *ctx, const uint8_t *data, uint32_t len);
uint32_t RundHmacFinal(EVP_MAC_CTX **holder, uint8_t *out, uint32_t *outLen);
void RundHmacReleaseCtx(EVP_MAC_CTX **holder);
uint32_t RundPbkdf2(uint32_t id, const uint8_t *password, uint32_t passwordLen, const RundSalt *salt,
                    uint32_t outLen, uint8_t *out);

/* ---- one-shot ciphers (GCM: output = cipher text followed by the 16-byte tag) ---- */
uint32_t RundEncrypt(uint32_t id, const uint8_t *key, uint32_t keyLen, const uint8_t *iv, uint32_t ivLen,
                     const uint8_t *plain, uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen);
uint32_t RundDecrypt(uint32_t id, const uint8_t *key, uint32_t keyLen, const uint8_t *iv, uint32_t ivLen,
                     const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain, uint32_t *plainLen);
uint32_t RundEncryptAesGcm(uint32_t id, const uint8_t *key, uint32_t keyLen, const uint8_t *iv, uint32_t ivLen,
                           const uint8_t *plain, uint32_t len, uint8_t *out, uint32_t *outLen, uint8_t *tag,
                           uint32_t tagLen);
uint32_t RundDecryptAesGcm(uint32_t id, const uint8_t *key, uint32_t keyLen, const uint8_t *iv, uint32_t ivLen,
                           const uint8_t *cipher, uint32_t len, const uint8_t *tag, uint32_t tagLen, uint8_t *out,
                           uint32_t *outLen);

/* ---- streaming ciphers ---- */
uint32_t RundEncryptInit(RundCtx **holder, uint32_t id, const uint8_t *key, uint32_t keyLen, const uint8_t *iv,
                         uint32_t ivLen);
uint32_t RundEncryptUpdate(RundCtx *ctx, const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen);
uint32_t RundEncryptFinal(RundCtx **holder, uint8_t *out, uint32_t *outLen); /* GCM: out gets the tag */
uint32_t RundDecryptInit(RundCtx **holder, uint32_t id, const uint8_t *key, uint32_t keyLen, const uint8_t *iv,
                         uint32_t ivLen);
uint32_t RundDecryptUpdate(RundCtx *ctx, const uint8_t *in, uint32_t inLen, uint8_t *out, uint32_t *outLen);
uint32_t RundDecryptFinal(RundCtx **holder, uint8_t *out, uint32_t *outLen); /* GCM: out holds the tag */
uint32_t RundCipherFree(RundCtx **holder);

/* ---- digest over buffers ---- */
uint32_t NeritCreateHashCode(uint32_t id, const NeritBuff *list, uint32_t count, NeritBuffOut *out); /* 1 or 0 */
uint32_t NeritCheckIntegrity(uint32_t id, const NeritBuff *list, uint32_t count, const uint8_t *expected,
                             uint32_t expectedLen);

/* ---- mask code: key material in memory is XORed with a per-process random mask ---- */
uint32_t InitMaskCode(void);
void UninitMaskCode(void);
uint32_t ProtectData(const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *outLen);
uint32_t UnprotectData(const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *outLen);
uint32_t ProtectDataSameBuf(uint8_t *data, uint32_t len);
uint32_t UnprotectDataSameBuf(uint8_t *data, uint32_t len);

#endif
