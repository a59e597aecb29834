/*
 * Reads and writes spool files as raw structures at offset 0: the sequence number file as one
 * sts_evseqno_v11_t, and event files as one sts_event_v11_t. Sequence reads take a shared flock
 * and writes an exclusive one, each released by close. Event files take no lock. Every transfer
 * must be whole, or it counts as failed.
 */
#include "SpoolFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Log.h"
#include "WholeIo.h"

namespace ost_common {

namespace {

// Reads or writes all `size` bytes at offset 0; false on a short transfer or an error.
bool ReadAll(int fd, void* buffer, size_t size)
{
    // PreadWhole's count must equal `size`, so a short file counts as a failure.
    return PreadWhole(fd, buffer, size, 0) == static_cast<ssize_t>(size);
}

bool WriteAll(int fd, const void* buffer, size_t size)
{
    return PwriteWhole(fd, buffer, size, 0);
}

void Lock(int fd, int operation)
{
    // Retries only after EINTR; any other flock error leaves the file unlocked and goes on.
    while (flock(fd, operation) != 0 && errno == EINTR) {
    }
}

}  // namespace

sts_evseqno_v11_t RedSeqnum(const std::string& path)
{
    LOGGER_DBG("ReadSeqNumber EventServer, %s", path.c_str());
    // A missing, unopenable or short file gives 0.
    sts_evseqno_v11_t value = 0;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        Lock(fd, LOCK_SH);
        sts_evseqno_v11_t stored = 0;
        if (ReadAll(fd, &stored, sizeof stored)) {
            value = stored;
        }
        close(fd);  // releases the lock
    }
    LOGGER_DBG("ReadSeqNumber EventServer, %s seq,%d", path.c_str(), static_cast<int>(value));
    return value;
}

mp_void WriteSeqnum(const std::string& path, sts_evseqno_v11_t number)
{
    LOGGER_DBG("WriteSeqnum  %s seq,%d", path.c_str(), static_cast<int>(number));
    // In place and never truncated: a reader never sees the file empty.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOGGER_ERR("WriteSeqnum open ERROR, %s", path.c_str());
        return;
    }
    Lock(fd, LOCK_EX);
    // fsync runs before close, so the number is on disk when the lock is released.
    if (!WriteAll(fd, &number, sizeof number) || fsync(fd) != 0) {
        LOGGER_ERR("WriteSeqnum write ERROR, %s", path.c_str());
    }
    close(fd);
}

mp_int32 ReadEvent(const std::string& path, sts_event_v11_t& event)
{
    LOGGER_DBG("ost_common::ReadEvent m_evPath %s", path.c_str());
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        LOGGER_ERR("ReadEvent open ERROR, %s", path.c_str());
        return -1;
    }
    sts_event_v11_t record;
    bool whole = ReadAll(fd, &record, sizeof record);
    close(fd);
    if (!whole) {
        LOGGER_ERR("ReadEvent short record, %s", path.c_str());
        return -1;
    }
    // The caller's event is overwritten only after a whole record was read; on failure it is left
    // unchanged.
    memcpy(&event, &record, sizeof record);
    LOGGER_DBG("ost_common::ReadEvent OK m_evPath %s", path.c_str());
    return 0;
}

mp_int32 WriteEvent(const std::string& path, sts_event_v11_t& event)
{
    LOGGER_DBG("EventServer::WriteEvent m_evPath %s", path.c_str());
    // The file is truncated and then written whole with the new record.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        LOGGER_ERR("WriteEvent open ERROR, %s", path.c_str());
        return -1;
    }
    bool whole = WriteAll(fd, &event, sizeof event);
    // A failing close also counts as a failed write.
    if (close(fd) != 0) {
        whole = false;
    }
    if (!whole) {
        LOGGER_ERR("WriteEvent write ERROR, %s", path.c_str());
        return -1;
    }
    return 0;
}

}  // namespace ost_common
