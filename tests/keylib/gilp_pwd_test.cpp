// Password texts and the master-key lookups by text header.
#include <gtest/gtest.h>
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

// Installed in SetUp as key 1 of domain 1, which the key lookups below expect to find.
const Bytes kMk = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
const Bytes kPassword = {'s', 'e', 'c', 'r', 'e', 't', '-', '1'};

// Big-endian field access, used to read password-text and header fields and to forge them.
uint32_t Be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
void PutBe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (uint8_t)(v >> (24 - 8 * i));
}

class KeylibGilpPwd : public ::testing::Test {
  protected:
    void SetUp() override {
        Install();
        ASSERT_EQ(libstart::Start(), 0u) << AllLogs();
        ASSERT_EQ(libstart::UseKnownKey(1, 1, kMk.data(), (uint32_t)kMk.size()), 0u);
    }
    void TearDown() override { libstart::Stop(); }
    // The defaults give 72-byte texts: 40 fixed bytes plus 32 derived. EXPECT rather than ASSERT
    // lets the buffer come back even when protection failed.
    Bytes Protect(uint32_t alg = 3076, uint32_t iterations = 1000, size_t outLen = 72) {
        Bytes out(outLen);
        EXPECT_EQ(GilpProtectPwd(alg, iterations, kPassword.data(), (uint32_t)kPassword.size(), out.data(),
                                 (uint32_t)outLen),
                  0u)
            << AllLogs();
        return out;
    }
    uint32_t Verify(const Bytes &text, const Bytes &password = kPassword) {
        return GilpVerifyPwd(password.data(), (uint32_t)password.size(), text.data(), (uint32_t)text.size());
    }
};

}  // namespace

// The fixed part is 40 bytes: 0 gives 40 and 32 gives 72. 0xFFFFFFD7 + 40 is exactly 0xFFFFFFFF
// and still fits. 0xFFFFFFD8 + 40 reaches 2^32, so it and every larger length give 0.
TEST(KeylibGilpPwdLength, ALengthThatWouldNotFitIsZero) {
    const std::vector<std::pair<uint32_t, uint32_t>> cases = {
        {0, 40}, {32, 72}, {0xFFFFFFD7u, 0xFFFFFFFFu}, {0xFFFFFFD8u, 0}, {0xFFFFFFF0u, 0}, {0xFFFFFFFFu, 0}};
    for (const auto &c : cases) EXPECT_EQ(GilpGetPwdCipherLen(c.first), c.second) << c.first;
}

TEST_F(KeylibGilpPwd, ProtectAndVerify) {
    EXPECT_EQ(GilpGetPwdCipherLen(32), 72u);
    Bytes text = Protect();
    // The fields at 0, 4, 8 and 28 are version 1, the algorithm, the iterations and the derived
    // length; bytes 32 to 39 are zero.
    EXPECT_EQ(Be32(&text[0]), 1u);
    EXPECT_EQ(Be32(&text[4]), 3076u);
    EXPECT_EQ(Be32(&text[8]), 1000u);
    EXPECT_EQ(Be32(&text[28]), 32u);
    EXPECT_EQ(Bytes(text.begin() + 32, text.begin() + 40), Bytes(8, 0));
    EXPECT_EQ(Verify(text), 0u);
    Bytes again = Protect();
    EXPECT_NE(again, text);  // another salt
    EXPECT_EQ(Verify(again), 0u);
    Bytes wrong = kPassword;
    wrong.back() = '2';
    EXPECT_EQ(Verify(text, wrong), 351u);
    EXPECT_TRUE(Logged("[GILP] Password cipher text failed to pass the verification."));
    // 100-byte outputs leave 60 derived bytes for the other two algorithms.
    for (uint32_t alg : {3077u, 3078u}) EXPECT_EQ(Verify(Protect(alg, 10, 100)), 0u) << alg;
}

TEST_F(KeylibGilpPwd, RefusedProtections) {
    Bytes out(72);
    const uint8_t *pw = kPassword.data();
    // Iterations must lie in 1..100000, and the output must hold at least the 40 fixed bytes.
    // Exactly 40 bytes leaves nothing to derive and gets 108 instead of 151.
    EXPECT_EQ(GilpProtectPwd(3076, 0, pw, 8, out.data(), 72), 151u);
    EXPECT_TRUE(Logged("KeyIterations(0) invalid."));
    EXPECT_EQ(GilpProtectPwd(3076, 100001, pw, 8, out.data(), 72), 151u);
    EXPECT_EQ(GilpProtectPwd(3076, 100000, pw, 8, out.data(), 72), 0u);
    EXPECT_EQ(GilpProtectPwd(3076, 1, pw, 8, out.data(), 39), 151u);
    EXPECT_EQ(GilpProtectPwd(3076, 1, pw, 8, out.data(), 40), 108u);  // nothing to derive
    EXPECT_EQ(GilpProtectPwd(3076, 1, pw, 0, out.data(), 72), 108u);  // an empty password
    // An HMAC algorithm id gets 352, an unknown id gets 355, and a password buffer that is also
    // the output buffer gets 151.
    EXPECT_EQ(GilpProtectPwd(2052, 1, pw, 8, out.data(), 72), 352u);
    EXPECT_EQ(GilpProtectPwd(4242, 1, pw, 8, out.data(), 72), 355u);
    EXPECT_EQ(GilpProtectPwd(3076, 1, out.data(), 8, out.data(), 72), 151u);
}

