/* Master-to-agent synchronisation of master keys (message layout in torv_sync.h). */
#include "torv_sync.h"

#include <openssl/crypto.h>
#include <string.h>

#include "fenlock.h"
#include "nerit_util.h"
#include "torv_cfg.h"
#include "torv_mem.h"
#include "torv_mk.h"
#include "torv_safe.h"

namespace {

const MemMk *MkAt(const NeritArr *arr, int32_t i) { return static_cast<const MemMk *>(NeritArrGetAt(arr, i)); }

/* 1 when the key belongs to the selected shared domains, 0 when not; a domain missing from the
 * configuration gives its code. */
uint32_t IsSelected(const MemMk *mk, uint32_t selector, uint32_t *selected) {
    *selected = 0;
    // A compare result of 1 leaves the key unselected and returns without consulting the
    // configuration.
    if (TorvCompareDomain(mk->info.domainId, selector) == 1) return TORV_OK;
    uint8_t type = 0;
    // Domain type 0 selects the key; any other type, such as 1, which MergeKeystore keeps as
    // local, does not.
    uint32_t rc = CfgGetDomainType(mk->info.domainId, &type);
    if (rc != TORV_OK) return rc;
    *selected = type == 0 ? 1 : 0;
    return TORV_OK;
}

/* The record of one key, big-endian; the key area is zeroed first so nothing of an earlier key
 * follows a shorter one. */
uint32_t MakeSyncRecord(const MemMk *mk, uint8_t *record) {
    // Wiped first so the bytes behind a short key are zero, as the message layout requires.
    NeritWipe(record, TORV_SYNC_RECORD_LEN);
    // TorvMkInfo fills offsets 0 to 27 of the record.
    if (memcpy_s(record, TORV_SYNC_RECORD_LEN, &mk->info, sizeof(TorvMkInfo)) != 0) return TORV_E_COPY;
    uint32_t room = TORV_SYNC_KEY_ROOM;
    // The plain key goes to offset 32, with room bounding it to 128 bytes; on failure the record
    // may already hold part of a key, which SendBody wipes after its loop.
    uint32_t rc = UnprotectData(mk->key, mk->keyLen, record + 32, &room);
    if (rc != TORV_OK) return rc;
    uint32_t keyLen = mk->keyLen;
    (void)memcpy_s(record + sizeof(TorvMkInfo), 4, &keyLen, 4);
    // The byte order is turned in place only once every field is written, so the record is sent
    // and digested in wire order.
    CvtByteOrderForSyncMk(record);
    return TORV_OK;
}

uint32_t SendBody(EVP_MD_CTX *digest, uint32_t selector, NeritVoid *param, TorvSyncSend send) {
    const NeritArr *keys = g_keystore->mkArr;
    int32_t total = NeritArrGetCount(keys);
    // The bound is checked on all keys, not only the selected ones, before anything is sent.
    if (total > (int32_t)TORV_SYNC_MAX_RECORDS) {
        NLOG(2, "mkNum(%u) invalid.(MAX = %u)", (unsigned)total, (unsigned)TORV_SYNC_MAX_RECORDS);
        return TORV_E_TOO_MANY_MKS;
    }
    uint32_t count = 0;
    // The first pass only counts selected keys so msgLen is known before the header goes out; a
    // failure here returns before any byte is sent.
    for (int32_t i = 0; i < total; ++i) {
        const MemMk *mk = MkAt(keys, i);
        uint32_t selected = 0;
        uint32_t rc = mk != nullptr ? IsSelected(mk, selector, &selected) : (uint32_t)TORV_E_ARRAY;
        if (rc != TORV_OK) {
            NLOG(2, "Send Mk header error, errno = %lu", (unsigned long)rc);
            return rc;
        }
        count += selected;
    }
    uint8_t header[TORV_SYNC_HEADER_LEN] = {};
    uint16_t type = 0, version = 1;
    // Example: 3 selected keys give 32 + 160 x 3 = 512; the 12-byte header is not counted.
    uint32_t msgLen = TORV_SYNC_DIGEST_LEN + TORV_SYNC_RECORD_LEN * count;
    uint32_t counter = g_keystore->sharedMkUpdateNum;
    (void)memcpy_s(header, 2, &type, 2);
    (void)memcpy_s(header + 2, 2, &version, 2);
    (void)memcpy_s(header + 4, 4, &msgLen, 4);
    (void)memcpy_s(header + 8, 4, &counter, 4);
    // The header is converted before sending, so the digest covers the bytes exactly as sent.
    NeritCvtByteOrderForSyncMkHeader(header);
    uint32_t rc = SendSyncDataAndDigest(digest, header, sizeof(header), param, send);
    if (rc != TORV_OK) {
        NLOG(2, "Send Mk header error, errno = %lu", (unsigned long)rc);
        return rc;
    }
    uint8_t record[TORV_SYNC_RECORD_LEN] = {};
    // The second pass sends one record per selected key and stops at the first failure, whose code
    // is returned.
    for (int32_t i = 0; i < total && rc == TORV_OK; ++i) {
        const MemMk *mk = MkAt(keys, i);
        uint32_t selected = 0;
        rc = IsSelected(mk, selector, &selected);
        if (rc != TORV_OK || !selected) continue;
        rc = MakeSyncRecord(mk, record);
        if (rc == TORV_OK) rc = SendSyncDataAndDigest(digest, record, sizeof(record), param, send);
        if (rc != TORV_OK) NLOG(2, "Send Mk Body error , errno = %lu", (unsigned long)rc);
    }
    // The record last held a plain key, so it is wiped on every path out of the loop.
    NeritWipe(record, sizeof(record));
    return rc;
}

/* Receives the records into collected and checks the trailer. */
uint32_t RecvBody(EVP_MD_CTX **digest, KsfMem *collected, NeritVoid *param, TorvSyncRecv recv,
                  uint8_t *digestOut) {
    uint8_t header[TORV_SYNC_HEADER_LEN] = {};
    // Bytes go into the digest as received, before the byte order is turned, matching what the
    // master digested.
    uint32_t rc = RecvSyncDataAndDigest(*digest, header, sizeof(header), param, recv);
    if (rc != TORV_OK) return rc;
    NeritCvtByteOrderForSyncMkHeader(header);
    uint16_t type, version;
    uint32_t msgLen;
    (void)memcpy_s(&type, 2, header, 2);
    (void)memcpy_s(&version, 2, header + 2, 2);
    (void)memcpy_s(&msgLen, 4, header + 4, 4);
    if (type != 0 || version != 1) {
        NLOG(2, "type %hu version was %hu", type, version);
        return TORV_E_SYNC;
    }
    // The first test keeps the subtraction from wrapping. Example: msgLen 352 gives (352 - 32) /
    // 160 = 2 records; 353 leaves a remainder and is refused, as is any count above 4096.
    if (msgLen < TORV_SYNC_DIGEST_LEN || (msgLen - TORV_SYNC_DIGEST_LEN) % TORV_SYNC_RECORD_LEN != 0 ||
        (msgLen - TORV_SYNC_DIGEST_LEN) / TORV_SYNC_RECORD_LEN > TORV_SYNC_MAX_RECORDS) {
        NLOG(2, "msgLen %u", msgLen);
        return TORV_E_SYNC;
    }
    const uint32_t count = (msgLen - TORV_SYNC_DIGEST_LEN) / TORV_SYNC_RECORD_LEN;
    uint8_t record[TORV_SYNC_RECORD_LEN] = {};
    for (uint32_t i = 0; i < count && rc == TORV_OK; ++i) {
        rc = RecvSyncDataAndDigest(*digest, record, sizeof(record), param, recv);
        if (rc != TORV_OK) break;
        // Turns the whole record to host order in place before its fields are read.
        CvtByteOrderForSyncMk(record);
        TorvMkInfo info;
        uint32_t keyLen;
        (void)memcpy_s(&info, sizeof(info), record, sizeof(info));
        (void)memcpy_s(&keyLen, 4, record + sizeof(TorvMkInfo), 4);
        /* A record names one real domain: the all-domains selector is no domain of its own. */
        rc = info.domainId == TORV_DOMAIN_ALL ? (uint32_t)TORV_E_TOO_MANY_DOMAINS : CheckDomainIsNotLocalDomain(info.domainId);
        if (rc != TORV_OK) {
            NLOG(2, "Received mk domain miss or domain type is local domain :%u.", info.domainId);
            break;
        }
        // A keyLen above 128 would reach past the 160-byte record, so it is refused before the key
        // at offset 32 is used.
        rc = keyLen <= TORV_SYNC_KEY_ROOM ? CreateMemMkFromInfoAndPlainKey(&info, record + 32, keyLen, collected)
                                          : (uint32_t)TORV_E_KEY_LEN;
        if (rc != TORV_OK) NLOG(2, "Create Mk from recived mk error %lu.", (unsigned long)rc);
        // Each record is wiped once its key has been taken into collected.
        NeritWipe(record, sizeof(record));
    }
    NeritWipe(record, sizeof(record));
    if (rc != TORV_OK) return rc;
    uint8_t trailer[TORV_SYNC_DIGEST_LEN] = {};
    // The trailer is read straight from the channel, not through RecvSyncDataAndDigest, so it is
    // not part of its own digest.
    if (!recv(param, trailer, sizeof(trailer))) {
        NLOG(2, "recvSyncData failed %u", (unsigned)sizeof(trailer));
        return TORV_E_SYNC;
    }
    uint32_t len = TORV_SYNC_DIGEST_LEN;
    rc = RundDigestFinal(digest, digestOut, &len);
    if (rc != TORV_OK) return rc;
    // CRYPTO_memcmp compares in time independent of where the bytes differ.
    if (CRYPTO_memcmp(digestOut, trailer, TORV_SYNC_DIGEST_LEN) != 0) {
        NLOG(2, "because hash not match sync failed");
        return TORV_E_SYNC;
    }
    return TORV_OK;
}

/* Steps 6 and 7 of the agent: the new keystore. *selected is the replaced domain (2056 for all). */
uint32_t MergeKeystore(uint32_t recvMode, const KsfMem *collected, uint32_t selected, KsfMem **fresh) {
    // All-domains mode clones the whole live keystore; one-domain mode clones it without the
    // selected domain, whose keys the message then supplies.
    uint32_t rc = recvMode == TORV_DOMAIN_ALL ? CloneKsfMem(0, 1, g_keystore, fresh)
                                             : CloneKsfMemWithoutDomain(1, 1, g_keystore, fresh, selected);
    if (rc == TORV_OK) rc = InitKsfMemArraySafe(*fresh);
    if (rc != TORV_OK) {
        NLOG(2, "Clone Ksf mem recvMode %u failed %lu", recvMode, (unsigned long)rc);
        return rc;
    }
    NLOG(0, "start merge ksf mem");
    // Each received key is cloned into fresh; on success the array keeps the clone, on failure it
    // is cleared and freed here.
    for (int32_t i = 0; i < NeritArrGetCount(collected->mkArr) && rc == TORV_OK; ++i) {
        MemMk *copy = static_cast<MemMk *>(NeritBuffClone(MkAt(collected->mkArr, i), sizeof(MemMk)));
        if (copy == nullptr) {
            NLOG(2, "Allocate Memory(size=%u) fail.", (unsigned)sizeof(MemMk));
            rc = TORV_E_NOMEM;
        } else if ((rc = AddMkToArray(*fresh, copy, 1)) != TORV_OK) {
            NCLEARFREE(copy, sizeof(MemMk));
        }
    }
    // In all-domains mode only local-domain keys (type 1) are copied back from the live keystore,
    // so shared keys come solely from the message and keys of domains the configuration lacks are
    // left out.
    if (rc == TORV_OK && recvMode == TORV_DOMAIN_ALL) {
        int32_t held = NeritArrGetCount(g_keystore->mkArr);
        // Setting rc here keeps the copy loop below from running at all.
        if (held > (int32_t)TORV_MK_ARRAY_MAX) {
            NLOG(2, "mkNum(%d) invalid.(MAX = %u)", (int)held, (unsigned)TORV_MK_ARRAY_MAX);
            rc = TORV_E_TOO_MANY_MKS;
        }
        for (int32_t i = 0; i < held && rc == TORV_OK; ++i) {
            const MemMk *mk = MkAt(g_keystore->mkArr, i);
            uint8_t type = 0;
            if (mk == nullptr || CfgFindDomain(mk->info.domainId) == nullptr ||
                CfgGetDomainType(mk->info.domainId, &type) != TORV_OK || type != 1)
                continue; /* shared keys come from the master; unknown domains are dropped */
            MemMk *copy = static_cast<MemMk *>(NeritBuffClone(mk, sizeof(MemMk)));
            if (copy == nullptr) {
                NLOG(2, "Allocate Memory(size=%u) fail.", (unsigned)sizeof(MemMk));
                rc = TORV_E_NOMEM;
            } else if ((rc = AddMkToArray(*fresh, copy, 1)) != TORV_OK) {
                NCLEARFREE(copy, sizeof(MemMk));
            }
        }
    }
    if (rc != TORV_OK) NLOG(2, "Merge Ksf mem recvMode %u failed %lu", recvMode, (unsigned long)rc);
    return rc;
}

}  // namespace

