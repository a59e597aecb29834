// Bounds-checked memory copy, move and fill, with their wide and size-dispatched variants.
#include <cstring>

#include "fenlock.h"
#include "fenlock_internal.h"

namespace {

using namespace fenlock;

// The block of 32 zero bytes followed by 32 bytes of 0xFF from which small fills of 0 and 255
// are copied.
alignas(8) constexpr unsigned char kFillBlock[64] = {
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Strictly disjoint: one area ends at or before the start of the other.
bool CopyAreasDisjoint(const void *dest, const void *src, size_t count)
{
    uintptr_t d = Addr(dest);
    uintptr_t s = Addr(src);
    return (s < d && s + count <= d) || (d < s && d + count <= s);
}

bool CopyFastPathHolds(const void *dest, size_t destMax, const void *src, size_t count,
                       bool checkMax)
{
    return count <= destMax && dest != nullptr && src != nullptr &&
           (!checkMax || destMax <= kMaxSize) && count != 0 &&
           CopyAreasDisjoint(dest, src, count);
}

// What memcpy_s reports when its fast path does not apply.
int CopyError(void *dest, size_t destMax, const void *src, size_t count)
{
    if (destMax == 0 || destMax > kMaxSize) {
        return FENLOCK_ERANGE;
    }
    if (dest == nullptr) {
        return FENLOCK_EINVAL;
    }
    if (src == nullptr) {
        std::memset(dest, 0, destMax);
        return FENLOCK_EINVAL_RESET;
    }
    if (count > destMax) {
        std::memset(dest, 0, destMax);
        return FENLOCK_ERANGE_RESET;
    }
    uintptr_t d = Addr(dest);
    uintptr_t s = Addr(src);
    if ((s < d && d < s + count) || (d < s && s < d + count)) {
        std::memset(dest, 0, destMax);
        return FENLOCK_EOVERLAP_RESET;
    }
    return FENLOCK_OK;  // count 0, or dest equal to src
}

bool FillFastPathHolds(const void *dest, size_t destMax, size_t count, bool checkMax)
{
    return (!checkMax || destMax <= kMaxSize) && dest != nullptr && count <= destMax;
}

// What memset_s reports when its fast path does not apply.
int FillError(void *dest, size_t destMax, int c, size_t count)
{
    if (destMax == 0 || destMax > kMaxSize) {
        return FENLOCK_ERANGE;
    }
    if (dest == nullptr) {
        return FENLOCK_EINVAL;
    }
    (void)count;  // only count > destMax is left here
    SecureFill(dest, c, destMax);
    return FENLOCK_ERANGE_RESET;
}

void DispatchedCopy(void *dest, const void *src, size_t count)
{
    if (count > 64) {
        std::memcpy(dest, src, count);
    } else {
        SmallCopy(dest, src, count);
    }
}

void DispatchedFill(void *dest, int c, size_t count)
{
    if (count > 32 || count == 0) {
        SecureFill(dest, c, count);
        return;
    }
    auto byte = static_cast<unsigned char>(c);
    if (Aligned8(dest) && (byte == 0 || byte == 0xFF)) {
        Small::kBlock[count](dest, kFillBlock + (byte == 0 ? 0 : 32));
        // Keep the fill even when the caller releases the memory right away.
        __asm__ __volatile__("" : : "r"(dest) : "memory");
    } else {
        Small::kFill[count](static_cast<unsigned char *>(dest), byte);
    }
}

}  // namespace

extern "C" {

int memcpy_s(void *dest, size_t destMax, const void *src, size_t count)
{
    if (CopyFastPathHolds(dest, destMax, src, count, true)) {
        std::memcpy(dest, src, count);
        return FENLOCK_OK;
    }
    return CopyError(dest, destMax, src, count);
}

int memmove_s(void *dest, size_t destMax, const void *src, size_t count)
{
    if (destMax == 0 || destMax > kMaxSize) {
        return FENLOCK_ERANGE;
    }
    if (dest != nullptr && src != nullptr) {
        if (count > destMax) {
            std::memset(dest, 0, destMax);
            return FENLOCK_ERANGE_RESET;
        }
        if (dest != src && count != 0) {
            std::memmove(dest, src, count);
        }
        return FENLOCK_OK;
    }
    if (dest == nullptr) {
        return FENLOCK_EINVAL;
    }
    std::memset(dest, 0, destMax);
    return FENLOCK_EINVAL_RESET;
}

int memset_s(void *dest, size_t destMax, int c, size_t count)
{
    if (FillFastPathHolds(dest, destMax, count, true)) {
        SecureFill(dest, c, count);
        return FENLOCK_OK;
    }
    return FillError(dest, destMax, c, count);
}

// The wide functions check the wide bounds, then hand the byte sizes to the byte function.
int wmemcpy_s(wchar_t *dest, size_t destMax, const wchar_t *src, size_t count)
{
    if (destMax == 0 || destMax > kMaxWideSize) {
        return FENLOCK_ERANGE;
    }
    if (count > destMax) {
        if (dest == nullptr) {
            return FENLOCK_ERANGE;
        }
        std::memset(dest, 0, destMax * sizeof(wchar_t));
        return FENLOCK_ERANGE_RESET;
    }
    return memcpy_s(dest, destMax * sizeof(wchar_t), src, count * sizeof(wchar_t));
}

int wmemmove_s(wchar_t *dest, size_t destMax, const wchar_t *src, size_t count)
{
    if (destMax == 0 || destMax > kMaxWideSize) {
        return FENLOCK_ERANGE;
    }
    if (count > destMax) {
        if (dest == nullptr) {
            return FENLOCK_ERANGE;
        }
        std::memset(dest, 0, destMax * sizeof(wchar_t));
        return FENLOCK_ERANGE_RESET;
    }
    return memmove_s(dest, destMax * sizeof(wchar_t), src, count * sizeof(wchar_t));
}

// Size-dispatched variants: the same results as memcpy_s and memset_s; small sizes are
// written without the system routines. The Tc forms accept a destMax above the limit on
// their fast path.
int memcpy_sOptAsm(void *dest, size_t destMax, const void *src, size_t count)
{
    if (CopyFastPathHolds(dest, destMax, src, count, true)) {
        DispatchedCopy(dest, src, count);
        return FENLOCK_OK;
    }
    return CopyError(dest, destMax, src, count);
}

int memcpy_sOptTc(void *dest, size_t destMax, const void *src, size_t count)
{
    if (CopyFastPathHolds(dest, destMax, src, count, false)) {
        DispatchedCopy(dest, src, count);
        return FENLOCK_OK;
    }
    return CopyError(dest, destMax, src, count);
}

int memset_sOptAsm(void *dest, size_t destMax, int c, size_t count)
{
    if (FillFastPathHolds(dest, destMax, count, true)) {
        DispatchedFill(dest, c, count);
        return FENLOCK_OK;
    }
    return FillError(dest, destMax, c, count);
}

int memset_sOptTc(void *dest, size_t destMax, int c, size_t count)
{
    if (FillFastPathHolds(dest, destMax, count, false)) {
        DispatchedFill(dest, c, count);
        return FENLOCK_OK;
    }
    return FillError(dest, destMax, c, count);
}

}  // extern "C"
