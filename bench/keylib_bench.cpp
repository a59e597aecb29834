// The key library against raw OpenSSL doing the same cryptography in the same process:
//  - stream encryption and decryption in 4 KiB chunks (AES-256-CBC with HMAC-SHA256, and AES-256-GCM):
//    the library's throughput over raw EVP (+ EVP_MAC) throughput, goal >= 0.9;
//  - the root master key derivation (10000 PBKDF2 rounds): the library's time over a bare PBKDF2,
//    goal <= 1.05;
//  - one GilpEncrypt and one GilpDecrypt of a 100-byte text (AES-256-CBC, HMAC-SHA256): the library's
//    time over the raw EVP sequence of the same work (random salts and IV, two one-round PBKDF2 work
//    keys, the cipher, the HMAC) with algorithm objects fetched once; reported.
// The library runs on the key library tests' host (files in a temporary folder) with OpenSSL's
// random generator, started as a host starts it, with one known active master key.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bench_report.h"
#include "gilp.h"
#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"
#include "torv_rootkey.h"

namespace {

constexpr uint32_t kDomain = 1;
constexpr size_t kChunk = 4096;
constexpr size_t kStreamBytes = 32u << 20;  // per timed run
uint8_t g_mk[32];

[[noreturn]] void Die(const char *what, uint32_t rc) {
    fprintf(stderr, "keylib_bench: %s failed with %u\n%s\n", what, rc, testhost::AllLogs().c_str());
    exit(1);
}

// ---- raw OpenSSL, with every algorithm object fetched once ----
struct Raw {
    EVP_CIPHER *cbc = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_CIPHER *gcm = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    EVP_MD *sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_MAC *hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_KDF *pbkdf2 = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);

    EVP_MAC_CTX *NewMac(const uint8_t *key, size_t keyLen) const {
        EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(hmac);
        OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
                               OSSL_PARAM_construct_end()};
        EVP_MAC_init(ctx, key, keyLen, params);
        return ctx;
    }
    void Pbkdf2(const uint8_t *pass, size_t passLen, const uint8_t *salt, size_t saltLen, unsigned iter, uint8_t *out,
                size_t outLen) const {
        EVP_KDF_CTX *ctx = EVP_KDF_CTX_new(pbkdf2);
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<uint8_t *>(pass), passLen),
            OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t *>(salt), saltLen),
            OSSL_PARAM_construct_uint(OSSL_KDF_PARAM_ITER, &iter),
            OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char *>("SHA256"), 0),
            OSSL_PARAM_construct_end()};
        EVP_KDF_derive(ctx, out, outLen, params);
        EVP_KDF_CTX_free(ctx);
    }
};

// Streams kStreamBytes of plain text through one encrypting (or decrypting) stream in 4 KiB chunks.
void RawStream(const Raw &raw, bool gcm, bool encrypt, const std::vector<uint8_t> &in, std::vector<uint8_t> &out) {
    uint8_t key[32] = {1}, iv[16] = {2}, macKey[128] = {3}, mac[64];
    EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
    if (gcm) {  // a 12-byte IV, as the library's streams use
        if (encrypt) EVP_EncryptInit_ex2(c, raw.gcm, key, iv, nullptr);
        else EVP_DecryptInit_ex2(c, raw.gcm, key, iv, nullptr);
    } else {
        if (encrypt) EVP_EncryptInit_ex2(c, raw.cbc, key, iv, nullptr);
        else EVP_DecryptInit_ex2(c, raw.cbc, key, iv, nullptr);
    }
    EVP_MAC_CTX *m = gcm ? nullptr : raw.NewMac(macKey, sizeof(macKey));
    int len = 0;
    for (size_t at = 0; at < in.size(); at += kChunk) {
        if (encrypt) {
            EVP_EncryptUpdate(c, out.data(), &len, in.data() + at, (int)kChunk);
            if (m) EVP_MAC_update(m, in.data() + at, kChunk);
        } else {
            EVP_DecryptUpdate(c, out.data(), &len, in.data() + at, (int)kChunk);
            if (m) EVP_MAC_update(m, out.data(), (size_t)len);
        }
    }
    size_t macLen = 0;
    if (m) {
        EVP_MAC_final(m, mac, &macLen, sizeof(mac));
        EVP_MAC_CTX_free(m);
    }
    EVP_CIPHER_CTX_free(c);
}

