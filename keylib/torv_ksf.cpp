/* Writer and reader of one key store file. */
#include "torv_ksf.h"

#include <openssl/crypto.h>

#include "fenlock.h"
#include "nerit_file_replace.h"
#include "nerit_frame.h"
#include "nerit_util.h"
#include "torv_hardrk.h"
#include "torv_mk.h"
#include "torv_rootkey.h"

// Each key store file starts with these bytes. The writer writes them first, and the reader
// compares them in constant time, refusing a mismatch with TORV_E_NOT_KSF.
const uint8_t kKsfFlag[TORV_KSF_FLAG_LEN] = {
    0x5f, 0x64, 0x97, 0x8d, 0x19, 0x4f, 0x89, 0xcf, 0xa8, 0x3f, 0x8e, 0xe1, 0xdb, 0x01, 0x3c, 0x0c,
    0x88, 0x42, 0x4a, 0x1c, 0xb7, 0xfc, 0xad, 0x70, 0x4e, 0x45, 0x13, 0xa5, 0x14, 0x46, 0x71, 0x6c,
};

namespace {

constexpr uint32_t kRmkLen = TORV_RMK_LEN;
constexpr uint32_t kIvLen = 16;

/* Every copy goes through memcpy_s; a copy that fails makes the caller fail with 52. */
bool Copy(void *dst, size_t room, const void *src, size_t len) { return memcpy_s(dst, room, src, len) == 0; }
// Both copy four bytes in host order without swapping; callers convert the order themselves.
bool Load32(const uint8_t *p, uint32_t *v) { return Copy(v, sizeof(*v), p, 4); }
bool Store32(uint8_t *p, uint32_t v) { return Copy(p, 4, &v, sizeof(v)); }
// Swaps the four bytes in place; it fails only when a copy fails.
bool Swap32At(uint8_t *p) {
    uint32_t v = 0;
    return Load32(p, &v) && Store32(p, NeritSwap32(v));
}
// Reverses the bytes unconditionally. Length prefixes are written and read through it, so writer
// and reader match.
uint32_t Swap32(uint32_t v) { return __builtin_bswap32(v); }

/* Length of a version 3 record: room for the largest master key's cipher behind the 96-byte head,
 * and never less than 256. Writer and reader use the same rule. */
uint32_t V3RecordLen(uint32_t *recordLen) {
    // A soft-level root key keeps the fixed record length. Otherwise the key area is the larger of
    // the hardware cipher length and TORV_KSF_V3_KEY_AREA_ROOM. The 64-bit sum with the head
    // offset cannot wrap, and a result above TORV_KSF_MAX_BLOB is refused.
    if (PriTorvSysGetHasSoftLevelRk() == 1) {
        *recordLen = TORV_KSF_RECORD_LEN;
        return TORV_OK;
    }
    uint32_t cipherLen = 0;
    uint32_t rc = NeritHwGetCipherLen(112, &cipherLen);
    if (rc != TORV_OK) return rc;
    uint64_t len = (uint64_t)KSF_MK_KEY_AREA + (cipherLen > TORV_KSF_V3_KEY_AREA_ROOM ? cipherLen : TORV_KSF_V3_KEY_AREA_ROOM);
    if (len > TORV_KSF_MAX_BLOB) return TORV_E_V3_RECORD_LEN;
    *recordLen = (uint32_t)len;
    return TORV_OK;
}

/* The pieces a version 1 or 2 record HMAC covers; scratch holds the converted integers. The number
 * of pieces, or 0 when a copy failed. */
uint32_t HmacPieces(const uint8_t *record, const uint8_t *plain, uint32_t plainLen, uint16_t version,
                    uint8_t scratch[32 + 44], NeritBuff pieces[4]) {
    // The integers are taken from a host-order record, as writer and reader both call it before or
    // after their conversion. Version 1 hashes 72 bytes: 28 of raw info, 44 from the cipher-id
    // field on, then the host-order plain length, which makes 3 pieces. Version 2 hashes
    // file-order info and the swapped plain length as one 32-byte piece, which makes 2 pieces. The
    // plain key is the last piece.
    TorvMkInfo info;
    if (!Copy(&info, sizeof(info), record + KSF_MK_INFO, sizeof(info))) return 0;
    uint32_t n = 0;
    if (IsKsfV1(version)) {
        if (!Copy(scratch, 28, &info, sizeof(info)) || !Copy(scratch + 28, 44, record + KSF_MK_CIPHER_ID, 44) ||
            !Store32(scratch + 72, plainLen))
            return 0;
        pieces[n++] = {scratch, 72};
        pieces[n++] = {scratch + 72, 4};
    } else {
        CvtByteOrderForMkInfo(&info);
        if (!Copy(scratch, 28, &info, sizeof(info)) || !Store32(scratch + 28, NeritSwap32(plainLen))) return 0;
        pieces[n++] = {scratch, 32};
    }
    pieces[n++] = {plain, plainLen};
    return n;
}

/* Converts a record's integers between host and file order; false when a copy failed. */
bool CvtRecord(uint8_t *record, uint16_t version) {
    // Converts the info at the record's start and the plain length. Only versions 2 and 3 also
    // convert the cipher id and cipher length, so a version-1 cipher length keeps its byte order.
    // The writer calls it last and the reader first.
    TorvMkInfo info;
    if (!Copy(&info, sizeof(info), record, sizeof(info))) return false;
    CvtByteOrderForMkInfo(&info);
    if (!Copy(record, sizeof(info), &info, sizeof(info)) || !Swap32At(record + KSF_MK_PLAIN_LEN)) return false;
    if (IsKsfV2OrV3(version))
        return Swap32At(record + KSF_MK_CIPHER_ID) && Swap32At(record + KSF_MK_CIPHER_LEN);
    return true;
}

// Version-1 and version-2 records are both written with AES-256-CBC. The key is unmasked into the
// key area, its HMAC is taken over the plain key with RMK bytes 32-63, and the area is then
// encrypted in place with RMK bytes 0-31. Record integers are turned to file order only at the
// end.
uint32_t MakeV12Record(const MemMk *mk, const uint8_t *rmk, uint16_t version, uint8_t *record) {
    NeritWipe(record, TORV_KSF_RECORD_LEN);
    if (mk->keyLen < 1 || mk->keyLen > TORV_MK_MAX_KEY_LEN) return TORV_E_KEY_LEN;
    if (!Copy(record + KSF_MK_INFO, sizeof(TorvMkInfo), &mk->info, sizeof(TorvMkInfo)) ||
        !Store32(record + KSF_MK_PLAIN_LEN, mk->keyLen) || !Store32(record + KSF_MK_CIPHER_ID, RUND_ALG_AES256_CBC))
        return TORV_E_COPY;
    if (RundRandom(record + KSF_MK_IV, kIvLen) != TORV_OK) return TORV_E_RANDOM;
    uint8_t *area = record + KSF_MK_KEY_AREA;
    uint32_t room = TORV_KSF_KEY_AREA_LEN;
    uint32_t rc = UnprotectData(mk->key, mk->keyLen, area, &room);
    if (rc != TORV_OK) return rc;
    uint8_t scratch[76];
    NeritBuff pieces[4];
    uint32_t n = HmacPieces(record, area, mk->keyLen, version, scratch, pieces);
    if (n == 0) return TORV_E_COPY;
    NeritBuff key = {rmk + 32, 32};
    NeritBuffOut mac = {record + KSF_MK_HMAC, 32};
    rc = NeritCreateHmacCode(RUND_ALG_HMAC_SHA256, pieces, n, &key, &mac);
    if (rc != TORV_OK) {
        NLOG(2, "Create HMAC fail.");
        return rc;
    }
    uint32_t cipherLen = TORV_KSF_KEY_AREA_LEN;
    rc = RundEncrypt(RUND_ALG_AES256_CBC, rmk, 32, record + KSF_MK_IV, kIvLen, area, mk->keyLen, area, &cipherLen);
    if (rc != TORV_OK) {
        NLOG(2, "RundEncrypt() fail. %lu", (unsigned long)rc);
        return TORV_E_ENCRYPT;
    }
    if (!Store32(record + KSF_MK_CIPHER_LEN, cipherLen) || !CvtRecord(record, version)) return TORV_E_COPY;
    return TORV_OK;
}

// A version-3 record has no per-record HMAC; the file's trailer covers it. A soft-level root key
// encrypts with AES-256-GCM under SRK bytes 0-31. Otherwise the hardware key encrypts the key
// itself and cipher id 0 is stored, which the reader uses to choose the path.
uint32_t MakeV3Record(const MemMk *mk, KsfHardRk *hardRk, uint32_t recordLen, uint8_t *record) {
    NeritWipe(record, recordLen);
    if (mk->keyLen < 1 || mk->keyLen > TORV_MK_MAX_KEY_LEN) return TORV_E_KEY_LEN;
    if (!Copy(record + KSF_MK_INFO, sizeof(TorvMkInfo), &mk->info, sizeof(TorvMkInfo)) ||
        !Store32(record + KSF_MK_PLAIN_LEN, mk->keyLen))
        return TORV_E_COPY;
    if (RundRandom(record + KSF_MK_IV, kIvLen) != TORV_OK) return TORV_E_RANDOM;
    uint8_t plain[128];
    uint32_t room = sizeof(plain);
    uint32_t rc = UnprotectData(mk->key, mk->keyLen, plain, &room);
    uint32_t cipherLen = 0;
    bool soft = PriTorvSysGetHasSoftLevelRk() == 1;
    if (rc == TORV_OK && !Store32(record + KSF_MK_CIPHER_ID, soft ? (uint32_t)RUND_ALG_AES256_GCM : 0u)) rc = TORV_E_COPY;
    if (rc == TORV_OK && soft) {
        cipherLen = TORV_KSF_V3_KEY_AREA_ROOM;
        NeritBuff in = {plain, mk->keyLen};
        rc = TorvEncBySrk(hardRk, RUND_ALG_AES256_GCM, record + KSF_MK_IV, kIvLen, &in, record + KSF_MK_KEY_AREA,
                          &cipherLen);
    } else if (rc == TORV_OK) {
        cipherLen = recordLen - KSF_MK_KEY_AREA;
        rc = TorvEncByHrk(hardRk, plain, mk->keyLen, record + KSF_MK_KEY_AREA, &cipherLen);
    }
    // The plain copy is wiped on every path, before any result is checked.
    NeritWipe(plain, sizeof(plain));
    if (rc != TORV_OK) {
        NLOG(2, "MakeV3KsfMk enctypt fail, return value %lu", (unsigned long)rc);
        return rc;
    }
    // A cipher longer than the record's key area is refused, even when the callback accepted the
    // room.
    if (cipherLen > recordLen - KSF_MK_KEY_AREA) return TORV_E_BUFFER;
    if (!Store32(record + KSF_MK_CIPHER_LEN, cipherLen) || !CvtRecord(record, 3)) return TORV_E_COPY;
    return TORV_OK;
}

// Writes a four-byte length prefix and then the bytes, both counted in the digest. A zero length
// writes only the prefix. The limit matches ReadKsfLvBlob.
uint32_t WriteLvBlob(void *file, EVP_MD_CTX *digest, const uint8_t *blob, uint32_t len) {
    if (len > TORV_KSF_MAX_BLOB) return TORV_E_NOT_KSF; /* the reader's limit */
    uint8_t be[4];
    if (!Store32(be, Swap32(len))) return TORV_E_COPY;
    uint32_t rc = WriteKsfAndDigest(file, digest, be, 4);
    if (rc == TORV_OK && len > 0) rc = WriteKsfAndDigest(file, digest, blob, len);
    return rc;
}

/* Decrypts and checks one record (host order) into mk. */
uint32_t MakeOneMemMk(const uint8_t *record, uint32_t recordLen, uint16_t version, const uint8_t *rmk,
                      KsfHardRk *hardRk, MemMk *mk) {
    // Both lengths are host order here because the caller has already converted the record.
    uint32_t plainLen = 0, cipherLen = 0;
    if (!Load32(record + KSF_MK_PLAIN_LEN, &plainLen) || !Load32(record + KSF_MK_CIPHER_LEN, &cipherLen))
        return TORV_E_COPY;
    if (plainLen < 1 || plainLen > TORV_MK_MAX_KEY_LEN) return TORV_E_NOT_KSF; /* bounded before any use */
    uint32_t decrypted = sizeof(mk->key);
    uint32_t rc;
    if (!IsKsfV3(version)) {
        // For versions 1 and 2 the cipher must fit the fixed key area. Version 1 always uses
        // AES-256-CBC and never reads the id field. The HMAC is checked over the decrypted key
        // with the same pieces the writer hashed, and a decrypt failure becomes TORV_E_NOT_KSF.
        if (cipherLen > TORV_KSF_KEY_AREA_LEN) return TORV_E_NOT_KSF;
        uint32_t alg = RUND_ALG_AES256_CBC;
        if (!IsKsfV1(version) && !Load32(record + KSF_MK_CIPHER_ID, &alg)) return TORV_E_COPY;
        rc = RundDecrypt(alg, rmk, 32, record + KSF_MK_IV, kIvLen, record + KSF_MK_KEY_AREA, cipherLen, mk->key,
                         &decrypted);
        if (rc != TORV_OK) {
            NLOG(2, "RundDecrypt() fail %lu", (unsigned long)rc);
            return TORV_E_NOT_KSF;
        }
        if (decrypted != plainLen) return TORV_E_NOT_KSF;
        uint8_t scratch[76];
        NeritBuff pieces[4];
        uint32_t n = HmacPieces(record, mk->key, plainLen, version, scratch, pieces);
        if (n == 0) return TORV_E_COPY;
        NeritBuff key = {rmk + 32, 32};
        NeritBuff expected = {record + KSF_MK_HMAC, 32};
        rc = NeritCheckHmacCode(RUND_ALG_HMAC_SHA256, pieces, n, &key, &expected);
        if (rc != TORV_OK) {
            TorvMkInfo info = {};
            (void)Copy(&info, sizeof(info), record, sizeof(info)); /* only names the key in the log */
            NLOG(2, "Hmac check of Mk (domain %u keyId %u) failed %lu", info.domainId, info.keyId, (unsigned long)rc);
            return rc;
        }
    } else {
        // In version 3 the cipher id chooses the key: AES-256-GCM uses the SRK, 0 uses the
        // hardware key, and any other id is refused.
        if (cipherLen > recordLen - KSF_MK_KEY_AREA) return TORV_E_NOT_KSF;
        uint32_t alg = 0;
        if (!Load32(record + KSF_MK_CIPHER_ID, &alg)) return TORV_E_COPY;
        if (alg == RUND_ALG_AES256_GCM) {
            NeritBuff in = {record + KSF_MK_KEY_AREA, cipherLen};
            rc = TorvDecBySrk(hardRk, alg, record + KSF_MK_IV, kIvLen, &in, mk->key, &decrypted);
        } else if (alg == 0) {
            rc = TorvDecByHrk(hardRk, record + KSF_MK_KEY_AREA, cipherLen, mk->key, &decrypted);
        } else {
            rc = TORV_E_NOT_KSF;
        }
        if (rc != TORV_OK) {
            NLOG(2, "MakeV3MemMk decrypt failed , %lu", (unsigned long)rc);
            return rc;
        }
        // A decrypted length that differs from the stored plain length marks the record as not a
        // key store.
        if (decrypted != plainLen) return TORV_E_NOT_KSF;
    }
    if (!Copy(&mk->info, sizeof(mk->info), record + KSF_MK_INFO, sizeof(TorvMkInfo))) {
        NLOG(2, "copy memory fail.");
        return TORV_E_COPY;
    }
    mk->keyLen = plainLen;
    // Only the first TORV_MK_HASH_LEN bytes of the SHA-256 of the plain key are kept in mk->hash.
    uint8_t digest[32];
    uint32_t digestLen = 0;
    if (RundDigest(RUND_ALG_SHA256, mk->key, plainLen, digest, &digestLen) != TORV_OK) {
        NLOG(2, "RundDigest() failed.");
        return TORV_E_NOT_KSF;
    }
    if (!Copy(mk->hash, sizeof(mk->hash), digest, TORV_MK_HASH_LEN)) {
        NLOG(2, "copy memory fail.");
        return TORV_E_COPY;
    }
    return TORV_OK;
}

// Reads exactly mkNum records, handing control to NeritDoEvents every TORV_KSF_YIELD_EVERY
// records. Each record starts with TORV_KSF_RECORD_LEN bytes, and any further bytes are read once
// the record's length is known. A record that fails is freed here, and reading stops at it.
uint32_t ReadMkFromKsf(void *file, EVP_MD_CTX *digest, KsfMem *ks, uint16_t version, const uint8_t *rmk,
                       uint8_t *record, uint32_t recordLen) {
    uint32_t count = ks->rk.mkNum;
    for (uint32_t i = 0; i < count; ++i) {
        if (i > 0 && i % TORV_KSF_YIELD_EVERY == 0) NeritDoEvents();
        MemMk *mk = static_cast<MemMk *>(NMALLOC(sizeof(MemMk)));
        if (mk == nullptr) return TORV_E_NOMEM;
        bool readFailed = false;
        uint32_t rc = ReadKsfAndDigest(file, digest, record, TORV_KSF_RECORD_LEN);
        if (rc != TORV_OK) {
            NLOG(2, "ReadMkDataFromKsf fail.");
            readFailed = true;
        }
        uint32_t thisLen = TORV_KSF_RECORD_LEN;
        if (rc == TORV_OK) {
            uint32_t cipherLen = 0;
            if (!CvtRecord(record, version) || !Load32(record + KSF_MK_CIPHER_LEN, &cipherLen)) rc = TORV_E_COPY;
            // A cipher length still above the limit after conversion is swapped once more. For
            // example, bytes 00 00 00 30 read on a little-endian host give 0x30000000, and if that
            // exceeds TORV_KSF_MAX_BLOB the swap yields 48.
            if (cipherLen > TORV_KSF_MAX_BLOB) cipherLen = Swap32(cipherLen);
            if (rc != TORV_OK) {
                NLOG(2, "copy memory fail.");
            } else if (cipherLen > TORV_KSF_MAX_BLOB) {
                NLOG(2, "Get the cipherlen of Mk fail. %u", cipherLen);
                rc = TORV_E_NOT_KSF;
            } else if (!Store32(record + KSF_MK_CIPHER_LEN, cipherLen)) {
                rc = TORV_E_COPY;
            } else {
                // A version 1 or 2 record grows past the base length only when its cipher exceeds
                // the version-3 key area room; it then needs cipherLen plus the head, and that
                // must fit the buffer.
                if (IsKsfV3(version))
                    thisLen = recordLen; /* every version 3 record has the block's record length */
                else if (cipherLen > TORV_KSF_V3_KEY_AREA_ROOM)
                    thisLen = cipherLen + KSF_MK_KEY_AREA;
                if (thisLen > recordLen) rc = TORV_E_BUFFER;
            }
        }
        if (rc == TORV_OK && thisLen > TORV_KSF_RECORD_LEN) {
            rc = ReadKsfAndDigest(file, digest, record + TORV_KSF_RECORD_LEN, thisLen - TORV_KSF_RECORD_LEN);
            if (rc != TORV_OK) {
                NLOG(2, "ReadMkDataFromKsf fail.");
                readFailed = true;
            }
        }
        if (rc == TORV_OK) rc = MakeOneMemMk(record, thisLen, version, rmk, &ks->hardRk, mk);
        if (rc == TORV_OK) {
            rc = AddMkToArray(ks, mk, 0);
            if (rc != TORV_OK) NLOG(2, "AddMkToArray() failed %lu", (unsigned long)rc);
        }
        // The buffer held a decrypted key, so it is wiped after every record, whatever the result.
        NeritWipe(record, recordLen);
        if (rc != TORV_OK) {
            NLOG(2, readFailed ? "ReadOneKsfMk failed %lu" : "MakeOneMemMk failed %lu", (unsigned long)rc);
            NCLEARFREE(mk, sizeof(MemMk));
            NLOG(2, "ReadMkFromKsf failed %lu, excepted count %u actually read %u.", (unsigned long)rc, count, i);
            // An I/O error keeps TORV_E_FILE_OPEN, and every other failure, short reads included,
            // becomes TORV_E_KSF_RECORDS.
            return rc == TORV_E_FILE_OPEN ? rc : (uint32_t)TORV_E_KSF_RECORDS; /* unread is not damaged */
        }
    }
    return TORV_OK;
}

// Nulls the caller's pointers through the references, so a later cleanup of the same pointers has
// nothing left to free.
void FreeBuffers(uint8_t *&record, uint32_t recordLen, uint8_t *&rmk) {
    NCLEARFREE(record, recordLen);
    NCLEARFREE(rmk, kRmkLen);
    record = nullptr;
    rmk = nullptr;
}

}  // namespace

