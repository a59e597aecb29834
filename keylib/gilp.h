/* Gilp: the library's data protection. Texts describe themselves: each header names the master key
 * (domain and key id), the algorithm, the salt and the iteration count of the one-time work key, so
 * that the receiving side derives the same work key from the key store again. A work key is
 * PBKDF2-HMAC-SHA256(master key, 16-byte salt, 1 iteration) of the algorithm's key length (128 bytes
 * for an HMAC). Integers of every text and file are big-endian.
 *
 * Cipher text:  60-byte header (version 1, hmacFlag, domain, algId, keyId, iterations, salt[16],
 *               IV[16], cipherLen), 8 reserved bytes, cipherLen cipher bytes, then, when hmacFlag is
 *               1, an HMAC text computed over the plain text.
 * HMAC text:    36-byte attribute header (version 1, domain, algId, keyId, iterations, salt[16]),
 *               8 reserved bytes, the 32-, 48- or 64-byte MAC.
 * Stream header (112 bytes): the cipher header with cipherLen 0, 8 reserved, the HMAC attribute
 *               header when the stream has an HMAC (not for GCM), 8 reserved.
 * Encrypted file: records of u32 tag, u32 length, value: 1 the 84-byte file header, 2 the stream
 *               header, 3 cipher data (one per 4096 plain bytes, at most 4304 bytes), 4 the MAC or
 *               GCM tag.
 * Password text: version 1, PBKDF2 id, iterations (1 to 100000), salt[16], derived length,
 *               8 reserved bytes, the derived value.
 *
 * Cipher ids: 5 AES-128-CBC, 7 AES-256-CBC, 8 AES-128-GCM, 9 AES-256-GCM, 10 SM4-CBC, 11 SM4-CTR
 * (GCM only in streams and files). HMAC ids: 2052, 2053, 2054 (SHA-256, -384, -512). PBKDF2 ids: 3076,
 * 3077, 3078. Lengths passed by pointer are in-out: the room on entry, the length written on return.
 * Every call returns a u32 code of torv.h, 0 on success, unless its comment says otherwise. No call
 * holds a lock of its own; the master-key lookups take the library's thread locks. */
#ifndef GILP_H
#define GILP_H

#include "torv.h"

enum : uint32_t {
    GILP_CIPHER_HEADER_LEN = 60,
    GILP_CIPHER_PREFIX_LEN = 68, /* header and reserved bytes before the cipher bytes */
    GILP_HMAC_ATTR_LEN = 36,
    GILP_HMAC_HEADER_LEN = 44,
    GILP_HMAC_TEXT_MAX = 108,
    GILP_STREAM_HEADER_LEN = 112,
    GILP_FILE_HEADER_LEN = 84,
    GILP_PWD_HEADER_LEN = 40,
    GILP_PLAIN_BLOCK = 4096,
    GILP_CFT_FILE_HDR = 1,
    GILP_CFT_CIPHER_HDR = 2,
    GILP_CFT_CIPHER_DATA = 3,
    GILP_CFT_MAC = 4,
    GILP_MAX_TEXT_ITERATIONS = 100000,
    GILP_E_PWD_MISMATCH = 351, /* a password does not match its password text */
};

/* The header of a cipher text (host order while the library works on it). */
struct GilpCipherHeader {
    uint32_t version;
    uint32_t hmacFlag;
    uint32_t domain;
    uint32_t algId;
    uint32_t keyId;
    uint32_t iterations;
    uint8_t salt[16];
    uint8_t iv[16];
    uint32_t cipherLen;
};
static_assert(sizeof(GilpCipherHeader) == 60, "GilpCipherHeader is 60 bytes");

/* The header of an HMAC text; its first 36 bytes are the HMAC attribute header. */
struct HmacTextHeader {
    uint32_t version;
    uint32_t domain;
    uint32_t algId;
    uint32_t keyId;
    uint32_t iterations;
    uint8_t salt[16];
    uint8_t reserved[8];
};
static_assert(sizeof(HmacTextHeader) == 44, "HmacTextHeader is 44 bytes");

/* The description of an HMAC key as callers keep it: the attribute header (big-endian), then 8 bytes
 * the caller zeroes. */
typedef HmacTextHeader GilpHmacAlgAttributes;

typedef struct GilpHmacCtx GilpHmacCtx;
typedef struct GilpCipherCtx GilpCipherCtx;

/* Optional callbacks of file encryption: the source file's two date-times (non-zero when filled), and
 * handing them to the decrypted file. */
typedef int (*GilpGetFileDates)(const char *path, NeritDateTime *first, NeritDateTime *second);
typedef void (*GilpSetFileDates)(const char *path, const NeritDateTime *first, const NeritDateTime *second);

/* ---- cipher text and HMAC text ---- */

/* hmacAlgId 0 writes no HMAC text. The room must be at least GilpGetCipherDataLen(plainLen); the
 * length written is smaller. */
uint32_t GilpEncrypt(uint32_t domain, uint32_t cipherAlgId, uint32_t hmacAlgId, const uint8_t *plain,
                     uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen);
/* The text must belong to the domain; the plain room must be at least the header's cipherLen. After a
 * failed check of the HMAC the plain buffer is wiped. */
uint32_t GilpDecrypt(uint32_t domain, const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain, uint32_t *plainLen);
/* (plainLen rounded down to 16) + 208; 151 when that does not fit in 32 bits. */
uint32_t GilpGetCipherDataLen(uint32_t plainLen, uint32_t *out);
/* The room must be at least 108; on success it holds 44 + the MAC length. */
uint32_t GilpHmac(uint32_t domain, uint32_t hmacAlgId, const uint8_t *data, uint32_t dataLen, uint8_t *hmacText,
                  uint32_t *hmacTextLen);
