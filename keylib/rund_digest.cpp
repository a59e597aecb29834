/*
 * Computes one-shot and streaming message digests, HMACs and PBKDF2 keys with OpenSSL, mapping
 * each algorithm id to a digest through RundGetDigestMd, RundGetHmacMd or RundGetPbkdf2Md, and
 * returning TORV_* codes. A stream runs Init (a new context stored in the caller's holder), then
 * any number of Updates, then either Final or ReleaseCtx; both free the context and null the
 * holder. A null data or key pointer is accepted only with a zero length, and is then swapped for
 * kEmpty so OpenSSL never receives a null pointer. Failures that OpenSSL reports go through Fail,
 * which clears its error queue.
 */
#include <limits.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include "nerit_util.h"
#include "rund_crypto.h"

namespace {
// Stands in for a null pointer whenever the matching length is zero, so its content is never read.
const uint8_t kEmpty[1] = {0};

/* OpenSSL's error queue is shared with the rest of the process: leave nothing behind. */
uint32_t Fail(uint32_t code) {
    ERR_clear_error();
    return code;
}

// Fetches HMAC from the default library context, binds it to md by name and keys it. Returns null
// on any failure without leaking the fetched MAC or the context; on success the caller owns the
// context.
EVP_MAC_CTX *NewHmacCtx(const EVP_MD *md, const uint8_t *key, uint32_t keyLen) {
    EVP_MAC *mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (mac == nullptr) return nullptr;
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac); /* the context keeps its own reference */
    if (ctx == nullptr) return nullptr;
    OSSL_PARAM params[2];
    // EVP_MAC takes the digest as a name parameter; a buffer size of 0 makes OpenSSL measure the
    // string itself. The const_cast only satisfies the parameter type.
    params[0] = OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>(EVP_MD_get0_name(md)), 0);
    params[1] = OSSL_PARAM_construct_end();
    if (EVP_MAC_init(ctx, key != nullptr ? key : kEmpty, keyLen, params) != 1) {
        EVP_MAC_CTX_free(ctx);
        return nullptr;
    }
    return ctx;
}
}  // namespace

// The id is checked before the pointers, so an unknown id yields TORV_E_CIPHER even with null
// buffers. No room is passed in: out must hold the whole digest, and *outLen receives its length,
// for example 32 for a 32-byte digest.
uint32_t RundDigest(uint32_t id, const uint8_t *data, uint32_t len, uint8_t *out, uint32_t *outLen) {
    const EVP_MD *md = RundGetDigestMd(id);
    if (md == nullptr) {
        NLOG(2, "Wrong Digest algId");
        return TORV_E_CIPHER;
    }
    if ((data == nullptr && len != 0) || out == nullptr || outLen == nullptr) return TORV_E_PARAM;
    unsigned int size = 0;
    int rc = EVP_Digest(data != nullptr ? data : kEmpty, len, out, &size, md, nullptr);
    if (rc != 1) {
        NLOG(2, "EVP_digest failed %d", rc);
        return Fail(TORV_E_CIPHER);
    }
    *outLen = size;
    return TORV_OK;
}

// On success *holder owns a context that must end in RundDigestFinal or RundDigestReleaseCtx; on
// any failure *holder is left as it was.
uint32_t RundDigestInit(EVP_MD_CTX **holder, uint32_t id) {
    const EVP_MD *md = RundGetDigestMd(id);
    if (md == nullptr) {
        NLOG(2, "Wrong Digest algId");
        return TORV_E_CIPHER;
    }
    if (holder == nullptr) return TORV_E_PARAM;
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    int rc = ctx != nullptr ? EVP_DigestInit_ex(ctx, md, nullptr) : 0;
    if (rc != 1) {
        EVP_MD_CTX_free(ctx);
        NLOG(2, "EVP_DigestInit_ex failed %d", rc);
        return Fail(TORV_E_CIPHER);
    }
    *holder = ctx;
    return TORV_OK;
}