uint32_t SendSyncDataAndDigest(EVP_MD_CTX *digest, const uint8_t *data, uint32_t len, NeritVoid *param,
                               TorvSyncSend send) {
    // The digest is updated only after the whole block was sent, so a failed send leaves it as it
    // was.
    if (send == nullptr || !send(param, data, len)) {
        NLOG(2, "sendSyncData failed %u", len);
        return TORV_E_SYNC;
    }
    return RundDigestUpdate(digest, data, len);
}

uint32_t RecvSyncDataAndDigest(EVP_MD_CTX *digest, uint8_t *buffer, uint32_t len, NeritVoid *param, TorvSyncRecv recv) {
    // Likewise, the digest takes the buffer only after all len bytes arrived.
    if (recv == nullptr || !recv(param, buffer, len)) {
        NLOG(2, "recvSyncData failed %u", len);
        return TORV_E_SYNC;
    }
    return RundDigestUpdate(digest, buffer, len);
}

uint32_t MemMasterSendMkByDomain(uint32_t domainSelector, NeritVoid *param, TorvSyncSend send) {
    if (g_keystore == nullptr || send == nullptr) return TORV_E_PARAM;
    if (!IsSupportSyncMk(g_keystore->rk.version)) {
        NLOG(2, "[Master]sync must use from Ksf v2 %hu", g_keystore->rk.version);
        return TORV_E_VERSION_UNSUPPORTED;
    }
    EVP_MD_CTX *digest = nullptr;
    uint32_t rc = RundDigestInit(&digest, RUND_ALG_SHA256);
    // Header and records go out through the running digest; the trailer is sent after the digest
    // is final and its context released on every path.
    if (rc == TORV_OK) rc = SendBody(digest, domainSelector, param, send);
    uint8_t sum[TORV_SYNC_DIGEST_LEN] = {};
    uint32_t len = sizeof(sum);
    if (rc == TORV_OK) rc = RundDigestFinal(&digest, sum, &len);
    RundDigestReleaseCtx(&digest);
    if (rc != TORV_OK) return rc;
    // The trailer is sent through the plain callback, so it is not digested.
    if (!send(param, sum, sizeof(sum))) {
        NLOG(2, "sendSyncData failed %u", (unsigned)sizeof(sum));
        return TORV_E_SYNC;
    }
    NLOG(0, "Set sync at %llx with counter %u", (unsigned long long)NeritByteArrToBigInt(sum), g_keystore->updateNum);
    return TORV_OK;
}