// The length is not used, and a failed copy inside the conversion is dropped.
void CvtByteOrderForKsfMk(uint8_t *record, uint32_t, uint16_t version) {
    if (record != nullptr) (void)CvtRecord(record, version);
}

// The buffer size follows the version: the fixed length for versions 1 and 2, and the block's
// mkRecordLen for version 3 within [TORV_KSF_RECORD_LEN, TORV_KSF_MAX_BLOB]. Any other version is
// refused. On failure both buffers are freed and *recordLen stays untouched, and the caller must
// free with the returned length.
uint32_t AllocMkRecordAndDeriveRmk(const TorvKsfRk *rk, uint8_t **record, uint32_t *recordLen, uint8_t **rmk) {
    if (rk == nullptr || record == nullptr || recordLen == nullptr || rmk == nullptr) return TORV_E_PARAM;
    uint32_t len;
    if (IsKsfV1OrV2(rk->version)) {
        len = TORV_KSF_RECORD_LEN;
    } else if (IsKsfV3(rk->version)) {
        if (rk->mkRecordLen < TORV_KSF_RECORD_LEN || rk->mkRecordLen > TORV_KSF_MAX_BLOB) return TORV_E_V3_RECORD_LEN;
        len = rk->mkRecordLen;
    } else {
        return TORV_E_RMK_VERSION;
    }
    *record = static_cast<uint8_t *>(NMALLOC(len));
    *rmk = static_cast<uint8_t *>(NMALLOC(kRmkLen));
    if (*record == nullptr || *rmk == nullptr) {
        FreeBuffers(*record, len, *rmk);
        return TORV_E_NOMEM;
    }
    NeritBuffOut out = {*rmk, kRmkLen};
    if (!TorvMakeRmk(rk, &out)) {
        NLOG(2, "TorvMakeRmk() fail.");
        FreeBuffers(*record, len, *rmk);
        return TORV_E_KDF;
    }
    *recordLen = len;
    return TORV_OK;
}

