// Image entry points: create, open, write, read, metadata, close and delete (an image that
// cannot be deleted now goes on the LSU's pending-deletion list).
#include <cstring>
#include <string>
#include <vector>

#include "common/Common.h"
#include "entry/EntryPointGuard.h"
#include "common/File.h"
#include "lsu/ImageLsuAccess.h"
#include "image/ImageNames.h"
#include "common/Log.h"
#include "lsu/LSU.h"
#include "lsu/PendingDeletes.h"
#include "common/ProductConstants.h"
#include "appliance/SessionFile.h"
#include "entry/Velmora.h"
#include "common/VelmoraException.h"
#include "image/VelmoraImage.h"
#include "lsu/VelmoraLSU.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"

namespace {

// Tests divisibility by masking, which equals value mod STS_BLOCK_SIZE when that size is a power
// of two. For a size of 512, 1024 & 511 is 0 and passes, while 1000 & 511 is 488 and fails.
bool IsBlockMultiple(sts_uint64_t value)
{
    return (value & (STS_BLOCK_SIZE - 1)) == 0;
}

// The result of an image write as the host receives it: 0, 2060031, or -1.
int WriteResult(sts_uint64_t result)
{
    // IMAGE_IO_FAILED becomes -1. Any other value is narrowed to int as it is, so 0 stays STS_EOK.
    return result == IMAGE_IO_FAILED ? -1 : static_cast<int>(result);
}

// Builds the handle the host gets back from create and open. The handle owns image, and
// stspi_close_image_v11 deletes both. lsu must carry a server handle, whose session the handle
// keeps.
stsp_image_handle_s* NewImageHandle(Image* image, const stsp_lsu_t* lsu, const sts_image_def_v10_t* idef)
{
    stsp_image_handle_s* handle = new stsp_image_handle_s;
    // Zeroing first leaves every field not set below at 0, among them copy_pending, so ending a
    // copy that was never begun is refused.
    std::memset(handle, 0, sizeof(*handle));
    handle->image = image;
    std::memcpy(&handle->lsu, lsu, sizeof(handle->lsu));
    std::memcpy(&handle->image_def, idef, sizeof(handle->image_def));
    handle->session = lsu->server_handle->session;
    return handle;
}

// The LSU objects belong to the server: once it is closed, an image must not reach its LSU.
void ForgetClosedServer(stsp_image_handle_s* handle)
{
    // Only the handle's own copy of the LSU is consulted. The detach happens when it has no server
    // handle or that handle's server is null, and only for a VelmoraImage.
    stsp_server_handle_s* server = handle->lsu.server_handle;
    if (server == nullptr || server->server == nullptr) {
        VelmoraImage* image = dynamic_cast<VelmoraImage*>(handle->image);
        if (image != nullptr) {
            image->DetachLsu();
        }
    }
}

}  // namespace

// Creates an image: checks its names, finds the mounted LSU and asks it to create the image. A
// creation that fails because the image exists gives STS_ENOENT; any other failure gives
// STS_EINTERNAL. pending is only logged.
extern "C" int stspi_create_image_v11(const stsp_lsu_t* lsu, const sts_image_def_v10_t* idef, int pending,
                                      stsp_image_handle_s** handle)
