/*
 * Provides the hardware key-manager callbacks that AddTo installs, all sharing g_state; every
 * callback except PersistLen first asks Fails, so a switched-on slot returns failCode. NewKey
 * derives a 32-byte key, files it in g_state.hardware under a 16-byte id and returns that id as
 * the persistent data, and LoadKey finds the id again. Both hand out a heap Handle that Unload or
 * Remove deletes, with liveHandles counting the open ones. Enc lays out IV, AES-256-GCM ciphertext
 * and tag, and Dec and the exported Open read that layout back.
 */
#include "soft_hsm.h"

#include <openssl/evp.h>
#include <string.h>

namespace softhsm {
namespace {

State g_state;
char g_extra[] = "soft-hsm-extra";
constexpr uint32_t kIdLen = 16;
// A 12-byte IV plus a 16-byte tag, so a 100-byte plaintext becomes a 128-byte blob.
constexpr uint32_t kOverhead = 12 + 16;

struct Handle {
    std::string id;
};

// The call is counted even when the slot then fails, so tests see attempts that were forced to
// fail.
bool Fails(Slot s) {
    ++g_state.calls[s];
    return g_state.fail[s];
}

std::array<uint8_t, 32> NewKeyBytes(uint32_t seed) {
    std::array<uint8_t, 32> k{};
    // The bytes depend only on the seed: seed 1 gives 132, 139, 146 and so on, wrapping at 256.
    for (size_t i = 0; i < k.size(); ++i) k[i] = (uint8_t)(seed * 131 + i * 7 + 1);
    return k;
}

uint32_t EncExtra(void **extra, uint32_t *len) {
    if (Fails(kEncExtra)) return g_state.failCode;
    *extra = g_extra;
    *len = sizeof(g_extra);
    return 0;
}
uint32_t DecExtra(void **extra, uint32_t *len) {
    if (Fails(kDecExtra)) return g_state.failCode;
    *extra = g_extra;
    *len = sizeof(g_extra);
    return 0;
}
uint32_t PersistLen() {
    ++g_state.calls[kPersistLen];
    return kIdLen;
}
uint32_t Init(const void *param, uint32_t len) {
    if (Fails(kInit)) return g_state.failCode;
    const uint8_t *p = static_cast<const uint8_t *>(param);
    // A null param stores an empty vector whatever len is.
    g_state.initParam.assign(p, p + (p ? len : 0));
    return 0;
}
uint32_t NewKey(uint8_t *persistent, uint32_t *len, void **handle) {
    if (Fails(kNewKey)) return g_state.failCode;
    // Fails is checked first, so a switched-on slot returns failCode even for bad arguments; a
    // buffer under 16 bytes gives 1.
    if (persistent == nullptr || len == nullptr || *len < kIdLen || handle == nullptr) return 1;
    // This counter lives outside g_state, so Reset does not restart it and later keys get new ids.
    static uint32_t serial = 0;
    ++serial;
    std::string id(kIdLen, '\0');
    for (uint32_t i = 0; i < kIdLen; ++i) id[i] = (char)(0xA0 + serial + i);
    g_state.hardware[id] = NewKeyBytes(serial);
    memcpy(persistent, id.data(), kIdLen);
    *len = kIdLen;
    *handle = new Handle{id};
    ++g_state.liveHandles;
    return 0;
}
uint32_t LoadKey(const uint8_t *persistent, uint32_t len, void **handle) {
    if (Fails(kLoadKey)) return g_state.failCode;
    std::string id(reinterpret_cast<const char *>(persistent), len);
    // An id of another length is simply not found and gives 2.
    if (g_state.hardware.count(id) == 0) return 2;
    *handle = new Handle{id};
    ++g_state.liveHandles;
    return 0;
}
uint32_t CipherLen(uint32_t plain, uint32_t *cipher) {
    if (Fails(kCipherLen)) return g_state.failCode;
    *cipher = plain + kOverhead + g_state.extraCipherLen;
    return 0;
}
uint32_t Enc(void *handle, void *extra, uint32_t extraLen, NeritHwData *data) {
    if (Fails(kEnc)) return g_state.failCode;
    auto *h = static_cast<Handle *>(handle);
    // extra must be the same pointer and length EncExtra hands out, otherwise 3.
    if (h == nullptr || extra != g_extra || extraLen != sizeof(g_extra)) return 3;
    if (*data->outputLen < data->inputLen + kOverhead) return 4;
    const auto &key = g_state.hardware.at(h->id);
    uint8_t *iv = data->output;
    // Each byte advances the shared counter, so each call uses 12 steps and no two calls repeat an
    // IV until Reset.
    for (int i = 0; i < 12; ++i) iv[i] = (uint8_t)(++g_state.ivCounter * 17 + i);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), iv) == 1 &&
              EVP_EncryptUpdate(ctx, data->output + 12, &n, data->input, (int)data->inputLen) == 1 &&
              EVP_EncryptFinal_ex(ctx, data->output + 12 + n, &m) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, data->output + 12 + data->inputLen) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return 5;
    *data->outputLen = data->inputLen + kOverhead;
    return 0;
}
uint32_t Dec(void *handle, void *extra, uint32_t extraLen, NeritHwData *data) {
    if (Fails(kDec)) return g_state.failCode;
    auto *h = static_cast<Handle *>(handle);
    if (h == nullptr || extra != g_extra || extraLen != sizeof(g_extra)) return 3;
    std::vector<uint8_t> plain = Open(std::vector<uint8_t>(g_state.hardware.at(h->id).begin(),
                                                           g_state.hardware.at(h->id).end()),
                                      data->input, data->inputLen);
    // Failed authentication returns 6, and so does a valid 28-byte blob whose plaintext is empty.
    if (plain.empty() || *data->outputLen < plain.size()) return 6;
    memcpy(data->output, plain.data(), plain.size());
    *data->outputLen = (uint32_t)plain.size();
    return 0;
}
uint32_t Unload(void *handle) {
    if (Fails(kUnload)) return g_state.failCode;
    // The key stays in hardware, so LoadKey can reopen the same id.
    delete static_cast<Handle *>(handle);
    --g_state.liveHandles;
    return 0;
}
uint32_t Remove(void *handle) {
    if (Fails(kRemove)) return g_state.failCode;
    auto *h = static_cast<Handle *>(handle);
    // After this, LoadKey for the id returns 2 and KeyOf returns empty.
    g_state.hardware.erase(h->id);
    delete h;
    --g_state.liveHandles;
    return 0;
}
uint32_t Uninit() {
    if (Fails(kUninit)) return g_state.failCode;
    return 0;
}

}  // namespace