void LibStream(uint32_t cipher, uint32_t hmac, bool encrypt, const std::vector<uint8_t> &in, std::vector<uint8_t> &out,
               const uint8_t *header) {
    GilpCipherCtx *ctx = nullptr;
    uint8_t sh[GILP_STREAM_HEADER_LEN], mac[64], last[32];
    uint32_t rc = encrypt ? GilpEncryptInit(kDomain, cipher, hmac, &ctx, sh) : GilpDecryptInit(kDomain, &ctx, header);
    if (rc != 0) Die("stream init", rc);
    for (size_t at = 0; at < in.size(); at += kChunk) {
        uint32_t len = (uint32_t)out.size();
        rc = encrypt ? GilpEncryptUpdate(&ctx, in.data() + at, kChunk, out.data(), &len)
                     : GilpDecryptUpdate(&ctx, in.data() + at, kChunk, out.data(), &len);
        if (rc != 0) Die("stream update", rc);
    }
    // the end of the stream is timed too; a decryption's MAC check fails here (the bytes are not a
    // real stream) and that is not what is measured
    uint32_t lastLen = sizeof(last), macLen = sizeof(mac);
    if (encrypt) GilpEncryptFinal(&ctx, last, &lastLen, mac, &macLen);
    else GilpDecryptFinal(&ctx, mac, cipher == 9 ? 16 : 32, last, &lastLen);
    GilpFreeCipherCtx(&ctx);
}

void StreamFigures(const Raw &raw) {
    std::vector<uint8_t> in(kStreamBytes), out(kChunk + 64);
    for (size_t i = 0; i < in.size(); ++i) in[i] = (uint8_t)(i * 7);
    struct {
        const char *name;
        uint32_t cipher, hmac;
        bool gcm, encrypt;
    } figures[] = {
        {"stream encrypt 4 KiB AES-256-CBC+HMAC-SHA256", 7, 2052, false, true},
        {"stream decrypt 4 KiB AES-256-CBC+HMAC-SHA256", 7, 2052, false, false},
        {"stream encrypt 4 KiB AES-256-GCM", 9, 0, true, true},
        {"stream decrypt 4 KiB AES-256-GCM", 9, 0, true, false},
    };
    for (auto &f : figures) {
        uint8_t header[GILP_STREAM_HEADER_LEN];
        GilpCipherCtx *ctx = nullptr;
        if (GilpEncryptInit(kDomain, f.cipher, f.hmac, &ctx, header) != 0) Die("header", 0);
        GilpFreeCipherCtx(&ctx);
        // Thread CPU time: the work is on this thread alone, and time spent waiting for a CPU on a
        // busy machine is not the library's.
        bench::Rounds t = bench::Alternate(
            15, [&] { LibStream(f.cipher, f.hmac, f.encrypt, in, out, header); },
            [&] { RawStream(raw, f.gcm, f.encrypt, in, out); }, bench::ThreadCpuSeconds);
        double mbLib = kStreamBytes / t.OursMedian() / 1e6, mbRaw = kStreamBytes / t.RawMedian() / 1e6;
        char detail[128];
        snprintf(detail, sizeof(detail), "%.0f MB/s vs raw %.0f MB/s (CPU time, 15 rounds)", mbLib, mbRaw);
        bench::Row(f.name, bench::ThroughputRatio(t), ">=0.9", detail);
    }
}

// The bare PBKDF2 is the one call of OpenSSL that the derivation is made of.
void RootKeyFigure(const Raw &raw) {
    uint8_t component[32];
    for (int i = 0; i < 32; ++i) component[i] = (uint8_t)(0xA0 + i);
    TorvKsfRk rk = {};
    rk.version = 2;
    rk.rmkIter = 10000;
    for (int i = 0; i < 32; ++i) {
        rk.materialA[i] = (uint8_t)(i * 3);
        rk.materialB[i] = (uint8_t)(i * 5 + 1);
        rk.salt[i] = (uint8_t)(i * 11);
    }
    // the component in force is the default one: derive the raw input from a known component instead
    if (TorvSetRkComponent(component, 32) != 0) Die("component", 0);
    uint8_t rmk[64], rawRmk[64], input[32];
    NeritBuffOut out = {rmk, sizeof(rmk)};
    bench::Rounds t = bench::Alternate(
        15, [&] { if (!TorvMakeRmk(&rk, &out)) Die("TorvMakeRmk", 0); },
        [&] {
            for (int i = 0; i < 32; ++i) input[i] = (uint8_t)(rk.materialA[i] ^ rk.materialB[i] ^ component[i]);
            PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(input), 32, rk.salt, 32, 10000, raw.sha256, 64, rawRmk);
        },
        bench::ThreadCpuSeconds);
    if (memcmp(rmk, rawRmk, 64) != 0) Die("the same root master key", 0);
    char detail[128];
    snprintf(detail, sizeof(detail), "%.2f ms vs bare PBKDF2 %.2f ms (CPU time)", t.OursMedian() * 1e3,
             t.RawMedian() * 1e3);
    bench::Row("root master key derivation (10000 rounds)", bench::TimeRatio(t), "<=1.05", detail);
}

