// Crypto adapter: known answers from independent tools (data/crypto_kat.txt, made by
// data/gen_crypto_kat.sh), round trips over every cipher, and the adapter's own rules.
#include <gtest/gtest.h>
#include <string.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "nerit_util.h"
#include "rund_crypto.h"
#include "test_host.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {

// One line of the known-answer file, kept as name=value strings. B decodes a field as hex and
// throws through map::at if the field is absent. alg holds the parsed alg field.
struct Vector {
    uint32_t alg = 0;
    std::map<std::string, std::string> f;
    Bytes B(const std::string &name) const { return Hex(f.at(name)); }
};

// Skips blank lines and lines starting with '#', then splits each line on whitespace and each word
// at its first '='. A word without '=' maps to itself, because npos + 1 wraps to 0. An unreadable
// file yields no vectors, which the caller's count check catches.
std::vector<Vector> LoadKat() {
    std::vector<Vector> out;
    std::ifstream in(SourcePath("tests/keylib/data/crypto_kat.txt"));
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        Vector v;
        std::string w;
        while (words >> w) {
            size_t eq = w.find('=');
            v.f[w.substr(0, eq)] = w.substr(eq + 1);
        }
        v.alg = (uint32_t)std::stoul(v.f.at("alg"));
        out.push_back(v);
    }
    return out;
}

// Ids 8 and 9 are the GCM ciphers. Their output is the data unpadded (block size 1) followed by a
// 16-byte tag.
bool IsGcm(uint32_t alg) { return alg == 8 || alg == 9; }
// P returns a real pointer even for an empty buffer, because vector::data() may be null when empty
// and the adapter answers a null key, password or input with 151.
const uint8_t kByte[1] = {0};
const uint8_t *P(const Bytes &b) { return b.empty() ? kByte : b.data(); }

// Streams the input in uneven pieces (1, 17, then the rest) and returns everything produced; for
// GCM the tag follows.
Bytes StreamEncrypt(uint32_t alg, const Bytes &key, const Bytes &iv, const Bytes &in) {
    RundCtx *ctx = nullptr;
    EXPECT_EQ(RundEncryptInit(&ctx, alg, key.data(), (uint32_t)key.size(), iv.data(), (uint32_t)iv.size()), 0u);
    Bytes out;
    size_t pos = 0;
    // Pieces of 1, 17 and then the rest. Taking the minimum with what remains makes later pieces
    // empty on short input: 10 bytes go as 1, 9, 0.
    for (size_t piece : {(size_t)1, (size_t)17, in.size()}) {
        size_t n = std::min(piece, in.size() - pos);
        // The 32 bytes beyond each piece leave room for bytes that a block cipher held back from
        // earlier pieces and emits now.
        Bytes chunk(n + 32);
        uint32_t len = (uint32_t)chunk.size();
        EXPECT_EQ(RundEncryptUpdate(ctx, in.data() + pos, (uint32_t)n, chunk.data(), &len), 0u);
        out.insert(out.end(), chunk.begin(), chunk.begin() + len);
        pos += n;
    }
    Bytes last(32);
    uint32_t len = (uint32_t)last.size();
    // Final releases the context and nulls the caller's pointer, which the next line checks.
    EXPECT_EQ(RundEncryptFinal(&ctx, last.data(), &len), 0u);
    EXPECT_EQ(ctx, nullptr);
    out.insert(out.end(), last.begin(), last.begin() + len);
    return out;
}

