/* File functions of the key store files: existence, length, copy (into a new
 * file renamed over the destination), and HMACs over lists of buffers. */
#include <openssl/crypto.h>

#include "fenlock.h"
#include "nerit_file_replace.h"
#include "nerit_frame.h"
#include "nerit_util.h"
#include "torv_ksf.h"

// Reports 1 only when the check itself succeeded and found the path, so a failed check counts as
// absent.
uint32_t NeritCheckStatus(const char *path) {
    int exists = 0;
    return NeritFileCheck(path, &exists) == 0 && exists ? 1 : 0;
}

uint32_t NeritGetFileLen(const char *path, int64_t *len) {
    if (path == nullptr || len == nullptr) return 0;
    void *file = NeritFopen(path, 0);
    if (file == nullptr) return 0;
    // The position returned by seeking to the end is taken as the length; the file is closed
    // before that result is checked, so a failed seek leaves no handle open.
    int64_t end = NeritFseek(file, 0, 2);
    (void)NeritFclose(file);
    if (end < 0) return 0;
    *len = end;
    return 1;
}

uint32_t NeritCopyFile(const char *src, const char *dst) {
    if (src == nullptr || dst == nullptr || src[0] == '\0' || dst[0] == '\0') return 0;
    int64_t len = 0;
    bool found = NeritGetFileLen(src, &len) != 0;
    // A source shorter than the 256-byte flag and root-key block is refused before dst is touched;
    // the log shows TORV_E_FILE_OPEN when no length was found, else 0 with the short length.
    if (!found || len < (int64_t)TORV_KSF_HEADER_LEN) {
        NLOG(2, "NeritCopyFile fail %lu %ld", found ? 0ul : (unsigned long)TORV_E_FILE_OPEN, (long)len);
        return 0;
    }
    void *in = NeritFopen(src, 0);
    NeritNewFile out = {};
    // dst is opened only when src opened; a failed src open is reported as TORV_E_FILE_OPEN.
    uint32_t rc = in != nullptr ? NeritNewFileOpen(dst, &out) : (uint32_t)TORV_E_FILE_OPEN;
    if (rc != TORV_OK) {
        NLOG(2, "NeritCopyFile fail %lu %ld", (unsigned long)rc, (long)len);
        if (in != nullptr) (void)NeritFclose(in);
        return 0;
    }
    uint8_t buffer[TORV_FILE_CHUNK];
    bool ok = true;
    // Copies exactly the length measured earlier, in chunks of at most 4096 bytes: 9000 bytes go
    // as 4096, 4096 and 808. Bytes added to src after the measurement are not copied.
    for (int64_t done = 0; ok && done < len;) {
        uint32_t part = len - done > TORV_FILE_CHUNK ? (uint32_t)TORV_FILE_CHUNK : (uint32_t)(len - done);
        if (!NeritFread(buffer, part, in)) {
            NLOG(2, "copy read fail, %d.", NeritFerrno(in));
            ok = false;
        } else if (!NeritFwrite(buffer, part, out.file)) {
            NLOG(2, "copy write fail, %d.", NeritFerrno(out.file));
            ok = false;
        }
        done += part;
    }
    // Wiped on success and failure alike, since the chunk held key store bytes.
    NeritWipe(buffer, sizeof(buffer)); /* key store bytes */
    (void)NeritFclose(in);
    // On any read or write failure the new file is abandoned, so dst keeps its old contents whole.
    if (!ok) {
        NeritNewFileAbandon(&out);
        return 0;
    }
    // Only the commit renames the new file over dst.
    rc = NeritNewFileCommit(&out);
    if (rc != TORV_OK) NLOG(2, "NeritCopyFile NERIT_FFLUSH failed, err %lu", (unsigned long)rc);
    return rc == TORV_OK ? 1 : 0;
}

uint32_t NeritCreateHmacCode(uint32_t alg, const NeritBuff *pieces, uint32_t count, const NeritBuff *key,
                             NeritBuffOut *out) {
    // A null piece list is allowed with count 0, giving the HMAC of no data.
    if ((pieces == nullptr && count != 0) || key == nullptr || out == nullptr || out->data == nullptr)
        return TORV_E_PARAM;
    // out->len is the room on entry and becomes the MAC length only on success.
    if (out->len < RundHMACSize(alg)) return TORV_E_BUFFER;
    EVP_MAC_CTX *ctx = nullptr;
    uint32_t rc = RundHmacInit(&ctx, alg, key->data, key->len);
    if (rc != TORV_OK) {
        NLOG(2, "RundHmacInit failed %lu", (unsigned long)rc);
        return rc;
    }
    for (uint32_t i = 0; i < count; ++i) {
        rc = RundHmacUpdate(ctx, pieces[i].data, pieces[i].len);
        if (rc != TORV_OK) {
            NLOG(2, "RundHmacUpdate failed %lu", (unsigned long)rc);
            RundHmacReleaseCtx(&ctx);
            return rc;
        }
    }
    uint32_t len = 0;
    rc = RundHmacFinal(&ctx, out->data, &len);
    if (rc == TORV_OK) out->len = len;
    return rc;
}

uint32_t NeritCheckHmacCode(uint32_t alg, const NeritBuff *pieces, uint32_t count, const NeritBuff *key,
                            const NeritBuff *expected) {
    // Unlike NeritCreateHmacCode, an empty piece list is refused here.
    if (pieces == nullptr || count == 0 || key == nullptr || expected == nullptr) {
        NLOG(2, "NeritCheckHmacCode firstly check parameter invalid.");
        return TORV_E_PARAM;
    }
    if (expected->data == nullptr || expected->len == 0) {
        NLOG(2, "NeritCheckHmacCode secondly check parameter invalid.");
        return TORV_E_PARAM;
    }
    // The room is at least EVP_MAX_MD_SIZE so any algorithm's MAC fits even when expected is
    // shorter; a length difference then ends as TORV_E_HMAC_MISMATCH, not TORV_E_BUFFER.
    uint32_t room = expected->len < EVP_MAX_MD_SIZE ? (uint32_t)EVP_MAX_MD_SIZE : expected->len;
    uint8_t *mac = static_cast<uint8_t *>(NMALLOC(room));
    if (mac == nullptr) return TORV_E_NOMEM;
    NeritBuffOut out = {mac, room};
    uint32_t rc = NeritCreateHmacCode(alg, pieces, count, key, &out);
    if (rc != TORV_OK) {
        NLOG(2, "Above function return %lu", (unsigned long)rc);
    } else if (out.len != expected->len || CRYPTO_memcmp(mac, expected->data, out.len) != 0) {
        rc = TORV_E_HMAC_MISMATCH;
    }
    // The computed MAC is cleared before it is freed.
    NCLEARFREE(mac, room);
    return rc;
}
