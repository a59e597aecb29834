/* Pieces shared by the Gilp modules: algorithm checks, the key store check, header checks, header
 * builders with their work keys, byte order of headers, the records of encrypted files and the
 * contexts. */
#ifndef GILP_INTERNAL_H
#define GILP_INTERNAL_H

#include <openssl/evp.h>

#include "gilp.h"
#include "rund_crypto.h"

enum : uint32_t { GILP_SALT_LEN = 16, GILP_WORK_KEY_ROOM = 128, GILP_MAX_IV = 16, GILP_MAX_MAC = 64 };
enum : uint32_t { TORV_CVT_TO_NET_ORDER = 0, TORV_CVT_TO_HOST_ORDER = 1 };

/* The 84-byte header of an encrypted file. */
struct GilpFileHeader {
    uint8_t flag[32];
    uint32_t version;
    uint32_t plainBlock;
    uint32_t cipherBlock;
    NeritDateTime encryptTime;
    NeritDateTime first;
    NeritDateTime second;
    uint8_t reserved[16];
};
static_assert(sizeof(GilpFileHeader) == 84, "GilpFileHeader is 84 bytes");
extern const uint8_t kGilpFileFlag[32];

/* One record of an encrypted file; value points into the reader's buffer. */
struct NeritTlv {
    uint32_t tag;
    uint32_t len;
    uint8_t *value;
};

struct GilpHmacCtx {
    EVP_MAC_CTX *mac;
    HmacTextHeader attr; /* host order; the first 36 bytes are used */
};

struct GilpCipherCtx {
    RundCtx *rund;
    GilpHmacCtx *hmac;       /* null when the stream carries no HMAC */
    GilpCipherHeader header; /* host order; cipherLen counts the bytes produced */
};

/* 1 yes, 0 no; the first two log when the answer is no. */
uint32_t CheckIsSymAlg(uint32_t algId);
uint32_t CheckIsHmcAlg(uint32_t algId);
uint32_t CheckIsAlgValid(uint32_t cipherAlgId, uint32_t hmacAlgId);
uint32_t CheckIsGcmAlgId(uint32_t algId);
uint32_t CheckIsCbcAlgId(uint32_t algId);
/* 0 when the library runs with a key store of version 1 to 3. */
uint32_t CheckKsfV1(void);
uint32_t CheckCipherHeader(const GilpCipherHeader *header);
uint32_t CheckCipherHeaderDomain(uint32_t domain, const GilpCipherHeader *header);
uint32_t CheckHmacAlgAndBuffer(uint32_t algId, uint32_t textLen, uint32_t *keyLen, uint32_t *macLen);

/* A work key from the domain's active master key of the listed types: fills salt (16 bytes) and iv
 * (ivLen bytes) with random bytes and returns the master key's id. */
uint32_t GetWorkKey(uint32_t domain, const TorvKeyTypes *types, uint32_t *keyId, uint8_t *salt, uint8_t *iv,
                    uint32_t ivLen, uint8_t *key, uint32_t keyLen);
/* A work key from the master key that a header names. */
uint32_t GetWorkKeyByID(uint32_t domain, uint32_t keyId, uint32_t iterations, const uint8_t *salt, uint32_t saltLen,
                        uint8_t *key, uint32_t keyLen);
/* Fill a zeroed host-order header and its work key; *keyLen is the key room on entry. */
uint32_t GilpFillCipherTextHeader(uint32_t domain, uint32_t cipherAlgId, uint32_t hmacFlag, GilpCipherHeader *header,
                                  uint8_t *key, uint32_t *keyLen, uint32_t *ivLen);
uint32_t FillHmacTextHeader(uint32_t domain, uint32_t hmacAlgId, HmacTextHeader *header, uint8_t *key,
                            uint32_t *keyLen);

/* Swap the u32 fields between host and big-endian order (direction has no effect). */
void GilpCvtGilpCipherHeaderByteOrder(GilpCipherHeader *header, uint32_t direction);
void GilpCvtHmacTextHeaderByteOrder(HmacTextHeader *header, uint32_t direction);
void GilpCvtFileHeaderByteOrder(GilpFileHeader *header, uint32_t direction);
/* Reads a big-endian cipher header from bytes into host order. */
void GilpLoadCipherHeader(const uint8_t *bytes, GilpCipherHeader *header);
void GilpLoadHmacAttr(const uint8_t *bytes, HmacTextHeader *header); /* 36 bytes */

/* ---- records of encrypted files ---- */
uint32_t NeritWriteTlv(void *file, uint32_t tag, uint32_t len, const uint8_t *value); /* 0 or 13 */
/* 1 with the record, or 0 with the code in *err. */
uint32_t NeritReadTlv(void *file, uint8_t *buffer, uint32_t capacity, NeritTlv *record, uint32_t *err);
void NeritCvtByteOrder4Tlv(NeritTlv *record, uint32_t direction);
uint32_t CheckResultAndWriteTlv(uint32_t previous, void *file, const uint8_t *value, uint32_t len, uint32_t tag);
uint32_t CheckResultAndWriteIfOk(uint32_t previous, void *file, const uint8_t *data, uint32_t len);
/* Takes first and then second bytes off the remaining length of a file (64 bits: files above 4 GiB). */
uint32_t GilpSafeSubTwo(uint64_t first, uint64_t second, uint64_t *remaining);
/* Record 1 into the header (host order after the checks), record 2 into the 112-byte buffer. */
uint32_t ReadFileHeaderTlv(void *file, GilpFileHeader *header, uint64_t *remaining);
uint32_t ReadCipherHeaderTlv(void *file, uint8_t *streamHeader, uint64_t *remaining);
uint32_t CheckDecryptParam(const GilpCipherHeader *header, const uint8_t *mac, uint32_t macLenGiven,
                           const uint8_t *data, const uint32_t *dataLen);

#endif