uint32_t MemAgentRecvMkByDomain(uint32_t recvMode, uint32_t *domainOut, NeritVoid *param, TorvSyncRecv recv) {
    if (g_keystore == nullptr || recv == nullptr) return TORV_E_PARAM;
    if (!IsSupportSyncMk(g_keystore->rk.version)) {
        NLOG(2, "[Agent] sync must use from Ksf v2 %hu", g_keystore->rk.version);
        return TORV_E_VERSION_UNSUPPORTED;
    }
    EVP_MD_CTX *digest = nullptr;
    uint32_t rc = RundDigestInit(&digest, RUND_ALG_SHA256);
    if (rc != TORV_OK) return rc;
    // collected gathers the received keys apart from the live keystore, which stays untouched
    // until the message is fully checked.
    KsfMem *collected = static_cast<KsfMem *>(NMALLOC(sizeof(KsfMem)));
    KsfMem *fresh = nullptr;
    uint8_t sum[TORV_SYNC_DIGEST_LEN] = {};
    if (collected == nullptr) {
        NLOG(2, "Allocate Memory(size=%u) fail.", (unsigned)sizeof(KsfMem));
        rc = TORV_E_NOMEM;
    }
    if (rc == TORV_OK) rc = InitKsfMemArraySafe(collected);
    if (rc == TORV_OK) rc = RecvBody(&digest, collected, param, recv, sum);
    // The digest context is released whether or not the receive succeeded.
    RundDigestReleaseCtx(&digest);

    // Defaults to all domains; one-domain mode replaces it with the single domain found in the
    // records.
    uint32_t selected = TORV_DOMAIN_ALL;
    bool domainChosen = false;
    if (rc == TORV_OK) {
        if (recvMode == TORV_DOMAIN_OF_MESSAGE) {
            // CheckMkArrayContainUniqueDomain sets selected; a message of zero records leaves
            // domainChosen false.
            rc = CheckMkArrayContainUniqueDomain(collected, &selected);
            if (rc != TORV_OK) NLOG(2, "Check mk belong to an domain error.");
            domainChosen = NeritArrGetCount(collected->mkArr) > 0;
        } else if (recvMode != TORV_DOMAIN_ALL) {
            NLOG(2, "After recv Mk param check error recvMode %u", recvMode);
            rc = TORV_E_PARAM;
        }
    }
    /* One-domain mode without a record names no domain: nothing to replace. */
    bool nothing = rc == TORV_OK && recvMode == TORV_DOMAIN_OF_MESSAGE && !domainChosen;
    /* The message is in: only now the key store files are locked (a stalled master must not hold up
     * every other process's key store work) and the keystore brought up to the newest store. */
    bool writing = rc == TORV_OK && !nothing;
    // The writing flag decides both whether the lock is taken here and whether MemWriteEnd runs
    // below, so the two stay paired.
    if (writing) rc = MemWriteBegin();
    if (rc == TORV_OK && !nothing) rc = MergeKeystore(recvMode, collected, selected, &fresh);
    bool same = nothing;
    if (rc == TORV_OK && !nothing) {
        // When the received keys already equal the live ones for the selected domain, nothing is
        // written and the live keystore stays.
        if (CompareMkArray(collected->mkArr, g_keystore->mkArr, selected) == 1) {
            NLOG(0, "AgentAfterRecvMk compare mk array is same with g_keystore mkArray.");
            same = true;
        } else {
            // Only fresh is written; the live keystore is replaced below only when this write
            // succeeded.
            rc = WriteKsfSafety(0, nullptr, fresh, "AgentAfterRecvMk");
            if (rc != TORV_OK) NLOG(2, "WriteKsfSafety() = %lu", (unsigned long)rc);
        }
    }
    if (rc == TORV_OK) {
        // domainOut is set only when a domain was actually chosen from the records.
        if (domainChosen && domainOut != nullptr) *domainOut = selected;
        KsfMem *now = same ? g_keystore : fresh;
        NLOG(0, "Get sync at %llx with counter %u", (unsigned long long)NeritByteArrToBigInt(sum), now->updateNum);
        if (!same) {
            // KsmSetKeystore takes fresh; clearing the local pointer keeps the FreeKsfSnapshot
            // below from freeing the new live keystore.
            KsmSetKeystore(fresh);
            fresh = nullptr;
        }
    }
    if (writing) MemWriteEnd();
    // On failure, or when the keys were the same, fresh is still owned here and freed.
    FreeKsfSnapshot(fresh);
    FreeKsfSnapshot(collected);
    // The digest value is wiped before returning.
    NeritWipe(sum, sizeof(sum));
    return rc;
}
