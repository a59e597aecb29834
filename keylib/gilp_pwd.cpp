/* Password texts (a salted PBKDF2 value of a password) and the master-key lookups by text header. */
#include <openssl/crypto.h>

#include "fenlock.h"
#include "gilp_internal.h"
#include "nerit_frame.h"
#include "nerit_util.h"
#include "torv_api.h"
#include "torv_ksf.h"

namespace {

// Four 32-bit fields plus the 16-byte salt make 32 bytes, and the static_assert ties this to
// sizeof(PwdHeader).
constexpr uint32_t kPwdIntsLen = 32; /* version, id, iterations, salt, derived length */

// Stored big-endian at the front of a password text, with the derived value following the header.
struct PwdHeader {
    uint32_t version;
    uint32_t algId;
    uint32_t iterations;
    uint8_t salt[16];
    uint32_t derivedLen;
};
static_assert(sizeof(PwdHeader) == kPwdIntsLen, "password header is 32 bytes");

// Only the four integers are swapped. The salt is a byte string and is stored as is. The same call
// converts in both directions.
void CvtPwdHeader(PwdHeader *h) {
    h->version = NeritSwap32(h->version);
    h->algId = NeritSwap32(h->algId);
    h->iterations = NeritSwap32(h->iterations);
    h->derivedLen = NeritSwap32(h->derivedLen);
}

// Zero iterations are refused, and the upper bound is the same one GilpVerifyHmac uses.
bool IterationsInRange(uint32_t iterations) { return iterations >= 1 && iterations <= GILP_MAX_TEXT_ITERATIONS; }

/* The master key's info; its key bytes are wiped at once. */
uint32_t MkInfoOf(uint32_t domain, uint32_t keyId, TorvMkInfo *info) {
    uint8_t key[GILP_WORK_KEY_ROOM];
    uint32_t keyLen = sizeof(key);
    uint32_t rc = TorvGetMkDetail(domain, keyId, info, key, &keyLen);
    NeritWipe(key, sizeof(key));
    return rc;
}

}  // namespace

// Total text length for a derived length, or 0 when the sum would pass UINT32_MAX. For example,
// UINT32_MAX gives 0.
uint32_t GilpGetPwdCipherLen(uint32_t derivedLen) {
    return derivedLen > UINT32_MAX - GILP_PWD_HEADER_LEN ? 0 : derivedLen + GILP_PWD_HEADER_LEN;
}

// The derived length is whatever room out has past the header. For example, outLen of
// GILP_PWD_HEADER_LEN + 32 gives a 32-byte PBKDF2 value, and outLen equal to the header length
// gives 0.
uint32_t GilpProtectPwd(uint32_t pbkdf2AlgId, uint32_t iterations, const uint8_t *password, uint32_t passwordLen,
                        uint8_t *out, uint32_t outLen) {
    // password may not alias out, because the header bytes of out are zeroed before the password
    // is read.
    if (password == nullptr || out == nullptr || outLen < GILP_PWD_HEADER_LEN || password == out) {
        NLOG_PARAM("GilpProtectPwd");
        return TORV_E_PARAM;
    }
    uint32_t rc = CheckKsfV1();
    if (rc != TORV_OK) return rc;
    if (memset_s(out, outLen, 0, GILP_PWD_HEADER_LEN) != 0) return TORV_E_PARAM;
    uint32_t kind = 0;
    // The checks are chained so rc holds the first failure. The property lookup assigns rc inside
    // its condition.
    if (!IterationsInRange(iterations)) {
        NLOG(2, "KeyIterations(%u) invalid.", iterations);
        rc = TORV_E_PARAM;
    } else if ((rc = GilpGetAlgPropertyEx(pbkdf2AlgId, &kind, nullptr, nullptr, nullptr)) != TORV_OK) {
        NLOG(2, "[GILP] Get algorithm property failed.");
    } else if (kind != RUND_KIND_PBKDF2) {
        NLOG(2, "[GILP] algType(%u) is out of bounds.", kind);
        rc = TORV_E_TEXT_ALG;
    }
    PwdHeader header = {};
    // The salt is fresh on each call, so the same password produces different texts.
    if (rc == TORV_OK && RundRandom(header.salt, sizeof(header.salt)) != TORV_OK) {
        NLOG(2, "[GILP] RUND calculate random failed.");
        rc = TORV_E_RANDOM;
    }
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] Fill password cipher text header failed.");
        return rc;
    }
    // The fields are set in host order after validation. They are converted and copied in only
    // after PBKDF2 succeeds, so a failure leaves the header zeroed.
    header.version = 1;
    header.algId = pbkdf2AlgId;
    header.iterations = iterations;
    header.derivedLen = outLen - GILP_PWD_HEADER_LEN;
    RundSalt salt = {header.salt, sizeof(header.salt), iterations};
    if (RundPbkdf2(pbkdf2AlgId, password, passwordLen, &salt, header.derivedLen, out + GILP_PWD_HEADER_LEN) !=
        TORV_OK) {
        NLOG(2, "[GILP] RUND pbkdf2 encrypt password failed.");
        return TORV_E_KDF;
    }
    CvtPwdHeader(&header);
    memcpy_s(out, outLen, &header, sizeof(header));
    return TORV_OK;
}

