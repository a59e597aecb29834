// The one task manager of the process: it carries out the host's asynchronous operations.
//
// An asynchronous entry point builds a Task (AsyncTask.h) and hands it over with addTask; the
// manager owns it from then on. One worker thread runs the queued tasks one at a time, in order
// of arrival; the result stays in the task until the host collects it with a wait (by id: the
// task's address; or by the name it was added under), which destroys the task. A cancel removes
// a task that has not started.
//
// The worker takes a task off the queue and marks it finished under the manager's lock, but runs
// it without the lock: the host queues its next operations, waits and asks for status while an
// operation runs, so the worker finds the next task queued when it is done with one. A task that
// has started is neither queued nor finished: a wait reports it unfinished, a cancel refuses it,
// and nothing destroys it before the worker has marked it finished.
//
// The worker waits for work on a condition variable (woken when a task is queued, at most
// 10 ms per wait), and a wait with the wait flag is woken when a task finishes (again at most
// 10 ms between checks).
//
// Locks: the manager's lock before the ImageSet's and before any event-spool lock; no code
// takes the manager's lock while it holds one of those, and nothing a task's run reaches takes
// it.
#ifndef VELMORA_ASYNC_TASK_MANAGER_H
#define VELMORA_ASYNC_TASK_MANAGER_H

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "events/AsyncTask.h"
#include "common/Common.h"
#include "events/ImageSet.h"
#include "ost/sts_types.h"

// The manager's longest waits between two checks, in one place.
struct AsyncTaskTiming {
    std::atomic<int> workerWaitMs{10};  // longest wait of the idle worker between checks
    std::atomic<int> resultWaitMs{10};  // longest wait of a wait with the wait flag between checks
};
AsyncTaskTiming& GetAsyncTaskTiming();

class AsyncTaskManager {
public:
    // Starts the worker thread; throws VelmoraException("AsyncTaskManager create work thread
    // failed", code) when it cannot.
    AsyncTaskManager();
    // Stops the worker between two tasks and joins it; destroys the tasks still listed. The
    // plug-in never destroys its manager.
    ~AsyncTaskManager();
    AsyncTaskManager(const AsyncTaskManager&) = delete;
    AsyncTaskManager& operator=(const AsyncTaskManager&) = delete;

    // Lists and queues the task: 0.
    int addTask(Task* task);
    // As above under a name: 0, or 2060001 when the name is registered (the task is destroyed).
    int addTask(Task* task, const std::string& name);
    // 0 with the task's result in *out (the task collected and destroyed when it has finished),
    // or 2060001 for an id not listed (*out untouched). With `wait` set, returns only once the
    // task has finished.
    int waitTaskResult(Task* task, int wait, sts_aioresult_v11_t* out);
    int waitTaskResult(const std::string& name, int wait, sts_aioresult_v11_t* out);
    // 0 when a task that had not started was removed and destroyed; else 2060001.
    int cancelTask(Task* task);
    int cancelTask(const std::string& name);
    // Posts the named task's current result as a status event through the server: the AddEvent
    // result; 2060001 for a name not registered or a closed server (ERR record).
    int requestTaskStatus(stsp_server_handle_s* server, const std::string& name);

    // The copy registry; takes no lock.
    ImageSet* getImageSet() { return &m_imageSet; }
    // The manager's lock; takes no lock.
    std::mutex* getLock() { return &m_lock; }

    // The worker's loop: returns 0 once stopped.
    int run(void* manager);

private:
    static void* runTaskThread(void* manager);
    // Removes and returns the first queued task, or null; the caller holds the lock.
    Task* getTask();
    // Runs one started task; an exception becomes the result {0, 2060022}. The caller does not
    // hold the lock, and marks the task finished under it afterwards.
    void runOne(Task* task);
    bool isListed(Task* task) const;
    // Unlists and destroys a task and any name that names it; the caller holds the lock.
    void destroyTask(Task* task);
    // Waits for the task of `name` when it is given, else for `task`; the task is found and
    // acted on in one hold of the lock.
    int waitListed(Task* task, const std::string* name, int wait, sts_aioresult_v11_t* out);
    // cancelTask under the lock, which the caller holds.
    int cancelLocked(Task* task);
    Task* namedTask(const std::string& name);

    std::atomic<bool> m_stop;
    std::list<Task*> m_tasks;
    std::list<Task*> m_queue;
    std::map<std::string, Task*> m_namedTasks;
    ImageSet m_imageSet;
    std::mutex m_lock;
    std::condition_variable m_queued;    // a task was queued, or the worker must stop
    std::condition_variable m_finished;  // a task has finished
    comm_thread_t m_workThread;
};

// The manager of the process: null until stspi_init creates it; never destroyed.
extern AsyncTaskManager* g_taskManager;

// The manager for an entry point: g_taskManager, or null with an ERR record naming the entry
// point when the plug-in was not started (the entry point then returns 2060022).
AsyncTaskManager* TaskManagerFor(const char* entryPoint);

#endif  // VELMORA_ASYNC_TASK_MANAGER_H
