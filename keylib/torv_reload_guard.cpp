#include "torv_reload_guard.h"

#include <openssl/crypto.h>
#include <stdlib.h>

#include "nerit_util.h"
#include "torv_mk.h"

namespace {

/* The (domain, id) pairs of memory when it was last in step, sorted; unknown (g_known false) when
 * nothing was in step yet or memory for the list ran out: then every key counts as added here. */
uint64_t *g_inStep = nullptr;
int32_t g_inStepCount = 0;
bool g_known = false;

uint64_t KeyOf(const MemMk *mk) { return (uint64_t)mk->info.domainId << 32 | mk->info.keyId; }

int CompareKeys(const void *a, const void *b) {
    uint64_t x = *static_cast<const uint64_t *>(a), y = *static_cast<const uint64_t *>(b);
    return x < y ? -1 : (x > y ? 1 : 0);
}

void Forget() {
    if (g_inStep != nullptr) NFREE(g_inStep);
    g_inStep = nullptr;
    g_inStepCount = 0;
    g_known = false;
}

bool WasInStep(const MemMk *mk) {
    if (!g_known) return false;
    uint64_t key = KeyOf(mk);
    return g_inStepCount > 0 && bsearch(&key, g_inStep, (size_t)g_inStepCount, sizeof(uint64_t), CompareKeys) != nullptr;
}

const MemMk *Find(const KsfMem *ks, uint32_t domainId, uint32_t keyId) {
    int32_t index = SearchMkByKeyId(ks, domainId, keyId);
    return index < 0 ? nullptr : static_cast<const MemMk *>(NeritArrGetAt(ks->mkArr, index));
}

}  // namespace

void KsfMarkInStep(const KsfMem *ks) {
    Forget();
    if (ks == nullptr) return;
    int32_t count = NeritArrGetCount(ks->mkArr);
    if (count > 0) {
        g_inStep = static_cast<uint64_t *>(NMALLOC((size_t)count * sizeof(uint64_t)));
        if (g_inStep == nullptr) {
            NLOG(1, "Keep the keys in step with the ksf failed, every key in memory counts as new.");
            return;
        }
        for (int32_t i = 0; i < count; ++i) {
            const MemMk *mk = static_cast<const MemMk *>(NeritArrGetAt(ks->mkArr, i));
            if (mk != nullptr) g_inStep[g_inStepCount++] = KeyOf(mk);
        }
        qsort(g_inStep, (size_t)g_inStepCount, sizeof(uint64_t), CompareKeys);
    }
    g_known = true;
}

uint32_t KsfCheckReload(const KsfMem *memory, const KsfMem *fresh) {
    if (memory == nullptr || fresh == nullptr) return TORV_E_PARAM;
    uint32_t rc = TORV_OK;
    for (int32_t i = 0; i < NeritArrGetCount(memory->mkArr); ++i) {
        const MemMk *mine = static_cast<const MemMk *>(NeritArrGetAt(memory->mkArr, i));
        /* a key that every file held may since have been removed, or removed and its id given to
           other bytes, by another process in the normal course: only keys added here since count */
        if (mine == nullptr || WasInStep(mine)) continue;
        const MemMk *theirs = Find(fresh, mine->info.domainId, mine->info.keyId);
        if (theirs == nullptr) {
            NLOG(2, "KSF written by another process (update number %u) lacks key (domain %u, id %u) stored by this "
                    "process, change refused.",
                 fresh->updateNum, mine->info.domainId, mine->info.keyId);
            rc = TORV_E_KSF_DIVERGED;
        } else if (theirs != nullptr && (theirs->keyLen != mine->keyLen ||
                                         CRYPTO_memcmp(theirs->key, mine->key, mine->keyLen) != 0)) {
            /* both masked with this process's mask: equal plain keys give equal bytes */
            NLOG(2, "KSF written by another process (update number %u) holds other bytes for key (domain %u, id %u), "
                    "change refused.",
                 fresh->updateNum, mine->info.domainId, mine->info.keyId);
            rc = TORV_E_KSF_DIVERGED;
        }
    }
    return rc;
}
