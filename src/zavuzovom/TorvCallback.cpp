// File, lock, entropy and time callbacks handed to the key library.
#include "zavuzovom/TorvCallback.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <new>

#include "common/Log.h"
#include "common/Wipe.h"
#include "fenlock.h"

namespace {

struct FileHandle {
    int fd;
};

struct ProcLockHandle {
    int fd;
    pthread_mutex_t mutex;  // recursive: threads take turns, a nested take only counts
    unsigned depth;         // takes held by the owning thread
};

std::mutex g_procLockPathLock;
mp_string g_procLockPath = "/opt/Velmora/torv_store.lock";

int Descriptor(void* handle)
{
    return handle != nullptr ? static_cast<FileHandle*>(handle)->fd : -1;
}

// The random device reports no error worth retrying; the result is its own code.
const int kRandomFailed = 15;

}  // namespace

// ---- files ----

void* Fopen(const char* path, unsigned mode)
{
    int flags;
    switch (mode) {
        case 0:
            flags = O_RDONLY;
            break;
        case 1:
            flags = O_WRONLY | O_CREAT;
            break;
        case 2:
            flags = O_RDWR | O_CREAT;
            break;
        case 3:
            flags = O_WRONLY | O_CREAT | O_EXCL;
            break;
        default:
            return nullptr;
    }
    if (path == nullptr) {
        return nullptr;
    }
    // Never O_TRUNC: the library writes a new file and renames it over the old one, and its secure
    // delete overwrites a file in place. Never through a link: a link planted at a key store file
    // would make the library read or write the file it points to. Opened without waiting (a FIFO
    // there would block the open for good, with the library's process lock held), and only a
    // regular file is used.
    int fd = open(path, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        if (errno == ELOOP) {
            LOGGER_ERR("Key library file %s is a symbolic link, not opened.", path);
        } else if (errno == EEXIST) {
            LOGGER_ERR("Key library file %s exists, not created.", path);
        } else if (errno == ENXIO) {
            LOGGER_ERR("Key library file %s is not a regular file, not opened.", path);
        }
        return nullptr;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        LOGGER_ERR("Key library file %s is not a regular file, not opened.", path);
        (void)close(fd);
        return nullptr;
    }
    int status = fcntl(fd, F_GETFL);
    if (status < 0 || fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
        (void)close(fd);
        return nullptr;
    }
    FileHandle* handle = new (std::nothrow) FileHandle{fd};
    if (handle == nullptr) {
        (void)close(fd);
    }
    return handle;
}

int Fclose(void* handle)
{
    if (handle == nullptr) {
        return -1;
    }
    int rc = close(Descriptor(handle));
    delete static_cast<FileHandle*>(handle);
    return rc;
}

int Fread(void* buffer, unsigned long size, void* handle)
{
    // Carries on after EINTR and partial reads: 0 only at the end of the file or on a failed
    // read (errno set), which the library tells apart by where the file stands.
    unsigned long done = 0;
    while (done < size) {
        ssize_t got = read(Descriptor(handle), static_cast<char*>(buffer) + done, size - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return 0;
        }
        done += static_cast<unsigned long>(got);
    }
    return 1;
}

int Fwrite(const void* data, unsigned long size, void* handle)
{
    int fd = Descriptor(handle);
    ssize_t put = write(fd, data, size);
    // Synced whatever the write gave, so every successful write has reached the disk.
    int synced = fsync(fd);
    return put >= 0 && static_cast<unsigned long>(put) == size && synced == 0 ? 1 : 0;
}

int Fflush(void* handle)
{
    return fsync(Descriptor(handle));
}

int Fremove(const char* path)
{
    const int result = remove(path);
    if (result != 0 && errno != ENOENT) {
        const int error = errno;
        LOGGER_WARN("Key library file %s cannot be removed, errno %d.", path, error);
        errno = error;  // the library reads the cause
    }
    return result;
}

