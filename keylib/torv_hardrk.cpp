/*
 * Keeps one process-wide ordered list of loaded hardware root keys, each with a key-manager
 * handle, its own copy of the two blobs, a reference count and a masked SRK. A record names its
 * key only by its blobs, persistent data first and then SRK cipher, so records with equal blobs
 * share one entry and one count. New creates a key and a random SRK encrypted by it, and Load
 * rebuilds an entry from stored blobs. Clone, Remove and UnloadFree move the count, and the last
 * reference drops the entry. TorvHardRkInit must run first, because it creates the list that every
 * other call searches.
 */
#include "torv_hardrk.h"

#include "fenlock.h"
#include "nerit_frame.h"
#include "nerit_util.h"

namespace {

// Null until TorvHardRkInit creates it; after TorvHardRkUninit it holds what NeritArrFinalize
// returns.
NeritArr *g_hardRks = nullptr;

// Length decides first, so a shorter blob sorts first without its bytes being read: lengths 3 and
// 5 give -1. With equal lengths, a zero length or a null pointer counts as equal. Otherwise the
// memcmp sign is reduced to -1, 0 or 1.
int CompareBlob(const uint8_t *a, uint32_t aLen, const uint8_t *b, uint32_t bLen) {
    if (aLen != bLen) return aLen < bLen ? -1 : 1;
    if (aLen == 0 || a == nullptr || b == nullptr) return 0;
    int c = NeritMemCmp(a, b, aLen);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Both blobs are cleared and freed, then the whole record is wiped, so its pointers, lengths and
// flag read as zero afterwards.
void FreeMemberBlobs(KsfHardRk *member) {
    if (member == nullptr) return;
    NCLEARFREE(member->persistData, member->persistLen);
    NCLEARFREE(member->srkCipher, member->srkCipherLen);
    NeritWipe(member, sizeof(*member));
}

void FreeHardRkItem(TorvHardRkMem *item) {
    if (item == nullptr) return;
    FreeMemberBlobs(&item->member);
    NCLEARFREE(item, sizeof(*item));
}

// Removal callback of the list: removing an element from the list frees it, and the index is not
// used.
void OnRemoveHardRk(void *element, int32_t) { FreeHardRkItem(static_cast<TorvHardRkMem *>(element)); }

// Matches by pointer, not by blobs. An item in the list is released by the list's removal
// callback, and one not found is freed directly, so the item is released either way and must not
// be used afterwards.
void RemoveItem(TorvHardRkMem *item) {
    for (int32_t i = 0; i < NeritArrGetCount(g_hardRks); ++i) {
        if (NeritArrGetAt(g_hardRks, i) == item) {
            NeritArrRemoveAt(g_hardRks, i); /* releases it */
            return;
        }
    }
    FreeHardRkItem(item);
}

}  // namespace

// List elements are pointers to items, so each argument is dereferenced once. Ordering by
// persistent data and then SRK cipher is the same relation SearchHardRk tests, and it serves the
// ordered insert and the re-sort.
int CompareHardRk(const void *a, const void *b) {
    const KsfHardRk &x = (*static_cast<const TorvHardRkMem *const *>(a))->member;
    const KsfHardRk &y = (*static_cast<const TorvHardRkMem *const *>(b))->member;
    int c = CompareBlob(x.persistData, x.persistLen, y.persistData, y.persistLen);
    return c != 0 ? c : CompareBlob(x.srkCipher, x.srkCipherLen, y.srkCipher, y.srkCipherLen);
}

// -1 tells a missing list apart from an empty one, which gives 0.
int32_t TorvHardRkCount(void) { return g_hardRks == nullptr ? -1 : NeritArrGetCount(g_hardRks); }

// The callback's extra data is fetched for every call, and a failure there is returned with its
// own code.
uint32_t NeritTorvHwEncData(void *handle, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *outLen) {
    void *extra = nullptr;
    uint32_t extraLen = 0;
    uint32_t rc = NeritHwGetEncExtraData(&extra, &extraLen);
    if (rc != 0) return rc;
    NeritHwData data = {in, len, out, outLen};
    return NeritHwEncData(handle, extra, extraLen, &data);
}

uint32_t NeritTorvHwDecData(void *handle, const uint8_t *in, uint32_t len, uint8_t *out, uint32_t *outLen) {
    void *extra = nullptr;
    uint32_t extraLen = 0;
    // Here a failure to get the extra data becomes 1 instead of the callback's code.
    if (NeritHwGetDecExtraData(&extra, &extraLen) != 0) return 1;
    NeritHwData data = {in, len, out, outLen};
    return NeritHwDecData(handle, extra, extraLen, &data);
}

// A null record or a record missing either blob is never found. The scan is linear and needs both
// blobs equal in length and bytes. *indexOut is set only on a match.
TorvHardRkMem *SearchHardRk(const KsfHardRk *member, int32_t *indexOut) {
    if (member == nullptr || member->persistData == nullptr || member->srkCipher == nullptr) return nullptr;
    for (int32_t i = 0; i < NeritArrGetCount(g_hardRks); ++i) {
        TorvHardRkMem *item = static_cast<TorvHardRkMem *>(NeritArrGetAt(g_hardRks, i));
        if (item == nullptr) continue;
        if (CompareBlob(item->member.persistData, item->member.persistLen, member->persistData,
                        member->persistLen) == 0 &&
            CompareBlob(item->member.srkCipher, item->member.srkCipherLen, member->srkCipher,
                        member->srkCipherLen) == 0) {
            if (indexOut != nullptr) *indexOut = i;
            return item;
        }
    }
    return nullptr;
}

// Deep copy into target, whose old blobs are not freed, so the caller releases them first. An
// empty persistent blob gives a null pointer. The cipher is cloned only when present and
// non-empty, otherwise it becomes null with length 0. On failure the partial copy is freed and
// target stays untouched.
uint32_t FillKsfHardRk(const KsfHardRk *source, KsfHardRk *target) {
    if (source == nullptr || target == nullptr) return TORV_E_PARAM;
    uint8_t *persist = static_cast<uint8_t *>(NeritBuffClone(source->persistData, source->persistLen));
    if (persist == nullptr && source->persistLen != 0) return TORV_E_NOMEM;
    uint8_t *cipher = nullptr;
    if (source->srkCipher != nullptr && source->srkCipherLen != 0) {
        cipher = static_cast<uint8_t *>(NeritBuffClone(source->srkCipher, source->srkCipherLen));
        if (cipher == nullptr) {
            NCLEARFREE(persist, source->persistLen);
            return TORV_E_NOMEM;
        }
    }
    target->persistData = persist;
    target->persistLen = source->persistLen;
    target->srkCipher = cipher;
    target->srkCipherLen = cipher != nullptr ? source->srkCipherLen : 0;
    target->flag = source->flag;
    return TORV_OK;
}

// The unmasked SRK lands in the caller's 128-byte buffer, and the caller must wipe it on every
// path.
uint32_t GetAllKey(const KsfHardRk *member, uint8_t srk[TORV_SRK_LEN]) {
    TorvHardRkMem *item = SearchHardRk(member, nullptr);
    if (item == nullptr) {
        NLOG(2, "%s rk not found", "GetAllKey");
        return TORV_E_NO_HARD_RK;
    }
    uint32_t len = TORV_SRK_LEN;
    uint32_t rc = UnprotectData(item->srk, TORV_SRK_LEN, srk, &len);
    if (rc != TORV_OK) NLOG(2, "GetAllKey UnprotectData failed %lu", (unsigned long)rc);
    return rc;
}

// The list is created only when missing, so a repeated call keeps the loaded keys. The key
// manager's init code is returned as it is.
uint32_t TorvHardRkInit(const void *param, uint32_t len) {
    if (g_hardRks == nullptr) {
        g_hardRks = NeritArrInitialize(0, (int32_t)sizeof(TorvHardRkMem), 16, CompareHardRk, OnRemoveHardRk);
        if (g_hardRks == nullptr) {
            NLOG(2, "NeritArrInitialize failed.");
            return TORV_E_ARRAY;
        }
    }
    return NeritHwInitKeyMgr(param, len);
}

// Every entry still present is unloaded whatever its count, and unload failures are only logged.
// Only the key manager's release code reaches the caller.
uint32_t TorvHardRkUninit(void) {
    for (int32_t i = 0; i < NeritArrGetCount(g_hardRks); ++i) {
        TorvHardRkMem *item = static_cast<TorvHardRkMem *>(NeritArrGetAt(g_hardRks, i));
        if (item == nullptr) continue;
        NLOG(1, "TorvHardRkUninit hardware root key exist [%u] (should be unloaded)", item->refCount);
        uint32_t rc = NeritHwUnloadKey(item->keyHandle);
        if (rc != 0) NLOG(2, "TorvHardRkUninit NeritHwUnloadKey fail return value %lu", (unsigned long)rc);
    }
    g_hardRks = NeritArrFinalize(g_hardRks);
    uint32_t rc = NeritHwUninitKeyMgr();
    if (rc != 0) NLOG(2, "NeritHwUninitKeyMgr failed with %lu", (unsigned long)rc);
    return rc;
}

// Preparation order is item, persistent-data room, cipher room for 128 bytes, then a random SRK.
// Any failure there frees the item and the caller's blobs and returns TORV_E_NOMEM, whatever the
// real cause.
uint32_t TorvHardRkNew(KsfHardRk *member) {
    if (member == nullptr) return TORV_E_PARAM;
    TorvHardRkMem *item = static_cast<TorvHardRkMem *>(NMALLOC(sizeof(TorvHardRkMem)));
    uint32_t rc = item == nullptr ? TORV_E_NOMEM : TORV_OK;
    uint32_t persistRoom = 0, cipherRoom = 0;
    if (rc == TORV_OK) {
        rc = NeritHwGetPersistentDataLen(&persistRoom);
        if (rc != TORV_OK) NLOG(2, "NeritHwGetPersistentDataLen failed %lu", (unsigned long)rc);
    }
    if (rc == TORV_OK) {
        // Flag 1 marks a hardware-backed record; the free functions touch the key list only for
        // such records.
        item->member.flag = 1;
        item->member.persistData = static_cast<uint8_t *>(NMALLOC(persistRoom));
        item->member.persistLen = persistRoom;
        if (item->member.persistData == nullptr) rc = TORV_E_NOMEM;
    }
    if (rc == TORV_OK) {
        rc = NeritHwGetCipherLen(TORV_SRK_LEN, &cipherRoom);
        if (rc != TORV_OK) NLOG(2, "NeritHwGetCipherLen fail %lu", (unsigned long)rc);
    }
    if (rc == TORV_OK) {
        item->member.srkCipher = static_cast<uint8_t *>(NMALLOC(cipherRoom));
        item->member.srkCipherLen = cipherRoom;
        if (item->member.srkCipher == nullptr) rc = TORV_E_NOMEM;
    }
    if (rc == TORV_OK) rc = RundRandom(item->srk, TORV_SRK_LEN);
    if (rc != TORV_OK) {
        FreeHardRkItem(item);
        NLOG(2, "Get new TorvHardRkMem failed, ret %lu", (unsigned long)rc);
        FreeMemberBlobs(member);
        return TORV_E_NOMEM;
    }

    item->refCount = 1;
    bool inserted = false;
    uint32_t persistLen = persistRoom;
    // The key manager reports the length it used in persistLen. A report beyond the room it was
    // given, such as 600 for a room of 512, fails with TORV_E_BUFFER instead of being trusted.
    rc = NeritHwNewRootKey(item->member.persistData, &persistLen, &item->keyHandle);
    if (rc != TORV_OK) {
        NLOG(2, "NeritHwNewRootKey failed %lu", (unsigned long)rc);
    } else if (persistLen > persistRoom) { /* the key manager claims more than the room it was given */
        rc = TORV_E_BUFFER;
    } else {
        item->member.persistLen = persistLen;
        uint32_t cipherLen = cipherRoom;
        // The SRK is encrypted while still plain and is masked only afterwards, so the stored
        // cipher holds the real SRK.
        rc = NeritTorvHwEncData(item->keyHandle, item->srk, TORV_SRK_LEN, item->member.srkCipher, &cipherLen);
        if (rc != TORV_OK)
            NLOG(2, "NeritTorvHwEncData failed %s %lu", "TorvHardRkNew", (unsigned long)rc);
        else if (cipherLen > cipherRoom)
            rc = TORV_E_BUFFER;
        else
            item->member.srkCipherLen = cipherLen;
    }
    if (rc == TORV_OK) rc = ProtectDataSameBuf(item->srk, TORV_SRK_LEN);
    if (rc == TORV_OK) {
        // The ordered insert keeps the list sorted for CompareHardRk; from here on the list owns
        // the item.
        if (NeritArrAddOrderly(g_hardRks, item) < 0)
            rc = TORV_E_ARRAY;
        else
            inserted = true;
    }
    // The caller's old blobs go first, then the record gets its own copies, separate from the
    // item's.
    if (rc == TORV_OK) {
        FreeMemberBlobs(member);
        rc = FillKsfHardRk(&item->member, member);
    }
    // On failure a newly created hardware key is removed, not just unloaded. The item is taken out
    // of the list only when it was inserted, because that removal already frees it. The caller's
    // record is left zeroed.
    if (rc != TORV_OK) {
        if (item->keyHandle != nullptr) {
            uint32_t rmv = NeritHwRemoveKey(item->keyHandle);
            if (rmv != 0) NLOG(2, "NeritHwRemoveKey fail, ret is %lu", (unsigned long)rmv);
        }
        if (inserted)
            RemoveItem(item);
        else
            FreeHardRkItem(item);
        FreeMemberBlobs(member);
    }
    return rc;
}

uint32_t TorvHardRkLoad(const KsfHardRk *member) {
    // An already loaded key only gains a reference and keeps its stored state.
    TorvHardRkMem *found = SearchHardRk(member, nullptr);
    if (found != nullptr) {
        found->refCount++;
        return TORV_OK;
    }
    if (member == nullptr) return TORV_E_PARAM;
    TorvHardRkMem *item = static_cast<TorvHardRkMem *>(NMALLOC(sizeof(TorvHardRkMem)));
    if (item == nullptr) return TORV_E_NOMEM;
    // The only failure possible here with a non-null record is an allocation, hence TORV_E_NOMEM.
    uint32_t rc = FillKsfHardRk(member, &item->member);
    if (rc != TORV_OK) {
        FreeHardRkItem(item);
        return TORV_E_NOMEM;
    }
    rc = NeritHwLoadRootkey(item->member.persistData, item->member.persistLen, &item->keyHandle);
    if (rc != TORV_OK) {
        NLOG(2, "%s NeritHwLoadRootkey() failed %lu", "HardRkLoadNewHardRkMem", (unsigned long)rc);
    } else {
        uint32_t srkLen = TORV_SRK_LEN;
        rc = NeritTorvHwDecData(item->keyHandle, item->member.srkCipher, item->member.srkCipherLen, item->srk,
                                &srkLen);
        if (rc != TORV_OK)
            NLOG(2, "%s NeritTorvHwDecData() failed %lu", "HardRkLoadNewHardRkMem", (unsigned long)rc);
        else if (srkLen > TORV_SRK_LEN)
            rc = TORV_E_BUFFER;
    }
    if (rc == TORV_OK) rc = ProtectDataSameBuf(item->srk, TORV_SRK_LEN);
    if (rc == TORV_OK && NeritArrAddOrderly(g_hardRks, item) < 0) rc = TORV_E_ARRAY;
    // An entry that fails after loading is unloaded, not removed, and then freed.
    if (rc != TORV_OK) {
        if (item->keyHandle != nullptr) {
            uint32_t unload = NeritHwUnloadKey(item->keyHandle);
            if (unload != 0) NLOG(2, "NeritHwUnloadKey fail, ret is %lu", (unsigned long)unload);
        }
        FreeHardRkItem(item);
        return rc;
    }
    // The count is set only after the item is safely in the list.
    item->refCount = 1;
    return TORV_OK;
}

// A record with flag 0 has no hardware key: nothing is copied and target stays as it was.
// Otherwise the key must be loaded, and target, which must hold no blobs, gets copies plus one
// reference.
uint32_t TorvHardRkCloneMember(const KsfHardRk *source, KsfHardRk *target) {
    if (source == nullptr || target == nullptr) return TORV_E_PARAM;
    if (source->flag == 0) return TORV_OK;
    TorvHardRkMem *item = SearchHardRk(source, nullptr);
    if (item == nullptr) return TORV_E_NO_HARD_RK;
    uint32_t rc = FillKsfHardRk(source, target);
    if (rc != TORV_OK) {
        NLOG(1, "FillKsfHardRk failed %lu", (unsigned long)rc);
        return rc;
    }
    item->refCount++;
    return TORV_OK;
}

// A move: after the shallow copy the source is wiped, so only target owns the blobs. Target's
// earlier blobs are not freed.
void TorvAssignKsfHardRk(KsfHardRk *source, KsfHardRk *target) {
    if (source == nullptr || target == nullptr) return;
    *target = *source;
    NeritWipe(source, sizeof(*source));
}

// The last reference deletes the key in the key manager, whose code is only logged. The record's
// own blobs are left for the caller.
void TorvHardRkRemove(const KsfHardRk *member) {
    TorvHardRkMem *item = SearchHardRk(member, nullptr);
    if (item == nullptr) return;
    if (item->refCount > 1) {
        item->refCount--;
        return;
    }
    item->refCount = 0;
    uint32_t rc = NeritHwRemoveKey(item->keyHandle);
    NLOG(0, "Remove hardware rk ret %lu, refCount is %u.", (unsigned long)rc, item->refCount);
    RemoveItem(item);
}

// Blobs are always freed; only a flag-1 record releases a reference first.
void TorvKsfHardRkRmvFree(KsfHardRk *member) {
    if (member == nullptr) return;
    if (member->flag == 1) TorvHardRkRemove(member);
    FreeMemberBlobs(member);
}

// Like TorvKsfHardRkRmvFree, but the last reference unloads the key instead of deleting it.
// TORV_E_NO_HARD_RK comes back when a flag-1 record has no loaded key, yet the blobs are freed in
// every case.
uint32_t TorvKsfHardRkUnloadFree(KsfHardRk *member) {
    if (member == nullptr) return TORV_E_PARAM;
    uint32_t rc = TORV_OK;
    if (member->flag == 1) {
        TorvHardRkMem *item = SearchHardRk(member, nullptr);
        if (item == nullptr) {
            rc = TORV_E_NO_HARD_RK;
            NLOG(2, "Unload KsfHardRk failed %lu", (unsigned long)rc);
        } else if (item->refCount > 1) {
            item->refCount--;
        } else {
            item->refCount = 0;
            rc = NeritHwUnloadKey(item->keyHandle);
            NLOG(0, "Unload hardware rk ret %lu, refCount is %u.", (unsigned long)rc, item->refCount);
            RemoveItem(item);
            if (rc != TORV_OK) NLOG(2, "Unload KsfHardRk failed %lu", (unsigned long)rc);
        }
    }
    FreeMemberBlobs(member);
    return rc;
}

// Data goes straight to the hardware key's handle; the record must name a loaded key.
uint32_t TorvEncByHrk(const KsfHardRk *member, const uint8_t *plain, uint32_t len, uint8_t *out, uint32_t *outLen) {
    TorvHardRkMem *item = SearchHardRk(member, nullptr);
    if (item == nullptr) return TORV_E_NO_HARD_RK;
    uint32_t rc = NeritTorvHwEncData(item->keyHandle, plain, len, out, outLen);
    if (rc != TORV_OK) NLOG(2, "NeritTorvHwEncData failed %lu", (unsigned long)rc);
    return rc;
}

uint32_t TorvDecByHrk(const KsfHardRk *member, const uint8_t *cipher, uint32_t len, uint8_t *out, uint32_t *outLen) {
    TorvHardRkMem *item = SearchHardRk(member, nullptr);
    if (item == nullptr) return TORV_E_NO_HARD_RK;
    uint32_t rc = NeritTorvHwDecData(item->keyHandle, cipher, len, out, outLen);
    if (rc != TORV_OK) NLOG(2, "NeritTorvHwDecData failed %lu", (unsigned long)rc);
    return rc;
}

// The unmasked SRK sits in a stack buffer only for the call, and only its first 32 bytes are the
// AES key. It is wiped on every path once GetAllKey has run.
uint32_t TorvEncBySrk(const KsfHardRk *member, uint32_t algId, const uint8_t *iv, uint32_t ivLen,
                      const NeritBuff *input, uint8_t *out, uint32_t *outLen) {
    if (input == nullptr) return TORV_E_PARAM;
    uint8_t srk[TORV_SRK_LEN];
    uint32_t rc = GetAllKey(member, srk);
    if (rc == TORV_OK) {
        rc = RundEncrypt(algId, srk, 32, iv, ivLen, input->data, input->len, out, outLen);
        if (rc != TORV_OK) NLOG(2, "TorvEncBySrk RundEncrypt failed %lu", (unsigned long)rc);
    }
    NeritWipe(srk, sizeof(srk));
    return rc;
}

uint32_t TorvDecBySrk(const KsfHardRk *member, uint32_t algId, const uint8_t *iv, uint32_t ivLen,
                      const NeritBuff *input, uint8_t *out, uint32_t *outLen) {
    if (input == nullptr) return TORV_E_PARAM;
    uint8_t srk[TORV_SRK_LEN];
    uint32_t rc = GetAllKey(member, srk);
    if (rc == TORV_OK) {
        rc = RundDecrypt(algId, srk, 32, iv, ivLen, input->data, input->len, out, outLen);
        if (rc != TORV_OK) NLOG(2, "TorvDecBySrk RundDecrypt failed %lu", (unsigned long)rc);
    }
    NeritWipe(srk, sizeof(srk));
    return rc;
}

// The SRK copy is wiped on every path, including a failed HMAC.
uint32_t TorvHardRkGetKsfHmac(const KsfHardRk *member, uint32_t algId, uint8_t *buffer, uint32_t dataLen,
                              uint32_t *macLen) {
    if (buffer == nullptr || macLen == nullptr) return TORV_E_PARAM;
    uint8_t srk[TORV_SRK_LEN];
    uint32_t rc = GetAllKey(member, srk);
    if (rc == TORV_OK) {
        rc = RundHmac(algId, srk + 32, 32, buffer, dataLen, buffer + 64, macLen);
        if (rc != TORV_OK) NLOG(2, "TorvHardRkGetKsfHmac RundHmac %lu", (unsigned long)rc);
    }
    NeritWipe(srk, sizeof(srk));
    return rc;
}

// Encrypts the same SRK again under the same hardware key, which gives a new SRK cipher. Any
// failure returns 0 and leaves the entry and the record unchanged. On success the entry owns the
// new cipher, and the record gets fresh copies of the persistent data and the new cipher.
uint32_t TorvHardRkReEncSrk(KsfHardRk *member) {
    TorvHardRkMem *item = SearchHardRk(member, nullptr);
    if (item == nullptr) {
        NLOG(2, "%s rk not found", "TorvHardRkReEncSrk");
        return TORV_E_NO_HARD_RK;
    }
    uint8_t srk[TORV_SRK_LEN];
    uint32_t srkLen = TORV_SRK_LEN;
    uint32_t cipherRoom = 0;
    uint8_t *cipher = nullptr;
    KsfHardRk fresh = {};
    bool ok = UnprotectData(item->srk, TORV_SRK_LEN, srk, &srkLen) == TORV_OK;
    if (ok) {
        uint32_t rc = NeritHwGetCipherLen(TORV_SRK_LEN, &cipherRoom);
        if (rc != TORV_OK) {
            NLOG(2, "NeritHwGetCipherLen failed %s %lu", "TorvHardRkPreReEnc", (unsigned long)rc);
            ok = false;
        }
    }
    if (ok) {
        cipher = static_cast<uint8_t *>(NMALLOC(cipherRoom));
        if (cipher == nullptr) {
            NLOG(2, "TorvHardRkReEncSrk malloc %s %u", "TorvHardRkPreReEnc", cipherRoom);
            ok = false;
        }
    }
    // Starts as the room, and the callback shrinks it to the length used.
    uint32_t cipherLen = cipherRoom;
    if (ok) {
        uint32_t rc = NeritTorvHwEncData(item->keyHandle, srk, TORV_SRK_LEN, cipher, &cipherLen);
        // A reported length beyond the room counts as a failure too.
        if (rc != TORV_OK || cipherLen > cipherRoom) {
            NLOG(2, "NeritTorvHwEncData failed %s %lu", "TorvHardRkPreReEnc", (unsigned long)rc);
            ok = false;
        }
    }
    if (ok) {
        // Borrows the entry's persistent pointer and the new cipher only to feed FillKsfHardRk;
        // nothing is freed through it.
        KsfHardRk carrier = item->member;
        carrier.srkCipher = cipher;
        carrier.srkCipherLen = cipherLen;
        ok = FillKsfHardRk(&carrier, &fresh) == TORV_OK;
    }
    NeritWipe(srk, sizeof(srk));
    if (!ok) { /* the key and the member keep the old SRK cipher */
        NCLEARFREE(cipher, cipherRoom);
        FreeMemberBlobs(&fresh);
        return TORV_OK;
    }
    NCLEARFREE(item->member.srkCipher, item->member.srkCipherLen);
    item->member.srkCipher = cipher;
    item->member.srkCipherLen = cipherLen;
    FreeMemberBlobs(member);
    *member = fresh;
    // The cipher is part of the sort key, so the list is sorted again after replacing it.
    NeritArrQuickSort(g_hardRks); /* the list is ordered by the blobs */
    return TORV_OK;
}

// Unmasks every SRK in place and stops at the first failure, leaving earlier entries unmasked. A
// null entry fails with TORV_E_ARRAY.
uint32_t TorvUnprotectDataForMaskedKey(void) {
    for (int32_t i = 0; i < NeritArrGetCount(g_hardRks); ++i) {
        TorvHardRkMem *item = static_cast<TorvHardRkMem *>(NeritArrGetAt(g_hardRks, i));
        uint32_t rc = item != nullptr ? UnprotectDataSameBuf(item->srk, TORV_SRK_LEN) : TORV_E_ARRAY;
        if (rc != TORV_OK) return rc;
    }
    return TORV_OK;
}

// The reverse of TorvUnprotectDataForMaskedKey, with the same early stop.
uint32_t TorvProtectDataForMaskedKey(void) {
    for (int32_t i = 0; i < NeritArrGetCount(g_hardRks); ++i) {
        TorvHardRkMem *item = static_cast<TorvHardRkMem *>(NeritArrGetAt(g_hardRks, i));
        uint32_t rc = item != nullptr ? ProtectDataSameBuf(item->srk, TORV_SRK_LEN) : TORV_E_ARRAY;
        if (rc != TORV_OK) return rc;
    }
    return TORV_OK;
}
