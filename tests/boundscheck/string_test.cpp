// String copy, append and tokenizing functions: codes, resets and limits through guard bytes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "fenlock.h"
#include "guarded_buffer.h"

namespace {

// A byte destMax above the limit, shared with the memory tests.
constexpr size_t kOver = 0x80000000u;
// One quarter of kOver; the wide functions refuse it as a character count, as the wcscpy and
// wcscat rows show.
constexpr size_t kWideOver = 0x20000000u;

// Reset expects only the first character of the window to become zero; every other character must
// stay as before.
enum class Expect { Untouched, Reset, Holds };

// The call gets the window start and passes its own destMax, which is often smaller than the
// window. Characters between destMax and the window's end therefore catch stray writes.
template <typename Ch>
struct StrCase {
    const char *what;
    std::basic_string<Ch> init;  // initial text; as long as the window means unterminated
    size_t window;
    std::function<int(Ch *)> call;
    int code;
    Expect expect;
    std::basic_string<Ch> text;  // for Holds: the text now in the window
};

template <typename Ch>
void RunStrCases(const std::vector<StrCase<Ch>> &cases)
{
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Guarded<Ch> buf(c.window, Ch('#'));
        // An initial text at least as long as the window is copied raw with no terminator, e.g.
        // "abcde" into 5 characters for the unterminated-dest rows; shorter text goes through Set.
        if (c.init.size() >= c.window) {
            std::memcpy(buf.get(), c.init.data(), c.window * sizeof(Ch));
        } else {
            buf.Set(c.init);
        }
        // The whole window is kept, including the '#' filler, so any change outside the expected
        // characters is caught.
        std::basic_string<Ch> before(buf.get(), c.window);
        EXPECT_EQ(c.call(buf.get()), c.code);
        std::basic_string<Ch> after(buf.get(), c.window);
        std::basic_string<Ch> expected = before;
        if (c.expect == Expect::Reset) {
            // For example, "xy" in a window of 8 becomes "\0y" followed by the original six
            // characters.
            expected[0] = Ch(0);
        } else if (c.expect == Expect::Holds) {
            // The text and its terminator must fit in the window, or the replace below would run
            // past it.
            ASSERT_LT(c.text.size(), c.window);
            // Replaces text.size() + 1 characters, so "abc" in a window of 8 becomes "abc\0"
            // followed by the original four characters.
            expected.replace(0, c.text.size() + 1, c.text + Ch(0));
        }
        EXPECT_EQ(after, expected);
        EXPECT_TRUE(buf.GuardsIntact());
    }
}

using NCase = StrCase<char>;
using WCase = StrCase<wchar_t>;

// "one short": destMax 3 holds two characters and a terminator, but "abc" needs 4, so the call
// resets and gives 162. strcpy_error leaves dest untouched and returns 0 when the source fits, and
// resets with 162 when it does not.
TEST(StrcpyS, Cases)
{
    RunStrCases<char>({
        {"fits with terminator", "", 8, [](char *d) { return strcpy_s(d, 4, "abc"); }, 0, Expect::Holds, "abc"},
        {"one short", "xy", 8, [](char *d) { return strcpy_s(d, 3, "abc"); }, 162, Expect::Reset, ""},
        {"long text through the system copy", "", 48,
         [](char *d) { return strcpy_s(d, 48, "0123456789012345678901234567890123456789"); }, 0, Expect::Holds,
         "0123456789012345678901234567890123456789"},
        {"dest equal to src", "ab", 8, [](char *d) { return strcpy_s(d, 4, d); }, 0, Expect::Untouched, ""},
        {"null src", "xy", 8, [](char *d) { return strcpy_s(d, 4, nullptr); }, 150, Expect::Reset, ""},
        {"null dest", "xy", 8, [](char *) { return strcpy_s(nullptr, 4, "a"); }, 22, Expect::Untouched, ""},
        {"destMax 0", "xy", 8, [](char *d) { return strcpy_s(d, 0, "a"); }, 34, Expect::Untouched, ""},
        {"destMax above the limit", "xy", 8, [](char *d) { return strcpy_s(d, kOver, "a"); }, 34,
         Expect::Untouched, ""},
        {"src inside dest's area", "abcdef", 8, [](char *d) { return strcpy_s(d, 8, d + 2); }, 182, Expect::Reset,
         ""},
        {"error path: short src", "xy", 8, [](char *d) { return strcpy_error(d, 4, "ab"); }, 0, Expect::Untouched,
         ""},
        {"error path: long src", "xy", 8, [](char *d) { return strcpy_error(d, 4, "abcd"); }, 162, Expect::Reset,
         ""},
    });
}

