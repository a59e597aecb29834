// Password texts through GilpVerifyPwd.
#include <stdint.h>

#include <vector>

#include "gilp.h"
#include "gilp_fuzz_host.h"

// Feeds each input of up to 4096 bytes as a password text to GilpVerifyPwd, checked against the
// fixed password without its terminating zero.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    gilpfuzz::StartOnce();
    if (size > 4096) return 0;
    std::vector<uint8_t> text(data, data + size);
    static const uint8_t kPassword[] = "pass-3076";
    GilpVerifyPwd(kPassword, sizeof(kPassword) - 1, text.data(), (uint32_t)size);
    return 0;
}
