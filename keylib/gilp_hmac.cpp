/* HMAC texts, the HMAC attribute header and the streaming HMAC. */
#include <openssl/crypto.h>

#include "fenlock.h"
#include "gilp_internal.h"
#include "nerit_util.h"

// Produces an HMAC text: a big-endian header that names the domain, algorithm, key and salt,
// followed directly by the MAC of data. *hmacTextLen is the room on entry and the length written
// on return. The room must be at least GILP_HMAC_TEXT_MAX, whatever the algorithm's MAC size.
uint32_t GilpHmac(uint32_t domain, uint32_t hmacAlgId, const uint8_t *data, uint32_t dataLen, uint8_t *hmacText,
                  uint32_t *hmacTextLen) {
    // data may not be hmacText: the header bytes at the front of hmacText are zeroed before data
    // is read, so that would change the input.
    if (data == nullptr || hmacText == nullptr || hmacTextLen == nullptr || data == hmacText) {
        NLOG_PARAM("GilpHmac");
        return TORV_E_PARAM;
    }
    uint32_t rc = CheckKsfV1();
    if (rc != TORV_OK) return rc;
    if (*hmacTextLen < GILP_HMAC_TEXT_MAX) {
        NLOG(2, "[GILP] Buffer for cipher text is not enough.");
        return TORV_E_BUFFER;
    }
    // Only the header bytes are zeroed, so a failure after this point leaves no stale header in
    // front of whatever the caller's buffer held.
    memset_s(hmacText, *hmacTextLen, 0, GILP_HMAC_HEADER_LEN);
    HmacTextHeader header = {};
    uint8_t key[GILP_WORK_KEY_ROOM];
    uint32_t keyLen = sizeof(key);
    // The header is built in host order together with its work key. keyLen starts as the room in
    // key and comes back as the key's length.
    rc = FillHmacTextHeader(domain, hmacAlgId, &header, key, &keyLen);
    if (rc != TORV_OK) {
        // The whole buffer is wiped, not keyLen bytes, because on failure keyLen need not match
        // what was written.
        NeritWipe(key, sizeof(key));
        NLOG(2, "[GILP] Fill HMAC text header failed.");
        return rc;
    }
    // The MAC may use only the room left after the header within GILP_HMAC_TEXT_MAX, so header and
    // MAC together never exceed the checked buffer size.
    uint32_t macLen = GILP_HMAC_TEXT_MAX - GILP_HMAC_HEADER_LEN;
    // The MAC is written straight after the header area. The header is copied in front of it only
    // after the MAC succeeds, so a failed call leaves the header bytes zero.
    rc = RundHmac(hmacAlgId, key, keyLen, data, dataLen, hmacText + GILP_HMAC_HEADER_LEN, &macLen);
    NeritWipe(key, sizeof(key));
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] RUND calculate hmac failed.");
        return rc;
    }
    // The header is converted to big-endian on its local copy and only then copied out, so the
    // stored text has a fixed byte order on any host.
    GilpCvtHmacTextHeaderByteOrder(&header, TORV_CVT_TO_NET_ORDER);
    memcpy_s(hmacText, *hmacTextLen, &header, GILP_HMAC_HEADER_LEN);
    *hmacTextLen = GILP_HMAC_HEADER_LEN + macLen;
    return TORV_OK;
}

