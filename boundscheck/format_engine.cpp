// The output engine behind the printf-style functions: one template for char and wchar_t.
// It parses the format with the state table of format_tables.h and converts integers,
// characters, strings and pointers itself; only floating values go through the C library.
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <cwchar>

#include "fenlock.h"
#include "format_float.h"
#include "format_tables.h"

namespace {

using namespace fenlock;

// Size marks of a conversion.
struct SizeMarks {
    bool is64 = false;        // l ll L q I I64 j t z Z
    bool shortInt = false;    // h
    bool charInt = false;     // hh
    bool lowerL = false;      // l (wide c and s)
    bool w = false;           // w (wide c and s in the narrow engine)
    bool longDouble = false;  // L q
};

// Reset to defaults at every '%' (kPercentSt). A precision of -1 means none was given, and a dot
// alone sets it to 0.
struct Conversion {
    unsigned flags = 0;
    int width = 0;
    int precision = -1;
    bool widthStar = false;
    bool precisionStar = false;
    SizeMarks size;
};

// Writes into out_ while room_ counts the slots left, terminator included. full_ is set by the
// first character that finds no room, and error_ marks a format error. Run stops as soon as either
// is set.
template <typename Ch>
class Engine {
public:
    Engine(Ch *out, size_t room, va_list args) : out_(out), start_(out), room_(room)
    {
        // The engine reads its arguments from its own copy of the va_list, which the destructor
        // ends.
        va_copy(args_, args);
    }
    ~Engine() { va_end(args_); }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    int Run(const Ch *format);

private:
    static constexpr bool kWide = sizeof(Ch) > 1;

    // --- output ---
    void Put(Ch c)
    {
        // A character that finds no room is dropped and marks the output as full. count_ counts
        // only characters that were stored.
        if (room_ == 0) {
            full_ = true;
            return;
        }
        *out_++ = c;
        --room_;
        ++count_;
    }
    void PutRepeat(Ch c, long n)
    {
        // A zero or negative n writes nothing, so WriteItem may pass a negative padding when the
        // text is wider than the field.
        for (; n > 0 && Going(); --n) Put(c);
    }
    // Text made by the engine itself (digits, prefixes, fixed texts): plain ASCII.
    void PutAscii(const char *s, size_t n)
    {
        for (size_t i = 0; i < n && Going(); ++i) Put(static_cast<Ch>(static_cast<unsigned char>(s[i])));
    }
    void PutNarrowText(const char *s, size_t n);
    void PutWideText(const wchar_t *s, size_t n);
    bool Going() const { return !full_ && !error_; }

    // --- conversions ---
    bool ApplyWidth(Ch c, State previous);
    bool ApplyPrecision(Ch c);
    bool ApplySize(const Ch *&p);
    void Convert(Ch letter);
    void ConvertInteger(Ch letter);
    void ConvertCharacter(bool wideArg);
    void ConvertString(bool wideArg);
    void ConvertFloat(Ch letter);
    // Writes the item: padding, prefix, zero padding, the text (by writer), left padding.
    template <typename Writer>
    void WriteItem(long textCount, const char *prefix, size_t prefixCount, Writer writer);

    Ch *out_;
    Ch *start_;
    size_t room_;
    int count_ = 0;
    bool full_ = false;
    bool error_ = false;
    va_list args_;
    Conversion conv_;
};

template <typename Ch>
void Engine<Ch>::PutNarrowText(const char *s, size_t n)
{
    if constexpr (!kWide) {
        for (size_t i = 0; i < n && Going(); ++i) Put(s[i]);
    } else {
        // Multibyte text of the current locale becomes wide characters.
        mbstate_t state{};
        size_t i = 0;
        while (i < n && Going()) {
            wchar_t wc = 0;
            // At most MB_CUR_MAX bytes are offered, and fewer near the end, so mbrtowc never reads
            // past the n bytes given.
            size_t limit = n - i < MB_CUR_MAX ? n - i : MB_CUR_MAX;
            size_t used = mbrtowc(&wc, s + i, limit, &state);
            // -1 is an invalid sequence and -2 a sequence cut off at the end of the text. Both end
            // the conversion as a format error.
            if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2)) {
                error_ = true;
                return;
            }
            Put(wc);
            // A return of 0 means a null character was decoded; the index still advances one byte
            // so the loop cannot stall.
            i += used == 0 ? 1 : used;
        }
    }
}