void TextFigures(const Raw &raw) {
    constexpr int kTexts = 2000;
    uint8_t plain[100], text[400], back[400];
    memset(plain, 'p', sizeof(plain));
    uint32_t textLen = 0;
    auto lib = [&] {
        for (int i = 0; i < kTexts; ++i) {
            textLen = sizeof(text);
            uint32_t rc = GilpEncrypt(kDomain, 7, 2052, plain, sizeof(plain), text, &textLen);
            if (rc != 0) Die("GilpEncrypt", rc);
        }
    };
    // the raw sequence of the same work
    uint8_t rawText[400];
    int rawLen = 0;
    auto rawEncrypt = [&] {
        for (int i = 0; i < kTexts; ++i) {
            uint8_t salt[16], iv[16], hsalt[16], wk[32], hk[128], mac[32];
            RAND_priv_bytes(salt, 16);
            RAND_priv_bytes(iv, 16);
            raw.Pbkdf2(g_mk, 32, salt, 16, 1, wk, 32);
            EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
            int a = 0, b = 0;
            EVP_EncryptInit_ex2(c, raw.cbc, wk, iv, nullptr);
            EVP_EncryptUpdate(c, rawText + 68, &a, plain, sizeof(plain));
            EVP_EncryptFinal_ex(c, rawText + 68 + a, &b);
            EVP_CIPHER_CTX_free(c);
            RAND_priv_bytes(hsalt, 16);
            raw.Pbkdf2(g_mk, 32, hsalt, 16, 1, hk, 128);
            EVP_MAC_CTX *m = raw.NewMac(hk, sizeof(hk));
            size_t macLen = 0;
            EVP_MAC_update(m, plain, sizeof(plain));
            EVP_MAC_final(m, mac, &macLen, sizeof(mac));
            EVP_MAC_CTX_free(m);
            memcpy(rawText + 68 + a + b + 44, mac, 32);
            rawLen = 68 + a + b + 76;
            OPENSSL_cleanse(wk, sizeof(wk));
            OPENSSL_cleanse(hk, sizeof(hk));
        }
    };
    bench::Rounds t = bench::Alternate(9, lib, rawEncrypt);
    char detail[128];
    snprintf(detail, sizeof(detail), "%.1f us vs raw %.1f us per text", t.OursMedian() / kTexts * 1e6, t.RawMedian() / kTexts * 1e6);
    bench::Row("GilpEncrypt of 100 bytes (AES-256-CBC+HMAC-SHA256)", bench::TimeRatio(t), "-", detail);

    lib();  // one real text to decrypt
    GilpCipherHeader h;
    GilpGetCipherHeaderV1(text, textLen, &h);
    const uint8_t *hmacText = text + 68 + h.cipherLen;
    auto libDecrypt = [&] {
        for (int i = 0; i < kTexts; ++i) {
            uint32_t len = sizeof(back);
            uint32_t rc = GilpDecrypt(kDomain, text, textLen, back, &len);
            if (rc != 0) Die("GilpDecrypt", rc);
        }
    };
    auto rawDecrypt = [&] {
        for (int i = 0; i < kTexts; ++i) {
            uint8_t wk[32], hk[128], mac[32];
            raw.Pbkdf2(g_mk, 32, h.salt, 16, 1, wk, 32);
            EVP_CIPHER_CTX *c = EVP_CIPHER_CTX_new();
            int a = 0, b = 0;
            EVP_DecryptInit_ex2(c, raw.cbc, wk, h.iv, nullptr);
            EVP_DecryptUpdate(c, back, &a, text + 68, (int)h.cipherLen);
            EVP_DecryptFinal_ex(c, back + a, &b);
            EVP_CIPHER_CTX_free(c);
            raw.Pbkdf2(g_mk, 32, hmacText + 20, 16, 1, hk, 128);
            EVP_MAC_CTX *m = raw.NewMac(hk, sizeof(hk));
            size_t macLen = 0;
            EVP_MAC_update(m, back, (size_t)(a + b));
            EVP_MAC_final(m, mac, &macLen, sizeof(mac));
            EVP_MAC_CTX_free(m);
            if (CRYPTO_memcmp(mac, hmacText + 44, 32) != 0) Die("raw MAC", 0);
            OPENSSL_cleanse(wk, sizeof(wk));
            OPENSSL_cleanse(hk, sizeof(hk));
        }
    };
    t = bench::Alternate(9, libDecrypt, rawDecrypt);
    snprintf(detail, sizeof(detail), "%.1f us vs raw %.1f us per text", t.OursMedian() / kTexts * 1e6, t.RawMedian() / kTexts * 1e6);
    bench::Row("GilpDecrypt of 100 bytes (AES-256-CBC+HMAC-SHA256)", bench::TimeRatio(t), "-", detail);
    (void)rawLen;
}

}  // namespace

int main() {
    testhost::Install();
    testhost::H().randomFills = false;  // the library draws from OpenSSL's generator, as the raw side does
    for (int i = 0; i < 32; ++i) g_mk[i] = (uint8_t)i;
    uint32_t rc = libstart::Start();
    if (rc != 0) Die("start", rc);
    rc = libstart::UseKnownKey(kDomain, 1, g_mk, 32);
    if (rc != 0) Die("key", rc);
    Raw raw;
    StreamFigures(raw);
    TextFigures(raw);
    libstart::Stop();
    RootKeyFigure(raw);
    return 0;
}
