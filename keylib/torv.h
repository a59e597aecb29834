/* Torv: the key-management library.
 *
 * Plain records and free functions. The library owns no file, lock, clock, log or entropy source of
 * its own: the host registers one callback table (NeritRegFuncEx) before anything else and every
 * outside effect goes through it. Every function returns a u32 code (0 on success, the TORV_E_*
 * values below) unless its comment says it returns a pointer, a count or a truth value.
 *
 * Records that reach files or peers are laid out byte for byte as declared here; each size is
 * checked at compile time. Integers are held in host order in memory and converted to big-endian
 * right before they are written (see nerit_util.h). */
#ifndef TORV_H
#define TORV_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

typedef uint32_t NeritUint32;
typedef void NeritVoid;

/* ---- error codes ---- */
enum : uint32_t {
    TORV_OK = 0,
    TORV_E_LOCK_OR_MASK = 1,          /* locks could not be made, or the mask is missing/broken */
    TORV_E_FILE_OPEN = 11,
    TORV_E_FILE_READ = 12,
    TORV_E_FILE_WRITE = 13,
    TORV_E_FILE_FORMAT = 15,
    TORV_E_FILE_FLUSH = 17,
    TORV_E_NOMEM = 51,
    TORV_E_COPY = 52,
    TORV_E_CLONE = 53,
    TORV_E_ARRAY = 55,
    TORV_E_CIPHER = 101,
    TORV_E_DIGEST = 102,
    TORV_E_KSF_DIGEST = 103,
    TORV_E_HMAC = 105,
    TORV_E_HMAC_MISMATCH = 106,
    TORV_E_RANDOM = 107,
    TORV_E_KDF = 108,
    TORV_E_ENCRYPT = 109,
    TORV_E_DECRYPT = 110,
    TORV_E_PARAM = 151,
    TORV_E_BUFFER = 152,
    TORV_E_TEXT_BUFFER = 153,
    TORV_E_NOT_RUNNING_LOCKS = 155,
    TORV_E_NOT_REGISTERED = 156,
    TORV_E_TIME = 201,
    TORV_E_DATE_DIFF = 202,
    TORV_E_DEFAULT_CFG = 251,
    TORV_E_KSF_VERSION = 253,
    TORV_E_ALREADY_RUNNING = 254,
    TORV_E_NOT_KSF = 255,
    TORV_E_RMK_VERSION = 256,
    TORV_E_KSF_RECORDS = 257,
    TORV_E_KEY_LEN = 258,
    TORV_E_MK_EXISTS = 259,
    TORV_E_DOMAIN_EXISTS = 260,
    TORV_E_KEYTYPE_EXISTS = 261,
    TORV_E_MK_IN_ARRAY = 262,
    TORV_E_NO_DOMAIN = 263,
    TORV_E_NO_KEYTYPE = 264,
    TORV_E_TOO_MANY_DOMAINS = 265,
    TORV_E_TOO_MANY_KEYTYPES = 266,
    TORV_E_TOO_MANY_MKS = 267,
    TORV_E_NO_MK = 268,
    TORV_E_NOT_RUNNING = 270,
    TORV_E_REGISTER_REFUSED = 271,
    TORV_E_MK_IN_USE = 272,
    TORV_E_CREATE_REFUSED = 275,
    TORV_E_KEY_ORIGIN = 276,
    TORV_E_SYNC_DOMAINS = 277,
    TORV_E_PRIVATE_DOMAIN = 278,
    TORV_E_ROLE_OR_VERSION = 279,
    TORV_E_ROLLBACK = 280,
    TORV_E_HASH_LEN = 281,
    TORV_E_NO_ACTIVE_MK = 282,
    TORV_E_NO_KEYSTORE = 283,
    TORV_E_NO_CFG = 284,
    TORV_E_KEYID_OVERFLOW = 285,
    TORV_E_ALL_KSF_CORRUPT = 287,
    TORV_E_V3_RECORD_LEN = 288,
    TORV_E_VERSION_UNSUPPORTED = 289,
    TORV_E_NO_HARD_RK = 290,
    TORV_E_SYNC = 291,
    TORV_E_DOMAIN_TYPE = 292,
    TORV_E_NO_MK_LEFT = 293,
    TORV_E_IMPORT_TOO_MANY = 294,
    TORV_E_IMPORT_TYPE = 295,
    TORV_E_TO_BE_ACTIVE = 296,
    TORV_E_KSF_DIVERGED = 297, /* another process changed the store from the same update: change refused */
    TORV_E_TEXT_ALG = 352,
    TORV_E_TEXT_FIELD = 353,
    TORV_E_TEXT_VERSION = 354,
    TORV_E_ALG_UNSUPPORTED = 355,
    TORV_E_TEXT_DOMAIN = 356,
    TORV_E_CIPHER_HEADER = 357,
    TORV_E_RNG_INIT = 359,
    TORV_E_MASK_INIT = 601,
};