// Returns 0 only when the file is known to be missing or has length 0; an empty file counts like a
// missing one.
uint32_t IsKsfFileUsable(const char *fileName) {
    int64_t len = 0;
    int exists = 0;
    if (NeritFileCheck(fileName, &exists) != 0) {
        NLOG(2, "KSF file existence can not be checked now.");
        return 1; /* not known: the reads that follow decide, and nothing new is written over it */
    }
    if (!exists) return 0;
    if (!NeritGetFileLen(fileName, &len)) {
        NLOG(2, "KSF file exists but can not be opened as a regular file.");
        return 1; /* there, though unreadable: never taken for a missing store and written over by a new one */
    }
    return len > 0 ? 1 : 0;
}

// Zero bytes write and hash nothing. The digest is updated only after a successful write, and a
// null digest writes without hashing.
uint32_t WriteKsfAndDigest(void *file, EVP_MD_CTX *digest, const uint8_t *data, uint32_t len) {
    if (len == 0) return TORV_OK;
    if (!NeritFwrite(data, len, file)) return TORV_E_FILE_WRITE;
    if (digest != nullptr && RundDigestUpdate(digest, data, len) != TORV_OK) return TORV_E_DIGEST;
    return TORV_OK;
}

uint32_t ReadKsfAndDigest(void *file, EVP_MD_CTX *digest, uint8_t *buffer, uint32_t len) {
    if (len == 0) return TORV_OK;
    if (buffer == nullptr) return TORV_E_FILE_READ;
    if (!NeritFread(buffer, len, file)) {
        /* Only a file that ends too soon is short. A read that failed before the end (an I/O
         * error) says nothing about the file: it is there but could not be read, which nobody
         * may take for damage and repair by writing over it. */
        int atEnd = 0;
        // A failed end-of-file query also falls through to the I/O-error code.
        if (NeritFeof(file, &atEnd) == 0 && atEnd == 1) return TORV_E_FILE_READ;
        NLOG(2, "A KSF read failed before the end of the file, errno %d.", NeritFerrno(file));
        return TORV_E_FILE_OPEN;
    }
    if (digest != nullptr && RundDigestUpdate(digest, buffer, len) != TORV_OK) return TORV_E_DIGEST;
    return TORV_OK;
}

