// Emptying of the first destination when a scan has no input to read.
#include <cstdarg>

#include "fenlock.h"
#include "input_conversion.h"

namespace fenlock {
namespace {

// Returns 0 only after terminating the first conversion's destination; every other path returns
// -1.
template <typename CharT>
int ClearFirstDestination(const CharT *buffer, const CharT *format, va_list args)
{
    if (format == nullptr) {
        return -1;
    }
    const CharT *p = format;
    // Literal text before the first '%' is skipped; a format without one has no destination to
    // empty.
    while (*p != 0 && Code(*p) != '%') {
        ++p;
    }
    if (*p == 0) {
        return -1;
    }
    ++p;
    Conversion conv;
    // A parse failure, or a suppressed conversion that takes no destination argument, leaves
    // nothing to empty.
    if (!ParseConversion(p, conv) || conv.suppress) {
        return -1;
    }
    const unsigned letter = conv.letter;
    if (letter == '[') {
        // p stands at '[', so the scanset is searched from the next character; an unclosed scanset
        // is refused.
        if (ScansetEnd(p + 1) == nullptr) {
            return -1;
        }
    } else if (letter != 'c' && letter != 's') {
        return -1;
    }
    // Input that is there but too long to scan leaves only strings emptied.
    if (buffer != nullptr && *buffer != 0 && letter != 's') {
        return -1;
    }
    va_list copy;
    // A copy leaves the caller's list unread; the first pair is the pointer and the unsigned size
    // that c, s and [ take.
    va_copy(copy, args);
    void *dest = va_arg(copy, void *);
    unsigned size = va_arg(copy, unsigned);
    va_end(copy);
    if (dest == nullptr || size == 0) {
        return -1;
    }
    if (conv.wideDest()) {
        *static_cast<wchar_t *>(dest) = L'\0';
    } else {
        *static_cast<char *>(dest) = '\0';
    }
    return 0;
}

}  // namespace
}  // namespace fenlock

extern "C" int FenClearDestBuf(const char *buffer, const char *format, va_list args)
{
    return fenlock::ClearFirstDestination(buffer, format, args);
}

extern "C" int FenClearDestBufW(const wchar_t *buffer, const wchar_t *format, va_list args)
{
    return fenlock::ClearFirstDestination(buffer, format, args);
}