// "abc" and its terminator take bytes 0 to 3, and dest starts at byte 4, so the two areas only
// touch and the copy is allowed.
TEST(StrcpyS, AdjacentSourceCopies)
{
    // The source text (with terminator) ends exactly where the destination begins.
    alignas(8) char area[16] = "abc";
    // Fills bytes 4 to 15, so the copy must supply the terminator itself.
    std::memset(area + 4, '#', 12);
    EXPECT_EQ(strcpy_s(area + 4, 8, area), 0);
    EXPECT_STREQ(area + 4, "abc");
}

TEST(StrcpyS, DestInsideSourceTextIsReset)
{
    char area[8] = "abc";
    // dest starts at byte 1, inside the source text "abc". The reset writes only dest[0], so byte
    // 1 becomes zero and the area reads "a\0c\0".
    EXPECT_EQ(strcpy_s(area + 1, 7, area), 182);
    EXPECT_EQ(std::string(area, 4), std::string("a\0c\0", 4));
    // Cut bounded copy whose text runs up to the destination (strict test): overlap.
    char text[8] = "abcdef";
    // The three counted characters occupy bytes 0 to 2 and dest starts at byte 3. Unlike the
    // adjacent strcpy_s case, this is still refused as overlap.
    EXPECT_EQ(strncpy_s(text + 3, 5, text, 3), 182);
    EXPECT_EQ(text[3], '\0');
}

// "text of destMax characters": five characters with destMax 5 leave no room for the terminator,
// so 162. A count of kOver is also refused with 162, not the 34 given for an oversized destMax.
// strncpy_error returns 0 without writing for count 3 and resets for count 6.
TEST(StrncpyS, Cases)
{
    RunStrCases<char>({
        {"count below the text", "", 12, [](char *d) { return strncpy_s(d, 10, "abcdef", 3); }, 0, Expect::Holds,
         "abc"},
        {"text of destMax characters", "xy", 8, [](char *d) { return strncpy_s(d, 5, "abcdef", 5); }, 162,
         Expect::Reset, ""},
        {"count above a short text", "", 8, [](char *d) { return strncpy_s(d, 5, "abcd", 8); }, 0, Expect::Holds,
         "abcd"},
        {"count 0 empties", "xy", 8, [](char *d) { return strncpy_s(d, 5, "abcd", 0); }, 0, Expect::Reset, ""},
        {"count above the limit", "xy", 8, [](char *d) { return strncpy_s(d, 5, "abcd", kOver); }, 162,
         Expect::Reset, ""},
        {"dest equal to src cuts", "abcdef", 12, [](char *d) { return strncpy_s(d, 10, d, 3); }, 0, Expect::Holds,
         "abc"},
        {"overlap", "abcdef", 12, [](char *d) { return strncpy_s(d, 8, d + 2, 4); }, 182, Expect::Reset, ""},
        {"null src", "xy", 8, [](char *d) { return strncpy_s(d, 5, nullptr, 2); }, 150, Expect::Reset, ""},
        {"null dest", "xy", 8, [](char *) { return strncpy_s(nullptr, 5, "a", 2); }, 22, Expect::Untouched, ""},
        {"destMax above the limit", "xy", 8, [](char *d) { return strncpy_s(d, kOver, "a", 2); }, 34,
         Expect::Untouched, ""},
        {"error path copies nothing", "xy", 8, [](char *d) { return strncpy_error(d, 5, "abcdef", 3); }, 0,
         Expect::Untouched, ""},
        {"error path: cut text too long", "xy", 8, [](char *d) { return strncpy_error(d, 5, "abcdef", 6); }, 162,
         Expect::Reset, ""},
    });
}

