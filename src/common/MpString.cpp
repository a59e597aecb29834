/*
 * Small string and console helpers. The mp_char* functions change the caller's buffer in place and
 * return the same pointer, or nullptr when given nullptr. The mp_string overloads work on a copy
 * and return the result. Trim runs TrimLeft first and then TrimRight. Apart from TotallyTrimRight,
 * trimming removes only ' ' and leaves tabs and line ends.
 */
#include "common/MpString.h"

#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>

#include "common/LogConstants.h"
#include "common/Utils.h"
#include "fenlock.h"

mp_char* CMpString::TrimLeft(mp_char* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    size_t skip = 0;
    while (text[skip] == ' ') {
        ++skip;
    }
    if (skip > 0) {
        // Source and destination overlap, so memmove is needed, and the +1 moves the terminator
        // too. For "  ab", skip is 2 and "ab\0" lands at the start of the buffer.
        memmove(text, text + skip, strlen(text + skip) + 1);
    }
    return text;
}

mp_char* CMpString::TrimRight(mp_char* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    size_t length = strlen(text);
    while (length > 0 && text[length - 1] == ' ') {
        --length;
    }
    // Cuts in place: "ab  " gets its NUL at index 2.
    text[length] = '\0';
    return text;
}

mp_char* CMpString::Trim(mp_char* text)
{
    return TrimRight(TrimLeft(text));
}

mp_string CMpString::TrimLeft(mp_string text)
{
    if (text.empty()) {
        return "";
    }
    std::string::size_type pos = text.find_first_not_of(' ');
    return pos == std::string::npos ? "" : text.substr(pos);
}

mp_string CMpString::TrimRight(mp_string text)
{
    if (text.empty()) {
        return "";
    }
    std::string::size_type pos = text.find_last_not_of(' ');
    // For "ab  ", pos is 1 and substr(0, 2) keeps "ab". An all-space string yields "".
    return pos == std::string::npos ? "" : text.substr(0, pos + 1);
}

mp_string CMpString::Trim(mp_string text)
{
    return TrimRight(TrimLeft(text));
}

mp_char* CMpString::TotallyTrimRight(mp_char* text)
{
    // An empty string returns nullptr, not the buffer.
    if (text == nullptr || text[0] == '\0') {
        return nullptr;
    }
    size_t length = strlen(text);
    while (length > 0 && (text[length - 1] == ' ' || text[length - 1] == '\t' ||
                          text[length - 1] == '\n' || text[length - 1] == '\r')) {
        --length;
    }
    text[length] = '\0';
    return text;
}

mp_bool CMpString::HasSpace(mp_char* text)
{
    return (text != nullptr && strchr(text, ' ') != nullptr) ? 1 : 0;
}

mp_char* CMpString::ToUpper(mp_char* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    for (mp_char* p = text; *p != '\0'; ++p) {
        *p = static_cast<mp_char>(toupper(static_cast<unsigned char>(*p)));
    }
    return text;
}

mp_char* CMpString::ToLower(mp_char* text)
{
    if (text == nullptr) {
        return nullptr;
    }
    for (mp_char* p = text; *p != '\0'; ++p) {
        *p = static_cast<mp_char>(tolower(static_cast<unsigned char>(*p)));
    }
    return text;
}

mp_void CMpString::StrToken(mp_string text, mp_string delimiters, std::list<std::string>& out)
{
    // The tokenizer gets a writable, NUL-terminated copy, so `text` itself is never changed.
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    char* context = nullptr;
    for (char* token = strtok_s(copy.data(), delimiters.c_str(), &context); token != nullptr;
         token = strtok_s(nullptr, delimiters.c_str(), &context)) {
        out.push_back(token);
    }
}

mp_void CMpString::StrSplit(std::vector<std::string>& out, const std::string& text, char separator)
{
    Utils::StrSplit(out, text, separator);
}

mp_string CMpString::BlankComma(const mp_string& text)
{
    // An empty string has no space, so text[0] is reached only when it exists. For example, `a b`
    // becomes `"a b"`, while text already starting with a quote is left as it is.
    if (text.find(' ') != std::string::npos && text[0] != '"') {
        return "\"" + text + "\"";
    }
    return text;
}

int CMpString::GetCh()
{
    struct termios saved;
    if (tcgetattr(STDIN_FILENO, &saved) != 0) {
        return getchar();
    }
    struct termios raw = saved;
    // Clearing ICANON returns a key without waiting for Enter, and clearing ECHO keeps it off the
    // screen. VMIN 1 with VTIME 0 blocks until one byte arrives.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &raw);
    int c = getchar();
    (void)tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    return c;
}
