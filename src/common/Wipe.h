// Overwriting memory that held a secret (a password, a token, a plain text) before it is let go.
// memset_s is used because the compiler may not drop it as a dead store.
#ifndef VELMORA_COMMON_WIPE_H
#define VELMORA_COMMON_WIPE_H

#include <cstddef>
#include <string>
#include <vector>

#include "fenlock.h"

namespace ost_common {

// Overwrites `len` bytes at `buffer` with zeros; a null buffer is left alone.
inline void Wipe(void* buffer, size_t len)
{
    if (buffer != nullptr && len != 0) {
        (void)memset_s(buffer, len, 0, len);
    }
}

// Overwrites the characters of `text` with zeros, then empties it.
inline void Wipe(std::string& text)
{
    if (!text.empty()) {
        Wipe(&text[0], text.size());
    }
    text.clear();
}

// Wipes every text of `texts` (the list keeps its length).
inline void Wipe(std::vector<std::string>& texts)
{
    for (std::string& text : texts) {
        Wipe(text);
    }
}

}  // namespace ost_common

#endif  // VELMORA_COMMON_WIPE_H
