// Narrow scanning of strings: results, stored bits and bounds through guard bytes, and where the
// results must agree with the C library's sscanf, that they do.
#include <gtest/gtest.h>

#include <cfloat>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fenlock.h"
#include "guarded_buffer.h"
#include "input_stream.h"

namespace {

constexpr unsigned char kFill = 0x5A;

// What a numeric conversion is expected to leave in its 8-byte slot.
struct NumberCase {
    const char *input;
    const char *format;
    int result;
    uint64_t bits;   // the value written, in the low `bytes` bytes
    size_t bytes;    // 0: nothing written
    bool libcAgrees; // the C library's sscanf gives the same result and bytes
};

std::string SlotBytes(const unsigned char *slot)
{
    return std::string(reinterpret_cast<const char *>(slot), 8);
}

std::string ExpectedSlot(uint64_t bits, size_t bytes)
{
    std::string s(8, static_cast<char>(kFill));
    std::memcpy(&s[0], &bits, bytes);
    return s;
}

TEST(FenlockScanString, IntegersStoreTheirBitsAndNothingElse)
{
    const std::vector<NumberCase> cases = {
        {"42", "%d", 1, 42, 4, true},
        {"-17", "%d", 1, static_cast<uint32_t>(-17), 4, true},
        {"+8", "%d", 1, 8, 4, true},
        {"  12abc", "%d", 1, 12, 4, true},
        {"123456", "%3d", 1, 123, 4, true},
        {"x", "%d", 0, 0, 0, true},
        {"   ", "%d", -1, 0, 0, true},
        {"-5", "%1d", 0, 0, 0, true},
        {"0x1f", "%i", 1, 31, 4, true},
        {"017", "%i", 1, 15, 4, true},
        {"-0x10", "%i", 1, static_cast<uint32_t>(-16), 4, true},
        {"08", "%i", 1, 0, 4, true},
        {"0", "%i", 1, 0, 4, true},
        {"ff", "%x", 1, 255, 4, true},
        {"0XfF", "%X", 1, 255, 4, true},
        {"0x5", "%1x", 1, 0, 4, true},
        {"777", "%o", 1, 0777, 4, true},
        {"789", "%o", 1, 7, 4, true},
        {"123", "%u", 1, 123, 4, true},
        // Out-of-range values of the 32-bit and smaller sizes keep their low bits.
        {"2147483648", "%d", 1, 0x80000000u, 4, true},
        {"-2147483649", "%d", 1, 0x7FFFFFFFu, 4, true},
        {"99999999999999999999", "%d", 1, 0xFFFFFFFFu, 4, true},
        {"-99999999999999999999", "%d", 1, 0, 4, true},
        {"-1", "%u", 1, 0xFFFFFFFFu, 4, true},
        {"-4294967296", "%u", 1, 0, 4, true},
        {"-4294967297", "%u", 1, 0xFFFFFFFFu, 4, true},
        {"70000", "%hd", 1, 4464, 2, true},
        {"-70000", "%hd", 1, static_cast<uint16_t>(-4464), 2, true},
        {"300", "%hhd", 1, 44, 1, true},
        {"300", "%hhu", 1, 44, 1, true},
        // 64-bit destinations saturate.
        {"123456789012", "%ld", 1, 123456789012ull, 8, true},
        {"99999999999999999999", "%lld", 1, 0x7FFFFFFFFFFFFFFFull, 8, true},
        {"-99999999999999999999", "%lld", 1, 0x8000000000000000ull, 8, true},
        {"9223372036854775808", "%lld", 1, 0x7FFFFFFFFFFFFFFFull, 8, true},
        {"-9223372036854775808", "%lld", 1, 0x8000000000000000ull, 8, true},
        {"-9223372036854775809", "%lld", 1, 0x8000000000000000ull, 8, true},
        {"18446744073709551615", "%llu", 1, ~0ull, 8, true},
        {"18446744073709551616", "%llu", 1, ~0ull, 8, true},
        {"-1", "%llu", 1, ~0ull, 8, true},
        {"ffffffffffffffff", "%llx", 1, ~0ull, 8, true},
        {"1ffffffffffffffff", "%llx", 1, ~0ull, 8, true},
        {"-7", "%jd", 1, static_cast<uint64_t>(-7), 8, true},
        {"1f", "%p", 1, 0x1f, 8, true},
        // Sizes and letters of this library only.
        {"12", "%I64d", 1, 12, 8, false},
        {"12", "%I32d", 1, 12, 4, false},
        {"5", "%Id", 1, 5, 8, false},
        {"-3", "%qd", 1, static_cast<uint64_t>(-3), 8, false},
        {"42", "%D", 1, 42, 4, false},
        {"17", "%O", 1, 15, 4, false},
        {"42", "%wd", 1, 42, 4, false},
        {"42", "%Nd", 1, 42, 4, false},
        // Results that differ from the C library's on purpose.
        {"0x1f", "%p", 1, 0, 8, false},  // no "0x" prefix for p
        {"0x", "%x", -1, 0, 0, false},   // a prefix without digits is no number
        {"0x", "%i", -1, 0, 0, false},
        {"-", "%d", -1, 0, 0, false},       // input ended inside the conversion
        {"42", "%0d", 0, 0, 0, false},   // width 0 stops scanning
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " with " + c.format);
        Guarded<unsigned char> slot(8, kFill);
        EXPECT_EQ(sscanf_s(c.input, c.format, slot.get()), c.result);
        EXPECT_EQ(SlotBytes(slot.get()), ExpectedSlot(c.bits, c.bytes));
        EXPECT_TRUE(slot.GuardsIntact());
        if (c.libcAgrees) {
            unsigned char libc[8];
            std::memset(libc, kFill, sizeof(libc));
            EXPECT_EQ(std::sscanf(c.input, c.format, libc), c.result) << "C library";
            EXPECT_EQ(SlotBytes(libc), SlotBytes(slot.get())) << "C library";
        }
    }
}

