// Lines of storageIpList.txt and usefulIp.txt: every address taken must be one that is safe to
// put into a URL.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "appliance/ManageIp.h"
#include "appliance/RestText.h"

// Splits the input at line feeds, the last line running to the end, so an input ending in a line
// feed also yields an empty last line; each line goes through both IP readers with key K, and any
// address taken that IsSafeAddress rejects traps. The whole text is then resource-encoded, and a
// successful result holding a space, hash, carriage return, line feed or tab traps.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        std::vector<std::string> ips;
        ost_common::FillServerIPLists(ips, "K", line);
        for (const std::string& ip : ips) {
            if (!ost_common::IsSafeAddress(ip)) __builtin_trap();
        }
        std::string useful;
        ost_common::FillUsfulIP(useful, "K", line);
        if (!useful.empty() && !ost_common::IsSafeAddress(useful)) __builtin_trap();
        if (end == std::string::npos) break;
        start = end + 1;
    }
    std::string encoded;
    if (ost_common::EncodeResource(text, encoded)) {
        if (encoded.find_first_of(" #\r\n\t") != std::string::npos) __builtin_trap();
    }
    return 0;
}
