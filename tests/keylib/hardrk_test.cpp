// Hardware root key over the software key manager of soft_hsm.h.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <string.h>

#include <vector>

#include "nerit_util.h"
#include "soft_hsm.h"
#include "test_host.h"
#include "torv_hardrk.h"

using namespace testhost;
using Bytes = std::vector<uint8_t>;

namespace {

class KeylibHardRk : public ::testing::Test {
  protected:
    void SetUp() override {
        Install();
        // Resets the fake's call counts, failure flags and stored keys, so each test starts empty.
        softhsm::Reset();
        // The host's callback table plus the fake's key-manager hooks is registered before
        // InitMaskCode and TorvHardRkInit run.
        NeritCallbackTable t = Table();
        softhsm::AddTo(t);
        ASSERT_EQ(NeritRegFuncEx(&t), 0u);
        ASSERT_EQ(InitMaskCode(), 0u);
        const uint8_t param[3] = {7, 8, 9};
        ASSERT_EQ(TorvHardRkInit(param, 3), 0u);
        // The 3-byte init parameter reaches the fake unchanged.
        EXPECT_EQ(softhsm::S().initParam, Bytes({7, 8, 9}));
        // Clears the setup logs, so Logged checks see only lines written by the test.
        H().logs.clear();
    }
    // The SRK as the key manager sees it: the cipher of the member opened with the hardware key.
    Bytes Srk(const KsfHardRk &m) {
        // The cipher is opened with the key the fake holds for persistData, independent of the
        // library's masked copy.
        return softhsm::Open(softhsm::KeyOf(m.persistData, m.persistLen), m.srkCipher, m.srkCipherLen);
    }
};

// The last 16 bytes are the GCM tag; the IV length is set before key and IV; any failed step gives
// an empty result, so a bad text fails the comparison with plain.
Bytes GcmOpen(const uint8_t *key, const Bytes &iv, const Bytes &cipherAndTag) {
    size_t n = cipherAndTag.size() - 16;
    // The buffer keeps room past n for the Final call's write at out + l1.
    Bytes out(n + 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int l1 = 0, l2 = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, (int)iv.size(), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx, nullptr, nullptr, key, iv.data()) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &l1, cipherAndTag.data(), (int)n) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t *>(cipherAndTag.data() + n)) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + l1, &l2) == 1;
    // The context is freed before either return.
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    out.resize(n);
    return out;
}

}  // namespace

