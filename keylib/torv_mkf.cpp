/* Master-key file export and import (layout in torv_mkf.h). */
#include "torv_mkf.h"

#include <openssl/crypto.h>
#include <string.h>

#include "fenlock.h"
#include "nerit_file_replace.h"
#include "nerit_frame.h"
#include "nerit_util.h"
#include "rund_crypto.h"
#include "torv_frame.h"
#include "torv_mem.h"
#include "torv_mk.h"
#include "torv_rootkey.h"
#include "torv_safe.h"

const uint8_t TORV_MKF_FLAG[TORV_MKF_FLAG_LEN] = {0xf5, 0x06, 0xef, 0xd8, 0x56, 0x3f, 0xd3, 0x07, 0x3f, 0xde, 0x29,
                                                  0xd7, 0x89, 0xfe, 0xd3, 0xec, 0x8d, 0x48, 0xa4, 0x17, 0xc7, 0xdd,
                                                  0x3d, 0xd0, 0xf3, 0xed, 0x92, 0x7d, 0x46, 0x3a, 0xaa, 0x0d};

namespace {

enum : uint32_t { kKeyLen = 32, kMacRoom = 64, kRandomLen = 16, kKeyLenOffset = 44, kKeyOffset = 48 };

uint16_t Get16(const uint8_t *p) {
    uint16_t v;
    (void)memcpy_s(&v, sizeof(v), p, sizeof(v));
    return v;
}
uint32_t Get32(const uint8_t *p) {
    uint32_t v;
    (void)memcpy_s(&v, sizeof(v), p, sizeof(v));
    return v;
}
void Put16(uint8_t *p, uint16_t v) { (void)memcpy_s(p, sizeof(v), &v, sizeof(v)); }
void Put32(uint8_t *p, uint32_t v) { (void)memcpy_s(p, sizeof(v), &v, sizeof(v)); }

/* The derived keys and the open file of one export or import; released and wiped on every path. */
struct MkfWork {
    void *file = nullptr;
    uint8_t encKey[kKeyLen] = {};
    uint8_t macKey[kKeyLen] = {};
    EVP_MAC_CTX *mac = nullptr;
    ~MkfWork() {
        NeritWipe(encKey, sizeof(encKey));
        NeritWipe(macKey, sizeof(macKey));
        RundHmacReleaseCtx(&mac);
    }
};

/* The 176-byte plain record of one MK (MakeMkfMk). */
uint32_t MakeMkfMk(const MemMk *mk, uint16_t version, uint8_t *record) {
    NeritWipe(record, TORV_MKF_RECORD_LEN);
    if (memcpy_s(record, TORV_MKF_RECORD_LEN, &mk->info, sizeof(TorvMkInfo)) != 0) return TORV_E_COPY;
    uint32_t rc = RundRandom(record + sizeof(TorvMkInfo), kRandomLen);
    if (rc != TORV_OK) {
        NLOG(2, "MakeMkfMk RundRandom failed, %lu", (unsigned long)rc);
        NeritWipe(record, TORV_MKF_RECORD_LEN);
        return rc;
    }
    Put32(record + kKeyLenOffset, mk->keyLen);
    uint32_t room = TORV_MKF_RECORD_LEN - kKeyOffset;
    rc = UnprotectData(mk->key, mk->keyLen, record + kKeyOffset, &room);
    if (rc != TORV_OK) {
        NeritWipe(record, TORV_MKF_RECORD_LEN);
        return rc;
    }
    if (version == 2) CvtByteOrderForMkfMk(record);
    return TORV_OK;
}

/* Header in host order: everything but the cipher length, the count and the HMAC. */
uint32_t FillHeader(uint8_t *header, uint16_t version, uint32_t iterations) {
    Put16(header, version);
    Put16(header + 2, version == 2 ? 2 : 1);
    Put32(header + 4, RUND_ALG_AES256_CBC);
    Put32(header + 8, iterations);
    Put32(header + 60, RUND_ALG_HMAC_SHA256);
    Put32(header + 64, iterations);
    if (RundRandom(header + 12, 16) != TORV_OK || RundRandom(header + 28, 16) != TORV_OK ||
        RundRandom(header + 68, 16) != TORV_OK) {
        NLOG(2, "RundRandom() fail.");
        return TORV_E_RANDOM;
    }
    return TORV_OK;
}

/* Step 2 of the export, before its locks: the header's algorithms, counts and salts, and the keys
 * derived from the password (which may take seconds at a high count). */
uint32_t PrepareExport(uint16_t version, const uint8_t *password, uint32_t passwordLen, uint32_t iterations,
                       MkfExportKeys *keys) {
    uint32_t rc = FillHeader(keys->header, version, iterations);
    if (rc == TORV_OK) rc = DeriveKey(keys->header, password, passwordLen, keys->encKey, kKeyLen, keys->macKey, kKeyLen);
    return rc;
}

/* Steps 3 to 10 of the export, with the file open, from the prepared header and keys. */
uint32_t ExportBody(MkfWork &w, uint16_t version, const MkfExportKeys &keys) {
    int32_t count = MemGetMkCount();
    uint8_t header[TORV_MKF_HEADER_LEN] = {};
    (void)memcpy_s(header, sizeof(header), keys.header, sizeof(keys.header));
    (void)memcpy_s(w.encKey, sizeof(w.encKey), keys.encKey, sizeof(keys.encKey));
    (void)memcpy_s(w.macKey, sizeof(w.macKey), keys.macKey, sizeof(keys.macKey));
    uint32_t rc = TORV_OK;
    if (count < 1) {
        NLOG(2, "No MK exist.");
        return TORV_E_NO_MK;
    }
    const uint32_t alg = Get32(header + 4);
    uint8_t record[TORV_MKF_RECORD_LEN] = {};
    uint8_t cipher[TORV_MKF_CIPHER_MAX] = {};
    uint32_t cipherLen = sizeof(cipher);
    {
        uint8_t zeroKey[kKeyLen] = {};
        if (RundEncrypt(alg, zeroKey, kKeyLen, header + 28, 16, record, sizeof(record), cipher, &cipherLen) != TORV_OK) {
            NLOG(2, "RundEncrypt() fail.");
            return TORV_E_ENCRYPT;
        }
    }
    Put32(header + 84, cipherLen);
    Put32(header + 88, (uint32_t)count);
    if (!NeritFwrite(TORV_MKF_FLAG, TORV_MKF_FLAG_LEN, w.file)) {
        NLOG(2, "Write file fail.");
        return TORV_E_FILE_WRITE;
    }
    uint8_t mac[kMacRoom] = {};
    uint32_t macLen = sizeof(mac);
    if (version == 2) CvtByteOrderForMkfHdr(header);
    rc = RundHmac(RUND_ALG_HMAC_SHA256, w.macKey, kKeyLen, header, TORV_MKF_HEADER_MAC_OFFSET, mac, &macLen);
    if (version != 2) CvtByteOrderForMkfHdr(header);
    if (rc != TORV_OK) {
        NLOG(2, "RundHmac() fail.");
        return TORV_E_HMAC;
    }
    (void)memcpy_s(header + TORV_MKF_HEADER_MAC_OFFSET, TORV_MKF_MAC_LEN, mac, TORV_MKF_MAC_LEN);
    if (!NeritFwrite(header, sizeof(header), w.file)) {
        NLOG(2, "Write file fail.");
        return TORV_E_FILE_WRITE;
    }
    CvtByteOrderForMkfHdr(header);
    if (RundHmacInit(&w.mac, RUND_ALG_HMAC_SHA256, w.macKey, kKeyLen) != TORV_OK) {
        NLOG(2, "RundHmacInit() fail.");
        return TORV_E_HMAC;
    }
    for (int32_t i = 0; i < count; ++i) {
        const MemMk *mk = static_cast<const MemMk *>(NeritArrGetAt(g_keystore->mkArr, i));
        if (mk == nullptr) {
            NLOG(2, "memory access fail.");
            return TORV_E_ARRAY;
        }
        rc = MakeMkfMk(mk, version, record);
        if (rc != TORV_OK) return rc;
        uint32_t outLen = sizeof(cipher);
        rc = RundEncrypt(alg, w.encKey, kKeyLen, header + 28, 16, record, sizeof(record), cipher, &outLen);
        NeritWipe(record, sizeof(record));
        if (rc != TORV_OK) {
            NLOG(2, "RundEncrypt() fail %lu", (unsigned long)rc);
            return TORV_E_ENCRYPT;
        }
        if (outLen != cipherLen) {
            NLOG(2, "cipher length different, %u -- %u", outLen, cipherLen);
            return TORV_E_ENCRYPT;
        }
        if (!NeritFwrite(cipher, outLen, w.file)) {
            NLOG(2, "Write file fail.");
            return TORV_E_FILE_WRITE;
        }
        if (RundHmacUpdate(w.mac, cipher, outLen) != TORV_OK) {
            NLOG(2, "RundHmacUpdate() fail.");
            return TORV_E_HMAC;
        }
        if (i != 0 && i % (int32_t)TORV_MKF_YIELD_EVERY == 0) NeritDoEvents();
    }
    macLen = sizeof(mac);
    if (RundHmacFinal(&w.mac, mac, &macLen) != TORV_OK) {
        NLOG(2, "RundHmacFinal() fail.");
        return TORV_E_HMAC;
    }
    if (!NeritFwrite(mac, TORV_MKF_MAC_LEN, w.file)) {
        NLOG(2, "Write file fail.");
        return TORV_E_FILE_WRITE;
    }
    NLOG(0, "Export MK succeed");
    return TORV_OK;
}

/* Reads exactly len bytes; 12 with the given message otherwise. */
uint32_t ReadExact(void *file, uint8_t *buffer, uint32_t len, const char *message) {
    if (!NeritFread(buffer, len, file)) {
        NLOG(2, "%s", message);
        return TORV_E_FILE_READ;
    }
    return TORV_OK;
}

/* The header of a file being imported, in host order, with the values read from it. */
struct MkfImportHeader {
    uint8_t bytes[TORV_MKF_HEADER_LEN] = {};
    uint16_t version = 0;
    uint32_t cipherAlg = 0, macAlg = 0, cipherLen = 0, count = 0;
};

/* Steps 2 to 5 of the import, which touch no keystore and run without its lock: the flag, the
 * header's values, the key derivation and the header HMAC. Whatever can be refused without the
 * derivation (up to 10^7 rounds for each key) is refused before it. */
uint32_t ImportHeader(MkfWork &w, const uint8_t *password, uint32_t passwordLen, MkfImportHeader &h) {
    uint8_t flag[TORV_MKF_FLAG_LEN] = {};
    uint32_t rc = ReadExact(w.file, flag, sizeof(flag), "Read mkfFlag fail.");
    if (rc != TORV_OK) return rc;
    if (memcmp(flag, TORV_MKF_FLAG, sizeof(flag)) != 0) {
        NLOG(2, "The file is not MK file.");
        return TORV_E_FILE_FORMAT;
    }
    uint8_t *header = h.bytes;
    rc = ReadExact(w.file, header, TORV_MKF_HEADER_LEN, "Read TorvMkfHeaderWithHmac fail.");
    if (rc != TORV_OK) return rc;
    uint8_t asStored[TORV_MKF_HEADER_MAC_OFFSET];
    (void)memcpy_s(asStored, sizeof(asStored), header, sizeof(asStored));
    CvtByteOrderForMkfHdr(header);
    const uint16_t version = h.version = Get16(header);
    h.cipherAlg = Get32(header + 4);
    const uint32_t macAlg = h.macAlg = Get32(header + 60);
    const uint32_t cipherLen = h.cipherLen = Get32(header + 84);
    h.count = Get32(header + 88);
    if (cipherLen < TORV_MKF_CIPHER_MIN || cipherLen > TORV_MKF_CIPHER_MAX || (version != 1 && version != 2)) {
        NLOG(2, "%u is not correct MK stru length.", cipherLen);
        return TORV_E_FILE_FORMAT;
    }
    /* The export writes at least one key; a file without any would empty the keystore. */
    if (h.count == 0) {
        NLOG(2, "The MK file holds no MK.");
        return TORV_E_FILE_FORMAT;
    }
    /* The counts come from the file: a huge one would hold the keystore lock for hours. */
    const uint32_t encIter = Get32(header + 8), macIter = Get32(header + 64);
    if (encIter > TORV_MAX_RMK_ITER || macIter > TORV_MAX_RMK_ITER) {
        NLOG(2, "Iteration count %u above the limit %u.", encIter > macIter ? encIter : macIter,
             (unsigned)TORV_MAX_RMK_ITER);
        return TORV_E_FILE_FORMAT;
    }
    rc = DeriveKey(header, password, passwordLen, w.encKey, kKeyLen, w.macKey, kKeyLen);
    if (rc != TORV_OK) return rc;
    uint8_t mac[kMacRoom] = {};
    uint32_t macLen = sizeof(mac);
    if (RundHmac(macAlg, w.macKey, kKeyLen, version == 2 ? asStored : header, TORV_MKF_HEADER_MAC_OFFSET, mac,
                 &macLen) != TORV_OK) {
        NLOG(2, "RundHmac() fail.");
        return TORV_E_HMAC;
    }
    if (macLen < TORV_MKF_MAC_LEN ||
        CRYPTO_memcmp(mac, header + TORV_MKF_HEADER_MAC_OFFSET, TORV_MKF_MAC_LEN) != 0) {
        NLOG(2, "The file is tampered.");
        return TORV_E_HMAC;
    }
    return TORV_OK;
}

/* Steps 6 to 10 of the import, under the keystore and configuration locks: the records go into
 * snapshot, a copy of the keystore without its keys. */
uint32_t ImportRecords(MkfWork &w, const MkfImportHeader &h, KsfMem **snapshot) {
    const uint8_t *header = h.bytes;
    const uint16_t version = h.version;
    const uint32_t cipherAlg = h.cipherAlg, macAlg = h.macAlg, cipherLen = h.cipherLen, count = h.count;
    uint8_t mac[kMacRoom] = {};
    uint32_t macLen = sizeof(mac);
    uint32_t rc = CloneKsfMem(0, 1, g_keystore, snapshot);
    if (rc == TORV_OK) rc = InitKsfMemArraySafe(*snapshot);
    if (rc != TORV_OK) return rc;
    if (RundHmacInit(&w.mac, macAlg, w.macKey, kKeyLen) != TORV_OK) {
        NLOG(2, "RundHmacInit() fail.");
        return TORV_E_HMAC;
    }
    uint8_t cipher[TORV_MKF_CIPHER_MAX] = {};
    uint8_t record[TORV_MKF_RECORD_LEN] = {};
    for (uint32_t i = 0; i < count && rc == TORV_OK; ++i) {
        rc = ReadExact(w.file, cipher, cipherLen, "Read data from file fail.");
        if (rc != TORV_OK) break;
        if (RundHmacUpdate(w.mac, cipher, cipherLen) != TORV_OK) {
            NLOG(2, "RundHmacUpdate() fail.");
            rc = TORV_E_HMAC;
            break;
        }
        uint32_t plainLen = sizeof(record);
        uint32_t dec = RundDecrypt(cipherAlg, w.encKey, kKeyLen, header + 28, 16, cipher, cipherLen, record, &plainLen);
        /* A record is 176 bytes: a shorter plain text would leave a key length from nowhere. */
        if (dec != TORV_OK || plainLen != sizeof(record)) {
            NLOG(2, "RundDecrypt fail %lu", (unsigned long)dec);
            rc = TORV_E_DECRYPT;
            break;
        }
        if (version == 2) CvtByteOrderForMkfMk(record);
        TorvMkInfo info;
        (void)memcpy_s(&info, sizeof(info), record, sizeof(info));
        uint32_t keyLen = Get32(record + kKeyLenOffset);
        rc = keyLen <= TORV_MKF_RECORD_LEN - kKeyOffset
                 ? CreateMemMkFromInfoAndPlainKey(&info, record + kKeyOffset, keyLen, *snapshot)
                 : (uint32_t)TORV_E_KEY_LEN;
        NeritWipe(record, sizeof(record));
        if (rc != TORV_OK) {
            NLOG(2, "CreateMemMkFromInfoAndPlainKey() = %lu", (unsigned long)rc);
            break;
        }
        if (i != 0 && i % TORV_MKF_YIELD_EVERY == 0) NeritDoEvents();
    }
    NeritWipe(record, sizeof(record));
    if (rc != TORV_OK) return rc;
    macLen = sizeof(mac);
    if (RundHmacFinal(&w.mac, mac, &macLen) != TORV_OK) {
        NLOG(2, "RundHmacFinal() fail.");
        return TORV_E_HMAC;
    }
    uint8_t stored[TORV_MKF_MAC_LEN] = {};
    rc = ReadExact(w.file, stored, sizeof(stored), "Read data from file fail.");
    if (rc != TORV_OK) return rc;
    if (macLen < TORV_MKF_MAC_LEN || CRYPTO_memcmp(mac, stored, TORV_MKF_MAC_LEN) != 0) {
        NLOG(2, "The file's HMAC authenticated fail.");
        return TORV_E_HMAC_MISMATCH;
    }
    return TORV_OK;
}

}  // namespace

