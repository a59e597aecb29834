// Start, stop and reset of the key library, the private domain and the working domain.
#include "zavuzovom/GILPFunc.h"

#include <string.h>

#include <atomic>
#include <new>

#include "common/Common.h"
#include "common/KeyStoreConstants.h"
#include "common/Log.h"
#include "zavuzovom/TorvCallback.h"
#include "zavuzovom/TorvGate.h"
#include "common/Wipe.h"
#include "fenlock.h"
#include "torv_api.h"

namespace {

// Each key store file InitializeTorv hands the library is this directory joined with a name by
// plain concatenation, so it must end in "/".
const mp_string KSF_DIR = "/opt/Velmora/";
// RegisterPrivateDomain copies this text, without its terminator, into domain 2's desc field; it
// must fit that field or the registration fails.
const char TORV_DOMAIN_DESC[] = "The domain is used to create MK by importing plaintext from users input";
// The ost.conf key that LoadRkComponent reads; an empty value selects the library's default
// component.
const char RK_COMPONENT_KEY[] = "TORV_RK_COMPONENT";

// Domain 2 holds the keys the application supplies (RegisterMk, RegisterExternalMk);
// RegisterPrivateDomain adds it at each start and after each reset.
const mp_uint32 PRIVATE_DOMAIN_ID = 2;
const mp_uint8 PRIVATE_DOMAIN_KEY_FROM = 1;  // keys registered by the application
const mp_uint8 PRIVATE_DOMAIN_TYPE = 0;
const mp_uint16 PRIVATE_KEY_TYPE = 3;
const mp_uint32 PRIVATE_KEY_LEN = 111;
const mp_uint32 PRIVATE_KEY_LIFE_DAYS = 180;

// RegisterExternalMk checks these bounds inclusively: a key of 32 to 112 bytes and a life of 30 to
// 3650 days pass; anything outside fails before the library is called.
const mp_uint32 EXTERNAL_MK_MIN_LEN = 32;
const mp_uint32 EXTERNAL_MK_MAX_LEN = 112;
const mp_uint32 KEY_LIFE_MIN_DAYS = 30;
const mp_uint32 KEY_LIFE_MAX_DAYS = 3650;
// Exactly 32 bytes, written in ost.conf as 64 hexadecimal digits.
const mp_uint32 RK_COMPONENT_LEN = 32;

// Any thread may read these; only a start, a finalisation and the one-way move to domain 2
// write them. A start, a finalisation and a reset run alone (TorvLifeGate), so a host that starts
// the plug-in on two threads at once starts the library once.
std::atomic<bool> g_torvInitialized{false};
// Stays 0 until domain 2 is found holding a key or a key is registered into it; nothing here sets
// it back, not even FinalizeTorv.
std::atomic<mp_uint32> g_workingDomain{0};

// The process lock file sits beside the master key store: "<dir>/<name without .txt>.lock".
mp_string LockPathBeside(const mp_string& masterName)
{
    // The dot counts only when it lies in the last path component and is not its first character:
    // "/opt/Velmora/ksf.txt" gives "/opt/Velmora/ksf.lock", while "/opt/.hidden" gives
    // "/opt/.hidden.lock" and "/opt/a.b/ksf" gives "/opt/a.b/ksf.lock".
    size_t slash = masterName.rfind('/');
    size_t dot = masterName.rfind('.');
    if (dot != mp_string::npos && (slash == mp_string::npos || dot > slash + 1)) {
        return masterName.substr(0, dot) + ".lock";
    }
    return masterName + ".lock";
}

// Hands ost.conf's root-key component to the library before it starts. No value: the library's
// default. 0, or -1 for a malformed value, a refusal, or an ost.conf that could not be read (a
// store made under the administrator's own component must never be opened under the default).
mp_int32 LoadRkComponent()
{
    mp_string value;
    if (!ost_common::ReadConfigInfo(RK_COMPONENT_KEY, value)) {
        LOGGER_ERR("%s could not be read from ost.conf: the key library does not start.", RK_COMPONENT_KEY);
        return MP_FAILED;
    }
    mp_uint32 rc;
    // A key that is present but has no value passes a null pointer with length 0, not a zeroed
    // buffer.
    if (value.empty()) {
        rc = TorvSetRkComponent(nullptr, 0);
    } else {
        mp_uchar component[RK_COMPONENT_LEN] = {0};
        // The length test runs first, so HexToStr only ever sees exactly 64 digits; a 63-digit
        // value fails without being decoded. The text and the partly filled buffer are wiped on
        // this path too.
        if (value.size() != 2 * RK_COMPONENT_LEN || HexToStr(value, component, sizeof component) != MP_SUCCESS) {
            ost_common::Wipe(value);
            ost_common::Wipe(component, sizeof component);
            LOGGER_ERR("%s in ost.conf is not %u hexadecimal digits.", RK_COMPONENT_KEY, 2 * RK_COMPONENT_LEN);
            return MP_FAILED;
        }
        ost_common::Wipe(value);
        // The text is wiped before this call and the binary copy right after it, so neither form
        // of the component outlives this function, whatever rc is.
        rc = TorvSetRkComponent(component, sizeof component);
        ost_common::Wipe(component, sizeof component);
    }
    // A library that runs already keeps the component it started with; its start then answers.
    if (rc != 0 && rc != TORV_E_ALREADY_RUNNING) {
        LOGGER_ERR("Set root key component failed, ret = %u.", rc);
        return MP_FAILED;
    }
    return MP_SUCCESS;
}

}  // namespace

