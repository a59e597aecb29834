// Tasks of the asynchronous operations (see AsyncTask.h).
#include "events/AsyncTask.h"

#include <cstring>

#include "common/Log.h"
#include "events/ServerEventCalls.h"
#include "events/ServerUse.h"
#include "base/TestSeams.h"
#include "fenlock.h"
#include "ost/sts_status.h"
#include "ost/stsp_handles.h"
#include "ost/stspi_entry_points.h"

namespace {

const sts_uint64_t STATUS_EVENT_TYPE = 2;

}  // namespace

// A task starts busy with no bytes moved; the padding is zeroed so every result copied out to the
// host carries zeroed padding.
Task::Task() : m_finished(false)
{
    m_result.aio_bytes_transferred = 0;
    m_result.aio_status = STS_CODE_BUSY;
    std::memset(m_result.pad_12, 0, sizeof(m_result.pad_12));
}

Task::~Task() {}

// m_finished is read here without a lock of its own; callers hold the manager's lock, under which
// the worker sets it.
sts_aioresult_v11_t Task::getResult() const
{
    if (!m_finished) {
        // Built afresh rather than from m_result, which the worker may be writing meanwhile.
        sts_aioresult_v11_t pending;
        std::memset(&pending, 0, sizeof(pending));
        pending.aio_status = STS_CODE_BUSY;
        return pending;
    }
    return m_result;
}

// A plain copy with no lock: the worker calls it during run(), or runOne calls it after an
// exception, before the task is marked finished.
void Task::setResult(sts_aioresult_v11_t result)
{
    m_result = result;
}

// The notice captures the server pointer, the name and this result by value, never the task, so it
// can run after a wait has destroyed the task. The result posted is the one passed here, not any
// later m_result.
void Task::PostStatusWhenFinished(stsp_server_handle_s* server, const std::string& name,
                                  const sts_aioresult_v11_t& result)
{
    if (name.empty()) {
        return;  // an unnamed task posts no status
    }
    setFinishNotice([server, name, result]() { (void)PostTaskStatus(server, name, result); });
}

ReadImageTask::ReadImageTask(stsp_image_handle_s* handle, void* buffer, sts_uint64_t length, sts_uint64_t offset)
    : m_handle(handle), m_buffer(buffer), m_length(length), m_offset(offset)
{
}

ReadImageTask::~ReadImageTask() {}

void ReadImageTask::run()
{
    // Starts at 0, so a call that does not write the count reports 0 bytes. The entry point's code
    // is stored as it is, failures included.
    sts_uint64_t count = 0;
    int rc = stspi_read_image_v11(m_handle, m_buffer, m_length, m_offset, &count);
    // Copied from m_result so the zeroed padding carries over into the stored result.
    sts_aioresult_v11_t result = m_result;
    result.aio_bytes_transferred = count;
    result.aio_status = rc;
    setResult(result);
}

WriteImageTask::WriteImageTask(stsp_image_handle_s* handle, sts_stat_v7_t* stat, void* buffer,
                               sts_uint64_t length, sts_uint64_t offset)
    : m_handle(handle), m_stat(stat), m_buffer(buffer), m_length(length), m_offset(offset)
{
}

WriteImageTask::~WriteImageTask() {}

void WriteImageTask::run()
{
    sts_uint64_t count = 0;
    // Runs the same way as the read: the synchronous write, then {count, code} stored through
    // setResult.
    int rc = stspi_write_image_v11(m_handle, m_stat, m_buffer, m_length, m_offset, &count);
    sts_aioresult_v11_t result = m_result;
    result.aio_bytes_transferred = count;
    result.aio_status = rc;
    setResult(result);
}

std::string OpNameText(const sts_opname_v11_t& name)
{
    return std::string(name.op_name, strnlen(name.op_name, sizeof(name.op_name)));
}

sts_event_v11_t MakeStatusEvent(const std::string& name, const sts_aioresult_v11_t& result)
{
    sts_event_v11_t event;
    std::memset(&event, 0, sizeof(event));
    event.event_type = STATUS_EVENT_TYPE;
    event.payload_length = 1;
    (void)strncpy_s(event.op_name.op_name, sizeof(event.op_name.op_name), name.c_str(),
                    sizeof(event.op_name.op_name));
    event.result = result;
    return event;
}

int PostTaskStatus(stsp_server_handle_s* server, const std::string& name, const sts_aioresult_v11_t& result)
{
    RunTestSeam(GetTestSeams().beforeStatusPost);
    // Taken before the null check and held through addEvent, so the server cannot be closed
    // between the check and the post.
    ServerUse use;
    if (server == nullptr || server->server == nullptr) {
        LOGGER_ERR("Status event of task %s skipped: its storage server is closed", name.c_str());
        return STS_EINVAL;
    }
    return GetServerEventCalls().addEvent(server->server, MakeStatusEvent(name, result));
}