uint32_t RundDigestUpdate(EVP_MD_CTX *ctx, const uint8_t *data, uint32_t len) {
    if (ctx == nullptr || (data == nullptr && len != 0)) return TORV_E_PARAM;
    int rc = EVP_DigestUpdate(ctx, data != nullptr ? data : kEmpty, len);
    if (rc != 1) {
        NLOG(2, "EVP_DigestUpdate failed %d", rc);
        return Fail(TORV_E_CIPHER);
    }
    return TORV_OK;
}

// The context is freed and the holder nulled whether finalising succeeds or fails, and also when
// out or outLen is missing, so a repeated call returns TORV_E_PARAM instead of freeing twice.
uint32_t RundDigestFinal(EVP_MD_CTX **holder, uint8_t *out, uint32_t *outLen) {
    if (holder == nullptr || *holder == nullptr) {
        NLOG(2, "RundDigestFinal ctx is NULL");
        return TORV_E_PARAM;
    }
    if (out == nullptr || outLen == nullptr) {
        RundDigestReleaseCtx(holder);
        return TORV_E_PARAM;
    }
    unsigned int size = 0;
    int rc = EVP_DigestFinal_ex(*holder, out, &size);
    EVP_MD_CTX_free(*holder);
    *holder = nullptr;
    if (rc != 1) {
        NLOG(2, "EVP_DigestFinal_ex failed %d", rc);
        return Fail(TORV_E_CIPHER);
    }
    *outLen = size;
    return TORV_OK;
}

