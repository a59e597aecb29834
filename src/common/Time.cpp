/*
 * Stateless wrappers over the clocks. Now and GetTimeUsec read wall-clock time, and GetTimeSec
 * reads the monotonic clock for measuring intervals. GetTimeString and GenSeconds convert through
 * localtime_r. DoSleep waits with select.
 */
#include "common/Time.h"

#include <sys/select.h>
#include <time.h>

#include "common/Log.h"
#include "common/LogConstants.h"

mp_time CMpTime::Now(mp_time& now)
{
    // Read from the fine clock, not with time(): the kernel stamps a file written this instant
    // from a finer clock than the one time() reads, so by time() a file can look a second newer
    // than now.
    struct timespec fine = {0, 0};
    now = clock_gettime(CLOCK_REALTIME, &fine) == 0 ? static_cast<mp_time>(fine.tv_sec) : time(nullptr);
    return now;
}

struct tm* CMpTime::LocalTimeR(mp_time& time, struct tm& result)
{
    return localtime_r(&time, &result);
}

mp_int32 CMpTime::GetTimeOfDay(struct timeval& tv)
{
    return gettimeofday(&tv, nullptr);
}

mp_uint64 CMpTime::GetTimeUsec()
{
    struct timeval tv;
    (void)gettimeofday(&tv, nullptr);
    // Example: tv_sec 2 and tv_usec 500000 give 2,500,000 microseconds.
    return static_cast<mp_uint64>(tv.tv_sec) * 1000000ULL + static_cast<mp_uint64>(tv.tv_usec);
}

mp_uint64 CMpTime::GetTimeSec()
{
    struct timespec ts;
    (void)clock_gettime(CLOCK_MONOTONIC, &ts);
    // The monotonic clock does not jump when the wall clock is set, so differences between
    // readings are real elapsed seconds.
    return static_cast<mp_uint64>(ts.tv_sec);
}

mp_string CMpTime::GetTimeString(mp_time& time)
{
    struct tm local;
    if (LocalTimeR(time, local) == nullptr) {
        LOGGER_ERR("stLocalTime is NULL.");
        return "";
    }
    char buffer[200];
    // strftime returns 0 when the text does not fit, which gives an empty string. %X is the
    // locale's time format.
    size_t length = strftime(buffer, sizeof(buffer), "%Y-%m-%d %X", &local);
    return mp_string(buffer, length);
}

mp_double CMpTime::GenSeconds()
{
    mp_time now = 0;
    Now(now);
    struct tm local;
    if (LocalTimeR(now, local) == nullptr) {
        LOGGER_ERR("Get localtime failed.");
        return -1;
    }
    // These fields move the local time back to January 1 at 00:00:00 of the same year. Example: 3
    // February 00:00:10 gives 33 × 86400 + 10 = 2,851,210 seconds.
    local.tm_sec = 0;
    local.tm_min = 0;
    local.tm_hour = 0;
    local.tm_mday = 1;
    local.tm_mon = 0;
    mp_time yearStart = mktime(&local);
    return difftime(now, yearStart);
}

mp_int32 CMpTime::DoSleep(mp_uint32 ms)
{
    struct timeval timeout;
    timeout.tv_sec = ms / 1000;
    timeout.tv_usec = (ms % 1000) * 1000;
    // With no descriptors, select only waits out the timeout. Example: 1500 ms becomes 1 s and
    // 500000 µs. It returns 0, or -1 when a signal interrupts the wait.
    return select(0, nullptr, nullptr, nullptr, &timeout);
}

mp_double CMpTime::Difftime(mp_time end, mp_time start)
{
    return difftime(end, start);
}
