// Multibyte and wide scanning under the C.UTF-8 locale: multibyte input into wide destinations,
// wide input into multibyte destinations, wide scansets and the wide engine's results.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "fenlock.h"
#include "guarded_buffer.h"

namespace {

class FenlockScanWide : public testing::Test {
protected:
    void SetUp() override { ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr); }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

// Multibyte input into a wide destination of `size` characters.
struct MultibyteCase {
    const char *input;
    const char *format;
    unsigned size;
    int result;
    std::wstring chars;  // the destination's first characters afterwards; the rest untouched
    bool libcAgrees;
};

TEST_F(FenlockScanWide, MultibyteInputIntoWideDestinations)
{
    const std::vector<MultibyteCase> cases = {
        {"h\xC3\xA9llo w", "%ls", 8, 1, std::wstring(L"h\u00e9llo\0", 6), true},
        {"\xE2\x82\xAC" "1", "%lc", 1, 1, L"\u20ac", true},
        {"\xF0\x9F\x98\x80!", "%S", 4, 1, std::wstring(L"\U0001F600!\0", 3), false},
        {"\xCE\xB1\xCE\xB2;", "%l[^;]", 8, 1, std::wstring(L"\u03b1\u03b2\0", 3), true},
        {"\xC3\xA9\xC3\xA9x", "%2lc", 2, 1, L"\u00e9\u00e9", true},
        // Room is counted in wide characters.
        {"\xC3\xA9\xC3\xA9\xC3\xA9", "%ls", 3, 0, std::wstring(L"\0\u00e9", 2), false},
        // Bytes that do not form a character become '?', without swallowing what follows.
        {"a\xC3" "b", "%ls", 8, 1, std::wstring(L"a?b\0", 4), false},
        {"\xFF" "z", "%ls", 8, 1, std::wstring(L"?z\0", 3), false},
        {"ab\xE2\x82", "%ls", 8, 1, std::wstring(L"ab?\0", 4), false},
        // Narrow destinations keep the bytes as they come.
        {"h\xC3\xA9", "%hs", 8, 1, L"", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.input) + " with " + c.format);
        Guarded<wchar_t> dest(c.size, L'#');
        EXPECT_EQ(sscanf_s(c.input, c.format, dest.get(), c.size), c.result);
        EXPECT_TRUE(dest.GuardsIntact());
        if (c.chars.empty()) {
            EXPECT_STREQ(reinterpret_cast<const char *>(dest.get()), "h\xC3\xA9");
            continue;
        }
        std::wstring expected(c.size, L'#');
        expected.replace(0, c.chars.size(), c.chars);
        EXPECT_EQ(std::wstring(dest.get(), c.size), expected);
        if (c.libcAgrees) {
            wchar_t libc[16];
            std::wmemset(libc, L'#', 16);
            EXPECT_EQ(std::sscanf(c.input, c.format, libc), c.result) << "C library";
            EXPECT_EQ(std::wstring(libc, c.chars.size()), c.chars) << "C library";
        }
    }
}

// Wide input into a narrow (multibyte) or wide destination.
struct WideTextCase {
    const wchar_t *input;
    const wchar_t *format;
    bool wideDest;
    unsigned size;
    int result;
    std::string bytes;  // the destination's first bytes afterwards; the rest untouched
    bool libcAgrees;
};

std::string AsBytes(const std::wstring &w)
{
    return std::string(reinterpret_cast<const char *>(w.data()), w.size() * sizeof(wchar_t));
}

