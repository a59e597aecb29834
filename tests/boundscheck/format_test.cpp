// Formatted output: the wrappers' results, the engine's own conversions and limits, a
// differential grid against the C library where both must agree, and the wide engine.
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <functional>
#include <string>
#include <vector>

#include "fenlock.h"
#include "guarded_buffer.h"

namespace {

// A destination size the wrappers must refuse: BadSizesLeaveTheDestinationAlone passes it as
// destMax and expects -1 with the buffer untouched.
constexpr size_t kOver = 0x80000000u;

// Calls the engine through vsprintf_s without the compiler's format check, for formats that
// are deliberately not standard ("%I64d", "%n", ...).
int Raw(char *dest, size_t destMax, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = vsprintf_s(dest, destMax, format, args);
    va_end(args);
    return result;
}

// The wide counterpart of Raw, so wide tests can pass letters such as %ws, %I64d and %n, which the
// compiler's check would reject.
int RawWide(wchar_t *dest, size_t destMax, const wchar_t *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = vswprintf_s(dest, destMax, format, args);
    va_end(args);
    return result;
}

// Goes past the wrappers to FenVsnprintfImpl to see its own results: the count written, -1 for a
// format error or no room, and -2 when the text was cut to room - 1 characters and terminated. For
// example, "abcdef" into room 4 gives -2 and "abc".
int EngineDirect(char *dest, size_t room, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = FenVsnprintfImpl(dest, room, format, args);
    va_end(args);
    return result;
}

// Not a literal, so the compiler does not object to the deliberate error.
const std::string kTrailingPercent = std::string("%d") + "%";

// One table row: what labels the trace, call writes into the given window, and result and text are
// the return value and the contents expected after it.
struct FormatCase {
    const char *what;
    std::function<int(char *, size_t)> call;
    int result;
    std::string text;
};

// Runs each case into a 64-byte guarded window; a case that fails must leave it emptied.
void RunFormatCases(const std::vector<FormatCase> &cases)
{
    for (const FormatCase &c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh window for each case, so leftovers of one case cannot hide another's failure to
        // write or to empty the buffer.
        Guarded<char> buf(64, '#');
        EXPECT_EQ(c.call(buf.get(), buf.size()), c.result);
        EXPECT_EQ(buf.Text(), c.text);
        // The call is told the full window size, so any write past it shows up here as a broken
        // guard.
        EXPECT_TRUE(buf.GuardsIntact());
    }
}

// Stringizes the arguments as the trace label and forwards them to Raw with the window's full
// size. The lambda captures nothing, so the arguments must be constants. For example, CASE(5, "
// -42", "%5d", -42) expects 5 and "  -42".
#define CASE(result, text, ...) \
    FormatCase { #__VA_ARGS__, [](char *d, size_t n) { return Raw(d, n, __VA_ARGS__); }, result, text }

TEST(FormatWrappers, WhatEachKeepsOfATextThatDoesNotFit)
{
    // Each lambda passes its own destMax of 10 or less, which is below the 64-byte window, so the
    // guards still catch a write past what the call was told. A count below destMax cuts the text
    // and keeps it, but the call still returns -1. Any other failure returns -1 and leaves the
    // buffer empty.
    RunFormatCases({
        {"vsnprintf_s cut at count", [](char *d, size_t) { return snprintf_s(d, 10, 9, "%s", "abcdefghijkl"); }, -1,
         "abcdefghi"},
        {"vsnprintf_s count at least destMax", [](char *d, size_t) { return snprintf_s(d, 10, 20, "%s", "abcdefghijkl"); },
         -1, ""},
        {"vsnprintf_s fits count", [](char *d, size_t) { return snprintf_s(d, 10, 5, "%s", "abc"); }, 3, "abc"},
        {"vsnprintf_s exactly count", [](char *d, size_t) { return snprintf_s(d, 10, 3, "%s", "abc"); }, 3, "abc"},
        {"vsnprintf_s count 0", [](char *d, size_t) { return snprintf_s(d, 10, 0, "%s", "abc"); }, -1, ""},
        // A count of destMax or more sets no limit: the text goes up to destMax - 1 characters.
        {"vsnprintf_s largest count", [](char *d, size_t) { return snprintf_s(d, 10, static_cast<size_t>(-1), "%s", "a"); },
         1, "a"},
        {"vsnprintf_s count 0x7FFFFFFF", [](char *d, size_t) { return snprintf_s(d, 10, 0x7FFFFFFF, "%s", "a"); }, 1,
         "a"},
        {"vsnprintf_s largest count, fills destMax", [](char *d, size_t) {
             // Nine characters plus the terminator fill destMax 10 exactly, so the call succeeds
             // and returns 9.
             return snprintf_s(d, 10, static_cast<size_t>(-1), "%s", "abcdefghi"); }, 9, "abcdefghi"},
        {"vsnprintf_s largest count, too long", [](char *d, size_t) {
             // Ten characters would need 11 bytes, so the text is refused and the buffer is
             // emptied rather than cut.
             return snprintf_s(d, 10, static_cast<size_t>(-1), "%s", "abcdefghij"); }, -1, ""},
        {"vsnprintf_s count equal to destMax", [](char *d, size_t) { return snprintf_s(d, 4, 4, "%s", "abc"); }, 3,
         "abc"},
        {"vsnprintf_s format error", [](char *d, size_t) { return Raw(d, 10, "%n"); }, -1, ""},
        {"sprintf_s fits", [](char *d, size_t) { return sprintf_s(d, 4, "abc"); }, 3, "abc"},
        {"sprintf_s one too many", [](char *d, size_t) { return sprintf_s(d, 4, "abcd"); }, -1, ""},
        {"truncated keeps destMax - 1", [](char *d, size_t) { return snprintf_truncated_s(d, 4, "abcd"); }, 3, "abc"},
        {"truncated fits", [](char *d, size_t) { return snprintf_truncated_s(d, 8, "%d", 12); }, 2, "12"},
        {"truncated format error", [](char *d, size_t) { return snprintf_truncated_s(d, 8, kTrailingPercent.c_str(), 1); }, -1, ""},
        {"null format", [](char *d, size_t) { return sprintf_s(d, 8, nullptr); }, -1, ""},
        {"null format, snprintf_s", [](char *d, size_t) { return snprintf_s(d, 8, 4, nullptr); }, -1, ""},
        {"null format, truncated", [](char *d, size_t) { return snprintf_truncated_s(d, 8, nullptr); }, -1, ""},
    });
}

TEST(FormatWrappers, BadSizesLeaveTheDestinationAlone)
{
    Guarded<char> buf(16, '#');
    buf.Set("keep");
    // A destMax of 0 or one as large as kOver fails before anything is written, so "keep"
    // survives.
    EXPECT_EQ(sprintf_s(buf.get(), 0, "x"), -1);
    EXPECT_EQ(sprintf_s(buf.get(), kOver, "x"), -1);
    EXPECT_EQ(snprintf_s(buf.get(), 0, 0, "x"), -1);
    EXPECT_EQ(snprintf_truncated_s(buf.get(), kOver, "x"), -1);
    // A null destination also fails without touching anything.
    EXPECT_EQ(sprintf_s(nullptr, 8, "x"), -1);
    EXPECT_EQ(buf.Text(), "keep");
    EXPECT_TRUE(buf.GuardsIntact());
}

TEST(FormatEngine, ResultsAndTruncation)
{
    char buf[8];
    // The '#' fill shows which bytes the engine wrote.
    std::memset(buf, '#', sizeof(buf));
    EXPECT_EQ(EngineDirect(buf, 4, "abc"), 3);
    EXPECT_STREQ(buf, "abc");
    std::memset(buf, '#', sizeof(buf));
    EXPECT_EQ(EngineDirect(buf, 4, "abcdef"), -2);  // cut and terminated at index 3
    // Index 4 is still '#', so nothing is written past the terminator.
    EXPECT_EQ(std::string(buf, 5), std::string("abc\0#", 5));
    // An unknown letter after text was already written still leaves the buffer starting with '\0'.
    EXPECT_EQ(EngineDirect(buf, 4, "a%q"), -1);
    EXPECT_EQ(buf[0], '\0');
    // No room at all: nothing is written, not even before the buffer.
    std::memset(buf, '#', sizeof(buf));
    // With room 0 at buf + 1, both buf[0] and buf[1] must stay '#'.
    EXPECT_EQ(EngineDirect(buf + 1, 0, "a"), -1);
    EXPECT_EQ(std::string(buf, 2), "##");
}

TEST(FormatEngine, Integers)
{
    // The results show that size letters narrow the int argument. %hhd of 511 (0x1FF) keeps 0xFF,
    // giving -1 signed and 255 unsigned, and %hu of 65537 gives 1. A negative '*' width
    // left-justifies, so -4 gives "7   ". A negative '*' precision counts as none.
    RunFormatCases({
        CASE(5, "  -42", "%5d", -42),
        CASE(6, "-42  |", "%-5d|", -42),
        CASE(5, "-0042", "%05d", -42),
        CASE(2, "+0", "%+d", 0),
        CASE(0, "", "%.0d", 0),
        CASE(3, "007", "%.3d", 7),
        CASE(3, "010", "%#o", 8),
        CASE(4, "0xff", "%#x", 255),
        CASE(1, "0", "%#X", 0),
        CASE(1, "0", "%#.0o", 0),
        CASE(2, "-1", "%hhd", 511),
        CASE(3, "255", "%hhu", 511),
        CASE(1, "1", "%hu", 65537),
        CASE(2, "-1", "%hd", 65535),
        CASE(11, "-2147483648", "%d", INT_MIN),
        CASE(10, "4294967295", "%u", -1),
        // Without a 64-bit mark only 32 bits are read.
        CASE(19, "1099511627776 1 2 3", "%lld %d %d %d", 1LL << 40, 1, 2, 3),
        CASE(13, "1099511627776", "%I64d", 1LL << 40),
        CASE(13, "1099511627776", "%Id", 1LL << 40),
        CASE(16, "ffffffffffffffff", "%I64x", -1LL),
        CASE(5, "-1 -1", "%I32d %d", -1, -1),
        CASE(20, "18446744073709551615", "%llu", ~0ULL),
        CASE(20, "18446744073709551615", "%ju", ~0ULL),
        CASE(20, "18446744073709551615", "%zu", ~0ULL),
        CASE(4, "7   ", "%*d", -4, 7),
        CASE(6, "  0007", "%*.*d", 6, 4, 7),
        CASE(1, "7", "%.*d", -3, 7),
        CASE(3, "  7", "%*3d", 3, 7),  // digits after '*' are ignored
    });
}

TEST(FormatEngine, SizeLetterIAndMisc)
{
    // An 'I' not followed by a size the engine knows is printed as text from the 'I' onward, and
    // any flags and width before it are dropped: "a%-5Iqb" gives "aIqb". N and w are accepted and
    // ignored before d. %c is padded with blanks even with the '0' flag.
    RunFormatCases({
        CASE(2, "Iq", "%Iq"),
        CASE(4, "aIqb", "a%-5Iqb"),
        CASE(1, "I", "%I"),
        CASE(3, "%|%", "%%|%%"),
        CASE(1, "7", "%Nd", 7),
        CASE(1, "7", "%wd", 7),
        CASE(4, "a  b", "%c%3c", 'a', 'b'),
        CASE(5, "    x", "%05c", 'x'),
    });
}

TEST(FormatEngine, StringsAndPointers)
{
    // A null pointer prints "(nil)" padded with blanks even under '0'. A real pointer is
    // zero-padded after "0x". A precision adds no digits: %.5p of 0x1234 stays "0x1234". In narrow
    // output, %S, %ls and %ws take wide strings and %C and %lc take wide characters. %hs and %hC
    // take narrow ones.
    RunFormatCases({
        CASE(5, "(nil)", "%p", nullptr),
        CASE(8, "   (nil)", "%08p", nullptr),
        CASE(8, "(nil)   ", "%-8p", nullptr),
        CASE(6, "0x1234", "%.5p", reinterpret_cast<void *>(0x1234)),
        CASE(8, "0x001234", "%08p", reinterpret_cast<void *>(0x1234)),
        CASE(14, "0xdeadbeef0000", "%p", reinterpret_cast<void *>(0xdeadbeef0000ULL)),
        CASE(6, "(null)", "%s", static_cast<const char *>(nullptr)),
        CASE(2, "ab", "%.2s", "abc"),
        CASE(5, "   ab", "%05s", "ab"),
        CASE(5, "ab   ", "%-5s", "ab"),
        CASE(3, "abc", "%hs", "abc"),
        CASE(3, "abc", "%S", L"abc"),
        CASE(3, "abc", "%ls", L"abc"),
        CASE(3, "abc", "%ws", L"abc"),
        CASE(1, "x", "%C", static_cast<wint_t>(L'x')),
        CASE(1, "x", "%lc", static_cast<wint_t>(L'x')),
        CASE(1, "x", "%hC", 'x'),
    });
    // An unterminated array read with a precision is never read past the precision.
    const char unterminated[3] = {'a', 'b', 'c'};
    char buf[8];
    // Precision 3 stops the read at the array's last element and returns 3.
    EXPECT_EQ(sprintf_s(buf, sizeof(buf), "%.3s", unterminated), 3);
    EXPECT_STREQ(buf, "abc");
}

TEST(FormatEngine, FormatErrorsEmptyTheBuffer)
{
    // Each case returns -1 with the window emptied. The failures are %n even with a null pointer,
    // %a, a width on %%, a format ending in a %, flag or width, a doubled '*' or '.', a flag after
    // the width, and a bad conversion after a good one, which also discards the text written
    // before it.
    RunFormatCases({
        CASE(-1, "", "abc%n", static_cast<int *>(nullptr)),
        CASE(-1, "", "%a", 1.0),
        CASE(-1, "", "%5%"),
        CASE(-1, "", "abc%"),
        CASE(-1, "", "abc%-"),
        CASE(-1, "", "%5"),
        CASE(-1, "", "%.5"),
        CASE(-1, "", "%l"),
        CASE(-1, "", "%*5*d", 1, 2),
        CASE(-1, "", "%.*.d", 1, 2),
        CASE(-1, "", "%5-d", 1),
        CASE(-1, "", "%ld-%y", 1L),
        CASE(-1, "", "%hhd%Q", 1),
    });
}

TEST(FormatEngine, WidthAndPrecisionLimits)
{
    std::string big(300, '\0');
    // Through the wrapper every case is -1, because no accepted width or precision of this size
    // fits in 64 bytes.
    RunFormatCases({
        // The largest width written in digits is accepted; the text then cannot fit.
        CASE(-1, "", "%214748369d", 1),
        CASE(-1, "", "%2147483690d", 1),
        CASE(-1, "", "%*d", 214748361, 1),
        CASE(-1, "", "%*d", INT_MIN, 1),
        CASE(-1, "", "%.*d", 214748361, 1),
        CASE(-1, "", "%.2147483690d", 1),
    });
    // Accepted limits do not fail as format errors: the engine says "did not fit" (-2).
    char buf[16];
    EXPECT_EQ(EngineDirect(buf, sizeof(buf), "%214748369d", 1), -2);
    EXPECT_EQ(EngineDirect(buf, sizeof(buf), "%*d", 214748360, 1), -2);
    // On %s a precision only limits the read, so "short" still gives 5.
    EXPECT_EQ(EngineDirect(buf, sizeof(buf), "%.214748369s", "short"), 5);
    EXPECT_EQ(EngineDirect(buf, sizeof(buf), "%.*s", 214748360, "short"), 5);
    // A negative '*' width means left-justify with width 214748360, which still cannot fit.
    EXPECT_EQ(EngineDirect(buf, sizeof(buf), "%*d", -214748360, 1), -2);
    // The integer precision is capped at 512 digits.
    std::vector<char> large(1024);
    // The cap keeps 512 digits, 511 zeros and the 5, and the result counts them.
    EXPECT_EQ(sprintf_s(large.data(), large.size(), "%.600d", 5), 512);
    EXPECT_EQ(std::string(large.data()), std::string(511, '0') + "5");
    // A floating precision at the limit is refused, and so is one for long double.
    EXPECT_EQ(EngineDirect(buf, sizeof(buf), "%.214748012f", 1.0), -1);
    EXPECT_EQ(EngineDirect(buf, sizeof(buf), "%.214743389Lf", 1.0L), -1);
    // The refused precision fails the whole call, so the %d after it is never reached.
    EXPECT_EQ(EngineDirect(buf, sizeof(buf), "%.*f|%d", 214748012, 1.0, 5), -1);
}

TEST(FormatEngine, FloatingPointMatchesTheCLibrary)
{
    char ours[512], theirs[512];
    EXPECT_EQ(sprintf_s(ours, sizeof(ours), "%.2f", 3.14159), 4);
    EXPECT_STREQ(ours, "3.14");

    const char *flags[] = {"", "-", "+", " ", "#", "0", "-+", "+0", " #0"};
    const char *widths[] = {"", "1", "12", "*"};
    const char *precisions[] = {"", ".0", ".3", ".*", ".17"};
    const char letters[] = {'e', 'E', 'f', 'F', 'g', 'G'};
    // 9 flags, 4 widths, 5 precisions and 6 letters give 1080 formats; with 9 values each that
    // makes 9720 comparisons.
    const double values[] = {0.0, -0.0, 1.5, -3.14159, 1e300, -1e-300, 123456789.125, INFINITY, -NAN};
    int compared = 0;
    for (const char *flag : flags) {
        for (const char *width : widths) {
            for (const char *precision : precisions) {
                for (char letter : letters) {
                    std::string format = std::string("[%") + flag + width + precision + letter + "]";
                    for (double v : values) {
                        SCOPED_TRACE(format);
                        int ourResult, theirResult;
                        // A width or precision of '*' means extra int arguments ahead of the
                        // value.
                        bool ws = width[0] == '*', ps = precision[0] == '.' && precision[1] == '*';
                        if (ws && ps) {
                            // Width -9 means left-justified in 9 columns, with precision 4.
                            ourResult = Raw(ours, sizeof(ours), format.c_str(), -9, 4, v);
                            theirResult = snprintf(theirs, sizeof(theirs), format.c_str(), -9, 4, v);
                        } else if (ws || ps) {
                            // A '*' width gets 9. A '*' precision gets -2, which the C library
                            // treats as if no precision were given, so the engine must do the
                            // same.
                            ourResult = Raw(ours, sizeof(ours), format.c_str(), ws ? 9 : -2, v);
                            theirResult = snprintf(theirs, sizeof(theirs), format.c_str(), ws ? 9 : -2, v);
                        } else {
                            ourResult = Raw(ours, sizeof(ours), format.c_str(), v);
                            theirResult = snprintf(theirs, sizeof(theirs), format.c_str(), v);
                        }
                        // ASSERT stops at the first mismatch, and the trace names the format.
                        ASSERT_EQ(ourResult, theirResult);
                        ASSERT_STREQ(ours, theirs);
                        ++compared;
                    }
                }
            }
        }
    }
    EXPECT_GT(compared, 1000);

    // Long double through 'L' and 'q'.
    EXPECT_EQ(Raw(ours, sizeof(ours), "%Lf|%qe", 1.25L, -2.5L), snprintf(theirs, sizeof(theirs), "%Lf|%Le", 1.25L, -2.5L));
    EXPECT_STREQ(ours, theirs);
    snprintf(theirs, sizeof(theirs), "%.30Lg", LDBL_MAX);
    // Thirty significant digits of the largest long double must match the C library.
    Raw(ours, sizeof(ours), "%.30Lg", LDBL_MAX);
    EXPECT_STREQ(ours, theirs);
    // Size letters the C library reads differently are not handed through: "%llf" still takes
    // a double, and "%I64f", "%wf" and "%Nf" are plain "%f".
    snprintf(theirs, sizeof(theirs), "%f %f %f %f", 2.5, 2.5, 2.5, 2.5);
    Raw(ours, sizeof(ours), "%llf %I64f %wf %Nf", 2.5, 2.5, 2.5, 2.5);
    EXPECT_STREQ(ours, theirs);
    // Long float texts take the heap and still come out whole.
    std::vector<char> large(2048), expected(2048);
    int n = Raw(large.data(), large.size(), "%.700f", 1.0 / 3);
    EXPECT_EQ(n, snprintf(expected.data(), expected.size(), "%.700f", 1.0 / 3));
    EXPECT_STREQ(large.data(), expected.data());
    // A width of 600 pads the text to exactly 600 characters, which fit in the 2048-byte buffer.
    EXPECT_EQ(Raw(large.data(), large.size(), "%600.1f", 1.0), 600);
    // 1e300 under %f prints more than 300 integer digits, which still fit in 512 bytes.
    EXPECT_EQ(Raw(ours, sizeof(ours), "%f", 1e300), snprintf(theirs, sizeof(theirs), "%f", 1e300));
}

// Integer, character and string conversions where the C library and the engine must agree.
TEST(FormatEngine, IntegerGridMatchesTheCLibrary)
{
    const char *flags[] = {"", "-", "+", " ", "#", "0", "-0", "+0", " 0", "#0", "-#", "+ "};
    const char *widths[] = {"", "1", "6", "25"};
    // "." alone means precision 0, the same as ".0".
    const char *precisions[] = {"", ".", ".0", ".1", ".4", ".30"};
    // 12 flags, 4 widths, 6 precisions, 4 sizes and 6 letters give 6912 formats. With 11 values
    // each that makes 76032 comparisons, plus 320 from the string loop.
    const long long values[] = {0, 1, -1, 42, -42, 255, 4096, INT_MAX, INT_MIN, 0x7FFFFFFFFFFFFFFFLL,
                                static_cast<long long>(0x8000000000000000ULL)};
    char ours[256], theirs[256];
    int compared = 0;
    for (const char *flag : flags) {
        for (const char *width : widths) {
            for (const char *precision : precisions) {
                for (const char *size : {"", "hh", "h", "ll"}) {
                    for (char letter : {'d', 'i', 'u', 'o', 'x', 'X'}) {
                        std::string format = std::string("<%") + flag + width + precision + size + letter + ">";
                        SCOPED_TRACE(format);
                        for (long long v : values) {
                            int ourResult, theirResult;
                            // Only "ll" starts with 'l', so only it passes the full long long.
                            if (size[0] == 'l') {
                                ourResult = Raw(ours, sizeof(ours), format.c_str(), v);
                                theirResult = snprintf(theirs, sizeof(theirs), format.c_str(), v);
                            } else {
                                // The same narrowed int goes to both sides, so hh, h and no size
                                // are compared on identical arguments.
                                int narrow = static_cast<int>(v);
                                ourResult = Raw(ours, sizeof(ours), format.c_str(), narrow);
                                theirResult = snprintf(theirs, sizeof(theirs), format.c_str(), narrow);
                            }
                            ASSERT_EQ(ourResult, theirResult) << v;
                            ASSERT_STREQ(ours, theirs) << v;
                            ++compared;
                        }
                    }
                }
            }
        }
    }
    // Characters and strings: the '0' flag is left out (the engine pads these with blanks).
    for (const char *flag : {"", "-", "#", " ", "+"}) {
        for (const char *width : {"", "1", "4", "12"}) {
            for (const char *precision : {"", ".0", ".2", ".9"}) {
                // The flag and width apply to both %s and %c, and the precision only to %s.
                std::string format = std::string("<%") + flag + width + precision + "s|%" + flag + width + "c>";
                SCOPED_TRACE(format);
                for (const char *text : {"", "a", "abc", "longer text"}) {
                    int ourResult = Raw(ours, sizeof(ours), format.c_str(), text, 'z');
                    int theirResult = snprintf(theirs, sizeof(theirs), format.c_str(), text, 'z');
                    ASSERT_EQ(ourResult, theirResult);
                    ASSERT_STREQ(ours, theirs);
                    ++compared;
                }
            }
        }
    }
    EXPECT_GT(compared, 10000);
}

class WideFormat : public ::testing::Test {
protected:
    // The UTF-8 byte sequences in these tests are decoded through this locale; the test fails here
    // if the locale cannot be set.
    void SetUp() override { ASSERT_NE(setlocale(LC_ALL, "C.UTF-8"), nullptr); }
};

TEST_F(WideFormat, ConvertsBetweenNarrowAndWideText)
{
    wchar_t buf[32];
    // Two UTF-8 bytes become one wide character, so the result is 1.
    EXPECT_EQ(RawWide(buf, 32, L"%s", "\xc3\xa4"), 1);  // UTF-8 "ä"
    EXPECT_STREQ(buf, L"\u00e4");
    // In wide output %ls reads a wide string, while %S and %ws read narrow ones. That gives 2 + 1
    // + 1 + 1 + 1 = 6 wide characters.
    EXPECT_EQ(RawWide(buf, 32, L"%ls|%S|%ws", L"\u00e4b", "c", "d"), 6);
    EXPECT_STREQ(buf, L"\u00e4b|c|d");
    // %c and %lC take wint_t, and %hc and %C take narrow characters.
    EXPECT_EQ(RawWide(buf, 32, L"%c%hc%C%lC", static_cast<wint_t>(L'\u00e4'), 'b', 'c', static_cast<wint_t>(L'd')), 4);
    EXPECT_STREQ(buf, L"\u00e4bcd");
    // 5 + 1 + 6 + 1 + 5 + 1 + 6 = 25.
    EXPECT_EQ(RawWide(buf, 32, L"%5d|%-#6x|%p|%s", -42, 255, nullptr, static_cast<const char *>(nullptr)), 25);
    EXPECT_STREQ(buf, L"  -42|0xff  |(nil)|(null)");
    EXPECT_EQ(RawWide(buf, 32, L"%.2f|%I64d", 3.14159, 1LL << 40), 18);
    EXPECT_STREQ(buf, L"3.14|1099511627776");
    // Characters above 126 in the format are plain text.
    EXPECT_EQ(RawWide(buf, 32, L"\u00e4%%\u20ac"), 3);
    EXPECT_STREQ(buf, L"\u00e4%\u20ac");

    // An invalid multibyte sequence and a wide character with no multibyte form fail.
    EXPECT_EQ(RawWide(buf, 32, L"ok%s", "\xff"), -1);
    EXPECT_EQ(buf[0], L'\0');
    char narrow[16];
    // The lone surrogate 0xD800 has no UTF-8 form.
    EXPECT_EQ(Raw(narrow, sizeof(narrow), "ok%ls", L"\xD800"), -1);
    EXPECT_EQ(narrow[0], '\0');
    // "ä" takes 2 bytes, "|" takes 1 and "€" takes 3, for 6 bytes in all.
    EXPECT_EQ(Raw(narrow, sizeof(narrow), "%ls|%lc", L"\u00e4", static_cast<wint_t>(L'\u20ac')), 6);
    EXPECT_STREQ(narrow, "\xc3\xa4|\xe2\x82\xac");
    // Padding of a wide string counts wide characters, not bytes.
    EXPECT_EQ(Raw(narrow, sizeof(narrow), "%4ls|", L"\u00e4"), 6);
    EXPECT_STREQ(narrow, "   \xc3\xa4|");
}

TEST_F(WideFormat, SizesAndErrors)
{
    Guarded<wchar_t> buf(3, L'#');
    // "abc" needs 4 wide characters with the terminator, so it is refused and the buffer is
    // emptied.
    EXPECT_EQ(swprintf_s(buf.get(), 3, L"abc"), -1);
    EXPECT_EQ(buf.get()[0], L'\0');
    EXPECT_TRUE(buf.GuardsIntact());
    EXPECT_EQ(swprintf_s(buf.get(), 3, L"ab"), 2);
    EXPECT_STREQ(buf.get(), L"ab");
    // An oversized destMax fails before writing, so "ab" stays, unlike the format failures around
    // it, which empty the buffer.
    EXPECT_EQ(swprintf_s(buf.get(), 0x20000000, L"a"), -1);
    EXPECT_STREQ(buf.get(), L"ab");
    EXPECT_EQ(swprintf_s(buf.get(), 3, nullptr), -1);
    EXPECT_EQ(buf.get()[0], L'\0');
    EXPECT_EQ(RawWide(buf.get(), 3, L"%n", nullptr), -1);
    EXPECT_TRUE(buf.GuardsIntact());

    // The engine itself cuts at the last wide character.
    wchar_t cut[4] = {L'#', L'#', L'#', L'#'};
    // A non-capturing lambda may be C-variadic, which lets it forward its arguments to
    // FenVswprintfImpl.
    auto engine = [](wchar_t *d, size_t n, const wchar_t *f, ...) {
        va_list args;
        va_start(args, f);
        int r = FenVswprintfImpl(d, n, f, args);
        va_end(args);
        return r;
    };
    // Room 3 keeps "12" plus the terminator, and cut[3] stays '#'.
    EXPECT_EQ(engine(cut, 3, L"%d", 12345), -2);
    EXPECT_EQ(std::wstring(cut, 4), std::wstring(L"12\0#", 4));
}

// 6 flags, 2 widths, 3 precisions and 5 letters give 30 formats, each checked with 5 values
// against swprintf.
TEST_F(WideFormat, IntegerGridMatchesTheCLibrary)
{
    wchar_t ours[128], theirs[128];
    for (const wchar_t *flag : {L"", L"-", L"+", L"#", L"0", L" "}) {
        for (const wchar_t *width : {L"", L"7"}) {
            for (const wchar_t *precision : {L"", L".0", L".3"}) {
                for (wchar_t letter : {L'd', L'u', L'o', L'x', L'X'}) {
                    std::wstring format = std::wstring(L"<%") + flag + width + precision + letter + L">";
                    for (int v : {0, 1, -1, 255, INT_MIN}) {
                        int ourResult = RawWide(ours, 128, format.c_str(), v);
                        int theirResult = swprintf(theirs, 128, format.c_str(), v);
                        ASSERT_EQ(ourResult, theirResult);
                        ASSERT_STREQ(ours, theirs);
                    }
                }
            }
        }
    }
}

}  // namespace
