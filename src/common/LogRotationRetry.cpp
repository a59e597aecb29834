#include "common/LogRotationRetry.h"

#include <unistd.h>

#include <cstdio>

#include "common/Utils.h"

namespace {
// True when `earlier` is at most `RETRY_SECONDS` before `now` (and not after it).
bool WithinInterval(mp_int64 earlier, mp_int64 now)
{
    // Compared as differences: no sum can overflow.
    return now >= earlier && now - earlier < LogRotationRetry::RETRY_SECONDS;
}
}  // namespace

LogRotationRetry LogRotationRetry::Read(int fd)
{
    LogRotationRetry mark;
    char text[128] = {};
    ssize_t got = pread(fd, text, sizeof(text) - 1, 0);
    if (got <= 0) {
        return mark;
    }
    long long failedAt = 0;
    long long failedSize = 0;
    long long notedAt = 0;
    long long fullLogSize = -1;
    char lineEnd = 0;
    const int fields =
        sscanf(text, "%lld %lld %lld %lld%c", &failedAt, &failedSize, &notedAt, &fullLogSize, &lineEnd);
    // No process writes a negative second or size: such a mark (damaged, or planted) counts as
    // no failure, and no difference is ever taken with it.
    if (fields >= 3 && failedAt >= 0 && failedSize >= 0 && notedAt >= 0) {
        mark.m_failedAt = failedAt;
        mark.m_failedSize = failedSize;
        mark.m_notedAt = notedAt;
    }
    // A size not followed by the line's end may have lost digits (a write cut short).
    if (fields == 5 && lineEnd == '\n' && fullLogSize >= 0) {
        mark.m_fullLogSize = fullLogSize;
    }
    return mark;
}

bool LogRotationRetry::Write(int fd) const
{
    const std::string text = Utils::ToString(static_cast<long long>(m_failedAt)) + " " +
                             Utils::ToString(static_cast<long long>(m_failedSize)) + " " +
                             Utils::ToString(static_cast<long long>(m_notedAt)) + " " +
                             Utils::ToString(static_cast<long long>(m_fullLogSize)) + "\n";
    return ftruncate(fd, 0) == 0 &&
           pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

bool LogRotationRetry::RotationDue(mp_int64 size, mp_int64 maxSize, mp_int64 now) const
{
    if (size < maxSize) {
        return false;
    }
    if (m_failedAt == 0 || !WithinInterval(m_failedAt, now)) {
        return true;
    }
    return size - m_failedSize >= maxSize;
}

std::string LogRotationRetry::Failed(mp_int64 liveSize, const std::string& why, mp_int64 now)
{
    m_failedAt = now;
    m_failedSize = liveSize;
    if (m_notedAt != 0 && WithinInterval(m_notedAt, now)) {
        return "";
    }
    m_notedAt = now;
    return "The log file was not rotated: " + why +
           ". Records go on into the live file; no process that logs here tries to rotate it again for " +
           Utils::ToString(static_cast<long long>(RETRY_SECONDS)) + " s, or until it has grown by its maximum size.";
}

mp_void LogRotationRetry::Succeeded()
{
    m_failedAt = 0;
    m_failedSize = 0;
}
