#include "credentials.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>

#include <vector>

#include "records.h"

namespace ost_host {

const CredentialsSource kSourceCredentials = {"--credentials", "VELMORA_USER", "VELMORA_PASSWORD", true};
const CredentialsSource kTargetCredentials = {"--target-credentials", "VELMORA_TARGET_USER",
                                              "VELMORA_TARGET_PASSWORD", false};

namespace {

// False, with a message, when user name and password do not fit the host's credentials record
// (each a text with its terminator).
bool CredentialsFit(const std::string& user, const std::string& password) {
  if (user.find('\0') != std::string::npos || password.find('\0') != std::string::npos) {
    fprintf(stderr, "ost-host: the user name or password holds a zero byte\n");
    return false;
  }
  size_t needed = user.size() + 1 + password.size() + 1;
  if (needed <= kCredentialsRoom) return true;
  fprintf(stderr,
          "ost-host: the user name (%zu bytes) and password (%zu bytes) do not fit the host's credentials "
          "record: together at most %zu bytes\n",
          user.size(), password.size(), kCredentialsRoom - 2);
  return false;
}

bool ReadFile(const std::string& file, Credentials* out) {
  FILE* in = fopen(file.c_str(), "r");
  if (in == nullptr) {
    fprintf(stderr, "ost-host: cannot read the credentials file %s\n", file.c_str());
    return false;
  }
  char* line = nullptr;
  size_t room = 0;
  std::vector<std::string> lines;
  ssize_t length;
  while (lines.size() < 2 && (length = getline(&line, &room, in)) >= 0) {
    std::string text(line, static_cast<size_t>(length));
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    lines.push_back(text);
  }
  if (line != nullptr) {
    memset(line, 0, room);
    free(line);
  }
  fclose(in);
  if (lines.size() != 2) {
    fprintf(stderr, "ost-host: the credentials file %s needs two lines: user name and password\n", file.c_str());
    return false;
  }
  out->user = lines[0];
  out->password = lines[1];
  return true;
}

}  // namespace

bool ReadCredentials(const CredentialsSource& source, const std::string& file, bool required, Credentials* out) {
  out->given = false;
  if (!file.empty()) {
    if (!ReadFile(file, out)) return false;
  } else {
    const char* u = getenv(source.user_variable);
    const char* p = getenv(source.password_variable);
    if (u == nullptr || p == nullptr) {
      if (!required && u == nullptr && p == nullptr) return true;
      fprintf(stderr, "ost-host: no credentials: use %s FILE or set both %s and %s\n", source.option,
              source.user_variable, source.password_variable);
      return false;
    }
    out->user = u;
    out->password = p;
  }
  out->given = true;
  if (!source.empty_allowed && (out->user.empty() || out->password.empty())) {
    const bool user_empty = out->user.empty();
    if (file.empty()) {
      fprintf(stderr, "ost-host: %s is empty: it needs the %s\n",
              user_empty ? source.user_variable : source.password_variable, user_empty ? "user name" : "password");
    } else {
      fprintf(stderr, "ost-host: the %s in %s (%s) is empty\n", user_empty ? "user name" : "password", file.c_str(),
              source.option);
    }
    return false;
  }
  return CredentialsFit(out->user, out->password);
}

}  // namespace ost_host
