// Bounds-checked appends: strcat_s, strncat_s and the wide twins wcscat_s and wcsncat_s.
#include <cstring>
#include <cwchar>

#include "fenlock.h"
#include "fenlock_internal.h"

namespace {

using namespace fenlock;

// Length of src within room; when more than 8 characters of room remain, the first nine are
// tested one by one before the bounded scan takes the rest (most appended texts are short).
size_t AppendedLength(const char *src, size_t room)
{
    if (room <= 8) {
        return strnlen(src, room);
    }
    for (size_t i = 0; i < 9; ++i) {
        if (src[i] == '\0') {
            return i;
        }
    }
    return 9 + strnlen(src + 9, room - 9);
}

size_t AppendedLength(const wchar_t *src, size_t room)
{
    return wcsnlen(src, room);
}

// The common tail of the appends once dest (len characters within destMax) and the n
// characters of src to append are known.
template <typename Ch>
int Append(Ch *dest, size_t destMax, const Ch *src, size_t len, size_t n)
{
    uintptr_t d = Addr(dest);
    uintptr_t s = Addr(src);
    const size_t unit = sizeof(Ch);
    bool overlap = (d < s && d + (len + n) * unit >= s) || (s < d && s + n * unit >= d);
    if (overlap) {
        dest[0] = 0;
        // An unterminated dest whose text src does not start inside is the caller's
        // unterminated destination rather than an overlap.
        if (len == destMax && s >= d + len * unit) {
            return FENLOCK_EINVAL_RESET;
        }
        return FENLOCK_EOVERLAP_RESET;
    }
    if (len + n >= destMax || dest == src) {
        dest[0] = 0;
        return len == destMax ? FENLOCK_EINVAL_RESET : FENLOCK_ERANGE_RESET;
    }
    std::memcpy(dest + len, src, n * unit);
    dest[len + n] = 0;
    return FENLOCK_OK;
}

template <typename Ch>
int CatChecked(Ch *dest, size_t destMax, const Ch *src, size_t maxSize)
{
    if (destMax == 0 || destMax > maxSize) {
        return FENLOCK_ERANGE;
    }
    if (dest == nullptr) {
        return FENLOCK_EINVAL;
    }
    if (src == nullptr) {
        dest[0] = 0;
        return FENLOCK_EINVAL_RESET;
    }
    size_t len = BoundedLength(dest, destMax);
    size_t n = AppendedLength(src, destMax - len);
    return Append(dest, destMax, src, len, n);
}

template <typename Ch>
int CountedCatChecked(Ch *dest, size_t destMax, const Ch *src, size_t count, size_t maxSize)
{
    if (destMax == 0 || destMax > maxSize) {
        return FENLOCK_ERANGE;
    }
    if (dest != nullptr && src != nullptr && count > maxSize) {
        dest[0] = 0;
        return FENLOCK_ERANGE_RESET;
    }
    if (dest == nullptr) {
        return FENLOCK_EINVAL;
    }
    if (src == nullptr) {
        dest[0] = 0;
        return FENLOCK_EINVAL_RESET;
    }
    size_t len = BoundedLength(dest, destMax);
    size_t n = BoundedLength(src, count);
    return Append(dest, destMax, src, len, n);
}

}  // namespace

extern "C" {

int strcat_s(char *dest, size_t destMax, const char *src)
{
    return CatChecked(dest, destMax, src, kMaxSize);
}

int strncat_s(char *dest, size_t destMax, const char *src, size_t count)
{
    return CountedCatChecked(dest, destMax, src, count, kMaxSize);
}

int wcscat_s(wchar_t *dest, size_t destMax, const wchar_t *src)
{
    return CatChecked(dest, destMax, src, kMaxWideSize);
}

int wcsncat_s(wchar_t *dest, size_t destMax, const wchar_t *src, size_t count)
{
    return CountedCatChecked(dest, destMax, src, count, kMaxWideSize);
}

}  // extern "C"
