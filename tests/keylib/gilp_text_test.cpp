// Cipher texts and HMAC texts: the lengths the form fixes, round trips over every algorithm pair,
// tampered texts, and the key that a text names.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>

#include <string>
#include <vector>

#include "gilp.h"
#include "lib_start.h"
#include "test_host.h"
#include "torv_api.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {

// Only the length of kMk matters to the independent PBKDF2 rebuild in HmacTextsAndTheirLengths,
// which reads kMk itself but passes 32 as the key length, so the value must stay 32 bytes long.
const Bytes kMk = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
constexpr uint32_t kDomain = 1;

// Be32 and PutBe32 read and write the big-endian 32-bit header fields; every test finds a field by
// its byte offset, e.g. the key id at offset 16 of a cipher text.
uint32_t Be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void PutBe32(uint8_t *p, uint32_t v) {
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

class KeylibGilpText : public ::testing::Test {
  protected:
    // Every test starts with the library running and key 1 active in kDomain, which is why freshly
    // made headers carry key id 1.
    void SetUp() override {
        Install();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        ASSERT_EQ(libstart::UseKnownKey(kDomain, 1, kMk.data(), (uint32_t)kMk.size()), 0u) << AllLogs();
    }
    void TearDown() override { libstart::Stop(); }

    // Asks GilpGetCipherDataLen for the worst-case size first, because GilpEncrypt refuses any
    // buffer smaller than that bound even when the text itself is shorter.
    Bytes Encrypt(const Bytes &plain, uint32_t cipherAlg = 7, uint32_t hmacAlg = 2052) {
        uint32_t need = 0;
        EXPECT_EQ(GilpGetCipherDataLen((uint32_t)plain.size(), &need), 0u);
        Bytes out(need);
        uint32_t len = need;
        // An empty plain vector may hand out a null data pointer, so a one-byte array stands in as
        // the input pointer while the length stays 0.
        static const uint8_t empty[1] = {0};
        // EXPECT rather than ASSERT, since gtest's fatal ASSERT macros only compile in functions
        // that return void.
        EXPECT_EQ(GilpEncrypt(kDomain, cipherAlg, hmacAlg, plain.empty() ? empty : plain.data(), (uint32_t)plain.size(),
                              out.data(), &len),
                  0u)
            << AllLogs();
        // Shrinks from the bound to the bytes written, e.g. 224 down to 176 for 20 plain bytes
        // with the default pair.
        out.resize(len);
        return out;
    }
    uint32_t Decrypt(const Bytes &cipher, Bytes *plain, uint32_t room = 4096) {
        // The 0xAA fill lets a failing case show whether the library wiped the output:
        // TamperedCipherTexts demands all zero bytes after a 106.
        plain->assign(room, 0xAA);
        uint32_t len = room;
        uint32_t rc = GilpDecrypt(kDomain, cipher.data(), (uint32_t)cipher.size(), plain->data(), &len);
        // On failure the buffer keeps its full room size, so the caller can inspect every byte the
        // library may have touched.
        if (rc == 0) plain->resize(len);
        return rc;
    }
};

}  // namespace