TEST_F(KeylibHardRk, NewKeyAndItsSoftwareRootKey) {
    KsfHardRk m = {};
    ASSERT_EQ(TorvHardRkNew(&m), 0u);
    // flag 1 marks a member holding a hardware key; srkCipherLen is the 128-byte SRK plus 28
    // bytes.
    EXPECT_EQ(m.flag, 1u);
    EXPECT_EQ(m.persistLen, 16u);
    EXPECT_EQ(m.srkCipherLen, 128u + 28u);
    EXPECT_EQ(TorvHardRkCount(), 1);
    // The list entry found for the member holds one reference.
    EXPECT_EQ(SearchHardRk(&m, nullptr)->refCount, 1u);
    Bytes srk = Srk(m);
    ASSERT_EQ(srk.size(), 128u);
    uint8_t clear[128];
    // GetAllKey hands out the unmasked SRK, which must equal what the fake opens.
    ASSERT_EQ(GetAllKey(&m, clear), 0u);
    EXPECT_EQ(Bytes(clear, clear + 128), srk);
    EXPECT_NE(memcmp(SearchHardRk(&m, nullptr)->srk, clear, 128), 0);  // kept masked

    // Records under SRK bytes 0-31, AES-256-GCM with a 16-byte IV, opened independently.
    Bytes iv(16, 0x42), plain(50, 0x17), out(100);
    NeritBuff in = {plain.data(), 50};
    uint32_t outLen = 100;
    // 9 is passed as the algorithm; outLen returns as the 50 plain bytes plus the 16-byte tag
    // GcmOpen splits off.
    ASSERT_EQ(TorvEncBySrk(&m, 9, iv.data(), 16, &in, out.data(), &outLen), 0u);
    out.resize(outLen);
    EXPECT_EQ(GcmOpen(srk.data(), iv, out), plain);
    Bytes back(100);
    NeritBuff cin = {out.data(), outLen};
    uint32_t backLen = 100;
    ASSERT_EQ(TorvDecBySrk(&m, 9, iv.data(), 16, &cin, back.data(), &backLen), 0u);
    back.resize(backLen);
    EXPECT_EQ(back, plain);

    // The key store file HMAC: SRK bytes 32-63 over the 64 data bytes, written from byte 64 on.
    uint8_t buffer[128];
    for (int i = 0; i < 64; ++i) buffer[i] = (uint8_t)(i * 3);
    memset(buffer + 64, 0xEE, 64);
    uint8_t data[64];
    memcpy(data, buffer, 64);
    uint32_t macLen = 0;
    // 2052 writes a 32-byte MAC at buffer+64; bytes 0..63 stay as they were, and byte 96 keeps
    // 0xEE, so nothing is written past the MAC.
    ASSERT_EQ(TorvHardRkGetKsfHmac(&m, 2052, buffer, 64, &macLen), 0u);
    EXPECT_EQ(macLen, 32u);
    EXPECT_EQ(memcmp(buffer, data, 64), 0);
    unsigned char mac[32];
    unsigned int len = 0;
    HMAC(EVP_sha256(), srk.data() + 32, 32, data, 64, mac, &len);
    EXPECT_EQ(memcmp(buffer + 64, mac, 32), 0);
    EXPECT_EQ(buffer[96], 0xEE);

    // Through the hardware key itself
    Bytes hw(200);
    uint32_t hwLen = 200;
    ASSERT_EQ(TorvEncByHrk(&m, plain.data(), 50, hw.data(), &hwLen), 0u);
    // 78 = 50 + 28, the same 28-byte overhead the SRK cipher has over its 128 bytes.
    EXPECT_EQ(hwLen, 78u);
    Bytes hwBack(200);
    uint32_t hwBackLen = 200;
    ASSERT_EQ(TorvDecByHrk(&m, hw.data(), hwLen, hwBack.data(), &hwBackLen), 0u);
    hwBack.resize(hwBackLen);
    EXPECT_EQ(hwBack, plain);

    // RmvFree takes the key out of both list and fake hardware, releases every handle and nulls
    // persistData.
    TorvKsfHardRkRmvFree(&m);
    EXPECT_EQ(TorvHardRkCount(), 0);
    EXPECT_TRUE(softhsm::S().hardware.empty());
    EXPECT_EQ(softhsm::S().liveHandles, 0);
    EXPECT_EQ(m.persistData, nullptr);
}

TEST_F(KeylibHardRk, ReferenceCountsOfLoadsAndUnloads) {
    KsfHardRk made = {};
    ASSERT_EQ(TorvHardRkNew(&made), 0u);
    ASSERT_EQ(TorvKsfHardRkUnloadFree(&made), 0u);  // out of the list, still in the hardware
    EXPECT_EQ(TorvHardRkCount(), 0);
    EXPECT_EQ(softhsm::S().hardware.size(), 1u);
    // Unloading also clears flag, and the log reports refCount 0.
    EXPECT_EQ(made.flag, 0u);
    EXPECT_TRUE(Logged("Unload hardware rk ret 0, refCount is 0."));
}

