// Small helpers shared by the ost-host commands: time, sizes, whole reads and writes of a
// descriptor, and the one way a failed call is reported.
#ifndef VELMORA_TESTBED_HOST_COMMAND_HELPERS_H
#define VELMORA_TESTBED_HOST_COMMAND_HELPERS_H

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "shown_text.h"

namespace ost_host {

// Seconds on the monotonic clock.
double Now();
// Bytes as MiB.
double MiB(unsigned long long bytes);
// A fixed-size text field of a record, up to its first NUL, as it may be printed (Shown).
std::string Text(const char* field, size_t size);
// Reads until `size` bytes or the end of the input; -1 on a read error.
ssize_t ReadFull(int fd, char* buffer, size_t size);
// Writes all `size` bytes; false on an error.
bool WriteFull(int fd, const char* buffer, size_t size);
// Prints "ost-host: <what> <name>: <status text>" to standard error and returns 1.
int Failed(const char* what, const std::string& name, int rc);

// The progress line of a long command, on standard error: on a terminal one line rewritten in
// place; elsewhere (a file, a pipe) each showing is a line of its own, ended by a line feed, so
// that it never runs into what follows.
class ProgressLine {
 public:
  ProgressLine();
  void Show(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // Ends a line left open on the terminal; call it before anything else is printed.
  void End();

 private:
  bool terminal_;
  bool open_ = false;
};

}  // namespace ost_host

#endif  // VELMORA_TESTBED_HOST_COMMAND_HELPERS_H
