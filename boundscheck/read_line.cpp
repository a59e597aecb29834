// gets_s: one line of standard input into a sized buffer, without its line ending.
#include <cstdio>
#include <cstring>

#include "fenlock.h"
#include "fenlock_internal.h"

extern "C" char *gets_s(char *buffer, size_t size)
{
    if (buffer == nullptr || size == 0 || size > fenlock::kMaxSize) {
        return nullptr;
    }
    if (std::fgets(buffer, static_cast<int>(size), stdin) == nullptr) {
        return nullptr;
    }
    size_t len = std::strlen(buffer);
    while (len > 0 && (buffer[len - 1] == '\n' || buffer[len - 1] == '\r')) {
        buffer[--len] = '\0';
    }
    return buffer;
}
