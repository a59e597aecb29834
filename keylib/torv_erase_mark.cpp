#include "torv_erase_mark.h"

#include <openssl/crypto.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "fenlock.h"
#include "nerit_file_replace.h"
#include "nerit_frame.h"
#include "nerit_util.h"
#include "rund_crypto.h"
#include "torv_ksf.h"

namespace {

constexpr char kSuffix[] = ".erased";
constexpr uint32_t kIdLen = 16;

enum class Seen { kNone, kBytes, kNotAFile, kUnreadable };

/* What stands at the mark's name. Whatever a process found there as it loaded the store stays the
 * same until the next erase renames a new file of a new random id over the name: a cut or longer
 * file, or something that is not a regular file, is a value like any other and equals itself. Only
 * a regular file that cannot be read now says nothing. */
struct Mark {
    Seen seen = Seen::kNone;
    int64_t len = 0;         /* kBytes: the file's length */
    uint8_t id[kIdLen] = {}; /* kBytes: its first bytes (at most kIdLen) */
};

/* The mark remembered at start-up. */
Mark g_remembered;

/* "<master>.erased" in a new buffer (NFREE); null without memory or a master name. */
char *MarkName() {
    const char *master = PriTorvSysGetKsf(0);
    if (master == nullptr) return nullptr;
    size_t len = strlen(master) + sizeof(kSuffix);
    char *name = static_cast<char *>(NMALLOC(len));
    if (name == nullptr) return nullptr;
    if (strcpy_s(name, len, master) != 0 || strcat_s(name, len, kSuffix) != 0) {
        NFREE(name);
        return nullptr;
    }
    return name;
}

/* The first bytes and the length of the regular file at name. */
Mark ReadRegularMark(const char *name) {
    Mark mark;
    mark.seen = Seen::kUnreadable;
    void *file = NeritFopen(name, 0);
    if (file == nullptr) return mark;
    int64_t len = NeritFseek(file, 0, 2);
    uint32_t part = len < 0 ? 0 : (len < (int64_t)kIdLen ? (uint32_t)len : kIdLen);
    bool read = len >= 0 && NeritFseek(file, 0, 0) >= 0 && (part == 0 || NeritFread(mark.id, part, file) != 0);
    (void)NeritFclose(file);
    if (!read) return mark;
    mark.seen = Seen::kBytes;
    mark.len = len;
    return mark;
}

Mark ReadMark() {
    Mark mark;
    char *name = MarkName();
    if (name == nullptr) {
        mark.seen = Seen::kUnreadable;
        return mark;
    }
    struct stat st;
    if (lstat(name, &st) != 0) {
        mark.seen = errno == ENOENT ? Seen::kNone : Seen::kUnreadable;
    } else if (!S_ISREG(st.st_mode)) {
        mark.seen = Seen::kNotAFile; /* never opened: a link is not followed, a FIFO not waited on */
    } else {
        mark = ReadRegularMark(name);
    }
    NFREE(name);
    return mark;
}

bool SameMark(const Mark &a, const Mark &b) {
    if (a.seen != b.seen || a.seen == Seen::kUnreadable) return false;
    return a.seen != Seen::kBytes || (a.len == b.len && CRYPTO_memcmp(a.id, b.id, kIdLen) == 0);
}

}  // namespace

uint32_t KsfEraseMarkRemember(void) {
    g_remembered = ReadMark();
    if (g_remembered.seen != Seen::kUnreadable) return TORV_OK;
    NLOG(2, "KSF erase mark is there but can not be read now, the start is stopped.");
    return TORV_E_FILE_OPEN;
}

uint32_t KsfEraseMarkCheck(void) {
    Mark now = ReadMark();
    if (SameMark(now, g_remembered)) return TORV_OK;
    if (now.seen == Seen::kUnreadable) {
        /* it may hide an erase, or be a moment of too many open files: refused, not "no key store" */
        NLOG(2, "KSF erase mark can not be read, the change is refused.");
        return TORV_E_FILE_OPEN;
    }
    NLOG(2, "KSF was securely erased by another call since it was loaded, the change is refused; restart to use a "
            "new key store.");
    return TORV_E_NO_KEYSTORE;
}

uint32_t KsfEraseMarkLeave(void) {
    uint8_t id[kIdLen] = {};
    uint32_t rc = RundRandom(id, kIdLen);
    char *name = rc == TORV_OK ? MarkName() : nullptr;
    if (rc == TORV_OK && name == nullptr) rc = TORV_E_NOMEM;
    NeritNewFile out = {};
    if (rc == TORV_OK) rc = NeritNewFileOpen(name, &out);
    if (rc == TORV_OK && !NeritFwrite(id, kIdLen, out.file)) {
        NeritNewFileAbandon(&out);
        rc = TORV_E_FILE_WRITE;
    }
    if (rc == TORV_OK) rc = NeritNewFileCommit(&out);
    if (rc != TORV_OK) NLOG(2, "Leave the KSF erase mark failed %lu.", (unsigned long)rc);
    if (name != nullptr) NFREE(name);
    return rc;
}
