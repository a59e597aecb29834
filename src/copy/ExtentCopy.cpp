// The extent copy between appliances (see ExtentCopy.h).
#include "copy/ExtentCopy.h"

#include <memory>

#include "copy/CopySourceName.h"
#include "copy/ExtentCopyTarget.h"
#include "appliance/FileCopyTask.h"
#include "image/Image.h"
#include "lsu/ImageLsuAccess.h"
#include "image/ImageNames.h"
#include "common/Log.h"
#include "lsu/PendingDeletes.h"
#include "common/ProductConstants.h"
#include "lsu/StorageServer.h"
#include "base/TestSeams.h"
#include "ost/sts_status.h"
#include "ost/stspi_entry_points.h"

namespace {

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

// Removes the target image of a failed copy, or records it for removal after a later mount;
// an image that took the target's name meanwhile (the target deleted or replaced) stays.
void RemoveTargetImage(stsp_image_handle_t target, const ExtentCopyTarget& staging)
{
    if (staging.TargetNameHolds() == ExtentCopyTarget::Holder::kAnotherOrNone) {
        LOGGER_WARN("The target image <%s> of a failed copy was deleted or replaced meanwhile: what bears its name "
                    "now stays", HostImageName(&target->image_def).c_str());
        return;
    }
    int rc = stspi_delete_image_v11(&target->lsu, &target->image_def, 0);
    if (rc == STS_EOK || rc == STS_ENOENT) {
        return;  // removed, or recorded by the deletion itself
    }
    StorageServer* server = ServerOf(target);
    std::string host = server != nullptr ? server->GetServerInfo().host : std::string();
    if (!AddDeleteImage(host, HostLsuName(&target->lsu), &target->image_def)) {
        LOGGER_ERR("The target image <%s> of a failed copy is neither removed nor recorded for removal",
                   target->image_def.image_name);
    }
}

// Copies the source's file (`sourceDataSize` data bytes) to the target's staging name along the
// pair's relations and makes it the target: 0 or -1.
int CopyOverTarget(stsp_image_handle_t source, sts_uint64_t sourceDataSize, ExtentCopyPair& pair,
                   ExtentCopyTarget& staging)
{
    StartFileCopyInfo task;
    task.compressEnable = false;
    task.localFileSystemName = pair.sourceFs;
    task.remoteFileSystemName = pair.targetFs;
    task.localPath = ImageFilePath(source->image_def);
    task.remotePath = staging.StagingPath();
    LOGGER_DBG("local Path : %s!", task.localPath.c_str());
    LOGGER_DBG("remote Path : %s!", task.remotePath.c_str());
    if (task.localPath.empty()) {
        LOGGER_ERR("Image names refused, nothing is copied");
        return -1;
    }
    staging.NoteLeftovers();
    RunTestSeam(GetTestSeams().beforeExtentCopyTask);
    ServerRestInfo access = pair.source;
    std::string relationId;
    bool taskMayRun = false;
    std::unique_ptr<CopySourceName> sourceName = OwnNameOfCopySource(source, task.localPath);
    if (sourceName) {
        task.localPath = "/" + sourceName->Name();
    }
    const int copied = CopyFileExcuteDup(task, access, relationId, &taskMayRun);
    // A task the appliance still queues finds no source from now on, unless the link stays or
    // none was made (the task then reads the image under its own name).
    const bool sourceWithdrawn = sourceName && sourceName->Linked() && sourceName->Withdraw();
    if (copied != 0) {
        // When the task's end was not seen (its start or status replies were lost), no failure
        // is returned while it may still write beside the target.
        if (taskMayRun) {
            staging.DiscardOnceSettled(sourceWithdrawn);
        } else {
            staging.Discard();
        }
        staging.RemoveUnchangedLeftovers();
        return -1;
    }
    RunTestSeam(GetTestSeams().afterExtentCopyTask);
    staging.RemoveUnchangedLeftovers();
    return staging.Install(sourceDataSize) ? 0 : -1;
}

}  // namespace

bool ExtentCopyPairOf(stsp_image_handle_t source, stsp_image_handle_t target, ExtentCopyPair& pair)
{
    pair.sourceFs = HostLsuName(&source->lsu);
    pair.targetFs = HostLsuName(&target->lsu);
    LOGGER_DBG("sourceLSU %s, targetLSU %s", pair.sourceFs.c_str(), pair.targetFs.c_str());
    StorageServer* sourceServer = ServerOf(source);
    StorageServer* targetServer = ServerOf(target);
    if (sourceServer == nullptr || targetServer == nullptr) {
        LOGGER_ERR("Storage server handle is null for LSU <%s>",
                   (sourceServer == nullptr ? pair.sourceFs : pair.targetFs).c_str());
        return false;
    }
    pair.source = sourceServer->GetServerInfo();
    pair.target = targetServer->GetServerInfo();
    LOGGER_DBG("serverIp %s targtet serverIp %s ", pair.source.serverIP.c_str(), pair.target.serverIP.c_str());
    return true;
}

int CopyExtent(stsp_image_handle_t target, stsp_image_handle_t source, sts_uint64_t sourceOffset,
               sts_uint64_t length, sts_uint64_t* bytesCopied)
{
    if (target == nullptr || source == nullptr || bytesCopied == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("Enter to stspi_copy_extent, %ld, %d, %ld ", static_cast<long>(sourceOffset),
               static_cast<int>(length), static_cast<long>(*bytesCopied));
    *bytesCopied = 0;  // until the copy is the target
    ImageInfo* info = source->image != nullptr ? source->image->GetInfo() : nullptr;
    if (info == nullptr) {
        LOGGER_ERR("stspi_copy_extent_v11: the source image cannot be read");
        return -1;
    }
    const sts_uint64_t sourceSize = info->idef.size;
    LOGGER_DBG("imgsize %ld", static_cast<long>(sourceSize));

    ExtentCopyPair pair;
    ExtentCopyTarget staging;
    if (!ExtentCopyPairOf(source, target, pair) || !staging.Prepare(target)) {
        LOGGER_ERR("Failed to CreateFileCopyDouble!");
        RemoveTargetImage(target, staging);
        return -1;
    }
    ExtentCopyRelationUse relations(pair);
    if (relations.Acquire() != 0) {
        LOGGER_ERR("Failed to CreateFileCopyDouble!");
        RemoveTargetImage(target, staging);
        return -1;
    }
    int copied = CopyOverTarget(source, sourceSize, pair, staging);
    relations.Release();
    if (copied != 0) {
        LOGGER_ERR("Failed to CopyFileExcuteDup!");
        RemoveTargetImage(target, staging);
        return -1;
    }
    *bytesCopied = sourceSize;
    LOGGER_DBG("Success to stspi_copy_extent_v11!");
    return STS_EOK;
}