/* ---- records ---- */

/* UTC date-time: u16 year, then month 1-12, day, hour, minute, second 0-60, weekday 1 (Mon) - 7. */
struct NeritDateTime {
    uint16_t year;
    uint8_t month;
    uint8_t day;
    uint8_t hour;
    uint8_t minute;
    uint8_t second;
    uint8_t weekday;
};
static_assert(sizeof(NeritDateTime) == 8, "NeritDateTime is 8 bytes");

/* Public description of one master key. */
struct TorvMkInfo {
    uint32_t domainId;
    uint32_t keyId;
    uint16_t keyType;
    uint8_t status;   /* 0 inactive, 1 active, 2 to be active */
    uint8_t keyFrom;  /* 0 generated inside, 1 registered by the application */
    NeritDateTime createTime;
    NeritDateTime expireTime;
};
static_assert(sizeof(TorvMkInfo) == 28, "TorvMkInfo is 28 bytes");
static_assert(offsetof(TorvMkInfo, keyType) == 8 && offsetof(TorvMkInfo, createTime) == 12 &&
                  offsetof(TorvMkInfo, expireTime) == 20, "TorvMkInfo layout");

/* Root-key settings: validity in days and the iteration count of the root master key. */
struct TorvRkCfg {
    uint32_t validity;
    uint32_t rmkIter;
    uint8_t reserved[8];
};
static_assert(sizeof(TorvRkCfg) == 16, "TorvRkCfg is 16 bytes");

#pragma pack(push, 1)
/* A domain as callers see it (packed, exchanged whole). */
struct TorvDomainCfg {
    uint32_t domainId;
    uint8_t domainKeyFrom; /* 0 generated inside, 1 registered */
    char desc[128];        /* zero-padded; not necessarily terminated */
    uint8_t domainType;    /* 0 shared, 1 local */
    uint8_t reserved[7];
};
/* A key type of a domain (packed). */
struct TorvKeyTypeCfg {
    uint16_t keyType;
    uint32_t keyLen;
    uint32_t KeyLifeDays;
    uint8_t reserved[8];
};
#pragma pack(pop)
static_assert(sizeof(TorvDomainCfg) == 141, "TorvDomainCfg is 141 bytes");
static_assert(offsetof(TorvDomainCfg, desc) == 5 && offsetof(TorvDomainCfg, domainType) == 133,
              "TorvDomainCfg layout");
static_assert(sizeof(TorvKeyTypeCfg) == 18, "TorvKeyTypeCfg is 18 bytes");
static_assert(offsetof(TorvKeyTypeCfg, keyLen) == 2 && offsetof(TorvKeyTypeCfg, KeyLifeDays) == 6,
              "TorvKeyTypeCfg layout");

/* Root-key block as it heads every key store file (224 bytes). In memory: host order, materials
 * masked. In a file: big-endian, except that version 1 keeps bytes 156-167 in host order. */