template <typename Ch>
void Engine<Ch>::PutWideText(const wchar_t *s, size_t n)
{
    if constexpr (kWide) {
        for (size_t i = 0; i < n && Going(); ++i) Put(s[i]);
    } else {
        // Wide characters become the current locale's multibyte form.
        mbstate_t state{};
        for (size_t i = 0; i < n && Going(); ++i) {
            char bytes[MB_LEN_MAX];
            size_t len = wcrtomb(bytes, s[i], &state);
            // A wide character with no multibyte form in the current locale is a format error.
            if (len == static_cast<size_t>(-1)) {
                error_ = true;
                return;
            }
            // When the buffer fills partway, only some bytes of a multibyte character may have
            // been written.
            for (size_t k = 0; k < len && Going(); ++k) Put(bytes[k]);
        }
    }
}

template <typename Ch>
bool Engine<Ch>::ApplyWidth(Ch c, State previous)
{
    if (c == Ch('*')) {
        long width = va_arg(args_, int);
        conv_.widthStar = true;
        // A negative starred width means left-justify. For example, -8 gives width 8 with the left
        // flag set, as in printf.
        if (width < 0) {
            conv_.flags |= kLeft;
            width = -width;
        }
        // A starred width above the limit is a format error rather than being cut down.
        if (width > kMaxStarWidth) return false;
        conv_.width = static_cast<int>(width);
        return true;
    }
    if (conv_.widthStar) return true;  // digits after '*' are ignored
    // A digit that does not follow another width digit starts a new number from 0.
    if (previous != kWidth) conv_.width = 0;
    // The bound is checked before multiplying, so width * 10 plus one digit stays within what the
    // limits of format_tables.h allow.
    if (conv_.width > kMaxWidthBeforeDigit) return false;
    conv_.width = conv_.width * 10 + static_cast<int>(c - Ch('0'));
    return true;
}

template <typename Ch>
bool Engine<Ch>::ApplyPrecision(Ch c)
{
    if (c == Ch('*')) {
        int precision = va_arg(args_, int);
        conv_.precisionStar = true;
        // A negative starred precision counts as no precision at all (-1).
        if (precision < 0) precision = -1;
        if (precision > kMaxStarPrecision) return false;
        conv_.precision = precision;
        return true;
    }
    if (conv_.precisionStar) return true;
    if (conv_.precision > kMaxPrecisionBeforeDigit) return false;
    // Accumulates onto the 0 set by the dot. For example, "%.12d" goes 0, then 1, then 12.
    conv_.precision = conv_.precision * 10 + static_cast<int>(c - Ch('0'));
    return true;
}

// Applies the size letter at *p. Returns false when an 'I' is not a size: the 'I' is then
// written out and the conversion begun so far is dropped. p may advance past "64"/"32".
template <typename Ch>
bool Engine<Ch>::ApplySize(const Ch *&p)
{
    SizeMarks &s = conv_.size;
    switch (static_cast<int>(*p)) {
    case 'h':
        // A second 'h' marks a char-sized integer, so "hh" sets both shortInt and charInt.
        if (s.shortInt) s.charInt = true;
        s.shortInt = true;
        break;
    case 'l':
        s.lowerL = true;
        s.is64 = true;
        break;
    case 'L':
    case 'q':
        s.is64 = true;
        s.longDouble = true;
        break;
    case 'j':
    case 't':
    case 'z':
    case 'Z':
        s.is64 = true;
        break;
    case 'w':
        s.w = true;
        break;
    case 'N':
        break;
    case 'I': {
        Ch next = p[1];
        // "I64" and "I32" are consumed whole by advancing p past the two digits. A bare 'I' before
        // d, i, o, u, x or X means 64 bits without advancing.
        if (next == Ch('6') && p[2] == Ch('4')) {
            s.is64 = true;
            p += 2;
        } else if (next == Ch('3') && p[2] == Ch('2')) {
            s.is64 = false;
            p += 2;
        } else if (next == Ch('d') || next == Ch('i') || next == Ch('o') || next == Ch('u') ||
                   next == Ch('x') || next == Ch('X')) {
            s.is64 = true;
        } else {
            // Any other 'I' is written as text. Run then returns to kNormal, so the characters
            // after it are also written as plain text.
            Put(Ch('I'));
            return false;
        }
        break;
    }
    default:
        break;
    }
    return true;
}

