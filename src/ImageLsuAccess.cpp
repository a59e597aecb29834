#include "ImageLsuAccess.h"

#include <cstring>

#include "LSU.h"
#include "TestSeams.h"
#include "VelmoraLSU.h"
#include "VelmoraStorageServer.h"
#include "stsp_handles.h"

std::string HostLsuName(const stsp_lsu_t* lsu)
{
    return std::string(lsu->lsu_name, strnlen(lsu->lsu_name, sizeof(lsu->lsu_name)));
}

int MountLsuForImages(VelmoraLSU& lsu)
{
    return lsu.MountLSU();
}

LsuStep ResolveImageLsu(const stsp_lsu_t* lsu, LSU** found, VelmoraLSU** velmora)
{
    *found = nullptr;
    *velmora = nullptr;
    stsp_server_handle_s* handle = lsu->server_handle;
    if (handle == nullptr || handle->server == nullptr) {
        return LsuStep::NoServer;
    }
    LSUDefinition definition;
    definition.name = HostLsuName(lsu);
    LSU* match = handle->server->GetLSU(&definition);
    if (match == nullptr) {
        VelmoraStorageServer* server = dynamic_cast<VelmoraStorageServer*>(handle->server);
        return server != nullptr && !server->HasLsuList() ? LsuStep::Unreachable : LsuStep::NotFound;
    }
    *found = match;
    VelmoraLSU* ours = dynamic_cast<VelmoraLSU*>(match);
    if (ours == nullptr) {
        return LsuStep::NotVelmora;
    }
    *velmora = ours;
    if (MountLsuForImages(*ours) != 0) {
        return LsuStep::MountFailed;
    }
    RunTestSeam(GetTestSeams().afterMountCheck);
    return LsuStep::Ok;
}
