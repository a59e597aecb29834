// The session cache. Sessions are not kept yet: lookups find nothing and updates are refused,
// so every REST call logs in; the key library adapter that encrypts the lines comes next.
#include "SessionManage.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>

#include "Log.h"
#include "fenlock.h"

namespace {

void Wipe(mp_string& text)
{
    if (!text.empty()) {
        (void)memset_s(&text[0], text.size(), 0, text.size());
    }
}

}  // namespace

SessionInfo::SessionInfo() = default;

SessionInfo::SessionInfo(const SessionInfo& other)
    : key(other.key), token(other.token), deviceId(other.deviceId), cookie(other.cookie)
{
}

SessionInfo& SessionInfo::operator=(const SessionInfo& other)
{
    if (this != &other) {
        key = other.key;
        token = other.token;
        deviceId = other.deviceId;
        cookie = other.cookie;
    }
    return *this;
}

SessionInfo::~SessionInfo()
{
    Wipe(key);
    Wipe(token);
    Wipe(deviceId);
    Wipe(cookie);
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

mp_int32 SessionManage::GetSessionInfo(mp_string /*key*/, SessionInfo& /*result*/)
{
    return MP_FAILED;
}

mp_int32 SessionManage::UpdateSession(SessionInfo /*session*/)
{
    return MP_FAILED;
}

mp_int32 SessionManage::InitTORV()
{
    // Owner-only: the file holds the appliance sessions.
    int fd = open(sessionFilePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOGGER_ERR("Create session file failed!");
        return MP_FAILED;
    }
    (void)close(fd);
    return MP_SUCCESS;
}
