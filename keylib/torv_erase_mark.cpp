#include "torv_erase_mark.h"

#include <openssl/crypto.h>
#include <string.h>

#include "fenlock.h"
#include "nerit_file_replace.h"
#include "nerit_frame.h"
#include "nerit_util.h"
#include "rund_crypto.h"
#include "torv_ksf.h"

namespace {

constexpr char kSuffix[] = ".erased";
constexpr uint32_t kIdLen = 16;

enum class Seen { kNone, kId, kUnreadable };

struct Mark {
    Seen seen = Seen::kNone;
    uint8_t id[kIdLen] = {};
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

Mark ReadMark() {
    Mark mark;
    char *name = MarkName();
    if (name == nullptr) {
        mark.seen = Seen::kUnreadable;
        return mark;
    }
    if (NeritCheckStatus(name) == 1) {
        void *file = NeritFopen(name, 0);
        bool read = file != nullptr && NeritFread(mark.id, kIdLen, file) != 0;
        if (file != nullptr) (void)NeritFclose(file);
        mark.seen = read ? Seen::kId : Seen::kUnreadable;
    }
    NFREE(name);
    return mark;
}

}  // namespace

void KsfEraseMarkRemember(void) { g_remembered = ReadMark(); }

uint32_t KsfEraseMarkCheck(void) {
    Mark now = ReadMark();
    bool same = now.seen == g_remembered.seen && now.seen != Seen::kUnreadable &&
                (now.seen == Seen::kNone || CRYPTO_memcmp(now.id, g_remembered.id, kIdLen) == 0);
    if (same) return TORV_OK;
    NLOG(2, now.seen == Seen::kUnreadable ? "KSF erase mark can not be read, the change is refused."
                                          : "KSF was securely erased by another call since it was loaded, the change is "
                                            "refused; restart to use a new key store.");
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
