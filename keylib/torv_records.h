/* In-memory records of master keys and of a keystore. */
#ifndef TORV_RECORDS_H
#define TORV_RECORDS_H

#include "nerit_util.h"
#include "torv.h"

/* One master key in memory. The key bytes are kept masked with the process mask. */
struct MemMk {
    TorvMkInfo info;
    uint32_t keyLen;   /* 1 to 112 */
    uint8_t key[128];  /* masked; only keyLen bytes are used */
    uint8_t hash[8];   /* first 8 bytes of SHA-256 of the plain key */
};
static_assert(sizeof(MemMk) == 168, "MemMk is 168 bytes");
static_assert(offsetof(MemMk, keyLen) == 28 && offsetof(MemMk, key) == 32 && offsetof(MemMk, hash) == 160,
              "MemMk layout");

/* A keystore's part of a hardware root key. */
struct KsfHardRk {
    uint32_t flag;          /* 1 when the keystore uses a hardware root key */
    uint8_t *persistData;   /* the key manager's blob that identifies and restores the key */
    uint32_t persistLen;
    uint8_t *srkCipher;     /* the software root key encrypted by the hardware key */
    uint32_t srkCipherLen;
};
static_assert(sizeof(KsfHardRk) == 40, "KsfHardRk is 40 bytes");

/* The keystore record. */
struct KsfMem {
    const char *fileName; /* one of the library's copies of the file names; never released here */
    NeritArr *mkArr;      /* of MemMk, sorted by CompareMkForArr */
    uint32_t updateNum;
    uint32_t sharedMkUpdateNum;
    uint8_t digest[64];
    TorvKsfRk rk;
    KsfHardRk hardRk;
};
static_assert(sizeof(KsfMem) == 352, "KsfMem is 352 bytes");
static_assert(offsetof(KsfMem, digest) == 24 && offsetof(KsfMem, rk) == 88 && offsetof(KsfMem, hardRk) == 312,
              "KsfMem layout");

#endif