// Decrypts in pieces of 17, 1 and the rest, so the piece borders differ from those of encryption.
// For GCM the cipher must hold at least the 16 tag bytes; they are split off and passed to Final
// in its buffer. Final's code goes to finalRc so callers can test damaged input.
Bytes StreamDecrypt(uint32_t alg, const Bytes &key, const Bytes &iv, const Bytes &cipher, uint32_t *finalRc) {
    RundCtx *ctx = nullptr;
    EXPECT_EQ(RundDecryptInit(&ctx, alg, key.data(), (uint32_t)key.size(), iv.data(), (uint32_t)iv.size()), 0u);
    size_t dataLen = IsGcm(alg) ? cipher.size() - 16 : cipher.size();
    Bytes out;
    size_t pos = 0;
    for (size_t piece : {(size_t)17, (size_t)1, dataLen}) {
        size_t n = std::min(piece, dataLen - pos);
        Bytes chunk(n + 32);
        uint32_t len = (uint32_t)chunk.size();
        EXPECT_EQ(RundDecryptUpdate(ctx, cipher.data() + pos, (uint32_t)n, chunk.data(), &len), 0u);
        out.insert(out.end(), chunk.begin(), chunk.begin() + len);
        pos += n;
    }
    Bytes last(32);
    if (IsGcm(alg)) memcpy(last.data(), cipher.data() + dataLen, 16);  // the expected tag
    uint32_t len = (uint32_t)last.size();
    *finalRc = RundDecryptFinal(&ctx, last.data(), &len);
    EXPECT_EQ(ctx, nullptr);
    // Final's output is only appended on success, so a failed tag check adds nothing.
    if (*finalRc == 0) out.insert(out.end(), last.begin(), last.begin() + len);
    return out;
}

class KeylibCrypto : public ::testing::Test {
  protected:
    void SetUp() override { Install(); }
};

}  // namespace

TEST_F(KeylibCrypto, KnownAnswersFromIndependentTools) {
    std::vector<Vector> kat = LoadKat();
    // Requiring more than 60 vectors catches a missing or cut-short data file, which LoadKat reads
    // as empty or short.
    ASSERT_GT(kat.size(), 60u);
    int checked = 0;
    for (const Vector &v : kat) {
        SCOPED_TRACE("alg " + std::to_string(v.alg) + " in " + (v.f.count("in") ? v.f.at("in").substr(0, 16) : std::string()));
        Bytes expected = v.B("out");
        switch (RundAlgIdToType(v.alg)) {
            case RUND_KIND_SYMM: {
                // A skipped cipher is not counted, because continue jumps past ++checked.
                if (RundGetCipher(v.alg) == nullptr) {
                    GTEST_LOG_(INFO) << "algorithm " << v.alg << " missing from this OpenSSL build";
                    continue;
                }
                Bytes key = v.B("key"), iv = v.B("iv"), in = v.B("in");
                // 32 bytes above the input cover one padding block or a 16-byte GCM tag.
                Bytes cipher(in.size() + 32);
                uint32_t len = (uint32_t)cipher.size();
                ASSERT_EQ(RundEncrypt(v.alg, key.data(), (uint32_t)key.size(), iv.data(), (uint32_t)iv.size(), P(in),
                                      (uint32_t)in.size(), cipher.data(), &len), 0u);
                cipher.resize(len);
                EXPECT_EQ(ToHex(cipher.data(), cipher.size()), ToHex(expected.data(), expected.size()));
                Bytes plain(expected.size() + 32);
                len = (uint32_t)plain.size();
                ASSERT_EQ(RundDecrypt(v.alg, key.data(), (uint32_t)key.size(), iv.data(), (uint32_t)iv.size(),
                                      P(expected), (uint32_t)expected.size(), plain.data(), &len), 0u);
                plain.resize(len);
                EXPECT_EQ(plain, in);
                if (iv.size() == RundSymmIvLen(v.alg)) {  // streams take only the cipher's own IV length
                    EXPECT_EQ(StreamEncrypt(v.alg, key, iv, in), expected);
                    uint32_t rc = 99;
                    EXPECT_EQ(StreamDecrypt(v.alg, key, iv, expected, &rc), in);
                    EXPECT_EQ(rc, 0u);
                }
                break;
            }
            case RUND_KIND_DIGEST: {
                Bytes in = v.B("in"), out(64);
                // len starts at 0 and the call still succeeds, so RundDigest does not take len as
                // a room limit the way the cipher calls do.
                uint32_t len = 0;
                ASSERT_EQ(RundDigest(v.alg, P(in), (uint32_t)in.size(), out.data(), &len), 0u);
                out.resize(len);
                EXPECT_EQ(out, expected);
                // the same digest over a list of pieces
                size_t half = in.size() / 2;
                // The null entry of length 5 in the middle leaves the hash equal to the one-shot
                // digest, so null pieces are skipped. NeritCreateHashCode reports success as 1,
                // while NeritCheckIntegrity reports a match as 0.
                NeritBuff list[3] = {{P(in), (uint32_t)half}, {nullptr, 5}, {P(in) + half, (uint32_t)(in.size() - half)}};
                Bytes code(64);
                NeritBuffOut o = {code.data(), 64};
                ASSERT_EQ(NeritCreateHashCode(v.alg, list, 3, &o), 1u);
                code.resize(o.len);
                EXPECT_EQ(code, expected);
                EXPECT_EQ(NeritCheckIntegrity(v.alg, list, 3, expected.data(), (uint32_t)expected.size()), 0u);
                break;
            }
            case RUND_KIND_HMAC: {
                Bytes key = v.B("key"), in = v.B("in"), out(64);
                uint32_t len = 0;
                ASSERT_EQ(RundHmac(v.alg, key.data(), (uint32_t)key.size(), P(in), (uint32_t)in.size(), out.data(), &len), 0u);
                out.resize(len);
                EXPECT_EQ(out, expected);
                EXPECT_EQ(RundHMACSize(v.alg), expected.size());
                EVP_MAC_CTX *ctx = nullptr;
                ASSERT_EQ(RundHmacInit(&ctx, v.alg, key.data(), (uint32_t)key.size()), 0u);
                // Feeds the input 7 bytes at a time, the last piece taking what is left: 20 bytes
                // go as 7, 7, 6.
                for (size_t i = 0; i < in.size(); i += 7)
                    ASSERT_EQ(RundHmacUpdate(ctx, in.data() + i, (uint32_t)std::min<size_t>(7, in.size() - i)), 0u);
                Bytes streamed(64);
                ASSERT_EQ(RundHmacFinal(&ctx, streamed.data(), &len), 0u);
                EXPECT_EQ(ctx, nullptr);
                streamed.resize(len);
                EXPECT_EQ(streamed, expected);
                break;
            }
            case RUND_KIND_PBKDF2: {
                Bytes pass = v.B("pass"), saltBytes = v.B("salt"), out(expected.size());
                // The iteration count comes from the iter field, and the output length is the
                // expected result's length.
                RundSalt salt = {saltBytes.data(), (uint32_t)saltBytes.size(), (uint32_t)std::stoul(v.f.at("iter"))};
                ASSERT_EQ(RundPbkdf2(v.alg, pass.data(), (uint32_t)pass.size(), &salt, (uint32_t)out.size(), out.data()), 0u);
                EXPECT_EQ(out, expected);
                break;
            }
            // An id of no known kind fails the test but is still counted.
            default:
                ADD_FAILURE() << "unknown algorithm in the data file: " << v.alg;
        }
        ++checked;
    }
    EXPECT_GT(checked, 60);
}

