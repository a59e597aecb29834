// Master-key files through TorvImportMkFileEx with the password of the seeds ("fuzz password").
// Inputs whose PBKDF2 counts are slow but still allowed are skipped; counts above the limit stay in,
// since the importer refuses them before deriving anything.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "torv_fuzz_start.h"
#include "torv_mkf.h"

namespace {
uint32_t Be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    torvfuzz::StartOnce(1);
    if (size > 64 * 1024) return 0;
    if (size >= 32 + 68) {
        uint32_t enc = Be32(data + 32 + 8), mac = Be32(data + 32 + 64);
        if ((enc > 4096 && enc <= 10000000) || (mac > 4096 && mac <= 10000000)) return 0;
    }
    static const std::string file = torvfuzz::Path("input.mkf");
    FILE *f = fopen(file.c_str(), "wb");
    if (f == nullptr) return 0;
    if (size > 0) fwrite(data, 1, size, f);
    fclose(f);
    static const uint8_t kPassword[] = "fuzz password";
    TorvImportMkFileEx(file.c_str(), kPassword, sizeof(kPassword) - 1);
    return 0;
}