struct FloatCase {
    const char *input;
    const char *format;
    int result;
    long double value;
    size_t bytes;  // 4 float, 8 double, 16 long double; 0 nothing written
    bool libcAgrees;
};

TEST(FenlockScanString, FloatingPointMatchesTheLibraryConversion)
{
    const std::vector<FloatCase> cases = {
        {"3.25", "%f", 1, 3.25L, 4, true},
        {"-1e3", "%lf", 1, -1000.0L, 8, true},
        {"2.5e-3", "%Lf", 1, 2.5e-3L, 16, true},
        {".5", "%e", 1, 0.5L, 4, true},
        {"1E2", "%g", 1, 100.0L, 4, true},
        {"+7", "%lg", 1, 7.0L, 8, true},
        {"12345", "%3f", 1, 123.0L, 4, true},
        {"1.5abc", "%lf", 1, 1.5L, 8, true},
        {"-0.125e+2x", "%lf", 1, -12.5L, 8, true},
        {"0.1", "%Lf", 1, 0.1L, 16, true},
        {"-.x", "%f", 0, 0, 0, true},
        {"x1", "%f", 0, 0, 0, true},
        // Input that ends inside a failed conversion is end of input, not a mismatch.
        {"-.", "%f", -1, 0, 0, false},
        // Only decimal digits are read: no infinity, no NaN, no hexadecimal form.
        {"inf", "%f", 0, 0, 0, false},
        {"0x1p3", "%lf", 1, 0.0L, 8, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " with " + c.format);
        Guarded<unsigned char> slot(16, kFill);
        EXPECT_EQ(sscanf_s(c.input, c.format, slot.get()), c.result);
        unsigned char expected[16];
        std::memset(expected, kFill, sizeof(expected));
        if (c.bytes == 4) {
            float v = static_cast<float>(c.value);
            std::memcpy(expected, &v, 4);
        } else if (c.bytes == 8) {
            double v = static_cast<double>(c.value);
            std::memcpy(expected, &v, 8);
        } else if (c.bytes == 16) {
            long double v = c.value;
            std::memcpy(expected, &v, 10);  // the x87 value; the padding is not compared
        }
        size_t compared = c.bytes == 16 ? 10 : 16;
        EXPECT_EQ(std::memcmp(slot.get(), expected, compared), 0);
        EXPECT_TRUE(slot.GuardsIntact());
        if (c.libcAgrees) {
            unsigned char libc[16];
            std::memset(libc, kFill, sizeof(libc));
            EXPECT_EQ(std::sscanf(c.input, c.format, libc), c.result) << "C library";
            EXPECT_EQ(std::memcmp(slot.get(), libc, compared), 0) << "C library";
        }
    }
}