State &S() { return g_state; }
// Clears counts, fail flags, keys and ivCounter, and restores failCode 77.
void Reset() { g_state = State(); }

void AddTo(NeritCallbackTable &t) {
    t.hwGetEncExtraData = EncExtra;
    t.hwGetDecExtraData = DecExtra;
    t.hwGetPersistentDataLen = PersistLen;
    t.hwInitKeyMgr = Init;
    t.hwNewRootKey = NewKey;
    t.hwLoadRootKey = LoadKey;
    t.hwGetCipherLen = CipherLen;
    t.hwEncData = Enc;
    t.hwDecData = Dec;
    t.hwUnloadKey = Unload;
    t.hwRemoveKey = Remove;
    t.hwUninitKeyMgr = Uninit;
}

std::vector<uint8_t> KeyOf(const uint8_t *id, uint32_t len) {
    auto it = g_state.hardware.find(std::string(reinterpret_cast<const char *>(id), len));
    if (it == g_state.hardware.end()) return {};
    return std::vector<uint8_t>(it->second.begin(), it->second.end());
}

std::vector<uint8_t> Open(const std::vector<uint8_t> &key, const uint8_t *blob, uint32_t len) {
    if (key.size() != 32 || len < kOverhead) return {};
    uint32_t dataLen = len - kOverhead;
    // Sixteen spare bytes give DecryptFinal room to write, and they are trimmed afterwards.
    std::vector<uint8_t> out(dataLen + 16);
    uint8_t tag[16];
    memcpy(tag, blob + 12 + dataLen, 16);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), blob) == 1 &&
              EVP_DecryptUpdate(ctx, out.data(), &n, blob + 12, (int)dataLen) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag) == 1 &&
              EVP_DecryptFinal_ex(ctx, out.data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) return {};
    out.resize(dataLen);
    return out;
}

}  // namespace softhsm