template <typename Ch>
template <typename Writer>
void Engine<Ch>::WriteItem(long textCount, const char *prefix, size_t prefixCount, Writer writer)
{
    // Example: width 8 with "-42" gives 8 - 2 - 1 = 5 padding characters.
    long padding = static_cast<long>(conv_.width) - textCount - static_cast<long>(prefixCount);
    bool left = (conv_.flags & kLeft) != 0;
    bool zero = (conv_.flags & kZeroPad) != 0;
    if (!left && !zero) PutRepeat(Ch(' '), padding);
    PutAscii(prefix, prefixCount);
    // With the zero flag the sign or prefix comes before the zeros, so the example gives
    // "-0000042". The left flag takes precedence over the zero flag.
    if (zero && !left) PutRepeat(Ch('0'), padding);
    if (Going()) writer();
    if (left) PutRepeat(Ch(' '), padding);
}

template <typename Ch>
void Engine<Ch>::ConvertInteger(Ch letter)
{
    const SizeMarks &s = conv_.size;
    bool isSigned = letter == Ch('d') || letter == Ch('i');
    bool isPointer = letter == Ch('p');
    uint64_t magnitude;
    bool negative = false;
    if (isPointer) {
        magnitude = reinterpret_cast<uintptr_t>(va_arg(args_, void *));
    } else if (isSigned) {
        // The argument is read at the width the size marks say, then narrowed for hh or h. For
        // example, 300 with "hhd" becomes 44.
        int64_t v = s.is64 ? static_cast<int64_t>(va_arg(args_, long long)) : va_arg(args_, int);
        if (s.charInt) {
            v = static_cast<signed char>(v);
        } else if (s.shortInt) {
            v = static_cast<short>(v);
        }
        negative = v < 0;
        // Negating in unsigned arithmetic gives the magnitude of INT64_MIN without signed
        // overflow.
        magnitude = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        if (!s.is64) magnitude = static_cast<uint32_t>(magnitude);
    } else {
        uint64_t v = s.is64 ? static_cast<uint64_t>(va_arg(args_, unsigned long long))
                            : va_arg(args_, unsigned int);
        if (s.charInt) {
            v = static_cast<unsigned char>(v);
        } else if (s.shortInt) {
            v = static_cast<unsigned short>(v);
        }
        magnitude = v;
    }

    unsigned radix = 10;
    const char *alphabet = "0123456789abcdefx";
    char prefix[2];
    size_t prefixCount = 0;
    if (letter == Ch('o')) {
        radix = 8;
    } else if (letter == Ch('x') || isPointer) {
        radix = 16;
    } else if (letter == Ch('X')) {
        radix = 16;
        alphabet = "0123456789ABCDEFX";
    }
    if (isPointer) {
        conv_.precision = 0;
        prefix[0] = '0';
        prefix[1] = 'x';
        prefixCount = 2;
    } else if (radix == 16 && (conv_.flags & kAlternate)) {
        prefix[0] = '0';
        // Index 16 of the alphabet is the 'x' or 'X' that follows the 0 of the '#' prefix.
        prefix[1] = alphabet[16];
        prefixCount = 2;
    }

    // Digits right to left; room for the capped precision and the octal '0'.
    char buffer[kMaxIntegerPrecision + 2];
    char *end = buffer + sizeof(buffer);
    char *digits = end;
    for (uint64_t v = magnitude; v != 0; v /= radix) *--digits = alphabet[v % radix];
    // A zero value drops the 0x prefix, which also applies to a null pointer.
    if (magnitude == 0) prefixCount = 0;

    if (conv_.precision < 0) {
        // Without a precision, a zero value still prints one "0".
        if (digits == end) *--digits = '0';
    } else {
        // A precision disables zero padding except for pointers. A precision of 0 with value 0
        // prints no digits.
        if (!isPointer) conv_.flags &= ~kZeroPad;
        int precision = conv_.precision > kMaxIntegerPrecision ? kMaxIntegerPrecision : conv_.precision;
        while (end - digits < precision) *--digits = '0';
    }
    // Octal '#' adds a leading 0 only when the digits do not already start with one.
    if (letter == Ch('o') && (conv_.flags & kAlternate) && (digits == end || *digits != '0')) {
        *--digits = '0';
    }
    if (isSigned) {
        if (negative) {
            prefix[0] = '-';
            prefixCount = 1;
        } else if (conv_.flags & kSign) {
            prefix[0] = '+';
            prefixCount = 1;
        } else if (conv_.flags & kSpace) {
            prefix[0] = ' ';
            prefixCount = 1;
        }
    }
    // A null pointer prints "(nil)" with space padding. Its prefix was already dropped because the
    // value is 0.
    if (isPointer && magnitude == 0) {
        static const char kNil[] = "(nil)";
        digits = const_cast<char *>(kNil);
        end = digits + 5;
        conv_.flags &= ~kZeroPad;
    }
    const char *text = digits;
    size_t length = static_cast<size_t>(end - digits);
    WriteItem(static_cast<long>(length), prefix, prefixCount, [&] { PutAscii(text, length); });
}

