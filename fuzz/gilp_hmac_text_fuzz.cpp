// HMAC texts through GilpVerifyHmac and the key lookup by HMAC text; their first 44 bytes as the key
// description of a streaming HMAC.
#include <stdint.h>
#include <string.h>

#include <vector>

#include "gilp.h"
#include "gilp_fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    gilpfuzz::StartOnce();
    if (size > 4096) return 0;
    std::vector<uint8_t> text(data, data + size);
    static const uint8_t kData[] = "the data whose HMAC the text claims";
    GilpVerifyHmac(gilpfuzz::kDomain, kData, sizeof(kData) - 1, text.data(), (uint32_t)size);
    TorvMkInfo info;
    GilpGetMkDetailByHmacData(text.data(), (uint32_t)size, &info);
    if (size >= sizeof(GilpHmacAlgAttributes)) {
        GilpHmacAlgAttributes attr;
        memcpy(&attr, text.data(), sizeof(attr));
        GilpHmacCtx *ctx = nullptr;
        if (GilpHmacInit(gilpfuzz::kDomain, &attr, &ctx) == 0) {
            GilpHmacUpdate(&ctx, kData, sizeof(kData) - 1);
            uint8_t mac[64];
            uint32_t macLen = sizeof(mac);
            GilpHmacFinal(&ctx, mac, &macLen);
        }
        GilpFreeHmacCtx(&ctx);
    }
    return 0;
}