// The life gate is held for the whole start, so a second caller waits, then finds the flag set and
// returns 0 without touching the library. The flag is set only after success, so a failed start
// can be tried again.
mp_int32 InitializeTorv(mp_uint32 role)
{
    TorvLifeGate gate;
    if (g_torvInitialized.load()) {
        return MP_SUCCESS;
    }
    // The three store files: master, its backup and the config backup, all under KSF_DIR.
    mp_string master = KSF_DIR + KSF_STORE_FILE;
    mp_string backup = KSF_DIR + KSF_STORE_BAK_FILE;
    mp_string third = KSF_DIR + KSF_CONFIG_BAK_FILE;
    if (InitTorv(master, backup, role, third) != MP_SUCCESS) {
        LOGGER_ERR("TORV initialize failed.");
        return MP_FAILED;
    }
    (void)GetExternalDomainInfo();
    // The domain probe's result is discarded above, so the start counts as done even when domain 2
    // could not be checked; the working domain then stays 0.
    g_torvInitialized.store(true);
    return MP_SUCCESS;
}

bool TorvStarted()
{
    return g_torvInitialized.load();
}

// Order matters: the process lock path and the callback table come before the root-key component
// and NeritInitializeEx, and domain 2 is added only once the library runs. It never sets
// g_torvInitialized; its callers do.
mp_int32 InitTorv(const mp_string& masterName, const mp_string& backupName, NeritUint32 role,
                  const mp_string& thirdName)
{
    TorvLifeGate gate;
    SetProcLockPath(LockPathBeside(masterName));
    if (RegFunc() != 0) {
        LOGGER_ERR("Register torv functions failed.");
        return MP_FAILED;
    }
    if (LoadRkComponent() != MP_SUCCESS) {
        return MP_FAILED;
    }
    // The names point into the caller's strings, which live until this call returns.
    TorvKsfName names = {masterName.c_str(), backupName.c_str(), thirdName.c_str()};
    mp_uint32 rc = NeritInitializeEx(role, &names, 0, nullptr);
    if (rc != 0) {
        LOGGER_ERR("TORV initialize failed, ret = %lu.", static_cast<unsigned long>(rc));
        return MP_FAILED;
    }
    if (RegisterPrivateDomain() != MP_SUCCESS) {
        LOGGER_ERR("Register private domain [%u] failed.", PRIVATE_DOMAIN_ID);
        return MP_FAILED;
    }
    return MP_SUCCESS;
}

// Unlike InitializeTorv, it fails rather than returning 0 when the library is already started, so
// loading other store files needs FinalizeTorv first. It also skips the domain-2 probe, leaving
// the working domain as it was.
mp_int32 InitTorvByFile(const mp_string& masterName, const mp_string& backupName, NeritUint32 role,
                        const mp_string& thirdName)
{
    TorvLifeGate gate;
    if (g_torvInitialized.load()) {
        LOGGER_ERR("The TORV has initialized, please release first.");
        return MP_FAILED;
    }
    if (InitTorv(masterName, backupName, role, thirdName) != MP_SUCCESS) {
        LOGGER_ERR("TORV initialize failed.");
        return MP_FAILED;
    }
    g_torvInitialized.store(true);
    return MP_SUCCESS;
}

