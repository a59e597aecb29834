// Clock readings and local time. Stateless; safe on any thread except GenSeconds, which uses
// the process-wide result of localtime.
#ifndef VELMORA_COMMON_TIME_H
#define VELMORA_COMMON_TIME_H

#include <sys/time.h>

#include <ctime>

#include "common/Types.h"

class CMpTime {
public:
    // time(): also stored in `now`.
    static mp_time Now(mp_time& now);
    // localtime_r into `result`; null when the time cannot be converted.
    static struct tm* LocalTimeR(mp_time& time, struct tm& result);
    // gettimeofday's result (0 or -1).
    static mp_int32 GetTimeOfDay(struct timeval& tv);
    // Microseconds since the epoch.
    static mp_uint64 GetTimeUsec();
    // Seconds of the monotonic clock.
    static mp_uint64 GetTimeSec();
    // "%Y-%m-%d %X" in local time; empty (ERR record) when the time cannot be converted.
    static mp_string GetTimeString(mp_time& time);
    // Seconds elapsed since the start of the current year in local time; -1 on failure.
    static mp_double GenSeconds();
    // Waits the given milliseconds; the result of select.
    static mp_int32 DoSleep(mp_uint32 ms);
    static mp_double Difftime(mp_time end, mp_time start);
};

#endif  // VELMORA_COMMON_TIME_H
