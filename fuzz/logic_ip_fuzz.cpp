// Lines of file_mountIp.txt as an LSU reads its logic IPs: every IP taken must be a safe name
// and address without ":" or brackets, since it becomes an NFS source and a mount directory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <json/json.h>

#include "common/Common.h"
#include "common/NameCheck.h"
#include "lsu/VelmoraLSU.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static VelmoraLSU* lsu = [] {
        ServerInfo info;
        info.serverIP = "127.0.0.11";
        info.host = "127.0.0.11";
        VelmoraLSU* made = new VelmoraLSU(info);
        Json::Value fs;
        fs["NAME"] = "OST_FS1";
        fs["CAPACITY"] = "0";
        fs["AVAILABLECAPCITY"] = "0";
        (void)made->RefreshLSU(fs, Json::Value());  // the home directory may fail outside a sandbox
        return made;
    }();
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        lsu->FillLogicIPs(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    for (const std::string& ip : lsu->GetLogicIPs()) {
        if (!ost_common::IsSafeAddress(ip) || !ost_common::IsSafeName(ip) ||
            ip.find_first_of(":[]") != std::string::npos) {
            __builtin_trap();
        }
    }
    // Read anew each time, as the plug-in does.
    (void)lsu->QueryLogicIPsForLSU();
    return 0;
}