try {
    if (lsu == nullptr || idef == nullptr || handle == nullptr) {
        return STS_EINVAL;
    }
    std::string name = HostImageName(idef);
    LOGGER_DBG("stspi_create_image_v11: image file -> %s, pendingFlag: %d.", name.c_str(), pending);
    ImageDefinition definition;
    // CheckedImageNames fills definition from idef. A refused name or date stops the call before
    // any LSU is looked up.
    if (!CheckedImageNames(idef, definition)) {
        LOGGER_ERR("stspi_create_image_v11 STS_EINVAL: refused image name or date for image file <%s>", name.c_str());
        return STS_EINVAL;
    }
    // rawDef keeps the host's definition byte for byte next to the checked names.
    std::memcpy(&definition.rawDef, idef, sizeof(definition.rawDef));
    VelmoraLSU* found = nullptr;
    LsuStep step = LsuStep::Ok;
    // LsuLookup gives LookUpMountedLsu the entry point and subject for its log records and the two
    // statuses it may return. Create and open pass STS_ENOENT then STS_EINTERNAL; delete passes
    // them the other way round.
    const LsuLookup call{"stspi_create_image_v11", "image file <" + name + ">", STS_ENOENT, STS_EINTERNAL};
    int status = LookUpMountedLsu(call, lsu, &found, &step);
    if (status != STS_EOK) {
        return status;
    }
    Image* image = nullptr;
    bool exists = false;
    try {
        // Only a VelmoraException is caught here, and its own code is returned. Any other
        // exception goes to the outer handler and becomes STS_EINTERNAL.
        image = found->CreateImage(definition, &exists);
    } catch (VelmoraException& e) {
        LOGGER_ERR("stspi_create_image_v11 STS_ESERVER: Exception caught when creating image %s", name.c_str());
        return e.error_code();
    }
    if (image == nullptr && exists) {
        // An image that is already there: 2060013, the file left as it is.
        LOGGER_ERR("stspi_create_image_v11 STS_ENOENT: image file -> %s already exists", name.c_str());
        return STS_ENOENT;
    }
    if (image == nullptr) {
        // The LSU's record names the cause (permission, the mount gone, ...); none of them
        // means "no entry".
        LOGGER_ERR("stspi_create_image_v11 STS_EINTERNAL: image file -> %s was not created", name.c_str());
        return STS_EINTERNAL;
    }
    *handle = NewImageHandle(image, lsu, idef);
    LOGGER_DBG("stspi_create_image_v11 STS_EOK: image file -> %s", name.c_str());
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_create_image_v11");
}

// Opens an image in the same steps as creation. mode is passed to OpenImage unchanged, and missing
// tells an absent image (STS_ENOENT) from one that could not be reached (STS_EINTERNAL).
extern "C" int stspi_open_image_v11(const stsp_lsu_t* lsu, const sts_image_def_v10_t* idef, int mode,
                                    stsp_image_handle_s** handle)
try {
    if (lsu == nullptr || idef == nullptr || handle == nullptr) {
        return STS_EINVAL;
    }
    std::string name = HostImageName(idef);
    LOGGER_DBG("stspi_open_image_v11: image file -> %s", name.c_str());
    ImageDefinition definition;
    if (!CheckedImageNames(idef, definition)) {
        LOGGER_ERR("stspi_open_image_v11 STS_EINVAL: refused image name or date for image file <%s>", name.c_str());
        return STS_EINVAL;
    }
    // lsuName serves only the log records.
    std::string lsuName = HostLsuName(lsu);
    VelmoraLSU* found = nullptr;
    LsuStep step = LsuStep::Ok;
    const LsuLookup call{"stspi_open_image_v11", "image file <" + name + ">", STS_ENOENT, STS_EINTERNAL};
    int status = LookUpMountedLsu(call, lsu, &found, &step);
    if (status != STS_EOK) {
        return status;
    }
    Image* image = nullptr;
    bool missing = false;
    try {
        image = found->OpenImage(definition, mode, &missing);
    } catch (VelmoraException& e) {
        LOGGER_ERR("stspi_open_image_v11 STS_ESERVER: Exception caught when openning image %s", name.c_str());
        return e.error_code();
    }
    if (image == nullptr && missing) {
        LOGGER_ERR("stspi_open_image_v11 STS_ENOENT: Failed to OpenImage %s", lsuName.c_str());
        return STS_ENOENT;
    }
    if (image == nullptr) {
        // Whether the image is there is not known (the LSU's record names the cause): "no
        // entry" would tell a restore that it is gone.
        LOGGER_ERR("stspi_open_image_v11 STS_EINTERNAL: Failed to OpenImage %s: image file -> %s could not be reached",
                   lsuName.c_str(), name.c_str());
        return STS_EINTERNAL;
    }
    *handle = NewImageHandle(image, lsu, idef);
    LOGGER_DBG("stspi_open_image_v11 STS_EOK: image file -> %s", name.c_str());
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_open_image_v11");
}