// Recomputes PBKDF2 with the algorithm, salt and count stored in the text and compares the result
// with the stored value. The header copy lives on the heap and is freed on every path after
// allocation.
uint32_t GilpVerifyPwd(const uint8_t *password, uint32_t passwordLen, const uint8_t *cipher, uint32_t cipherLen) {
    if (password == nullptr || cipher == nullptr || cipherLen < GILP_PWD_HEADER_LEN || password == cipher) {
        NLOG_PARAM("GilpVerifyPwd");
        return TORV_E_PARAM;
    }
    uint32_t rc = CheckKsfV1();
    if (rc != TORV_OK) return rc;
    PwdHeader *header = static_cast<PwdHeader *>(NMALLOC(sizeof(PwdHeader)));
    if (header == nullptr) {
        NLOG(2, "[GILP] Memory for cipher head allocation failed.");
        return TORV_E_NOMEM;
    }
    // The text's header bytes are copied and then converted to host order before any field is
    // read.
    memcpy_s(header, sizeof(*header), cipher, kPwdIntsLen);
    CvtPwdHeader(header);
    uint32_t kind = 0;
    if (header->version != 1) {
        NLOG(2, "[GILP] Ciphertext version expect %u, actually %u", 1u, header->version);
        rc = TORV_E_TEXT_VERSION;
    } else if (!IterationsInRange(header->iterations)) {
        NLOG(2, "[GILP] Iterator count is out of bounds.");
        rc = TORV_E_TEXT_FIELD;
    } else if (RundAlgIdToType(header->algId) == RUND_KIND_UNKNOWN) {
        NLOG(2, "[GILP] RUND Get algorithm types failed.");
        rc = TORV_E_ALG_UNSUPPORTED;
    } else if (header->derivedLen > cipherLen - GILP_PWD_HEADER_LEN) { /* no sum that could wrap */
        NLOG(2, "[GILP] Invalid parameter. Buffer for cipher text is not enough.");
        rc = TORV_E_TEXT_BUFFER;
    } else if ((rc = GilpGetAlgPropertyEx(header->algId, &kind, nullptr, nullptr, nullptr)) != TORV_OK) {
        NLOG(2, "[GILP] Get algorithm property failed.");
    } else if (kind != RUND_KIND_PBKDF2) {
        NLOG(2, "[GILP] algType(%u) is out of bounds.", kind);
        rc = TORV_E_TEXT_FIELD;
    }
    // A derived length of 0 still allocates 32 bytes rather than asking NMALLOC for none.
    uint32_t room = header->derivedLen == 0 ? 32 : header->derivedLen;
    uint8_t *derived = nullptr;
    if (rc == TORV_OK) {
        derived = static_cast<uint8_t *>(NMALLOC(room));
        if (derived == nullptr) {
            NLOG(2, "[GILP] Memory for cipher data allocate failed.");
            rc = TORV_E_NOMEM;
        }
    }
    if (rc == TORV_OK) {
        RundSalt salt = {header->salt, sizeof(header->salt), header->iterations};
        if (RundPbkdf2(header->algId, password, passwordLen, &salt, header->derivedLen, derived) != TORV_OK) {
            NLOG(2, "[GILP] RUND pbkdf2 encrypt password failed.");
            rc = TORV_E_KDF;
        } else if (CRYPTO_memcmp(derived, cipher + GILP_PWD_HEADER_LEN, header->derivedLen) != 0) {
            NLOG(2, "[GILP] Password cipher text failed to pass the verification.");
            rc = GILP_E_PWD_MISMATCH;
        }
    }
    // NCLEARFREE clears the derived bytes before the buffer is freed.
    if (derived != nullptr) NCLEARFREE(derived, room);
    NFREE(header);
    return rc;
}

