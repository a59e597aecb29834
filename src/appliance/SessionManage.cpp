// The session cache over the session file: the process's mutex, the file's lock for other
// processes, and the key library adapter's line cipher.
#include "appliance/SessionManage.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/File.h"
#include "zavuzovom/GILPFunc.h"
#include "common/Log.h"
#include "appliance/SessionFile.h"
#include "appliance/SessionLines.h"
#include "appliance/SessionVerifier.h"
#include "base/TestSeams.h"
#include "common/Wipe.h"

namespace {

// Lookup and update share these adapter functions, so lines written by one are read by the other.
const SessionLineCipher kTorvLineCipher = {EncryptStrTorv, DecryptStrTorv};

const mp_uint32 MASTER_ROLE = 1;

}  // namespace

SessionInfo::SessionInfo() = default;

SessionInfo::SessionInfo(const SessionInfo& other)
    : key(other.key), token(other.token), deviceId(other.deviceId), cookie(other.cookie),
      verifier(other.verifier)
{
}

SessionInfo& SessionInfo::operator=(const SessionInfo& other)
{
    // Token and cookie are wiped before the copy; without this check, assigning an object to
    // itself would copy the texts it had just wiped.
    if (this != &other) {
        ost_common::Wipe(token);
        ost_common::Wipe(cookie);
        key = other.key;
        token = other.token;
        deviceId = other.deviceId;
        cookie = other.cookie;
        verifier = other.verifier;
    }
    return *this;
}

SessionInfo::~SessionInfo()
{
    // Every field is wiped, key, device id and verifier included, before the strings release their
    // buffers.
    ost_common::Wipe(key);
    ost_common::Wipe(token);
    ost_common::Wipe(deviceId);
    ost_common::Wipe(cookie);
    ost_common::Wipe(verifier);
}

SessionManage* SessionManage::mInstance = nullptr;

SessionManage* SessionManage::getInstance()
{
    static std::once_flag once;
    std::call_once(once, [] { mInstance = new SessionManage(); });
    return mInstance;
}

SessionManage::SessionManage()
{
    (void)Thread::InitLock(&m_lock);
}

SessionManage::~SessionManage()
{
    (void)Thread::DestroyLock(&m_lock);
}

// Depends only on the key library; InitTORV starts that library only after the session file exists
// or has been created.
bool SessionManage::CacheUsable()
{
    return TorvStarted();
}

mp_string SessionManage::CacheOffCause()
{
    // The flag is false only after a start that failed to create the file; any other off cache is
    // put down to the key store.
    if (!sessionFileCreated.load()) {
        return "the session file " + sessionFilePath + " could not be created at start (is the folder " +
               sessionDirectory + " there?). Calls go on, each with a new login.";
    }
    return "the key store (/opt/Velmora/torv_store.txt, torv_store_bak.txt) could not be read at start "
           "(damaged, or made under another TORV_RK_COMPONENT). Calls go on, each with a new login; the "
           "README says how to recover the key store.";
}

mp_int32 SessionManage::GetSessionInfo(mp_string key, SessionInfo& result)
{
    // Checked before any lock is taken, so an off cache costs neither the mutex nor a file open.
    if (!CacheUsable()) {
        LOGGER_DBG("Session cache off (key library not started): no session of %s.", key.c_str());
        return MP_FAILED;
    }
    ThreadAutoLock threadLock(&m_lock);
    std::vector<mp_string> lines;
    {
        // Shared: readers of several processes proceed together, and only an exclusive writer
        // waits; the block releases it before decryption starts.
        SessionFileLock fileLock(sessionFilePath, false);
        if (!fileLock.Held() || ReadSessionFile(sessionFilePath, lines) != MP_SUCCESS) {
            LOGGER_ERR("Read File %s failed!", sessionFilePath.c_str());
            return MP_FAILED;
        }
    }
    // Decrypts the copy in memory, after the file lock is gone but while the mutex is still held.
    return FindSessionInLines(lines, key, kTorvLineCipher, result);
}