TEST_F(KeylibGilpText, TheLengthsTheFormFixes) {
    uint32_t n = 0;
    // 0, 1 and 15 plain bytes share the 208-byte bound, while 20 needs 224, one 16-byte block
    // more.
    for (uint32_t p : {0u, 1u, 15u}) {
        ASSERT_EQ(GilpGetCipherDataLen(p, &n), 0u);
        EXPECT_EQ(n, 208u) << p;
    }
    ASSERT_EQ(GilpGetCipherDataLen(20, &n), 0u);
    EXPECT_EQ(n, 224u);
    // 0xFFFFFF2F is the largest plain length the call accepts, giving the bound 0xFFFFFFF0; one
    // byte more is refused.
    ASSERT_EQ(GilpGetCipherDataLen(0xFFFFFF2Fu, &n), 0u);
    EXPECT_EQ(n, 0xFFFFFFF0u);
    EXPECT_EQ(GilpGetCipherDataLen(0xFFFFFF30u, &n), 151u);  // the 32-bit sum would wrap
    EXPECT_EQ(GilpGetCipherDataLen(0xFFFFFFFFu, &n), 151u);
    // 108 is the 44-byte HMAC header plus 64, the longest MAC (2054), the same sum
    // HmacTextsAndTheirLengths checks.
    ASSERT_EQ(GilpGetHmacLen(&n), 0u);
    EXPECT_EQ(n, 108u);
    // hmac 0 means no HMAC text and a MAC length of 0; cipher 9 with 2052 reports 16, not the 32
    // that 2052 gives with cipher 7; an HMAC id in the cipher slot or a cipher id in the HMAC slot
    // is refused with 355.
    struct {
        uint32_t cipher, hmac, rc, len;
    } macs[] = {{7, 0, 0, 0}, {7, 2054, 0, 64}, {9, 2052, 0, 16}, {5, 2053, 0, 48}, {7, 7, 355, 0}, {2052, 0, 355, 0}};
    for (auto &m : macs) {
        // n is preset to 99, so a reported 0 for hmac 0 is known to come from the call and not
        // from an earlier loop pass.
        n = 99;
        EXPECT_EQ(GilpGetMacLenForEncrypt(m.cipher, m.hmac, &n), m.rc) << m.cipher << " " << m.hmac;
        if (m.rc == 0) {
            EXPECT_EQ(n, m.len) << m.cipher << " " << m.hmac;
        }
    }
    uint32_t type = 0, key = 0, iv = 0, mac = 0;
    // The 128-byte key of 2052 is the length of the PBKDF2 work key rebuilt by hand in
    // HmacTextsAndTheirLengths.
    ASSERT_EQ(GilpGetAlgPropertyEx(2052, &type, &key, &iv, &mac), 0u);
    EXPECT_EQ(type, 2u);
    EXPECT_EQ(key, 128u);  // the work key of an HMAC
    EXPECT_EQ(iv, 0u);
    EXPECT_EQ(mac, 32u);
    ASSERT_EQ(GilpGetAlgPropertyEx(9, &type, &key, &iv, &mac), 0u);
    EXPECT_EQ(key, 32u);
    EXPECT_EQ(iv, 12u);
    // Unknown algorithm 4 is refused with 355 even though every output pointer is null.
    EXPECT_EQ(GilpGetAlgPropertyEx(4, &type, nullptr, nullptr, nullptr), 355u);
}

TEST_F(KeylibGilpText, TwentyBytesWithAes256AndHmacSha256) {
    Bytes plain(20, 'p');
    Bytes out(224);
    // 223 is one byte short of the 224-byte bound, so the call answers 152 although the finished
    // text needs only 176.
    uint32_t len = 223;
    EXPECT_EQ(GilpEncrypt(kDomain, 7, 2052, plain.data(), 20, out.data(), &len), 152u);
    EXPECT_TRUE(Logged("[GILP] Ciphertext buffer is not enough, ciphertextLen 223."));
    Bytes small(207);
    len = 207;
    // The same rule for 15 plain bytes: 207 is one short of their 208-byte bound.
    EXPECT_EQ(GilpEncrypt(kDomain, 7, 2052, plain.data(), 15, small.data(), &len), 152u);
    len = 224;
    ASSERT_EQ(GilpEncrypt(kDomain, 7, 2052, plain.data(), 20, out.data(), &len), 0u);
    ASSERT_EQ(len, 176u);  // 68 + 32 cipher bytes + 44 + 32
    const uint8_t *h = out.data();
    // Cipher header layout: version at 0, hmacFlag at 4, domain at 8, cipher algorithm at 12, key
    // id at 16, iterations at 20, salt 24..40, IV 40..56, cipherLen at 56, zero bytes 60..68,
    // cipher bytes from 68.
    EXPECT_EQ(Be32(h + 0), 1u);
    EXPECT_EQ(Be32(h + 4), 1u);
    EXPECT_EQ(Be32(h + 8), kDomain);
    EXPECT_EQ(Be32(h + 12), 7u);
    EXPECT_EQ(Be32(h + 16), 1u);  // the key id
    EXPECT_EQ(Be32(h + 20), 1u);
    // 20 plain bytes become 32 cipher bytes.
    EXPECT_EQ(Be32(h + 56), 32u);
    EXPECT_EQ(Bytes(h + 60, h + 68), Bytes(8, 0));
    // The HMAC text follows the cipher bytes at 68 + 32 = 100: version at 0, domain at 4,
    // algorithm at 8, key id at 12, iterations at 16, salt 20..36, zero bytes 36..44, MAC from 44.
    const uint8_t *m = h + 100;
    EXPECT_EQ(Be32(m + 0), 1u);
    EXPECT_EQ(Be32(m + 4), kDomain);
    EXPECT_EQ(Be32(m + 8), 2052u);
    EXPECT_EQ(Be32(m + 12), 1u);
    EXPECT_EQ(Be32(m + 16), 1u);
    EXPECT_EQ(Bytes(m + 36, m + 44), Bytes(8, 0));
    // Two encryptions of the same text differ in salt, IV, cipher bytes and HMAC salt.
    Bytes again(224);
    len = 224;
    ASSERT_EQ(GilpEncrypt(kDomain, 7, 2052, plain.data(), 20, again.data(), &len), 0u);
    // The ranges are the salt, the IV, the cipher bytes and the HMAC salt (100+20 to 100+36).
    for (auto [from, to] : {std::pair<int, int>{24, 40}, {40, 56}, {68, 100}, {120, 136}})
        EXPECT_NE(Bytes(out.begin() + from, out.begin() + to), Bytes(again.begin() + from, again.begin() + to)) << from;
    // GCM is refused before any argument is looked at.
    EXPECT_EQ(GilpEncrypt(kDomain, 8, 2052, nullptr, 0, nullptr, nullptr), 355u);
    EXPECT_EQ(GilpEncrypt(kDomain, 9, 0, nullptr, 0, nullptr, nullptr), 355u);
    // An output pointer equal to the input pointer is refused with 151.
    EXPECT_EQ(GilpEncrypt(kDomain, 7, 2052, plain.data(), 20, plain.data(), &len), 151u);
    // A plain length whose buffer size cannot be described is refused, whatever the buffer.
    len = 224;
    // 0xFFFFFFF0 is past the 0xFFFFFF2F limit, so 151 comes back even though len promises 224
    // bytes.
    EXPECT_EQ(GilpEncrypt(kDomain, 7, 2052, plain.data(), 0xFFFFFFF0u, out.data(), &len), 151u);
}

