// The extent copy between appliances (see ExtentCopy.h).
#include "ExtentCopy.h"

#include <cstring>

#include "EntryPointGuard.h"
#include "FileCopyTask.h"
#include "Image.h"
#include "ImageLsuAccess.h"
#include "ImageNames.h"
#include "Log.h"
#include "PendingDeletes.h"
#include "ProductConstants.h"
#include "StorageServer.h"
#include "VelmoraImage.h"
#include "Velmora.h"
#include "sts_status.h"

namespace {

const char* const RELATION_RESOURCE = "file_copy/";
const char* const FORCE_DELETE = "?forceDeleteOnDemandCfg=1";
const char* const IMAGE_FILE_SUFFIX = ":velmora_ost_img";

StorageServer* ServerOf(stsp_image_handle_t image)
{
    stsp_server_handle_s* handle = image->lsu.server_handle;
    return handle != nullptr ? handle->server : nullptr;
}

// "/" + name + ":" + date + ":velmora_ost_img", or "" when the names cannot be used.
std::string ImageFilePath(const sts_image_def_v10_t& idef)
{
    std::string name;
    std::string date;
    if (!ImageNamesFromHost(idef, name, date) || !AreSafeImageNames(name, date)) {
        return "";
    }
    return "/" + name + ":" + date + IMAGE_FILE_SUFFIX;
}

// The id of the relation from `localFs` towards `remoteFs` in `direction` on the appliance of
// `server`: 0 and the id ("" when there is none), or -1 when the query failed.
int FindRelation(ServerRestInfo& server, const std::string& localFs, const std::string& remoteFs,
                 bool direction, std::string& id)
{
    CopyFileInfo relation;
    if (QueryFileCopyRelationByLocalfilesystemName(server, localFs, remoteFs, relation, direction) != 0) {
        return -1;
    }
    id = relation.id;
    return 0;
}

// Removes the target image of a failed copy, or records it for removal after a later mount.
void RemoveTargetImage(stsp_image_handle_t target)
{
    int rc = stspi_delete_image_v11(&target->lsu, &target->image_def, 0);
    if (rc == STS_EOK || rc == STS_ENOENT) {
        return;  // removed, or recorded by the deletion itself
    }
    StorageServer* server = ServerOf(target);
    std::string host = server != nullptr ? server->GetServerInfo().host : std::string();
    AddDeleteImage(host, HostLsuName(&target->lsu), &target->image_def);
}

// The target's own definition, as its file holds it before the copy replaces the file (the
// host's definition when the file has no readable header).
sts_image_def_v10_t TargetHeader(stsp_image_handle_t target)
{
    sts_image_def_v10_t header;
    VelmoraImage* image = dynamic_cast<VelmoraImage*>(target->image);
    if (image == nullptr || !image->ReadHeader(&header)) {
        std::memcpy(&header, &target->image_def, sizeof(header));
    }
    return header;
}

// The copied file carries the source image's header: the target's own goes back in, and the
// target's handle moves onto the new file.
bool AdoptCopiedFile(stsp_image_handle_t target, const sts_image_def_v10_t& header)
{
    VelmoraImage* image = dynamic_cast<VelmoraImage*>(target->image);
    if (image == nullptr) {
        LOGGER_ERR("The target image of the extent copy is no image file");
        return false;
    }
    return image->AdoptReplacedFile(header);
}

}  // namespace

int CreateFileCopyDouble(stsp_image_handle_t source, stsp_image_handle_t target,
                         ExtentCopyRelations* made)
{
    ExtentCopyRelations local;
    ExtentCopyRelations& result = made != nullptr ? *made : local;
    result = ExtentCopyRelations();
    const std::string sourceLsu = HostLsuName(&source->lsu);
    const std::string targetLsu = HostLsuName(&target->lsu);
    LOGGER_DBG("sourceLSU %s, targetLSU %s", sourceLsu.c_str(), targetLsu.c_str());
    StorageServer* sourceServer = ServerOf(source);
    StorageServer* targetServer = ServerOf(target);
    if (sourceServer == nullptr || targetServer == nullptr) {
        LOGGER_ERR("Storage server handle is null for LSU <%s>",
                   (sourceServer == nullptr ? sourceLsu : targetLsu).c_str());
        return -1;
    }
    ServerRestInfo sourceInfo = sourceServer->GetServerInfo();
    ServerRestInfo targetInfo = targetServer->GetServerInfo();
    LOGGER_DBG("serverIp %s targtet serverIp %s ", sourceInfo.serverIP.c_str(), targetInfo.serverIP.c_str());

    // Relation 1, on the target appliance. One that exists already is used and left alone.
    // The appliance answers a file system without relations as a failed query: the relation
    // is then created, as when the query found none.
    std::string existing;
    (void)FindRelation(targetInfo, targetLsu, sourceLsu, true, existing);
    CreateFileCopyInfo info;
    if (existing.empty()) {
        info.copyDirect = 1;
        if (CreateFileCopyConfig(targetInfo, sourceInfo, targetLsu, sourceLsu, info) != 0) {
            LOGGER_ERR("Failed to CreateFileCopyConfig!");
            return -1;
        }
        result.madeOnTarget = true;
    }

    // Relation 2, on the source appliance.
    existing.clear();
    (void)FindRelation(sourceInfo, sourceLsu, targetLsu, false, existing);
    bool ok = true;
    if (existing.empty()) {
        info = CreateFileCopyInfo();
        info.copyDirect = 0;
        ok = CreateFileCopyConfig(sourceInfo, targetInfo, sourceLsu, targetLsu, info) == 0;
        if (ok) {
            result.madeOnSource = true;
            // The ids of the relations just made, for their removal however the copy ends.
            if (QueryFileCopyRelationIds(sourceInfo, sourceLsu, targetLsu, false, result.sourceRelationIds) != 0 ||
                result.sourceRelationIds.empty()) {
                LOGGER_WARN("The new file copy relation of %s is not listed; it is not removed afterwards.",
                            sourceLsu.c_str());
            }
        }
    }
    if (!ok) {
        LOGGER_ERR("Failed to CreateFileCopyConfig!");
        if (result.madeOnTarget) {
            // Nothing of a failed call stays configured on the appliances.
            StartFileCopyInfo task;
            task.localFileSystemName = sourceLsu;
            task.remoteFileSystemName = targetLsu;
            DeleteTargetFileCopy(target, task);
            result.madeOnTarget = false;
        }
        return -1;
    }
    LOGGER_DBG("Success to CreateFileCopyDouble!");
    return 0;
}

