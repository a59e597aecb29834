/*
 * Wraps a pthread mutex. Initialisation, Lock and Unlock throw VelmoraException carrying the
 * pthread error number, while destruction only logs. SimpleLockGuard locks in its constructor and
 * unlocks in its destructor. It catches the unlock exception there, because a destructor that
 * throws while an exception is unwinding ends the program.
 */
#include "common/SimpleLock.h"

#include "common/Log.h"
#include "common/ProductConstants.h"
#include "common/VelmoraException.h"

SimpleLock::SimpleLock()
{
    int ret = pthread_mutex_init(&m_mutex, nullptr);
    if (ret != 0) {
        throw VelmoraException("SimpleLock initialize failed", ret);
    }
}

SimpleLock::~SimpleLock()
{
    int ret = pthread_mutex_destroy(&m_mutex);
    if (ret != 0) {
        LOGGER_ERR("SimpleLock release failed, ret %d.", ret);
    }
}

int SimpleLock::Lock()
{
    int ret = pthread_mutex_lock(&m_mutex);
    if (ret != 0) {
        throw VelmoraException("SimpleLock Lock failed", ret);
    }
    return 0;
}

int SimpleLock::Unlock()
{
    int ret = pthread_mutex_unlock(&m_mutex);
    if (ret != 0) {
        throw VelmoraException("SimpleLock Unlock failed", ret);
    }
    return 0;
}

SimpleLockGuard::SimpleLockGuard(SimpleLock& lock) : m_lock(lock)
{
    m_lock.Lock();
}

SimpleLockGuard::~SimpleLockGuard()
{
    try {
        m_lock.Unlock();
    } catch (const VelmoraException& e) {
        LOGGER_ERR("SimpleLock Unlock failed, code %d.", e.error_code());
    }
}