TEST(FenlockScanString, LongFloatingPointTextGrowsItsBuffer)
{
    // Longer than the 350 characters held in the frame, and than its first growth.
    const std::string texts[] = {
        "1" + std::string(800, '0') + "e-800",
        "0." + std::string(999, '0') + "1e1000",
        "-" + std::string(2000, '3') + "e-2000 rest",
    };
    for (const auto &text : texts) {
        SCOPED_TRACE(text.size());
        double ours = 0, libc = 0;
        char rest[8] = "";
        EXPECT_EQ(sscanf_s(text.c_str(), "%lf%s", &ours, rest, 8u), text.find(' ') == std::string::npos ? 1 : 2);
        EXPECT_EQ(std::sscanf(text.c_str(), "%lf", &libc), 1);
        EXPECT_EQ(ours, libc);
    }
}

// A c, s or [ conversion into a destination of exactly `size` bytes.
struct TextCase {
    const char *input;
    const char *format;
    unsigned size;
    int result;
    std::string bytes;  // the first bytes of the destination afterwards; the rest untouched
    bool libcAgrees;
};

std::string B(const char *s, size_t n)
{
    return std::string(s, n);
}

TEST(FenlockScanString, TextConversionsStayInsideTheirDestination)
{
    const std::vector<TextCase> cases = {
        {"hello world", "%s", 16, 1, B("hello\0", 6), true},
        {"   abc", "%s", 16, 1, B("abc\0", 4), true},
        {"abcdef", "%3s", 16, 1, B("abc\0", 4), true},
        {"abc", "%s", 4, 1, B("abc\0", 4), true},
        {"a\tb", "%s", 4, 1, B("a\0", 2), true},
        {" a", "%c", 4, 1, B(" ", 1), true},
        {"abc", "%c", 1, 1, B("a", 1), true},
        {"abc", "%2c", 2, 1, B("ab", 2), true},
        {"abcd", "%[a-c]", 16, 1, B("abc\0", 4), true},
        {"x,y", "%[^,]", 16, 1, B("x\0", 2), true},
        {"abc]", "%[^]]", 8, 1, B("abc\0", 4), true},
        {"]a]b", "%[]a]", 16, 1, B("]a]\0", 4), true},
        {"-a-b", "%[-a]", 16, 1, B("-a-\0", 4), true},
        {"a-b", "%[a-]", 16, 1, B("a-\0", 3), true},
        {"b", "%[a]", 16, 0, B("", 0), true},
        {"abc", "%*s", 16, 0, B("", 0), true},
        // A descending range adds only its two ends and '-'; the member after a range does
        // not start another one.
        {"ca-b", "%[c-a]", 16, 1, B("ca-\0", 4), true},
        {"a-ecd", "%[a-c-e]", 16, 1, B("a-ec\0", 5), false},
        // Too small: the destination is emptied and nothing past it is written.
        {"abc", "%s", 3, 0, B("\0b", 2), false},
        {"abc", "%s", 1, 0, B("\0", 1), false},
        {"abc", "%2c", 1, 0, B("\0", 1), false},
        {"abcd", "%[a-d]", 2, 0, B("\0", 1), false},
        // An unterminated scanset empties the destination.
        {"abc", "%[abc", 8, 0, B("\0", 1), false},
        // Sizes out of range stop scanning before anything is stored.
        {"abc", "%s", 0, 0, B("", 0), false},
        {"abc", "%0s", 8, 0, B("", 0), false},
        // Empty input empties the first c, s or complete [ destination.
        {"", "%s", 8, -1, B("\0", 1), false},
        {"", "%c", 8, -1, B("\0", 1), false},
        {"", "%[a]", 8, -1, B("\0", 1), false},
        {"", "%[a", 8, -1, B("", 0), false},
        {"", "%*s", 8, -1, B("", 0), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string("\"") + c.input + "\" with " + c.format + " size " +
                     std::to_string(c.size));
        size_t window = c.size == 0 ? 8 : c.size;
        Guarded<char> dest(window, '#');
        EXPECT_EQ(sscanf_s(c.input, c.format, dest.get(), c.size), c.result);
        std::string expected(window, '#');
        expected.replace(0, c.bytes.size(), c.bytes);
        EXPECT_EQ(std::string(dest.get(), window), expected);
        EXPECT_TRUE(dest.GuardsIntact());
        if (c.libcAgrees) {
            char libc[32];
            std::memset(libc, '#', sizeof(libc));
            EXPECT_EQ(std::sscanf(c.input, c.format, libc), c.result) << "C library";
            EXPECT_EQ(std::string(libc, c.bytes.size()), c.bytes) << "C library";
        }
    }
}