TEST_F(FenlockScanWide, WideInputIntoBothKindsOfDestination)
{
    const std::vector<WideTextCase> cases = {
        {L"h\u00e9llo x", L"%s", false, 8, 1, std::string("h\xC3\xA9llo\0", 7), true},
        {L"h\u00e9llo x", L"%ls", true, 8, 1, AsBytes(std::wstring(L"h\u00e9llo\0", 6)), true},
        {L"\u00e9x", L"%c", false, 4, 1, "\xC3\xA9", true},
        {L"xyz", L"%2lc", true, 2, 1, AsBytes(L"xy"), true},
        {L"\u03b1\u03b2\u03b3\u03b4x", L"%l[\u03b1-\u03b3]", true, 8, 1,
         AsBytes(std::wstring(L"\u03b1\u03b2\u03b3\0", 4)), true},
        {L"ab;c", L"%[^;]", false, 8, 1, std::string("ab\0", 3), true},
        // Characters from 0x10000 up are never members of a set, whatever their low bits.
        {L"\U0001F600a;b", L"%l[^;]", true, 8, 1, AsBytes(std::wstring(L"\U0001F600a\0", 3)), true},
        {L"\U0001F600", L"%l[\uF600]", true, 8, 0, "", false},
        // The multibyte form must fit the room; otherwise the destination is emptied.
        {L"\u00e9\u00e9", L"%s", false, 4, 0, std::string("\0\xA9", 2), false},
        {L"\u00e9", L"%c", false, 1, 0, std::string("\0", 1), false},
        // A character without a multibyte form is skipped.
        {L"a\xD800" L"b", L"%s", false, 8, 1, std::string("ab\0", 3), false},
        // Empty input empties the first text destination.
        {L"", L"%ls", true, 8, -1, AsBytes(std::wstring(L"\0", 1)), false},
        {L"", L"%s", false, 8, -1, std::string("\0", 1), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.format)));
        size_t unit = c.wideDest ? sizeof(wchar_t) : 1;
        Guarded<char> dest(c.size * unit, '#');
        EXPECT_EQ(swscanf_s(c.input, c.format, dest.get(), c.size), c.result);
        std::string expected(c.size * unit, '#');
        expected.replace(0, c.bytes.size(), c.bytes);
        EXPECT_EQ(std::string(dest.get(), c.size * unit), expected);
        EXPECT_TRUE(dest.GuardsIntact());
        if (c.libcAgrees) {
            alignas(wchar_t) char libc[64];
            std::memset(libc, '#', sizeof(libc));
            EXPECT_EQ(std::swscanf(c.input, c.format, libc), c.result) << "C library";
            EXPECT_EQ(std::string(libc, c.bytes.size()), c.bytes) << "C library";
        }
    }
}

TEST_F(FenlockScanWide, NumbersAndCountsInWideInput)
{
    int n = -1;
    wchar_t word[8];
    EXPECT_EQ(swscanf_s(L"42 abc", L"%d %ls", &n, word, 8u), 2);
    EXPECT_EQ(n, 42);
    EXPECT_STREQ(word, L"abc");

    double d = 0;
    EXPECT_EQ(swscanf_s(L"3.5e1", L"%lf", &d), 1);
    EXPECT_EQ(d, 35.0);
    long long ll = 0;
    EXPECT_EQ(swscanf_s(L"-0x7f", L"%lli", &ll), 1);
    EXPECT_EQ(ll, -127);

    // %n counts wide characters.
    n = -1;
    EXPECT_EQ(swscanf_s(L"\u00e9\u00e9 x", L"%*ls%n", &n), 0);
    EXPECT_EQ(n, 2);

    // Only characters below 256 are digits; wide whitespace is skipped.
    n = -1;
    EXPECT_EQ(swscanf_s(L"\uff11", L"%d", &n), 0);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(swscanf_s(L"\u3000 5", L"%d", &n), 1);
    EXPECT_EQ(n, 5);
    unsigned x = 0;
    EXPECT_EQ(swscanf_s(L"\u0100", L"%x", &x), 0);

    // Format errors and argument checks.
    EXPECT_EQ(swscanf_s(L"a", L"%%"), -1);
    EXPECT_EQ(swscanf_s(L"y7", L"%y%d", &n), 1);
    EXPECT_EQ(n, 7);
    EXPECT_EQ(swscanf_s(nullptr, L"%d", &n), -1);
    EXPECT_EQ(swscanf_s(L"1", nullptr), -1);
    EXPECT_EQ(swscanf_s(L"  ", L"%d", &n), -1);
}

int ClearW(const wchar_t *buffer, const wchar_t *format, ...)
{
    va_list args;
    va_start(args, format);
    int result = FenClearDestBufW(buffer, format, args);
    va_end(args);
    return result;
}

TEST_F(FenlockScanWide, ClearDestBufWEmptiesTheFirstTextDestination)
{
    char buf[4] = "abc";
    wchar_t wbuf[4] = L"abc";
    EXPECT_EQ(ClearW(L"", L"%ls", wbuf, 4u), 0);
    EXPECT_EQ(wbuf[0], L'\0');
    EXPECT_EQ(ClearW(L"", L"%[^x]", buf, 4u), 0);
    EXPECT_EQ(buf[0], '\0');
    buf[0] = 'a';
    EXPECT_EQ(ClearW(L"", L"%d", buf, 4u), -1);
    EXPECT_EQ(ClearW(L"x", L"%c", buf, 4u), -1);
    EXPECT_STREQ(buf, "abc");
}

}  // namespace
