// Encrypted files (records of tag, length, value) through GilpFileDecrypt and the key lookup by file;
// the input's first 112 bytes also as a stream header, its rest as the stream's cipher bytes.
#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "gilp.h"
#include "gilp_fuzz_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    gilpfuzz::StartOnce();
    if (size > (1 << 20)) return 0;
    static const std::string src = gilpfuzz::Path("fuzz.enc"), dst = gilpfuzz::Path("fuzz.out");
    FILE *f = fopen(src.c_str(), "wb");
    if (f == nullptr) return 0;
    fwrite(data, 1, size, f);
    fclose(f);
    GilpFileDecrypt(gilpfuzz::kDomain, src.c_str(), dst.c_str(), nullptr);
    TorvMkInfo info;
    GilpGetMkDetailByCipherFile(src.c_str(), &info);
    if (size >= GILP_STREAM_HEADER_LEN) {
        std::vector<uint8_t> header(data, data + GILP_STREAM_HEADER_LEN);
        GilpCipherCtx *ctx = nullptr;
        if (GilpDecryptInit(gilpfuzz::kDomain, &ctx, header.data()) == 0) {
            std::vector<uint8_t> rest(data + GILP_STREAM_HEADER_LEN, data + size);
            std::vector<uint8_t> plain(rest.size() + 32);
            uint32_t len = (uint32_t)plain.size();
            if (!rest.empty()) GilpDecryptUpdate(&ctx, rest.data(), (uint32_t)rest.size(), plain.data(), &len);
            uint8_t tail[32];
            uint32_t tailLen = sizeof(tail);
            size_t macLen = rest.size() < 16 ? rest.size() : 16;
            GilpDecryptFinal(&ctx, rest.empty() ? nullptr : rest.data() + rest.size() - macLen, (uint32_t)macLen, tail,
                             &tailLen);
        }
        GilpFreeCipherCtx(&ctx);
    }
    return 0;
}