TEST_F(KeylibCrypto, RoundTripsOverEveryCipher) {
    const uint32_t algs[] = {5, 7, 8, 9, 10, 11};
    for (uint32_t alg : algs) {
        if (RundGetCipher(alg) == nullptr) continue;
        Bytes key(RundSymmKeyLen(alg), 0x5A), iv(RundSymmIvLen(alg), 0xA5);
        // Sizes 0, around one block and around 4096 cover empty input, exact block multiples and
        // one byte either side of each.
        for (size_t n : {0, 1, 15, 16, 17, 4095, 4096, 4097}) {
            Bytes plain(n);
            if (n > 0) {
                ASSERT_EQ(RundRandom(plain.data(), (uint32_t)n), 0u);
            }
            Bytes cipher(n + 32);
            uint32_t len = (uint32_t)cipher.size();
            ASSERT_EQ(RundEncrypt(alg, key.data(), (uint32_t)key.size(), iv.data(), (uint32_t)iv.size(), P(plain),
                                  (uint32_t)n, cipher.data(), &len), 0u);
            cipher.resize(len);
            uint32_t block = RundSymmBlockSize(alg);
            // GCM adds the 16-byte tag, and block size 1 keeps the length. Otherwise padding
            // always adds 1 to block bytes: 16 bytes with 16-byte blocks give 16 * (1 + 1) = 32,
            // and 0 bytes give 16.
            size_t expectLen = IsGcm(alg) ? n + 16 : (block == 1 ? n : block * (n / block + 1));
            EXPECT_EQ(cipher.size(), expectLen) << alg << " " << n;
            // With the same key and IV, the streamed output must match the one-shot output byte
            // for byte.
            EXPECT_EQ(StreamEncrypt(alg, key, iv, plain), cipher) << alg << " " << n;
            uint32_t rc = 99;
            EXPECT_EQ(StreamDecrypt(alg, key, iv, cipher, &rc), plain) << alg << " " << n;
            EXPECT_EQ(rc, 0u);
        }
    }
}

