/* Root key: the 224-byte block that heads every key store file. It holds no key itself: two random
 * materials, a salt and an iteration count from which the 64-byte root master key is derived
 * whenever a file is read or written:
 *     RMK = PBKDF2-HMAC-SHA256(A xor B xor component, salt, rmkIter, 64)
 * RMK bytes 0-31 encrypt the master-key records, bytes 32-63 key their HMACs. The 32-byte component
 * is a setting the host hands over at start (TorvSetRkComponent in torv.h); without one the library's
 * default is used, which is assembled at run time and never stored as one piece. The component is
 * held masked and is in clear only for the moment a root master key is derived. In memory the block's
 * materials stay masked with the process mask. */
#ifndef TORV_ROOTKEY_H
#define TORV_ROOTKEY_H

#include "rund_crypto.h"
#include "torv_records.h"

enum : uint32_t {
    TORV_RK_COMPONENT_LEN = 32,
    TORV_RMK_LEN = 64,
    TORV_RK_HASHED_LEN = 192,
    /* Iteration counts come from the file: refuse ones that would stall the process for minutes. */
    TORV_MAX_RMK_ITER = 10000000,
};
enum : uint32_t { TORV_CVT_TO_BIG_ENDIAN = 0, TORV_CVT_TO_HOST = 1 };

/* Fills *rkOut (host order, materials clear) with a new block. entropy is null or caller bytes mixed
 * into both materials; hardRk is the keystore's hardware member, used for version 3. On failure the
 * output block is wiped. */
uint32_t TorvCreateRootKey(const NeritBuff *entropy, uint16_t version, const TorvRkCfg *cfg, TorvKsfRk *rkOut,
                           KsfHardRk *hardRk);
/* Stores in a host-order block the hash of its file form (big-endian for versions 2 and 3, host order
 * for version 1), as the key store file writer needs it. */
uint32_t TorvSetRkHash(TorvKsfRk *rk, uint16_t version);
/* Checks a host-order block read from a file: version, MK count, hash. */
uint32_t TorvCheckRk(TorvKsfRk *rk, uint16_t version);
/* Derives the root master key from a host-order block whose materials are clear. 1 or 0. */
uint32_t TorvMakeRmk(const TorvKsfRk *rk, NeritBuffOut *rmk);
uint32_t TorvProtectRkMaterials(TorvKsfRk *rk);
uint32_t TorvUnprotectRkMaterials(TorvKsfRk *rk);
/* Wipes the component the host handed over (the default is used again). The library's finalisation
 * calls it; a host hands its setting again before the next initialisation. */
void TorvWipeRkComponent(void);
void CvtByteOrderForKsfRk(TorvKsfRk *rk, uint32_t direction, uint16_t version);

#endif
