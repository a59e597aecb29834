// The disk type (storage-server prefix) that the plug-in's own file name names.
#include <stdint.h>

#include "common/Log.h"
#include "entry/Velmora.h"

namespace {

const std::string kPluginPathMarker = "/usr/openv/lib/ost-plugins/libstspi";

}  // namespace

extern "C" std::string GetDiskType(const std::string& path)
{
    size_t marker = path.find(kPluginPathMarker);
    if (marker == std::string::npos) {
        return "";
    }
    // The type starts right behind the marker, wherever the marker stands in the path, and
    // ends at the first "MT.so" (else ".so") behind it.
    size_t start = marker + kPluginPathMarker.size();
    size_t end = path.find("MT.so", start);
    if (end == std::string::npos) {
        end = path.find(".so", start);
    }
    int32_t length = (end == std::string::npos) ? -1 : static_cast<int32_t>(end - start);
    LOGGER_DBG("GetDiskType startPos:%d, endPos:%d, length:%d", static_cast<int>(start),
               end == std::string::npos ? -1 : static_cast<int>(end), length);
    std::string type = (length < 0) ? path.substr(start) : path.substr(start, length);
    LOGGER_DBG("GetDiskType type:%s", type.c_str());
    return type;
}
