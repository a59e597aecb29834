/*
 * Builds one log line with a UTC timestamp prefix, trims one trailing line ending, reduces the
 * source path to its last component and passes the result to the host's writeLog slot.
 */
#include <stdarg.h>
#include <string.h>

#include "fenlock.h"
#include "nerit_frame.h"
#include "nerit_util.h"

namespace {
constexpr size_t kLineBuffer = 512;
constexpr int kMaxLine = 509;
const char kModule[] = "NERIT_VESK";
}  // namespace

void NeritLog(const char *file, int line, int level, const char *format, ...) {
    if (format == nullptr) return;
    NeritDateTime now;
    if (!NeritGetUtcDateTime(&now)) return; /* a record that cannot be stamped is dropped */

    char text[kLineBuffer];
    int stamp = sprintf_s(text, sizeof(text), "(UTC) %04u-%02u-%02u %02u:%02u:%02u ", (unsigned)now.year,
                          (unsigned)now.month, (unsigned)now.day, (unsigned)now.hour, (unsigned)now.minute,
                          (unsigned)now.second);
    // A negative or overlong stamp drops the record, since no room would remain for the body.
    if (stamp < 0 || stamp > kMaxLine) return;

    /* Room for 510 characters in all, terminator included: the finished line is at most 509. */
    va_list args;
    va_start(args, format);
    int body = vsprintf_s(text + stamp, (size_t)(kMaxLine + 1 - stamp), format, args);
    va_end(args);
    if (body < 0) return;

    size_t len = strlen(text);
    // Strips a final "\n" and then a "\r" before it, or a lone final "\r"; for example, "done\r\n"
    // becomes "done".
    if (len >= 2 && text[len - 1] == '\n') {
        text[--len] = '\0';
        if (len > 1 && text[len - 1] == '\r') text[--len] = '\0';
    } else if (len > 0 && text[len - 1] == '\r') {
        text[--len] = '\0';
    }

    const char *shortFile = file != nullptr ? file : "";
    // Backslashes are searched first, so "a/b\c.cpp" yields "c.cpp", and a forward slash is used
    // only when there is no backslash.
    const char *slash = strrchr(shortFile, '\\');
    if (slash == nullptr) slash = strrchr(shortFile, '/');
    if (slash != nullptr) shortFile = slash + 1;

    NeritWriteLog(level, kModule, shortFile, line, text);
}
