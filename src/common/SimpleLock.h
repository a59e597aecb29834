// A non-recursive mutex that reports every failure by throwing VelmoraException. It is a member
// of the object it guards and lives as long as that object; the owner destroys it only when no
// thread holds or waits for it.
#ifndef VELMORA_SIMPLE_LOCK_H
#define VELMORA_SIMPLE_LOCK_H

#include <pthread.h>

#include "common/Types.h"

class SimpleLock {
public:
    // Throws VelmoraException("SimpleLock initialize failed", error number).
    SimpleLock();
    // Never throws: a failed destruction is logged ("SimpleLock release failed").
    ~SimpleLock();
    SimpleLock(const SimpleLock&) = delete;
    SimpleLock& operator=(const SimpleLock&) = delete;

    // 0, or throws VelmoraException("SimpleLock Lock failed", error number).
    int Lock();
    // 0, or throws VelmoraException("SimpleLock Unlock failed", error number).
    int Unlock();

private:
    pthread_mutex_t m_mutex;
};

// Holds a SimpleLock for the life of the object, so that the lock is released on every path,
// exceptions included. The constructor throws when the lock cannot be taken; the destructor
// never throws (a failed release is logged).
class SimpleLockGuard {
public:
    explicit SimpleLockGuard(SimpleLock& lock);
    ~SimpleLockGuard();
    SimpleLockGuard(const SimpleLockGuard&) = delete;
    SimpleLockGuard& operator=(const SimpleLockGuard&) = delete;

private:
    SimpleLock& m_lock;
};

#endif  // VELMORA_SIMPLE_LOCK_H
