// The plug-in's side of the key library's callback table: every file access, lock, entropy
// read, clock reading, log record and notification of the library comes through here.
//
// Files: a handle is a heap block holding the descriptor. Modes 0 read only, 1 write only and
// 2 read-write; 1 and 2 create a missing file with mode 0600; 3 write only creates a new file
// (mode 0600) and fails when anything, a link too, exists under the name. No mode ever truncates a file,
// and every descriptor is close-on-exec, so no child process inherits a key store file. Read
// and write make exactly one system call; a short transfer is a failure. Every write is
// followed by fsync. The file callbacks write no log record; the library reads errno instead.
//
// Thread locks are plain (non-recursive) POSIX mutexes.
//
// Process lock: an exclusive flock on a lock file (mode 0600, close-on-exec) beside the key
// store, so processes that load the plug-in at the same moment never write the key store files
// at once. The handle also holds a recursive mutex, so threads of one process take turns and a
// nested take on the same thread only counts.
//
// Entropy comes from /dev/urandom and is wiped before it is released; time is UTC.
//
// Log and notify: the library's warnings and errors become WARN and ERR records of the plug-in's
// log; its information records are not written. Each known notification becomes one record.
#ifndef VELMORA_ZAVUZOVOM_TORV_CALLBACK_H
#define VELMORA_ZAVUZOVOM_TORV_CALLBACK_H

#include <stddef.h>
#include <time.h>

#include "common/Types.h"
#include "torv.h"

// ---- file callbacks (slots 3-13) ----
void* Fopen(const char* path, unsigned mode);
int Fclose(void* handle);
int Fread(void* buffer, unsigned long size, void* handle);
int Fwrite(const void* data, unsigned long size, void* handle);
int Fflush(void* handle);
int Fremove(const char* path);
long Ftell(void* handle);
long Fseek(void* handle, long offset, unsigned origin);
int Feof(void* handle, int* atEnd);
int Ferrno(void* handle);
// 1 there, 0 absent (ENOENT or ENOTDIR), -1 when the check failed any other way
int Fexist(const char* path);

// ---- thread locks (slots 14-17) ----
int CreateThreadLock(void** handle);
void DestroyThreadLock(void* handle);
void ThreadLock(void* handle);
void ThreadUnlock(void* handle);

// ---- process lock (slots 18-21) ----
// The lock file that CreateProcLock opens; set before the library starts (the adapter puts it
// beside the master key store file). Default: /opt/Velmora/torv_store.lock.
void SetProcLockPath(const mp_string& path);
mp_string GetProcLockPath();
// 1 with a new lock in *handle; 0 (ERR record) for a null handle or a lock file that cannot
// be opened, *handle then unchanged.
int CreateProcLock(void** handle);
void DestroyProcLock(void* handle);
void ProcLock(void* handle);
void ProcUnlock(void* handle);

// ---- log, notify, do-events (slots 22-24) ----
void AppWriteLogTORV(mp_int32 level, const mp_char* module, const mp_char* file, mp_int32 line,
                     const mp_char* text);
void AppRecvNotifyTorv(NeritUint32 code, const NeritVoid* data, size_t dataLen);
void AppRecvNotifyTorvNew(NeritUint32 code);
void AppDoEventsTorv();

// ---- entropy and time (slots 26-28) ----
int GetEntropy(unsigned char** entropy, unsigned long len);
void CleanupEntropy(unsigned char* entropy, unsigned long len);
int UtcTime(const time_t* seconds, struct tm* out);
// 0 when len bytes were read from /dev/urandom, 15 otherwise. Not registered; GetEntropy uses it.
int GetRandomNumbers(unsigned char* buffer, unsigned len);

// Not registered and not called.
void TimerTorv();

#endif  // VELMORA_ZAVUZOVOM_TORV_CALLBACK_H
