// Small stateless helpers: splitting, the shell-metacharacter test, base names, the current
// user, file modes and number-to-text conversion. Safe on any thread.
#ifndef VELMORA_COMMON_UTILS_H
#define VELMORA_COMMON_UTILS_H

#include <sstream>
#include <string>
#include <vector>

#include "common/Types.h"

class Utils {
public:
    // Appends the pieces between separators to `out`, empty pieces kept: n separators give n + 1
    // pieces; an empty text gives one empty piece. `out` is not cleared.
    static mp_void StrSplit(std::vector<std::string>& out, const std::string& text, char separator);
    // 0 when the text holds none of ; | & < > ` ! $ (quoted or not), else -1.
    static mp_int32 CheckCmdDelimiter(std::string& command);
    // The text behind the last "/" or "\"; empty when there is none or the path ends with one.
    static std::string BaseFileName(const std::string& path);
    // The calling thread's errno.
    static int GetOSError();
    // The text of an error number (thread-safe form of strerror).
    static std::string GetErrorText(int err);
    // The name of the process's real user: 0, or -1 with the error number in `err`.
    static mp_int32 GetCurrentUserName(std::string& name, mp_ulong& err);
    static mp_int32 GetCurrentUserNameOther(mp_string& name, mp_ulong& err);
    // Sets the mode of a path that is not a symbolic link (a link is never followed): 0 or -1.
    static mp_int32 ChmodFile(mp_string path, mp_uint32 mode);

    template <typename T>
    static std::string ToString(const T& value)
    {
        std::ostringstream out;
        out << value;
        return out.str();
    }
};

#endif  // VELMORA_COMMON_UTILS_H
