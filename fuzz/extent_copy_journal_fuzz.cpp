// Lines of an extent-copy relation journal as the LSU's partner query reads them: any bytes give
// a set, and only lines of the file system asked for, naming this appliance (by its device id or,
// in the older form, by its storage server's host), add to it; lines that a "moved" line names as
// taken over add nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "copy/ExtentCopyRelations.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> lines;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    int asked = 0;
    auto deviceIdOf = [&asked](std::string& id) {
        ++asked;
        id = "SIMDEV0000000A";
        return true;
    };
    ExtentCopyRelationSet found;
    if (ExtentCopyRelationsInLines(lines, "127.0.0.11", "OST_FS1", deviceIdOf, found) != 0) {
        __builtin_trap();  // the device id is known
    }
    // Each id taken is a field of the input.
    for (const std::string& id : found.recorded) {
        if (id.empty() || text.find(id) == std::string::npos) {
            __builtin_trap();
        }
    }
    if (found.recorded.size() + found.creations.size() > lines.size()) {
        __builtin_trap();
    }
    // Without a device id, only lines of the current form that name the file system fail.
    ExtentCopyRelationSet withoutDevice;
    bool failed = ExtentCopyRelationsInLines(lines, "127.0.0.11", "OST_FS1",
                                             [](std::string&) { return false; }, withoutDevice) != 0;
    if (failed && asked == 0) {
        __builtin_trap();
    }
    return 0;
}