struct TorvKsfRk {
    uint16_t version;
    uint16_t reserved0;
    NeritDateTime createTime;
    NeritDateTime expireTime;
    uint32_t rmkIter;
    uint8_t materialA[32];
    uint8_t materialB[32];
    uint8_t reserved1[32];
    uint8_t salt[32];
    uint32_t mkNum;
    uint32_t updateNum;
    uint32_t mkRecordLen;
    uint32_t sharedMkUpdateNum;
    uint8_t reserved2[24];
    uint8_t hash[32];
};
static_assert(sizeof(TorvKsfRk) == 224, "TorvKsfRk is 224 bytes");
static_assert(offsetof(TorvKsfRk, rmkIter) == 20 && offsetof(TorvKsfRk, materialA) == 24 &&
                  offsetof(TorvKsfRk, materialB) == 56 && offsetof(TorvKsfRk, salt) == 120 &&
                  offsetof(TorvKsfRk, mkNum) == 152 && offsetof(TorvKsfRk, sharedMkUpdateNum) == 164 &&
                  offsetof(TorvKsfRk, hash) == 192,
              "TorvKsfRk layout");

/* Root-key attributes: the first 24 bytes of the root-key block. */
struct TorvRkAttr {
    uint16_t ksfVersion;
    uint16_t reserved;
    NeritDateTime createTime;
    NeritDateTime expireTime;
    uint32_t rmkIter;
};
static_assert(sizeof(TorvRkAttr) == 24, "TorvRkAttr is 24 bytes");

/* Key types in order of preference (count 1 to 3). */
struct TorvKeyTypes {
    uint32_t count;
    uint32_t types[3];
};
static_assert(sizeof(TorvKeyTypes) == 16, "TorvKeyTypes is 16 bytes");

/* One entry of a key list: a key by domain and id, or by its 8-byte hash when one is given. */
struct TorvKeyIdHash {
    uint32_t domainId;
    uint32_t keyId;
    const uint8_t *hash; /* may be null */
    uint32_t hashLen;    /* 8 when a hash is given */
};

/* Export of a filtered set of master keys. */
struct TorvExportKsfCfg {
    uint32_t domainId;    /* below 1024, or 2056 for all */
    uint8_t domainType;   /* 0 shared, 1 local, 2 any */
    uint32_t keepVersion; /* 0 writes version 2, otherwise the keystore's own version */
};
/* Export of listed master keys. */
struct TorvExportKsfByKeysCfg {
    const TorvKeyIdHash *keys;
    int32_t count;        /* 1 to 4096 */
    uint32_t keepVersion;
};
/* Import from a key store file. */
struct TorvImportKsfCfg {
    uint32_t domainId;    /* below 1024, or 2056 */
    uint16_t ksfVersion;  /* the file's version */
    uint8_t domainType;   /* 0, 1, 2 any */
    uint8_t importType;   /* 1 full replace, 2 incremental */
};

/* Key store file names: master, backup, third backup (read only when enabled). */
struct TorvKsfName {
    const char *master;
    const char *backup;
    const char *third;
};

/* Initialisation parameter. */
struct TorvInitParam {
    uint32_t role;                 /* 0 agent, 1 master */
    const TorvKsfName *ksfName;
    uint32_t enableThirdBackup;
    uint32_t deleteKsfOnInitFailed;
    uint32_t isHardware;
    uint32_t hasSoftLevelRk;
    const void *hardwareParam;
    uint32_t hardwareParamLen;
};

/* Data record handed to the hardware encrypt and decrypt callbacks. */
struct NeritHwData {
    const uint8_t *input;
    uint32_t inputLen;
    uint8_t *output;
    uint32_t *outputLen; /* in: room, out: bytes written */
};

