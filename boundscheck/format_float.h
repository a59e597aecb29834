// Floating-point conversions of the output engine. The C library formats the value, but from
// a conversion text rebuilt from the parsed fields (never the caller's own text, whose size
// letters the C library reads differently) and into a buffer whose real size it is told.
// Internal linkage only.
#ifndef FENLOCK_FORMAT_FLOAT_H
#define FENLOCK_FORMAT_FLOAT_H

#include <cstdio>
#include <cstdlib>

#include "format_tables.h"

namespace fenlock {
namespace {

enum FlagBits : unsigned {
    kLeft = 1u << 0,
    kSign = 1u << 1,
    kSpace = 1u << 2,
    kAlternate = 1u << 3,
    kZeroPad = 1u << 4,
};

// The parsed fields a floating conversion needs.
struct FloatFields {
    unsigned flags;
    int width;      // magnitude; left-justify is in flags
    int precision;  // -1 when absent
    char letter;    // e E f F g G
};

class FloatText {
public:
    FloatText() = default;
    FloatText(const FloatText &) = delete;
    FloatText &operator=(const FloatText &) = delete;
    ~FloatText() { std::free(heap_); }

    // Formats value. Returns false for a conversion that is not formatted (a precision at or
    // above the limit, or no memory for the text); the caller treats that as a format error.
    // On true, text()/length() hold the text, which is empty when the C library failed.
    template <typename T>
    bool Format(const FloatFields &fields, T value)
    {
        constexpr bool kLong = sizeof(T) > sizeof(double);
        int precision = fields.precision < 0 ? 6 : fields.precision;
        if ((fields.letter == 'g' || fields.letter == 'G') && precision == 0) {
            precision = 1;
        }
        if (precision > (kLong ? kMaxLongDoublePrecision : kMaxFloatPrecision)) {
            return false;
        }
        size_t size = static_cast<size_t>(precision) + (kLong ? 4974 : 351);
        if (size < static_cast<size_t>(fields.width)) {
            size = static_cast<size_t>(fields.width) + 2;
        }
        char *buffer = local_;
        if (size > sizeof(local_)) {
            heap_ = static_cast<char *>(std::malloc(size));
            if (heap_ == nullptr) {
                return false;
            }
            buffer = heap_;
        }
        char conversion[40];
        BuildConversion(conversion, fields, precision, kLong);
        int n = std::snprintf(buffer, size, conversion, value);
        text_ = buffer;
        length_ = (n < 0 || static_cast<size_t>(n) >= size) ? 0 : static_cast<size_t>(n);
        return true;
    }

    const char *text() const { return text_; }
    size_t length() const { return length_; }

private:
    static char *PutNumber(char *p, int value)
    {
        char digits[12];
        int n = 0;
        do {
            digits[n++] = static_cast<char>('0' + value % 10);
            value /= 10;
        } while (value > 0);
        while (n > 0) {
            *p++ = digits[--n];
        }
        return p;
    }

    // "%" flags width "." precision ["L"] letter: at most 1 + 5 + 10 + 1 + 10 + 1 + 1 + 1 bytes.
    static void BuildConversion(char *out, const FloatFields &f, int precision, bool isLong)
    {
        char *p = out;
        *p++ = '%';
        if (f.flags & kLeft) *p++ = '-';
        if (f.flags & kSign) *p++ = '+';
        if (f.flags & kSpace) *p++ = ' ';
        if (f.flags & kAlternate) *p++ = '#';
        if (f.flags & kZeroPad) *p++ = '0';
        if (f.width > 0) p = PutNumber(p, f.width);
        *p++ = '.';
        p = PutNumber(p, precision);
        if (isLong) *p++ = 'L';
        *p++ = f.letter;
        *p = '\0';
    }

    char local_[512];
    char *heap_ = nullptr;
    const char *text_ = "";
    size_t length_ = 0;
};

}  // namespace
}  // namespace fenlock

#endif  // FENLOCK_FORMAT_FLOAT_H
