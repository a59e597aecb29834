// The appliance's file-system and replication-pair replies as the storage server turns them into
// LSUs: any JSON must give LSUs with sound figures and checked names, or none, without a crash.
//
// Input: a JSON text holding [file systems, replication pairs] (anything else is used as the
// file-system data with no pairs).
#include <stdint.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include <json/json.h>

#include "common/Common.h"
#include "lsu/VelmoraLSU.h"

namespace {

ServerInfo Server()
{
    ServerInfo s;
    s.serverIP = "127.0.0.11";
    s.host = "127.0.0.11";
    s.diskType = "Velmora";
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The LSU home directories are made under /Velmora/: only inside a scratch namespace.
    static const bool sandboxed = getenv("VELMORA_SANDBOX") != nullptr;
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
    Json::Value fileSystems = value;
    Json::Value pairs;
    if (value.isArray() && value.size() == 2 && value[0].isArray()) {
        fileSystems = value[0];
        pairs = value[1];
    }
    if (!fileSystems.isArray()) {
        return 0;
    }
    for (const Json::Value& record : fileSystems) {
        (void)SectorsToBytes(record.isObject() ? record["CAPACITY"] : record);
        VelmoraLSU lsu(Server());
        if (!sandboxed) {
            // Without a scratch /Velmora only the partner reading runs.
            (void)lsu.QueryReplicationpairInfo(pairs);
            continue;
        }
        if (lsu.RefreshLSU(record, pairs) != 0) {
            continue;
        }
        LSUInfo* info = lsu.RetrieveInfo();
        if (info->used > info->capacity || info->used != info->usedAgain || info->capacity != info->capacityAgain) {
            abort();
        }
        if (!ost_common::IsSafeName(info->ldef.name)) {
            abort();
        }
        if (info->sources.size() != info->sourceCount || info->targets.size() != info->targetCount) {
            abort();
        }
        for (const auto& partner : info->sources) {
            if (strnlen(partner.ls_server, sizeof partner.ls_server) == sizeof partner.ls_server) abort();
        }
        sts_lsu_info_v11_t out;
        VelmoraLSU::FillLsuInfo(nullptr, info, &out);
    }
    return 0;
}
