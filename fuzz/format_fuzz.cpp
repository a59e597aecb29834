// Fenlock's output engines (narrow and wide) through sprintf_s, snprintf_s, snprintf_truncated_s
// and swprintf_s, with a destination allocated at exactly the size passed, so that AddressSanitizer
// reports a write one character past it.
//
// Input: byte 0 picks the function and the string arguments, byte 1 the destination size
// (1..256), byte 2 the count of snprintf_s; then the format up to its first NUL; the bytes behind
// it supply the numbers. The arguments are laid out as the x86-64 calling convention passes them,
// after a reading of the format (below) that tells which argument each conversion takes: integers
// from the input, floating values from the input, strings as valid texts. Formats with more than
// 12 '%', or a number of more than 4 digits (huge widths only slow the run), are skipped.
//
// Checked: the result is -1 or a length shorter than the destination, and the destination is
// terminated inside its size.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>
#include <vector>

#include "fenlock.h"

#if !defined(__x86_64__)
#error "format_fuzz lays out variable arguments as the x86-64 calling convention passes them"
#endif

namespace {

const size_t kStackSlots = 64;
const size_t kMaxConversions = 12;
const int kMaxStar = 4096;

// Valid as a narrow text ("A") and as a wide one, for every string conversion.
alignas(16) const wchar_t kAsciiText[] = {L'A', L'b', L'c', 0};
alignas(16) const wchar_t kOtherText[] = {L'A', 0x263A, L'z', 0};

class Numbers {
public:
    Numbers(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
    uint64_t Next()
    {
        uint64_t value = 0;
        for (int i = 0; i < 8; ++i) {
            value = value << 8 | (m_at < m_size ? m_data[m_at++] : 0);
        }
        return value;
    }

private:
    const uint8_t* m_data;
    size_t m_size;
    size_t m_at = 0;
};

// The variable arguments of one call: the general registers left after the named arguments, the
// eight vector registers and the stack slots.
struct Arguments {
    uint64_t gp[6];
    size_t gpFree;  // general registers left for variable arguments
    size_t gpUsed = 0;
    double fp[8] = {};
    size_t fpUsed = 0;
    uint64_t stack[kStackSlots];
    size_t stackUsed = 0;

    uint64_t text;