uint32_t MkfPrepareExport(uint16_t version, const uint8_t *password, uint32_t passwordLen, uint32_t iterations,
                          MkfExportKeys *keys) {
    if (password == nullptr || keys == nullptr) return TORV_E_PARAM;
    return PrepareExport(version, password, passwordLen, iterations, keys);
}

MkfExportKeys::~MkfExportKeys() {
    NeritWipe(encKey, sizeof(encKey));
    NeritWipe(macKey, sizeof(macKey));
}

uint32_t MemExportMkFileEx(uint16_t version, const char *file, const MkfExportKeys *keys) {
    if (g_keystore == nullptr || file == nullptr || keys == nullptr) return TORV_E_PARAM;
    /* written as a new file renamed over the name: an earlier, longer file leaves no tail, and a
     * failure or a kill leaves the earlier file whole */
    NeritNewFile out = {};
    uint32_t rc = NeritNewFileOpen(file, &out);
    if (rc != TORV_OK) {
        NLOG(2, "Open file for write fail.");
        return rc == TORV_E_NOMEM ? rc : (uint32_t)TORV_E_FILE_OPEN;
    }
    MkfWork w;
    w.file = out.file;
    rc = ExportBody(w, version, *keys);
    w.file = nullptr;
    if (rc != TORV_OK) {
        NeritNewFileAbandon(&out);
        return rc;
    }
    rc = NeritNewFileCommit(&out);
    if (rc != TORV_OK) NLOG(2, "MemExportMkFileEx NERIT_FFLUSH failed, err %lu", (unsigned long)rc);
    return rc;
}

