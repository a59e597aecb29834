// Scanning files and standard input: the same cases through a buffered file (repositioned
// after the characters used), a pipe read character by character, and standard input of a
// child process fed through a pipe; what is left to read afterwards must be exactly the input
// the call did not use.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fenlock.h"
#include "guarded_buffer.h"

namespace {

std::string ReadRest(FILE *f)
{
    std::string rest;
    char chunk[512];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), f)) > 0) {
        rest.append(chunk, n);
    }
    return rest;
}

// A file in the test's temporary directory holding the given bytes, open for reading.
class TempFile {
public:
    explicit TempFile(const std::string &bytes)
    {
        std::string pattern = testing::TempDir() + "fenlock_input_XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        int fd = mkstemp(name.data());
        EXPECT_GE(fd, 0);
        path_ = name.data();
        EXPECT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        close(fd);
        file_ = std::fopen(path_.c_str(), "rb");
        EXPECT_NE(file_, nullptr);
    }
    ~TempFile()
    {
        if (file_ != nullptr) {
            std::fclose(file_);
        }
        unlink(path_.c_str());
    }
    FILE *get() { return file_; }

private:
    std::string path_;
    FILE *file_ = nullptr;
};

// Runs body in a child process whose standard input reads `input` from a pipe; returns what
// the body returned. A child that hangs is killed after 20 seconds.
std::string WithStdin(const std::string &input, const std::function<std::string()> &body)
{
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) {
        ADD_FAILURE() << "pipe";
        return "";
    }
    pid_t pid = fork();
    if (pid == 0) {
        close(in[1]);
        close(out[0]);
        dup2(in[0], STDIN_FILENO);
        close(in[0]);
        alarm(20);
        std::string result = body();
        size_t done = 0;
        while (done < result.size()) {
            ssize_t n = write(out[1], result.data() + done, result.size() - done);
            if (n <= 0) {
                _exit(2);
            }
            done += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(in[0]);
    close(out[1]);
    signal(SIGPIPE, SIG_IGN);
    EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    close(in[1]);
    std::string result;
    char chunk[512];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 30000) <= 0) {
            ADD_FAILURE() << "child did not answer";
            kill(pid, SIGKILL);
            break;
        }
        ssize_t n = read(out[0], chunk, sizeof(chunk));
        if (n <= 0) {
            break;
        }
        result.append(chunk, static_cast<size_t>(n));
    }
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    return result;
}

// One scan of a stream; the outcome is written as text so that a child can send it back.
struct StreamCase {
    std::string input;
    const char *format;  // one %d-like conversion, or one text conversion with a size
    bool text;           // the conversion fills a text destination of `size` bytes
    unsigned size;
    int result;
    std::string value;   // the int in decimal, or the text destination's bytes up to its end
    std::string rest;    // what the caller reads next from the stream
    bool bufferedOnly;   // depends on the buffered file (byte-order mark)
};

// Scans with the given call and renders "result|value|rest|guards".
std::string Outcome(const StreamCase &c, FILE *f,
                    const std::function<int(const char *, void *, unsigned)> &scan)
{
    std::string value;
    bool guards = true;
    int result;
    if (c.text) {
        Guarded<char> dest(c.size, '#');
        result = scan(c.format, dest.get(), c.size);
        value.assign(dest.get(), c.size);
        guards = dest.GuardsIntact();
    } else {
        int n = -99;
        result = scan(c.format, &n, 0);
        value = std::to_string(n);
    }
    return std::to_string(result) + "|" + value + "|" + ReadRest(f) + "|" + (guards ? "ok" : "broken");
}

std::string Expected(const StreamCase &c)
{
    return std::to_string(c.result) + "|" + c.value + "|" + c.rest + "|ok";
}

std::string Pad(const char *text, unsigned size)
{
    std::string s(text, std::strlen(text) + 1);
    s.resize(size, '#');
    return s;
}

