/* Master-to-agent synchronisation: a master library hands the master keys of one shared domain, or of
 * every shared domain, to an agent library over a channel that the application supplies.
 *
 * Message (integers big-endian):
 *   header 12 bytes: u16 type 0, u16 version 1, u32 msgLen = 32 + 160 x records (header not counted),
 *                    u32 the master's shared-MK update counter (the agent does not use it)
 *   record 160 bytes per key: TorvMkInfo[28] (date-times with only the year swapped), u32 keyLen
 *                    (at most 128), the key in plain at 32 (128 bytes; zero behind the key)
 *   trailer 32 bytes: SHA-256 over the header and every record as sent
 *
 * The key travels in plain and the digest authenticates nothing: the application's send and receive
 * callbacks must run over a channel that is itself authenticated and encrypted (for example TLS with
 * the peer checked), or an attacker on the channel can hand the agent keys of its own.
 *
 * Nothing here takes a thread lock: callers hold thread locks 0 and 1. Every buffer that held a plain key is wiped. */
#ifndef TORV_SYNC_H
#define TORV_SYNC_H

#include "rund_crypto.h"
#include "torv.h"

enum : uint32_t {
    TORV_SYNC_HEADER_LEN = 12,
    TORV_SYNC_RECORD_LEN = 160,
    TORV_SYNC_DIGEST_LEN = 32,
    TORV_SYNC_KEY_ROOM = 128,
    TORV_SYNC_MAX_RECORDS = 4096,
};

/* Non-zero when all len bytes were sent. */
typedef NeritUint32 (*TorvSyncSend)(NeritVoid *param, const uint8_t *data, NeritUint32 len);
/* Non-zero when exactly len bytes were received into buffer. */
typedef NeritUint32 (*TorvSyncRecv)(NeritVoid *param, uint8_t *buffer, NeritUint32 len);

/* Sends the keys of shared domains matching the selector (a domain id, or 2056 for all). The master's
 * keystore and files do not change. */
uint32_t MemMasterSendMkByDomain(uint32_t domainSelector, NeritVoid *param, TorvSyncSend send);
/* recvMode 2056: the message replaces every shared-domain key (local-domain keys stay, keys of domains
 * the configuration no longer has are dropped); 2057: the message's one domain is replaced, and its id
 * stored in *domainOut when domainOut is not null. The keystore changes only after the digest
 * matched and, when the keys differ, after the key store files were written. The message is received
 * before the key store files are locked (MemWriteBegin, so the callers hold thread locks 0 and 1). */
uint32_t MemAgentRecvMkByDomain(uint32_t recvMode, uint32_t *domainOut, NeritVoid *param, TorvSyncRecv recv);

/* One block through the callback, added to the running digest on success; 291 when the channel fails. */
uint32_t SendSyncDataAndDigest(EVP_MD_CTX *digest, const uint8_t *data, uint32_t len, NeritVoid *param,
                               TorvSyncSend send);
uint32_t RecvSyncDataAndDigest(EVP_MD_CTX *digest, uint8_t *buffer, uint32_t len, NeritVoid *param, TorvSyncRecv recv);

/* Public entries in the library frame (running check, role, parameters, thread lock 0, basic check). */
uint32_t TorvMasterSendMkByDomain(uint32_t domainId, NeritVoid *param, TorvSyncSend send);
uint32_t TorvMasterSendAllMk(NeritVoid *param, TorvSyncSend send);
uint32_t TorvAgentRecvMkByDomain(uint32_t *domainOut, NeritVoid *param, TorvSyncRecv recv);
uint32_t TorvAgentRecvAllMk(NeritVoid *param, TorvSyncRecv recv);

#endif
