/*
 * Resolves a host LSU reference to the server's LSU object and mounts its file system for image
 * work. ResolveImageLsu runs the steps in a fixed order (server handle, lookup by name, cast to
 * VelmoraLSU, mount) and stops at the first that fails, reporting it as an LsuStep.
 * LookUpMountedLsu turns that step into a status and an error log line tagged with the calling
 * entry point. Both output pointers are cleared first, so an early failure never leaves a stale
 * value behind.
 */
#include "ImageLsuAccess.h"

#include <cstring>

#include "LSU.h"
#include "Log.h"
#include "TestSeams.h"
#include "VelmoraLSU.h"
#include "VelmoraStorageServer.h"
#include "sts_status.h"
#include "stsp_handles.h"

std::string HostLsuName(const stsp_lsu_t* lsu)
{
    // strnlen is bounded by the field size, so a name that fills the array without a terminator
    // yields at most that many bytes and never reads past the field.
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
    // Both the handle and its server must be present before any lookup is tried.
    if (handle == nullptr || handle->server == nullptr) {
        return LsuStep::NoServer;
    }
    LSUDefinition definition;
    definition.name = HostLsuName(lsu);
    LSU* match = handle->server->GetLSU(&definition);
    if (match == nullptr) {
        VelmoraStorageServer* server = dynamic_cast<VelmoraStorageServer*>(handle->server);
        // A missing LSU is reported as Unreachable only when the server is a VelmoraStorageServer
        // without an LSU list; any other server, or one that has a list, gives NotFound.
        return server != nullptr && !server->HasLsuList() ? LsuStep::Unreachable : LsuStep::NotFound;
    }
    *found = match;
    VelmoraLSU* ours = dynamic_cast<VelmoraLSU*>(match);
    if (ours == nullptr) {
        return LsuStep::NotVelmora;
    }
    *velmora = ours;
    // The mount comes after `found` and `velmora` are set, so on MountFailed the caller still
    // holds both pointers.
    if (MountLsuForImages(*ours) != 0) {
        return LsuStep::MountFailed;
    }
    // The test seam runs only after a successful mount.
    RunTestSeam(GetTestSeams().afterMountCheck);
    return LsuStep::Ok;
}

int LookUpMountedLsu(const char* entry, const stsp_lsu_t* lsu, const std::string& imageName, int notFound,
                     LSU** found, LsuStep* step)
{
    // The name is taken up front because several failure branches log it.
    const std::string lsuName = HostLsuName(lsu);
    VelmoraLSU* velmora = nullptr;
    *step = ResolveImageLsu(lsu, found, &velmora);
    switch (*step) {
    case LsuStep::NoServer:
        LOGGER_ERR("%s STS_EINTERNAL: Storage server handle is null for image file <%s>", entry, imageName.c_str());
        return STS_EINTERNAL;
    case LsuStep::Unreachable:
        // Whether the LSU holds the image is not known: "no entry" would be read as gone.
        LOGGER_ERR("%s STS_EINTERNAL: Failed to reach the storage server for LSU %s", entry, lsuName.c_str());
        return STS_EINTERNAL;
    case LsuStep::NotFound:
        LOGGER_ERR("%s STS_ENOENT: Failed to get LSU %s", entry, lsuName.c_str());
        // Only this branch returns the caller's own `notFound` status; every other failed step
        // gives STS_EINTERNAL.
        return notFound;
    case LsuStep::NotVelmora:
        LOGGER_ERR("%s STS_EINTERNAL: Failed to convert LSU %s", entry, lsuName.c_str());
        return STS_EINTERNAL;
    case LsuStep::MountFailed:
        LOGGER_ERR("%s STS_EINTERNAL: Failed to mount LSU %s", entry, lsuName.c_str());
        return STS_EINTERNAL;
    case LsuStep::Ok:
        break;
    }
    return STS_EOK;
}