template <typename Ch>
void Engine<Ch>::ConvertCharacter(bool wideArg)
{
    // Characters are always padded with spaces, even when the zero flag is given.
    conv_.flags &= ~kZeroPad;
    if (wideArg) {
        wchar_t c = static_cast<wchar_t>(va_arg(args_, wint_t));
        WriteItem(1, nullptr, 0, [&] { PutWideText(&c, 1); });
    } else {
        char c = static_cast<char>(va_arg(args_, int));
        WriteItem(1, nullptr, 0, [&] { PutNarrowText(&c, 1); });
    }
}

template <typename Ch>
void Engine<Ch>::ConvertString(bool wideArg)
{
    conv_.flags &= ~kZeroPad;
    const void *arg = va_arg(args_, const void *);
    size_t limit = conv_.precision < 0 ? SIZE_MAX : static_cast<size_t>(conv_.precision);
    // A null string prints "(null)" cut to the precision, so "%.3s" gives "(nu".
    if (arg == nullptr) {
        static const char kNull[] = "(null)";
        size_t length = limit < 6 ? limit : 6;
        WriteItem(static_cast<long>(length), nullptr, 0, [&] { PutAscii(kNull, length); });
    } else if (wideArg) {
        const auto *text = static_cast<const wchar_t *>(arg);
        // At most the precision's worth of characters are read, so text needs no terminator within
        // that many characters.
        size_t length = wcsnlen(text, limit);
        WriteItem(static_cast<long>(length), nullptr, 0, [&] { PutWideText(text, length); });
    } else {
        const auto *text = static_cast<const char *>(arg);
        size_t length = strnlen(text, limit);
        WriteItem(static_cast<long>(length), nullptr, 0, [&] { PutNarrowText(text, length); });
    }
}

template <typename Ch>
void Engine<Ch>::ConvertFloat(Ch letter)
{
    // Width, flags and precision are passed to FloatText, and its text is written as is, without
    // WriteItem padding.
    FloatFields fields{conv_.flags, conv_.width, conv_.precision, static_cast<char>(letter)};
    FloatText text;
    // The argument is always taken, so a refused conversion never shifts the ones after it.
    bool formatted = conv_.size.longDouble ? text.Format(fields, va_arg(args_, long double))
                                           : text.Format(fields, va_arg(args_, double));
    if (!formatted) {
        error_ = true;
        return;
    }
    PutNarrowText(text.text(), text.length());
}