TEST_F(KeylibHardRk, LoadTwiceUnloadTwice) {
    KsfHardRk made = {};
    ASSERT_EQ(TorvHardRkNew(&made), 0u);
    KsfHardRk a = {}, b = {};
    // FillKsfHardRk copies made into two separate members; the SRK is read while made still
    // exists.
    ASSERT_EQ(FillKsfHardRk(&made, &a), 0u);
    ASSERT_EQ(FillKsfHardRk(&made, &b), 0u);
    Bytes srk = Srk(made);
    ASSERT_EQ(TorvKsfHardRkUnloadFree(&made), 0u);
    // The unload count is taken after made's unload, so later checks count only a and b.
    int unloadsBefore = softhsm::S().calls[softhsm::kUnload];

    // Two loads of the same key make one hardware load and one list entry with two references.
    ASSERT_EQ(TorvHardRkLoad(&a), 0u);
    ASSERT_EQ(TorvHardRkLoad(&b), 0u);
    EXPECT_EQ(TorvHardRkCount(), 1);
    EXPECT_EQ(SearchHardRk(&a, nullptr)->refCount, 2u);
    EXPECT_EQ(softhsm::S().calls[softhsm::kLoadKey], 1);
    uint8_t clear[128];
    ASSERT_EQ(GetAllKey(&a, clear), 0u);
    EXPECT_EQ(Bytes(clear, clear + 128), srk);  // the same SRK after a reload

    // The first unload only drops the count to 1; the second performs the single hardware unload.
    ASSERT_EQ(TorvKsfHardRkUnloadFree(&a), 0u);
    EXPECT_EQ(TorvHardRkCount(), 1);
    EXPECT_EQ(SearchHardRk(&b, nullptr)->refCount, 1u);
    EXPECT_EQ(softhsm::S().calls[softhsm::kUnload], unloadsBefore);
    ASSERT_EQ(TorvKsfHardRkUnloadFree(&b), 0u);
    EXPECT_EQ(softhsm::S().calls[softhsm::kUnload], unloadsBefore + 1);
    EXPECT_EQ(TorvHardRkCount(), 0);
    EXPECT_EQ(softhsm::S().liveHandles, 0);
}

TEST_F(KeylibHardRk, CloneAddsAReference) {
    KsfHardRk m = {}, copy = {};
    ASSERT_EQ(TorvHardRkNew(&m), 0u);
    ASSERT_EQ(TorvHardRkCloneMember(&m, &copy), 0u);
    // The clone owns its own persistData buffer while sharing the list entry.
    EXPECT_NE(copy.persistData, m.persistData);
    EXPECT_EQ(SearchHardRk(&m, nullptr)->refCount, 2u);
    KsfHardRk none = {}, target = {};
    EXPECT_EQ(TorvHardRkCloneMember(&none, &target), 0u);  // flag 0: nothing to do
    KsfHardRk moved = {};
    // The assignment moves the contents, nulling copy's pointer so only moved owns them.
    TorvAssignKsfHardRk(&copy, &moved);
    EXPECT_EQ(copy.persistData, nullptr);
    TorvKsfHardRkRmvFree(&moved);  // drops one reference
    EXPECT_EQ(SearchHardRk(&m, nullptr)->refCount, 1u);
    EXPECT_EQ(softhsm::S().hardware.size(), 1u);
    // Freeing the last reference removes the key from the fake hardware.
    TorvKsfHardRkRmvFree(&m);
    EXPECT_TRUE(softhsm::S().hardware.empty());
    EXPECT_TRUE(Logged("Remove hardware rk ret 0, refCount is 0."));
}

// A member with flag 0 only has its buffers released: the fake sees no unload or remove, and
// UnloadFree also zeroes srkCipherLen.
TEST_F(KeylibHardRk, MemberWithoutFlagIsOnlyReleased) {
    KsfHardRk m = {};
    m.persistData = static_cast<uint8_t *>(NeritBuffClone("abcd", 4));
    m.persistLen = 4;
    m.srkCipher = static_cast<uint8_t *>(NeritBuffClone("efgh", 4));
    m.srkCipherLen = 4;
    EXPECT_EQ(TorvKsfHardRkUnloadFree(&m), 0u);
    EXPECT_EQ(m.persistData, nullptr);
    EXPECT_EQ(m.srkCipherLen, 0u);
    KsfHardRk n = {};
    n.persistData = static_cast<uint8_t *>(NeritBuffClone("abcd", 4));
    n.persistLen = 4;
    TorvKsfHardRkRmvFree(&n);
    EXPECT_EQ(n.persistData, nullptr);
    EXPECT_EQ(softhsm::S().calls[softhsm::kUnload] + softhsm::S().calls[softhsm::kRemove], 0);
}

