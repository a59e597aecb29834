/* The seven-pass secure delete of a key store file. The file is opened once, without following a
 * link and without waiting, and overwritten through that one descriptor only when it is a regular
 * file that no other name shares: writing through a hard link or a symbolic link planted at the name
 * would overwrite another file. Anything else at the name is only removed. The overwrite uses the
 * system's calls on the descriptor it checked, not the host's file slots, which open by name. */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fenlock.h"
#include "nerit_util.h"
#include "rund_crypto.h"
#include "torv_ksf.h"

namespace {

constexpr int kPasses = 7;

/* Pass 1 zeros, pass 2 ones, the others random bytes. */
bool FillPass(uint8_t *buffer, int pass) {
    if (pass == 1) return memset_s(buffer, TORV_FILE_CHUNK, 0, TORV_FILE_CHUNK) == 0;
    if (pass == 2) return memset_s(buffer, TORV_FILE_CHUNK, 0xFF, TORV_FILE_CHUNK) == 0;
    return RundRandom(buffer, TORV_FILE_CHUNK) == TORV_OK;
}

bool WriteAll(int fd, const uint8_t *data, size_t len, off_t at) {
    while (len > 0) {
        ssize_t n = pwrite(fd, data, len, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        len -= (size_t)n;
        at += n;
    }
    return true;
}

bool Overwrite(int fd, int64_t len) {
    uint8_t *buffer = static_cast<uint8_t *>(NMALLOC(TORV_FILE_CHUNK));
    if (buffer == nullptr) {
        NLOG(2, "get memory failed when delete file");
        return false;
    }
    bool ok = true;
    for (int pass = 1; ok && pass <= kPasses; ++pass) {
        ok = FillPass(buffer, pass);
        for (int64_t done = 0; ok && done < len;) {
            size_t part = len - done > TORV_FILE_CHUNK ? (size_t)TORV_FILE_CHUNK : (size_t)(len - done);
            ok = WriteAll(fd, buffer, part, (off_t)done);
            done += (int64_t)part;
        }
        if (ok) ok = fsync(fd) == 0;
    }
    NCLEARFREE(buffer, TORV_FILE_CHUNK);
    if (!ok) NLOG(2, "ConverFile failed.");
    return ok;
}

/* Removes the name only (a link there goes, what it points to stays). bytesSurvive: a regular
 * file's bytes outlive the name. */
uint32_t RemoveNameOnly(const char *path, bool bytesSurvive) {
    if (unlink(path) != 0) {
        NLOG(2, "Remove of a file that is not overwritten failed.");
        return 0;
    }
    return bytesSurvive ? (uint32_t)NERIT_ERASED_NAME_ONLY : (uint32_t)NERIT_ERASED;
}

}  // namespace

uint32_t NeritDeleteFileSafe(const char *path, int64_t maxLen) {
    if (path == nullptr) return 0;
    int fd = open(path, O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        struct stat ls;
        if (lstat(path, &ls) != 0) {
            NLOG(2, "NeritGetFileLen fail.");
            return 0;
        }
        if (S_ISREG(ls.st_mode)) {
            NLOG(2, "Open need delete file fail.");
            return 0;
        }
        NLOG(1, "File to delete is a link or not a regular file, only its name is removed.");
        struct stat target;
        return RemoveNameOnly(path, S_ISLNK(ls.st_mode) && stat(path, &target) == 0 && S_ISREG(target.st_mode));
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        NLOG(2, "NeritGetFileLen fail.");
        (void)close(fd);
        return 0;
    }
    if (!S_ISREG(st.st_mode) || st.st_nlink != 1) {
        (void)close(fd);
        NLOG(2, "File to delete is not a regular file of one name (links %lu), not overwritten, only its name is removed.",
             (unsigned long)st.st_nlink);
        return RemoveNameOnly(path, S_ISREG(st.st_mode));
    }
    int64_t len = (int64_t)st.st_size;
    if (maxLen != 0 && len > maxLen) {
        NLOG(1, "File is too big,  fileLen:%ld, max limit fileLen:%ld", (long)len, (long)maxLen);
        len = maxLen;
    }
    bool overwritten = Overwrite(fd, len);
    (void)close(fd);
    if (!overwritten) return 0;
    return unlink(path) == 0 ? (uint32_t)NERIT_ERASED : 0;
}