// The length prefix is big-endian and bounded before any allocation. A too-long length leaves
// *blob and *len untouched, while a zero length sets them to null and 0 and succeeds.
uint32_t ReadKsfLvBlob(void *file, EVP_MD_CTX *digest, uint8_t **blob, uint32_t *len) {
    if (blob == nullptr || len == nullptr) return TORV_E_PARAM;
    uint8_t be[4];
    uint32_t rc = ReadKsfAndDigest(file, digest, be, 4);
    if (rc != TORV_OK) return rc;
    uint32_t n = 0;
    if (!Load32(be, &n)) return TORV_E_COPY;
    n = Swap32(n);
    if (n > TORV_KSF_MAX_BLOB) return TORV_E_NOT_KSF;
    *blob = nullptr;
    *len = 0;
    if (n == 0) return TORV_OK;
    uint8_t *data = static_cast<uint8_t *>(NMALLOC(n));
    if (data == nullptr) return TORV_E_NOMEM;
    rc = ReadKsfAndDigest(file, digest, data, n);
    if (rc != TORV_OK) {
        NCLEARFREE(data, n);
        return rc;
    }
    *blob = data;
    *len = n;
    return TORV_OK;
}

// The store is written in full to a new file that replaces the old one only at commit; any failure
// abandons it, so the old file stays. It writes the flag, the big-endian root-key block, the two
// hardware blobs for version 3, and each record, all in the digest. Version 3 then adds a trailer
// outside the digest. On success *rkOut gets the host-order block used for the write.
uint32_t WriteKsf(KsfMem *ks, const char *fileName, const TorvKsfRk *rk, TorvKsfRk *rkOut,
                  uint8_t digestOut[TORV_KSF_DIGEST_FIELD_LEN], const char *label) {
    if (ks == nullptr || fileName == nullptr) {
        NLOG_PARAM("WriteKsf");
        return TORV_E_PARAM;
    }
    TorvKsfRk block = rk != nullptr ? *rk : ks->rk;
    // A caller-given block is used as it is; the store's own block has its root-key materials
    // unmasked into this copy first.
    uint32_t rc = rk != nullptr ? (uint32_t)TORV_OK : TorvUnprotectRkMaterials(&block);
    if (rc != TORV_OK) {
        NeritWipe(&block, sizeof(block));
        return rc;
    }
    uint16_t version = block.version;
    block.mkNum = (uint32_t)NeritArrGetCount(ks->mkArr);
    block.updateNum = ks->updateNum;
    block.sharedMkUpdateNum = ks->sharedMkUpdateNum;
    // The counters and the version-3 record length are set before TorvSetRkHash, so the block's
    // hash covers their final values.
    if (IsKsfV3(version)) rc = V3RecordLen(&block.mkRecordLen);
    if (rc == TORV_OK && IsKsfV3(version) &&
        (ks->hardRk.persistLen > TORV_KSF_MAX_BLOB || ks->hardRk.srkCipherLen > TORV_KSF_MAX_BLOB)) {
        /* the reader refuses such a blob: never write a store that cannot be read back */
        NLOG(2, "Hardware root key blob too long (%u, %u), max %u", ks->hardRk.persistLen, ks->hardRk.srkCipherLen,
             (unsigned)TORV_KSF_MAX_BLOB);
        rc = TORV_E_NOT_KSF;
    }
    if (rc == TORV_OK && TorvSetRkHash(&block, version) != TORV_OK) {
        NLOG(2, "NeritCreateHashCode() fail");
        rc = TORV_E_DIGEST;
    }
    uint8_t *record = nullptr, *rmk = nullptr;
    uint32_t recordLen = 0;
    // Must follow V3RecordLen, because the buffer size comes from the block's mkRecordLen.
    if (rc == TORV_OK) rc = AllocMkRecordAndDeriveRmk(&block, &record, &recordLen, &rmk);
    NeritNewFile out = {};
    void *file = nullptr;
    EVP_MD_CTX *digest = nullptr;
    if (rc == TORV_OK) {
        rc = NeritNewFileOpen(fileName, &out); /* the file keeps its old contents until the new one is whole */
        if (rc != TORV_OK) NLOG(2, "Open file fail");
        file = out.file;
    }
    if (rc == TORV_OK) rc = RundDigestInit(&digest, RUND_ALG_SHA256);
    if (rc == TORV_OK && WriteKsfAndDigest(file, digest, kKsfFlag, sizeof(kKsfFlag)) != TORV_OK) {
        NLOG(2, "Write flag fail %lu", (unsigned long)TORV_E_FILE_WRITE);
        rc = TORV_E_FILE_WRITE;
    }
    // Only a converted copy goes to the file; block stays in host order for deriving the RMK and
    // for *rkOut.
    TorvKsfRk fileBlock = block;
    CvtByteOrderForKsfRk(&fileBlock, TORV_CVT_TO_BIG_ENDIAN, version);
    if (rc == TORV_OK &&
        WriteKsfAndDigest(file, digest, reinterpret_cast<const uint8_t *>(&fileBlock), sizeof(fileBlock)) != TORV_OK) {
        NLOG(2, "Write Rk fail %lu", (unsigned long)TORV_E_FILE_WRITE);
        rc = TORV_E_FILE_WRITE;
    }
    NeritWipe(&fileBlock, sizeof(fileBlock));
    if (rc == TORV_OK && IsKsfV3(version) &&
        (WriteLvBlob(file, digest, ks->hardRk.persistData, ks->hardRk.persistLen) != TORV_OK ||
         WriteLvBlob(file, digest, ks->hardRk.srkCipher, ks->hardRk.srkCipherLen) != TORV_OK)) {
        NLOG(2, "Write HardRk fail %lu", (unsigned long)TORV_E_FILE_WRITE);
        rc = TORV_E_FILE_WRITE;
    }
    int32_t count = NeritArrGetCount(ks->mkArr);
    for (int32_t i = 0; rc == TORV_OK && i < count; ++i) {
        if (i > 0 && i % (int32_t)TORV_KSF_YIELD_EVERY == 0) NeritDoEvents();
        const MemMk *mk = static_cast<const MemMk *>(NeritArrGetAt(ks->mkArr, i));
        if (mk == nullptr) {
            NLOG(1, "memMk is NULL");
            continue;
        }
        // One buffer is reused for every record, and each write is the full record length.
        rc = IsKsfV3(version) ? MakeV3Record(mk, &ks->hardRk, recordLen, record) : MakeV12Record(mk, rmk, version, record);
        if (rc != TORV_OK) {
            NLOG(2, "make mk fail %lu", (unsigned long)rc);
            break;
        }
        rc = WriteKsfAndDigest(file, digest, record, recordLen);
        if (rc != TORV_OK) NLOG(2, "Write mk fail %lu", (unsigned long)rc);
    }
    uint8_t digestField[TORV_KSF_DIGEST_FIELD_LEN] = {0};
    if (rc == TORV_OK) {
        uint32_t len = 0;
        rc = RundDigestFinal(&digest, digestField, &len);
        if (rc == TORV_OK && digestOut != nullptr &&
            memcpy_s(digestOut, TORV_KSF_DIGEST_FIELD_LEN, digestField, sizeof(digestField)) != 0) {
            NLOG(2, "copy data failed,error code: %lu", (unsigned long)TORV_E_COPY);
            rc = TORV_E_COPY;
        }
    }
    // Trailer layout: the digest in the first TORV_KSF_DIGEST_LEN bytes, the HMAC written from
    // byte 64, and zeros elsewhere. It goes out with NeritFwrite and bypasses the digest.
    if (rc == TORV_OK && IsKsfV3(version)) {
        uint8_t trailer[TORV_KSF_TRAILER_LEN] = {0};
        uint32_t macLen = 0;
        rc = !Copy(trailer, sizeof(trailer), digestField, TORV_KSF_DIGEST_LEN) ? (uint32_t)TORV_E_COPY
                                                                               : TorvHardRkGetKsfHmac(&ks->hardRk, RUND_ALG_HMAC_SHA256, trailer, TORV_KSF_DIGEST_LEN, &macLen);
        if (rc != TORV_OK) {
            NLOG(2, "TorvHardRkGetKsfHmac fail %lu", (unsigned long)rc);
        } else if (!NeritFwrite(trailer, sizeof(trailer), file)) {
            NLOG(2, "WriteV3KsfHmacAndFlushKsf NERIT_FWRITE_MUST failed, errno %d", NeritFerrno(file));
            rc = TORV_E_FILE_WRITE;
        }
    }
    if (rc == TORV_OK) {
        rc = NeritNewFileCommit(&out);
        if (rc != TORV_OK) NLOG(2, "WriteV3KsfHmacAndFlushKsf NERIT_FFLUSH failed, err %lu", (unsigned long)rc);
    } else {
        NeritNewFileAbandon(&out);
    }
    if (rc == TORV_OK) {
        NLOG(0, "%s write ksf at %llx with update counter %u", label != nullptr ? label : "",
             (unsigned long long)NeritByteArrToBigInt(digestField), block.updateNum);
        if (rkOut != nullptr) *rkOut = block;
    }
    // Runs on every path; the record and RMK buffers are cleared before being freed.
    RundDigestReleaseCtx(&digest);
    FreeBuffers(record, recordLen, rmk);
    NeritWipe(&block, sizeof(block));
    return rc;
}