// Ends a stream whose result is not wanted. The digest is finished into a stack buffer that is
// then wiped; any failure is ignored and OpenSSL's queue cleared, since a release has no way to
// report it. A null or already-released holder does nothing.
void RundDigestReleaseCtx(EVP_MD_CTX **holder) {
    if (holder == nullptr || *holder == nullptr) return;
    uint8_t scratch[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    (void)EVP_DigestFinal_ex(*holder, scratch, &size);
    NeritWipe(scratch, sizeof(scratch));
    EVP_MD_CTX_free(*holder);
    *holder = nullptr;
    ERR_clear_error();
}

uint32_t RundHmac(uint32_t id, const uint8_t *key, uint32_t keyLen, const uint8_t *data, uint32_t len,
                  uint8_t *out, uint32_t *outLen) {
    const EVP_MD *md = RundGetHmacMd(id);
    if (md == nullptr) {
        NLOG(2, "Wrong hmac algId");
        return TORV_E_CIPHER;
    }
    if ((key == nullptr && keyLen != 0) || (data == nullptr && len != 0) || out == nullptr || outLen == nullptr)
        return TORV_E_PARAM;
    EVP_MAC_CTX *ctx = NewHmacCtx(md, key, keyLen);
    size_t size = 0;
    // Short-circuits: a null context skips update and final, and freeing a null context is a
    // no-op. The final call is told out has room for exactly the digest size, so the caller's
    // buffer must hold that many bytes.
    bool ok = ctx != nullptr && EVP_MAC_update(ctx, data != nullptr ? data : kEmpty, len) == 1 &&
              EVP_MAC_final(ctx, out, &size, (size_t)EVP_MD_get_size(md)) == 1;
    EVP_MAC_CTX_free(ctx);
    if (!ok) {
        NLOG(2, "HMAC failed");
        return Fail(TORV_E_CIPHER);
    }
    *outLen = (uint32_t)size;
    return TORV_OK;
}

uint32_t RundHmacInit(EVP_MAC_CTX **holder, uint32_t id, const uint8_t *key, uint32_t keyLen) {
    const EVP_MD *md = RundGetHmacMd(id);
    if (md == nullptr) {
        NLOG(2, "Wrong hmac algId.");
        return TORV_E_CIPHER;
    }
    if (holder == nullptr || (key == nullptr && keyLen != 0)) return TORV_E_PARAM;
    EVP_MAC_CTX *ctx = NewHmacCtx(md, key, keyLen);
    if (ctx == nullptr) {
        NLOG(2, "HMAC_Init_ex failed.");
        return Fail(TORV_E_CIPHER);
    }
    *holder = ctx;
    return TORV_OK;
}

uint32_t RundHmacUpdate(EVP_MAC_CTX *ctx, const uint8_t *data, uint32_t len) {
    if (ctx == nullptr || (data == nullptr && len != 0)) return TORV_E_PARAM;
    if (EVP_MAC_update(ctx, data != nullptr ? data : kEmpty, len) != 1) {
        NLOG(2, "HMAC_Update failed.");
        return Fail(TORV_E_CIPHER);
    }
    return TORV_OK;
}

// The room handed to OpenSSL is the context's own MAC size. A null out or outLen still frees the
// context and reports TORV_E_PARAM rather than TORV_E_CIPHER.
uint32_t RundHmacFinal(EVP_MAC_CTX **holder, uint8_t *out, uint32_t *outLen) {
    if (holder == nullptr || *holder == nullptr) {
        NLOG(2, "RundHmacFinal ctx is NULL.");
        return TORV_E_PARAM;
    }
    size_t size = 0;
    bool ok = out != nullptr && outLen != nullptr &&
              EVP_MAC_final(*holder, out, &size, EVP_MAC_CTX_get_mac_size(*holder)) == 1;
    EVP_MAC_CTX_free(*holder);
    *holder = nullptr;
    if (!ok) {
        NLOG(2, "HMAC_Final failed.");
        return Fail(out == nullptr || outLen == nullptr ? TORV_E_PARAM : TORV_E_CIPHER);
    }
    *outLen = (uint32_t)size;
    return TORV_OK;
}

// Mirrors RundDigestReleaseCtx: the unwanted MAC goes into scratch, which is wiped, and the holder
// ends up null.
void RundHmacReleaseCtx(EVP_MAC_CTX **holder) {
    if (holder == nullptr || *holder == nullptr) return;
    uint8_t scratch[EVP_MAX_MD_SIZE];
    size_t size = 0;
    (void)EVP_MAC_final(*holder, scratch, &size, sizeof(scratch));
    NeritWipe(scratch, sizeof(scratch));
    EVP_MAC_CTX_free(*holder);
    *holder = nullptr;
    ERR_clear_error();
}

// Rules enforced here: password and a non-empty salt are required even when the length is 0; the
// password and the output are empty together or not at all. Every length and the iteration count
// must fit in an int, because PKCS5_PBKDF2_HMAC takes int. With both lengths 0 the call succeeds
// after the id check and derives nothing.
uint32_t RundPbkdf2(uint32_t id, const uint8_t *password, uint32_t passwordLen, const RundSalt *salt,
                    uint32_t outLen, uint8_t *out) {
    if (password == nullptr || salt == nullptr || salt->salt == nullptr || out == nullptr || salt->saltLen == 0) {
        NLOG_PARAM("RundPbkdf2");
        return TORV_E_PARAM;
    }
    // Reading the count as signed also refuses values of 2^31 and above, such as 0x80000000, which
    // would turn negative in the int cast below.
    if ((int32_t)salt->iter <= 0) return TORV_E_PARAM;
    if ((passwordLen == 0) != (outLen == 0)) return TORV_E_PARAM;
    if (passwordLen > INT_MAX || outLen > INT_MAX || salt->saltLen > INT_MAX) return TORV_E_PARAM;
    const EVP_MD *md = RundGetPbkdf2Md(id);
    if (md == nullptr) {
        NLOG(2, "Wrong PBKDF algId");
        return TORV_E_CIPHER;
    }
    if (outLen == 0) return TORV_OK; /* nothing to derive */
    if (PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(password), (int)passwordLen, salt->salt,
                          (int)salt->saltLen, (int)salt->iter, md, (int)outLen, out) != 1)
        return Fail(TORV_E_CIPHER);
    return TORV_OK;
}
