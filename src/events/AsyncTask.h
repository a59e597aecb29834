// The asynchronous operations that the task manager runs: the base Task, the image read and
// write tasks, and what every task kind shares (operation-name texts and status events).
//
// Adding a task kind: derive from Task, keep in the task whatever the run needs (host pointers
// are the host's; copy host records the host may release once the queueing call returns),
// override run() to call the synchronous entry point and store {count, code} with setResult,
// then queue it with AsyncTaskManager::addTask (by id) or addTask(task, name) (by name). A named
// kind that reports its result as an event sets a finish notice that calls PostTaskStatus.
//
// A task's run() executes on the manager's worker thread, without the manager's lock; other
// threads read the task's result only once the worker has marked it finished under that lock.
// Nothing that a run reaches may call the task manager or an asynchronous entry point (a wait
// would wait for the worker that runs it). Exceptions leaving run() are caught by the worker,
// which then reports {0, 2060022}.
#ifndef VELMORA_ASYNC_TASK_H
#define VELMORA_ASYNC_TASK_H

#include <functional>
#include <string>

#include "ost/sts_types.h"

struct stsp_image_handle_s;
struct stsp_server_handle_s;

class Task {
public:
    Task();
    virtual ~Task();
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;

    // The result as the host sees it: {0, 2060005} until the run has ended.
    sts_aioresult_v11_t getResult() const;
    void setResult(sts_aioresult_v11_t result);
    // Carries the operation out and stores its result through setResult.
    virtual void run() = 0;

    // Set by the manager, under its lock, once run() has returned (or thrown); read under that
    // lock. Kept apart from the result, since an operation may itself end with 2060005.
    bool isFinished() const { return m_finished; }
    void markFinished() { m_finished = true; }

    // What the worker does once the task is marked finished, so that whoever hears of it (a
    // status event) can collect the result at once. Set by run(); it must not refer to the
    // task, which may be collected and destroyed by then. The worker takes it under the
    // manager's lock.
    void setFinishNotice(std::function<void()> notice) { m_finishNotice = std::move(notice); }
    std::function<void()> takeFinishNotice() { return std::move(m_finishNotice); }

protected:
    // For a named kind: its status event {name, result} is posted through `server` once the
    // task is finished. Nothing for an empty name.
    void PostStatusWhenFinished(stsp_server_handle_s* server, const std::string& name,
                                const sts_aioresult_v11_t& result);

    sts_aioresult_v11_t m_result;

private:
    bool m_finished;
    std::function<void()> m_finishNotice;
};

class ReadImageTask : public Task {
public:
    ReadImageTask(stsp_image_handle_s* handle, void* buffer, sts_uint64_t length, sts_uint64_t offset);
    ~ReadImageTask() override;
    void run() override;

private:
    stsp_image_handle_s* m_handle;
    void* m_buffer;
    sts_uint64_t m_length;
    sts_uint64_t m_offset;
};

class WriteImageTask : public Task {
public:
    WriteImageTask(stsp_image_handle_s* handle, sts_stat_v7_t* stat, void* buffer, sts_uint64_t length,
                   sts_uint64_t offset);
    ~WriteImageTask() override;
    void run() override;

private:
    stsp_image_handle_s* m_handle;
    sts_stat_v7_t* m_stat;
    void* m_buffer;
    sts_uint64_t m_length;
    sts_uint64_t m_offset;
};

// The text of a host operation name: the bytes up to the first NUL, never more than the
// record's 256 bytes (a record without a NUL gives all 256).
std::string OpNameText(const sts_opname_v11_t& name);

// The status event of a named operation: event type 2, the u32 1 at byte 536, the name (cut
// to 255 bytes by the host's rule for text fields: a name of 256 bytes leaves the field empty)
// and the result.
sts_event_v11_t MakeStatusEvent(const std::string& name, const sts_aioresult_v11_t& result);

// Posts the status event through the storage server of `server`: the AddEvent result, or
// 2060001 with an ERR record when the handle is null or its server was closed. A close of the
// server waits until the post is done (ServerUse.h).
int PostTaskStatus(stsp_server_handle_s* server, const std::string& name, const sts_aioresult_v11_t& result);

#endif  // VELMORA_ASYNC_TASK_H