TEST_F(KeylibHardRk, UnknownKeyGives290) {
    // flag 1 with persistData naming no listed key: every call below answers 290.
    KsfHardRk stranger = {};
    uint8_t blob[4] = {1, 2, 3, 4};
    stranger.flag = 1;
    stranger.persistData = blob;
    stranger.persistLen = 4;
    stranger.srkCipher = blob;
    stranger.srkCipherLen = 4;
    uint8_t iv[16] = {}, out[64];
    NeritBuff in = {blob, 4};
    uint32_t outLen = 64;
    EXPECT_EQ(TorvEncBySrk(&stranger, 9, iv, 16, &in, out, &outLen), 290u);
    EXPECT_TRUE(Logged("GetAllKey rk not found"));
    EXPECT_EQ(TorvEncByHrk(&stranger, blob, 4, out, &outLen), 290u);
    EXPECT_EQ(TorvHardRkReEncSrk(&stranger), 290u);
    EXPECT_TRUE(Logged("TorvHardRkReEncSrk rk not found"));
    KsfHardRk target = {};
    EXPECT_EQ(TorvHardRkCloneMember(&stranger, &target), 290u);
    uint32_t macLen = 0;
    uint8_t buffer[128] = {};
    EXPECT_EQ(TorvHardRkGetKsfHmac(&stranger, 2052, buffer, 64, &macLen), 290u);
}

TEST_F(KeylibHardRk, FailedCreationLeavesNothing) {
    // A failure at kEncExtra or kEnc leads to one hardware remove, kCipherLen or kNewKey to none;
    // every case leaves hardware, list and handles empty.
    struct {
        softhsm::Slot slot;
        int removeCalls;
    } cases[] = {
        {softhsm::kCipherLen, 0}, {softhsm::kNewKey, 0}, {softhsm::kEncExtra, 1}, {softhsm::kEnc, 1},
    };
    for (const auto &c : cases) {
        softhsm::Reset();
        // The fake is reset inside the loop, so counts and failure flags start clean for each
        // case.
        softhsm::S().fail[c.slot] = true;
        KsfHardRk m = {};
        m.persistData = static_cast<uint8_t *>(NeritBuffClone("old", 3));  // wiped and released as well
        m.persistLen = 3;
        EXPECT_NE(TorvHardRkNew(&m), 0u) << c.slot;
        EXPECT_EQ(softhsm::S().calls[softhsm::kRemove], c.removeCalls) << c.slot;
        EXPECT_EQ(TorvHardRkCount(), 0) << c.slot;
        EXPECT_TRUE(softhsm::S().hardware.empty()) << c.slot;
        EXPECT_EQ(softhsm::S().liveHandles, 0) << c.slot;
        EXPECT_EQ(m.persistData, nullptr) << c.slot;
        EXPECT_EQ(m.flag, 0u) << c.slot;
    }
    // 77 is the code the fake returns for a forced failure, passed through into the logs.
    EXPECT_TRUE(Logged("Get new TorvHardRkMem failed, ret 77"));
    EXPECT_TRUE(Logged("NeritHwNewRootKey failed 77"));
}

TEST_F(KeylibHardRk, FailedLoadUnloadsItsHandle) {
    // keep is a copy, and unloading m takes the key out of the list, so loading keep must go to
    // the hardware.
    KsfHardRk m = {}, keep = {};
    ASSERT_EQ(TorvHardRkNew(&m), 0u);
    ASSERT_EQ(FillKsfHardRk(&m, &keep), 0u);
    ASSERT_EQ(TorvKsfHardRkUnloadFree(&m), 0u);
    softhsm::S().fail[softhsm::kDec] = true;
    int unloads = softhsm::S().calls[softhsm::kUnload];
    // A failure at the decryption step returns the fake's 77 and unloads the handle it had loaded.
    EXPECT_EQ(TorvHardRkLoad(&keep), 77u);
    EXPECT_TRUE(Logged("HardRkLoadNewHardRkMem NeritTorvHwDecData() failed 77"));
    EXPECT_EQ(softhsm::S().calls[softhsm::kUnload], unloads + 1);
    EXPECT_EQ(softhsm::S().liveHandles, 0);
    EXPECT_EQ(TorvHardRkCount(), 0);
    softhsm::S().fail[softhsm::kDec] = false;
    softhsm::S().fail[softhsm::kDecExtra] = true;
    EXPECT_EQ(TorvHardRkLoad(&keep), 1u);  // no decryption extra data
    // Releases keep's buffers.
    TorvKsfHardRkUnloadFree(&keep);
}