TEST_F(KeylibGilpPwd, TamperedPasswordTexts) {
    // Each field case rewrites one big-endian value in a fresh copy of this 72-byte text.
    const Bytes good = Protect(3076, 50);
    struct {
        const char *what;
        size_t at;
        uint32_t value;
        uint32_t rc;
    } fields[] = {
        {"version 2", 0, 2, 354},        {"unknown algorithm", 4, 99, 355},   {"an HMAC id", 4, 2052, 353},
        {"iterations 0", 8, 0, 353},     {"iterations 100001", 8, 100001, 353},
        {"derived length past the text", 28, 33, 153},
        {"derived length that wraps a 32-bit sum", 28, 0xFFFFFFF0u, 153},
        {"derived length shorter", 28, 16, 0},
        {"derived length 0", 28, 0, 108},
    };
    // Derived length 33 would need 73 bytes. 0xFFFFFFF0 + 40 wraps a 32-bit sum to 24, which looks
    // as if it fits, yet still gets 153. A shorter length of 16 still verifies.
    for (auto &f : fields) {
        Bytes t = good;
        PutBe32(&t[f.at], f.value);
        EXPECT_EQ(Verify(t), f.rc) << f.what;
    }
    Bytes t = good;
    // Byte 20 lies in the salt. Changing it, or the last derived byte below, gives the same 351 as
    // a wrong password.
    t[20] ^= 1;  // salt
    EXPECT_EQ(Verify(t), 351u);
    t = good;
    t.back() ^= 1;
    EXPECT_EQ(Verify(t), 351u);
    // 39 bytes cannot hold the 40 fixed bytes.
    EXPECT_EQ(Verify(Bytes(good.begin(), good.begin() + 39)), 151u);
}

TEST_F(KeylibGilpPwd, WhichKeyProtectsAText) {
    Bytes plain(10, 'a'), text(300);
    uint32_t len = 300;
    ASSERT_EQ(GilpEncrypt(1, 7, 2052, plain.data(), 10, text.data(), &len), 0u);
    TorvMkInfo info = {};
    ASSERT_EQ(GilpGetMkDetailByBodCipherHeader(text.data(), &info), 0u);
    EXPECT_EQ(info.domainId, 1u);
    EXPECT_EQ(info.keyId, 1u);
    EXPECT_EQ(info.status, 1);
    // The HMAC data runs from byte 84 of the text to its end. Only 44 of its bytes get 153, and
    // zero padding to 109 bytes gets 151.
    Bytes hmac(text.begin() + 68 + 16, text.begin() + len);
    ASSERT_EQ(GilpGetMkDetailByHmacData(hmac.data(), (uint32_t)hmac.size(), &info), 0u);
    EXPECT_EQ(info.keyId, 1u);
    EXPECT_EQ(GilpGetMkDetailByHmacData(hmac.data(), 44, &info), 153u);
    Bytes padded = hmac;
    padded.resize(109);
    EXPECT_EQ(GilpGetMkDetailByHmacData(padded.data(), 109, &info), 151u);
    Bytes bad = hmac;
    // A value of 2 at offset 16 of the HMAC data gets 353.
    PutBe32(&bad[16], 2);
    EXPECT_EQ(GilpGetMkDetailByHmacData(bad.data(), (uint32_t)bad.size(), &info), 353u);
    WriteFile(Path("p.bin"), plain);
    ASSERT_EQ(GilpFileEncrypt(1, 9, 0, Path("p.bin").c_str(), Path("e.bin").c_str(), nullptr), 0u);
    uint8_t header[112];
    ASSERT_EQ(GilpGetBodCipherHeaderByCipherFile(Path("e.bin").c_str(), header), 0u);
    // Byte 12 of the 112-byte header holds the cipher id the file was encrypted with.
    EXPECT_EQ(Be32(header + 12), 9u);
    ASSERT_EQ(GilpGetMkDetailByCipherFile(Path("e.bin").c_str(), &info), 0u);
    EXPECT_EQ(info.keyId, 1u);
    EXPECT_EQ(GilpGetMkDetailByCipherFile(Path("p.bin").c_str(), &info), 152u);  // "aaaa" reads as a huge record
    EXPECT_EQ(GilpGetMkDetailByCipherFile(Path("none.bin").c_str(), &info), 11u);
    // After its key is gone the header still names it, and the lookup answers with the store's code.
    uint8_t other[32] = {5};
    ASSERT_EQ(libstart::UseKnownKey(1, 2, other, 32), 0u);
    ASSERT_EQ(TorvRmvMk(1, 1), 0u);
    EXPECT_EQ(GilpGetMkDetailByBodCipherHeader(text.data(), &info), 268u);
    EXPECT_EQ(GilpGetMkDetailByHmacData(hmac.data(), (uint32_t)hmac.size(), &info), 268u);
    EXPECT_EQ(GilpGetMkDetailByCipherFile(Path("e.bin").c_str(), &info), 268u);
}