/* ---- the host's callback table: 41 slots in 8 groups ---- */
struct NeritCallbackTable {
    /* memory (0-2): all set, or all empty for the library's defaults */
    void *(*memAlloc)(size_t size);
    void (*memFree)(void *block);
    int (*memCmp)(const void *a, const void *b, size_t len);
    /* file (3-13): all required */
    void *(*fileOpen)(const char *path, unsigned mode); /* 0 read, 1 write+create, 2 rw+create,
                                                          3 write+create, failing when the name exists (a link too) */
    int (*fileClose)(void *handle);
    int (*fileRead)(void *buffer, unsigned long len, void *handle);        /* non-zero: exactly len */
    int (*fileWrite)(const void *data, unsigned long len, void *handle);   /* non-zero: all written */
    int (*fileFlush)(void *handle);
    int (*fileRemove)(const char *path);
    long (*fileTell)(void *handle);
    long (*fileSeek)(void *handle, long offset, unsigned origin); /* 0 start, 1 current, 2 end */
    int (*fileEof)(void *handle, int *atEnd);
    int (*fileErrno)(void *handle);
    /* 1 there, 0 absent (nothing by that name, or a folder on its way missing), negative when it is
       not known (the check failed: an I/O error, no access...); a store file not known is never
       taken for a missing one */
    int (*fileExists)(const char *path);
    /* thread lock (14-17): all required; create returns non-zero on success */
    int (*threadLockCreate)(void **lock);
    void (*threadLockDestroy)(void *lock);
    void (*threadLock)(void *lock);
    void (*threadUnlock)(void *lock);
    /* process lock (18-21): all required */
    int (*procLockCreate)(void **lock);
    void (*procLockDestroy)(void *lock);
    void (*procLock)(void *lock);
    void (*procUnlock)(void *lock);
    /* log, notify, do-events (22-24): all required */
    void (*writeLog)(int level, const char *module, const char *file, int line, const char *text);
    void (*notify)(NeritUint32 code, const NeritVoid *data, size_t len);
    void (*doEvents)(void);
    /* random and entropy (25-27): random, or both entropy slots */
    int (*random)(unsigned char *buffer, unsigned len); /* 1 when it filled the buffer */
    int (*getEntropy)(unsigned char **buffer, unsigned long len);
    void (*cleanupEntropy)(unsigned char *buffer, unsigned long len);
    /* time (28): required */
    int (*utcTime)(const time_t *seconds, struct tm *out);
    /* hardware key manager (29-40): all twelve or none */
    uint32_t (*hwGetEncExtraData)(void **extra, uint32_t *extraLen);
    uint32_t (*hwGetDecExtraData)(void **extra, uint32_t *extraLen);
    uint32_t (*hwGetPersistentDataLen)(void);
    uint32_t (*hwInitKeyMgr)(const void *param, uint32_t len);
    uint32_t (*hwNewRootKey)(uint8_t *persistent, uint32_t *len, void **keyHandle);
    uint32_t (*hwLoadRootKey)(const uint8_t *persistent, uint32_t len, void **keyHandle);
    uint32_t (*hwGetCipherLen)(uint32_t plainLen, uint32_t *cipherLen);
    uint32_t (*hwEncData)(void *keyHandle, void *extra, uint32_t extraLen, NeritHwData *data);
    uint32_t (*hwDecData)(void *keyHandle, void *extra, uint32_t extraLen, NeritHwData *data);
    uint32_t (*hwUnloadKey)(void *keyHandle);
    uint32_t (*hwRemoveKey)(void *keyHandle);
    uint32_t (*hwUninitKeyMgr)(void);
};
static_assert(sizeof(NeritCallbackTable) == 41 * sizeof(void *), "41 pointer-sized slots");

/* ---- set-up functions ---- */

/* Copies the host's callback table group by group (the caller's table may be discarded afterwards).
 * 0, or 151 for a null table or a group that breaks its rule; groups accepted before a failing one
 * stay installed and the library stays unregistered. */
uint32_t NeritRegFuncEx(const NeritCallbackTable *table);
/* 1 when the random slot is set, else 0. */
uint32_t NeritIsRngSupplied(void);

/* The 32-byte component that enters every root master key. A host hands its setting here, after
 * registering its callbacks, before it initialises the library; a host that hands none gets the
 * library's default. The library keeps it masked and wipes it at finalisation, so a host hands it
 * again before every initialisation. Key store files made under one value cannot be read under
 * another. (null, 0) goes back to the default.
 * 0; 151 for a length other than 32 (or a null component with a length); 107 when no random bytes
 * could be drawn for its mask; 254 while the library is running or initialising. */
uint32_t TorvSetRkComponent(const uint8_t *component, uint32_t len);

#endif /* TORV_H */
