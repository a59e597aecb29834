// Checks for the values that become arguments of the mount, Rivelink and NetBackup commands.
// A value that fails is refused where it enters: the caller logs it and runs nothing.
// Names themselves are checked with IsSafeName (Common.h).
#ifndef VELMORA_NAME_CHECK_H
#define VELMORA_NAME_CHECK_H

#include "common/Types.h"

namespace ost_common {

// A host name or IP address: 1 to 255 characters of letters, digits, ".", "-", ":", "[" and
// "]", with at least one letter or digit, not starting with "-".
bool IsSafeAddress(const mp_string& address);

// An absolute path of at most 4,095 characters with at least one component, every component
// (between the "/"s, empty ones aside) a name that IsSafeName accepts. "/" alone is refused.
bool IsSafeAbsolutePath(const mp_string& path);

// An NFS source "<address>:<absolute path>" whose parts pass the two checks above.
bool IsSafeNfsSource(const mp_string& source);

}  // namespace ost_common

#endif  // VELMORA_NAME_CHECK_H