// Reads, checks and loads one key store into ks. Fields of ks are set before the records are read,
// so a later failure leaves ks partly filled. For version 3 the hardware key reference already
// belongs to ks->hardRk, and this function does not release it.
uint32_t ReadKsf(const char *fileName, const char *label, KsfMem *ks) {
    if (fileName == nullptr || ks == nullptr) {
        NLOG_PARAM("ReadKsf");
        return TORV_E_PARAM;
    }
    EVP_MD_CTX *digest = nullptr;
    uint32_t rc = RundDigestInit(&digest, RUND_ALG_SHA256);
    if (rc != TORV_OK) return rc;
    void *file = NeritFopen(fileName, 0);
    if (file == nullptr) {
        NLOG(2, "Open KSF failed.");
        RundDigestReleaseCtx(&digest);
        return TORV_E_FILE_OPEN;
    }
    uint8_t flag[TORV_KSF_FLAG_LEN];
    TorvKsfRk block = {};
    uint16_t version = 0;
    KsfHardRk member = {};
    if ((rc = ReadKsfAndDigest(file, digest, flag, sizeof(flag))) != TORV_OK) {
        NLOG(2, "Read File fail.");
    } else if (CRYPTO_memcmp(flag, kKsfFlag, sizeof(flag)) != 0) {
        NLOG(2, "The file is not KSF format.");
        rc = TORV_E_NOT_KSF;
    } else if ((rc = ReadKsfAndDigest(file, digest, reinterpret_cast<uint8_t *>(&block), sizeof(block))) != TORV_OK) {
        NLOG(2, "Read File fail.");
    } else {
        // The version is taken from the raw field before the whole block is converted, since the
        // conversion needs the version.
        version = __builtin_bswap16(block.version);
        if (!IsValidKsfVersion(version)) {
            NLOG(2, "KSF version %hu is not correct.", version);
            rc = TORV_E_KSF_VERSION;
        } else {
            CvtByteOrderForKsfRk(&block, TORV_CVT_TO_HOST, version);
            rc = TorvCheckRk(&block, version);
        }
    }
    if (rc == TORV_OK && IsKsfV3(version)) {
        member.flag = 1;
        rc = ReadKsfLvBlob(file, digest, &member.persistData, &member.persistLen);
        if (rc == TORV_OK) rc = ReadKsfLvBlob(file, digest, &member.srkCipher, &member.srkCipherLen);
        if (rc == TORV_OK) {
            rc = TorvHardRkLoad(&member);
            if (rc != TORV_OK) NLOG(2, "TorvHardRkLoad failed %lu", (unsigned long)rc);
        }
        if (rc != TORV_OK) {
            NLOG(2, "Read hardware root key failed %lu", (unsigned long)rc);
            // With flag 0, TorvKsfHardRkUnloadFree frees only the blobs and releases no key
            // reference.
            member.flag = 0; /* not loaded: only release the blobs */
            TorvKsfHardRkUnloadFree(&member);
        }
    }
    if (rc != TORV_OK) NLOG(2, "ReadRootKeyByHandle() failed %lu", (unsigned long)rc);

    uint8_t *record = nullptr, *rmk = nullptr;
    uint32_t recordLen = 0;
    if (rc == TORV_OK) {
        // block still holds unmasked materials for deriving the RMK, while the copy in ks is
        // masked just below; block is wiped at the end.
        ks->rk = block;
        ks->fileName = fileName;
        ks->updateNum = block.updateNum;
        ks->sharedMkUpdateNum = block.sharedMkUpdateNum;
        // Moves the blobs into ks and zeroes member, so the final cleanup has nothing of member
        // left to free.
        if (IsKsfV3(version)) TorvAssignKsfHardRk(&member, &ks->hardRk);
        rc = TorvProtectRkMaterials(&ks->rk);
        if (rc == TORV_OK) {
            rc = AllocMkRecordAndDeriveRmk(&block, &record, &recordLen, &rmk);
            if (rc != TORV_OK) NLOG(2, "AllocMkRecordAndDeriveRmk() failed %lu", (unsigned long)rc);
        }
    }
    if (rc == TORV_OK) rc = ReadMkFromKsf(file, digest, ks, version, rmk, record, recordLen);
    if (rc == TORV_OK) {
        uint32_t len = 0;
        NeritWipe(ks->digest, sizeof(ks->digest));
        rc = RundDigestFinal(&digest, ks->digest, &len);
    }
    if (rc == TORV_OK && IsKsfV3(version)) {
        uint8_t trailer[TORV_KSF_TRAILER_LEN];
        uint8_t mine[TORV_KSF_TRAILER_LEN] = {0};
        uint32_t macLen = 0;
        if (!Copy(mine, sizeof(mine), ks->digest, TORV_KSF_DIGEST_LEN)) {
            NLOG(2, "copy memory fail.");
            rc = TORV_E_COPY;
        } else if ((rc = ReadKsfAndDigest(file, nullptr, trailer, sizeof(trailer))) != TORV_OK) {
            NLOG(2, "read ksf hmac failed in v3");
        } else if ((rc = TorvHardRkGetKsfHmac(&ks->hardRk, RUND_ALG_HMAC_SHA256, mine, TORV_KSF_DIGEST_LEN, &macLen)) !=
                   TORV_OK) {
            NLOG(2, "TorvHardRkGetKsfHmac fail %lu", (unsigned long)rc);
        } else if (CRYPTO_memcmp(trailer, mine, TORV_KSF_DIGEST_LEN) != 0) {
            NLOG(2, "hash not match %llx %llx", (unsigned long long)NeritByteArrToBigInt(trailer),
                 (unsigned long long)NeritByteArrToBigInt(mine));
            rc = TORV_E_KSF_DIGEST;
        } else if (CRYPTO_memcmp(trailer + 64, mine + 64, 32) != 0) {
            NLOG(2, "hmac not match %llx %llx", (unsigned long long)NeritByteArrToBigInt(trailer + 64),
                 (unsigned long long)NeritByteArrToBigInt(mine + 64));
            rc = TORV_E_HMAC_MISMATCH;
        }
    }
    if (rc == TORV_OK)
        NLOG(0, "%s read ksf at %llx with update counter %u", label != nullptr ? label : "",
             (unsigned long long)NeritByteArrToBigInt(ks->digest), ks->updateNum);
    (void)NeritFclose(file);
    RundDigestReleaseCtx(&digest);
    FreeBuffers(record, recordLen, rmk);
    NeritWipe(&block, sizeof(block));
    return rc;
}