/* The imported keys (in snapshot, a copy of the keystore as it was) moved onto a copy of the keystore
 * as it is now, after it was loaded again from a newer store. */
uint32_t MoveKeysOntoNewest(KsfMem **snapshot) {
    KsfMem *now = nullptr;
    uint32_t rc = CloneKsfMem(0, 1, g_keystore, &now);
    if (rc != TORV_OK) return rc;
    NeritArr *keys = now->mkArr;
    now->mkArr = (*snapshot)->mkArr;
    (*snapshot)->mkArr = keys;
    FreeKsfSnapshot(*snapshot);
    *snapshot = now;
    return TORV_OK;
}

uint32_t MemImportMkFileEx(const char *file, const uint8_t *password, uint32_t passwordLen) {
    if (file == nullptr || password == nullptr) return TORV_E_PARAM;
    MkfWork w;
    w.file = NeritFopen(file, 0);
    if (w.file == nullptr) {
        NLOG(2, "Open file for read fail.");
        return TORV_E_FILE_OPEN;
    }
    KsfMem *snapshot = nullptr;
    MkfImportHeader header;
    uint32_t rc = ImportHeader(w, password, passwordLen, header);
    if (rc == TORV_OK) {
        ThreadLockByFlags(TORV_LOCK_KC);
        rc = MemCheckKsfMemAndCfgEx();
        if (rc == TORV_OK) {
            /* the file is read before the key store files are locked: a slow file holds up no other process */
            uint32_t seen = g_keystore->updateNum;
            rc = ImportRecords(w, header, &snapshot);
            if (rc == TORV_OK) {
                rc = MemWriteBegin();
                if (rc == TORV_OK && g_keystore->updateNum != seen) rc = MoveKeysOntoNewest(&snapshot);
                if (rc == TORV_OK) {
                    rc = WriteKsfSafety(PriTorvSysGetRole() == 1 ? 1 : 0, nullptr, snapshot, "CreateKsfFromMkf");
                    if (rc != TORV_OK) NLOG(2, "WriteKsfSafety() = %lu.", (unsigned long)rc);
                }
                if (rc == TORV_OK) {
                    KsmSetKeystore(snapshot);
                    snapshot = nullptr;
                    NLOG(0, "Import MK  succeed.");
                }
                MemWriteEnd();
            }
        }
        ThreadUnlockByFlags(TORV_LOCK_KC);
    }
    (void)NeritFclose(w.file);
    w.file = nullptr;
    FreeKsfSnapshot(snapshot);
    NeritWipe(header.bytes, sizeof(header.bytes));
    return rc;
}
