// Re-entrant tokenizers strtok_s and wcstok_s: the position is kept only in *context.
#include <cstring>
#include <cwchar>

#include "fenlock.h"

namespace {

// Scans the terminated delimiter set one character at a time; an empty set matches nothing, so the
// rest of the text becomes one token.
template <typename Ch>
bool IsDelimiter(Ch c, const Ch *delimiters)
{
    for (const Ch *d = delimiters; *d != 0; ++d) {
        if (*d == c) {
            return true;
        }
    }
    return false;
}

template <typename Ch>
Ch *NextToken(Ch *text, const Ch *delimiters, Ch **context)
{
    // A null text resumes from *context, so there must be a saved position.
    if (context == nullptr || delimiters == nullptr || (text == nullptr && *context == nullptr)) {
        return nullptr;
    }
    Ch *p = text != nullptr ? text : *context;
    while (*p != 0 && IsDelimiter(*p, delimiters)) {
        ++p;
    }
    Ch *token = p;
    while (*p != 0 && !IsDelimiter(*p, delimiters)) {
        ++p;
    }
    // A delimiter that ends the token is overwritten by a terminator, and the next call starts
    // past it; at the text's end *context stays on the terminator, so later calls return null.
    if (*p != 0) {
        *p = 0;
        *context = p + 1;
    } else {
        *context = p;
    }
    // Equal only when no token characters remained: ",," with delimiters "," gives null.
    return p == token ? nullptr : token;
}

}  // namespace

extern "C" {

char *strtok_s(char *text, const char *delimiters, char **context)
{
    return NextToken(text, delimiters, context);
}

wchar_t *wcstok_s(wchar_t *text, const wchar_t *delimiters, wchar_t **context)
{
    return NextToken(text, delimiters, context);
}

}  // extern "C"
