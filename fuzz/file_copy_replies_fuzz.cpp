// The appliance's file-copy replies as the file-copy client reads them: the relation list (and
// its ids of one remote device), the task start's id and the task query's status. Any JSON must
// give usable relation ids and device id (or none), a task id that is a safe URL segment (or
// none) and a status (or none), without a crash.
//
// Input: a JSON text, handed to each of the three readers as the reply's "data".
#include <stdint.h>
#include <stdlib.h>

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include <json/json.h>

#include "appliance/FileCopyRest.h"
#include "appliance/RestText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Json::CharReaderBuilder builder;
    builder["stackLimit"] = 64;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value value;
    std::string errors;
    const char* text = reinterpret_cast<const char*>(data);
    try {
        if (!reader->parse(text, text + size, &value, &errors)) {
            return 0;
        }
    } catch (const std::exception&) {
        return 0;  // nesting beyond the reader's limit: the REST layer refuses such a reply
    }
    for (bool direction : {false, true}) {
        CopyFileInfo relation;
        if (ScanFileCopyRelations(value, "OST_FS1", direction, relation) && !relation.id.empty()) {
            if (!ost_common::IsSafeUrlSegment(relation.id) || relation.remoteDeviceId == REMOTE_DEVICE_UNSET) {
                abort();
            }
        }
        std::vector<std::string> ids;
        if (ReadFileCopyRelationIds(value, "OST_FS1", direction, "2", ids)) {
            for (const std::string& id : ids) {
                if (!ost_common::IsSafeUrlSegment(id)) {
                    abort();
                }
            }
        }
    }
    std::string taskId;
    if (ReadStartedTaskId(value, taskId) && !ost_common::IsSafeUrlSegment(taskId)) {
        abort();
    }
    std::string progress;
    int32_t status = 0;
    (void)ReadFileCopyTaskStatus(value, progress, status);
    return 0;
}
