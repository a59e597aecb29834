/* Master-key files: every master key of the keystore, encrypted under keys derived from a password,
 * so that the keys can move to another keystore or be kept apart from the root key.
 *
 * File layout (integers big-endian):
 *   0    32 bytes   the MK-file flag (TORV_MKF_FLAG)
 *   32   140 bytes  header (offsets below are within it):
 *          0 u16 file version (1 or 2)   2 u16 1 or 2 (not read)   4 u32 record cipher id (7)
 *          8 u32 PBKDF2 count of the encryption key   12 salt[16] of the encryption key
 *          28 IV[16] (one IV for every record)   44 zero[16]   60 u32 HMAC id (2052)
 *          64 u32 PBKDF2 count of the HMAC key   68 salt[16] of the HMAC key
 *          84 u32 cipher length of one record (192)   88 u32 record count   92 zero[16]
 *          108 HMAC[32] over header bytes 0..107: as stored for version 2; with the integers in host
 *              (little-endian) order for version 1
 *   172  count x cipher length   the records, each encrypted on its own, in keystore order
 *   end  32 bytes   HMAC over all encrypted records in file order
 * A record before encryption is 176 bytes: TorvMkInfo[28], random[16], u32 key length at 44, the key
 * at 48 (128 bytes, zero behind the key). Its integers are big-endian in version 2 and little-endian
 * in version 1.
 *
 * The export runs under the caller's thread lock 0. The import takes its locks itself: it derives the
 * keys and checks the header without them (the derivation may take seconds) and takes thread locks 0
 * and 1 for the records and the write. The password and the derived keys are wiped on every path; a
 * plain record never outlives the call. */
#ifndef TORV_MKF_H
#define TORV_MKF_H

#include "torv.h"

enum : uint32_t {
    TORV_MKF_FLAG_LEN = 32,
    TORV_MKF_HEADER_LEN = 140,
    TORV_MKF_HEADER_MAC_OFFSET = 108,
    TORV_MKF_RECORD_LEN = 176,
    TORV_MKF_CIPHER_MIN = 176,
    TORV_MKF_CIPHER_MAX = 352,
    TORV_MKF_MAC_LEN = 32,
    TORV_MKF_YIELD_EVERY = 400,
};

extern const uint8_t TORV_MKF_FLAG[TORV_MKF_FLAG_LEN];

/* The salts and counts of an export's header and the keys derived from its password: made before
 * the export takes its locks, as the derivation may take seconds and holds no keystore state. */
struct MkfExportKeys {
    uint8_t header[TORV_MKF_HEADER_LEN] = {};
    uint8_t encKey[32] = {};
    uint8_t macKey[32] = {};
    MkfExportKeys() = default;
    MkfExportKeys(const MkfExportKeys &) = delete;
    MkfExportKeys &operator=(const MkfExportKeys &) = delete;
    ~MkfExportKeys(); /* wipes the keys */
};
uint32_t MkfPrepareExport(uint16_t version, const uint8_t *password, uint32_t passwordLen, uint32_t iterations,
                          MkfExportKeys *keys);
/* Writes every MK of g_keystore to file with the prepared header and keys, as a new file renamed
 * over it (nerit_file_replace.h): an earlier file at the name is replaced whole, and any failure
 * (268 for an empty keystore) leaves it as it was. */
uint32_t MemExportMkFileEx(uint16_t version, const char *file, const MkfExportKeys *keys);
/* Replaces every MK of g_keystore with the file's, after both HMACs were checked and the new keystore
 * was written to the key store files; any failure leaves keystore and files as they were. A file that
 * holds no key is refused with 15. Called without locks (see above): the records are read under the
 * thread locks, and only then are the key store files locked (MemWriteBegin) for the write. */
uint32_t MemImportMkFileEx(const char *file, const uint8_t *password, uint32_t passwordLen);

/* Public entries: running check and parameter checks; the export then takes thread lock 0 and checks
 * the version, the import does so itself after its key derivation. */
uint32_t TorvExportMkFileEx(uint16_t mkfVersion, const char *file, const uint8_t *password, uint32_t passwordLen,
                            uint32_t iterations);
uint32_t TorvImportMkFileEx(const char *file, const uint8_t *password, uint32_t passwordLen);

#endif