TEST(FenlockScanString, SeveralConversionsCountWhatWasAssigned)
{
    int n = -1;
    char buf[8];
    std::memset(buf, '#', sizeof(buf));
    EXPECT_EQ(sscanf_s("12 abc", "%d %s", &n, buf, 4), 2);
    EXPECT_EQ(n, 12);
    EXPECT_STREQ(buf, "abc");

    n = -1;
    std::memset(buf, '#', sizeof(buf));
    EXPECT_EQ(sscanf_s("12 abc", "%d %s", &n, buf, 3), 1);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[3], '#');

    // %n and suppressed conversions complete without counting.
    n = -1;
    EXPECT_EQ(sscanf_s("5 6", "%*d %n", &n), 0);
    EXPECT_EQ(n, 2);

    int a = 0, b = 0;
    EXPECT_EQ(sscanf_s("5", "%*d"), 0);
    EXPECT_EQ(sscanf_s("7,8", "%d,%d", &a, &b), 2);
    EXPECT_EQ(a, 7);
    EXPECT_EQ(b, 8);
    a = b = 0;
    EXPECT_EQ(sscanf_s("7;8", "%d,%d", &a, &b), 1);
    EXPECT_EQ(sscanf_s("ab", "abc"), -1);
    EXPECT_EQ(sscanf_s("abd", "abc"), 0);

    // %n counts characters read and not pushed back, end of input included.
    short h = -1;
    signed char hh = -1;
    long long ll = -1;
    EXPECT_EQ(sscanf_s("abc xy", "%s%hn %hhn%lln", buf, 8, &h, &hh, &ll), 1);
    EXPECT_EQ(h, 3);
    EXPECT_EQ(hh, 4);
    EXPECT_EQ(ll, 4);
    n = -1;
    EXPECT_EQ(sscanf_s("abc", "%s%n", buf, 8, &n), 1);
    EXPECT_EQ(n, 3);
}