long Ftell(void* handle)
{
    return static_cast<long>(lseek(Descriptor(handle), 0, SEEK_CUR));
}

long Fseek(void* handle, long offset, unsigned origin)
{
    static const int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (origin > 2) {
        return -1;
    }
    return static_cast<long>(lseek(Descriptor(handle), offset, kWhence[origin]));
}

int Feof(void* handle, int* atEnd)
{
    if (atEnd == nullptr) {
        return -1;
    }
    int fd = Descriptor(handle);
    off_t pos = lseek(fd, 0, SEEK_CUR);
    if (pos == -1) {
        return -1;
    }
    off_t end = lseek(fd, 0, SEEK_END);
    if (end == -1) {
        return -1;
    }
    if (lseek(fd, pos, SEEK_SET) != pos) {
        return -1;
    }
    *atEnd = pos == end ? 1 : 0;
    return 0;
}

int Ferrno(void* /*handle*/)
{
    return errno;
}

int Fexist(const char* path)
{
    if (path == nullptr) {
        return 0;
    }
    if (access(path, F_OK) == 0) {
        return 1;
    }
    // only a missing name is absent; any other failure leaves the file's existence unknown
    return (errno == ENOENT || errno == ENOTDIR) ? 0 : -1;
}

// ---- thread locks ----

int CreateThreadLock(void** handle)
{
    if (handle == nullptr) {
        LOGGER_ERR("CreateThreadLock phMutex is NULL");
        return 0;
    }
    if (*handle != nullptr) {
        LOGGER_ERR("CreateThreadLock phMutex already value=0x%08x",
                   static_cast<unsigned>(reinterpret_cast<uintptr_t>(*handle)));
        return 0;
    }
    pthread_mutex_t* mutex = new (std::nothrow) pthread_mutex_t;
    if (mutex == nullptr) {
        LOGGER_ERR("CreateThreadLock css = %08X", 0u);
        return 0;
    }
    (void)memset_s(mutex, sizeof *mutex, 0, sizeof *mutex);
    if (pthread_mutex_init(mutex, nullptr) != 0) {
        delete mutex;
        return 0;
    }
    *handle = mutex;
    return 1;
}

void DestroyThreadLock(void* handle)
{
    if (handle == nullptr) {
        LOGGER_ERR("DestroyThreadLock hMutex is NULL %06d", 0);
        return;
    }
    pthread_mutex_t* mutex = static_cast<pthread_mutex_t*>(handle);
    (void)pthread_mutex_destroy(mutex);
    delete mutex;
}

void ThreadLock(void* handle)
{
    if (handle == nullptr) {
        LOGGER_ERR("ThreadLock hMutex is NULL");
        return;
    }
    int err = pthread_mutex_lock(static_cast<pthread_mutex_t*>(handle));
    if (err != 0) {
        LOGGER_ERR("ThreadLock hMutex err: %d.", err);
    }
}

void ThreadUnlock(void* handle)
{
    if (handle == nullptr) {
        LOGGER_ERR("ThreadUnlock hMutex is NULL");
        return;
    }
    int err = pthread_mutex_unlock(static_cast<pthread_mutex_t*>(handle));
    if (err != 0) {
        LOGGER_ERR("ThreadUnlock err:%d.", err);
    }
}

// ---- process lock ----

void SetProcLockPath(const mp_string& path)
{
    std::lock_guard<std::mutex> guard(g_procLockPathLock);
    g_procLockPath = path;
}

mp_string GetProcLockPath()
{
    std::lock_guard<std::mutex> guard(g_procLockPathLock);
    return g_procLockPath;
}

