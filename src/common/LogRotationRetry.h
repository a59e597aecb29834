// When the logger tries a rotation again after its compression failed. A gzip that fails or
// hangs would otherwise run again for every record that finds the live file full. After a
// failure the live file simply grows (no record is lost) until the retry interval has passed or
// it has grown by another maximum size.
//
// The mark is kept on disk, beside the log file (<log>.rotation, mode 0600), so that it holds
// for every process that logs into the folder, not only for the one whose gzip failed. The same
// file is flock'ed by the process whose rotation compresses, so that no other process starts a
// rotation meanwhile (LogRotation.cpp). Its text is one line of four numbers: the wall-clock
// second of the last failure (0: none), the live file's size then, the second of the last WARN
// record about a failure, and the size of the full log the last rotation renamed away (-1: not
// known; a put-back that a process could not finish is cut back to it, and a compression output
// left behind is whole only when its gzip trailer holds it). Unreadable text counts as no failure
// and no known size, and so does a size not followed by the line's end (a write cut short); a
// negative second or size, or a failure at a later second than now, counts as no failure.
#ifndef VELMORA_LOG_ROTATION_RETRY_H
#define VELMORA_LOG_ROTATION_RETRY_H

#include <string>

#include "common/Types.h"

class LogRotationRetry {
public:
    static constexpr mp_int64 RETRY_SECONDS = 300;

    // The mark of the open state file `fd` (read from its start).
    static LogRotationRetry Read(int fd);
    // Writes the mark over the whole of `fd`; false when it could not.
    bool Write(int fd) const;

    // True when a live file of `size` bytes, full at `maxSize`, is to be rotated at second `now`.
    // A mark from a later second than `now` (the clock was set back) does not hold.
    bool RotationDue(mp_int64 size, mp_int64 maxSize, mp_int64 now) const;
    // A rotation failed at `now` for `why`; the live file holds `liveSize` bytes. Returns the
    // text of the WARN record to write, or "" when one was written within the interval.
    std::string Failed(mp_int64 liveSize, const std::string& why, mp_int64 now);
    mp_void Succeeded();

    // The size of the full log a rotation renamed away, written before the rename; -1 when not
    // known.
    mp_int64 FullLogSize() const { return m_fullLogSize; }
    mp_void SetFullLogSize(mp_int64 size) { m_fullLogSize = size; }

private:
    mp_int64 m_failedAt = 0;
    mp_int64 m_failedSize = 0;
    mp_int64 m_notedAt = 0;
    mp_int64 m_fullLogSize = -1;
};

#endif  // VELMORA_LOG_ROTATION_RETRY_H