namespace {

// Whole blocks within the largest file offset; otherwise an ERR record naming `entry`.
bool BlockRangeValid(const char* entry, sts_uint64_t length, sts_uint64_t offset)
{
    // The rules are checked in the order length, offset, range, and only the first one broken is
    // logged.
    if (!IsBlockMultiple(length)) {
        LOGGER_ERR("%s STS_EINVAL: Length %d is not multiple of STS_BLOCK_SIZE", entry, static_cast<int>(length));
        return false;
    }
    if (!IsBlockMultiple(offset)) {
        LOGGER_ERR("%s STS_EINVAL: Offset %d is not multiple of STS_BLOCK_SIZE", entry, static_cast<int>(offset));
        return false;
    }
    // Both values are already block multiples here. ImageRangeFits decides whether the span from
    // offset reaches past the largest file offset.
    if (!ImageRangeFits(offset, length)) {
        LOGGER_ERR("%s STS_EINVAL: Offset %llu and length %llu pass the largest file offset", entry,
                   static_cast<unsigned long long>(offset), static_cast<unsigned long long>(length));
        return false;
    }
    return true;
}

}  // namespace

// Writes whole blocks at offset through the image; stat is not used. A 0 from write is success,
// anything else is returned through WriteResult, and written is filled by write itself.
extern "C" int stspi_write_image_v11(stsp_image_handle_t handle, sts_stat_t* stat, void* buffer, sts_uint64_t length,
                                     sts_uint64_t offset, sts_uint64_t* written)
try {
    (void)stat;
    if (handle == nullptr || buffer == nullptr || written == nullptr) {
        return STS_EINVAL;
    }
    // The range is checked before the image pointer, so a null image with a bad range gets
    // STS_EINVAL rather than STS_EINTERNAL.
    if (!BlockRangeValid("stspi_write_image_v11", length, offset)) {
        return STS_EINVAL;
    }
    std::string name = HostImageName(&handle->image_def);
    if (handle->image == nullptr) {
        LOGGER_ERR("stspi_write_image_v11 STS_EINTERNAL: image handle is null");
        return STS_EINTERNAL;
    }
    // Runs before every data write, so that a write after the server was closed no longer reaches
    // its LSU objects.
    ForgetClosedServer(handle);
    sts_uint64_t result = 0;
    try {
        result = handle->image->write(buffer, length, offset, written);
    } catch (VelmoraException& e) {
        LOGGER_ERR("stspi_write_image_v11 STS_ESERVER: Exception caught when writting image: %s", name.c_str());
        return e.error_code();
    }
    if (result != 0) {
        LOGGER_ERR("stspi_write_image_v11 STS_ESERVER: image file -> %s, bytes written -> %d", name.c_str(),
                   static_cast<int>(*written));
        return WriteResult(result);
    }
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_write_image_v11");
}

// Reads whole blocks into buffer. Unlike the write, the image pointer is checked before the range,
// and the image must be a VelmoraImage. read gives a byte count or IMAGE_IO_FAILED.
extern "C" int stspi_read_image_v11(stsp_image_handle_t handle, void* buffer, sts_uint64_t length, sts_uint64_t offset,
                                    sts_uint64_t* read)