// Checks a text made by GilpHmac. The length must leave at least one byte after the header and
// must not exceed GILP_HMAC_TEXT_MAX.
uint32_t GilpVerifyHmac(uint32_t domain, const uint8_t *data, uint32_t dataLen, const uint8_t *hmacText,
                        uint32_t hmacTextLen) {
    if (hmacText == nullptr || data == nullptr || hmacTextLen == 0 || data == hmacText) {
        NLOG_PARAM("GilpVerifyHmacPrepare");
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
    uint32_t rc = CheckKsfV1();
    if (rc != TORV_OK) return rc;
    HmacTextHeader header;
    // The first bytes of the text are read from big-endian into host order, so the fields below
    // are compared as numbers.
    GilpLoadHmacAttr(hmacText, &header);
    if (header.domain != domain) {
        NLOG(2, "[GILP] Cipher text are marked with an unexpected domain %u.", header.domain);
        return TORV_E_TEXT_DOMAIN;
    }
    /* The count comes from the text: one that would stall the caller in the derivation is refused. */
    if (header.iterations > GILP_MAX_TEXT_ITERATIONS) {
        NLOG(2, "[GILP] Iterator count is out of bounds.");
        return TORV_E_TEXT_FIELD;
    }
    uint32_t keyLen = 0, macLen = 0;
    // The algorithm is checked against the text length, which yields the work key length and the
    // MAC length that the text must carry.
    rc = CheckHmacAlgAndBuffer(header.algId, hmacTextLen, &keyLen, &macLen);
    if (rc != TORV_OK) return rc;
    uint8_t key[GILP_WORK_KEY_ROOM];
    // The work key is derived again from the master key that keyId names, using the salt and count
    // stored in the text.
    rc = GetWorkKeyByID(header.domain, header.keyId, header.iterations, header.salt, GILP_SALT_LEN, key, keyLen);
    if (rc != TORV_OK) {
        NeritWipe(key, sizeof(key));
        NLOG(2, "[GILP] Get WK by KeyID failed.");
        return rc;
    }
    uint8_t mac[GILP_MAX_MAC];
    uint32_t computed = sizeof(mac);
    rc = RundHmac(header.algId, key, keyLen, data, dataLen, mac, &computed);
    NeritWipe(key, sizeof(key));
    if (rc != TORV_OK) {
        NLOG(2, "[GILP] RUND calculate hmac failed.");
        return TORV_E_HMAC;
    }
    // The lengths are compared first, then CRYPTO_memcmp compares the bytes in time that does not
    // depend on where they first differ.
    if (computed != macLen || CRYPTO_memcmp(mac, hmacText + GILP_HMAC_HEADER_LEN, macLen) != 0) {
        NLOG(2, "[GILP] HMAC failed to pass the verification.");
        return TORV_E_HMAC_MISMATCH;
    }
    return TORV_OK;
}

// Builds a header as GilpHmac would and hands back its first GILP_HMAC_ATTR_LEN bytes in network
// order. The work key it derives is discarded.
uint32_t GilpGetHmacAlgAttr(uint32_t domain, uint32_t hmacAlgId, GilpHmacAlgAttributes *attr) {
    if (attr == nullptr) {
        NLOG_PARAM("GilpGetHmacAlgAttr");
        return TORV_E_PARAM;
    }
    HmacTextHeader header = {};
    uint8_t key[GILP_WORK_KEY_ROOM];
    uint32_t keyLen = sizeof(key);
    uint32_t rc = FillHmacTextHeader(domain, hmacAlgId, &header, key, &keyLen);
    NeritWipe(key, sizeof(key));
    if (rc != TORV_OK) return rc;
    GilpCvtHmacTextHeaderByteOrder(&header, TORV_CVT_TO_NET_ORDER);
    // These attribute bytes are what GilpHmacInit reads back with GilpLoadHmacAttr to derive the
    // same key again.
    memcpy_s(attr, sizeof(*attr), &header, GILP_HMAC_ATTR_LEN);
    return TORV_OK;
}

// Null-tolerant release. The caller's pointer is set to null, so a second call does nothing.
void GilpFreeHmacCtx(GilpHmacCtx **ctx) {
    if (ctx == nullptr || *ctx == nullptr) return;
    RundHmacReleaseCtx(&(*ctx)->mac);
    NCLEARFREE(*ctx, sizeof(GilpHmacCtx));
    *ctx = nullptr;
}

// Starts a streaming HMAC from attribute bytes. The key store is checked before the arguments, and
// *ctx stays null on every failure after the argument check.
uint32_t GilpHmacInit(uint32_t domain, const GilpHmacAlgAttributes *attr, GilpHmacCtx **ctx) {
    uint32_t rc = CheckKsfV1();
    if (rc != TORV_OK) return rc;
    if (attr == nullptr || ctx == nullptr) {
        NLOG_PARAM("GilpHmacInitPrepare");
        return TORV_E_PARAM;
    }
    *ctx = nullptr;
    // The context is allocated before validation so the attributes load straight into it. Every
    // later failure frees it through GilpFreeHmacCtx.
    GilpHmacCtx *context = static_cast<GilpHmacCtx *>(NMALLOC(sizeof(GilpHmacCtx)));
    if (context == nullptr) {
        NLOG(2, "Allocate Memory(size=%u) fail.", (unsigned)sizeof(GilpHmacCtx));
        return TORV_E_NOMEM;
    }
    GilpLoadHmacAttr(reinterpret_cast<const uint8_t *>(attr), &context->attr);
    const HmacTextHeader &h = context->attr;
    if (h.version != 1) {
        NLOG(2, "[GILP] HMAC version incompatible expected %u actually %u.", 1u, h.version);
        rc = TORV_E_TEXT_VERSION;
    } else if (h.domain != domain) {
        NLOG(2, "[GILP] Cipher text invalid with unexpected domain %u.", h.domain);
        rc = TORV_E_TEXT_DOMAIN;
    } else if (h.iterations != 1) {
        NLOG(2, "[GILP] Iterator count is out of bounds.");
        rc = TORV_E_TEXT_FIELD;
    } else if (RundAlgIdToType(h.algId) == RUND_KIND_UNKNOWN) {
        NLOG(2, "[GILP] RUND Get algorithm types failed.");
        rc = TORV_E_ALG_UNSUPPORTED;
    }
    // From here each step runs only while rc is still TORV_OK, so rc keeps the first failure.
    uint32_t kind = 0, keyLen = 0;
    uint8_t key[GILP_WORK_KEY_ROOM];
    if (rc == TORV_OK) {
        rc = GilpGetAlgPropertyEx(h.algId, &kind, &keyLen, nullptr, nullptr);
        if (rc != TORV_OK) NLOG(2, "GilpGetAlgPropertyEx() = %lu.", (unsigned long)rc);
    }
    // An id that RUND knows but that is not an HMAC kind, such as a symmetric cipher, is refused
    // here.
    if (rc == TORV_OK && kind != RUND_KIND_HMAC) {
        NLOG(2, "alg(%u) cannot support HMAC.", h.algId);
        rc = TORV_E_TEXT_FIELD;
    }
    if (rc == TORV_OK) {
        rc = GetWorkKeyByID(h.domain, h.keyId, h.iterations, h.salt, GILP_SALT_LEN, key, keyLen);
        if (rc != TORV_OK) NLOG(2, "GetWorkKeyByID() = %lu", (unsigned long)rc);
    }
    if (rc == TORV_OK) {
        rc = RundHmacInit(&context->mac, h.algId, key, keyLen);
        if (rc != TORV_OK) NLOG(2, "RundHmacInit() = %lu", (unsigned long)rc);
    }
    // The key buffer is wiped on both the success and the failure path.
    NeritWipe(key, sizeof(key));
    if (rc != TORV_OK) {
        GilpFreeHmacCtx(&context);
        return rc;
    }
    *ctx = context;
    return TORV_OK;
}

// Unlike GilpHmacFinal, a failure here leaves the context allocated. A len of 0 is passed on
// unchanged.
uint32_t GilpHmacUpdate(GilpHmacCtx **ctx, const uint8_t *data, uint32_t len) {
    if (ctx == nullptr || *ctx == nullptr || data == nullptr) {
        NLOG_PARAM("GilpHmacUpdate");
        return TORV_E_PARAM;
    }
    return RundHmacUpdate((*ctx)->mac, data, len);
}

// *macLen is the room on entry and the MAC length on return. Once ctx is valid, the context is
// released on every path.
uint32_t GilpHmacFinal(GilpHmacCtx **ctx, uint8_t *mac, uint32_t *macLen) {
    if (ctx == nullptr || *ctx == nullptr) {
        NLOG_PARAM("GilpHmacFinal");
        return TORV_E_PARAM;
    }
    uint32_t rc = TORV_OK;
    if (mac == nullptr || macLen == nullptr) {
        NLOG_PARAM("GilpHmacFinal");
        rc = TORV_E_PARAM;
    } else if (*macLen < RundHMACSize((*ctx)->attr.algId)) {
        /* the MAC is written whole: a smaller buffer is refused before anything is written */
        NLOG(2, "[GILP] MAC buffer %u is smaller than the MAC %u.", *macLen, RundHMACSize((*ctx)->attr.algId));
        rc = TORV_E_BUFFER;
    } else {
        rc = RundHmacFinal(&(*ctx)->mac, mac, macLen);
        if (rc != TORV_OK) NLOG(2, "[GILP] GILP HMAC calculation final failed %lu.", (unsigned long)rc);
    }
    // The context is freed whatever the result, so the caller must start a new one for another
    // MAC.
    GilpFreeHmacCtx(ctx);
    return rc;
}
