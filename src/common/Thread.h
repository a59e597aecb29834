// Thread and mutex primitives over POSIX threads. Every mutex made here has default attributes
// and is therefore not recursive: a thread that takes a mutex it already holds waits for ever.
#ifndef VELMORA_COMMON_THREAD_H
#define VELMORA_COMMON_THREAD_H

#include <pthread.h>

#include "common/Types.h"

typedef pthread_mutex_t thread_lock_t;

typedef struct tag_thread_id {
    pthread_t os_id;
} thread_id_t;

typedef mp_void* (*thread_proc_t)(mp_void*);

struct tag_thread_cond {
    pthread_mutex_t lock;
    pthread_cond_t cond;
};

class Thread {
public:
    // Starts a joinable thread with the given stack size. 0, or the failing call's error number
    // (ERR record; no thread starts).
    static mp_int32 Create(thread_id_t* id, thread_proc_t proc, mp_void* arg, mp_uint32 stackSize);
    // 0, -1 for a null pointer, or the error number (ERR record).
    static mp_int32 InitLock(thread_lock_t* lock);
    // The following give 0, -1 for a null pointer, or the error number; no record.
    static mp_int32 DestroyLock(thread_lock_t* lock);
    static mp_int32 Lock(thread_lock_t* lock);
    static mp_int32 Unlock(thread_lock_t* lock);
    // 0 when taken, 254 when another holder has it.
    static mp_int32 TryLock(thread_lock_t* lock);
    static mp_int32 InitCond(tag_thread_cond& cond);
    static mp_int32 DestroyCond(tag_thread_cond& cond);
    static mp_ulong GetThreadId();

    static constexpr mp_int32 LOCK_BUSY = 254;
};

// Holds a mutex for the life of the object; a null pointer holds nothing.
class ThreadAutoLock {
public:
    explicit ThreadAutoLock(thread_lock_t* lock);
    ~ThreadAutoLock();
    ThreadAutoLock(const ThreadAutoLock&) = delete;
    ThreadAutoLock& operator=(const ThreadAutoLock&) = delete;

private:
    thread_lock_t* m_lock;
};

#endif  // VELMORA_COMMON_THREAD_H
