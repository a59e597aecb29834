/* Hardware root key: in hardware mode the key store's root of trust is a key held by the host's
 * hardware key manager (callback slots 29-40). Per hardware key the library keeps a 128-byte software
 * root key (SRK) that only the hardware key can decrypt: bytes 0-31 are the AES key of master-key
 * records, bytes 32-63 the HMAC key of a version-3 key store file. Loaded keys sit in one
 * process-wide list with reference counts; their SRKs are kept masked. Nothing here locks: callers
 * hold thread lock 0 or run during initialisation and finalisation. */
#ifndef TORV_HARDRK_H
#define TORV_HARDRK_H

#include "rund_crypto.h"
#include "torv_records.h"

enum : uint32_t { TORV_SRK_LEN = 128 };

/* One loaded hardware root key. */
struct TorvHardRkMem {
    void *keyHandle;        /* filled by the new-key and load-key callbacks */
    KsfHardRk member;       /* its own copy of the blobs */
    uint32_t refCount;
    uint8_t srk[TORV_SRK_LEN]; /* masked */
};

uint32_t TorvHardRkInit(const void *param, uint32_t len);
uint32_t TorvHardRkUninit(void);
uint32_t TorvHardRkNew(KsfHardRk *member);
uint32_t TorvHardRkLoad(const KsfHardRk *member);
uint32_t TorvHardRkCloneMember(const KsfHardRk *source, KsfHardRk *target);
void TorvAssignKsfHardRk(KsfHardRk *source, KsfHardRk *target);
void TorvHardRkRemove(const KsfHardRk *member);
void TorvKsfHardRkRmvFree(KsfHardRk *member);
uint32_t TorvKsfHardRkUnloadFree(KsfHardRk *member);

uint32_t TorvEncByHrk(const KsfHardRk *member, const uint8_t *plain, uint32_t len, uint8_t *out, uint32_t *outLen);
uint32_t TorvDecByHrk(const KsfHardRk *member, const uint8_t *cipher, uint32_t len, uint8_t *out, uint32_t *outLen);
uint32_t TorvEncBySrk(const KsfHardRk *member, uint32_t algId, const uint8_t *iv, uint32_t ivLen,
                      const NeritBuff *input, uint8_t *out, uint32_t *outLen);
uint32_t TorvDecBySrk(const KsfHardRk *member, uint32_t algId, const uint8_t *iv, uint32_t ivLen,
                      const NeritBuff *input, uint8_t *out, uint32_t *outLen);
/* HMAC (key: SRK bytes 32-63) over buffer[0, dataLen), written into the same buffer from byte 64 on;
 * the buffer must hold 64 + the MAC's length. */
uint32_t TorvHardRkGetKsfHmac(const KsfHardRk *member, uint32_t algId, uint8_t *buffer, uint32_t dataLen,
                              uint32_t *macLen);
uint32_t TorvHardRkReEncSrk(KsfHardRk *member);
uint32_t TorvUnprotectDataForMaskedKey(void);
uint32_t TorvProtectDataForMaskedKey(void);

uint32_t NeritTorvHwEncData(void *handle, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *outLen);
uint32_t NeritTorvHwDecData(void *handle, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *outLen);

TorvHardRkMem *SearchHardRk(const KsfHardRk *member, int32_t *indexOut);
uint32_t FillKsfHardRk(const KsfHardRk *source, KsfHardRk *target);
uint32_t GetAllKey(const KsfHardRk *member, uint8_t srk[TORV_SRK_LEN]);
int CompareHardRk(const void *a, const void *b);
int32_t TorvHardRkCount(void); /* loaded keys; -1 without a list */

#endif
