// The scanning engine, one template for narrow (char) and wide (wchar_t) formats and input.
// It walks the format, reads the stream through an InputReader and stores each converted value
// through the next pointer of the argument list; c, s and [ also take the destination size.
#ifndef FENLOCK_INPUT_ENGINE_H
#define FENLOCK_INPUT_ENGINE_H

#include <cctype>
#include <climits>
#include <clocale>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <locale.h>

#include "input_conversion.h"
#include "input_float_text.h"
#include "input_reader.h"
#include "input_scanset.h"

namespace fenlock {
namespace {

// Returned by Advance when the width is used up and no further character was read.
constexpr InChar kNone = -2;
constexpr int64_t kNoWidth = INT64_MAX;
constexpr unsigned kMaxNarrowDest = 0x7FFFFFFF;
constexpr unsigned kMaxWideDest = 0x1FFFFFFF;

inline bool IsDecimal(InChar ch)
{
    return ch >= '0' && ch <= '9';
}

inline bool IsDigitOf(InChar ch, int base)
{
    switch (base) {
    case 8:
        return ch >= '0' && ch <= '7';
    case 16:
        return ch >= 0 && ch < 256 && std::isxdigit(static_cast<int>(ch)) != 0;
    default:
        return IsDecimal(ch);
    }
}

inline unsigned DigitValue(InChar ch)
{
    if (IsDecimal(ch)) {
        return static_cast<unsigned>(ch - '0');
    }
    return static_cast<unsigned>((ch | 0x20) - 'a' + 10);
}

// Whitespace that ends an s conversion.
inline bool EndsString(InChar ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

inline bool IsSpace(char, InChar ch)
{
    return ch >= 0 && ch < 256 && std::isspace(static_cast<int>(ch)) != 0;
}

inline bool IsSpace(wchar_t, InChar ch)
{
    return ch >= 0 && ch <= WINT_MAX && std::iswspace(static_cast<wint_t>(ch)) != 0;
}

// Floating-point text is converted with '.' as the decimal separator whatever the locale.
inline locale_t ClassicLocale()
{
    static const locale_t classic = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
    return classic;
}

template <typename CharT>
class ScanEngine {
public:
    // The engine owns no destructor: Run releases everything it took, so that no unwinding
    // code is needed around the stdio calls (the library stays free of C++ runtime symbols).
    ScanEngine(FenInputStream *stream, const CharT *format) : in_(stream), format_(format) {}
    ScanEngine(const ScanEngine &) = delete;
    ScanEngine &operator=(const ScanEngine &) = delete;

    // Scans once. Values assigned; -1 when input ended before any conversion completed; -2
    // when a format error or a null destination pointer stopped scanning before input ended.
    int Run(va_list args)
    {
        va_copy(ap_, args);
        Scan();
        va_end(ap_);
        floatText_.Clear();
        scanset_.Release();
        in_.Release();
        if (in_.LastWasEof()) {
            return (assigned_ == 0 && !completed_) ? -1 : assigned_;
        }
        if (formatError_ || nullArgument_) {
            return -2;
        }
        return assigned_;
    }

private:
    void Scan()
    {
        const CharT *f = format_;
        while (*f != 0) {
            if (IsSpace(CharT(), Code(*f))) {
                in_.Unget(GetSkippingSpace());
                while (*f != 0 && IsSpace(CharT(), Code(*f))) {
                    ++f;
                }
                continue;
            }
            if (Code(*f) == '%') {
                ++f;
                Conversion conv;
                if (!ParseConversion(f, conv)) {
                    formatError_ = true;
                    return;
                }
                if ((conv.widthGiven && conv.width == 0) || !Convert(conv, f)) {
                    return;
                }
                ++f;  // past the letter, or past the ']' of a scanset
                continue;
            }
            InChar ch = in_.Get();
            if (ch != static_cast<InChar>(Code(*f))) {
                in_.Unget(ch);
                return;
            }
            ++f;
        }
    }

    InChar GetSkippingSpace()
    {
        InChar ch;
        do {
            ch = in_.Get();
        } while (ch != kEof && IsSpace(CharT(), ch));
        return ch;
    }

    // Carries out one conversion; false stops scanning. f points at the letter and, for a
    // scanset, is moved to its closing ']'.
    bool Convert(const Conversion &conv, const CharT *&f)
    {
        const unsigned letter = conv.letter;
        if (letter == '{') {  // reserved: never read as a scanset
            formatError_ = true;
            return false;
        }
        if (letter == 'n') {
            return StoreCount(conv);
        }
        InChar ch = (letter == 'c' || letter == '[') ? in_.Get() : GetSkippingSpace();
        if (ch == kEof) {
            return false;
        }
        switch (letter) {
        case 'd':
        case 'i':
        case 'o':
        case 'u':
        case 'x':
        case 'p':
            return ReadInteger(conv, ch);
        case 'e':
        case 'f':
        case 'g':
            return ReadFloat(conv, ch);
        case 'c':
        case 's':
        case '[':
            return ReadCharacters(conv, ch, f);
        default:
            // "%%" and letters without a conversion must match the input; the end of the
            // format never does.
            if (letter != 0 && ch == static_cast<InChar>(letter)) {
                return true;
            }
            in_.Unget(ch);
            formatError_ = true;
            return false;
        }
    }

    // The next pointer of the argument list; a null one stops scanning.
    void *NextDestination()
    {
        void *dest = va_arg(ap_, void *);
        if (dest == nullptr) {
            nullArgument_ = true;
        }
        return dest;
    }

    static void StoreInteger(void *dest, bool is64, int sizeClass, uint64_t value)
    {
        if (is64) {
            std::memcpy(dest, &value, sizeof(uint64_t));
        } else if (sizeClass == kSizeChar) {
            auto v = static_cast<unsigned char>(value);
            std::memcpy(dest, &v, sizeof(v));
        } else if (sizeClass == kSizeShort) {
            auto v = static_cast<unsigned short>(value);
            std::memcpy(dest, &v, sizeof(v));
        } else {
            auto v = static_cast<unsigned int>(value);
            std::memcpy(dest, &v, sizeof(v));
        }
    }

    bool StoreCount(const Conversion &conv)
    {
        if (!conv.suppress) {
            void *dest = NextDestination();
            if (dest == nullptr) {
                return false;
            }
            StoreInteger(dest, conv.is64, conv.sizeClass, static_cast<uint64_t>(in_.Count()));
        }
        completed_ = true;
        return true;
    }

    // Uses one unit of the width for the character in hand and reads the next one, or gives
    // kNone without reading when the width is used up.
    InChar Advance(int64_t &widthLeft)
    {
        --widthLeft;
        return widthLeft > 0 ? in_.Get() : kNone;
    }

    void PushBack(InChar ch)
    {
        if (ch != kNone) {
            in_.Unget(ch);
        }
    }

    bool ReadInteger(const Conversion &conv, InChar ch)
    {
        const unsigned letter = conv.letter;
        int base = (letter == 'd' || letter == 'u') ? 10 : letter == 'o' ? 8 : letter == 'i' ? 0 : 16;
        const bool isSigned = letter == 'd' || letter == 'i';
        const bool is64 = conv.is64 || letter == 'p';
        int64_t widthLeft = conv.widthGiven ? conv.width : kNoWidth;

        bool negative = false;
        if (ch == '+' || ch == '-') {
            negative = ch == '-';
            ch = Advance(widthLeft);
        }
        bool digits = false;
        if ((letter == 'i' || letter == 'x') && ch == '0') {
            ch = Advance(widthLeft);
            if (ch == kNone) {
                digits = true;  // the width ends right after the '0': the value is 0
            } else if (ch == 'x' || ch == 'X') {
                base = 16;
                ch = Advance(widthLeft);
            } else {
                digits = true;  // the '0' is a digit of the number
                if (base == 0) {
                    base = 8;
                }
            }
        }
        if (base == 0) {
            base = 10;
        }
        uint64_t acc = 0;
        bool overflow = false;
        while (IsDigitOf(ch, base)) {
            Accumulate(acc, overflow, base, DigitValue(ch));
            digits = true;
            ch = Advance(widthLeft);
        }
        PushBack(ch);
        if (!digits) {
            return false;
        }
        uint64_t value = Finish(acc, overflow, negative, isSigned, is64, conv.sizeClass);
        if (conv.suppress) {
            completed_ = true;
            return true;
        }
        void *dest = NextDestination();
        if (dest == nullptr) {
            return false;
        }
        StoreInteger(dest, is64, conv.sizeClass, value);
        ++assigned_;
        completed_ = true;
        return true;
    }

    // Adds a digit to the unsigned 64-bit accumulator; past its range only the mark is set.
    static void Accumulate(uint64_t &acc, bool &overflow, int base, unsigned digit)
    {
        if (overflow) {
            return;
        }
        switch (base) {
        case 10:
            if (acc > 0x1999999999999999ULL) {
                overflow = true;
                return;
            }
            acc *= 10;
            if (acc == 0xFFFFFFFFFFFFFFFAULL && digit > 5) {
                overflow = true;
                return;
            }
            acc += digit;
            return;
        case 16:
            if (acc > 0x0FFFFFFFFFFFFFFFULL) {
                overflow = true;
                return;
            }
            acc = acc * 16 + digit;
            return;
        default:
            if (acc > 0x1FFFFFFFFFFFFFFFULL) {
                overflow = true;
                return;
            }
            acc = acc * 8 + digit;
            return;
        }
    }

    // The stored bits of an integer: 64-bit destinations saturate; smaller ones keep the low
    // bits, with all ones (or 0 for a too large negative signed value) past the range.
    static uint64_t Finish(uint64_t acc, bool overflow, bool negative, bool isSigned, bool is64,
                           int sizeClass)
    {
        constexpr uint64_t kSignBit = 0x8000000000000000ULL;
        constexpr uint64_t kAllOnes = ~0ULL;
        if (isSigned) {
            if (!negative) {
                if (overflow || acc > kSignBit - 1) {
                    return is64 ? kSignBit - 1 : kAllOnes;
                }
                return acc;
            }
            if (overflow || acc > kSignBit) {
                return is64 ? kSignBit : 0;
            }
            return 0 - acc;
        }
        if (overflow) {
            return kAllOnes;
        }
        if (!negative) {
            return acc;
        }
        if (!is64 && sizeClass == kSizeInt && acc > 0x100000000ULL) {
            return 0xFFFFFFFFULL;
        }
        return 0 - acc;
    }

    bool ReadFloat(const Conversion &conv, InChar ch)
    {
        FloatText &text = floatText_;
        text.Clear();
        int64_t widthLeft = conv.widthGiven ? conv.width : kNoWidth;
        bool digits = false;
        bool room = true;
        auto takeDigits = [&]() {
            while (room && IsDecimal(ch)) {
                room = text.Add(static_cast<char>(ch));
                digits = true;
                ch = Advance(widthLeft);
            }
        };
        if (ch == '+' || ch == '-') {
            if (ch == '-') {
                room = text.Add('-');
            }
            ch = Advance(widthLeft);
        }
        takeDigits();
        if (room && ch == '.') {
            room = text.Add('.');
            ch = Advance(widthLeft);
            takeDigits();
        }
        if (room && digits && (ch == 'e' || ch == 'E')) {
            room = text.Add('e');
            ch = Advance(widthLeft);
            if (room && (ch == '+' || ch == '-')) {
                room = text.Add(static_cast<char>(ch));
                ch = Advance(widthLeft);
            }
            takeDigits();
        }
        if (!room) {
            return false;  // the text buffer could not grow: the character in hand is dropped
        }
        PushBack(ch);
        if (!digits) {
            return false;
        }
        if (conv.suppress) {
            completed_ = true;
            return true;
        }
        void *dest = NextDestination();
        if (dest == nullptr) {
            return false;
        }
        StoreFloat(dest, conv.sizeClass, text.Text());
        ++assigned_;
        completed_ = true;
        return true;
    }

    static void StoreFloat(void *dest, int sizeClass, const char *text)
    {
        locale_t classic = ClassicLocale();
        if (sizeClass == kSizeLongLong) {
            long double v = classic != static_cast<locale_t>(0) ? strtold_l(text, nullptr, classic)
                                                                : std::strtold(text, nullptr);
            std::memcpy(dest, &v, sizeof(v));
            return;
        }
        double v = classic != static_cast<locale_t>(0) ? strtod_l(text, nullptr, classic)
                                                       : std::strtod(text, nullptr);
        if (sizeClass == kSizeLong) {
            std::memcpy(dest, &v, sizeof(v));
        } else {
            auto narrowed = static_cast<float>(v);
            std::memcpy(dest, &narrowed, sizeof(narrowed));
        }
    }

    bool Accepts(unsigned letter, InChar ch) const
    {
        switch (letter) {
        case 'c':
            return true;
        case 's':
            return !EndsString(ch);
        default:
            return scanset_.Accepts(ch);
        }
    }

    // Where the characters of one c, s or [ conversion go: the caller's destination and the
    // room left in it, in characters of the destination.
    struct Destination {
        void *dest = nullptr;
        bool wide = false;
        size_t room = 0;
        size_t used = 0;

        void Empty() const
        {
            if (wide) {
                *static_cast<wchar_t *>(dest) = L'\0';
            } else {
                *static_cast<char *>(dest) = '\0';
            }
        }
        void Terminate() const
        {
            if (wide) {
                static_cast<wchar_t *>(dest)[used] = L'\0';
            } else {
                static_cast<char *>(dest)[used] = '\0';
            }
        }
        void PutNarrow(const char *bytes, size_t n)
        {
            std::memcpy(static_cast<char *>(dest) + used, bytes, n);
            used += n;
            room -= n;
        }
        void PutWide(wchar_t c)
        {
            static_cast<wchar_t *>(dest)[used++] = c;
            --room;
        }
    };

    bool ReadCharacters(const Conversion &conv, InChar ch, const CharT *&f)
    {
        const unsigned letter = conv.letter;
        Destination out;
        out.wide = conv.wideDest();
        if (!conv.suppress) {
            out.dest = NextDestination();
            if (out.dest == nullptr) {
                in_.Unget(ch);
                return false;
            }
            unsigned size = va_arg(ap_, unsigned);
            if (size == 0 || size > (out.wide ? kMaxWideDest : kMaxNarrowDest)) {
                in_.Unget(ch);
                return false;
            }
            out.room = letter == 'c' ? size : size - 1;
        }
        if (letter == '[') {
            const CharT *end = scanset_.Parse(f + 1);
            if (end == nullptr) {
                if (out.dest != nullptr) {
                    out.Empty();
                }
                in_.Unget(ch);
                return false;
            }
            f = end;
        }
        int64_t widthLeft = conv.widthGiven ? conv.width : (letter == 'c' ? 1 : kNoWidth);
        bool any = false;
        for (;;) {
            if (ch == kEof || !Accepts(letter, ch)) {
                in_.Unget(ch);
                break;
            }
            any = true;
            if (out.dest != nullptr && !Put(out, ch)) {
                out.Empty();
                return false;
            }
            if (--widthLeft == 0) {
                break;
            }
            ch = in_.Get();
        }
        if (!any) {
            return false;
        }
        if (out.dest != nullptr) {
            if (letter != 'c') {
                out.Terminate();
            }
            ++assigned_;
        }
        completed_ = true;
        return true;
    }

    // Stores one accepted character; false when it does not fit.
    bool Put(Destination &out, InChar ch);

    // The narrow engine reads a multibyte character for a wide destination: the lead byte in
    // hand and as many further bytes as the locale needs. A sequence that cannot be converted
    // gives '?'; a byte that made it invalid is pushed back, as it may start the next one.
    wchar_t ReadMultibyte(InChar lead)
    {
        char bytes[8];
        size_t n = 0;
        bytes[n++] = static_cast<char>(lead);
        const size_t maxLength = MB_CUR_MAX < 6 ? MB_CUR_MAX : 6;
        for (;;) {
            std::mbstate_t state{};
            wchar_t wc = 0;
            size_t r = std::mbrtowc(&wc, bytes, n, &state);
            if (r != static_cast<size_t>(-1) && r != static_cast<size_t>(-2)) {
                return wc;
            }
            if (r == static_cast<size_t>(-2) && n < maxLength) {
                InChar more = in_.Get();
                if (more == kEof) {
                    in_.Unget(more);
                    return L'?';
                }
                bytes[n++] = static_cast<char>(more);
                continue;
            }
            if (r == static_cast<size_t>(-1) && n > 1) {
                in_.Unget(static_cast<unsigned char>(bytes[n - 1]));
            }
            return L'?';
        }
    }

    InputReader<CharT> in_;
    const CharT *format_;
    va_list ap_;
    Scanset<CharT> scanset_;
    FloatText floatText_;
    int assigned_ = 0;
    bool completed_ = false;
    bool formatError_ = false;
    bool nullArgument_ = false;
};

template <>
inline bool ScanEngine<char>::Put(Destination &out, InChar ch)
{
    if (out.room == 0) {
        return false;
    }
    if (!out.wide) {
        char c = static_cast<char>(ch);
        out.PutNarrow(&c, 1);
        return true;
    }
    out.PutWide(ch > 0x7F ? ReadMultibyte(ch) : static_cast<wchar_t>(ch));
    return true;
}

template <>
inline bool ScanEngine<wchar_t>::Put(Destination &out, InChar ch)
{
    // Longest multibyte form taken for one wide character.
    constexpr size_t kMaxMultibyte = 17;
    if (out.room == 0) {
        return false;
    }
    if (out.wide) {
        out.PutWide(static_cast<wchar_t>(ch));
        return true;
    }
    char bytes[MB_LEN_MAX > kMaxMultibyte ? MB_LEN_MAX : kMaxMultibyte];
    std::mbstate_t state{};
    size_t n = std::wcrtomb(bytes, static_cast<wchar_t>(ch), &state);
    if (n == static_cast<size_t>(-1) || n > kMaxMultibyte) {
        return true;  // not representable in the locale: skipped
    }
    if (n > out.room) {
        return false;
    }
    out.PutNarrow(bytes, n);
    return true;
}

}  // namespace
}  // namespace fenlock

#endif  // FENLOCK_INPUT_ENGINE_H