std::vector<StreamCase> Cases()
{
    const std::string bom = "\xEF\xBB\xBF";
    const std::string longWord(1500, 'a');
    const std::string spaces(1020, ' ');
    return {
        {"12 34", "%d", false, 0, 1, "12", " 34", false},
        {"  7x", "%d", false, 0, 1, "7", "x", false},
        {"x", "%d", false, 0, 0, "-99", "x", false},
        {"12", "%d", false, 0, 1, "12", "", false},
        {"", "%d", false, 0, -1, "-99", "", false},
        {"   ", "%d", false, 0, -1, "-99", "", false},
        {"abc def", "%s", true, 8, 1, Pad("abc", 8), " def", false},
        {"abc def", "%2c", true, 2, 1, "ab", "c def", false},
        {"ab,cd", "%[^,]", true, 8, 1, Pad("ab", 8), ",cd", false},
        // Too small: emptied; the character that did not fit is used up.
        {"abcdef", "%s", true, 4, 0, std::string("\0bc#", 4), "ef", false},
        // Past the 1024 bytes of one read.
        {spaces + "123456789 z", "%d", false, 0, 1, "123456789", " z", false},
        {longWord + " 9", "%*s%d", false, 0, 1, "9", "", false},
        // A UTF-8 byte-order mark at the start of a file is dropped, and not counted twice
        // when the file is repositioned.
        {bom + "5 6", "%d", false, 0, 1, "5", " 6", true},
        {bom + "abc def", "%s", true, 8, 1, Pad("abc", 8), " def", true},
        {"\xEF\xBB" "5", "%d", false, 0, 0, "-99", "\xEF\xBB" "5", true},
    };
}

TEST(FenlockScanFile, BufferedFileLeavesTheRestToRead)
{
    for (const auto &c : Cases()) {
        SCOPED_TRACE(c.input.substr(0, 40) + " with " + c.format);
        TempFile file(c.input);
        std::string got = Outcome(c, file.get(), [&](const char *format, void *dest, unsigned size) {
            return c.text ? fscanf_s(file.get(), format, dest, size) : fscanf_s(file.get(), format, dest);
        });
        EXPECT_EQ(got, Expected(c));
    }
}

TEST(FenlockScanFile, SuccessiveCallsContinueWhereTheLastStopped)
{
    TempFile file("12 34\nword 5.5");
    int a = 0, b = 0;
    char word[8];
    double d = 0;
    EXPECT_EQ(fscanf_s(file.get(), "%d", &a), 1);
    EXPECT_EQ(std::ftell(file.get()), 2);
    EXPECT_EQ(fscanf_s(file.get(), "%d", &b), 1);
    EXPECT_EQ(a, 12);
    EXPECT_EQ(b, 34);
    EXPECT_EQ(std::fgetc(file.get()), '\n');
    EXPECT_EQ(fscanf_s(file.get(), "%s %lf", word, 8u, &d), 2);
    EXPECT_STREQ(word, "word");
    EXPECT_EQ(d, 5.5);
    EXPECT_EQ(fscanf_s(file.get(), "%d", &a), -1);
}

TEST(FenlockScanFile, StartsAtTheCurrentPositionWithoutLookingForAMark)
{
    TempFile file("\xEF\xBB\xBF" "abc12 x");
    ASSERT_EQ(std::fseek(file.get(), 6, SEEK_SET), 0);
    int n = 0;
    EXPECT_EQ(fscanf_s(file.get(), "%d", &n), 1);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(ReadRest(file.get()), " x");
}

TEST(FenlockScanFile, UnseekableFileIsReadCharacterByCharacter)
{
    for (const auto &c : Cases()) {
        if (c.bufferedOnly) {
            continue;
        }
        SCOPED_TRACE(c.input.substr(0, 40) + " with " + c.format);
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // Small inputs fit the pipe's buffer, so they can be written before reading.
        ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        close(fds[1]);
        FILE *f = fdopen(fds[0], "rb");
        ASSERT_NE(f, nullptr);
        std::string got = Outcome(c, f, [&](const char *format, void *dest, unsigned size) {
            return c.text ? fscanf_s(f, format, dest, size) : fscanf_s(f, format, dest);
        });
        EXPECT_EQ(got, Expected(c));
        std::fclose(f);
    }
}

