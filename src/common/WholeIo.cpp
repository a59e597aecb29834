/*
 * Loops POSIX reads and writes until a whole buffer has moved. Calls interrupted by a signal
 * (EINTR) are retried, and short transfers resume where they stopped. WriteAtOnce makes one write
 * and reports a short one as a failure.
 */
#include "common/WholeIo.h"

#include <unistd.h>

#include <cerrno>

namespace ost_common {

ssize_t PreadWhole(int fd, void* buffer, size_t size, off_t offset)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, static_cast<char*>(buffer) + done, size - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            return -1;
        }
        // A shorter result means the file ended. Example: asking 100 bytes at an offset with 60
        // left returns 60.
        if (n == 0) {
            break;  // end of the file
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

bool PwriteWhole(int fd, const void* buffer, size_t size, off_t offset)
{
    size_t done = 0;
    while (done < size) {
        ssize_t n = pwrite(fd, static_cast<const char*>(buffer) + done, size - done,
                           offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A pwrite that moves nothing counts as failure rather than being retried, so the loop
        // cannot spin forever; errno is not set in that case.
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool WriteWhole(int fd, const void* buffer, size_t size, size_t* written)
{
    size_t done = 0;
    bool whole = true;
    while (done < size) {
        ssize_t n = write(fd, static_cast<const char*>(buffer) + done, size - done);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            if (n == 0) {
                // A write of 0 bytes leaves errno unset, so EIO is set to give the caller a
                // reason.
                errno = EIO;
            }
            whole = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // `written` gets the bytes moved even when the write fails, so the caller knows how far the
    // data got.
    if (written != nullptr) {
        *written = done;
    }
    return whole;
}

bool WriteAtOnce(int fd, const void* buffer, size_t size, size_t* written)
{
    ssize_t n = 0;
    do {
        n = write(fd, buffer, size);
    } while (n < 0 && errno == EINTR);
    const size_t done = n > 0 ? static_cast<size_t>(n) : 0;
    if (written != nullptr) {
        *written = done;
    }
    // Only a short non-negative write sets EIO; a failed write keeps its own errno. Example: size
    // 10 and n 4 give written 4, false and EIO. Size 0 succeeds.
    if (n >= 0 && done < size) {
        errno = EIO;  // the write moved part or none of the bytes without saying why
    }
    return done == size;
}

}  // namespace ost_common
