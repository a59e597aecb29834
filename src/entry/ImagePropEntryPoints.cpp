// Image properties (by handle and by name) and image lists.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "entry/EntryPointGuard.h"
#include "lsu/ImageLsuAccess.h"
#include "image/ImageNames.h"
#include "common/Log.h"
#include "lsu/LSU.h"
#include "entry/Velmora.h"
#include "common/VelmoraException.h"
#include "image/VelmoraImage.h"
#include "lsu/VelmoraLSU.h"
#include "fenlock.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"

// Base name and date for a lookup by name. An empty date is taken from the name: the text after
// its first "_" up to the next "_" (host_42_C1_F1 gives 42; a name without "_" is used whole).
void ConstructIdefInfo(ImageDefinition& definition, const sts_image_def_v10_t* idef)
{
    // The date is read only up to the size of its field, so a date that fills the field without a
    // terminator still stops at the field's end.
    definition.basename = HostImageName(idef);
    definition.date = std::string(idef->image_date, strnlen(idef->image_date, sizeof(idef->image_date)));
    // A date the host supplied is kept as it is; only an empty one is derived from the name.
    if (!definition.date.empty()) {
        return;
    }
    const std::string& name = definition.basename;
    size_t first = name.find('_');
    std::string rest = first == std::string::npos ? name : name.substr(first + 1);
    // When the rest has no further '_', find gives npos and substr keeps the rest whole: "a_b"
    // gives rest "b" and date "b", while "x_" gives rest "" and an empty date.
    definition.date = rest.substr(0, rest.find('_'));
    LOGGER_DBG("idef.date is null, construct new date -> %s", definition.date.c_str());
}

namespace {

// The host part of the image's storage server name in the record VelmoraImage::FillImageInfo
// filled; left empty when the LSU reference has no open server.
void WriteImageServerName(const stsp_lsu_v7_t* lsu, sts_image_info_v10_t* out)
{
    // Each link is tested because an LSU reference can outlive its server: closing the server
    // clears the server pointer but keeps the handle.
    if (lsu == nullptr || lsu->server_handle == nullptr || lsu->server_handle->server == nullptr) {
        return;
    }
    // A null record also leaves server_name as FillImageInfo left it.
    StorageServerInfo* server = lsu->server_handle->server->GetInfo();
    if (server != nullptr) {
        (void)strncpy_s(out->server_name, sizeof(out->server_name), server->host.c_str(), sizeof(out->server_name));
    }
}

}  // namespace