/* 0 when the text matches the data; bytes behind the MAC are ignored. */
uint32_t GilpVerifyHmac(uint32_t domain, const uint8_t *data, uint32_t dataLen, const uint8_t *hmacText,
                        uint32_t hmacTextLen);
/* Fills the 36-byte attribute header of a new HMAC key; bytes 36 to 43 stay as the caller had them. */
uint32_t GilpGetHmacAlgAttr(uint32_t domain, uint32_t hmacAlgId, GilpHmacAlgAttributes *attr);
uint32_t GilpHmacInit(uint32_t domain, const GilpHmacAlgAttributes *attr, GilpHmacCtx **ctx);
uint32_t GilpHmacUpdate(GilpHmacCtx **ctx, const uint8_t *data, uint32_t len);
/* Releases the context whatever the result. */
uint32_t GilpHmacFinal(GilpHmacCtx **ctx, uint8_t *mac, uint32_t *macLen);
void GilpFreeHmacCtx(GilpHmacCtx **ctx);
uint32_t GilpGetHmacLen(uint32_t *out); /* 108 */
uint32_t GilpGetMacLenForEncrypt(uint32_t cipherAlgId, uint32_t hmacAlgId, uint32_t *out);
/* Kind (1 cipher, 2 HMAC, 3 digest, 4 PBKDF2), key length (128 for all but ciphers), IV length, MAC
 * length; every output optional. */
uint32_t GilpGetAlgPropertyEx(uint32_t algId, uint32_t *type, uint32_t *keyLen, uint32_t *ivLen, uint32_t *macLen);
/* Copies and checks the header of a cipher text; the copy is in host order. */
uint32_t GilpGetCipherHeaderV1(const uint8_t *cipher, uint32_t len, GilpCipherHeader *header);

/* ---- streams: a failing Update and every Final release the context and set it to null ---- */
uint32_t GilpEncryptInit(uint32_t domain, uint32_t cipherAlgId, uint32_t hmacAlgId, GilpCipherCtx **ctx,
                         uint8_t *streamHeader);
/* The cipher room must be at least plainLen + 16 for the block ciphers. */
uint32_t GilpEncryptUpdate(GilpCipherCtx **ctx, const uint8_t *plain, uint32_t plainLen, uint8_t *cipher,
                           uint32_t *cipherLen);
/* The last cipher block, and the MAC (the GCM tag, or the stream's HMAC). */
uint32_t GilpEncryptFinal(GilpCipherCtx **ctx, uint8_t *cipher, uint32_t *cipherLen, uint8_t *mac, uint32_t *macLen);
uint32_t GilpDecryptInit(uint32_t domain, GilpCipherCtx **ctx, const uint8_t *streamHeader);
uint32_t GilpDecryptUpdate(GilpCipherCtx **ctx, const uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                           uint32_t *plainLen);
/* A GCM tag must be exactly 16 bytes. */
uint32_t GilpDecryptFinal(GilpCipherCtx **ctx, const uint8_t *mac, uint32_t macLen, uint8_t *plain,
                          uint32_t *plainLen);
void GilpFreeCipherCtx(GilpCipherCtx **ctx);

/* ---- files (read and written through the host's file callbacks) ---- */
/* An existing destination is replaced; a failed run leaves no destination behind. */
uint32_t GilpFileEncrypt(uint32_t domain, uint32_t cipherAlgId, uint32_t hmacAlgId, const char *srcPath,
                         const char *dstPath, GilpGetFileDates getDates);
uint32_t GilpFileDecrypt(uint32_t domain, const char *srcPath, const char *dstPath, GilpSetFileDates setDates);
uint32_t GilpFileHmac(uint32_t domain, const char *path, const GilpHmacAlgAttributes *attr, uint8_t *mac,
                      uint32_t *macLen);
uint32_t GilpVerifyFileHmac(uint32_t domain, const char *path, const GilpHmacAlgAttributes *attr, const uint8_t *mac,
                            uint32_t macLen);

/* ---- password texts and master-key lookups ---- */
/* Fills the whole output: the derived length is outLen - 40. */
uint32_t GilpProtectPwd(uint32_t pbkdf2AlgId, uint32_t iterations, const uint8_t *password, uint32_t passwordLen,
                        uint8_t *out, uint32_t outLen);
/* 0 when the password matches, 351 when not. */
uint32_t GilpVerifyPwd(const uint8_t *password, uint32_t passwordLen, const uint8_t *cipher, uint32_t cipherLen);
/* Returns derivedLen + 40, or 0 when that does not fit in 32 bits (a caller refuses 0). */
uint32_t GilpGetPwdCipherLen(uint32_t derivedLen);
/* The master key named by a cipher header (60 bytes, big-endian). */
uint32_t GilpGetMkDetailByBodCipherHeader(const uint8_t *header, TorvMkInfo *mkInfo);
/* Reads the 112-byte stream header of an encrypted file. */
uint32_t GilpGetBodCipherHeaderByCipherFile(const char *path, uint8_t *streamHeader);
uint32_t GilpGetMkDetailByCipherFile(const char *path, TorvMkInfo *mkInfo);
uint32_t GilpGetMkDetailByHmacData(const uint8_t *hmacText, uint32_t hmacTextLen, TorvMkInfo *mkInfo);

#endif /* GILP_H */
