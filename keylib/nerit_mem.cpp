/*
 * Memory helpers built on the host's memory slots through NeritMalloc and NeritFree: a piecewise
 * wipe, zero-filled allocation, wiping before free, and buffer and string copies that release
 * their block if the copy fails.
 */
#include <string.h>

#include "fenlock.h"
#include "nerit_frame.h"
#include "nerit_util.h"

void NeritWipe(void *block, size_t len) {
    if (block == nullptr || len == 0) return;
    /* memset_s is limited to 2 GiB per call; wipe larger blocks piecewise. */
    unsigned char *p = static_cast<unsigned char *>(block);
    while (len > 0) {
        // Each memset_s call covers at most FENLOCK_MAX_SIZE bytes; the loop steps through the
        // block until len reaches 0.
        size_t part = len > FENLOCK_MAX_SIZE ? FENLOCK_MAX_SIZE : len;
        (void)memset_s(p, part, 0, part);
        p += part;
        len -= part;
    }
    __asm__ __volatile__("" : : "r"(block) : "memory"); /* keep the wipe */
}

void *NeritMemAlloc(size_t size, const char *, int) {
    // A size of 0 returns null without calling the host's allocator.
    if (size == 0) return nullptr;
    void *block = NeritMalloc(size);
    if (block == nullptr) return nullptr;
    NeritWipe(block, size); /* zero-filled */
    return block;
}

void NeritMemFree(void *block, const char *, int) { NeritFree(block); }

void NeritMemClearFree(void *block, size_t size, const char *, int) {
    if (block == nullptr) return;
    NeritWipe(block, size);
    NeritFree(block);
}

void *NeritBuffClone(const void *source, size_t len) {
    // A null source or zero length gives null, the same result as an allocation failure.
    if (source == nullptr || len == 0) return nullptr;
    void *copy = NMALLOC(len);
    if (copy == nullptr) return nullptr;
    if (memcpy_s(copy, len, source, len) != 0) {
        NCLEARFREE(copy, len);
        return nullptr;
    }
    return copy;
}

char *NeritStringClone(const char *text) {
    // An empty string gives null, just as a null one does.
    if (text == nullptr || text[0] == '\0') return nullptr;
    size_t len = strlen(text);
    size_t room = len + 2;
    char *copy = static_cast<char *>(NMALLOC(room));
    if (copy == nullptr) return nullptr;
    if (strcpy_s(copy, room, text) != 0) {
        // On a failed copy the block is wiped and freed, and null is returned.
        NCLEARFREE(copy, room);
        return nullptr;
    }
    return copy;
}
