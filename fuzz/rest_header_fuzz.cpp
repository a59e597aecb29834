// Reply header lines as libcurl hands them over: status lines, headers and the session cookie.
#include <cstddef>
#include <cstdint>
#include <string>

#include "appliance/RestfulFilesystemInteract.h"
#include "appliance/RestText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    RestfulFilesystemInteract client("user", "password");
    // Each input line is one header line with its line feed, as the header callback gets it.
    std::string text(reinterpret_cast<const char*>(data), size);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        (void)RestfulFilesystemInteract::GetHeaderCallback(&line[0], 1, line.size(), &client);
        start = end;
    }
    if (client.ParseCookie(client.GetCookies()) == 0) {
        const std::string& cookie = client.GetSessionInfo().cookie;
        if (!ost_common::IsSafeHeaderValue(cookie)) {
            __builtin_trap();  // a cookie that could break a request header was taken
        }
    }
    for (const auto& entry : client.GetHeaderMap()) {
        for (const std::string& value : entry.second) {
            if (value.find_first_of("\r\n") != std::string::npos) {
                __builtin_trap();
            }
        }
    }
    return 0;
}