int CreateProcLock(void** handle)
{
    if (handle == nullptr) {
        LOGGER_ERR("CreateProcLock phLock is NULL");
        return 0;
    }
    mp_string path = GetProcLockPath();
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        LOGGER_ERR("Open process lock file %s failed, errno %d.", path.c_str(), errno);
        return 0;
    }
    ProcLockHandle* lock = new (std::nothrow) ProcLockHandle;
    if (lock == nullptr) {
        (void)close(fd);
        LOGGER_ERR("CreateProcLock out of memory");
        return 0;
    }
    lock->fd = fd;
    lock->depth = 0;
    pthread_mutexattr_t attr;
    bool made = pthread_mutexattr_init(&attr) == 0;
    if (made) {
        made = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
               pthread_mutex_init(&lock->mutex, &attr) == 0;
        (void)pthread_mutexattr_destroy(&attr);
    }
    if (!made) {
        (void)close(fd);
        delete lock;
        LOGGER_ERR("CreateProcLock mutex init failed");
        return 0;
    }
    *handle = lock;
    return 1;
}

void DestroyProcLock(void* handle)
{
    if (handle == nullptr) {
        return;
    }
    ProcLockHandle* lock = static_cast<ProcLockHandle*>(handle);
    // Closing the descriptor releases a flock still held.
    (void)close(lock->fd);
    (void)pthread_mutex_destroy(&lock->mutex);
    delete lock;
}

void ProcLock(void* handle)
{
    if (handle == nullptr) {
        LOGGER_ERR("ProcLock hLock is NULL");
        return;
    }
    ProcLockHandle* lock = static_cast<ProcLockHandle*>(handle);
    int err = pthread_mutex_lock(&lock->mutex);
    if (err != 0) {
        LOGGER_ERR("ProcLock mutex err: %d.", err);
        return;
    }
    if (lock->depth++ > 0) {
        return;
    }
    while (flock(lock->fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            // The threads of this process are still kept apart by the mutex.
            LOGGER_ERR("ProcLock flock err: %d.", errno);
            break;
        }
    }
}

void ProcUnlock(void* handle)
{
    if (handle == nullptr) {
        LOGGER_ERR("ProcUnlock hLock is NULL");
        return;
    }
    ProcLockHandle* lock = static_cast<ProcLockHandle*>(handle);
    // Only the owning thread may get here with depth above 0 (the mutex is recursive).
    if (lock->depth == 0) {
        LOGGER_ERR("ProcUnlock without ProcLock");
        return;
    }
    if (--lock->depth == 0 && flock(lock->fd, LOCK_UN) != 0) {
        LOGGER_ERR("ProcUnlock flock err: %d.", errno);
    }
    (void)pthread_mutex_unlock(&lock->mutex);
}

// ---- entropy and time ----

int GetRandomNumbers(unsigned char* buffer, unsigned len)
{
    int device = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (device < 0) {
        return kRandomFailed;
    }
    // Whole or failed: a read cut short by a signal carries on.
    unsigned done = 0;
    while (done < len) {
        ssize_t got = read(device, buffer + done, len - done);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        done += static_cast<unsigned>(got);
    }
    (void)close(device);
    return done == len ? 0 : kRandomFailed;
}

int GetEntropy(unsigned char** entropy, unsigned long len)
{
    if (len == 0 || entropy == nullptr || len > UINT32_MAX) {
        return 0;
    }
    unsigned char* block = new (std::nothrow) unsigned char[len];
    if (block == nullptr) {
        return 0;
    }
    if (GetRandomNumbers(block, static_cast<unsigned>(len)) != 0) {
        ost_common::Wipe(block, len);
        delete[] block;
        *entropy = nullptr;
        return 0;
    }
    *entropy = block;
    return 1;
}

void CleanupEntropy(unsigned char* entropy, unsigned long len)
{
    if (entropy == nullptr || len == 0) {
        return;
    }
    ost_common::Wipe(entropy, len);
    delete[] entropy;
}

int UtcTime(const time_t* seconds, struct tm* out)
{
    if (seconds == nullptr || out == nullptr) {
        return 0;
    }
    return gmtime_r(seconds, out) != nullptr ? 1 : 0;
}

void TimerTorv() {}