// The table is zeroed first, so any slot not set below stays null. Returns 0, or all bits set when
// the library refuses the table.
mp_uint64 RegFunc()
{
    TorvLifeGate gate;
    NeritCallbackTable table;
    (void)memset_s(&table, sizeof table, 0, sizeof table);
    table.fileOpen = Fopen;
    table.fileClose = Fclose;
    table.fileRead = Fread;
    table.fileWrite = Fwrite;
    table.fileFlush = Fflush;
    table.fileRemove = Fremove;
    table.fileTell = Ftell;
    table.fileSeek = Fseek;
    table.fileEof = Feof;
    table.fileErrno = Ferrno;
    table.fileExists = Fexist;
    table.threadLockCreate = CreateThreadLock;
    table.threadLockDestroy = DestroyThreadLock;
    table.threadLock = ThreadLock;
    table.threadUnlock = ThreadUnlock;
    table.procLockCreate = CreateProcLock;
    table.procLockDestroy = DestroyProcLock;
    table.procLock = ProcLock;
    table.procUnlock = ProcUnlock;
    table.writeLog = AppWriteLogTORV;
    table.notify = AppRecvNotifyTorv;
    table.doEvents = AppDoEventsTorv;
    table.getEntropy = GetEntropy;
    table.cleanupEntropy = CleanupEntropy;
    table.utcTime = UtcTime;
    mp_uint32 rc = NeritRegFuncEx(&table);
    if (rc != 0) {
        LOGGER_ERR("NeritRegFuncEx.returnValue=%lu %016X", static_cast<unsigned long>(rc), rc);
        return ~static_cast<mp_uint64>(0);
    }
    return 0;
}

// A call before any start, or a second call, returns 0 without reaching the library. When
// finalisation fails the flag stays true, so the library still counts as running.
mp_int32 FinalizeTorv()
{
    TorvLifeGate gate;  // waits for the calls in flight
    if (!g_torvInitialized.load()) {
        return MP_SUCCESS;
    }
    if (NeritFinalizeEx() != 0) {
        LOGGER_ERR("TORV finalize failed.");
        return MP_FAILED;
    }
    g_torvInitialized.store(false);
    return MP_SUCCESS;
}

// Runs whether or not the library was started, and changes neither g_torvInitialized nor
// g_workingDomain.
mp_int32 ResetTorv()
{
    TorvLifeGate gate;  // waits for the calls in flight
    if (NeritResetEx() != 0) {
        LOGGER_ERR("TORV reset failed.");
        return MP_FAILED;
    }
    // The library starts again from its built-in domains: the private domain is added again, as at
    // the start, or registering a key would find no domain 2.
    if (RegisterPrivateDomain() != MP_SUCCESS) {
        LOGGER_ERR("Register private domain [%u] failed.", PRIVATE_DOMAIN_ID);
        return MP_FAILED;
    }
    return MP_SUCCESS;
}

