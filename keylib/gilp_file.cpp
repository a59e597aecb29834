/* File encryption, decryption and HMAC through the host's file callbacks, in plain chunks of 4096
 * bytes: memory use does not grow with the file, and lengths are counted in 64 bits. */
#include <openssl/crypto.h>
#include <string.h>
#include <sys/stat.h>

#include "fenlock.h"
#include "gilp_internal.h"
#include "nerit_frame.h"
#include "nerit_util.h"
#include "torv_ksf.h"

namespace {

constexpr uint32_t kMacRoom = GILP_MAX_MAC;

/* True when dst names the file src names, by another spelling ("dir/./a", "dir//a", a relative
 * path, a symbolic or a hard link): the same device and inode once links are followed. */
bool SameFile(const char *src, const char *dst) {
    if (strcmp(src, dst) == 0) return true;
    struct stat a = {}, b = {};
    if (stat(src, &a) != 0 || stat(dst, &b) != 0) return false; /* no existing destination to alias */
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* True when the destination just opened is a new, empty file that is not the source: a link to the
 * source (or any file) planted at the name between the removal and the open would be opened and written
 * through, for the host's open follows an existing name. Its length shows a planted file with content;
 * the names, looked at after the open, show a symbolic link or one planted to an empty source. A host
 * whose files are not the system's (no length, no such name) is taken at its word. */
bool FreshDestination(const char *src, const char *dst, void *out) {
    if (NeritFseek(out, 0, 2) > 0) return false; /* at 0 an empty file stays where it was */
    struct stat a = {}, b = {};
    if (lstat(dst, &b) != 0) return true;
    if (S_ISLNK(b.st_mode)) return false;
    return stat(src, &a) != 0 || a.st_dev != b.st_dev || a.st_ino != b.st_ino;
}

/* Opens the source and a fresh destination: an existing destination is removed first, so that no
 * byte of an older, longer file survives behind the new content. The two must be different files,
 * checked before anything is removed (removing the destination would delete the source) and again
 * once the destination is open. */
uint32_t OpenSourceAndFreshDestination(const char *src, const char *dst, void **in, void **out, int64_t *srcLen) {
    *in = *out = nullptr;
    if (src == nullptr || dst == nullptr || src[0] == '\0' || dst[0] == '\0' || SameFile(src, dst)) {
        NLOG_PARAM("NeritReadWriteFilePrepare");
        return TORV_E_PARAM;
    }
    if (!NeritGetFileLen(src, srcLen)) {
        NLOG(2, "Cannot acess file");
        return TORV_E_FILE_OPEN;
    }
    *in = NeritFopen(src, 0);
    if (*in == nullptr) {
        NLOG(2, "Cannot read file");
        return TORV_E_FILE_OPEN;
    }
    if (NeritCheckStatus(dst)) (void)NeritFremove(dst);
    *out = NeritFopen(dst, NERIT_OPEN_NEW); /* anything planted after the removal fails the open */
    if (*out != nullptr && !FreshDestination(src, dst, *out)) {
        NLOG(2, "The destination file was replaced while it was opened");
        (void)NeritFclose(*out);
        *out = nullptr;
    }
    if (*out == nullptr) {
        NLOG(2, "Cannot write file");
        (void)NeritFclose(*in);
        *in = nullptr;
        return TORV_E_FILE_WRITE;
    }
    return TORV_OK;
}

/* Flushes and closes the destination; 17 when the flush failed. */
uint32_t FlushAndClose(void *out, const char *what) {
    uint32_t rc = TORV_OK;
    if (NeritFflush(out) != 0) {
        NLOG(2, "%s NERIT_FFLUSH failed, errno %d err %lu", what, NeritFerrno(out), (unsigned long)TORV_E_FILE_FLUSH);
        rc = TORV_E_FILE_FLUSH;
    }
    (void)NeritFclose(out);
    return rc;
}

}  // namespace

uint32_t GilpFileEncrypt(uint32_t domain, uint32_t cipherAlgId, uint32_t hmacAlgId, const char *srcPath,
                         const char *dstPath, GilpGetFileDates getDates) {
    void *in = nullptr, *out = nullptr;
    int64_t srcLen = 0;
    uint32_t rc = OpenSourceAndFreshDestination(srcPath, dstPath, &in, &out, &srcLen);
    if (rc != TORV_OK) return rc;
    GilpFileHeader header = {};
    uint32_t cipherBlock = 0;
    if (!NeritGetUtcDateTime(&header.encryptTime)) {
        NLOG(2, "NERIT_GetUtcDateTime() fail.");
        rc = TORV_E_TIME;
    } else if ((rc = GilpGetCipherDataLen(GILP_PLAIN_BLOCK, &cipherBlock)) != TORV_OK) {
        NLOG(2, "GILP_GetCipherDataLen()=%lu", (unsigned long)rc);
    }
    if (rc == TORV_OK) {
        memcpy_s(header.flag, sizeof(header.flag), kGilpFileFlag, sizeof(kGilpFileFlag));
        header.version = 1;
        header.plainBlock = GILP_PLAIN_BLOCK;
        header.cipherBlock = cipherBlock;
        if (getDates != nullptr && getDates(srcPath, &header.first, &header.second) == 0) {
            header.first = NeritDateTime{};
            header.second = NeritDateTime{};
        }
        GilpCvtFileHeaderByteOrder(&header, TORV_CVT_TO_NET_ORDER);
        rc = NeritWriteTlv(out, GILP_CFT_FILE_HDR, GILP_FILE_HEADER_LEN, reinterpret_cast<const uint8_t *>(&header));
        if (rc != TORV_OK) NLOG(2, "NERIT_WriteTlv()=%lu", (unsigned long)rc);
    }
    uint8_t *plain = nullptr, *cipher = nullptr;
    if (rc == TORV_OK) {
        plain = static_cast<uint8_t *>(NMALLOC(GILP_PLAIN_BLOCK));
        cipher = static_cast<uint8_t *>(NMALLOC(cipherBlock));
        if (plain == nullptr || cipher == nullptr) {
            NLOG(2, "Allocate Memory(size=%u) fail.", plain == nullptr ? (unsigned)GILP_PLAIN_BLOCK : cipherBlock);
            rc = TORV_E_NOMEM;
        }
    }
    if (rc == TORV_OK) {
        GilpCipherCtx *ctx = nullptr;
        uint8_t streamHeader[GILP_STREAM_HEADER_LEN];
        rc = GilpEncryptInit(domain, cipherAlgId, hmacAlgId, &ctx, streamHeader);
        rc = CheckResultAndWriteTlv(rc, out, streamHeader, GILP_STREAM_HEADER_LEN, GILP_CFT_CIPHER_HDR);
        if (rc != TORV_OK) {
            GilpFreeCipherCtx(&ctx);
        } else {
            for (uint64_t left = (uint64_t)srcLen; rc == TORV_OK && left > 0;) {
                uint32_t chunk = left > GILP_PLAIN_BLOCK ? (uint32_t)GILP_PLAIN_BLOCK : (uint32_t)left;
                if (!NeritFread(plain, chunk, in)) {
                    NLOG(2, "Read plain file fail.");
                    rc = TORV_E_FILE_READ;
                    break;
                }
                left -= chunk;
                uint32_t produced = cipherBlock;
                rc = GilpEncryptUpdate(&ctx, plain, chunk, cipher, &produced);
                rc = CheckResultAndWriteTlv(rc, out, cipher, produced, GILP_CFT_CIPHER_DATA);
            }
            if (ctx != nullptr) { /* a failed update has released it already */
                uint8_t mac[kMacRoom];
                uint32_t produced = cipherBlock, macLen = sizeof(mac);
                uint32_t fin = GilpEncryptFinal(&ctx, cipher, &produced, mac, &macLen);
                if (fin != TORV_OK) {
                    NLOG(2, "GILP_EncryptFinal()=%lu", (unsigned long)fin);
                    if (rc == TORV_OK) rc = fin; /* after a failed loop it only released the stream */
                } else {
                    rc = CheckResultAndWriteTlv(rc, out, cipher, produced, GILP_CFT_CIPHER_DATA);
                    rc = CheckResultAndWriteTlv(rc, out, mac, macLen, GILP_CFT_MAC);
                }
            }
        }
    }
    (void)NeritFclose(in);
    uint32_t flushed = FlushAndClose(out, "GilpFileEncrypt");
    if (rc == TORV_OK) rc = flushed;
    if (plain != nullptr) NCLEARFREE(plain, GILP_PLAIN_BLOCK);
    if (cipher != nullptr) NFREE(cipher);
    if (rc != TORV_OK) (void)NeritFremove(dstPath);
    return rc;
}

uint32_t GilpFileDecrypt(uint32_t domain, const char *srcPath, const char *dstPath, GilpSetFileDates setDates) {
    void *in = nullptr, *out = nullptr;
    int64_t srcLen = 0;
    uint32_t rc = OpenSourceAndFreshDestination(srcPath, dstPath, &in, &out, &srcLen);
    if (rc != TORV_OK) return rc;
    uint64_t left = (uint64_t)srcLen;
    GilpFileHeader header = {};
    rc = ReadFileHeaderTlv(in, &header, &left);
    uint32_t cipherBlock = 0;
    if (rc == TORV_OK && header.plainBlock != GILP_PLAIN_BLOCK) {
        NLOG(2, "invalid cipher file header plainbuff exceed max %u", (unsigned)GILP_PLAIN_BLOCK);
        rc = TORV_E_FILE_FORMAT;
    }
    if (rc == TORV_OK) rc = GilpGetCipherDataLen(GILP_PLAIN_BLOCK, &cipherBlock);
    uint8_t *plain = nullptr, *cipher = nullptr;
    if (rc == TORV_OK) {
        plain = static_cast<uint8_t *>(NMALLOC(GILP_PLAIN_BLOCK));
        cipher = static_cast<uint8_t *>(NMALLOC(cipherBlock));
        if (plain == nullptr || cipher == nullptr) {
            NLOG(2, "Allocate Memory(size=%u) fail.", plain == nullptr ? (unsigned)GILP_PLAIN_BLOCK : cipherBlock);
            rc = TORV_E_NOMEM;
        }
    }
    uint8_t streamHeader[GILP_STREAM_HEADER_LEN];
    if (rc == TORV_OK) rc = ReadCipherHeaderTlv(in, streamHeader, &left);
    GilpCipherCtx *ctx = nullptr;
    if (rc == TORV_OK) {
        rc = GilpDecryptInit(domain, &ctx, streamHeader);
        if (rc != TORV_OK) NLOG(2, "GILP_DecryptInit()=%lu", (unsigned long)rc);
    }
    const uint8_t *mac = nullptr;
    uint32_t macLen = 0;
    while (rc == TORV_OK && left > 0) {
        NeritTlv record = {};
        uint32_t err = 0;
        if (!NeritReadTlv(in, cipher, cipherBlock, &record, &err)) {
            rc = err;
            break;
        }
        if (record.tag == GILP_CFT_MAC) {
            mac = record.value;
            macLen = record.len;
            break;
        }
        if (record.tag != GILP_CFT_CIPHER_DATA) {
            NLOG(2, "Unexpected TLV's Tag(%u) in the enc file", record.tag);
            rc = TORV_E_FILE_FORMAT;
            break;
        }
        uint32_t produced = GILP_PLAIN_BLOCK;
        rc = GilpDecryptUpdate(&ctx, record.value, record.len, plain, &produced);
        rc = CheckResultAndWriteIfOk(rc, out, plain, produced);
        if (rc == TORV_OK) rc = GilpSafeSubTwo(8, record.len, &left);
    }
    if (ctx != nullptr) {
        uint32_t produced = GILP_PLAIN_BLOCK;
        uint32_t fin = GilpDecryptFinal(&ctx, mac, macLen, plain, &produced);
        if (fin != TORV_OK) {
            NLOG(2, "GilpDecryptFinal()=%lu", (unsigned long)fin);
            if (rc == TORV_OK) rc = fin; /* after a failed loop it only released the stream */
        } else {
            rc = CheckResultAndWriteIfOk(rc, out, plain, produced);
        }
    }
    (void)NeritFclose(in);
    uint32_t flushed = FlushAndClose(out, "GilpFileDecrypt");
    if (rc == TORV_OK) rc = flushed;
    if (plain != nullptr) NCLEARFREE(plain, GILP_PLAIN_BLOCK);
    if (cipher != nullptr) NCLEARFREE(cipher, cipherBlock);
    if (rc != TORV_OK) {
        (void)NeritFremove(dstPath);
        return rc;
    }
    if (setDates != nullptr && NeritIsDateTime(&header.first) && NeritIsDateTime(&header.second))
        setDates(dstPath, &header.first, &header.second);
    return TORV_OK;
}

uint32_t GilpFileHmac(uint32_t domain, const char *path, const GilpHmacAlgAttributes *attr, uint8_t *mac,
                      uint32_t *macLen) {
    if (path == nullptr || attr == nullptr || mac == nullptr || macLen == nullptr) {
        NLOG(2, "GilpFileHmac check parameter invalid.");
        return TORV_E_PARAM;
    }
    int64_t len = 0;
    if (!NeritGetFileLen(path, &len)) {
        NLOG(2, "Cannot access the file");
        return TORV_E_FILE_OPEN;
    }
    void *file = NeritFopen(path, 0);
    if (file == nullptr) {
        NLOG(2, "Cannot access the file");
        return TORV_E_FILE_OPEN;
    }
    uint8_t *buffer = static_cast<uint8_t *>(NMALLOC(GILP_PLAIN_BLOCK));
    uint32_t rc = buffer == nullptr ? (uint32_t)TORV_E_NOMEM : (uint32_t)TORV_OK;
    GilpHmacCtx *ctx = nullptr;
    if (rc == TORV_OK) {
        rc = GilpHmacInit(domain, attr, &ctx);
        if (rc != TORV_OK) NLOG(2, "GilpHmacInit() = %lu", (unsigned long)rc);
    }
    for (uint64_t left = (uint64_t)len; rc == TORV_OK && left > 0;) {
        uint32_t chunk = left > GILP_PLAIN_BLOCK ? (uint32_t)GILP_PLAIN_BLOCK : (uint32_t)left;
        if (!NeritFread(buffer, chunk, file)) {
            NLOG(2, "Read copy from file fail, %d.", NeritFerrno(file));
            rc = TORV_E_FILE_READ;
            break;
        }
        left -= chunk;
        rc = GilpHmacUpdate(&ctx, buffer, chunk);
        if (rc != TORV_OK) NLOG(2, "GilpHmacUpdate() = %lu", (unsigned long)rc);
    }
    if (ctx != nullptr) {
        if (rc == TORV_OK) {
            rc = GilpHmacFinal(&ctx, mac, macLen);
        } else {
            GilpFreeHmacCtx(&ctx);
        }
    }
    if (rc != TORV_OK) NLOG(2, "GilpFileHmac-DoGilpFileHmac failed, ret=%lu", (unsigned long)rc);
    (void)NeritFclose(file);
    if (buffer != nullptr) NCLEARFREE(buffer, GILP_PLAIN_BLOCK);
    return rc;
}

uint32_t GilpVerifyFileHmac(uint32_t domain, const char *path, const GilpHmacAlgAttributes *attr, const uint8_t *mac,
                            uint32_t macLen) {
    if (path == nullptr || attr == nullptr || mac == nullptr || macLen == 0) {
        NLOG_PARAM("GilpVerifyFileHmac");
        return TORV_E_PARAM;
    }
    uint8_t *computed = static_cast<uint8_t *>(NMALLOC(kMacRoom));
    if (computed == nullptr) return TORV_E_NOMEM;
    uint32_t computedLen = kMacRoom;
    uint32_t rc = GilpFileHmac(domain, path, attr, computed, &computedLen);
    if (rc != TORV_OK) {
        NLOG(2, "GilpFileHmac() = %lu", (unsigned long)rc);
    } else if (computedLen != macLen || CRYPTO_memcmp(computed, mac, macLen) != 0) {
        rc = TORV_E_HMAC_MISMATCH;
    }
    NFREE(computed);
    return rc;
}