// Columns are id, kind, key length, IV length, block size and HMAC size. Kind is 1 for the
// ciphers, 3 for 1028 and 1030, 2 for 2052 to 2054 and 4 for 3076 and 3078. Ids 6, 0 and 1031 give
// 0 in every column.
TEST_F(KeylibCrypto, AlgorithmTable) {
    struct {
        uint32_t id, kind, key, iv, block, mac;
    } cases[] = {
        {5, 1, 16, 16, 16, 0}, {7, 1, 32, 16, 16, 0}, {8, 1, 16, 12, 1, 0}, {9, 1, 32, 12, 1, 0},
        {1028, 3, 0, 0, 0, 0}, {1030, 3, 0, 0, 0, 0}, {2052, 2, 0, 0, 0, 32}, {2053, 2, 0, 0, 0, 48},
        {2054, 2, 0, 0, 0, 64}, {3076, 4, 0, 0, 0, 0}, {3078, 4, 0, 0, 0, 0}, {6, 0, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0}, {1031, 0, 0, 0, 0, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(RundAlgIdToType(c.id), c.kind) << c.id;
        EXPECT_EQ(RundSymmKeyLen(c.id), c.key) << c.id;
        EXPECT_EQ(RundSymmIvLen(c.id), c.iv) << c.id;
        EXPECT_EQ(RundSymmBlockSize(c.id), c.block) << c.id;
        EXPECT_EQ(RundHMACSize(c.id), c.mac) << c.id;
    }
    // Each per-kind getter returns null for an id of another kind.
    EXPECT_EQ(RundGetDigestMd(2052), nullptr);
    EXPECT_EQ(RundGetHmacMd(1028), nullptr);
    EXPECT_EQ(RundGetPbkdf2Md(2052), nullptr);
    // Ciphers 10 and 11 are checked only when the linked OpenSSL has them. Id 10 then has 16-byte
    // blocks and id 11 a block size of 1.
    if (RundGetCipher(10) != nullptr) {
        EXPECT_EQ(RundSymmBlockSize(10), 16u);
        EXPECT_EQ(RundSymmBlockSize(11), 1u);
    }
    uint8_t out[64];
    uint32_t len = 0;
    // A digest call with an HMAC id and an HMAC call with a digest id both give 101.
    EXPECT_EQ(RundDigest(2052, out, 1, out, &len), 101u);
    EXPECT_TRUE(Logged("Wrong Digest algId"));
    EXPECT_EQ(RundHmac(1028, out, 1, out, 1, out, &len), 101u);
    EXPECT_TRUE(Logged("Wrong hmac algId"));
}

TEST_F(KeylibCrypto, OneShotBufferRules) {
    Bytes key(32, 1), iv(16, 2), plain(17, 3);
    Bytes cipher(64);
    uint32_t len = 16;  // below the plain length
    EXPECT_EQ(RundEncrypt(7, key.data(), 32, iv.data(), 16, plain.data(), 17, cipher.data(), &len), 151u);
    EXPECT_TRUE(Logged("Cipher buff len too small"));
    len = 17;  // as long as the plain text, shorter than the padded result
    // 17 plain bytes pad to 32 under 16-byte blocks. Room that covers the plain text but not the
    // padded result gives 152 instead of 151.
    EXPECT_EQ(RundEncrypt(7, key.data(), 32, iv.data(), 16, plain.data(), 17, cipher.data(), &len), 152u);
    EXPECT_TRUE(Logged("32 bytes cipher-buff needed, but only 17 provided."));
    len = 64;
    // A key one byte short, a 12-byte IV for CBC and the unknown id 6 each give 101, while a null
    // key gives 151. GCM id 9 refuses a 16-byte key since it takes 32.
    EXPECT_EQ(RundEncrypt(7, key.data(), 31, iv.data(), 16, plain.data(), 17, cipher.data(), &len), 101u);
    EXPECT_EQ(RundEncrypt(7, key.data(), 32, iv.data(), 12, plain.data(), 17, cipher.data(), &len), 101u);
    EXPECT_EQ(RundEncrypt(6, key.data(), 32, iv.data(), 16, plain.data(), 17, cipher.data(), &len), 101u);
    EXPECT_TRUE(Logged("Wrong algId."));
    EXPECT_EQ(RundEncrypt(7, nullptr, 32, iv.data(), 16, plain.data(), 17, cipher.data(), &len), 151u);
    EXPECT_EQ(RundEncrypt(9, key.data(), 16, iv.data(), 12, plain.data(), 17, cipher.data(), &len), 101u);
    EXPECT_TRUE(Logged("Wrong Encryption key len."));
    // lengths that OpenSSL cannot take are refused before any allocation
    len = 0xFFFFFFFFu;
    // len is set to the largest value so the room check cannot be what refuses the call. The 151
    // comes from the input length alone, in both directions.
    EXPECT_EQ(RundEncrypt(7, key.data(), 32, iv.data(), 16, plain.data(), 0xFFFFFFF0u, cipher.data(), &len), 151u);
    EXPECT_EQ(RundDecrypt(7, key.data(), 32, iv.data(), 16, plain.data(), 0xFFFFFFF0u, cipher.data(), &len), 151u);
}

TEST_F(KeylibCrypto, DecryptionRefusesDamage) {
    Bytes key(32, 9), iv(12, 8), plain(40, 7);
    Bytes cipher(64);
    uint32_t len = (uint32_t)cipher.size();
    // 40 plain bytes under GCM give 56: 40 data bytes and the 16-byte tag. Flipping a bit in the
    // first or last data byte, or in the first or last tag byte, gives 101 each time.
    ASSERT_EQ(RundEncrypt(9, key.data(), 32, iv.data(), 12, plain.data(), 40, cipher.data(), &len), 0u);
    ASSERT_EQ(len, 56u);
    cipher.resize(len);
    for (size_t at : {(size_t)0, (size_t)39, (size_t)40, (size_t)55}) {  // data and tag
        Bytes bad = cipher;
        bad[at] ^= 0x01;
        Bytes out(64);
        uint32_t outLen = 64;
        EXPECT_EQ(RundDecrypt(9, key.data(), 32, iv.data(), 12, bad.data(), 56, out.data(), &outLen), 101u) << at;
    }
    Bytes out(64);
    uint32_t outLen = 64;
    // 15 bytes cannot even hold the tag, giving 151 instead of the 101 for a failed check.
    EXPECT_EQ(RundDecrypt(9, key.data(), 32, iv.data(), 12, cipher.data(), 15, out.data(), &outLen), 151u);
    EXPECT_TRUE(Logged("OpensslDecrypt failed 151"));

    Bytes cbc(64);
    uint32_t cbcLen = 64;
    // 16 plain bytes under CBC give 32: the data block plus a full padding block. Changing its
    // last byte makes decryption fail with 101.
    ASSERT_EQ(RundEncrypt(7, key.data(), 32, Bytes(16, 1).data(), 16, plain.data(), 16, cbc.data(), &cbcLen), 0u);
    cbc[31] ^= 0x5C;  // the padding block
    outLen = 64;
    EXPECT_EQ(RundDecrypt(7, key.data(), 32, Bytes(16, 1).data(), 16, cbc.data(), 32, out.data(), &outLen), 101u);
    // plain room below the result
    Bytes good(64);
    uint32_t goodLen = 64;
    // 40 plain bytes give 48 cipher bytes. 39 bytes of room are below the 40-byte result, which
    // gives 152 as on the encrypt side.
    ASSERT_EQ(RundEncrypt(7, key.data(), 32, Bytes(16, 1).data(), 16, plain.data(), 40, good.data(), &goodLen), 0u);
    outLen = 39;
    EXPECT_EQ(RundDecrypt(7, key.data(), 32, Bytes(16, 1).data(), 16, good.data(), goodLen, out.data(), &outLen), 152u);
}

TEST_F(KeylibCrypto, GcmIvLengthsAndStreamRules) {
    Bytes key(32, 4), iv16(16, 5), plain(20, 6);
    Bytes cipher(64);
    uint32_t len = 64;
    // The one-shot call accepts a 16-byte GCM IV, giving 20 data bytes plus the tag, 36 in all. A
    // stream init refuses that IV with 101 and leaves ctx null; only the cipher's own 12 bytes
    // open a stream.
    EXPECT_EQ(RundEncrypt(9, key.data(), 32, iv16.data(), 16, plain.data(), 20, cipher.data(), &len), 0u);
    EXPECT_EQ(len, 36u);
    RundCtx *ctx = nullptr;
    EXPECT_EQ(RundEncryptInit(&ctx, 9, key.data(), 32, iv16.data(), 16), 101u);
    EXPECT_TRUE(Logged("Wrong encryption IV len or Keylen."));
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(RundEncryptInit(&ctx, 6, key.data(), 32, iv16.data(), 16), 101u);
    EXPECT_TRUE(Logged("Unknown AlgID 6."));
    // A null context pointer counts as a parameter fault (151), not an algorithm fault.
    EXPECT_EQ(RundEncryptInit(nullptr, 9, key.data(), 32, iv16.data(), 12), 151u);
    EXPECT_TRUE(Logged("Param check fail in openssl."));

    ASSERT_EQ(RundEncryptInit(&ctx, 9, key.data(), 32, iv16.data(), 12), 0u);
    Bytes out(64);
    uint32_t outLen = 19;  // below the input
    EXPECT_EQ(RundEncryptUpdate(ctx, plain.data(), 20, out.data(), &outLen), 151u);
    outLen = 64;
    ASSERT_EQ(RundEncryptUpdate(ctx, plain.data(), 20, out.data(), &outLen), 0u);
    Bytes tag(16);
    uint32_t tagLen = 15;
    // A 15-byte tag buffer gives 152 and keeps the context open, so Final can be retried with
    // enough room. After success, Final or Free on the nulled pointer gives 151.
    EXPECT_EQ(RundEncryptFinal(&ctx, tag.data(), &tagLen), 152u);
    ASSERT_NE(ctx, nullptr);  // still open
    tagLen = 16;
    EXPECT_EQ(RundEncryptFinal(&ctx, tag.data(), &tagLen), 0u);
    EXPECT_EQ(ctx, nullptr);
    EXPECT_EQ(tagLen, 16u);
    EXPECT_EQ(RundEncryptFinal(&ctx, tag.data(), &tagLen), 151u);
    EXPECT_EQ(RundCipherFree(&ctx), 151u);

    // decryption stream with a wrong tag: 101 and the context released once
    ASSERT_EQ(RundDecryptInit(&ctx, 9, key.data(), 32, iv16.data(), 12), 0u);
    Bytes back(64);
    uint32_t backLen = 64;
    ASSERT_EQ(RundDecryptUpdate(ctx, out.data(), 20, back.data(), &backLen), 0u);
    tag[0] ^= 1;
    tagLen = 16;
    // A wrong tag gives 101 and still frees the context and nulls the pointer, so it must not be
    // freed again.
    EXPECT_EQ(RundDecryptFinal(&ctx, tag.data(), &tagLen), 101u);
    EXPECT_EQ(ctx, nullptr);
}

TEST_F(KeylibCrypto, Pbkdf2Rules) {
    uint8_t pass[4] = {1, 2, 3, 4}, saltBytes[8] = {9}, out[32] = {};
    RundSalt salt = {saltBytes, 8, 100};
    // A zero password length or a zero output length alone gives 151. Both zero together return 0
    // and write nothing.
    EXPECT_EQ(RundPbkdf2(3076, pass, 0, &salt, 32, out), 151u);
    EXPECT_EQ(RundPbkdf2(3076, pass, 4, &salt, 0, out), 151u);
    uint8_t untouched[32];
    memset(untouched, 0xEE, sizeof(untouched));
    EXPECT_EQ(RundPbkdf2(3076, pass, 0, &salt, 0, untouched), 0u);
    for (uint8_t b : untouched) EXPECT_EQ(b, 0xEE);
    // Iteration counts of 0 and 0x80000000 and an empty salt each give 151.
    salt.iter = 0;
    EXPECT_EQ(RundPbkdf2(3076, pass, 4, &salt, 32, out), 151u);
    salt.iter = 0x80000000u;
    EXPECT_EQ(RundPbkdf2(3076, pass, 4, &salt, 32, out), 151u);
    salt.iter = 1;
    salt.saltLen = 0;
    EXPECT_EQ(RundPbkdf2(3076, pass, 4, &salt, 32, out), 151u);
    EXPECT_TRUE(Logged("RundPbkdf2 - "));
    salt.saltLen = 8;
    // An HMAC id given as the PBKDF2 id gives 101.
    EXPECT_EQ(RundPbkdf2(2052, pass, 4, &salt, 32, out), 101u);
    EXPECT_TRUE(Logged("Wrong PBKDF algId"));
    EXPECT_EQ(RundPbkdf2(3076, nullptr, 4, &salt, 32, out), 151u);
}

TEST_F(KeylibCrypto, RandomComesFromTheHostWhenItCan) {
    uint8_t a[32];
    // When the host fills the bytes, RundRandom uses that answer and leaves the counter of the
    // OpenSSL path at 0.
    ASSERT_EQ(RundRandom(a, 32), 0u);
    EXPECT_EQ(H().randomCalls, 1);
    EXPECT_EQ(H().entropyCalls, 0);  // the host's answer is used alone
    EXPECT_EQ(RundGetRngCounter(), 0u);
    // The same deterministic stream from a fresh host state gives the same bytes.
    H().randomState = 0x9E3779B97F4A7C15ull;
    uint8_t b[32];
    ASSERT_EQ(RundRandom(b, 32), 0u);
    EXPECT_EQ(memcmp(a, b, 32), 0);
}

TEST_F(KeylibCrypto, OpenSslFallbackReseedsEvery2To23Calls) {
    // With randomFills false, RundRandom uses OpenSSL and seeds from the host whenever the low 23
    // bits of its counter are zero before it counts the call. From 2^23 - 2, the first two calls
    // see 2^23 - 2 and 2^23 - 1. The third sees 2^23, reseeds and leaves 2^23 + 1.
    H().randomFills = false;
    uint8_t buf[16];
    ASSERT_EQ(RundRandom(buf, 16), 0u);
    EXPECT_EQ(H().entropyCalls, 1);  // the first call of the process seeds
    EXPECT_EQ(H().cleanupCalls, 1);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(RundRandom(buf, 16), 0u);
    EXPECT_EQ(H().entropyCalls, 1);
    RundSetRngCounter((1u << 23) - 2);
    ASSERT_EQ(RundRandom(buf, 16), 0u);
    ASSERT_EQ(RundRandom(buf, 16), 0u);
    EXPECT_EQ(H().entropyCalls, 1);
    ASSERT_EQ(RundRandom(buf, 16), 0u);  // counter 2^23: low 23 bits zero again
    EXPECT_EQ(H().entropyCalls, 2);
    EXPECT_EQ(RundGetRngCounter(), (1u << 23) + 1);

    // A counter of 0 forces a reseed on the next call, so a failing entropy source makes it return
    // 101.
    RundSetRngCounter(0);
    H().entropyFails = true;
    EXPECT_EQ(RundRandom(buf, 16), 101u);
    EXPECT_EQ(RundGetRngCounter(), 1u);  // advanced all the same
}

TEST_F(KeylibCrypto, IntegrityCheck) {
    const uint8_t data[] = "integrity";
    NeritBuff list = {data, 9};
    uint8_t digest[32];
    uint32_t len = 0;
    ASSERT_EQ(RundDigest(1028, data, 9, digest, &len), 0u);
    // A match gives 0, while a changed byte or a shorter expected length gives 103. 102 comes when
    // the hash cannot be made, here because 2052 is not a digest id.
    EXPECT_EQ(NeritCheckIntegrity(1028, &list, 1, digest, 32), 0u);
    digest[31] ^= 1;
    EXPECT_EQ(NeritCheckIntegrity(1028, &list, 1, digest, 32), 103u);
    digest[31] ^= 1;
    EXPECT_EQ(NeritCheckIntegrity(1028, &list, 1, digest, 31), 103u);
    EXPECT_EQ(NeritCheckIntegrity(2052, &list, 1, digest, 32), 102u);
    EXPECT_TRUE(Logged("Generate hash fail."));
    uint8_t small[16];
    NeritBuffOut out = {small, sizeof(small)};  // no room for a SHA-256
    // NeritCreateHashCode reports this failure as 0, the reverse of the 0-on-success codes used by
    // the Rund calls.
    EXPECT_EQ(NeritCreateHashCode(1028, &list, 1, &out), 0u);
}

TEST_F(KeylibCrypto, MaskCode) {
    uint8_t key[40], masked[40], back[40];
    for (int i = 0; i < 40; ++i) key[i] = (uint8_t)i;
    uint32_t len = 40;
    // Before InitMaskCode the mask fails its check and ProtectData returns 1. After it, masking
    // can be undone, and the in-place calls give the same bytes as the copying ones.
    EXPECT_EQ(ProtectData(key, 40, masked, &len), 1u);  // no mask yet
    EXPECT_TRUE(Logged("xor check failed"));
    ASSERT_EQ(InitMaskCode(), 0u);
    ASSERT_EQ(ProtectData(key, 40, masked, &len), 0u);
    EXPECT_NE(memcmp(key, masked, 40), 0);
    ASSERT_EQ(UnprotectData(masked, 40, back, &len), 0u);
    EXPECT_EQ(memcmp(key, back, 40), 0);
    uint8_t same[40];
    memcpy(same, key, 40);
    ASSERT_EQ(ProtectDataSameBuf(same, 40), 0u);
    EXPECT_EQ(memcmp(same, masked, 40), 0);
    ASSERT_EQ(UnprotectDataSameBuf(same, 40), 0u);
    EXPECT_EQ(memcmp(same, key, 40), 0);
    // byte i is masked with mask[i mod 128]
    uint8_t long1[200] = {}, long2[200];
    uint32_t l2 = 200;
    ASSERT_EQ(ProtectData(long1, 200, long2, &l2), 0u);
    // All-zero input makes the output show the mask itself, so bytes 128 to 199 repeat bytes 0 to
    // 71.
    EXPECT_EQ(memcmp(long2, long2 + 128, 72), 0);

    uint8_t untouched[40];
    memset(untouched, 0xAB, 40);
    uint32_t shortLen = 39;
    // 39 bytes of room for 40 gives 151 and leaves the output untouched.
    EXPECT_EQ(ProtectData(key, 40, untouched, &shortLen), 151u);
    for (uint8_t b : untouched) EXPECT_EQ(b, 0xAB);
    EXPECT_EQ(ProtectData(nullptr, 40, untouched, &len), 151u);

    UninitMaskCode();  // a wiped mask never passes its check
    len = 40;
    EXPECT_EQ(ProtectData(key, 40, masked, &len), 1u);
    // A failed in-place call leaves the buffer as it was.
    EXPECT_EQ(ProtectDataSameBuf(same, 40), 1u);
    EXPECT_EQ(memcmp(same, key, 40), 0);
}

TEST_F(KeylibCrypto, AllZeroMaskIsRefused) {
    // With the host's random bytes fixed at zero, InitMaskCode returns 1 and ProtectData keeps
    // refusing with 1.
    H().randomFixedByte = 0;
    EXPECT_EQ(InitMaskCode(), 1u);
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8];
    uint32_t len = 8;
    EXPECT_EQ(ProtectData(data, 8, out, &len), 1u);
    H().randomFixedByte = -1;
}