// Adds domain 2 and then its key type. Only 0 counts as success for the domain, while a key type
// that already exists is accepted.
mp_int32 RegisterPrivateDomain()
{
    TorvCallGate gate;
    TorvDomainCfg domain;
    (void)memset_s(&domain, sizeof domain, 0, sizeof domain);
    domain.domainId = PRIVATE_DOMAIN_ID;
    domain.domainKeyFrom = PRIVATE_DOMAIN_KEY_FROM;
    domain.domainType = PRIVATE_DOMAIN_TYPE;
    // The field was zeroed just above, so the copied text stays NUL-terminated as long as it is
    // shorter than the field.
    int err = memcpy_s(domain.desc, sizeof domain.desc, TORV_DOMAIN_DESC, strlen(TORV_DOMAIN_DESC));
    if (err != 0) {
        LOGGER_ERR("Set TORV_DOMAIN_DESC to privateMK.desc failed, ret %d.", err);
        return MP_FAILED;
    }
    err = memset_s(domain.reserved, sizeof domain.reserved, 0, sizeof domain.reserved);
    if (err != 0) {
        LOGGER_ERR("Clear privateMK.reserve failed, ret %d.", err);
        return MP_FAILED;
    }
    mp_uint32 rc = TorvAddDomainEx(&domain);
    if (rc != 0) {
        LOGGER_ERR("TORV add domain failed, ret = %d.", static_cast<int>(rc));
        return MP_FAILED;
    }
    TorvKeyTypeCfg keyType;
    (void)memset_s(&keyType, sizeof keyType, 0, sizeof keyType);
    keyType.keyType = PRIVATE_KEY_TYPE;
    keyType.keyLen = PRIVATE_KEY_LEN;
    keyType.KeyLifeDays = PRIVATE_KEY_LIFE_DAYS;
    rc = TorvAddDomainKeyTypeEx(PRIVATE_DOMAIN_ID, &keyType);
    // Accepting TORV_E_KEYTYPE_EXISTS lets a store that already has the type still register.
    if (rc != 0 && rc != TORV_E_KEYTYPE_EXISTS) {
        LOGGER_ERR("TORV add domain key type failed, ret = %d.", static_cast<int>(rc));
        return MP_FAILED;
    }
    return MP_SUCCESS;
}

// The answer reflects whether the domain holds any master key, not whether it is configured:
// TORV_E_NO_MK and every other error both give MP_FALSE, the latter with an ERR record.
mp_bool CheckIfDomainExists(const mp_uint32& domainId)
{
    TorvCallGate gate;
    mp_uint32 largest = 0;
    mp_uint32 rc = TorvGetMaxMkId(domainId, &largest);
    if (rc == TORV_E_NO_MK) {
        return MP_FALSE;
    }
    if (rc == 0) {
        return MP_TRUE;
    }
    LOGGER_ERR("Get max key id of domain[%u] failed, ret = %lu.", domainId, static_cast<unsigned long>(rc));
    return MP_FALSE;
}

mp_int32 GetExternalDomainInfo()
{
    TorvCallGate gate;
    // Once domain 2 is the working domain, the library is not asked again.
    if (g_workingDomain.load() == PRIVATE_DOMAIN_ID) {
        return MP_SUCCESS;
    }
    if (CheckIfDomainExists(PRIVATE_DOMAIN_ID) == MP_TRUE) {
        mp_uint32 expected = 0;
        // The exchange from 0 lets only one thread log the switch when several probe at once; a
        // thread that loses sees 2 and stays silent.
        if (g_workingDomain.compare_exchange_strong(expected, PRIVATE_DOMAIN_ID)) {
            LOGGER_INFO("Now begin to use external MK.");
        }
    }
    return MP_SUCCESS;
}

mp_uint32 GetWorkingDomain()
{
    return g_workingDomain.load();
}

// The new key id is one past the largest in domain 2, or 0 when the domain has none; with ids 0
// and 1 present it is 2. A failed activation returns the library's own code, and the working
// domain becomes 2 only after activation succeeds.
mp_int32 RegisterMk(const mp_string& mk)
{
    TorvCallGate gate;
    mp_uint32 largest = 0;
    mp_uint32 keyId;
    mp_uint32 rc = TorvGetMaxMkId(PRIVATE_DOMAIN_ID, &largest);
    if (rc == TORV_E_NO_MK) {
        keyId = 0;
        LOGGER_INFO("This is the first time to get MK id before register.");
    } else if (rc != 0) {
        LOGGER_ERR("Get max key id of domain[%u] failed, ret = %lu.", PRIVATE_DOMAIN_ID,
                   static_cast<unsigned long>(rc));
        return MP_FAILED;
    } else {
        keyId = largest + 1;
    }
    rc = TorvRegisterMkEx(PRIVATE_DOMAIN_ID, keyId, reinterpret_cast<const uint8_t*>(mk.data()),
                          static_cast<mp_uint32>(mk.size()));
    if (rc != 0) {
        LOGGER_ERR("TORV register mk failed, ret = %d.", static_cast<int>(rc));
        return MP_FAILED;
    }
    rc = TorvActivateMk(PRIVATE_DOMAIN_ID, keyId);
    if (rc != 0) {
        LOGGER_ERR("Set domain [%u] key id [%u] to active status failed, ret = %d.", PRIVATE_DOMAIN_ID, keyId,
                   static_cast<int>(rc));
        return static_cast<mp_int32>(rc);
    }
    g_workingDomain.store(PRIVATE_DOMAIN_ID);
    LOGGER_INFO("TORV register external mk success, domain id is %u.", PRIVATE_DOMAIN_ID);
    return MP_SUCCESS;
}