    Arguments(size_t namedGp, const void* textArgument)
        : gpFree(6 - namedGp), text(reinterpret_cast<uintptr_t>(textArgument))
    {
        for (uint64_t& slot : gp) {
            slot = text;
        }
        for (uint64_t& slot : stack) {
            slot = text;
        }
    }
    bool Integer(uint64_t value)
    {
        if (gpUsed < gpFree) {
            gp[gpUsed++] = value;
            return true;
        }
        if (stackUsed >= kStackSlots) {
            return false;
        }
        stack[stackUsed++] = value;
        return true;
    }
    bool Pointer() { return Integer(text); }
    bool Double(double value)
    {
        if (fpUsed < 8) {
            fp[fpUsed++] = value;
            return true;
        }
        if (stackUsed >= kStackSlots) {
            return false;
        }
        memcpy(&stack[stackUsed++], &value, sizeof value);
        return true;
    }
    bool LongDouble(long double value)
    {
        stackUsed += stackUsed % 2;  // 16-byte alignment
        if (stackUsed + 2 > kStackSlots) {
            return false;
        }
        uint64_t bytes[2] = {};
        memcpy(bytes, &value, 10);
        stack[stackUsed++] = bytes[0];
        stack[stackUsed++] = bytes[1];
        return true;
    }
};

bool IsFlag(int c) { return c == ' ' || c == '#' || c == '+' || c == '-' || c == '0'; }
bool IsSize(int c) { return c != 0 && strchr("ILNZhjlqtwz", c) != nullptr; }
bool IsType(int c) { return c != 0 && strchr("CEFGSXcdefgiopsux", c) != nullptr; }
bool IsDigit(int c) { return c >= '0' && c <= '9'; }

// The 7-bit character, or 0 for any other (as the engine classes characters).
template <typename Ch>
int Ascii(Ch ch)
{
    auto c = static_cast<uint32_t>(static_cast<typename std::make_unsigned<Ch>::type>(ch));
    return c <= 126 ? static_cast<int>(c) : 0;
}

// Reads the conversions of the format as the engine does and lays out one argument for each.
// Where this reading is unsure it stops: the arguments behind are valid texts and zeros, which
// any conversion may take. False when the input is skipped.
template <typename Ch>
bool LayOut(const Ch* format, Numbers& numbers, Arguments& args)
{
    // Every conversion starts with a '%' and takes at most 5 stack slots (two '*' values, a long
    // double and its alignment): with at most 12 '%' the engine never reads past the slots.
    size_t percents = 0;
    size_t digits = 0;
    for (const Ch* p = format; *p != 0; ++p) {
        digits = IsDigit(Ascii(*p)) ? digits + 1 : 0;
        percents += *p == Ch('%') ? 1 : 0;
        if (digits > 4 || percents > kMaxConversions) {
            return false;
        }
    }
    for (const Ch* p = format; *p != 0; ++p) {
        if (*p != Ch('%')) {
            continue;
        }
        ++p;
        if (*p == Ch('%')) {
            continue;
        }
        auto c = [&]() { return Ascii(*p); };
        while (IsFlag(c())) ++p;
        if (c() == '*') {
            int width = static_cast<int>(numbers.Next() % (2 * kMaxStar + 1)) - kMaxStar;
            if (!args.Integer(static_cast<uint32_t>(width))) return false;
            ++p;
        }
        while (IsDigit(c())) ++p;
        if (c() == '.') {
            ++p;
            if (c() == '*') {
                int precision = static_cast<int>(numbers.Next() % (2 * kMaxStar + 1)) - kMaxStar;
                if (!args.Integer(static_cast<uint32_t>(precision))) return false;
                ++p;
            }
            while (IsDigit(c())) ++p;
        }
        bool longDouble = false;
        while (IsSize(c())) {
            if (c() == 'I') {
                const int next = Ascii(p[1]);
                if ((next == '6' && p[2] == Ch('4')) || (next == '3' && p[2] == Ch('2'))) {
                    p += 2;
                } else if (next == 0 || strchr("diouxX", next) == nullptr) {
                    break;  // written out as text; the conversion begun is dropped
                }
            }
            longDouble = longDouble || c() == 'L' || c() == 'q';
            ++p;
        }
        if (!IsType(c())) {
            // The engine stops at a bad conversion; a dropped "I" conversion goes on with text.
            if (c() == 'I') {
                continue;
            }
            return true;
        }
        switch (c()) {
        case 's': case 'S':
            if (!args.Pointer()) return false;
            break;
        case 'e': case 'E': case 'f': case 'F': case 'g': case 'G': {
            uint64_t bits = numbers.Next();
            double value;
            memcpy(&value, &bits, sizeof value);
            if (!(longDouble ? args.LongDouble(value) : args.Double(value))) return false;
            break;
        }
        default:
            if (!args.Integer(numbers.Next())) return false;
            break;
        }
    }
    return true;
}

#define FUZZ_FP(a) a.fp[0], a.fp[1], a.fp[2], a.fp[3], a.fp[4], a.fp[5], a.fp[6], a.fp[7]
#define FUZZ_S8(a, i) a.stack[i], a.stack[i + 1], a.stack[i + 2], a.stack[i + 3], a.stack[i + 4], \
    a.stack[i + 5], a.stack[i + 6], a.stack[i + 7]
#define FUZZ_STACK(a) FUZZ_S8(a, 0), FUZZ_S8(a, 8), FUZZ_S8(a, 16), FUZZ_S8(a, 24), FUZZ_S8(a, 32), \
    FUZZ_S8(a, 40), FUZZ_S8(a, 48), FUZZ_S8(a, 56)

template <typename Ch>
void CheckResult(int result, const Ch* dest, size_t destMax)
{
    if (result < -1 || (result >= 0 && static_cast<size_t>(result) >= destMax)) {
        abort();
    }
    for (size_t i = 0; i < destMax; ++i) {
        if (dest[i] == 0) {
            return;
        }
    }
    abort();  // not terminated inside its size
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3) {
        return 0;
    }
    const int function = data[0] & 3;
    const bool wide = (data[0] & 4) != 0;
    const void* text = (data[0] & 8) != 0 ? kOtherText : kAsciiText;
    const size_t destMax = 1 + data[1];
    size_t count;
    switch (data[2]) {
    case 255: count = static_cast<size_t>(-1); break;
    case 254: count = 0x7FFFFFFF; break;
    default: count = data[2]; break;
    }
    const uint8_t* rest = data + 3;
    size_t restSize = size - 3;
    const uint8_t* end = static_cast<const uint8_t*>(memchr(rest, 0, restSize));
    const size_t formatLength = end != nullptr ? static_cast<size_t>(end - rest) : restSize;
    Numbers numbers(rest + formatLength, restSize - formatLength);

    if (!wide) {
        std::vector<char> format(rest, rest + formatLength);
        format.push_back('\0');
        Arguments args(function == 1 ? 4 : 3, text);
        if (!LayOut(format.data(), numbers, args)) {
            return 0;
        }
        char* dest = static_cast<char*>(malloc(destMax));
        memset(dest, '#', destMax);
        int result;
        if (function == 1) {
            result = snprintf_s(dest, destMax, count, format.data(), args.gp[0], args.gp[1], FUZZ_FP(args),
                                FUZZ_STACK(args));
        } else if (function == 2) {
            result = snprintf_truncated_s(dest, destMax, format.data(), args.gp[0], args.gp[1], args.gp[2],
                                          FUZZ_FP(args), FUZZ_STACK(args));
        } else {
            result = sprintf_s(dest, destMax, format.data(), args.gp[0], args.gp[1], args.gp[2], FUZZ_FP(args),
                               FUZZ_STACK(args));
        }
        CheckResult(result, dest, destMax);
        free(dest);
        return 0;
    }
    std::vector<wchar_t> format(rest, rest + formatLength);  // each byte one character
    format.push_back(0);
    Arguments args(3, text);
    if (!LayOut(format.data(), numbers, args)) {
        return 0;
    }
    wchar_t* dest = static_cast<wchar_t*>(malloc(destMax * sizeof(wchar_t)));
    wmemset(dest, L'#', destMax);
    int result = swprintf_s(dest, destMax, format.data(), args.gp[0], args.gp[1], args.gp[2], FUZZ_FP(args),
                            FUZZ_STACK(args));
    CheckResult(result, dest, destMax);
    free(dest);
    return 0;
}