try {
    if (handle == nullptr || buffer == nullptr || read == nullptr) {
        return STS_EINVAL;
    }
    if (handle->image == nullptr) {
        LOGGER_ERR("stspi_read_image_v11 STS_EINTERNAL: image handle is null");
        return STS_EINTERNAL;
    }
    if (!BlockRangeValid("stspi_read_image_v11", length, offset)) {
        return STS_EINVAL;
    }
    std::string name = HostImageName(&handle->image_def);
    // read is called on VelmoraImage, so an image of any other Image type ends the call with
    // STS_EINTERNAL.
    VelmoraImage* image = dynamic_cast<VelmoraImage*>(handle->image);
    if (image == nullptr) {
        LOGGER_ERR("stspi_read_image_v11 STS_EINTERNAL: Failed to convert image %s", name.c_str());
        return STS_EINTERNAL;
    }
    sts_uint64_t count = 0;
    try {
        count = image->read(buffer, length, offset);
    } catch (VelmoraException& e) {
        LOGGER_ERR("stspi_read_image_v11 STS_ESERVER: Exception caught when reading image %s", name.c_str());
        return e.error_code();
    }
    if (count == IMAGE_IO_FAILED) {
        // A failed read is a failure with nothing read, never a huge count.
        *read = 0;
        LOGGER_ERR("stspi_read_image_v11 STS_EINTERNAL: Failed to read image %s", name.c_str());
        return STS_EINTERNAL;
    }
    *read = count;
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_read_image_v11");
}

// Writes into the image's reserved header area. Unlike the data write, a VelmoraException goes to
// the host session's log through ReportToHost, which returns the exception's code.
extern "C" int stspi_write_image_meta_v11(stsp_image_handle_t handle, void* buffer, sts_uint64_t length,
                                          sts_uint64_t offset, sts_uint64_t* written)
try {
    if (handle == nullptr || buffer == nullptr || written == nullptr) {
        return STS_EINVAL;
    }
    VelmoraImage* image = dynamic_cast<VelmoraImage*>(handle->image);
    if (image == nullptr) {
        return STS_EINTERNAL;
    }
    // Metadata has the reserved header area to itself: it never lands on image data.
    if (!VelmoraImage::MetaRangeFits(offset, length)) {
        *written = 0;
        return STS_EINVAL;
    }
    // Detaches a closed server before writing, as for data writes.
    ForgetClosedServer(handle);
    try {
        // WriteMeta's result goes through WriteResult, so IMAGE_IO_FAILED becomes -1 and 0 becomes
        // STS_EOK.
        return WriteResult(image->WriteMeta(buffer, length, offset, written));
    } catch (VelmoraException& e) {
        return ReportToHost(SESSION_I(handle), e);
    }
} catch (...) {
    return EntryPointFailed("stspi_write_image_meta_v11");
}

// Reads from the reserved header area. A range outside it, or a failed read, leaves *read at 0.
extern "C" int stspi_read_image_meta_v11(stsp_image_handle_t handle, void* buffer, sts_uint64_t length,
                                         sts_uint64_t offset, sts_uint64_t* read)
try {
    if (handle == nullptr || buffer == nullptr || read == nullptr) {
        return STS_EINVAL;
    }
    VelmoraImage* image = dynamic_cast<VelmoraImage*>(handle->image);
    if (image == nullptr) {
        return STS_EINTERNAL;
    }
    if (!VelmoraImage::MetaRangeFits(offset, length)) {
        *read = 0;
        return STS_EINVAL;
    }
    try {
        sts_uint64_t count = image->ReadMeta(buffer, length, offset);
        if (count == IMAGE_IO_FAILED) {
            *read = 0;
            return STS_EINTERNAL;
        }
        *read = count;
        return STS_EOK;
    } catch (VelmoraException& e) {
        return ReportToHost(SESSION_I(handle), e);
    }
} catch (...) {
    return EntryPointFailed("stspi_read_image_meta_v11");
}