void DeleteTargetFileCopy(stsp_image_handle_t target, const StartFileCopyInfo& task)
{
    LOGGER_DBG("Enter to DeleteTargetFileCopy");
    StorageServer* server = ServerOf(target);
    if (server == nullptr) {
        return;
    }
    ServerRestInfo targetInfo = server->GetServerInfo();
    std::vector<std::string> ids;
    if (QueryFileCopyRelationIds(targetInfo, task.remoteFileSystemName, task.localFileSystemName, true, ids) != 0) {
        LOGGER_ERR("Failed to QueryFileCopyRelationByLocalfilesystemName!");
        return;
    }
    if (ids.empty()) {
        LOGGER_WARN("No file copy relation of %s to remove.", task.remoteFileSystemName.c_str());
        return;
    }
    for (const std::string& id : ids) {
        ServerInfo access = FileCopyServerInfo(targetInfo, true);
        (void)DeleteFileCopy(access, RELATION_RESOURCE + id);
    }
}

extern "C" int stspi_copy_extent_v11(stsp_image_handle_t target, sts_uint64_t /*targetOffset*/,
                                     stsp_image_handle_t source, sts_uint64_t sourceOffset,
                                     sts_uint64_t length, int /*flags*/, sts_uint64_t* bytesCopied)
try {
    if (target == nullptr || source == nullptr || bytesCopied == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("Enter to stspi_copy_extent, %ld, %d, %ld ", static_cast<long>(sourceOffset),
               static_cast<int>(length), static_cast<long>(*bytesCopied));
    ImageInfo* info = source->image != nullptr ? source->image->GetInfo() : nullptr;
    if (info == nullptr) {
        LOGGER_ERR("stspi_copy_extent_v11: the source image cannot be read");
        return -1;
    }
    LOGGER_DBG("imgsize %ld", static_cast<long>(info->idef.size));
    *bytesCopied = info->idef.size;

    ExtentCopyRelations made;
    if (CreateFileCopyDouble(source, target, &made) != 0) {
        LOGGER_ERR("Failed to CreateFileCopyDouble!");
        RemoveTargetImage(target);
        return -1;
    }

    StartFileCopyInfo task;
    task.compressEnable = false;
    task.localFileSystemName = HostLsuName(&source->lsu);
    task.remoteFileSystemName = HostLsuName(&target->lsu);
    task.localPath = ImageFilePath(source->image_def);
    task.remotePath = ImageFilePath(target->image_def);
    LOGGER_DBG("local Path : %s!", task.localPath.c_str());
    LOGGER_DBG("remote Path : %s!", task.remotePath.c_str());

    ServerRestInfo access = ServerOf(source)->GetServerInfo();
    std::string relationId;
    int copied = -1;
    if (task.localPath.empty() || task.remotePath.empty()) {
        LOGGER_ERR("Image names refused, nothing is copied");
    } else {
        const sts_image_def_v10_t header = TargetHeader(target);
        copied = CopyFileExcuteDup(task, access, relationId);
        if (copied == 0 && !AdoptCopiedFile(target, header)) {
            copied = -1;
        }
    }

    // Only the relations this call made are removed.
    for (const std::string& id : made.madeOnSource ? made.sourceRelationIds : std::vector<std::string>()) {
        ServerInfo sourceAccess = FileCopyServerInfo(access, true);
        (void)DeleteFileCopy(sourceAccess, RELATION_RESOURCE + id + FORCE_DELETE);
    }
    if (made.madeOnTarget) {
        DeleteTargetFileCopy(target, task);
    }

    if (copied != 0) {
        LOGGER_ERR("Failed to CopyFileExcuteDup!");
        RemoveTargetImage(target);
        return -1;
    }
    LOGGER_DBG("Success to stspi_copy_extent_v11!");
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_copy_extent_v11");
}
