/* Library utilities: the library's locks, byte order of file and wire records, the log line, memory
 * that is zeroed when handed out and wiped when taken back, the sorted pointer array, UTC date-times,
 * the library state record, key store file version predicates and the domain filter. Everything here
 * reaches the host only through the forwarders of nerit_frame.h. */
#ifndef NERIT_UTIL_H
#define NERIT_UTIL_H

#include "torv.h"

/* ---- locks: thread locks 0 (keystore), 1 (configuration), 2 (random generator); process lock 0 ---- */
/* 0, or 1 when a lock could not be made (no new thread lock is left behind). The thread locks are
 * made once per host table and kept across finalisations (a call that began before a finalisation
 * may still wait on one); the process lock is made at each start and released at finalisation. */
uint32_t NeritInitializeLock(void);
void NeritFinalizeLock(void);
uint32_t GetLockStatus(void);       /* 1 between a start and its finalisation */
void NeritThreadLockById(uint32_t id);
void NeritThreadUnlockById(uint32_t id);
void NeritProcLockById(uint32_t id);
void NeritProcUnlockById(uint32_t id);

/* ---- byte order: every converter swaps its fields unless the byte-order flag says big-endian ---- */
void NeritCheckCpuEndianMode(void);
uint32_t NeritIsBigEndianMode(void);
uint16_t NeritSwap16(uint16_t v); /* swapped unless big-endian mode */
uint32_t NeritSwap32(uint32_t v);
void NeritCvtByteOrderForDateTime(NeritDateTime *dt);
void CvtByteOrderForMkInfo(TorvMkInfo *info);
void CvtByteOrderForSyncMk(uint8_t *record);         /* TorvMkInfo, then u32 key length */
void NeritCvtByteOrderForSyncMkHeader(uint8_t *hdr); /* u16, u16, u32, u32 */
void CvtByteOrderForMkfHdr(uint8_t *hdr);            /* u16 at 0, 2; u32 at 4, 8, 60, 64, 84, 88 */
void CvtByteOrderForMkfMk(uint8_t *record);          /* TorvMkInfo, then u32 at 44 */
uint64_t NeritByteArrToBigInt(const uint8_t bytes[8]);

/* ---- log: levels 0 information, 1 warning, 2 error; a line is at most 509 characters ---- */
void NeritLog(const char *file, int line, int level, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
#define NLOG(level, ...) NeritLog(__FILE__, __LINE__, (level), __VA_ARGS__)
#define NLOG_PARAM(fn) NLOG(2, "%s - %d, parameter invalid.", (fn), __LINE__)

/* ---- memory ---- */
void *NeritMemAlloc(size_t size, const char *file, int line); /* zero-filled; null for 0 */
void NeritMemFree(void *block, const char *file, int line);
void NeritMemClearFree(void *block, size_t size, const char *file, int line);
void *NeritBuffClone(const void *source, size_t len);
char *NeritStringClone(const char *text);
/* Wipes len bytes (no-op for null or 0) in a way the compiler keeps. */
void NeritWipe(void *block, size_t len);
#define NMALLOC(size) NeritMemAlloc((size), "", __LINE__)
#define NFREE(p) NeritMemFree((p), "", __LINE__)
#define NCLEARFREE(p, size) NeritMemClearFree((p), (size), "", __LINE__)

/* ---- sorted pointer array ---- */
typedef int (*NeritArrCompare)(const void *a, const void *b); /* pointers to element slots */
typedef void (*NeritArrRemove)(void *element, int32_t elemSize);
struct NeritArr {
    void **items;
    int32_t count;
    int32_t capacity;
    int32_t step;
    int32_t elemSize;
    NeritArrCompare compare;
    NeritArrRemove remove;
};
NeritArr *NeritArrInitialize(int32_t capacity, int32_t elemSize, int32_t step, NeritArrCompare compare,
                             NeritArrRemove remove);
void *NeritArrGetAt(const NeritArr *arr, int32_t index);
int32_t NeritArrGetCount(const NeritArr *arr);
int32_t NeritArrAdd(NeritArr *arr, void *element);
int32_t NeritArrInsertAt(NeritArr *arr, int32_t index, void *element); /* 1 or 0 */
int32_t NeritArrAddOrderly(NeritArr *arr, void *element);
int32_t NeritArrCloneAddOrderly(NeritArr *arr, const void *source, size_t len);
void NeritArrRemoveAt(NeritArr *arr, int32_t index);
void NeritArrRemoveAll(NeritArr *arr);
NeritArr *NeritArrFinalize(NeritArr *arr); /* returns null */
void NeritArrQuickSort(NeritArr *arr);
void *NeritArrBinarySearch(const NeritArr *arr, const void *key);
int32_t NeritArrBinarySearchAt(const NeritArr *arr, const void *key);
void NeritArrStdRemoveElement(void *element, int32_t size);
uint32_t NeritArrGrow(NeritArr *arr); /* 1 when there is room for one more */

/* ---- date-time (UTC) ---- */
int NeritIsDateTime(const NeritDateTime *dt);
int NeritDateTimeCopy(const NeritDateTime *source, NeritDateTime *target);
int NeritDateTimeAddDay(const NeritDateTime *source, int32_t days, NeritDateTime *target);
int NeritDateTimeDiffDay(const NeritDateTime *first, const NeritDateTime *second, int32_t *days);
int NeritGetUtcDateTime(NeritDateTime *dt);
uint32_t SetLifeTime(uint32_t lifeDays, NeritDateTime *create, NeritDateTime *expire);

/* ---- library state record ---- */
enum : int32_t { TORV_STATE_NONE = 0, TORV_STATE_FAILED = 1, TORV_STATE_RUNNING = 2, TORV_STATE_INITIALISING = 3 };
void PriTorvSysSetState(int32_t state);
int32_t PriTorvSysGetState(void);
void PriTorvSysSetRole(uint32_t role);
uint32_t PriTorvSysGetRole(void);
void PriTorvSysSetEnableThirdBackup(uint32_t v);
uint32_t PriTorvSysGetIsEnableThirdBackup(void);
void PriTorvSysSetDeleteKsfOnInitFailed(uint32_t v);
uint32_t PriTorvSysGetIsDeleteKsfOnInitFailed(void);
uint32_t PriTorvSysGetIsHardware(void);
uint32_t PriTorvSysGetHasSoftLevelRk(void);
const char *PriTorvSysGetKsf(uint32_t index); /* 0 master, 1 backup, otherwise null */
const char *PriTorvSysGetKsfBackupKsf(void);  /* the third name */
uint32_t PriTorvSysInit(int32_t state, const TorvInitParam *param);
uint32_t PriTorvSysInitKsfName(const TorvKsfName *names);
void PriTorvSysUninit(void);

/* ---- key store file version predicates (low 16 bits) ---- */
int IsValidKsfVersion(uint32_t v);
int IsKsfV1(uint32_t v);
int IsKsfV2(uint32_t v);
int IsKsfV3(uint32_t v);
int IsKsfV1AndNotV2(uint32_t v);
int IsKsfV1OrV2(uint32_t v);
int IsKsfV2OrV3(uint32_t v);
int IsSupportSyncMk(uint32_t v);
int CalcByNetWorkOrder(uint32_t v);

/* 2 when the filter is 2056 (all domains), 0 when equal, 1 when different. */
enum : uint32_t { TORV_DOMAIN_ALL = 2056, TORV_DOMAIN_OF_MESSAGE = 2057 };
uint32_t TorvCompareDomain(uint32_t domain, uint32_t filter);

#endif
