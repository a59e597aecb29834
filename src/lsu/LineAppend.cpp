#include "lsu/LineAppend.h"

#include <errno.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Common.h"
#include "common/Log.h"
#include "common/WholeIo.h"
#include "base/TestSeams.h"

namespace {

const size_t TAIL_WINDOW = 4096;

// The file's length once a partial last line is cut: the length when it ends with a line feed
// (or is empty); -1 when it cannot be read or cut.
off_t CutPartialLastLine(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return -1;
    }
    off_t end = st.st_size;
    while (end > 0) {
        char tail[TAIL_WINDOW];
        size_t want = static_cast<size_t>(end) < sizeof tail ? static_cast<size_t>(end) : sizeof tail;
        off_t from = end - static_cast<off_t>(want);
        ssize_t got = ost_common::PreadWhole(fd, tail, want, from);
        if (got != static_cast<ssize_t>(want)) {
            return -1;
        }
        size_t i = want;
        while (i > 0 && tail[i - 1] != '\n') {
            --i;
        }
        if (i > 0) {
            end = from + static_cast<off_t>(i);
            break;
        }
        end = from;
    }
    if (end != st.st_size && ftruncate(fd, end) != 0) {
        return -1;
    }
    return end;
}

// True for a regular file of one name. The cut and the take-back shorten the file: through a
// second hard link they would cut whatever file the other name stands for (EMLINK then).
bool IsListOfOneName(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0) {
        return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        LOGGER_ERR("A list to append to is no regular file of one name (links %lu): refused",
                   static_cast<unsigned long>(st.st_nlink));
        errno = EMLINK;
        return false;
    }
    return true;
}

// An exclusive flock on the open file for the life of the object, so that two appenders never
// interleave their cut, write and take-back (Held() false when it cannot be taken).
class AppendLock {
public:
    explicit AppendLock(int fd) : m_fd(fd)
    {
        while (flock(m_fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                return;
            }
        }
        m_held = true;
    }
    ~AppendLock()
    {
        if (m_held) {
            int error = errno;
            (void)flock(m_fd, LOCK_UN);
            errno = error;
        }
    }
    AppendLock(const AppendLock&) = delete;
    AppendLock& operator=(const AppendLock&) = delete;
    bool Held() const { return m_held; }

private:
    int m_fd;
    bool m_held = false;
};

}  // namespace

bool AppendWholeLine(int fd, const std::string& line, int folderFd)
{
    // Without it, a failed append's take-back (the size still where its write left it) could cut
    // a whole line another writer added after cutting the failed one's partial bytes.
    AppendLock lock(fd);
    if (!lock.Held() || !IsListOfOneName(fd)) {
        return false;
    }
    const off_t before = CutPartialLastLine(fd);
    if (before < 0) {
        return false;
    }
    const std::string text = line + "\n";
    ssize_t written = ost_common::SysWrite(fd, text.data(), text.size());
    int error = errno;
    RunTestSeam(GetTestSeams().afterLineAppendWrite);
    // An empty list may be a name its opener just made: without the folder's flush a power cut
    // can take the name, and the line with it.
    if (written == static_cast<ssize_t>(text.size()) && fsync(fd) == 0 &&
        (before != 0 || folderFd < 0 || fsync(folderFd) == 0)) {
        return true;
    }
    if (written == static_cast<ssize_t>(text.size())) {
        error = errno;  // the flush failed: the line may not survive, and is taken back
    } else if (written >= 0) {
        error = ENOSPC;  // a short write: the file system is full
    }
    // What this write moved goes again, when nobody appended behind it. With O_APPEND the write
    // started at the end of the file: the offset now less the bytes moved.
    struct stat st;
    off_t at = lseek(fd, 0, SEEK_CUR);
    if (written > 0 && at >= static_cast<off_t>(written) && fstat(fd, &st) == 0 && st.st_size == at) {
        (void)ftruncate(fd, at - static_cast<off_t>(written));
        (void)fsync(fd);
    }
    errno = error;
    return false;
}
