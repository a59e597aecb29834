// When the logger tries a rotation again after its compression failed. A gzip that fails or
// hangs would otherwise run again for every record that finds the live file full, each time
// under the logger's lock and the log folder's lock, so every record of every thread would wait
// for it. After a failure the live file simply grows (no record is lost) until the retry
// interval has passed or it has grown by another maximum size. Per process; not locked: the
// logger uses it under its lock only.
#ifndef VELMORA_LOG_ROTATION_RETRY_H
#define VELMORA_LOG_ROTATION_RETRY_H

#include <string>

#include "common/Types.h"

class LogRotationRetry {
public:
    static constexpr mp_int64 RETRY_SECONDS = 300;

    // Forgets every failure (another log file).
    mp_void Reset();
    // True when a live file of `size` bytes, full at `maxSize`, is to be rotated now.
    bool RotationDue(mp_int64 size, mp_int64 maxSize) const;
    // A rotation failed for `why`; the live file holds `liveSize` bytes now (0 when gone).
    mp_void Failed(mp_int64 liveSize, const std::string& why);
    mp_void Succeeded();
    // The text of the record about the last failure, at most once per interval; "" when none is
    // due. Taking it clears it.
    std::string TakeNote();

private:
    bool m_failed = false;
    mp_int64 m_failedAt = 0;  // monotonic seconds
    mp_int64 m_failedSize = 0;
    bool m_noted = false;
    mp_int64 m_notedAt = 0;  // monotonic seconds
    std::string m_note;
};

#endif  // VELMORA_LOG_ROTATION_RETRY_H
