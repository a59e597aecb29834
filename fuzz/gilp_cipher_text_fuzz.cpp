// Cipher texts (header, cipher bytes, HMAC text) through GilpDecrypt, the header check and the key
// lookup by header.
#include <stdint.h>

#include <vector>

#include "gilp.h"
#include "gilp_fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    gilpfuzz::StartOnce();
    if (size > (1 << 20)) return 0;
    std::vector<uint8_t> text(data, data + size);  // exact bounds for the sanitizers
    std::vector<uint8_t> plain(size + 1);
    uint32_t len = (uint32_t)plain.size();
    GilpDecrypt(gilpfuzz::kDomain, text.data(), (uint32_t)size, plain.data(), &len);
    GilpCipherHeader header;
    GilpGetCipherHeaderV1(text.data(), (uint32_t)size, &header);
    if (size >= GILP_CIPHER_HEADER_LEN) {
        TorvMkInfo info;
        GilpGetMkDetailByBodCipherHeader(text.data(), &info);
    }
    return 0;
}
