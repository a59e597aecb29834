// The task manager of the asynchronous operations (see AsyncTaskManager.h).
#include "events/AsyncTaskManager.h"

#include <algorithm>
#include <chrono>
#include <exception>

#include "common/Log.h"
#include "base/TestSeams.h"
#include "common/VelmoraException.h"
#include "ost/sts_status.h"

namespace {

std::chrono::milliseconds Ms(const std::atomic<int>& value)
{
    return std::chrono::milliseconds(std::max(1, value.load()));
}

}  // namespace

AsyncTaskTiming& GetAsyncTaskTiming()
{
    static AsyncTaskTiming timing;
    return timing;
}

AsyncTaskManager* TaskManagerFor(const char* entryPoint)
{
    AsyncTaskManager* manager = g_taskManager;
    if (manager == nullptr) {
        LOGGER_ERR("%s STS_EINTERNAL: no task manager, the plug-in was not started", entryPoint);
    }
    return manager;
}

AsyncTaskManager::AsyncTaskManager() : m_stop(false), m_workThread(0)
{
    int rc = ost_common::CommThreadCreate(&AsyncTaskManager::runTaskThread, this, &m_workThread);
    if (rc != 0) {
        throw VelmoraException("AsyncTaskManager create work thread failed", rc);
    }
}

AsyncTaskManager::~AsyncTaskManager()
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_stop.store(true);
    }
    m_queued.notify_all();
    ost_common::CommThreadWait(m_workThread);
    for (Task* task : m_tasks) {
        delete task;
    }
}

void* AsyncTaskManager::runTaskThread(void* manager)
{
    try {
        static_cast<AsyncTaskManager*>(manager)->run(manager);
    } catch (...) {
        LOGGER_ERR("AsyncTaskManager worker ended by an exception");
    }
    return nullptr;
}

int AsyncTaskManager::run(void* /*manager*/)
{
    while (!m_stop.load()) {
        try {
            std::unique_lock<std::mutex> hold(m_lock);
            Task* task = GetTestSeams().holdAsyncWorker.load() ? nullptr : getTask();
            if (task == nullptr) {
                if (!m_stop.load()) {
                    m_queued.wait_for(hold, Ms(GetAsyncTaskTiming().workerWaitMs));
                }
                continue;
            }
            // The run itself goes without the lock, so that the host queues, waits and asks
            // while it runs; no other thread touches a started task until it is marked finished.
            hold.unlock();
            runOne(task);
            hold.lock();
            std::function<void()> notice = task->takeFinishNotice();
            task->markFinished();
            hold.unlock();
            m_finished.notify_all();
            // Only now: a host that collects when it hears of the task finds its result.
            if (notice) {
                notice();
            }
        } catch (...) {
            // A failing lock operation: try again after a pause rather than end the worker.
            LOGGER_ERR("AsyncTaskManager worker pass failed");
            ost_common::CommSleep(GetAsyncTaskTiming().workerWaitMs.load());
        }
    }
    return 0;
}

Task* AsyncTaskManager::getTask()
{
    if (m_queue.empty()) {
        return nullptr;
    }
    Task* task = m_queue.front();
    m_queue.pop_front();
    return task;
}

void AsyncTaskManager::runOne(Task* task)
{
    try {
        task->run();
    } catch (...) {
        sts_aioresult_v11_t failed = task->getResult();
        failed.aio_bytes_transferred = 0;
        failed.aio_status = STS_EINTERNAL;
        task->setResult(failed);
        try {
            try {
                throw;
            } catch (const std::exception& e) {
                LOGGER_ERR("Asynchronous task failed: unexpected exception: %s", e.what());
            } catch (...) {
                LOGGER_ERR("Asynchronous task failed: unexpected exception");
            }
        } catch (...) {
        }
    }
}

bool AsyncTaskManager::isListed(Task* task) const
{
    return task != nullptr && std::find(m_tasks.begin(), m_tasks.end(), task) != m_tasks.end();
}

void AsyncTaskManager::destroyTask(Task* task)
{
    m_tasks.remove(task);
    m_queue.remove(task);
    for (auto it = m_namedTasks.begin(); it != m_namedTasks.end();) {
        it = it->second == task ? m_namedTasks.erase(it) : std::next(it);
    }
    delete task;
}

Task* AsyncTaskManager::namedTask(const std::string& name)
{
    auto found = m_namedTasks.find(name);
    return found != m_namedTasks.end() ? found->second : nullptr;
}

int AsyncTaskManager::addTask(Task* task)
{
    {
        std::lock_guard<std::mutex> hold(m_lock);
        m_tasks.push_back(task);
        m_queue.push_back(task);
    }
    m_queued.notify_one();
    return STS_EOK;
}

int AsyncTaskManager::addTask(Task* task, const std::string& name)
{
    {
        // Registered and queued in one hold, so that no wait or cancel finds the name without
        // its task.
        std::lock_guard<std::mutex> hold(m_lock);
        if (m_namedTasks.find(name) != m_namedTasks.end()) {
            delete task;
            return STS_EINVAL;
        }
        m_namedTasks[name] = task;
        m_tasks.push_back(task);
        m_queue.push_back(task);
    }
    m_queued.notify_one();
    return STS_EOK;
}

int AsyncTaskManager::waitListed(Task* task, const std::string* name, int wait, sts_aioresult_v11_t* out)
{
    std::unique_lock<std::mutex> hold(m_lock);
    // A name is looked up in the same hold of the lock that acts on its task, and again after
    // every pause: a task collected meanwhile may have been replaced by a new one at the same
    // address.
    if (name != nullptr) {
        task = namedTask(*name);
    }
    for (;;) {
        bool found = name != nullptr ? task != nullptr && namedTask(*name) == task : isListed(task);
        if (!found) {
            return STS_EINVAL;
        }
        *out = task->getResult();
        if (task->isFinished()) {
            destroyTask(task);
            return STS_EOK;
        }
        if (wait == 0) {
            return STS_EOK;
        }
        m_finished.wait_for(hold, Ms(GetAsyncTaskTiming().resultWaitMs));
    }
}

int AsyncTaskManager::waitTaskResult(Task* task, int wait, sts_aioresult_v11_t* out)
{
    return waitListed(task, nullptr, wait, out);
}

int AsyncTaskManager::waitTaskResult(const std::string& name, int wait, sts_aioresult_v11_t* out)
{
    // Collecting the task also removes its name, in the same hold of the lock.
    return waitListed(nullptr, &name, wait, out);
}

int AsyncTaskManager::cancelLocked(Task* task)
{
    // Only a task that has not started can be withdrawn: a running or finished one is not queued.
    if (!isListed(task) || std::find(m_queue.begin(), m_queue.end(), task) == m_queue.end()) {
        return STS_EINVAL;
    }
    destroyTask(task);
    return STS_EOK;
}

int AsyncTaskManager::cancelTask(Task* task)
{
    std::lock_guard<std::mutex> hold(m_lock);
    return cancelLocked(task);
}

int AsyncTaskManager::cancelTask(const std::string& name)
{
    std::lock_guard<std::mutex> hold(m_lock);
    Task* task = namedTask(name);
    return task != nullptr ? cancelLocked(task) : STS_EINVAL;
}

int AsyncTaskManager::requestTaskStatus(stsp_server_handle_s* server, const std::string& name)
{
    sts_aioresult_v11_t result;
    {
        std::lock_guard<std::mutex> hold(m_lock);
        Task* task = namedTask(name);
        if (task == nullptr) {
            return STS_EINVAL;
        }
        result = task->getResult();
    }
    return PostTaskStatus(server, name, result);
}