// "fits": "abc" plus "de" is five characters, and with the terminator that makes exactly destMax
// 6. An unterminated dest gives 150, the same code as a null src. dest equal to src gives 162,
// while a src inside dest's text gives 182.
TEST(StrcatS, Cases)
{
    RunStrCases<char>({
        {"fits", "abc", 8, [](char *d) { return strcat_s(d, 6, "de"); }, 0, Expect::Holds, "abcde"},
        {"no room for the terminator", "abc", 8, [](char *d) { return strcat_s(d, 5, "de"); }, 162, Expect::Reset,
         ""},
        {"unterminated dest", "abcde", 5, [](char *d) { return strcat_s(d, 5, "de"); }, 150, Expect::Reset, ""},
        {"dest equal to src", "abc", 12, [](char *d) { return strcat_s(d, 10, d); }, 162, Expect::Reset, ""},
        {"src inside dest's text", "abcdef", 12, [](char *d) { return strcat_s(d, 12, d + 2); }, 182,
         Expect::Reset, ""},
        {"long src measured past nine", "a", 24, [](char *d) { return strcat_s(d, 24, "0123456789abc"); }, 0,
         Expect::Holds, "a0123456789abc"},
        {"long src that does not fit", "a", 12, [](char *d) { return strcat_s(d, 12, "0123456789abc"); }, 162,
         Expect::Reset, ""},
        {"null src", "ab", 8, [](char *d) { return strcat_s(d, 8, nullptr); }, 150, Expect::Reset, ""},
        {"null dest", "ab", 8, [](char *) { return strcat_s(nullptr, 8, "x"); }, 22, Expect::Untouched, ""},
        {"destMax 0", "ab", 8, [](char *d) { return strcat_s(d, 0, "x"); }, 34, Expect::Untouched, ""},
    });
}

// The count is not shrunk to the room: "ab" plus four characters needs 7 with destMax 5, so 162. A
// count of kOver gives 162 even for the one-character "c".
TEST(StrncatS, Cases)
{
    RunStrCases<char>({
        {"count cuts src", "ab", 8, [](char *d) { return strncat_s(d, 8, "cdefgh", 2); }, 0, Expect::Holds, "abcd"},
        {"count 0 appends nothing", "ab", 8, [](char *d) { return strncat_s(d, 8, "cd", 0); }, 0, Expect::Holds,
         "ab"},
        {"count not limited by the room", "ab", 8, [](char *d) { return strncat_s(d, 5, "cdefgh", 4); }, 162,
         Expect::Reset, ""},
        {"count above the limit", "ab", 8, [](char *d) { return strncat_s(d, 8, "c", kOver); }, 162, Expect::Reset,
         ""},
        {"unterminated dest", "abcde", 5, [](char *d) { return strncat_s(d, 5, "x", 1); }, 150, Expect::Reset, ""},
        {"null src", "ab", 8, [](char *d) { return strncat_s(d, 8, nullptr, 1); }, 150, Expect::Reset, ""},
        {"null dest", "ab", 8, [](char *) { return strncat_s(nullptr, 8, "x", 1); }, 22, Expect::Untouched, ""},
    });
}