TEST(FenlockScanString, FormatErrorsAndNullArgumentsGiveMinusOne)
{
    int n = 77;
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(sscanf_s("a", "%%"), -1);
    EXPECT_EQ(sscanf_s("%5", "%%%d", &n), 1);
    EXPECT_EQ(n, 5);
    // A letter without a conversion must match the input.
    EXPECT_EQ(sscanf_s("y6", "%y%d", &n), 1);
    EXPECT_EQ(n, 6);
    EXPECT_EQ(sscanf_s("z6", "%y%d", &n), -1);
    EXPECT_EQ(sscanf_s("{a", "%{a"), -1);
    // A format that ends after '%' never reads past its end.
    EXPECT_EQ(sscanf_s("a", "%"), -1);
    EXPECT_EQ(sscanf_s("5", "%d%", &n), 1);
    // Widths: 214748369 is taken; one more digit is a format error.
    EXPECT_EQ(sscanf_s("9 x", "%214748369d", &n), 1);
    EXPECT_EQ(n, 9);
    n = 77;
    EXPECT_EQ(sscanf_s("9 x", "%2147483690d", &n), -1);
    EXPECT_EQ(n, 77);
    // Null destinations end scanning; before the end of input that is an error.
    int a = 0;
    EXPECT_EQ(sscanf_s("1 2 x", "%d %d", &a, static_cast<int *>(nullptr)), -1);
    EXPECT_EQ(a, 1);
    EXPECT_EQ(sscanf_s("1 2", "%d %d", &a, static_cast<int *>(nullptr)), 1);
    EXPECT_EQ(sscanf_s("ab c", "%s", static_cast<char *>(nullptr), 8u), -1);
    // Null buffer or format.
    EXPECT_EQ(sscanf_s(nullptr, "%d", &n), -1);
    EXPECT_EQ(sscanf_s("1", nullptr), -1);
    EXPECT_STREQ(buf, "xxxxxxx");
}

// The engine's own results before the wrappers map them.
int Engine(const char *input, const char *format, ...)
{
    FenInputStream stream{};
    stream.kind = FEN_INPUT_STRING;
    stream.text = input;
    stream.textLength = std::strlen(input);
    va_list args;
    va_start(args, format);
    int result = FenInputS(&stream, format, args);
    va_end(args);
    return result;
}

TEST(FenlockScanString, EngineReportsFormatErrorsAsMinusTwo)
{
    int n = 0;
    EXPECT_EQ(Engine("a", "%%"), -2);
    EXPECT_EQ(Engine("1 2 x", "%d %d", &n, static_cast<int *>(nullptr)), -2);
    EXPECT_EQ(Engine("1 2", "%d %d", &n, static_cast<int *>(nullptr)), 1);
    EXPECT_EQ(Engine("x", "%d", &n), 0);
    EXPECT_EQ(Engine(" ", "%d", &n), -1);
    EXPECT_EQ(FenInputS(nullptr, "%d", nullptr), -1);
}

// The destination emptying used for empty input, called directly.
int Clear(const char *buffer, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = FenClearDestBuf(buffer, format, args);
    va_end(args);
    return result;
}

TEST(FenlockScanString, ClearDestBufEmptiesOnlyTheFirstTextDestination)
{
    char buf[4] = "abc";
    wchar_t wbuf[4] = L"abc";
    EXPECT_EQ(Clear("", "x%3s", buf, 4u), 0);
    EXPECT_EQ(buf[0], '\0');
    buf[0] = 'a';
    EXPECT_EQ(Clear("", "%ls", wbuf, 4u), 0);
    EXPECT_EQ(wbuf[0], L'\0');
    wbuf[0] = L'a';
    EXPECT_EQ(Clear("", "%s", buf, 0u), -1);        // size 0: untouched
    EXPECT_EQ(Clear("", "%*s", buf, 4u), -1);       // suppressed
    EXPECT_EQ(Clear("", "%d%s", buf, 4u), -1);      // the first conversion is not text
    EXPECT_EQ(Clear("", "%[ab", buf, 4u), -1);      // incomplete scanset
    EXPECT_EQ(Clear("long", "%c", buf, 4u), -1);    // input present: only s is emptied
    EXPECT_EQ(Clear("", "%s", static_cast<char *>(nullptr), 4u), -1);
    EXPECT_STREQ(buf, "abc");
    EXPECT_EQ(Clear("long", "%s", buf, 4u), 0);
    EXPECT_EQ(buf[0], '\0');
}

}  // namespace
