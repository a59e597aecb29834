#include "common/LogRotationRetry.h"

#include "common/Time.h"
#include "common/Utils.h"

namespace {
mp_int64 NowSeconds()
{
    return static_cast<mp_int64>(CMpTime::GetTimeSec());
}
}  // namespace

mp_void LogRotationRetry::Reset()
{
    *this = LogRotationRetry();
}

bool LogRotationRetry::RotationDue(mp_int64 size, mp_int64 maxSize) const
{
    if (size < maxSize) {
        return false;
    }
    if (!m_failed) {
        return true;
    }
    // Compared as differences: no sum can overflow, whatever the maximum size.
    return NowSeconds() - m_failedAt >= RETRY_SECONDS || size - m_failedSize >= maxSize;
}

mp_void LogRotationRetry::Failed(mp_int64 liveSize, const std::string& why)
{
    const mp_int64 now = NowSeconds();
    m_failed = true;
    m_failedAt = now;
    m_failedSize = liveSize;
    if (m_noted && now - m_notedAt < RETRY_SECONDS) {
        return;
    }
    m_noted = true;
    m_notedAt = now;
    m_note = "The log file was not rotated: " + why + ". Records go on into the live file; rotation is tried again in " +
             Utils::ToString(static_cast<long long>(RETRY_SECONDS)) + " s or once the file has grown by its maximum size.";
}

mp_void LogRotationRetry::Succeeded()
{
    m_failed = false;
}

std::string LogRotationRetry::TakeNote()
{
    std::string note;
    note.swap(m_note);
    return note;
}