TEST_F(KeylibGilpText, RoundTripsOverEveryAlgorithmPair) {
    // 4 ciphers times 4 HMAC choices times 4 sizes give 64 round trips.
    for (uint32_t cipher : {5u, 7u, 10u, 11u}) {
        for (uint32_t hmac : {0u, 2052u, 2053u, 2054u}) {
            for (uint32_t size : {0u, 1u, 16u, 1000u}) {
                Bytes plain(size);
                // The pattern mixes in the cipher id, so each cipher works on different bytes.
                for (uint32_t i = 0; i < size; ++i) plain[i] = (uint8_t)(i * 7 + cipher);
                Bytes text = Encrypt(plain, cipher, hmac);
                uint32_t macLen = 0;
                ASSERT_EQ(GilpGetMacLenForEncrypt(cipher, hmac, &macLen), 0u);
                // cipherLen is read from offset 56 rather than predicted, since the count of
                // cipher bytes differs between modes.
                uint32_t cipherLen = Be32(text.data() + 56);
                // E.g. cipher 7 with 2052 and 20 bytes: 68 + 32 + 44 + 32 = 176; with hmac 0 the
                // text ends after the cipher bytes.
                EXPECT_EQ(text.size(), 68 + cipherLen + (hmac ? 44 + macLen : 0)) << cipher << "/" << hmac;
                Bytes back;
                // the empty text too: a counter-mode text of nothing has no cipher byte
                ASSERT_EQ(Decrypt(text, &back), 0u) << cipher << "/" << hmac << "/" << size << AllLogs();
                EXPECT_EQ(back, plain) << cipher << "/" << hmac << "/" << size;
            }
        }
    }
    // a block mode always has its padding block: no cipher byte is a damaged text
    Bytes text = Encrypt({}, 7, 0);
    // Zeroing cipherLen and cutting the text to its 68 header bytes makes a cipher-7 text of
    // nothing, which is refused with 353.
    for (int i = 56; i < 60; ++i) text[i] = 0;
    text.resize(68);
    Bytes back;
    EXPECT_EQ(Decrypt(text, &back), 353u);
}

