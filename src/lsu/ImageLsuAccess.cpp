/*
 * Resolves a host LSU reference to a mounted VelmoraLSU one step at a time: the server handle,
 * then the LSU by its bounded name, then its class, then the mount. ResolveImageLsu reports the
 * step that stopped it as an LsuStep. LookUpMountedLsu turns that step into the status and record
 * the entry point chose in its LsuLookup. `quiet` is passed through to the mount and lowers every
 * failure record to DBG.
 */
#include "lsu/ImageLsuAccess.h"

#include <cstring>

#include "lsu/LSU.h"
#include "common/Log.h"
#include "base/TestSeams.h"
#include "lsu/VelmoraLSU.h"
#include "lsu/VelmoraStorageServer.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"

std::string HostLsuName(const stsp_lsu_t* lsu)
{
    // strnlen bounds the name by its field, so a name that fills the field with no terminating
    // null still gives at most sizeof(lsu_name) bytes.
    return std::string(lsu->lsu_name, strnlen(lsu->lsu_name, sizeof(lsu->lsu_name)));
}

int MountLsuForImages(VelmoraLSU& lsu, bool quiet)
{
    return lsu.MountLSU(quiet);
}

LsuStep ResolveImageLsu(const stsp_lsu_t* lsu, LSU** found, VelmoraLSU** velmora, bool quiet)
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
        // A missing LSU counts as NotFound only when the server holds an LSU list. A
        // VelmoraStorageServer without one never reached its appliance, so whether the LSU exists
        // is unknown. A server of any other class always gives NotFound.
        return server != nullptr && !server->HasLsuList() ? LsuStep::Unreachable : LsuStep::NotFound;
    }
    *found = match;
    VelmoraLSU* ours = dynamic_cast<VelmoraLSU*>(match);
    if (ours == nullptr) {
        return LsuStep::NotVelmora;
    }
    *velmora = ours;
    if (MountLsuForImages(*ours, quiet) != 0) {
        return LsuStep::MountFailed;
    }
    // The seam runs only after a successful mount.
    RunTestSeam(GetTestSeams().afterMountCheck);
    return LsuStep::Ok;
}

namespace {

// The name of a status in records, so that a record says what its entry point answers.
const char* StatusName(int status)
{
    switch (status) {
    case STS_EINVAL:
        return "STS_EINVAL";
    case STS_ENOENT:
        return "STS_ENOENT";
    case STS_EINTERNAL:
        return "STS_EINTERNAL";
    // Any other status is named STS_ERROR in records.
    default:
        return "STS_ERROR";
    }
}

}  // namespace

int LookUpMountedLsu(const LsuLookup& call, const stsp_lsu_t* lsu, VelmoraLSU** found, LsuStep* step)
{
    const std::string lsuName = HostLsuName(lsu);
    LSU* any = nullptr;
    *step = ResolveImageLsu(lsu, &any, found, call.quiet);
    switch (*step) {
    case LsuStep::NoServer:
        LOG_LOOK_UP_FAILURE(call.quiet, "%s STS_EINTERNAL: Storage server handle is null for %s", call.entry, call.subject.c_str());
        return STS_EINTERNAL;
    case LsuStep::Unreachable:
        // Whether the LSU holds the image is not known: "no entry" would be read as gone.
        LOG_LOOK_UP_FAILURE(call.quiet, "%s STS_EINTERNAL: Failed to reach the storage server for LSU %s", call.entry, lsuName.c_str());
        return STS_EINTERNAL;
    case LsuStep::NotFound:
        LOG_LOOK_UP_FAILURE(call.quiet, "%s %s: %s %s", call.entry, StatusName(call.notFound), call.notFoundText, lsuName.c_str());
        return call.notFound;
    case LsuStep::NotVelmora:
        LOG_LOOK_UP_FAILURE(call.quiet, "%s STS_EINTERNAL: Failed to convert LSU %s", call.entry, lsuName.c_str());
        return STS_EINTERNAL;
    case LsuStep::MountFailed:
        LOG_LOOK_UP_FAILURE(call.quiet, "%s %s: Failed to mount LSU %s", call.entry, StatusName(call.mountFailed), lsuName.c_str());
        return call.mountFailed;
    case LsuStep::Ok:
        break;
    }
    return STS_EOK;
}
