/* Key store file: the format, the writer and reader of one file, and the file functions (existence,
 * length, seven-pass secure delete, copy, HMAC over buffer lists).
 *
 * Layout (integers big-endian unless said): 32-byte format flag; the 224-byte root-key block;
 * version 3 only: u32 length + persistent data, u32 length + soft-level root key cipher (each at most
 * 32768); the master-key records (256 bytes each for versions 1 and 2; the block's record length for
 * version 3); version 3 only: a 128-byte trailer (file digest, HMAC of it). Files are written from
 * their start and never truncated: readers stop where the format ends and ignore what follows, and
 * the writers overwrite with zeros whatever an earlier, longer content left behind the new end, so
 * that the records of removed keys do not stay on disk.
 * Nothing here locks: callers hold process lock 0 and the thread locks. */
#ifndef TORV_KSF_H
#define TORV_KSF_H

#include "rund_crypto.h"
#include "torv_records.h"

enum : uint32_t {
    TORV_KSF_FLAG_LEN = 32,
    TORV_KSF_HEADER_LEN = 256, /* flag and root-key block */
    TORV_KSF_RECORD_LEN = 256,
    TORV_KSF_KEY_AREA_LEN = 128,
    TORV_KSF_V3_KEY_AREA_ROOM = 160,
    TORV_KSF_MAX_BLOB = 32768,
    TORV_KSF_TRAILER_LEN = 128,
    TORV_KSF_DIGEST_FIELD_LEN = 64,
    TORV_KSF_DIGEST_LEN = 32,
    TORV_KSF_YIELD_EVERY = 400,
    TORV_FILE_CHUNK = 4096,
};
enum : uint32_t { TORV_KSF_TO_FILE = 0, TORV_KSF_TO_HOST = 1 };

extern const uint8_t kKsfFlag[TORV_KSF_FLAG_LEN];

/* Offsets inside a master-key record. */
enum : uint32_t {
    KSF_MK_INFO = 0,
    KSF_MK_CIPHER_ID = 28,
    KSF_MK_IV = 72,
    KSF_MK_CIPHER_LEN = 88,
    KSF_MK_PLAIN_LEN = 92,
    KSF_MK_KEY_AREA = 96,
    KSF_MK_HMAC = 224,
};

/* Writes one file from the keystore, as a new file renamed over the name (nerit_file_replace.h), so a
 * failed or killed write leaves the file's old contents whole. rk null: the keystore's own block
 * (materials unmasked for the write); rkOut gets the block as written (materials clear), digestOut
 * the 64-byte digest field. */
uint32_t WriteKsf(KsfMem *ks, const char *fileName, const TorvKsfRk *rk, TorvKsfRk *rkOut,
                  uint8_t digestOut[TORV_KSF_DIGEST_FIELD_LEN], const char *label);
/* Reads one file into an empty keystore record. TORV_E_FILE_OPEN when the file could not be opened or
 * a read of it failed before its end (there, but not known: neither damaged nor missing); the other
 * errors say what is wrong with what was read. */
uint32_t ReadKsf(const char *fileName, const char *label, KsfMem *ks);

uint32_t AllocMkRecordAndDeriveRmk(const TorvKsfRk *rk, uint8_t **record, uint32_t *recordLen, uint8_t **rmk);
void CvtByteOrderForKsfMk(uint8_t *record, uint32_t direction, uint16_t version);
/* 1 when it exists and is not empty, or exists and cannot be opened as a regular file (a store
   file that is there but unreadable is damaged, not missing), or its existence is not known (the
   check failed); 0 when known missing or empty. */
uint32_t IsKsfFileUsable(const char *fileName);
uint32_t WriteKsfAndDigest(void *file, EVP_MD_CTX *digest, const uint8_t *data, uint32_t len);
/* Reads exactly len bytes (digest may be null): TORV_E_FILE_READ when the file ends first,
 * TORV_E_FILE_OPEN when a read failed before its end. */
uint32_t ReadKsfAndDigest(void *file, EVP_MD_CTX *digest, uint8_t *buffer, uint32_t len);
uint32_t ReadKsfLvBlob(void *file, EVP_MD_CTX *digest, uint8_t **blob, uint32_t *len);

uint32_t NeritCheckStatus(const char *path);                 /* 1 when known there, else 0 */
uint32_t NeritGetFileLen(const char *path, int64_t *len);    /* 1 or 0 */
/* Overwrites the file seven times (at most maxLen bytes of it; 0: all) and removes it. Only a
 * regular file of one name is overwritten; a link, a file another name shares or anything not a
 * regular file is only removed (its name), with a record. NERIT_ERASED when the bytes were
 * overwritten and the name removed (or nothing but a name was there); NERIT_ERASED_NAME_ONLY when
 * the name was removed but a regular file's bytes survive it (another hard link shares them, or the
 * name was a symbolic link to one); 0 when nothing is there or the overwrite failed (the file then
 * stays). */
enum : uint32_t { NERIT_ERASED = 1, NERIT_ERASED_NAME_ONLY = 2 };
uint32_t NeritDeleteFileSafe(const char *path, int64_t maxLen);
/* Copies src over dst: a new file renamed over dst (nerit_file_replace.h). 1 or 0. */
uint32_t NeritCopyFile(const char *src, const char *dst);
uint32_t NeritCreateHmacCode(uint32_t alg, const NeritBuff *pieces, uint32_t count, const NeritBuff *key,
                             NeritBuffOut *out);
uint32_t NeritCheckHmacCode(uint32_t alg, const NeritBuff *pieces, uint32_t count, const NeritBuff *key,
                            const NeritBuff *expected);

#endif