// Closes a handle. The image and the handle are freed before the result is returned, also when
// that result is a failure, so the host must not use the handle again. complete and force are only
// logged.
extern "C" int stspi_close_image_v11(stsp_image_handle_t handle, int complete, int force)
try {
    if (handle == nullptr) {
        return STS_EINVAL;
    }
    std::string name = HostImageName(&handle->image_def);
    LOGGER_DBG("stspi_close_image_v11: image file -> %s", name.c_str());
    LOGGER_DBG("stspi_close_image_v11: completeFlag -> %d", complete);
    LOGGER_DBG("stspi_close_image_v11: forceFlag -> %d", force);
    // An image deleted or replaced while it was written, or not flushed, is not there to
    // restore: the backup must not end with success.
    VelmoraImage* image = dynamic_cast<VelmoraImage*>(handle->image);
    // The flush and the place check must run before the image is deleted. A non-VelmoraImage
    // counts as in place, and IsStillInPlace is asked only after FlushWritten succeeds.
    bool inPlace = image == nullptr || (image->FlushWritten() && image->IsStillInPlace());
    delete handle->image;
    handle->image = nullptr;
    delete handle;
    if (!inPlace) {
        LOGGER_ERR("stspi_close_image_v11 STS_EINTERNAL: image file -> %s is gone from its LSU", name.c_str());
        return STS_EINTERNAL;
    }
    LOGGER_DBG("stspi_close_image_v11 STS_EOK");
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_close_image_v11");
}

// Deletes an image at once; flag 1 is only logged. When the LSU cannot be mounted, the deletion is
// recorded for its next mount and STS_ENOENT is returned.
extern "C" int stspi_delete_image_v11(const stsp_lsu_t* lsu, const sts_image_def_v10_t* idef, int flag)
try {
    if (lsu == nullptr || idef == nullptr) {
        return STS_EINVAL;
    }
    std::string name = HostImageName(idef);
    LOGGER_DBG("stspi_delete_image_v11: image file -> %s", name.c_str());
    if (flag == 1) {
        LOGGER_DBG("stspi_delete_image_v11: async deletion not supported for now");
    }
    ImageDefinition definition;
    if (!CheckedImageNames(idef, definition)) {
        LOGGER_ERR("stspi_delete_image_v11 STS_EINVAL: refused image name or date for image file <%s>", name.c_str());
        return STS_EINVAL;
    }
    std::string lsuName = HostLsuName(lsu);
    VelmoraLSU* found = nullptr;
    LsuStep step = LsuStep::Ok;
    // 2060013 from a deletion means only that the LSU could not be mounted and the deletion was
    // recorded for its next mount; an unknown LSU is a failure.
    const LsuLookup call{"stspi_delete_image_v11", "image file <" + name + ">", STS_EINTERNAL, STS_ENOENT};
    int status = LookUpMountedLsu(call, lsu, &found, &step);
    // The failed mount is checked before status, since that case ends in a recorded deletion
    // whatever status LookUpMountedLsu gave.
    if (step == LsuStep::MountFailed) {
        // The deletion is carried out by the LSU's next mount; the host may forget the image
        // only once it is recorded for that.
        if (!AddDeleteImage(lsu->server_handle->server->GetServerInfo().host, lsuName, idef)) {
            LOGGER_ERR("stspi_delete_image_v11 STS_EINTERNAL: deletion of image file -> %s could not be recorded",
                       name.c_str());
            return STS_EINTERNAL;
        }
        LOGGER_INFO("stspi_delete_image_v11 STS_ENOENT: deletion of image file -> %s is recorded for the next mount "
                    "of LSU %s", name.c_str(), lsuName.c_str());
        return STS_ENOENT;
    }
    if (status != STS_EOK) {
        return status;
    }
    int result = 0;
    try {
        // DeleteImage returns 0 on success, and a VelmoraException gives its own code.
        result = found->DeleteImage(definition);
    } catch (VelmoraException& e) {
        LOGGER_ERR("stspi_delete_image_v11 STS_ESERVER: Exception caught when deleting image %s", name.c_str());
        return e.error_code();
    }
    if (result != 0) {
        // The image file is still there, or its removal was not flushed and may not survive a
        // power cut: the host must not forget it.
        LOGGER_ERR("stspi_delete_image_v11 STS_EINTERNAL: image file -> %s was not removed, or its removal was "
                   "not flushed", name.c_str());
        return STS_EINTERNAL;
    }
    LOGGER_DBG("stspi_delete_image_v11 STS_EOK: image file -> %s", name.c_str());
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_delete_image_v11");
}
