/*
 * Thin wrappers over POSIX threads. Each wrapper returns the pthread call's result, or -1 for a
 * null pointer. Create builds a temporary attribute object to set the stack size and destroys it
 * on every path. ThreadAutoLock locks in its constructor and unlocks in its destructor, and both
 * results are ignored.
 */
#include "common/Thread.h"

#include <cerrno>
#include <cstring>

#include "common/Log.h"
#include "common/LogConstants.h"
#include "common/Utils.h"

mp_int32 Thread::Create(thread_id_t* id, thread_proc_t proc, mp_void* arg, mp_uint32 stackSize)
{
    if (id == nullptr || proc == nullptr) {
        return -1;
    }
    pthread_attr_t attr;
    mp_int32 ret = pthread_attr_init(&attr);
    if (ret != 0) {
        return ret;
    }
    // pthread_attr_setstacksize refuses a size below the system minimum (PTHREAD_STACK_MIN) with
    // EINVAL, and no thread is then started.
    ret = pthread_attr_setstacksize(&attr, stackSize);
    if (ret != 0) {
        int err = errno;
        LOGGER_ERR("pthread_attr_setstacksize failed, ret %d, errno[%d]:%s.", ret, err,
                   Utils::GetErrorText(err).c_str());
        (void)pthread_attr_destroy(&attr);
        return ret;
    }
    // id->os_id is written only when creation succeeds, so the caller must not use it after a
    // nonzero result.
    ret = pthread_create(&id->os_id, &attr, proc, arg);
    if (ret != 0) {
        int err = errno;
        LOGGER_ERR("pthread_create failed, ret %d, errno[%d]:%s.", ret, err,
                   Utils::GetErrorText(err).c_str());
        (void)pthread_attr_destroy(&attr);
        return ret;
    }
    (void)pthread_attr_destroy(&attr);
    return 0;
}

mp_int32 Thread::InitLock(thread_lock_t* lock)
{
    if (lock == nullptr) {
        return -1;
    }
    mp_int32 ret = pthread_mutex_init(lock, nullptr);
    if (ret != 0) {
        int err = errno;
        LOGGER_ERR("pthread_mutex_init failed, ret %d, errno[%d]:%s.", ret, err,
                   Utils::GetErrorText(err).c_str());
        return ret;
    }
    return 0;
}

mp_int32 Thread::DestroyLock(thread_lock_t* lock)
{
    return lock == nullptr ? -1 : pthread_mutex_destroy(lock);
}

mp_int32 Thread::Lock(thread_lock_t* lock)
{
    return lock == nullptr ? -1 : pthread_mutex_lock(lock);
}

mp_int32 Thread::Unlock(thread_lock_t* lock)
{
    return lock == nullptr ? -1 : pthread_mutex_unlock(lock);
}

mp_int32 Thread::TryLock(thread_lock_t* lock)
{
    if (lock == nullptr) {
        return -1;
    }
    mp_int32 ret = pthread_mutex_trylock(lock);
    // EBUSY is mapped to LOCK_BUSY so callers test one fixed value; any other error number passes
    // through unchanged.
    return ret == EBUSY ? LOCK_BUSY : ret;
}

// The init results are ignored and the function always gives 0, so a failed initialisation is not
// reported.
mp_int32 Thread::InitCond(tag_thread_cond& cond)
{
    (void)pthread_mutex_init(&cond.lock, nullptr);
    (void)pthread_cond_init(&cond.cond, nullptr);
    return 0;
}

mp_int32 Thread::DestroyCond(tag_thread_cond& cond)
{
    (void)pthread_mutex_destroy(&cond.lock);
    (void)pthread_cond_destroy(&cond.cond);
    return 0;
}

mp_ulong Thread::GetThreadId()
{
    return static_cast<mp_ulong>(pthread_self());
}

ThreadAutoLock::ThreadAutoLock(thread_lock_t* lock) : m_lock(lock)
{
    if (m_lock != nullptr) {
        (void)Thread::Lock(m_lock);
    }
}

ThreadAutoLock::~ThreadAutoLock()
{
    if (m_lock != nullptr) {
        (void)Thread::Unlock(m_lock);
        // m_lock is cleared so the pointer is not kept after the mutex has been released.
        m_lock = nullptr;
    }
}
