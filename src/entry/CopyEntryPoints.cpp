// The copy entry points: an image copy now, or recorded in an open image handle and carried out
// later, and the extent copy. They run on a host thread or on the task worker of the asynchronous
// task manager; the copies themselves are ImageCopy.cpp and ExtentCopy.cpp.
#include <cstring>
#include <string>

#include "copy/CopyNameGuard.h"
#include "copy/ExtentCopy.h"
#include "entry/EntryPointGuard.h"
#include "copy/ImageCopy.h"
#include "image/ImageNames.h"
#include "common/Log.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

namespace {

// A name counts as empty when its first character is the terminator. Each of the three copy entry
// points that take an opname refuses such a name with STS_EINVAL.
bool EmptyName(const sts_opname_v11_t& name)
{
    return name.op_name[0] == '\0';
}

}  // namespace

// Copies now. It registers opname, opens the source image, and copies to to_lsu or, when to_lsu is
// null, to the replication target. It then releases the name and closes the source, and returns
// the copy's status.
extern "C" int stspi_copy_image_v11(const stsp_lsu_v7_t* to_lsu, const sts_image_def_v10_t* to_image,
                                    const stsp_lsu_v7_t* from_lsu, const sts_image_def_v10_t* from_image,
                                    sts_opname_v11_t opname, int eventflag)
try {
    if (to_image == nullptr || from_lsu == nullptr || from_image == nullptr || EmptyName(opname)) {
        return STS_EINVAL;
    }
    LOGGER_DBG("Enter to stspi_copy_image_v11, imagename -> %s ", HostImageName(from_image).c_str());
    // Registering comes first, so a refused name returns with nothing opened and nothing to
    // release.
    int rc = RegisterCopyName(opname, eventflag, to_image);
    if (rc != STS_EOK) {
        return rc;
    }
    stsp_image_handle_s* source = nullptr;
    rc = stspi_open_image_v11(from_lsu, from_image, 1, &source);
    if (rc != STS_EOK) {
        // A failed open may still have left a handle, which is closed. The name, already
        // registered, is released on this path too.
        if (source != nullptr) {
            (void)stspi_close_image_v11(source, 0, 0);
        }
        ReleaseCopyName(opname);
        return rc;
    }
    // The inner handler releases the name and closes the source before rethrowing, so the outer
    // handler only has to turn the exception into STS_EINTERNAL.
    try {
        rc = to_lsu == nullptr ? copy_image_to_replication_target(to_image, source, opname, eventflag)
                               : copy_image(to_lsu, to_image, source, opname, eventflag);
    } catch (...) {
        // The name and the image are released on every path.
        ReleaseCopyName(opname);
        (void)stspi_close_image_v11(source, 0, 0);
        throw;
    }
    ReleaseCopyName(opname);
    (void)stspi_close_image_v11(source, 0, 0);
    // The close's own status is dropped; the host gets the copy's status.
    return rc;
} catch (...) {
    return EntryPointFailed("stspi_copy_image_v11");
}

// Only records the copy in the open image handle. It sets copy_pending, copies in the target LSU
// (or sets copy_to_targets when to_lsu is null), and stores the target definition, name and event
// flag. Nothing is registered or copied until stspi_end_copy_image_v11.
extern "C" int stspi_begin_copy_image_v11(const stsp_lsu_v7_t* to_lsu, const sts_image_def_v10_t* to_image,
                                          stsp_image_handle_t image, sts_opname_v11_t opname, int eventflag)
try {
    LOGGER_DBG("Enter to stspi_begin_copy_image");
    if (to_image == nullptr || image == nullptr || EmptyName(opname)) {
        return STS_EINVAL;
    }
    image->copy_pending = 1;
    if (to_lsu != nullptr) {
        image->copy_to_targets = 0;
        // These are copies by value, so the host's to_lsu and to_image need not outlive this call.
        memcpy(&image->copy_target_lsu, to_lsu, sizeof image->copy_target_lsu);
    } else {
        image->copy_to_targets = 1;
    }
    memcpy(&image->copy_target_image_def, to_image, sizeof image->copy_target_image_def);
    image->copy_opname = opname;
    image->copy_eventflag = eventflag;
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_begin_copy_image_v11");
}

// Carries out the copy that begin recorded, reading from the open image itself, so no source is
// opened or closed here. A handle without a pending copy is refused with STS_EINVAL.
extern "C" int stspi_end_copy_image_v11(stsp_image_handle_t image)
try {
    LOGGER_DBG("Enter to stspi_end_copy_image");
    if (image == nullptr || image->copy_pending != 1) {
        return STS_EINVAL;
    }
    const sts_opname_v11_t opname = image->copy_opname;
    int rc = RegisterCopyName(opname, image->copy_eventflag, &image->copy_target_image_def);
    if (rc != STS_EOK) {
        return rc;
    }
    try {
        rc = image->copy_to_targets != 0
                 ? copy_image_to_replication_target(&image->copy_target_image_def, image, opname,
                                                    image->copy_eventflag)
                 : copy_image(&image->copy_target_lsu, &image->copy_target_image_def, image, opname,
                              image->copy_eventflag);
    } catch (...) {
        ReleaseCopyName(opname);
        throw;
    }
    ReleaseCopyName(opname);
    return rc;
} catch (...) {
    return EntryPointFailed("stspi_end_copy_image_v11");
}

// targetOffset and flags are not used: CopyExtent receives the two handles, the source offset, the
// length and bytesCopied.
extern "C" int stspi_copy_extent_v11(stsp_image_handle_t target, sts_uint64_t /*targetOffset*/,
                                     stsp_image_handle_t source, sts_uint64_t sourceOffset,
                                     sts_uint64_t length, int /*flags*/, sts_uint64_t* bytesCopied)
try {
    return CopyExtent(target, source, sourceOffset, length, bytesCopied);
} catch (...) {
    return EntryPointFailed("stspi_copy_extent_v11");
}