mp_int32 SessionManage::GetSessionInfo(mp_string key, const mp_string& user,
                                       const mp_string& password, bool withoutCredentials,
                                       SessionInfo& result)
{
    SessionInfo found;
    // The inner lookup records its own failures and checks whether the cache is usable.
    if (GetSessionInfo(key, found) != MP_SUCCESS) {
        return MP_FAILED;
    }
    // A server opened without any credentials (the automatic import service, a copy target)
    // cannot log in and offers nothing to check: it lives on sessions that logins with
    // credentials stored. Empty credentials from the host are checked like any others.
    if (!withoutCredentials && !SessionVerifierMatches(found.verifier, user, password)) {
        LOGGER_DBG("Session of %s was made with other credentials (or without a verifier): a new login.",
                   key.c_str());
        return MP_FAILED;
    }
    // Copied only on success, so `result` keeps its old contents on every -1.
    result = found;
    return MP_SUCCESS;
}

mp_int32 SessionManage::UpdateSession(SessionInfo session, const mp_string& user,
                                      const mp_string& password)
{
    // Each call draws a new salt; if none could be had the verifier is empty, the session is still
    // stored and then serves nobody.
    session.verifier = MakeSessionVerifier(user, password);
    return UpdateSession(session);
}

mp_int32 SessionManage::UpdateSession(SessionInfo session)
{
    // Refused before the cache check and before any lock, so such a session never touches the
    // file.
    if (!IsStorableSession(session)) {
        LOGGER_ERR("Session item holds a blank or a line end, not stored!");
        return MP_FAILED;
    }
    if (!CacheUsable()) {
        LOGGER_DBG("Session cache off (key library not started): session of %s not stored.",
                   session.key.c_str());
        return MP_FAILED;
    }
    // Mutex first, then the exclusive file lock, both held across read, update and write, so no
    // other writer can change the file between the read and the rewrite.
    ThreadAutoLock threadLock(&m_lock);
    SessionFileLock fileLock(sessionFilePath, true);
    std::vector<mp_string> lines;
    // A missing file reads as no lines, so the rewrite below creates it again.
    if (!fileLock.Held() || ReadSessionFile(sessionFilePath, lines) != MP_SUCCESS) {
        LOGGER_ERR("Read File %s failed!", sessionFilePath.c_str());
        return MP_FAILED;
    }
    std::vector<mp_string> updated;
    if (UpdateSessionLines(lines, session, kTorvLineCipher, updated) != MP_SUCCESS) {
        return MP_FAILED;
    }
    // Runs while both locks are held, between building the new lines and writing them.
    RunTestSeam(GetTestSeams().duringSessionRewrite);
    if (WriteSessionFile(sessionFilePath, updated) != MP_SUCCESS) {
        LOGGER_ERR("Write file %s Failed!", sessionFilePath.c_str());
        return MP_FAILED;
    }
    return MP_SUCCESS;
}

mp_int32 SessionManage::InitTORV()
{
    // Creation is tried only when the file is missing; errno is saved at once because the log call
    // may change it.
    if (File::FileExist(sessionFilePath) == 0 && CreateSessionFile(sessionFilePath) != MP_SUCCESS) {
        int error = errno;
        LOGGER_ERR("Create session file failed! %s in the folder %s: %s (errno %d).", sessionFilePath.c_str(),
                   sessionDirectory.c_str(), strerror(error), error);
        // InitializeTorv is skipped on this path, so the cache stays off and CacheOffCause names
        // the folder.
        sessionFileCreated.store(false);
        return MP_FAILED;
    }
    sessionFileCreated.store(true);
    if (InitializeTorv(MASTER_ROLE) != MP_SUCCESS) {
        LOGGER_ERR("Initialze TORV failed!");
        return MP_FAILED;
    }
    return MP_SUCCESS;
}