// The header is read from big-endian and checked, but not against any expected domain. The domain
// and keyId it holds then select the master key.
uint32_t GilpGetMkDetailByBodCipherHeader(const uint8_t *header, TorvMkInfo *mkInfo) {
    if (header == nullptr || mkInfo == nullptr) {
        NLOG_PARAM("GilpGetMkDetailByBodCipherHeader");
        return TORV_E_PARAM;
    }
    GilpCipherHeader h;
    GilpLoadCipherHeader(header, &h);
    uint32_t rc = CheckCipherHeader(&h);
    if (rc != TORV_OK) return rc;
    rc = MkInfoOf(h.domain, h.keyId, mkInfo);
    if (rc != TORV_OK)
        NLOG(2, "%s - %d, Get the TorvMkInfo failed %lu.", "GilpGetMkDetailByBodCipherHeader", __LINE__,
             (unsigned long)rc);
    return rc;
}

// Reads the first two records of an encrypted file: the file header, then the stream header into
// streamHeader. left tracks the bytes still in the file so no record can claim more than remains.
uint32_t GilpGetBodCipherHeaderByCipherFile(const char *path, uint8_t *streamHeader) {
    if (path == nullptr || streamHeader == nullptr) {
        NLOG_PARAM("GilpGetBodCipherHeaderByCipherFile");
        return TORV_E_PARAM;
    }
    int64_t len = 0;
    // If the length cannot be read, the call reports an open failure before the file is opened.
    if (!NeritGetFileLen(path, &len)) {
        NLOG(2, "Cannot acess file");
        return TORV_E_FILE_OPEN;
    }
    void *file = NeritFopen(path, 0);
    if (file == nullptr) {
        NLOG(2, "Cannot read file");
        return TORV_E_FILE_OPEN;
    }
    uint64_t left = (uint64_t)len;
    GilpFileHeader fileHeader = {};
    uint32_t rc = ReadFileHeaderTlv(file, &fileHeader, &left);
    // The second record is read only after the first succeeds, and the file is closed on every
    // path once it is open.
    if (rc == TORV_OK) rc = ReadCipherHeaderTlv(file, streamHeader, &left);
    (void)NeritFclose(file);
    return rc;
}

uint32_t GilpGetMkDetailByCipherFile(const char *path, TorvMkInfo *mkInfo) {
    uint8_t streamHeader[GILP_STREAM_HEADER_LEN];
    uint32_t rc = GilpGetBodCipherHeaderByCipherFile(path, streamHeader);
    if (rc != TORV_OK) return rc;
    rc = GilpGetMkDetailByBodCipherHeader(streamHeader, mkInfo);
    if (rc != TORV_OK) NLOG(2, "GilpGetMkDetailByBod failed.");
    return rc;
}

// Uses the same length bounds as GilpVerifyHmac, but requires exactly one iteration as
// GilpHmacInit does. No domain is checked: the text's own domain selects the master key.
uint32_t GilpGetMkDetailByHmacData(const uint8_t *hmacText, uint32_t hmacTextLen, TorvMkInfo *mkInfo) {
    if (hmacText == nullptr || mkInfo == nullptr) {
        NLOG_PARAM("GilpGetMkDetailByHmacData");
        return TORV_E_PARAM;
    }
    if (hmacTextLen <= GILP_HMAC_HEADER_LEN) {
        NLOG(2, "[GILP] Invalid parameter. Buffer for hmac text is not enough.");
        return TORV_E_TEXT_BUFFER;
    }
    if (hmacTextLen > GILP_HMAC_TEXT_MAX) {
        NLOG(2, "[GILP] Invalid parameter. Buffer for hmac text is out of bounds.");
        return TORV_E_PARAM;
    }
    HmacTextHeader h;
    GilpLoadHmacAttr(hmacText, &h);
    if (h.version != 1) {
        NLOG(2, "HMAC version is incompatible, %u expected, %u actually.", 1u, h.version);
        return TORV_E_TEXT_VERSION;
    }
    if (h.iterations != 1) {
        NLOG(2, "Iterator count is out of bounds.");
        return TORV_E_TEXT_FIELD;
    }
    if (RundAlgIdToType(h.algId) == RUND_KIND_UNKNOWN) {
        NLOG(2, "RUND Get algorithm types failed.");
        return TORV_E_ALG_UNSUPPORTED;
    }
    // Null outputs make this a pure check of the algorithm against the text length.
    uint32_t rc = CheckHmacAlgAndBuffer(h.algId, hmacTextLen, nullptr, nullptr);
    if (rc != TORV_OK) return rc;
    rc = MkInfoOf(h.domain, h.keyId, mkInfo);
    if (rc != TORV_OK) NLOG(2, "%s - %d, Get the TorvMkInfo failed.", "GilpGetMkDetailByHmacData", __LINE__);
    return rc;
}
