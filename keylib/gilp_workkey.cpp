/* Work keys and the headers that record how they were made. */
#include "gilp_internal.h"
#include "nerit_util.h"
#include "torv_api.h"

namespace {
// PBKDF2 with SHA-256, using the master key as the password. The same inputs give the same key,
// which is what lets GetWorkKeyByID rebuild a key that GetWorkKey made.
uint32_t Derive(const uint8_t *mk, uint32_t mkLen, const uint8_t *salt, uint32_t saltLen, uint32_t iterations,
                uint8_t *key, uint32_t keyLen) {
    RundSalt s = {salt, saltLen, iterations};
    return RundPbkdf2(RUND_ALG_PBKDF2_SHA256, mk, mkLen, &s, keyLen, key);
}
}  // namespace

// Makes a new work key from a fresh random salt, the active master key of domain and types, an
// optional random IV, and one PBKDF2 iteration. The salt is written before anything can fail, so
// on failure it already holds random bytes. keyId is set only on success.
uint32_t GetWorkKey(uint32_t domain, const TorvKeyTypes *types, uint32_t *keyId, uint8_t *salt, uint8_t *iv,
                    uint32_t ivLen, uint8_t *key, uint32_t keyLen) {
    if (RundRandom(salt, GILP_SALT_LEN) != TORV_OK) {
        NLOG(2, "[GILP] RUND calculate random failed.");
        return TORV_E_RANDOM;
    }
    uint8_t mk[GILP_WORK_KEY_ROOM];
    uint32_t mkLen = sizeof(mk);
    TorvMkInfo info = {};
    uint32_t rc = TorvPriGetActiveMk(domain, *types, &info, mk, &mkLen);
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] TORV get ActiveMK failed. return = %lu", (unsigned long)rc);
        // Every path after the fetch wipes mk before returning, so the master key does not outlive
        // the call in this frame.
        NeritWipe(mk, sizeof(mk));
        return rc;
    }
    if (iv != nullptr && ivLen != 0 && RundRandom(iv, ivLen) != TORV_OK) {
        NeritWipe(mk, sizeof(mk));
        NLOG(2, "[GILP] RUND calculate random failed.");
        return TORV_E_RANDOM;
    }
    // Uses one iteration, matching the iteration count of 1 that both header fillers record for
    // later rebuilding.
    rc = Derive(mk, mkLen, salt, GILP_SALT_LEN, 1, key, keyLen);
    NeritWipe(mk, sizeof(mk));
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] RUND pbkdf2 derive WK failed.");
        return TORV_E_KDF;
    }
    *keyId = info.keyId;
    return TORV_OK;
}

// Rebuilds a work key from what a header recorded. The master key is fetched by keyId rather than
// as the active one, then derived with the recorded salt and iteration count. Zero iterations, an
// empty or null salt, or an empty or null key buffer are rejected before any key is fetched.
uint32_t GetWorkKeyByID(uint32_t domain, uint32_t keyId, uint32_t iterations, const uint8_t *salt, uint32_t saltLen,
                        uint8_t *key, uint32_t keyLen) {
    if (iterations == 0 || salt == nullptr || saltLen == 0 || key == nullptr || keyLen == 0) {
        NLOG_PARAM("GetWorkKeyByID");
        return TORV_E_PARAM;
    }
    uint8_t mk[GILP_WORK_KEY_ROOM];
    uint32_t mkLen = sizeof(mk);
    uint32_t rc = TorvGetMkDetail(domain, keyId, nullptr, mk, &mkLen);
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] TORV get MK by keyId failed %lu.", (unsigned long)rc);
        NeritWipe(mk, sizeof(mk));
        return rc;
    }
    rc = Derive(mk, mkLen, salt, saltLen, iterations, key, keyLen);
    NeritWipe(mk, sizeof(mk));
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] GetWorkKeyByID RUND pbkdf2 derive WK failed %lu.", (unsigned long)rc);
        return TORV_E_KDF;
    }
    return TORV_OK;
}

// Fills a cipher header and its key for a symmetric algorithm only. keyLen is both in and out: the
// buffer's room on entry, the algorithm's key length on return. ivLen is only an output. The salt
// and IV go straight into the header during key making, while the other fields are written only
// once the key is made, so on failure those keep their old values.
uint32_t GilpFillCipherTextHeader(uint32_t domain, uint32_t cipherAlgId, uint32_t hmacFlag, GilpCipherHeader *header,
                                  uint8_t *key, uint32_t *keyLen, uint32_t *ivLen) {
    if (header == nullptr || key == nullptr || keyLen == nullptr || ivLen == nullptr) {
        NLOG_PARAM("GilpFillCipherTextHeader");
        return TORV_E_PARAM;
    }
    uint32_t kind = 0, needKey = 0, needIv = 0;
    uint32_t rc = GilpGetAlgPropertyEx(cipherAlgId, &kind, &needKey, &needIv, nullptr);
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] Get algorithm property failed.");
        return rc;
    }
    if (kind != RUND_KIND_SYMM) {
        NLOG(2, "[GILP] algType (%u) is out of bounds.", kind);
        return TORV_E_TEXT_ALG;
    }
    if (*keyLen < needKey) {
        NLOG(2, "[GILP] keyLen (%u) exceeds the key buffer limit (%u).", needKey, *keyLen);
        return TORV_E_BUFFER;
    }
    // This value differs from the one FillHmacTextHeader passes only in its second entry.
    TorvKeyTypes types = {2, {3, 1, 0}};
    uint32_t keyId = 0;
    rc = GetWorkKey(domain, &types, &keyId, header->salt, header->iv, needIv, key, needKey);
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] Get WK failed.");
        return rc;
    }
    header->version = 1;
    header->hmacFlag = hmacFlag;
    header->domain = domain;
    header->algId = cipherAlgId;
    header->iterations = 1;
    header->keyId = keyId;
    *keyLen = needKey;
    *ivLen = needIv;
    return TORV_OK;
}

// Takes the same steps as GilpFillCipherTextHeader without an IV. Here the key room is checked
// before the algorithm kind, so an undersized buffer reports TORV_E_BUFFER even for an algorithm
// that is not HMAC.
uint32_t FillHmacTextHeader(uint32_t domain, uint32_t hmacAlgId, HmacTextHeader *header, uint8_t *key,
                            uint32_t *keyLen) {
    if (header == nullptr || key == nullptr || keyLen == nullptr) {
        NLOG_PARAM("FillHmacTextHeader");
        return TORV_E_PARAM;
    }
    uint32_t kind = 0, needKey = 0;
    uint32_t rc = GilpGetAlgPropertyEx(hmacAlgId, &kind, &needKey, nullptr, nullptr);
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] Get algorithm property failed.");
        return rc;
    }
    if (*keyLen < needKey) {
        NLOG(2, "[GILP] keyLen (%u) exceeds the key buffer limit (%u).", needKey, *keyLen);
        return TORV_E_BUFFER;
    }
    if (kind != RUND_KIND_HMAC) {
        NLOG(2, "[GILP] alg(%u) is out of bounds.", hmacAlgId);
        return TORV_E_TEXT_ALG;
    }
    TorvKeyTypes types = {2, {3, 2, 0}};
    uint32_t keyId = 0;
    rc = GetWorkKey(domain, &types, &keyId, header->salt, nullptr, 0, key, needKey);
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] Get WK failed.");
        return rc;
    }
    header->version = 1;
    header->domain = domain;
    header->algId = hmacAlgId;
    header->keyId = keyId;
    header->iterations = 1;
    *keyLen = needKey;
    return TORV_OK;
}