template <typename Ch>
void Engine<Ch>::Convert(Ch letter)
{
    const SizeMarks &s = conv_.size;
    switch (static_cast<int>(letter)) {
    case 'd': case 'i': case 'u': case 'o': case 'x': case 'X': case 'p':
        ConvertInteger(letter);
        break;
    case 'c':
        // In the narrow engine 'c' takes a narrow character unless l or w is given; in the wide
        // engine it is wide unless h is given. 'C' reverses each default.
        ConvertCharacter(kWide ? !s.shortInt : (s.lowerL || s.w));
        break;
    case 'C':
        ConvertCharacter(kWide ? (s.lowerL || s.w) : !s.shortInt);
        break;
    case 's':
        ConvertString(kWide ? s.lowerL : (s.lowerL || s.w));
        break;
    case 'S':
        // In the narrow engine 'S' takes a wide string unless h is given; in the wide engine only
        // l makes it wide.
        ConvertString(kWide ? s.lowerL : !s.shortInt);
        break;
    default:  // e E f F g G
        ConvertFloat(letter);
        break;
    }
}

template <typename Ch>
int Engine<Ch>::Run(const Ch *format)
{
    State state = kNormal;
    for (const Ch *p = format; *p != Ch(0) && Going(); ++p) {
        State previous = state;
        state = kNextState[state][ClassOf(*p)];
        switch (state) {
        case kNormal:
            Put(*p);
            break;
        case kPercentSt:
            conv_ = Conversion();
            break;
        case kFlagSt:
            switch (static_cast<int>(*p)) {
            case '-': conv_.flags |= kLeft; break;
            case '+': conv_.flags |= kSign; break;
            case ' ': conv_.flags |= kSpace; break;
            case '#': conv_.flags |= kAlternate; break;
            default: conv_.flags |= kZeroPad; break;
            }
            break;
        case kWidth:
            error_ = !ApplyWidth(*p, previous);
            break;
        case kDotSt:
            conv_.precision = 0;
            break;
        case kPrecision:
            error_ = !ApplyPrecision(*p);
            break;
        case kSizeSt:
            // A refused 'I' has already been written. The engine goes back to plain text and drops
            // the conversion begun so far.
            if (!ApplySize(p)) state = kNormal;
            break;
        case kTypeSt:
            Convert(*p);
            break;
        case kInvalid:
            error_ = true;
            break;
        }
    }
    // A format that ends inside a conversion, such as "abc%" or "%5", is a format error.
    if (!error_ && !full_ && state != kNormal && state != kTypeSt) error_ = true;
    if (!error_) {
        // The terminator goes through Put like any other character. If it finds no room, the
        // output counts as full.
        Put(Ch(0));
        if (!full_) return count_ - 1;  // the terminator is not counted
    }
    if (error_) {
        // On any format error the buffer is emptied, even if output had already been written.
        start_[0] = Ch(0);
        return -1;
    }
    // Did not fit: keep the text cut at the end of the buffer.
    out_[-1] = Ch(0);
    return -2;
}

template <typename Ch>
int RunEngine(Ch *string, size_t count, const Ch *format, va_list args)
{
    // Nothing can be written without room for the terminator.
    if (string == nullptr || format == nullptr || count == 0) return -1;
    Engine<Ch> engine(string, count, args);
    return engine.Run(format);
}

}  // namespace

extern "C" {

int FenVsnprintfImpl(char *string, size_t count, const char *format, va_list args)
{
    // Larger room sizes are treated as the maximum, as fenlock.h documents for the engines.
    return RunEngine(string, count > FENLOCK_MAX_SIZE ? FENLOCK_MAX_SIZE : count, format, args);
}

int FenVswprintfImpl(wchar_t *string, size_t count, const wchar_t *format, va_list args)
{
    return RunEngine(string, count > FENLOCK_MAX_WIDE_SIZE ? FENLOCK_MAX_WIDE_SIZE : count, format, args);
}

}  // extern "C"