// Works from an image that is already open, so no LSU lookup is needed: the handle carries its own
// LSU reference and image object.
extern "C" int stspi_get_image_prop_v11(stsp_image_handle_t handle, sts_image_info_v10_t* info)
try {
    if (handle == nullptr || info == nullptr || handle->image == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("stspi_get_image_prop_v11");
    std::string name = HostImageName(&handle->image_def);
    stsp_server_handle_s* server = handle->lsu.server_handle;
    // A closed server gives STS_EINTERNAL before the image is asked for anything.
    if (server == nullptr || server->server == nullptr) {
        LOGGER_ERR("stspi_get_image_prop_v11 STS_EINTERNAL: Storage server handle is null for image file <%s>",
                   name.c_str());
        return STS_EINTERNAL;
    }
    ImageInfo* record = nullptr;
    // A VelmoraException hands its own status to the host; any other exception reaches the outer
    // catch and EntryPointFailed.
    try {
        record = handle->image->GetInfo();
    } catch (VelmoraException& e) {
        LOGGER_ERR("stspi_get_image_prop_v11 STS_ESERVER: Exception caught when getting image property");
        return e.error_code();
    }
    (void)memset_s(info, sizeof(*info), 0, sizeof(*info));
    // info was zeroed just before, so even this STS_EINVAL return leaves the caller's record
    // cleared.
    if (record == nullptr) {
        LOGGER_ERR("stspi_get_image_prop_v11 STS_EINVAL: image file -> %s", name.c_str());
        return STS_EINVAL;
    }
    VelmoraImage::FillImageInfo(&handle->lsu, record, info);
    // The server name is written after FillImageInfo, so the host part of the server name is the
    // last value stored in that field.
    WriteImageServerName(&handle->lsu, info);
    // Set after both fill steps, so 10 is the version returned whatever the fillers wrote.
    info->version = 10;
    LOGGER_DBG("stspi_get_image_prop_v11 STS_EOK: image file -> %s size -> %ld.", name.c_str(),
               static_cast<long>(record->idef.size));
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_get_image_prop_v11");
}

extern "C" int stspi_get_image_prop_byname_v11(const stsp_lsu_t* lsu, const sts_image_def_v10_t* idef,
                                               sts_image_info_v10_t* info)
try {
    if (lsu == nullptr || idef == nullptr || info == nullptr) {
        return STS_EINVAL;
    }
    std::string name = HostImageName(idef);
    LOGGER_DBG("stspi_get_image_prop_byname_v11: image file -> %s", name.c_str());
    std::string lsuName = HostLsuName(lsu);
    LOGGER_DBG("ldef.name LSU Name -> %s", lsuName.c_str());
    VelmoraLSU* found = nullptr;
    LsuStep step = LsuStep::Ok;
    // Carries the entry name, a log subject and the statuses LookUpMountedLsu reports on failure;
    // this call uses STS_ENOENT where the image-list call uses STS_EINVAL.
    const LsuLookup call{"stspi_get_image_prop_byname_v11", "image file <" + name + ">", STS_ENOENT, STS_EINTERNAL};
    // Any status other than STS_EOK is passed back unchanged, and found is used only after
    // STS_EOK.
    int status = LookUpMountedLsu(call, lsu, &found, &step);
    if (status != STS_EOK) {
        return status;
    }
    ImageDefinition definition;
    std::string hostName;
    std::string hostDate;
    // The raw host fields are refused here, before ConstructIdefInfo derives a date from them.
    if (!ImageNamesFromHost(*idef, hostName, hostDate)) {
        LOGGER_ERR("stspi_get_image_prop_byname_v11 STS_EINVAL: refused image name or date for image file <%s>",
                   name.c_str());
        return STS_EINVAL;
    }
    ConstructIdefInfo(definition, idef);
    // Checked again after derivation because the date may now come from the name rather than the
    // host's date field.
    if (!AreSafeImageNames(definition.basename, definition.date)) {
        LOGGER_ERR("stspi_get_image_prop_byname_v11 STS_EINVAL: refused image name or date for image file <%s>",
                   name.c_str());
        return STS_EINVAL;
    }
    // The image is closed on every path from here.
    std::unique_ptr<Image> image;
    bool missing = false;
    try {
        // missing is how OpenImage tells "no such image" apart from "could not reach it"; only the
        // first may be answered with STS_ENOENT.
        image.reset(found->OpenImage(definition, 1, &missing));
    } catch (VelmoraException& e) {
        LOGGER_ERR("STS_ESERVER: Exception caught when openning image %s", name.c_str());
        return e.error_code();
    }
    // Three outcomes follow: no image and missing gives STS_ENOENT, no image otherwise gives
    // STS_EINTERNAL, and an open image goes on to its record.
    if (!image && missing) {
        // An answer, not a failure: hosts ask by name whether an image is there (a duplication
        // before it creates its target). A caller that needs the image records its own failure.
        LOGGER_INFO("Open image failed %s, LSU name %s", name.c_str(), lsuName.c_str());
        return STS_ENOENT;
    }
    if (!image) {
        // Whether the image is there is not known (the LSU's record names the cause).
        LOGGER_ERR("stspi_get_image_prop_byname_v11 STS_EINTERNAL: Open image failed %s, LSU name %s: the image "
                   "could not be reached", name.c_str(), lsuName.c_str());
        return STS_EINTERNAL;
    }
    ImageInfo* record = nullptr;
    try {
        // From here every return, including the exception return, frees the image through the
        // unique_ptr.
        record = image->GetInfo();
    } catch (VelmoraException& e) {
        LOGGER_ERR("STS_ESERVER: Exception when getting image info %s", name.c_str());
        return e.error_code();
    }
    if (record == nullptr) {
        LOGGER_ERR("stspi_get_image_prop_byname_v11 STS_EINTERNAL: image file <%s> could not be examined",
                   name.c_str());
        return STS_EINTERNAL;
    }
    // The host's own LSU reference is passed, not found, and WriteImageServerName reaches the
    // server through it.
    VelmoraImage::FillImageInfo(lsu, record, info);
    WriteImageServerName(lsu, info);
    LOGGER_DBG("stspi_get_image_prop_byname_v11 STS_EOK: image file -> %s", name.c_str());
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_get_image_prop_byname_v11");
}

// A successful open hands the host a handle that owns the image vector and its images until
// stspi_close_image_list_v11.
extern "C" int stspi_open_image_list_v11(const stsp_lsu_t* lsu, int type, stsp_image_list_handle_s** list)
try {
    if (lsu == nullptr || list == nullptr) {
        return STS_EINVAL;
    }
    std::string lsuName = HostLsuName(lsu);
    LOGGER_DBG("stspi_open_image_list_v11: LSU name -> %s, type: %d", lsuName.c_str(), type);
    VelmoraLSU* found = nullptr;
    LsuStep step = LsuStep::Ok;
    // "No more entries" would tell the host that the LSU holds no image: only an LSU that was
    // reached and holds none answers that.
    LsuLookup call{"stspi_open_image_list_v11", "LSU <" + lsuName + ">", STS_EINVAL, STS_EINTERNAL};
    call.notFoundText = "Faield to get LSU";
    int status = LookUpMountedLsu(call, lsu, &found, &step);
    if (status != STS_EOK) {
        return status;
    }
    std::vector<Image*>* images = nullptr;
    try {
        images = found->GetImageList();
    } catch (VelmoraException& e) {
        LOGGER_ERR("stspi_open_image_list_v11 STS_ESERVER: Exception when getting image list for LSU %s",
                   lsuName.c_str());
        return e.error_code();
    }
    // A null vector means the LSU could not be read and gives STS_EINTERNAL; an empty one is freed
    // here and gives STS_ENOENT, so no handle is made.
    if (images == nullptr) {
        LOGGER_ERR("stspi_open_image_list_v11 STS_EINTERNAL: Failed to read the images of LSU %s", lsuName.c_str());
        return STS_EINTERNAL;
    }
    if (images->empty()) {
        delete images;
        LOGGER_INFO("stspi_open_image_list_v11 STS_ENOENT: No images found for LSU %s", lsuName.c_str());
        return STS_ENOENT;
    }
    *list = new stsp_image_list_handle_s{lsu->server_handle, images, 0};
    LOGGER_DBG("stspi_open_image_list_v11 STS_EOK: LSU name -> %s", lsuName.c_str());
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_open_image_list_v11");
}

extern "C" int stspi_list_image_v11(stsp_image_list_handle_t handle, sts_image_def_v10_t* idef)
try {
    if (handle == nullptr || idef == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("stspi_list_image_v11");
    // A cursor past the end gives STS_ENOENT, the host's end of list, so each call after the last
    // image keeps answering STS_ENOENT.
    if (handle->images == nullptr || handle->next < 0 ||
        static_cast<size_t>(handle->next) >= handle->images->size()) {
        LOGGER_DBG("stspi_list_image_v11 STS_ENOENT");
        return STS_ENOENT;
    }
    // An exception from GetInfo is not caught here, so it reaches the outer catch and
    // EntryPointFailed.
    ImageInfo* record = (*handle->images)[handle->next]->GetInfo();
    if (record == nullptr) {
        LOGGER_ERR("stspi_list_image_v11 STS_EINTERNAL: Failed to get image info");
        return STS_EINTERNAL;
    }
    // Copies the host's raw definition kept in the image record, byte for byte, the size of the
    // host's struct.
    std::memcpy(idef, &record->idef.rawDef, sizeof(*idef));
    // The cursor moves only after a successful copy, so a failed entry is asked for again on the
    // next call.
    handle->next += 1;
    LOGGER_DBG("stspi_list_image_v11 STS_EOK");
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_list_image_v11");
}

extern "C" int stspi_close_image_list_v11(stsp_image_list_handle_t handle)
try {
    if (handle == nullptr) {
        return STS_EINVAL;
    }
    // The handle owns the image objects as well as the vector, so each image is deleted before the
    // vector.
    if (handle->images != nullptr) {
        for (Image* image : *handle->images) {
            delete image;
        }
        delete handle->images;
    }
    delete handle;
    LOGGER_DBG("stspi_close_image_list_v11 STS_EOK");
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_close_image_list_v11");
}
