// The appliance credentials ost-host hands to the plug-in: read from a file of two lines (user
// name, then password) or from a pair of environment variables, never from the command line.
#ifndef VELMORA_TESTBED_HOST_CREDENTIALS_H
#define VELMORA_TESTBED_HOST_CREDENTIALS_H

#include <string>

namespace ost_host {

struct Credentials {
  std::string user;
  std::string password;
  bool given = false;  // false: none was given (only where they are optional)
};

// Where one server's credentials come from: the file named by an option, else the two
// environment variables. `option` names the option in messages.
struct CredentialsSource {
  const char* option;
  const char* user_variable;
  const char* password_variable;
  bool empty_allowed;  // an empty user name or password is handed to the plug-in as given
};

// The source server's credentials (--credentials, VELMORA_USER and VELMORA_PASSWORD).
extern const CredentialsSource kSourceCredentials;
// A copy target's credentials (--target-credentials, VELMORA_TARGET_USER and
// VELMORA_TARGET_PASSWORD), never empty.
extern const CredentialsSource kTargetCredentials;

// Reads the credentials from `file` (when not empty) or the source's environment variables.
// Without either: false with a message when `required`, else true with `given` false; one of the
// two variables without the other: false with a message. False with
// a message for an unreadable file, a file without two lines, a zero byte, credentials too
// long for the host's record, or, unless the source allows it, an empty user name or password. The file's buffer is wiped after use.
bool ReadCredentials(const CredentialsSource& source, const std::string& file, bool required, Credentials* out);

}  // namespace ost_host

#endif  // VELMORA_TESTBED_HOST_CREDENTIALS_H
