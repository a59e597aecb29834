// Asynchronous entry points: queue image reads and writes on the task manager, wait for their
// results, cancel them, and the named waits, cancels and status requests. None of them works on
// an image itself; every result comes from the task manager.
//
// The host keeps an operation's image handle, buffer and stat record alive until it has
// collected or cancelled the operation: the task uses them when the worker runs it.
#include "events/AsyncTask.h"
#include "events/AsyncTaskManager.h"
#include "entry/EntryPointGuard.h"
#include "common/Log.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

// Starts a read without waiting for it. The handle, buffer, length and offset go into a new
// ReadImageTask, the task's address becomes the operation id, and the task is queued. The status
// returned is addTask's; the data and byte count arrive later through a wait.
extern "C" int stspi_async_read_image_v11(stsp_image_handle_s* handle, void* buffer, sts_uint64_t length,
                                          sts_uint64_t offset, stsp_opid_s** opid)
try {
    // All three pointers are required: the worker later reads through handle into buffer, and opid
    // receives the id.
    if (handle == nullptr || buffer == nullptr || opid == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("Enter stspi_async_read_image_v11");
    // TaskManagerFor is given the entry point's name. When it yields no manager, the call ends
    // with STS_EINTERNAL before any task is created.
    AsyncTaskManager* manager = TaskManagerFor("stspi_async_read_image_v11");
    if (manager == nullptr) {
        return STS_EINTERNAL;
    }
    // The operation id is the task pointer itself, written before queuing. The wait and cancel
    // entry points cast it back to Task*.
    Task* task = new ReadImageTask(handle, buffer, length, offset);
    *opid = reinterpret_cast<stsp_opid_s*>(task);
    return manager->addTask(task);
} catch (...) {
    // Any exception that escapes, including a failed allocation of the task, ends as STS_EINTERNAL
    // logged under this entry point's name.
    return EntryPointFailed("stspi_async_read_image_v11");
}

// Same steps as the asynchronous read, with a WriteImageTask. stat is handed to the task as given;
// only handle, buffer and opid are checked.
extern "C" int stspi_async_write_image_v11(stsp_image_handle_s* handle, sts_stat_v7_t* stat, void* buffer,
                                           sts_uint64_t length, sts_uint64_t offset, stsp_opid_s** opid)
try {
    if (handle == nullptr || buffer == nullptr || opid == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("Enter stspi_async_write_image_v11");
    AsyncTaskManager* manager = TaskManagerFor("stspi_async_write_image_v11");
    if (manager == nullptr) {
        return STS_EINTERNAL;
    }
    Task* task = new WriteImageTask(handle, stat, buffer, length, offset);
    *opid = reinterpret_cast<stsp_opid_s*>(task);
    return manager->addTask(task);
} catch (...) {
    return EntryPointFailed("stspi_async_write_image_v11");
}

// Collects an operation by the id the read or write entry point gave out: opid is cast back to
// Task* and waitTaskResult fills result. wait is passed on to the manager unchanged.
extern "C" int stspi_async_wait_v11(const sts_session_def_v7_t* session, stsp_opid_t opid, int wait,
                                    sts_aioresult_v11_t* result)
try {
    // session is required although nothing else here reads it.
    if (session == nullptr || opid == nullptr || result == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("Enter stspi_async_wait_v11");
    AsyncTaskManager* manager = TaskManagerFor("stspi_async_wait_v11");
    if (manager == nullptr) {
        return STS_EINTERNAL;
    }
    return manager->waitTaskResult(reinterpret_cast<Task*>(opid), wait, result);
} catch (...) {
    return EntryPointFailed("stspi_async_wait_v11");
}

// Like the wait by id, but the operation is found by the text of its name, which OpNameText takes
// from name.
extern "C" int stspi_named_async_wait_v11(stsp_server_handle_s* server, sts_opname_v11_t name, int wait,
                                          sts_aioresult_v11_t* result)
try {
    if (server == nullptr || result == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("Enter to stspi_named_async_wait_v11");
    AsyncTaskManager* manager = TaskManagerFor("stspi_named_async_wait_v11");
    if (manager == nullptr) {
        return STS_EINTERNAL;
    }
    return manager->waitTaskResult(OpNameText(name), wait, result);
} catch (...) {
    return EntryPointFailed("stspi_named_async_wait_v11");
}

// Cancels by id: the opid is cast back to Task* for cancelTask, whose status is returned.
extern "C" int stspi_async_cancel_v11(const sts_session_def_v7_t* session, stsp_opid_t opid)
try {
    if (session == nullptr || opid == nullptr) {
        return STS_EINVAL;
    }
    AsyncTaskManager* manager = TaskManagerFor("stspi_async_cancel_v11");
    if (manager == nullptr) {
        return STS_EINTERNAL;
    }
    return manager->cancelTask(reinterpret_cast<Task*>(opid));
} catch (...) {
    return EntryPointFailed("stspi_async_cancel_v11");
}

extern "C" int stspi_named_async_cancel_v11(stsp_server_handle_s* server, sts_opname_v11_t name)
try {
    LOGGER_DBG("Enter to stspi_named_async_cancel_v11");
    if (server == nullptr) {
        return STS_EINVAL;
    }
    AsyncTaskManager* manager = TaskManagerFor("stspi_named_async_cancel_v11");
    if (manager == nullptr) {
        return STS_EINTERNAL;
    }
    return manager->cancelTask(OpNameText(name));
} catch (...) {
    return EntryPointFailed("stspi_named_async_cancel_v11");
}

// Unlike the named wait and cancel, this passes the server handle on to requestTaskStatus along
// with the name text.
extern "C" int stspi_named_async_status_v11(stsp_server_handle_s* server, sts_opname_v11_t name)
try {
    if (server == nullptr) {
        return STS_EINVAL;
    }
    LOGGER_DBG("Enter to stspi_named_async_status_v11");
    AsyncTaskManager* manager = TaskManagerFor("stspi_named_async_status_v11");
    if (manager == nullptr) {
        return STS_EINTERNAL;
    }
    return manager->requestTaskStatus(server, OpNameText(name));
} catch (...) {
    return EntryPointFailed("stspi_named_async_status_v11");
}
