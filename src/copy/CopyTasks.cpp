/*
 * Each task's run calls a synchronous copy entry point, stores an sts_aioresult_v11_t through
 * setResult, and only then posts its status event. CopyImageTask works on its own copies of the
 * host's records, taken in the constructor. After the copy it opens the source image only to read
 * its size for the transferred count. EndCopyImageTask keeps just the handle pointer, so that
 * handle must stay valid until its run.
 */
#include "copy/CopyTasks.h"

#include <cstring>

#include "image/ImageNames.h"
#include "common/Log.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

CopyImageTask::CopyImageTask(const stsp_lsu_v7_t* toLsu, const sts_image_def_v10_t* toImage,
                             const stsp_lsu_v7_t* fromLsu, const sts_image_def_v10_t* fromImage, const char* name,
                             sts_opname_v11_t opname, int eventflag)
    : m_toReplicationTargets(toLsu == nullptr), m_imageset(opname), m_eventflag(eventflag)
{
    // With a null toLsu, m_toLsu stays zeroed and is never passed: run gives null again through
    // m_toReplicationTargets.
    memset(&m_toLsu, 0, sizeof m_toLsu);
    if (toLsu != nullptr) {
        memcpy(&m_toLsu, toLsu, sizeof m_toLsu);
    }
    memcpy(&m_toImage, toImage, sizeof m_toImage);
    memcpy(&m_fromLsu, fromLsu, sizeof m_fromLsu);
    memcpy(&m_fromImage, fromImage, sizeof m_fromImage);
    if (name != nullptr) {
        // strnlen reads at most the size of an operation name even when name has no NUL; a null
        // name leaves m_opname empty.
        m_opname = std::string(name, strnlen(name, sizeof(sts_opname_v11_t)));
    }
}

CopyImageTask::~CopyImageTask() {}

void CopyImageTask::run()
{
    const std::string imageName = HostImageName(&m_fromImage);
    LOGGER_DBG("Enter to CopyImageTask::run, image name ->%s", imageName.c_str());
    sts_aioresult_v11_t result;
    memset(&result, 0, sizeof result);
    result.aio_status = stspi_copy_image_v11(m_toReplicationTargets ? nullptr : &m_toLsu, &m_toImage, &m_fromLsu,
                                             &m_fromImage, m_imageset, m_eventflag);
    stsp_image_handle_s* handle = nullptr;
    // The copy's status is already set. A failed open or property read only leaves the transferred
    // count at the 0 from the memset; it does not turn the result into a failure.
    if (stspi_open_image_v11(&m_fromLsu, &m_fromImage, 1, &handle) != STS_EOK) {
        if (handle != nullptr) {
            (void)stspi_close_image_v11(handle, 0, 0);
        }
        result.aio_bytes_transferred = 0;
        LOGGER_DBG("stspi_open_image_v11 failed ->%s,  ar.aio_bytes_transferred:%d", imageName.c_str(), 0);
    } else {
        sts_image_info_v10_t info;
        memset(&info, 0, sizeof info);
        if (stspi_get_image_prop_v11(handle, &info) == STS_EOK) {
            result.aio_bytes_transferred = info.image_size;
            LOGGER_DBG("stspi_get_image_prop_v11 successs ->%s,  ar.aio_bytes_transferred:%d", imageName.c_str(),
                       static_cast<int>(result.aio_bytes_transferred));
        }
        (void)stspi_close_image_v11(handle, 0, 0);
    }
    LOGGER_DBG("image name ->%s, m_opname %s", imageName.c_str(), m_opname.c_str());
    setResult(result);
    PostStatusWhenFinished(m_fromLsu.server_handle, m_opname, result);
}

EndCopyImageTask::EndCopyImageTask(stsp_image_handle_s* handle, const char* name) : m_handle(handle)
{
    if (name != nullptr) {
        m_opname = std::string(name, strnlen(name, sizeof(sts_opname_v11_t)));
    }
}

EndCopyImageTask::~EndCopyImageTask() {}

void EndCopyImageTask::run()
{
    sts_aioresult_v11_t result;
    memset(&result, 0, sizeof result);
    result.aio_status = stspi_end_copy_image_v11(m_handle);
    setResult(result);
    // With a null handle the result is still stored, but no status event is posted.
    if (m_handle != nullptr) {
        PostStatusWhenFinished(m_handle->lsu.server_handle, m_opname, result);
    }
}