TEST_F(KeylibGilpText, TamperedCipherTexts) {
    const Bytes plain(40, 'x');
    const Bytes good = Encrypt(plain);  // 68 + 48 + 76 = 192
    ASSERT_EQ(good.size(), 192u);
    struct Case {
        const char *what;
        std::function<void(Bytes &)> tamper;
        std::vector<uint32_t> codes;
    };
    // Offsets in the 192-byte text: header 0..67, cipher bytes 68..115, HMAC header 116..159
    // (domain byte 123, algorithm 124, key id 128, iterations 132, salt 136..152), MAC 160..191;
    // 125 puts the cipher end at 193, one past the data; a case that lists several codes accepts
    // any of them.
    std::vector<Case> cases = {
        {"version 2", [](Bytes &t) { PutBe32(&t[0], 2); }, {354}},
        {"hmacFlag 2", [](Bytes &t) { PutBe32(&t[4], 2); }, {353}},
        {"hmacFlag 0 (the HMAC text is then ignored)", [](Bytes &t) { PutBe32(&t[4], 0); }, {0}},
        {"domain", [](Bytes &t) { t[11] ^= 1; }, {356}},
        {"algId an HMAC", [](Bytes &t) { PutBe32(&t[12], 2052); }, {353}},
        {"algId unknown", [](Bytes &t) { PutBe32(&t[12], 6); }, {353}},
        {"algId another cipher", [](Bytes &t) { PutBe32(&t[12], 5); }, {110, 106}},
        {"keyId", [](Bytes &t) { PutBe32(&t[16], 77); }, {268}},
        {"iterations 2", [](Bytes &t) { PutBe32(&t[20], 2); }, {353}},
        {"iterations huge", [](Bytes &t) { PutBe32(&t[20], 0x7FFFFFFF); }, {353}},
        {"salt", [](Bytes &t) { t[30] ^= 0x10; }, {110, 106}},
        {"IV", [](Bytes &t) { t[41] ^= 0x01; }, {106}},
        {"cipherLen 0", [](Bytes &t) { PutBe32(&t[56], 0); }, {353}},
        {"cipherLen past the data", [](Bytes &t) { PutBe32(&t[56], 125); }, {353}},
        {"cipherLen that wraps a 32-bit sum", [](Bytes &t) { PutBe32(&t[56], 0xFFFFFFF0u); }, {353}},
        {"cipherLen shorter", [](Bytes &t) { PutBe32(&t[56], 32); }, {110, 106, 151, 153, 354}},
        {"cipher byte", [](Bytes &t) { t[80] ^= 0x80; }, {110, 106}},
        {"last cipher byte", [](Bytes &t) { t[115] ^= 0x01; }, {110, 106}},
        {"HMAC version", [](Bytes &t) { PutBe32(&t[116], 9); }, {0}},  // not checked by the verification
        {"HMAC domain", [](Bytes &t) { t[123] ^= 1; }, {356}},
        {"HMAC algId", [](Bytes &t) { PutBe32(&t[124], 7); }, {353}},
        {"HMAC keyId", [](Bytes &t) { PutBe32(&t[128], 5); }, {268}},
        {"HMAC iterations 0", [](Bytes &t) { PutBe32(&t[132], 0); }, {151}},
        {"HMAC iterations huge", [](Bytes &t) { PutBe32(&t[132], 0x7FFFFFFF); }, {353}},
        {"HMAC salt", [](Bytes &t) { t[140] ^= 4; }, {106}},
        {"MAC", [](Bytes &t) { t[191] ^= 1; }, {106}},
        {"truncated inside the MAC", [](Bytes &t) { t.resize(191); }, {153}},
        {"truncated to the HMAC header", [](Bytes &t) { t.resize(116 + 44); }, {153}},
        {"truncated to the cipher", [](Bytes &t) { t.resize(116); }, {151}},
        {"truncated to 67 bytes", [](Bytes &t) { t.resize(67); }, {151}},
        {"68 bytes with cipherLen 0", [](Bytes &t) { t.resize(68); PutBe32(&t[56], 0); }, {353}},
    };
    // Each case tampers a fresh copy of good, so no change carries over to the next case.
    for (auto &c : cases) {
        Bytes t = good;
        c.tamper(t);
        Bytes back;
        // Room 256 is well above the 48 cipher bytes, so buffer size never decides these cases.
        uint32_t rc = Decrypt(t, &back, 256);
        bool expected = std::find(c.codes.begin(), c.codes.end(), rc) != c.codes.end();
        EXPECT_TRUE(expected) << c.what << ": " << rc;
        // After a failed MAC check (106) the output must be all zero bytes, neither the 0xAA fill
        // nor decrypted text.
        if (rc == 106) {
            EXPECT_EQ(back, Bytes(256, 0)) << c.what << ": plain text left behind";
        }
    }
    // A plain buffer smaller than the cipherLen field is refused even when the text would fit.
    Bytes back;
    // 47 is below the cipherLen of 48, so 152 comes back although the 40 plain bytes would fit.
    EXPECT_EQ(Decrypt(good, &back, 47), 152u);
    EXPECT_TRUE(Logged("Plain-Buff size(47) at least is 48"));
}