TEST(FenlockScanFile, StandardInputFromAPipe)
{
    for (const auto &c : Cases()) {
        if (c.bufferedOnly) {
            continue;
        }
        SCOPED_TRACE(c.input.substr(0, 40) + " with " + c.format);
        std::string got = WithStdin(c.input, [&]() {
            return Outcome(c, stdin, [&](const char *format, void *dest, unsigned size) {
                return c.text ? scanf_s(format, dest, size) : scanf_s(format, dest);
            });
        });
        EXPECT_EQ(got, Expected(c));
    }
}

TEST(FenlockScanFile, StandardInputThroughFscanfAndTwoCalls)
{
    std::string got = WithStdin("12 34 rest", []() {
        int a = 0, b = 0;
        int r1 = fscanf_s(stdin, "%d", &a);
        int r2 = scanf_s("%d", &b);
        return std::to_string(r1) + std::to_string(r2) + "|" + std::to_string(a) + "|" +
               std::to_string(b) + "|" + ReadRest(stdin);
    });
    EXPECT_EQ(got, "11|12|34| rest");
}

TEST(FenlockScanFile, NullStreamOrFormat)
{
    int n = 5;
    EXPECT_EQ(fscanf_s(nullptr, "%d", &n), -1);
    TempFile file("1");
    EXPECT_EQ(fscanf_s(file.get(), nullptr), -1);
    EXPECT_EQ(scanf_s(nullptr), -1);
    EXPECT_EQ(fwscanf_s(nullptr, L"%d", &n), -1);
    EXPECT_EQ(wscanf_s(nullptr), -1);
    EXPECT_EQ(n, 5);
}

std::string WideBytes(const std::wstring &text)
{
    return std::string(reinterpret_cast<const char *>(text.data()), text.size() * sizeof(wchar_t));
}

TEST(FenlockScanFile, WideFileHoldsHostOrderCharacters)
{
    ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
    struct WideFileCase {
        std::string bytes;
        int result;
        int n;
        std::wstring word;
        std::string rest;
    };
    const std::wstring body = L"42 h\u00e9llo tail";
    const std::wstring longBody = std::wstring(300, L' ') + L"7 \u03b1\u03b2 x";  // past 1024 bytes
    const std::vector<WideFileCase> cases = {
        {WideBytes(body), 2, 42, L"h\u00e9llo", WideBytes(L" tail")},
        {WideBytes(L"\ufeff") + WideBytes(body), 2, 42, L"h\u00e9llo", WideBytes(L" tail")},
        {WideBytes(longBody), 2, 7, L"\u03b1\u03b2", WideBytes(L" x")},
        // A character cut at the end of the file is not read.
        {WideBytes(L"5 ab") + "\x01\x02", 2, 5, L"ab", "\x01\x02"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes.size());
        TempFile file(c.bytes);
        int n = -1;
        Guarded<wchar_t> word(8, L'#');
        EXPECT_EQ(fwscanf_s(file.get(), L"%d %ls", &n, word.get(), 8u), c.result);
        EXPECT_EQ(n, c.n);
        EXPECT_EQ(word.Text(), c.word);
        EXPECT_TRUE(word.GuardsIntact());
        EXPECT_EQ(ReadRest(file.get()), c.rest);
    }
}

TEST(FenlockScanFile, WideStandardInputFromAPipe)
{
    std::string got = WithStdin("h\xC3\xA9llo 5 rest", []() {
        std::setlocale(LC_ALL, "C.UTF-8");
        wchar_t word[8];
        int n = 0;
        int r = wscanf_s(L"%ls %d", word, 8u, &n);
        std::string rest;
        for (wint_t c; (c = std::fgetwc(stdin)) != WEOF;) {
            rest += static_cast<char>(c);
        }
        bool wordOk = std::wcscmp(word, L"h\u00e9llo") == 0;
        return std::to_string(r) + "|" + (wordOk ? "word" : "bad") + "|" + std::to_string(n) + "|" + rest;
    });
    EXPECT_EQ(got, "2|word|5| rest");
}

}  // namespace
