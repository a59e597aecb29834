// The scanf family: argument checks, the stream of each kind, and the mapping of the engines'
// results (-1 and -2 both become -1).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "fenlock.h"
#include "input_stream.h"

namespace fenlock {
namespace {

// Input strings of this many characters or more are not scanned.
constexpr size_t kNarrowInputLimit = 0x80000000u;
// The wide limit is a quarter of the narrow one, counted in wchar_t characters rather than bytes.
constexpr size_t kWideInputLimit = 0x20000000u;

inline int Mapped(int result)
{
    // Every negative engine result becomes -1; a count of zero or more passes through unchanged.
    return result < 0 ? -1 : result;
}

}  // namespace
}  // namespace fenlock

using fenlock::Mapped;

extern "C" int vsscanf_s(const char *buffer, const char *format, va_list args)
{
    if (buffer == nullptr || format == nullptr) {
        return -1;
    }
    // strnlen stops at the limit, so a buffer with no terminator inside the limit is reported as
    // too long rather than read further.
    size_t length = strnlen(buffer, fenlock::kNarrowInputLimit);
    // An empty string, or one at or over the limit, is never scanned: the destinations named by
    // the format are cleared first, then -1 is returned.
    if (length == 0 || length >= fenlock::kNarrowInputLimit) {
        (void)FenClearDestBuf(buffer, format, args);
        return -1;
    }
    // The engine receives the counted length, so it stops at the terminator without looking for it
    // again.
    FenInputStream stream = fenlock::MakeStringStream(buffer, length);
    return Mapped(FenInputS(&stream, format, args));
}

extern "C" int vscanf_s(const char *format, va_list args)
{
    if (format == nullptr || stdin == nullptr) {
        return -1;
    }
    FenInputStream stream = fenlock::MakeStdinStream(stdin);
    return Mapped(FenInputS(&stream, format, args));
}

extern "C" int vfscanf_s(FILE *file, const char *format, va_list args)
{
    if (file == nullptr || format == nullptr) {
        return -1;
    }
    // stdin always goes through the unbuffered kind, with fgetc and ungetc, so it is never read
    // ahead and repositioned with ftell/fseek.
    if (file == stdin) {
        return vscanf_s(format, args);
    }
    FenInputStream stream = fenlock::MakeFileStream(file);
    return Mapped(FenInputS(&stream, format, args));
}

extern "C" int vswscanf_s(const wchar_t *buffer, const wchar_t *format, va_list args)
{
    if (buffer == nullptr || format == nullptr) {
        return -1;
    }
    // This is the same length check as the narrow path, applied in wide characters with the wide
    // limit.
    size_t length = wcsnlen(buffer, fenlock::kWideInputLimit);
    if (length == 0 || length >= fenlock::kWideInputLimit) {
        (void)FenClearDestBufW(buffer, format, args);
        return -1;
    }
    FenInputStream stream = fenlock::MakeStringStream(buffer, length);
    return Mapped(FenInputSW(&stream, format, args));
}

extern "C" int vwscanf_s(const wchar_t *format, va_list args)
{
    if (format == nullptr || stdin == nullptr) {
        return -1;
    }
    FenInputStream stream = fenlock::MakeStdinStream(stdin);
    return Mapped(FenInputSW(&stream, format, args));
}

extern "C" int vfwscanf_s(FILE *file, const wchar_t *format, va_list args)
{
    if (file == nullptr || format == nullptr) {
        return -1;
    }
    // stdin is routed here for the same reason as in vfscanf_s.
    if (file == stdin) {
        return vwscanf_s(format, args);
    }
    FenInputStream stream = fenlock::MakeFileStream(file);
    return Mapped(FenInputSW(&stream, format, args));
}

// The macro needs the last named parameter to be called format, since va_start starts after it;
// each variadic wrapper below keeps that name.
#define FENLOCK_VARIADIC(call)      \
    va_list args;                   \
    va_start(args, format);         \
    int result = call;              \
    va_end(args);                   \
    return result

extern "C" int sscanf_s(const char *buffer, const char *format, ...)
{
    FENLOCK_VARIADIC(vsscanf_s(buffer, format, args));
}

extern "C" int scanf_s(const char *format, ...)
{
    FENLOCK_VARIADIC(vscanf_s(format, args));
}

extern "C" int fscanf_s(FILE *file, const char *format, ...)
{
    FENLOCK_VARIADIC(vfscanf_s(file, format, args));
}

extern "C" int swscanf_s(const wchar_t *buffer, const wchar_t *format, ...)
{
    FENLOCK_VARIADIC(vswscanf_s(buffer, format, args));
}

extern "C" int wscanf_s(const wchar_t *format, ...)
{
    FENLOCK_VARIADIC(vwscanf_s(format, args));
}

extern "C" int fwscanf_s(FILE *file, const wchar_t *format, ...)
{
    FENLOCK_VARIADIC(vfwscanf_s(file, format, args));
}