TEST_F(KeylibGilpText, HmacTextsAndTheirLengths) {
    const Bytes data(1000, 'd');
    for (uint32_t alg : {2052u, 2053u, 2054u}) {
        // 108 is the GilpGetHmacLen bound, enough for every algorithm.
        Bytes text(108);
        uint32_t len = 108;
        ASSERT_EQ(GilpHmac(kDomain, alg, data.data(), 1000, text.data(), &len), 0u);
        // 76, 92 and 108 bytes for 2052, 2053 and 2054.
        EXPECT_EQ(len, 44 + (alg == 2052 ? 32u : alg == 2053 ? 48u : 64u));
        EXPECT_EQ(GilpVerifyHmac(kDomain, data.data(), 1000, text.data(), len), 0u) << alg;
        // One data byte fewer fails the MAC with 106; another domain gives 356, the code of a
        // tampered domain field.
        EXPECT_EQ(GilpVerifyHmac(kDomain, data.data(), 999, text.data(), len), 106u) << alg;
        EXPECT_EQ(GilpVerifyHmac(kDomain + 1, data.data(), 1000, text.data(), len), 356u) << alg;
    }
    Bytes text(108);
    uint32_t len = 107;
    // 107 is one short of the 108 bound, so 152 comes back although 2052 writes only 76 bytes.
    EXPECT_EQ(GilpHmac(kDomain, 2052, data.data(), 10, text.data(), &len), 152u);
    len = 108;
    // 7 is a cipher id; the one-shot HMAC refuses it with 352.
    EXPECT_EQ(GilpHmac(kDomain, 7, data.data(), 10, text.data(), &len), 352u);
    ASSERT_EQ(GilpHmac(kDomain, 2052, data.data(), 10, text.data(), &len), 0u);
    ASSERT_EQ(len, 76u);
    // 44 bytes are the header alone, with no MAC, and give 153.
    EXPECT_EQ(GilpVerifyHmac(kDomain, data.data(), 10, text.data(), 44), 153u);
    Bytes padded(text.begin(), text.begin() + 76);
    padded.resize(109, 0xEE);
    // 109 bytes exceed the 108 bound and give 151, while 86 stays within it.
    EXPECT_EQ(GilpVerifyHmac(kDomain, data.data(), 10, padded.data(), 109), 151u);
    EXPECT_EQ(GilpVerifyHmac(kDomain, data.data(), 10, padded.data(), 86), 0u);  // bytes behind the MAC are ignored
    // 75 is one byte short of the 76-byte text and gives 153.
    EXPECT_EQ(GilpVerifyHmac(kDomain, data.data(), 10, text.data(), 75), 153u);

    // A text made with 2 iterations verifies (the verification takes the header's count), while the
    // streaming HMAC refuses the same header.
    Bytes salt(text.begin() + 20, text.begin() + 36);
    uint8_t wk[128], mac[32];
    // Rebuilds the MAC outside the library: PBKDF2 with HMAC-SHA256 over kMk and the salt, 2
    // iterations, a 128-byte work key, then HMAC-SHA256 of the 10 data bytes under that key.
    ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char *>(kMk.data()), 32, salt.data(), 16, 2, EVP_sha256(), 128, wk), 1);
    unsigned macLen = 0;
    HMAC(EVP_sha256(), wk, 128, data.data(), 10, mac, &macLen);
    Bytes two(text.begin(), text.begin() + 76);
    // Iterations at offset 16 become 2 and the MAC at 44 is replaced, so header and MAC agree.
    PutBe32(&two[16], 2);
    memcpy(&two[44], mac, 32);
    EXPECT_EQ(GilpVerifyHmac(kDomain, data.data(), 10, two.data(), 76), 0u);
    GilpHmacAlgAttributes attr;
    // The first 44 header bytes are taken as the attribute struct, the same layout
    // GilpGetHmacAlgAttr fills.
    memcpy(&attr, two.data(), 44);
    GilpHmacCtx *ctx = nullptr;
    // GilpHmacInit refuses that 2-iteration header with 353 and leaves ctx null.
    EXPECT_EQ(GilpHmacInit(kDomain, &attr, &ctx), 353u);
    EXPECT_EQ(ctx, nullptr);
}

