// The printf-style functions: argument checks, then the engine, then what each function does
// with a text that did not fit (engine result -2) or a format error (-1).
#include <cstdarg>

#include "fenlock.h"
#include "fenlock_internal.h"

namespace {

using namespace fenlock;

constexpr int kEngineError = -1;
constexpr int kEngineCut = -2;

// Checks shared by the narrow functions; on failure the destination is emptied when it can be.
bool NarrowArgumentsValid(char *dest, size_t destMax, const char *format)
{
    bool sizeValid = destMax != 0 && destMax <= kMaxSize;
    if (format != nullptr && dest != nullptr && sizeValid) {
        return true;
    }
    if (dest != nullptr && sizeValid) {
        dest[0] = '\0';
    }
    return false;
}

// The engine's result for functions that keep nothing of a text that did not fit.
template <typename Ch>
int WholeOrNothing(Ch *dest, int result)
{
    if (result < 0) {
        dest[0] = Ch(0);
        return -1;
    }
    return result;
}

}  // namespace

extern "C" {

int vsprintf_s(char *dest, size_t destMax, const char *format, va_list args)
{
    if (!NarrowArgumentsValid(dest, destMax, format)) {
        return -1;
    }
    return WholeOrNothing(dest, FenVsnprintfImpl(dest, destMax, format, args));
}

int sprintf_s(char *dest, size_t destMax, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = vsprintf_s(dest, destMax, format, args);
    va_end(args);
    return result;
}

int vsnprintf_s(char *dest, size_t destMax, size_t count, const char *format, va_list args)
{
    if (!NarrowArgumentsValid(dest, destMax, format)) {
        return -1;
    }
    if (count < destMax) {
        // At most count characters: a longer text stays cut to them, yet reports -1. The
        // count limit holds here only; a count of destMax or more sets no limit of its own.
        if (count > kMaxSize - 1) {
            dest[0] = '\0';
            return -1;
        }
        int result = FenVsnprintfImpl(dest, count + 1, format, args);
        if (result == kEngineCut) {
            return -1;
        }
        return WholeOrNothing(dest, result);
    }
    // Output up to destMax - 1 characters; a text that does not fit leaves nothing.
    return WholeOrNothing(dest, FenVsnprintfImpl(dest, destMax, format, args));
}

int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = vsnprintf_s(dest, destMax, count, format, args);
    va_end(args);
    return result;
}

int vsnprintf_truncated_s(char *dest, size_t destMax, const char *format, va_list args)
{
    if (!NarrowArgumentsValid(dest, destMax, format)) {
        return -1;
    }
    int result = FenVsnprintfImpl(dest, destMax, format, args);
    if (result == kEngineCut) {
        return static_cast<int>(destMax - 1);
    }
    return WholeOrNothing(dest, result);
}

int snprintf_truncated_s(char *dest, size_t destMax, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = vsnprintf_truncated_s(dest, destMax, format, args);
    va_end(args);
    return result;
}

int vswprintf_s(wchar_t *dest, size_t destMax, const wchar_t *format, va_list args)
{
    bool sizeValid = destMax != 0 && destMax <= kMaxWideSize;
    if (format == nullptr || dest == nullptr || !sizeValid) {
        if (dest != nullptr && sizeValid) {
            dest[0] = L'\0';
        }
        return -1;
    }
    return WholeOrNothing(dest, FenVswprintfImpl(dest, destMax, format, args));
}

int swprintf_s(wchar_t *dest, size_t destMax, const wchar_t *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = vswprintf_s(dest, destMax, format, args);
    va_end(args);
    return result;
}

}  // extern "C"
