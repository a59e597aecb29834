// The mount listing parser and the exact mount confirmation over arbitrary listing text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "commands/MountListing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string listing(reinterpret_cast<const char*>(data), size);
    std::vector<ost_common::MountEntry> entries = ost_common::ParseMountListing(listing);
    for (const ost_common::MountEntry& entry : entries) {
        if (!ost_common::IsMountedAt(entries, entry.source, entry.mountPoint)) {
            __builtin_trap();  // every parsed entry confirms itself
        }
    }
    (void)ost_common::IsMountedAt(entries, "127.0.1.11:/OST_FS1", "/Velmora/127.0.0.11/OST_FS1/127.0.1.11/");
    return 0;
}
