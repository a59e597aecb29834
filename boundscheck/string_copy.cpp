// Bounds-checked string copies: strcpy_s, strncpy_s, their exported error paths, and the
// wide twins wcscpy_s and wcsncpy_s.
#include <cstring>
#include <cwchar>

#include "fenlock.h"
#include "fenlock_internal.h"

namespace {

using namespace fenlock;

// The whole text of n characters (terminator included) of one area lies at or before the
// start of the other.
template <typename Ch>
bool TextsDisjoint(const Ch *dest, const Ch *src, size_t n)
{
    uintptr_t d = Addr(dest);
    uintptr_t s = Addr(src);
    size_t bytes = n * sizeof(Ch);
    return s + bytes <= d || d + bytes <= s;
}

// The bounded copy's stricter test: the len characters of one area end before the other.
template <typename Ch>
bool CountedTextsDisjoint(const Ch *dest, const Ch *src, size_t len)
{
    uintptr_t d = Addr(dest);
    uintptr_t s = Addr(src);
    size_t bytes = len * sizeof(Ch);
    return s + bytes < d || d + bytes < s;
}

// Short texts (up to 32 bytes with the terminator) avoid the system copy routine.
void CopyText(char *dest, const char *src, size_t n)
{
    if (n <= 32) {
        SmallCopy(dest, src, n);
    } else {
        std::memcpy(dest, src, n);
    }
}

int CopyErrorNarrow(char *dest, size_t destMax, const char *src)
{
    if (destMax == 0 || destMax > kMaxSize) {
        return FENLOCK_ERANGE;
    }
    if (dest == nullptr) {
        return FENLOCK_EINVAL;
    }
    if (src == nullptr) {
        dest[0] = '\0';
        return FENLOCK_EINVAL_RESET;
    }
    if (strnlen(src, destMax) >= destMax) {
        dest[0] = '\0';
        return FENLOCK_ERANGE_RESET;
    }
    return FENLOCK_OK;  // nothing written; from strcpy_s only when dest equals src
}

// The error path of the bounded copies; maxCount is the bound of count (narrow or wide).
template <typename Ch>
int CountedCopyError(Ch *dest, size_t destMax, const Ch *src, size_t count, size_t maxSize)
{
    if (destMax == 0 || destMax > maxSize) {
        return FENLOCK_ERANGE;
    }
    if (dest != nullptr && src != nullptr) {
        if (count == 0) {
            dest[0] = 0;
            return FENLOCK_OK;
        }
        if (count > maxSize) {
            dest[0] = 0;
            return FENLOCK_ERANGE_RESET;
        }
        if (BoundedLength(src, count) < destMax) {
            return FENLOCK_OK;
        }
        dest[0] = 0;
        return FENLOCK_ERANGE_RESET;
    }
    if (dest == nullptr) {
        return FENLOCK_EINVAL;
    }
    dest[0] = 0;
    return FENLOCK_EINVAL_RESET;
}

}  // namespace

extern "C" {

int strcpy_error(char *dest, size_t destMax, const char *src)
{
    return CopyErrorNarrow(dest, destMax, src);
}

int strcpy_s(char *dest, size_t destMax, const char *src)
{
    if (destMax != 0 && destMax <= kMaxSize && dest != nullptr && src != nullptr &&
        dest != src) {
        size_t n = strnlen(src, destMax) + 1;
        if (n <= destMax) {
            if (TextsDisjoint(dest, src, n)) {
                CopyText(dest, src, n);
                return FENLOCK_OK;
            }
            dest[0] = '\0';
            return FENLOCK_EOVERLAP_RESET;
        }
    }
    return CopyErrorNarrow(dest, destMax, src);
}

int strncpy_error(char *dest, size_t destMax, const char *src, size_t count)
{
    return CountedCopyError(dest, destMax, src, count, kMaxSize);
}

int strncpy_s(char *dest, size_t destMax, const char *src, size_t count)
{
    if (destMax == 0 || destMax > kMaxSize || dest == nullptr || src == nullptr ||
        count == 0 || count > kMaxSize) {
        return CountedCopyError(dest, destMax, src, count, kMaxSize);
    }
    size_t len;
    if (count < destMax) {
        len = strnlen(src, count);
    } else {
        len = strnlen(src, destMax);
        if (len == destMax) {
            dest[0] = '\0';
            return FENLOCK_ERANGE_RESET;
        }
    }
    if (dest == src) {
        dest[len] = '\0';
        return FENLOCK_OK;
    }
    if (CountedTextsDisjoint(dest, src, len)) {
        std::memcpy(dest, src, len);
        dest[len] = '\0';
        return FENLOCK_OK;
    }
    dest[0] = '\0';
    return FENLOCK_EOVERLAP_RESET;
}

int wcscpy_s(wchar_t *dest, size_t destMax, const wchar_t *src)
{
    if (destMax == 0 || destMax > kMaxWideSize) {
        return FENLOCK_ERANGE;
    }
    if (dest == nullptr) {
        return FENLOCK_EINVAL;
    }
    if (src == nullptr) {
        dest[0] = L'\0';
        return FENLOCK_EINVAL_RESET;
    }
    size_t len = wcsnlen(src, destMax);
    if (len >= destMax) {
        dest[0] = L'\0';
        return FENLOCK_ERANGE_RESET;
    }
    if (dest == src) {
        return FENLOCK_OK;
    }
    if (TextsDisjoint(dest, src, len + 1)) {
        std::memcpy(dest, src, (len + 1) * sizeof(wchar_t));
        return FENLOCK_OK;
    }
    dest[0] = L'\0';
    return FENLOCK_EOVERLAP_RESET;
}

int wcsncpy_s(wchar_t *dest, size_t destMax, const wchar_t *src, size_t count)
{
    if (destMax == 0 || destMax > kMaxWideSize || dest == nullptr || src == nullptr ||
        count == 0 || count > kMaxWideSize) {
        return CountedCopyError(dest, destMax, src, count, kMaxWideSize);
    }
    size_t len;
    if (count < destMax) {
        len = wcsnlen(src, count);
    } else {
        len = wcsnlen(src, destMax);
        if (len == destMax) {
            dest[0] = L'\0';
            return FENLOCK_ERANGE_RESET;
        }
    }
    if (dest == src) {
        return FENLOCK_OK;  // unlike the narrow copy, no terminator is written
    }
    if (CountedTextsDisjoint(dest, src, len)) {
        std::memcpy(dest, src, len * sizeof(wchar_t));
        dest[len] = L'\0';
        return FENLOCK_OK;
    }
    dest[0] = L'\0';
    return FENLOCK_EOVERLAP_RESET;
}

}  // extern "C"
