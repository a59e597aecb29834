// TEMPORARY STAND-IN, until the asynchronous task manager lands and replaces this file. It gives
// only the constructor's contract that plug-in start relies on: the worker thread is started,
// and VelmoraException carries the error code when it cannot be. The worker takes no tasks yet.
#ifndef VELMORA_ASYNC_TASK_MANAGER_H
#define VELMORA_ASYNC_TASK_MANAGER_H

#include <atomic>

#include "Common.h"
#include "VelmoraException.h"

class AsyncTaskManager {
public:
    AsyncTaskManager() : m_stop(false), m_workThread(0)
    {
        int rc = ost_common::CommThreadCreate(&AsyncTaskManager::runTaskThread, this, &m_workThread);
        if (rc != 0) {
            throw VelmoraException("AsyncTaskManager create work thread failed", rc);
        }
    }

    ~AsyncTaskManager()
    {
        m_stop = true;
        ost_common::CommThreadWait(m_workThread);
    }

    AsyncTaskManager(const AsyncTaskManager&) = delete;
    AsyncTaskManager& operator=(const AsyncTaskManager&) = delete;

    // The worker's loop: polls every 10 ms until stopped.
    int run(void* /*manager*/)
    {
        while (!m_stop) {
            ost_common::CommSleep(10);
        }
        return 0;
    }

private:
    static void* runTaskThread(void* manager)
    {
        static_cast<AsyncTaskManager*>(manager)->run(manager);
        return nullptr;
    }

    std::atomic<bool> m_stop;
    comm_thread_t m_workThread;
};

#endif  // VELMORA_ASYNC_TASK_MANAGER_H
