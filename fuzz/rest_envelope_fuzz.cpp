// Reply bodies of the appliance: the response envelope and the member-as-text reader.
#include <cstddef>
#include <cstdint>
#include <string>

#include "appliance/RestJson.h"
#include "appliance/RestfulFilesystemInteract.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string reply(reinterpret_cast<const char*>(data), size);
    RestfulFilesystemInteract client("user", "password");
    Json::Value result("untouched");
    std::string description = "before";
    int code = 77;
    int rc = client.ParseResponse(reply, result, description, code);
    if (rc != 0 && code == 0) {
        __builtin_trap();  // a failure never reports success's code
    }
    if (rc == 0 && code != 0) {
        __builtin_trap();
    }
    Json::Value root;
    if (ost_common::ParseJsonText(reply, root) == ost_common::JsonParse::OK && root.isObject()) {
        for (const std::string& name : root.getMemberNames()) {
            std::string text = "before";
            if (!ost_common::ReadMemberAsText(root, name.c_str(), text) && text != "before") {
                __builtin_trap();  // a refused member leaves the caller's text alone
            }
        }
    }
    return 0;
}
