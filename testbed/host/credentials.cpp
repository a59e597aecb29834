/*
 * Supplies credentials for the source server and for copy targets from a file or from environment
 * variables, and checks them before they reach the plug-in. ReadCredentials uses the file when a
 * name is given, else both variables. It then applies the source's rule on empty values and the
 * size limit of the host's record. The file reader stops once it holds two lines and zeroes its
 * buffers on both the success and failure paths.
 */
#include "credentials.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include <vector>

#include "command_helpers.h"
#include "records.h"

namespace ost_host {

// Source credentials may be empty; target credentials may not, and they are optional at the call
// site.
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
  // Two texts, each with its terminator: a 5-byte user and an 8-byte password need 15 bytes; the
  // message reports kCredentialsRoom minus those two terminators.
  size_t needed = user.size() + 1 + password.size() + 1;
  if (needed <= kCredentialsRoom) return true;
  fprintf(stderr,
          "ost-host: the user name (%zu bytes) and password (%zu bytes) do not fit the host's credentials "
          "record: together at most %zu bytes\n",
          user.size(), password.size(), kCredentialsRoom - 2);
  return false;
}

// The first two lines of the file, read with plain reads (each one a call the test bed's fault
// injector counts and can fail): a failed read is a failure, never the end of the file.
bool ReadFile(const std::string& file, Credentials* out) {
  int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fprintf(stderr, "ost-host: cannot read the credentials file %s\n", file.c_str());
    return false;
  }
  std::string text;
  char chunk[4096];
  bool failed = false;
  for (;;) {
    ssize_t got = ReadFull(fd, chunk, sizeof chunk);
    if (got < 0) {
      failed = true;
      break;
    }
    text.append(chunk, static_cast<size_t>(got));
    // A short read means the end of the file was reached.
    if (static_cast<size_t>(got) < sizeof chunk) break;
    size_t first = text.find('\n');
    // Stops once two line feeds are held, so a long file is not read whole.
    if (first != std::string::npos && text.find('\n', first + 1) != std::string::npos) break;
  }
  memset(chunk, 0, sizeof chunk);
  close(fd);
  if (failed) {
    memset(&text[0], 0, text.size());
    fprintf(stderr, "ost-host: cannot read the credentials file %s\n", file.c_str());
    return false;
  }
  std::vector<std::string> lines;
  size_t begin = 0;
  // Only the first two lines are taken, and a last line without a line feed still counts; a file
  // holding just "alice\n" gives one line and is refused.
  while (lines.size() < 2 && begin < text.size()) {
    size_t end = text.find('\n', begin);
    size_t stop = end == std::string::npos ? text.size() : end;
    std::string line = text.substr(begin, stop - begin);
    while (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    begin = end == std::string::npos ? text.size() : end + 1;
  }
  memset(&text[0], 0, text.size());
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
      // Neither variable set is accepted only when credentials are optional, with given false; one
      // set without the other is always an error.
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
