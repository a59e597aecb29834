// Text helpers. A blank is the space character alone unless an operation names more. char*
// texts are NUL-terminated and changed in place; mp_string texts are copied.
#ifndef VELMORA_COMMON_MP_STRING_H
#define VELMORA_COMMON_MP_STRING_H

#include <list>
#include <string>
#include <vector>

#include "common/Types.h"

class CMpString {
public:
    // In place; the same pointer, null for a null text.
    static mp_char* Trim(mp_char* text);
    static mp_char* TrimLeft(mp_char* text);
    static mp_char* TrimRight(mp_char* text);
    // Copies without leading and/or trailing blanks (tabs and line ends stay).
    static mp_string Trim(mp_string text);
    static mp_string TrimLeft(mp_string text);
    static mp_string TrimRight(mp_string text);
    // Cuts trailing spaces, tabs, line feeds and carriage returns in place; null for an empty or
    // null text.
    static mp_char* TotallyTrimRight(mp_char* text);
    // 1 when the text holds a blank; 0 otherwise and for null.
    static mp_bool HasSpace(mp_char* text);
    static mp_char* ToUpper(mp_char* text);
    static mp_char* ToLower(mp_char* text);
    // Appends the tokens between runs of delimiter characters to `out` (no empty tokens).
    static mp_void StrToken(mp_string text, mp_string delimiters, std::list<std::string>& out);
    // As Utils::StrSplit.
    static mp_void StrSplit(std::vector<std::string>& out, const std::string& text, char separator);
    // A text holding a blank and not starting with '"' comes back in double quotes.
    static mp_string BlankComma(const mp_string& text);
    // One character of standard input without echo, or EOF.
    static int GetCh();
};

#endif  // VELMORA_COMMON_MP_STRING_H