TEST_F(KeylibHardRk, ReEncryptedSrkStaysTheSame) {
    KsfHardRk m = {};
    ASSERT_EQ(TorvHardRkNew(&m), 0u);
    Bytes srk = Srk(m);
    Bytes oldCipher(m.srkCipher, m.srkCipher + m.srkCipherLen);
    // With kCipherLen failing, re-encryption still answers 0 and keeps the old cipher byte for
    // byte.
    softhsm::S().fail[softhsm::kCipherLen] = true;
    EXPECT_EQ(TorvHardRkReEncSrk(&m), 0u);  // a failure keeps the old cipher and still answers 0
    EXPECT_EQ(Bytes(m.srkCipher, m.srkCipher + m.srkCipherLen), oldCipher);
    softhsm::S().fail[softhsm::kCipherLen] = false;
    ASSERT_EQ(TorvHardRkReEncSrk(&m), 0u);
    // A successful run gives a new cipher that the fake opens to the same SRK, and the list is
    // found through it.
    EXPECT_NE(Bytes(m.srkCipher, m.srkCipher + m.srkCipherLen), oldCipher);
    EXPECT_EQ(Srk(m), srk);
    ASSERT_NE(SearchHardRk(&m, nullptr), nullptr);  // the list follows the new cipher
    uint8_t clear[128];
    ASSERT_EQ(GetAllKey(&m, clear), 0u);
    EXPECT_EQ(Bytes(clear, clear + 128), srk);
    TorvKsfHardRkRmvFree(&m);
}

TEST_F(KeylibHardRk, SrksFollowANewMask) {
    KsfHardRk m = {};
    ASSERT_EQ(TorvHardRkNew(&m), 0u);
    Bytes srk = Srk(m);
    // Data is unprotected under the old mask, the mask is replaced, and then protected again; the
    // SRK reads the same.
    ASSERT_EQ(TorvUnprotectDataForMaskedKey(), 0u);
    UninitMaskCode();
    ASSERT_EQ(InitMaskCode(), 0u);
    ASSERT_EQ(TorvProtectDataForMaskedKey(), 0u);
    uint8_t clear[128];
    ASSERT_EQ(GetAllKey(&m, clear), 0u);
    EXPECT_EQ(Bytes(clear, clear + 128), srk);
    UninitMaskCode();
    // With no mask, protecting and GetAllKey both answer 1; the mask is restored before the member
    // is freed.
    EXPECT_EQ(TorvProtectDataForMaskedKey(), 1u);
    EXPECT_EQ(GetAllKey(&m, clear), 1u);
    ASSERT_EQ(InitMaskCode(), 0u);
    TorvKsfHardRkRmvFree(&m);
}

TEST_F(KeylibHardRk, UninitUnloadsWhatIsLeft) {
    KsfHardRk m = {}, extra = {};
    ASSERT_EQ(TorvHardRkNew(&m), 0u);
    // The clone gives one key two references.
    ASSERT_EQ(TorvHardRkCloneMember(&m, &extra), 0u);
    // Uninit with a listed key logs its 2 references, unloads once, calls the key-manager uninit
    // once, and leaves no handles; the count then reads -1.
    EXPECT_EQ(TorvHardRkUninit(), 0u);
    EXPECT_TRUE(Logged("TorvHardRkUninit hardware root key exist [2] (should be unloaded)"));
    EXPECT_EQ(softhsm::S().calls[softhsm::kUnload], 1);
    EXPECT_EQ(softhsm::S().calls[softhsm::kUninit], 1);
    EXPECT_EQ(softhsm::S().liveHandles, 0);
    EXPECT_EQ(TorvHardRkCount(), -1);
    // without a list (software mode) hardware keys cannot be made or loaded
    KsfHardRk again = {};
    // With no list, New fails and Load answers 55.
    EXPECT_NE(TorvHardRkNew(&again), 0u);
    EXPECT_EQ(TorvHardRkLoad(&m), 55u);
    // Releases the member buffers left after uninit.
    TorvKsfHardRkUnloadFree(&m);
    TorvKsfHardRkUnloadFree(&extra);
    // A forced kUninit failure is passed through as 77 and logged.
    softhsm::S().fail[softhsm::kUninit] = true;
    EXPECT_EQ(TorvHardRkUninit(), 77u);
    EXPECT_TRUE(Logged("NeritHwUninitKeyMgr failed with 77"));
}