// The wide forms count destMax in characters. Unlike narrow strncpy_s, which cuts the text to
// "abc", wcsncpy_s with dest equal to src leaves "abcdef" as it is.
TEST(WideCopyAndAppend, Cases)
{
    RunStrCases<wchar_t>({
        {"wcscpy fits", L"", 8, [](wchar_t *d) { return wcscpy_s(d, 4, L"abc"); }, 0, Expect::Holds, L"abc"},
        {"wcscpy too long", L"xy", 8, [](wchar_t *d) { return wcscpy_s(d, 3, L"abc"); }, 162, Expect::Reset, L""},
        // The length test comes before the dest-equals-src test.
        {"wcscpy dest equal to a long src", L"abcdef", 8, [](wchar_t *d) { return wcscpy_s(d, 3, d); }, 162,
         Expect::Reset, L""},
        {"wcscpy dest equal to src", L"ab", 8, [](wchar_t *d) { return wcscpy_s(d, 4, d); }, 0, Expect::Untouched,
         L""},
        {"wcscpy overlap", L"abcdef", 8, [](wchar_t *d) { return wcscpy_s(d, 8, d + 2); }, 182, Expect::Reset, L""},
        {"wcscpy wide bound", L"xy", 8, [](wchar_t *d) { return wcscpy_s(d, kWideOver, L"a"); }, 34,
         Expect::Untouched, L""},
        {"wcscpy null dest", L"xy", 8, [](wchar_t *) { return wcscpy_s(nullptr, 4, L"a"); }, 22, Expect::Untouched,
         L""},
        {"wcsncpy cut", L"", 12, [](wchar_t *d) { return wcsncpy_s(d, 10, L"abcdef", 3); }, 0, Expect::Holds, L"abc"},
        {"wcsncpy dest equal to src keeps the text", L"abcdef", 12, [](wchar_t *d) { return wcsncpy_s(d, 10, d, 3); },
         0, Expect::Untouched, L""},
        {"wcsncpy count at the wide bound", L"xy", 8, [](wchar_t *d) { return wcsncpy_s(d, 4, L"a", kWideOver); },
         162, Expect::Reset, L""},
        {"wcsncpy count 0", L"xy", 8, [](wchar_t *d) { return wcsncpy_s(d, 4, L"a", 0); }, 0, Expect::Reset, L""},
        {"wcscat fits", L"abc", 8, [](wchar_t *d) { return wcscat_s(d, 6, L"de"); }, 0, Expect::Holds, L"abcde"},
        {"wcscat too long", L"abc", 8, [](wchar_t *d) { return wcscat_s(d, 5, L"de"); }, 162, Expect::Reset, L""},
        {"wcscat unterminated", L"abcde", 5, [](wchar_t *d) { return wcscat_s(d, 5, L"de"); }, 150, Expect::Reset,
         L""},
        {"wcscat wide bound", L"ab", 8, [](wchar_t *d) { return wcscat_s(d, kWideOver, L"c"); }, 34,
         Expect::Untouched, L""},
        {"wcsncat cut", L"ab", 8, [](wchar_t *d) { return wcsncat_s(d, 8, L"cdef", 2); }, 0, Expect::Holds, L"abcd"},
        {"wcsncat count at the wide bound", L"ab", 8, [](wchar_t *d) { return wcsncat_s(d, 8, L"c", kWideOver); },
         162, Expect::Reset, L""},
    });
}

// Leading and repeated delimiters are skipped, so ",,a,,b" yields "a" then "b", and context is
// left on the final terminator.
TEST(StrtokS, SplitsAndKeepsPositionInContext)
{
    char text[] = ",,a,,b";
    char *context = nullptr;
    EXPECT_STREQ(strtok_s(text, ",", &context), "a");
    EXPECT_STREQ(strtok_s(nullptr, ",", &context), "b");
    EXPECT_EQ(strtok_s(nullptr, ",", &context), nullptr);
    EXPECT_EQ(*context, '\0');

    char delimitersOnly[] = ",,,";
    context = nullptr;
    EXPECT_EQ(strtok_s(delimitersOnly, ",", &context), nullptr);
    EXPECT_EQ(context, delimitersOnly + 3);  // moved to the end even for an empty token

    char untouched[] = "a,b";
    char *kept = untouched + 1;
    // A null context or null delimiters give null without writing the text or moving kept.
    EXPECT_EQ(strtok_s(untouched, ",", nullptr), nullptr);
    EXPECT_EQ(strtok_s(untouched, nullptr, &kept), nullptr);
    EXPECT_EQ(kept, untouched + 1);
    char *none = nullptr;
    // A null string with a null saved context gives null and leaves the context null.
    EXPECT_EQ(strtok_s(nullptr, ",", &none), nullptr);
    EXPECT_EQ(none, nullptr);
    EXPECT_STREQ(untouched, "a,b");
}