mp_int32 RegisterExternalMk(const mp_string& mk, const mp_uint32& lifeDays)
{
    TorvCallGate gate;
    if (mk.size() < EXTERNAL_MK_MIN_LEN || mk.size() > EXTERNAL_MK_MAX_LEN) {
        LOGGER_ERR("MK len is too long");
        return MP_FAILED;
    }
    if (lifeDays < KEY_LIFE_MIN_DAYS || lifeDays > KEY_LIFE_MAX_DAYS) {
        LOGGER_ERR("Key life days should greater than 0!");
        return MP_FAILED;
    }
    // The key type is removed and then added again so the new lifeDays applies to it; a type that
    // is already gone is not an error.
    mp_uint32 rc = TorvRmvDomainKeyTypeEx(PRIVATE_DOMAIN_ID, PRIVATE_KEY_TYPE);
    if (rc != 0 && rc != TORV_E_NO_KEYTYPE) {
        LOGGER_ERR("TORV remove domain key type failed, ret = %d.", static_cast<int>(rc));
        return MP_FAILED;
    }
    TorvKeyTypeCfg keyType;
    (void)memset_s(&keyType, sizeof keyType, 0, sizeof keyType);
    keyType.keyType = PRIVATE_KEY_TYPE;
    keyType.keyLen = PRIVATE_KEY_LEN;
    keyType.KeyLifeDays = lifeDays;
    rc = TorvAddDomainKeyTypeEx(PRIVATE_DOMAIN_ID, &keyType);
    if (rc != 0 && rc != TORV_E_KEYTYPE_EXISTS) {
        LOGGER_ERR("TORV add domain key type failed, ret = %d.", static_cast<int>(rc));
        return MP_FAILED;
    }
    // The key is registered under the key type just added, so it carries that life span.
    return RegisterMk(mk);
}

// Walks every domain the library reports, by index. Each domain whose domainKeyFrom is 0 gets a
// new master key, which is then activated. The first failure ends the walk; domains handled before
// it keep their new keys.
mp_int32 CreateInternalMK()
{
    TorvCallGate gate;
    mp_int32 count = TorvGetDomainCount();
    if (count < 0) {
        LOGGER_ERR("TORV get domain count failed.");
        return MP_FAILED;
    }
    for (mp_int32 i = 0; i < count; ++i) {
        TorvDomainCfg domain;
        (void)memset_s(&domain, sizeof domain, 0, sizeof domain);
        mp_uint32 rc = TorvGetDomain(i, &domain);
        if (rc != 0) {
            LOGGER_ERR("TORV get domain info failed, ret = %d.", static_cast<int>(rc));
            return MP_FAILED;
        }
        // The description fills its field without a terminator when it is 128 characters long.
        char desc[sizeof domain.desc + 1] = {0};
        (void)memcpy_s(desc, sizeof desc, domain.desc, sizeof domain.desc);
        LOGGER_ERR("domainId=%u, domainKeyFrom=%u, desc=%s, domainType=%u", domain.domainId,
                   static_cast<unsigned>(domain.domainKeyFrom), desc, static_cast<unsigned>(domain.domainType));
        // Domain 2 has domainKeyFrom 1, so its keys are never made here.
        if (domain.domainKeyFrom != 0) {
            continue;
        }
        mp_uint32 keyId = 0;
        rc = TorvCreateMkEx(domain.domainId, &keyId);
        if (rc != 0) {
            LOGGER_ERR("TORV create MK failed, ret = %d.", static_cast<int>(rc));
            return MP_FAILED;
        }
        rc = TorvActivateMk(domain.domainId, keyId);
        if (rc != 0) {
            LOGGER_ERR("Set domain [%d] key id [%u] to active status failed, ret = %d.",
                       static_cast<int>(domain.domainId), keyId, static_cast<int>(rc));
            return MP_FAILED;
        }
    }
    return MP_SUCCESS;
}
