// Asynchronous copy entry points: they queue a copy or an end of copy on the task manager, whose
// worker later runs the synchronous entry point with the recorded arguments.
#include "events/AsyncTaskManager.h"
#include "copy/CopyTasks.h"
#include "entry/EntryPointGuard.h"
#include "image/ImageNames.h"
#include "common/Log.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

// Queues an unnamed copy and returns once it is queued, before any copy runs; the op id the host
// gets in `*opid` is the queued task's own address.
extern "C" int stspi_async_copy_image_v11(const stsp_lsu_v7_t* to_lsu, const sts_image_def_v10_t* to_image,
                                          const stsp_lsu_v7_t* from_lsu, const sts_image_def_v10_t* from_image,
                                          stsp_opid_s** opid, sts_opname_v11_t opname, int eventflag)
try {
    // An empty operation name is refused along with the null arguments; `to_lsu` is not checked
    // here and is handed to the task as given.
    if (to_image == nullptr || from_lsu == nullptr || from_image == nullptr || opid == nullptr ||
        opname.op_name[0] == '\0') {
        return STS_EINVAL;
    }
    LOGGER_DBG("Enter to stspi_async_copy_image_v11, image name ->%s", HostImageName(from_image).c_str());
    // The entry point's name goes to the manager look-up; without a manager nothing is queued and
    // the host gets STS_EINTERNAL.
    AsyncTaskManager* manager = TaskManagerFor("stspi_async_copy_image_v11");
    if (manager == nullptr) {
        return STS_EINTERNAL;
    }
    // With a null task name, the host can follow this task only through the `*opid` written next.
    Task* task = new CopyImageTask(to_lsu, to_image, from_lsu, from_image, nullptr, opname, eventflag);
    *opid = reinterpret_cast<stsp_opid_s*>(task);
    (void)manager->addTask(task);
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_async_copy_image_v11");
}

// The named variant writes no op id: `task_name` identifies the task, and the host gets addTask's
// own result rather than STS_EOK.
extern "C" int stspi_named_async_copy_image_v11(const stsp_lsu_v7_t* to_lsu, const sts_image_def_v10_t* to_image,
                                                const stsp_lsu_v7_t* from_lsu,
                                                const sts_image_def_v10_t* from_image, sts_opname_v11_t task_name,
                                                sts_opname_v11_t opname, int eventflag)
try {
    if (to_image == nullptr || from_lsu == nullptr || from_image == nullptr || opname.op_name[0] == '\0') {
        return STS_EINVAL;
    }
    LOGGER_DBG("Enter to stspi_named_async_copy_image_v11");
    AsyncTaskManager* manager = TaskManagerFor("stspi_named_async_copy_image_v11");
    if (manager == nullptr) {
        return STS_EINTERNAL;
    }
    Task* task = new CopyImageTask(to_lsu, to_image, from_lsu, from_image, task_name.op_name, opname, eventflag);
    return manager->addTask(task, OpNameText(task_name));
} catch (...) {
    return EntryPointFailed("stspi_named_async_copy_image_v11");
}

// Ending a copy is queued the same way as the copy itself, bound to `handle`, with its op id again
// the task's address.
extern "C" int stspi_async_end_copy_image_v11(stsp_image_handle_s* handle, stsp_opid_s** opid)
try {
    LOGGER_DBG("Enter to stspi_async_end_copy_image");
    if (handle == nullptr || opid == nullptr) {
        return STS_EINVAL;
    }
    AsyncTaskManager* manager = TaskManagerFor("stspi_async_end_copy_image_v11");
    if (manager == nullptr) {
        return STS_EINTERNAL;
    }
    Task* task = new EndCopyImageTask(handle, nullptr);
    *opid = reinterpret_cast<stsp_opid_s*>(task);
    (void)manager->addTask(task);
    return STS_EOK;
} catch (...) {
    return EntryPointFailed("stspi_async_end_copy_image_v11");
}

// Named counterpart of the end of copy: only `handle` is checked, and addTask's result is
// returned.
extern "C" int stspi_named_async_end_copy_image_v11(stsp_image_handle_s* handle, sts_opname_v11_t task_name)
try {
    LOGGER_DBG("Enter to stspi_named_async_end_copy_image");
    if (handle == nullptr) {
        return STS_EINVAL;
    }
    AsyncTaskManager* manager = TaskManagerFor("stspi_named_async_end_copy_image_v11");
    if (manager == nullptr) {
        return STS_EINTERNAL;
    }
    Task* task = new EndCopyImageTask(handle, task_name.op_name);
    return manager->addTask(task, OpNameText(task_name));
} catch (...) {
    return EntryPointFailed("stspi_named_async_end_copy_image_v11");
}