TEST_F(KeylibGilpText, StreamingHmacMatchesTheOneShotForm) {
    GilpHmacAlgAttributes attr;
    // The 0x5A fill shows which bytes GilpGetHmacAlgAttr leaves untouched.
    memset(&attr, 0x5A, sizeof(attr));
    ASSERT_EQ(GilpGetHmacAlgAttr(kDomain, 2053, &attr), 0u);
    const uint8_t *raw = reinterpret_cast<const uint8_t *>(&attr);
    EXPECT_EQ(Be32(raw + 8), 2053u);
    EXPECT_EQ(Bytes(raw + 36, raw + 44), Bytes(8, 0x5A));  // left as the caller had them
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = (uint8_t)i;
    GilpHmacCtx *ctx = nullptr;
    ASSERT_EQ(GilpHmacInit(kDomain, &attr, &ctx), 0u);
    // 1234-byte chunks start at 0, 1234, 2468, 3702 and 4936, so the last update carries 64 bytes.
    for (size_t at = 0; at < data.size(); at += 1234)
        ASSERT_EQ(GilpHmacUpdate(&ctx, data.data() + at, (uint32_t)std::min<size_t>(1234, data.size() - at)), 0u);
    uint8_t mac[64];
    uint32_t macLen = 47;
    // 47 is one short of the 48-byte MAC of 2053; the failed Final still nulls ctx, so the next
    // Init starts anew.
    EXPECT_EQ(GilpHmacFinal(&ctx, mac, &macLen), 152u);  // a MAC never runs past the buffer
    EXPECT_EQ(ctx, nullptr);
    ASSERT_EQ(GilpHmacInit(kDomain, &attr, &ctx), 0u);
    ASSERT_EQ(GilpHmacUpdate(&ctx, data.data(), (uint32_t)data.size()), 0u);
    macLen = sizeof(mac);
    ASSERT_EQ(GilpHmacFinal(&ctx, mac, &macLen), 0u);
    ASSERT_EQ(macLen, 48u);
    // the attribute header and the MAC form an HMAC text
    Bytes text(raw, raw + 36);
    text.resize(44, 0);
    text.insert(text.end(), mac, mac + 48);
    EXPECT_EQ(GilpVerifyHmac(kDomain, data.data(), (uint32_t)data.size(), text.data(), (uint32_t)text.size()), 0u);
    // A null pointer is accepted, as is a pointer to a ctx Final already handled.
    GilpFreeHmacCtx(nullptr);
    GilpFreeHmacCtx(&ctx);
}

TEST_F(KeylibGilpText, ATextStaysReadableWhileItsKeyStays) {
    const Bytes plain(33, 'k');
    // old is made under key 1, the key active from SetUp.
    const Bytes old = Encrypt(plain);
    uint8_t other[32] = {1, 2, 3};
    // Key 2 becomes the active key for new texts, as the check on offset 16 below shows.
    ASSERT_EQ(libstart::UseKnownKey(kDomain, 2, other, 32), 0u);
    Bytes back;
    // old still decrypts, because its header names key 1, which is still present.
    ASSERT_EQ(Decrypt(old, &back), 0u);
    EXPECT_EQ(back, plain);
    EXPECT_EQ(Be32(Encrypt(plain).data() + 16), 2u);  // new texts name the new key
    ASSERT_EQ(TorvRmvMk(kDomain, 1), 0u);
    // Once key 1 is removed, old gives 268, the code of a tampered key id.
    EXPECT_EQ(Decrypt(old, &back), 268u);
    // A domain without an active key: the lookup's code, as the interface reports it.
    TorvDomainCfg d = {};
    d.domainId = 30;
    d.domainKeyFrom = 1;
    ASSERT_EQ(TorvAddDomainEx(&d), 0u);
    Bytes out(300);
    uint32_t len = 300;
    EXPECT_EQ(GilpEncrypt(30, 7, 2052, plain.data(), 33, out.data(), &len), 270u);
    EXPECT_TRUE(Logged("[GILP] TORV get ActiveMK failed. return = 270"));
}

TEST_F(KeylibGilpText, NothingBeforeTheLibraryRuns) {
    // With the library stopped, encrypt, decrypt and HMAC all answer 270, the same code as a
    // domain with no active key; the log shows a version lookup failing.
    libstart::Stop();
    Bytes plain(10), out(300);
    uint32_t len = 300;
    EXPECT_EQ(GilpEncrypt(kDomain, 7, 2052, plain.data(), 10, out.data(), &len), 270u);
    EXPECT_EQ(GilpDecrypt(kDomain, out.data(), 200, plain.data(), &len), 270u);
    EXPECT_EQ(GilpHmac(kDomain, 2052, plain.data(), 10, out.data(), &len), 270u);
    EXPECT_TRUE(Logged("get ksf version failed return 270"));
}