TEST(WcstokS, SplitsWideText)
{
    // Non-ASCII characters are plain token characters here. The doubled ';' between the second and
    // third tokens gives no empty token.
    wchar_t text[] = L"\u00e4;b\u00e4;;c";
    wchar_t *context = nullptr;
    EXPECT_STREQ(wcstok_s(text, L";", &context), L"\u00e4");
    EXPECT_STREQ(wcstok_s(nullptr, L";", &context), L"b\u00e4");
    EXPECT_STREQ(wcstok_s(nullptr, L";", &context), L"c");
    EXPECT_EQ(wcstok_s(nullptr, L";", &context), nullptr);
}

// Runs gets_s in a child whose standard input is a pipe holding `input`; reports the result
// and the buffer through the child's standard output.
std::string GetsInChild(const std::string &input, size_t size)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return "pipe failed";
    // The child reads from pipe in and reports through pipe out; the parent feeds the input and
    // collects the report.
    pid_t pid = fork();
    if (pid == 0) {
        // gets_s reads standard input, so the read end of the in pipe replaces it.
        dup2(in[0], 0);
        // Without closing its own write end, the child would never see end of input, and the
        // empty-input case would block.
        close(in[1]);
        close(out[0]);
        char buffer[64];
        std::memset(buffer, '#', sizeof(buffer));
        // Terminated at byte 63 so the report can append the buffer as a string even when gets_s
        // leaves it untouched.
        buffer[sizeof(buffer) - 1] = '\0';
        char *r = gets_s(buffer, size);
        std::string report = std::string(r == nullptr ? "null:" : "ok:") + buffer;
        (void)!write(out[1], report.data(), report.size());
        // _exit skips atexit handlers and stdio flushing, so the child does not run the test
        // framework's shutdown.
        _exit(0);
    }
    close(in[0]);
    close(out[1]);
    (void)!write(in[1], input.data(), input.size());
    // Closing the write end gives the child end of input after the data.
    close(in[1]);
    std::string report;
    char chunk[128];
    ssize_t n;
    while ((n = read(out[0], chunk, sizeof(chunk))) > 0) report.append(chunk, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    // Reaps the child so no zombie is left between cases.
    waitpid(pid, &status, 0);
    return report;
}

TEST(GetsS, ReadsOneLineWithoutItsEnding)
{
    // Both "\r" and "\n" are stripped from the line.
    EXPECT_EQ(GetsInChild("text\r\n", 16), "ok:text");
    EXPECT_EQ(GetsInChild("ab\r\n\r\nmore\n", 16), "ok:ab");
    // Size 5 keeps four characters and the terminator, and the call still succeeds.
    EXPECT_EQ(GetsInChild("abcdefgh\n", 5), "ok:abcd");
    // At end of input the buffer is not reset.
    EXPECT_EQ(GetsInChild("", 16), "null:" + std::string(63, '#'));
}

TEST(GetsS, RefusesBadArguments)
{
    // Each bad argument gives null, and the buffer keeps "xy".
    char buffer[4] = "xy";
    EXPECT_EQ(gets_s(nullptr, 4), nullptr);
    EXPECT_EQ(gets_s(buffer, 0), nullptr);
    EXPECT_EQ(gets_s(buffer, kOver), nullptr);
    EXPECT_STREQ(buffer, "xy");
}

}  // namespace
